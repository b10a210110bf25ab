// ERNIE 4.5's loading, shared by both classes, and the dense graph. The
// expert form's layer rule (dense before the lead count and between the
// interleave steps) decides at load which layers get dense weights and
// which the experts, so a file whose layers could not run is refused by
// the tensor it lacks, and a step of 0 is refused before any layer is
// tested against it.
#include "models/ernie4-5.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// The layer count alone picks the label, for both classes; a count not listed gets "?B" and is not
// an error.
llm_type rodiv_model_ernie4_5_type(uint32_t n_layer) {
    switch (n_layer) {
        case 18: return llm_type_by_name("0.3B");
        case 28: return llm_type_by_name("21B.A3B");
        case 54: return llm_type_by_name("300B.A47B");
        default: return llm_type_by_name("?B");
    }
}

void rodiv_model_ernie4_5::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    // stored only: the rotation kind of both classes is fixed
    ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    if (arch == LLM_ARCH_ERNIE4_5_MOE) {
        // Accepts one value for the whole model or one per layer, filled for n_layer_all layers.
        ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
        // The step has no fallback and must be in the file, whereas the shared width and the lead
        // count may be missing.
        ml.get_key(LLM_KV_INTERLEAVE_MOE_LAYER_STEP, hp.n_moe_layer_step);
        ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
        // expert_layer takes a remainder by this value, and an integer remainder by zero is
        // undefined.
        if (hp.n_moe_layer_step == 0) {
            throw std::runtime_error("Ernie 4.5 MoE requires n_moe_layer_step > 0");
        }
    }
    type = rodiv_model_ernie4_5_type(hp.n_layer());
}

// The loader and the expert graph both ask this function, so the weights a layer has match the
// branch that reads them; a second copy of the rule could drift and hand null tensors to a graph.
// With a lead of 3 and a step of 2, layers 3, 5, 7 and so on are expert layers, while layer 1 fits
// the step but lies in the lead. The architecture test comes first, so a dense model does not
// reach the remainder, whose step it never read.
bool rodiv_model_ernie4_5::expert_layer(uint32_t il) const {
    const auto & hp = hparams;
    return arch == LLM_ARCH_ERNIE4_5_MOE && il >= hp.n_layer_dense_lead && (il + 1) % hp.n_moe_layer_step == 0;
}

// Creates the tensors of both classes, with expert_layer choosing the feed-forward set for each
// layer. Attention and dense widths are taken from layer 0 and applied to all layers, so a file
// whose layers differ in these widths does not fit the shapes asked for here.
void rodiv_model_ernie4_5::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_q     = int64_t(hp.n_embd_head_k) * hp.n_head(0);
    const int64_t n_ff    = hp.n_ff(0);
    const int     opt     = TENSOR_NOT_REQUIRED;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, opt);
    // Without a head of its own the model reuses the token table as its head. The flag marks this
    // as a second use of a tensor already created above.
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l = layers[il];
        const int     i = int(il);
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        // Keys and values get the same width, the value width of layer 0.
        create_tensor_qkv(l, i, n_embd, n_q, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
        l.bo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, opt);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        // A dense layer is complete after these three tensors; the continue keeps it from asking
        // for expert tensors.
        if (!expert_layer(il)) {
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            continue;
        }
        const int64_t n_expert = hp.n_expert;
        // Tested only when an expert layer is reached, so a dense model needs no expert counts. A
        // zero here would otherwise give the tensors below an empty extent.
        if (n_expert == 0) {
            throw std::runtime_error("n_expert must be > 0");
        }
        if (hp.n_expert_used(0) == 0) {
            throw std::runtime_error("n_expert_used must be > 0");
        }
        const int64_t w   = hp.n_ff_exp(0);
        // The router: one score per expert for each token.
        l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert }, 0);
        l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { n_expert }, opt);
        // The experts are stacked along the third extent, one slice each. The gate stack is
        // optional, while the down and up stacks must exist.
        l.ffn_gate_exps   = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, w, n_expert }, opt);
        l.ffn_down_exps   = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { w, n_embd, n_expert }, 0);
        l.ffn_up_exps     = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, w, n_expert }, 0);
        // A shared width of 0 means no shared expert. The expert graph tests the same field before
        // it reads these tensors.
        if (hp.n_ff_shexp != 0) {
            const int64_t s  = hp.n_ff_shexp;
            l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, s }, 0);
            l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, s }, 0);
            l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { s, n_embd }, 0);
        }
    }
}

namespace {

// The attention half of a layer and its residual sum ("ffn_inp"); the
// output bias is never added. On the last layer the rows are the outputs'.
dade_tensor * ernie_attention(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor *& inpL,
                              dade_tensor * inp_pos, llm_graph_input_attn_kv * inp_attn, dade_tensor * inp_out_ids,
                              int il) {
    const auto &  hp          = g.hparams;
    const int64_t n_embd_head = hp.n_embd_head_k;  // (checked at load)
    dade_tensor * cur         = g.build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, "attn_norm", il);
    llm_graph_qkv qkv = g.build_qkv(layer, cur, n_embd_head, hp.n_head(0), hp.n_head_kv(0), il);
    // Positions enter only here, through the rotation of queries and keys.
    qkv.q             = g.build_rope(qkv.q, inp_pos, il);
    qkv.k             = g.build_rope(qkv.k, inp_pos, il);
    g.cb(qkv.q, "Qcur", il);
    g.cb(qkv.k, "Kcur", il);
    g.cb(qkv.v, "Vcur", il);
    cur = g.build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                       1.0f / sqrtf(float(n_embd_head)), il);
    g.cb(cur, "attn_out", il);
    // After the last attention only the rows whose output is wanted go on, so with 512 tokens and
    // one output the last feed-forward step and the head work on a single row. The cut follows
    // attention because every token must still supply keys and values. Both operands are cut
    // alike, or the sum below would not match; inpL is a reference, so the caller's pointer
    // changes too.
    if (il == int(g.n_layer) - 1) {
        cur  = dade_get_rows(g.ctx0, cur, inp_out_ids);
        inpL = dade_get_rows(g.ctx0, inpL, inp_out_ids);
    }
    dade_tensor * ffn_inp = dade_add(g.ctx0, cur, inpL);
    g.cb(ffn_inp, "ffn_inp", il);
    return ffn_inp;
}

// Gated feed-forward without biases: the up projection is multiplied by the SiLU of the gate
// projection, then projected down. The optional scales go along with their weights. Norm and
// residual sum are left to the caller, which lets both graphs share it.
dade_tensor * ernie_dense(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur, int il) {
    return g.build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                       layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
}

// The final norm and the head.
void ernie_head(llm_graph_context & g, dade_tensor * inpL) {
    dade_tensor * cur = g.build_norm(inpL, g.model.output_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(cur, "result_norm", -1);
    // The embeddings are the normed rows before the head, already reduced to the requested outputs
    // by the last layer.
    g.res->t_embd = cur;
    cur           = g.build_lora_mm(g.model.output, cur, g.model.output_s);
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
    // Expanding from the logits pulls in every node they depend on, so the layers need no
    // expansion of their own.
    dade_build_forward_expand(g.gf, cur);
}

}  // namespace

struct rodiv_model_ernie4_5::graph : llm_graph_context {
    // Each layer hands its result on through inpL: attention with its residual sum, then norm,
    // feed-forward and a second residual sum. All layers share the same position, attention and
    // output-row inputs, which are therefore built once before the loop.
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer   = model.layers[size_t(il)];
            dade_tensor *       ffn_inp = ernie_attention(*this, layer, inpL, inp_pos, inp_attn, inp_out_ids, il);
            dade_tensor *       cur     = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = ernie_dense(*this, layer, cur, il);
            cb(cur, "ffn_out", il);
            // The residual is ffn_inp, the value before ffn_norm. On the last layer both operands
            // already hold only the output rows.
            cur = dade_add(ctx0, cur, ffn_inp);
            // Applied after the residual sum, so a control vector acts on the value the next layer
            // reads.
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ernie_head(*this, inpL);
    }
};

llm_graph_context * rodiv_model_ernie4_5::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}

struct rodiv_model_ernie4_5_moe::graph : llm_graph_context {
    // Follows the dense graph's sequence, but each layer runs either the dense step or the
    // experts. Attention, dense step and head are the same helpers, so a change in one of them
    // affects both classes.
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        // The cast gives access to expert_layer. It holds because this graph is created by the
        // build_arch_graph of that class, with its own model.
        const auto & m           = static_cast<const rodiv_model_ernie4_5_moe &>(model);
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer   = model.layers[size_t(il)];
            dade_tensor *       ffn_inp = ernie_attention(*this, layer, inpL, inp_pos, inp_attn, inp_out_ids, il);
            dade_tensor *       cur     = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // Must be the rule used at load: a dense layer has null expert tensors and an expert
            // layer has no dense ones.
            if (!m.expert_layer(uint32_t(il))) {
                cur = ernie_dense(*this, layer, cur, il);
            } else {
                // The router scores pass through a softmax and n_expert_used experts are taken per
                // token. Their count is read for this layer, while the experts' stacks were sized
                // from layer 0. A missing ffn_exp_probs_b or gate stack arrives as null.
                dade_tensor * moe = build_moe_ffn(
                    cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                    layer.ffn_exp_probs_b, n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU, true,
                    hparams.expert_weights_scale, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il);
                cb(moe, "ffn_moe_out", il);
                if (hparams.n_ff_shexp != 0) {
                    // The shared expert runs on every token and reads the same normed input as the
                    // routed ones, not their result. The two outputs are summed before the
                    // residual is added.
                    dade_tensor * sh = build_ffn(cur, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp,
                                                 nullptr, nullptr, layer.ffn_down_shexp, nullptr, nullptr, nullptr,
                                                 LLM_FFN_SILU, LLM_FFN_PAR, il);
                    cb(sh, "ffn_shexp", il);
                    moe = dade_add(ctx0, moe, sh);
                }
                cur = moe;
            }
            cb(cur, "ffn_out", il);
            // Both branches meet here with the residual still outstanding, so neither may add
            // ffn_inp itself.
            cur = dade_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ernie_head(*this, inpL);
    }
};

// The caller takes ownership, as with the dense class.
llm_graph_context * rodiv_model_ernie4_5_moe::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
