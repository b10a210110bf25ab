// The stage record behind a `dudavo_context *` handle and the library's
// internal helpers shared between its files.
//
// A stage owns its model (the layer range it serves) and its main inference
// context; each seat is one sequence of that context, the seat's index being
// the sequence id. The record is plain data: the files of the library each
// hold the behaviour of one family of calls.
#pragma once

#include "dudavo.h"

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

struct rodiv_model;
struct rodiv_context;
struct rodiv_batch;
struct rodiv_batch_ext;
struct rodiv_io_write_i;
struct rodiv_io_read_i;
struct rodiv_memory_i;
class rodiv_memory_recurrent;

namespace zorv_lsa {
class Runtime;
}

// What a seat's state needs of the attention-profile runtime: the size of
// its section of a seat, the section's writer and reader (a read checks the
// section against the running stage and installs it only when it is
// sound), the bytes each held token adds, and the reset of a seat after a
// failed import. A stage that creates a runtime sets the table beside it.
struct lsa_state_ops {
    uint64_t (*serialized_bytes)(const zorv_lsa::Runtime & rt, uint32_t seat);
    uint64_t (*bytes_per_token)(const zorv_lsa::Runtime & rt);
    void (*write_state)(const zorv_lsa::Runtime & rt, rodiv_io_write_i & io, uint32_t seat, uint32_t positions);
    void (*read_state)(zorv_lsa::Runtime & rt, rodiv_io_read_i & io, uint64_t bytes, uint32_t seat,
                       uint32_t positions);
    void (*reset_seat)(zorv_lsa::Runtime & rt, uint32_t seat);
};

struct dudavo_context {
    struct recurrent_checkpoint {
        int                  pos = 0;
        std::vector<uint8_t> state;
        std::vector<float>   mtp_hidden_row;
        bool                 mtp_hidden_row_valid = false;
    };

    struct seat {
        bool                                           active     = false;
        uint64_t                                       session_id = 0;
        int                                            epoch      = 0;
        int                                            seat_ctx   = 0;
        std::unordered_map<int, std::vector<uint8_t>> snapshots;
        std::vector<recurrent_checkpoint>              checkpoints;
        int                                            checkpoint_anchor = 0;

        seat() { snapshots.max_load_factor(1.0f); }
    };

    std::vector<int32_t> engram_ids;
    int                  engram_ngram    = 0;
    bool                 engram_consumer = false;
    zorv_lsa::Runtime *  lsa             = nullptr; // the attention-profile runtime, owned
    const lsa_state_ops * lsa_state      = nullptr; // set with lsa
    rodiv_model *        model           = nullptr;
    rodiv_context *      ctx             = nullptr;
    int                  layer_start     = 0;
    int                  layer_end       = 0;
    int                  is_first_stage  = 0;
    int                  is_last_stage   = 0;
    int                  n_cpu_moe       = 0;
    std::vector<int>     cpu_moe_layers;
    int                  hidden_size    = 0;
    int                  vocab_size     = 0;
    int                  n_layer        = 0;
    int                  n_ctx          = 0;
    int                  n_pos_per_embd = 1;
    int                  type_k         = 0;
    int                  type_v         = 0;
    int                  flash_attn_type = -1;
    int                  n_gpu_layers    = 0;
    std::vector<float>   tensor_split;
    int                  model_load_ms         = -1;
    int                  context_init_ms       = -1;
    int                  cpu_nodes_prefill     = -1;
    int                  cpu_nodes_decode      = -1;
    int                  first_cpu_op          = -1;
    int                  cpu_embedding_gathers = 0;
    std::string          cpu_ops;
    int                  lsa_gpu_fallbacks          = 0;
    int                  next_logits_to_keep        = -1;
    int                  last_output_rows           = 0;
    // Set by dudavo_set_next_output_in_place and taken with the keep latch:
    // the evaluation then leaves its output rows in the context, whose first
    // row is batch entry last_output_first, and needs no out buffer.
    bool                 next_output_in_place       = false;
    bool                 output_in_place            = false;
    int                  last_output_first          = 0;
    int                  checkpoint_max             = 0;
    unsigned int         checkpoint_spacing         = 0;
    int                  checkpoint_min_eval_tokens = 0;
    bool                 warming_up                 = false;
    std::vector<seat>    seats                      = std::vector<seat>(1);
    int                  exact_math_backends        = 0;
    int                  seat_index                 = 0;
    rodiv_context *      mtp_ctx                    = nullptr;
    rodiv_batch_ext *    mtp_batch                  = nullptr; // the drafter's batch, cleared for each use
    dade_threadpool *    mtp_pool                   = nullptr; // the threads the seat's context and the drafter share
    int                  mtp_draft_max              = 0;
    bool                 mtp_hidden_valid           = false;
    bool                 mtp_rejoin_pending         = false;
    std::vector<float>   mtp_hidden;
    std::vector<float>   mtp_history;
    int                  mtp_history_base = 0;
    int                  mtp_history_rows = 0;
    int64_t              mtp_bytes        = 0;
    std::string          mtp_unavailable;
    int                  mtp_row_width = 0;
    std::vector<int32_t> mtp_tokens;
    // A draft model of its own that reads the features the seat's context
    // captures at mtp_feature_layers: a block drafter (a DFlash-family file)
    // proposes a whole draft in one evaluation; a chain drafter (EAGLE-3)
    // fuses the features into its hidden rows and drafts a token a step.
    rodiv_model *        mtp_model = nullptr;
    bool                 mtp_chain = false;
    std::vector<int32_t> mtp_feature_layers;
    int                  mtp_feature_width = 0;
    // The hot window the context was created with (checkpoints are off
    // while one is smaller than the seat's cells).
    int                  kv_hot_window = 0;
};

// Stores the calling thread's last-error text.
void set_error(const std::string & text);

// The selected seat's token count: the memory's largest position of its
// sequence plus one (0 without context or memory).
int32_t seq_tokens(const dudavo_context * stage);

// Evaluation pieces shared by the token, hidden-row, soft and multimodal
// evaluations.
bool validate_token_ids(dudavo_context * stage, const int32_t * tokens, int32_t n, const char * name);
int  check_seat_bound(dudavo_context * stage, const int32_t * positions, int32_t n, const char * name);
bool set_batch_positions(dudavo_context * stage, rodiv_batch & batch, const int32_t * positions, int32_t n,
                         int32_t n_axes, const char * name);
int  eval_hidden_impl(dudavo_context * stage, const float * rows, int32_t n, const int32_t * positions, int32_t n_axes,
                      uint32_t epoch, float * out, int32_t out_capacity, int32_t keep, const char * name);
int  copy_eval_output(dudavo_context * stage, int32_t n, int32_t n_out, float * out, int32_t out_capacity,
                      const char * name);
// Takes and clears the stage's next-logits setting and the output row count.
int32_t take_keep_latch(dudavo_context * stage);
// After a failed decode: every seat seqs[i] whose token count moved from
// held_before[i] gets its new positions removed again, or is emptied and
// its session ended when its memory cannot take positions back (a
// recurrent state). The text says which items were emptied ("every seat as
// before" when none was). The seat selection is left on the last seat.
std::string take_back_seats(dudavo_context * stage, int32_t n_items, const int32_t * seqs,
                            const std::vector<int32_t> & held_before);

// The Engram tables of a loaded model at creation: engram_ngram and
// engram_consumer set, the parts mounted in the tier; false with the
// creation's error text set and the mounts cleared.
bool engram_setup(dudavo_context * stage, const char * const * paths, int32_t n_paths, int32_t tier);

// Decode hooks.
bool engram_before_decode(dudavo_context * stage, const rodiv_batch & batch, int32_t n, const char * name);
bool engram_after_decode(dudavo_context * stage, const rodiv_batch & batch, int32_t n, const char * name);
bool attention_after_decode(dudavo_context * stage, int32_t rc, const int32_t * seqs, int32_t n_seqs);
// The text that opens the last error once the profile check has emptied
// seats; the cause follows it.
extern const char kSeatsInvalidated[];

// Sessions, checkpoints and the drafter's bookkeeping.
int  check_session(dudavo_context * stage, uint32_t epoch);
void maybe_checkpoint(dudavo_context * stage, int n_eval);
void clear_checkpoints(dudavo_context * stage);
void clear_seat_memory(dudavo_context * stage);
bool stage_has_recurrent_layers(const dudavo_context * stage);
void mtp_reset(dudavo_context * stage);
void mtp_follow_rewind(dudavo_context * stage, int n);
// Marks the drafter out of step: the next draft needs a rejoin.
void mtp_out_of_step(dudavo_context * stage);
// After a decode of the seat's n tokens at positions (null: from 0): the
// drafter decodes the same positions, or goes out of step.
void mtp_follow_eval(dudavo_context * stage, const int32_t * tokens, int32_t n, const int32_t * positions);

namespace dudavo_reference {
// Position values of n_tokens tokens, axis by axis, n_pos_per_embd axes.
bool expand_positions(const int32_t * positions, int32_t n_tokens, int32_t n_axes, int32_t n_pos_per_embd,
                      int32_t n_ctx, std::vector<int32_t> & list, std::string & error);
bool validate_embedding_overrides(int32_t n_tokens, int32_t n_embd, const int32_t * rows, const float * values,
                                  int32_t n_overrides, int32_t width, std::string & error);
} // namespace dudavo_reference

// The operations on the context's sequence state that sessions, rewinds and
// checkpoints use. The stage's own table reaches the main context; tests
// hand in a table of their own (a memory that refuses trims, a restore that
// fails) to drive every branch.
struct seat_memory_ops {
    bool (*has_memory)(void * user);
    int32_t (*pos_max)(void * user, int32_t seq);
    bool (*seq_rm)(void * user, int32_t seq, int32_t p0, int32_t p1);
    size_t (*state_size)(void * user, int32_t seq, uint32_t flags);
    size_t (*state_get)(void * user, uint8_t * dst, size_t size, int32_t seq, uint32_t flags);
    size_t (*state_set)(void * user, const uint8_t * src, size_t size, int32_t seq, uint32_t flags);
    void * user;
};

// The table over the stage's main context.
seat_memory_ops context_seat_memory(dudavo_context * stage);

void maybe_checkpoint_with(dudavo_context * stage, const seat_memory_ops & mem, int n_eval);
// After the decode of a consumer stage: false with the model's lookup error
// when one was reported, the batch's n positions then removed from the seat.
bool engram_after_decode_with(dudavo_context * stage, const seat_memory_ops & mem, const rodiv_batch & batch,
                              int32_t n, const char * name);
int  rewind_state_with(dudavo_context * stage, const seat_memory_ops & mem, int n_keep, uint32_t epoch);
int  rewind_to_checkpoint_with(dudavo_context * stage, const seat_memory_ops & mem, int n_keep, uint32_t epoch,
                               int * out_kept);

// The selected seat's record.
inline dudavo_context::seat & selected_seat(dudavo_context * stage) {
    return stage->seats[(size_t) stage->seat_index];
}

// The recurrent memory of a context's memory: the memory itself, or the
// recurrent part of a hybrid one; null for every other memory.
rodiv_memory_recurrent * recurrent_memory(rodiv_memory_i * mem);
// The seat's attention-profile runtime and its state operations, or null.
const lsa_state_ops * seat_state_runtime(const dudavo_context * stage);
// Forgets what the drafter followed of the seat after its state was
// replaced: its sequence emptied (and reset when it was in step), no hidden
// row, no history.
void mtp_forget_seat(dudavo_context * stage);
// After a failed import or restore: the seat's sequence emptied (its
// recurrent rows zeroed), its checkpoints dropped and the drafter's history
// forgotten, so no partly read state is ever evaluated.
void forget_seat_state(dudavo_context * stage);
// An imported state whose positions run past the stage's context: the
// refusal's text, empty when every position lies inside it. No evaluation
// could have written such a state here.
std::string imported_positions_refusal(const dudavo_context * stage);
