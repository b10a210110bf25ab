// BLOOM: a decoder of biased layer norms, beginning with a norm of the
// embedding rows, one fused biased Q/K/V projection and a biased GELU block.
// It has no rotation at all: every head biases its scores by the key's
// distance times its ALiBi slope (a maximum bias of 8), which the attention
// mask of the cache carries, so that a token attends alike in a batch and
// in a later step. The head is "output", else the token table. Its graph,
// with rotated heads and without the embedding norm, serves CodeShell.
#include "models/plain-decoders.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// With 24 layers the width is not looked at, while 30 layers need it to tell 7B (4096) from 3B
// (2560). Thirty layers of any other width fall through to ?B.
llm_type rodiv_bloom_type(uint32_t n_layer, uint32_t n_embd) {
    if (n_layer == 24) {
        return llm_type_by_name("1B");
    }
    if (n_layer == 30 && n_embd == 4096) {
        return llm_type_by_name("7B");
    }
    if (n_layer == 30 && n_embd == 2560) {
        return llm_type_by_name("3B");
    }
    return llm_type_by_name("?B");
}

void rodiv_model_bloom::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    // This is a constant and not a key of the file. It has to be set at load because the graph
    // never mentions it: with rotation off, the scores would otherwise carry no distance term.
    hparams.f_max_alibi_bias = 8.0f;
    type                     = rodiv_bloom_type(hparams.n_layer(), hparams.n_embd);
}

void rodiv_model_bloom::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();

    tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    // The graph tests this pointer to decide whether to norm the embedding rows. Both parts are
    // required here, so a BLOOM model always takes that branch.
    tok_norm      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM_OUT, "weight"), { n_embd }, 0);
    tok_norm_b    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM_OUT, "bias"), { n_embd }, 0);
    output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
    output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    // Without an output tensor the token table is created a second time under the duplicate flag.
    // The graph can then use model.output without a test of its own.
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l     = layers[size_t(il)];
        const int64_t n_ff  = hp.n_ff(uint32_t(il));
        // The fused projection holds queries of n_embd and then keys and values of n_embd_v_gqa
        // each. With n_embd 4096 and as many key heads as query heads that is 4096 + 2 * 4096 =
        // 12288. Keys are counted with the value width, so the sum is right only when both head
        // sizes agree.
        const int64_t n_qkv = n_embd + 2 * int64_t(hp.n_embd_v_gqa(uint32_t(il)));
        l.attn_norm   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.attn_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", il), { n_embd }, 0);
        l.wqkv        = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, n_qkv }, 0);
        l.bqkv        = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "bias", il), { n_qkv }, 0);
        l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.bo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, 0);
        l.ffn_norm    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_norm_b  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "bias", il), { n_embd }, 0);
        l.ffn_down    = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_down_b  = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, 0);
        l.ffn_up      = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up_b    = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, 0);
    }
}

namespace {

// One graph serves several classes and differs by three things: whether queries and keys are
// rotated, the activation of the feed-forward block, and whether the model has an embedding norm.
// A change here reaches every class that calls rodiv_new_layer_norm_graph.
struct layer_norm_graph : llm_graph_context {
    layer_norm_graph(const llm_graph_params & params, bool rotate, llm_ffn_op_type act) : llm_graph_context(params) {
        // (each class checks its head sizes before it builds)
        const int64_t n_embd_head = hparams.n_embd_head_v;

        dade_tensor * inpL     = build_inp_embd(model.tok_embd, 1.0f);
        // The position input exists only when build_rope will read it. The same flag guards both
        // uses below, so the null pointer never reaches a rotation.
        dade_tensor * inp_pos  = rotate ? build_inp_pos() : nullptr;
        auto *        inp_attn = build_attn_inp_kv();
        // The norm runs before the first layer, so the residual stream itself starts out normed
        // and not just the first attention input.
        if (model.tok_norm) {
            inpL = build_norm(inpL, model.tok_norm, model.tok_norm_b, LLM_NORM, -1);
            cb(inpL, "inp_norm", -1);
        }
        dade_tensor * out_ids  = build_inp_out_ids();
        const float   kq_scale = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM, il);
            cb(cur, "attn_norm", il);
            // Head counts are asked for per layer, so layers may differ in them, while the head
            // size is the same for the whole model.
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            // Only queries and keys turn, because position should affect the scores and not the
            // values that are summed. Keys are turned before build_attn, so each one carries the
            // position of its own token.
            dade_tensor * Q   = rotate ? build_rope(qkv.q, inp_pos, il) : qkv.q;
            dade_tensor * K   = rotate ? build_rope(qkv.k, inp_pos, il) : qkv.k;
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);
            // Rows are dropped only after attention: a token whose output nobody asked for must
            // still supply its key and value to the others.
            rodiv_plain_keep_out_rows(*this, il, out_ids, cur, inpL);
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM, il);
            cb(cur, "ffn_norm", il);
            // No gate is passed, so the block runs in sequence: up projection, activation, down
            // projection.
            cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, nullptr, nullptr, layer.ffn_down,
                            layer.ffn_down_b, nullptr, nullptr, act, LLM_FFN_SEQ, il);
            cb(cur, "ffn_out", il);
            // The control vector is applied to the finished residual sum, so the next layer
            // already reads the steered rows.
            cur = build_cvec(dade_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, model.output_norm_b, LLM_NORM, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

}  // namespace

// The caller owns the returned graph and must have compared the key and value head sizes
// beforehand, since the constructor reads just the value size.
llm_graph_context * rodiv_new_layer_norm_graph(const llm_graph_params & params, bool rotate, llm_ffn_op_type act) {
    return std::make_unique<layer_norm_graph>(params, rotate, act).release();
}

llm_graph_context * rodiv_model_bloom::build_arch_graph(const llm_graph_params & params) const {
    const int64_t n_embd_head = hparams.n_embd_head_v;
    RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
    // Passing false goes with the ALiBi bias set in load_arch_hparams; turning rotation on as well
    // would give the scores two position signals.
    return rodiv_new_layer_norm_graph(params, false, LLM_FFN_GELU);
}
