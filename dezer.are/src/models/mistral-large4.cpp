// Mistral Large 4: hyper-parameters, tensors and the sparse latent graph
// (models/mistral-large4.h).
#include "models/mistral-large4.h"

#include "models/deepseek2-graph.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

static std::string kv_source_error(uint32_t src, uint32_t il) {
    return "invalid KV source layer " + std::to_string(src) + " for layer " + std::to_string(il);
}

void rodiv_model_mistral_large4::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    const uint32_t  nl = hp.n_layer();
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, nl, true);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q, false);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.key_length_mla);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.value_length_mla);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);

    hp.indexer_full_layers.fill(1);
    ml.get_key_or_arr(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_full_layers, nl, false);
    if (nl > 0 && !hp.is_indexer_full(0)) {
        throw std::runtime_error("the first layer must have a full indexer");
    }
    ml.get_key_or_arr(LLM_KV_ATTENTION_ROPE_PATTERN, hp.rope_layers, nl, false);
    ml.get_key_or_arr(LLM_KV_ATTENTION_KV_SOURCE_MAP, hp.kv_source_arr, nl, false);
    for (uint32_t il = 0; il < nl; ++il) {
        const uint32_t src = hp.kv_source(il);
        if (src > il || !hp.has_kv(src) || hp.has_rope(src) != hp.has_rope(il)) {
            throw std::runtime_error(kv_source_error(src, il));
        }
    }

    hp.f_final_logit_softcapping = 0.0f;
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    // a cap of infinity or NaN would turn every logit into NaN
    if (!std::isfinite(hp.f_final_logit_softcapping)) {
        throw std::runtime_error("mistral-large4: final_logit_softcapping must be finite");
    }
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, hp.rope_yarn_log_mul, false);

    // the scalable-softmax input: log(position + 1) once the graph takes 1 off
    hp.n_attn_temp_length = 1;
    hp.f_attn_temp_scale  = 1.0f;
    hp.f_attn_temp_offset = 0.0f;
    type                  = llm_type_by_name("?B");
}

void rodiv_model_mistral_large4::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const rodiv_hparams & hp = hparams;
    if (!hp.is_mla()) {
        throw std::runtime_error("MISTRAL_LARGE4 architecture requires MLA");
    }
    const int64_t E     = hp.n_embd;
    const int64_t V     = vocab.n_tokens();
    const int64_t H     = hp.n_head(0);
    const int64_t n_rot = hp.n_rot;
    const int64_t R     = hp.n_lora_kv;
    const int64_t hk    = hp.n_embd_head_k_mla();
    const int64_t hv    = hp.n_embd_head_v_mla();
    const int64_t Hi    = hp.indexer_n_head;
    const int64_t Di    = hp.indexer_head_size;
    // widths the graph and the two caches are built from, refused here
    // rather than at the first graph
    RODIV_LOAD_CHECK(hk - n_rot >= 1);
    RODIV_LOAD_CHECK(hp.n_head_kv(0) == 1);
    RODIV_LOAD_CHECK(hp.n_embd_head_k == hp.n_lora_kv + hp.n_rot);
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_lora_kv);
    RODIV_LOAD_CHECK(Hi > 0 && Di > 0 && hp.indexer_top_k > 0);
    RODIV_LOAD_CHECK(n_rot <= Di);

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { E, V }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { E }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { E, V }, 0);

    extra.assign(hp.n_layer(), layer_extra{});
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l  = layers[il];
        layer_extra & x  = extra[il];
        const int64_t p  = hp.has_rope(il) ? n_rot : 0;
        const int     i  = int(il);
        l.rope_freqs     = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", i), { n_rot / 2 },
                                         il != 0 ? TENSOR_DUPLICATED : 0);
        l.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { E }, 0);
        l.wq             = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", i), { E, H * hk }, 0);
        if (hp.has_kv(il)) {
            l.wkv_a_mqa      = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_MQA, "weight", i), { E, p + R }, 0);
            l.attn_kv_a_norm = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", i), { R }, 0);
        }
        l.wk_b           = create_tensor(tn(LLM_TENSOR_ATTN_K_B, "weight", i), { hk - p, R, H }, 0);
        l.wv_b           = create_tensor(tn(LLM_TENSOR_ATTN_V_B, "weight", i), { R, hv, H }, 0);
        l.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { H * hv, E }, 0);
        x.attn_ssmax     = create_tensor(tn(LLM_TENSOR_ATTN_SSMAX, "weight", i), { H }, 0);
        x.attn_ssmax_b   = create_tensor(tn(LLM_TENSOR_ATTN_SSMAX, "bias", i), { H }, 0);
        if (hp.is_indexer_full(il)) {
            x.indexer_q_norm   = create_tensor(tn(LLM_TENSOR_INDEXER_Q_NORM, "weight", i), { E }, 0);
            x.indexer_q_norm_b = create_tensor(tn(LLM_TENSOR_INDEXER_Q_NORM, "bias", i), { E }, 0);
            l.indexer_attn_q_b = create_tensor(tn(LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", i), { E, Di * Hi }, 0);
            l.indexer_attn_k   = create_tensor(tn(LLM_TENSOR_INDEXER_ATTN_K, "weight", i), { E, Di }, 0);
            l.indexer_k_norm   = create_tensor(tn(LLM_TENSOR_INDEXER_K_NORM, "weight", i), { Di }, 0);
            l.indexer_k_norm_b = create_tensor(tn(LLM_TENSOR_INDEXER_K_NORM, "bias", i), { Di }, 0);
            l.indexer_proj     = create_tensor(tn(LLM_TENSOR_INDEXER_PROJ, "weight", i), { E, Hi }, 0);
            x.indexer_ssmax    = create_tensor(tn(LLM_TENSOR_INDEXER_SSMAX, "weight", i), { Hi }, 0);
            x.indexer_ssmax_b  = create_tensor(tn(LLM_TENSOR_INDEXER_SSMAX, "bias", i), { Hi }, 0);
        }
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { E }, 0);
        if (il < hp.n_layer_dense_lead) {
            const int64_t F = hp.n_ff(il);
            l.ffn_gate      = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { E, F }, 0);
            l.ffn_down      = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { F, E }, 0);
            l.ffn_up        = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { E, F }, 0);
            continue;
        }
        if (hp.n_expert == 0) {
            throw std::runtime_error("n_expert must be > 0");
        }
        if (hp.n_expert_used(il) == 0) {
            throw std::runtime_error("n_expert_used must be > 0");
        }
        const int64_t X  = hp.n_expert;
        const int64_t Fe = hp.n_ff_exp(il);
        const int64_t Fs = Fe * hp.n_expert_shared;
        l.ffn_gate_inp   = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { E, X }, 0);
        l.ffn_gate_exps  = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { E, Fe, X }, 0);
        l.ffn_down_exps  = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { Fe, E, X }, 0);
        l.ffn_up_exps    = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { E, Fe, X }, 0);
        l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { E, Fs }, 0);
        l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { Fs, E }, 0);
        l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { E, Fs }, 0);
    }
}

rodiv_rope_params rodiv_model_mistral_large4::get_rope_params_indexer(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = get_rope_params(cparams, il);
    p.n_nope            = 0;
    p.freq_base         = cparams.rope_freq_base;
    p.freq_scale        = cparams.rope_freq_scale;
    return p;
}

struct rodiv_model_mistral_large4::graph : deepseek2_graph_base {
    graph(const llm_graph_params & params, const rodiv_model_mistral_large4 & m) : deepseek2_graph_base(params) {
        RODIV_GRAPH_CHECK_AS(hparams.is_mla(), "hparams.is_mla()");
        RODIV_GRAPH_CHECK_AS(hparams.n_rot <= hparams.indexer_head_size, "n_rot <= n_embd_indexer_head");
        const int64_t H     = hparams.n_head(0);
        const int64_t hk    = hparams.n_embd_head_k_mla();
        const int64_t n_rot = hparams.n_rot;
        expert_scales       = true;

        dade_tensor * inpL = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * pos  = build_inp_pos();
        ssmax_pos          = dade_scale_bias(ctx0, build_inp_attn_scale(), 1.0f, -1.0f);
        cb(ssmax_pos, "ssmax_pos", -1);
        llm_graph_input_attn_k_dsa * inp_dsa = build_attn_inp_k_dsa();
        dade_tensor *                out_ids = build_inp_out_ids();
        // the final rows wanted whole: every row runs through every layer
        const auto & flags         = cparams.embd_layer_inp_flags;
        const bool   capture_final = flags.size() > size_t(n_layer) && flags[size_t(n_layer)] &&
                                   res->t_layer_inp.size() > size_t(n_layer);
        dade_tensor * sel = nullptr;

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            const layer_extra & x     = m.extra[size_t(il)];
            const bool          rope  = hparams.has_rope(uint32_t(il));
            const int64_t       p     = rope ? n_rot : 0;
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            if (hparams.is_indexer_full(uint32_t(il))) {
                sel = build_indexer_ml4(layer, x, cur, pos, inp_dsa, il);
            } else {
                RODIV_GRAPH_CHECK_AS(sel, "sel && \"shared indexer layer must follow a previous full indexer layer\"");
            }
            cb(sel, "top_k", il);

            dade_tensor * q = build_lora_mm(layer.wq, cur, layer.wq_s);
            cb(q, "q", il);
            q               = dade_reshape_3d(ctx0, q, hk, H, n_tokens);
            const size_t es = dade_element_size(q);
            dade_tensor * q_nope = dade_view_3d(ctx0, q, hk - p, H, n_tokens, q->nb[1], q->nb[2], 0);
            cb(q_nope, "q_nope", il);
            dade_tensor * q_abs = dade_permute(ctx0, q_nope, 0, 2, 1, 3);
            cb(q_abs, "q_nope_perm", il);
            q_abs = dade_mul_mat(ctx0, layer.wk_b, q_abs);
            cb(q_abs, "q_nope_absorbed", il);
            q_abs = dade_permute(ctx0, q_abs, 0, 2, 1, 3);
            cb(q_abs, "q_nope_absorbed_perm", il);
            dade_tensor * Q = nullptr;
            if (rope) {
                dade_tensor * q_pe =
                    dade_view_3d(ctx0, q, n_rot, H, n_tokens, q->nb[1], q->nb[2], es * size_t(hk - n_rot));
                q_pe = build_rope(q_pe, pos, il);
                cb(q_pe, "q_pe", il);
                Q = dade_concat(ctx0, q_abs, q_pe, 0);
            } else {
                Q = dade_pad(ctx0, dade_cont(ctx0, q_abs), int(n_rot), 0, 0, 0);
            }
            cb(Q, "Qcur", il);
            Q = dade_mul(ctx0, Q, ssmax_factor(x.attn_ssmax, x.attn_ssmax_b, H));
            cb(Q, "Qcur_ssmax", il);

            dade_tensor * K = nullptr;
            dade_tensor * V = nullptr;
            if (hparams.has_kv(uint32_t(il))) {
                std::tie(K, V) = build_latent_ml4(layer, cur, pos, rope, il);
            }
            cur = build_attn(inp_dsa, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, nullptr, layer.wv_b, sel,
                             1.0f / sqrtf(float(hk)), il);
            cb(cur, "attn_out", il);

            if (il == int(n_layer) - 1 && !capture_final) {
                cur  = dade_get_rows(ctx0, cur, out_ids);
                inpL = dade_get_rows(ctx0, inpL, out_ids);
            }
            inpL = build_ffn_half(layer, cur, inpL, il);
        }
        if (capture_final) {
            res->t_layer_inp[size_t(n_layer)] = inpL;
        }
        if (capture_final || n_layer == 0) {
            inpL = dade_get_rows(ctx0, inpL, out_ids);
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur         = dade_mul_mat(ctx0, model.output, cur);
        cur         = build_softcap(cur, hparams.f_final_logit_softcapping);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }

    dade_tensor * ssmax_pos = nullptr;  // log(position + 1) per token, {1, 1, n_tokens}

    // The scalable-softmax factor of each head and token, ssmax_pos w + b,
    // as {1, n, n_tokens}.
    dade_tensor * ssmax_factor(dade_tensor * w, dade_tensor * b, int64_t n) const {
        dade_tensor * f = dade_repeat_4d(ctx0, dade_reshape_3d(ctx0, w, 1, n, 1), 1, n, n_tokens, 1);
        f               = dade_mul(ctx0, f, ssmax_pos);
        return dade_add(ctx0, f, dade_reshape_3d(ctx0, b, 1, n, 1));
    }

    // The lightning indexer of a full layer: queries from the layer-normed
    // input scaled per index head, one layer-normed key, both turned on
    // rotary layers, then the selection shared with the DeepSeek kin.
    dade_tensor * build_indexer_ml4(const rodiv_layer & layer, const layer_extra & x, dade_tensor * cur,
                                    dade_tensor * pos, llm_graph_input_attn_k_dsa * inp, int il) const {
        const int64_t Hi = hparams.indexer_n_head;
        const int64_t Di = hparams.indexer_head_size;
        dade_tensor * iq = build_norm(cur, x.indexer_q_norm, x.indexer_q_norm_b, LLM_NORM, il);
        cb(iq, "indexer_q_norm", il);
        iq = dade_mul_mat(ctx0, layer.indexer_attn_q_b, iq);
        cb(iq, "indexer_q", il);
        iq = dade_reshape_3d(ctx0, iq, Di, Hi, n_tokens);
        iq = dade_mul(ctx0, iq, ssmax_factor(x.indexer_ssmax, x.indexer_ssmax_b, Hi));
        cb(iq, "indexer_q_ssmax", il);
        dade_tensor * ik = dade_mul_mat(ctx0, layer.indexer_attn_k, cur);
        cb(ik, "indexer_k", il);
        ik = build_norm(ik, layer.indexer_k_norm, layer.indexer_k_norm_b, LLM_NORM, il);
        cb(ik, "indexer_k", il);
        ik = dade_reshape_3d(ctx0, ik, Di, 1, n_tokens);
        if (hparams.has_rope(uint32_t(il))) {
            iq = build_rope_indexer(iq, pos, il);
            cb(iq, "indexer_q", il);
            ik = build_rope_indexer(ik, pos, il);
            cb(ik, "indexer_k", il);
        }
        dade_tensor * w = dade_mul_mat(ctx0, layer.indexer_proj, cur);
        cb(w, "indexer_weights", il);
        return select_top_k(iq, ik, w, inp, il);
    }

    // The key and value of a layer owning its latent cache: the normed
    // latent, with its turned rotary part on rotary layers and zeros on
    // the others.
    std::pair<dade_tensor *, dade_tensor *> build_latent_ml4(const rodiv_layer & layer, dade_tensor * cur,
                                                             dade_tensor * pos, bool rope, int il) const {
        const int64_t R     = hparams.n_lora_kv;
        const int64_t n_rot = hparams.n_rot;
        dade_tensor * c     = build_lora_mm(layer.wkv_a_mqa, cur);
        cb(c, "kv_cmpr_pe", il);
        dade_tensor * kv = dade_view_2d(ctx0, c, R, n_tokens, c->nb[1], 0);
        kv               = build_norm(kv, layer.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
        cb(kv, "kv_cmpr", il);
        kv = dade_reshape_3d(ctx0, kv, R, 1, n_tokens);
        cb(kv, "kv_cmpr_reshape", il);
        dade_tensor * K = nullptr;
        if (rope) {
            dade_tensor * k_pe =
                dade_view_3d(ctx0, c, n_rot, 1, n_tokens, c->nb[1], c->nb[1], dade_element_size(c) * size_t(R));
            k_pe = build_rope(k_pe, pos, il);
            cb(k_pe, "k_pe", il);
            K = dade_concat(ctx0, kv, k_pe, 0);
        } else {
            K = dade_pad(ctx0, kv, int(n_rot), 0, 0, 0);
        }
        cb(K, "Kcur", il);
        cb(kv, "Vcur", il);
        return { K, kv };
    }
};

llm_graph_context * rodiv_model_mistral_large4::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params, *this).release();
}
