// Laguna's hyper-parameters, tensors and graph. The attention gate's width
// is read from the file before the tensor is made, so each layer gates per
// head or per element as stored; any other width is refused by name.
#include "models/laguna.h"

#include "models/exaone.h"

#include "rodiv-graph-context.h"
#include "rodiv-impl.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// Loads a decoder whose layers may differ in head count, gate width and feed-forward kind, and
// builds its graph. load_arch_hparams settles the defaults and the window type, load_arch_tensors
// shapes each layer from them, and build_arch_graph picks one of two graph variants by that window
// type. The graph repeats the loader's per-layer choices, by layer index for dense or expert
// blocks and by the stored tensor's width for the gate, so both sides must stay in step.
// get_rope_params separately gives window layers rotation settings of their own.
rodiv_rope_params rodiv_model_laguna::get_rope_params(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = rodiv_model::get_rope_params(cparams, il);
    // Full layers keep what the base method returned, including any YaRN settings. The base
    // frequency and scale of window layers are not set here: load_arch_hparams stores them in the
    // rope fields ending in _swa.
    if (hparams.is_swa(uint32_t(il))) {
        // window layers rotate at their own base and scale 1, never extended
        p.n_ctx_orig  = int32_t(hparams.n_ctx_train);
        // An extension factor of 0 switches the YaRN correction off, and an attention factor of 1
        // leaves the magnitude of the rotated values alone.
        p.ext_factor  = 0.0f;
        p.attn_factor = 1.0f;
        p.beta_fast   = 0.0f;
        p.beta_slow   = 0.0f;
    }
    return p;
}

// Keys read with a final false are optional, and a missing one leaves the field as it was.
// Defaults are therefore either set before the read or filled in after it by a test for 0.
void rodiv_model_laguna::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_FAST, hp.yarn_beta_fast, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_SLOW, hp.yarn_beta_slow, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
    if (hp.expert_gating_func == 0) {
        hp.expert_gating_func = RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID;
    }
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    hp.n_expert_shared = 1;
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    // The shared experts are stored and run as one wide block, so without a width in the file
    // theirs are added up: an expert width of 512 and 2 shared experts give 1024. A width given in
    // the file wins.
    if (hp.n_ff_shexp == 0) {
        hp.n_ff_shexp = hp.n_ff_exp(0) * hp.n_expert_shared;
    }
    // Cleared before the optional read, so that a file without the key counts as having no window.
    hp.n_swa = 0;
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    if (hp.n_swa != 0) {
        hp.swa_type = RODIV_SWA_TYPE_STANDARD;
        // With a period of 4 and the full layer first, layers 0, 4 and 8 are full and 1 to 3 and 5
        // to 7 use the window.
        load_swa_pattern(ml, 4, true);
        // The window base starts as a copy of the full layers' base, and the optional key may then
        // replace it; read in the other order, the copy would overwrite the file's value.
        hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
        hp.rope_freq_scale_train_swa = 1.0f;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
        ml.get_key(LLM_KV_ROPE_DIMENSION_COUNT_SWA, hp.n_rot_swa, false);
    } else {
        hp.swa_type = RODIV_SWA_TYPE_NONE;
    }
    const uint32_t n = hp.n_layer();
    type = llm_type_by_name(n == 40 ? "30B.A3B" : n == 48 ? "118B.A8B" : n == 70 ? "230B.A10B" : "?B");
}

void rodiv_model_laguna::load_arch_tensors(rodiv_model_loader & ml) {
    require_whole_stage();
    RODIV_LOAD_CHECK(hparams.n_embd_head_v == hparams.n_embd_head_k);
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t hk      = hp.n_embd_head_k;
    const int64_t hv      = hp.n_embd_head_v;
    const int64_t n_ff    = hp.n_ff(0);

    rodiv_exaone_head(*this);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l  = layers[il];
        const int     i  = int(il);
        // Head counts are taken per layer, so the projection widths can change from one layer to
        // the next; the graph asks for the same per-layer counts.
        const int64_t nh = hp.n_head(il), nkv = hp.n_head_kv(il);
        l.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        create_tensor_qkv(l, i, n_embd, nh * hk, nkv * hk, nkv * hv, 0);
        l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { nh * hk, n_embd }, 0);
        l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { hk }, 0);
        l.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { hk }, 0);
        const std::string gate_name = tn(LLM_TENSOR_ATTN_GATE, "weight", i);
        int64_t           g         = nh;
        // ne[1] is the gate's output width. With 64 heads of 128 values, 64 means one gate per
        // head and 8192 one per element, while 128 is refused. Without metadata g stays at the
        // per-head width for create_tensor to look for.
        if (const dade_tensor * meta = ml.get_tensor_meta(gate_name.c_str())) {
            g = meta->ne[1];
            if (g != nh && g != nh * hk) {
                throw std::runtime_error(format("Laguna: unexpected attention gate width %lld at layer %d (expected "
                                                "%lld per-head or %lld per-element)",
                                                (long long) g, i, (long long) nh, (long long) (nh * hk)));
            }
        }
        l.wq_gate  = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", i), { n_embd, g }, 0);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        // Lead layers get the dense tensors and skip the rest of the loop body, so the expert
        // checks below apply only from the first expert layer on: a file whose layers are all
        // dense passes with n_expert at 0.
        if (il < hp.n_layer_dense_lead) {
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            continue;
        }
        if (hp.n_expert == 0) {
            throw std::runtime_error("Laguna: n_expert must be > 0 on an expert layer");
        }
        if (hp.n_expert_used(il) == 0) {
            throw std::runtime_error("Laguna: n_expert_used must be > 0 on an expert layer");
        }
        const int64_t x   = hp.n_expert;
        // The expert width of layer 0 serves all expert layers, even when the file gives an array.
        const int64_t e   = hp.n_ff_exp(0);
        const int64_t s   = hp.n_ff_shexp;
        l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, x }, 0);
        l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { x }, 0);
        l.ffn_gate_exps   = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, e, x }, 0);
        l.ffn_up_exps     = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, e, x }, 0);
        l.ffn_down_exps   = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { e, n_embd, x }, 0);
        l.ffn_gate_shexp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, s }, 0);
        l.ffn_up_shexp    = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, s }, 0);
        l.ffn_down_shexp  = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { s, n_embd }, 0);
    }
}

template <bool iswa> struct rodiv_model_laguna::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t hd          = hparams.n_embd_head_k;  // (checked at load)
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        // The two builders serve different cache layouts. if constexpr discards the unused branch,
        // so the lambda has a single return type in each variant and auto can take either pointer.
        auto *        inp_attn    = [&] {
            if constexpr (iswa) {
                return build_attn_inp_kv_iswa();
            } else {
                return build_attn_inp_kv();
            }
        }();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   kq_scale    = 1.0f / sqrtf(float(hd));
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            const int64_t       nh    = hparams.n_head(uint32_t(il));
            dade_tensor *       x     = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(x, "attn_norm", il);
            llm_graph_qkv qkv  = build_qkv(layer, x, hd, nh, hparams.n_head_kv(uint32_t(il)), il);
            // The gate is projected from the same normed input as the queries, keys and values,
            // not from the attention result, and is applied only once that result exists.
            dade_tensor * gate = build_lora_mm(layer.wq_gate, x);
            cb(gate, "attn_gate_proj", il);
            qkv.q = build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(qkv.q, "Qcur_normed", il);
            qkv.k = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(qkv.k, "Kcur_normed", il);
            qkv.q = build_rope(qkv.q, inp_pos, il);
            qkv.k = build_rope(qkv.k, inp_pos, il);
            cb(qkv.q, "Qcur_rope", il);
            cb(qkv.k, "Kcur_rope", il);
            // The output projection is passed as null on purpose: the gate has to scale the
            // separate heads before wo mixes them, so wo is applied by hand after the gating.
            dade_tensor * a = build_attn(inp_attn, nullptr, nullptr, nullptr, qkv.q, qkv.k, qkv.v, nullptr, nullptr,
                                         nullptr, kq_scale, il);
            cb(a, "attn_out", il);
            // Softplus, ln(1 + e^v), keeps the gate positive but does not cap it at 1: v = 0 gives
            // about 0.69 and v = 2 about 2.13, so a head can be strengthened as well as damped.
            gate = dade_softplus(ctx0, gate);
            cb(gate, "attn_gate_softplus", il);
            // With one gate per head, a is split into [hd, nh, T] and the gate shaped [1, nh, T],
            // so one value is broadcast over the hd elements of its head. The result is flattened
            // again because wo expects rows of hd * nh values. A per-element gate already has that
            // width and multiplies directly.
            if (layer.wq_gate->ne[1] == nh) {
                const int64_t T = a->ne[1];
                a = dade_mul(ctx0, dade_reshape_3d(ctx0, a, hd, nh, T), dade_reshape_3d(ctx0, gate, 1, nh, T));
                a = dade_reshape_2d(ctx0, a, hd * nh, T);
            } else {
                a = dade_mul(ctx0, a, gate);
            }
            cb(a, "attn_gated", il);
            a = build_lora_mm(layer.wo, a, layer.wo_s);
            cb(a, "attn_o_proj", il);
            // The last layer keeps only the rows with a requested output; a and inpL must be cut
            // alike for the residual add.
            if (il == int(n_layer) - 1) {
                a    = dade_get_rows(ctx0, a, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, a, inpL);
            cb(ffn_inp, "ffn_inp", il);
            dade_tensor * y = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(y, "ffn_norm", il);
            dade_tensor * f = nullptr;
            // This test must match the one in load_arch_tensors, since a lead layer has no expert
            // tensors and an expert layer no dense ones.
            if (uint32_t(il) < hparams.n_layer_dense_lead) {
                f = build_ffn(y, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                              nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            } else {
                f = build_moe_ffn(y, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                                  layer.ffn_exp_probs_b, n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU,
                                  hparams.expert_weights_norm, hparams.expert_weights_scale,
                                  rodiv_expert_gating_func_type(hparams.expert_gating_func), il);
                cb(f, "ffn_moe_out", il);
                dade_tensor * s = build_ffn(y, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr,
                                            nullptr, layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU,
                                            LLM_FFN_PAR, il);
                cb(s, "ffn_shexp", il);
                // Routed and shared experts read the same y and are summed, with
                // expert_weights_scale passed to the routed part alone.
                f = dade_add(ctx0, f, s);
            }
            cb(f, "ffn_out", il);
            inpL = build_cvec(dade_add(ctx0, f, ffn_inp), il);
            cb(inpL, "l_out", il);
        }
        build_rms_head(inpL);
    }
};

llm_graph_context * rodiv_model_laguna::build_arch_graph(const llm_graph_params & params) const {
    if (hparams.swa_type == RODIV_SWA_TYPE_STANDARD) {
        return std::make_unique<graph<true>>(params).release();
    }
    return std::make_unique<graph<false>>(params).release();
}
