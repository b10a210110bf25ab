// Quantises the matrices of a language-model GGUF file with the tensor
// library's own quantiser: the road by which a converted f16 or f32 file
// becomes a q8_0 or q4_0 one, as a user's tool would make it.
//
//     gguf_quantize IN OUT TYPE      TYPE: q8_0, q4_0 (or f16, f32)
//
// Every two-dimensional f32 or f16 tensor whose rows are whole blocks takes
// TYPE; vectors (norms, biases) and everything else keep their type, and the
// key/value pairs are copied as they stand.

#include "closest.h"
#include "dade-quantize.h"
#include "dade.h"
#include "gguf.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void usage(FILE * to) {
    std::fprintf(to, "usage: gguf_quantize IN OUT TYPE\n"
                     "Quantises the matrices of the GGUF file IN into OUT; TYPE is q8_0, q4_0, f16 or f32.\n");
}

// Why a file could not be read: the system's reason, or that it is no GGUF
// file (the reader logs its own line first).
std::string unreadable(const char * path) {
    struct stat st;
    if (stat(path, &st) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    return "not a GGUF file it can read";
}

bool parse_type(const std::string & s, dade_type & out) {
    for (dade_type t : { DADE_TYPE_Q8_0, DADE_TYPE_Q4_0, DADE_TYPE_F16, DADE_TYPE_F32 }) {
        if (s == dade_type_name(t)) {
            out = t;
            return true;
        }
    }
    return false;
}

std::vector<float> as_floats(const dade_tensor * t) {
    const int64_t      n = dade_nelements(t);
    std::vector<float> out((size_t) n);
    if (t->type == DADE_TYPE_F32) {
        std::memcpy(out.data(), t->data, (size_t) n * sizeof(float));
    } else {
        dade_fp16_to_fp32_row((const dade_fp16_t *) t->data, out.data(), n);
    }
    return out;
}

}  // namespace

int main(int argc, char ** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            const char * options[] = { "--help" };
            std::fprintf(stderr, "gguf_quantize: unknown option '%s'%s\n", argv[i],
                         runtime::did_you_mean(argv[i], options).c_str());
            return 2;
        }
    }
    if (argc != 4) {
        std::fprintf(stderr, "gguf_quantize: IN, OUT and TYPE are required, %d given (gguf_quantize --help)\n",
                     argc - 1);
        return 2;
    }
    dade_type type{};
    if (!parse_type(argv[3], type)) {
        std::fprintf(stderr, "gguf_quantize: unknown TYPE '%s' (q8_0, q4_0, f16 or f32)\n", argv[3]);
        return 2;
    }
    dade_context *    ctx = nullptr;
    gguf_init_params  ip{ false, &ctx };
    gguf_context *    src = gguf_init_from_file(argv[1], ip);
    if (!src) {
        std::fprintf(stderr, "gguf_quantize: cannot read '%s': %s\n", argv[1], unreadable(argv[1]).c_str());
        return 1;
    }
    gguf_context * dst = gguf_init_empty();
    gguf_set_kv(dst, src);
    std::vector<std::vector<uint8_t>> keep;
    int                               changed = 0;
    for (int64_t i = 0; i < gguf_get_n_tensors(src); ++i) {
        const char *  name = gguf_get_tensor_name(src, i);
        dade_tensor * t    = dade_get_tensor(ctx, name);
        gguf_add_tensor(dst, t);
        const bool matrix = dade_n_dims(t) == 2 && (t->type == DADE_TYPE_F32 || t->type == DADE_TYPE_F16);
        if (!matrix || t->type == type || t->ne[0] % dade_blck_size(type) != 0) {
            continue;
        }
        const std::vector<float> f = as_floats(t);
        keep.emplace_back(dade_row_size(type, t->ne[0]) * (size_t) t->ne[1]);
        if (type == DADE_TYPE_F32) {
            std::memcpy(keep.back().data(), f.data(), keep.back().size());
        } else if (type == DADE_TYPE_F16) {
            dade_fp32_to_fp16_row(f.data(), (dade_fp16_t *) keep.back().data(), (int64_t) f.size());
        } else {
            dade_quantize_chunk(type, f.data(), keep.back().data(), 0, t->ne[1], t->ne[0], nullptr);
        }
        gguf_set_tensor_type(dst, name, type);
        gguf_set_tensor_data(dst, name, keep.back().data());
        ++changed;
    }
    errno         = 0;
    const bool ok = gguf_write_to_file(dst, argv[2], false);
    const int  err = errno;
    gguf_free(dst);
    gguf_free(src);
    dade_free(ctx);
    if (!ok) {
        std::fprintf(stderr, "gguf_quantize: cannot write '%s': %s\n", argv[2],
                     err != 0 ? std::strerror(err) : "the file could not be written");
        return 1;
    }
    std::printf("%d tensors as %s\n", changed, dade_type_name(type));
    return 0;
}
