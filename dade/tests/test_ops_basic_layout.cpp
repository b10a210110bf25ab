// Records built by SCALE, SET, CPY and CONT and by the layout views (reshape,
// view, permute, transpose), including the bounds that SET enforces on the
// region it writes.

#include "test_ops_basic_util.h"

namespace test_ops_basic_layout {

using namespace ops_basic_test;

namespace {

// Initialising this constant runs configure_death_tests during static initialisation, ahead of the
// test bodies. The stored value itself has no reader in this file, so the call is what matters.
const bool death_configured = configure_death_tests();

// A death row names the source file whose check has to stop it. Most use kFile, while the view
// bound and the ACC region are expected to fail in kCore, so moving a check between the two
// sources means changing its rows.
const char * const kFile = "dade/src/dade-ops-layout.cpp";
const char * const kCore = "dade/src/dade.cpp";

// These three strings hold the text of the failing condition as the library spells it. Rewording a
// condition there calls for the same edit here.
const char * const kViewBound = "view_src == NULL || view_size == 0 || view_size + view_offs <= dade_nbytes(view_src)";
const char * const kSetRegion = "dade_region_inside(result, b, nb1, nb2, nb3, offset)";
// SET stores its strides in 32-bit parameter slots, so a stride above INT32_MAX is refused instead
// of being cut. 2^31 is the first value that fails.
const char * const kSetStrides = "nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX";

// {4, 3, 2, 1} "f32" with its contiguous strides {4, 16, 48, 96}
dade_tensor * t4321(Env & e) {
    // The four extents differ, so any axis that moves shows up in the extents as well as the
    // strides. The name "x" is what the permute rows expect in front of their suffix.
    return e.t(DADE_TYPE_F32, { 4, 3, 2, 1 }, "x");
}

// A row pairs its name with a builder that returns the node and the record expected of it. Expect
// lists type, extents, strides, operator, parameter slots, sources and name, then the tensor whose
// memory is viewed and the byte offset into it. The strides are left empty in rows whose result is
// densely packed.
std::vector<Row> scale_set_rows() {
    return {
        { "scale_2", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 4 }, "x");
              // Parameter slots are integers, so the factor is compared by its bit pattern (2.0f
              // is 0x40000000) rather than by a converted value. Slot 1 holds the bias, which
              // plain scaling leaves at 0.
              return std::make_pair(dade_scale(e.ctx, a, 2.0f),
                                    Expect{ DADE_TYPE_F32, { 8, 4 }, {}, DADE_OP_SCALE, { fbits(2.0f), 0 }, { a }, "" });
          } },
        { "scale_inplace", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F16, { 8, 4 }, "x");
              // The in-place form gives a result that views a, which is why the name gains "
              // (view)" and a reappears as the last expected field. The F16 type is carried over
              // from a.
              return std::make_pair(dade_scale_inplace(e.ctx, a, -0.5f),
                  Expect{ DADE_TYPE_F16, { 8, 4 }, {}, DADE_OP_SCALE, { fbits(-0.5f), 0 }, { a }, "x (view)", a });
          } },
        { "scale_bias", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 4 });
              return std::make_pair(dade_scale_bias(e.ctx, a, 2.0f, 1.0f),
                  Expect{ DADE_TYPE_F32, { 8, 4 }, {}, DADE_OP_SCALE, { fbits(2.0f), fbits(1.0f) }, { a }, "" });
          } },
        { "scale_bias_inplace", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 4 }, "y");
              return std::make_pair(dade_scale_bias_inplace(e.ctx, a, 2.0f, 1.0f),
                  Expect{ DADE_TYPE_F32, { 8, 4 }, {}, DADE_OP_SCALE, { fbits(2.0f), fbits(1.0f) }, { a }, "y (view)", a });
          } },
        { "scale_strided_rows_accepted", [](Env & e) {
              dade_tensor * x = e.t(DADE_TYPE_F32, { 8, 4 });
              // x has 32-byte rows, so a stride of 64 picks rows 0 and 2, ending at byte 64 + 32 =
              // 96 of 128. The view has gaps between rows but none inside them, which is what
              // SCALE demands; the result is a new, dense {8, 2}.
              dade_tensor * a = dade_view_2d(e.ctx, x, 8, 2, 2 * x->nb[1], 0);
              return std::make_pair(dade_scale(e.ctx, a, 3.0f),
                                    Expect{ DADE_TYPE_F32, { 8, 2 }, {}, DADE_OP_SCALE, { fbits(3.0f) }, { a }, "" });
          } },
        { "set_1d_offset_12", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 4 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 4 });
              // The slots are nb1, nb2, nb3, offset and the in-place flag. The 1-D form borrows
              // the strides of a: 8 * 4 = 32 for a row, 32 * 4 = 128 for the plane and again 128
              // above it. The write covers bytes 12 to 27.
              return std::make_pair(dade_set_1d(e.ctx, a, b, 12),
                  Expect{ DADE_TYPE_F32, { 8, 4 }, {}, DADE_OP_SET, { 32, 128, 128, 12, 0 }, { a, b }, "" });
          } },
        { "set_1d_inplace", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 4 }, "cache");
              dade_tensor * b = e.t(DADE_TYPE_F32, { 4 });
              // Slot 4 turns to 1 for the in-place form. The offset of 12 stays a parameter: the
              // result views the whole of a from its start, with the full {8, 4} shape, and not
              // just the region being written.
              return std::make_pair(dade_set_1d_inplace(e.ctx, a, b, 12),
                  Expect{ DADE_TYPE_F32, { 8, 4 }, {}, DADE_OP_SET, { 32, 128, 128, 12, 1 }, { a, b }, "cache (view)", a });
          } },
        { "set_general_3d_region", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 4, 2 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 2, 2, 2 });
              // The last element of b starts at 8 + 4 + 32 + 128 = 172 and ends at 176, well
              // inside the 256 bytes of a. Here the caller supplies the strides, and they land in
              // the slots unchanged.
              return std::make_pair(dade_set(e.ctx, a, b, 32, 128, 256, 8),
                  Expect{ DADE_TYPE_F32, { 8, 4, 2 }, {}, DADE_OP_SET, { 32, 128, 256, 8, 0 }, { a, b }, "" });
          } },
        { "set_inplace_general", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 4, 2 }, "a");
              dade_tensor * b = e.t(DADE_TYPE_F32, { 3, 2 });
              // With nb1 = 64, twice the row size of a, the two rows of b start at bytes 4 and 68.
              // Each takes 12 bytes, so the region ends at 80.
              return std::make_pair(dade_set_inplace(e.ctx, a, b, 64, 128, 256, 4),
                  Expect{ DADE_TYPE_F32, { 8, 4, 2 }, {}, DADE_OP_SET, { 64, 128, 256, 4, 1 }, { a, b }, "a (view)", a });
          } },
        { "set_2d", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 4 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 4, 3 });
              // nb1 need not match the rows of a. Steps of 48 put the three 16-byte rows at 0, 48
              // and 96, ending at 112 of 128. Only nb1 comes from the caller; nb2 and nb3 are
              // those of a.
              return std::make_pair(dade_set_2d(e.ctx, a, b, 48, 0),
                  Expect{ DADE_TYPE_F32, { 8, 4 }, {}, DADE_OP_SET, { 48, 128, 128, 0, 0 }, { a, b }, "" });
          } },
        { "set_2d_inplace", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 4 }, "m");
              dade_tensor * b = e.t(DADE_TYPE_F32, { 4, 2 });
              // Offset 16 is column 4 of a, so the two rows of b fill the right halves of rows 0
              // and 1, at bytes 16 to 31 and 48 to 63.
              return std::make_pair(dade_set_2d_inplace(e.ctx, a, b, 32, 16),
                  Expect{ DADE_TYPE_F32, { 8, 4 }, {}, DADE_OP_SET, { 32, 128, 128, 16, 1 }, { a, b }, "m (view)", a });
          } },
        { "set_region_ends_at_last_byte", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 4 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 4 });
              // 112 + 16 = 128 is exactly the size of a, so the bound has to be inclusive. The
              // death row set_1d_row_past_end moves the same write one element on, to 116, and
              // must fail.
              return std::make_pair(dade_set_1d(e.ctx, a, b, 112),
                  Expect{ DADE_TYPE_F32, { 8, 4 }, {}, DADE_OP_SET, { 32, 128, 128, 112, 0 }, { a, b }, "" });
          } },
        { "set_empty_b_anywhere_below_limit", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 4 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 0 });
              // A b without elements writes no bytes, so offset 4096 is accepted although a has
              // only 128. The 2^30 limit on the offset is a separate check and is met here too.
              return std::make_pair(dade_set_1d(e.ctx, a, b, 4096),
                  Expect{ DADE_TYPE_F32, { 8, 4 }, {}, DADE_OP_SET, { 32, 128, 128, 4096, 0 }, { a, b }, "" });
          } },
    };
}

// CPY returns a view of its destination: type, extents and memory come from b, and both tensors
// are recorded as sources. The name depends on whether b has one, giving "src (copy)" or "dst
// (copy of src)".
std::vector<Row> copy_rows() {
    return {
        { "cpy_into_unnamed", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 4, 2 }, "src");
              dade_tensor * b = e.t(DADE_TYPE_F16, { 8 });
              // Only the element counts have to agree, here 4 * 2 = 8. The shapes and the types
              // differ, and the result follows b in both.
              return std::make_pair(dade_cpy(e.ctx, a, b),
                                    Expect{ DADE_TYPE_F16, { 8 }, {}, DADE_OP_CPY, {}, { a, b }, "src (copy)", b });
          } },
        { "cpy_into_named", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 32 }, "src");
              dade_tensor * b = e.t(DADE_TYPE_Q8_0, { 32, 1, 1, 1 }, "dst");
              return std::make_pair(dade_cpy(e.ctx, a, b),
                  Expect{ DADE_TYPE_Q8_0, { 32 }, {}, DADE_OP_CPY, {}, { a, b }, "dst (copy of src)", b });
          } },
        { "cpy_of_reshaped_into_named", [](Env & e) {
              dade_tensor * a = dade_reshape_1d(e.ctx, e.t(DADE_TYPE_F32, { 4, 2 }, "src"), 8);
              dade_tensor * b = e.t(DADE_TYPE_F16, { 2, 4 }, "dst");
              // The source's name goes in as it stands, including the suffix an earlier reshape
              // gave it, so suffixes nest inside the parentheses.
              return std::make_pair(dade_cpy(e.ctx, a, b),
                  Expect{ DADE_TYPE_F16, { 2, 4 }, {}, DADE_OP_CPY, {}, { a, b }, "dst (copy of src (reshaped))", b });
          } },
        { "cpy_into_view_shares_owner", [](Env & e) {
              dade_tensor * a    = e.t(DADE_TYPE_F32, { 4 }, "k");
              dade_tensor * base = e.t(DADE_TYPE_F16, { 16, 2 }, "cache");
              dade_tensor * b    = dade_view_1d(e.ctx, base, 4, 8);
              // b is itself a view, so the result is tied to base, the tensor that owns the
              // memory, and keeps the byte offset of 8. The source list still holds b, the direct
              // operand.
              return std::make_pair(dade_cpy(e.ctx, a, b),
                  Expect{ DADE_TYPE_F16, { 4 }, {}, DADE_OP_CPY, {}, { a, b }, "cache (view) (copy of k)", base, 8 });
          } },
        { "cast_f32_to_f16", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 4, 2 }, "h");
              // A cast is recorded as a CPY whose second source is the result itself, because
              // there is no separate destination. Code that follows sources has to cope with a
              // node that lists itself. No viewed tensor is expected, since the result is not
              // placed in other memory.
              dade_tensor * r = dade_cast(e.ctx, a, DADE_TYPE_F16);
              return std::make_pair(r, Expect{ DADE_TYPE_F16, { 4, 2 }, {}, DADE_OP_CPY, {}, { a, r }, "h (copy)" });
          } },
        { "cast_keeps_all_extents", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F16, { 4, 3, 2, 2 });
              dade_tensor * r = dade_cast(e.ctx, a, DADE_TYPE_F32);
              // An unnamed source adds nothing before the suffix, so the name starts with the
              // blank of " (copy)".
              return std::make_pair(r, Expect{ DADE_TYPE_F32, { 4, 3, 2, 2 }, {}, DADE_OP_CPY, {}, { a, r }, " (copy)" });
          } },
        { "cont_of_transposed", [](Env & e) {
              dade_tensor * a = dade_transpose(e.ctx, e.t(DADE_TYPE_F32, { 4, 3 }, "w"));
              // The transposed input has strides starting {16, 4}. CONT keeps its {3, 4} extents
              // but expects dense strides, which for F32 start {4, 12}, and the result is not a
              // view.
              return std::make_pair(dade_cont(e.ctx, a),
                  Expect{ DADE_TYPE_F32, { 3, 4 }, {}, DADE_OP_CONT, {}, { a }, "w (transposed) (cont)" });
          } },
        { "cont_1d", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 6, 4 }, "q");
              return std::make_pair(dade_cont_1d(e.ctx, a, 24),
                                    Expect{ DADE_TYPE_F32, { 24 }, {}, DADE_OP_CONT, {}, { a }, "q (cont)" });
          } },
        { "cont_2d_6x4_into_8x3", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 6, 4 }, "q");
              // 8 * 3 = 24 matches 6 * 4, and the count is what the sized forms check. Row borders
              // need not line up, so a new row may join parts of two old ones.
              return std::make_pair(dade_cont_2d(e.ctx, a, 8, 3),
                                    Expect{ DADE_TYPE_F32, { 8, 3, 1, 1 }, {}, DADE_OP_CONT, {}, { a }, "q (cont)" });
          } },
        { "cont_3d", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F16, { 6, 4 }, "q");
              return std::make_pair(dade_cont_3d(e.ctx, a, 2, 3, 4),
                                    Expect{ DADE_TYPE_F16, { 2, 3, 4 }, {}, DADE_OP_CONT, {}, { a }, "q (cont)" });
          } },
        { "cont_4d", [](Env & e) {
              // The permuted input is {4, 6} with strides starting {24, 4}, so it is not
              // contiguous. CONT accepts it, whereas a reshape of such a tensor ends in the
              // contiguity check. The new extents multiply to 2 * 3 * 2 * 2 = 24.
              dade_tensor * a = dade_permute(e.ctx, e.t(DADE_TYPE_F32, { 6, 4 }, "q"), 1, 0, 2, 3);
              return std::make_pair(dade_cont_4d(e.ctx, a, 2, 3, 2, 2),
                  Expect{ DADE_TYPE_F32, { 2, 3, 2, 2 }, {}, DADE_OP_CONT, {}, { a }, "q (permuted) (cont)" });
          } },
    };
}

// These results share memory with their input. The source list names the direct operand, while the
// expected view tensor is the one that owns the memory, with the offset counted from its start.
std::vector<Row> view_rows() {
    return {
        { "reshape_2d_6x4_into_8x3", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 6, 4 }, "w");
              // The strides are rebuilt from the new extents: 4 * 8 = 32 for a row, 32 * 3 = 96
              // for the plane, and 96 again because the last two extents are 1.
              return std::make_pair(dade_reshape_2d(e.ctx, a, 8, 3),
                  Expect{ DADE_TYPE_F32, { 8, 3, 1, 1 }, { 4, 32, 96, 96 }, DADE_OP_RESHAPE, {}, { a }, "w (reshaped)", a, 0 });
          } },
        { "reshape_like_b", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F16, { 24 }, "w");
              dade_tensor * b = e.t(DADE_TYPE_I8, { 2, 3, 2, 2 });
              // b lends only its extents. The result keeps the F16 type of a, and b is absent from
              // the sources, so the node does not depend on it.
              return std::make_pair(dade_reshape(e.ctx, a, b),
                  Expect{ DADE_TYPE_F16, { 2, 3, 2, 2 }, {}, DADE_OP_RESHAPE, {}, { a }, "w (reshaped)", a });
          } },
        { "reshape_1d", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 6, 4 }, "w");
              return std::make_pair(dade_reshape_1d(e.ctx, a, 24),
                                    Expect{ DADE_TYPE_F32, { 24 }, {}, DADE_OP_RESHAPE, {}, { a }, "w (reshaped)", a });
          } },
        { "reshape_3d", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 6, 4 }, "w");
              return std::make_pair(dade_reshape_3d(e.ctx, a, 2, 3, 4),
                                    Expect{ DADE_TYPE_F32, { 2, 3, 4 }, {}, DADE_OP_RESHAPE, {}, { a }, "w (reshaped)", a });
          } },
        { "reshape_4d", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 6, 4 }, "w");
              return std::make_pair(dade_reshape_4d(e.ctx, a, 2, 3, 2, 2),
                  Expect{ DADE_TYPE_F32, { 2, 3, 2, 2 }, {}, DADE_OP_RESHAPE, {}, { a }, "w (reshaped)", a });
          } },
        { "reshape_q4_0_rows", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_Q4_0, { 64, 2 }, "wq");
              // Q4_0 packs 32 elements into an 18-byte block, so stride 0 is 18 rather than an
              // element size. The 128 elements fill four blocks, 4 * 18 = 72 bytes, the same as
              // the two rows of 36 bytes before.
              return std::make_pair(dade_reshape_1d(e.ctx, a, 128),
                  Expect{ DADE_TYPE_Q4_0, { 128 }, { 18, 72, 72, 72 }, DADE_OP_RESHAPE, {}, { a }, "wq (reshaped)", a });
          } },
        { "reshape_of_offset_view_keeps_offset", [](Env & e) {
              dade_tensor * base = e.t(DADE_TYPE_F32, { 16, 4 }, "base");
              dade_tensor * a    = dade_view_1d(e.ctx, base, 12, 16);
              // A 1-D view is dense, so it may be reshaped even though it starts inside base. The
              // result has to keep the offset of 16; without it, it would describe the first bytes
              // of base.
              return std::make_pair(dade_reshape_2d(e.ctx, a, 3, 4),
                  Expect{ DADE_TYPE_F32, { 3, 4 }, {}, DADE_OP_RESHAPE, {}, { a }, "base (view) (reshaped)", base, 16 });
          } },
        { "view_2d_16x4", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 16, 4 }, "a");
              // Offsets count bytes: 32 is element 8 of row 0. The caller gives the row stride of
              // 64, and the outer strides follow as 64 * 2 = 128. The offset is stored twice, in
              // the parameter slots and as the view's own offset.
              return std::make_pair(dade_view_2d(e.ctx, a, 4, 2, 64, 32),
                  Expect{ DADE_TYPE_F32, { 4, 2, 1, 1 }, { 4, 64, 128, 128 }, DADE_OP_VIEW, { 32, 0 }, { a }, "a (view)", a, 32 });
          } },
        { "view_1d", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F16, { 16, 4 }, "a");
              // For F16, byte 6 is element 3. The view runs to 6 + 10 * 2 = 26 bytes and may cross
              // row borders as long as it stays inside a.
              return std::make_pair(dade_view_1d(e.ctx, a, 10, 6),
                  Expect{ DADE_TYPE_F16, { 10 }, {}, DADE_OP_VIEW, { 6, 0 }, { a }, "a (view)", a, 6 });
          } },
        { "view_1d_of_transposed_accepted", [](Env & e) {
              dade_tensor * a = dade_transpose(e.ctx, e.t(DADE_TYPE_F32, { 4, 3 }, "t"));
              // The 1-D form passes no strides, so the check for a dense dimension 0 lets it
              // through, unlike the 2-D and 3-D forms in the death rows. The view is dense over
              // memory: it covers bytes 0 to 11, not the first row of the transposed shape.
              return std::make_pair(dade_view_1d(e.ctx, a, 3, 0),
                  Expect{ DADE_TYPE_F32, { 3 }, {}, DADE_OP_VIEW, {}, { a }, "t (transposed) (view)", a->view_src, 0 });
          } },
        { "view_3d", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 4, 3 }, "a");
              // The last stride is derived as 128 * 3 = 384. The final row starts at 4 + 32 + 2 *
              // 128 = 292 and ends at 308, within the 384 bytes of a.
              return std::make_pair(dade_view_3d(e.ctx, a, 4, 2, 3, 32, 128, 4),
                  Expect{ DADE_TYPE_F32, { 4, 2, 3 }, { 4, 32, 128, 384 }, DADE_OP_VIEW, { 4, 0 }, { a }, "a (view)", a, 4 });
          } },
        { "view_4d", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 4, 3, 2 }, "a");
              // Row steps of 64 take two of the four rows in each plane. The last row ends at 384
              // + 256 + 64 + 32 = 736 of 768 bytes.
              return std::make_pair(dade_view_4d(e.ctx, a, 8, 2, 3, 2, 64, 128, 384, 0),
                  Expect{ DADE_TYPE_F32, { 8, 2, 3, 2 }, { 4, 64, 128, 384 }, DADE_OP_VIEW, {}, { a }, "a (view)", a, 0 });
          } },
        { "view_of_view_adds_offsets", [](Env & e) {
              dade_tensor * base = e.t(DADE_TYPE_F32, { 16, 4 }, "b");
              dade_tensor * a    = dade_view_1d(e.ctx, base, 32, 64);
              // The parameter slot keeps the offset given to this call, 16, while the view offset
              // is the sum 64 + 16 = 80 measured from base. Mixing the two up would misplace views
              // of views.
              return std::make_pair(dade_view_1d(e.ctx, a, 8, 16),
                  Expect{ DADE_TYPE_F32, { 8 }, {}, DADE_OP_VIEW, { 16, 0 }, { a }, "b (view) (view)", base, 80 });
          } },
        { "view_offset_above_4gib_uses_both_slots", [](Env & e) {
              // 2^31 elements of 4 bytes describe 8 GiB. This row builds through e.r and e.rec
              // where its neighbours use e.t and e.ctx.
              dade_tensor * a = e.r(DADE_TYPE_F32, { (int64_t) 1 << 31 }, "big");
              const size_t offset = ((size_t) 1 << 32) + 8;
              // The 64-bit offset is split over two 32-bit slots, low half first: 2^32 + 8 becomes
              // 8 and 1. Keeping slot 0 alone would turn it into an offset of 8.
              return std::make_pair(dade_view_1d(e.rec, a, 4, offset),
                  Expect{ DADE_TYPE_F32, { 4 }, {}, DADE_OP_VIEW, { 8, 1 }, { a }, "big (view)", a, offset });
          } },
        { "permute_1023", [](Env & e) {
              dade_tensor * a = t4321(e);
              // Swapping two axes is its own inverse, so this row cannot show in which direction
              // the axis numbers are read. The next row does.
              return std::make_pair(dade_permute(e.ctx, a, 1, 0, 2, 3),
                  Expect{ DADE_TYPE_F32, { 3, 4, 2, 1 }, { 16, 4, 48, 96 }, DADE_OP_PERMUTE, { 1, 0, 2, 3 }, { a },
                          "x (permuted)", a });
          } },
        { "permute_2013", [](Env & e) {
              dade_tensor * a = t4321(e);
              // Argument i says where source axis i goes. With 2, 0, 1 the extent 4 moves to
              // position 2, 3 to position 0 and 2 to position 1, giving {3, 2, 4, 1}. Reading the
              // arguments the other way round would give {2, 4, 3, 1}.
              return std::make_pair(dade_permute(e.ctx, a, 2, 0, 1, 3),
                  Expect{ DADE_TYPE_F32, { 3, 2, 4, 1 }, { 16, 48, 4, 96 }, DADE_OP_PERMUTE, { 2, 0, 1, 3 }, { a },
                          "x (permuted)", a });
          } },
        { "permute_3210", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 5, 4, 3, 2 }, "y");
              // The dense strides of y are {4, 20, 80, 240}, and reversing the axes reverses them
              // along with the extents. No data is moved.
              return std::make_pair(dade_permute(e.ctx, a, 3, 2, 1, 0),
                  Expect{ DADE_TYPE_F32, { 2, 3, 4, 5 }, { 240, 80, 20, 4 }, DADE_OP_PERMUTE, { 3, 2, 1, 0 }, { a },
                          "y (permuted)", a });
          } },
        { "permute_identity", [](Env & e) {
              dade_tensor * a = t4321(e);
              // Even a permutation that changes nothing yields a PERMUTE node with its own name
              // and slots; the input is not handed back.
              return std::make_pair(dade_permute(e.ctx, a, 0, 1, 2, 3),
                  Expect{ DADE_TYPE_F32, { 4, 3, 2, 1 }, { 4, 16, 48, 96 }, DADE_OP_PERMUTE, { 0, 1, 2, 3 }, { a },
                          "x (permuted)", a });
          } },
        { "permute_of_offset_view", [](Env & e) {
              dade_tensor * base = e.t(DADE_TYPE_F32, { 8, 4 }, "k");
              dade_tensor * a    = dade_view_2d(e.ctx, base, 4, 3, 32, 16);
              // Strides move with their axes, so the view's row step of 32 becomes stride 0. The
              // owner stays base and the offset stays 16.
              return std::make_pair(dade_permute(e.ctx, a, 1, 0, 2, 3),
                  Expect{ DADE_TYPE_F32, { 3, 4 }, { 32, 4, 96, 96 }, DADE_OP_PERMUTE, { 1, 0, 2, 3 }, { a },
                          "k (view) (permuted)", base, 16 });
          } },
        { "transpose_4x3", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 4, 3 });
              // The layout equals that of a 1, 0, 2, 3 permutation, but the node has its own
              // operator and leaves the parameter slots empty.
              return std::make_pair(dade_transpose(e.ctx, a),
                  Expect{ DADE_TYPE_F32, { 3, 4 }, { 16, 4, 48, 48 }, DADE_OP_TRANSPOSE, {}, { a }, " (transposed)", a });
          } },
        { "transpose_named_3d", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F16, { 4, 3, 2 }, "v");
              return std::make_pair(dade_transpose(e.ctx, a),
                  Expect{ DADE_TYPE_F16, { 3, 4, 2 }, { 8, 2, 24, 48 }, DADE_OP_TRANSPOSE, {}, { a }, "v (transposed)", a });
          } },
    };
}

// The three tables are joined into one list, so a row added to any of them is run without further
// registration.
std::vector<Row> layout_rows() {
    std::vector<Row> rows = scale_set_rows();
    for (auto & r : copy_rows()) rows.push_back(r);
    for (auto & r : view_rows()) rows.push_back(r);
    return rows;
}

// A death row gives a name, the call that must abort, the source file and the condition expected
// to fail. Its input has to pass the checks made before the named one, so some rows also fix the
// order of checks by breaking two rules at once.
std::vector<DeathRow> layout_death_rows() {
    // The rows copy these helpers with [=], because the lambdas run after this function has
    // returned and a reference to a local would dangle by then.
    auto f32 = [](Env & e, std::vector<int64_t> ne) { return e.t(DADE_TYPE_F32, ne); };
    auto transposed = [](Env & e) { return dade_transpose(e.ctx, e.t(DADE_TYPE_F32, { 4, 3 })); };
    return {
        { "scale_transposed", [=](Env & e) { dade_scale(e.ctx, transposed(e), 2.0f); }, kFile,
          "dade_is_contiguous_rows(a)" },
        { "scale_bias_inplace_transposed", [=](Env & e) { dade_scale_bias_inplace(e.ctx, transposed(e), 2, 1); },
          kFile, "dade_is_contiguous_rows(a)" },
        { "set_offset_2_30", [=](Env & e) {
              // The offset limit is strict, so 2^30 itself is the smallest value refused. It also
              // lies far outside a, which means the offset check has to come before the region
              // check for this row to hold.
              dade_set(e.ctx, f32(e, { 8, 4 }), f32(e, { 4 }), 32, 128, 128, (size_t) 1 << 30);
          }, kFile, "offset < (size_t)(1 << 30)" },
        { "set_1d_inplace_offset_2_30", [=](Env & e) {
              dade_set_1d_inplace(e.ctx, f32(e, { 8, 4 }), f32(e, { 4 }), (size_t) 1 << 30);
          }, kFile, "offset < (size_t)(1 << 30)" },
        { "set_b_larger", [=](Env & e) { dade_set_1d(e.ctx, f32(e, { 8, 4 }), f32(e, { 33 }), 0); }, kFile,
          "dade_nelements(a) >= dade_nelements(b)" },
        // the region bounds and stride slots
        { "set_1d_row_past_end", [=](Env & e) { dade_set_1d(e.ctx, f32(e, { 8, 4 }), f32(e, { 4 }), 116); }, kFile,
          kSetRegion },
        { "set_1d_inplace_row_past_end", [=](Env & e) {
              // The full row of 32 bytes starting at 100 would end at 132, four bytes past a.
              dade_set_1d_inplace(e.ctx, f32(e, { 8, 4 }), f32(e, { 8 }), 100);
          }, kFile, kSetRegion },
        { "set_2d_rows_past_end", [=](Env & e) { dade_set_2d(e.ctx, f32(e, { 8, 4 }), f32(e, { 4, 3 }), 64, 0); },
          kFile, kSetRegion },
        { "set_3d_plane_stride_past_end", [=](Env & e) {
              // The second plane starts at 240, its second row at 272, and that row ends at 280,
              // beyond the 256 bytes of a. The rows within the first plane fit, so only the plane
              // stride is to blame.
              dade_set(e.ctx, f32(e, { 8, 4, 2 }), f32(e, { 2, 2, 2 }), 32, 240, 256, 0);
          }, kFile, kSetRegion },
        { "set_wrapping_strides_cannot_hide", [=](Env & e) {
              // 3 planes at 2^31 - 1 bytes each would wrap a 32-bit sum
              dade_set(e.ctx, f32(e, { 64, 64 }), f32(e, { 1, 1, 3 }), 4, INT32_MAX, INT32_MAX, 0);
          }, kFile, kSetRegion },
        { "set_nb1_2_31", [=](Env & e) {
              // b has a single row, so nb1 does not influence which bytes are written. The stride
              // is still refused, since 2^31 cannot be held in a signed 32-bit slot.
              dade_set(e.ctx, f32(e, { 8, 4 }), f32(e, { 4 }), (size_t) 1 << 31, 128, 128, 0);
          }, kFile, kSetStrides },
        { "set_nb3_2_32_plus_32", [=](Env & e) {
              // its low 32 bits alone (32) would describe a valid region
              dade_set(e.ctx, f32(e, { 8, 4 }), f32(e, { 4 }), 32, 128, ((size_t) 1 << 32) + 32, 0);
          }, kFile, kSetStrides },
        { "set_2d_inplace_nb1_huge", [=](Env & e) {
              // SIZE_MAX has all bits set, and its low 32 bits read as a signed number are -1. The
              // limit has to be tested on the full width, before any narrowing or sum.
              dade_set_2d_inplace(e.ctx, f32(e, { 8, 4 }), f32(e, { 4, 2 }), SIZE_MAX, 0);
          }, kFile, kSetStrides },
        { "cpy_count", [=](Env & e) { dade_cpy(e.ctx, f32(e, { 4, 2 }), f32(e, { 9 })); }, kFile,
          "dade_nelements(a) == dade_nelements(b)" },
        { "cont_2d_5x5", [=](Env & e) { dade_cont_2d(e.ctx, f32(e, { 6, 4 }), 5, 5); }, kFile,
          "dade_nelements(a) == (ne0*ne1*ne2*ne3)" },
        { "cont_1d_count", [=](Env & e) { dade_cont_1d(e.ctx, f32(e, { 6, 4 }), 25); }, kFile,
          "dade_nelements(a) == (ne0*ne1*ne2*ne3)" },
        { "cont_4d_count", [=](Env & e) { dade_cont_4d(e.ctx, f32(e, { 6, 4 }), 2, 3, 2, 3); }, kFile,
          "dade_nelements(a) == (ne0*ne1*ne2*ne3)" },
        { "reshape_2d_transposed_before_count", [=](Env & e) { dade_reshape_2d(e.ctx, transposed(e), 5, 5); },
          kFile, "dade_is_contiguous(a)" },
        { "reshape_transposed", [=](Env & e) { dade_reshape(e.ctx, transposed(e), f32(e, { 12 })); }, kFile,
          "dade_is_contiguous(a)" },
        { "reshape_count", [=](Env & e) { dade_reshape(e.ctx, f32(e, { 6, 4 }), f32(e, { 5, 5 })); }, kFile,
          "dade_nelements(a) == dade_nelements(b)" },
        { "reshape_1d_count", [=](Env & e) { dade_reshape_1d(e.ctx, f32(e, { 6, 4 }), 23); }, kFile,
          "dade_nelements(a) == ne0" },
        { "reshape_2d_count", [=](Env & e) { dade_reshape_2d(e.ctx, f32(e, { 6, 4 }), 5, 5); }, kFile,
          "dade_nelements(a) == ne0*ne1" },
        { "reshape_3d_count", [=](Env & e) { dade_reshape_3d(e.ctx, f32(e, { 6, 4 }), 2, 3, 5); }, kFile,
          "dade_nelements(a) == ne0*ne1*ne2" },
        { "reshape_4d_count", [=](Env & e) { dade_reshape_4d(e.ctx, f32(e, { 6, 4 }), 2, 3, 2, 1); }, kFile,
          "dade_nelements(a) == ne0*ne1*ne2*ne3" },
        { "reshape_4d_strided_view", [=](Env & e) {
              dade_tensor * x = f32(e, { 8, 4 });
              // The view holds 8 * 2 = 16 elements and the new shape asks for 16, so the count
              // agrees. What fails is contiguity: rows of 32 bytes lie 64 apart.
              dade_reshape_4d(e.ctx, dade_view_2d(e.ctx, x, 8, 2, 64, 0), 16, 1, 1, 1);
          }, kFile, "dade_is_contiguous(a)" },
        { "view_2d_past_end", [=](Env & e) { dade_view_2d(e.ctx, f32(e, { 16, 4 }), 4, 2, 64, 200); }, kCore,
          kViewBound },
        { "view_1d_past_end", [=](Env & e) { dade_view_1d(e.ctx, f32(e, { 16, 4 }), 64, 4); }, kCore, kViewBound },
        { "view_4d_past_end", [=](Env & e) {
              // The bound has to count the strides. Packed densely, this shape needs exactly the
              // 768 bytes of a, but with a stride of 512 the last row ends at 512 + 256 + 96 + 32
              // = 896.
              dade_view_4d(e.ctx, f32(e, { 8, 4, 3, 2 }), 8, 4, 3, 2, 32, 128, 512, 0);
          }, kCore, kViewBound },
        { "view_2d_of_transposed", [=](Env & e) { dade_view_2d(e.ctx, transposed(e), 3, 2, 16, 0); }, kFile,
          "nb == NULL || a->nb[0] == dade_type_size(a->type)" },
        { "view_3d_of_transposed", [=](Env & e) { dade_view_3d(e.ctx, transposed(e), 3, 2, 1, 16, 32, 0); }, kFile,
          "nb == NULL || a->nb[0] == dade_type_size(a->type)" },
        { "permute_0012", [=](Env & e) { dade_permute(e.ctx, t4321(e), 0, 0, 1, 2); }, kFile, "axis0 != axis1" },
        { "permute_0103", [=](Env & e) { dade_permute(e.ctx, t4321(e), 0, 1, 0, 3); }, kFile, "axis0 != axis2" },
        { "permute_0120", [=](Env & e) { dade_permute(e.ctx, t4321(e), 0, 1, 2, 0); }, kFile, "axis0 != axis3" },
        { "permute_0113", [=](Env & e) { dade_permute(e.ctx, t4321(e), 0, 1, 1, 3); }, kFile, "axis1 != axis2" },
        { "permute_0131", [=](Env & e) { dade_permute(e.ctx, t4321(e), 0, 1, 3, 1); }, kFile, "axis1 != axis3" },
        { "permute_0122", [=](Env & e) { dade_permute(e.ctx, t4321(e), 0, 1, 2, 2); }, kFile, "axis2 != axis3" },
        { "permute_axis0_4", [=](Env & e) { dade_permute(e.ctx, t4321(e), 4, 1, 2, 3); }, kFile,
          "axis0 >= 0 && axis0 < DADE_MAX_DIMS" },
        { "permute_axis1_4", [=](Env & e) { dade_permute(e.ctx, t4321(e), 0, 4, 2, 3); }, kFile,
          "axis1 >= 0 && axis1 < DADE_MAX_DIMS" },
        { "permute_axis2_negative", [=](Env & e) { dade_permute(e.ctx, t4321(e), 0, 1, -1, 3); }, kFile,
          "axis2 >= 0 && axis2 < DADE_MAX_DIMS" },
        { "permute_axis3_negative_before_duplicates", [=](Env & e) { dade_permute(e.ctx, t4321(e), 0, 0, 2, -1); },
          kFile, "axis3 >= 0 && axis3 < DADE_MAX_DIMS" },
    };
}

} // namespace

// Both tables are handed over as functions. The single tests below join the same suite and cover
// what a row cannot express, such as data pointers.
OPS_BASIC_TABLE_TESTS(LayoutOps, layout_rows, layout_death_rows);

TEST(LayoutOps, CopyLandsInDestinationMemory) {
    Env e;
    dade_tensor * a = e.t(DADE_TYPE_F32, { 4, 2 }, "src");
    dade_tensor * b = e.t(DADE_TYPE_F16, { 8 });
    dade_tensor * r = dade_cpy(e.ctx, a, b);
    // Without this assertion the next comparison could succeed on two null pointers and prove
    // nothing about shared memory.
    ASSERT_NE(b->data, nullptr);
    EXPECT_EQ(r->data, b->data);
}

TEST(LayoutOps, ReshapedViewIsContiguous) {
    Env e;
    // The reshaped strides start {4, 12, 24}. Transposing makes them {12, 4, 24}, and swapping
    // axes 1 and 2 gives {4, 24, 12}; in both cases they no longer grow with the axis, which the
    // queries have to notice.
    dade_tensor * r = dade_reshape_3d(e.ctx, e.t(DADE_TYPE_F32, { 6, 4 }), 3, 2, 4);
    EXPECT_TRUE(dade_is_contiguous(r));
    EXPECT_FALSE(dade_is_contiguous(dade_transpose(e.ctx, r)));
    EXPECT_TRUE(dade_is_permuted(dade_permute(e.ctx, r, 0, 2, 1, 3)));
}

TEST(LayoutOps, SetKeepsLow32BitsOfStridesBelowLimit) {
    // strides just below the slot limit are kept as they are
    Env e;
    dade_tensor * a = e.r(DADE_TYPE_F32, { 4, 2, 2 });
    dade_tensor * b = e.r(DADE_TYPE_F32, { 4 });
    // b is one row of 16 bytes, so each stride is multiplied by an extent minus one, which is 0,
    // and the region fits the 64 bytes of a. INT32_MAX is the largest stride allowed and must
    // reach the slots unaltered.
    dade_tensor * r = dade_set(e.rec, a, b, INT32_MAX, INT32_MAX, INT32_MAX, 0);
    EXPECT_EQ(r->op_params[0], INT32_MAX);
    EXPECT_EQ(r->op_params[1], INT32_MAX);
    EXPECT_EQ(r->op_params[2], INT32_MAX);
}

// ACC addresses its region like SET. Its constructor lives in the core
// library, which does not check the region yet: these rows hold once it
// asserts the same two conditions after its offset check (see
// dade/src/dade-ops-region.h); until then they are disabled.
namespace {

std::vector<DeathRow> acc_region_death_rows() {
    auto f32 = [](Env & e, std::vector<int64_t> ne) { return e.t(DADE_TYPE_F32, ne); };
    return {
        { "acc_row_past_end", [=](Env & e) {
              // 116 + 16 = 132, four bytes past the 128 of a: the same case as
              // set_1d_row_past_end, but with the strides passed by the caller.
              dade_acc(e.ctx, f32(e, { 8, 4 }), f32(e, { 4 }), 32, 128, 128, 116);
          }, kCore, kSetRegion },
        { "acc_inplace_rows_past_end", [=](Env & e) {
              // Rows 64 bytes apart start at 0, 64 and 128, so the third lies wholly past the end
              // of a.
              dade_acc_inplace(e.ctx, f32(e, { 8, 4 }), f32(e, { 4, 3 }), 64, 128, 128, 0);
          }, kCore, kSetRegion },
        { "acc_nb2_2_31", [=](Env & e) {
              // The single row of b fits, so the oversized nb2 alone has to trigger the stride
              // check.
              dade_acc(e.ctx, f32(e, { 8, 4 }), f32(e, { 4 }), 32, (size_t) 1 << 31, 128, 0);
          }, kCore, kSetStrides },
    };
}

} // namespace

// These rows have a suite of their own and are not part of layout_death_rows, so the LayoutOps
// table does not depend on them.
OPS_BASIC_DEATH_TESTS(AccRegionDeath, acc_region_death_rows);

TEST(LayoutOps, AccInsideDestinationIsAccepted) {
    Env e;
    dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 4 });
    dade_tensor * b = e.t(DADE_TYPE_F32, { 4, 3 });
    // The three rows start at 16, 48 and 80 and end at 96 of 128, so this call is valid with or
    // without a region check. ACC fills its slots in the order SET uses, with 0 for not in place.
    dade_tensor * r = dade_acc(e.ctx, a, b, 32, 128, 128, 16);
    check_node(r, Expect{ DADE_TYPE_F32, { 8, 4 }, {}, DADE_OP_ACC, { 32, 128, 128, 16, 0 }, { a, b }, "" });
}

// The names the layout ops give, against printf's: a name too long for the
// record is cut to its room, and a name that is already full stays full.
TEST(LayoutOps, NamesAreCutAsPrintfCutsThem) {
    // make is a plain function pointer, so the lambdas in the table must not capture anything;
    // what they need arrives as arguments.
    struct Op {
        const char * suffix;
        dade_tensor * (*make)(dade_context *, dade_tensor *);
    };
    // Every entry has to accept an 8 by 3 tensor. The reshape to 4 by 6 keeps the 24 elements, and
    // the cast changes the type so that it differs from its source.
    const Op ops[] = {
        { " (view)", [](dade_context * c, dade_tensor * a) { return dade_view_tensor(c, a); } },
        { " (reshaped)", [](dade_context * c, dade_tensor * a) { return dade_reshape_2d(c, a, 4, 6); } },
        { " (cont)", [](dade_context * c, dade_tensor * a) { return dade_cont(c, a); } },
        { " (permuted)", [](dade_context * c, dade_tensor * a) { return dade_permute(c, a, 1, 0, 2, 3); } },
        { " (transposed)", [](dade_context * c, dade_tensor * a) { return dade_transpose(c, a); } },
        { " (copy)", [](dade_context * c, dade_tensor * a) { return dade_cast(c, a, DADE_TYPE_F16); } },
    };
    // The lengths sit around the point where a suffix stops fitting. 50 plus the 13 characters of
    // " (transposed)" and 56 plus the 7 of " (view)" both give 63, while 57 + 7 gives 64. From 62
    // on, little or nothing of the suffix is left. If DADE_MAX_NAME changes, these lengths have to
    // move with it.
    for (const size_t len : { size_t(0), size_t(1), size_t(50), size_t(56), size_t(57), size_t(62), size_t(63) }) {
        const std::string base(len, 'n');
        for (const Op & op : ops) {
            Env           e;
            dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 3 }, base.c_str());
            dade_tensor * r = op.make(e.ctx, a);
            char          want[DADE_MAX_NAME];
            // snprintf writes at most sizeof(want) bytes including the terminator, so it produces
            // the cut name directly and no expected string has to be spelled out per length.
            snprintf(want, sizeof(want), "%s%s", base.c_str(), op.suffix);
            EXPECT_STREQ(r->name, want) << "length " << len << op.suffix;
            // The source must keep its name; the suffix belongs to the new node alone.
            EXPECT_STREQ(a->name, base.c_str());
        }
    }
}

}  // namespace test_ops_basic_layout
