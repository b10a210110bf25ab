// Constructors of the sparse-attention indexer, the top-k attention mask, the
// block scores of a block-sparse selection and the hyper-connection mixing
// operators.

#include "dade-impl.h"

// Each function builds one graph node: it asserts the types and extents of its operands, allocates
// a result whose shape follows from them, then records the op code, the parameters and the operand
// pointers. The arithmetic itself happens elsewhere, so the order of src[] and of the parameter
// slots is a contract with the code that evaluates the node. The hyper-connection functions fit
// together by shape: the matrix from dade_dsv4_hc_comb fits the comb operand of dade_dsv4_hc_post,
// which widens a tensor of the shape dade_dsv4_hc_pre returns back to one slice per copy.
struct dade_tensor * dade_lightning_indexer(struct dade_context * ctx, struct dade_tensor * q, struct dade_tensor * k,
                                            struct dade_tensor * weights, struct dade_tensor * mask) {
    DADE_ASSERT(q->type == DADE_TYPE_F32);
    DADE_ASSERT(weights->type == DADE_TYPE_F32);
    DADE_ASSERT(mask->type == DADE_TYPE_F16);

    DADE_ASSERT(q->ne[0] == k->ne[0]);
    DADE_ASSERT(mask->ne[0] == k->ne[2]);
    // There is one weight per query head and token, so q of [128, 64, 10] needs weights of [64,
    // 10]. The head axis has no counterpart in the result, which holds a single score per key and
    // token.
    DADE_ASSERT(q->ne[1] == weights->ne[0]);
    DADE_ASSERT(k->ne[1] == 1); // one key head shared by all indexer heads
    DADE_ASSERT(mask->ne[1] == q->ne[2]);
    DADE_ASSERT(q->ne[2] == weights->ne[1]);
    DADE_ASSERT(weights->ne[2] == 1);
    DADE_ASSERT(mask->ne[2] == 1);
    DADE_ASSERT(q->ne[3] == k->ne[3]);
    DADE_ASSERT(k->ne[3] == weights->ne[3]);
    // A mask with fewer entries in the last dimension is accepted when it divides evenly: with
    // weights->ne[3] of 4, a mask extent of 1, 2 or 4 passes and 3 fails.
    DADE_ASSERT(weights->ne[3] % mask->ne[3] == 0);

    // one score per key position and query token
    struct dade_tensor * result = dade_new_tensor_4d(ctx, DADE_TYPE_F32, mask->ne[0], mask->ne[1], 1, q->ne[3]);

    result->op     = DADE_OP_LIGHTNING_INDEXER;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = weights;
    result->src[3] = mask;

    return result;
}

#if DADE_HAS_OP_TOP_K_MASK
struct dade_tensor * dade_top_k_mask(struct dade_context * ctx, struct dade_tensor * mask, struct dade_tensor * top_k,
                                     struct dade_tensor * score, struct dade_tensor * blocks,
                                     struct dade_tensor * extra) {
    DADE_ASSERT(mask->type == DADE_TYPE_F16 || mask->type == DADE_TYPE_F32);
    // Elements of a mask row must lie next to each other; the strides of the higher dimensions
    // stay free.
    DADE_ASSERT(mask->nb[0] == dade_type_size(mask->type));
    DADE_ASSERT(top_k->type == DADE_TYPE_I32);
    // The mask may be smaller than top_k in each outer dimension as long as it divides it, so a
    // mask with 8 rows serves a selection with 8 or 16.
    DADE_ASSERT(top_k->ne[1] % mask->ne[1] == 0 && top_k->ne[2] % mask->ne[2] == 0 && top_k->ne[3] % mask->ne[3] == 0);

    if (score) {
        DADE_ASSERT(score->type == DADE_TYPE_F32);
        DADE_ASSERT(score->ne[1] == top_k->ne[1] && score->ne[2] == top_k->ne[2] && score->ne[3] == top_k->ne[3]);
    }

    if (blocks) {
        DADE_ASSERT(blocks->type == DADE_TYPE_I32);
        // A single block table serves all outer slices of top_k, so it may not have outer
        // dimensions of its own.
        DADE_ASSERT(blocks->ne[2] == 1 && blocks->ne[3] == 1);
        // with scores, the selected entries index both the scores and the blocks
        DADE_ASSERT(!score || blocks->ne[1] == score->ne[0]);
    }

    if (extra) {
        DADE_ASSERT(extra->type == DADE_TYPE_I32);
        DADE_ASSERT(extra->ne[1] == top_k->ne[1] && extra->ne[2] == top_k->ne[2] && extra->ne[3] == top_k->ne[3]);
    }

    // Type and row length come from the mask, the outer extents from the selection: a mask of
    // [1000, 8, 1, 1] with top_k of [32, 8, 4, 1] gives [1000, 8, 4, 1].
    struct dade_tensor * result =
        dade_new_tensor_4d(ctx, mask->type, mask->ne[0], top_k->ne[1], top_k->ne[2], top_k->ne[3]);

    result->op     = DADE_OP_TOP_K_MASK;
    result->src[0] = mask;
    result->src[1] = top_k;
    // score, blocks and extra may each be NULL. They keep fixed slots even then, so extra is found
    // in src[4] whether or not the other two are present.
    result->src[2] = score;
    result->src[3] = blocks;
    result->src[4] = extra;

    return result;
}

// Splits the single row of slots into runs of block entries and reserves one score per run, for
// each query row and each token group. The keys form one matrix shared by all groups, while the
// mask has a separate row per group.
struct dade_tensor * dade_block_scores(struct dade_context * ctx, struct dade_tensor * q, struct dade_tensor * k,
                                       struct dade_tensor * slots, struct dade_tensor * mask, int block) {
    DADE_ASSERT(q->type == DADE_TYPE_F32 && (k->type == DADE_TYPE_F16 || k->type == DADE_TYPE_F32));
    DADE_ASSERT(slots->type == DADE_TYPE_I32 && mask->type == DADE_TYPE_F32);
    // the query rows of a token group are read as one packed matrix
    DADE_ASSERT(q->nb[0] == sizeof(float) && q->nb[1] == q->ne[0] * sizeof(float) && q->nb[2] == q->ne[1] * q->nb[1]);
    DADE_ASSERT(q->ne[3] == 1 && k->ne[2] == 1 && k->ne[3] == 1 && k->nb[0] == dade_type_size(k->type));
    // Query and key rows must have equal length to be compared element by element.
    DADE_ASSERT(k->ne[0] == q->ne[0]);
    DADE_ASSERT(dade_nrows(slots) == 1 && slots->nb[0] == sizeof(int32_t));
    DADE_ASSERT(mask->ne[0] == slots->ne[0] && mask->ne[1] == q->ne[2] && mask->ne[2] == 1 && mask->ne[3] == 1);
    DADE_ASSERT(mask->nb[0] == sizeof(float));
    // The test block > 0 comes first because && stops there, which keeps a zero block from
    // reaching the modulo. The division leaves no partial block: 96 slots with a block of 32 give
    // 3 scores, while 100 slots are refused.
    DADE_ASSERT(block > 0 && slots->ne[0] % block == 0);

    struct dade_tensor * result = dade_new_tensor_3d(ctx, DADE_TYPE_F32, slots->ne[0] / block, q->ne[1], q->ne[2]);

    dade_set_op_params_i32(result, 0, block);
    result->op     = DADE_OP_BLOCK_SCORES;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = slots;
    result->src[3] = mask;

    return result;
}
#endif

// Derives the number of copies hc from the row length of mixes and reserves one hc by hc matrix
// per token. n_iter and eps are only stored for the evaluation.
struct dade_tensor * dade_dsv4_hc_comb(struct dade_context * ctx, struct dade_tensor * mixes,
                                       struct dade_tensor * scale, struct dade_tensor * base, int n_iter, float eps) {
    DADE_ASSERT(mixes->type == DADE_TYPE_F32);
    DADE_ASSERT(scale->type == DADE_TYPE_F32);
    DADE_ASSERT(base->type == DADE_TYPE_F32);
    DADE_ASSERT(n_iter > 0);

    // a mixes row holds hc pre entries, hc post entries and hc*hc combination
    // entries: hc_mix_dim = hc*(hc + 2)
    const int64_t hc_mix_dim = mixes->ne[0];
    // Zero means that no copy count fits. For a row of 24 the loop tries 3, 8, 15 and 24 and stops
    // with hc = 4; for a row of 20 it ends once 24 exceeds 20, hc stays 0 and the assert after the
    // loop fails.
    int64_t hc = 0;
    for (int64_t h = 1; h * (h + 2) <= hc_mix_dim; ++h) {
        if (h * (h + 2) == hc_mix_dim) {
            hc = h;
            break;
        }
    }
    DADE_ASSERT(hc > 0);
    // Only four copies are accepted, which fixes the row length of mixes and base at 24.
    DADE_ASSERT(hc == 4);

    DADE_ASSERT(mixes->ne[2] == 1);
    DADE_ASSERT(mixes->ne[3] == 1);
    // scale may be longer than three entries, whereas base has to match the row length of mixes
    // exactly.
    DADE_ASSERT(scale->ne[0] >= 3);
    DADE_ASSERT(scale->ne[1] == 1);
    DADE_ASSERT(scale->ne[2] == 1);
    DADE_ASSERT(scale->ne[3] == 1);
    DADE_ASSERT(base->ne[0] == hc_mix_dim);
    DADE_ASSERT(base->ne[1] == 1);
    DADE_ASSERT(base->ne[2] == 1);
    DADE_ASSERT(base->ne[3] == 1);

    // [destination copy, source copy, token]
    struct dade_tensor * result = dade_new_tensor_3d(ctx, DADE_TYPE_F32, hc, hc, mixes->ne[1]);

    // The two slots differ in type: slot 0 is read as a float and slot 1 as an integer.
    dade_set_op_params_f32(result, 0, eps);
    dade_set_op_params_i32(result, 1, n_iter);

    result->op     = DADE_OP_DSV4_HC_COMB;
    result->src[0] = mixes;
    result->src[1] = scale;
    result->src[2] = base;

    return result;
}

// Common builder of the plain and the gated form. Both record the same op code, so the flag in
// parameter slot 1 is what tells the evaluation which of the two weight layouts it has been given.
static struct dade_tensor * dade_dsv4_hc_pre_impl(struct dade_context * ctx, struct dade_tensor * x,
                                                  struct dade_tensor * weights, bool gated, float scale) {
    const int64_t n_embd   = x->ne[0];
    const int64_t hc       = x->ne[1];
    const int64_t n_tokens = x->ne[2];

    DADE_ASSERT(x->type == DADE_TYPE_F32);
    DADE_ASSERT(weights->type == DADE_TYPE_F32);
    DADE_ASSERT(hc > 0);
    DADE_ASSERT(x->ne[3] == 1);

    // For x of [512, 4, 10] the gated form needs weights of [512, 4, 10] and the plain form [4,
    // 10]. The extents alone do not name the form, hence the explicit flag.
    if (gated) {
        // one gate per element of every copy
        DADE_ASSERT(weights->ne[0] == n_embd);
        DADE_ASSERT(weights->ne[1] == hc);
        DADE_ASSERT(weights->ne[2] == n_tokens);
    } else {
        // one weight per copy and token
        DADE_ASSERT(weights->ne[0] == hc);
        DADE_ASSERT(weights->ne[1] == n_tokens);
        DADE_ASSERT(weights->ne[2] == 1);
    }
    DADE_ASSERT(weights->ne[3] == 1);

    // The copy axis is gone from the result, because the hc copies of a token are merged into one
    // row of n_embd values.
    struct dade_tensor * result = dade_new_tensor_2d(ctx, DADE_TYPE_F32, n_embd, n_tokens);

    dade_set_op_params_f32(result, 0, scale);
    dade_set_op_params_i32(result, 1, gated ? 1 : 0);

    result->op     = DADE_OP_DSV4_HC_PRE;
    result->src[0] = x;
    result->src[1] = weights;

    return result;
}

// The plain form has no scale argument and stores the neutral factor 1.
struct dade_tensor * dade_dsv4_hc_pre(struct dade_context * ctx, struct dade_tensor * x,
                                      struct dade_tensor * weights) {
    return dade_dsv4_hc_pre_impl(ctx, x, weights, false, 1.0f);
}

struct dade_tensor * dade_dsv4_hc_pre_gated(struct dade_context * ctx, struct dade_tensor * x,
                                            struct dade_tensor * weights, float scale) {
    return dade_dsv4_hc_pre_impl(ctx, x, weights, true, scale);
}

// Counterpart of the pre step: x has one row per token, the result has hc rows per token and thus
// the shape of residual. For x of [512, 10] and hc = 4 it is [512, 4, 10].
struct dade_tensor * dade_dsv4_hc_post(struct dade_context * ctx, struct dade_tensor * x,
                                       struct dade_tensor * residual, struct dade_tensor * post,
                                       struct dade_tensor * comb) {
    const int64_t hc       = residual->ne[1];
    const int64_t n_embd   = x->ne[0];
    const int64_t n_tokens = x->ne[1];

    DADE_ASSERT(x->type == DADE_TYPE_F32);
    DADE_ASSERT(residual->type == DADE_TYPE_F32);
    DADE_ASSERT(post->type == DADE_TYPE_F32);

    DADE_ASSERT(hc > 0);
    DADE_ASSERT(x->ne[2] == 1);
    DADE_ASSERT(x->ne[3] == 1);

    DADE_ASSERT(residual->ne[0] == n_embd);
    DADE_ASSERT(residual->ne[2] == n_tokens);
    DADE_ASSERT(residual->ne[3] == 1);

    DADE_ASSERT(post->ne[0] == hc);
    DADE_ASSERT(post->ne[1] == n_tokens);
    DADE_ASSERT(post->ne[2] == 1);
    DADE_ASSERT(post->ne[3] == 1);

    // comb is optional. Without it these checks are skipped and src[3] holds NULL, which the
    // evaluation has to treat as a case of its own.
    if (comb) {
        DADE_ASSERT(comb->type == DADE_TYPE_F32);
        DADE_ASSERT(comb->ne[0] == hc);
        DADE_ASSERT(comb->ne[1] == hc);
        DADE_ASSERT(comb->ne[2] == n_tokens);
        DADE_ASSERT(comb->ne[3] == 1);
    }

    struct dade_tensor * result = dade_new_tensor_3d(ctx, DADE_TYPE_F32, n_embd, hc, n_tokens);

    result->op     = DADE_OP_DSV4_HC_POST;
    result->src[0] = x;
    result->src[1] = residual;
    result->src[2] = post;
    result->src[3] = comb;

    return result;
}
