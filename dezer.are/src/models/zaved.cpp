// Zaved and Mellum: hyper-parameters, tensors, the decoder graphs and
// Mellum's MTP graph. Both normalise Q and K per head with their own
// weights before the rotation and route every layer through soft-max (or
// the file's gating) experts. An MTP file whose drafting layer lacks its
// NextN tensors is refused at load when the drafting layers are loaded,
// rather than by the drafting graph.
#include "models/zaved.h"

#include "models/nextn.h"
#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

// Loads two families of expert-routed decoders and builds their graphs, plus a drafting graph for
// the second. Both loaders settle the window and rotation settings first, then create the shared
// tensors through create_head and create_expert_layer. The graphs take Q, K and V from
// normed_rotated_qkv, add attention and routed experts to a residual, and finish with a norm and
// head. The second family's graphs are templates on whether the file uses a sliding window, chosen
// in build_arch_graph. The label depends on both architecture and depth, and an unlisted depth
// gives "?B".
llm_type rodiv_model_zaved_type(llm_arch arch, uint32_t n_layer) {
    if (arch == LLM_ARCH_ZAVED) {
        return llm_type_by_name(n_layer == 24 ? "20B" : "?B");
    }
    return llm_type_by_name(n_layer == 28 ? "12B.A2.5B" : "?B");
}

void rodiv_model_zaved::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    hp.swa_type        = RODIV_SWA_TYPE_STANDARD;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers);
    // exactly the window layers turn
    hp.rope_layers               = hp.swa_layers;
    // The window layers start from the main rotation base and scale, and the optional key may then
    // replace the base. Copying after that read would overwrite the file's value.
    hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    load_swiglu_clamps(ml, true, false);
    type = rodiv_model_zaved_type(arch, hp.n_layer());
}

namespace {

// The layer tensors both classes share, with the given flags; Mellum's K
// and V widths are the layer-0 value widths.
void create_expert_layer(rodiv_model_base & m, rodiv_layer & l, int il, int64_t n_kv, int64_t n_ff_exp, int flags) {
    const auto &  hp       = m.hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t hd       = hp.n_embd_head_k;
    // The query width uses the head count of layer 0 for every layer, while the key and value
    // width comes from the caller, which may vary it by layer.
    const int64_t n_q      = hd * hp.n_head(0);
    const int64_t n_expert = hp.n_expert;
    l.attn_norm            = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, flags);
    m.create_tensor_qkv(l, il, n_embd, n_q, n_kv, n_kv, flags);
    l.wo          = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, flags);
    // The norm weights are one head wide, not n_q wide, because Q and K are normalised after the
    // split into heads; the same weights serve all heads of the layer.
    l.attn_q_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { hd }, flags);
    l.attn_k_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { hd }, flags);
    l.ffn_norm    = m.create_tensor(m.tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, flags);
    // The router maps a token's row to one score per expert.
    l.ffn_gate_inp = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, flags);
    // The matrices of all experts are stacked along the last dimension. Gate and up go from n_embd
    // to n_ff_exp, and down goes back, so its first two sizes are swapped.
    l.ffn_gate_exps =
        m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, flags);
    l.ffn_down_exps =
        m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_exp, n_embd, n_expert }, flags);
    l.ffn_up_exps = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, flags);
}

// Creates the token table as well as the output norm and head, then checks the expert counts. Flag
// 0 makes all three tensors required, so the head has no fallback to the token table. name appears
// only in the error messages.
void create_head(rodiv_model_base & m, const char * name) {
    const int64_t n_embd  = m.hparams.n_embd;
    const int64_t n_vocab = m.vocab.n_tokens();
    m.tok_embd            = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    m.output_norm         = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    m.output              = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    // Both loaders call this before their layer loops, so a file without experts is refused by
    // name before any expert tensor with an empty last dimension is requested.
    if (m.hparams.n_expert == 0) {
        throw std::runtime_error(std::string("n_expert must be > 0 for ") + name);
    }
    if (m.hparams.n_expert_used_max() == 0) {
        throw std::runtime_error(std::string("n_expert_used must be > 0 for ") + name);
    }
}

// Q and K normalised per head, then rotated ("<p>Qcur_normed", "<p>Qcur" ...).
llm_graph_qkv normed_rotated_qkv(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur,
                                 dade_tensor * inp_pos, const std::string & p, int il) {
    const auto &  hp  = g.hparams;
    // Head counts are read for this layer, so key heads may differ from layer to layer as far as
    // the tensors allow.
    llm_graph_qkv qkv = g.build_qkv(layer, cur, hp.n_embd_head_k, hp.n_head(uint32_t(il)), hp.n_head_kv(uint32_t(il)),
                                    il);
    // The norm must come before the rotation. Its learned weights scale each position in the head
    // differently, so the two steps cannot be exchanged without changing the result.
    qkv.q = g.build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
    // The prefix keeps the names of the two graphs apart: an empty one gives "Qcur_normed", and
    // "mtp_" gives "mtp_Qcur_normed".
    g.cb(qkv.q, (p + "Qcur_normed").c_str(), il);
    qkv.k = g.build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(qkv.k, (p + "Kcur_normed").c_str(), il);
    // Q and K are turned by the same positions, so their scores depend on the distance between
    // tokens. V is neither normed nor turned.
    qkv.q = g.build_rope(qkv.q, inp_pos, il);
    qkv.k = g.build_rope(qkv.k, inp_pos, il);
    g.cb(qkv.q, (p + "Qcur").c_str(), il);
    g.cb(qkv.k, (p + "Kcur").c_str(), il);
    g.cb(qkv.v, (p + "Vcur").c_str(), il);
    return qkv;
}

}  // namespace

void rodiv_model_zaved::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    create_head(*this, "Zaved");
    // The expert width of layer 0 serves all layers, whereas the key and value width below is
    // worked out per layer: heads of 128 with 4 key heads give 512.
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
        create_expert_layer(*this, layers[il], int(il), int64_t(hparams.n_embd_head_k) * hparams.n_head_kv(il),
                            n_ff_exp, 0);
    }
}

struct rodiv_model_zaved::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_k;
        // build_qkv splits Q, K and V with the key head size, so the value head must be the same.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_v));

        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        // Sliding-window attention has its own input, which lets build_attn treat window layers
        // and full layers differently by their index.
        auto *        inp_attn    = build_attn_inp_kv_iswa();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer    = model.layers[size_t(il)];
            // Records what enters the layer, before its norm and before any rows are dropped.
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = normed_rotated_qkv(*this, layer, cur, inp_pos, "", il);
            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);
            cb(cur, "attn_out", il);

            // Only the last layer may drop rows, since each earlier layer's output is attended
            // over by the next. The attention output and the residual are cut with the same
            // indices so that they can still be added.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // The expert weights are normalised, scaled by 1 and gated by soft-max as fixed
            // choices here, so file settings for these have no effect on this graph.
            cur = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                                nullptr, n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU, true, 1.0f,
                                RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il);
            cb(cur, "ffn_moe_out", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            // The control vector is added after the residual sum, so the next layer and its
            // recorded input both include it.
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // Embeddings are taken after the output norm and before the head, from the same rows that
        // give the logits.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// The caller owns the returned graph.
llm_graph_context * rodiv_model_zaved::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}

void rodiv_model_mellum::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    // These defaults have to be set before the two optional reads, which replace them only when
    // the file has the keys.
    hp.expert_weights_norm = true;
    hp.expert_gating_func  = RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX;
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
    // A window size of 0, whether stored or left by a file without the key, selects plain
    // attention throughout, and the pattern and window rotation keys are then not read.
    if (hp.n_swa != 0) {
        hp.swa_type = RODIV_SWA_TYPE_STANDARD;
        load_swa_pattern(ml, 4, false);
        hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
        // Window layers get an unscaled rotation whatever the main scale is, unlike the loader
        // above, which copies it. get_rope_params treats the same layers in the same spirit.
        hp.rope_freq_scale_train_swa = 1.0f;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    } else {
        hp.swa_type = RODIV_SWA_TYPE_NONE;
    }
    type = rodiv_model_zaved_type(arch, hp.n_layer());
}

void rodiv_model_mellum::load_arch_tensors(rodiv_model_loader & ml) {
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto & hp = hparams;
    // Two flag sets in one value: the low 32 bits for main layers, the high 32 bits for NextN
    // ones. The loop below picks the half by layer index.
    const uint64_t fl = nextn_flags(ml, LLM_TENSOR_ATTN_NORM);
    create_head(*this, "Mellum");
    // Without an expert width of its own, the file's dense width is shared among the experts a
    // token uses: 6144 with 8 experts gives 768. The division drops any remainder.
    const int64_t F    = hp.n_ff_exp(0) != 0 ? hp.n_ff_exp(0) : hp.n_ff(0) / hp.n_expert_used(0);
    // Taken from layer 0 and used for the keys and values of every layer, NextN blocks included.
    const int64_t n_kv = hp.n_embd_v_gqa(0);
    // Runs past the main layers to n_layer_all, because a NextN block has the same attention and
    // expert tensors plus the four created below.
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        const bool    nextn = il >= hp.n_layer();
        const int     f     = int(nextn ? fl >> 32 : fl & 0xffffffffu);
        rodiv_layer & l     = layers[il];
        create_expert_layer(*this, l, int(il), n_kv, F, f);
        if (nextn) {
            const int64_t n_embd     = hp.n_embd;
            // The input is twice n_embd wide because the projection takes two rows joined end to
            // end, and it returns one of n_embd.
            l.nextn_eh_proj          = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", il), { 2 * n_embd, n_embd }, f);
            l.nextn_enorm            = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", il), { n_embd }, f);
            l.nextn_hnorm            = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", il), { n_embd }, f);
            l.nextn_shared_head_norm = create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il), { n_embd }, f);
            // The flags may allow tensors to be absent, which leaves null pointers. That is
            // accepted while the drafting layers are not loaded, but once they are, one missing
            // tensor stops the load with the layer number in the message.
            if (ml.load_nextn && !(l.nextn_eh_proj && l.nextn_enorm && l.nextn_hnorm && l.nextn_shared_head_norm)) {
                throw std::runtime_error("mellum MTP layer " + std::to_string(il) +
                                         " lacks nextn.eh_proj, nextn.enorm, nextn.hnorm or "
                                         "nextn.shared_head_norm, which its drafting graph needs");
            }
        }
    }
}

rodiv_rope_params rodiv_model_mellum::get_rope_params(const rodiv_cparams & cparams, int il) const {
    // Starts from the general parameters, which the full-attention layers keep unchanged.
    rodiv_rope_params p = rodiv_model::get_rope_params(cparams, il);
    if (hparams.is_swa(uint32_t(il))) {
        // On window layers an extrapolation factor of 0 turns the YaRN mix off and an attention
        // factor of 1 leaves magnitudes alone, so context settings for long inputs reach only the
        // full-attention layers. The two beta values shape the YaRN ramp and have no effect while
        // the mix is off.
        p.ext_factor  = 0.0f;
        p.attn_factor = 1.0f;
        p.beta_fast   = 32.0f;
        p.beta_slow   = 1.0f;
    }
    return p;
}

namespace {

// The attention input of the two forms.
template <bool iswa> auto mellum_attn_input(const llm_graph_context & g) {
    // The two builders may return pointers to different types. if constexpr discards the branch
    // not taken, so the auto return type is deduced from one return statement alone.
    if constexpr (iswa) {
        return g.build_attn_inp_kv_iswa();
    } else {
        return g.build_attn_inp_kv();
    }
}

// Both the main and the drafting graph route through this function, so the weight norm, scale and
// gating read from the file apply equally to each.
dade_tensor * mellum_experts(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur, int il) {
    const auto & hp = g.hparams;
    return g.build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                           nullptr, g.n_expert, hp.n_expert_used(uint32_t(il)), LLM_FFN_SILU, hp.expert_weights_norm,
                           hp.expert_weights_scale, rodiv_expert_gating_func_type(hp.expert_gating_func), il,
                           layer.ffn_up_exps_s, layer.ffn_gate_exps_s, layer.ffn_down_exps_s);
}

}  // namespace

template <bool iswa> struct rodiv_model_mellum::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        // One head size is used for the split, the score scale and the rotation, so the three
        // settings must agree; with n_rot equal to it, whole heads turn.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));

        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = mellum_attn_input<iswa>(*this);
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));
        // Set when the hidden row of every token is wanted, in which case the selection in the
        // last layer is skipped and done after the norm instead.
        const bool    keep_rows   = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer    = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = normed_rotated_qkv(*this, layer, cur, inp_pos, "", il);
            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);
            cb(cur, "attn_out", il);

            // Cuts both sides of the coming addition alike, so the last layer's experts run for
            // the output rows alone. With 10 tokens and 1 output that saves nine rows of expert
            // work.
            if (il == int(n_layer) - 1 && !keep_rows) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = mellum_experts(*this, layer, cur, il);
            cb(cur, "ffn_moe_out", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "h_nextn", -1);
        // Stored after the output norm. It holds all tokens when keep_rows is set and the output
        // rows otherwise.
        res->t_h_nextn = cur;
        // Enters the hidden rows into the graph on their own account, ahead of the head.
        dade_build_forward_expand(gf, cur);
        // The stored rows stay complete, while the embeddings and logits that follow are narrowed
        // to the outputs. Exactly one of this cut and the one in the last layer takes place when
        // there is a layer to run.
        if (keep_rows) {
            cur = dade_get_rows(ctx0, cur, inp_out_ids);
        }
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

template <bool iswa> struct rodiv_model_mellum::graph_mtp : llm_graph_context {
    explicit graph_mtp(const llm_graph_params & params) : llm_graph_context(params) {
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn == 1 && "MELLUM MTP currently only supports a single MTP block");
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));
        // The block sits directly after the main layers, so with 28 of them it is layers[28]. The
        // single-block check above fits this fixed choice.
        const int           il    = int(n_layer);
        const rodiv_layer & layer = model.layers[size_t(il)];
        // The loader tests the same four tensors only when the drafting layers are loaded, so the
        // graph tests them again before using them.
        RODIV_GRAPH_CHECK(layer.nextn_eh_proj && "MTP block missing nextn.eh_proj");
        RODIV_GRAPH_CHECK(layer.nextn_enorm && "MTP block missing nextn.enorm");
        RODIV_GRAPH_CHECK(layer.nextn_hnorm && "MTP block missing nextn.hnorm");
        RODIV_GRAPH_CHECK(layer.nextn_shared_head_norm && "MTP block missing nextn.shared_head_norm");

        const rodiv_mtp_rows in          = rodiv_mtp_input(*this, layer);
        dade_tensor *        inp_pos     = build_inp_pos();
        dade_tensor *        inp_out_ids = build_inp_out_ids();
        auto *               inp_attn    = mellum_attn_input<iswa>(*this);

        // x is both the input to the attention norm and the residual that the attention output is
        // added to below.
        dade_tensor * x = rodiv_mtp_project(*this, layer, in, LLM_NORM_RMS, il);
        dade_tensor * a = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(a, "mtp_attn_norm", il);
        llm_graph_qkv qkv = normed_rotated_qkv(*this, layer, a, inp_pos, "mtp_", il);
        // Attention runs with the block's own index, so it uses that layer's cache rows and
        // rotation settings, apart from those of the main layers.
        a = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                       1.0f / sqrtf(float(n_embd_head)), il);
        cb(a, "mtp_attn_out", il);
        dade_tensor * r = dade_add(ctx0, a, x);
        cb(r, "mtp_ffn_inp", il);
        dade_tensor * f = build_norm(r, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(f, "mtp_ffn_norm", il);
        f = mellum_experts(*this, layer, f, il);
        cb(f, "mtp_ffn_moe_out", il);
        dade_tensor * o = dade_add(ctx0, f, r);
        cb(o, "mtp_ffn_out", il);
        // Rows are not dropped anywhere in the block itself: attention and experts run for all
        // tokens, and the output indices are handed over only here with the finished rows.
        rodiv_mtp_head(*this, layer, o, inp_out_ids, LLM_NORM_RMS, 0.0f);
    }
};

llm_graph_context * rodiv_model_mellum::build_arch_graph(const llm_graph_params & params) const {
    // Must agree with the window type the loader chose, since the template argument decides which
    // attention input the graph creates.
    const bool iswa = hparams.swa_type == RODIV_SWA_TYPE_STANDARD;
    if (params.gtype == llm_graph_type(3)) {
        // The two graph types are siblings, so the conditional has no common type by itself.
        // Casting one branch to the base pointer lets the other convert to it; the second return
        // relies on the same cast.
        return iswa ? static_cast<llm_graph_context *>(std::make_unique<graph_mtp<true>>(params).release())
                    : std::make_unique<graph_mtp<false>>(params).release();
    }
    return iswa ? static_cast<llm_graph_context *>(std::make_unique<graph<true>>(params).release())
                : std::make_unique<graph<false>>(params).release();
}
