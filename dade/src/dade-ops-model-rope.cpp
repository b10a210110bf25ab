// Rotary position embedding constructors and the YaRN correction range.

#include "dade-impl.h"

#include <math.h>
#include <string.h>

static struct dade_tensor * dade_rope_impl(struct dade_context * ctx, struct dade_tensor * a,
                                           struct dade_tensor * b, struct dade_tensor * c, int n_dims,
                                           const int sections[4], int mode, int n_ctx_orig, float freq_base,
                                           float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                           float beta_slow, bool inplace) {
    // Only even modes pass. The string literal is always true and is there to make the reason
    // appear in the assertion text.
    DADE_ASSERT((mode & 1) == 0 && "mode & 1 == 1 is no longer supported");

    DADE_ASSERT(dade_is_vector(b));
    DADE_ASSERT(b->type == DADE_TYPE_I32);

    // Tests for a bit, not for equality, so other modes that contain this bit are treated as
    // multi-section as well.
    const bool multi_section = (mode & DADE_ROPE_TYPE_MROPE) != 0;
    if (multi_section) {
        // With 10 tokens along dimension 2, b must hold 40 positions here and 10 in the other
        // branch.
        DADE_ASSERT(a->ne[2] * 4 == b->ne[0]); // four position components per token
    } else {
        DADE_ASSERT(a->ne[2] == b->ne[0]);
    }

    // c is optional. When given, it needs at least one factor per rotated pair of dimensions:
    // n_dims 128 requires 64 or more.
    if (c) {
        DADE_ASSERT(c->type == DADE_TYPE_F32);
        DADE_ASSERT(c->ne[0] >= n_dims / 2);
    }

    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);

    // Slots 0-4 hold integers, 5-10 floats, 11-14 the sections and 15 the offset. The setters
    // below address slots 2, 3 and 15 by number, so the layout cannot be changed here alone. Slots
    // without an initialiser start at zero.
    int32_t params[16] = { /*n_past*/ 0, n_dims, mode, /*truncate: round outward*/ 0, n_ctx_orig };
    // The float bits are copied unchanged into the integer slots. A plain assignment would convert
    // the value and turn a freq_scale of 0.5 into 0.
    memcpy(params +  5, &freq_base,   sizeof(float));
    memcpy(params +  6, &freq_scale,  sizeof(float));
    memcpy(params +  7, &ext_factor,  sizeof(float));
    memcpy(params +  8, &attn_factor, sizeof(float));
    memcpy(params +  9, &beta_fast,   sizeof(float));
    memcpy(params + 10, &beta_slow,   sizeof(float));
    // Without the multi-section bit the sections are ignored, and without sections slots 11-14
    // stay zero.
    if (multi_section && sections) {
        for (int i = 0; i < 4; ++i) {
            params[11 + i] = sections[i];
        }
    }
    params[15] = 0; // n_offs
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_ROPE;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = c;

    return result;
}

struct dade_tensor * dade_rope(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                               int n_dims, int mode) {
    // Neutral settings: base 10000, frequency and attention scale 1, and an extension factor of 0
    // with no original context length and no factor tensor.
    return dade_rope_impl(ctx, a, b, NULL, n_dims, NULL, mode, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, false);
}

struct dade_tensor * dade_rope_inplace(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                       int n_dims, int mode) {
    return dade_rope_impl(ctx, a, b, NULL, n_dims, NULL, mode, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, true);
}

struct dade_tensor * dade_rope_ext(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                   struct dade_tensor * c, int n_dims, int mode, int n_ctx_orig, float freq_base,
                                   float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                   float beta_slow) {
    // Passes no sections, so a multi-section mode used through this form leaves the four section
    // slots at zero.
    return dade_rope_impl(ctx, a, b, c, n_dims, NULL, mode, n_ctx_orig, freq_base, freq_scale, ext_factor,
                          attn_factor, beta_fast, beta_slow, false);
}

struct dade_tensor * dade_rope_ext_inplace(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                           struct dade_tensor * c, int n_dims, int mode, int n_ctx_orig,
                                           float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                           float beta_fast, float beta_slow) {
    return dade_rope_impl(ctx, a, b, c, n_dims, NULL, mode, n_ctx_orig, freq_base, freq_scale, ext_factor,
                          attn_factor, beta_fast, beta_slow, true);
}

struct dade_tensor * dade_rope_multi(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                     struct dade_tensor * c, int n_dims, const int sections[4], int mode,
                                     int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                                     float attn_factor, float beta_fast, float beta_slow) {
    return dade_rope_impl(ctx, a, b, c, n_dims, sections, mode, n_ctx_orig, freq_base, freq_scale, ext_factor,
                          attn_factor, beta_fast, beta_slow, false);
}

struct dade_tensor * dade_rope_multi_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                             struct dade_tensor * b, struct dade_tensor * c, int n_dims,
                                             const int sections[4], int mode, int n_ctx_orig, float freq_base,
                                             float freq_scale, float ext_factor, float attn_factor,
                                             float beta_fast, float beta_slow) {
    return dade_rope_impl(ctx, a, b, c, n_dims, sections, mode, n_ctx_orig, freq_base, freq_scale, ext_factor,
                          attn_factor, beta_fast, beta_slow, true);
}

struct dade_tensor * dade_rope_ext_back(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                        struct dade_tensor * c, int n_dims, int mode, int n_ctx_orig,
                                        float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                        float beta_fast, float beta_slow) {
    // Builds the complete forward node first and then changes only its op, so the checks, sources
    // and parameter layout are the same in both directions. The non-inplace form is used, which
    // keeps a intact.
    struct dade_tensor * result = dade_rope_ext(ctx, a, b, c, n_dims, mode, n_ctx_orig, freq_base, freq_scale,
                                                ext_factor, attn_factor, beta_fast, beta_slow);
    result->op = DADE_OP_ROPE_BACK;
    return result;
}

struct dade_tensor * dade_rope_multi_back(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                          struct dade_tensor * c, int n_dims, const int sections[4], int mode,
                                          int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                                          float attn_factor, float beta_fast, float beta_slow) {
    struct dade_tensor * result = dade_rope_multi(ctx, a, b, c, n_dims, sections, mode, n_ctx_orig, freq_base,
                                                  freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
    result->op = DADE_OP_ROPE_BACK;
    return result;
}

// Changes an existing node and returns the same pointer, so the call can wrap a constructor. The
// op check matters because slots 2 and 15 have this meaning only in rotary nodes.
struct dade_tensor * dade_rope_set_offset(struct dade_tensor * a, int n_offs) {
    DADE_ASSERT(a->op == DADE_OP_ROPE || a->op == DADE_OP_ROPE_BACK);
    DADE_ASSERT(n_offs >= 0);
    // Slot 2 is where dade_rope_impl stored the mode.
    const int32_t mode = dade_get_op_params_i32(a, 2);
    DADE_ASSERT(mode != DADE_ROPE_TYPE_VISION); // the vision layout rotates whole rows
    dade_set_op_params_i32(a, 15, n_offs);
    return a;
}

struct dade_tensor * dade_rope_set_truncate(struct dade_tensor * a, bool truncate) {
    DADE_ASSERT(a->op == DADE_OP_ROPE || a->op == DADE_OP_ROPE_BACK);
    // the slot holds the negation so that a freshly built node (all zero) truncates
    dade_set_op_params_i32(a, 3, truncate ? 0 : 1);
    return a;
}

bool dade_rope_get_truncate(const struct dade_tensor * a) {
    DADE_ASSERT(a->op == DADE_OP_ROPE || a->op == DADE_OP_ROPE_BACK);
    // Undoes the negation made by dade_rope_set_truncate: slot value 0 means true, which is also
    // the answer for a node whose setting was never touched.
    return dade_get_op_params_i32(a, 3) == 0;
}

// Dimension at which the rotation of boundary `beta` completes `beta` turns
// over the original context: n_dims * ln(n_ctx_orig / (2 beta pi)) / (2 ln base).
static float dade_rope_yarn_corr_dim(int n_dims, int n_ctx_orig, float beta, float freq_base) {
    const float pi    = 3.1415927f;
    // Example with n_dims 128, context 4096, beta 32 and base 10000: the ratio is about 20.37, its
    // logarithm 3.014, and 128 * 3.014 / 18.42 gives about 20.9. A ratio below 1 gives a negative
    // result.
    const float ratio = (float) n_ctx_orig / ((beta + beta) * pi);
    const float num   = (float) n_dims * logf(ratio);
    const float lb    = logf(freq_base);
    return num / (lb + lb);
}

void dade_rope_yarn_corr_dims(int n_dims, int n_ctx_orig, bool truncate, float freq_base, float beta_fast,
                              float beta_slow, float dims[2]) {
    // A larger beta gives a smaller dimension, so beta_fast must be the larger of the two for
    // start to lie below end.
    float start = dade_rope_yarn_corr_dim(n_dims, n_ctx_orig, beta_fast, freq_base);
    float end   = dade_rope_yarn_corr_dim(n_dims, n_ctx_orig, beta_slow, freq_base);
    if (truncate) {
        // Rounds outward, so the range can only widen: 20.9 and 45.03 (beta 32 and 1 in the
        // example above) become 20 and 46.
        start = floorf(start);
        end   = ceilf(end);
    }
    // The highest valid dimension index, 127 for n_dims 128.
    const float last = (float) (n_dims - 1);
    // Start is limited only from below and end only from above. With a context of 128 in the same
    // example, start comes to about -3.1, is rounded to -4 and raised to 0.
    dims[0] = start < 0.0f ? 0.0f : start;
    dims[1] = end > last ? last : end;
}
