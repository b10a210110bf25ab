// Sparse-attention indexer, top-k mask and hyper-connection constructors.

#include "test_ops_model_util.h"

namespace test_ops_model_sparse {

namespace {

using namespace ops_model_test;

// Builds the sparse-attention and hyper-connection nodes from small sets of matching tensors, then
// breaks those sets one property at a time. The first test compares each node's type, shape, op,
// parameters and sources with a table row. The other two expect a call to stop on a condition
// whose source text is given in the row, with this path passed along to the runner. Most shapes
// are linked, so changing one fixture usually means changing its partners: token counts, head
// counts, stream counts and copy counts must agree across the arguments.
const char * const kFile = "dade/src/dade-ops-model-sparse.cpp";

class SparseTest : public OpsModelTest {};

// Covers the accepted combinations, including optional tensors left out. An absent optional keeps
// its place in the source list as nullptr when a later one is present, so blocks stay at index 3
// and extra at index 4 whatever else is passed.
TEST_F(SparseTest, ConstructorTable) {
    // Laid out as head size 128, 64 heads, 5 tokens and 1 stream. The indexer result takes its 5
    // rows from here and its width of 4096 from k->ne[2].
    dade_tensor * q    = t4(DADE_TYPE_F32, 128, 64, 5, 1);
    dade_tensor * k    = t4(DADE_TYPE_F32, 128, 1, 4096, 1);
    // Only the key tensor appears in a quantised type; the rows below demand F32 queries and
    // weights and an F16 mask.
    dade_tensor * kq   = t4(DADE_TYPE_Q8_0, 128, 1, 4096, 1);
    // One weight for each head and token, so 64 matches q->ne[1] and 5 matches q->ne[2].
    dade_tensor * wts  = t4(DADE_TYPE_F32, 64, 5, 1, 1);
    dade_tensor * mask = t4(DADE_TYPE_F16, 4096, 5, 1, 1);
    dade_tensor * q3   = t4(DADE_TYPE_F32, 128, 64, 5, 4);
    dade_tensor * k3   = t4(DADE_TYPE_F32, 128, 1, 4096, 4);
    dade_tensor * w3   = t4(DADE_TYPE_F32, 64, 5, 1, 4);
    // Two mask streams serve four query streams because 4 % 2 = 0. The result still has four
    // streams, following the queries and not the mask.
    dade_tensor * m3   = t4(DADE_TYPE_F16, 4096, 5, 1, 2);

    // A single mask row is enough for five rows of selections, since 5 % 1 = 0. The result is 4096
    // wide like the mask but has 5 rows like topk.
    dade_tensor * tm    = t4(DADE_TYPE_F16, 4096, 1, 1, 1);
    // Has as many rows as the selections, the other end of the multiple rule, and its F32 type
    // must carry over to the result.
    dade_tensor * tm32  = t4(DADE_TYPE_F32, 64, 5, 1, 1);
    dade_tensor * topk  = t4(DADE_TYPE_I32, 512, 5, 1, 1);
    dade_tensor * topk8 = t4(DADE_TYPE_I32, 8, 5, 1, 1);
    dade_tensor * score = t4(DADE_TYPE_F32, 64, 5, 1, 1);
    // With scores present, the second dimension must equal score->ne[0], here 64.
    dade_tensor * blk   = t4(DADE_TYPE_I32, 64, 64, 1, 1);
    // One short of the 64 scores, yet valid when the scores are NULL, because the size rule
    // applies only if both are given.
    dade_tensor * blk63 = t4(DADE_TYPE_I32, 64, 63, 1, 1);
    dade_tensor * extra = t4(DADE_TYPE_I32, 16, 5, 1, 1);

    // The width encodes the copy count hc as hc * hc + 2 * hc: 4 * 4 + 2 * 4 = 24 stands for four
    // copies. The result is then a 4 by 4 matrix for each of the 7 tokens.
    dade_tensor * mixes = t4(DADE_TYPE_F32, 24, 7, 1, 1);
    dade_tensor * scale = t1(DADE_TYPE_F32, 3);
    // Must be as wide as mixes, so 24 here.
    dade_tensor * base  = t1(DADE_TYPE_F32, 24);

    // Embedding width 4096, 4 copies, 9 tokens. The pre step removes the copy dimension and yields
    // 4096 by 9.
    dade_tensor * x     = t4(DADE_TYPE_F32, 4096, 4, 9, 1);
    dade_tensor * pw    = t4(DADE_TYPE_F32, 4, 9, 1, 1);
    // Gates have a value per embedding element, so they match x in every dimension, whereas the
    // plain weights in pw have one value per copy and token.
    dade_tensor * gw    = t4(DADE_TYPE_F32, 4096, 4, 9, 1);
    // Two copies are fine for the pre step, although dsv4_hc_comb accepts only four.
    dade_tensor * x2    = t4(DADE_TYPE_F32, 16, 2, 3, 1);
    dade_tensor * pw2   = t4(DADE_TYPE_F32, 2, 3, 1, 1);

    // The post step goes the other way: y has no copy dimension, and the result takes the 4096 by
    // 4 by 9 shape of the residual.
    dade_tensor * y     = t4(DADE_TYPE_F32, 4096, 9, 1, 1);
    dade_tensor * res   = t4(DADE_TYPE_F32, 4096, 4, 9, 1);
    dade_tensor * post  = t4(DADE_TYPE_F32, 4, 9, 1, 1);
    dade_tensor * comb  = t4(DADE_TYPE_F32, 4, 4, 9, 1);

    // Parameter lists do not follow argument order: dsv4_hc_comb takes 20 before 1e-6f, but the
    // node stores the float in slot 0 and the iteration count in slot 1. For the pre step, slot 0
    // is the scale, 1.0 unless a gated call passes its own, and slot 1 is 1 for gated and 0 for
    // plain.
    const std::vector<Row> rows = {
        { "lightning_indexer", [&] { return dade_lightning_indexer(ctx, q, k, wts, mask); },
          { DADE_TYPE_F32, { 4096, 5, 1, 1 }, {}, DADE_OP_LIGHTNING_INDEXER, {}, { q, k, wts, mask } } },
        { "lightning_indexer with quantised keys", [&] { return dade_lightning_indexer(ctx, q, kq, wts, mask); },
          { DADE_TYPE_F32, { 4096, 5, 1, 1 }, {}, DADE_OP_LIGHTNING_INDEXER, {}, { q, kq, wts, mask } } },
        { "lightning_indexer, four streams over a two-stream mask",
          [&] { return dade_lightning_indexer(ctx, q3, k3, w3, m3); },
          { DADE_TYPE_F32, { 4096, 5, 1, 4 }, {}, DADE_OP_LIGHTNING_INDEXER, {}, { q3, k3, w3, m3 } } },
        { "top_k_mask without optional tensors",
          [&] { return dade_top_k_mask(ctx, tm, topk, NULL, NULL, NULL); },
          { DADE_TYPE_F16, { 4096, 5, 1, 1 }, {}, DADE_OP_TOP_K_MASK, {}, { tm, topk } } },
        { "top_k_mask with scores, blocks and extra positions",
          [&] { return dade_top_k_mask(ctx, tm, topk8, score, blk, extra); },
          { DADE_TYPE_F16, { 4096, 5, 1, 1 }, {}, DADE_OP_TOP_K_MASK, {}, { tm, topk8, score, blk, extra } } },
        { "top_k_mask with blocks but no scores accepts any block count",
          [&] { return dade_top_k_mask(ctx, tm, topk8, NULL, blk63, NULL); },
          { DADE_TYPE_F16, { 4096, 5, 1, 1 }, {}, DADE_OP_TOP_K_MASK, {}, { tm, topk8, nullptr, blk63 } } },
        { "top_k_mask keeps an F32 mask type",
          [&] { return dade_top_k_mask(ctx, tm32, topk8, NULL, NULL, extra); },
          { DADE_TYPE_F32, { 64, 5, 1, 1 }, {}, DADE_OP_TOP_K_MASK, {}, { tm32, topk8, nullptr, nullptr, extra } } },
        { "dsv4_hc_comb", [&] { return dade_dsv4_hc_comb(ctx, mixes, scale, base, 20, 1e-6f); },
          { DADE_TYPE_F32, { 4, 4, 7 }, {}, DADE_OP_DSV4_HC_COMB, { fbits(1e-6f), 20 }, { mixes, scale, base } } },
        { "dsv4_hc_pre", [&] { return dade_dsv4_hc_pre(ctx, x, pw); },
          { DADE_TYPE_F32, { 4096, 9 }, {}, DADE_OP_DSV4_HC_PRE, { fbits(1.0f), 0 }, { x, pw } } },
        { "dsv4_hc_pre with two copies", [&] { return dade_dsv4_hc_pre(ctx, x2, pw2); },
          { DADE_TYPE_F32, { 16, 3 }, {}, DADE_OP_DSV4_HC_PRE, { fbits(1.0f), 0 }, { x2, pw2 } } },
        { "dsv4_hc_pre_gated", [&] { return dade_dsv4_hc_pre_gated(ctx, x, gw, 0.5f); },
          { DADE_TYPE_F32, { 4096, 9 }, {}, DADE_OP_DSV4_HC_PRE, { fbits(0.5f), 1 }, { x, gw } } },
        { "dsv4_hc_post without comb", [&] { return dade_dsv4_hc_post(ctx, y, res, post, NULL); },
          { DADE_TYPE_F32, { 4096, 4, 9 }, {}, DADE_OP_DSV4_HC_POST, {}, { y, res, post } } },
        { "dsv4_hc_post with comb", [&] { return dade_dsv4_hc_post(ctx, y, res, post, comb); },
          { DADE_TYPE_F32, { 4096, 4, 9 }, {}, DADE_OP_DSV4_HC_POST, {}, { y, res, post, comb } } },
    };
    run_rows(rows);
}

// Most variants differ from a valid tensor in one property, so the expected condition is the only
// one that can fail. Where a call breaks more than one rule, the expected text also fixes which
// check comes first.
TEST_F(SparseTest, IndexerAndMaskMisuse) {
    dade_tensor * q    = t4(DADE_TYPE_F32, 128, 64, 5, 1);
    dade_tensor * q16  = t4(DADE_TYPE_F16, 128, 64, 5, 1);
    dade_tensor * q64  = t4(DADE_TYPE_F32, 64, 64, 5, 1);
    dade_tensor * q32h = t4(DADE_TYPE_F32, 128, 32, 5, 1);
    // Two query streams against one key stream fail the first stream rule. Pairing them with k2
    // satisfies that rule and moves the failure on to the weights.
    dade_tensor * q2   = t4(DADE_TYPE_F32, 128, 64, 5, 2);
    // Used with k3 and w3, so all three agree on 3 streams and only the mask is left to fail: 3 %
    // 2 = 1 with the two-stream m2s.
    dade_tensor * q3   = t4(DADE_TYPE_F32, 128, 64, 5, 3);
    dade_tensor * k    = t4(DADE_TYPE_F32, 128, 1, 4096, 1);
    // Keys must have a single head even though queries have 64, so ne[1] = 2 is refused.
    dade_tensor * k2h  = t4(DADE_TYPE_F32, 128, 2, 4096, 1);
    dade_tensor * k2   = t4(DADE_TYPE_F32, 128, 1, 4096, 2);
    dade_tensor * k3   = t4(DADE_TYPE_F32, 128, 1, 4096, 3);
    dade_tensor * wts  = t4(DADE_TYPE_F32, 64, 5, 1, 1);
    dade_tensor * w16  = t4(DADE_TYPE_F16, 64, 5, 1, 1);
    dade_tensor * w6   = t4(DADE_TYPE_F32, 64, 6, 1, 1);
    // Matches in heads and tokens, so the extra third dimension is what gets refused; m2d does the
    // same for the mask.
    dade_tensor * w2d  = t4(DADE_TYPE_F32, 64, 5, 2, 1);
    dade_tensor * w3   = t4(DADE_TYPE_F32, 64, 5, 1, 3);
    dade_tensor * mask = t4(DADE_TYPE_F16, 4096, 5, 1, 1);
    dade_tensor * m32  = t4(DADE_TYPE_F32, 4096, 5, 1, 1);
    dade_tensor * m2k  = t4(DADE_TYPE_F16, 2048, 5, 1, 1);
    dade_tensor * m6   = t4(DADE_TYPE_F16, 4096, 6, 1, 1);
    dade_tensor * m2d  = t4(DADE_TYPE_F16, 4096, 5, 2, 1);
    dade_tensor * m2s  = t4(DADE_TYPE_F16, 4096, 5, 1, 2);

    dade_tensor * tm     = t4(DADE_TYPE_F16, 4096, 1, 1, 1);
    // Two mask rows cannot be repeated evenly over five rows of selections, as 5 % 2 = 1.
    dade_tensor * tm2    = t4(DADE_TYPE_F16, 4096, 2, 1, 1);
    dade_tensor * tmi    = t4(DADE_TYPE_I32, 4096, 1, 1, 1);
    // Elements of a row are not adjacent in memory, so nb[0] is not the size of one F16 value. Its
    // 64 rows do not divide the 5 rows of topk either, which means the stride has to be checked
    // before the row counts.
    dade_tensor * tmt    = swapped01(DADE_TYPE_F16, 64, 64);
    dade_tensor * topk   = t4(DADE_TYPE_I32, 512, 5, 1, 1);
    dade_tensor * topkf  = t4(DADE_TYPE_F32, 512, 5, 1, 1);
    dade_tensor * score  = t4(DADE_TYPE_F32, 64, 5, 1, 1);
    dade_tensor * sc16   = t4(DADE_TYPE_F16, 64, 5, 1, 1);
    // Scores need exactly as many rows as topk, 5. Unlike the mask, they are not repeated, so 4
    // rows fail and a single row would too.
    dade_tensor * sc4    = t4(DADE_TYPE_F32, 64, 4, 1, 1);
    dade_tensor * blk    = t4(DADE_TYPE_I32, 64, 64, 1, 1);
    // The same tensor that passes without scores in the constructor table is refused once score is
    // supplied, since 63 differs from 64.
    dade_tensor * blk63  = t4(DADE_TYPE_I32, 64, 63, 1, 1);
    dade_tensor * blkf   = t4(DADE_TYPE_F32, 64, 64, 1, 1);
    dade_tensor * blk3d  = t4(DADE_TYPE_I32, 64, 64, 2, 1);
    dade_tensor * ext64  = t4(DADE_TYPE_I64, 16, 5, 1, 1);
    // Extra positions follow the selections row for row, so 4 rows against 5 are refused.
    dade_tensor * ext4   = t4(DADE_TYPE_I32, 16, 4, 1, 1);

    // Condition texts are compared as written in the constructors, including compound ones. A row
    // with a three-part condition does not tell which part failed, only that the whole did.
    run_death_rows(kFile, {
        { "indexer F16 queries", [&] { dade_lightning_indexer(ctx, q16, k, wts, mask); },
          "q->type == DADE_TYPE_F32" },
        { "indexer F16 weights", [&] { dade_lightning_indexer(ctx, q, k, w16, mask); },
          "weights->type == DADE_TYPE_F32" },
        { "indexer F32 mask", [&] { dade_lightning_indexer(ctx, q, k, wts, m32); }, "mask->type == DADE_TYPE_F16" },
        { "indexer head size", [&] { dade_lightning_indexer(ctx, q64, k, wts, mask); }, "q->ne[0] == k->ne[0]" },
        { "indexer mask width", [&] { dade_lightning_indexer(ctx, q, k, wts, m2k); }, "mask->ne[0] == k->ne[2]" },
        { "indexer heads vs weights", [&] { dade_lightning_indexer(ctx, q32h, k, wts, mask); },
          "q->ne[1] == weights->ne[0]" },
        { "indexer two key heads", [&] { dade_lightning_indexer(ctx, q, k2h, wts, mask); }, "k->ne[1] == 1" },
        { "indexer mask rows", [&] { dade_lightning_indexer(ctx, q, k, wts, m6); }, "mask->ne[1] == q->ne[2]" },
        { "indexer weight tokens", [&] { dade_lightning_indexer(ctx, q, k, w6, mask); },
          "q->ne[2] == weights->ne[1]" },
        { "indexer 3-D weights", [&] { dade_lightning_indexer(ctx, q, k, w2d, mask); }, "weights->ne[2] == 1" },
        { "indexer 3-D mask", [&] { dade_lightning_indexer(ctx, q, k, wts, m2d); }, "mask->ne[2] == 1" },
        { "indexer key streams", [&] { dade_lightning_indexer(ctx, q2, k, wts, mask); }, "q->ne[3] == k->ne[3]" },
        { "indexer weight streams", [&] { dade_lightning_indexer(ctx, q2, k2, wts, mask); },
          "k->ne[3] == weights->ne[3]" },
        { "indexer mask streams not dividing", [&] { dade_lightning_indexer(ctx, q3, k3, w3, m2s); },
          "weights->ne[3] % mask->ne[3] == 0" },

        { "top_k_mask of I32", [&] { dade_top_k_mask(ctx, tmi, topk, NULL, NULL, NULL); },
          "mask->type == DADE_TYPE_F16 || mask->type == DADE_TYPE_F32" },
        { "top_k_mask with sparse mask rows", [&] { dade_top_k_mask(ctx, tmt, topk, NULL, NULL, NULL); },
          "mask->nb[0] == dade_type_size(mask->type)" },
        { "top_k_mask with F32 selections", [&] { dade_top_k_mask(ctx, tm, topkf, NULL, NULL, NULL); },
          "top_k->type == DADE_TYPE_I32" },
        { "top_k_mask rows not a multiple of the mask rows",
          [&] { dade_top_k_mask(ctx, tm2, topk, NULL, NULL, NULL); },
          "top_k->ne[1] % mask->ne[1] == 0 && top_k->ne[2] % mask->ne[2] == 0 && top_k->ne[3] % mask->ne[3] == 0" },
        { "top_k_mask F16 scores", [&] { dade_top_k_mask(ctx, tm, topk, sc16, NULL, NULL); },
          "score->type == DADE_TYPE_F32" },
        { "top_k_mask score rows", [&] { dade_top_k_mask(ctx, tm, topk, sc4, NULL, NULL); },
          "score->ne[1] == top_k->ne[1] && score->ne[2] == top_k->ne[2] && score->ne[3] == top_k->ne[3]" },
        { "top_k_mask F32 blocks", [&] { dade_top_k_mask(ctx, tm, topk, NULL, blkf, NULL); },
          "blocks->type == DADE_TYPE_I32" },
        { "top_k_mask 3-D blocks", [&] { dade_top_k_mask(ctx, tm, topk, NULL, blk3d, NULL); },
          "blocks->ne[2] == 1 && blocks->ne[3] == 1" },
        { "top_k_mask blocks not matching the scores", [&] { dade_top_k_mask(ctx, tm, topk, score, blk63, NULL); },
          "!score || blocks->ne[1] == score->ne[0]" },
        { "top_k_mask I64 extra", [&] { dade_top_k_mask(ctx, tm, topk, score, blk, ext64); },
          "extra->type == DADE_TYPE_I32" },
        { "top_k_mask extra rows", [&] { dade_top_k_mask(ctx, tm, topk, NULL, NULL, ext4); },
          "extra->ne[1] == top_k->ne[1] && extra->ne[2] == top_k->ne[2] && extra->ne[3] == top_k->ne[3]" },
    });
}

// Covers the comb, pre and post constructors in turn. Each group starts from one valid set of
// tensors and swaps in a single variant per row, so a new check needs a variant that still
// satisfies the checks before it.
TEST_F(SparseTest, HyperConnectionMisuse) {
    dade_tensor * mixes = t4(DADE_TYPE_F32, 24, 7, 1, 1);
    dade_tensor * mix16 = t4(DADE_TYPE_F16, 24, 7, 1, 1);
    // 3 * 3 + 2 * 3 = 15 is a well-formed width, so the copy count is found and then refused by hc
    // == 4. The base of 24 would not fit a width of 15 either, so the copy count must be checked
    // before the base.
    dade_tensor * mix15 = t4(DADE_TYPE_F32, 15, 7, 1, 1); // hc 3
    // Falls between 15 for three copies and 24 for four, so no copy count fits and the hc > 0
    // condition fails instead of hc == 4.
    dade_tensor * mix20 = t4(DADE_TYPE_F32, 20, 7, 1, 1); // no hc
    // Even one copy needs 1 + 2 = 3 values, so a width of 2 also ends at hc > 0.
    dade_tensor * mix2  = t4(DADE_TYPE_F32, 2, 7, 1, 1);
    dade_tensor * mix3d = t4(DADE_TYPE_F32, 24, 7, 2, 1);
    dade_tensor * mix4d = t4(DADE_TYPE_F32, 24, 7, 1, 2);
    dade_tensor * scale = t1(DADE_TYPE_F32, 3);
    dade_tensor * sc16  = t1(DADE_TYPE_F16, 3);
    // The rule is a minimum of 3 entries, not an exact length.
    dade_tensor * sc2   = t1(DADE_TYPE_F32, 2);
    // This and the next two keep ne[0] at 3 and enlarge one higher dimension each, so every one of
    // the three dimension checks is reached on its own.
    dade_tensor * sc_1  = t4(DADE_TYPE_F32, 3, 2, 1, 1);
    dade_tensor * sc_2  = t4(DADE_TYPE_F32, 3, 1, 2, 1);
    dade_tensor * sc_3  = t4(DADE_TYPE_F32, 3, 1, 1, 2);
    dade_tensor * base  = t1(DADE_TYPE_F32, 24);
    dade_tensor * b16   = t1(DADE_TYPE_F16, 24);
    dade_tensor * b23   = t1(DADE_TYPE_F32, 23);
    // Same pattern for the base: the width stays at 24 while dimensions 1, 2 and 3 are enlarged in
    // turn.
    dade_tensor * b_1   = t4(DADE_TYPE_F32, 24, 2, 1, 1);
    dade_tensor * b_2   = t4(DADE_TYPE_F32, 24, 1, 2, 1);
    dade_tensor * b_3   = t4(DADE_TYPE_F32, 24, 1, 1, 2);

    dade_tensor * x     = t4(DADE_TYPE_F32, 4096, 4, 9, 1);
    dade_tensor * x16   = t4(DADE_TYPE_F16, 4096, 4, 9, 1);
    // An empty copy dimension makes hc 0. The weights then disagree as well, 4 against 0, so hc >
    // 0 has to be tested before the weight shape.
    dade_tensor * x0    = t4(DADE_TYPE_F32, 4096, 0, 9, 1);
    dade_tensor * x4d   = t4(DADE_TYPE_F32, 4096, 4, 9, 2);
    dade_tensor * pw    = t4(DADE_TYPE_F32, 4, 9, 1, 1);
    dade_tensor * pw16  = t4(DADE_TYPE_F16, 4, 9, 1, 1);
    // Three weights per token for four copies. The next variant keeps the 4 copies but covers 8 of
    // the 9 tokens.
    dade_tensor * pw3   = t4(DADE_TYPE_F32, 3, 9, 1, 1);
    dade_tensor * pw8   = t4(DADE_TYPE_F32, 4, 8, 1, 1);
    dade_tensor * pw3d  = t4(DADE_TYPE_F32, 4, 9, 2, 1);
    dade_tensor * pw4d  = t4(DADE_TYPE_F32, 4, 9, 1, 2);
    // Valid for the gated call but refused by the plain one, where ne[0] has to be the copy count:
    // 4096 is not 4. The reverse case passes pw to the gated call, where 4 is not the embedding
    // width 4096.
    dade_tensor * gw    = t4(DADE_TYPE_F32, 4096, 4, 9, 1);
    dade_tensor * gwe   = t4(DADE_TYPE_F32, 2048, 4, 9, 1);
    // The gate variants alter width, copies, tokens and the fourth dimension in that order,
    // matching the four separate conditions on gated weights.
    dade_tensor * gwh   = t4(DADE_TYPE_F32, 4096, 2, 9, 1);
    dade_tensor * gwt   = t4(DADE_TYPE_F32, 4096, 4, 8, 1);
    dade_tensor * gw4d  = t4(DADE_TYPE_F32, 4096, 4, 9, 2);

    // The embedding width and token count come from this tensor, so a residual that is 2048 wide
    // or has 8 tokens is the one reported as wrong.
    dade_tensor * y     = t4(DADE_TYPE_F32, 4096, 9, 1, 1);
    dade_tensor * y16   = t4(DADE_TYPE_F16, 4096, 9, 1, 1);
    dade_tensor * y3d   = t4(DADE_TYPE_F32, 4096, 9, 2, 1);
    dade_tensor * y4d   = t4(DADE_TYPE_F32, 4096, 9, 1, 2);
    dade_tensor * res   = t4(DADE_TYPE_F32, 4096, 4, 9, 1);
    dade_tensor * res16 = t4(DADE_TYPE_F16, 4096, 4, 9, 1);
    // The copy count comes from the residual's second dimension, so a zero there is caught as hc >
    // 0 before the 4 post weights are compared with it.
    dade_tensor * res0  = t4(DADE_TYPE_F32, 4096, 0, 9, 1);
    dade_tensor * rese  = t4(DADE_TYPE_F32, 2048, 4, 9, 1);
    dade_tensor * rest  = t4(DADE_TYPE_F32, 4096, 4, 8, 1);
    dade_tensor * res4d = t4(DADE_TYPE_F32, 4096, 4, 9, 2);
    dade_tensor * post  = t4(DADE_TYPE_F32, 4, 9, 1, 1);
    dade_tensor * po16  = t4(DADE_TYPE_F16, 4, 9, 1, 1);
    dade_tensor * po3   = t4(DADE_TYPE_F32, 3, 9, 1, 1);
    dade_tensor * po8   = t4(DADE_TYPE_F32, 4, 8, 1, 1);
    dade_tensor * po3d  = t4(DADE_TYPE_F32, 4, 9, 2, 1);
    dade_tensor * po4d  = t4(DADE_TYPE_F32, 4, 9, 1, 2);
    dade_tensor * cb16  = t4(DADE_TYPE_F16, 4, 4, 9, 1);
    // The comb matrix must be hc by hc. This variant has 3 destinations in ne[0], and cb_3 has 3
    // sources in ne[1], so the two sides are checked separately.
    dade_tensor * cb3   = t4(DADE_TYPE_F32, 3, 4, 9, 1);
    dade_tensor * cb_3  = t4(DADE_TYPE_F32, 4, 3, 9, 1);
    dade_tensor * cb8   = t4(DADE_TYPE_F32, 4, 4, 8, 1);
    dade_tensor * cb4d  = t4(DADE_TYPE_F32, 4, 4, 9, 2);

    // In the post rows, comb is NULL until the last five, so those earlier failures cannot come
    // from it. The comb rows use valid y, res and post, which leaves the matrix as the only cause.
    run_death_rows(kFile, {
        { "comb F16 mixes", [&] { dade_dsv4_hc_comb(ctx, mix16, scale, base, 20, 1e-6f); },
          "mixes->type == DADE_TYPE_F32" },
        { "comb F16 scale", [&] { dade_dsv4_hc_comb(ctx, mixes, sc16, base, 20, 1e-6f); },
          "scale->type == DADE_TYPE_F32" },
        { "comb F16 base", [&] { dade_dsv4_hc_comb(ctx, mixes, scale, b16, 20, 1e-6f); },
          "base->type == DADE_TYPE_F32" },
        { "comb without iterations", [&] { dade_dsv4_hc_comb(ctx, mixes, scale, base, 0, 1e-6f); }, "n_iter > 0" },
        { "comb of three copies", [&] { dade_dsv4_hc_comb(ctx, mix15, scale, base, 20, 1e-6f); }, "hc == 4" },
        { "comb width of no copy count", [&] { dade_dsv4_hc_comb(ctx, mix20, scale, base, 20, 1e-6f); },
          "hc > 0" },
        { "comb width below 3", [&] { dade_dsv4_hc_comb(ctx, mix2, scale, base, 20, 1e-6f); }, "hc > 0" },
        { "comb 3-D mixes", [&] { dade_dsv4_hc_comb(ctx, mix3d, scale, base, 20, 1e-6f); }, "mixes->ne[2] == 1" },
        { "comb 4-D mixes", [&] { dade_dsv4_hc_comb(ctx, mix4d, scale, base, 20, 1e-6f); }, "mixes->ne[3] == 1" },
        { "comb two scales", [&] { dade_dsv4_hc_comb(ctx, mixes, sc2, base, 20, 1e-6f); }, "scale->ne[0] >= 3" },
        { "comb 2-D scale", [&] { dade_dsv4_hc_comb(ctx, mixes, sc_1, base, 20, 1e-6f); }, "scale->ne[1] == 1" },
        { "comb 3-D scale", [&] { dade_dsv4_hc_comb(ctx, mixes, sc_2, base, 20, 1e-6f); }, "scale->ne[2] == 1" },
        { "comb 4-D scale", [&] { dade_dsv4_hc_comb(ctx, mixes, sc_3, base, 20, 1e-6f); }, "scale->ne[3] == 1" },
        { "comb base width", [&] { dade_dsv4_hc_comb(ctx, mixes, scale, b23, 20, 1e-6f); },
          "base->ne[0] == hc_mix_dim" },
        { "comb 2-D base", [&] { dade_dsv4_hc_comb(ctx, mixes, scale, b_1, 20, 1e-6f); }, "base->ne[1] == 1" },
        { "comb 3-D base", [&] { dade_dsv4_hc_comb(ctx, mixes, scale, b_2, 20, 1e-6f); }, "base->ne[2] == 1" },
        { "comb 4-D base", [&] { dade_dsv4_hc_comb(ctx, mixes, scale, b_3, 20, 1e-6f); }, "base->ne[3] == 1" },

        { "pre F16 x", [&] { dade_dsv4_hc_pre(ctx, x16, pw); }, "x->type == DADE_TYPE_F32" },
        { "pre F16 weights", [&] { dade_dsv4_hc_pre(ctx, x, pw16); }, "weights->type == DADE_TYPE_F32" },
        { "pre without copies", [&] { dade_dsv4_hc_pre(ctx, x0, pw); }, "hc > 0" },
        { "pre 4-D x", [&] { dade_dsv4_hc_pre(ctx, x4d, pw); }, "x->ne[3] == 1" },
        { "pre weight copies", [&] { dade_dsv4_hc_pre(ctx, x, pw3); }, "weights->ne[0] == hc" },
        { "pre weight tokens", [&] { dade_dsv4_hc_pre(ctx, x, pw8); }, "weights->ne[1] == n_tokens" },
        { "pre 3-D weights", [&] { dade_dsv4_hc_pre(ctx, x, pw3d); }, "weights->ne[2] == 1" },
        { "pre 4-D weights", [&] { dade_dsv4_hc_pre(ctx, x, pw4d); }, "weights->ne[3] == 1" },
        { "pre_gated needs per-element gates", [&] { dade_dsv4_hc_pre_gated(ctx, x, pw, 1.0f); },
          "weights->ne[0] == n_embd" },
        { "pre_gated gate width", [&] { dade_dsv4_hc_pre_gated(ctx, x, gwe, 1.0f); }, "weights->ne[0] == n_embd" },
        { "pre_gated gate copies", [&] { dade_dsv4_hc_pre_gated(ctx, x, gwh, 1.0f); }, "weights->ne[1] == hc" },
        { "pre_gated gate tokens", [&] { dade_dsv4_hc_pre_gated(ctx, x, gwt, 1.0f); },
          "weights->ne[2] == n_tokens" },
        { "pre_gated 4-D gates", [&] { dade_dsv4_hc_pre_gated(ctx, x, gw4d, 1.0f); }, "weights->ne[3] == 1" },
        { "plain pre with gates", [&] { dade_dsv4_hc_pre(ctx, x, gw); }, "weights->ne[0] == hc" },

        { "post F16 x", [&] { dade_dsv4_hc_post(ctx, y16, res, post, NULL); }, "x->type == DADE_TYPE_F32" },
        { "post F16 residual", [&] { dade_dsv4_hc_post(ctx, y, res16, post, NULL); },
          "residual->type == DADE_TYPE_F32" },
        { "post F16 post", [&] { dade_dsv4_hc_post(ctx, y, res, po16, NULL); }, "post->type == DADE_TYPE_F32" },
        { "post without copies", [&] { dade_dsv4_hc_post(ctx, y, res0, post, NULL); }, "hc > 0" },
        { "post 3-D x", [&] { dade_dsv4_hc_post(ctx, y3d, res, post, NULL); }, "x->ne[2] == 1" },
        { "post 4-D x", [&] { dade_dsv4_hc_post(ctx, y4d, res, post, NULL); }, "x->ne[3] == 1" },
        { "post residual width", [&] { dade_dsv4_hc_post(ctx, y, rese, post, NULL); },
          "residual->ne[0] == n_embd" },
        { "post residual tokens", [&] { dade_dsv4_hc_post(ctx, y, rest, post, NULL); },
          "residual->ne[2] == n_tokens" },
        { "post 4-D residual", [&] { dade_dsv4_hc_post(ctx, y, res4d, post, NULL); }, "residual->ne[3] == 1" },
        { "post weight copies", [&] { dade_dsv4_hc_post(ctx, y, res, po3, NULL); }, "post->ne[0] == hc" },
        { "post weight tokens", [&] { dade_dsv4_hc_post(ctx, y, res, po8, NULL); }, "post->ne[1] == n_tokens" },
        { "post 3-D weights", [&] { dade_dsv4_hc_post(ctx, y, res, po3d, NULL); }, "post->ne[2] == 1" },
        { "post 4-D weights", [&] { dade_dsv4_hc_post(ctx, y, res, po4d, NULL); }, "post->ne[3] == 1" },
        { "post F16 comb", [&] { dade_dsv4_hc_post(ctx, y, res, post, cb16); }, "comb->type == DADE_TYPE_F32" },
        { "post comb destinations", [&] { dade_dsv4_hc_post(ctx, y, res, post, cb3); }, "comb->ne[0] == hc" },
        { "post comb sources", [&] { dade_dsv4_hc_post(ctx, y, res, post, cb_3); }, "comb->ne[1] == hc" },
        { "post comb for 8 tokens", [&] { dade_dsv4_hc_post(ctx, y, res, post, cb8); }, "comb->ne[2] == n_tokens" },
        { "post 4-D comb", [&] { dade_dsv4_hc_post(ctx, y, res, post, cb4d); }, "comb->ne[3] == 1" },
    });
}

} // namespace

}  // namespace test_ops_model_sparse
