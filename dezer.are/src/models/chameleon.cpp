// Chameleon: the pre-norm RMS decoder with layer norms of each query and key
// head (their own weights and optional biases per head), a SwiGLU block,
// and the "swin_norm" form that moves both norms behind their sub-layers
// (the feed-forward block then reads the normed attention output rather
// than the residual sum). Image tokens never win: ids 4 .. 8195 of every
// output row, as far as the vocabulary reaches, get the most negative
// finite logit. (Writing those 8192 values from the first element of the
// whole logits tensor would leave later rows untouched and, with a small
// vocabulary or few rows, write past the tensor's end.)
#include "models/plain-decoders.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>

// 32 layers give 7B, 48 give 34B and every other count gives ?B.
llm_type rodiv_chameleon_type(uint32_t n_layer) {
    return llm_type_by_name(n_layer == 32 ? "7B" : n_layer == 48 ? "34B" : "?B");
}

void rodiv_model_chameleon::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // The graph uses both kinds of norm, so two epsilons are needed: the RMS one comes from the
    // file and this one is fixed.
    hparams.f_norm_eps = 1e-5f;  // the per-head layer norms'
    // The key is optional; a file without it keeps the value hparams already holds.
    ml.get_key(LLM_KV_SWIN_NORM, hparams.swin_norm, false);
    type = rodiv_chameleon_type(hparams.n_layer());
}

void rodiv_model_chameleon::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t head    = hp.n_embd_head_k;
    const int     opt     = TENSOR_NOT_REQUIRED;

    rodiv_plain_head(*this, true);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l     = layers[size_t(il)];
        const auto    u     = uint32_t(il);
        const int64_t n_ff  = hp.n_ff(u);
        const int64_t n_gqa = hp.n_embd_v_gqa(u);
        const int64_t nh = hp.n_head(u), nkv = hp.n_head_kv(u);
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // The weights have one column per head, so every head is scaled by its own set: 32 heads
        // of 128 take 4096 weights. The key norm is sized by the key head count, which may be
        // smaller.
        l.attn_q_norm   = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { head, nh }, 0);
        l.attn_q_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "bias", il), { head, nh }, opt);
        l.attn_k_norm   = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { head, nkv }, 0);
        l.attn_k_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "bias", il), { head, nkv }, opt);
        create_tensor_qkv(l, il, n_embd, n_embd, n_gqa, n_gqa, 0);
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    }
}

namespace {

// The two forms differ in where the norms stand. For an input x, the usual form computes h = x +
// attn(norm(x)) and then h + ffn(norm(h)). The swin form computes a = norm(attn(x)), h = x + a and
// then h + norm(ffn(a)). Both share one loop, in which cur changes its meaning with the flag, so a
// step moved across one of the swin tests alters just one form.
struct chameleon_graph : llm_graph_context {
    explicit chameleon_graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        // The rotation must span the whole head; a smaller n_rot would leave part of each head
        // without position.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));
        const bool swin = hparams.swin_norm;

        dade_tensor * inpL     = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos  = build_inp_pos();
        auto *        inp_attn = build_attn_inp_kv();
        dade_tensor * out_ids  = build_inp_out_ids();
        const float   kq_scale = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];

            dade_tensor * cur = inpL;
            if (!swin) {
                cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "attn_norm", il);
            }
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            // The norm comes before the rotation because its weights belong to fixed places in the
            // head. After the turn, neighbouring values would already be mixed by position and the
            // same weights would scale something else.
            if (layer.attn_q_norm) {
                qkv.q = build_norm(qkv.q, layer.attn_q_norm, layer.attn_q_norm_b, LLM_NORM, il);
                cb(qkv.q, "Qcur", il);
            }
            if (layer.attn_k_norm) {
                qkv.k = build_norm(qkv.k, layer.attn_k_norm, layer.attn_k_norm_b, LLM_NORM, il);
                cb(qkv.k, "Kcur", il);
            }
            rodiv_plain_rope_qk(*this, qkv, inp_pos, il);
            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr,
                             nullptr, kq_scale, il);
            // The rows are trimmed before the swin norm and the residual add, so dropped rows cost
            // no further work and both operands keep equal shapes.
            rodiv_plain_keep_out_rows(*this, il, out_ids, cur, inpL);
            // Only the attention output is normed here. The residual inpL stays as it was and is
            // added afterwards.
            if (swin) {
                cur = build_norm(cur, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            if (!swin) {
                cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);
            }
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                            nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            // Again the block's output is normed before it joins ffn_inp, never the sum.
            if (swin) {
                cur = build_norm(cur, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);
            }
            cur = dade_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output_with_img_logits", -1);

        // every row's image-token columns, within the vocabulary
        const int64_t n_vocab = cur->ne[0];
        // Both bounds are cut to the vocabulary, and last is one past the final image id. A
        // vocabulary of 65536 gives 4 and 8196, hence 8192 columns; one of 100 gives 4 and 100,
        // hence 96; one of 3 gives 3 and 3, and the step is skipped.
        const int64_t first   = std::min(k_chameleon_img_first, n_vocab);
        const int64_t last    = std::min(k_chameleon_img_last + 1, n_vocab);
        if (last > first) {
            // The view keeps the full row stride of cur but is only last - first wide, so it
            // covers the same columns in every row. The offset is in bytes: with four-byte logits
            // and first = 4 it is 16.
            dade_tensor * cols = dade_view_2d(ctx0, cur, last - first, cur->ne[1], cur->nb[1],
                                              size_t(first) * dade_element_size(cur));
            // Scaling by zero and clamping between two equal bounds yields a constant tensor of
            // the right shape without another graph input. The value is finite so that later
            // arithmetic on the logits does not meet an infinity.
            dade_tensor * img  = dade_clamp(ctx0, dade_scale(ctx0, cols, 0.0f), -FLT_MAX, -FLT_MAX);
            cb(img, "img_logits", -1);
            // The result is a new node holding cur with the columns replaced, so cur must be
            // reassigned. Stride and offset have to match those of the view above.
            cur = dade_set_2d(ctx0, cur, img, cur->nb[1], size_t(first) * dade_element_size(cur));
        }
        cb(cur, "result_output", -1);
        // The logits are stored after the replacement; taking the earlier tensor would let image
        // tokens be sampled.
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

}  // namespace

llm_graph_context * rodiv_model_chameleon::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<chameleon_graph>(params).release();
}
