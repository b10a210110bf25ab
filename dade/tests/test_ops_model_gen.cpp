// Generator, mask, fill, argsort and top-k constructors.

#include "test_ops_model_util.h"

#include <math.h>

namespace test_ops_model_gen {

namespace {

using namespace ops_model_test;

// Checks the nodes built for ranges, timestep embeddings, triangular masks, fills, argsort and
// top-k. A table of calls and expected nodes goes to run_rows, and bad calls with the condition
// they break go to run_death_rows. A separate test covers argsort_top_k, since it creates two
// linked nodes and the sort has to be reached through the view that is returned.
const char * const kFile = "dade/src/dade-ops-model-gen.cpp";

class GenTest : public OpsModelTest {};

TEST_F(GenTest, ConstructorTable) {
    dade_tensor * ts   = t1(DADE_TYPE_F32, 3);
    // The first two dimensions must be equal for tri; the third is 2 to show that further
    // dimensions are carried over to the result.
    dade_tensor * sq   = t4(DADE_TYPE_F32, 4, 4, 2, 1);
    dade_tensor * sq16 = t2(DADE_TYPE_BF16, 8, 8);
    dade_tensor * m    = named(t2(DADE_TYPE_F32, 3, 5), "m");
    // An F16 source lets the argsort row show that the indices are I32 whatever the type being
    // sorted.
    dade_tensor * h    = t3(DADE_TYPE_F16, 3, 5, 2);
    dade_tensor * s    = t2(DADE_TYPE_F32, 10, 3);

    // Float arguments are kept as bit patterns in integer words, hence fbits; the plain 0 of the
    // fill_inplace row is the pattern of 0.0f. The arange length is (stop - start) / step rounded
    // up: 10 / 3 = 3.33 gives 4, 1 / 0.25 gives exactly 4, and 1.5 / 1 gives 2.
    const std::vector<Row> rows = {
        { "arange(0, 10, 3): 0, 3, 6, 9", [&] { return dade_arange(ctx, 0.0f, 10.0f, 3.0f); },
          { DADE_TYPE_F32, { 4 }, {}, DADE_OP_ARANGE, { fbits(0.0f), fbits(10.0f), fbits(3.0f) } } },
        { "arange(0, 1, 0.25)", [&] { return dade_arange(ctx, 0.0f, 1.0f, 0.25f); },
          { DADE_TYPE_F32, { 4 }, {}, DADE_OP_ARANGE, { fbits(0.0f), fbits(1.0f), fbits(0.25f) } } },
        { "arange(-1.5, 0, 1): the count is rounded up", [&] { return dade_arange(ctx, -1.5f, 0.0f, 1.0f); },
          { DADE_TYPE_F32, { 2 }, {}, DADE_OP_ARANGE, { fbits(-1.5f), fbits(0.0f), fbits(1.0f) } } },
        { "timestep_embedding, odd dim", [&] { return dade_timestep_embedding(ctx, ts, 5, 10000); },
          { DADE_TYPE_F32, { 5, 3 }, {}, DADE_OP_TIMESTEP_EMBEDDING, { 5, 10000 }, { ts } } },
        { "timestep_embedding, even dim", [&] { return dade_timestep_embedding(ctx, ts, 320, 100); },
          { DADE_TYPE_F32, { 320, 3 }, {}, DADE_OP_TIMESTEP_EMBEDDING, { 320, 100 }, { ts } } },
        { "tri lower with diagonal", [&] { return dade_tri(ctx, sq, DADE_TRI_TYPE_LOWER_DIAG); },
          { DADE_TYPE_F32, { 4, 4, 2 }, {}, DADE_OP_TRI, { 2 }, { sq } } },
        { "tri strictly upper of BF16", [&] { return dade_tri(ctx, sq16, DADE_TRI_TYPE_UPPER); },
          { DADE_TYPE_BF16, { 8, 8 }, {}, DADE_OP_TRI, { 1 }, { sq16 } } },
        { "fill", [&] { return dade_fill(ctx, m, 1.5f); },
          { DADE_TYPE_F32, { 3, 5 }, {}, DADE_OP_FILL, { fbits(1.5f) }, { m } } },
        { "fill of F16 with -inf", [&] { return dade_fill(ctx, h, -INFINITY); },
          { DADE_TYPE_F16, { 3, 5, 2 }, {}, DADE_OP_FILL, { fbits(-INFINITY) }, { h } } },
        { "fill_inplace shares a's data", [&] { return dade_fill_inplace(ctx, m, 0.0f); },
          { DADE_TYPE_F32, { 3, 5 }, {}, DADE_OP_FILL, { 0 }, { m }, "m (view)", m } },
        { "argsort ascending", [&] { return dade_argsort(ctx, s, DADE_SORT_ORDER_ASC); },
          { DADE_TYPE_I32, { 10, 3 }, {}, DADE_OP_ARGSORT, { 0 }, { s } } },
        { "argsort descending", [&] { return dade_argsort(ctx, h, DADE_SORT_ORDER_DESC); },
          { DADE_TYPE_I32, { 3, 5, 2 }, {}, DADE_OP_ARGSORT, { 1 }, { h } } },
        { "top_k is a new contiguous tensor", [&] { return dade_top_k(ctx, s, 4); },
          { DADE_TYPE_I32, { 4, 3 }, {}, DADE_OP_TOP_K, {}, { s } } },
        { "top_k of the whole row", [&] { return dade_top_k(ctx, s, 10); },
          { DADE_TYPE_I32, { 10, 3 }, {}, DADE_OP_TOP_K, {}, { s } } },
    };
    run_rows(rows);
}

// Unlike top_k, which yields a node of its own, this form sorts whole rows in descending order and
// exposes the first k columns, so the k largest values come first.
TEST_F(GenTest, ArgsortTopKIsAViewOfADescendingArgsort) {
    dade_tensor * s = t2(DADE_TYPE_F32, 10, 3);

    dade_tensor * top = dade_argsort_top_k(ctx, s, 4);
    dade_tensor * sorted = top->src[0];
    // Ends the test here on a null source, before check_node is handed it.
    ASSERT_NE(sorted, nullptr);

    {
        // The sort node keeps all 10 columns; cutting down to 4 is left to the view.
        SCOPED_TRACE("argsort");
        check_node(sorted, { DADE_TYPE_I32, { 10, 3 }, {}, DADE_OP_ARGSORT, { DADE_SORT_ORDER_DESC }, { s } });
    }
    {
        SCOPED_TRACE("view: rows keep the argsort's 40-byte stride");
        // An I32 row of 10 takes 40 bytes and 3 rows take 120. A visible row has just 4 x 4 = 16
        // bytes, so the view is not contiguous. The name is a bare " (view)" because the argsort
        // node has no name.
        check_node(top, { DADE_TYPE_I32, { 4, 3 }, { 4, 40, 120, 120 }, DADE_OP_VIEW, { 0, 0 }, { sorted },
                           " (view)", sorted });
    }
}

TEST_F(GenTest, ConstructorMisuse) {
    dade_tensor * rect = t2(DADE_TYPE_F32, 4, 3);
    dade_tensor * sqi  = t2(DADE_TYPE_I32, 4, 4);
    // Square and F32, so it passes the type and shape conditions of tri and fails on its exchanged
    // strides alone.
    dade_tensor * sqt  = swapped01(DADE_TYPE_F32, 4, 4);
    dade_tensor * bf   = t2(DADE_TYPE_BF16, 3, 5);
    // The cast comes before the addition because INT32_MAX + 1 would overflow an int. The row
    // length 2147483648 is the first one that no longer fits an I32 index.
    dade_tensor * wide = t2(DADE_TYPE_F32, (int64_t) INT32_MAX + 1, 2);
    dade_tensor * s    = t2(DADE_TYPE_F32, 10, 3);

    // Narrower than the list for tri, which takes BF16 as well. Both fill forms share it.
    const std::string fill_type = "a->type == DADE_TYPE_F32 || a->type == DADE_TYPE_F16";
    // Comparisons with NaN are false, so conditions written as stop > start and step > 0 also
    // reject NaN; testing for the opposite, stop <= start, would let it pass. The arange(5, 4, -1)
    // row breaks both conditions and expects the one on stop, which fixes their order.
    run_death_rows(kFile, {
        { "arange with stop == start", [&] { dade_arange(ctx, 5.0f, 5.0f, 1.0f); }, "stop > start" },
        { "arange with stop < start", [&] { dade_arange(ctx, 5.0f, 4.0f, -1.0f); }, "stop > start" },
        { "arange with an undefined stop", [&] { dade_arange(ctx, 0.0f, NAN, 1.0f); }, "stop > start" },
        { "arange with step 0", [&] { dade_arange(ctx, 0.0f, 10.0f, 0.0f); }, "step > 0" },
        { "arange with a negative step", [&] { dade_arange(ctx, 0.0f, 10.0f, -1.0f); }, "step > 0" },
        { "arange with an undefined step", [&] { dade_arange(ctx, 0.0f, 10.0f, NAN); }, "step > 0" },
        { "tri of I32", [&] { dade_tri(ctx, sqi, DADE_TRI_TYPE_LOWER); },
          "a->type == DADE_TYPE_F32 || a->type == DADE_TYPE_F16 || a->type == DADE_TYPE_BF16" },
        { "tri of a transposed square", [&] { dade_tri(ctx, sqt, DADE_TRI_TYPE_LOWER); }, "dade_is_contiguous(a)" },
        { "tri of a [4, 3] tensor", [&] { dade_tri(ctx, rect, DADE_TRI_TYPE_LOWER); }, "a->ne[0] == a->ne[1]" },
        { "fill of a transposed tensor", [&] { dade_fill(ctx, sqt, 1.0f); }, "dade_is_contiguous(a)" },
        { "fill of BF16", [&] { dade_fill(ctx, bf, 1.0f); }, fill_type },
        { "fill_inplace of BF16", [&] { dade_fill_inplace(ctx, bf, 1.0f); }, fill_type },
        { "argsort of rows longer than INT32_MAX", [&] { dade_argsort(ctx, wide, DADE_SORT_ORDER_ASC); },
          "a->ne[0] <= INT32_MAX" },
        { "argsort_top_k of 11 from 10", [&] { dade_argsort_top_k(ctx, s, 11); }, "a->ne[0] >= k" },
        { "argsort_top_k of rows longer than INT32_MAX",
          [&] { dade_argsort_top_k(ctx, wide, 4); }, "a->ne[0] <= INT32_MAX" },
        { "top_k of 11 from 10", [&] { dade_top_k(ctx, s, 11); }, "a->ne[0] >= k" },
    });
}

} // namespace

}  // namespace test_ops_model_gen
