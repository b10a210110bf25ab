// The Mistral-Large-4 layers of a DFlash draft: latent attention in its
// absorbed form over a key-only window cache. A key is the normed latent
// (kv_lora_rank values) followed by the rotated positional part, one key
// head for all query heads; the value of a cell is the key's latent part,
// expanded per head by attn_v_b after attention. Queries fold attn_k_b into
// their plain part so they meet the latent directly. A block is embedded as
// its anchor's row followed by learned mask rows (its other ids unread),
// and every position of it is masked as if it stood at the anchor, so the
// whole block sees the same cells. A DSpark head, when the file has one,
// runs after the logits with the final hidden rows as its recurrent input.
#include "models/dflash-graph.h"

#include "rodiv-model-loader.h"

#include <memory>
#include <stdexcept>

// Every check runs before the window fields are set, so a rejected file leaves them untouched. The
// tensor loader and the graph both rely on the size relations checked here.
void rodiv_model_dflash::load_hparams_mistral_large4(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.key_length_mla);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.value_length_mla);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, hp.rope_yarn_log_mul, false);
    // Read into a local so that a zero is still visible: after the + 1 below it would pass as a
    // window of one cell. A file window of 512 is stored as 513.
    uint32_t n_swa = 0;
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa);
    if (n_swa == 0) {
        throw std::runtime_error("DSpark Mistral Large 4 draft expects a sliding window");
    }
    // A cache cell is exactly what key() concatenates, so its width must be the sum: a rank of 256
    // with 32 rotated values needs a key length of 288.
    if (hp.n_embd_head_k != hp.n_lora_kv + hp.n_rot) {
        throw std::runtime_error("DSpark Mistral Large 4 draft expects key_length == kv_lora_rank + rope dim");
    }
    // The plain part of a query head is key_length_mla - n_rot wide, and a larger n_rot would make
    // that width negative in the attn_k_b shape and the query views.
    if (hp.n_rot > hp.key_length_mla) {
        throw std::runtime_error("DSpark Mistral Large 4 draft: rope dim " + std::to_string(hp.n_rot) +
                                 " exceeds key_length_mla " + std::to_string(hp.key_length_mla));
    }
    // the window counts the query's own cell
    hp.n_swa                     = n_swa + 1;
    hp.swa_type                  = RODIV_SWA_TYPE_STANDARD;
    hp.set_swa_pattern(0);
    hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
}

// Head count and feed-forward width are taken from layer 0 and used for every layer, as
// build_block does with the head count.
void rodiv_model_dflash::load_tensors_layers_mistral_large4() {
    const auto &  hp     = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t dk     = hp.key_length_mla;
    const int64_t dv     = hp.value_length_mla;
    const int64_t r      = hp.n_rot;
    const int64_t lora   = hp.n_lora_kv;
    const int64_t n_head = hp.n_head(0);
    const int64_t n_ff   = hp.n_ff(0);
    // the mask rows stand for the placeholders after the anchor
    if (hp.draft_block_size < 2) {
        throw std::runtime_error("DSpark Mistral Large 4 draft needs a block size of at least 2, not " +
                                 std::to_string(hp.draft_block_size));
    }
    // Row i belongs to block position i + 1, since the anchor has no row: a block size of 8 gives
    // 7 rows. A size of 0 or 1 would leave no row to create, hence the check above.
    mask_embd = create_tensor(tn(LLM_TENSOR_MASK_EMBD, "weight"), { n_embd, int64_t(hp.draft_block_size) - 1 }, 0);
    dlayers.resize(size_t(hp.n_layer()));
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l  = layers[size_t(il)];
        l.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.wq             = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", il), { n_embd, n_head * dk }, 0);
        // One projection yields both parts of the key, latent first and then the r positional
        // values; key() cuts it at lora.
        l.wkv_a_mqa      = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), { n_embd, lora + r }, 0);
        l.attn_kv_a_norm = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), { lora }, 0);
        // The first dimension is the query's plain width, so multiplying by a query head gives a
        // row of lora values. There is one such matrix per head.
        l.wk_b           = create_tensor(tn(LLM_TENSOR_ATTN_K_B, "weight", il), { dk - r, lora, n_head }, 0);
        l.wv_b           = create_tensor(tn(LLM_TENSOR_ATTN_V_B, "weight", il), { lora, dv, n_head }, 0);
        l.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_head * dv, n_embd }, 0);
        l.ffn_norm       = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate       = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up         = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
    }
}

// The constructor builds a whole graph of one of two kinds: an injection that only fills cache
// cells, or a block that attends to them. Both make their cells through key(), which keeps the
// layouts equal.
struct rodiv_model_dflash::graph_mistral_large4 : llm_graph_context {
    const rodiv_model_dflash &    dm;
    // Both inputs are null until the constructor sets them, which it must do before either build
    // method runs, because key() reads inp_pos.
    dade_tensor *                 inp_pos  = nullptr;
    llm_graph_input_attn_k_iswa * inp_attn = nullptr;

    // The key of layer il for the normed rows x: {lora + r, 1, T}, and the
    // latent {lora, 1, T} that serves as the value.
    std::pair<dade_tensor *, dade_tensor *> key(dade_tensor * x, int il) const {
        const rodiv_layer & l    = model.layers[size_t(il)];
        const int64_t       lora = hparams.n_lora_kv;
        const int64_t       r    = hparams.n_rot;
        dade_tensor *       c    = dade_mul_mat(ctx0, l.wkv_a_mqa, x);
        cb(c, "kv_cmpr_pe", il);
        // A view into c, not a copy: the row stride stays that of the full lora + r row, so each
        // step skips the positional tail. Only this part is normed.
        dade_tensor * latent = dade_view_2d(ctx0, c, lora, n_tokens, c->nb[1], 0);
        latent               = build_norm(latent, l.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
        latent               = dade_reshape_3d(ctx0, latent, lora, 1, n_tokens);
        cb(latent, "kv_cmpr", il);
        // Starts lora elements into each row; with a rank of 256 and 4-byte elements that is byte
        // 1024. The middle dimension of 1 is the single shared key head.
        dade_tensor * k_pe =
            dade_view_3d(ctx0, c, r, 1, n_tokens, c->nb[1], c->nb[1], dade_element_size(c) * size_t(lora));
        // Rotated before it is stored, so a cell carries its own position and later queries can
        // use it as it is.
        k_pe = build_rope(k_pe, inp_pos, il);
        cb(k_pe, "k_pe", il);
        return { dade_concat(ctx0, latent, k_pe, 0), latent };
    }

    explicit graph_mistral_large4(const llm_graph_params & params) :
        llm_graph_context(params), dm(static_cast<const rodiv_model_dflash &>(model)) {
        RODIV_GRAPH_CHECK_AS(!ubatch.is_mixed(), "!(ubatch).is_mixed() && \"mixed token/embd ubatch is not supported here\"");
        inp_pos  = build_inp_pos();
        inp_attn = build_attn_inp_k_iswa();
        // The choice holds for the whole batch, which is why mixed batches are refused above.
        // Embedding rows of either kind mean an injection, which yields no logits.
        if (ubatch.embd != nullptr || ubatch.embd_row != nullptr) {
            build_inject();
        } else {
            build_block();
        }
    }

    // Each layer's key is made from the same projected rows x; no layer reads another's output,
    // and neither attention nor feed-forward runs.
    void build_inject() const {
        dade_tensor * x = build_inject_inp(*this, dm);
        cb(x, "main_x", -1);
        for (int il = 0; il < int(n_layer); ++il) {
            // the target's rows enter the key without the layer's attn_norm
            dade_tensor * k = key(x, il).first;
            cb(k, "kv_injected", il);
            rodiv_draft_write_window_key(*this, inp_attn, k, il);
        }
        res->t_embd = x;
        dade_build_forward_expand(gf, x);
    }

    void build_block() const {
        const int64_t n_head = hparams.n_head(0);
        const int64_t lora   = hparams.n_lora_kv;
        const int64_t r      = hparams.n_rot;
        const int64_t dk     = hparams.key_length_mla;
        const int64_t dv     = hparams.value_length_mla;

        dade_tensor * tokens = rodiv_draft_inp_tokens(*this);

        dade_tensor * embd     = get_tok_embd(*this, dm);
        const int64_t L        = equal_block_length(ubatch);
        // A length of 0 skips the division and leads to the plain token lookup below.
        const int64_t n_blocks = L > 0 ? n_tokens / L : 0;
        dade_tensor * cur      = nullptr;
        // A longer block would need more mask rows than mask_embd holds, so it is embedded from
        // its own ids instead.
        if (L > 0 && L <= int64_t(hparams.draft_block_size)) {
            // Steps L ids at a time: 8 tokens in blocks of 4 give the ids at 0 and 4. The strided
            // view has to be made contiguous before it can be reshaped.
            dade_tensor * anchors = dade_view_2d(ctx0, tokens, 1, n_blocks, tokens->nb[0] * size_t(L), 0);
            anchors               = dade_reshape_1d(ctx0, dade_cont(ctx0, anchors), n_blocks);
            cur = dade_reshape_3d(ctx0, dade_get_rows(ctx0, embd, anchors), n_embd, 1, n_blocks);
            if (L > 1) {
                dade_tensor * m = dade_view_2d(ctx0, dm.mask_embd, n_embd, L - 1, dm.mask_embd->nb[1], 0);
                m               = dade_cast(ctx0, dade_cont(ctx0, m), DADE_TYPE_F32);
                m = dade_repeat_4d(ctx0, dade_reshape_3d(ctx0, m, n_embd, L - 1, 1), n_embd, L - 1, n_blocks, 1);
                // Joining along dimension 1 puts each anchor directly before its own mask rows, so
                // flattening restores the batch's token order.
                cur = dade_concat(ctx0, cur, m, 1);
            }
            cur = dade_reshape_2d(ctx0, cur, n_embd, n_tokens);
        } else {
            cur = dade_get_rows(ctx0, embd, tokens);
        }
        cb(cur, "inp_noise_embd", -1);
        inp_attn->self_attn_mask_swa.seq_first_pos = true;

        // The scale follows the full head width dk, not the cached width lora + r, because the
        // absorbed product equals the dot product of the unabsorbed dk-long vectors. A dk of 64
        // gives 0.125.
        const float kq_scale = 1.0f / std::sqrt(float(dk));
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & l    = model.layers[size_t(il)];
            dade_tensor *       inpL = cur;
            dade_tensor *       x    = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(x, "attn_norm", il);
            dade_tensor * q = dade_reshape_3d(ctx0, dade_mul_mat(ctx0, l.wq, x), dk, n_head, n_tokens);
            cb(q, "q", il);
            const size_t  es     = dade_element_size(q);
            dade_tensor * q_nope = dade_view_3d(ctx0, q, dk - r, n_head, n_tokens, q->nb[1], q->nb[2], 0);
            // Since q · (B c) = (Bᵀ q) · c, applying attn_k_b to the query spares expanding every
            // cached latent. The permute moves the heads to dimension 2, where the per-head
            // matrices lie.
            dade_tensor * q_abs  = dade_mul_mat(ctx0, l.wk_b, dade_permute(ctx0, q_nope, 0, 2, 1, 3));
            q_abs                = dade_permute(ctx0, q_abs, 0, 2, 1, 3);  // {lora, n_head, T}
            cb(q_abs, "q_nope_absorbed", il);
            dade_tensor * q_pe =
                dade_view_3d(ctx0, q, r, n_head, n_tokens, q->nb[1], q->nb[2], es * size_t(dk - r));
            q_pe = build_rope(q_pe, inp_pos, il);
            cb(q_pe, "q_pe", il);
            // The order must match key(): latent part first, rotated part last. Q has n_head heads
            // and K has one, which serves them all.
            dade_tensor * Q = dade_concat(ctx0, q_abs, q_pe, 0);
            cb(Q, "Qcur", il);
            const auto [K, latent] = key(x, il);
            cb(K, "Kcur", il);
            // No output projection is passed, because the result is still lora values per head and
            // l.wo expects n_head * dv inputs; it is applied below.
            dade_tensor * o = build_attn(inp_attn, nullptr, nullptr, nullptr, Q, K, latent, nullptr, nullptr, nullptr,
                                         kq_scale, il);
            cb(o, "attn_latent", il);
            o = dade_reshape_3d(ctx0, dade_cont(ctx0, o), lora, n_head, n_tokens);
            // Attention sums values linearly, so expanding the sum equals summing expanded values,
            // and cells need to hold only the latent.
            o = dade_mul_mat(ctx0, l.wv_b, dade_permute(ctx0, o, 0, 2, 1, 3));  // {dv, T, n_head}
            // The heads are moved back beside their values and made contiguous, so each position
            // becomes one row of dv * n_head for l.wo.
            o = dade_reshape_2d(ctx0, dade_cont(ctx0, dade_permute(ctx0, o, 0, 2, 1, 3)), dv * n_head, n_tokens);
            dade_tensor * a = build_lora_mm(l.wo, o, l.wo_s);
            cb(a, "attn_out", il);
            dade_tensor * ffn_inp = dade_add(ctx0, a, inpL);
            cb(ffn_inp, "ffn_inp", il);
            dade_tensor * y = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(y, "ffn_norm", il);
            y = build_ffn(y, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr, nullptr,
                          nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(y, "ffn_out", il);
            cur = dade_add(ctx0, y, ffn_inp);
            cb(cur, "l_out", il);
        }
        build_block_head(*this, dm, cur, tokens, hparams.f_final_logit_softcapping, true);
    }
};

// Constructing the object builds the graph; release() hands the caller a raw pointer that it then
// owns.
llm_graph_context * rodiv_model_dflash_new_graph_mistral_large4(const llm_graph_params & params) {
    return std::make_unique<rodiv_model_dflash::graph_mistral_large4>(params).release();
}
