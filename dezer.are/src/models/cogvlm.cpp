// CogVLM: a pre-norm RMS decoder with two complete weight sets per layer. A
// micro-batch of token ids runs through the text set; a micro-batch of
// embedding rows (image features) through the vision set; one that mixes
// the two is refused. Q, K and V come from one fused product; the rotation
// has fixed parameters (base 10000, scale 1, no extension, no factors),
// whatever the context asks for. The last layer keeps only the output rows,
// as every other decoder does, so that the head reads exactly the rows the
// context hands out.
#include "models/plain-decoders.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Loads and builds a decoder whose projections exist twice, once in the layer record and once in
// the parallel vision array at the same index. Loading sizes that array before it fills both sets.
// The graph constructor then looks at the micro-batch once, and that choice picks the attention
// and feed-forward weights in every layer. The norms, the rotation and the head are common to both
// kinds of input.
llm_type rodiv_cogvlm_type(uint32_t n_layer) { return llm_type_by_name(n_layer == 32 ? "13B" : "?B"); }

void rodiv_model_cogvlm::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = rodiv_cogvlm_type(hparams.n_layer());
}

void rodiv_model_cogvlm::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;

    rodiv_plain_head(*this, true);
    // Must run before the loop, which takes references into this array. It gives one empty record
    // per layer, and the graph later indexes it with the same il as the layers.
    vision.assign(hp.n_layer(), {});
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer &  l    = layers[size_t(il)];
        vision_layer & v    = vision[size_t(il)];
        const auto     u    = uint32_t(il);
        const int64_t  n_ff = hp.n_ff(u);
        // Width of Q over all heads. The fused weights are three times as wide, so K and V must
        // have as many heads as Q: 32 heads of 128 give n_q 4096 and a product 12288 wide.
        const int64_t  n_q  = int64_t(hp.n_embd_head_k) * hp.n_head(u);
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.wqkv      = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, 3 * n_q }, 0);
        l.wo        = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        v.qkv       = create_tensor(tn(LLM_TENSOR_VIS_ATTN_QKV, "weight", il), { n_embd, 3 * n_q }, 0);
        v.wo        = create_tensor(tn(LLM_TENSOR_VIS_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        // Optional, with one factor per rotated pair, so n_rot 128 needs 64. Layer 0 makes the
        // first request and later layers ask for it as a duplicate.
        l.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", il), { int64_t(hp.n_rot) / 2 },
                                     TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0));
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        v.gate     = create_tensor(tn(LLM_TENSOR_VIS_GATE, "weight", il), { n_embd, n_ff }, 0);
        v.down     = create_tensor(tn(LLM_TENSOR_VIS_DOWN, "weight", il), { n_ff, n_embd }, 0);
        v.up       = create_tensor(tn(LLM_TENSOR_VIS_UP, "weight", il), { n_embd, n_ff }, 0);
    }
}

rodiv_rope_params rodiv_model_cogvlm::get_rope_params(const rodiv_cparams & cparams, int il) const {
    // The base record is filled first because the lines below replace just some of its fields; the
    // others keep the values the base class chose.
    rodiv_rope_params p = rodiv_model_base::get_rope_params(cparams, il);
    p.n_ctx_orig        = 0;
    p.freq_base         = 10000.0f;
    p.freq_scale        = 1.0f;
    // An extension factor of 0 switches the YaRN correction off, which leaves the two beta values
    // below without effect.
    p.ext_factor        = 0.0f;
    p.attn_factor       = 1.0f;
    p.beta_fast         = 0.0f;
    p.beta_slow         = 0.0f;
    // Drops factors the base call may have set, so the angles follow from base 10000 alone, even
    // when the file has rope_freqs.
    p.freq_factors      = nullptr;
    return p;
}

namespace {

struct cogvlm_graph : llm_graph_context {
    explicit cogvlm_graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));
        // One flag selects the weights for the whole micro-batch, so rows of both kinds could not
        // each get their own set.
        RODIV_GRAPH_CHECK(!(ubatch).is_mixed() && "mixed token/embd ubatch is not supported here");
        // The cast holds because this type is local to the file and is created just by
        // rodiv_model_cogvlm::build_arch_graph, whose model has the vision array.
        const auto & cog  = static_cast<const rodiv_model_cogvlm &>(model);
        const bool   text = ubatch.token != nullptr;

        dade_tensor * inpL     = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos  = build_inp_pos();
        auto *        inp_attn = build_attn_inp_kv();
        dade_tensor * out_ids  = build_inp_out_ids();
        // Scales the attention scores by the root of the head width: a width of 128 gives about
        // 0.088.
        const float   kq_scale = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer &                      layer = model.layers[size_t(il)];
            const rodiv_model_cogvlm::vision_layer & vis   = cog.vision[size_t(il)];
            const auto                               u     = uint32_t(il);
            const int64_t n_h = hparams.n_head(u), n_kv = hparams.n_head_kv(u);

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            dade_tensor * p  = build_lora_mm(text ? layer.wqkv : vis.qkv, cur);
            // View strides and offsets are in bytes, so element counts are multiplied by the
            // product's element size.
            const size_t  es = dade_element_size(p);
            llm_graph_qkv qkv;
            // Q, K and V are views into one row of p, without a copy. The offsets count in n_embd,
            // so they meet the 3 * n_q layout when head width times head count equals n_embd. With
            // 32 heads of 128, K starts at element 4096 and V at 8192.
            qkv.q = dade_view_3d(ctx0, p, n_embd_head, n_h, n_tokens, n_embd_head * es, p->nb[1], 0);
            qkv.k = dade_view_3d(ctx0, p, n_embd_head, n_kv, n_tokens, n_embd_head * es, p->nb[1],
                                 size_t(n_embd) * es);
            qkv.v = dade_view_3d(ctx0, p, n_embd_head, n_kv, n_tokens, n_embd_head * es, p->nb[1],
                                 size_t(2 * n_embd) * es);
            rodiv_plain_rope_qk(*this, qkv, inp_pos, il);
            // The scale companion belongs to the text output weight, so the vision path passes
            // null.
            cur = build_attn(inp_attn, text ? layer.wo : vis.wo, nullptr, text ? layer.wo_s : nullptr, qkv.q, qkv.k,
                             qkv.v, nullptr, nullptr, nullptr, kq_scale, il);
            cb(cur, "attn_out", il);
            // Comes after the attention, which needs the K and V of all tokens, and before the
            // sum. Both cur and the residual inpL are cut so their row counts still match: with
            // 512 tokens and one output row, the last feed-forward block handles one row.
            rodiv_plain_keep_out_rows(*this, il, out_ids, cur, inpL);
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, text ? layer.ffn_up : vis.up, nullptr, nullptr, text ? layer.ffn_gate : vis.gate,
                            nullptr, nullptr, text ? layer.ffn_down : vis.down, nullptr, nullptr, nullptr,
                            LLM_FFN_SILU, LLM_FFN_PAR, il);
            cur = dade_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        build_rms_head(inpL);
    }
};

}  // namespace

llm_graph_context * rodiv_model_cogvlm::build_arch_graph(const llm_graph_params & params) const {
    // The caller receives a raw pointer and owns the graph.
    return std::make_unique<cogvlm_graph>(params).release();
}
