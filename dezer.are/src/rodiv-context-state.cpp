// Saved states of a context: the whole-context state as a buffer or session
// file and the state of one sequence as a buffer or sequence file, written
// around the memory's own state.
#include "atomic_write.h"
#include "rodiv-context.h"

#include "rodiv-arch.h"
#include "rodiv-impl.h"
#include "rodiv-mmap.h"
#include "rodiv-state-io.h"
#include "rodiv-model.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace {

// Serializes a context, or one of its sequences, through interchangeable writers and readers, so
// one routine per direction serves size counting, host buffers, device-staged buffers and files.
// The data routines pass the stream to the memory module, and the methods around them add headers
// and checks. Writing and reading must keep the same field order, since the stream carries no
// field names. A restore that fails once the memory has begun to read removes what it wrote. The
// public functions at the end mostly synchronize the context first and turn exceptions from the
// file methods into false or 0.
constexpr uint32_t SESSION_MAGIC   = 0x6767736Eu;
constexpr uint32_t SESSION_VERSION = 11;
constexpr uint32_t SEQ_MAGIC       = 0x67677371u;
constexpr uint32_t SEQ_VERSION     = 4;
constexpr uint32_t SEQ_BUF_MAGIC   = 0xAF143CD8u;

// A restore that failed half-way leaves no half-restored sequence behind.
// Only failures after the memory began to read call this: a file or buffer
// refused on its header (magic, architecture, token count) leaves the memory
// as it was.
void clear_after_failed_restore(rodiv_context & ctx, rodiv_seq_id seq_id) {
    if (!ctx.memory) {
        return;
    }
    // A negative id stands for the whole memory, matching the -1 that state_read_data passes; any
    // other id removes that sequence alone and leaves the others in place.
    if (seq_id < 0) {
        ctx.memory->clear(true);
    } else {
        ctx.memory->seq_rm(seq_id, -1, -1);
    }
}

// Writes through the shared atomic writer: the file replaces path only when
// every write, the final flush and the sync went through, so a failed or
// killed save never leaves a truncated file in place of a good one, nor a
// temporary beside it.
struct atomic_file {
    // The order of these two members matters: file wraps the stream owned by out, and since
    // members are destroyed in reverse order, the wrapper goes before the stream.
    atomic_write::File          out;
    std::unique_ptr<rodiv_file> file;

    explicit atomic_file(const char * p) : out(p) {
        // Throws when the target cannot be opened, using the writer's own message if it has one.
        // The public save functions catch this and report failure.
        if (!out.ok() || !out.stream()) {
            throw std::runtime_error(out.error().empty() ? format("failed to open %s", p) : out.error());
        }
        file = std::make_unique<rodiv_file>(out.stream());
    }
    void commit() {
        // The wrapper is dropped before the commit, so nothing may use file afterwards. A caller
        // that needs the position has to ask for it first, as state_seq_save_file does.
        file.reset();
        if (!out.commit()) {
            throw std::runtime_error(out.error());
        }
    }
};

}  // namespace

// The architecture name goes first, so that a reader can refuse a state of another model before it
// touches the memory. Without a memory module the name is the entire state. The result is the
// writer's byte count.
size_t rodiv_context::state_write_data(rodiv_io_write_i & io) {
    RODIV_LOG_DEBUG("%s: writing state\n", __func__);
    RODIV_LOG_DEBUG("%s: - writing model info\n", __func__);
    io.write_string(llm_arch_name(model.arch));
    if (memory) {
        RODIV_LOG_DEBUG("%s: - writing memory module\n", __func__);
        memory->state_write(io, -1, 0);
    }
    return io.n_bytes();
}

size_t rodiv_context::state_read_data(rodiv_io_read_i & io) {
    RODIV_LOG_DEBUG("%s: reading state\n", __func__);
    RODIV_LOG_DEBUG("%s: - reading model info\n", __func__);
    std::string arch;
    io.read_string(arch);
    const std::string expected = llm_arch_name(model.arch);
    // This check comes before the memory reads anything, so a mismatch leaves the present contents
    // intact.
    if (arch != expected) {
        throw std::runtime_error(format("wrong model arch: '%s' instead of '%s'", arch.c_str(), expected.c_str()));
    }
    if (memory) {
        RODIV_LOG_DEBUG("%s: - reading memory module\n", __func__);
        try {
            memory->state_read(io, -1, 0);
        } catch (...) {
            // The memory may be partly overwritten at this point, so it is emptied before the
            // error goes on to the caller, who still learns of it through the rethrow.
            clear_after_failed_restore(*this, -1);
            throw;
        }
    }
    return io.n_bytes();
}

// Unlike the whole-context form, this writes no architecture name; the callers put their own magic
// numbers in front. Without a memory module nothing is added to the stream.
size_t rodiv_context::state_seq_write_data(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags) {
    if (memory) {
        memory->state_write(io, seq_id, flags);
    }
    return io.n_bytes();
}

size_t rodiv_context::state_seq_read_data(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags) {
    if (memory) {
        try {
            memory->state_read(io, seq_id, flags);
        } catch (...) {
            // Only the destination sequence is removed here, so a failed restore of one sequence
            // does not cost the others their contents.
            clear_after_failed_restore(*this, seq_id);
            throw;
        }
    }
    return io.n_bytes();
}

size_t rodiv_context::state_get_size() {
    try {
        // Runs the real write path against a writer that only counts, so the size follows the
        // format without a separate calculation.
        rodiv_io_write_dummy io(false, 0);
        return state_write_data(io);
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: error getting state size: %s\n", __func__, e.what());
        return 0;
    }
}

size_t rodiv_context::state_get_data(uint8_t * dst, size_t size) {
    // Errors are logged and become 0, so callers of the buffer functions test the result instead
    // of catching exceptions.
    try {
        rodiv_io_write_host io(dst, size);
        return state_write_data(io);
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: error saving state: %s\n", __func__, e.what());
        return 0;
    }
}

size_t rodiv_context::state_set_data(const uint8_t * src, size_t size) {
    size_t n = 0;
    {
        // The reader has its own scope because its destructor performs the deferred tensor writes;
        // they are done by the time n is returned.
        rodiv_io_read_host io(src, size);
        try {
            n = state_read_data(io);
        } catch (const std::exception & e) {
            RODIV_LOG_ERROR("%s: error loading state: %s\n", __func__, e.what());
            // Drops the deferred writes while the reader is still alive. Otherwise its destructor
            // would write tensor data into a memory that state_read_data has just cleared.
            io.discard();
            n = 0;
        }
    }
    return n;
}

size_t rodiv_context::state_seq_get_size(rodiv_seq_id seq_id, uint32_t flags) {
    try {
        // The starting count of 8 matches the header that state_seq_get_data writes first: 4 bytes
        // of magic and 4 bytes of sequence id.
        rodiv_io_write_dummy io((flags & RODIV_STATE_SEQ_FLAGS_ON_DEVICE) != 0, 8);
        return state_seq_write_data(io, seq_id, flags);
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: error getting state size: %s\n", __func__, e.what());
        return 0;
    }
}

size_t rodiv_context::state_seq_get_data(rodiv_seq_id seq_id, uint8_t * dst, size_t size, uint32_t flags) {
    try {
        if (flags & RODIV_STATE_SEQ_FLAGS_ON_DEVICE) {
            // Indexing mem_storage creates the entry on first use, filed under the source
            // sequence's id. The tensor data is staged there, so dst alone is not the complete
            // state and the entry must still exist at restore time.
            rodiv_io_write_device io(dst, size, mem_storage[seq_id]);
            io.write(&SEQ_BUF_MAGIC, sizeof(SEQ_BUF_MAGIC));
            io.write(&seq_id, sizeof(seq_id));
            const size_t n = state_seq_write_data(io, seq_id, flags);
            return io.flush() ? n : 0;  // copies the tensor ranges on the devices
        }
        rodiv_io_write_host io(dst, size);
        io.write(&SEQ_BUF_MAGIC, sizeof(SEQ_BUF_MAGIC));
        io.write(&seq_id, sizeof(seq_id));
        const size_t n = state_seq_write_data(io, seq_id, flags);
        io.flush();  // reads the tensor ranges into the buffer
        return n;
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: error saving state: %s\n", __func__, e.what());
        return 0;
    }
}

size_t rodiv_context::state_seq_set_data(rodiv_seq_id dest_seq_id, const uint8_t * src, size_t size, uint32_t flags) {
    size_t n           = 0;
    // Separates a refused header, which leaves the destination sequence alone, from a failure
    // during or after the memory's read, which requires clearing it.
    bool   mem_touched = false;  // the header passed; the memory began to read
    try {
        std::unique_ptr<rodiv_io_read_i> io;
        rodiv_io_read_device *           dev = nullptr;
        if (flags & RODIV_STATE_SEQ_FLAGS_ON_DEVICE) {
            // The header is read straight from src because the device reader cannot be built until
            // the stored id has selected its staged storage. The size check keeps the two 4-byte
            // copies inside the buffer.
            if (size < 8) {
                throw std::runtime_error("unexpectedly reached end of buffer");
            }
            uint32_t     magic;
            rodiv_seq_id stored;
            memcpy(&magic, src, 4);
            memcpy(&stored, src + 4, 4);
            if (magic != SEQ_BUF_MAGIC) {
                throw std::runtime_error("wrong sequence state magic");
            }
            // Uses find and not indexing, so an unknown id is an error and does not create an
            // empty entry. The lookup is in this context's own mem_storage, so the staged state
            // must have been saved there.
            auto it = mem_storage.find(stored);
            if (it == mem_storage.end()) {
                throw std::runtime_error(format("no device-staged state of sequence %d", stored));
            }
            // io owns the reader; dev is kept only for the flush below and doubles as the sign
            // that the device path was taken.
            dev = new rodiv_io_read_device(src, size, it->second);
            io.reset(dev);
        } else {
            io = std::make_unique<rodiv_io_read_host>(src, size);
        }
        try {
            uint32_t     magic = 0;
            rodiv_seq_id stored;
            // The header is read again through the reader, on the device path too, so that its
            // position moves past these 8 bytes before the memory starts to read.
            io->read(&magic, sizeof(magic));
            if (magic != SEQ_BUF_MAGIC) {
                throw std::runtime_error("wrong sequence state magic");
            }
            // The stored id is read only to step over it. The state goes to dest_seq_id, so a
            // state saved from sequence 0 can be restored as sequence 5.
            io->read(&stored, sizeof(stored));
            // Must be set before the call, so that an exception thrown inside it still counts as
            // having touched the memory.
            mem_touched = true;
            n           = state_seq_read_data(*io, dest_seq_id, flags);
        } catch (...) {
            // The reader is destroyed while the exception unwinds, so its deferred writes are
            // dropped first.
            io->discard();
            throw;
        }
        // the device reader checks the stored layout before it writes
        if (dev && !dev->flush()) {
            n = 0;
        }
        io.reset();  // performs the deferred tensor writes
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: error loading state: %s\n", __func__, e.what());
        n = 0;
    }
    // A failed memory read has already cleared the sequence by now. This also covers a failure
    // after a good read, such as a refused device flush, where nothing else would remove the
    // restored entries.
    if (n == 0 && mem_touched) {
        clear_after_failed_restore(*this, dest_seq_id);
    }
    return n;
}

// Failure is reported by an exception and never by false; the public function translates it. Until
// commit the target path is not replaced, so an exception from any write leaves an earlier file in
// place.
bool rodiv_context::state_save_file(const char * path, const rodiv_token * tokens, size_t n_token_count) {
    atomic_file f(path);
    f.file->write_u32(SESSION_MAGIC);
    f.file->write_u32(SESSION_VERSION);
    // The count is stored in 32 bits, followed by the raw tokens and then the state. With 5 tokens
    // of 4 bytes, the state starts at byte 12 + 20 = 32.
    f.file->write_u32(uint32_t(n_token_count));
    f.file->write_raw(tokens, sizeof(rodiv_token) * n_token_count);
    rodiv_io_write_file io(f.file.get());
    state_write_data(io);
    f.commit();
    return true;
}

bool rodiv_context::state_load_file(const char * path, rodiv_token * tokens_out, size_t n_token_capacity,
                                    size_t * n_token_count_out) {
    rodiv_file     file(path, "rb");
    const uint32_t magic   = file.read_u32();
    const uint32_t version = file.read_u32();
    // Both values must match exactly; a file of any other version is refused before the tokens or
    // the memory are touched.
    if (magic != SESSION_MAGIC || version != SESSION_VERSION) {
        RODIV_LOG_ERROR("%s: unknown (magic, version) for session file: %08x, %08x\n", __func__, magic, version);
        return false;
    }
    const uint32_t n_token_count = file.read_u32();
    // The count comes from the file, so it is compared with the caller's capacity before the read;
    // a larger one would write past the end of tokens_out.
    if (n_token_count > n_token_capacity) {
        RODIV_LOG_ERROR("%s: token count in session file exceeded capacity! %u > %zu\n", __func__, n_token_count,
                        n_token_capacity);
        return false;
    }
    // The tokens and their count are stored before the state is read, so they may already be
    // filled in when the load fails later. Callers can rely on them only after a result of true.
    file.read_raw(tokens_out, sizeof(rodiv_token) * n_token_count);
    *n_token_count_out = n_token_count;

    const size_t     n_state_size_cur = file.size() - file.tell();
    rodiv_io_read_file io(&file);
    const size_t       n_read = state_read_data(io);
    if (n_read != n_state_size_cur) {
        RODIV_LOG_ERROR("%s: did not read all of the session file data! size %zu, got %zu\n", __func__,
                        n_state_size_cur, n_read);
        return false;
    }
    return true;
}

// Returns the complete file size, header and tokens included. Errors arrive as exceptions, as in
// state_save_file.
size_t rodiv_context::state_seq_save_file(rodiv_seq_id seq_id, const char * path, const rodiv_token * tokens,
                                          size_t n_token_count) {
    atomic_file f(path);
    f.file->write_u32(SEQ_MAGIC);
    f.file->write_u32(SEQ_VERSION);
    f.file->write_u32(uint32_t(n_token_count));
    f.file->write_raw(tokens, sizeof(rodiv_token) * n_token_count);
    rodiv_io_write_file io(f.file.get());
    state_seq_write_data(io, seq_id, 0);
    // The position is taken before the commit, which drops the file wrapper. The assertion then
    // checks that three header words, the tokens and the state account for every byte written.
    const size_t res = f.file->tell();
    DADE_ASSERT(res == sizeof(uint32_t) * 3 + sizeof(rodiv_token) * n_token_count + io.n_bytes());
    f.commit();
    return res;
}

size_t rodiv_context::state_seq_load_file(rodiv_seq_id dest_seq_id, const char * path, rodiv_token * tokens_out,
                                          size_t n_token_capacity, size_t * n_token_count_out) {
    rodiv_file     file(path, "rb");
    const uint32_t magic   = file.read_u32();
    const uint32_t version = file.read_u32();
    if (magic != SEQ_MAGIC || version != SEQ_VERSION) {
        RODIV_LOG_ERROR("%s: unknown (magic, version) for sequence state file: %08x, %08x\n", __func__, magic,
                        version);
        return 0;
    }
    const uint32_t n_token_count = file.read_u32();
    // A null tokens_out turns the call into a query: it reports the token count and returns the
    // header length of 12 bytes without reading tokens or changing the memory.
    if (!tokens_out) {
        // There is no capacity to compare with in a query, so the count is held against the file
        // itself. A file of 112 bytes has 100 left after the header, room for 25 tokens of 4
        // bytes; a count of 26 is refused.
        const size_t left = (file.size() - file.tell()) / sizeof(rodiv_token);
        if (n_token_count > left) {
            RODIV_LOG_ERROR("%s: token count in sequence state file exceeds the file size! %u > %zu\n", __func__,
                            n_token_count, left);
            return 0;
        }
        *n_token_count_out = n_token_count;
        return file.tell();
    }
    if (n_token_count > n_token_capacity) {
        RODIV_LOG_ERROR("%s: token count in sequence state file exceeded capacity! %u > %zu\n", __func__,
                        n_token_count, n_token_capacity);
        return 0;
    }
    file.read_raw(tokens_out, sizeof(rodiv_token) * n_token_count);
    *n_token_count_out = n_token_count;

    const size_t       state_size = file.size() - file.tell();
    rodiv_io_read_file io(&file);
    const size_t       nread = state_seq_read_data(io, dest_seq_id, 0);
    // A context without a memory module reads nothing and also ends here, so 0 always means that
    // no sequence was restored.
    if (nread == 0) {
        RODIV_LOG_ERROR("%s: failed to restore sequence state\n", __func__);
        return 0;
    }
    // Bytes after the state belong to no sequence: the file is not one
    // this context wrote.
    if (nread != state_size) {
        RODIV_LOG_ERROR("%s: did not read all of the sequence state file! size %zu, got %zu\n", __func__, state_size,
                        nread);
        // The memory's read succeeded in this case, so nothing has been cleared yet and the
        // restored sequence has to be removed here.
        clear_after_failed_restore(*this, dest_seq_id);
        return 0;
    }
    DADE_ASSERT(nread + sizeof(uint32_t) * 3 + sizeof(rodiv_token) * *n_token_count_out == file.tell());
    return file.tell();
}

// ---------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------

size_t rodiv_state_get_size(rodiv_context * ctx) {
    // Neither this nor the sequence size functions synchronize; they only run the counting writer.
    return ctx->state_get_size();
}

size_t rodiv_state_get_data(rodiv_context * ctx, uint8_t * dst, size_t size) {
    // Work still in progress could change the memory while it is copied, so it has to finish
    // before the state is taken.
    ctx->synchronize();
    return ctx->state_get_data(dst, size);
}

size_t rodiv_state_set_data(rodiv_context * ctx, const uint8_t * src, size_t size) {
    // Pending work is finished first, as it could otherwise still use the contents that the
    // restore replaces.
    ctx->synchronize();
    return ctx->state_set_data(src, size);
}

bool rodiv_state_load_file(rodiv_context * ctx, const char * path, rodiv_token * tokens_out, size_t n_token_capacity,
                           size_t * n_token_count_out) {
    ctx->synchronize();
    // The file methods let open, read and format errors escape as exceptions, so they are caught
    // here. The buffer methods need no such wrapper, because they catch their own.
    try {
        return ctx->state_load_file(path, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: error loading session file: %s\n", __func__, e.what());
        return false;
    }
}

bool rodiv_state_save_file(rodiv_context * ctx, const char * path, const rodiv_token * tokens, size_t n_token_count) {
    ctx->synchronize();
    try {
        return ctx->state_save_file(path, tokens, n_token_count);
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: error saving session file: %s\n", __func__, e.what());
        return false;
    }
}

size_t rodiv_state_seq_get_size(rodiv_context * ctx, rodiv_seq_id seq_id) {
    // Zero flags select the host format. A size obtained here goes with rodiv_state_seq_get_data,
    // which also passes 0.
    return ctx->state_seq_get_size(seq_id, 0);
}

size_t rodiv_state_seq_get_size_ext(rodiv_context * ctx, rodiv_seq_id seq_id, uint32_t flags) {
    return ctx->state_seq_get_size(seq_id, flags);
}

size_t rodiv_state_seq_get_data(rodiv_context * ctx, uint8_t * dst, size_t size, rodiv_seq_id seq_id) {
    ctx->synchronize();
    return ctx->state_seq_get_data(seq_id, dst, size, 0);
}

size_t rodiv_state_seq_get_data_ext(rodiv_context * ctx, uint8_t * dst, size_t size, rodiv_seq_id seq_id,
                                    uint32_t flags) {
    ctx->synchronize();
    // The flags must be the same as in the size query before and the restore after, since the
    // on-device flag decides whether tensor data goes into dst or into the context's own storage.
    return ctx->state_seq_get_data(seq_id, dst, size, flags);
}

size_t rodiv_state_seq_set_data(rodiv_context * ctx, const uint8_t * src, size_t size, rodiv_seq_id dest_seq_id) {
    ctx->synchronize();
    return ctx->state_seq_set_data(dest_seq_id, src, size, 0);
}

size_t rodiv_state_seq_set_data_ext(rodiv_context * ctx, const uint8_t * src, size_t size, rodiv_seq_id dest_seq_id,
                                    uint32_t flags) {
    ctx->synchronize();
    // Returns 0 on failure. The destination sequence is empty after that if the memory had begun
    // to read, and unchanged if the header was refused.
    return ctx->state_seq_set_data(dest_seq_id, src, size, flags);
}

size_t rodiv_state_seq_save_file(rodiv_context * ctx, const char * path, rodiv_seq_id seq_id,
                                 const rodiv_token * tokens, size_t n_token_count) {
    ctx->synchronize();
    try {
        return ctx->state_seq_save_file(seq_id, path, tokens, n_token_count);
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: error saving sequence state file: %s\n", __func__, e.what());
        return 0;
    }
}

size_t rodiv_state_seq_load_file(rodiv_context * ctx, const char * path, rodiv_seq_id dest_seq_id,
                                 rodiv_token * tokens_out, size_t n_token_capacity, size_t * n_token_count_out) {
    ctx->synchronize();
    try {
        // A result of 0 is a failure for the query form as well, because a successful query
        // returns the header length, which is never 0.
        return ctx->state_seq_load_file(dest_seq_id, path, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: error loading sequence state file: %s\n", __func__, e.what());
        return 0;
    }
}
