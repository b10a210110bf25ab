// SmallThinker: per layer the router's logits from the layer's input, an
// RMS norm, Q, K and V turned as NEOX halves (not on the full-attention
// layers of a windowed file), attention with its projection, an RMS norm
// and the ReLU-gated experts chosen by those logits, their weights
// renormalised. The file's window length only switches the window on: the
// window is 4096 positions.
#include "models/smallthinker.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

namespace {

// the window of every windowed layer, whatever length the file names
constexpr uint32_t k_window = 4096;
// without a pattern key: layers 0, 4, 8, ... attend to everything and do not rotate
constexpr uint32_t k_pattern = 4;

}  // namespace

llm_type rodiv_model_smallthinker_type(uint32_t n_layer) {
    return llm_type_by_name(n_layer == 32 ? "4B" : n_layer == 52 ? "20B" : "?B");
}

// The window key decides the cache kind, the rotating layers and the windowed layers' rope base;
// the router's gating is then checked before the size label is set.
void rodiv_model_smallthinker::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    if (hp.n_swa != 0) {
        hp.swa_type = RODIV_SWA_TYPE_STANDARD;
        hp.n_swa    = k_window;
        load_swa_pattern(ml, k_pattern, true);
        // The training values are copied first, so a file without the windowed base key runs its
        // windowed layers at the ordinary base. The scale has no key of its own here and keeps the
        // copy.
        hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
        hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    } else {
        hp.swa_type             = RODIV_SWA_TYPE_NONE;
        // A step equal to the layer count is the mark for "all layers rotate" that the loop below
        // tests.
        hp.n_no_rope_layer_step = hp.n_layer();
    }
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        // With 32 layers and a step of 4, layers 0, 4, ... 28 do not rotate. With a step of 32 the
        // first test holds for all layers; the remainder alone would still leave out layer 0.
        hp.rope_layers[il] = hp.n_no_rope_layer_step == hp.n_layer() || il % hp.n_no_rope_layer_step != 0;
    }
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
    // without a router form there is no graph to build: refused before any weight is read
    const std::string gating = ml.llm_kv(LLM_KV_EXPERT_GATING_FUNC);
    if (hp.expert_gating_func == 0) {
        throw std::runtime_error(format("smallthinker: %s is missing or 0; it must name the router's gating "
                                        "(1 softmax, 2 sigmoid, 3 soft-max over the chosen logits, 4 square root "
                                        "of softplus)",
                                        gating.c_str()));
    }
    // Together with the check for 0 this leaves 1 to 4, so the graph's cast to
    // rodiv_expert_gating_func_type gets a value the enum names.
    if (hp.expert_gating_func > RODIV_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS) {
        throw std::runtime_error(format("smallthinker: %s is %u; the router's gating is 1 to 4", gating.c_str(),
                                        hp.expert_gating_func));
    }
    type = rodiv_model_smallthinker_type(hp.n_layer());
}

void rodiv_model_smallthinker::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Uses the head count of layer 0 for all layers, whereas the graph asks for each layer's own
    // count, so the counts have to be the same throughout. The K and V widths are taken per layer.
    const int64_t n_q     = int64_t(hp.n_embd_head_k) * hp.n_head(0);

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // An absent tensor gives null here instead of ending the load.
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    if (!output) {
        // The token table has the same { n_embd, n_vocab } shape, so it can stand in as the head;
        // the flag marks it as a second use of a tensor already created.
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l = layers[il];
        const int     i = int(il);
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        create_tensor_qkv(l, i, n_embd, n_q, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), 0);
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        // The string literal is true in a condition, so it does not change the test and only adds
        // its text to the checked expression.
        RODIV_LOAD_CHECK(hp.n_expert > 0 && "n_expert must be > 0 for SMALLTHINKER");
        RODIV_LOAD_CHECK(hp.n_expert_used(il) > 0 && "n_expert_used must be > 0 for SMALLTHINKER");
        const int64_t x = hp.n_expert;
        // The expert width of layer 0 applies to all layers.
        const int64_t e = hp.n_ff_exp(0);
        // Gives one logit per expert for each row.
        l.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, x }, 0);
        // The last dimension is the expert: one { n_embd, e } matrix for each of the x experts,
        // all in a single tensor.
        l.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, e, x }, 0);
        l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { e, n_embd, x }, 0);
        l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, e, x }, 0);
    }
}

template <bool iswa> struct rodiv_model_smallthinker::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        // The rotated size has to be the full head.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));

        dade_tensor * inpL     = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos  = build_inp_pos();
        // The two builders return different types. if constexpr drops the branch not taken, so the
        // lambda has a single return type for each form of the graph; a plain if would not
        // compile.
        auto *        inp_attn = [&] {
            if constexpr (iswa) {
                return build_attn_inp_kv_iswa();
            } else {
                return build_attn_inp_kv();
            }
        }();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer  = model.layers[size_t(il)];
            // Taken while inpL is still the layer's raw input, before the norm and the attention.
            // They stay unused until the experts run at the end of the layer.
            dade_tensor *       logits = build_lora_mm(layer.ffn_gate_inp, inpL);
            cb(logits, "ffn_moe_logits", il);
            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            // (a layer without rope keeps them as they are)
            qkv.q = build_rope(qkv.q, inp_pos, il);
            // Q and K must be turned alike, because their score then depends on the distance
            // between two positions.
            qkv.k = build_rope(qkv.k, inp_pos, il);
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr,
                             nullptr, kq_scale, il);
            // Earlier layers keep all rows, since the attention of the layers after them still
            // needs every token.
            if (il == int(n_layer) - 1) {
                // the last layer's experts are chosen for the output rows only
                cur    = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL   = dade_get_rows(ctx0, inpL, inp_out_ids);
                // The logits are cut together with cur and inpL. With 512 tokens and one output
                // row each of the three is left with one row; uncut logits would no longer line up
                // with the experts' input.
                logits = dade_get_rows(ctx0, logits, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // No router tensor is passed, since the logits given as the last argument take its
            // place. Logits computed from cur here would choose the experts from the normed
            // attention result instead of the layer's input.
            cur = build_moe_ffn(cur, nullptr, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, nullptr,
                                n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_RELU, true,
                                hparams.expert_weights_scale,
                                rodiv_expert_gating_func_type(hparams.expert_gating_func), il, nullptr, nullptr,
                                nullptr, nullptr, logits);
            cb(cur, "ffn_out", il);
            cur = build_cvec(dade_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        // The last layer has already cut inpL to the output rows, so the final norm and the head
        // run on those alone.
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is the normed state, stored before cur is replaced by the logits.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        // Adds the logits and the operations they depend on to the graph.
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_smallthinker::build_arch_graph(const llm_graph_params & params) const {
    // Must follow the choice made in load_arch_hparams: the true form asks for the window/full
    // cache pair, while a context without a window holds one plain cache.
    if (hparams.swa_type == RODIV_SWA_TYPE_STANDARD) {
        return std::make_unique<graph<true>>(params).release();
    }
    return std::make_unique<graph<false>>(params).release();
}
