// GGUF model files for tests, over the project's own GGUF writer.
#include "gguf_builder.h"
#include "gguf_builder_trailer.h"

#include "python_scripts.h"
#include "test_gguf_util.h"

#include "dade-quantize.h"

#include <math.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace gguf_test_files {

GgufBuilder::GgufBuilder() : ctx_(gguf_init_empty()) {}
GgufBuilder::~GgufBuilder() { gguf_free(ctx_); }

GgufBuilder & GgufBuilder::set_str(const std::string & key, const std::string & v) {
    gguf_set_val_str(ctx_, key.c_str(), v.c_str());
    return *this;
}
GgufBuilder & GgufBuilder::set_u16(const std::string & key, uint16_t v) {
    gguf_set_val_u16(ctx_, key.c_str(), v);
    return *this;
}
GgufBuilder & GgufBuilder::set_u32(const std::string & key, uint32_t v) {
    gguf_set_val_u32(ctx_, key.c_str(), v);
    return *this;
}
GgufBuilder & GgufBuilder::set_i32(const std::string & key, int32_t v) {
    gguf_set_val_i32(ctx_, key.c_str(), v);
    return *this;
}
GgufBuilder & GgufBuilder::set_f32(const std::string & key, float v) {
    gguf_set_val_f32(ctx_, key.c_str(), v);
    return *this;
}
GgufBuilder & GgufBuilder::set_bool(const std::string & key, bool v) {
    gguf_set_val_bool(ctx_, key.c_str(), v);
    return *this;
}

GgufBuilder & GgufBuilder::set_arr_str(const std::string & key, const std::vector<std::string> & v) {
    std::vector<const char *> ptrs;
    ptrs.reserve(v.size());
    for (const std::string & s : v) {
        ptrs.push_back(s.c_str());
    }
    gguf_set_arr_str(ctx_, key.c_str(), ptrs.data(), ptrs.size());
    return *this;
}
GgufBuilder & GgufBuilder::set_arr_i32(const std::string & key, const std::vector<int32_t> & v) {
    return set_arr(key, GGUF_TYPE_INT32, v.data(), v.size());
}
GgufBuilder & GgufBuilder::set_arr_f32(const std::string & key, const std::vector<float> & v) {
    return set_arr(key, GGUF_TYPE_FLOAT32, v.data(), v.size());
}
GgufBuilder & GgufBuilder::set_arr_u8(const std::string & key, const std::vector<uint8_t> & v) {
    return set_arr(key, GGUF_TYPE_UINT8, v.data(), v.size());
}
GgufBuilder & GgufBuilder::set_arr(const std::string & key, gguf_type type, const void * data, size_t n) {
    gguf_set_arr_data(ctx_, key.c_str(), type, data, n);
    return *this;
}

GgufBuilder & GgufBuilder::add_tensor(const TensorSpec & spec) {
    specs_.push_back(spec);
    return *this;
}

GgufBuilder & GgufBuilder::add_tensors(const std::vector<TensorSpec> & specs) {
    specs_.insert(specs_.end(), specs.begin(), specs.end());
    return *this;
}

std::vector<uint8_t> pattern_bytes(const std::string & name, size_t n) {
    uint32_t x = 2166136261u;
    for (unsigned char c : name) {
        x = (x ^ c) * 16777619u;
    }
    std::vector<uint8_t> out(n);
    uint8_t *            o = out.data();  // (as in seeded_values below)
    for (size_t i = 0; i < n; ++i) {
        x    = x * 1103515245u + 12345u;
        o[i] = uint8_t(x >> 16);
    }
    return out;
}

std::vector<float> seeded_values(const std::string & name, size_t n) {
    uint32_t x = 2166136261u;
    for (unsigned char c : name) {
        x = (x ^ c) * 16777619u;
    }
    // (through a pointer: test code is compiled without optimisation, where
    // each element access and iterator step of a vector is a call, and a
    // test writes models of millions of values)
    std::vector<float> out(n);
    float *            o = out.data();
    for (size_t i = 0; i < n; ++i) {
        x    = x * 1664525u + 1013904223u;
        o[i] = float(int32_t(x >> 8) - (1 << 23)) / float(1 << 23);
    }
    return out;
}

std::vector<uint8_t> tensor_bytes(const TensorSpec & spec) {
    const size_t nbytes = tensor_nbytes(spec);
    if (!spec.bytes.empty()) {
        std::vector<uint8_t> out = spec.bytes;
        out.resize(nbytes, 0);
        return out;
    }
    const std::string & seed = spec.seed_name.empty() ? spec.name : spec.seed_name;
    if (!spec.seeded) {
        return pattern_bytes(seed, nbytes);
    }
    int64_t n = 1;
    for (int64_t e : spec.ne) {
        n *= e;
    }
    std::vector<float> v;
    if (spec.seed_parts.empty()) {
        v = seeded_values(seed, size_t(n));
    } else {
        for (const auto & [part, count] : spec.seed_parts) {
            const std::vector<float> pv = seeded_values(part, size_t(count));
            v.insert(v.end(), pv.begin(), pv.end());
        }
        v.resize(size_t(n), 0.0f);
    }
    float * e = v.data();
    for (int64_t i = 0; i < n; ++i) {
        e[i] = e[i] * spec.scale + spec.offset;
    }
    if (spec.nan_at >= 0 && spec.nan_at < n) {
        v[spec.nan_at] = NAN;
    }
    std::vector<uint8_t> out(nbytes);
    if (spec.type == DADE_TYPE_F32) {
        memcpy(out.data(), v.data(), nbytes);
    } else if (spec.type == DADE_TYPE_F16) {
        dade_fp32_to_fp16_row(v.data(), reinterpret_cast<dade_fp16_t *>(out.data()), n);
    } else {
        const int64_t ne0 = spec.ne.empty() ? 1 : spec.ne[0];
        dade_quantize_chunk(spec.type, v.data(), out.data(), 0, n / ne0, ne0, nullptr);
    }
    return out;
}

size_t tensor_nbytes(const TensorSpec & spec) {
    // a block type stores whole blocks of a row: a row that is not one is the
    // fixture's mistake, named here instead of ending the test program in the
    // quantiser (or giving a file whose rows the reader sizes otherwise)
    const int64_t ne0  = spec.ne.empty() ? 1 : spec.ne[0];
    const int64_t blck = dade_get_type_traits(spec.type)->blck_size;
    if (blck > 1 && ne0 % blck != 0) {
        throw std::invalid_argument("tensor '" + spec.name + "' has rows of " + std::to_string(ne0) +
                                    " values, not whole blocks of " + std::to_string(blck) + " for its type " +
                                    dade_type_name(spec.type));
    }
    size_t n = dade_row_size(spec.type, ne0);
    for (size_t i = 1; i < spec.ne.size(); ++i) {
        n *= size_t(spec.ne[i]);
    }
    n += type_trailer_bytes(spec.type); // an in-band trailer, in a build whose types have one
    return n;
}

namespace {

// The writer reads tensor data from tensor records at write time; this holds
// them for the duration of one write.
struct TensorData {
    dade_context * ctx = nullptr;

    TensorData(gguf_context * out, const std::vector<TensorSpec> & specs) {
        size_t mem = 1024;
        for (const auto & s : specs) {
            mem += tensor_nbytes(s) + dade_tensor_overhead() + 64;
        }
        dade_init_params params = { mem, nullptr, false };
        ctx = dade_init(params);
        for (const auto & s : specs) {
            int64_t ne[4] = { 1, 1, 1, 1 };
            for (size_t i = 0; i < s.ne.size() && i < 4; ++i) {
                ne[i] = s.ne[i];
            }
            dade_tensor * t = dade_new_tensor(ctx, s.type, int(std::max<size_t>(s.ne.size(), 1)), ne);
            dade_set_name(t, s.name.c_str());
            const std::vector<uint8_t> bytes = tensor_bytes(s);
            memcpy(t->data, bytes.data(), bytes.size());
            gguf_add_tensor(out, t);
        }
    }
    ~TensorData() { dade_free(ctx); }
};

// A copy of the pairs plus the tensors.
gguf_context * assemble(const gguf_context * kv, const std::vector<TensorSpec> & specs, TensorData *& data) {
    gguf_context * out = gguf_init_empty();
    gguf_set_kv(out, kv);
    data = new TensorData(out, specs);
    return out;
}

} // namespace

bool GgufBuilder::write(const std::string & path) const {
    TensorData *   data = nullptr;
    gguf_context * out  = assemble(ctx_, specs_, data);
    const bool     ok   = gguf_write_to_file(out, path.c_str(), false);
    gguf_free(out);
    delete data;
    return ok;
}

std::vector<uint8_t> GgufBuilder::bytes() const {
    TensorData *      data = nullptr;
    gguf_context *    out  = assemble(ctx_, specs_, data);
    std::vector<int8_t> buf;
    gguf_write_to_buf(out, buf, false);
    gguf_free(out);
    delete data;
    return std::vector<uint8_t>(buf.begin(), buf.end());
}

namespace {

struct KeyHash {
    uint64_t h = 1469598103934665603ull; // FNV-1a
    void     add(const void * p, size_t n) {
        const auto * b = (const unsigned char *) p;
        for (size_t i = 0; i < n; ++i) {
            h = (h ^ b[i]) * 1099511628211ull;
        }
    }
    template <typename T> void add(const T & v) { add(&v, sizeof(v)); }
    void                       add(const std::string & s) {
        add(s.size());
        add(s.data(), s.size());
    }
};

} // namespace

std::string GgufBuilder::content_key() const {
    // Raised whenever pattern_bytes, seeded_values or the layout of what
    // write() makes changes, so that files named by an older key are made
    // again.
    static const char kDataForm[] = "gguf-builder-data-1";
#if defined(__x86_64__) && defined(__GLIBCXX__)
    // every field of TensorSpec goes into the key: a new field must be added below
    static_assert(sizeof(TensorSpec) == 168, "TensorSpec changed: add its new field to content_key");
#endif
    KeyHash k;
    k.add(std::string(kDataForm));
    std::vector<int8_t> meta;
    gguf_write_to_buf(ctx_, meta, true);
    k.add(meta.size());
    k.add(meta.data(), meta.size());
    k.add(specs_.size());
    for (const TensorSpec & s : specs_) {
        k.add(s.name);
        k.add((int) s.type);
        k.add(s.ne.size());
        for (int64_t n : s.ne) {
            k.add(n);
        }
        k.add(s.seeded);
        k.add(s.nan_at);
        k.add(s.seed_name);
        k.add(s.scale);
        k.add(s.offset);
        k.add(s.seed_parts.size());
        for (const auto & [name, count] : s.seed_parts) {
            k.add(name);
            k.add(count);
        }
        k.add(s.bytes.size());
        k.add(s.bytes.data(), s.bytes.size());
    }
    char out[17];
    snprintf(out, sizeof(out), "%016llx", (unsigned long long) k.h);
    return out;
}

std::vector<TensorSpec> tiny_model_tensors(int n_layer, int n_embd, int n_vocab, dade_type type) {
    std::vector<TensorSpec> out = {
        { "token_embd.weight", type, { n_embd, n_vocab } },
        { "output_norm.weight", DADE_TYPE_F32, { n_embd } },
        { "output.weight", type, { n_embd, n_vocab } },
    };
    for (int il = 0; il < n_layer; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        out.push_back({ blk + "attn_norm.weight", DADE_TYPE_F32, { n_embd } });
        for (const char * w : { "attn_q", "attn_k", "attn_v", "attn_output" }) {
            out.push_back({ blk + w + ".weight", type, { n_embd, n_embd } });
        }
    }
    return out;
}

std::vector<std::string> write_split_files(const std::string & prefix, const std::string & arch,
                                           const std::vector<std::vector<TensorSpec>> & parts,
                                           const runtime_test::table_fn<void(size_t, GgufBuilder &)> & tweak) {
    int32_t total = 0;
    for (const auto & p : parts) {
        total += int32_t(p.size());
    }
    std::vector<std::string> paths;
    for (size_t k = 0; k < parts.size(); ++k) {
        char name[64];
        snprintf(name, sizeof(name), "-%05d-of-%05d.gguf", int(k + 1), int(parts.size()));
        GgufBuilder b;
        if (k == 0) {
            b.set_str("general.architecture", arch);
        }
        b.set_u16("split.no", uint16_t(k));
        b.set_u16("split.count", uint16_t(parts.size()));
        b.set_i32("split.tensors.count", total);
        b.add_tensors(parts[k]);
        if (tweak) {
            tweak(k, b);
        }
        paths.push_back(prefix + name);
        b.write(paths.back());
    }
    return paths;
}

std::vector<std::string> write_shard_set(const std::string & dir, const std::string & arch,
                                         const std::vector<std::vector<TensorSpec>> & shards) {
    std::vector<std::string> paths;
    for (size_t k = 0; k < shards.size(); ++k) {
        GgufBuilder b;
        if (k == 0) {
            b.set_str("general.architecture", arch);
        }
        b.add_tensors(shards[k]);
        paths.push_back(dir + "/shard-" + std::to_string(k) + ".gguf");
        b.write(paths.back());
    }
    return paths;
}

void write_ple_table(const std::string & path, const std::vector<int64_t> & ne, dade_type type) {
    GgufBuilder b;
    b.add_tensor({ "per_layer_token_embd.weight", type, ne });
    b.write(path);
}

bool truncate_file(const std::string & path, size_t size) {
    return truncate(path.c_str(), off_t(size)) == 0;
}

size_t write_misaligned(GgufBuilder & b, const std::string & path) {
    b.set_u32("general.alignment", 8);
    std::string filler;
    for (;;) {
        b.set_str("test.filler", filler);
        const std::vector<uint8_t> bytes = b.bytes();
        gguf_init_params params = { true, nullptr };
        gguf_context * ctx = gguf_init_from_buffer(bytes.data(), bytes.size(), params);
        const size_t offset = ctx ? gguf_get_data_offset(ctx) : 0;
        gguf_free(ctx);
        if (offset % 32 != 0) {
            gguf_test::write_file(path, bytes.data(), bytes.size());
            return offset;
        }
        filler += 'x';
    }
}

void remove_dir(const std::string & dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::map<std::string, ReferenceIndexLine> reference_index(const std::string & python, const std::string & reader,
                                                          const std::string & path, const std::string & types) {
    std::map<std::string, ReferenceIndexLine> out;
    const std::string cmd = "'" + python + "' '" + reader + "' " + (types.empty() ? "" : "--types " + types + " ") +
                            "index '" + path + "'";
    // (a process forked from the program's script server)
    const python_scripts::Run r = python_scripts::run_command(cmd);
    EXPECT_NE(r.status, -1) << cmd;
    if (r.status == -1) {
        return out;
    }
    std::istringstream lines(r.out);
    std::string        line;
    while (std::getline(lines, line)) {
        line += '\n';
        std::istringstream is(line);
        std::string        name, type, shape, file, offset;
        std::getline(is, name, '\t');
        std::getline(is, type, '\t');
        std::getline(is, shape, '\t');
        std::getline(is, file, '\t');
        std::getline(is, offset, '\n');
        out[name] = { type, shape, (size_t) std::stoull(offset) };
    }
    EXPECT_EQ(r.status, 0) << cmd;
    return out;
}

} // namespace gguf_test_files
