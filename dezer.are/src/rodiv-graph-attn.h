// Attention inputs: for each kind of sequence memory, the graph input that
// carries the micro-batch's cache row indices and attention masks into the
// graph, fills them from the memory context before each computation, and
// decides whether a graph built for an earlier micro-batch fits the next.
//
// Masks are sized by the cache's attended cell count (a multiple of 256), so
// successive micro-batches of one shape reuse one graph; the no-cache masks
// round the token count up to 256 for the same reason.
#pragma once

#include "rodiv-cross.h"
#include "rodiv-graph.h"
#include "rodiv-hparams.h"
#include "rodiv-kv-cache-iswa.h"
#include "rodiv-kv-cache.h"
#include "rodiv-memory-ext.h"

#include <memory>
#include <vector>

// Whether an input tensor was given memory: the inputs a graph does not use
// have none, and are not filled.
inline bool rodiv_tensor_allocated(const dade_tensor * t) { return t != nullptr && t->buffer != nullptr; }

// Builds the KV-cache mask (plain, or over rows when flash attention reads rows).
llm_attn_mask build_attn_inp_attn_mask(dade_context * ctx, const rodiv_kv_cache_context * mctx,
                                       const rodiv_ubatch & ubatch, const rodiv_cparams & cparams);
// Whether a mask built earlier fits the context and micro-batch now.
bool can_reuse_attn_mask(const llm_attn_mask & mask, const rodiv_kv_cache_context * mctx, const rodiv_ubatch & ubatch,
                         const rodiv_cparams & cparams);
// Fills a KV-cache mask (and its rows) through the context.
void set_input_attn_mask(const rodiv_kv_cache_context * mctx, const llm_attn_mask & mask, const rodiv_ubatch * ubatch,
                         bool causal);

// Fills one no-cache mask: same-sequence pairs, decision groups, causality,
// then the window; kept elements are 0 or -|distance| under ALiBi.
void rodiv_fill_no_cache_mask(dade_tensor * mask, const rodiv_ubatch & ubatch, bool causal, rodiv_swa_type swa_type,
                              uint32_t n_swa, bool alibi, const int32_t * groups);

class llm_graph_input_attn_no_cache : public llm_graph_input_i {
  public:
    llm_graph_input_attn_no_cache(const rodiv_hparams & hparams, const rodiv_cparams & cparams) :
        hparams(hparams), cparams(cparams) {}

    void set_input(const rodiv_ubatch * ubatch) override;

    llm_attn_mask self_attn_mask;
    llm_attn_mask self_attn_mask_swa;

    const rodiv_hparams hparams;
    const rodiv_cparams cparams;
};

class llm_graph_input_attn_kv : public llm_graph_input_i {
  public:
    llm_graph_input_attn_kv(const rodiv_hparams & hparams, const rodiv_cparams & cparams,
                            const rodiv_kv_cache_context * mctx) :
        hparams(hparams), cparams(cparams), mctx(mctx) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    dade_tensor * self_k_idxs    = nullptr;
    dade_tensor * self_v_idxs    = nullptr;
    dade_tensor * self_lsa_slots = nullptr;
    llm_attn_mask self_attn_mask;

    std::vector<dade_tensor *> self_k_rot;
    std::vector<dade_tensor *> self_v_rot;

    const rodiv_hparams hparams;
    const rodiv_cparams cparams;

    const rodiv_kv_cache_context * mctx;
};

class llm_graph_input_attn_kv_msa : public llm_graph_input_attn_kv {
  public:
    llm_graph_input_attn_kv_msa(const rodiv_hparams & hparams, const rodiv_cparams & cparams,
                                const rodiv_kv_cache_msa_context * msa) :
        llm_graph_input_attn_kv(hparams, cparams, msa->get_base()), mctx_msa(msa) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    dade_tensor * idx_k_idxs = nullptr;

    const rodiv_kv_cache_msa_context * mctx_msa;
};

class llm_graph_input_attn_k : public llm_graph_input_i {
  public:
    llm_graph_input_attn_k(const rodiv_hparams & hparams, const rodiv_cparams & cparams,
                           const rodiv_kv_cache_context * mctx) :
        hparams(hparams), cparams(cparams), mctx(mctx) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;
    // The rule against a context given by the caller; mctx stays.
    bool can_reuse_impl(const llm_graph_params & params, const rodiv_kv_cache_context * ctx) const;

    dade_tensor * self_k_idxs = nullptr;
    llm_attn_mask self_attn_mask;

    const rodiv_hparams hparams;
    const rodiv_cparams cparams;

    const rodiv_kv_cache_context * mctx;
};

class llm_graph_input_attn_kv_iswa : public llm_graph_input_i {
  public:
    llm_graph_input_attn_kv_iswa(const rodiv_hparams & hparams, const rodiv_cparams & cparams,
                                 const rodiv_kv_cache_iswa_context * mctx) :
        hparams(hparams), cparams(cparams), mctx(mctx) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    dade_tensor * self_k_idxs     = nullptr;
    dade_tensor * self_v_idxs     = nullptr;
    dade_tensor * self_k_idxs_swa = nullptr;
    dade_tensor * self_v_idxs_swa = nullptr;
    llm_attn_mask self_attn_mask;
    llm_attn_mask self_attn_mask_swa;

    std::vector<dade_tensor *> self_k_rot;
    std::vector<dade_tensor *> self_v_rot;
    std::vector<dade_tensor *> self_k_rot_swa;
    std::vector<dade_tensor *> self_v_rot_swa;

    const rodiv_hparams hparams;
    const rodiv_cparams cparams;

    const rodiv_kv_cache_iswa_context * mctx;
};

class llm_graph_input_attn_k_iswa : public llm_graph_input_i {
  public:
    llm_graph_input_attn_k_iswa(const rodiv_hparams & hparams, const rodiv_cparams & cparams,
                                const rodiv_kv_cache_iswa_context * mctx) :
        hparams(hparams), cparams(cparams), mctx(mctx) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    dade_tensor * self_k_idxs     = nullptr;
    dade_tensor * self_k_idxs_swa = nullptr;
    llm_attn_mask self_attn_mask;
    llm_attn_mask self_attn_mask_swa;

    std::vector<dade_tensor *> self_k_rot;
    std::vector<dade_tensor *> self_k_rot_swa;

    const rodiv_hparams hparams;
    const rodiv_cparams cparams;

    const rodiv_kv_cache_iswa_context * mctx;
};

class llm_graph_input_attn_k_dsa : public llm_graph_input_i {
  public:
    llm_graph_input_attn_k_dsa(const rodiv_hparams & hparams, const rodiv_cparams & cparams,
                               const rodiv_kv_cache_dsa_context * mctx) :
        hparams(hparams), cparams(cparams), mctx(mctx) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;
    bool can_reuse_impl(const llm_graph_params & params, const rodiv_kv_cache_dsa_context * ctx) const;

    dade_tensor * self_k_idxs = nullptr;
    dade_tensor * lid_k_idxs  = nullptr;
    llm_attn_mask self_attn_mask;
    llm_attn_mask lid_attn_mask;

    std::vector<dade_tensor *> lid_k_rot;

    const rodiv_hparams hparams;
    const rodiv_cparams cparams;

    const rodiv_kv_cache_dsa_context * mctx;
};

class llm_graph_input_attn_k_dsa_iswa : public llm_graph_input_i {
  public:
    explicit llm_graph_input_attn_k_dsa_iswa(const rodiv_kv_cache_dsa_iswa_context * mctx) : mctx(mctx) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    std::unique_ptr<llm_graph_input_attn_k_dsa> inp_dsa;
    std::unique_ptr<llm_graph_input_attn_k>     inp_swa;

    const rodiv_kv_cache_dsa_iswa_context * mctx;
};

class llm_graph_input_attn_cross : public llm_graph_input_i {
  public:
    explicit llm_graph_input_attn_cross(const rodiv_cross * cross) : cross(cross) {}

    void set_input(const rodiv_ubatch * ubatch) override;

    llm_attn_mask cross_attn_mask;

    const rodiv_cross * cross;
};

// Free builders that other memories' inputs reuse.
std::unique_ptr<llm_graph_input_attn_kv> build_attn_inp_kv_impl(dade_context * ctx, const rodiv_ubatch & ubatch,
                                                                const rodiv_hparams & hparams,
                                                                const rodiv_cparams & cparams,
                                                                const rodiv_kv_cache_context * mctx);
std::unique_ptr<llm_graph_input_attn_k> build_attn_inp_k_impl(dade_context * ctx, const rodiv_ubatch & ubatch,
                                                               const rodiv_hparams & hparams,
                                                               const rodiv_cparams & cparams,
                                                               const rodiv_kv_cache_context * mctx);
std::unique_ptr<llm_graph_input_attn_k_dsa> build_attn_inp_k_dsa_impl(dade_context * ctx, const rodiv_ubatch & ubatch,
                                                                       const rodiv_hparams & hparams,
                                                                       const rodiv_cparams & cparams,
                                                                       const rodiv_kv_cache_dsa_context * mctx);

// x with every consecutive block of R's width values multiplied by R (value
// m of a new block = sum over k of R[k, m] b[k]), in x's shape; the product
// carries the Hadamard hint the rotation-folding check reads.
dade_tensor * rodiv_mul_mat_hadamard(dade_context * ctx, dade_tensor * x, dade_tensor * R);

// The mask tensor a KV cache attends through: [n_kv, n_tokens / n_stream, 1, n_stream].
dade_tensor * build_attn_inp_kq_mask_plain(dade_context * ctx, const rodiv_kv_cache_context * mctx,
                                           const rodiv_ubatch & ubatch, const rodiv_cparams & cparams);
