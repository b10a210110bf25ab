// The pieces the latent-attention graphs of the DeepSeek-V2 family share
// with their sparse kin (DeepSeek-V3.2, GLM-DSA): the query and latent
// halves, the absorbed query, key and value, the feed-forward block and the
// lightning indexer that picks the cells a sparse layer attends.
#pragma once

#include "models/deepseek2.h"
#include "models/nextn.h"

#include "rodiv-graph-attn.h"
#include "rodiv-graph-context.h"
#include "rodiv-kv-cache-dsa.h"
#include "rodiv-kv-cache.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

// The keys of the expert layers: the dense lead, the expert widths and
// shared count, the weights' scale and norm and the gating function (read
// as optional; the caller decides what its absence means).
void rodiv_deepseek2_expert_keys(rodiv_model_loader & ml, rodiv_hparams & hp);
// The attention half of layer il, and its feed-forward half (the norm, the
// dense block below the dense lead, else the experts, and a NextN block's
// own tensors).
void rodiv_deepseek2_attn_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int flags);
void rodiv_deepseek2_ffn_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int flags, bool & checked,
                                 bool merged);
void rodiv_deepseek2_dense_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int flags);
// The router, its bias, the experts (merged gate and up allowed when
// merged) and the shared experts; the expert counts are checked once.
void rodiv_deepseek2_expert_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int flags, bool & checked,
                                    bool merged);

// The attention and feed-forward halves the trunk and the MTP block share.
struct deepseek2_graph_base : llm_graph_context {
    explicit deepseek2_graph_base(const llm_graph_params & params) :
        llm_graph_context(params),
        n_embd_head_qk_nope(int64_t(hparams.n_embd_head_k_mla()) - int64_t(hparams.n_rot)),
        kq_scale(rodiv_deepseek2_kq_scale(cparams.rope_freq_scale, cparams.yarn_attn_factor, hparams.rope_yarn_log_mul,
                                          hparams.n_embd_head_k_mla())) {}

    const int64_t n_embd_head_qk_nope;
    const float   kq_scale;
    // whether the experts' products take their scale companions
    bool expert_scales = false;

    // name with the MTP prefix when the graph is the NextN block's
    void cbp(dade_tensor * t, const char * prefix, const char * name, int il) const {
        if (*prefix) {
            cb(t, (std::string(prefix) + name).c_str(), il);
        } else {
            cb(t, name, il);
        }
    }

    // The query {head_k_mla, n_head, n_tokens}: plain, or through the
    // low-rank pair with its norm.
    // qr, when given, receives the normed query latent (null for the plain query).
    dade_tensor * build_q(const rodiv_layer & layer, dade_tensor * cur, const char * pfx, int il,
                          dade_tensor ** qr = nullptr) const {
        const int64_t n_head = hparams.n_head(0);
        dade_tensor * q      = nullptr;
        if (layer.wq) {
            q = build_lora_mm(layer.wq, cur, layer.wq_s);
        } else {
            q = build_lora_mm(layer.wq_a, cur);
            cbp(q, pfx, "q_a", il);
            q = build_norm(q, layer.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
            cbp(q, pfx, "q_a_norm", il);
            if (qr) {
                *qr = q;
            }
            q = build_lora_mm(layer.wq_b, q);
        }
        cbp(q, pfx, "q", il);
        return dade_reshape_3d(ctx0, q, hparams.n_embd_head_k_mla(), n_head, n_tokens);
    }

    // The latent half: the normed latent {n_lora_kv, n_tokens} and the
    // rotated rotary part {n_rot, 1, n_tokens}.
    std::pair<dade_tensor *, dade_tensor *> build_latent(const rodiv_layer & layer, dade_tensor * cur,
                                                         dade_tensor * inp_pos, const char * pfx, int il) const {
        const int64_t n_lora_kv = hparams.n_lora_kv;
        const int64_t n_rot     = hparams.n_rot;
        dade_tensor * kv_pe     = build_lora_mm(layer.wkv_a_mqa, cur);
        cbp(kv_pe, pfx, "kv_cmpr_pe", il);
        const size_t  es      = dade_element_size(kv_pe);
        dade_tensor * kv_cmpr = dade_view_2d(ctx0, kv_pe, n_lora_kv, n_tokens, kv_pe->nb[1], 0);
        cbp(kv_cmpr, pfx, "kv_cmpr", il);
        dade_tensor * k_pe =
            dade_view_3d(ctx0, kv_pe, n_rot, 1, n_tokens, kv_pe->nb[1], kv_pe->nb[1], es * size_t(n_lora_kv));
        cbp(k_pe, pfx, "k_pe", il);
        k_pe = build_rope(k_pe, inp_pos, il);
        cbp(k_pe, pfx, *pfx ? "k_pe_rope" : "k_pe", il);
        kv_cmpr = build_norm(kv_cmpr, layer.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
        cbp(kv_cmpr, pfx, *pfx ? "kv_cmpr_norm" : "kv_cmpr", il);
        return { kv_cmpr, k_pe };
    }

    struct absorbed_qkv {
        dade_tensor * q, * k, * v;
    };

    // The absorbed query, key and value: the key expansion folded into the
    // query {n_lora_kv + n_rot, n_head, n_tokens}, the latent row as the
    // one key head and its leading n_lora_kv values as the value.
    absorbed_qkv build_absorbed_qkv(const rodiv_layer & layer, dade_tensor * q, dade_tensor * kv_cmpr,
                                    dade_tensor * k_pe, dade_tensor * inp_pos, const char * pfx, int il) const {
        const int64_t n_head    = hparams.n_head(0);
        const int64_t n_rot     = hparams.n_rot;
        const int64_t n_lora_kv = hparams.n_lora_kv;
        const size_t  es        = dade_element_size(q);
        dade_tensor * q_nope    = dade_view_3d(ctx0, q, n_embd_head_qk_nope, n_head, n_tokens, q->nb[1], q->nb[2], 0);
        cbp(q_nope, pfx, "q_nope", il);
        dade_tensor * q_pe =
            dade_view_3d(ctx0, q, n_rot, n_head, n_tokens, q->nb[1], q->nb[2], es * size_t(n_embd_head_qk_nope));
        cbp(q_pe, pfx, "q_pe", il);
        q_pe = build_rope(q_pe, inp_pos, il);
        cbp(q_pe, pfx, *pfx ? "q_pe_rope" : "q_pe", il);

        dade_tensor * q_nope_perm = dade_permute(ctx0, q_nope, 0, 2, 1, 3);
        cbp(q_nope_perm, pfx, "q_nope_perm", il);
        dade_tensor * q_abs = dade_mul_mat(ctx0, layer.wk_b, q_nope_perm);
        cbp(q_abs, pfx, "q_nope_absorbed", il);
        q_abs = dade_permute(ctx0, q_abs, 0, 2, 1, 3);
        cbp(q_abs, pfx, "q_nope_absorbed_perm", il);

        dade_tensor * Qcur = dade_concat(ctx0, q_abs, q_pe, 0);
        cbp(Qcur, pfx, "Qcur", il);
        kv_cmpr = dade_reshape_3d(ctx0, kv_cmpr, n_lora_kv, 1, n_tokens);
        cbp(kv_cmpr, pfx, "kv_cmpr_reshape", il);
        dade_tensor * Kcur = dade_concat(ctx0, kv_cmpr, k_pe, 0);
        cbp(Kcur, pfx, "Kcur", il);
        dade_tensor * Vcur = kv_cmpr;
        cbp(Vcur, pfx, "Vcur", il);
        return { Qcur, Kcur, Vcur };
    }

    // Absorbed attention over the key-only cache; the value expansion is
    // applied to the latent result.
    dade_tensor * build_absorbed(const rodiv_layer & layer, dade_tensor * q, dade_tensor * kv_cmpr, dade_tensor * k_pe,
                                 dade_tensor * inp_pos, llm_graph_input_attn_k * inp_attn, dade_tensor * attn_scale,
                                 const char * pfx, int il) const {
        absorbed_qkv a = build_absorbed_qkv(layer, q, kv_cmpr, k_pe, inp_pos, pfx, il);
        if (attn_scale) {
            a.q = dade_mul(ctx0, a.q, attn_scale);
            cbp(a.q, pfx, "Qcur_attn_temp_scaled", il);
        }
        return build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, a.q, a.k, a.v, nullptr, nullptr, layer.wv_b,
                          kq_scale, il);
    }

    // Expanded attention over a key/value cache: per-head keys and values
    // from the latent.
    dade_tensor * build_expanded(const rodiv_layer & layer, dade_tensor * q, dade_tensor * kv_cmpr, dade_tensor * k_pe,
                                 dade_tensor * inp_pos, llm_graph_input_attn_kv * inp_attn, dade_tensor * attn_scale,
                                 int il) const {
        const int64_t n_head = hparams.n_head(0);
        const int64_t head_v = hparams.n_embd_head_v_mla();
        const int64_t blk    = n_embd_head_qk_nope + head_v;
        dade_tensor * kv     = build_lora_mm(layer.wkv_b, kv_cmpr);
        cb(kv, "kv", il);
        const size_t  es     = dade_element_size(kv);
        dade_tensor * k_nope = dade_view_3d(ctx0, kv, n_embd_head_qk_nope, n_head, n_tokens, es * size_t(blk),
                                            es * size_t(blk * n_head), 0);
        cb(k_nope, "k_nope_view", il);
        dade_tensor * Vcur = dade_view_3d(ctx0, kv, head_v, n_head, n_tokens, es * size_t(blk),
                                          es * size_t(blk * n_head), es * size_t(n_embd_head_qk_nope));
        cb(Vcur, "Vcur_view", il);
        Vcur = dade_cont(ctx0, Vcur);
        cb(Vcur, "Vcur_cont", il);

        dade_tensor * Qcur = build_rope(q, inp_pos, il);
        // only the last n_rot values of each head turn
        dade_rope_set_offset(Qcur, int(n_embd_head_qk_nope));
        cb(Qcur, "Qcur", il);
        dade_tensor * k_pe_all = dade_repeat_4d(ctx0, k_pe, k_pe->ne[0], n_head, n_tokens, 1);
        dade_tensor * Kcur     = dade_concat(ctx0, k_nope, k_pe_all, 0);
        cb(Kcur, "Kcur", il);
        if (attn_scale) {
            Qcur = dade_mul(ctx0, Qcur, attn_scale);
            cb(Qcur, "Qcur_attn_temp_scaled", il);
        }
        return build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Qcur, Kcur, Vcur, nullptr, nullptr, nullptr,
                          kq_scale, il);
    }

    // The dense or expert feed-forward block of layer il.
    dade_tensor * build_ffn_block(const rodiv_layer & layer, dade_tensor * cur, const char * pfx, int il) const {
        if (!layer.ffn_gate_inp) {
            return build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                             layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        }
        return rodiv_moe_with_shared(*this, layer, cur, std::string(pfx) + "ffn_moe_out", std::string(pfx) + "ffn_shexp",
                                     1.0f, il, expert_scales);
    }

    // The lightning indexer of layer il: index queries from the query latent
    // qr and one index key from the normed layer input cur, both turned by
    // the indexer's rotation and then by the cache's key rotation R; the key
    // is stored in the indexer cache, every cached cell scored per token as
    // mask + sum_h w_h max(0, q_h . k) and the best indexer_top_k cells kept
    // (all cells when fewer are cached). Returns their indices
    // {k, n_tokens / S, 1, S} for S streams.
    dade_tensor * build_indexer(const rodiv_layer & layer, dade_tensor * cur, dade_tensor * qr, dade_tensor * inp_pos,
                                llm_graph_input_attn_k_dsa * inp, float norm_eps, int il) const {
        const int64_t n_ih = hparams.indexer_n_head;
        const int64_t ihs  = hparams.indexer_head_size;
        dade_tensor * iq   = dade_mul_mat(ctx0, layer.indexer_attn_q_b, qr);
        cb(iq, "indexer_q", il);
        iq = dade_reshape_3d(ctx0, iq, ihs, n_ih, n_tokens);
        iq = build_rope_indexer(iq, inp_pos, il);
        cb(iq, "indexer_q", il);
        dade_tensor * ik = dade_mul_mat(ctx0, layer.indexer_attn_k, cur);
        cb(ik, "indexer_k", il);
        ik = dade_norm(ctx0, ik, norm_eps);
        ik = dade_add(ctx0, dade_mul(ctx0, ik, layer.indexer_k_norm), layer.indexer_k_norm_b);
        cb(ik, "indexer_k", il);
        ik = dade_reshape_3d(ctx0, ik, ihs, 1, n_tokens);
        ik = build_rope_indexer(ik, inp_pos, il);
        cb(ik, "indexer_k", il);
        dade_tensor * w = dade_mul_mat(ctx0, layer.indexer_proj, cur);
        cb(w, "indexer_weights", il);
        return select_top_k(iq, ik, w, inp, il);
    }

    // The selection of a full indexer layer from its index queries iq
    // {ihs, n_ih, n_tokens}, its index key ik {ihs, 1, n_tokens} (both
    // turned by their positions) and the head weights w {n_ih, n_tokens}:
    // both turned by the cache's key rotation, the key stored, the weights
    // scaled by 1/sqrt(n_ih ihs) and the best indexer_top_k cells kept.
    dade_tensor * select_top_k(dade_tensor * iq, dade_tensor * ik, dade_tensor * w, llm_graph_input_attn_k_dsa * inp,
                               int il) const {
        const int64_t n_ih = hparams.indexer_n_head;
        const int64_t ihs  = hparams.indexer_head_size;
        dade_tensor * R = il < int(inp->lid_k_rot.size()) ? inp->lid_k_rot[size_t(il)] : nullptr;
        RODIV_GRAPH_CHECK_AS(R, "k_rot && \"the indexer cache provides no key rotation for a full indexer layer\"");
        iq = build_rotate(iq, R);
        cb(iq, "indexer_q", il);
        ik = build_rotate(ik, R);
        cb(ik, "indexer_k", il);
        const rodiv_kv_cache_context * lid = inp->mctx->get_lid();
        dade_build_forward_expand(gf, lid->cpy_k(ctx0, ik, inp->lid_k_idxs, il));

        dade_tensor * kc = lid->get_k(ctx0, il);
        const int64_t S  = kc->ne[3];
        // the tokens split into S equal runs, one per stream
        RODIV_GRAPH_CHECK(S == 1 || ubatch.equal_seqs());
        RODIV_GRAPH_CHECK(n_tokens % S == 0);
        iq = dade_reshape_4d(ctx0, dade_cont(ctx0, iq), ihs, n_ih, n_tokens / S, S);
        w  = dade_reshape_4d(ctx0, w, n_ih, n_tokens / S, 1, S);
        w  = dade_scale(ctx0, w, 1.0f / sqrtf(float(n_ih * ihs)));
        cb(w, "indexer_weights", il);
        dade_tensor * score = dade_lightning_indexer(ctx0, iq, kc, w, inp->lid_attn_mask.raw);
        cb(score, "indexer_score", il);
        const int64_t n_kv  = score->ne[0];
        dade_tensor * top_k = dade_cont(ctx0, dade_top_k(ctx0, score, int(std::min<int64_t>(n_kv, hparams.indexer_top_k))));
        cb(top_k, "top_k", il);
        return top_k;
    }

    // The sparse stage graph (the caller has made its checks): every layer
    // absorbs its latent attention as DeepSeek-V2 does and attends only the
    // cells its selection keeps; full indexer layers select afresh, the
    // others keep the selection of the last full layer before them. The
    // head goes through the adapters and the output scale when plain_head is
    // false, as a plain product otherwise.
    void build_dsa_trunk(float idx_norm_eps, bool plain_head) {
        dade_tensor *                inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor *                inp_pos     = build_inp_pos();
        llm_graph_input_attn_k_dsa * inp_dsa     = build_attn_inp_k_dsa();
        dade_tensor *                inp_out_ids = build_inp_out_ids();
        const bool keep_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
        dade_tensor * sel    = nullptr;

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            dade_tensor * qr = nullptr;
            dade_tensor * q  = build_q(layer, cur, "", il, &qr);
            RODIV_GRAPH_CHECK(qr);
            if (hparams.is_indexer_full(uint32_t(il))) {
                sel = build_indexer(layer, cur, qr, inp_pos, inp_dsa, idx_norm_eps, il);
            } else {
                RODIV_GRAPH_CHECK_AS(sel, "sel && \"shared indexer layer must follow a previous full indexer layer\"");
                cb(sel, "top_k", il);
            }
            auto [kv_cmpr, k_pe] = build_latent(layer, cur, inp_pos, "", il);
            absorbed_qkv a       = build_absorbed_qkv(layer, q, kv_cmpr, k_pe, inp_pos, "", il);
            cur = build_attn(inp_dsa, layer.wo, nullptr, layer.wo_s, a.q, a.k, a.v, nullptr, nullptr, layer.wv_b, sel,
                             kq_scale, il);
            cb(cur, "attn_out", il);

            if (il == int(n_layer) - 1 && !keep_rows) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            inpL = build_ffn_half(layer, cur, inpL, il);
        }
        if (n_layer == 0 && !keep_rows) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }
        build_head(inpL, inp_out_ids, keep_rows, plain_head);
    }

    // The feed-forward half of trunk layer il after its attention output
    // attn over the layer's input inpL: the residual, the norm, the
    // feed-forward block, the residual again and the control vector.
    dade_tensor * build_ffn_half(const rodiv_layer & layer, dade_tensor * attn, dade_tensor * inpL, int il) {
        dade_tensor * ffn_inp = dade_add(ctx0, attn, inpL);
        cb(ffn_inp, "ffn_inp", il);
        dade_tensor * cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        cur = build_ffn_block(layer, cur, "", il);
        cb(cur, "ffn_out", il);
        cur = dade_add(ctx0, cur, ffn_inp);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        return cur;
    }

    // The final norm (the NextN hidden rows), the output rows and the head.
    void build_head(dade_tensor * inpL, dade_tensor * inp_out_ids, bool keep_rows, bool plain) {
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "h_nextn", -1);
        res->t_h_nextn = cur;
        if (keep_rows) {
            cur = dade_get_rows(ctx0, cur, inp_out_ids);
        }
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        if (cparams.is_last_stage) {
            cur = plain ? dade_mul_mat(ctx0, model.output, cur) : build_lora_mm(model.output, cur, model.output_s);
            cb(cur, "result_output", -1);
            res->t_logits = cur;
        }
        dade_build_forward_expand(gf, res->t_h_nextn);
        dade_build_forward_expand(gf, cur);
    }

    // The NextN block il over the key-only cache (the caller has made its
    // checks): dense absorbed attention without an indexer, the expert
    // block and the block's head.
    void build_mtp_block(int il) {
        const rodiv_layer &  layer       = model.layers[size_t(il)];
        const rodiv_mtp_rows in          = rodiv_mtp_input(*this, layer);
        dade_tensor *        inp_pos     = build_inp_pos();
        dade_tensor *        inp_out_ids = build_inp_out_ids();
        auto *               inp_attn    = build_attn_inp_k();

        dade_tensor * x   = rodiv_mtp_project(*this, layer, in, LLM_NORM_RMS, il);
        dade_tensor * cur = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "mtp_attn_norm", il);
        dade_tensor * q      = build_q(layer, cur, "mtp_", il);
        auto [kv_cmpr, k_pe] = build_latent(layer, cur, inp_pos, "mtp_", il);
        cur = build_absorbed(layer, q, kv_cmpr, k_pe, inp_pos, inp_attn, nullptr, "mtp_", il);
        cb(cur, "mtp_attn_out", il);

        dade_tensor * ffn_inp = dade_add(ctx0, cur, x);
        cb(ffn_inp, "mtp_ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "mtp_ffn_norm", il);
        cur = build_ffn_block(layer, cur, "mtp_", il);
        cb(cur, "mtp_ffn_out", il);
        cur = dade_add(ctx0, cur, ffn_inp);
        cb(cur, "mtp_post_ffn", il);
        rodiv_mtp_head(*this, layer, cur, inp_out_ids, LLM_NORM_RMS, 0.0f);
    }
};

