// The stage library's interface: one contiguous layer range of a language
// model (or the whole model) served as a stage with seats, one sequence each.
//
// Every function takes the stage handle first (creation functions return
// one) and reports failure through a status code, or a null or zero result,
// together with the calling thread's last-error text (`dudavo_get_error`).
// Messages begin with the operation's short name and a colon.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dudavo_context;
struct dade_backend_sched;
struct dade_tensor;

typedef enum dudavo_status {
    DUDAVO_OK            = 0,
    DUDAVO_ERR_INVALID   = 1, // null handle, bad argument, refused request
    DUDAVO_ERR_NO_SESSION = 3, // the selected seat has no active generation
    DUDAVO_ERR_EPOCH     = 4, // the caller's epoch differs from the seat's
    DUDAVO_ERR_RANGE     = 5, // position, bound or buffer out of range
    DUDAVO_ERR_FAILED    = 6, // the language-model core failed
} dudavo_status;

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

typedef struct dudavo_params {
    const char *         model_path;
    int32_t              layer_start;
    int32_t              layer_end;      // 0 or less, or past the model: its last layer
    int32_t              is_first_stage; // takes token ids
    int32_t              is_last_stage;  // produces logits
    int32_t              n_ctx;          // below 1: 2048
    int32_t              n_threads;      // below 2: 1
    int32_t              use_gpu;
    int32_t              n_gpu_layers;   // negative: decided by use_gpu
    int32_t              kv_hot_window;
    const char * const * merge_paths;
    int32_t              n_merge_paths;
    int32_t              flash_attn_type; // 0 off, 1 on, else automatic
    int32_t              type_k;          // negative keeps the default
    int32_t              type_v;
    const char * const * ple_paths;
    int32_t              n_ple_paths;
} dudavo_params;

typedef struct dudavo_mtp_params {
    const char * mtp_path;
    int32_t      n_draft_max;
    int32_t      n_cpu_moe;
    int64_t      mtp_max_stage_bytes;
} dudavo_mtp_params;

typedef struct dudavo_lsa_params {
    uint32_t     version; // 1
    const char * attention_profile_path;
    const char * attention_profile_id;
    const char * attention_model_fingerprint;
    const char * attention_bundle_fingerprint;
    int32_t      n_seq_max;
    int32_t      n_cpu_moe;
} dudavo_lsa_params;

struct dudavo_context * dudavo_create(const dudavo_params * params);
struct dudavo_context * dudavo_create_windowed(const dudavo_params * params, int expert_window, int n_ubatch,
                                               int extra_bufts, int lookahead_k, int lookahead_mode);
struct dudavo_context * dudavo_create_mtp(const dudavo_params * params, const dudavo_mtp_params * mtp);
struct dudavo_context * dudavo_create_cpu_moe(const dudavo_params * params, int n_cpu_moe, int n_ubatch,
                                              int extra_bufts);
struct dudavo_context * dudavo_create_seats(const dudavo_params * params, int n_seq_max, int n_ubatch);
struct dudavo_context * dudavo_create_lsa(const dudavo_params * params, const dudavo_lsa_params * lsa);

void dudavo_destroy(struct dudavo_context * stage);

// ---------------------------------------------------------------------------
// Errors and memory
// ---------------------------------------------------------------------------

const char * dudavo_get_error(void);
void *       dudavo_malloc(size_t size);
void         dudavo_free(void * p);

// ---------------------------------------------------------------------------
// Stage settings and timing
// ---------------------------------------------------------------------------

typedef struct dudavo_phase_times {
    double  graph_ms;
    double  submit_ms;
    double  sync_ms;
    double  decode_ms;
    int32_t decode_calls;
    int32_t ubatches;
    int32_t graphs_built;
} dudavo_phase_times;

void    dudavo_set_tensor_split(const float * split, int32_t n);
int32_t dudavo_tensor_split(const struct dudavo_context * stage, float * out, int32_t capacity);
void    dudavo_set_engram_mode(int32_t mode);
// The main context's backend scheduler; null for a null stage or one
// without context.
struct dade_backend_sched * dudavo_backend_sched(const struct dudavo_context * stage);
int     dudavo_phase_times_take(struct dudavo_context * stage, dudavo_phase_times * out);

// ---------------------------------------------------------------------------
// Stage facts
// ---------------------------------------------------------------------------

int          dudavo_seat_count(const struct dudavo_context * stage);
int          dudavo_hidden_size(const struct dudavo_context * stage);
int          dudavo_vocab_size(const struct dudavo_context * stage);
int          dudavo_layer_count(const struct dudavo_context * stage);
int          dudavo_n_pos_per_embd(const struct dudavo_context * stage);
const char * dudavo_cpu_ops(const struct dudavo_context * stage);
double       dudavo_ple_gather_ms(const struct dudavo_context * stage);
const char * dudavo_attention_profile_id(const struct dudavo_context * stage);
double       dudavo_attention_index_bytes(const struct dudavo_context * stage);
double       dudavo_attention_map_bytes(const struct dudavo_context * stage);
int          dudavo_exact_math_backends(const struct dudavo_context * stage);
int32_t      dudavo_mtp_draft_max(const struct dudavo_context * stage);
int64_t      dudavo_mtp_bytes(const struct dudavo_context * stage);
const char * dudavo_mtp_unavailable(const struct dudavo_context * stage);
int32_t      dudavo_rewind_window(const struct dudavo_context * stage);

// ---------------------------------------------------------------------------
// Stage reports: caller-owned records, zero-filled by their fill function
// before anything else is written, so a failed call leaves a clean record.
// ---------------------------------------------------------------------------

typedef struct dudavo_expert_offload {
    int32_t  requested;
    int32_t  layer_count;
    int32_t  layers[256];
    uint64_t host_bytes;
    uint64_t device_bytes;
    int32_t  cpu_mapped;
    int32_t  host_buffer_type_count;
    char     host_buffer_types[8][64];
    int32_t  truncated;
    int32_t  threads;
    int32_t  cpu_moe_layer_count;
    int32_t  cpu_moe_layers[256];
} dudavo_expert_offload;

typedef struct dudavo_expert_residency {
    int32_t  n_expert;
    int32_t  window_requested;
    int32_t  window;
    int32_t  n_ubatch;
    int32_t  slot_maps;
    uint64_t misses;
    uint64_t bytes;
    uint64_t unique_experts;
    uint64_t process_ns;
    uint64_t readids_ns;
    uint64_t install_ns;
    uint64_t read_ns;
    uint64_t upload_ns;
    uint64_t sync_ns;
    uint64_t syncs;
    uint64_t writeids_ns;
    uint64_t bank_bytes;
    uint64_t bank_installs;
    uint64_t bank_copy_bytes;
    uint64_t bank_ns;
    uint64_t bank_read_ns;
    uint64_t bank_upload_ns;
    uint64_t bank_sync_ns;
    uint64_t bank_syncs;
    uint64_t book_ns;
    uint64_t gap_ns;
    uint64_t timing_calls;
} dudavo_expert_residency;

typedef struct dudavo_lookahead_layer {
    int32_t  layer;
    uint64_t misses;
    uint64_t covered;
    uint64_t waste;
    uint64_t pred;
    uint64_t routed;
    uint64_t hit;
} dudavo_lookahead_layer;

typedef struct dudavo_expert_prefetch {
    int32_t  mode;
    int32_t  active;
    int32_t  workers;
    int32_t  queue_cap;
    uint64_t half_bytes;
    uint64_t predicted_experts;
    uint64_t predicted_bytes;
    uint64_t enqueued_experts;
    uint64_t enqueued_bytes;
    uint64_t hits_experts;
    uint64_t hits_bytes;
    uint64_t waits;
    uint64_t wait_ns;
    uint64_t wasted_experts;
    uint64_t wasted_bytes;
    uint64_t read_ns_saved;
    uint64_t sync_miss_experts;
    uint64_t sync_miss_bytes;
} dudavo_expert_prefetch;

typedef struct dudavo_memory_buffers {
    uint64_t device_model_bytes;
    uint64_t host_model_bytes;
    uint64_t device_context_bytes;
    uint64_t host_context_bytes;
    uint64_t device_compute_bytes;
    uint64_t host_compute_bytes;
} dudavo_memory_buffers;

typedef struct dudavo_load_timings {
    int32_t info_version; // 1
    int32_t field_count;  // the record's length in 32-bit words: 4
    int32_t model_load_ms;
    int32_t context_init_ms;
} dudavo_load_timings;

// What the stage really runs: attention path, cache types, placement.
typedef struct dudavo_attn_info {
    int32_t info_version; // 1
    int32_t field_count;  // the record's length in 32-bit words: 30
    int32_t flash_attn_enabled;
    int32_t flash_attn_auto_requested;
    int32_t attn_path_supported_code; // 3 no KV layer, 0 not probed, 1 unsupported, 2 supported
    int32_t probe_kv_len;
    int32_t probe_dev_type_code;
    int32_t backend_count;
    int32_t gpu_backend_count;
    int32_t attn_layer_count;
    int32_t recurrent_layer_count;
    int32_t swa_layer_count;
    int32_t n_embd_head_k;
    int32_t n_embd_head_v;
    int32_t n_head;
    int32_t n_head_kv;
    int32_t type_k;
    int32_t type_v;
    int32_t n_ctx_seq;
    int32_t kv_hot_window;
    int32_t stage_layer_count;
    int32_t stage_gpu_layer_count;
    int32_t output_dev_type_code;
    int32_t n_gpu_layers_requested;
    int32_t cpu_nodes_prompt;
    int32_t cpu_nodes_decode;
    int32_t cpu_first_op;
    int32_t embd_lookups_cpu;
    int32_t host_weight_tensors;
    int32_t embd_dev_type_code;
} dudavo_attn_info;

// Throw-away passes on seat 0 (token id 0, or zero rows on a later stage)
// so that the first request pays no first-use costs; `keep` and `pass_ms`
// may be null, a negative budget means none. No session is active after.
int dudavo_warmup(struct dudavo_context * stage, const int32_t * batch_sizes, const int32_t * keep, int32_t n_passes,
                  int32_t budget_ms, int32_t * pass_ms);
// Whether the expert slot runtime refuses a second context on the stage's
// windowed model: 0 when it does (its log line becomes the error text).
int dudavo_probe_second_context(struct dudavo_context * stage);

int dudavo_expert_offload_get(const struct dudavo_context * stage, dudavo_expert_offload * out);
int dudavo_expert_residency_get(const struct dudavo_context * stage, dudavo_expert_residency * out);
int dudavo_lookahead_get(const struct dudavo_context * stage, dudavo_lookahead_layer * layers, int32_t capacity,
                         int32_t * count, int32_t * k);
int dudavo_prefetch_get(const struct dudavo_context * stage, dudavo_expert_prefetch * out);
int dudavo_memory_buffers_get(const struct dudavo_context * stage, dudavo_memory_buffers * out);
int dudavo_load_timings_get(const struct dudavo_context * stage, dudavo_load_timings * out, size_t out_size);
int dudavo_attn_info_get(const struct dudavo_context * stage, int32_t kv_len, dudavo_attn_info * out,
                         size_t out_size);

// ---------------------------------------------------------------------------
// Seats, tokenize and detokenize
// ---------------------------------------------------------------------------

int     dudavo_select_seq(struct dudavo_context * stage, int32_t seq);
int     dudavo_set_seat_ctx(struct dudavo_context * stage, int32_t seat_ctx);
int32_t dudavo_seat_tokens(const struct dudavo_context * stage);
int     dudavo_tokenize(struct dudavo_context * stage, const char * text, int32_t text_len, int32_t add_special,
                        int32_t parse_special, int32_t * out_tokens, int32_t capacity, int32_t * out_n);
int     dudavo_detokenize(struct dudavo_context * stage, const int32_t * tokens, int32_t n_tokens,
                          int32_t remove_special, int32_t unparse_special, char * out_text, int32_t capacity,
                          int32_t * out_n);

// ---------------------------------------------------------------------------
// Sessions, rewinds and recurrent checkpoints
// ---------------------------------------------------------------------------

int  dudavo_begin_generation(struct dudavo_context * stage, uint64_t session_id, int epoch);
void dudavo_reset_state(struct dudavo_context * stage);
int  dudavo_supports_partial_rewind(const struct dudavo_context * stage);
int  dudavo_set_recurrent_checkpoints(struct dudavo_context * stage, int max, int spacing, int min_eval_tokens);
int  dudavo_recurrent_checkpoint_capacity(const struct dudavo_context * stage);
int  dudavo_recurrent_checkpoint_usage(struct dudavo_context * stage, uint64_t * seat_bytes, uint64_t * context_bytes,
                                       int32_t * count);
int  dudavo_rewind_state(struct dudavo_context * stage, int n_keep, uint32_t epoch);
int  dudavo_rewind_to_checkpoint(struct dudavo_context * stage, int n_keep, uint32_t epoch, int * out_kept);

// ---------------------------------------------------------------------------
// Seat state: snapshots, portable images, streams and sinks
// ---------------------------------------------------------------------------
//
// The portable image of a seat: u32 0xAF143CD8 (bytes D8 3C 14 AF), a u32
// sequence word (the exporting seat's sequence when the core wrote the image
// itself, 0 from a stream; ignored on import), then the memory's section of
// the sequence and, on stages with an attention profile, that profile's
// section. Callbacks answer 0 to stop, anything else when they handled the
// whole piece.

typedef int (*dudavo_state_write_fn)(void * user, const uint8_t * data, size_t length);
typedef int (*dudavo_state_read_fn)(void * user, uint8_t * dst, size_t length);
// A tensor range of the state, handed over by reference: `tensor` is valid
// for dudavo_state_fetch while the stage and the seat are unchanged.
typedef int (*dudavo_state_tensor_fn)(void * user, const char * name, const struct dade_tensor * tensor,
                                      uint64_t offset, uint64_t size);

typedef struct dudavo_state_sink {
    void *                 user;
    dudavo_state_write_fn  write;
    dudavo_state_tensor_fn write_tensor;
} dudavo_state_sink;

int dudavo_state_save(struct dudavo_context * stage, int slot, uint32_t epoch);
int dudavo_state_restore(struct dudavo_context * stage, int slot, uint32_t epoch);
int dudavo_state_drop(struct dudavo_context * stage, int slot, uint32_t epoch);
int dudavo_state_export_size(struct dudavo_context * stage, uint32_t epoch, uint64_t * out_size);
int dudavo_state_export(struct dudavo_context * stage, uint8_t * out, uint64_t capacity, uint32_t epoch,
                        uint64_t * out_written);
int dudavo_state_import(struct dudavo_context * stage, const uint8_t * data, uint64_t size, uint32_t epoch);
int dudavo_state_export_stream(struct dudavo_context * stage, uint32_t epoch, dudavo_state_write_fn write,
                               void * user, uint64_t * out_written);
int dudavo_state_import_stream(struct dudavo_context * stage, uint32_t epoch, dudavo_state_read_fn read,
                               void * user, uint64_t size);
int dudavo_state_export_sink(struct dudavo_context * stage, uint32_t epoch, const dudavo_state_sink * sink);
// Copies size bytes of a tensor handed to a sink, from offset. A null
// tensor or destination, or a range outside the tensor, copies nothing.
void dudavo_state_fetch(const struct dade_tensor * tensor, void * dst, uint64_t offset, uint64_t size);

// Size figures of one seat's state: bytes independent of its length
// (recurrent rows), bytes each held token adds, the most tokens a seat
// holds; and the same per token and cell count of the sliding-window layers.
int dudavo_state_size_model(const struct dudavo_context * stage, uint64_t * out_fixed_bytes,
                            uint64_t * out_bytes_per_token, uint64_t * out_max_cells);
int dudavo_state_size_window(const struct dudavo_context * stage, uint64_t * out_window_bytes_per_token,
                             uint64_t * out_window_cells);

// ---------------------------------------------------------------------------
// Evaluation
// ---------------------------------------------------------------------------

int     dudavo_set_next_logits_to_keep(struct dudavo_context * stage, int32_t n);
int32_t dudavo_last_output_rows(const struct dudavo_context * stage);
// The next evaluation leaves its output rows in the context instead of
// copying them to out, which may then be null. Row r of them stays readable
// through dudavo_last_output_row until the next evaluation; null outside
// [0, dudavo_last_output_rows).
int           dudavo_set_next_output_in_place(struct dudavo_context * stage);
const float * dudavo_last_output_row(struct dudavo_context * stage, int32_t r);
int     dudavo_eval_tokens(struct dudavo_context * stage, const int32_t * tokens, int32_t n, const int32_t * positions,
                           uint32_t epoch, float * out, int32_t out_capacity);
int     dudavo_eval_hidden(struct dudavo_context * stage, const float * rows, int32_t n, const int32_t * positions,
                           uint32_t epoch, float * out, int32_t out_capacity);
int     dudavo_eval_hidden_ex(struct dudavo_context * stage, const float * rows, int32_t n, const int32_t * positions,
                              int32_t n_axes, uint32_t epoch, float * out, int32_t out_capacity);
int     dudavo_eval_multimodal_prefill(struct dudavo_context * stage, const int32_t * tokens, int32_t n,
                                       const int32_t * override_rows, const float * override_values,
                                       int32_t n_overrides, int32_t override_width, const int32_t * positions,
                                       int32_t n_axes, uint32_t epoch, float * out, int32_t out_capacity);
int     dudavo_eval_soft(struct dudavo_context * stage, const int32_t * tokens, const float * probs, int32_t n,
                         const int32_t * positions, uint32_t epoch, float * out, int32_t out_capacity);

// One step of several seats: item i evaluates n_tokens[i] tokens (token ids
// on a first stage, hidden rows otherwise) of seat seqs[i] at its positions
// and writes its last keeps[i] rows (-1: all; last stage only) after the
// rows of the items before it; out_rows receives each item's row count.
int     dudavo_eval_batch(struct dudavo_context * stage, int32_t n_items, const int32_t * seqs,
                          const uint32_t * epochs, const int32_t * n_tokens, const int32_t * keeps,
                          const int32_t * tokens, const float * rows, const int32_t * positions, float * out,
                          int64_t out_capacity, int32_t * out_rows);

// ---------------------------------------------------------------------------
// Multi-token-prediction drafting (a stage with a drafter has one seat)
// ---------------------------------------------------------------------------

// The token ids of the next hidden-row evaluation, for a last stage that
// does not receive ids: the drafter follows that evaluation only with them.
int dudavo_set_mtp_tokens(struct dudavo_context * stage, const int32_t * ids, int32_t n);
// Up to min(n_max, the stage's draft maximum) greedy tokens after the
// sampled token at position n_past; p_min > 0 stops before a token whose
// probability is below it. Nothing is drafted (status 0) when the drafter
// is out of step or n_past is not the seat's token count.
int dudavo_mtp_draft(struct dudavo_context * stage, int32_t token, int32_t n_past, int32_t n_max, uint32_t epoch,
                     int32_t * out_tokens, float p_min, int32_t * out_n);
int dudavo_mtp_stop(struct dudavo_context * stage, uint32_t epoch);
// out_in_step: whether the drafter was in step; the next evaluation
// restarts it when it was not.
int dudavo_mtp_rejoin(struct dudavo_context * stage, uint32_t epoch, int32_t * out_in_step);

// N-gram ids for the next evaluation, and an early prefetch of their rows
// (the one call that may come from another thread).
int dudavo_set_engram_ids(struct dudavo_context * stage, const int32_t * ids, int32_t n_tokens);
int dudavo_prefetch_engram_ids(struct dudavo_context * stage, const int32_t * ids, int32_t n_tokens);

// ---------------------------------------------------------------------------
// Key/value hand-over to a velocity network (ynar.h)
// ---------------------------------------------------------------------------
//
// The prefix layout: per layer, s_ar key rows (positions 0 .. s_ar - 1)
// then s_ar value rows, each row 1024 half-precision values (8 key/value
// heads of 128), so 4096 x s_ar bytes per layer. Only a plain attention
// cache of that row width holding 16- or 32-bit floats can be exported.

// One layer: the key row of cell cells[p] (p itself when cells is null)
// becomes key row p, likewise for values; transposed values (v_trans) hold
// element d of cell c at index d x n_cells + c, and v_stride is not read.
// 0 done, 1 bad arguments, 2 a row stride below 2048 bytes, 3 a cell index
// outside [0, n_cells) (the rows of earlier positions are written).
int doz2_ar_kv_export_layer_f16(const void * k, uint64_t k_stride, const void * v, uint64_t v_stride, int v_trans,
                                int32_t n_cells, const int32_t * cells, int32_t S, void * out, uint64_t out_size);

// Positions 0 .. s_ar - 1 of the selected seat's sequence, layers
// [layer_begin, layer_end) of the stage, into out (4096 x s_ar x n_layers
// bytes); *out_written receives that count on success, 0 otherwise.
int dudavo_export_kv_f16(struct dudavo_context * stage, int32_t s_ar, int32_t layer_begin, int32_t layer_end,
                         uint32_t epoch, void * out, uint64_t out_capacity, uint64_t * out_written);

#ifdef __cplusplus
}
#endif
