// AFMoE's hyper-parameters, tensors and graph. The expert counts are
// checked before any shape is made of them, only when a layer holds
// experts; head sizes are refused at load. A file without a window runs
// over the one plain cache its context holds (the cache-pair input there
// would read a memory that does not exist).
#include "models/afmoe.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// Turns a model file's keys and weights into a compute graph in three steps. The keys must be read
// first, because tensor shapes, the rotation flags and the window type all come from them. The
// tensors are then created layer by layer, and the graph reads both without changing them. The
// dense lead count splits the layers at load and again in the graph, so the two tests must stay
// alike. The window type set from the keys later picks which of the two graph variants is built.
llm_type rodiv_model_afmoe_type(uint32_t n_layer) {
    return llm_type_by_name(n_layer == 56 ? "6B" : n_layer == 32 ? "26B" : "?B");
}

void rodiv_model_afmoe::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
    // Zero counts as "not given", so a file that leaves the key out, or stores 0, gets sigmoid
    // routing; another stored value is kept as read.
    if (hp.expert_gating_func == 0) {
        hp.expert_gating_func = RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID;
    }
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    if (hp.n_swa != 0) {
        hp.swa_type = RODIV_SWA_TYPE_STANDARD;
        load_swa_pattern(ml, 4, false);
        // The window layers start from the ordinary rotation base and scale. These copies must
        // come before the optional read below, which then replaces the base alone; after it they
        // would overwrite the file's value.
        hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
        hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    } else {
        hp.swa_type = RODIV_SWA_TYPE_NONE;
    }
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        // A zero flag marks a layer without rotation. With a step of 4, il = 3 gives 4 % 4 = 0 and
        // is off, as are 7 and 11, while 0, 1 and 2 stay on. The step is a divisor, so it must not
        // be 0.
        hp.rope_layers[il] = (il + 1) % hp.n_no_rope_layer_step != 0;
    }
    type = rodiv_model_afmoe_type(hp.n_layer());
}

void rodiv_model_afmoe::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    // The graph splits Q, K and V with the key head size alone and also derives the score scale
    // from it, so a different value size could not be honoured.
    RODIV_LOAD_CHECK(hparams.n_embd_head_v == hparams.n_embd_head_k);
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hd      = hp.n_embd_head_k;
    // The query width is head size times head count and need not equal n_embd: 128 * 24 gives 3072
    // even if n_embd is 2048. Layer 0's counts serve for all layers here, and the graph also asks
    // for layer 0's heads.
    const int64_t n_q     = hd * hp.n_head(0);
    const int64_t n_ff    = hp.n_ff(0);

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    if (!output) {
        // Without an output matrix the token table is requested a second time, flagged as a
        // duplicate, and doubles as the output projection.
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l  = layers[il];
        const int     i  = int(il);
        l.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", i), { n_embd }, 0);
        create_tensor_qkv(l, i, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo            = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
        // The norm weights are one head long, not n_q long, so the same weights apply to each head
        // of the layer.
        l.attn_q_norm   = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { hd }, 0);
        l.attn_k_norm   = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { hd }, 0);
        // The gate projects to n_q, the joined width of the heads, because it multiplies the
        // attention result before l.wo brings it back to n_embd.
        l.wq_gate       = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", i), { n_embd, n_q }, 0);
        l.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        l.ffn_post_norm = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", i), { n_embd }, 0);
        // Lead layers get a plain gated block and skip the rest of the body, so a model made only
        // of lead layers never reaches the expert checks below.
        if (il < hp.n_layer_dense_lead) {
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            continue;
        }
        if (hp.n_expert == 0) {
            throw std::runtime_error("n_expert must be > 0");
        }
        if (hp.n_expert_used(0) == 0) {
            throw std::runtime_error("n_expert_used must be > 0");
        }
        const int64_t x   = hp.n_expert;
        const int64_t e   = hp.n_ff_exp(0);
        l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, x }, 0);
        l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { x }, 0);
        // The last dimension is the expert index: each expert owns one n_embd by e slice, and the
        // router above gives one score per slice.
        l.ffn_gate_exps   = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, e, x }, 0);
        l.ffn_up_exps     = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, e, x }, 0);
        l.ffn_down_exps   = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { e, n_embd, x }, 0);
        if (hp.n_expert_shared > 0) {
            // The shared experts are stored fused as one wider block: with e = 1024 and two shared
            // experts, s is 2048. The graph finds out whether they exist by testing the up tensor.
            const int64_t s  = e * hp.n_expert_shared;
            l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, s }, 0);
            l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, s }, 0);
            l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { s, n_embd }, 0);
        }
    }
}

// The whole graph is built in the constructor. The flag must match the memory the context holds,
// since it fixes at compile time which attention input is requested.
template <bool iswa> struct rodiv_model_afmoe::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_k;  // (checked at load)
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        inpL                      = dade_scale(ctx0, inpL, sqrtf(float(n_embd)));  // caller rows too
        cb(inpL, "inp_embd_scaled", -1);
        dade_tensor * inp_pos     = build_inp_pos();
        // The constexpr branch leaves one return statement per instantiation, so the lambda's type
        // is deduced from the chosen builder alone; a run-time branch would need both to return
        // the same type.
        auto *        inp_attn    = [&] {
            if constexpr (iswa) {
                return build_attn_inp_kv_iswa();
            } else {
                return build_attn_inp_kv();
            }
        }();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       x     = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(x, "attn_norm", il);
            llm_graph_qkv qkv  = build_qkv(layer, x, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), il);
            // The gate is projected from the normed layer input, not from the attention result, so
            // it has to be taken from x here and kept until the heads are joined.
            dade_tensor * gate = build_lora_mm(layer.wq_gate, x);
            cb(gate, "attn_gate_proj", il);
            // Norms go before rotation. Rotating leaves a head's length alone but mixes its
            // elements, so the learned per-element weights would act on different values if the
            // order were swapped.
            qkv.q = build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(qkv.q, "Qcur_normed", il);
            qkv.k = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(qkv.k, "Kcur_normed", il);
            qkv.q = build_rope(qkv.q, inp_pos, il);
            qkv.k = build_rope(qkv.k, inp_pos, il);
            cb(qkv.q, "Qcur_rope", il);
            cb(qkv.k, "Kcur_rope", il);
            // The output weight is withheld so that the result stays n_q wide; passing layer.wo
            // here would apply it before the gate.
            dade_tensor * a = build_attn(inp_attn, nullptr, nullptr, nullptr, qkv.q, qkv.k, qkv.v, nullptr, nullptr,
                                         nullptr, kq_scale, il);
            cb(a, "attn_out", il);
            gate = dade_sigmoid(ctx0, gate);
            cb(gate, "attn_gate_sig", il);
            // An elementwise product: a gate projection of 0 becomes 0.5 after the sigmoid and
            // halves that element, while a large negative one nearly removes it.
            a = dade_mul(ctx0, a, gate);
            cb(a, "attn_gated", il);
            a = build_lora_mm(layer.wo, a, layer.wo_s);
            cb(a, "attn_o_proj", il);
            a = build_norm(a, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(a, "attn_post_norm", il);
            // Rows are dropped only after the last attention, which still needs every token's keys
            // and values. Both addends must be cut alike or the sum below would not line up: with
            // 512 tokens and one wanted output, each goes from 512 rows to 1.
            if (il == int(n_layer) - 1) {
                a    = dade_get_rows(ctx0, a, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, a, inpL);
            cb(ffn_inp, "ffn_inp", il);
            dade_tensor * y = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(y, "ffn_norm", il);
            dade_tensor * f = nullptr;
            // The same comparison as at load; a lead layer has no expert tensors, and a later
            // layer has no dense ones.
            if (uint32_t(il) < hparams.n_layer_dense_lead) {
                f = build_ffn(y, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                              nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(f, "ffn_out", il);
            } else {
                f = build_moe_ffn(y, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                                  layer.ffn_exp_probs_b, n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU,
                                  hparams.expert_weights_norm, hparams.expert_weights_scale,
                                  rodiv_expert_gating_func_type(hparams.expert_gating_func), il);
                cb(f, "ffn_moe_out", il);
                // The shared block reads the same normed input as the routed experts, and the two
                // results are summed before the post norm, so that norm sees their total.
                if (layer.ffn_up_shexp) {
                    dade_tensor * s = build_ffn(y, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr,
                                                nullptr, layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU,
                                                LLM_FFN_PAR, il);
                    cb(s, "ffn_shexp", il);
                    f = dade_add(ctx0, f, s);
                    cb(f, "ffn_out", il);
                }
            }
            // Only the block's own output is normed here; the residual ffn_inp is added
            // afterwards, untouched.
            f = build_norm(f, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(f, "ffn_post_norm", il);
            inpL = build_cvec(dade_add(ctx0, f, ffn_inp), il);
            cb(inpL, "l_out", il);
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The normed rows are published as embeddings before cur is reassigned to the logits.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// The caller receives a raw pointer and owns it. The unique_ptr only spans the construction, and
// release gives the finished graph away.
llm_graph_context * rodiv_model_afmoe::build_arch_graph(const llm_graph_params & params) const {
    if (hparams.swa_type == RODIV_SWA_TYPE_STANDARD) {
        return std::make_unique<graph<true>>(params).release();
    }
    return std::make_unique<graph<false>>(params).release();
}
