// Rotary position embedding constructors, their per-node settings and the
// YaRN correction range.

#include "test_ops_model_util.h"

#include <math.h>

namespace test_ops_model_rope {

namespace {

using namespace ops_model_test;

// Builds rope nodes and compares them with the expected type, shape, op, parameter slots and
// sources, then feeds the same constructors malformed input and expects a particular condition
// text. The expected slots come from one helper, which the constructor and settings tests share,
// so slot order has to match between the helper and the nodes. Token counts tie the fixtures
// together: 7 tokens go with 7 positions, or with 28 in the modes that use sections. The last test
// needs no nodes and checks the YaRN correction range against fixed numbers and a double-precision
// formula.
const char * const kFile = "dade/src/dade-ops-model-rope.cpp";

// Slots of a node built with the given parameters (n_offs 0, truncating).
std::vector<int32_t> rope_params(int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                 float ext_factor, float attn_factor, float beta_fast, float beta_slow,
                                 std::vector<int32_t> sections = { 0, 0, 0, 0 }) {
    // Values are compared by index, so the order is fixed: slot 1 is n_dims, 2 the mode, 3 the
    // truncate flag, 4 n_ctx_orig, and 5 to 10 the six floats, passed through fbits to sit in
    // int32_t slots. Slot 3 is 0 because the flag is stored inverted, 0 meaning that the node
    // truncates.
    std::vector<int32_t> p = { 0, n_dims, mode, 0, n_ctx_orig, fbits(freq_base), fbits(freq_scale),
                               fbits(ext_factor), fbits(attn_factor), fbits(beta_fast), fbits(beta_slow) };
    // The sections fill slots 11 to 14, so the argument must hold exactly four values. With three,
    // the offset pushed next would land in slot 14 instead of 15.
    p.insert(p.end(), sections.begin(), sections.end());
    p.push_back(0);
    return p;
}

class RopeTest : public OpsModelTest {};

// Each row pairs a lambda that builds a node with what that node must look like. The in-place rows
// also list the strides of x, the name "x (view)" and x itself as the viewed tensor, while the
// other rows leave the strides empty.
TEST_F(RopeTest, ConstructorTable) {
    dade_tensor * a    = t4(DADE_TYPE_F32, 128, 32, 7, 1);
    // F16 tells a result that keeps its input's type from one that is always F32, and the explicit
    // name is needed because the in-place rows expect "x (view)", derived from it.
    dade_tensor * x    = named(t4(DADE_TYPE_F16, 64, 8, 7, 1), "x");
    dade_tensor * pos  = t1(DADE_TYPE_I32, 7);
    // Four positions for each of the 7 tokens in a->ne[2], 4 * 7 = 28, as modes 8, 24 and 40 are
    // given here.
    dade_tensor * pos4 = t1(DADE_TYPE_I32, 28);
    // Exactly n_dims / 2 = 64 entries for n_dims 128, the shortest length the constructors accept;
    // the misuse test shows 63 being refused.
    dade_tensor * ff   = t1(DADE_TYPE_F32, 64);
    // Modes 8, 24 and 40 copy these into slots 11 to 14. Mode 2 takes the same argument but leaves
    // the slots at 0.
    const int sect[4]  = { 16, 24, 24, 0 };

    // The short constructors take only n_dims and mode, so these are the values they must fill in
    // themselves: base 10000, both freq_scale and attn_factor 1, and the rest 0.
    const std::vector<int32_t> defaults = rope_params(128, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    const std::vector<int32_t> yarn_neox = rope_params(128, 2, 4096, 500000.0f, 0.25f, 1.0f, 1.1f, 32.0f, 1.0f);
    const std::vector<Row> rows = {
        { "plain rope, default parameters", [&] { return dade_rope(ctx, a, pos, 128, 0); },
          { DADE_TYPE_F32, { 128, 32, 7, 1 }, {}, DADE_OP_ROPE, defaults, { a, pos } } },
        { "multi-section mode with four positions per token",
          [&] { return dade_rope(ctx, a, pos4, 128, 8); },
          { DADE_TYPE_F32, { 128, 32, 7 }, {}, DADE_OP_ROPE,
            rope_params(128, 8, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f), { a, pos4 } } },
        { "rope_ext with frequency factors (n_dims/2 entries)",
          [&] { return dade_rope_ext(ctx, a, pos, ff, 128, 2, 4096, 500000.0f, 0.25f, 1.0f, 1.1f, 32.0f, 1.0f); },
          { DADE_TYPE_F32, { 128, 32, 7 }, {}, DADE_OP_ROPE, yarn_neox, { a, pos, ff } } },
        { "rope_ext result keeps a's type",
          [&] { return dade_rope_ext(ctx, x, pos, NULL, 64, 2, 4096, 500000.0f, 0.25f, 1.0f, 1.1f, 32.0f, 1.0f); },
          { DADE_TYPE_F16, { 64, 8, 7 }, {}, DADE_OP_ROPE,
            rope_params(64, 2, 4096, 500000.0f, 0.25f, 1.0f, 1.1f, 32.0f, 1.0f), { x, pos } } },
        { "rope_multi mode 8 stores the sections",
          [&] { return dade_rope_multi(ctx, a, pos4, NULL, 128, sect, 8, 4096, 1e6f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f); },
          { DADE_TYPE_F32, { 128, 32, 7 }, {}, DADE_OP_ROPE,
            rope_params(128, 8, 4096, 1e6f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f, { 16, 24, 24, 0 }), { a, pos4 } } },
        { "rope_multi interleaved mode 40 stores the sections",
          [&] { return dade_rope_multi(ctx, a, pos4, NULL, 128, sect, 40, 0, 1e4f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f); },
          { DADE_TYPE_F32, { 128, 32, 7 }, {}, DADE_OP_ROPE,
            rope_params(128, 40, 0, 1e4f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, { 16, 24, 24, 0 }), { a, pos4 } } },
        { "rope_multi mode 2 ignores the sections",
          [&] { return dade_rope_multi(ctx, a, pos, NULL, 128, sect, 2, 4096, 1e6f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f); },
          { DADE_TYPE_F32, { 128, 32, 7 }, {}, DADE_OP_ROPE,
            rope_params(128, 2, 4096, 1e6f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f), { a, pos } } },
        { "rope_multi without sections leaves the slots zero",
          [&] { return dade_rope_multi(ctx, a, pos4, NULL, 128, NULL, 8, 0, 1e4f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f); },
          { DADE_TYPE_F32, { 128, 32, 7 }, {}, DADE_OP_ROPE,
            rope_params(128, 8, 0, 1e4f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f), { a, pos4 } } },
        { "rope_inplace is a view named after a", [&] { return dade_rope_inplace(ctx, x, pos, 64, 0); },
          { DADE_TYPE_F16, { 64, 8, 7 }, { x->nb[0], x->nb[1], x->nb[2], x->nb[3] }, DADE_OP_ROPE,
            rope_params(64, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f), { x, pos }, "x (view)", x } },
        { "rope_ext_inplace is a view",
          [&] { return dade_rope_ext_inplace(ctx, x, pos, NULL, 64, 2, 4096, 5e5f, 0.25f, 1.0f, 1.1f, 32.0f, 1.0f); },
          { DADE_TYPE_F16, { 64, 8, 7 }, { x->nb[0], x->nb[1], x->nb[2], x->nb[3] }, DADE_OP_ROPE,
            rope_params(64, 2, 4096, 5e5f, 0.25f, 1.0f, 1.1f, 32.0f, 1.0f), { x, pos }, "x (view)", x } },
        { "rope_multi_inplace is a view",
          [&] { return dade_rope_multi_inplace(ctx, x, pos4, NULL, 64, sect, 24, 0, 1e4f, 1.0f, 0.0f, 1.0f, 0.0f,
                                               0.0f); },
          { DADE_TYPE_F16, { 64, 8, 7 }, { x->nb[0], x->nb[1], x->nb[2], x->nb[3] }, DADE_OP_ROPE,
            rope_params(64, 24, 0, 1e4f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, { 16, 24, 24, 0 }), { x, pos4 }, "x (view)",
            x } },
        { "rope_ext_back is the forward node under ROPE_BACK",
          [&] { return dade_rope_ext_back(ctx, a, pos, ff, 128, 2, 4096, 5e5f, 0.25f, 1.0f, 1.1f, 32.0f, 1.0f); },
          { DADE_TYPE_F32, { 128, 32, 7 }, {}, DADE_OP_ROPE_BACK,
            rope_params(128, 2, 4096, 5e5f, 0.25f, 1.0f, 1.1f, 32.0f, 1.0f), { a, pos, ff } } },
        { "rope_multi_back is the forward node under ROPE_BACK",
          [&] { return dade_rope_multi_back(ctx, a, pos4, ff, 128, sect, 8, 0, 1e4f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f); },
          { DADE_TYPE_F32, { 128, 32, 7 }, {}, DADE_OP_ROPE_BACK,
            rope_params(128, 8, 0, 1e4f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, { 16, 24, 24, 0 }), { a, pos4, ff } } },
    };
    // The lambdas capture the local tensors by reference, so the rows have to run while this scope
    // is alive.
    run_rows(rows);
}

// Each row gives the source text of the condition that must fail. Rewording a check in the
// constructors therefore means updating the string here as well.
TEST_F(RopeTest, ConstructorMisuse) {
    dade_tensor * a     = t4(DADE_TYPE_F32, 128, 32, 7, 1);
    dade_tensor * pos   = t1(DADE_TYPE_I32, 7);
    dade_tensor * pos4  = t1(DADE_TYPE_I32, 28);
    // Has the right length, 7, so with mode 0 only the element type is wrong. With mode 1 both the
    // mode and the type are wrong, and the mode must be the one reported, which fixes the order of
    // the checks.
    dade_tensor * posf  = t1(DADE_TYPE_F32, 7);
    // ne[0] is 7 and would satisfy the count rule, so the second dimension is the sole reason for
    // refusal.
    dade_tensor * pos2d = t2(DADE_TYPE_I32, 7, 2);
    dade_tensor * ff63  = t1(DADE_TYPE_F32, 63);
    // Long enough at 64 entries, which leaves the F16 type as the only fault; ff63 is the opposite
    // case, with the right type but one entry short.
    dade_tensor * ff16  = t1(DADE_TYPE_F16, 64);
    const int sect[4]   = { 16, 24, 24, 0 };

    const std::string legacy = "(mode & 1) == 0 && \"mode & 1 == 1 is no longer supported\"";
    run_death_rows(kFile, {
        { "mode 1 is refused", [&] { dade_rope(ctx, a, pos, 128, 1); }, legacy },
        { "mode 3 is refused", [&] { dade_rope(ctx, a, pos, 128, 3); }, legacy },
        { "the legacy mode is reported before a bad position tensor",
          [&] { dade_rope(ctx, a, posf, 128, 1); }, legacy },
        { "positions must be a vector", [&] { dade_rope(ctx, a, pos2d, 128, 0); }, "dade_is_vector(b)" },
        { "positions must be I32", [&] { dade_rope(ctx, a, posf, 128, 0); }, "b->type == DADE_TYPE_I32" },
        { "multi-section mode needs four positions per token", [&] { dade_rope(ctx, a, pos, 128, 8); },
          "a->ne[2] * 4 == b->ne[0]" },
        { "vision mode needs four positions per token",
          [&] { dade_rope_multi(ctx, a, pos, NULL, 64, sect, 24, 0, 1e4f, 1, 0, 1, 0, 0); },
          "a->ne[2] * 4 == b->ne[0]" },
        { "plain mode needs one position per token", [&] { dade_rope(ctx, a, pos4, 128, 0); },
          "a->ne[2] == b->ne[0]" },
        { "frequency factors must be F32",
          [&] { dade_rope_ext(ctx, a, pos, ff16, 128, 0, 0, 1e4f, 1, 0, 1, 0, 0); },
          "c->type == DADE_TYPE_F32" },
        { "frequency factors must cover n_dims/2",
          [&] { dade_rope_ext(ctx, a, pos, ff63, 128, 0, 0, 1e4f, 1, 0, 1, 0, 0); }, "c->ne[0] >= n_dims / 2" },
        { "backward forms check like the forward ones",
          [&] { dade_rope_ext_back(ctx, a, pos, ff63, 128, 0, 0, 1e4f, 1, 0, 1, 0, 0); },
          "c->ne[0] >= n_dims / 2" },
    });
}

// The setters write into a node that is already built, so the test checks the slots directly, then
// the getter, and finally that no other slot moved.
TEST_F(RopeTest, NodeSettings) {
    dade_tensor * a    = t4(DADE_TYPE_F32, 128, 32, 7, 1);
    dade_tensor * pos  = t1(DADE_TYPE_I32, 7);
    dade_tensor * pos4 = t1(DADE_TYPE_I32, 28);
    const int sect[4]  = { 16, 24, 24, 0 };

    // Rotates 64 of the 128 elements in a row, which leaves room for the offset of 64 set below:
    // 64 + 64 = 128.
    dade_tensor * neox = dade_rope(ctx, a, pos, 64, 2);
    EXPECT_TRUE(dade_rope_get_truncate(neox)) << "a freshly built node truncates";
    // The setter hands back the node it was given, so calls can be chained; the offset goes to
    // slot 15.
    EXPECT_EQ(dade_rope_set_offset(neox, 64), neox);
    EXPECT_EQ(neox->op_params[15], 64);

    EXPECT_EQ(dade_rope_set_truncate(neox, false), neox);
    // Slot 3 holds the negation of the argument: false is stored as 1 and true as 0. A node whose
    // slot was left at 0 therefore truncates by default.
    EXPECT_EQ(neox->op_params[3], 1);
    EXPECT_FALSE(dade_rope_get_truncate(neox));
    dade_rope_set_truncate(neox, true);
    EXPECT_EQ(neox->op_params[3], 0);
    EXPECT_TRUE(dade_rope_get_truncate(neox));

    // the settings touch nothing else
    const std::vector<int32_t> want = rope_params(64, 2, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    // Stops before slot 15, which now holds 64 while the helper's list has 0 there.
    for (size_t i = 0; i < 15; ++i) {
        EXPECT_EQ(neox->op_params[i], want[i]) << i;
    }

    // Backward nodes carry the same slots, so both setters must accept DADE_OP_ROPE_BACK as well
    // as DADE_OP_ROPE.
    dade_tensor * back = dade_rope_ext_back(ctx, a, pos, NULL, 64, 0, 0, 1e4f, 1, 0, 1, 0, 0);
    dade_rope_set_offset(back, 32);
    dade_rope_set_truncate(back, false);
    EXPECT_EQ(back->op_params[15], 32);
    EXPECT_FALSE(dade_rope_get_truncate(back));

    dade_tensor * vision = dade_rope_multi(ctx, a, pos4, NULL, 64, sect, 24, 0, 1e4f, 1, 0, 1, 0, 0);
    dade_tensor * other  = t2(DADE_TYPE_F32, 8, 8);
    // Writing the op by hand is enough to make a non-rope node, since the accessors are expected
    // to refuse it on the op alone.
    other->op = DADE_OP_SOFT_MAX;

    const std::string op_cond = "a->op == DADE_OP_ROPE || a->op == DADE_OP_ROPE_BACK";
    run_death_rows(kFile, {
        { "offset on a vision node", [&] { dade_rope_set_offset(vision, 64); },
          "mode != DADE_ROPE_TYPE_VISION" },
        { "negative offset", [&] { dade_rope_set_offset(neox, -2); }, "n_offs >= 0" },
        { "offset on a non-rope node", [&] { dade_rope_set_offset(other, 0); }, op_cond },
        { "truncate on a soft-max node", [&] { dade_rope_set_truncate(other, false); }, op_cond },
        { "reading truncate of a soft-max node", [&] { dade_rope_get_truncate(other); }, op_cond },
    });
}

// Correction dimension computed independently in double precision.
double corr_dim_ref(int n_dims, int n_ctx_orig, double beta, double base) {
    // A larger beta gives a smaller dimension. For 128 dimensions, context 4096 and base 10000,
    // beta 32 gives 128 * ln(20.37) / 18.42 = 20.944, and beta 1 gives 45.027. Nothing is rounded
    // or clamped here, so the result may be negative or exceed n_dims.
    return n_dims * log(n_ctx_orig / (2.0 * beta * M_PI)) / (2.0 * log(base));
}

TEST(RopeYarn, CorrectionDimensions) {
    struct Case {
        int n_dims, n_ctx_orig;
        bool truncate;
        float base, beta_fast, beta_slow;
        float want0, want1; // NAN: the unrounded reference value
    };
    // Truncation rounds the range outwards: 20.944 and 45.027 become 20 and 46. In the clamped
    // rows the formula gives about -17.6 and 150.5, so the limits 0 and 127 apply with or without
    // truncation.
    const Case cases[] = {
        { 128, 4096, true, 10000.0f, 32.0f, 1.0f, 20.0f, 46.0f },
        { 128, 4096, false, 10000.0f, 32.0f, 1.0f, NAN, NAN },
        { 64, 8192, true, 1000000.0f, 32.0f, 1.0f, 8.0f, 17.0f },
        { 64, 8192, false, 1000000.0f, 32.0f, 1.0f, NAN, NAN },
        // a negative start is clamped to 0, an end past the last dimension to n_dims - 1
        { 128, 16, true, 10000.0f, 32.0f, 1e-9f, 0.0f, 127.0f },
        { 128, 16, false, 10000.0f, 32.0f, 1e-9f, 0.0f, 127.0f },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_dims << " " << c.n_ctx_orig << " " << c.truncate);
        // No case expects -1, so an output that was never written fails the comparison.
        float dims[2] = { -1.0f, -1.0f };
        dade_rope_yarn_corr_dims(c.n_dims, c.n_ctx_orig, c.truncate, c.base, c.beta_fast, c.beta_slow, dims);
        const double ref0 = corr_dim_ref(c.n_dims, c.n_ctx_orig, c.beta_fast, c.base);
        const double ref1 = corr_dim_ref(c.n_dims, c.n_ctx_orig, c.beta_slow, c.base);
        // NAN never equals anything, itself included, so it has to be detected with isnan. want0
        // alone selects the branch for both values.
        if (isnan(c.want0)) {
            // The tolerance is relative, about 0.002 for 20.944, so a value rounded to 20 or 21
            // cannot pass.
            EXPECT_NEAR(dims[0], ref0, 1e-4 * fabs(ref0));
            EXPECT_NEAR(dims[1], ref1, 1e-4 * fabs(ref1));
            EXPECT_NE(dims[0], floorf(dims[0])) << "left fractional";
        } else {
            EXPECT_EQ(dims[0], c.want0);
            EXPECT_EQ(dims[1], c.want1);
        }
    }

    // the raw values of the first case
    float raw[2];
    // Literal numbers here do not depend on corr_dim_ref, so a mistake in that formula would not
    // go unnoticed.
    dade_rope_yarn_corr_dims(128, 4096, false, 10000.0f, 32.0f, 1.0f, raw);
    EXPECT_NEAR(raw[0], 20.944, 1e-3);
    EXPECT_NEAR(raw[1], 45.027, 1e-3);
}

} // namespace

}  // namespace test_ops_model_rope
