// Constructors of the recurrent and state-space operators and of the
// triangular solve.

#include "dade-impl.h"

// Each function validates its operands, sizes a result and records op code, parameters and
// sources, leaving the computation to the code that evaluates the node. The convolution and the
// triangular solve return a plain tensor. The recurrent operators return two things in one tensor,
// the outputs of all tokens followed by the updated states, so a caller has to cut the result at
// the offset that the shape formula implies. A change to such a formula therefore has to be
// matched by the evaluation and by every place that takes views of the result.
struct dade_tensor * dade_ssm_conv(struct dade_context * ctx, struct dade_tensor * sx, struct dade_tensor * c) {
    DADE_ASSERT(dade_is_3d(sx));
    DADE_ASSERT(dade_is_matrix(c));

    const int64_t d_conv  = c->ne[0];
    const int64_t d_inner = c->ne[1];
    // A window of d_conv values slides along the first dimension of sx, so the first d_conv - 1
    // values only serve as history. With sx->ne[0] = 11 and d_conv = 4 there are 8 window
    // positions and thus 8 tokens.
    const int64_t n_t     = sx->ne[0] - d_conv + 1; // tokens per sequence
    const int64_t n_s     = sx->ne[2];

    DADE_ASSERT(sx->ne[1] == d_inner);
    // Zero tokens are allowed, which is the case when sx holds exactly d_conv - 1 values per row;
    // anything shorter fails.
    DADE_ASSERT(n_t >= 0);

    // The axes change places: sx runs along time first and d_inner second, while the result has
    // d_inner first and one row per token.
    struct dade_tensor * result = dade_new_tensor_3d(ctx, DADE_TYPE_F32, d_inner, n_t, n_s);

    result->op     = DADE_OP_SSM_CONV;
    result->src[0] = sx;
    result->src[1] = c;

    return result;
}

// Builds the state-space scan over n_seqs sequences of n_seq_tokens tokens. All sizes are taken
// from s and x, the other operands are checked against them, and outputs and states share one flat
// result.
struct dade_tensor * dade_ssm_scan(struct dade_context * ctx, struct dade_tensor * s, struct dade_tensor * x,
                                   struct dade_tensor * dt, struct dade_tensor * A, struct dade_tensor * B,
                                   struct dade_tensor * C, struct dade_tensor * ids, int64_t K) {
    DADE_ASSERT(K >= 1);
    // K is stored as a 32-bit parameter below, so this bound keeps the cast from changing its
    // value.
    DADE_ASSERT(K <= INT32_MAX);

    DADE_ASSERT(dade_is_contiguous(s));
    DADE_ASSERT(dade_is_contiguous(dt));
    DADE_ASSERT(dade_is_contiguous(A));
    // x, B and C need packed elements and rows only. Their token and sequence strides stay free,
    // so views with gaps between tokens are accepted, unlike for s, dt and A.
    DADE_ASSERT(x->nb[0] == dade_type_size(x->type));
    DADE_ASSERT(B->nb[0] == dade_type_size(B->type));
    DADE_ASSERT(C->nb[0] == dade_type_size(C->type));
    DADE_ASSERT(x->nb[1] == x->ne[0]*x->nb[0]);
    DADE_ASSERT(B->nb[1] == B->ne[0]*B->nb[0]);
    DADE_ASSERT(C->nb[1] == C->ne[0]*C->nb[0]);
    DADE_ASSERT(dade_are_same_shape(B, C));
    DADE_ASSERT(ids->type == DADE_TYPE_I32);

    const int64_t d_state      = s->ne[0];
    const int64_t head_dim     = x->ne[0];
    const int64_t n_head       = x->ne[1];
    const int64_t n_seq_tokens = x->ne[2];
    const int64_t n_seqs       = x->ne[3];

    // dt supplies one step value per head, token and sequence.
    DADE_ASSERT(dt->ne[0] == n_head);
    DADE_ASSERT(dt->ne[1] == n_seq_tokens);
    DADE_ASSERT(dt->ne[2] == n_seqs);
    DADE_ASSERT(dade_is_3d(dt));
    DADE_ASSERT(s->ne[1] == head_dim);
    DADE_ASSERT(s->ne[2] == n_head);
    DADE_ASSERT(B->ne[0] == d_state);
    DADE_ASSERT(B->ne[2] == n_seq_tokens);
    DADE_ASSERT(B->ne[3] == n_seqs);
    DADE_ASSERT(ids->ne[0] == n_seqs);
    DADE_ASSERT(dade_is_vector(ids));
    DADE_ASSERT(A->ne[1] == n_head);
    DADE_ASSERT(dade_is_matrix(A));

    // A row length of 1 selects the scalar form, even when d_state is 1 as well. With d_state = 16
    // and 8 heads, A of [1, 8] allows any K in range, while A of [16, 8] requires K = 1.
    if (A->ne[0] != 1) {
        // per-element decay; snapshots exist only for the per-head scalar form
        DADE_ASSERT(A->ne[0] == d_state);
        DADE_ASSERT(K == 1);
    }

    // outputs laid out like x, then K blocks of the states of all sequences
    struct dade_tensor * result = dade_new_tensor_1d(ctx, DADE_TYPE_F32,
                                                     dade_nelements(x) + K * d_state * head_dim * n_head * n_seqs);

    // K is needed to divide the flat result. For x of [64, 8, 10, 2] and d_state = 16 the outputs
    // take 10240 elements and each state block 16384, so K = 3 gives 59392 elements with the first
    // block starting at 10240.
    dade_set_op_params_i32(result, 0, (int32_t) K);

    result->op     = DADE_OP_SSM_SCAN;
    result->src[0] = s;
    result->src[1] = x;
    result->src[2] = dt;
    result->src[3] = A;
    result->src[4] = B;
    result->src[5] = C;
    result->src[6] = ids;

    return result;
}

// Takes head size, head count and token count from k and the number of sequences from state.
// Tokens of all sequences share the third dimension of k, as there is no separate sequence axis.
struct dade_tensor * dade_rwkv_wkv6(struct dade_context * ctx, struct dade_tensor * k, struct dade_tensor * v,
                                    struct dade_tensor * r, struct dade_tensor * tf, struct dade_tensor * td,
                                    struct dade_tensor * state) {
    DADE_ASSERT(dade_is_contiguous(k));
    DADE_ASSERT(dade_is_contiguous(v));
    DADE_ASSERT(dade_is_contiguous(r));
    DADE_ASSERT(dade_is_contiguous(tf));
    DADE_ASSERT(dade_is_contiguous(td));
    DADE_ASSERT(dade_is_contiguous(state));

    const int64_t S        = k->ne[0];
    const int64_t H        = k->ne[1];
    const int64_t n_tokens = k->ne[2];
    const int64_t n_seqs   = state->ne[1];
    {
        DADE_ASSERT(v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens);
        DADE_ASSERT(r->ne[0] == S && r->ne[1] == H && r->ne[2] == n_tokens);
        DADE_ASSERT(td->ne[0] == S && td->ne[1] == H && td->ne[2] == n_tokens);
        // Only the total size of state is compared, so its first extent follows from it: S = 64, H
        // = 32 and 2 sequences need 262144 elements, or 131072 per sequence.
        DADE_ASSERT(dade_nelements(state) == S * S * H * n_seqs);
    }

    // outputs [S*H, n_tokens], then the new states [S*H, S*n_seqs]
    const int64_t ne[4] = { S * H, n_tokens + S * n_seqs, 1, 1 };
    // With S = 64, H = 32, 10 tokens and 2 sequences this is [2048, 138]. Rows 0 to 9 are the
    // outputs, and the 128 rows from row 10 on hold 262144 values, exactly the size of state.
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, 4, ne);

    result->op     = DADE_OP_RWKV_WKV6;
    result->src[0] = k;
    result->src[1] = v;
    result->src[2] = r;
    result->src[3] = tf;
    result->src[4] = td;
    result->src[5] = state;

    return result;
}

// Follows the operand checks and the result layout of dade_rwkv_wkv6, with q and g as per-token
// operands and a float scale as parameter.
struct dade_tensor * dade_gated_linear_attn(struct dade_context * ctx, struct dade_tensor * k,
                                            struct dade_tensor * v, struct dade_tensor * q, struct dade_tensor * g,
                                            struct dade_tensor * state, float scale) {
    DADE_ASSERT(dade_is_contiguous(k));
    DADE_ASSERT(dade_is_contiguous(v));
    DADE_ASSERT(dade_is_contiguous(q));
    DADE_ASSERT(dade_is_contiguous(g));
    DADE_ASSERT(dade_is_contiguous(state));

    const int64_t S        = k->ne[0];
    const int64_t H        = k->ne[1];
    const int64_t n_tokens = k->ne[2];
    const int64_t n_seqs   = state->ne[1];
    {
        DADE_ASSERT(v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens);
        DADE_ASSERT(q->ne[0] == S && q->ne[1] == H && q->ne[2] == n_tokens);
        DADE_ASSERT(g->ne[0] == S && g->ne[1] == H && g->ne[2] == n_tokens);
        DADE_ASSERT(dade_nelements(state) == S * S * H * n_seqs);
    }

    // Outputs come first and the states start at row n_tokens, each state taking S rows of S * H
    // values per sequence.
    const int64_t ne[4] = { S * H, n_tokens + S * n_seqs, 1, 1 };
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, 4, ne);

    dade_set_op_params_f32(result, 0, scale);

    result->op     = DADE_OP_GATED_LINEAR_ATTN;
    result->src[0] = k;
    result->src[1] = v;
    result->src[2] = q;
    result->src[3] = g;
    result->src[4] = state;

    return result;
}

// Reads its sizes from k, although k is the third source, and expects w, v, a and b in the same
// shape. The state must hold one S by S matrix per head and sequence.
struct dade_tensor * dade_rwkv_wkv7(struct dade_context * ctx, struct dade_tensor * r, struct dade_tensor * w,
                                    struct dade_tensor * k, struct dade_tensor * v, struct dade_tensor * a,
                                    struct dade_tensor * b, struct dade_tensor * state) {
    DADE_ASSERT(dade_is_contiguous(r));
    DADE_ASSERT(dade_is_contiguous(w));
    DADE_ASSERT(dade_is_contiguous(k));
    DADE_ASSERT(dade_is_contiguous(v));
    DADE_ASSERT(dade_is_contiguous(a));
    DADE_ASSERT(dade_is_contiguous(b));
    DADE_ASSERT(dade_is_contiguous(state));

    const int64_t S        = k->ne[0];
    const int64_t H        = k->ne[1];
    const int64_t n_tokens = k->ne[2];
    const int64_t n_seqs   = state->ne[1];
    {
        DADE_ASSERT(w->ne[0] == S && w->ne[1] == H && w->ne[2] == n_tokens);
        DADE_ASSERT(v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens);
        DADE_ASSERT(a->ne[0] == S && a->ne[1] == H && a->ne[2] == n_tokens);
        DADE_ASSERT(b->ne[0] == S && b->ne[1] == H && b->ne[2] == n_tokens);
        DADE_ASSERT(dade_nelements(state) == S * S * H * n_seqs);
    }

    // The split point is again row n_tokens, so code that takes views of the wkv6 result can use
    // the same offsets here.
    const int64_t ne[4] = { S * H, n_tokens + S * n_seqs, 1, 1 };
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, 4, ne);

    result->op     = DADE_OP_RWKV_WKV7;
    result->src[0] = r;
    result->src[1] = w;
    result->src[2] = k;
    result->src[3] = v;
    result->src[4] = a;
    result->src[5] = b;
    result->src[6] = state;

    return result;
}

// Unlike the rwkv constructors, this one has a separate sequence axis in v->ne[3], and it can
// return K blocks of states instead of one.
struct dade_tensor * dade_gated_delta_net(struct dade_context * ctx, struct dade_tensor * q, struct dade_tensor * k,
                                          struct dade_tensor * v, struct dade_tensor * g, struct dade_tensor * beta,
                                          struct dade_tensor * state, int64_t K) {
    // q, k and v may have gaps between their rows, for instance as permuted views, while gate,
    // beta and state must be fully packed.
    DADE_ASSERT(dade_is_contiguous_rows(q));
    DADE_ASSERT(dade_is_contiguous_rows(k));
    DADE_ASSERT(dade_is_contiguous_rows(v));
    DADE_ASSERT(dade_is_contiguous(g));
    DADE_ASSERT(dade_is_contiguous(beta));
    DADE_ASSERT(dade_is_contiguous(state));

    DADE_ASSERT(q->type == DADE_TYPE_F32);
    DADE_ASSERT(k->type == DADE_TYPE_F32);
    DADE_ASSERT(v->type == DADE_TYPE_F32);
    DADE_ASSERT(g->type == DADE_TYPE_F32);
    DADE_ASSERT(beta->type == DADE_TYPE_F32);
    DADE_ASSERT(state->type == DADE_TYPE_F32);

    const int64_t S_v      = v->ne[0];
    const int64_t H        = v->ne[1];
    const int64_t n_tokens = v->ne[2];
    const int64_t n_seqs   = v->ne[3];

    // the gate is one scalar per head or one value per state column
    DADE_ASSERT(g->ne[0] == 1 || g->ne[0] == S_v);
    DADE_ASSERT(beta->ne[0] == 1);

    // The state is one square S_v by S_v matrix per head and sequence.
    DADE_ASSERT(state->ne[0] == S_v);
    DADE_ASSERT(state->ne[1] == S_v);
    DADE_ASSERT(state->ne[2] == H);
    DADE_ASSERT(state->ne[3] == n_seqs);

    // At least one state block is part of the result, so a caller can count on finding states
    // behind the outputs.
    DADE_ASSERT(K >= 1);

    // outputs [S_v*H, n_seqs*n_tokens], then K blocks of all states
    const int64_t ne[4] = { S_v * H, n_seqs * (n_tokens + K * S_v), 1, 1 };
    // For S_v = 64, H = 8, 10 tokens, 2 sequences and K = 3 the shape is [512, 404]. The first 20
    // rows are outputs, then come 3 blocks of 128 rows, each holding 65536 values like state
    // itself.
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, 4, ne);

    dade_set_op_params_i32(result, 0, (int32_t) K);

    result->op     = DADE_OP_GATED_DELTA_NET;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    result->src[3] = g;
    result->src[4] = beta;
    result->src[5] = state;

    return result;
}

// Builds the node for X in A * X = B, where X has the shape of B.
struct dade_tensor * dade_solve_tri(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                    bool lower, bool left, bool uni) {
    DADE_ASSERT(a->type == DADE_TYPE_F32);
    DADE_ASSERT(b->type == DADE_TYPE_F32);

    // A is square, with as many rows as B
    DADE_ASSERT(a->ne[0] == a->ne[1]);
    // The column count of B is free: a of [4, 4] with b of [3, 4] solves for three right-hand
    // sides at once.
    DADE_ASSERT(a->ne[1] == b->ne[1]);
    DADE_ASSERT(a->ne[2] == b->ne[2]);
    DADE_ASSERT(a->ne[3] == b->ne[3]);

    DADE_ASSERT(dade_is_contiguous(a));
    DADE_ASSERT(dade_is_contiguous(b));

    // only the lower, left-sided form with an explicit diagonal exists
    DADE_ASSERT(lower && left && !uni);

    // lower, left and uni are not recorded, as just one combination gets this far. Admitting
    // another one would also mean storing the flags as parameters, or the evaluation could not
    // tell the forms apart.
    struct dade_tensor * result = dade_new_tensor_4d(ctx, DADE_TYPE_F32, b->ne[0], b->ne[1], b->ne[2], b->ne[3]);

    result->op     = DADE_OP_SOLVE_TRI;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}
