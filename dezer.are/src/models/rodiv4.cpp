// ROdIV 4. Layer il is an expert layer when (il + 1) is a multiple of the
// interleave step; it uses RoPE unless (il + 1) is a multiple of the no-RoPE
// step, and a layer without RoPE multiplies its queries by the attention
// temperature of each token's position instead. A file whose window key is
// 0 has no chunked attention, and then only its last layer goes without
// RoPE; otherwise the layers of the window pattern attend in chunks of
// 8,192 positions over the cache pair. Q and K of the RoPE layers are
// RMS-normalised without weights, except in the 128-expert model.
#include "models/rodiv4.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// Reads the settings of a mixed dense and expert decoder, creates its tensors and describes its
// computation, always for the whole model. The hyper-parameter step fixes two layer rhythms that
// the later steps rely on: the expert step decides which tensors a layer gets, and the no-RoPE
// step decides how the graph treats its queries. The graph does not recompute the expert rhythm
// but follows the router tensor the loader created. The chosen window type finally selects one of
// two graph forms, which differ only in their attention input. The size label depends on the
// expert count, and on the width only when there are no experts; unlisted combinations get "?B".
llm_type rodiv_model_rodiv4_type(uint32_t n_expert, uint32_t n_embd) {
    const char * name = "?B";
    if (n_expert == 0) {
        name = n_embd == 2048 ? "140M" : n_embd == 4096 ? "360M" : n_embd == 6144 ? "950M" : "?B";
    } else if (n_expert == 16) {
        name = "17Bx16E (Scout)";
    } else if (n_expert == 128) {
        name = "17Bx128E (Maverick)";
    }
    return llm_type_by_name(name);
}

void rodiv_model_rodiv4::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // The file may give one width for all layers or a list with one per layer; either way the
    // array has to cover n_layer_all entries.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key(LLM_KV_INTERLEAVE_MOE_LAYER_STEP, hp.n_moe_layer_step);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);

    uint32_t   n_swa   = 0;
    const bool has_swa = ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false);
    // Only a key that is present and 0 turns chunking off. A file without the key takes the other
    // branch, just like one with a non-zero window.
    if (has_swa && n_swa == 0) {
        hp.swa_type             = RODIV_SWA_TYPE_NONE;
        // With 48 layers the step becomes 48, and (il + 1) % 48 is 0 for il 47 alone.
        hp.n_no_rope_layer_step = hp.n_layer();
    } else {
        // the trained chunk, whatever the file says
        hp.swa_type            = RODIV_SWA_TYPE_CHUNKED;
        hp.n_swa               = 8192;
        hp.n_attn_temp_length  = 8192;
        // The graph builds its per-token temperature input only when this scale is non-zero.
        hp.f_attn_temp_scale   = 0.1f;
        hp.f_attn_temp_offset  = 1.0f;
        load_swa_pattern(ml, 4, false);
        // The general RoPE values are copied first as defaults, and the optional key may then
        // replace the base. Copying after the read would wipe out the file's own value.
        hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
        hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    }
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        // With a step of 4, layers 3, 7, 11 and so on are marked as having no RoPE. The graph
        // applies the same test to the step instead of reading this table, so the two must change
        // together.
        hp.rope_layers[il] = (il + 1) % hp.n_no_rope_layer_step != 0;
    }
    type           = rodiv_model_rodiv4_type(hp.n_expert, hp.n_embd);
    hp.use_kq_norm = hp.n_expert != 128;
}

void rodiv_model_rodiv4::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    // Comes before any tensor, because both the loop below and the graph run over all layers and
    // know no stage range.
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto & hp = hparams;
    // Layers without experts are fine, but a model without any is refused before a tensor is
    // created.
    if (hp.n_expert == 0) {
        throw std::runtime_error(arch_name() + " model cannot have zero experts");
    }
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_vocab  = vocab.n_tokens();
    const int64_t n_rot    = hp.n_rot;
    const int64_t n_expert = hp.n_expert;
    // Layer 0's expert width shapes the routed and shared experts of all expert layers, while
    // dense layers look up their own width.
    const int64_t n_ff_exp = hp.n_ff_exp(0);

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    // A file without an output matrix has a tied head, so the token table is requested a second
    // time under the duplicate flag.
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l   = layers[il];
        // Head counts are read for each layer here, so the widths of Q, K and V may vary from
        // layer to layer.
        const int64_t n_q = int64_t(hp.n_head(il)) * hp.n_embd_head_k;
        l.attn_norm       = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, int(il), n_embd, n_q, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), 0);
        l.wo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        l.ffn_norm   = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", il), { n_rot / 2 },
                                     TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0));
        // A step of 1 makes every layer an expert layer, and a step of 2 picks layers 1, 3, 5 and
        // so on. A step of 0 means none, and it has to be tested first because a modulo by zero is
        // undefined.
        const bool moe = hp.n_moe_layer_step != 0 && (il + 1) % hp.n_moe_layer_step == 0;
        if (moe) {
            l.ffn_gate_inp   = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, 0);
            l.ffn_gate_exps  = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, 0);
            l.ffn_down_exps  = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_exp, n_embd, n_expert }, 0);
            l.ffn_up_exps    = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, 0);
            // The shared expert is required in each expert layer and is as wide as a single routed
            // expert, because the graph adds its output without testing for it.
            l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, n_ff_exp }, 0);
            l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { n_ff_exp, n_embd }, 0);
            l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, n_ff_exp }, 0);
        } else {
            const int64_t n_ff = hp.n_ff(il);
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        }
    }
}

// iswa says whether attention runs over the cache pair or over a single cache. It is a
// compile-time choice because the two input builders may return different types.
template <bool iswa> struct rodiv_model_rodiv4::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        // Q, K and V share one head size below, and RoPE turns the full head, so all three sizes
        // must agree.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));

        dade_tensor * inpL    = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos = build_inp_pos();
        // without a temperature scale every temperature is 1: the queries stay as they are
        dade_tensor * attn_scale = hparams.f_attn_temp_scale != 0.0f ? build_inp_attn_scale() : nullptr;
        auto *        inp_attn   = [&] {
            if constexpr (iswa) {
                return build_attn_inp_kv_iswa();
            } else {
                return build_attn_inp_kv();
            }
        }();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   kq_scale =
            hparams.f_attention_scale == 0.0f ? 1.0f / sqrtf(float(n_embd_head)) : hparams.f_attention_scale;
        const uint32_t step = hparams.n_no_rope_layer_step;

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer    = model.layers[size_t(il)];
            // With a step of 4, layer 2 gives 3 % 4 = 3 and rotates, while layer 3 gives 4 % 4 = 0
            // and does not.
            const bool          use_rope = step != 0 && (uint32_t(il) + 1) % step != 0;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            dade_tensor * Q   = qkv.q;
            dade_tensor * K   = qkv.k;
            if (use_rope) {
                Q = build_rope(Q, inp_pos, il);
                K = build_rope(K, inp_pos, il);
            } else if (attn_scale) {
                // Scaling a token's query scales all of that token's scores alike before the
                // soft-max, so a temperature above 1 sharpens its attention. V is left alone.
                Q = dade_mul(ctx0, Q, attn_scale);
            }
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            // Layers without RoPE must stay out of this step: normalising a query row divides out
            // its overall scale, which would cancel the temperature multiplied in just above.
            if (use_rope && hparams.use_kq_norm) {
                Q = dade_rms_norm(ctx0, Q, norm_rms_eps);
                K = dade_rms_norm(ctx0, K, norm_rms_eps);
                cb(Q, "Qcur_normed", il);
                cb(K, "Kcur_normed", il);
            }

            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);
            cb(cur, "attn_out", il);

            // Attention needs all tokens as keys and values, so the unwanted rows are dropped only
            // after it. The residual is cut with the same ids to keep both sides of the addition
            // the same shape.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            if (layer.ffn_gate_inp) {
                // The normed rows are kept in a variable of their own because the routed and the
                // shared experts both read them.
                dade_tensor * x = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(x, "ffn_norm", il);
                // Sigmoid gating scores each expert on its own, so unlike soft-max scores these
                // need not sum to 1 over the experts.
                dade_tensor * moe = build_moe_ffn(x, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                                  layer.ffn_down_exps, nullptr, n_expert,
                                                  hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU, false,
                                                  hparams.expert_weights_scale, RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID,
                                                  il);
                dade_tensor * shexp = build_ffn(x, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr,
                                                nullptr, layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU,
                                                LLM_FFN_PAR, il);
                cb(shexp, "ffn_moe_shexp", il);
                cur = dade_add(ctx0, moe, shexp);
                cb(cur, "ffn_moe_out_merged", il);
            } else {
                cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);
                cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_gate, layer.ffn_gate_b, nullptr,
                                layer.ffn_down, layer.ffn_down_b, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(cur, "ffn_out", il);
            }

            // Both kinds of block end here: ffn_inp is the sum from before the norm, so the
            // residual stream itself is never normalised between layers.
            cur = dade_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // Stored before cur is replaced by the logits, so both results stay available.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        // The logits end the chain, so expanding from them brings in the layers they depend on.
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_rodiv4::build_arch_graph(const llm_graph_params & params) const {
    // Any window type other than none takes the cache-pair form. The test relies on
    // load_arch_hparams having run, since that is where the type is set. In both cases the caller
    // becomes the owner of the returned graph.
    if (hparams.swa_type != RODIV_SWA_TYPE_NONE) {
        return std::make_unique<graph<true>>(params).release();
    }
    return std::make_unique<graph<false>>(params).release();
}
