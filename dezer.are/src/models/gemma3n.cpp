// Gemma 3n: the hidden state travels as A parallel AltUp streams. Each layer
// predicts every stream from the others, runs attention (with a low-rank
// laurel branch beside it) and the feed-forward block on the active stream
// 0, then corrects every stream by the difference its result made; the
// per-layer input of the token joins the streams past the first. Layers
// from 20 on read the cache of layer 18 (window) or 19 (full) instead of
// writing their own. Every layer runs on all rows: the output rows are
// picked after the streams are merged.
#include "models/gemma.h"

#include "models/gemma-graph.h"
#include "models/gemma-inputs.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>

namespace {

// Loads and builds a model whose layers pass on a tensor of shape {n_embd, rows, A}, one slice per
// stream. Loading fixes the cache-sharing table first, then derives the stream count, per-layer
// width and laurel rank, which the tensor shapes and later the graph depend on. The graph does its
// work in its constructor; the helper methods only append nodes and hand tensors back. In each
// layer altup_predict's full result is kept until altup_correct, which needs it to measure what
// attention and the feed-forward block changed. The per-layer inputs are prepared once before the
// loop and read one slice per layer.
constexpr int   k_kv_from_start = 20;
constexpr int   k_sparse_layers = 10;
constexpr float k_sparse_sigma  = 1.6448533f;  // the standard normal's 95th percentile

}  // namespace

// The window pattern must be loaded before the loop, which asks is_swa for each layer. The RoPE
// base may be missing from the file, in which case the value already in hparams stays.
void rodiv_model_gemma3n::load_arch_hparams(rodiv_model_loader & ml) {
    hparams.swa_type = RODIV_SWA_TYPE_STANDARD;
    load_swa_pattern(ml, 5, false);
    hparams.n_layer_kv_from_start = k_kv_from_start;
    hparams.f_attention_scale     = 1.0f;
    for (uint32_t il = k_kv_from_start; il < hparams.n_layer_all; ++il) {
        // A window layer gets 20 - 1 - 1 = 18 as its source and a full layer gets 20 - 1 - 0 = 19,
        // so a layer reads a cache filled under its own kind of mask. The loop does not run for a
        // model of 20 layers or fewer.
        hparams.kv_source_arr[il] = uint32_t(k_kv_from_start - 1 - (hparams.is_swa(il) ? 1 : 0));
    }
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.rope_freq_base_train_swa, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    switch (hparams.n_layer()) {
        case 30: type = llm_type_by_name("E2B"); break;
        case 35: type = llm_type_by_name("E4B"); break;
        default: type = 0; break;
    }
}

// The three derived sizes must be settled before the first create_tensor call that uses them. When
// a probed tensor is not found, the member keeps its default from the class: 4 streams, width 256,
// rank 64.
void rodiv_model_gemma3n::load_arch_tensors(rodiv_model_loader & ml) {
    require_whole_stage();
    const auto &  hp       = hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_layer  = hp.n_layer();
    const int64_t hd       = hp.n_embd_head_k;
    const int64_t n_embd_q = hd * hp.n_head(0);
    const int64_t n_ff     = hp.n_ff(0);
    const int64_t n_vocab  = vocab.n_tokens();

    // the sizes the file does not name, from the shapes of its tensors
    if (const dade_tensor * t = ml.get_tensor_meta(tn(LLM_TENSOR_ALTUP_PROJ, "weight").str().c_str())) {
        // Stream 0 is the input itself and has no projection, so a stack of 3 matrices means 4
        // streams.
        n_altup = t->ne[2] + 1;
    }
    if (const dade_tensor * t = ml.get_tensor_meta(tn(LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight").str().c_str())) {
        // A row of the table holds the values of all layers end to end: 7680 values over 30 layers
        // give 256 per layer. The test avoids a division by zero.
        n_per_layer = n_layer > 0 ? t->ne[0] / n_layer : 0;
    }
    if (const dade_tensor * t = ml.get_tensor_meta(tn(LLM_TENSOR_LAUREL_L, "weight", 0).str().c_str())) {
        // Only layer 0 is probed; its rank is then required of every layer.
        laurel_rank = t->ne[1];
    }
    const int64_t A = n_altup, P = n_per_layer, R = laurel_rank;

    tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output   = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    // Without a head of its own, the file's token table serves as the output matrix as well.
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    altup_proj           = create_tensor(tn(LLM_TENSOR_ALTUP_PROJ, "weight"), { n_embd, n_embd, A - 1 }, 0);
    altup_unembd_proj    = create_tensor(tn(LLM_TENSOR_ALTUP_UNEMBD_PROJ, "weight"), { n_embd, n_embd, A - 1 }, 0);
    per_layer_tok_embd   = create_tensor(tn(LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight"), { P * n_layer, n_vocab }, 0);
    // One matrix makes the values of all layers in a single product, hence P * n_layer outputs;
    // the norm below it is only P long because it is applied to each layer's part separately.
    per_layer_model_proj = create_tensor(tn(LLM_TENSOR_PER_LAYER_MODEL_PROJ, "weight", 0), { n_embd, P * n_layer }, 0);
    per_layer_proj_norm  = create_tensor(tn(LLM_TENSOR_PER_LAYER_PROJ_NORM, "weight", 0), { P }, 0);
    output_norm          = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);

    // Sized before the loop takes references into it; resizing it later would leave them dangling.
    // The graph indexes it by layer number.
    extra.assign(size_t(n_layer), layer_extra{});
    for (int il = 0; il < int(n_layer); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        layer_extra & x = extra[size_t(il)];
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, il, n_embd, n_embd_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd_q, n_embd }, 0);
        l.attn_q_norm    = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { hd }, 0);
        l.attn_k_norm    = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { hd }, 0);
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, 0);
        l.ffn_norm       = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate       = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up         = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_post_norm  = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", il), { n_embd }, 0);
        // inp_gate narrows a row to the per-layer width, where it can be multiplied with the
        // per-layer input, and proj widens it again.
        x.inp_gate       = create_tensor(tn(LLM_TENSOR_INP_GATE, "weight", il), { n_embd, P }, 0);
        x.proj           = create_tensor(tn(LLM_TENSOR_PROJ, "weight", il), { P, n_embd }, 0);
        x.post_norm      = create_tensor(tn(LLM_TENSOR_POST_NORM, "weight", il), { n_embd }, 0);
        // The router yields A values per row. The correction turns them into A coefficients, one
        // per stream, and the prediction into A * A, one per pair of streams: 4 and 16 for four
        // streams.
        x.altup_correct_coef  = create_tensor(tn(LLM_TENSOR_ALTUP_CORRECT_COEF, "weight", il), { A, A }, 0);
        x.altup_correct_scale = create_tensor(tn(LLM_TENSOR_ALTUP_CORRECT_SCALE, "weight", il), { n_embd }, 0);
        x.altup_predict_coef  = create_tensor(tn(LLM_TENSOR_ALTUP_PREDICT_COEF, "weight", il), { A, A * A }, 0);
        x.altup_router        = create_tensor(tn(LLM_TENSOR_ALTUP_ROUTER, "weight", il), { n_embd, A }, 0);
        x.altup_router_norm   = create_tensor(tn(LLM_TENSOR_ALTUP_ROUTER_NORM, "weight", il), { n_embd }, 0);
        x.laurel_l            = create_tensor(tn(LLM_TENSOR_LAUREL_L, "weight", il), { n_embd, R }, 0);
        x.laurel_r            = create_tensor(tn(LLM_TENSOR_LAUREL_R, "weight", il), { R, n_embd }, 0);
        x.laurel_post_norm    = create_tensor(tn(LLM_TENSOR_LAUREL_POST_NORM, "weight", il), { n_embd }, 0);
    }
}

// Needs a model whose tensors are loaded, since the stream count and per-layer width are copied
// from it at construction.
struct rodiv_model_gemma3n::graph : rodiv_gemma_graph {
    // Members are initialised in the order they are declared, so m has to stay above A and P,
    // whose initialisers read it.
    const rodiv_model_gemma3n & m;
    const int64_t               hd;
    const int64_t               A;
    const int64_t               P;

    explicit graph(const llm_graph_params & params) :
        rodiv_gemma_graph(params),
        m(static_cast<const rodiv_model_gemma3n &>(model)),
        hd(hparams.n_embd_head_k),
        A(m.n_altup),
        P(m.n_per_layer) {
        dade_tensor * inpL = build_inp_embd(model.tok_embd, sqrtf(float(n_embd)));
        cb(inpL, "inp_scaled", -1);
        dade_tensor * inp_pos  = build_inp_pos();
        auto *        inp_attn = build_attn_inp_kv_iswa();

        dade_tensor * per_layer = build_inp_per_layer();
        // Expanding here places the row lookup ahead of the layers' nodes in the graph's order.
        dade_build_forward_expand(gf, per_layer);
        // From here on the layout is {P, rows, n_layer}, with the layer as the last dimension, as
        // layer_slice expects.
        per_layer = project_per_layer_inputs(inpL, per_layer);

        // the streams: the input, then its A - 1 projections at its magnitude
        dade_tensor * target  = calc_magnitude(inpL);
        dade_tensor * streams = inpL;
        for (int64_t i = 1; i < A; ++i) {
            dade_tensor * y = dade_mul_mat(ctx0, slice(m.altup_proj, i - 1), inpL);
            // Rescales each row of y to the length of the matching input row: with a target of 6
            // and a length of 3, the row is doubled.
            y               = dade_mul(ctx0, y, dade_div(ctx0, target, calc_magnitude(y)));
            // Dimension 2 is the stream index; stream() and the views in the loop rely on this
            // layout.
            streams         = dade_concat(ctx0, streams, y, 2);
        }
        cb(streams, "inp_stacked", -1);

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer &              layer = model.layers[size_t(il)];
            const rodiv_model_gemma3n::layer_extra & x = m.extra[size_t(il)];

            dade_tensor * predictions = altup_predict(streams, il);
            // The block works on the predicted stream 0, not on the one that came out of the
            // previous layer.
            dade_tensor * active      = stream(predictions, 0);
            cb(active, "active_prediction", il);

            dade_tensor * cur = build_norm(active, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            // Laurel takes the same normed row as attention and runs beside it, so neither sees
            // the other's result.
            dade_tensor * laurel_out = laurel(cur, x, il);

            cur = attention(layer, cur, inp_pos, inp_attn, il);
            cur = build_norm(cur, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
            cur = dade_add(ctx0, cur, active);
            cb(cur, "attn_gated", il);
            // The factor, about 0.7071, keeps the sum of two unrelated terms of equal variance at
            // that variance.
            dade_tensor * attn_laurel = dade_scale(ctx0, dade_add(ctx0, cur, laurel_out), 1.0f / sqrtf(2.0f));
            cb(attn_laurel, "attn_laurel", il);

            cur = build_norm(attn_laurel, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            dade_tensor * up   = build_lora_mm(layer.ffn_up, cur, layer.ffn_up_s);
            dade_tensor * gate = build_lora_mm(layer.ffn_gate, cur, layer.ffn_gate_s);
            // Layers 0 to 9 only; the cut applies to the gate before GELU, and the up projection
            // stays whole.
            if (il < k_sparse_layers) {
                gate = gaussian_topk(gate);
            }
            cur = build_lora_mm(layer.ffn_down, dade_mul(ctx0, up, dade_gelu(ctx0, gate)), layer.ffn_down_s);
            cb(cur, "ffn_out", il);
            cur = build_norm(cur, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_post_norm", il);
            // The residual is the joined attention and laurel row from before the norm, so the
            // block's result is a full row that altup_correct can compare with the prediction.
            cur = dade_add(ctx0, cur, attn_laurel);
            cb(cur, "attn_ffw_laurel_gated", il);

            dade_tensor * corrected = altup_correct(predictions, cur, il);

            // The scaled copy of stream 0 only feeds the per-layer branch; the stream passed on
            // below is the unscaled one.
            dade_tensor * first = dade_mul(ctx0, stream(corrected, 0), x.altup_correct_scale);
            first               = dade_gelu(ctx0, dade_mul_mat(ctx0, x.inp_gate, first));
            cb(first, "first_prediction_gated", il);
            // layer_slice computes its offset from il alone, so the slice has to exist before the
            // view is made.
            RODIV_GRAPH_CHECK_AS(il < int(per_layer->ne[2]), "idx < (int) x->ne[2]");
            first = dade_mul(ctx0, first, layer_slice(per_layer, il));
            cb(first, "first_prediction_scaled", il);
            first = build_norm(dade_mul_mat(ctx0, x.proj, first), x.post_norm, nullptr, LLM_NORM_RMS, il);
            cb(first, "first_prediction_out", il);

            dade_tensor * next = stream(corrected, 0);
            // With a single stream there is nothing to add to, and the view below would have no
            // depth.
            if (A > 1) {
                dade_tensor * rest = dade_view_3d(ctx0, corrected, n_embd, corrected->ne[1], A - 1, corrected->nb[1],
                                                  corrected->nb[2], corrected->nb[2]);
                // The one {n_embd, rows} result is broadcast over the later streams: with A = 4,
                // streams 1 to 3 each gain it and stream 0 does not.
                next               = dade_concat(ctx0, next, dade_add(ctx0, rest, first), 2);
            }
            next = build_cvec(next, il);
            cb(next, "l_out", il);
            streams = next;
        }

        // merge the streams back into one row at the first stream's magnitude
        dade_tensor * first_stream = stream(streams, 0);
        dade_tensor * target_out   = calc_magnitude(first_stream);
        dade_tensor * merged       = first_stream;
        for (int64_t i = 1; i < A; ++i) {
            dade_tensor * y = dade_mul_mat(ctx0, slice(m.altup_unembd_proj, i - 1), stream(streams, i));
            // As at the start, but the target is now the final length of stream 0, so no projected
            // stream outweighs it in the average.
            y               = dade_mul(ctx0, y, dade_div(ctx0, target_out, calc_magnitude(y)));
            cb(y, "altup_unembd", -1);
            merged = dade_add(ctx0, merged, y);
        }
        // The sum holds A rows of equal length, so this takes their mean: a factor of 0.25 for
        // four streams.
        merged = dade_scale(ctx0, merged, 1.0f / float(A));
        cb(merged, "unembd_merged", -1);

        // Rows cannot be dropped sooner, because each layer multiplies its streams with per-layer
        // inputs that hold one row per token of the micro-batch.
        merged = dade_get_rows(ctx0, merged, build_inp_out_ids());

        dade_tensor * cur = build_norm(merged, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is the normed row, before the head is applied.
        res->t_embd = cur;
        build_head(cur, true);
    }

    // matrix i of a stack {n, n, k}
    dade_tensor * slice(dade_tensor * w, int64_t i) const {
        // A view, not a copy: matrix i starts i * nb[2] bytes into the stack. The index is not
        // checked here, so callers must keep it below ne[2].
        return dade_view_2d(ctx0, w, w->ne[0], w->ne[1], w->nb[1], size_t(i) * w->nb[2]);
    }

    // stream i of {n_embd, rows, A}
    dade_tensor * stream(dade_tensor * s, int64_t i) const {
        return dade_view_2d(ctx0, s, s->ne[0], s->ne[1], s->nb[1], size_t(i) * s->nb[2]);
    }

    // layer il's rows of the per-layer inputs {P, rows, n_layer}
    dade_tensor * layer_slice(dade_tensor * per_layer, int il) const {
        return dade_view_2d(ctx0, per_layer, per_layer->ne[0], per_layer->ne[1], per_layer->nb[1],
                            size_t(il) * per_layer->nb[2]);
    }

    // The Euclidean length of each row: (3, 4) gives 5. The first dimension stays as size 1, so
    // the result broadcasts over a row when it is multiplied or divided.
    dade_tensor * calc_magnitude(dade_tensor * x) const { return dade_sqrt(ctx0, dade_sum_rows(ctx0, dade_sqr(ctx0, x))); }

    // {P, n_layer, rows} scaled by sqrt(P); one row serves given rows
    dade_tensor * build_inp_per_layer() const {
        dade_tensor * rows = build_inp_per_layer_rows();
        // Splits each looked-up row into its n_layer parts of P values. The row count comes from
        // the tensor and not from n_tokens, as it can be 1.
        rows               = dade_reshape_3d(ctx0, rows, P, n_layer, rows->ne[1]);
        return dade_scale(ctx0, rows, sqrtf(float(P)));
    }

    // {P, rows, n_layer}
    dade_tensor * project_per_layer_inputs(dade_tensor * inp, dade_tensor * per_layer) const {
        dade_tensor * proj = dade_mul_mat(ctx0, m.per_layer_model_proj, inp);
        proj               = dade_scale(ctx0, proj, 1.0f / sqrtf(float(n_embd)));
        // The split has to come before the norm, which then treats each layer's P values on their
        // own instead of the whole P * n_layer row.
        proj               = dade_reshape_3d(ctx0, proj, P, n_layer, n_tokens);
        proj               = build_norm(proj, m.per_layer_proj_norm, nullptr, LLM_NORM_RMS, -1);
        cb(proj, "per_layer_proj", -1);
        // The projection stands first because it has the full row count; a per-layer input of a
        // single row is broadcast onto it.
        proj = dade_scale(ctx0, dade_add(ctx0, proj, per_layer), 1.0f / sqrtf(2.0f));
        cb(proj, "inp_per_layer", -1);
        // Swaps rows and layers, then copies, so that one layer's rows lie together in memory and
        // layer_slice can return them as a plain 2D view.
        return dade_cont(ctx0, dade_permute(ctx0, proj, 0, 2, 1, 3));
    }

    // tanh of the routed, normed row: A values per row
    dade_tensor * altup_compute_router_modalities(dade_tensor * x, int il) const {
        const rodiv_model_gemma3n::layer_extra & e = m.extra[size_t(il)];
        dade_tensor * cur = build_norm(x, e.altup_router_norm, nullptr, LLM_NORM_RMS, il);
        // Dividing by n_embd offsets the growth of a sum over n_embd normed values; tanh then
        // bounds each router value between -1 and 1.
        cur               = dade_scale(ctx0, cur, 1.0f / float(n_embd));
        cur               = dade_tanh(ctx0, dade_mul_mat(ctx0, e.altup_router, cur));
        cb(cur, "modalities", il);
        return cur;
    }

    // stream j + sum over k of coefficient (k, j) x stream k
    dade_tensor * altup_predict(dade_tensor * streams, int il) const {
        const rodiv_model_gemma3n::layer_extra & e = m.extra[size_t(il)];
        RODIV_GRAPH_CHECK_AS(0 < int(streams->ne[2]), "idx < (int) x->ne[2]");
        const int64_t rows  = streams->ne[1];
        // The coefficients for all streams depend on stream 0 alone, and each row has its own set.
        dade_tensor * modal = altup_compute_router_modalities(stream(streams, 0), il);
        dade_tensor * coefs = build_lora_mm(e.altup_predict_coef, modal);
        cb(coefs, "all_coefs", il);
        // Each row's A * A values become a matrix whose column j holds the weights that make
        // stream j.
        coefs = dade_reshape_3d(ctx0, coefs, A, A, rows);
        // per row: {A, n_embd} (stream k's values along k) times {A, A}
        dade_tensor * by_row = dade_cont(ctx0, dade_permute(ctx0, streams, 1, 2, 0, 3));
        dade_tensor * mixed  = dade_mul_mat(ctx0, by_row, coefs);  // {n_embd, A, rows}
        // Returns to the {n_embd, rows, A} layout so that the sum below lines up stream by stream.
        mixed                = dade_cont(ctx0, dade_permute(ctx0, mixed, 0, 2, 1, 3));
        // The mix is a change on top of the streams, so zero coefficients leave them as they were.
        // With two streams holding 4 and 10, and weights 0.5 and 0 for stream 1, that stream
        // becomes 10 + 0.5 * 4 = 12.
        dade_tensor * out    = dade_add(ctx0, mixed, streams);
        cb(out, "predictions", il);
        return out;
    }

    // The router sees the activated row here, not a stream, so the coefficients follow the layer's
    // result. Suppose stream 0 was predicted as 2 and came out as 3: the innovation is 1, and a
    // stream predicted as 5 with coefficient 0.75 ends at 5.75.
    dade_tensor * altup_correct(dade_tensor * predictions, dade_tensor * activated, int il) const {
        const rodiv_model_gemma3n::layer_extra & e = m.extra[size_t(il)];
        const int64_t rows       = predictions->ne[1];
        dade_tensor * modal      = altup_compute_router_modalities(activated, il);
        dade_tensor * innovation = dade_sub(ctx0, activated, stream(predictions, 0));
        cb(innovation, "innovation", il);
        // Adds 1 to each coefficient, so a projection output of 0 passes the whole innovation on,
        // and -0.25 passes three quarters of it.
        dade_tensor * coefs = dade_scale_bias(ctx0, build_lora_mm(e.altup_correct_coef, modal), 1.0f, 1.0f);
        cb(coefs, "all_coefs", il);
        // {1, rows, A} against the innovation repeated over the streams
        coefs = dade_cont(ctx0, dade_permute(ctx0, dade_reshape_3d(ctx0, coefs, A, rows, 1), 2, 1, 0, 3));
        dade_tensor * spread = dade_repeat_4d(ctx0, innovation, n_embd, rows, A, 1);
        dade_tensor * out    = dade_add(ctx0, predictions, dade_mul(ctx0, spread, coefs));
        cb(out, "corrected", il);
        return out;
    }

    // laurel_l reduces the row to R values and laurel_r brings it back to n_embd. The branch adds
    // its own input again, which here is the normed row and not the active stream.
    dade_tensor * laurel(dade_tensor * x, const rodiv_model_gemma3n::layer_extra & e, int il) const {
        dade_tensor * cur = dade_mul_mat(ctx0, e.laurel_r, dade_mul_mat(ctx0, e.laurel_l, x));
        cur               = build_norm(cur, e.laurel_post_norm, nullptr, LLM_NORM_RMS, il);
        cur               = dade_add(ctx0, cur, x);
        cb(cur, "laurel_out", il);
        return cur;
    }

    // ReLU(x - (mean + 1.6448533 standard deviations)) per row
    dade_tensor * gaussian_topk(dade_tensor * x) const {
        const float   n    = float(x->ne[0]);
        dade_tensor * mean = dade_mean(ctx0, x);
        dade_tensor * dev  = dade_sub(ctx0, x, mean);
        // Divides by n - 1, the sample form of the deviation.
        dade_tensor * sd   = dade_sqrt(ctx0, dade_scale(ctx0, dade_sum_rows(ctx0, dade_sqr(ctx0, dev)), 1.0f / (n - 1.0f)));
        dade_tensor * cut  = dade_add(ctx0, mean, dade_scale(ctx0, sd, k_sparse_sigma));
        return dade_relu(ctx0, dade_sub(ctx0, x, cut));
    }

    // A layer with its own cache computes and passes Q, K and V; a sharing layer computes only Q
    // and reads K and V stored by its source layer. Q gets the same norm and rotation on both
    // paths, since it has to match keys that were prepared that way.
    dade_tensor * attention(const rodiv_layer & layer, dade_tensor * cur, dade_tensor * inp_pos,
                            llm_graph_input_attn_kv_iswa * inp_attn, int il) const {
        const int64_t n_head    = hparams.n_head(uint32_t(il));
        const int64_t n_head_kv = hparams.n_head_kv(uint32_t(il));
        if (hparams.has_kv(uint32_t(il))) {
            llm_graph_qkv qkv = build_qkv(layer, cur, hd, n_head, n_head_kv, il);
            dade_tensor * Q   = build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(Q, "Qcur_normed", il);
            dade_tensor * K = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(K, "Kcur_normed", il);
            // V has no learned weights: this only brings each head's values to unit RMS.
            dade_tensor * V = build_norm(qkv.v, nullptr, nullptr, LLM_NORM_RMS, il);
            cb(V, "Vcur_normed", il);
            // Rotation follows the norm, because the learned per-position weights of the norm
            // would otherwise act on rotated values and give a different result.
            Q = build_rope(Q, inp_pos, il);
            cb(Q, "Qcur_pos", il);
            K = build_rope(K, inp_pos, il);
            cb(K, "Kcur_pos", il);
            return build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, nullptr, nullptr,
                              hparams.f_attention_scale, il);
        }
        dade_tensor * Q;
        if (layer.wqkv) {
            dade_tensor * t = build_lora_mm(layer.wqkv, cur, layer.wqkv_s);
            // In a fused projection Q takes the first hd * n_head values of each row. The view
            // skips the K and V part, which leaves gaps between rows, so it is made contiguous
            // before the reshape.
            Q = dade_cont(ctx0, dade_view_2d(ctx0, t, hd * n_head, t->ne[1], t->nb[1], 0));
        } else {
            Q = build_lora_mm(layer.wq, cur, layer.wq_s);
        }
        cb(Q, "Qcur", il);
        // Splits the row into heads first, so the norm covers hd values at a time, as its weight
        // requires.
        Q = dade_reshape_3d(ctx0, Q, hd, n_head, Q->ne[1]);
        Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        cb(Q, "Qcur_normed", il);
        Q = build_rope(Q, inp_pos, il);
        cb(Q, "Qcur_pos", il);
        // The null K and V mark the layer as a reader of a shared cache.
        return build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, nullptr, nullptr, nullptr, nullptr, nullptr,
                          hparams.f_attention_scale, il);
    }
};

llm_graph_context * rodiv_model_gemma3n::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
