// The GGUF side of the weight catalogue.
//
// Files whose tensors have at most four dimensions are catalogued through
// the tensor library's reader (the one that later reads their data), which
// also checks each tensor's byte size. Only when a tensor has more
// dimensions, or the library cannot read the file, does the list of the own
// reader serve; that list knows nothing of type layouts, so it refuses the
// types this build cannot load from a GGUF file.

#include "model_io/gguf_io.h"

#include "core/file_open.h"

#include "model_io/io_fail.h"

#include "model_io/gguf_reader_ext.h"

#include "gguf.h"

#include <stdio.h>
#include <unistd.h>

#include <fstream>

namespace {

using model_io::fail;

// a + b, or false when the sum leaves 64 bits.
bool checked_add(uint64_t a, uint64_t b, uint64_t & sum) {
    return !__builtin_add_overflow(a, b, &sum);
}

std::string offset_message(const std::string & name) {
    return "invalid data offset (tensor '" + name + "')";
}

// 1: catalogued, 0: the library cannot read the file, -1: failed with
// a message.
int read_with_library(const std::string & path, std::vector<TensorStorage> & records, std::string * error) {
    dade_context *   meta   = nullptr;
    gguf_init_params params = {};
    params.no_alloc         = true;
    params.ctx              = &meta;
    // the library's own open would block on a FIFO: it reads a stream of ours
    const int      fd       = open_regular_file(path);
    FILE *         file     = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (file == nullptr && fd >= 0) {
        close(fd);
    }
    gguf_context * ctx = file != nullptr ? gguf_init_from_file_ptr(file, params) : nullptr;
    if (file != nullptr) {
        fclose(file);
    }
    if (ctx == nullptr) {
        dade_free(meta);
        return 0;
    }
    int            result      = 1;
    const uint64_t data_offset = gguf_get_data_offset(ctx);
    const int64_t  n           = gguf_get_n_tensors(ctx);
    for (int64_t i = 0; i < n; ++i) {
        const char *  name = gguf_get_tensor_name(ctx, i);
        dade_tensor * t    = dade_get_tensor(meta, name);
        TensorStorage ts;
        ts.name = name;
        if (t == nullptr || !checked_add(data_offset, gguf_get_tensor_offset(ctx, i), ts.offset)) {
            result = -1;
            fail(error, t == nullptr ? "size mismatch for tensor '" + ts.name + "'" : offset_message(ts.name));
            break;
        }
        ts.type   = t->type;
        ts.n_dims = dade_n_dims(t);
        for (int d = 0; d < ts.n_dims; ++d) {
            ts.ne[d] = t->ne[d];
        }
        if (ts.nbytes() != dade_nbytes(t)) {
            result = -1;
            fail(error, "size mismatch for tensor '" + ts.name + "'");
            break;
        }
        records.push_back(std::move(ts));
    }
    gguf_free(ctx);
    dade_free(meta);
    return result;
}

bool records_from_reader(const GGUFReader & reader, std::vector<TensorStorage> & records, std::string * error) {
    for (const GGUFTensorInfo & info : reader.tensors) {
        if (info.type == DADE_TYPE_F8_E4M3 || info.type == DADE_TYPE_F8_E5M2) {
            return fail(error, "FP8 is not supported by this dade build (tensor '" + info.name + "')");
        }
        if (info.type >= DADE_TYPE_COUNT || dade_get_type_traits(static_cast<dade_type>(info.type))->type_size == 0) {
            return fail(error, "unsupported GGUF tensor type (tensor '" + info.name + "')");
        }
        TensorStorage ts;
        ts.name   = info.name;
        ts.type   = static_cast<dade_type>(info.type);
        ts.n_dims = static_cast<int32_t>(info.shape.size());
        for (size_t d = 0; d < info.shape.size(); ++d) {
            ts.ne[d] = static_cast<int64_t>(info.shape[d]);
        }
        if (!checked_add(reader.data_offset, info.offset, ts.offset)) {
            return fail(error, offset_message(info.name));
        }
        records.push_back(std::move(ts));
    }
    return true;
}

}  // namespace

bool is_gguf_file(const std::string & path) {
    RegularFileStream in;
    char              magic[4];
    return in.open(path) && in.read(magic, 4) && std::string(magic, 4) == "GGUF";
}

bool read_gguf_file(const std::string & path, std::vector<TensorStorage> & records, std::string * error) {
    records.clear();
    GGUFReader reader;
    bool       own_ok = reader.load(path);
    if (!(own_ok && reader.folded_dims)) {
        const int library = read_with_library(path, records, error);
        if (library != 0) {
            return library > 0;
        }
        if (!own_ok) {
            reader = GGUFReader();
            own_ok = reader.load(path);
            if (!own_ok) {
                return fail(error, "failed to open '" + path + "' with GGUFReader");
            }
        }
    }
    return records_from_reader(reader, records, error);
}
