// Dots 3 note: hyper-parameters with the window and indexer patterns, the
// per-layer latent widths and tensors, and the graph: sparse absorbed
// attention on full layers, dense window attention on the others, a
// sigmoid gate per head before the output projection.
#include "models/dots.h"

#include "models/deepseek2-graph.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace {

// The latent width and the key and value head sizes of layer il: the
// window sizes on window layers and NextN layers, the full ones elsewhere.
struct dots_widths {
    // hk is the whole key head, rotary channels included; the part rebuilt from the latent is hk −
    // n_rot wide.
    int64_t kv, hk, hv;
};

// Both the loader and the graph take their sizes from here, so tensor shapes and views agree. The
// layer count is tested first, so the window pattern is not consulted for a NextN index.
dots_widths widths_of(const rodiv_hparams & hp, uint32_t il) {
    if (il >= hp.n_layer() || hp.is_swa(il)) {
        return { hp.n_lora_kv_swa, hp.key_length_mla_swa, hp.value_length_mla_swa };
    }
    return { hp.n_lora_kv, hp.key_length_mla, hp.value_length_mla };
}

}  // namespace

// Fills the sizes that widths_of later chooses between. The window pattern and the indexer types
// are read as separate arrays; load_arch_tensors checks that they fit together.
void rodiv_model_dots3note::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // the indexer key's layer norm
    hp.f_norm_eps = 1e-6f;
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    // The query latent has one width for all layers; only the key/value latent and the head sizes
    // come in a full and a window version.
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.key_length_mla);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.value_length_mla);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK_SWA, hp.n_lora_kv_swa);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA_SWA, hp.key_length_mla_swa);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA_SWA, hp.value_length_mla_swa);
    hp.swa_type = RODIV_SWA_TYPE_STANDARD;
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    // Window layers get a trained frequency base of their own from the file, but no scale is read
    // for them; get_rope_params supplies that.
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa);
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    ml.get_arr(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_full_layers);
    type = hp.n_layer() == 46 ? llm_type_by_name("288B.A19B") : 0;
}

// Works in two passes: the first checks every layer to be built, the second creates tensors, so an
// inconsistent file is refused before any layer tensor exists.
void rodiv_model_dots3note::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto & hp = hparams;
    if (!hp.is_mla()) {
        throw std::runtime_error("DOTS3NOTE architecture requires MLA");
    }
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_rot    = hp.n_rot;
    const int64_t n_lora_q = hp.n_lora_q;
    const int64_t n_ih     = hp.indexer_n_head;
    const int64_t ihs      = hp.indexer_head_size;
    const int64_t n_ff_exp = hp.n_ff_exp(0);
    const int64_t n_ff_sh  = n_ff_exp * hp.n_expert_shared;
    // what the graph and the caches are built from, refused here rather than
    // at the first graph: one latent key head per token, rows of the latent
    // and its rotary part, and an indexer wherever a full layer selects
    RODIV_LOAD_CHECK(n_lora_q > 0);
    // The rotated channels must fit into an indexer head; the graph constructor tests the same
    // condition again.
    RODIV_LOAD_CHECK(hp.n_rot <= hp.indexer_head_size);
    RODIV_LOAD_CHECK(ihs % 2 == 0);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        const dots_widths w = widths_of(hp, il);
        // At least one key channel must remain outside the rotary part, or wk_b and the q_nope
        // view would have no width. With n_rot 64, an hk of 192 leaves 128, while an hk of 64 is
        // refused.
        RODIV_LOAD_CHECK(w.hk - n_rot >= 1 && w.hv >= 1 && w.kv >= 1);
        RODIV_LOAD_CHECK(hp.n_head_kv(il) == 1);
        // A cached key row is the latent followed by the rotary part: a latent of 512 and 64
        // rotary channels need a key size of 576.
        RODIV_LOAD_CHECK(hp.n_embd_head_k_l(il) == uint32_t(w.kv + n_rot));
        // The value row is the latent alone, which is also the first w.kv entries of the key row.
        RODIV_LOAD_CHECK(hp.n_embd_head_v_l(il) == uint32_t(w.kv));
        // A window layer may have indexer type 0, because the graph calls the indexer on full
        // layers only.
        if (!hp.is_swa(il) && !hp.is_indexer_full(il)) {
            throw std::runtime_error("dots3note: full-attention layer " + std::to_string(il) +
                                     " has indexer type 0, so it has no indexer weights to select its cells with");
        }
    }

    rodiv_deepseek2_model_tensors(*this);
    // the NextN layers are registered in the file and never built
    const int skip = TENSOR_NOT_REQUIRED | TENSOR_SKIP;
    // Runs over the NextN layers too, so that their tensors are declared; the checks above stopped
    // at n_layer.
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        const bool        nextn = il >= hp.n_layer();
        // Zero makes a built layer's tensors mandatory, while NextN tensors may be missing and are
        // skipped.
        const int         f     = nextn ? skip : 0;
        const dots_widths w     = widths_of(hp, il);
        const int64_t     H     = hp.n_head(il);
        rodiv_layer &     l     = layers[il];
        const int         i     = int(il);
        l.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, f);
        l.attn_q_a_norm  = create_tensor(tn(LLM_TENSOR_ATTN_Q_A_NORM, "weight", i), { n_lora_q }, f);
        l.attn_kv_a_norm = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", i), { w.kv }, f);
        // Covers only the n_rot rotary channels, since the latent has its own norm in
        // attn_kv_a_norm.
        l.attn_k_norm    = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { n_rot }, f);
        l.wq_a           = create_tensor(tn(LLM_TENSOR_ATTN_Q_A, "weight", i), { n_embd, n_lora_q }, f);
        // Q is produced in two steps, n_embd to n_lora_q and then to all heads at once; the
        // indexer starts from the same narrow result.
        l.wq_b           = create_tensor(tn(LLM_TENSOR_ATTN_Q_B, "weight", i), { n_lora_q, w.hk * H }, f);
        // One product yields the latent and the rotary key together; the graph splits them with
        // the latent first.
        l.wkv_a_mqa      = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_MQA, "weight", i), { n_embd, n_rot + w.kv }, f);
        // The first size is the key side and not the latent, so the graph can multiply the query
        // by this matrix and land in latent space. wv_b runs the other way, from latent to value
        // head. Both hold one matrix per head.
        l.wk_b           = create_tensor(tn(LLM_TENSOR_ATTN_K_B, "weight", i), { w.hk - n_rot, w.kv, H }, f);
        l.wv_b           = create_tensor(tn(LLM_TENSOR_ATTN_V_B, "weight", i), { w.kv, w.hv, H }, f);
        // Its input is as wide as the value heads, which may differ in size from the key heads.
        l.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { w.hv * H, n_embd }, f);
        l.attn_gate      = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", i), { n_embd, H }, f);
        l.ffn_norm       = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, f);
        // The check above guarantees that every full-attention layer gets these tensors.
        if (!nextn && hp.is_indexer_full(il)) {
            l.indexer_k_norm   = create_tensor(tn(LLM_TENSOR_INDEXER_K_NORM, "weight", i), { ihs }, 0);
            l.indexer_k_norm_b = create_tensor(tn(LLM_TENSOR_INDEXER_K_NORM, "bias", i), { ihs }, 0);
            l.indexer_proj     = create_tensor(tn(LLM_TENSOR_INDEXER_PROJ, "weight", i), { n_embd, n_ih }, 0);
            l.indexer_attn_k   = create_tensor(tn(LLM_TENSOR_INDEXER_ATTN_K, "weight", i), { n_embd, ihs }, 0);
            l.indexer_attn_q_b =
                create_tensor(tn(LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", i), { n_lora_q, ihs * n_ih }, 0);
        }
        // The else branch takes the leading dense layers and also every NextN layer; f makes the
        // first mandatory and the second skipped.
        if (!nextn && il >= hp.n_layer_dense_lead) {
            if (hp.n_expert == 0 || hp.n_expert_used(il) == 0) {
                throw std::runtime_error("n_expert and n_expert_used must be > 0");
            }
            const int64_t X = hp.n_expert;
            l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, X }, 0);
            l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { X }, 0);
            l.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff_exp, X }, 0);
            l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff_exp, X }, 0);
            l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff_exp, n_embd, X }, 0);
            l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, n_ff_sh }, 0);
            l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, n_ff_sh }, 0);
            l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { n_ff_sh, n_embd }, 0);
        } else {
            rodiv_deepseek2_dense_tensors(*this, l, i, f);
        }
        if (nextn) {
            l.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", i), { 2 * n_embd, n_embd }, f);
            l.nextn_enorm   = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", i), { n_embd }, f);
            l.nextn_hnorm   = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", i), { n_embd }, f);
            l.nextn_embed_tokens = create_tensor(tn(LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", i),
                                                 { n_embd, int64_t(vocab.n_tokens()) }, f);
            l.nextn_shared_head_norm =
                create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", i), { n_embd }, f);
        }
    }
}

// Only the scale is forced to the context's value. The frequency base stays what the base class
// chose for this layer, so a window layer's own base is not overwritten here.
rodiv_rope_params rodiv_model_dots3note::get_rope_params(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = rodiv_model_base::get_rope_params(cparams, il);
    p.freq_scale        = cparams.rope_freq_scale;
    return p;
}

struct rodiv_model_dots3note::graph : deepseek2_graph_base {
    // Builds each layer as latent attention, head gate, output projection and feed-forward half,
    // with inpL carrying the residual along.
    explicit graph(const llm_graph_params & params) : deepseek2_graph_base(params) {
        const uint32_t n_embd_indexer_head = hparams.indexer_head_size;
        RODIV_GRAPH_CHECK(hparams.is_mla());
        RODIV_GRAPH_CHECK_AS(hparams.n_rot <= n_embd_indexer_head, "hparams.n_rot() <= n_embd_indexer_head");
        const int64_t n_rot = hparams.n_rot;

        dade_tensor *                     inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor *                     inp_pos     = build_inp_pos();
        // One input object holds two parts: inp_dsa serves the full layers and inp_swa the window
        // layers.
        llm_graph_input_attn_k_dsa_iswa * inp_attn    = build_attn_inp_k_dsa_iswa();
        dade_tensor *                     inp_out_ids = build_inp_out_ids();

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            const dots_widths   w     = widths_of(hparams, uint32_t(il));
            const int64_t       H     = hparams.n_head(uint32_t(il));
            const bool          swa   = hparams.is_swa(uint32_t(il));
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            dade_tensor * qr = dade_mul_mat(ctx0, layer.wq_a, cur);
            cb(qr, "qr", il);
            qr = build_norm(qr, layer.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
            cb(qr, "qr", il);
            // The indexer reads the normalised input and the compressed query, so it must come
            // after both. Window layers keep a null here and never use it.
            dade_tensor * top_k = swa ? nullptr : build_indexer(layer, cur, qr, inp_pos, inp_attn->inp_dsa.get(),
                                                               hparams.f_norm_eps, il);

            dade_tensor * q = dade_mul_mat(ctx0, layer.wq_b, qr);
            cb(q, "q", il);
            q                    = dade_reshape_3d(ctx0, q, w.hk, H, n_tokens);
            const size_t  es     = dade_element_size(q);
            // Each query head is split without copying: with hk 192 and n_rot 64, q_nope is
            // channels 0 to 127 and q_pe starts at channel 128. The loader's check on hk keeps the
            // first part from being empty.
            dade_tensor * q_nope = dade_view_3d(ctx0, q, w.hk - n_rot, H, n_tokens, q->nb[1], q->nb[2], 0);
            cb(q_nope, "q_nope", il);
            dade_tensor * q_pe =
                dade_view_3d(ctx0, q, n_rot, H, n_tokens, q->nb[1], q->nb[2], es * size_t(w.hk - n_rot));
            cb(q_pe, "q_pe", il);

            dade_tensor * kvp = dade_mul_mat(ctx0, layer.wkv_a_mqa, cur);
            cb(kvp, "kv_cmpr_pe", il);
            dade_tensor * kv_cmpr = dade_view_2d(ctx0, kvp, w.kv, n_tokens, kvp->nb[1], 0);
            cb(kv_cmpr, "kv_cmpr", il);
            // The middle dimension has size 1, one key head per token, so the row stride serves
            // for both steps. The offset skips the w.kv latent entries in front.
            dade_tensor * k_pe =
                dade_view_3d(ctx0, kvp, n_rot, 1, n_tokens, kvp->nb[1], kvp->nb[1], es * size_t(w.kv));
            cb(k_pe, "k_pe", il);
            k_pe = build_norm(k_pe, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(k_pe, "k_pe", il);
            // Only the rotary parts are turned. The latent part stays free of position, so wk_b
            // can be moved from the key to the query below.
            q_pe = build_rope(q_pe, inp_pos, il);
            cb(q_pe, "q_pe", il);
            k_pe = build_rope(k_pe, inp_pos, il);
            cb(k_pe, "k_pe", il);
            kv_cmpr = build_norm(kv_cmpr, layer.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
            cb(kv_cmpr, "kv_cmpr", il);

            // Swaps heads and tokens so that heads become the third dimension, where wk_b keeps
            // its per-head matrices.
            dade_tensor * q_nope_perm = dade_permute(ctx0, q_nope, 0, 2, 1, 3);
            cb(q_nope_perm, "q_nope_perm", il);
            // Instead of expanding each latent key to every head, the query is multiplied by the
            // key matrix; the dot product is the same. Keys therefore stay one row per token,
            // whatever H is. The result is w.kv wide.
            dade_tensor * q_abs = dade_mul_mat(ctx0, layer.wk_b, q_nope_perm);
            cb(q_abs, "q_nope_absorbed", il);
            q_abs = dade_permute(ctx0, q_abs, 0, 2, 1, 3);
            cb(q_abs, "q_nope_absorbed_perm", il);
            // The order must match K below, latent part first and rotary part second, because the
            // score multiplies the two channel by channel.
            dade_tensor * Q = dade_concat(ctx0, q_abs, q_pe, 0);
            cb(Q, "Qcur", il);
            dade_tensor * V = dade_reshape_3d(ctx0, kv_cmpr, w.kv, 1, n_tokens);
            cb(V, "kv_cmpr_reshape", il);
            cb(V, "Vcur", il);
            dade_tensor * K = dade_concat(ctx0, V, k_pe, 0);
            cb(K, "Kcur", il);

            // Uses hk and not the width of Q: the absorbed product equals the score of the full
            // hk-wide heads, so that size sets the scale. An hk of 256 gives 1/16.
            const float   kq_scale_l = 1.0f / sqrtf(float(w.hk));
            // No output projection is passed, since the gate has to act on separate heads first.
            // wv_b is handed over to turn the attended latents into value heads of width hv. Only
            // the full-layer call takes top_k.
            dade_tensor * attn =
                swa ? build_attn(inp_attn->inp_swa.get(), nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr,
                                 layer.wv_b, kq_scale_l, il)
                    : build_attn(inp_attn->inp_dsa.get(), nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr,
                                 layer.wv_b, top_k, kq_scale_l, il);
            cb(attn, "attn_out", il);

            // The gate is computed from the layer's normalised input and not from the attention
            // result.
            dade_tensor * g = build_lora_mm(layer.attn_gate, cur);
            cb(g, "attn_gate", il);
            g = dade_sigmoid(ctx0, g);
            cb(g, "attn_gate_sigmoid", il);
            // Shapes {hv, H, T} and {1, H, T} broadcast, so one factor between 0 and 1 scales all
            // hv channels of a head.
            attn = dade_mul(ctx0, dade_reshape_3d(ctx0, attn, w.hv, H, n_tokens), dade_reshape_3d(ctx0, g, 1, H, n_tokens));
            cb(attn, "attn_gated", il);
            // The heads must be joined again into one hv · H row, which is the input width of wo.
            attn = dade_reshape_2d(ctx0, attn, w.hv * H, n_tokens);
            attn = build_lora_mm(layer.wo, attn, layer.wo_s);
            cb(attn, "attn_output", il);

            // The cut waits until the last attention is done because all tokens still serve as
            // keys there. attn and inpL use the same ids, so the residual still lines up row by
            // row.
            if (il == int(n_layer) - 1) {
                attn = dade_get_rows(ctx0, attn, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            inpL = build_ffn_half(layer, attn, inpL, il);
        }
        // With no layers the cut above never happens, so the embeddings are reduced to the wanted
        // rows here.
        if (n_layer == 0) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // Stored ahead of the stage test, so the hidden state is published whether or not logits
        // follow.
        res->t_embd = cur;
        if (cparams.is_last_stage) {
            cur = dade_mul_mat(ctx0, model.output, cur);
            cb(cur, "result_output", -1);
            res->t_logits = cur;
        }
        dade_build_forward_expand(gf, cur);
    }
};

// The caller receives the finished graph as a raw pointer and owns it from then on.
llm_graph_context * rodiv_model_dots3note::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
