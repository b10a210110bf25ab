// Zudezo: every norm is a plain RMS norm without a weight. Each layer's
// input may first be rebuilt from earlier layer inputs (the multi-way
// connection: two weighted sums of the tapped inputs per token, one the
// layer's input, the other its residual stream; four taps go through the
// fused pre-mix operator, other counts through a multiply and a sum). V gains
// the token's value embedding through a per-head gate; Q and K are normalised
// and, on window layers only, rotated; the attention output loses its
// projection on the normalised V of its group (XSA) and is gated per head
// before the output projection; the residuals are scaled by learned
// factors; the logits may be capped by a sigmoid.
#include "models/zudezo.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

// Reads the settings and validates the tap table, which both load_arch_tensors and the graph index
// directly. Keys read with a trailing false are optional and keep the default set before them,
// where one is set here.
void rodiv_model_zudezo::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_SCALE, hp.f_attention_scale);
    ml.get_key(LLM_KV_ATTENTION_XSA_EPSILON, hp.f_xsa_eps, false);
    // Zeros mean no capping: the graph applies the sigmoid only if the first and third entries are
    // both nonzero.
    hp.final_logit_sigmoid_capping.fill(0.0f);
    ml.get_arr(LLM_KV_FINAL_LOGIT_SIGMOID_CAPPING, hp.final_logit_sigmoid_capping, false);

    hp.swa_type = RODIV_SWA_TYPE_STANDARD;
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    load_swa_pattern(ml, 4, false);
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        hp.rope_layers[il] = hp.swa_layers[il];
    }

    // A negative first entry marks a layer without taps, so the fill with -1 must come before the
    // read.
    hp.mudd_tap_indices.fill(-1);
    hp.mudd_tap_count = 0;
    ml.get_key(LLM_KV_MUDD_TAP_COUNT, hp.mudd_tap_count, false);
    const uint32_t taps = hp.mudd_tap_count;
    if (taps != 0) {
        // The tap table is flat, with one row of taps entries per layer: at 48 layers and 4 taps
        // it has 192 entries, and layer 10 owns 40 to 43. The product is formed in 64 bits so that
        // a large count cannot wrap around and pass the limit.
        if (taps > RODIV_MAX_LAYERS || uint64_t(hp.n_layer()) * taps > RODIV_MAX_LAYERS) {
            throw std::runtime_error(format("invalid limite mudd config: n_layer (%u) * n_mudd_taps (%u) exceeds "
                                            "RODIV_MAX_LAYERS (%d)",
                                            hp.n_layer(), taps, RODIV_MAX_LAYERS));
        }
        ml.get_key(LLM_KV_MUDD_FEED_FORWARD_LENGTH, hp.mudd_ff_length);
        ml.get_key_or_arr(LLM_KV_MUDD_TAP_INDICES, hp.mudd_tap_indices, hp.n_layer() * taps);
        // a layer taps only inputs that exist when it runs: its own and earlier ones
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            // The first entry decides for the whole row. If it is negative the layer runs
            // unconnected and the remaining entries are not looked at; otherwise each of them must
            // be valid.
            if (hp.mudd_tap_indices[il * taps] < 0) {
                continue;
            }
            for (uint32_t j = 0; j < taps; ++j) {
                const int32_t t = hp.mudd_tap_indices[il * taps + j];
                if (t < 0 || t > int32_t(il)) {
                    throw std::runtime_error(format("%s: layer %u taps layer input %d, outside 0 .. %u",
                                                    ml.llm_kv(LLM_KV_MUDD_TAP_INDICES).c_str(), il, t, il));
                }
            }
        }
    }
    type = llm_type_by_name(hp.n_layer() == 48 ? "1B" : "?B");
}

// Creates the tensors, several of them optional. The graph tests these pointers to decide which
// steps a layer runs, so an absent gate simply leaves its step out.
void rodiv_model_zudezo::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto & hp = hparams;
    RODIV_LOAD_CHECK(hp.n_embd_head_k == hp.n_embd_head_v);
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hd      = hp.n_embd_head_k;
    const int64_t taps    = hp.mudd_tap_count;

    tok_embd   = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    // One row per token, as wide as the whole V of layer 0, that is all its key-value heads side
    // by side.
    value_embd = create_tensor(tn(LLM_TENSOR_VALUE_EMBD, "weight"), { int64_t(hp.n_embd_v_gqa(0)), n_vocab }, 0);
    output     = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    // Without an output matrix of its own the model reuses the token embedding as its head.
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l      = layers[il];
        const int64_t n_head = hp.n_head(il);
        const int64_t n_q    = n_head * hd;
        const int64_t n_ff   = hp.n_ff(il);
        // the value rows are added to every layer's V
        RODIV_LOAD_CHECK(hp.n_embd_v_gqa(il) == hp.n_embd_v_gqa(0));
        // With V width and head width the same throughout, the number of key-value heads is also
        // equal across layers, which lets the graph shape the value rows once from layer 0.
        create_tensor_qkv(l, int(il), n_embd, n_q, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), 0);
        l.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        l.attn_gate      = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", il), { n_embd, n_head }, TENSOR_NOT_REQUIRED);
        l.attn_ve_gate   = create_tensor(tn(LLM_TENSOR_ATTN_VE_GATE, "weight", il),
                                         { n_embd, int64_t(hp.n_head_kv(il)) }, TENSOR_NOT_REQUIRED);
        l.attn_xsa_alpha = create_tensor(tn(LLM_TENSOR_ATTN_XSA_ALPHA, "weight", il), { n_head }, TENSOR_NOT_REQUIRED);
        // A single factor per residual, broadcast over all channels and tokens.
        l.attn_resid_scale = create_tensor(tn(LLM_TENSOR_ATTN_RESID_SCALE, "weight", il), { 1 }, 0);
        l.ffn_resid_scale  = create_tensor(tn(LLM_TENSOR_FFN_RESID_SCALE, "weight", il), { 1 }, 0);
        l.ffn_gate         = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down         = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up           = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        // The same test as in load_arch_hparams. Layers that fail it get no mudd tensors, and the
        // graph recognises them by the null mudd_up.
        if (taps != 0 && hp.mudd_tap_indices[il * taps] >= 0) {
            const int64_t n_mudd = hp.mudd_ff_length;
            l.mudd_down = create_tensor(tn(LLM_TENSOR_MUDD_DOWN, "weight", il), { n_embd, n_mudd }, 0);
            // Two weight sets come out for each token: the first taps values build the layer
            // input, the rest the residual. Four taps need eight outputs.
            l.mudd_up   = create_tensor(tn(LLM_TENSOR_MUDD_UP, "weight", il), { n_mudd, 2 * taps }, 0);
            l.mudd_up_b = create_tensor(tn(LLM_TENSOR_MUDD_UP, "bias", il), { 2 * taps }, 0);
        }
    }
}

// Overrides the frequencies the base class picks for the layer with the context-wide ones, so
// window layers use the same base and scale as any other. load_arch_hparams sets no separate
// window frequencies for this model.
rodiv_rope_params rodiv_model_zudezo::get_rope_params(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = rodiv_model::get_rope_params(cparams, il);
    p.freq_base         = cparams.rope_freq_base;
    p.freq_scale        = cparams.rope_freq_scale;
    return p;
}

// Sums the tapped inputs of each token with that token's weights. The stack is {n_embd, taps, T}
// and w is {taps, T}. The weights are used as they come, without a softmax, so they may be
// negative and need not add up to 1.
dade_tensor * rodiv_zudezo_tap_sum(dade_context * ctx, dade_tensor * stack, dade_tensor * w, bool fused) {
    const int64_t n_embd = stack->ne[0], taps = stack->ne[1], n_tokens = stack->ne[2];
    // The caller passes a view of half of each weight row, which has gaps in memory; the copy
    // makes it contiguous, as the reshape below requires.
    w                    = dade_cont(ctx, w);
    if (fused) {
        return dade_dsv4_hc_pre(ctx, stack, w);
    }
    // The leading dimension of 1 spreads each weight over all n_embd channels of its tap. With two
    // taps holding 4 and 8 in a channel and weights 0.25 and 0.75, the sum is 1 + 6 = 7.
    dade_tensor * m = dade_mul(ctx, stack, dade_reshape_3d(ctx, w, 1, taps, n_tokens));
    // The sum runs along the first dimension, so taps has to be moved there first.
    m               = dade_cont(ctx, dade_permute(ctx, m, 1, 0, 2, 3));  // {taps, n_embd, T}
    return dade_reshape_2d(ctx, dade_sum_rows(ctx, m), n_embd, n_tokens);
}

struct rodiv_model_zudezo::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK_AS(n_embd_head == int64_t(hparams.n_embd_head_k), "n_embd_head == hparams.n_embd_head_v()");
        // the value rows are looked up by token id
        RODIV_GRAPH_CHECK(ubatch.token != nullptr);
        const int64_t taps = hparams.mudd_tap_count;
        const float   eps  = norm_rms_eps;

        dade_tensor * inp = build_inp_embd(model.tok_embd, 1.0f);
        // The value rows are fetched once and shared by all layers; what differs is the gate each
        // layer puts on them.
        dade_tensor * ve  = dade_get_rows(ctx0, model.value_embd, res->t_tokens);
        ve                = dade_reshape_3d(ctx0, ve, n_embd_head, hparams.n_head_kv(0), n_tokens);
        cb(ve, "inp_ve", -1);
        // The embedding is normalised before the first layer, so a tap on index 0 reads this
        // normalised row and not the raw embedding.
        dade_tensor * x = dade_rms_norm(ctx0, inp, eps);
        cb(x, "inp_norm", -1);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv_iswa();
        dade_tensor * inp_out_ids = build_inp_out_ids();

        std::vector<dade_tensor *> entries(size_t(n_layer), nullptr);
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer     = model.layers[size_t(il)];
            const int64_t       n_head    = hparams.n_head(uint32_t(il));
            const int64_t       n_head_kv = hparams.n_head_kv(uint32_t(il));
            // Stored before the taps are read, because a layer may tap its own input. What is kept
            // is the input before the connection rebuilds it.
            entries[size_t(il)]           = x;

            dade_tensor * resid = x;
            if (layer.mudd_up) {
                // The weights depend on the current token: its normalised input passes through a
                // narrow GELU layer and comes out as 2 * taps numbers.
                dade_tensor * w = build_lora_mm(layer.mudd_down, dade_rms_norm(ctx0, x, eps));
                w               = dade_gelu_erf(ctx0, w);
                w               = dade_add(ctx0, build_lora_mm(layer.mudd_up, w), layer.mudd_up_b);
                cb(w, "mudd_w", il);
                dade_tensor * stack = nullptr;
                for (int64_t j = 0; j < taps; ++j) {
                    const int32_t t = hparams.mudd_tap_indices[size_t(il * taps + j)];
                    RODIV_GRAPH_CHECK_AS(t >= 0 && t <= il, "taps[j] >= 0 && taps[j] <= il");
                    // The middle dimension of 1 is the axis along which the taps are joined,
                    // giving {n_embd, taps, T} in the order of the table. That order must match
                    // the order of the weights.
                    dade_tensor * e = dade_reshape_3d(ctx0, entries[size_t(t)], n_embd, 1, n_tokens);
                    stack           = stack ? dade_concat(ctx0, stack, e, 1) : e;
                }
                const size_t es = dade_element_size(w);
                dade_tensor * wa = dade_view_2d(ctx0, w, taps, n_tokens, w->nb[1], 0);
                // Both views keep the full row stride and differ in their start. With 4 taps of
                // 4-byte floats a row takes 32 bytes and the residual half begins at byte 16.
                dade_tensor * wr = dade_view_2d(ctx0, w, taps, n_tokens, w->nb[1], es * size_t(taps));
                dade_tensor * a  = rodiv_zudezo_tap_sum(ctx0, stack, wa, taps == 4);
                cb(a, "mudd_attn", il);
                dade_tensor * r = rodiv_zudezo_tap_sum(ctx0, stack, wr, taps == 4);
                cb(r, "mudd_resid", il);
                // From here on the attention reads x while the addition after it uses resid;
                // without a connection the two are the same tensor.
                x     = a;
                resid = r;
            }

            dade_tensor * h = dade_rms_norm(ctx0, x, eps);
            cb(h, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, h, n_embd_head, n_head, n_head_kv, il);
            dade_tensor * V   = qkv.v;
            // The gate lies between 0 and 1 for each key-value head and token, and is computed
            // from the same normalised input h as Q, K and V.
            if (layer.attn_ve_gate) {
                dade_tensor * g = dade_sigmoid(ctx0, build_lora_mm(layer.attn_ve_gate, h));  // {n_head_kv, T}
                g               = dade_reshape_3d(ctx0, g, 1, n_head_kv, n_tokens);
                V               = dade_add(ctx0, V, dade_mul(ctx0, ve, g));
                cb(V, "Vcur_ve", il);
            }
            dade_tensor * Q = dade_rms_norm(ctx0, qkv.q, eps);
            dade_tensor * K = dade_rms_norm(ctx0, qkv.k, eps);
            cb(Q, "Qcur_normed", il);
            cb(K, "Kcur_normed", il);
            Q = build_rope(Q, inp_pos, il);
            K = build_rope(K, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);

            // No output projection is passed, so the heads come back side by side. The two steps
            // below work head by head, and layer.wo would mix the heads, so it is applied after
            // them.
            dade_tensor * o = build_attn(inp_attn, nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr, nullptr,
                                         hparams.f_attention_scale, il);
            cb(o, "attn_raw", il);
            // The number of query heads that share one key-value head: 12 heads over 4 give 3, so
            // heads 0 to 2 belong to the first.
            const int64_t group = n_head / n_head_kv;
            if (layer.attn_xsa_alpha) {
                dade_tensor * o4 = dade_reshape_4d(ctx0, dade_cont(ctx0, o), n_embd_head, group, n_head_kv, n_tokens);
                // V is taken after the value embedding was added, and scaled to unit length so
                // that the dot product below is the length of the output along V.
                dade_tensor * vh = dade_l2_norm(ctx0, dade_cont(ctx0, V), hparams.f_xsa_eps);
                vh               = dade_reshape_4d(ctx0, vh, n_embd_head, 1, n_head_kv, n_tokens);
                // V has one row per key-value head, so it is repeated for each query head of the
                // group.
                vh               = dade_repeat_4d(ctx0, vh, n_embd_head, group, n_head_kv, n_tokens);
                dade_tensor * dot = dade_sum_rows(ctx0, dade_mul(ctx0, o4, vh));  // {1, group, n_head_kv, T}
                dade_tensor * alpha = dade_reshape_4d(ctx0, layer.attn_xsa_alpha, 1, group, n_head_kv, 1);
                // Removes alpha times the part of the output that points along V. For an output
                // (3, 4) and a unit V of (1, 0), alpha 1 leaves (0, 4) and alpha 0.5 leaves (1.5,
                // 4).
                o4 = dade_sub(ctx0, o4, dade_mul(ctx0, vh, dade_mul(ctx0, dot, alpha)));
                o  = dade_reshape_2d(ctx0, o4, n_embd_head * n_head, n_tokens);
                cb(o, "attn_xsa", il);
            }
            if (layer.attn_gate) {
                dade_tensor * g  = dade_sigmoid(ctx0, build_lora_mm(layer.attn_gate, h));  // {n_head, T}
                dade_tensor * o3 = dade_reshape_3d(ctx0, dade_cont(ctx0, o), n_embd_head, n_head, n_tokens);
                o3               = dade_mul(ctx0, o3, dade_reshape_3d(ctx0, g, 1, n_head, n_tokens));
                o                = dade_reshape_2d(ctx0, o3, n_embd_head * n_head, n_tokens);
                cb(o, "attn_gated", il);
            }
            dade_tensor * attn = build_lora_mm(layer.wo, o, layer.wo_s);
            cb(attn, "attn_out", il);
            // The selection waits until the last layer's attention has seen all tokens. resid is
            // cut with attn so that the rows still match in the addition.
            if (il == int(n_layer) - 1) {
                attn  = dade_get_rows(ctx0, attn, inp_out_ids);
                resid = dade_get_rows(ctx0, resid, inp_out_ids);
            }
            // The learned factor scales the residual side, not the new output; the feed-forward
            // step below does the same with y.
            dade_tensor * y = dade_add(ctx0, dade_mul(ctx0, resid, layer.attn_resid_scale), attn);
            cb(y, "attn_resid", il);
            dade_tensor * fn = dade_rms_norm(ctx0, y, eps);
            cb(fn, "ffn_norm", il);
            dade_tensor * f = build_ffn(fn, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr,
                                        layer.ffn_down, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(f, "ffn_out", il);
            // This x becomes the next layer's entry, so later taps see the control vector as well.
            x = build_cvec(dade_add(ctx0, dade_mul(ctx0, y, layer.ffn_resid_scale), f), il);
            cb(x, "l_out", il);
        }

        dade_tensor * cur = dade_rms_norm(ctx0, x, eps);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        const auto & cap = hparams.final_logit_sigmoid_capping;
        // Computes cap[0] * sigmoid((logit + cap[1]) / cap[2]). With values 30, 0 and 10, a logit
        // of 0 becomes 15 and a logit of 10 about 21.9, always below 30. The test also keeps
        // cap[2] from being a zero divisor.
        if (cap[0] != 0.0f && cap[2] != 0.0f) {
            cur = dade_scale(ctx0, dade_sigmoid(ctx0, dade_scale_bias(ctx0, cur, 1.0f / cap[2], cap[1] / cap[2])),
                             cap[0]);
        }
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_zudezo::build_arch_graph(const llm_graph_params & params) const {
    // The graph is built in full by the constructor; release then hands it to the caller, who owns
    // it.
    return std::make_unique<graph>(params).release();
}
