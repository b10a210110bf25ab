// Graph inputs of the memories that are not plain attention caches: the
// state-row indices of recurrent memories, the hybrid inputs that pair an
// attention input with a recurrent one, and the DeepSeek V4 input that
// mirrors the compressed caches' per-batch plans into the graph.
#pragma once

#include "rodiv-graph-attn.h"

#include <memory>
#include <vector>

class llm_graph_input_rs : public llm_graph_input_i {
  public:
    explicit llm_graph_input_rs(const rodiv_memory_recurrent_context * mctx) : mctx(mctx) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    // The recurrent part of every reuse rule, against the given context.
    bool can_reuse_rs(const rodiv_memory_recurrent_context * ctx, const rodiv_ubatch & ubatch) const;

    dade_tensor * s_copy       = nullptr;  // i32 [n_rs]
    dade_tensor * s_copy_main  = nullptr;  // its first n_seqs entries
    dade_tensor * s_copy_extra = nullptr;  // entries 1 .. n_rs - 1

    const rodiv_memory_recurrent_context * mctx;

    uint32_t head = 0;
    int32_t  rs_z = -1;
    // set when a layer of the graph reads its states where they lie (see
    // states_in_place): the graph then serves only micro-batches that allow
    // it, where a gathering graph serves any
    bool in_place = false;
};

std::unique_ptr<llm_graph_input_rs> build_rs_inp_impl(dade_context * ctx, const rodiv_ubatch & ubatch,
                                                      const rodiv_memory_recurrent_context * mctx);

// Fills the state-row indices of one input from the context.
void rodiv_fill_s_copy(dade_tensor * s_copy, const rodiv_memory_recurrent_context * mctx);

class llm_graph_input_mem_hybrid : public llm_graph_input_i {
  public:
    llm_graph_input_mem_hybrid(const rodiv_cparams & cparams, std::unique_ptr<llm_graph_input_attn_kv> inp_attn,
                               std::unique_ptr<llm_graph_input_rs> inp_rs, const rodiv_memory_hybrid_context * mctx) :
        inp_attn(std::move(inp_attn)), inp_rs(std::move(inp_rs)), cparams(cparams), mctx(mctx) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    std::unique_ptr<llm_graph_input_attn_kv> inp_attn;
    std::unique_ptr<llm_graph_input_rs>      inp_rs;

    const rodiv_cparams                 cparams;
    const rodiv_memory_hybrid_context * mctx;
};

class llm_graph_input_mem_hybrid_k : public llm_graph_input_i {
  public:
    llm_graph_input_mem_hybrid_k(const rodiv_cparams & cparams, std::unique_ptr<llm_graph_input_attn_k> inp_attn,
                                 std::unique_ptr<llm_graph_input_rs> inp_rs, const rodiv_memory_hybrid_context * mctx) :
        inp_attn(std::move(inp_attn)), inp_rs(std::move(inp_rs)), cparams(cparams), mctx(mctx) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    std::unique_ptr<llm_graph_input_attn_k> inp_attn;
    std::unique_ptr<llm_graph_input_rs>     inp_rs;

    const rodiv_cparams                 cparams;
    const rodiv_memory_hybrid_context * mctx;
};

class llm_graph_input_mem_hybrid_iswa : public llm_graph_input_i {
  public:
    llm_graph_input_mem_hybrid_iswa(const rodiv_cparams & cparams,
                                    std::unique_ptr<llm_graph_input_attn_kv_iswa> inp_attn,
                                    std::unique_ptr<llm_graph_input_rs> inp_rs,
                                    const rodiv_memory_hybrid_iswa_context * mctx) :
        inp_attn(std::move(inp_attn)), inp_rs(std::move(inp_rs)), cparams(cparams), mctx(mctx) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    std::unique_ptr<llm_graph_input_attn_kv_iswa> inp_attn;
    std::unique_ptr<llm_graph_input_rs>           inp_rs;

    const rodiv_cparams                      cparams;
    const rodiv_memory_hybrid_iswa_context * mctx;
};

class llm_graph_input_mem_hybrid_iswa_rel : public llm_graph_input_mem_hybrid_iswa {
  public:
    using llm_graph_input_mem_hybrid_iswa::llm_graph_input_mem_hybrid_iswa;

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    dade_tensor * rel_pos     = nullptr;  // i32 [n_kv of the base cache, n_tokens]
    dade_tensor * rel_pos_swa = nullptr;  // i32 [n_kv of the window cache, n_tokens]
    uint32_t      rel_pos_max     = 0;
    uint32_t      rel_pos_max_swa = 0;
};

// The window pair's attention input with the pair's masks (plain masks
// when plain_masks, never rows) and both caches' rotations.
std::unique_ptr<llm_graph_input_attn_kv_iswa> build_attn_inp_kv_iswa_impl(dade_context * ctx, const rodiv_ubatch & ubatch,
                                                                          const rodiv_hparams & hparams,
                                                                          const rodiv_cparams & cparams,
                                                                          const rodiv_kv_cache_iswa_context * mctx,
                                                                          bool plain_masks);

// -- DeepSeek V4 --

struct llm_graph_input_dsv4_raw {
    dade_tensor *              self_k_idxs = nullptr;
    llm_attn_mask              self_attn_mask;
    std::vector<dade_tensor *> self_k_rot;
    rodiv_cparams              cparams;

    const rodiv_kv_cache_dsv4_raw_context * mctx = nullptr;

    void set_input(const rodiv_ubatch * ubatch);
};

class llm_graph_input_dsv4 : public llm_graph_input_i {
  public:
    // The inputs of one compressed cache; null members for empty plan lists.
    struct comp_input {
        dade_tensor * state_pos               = nullptr;
        dade_tensor * state_persist_src_idxs  = nullptr;
        dade_tensor * state_persist_dst_idxs  = nullptr;
        dade_tensor * state_restore_src_idxs  = nullptr;
        dade_tensor * state_restore_dst_idxs  = nullptr;
        dade_tensor * state_snapshot_src_idxs = nullptr;
        dade_tensor * state_snapshot_dst_idxs = nullptr;
        dade_tensor * state_read_idxs         = nullptr;
        dade_tensor * state_write_idxs        = nullptr;  // i64
        dade_tensor * state_write_pos         = nullptr;
        dade_tensor * kq_mask                 = nullptr;

        std::vector<dade_tensor *> k_rot;
    };

    llm_graph_input_dsv4(std::unique_ptr<llm_graph_input_dsv4_raw> inp_raw, const rodiv_cparams & cparams,
                         const rodiv_kv_cache_dsv4_context * mctx) :
        inp_raw(std::move(inp_raw)), cparams(cparams), mctx(mctx) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    std::unique_ptr<llm_graph_input_dsv4_raw> inp_raw;
    comp_input                                inp_csa;
    comp_input                                inp_hca;
    comp_input                                inp_lid;

    const rodiv_cparams                 cparams;
    const rodiv_kv_cache_dsv4_context * mctx;
};

void dsv4_build_comp_inputs(dade_context * ctx, llm_graph_input_dsv4::comp_input & inp,
                            const rodiv_kv_cache_dsv4_context::comp_plan & plan, const char * name,
                            const rodiv_cparams & cparams, int64_t n_stream);
void dsv4_set_comp_inputs(const llm_graph_input_dsv4::comp_input & inp,
                          const rodiv_kv_cache_dsv4_context::comp_plan & plan, const char * name, bool debug,
                          uint32_t n_tokens, int64_t n_stream);
bool dsv4_can_reuse_comp_input(const llm_graph_input_dsv4::comp_input & inp,
                               const rodiv_kv_cache_dsv4_context::comp_plan & plan, uint32_t n_tokens,
                               int64_t n_stream);
std::string dsv4_plan_positions(const std::vector<int32_t> & v);
// Whether the compression plans and their inputs are logged
// ("RODIV_DSV4_COMPRESS_DEBUG" > 0): read once per process, for the plan
// builder and the graph input alike.
bool dsv4_compress_debug();
