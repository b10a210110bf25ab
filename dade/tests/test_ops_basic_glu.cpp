// Records built by the gated-linear-unit constructors: the single-tensor form
// with halved rows, the swapped form, the split form and the two members that
// carry parameters.

#include "test_ops_basic_util.h"

namespace test_ops_basic_glu {

using namespace ops_basic_test;

namespace {

// Initialising a namespace-scope constant is what makes this call run ahead of the test bodies
// below; nothing here reads the value.
const bool death_configured = configure_death_tests();

// Each death row pairs this path with the text of the condition expected to fail, so one constant
// covers all the checks.
const char * const kFile = "dade/src/dade-ops-unary.cpp";

using SingleFn = dade_tensor * (*)(dade_context *, dade_tensor *);
using SplitFn  = dade_tensor * (*)(dade_context *, dade_tensor *, dade_tensor *);

// The three function pointers share two signatures, which lets one loop drive each operator
// through its single, swapped and split forms.
struct Member {
    const char * name;
    SingleFn     single;
    SingleFn     swapped;
    SplitFn      split;
    dade_glu_op  member;
};

// Only constructors without extra arguments fit these signatures; the ones taking float parameters
// get their own rows further down.
const Member kMembers[] = {
    { "reglu",       dade_reglu,       dade_reglu_swapped,       dade_reglu_split,       DADE_GLU_OP_REGLU },
    { "geglu",       dade_geglu,       dade_geglu_swapped,       dade_geglu_split,       DADE_GLU_OP_GEGLU },
    { "swiglu",      dade_swiglu,      dade_swiglu_swapped,      dade_swiglu_split,      DADE_GLU_OP_SWIGLU },
    { "geglu_erf",   dade_geglu_erf,   dade_geglu_erf_swapped,   dade_geglu_erf_split,   DADE_GLU_OP_GEGLU_ERF },
    { "geglu_quick", dade_geglu_quick, dade_geglu_quick_swapped, dade_geglu_quick_split, DADE_GLU_OP_GEGLU_QUICK },
};

// Each row holds a name and a callable that builds its inputs in the given Env, calls one
// constructor and returns the node with the record it should match. In the expected parameters,
// slot 0 is the member id and slot 1 the swapped flag; slots 2 and 3 hold float parameters where a
// member has them.
std::vector<Row> glu_rows() {
    std::vector<Row> rows;

    for (const Member & m : kMembers) {
        const int32_t id = (int32_t) m.member;
        // The captures are copies because the callable outlives this loop iteration, and a
        // reference to id would dangle. Only the row length halves, 10 to 5; the extents 3 and 2
        // and the F16 type carry over.
        rows.push_back({ std::string(m.name) + "_single", [m, id](Env & e) {
            dade_tensor * a = e.t(DADE_TYPE_F16, { 10, 3, 2 }, "x");
            return std::make_pair(m.single(e.ctx, a),
                                  Expect{ DADE_TYPE_F16, { 5, 3, 2 }, {}, DADE_OP_GLU, { id, 0 }, { a }, "" });
        } });
        // The shape is the same as in the single form, so the 1 in slot 1 is what tells the two
        // records apart.
        rows.push_back({ std::string(m.name) + "_swapped", [m, id](Env & e) {
            dade_tensor * a = e.t(DADE_TYPE_F32, { 10, 3 }, "x");
            return std::make_pair(m.swapped(e.ctx, a),
                                  Expect{ DADE_TYPE_F32, { 5, 3 }, {}, DADE_OP_GLU, { id, 1 }, { a }, "" });
        } });
        // Here the halves arrive as two tensors, so the row length stays 10 and both tensors must
        // appear as sources, in argument order.
        rows.push_back({ std::string(m.name) + "_split", [m, id](Env & e) {
            dade_tensor * a = e.t(DADE_TYPE_F32, { 10, 3 }, "x");
            dade_tensor * b = e.t(DADE_TYPE_F32, { 10, 3 }, "g");
            return std::make_pair(m.split(e.ctx, a, b),
                                  Expect{ DADE_TYPE_F32, { 10, 3 }, {}, DADE_OP_GLU, { id, 0 }, { a, b }, "" });
        } });
    }

    // The member id is a literal 2 here, while the loop above takes it from the enum. Renumbering
    // the enum would go unnoticed there but fails in this row.
    rows.push_back({ "swiglu_22016x7", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 22016, 7 });
        return std::make_pair(dade_swiglu(e.ctx, a),
                              Expect{ DADE_TYPE_F32, { 11008, 7 }, {}, DADE_OP_GLU, { 2, 0, 0, 0 }, { a }, "" });
    } });
    rows.push_back({ "swiglu_swapped_22016x7", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 22016, 7 });
        return std::make_pair(dade_swiglu_swapped(e.ctx, a),
                              Expect{ DADE_TYPE_F32, { 11008, 7 }, {}, DADE_OP_GLU, { 2, 1 }, { a }, "" });
    } });
    rows.push_back({ "geglu_quick_swapped_64x2", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 64, 2 });
        return std::make_pair(dade_geglu_quick_swapped(e.ctx, a),
                              Expect{ DADE_TYPE_F32, { 32, 2 }, {}, DADE_OP_GLU, { 5, 1 }, { a }, "" });
    } });
    rows.push_back({ "swiglu_split_11008x7", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 11008, 7 });
        dade_tensor * b = e.t(DADE_TYPE_F32, { 11008, 7 });
        return std::make_pair(dade_swiglu_split(e.ctx, a, b),
                              Expect{ DADE_TYPE_F32, { 11008, 7 }, {}, DADE_OP_GLU, { 2, 0 }, { a, b }, "" });
    } });
    // Halving is an integer division: a row of 7 gives 3, and the remainder is dropped rather than
    // rejected.
    rows.push_back({ "glu_odd_row_length", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 7, 2 });
        return std::make_pair(dade_glu(e.ctx, a, DADE_GLU_OP_REGLU, false),
                              Expect{ DADE_TYPE_F32, { 3, 2 }, {}, DADE_OP_GLU, { 0, 0 }, { a }, "" });
    } });
    // The generic constructor takes the member and the swapped flag as arguments; they must land
    // in slots 0 and 1 as 4 and 1.
    rows.push_back({ "glu_generic_swapped", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 2 });
        return std::make_pair(dade_glu(e.ctx, a, DADE_GLU_OP_GEGLU_ERF, true),
                              Expect{ DADE_TYPE_F32, { 4, 2 }, {}, DADE_OP_GLU, { 4, 1 }, { a }, "" });
    } });
    rows.push_back({ "glu_split_generic", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_BF16, { 8, 2 });
        dade_tensor * b = e.t(DADE_TYPE_BF16, { 8, 2 });
        return std::make_pair(dade_glu_split(e.ctx, a, b, DADE_GLU_OP_SWIGLU),
                              Expect{ DADE_TYPE_BF16, { 8, 2 }, {}, DADE_OP_GLU, { 2, 0 }, { a, b }, "" });
    } });
    rows.push_back({ "glu_strided_rows_accepted", [](Env & e) {
        // every second row of a {8, 6} matrix: rows dense, dimension 1 free
        dade_tensor * x = e.t(DADE_TYPE_F32, { 8, 6 });
        // A row of x takes 8 * 4 = 32 bytes, so the view steps 64 bytes and sees rows 0, 2 and 4.
        // The expected source is the view, not x.
        dade_tensor * a = dade_view_2d(e.ctx, x, 8, 3, 2 * x->nb[1], 0);
        return std::make_pair(dade_swiglu(e.ctx, a),
                              Expect{ DADE_TYPE_F32, { 4, 3 }, {}, DADE_OP_GLU, { 2, 0 }, { a }, "" });
    } });
    // Parameter slots are integers, so both floats are compared by bit pattern, in slots 2 and 3
    // in argument order.
    rows.push_back({ "swiglu_oai_split", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 16, 3 });
        dade_tensor * b = e.t(DADE_TYPE_F32, { 16, 3 });
        return std::make_pair(dade_swiglu_oai(e.ctx, a, b, 1.702f, 7.0f),
            Expect{ DADE_TYPE_F32, { 16, 3 }, {}, DADE_OP_GLU, { 3, 0, fbits(1.702f), fbits(7.0f) }, { a, b }, "" });
    } });
    // A null second tensor selects the single form: the row halves from 16 to 8 and one source
    // remains.
    rows.push_back({ "swiglu_oai_single", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 16, 3 });
        return std::make_pair(dade_swiglu_oai(e.ctx, a, nullptr, 1.702f, 7.0f),
            Expect{ DADE_TYPE_F32, { 8, 3 }, {}, DADE_OP_GLU, { 3, 0, fbits(1.702f), fbits(7.0f) }, { a }, "" });
    } });
#if DADE_HAS_GLU_SWIGLU_CLAMP
    // The only float of this member goes to slot 3 and slot 2 stays zero, so it lines up with the
    // last float of swiglu_oai.
    rows.push_back({ "swiglu_clamp_split", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 16, 3 });
        dade_tensor * b = e.t(DADE_TYPE_F32, { 16, 3 });
        return std::make_pair(dade_swiglu_clamp(e.ctx, a, b, 7.0f),
            Expect{ DADE_TYPE_F32, { 16, 3 }, {}, DADE_OP_GLU, { 6, 0, 0, fbits(7.0f) }, { a, b }, "" });
    } });
    rows.push_back({ "swiglu_clamp_single", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 16, 3 });
        return std::make_pair(dade_swiglu_clamp(e.ctx, a, nullptr, 7.0f),
            Expect{ DADE_TYPE_F32, { 8, 3 }, {}, DADE_OP_GLU, { 6, 0, 0, fbits(7.0f) }, { a }, "" });
    } });
#endif
    return rows;
}

std::vector<DeathRow> glu_death_rows() {
    return {
        { "split_shape_mismatch", [](Env & e) {
              // The row lengths agree and only dimension 1 differs, 7 against 8, so comparing row
              // lengths alone would not catch this.
              dade_swiglu_split(e.ctx, e.t(DADE_TYPE_F32, { 11008, 7 }), e.t(DADE_TYPE_F32, { 11008, 8 }));
          }, kFile, "dade_are_same_shape(a, b)" },
        { "split_type_mismatch", [](Env & e) {
              // The shapes are equal, which leaves the type as the only mismatch.
              dade_swiglu_split(e.ctx, e.t(DADE_TYPE_F32, { 16, 7 }), e.t(DADE_TYPE_F16, { 16, 7 }));
          }, kFile, "a->type == b->type" },
        { "transposed_a", [](Env & e) {
              // Transposing swaps the strides from 4 and 16 bytes to 16 and 4, so neighbours
              // within a row are no longer adjacent. Contrast glu_strided_rows_accepted, where
              // only the rows are spaced out.
              dade_swiglu(e.ctx, dade_transpose(e.ctx, e.t(DADE_TYPE_F32, { 4, 3 })));
          }, kFile, "dade_is_contiguous_1(a)" },
        { "transposed_a_split_checked_first", [](Env & e) {
              // The second tensor is also wrong in type and shape; expecting the condition on a
              // pins down that it is tested before those.
              dade_geglu_split(e.ctx, dade_transpose(e.ctx, e.t(DADE_TYPE_F32, { 4, 3 })), e.t(DADE_TYPE_F16, { 9 }));
          }, kFile, "dade_is_contiguous_1(a)" },
        { "non_contiguous_b", [](Env & e) {
              // {4, 2, 3} whose dimension 2 is not laid out behind dimension 1
              dade_tensor * b = dade_permute(e.ctx, e.t(DADE_TYPE_F32, { 4, 3, 2 }), 0, 2, 1, 3);
              // Both shapes are {4, 2, 3}, so the shape check passes. The permuted strides are 4,
              // 48 and 16 bytes, whereas dimension 2 would need 48 * 2 = 96.
              dade_swiglu_split(e.ctx, e.t(DADE_TYPE_F32, { 4, 2, 3 }), b);
          }, kFile, "dade_is_contiguous_1(b)" },
        { "oai_split_shape_mismatch", [](Env & e) {
              // A second tensor of half the row length is refused: the split form wants equal
              // shapes, not the halved length of the result in the single form.
              dade_swiglu_oai(e.ctx, e.t(DADE_TYPE_F32, { 16, 3 }), e.t(DADE_TYPE_F32, { 8, 3 }), 1.0f, 1.0f);
          }, kFile, "dade_are_same_shape(a, b)" },
    };
}

} // namespace

OPS_BASIC_TABLE_TESTS(GluOps, glu_rows, glu_death_rows);

// The description must name the member, not the GLU operator that all members share.
TEST(GluOps, DescribesMemberByName) {
    Env e;
    dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 2 });
    EXPECT_STREQ(dade_op_desc(dade_swiglu(e.ctx, a)), "SWIGLU");
#if DADE_HAS_GLU_SWIGLU_CLAMP
    EXPECT_EQ(dade_get_glu_op(dade_swiglu_clamp(e.ctx, a, nullptr, 1.0f)), DADE_GLU_OP_SWIGLU_CLAMP);
#endif
}

}  // namespace test_ops_basic_glu
