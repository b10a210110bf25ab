// Records built by the normalisation constructors.

#include "test_ops_basic_util.h"

namespace test_ops_basic_norm {

using namespace ops_basic_test;

namespace {

using EpsFn = dade_tensor * (*)(dade_context *, dade_tensor *, float);

// Pairs a constructor with its in-place variant and the op code that both must record. The two
// variants share one signature, so the loop in norm_rows() can build their rows from the same
// templates.
struct EpsOp {
    const char * name;
    EpsFn        fn;
    EpsFn        fn_inplace;
    dade_op      op;
};

// Only constructors that take one tensor and one epsilon fit EpsFn. Group norm needs a group count
// and dade_rms_norm_back a second tensor, so norm_rows() spells those rows out. An entry added
// here yields a _new and an _inplace_view row.
const EpsOp kEpsOps[] = {
    { "norm",     dade_norm,     dade_norm_inplace,     DADE_OP_NORM },
    { "rms_norm", dade_rms_norm, dade_rms_norm_inplace, DADE_OP_RMS_NORM },
    { "l2_norm",  dade_l2_norm,  dade_l2_norm_inplace,  DADE_OP_L2_NORM },
};

std::vector<Row> norm_rows() {
    std::vector<Row> rows;
    for (const EpsOp & o : kEpsOps) {
        // o is captured by value, so the stored lambda keeps its own copy of the entry after the
        // loop moves on. The input is named x but the expected name is empty: a new result does
        // not inherit it.
        rows.push_back({ std::string(o.name) + "_new", [o](Env & e) {
            dade_tensor * a = e.t(DADE_TYPE_F16, { 32, 3, 2 }, "x");
            return std::make_pair(o.fn(e.ctx, a, 1e-5f),
                                  Expect{ DADE_TYPE_F16, { 32, 3, 2 }, {}, o.op, { fbits(1e-5f) }, { a }, "" });
        } });
        // Compared with the row above, a is expected as the view source as well as the operand,
        // and the name is derived from it.
        rows.push_back({ std::string(o.name) + "_inplace_view", [o](Env & e) {
            dade_tensor * a = e.t(DADE_TYPE_F32, { 32, 3 }, "x");
            return std::make_pair(o.fn_inplace(e.ctx, a, 1e-5f),
                                  Expect{ DADE_TYPE_F32, { 32, 3 }, {}, o.op, { fbits(1e-5f) }, { a }, "x (view)", a });
        } });
    }

    // The epsilon is written as the literal bit pattern of 1e-6f, so this row pins the encoding
    // without relying on fbits().
    rows.push_back({ "rms_norm_4096x7", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 4096, 7 });
        return std::make_pair(dade_rms_norm(e.ctx, a, 1e-6f),
                              Expect{ DADE_TYPE_F32, { 4096, 7 }, {}, DADE_OP_RMS_NORM, { 0x358637BD }, { a }, "" });
    } });
    rows.push_back({ "norm_inplace_named", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 64, 2 }, "attn_in");
        return std::make_pair(dade_norm_inplace(e.ctx, a, 1e-5f),
            Expect{ DADE_TYPE_F32, { 64, 2 }, {}, DADE_OP_NORM, { fbits(1e-5f) }, { a }, "attn_in (view)", a });
    } });
    // The parameter order is part of the record: the group count comes first as a plain integer,
    // then the epsilon as float bits.
    rows.push_back({ "group_norm_32", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 8, 64 });
        return std::make_pair(dade_group_norm(e.ctx, a, 32, 1e-5f),
            Expect{ DADE_TYPE_F32, { 8, 8, 64 }, {}, DADE_OP_GROUP_NORM, { 32, fbits(1e-5f) }, { a }, "" });
    } });
    rows.push_back({ "group_norm_inplace", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 8, 64 }, "img");
        return std::make_pair(dade_group_norm_inplace(e.ctx, a, 32, 1e-5f),
            Expect{ DADE_TYPE_F32, { 8, 8, 64 }, {}, DADE_OP_GROUP_NORM, { 32, fbits(1e-5f) }, { a }, "img (view)", a });
    } });
    // The operands differ in type on purpose: the result follows a (F16), not b (F32), and both
    // are kept as sources in argument order.
    rows.push_back({ "rms_norm_back", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F16, { 16, 5 });
        dade_tensor * b = e.t(DADE_TYPE_F32, { 16, 5 });
        return std::make_pair(dade_rms_norm_back(e.ctx, a, b, 1e-6f),
                              Expect{ DADE_TYPE_F16, { 16, 5 }, {}, DADE_OP_RMS_NORM_BACK, { 0x358637BD }, { a, b }, "" });
    } });
    // The operand recorded is the transposed tensor itself, so the result takes its swapped shape:
    // { 4, 3 } becomes { 3, 4 }.
    rows.push_back({ "norm_of_transposed_accepted", [](Env & e) {
        dade_tensor * a = dade_transpose(e.ctx, e.t(DADE_TYPE_F32, { 4, 3 }));
        return std::make_pair(dade_norm(e.ctx, a, 0.5f),
                              Expect{ DADE_TYPE_F32, { 3, 4 }, {}, DADE_OP_NORM, { fbits(0.5f) }, { a }, "" });
    } });
    // The result keeps the block-quantised type of its operand; nothing is widened to F32.
    rows.push_back({ "rms_norm_of_quantised_accepted", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_Q4_0, { 64, 2 });
        return std::make_pair(dade_rms_norm(e.ctx, a, 1e-6f),
                              Expect{ DADE_TYPE_Q4_0, { 64, 2 }, {}, DADE_OP_RMS_NORM, { 0x358637BD }, { a }, "" });
    } });
    return rows;
}

} // namespace

// No constructor of the family checks its input: every row above, including
// non-contiguous and quantised inputs, is accepted.
OPS_BASIC_ROW_TESTS(NormOps, norm_rows);

}  // namespace test_ops_basic_norm
