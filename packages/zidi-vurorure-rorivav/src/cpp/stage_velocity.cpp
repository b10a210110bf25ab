// The velocity stage's computation: the autoregressive prefix, the graph
// of one call (head, body layers over the prefix's keys and values, tail)
// and the call itself.
//
// A graph is built for one shape, frames and prefix length, and kept with
// its allocation: calls of the same shape only upload their inputs. Every
// argument is checked before anything is uploaded, so a refused call
// leaves the inputs of the last good one in place.
#include "velocity_context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <math.h>
#include <string.h>

#include <algorithm>

namespace {

using namespace ynar_geometry;
constexpr uint64_t kYnarScoreBudget = 3221225472ull; // 3 GiB of scores per chunk
// Added under the square root in the RMS norm, so a row of zeros gives zeros instead of a division
// by zero.
constexpr float    kYnarEps         = 1e-6f;
constexpr float    kYnarRopeBase    = 1000000.0f;
constexpr size_t   kYnarMaxNodes    = 262144;

// Such a stage has no attention, so ynar_velocity asks it for neither positions nor a prefix, and
// ynar_build_graph lets it through with zero layers. A stage with no layers that owns the tail
// does not count as head only.
bool ynar_head_only(const ynar_context * ctx) {
    return ctx->owns_head && !ctx->owns_tail && ctx->n_layers == 0;
}

// Weights may sit in memory as f16, while the element-wise products and sums here work on f32
// activations. An f32 tensor passes through without an extra graph node; bf16 weights were already
// widened at load.
dade_tensor * ynar_as_f32(dade_context * g, dade_tensor * t) {
    return t->type == DADE_TYPE_F32 ? t : dade_cast(g, t, DADE_TYPE_F32);
}

// The norm runs over the innermost extent, so the same helper serves hidden rows of 2048 and, once
// the projections are split into heads, single heads of 128.
dade_tensor * ynar_norm_mul(dade_context * g, dade_tensor * x, dade_tensor * w) {
    return dade_mul(g, dade_rms_norm(g, x, kYnarEps), ynar_as_f32(g, w));
}

// A null b means no bias. Only the bias is cast to f32; w goes into the matrix product in its
// stored type.
dade_tensor * ynar_linear(dade_context * g, dade_tensor * w, dade_tensor * x, dade_tensor * b) {
    dade_tensor * y = dade_mul_mat(g, w, x);
    return b ? dade_add(g, y, ynar_as_f32(g, b)) : y;
}

// Attention of q [128, 16, h] over K, V [128, 8, T] without a mask; the
// result [2048, h].
dade_tensor * ynar_attention(ynar_context * ctx, dade_context * g, dade_tensor * q, dade_tensor * K, dade_tensor * V) {
    const int64_t h     = q->ne[2];
    const int64_t T     = K->ne[2];
    const float   scale = 1.0f / sqrtf((float) kHeadDim);
    dade_tensor * qp    = dade_permute(g, q, 0, 2, 1, 3); // [128, h, 16]
    dade_tensor * kp    = dade_permute(g, K, 0, 2, 1, 3); // [128, T, 8]
    if (!ctx->on_gpu) {
        // the scores' product takes the blocked path only over contiguous
        // operands (row by row otherwise, a third slower)
        kp = dade_cont(g, kp);
        qp = dade_cont(g, qp);
    }
    // The fused attention node is built first and then put to the backend. If the backend cannot
    // run it, the node is simply left behind: the graph is expanded from the output tensor, which
    // never refers to it, and the explicit path below takes over.
    if (ctx->on_gpu) {
        dade_tensor * vp = dade_permute(g, V, 0, 2, 1, 3);
        dade_tensor * fa = dade_flash_attn_ext(g, qp, kp, vp, nullptr, scale, 0.0f, 0.0f);
        dade_prec_set_acc(fa, DADE_PREC_F32);
        if (dade_backend_supports_op(ctx->backend, fa)) {
            return dade_reshape_2d(g, fa, kHidden, h); // [128, 16, h]
        }
    }
    // The explicit path needs T as the innermost extent of V, because the second product sums over
    // the T scores of each query row. The permutation only changes strides, hence the copy into
    // contiguous memory.
    dade_tensor * vt = dade_cont(g, dade_permute(g, V, 1, 2, 0, 3)); // [T, 128, 8]
    // The score tensor holds T floats per query row and head, so a long prefix could ask for a
    // huge single buffer. Splitting by query rows does not change the result: the softmax
    // normalises over T within one row, and no row depends on another.
    const std::vector<int64_t> chunks = ynar_attention_chunks(h, T, kYnarScoreBudget);
    dade_tensor *              joined = nullptr;
    int64_t                    row    = 0;
    for (const int64_t n : chunks) {
        // The view starts at query row number row and keeps the strides of qp, so it is valid for
        // the contiguous CPU copy and for the merely permuted GPU tensor.
        dade_tensor * qc = chunks.size() == 1 ? qp : dade_view_3d(g, qp, kHeadDim, n, kQHeads, qp->nb[1], qp->nb[2],
                                                                  (size_t) row * qp->nb[1]);
        // K has 8 heads and q has 16, so the product broadcasts K and each key head serves two
        // query heads. The product with vt below does the same for V.
        dade_tensor * kq = dade_mul_mat(g, kp, qc); // [T, n, 16]
        dade_prec_set_acc(kq, DADE_PREC_F32);
        kq               = dade_soft_max_ext(g, kq, nullptr, scale, 0.0f);
        dade_tensor * o  = dade_mul_mat(g, vt, kq); // [128, n, 16]
        dade_prec_set_acc(o, DADE_PREC_F32);
        o      = dade_cont(g, dade_permute(g, o, 0, 2, 1, 3)); // [128, 16, n]
        // Chunks are joined along the row extent in the order they were cut, so the rows come out
        // in the order of q.
        joined = joined ? dade_concat(g, joined, o, 2) : o;
        row += n;
    }
    return dade_reshape_2d(g, joined, kHidden, h);
}

// Builds and allocates the graph for frames + 2 rows over a prefix of S rows. On failure the
// context holds no graph, so the next ynar_velocity call builds again. The layer check comes
// before the release, so a refusal there leaves an existing graph alone.
bool ynar_build_graph(ynar_context * ctx, int32_t frames, int32_t S, std::string & error) {
    if (!ynar_head_only(ctx) && ctx->n_layers == 0) {
        error = "ynar_velocity: need at least one body layer in range";
        return false;
    }
    ynar_release_graph(ctx);
    const int64_t h = frames + 2;
    const int32_t L = ctx->n_layers;

    dade_init_params ip{};
    // Room for tensor descriptors only, since no_alloc keeps the data out: two prefix tensors per
    // layer, one for the time input, and ten more that cover x_in and pos.
    ip.mem_size = (size_t) ((ctx->owns_head ? 1 : 0) + 2 * L + 10) * dade_tensor_overhead();
    ip.no_alloc = true;
    ctx->input_ctx = dade_init(ip);
    dade_init_params gp{};
    // Descriptor and graph memory, again without tensor data: 96 MiB plus 24 MiB for each layer
    // after the first, so 3 layers get 144 MiB.
    gp.mem_size      = ((size_t) 96 << 20) + (size_t) std::max(L - 1, 0) * ((size_t) 24 << 20);
    gp.no_alloc      = true;
    ctx->graph_ctx   = dade_init(gp);
    if (!ctx->input_ctx || !ctx->graph_ctx) {
        error = "ynar_velocity: graph dade_init failed";
        ynar_release_graph(ctx);
        return false;
    }
    dade_context * in = ctx->input_ctx;
    dade_context * g  = ctx->graph_ctx;

    // A stage with the head takes latent rows of 64 values; one without it takes the hidden rows
    // of 2048 that a stage without the tail puts out.
    ctx->x_in = dade_new_tensor_3d(in, DADE_TYPE_F32, ctx->owns_head ? kLatent : kHidden, h, 1);
    dade_set_name(ctx->x_in, "x_in");
    dade_set_input(ctx->x_in);
    if (ctx->owns_head) {
        ctx->t_in = dade_new_tensor_2d(in, DADE_TYPE_F32, kTimeFeat, 1);
        dade_set_name(ctx->t_in, "t_in");
        dade_set_input(ctx->t_in);
    }
    if (L > 0) {
        ctx->pos = dade_new_tensor_1d(in, DADE_TYPE_I32, h);
        dade_set_name(ctx->pos, "pos");
        dade_set_input(ctx->pos);
    }
    for (int32_t l = 0; l < L; ++l) {
        // Stored as f16 with the rows on extent 2, which makes one prefix row 128 * 8 * 2 = 2048
        // bytes. The byte layout that ynar_set_ar_prefix accepts depends on this shape and type.
        dade_tensor * k = dade_new_tensor_4d(in, DADE_TYPE_F16, kHeadDim, kKVHeads, S, 1);
        dade_tensor * v = dade_new_tensor_4d(in, DADE_TYPE_F16, kHeadDim, kKVHeads, S, 1);
        dade_format_name(k, "k_prefix_%d", l);
        dade_format_name(v, "v_prefix_%d", l);
        dade_set_input(k);
        dade_set_input(v);
        ctx->k_prefix.push_back(k);
        ctx->v_prefix.push_back(v);
    }

    dade_tensor * x = ctx->x_in;
    if (ctx->owns_head) {
        x                = ynar_linear(g, ctx->vae2llm_w, ctx->x_in, ctx->vae2llm_b);
        dade_tensor * e  = ynar_linear(g, ctx->time_w0, ctx->t_in, ctx->time_b0);
        e                = ynar_linear(g, ctx->time_w2, dade_silu(g, e), ctx->time_b2);
        // One time embedding is shared by the h rows. The new tensor only lends its shape to the
        // repeat; its contents are never read.
        e                = dade_repeat(g, dade_reshape_3d(g, e, kHidden, 1, 1),
                                       dade_new_tensor_3d(g, DADE_TYPE_F32, kHidden, h, 1));
        // Takes the first h rows of the table, counted from row 0 and independent of the positions
        // input. ynar_velocity has already checked that the table has that many.
        dade_tensor * pe = dade_view_2d(g, ctx->pos_embed, kHidden, h, ctx->pos_embed->nb[1], 0);
        pe               = pe->type == DADE_TYPE_F32 ? dade_cont(g, pe) : dade_cast(g, pe, DADE_TYPE_F32);
        x                = dade_add(g, dade_add(g, x, e), pe);
    }
    for (int32_t l = 0; l < L; ++l) {
        const ynar_layer & w = ctx->layers[(size_t) l];
        dade_tensor *      a = ynar_norm_mul(g, x, w.input_norm);
        dade_tensor *      q = dade_reshape_3d(g, dade_mul_mat(g, w.q_proj, a), kHeadDim, kQHeads, h);
        dade_tensor *      k = dade_reshape_3d(g, dade_mul_mat(g, w.k_proj, a), kHeadDim, kKVHeads, h);
        dade_tensor *      v = dade_reshape_3d(g, dade_mul_mat(g, w.v_proj, a), kHeadDim, kKVHeads, h);
        q = ynar_norm_mul(g, q, w.q_norm);
        k = ynar_norm_mul(g, k, w.k_norm);
        // Only the new rows are normed and rotated here. The prefix keys are joined below as they
        // were uploaded, so they must arrive with their key norm and rotation already applied.
        q = dade_rope_ext(g, q, ctx->pos, nullptr, (int) kHeadDim, DADE_ROPE_TYPE_NEOX, 0, kYnarRopeBase, 1.0f, 0.0f,
                          1.0f, 0.0f, 0.0f);
        k = dade_rope_ext(g, k, ctx->pos, nullptr, (int) kHeadDim, DADE_ROPE_TYPE_NEOX, 0, kYnarRopeBase, 1.0f, 0.0f,
                          1.0f, 0.0f, 0.0f);
        // Both sides of the join must have one type, so the new rows are cast down to the f16 of
        // the prefix. Prefix rows come first, giving T = S + h.
        dade_tensor * K = dade_concat(g, ctx->k_prefix[(size_t) l], dade_cast(g, k, DADE_TYPE_F16), 2);
        dade_tensor * V = dade_concat(g, ctx->v_prefix[(size_t) l], dade_cast(g, v, DADE_TYPE_F16), 2);
        x               = dade_add(g, x, dade_mul_mat(g, w.o_proj, ynar_attention(ctx, g, q, K, V)));
        dade_tensor * m = ynar_norm_mul(g, x, w.pre_mlp_norm);
        dade_tensor * f = dade_mul(g, dade_silu(g, dade_mul_mat(g, w.gate_proj, m)), dade_mul_mat(g, w.up_proj, m));
        x               = dade_add(g, x, dade_mul_mat(g, w.down_proj, f));
    }
    if (ctx->owns_tail) {
        dade_tensor * y = ynar_linear(g, ctx->llm2vae_w, ynar_norm_mul(g, x, ctx->norm_w), ctx->llm2vae_b); // [64, h]
        // Drops the first and the last of the h rows: the view starts one row in and spans frames
        // rows. With frames = 3 and h = 5 it keeps rows 1, 2 and 3.
        ctx->out        = dade_cont(g, dade_view_3d(g, y, kLatent, frames, 1, y->nb[1], y->nb[1] * frames, y->nb[1]));
    } else {
        ctx->out = dade_cont(g, dade_reshape_3d(g, x, kHidden, h, 1));
    }
    dade_set_name(ctx->out, "out");
    dade_set_output(ctx->out);
    ctx->graph = dade_new_graph_custom(g, kYnarMaxNodes, false);
    dade_build_forward_expand(ctx->graph, ctx->out);

    // The inputs get a buffer of their own, apart from the graph allocator, which handles the
    // intermediate results. They must be allocated before the graph is, so that the allocator
    // finds them already placed.
    ctx->input_buffer = dade_backend_alloc_ctx_tensors(in, ctx->backend);
    ctx->allocr       = ctx->input_buffer ? dade_gallocr_new(dade_backend_get_default_buffer_type(ctx->backend))
                                          : nullptr;
    if (!ctx->allocr || !dade_gallocr_reserve(ctx->allocr, ctx->graph) ||
        !dade_gallocr_alloc_graph(ctx->allocr, ctx->graph)) {
        error = "ynar_velocity: graph alloc failed";
        ynar_release_graph(ctx);
        return false;
    }
    // Starts with positions that continue the prefix: S = 5 and h = 4 give 5, 6, 7, 8.
    // ynar_velocity then writes the caller's positions over them.
    if (ctx->pos) {
        std::vector<int32_t> p((size_t) h);
        for (int64_t i = 0; i < h; ++i) {
            p[(size_t) i] = (int32_t) (S + i);
        }
        dade_backend_tensor_set(ctx->pos, p.data(), 0, p.size() * sizeof(int32_t));
    }
    // Recorded only after everything has succeeded, because ynar_velocity compares these values to
    // decide whether the graph can be reused.
    ctx->built_frames = frames;
    ctx->built_s_ar   = S;
    ctx->built_rows   = (int32_t) h;
    ctx->graphs_built++;
    return true;
}

int ynar_fail(int status, const std::string & text) {
    ynar_set_error(text);
    return status;
}

} // namespace

// Splits h query rows so that the f32 scores of one chunk stay within budget. For T = 100000 a row
// takes 16 * 100000 * 4 = 6400000 bytes, so 3 GiB holds R = 503 rows; h = 1202 then needs C = 3
// chunks of 401, 401 and 400.
std::vector<int64_t> ynar_attention_chunks(int64_t h, int64_t T, uint64_t budget) {
    const uint64_t row_bytes = std::max<uint64_t>((uint64_t) kQHeads * (uint64_t) T * 4, 1);
    const uint64_t R         = budget / row_bytes;
    // When even one row exceeds the budget, R is 0 and the split falls back to one row per chunk,
    // which also avoids dividing by zero.
    const int64_t  C         = R == 0 ? h : (int64_t) ((h + (int64_t) R - 1) / (int64_t) R);
    if (C < 2) {
        return { h };
    }
    // Sizes differ by at most one and add up to h; the first h % C chunks take the extra row.
    std::vector<int64_t> out((size_t) C, h / C);
    for (int64_t i = 0; i < h % C; ++i) {
        out[(size_t) i]++;
    }
    return out;
}

// Runs before each build, after a failed one, on a change of prefix length and at destruction, so
// it can meet handles that are still null. The tensor pointers point into the two freed contexts
// and must be cleared with them.
void ynar_release_graph(ynar_context * ctx) {
    dade_gallocr_free(ctx->allocr);
    ctx->allocr = nullptr;
    dade_backend_buffer_free(ctx->input_buffer);
    ctx->input_buffer = nullptr;
    dade_free(ctx->graph_ctx);
    ctx->graph_ctx = nullptr;
    dade_free(ctx->input_ctx);
    ctx->input_ctx = nullptr;
    ctx->graph     = nullptr;
    ctx->x_in = ctx->t_in = ctx->pos = ctx->out = nullptr;
    ctx->k_prefix.clear();
    ctx->v_prefix.clear();
    // No valid call has -1 frames or prefix rows, so the next ynar_velocity call cannot mistake
    // the shape for a match.
    ctx->built_frames = ctx->built_s_ar = ctx->built_rows = -1;
}

extern "C" {

// Keeps a copy of the prefix, so the caller may free bytes on return. Nothing reaches the backend
// here; the next ynar_velocity call uploads it. The stage must be loaded first.
int ynar_set_ar_prefix(ynar_context * ctx, int32_t s_ar, const void * bytes, uint64_t n_bytes) {
    if (s_ar < 0 || !ctx || !bytes) {
        return ynar_fail(YNAR_ERR_ARGS, "ynar_set_ar_prefix: bad args");
    }
    if (!ctx->loaded) {
        return ynar_fail(YNAR_ERR_ARGS, "ynar_set_ar_prefix: load_stage first");
    }
    if (ctx->n_layers < 1) {
        return ynar_fail(YNAR_ERR_SIZE, "ynar_set_ar_prefix: stage owns no body layers");
    }
    // The data is laid out layer by layer, K rows before V rows. One row of K and V together is
    // 4096 bytes, so 3 rows over 2 layers must be exactly 24576 bytes.
    if (n_bytes != (uint64_t) s_ar * (uint64_t) ctx->n_layers * 2 * kPrefixRowBytes) {
        return ynar_fail(YNAR_ERR_SIZE, "ynar_set_ar_prefix: kv_bytes != 4096 * S_ar * n_layers");
    }
    ctx->s_ar = s_ar;
    ctx->ar_prefix.assign((const uint8_t *) bytes, (const uint8_t *) bytes + n_bytes);
    // The prefix tensors are sized for one length. New contents of the same length keep the graph.
    if (s_ar != ctx->built_s_ar) {
        ynar_release_graph(ctx);
    }
    ynar_set_error("");
    return YNAR_OK;
}

// Input must hold nar_length rows of 64 floats with the head or 2048 without it, and time 256
// floats when the head is owned. Positions holds nar_length entries.
int ynar_velocity(ynar_context * ctx, const float * input, const float * time, const int32_t * positions,
                  int32_t nar_length, float * out, int32_t out_capacity) {
    if (nar_length <= 0 || !ctx || !input || !out) {
        return ynar_fail(YNAR_ERR_ARGS, "ynar_velocity: bad args");
    }
    if (!ctx->loaded) {
        return ynar_fail(YNAR_ERR_ARGS, "ynar_velocity: load_stage first");
    }
    if (!ynar_head_only(ctx)) {
        if (!positions) {
            return ynar_fail(YNAR_ERR_ARGS, "ynar_velocity: positions required");
        }
        if (ctx->s_ar < 1) {
            return ynar_fail(YNAR_ERR_ARGS, "ynar_velocity: ynar_set_ar_prefix (S_ar>=1) required");
        }
    }
    if (nar_length <= 2) {
        return ynar_fail(YNAR_ERR_SIZE, "ynar_velocity: nar_length must be frames+2 (>=3)");
    }
    const int32_t frames = nar_length - 2;
    if (ctx->owns_head && !time) {
        return ynar_fail(YNAR_ERR_ARGS, "ynar_velocity: time_f32 required when OWNS_HEAD");
    }
    // Computed in 64 bits. For nar_length 5 this is 3 * 64 = 192 floats with the tail and 5 * 2048
    // = 10240 without it.
    const int64_t n_out = ctx->owns_tail ? (int64_t) frames * kLatent : (int64_t) nar_length * kHidden;
    if ((int64_t) out_capacity < n_out) {
        return ynar_fail(YNAR_ERR_SIZE, ctx->owns_tail ? "ynar_velocity: out_capacity too small for frames*64"
                                                  : "ynar_velocity: out_capacity too small for nar_length*2048 hidden hop");
    }
    // the head adds one position-embedding row per input row
    if (ctx->owns_head && (int64_t) nar_length > ctx->pos_embed->ne[1]) {
        return ynar_fail(YNAR_ERR_SIZE, "ynar_velocity: nar_length " + std::to_string(nar_length) +
                                       " exceeds the position embedding's " +
                                       std::to_string(ctx->pos_embed->ne[1]) + " rows");
    }
    // A stage with layers has s_ar of at least 1 by now, so S equals s_ar and the uploads below
    // fill the prefix tensors exactly. The fallback to 1 matters for a head-only stage, which
    // creates no prefix tensors.
    const int32_t S = ctx->s_ar >= 2 ? ctx->s_ar : 1;
    if (!ctx->graph || frames != ctx->built_frames || S != ctx->built_s_ar) {
        std::string error;
        if (!ynar_build_graph(ctx, frames, S, error)) {
            return ynar_fail(YNAR_ERR_COMPUTE, error);
        }
    }
    const int64_t width = ctx->owns_head ? kLatent : kHidden;
    dade_backend_tensor_set(ctx->x_in, input, 0, (size_t) (nar_length * width) * sizeof(float));
    if (ctx->owns_head) {
        dade_backend_tensor_set(ctx->t_in, time, 0, (size_t) kTimeFeat * sizeof(float));
    }
    if (positions && ctx->pos) {
        dade_backend_tensor_set(ctx->pos, positions, 0, (size_t) nar_length * sizeof(int32_t));
    }
    const uint64_t rows = (uint64_t) ctx->s_ar * kPrefixRowBytes;
    for (int32_t l = 0; l < ctx->n_layers; ++l) {
        // Layer l starts at l * 2 * rows, its V right after its K. With s_ar = 3, rows is 6144, so
        // the K of layer 1 starts at byte 12288 and its V at 18432.
        const uint8_t * base = ctx->ar_prefix.data() + (uint64_t) l * 2 * rows;
        dade_backend_tensor_set(ctx->k_prefix[(size_t) l], base, 0, rows);
        dade_backend_tensor_set(ctx->v_prefix[(size_t) l], base + rows, 0, rows);
    }
    if (dade_backend_graph_compute(ctx->backend, ctx->graph) != DADE_STATUS_SUCCESS) {
        return ynar_fail(YNAR_ERR_COMPUTE, "ynar_velocity: dade_backend_graph_compute failed");
    }
    dade_backend_tensor_get(ctx->out, out, 0, (size_t) n_out * sizeof(float));
    // The results are already in out when this check fails, so the caller must go by the status
    // and not by the buffer.
    for (int64_t i = 0; i < n_out; ++i) {
        if (!std::isfinite(out[i])) {
            return ynar_fail(YNAR_ERR_COMPUTE, "ynar_velocity: non-finite output");
        }
    }
    ynar_set_error("");
    return YNAR_OK;
}

} // extern "C"
