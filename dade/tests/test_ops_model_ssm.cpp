// Sequence-model constructors: short convolution, selective scan, the
// linear-attention recurrences, the gated delta net and the triangular solve.

#include "test_ops_model_util.h"

namespace test_ops_model_ssm {

namespace {

using namespace ops_model_test;

// Calls operator constructors and checks either the node record they return or the assertion text
// they abort with; no tensor values are computed. Each test makes its input records in the
// fixture's context, then lists table rows whose lambdas capture those locals by reference.
// run_rows builds a node and compares it with its expected type, shape, operator, parameters and
// sources, while run_death_rows runs each call in a child process that must die. The path below is
// part of the abort text looked for, so moving the constructors to another source file means
// changing it here.
const char * const kFile = "dade/src/dade-ops-model-ssm.cpp";

// Adds two ways to spoil a memory layout while leaving the shape intact, so that a row can fail a
// layout check and still pass the extent checks. Both work on a view, so the tensor passed in
// keeps its own strides and stays usable in other rows.
class SsmTest : public OpsModelTest {
protected:
    // a view of t whose dimensions 1 to 3 are twice as far apart
    dade_tensor * strided(dade_tensor * t) {
        // nb[0] stays as it was, so each row is still dense and only the gaps between rows grow.
        // For F32 of 128 x 16 x 4 x 2 the strides go from 4, 512, 8192, 32768 to 4, 1024, 16384,
        // 65536 bytes. They now span more than the base tensor holds, so such a view serves for
        // building records and not for computing.
        dade_tensor * v = dade_view_tensor(ctx, t);
        v->nb[1] *= 2;
        v->nb[2] *= 2;
        v->nb[3] *= 2;
        return v;
    }
    // a view of t whose elements are twice as far apart
    dade_tensor * sparse_rows(dade_tensor * t) {
        dade_tensor * v = dade_view_tensor(ctx, t);
        // All four strides must double together. An F32 row of 64 then has nb[0] = 8 and nb[1] =
        // 512, so nb[1] == ne[0]*nb[0] still holds and only the element spacing is wrong. Doubling
        // nb[0] alone would break both conditions, and the row would no longer single out the
        // first.
        v->nb[0] *= 2;
        v->nb[1] *= 2;
        v->nb[2] *= 2;
        v->nb[3] *= 2;
        return v;
    }
};

// Covers the accepted calls. The tensors declared first are both the arguments and the expected
// sources, and the extents differ from one another where possible so that a mixed-up dimension
// changes the expected shape.
TEST_F(SsmTest, ConstructorTable) {
    // With a kernel of 4, the input carries 3 kept values in front of the new tokens, so the token
    // count is ne[0] - 4 + 1. Here 6 gives 3 tokens; the next tensor, with 3, gives 0, which is
    // accepted and yields an empty dimension in the result.
    dade_tensor * sx  = t4(DADE_TYPE_F32, 6, 1536, 2, 1);
    dade_tensor * sx0 = t4(DADE_TYPE_F32, 3, 1536, 2, 1);
    dade_tensor * c   = t2(DADE_TYPE_F32, 4, 1536);

    // State size 128, head size 64, 24 heads and 8 stored states. The 8 differs from the 2
    // sequences of x on purpose of the count: the result holds one state for each sequence,
    // 128*64*24*2 = 393216 values, and not one for each stored state.
    dade_tensor * s   = t4(DADE_TYPE_F32, 128, 64, 24, 8);
    dade_tensor * x   = t4(DADE_TYPE_F32, 64, 24, 5, 2);
    dade_tensor * dt  = t3(DADE_TYPE_F32, 24, 5, 2);
    // The decay has either one value per head, as here, or one per state element and head, as in
    // AD below. The second form is accepted with a single snapshot only, which is why its row
    // passes 1.
    dade_tensor * A1  = t2(DADE_TYPE_F32, 1, 24);
    dade_tensor * AD  = t2(DADE_TYPE_F32, 128, 24);
    dade_tensor * B   = t4(DADE_TYPE_F32, 128, 1, 5, 2);
    dade_tensor * C   = t4(DADE_TYPE_F32, 128, 1, 5, 2);
    // One I32 entry per sequence, so its length follows ne[3] of x and not the 8 states in s.
    dade_tensor * ids = t1(DADE_TYPE_I32, 2);

    // S 64, H 32, 10 tokens, 3 sequences
    dade_tensor * k  = t3(DADE_TYPE_F32, 64, 32, 10);
    // These inputs share a shape but are separate tensors, because the expected source lists have
    // to tell them apart. The constructors take them in different orders: k, v, r first for wkv6,
    // but r, w, k, v for wkv7.
    dade_tensor * v  = t3(DADE_TYPE_F32, 64, 32, 10);
    dade_tensor * r  = t3(DADE_TYPE_F32, 64, 32, 10);
    dade_tensor * tf = t2(DADE_TYPE_F32, 64, 32);
    dade_tensor * td = t3(DADE_TYPE_F32, 64, 32, 10);
    dade_tensor * w  = t3(DADE_TYPE_F32, 64, 32, 10);
    dade_tensor * a  = t3(DADE_TYPE_F32, 64, 32, 10);
    dade_tensor * b  = t3(DADE_TYPE_F32, 64, 32, 10);
    // Each sequence needs S*S*H = 64*64*32 = 131072 state values, and ne[1] gives the number of
    // sequences. The result is S*H = 2048 wide and has 10 + 64*3 = 202 rows: 10 for the tokens and
    // 192 for the new state, since 2048*192 equals 131072*3.
    dade_tensor * st = t2(DADE_TYPE_F32, 131072, 3);

    dade_tensor * gq    = t4(DADE_TYPE_F32, 128, 16, 4, 2);
    dade_tensor * gk    = t4(DADE_TYPE_F32, 128, 16, 4, 2);
    dade_tensor * gv    = t4(DADE_TYPE_F32, 128, 16, 4, 2);
    // The gate may hold a single value or 128 of them in dimension 0; ggv is the second form. Both
    // leave the result shape unchanged.
    dade_tensor * gg    = t4(DADE_TYPE_F32, 1, 16, 4, 2);
    dade_tensor * ggv   = t4(DADE_TYPE_F32, 128, 16, 4, 2);
    dade_tensor * gbeta = t4(DADE_TYPE_F32, 1, 16, 4, 2);
    // One 128 x 128 state for each of 16 heads and 2 sequences. The result is 128*16 = 2048 wide
    // with n_seqs*(n_tokens + K*128) rows: 2*(4 + 2*128) = 520 for two snapshots and 2*(4 + 128) =
    // 264 for one. The one-snapshot row shows that the outer 2 is the sequence count and not K.
    dade_tensor * gst   = t4(DADE_TYPE_F32, 128, 128, 16, 2);
    dade_tensor * gqs   = strided(t4(DADE_TYPE_F32, 128, 16, 4, 2)); // rows dense, rest free

    // The matrix is 8 x 8 and b has 8 rows in dimension 1, with 3 right-hand sides in dimension 0.
    // The result takes the shape of b, so the second pair, with 5 right-hand sides and a 4 x 2
    // batch, gives 5 x 8 x 4 x 2.
    dade_tensor * ta = t4(DADE_TYPE_F32, 8, 8, 1, 1);
    dade_tensor * tb = t4(DADE_TYPE_F32, 3, 8, 1, 1);
    dade_tensor * ta2 = t4(DADE_TYPE_F32, 8, 8, 4, 2);
    dade_tensor * tb2 = t4(DADE_TYPE_F32, 5, 8, 4, 2);

    const std::vector<Row> rows = {
        { "ssm_conv", [&] { return dade_ssm_conv(ctx, sx, c); },
          { DADE_TYPE_F32, { 1536, 3, 2 }, {}, DADE_OP_SSM_CONV, {}, { sx, c } } },
        { "ssm_conv with no new token", [&] { return dade_ssm_conv(ctx, sx0, c); },
          { DADE_TYPE_F32, { 1536, 0, 2 }, {}, DADE_OP_SSM_CONV, {}, { sx0, c } } },
        { "ssm_scan, one snapshot: 64*24*5*2 + 128*64*24*2",
          [&] { return dade_ssm_scan(ctx, s, x, dt, A1, B, C, ids, 1); },
          { DADE_TYPE_F32, { 408576 }, {}, DADE_OP_SSM_SCAN, { 1 }, { s, x, dt, A1, B, C, ids } } },
        { "ssm_scan, three snapshots: 15360 + 3*393216",
          [&] { return dade_ssm_scan(ctx, s, x, dt, A1, B, C, ids, 3); },
          { DADE_TYPE_F32, { 1195008 }, {}, DADE_OP_SSM_SCAN, { 3 }, { s, x, dt, A1, B, C, ids } } },
        { "ssm_scan with a per-element decay",
          [&] { return dade_ssm_scan(ctx, s, x, dt, AD, B, C, ids, 1); },
          { DADE_TYPE_F32, { 408576 }, {}, DADE_OP_SSM_SCAN, { 1 }, { s, x, dt, AD, B, C, ids } } },
        { "rwkv_wkv6: [S*H, n_tokens + S*n_seqs]", [&] { return dade_rwkv_wkv6(ctx, k, v, r, tf, td, st); },
          { DADE_TYPE_F32, { 2048, 202, 1, 1 }, {}, DADE_OP_RWKV_WKV6, {}, { k, v, r, tf, td, st } } },
        { "gated_linear_attn", [&] { return dade_gated_linear_attn(ctx, k, v, r, w, st, 0.125f); },
          { DADE_TYPE_F32, { 2048, 202, 1, 1 }, {}, DADE_OP_GATED_LINEAR_ATTN, { fbits(0.125f) },
            { k, v, r, w, st } } },
        { "rwkv_wkv7", [&] { return dade_rwkv_wkv7(ctx, r, w, k, v, a, b, st); },
          { DADE_TYPE_F32, { 2048, 202, 1, 1 }, {}, DADE_OP_RWKV_WKV7, {}, { r, w, k, v, a, b, st } } },
        { "gated_delta_net, scalar gate, two snapshots: 2 * (4 + 2*128)",
          [&] { return dade_gated_delta_net(ctx, gq, gk, gv, gg, gbeta, gst, 2); },
          { DADE_TYPE_F32, { 2048, 520, 1, 1 }, {}, DADE_OP_GATED_DELTA_NET, { 2 },
            { gq, gk, gv, gg, gbeta, gst } } },
        { "gated_delta_net, per-column gate, strided q",
          [&] { return dade_gated_delta_net(ctx, gqs, gk, gv, ggv, gbeta, gst, 1); },
          { DADE_TYPE_F32, { 2048, 264, 1, 1 }, {}, DADE_OP_GATED_DELTA_NET, { 1 },
            { gqs, gk, gv, ggv, gbeta, gst } } },
        { "solve_tri", [&] { return dade_solve_tri(ctx, ta, tb, true, true, false); },
          { DADE_TYPE_F32, { 3, 8, 1, 1 }, {}, DADE_OP_SOLVE_TRI, {}, { ta, tb } } },
        { "solve_tri over a batch", [&] { return dade_solve_tri(ctx, ta2, tb2, true, true, false); },
          { DADE_TYPE_F32, { 5, 8, 4, 2 }, {}, DADE_OP_SOLVE_TRI, {}, { ta2, tb2 } } },
    };
    run_rows(rows);
}

// Starts from the accepted arguments and spoils them one property at a time. A constructor stops
// at its first failed assertion, so a bad input should break just the condition its row names;
// where it breaks more, the row also fixes which check comes first. The expected text quotes the
// condition, so renaming a local such as d_inner in the constructor changes what these rows must
// say.
TEST_F(SsmTest, ConvAndScanMisuse) {
    dade_tensor * sx   = t4(DADE_TYPE_F32, 6, 1536, 2, 1);
    dade_tensor * sx4  = t4(DADE_TYPE_F32, 6, 1536, 2, 2);
    // One value less than the 3 kept ones: 2 - 4 + 1 = -1, which is just below the zero-token case
    // that ConstructorTable accepts.
    dade_tensor * sxn  = t4(DADE_TYPE_F32, 2, 1536, 2, 1);
    dade_tensor * sxd  = t4(DADE_TYPE_F32, 6, 1024, 2, 1);
    dade_tensor * c    = t2(DADE_TYPE_F32, 4, 1536);
    dade_tensor * c3   = t3(DADE_TYPE_F32, 4, 1536, 2);

    dade_tensor * s   = t4(DADE_TYPE_F32, 128, 64, 24, 8);
    dade_tensor * x   = t4(DADE_TYPE_F32, 64, 24, 5, 2);
    dade_tensor * dt  = t3(DADE_TYPE_F32, 24, 5, 2);
    dade_tensor * A1  = t2(DADE_TYPE_F32, 1, 24);
    dade_tensor * AD  = t2(DADE_TYPE_F32, 128, 24);
    // Neither 1 nor the state size of 128. Its row asks for one snapshot, so the K == 1 condition
    // is met and only the size can be at fault; AD has the right size and is refused for its three
    // snapshots instead.
    dade_tensor * A64 = t2(DADE_TYPE_F32, 64, 24);
    dade_tensor * A23 = t2(DADE_TYPE_F32, 1, 23);
    dade_tensor * A3d = t3(DADE_TYPE_F32, 1, 24, 2);
    dade_tensor * B   = t4(DADE_TYPE_F32, 128, 1, 5, 2);
    dade_tensor * C   = t4(DADE_TYPE_F32, 128, 1, 5, 2);
    dade_tensor * C1  = t4(DADE_TYPE_F32, 128, 1, 5, 1);
    // This and the next two are passed as both B and C. Used for B alone they would also differ in
    // shape from C, and the same-shape assertion could answer in place of the extent check under
    // test.
    dade_tensor * B64 = t4(DADE_TYPE_F32, 64, 1, 5, 2);
    dade_tensor * B4t = t4(DADE_TYPE_F32, 128, 1, 4, 2);
    dade_tensor * B3s = t4(DADE_TYPE_F32, 128, 1, 5, 3);
    dade_tensor * ids = t1(DADE_TYPE_I32, 2);
    dade_tensor * i64 = t1(DADE_TYPE_I64, 2);
    dade_tensor * id3 = t1(DADE_TYPE_I32, 3);
    // The first dimension matches the 2 sequences, so the length is right and only the second
    // dimension makes it fail as a vector.
    dade_tensor * id2d = t2(DADE_TYPE_I32, 2, 2);
    // The dt variants each miss one extent: 23 heads, 4 tokens, 3 sequences, and finally a fourth
    // dimension of 2 behind three correct ones.
    dade_tensor * dt23 = t3(DADE_TYPE_F32, 23, 5, 2);
    dade_tensor * dt4t = t3(DADE_TYPE_F32, 24, 4, 2);
    dade_tensor * dt3s = t3(DADE_TYPE_F32, 24, 5, 3);
    dade_tensor * dt4d = t4(DADE_TYPE_F32, 24, 5, 2, 2);
    dade_tensor * s_hd = t4(DADE_TYPE_F32, 128, 32, 24, 8);
    dade_tensor * s_nh = t4(DADE_TYPE_F32, 128, 64, 12, 8);
    // Wrong in both head size (32 for 64) and head count (12 for 24). Together with s_hd and s_nh,
    // which have one error each, it pins the order of the two checks.
    dade_tensor * s_bad = t4(DADE_TYPE_F32, 128, 32, 12, 8);

    // The views made inside the lambdas exist only in the forked child, so they do not pile up in
    // the test's context. strided(B) fails although B has a single entry in dimension 1, because
    // the condition compares the stride itself: 1024 against 128*4 = 512. In the row above
    // INT32_MAX the cast comes before the addition, which would otherwise overflow int.
    run_death_rows(kFile, {
        { "ssm_conv of a 4-D input", [&] { dade_ssm_conv(ctx, sx4, c); }, "dade_is_3d(sx)" },
        { "ssm_conv with 3-D weights", [&] { dade_ssm_conv(ctx, sx, c3); }, "dade_is_matrix(c)" },
        { "ssm_conv channel mismatch", [&] { dade_ssm_conv(ctx, sxd, c); }, "sx->ne[1] == d_inner" },
        { "ssm_conv shorter than the kept state", [&] { dade_ssm_conv(ctx, sxn, c); }, "n_t >= 0" },

        { "ssm_scan K 0", [&] { dade_ssm_scan(ctx, s, x, dt, A1, B, C, ids, 0); }, "K >= 1" },
        { "ssm_scan K above INT32_MAX",
          [&] { dade_ssm_scan(ctx, s, x, dt, A1, B, C, ids, (int64_t) INT32_MAX + 1); }, "K <= INT32_MAX" },
        { "ssm_scan strided state", [&] { dade_ssm_scan(ctx, strided(s), x, dt, A1, B, C, ids, 1); },
          "dade_is_contiguous(s)" },
        { "ssm_scan strided dt", [&] { dade_ssm_scan(ctx, s, x, strided(dt), A1, B, C, ids, 1); },
          "dade_is_contiguous(dt)" },
        { "ssm_scan strided A", [&] { dade_ssm_scan(ctx, s, x, dt, strided(A1), B, C, ids, 1); },
          "dade_is_contiguous(A)" },
        { "ssm_scan sparse x rows", [&] { dade_ssm_scan(ctx, s, sparse_rows(x), dt, A1, B, C, ids, 1); },
          "x->nb[0] == dade_type_size(x->type)" },
        { "ssm_scan sparse B rows", [&] { dade_ssm_scan(ctx, s, x, dt, A1, sparse_rows(B), C, ids, 1); },
          "B->nb[0] == dade_type_size(B->type)" },
        { "ssm_scan sparse C rows", [&] { dade_ssm_scan(ctx, s, x, dt, A1, B, sparse_rows(C), ids, 1); },
          "C->nb[0] == dade_type_size(C->type)" },
        { "ssm_scan x heads apart", [&] { dade_ssm_scan(ctx, s, strided(x), dt, A1, B, C, ids, 1); },
          "x->nb[1] == x->ne[0]*x->nb[0]" },
        { "ssm_scan B groups apart", [&] { dade_ssm_scan(ctx, s, x, dt, A1, strided(B), C, ids, 1); },
          "B->nb[1] == B->ne[0]*B->nb[0]" },
        { "ssm_scan C groups apart", [&] { dade_ssm_scan(ctx, s, x, dt, A1, B, strided(C), ids, 1); },
          "C->nb[1] == C->ne[0]*C->nb[0]" },
        { "ssm_scan B and C differ", [&] { dade_ssm_scan(ctx, s, x, dt, A1, B, C1, ids, 1); },
          "dade_are_same_shape(B, C)" },
        { "ssm_scan I64 ids", [&] { dade_ssm_scan(ctx, s, x, dt, A1, B, C, i64, 1); },
          "ids->type == DADE_TYPE_I32" },
        { "ssm_scan dt heads", [&] { dade_ssm_scan(ctx, s, x, dt23, A1, B, C, ids, 1); },
          "dt->ne[0] == n_head" },
        { "ssm_scan dt tokens", [&] { dade_ssm_scan(ctx, s, x, dt4t, A1, B, C, ids, 1); },
          "dt->ne[1] == n_seq_tokens" },
        { "ssm_scan dt sequences", [&] { dade_ssm_scan(ctx, s, x, dt3s, A1, B, C, ids, 1); },
          "dt->ne[2] == n_seqs" },
        { "ssm_scan 4-D dt", [&] { dade_ssm_scan(ctx, s, x, dt4d, A1, B, C, ids, 1); }, "dade_is_3d(dt)" },
        { "ssm_scan state head size", [&] { dade_ssm_scan(ctx, s_hd, x, dt, A1, B, C, ids, 1); },
          "s->ne[1] == head_dim" },
        { "ssm_scan state heads", [&] { dade_ssm_scan(ctx, s_nh, x, dt, A1, B, C, ids, 1); },
          "s->ne[2] == n_head" },
        { "ssm_scan state with both extents wrong reports the head size first",
          [&] { dade_ssm_scan(ctx, s_bad, x, dt, A1, B, C, ids, 1); }, "s->ne[1] == head_dim" },
        { "ssm_scan B state size", [&] { dade_ssm_scan(ctx, s, x, dt, A1, B64, B64, ids, 1); },
          "B->ne[0] == d_state" },
        { "ssm_scan B tokens", [&] { dade_ssm_scan(ctx, s, x, dt, A1, B4t, B4t, ids, 1); },
          "B->ne[2] == n_seq_tokens" },
        { "ssm_scan B sequences", [&] { dade_ssm_scan(ctx, s, x, dt, A1, B3s, B3s, ids, 1); },
          "B->ne[3] == n_seqs" },
        { "ssm_scan one id too many", [&] { dade_ssm_scan(ctx, s, x, dt, A1, B, C, id3, 1); },
          "ids->ne[0] == n_seqs" },
        { "ssm_scan 2-D ids", [&] { dade_ssm_scan(ctx, s, x, dt, A1, B, C, id2d, 1); }, "dade_is_vector(ids)" },
        { "ssm_scan A heads", [&] { dade_ssm_scan(ctx, s, x, dt, A23, B, C, ids, 1); }, "A->ne[1] == n_head" },
        { "ssm_scan 3-D A", [&] { dade_ssm_scan(ctx, s, x, dt, A3d, B, C, ids, 1); }, "dade_is_matrix(A)" },
        { "ssm_scan per-element decay with snapshots", [&] { dade_ssm_scan(ctx, s, x, dt, AD, B, C, ids, 3); },
          "K == 1" },
        { "ssm_scan decay of the wrong size", [&] { dade_ssm_scan(ctx, s, x, dt, A64, B, C, ids, 1); },
          "A->ne[0] == d_state" },
    });
}

// Three constructors share these inputs, and r and w also stand in for q and g of the gated linear
// attention. The shape of k stays correct throughout, so a wrong extent always sits in the
// argument the row names.
TEST_F(SsmTest, RecurrenceMisuse) {
    dade_tensor * k  = t3(DADE_TYPE_F32, 64, 32, 10);
    dade_tensor * v  = t3(DADE_TYPE_F32, 64, 32, 10);
    dade_tensor * r  = t3(DADE_TYPE_F32, 64, 32, 10);
    dade_tensor * tf = t2(DADE_TYPE_F32, 64, 32);
    dade_tensor * td = t3(DADE_TYPE_F32, 64, 32, 10);
    dade_tensor * w  = t3(DADE_TYPE_F32, 64, 32, 10);
    dade_tensor * a  = t3(DADE_TYPE_F32, 64, 32, 10);
    dade_tensor * b  = t3(DADE_TYPE_F32, 64, 32, 10);
    dade_tensor * st = t2(DADE_TYPE_F32, 131072, 3);
    // It has 64*64*32*3 = 393216 values, the right total for three sequences. Since the count is
    // read from dimension 1, 64 sequences are assumed and 8388608 values required, so the shape is
    // refused.
    dade_tensor * bad_st = t4(DADE_TYPE_F32, 64, 64, 32, 3); // dimension 1 is not the sequence count
    // Keeps ne[1] at 3, so the sequence count is right and the total is 3*131071 = 393213 in place
    // of 393216.
    dade_tensor * short_st = t2(DADE_TYPE_F32, 131071, 3);
    dade_tensor * x9 = t3(DADE_TYPE_F32, 64, 32, 9);   // one token short
    dade_tensor * x16 = t3(DADE_TYPE_F32, 64, 16, 10); // half the heads

    // The constructors word the state check and the v check alike, so one string serves rows of
    // all three.
    const std::string wkv_state = "dade_nelements(state) == S * S * H * n_seqs";
    const std::string v_shape = "v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens";
    run_death_rows(kFile, {
        { "wkv6 strided k", [&] { dade_rwkv_wkv6(ctx, strided(k), v, r, tf, td, st); }, "dade_is_contiguous(k)" },
        { "wkv6 strided v", [&] { dade_rwkv_wkv6(ctx, k, strided(v), r, tf, td, st); }, "dade_is_contiguous(v)" },
        { "wkv6 strided r", [&] { dade_rwkv_wkv6(ctx, k, v, strided(r), tf, td, st); }, "dade_is_contiguous(r)" },
        { "wkv6 strided tf", [&] { dade_rwkv_wkv6(ctx, k, v, r, strided(tf), td, st); },
          "dade_is_contiguous(tf)" },
        { "wkv6 strided td", [&] { dade_rwkv_wkv6(ctx, k, v, r, tf, strided(td), st); },
          "dade_is_contiguous(td)" },
        { "wkv6 strided state", [&] { dade_rwkv_wkv6(ctx, k, v, r, tf, td, strided(st)); },
          "dade_is_contiguous(state)" },
        { "wkv6 v tokens", [&] { dade_rwkv_wkv6(ctx, k, x9, r, tf, td, st); }, v_shape },
        { "wkv6 r heads", [&] { dade_rwkv_wkv6(ctx, k, v, x16, tf, td, st); },
          "r->ne[0] == S && r->ne[1] == H && r->ne[2] == n_tokens" },
        { "wkv6 td tokens", [&] { dade_rwkv_wkv6(ctx, k, v, r, tf, x9, st); },
          "td->ne[0] == S && td->ne[1] == H && td->ne[2] == n_tokens" },
        { "wkv6 state shaped per head", [&] { dade_rwkv_wkv6(ctx, k, v, r, tf, td, bad_st); }, wkv_state },
        { "wkv6 state one value short", [&] { dade_rwkv_wkv6(ctx, k, v, r, tf, td, short_st); }, wkv_state },

        { "gla strided q", [&] { dade_gated_linear_attn(ctx, k, v, strided(r), w, st, 1); },
          "dade_is_contiguous(q)" },
        { "gla strided g", [&] { dade_gated_linear_attn(ctx, k, v, r, strided(w), st, 1); },
          "dade_is_contiguous(g)" },
        { "gla v heads", [&] { dade_gated_linear_attn(ctx, k, x16, r, w, st, 1); }, v_shape },
        { "gla q tokens", [&] { dade_gated_linear_attn(ctx, k, v, x9, w, st, 1); },
          "q->ne[0] == S && q->ne[1] == H && q->ne[2] == n_tokens" },
        { "gla g tokens", [&] { dade_gated_linear_attn(ctx, k, v, r, x9, st, 1); },
          "g->ne[0] == S && g->ne[1] == H && g->ne[2] == n_tokens" },
        { "gla state", [&] { dade_gated_linear_attn(ctx, k, v, r, w, short_st, 1); }, wkv_state },

        { "wkv7 strided r", [&] { dade_rwkv_wkv7(ctx, strided(r), w, k, v, a, b, st); }, "dade_is_contiguous(r)" },
        { "wkv7 strided b", [&] { dade_rwkv_wkv7(ctx, r, w, k, v, a, strided(b), st); }, "dade_is_contiguous(b)" },
        { "wkv7 w tokens", [&] { dade_rwkv_wkv7(ctx, r, x9, k, v, a, b, st); },
          "w->ne[0] == S && w->ne[1] == H && w->ne[2] == n_tokens" },
        { "wkv7 v heads", [&] { dade_rwkv_wkv7(ctx, r, w, k, x16, a, b, st); }, v_shape },
        { "wkv7 a tokens", [&] { dade_rwkv_wkv7(ctx, r, w, k, v, x9, b, st); },
          "a->ne[0] == S && a->ne[1] == H && a->ne[2] == n_tokens" },
        { "wkv7 b heads", [&] { dade_rwkv_wkv7(ctx, r, w, k, v, a, x16, st); },
          "b->ne[0] == S && b->ne[1] == H && b->ne[2] == n_tokens" },
        { "wkv7 state", [&] { dade_rwkv_wkv7(ctx, r, w, k, v, a, b, bad_st); }, wkv_state },
    });
}

// The delta net treats its inputs in two groups: q, k and v need dense rows only, so sparse_rows
// is what breaks them, while g, beta and state must be fully contiguous and already fail with
// strided.
TEST_F(SsmTest, DeltaNetAndSolveMisuse) {
    dade_tensor * q    = t4(DADE_TYPE_F32, 128, 16, 4, 2);
    dade_tensor * k    = t4(DADE_TYPE_F32, 128, 16, 4, 2);
    dade_tensor * v    = t4(DADE_TYPE_F32, 128, 16, 4, 2);
    dade_tensor * g    = t4(DADE_TYPE_F32, 1, 16, 4, 2);
    dade_tensor * beta = t4(DADE_TYPE_F32, 1, 16, 4, 2);
    dade_tensor * st   = t4(DADE_TYPE_F32, 128, 128, 16, 2);
    // The F16 tensors keep the accepted shapes and packed layout, leaving the type as the only
    // difference. This one fits q, k and v, and g16 fits both the gate and beta.
    dade_tensor * h16  = t4(DADE_TYPE_F16, 128, 16, 4, 2);
    dade_tensor * g16  = t4(DADE_TYPE_F16, 1, 16, 4, 2);
    dade_tensor * st16 = t4(DADE_TYPE_F16, 128, 128, 16, 2);
    dade_tensor * g64  = t4(DADE_TYPE_F32, 64, 16, 4, 2);
    dade_tensor * b2   = t4(DADE_TYPE_F32, 2, 16, 4, 2);
    // Each of the four states is wrong in the dimension its name ends with, so every extent check
    // is reached with the other three satisfied.
    dade_tensor * st0  = t4(DADE_TYPE_F32, 64, 128, 16, 2);
    dade_tensor * st1  = t4(DADE_TYPE_F32, 128, 64, 16, 2);
    dade_tensor * st2  = t4(DADE_TYPE_F32, 128, 128, 8, 2);
    dade_tensor * st3  = t4(DADE_TYPE_F32, 128, 128, 16, 1);

    dade_tensor * ta   = t4(DADE_TYPE_F32, 8, 8, 1, 1);
    dade_tensor * tb   = t4(DADE_TYPE_F32, 3, 8, 1, 1);
    dade_tensor * ta16 = t4(DADE_TYPE_F16, 8, 8, 1, 1);
    dade_tensor * tb16 = t4(DADE_TYPE_F16, 3, 8, 1, 1);
    // Paired with tb7, whose 7 rows match ne[1] here, so that the row-count check holds and only
    // squareness fails. Against the 8 x 8 matrix the same tb7 gives the row mismatch, 8 against 7.
    dade_tensor * ta87 = t4(DADE_TYPE_F32, 8, 7, 1, 1);
    dade_tensor * tb7  = t4(DADE_TYPE_F32, 3, 7, 1, 1);
    dade_tensor * tb_2 = t4(DADE_TYPE_F32, 3, 8, 2, 1);
    dade_tensor * tb_3 = t4(DADE_TYPE_F32, 3, 8, 1, 2);
    // Being square, it passes the extent checks even with its dimensions swapped. Its strides are
    // 32 and 4 bytes in place of 4 and 32, which leaves contiguity as the condition that fails.
    dade_tensor * tat  = swapped01(DADE_TYPE_F32, 8, 8);
    dade_tensor * tbs  = strided(t4(DADE_TYPE_F32, 3, 8, 1, 1));

    // One assertion covers the three flags, and each of the last three rows flips one of them from
    // the accepted true, true, false. The text is the same in each case, so the row label is what
    // tells a failure apart.
    const std::string tri = "lower && left && !uni";
    run_death_rows(kFile, {
        { "gdn q rows not dense", [&] { dade_gated_delta_net(ctx, sparse_rows(q), k, v, g, beta, st, 1); },
          "dade_is_contiguous_rows(q)" },
        { "gdn k rows not dense", [&] { dade_gated_delta_net(ctx, q, sparse_rows(k), v, g, beta, st, 1); },
          "dade_is_contiguous_rows(k)" },
        { "gdn v rows not dense", [&] { dade_gated_delta_net(ctx, q, k, sparse_rows(v), g, beta, st, 1); },
          "dade_is_contiguous_rows(v)" },
        { "gdn strided g", [&] { dade_gated_delta_net(ctx, q, k, v, strided(g), beta, st, 1); },
          "dade_is_contiguous(g)" },
        { "gdn strided beta", [&] { dade_gated_delta_net(ctx, q, k, v, g, strided(beta), st, 1); },
          "dade_is_contiguous(beta)" },
        { "gdn strided state", [&] { dade_gated_delta_net(ctx, q, k, v, g, beta, strided(st), 1); },
          "dade_is_contiguous(state)" },
        { "gdn F16 q", [&] { dade_gated_delta_net(ctx, h16, k, v, g, beta, st, 1); }, "q->type == DADE_TYPE_F32" },
        { "gdn F16 k", [&] { dade_gated_delta_net(ctx, q, h16, v, g, beta, st, 1); }, "k->type == DADE_TYPE_F32" },
        { "gdn F16 v", [&] { dade_gated_delta_net(ctx, q, k, h16, g, beta, st, 1); }, "v->type == DADE_TYPE_F32" },
        { "gdn F16 g", [&] { dade_gated_delta_net(ctx, q, k, v, g16, beta, st, 1); }, "g->type == DADE_TYPE_F32" },
        { "gdn F16 beta", [&] { dade_gated_delta_net(ctx, q, k, v, g, g16, st, 1); },
          "beta->type == DADE_TYPE_F32" },
        { "gdn F16 state", [&] { dade_gated_delta_net(ctx, q, k, v, g, beta, st16, 1); },
          "state->type == DADE_TYPE_F32" },
        { "gdn gate of 64 values", [&] { dade_gated_delta_net(ctx, q, k, v, g64, beta, st, 1); },
          "g->ne[0] == 1 || g->ne[0] == S_v" },
        { "gdn beta of 2 values", [&] { dade_gated_delta_net(ctx, q, k, v, g, b2, st, 1); }, "beta->ne[0] == 1" },
        { "gdn state rows", [&] { dade_gated_delta_net(ctx, q, k, v, g, beta, st0, 1); }, "state->ne[0] == S_v" },
        { "gdn state columns", [&] { dade_gated_delta_net(ctx, q, k, v, g, beta, st1, 1); },
          "state->ne[1] == S_v" },
        { "gdn state heads", [&] { dade_gated_delta_net(ctx, q, k, v, g, beta, st2, 1); }, "state->ne[2] == H" },
        { "gdn state sequences", [&] { dade_gated_delta_net(ctx, q, k, v, g, beta, st3, 1); },
          "state->ne[3] == n_seqs" },
        { "gdn K 0", [&] { dade_gated_delta_net(ctx, q, k, v, g, beta, st, 0); }, "K >= 1" },

        { "solve_tri F16 a", [&] { dade_solve_tri(ctx, ta16, tb, true, true, false); }, "a->type == DADE_TYPE_F32" },
        { "solve_tri F16 b", [&] { dade_solve_tri(ctx, ta, tb16, true, true, false); }, "b->type == DADE_TYPE_F32" },
        { "solve_tri non-square a", [&] { dade_solve_tri(ctx, ta87, tb7, true, true, false); },
          "a->ne[0] == a->ne[1]" },
        { "solve_tri rows of b", [&] { dade_solve_tri(ctx, ta, tb7, true, true, false); }, "a->ne[1] == b->ne[1]" },
        { "solve_tri batch of b", [&] { dade_solve_tri(ctx, ta, tb_2, true, true, false); },
          "a->ne[2] == b->ne[2]" },
        { "solve_tri streams of b", [&] { dade_solve_tri(ctx, ta, tb_3, true, true, false); },
          "a->ne[3] == b->ne[3]" },
        { "solve_tri transposed a", [&] { dade_solve_tri(ctx, tat, tb, true, true, false); },
          "dade_is_contiguous(a)" },
        { "solve_tri strided b", [&] { dade_solve_tri(ctx, ta, tbs, true, true, false); }, "dade_is_contiguous(b)" },
        { "solve_tri unit diagonal", [&] { dade_solve_tri(ctx, ta, tb, true, true, true); }, tri },
        { "solve_tri upper", [&] { dade_solve_tri(ctx, ta, tb, false, true, false); }, tri },
        { "solve_tri right side", [&] { dade_solve_tri(ctx, ta, tb, true, false, false); }, tri },
    });
}

} // namespace

}  // namespace test_ops_model_ssm
