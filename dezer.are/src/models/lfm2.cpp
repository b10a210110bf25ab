// LFM2 and LFM2-MoE (models/lfm2.h): hyper-parameters, tensors and the
// decoder graph over the hybrid memory, plain or with the window pair.
#include "models/lfm2.h"

#include "rodiv-graph-mem.h"
#include "rodiv-model-loader.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>
#include <stdexcept>

namespace {

// The keys both architectures begin with, and the layer kinds.
void load_lfm_common(rodiv_model_loader & ml, rodiv_hparams & hp, const char * arch) {
    ml.get_key(LLM_KV_SHORTCONV_L_CACHE, hp.n_shortconv_l_cache);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // A kernel of length 1 would cover no neighbour at all. The decision graph is stricter and
    // accepts only 3.
    if (hp.n_shortconv_l_cache < 2) {
        throw std::runtime_error(format("%s: shortconv.l_cache must be at least 2, not %u", arch,
                                        hp.n_shortconv_l_cache));
    }
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        // A zero key/value head count is what marks a convolution layer: counts of 0, 0, 8 make
        // layers 0 and 1 convolutions and layer 2 attention. Tensor loading, the window flags and
        // the graphs all branch on this kind, so it has to be set first.
        hp.recurrent_layer_arr[il] = hp.n_head_kv(il) == 0;
    }
}

}  // namespace

// Whatever the base class chooses for layer il, the frequency base and scale are replaced by the
// context's, so window layers and full attention layers rotate by the same frequencies.
rodiv_rope_params rodiv_model_lfm2::get_rope_params(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = rodiv_model::get_rope_params(cparams, il);
    p.freq_base         = cparams.rope_freq_base;
    p.freq_scale        = cparams.rope_freq_scale;
    return p;
}

// The common keys come first because the window loop at the end needs the layer kinds they set.
void rodiv_model_lfm2::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    load_lfm_common(ml, hp, "lfm2");
    ml.get_key(LLM_KV_DECISION_BLOCK_COUNT, hp.n_decision_layers, false);
    // Marks every layer as dense, so the decoder graph shared with LFM2-MoE never takes its expert
    // branch for this model.
    hp.n_layer_dense_lead = hp.n_layer();
    const char * label    = "?B";
    // The feed-forward width of layer 0 only picks a size label, for example 4608 gives 350M. An
    // unlisted width keeps "?B" and loading goes on.
    switch (hp.n_ff(0)) {
        case 2560: label = "230M"; break;
        case 4608: label = "350M"; break;
        case 6912: label = "700M"; break;
        case 8192: label = "1.2B"; break;
        case 10752: label = "2.6B"; break;
        default: break;
    }
    type = llm_type_by_name(label);
    if (hp.n_decision_layers != 0) {
        // At least one layer must remain as backbone, and causal attention has to be off because
        // the decision masks let rows look both ways.
        if (hp.n_decision_layers >= hp.n_layer() || hp.causal_attn) {
            throw std::runtime_error("invalid decision head");
        }
        // The head uses LayerNorm, which has its own epsilon beside the RMS one read by the common
        // loader.
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
        // One output value per question type, matching the three scores the head joins for each
        // row.
        hp.n_embd_out = 3;
    }
    // The window key is optional; clearing the field first makes a missing key mean no window.
    hp.n_swa = 0;
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    if (hp.n_swa != 0) {
        // This type is what later selects the decoder graph with the cache pair. Convolution
        // layers stay unmarked, as they have no attention to limit.
        hp.swa_type = RODIV_SWA_TYPE_STANDARD;
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            hp.swa_layers[il] = !hp.is_recr(il);
        }
    }
}

// Fills only the fields of the layer's own kind; the others are not touched, so a graph must
// branch on is_recr before using them. n_q is the total query width over all heads and also the
// input width of the output projection; the callers here pass n_embd.
void rodiv_lfm_create_operator(rodiv_model_base & m, int il, int64_t n_q) {
    const rodiv_hparams & hp     = m.hparams;
    const int64_t         n_embd = hp.n_embd;
    rodiv_layer &         l      = m.layers[size_t(il)];
    l.attn_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
    if (hp.is_recr(uint32_t(il))) {
        const int64_t L = hp.n_shortconv_l_cache;
        // One filter of L taps per channel: the convolution itself never mixes channels, the two
        // projections around it do.
        l.ssm_conv1d    = m.create_tensor(m.tn(LLM_TENSOR_SHORTCONV_CONV, "weight", il), { L, n_embd }, 0);
        // Three values per channel come out because the operator needs two gates and a signal.
        l.ssm_in = m.create_tensor(m.tn(LLM_TENSOR_SHORTCONV_IN_PROJ, "weight", il), { n_embd, 3 * n_embd }, 0);
        l.ssm_out = m.create_tensor(m.tn(LLM_TENSOR_SHORTCONV_OUT_PROJ, "weight", il), { n_embd, n_embd }, 0);
        return;
    }
    const int64_t hk = hp.n_embd_head_k;
    // The norms are one head wide, not n_embd, since they apply to each head's queries and keys
    // separately.
    l.attn_q_norm    = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { hk }, 0);
    l.attn_k_norm    = m.create_tensor(m.tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { hk }, 0);
    m.create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(uint32_t(il)), hp.n_embd_v_gqa(uint32_t(il)), 0);
    l.wo = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
}

namespace {

// The dense block of an LFM layer; its biases are loaded only to refuse them.
void create_dense_ffn(rodiv_model_base & m, int il, const char * arch) {
    const int64_t n_embd = m.hparams.n_embd, n_ff = m.hparams.n_ff(0);
    rodiv_layer & l      = m.layers[size_t(il)];
    l.ffn_gate           = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
    l.ffn_up             = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    l.ffn_down           = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
    const int opt        = rodiv_model_loader::TENSOR_NOT_REQUIRED;
    // A request with TENSOR_NOT_REQUIRED gives null when the file lacks the tensor, so any
    // non-null result here means that the file carries a bias.
    l.ffn_up_b           = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, opt);
    l.ffn_gate_b         = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE, "bias", il), { n_ff }, opt);
    l.ffn_down_b         = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, opt);
    if (l.ffn_up_b || l.ffn_gate_b || l.ffn_down_b) {
        throw std::runtime_error(format("%s: layer %d has feed-forward biases, which the SwiGLU block does not take",
                                        arch, il));
    }
}

// token_embd, the final norm and the head (token_embd again when the file
// has no output), then the optional dense_2 projection and its bias, which
// the shared output step applies to the pooled rows in embeddings mode.
void create_lfm_head(rodiv_model_base & m) {
    const int64_t n_embd = m.hparams.n_embd, V = m.vocab.n_tokens();
    m.tok_embd    = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, V }, 0);
    m.output_norm = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD_NORM_OUT, "weight"), { n_embd }, 0);
    m.output = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, V }, rodiv_model_loader::TENSOR_NOT_REQUIRED);
    if (!m.output) {
        // token_embd has already been created above as tok_embd, so this second request is flagged
        // as a duplicate. The shapes agree because the embedding and the output head are both
        // [n_embd, V].
        m.output = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, V },
                                   rodiv_model_loader::TENSOR_DUPLICATED);
    }
}

// Weight and bias are each optional. The projection maps n_embd to n_embd_out_v() values, so the
// bias has the output's width.
void create_dense_2(rodiv_model_base & m) {
    const int64_t n_embd = m.hparams.n_embd, n_out = m.hparams.n_embd_out_v();
    m.dense_2_out_layers   = m.create_tensor(m.tn(LLM_TENSOR_DENSE_2, "weight"), { n_embd, n_out },
                                             rodiv_model_loader::TENSOR_NOT_REQUIRED);
    m.dense_2_out_layers_b = m.create_tensor(m.tn(LLM_TENSOR_DENSE_2, "bias"), { n_out },
                                             rodiv_model_loader::TENSOR_NOT_REQUIRED);
}

}  // namespace

void rodiv_model_lfm2::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const rodiv_hparams & hp = hparams;
    // A decision model takes none of the decoder's tensors: load_decision_tensors creates its own
    // embedding and final norm, and neither an output head nor dense_2 is loaded.
    if (hp.n_decision_layers != 0) {
        load_decision_tensors();
        return;
    }
    create_lfm_head(*this);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { hp.n_embd }, 0);
        create_dense_ffn(*this, il, "lfm2");
        if (!hp.is_recr(uint32_t(il))) {
            RODIV_LOAD_CHECK(hp.n_embd_v_gqa(0) == hp.n_embd_k_gqa(0));
        }
        rodiv_lfm_create_operator(*this, il, hp.n_embd);
    }
    create_dense_2(*this);
}

void rodiv_model_lfm2moe::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    load_lfm_common(ml, hp, "lfm2moe");
    // The dense lead count is optional, while the expert widths below may be one value for all
    // layers or one per layer.
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    // A lead equal to the layer count passes and means that every layer is dense; beyond that it
    // would name layers that do not exist.
    if (hp.n_layer_dense_lead > hp.n_layer()) {
        throw std::runtime_error(format("lfm2moe: leading_dense_block_count (%u) exceeds the layer count (%u)",
                                        hp.n_layer_dense_lead, hp.n_layer()));
    }
    const char * label = "?B";
    // Here the layer count picks the label, which again is only a name; other counts keep "?B".
    if (hp.n_layer() == 24) {
        label = "8B.A1B";
    } else if (hp.n_layer() == 40) {
        label = "24B.A2B";
    }
    type = llm_type_by_name(label);
}

void rodiv_model_lfm2moe::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const rodiv_hparams & hp     = hparams;
    const int64_t         n_embd = hp.n_embd;
    create_lfm_head(*this);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        // The graph makes the same comparison when it picks a feed-forward block, so the two must
        // stay in step. With a lead of 2, layers 0 and 1 get dense tensors and layer 2 is the
        // first with experts.
        if (uint32_t(il) < hp.n_layer_dense_lead) {
            create_dense_ffn(*this, il, "lfm2moe");
        } else {
            // Both counts must be non-zero: without experts the tensors below would have an empty
            // dimension, and with none used the router would have nothing to pick.
            RODIV_LOAD_CHECK(hp.n_expert && hp.n_expert_used(uint32_t(il)));
            const int64_t x   = hp.n_expert, e = hp.n_ff_exp(uint32_t(il));
            // The router gives one score per expert. The three weights after it hold all experts
            // in one tensor each, with the expert index as the last dimension, and the bias has
            // one value per expert.
            l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, x }, 0);
            l.ffn_gate_exps   = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, e, x }, 0);
            l.ffn_up_exps     = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, e, x }, 0);
            l.ffn_down_exps   = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { e, n_embd, x }, 0);
            l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { x }, 0);
        }
        if (!hp.is_recr(uint32_t(il))) {
            RODIV_LOAD_CHECK(hp.n_embd_v_gqa(0) == hp.n_embd_k_gqa(0));
        }
        rodiv_lfm_create_operator(*this, il, n_embd);
    }
    create_dense_2(*this);
}

// iswa is a template parameter because the two memory inputs come from different builders;
// everything after the input is the same code for both.
template <bool iswa> struct rodiv_model_lfm2::graph : llm_build_lfm_base {
    explicit graph(const llm_graph_params & params) : llm_build_lfm_base(params) {
        dade_tensor * inpL = build_inp_embd(model.tok_embd, 1.0f);
        cb(inpL, "model.embed_tokens", -1);
        // Expanding the embeddings now puts their nodes into the graph ahead of whatever is
        // expanded later.
        dade_build_forward_expand(gf, inpL);
        auto * inp = [this] {
            // if constexpr drops the other return, so the lambda's deduced type is that of the
            // chosen builder; a plain if would need both to return the same type.
            if constexpr (iswa) {
                return build_inp_mem_hybrid_iswa();
            } else {
                return build_inp_mem_hybrid();
            }
        }();
        dade_tensor * inp_pos     = build_inp_pos();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const int64_t hd          = hparams.n_embd_head_v;

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & l        = model.layers[size_t(il)];
            // Recorded before any rows are dropped, so a layer's input always covers the whole
            // micro-batch.
            res->t_layer_inp[size_t(il)] = inpL;
            dade_tensor * cur            = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "model.layers.{}.operator_norm", il);
            if (hparams.is_recr(uint32_t(il))) {
                // The hybrid input has two halves: convolution layers work on the recurrent state
                // in inp_rs, attention layers on the key/value cache in inp_attn.
                cur = build_lfm_shortconv(inp->inp_rs.get(), cur, il);
            } else {
                RODIV_GRAPH_CHECK(hparams.n_embd_v_gqa(il) == hparams.n_embd_k_gqa(il));
                const llm_graph_qkv qkv = build_lfm_qkv(cur, inp_pos, hd, hparams.n_head(0), il);
                cur = build_attn(inp->inp_attn.get(), l.wo, nullptr, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr,
                                 nullptr, 1.0f / sqrtf(float(hd)), il);
                cb(cur, "model.layers.{}.self_attn.out_proj", il);
            }
            // The last layer's operator still runs on every row, since later tokens depend on what
            // it leaves in the memory; only then are the output rows picked. cur and the residual
            // inpL are reduced together so that they can be added. For a prompt of 512 tokens with
            // one output, the last feed-forward block handles a single row.
            if (il == int(n_layer) - 1 && inp_out_ids) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, inpL, cur);
            cur                   = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "model.layers.{}.ffn_norm", il);
            // LFM2 set its dense lead to the layer count and always goes left; LFM2-MoE goes right
            // from its first expert layer on.
            dade_tensor * ffn = uint32_t(il) < hparams.n_layer_dense_lead ? build_lfm_dense_ffn(cur, il)
                                                                          : build_lfm_moe_ffn(cur, il);
            cb(ffn, "model.layers.{}.ffn_out", il);
            inpL = build_cvec(dade_add(ctx0, ffn_inp, ffn), il);
            cb(inpL, "l_out", il);
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        // In embeddings mode the graph ends at the normed rows, so t_logits is not set and the
        // output matrix is never multiplied.
        if (cparams.embeddings) {
            dade_build_forward_expand(gf, cur);
            return;
        }
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

namespace {

llm_graph_context * build_lfm2_decoder(const rodiv_hparams & hp, const llm_graph_params & params) {
    // The window type is known only at run time, so this is where it is turned into the template
    // argument. The caller owns the released graph.
    if (hp.swa_type == RODIV_SWA_TYPE_STANDARD) {
        return std::make_unique<rodiv_model_lfm2::graph<true>>(params).release();
    }
    return std::make_unique<rodiv_model_lfm2::graph<false>>(params).release();
}

}  // namespace

llm_graph_context * rodiv_model_lfm2::build_arch_graph(const llm_graph_params & params) const {
    // The decision test must come first, because such a model has no output tensor for the decoder
    // graph to use.
    if (hparams.n_decision_layers != 0) {
        return build_decision_graph(params);
    }
    return build_lfm2_decoder(hparams, params);
}

llm_graph_context * rodiv_model_lfm2moe::build_arch_graph(const llm_graph_params & params) const {
    return build_lfm2_decoder(hparams, params);
}

// Both factories return a plain new object, which the caller has to take over.
rodiv_model * rodiv_new_model_lfm2(const rodiv_model_params & params) { return new rodiv_model_lfm2(params); }
rodiv_model * rodiv_new_model_lfm2moe(const rodiv_model_params & params) { return new rodiv_model_lfm2moe(params); }
