// hunyuan_vl and hunyuan-dense: one loader and one graph, the dense model
// differing in its rotation kind (always NeoX) and in the key-norm weight
// its position shift takes out. The VL model's layer inputs are recorded
// for its caller.
#include "models/hunyuan.h"

#include "models/exaone.h"
#include "rodiv-graph-context.h"
#include "rodiv-graph.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// An alpha of 0 or below leaves the base alone. With a head width of 128 the exponent is 128 /
// 126, about 1.016, so an alpha of 1000 multiplies the base by about 1116 and turns 10000 into
// roughly 11.16 million. The head width must be known before this is called.
void rodiv_hunyuan_alpha_base(rodiv_hparams & hp) {
    if (hp.rope_scaling_alpha > 0.0f) {
        const float d = float(hp.n_embd_head_k);
        hp.rope_freq_base_train *= powf(hp.rope_scaling_alpha, d / (d - 2.0f));
    }
}

// Shared by the dense, VL and MoE graphs. The input must already be normed. The result has one row
// per input row and no residual added: the callers pick the output rows on their last layer and
// add the residual themselves.
dade_tensor * rodiv_hunyuan_attention(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur,
                                      dade_tensor * inp_pos, llm_graph_input_attn_kv * inp_attn, int il) {
    const int64_t n_embd_head = g.hparams.n_embd_head_k;  // (checked at load)
    // The head counts come from layer 0 for every layer, matching rodiv_hunyuan_attn_tensors,
    // which shapes the weights from layer 0 too. Changing one without the other would break the
    // split into heads.
    llm_graph_qkv qkv = g.build_qkv(layer, cur, n_embd_head, g.hparams.n_head(0), g.hparams.n_head_kv(0), il);
    qkv.q             = g.build_rope(qkv.q, inp_pos, il);
    qkv.k             = g.build_rope(qkv.k, inp_pos, il);
    g.cb(qkv.q, "Qcur", il);
    g.cb(qkv.k, "Kcur", il);
    g.cb(qkv.v, "Vcur", il);
    // The norm has to stay behind the rotation, because the get_rope_params overrides of the dense
    // and MoE models describe cached keys that carry this weight last. Moving it means changing
    // those overrides as well.
    qkv.k = g.build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(qkv.k, "Kcur_norm", il);
    qkv.q = g.build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(qkv.q, "Qcur_norm", il);
    cur = g.build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                       1.0f / sqrtf(float(n_embd_head)), il);
    g.cb(cur, "attn_out", il);
    return cur;
}

// The query width is the head width times the head count, for example 128 x 32 = 4096, and need
// not equal n_embd; the output projection maps it back.
void rodiv_hunyuan_attn_tensors(rodiv_model_base & m, rodiv_layer & l, int il) {
    const auto &  hp     = m.hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t hd     = hp.n_embd_head_k;
    const int64_t n_q    = hd * hp.n_head(0);
    l.attn_norm          = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
    m.create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
    l.wo          = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
    // These norms have one weight per component of a head, not per component of the full query, so
    // all heads of a layer share them.
    l.attn_k_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { hd }, 0);
    l.attn_q_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { hd }, 0);
    l.ffn_norm    = m.create_tensor(m.tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
}

// The sections are optional and fill at most four entries. The type is only looked up from the
// embedding width, so 2048 selects "1.8B" and an unlisted width "?B"; no tensor size depends on
// it.
void rodiv_model_hunyuan_vl::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, 4, false);
    rodiv_hunyuan_alpha_base(hparams);
    const uint32_t e = hparams.n_embd;
    type             = llm_type_by_name(e == 1024 ? "0.5B" : e == 2048 ? "1.8B" : e == 3072 ? "4B" : e == 4096 ? "7B"
                                                                                                       : "?B");
}

void rodiv_model_hunyuan_vl::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp     = hparams;
    const int64_t n_embd = hp.n_embd;
    // One feed-forward width, that of layer 0, serves all layers here, whereas the MoE loader asks
    // each layer for its own.
    const int64_t n_ff   = hp.n_ff(0);

    rodiv_exaone_head(*this);  // the same head: "output", or the token table again
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l = layers[il];
        const int     i = int(il);
        rodiv_hunyuan_attn_tensors(*this, l, i);
        l.ffn_gate    = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
        l.ffn_down    = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
        l.ffn_up      = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
    }
}

// Only the dense model overrides this; the VL model keeps the base parameters. Everything else,
// including the loader and the graph, is inherited from the VL struct.
rodiv_rope_params rodiv_model_hunyuan_dense::get_rope_params(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = rodiv_model::get_rope_params(cparams, il);
    p.post_rope_scale   = layers.at(size_t(il)).attn_k_norm;
    return p;
}

struct rodiv_model_hunyuan_vl::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        // The architecture is tested at build time because both models reach this constructor
        // through the same build_arch_graph. The flag affects only the recording of layer inputs,
        // not the computation.
        const bool    vl          = model.arch == LLM_ARCH_HUNYUAN_VL;
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            if (vl) {
                res->t_layer_inp.push_back(inpL);
            }
            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            cur = rodiv_hunyuan_attention(*this, layer, cur, inp_pos, inp_attn, il);
            // The selection comes after the attention, so all rows still supply keys and values,
            // and it is applied to both operands of the next addition to keep their row counts
            // equal.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                            layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            // The control vector is applied after the residual is added, so it acts on the full
            // layer output that the next layer reads.
            cur = build_cvec(dade_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// The dense model inherits this function and so builds the same graph; the caller owns the
// returned object.
llm_graph_context * rodiv_model_hunyuan_vl::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
