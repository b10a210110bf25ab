// Kimi K3.1: Kimi K3 whose latent-attention layers attend only the cells a
// lightning indexer picks for each token. A full indexer layer stores every
// token's index key in the index cache (which advances cell for cell with
// the attention cache), scores each visible cell as the sum over index
// heads of w_h max(0, q_h . k) plus the attention mask, and keeps the top_k
// best; a shared indexer layer reuses the pick of the full one before it,
// across the KDA layers between them.
#include "models/kimi.h"

#include "rodiv-graph-attn.h"
#include "rodiv-graph-mem.h"
#include "rodiv-kv-cache.h"
#include "rodiv-memory-hybrid-idx.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

// The K3 loader has to run first: it sets the query rank and marks the KDA layers, and both are
// tested below.
void rodiv_model_kimi_k31::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_model_kimi_k3::load_arch_hparams(ml);
    rodiv_hparams & hp = hparams;
    // Set ahead of the optional read, so a model without the key keeps 1e-5.
    hp.f_norm_eps      = 1e-5f;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps, false);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    // A model without the type array gets a full indexer in every latent-attention layer, because
    // the default of 1 is written before the optional read.
    hp.indexer_full_layers.fill(1);
    ml.get_key_or_arr(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_full_layers, hp.n_layer(), false);
    if (hp.indexer_top_k == 0) {
        throw std::runtime_error("kimi-k31: attention.indexer.top_k is 0, so no latent-attention layer could select "
                                 "the cells it attends");
    }
    if (hp.indexer_n_head == 0 || hp.indexer_head_size == 0) {
        throw std::runtime_error("kimi-k31: the indexer has " + std::to_string(hp.indexer_n_head) + " heads of " +
                                 std::to_string(hp.indexer_head_size) + " values; both must be above 0");
    }
    if (hp.n_lora_q == 0) {
        throw std::runtime_error("kimi-k31: attention.q_lora_rank is 0; the indexer queries come from the MLA q latent");
    }
    // Only the first latent-attention layer needs this test, hence the break: once it is full, any
    // later shared layer has a selection to fall back on. With layers 0 to 2 KDA, layer 3 must be
    // full, while layer 7 may be shared.
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        if (!hp.is_recr(il)) {
            if (!hp.is_indexer_full(il)) {
                throw std::runtime_error("kimi-k31: latent-attention layer " + std::to_string(il) +
                                         " is the first and a shared indexer layer: it has no selection to reuse");
            }
            break;
        }
    }
}

void rodiv_model_kimi_k31::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    kimi_check_common(hparams, "kimi-k31");
    kimi_check_mla_widths(hparams, "kimi-k31");
    create_k3_tensors(true);
    check_k3("kimi-k31");
    for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
        const rodiv_layer & l = layers[il];
        if (hparams.is_recr(il)) {
            continue;
        }
        // K3 accepts a single full query projection, but here the index queries are computed from
        // the normed query latent, so the factored form is mandatory.
        if (!l.wq_a || !l.wq_b) {
            throw std::runtime_error("kimi-k31: latent-attention layer " + std::to_string(il) +
                                     " has no query latent (attn_q_a_norm, attn_q_a, attn_q_b); the indexer reads it");
        }
        // check_k3 refuses the merged tensor only when both latent head sizes are given. This test
        // covers the remaining case, since build_dsa_layer has no path for merged weights.
        if (!l.wk_b || !l.wv_b) {
            throw std::runtime_error("kimi-k31: latent-attention layer " + std::to_string(il) +
                                     " holds the merged attn_kv_b; the sparse attention needs attn_k_b and attn_v_b");
        }
    }
}

// -- the index-key input --

// The cells of the index cache the micro-batch writes.
struct rodiv_kimi_graph::idx_input : llm_graph_input_i {
    explicit idx_input(const rodiv_memory_hybrid_idx_context * mctx) : mctx(mctx) {}

    // Runs for a micro-batch once the graph exists and writes the cell numbers into k_idxs, which
    // the index-key copy then uses as its destinations.
    void set_input(const rodiv_ubatch * ubatch) override {
        mctx->get_kpool().get_idx()->set_input_k_idxs(k_idxs, *ubatch);
    }

    // Takes over the new memory context before testing anything, because set_input reads it
    // afterwards. The tensor has one entry per token, so a graph built for 32 tokens cannot serve
    // a batch of 31.
    bool can_reuse(const llm_graph_params & params) override {
        mctx = static_cast<const rodiv_memory_hybrid_idx_context *>(params.mctx);
        return mctx != nullptr && mctx->get_kpool().get_idx() != nullptr &&
               k_idxs->ne[0] == int64_t(params.ubatch.n_tokens);
    }

    const rodiv_memory_hybrid_idx_context * mctx   = nullptr;
    dade_tensor *                           k_idxs = nullptr;
};

rodiv_kimi_graph::idx_input * rodiv_kimi_graph::build_inp_idx(const rodiv_memory_hybrid_idx_context * mctx) const {
    const rodiv_kv_cache_context * idx = mctx ? mctx->get_kpool().get_idx() : nullptr;
    // Returns null when there is no index cache. A full indexer layer checks for that before it
    // uses the input.
    if (!idx) {
        return nullptr;
    }
    const rodiv_kv_cache_context * attn = mctx->get_attn();
    // Picks are cell numbers found in the index cache but applied to the attention cache. Cell i
    // must mean the same token in both, so their visible sizes have to match.
    RODIV_GRAPH_CHECK_AS(attn != nullptr && idx->get_n_kv() == attn->get_n_kv(),
                         "the indexer cache must track the attention cache cell for cell");
    auto inp    = std::make_unique<idx_input>(mctx);
    inp->k_idxs = idx->build_input_k_idxs(ctx0, ubatch);
    dade_build_forward_expand(gf, inp->k_idxs);
    // Ownership moves to the graph's input list; the returned pointer is only borrowed.
    return add_input(std::move(inp));
}

// -- the sparse latent attention --

std::pair<dade_tensor *, dade_tensor *> rodiv_kimi_graph::build_dsa_layer(dade_tensor * n, const rodiv_layer & layer,
                                                                          idx_input * inp_idx,
                                                                          llm_graph_input_attn_k * inp_k,
                                                                          dade_tensor * sel, int il) const {
    RODIV_GRAPH_CHECK_AS(layer.wq_a && layer.wq_b, "K3.1 MLA is served from the q latent");
    RODIV_GRAPH_CHECK_AS(layer.wk_b && layer.wv_b, "layer.wk_b && layer.wv_b");
    const int64_t H     = hparams.n_head(0);
    const int64_t K     = hparams.n_embd_head_k_mla();
    const int64_t R     = hparams.n_lora_kv;
    const int64_t n_rot = hparams.n_rot;
    const int64_t nope  = K - n_rot;
    const int64_t T     = n->ne[1];

    // The normed query latent is kept in its own variable because two projections read it: wq_b
    // for the attention queries and indexer_attn_q_b for the index queries.
    dade_tensor * qr = build_norm(build_lora_mm(layer.wq_a, n), layer.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
    dade_tensor * q  = dade_reshape_3d(ctx0, build_lora_mm(layer.wq_b, qr), K, H, T);
    const size_t  es = dade_element_size(q);
    dade_tensor * kv = build_lora_mm(layer.wkv_a_mqa, n);
    dade_tensor * c  = build_norm(dade_view_2d(ctx0, kv, R, T, kv->nb[1], 0), layer.attn_kv_a_norm, nullptr,
                                  LLM_NORM_RMS, il);
    // A kv row holds R latent values followed by n_rot positional ones, so this view starts R
    // elements in. Its middle extent of 1 means the heads share one positional part per token.
    dade_tensor * k_pe =
        dade_view_3d(ctx0, kv, n_rot, 1, T, kv->nb[1], kv->nb[1], dade_element_size(kv) * size_t(R));

    dade_tensor * q_nope = dade_view_3d(ctx0, q, nope, H, T, q->nb[1], q->nb[2], 0);
    dade_tensor * q_pe   = dade_view_3d(ctx0, q, n_rot, H, T, q->nb[1], q->nb[2], es * size_t(nope));
    // Instead of expanding cached latents into per-head keys, the query is projected into the
    // latent space. The permute turns [nope, H, T] into [nope, T, H] so that wk_b, of shape [nope,
    // R, H], applies head by head; the result [R, T, H] is then permuted back.
    dade_tensor * q_abs  = dade_mul_mat(ctx0, layer.wk_b, dade_permute(ctx0, q_nope, 0, 2, 1, 3));
    q_abs                = dade_permute(ctx0, q_abs, 0, 2, 1, 3);
    // The query is now R + n_rot wide, the same layout as the key row below, so one dot product
    // covers the latent and the positional part.
    dade_tensor * Q      = dade_concat(ctx0, q_abs, q_pe, 0);
    cb(Q, "Qcur", il);
    dade_tensor * key = dade_concat(ctx0, dade_reshape_3d(ctx0, c, R, 1, T), k_pe, 0);
    cb(key, "Kcur", il);

    const rodiv_kv_cache_context * kvc  = inp_k->mctx;
    dade_tensor *                  mask = inp_k->self_attn_mask.raw;
    // A full layer computes a fresh selection; otherwise the one handed in is used unchanged.
    if (hparams.is_indexer_full(uint32_t(il)) && layer.indexer_attn_q_b) {
        RODIV_GRAPH_CHECK_AS(inp_idx != nullptr, "mctx_idx != nullptr");
        const rodiv_kv_cache_context * idx = inp_idx->mctx->get_kpool().get_idx();
        const int64_t                  Hi  = hparams.indexer_n_head;
        const int64_t                  Di  = hparams.indexer_head_size;

        // the index queries read the same normed query latent as the attention's
        dade_tensor * iq = dade_reshape_3d(ctx0, build_lora_mm(layer.indexer_attn_q_b, qr), Di, Hi, T);
        dade_tensor * ik = build_norm(build_lora_mm(layer.indexer_attn_k, n), layer.indexer_k_norm,
                                      layer.indexer_k_norm_b, LLM_NORM, il);
        ik               = dade_reshape_3d(ctx0, ik, Di, 1, T);
        cb(ik, "indexer_k", il);
        // The copy enters the graph before get_k reads the cache, so tokens of this micro-batch
        // can also be picked.
        dade_build_forward_expand(gf, idx->cpy_k(ctx0, ik, inp_idx->k_idxs, il));
        // Scales by the root of the total index width: 4 heads of 64 values give 1 / 16.
        dade_tensor * w = dade_scale(ctx0, build_lora_mm(layer.indexer_proj, n), 1.0f / sqrtf(float(Hi * Di)));

        dade_tensor * kc = idx->get_k(ctx0, il);
        // The last extent counts the cache's streams, among which the tokens are divided evenly:
        // 32 tokens over 4 streams become 8 per stream. The queries and weights are reshaped to
        // match.
        const int64_t N  = kc->ne[3];
        RODIV_GRAPH_CHECK(T % N == 0);
        iq = dade_reshape_4d(ctx0, dade_cont(ctx0, iq), Di, Hi, T / N, N);
        w  = dade_reshape_4d(ctx0, w, Hi, T / N, 1, N);
        // The scoring op is handed an F16 mask, cast only when needed. The original mask still
        // goes to build_top_k_mask.
        dade_tensor * m16 = mask->type == DADE_TYPE_F16 ? mask : dade_cast(ctx0, mask, DADE_TYPE_F16);
        dade_tensor * score = dade_lightning_indexer(ctx0, iq, kc, w, m16);
        cb(score, "indexer_score", il);
        const int64_t n_kv = score->ne[0];
        // Clipped to the cells that exist: with top_k 2048 and 512 cells, 512 are requested.
        dade_tensor * top =
            dade_cont(ctx0, dade_top_k(ctx0, score, int(std::min<int64_t>(n_kv, hparams.indexer_top_k))));
        cb(top, "indexer_top_k", il);
        sel = build_top_k_mask(mask, top, il);
        cb(sel, "kq_mask_dsa", il);
    } else {
        RODIV_GRAPH_CHECK_AS(sel != nullptr, "shared indexer layer must follow a full indexer layer");
    }

    dade_build_forward_expand(gf, Q);
    dade_build_forward_expand(gf, key);
    // Stored before the read below, for the same reason as the index keys: the batch's tokens must
    // find their own rows in the cache.
    dade_build_forward_expand(gf, kvc->cpy_k(ctx0, key, inp_k->self_k_idxs, il));
    dade_tensor * k = kvc->get_k(ctx0, il);
    // The values are the first R entries of the cached key rows, so no separate value cache is
    // needed. wv_b, passed to build_attn_mha, expands them per head.
    dade_tensor * v = dade_view_4d(ctx0, k, R, k->ne[1], k->ne[2], k->ne[3], k->nb[1], k->nb[2], k->nb[3], 0);
    const int64_t n_top = std::min<int64_t>(hparams.indexer_top_k, k->ne[2]);
    // The selection takes the place of the ordinary mask. The scale uses the full key head width
    // K, not R + n_rot, because the absorbed product equals the one taken at width K.
    dade_tensor * out   = build_attn_mha(Q, k, v, nullptr, sel, nullptr, nullptr, layer.wv_b, n_top,
                                         1.0f / sqrtf(float(K)), il);
    cb(out, "kqv_out", il);
    if (layer.attn_gate) {
        out = dade_mul(ctx0, out, dade_sigmoid(ctx0, build_lora_mm(layer.attn_gate, n)));
        cb(out, "mla_gated", il);
    }
    out = build_lora_mm(layer.wo, out, layer.wo_s);
    cb(out, "mla_out", il);
    // The selection is returned so that build_k3 can hand it to the next latent-attention layer.
    return { out, sel };
}

struct rodiv_model_kimi_k31::graph : rodiv_kimi_graph {
    // Shares the K3 layer loop; passing true makes it create the index input and route
    // latent-attention layers through build_dsa_layer.
    explicit graph(const llm_graph_params & params) :
        rodiv_kimi_graph(params, static_cast<const rodiv_model_kimi_k31 &>(*params.model).kimi_layers) {
        build_k3(static_cast<const rodiv_model_kimi_k31 &>(*params.model).output_res_score, true);
    }
};

llm_graph_context * rodiv_model_kimi_k31::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
