// The GGUF writer: serialises a gguf_context into a byte array or a file.
#include "gguf-impl.h"

#include "dade-backend.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// Number of dimensions written for a tensor: every extent up to the last one
// that differs from 1. For tensors without empty dimensions this is
// dade_n_dims; an extent of 0 after the first dimension is kept, so that the
// description read back has the same (zero) size as the data written.
static uint32_t gguf_tensor_n_dims(const struct dade_tensor * t) {
    uint32_t n_dims = 1;
    for (uint32_t i = 1; i < DADE_MAX_DIMS; ++i) {
        if (t->ne[i] != 1) {
            n_dims = i + 1;
        }
    }
    return n_dims;
}

struct gguf_writer_base {
    size_t written_bytes = 0; // counted from this writer's start; all padding is computed from it

    virtual ~gguf_writer_base() = default;

    virtual void write(int8_t val) = 0;
    virtual void write(const std::vector<int8_t> & val) = 0;
    virtual void write(const void * data, size_t nbytes) = 0;
    virtual void write_tensor_data(const struct gguf_tensor_info & info, size_t offset_data, size_t alignment) = 0;

    // fixed-size scalars: low byte first
    template <typename T>
        requires std::is_arithmetic_v<T>
    void write(const T & val) {
        uint8_t bytes[sizeof(T)];
        memcpy(bytes, &val, sizeof(T));
        for (size_t i = 0; i < sizeof(T); ++i) {
            write(int8_t(bytes[i]));
        }
    }

    void write(const std::string & val) {
        write(uint64_t(val.size()));
        for (const char c : val) {
            write(int8_t(c));
        }
    }

    void write(const char * val) {
        write(std::string(val));
    }

    void write(const struct gguf_kv & kv) {
        const uint64_t ne = kv.get_ne();

        write(kv.get_key());

        if (kv.is_array) {
            write(uint32_t(GGUF_TYPE_ARRAY));
            write(uint32_t(kv.get_type()));
            write(ne);
        } else {
            write(uint32_t(kv.get_type()));
        }

        switch (kv.get_type()) {
            case GGUF_TYPE_UINT8:
            case GGUF_TYPE_INT8:
            case GGUF_TYPE_UINT16:
            case GGUF_TYPE_INT16:
            case GGUF_TYPE_UINT32:
            case GGUF_TYPE_INT32:
            case GGUF_TYPE_FLOAT32:
            case GGUF_TYPE_UINT64:
            case GGUF_TYPE_INT64:
            case GGUF_TYPE_FLOAT64:
                write(kv.data);
                break;
            case GGUF_TYPE_BOOL:
                for (size_t i = 0; i < ne; ++i) {
                    write(int8_t(kv.get_val<bool>(i) ? 1 : 0));
                }
                break;
            case GGUF_TYPE_STRING:
                for (size_t i = 0; i < ne; ++i) {
                    write(kv.get_val<std::string>(i));
                }
                break;
            case GGUF_TYPE_ARRAY:
            default: DADE_ABORT("invalid type");
        }
    }

    void write_tensor_meta(const struct gguf_tensor_info & info) {
        write(static_cast<const char *>(info.t.name));

        const uint32_t n_dims = gguf_tensor_n_dims(&info.t);
        write(n_dims);
        for (uint32_t j = 0; j < n_dims; ++j) {
            write(int64_t(info.t.ne[j]));
        }
        write(int32_t(info.t.type));
        write(uint64_t(info.offset));
    }

    // Zero bytes up to the next multiple of the alignment, a block at a time.
    void pad(size_t alignment) {
        static const int8_t zeros[4096] = {};
        size_t n = (alignment - written_bytes % alignment) % alignment;
        while (n > 0) {
            const size_t k = std::min(n, sizeof(zeros));
            write(zeros, k);
            n -= k;
        }
    }
};

// Appends to a caller's byte array.
struct gguf_writer_buf final : public gguf_writer_base {
    std::vector<int8_t> & buf;

    explicit gguf_writer_buf(std::vector<int8_t> & buf) : buf(buf) {}

    using gguf_writer_base::write;

    void write(int8_t val) override {
        buf.push_back(val);
        written_bytes++;
    }

    void write(const std::vector<int8_t> & val) override {
        buf.insert(buf.end(), val.begin(), val.end());
        written_bytes += val.size();
    }

    void write(const void * data, size_t nbytes) override {
        const int8_t * p = static_cast<const int8_t *>(data);
        buf.insert(buf.end(), p, p + nbytes);
        written_bytes += nbytes;
    }

    void write_tensor_data(const struct gguf_tensor_info & info, size_t offset_data, size_t alignment) override {
        DADE_ASSERT(buf.size() - offset_data == info.offset);

        DADE_ASSERT(dade_is_contiguous(&info.t));
        const size_t offset = buf.size();
        const size_t nbytes = dade_nbytes(&info.t);

        if (info.t.buffer && dade_backend_buffer_is_host(info.t.buffer)) {
            DADE_ASSERT(info.t.data != NULL && "tensor not allocated");
            write(info.t.data, nbytes);
        } else {
            buf.resize(offset + nbytes);
            if (info.t.buffer) {
                dade_backend_tensor_get(&info.t, buf.data() + offset, 0, nbytes);
            } else {
                DADE_ASSERT(info.t.data);
                if (nbytes > 0) {
                    memcpy(buf.data() + offset, info.t.data, nbytes);
                }
            }
            written_bytes += nbytes;
        }

        pad(alignment);
    }
};

// Writes at an open file's current position; a failed write throws
// std::runtime_error with the reason.
struct gguf_writer_file final : public gguf_writer_base {
    FILE * file;

    explicit gguf_writer_file(FILE * file) : file(file) {}

    using gguf_writer_base::write;

    void write(int8_t val) override {
        const int real_val = static_cast<uint8_t>(val);
        const int ret = fputc(real_val, file);
        written_bytes++;
        if (ret != real_val) {
            throw std::runtime_error("unexpected fputc result '" + std::to_string(ret) +
                                     "' instead of '" + std::to_string(real_val) + "'");
        }
    }

    void write(const std::vector<int8_t> & val) override {
        write(val.data(), val.size());
    }

    void write(const void * data, size_t nbytes) override {
        const size_t ret = nbytes > 0 ? fwrite(data, 1, nbytes, file) : 0;
        written_bytes += nbytes;
        if (ret != nbytes) {
            throw std::runtime_error("unexpected fwrite number of bytes written, '" + std::to_string(ret) +
                                     "' instead of '" + std::to_string(nbytes) + "'");
        }
    }

    void write_tensor_data(const struct gguf_tensor_info & info, size_t offset_data, size_t alignment) override {
        DADE_ASSERT(written_bytes - offset_data == info.offset);

        DADE_ASSERT(dade_is_contiguous(&info.t));
        const size_t nbytes = dade_nbytes(&info.t);

        if (info.t.buffer && dade_backend_buffer_is_host(info.t.buffer)) {
            DADE_ASSERT(info.t.data != NULL && "tensor not allocated");
            write(info.t.data, nbytes);
        } else {
            std::vector<int8_t> tmp(nbytes);
            if (info.t.buffer) {
                dade_backend_tensor_get(&info.t, tmp.data(), 0, nbytes);
            } else {
                DADE_ASSERT(info.t.data);
                if (nbytes > 0) {
                    memcpy(tmp.data(), info.t.data, nbytes);
                }
            }
            write(tmp);
        }

        pad(alignment);
    }
};

// Counts the bytes of the metadata without keeping them.
struct gguf_writer_count final : public gguf_writer_base {
    using gguf_writer_base::write;

    void write(int8_t) override { written_bytes++; }
    void write(const std::vector<int8_t> & val) override { written_bytes += val.size(); }
    void write(const void *, size_t nbytes) override { written_bytes += nbytes; }

    void write_tensor_data(const struct gguf_tensor_info &, size_t, size_t) override {
        DADE_ABORT("the byte count covers the metadata only");
    }
};

static void gguf_write_out(const struct gguf_context * ctx, gguf_writer_base & gw, bool only_meta) {
    const int64_t n_kv      = gguf_get_n_kv(ctx);
    const int64_t n_tensors = gguf_get_n_tensors(ctx);

    gw.write(int8_t(GGUF_MAGIC[0]));
    gw.write(int8_t(GGUF_MAGIC[1]));
    gw.write(int8_t(GGUF_MAGIC[2]));
    gw.write(int8_t(GGUF_MAGIC[3]));
    gw.write(ctx->version);
    gw.write(n_tensors);
    gw.write(n_kv);

    for (int64_t i = 0; i < n_kv; ++i) {
        gw.write(ctx->kv[i]);
    }

    for (int64_t i = 0; i < n_tensors; ++i) {
        gw.write_tensor_meta(ctx->info[i]);
    }

    gw.pad(ctx->alignment);

    if (only_meta || n_tensors == 0) {
        return;
    }

    const size_t offset_data = gw.written_bytes;
    for (int64_t i = 0; i < n_tensors; ++i) {
        gw.write_tensor_data(ctx->info[i], offset_data, ctx->alignment);
    }
}

void gguf_write_to_buf(const struct gguf_context * ctx, std::vector<int8_t> & buf, bool only_meta) {
    gguf_writer_buf gw(buf);
    gguf_write_out(ctx, gw, only_meta);
}

bool gguf_write_to_file_ptr(const struct gguf_context * ctx, FILE * file, bool only_meta) {
    DADE_ASSERT(file);

    try {
        gguf_writer_file gw(file);
        gguf_write_out(ctx, gw, only_meta);
        // buffered bytes that cannot be stored show up only here
        if (fflush(file) != 0) {
            throw std::runtime_error(std::string("fflush failed: ") + strerror(errno));
        }
    } catch (const std::runtime_error & ex) {
        DADE_LOG_ERROR("%s: failed to write GGUF data: %s\n", __func__, ex.what());
        return false;
    }
    return true;
}

// The data goes to a new file next to the target, which replaces the target
// only when every byte has been written, flushed and the file closed: a failed
// write never destroys an existing file.
bool gguf_write_to_file(const struct gguf_context * ctx, const char * fname, bool only_meta) {
    static std::atomic<uint64_t> tmp_counter{0};

    std::string tmp_name;
    FILE * file = nullptr;
    for (int attempt = 0; attempt < 100 && file == nullptr; ++attempt) {
        tmp_name = std::string(fname) + ".tmp." + std::to_string(getpid()) + "." + std::to_string(tmp_counter++);
        file = dade_fopen(tmp_name.c_str(), "wbx"); // never opens an existing file
        if (file == nullptr && errno != EEXIST) {
            break;
        }
    }
    if (file == nullptr) {
        DADE_LOG_ERROR("%s: failed to open file '%s' for writing GGUF data\n", __func__, fname);
        return false;
    }

    // a replaced file keeps its permissions
    struct stat st;
    if (stat(fname, &st) == 0 && S_ISREG(st.st_mode)) {
        (void) fchmod(fileno(file), st.st_mode & 07777);
    }

    bool ok = gguf_write_to_file_ptr(ctx, file, only_meta);
    if (ok && fsync(fileno(file)) != 0 && errno != EINVAL && errno != ENOTSUP) {
        DADE_LOG_ERROR("%s: failed to flush GGUF data to '%s': %s\n", __func__, tmp_name.c_str(), strerror(errno));
        ok = false;
    }
    if (fclose(file) != 0 && ok) {
        DADE_LOG_ERROR("%s: failed to close '%s': %s\n", __func__, tmp_name.c_str(), strerror(errno));
        ok = false;
    }
    if (ok && rename(tmp_name.c_str(), fname) != 0) {
        DADE_LOG_ERROR("%s: failed to replace '%s': %s\n", __func__, fname, strerror(errno));
        ok = false;
    }
    if (!ok) {
        DADE_LOG_ERROR("%s: failed to write GGUF data into '%s'\n", __func__, fname);
        remove(tmp_name.c_str());
    }
    return ok;
}

size_t gguf_get_meta_size(const struct gguf_context * ctx) {
    gguf_writer_count gw;
    gguf_write_out(ctx, gw, /*only_meta =*/ true);
    return gw.written_bytes;
}

void gguf_get_meta_data(const struct gguf_context * ctx, void * data) {
    std::vector<int8_t> buf;
    gguf_write_to_buf(ctx, buf, /*only_meta =*/ true);
    memcpy(data, buf.data(), buf.size());
}
