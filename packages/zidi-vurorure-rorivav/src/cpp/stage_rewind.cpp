// Sessions, rewinds and recurrent checkpoints of a seat.
//
// A plain rewind trims the seat's sequence by position, which attention
// caches always allow. State that only moves forward (recurrent layers) may
// refuse the trim; then the seat goes back to the newest checkpoint at or
// below the wanted count, taken after an earlier evaluation. A checkpoint
// that cannot be restored, or a trim that fails after a restore, leaves the
// seat's memory in an unknown state: the seat is then emptied and its
// generation ended, so the host replays it instead of evaluating on top of a
// half-restored sequence.
//
// Every operation on the context's sequence state goes through a
// `seat_memory_ops` table, so the branches can be driven with a memory that
// refuses.

#include "dade-backend.h"
#include "rodiv-memory-hybrid.h"
#include "rodiv-memory-recurrent.h"
#include "rodiv-model.h"
#include "rodiv.h"
#include "stage_checkpoint_policy.h"
#include "lsa/runtime.h"
#include "stage_context.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>

namespace {

// Upper cap on what a host can ask for: dudavo_set_recurrent_checkpoints takes the smaller of its
// max and this, so a request for 40 gives at most 16.
constexpr int      kCheckpointsPerSeat = 16;
// 2,147,483,648 bytes (2 GiB), applied to one seat and not to the whole context.
// maybe_checkpoint_with also uses it to refuse a single state that is larger.
constexpr uint64_t kCheckpointBudget   = 1ull << 31;

// There is no bounds check: stage must be non-null and seat_index inside seats. dudavo_select_seq
// tests the range before it stores an index.
dudavo_context::seat & cur_seat(dudavo_context * stage) {
    return stage->seats[(size_t) stage->seat_index];
}

// Counts capacity() and not size(), because the budget is about memory really allocated. A
// 1000-byte state with a 256-float row counts as 1000 + 1024 = 2024 bytes.
size_t checkpoint_bytes(const dudavo_context::recurrent_checkpoint & c) {
    return c.state.capacity() + c.mtp_hidden_row.capacity() * sizeof(float);
}

// Positions start at 0, so a highest position of 41 means 42 tokens, and -1 from pos_max gives 0.
int32_t held_count(const seat_memory_ops & mem, int32_t seq) {
    return mem.has_memory(mem.user) ? mem.pos_max(mem.user, seq) + 1 : 0;
}

// Looks only at the back, so it relies on the list being sorted by ascending position. A
// checkpoint exactly at n stays: with 100, 200, 300 and n = 200 only 300 goes.
void drop_checkpoints_above(dudavo_context::seat & s, int n) {
    while (!s.checkpoints.empty() && s.checkpoints.back().pos > n) {
        s.checkpoints.pop_back();
    }
}

// The placement and eviction policy takes a plain array of positions and returns indexes into it,
// so the copy must be rebuilt after every erase.
std::vector<int> checkpoint_positions(const dudavo_context::seat & s) {
    std::vector<int> p;
    p.reserve(s.checkpoints.size());
    for (const auto & c : s.checkpoints) {
        p.push_back(c.pos);
    }
    return p;
}

// Ends the seat's generation after its memory was left in an unknown state.
void invalidate_seat(dudavo_context * stage, const seat_memory_ops & mem) {
    // session_id and epoch keep their values, but check_session tests active first, so later calls
    // get DUDAVO_ERR_NO_SESSION until dudavo_begin_generation runs again. Clearing the checkpoints
    // here also ends the life of any reference into that list.
    dudavo_context::seat & s = cur_seat(stage);
    if (mem.has_memory(mem.user)) {
        mem.seq_rm(mem.user, stage->seat_index, 0, -1);
    }
    s.checkpoints.clear();
    s.checkpoint_anchor = 0;
    s.snapshots.clear();
    s.active = false;
}

// The attention-profile runtime follows a rewind of the seat to n held
// tokens. It refuses only a count above its index, which the evaluations
// never let happen; should it, the seat is emptied and its generation
// ended, so that no index out of step with the cells is ever evaluated.
bool lsa_follow_rewind(dudavo_context * stage, const seat_memory_ops & mem, int n, const char * name) {
    if (!stage->lsa) {
        return true;
    }
    try {
        // The clamp comes before the cast: a negative n would otherwise turn into a huge unsigned
        // count.
        stage->lsa->rewind((uint32_t) stage->seat_index, (uint32_t) std::max(0, n));
        return true;
    } catch (const std::exception & e) {
        // The runtime and the seat's cells are emptied together, so both stand at zero tokens when
        // the error is reported.
        stage->lsa->reset((uint32_t) stage->seat_index);
        invalidate_seat(stage, mem);
        set_error(std::string(name) + ": " + e.what() + "; the seat was emptied: replay required");
        return false;
    }
}

// These adapters get the context back from the untyped user pointer, so they may only be paired
// with a table whose user is a rodiv_context, as context_seat_memory builds it.
bool ctx_has_memory(void * user) {
    return rodiv_get_memory((rodiv_context *) user) != nullptr;
}

int32_t ctx_pos_max(void * user, int32_t seq) {
    return rodiv_memory_seq_pos_max(rodiv_get_memory((rodiv_context *) user), seq);
}

bool ctx_seq_rm(void * user, int32_t seq, int32_t p0, int32_t p1) {
    return rodiv_memory_seq_rm(rodiv_get_memory((rodiv_context *) user), seq, p0, p1);
}

size_t ctx_state_size(void * user, int32_t seq, uint32_t flags) {
    return rodiv_state_seq_get_size_ext((rodiv_context *) user, seq, flags);
}

size_t ctx_state_get(void * user, uint8_t * dst, size_t size, int32_t seq, uint32_t flags) {
    return rodiv_state_seq_get_data_ext((rodiv_context *) user, dst, size, seq, flags);
}

size_t ctx_state_set(void * user, const uint8_t * src, size_t size, int32_t seq, uint32_t flags) {
    return rodiv_state_seq_set_data_ext((rodiv_context *) user, src, size, seq, flags);
}

} // namespace

// The initialiser is positional and must follow the field order of seat_memory_ops. The table
// borrows stage->ctx and must not be used after that context is gone.
seat_memory_ops context_seat_memory(dudavo_context * stage) {
    return seat_memory_ops{ ctx_has_memory, ctx_pos_max,   ctx_seq_rm, ctx_state_size,
                            ctx_state_get,  ctx_state_set, stage->ctx };
}

// The context is tested before cur_seat reads the stage. A seat that has ended reports
// DUDAVO_ERR_NO_SESSION even if the epoch is wrong too; a mismatch is reported only for an active
// seat.
int check_session(dudavo_context * stage, uint32_t epoch) {
    if (!stage || !stage->ctx) {
        set_error("eval: invalid ctx");
        return DUDAVO_ERR_INVALID;
    }
    const dudavo_context::seat & s = cur_seat(stage);
    if (!s.active) {
        set_error("eval: no active session");
        return DUDAVO_ERR_NO_SESSION;
    }
    if ((int) epoch != s.epoch) {
        set_error("eval: session epoch mismatch");
        return DUDAVO_ERR_EPOCH;
    }
    return DUDAVO_OK;
}

// The anchor describes positions within the list, so the two are reset together.
void clear_checkpoints(dudavo_context * stage) {
    dudavo_context::seat & s = cur_seat(stage);
    s.checkpoints.clear();
    s.checkpoint_anchor = 0;
}

rodiv_memory_recurrent * recurrent_memory(rodiv_memory_i * mem) { return rodiv_memory_recurrent_part(mem); }

namespace {

// Zeroes rows [a, b) of every state tensor of the memory.
void zero_state_rows(const rodiv_memory_recurrent & rec, uint64_t a, uint64_t b) {
    // One row belongs to one cell, nb[1] bytes apart. With a = 4, b = 8, 6 rows and nb[1] = 512,
    // end becomes 6 and 1024 bytes are cleared from offset 2048. The clamp also lets a caller pass
    // UINT64_MAX for "to the last row".
    for (const std::vector<dade_tensor *> * list : { &rec.r_l, &rec.s_l, &rec.p_l }) {
        for (dade_tensor * t : *list) {
            if (!t) {
                continue;
            }
            const uint64_t rows = (uint64_t) t->ne[1];
            const uint64_t end  = std::min(b, rows);
            if (a < end) {
                dade_backend_tensor_memset(t, 0, (size_t) (a * t->nb[1]), (size_t) ((end - a) * t->nb[1]));
            }
        }
    }
}

} // namespace

void clear_seat_memory(dudavo_context * stage) {
    // The attention runtime keeps its own index per seat; it has to return to zero along with the
    // cells, on both the single-seat and the shared path below.
    if (const lsa_state_ops * rt = seat_state_runtime(stage)) {
        rt->reset_seat(*stage->lsa, (uint32_t) stage->seat_index);
    }
    rodiv_memory_t mem = rodiv_get_memory(stage->ctx);
    // With a single seat no other sequence shares the memory, so all of it can be cleared at once
    // and the row-by-row zeroing below is not needed.
    if (stage->seats.size() == 1) {
        rodiv_memory_clear(mem, true);
        return;
    }
    rodiv_memory_seq_rm(mem, stage->seat_index, 0, -1);
    // A sequence that later takes a freed recurrent cell must start from
    // zero state, in the live block and in every rollback copy; the other
    // seats' cells stay as they are.
    rodiv_memory_recurrent * rec = recurrent_memory(mem);
    if (!rec || rec->cells.empty()) {
        return;
    }
    // Work still queued on the context could read or write these tensors, so it has to finish
    // before they are zeroed directly.
    rodiv_synchronize(stage->ctx);
    const uint64_t size   = rec->size;
    // The live block is followed by n_rs_seq rollback blocks of size rows each, so a cell's rows
    // lie size apart. With size 8 and n_rs_seq 2, cell 3 owns rows 3, 11 and 19.
    const uint64_t blocks = (uint64_t) rec->n_rs_seq + 1;
    const bool     any    = std::any_of(rec->cells.begin(), rec->cells.end(),
                                        [](const rodiv_memory_recurrent::mem_cell & c) { return !c.is_empty(); });
    // When every cell is free there is no other seat to spare, so the tensors are zeroed in full
    // instead of run by run.
    if (!any) {
        zero_state_rows(*rec, 0, UINT64_MAX);
        return;
    }
    const uint64_t n = rec->cells.size();
    // Walks over runs of free cells and zeroes each run in every block. With size 8 and two
    // blocks, free cells 2 to 4 give rows [2, 5) and [10, 13). Cells still in use are stepped
    // over, which keeps the other seats' state.
    for (uint64_t a = 0; a < n;) {
        if (!rec->cells[a].is_empty()) {
            ++a;
            continue;
        }
        uint64_t b = a;
        while (b < n && rec->cells[b].is_empty()) {
            ++b;
        }
        for (uint64_t k = 0; k < blocks; ++k) {
            zero_state_rows(*rec, a + k * size, b + k * size);
        }
        a = b;
    }
}

// Decides whether a trim to any position can be relied on: dudavo_supports_partial_rewind returns
// the opposite, and dudavo_set_recurrent_checkpoints grants checkpoints only when this is true.
bool stage_has_recurrent_layers(const dudavo_context * stage) {
    if (!stage || !stage->model) {
        return false;
    }
    const rodiv_model &   m = *stage->model;
    // the DeepSeek V4 memory's compressor windows roll back only as deep
    // as the context's rollback slots, as recurrent states do
    if (m.arch == LLM_ARCH_DEEPSEEK4 || m.arch == LLM_ARCH_DEEPSEEK41) {
        return true;
    }
    const uint32_t n = m.hparams.n_layer_all;
    for (uint32_t il = 0; il < n; ++il) {
        // The stage's bounds are compared with the execution position, while is_recr takes the
        // model's own layer index, so the two must not be swapped. layer_end is exclusive.
        const int pos = m.stage_exec_pos((int) il);
        if (pos >= stage->layer_start && pos < stage->layer_end && m.hparams.is_recr(il)) {
            return true;
        }
    }
    return false;
}

// Marks the saved MTP hidden row as not matching the main sequence. mtp_follow_rewind does not
// revive it by a partial rewind; mtp_reset makes it valid again.
void mtp_out_of_step(dudavo_context * stage) {
    stage->mtp_hidden_valid = false;
    stage->mtp_history_rows = 0;
}

void mtp_reset(dudavo_context * stage) {
    if (!stage->mtp_ctx) {
        return;
    }
    rodiv_memory_clear(rodiv_get_memory(stage->mtp_ctx), true);
    // An all-zero row is the defined start for an empty sequence, which is why the state counts as
    // valid afterwards.
    std::fill(stage->mtp_hidden.begin(), stage->mtp_hidden.end(), 0.0f);
    stage->mtp_history_rows   = 0;
    stage->mtp_hidden_valid   = true;
    stage->mtp_rejoin_pending = false;
}

void mtp_follow_rewind(dudavo_context * stage, int n) {
    if (!stage->mtp_ctx) {
        return;
    }
    // The MTP context holds its tokens in sequence 0, whichever seat is selected. The trim happens
    // even when the hidden row is already out of step.
    rodiv_memory_seq_rm(rodiv_get_memory(stage->mtp_ctx), 0, n, -1);
    if (!stage->mtp_hidden_valid) {
        return;
    }
    // No token precedes position 0, so there is no history row to go back to and the start state
    // is used.
    if (n == 0) {
        mtp_reset(stage);
        return;
    }
    // Index of the row for token n - 1, the last one kept, in a history that starts at
    // mtp_history_base. With base 100, 8 rows and n = 105, d is 4: row 4 becomes the hidden row
    // and 5 rows remain.
    const int d = n - stage->mtp_history_base - 1;
    if (d >= 0 && d < stage->mtp_history_rows) {
        const size_t w = (size_t) stage->mtp_row_width;
        std::copy(stage->mtp_history.begin() + (ptrdiff_t) (d * w), stage->mtp_history.begin() + (ptrdiff_t) ((d + 1) * w),
                  stage->mtp_hidden.begin());
        stage->mtp_history_rows = n - stage->mtp_history_base;
    } else {
        // The wanted row lies before or after the recorded window, so the hidden row cannot be
        // recovered from the history.
        mtp_out_of_step(stage);
    }
}

void maybe_checkpoint(dudavo_context * stage, int n_eval) {
    maybe_checkpoint_with(stage, context_seat_memory(stage), n_eval);
}

void maybe_checkpoint_with(dudavo_context * stage, const seat_memory_ops & mem, int n_eval) {
    if (stage->checkpoint_max <= 0 || stage->warming_up) {
        return;
    }
    dudavo_context::seat & s      = cur_seat(stage);
    const int32_t          seq    = stage->seat_index;
    const int              n_past = held_count(mem, seq);
    // Updated before the early return below, so evaluations too short for a checkpoint still reach
    // the anchor policy.
    s.checkpoint_anchor = dudavo_checkpoint_anchor_after_eval(s.checkpoint_anchor, n_past, n_eval,
                                                              stage->checkpoint_min_eval_tokens);
    if (n_past <= 0 || n_eval < stage->checkpoint_min_eval_tokens) {
        return;
    }
    // A stored position above the present count belongs to tokens no longer held. Removing it also
    // keeps the list sorted once the new one is appended.
    drop_checkpoints_above(s, n_past);
    try {
        const size_t size = mem.state_size(mem.user, seq, 1);
        if (size < 1 || size > kCheckpointBudget) {
            return;
        }
        dudavo_context::recurrent_checkpoint c;
        c.state.assign(size, 0);
        // A short write means an incomplete state; it is dropped before the list of checkpoints is
        // changed.
        if (mem.state_get(mem.user, c.state.data(), size, seq, 1) != size) {
            return;
        }
        c.pos = n_past;
        if (stage->mtp_ctx) {
            // The flag is stored beside the row so that a restore can tell a checkpoint taken
            // while the MTP state was out of step from one with a usable row.
            c.mtp_hidden_row_valid = stage->mtp_hidden_valid;
            if (c.mtp_hidden_row_valid) {
                c.mtp_hidden_row = stage->mtp_hidden;
            }
        }
        // Every slot is priced at the largest payload, old or new, so a state that grew can lower
        // the capacity below the number already stored.
        size_t per = checkpoint_bytes(c);
        for (const auto & o : s.checkpoints) {
            per = std::max(per, checkpoint_bytes(o));
        }
        const int capacity = dudavo_checkpoint_payload_capacity(stage->checkpoint_max, per, kCheckpointBudget);
        if (capacity == 0) {
            return;
        }
        const int n = (int) s.checkpoints.size();
        // Room for the new entry is made before any entry is removed, so the final push_back does
        // not need to allocate. With 3 stored and capacity 16 it reserves 4; with 16 stored it
        // stays at 16, since the loop below first brings the list to 15.
        s.checkpoints.reserve((size_t) std::max(n, std::min(n + 1, capacity)));
        std::vector<int> pos = checkpoint_positions(s);
        const int r = dudavo_checkpoint_place(pos.data(), n, n_past, capacity, (int) stage->checkpoint_spacing,
                                              s.checkpoint_anchor);
        // -1 means the new checkpoint replaces the newest, which needs a non-empty list; 0 or more
        // names the entry to remove; any other negative value removes nothing.
        if (r == -1) {
            s.checkpoints.pop_back();
        } else if (r >= 0) {
            s.checkpoints.erase(s.checkpoints.begin() + r);
        }
        // Leaves at most capacity - 1 entries so the new one fits. It is a loop because a lowered
        // capacity can require several evictions, and each erase shifts the indexes.
        while ((int) s.checkpoints.size() >= capacity) {
            pos = checkpoint_positions(s);
            const int e = dudavo_checkpoint_to_evict(pos.data(), (int) pos.size(), s.checkpoint_anchor);
            s.checkpoints.erase(s.checkpoints.begin() + e);
        }
        // Appending keeps the ascending order that drop_checkpoints_above and the restore path
        // rely on, as no stored position is above n_past.
        s.checkpoints.push_back(std::move(c));
    } catch (const std::bad_alloc &) {
        // Capture never fails the evaluation; the list stays as it was
        // after the last completed step.
    }
}

// The strict form of a rewind: it never falls back to a checkpoint. If the memory refuses the
// trim, the call fails and leaves the checkpoints and the anchor as they were.
int rewind_state_with(dudavo_context * stage, const seat_memory_ops & mem, int n_keep, uint32_t epoch) {
    const int st = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if (n_keep < 0) {
        set_error("rewind_state: n_keep must be >= 0");
        return DUDAVO_ERR_INVALID;
    }
    if (!mem.has_memory(mem.user)) {
        set_error("rewind_state: rodiv memory unavailable");
        return DUDAVO_ERR_FAILED;
    }
    const int32_t seq = stage->seat_index;
    if (!mem.seq_rm(mem.user, seq, n_keep, -1)) {
        set_error("rewind_state: rodiv_memory_seq_rm failed");
        return DUDAVO_ERR_FAILED;
    }
    dudavo_context::seat & s = cur_seat(stage);
    // Has to run before the drop, because the policy is given the count and newest position of the
    // list as it was before the rewind.
    s.checkpoint_anchor      = dudavo_checkpoint_anchor_after_rewind(
        s.checkpoint_anchor, (int) s.checkpoints.size(), s.checkpoints.empty() ? 0 : s.checkpoints.back().pos, n_keep);
    drop_checkpoints_above(s, n_keep);
    if (!lsa_follow_rewind(stage, mem, held_count(mem, seq), "rewind_state")) {
        return DUDAVO_ERR_FAILED;
    }
    // The seat may hold fewer tokens than n_keep: with 50 held and n_keep 80 the MTP state follows
    // to 50.
    mtp_follow_rewind(stage, std::min(held_count(mem, seq), n_keep));
    return DUDAVO_OK;
}

// On success out_kept tells the host where to resume, which may be below n_keep. With 500 tokens
// held, n_keep 300, a refused trim and checkpoints at 120, 260 and 400, the 400 is dropped, 260 is
// restored and out_kept is 260, so tokens from 260 on must be evaluated again.
int rewind_to_checkpoint_with(dudavo_context * stage, const seat_memory_ops & mem, int n_keep, uint32_t epoch,
                              int * out_kept) {
    if (!out_kept) {
        set_error("rewind_to_checkpoint: out_kept is required");
        return DUDAVO_ERR_INVALID;
    }
    *out_kept    = 0;
    const int st = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if (n_keep < 0) {
        set_error("rewind_to_checkpoint: n_keep must be >= 0");
        return DUDAVO_ERR_INVALID;
    }
    if (!mem.has_memory(mem.user)) {
        set_error("rewind_to_checkpoint: rodiv memory unavailable");
        return DUDAVO_ERR_FAILED;
    }
    const int32_t          seq = stage->seat_index;
    // A refusal is not yet an error here; it selects the checkpoint path further down.
    const bool             ok  = mem.seq_rm(mem.user, seq, n_keep, -1);
    dudavo_context::seat & s   = cur_seat(stage);
    s.checkpoint_anchor        = dudavo_checkpoint_anchor_after_rewind(
        s.checkpoint_anchor, (int) s.checkpoints.size(), s.checkpoints.empty() ? 0 : s.checkpoints.back().pos, n_keep);
    // Done whether or not the trim worked, so that back() is the newest checkpoint at or below
    // n_keep when it is needed.
    drop_checkpoints_above(s, n_keep);
    if (ok) {
        const int kept = std::min(held_count(mem, seq), n_keep);
        *out_kept      = kept;
        if (!lsa_follow_rewind(stage, mem, kept, "rewind_to_checkpoint")) {
            *out_kept = 0;
            return DUDAVO_ERR_FAILED;
        }
        mtp_follow_rewind(stage, kept);
        return DUDAVO_OK;
    }
    // No state has been written back at this point, so the seat is not invalidated and its session
    // stays active.
    if (s.checkpoints.empty()) {
        set_error("rewind_to_checkpoint: recurrent state cannot be trimmed to " + std::to_string(n_keep) +
                  " tokens and no checkpoint holds that many or fewer");
        return DUDAVO_ERR_FAILED;
    }
    const dudavo_context::recurrent_checkpoint & c = s.checkpoints.back();
    // Copied because invalidate_seat clears the list and leaves c dangling, while the error
    // messages still need the position.
    const int                                    cpos = c.pos;
    if (mem.state_set(mem.user, c.state.data(), c.state.size(), seq, 1) != c.state.size()) {
        invalidate_seat(stage, mem);
        set_error("rewind_to_checkpoint: restoring the checkpoint at " + std::to_string(cpos) + " tokens failed");
        return DUDAVO_ERR_FAILED;
    }
    // The restored state covers the part that could not be trimmed; cells past cpos may remain and
    // are removed now. The restore has to come first, since the memory refused a trim from its
    // later state.
    if (!mem.seq_rm(mem.user, seq, cpos, -1)) {
        invalidate_seat(stage, mem);
        set_error("rewind_to_checkpoint: trimming attention KV to " + std::to_string(cpos) + " tokens failed");
        return DUDAVO_ERR_FAILED;
    }
    *out_kept = cpos;
    if (!lsa_follow_rewind(stage, mem, cpos, "rewind_to_checkpoint")) {
        *out_kept = 0;
        return DUDAVO_ERR_FAILED;
    }
    if (stage->mtp_ctx) {
        rodiv_memory_seq_rm(rodiv_get_memory(stage->mtp_ctx), 0, cpos, -1);
        // c is still alive here because every path that clears the list has returned. The row is
        // taken only if it was valid at capture and the MTP state is in step now.
        if (c.mtp_hidden_row_valid && stage->mtp_hidden_valid) {
            stage->mtp_hidden = c.mtp_hidden_row;
        } else {
            stage->mtp_hidden_valid = false;
        }
        // The recorded rows belong to evaluations after another point, so a later rewind must not
        // pick one of them.
        stage->mtp_history_rows = 0;
    }
    return DUDAVO_OK;
}

extern "C" {

// Starts the selected seat from nothing, even if it was active. The epoch stored here is the one
// each later call must present to check_session.
int dudavo_begin_generation(dudavo_context * stage, uint64_t session_id, int epoch) {
    if (!stage || !stage->ctx) {
        set_error("begin_generation: invalid ctx");
        return DUDAVO_ERR_INVALID;
    }
    dudavo_context::seat & s = cur_seat(stage);
    s.snapshots.clear();
    s.checkpoints.clear();
    s.checkpoint_anchor = 0;
    s.active            = true;
    s.session_id        = session_id;
    s.epoch             = epoch;
    clear_seat_memory(stage);
    mtp_reset(stage);
    return DUDAVO_OK;
}

// Unlike dudavo_begin_generation, this leaves the seat without a session, so evaluations are
// refused until a new generation begins.
void dudavo_reset_state(dudavo_context * stage) {
    if (!stage || !stage->ctx) {
        return;
    }
    clear_seat_memory(stage);
    mtp_reset(stage);
    dudavo_context::seat & s = cur_seat(stage);
    s.snapshots.clear();
    s.checkpoints.clear();
    s.checkpoint_anchor = 0;
    s.active            = false;
}

// 1 means the stage has no layers that may refuse a trim. A missing stage or model gives 0, the
// cautious answer.
int dudavo_supports_partial_rewind(const dudavo_context * stage) {
    if (!stage || !stage->model) {
        return 0;
    }
    return stage_has_recurrent_layers(stage) ? 0 : 1;
}

int dudavo_set_recurrent_checkpoints(dudavo_context * stage, int max, int spacing, int min_eval_tokens) {
    if (!stage || !stage->ctx) {
        set_error("set_recurrent_checkpoints: invalid ctx");
        return DUDAVO_ERR_INVALID;
    }
    if (max < 0 || spacing < 0 || min_eval_tokens < 1) {
        set_error("set_recurrent_checkpoints: max and spacing must be >= 0, min_eval_tokens >= 1");
        return DUDAVO_ERR_INVALID;
    }
    // Runs after the arguments are checked, so a refused call keeps the existing checkpoints. The
    // limits are shared by the context, hence all seats are emptied.
    for (auto & s : stage->seats) {
        s.checkpoints.clear();
        s.checkpoint_anchor = 0;
    }
    int        capacity = 0;
    // A hot window smaller than the sequence's context leaves the capacity at 0, which turns
    // checkpoints off.
    const bool hot      = stage->kv_hot_window > 0 && (uint32_t) stage->kv_hot_window < rodiv_n_ctx_seq(stage->ctx);
    if (stage_has_recurrent_layers(stage) && !hot) {
        capacity = std::min(max, kCheckpointsPerSeat);
        // As many checkpoints as the 2 GiB per-seat budget holds of the
        // recurrent rows and a full window.
        uint64_t fixed = 0, per_token = 0, cells = 0, window_per_token = 0, window_cells = 0;
        if (capacity > 0 && dudavo_state_size_model(stage, &fixed, &per_token, &cells) == DUDAVO_OK && fixed > 0) {
            uint64_t window = 0;
            if (dudavo_state_size_window(stage, &window_per_token, &window_cells) == DUDAVO_OK) {
                window = window_cells * window_per_token;
            }
            // With 300 MiB fixed and a 100 MiB window, 2048 / 400 allows 5, so a request for 8
            // becomes 5. If one checkpoint exceeds the budget the result is 0. The comparison
            // stays in 64 bits, so the cast happens only when the value is small.
            const uint64_t fit = kCheckpointBudget / (fixed + window);
            if (fit < (uint64_t) capacity) {
                capacity = (int) fit;
            }
        }
    }
    // May be lower than the requested max, or 0, and the call still succeeds;
    // dudavo_recurrent_checkpoint_capacity reports what was granted.
    stage->checkpoint_max             = capacity;
    stage->checkpoint_spacing         = (unsigned) spacing;
    stage->checkpoint_min_eval_tokens = min_eval_tokens;
    return DUDAVO_OK;
}

int dudavo_recurrent_checkpoint_capacity(const dudavo_context * stage) {
    return stage ? stage->checkpoint_max : 0;
}

int dudavo_recurrent_checkpoint_usage(dudavo_context * stage, uint64_t * seat_bytes, uint64_t * context_bytes,
                                      int32_t * count) {
    if (!stage || !seat_bytes || !context_bytes || !count) {
        set_error("recurrent_checkpoint_usage: context and outputs required");
        return DUDAVO_ERR_INVALID;
    }
    uint64_t all = 0, mine = 0;
    // seat_bytes is a part of context_bytes, not an addition to it: the selected seat's
    // checkpoints count in both sums.
    for (size_t i = 0; i < stage->seats.size(); ++i) {
        for (const auto & c : stage->seats[i].checkpoints) {
            all += checkpoint_bytes(c);
            if ((int) i == stage->seat_index) {
                mine += checkpoint_bytes(c);
            }
        }
    }
    *count         = (int32_t) cur_seat(stage).checkpoints.size();
    *context_bytes = all;
    *seat_bytes    = mine;
    return DUDAVO_OK;
}

int dudavo_rewind_state(dudavo_context * stage, int n_keep, uint32_t epoch) {
    // context_seat_memory reads the stage, so a missing stage or context is turned into an error
    // by check_session first.
    if (!stage || !stage->ctx) {
        return check_session(stage, epoch);
    }
    return rewind_state_with(stage, context_seat_memory(stage), n_keep, epoch);
}

int dudavo_rewind_to_checkpoint(dudavo_context * stage, int n_keep, uint32_t epoch, int * out_kept) {
    if (!out_kept) {
        set_error("rewind_to_checkpoint: out_kept is required");
        return DUDAVO_ERR_INVALID;
    }
    if (!stage || !stage->ctx) {
        *out_kept = 0;
        return check_session(stage, epoch);
    }
    return rewind_to_checkpoint_with(stage, context_seat_memory(stage), n_keep, epoch, out_kept);
}

} // extern "C"
