// Graph inputs and the graph result. An input owns input tensors of a graph
// and fills them from each micro-batch before the computation; the result
// holds the last built graph with its inputs and key outputs, and decides
// with the parameters of the next micro-batch whether that graph can run
// again as built. Reuse is decided in two steps: the parameters must give
// the same topology, then every input must accept the new micro-batch.
#pragma once

#include "rodiv-adapter.h"
#include "rodiv-batch.h"
#include "rodiv-cparams.h"
#include "rodiv-memory.h"

#include "dade-backend.h"
#include "dade.h"

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

struct rodiv_model;
struct rodiv_cross;
class rodiv_kv_cache_context;
struct rodiv_sampler;
struct rodiv_moe_cache;
struct rodiv_moe_slot_runtime;
struct llm_graph_params;

// 512 layers plus the input of the final norm.
#define RODIV_LAYER_INP_SLOTS 513

enum llm_graph_type {
    LLM_GRAPH_TYPE_DEFAULT,
    LLM_GRAPH_TYPE_ENCODER,
    LLM_GRAPH_TYPE_DECODER,
};

// Level of input diagnostics, from RODIV_GRAPH_INPUT_DEBUG.
int llm_graph_input_debug_level();

struct llm_graph_input_i {
    llm_graph_input_i();
    virtual ~llm_graph_input_i() = default;

    virtual void set_input(const rodiv_ubatch * ubatch) = 0;

    // The default forbids reuse of any graph holding the input. Every input
    // is asked, even after another said no: some take per-batch state here.
    virtual bool can_reuse(const llm_graph_params & params) {
        (void) params;
        return false;
    }

    int debug = 0;
};

using llm_graph_input_ptr = std::unique_ptr<llm_graph_input_i>;

// The mask of one attention: the mask tensor, and the cache rows attention
// reads when it reads a row list instead of the first n_kv cells.
struct llm_attn_mask {
    dade_tensor * raw  = nullptr;
    dade_tensor * rows = nullptr;  // i32 [n_kv_rows, n_slices] or null
    uint32_t      n_kv = 0;
    // every token of a sequence stands at the position of its first token
    bool seq_first_pos = false;
};

struct llm_graph_fused_node {
    int32_t       kind = 0;  // 0 flash attention, 1 over K/V rows, 2-4 DSV4 HC pre/comb/post, 5 top-k mask
    dade_tensor * node = nullptr;
    int32_t       il   = -1;
};

using llm_graph_cb = std::function<void(const rodiv_ubatch & ubatch, dade_tensor * cur, const char * name, int il)>;

class llm_graph_result;

struct llm_graph_params {
    const rodiv_model * model = nullptr;

    rodiv_cparams cparams;
    rodiv_ubatch  ubatch;

    llm_graph_type gtype = LLM_GRAPH_TYPE_DEFAULT;

    dade_backend_sched_t sched       = nullptr;
    dade_backend_t       backend_cpu = nullptr;

    const rodiv_adapter_cvec *     cvec  = nullptr;
    const rodiv_adapter_loras *    loras = nullptr;
    const rodiv_memory_context_i * mctx  = nullptr;
    const rodiv_cross *            cross = nullptr;
    const rodiv_moe_cache *        moe_cache = nullptr;

    dade_tensor * layer_inp_dev = nullptr;
    dade_tensor * layer_inp_src = nullptr;
    dade_tensor * h_nextn_dev   = nullptr;
    dade_tensor * h_nextn_src   = nullptr;

    std::map<rodiv_seq_id, rodiv_sampler *> samplers;

    uint32_t n_outputs = 0;

    llm_graph_cb cb;

    llm_graph_result * res = nullptr;

    rodiv_moe_slot_runtime * moe_slots = nullptr;

    // A graph built for these parameters has the topology one built for
    // other would have.
    bool allow_reuse(const llm_graph_params & other) const;
};

class llm_graph_result {
public:
    explicit llm_graph_result(int64_t max_nodes);
    virtual ~llm_graph_result();

    llm_graph_result(const llm_graph_result &)             = delete;
    llm_graph_result & operator=(const llm_graph_result &) = delete;

    int64_t get_max_nodes() const { return max_nodes; }
    // Takes effect at the next reset.
    void set_max_nodes(int64_t n) { max_nodes = n; }

    void reset();

    void set_inputs(const rodiv_ubatch * ubatch);
    void set_outputs(const llm_graph_params & params);

    bool can_reuse(const llm_graph_params & params);

    llm_graph_input_i * add_input(llm_graph_input_ptr input);
    void                add_fused_node(const llm_graph_fused_node & fn) { fused_nodes.push_back(fn); }

    dade_tensor * get_hdmd_input(const dade_tensor * activation, const dade_tensor * rotation) const;
    void          set_hdmd_input(const dade_tensor * activation, const dade_tensor * rotation, dade_tensor * rotated);

    void set_params(const llm_graph_params & p) { params = p; }

    // The capture buffer of the parameters the graph is being built with.
    dade_tensor * get_params_layer_inp_dev() const { return params.layer_inp_dev; }
    dade_tensor * get_params_layer_inp_src() const { return params.layer_inp_src; }
    dade_tensor * get_params_h_nextn_dev() const { return params.h_nextn_dev; }
    dade_tensor * get_params_h_nextn_src() const { return params.h_nextn_src; }

    dade_context * get_ctx() const { return ctx_compute; }
    dade_cgraph *  get_gf() const { return graph; }
    size_t         get_meta_size() const { return meta_size; }
    const void *   get_meta_buf() const { return meta_buf.data(); }

    dade_tensor * t_tokens      = nullptr;
    dade_tensor * t_inp_embd    = nullptr;
    dade_tensor * t_logits      = nullptr;
    dade_tensor * t_embd        = nullptr;
    dade_tensor * t_embd_pooled = nullptr;
    dade_tensor * t_h_nextn     = nullptr;

    std::vector<dade_tensor *> t_layer_inp;

    std::vector<dade_tensor *> t_sampled;
    std::vector<dade_tensor *> t_sampled_probs;
    std::vector<dade_tensor *> t_sampled_logits;
    std::vector<dade_tensor *> t_sampled_candidates;
    std::vector<dade_tensor *> t_sampler_outputs;

    std::vector<dade_tensor *> t_moe_ids;

    std::vector<llm_graph_input_ptr>  inputs;
    std::vector<llm_graph_fused_node> fused_nodes;

    std::map<std::pair<const dade_tensor *, const dade_tensor *>, dade_tensor *> hdmd_inputs;

private:
    dade_context *       ctx_compute = nullptr;
    std::vector<uint8_t> meta_buf;
    size_t               meta_size = 0;
    dade_cgraph *        graph     = nullptr;
    int64_t              max_nodes;

    llm_graph_params params;

    int debug = 0;
};

using llm_graph_result_ptr = std::unique_ptr<llm_graph_result>;

// ---------------------------------------------------------------------------
// Token, position and output inputs
// ---------------------------------------------------------------------------

// Bucket of the relative position x - y; distances past 128 share the last
// bucket of their side.
int32_t rodiv_relative_position_bucket(rodiv_pos x, rodiv_pos y, uint64_t n_buckets, bool bidirectional);

// Token ids and input rows of a micro-batch, with the kind array of mixed
// micro-batches, per-row scales and embedding overrides.
struct llm_graph_input_embd : llm_graph_input_i {
    llm_graph_input_embd(int64_t n_embd, float scale) : n_embd(n_embd), scale(scale) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    dade_tensor * tokens               = nullptr;  // i32 [n_tokens]
    dade_tensor * embd                 = nullptr;  // f32 [n_embd_inp, n_tokens]
    dade_tensor * mixed_tokens         = nullptr;  // i32 [token entries]
    dade_tensor * mixed_slots          = nullptr;  // i64 [token entries]
    dade_tensor * mixed_embd           = nullptr;  // f32 [n_embd_inp, n_tokens]
    dade_tensor * scale_rows           = nullptr;  // f32 [1, n_tokens]
    dade_tensor * embd_override_index  = nullptr;  // i32 [n_tokens]
    dade_tensor * embd_override_values = nullptr;  // f32 [n_embd, n_embd_overrides]
    dade_tensor * embd_row             = nullptr;  // i32 [n_tokens], rows of another context's buffer

    const int64_t n_embd;
    float         scale;
};

struct llm_graph_input_pos : llm_graph_input_i {
    llm_graph_input_pos(uint32_t n_pos_per_embd, int32_t section_order) :
        n_pos_per_embd(n_pos_per_embd), section_order(section_order) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    dade_tensor * pos = nullptr;  // i32 [n_tokens * n_pos_per_embd]

    const uint32_t n_pos_per_embd;
    const int32_t  section_order;
};

// Attention temperature per position: continuous or floored by steps of
// the floor scale.
struct llm_graph_input_attn_temp : llm_graph_input_i {
    llm_graph_input_attn_temp(uint32_t n_attn_temp_floor_scale, float f_attn_temp_scale, float f_attn_temp_offset,
                              bool continuous) :
        n_attn_temp_floor_scale(n_attn_temp_floor_scale), f_attn_temp_scale(f_attn_temp_scale),
        f_attn_temp_offset(f_attn_temp_offset), continuous(continuous) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    dade_tensor * attn_scale = nullptr;  // f32 [1, 1, n_tokens]

    const uint32_t n_attn_temp_floor_scale;
    const float    f_attn_temp_scale;
    const float    f_attn_temp_offset;
    const bool     continuous;
};

struct llm_graph_input_out_ids : llm_graph_input_i {
    explicit llm_graph_input_out_ids(uint32_t n_outputs) : n_outputs(n_outputs) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    dade_tensor * out_ids = nullptr;  // i32 [n_outputs]

    const uint32_t n_outputs;
};

// Random expert routing for benchmarks: the same first position gives the
// same experts.
struct llm_graph_input_moe_ids : llm_graph_input_i {
    explicit llm_graph_input_moe_ids(uint32_t n_expert) : n_expert(n_expert) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    dade_tensor * ids = nullptr;  // i32 [n_used, n_tokens]

    const uint32_t n_expert;
};

struct llm_graph_input_pos_bucket : llm_graph_input_i {
    llm_graph_input_pos_bucket(uint64_t n_buckets) : n_buckets(n_buckets) {}

    void set_input(const rodiv_ubatch * ubatch) override;

    dade_tensor * pos_bucket = nullptr;  // i32 [n_tokens, n_tokens]

    const uint64_t n_buckets;
};

// Buckets of the relative positions between the micro-batch's tokens and
// the cells of the key/value cache, filled by the cache.
struct llm_graph_input_pos_bucket_kv : llm_graph_input_i {
    explicit llm_graph_input_pos_bucket_kv(const rodiv_kv_cache_context * mctx) : mctx(mctx) {}

    void set_input(const rodiv_ubatch * ubatch) override;

    dade_tensor * pos_bucket = nullptr;  // i32 [n_kv, n_tokens]

    const rodiv_kv_cache_context * mctx;
};

// Token ids or input rows together with one state row per entry, for graphs
// that continue from hidden rows. The state rows come either as values with
// the micro-batch (h) or as indices into the state source (state_rows).
struct llm_graph_input_embd_h : llm_graph_input_i {
    llm_graph_input_embd_h(int64_t n_embd, int64_t n_embd_state) : n_embd(n_embd), n_embd_state(n_embd_state) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    dade_tensor * tokens     = nullptr;  // i32 [n_tokens]
    dade_tensor * embd       = nullptr;  // f32 [n_embd, n_tokens]
    dade_tensor * h          = nullptr;  // f32 [n_embd_state, n_tokens]
    dade_tensor * state_rows = nullptr;  // i32 [n_tokens]

    const int64_t n_embd;
    const int64_t n_embd_state;
};

// The encoder's output rows for cross attention.
struct llm_graph_input_cross_embd : llm_graph_input_i {
    explicit llm_graph_input_cross_embd(const rodiv_cross * cross) : cross(cross) {}

    void set_input(const rodiv_ubatch * ubatch) override;

    dade_tensor * cross_embd = nullptr;  // f32 [n_embd, n_enc]

    const rodiv_cross * cross;
};

// ---------------------------------------------------------------------------
// Pooling and capture inputs
// ---------------------------------------------------------------------------

struct llm_graph_input_batch_idxs : llm_graph_input_i {
    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    dade_tensor * idxs = nullptr;  // i64 [n_tokens]
};

struct llm_graph_input_mean : llm_graph_input_i {
    explicit llm_graph_input_mean(const rodiv_cparams & cparams) : cparams(cparams) {}

    void set_input(const rodiv_ubatch * ubatch) override;

    dade_tensor * mean = nullptr;  // f32 [n_tokens, n_seqs_unq]

    const rodiv_cparams cparams;
};

struct llm_graph_input_cls : llm_graph_input_i {
    explicit llm_graph_input_cls(const rodiv_cparams & cparams) : cparams(cparams) {}

    void set_input(const rodiv_ubatch * ubatch) override;

    dade_tensor * cls = nullptr;  // i32 [n_seqs_unq]

    const rodiv_cparams cparams;
};

// ---------------------------------------------------------------------------
// On-device sampling
// ---------------------------------------------------------------------------

struct llm_graph_input_sampling : llm_graph_input_i {
    explicit llm_graph_input_sampling(std::map<rodiv_seq_id, rodiv_sampler *> samplers) :
        samplers(std::move(samplers)) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    std::map<rodiv_seq_id, rodiv_sampler *> samplers;
};
