// The ROdIV family: hyper-parameters, the stage's tensors and the decoder
// graph. Each layer is pre-norm attention with RoPE over the KV cache, then
// a pre-norm SwiGLU feed-forward block (or a soft-max-routed expert block),
// each added back to the residual stream; the control vector of the layer
// is added last. Only the rows whose outputs are wanted leave the last layer.
#include "models/rodiv.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <string.h>

#include <cmath>
#include <memory>


// Loads one stage of a decoder and describes its computation, in a fixed order: hyper-parameters
// first, then the tensors shaped by them, then a graph that reads both. The loader and the graph
// turn their layer limits into a range with the same function, so that the graph touches just the
// layers whose tensors were created. Tensor presence also steers the graph: a layer with a router
// tensor takes the expert path. One graph template serves generation over the KV cache and
// embedding without it; the two forms differ in the attention input and in the output head.
static llm_type type_named(const char * name) { return llm_type_by_name(name); }

// Dense models are matched on exact layer counts, and a count outside the table gives 0, whereas
// an unlisted depth with 8 experts gives the type named "?B". The expert test has to come first
// because 32 layers occur in both tables.
llm_type rodiv_model_rodiv_type(uint32_t n_layer, uint32_t n_expert, uint32_t n_vocab, uint32_t n_head,
                                uint32_t n_head_kv) {
    if (n_expert == 8) {
        return type_named(n_layer == 32 ? "8x7B" : n_layer == 56 ? "8x22B" : "?B");
    }
    switch (n_layer) {
        case 16:
        case 22: return type_named("1B");
        case 26:
        case 28: return type_named("3B");
        case 30: return type_named("256M");
        // The exact match must precede the threshold, since 49152 is itself above 40000. A
        // vocabulary of 49152 gives 3B, one of 128256 gives 8B, and one of 32000, or the 0 of an
        // unknown size, gives 7B.
        case 32: return type_named(n_vocab == 49152 ? "3B" : n_vocab >= 40000 ? "8B" : "7B");
        case 36: return type_named("8B");
        case 40: return type_named("13B");
        case 48: return type_named("34B");
        case 60: return type_named("30B");
        // Equal counts mean that each query head has its own key and value head, which at this
        // depth is 65B; 64 heads sharing 8 give 70B.
        case 80: return type_named(n_head == n_head_kv ? "65B" : "70B");
        default: return 0;
    }
}

// Zero means "not set" for either limit. With 32 layers, (0, 0) gives 0 to 32, (16, 0) gives 16 to
// 32 and (8, 40) gives 8 to 32. The start is not capped, so (32, 0) gives the empty range 32 to
// 32, and callers must cope with a stage that has no layers.
std::pair<int, int> rodiv_stage_range(int il_start, int il_end, int n_layer) {
    return { il_start < 1 ? 0 : il_start, il_end < 1 || il_end > n_layer ? n_layer : il_end };
}

void rodiv_model_rodiv::load_arch_hparams(rodiv_model_loader & ml) {
    uint32_t n_vocab = 0;
    // Neither source is required. The length of the token list stands in for an absent size key,
    // and with both absent the count stays 0; here it affects only the size label.
    if (!ml.get_key(LLM_KV_VOCAB_SIZE, n_vocab, false)) {
        ml.get_arr_n(LLM_KV_TOKENIZER_TOKENS, n_vocab, false);
    }
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    type = rodiv_model_rodiv_type(hparams.n_layer(), hparams.n_expert, n_vocab, hparams.n_head(0),
                                  hparams.n_head_kv(0));
}

void rodiv_model_rodiv::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    // after the common checks of the hyper-parameters, before any tensor
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp         = hparams;
    const int64_t n_embd     = hp.n_embd;
    const int64_t n_vocab    = vocab.n_tokens();

    const bool first = params.is_first_stage;
    const bool last  = params.is_last_stage;
    const auto [start, end] = rodiv_stage_range(params.layer_start, params.layer_end, int(hp.n_layer()));

    if (first) {
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    } else if (last) {
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    }
    if (last) {
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        // Optional, because a tied file has no separate output matrix; a null result selects the
        // fallback below.
        output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
        if (!output) {
            // tied head: the token table read again as the output matrix
            output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
        }
    }

    // il is the layer's number in the whole model, not its place in the stage: a stage from 16 to
    // 32 fills layers[16] to layers[31].
    for (int il = start; il < end; ++il) {
        rodiv_model_rodiv_layer_tensors(*this, il);
    }
}

// Every shape comes from layer 0's head counts and feed-forward width, whichever il is asked for,
// so the layout suits models whose layers are all the same size. The layers array must already
// have an entry il.
void rodiv_model_rodiv_layer_tensors(rodiv_model_base & m, int il) {
    const auto &  hp         = m.hparams;
    const int64_t n_embd     = hp.n_embd;
    // Heads times head size need not equal n_embd: 32 heads of 128 make 4096 whatever the model
    // width, and wo maps that back to n_embd.
    const int64_t n_embd_q   = int64_t(hp.n_head(0)) * hp.n_embd_head_k;
    const int64_t n_embd_k   = hp.n_embd_k_gqa(0);
    const int64_t n_embd_v   = hp.n_embd_v_gqa(0);
    const int64_t n_ff       = hp.n_ff(0);
    const int64_t n_rot      = hp.n_rot;
    const int64_t n_expert   = hp.n_expert;
    const int64_t n_ff_shexp = hp.n_ff_shexp;
    const int     opt        = m.TENSOR_NOT_REQUIRED;
    auto          tn         = [&](llm_tensor t, const char * suffix) { return m.tn(t, suffix, il); };

    rodiv_layer & l = m.layers[size_t(il)];
    l.attn_norm     = m.create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight"), { n_embd }, 0);
    m.create_tensor_qkv(l, il, n_embd, n_embd_q, n_embd_k, n_embd_v, 0);
    l.wo       = m.create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight"), { n_embd_q, n_embd }, 0);
    l.bo       = m.create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias"), { n_embd }, opt);
    l.ffn_norm = m.create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight"), { n_embd }, 0);

    // the factor tensors carry no layer number: layers after 0 share them
    const int rope_flags = opt | (il != 0 ? m.TENSOR_DUPLICATED : 0);
    // RoPE turns values in pairs, so an n_rot of 128 takes 64 factors.
    if (hp.rope_scaling_type_train == RODIV_ROPE_SCALING_TYPE_LONGROPE) {
        l.rope_long  = m.create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight"), { n_rot / 2 }, rope_flags);
        l.rope_short = m.create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight"), { n_rot / 2 }, rope_flags);
    } else {
        l.rope_freqs = m.create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight"), { n_rot / 2 }, rope_flags);
    }

    // The dense branch returns before ffn_gate_inp is created, and that tensor is what the graph
    // tests to tell the two kinds of block apart.
    if (n_expert == 0) {
        l.ffn_gate   = m.create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight"), { n_embd, n_ff }, 0);
        l.ffn_down   = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight"), { n_ff, n_embd }, 0);
        l.ffn_up     = m.create_tensor(tn(LLM_TENSOR_FFN_UP, "weight"), { n_embd, n_ff }, 0);
        l.ffn_gate_b = m.create_tensor(tn(LLM_TENSOR_FFN_GATE, "bias"), { n_ff }, opt);
        l.ffn_down_b = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias"), { n_embd }, opt);
        l.ffn_up_b   = m.create_tensor(tn(LLM_TENSOR_FFN_UP, "bias"), { n_ff }, opt);
        return;
    }
    l.ffn_gate_inp  = m.create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight"), { n_embd, n_expert }, 0);
    l.ffn_gate_exps = m.create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight"), { n_embd, n_ff, n_expert }, opt);
    l.ffn_down_exps = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight"), { n_ff, n_embd, n_expert }, 0);
    l.ffn_up_exps   = m.create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight"), { n_embd, n_ff, n_expert }, 0);
    if (n_ff_shexp > 0) {
        l.ffn_gate_shexp = m.create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight"), { n_embd, n_ff_shexp }, 0);
        l.ffn_up_shexp   = m.create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight"), { n_embd, n_ff_shexp }, 0);
        l.ffn_down_shexp = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight"), { n_ff_shexp, n_embd }, 0);
    }
}

template <bool embed> struct rodiv_model_rodiv::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params);
};

template <bool embed> rodiv_model_rodiv::graph<embed>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const int64_t n_embd_head = hparams.n_embd_head_v;
    // One head size serves Q, K and V below, and RoPE has to turn the full head, so unequal sizes
    // stop the build here.
    RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
    const int64_t n_rot = hparams.n_rot;
    RODIV_GRAPH_CHECK(n_embd_head == n_rot);

    const int64_t n_head    = hparams.n_head(0);
    const int64_t n_head_kv = hparams.n_head_kv(0);

    dade_tensor * inpL    = build_inp_embd(model.tok_embd, 1.0f);
    dade_tensor * inp_pos = build_inp_pos();
    // The branch not taken is discarded at compile time and plays no part in the lambda's return
    // type, so the two builders may return different types.
    auto *        inp_attn = [&] {
        if constexpr (embed) {
            return build_attn_inp_no_cache();
        } else {
            return build_attn_inp_kv();
        }
    }();
    dade_tensor * inp_out_ids = build_inp_out_ids();

    // A scale of 0 means "not set" and gives the usual inverse square root of the head size: 0.125
    // for heads of 64.
    const float kq_scale =
        hparams.f_attention_scale == 0.0f ? 1.0f / sqrtf(float(n_embd_head)) : hparams.f_attention_scale;

    // The limits come from the context here and from the model parameters in the loader. Both must
    // describe the same stage, or the loop reaches layers without tensors.
    const auto [start, end] =
        rodiv_stage_range(cparams.stage_layer_range.il_start, cparams.stage_layer_range.il_end, int(n_layer));

    for (int il = start; il < end; ++il) {
        const rodiv_layer & layer = model.layers[size_t(il)];

        res->t_layer_inp[size_t(il)] = inpL;

        dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);

        llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, n_head, n_head_kv, il);
        // Only Q and K are rotated, since position has to show in their dot product; V carries
        // content and stays as it is.
        dade_tensor * Q   = build_rope(qkv.q, inp_pos, il);
        dade_tensor * K   = build_rope(qkv.k, inp_pos, il);
        dade_tensor * V   = qkv.v;
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);

        // After this step a Q or K row has a mean square of about 1, so with heads of 64 and the
        // default scale a score stays within about 8 either way.
        if (hparams.use_kq_norm) {
            Q = dade_rms_norm(ctx0, Q, norm_rms_eps);
            K = dade_rms_norm(ctx0, K, norm_rms_eps);
            cb(Q, "Qcur_normed", il);
            cb(K, "Kcur_normed", il);
        }

        cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, V, nullptr, nullptr, nullptr, kq_scale, il);
        cb(cur, "attn_out", il);

        // The cut comes after attention because tokens whose output nobody wants must still serve
        // as keys and values for the others. Both operands of the next addition are cut alike, or
        // their rows would no longer match. If 1 row of 512 is wanted, the feed-forward block
        // handles just that row.
        if (il == end - 1) {
            cur  = dade_get_rows(ctx0, cur, inp_out_ids);
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }

        dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);

        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);

        if (!layer.ffn_gate_inp) {
            cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, layer.ffn_up_s, layer.ffn_gate, layer.ffn_gate_b,
                            layer.ffn_gate_s, layer.ffn_down, layer.ffn_down_b, layer.ffn_down_s, nullptr,
                            LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
        } else {
            cur = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                                nullptr, n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU, true,
                                hparams.expert_weights_scale, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il);
            cb(cur, "ffn_moe_out", il);
        }

        cur = dade_add(ctx0, cur, ffn_inp);
        cb(cur, "ffn_out", il);

        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }

    // A stage without layers (the head alone) still keeps only the rows
    // the batch asks out.
    if (start >= end) {
        // The loop and its own cut did not run in this case, so the rows are still selected
        // exactly once.
        inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
    }

    dade_tensor * cur = inpL;
    if (cparams.is_last_stage) {
        cur = build_norm(cur, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // Kept before the head overwrites cur, so callers get the normed rows as embeddings even
        // when logits are made too.
        res->t_embd = cur;
        if constexpr (!embed) {
            cur = build_lora_mm(model.output, cur, model.output_s);
            cb(cur, "result_output", -1);
            res->t_logits = cur;
        }
    } else {
        // The hidden rows leave without the final norm, whose tensor the loader creates on the
        // last stage alone.
        cb(cur, "result_stage_hidden", -1);
        res->t_embd = cur;
        dade_build_forward_expand(gf, cur);
    }
}

// The raw pointer leaves with no owner, so the caller takes over the graph's lifetime.
llm_graph_context * rodiv_model_rodiv::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph<false>>(params).release();
}

// Both loaders are inherited unchanged; the template argument alone drops the cache and the
// logits.
llm_graph_context * rodiv_model_rodiv_embed::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph<true>>(params).release();
}
