// Seat state kept in three ways: numbered in-memory snapshots of the seat
// (save, restore, drop), the portable image copied into or out of a
// caller's buffer (export, import), and the size figures of one seat's
// state that the worker reports and the checkpoint budget uses.
//
// A stage without an attention-profile runtime lets the core write and
// read the whole image; with a runtime the buffer forms run through the
// state streams, so the profile's section follows the memory's. Every failed
// import or restore empties the seat before it reports, whatever the core
// left of a half-read state.

#include "dade.h"
#include "rodiv-context.h"
#include "rodiv-memory-recurrent.h"
#include "rodiv-model.h"
#include "rodiv.h"
#include "stage_context.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

// The core answers 0 when it has no image to give for this seat, so the callers treat 0 as a
// failure and not as an empty state.
size_t core_size(dudavo_context * stage) {
    return rodiv_state_seq_get_size_ext(stage->ctx, stage->seat_index, 0);
}

// Write cursor over a caller's buffer. `used` never passes `capacity`, which keeps the subtraction
// in buffer_write from wrapping.
struct buffer_out {
    uint8_t * data;
    uint64_t  capacity;
    uint64_t  used;
};

int buffer_write(void * user, const uint8_t * data, size_t length) {
    buffer_out & b = *static_cast<buffer_out *>(user);
    // Compared by subtraction because `used + length` could overflow. With capacity 100 and used
    // 90, a length of 11 is refused, nothing is copied and `used` stays 90; a length of 10 just
    // fits.
    if (length > b.capacity - b.used) {
        return 0;
    }
    memcpy(b.data + b.used, data, length);
    b.used += length;
    return 1;
}

struct buffer_in {
    const uint8_t * data;
    uint64_t        size;
    uint64_t        used;
};

// The reading twin of buffer_write: it hands out the whole piece or answers 0 and leaves the
// cursor where it was, so a source that is too short is never read past its end.
int buffer_read(void * user, uint8_t * dst, size_t length) {
    buffer_in & b = *static_cast<buffer_in *>(user);
    if (length > b.size - b.used) {
        return 0;
    }
    memcpy(dst, b.data + b.used, length);
    b.used += length;
    return 1;
}

// The KV hot window is active: set and smaller than the seat's cells.
bool hot_window_active(const dudavo_context * stage) {
    // The sign test has to come first, since an unset window of 0 would pass the unsigned
    // comparison. With 4096 cells per sequence a window of 1024 is active, while one of 4096 is
    // not, as it would limit nothing.
    return stage->kv_hot_window > 0 && (uint32_t) stage->kv_hot_window < rodiv_n_ctx_seq(stage->ctx);
}

// A layer that keeps only a sliding window of tokens (inkling2 classes only).
bool window_layer(const rodiv_model & m, uint32_t il) {
    const rodiv_hparams & hp = m.hparams;
    return (m.arch == LLM_ARCH_INKLING2 || m.arch == LLM_ARCH_INKLING2_LOOP) && hp.swa_type != RODIV_SWA_TYPE_NONE &&
           hp.n_swa != 0 && hp.is_swa(il);
}

// K and V rows of one position of layer il as the cache stores them (the
// latent-attention cache keeps no V).
uint64_t kv_row_bytes(const dudavo_context * stage, uint32_t il) {
    // Types come from the stage and widths from the layer, so two layers of one model can differ.
    // If the K and V rows take 2048 bytes each, the result is 4096, or 2048 under latent
    // attention.
    const rodiv_hparams & hp = stage->model->hparams;
    uint64_t              b  = dade_row_size((dade_type) stage->type_k, hp.n_embd_k_gqa(il));
    if (!hp.is_mla()) {
        b += dade_row_size((dade_type) stage->type_v, hp.n_embd_v_gqa(il));
    }
    return b;
}

bool in_stage(const dudavo_context * stage, uint32_t il) {
    // The range is tested on the layer's execution position, not on its index, and is half open:
    // with layer_start 8 and layer_end 16, position 8 belongs to the stage and position 16 does
    // not.
    const int pos = stage->model->stage_exec_pos((int) il);
    return pos >= stage->layer_start && pos < stage->layer_end;
}

// Shared by import and restore for a stage without a runtime; `name` only prefixes the error text.
// The seat's former state is gone from the first line on, so a failure cannot bring it back.
int core_import(dudavo_context * stage, const uint8_t * data, uint64_t size, const char * name) {
    rodiv_memory_seq_rm(rodiv_get_memory(stage->ctx), stage->seat_index, -1, -1);
    // The core must consume exactly `size` bytes. An image of 1000 bytes of which it takes 990 is
    // refused just like one it cannot read at all.
    if (rodiv_state_seq_set_data_ext(stage->ctx, data, (size_t) size, stage->seat_index, 0) != size) {
        forget_seat_state(stage);
        set_error(std::string(name) + ": rodiv_state_seq_set_data_ext failed");
        return DUDAVO_ERR_FAILED;
    }
    // The positions can only be checked once the image is in the seat, so a refusal here has to
    // empty a seat that was read without error. An empty string means accepted.
    const std::string outside = imported_positions_refusal(stage);
    if (!outside.empty()) {
        forget_seat_state(stage);
        set_error(std::string(name) + ": " + outside);
        return DUDAVO_ERR_FAILED;
    }
    return DUDAVO_OK;
}

} // namespace

extern "C" {

int dudavo_state_export_size(dudavo_context * stage, uint32_t epoch, uint64_t * out_size) {
    const int st = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if (!out_size) {
        set_error("state_export_size: out_size is required");
        return DUDAVO_ERR_INVALID;
    }
    *out_size = core_size(stage);
    // Tested before the runtime's bytes are added; afterwards a missing core state would be hidden
    // behind a non-zero sum.
    if (*out_size == 0) {
        set_error("state_export_size: sequence state unavailable");
        return DUDAVO_ERR_FAILED;
    }
    if (const lsa_state_ops * rt = seat_state_runtime(stage)) {
        *out_size += rt->serialized_bytes(*stage->lsa, (uint32_t) stage->seat_index);
    }
    return DUDAVO_OK;
}

// Once `out_written` is known to be usable it is zeroed, so later refusals in this function leave
// 0 there. The size is worked out before the buffer is judged, and a buffer that is too small is
// refused before anything is written to it.
int dudavo_state_export(dudavo_context * stage, uint8_t * out, uint64_t capacity, uint32_t epoch,
                        uint64_t * out_written) {
    const int st = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if (!out_written) {
        set_error("state_export: out_written is required");
        return DUDAVO_ERR_INVALID;
    }
    *out_written = 0;
    // With a runtime the image is core state plus the runtime's section, so the size must come
    // from dudavo_state_export_size; core_size alone would accept a buffer too short for the
    // second part.
    if (seat_state_runtime(stage)) {
        uint64_t  size = 0;
        const int s    = dudavo_state_export_size(stage, epoch, &size);
        if (s != DUDAVO_OK) {
            return s;
        }
        if (!out || capacity < size) {
            set_error("state_export: out buffer too small");
            return DUDAVO_ERR_RANGE;
        }
        buffer_out b{ out, capacity, 0 };
        return dudavo_state_export_stream(stage, epoch, buffer_write, &b, out_written);
    }
    const uint64_t size = core_size(stage);
    if (size == 0) {
        set_error("state_export: sequence state unavailable");
        return DUDAVO_ERR_FAILED;
    }
    if (!out) {
        set_error("state_export: out is required for non-empty state");
        return DUDAVO_ERR_INVALID;
    }
    if (capacity < size) {
        set_error("state_export: out buffer too small");
        return DUDAVO_ERR_RANGE;
    }
    // The core is told the full capacity but must write exactly the size it announced; any other
    // count is a failure, and `out_written` stays 0.
    if (rodiv_state_seq_get_data_ext(stage->ctx, out, (size_t) capacity, stage->seat_index, 0) != size) {
        set_error("state_export: rodiv_state_seq_get_data_ext failed");
        return DUDAVO_ERR_FAILED;
    }
    *out_written = size;
    return DUDAVO_OK;
}

int dudavo_state_import(dudavo_context * stage, const uint8_t * data, uint64_t size, uint32_t epoch) {
    const int st = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if (size == 0) {
        set_error("state_import: portable sequence state cannot be empty");
        return DUDAVO_ERR_INVALID;
    }
    if (!data) {
        set_error("state_import: data is required for non-empty state");
        return DUDAVO_ERR_INVALID;
    }
    if (seat_state_runtime(stage)) {
        // `size` serves twice: as the bound of the cursor and as the total declared to the stream
        // import.
        buffer_in b{ data, size, 0 };
        return dudavo_state_import_stream(stage, epoch, buffer_read, &b, size);
    }
    // Checkpoints go before the import because core_import discards the seat's history whether or
    // not it succeeds. For the same reason the MTP state is forgotten on both outcomes, and only
    // then is the import's status returned.
    clear_checkpoints(stage);
    const int s = core_import(stage, data, size, "state_import");
    mtp_forget_seat(stage);
    return s;
}

int dudavo_state_save(dudavo_context * stage, int slot, uint32_t epoch) {
    const int st = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if (slot < 0) {
        set_error("state_save: slot must be >= 0");
        return DUDAVO_ERR_INVALID;
    }
    // The image is built in a local vector and reaches the slot only when complete, so a failed
    // save leaves an earlier snapshot in that slot as it was.
    std::vector<uint8_t> image;
    if (!seat_state_runtime(stage)) {
        const size_t size = core_size(stage);
        if (size == 0) {
            set_error("state_save: sequence state unavailable");
            return DUDAVO_ERR_FAILED;
        }
        image.assign(size, 0);
        if (rodiv_state_seq_get_data_ext(stage->ctx, image.data(), size, stage->seat_index, 0) != size) {
            set_error("state_save: rodiv_state_seq_get_data_ext failed");
            return DUDAVO_ERR_FAILED;
        }
    } else {
        uint64_t size = 0;
        int      s    = dudavo_state_export_size(stage, epoch, &size);
        if (s != DUDAVO_OK) {
            return s;
        }
        image.assign((size_t) size, 0);
        uint64_t written = 0;
        s                = dudavo_state_export(stage, image.data(), size, epoch, &written);
        if (s != DUDAVO_OK) {
            return s;
        }
    }
    // Saving to a slot already in use replaces its snapshot. Slots are keys, not positions, so
    // slot 7 can be saved without slots 0 to 6.
    selected_seat(stage).snapshots[slot] = std::move(image);
    return DUDAVO_OK;
}

int dudavo_state_restore(dudavo_context * stage, int slot, uint32_t epoch) {
    const int st = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if (slot < 0) {
        set_error("state_restore: slot must be >= 0");
        return DUDAVO_ERR_INVALID;
    }
    dudavo_context::seat & s  = selected_seat(stage);
    const auto             it = s.snapshots.find(slot);
    if (it == s.snapshots.end()) {
        set_error("state_restore: unknown slot");
        return DUDAVO_ERR_INVALID;
    }
    // A reference into the seat's snapshot map, not a copy: nothing called while the image is
    // being read may erase or replace this slot. The snapshot is not consumed, so the same slot
    // can be restored again.
    const std::vector<uint8_t> & image = it->second;
    if (seat_state_runtime(stage)) {
        return dudavo_state_import(stage, image.data(), image.size(), epoch);
    }
    const int r = core_import(stage, image.data(), image.size(), "state_restore");
    if (r != DUDAVO_OK) {
        return r;
    }
    // The seat's checkpoints were taken on whatever history the seat ran
    // since the snapshot; none of them need belong to the restored one, so
    // none is kept for a later checkpoint rewind.
    clear_checkpoints(stage);
    // Must follow the import, so that seq_tokens describes the restored sequence and not the one
    // it replaced.
    mtp_follow_rewind(stage, seq_tokens(stage));
    // The hidden state and history rows held so far were produced before the restore, so they are
    // marked unusable.
    stage->mtp_hidden_valid = false;
    stage->mtp_history_rows = 0;
    return DUDAVO_OK;
}

int dudavo_state_drop(dudavo_context * stage, int slot, uint32_t epoch) {
    const int st = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if (slot < 0) {
        set_error("state_drop: slot must be >= 0");
        return DUDAVO_ERR_INVALID;
    }
    // Erasing an absent key does nothing, so dropping an unknown slot succeeds, whereas restoring
    // one is an error.
    selected_seat(stage).snapshots.erase(slot);
    return DUDAVO_OK;
}

// Splits the seat's state into bytes that do not grow with the tokens and bytes per token. For a
// recurrent layer with rows of 100 and 200 bytes plus two attention layers of 4096 bytes per
// position, it gives 300 fixed and 8192 per token. It takes no epoch and changes nothing in the
// stage.
int dudavo_state_size_model(const dudavo_context * stage, uint64_t * out_fixed_bytes, uint64_t * out_bytes_per_token,
                            uint64_t * out_max_cells) {
    if (!out_fixed_bytes || !out_bytes_per_token || !out_max_cells) {
        set_error("state_size_model: outputs are required");
        return DUDAVO_ERR_INVALID;
    }
    *out_fixed_bytes = *out_bytes_per_token = *out_max_cells = 0;
    if (!stage || !stage->ctx || !stage->model) {
        set_error("state_size_model: stage not loaded");
        return DUDAVO_ERR_INVALID;
    }
    const rodiv_model &            m     = *stage->model;
    const rodiv_hparams &          hp    = m.hparams;
    const rodiv_memory_recurrent * rec   = recurrent_memory(rodiv_get_memory(stage->ctx));
    const bool                     hot   = hot_window_active(stage);
    const uint64_t                 row_r = dade_row_size(DADE_TYPE_F32, hp.n_embd_r());
    const uint64_t                 row_s = dade_row_size(DADE_TYPE_F32, hp.n_embd_s());
    uint64_t                       fixed = 0, per_token = 0;
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        if (!in_stage(stage, il)) {
            continue;
        }
        // A recurrent layer costs one R and one S row however long the sequence is, and skips the
        // per-token part.
        if (hp.is_recr(il)) {
            fixed += row_r + row_s;
            continue;
        }
        // Sliding-window layers are left out here because dudavo_state_size_window reports them
        // with their own cell count. Under an active hot window that function reports zeros, so
        // they are counted here instead; changing one condition without the other would count them
        // twice or not at all.
        if (hp.has_kv(il) && (!window_layer(m, il) || hot)) {
            per_token += kv_row_bytes(stage, il);
        }
        // A layer that is not recurrent can still own an R tensor in the recurrent memory; it then
        // adds that row but no S row. The index is checked against `r_l` before it is used.
        if (rec && il < rec->r_l.size() && rec->r_l[il]) {
            fixed += row_r;
        }
    }
    if (const lsa_state_ops * rt = seat_state_runtime(stage)) {
        per_token += rt->bytes_per_token(*stage->lsa);
    }
    const uint32_t cells = rodiv_n_ctx_seq(stage->ctx);
    *out_fixed_bytes     = fixed;
    *out_bytes_per_token = per_token;
    *out_max_cells       = hot ? (uint64_t) stage->kv_hot_window : (uint64_t) cells;
    return DUDAVO_OK;
}

int dudavo_state_size_window(const dudavo_context * stage, uint64_t * out_window_bytes_per_token,
                             uint64_t * out_window_cells) {
    if (!out_window_bytes_per_token || !out_window_cells) {
        set_error("state_size_window: outputs are required");
        return DUDAVO_ERR_INVALID;
    }
    *out_window_bytes_per_token = *out_window_cells = 0;
    if (!stage || !stage->ctx || !stage->model) {
        set_error("state_size_window: stage not loaded");
        return DUDAVO_ERR_INVALID;
    }
    const rodiv_model &   m  = *stage->model;
    const rodiv_hparams & hp = m.hparams;
    // The zeros already stored are the answer: dudavo_state_size_model has put these layers into
    // its own per-token figure.
    if (hot_window_active(stage)) {
        return DUDAVO_OK;
    }
    uint64_t per_token = 0;
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        // Two window layers of 4096 bytes with `n_swa` 512 give 8192 bytes per token and 512
        // cells. When no layer qualifies both figures are 0, so a cell count never appears without
        // bytes to go with it.
        if (in_stage(stage, il) && !hp.is_recr(il) && hp.has_kv(il) && window_layer(m, il)) {
            per_token += kv_row_bytes(stage, il);
        }
    }
    *out_window_bytes_per_token = per_token;
    *out_window_cells           = per_token > 0 ? hp.n_swa : 0;
    return DUDAVO_OK;
}

} // extern "C"
