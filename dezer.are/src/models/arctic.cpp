// Arctic: every layer adds two feed-forward paths, a square dense SwiGLU
// block on the attention residual in series and a mixture of experts that
// reads the layer's input through its own norm, added in parallel:
// out = in + attn + MLP(norm(in + attn)) + MoE(norm_exps(in)). On the last
// layer the input is cut to the output rows before the experts read it, so
// they yield exactly those rows. The head is "output", else the token table.
#include "models/plain-decoders.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Loads and builds a decoder whose layers run a dense block and a mixture of experts side by side.
// Control goes from the keys to the tensors to the graph, with head tensors, rotated Q/K/V and row
// selection borrowed from the shared plain-decoder helpers. The expert norms are kept in a vector
// of the model class rather than in the layer struct, so the graph reaches back to the concrete
// model for them. The size label needs both the depth and the expert count to match.
llm_type rodiv_arctic_type(uint32_t n_layer, uint32_t n_expert) {
    return llm_type_by_name(n_layer == 35 && n_expert == 128 ? "10B+128x3.66B" : "?B");
}

void rodiv_model_arctic::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = rodiv_arctic_type(hparams.n_layer(), hparams.n_expert);
}

void rodiv_model_arctic::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp       = hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_expert = hp.n_expert;

    rodiv_plain_head(*this, true);
    // Sized before the loop because the entries are written by index; assign also clears pointers
    // left from an earlier call.
    ffn_norm_exps.assign(hp.n_layer(), nullptr);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l     = layers[size_t(il)];
        const auto    u     = uint32_t(il);
        const int64_t n_ff  = hp.n_ff(u);
        const int64_t n_gqa = hp.n_embd_v_gqa(u);
        l.attn_norm         = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // The query width is n_embd itself, so head size times head count has to equal n_embd for
        // this model. Keys and values share the value width.
        create_tensor_qkv(l, il, n_embd, n_embd, n_gqa, n_gqa, 0);
        l.wo            = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        // The dense block keeps n_embd as its inner width; the file's feed-forward length n_ff
        // sizes the experts below instead.
        l.ffn_gate      = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_down      = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_up        = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, 0);
        ffn_norm_exps[size_t(il)] = create_tensor(tn(LLM_TENSOR_FFN_NORM_EXPS, "weight", il), { n_embd }, 0);
        // The experts are stacked along the last dimension, in the same order as the router's
        // n_expert scores.
        l.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff, n_expert }, 0);
        l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff, n_embd, n_expert }, 0);
        l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff, n_expert }, 0);
    }
}

namespace {

struct arctic_graph : llm_graph_context {
    explicit arctic_graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        // One head size serves Q, K, V and the score scale, and rotation must cover it fully, so
        // all three sizes have to be equal.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));
        // An unchecked downcast: it holds only because this type is built solely by the arctic
        // model's own build_arch_graph, so params must carry that same model.
        const auto & arctic = static_cast<const rodiv_model_arctic &>(model);

        dade_tensor * inpL     = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos  = build_inp_pos();
        auto *        inp_attn = build_attn_inp_kv();
        dade_tensor * out_ids  = build_inp_out_ids();
        const float   kq_scale = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];

            const llm_graph_qkv qkv = rodiv_plain_roped_qkv(*this, layer, inpL, inp_pos, n_embd_head, il);
            dade_tensor * cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr,
                                           nullptr, nullptr, kq_scale, il);
            // The layer's input has two readers, the attention residual and the expert branch.
            // Keeping it under its own name lets the last layer shorten it once for both.
            dade_tensor * layer_in = inpL;
            // With 8 tokens and one output, cur and layer_in both drop to 1 row, so the two
            // branches still match in size when they are summed at the end.
            rodiv_plain_keep_out_rows(*this, il, out_ids, cur, layer_in);
            dade_tensor * ffn_inp = dade_add(ctx0, cur, layer_in);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                            nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            // The residual enters the layer's total here and nowhere else. Taking in = 1,
            // attention = 2, dense = 3 and experts = 4, ffn_inp is 3, dense_out is 6 and the final
            // sum is 10; adding layer_in to the expert result as well would count the input twice.
            dade_tensor * dense_out = dade_add(ctx0, cur, ffn_inp);
            cb(dense_out, "ffn_out", il);

            // Reads layer_in, not ffn_inp, so the experts do not see this layer's attention
            // result.
            dade_tensor * m = build_norm(layer_in, arctic.ffn_norm_exps[size_t(il)], nullptr, LLM_NORM_RMS, il);
            cb(m, "ffn_norm_exps", il);
            // There is no bias on the router scores, and softmax gating with weight normalisation
            // is fixed here whatever the file says; only the weight scale and the number of
            // experts used come from the hyper-parameters.
            m = build_moe_ffn(m, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                              nullptr, n_expert, int64_t(hparams.n_expert_used(uint32_t(il))), LLM_FFN_SILU, true,
                              hparams.expert_weights_scale,
                              RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il);
            cb(m, "ffn_moe_out", il);
            cur = dade_add(ctx0, m, dense_out);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            // The sum of both branches, after build_cvec, becomes the next layer's input, and
            // after the last layer it feeds the output head.
            inpL = cur;
        }
        build_rms_head(inpL);
    }
};

}  // namespace

llm_graph_context * rodiv_model_arctic::build_arch_graph(const llm_graph_params & params) const {
    // Construction builds the complete graph, and release then hands ownership to the caller.
    return std::make_unique<arctic_graph>(params).release();
}
