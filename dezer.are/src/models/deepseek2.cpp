// DeepSeek-V2 and DeepSeek-V2 OCR: hyper-parameters, tensors, the latent
// attention graph and the NextN block's MTP graph.
#include "models/deepseek2.h"

#include "models/nextn.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

float rodiv_deepseek2_kq_scale(float freq_scale, float attn_factor, float yarn_log_mul, uint32_t n_embd_head_k_mla) {
    const float x      = logf(1.0f / freq_scale);
    const float mscale = attn_factor * (1.0f + 0.1f * x);
    const float s      = (1.0f + 0.1f * yarn_log_mul * x) * mscale;
    return s * s / sqrtf(float(n_embd_head_k_mla));
}

// -- hyper-parameters --

// The keys both classes read for their expert layers.
static void load_expert_keys(rodiv_model_loader & ml, rodiv_hparams & hp) {
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
}

void rodiv_model_deepseek2::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp      = hparams;
    uint32_t        n_vocab = 0;
    if (!ml.get_key(LLM_KV_VOCAB_SIZE, n_vocab, false)) {
        ml.get_arr_n(LLM_KV_TOKENIZER_TOKENS, n_vocab, false);
    }
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    const uint32_t nl = hp.n_layer();
    // the two layouts whose files carry no query rank use the plain query
    const bool plain_q = nl == 26 || nl == 27 || (nl == 48 && n_vocab == 128256);
    if (!plain_q) {
        ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    }
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.key_length_mla, false);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.value_length_mla, false);
    load_expert_keys(ml, hp);
    if (hp.expert_gating_func == RODIV_EXPERT_GATING_FUNC_TYPE_NONE) {
        hp.expert_gating_func = (nl == 47 || nl == 48) && n_vocab == 154880 ? RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID
                                                                            : RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX;
    }
    float log_mul = 0.0f;
    if (ml.get_key(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, log_mul, false)) {
        // files store the multiplier a tenth of the factor the scale uses
        hp.rope_yarn_log_mul = log_mul / 0.1f;
    }
    ml.get_key(LLM_KV_ATTENTION_TEMPERATURE_SCALE, hp.f_attn_temp_scale, false);
    ml.get_key(LLM_KV_ATTENTION_TEMPERATURE_LENGTH, hp.n_attn_temp_length, false);

    switch (nl) {
        case 27: type = llm_type_by_name("16B"); break;
        case 47: type = llm_type_by_name("30B.A3B"); break;
        case 60: type = llm_type_by_name("236B"); break;
        case 61: type = llm_type_by_name("671B"); break;
        default: type = 0; break;
    }
}

void rodiv_model_deepseek2ocr::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    load_expert_keys(ml, hparams);
    if (hparams.expert_gating_func == RODIV_EXPERT_GATING_FUNC_TYPE_NONE) {
        hparams.expert_gating_func = RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX;
    }
    type = hparams.n_layer() == 12 ? llm_type_by_name("3B") : 0;
}

// -- tensors --

// The expert half of layer il: router, bias, experts and shared experts;
// the expert counts are checked before any width uses them.
static void expert_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int flags, bool & checked) {
    const auto &  hp       = m.hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_expert = hp.n_expert;
    const int64_t n_ff_exp = hp.n_ff_exp(0);
    const int64_t n_ff_sh  = n_ff_exp * hp.n_expert_shared;
    // before the router, whose width a missing count would make 0
    if (!checked) {
        if (n_expert == 0) {
            throw std::runtime_error("n_expert must be > 0");
        }
        if (hp.n_expert_used(uint32_t(il)) == 0) {
            throw std::runtime_error("n_expert_used must be > 0");
        }
        checked = true;
    }
    l.ffn_gate_inp = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, flags);
    l.ffn_exp_probs_b =
        m.create_tensor(m.tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { n_expert }, flags | m.TENSOR_NOT_REQUIRED);
    l.ffn_down_exps = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_exp, n_embd, n_expert }, flags);
    m.create_tensor_gate_up_exps(l, il, n_embd, n_ff_exp, n_expert, flags);
    l.ffn_gate_shexp = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, n_ff_sh }, flags);
    l.ffn_up_shexp   = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, n_ff_sh }, flags);
    l.ffn_down_shexp = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { n_ff_sh, n_embd }, flags);
}

static void dense_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int flags) {
    const int64_t n_embd = m.hparams.n_embd;
    const int64_t n_ff   = m.hparams.n_ff(uint32_t(il));
    l.ffn_gate = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, flags);
    l.ffn_up   = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, flags);
    l.ffn_down = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, flags);
}

static void model_tensors(rodiv_model_base & m) {
    const int64_t n_embd  = m.hparams.n_embd;
    const int64_t n_vocab = m.vocab.n_tokens();
    m.tok_embd    = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    m.output_norm = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    m.output      = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, m.TENSOR_NOT_REQUIRED);
    if (!m.output) {
        m.output = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, m.TENSOR_DUPLICATED);
    }
}

void rodiv_model_deepseek2::load_arch_tensors(rodiv_model_loader & ml) {
    require_whole_stage();
    const auto &  hp        = hparams;
    const bool    mla       = hp.is_mla();
    const int64_t n_embd    = hp.n_embd;
    const int64_t n_head    = hp.n_head(0);
    const int64_t n_rot     = hp.n_rot;
    const int64_t n_lora_q  = hp.n_lora_q;
    const int64_t n_lora_kv = hp.n_lora_kv;
    const int64_t head_k    = hp.n_embd_head_k_mla();
    const int64_t head_v    = hp.n_embd_head_v_mla();
    // the widths the graph and the cache rows are built from, checked before
    // any tensor so that a file breaking them fails its load
    const int64_t n_embd_head_qk_nope = head_k - n_rot;
    RODIV_LOAD_CHECK(n_embd_head_qk_nope >= 1);
    if (mla) {
        // one latent key head per token: the latent and its rotary part
        RODIV_LOAD_CHECK(hp.n_head_kv(0) == 1);
        RODIV_LOAD_CHECK(hp.n_embd_head_k == hp.n_lora_kv + hp.n_rot);
        RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_lora_kv);
    } else {
        RODIV_LOAD_CHECK(hp.n_head_kv(0) == hp.n_head(0));
    }

    model_tensors(*this);
    const uint64_t fl       = nextn_flags(ml, LLM_TENSOR_ATTN_NORM);
    bool           checked  = false;
    for (int il = 0; il < int(hp.n_layer_all); ++il) {
        const bool    nextn = il >= int(hp.n_layer());
        const int     f     = int(nextn ? fl >> 32 : fl & 0xffffffffu);
        rodiv_layer & l     = layers[size_t(il)];
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, f);
        if (n_lora_q != 0) {
            l.attn_q_a_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_A_NORM, "weight", il), { n_lora_q }, f);
        }
        l.attn_kv_a_norm = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), { n_lora_kv }, f);
        if (n_lora_q != 0) {
            l.wq_a = create_tensor(tn(LLM_TENSOR_ATTN_Q_A, "weight", il), { n_embd, n_lora_q }, f);
            l.wq_b = create_tensor(tn(LLM_TENSOR_ATTN_Q_B, "weight", il), { n_lora_q, n_head * head_k }, f);
        } else {
            l.wq = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", il), { n_embd, n_head * head_k }, f);
        }
        l.wkv_a_mqa = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), { n_embd, n_lora_kv + n_rot }, f);
        if (mla) {
            l.wk_b = create_tensor(tn(LLM_TENSOR_ATTN_K_B, "weight", il), { n_embd_head_qk_nope, n_lora_kv, n_head }, f);
            l.wv_b = create_tensor(tn(LLM_TENSOR_ATTN_V_B, "weight", il), { n_lora_kv, head_v, n_head }, f);
        } else {
            l.wkv_b = create_tensor(tn(LLM_TENSOR_ATTN_KV_B, "weight", il),
                                    { n_lora_kv, n_head * (n_embd_head_qk_nope + head_v) }, f);
        }
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_head * head_v, n_embd }, f);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, f);
        if (il < int(hp.n_layer_dense_lead)) {
            dense_tensors(*this, l, il, f);
        } else {
            expert_tensors(*this, l, il, f, checked);
        }
        if (nextn) {
            rodiv_nextn_block_tensors(*this, l, il, f);
        }
    }
}

void rodiv_model_deepseek2ocr::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &   hp          = hparams;
    const uint32_t n_embed_head = hp.n_embd / hp.n_head(0);
    const uint32_t n_embd_head_k = hp.n_embd_head_k_mla();
    const uint32_t n_embd_head_v = hp.n_embd_head_v_mla();
    RODIV_LOAD_CHECK(n_embed_head == n_embd_head_k && n_embed_head == n_embd_head_v);
    RODIV_LOAD_CHECK(hp.n_head_kv(0) == hp.n_head(0));
    const double freq_base = hp.rope_freq_base_train;
    RODIV_LOAD_CHECK(fabs(freq_base - 10000.0) < 1e-4);

    const int64_t n_embd = hp.n_embd;
    model_tensors(*this);
    bool checked = false;
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        create_tensor_qkv(l, il, n_embd, n_embd, n_embd, n_embd, 0);
        l.wo        = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_norm  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        if (il < int(hp.n_layer_dense_lead)) {
            dense_tensors(*this, l, il, 0);
        } else {
            expert_tensors(*this, l, il, 0, checked);
        }
    }
}

rodiv_rope_params rodiv_model_deepseek2ocr::get_rope_params(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = rodiv_model_base::get_rope_params(cparams, il);
    p.n_rot        = int32_t(hparams.n_embd_head_k_l(uint32_t(il)));
    p.n_nope       = 0;
    p.rope_type    = RODIV_ROPE_TYPE_NEOX;
    p.n_ctx_orig   = 0;
    p.freq_scale   = 1.0f;
    p.ext_factor   = 0.0f;
    p.attn_factor  = 1.0f;
    p.beta_fast    = 0.0f;
    p.beta_slow    = 0.0f;
    p.freq_factors = nullptr;
    return p;
}

// -- graphs --

namespace {

// The attention and feed-forward halves the trunk and the MTP block share.
struct deepseek2_graph_base : llm_graph_context {
    explicit deepseek2_graph_base(const llm_graph_params & params) :
        llm_graph_context(params),
        n_embd_head_qk_nope(int64_t(hparams.n_embd_head_k_mla()) - int64_t(hparams.n_rot)),
        kq_scale(rodiv_deepseek2_kq_scale(cparams.rope_freq_scale, cparams.yarn_attn_factor, hparams.rope_yarn_log_mul,
                                          hparams.n_embd_head_k_mla())) {}

    const int64_t n_embd_head_qk_nope;
    const float   kq_scale;

    // name with the MTP prefix when the graph is the NextN block's
    void cbp(dade_tensor * t, const char * prefix, const char * name, int il) const {
        if (*prefix) {
            cb(t, (std::string(prefix) + name).c_str(), il);
        } else {
            cb(t, name, il);
        }
    }

    // The query {head_k_mla, n_head, n_tokens}: plain, or through the
    // low-rank pair with its norm.
    dade_tensor * build_q(const rodiv_layer & layer, dade_tensor * cur, const char * pfx, int il) const {
        const int64_t n_head = hparams.n_head(0);
        dade_tensor * q      = nullptr;
        if (layer.wq) {
            q = build_lora_mm(layer.wq, cur, layer.wq_s);
        } else {
            q = build_lora_mm(layer.wq_a, cur);
            cbp(q, pfx, "q_a", il);
            q = build_norm(q, layer.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
            cbp(q, pfx, "q_a_norm", il);
            q = build_lora_mm(layer.wq_b, q);
        }
        cbp(q, pfx, "q", il);
        return dade_reshape_3d(ctx0, q, hparams.n_embd_head_k_mla(), n_head, n_tokens);
    }

    // The latent half: the normed latent {n_lora_kv, n_tokens} and the
    // rotated rotary part {n_rot, 1, n_tokens}.
    std::pair<dade_tensor *, dade_tensor *> build_latent(const rodiv_layer & layer, dade_tensor * cur,
                                                         dade_tensor * inp_pos, const char * pfx, int il) const {
        const int64_t n_lora_kv = hparams.n_lora_kv;
        const int64_t n_rot     = hparams.n_rot;
        dade_tensor * kv_pe     = build_lora_mm(layer.wkv_a_mqa, cur);
        cbp(kv_pe, pfx, "kv_cmpr_pe", il);
        const size_t  es      = dade_element_size(kv_pe);
        dade_tensor * kv_cmpr = dade_view_2d(ctx0, kv_pe, n_lora_kv, n_tokens, kv_pe->nb[1], 0);
        cbp(kv_cmpr, pfx, "kv_cmpr", il);
        dade_tensor * k_pe =
            dade_view_3d(ctx0, kv_pe, n_rot, 1, n_tokens, kv_pe->nb[1], kv_pe->nb[1], es * size_t(n_lora_kv));
        cbp(k_pe, pfx, "k_pe", il);
        k_pe = build_rope(k_pe, inp_pos, il);
        cbp(k_pe, pfx, *pfx ? "k_pe_rope" : "k_pe", il);
        kv_cmpr = build_norm(kv_cmpr, layer.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
        cbp(kv_cmpr, pfx, *pfx ? "kv_cmpr_norm" : "kv_cmpr", il);
        return { kv_cmpr, k_pe };
    }

    // Absorbed attention over the key-only cache: the key expansion folded
    // into the query, the value expansion applied to the latent result.
    dade_tensor * build_absorbed(const rodiv_layer & layer, dade_tensor * q, dade_tensor * kv_cmpr, dade_tensor * k_pe,
                                 dade_tensor * inp_pos, llm_graph_input_attn_k * inp_attn, dade_tensor * attn_scale,
                                 const char * pfx, int il) const {
        const int64_t n_head    = hparams.n_head(0);
        const int64_t n_rot     = hparams.n_rot;
        const int64_t n_lora_kv = hparams.n_lora_kv;
        const size_t  es        = dade_element_size(q);
        dade_tensor * q_nope    = dade_view_3d(ctx0, q, n_embd_head_qk_nope, n_head, n_tokens, q->nb[1], q->nb[2], 0);
        cbp(q_nope, pfx, "q_nope", il);
        dade_tensor * q_pe =
            dade_view_3d(ctx0, q, n_rot, n_head, n_tokens, q->nb[1], q->nb[2], es * size_t(n_embd_head_qk_nope));
        cbp(q_pe, pfx, "q_pe", il);
        q_pe = build_rope(q_pe, inp_pos, il);
        cbp(q_pe, pfx, *pfx ? "q_pe_rope" : "q_pe", il);

        dade_tensor * q_nope_perm = dade_permute(ctx0, q_nope, 0, 2, 1, 3);
        cbp(q_nope_perm, pfx, "q_nope_perm", il);
        dade_tensor * q_abs = dade_mul_mat(ctx0, layer.wk_b, q_nope_perm);
        cbp(q_abs, pfx, "q_nope_absorbed", il);
        q_abs = dade_permute(ctx0, q_abs, 0, 2, 1, 3);
        cbp(q_abs, pfx, "q_nope_absorbed_perm", il);

        dade_tensor * Qcur = dade_concat(ctx0, q_abs, q_pe, 0);
        cbp(Qcur, pfx, "Qcur", il);
        kv_cmpr = dade_reshape_3d(ctx0, kv_cmpr, n_lora_kv, 1, n_tokens);
        cbp(kv_cmpr, pfx, "kv_cmpr_reshape", il);
        dade_tensor * Kcur = dade_concat(ctx0, kv_cmpr, k_pe, 0);
        cbp(Kcur, pfx, "Kcur", il);
        dade_tensor * Vcur = kv_cmpr;
        cbp(Vcur, pfx, "Vcur", il);
        if (attn_scale) {
            Qcur = dade_mul(ctx0, Qcur, attn_scale);
            cbp(Qcur, pfx, "Qcur_attn_temp_scaled", il);
        }
        return build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Qcur, Kcur, Vcur, nullptr, nullptr, layer.wv_b,
                          kq_scale, il);
    }

    // Expanded attention over a key/value cache: per-head keys and values
    // from the latent.
    dade_tensor * build_expanded(const rodiv_layer & layer, dade_tensor * q, dade_tensor * kv_cmpr, dade_tensor * k_pe,
                                 dade_tensor * inp_pos, llm_graph_input_attn_kv * inp_attn, dade_tensor * attn_scale,
                                 int il) const {
        const int64_t n_head = hparams.n_head(0);
        const int64_t head_v = hparams.n_embd_head_v_mla();
        const int64_t blk    = n_embd_head_qk_nope + head_v;
        dade_tensor * kv     = build_lora_mm(layer.wkv_b, kv_cmpr);
        cb(kv, "kv", il);
        const size_t  es     = dade_element_size(kv);
        dade_tensor * k_nope = dade_view_3d(ctx0, kv, n_embd_head_qk_nope, n_head, n_tokens, es * size_t(blk),
                                            es * size_t(blk * n_head), 0);
        cb(k_nope, "k_nope_view", il);
        dade_tensor * Vcur = dade_view_3d(ctx0, kv, head_v, n_head, n_tokens, es * size_t(blk),
                                          es * size_t(blk * n_head), es * size_t(n_embd_head_qk_nope));
        cb(Vcur, "Vcur_view", il);
        Vcur = dade_cont(ctx0, Vcur);
        cb(Vcur, "Vcur_cont", il);

        dade_tensor * Qcur = build_rope(q, inp_pos, il);
        // only the last n_rot values of each head turn
        dade_rope_set_offset(Qcur, int(n_embd_head_qk_nope));
        cb(Qcur, "Qcur", il);
        dade_tensor * k_pe_all = dade_repeat_4d(ctx0, k_pe, k_pe->ne[0], n_head, n_tokens, 1);
        dade_tensor * Kcur     = dade_concat(ctx0, k_nope, k_pe_all, 0);
        cb(Kcur, "Kcur", il);
        if (attn_scale) {
            Qcur = dade_mul(ctx0, Qcur, attn_scale);
            cb(Qcur, "Qcur_attn_temp_scaled", il);
        }
        return build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Qcur, Kcur, Vcur, nullptr, nullptr, nullptr,
                          kq_scale, il);
    }

    // The dense or expert feed-forward block of layer il.
    dade_tensor * build_ffn_block(const rodiv_layer & layer, dade_tensor * cur, const char * pfx, int il) const {
        if (!layer.ffn_gate_inp) {
            return build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                             layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        }
        return rodiv_moe_with_shared(*this, layer, cur, std::string(pfx) + "ffn_moe_out", std::string(pfx) + "ffn_shexp",
                                     1.0f, il);
    }

    dade_tensor * build_inp_attn_scale() const {
        auto t = std::make_unique<llm_graph_input_attn_temp>(hparams.n_attn_temp_length, hparams.f_attn_temp_scale,
                                                             0.0f, false);
        t->attn_scale = dade_new_tensor_3d(ctx0, DADE_TYPE_F32, 1, 1, n_tokens);
        dade_set_input(t->attn_scale);
        dade_set_name(t->attn_scale, "inp_attn_scale");
        return add_input(std::move(t))->attn_scale;
    }
};

}  // namespace

struct rodiv_model_deepseek2::graph : deepseek2_graph_base {
    explicit graph(const llm_graph_params & params) : deepseek2_graph_base(params) {
        RODIV_GRAPH_CHECK(cparams.yarn_ext_factor >= 0.0f);
        const bool ocr = model.arch == LLM_ARCH_DEEPSEEK2_OCR;
        const bool mla = hparams.is_mla();

        dade_tensor * inpL       = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * attn_scale = hparams.f_attn_temp_scale != 0.0f && !ocr ? build_inp_attn_scale() : nullptr;
        dade_tensor * inp_pos    = build_inp_pos();
        llm_graph_input_attn_k *  inp_k  = mla && !ocr ? build_attn_inp_k() : nullptr;
        llm_graph_input_attn_kv * inp_kv = inp_k ? nullptr : build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // with unmasked NextN rows every row runs to the final norm
        const bool keep_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            if (ocr) {
                const int64_t n_head   = hparams.n_head(0);
                const int64_t head     = n_embd / n_head;
                llm_graph_qkv qkv      = build_qkv(layer, cur, head, n_head, n_head, il);
                const double  freq_base = cparams.rope_freq_base;
                RODIV_GRAPH_CHECK(fabs(freq_base - 10000.0) < 1e-4);
                dade_tensor * Q = build_rope(qkv.q, inp_pos, il);
                cb(Q, "q_pe", il);
                dade_tensor * K = build_rope(qkv.k, inp_pos, il);
                cb(K, "k_pe", il);
                cur = build_attn(inp_kv, layer.wo, nullptr, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                                 kq_scale, il);
            } else {
                dade_tensor * q          = build_q(layer, cur, "", il);
                auto [kv_cmpr, k_pe]     = build_latent(layer, cur, inp_pos, "", il);
                cur = mla ? build_absorbed(layer, q, kv_cmpr, k_pe, inp_pos, inp_k, attn_scale, "", il)
                          : build_expanded(layer, q, kv_cmpr, k_pe, inp_pos, inp_kv, attn_scale, il);
            }
            cb(cur, "attn_out", il);

            if (il == int(n_layer) - 1 && !keep_rows) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn_block(layer, cur, "", il);
            cb(cur, "ffn_out", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        if (n_layer == 0 && !keep_rows) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "h_nextn", -1);
        res->t_h_nextn = cur;
        if (keep_rows) {
            cur = dade_get_rows(ctx0, cur, inp_out_ids);
        }
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        if (!cparams.is_last_stage) {
            dade_build_forward_expand(gf, res->t_h_nextn);
            dade_build_forward_expand(gf, cur);
            return;
        }
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, res->t_h_nextn);
        dade_build_forward_expand(gf, cur);
    }
};

struct rodiv_model_deepseek2::graph_mtp : deepseek2_graph_base {
    explicit graph_mtp(const llm_graph_params & params) : deepseek2_graph_base(params) {
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn > 0);
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn == 1);
        RODIV_GRAPH_CHECK(hparams.is_mla());
        RODIV_GRAPH_CHECK(hparams.f_attn_temp_scale == 0.0f);
        const int           il    = int(n_layer);
        const rodiv_layer & layer = model.layers[size_t(il)];
        RODIV_GRAPH_CHECK_AS(layer.nextn_eh_proj, "layer.nextn.eh_proj && \"MTP block missing nextn.eh_proj\"");
        RODIV_GRAPH_CHECK_AS(layer.nextn_enorm, "layer.nextn.enorm && \"MTP block missing nextn.enorm\"");
        RODIV_GRAPH_CHECK_AS(layer.nextn_hnorm, "layer.nextn.hnorm && \"MTP block missing nextn.hnorm\"");
        RODIV_GRAPH_CHECK((uint32_t) il >= hparams.n_layer_dense_lead);
        RODIV_GRAPH_CHECK(n_embd_head_qk_nope >= 1);
        RODIV_GRAPH_CHECK(hparams.n_lora_q > 0);
        RODIV_GRAPH_CHECK(layer.wq_a);
        RODIV_GRAPH_CHECK(layer.attn_q_a_norm);
        RODIV_GRAPH_CHECK(layer.wq_b);
        RODIV_GRAPH_CHECK(layer.wkv_a_mqa);
        RODIV_GRAPH_CHECK(layer.attn_kv_a_norm);
        RODIV_GRAPH_CHECK(layer.wk_b);
        const bool has_split_exps = layer.ffn_gate_exps && layer.ffn_up_exps;
        const bool has_fused_exps = layer.ffn_gate_up_exps != nullptr;
        RODIV_GRAPH_CHECK(has_split_exps || has_fused_exps);
        RODIV_GRAPH_CHECK(layer.ffn_norm);
        RODIV_GRAPH_CHECK(layer.ffn_gate_inp);
        RODIV_GRAPH_CHECK(layer.ffn_down_exps);
        RODIV_GRAPH_CHECK(layer.ffn_gate_shexp);
        RODIV_GRAPH_CHECK(layer.ffn_down_shexp);
        RODIV_GRAPH_CHECK(layer.ffn_up_shexp);
        RODIV_GRAPH_CHECK(!(ubatch).is_mixed() && "mixed token/embd ubatch is not supported here");
        dade_tensor * head_norm_w = rodiv_mtp_head_norm_w(*this, layer);
        RODIV_GRAPH_CHECK(head_norm_w);
        dade_tensor * head_s = nullptr;
        dade_tensor * head_w = rodiv_mtp_head_w(*this, layer, &head_s);
        RODIV_GRAPH_CHECK(head_w);
        RODIV_GRAPH_CHECK(cparams.yarn_ext_factor >= 0.0f);

        const rodiv_mtp_rows in          = rodiv_mtp_input(*this, layer);
        dade_tensor *        inp_pos     = build_inp_pos();
        dade_tensor *        inp_out_ids = build_inp_out_ids();
        auto *               inp_attn    = build_attn_inp_k();

        dade_tensor * x   = rodiv_mtp_project(*this, layer, in, LLM_NORM_RMS, il);
        dade_tensor * cur = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "mtp_attn_norm", il);
        dade_tensor * q      = build_q(layer, cur, "mtp_", il);
        auto [kv_cmpr, k_pe] = build_latent(layer, cur, inp_pos, "mtp_", il);
        cur = build_absorbed(layer, q, kv_cmpr, k_pe, inp_pos, inp_attn, nullptr, "mtp_", il);
        cb(cur, "mtp_attn_out", il);

        dade_tensor * ffn_inp = dade_add(ctx0, cur, x);
        cb(ffn_inp, "mtp_ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "mtp_ffn_norm", il);
        cur = build_ffn_block(layer, cur, "mtp_", il);
        cb(cur, "mtp_ffn_out", il);
        cur = dade_add(ctx0, cur, ffn_inp);
        cb(cur, "mtp_post_ffn", il);
        rodiv_mtp_head(*this, layer, cur, inp_out_ids, LLM_NORM_RMS, 0.0f);
    }
};

llm_graph_context * rodiv_model_deepseek2::build_arch_graph(const llm_graph_params & params) const {
    if (params.gtype == llm_graph_type(3)) {
        return std::make_unique<graph_mtp>(params).release();
    }
    return std::make_unique<graph>(params).release();
}

llm_graph_context * rodiv_model_deepseek2ocr::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<rodiv_model_deepseek2::graph>(params).release();
}
