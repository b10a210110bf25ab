// The inference context: the object through which a loaded model (or one
// stage's layer range of it) is evaluated. It derives the computed
// parameters, owns the backends, the scheduler, the sequence memory and the
// host output buffer, turns each batch into micro-batch graphs and keeps the
// outputs in the order the caller submitted the tokens.
#pragma once

#include "rodiv-adapter.h"
#include "rodiv-batch.h"
#include "rodiv-cparams.h"
#include "rodiv-cross.h"
#include "rodiv-graph.h"
#include "rodiv-memory.h"
#include "rodiv-moe-offload.h"
#include "rodiv-moe-slot.h"
#include "rodiv-model-memory.h"
#include "rodiv-state-io.h"
#include "rodiv.h"

#include "dade-backend-sched.h"
#include "dade-backend.h"
#include "dade-cpu.h"

#include <map>
#include <memory>
#include <set>
#include <vector>

struct rodiv_model;
struct rodiv_sampler;

// A host output area: data pointer and element count.
template <typename T> struct buffer_view {
    T *    data = nullptr;
    size_t size = 0;

    bool has_data() const { return data != nullptr && size > 0; }
};

// Byte counts of one buffer type.
struct rodiv_memory_breakdown_data {
    size_t model   = 0;
    size_t context = 0;
    size_t compute = 0;
};

struct rodiv_context {
    rodiv_context(const rodiv_model & model, rodiv_context_params params);
    ~rodiv_context();

    // The drafts reading this context (their ctx_other), and whether the
    // context a draft reads is gone: its caches and rows were the target's,
    // so a detached draft refuses to decode instead of reading freed memory.
    std::vector<rodiv_context *> drafts;
    bool                         target_freed = false;
    void                         attach_draft(rodiv_context * draft) { drafts.push_back(draft); }
    void                         detach_draft(rodiv_context * draft);

    rodiv_context(const rodiv_context &)             = delete;
    rodiv_context & operator=(const rodiv_context &) = delete;

    void synchronize();

    const rodiv_cparams & get_cparams() const { return cparams; }
    const rodiv_model &   get_model() const { return model; }
    rodiv_memory_i *      get_memory() const { return memory.get(); }
    dade_backend_sched_t  get_sched() const { return sched.get(); }
    llm_graph_result *    get_gf_res_reserve() const { return gf_res_reserve.get(); }

    uint32_t n_ctx() const { return cparams.n_ctx; }
    uint32_t n_ctx_seq() const { return cparams.n_ctx_seq; }
    uint32_t n_batch() const { return cparams.n_batch; }
    uint32_t n_ubatch() const { return cparams.n_ubatch; }
    uint32_t n_seq_max() const { return cparams.n_seq_max; }
    int32_t  n_threads() const { return cparams.n_threads; }
    int32_t  n_threads_batch() const { return cparams.n_threads_batch; }
    int32_t  pooling_type() const { return cparams.pooling_type; }

    // -- reservation and scheduling --

    uint32_t      graph_max_nodes() const;
    struct sched_params {
        size_t max_nodes         = 0;
        bool   pipeline_parallel = false;
        bool   op_offload        = true;
    };
    void          sched_new(const sched_params & sp);
    void          sched_reserve();
    dade_cgraph * graph_reserve(uint32_t n_tokens, uint32_t n_seqs, uint32_t n_outputs,
                                const rodiv_memory_context_i * mctx, bool split_only = false,
                                size_t * sizes = nullptr);
    void          resolve_fused_ops(const rodiv_memory_context_i * mctx, uint32_t n_seqs);
    // The graph built for the last reservation, split again on the
    // scheduler (split only, nothing allocated), when that reservation had
    // these dimensions (n_tokens rounded as graph_reserve rounds it) and no
    // setting asks for a new one; null otherwise. Stage creation counts the
    // placement of the prefill graph the constructor reserved last this way
    // instead of building that graph a second time.
    dade_cgraph * resplit_reserved_graph(uint32_t n_tokens, uint32_t n_seqs, uint32_t n_outputs);
    void          forget_reserved_graph() { reserved = {}; }
    bool          memory_update(bool optimize);

    // -- micro-batches --

    llm_graph_result * process_ubatch(const rodiv_ubatch & ubatch, llm_graph_type gtype,
                                      rodiv_memory_context_i * mctx, dade_status & ret);
    llm_graph_result * get_gf_res_prev() { return gf_res_prev[n_outputs ? 1 : 0].get(); }
    llm_graph_params   graph_params(llm_graph_result * res, const rodiv_ubatch & ubatch,
                                    const rodiv_memory_context_i * mctx, llm_graph_type gtype) const;
    dade_status        graph_compute(dade_cgraph * gf, bool batched);
    llm_graph_cb       graph_get_cb() const;
    bool               extract_layer_inputs(const llm_graph_result * res, size_t dst_row, size_t n_tokens);

    // -- decoding --

    int32_t decode(const rodiv_batch & batch);
    int32_t encode(const rodiv_batch & batch);
    int32_t decode(const rodiv_batch_ext & batch);
    int32_t encode(const rodiv_batch_ext & batch);

    // -- outputs --

    uint32_t output_reserve(int32_t n_outputs);
    void     output_reorder();
    uint32_t output_resolve_row(int32_t i) const;

    float * get_logits();
    float * get_logits_ith(int32_t i);
    float * get_embeddings();
    float * get_embeddings_ith(int32_t i);
    float * get_embeddings_seq(rodiv_seq_id seq_id);
    float * get_embeddings_nextn();
    float * get_embeddings_nextn_ith(int32_t i);
    float * get_embeddings_layer_inp(uint32_t lid);

    rodiv_token   get_sampled_token_ith(int32_t i);
    float *       get_sampled_probs_ith(int32_t i);
    float *       get_sampled_logits_ith(int32_t i);
    rodiv_token * get_sampled_candidates_ith(int32_t i);
    uint32_t      get_sampled_candidates_count(int32_t i);
    uint32_t      get_sampled_logits_count(int32_t i);
    uint32_t      get_sampled_probs_count(int32_t i);
    rodiv_token * get_sampled_tokens() const { return sampling.sampled.data; }

    bool h_nextn_dev_alloc();
    void layer_inp_dev_alloc();
    bool get_h_nextn_rows(int64_t row0, int64_t n, float * dst);
    bool set_h_nextn_rows(int64_t row0, int64_t n, const float * src);

    bool           supports_embd_row() const;
    bool           supports_state_row() const;
    dade_backend_t backend_from_dev(dade_backend_dev_t dev) const;

    // -- settings --

    void attach_threadpool(dade_threadpool_t tp, dade_threadpool_t tp_batch);
    void detach_threadpool();
    void set_n_threads(int32_t n, int32_t n_batch);
    void set_abort_callback(bool (*fn)(void *), void * data);
    void set_embeddings(bool value);
    void set_embeddings_nextn(bool value, bool masked);
    bool set_embeddings_nextn_dev(bool value);
    void set_embeddings_layer_inp(uint32_t lid, bool enable);
    void set_embeddings_layer_inp_dev(bool value);
    bool set_ctx_state_src(rodiv_context * src);
    void set_nextn_layer_offset(int32_t offset) { cparams.nextn_layer_offset = offset; }
    void set_causal_attn(bool value);
    bool get_causal_attn() const { return cparams.causal_attn; }
    bool set_sampler(rodiv_seq_id seq_id, rodiv_sampler * chain);
    void set_adapters_lora(rodiv_adapter_lora ** adapters, size_t n, const float * scales);
    bool adapters_lora_are_same(rodiv_adapter_lora ** adapters, size_t n, const float * scales) const;
    bool set_adapter_cvec(const float * data, size_t len, int32_t n_embd, int32_t il_start, int32_t il_end);

    // -- state --

    size_t state_get_size();
    size_t state_get_data(uint8_t * dst, size_t size);
    size_t state_set_data(const uint8_t * src, size_t size);
    size_t state_write_data(rodiv_io_write_i & io);
    size_t state_read_data(rodiv_io_read_i & io);
    size_t state_seq_get_size(rodiv_seq_id seq_id, uint32_t flags);
    size_t state_seq_get_data(rodiv_seq_id seq_id, uint8_t * dst, size_t size, uint32_t flags);
    size_t state_seq_set_data(rodiv_seq_id dest_seq_id, const uint8_t * src, size_t size, uint32_t flags);
    size_t state_seq_write_data(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags);
    size_t state_seq_read_data(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags);
    bool   state_save_file(const char * path, const rodiv_token * tokens, size_t n_token_count);
    bool   state_load_file(const char * path, rodiv_token * tokens_out, size_t n_token_capacity,
                           size_t * n_token_count_out);
    size_t state_seq_save_file(rodiv_seq_id seq_id, const char * path, const rodiv_token * tokens,
                               size_t n_token_count);
    size_t state_seq_load_file(rodiv_seq_id dest_seq_id, const char * path, rodiv_token * tokens_out,
                               size_t n_token_capacity, size_t * n_token_count_out);

    // -- counters --

    rodiv_perf_context_data                                   perf_get_data() const;
    void                                                      perf_reset();
    std::map<dade_backend_buffer_type_t, rodiv_memory_breakdown_data> memory_breakdown() const;

    // The expert slot runtime's records for the stage library; all zero (or
    // empty) without a runtime.
    rodiv_moe_slot_counters  moe_counters() const;
    int                      moe_lookahead_k() const;
    void                     moe_lookahead_layers(std::vector<rodiv_moe_lookahead_layer> & out) const;
    rodiv_moe_prefetch_stats moe_prefetch() const;

    // -- fields, in the order of the record --

    rodiv_stage_phase_times phase_times = {};

    const rodiv_model & model;

    // Holds the model while this context owns its MoE slot runtime claim;
    // released once, by release() or the destructor.
    struct moe_slot_runtime_claim {
        const rodiv_model * model = nullptr;

        void release();
        ~moe_slot_runtime_claim() { release(); }
    } moe_slot_claim;
    std::unique_ptr<rodiv_moe_slot_runtime> moe_slot_runtime;

    rodiv_cparams cparams;

    std::shared_ptr<rodiv_adapter_cvec> cvec;
    rodiv_adapter_loras                 loras;

    rodiv_cross cross;

    // the device cache of host-resident experts; null without a budget
    std::unique_ptr<rodiv_moe_cache> moe_cache;

    std::unique_ptr<rodiv_memory_i> memory;

    buffer_view<float>               logits;
    buffer_view<float>               embd;
    buffer_view<float>               embd_nextn;
    std::vector<buffer_view<float>>  embd_layer_inp;
    std::vector<int32_t>             embd_batch_idxs;

    struct sampling_info {
        std::map<rodiv_seq_id, rodiv_sampler *> samplers;
        uint64_t                                owner_id = 0;  // marks the chains this context prepared

        buffer_view<float>       logits;
        buffer_view<rodiv_token> sampled;
        buffer_view<float>       probs;
        buffer_view<rodiv_token> candidates;

        std::vector<uint32_t> logits_count;
        std::vector<uint32_t> probs_count;
        std::vector<uint32_t> candidates_count;

        std::vector<rodiv_token> token_ids_full_vocab;
    };
    sampling_info sampling;

    std::map<rodiv_seq_id, std::vector<float>> embd_seq;

    std::unique_ptr<rodiv_batch_allocr> balloc;

    uint32_t n_input_tensors = 0;
    uint32_t n_outputs       = 0;

    std::vector<int32_t> output_ids;

    struct swap_info {
        uint32_t i0;
        uint32_t i1;
    };
    std::vector<swap_info> output_swaps;

    struct sched_deleter {
        void operator()(dade_backend_sched_t s) const { dade_backend_sched_free(s); }
    };
    std::unique_ptr<dade_backend_sched, sched_deleter> sched;
    size_t sched_max_nodes         = 0;
    bool   sched_pipeline_parallel = false;
    bool   sched_op_offload        = true;

    bool sched_need_reserve = true;
    bool graph_has_logits   = true;

    struct copy_experts_info {
        const dade_tensor *  ids = nullptr;
        std::vector<int32_t> ids_values;
        std::vector<bool>    used;
    };
    copy_experts_info copy_experts;
    uint32_t          n_reallocs_same    = 0;
    uint32_t          n_reallocs_changed = 0;

    dade_backend_t backend_cpu = nullptr;

    struct backend_deleter {
        void operator()(dade_backend_t b) const { dade_backend_free(b); }
    };
    std::vector<std::unique_ptr<dade_backend, backend_deleter>> backends;

    dade_threadpool_t threadpool       = nullptr;
    dade_threadpool_t threadpool_batch = nullptr;

    bool (*abort_callback)(void *) = nullptr;
    void * abort_callback_data     = nullptr;

    using set_n_threads_fn = void (*)(dade_backend_t, int);
    std::vector<std::pair<dade_backend_t, set_n_threads_fn>> set_n_threads_fns;

    std::vector<dade_backend_t>             backend_ptrs;
    std::vector<dade_backend_buffer_type_t> backend_buft;
    std::vector<size_t>                     backend_buf_exp_size;

    llm_graph_result_ptr gf_res_prev[2];
    llm_graph_result_ptr gf_res_reserve;
    llm_graph_result *   gf_res_alloc = nullptr;

    struct buffer_deleter {
        void operator()(dade_backend_buffer_t b) const { dade_backend_buffer_free(b); }
    };
    std::unique_ptr<dade_backend_buffer, buffer_deleter> buf_output;

    // A tensor kept on the output device, with the events that order its
    // writes and another context's reads.
    struct device_rows {
        dade_context *        ctx     = nullptr;
        dade_backend_buffer_t buf     = nullptr;
        dade_tensor *         tensor  = nullptr;
        dade_backend_dev_t    dev     = nullptr;
        dade_backend_t        backend = nullptr;
        dade_backend_event_t  ev_write = nullptr;
        dade_backend_event_t  ev_read  = nullptr;
        bool                  write_pending = false;
        bool                  read_pending  = false;

        void release();  // the tensor, its buffer and context; the events stay
        void free_events();
    };
    device_rows layer_inp_dev;
    device_rows h_nextn_dev;

    // Tensor contents of sequence states saved with device staging.
    std::map<rodiv_seq_id, rodiv_memory_storage> mem_storage;

    // The model's training context, or what a custom YaRN scaling makes of
    // it for this context.
    uint32_t n_ctx_train = 0;

    bool has_evaluated_once  = false;
    bool graph_reuse_disable = false;
    bool hadamard_verified   = false;

    int64_t t_start_us         = 0;
    int64_t t_load_us          = 0;
    int64_t t_p_eval_us        = 0;
    int64_t t_eval_us          = 0;
    int64_t t_compute_start_us = 0;
    int64_t n_queued_tokens    = 0;
    int32_t n_p_eval           = 0;
    int32_t n_eval             = 0;
    int32_t n_reused           = 0;

    // Training: the optimiser context rodiv_opt_init creates; false (after
    // an error line) for a set-up the context cannot train with.
    struct opt_deleter {
        void operator()(dade_opt_context_t o) const { dade_opt_free(o); }
    };
    std::unique_ptr<dade_opt_context, opt_deleter> opt_ctx;
    bool opt_init(rodiv_model * model, rodiv_opt_params params);
    void opt_epoch(dade_opt_dataset_t dataset, dade_opt_result_t result_train, dade_opt_result_t result_eval,
                   int64_t idata_split, dade_opt_epoch_callback callback_train, dade_opt_epoch_callback callback_eval);
    bool opt_epoch_iter(dade_opt_dataset_t dataset, dade_opt_result_t result, const std::vector<rodiv_token> & tokens,
                        const std::vector<rodiv_token> & labels_sparse, rodiv_batch_ext & batch,
                        dade_opt_epoch_callback callback, bool train, int64_t idata_in_loop, int64_t ndata_in_loop,
                        int64_t t_loop_start);

  private:
    // Dimensions of the graph the reserve result holds from the last
    // reservation (n_tokens 0: none); cleared wherever that result is
    // rebuilt or handed to other work.
    struct reserved_dims {
        uint32_t n_tokens  = 0;
        uint32_t n_seqs    = 0;
        uint32_t n_outputs = 0;
    };
    reserved_dims reserved;

    // The token counts decode refuses before touching anything.
    int32_t decode_checks(const rodiv_batch_ext & batch) const;
    void    copy_outputs(llm_graph_result * res, const rodiv_ubatch & ubatch, uint32_t n_outputs_prev,
                         uint32_t n_tokens_prev, uint32_t n_outputs_cur);
};

std::map<dade_backend_buffer_type_t, rodiv_memory_breakdown_data> rodiv_get_memory_breakdown(const rodiv_context * ctx);

// rodiv_decode (type 1) or rodiv_encode (type 0) on an extended batch; -1
// for another type.
int32_t rodiv_process(rodiv_context * ctx, int32_t type, const rodiv_batch_ext * batch);



// The output order of a batch: out_ids holds the batch index of each
// computed row; afterwards output_ids maps batch positions to rows in batch
// order, out_ids is sorted, and swaps lists the row swaps that bring the
// computed rows into that order.
void rodiv_output_order(std::vector<int32_t> & out_ids, std::vector<int32_t> & output_ids,
                        std::vector<rodiv_context::swap_info> & swaps);
