// The stored-tensor fixture of the loading and binding tests: one tensor of
// every stored kind (f32, f16, bf16, f64 and i64 storage, both 8-bit
// floats, q8_0) written into one raw file, with the bytes and values each
// becomes once loaded, and destination tensors (host or device) for them.
#pragma once

#include "model_io/element_convert.h"
#include "model_io/tensor_load.h"

#include "runner_test_util.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-quantize.h"
#include "dade.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace tensor_load_fixture {

// One stored tensor of the fixture: its record and its stored bytes, and
// the floats its elements stand for once widened (what a converting load
// starts from).
struct Stored {
    TensorStorage        ts;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> loaded;  // the bytes in the record's loaded type
    std::vector<float>   values;  // the loaded elements as floats
};

inline float value_at(size_t i, float scale) {
    return scale * (float) ((int) (i * 7919 % 201) - 100) / 37.0f;
}

// A fixture of every stored kind; offsets are assigned by write_file.
inline std::vector<Stored> fixture_tensors() {
    std::vector<Stored> out;
    auto add = [&](const char * name, dade_type type, std::vector<int64_t> ne) {
        Stored s;
        s.ts.name   = name;
        s.ts.type   = type;
        s.ts.n_dims = (int32_t) ne.size();
        for (size_t i = 0; i < ne.size(); ++i) {
            s.ts.ne[i] = ne[i];
        }
        out.push_back(s);
        return &out.back();
    };
    {
        Stored * s = add("f32", DADE_TYPE_F32, { 64, 3 });
        for (int64_t i = 0; i < 192; ++i) {
            s->values.push_back(value_at((size_t) i, 3.0f));
        }
        s->bytes.resize(192 * 4);
        memcpy(s->bytes.data(), s->values.data(), s->bytes.size());
        s->loaded = s->bytes;
    }
    {
        Stored * s = add("f16", DADE_TYPE_F16, { 32, 4 });
        std::vector<uint16_t> h(128);
        for (size_t i = 0; i < h.size(); ++i) {
            h[i] = dade_fp32_to_fp16(value_at(i, 2.0f));
            s->values.push_back(dade_fp16_to_fp32(h[i]));
        }
        s->bytes.resize(256);
        memcpy(s->bytes.data(), h.data(), 256);
        s->loaded = s->bytes;
    }
    {
        Stored * s = add("bf16", DADE_TYPE_BF16, { 32, 2 });
        std::vector<dade_bf16_t> b(64);
        for (size_t i = 0; i < b.size(); ++i) {
            b[i] = dade_fp32_to_bf16(value_at(i, 1000.0f));
            s->values.push_back(dade_bf16_to_fp32(b[i]));
        }
        s->bytes.resize(128);
        memcpy(s->bytes.data(), b.data(), 128);
        s->loaded = s->bytes;
    }
    {
        Stored * s  = add("f64", DADE_TYPE_F32, { 32, 3 });
        s->ts.is_f64 = true;
        std::vector<double> d(96);
        std::vector<float>  f(96);
        for (size_t i = 0; i < d.size(); ++i) {
            d[i] = (double) value_at(i, 1.0f) + 1e-9 * (double) i + (i == 5 ? 1e300 : 0.0);
            f[i] = (float) d[i];
        }
        s->values = f;
        s->bytes.resize(96 * 8);
        memcpy(s->bytes.data(), d.data(), s->bytes.size());
        s->loaded.resize(96 * 4);
        memcpy(s->loaded.data(), f.data(), s->loaded.size());
    }
    {
        Stored * s  = add("i64", DADE_TYPE_I32, { 6 });
        s->ts.is_i64 = true;
        const std::vector<int64_t> v = { (int64_t(1) << 32) + 5, -1, 7, INT64_MIN, int64_t(0xFFFFFFFF), 123456789012 };
        s->bytes.resize(48);
        memcpy(s->bytes.data(), v.data(), 48);
        std::vector<int32_t> low(6);
        for (size_t i = 0; i < 6; ++i) {
            low[i] = (int32_t) (uint32_t) (uint64_t) v[i];
        }
        s->loaded.resize(24);
        memcpy(s->loaded.data(), low.data(), 24);
    }
    for (int kind = 0; kind < 2; ++kind) {
        Stored * s = add(kind == 0 ? "e4m3" : "e5m2", DADE_TYPE_F16, { 64, 2 });
        (kind == 0 ? s->ts.is_f8_e4m3 : s->ts.is_f8_e5m2) = true;
        s->bytes.resize(128);
        std::vector<uint16_t> h(128);
        for (size_t i = 0; i < 128; ++i) {
            // finite codes only: the quantised destinations need numbers
            uint8_t b = (uint8_t) (i * 37 + 11);
            if (kind == 0 && (b & 0x7F) == 0x7F) {
                b ^= 1;
            }
            if (kind == 1 && (b & 0x7C) == 0x7C) {
                b ^= 0x40;
            }
            s->bytes[i] = b;
            h[i]        = kind == 0 ? f8_e4m3_to_f16(b) : f8_e5m2_to_f16(b);
            s->values.push_back(dade_fp16_to_fp32(h[i]));
        }
        s->loaded.resize(256);
        memcpy(s->loaded.data(), h.data(), 256);
    }
    {
        Stored * s = add("q8", DADE_TYPE_Q8_0, { 64, 2 });
        std::vector<float> x(128);
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = value_at(i, 0.5f);
        }
        s->bytes.resize(2 * dade_row_size(DADE_TYPE_Q8_0, 64));
        dade_quantize_chunk(DADE_TYPE_Q8_0, x.data(), s->bytes.data(), 0, 2, 64, nullptr);
        s->values.resize(128);
        dade_get_type_traits(DADE_TYPE_Q8_0)->to_float(s->bytes.data(), s->values.data(), 128);
        s->loaded = s->bytes;
    }
    return out;
}

// Writes the stored bytes one after the other (behind a small header, so
// that no offset is 0) and fills in the offsets.
inline void write_file(const std::string & path, std::vector<Stored> & tensors) {
    FILE * f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const char header[13] = "fixture head";
    fwrite(header, 1, sizeof(header), f);
    uint64_t at = sizeof(header);
    for (Stored & s : tensors) {
        s.ts.offset = at;
        fwrite(s.bytes.data(), 1, s.bytes.size(), f);
        at += s.bytes.size();
    }
    fclose(f);
}

inline TensorStorageMap catalogue_of(const std::vector<Stored> & tensors) {
    TensorStorageMap m;
    for (const Stored & s : tensors) {
        m[s.ts.name] = s.ts;
    }
    return m;
}

// The bytes a destination of type dst must hold for a stored tensor.
inline std::vector<uint8_t> expected_bytes(const Stored & s, dade_type dst) {
    if (dst == s.ts.type) {
        return s.loaded;
    }
    const int64_t        n_per_row = s.ts.ne[0];
    const int64_t        nrows     = s.ts.nelements() / n_per_row;
    std::vector<uint8_t> out((size_t) nrows * dade_row_size(dst, n_per_row));
    if (dst == DADE_TYPE_F32) {
        memcpy(out.data(), s.values.data(), out.size());
    } else if (dst == DADE_TYPE_F16) {
        dade_fp32_to_fp16_row(s.values.data(), (dade_fp16_t *) out.data(), (int64_t) s.values.size());
    } else {
        std::vector<float> ones((size_t) n_per_row, 1.0f);
        dade_quantize_chunk(dst, s.values.data(), out.data(), 0, nrows, n_per_row, ones.data());
    }
    return out;
}

// Destination tensors of one type for every float fixture tensor (integer
// ones keep their own type), in host memory or in a buffer of a device.
struct Destinations {
    dade_context *                       ctx = nullptr;
    dade_backend_buffer_t                buf = nullptr;
    std::map<std::string, dade_tensor *> by_name;

    Destinations(const std::vector<Stored> & tensors, dade_type type, dade_backend_dev_t device) {
        dade_init_params p = { 64 * dade_tensor_overhead() + (device ? 0 : (size_t) 1 << 20), nullptr, device != nullptr };
        ctx                = dade_init(p);
        for (const Stored & s : tensors) {
            const dade_type t = s.ts.is_i64 ? s.ts.type : type;
            dade_tensor *   d = dade_new_tensor(ctx, t, s.ts.n_dims, s.ts.ne);
            dade_set_name(d, s.ts.name.c_str());
            by_name[s.ts.name] = d;
        }
        if (device != nullptr) {
            buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_dev_buffer_type(device));
        }
    }
    ~Destinations() {
        dade_backend_buffer_free(buf);
        dade_free(ctx);
    }
    Destinations(const Destinations &)             = delete;
    Destinations & operator=(const Destinations &) = delete;

    TensorLoadCallback callback() {
        return [this](const TensorStorage & ts, dade_tensor ** dst) {
            auto it = by_name.find(ts.name);
            *dst    = it == by_name.end() ? nullptr : it->second;
            return true;
        };
    }
    std::vector<uint8_t> bytes_of(const std::string & name) const {
        const dade_tensor *  t = by_name.at(name);
        std::vector<uint8_t> out(dade_nbytes(t));
        if (buf != nullptr) {
            dade_backend_tensor_get(t, out.data(), 0, out.size());
        } else {
            memcpy(out.data(), t->data, out.size());
        }
        return out;
    }
};

struct FixtureFile {
    std::string         path = dv_test::scratch_path("load_tensors.bin");
    std::vector<Stored> tensors = fixture_tensors();
    FixtureFile() { write_file(path, tensors); }
    ~FixtureFile() { unlink(path.c_str()); }
    std::vector<ModelFileData> data(bool use_mmap) const {
        return build_model_file_data({ path }, catalogue_of(tensors), use_mmap, false);
    }
};


} // namespace tensor_load_fixture
