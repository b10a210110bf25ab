// Hunyuan V4: hyper-parameters, the stage's tensors, the hyper-connection
// mixes, latent attention with sinks and its output gate, the hop tail
// codec and the stage graph.
//
// The hop tail carries each key position p as two floats, hi = floor(p /
// 1024) and lo = p - 1024 hi, both exact in f32 and read back clamped to
// 0-1023, so positions up to 1,048,575 travel exactly between stages.
#include "models/hy-v4.h"

#include "models/mla-kpool.h"
#include "models/nextn.h"

#include "rodiv-graph-attn.h"
#include "rodiv-graph-context.h"
#include "rodiv-impl.h"
#include "rodiv-kv-cache-dsa.h"
#include "rodiv-kv-cache.h"
#include "rodiv-model-saver.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

// Loads a latent-attention model with n_hc residual streams and builds the graph for one
// contiguous range of its layers. The hyper-parameter load validates the settings and fixes the
// width of the rows passed between stages, the tensor load creates what this stage's range needs,
// and the graph constructor runs embedding or incoming rows through the layers to logits or
// outgoing rows. A row holds the flattened streams followed by 2 * top_k floats for the selected
// key positions; with n_hc 4, n_embd 1024 and top_k 512 that is 4096 + 1024 = 5120. Neighbouring
// stages must agree on all three numbers, since the receiver splits the row by them. The selection
// also flows inside a stage: a layer with its own indexer replaces it, and the layers after it
// reuse it.
uint32_t rodiv_hy_v4_hop(uint32_t n_hc, uint32_t n_embd, uint32_t top_k) { return n_hc * n_embd + 2 * top_k; }

// Keeps the base class's parameters except for two fields. With top_k set, load_arch_hparams has
// made sure that indexer_head_size exceeds n_rot, so the unrotated part is at least 1: a head of
// 128 with n_rot 64 leaves 64 values unturned.
rodiv_rope_params rodiv_model_hy_v4::get_rope_params_indexer(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = rodiv_model::get_rope_params_indexer(cparams, il);
    // the rotation turns the last n_rot values of each indexer head
    p.n_nope    = int32_t(hparams.indexer_head_size) - int32_t(hparams.n_rot);
    p.rope_type = rodiv_model_rope_type_of(*this);
    return p;
}

void rodiv_model_hy_v4::save_arch_kv(rodiv_model_saver & saver) const {
    // The stream count is a member of the model and not of hparams; it is written under the same
    // key that hy_v4_read_hparams reads.
    saver.add_kv(LLM_KV_HYPER_CONNECTION_COUNT, n_hc);
}

void rodiv_model_hy_v4::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    // Must run first: the checks below use n_rot-independent values it fills, such as the latent
    // key length, the dense layer count, the RMS epsilon and n_hc.
    hy_v4_read_hparams(ml, hp, n_hc, true, nullptr);
    ml.get_arr(LLM_KV(arch)(LLM_KV_ROPE_DIMENSION_SECTIONS), hp.rope_sections, false);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head, false);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size, false);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k, false);

    if (hp.use_mrope()) {
        // A 64-bit sum cannot overflow from the 32-bit sections.
        int64_t sum = 0;
        bool    neg = false;
        for (int32_t s : hp.rope_sections) {
            neg = neg || s < 0;
            sum += s;
        }
        // Sections count rotated pairs, hence the factor 2: n_rot 64 needs a sum of 32, such as 8
        // + 12 + 12. Negative entries are tested apart because -8 + 40 would also reach 32.
        if (neg || 2 * sum != int64_t(hp.n_rot)) {
            throw std::runtime_error("hy_v4: rope sections must sum to n_rot / 2");
        }
    }
    // A top_k of 0 turns sparse selection off, and the indexer settings are then neither checked
    // nor used to create tensors.
    if (hp.indexer_top_k != 0) {
        // the indexer's key norm is a plain norm with the RMS epsilon
        hp.f_norm_eps = hp.f_norm_rms_eps;
        if (hp.indexer_n_head == 0 || hp.indexer_head_size <= hp.n_rot) {
            throw std::runtime_error("hy_v4: bad indexer head count / key length");
        }
        ml.get_key_or_arr(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_full_layers, hp.n_layer_all, false);
        // A layer without an indexer reuses the selection of an earlier layer, so the chain has to
        // begin with an owner. The layer count is tested first so that layer 0 is looked up only
        // when it exists.
        if (hp.n_layer() == 0 || !hp.is_indexer_full(0)) {
            throw std::runtime_error("hy_v4: layer 0 must own an indexer, nothing precedes it to share");
        }
    }
    if (!hp.is_mla()) {
        throw std::runtime_error(format("hy_v4: the model must use latent attention (key_length_mla %u, "
                                        "value_length_mla %u)",
                                        hp.key_length_mla, hp.value_length_mla));
    }
    // Without streams the rows would carry no hidden state and the weighted sum would have no
    // terms.
    if (n_hc == 0) {
        throw std::runtime_error("hy_v4: hyper_connection.count must be > 0");
    }
    // The expert settings matter only when at least one layer lies past the dense lead; an
    // entirely dense model may leave them at zero.
    if (hp.n_layer_dense_lead < hp.n_layer()) {
        if (hp.n_expert == 0) {
            throw std::runtime_error("n_expert must be > 0");
        }
        if (hp.n_expert_used(0) == 0) {
            throw std::runtime_error("n_expert_used must be > 0");
        }
        // The key is optional, so a value left unset is also refused here unless it already lies
        // in 1 to 4.
        const uint32_t g = hp.expert_gating_func;
        if (g < 1 || g > 4) {
            throw std::runtime_error(format("hy_v4: expert_gating_func %u is not one the expert block accepts "
                                            "(1 soft-max, 2 sigmoid, 3 the logits, 4 sqrt-softplus)",
                                            g));
        }
    }
    // Computed after all reads because it depends on n_hc, n_embd and top_k. Input and output get
    // the same width, so the rows one stage emits are the rows the next accepts.
    const uint32_t hop = rodiv_hy_v4_hop(n_hc, hp.n_embd, hp.indexer_top_k);
    hp.n_embd_inp      = hop;
    hp.n_embd_out      = hop;
    RODIV_LOG_INFO("%s: rodiv_hy_v4_stage: hop = %u floats/token (hc %u x n_embd %u + 2 x top_k %u)\n",
                   "load_arch_hparams", hop, n_hc, hp.n_embd, hp.indexer_top_k);
    type = 0;
}

void rodiv_model_hy_v4::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    const auto & hp = hparams;
    // The key expansion below is hk - rot wide, so an equal or larger n_rot would give it an empty
    // or negative dimension.
    if (hp.n_rot >= hp.key_length_mla) {
        throw std::runtime_error(format("hy_v4: n_rot %u must be below key_length_mla %u", hp.n_rot,
                                        hp.key_length_mla));
    }
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // The head count and feed-forward widths are taken from layer 0 and used for every layer, so
    // the tensor shapes assume uniform layers.
    const int64_t H       = hp.n_head(0);
    const int64_t hk      = hp.key_length_mla;
    const int64_t hv      = hp.value_length_mla;
    const int64_t rot     = hp.n_rot;
    const int64_t q_lora  = hp.n_lora_q;
    const int64_t kv_lora = hp.n_lora_kv;
    const int64_t n_ff    = hp.n_ff(0);
    const int64_t n_ff_e  = hp.n_ff_exp(0);
    // The shared experts are stored as one wide feed-forward block: 2 experts of width 1024 make a
    // single block of 2048.
    const int64_t n_ff_s  = n_ff_e * hp.n_expert_shared;
    const int64_t X       = hp.n_expert;
    const int64_t hc      = n_hc;
    const int64_t idx_h   = hp.indexer_n_head;
    const int64_t idx_d   = hp.indexer_head_size;

    const bool first = params.is_first_stage;
    const bool last  = params.is_last_stage;
    const int  start = params.layer_start < 1 ? 0 : params.layer_start;
    // An end below 1 or past the model means the last layer, so a range of 0 to 0 loads the whole
    // model. The end itself is exclusive.
    const int  end   = params.layer_end < 1 || params.layer_end > int(hp.n_layer()) ? int(hp.n_layer()) : params.layer_end;

    if (first) {
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    }
    if (last) {
        hy_v4_create_hc_head(*this, output_hc_fn, output_hc_base, output_hc_scale, hc, n_embd, n_vocab);
    }
    // Sized for the whole model and not for the stage, so the graph can index it by the absolute
    // layer number; entries outside the range keep null pointers.
    hy_layers.assign(hp.n_layer_all, rodiv_hy_v4_layer{});
    for (int il = start; il < end; ++il) {
        rodiv_layer &       l = layers[size_t(il)];
        rodiv_hy_v4_layer & h = hy_layers[size_t(il)];
        l.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        h.attn_sinks     = create_tensor(tn(LLM_TENSOR_ATTN_SINKS, "weight", il), { H }, 0);
        l.wq_a           = create_tensor(tn(LLM_TENSOR_ATTN_Q_A, "weight", il), { n_embd, q_lora }, 0);
        l.attn_q_a_norm  = create_tensor(tn(LLM_TENSOR_ATTN_Q_A_NORM, "weight", il), { q_lora }, 0);
        l.wq_b           = create_tensor(tn(LLM_TENSOR_ATTN_Q_B, "weight", il), { q_lora, H * hk }, 0);
        // A single projection yields both the compressed latent of kv_lora values and the rot
        // values of the rotary key part.
        l.wkv_a_mqa      = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), { n_embd, kv_lora + rot }, 0);
        l.attn_kv_a_norm = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), { kv_lora }, 0);
        // The input side is the unrotated key width, so multiplying a query by this tensor maps it
        // into the latent space. The value expansion below runs the other way, from the latent to
        // hv.
        l.wk_b           = create_tensor(tn(LLM_TENSOR_ATTN_K_B, "weight", il), { hk - rot, kv_lora, H }, 0);
        l.wv_b           = create_tensor(tn(LLM_TENSOR_ATTN_V_B, "weight", il), { kv_lora, hv, H }, 0);
        l.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { H * hv, n_embd }, 0);
        h.attn_gate      = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", il), { n_embd, H * hv }, 0);
        // Layers that share a selection get no indexer tensors, and build_attention tests the same
        // per-layer flag before it uses them.
        if (hp.indexer_top_k != 0 && hp.is_indexer_full(uint32_t(il))) {
            l.indexer_attn_q_b = create_tensor(tn(LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il), { q_lora, idx_h * idx_d }, 0);
            l.indexer_attn_k   = create_tensor(tn(LLM_TENSOR_INDEXER_ATTN_K, "weight", il), { n_embd, idx_d }, 0);
            l.indexer_k_norm   = create_tensor(tn(LLM_TENSOR_INDEXER_K_NORM, "weight", il), { idx_d }, 0);
            l.indexer_k_norm_b = create_tensor(tn(LLM_TENSOR_INDEXER_K_NORM, "bias", il), { idx_d }, 0);
            l.indexer_proj     = create_tensor(tn(LLM_TENSOR_INDEXER_PROJ, "weight", il), { n_embd, idx_h }, 0);
        }
        hy_v4_create_hc_layer(*this, h, il, hc, n_embd, 0);
        l.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        if (uint32_t(il) < hp.n_layer_dense_lead) {
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        } else {
            l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, X }, 0);
            // The only tensor of the layer that a model may lack.
            l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { X }, TENSOR_NOT_REQUIRED);
            l.ffn_gate_exps   = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff_e, X }, 0);
            l.ffn_up_exps     = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff_e, X }, 0);
            l.ffn_down_exps   = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_e, n_embd, X }, 0);
            l.ffn_gate_shexp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, n_ff_s }, 0);
            l.ffn_down_shexp  = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { n_ff_s, n_embd }, 0);
            l.ffn_up_shexp    = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, n_ff_s }, 0);
        }
    }
}

// Turns the selected cell indices {F, T / S, 1, S} into a float tail {2 * top_k, T}, with the high
// halves first and the low halves after them. The order within a row is kept, so entry i of both
// halves belongs to the same position.
dade_tensor * hy_v4_tail_encode(dade_context * ctx, dade_tensor * sel, int64_t top_k) {
    const int64_t F  = sel->ne[0];
    const int64_t T  = dade_nelements(sel) / F;  // a token's entries per row, over every cache stream
    dade_tensor * p  = dade_cast(ctx, dade_reshape_2d(ctx, dade_cont(ctx, sel), F, T), DADE_TYPE_F32);
    // Position 5000 gives hi = floor(4.88) = 4 and lo = 5000 - 4096 = 904. Scaling by a power of
    // two adds no rounding error, so the floor cannot land on the wrong side.
    dade_tensor * hi = dade_floor(ctx, dade_scale(ctx, p, 1.0f / 1024.0f));
    dade_tensor * lo = dade_sub(ctx, p, dade_scale(ctx, hi, 1024.0f));
    // A cache with fewer cells than top_k yields a narrower selection. Padding each half
    // separately keeps the low half at offset top_k, where the decoder looks for it: F = 256 with
    // top_k 512 adds 256 zeros to each.
    if (F < top_k) {
        hi = dade_pad(ctx, hi, int(top_k - F), 0, 0, 0);
        lo = dade_pad(ctx, lo, int(top_k - F), 0, 0, 0);
    }
    return dade_concat(ctx, hi, lo, 0);
}

// Inverse of hy_v4_tail_encode for the first g entries of each token. n_pos is the number of cells
// in the receiving cache and must be at least 1.
dade_tensor * hy_v4_tail_decode(dade_context * ctx, dade_tensor * tail, int64_t top_k, int64_t g, int64_t n_pos) {
    const int64_t T  = tail->ne[1];
    dade_tensor * hi = dade_cont(ctx, dade_view_2d(ctx, tail, g, T, tail->nb[1], 0));
    // The offset is top_k and not g, because the halves were padded to full width before they were
    // joined.
    dade_tensor * lo = dade_cont(ctx, dade_view_2d(ctx, tail, g, T, tail->nb[1], size_t(top_k) * tail->nb[0]));
    // Rounding before the recombination matters: an error of 0.01 left in hi would be multiplied
    // by 1024 and shift the position by about 10 cells.
    hi               = dade_clamp(ctx, dade_round(ctx, hi), 0.0f, 1023.0f);
    lo               = dade_clamp(ctx, dade_round(ctx, lo), 0.0f, 1023.0f);
    dade_tensor * p  = dade_add(ctx, dade_scale(ctx, hi, 1024.0f), lo);
    // Bounds the index by the cells that exist here: with n_pos 4096 the pair 4 and 0 gives 4096
    // and is pulled back to 4095.
    p                = dade_clamp(ctx, p, 0.0f, float(n_pos - 1));
    return dade_cast(ctx, p, DADE_TYPE_I32);
}

// The constructor builds the whole graph; the helpers only append nodes and return tensors. hy is
// the same object as the inherited model, typed so that the per-layer mix tensors can be reached.
struct rodiv_model_hy_v4::graph : llm_graph_context {
    const rodiv_model_hy_v4 & hy;
    const int64_t             hc;
    const int64_t             top_k;

    // Both parts come from the streams as they stood before the block. The gates are kept until
    // the block has run and must then be applied to those same streams.
    struct hc_mix {
        dade_tensor * inp;   // the block's input {n_embd, T}
        dade_tensor * post;  // the post gates {hc, T}
    };

    // m = fn · RMSNorm(the streams as one row); the first hc values give the
    // pre weights, the next hc the post gates.
    hc_mix build_hc_pre(dade_tensor * x, dade_tensor * fn, dade_tensor * scale, dade_tensor * base, int il) const {
        RODIV_GRAPH_CHECK(x->ne[0] == n_embd && x->ne[1] == hc);
        dade_tensor *        m = hy_v4_hc_mixes(*this, x, fn, hc, "hc_mixes", il);
        const hy_v4_hc_gates g = hy_v4_hc_gates_of(*this, m, scale, base, hc, il);
        return { hy_v4_hc_reduce(ctx0, x, g.pre, hc, n_embd, x->ne[2], x->type), g.post };
    }

    // new_s = streams_s + y ⊙ post_s for every stream, in stream order.
    dade_tensor * build_hc_post(dade_tensor * y, dade_tensor * streams, dade_tensor * post, int il) const {
        (void) il;
        RODIV_GRAPH_CHECK(y->ne[0] == n_embd);
        RODIV_GRAPH_CHECK(streams->ne[1] == hc);
        return hy_v4_hc_post(ctx0, y, streams, post, hc, n_embd);
    }

    // Collapses {n_embd, hc, T} to one {n_embd, T} hidden state; only read weights are made, as
    // nothing is written back after the head.
    dade_tensor * build_hc_head(dade_tensor * x, dade_tensor * fn, dade_tensor * scale, dade_tensor * base) const {
        dade_tensor * m   = hy_v4_hc_mixes(*this, x, fn, hc, "hc_head_mixes", -1);
        dade_tensor * pre = hy_v4_hc_head_pre(*this, m, scale, base);
        return hy_v4_hc_reduce(ctx0, x, pre, hc, n_embd, x->ne[2], x->type);
    }

    // Latent attention over the key-only cache: the key expansion folded
    // into the query, the value expansion applied per head to the result,
    // then the sigmoid gate of the block input and the output projection.
    // With the sparse input the layer's selection (fresh on an owning layer,
    // else the one handed in) restricts the attended cells and is returned
    // in *sel.
    dade_tensor * build_attention(llm_graph_input_attn_k * inp, llm_graph_input_attn_k_dsa * inp_dsa, dade_tensor * cur,
                                  dade_tensor * pos, float kq_scale, dade_tensor ** sel, int il) const {
        const rodiv_layer &       layer = model.layers[size_t(il)];
        const rodiv_hy_v4_layer & h     = hy.hy_layers[size_t(il)];

        const rodiv_mla_qk m   = rodiv_mla_absorbed_qk(*this, layer, cur, pos, il);
        dade_tensor *      qr  = m.q_resid;
        dade_tensor *      Q   = m.q;
        dade_tensor *      K   = m.k;
        // The latent is cached as a single head shared by all query heads; wv_b later expands the
        // attended result for each head.
        dade_tensor *      kvc = dade_reshape_3d(ctx0, m.kv_cmpr, hparams.n_lora_kv, 1, cur->ne[1]);

        dade_tensor * att = nullptr;
        // The constructor creates one of the two attention inputs, depending on top_k, so this
        // test also picks between sparse and full attention.
        if (inp_dsa) {
            // An owning layer overwrites the caller's selection, and a sharing layer leaves it as
            // the layers before it, or the previous stage, set it.
            if (hparams.is_indexer_full(uint32_t(il))) {
                *sel = build_indexer_top_k(inp_dsa, cur, qr, pos, il);
                cb(*sel, "top_k", il);
            }
            RODIV_GRAPH_CHECK_AS(*sel, "top_k != nullptr");
            att = build_attn(inp_dsa, nullptr, nullptr, nullptr, Q, K, kvc, nullptr, h.attn_sinks, layer.wv_b, *sel,
                             kq_scale, il);
        } else {
            att = build_attn(inp, nullptr, nullptr, nullptr, Q, K, kvc, nullptr, h.attn_sinks, layer.wv_b, kq_scale,
                             il);
        }
        cb(att, "attn_kqv", il);
        // The gate is computed from the normed block input and not from the attention result, and
        // has H * hv outputs so that it scales each head value before wo mixes the heads.
        dade_tensor * gate = dade_sigmoid(ctx0, build_lora_mm(h.attn_gate, cur, nullptr));
        dade_tensor * out  = dade_mul(ctx0, att, gate);
        cb(out, "attn_gated", il);
        out = build_lora_mm(layer.wo, out, layer.wo_s);
        cb(out, "attn_out", il);
        return out;
    }

    // The lightning indexer of an owning layer: per-head queries from the
    // query latent, one key from the block input (layer-normed, stored in
    // the indexer cache), every cached cell scored and the best top_k kept
    // ({k, T / S, 1, S} for S cache streams).
    dade_tensor * build_indexer_top_k(llm_graph_input_attn_k_dsa * inp, dade_tensor * cur, dade_tensor * qr,
                                      dade_tensor * pos, int il) const {
        const rodiv_layer & layer = model.layers[size_t(il)];
        const int64_t       n_ih  = hparams.indexer_n_head;
        const int64_t       ihs   = hparams.indexer_head_size;
        const int64_t       T     = cur->ne[1];
        // Reuses the query latent already computed for the main attention, so the indexer needs
        // only its own expansion from q_lora to n_ih heads.
        dade_tensor * iq = dade_reshape_3d(ctx0, dade_mul_mat(ctx0, layer.indexer_attn_q_b, qr), ihs, n_ih, T);
        iq               = build_rope_indexer(iq, pos, il);
        cb(iq, "indexer_q", il);
        // The plain norm followed by a learned weight and bias makes up a full layer norm; its
        // epsilon is the RMS one copied in load_arch_hparams.
        dade_tensor * ik = dade_norm(ctx0, dade_mul_mat(ctx0, layer.indexer_attn_k, cur), hparams.f_norm_eps);
        ik = dade_add(ctx0, dade_mul(ctx0, ik, layer.indexer_k_norm), layer.indexer_k_norm_b);
        ik = build_rope_indexer(dade_reshape_3d(ctx0, ik, ihs, 1, T), pos, il);
        cb(ik, "indexer_k", il);
        const rodiv_kv_cache_context * lid = inp->mctx->get_lid();
        // The write is added to the graph before the cache is read below, because the read does
        // not depend on it as a tensor. Otherwise the scores could miss the keys of the current
        // batch.
        dade_build_forward_expand(gf, lid->cpy_k(ctx0, ik, inp->lid_k_idxs, il));
        dade_tensor * w  = dade_mul_mat(ctx0, layer.indexer_proj, cur);
        dade_tensor * kc = lid->get_k(ctx0, il);
        const int64_t S  = kc->ne[3];
        // The tokens are divided evenly among the cache streams: T = 8 with S = 2 gives 4 queries
        // per stream, and an uneven split would break the reshapes.
        RODIV_GRAPH_CHECK(T % S == 0);
        iq = dade_reshape_4d(ctx0, dade_cont(ctx0, iq), ihs, n_ih, T / S, S);
        // Scaling the head weights instead of the scores has the same effect when the heads are
        // summed with them. With 4 heads of 64 values the factor is 1 / sqrt(256) = 1 / 16.
        w  = dade_scale(ctx0, dade_reshape_4d(ctx0, w, n_ih, T / S, 1, S), 1.0f / sqrtf(float(n_ih * ihs)));
        dade_tensor * score = dade_lightning_indexer(ctx0, iq, kc, w, inp->lid_attn_mask.raw);
        cb(score, "indexer_score", il);
        const int64_t n_kv = score->ne[0];
        // No more cells can be picked than the cache view holds: with 256 cells and top_k 512 all
        // 256 are returned, and hy_v4_tail_encode later pads the difference.
        return dade_cont(ctx0, dade_top_k(ctx0, score, int(std::min<int64_t>(n_kv, top_k))));
    }

    dade_tensor * build_ffn_block(dade_tensor * cur, int il) const {
        const rodiv_layer & layer = model.layers[size_t(il)];
        // The same test as in load_arch_tensors, so each branch reads only tensors that were
        // created for this layer.
        if (uint32_t(il) < hparams.n_layer_dense_lead) {
            return build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                             layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        }
        return rodiv_moe_with_shared(*this, layer, cur, "ffn_moe_out", "ffn_shexp", 1.0f, il);
    }

    explicit graph(const llm_graph_params & params) :
        llm_graph_context(params), hy(static_cast<const rodiv_model_hy_v4 &>(*params.model)), hc(hy.n_hc),
        top_k(hparams.indexer_top_k) {
        RODIV_GRAPH_CHECK(hparams.is_mla());
        const int64_t n_embd_head_qk_nope = int64_t(hparams.key_length_mla) - int64_t(hparams.n_rot);
        RODIV_GRAPH_CHECK(n_embd_head_qk_nope >= 1);

        const int  n_layer_all = int(n_layer);
        const int  il_start    = cparams.stage_layer_range.il_start;
        const int  il_end      = cparams.stage_layer_range.il_end < 1 ? n_layer_all
                                 : std::min(cparams.stage_layer_range.il_end, n_layer_all);
        // Decided by the layer range, whereas the last stage is known by a flag of its own.
        const bool first       = il_start <= 0;
        const bool last        = cparams.is_last_stage;
        const int  s0          = il_start < 0 ? 0 : il_start;
        const int64_t hop      = hparams.n_embd_inp_v();

        dade_tensor * inp = build_inp_embd(first ? model.tok_embd : nullptr, 1.0f);
        const int64_t T   = inp->ne[1];
        dade_tensor *                pos      = nullptr;
        llm_graph_input_attn_k *     inp_attn = nullptr;
        llm_graph_input_attn_k_dsa * inp_dsa  = nullptr;
        // A stage with an empty layer range creates no position or attention inputs and only
        // converts rows at its ends.
        if (s0 < il_end) {
            pos = build_inp_pos();
            if (hparams.use_mrope()) {
                // the fourth section turns by the first plane's positions
                dade_tensor * p3 = dade_view_1d(ctx0, pos, 3 * T, 0);
                dade_tensor * p0 = dade_view_1d(ctx0, pos, T, 0);
                // For T = 2 the planes a0 a1, b0 b1, c0 c1 become a0 a1 b0 b1 c0 c1 a0 a1, which
                // gives each of the four rope sections its own plane.
                pos              = dade_concat(ctx0, p3, p0, 0);
            }
            if (top_k != 0) {
                inp_dsa = build_attn_inp_k_dsa();
            } else {
                inp_attn = build_attn_inp_k();
            }
        }
        dade_tensor * inp_out_ids = build_inp_out_ids();

        dade_tensor * streams = nullptr;
        dade_tensor * inp_tail = nullptr;
        if (first) {
            dade_tensor * e = dade_cont(ctx0, dade_view_2d(ctx0, inp, n_embd, T, inp->nb[1], 0));
            // All streams start as copies of the token embedding and drift apart only through
            // their different write gates.
            streams         = dade_repeat_4d(ctx0, dade_reshape_3d(ctx0, e, n_embd, 1, T), n_embd, hc, T, 1);
            cb(streams, "hc_init", -1);
        } else {
            RODIV_GRAPH_CHECK(inp->ne[0] == hop);
            dade_tensor * s = dade_cont(ctx0, dade_view_2d(ctx0, inp, hc * n_embd, T, inp->nb[1], 0));
            streams         = dade_reshape_3d(ctx0, s, n_embd, hc, T);
            if (top_k != 0) {
                // The tail begins right after the hc * n_embd stream values, which is the layout
                // the concat at the end of a non-last stage produces.
                inp_tail = dade_view_2d(ctx0, inp, 2 * top_k, T, inp->nb[1], size_t(hc * n_embd) * inp->nb[0]);
            }
        }

        // a stage that starts at a layer sharing the selection before it
        // attends exactly the cells the previous stage handed on
        dade_tensor * sel = nullptr;
        // If the first layer here owns an indexer it makes its own selection, and the incoming
        // tail is ignored.
        if (inp_dsa && il_start > 0 && !hparams.is_indexer_full(uint32_t(s0))) {
            RODIV_GRAPH_CHECK(inp_tail != nullptr);
            const llm_attn_mask & am  = inp_dsa->self_attn_mask;
            const llm_attn_mask & im  = inp_dsa->lid_attn_mask;
            dade_tensor *         ref = im.raw->type == am.raw->type ? im.raw : am.raw;
            // The tail always has room for top_k entries, but a smaller cache can have filled only
            // as many as it has cells.
            const int64_t         g   = std::min<int64_t>(top_k, ref->ne[0]);
            sel = hy_v4_tail_decode(ctx0, inp_tail, top_k, g, ref->ne[0]);
            // queries per cache stream, as the indexer's own selection is shaped
            const int64_t S = ref->ne[3];
            RODIV_GRAPH_CHECK(T % S == 0);
            sel = dade_reshape_4d(ctx0, sel, g, T / S, 1, S);
            cb(sel, "top_k_hop_in", -1);
        }

        // Uses the full key length, rotary part included: a length of 256 gives 1 / 16.
        const float kq_scale = 1.0f / sqrtf(float(hparams.key_length_mla));
        // sel lives outside the loop so that one owner's selection reaches every sharing layer up
        // to the next owner.
        for (int il = s0; il < il_end; ++il) {
            const rodiv_layer &       layer = model.layers[size_t(il)];
            const rodiv_hy_v4_layer & h     = hy.hy_layers[size_t(il)];
            hc_mix a = build_hc_pre(streams, h.hc_attn_fn, h.hc_attn_scale, h.hc_attn_base, il);
            dade_tensor * cur = build_norm(a.inp, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            cur = build_attention(inp_attn, inp_dsa, cur, pos, kq_scale, &sel, il);
            dade_tensor * hs = build_hc_post(cur, streams, a.post, il);
            cb(hs, "hc_attn_out", il);
            // The feed-forward mixes are computed from hs, the streams already updated by
            // attention, so the two halves of a layer run in sequence. Its write-back must use hs
            // as well.
            hc_mix f = build_hc_pre(hs, h.hc_ffn_fn, h.hc_ffn_scale, h.hc_ffn_base, il);
            cur      = build_norm(f.inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn_block(cur, il);
            cb(cur, "ffn_out", il);
            streams = build_hc_post(cur, hs, f.post, il);
            cb(streams, "l_out", il);
        }

        // One flat row per token lets the output selection pick whole tokens with all their
        // streams.
        dade_tensor * rows = dade_reshape_2d(ctx0, dade_cont(ctx0, streams), hc * n_embd, T);
        if (last) {
            int64_t n_out = T;
            if (inp_out_ids) {
                // Selecting before the head spares the norm and the vocabulary product for tokens
                // whose output is not wanted; n_out then replaces T in the reshape.
                rows  = dade_get_rows(ctx0, rows, inp_out_ids);
                n_out = inp_out_ids->ne[0];
            }
            RODIV_GRAPH_CHECK_AS(hy.output_hc_fn && model.output, "last stage missing the iHC head");
            dade_tensor * x      = dade_reshape_3d(ctx0, rows, n_embd, hc, n_out);
            dade_tensor * hidden = build_hc_head(x, hy.output_hc_fn, hy.output_hc_scale, hy.output_hc_base);
            cb(hidden, "hc_head", -1);
            dade_tensor * cur = build_norm(hidden, model.output_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "result_norm", -1);
            res->t_embd = cur;
            cur         = build_lora_mm(model.output, cur, model.output_s);
            cb(cur, "result_output", -1);
            res->t_logits = cur;
            dade_build_forward_expand(gf, cur);
            return;
        }
        if (top_k != 0) {
            dade_tensor * tail = nullptr;
            // The next stage needs no selection when no layers remain or when its first layer owns
            // an indexer. The end test comes first and keeps the flag lookup within the model's
            // layers.
            if (il_end >= n_layer_all || hparams.is_indexer_full(uint32_t(il_end))) {
                // The view only lends its shape and its values are overwritten with zeros, so the
                // row keeps the full hop width even without a selection.
                tail = dade_fill(ctx0, dade_cont(ctx0, dade_view_2d(ctx0, rows, 2 * top_k, T, rows->nb[1], 0)), 0.0f);
            } else {
                RODIV_GRAPH_CHECK_AS(sel, "last_top_k != nullptr");
                tail = hy_v4_tail_encode(ctx0, sel, top_k);
            }
            cb(tail, "top_k_hop_out", -1);
            rows = dade_concat(ctx0, rows, tail, 0);
        }
        if (inp_out_ids) {
            // Applied after the tail is attached, so each selected token keeps its own key
            // positions.
            rows = dade_get_rows(ctx0, rows, inp_out_ids);
        }
        cb(rows, "result_stage_hidden", -1);
        res->t_embd = rows;
        dade_build_forward_expand(gf, rows);
    }
};

llm_graph_context * rodiv_model_hy_v4::build_arch_graph(const llm_graph_params & params) const {
    // The constructor has already built the graph by the time the pointer is released, and the
    // caller takes ownership of the object.
    return std::make_unique<graph>(params).release();
}
