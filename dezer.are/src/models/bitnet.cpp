// BitNet: the pre-norm RMS decoder with a norm before the attention's output
// projection and one before the feed-forward down projection; each of its
// seven projections may carry a one-value scale that multiplies its product
// (a file without them computes plain products). NEOX halves turn; the head
// is always the token table.
#include "models/plain-decoders.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// The label rests on the layer count alone: 26 layers give 3B and every other count gives ?B, so
// no count is refused here.
llm_type rodiv_bitnet_type(uint32_t n_layer) { return llm_type_by_name(n_layer == 26 ? "3B" : "?B"); }

void rodiv_model_bitnet::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = rodiv_bitnet_type(hparams.n_layer());
}

void rodiv_model_bitnet::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    // The loop below creates the tensors of every layer and the graph walks all of them, so this
    // check comes before the first tensor is created.
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int     opt     = TENSOR_NOT_REQUIRED;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // The two sub-norms live in vectors of this class rather than in rodiv_layer. They must have
    // one slot per layer before the loop writes by index, and the graph reads them back by the
    // same il.
    attn_sub_norm.assign(hp.n_layer(), nullptr);
    ffn_sub_norm.assign(hp.n_layer(), nullptr);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l     = layers[size_t(il)];
        const auto    u     = uint32_t(il);
        const int64_t n_ff  = hp.n_ff(u);
        const int64_t n_gqa = hp.n_embd_v_gqa(u);
        l.attn_norm         = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        attn_sub_norm[size_t(il)] = create_tensor(tn(LLM_TENSOR_ATTN_SUB_NORM, "weight", il), { n_embd }, 0);
        // Q and the output projection are square, so heads times head size must equal n_embd. K
        // and V are only n_gqa wide when several query heads share one key head: 20 query heads
        // and 5 key heads of 128 give 2560 and 640. K is sized by the value width too, which is
        // why the graph insists on equal head sizes.
        l.wq   = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", il), { n_embd, n_embd }, 0);
        l.wq_s = create_tensor(tn(LLM_TENSOR_ATTN_Q, "scale", il), { 1 }, opt);
        l.wk   = create_tensor(tn(LLM_TENSOR_ATTN_K, "weight", il), { n_embd, n_gqa }, 0);
        l.wk_s = create_tensor(tn(LLM_TENSOR_ATTN_K, "scale", il), { 1 }, opt);
        l.wv   = create_tensor(tn(LLM_TENSOR_ATTN_V, "weight", il), { n_embd, n_gqa }, 0);
        l.wv_s = create_tensor(tn(LLM_TENSOR_ATTN_V, "scale", il), { 1 }, opt);
        l.wo   = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.wo_s = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "scale", il), { 1 }, opt);
        l.ffn_norm     = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        // This norm is n_ff wide, not n_embd, because it acts on the gated rows before the down
        // projection narrows them.
        ffn_sub_norm[size_t(il)] = create_tensor(tn(LLM_TENSOR_FFN_SUB_NORM, "weight", il), { n_ff }, 0);
        l.ffn_gate     = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_gate_s   = create_tensor(tn(LLM_TENSOR_FFN_GATE, "scale", il), { 1 }, opt);
        l.ffn_down     = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_down_s   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "scale", il), { 1 }, opt);
        l.ffn_up       = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up_s     = create_tensor(tn(LLM_TENSOR_FFN_UP, "scale", il), { 1 }, opt);
    }
}

namespace {

struct bitnet_graph : llm_graph_context {
    explicit bitnet_graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        // One head size serves queries, keys and values below, both in the Q/K/V helper and in
        // kq_scale, so a file where they differ must stop here.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        const auto & bitnet = static_cast<const rodiv_model_bitnet &>(model);

        dade_tensor * inpL     = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos  = build_inp_pos();
        auto *        inp_attn = build_attn_inp_kv();
        dade_tensor * out_ids  = build_inp_out_ids();
        // Scores are divided by the root of the head size; a head of 128 gives about 0.088.
        const float   kq_scale = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];

            // The helper takes inpL as it stands. That tensor must not be replaced by a normed
            // one, since it is also the residual added at ffn_inp.
            const llm_graph_qkv qkv = rodiv_plain_roped_qkv(*this, layer, inpL, inp_pos, n_embd_head, il);
            // The output projection is passed as null so that the joined heads come back
            // unprojected. Handing over layer.wo here would project before the sub-norm and change
            // the result.
            dade_tensor * cur = build_attn(inp_attn, nullptr, nullptr, nullptr, qkv.q, qkv.k, qkv.v, nullptr,
                                           nullptr, nullptr, kq_scale, il);
            cur = build_norm(cur, bitnet.attn_sub_norm[size_t(il)], nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_sub_norm", il);
            cur = build_lora_mm(layer.wo, cur, layer.wo_s);
            cb(cur, "attn_out", il);
            // The attention output and the residual go in together so that both keep the same
            // rows; trimming just one would make the add below fail on its shapes.
            rodiv_plain_keep_out_rows(*this, il, out_ids, cur, inpL);
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // The down projection is held back in the same way as layer.wo above: the block
            // returns SiLU(gate) times up, and the norm and projection follow by hand.
            cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                            nullptr, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_sub_out", il);
            cur = build_norm(cur, bitnet.ffn_sub_norm[size_t(il)], nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_sub_norm", il);
            cur = build_lora_mm(layer.ffn_down, cur, layer.ffn_down_s);
            cb(cur, "ffn_down", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            cb(cur, "l_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The normed rows are stored before cur is reused for the logits, so embeddings and logits
        // come from the same rows.
        res->t_embd = cur;
        cur         = build_lora_mm(model.tok_embd, cur);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

}  // namespace

llm_graph_context * rodiv_model_bitnet::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<bitnet_graph>(params).release();
}
