// Seat state as a stream: the export stream hands the portable image to a
// write callback piece by piece, the import stream pulls it from a read
// callback, and the sink export hands small pieces as bytes and tensor
// ranges as references the caller fetches itself.
//
// Tensor ranges in host memory are handed to the callbacks (and filled by
// them) in place, in the same pieces of at most 8 MiB; device ranges pass
// through the staging buffer.
//
// The image is the magic, four zero bytes, the memory's section of the seat
// and, on stages with an attention profile, that profile's section. A failed
// import never leaves half a state behind: the seat is emptied (its
// recurrent rows zeroed too), its checkpoints dropped and the drafter's
// history forgotten, so nothing partly read is ever evaluated.

#include "stage_state_io.h"

#include "dade-backend.h"
#include "dade.h"
#include "rodiv-memory.h"
#include "rodiv.h"
#include "stage_context.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

constexpr uint32_t kStateMagic = 0xAF143CD8u;

const uint8_t kMagicBytes[4] = { 0xD8, 0x3C, 0x14, 0xAF };
const uint8_t kZeroWord[4]   = { 0, 0, 0, 0 };

// The image's header and the seat's sections, in image order.
void write_seat(dudavo_context * stage, rodiv_io_write_i & io) {
    io.write(kMagicBytes, 4);
    io.write(kZeroWord, 4);
    rodiv_memory_i * mem = rodiv_get_memory(stage->ctx);
    mem->state_write(io, stage->seat_index, 0);
    if (const lsa_state_ops * rt = seat_state_runtime(stage)) {
        rt->write_state(*stage->lsa, io, (uint32_t) stage->seat_index, (uint32_t) seq_tokens(stage));
    }
}

} // namespace

const lsa_state_ops * seat_state_runtime(const dudavo_context * stage) {
    return stage && stage->lsa ? stage->lsa_state : nullptr;
}

void mtp_forget_seat(dudavo_context * stage) {
    if (stage->mtp_ctx) {
        rodiv_memory_seq_rm(rodiv_get_memory(stage->mtp_ctx), 0, -1, -1);
        if (stage->mtp_hidden_valid) {
            mtp_reset(stage);
        }
    }
    stage->mtp_hidden_valid = false;
    stage->mtp_history_rows = 0;
}

void StateStreamWriter::write(const void * src, size_t size) {
    if (size > 0 && write_(user_, (const uint8_t *) src, size) == 0) {
        throw std::runtime_error("the state writer stopped");
    }
    n_bytes_ += size;
}

namespace {

// The tensor's bytes when they live in host memory (the callback may read
// them there, with no staging copy); null for device memory.
uint8_t * host_bytes(const dade_tensor * tensor) {
    return tensor->buffer && dade_backend_buffer_is_host(tensor->buffer) ? (uint8_t *) tensor->data : nullptr;
}

} // namespace

void StateStreamWriter::write_tensor(const dade_tensor * tensor, size_t offset, size_t size) {
    uint8_t * host = host_bytes(tensor);
    for (size_t done = 0; done < size;) {
        const size_t piece = std::min(size - done, kStateStagingMax);
        if (host) {
            write(host + offset + done, piece);
        } else {
            if (staging_.size() < piece) {
                staging_.resize(piece);
            }
            dade_backend_tensor_get(tensor, staging_.data(), offset + done, piece);
            write(staging_.data(), piece);
        }
        done += piece;
    }
}

void StateStreamReader::refuse(const char * text) {
    if (refusal_.empty()) {
        refusal_ = text;
    }
    throw std::runtime_error(text);
}

void StateStreamReader::read(void * dst, size_t size) {
    if (total_ - n_bytes_ < size) {
        refuse("the state stream is shorter than the state");
    }
    if (size > 0 && read_(user_, (uint8_t *) dst, size) == 0) {
        refuse("the state reader stopped");
    }
    n_bytes_ += size;
}

void StateStreamReader::read_tensor(dade_tensor * tensor, size_t offset, size_t size) {
    // The whole range is checked against the declared total before any of
    // it is asked for.
    if (total_ - n_bytes_ < size) {
        refuse("the state stream is shorter than the state");
    }
    if (offset > dade_nbytes(tensor) || size > dade_nbytes(tensor) - offset) {
        refuse("a tensor range lies outside its tensor");
    }
    uint8_t * host = host_bytes(tensor);
    for (size_t done = 0; done < size;) {
        const size_t piece = std::min(size - done, kStateStagingMax);
        if (host) {
            read(host + offset + done, piece);
        } else {
            if (staging_.size() < piece) {
                staging_.resize(piece);
            }
            read(staging_.data(), piece);
            dade_backend_tensor_set(tensor, staging_.data(), offset + done, piece);
        }
        done += piece;
    }
}

void StateSinkWriter::write(const void * src, size_t size) {
    if (size > 0 && sink_.write(sink_.user, (const uint8_t *) src, size) == 0) {
        throw std::runtime_error("the state writer stopped");
    }
    n_bytes_ += size;
}

void StateSinkWriter::write_tensor(const dade_tensor * tensor, size_t offset, size_t size) {
    if (sink_.write_tensor(sink_.user, dade_get_name(tensor), tensor, offset, size) == 0) {
        throw std::runtime_error("the state writer stopped");
    }
    n_bytes_ += size;
}

namespace {

// Reads the image into the seat; the failure text, empty on success.
std::string read_seat(dudavo_context * stage, dudavo_state_read_fn read, void * user, uint64_t size) {
    StateStreamReader io(read, user, size);
    try {
        uint32_t word = 0;
        io.read(&word, 4);
        if (word != kStateMagic) {
            throw std::runtime_error("wrong sequence state magic");
        }
        io.read(&word, 4);
        rodiv_get_memory(stage->ctx)->state_read(io, stage->seat_index, 0);
        const std::string outside = imported_positions_refusal(stage);
        if (!outside.empty()) {
            return outside;
        }
        if (const lsa_state_ops * rt = seat_state_runtime(stage)) {
            rt->read_state(*stage->lsa, io, size - (uint64_t) io.n_bytes(), (uint32_t) stage->seat_index,
                           (uint32_t) seq_tokens(stage));
        }
    } catch (const std::exception & e) {
        if (!io.refusal().empty()) {
            return io.refusal();
        }
        const std::string what = e.what();
        return what.empty() ? std::string("the state could not be read") : what;
    }
    if ((uint64_t) io.n_bytes() != size) {
        return "read " + std::to_string((uint64_t) io.n_bytes()) + " of " + std::to_string(size) + " bytes";
    }
    return std::string();
}

} // namespace

std::string imported_positions_refusal(const dudavo_context * stage) {
    const int32_t last = rodiv_memory_seq_pos_max(rodiv_get_memory(stage->ctx), stage->seat_index);
    if (last < stage->n_ctx) {
        return std::string();
    }
    return "the state holds position " + std::to_string(last) + ", past the stage's " +
           std::to_string(stage->n_ctx) + " positions";
}

void forget_seat_state(dudavo_context * stage) {
    clear_seat_memory(stage);
    clear_checkpoints(stage);
    mtp_forget_seat(stage);
}

extern "C" {

int dudavo_state_export_stream(dudavo_context * stage, uint32_t epoch, dudavo_state_write_fn write, void * user,
                               uint64_t * out_written) {
    const int st = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if (!write || !out_written) {
        set_error("state_export_stream: write and out_written are required");
        return DUDAVO_ERR_INVALID;
    }
    *out_written = 0;
    if (!rodiv_get_memory(stage->ctx)) {
        set_error("state_export_stream: sequence state unavailable");
        return DUDAVO_ERR_FAILED;
    }
    rodiv_synchronize(stage->ctx);
    try {
        StateStreamWriter io(write, user);
        write_seat(stage, io);
        *out_written = (uint64_t) io.n_bytes();
    } catch (const std::exception & e) {
        set_error(std::string("state_export_stream: ") + e.what());
        return DUDAVO_ERR_FAILED;
    }
    return DUDAVO_OK;
}

int dudavo_state_import_stream(dudavo_context * stage, uint32_t epoch, dudavo_state_read_fn read, void * user,
                               uint64_t size) {
    const int st = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if (!read) {
        set_error("state_import_stream: read is required");
        return DUDAVO_ERR_INVALID;
    }
    if (size == 0) {
        set_error("state_import_stream: portable sequence state cannot be empty");
        return DUDAVO_ERR_INVALID;
    }
    if (!rodiv_get_memory(stage->ctx)) {
        set_error("state_import_stream: sequence state unavailable");
        return DUDAVO_ERR_FAILED;
    }
    clear_checkpoints(stage);
    rodiv_synchronize(stage->ctx);
    rodiv_memory_seq_rm(rodiv_get_memory(stage->ctx), stage->seat_index, -1, -1);
    const std::string failure = read_seat(stage, read, user, size);
    mtp_forget_seat(stage);
    if (failure.empty()) {
        return DUDAVO_OK;
    }
    forget_seat_state(stage);
    if (const lsa_state_ops * rt = seat_state_runtime(stage)) {
        rt->reset_seat(*stage->lsa, (uint32_t) stage->seat_index);
        dudavo_context::seat & s = selected_seat(stage);
        s.snapshots.clear();
        s.active = false;
    }
    set_error("state_import_stream: " + failure);
    return DUDAVO_ERR_FAILED;
}

int dudavo_state_export_sink(dudavo_context * stage, uint32_t epoch, const dudavo_state_sink * sink) {
    const int st = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if (!sink || !sink->write || !sink->write_tensor) {
        set_error("state_export_sink: a sink with write and write_tensor is required");
        return DUDAVO_ERR_INVALID;
    }
    if (!rodiv_get_memory(stage->ctx)) {
        set_error("state_export_sink: sequence state unavailable");
        return DUDAVO_ERR_FAILED;
    }
    rodiv_synchronize(stage->ctx);
    try {
        StateSinkWriter io(*sink);
        write_seat(stage, io);
    } catch (const std::exception & e) {
        set_error(std::string("state_export_sink: ") + e.what());
        return DUDAVO_ERR_FAILED;
    }
    return DUDAVO_OK;
}

void dudavo_state_fetch(const dade_tensor * tensor, void * dst, uint64_t offset, uint64_t size) {
    if (!tensor || !dst || size == 0) {
        return;
    }
    const uint64_t n = (uint64_t) dade_nbytes(tensor);
    if (offset > n || size > n - offset) {
        set_error("state_fetch: range " + std::to_string(offset) + " + " + std::to_string(size) +
                  " lies outside the tensor's " + std::to_string(n) + " bytes");
        return;
    }
    dade_backend_tensor_get(tensor, dst, (size_t) offset, (size_t) size);
}

} // extern "C"
