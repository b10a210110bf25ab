// Fused attention constructor and its hints (sinks, n_kv_max, precision).

#include "test_ops_model_util.h"

namespace test_ops_model_attn {

namespace {

using namespace ops_model_test;

// Checks the fused attention constructor, its row-list variant and the setters that alter a
// finished node. One table states the record that well-formed calls must produce, and another
// lists misuse with the exact condition that must fail. The hint tests then change precision, key
// bound and sinks on a built node and confirm that they touch only their own slots. In these
// shapes dimension 0 is the row width, dimension 1 the queries or keys, dimension 2 the heads and
// dimension 3 the streams.
const char * const kFile = "dade/src/dade-ops-model-attn.cpp";

class AttnTest : public OpsModelTest {};

// The result takes dimension 0 from v and the rest from q with heads and queries swapped: q {128,
// 7, 32, 1} gives {128, 32, 7, 1}. Parameter slots 0 to 2 hold the scale, the bias and the clamp
// as float bits, and slots 3 and 4 stay zero until a hint sets them.
TEST_F(AttnTest, ConstructorTable) {
    dade_tensor * q    = t4(DADE_TYPE_F32, 128, 7, 32, 1);
    // Eight key heads serve 32 query heads, so 32 / 8 = 4 query heads share one key head.
    dade_tensor * k    = t4(DADE_TYPE_F16, 128, 512, 8, 1);
    dade_tensor * v    = t4(DADE_TYPE_F16, 128, 512, 8, 1);
    // Only the width differs from v. The result must then be 64 wide, which shows that dimension 0
    // comes from the values and not from the queries.
    dade_tensor * v64  = t4(DADE_TYPE_F16, 64, 512, 8, 1);
    dade_tensor * mask = t4(DADE_TYPE_F16, 512, 7, 1, 1);
    // The mask may exceed what is needed: 768 columns cover 512 keys and 8 rows cover 7 queries.
    // The exact fit is covered by mask above.
    dade_tensor * mpad = t4(DADE_TYPE_F16, 768, 8, 1, 1); // wider and taller than needed
    // The four mask heads divide the 32 query heads evenly, which the constructor requires.
    dade_tensor * mhd  = t4(DADE_TYPE_F16, 512, 7, 4, 1); // one mask per 8 heads

    // two streams over their own caches
    dade_tensor * q2 = t4(DADE_TYPE_F32, 128, 7, 32, 2);
    // With one cache per stream, dimension 3 of k and v must equal that of q, here 2.
    dade_tensor * k2 = t4(DADE_TYPE_Q8_0, 128, 512, 8, 2);
    dade_tensor * v2 = t4(DADE_TYPE_Q8_0, 128, 512, 8, 2);
    dade_tensor * m2 = t4(DADE_TYPE_F16, 512, 7, 1, 2);

    // four streams over listed rows of one shared cache
    dade_tensor * q4   = t4(DADE_TYPE_F32, 128, 7, 32, 4);
    // In the row-list form the cache has a single stream, however many streams q has; the list
    // says which of the 1024 cache rows each stream reads.
    dade_tensor * kc   = t4(DADE_TYPE_F16, 128, 1024, 8, 1);
    dade_tensor * vc   = t4(DADE_TYPE_F16, 128, 1024, 8, 1);
    // The mask columns match the 256 listed rows and not the 1024 cache rows, so the rule that a
    // mask is at least as wide as the keys does not apply in this form.
    dade_tensor * mr   = t4(DADE_TYPE_F16, 256, 7, 1, 4);
    // One column of 256 I32 entries per stream. The list is recorded as source 5, and source 4
    // stays null because that slot belongs to the sinks.
    dade_tensor * rows = t2(DADE_TYPE_I32, 256, 4);

    // Equals 1 / sqrt(128) for the row width used here. The expected slot is built from this same
    // variable, so the bits agree exactly.
    const float s = 0.0883883f;
    const std::vector<Row> table = {
        { "grouped-query attention with a mask",
          [&] { return dade_flash_attn_ext(ctx, q, k, v, mask, s, 0.0f, 0.0f); },
          { DADE_TYPE_F32, { 128, 32, 7, 1 }, {}, DADE_OP_FLASH_ATTN_EXT, { fbits(s), 0, 0, 0, 0 },
            { q, k, v, mask } } },
        { "value rows shorter than the keys set dimension 0",
          [&] { return dade_flash_attn_ext(ctx, q, k, v64, mask, s, 0.0f, 0.0f); },
          { DADE_TYPE_F32, { 64, 32, 7, 1 }, {}, DADE_OP_FLASH_ATTN_EXT, { fbits(s) }, { q, k, v64, mask } } },
        { "no mask and no bias", [&] { return dade_flash_attn_ext(ctx, q, k, v, NULL, s, 0.0f, 50.0f); },
          { DADE_TYPE_F32, { 128, 32, 7, 1 }, {}, DADE_OP_FLASH_ATTN_EXT, { fbits(s), 0, fbits(50.0f) },
            { q, k, v } } },
        { "ALiBi with a per-head-group mask",
          [&] { return dade_flash_attn_ext(ctx, q, k, v, mhd, 1.0f, 8.0f, 0.0f); },
          { DADE_TYPE_F32, { 128, 32, 7, 1 }, {}, DADE_OP_FLASH_ATTN_EXT, { fbits(1.0f), fbits(8.0f), 0 },
            { q, k, v, mhd } } },
        { "a padded mask covers the keys and rows",
          [&] { return dade_flash_attn_ext(ctx, q, k, v, mpad, s, 0.0f, 0.0f); },
          { DADE_TYPE_F32, { 128, 32, 7, 1 }, {}, DADE_OP_FLASH_ATTN_EXT, { fbits(s) }, { q, k, v, mpad } } },
        { "two streams, quantised cache",
          [&] { return dade_flash_attn_ext(ctx, q2, k2, v2, m2, s, 0.0f, 0.0f); },
          { DADE_TYPE_F32, { 128, 32, 7, 2 }, {}, DADE_OP_FLASH_ATTN_EXT, { fbits(s) }, { q2, k2, v2, m2 } } },
        { "rows form: one list of 256 cache rows per stream",
          [&] { return dade_flash_attn_ext_rows(ctx, q4, kc, vc, mr, rows, s, 0.0f, 0.0f); },
          { DADE_TYPE_F32, { 128, 32, 7, 4 }, {}, DADE_OP_FLASH_ATTN_EXT, { fbits(s) },
            { q4, kc, vc, mr, nullptr, rows } } },
        { "rows form without a list is the plain node",
          [&] { return dade_flash_attn_ext_rows(ctx, q, k, v, mask, NULL, s, 0.0f, 0.0f); },
          { DADE_TYPE_F32, { 128, 32, 7, 1 }, {}, DADE_OP_FLASH_ATTN_EXT, { fbits(s) }, { q, k, v, mask } } },
    };
    run_rows(table);
}

// Each call is expected to fail at one given condition, so its other arguments must satisfy the
// checks that come before it. When the constructor's assertions are reordered, a row that breaks
// two rules can begin to report a different one.
TEST_F(AttnTest, ConstructorMisuse) {
    dade_tensor * q     = t4(DADE_TYPE_F32, 128, 7, 32, 1);
    // 30 query heads leave a remainder of 6 over 8 key heads, which breaks the grouping.
    dade_tensor * q30   = t4(DADE_TYPE_F32, 128, 7, 30, 1);
    dade_tensor * q2    = t4(DADE_TYPE_F32, 128, 7, 32, 2);
    dade_tensor * q4    = t4(DADE_TYPE_F32, 128, 7, 32, 4);
    dade_tensor * k     = t4(DADE_TYPE_F16, 128, 512, 8, 1);
    dade_tensor * k64   = t4(DADE_TYPE_F16, 64, 512, 8, 1);
    // Two streams divide the four of q4, so in the row-list case the multiplication check can pass
    // and the single-stream rule on k is the one reported.
    dade_tensor * k2    = t4(DADE_TYPE_F16, 128, 512, 8, 2);
    dade_tensor * v     = t4(DADE_TYPE_F16, 128, 512, 8, 1);
    dade_tensor * v2    = t4(DADE_TYPE_F16, 128, 512, 8, 2);
    dade_tensor * mask  = t4(DADE_TYPE_F16, 512, 7, 1, 1);
    dade_tensor * m32   = t4(DADE_TYPE_F32, 512, 7, 1, 1);
    dade_tensor * mt    = swapped01(DADE_TYPE_F16, 512, 7);
    // 32 % 3 is 2, so three mask heads cannot be shared out evenly among the query heads.
    dade_tensor * mh3   = t4(DADE_TYPE_F16, 512, 7, 3, 1);
    // Used with two query streams, where 2 % 3 is 2. Its head count of 1 divides 32, so the head
    // check before it does not fire.
    dade_tensor * ms3   = t4(DADE_TYPE_F16, 512, 7, 1, 3);
    dade_tensor * mnar  = t4(DADE_TYPE_F16, 256, 7, 1, 1); // fewer columns than keys
    dade_tensor * mlow  = t4(DADE_TYPE_F16, 512, 6, 1, 1); // fewer rows than queries
    dade_tensor * mr    = t4(DADE_TYPE_F16, 256, 7, 1, 4);
    // One column short of the 256 entries in the row list; the two lengths must be equal, not
    // merely large enough.
    dade_tensor * mr255 = t4(DADE_TYPE_F16, 255, 7, 1, 4);
    dade_tensor * rows  = t2(DADE_TYPE_I32, 256, 4);
    // Has the right shape but the wrong type. Passed together with a null mask it also fixes the
    // order of checks: the mask condition must be reported, not the type.
    dade_tensor * rowsf = t2(DADE_TYPE_F32, 256, 4);
    dade_tensor * rowst = swapped01(DADE_TYPE_I32, 256, 4);
    // Three lists for the four streams of q4.
    dade_tensor * rows3 = t2(DADE_TYPE_I32, 256, 3);
    // The second dimension is the correct 4, so only the extra third dimension can trip the shared
    // shape condition.
    dade_tensor * rows3d = t3(DADE_TYPE_I32, 256, 4, 2);

    // The expected strings are the source text of the assertions, so even rewording a condition
    // without changing its meaning breaks the matching row.
    run_death_rows(kFile, {
        { "key rows shorter than query rows", [&] { dade_flash_attn_ext(ctx, q, k64, v, mask, 1, 0, 0); },
          "dade_can_mul_mat(k, q)" },
        { "query heads not a multiple of key heads", [&] { dade_flash_attn_ext(ctx, q30, k, v, NULL, 1, 0, 0); },
          "dade_can_mul_mat(k, q)" },
        { "streams of q and k differ", [&] { dade_flash_attn_ext(ctx, q2, k, v, NULL, 1, 0, 0); },
          "q->ne[3] == k->ne[3]" },
        { "streams of q and v differ", [&] { dade_flash_attn_ext(ctx, q2, k2, v, NULL, 1, 0, 0); },
          "q->ne[3] == v->ne[3]" },
        { "row list without a mask", [&] { dade_flash_attn_ext_rows(ctx, q4, k, v, NULL, rows, 1, 0, 0); },
          "mask && mask->ne[0] == kv_rows->ne[0]" },
        { "a missing mask is reported before a bad row list",
          [&] { dade_flash_attn_ext_rows(ctx, q4, k, v, NULL, rowsf, 1, 0, 0); },
          "mask && mask->ne[0] == kv_rows->ne[0]" },
        { "row list longer than the mask", [&] { dade_flash_attn_ext_rows(ctx, q4, k, v, mr255, rows, 1, 0, 0); },
          "mask && mask->ne[0] == kv_rows->ne[0]" },
        { "row list of F32", [&] { dade_flash_attn_ext_rows(ctx, q4, k, v, mr, rowsf, 1, 0, 0); },
          "kv_rows->type == DADE_TYPE_I32 && dade_is_contiguous(kv_rows)" },
        { "row list not contiguous", [&] { dade_flash_attn_ext_rows(ctx, q4, k, v, mr, rowst, 1, 0, 0); },
          "kv_rows->type == DADE_TYPE_I32 && dade_is_contiguous(kv_rows)" },
        { "row list for three streams", [&] { dade_flash_attn_ext_rows(ctx, q4, k, v, mr, rows3, 1, 0, 0); },
          "kv_rows->ne[1] == q->ne[3] && kv_rows->ne[2] == 1 && kv_rows->ne[3] == 1" },
        { "row list with a third dimension",
          [&] { dade_flash_attn_ext_rows(ctx, q4, k, v, mr, rows3d, 1, 0, 0); },
          "kv_rows->ne[1] == q->ne[3] && kv_rows->ne[2] == 1 && kv_rows->ne[3] == 1" },
        { "row list over a two-stream key cache",
          [&] { dade_flash_attn_ext_rows(ctx, q4, k2, v, mr, rows, 1, 0, 0); }, "k->ne[3] == 1" },
        { "row list over a two-stream value cache",
          [&] { dade_flash_attn_ext_rows(ctx, q4, k, v2, mr, rows, 1, 0, 0); }, "v->ne[3] == 1" },
        { "F32 mask", [&] { dade_flash_attn_ext(ctx, q, k, v, m32, 1, 0, 0); }, "mask->type == DADE_TYPE_F16" },
        { "transposed mask", [&] { dade_flash_attn_ext(ctx, q, k, v, mt, 1, 0, 0); }, "dade_is_contiguous(mask)" },
        { "mask heads not dividing the query heads", [&] { dade_flash_attn_ext(ctx, q, k, v, mh3, 1, 0, 0); },
          "q->ne[2] % mask->ne[2] == 0" },
        { "mask streams not dividing the query streams",
          [&] { dade_flash_attn_ext(ctx, q2, k2, v2, ms3, 1, 0, 0); }, "q->ne[3] % mask->ne[3] == 0" },
        { "mask narrower than the keys", [&] { dade_flash_attn_ext(ctx, q, k, v, mnar, 1, 0, 0); },
          "mask->ne[0] >= k->ne[1]" },
        { "mask with fewer rows than queries", [&] { dade_flash_attn_ext(ctx, q, k, v, mlow, 1, 0, 0); },
          "mask->ne[1] >= q->ne[1]" },
        { "positional bias without a mask", [&] { dade_flash_attn_ext(ctx, q, k, v, NULL, 1, 0.5f, 0); }, "mask" },
    });
}

// Applies the hints one after another to a single node, checking each slot as it changes, and
// finally compares the full record to show that nothing else moved.
TEST_F(AttnTest, Hints) {
    dade_tensor * q     = t4(DADE_TYPE_F32, 128, 7, 32, 1);
    dade_tensor * k     = t4(DADE_TYPE_F16, 128, 512, 8, 1);
    dade_tensor * v     = t4(DADE_TYPE_F16, 128, 512, 8, 1);
    dade_tensor * mask  = t4(DADE_TYPE_F16, 512, 7, 1, 1);
    // One value per query head: the length 32 matches dimension 2 of q.
    dade_tensor * sinks = t1(DADE_TYPE_F32, 32);
    dade_tensor * other = t1(DADE_TYPE_F32, 32);

    dade_tensor * fa = dade_flash_attn_ext(ctx, q, k, v, mask, 0.125f, 0.0f, 0.0f);

    // Read before anything is set, so this pins the default that a new node starts with.
    EXPECT_EQ(dade_flash_attn_ext_get_prec(fa), DADE_PREC_DEFAULT);
    EXPECT_TRUE(dade_prec_set_acc(fa, DADE_PREC_F32));
    // Slot 3 holds the precision, and the literal 10 fixes the stored number of DADE_PREC_F32
    // independently of the enum.
    EXPECT_EQ(fa->op_params[3], 10);
    EXPECT_EQ(dade_flash_attn_ext_get_prec(fa), DADE_PREC_F32);

    dade_flash_attn_ext_set_n_kv_max(fa, 128);
    EXPECT_EQ(fa->op_params[4], 128);
    // Zero is a valid argument and clears the bound; only negative values are refused, as
    // HintMisuse checks.
    dade_flash_attn_ext_set_n_kv_max(fa, 0); // back to "no bound"
    EXPECT_EQ(fa->op_params[4], 0);

    dade_flash_attn_ext_add_sinks(fa, sinks);
    EXPECT_EQ(fa->src[4], sinks);
    // Null detaches the sinks. This step has to come before attaching other, because adding sinks
    // while source 4 is occupied aborts.
    dade_flash_attn_ext_add_sinks(fa, NULL);
    EXPECT_EQ(fa->src[4], nullptr);
    dade_flash_attn_ext_add_sinks(fa, other); // attach new ones after clearing
    EXPECT_EQ(fa->src[4], other);

    // the hints leave the rest of the node as built
    check_node(fa, { DADE_TYPE_F32, { 128, 32, 7, 1 }, {}, DADE_OP_FLASH_ATTN_EXT,
                      { fbits(0.125f), 0, 0, 10, 0 }, { q, k, v, mask, other } });
}

// Expects the setters and the precision getter to abort on a wrong node or argument. The attention
// nodes need no mask here because their bias is 0.
TEST_F(AttnTest, HintMisuse) {
    dade_tensor * q     = t4(DADE_TYPE_F32, 128, 7, 32, 1);
    dade_tensor * k     = t4(DADE_TYPE_F16, 128, 512, 8, 1);
    dade_tensor * v     = t4(DADE_TYPE_F16, 128, 512, 8, 1);
    dade_tensor * sinks = t1(DADE_TYPE_F32, 32);
    // Half the required length: 16 sinks against 32 query heads.
    dade_tensor * s16   = t1(DADE_TYPE_F32, 16);
    // The length is right, so the F16 type is the only thing that can be refused.
    dade_tensor * sh    = t1(DADE_TYPE_F16, 32);

    dade_tensor * fa = dade_flash_attn_ext(ctx, q, k, v, NULL, 0.125f, 0.0f, 0.0f);
    // A second node that already carries sinks, which makes the call in the table the second
    // attachment. fa stays without sinks so that the length and type rows are not stopped by the
    // occupied slot.
    dade_tensor * fs = dade_flash_attn_ext(ctx, q, k, v, NULL, 0.125f, 0.0f, 0.0f);
    dade_flash_attn_ext_add_sinks(fs, sinks);

    // a node whose src[4] is a real source
    dade_tensor * scan = t1(DADE_TYPE_F32, 4);
    // The op and source 4 are set by hand, since only these two fields matter. Source 0 is never
    // filled in, so the op check must come before the setter reads the head count from it.
    scan->op = DADE_OP_SSM_SCAN;
    scan->src[4] = t1(DADE_TYPE_F32, 4);

    // An ordinary matrix product, used to show that the key bound and the precision getter also
    // check the op.
    dade_tensor * mm = dade_mul_mat(ctx, t2(DADE_TYPE_F32, 8, 4), t2(DADE_TYPE_F32, 8, 2));

    // Shared by the rows that pass a foreign node. It must hold on the null path too, otherwise
    // detaching would clear a source that the other operator needs.
    const std::string op_cond = "a->op == DADE_OP_FLASH_ATTN_EXT";
    run_death_rows(kFile, {
        { "sinks attached twice", [&] { dade_flash_attn_ext_add_sinks(fs, sinks); }, "a->src[4] == NULL" },
        { "one sink per query head", [&] { dade_flash_attn_ext_add_sinks(fa, s16); },
          "a->src[0]->ne[2] == sinks->ne[0]" },
        { "F16 sinks", [&] { dade_flash_attn_ext_add_sinks(fa, sh); }, "sinks->type == DADE_TYPE_F32" },
        { "sinks on another operator", [&] { dade_flash_attn_ext_add_sinks(scan, sinks); }, op_cond },
        { "detaching sinks from another operator would drop its source",
          [&] { dade_flash_attn_ext_add_sinks(scan, NULL); }, op_cond },
        { "negative n_kv_max", [&] { dade_flash_attn_ext_set_n_kv_max(fa, -1); }, "n_kv_max >= 0" },
        { "n_kv_max on a product", [&] { dade_flash_attn_ext_set_n_kv_max(mm, 4); }, op_cond },
        { "precision of a product", [&] { dade_flash_attn_ext_get_prec(mm); }, op_cond },
    });

    // This abort carries a message instead of an assertion condition, so it is matched outside the
    // table. The line number is left open with [0-9]+ so that edits to the source file do not
    // break the test.
    EXPECT_DEATH(dade_flash_attn_back(ctx, q, k, v, q, false),
                 re_literal(kFile) + ":[0-9]+: " + re_literal("TODO: adapt to dade_flash_attn_ext() changes"));
}

} // namespace

}  // namespace test_ops_model_attn
