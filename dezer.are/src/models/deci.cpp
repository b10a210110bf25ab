// Deci: a pre-norm RMS decoder whose layers each have their own query
// heads, key/value heads and feed-forward width. A layer attends in full
// (heads and key/value heads), maps its normed input through one square
// projection (heads, no key/value heads; nothing is cached for it), or has
// no attention at all (no heads); its feed-forward block may be of any
// width, 0 included. A layer without a feed-forward block still adds its
// attention to its input, and the last layer always keeps only the output
// rows, so that the head reads only them whatever the last layer holds.
// The rotation factors are loaded once and shared by every layer.
#include "models/plain-decoders.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

llm_type rodiv_deci_type(uint32_t n_layer) {
    return llm_type_by_name(n_layer == 32 ? "7B" : n_layer == 80 ? "70B" : n_layer == 162 ? "405B" : "?B");
}

void rodiv_model_deci::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = rodiv_deci_type(hparams.n_layer());
}

void rodiv_model_deci::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t head    = hp.n_embd_head_k;
    const int     opt     = TENSOR_NOT_REQUIRED;

    rodiv_plain_head(*this, true);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l      = layers[size_t(il)];
        const auto    u      = uint32_t(il);
        const int64_t n_head = hp.n_head(u), n_head_kv = hp.n_head_kv(u), n_ff = hp.n_ff(u);
        if (n_head_kv > 0 || n_head > 0) {
            l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        }
        if (n_head_kv > 0) {
            create_tensor_qkv(l, il, n_embd, n_head * head, hp.n_embd_k_gqa(u), hp.n_embd_v_gqa(u), 0);
            l.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_head * head, n_embd }, 0);
        } else if (n_head > 0) {
            l.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        }
        l.bo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, opt);
        if (n_ff > 0) {
            l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        }
        rodiv_plain_rope_factors(*this, il, true);
        if (n_ff > 0) {
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
            l.ffn_gate_b = create_tensor(tn(LLM_TENSOR_FFN_GATE, "bias", il), { n_ff }, opt);
            l.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, opt);
            l.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, opt);
        }
    }
}

namespace {

struct deci_graph : llm_graph_context {
    explicit deci_graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));

        dade_tensor * inpL     = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos  = build_inp_pos();
        auto *        inp_attn = build_attn_inp_kv();
        dade_tensor * out_ids  = build_inp_out_ids();
        const float   kq_scale =
            hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            const auto          u     = uint32_t(il);
            const int64_t       n_h = hparams.n_head(u), n_kv = hparams.n_head_kv(u), n_ff = hparams.n_ff(u);

            dade_tensor * cur = inpL;
            if (n_h > 0) {
                cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "attn_norm", il);
            }
            if (n_h > 0 && n_kv > 0) {
                llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, n_h, n_kv, il);
                rodiv_plain_rope_qk(*this, qkv, inp_pos, il);
                cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr,
                                 nullptr, kq_scale, il);
            } else if (n_h > 0) {
                cur = build_lora_mm(layer.wo, cur);
                cb(cur, "wo", il);
            }
            dade_tensor * r = inpL;
            rodiv_plain_keep_out_rows(*this, il, out_ids, cur, r);
            // with attention, its output joins the residual; without, cur is the input itself
            dade_tensor * ffn_inp = n_h > 0 ? dade_add(ctx0, cur, r) : cur;
            cb(ffn_inp, "ffn_inp", il);
            cur = ffn_inp;
            if (n_ff > 0) {
                cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);
                cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_gate, layer.ffn_gate_b, nullptr,
                                layer.ffn_down, layer.ffn_down_b, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(cur, "ffn_out", il);
                cur = dade_add(ctx0, cur, ffn_inp);
                cb(cur, "ffn_out", il);
            }
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        build_rms_head(inpL);
    }
};

}  // namespace

llm_graph_context * rodiv_model_deci::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<deci_graph>(params).release();
}
