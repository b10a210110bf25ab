// The loading threads over one file's working data: stored bytes reach host
// and device (mock MTL) destinations widened and converted, with 1, 3 and 8
// threads, mapped and streamed. The expected bytes are built in the test
// from the stored values with the tensor library's own rounding and
// quantiser (the element decoders are checked against numpy in
// test_element_convert.cpp). Failures of a worker (a refused conversion, a
// throwing callback, a short file, a destination of the wrong size) fail the
// load with their message and never end the process.
#include "model_io/element_convert.h"
#include "model_io/tensor_load.h"
#include "runtime/imatrix_collector.h"

#include "dv_test_support.h"
#include "runner_test_util.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-quantize.h"
#include "dade.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_load_tensors {

// One stored tensor of the fixture: its record and its stored bytes, and
// the floats its elements stand for once widened (what a converting load
// starts from).
struct Stored {
    TensorStorage        ts;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> loaded;  // the bytes in the record's loaded type
    std::vector<float>   values;  // the loaded elements as floats
};

float value_at(size_t i, float scale) {
    return scale * (float) ((int) (i * 7919 % 201) - 100) / 37.0f;
}

// A fixture of every stored kind; offsets are assigned by write_file.
std::vector<Stored> fixture_tensors() {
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
void write_file(const std::string & path, std::vector<Stored> & tensors) {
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

TensorStorageMap catalogue_of(const std::vector<Stored> & tensors) {
    TensorStorageMap m;
    for (const Stored & s : tensors) {
        m[s.ts.name] = s.ts;
    }
    return m;
}

// The bytes a destination of type dst must hold for a stored tensor.
std::vector<uint8_t> expected_bytes(const Stored & s, dade_type dst) {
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

TEST(LoadTensors, EveryStoredKindIntoEveryDestinationType) {
    FixtureFile f;
    for (bool use_mmap : { true, false }) {
        const std::vector<ModelFileData> files = f.data(use_mmap);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ((bool) files[0].mmap, use_mmap);
        for (dade_type type : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_Q8_0 }) {
            for (int threads : { 1, 3, 8 }) {
                SCOPED_TRACE(std::string(use_mmap ? "mapped " : "streamed ") + dade_type_name(type) + " threads " +
                             std::to_string(threads));
                Destinations      d(f.tensors, type, nullptr);
                TensorLoadOptions o;
                o.n_threads = threads;
                ASSERT_TRUE(load_model_file_tensors(files, d.callback(), o));
                for (const Stored & s : f.tensors) {
                    SCOPED_TRACE(s.ts.name);
                    EXPECT_EQ(d.bytes_of(s.ts.name), expected_bytes(s, d.by_name[s.ts.name]->type));
                }
            }
        }
    }
}

TEST(LoadTensors, DeviceDestinationsReceiveTheSameBytes) {
    dv_test::MtlBackends mtl;
    FixtureFile          f;
    dade_backend_dev_t   dev = dade_backend_reg_dev_get(fake_device::mtl(), 0);
    for (dade_type type : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_Q8_0 }) {
        SCOPED_TRACE(dade_type_name(type));
        Destinations d(f.tensors, type, dev);
        ASSERT_NE(d.buf, nullptr);
        ASSERT_FALSE(dade_backend_buffer_is_host(d.buf));
        TensorLoadOptions o;
        o.n_threads = 3;
        ASSERT_TRUE(load_model_file_tensors(f.data(true), d.callback(), o));
        for (const Stored & s : f.tensors) {
            SCOPED_TRACE(s.ts.name);
            EXPECT_EQ(d.bytes_of(s.ts.name), expected_bytes(s, d.by_name[s.ts.name]->type));
        }
    }
}

TEST(LoadTensors, ImportanceWeightsGuideTheQuantiser) {
    FixtureFile        f;
    const Stored &     s = f.tensors[0];  // "f32", 3 rows of 64
    std::vector<float> w(64);
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = i % 3 == 0 ? 50.0f : 0.02f;
    }
    std::vector<std::string> only = { "f32" };
    std::set<std::string>    names(only.begin(), only.end());
    for (bool collected : { false, true }) {
        SCOPED_TRACE(collected ? "collected" : "none");
        if (collected) {
            get_imatrix_collector()["f32"] = w;
        }
        Destinations      d(f.tensors, DADE_TYPE_Q4_0, nullptr);
        TensorLoadOptions o;
        o.names       = &names;
        const bool ok = load_model_file_tensors(f.data(true), d.callback(), o);
        get_imatrix_collector().clear();
        ASSERT_TRUE(ok);
        std::vector<float>   ones(64, 1.0f);
        std::vector<uint8_t> want(3 * dade_row_size(DADE_TYPE_Q4_0, 64));
        dade_quantize_chunk(DADE_TYPE_Q4_0, s.values.data(), want.data(), 0, 3, 64, collected ? w.data() : ones.data());
        EXPECT_EQ(d.bytes_of("f32"), want);
        if (collected) {
            EXPECT_NE(d.bytes_of("f32"), expected_bytes(s, DADE_TYPE_Q4_0));  // the weights changed something
        }
    }
}

// Each of the three tensors holds its worker until three different threads
// are inside the callback: only three concurrent workers get through.
TEST(LoadTensors, OneWorkerPerTensorUpToTheThreadCount) {
    FixtureFile f;
    f.tensors.resize(3);
    write_file(f.path, f.tensors);
    std::mutex              m;
    std::condition_variable cv;
    std::set<std::thread::id> seen;
    bool                      timed_out = false;
    auto                      cb        = [&](const TensorStorage &, dade_tensor ** dst) {
        std::unique_lock<std::mutex> lock(m);
        seen.insert(std::this_thread::get_id());
        cv.notify_all();
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= 3; })) {
            timed_out = true;
        }
        *dst = nullptr;
        return true;
    };
    TensorLoadOptions o;
    o.n_threads = 8;
    EXPECT_TRUE(load_model_file_tensors(f.data(false), cb, o));
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(seen.size(), 3u);
}

TEST(LoadTensors, SkippedAndUnlistedTensors) {
    FixtureFile       f;
    Destinations      d(f.tensors, DADE_TYPE_F32, nullptr);
    std::atomic<int>  calls{ 0 };
    TensorLoadOptions o;
    o.n_threads = 3;
    auto skip   = [&](const TensorStorage &, dade_tensor **) {
        calls++;
        return true;
    };
    EXPECT_TRUE(load_model_file_tensors(f.data(true), skip, o));
    EXPECT_EQ(calls.load(), (int) f.tensors.size());

    const std::set<std::string> names = { "f16", "not-in-any-file" };
    o.names                           = &names;
    calls                             = 0;
    std::vector<std::string> offered;
    std::mutex               m;
    auto                     record = [&](const TensorStorage & ts, dade_tensor ** dst) {
        std::lock_guard<std::mutex> lock(m);
        offered.push_back(ts.name);
        *dst = d.by_name.at(ts.name);
        return true;
    };
    EXPECT_TRUE(load_model_file_tensors(f.data(true), record, o));
    EXPECT_EQ(offered, std::vector<std::string>{ "f16" });
    EXPECT_EQ(d.bytes_of("f16"), expected_bytes(f.tensors[1], DADE_TYPE_F32));
}

// Every failing case: the load answers false with its message, and the
// process carries on.
TEST(LoadTensors, WorkerFailuresFailTheLoad) {
    FixtureFile f;
    struct Case {
        const char *                                           name;
        std::function<bool(const TensorStorage &, dade_tensor **, Destinations &)> pick;
        dv_log_level_t                                         level;
        std::string                                            message;
    };
    const std::vector<Case> cases = {
        { "callback refuses",
          [](const TensorStorage & ts, dade_tensor **, Destinations &) { return ts.name != "bf16"; }, DV_LOG_WARN,
          "process tensor failed: 'bf16'" },
        { "callback throws",
          [](const TensorStorage & ts, dade_tensor **, Destinations &) -> bool {
              if (ts.name == "f16") {
                  throw std::runtime_error("boom");
              }
              return true;
          },
          DV_LOG_ERROR, "loading tensors from '" + f.path + "' failed: boom" },
        { "destination without data",
          [](const TensorStorage & ts, dade_tensor ** dst, Destinations & d) {
              if (ts.name == "f16") {
                  d.by_name["f16"]->data = nullptr;
                  *dst                   = d.by_name["f16"];
              }
              return true;
          },
          DV_LOG_ERROR, "process tensor data failed: 'f16'" },
        { "same type, other size",
          [](const TensorStorage & ts, dade_tensor ** dst, Destinations & d) {
              if (ts.name == "f32") {
                  *dst = d.by_name["f16"];  // f32 destination of 128 elements for 192
              }
              return true;
          },
          DV_LOG_ERROR, "process tensor data failed: 'f32' needs 768 bytes, its destination holds 512" },
        { "too small for the conversion",
          [](const TensorStorage & ts, dade_tensor ** dst, Destinations & d) {
              if (ts.name == "f16") {
                  *dst = d.by_name["bf16"];  // 64 floats for 128 values
              }
              return true;
          },
          DV_LOG_ERROR, "read tensor data failed: too less memory for conversion" },
        { "refused conversion",
          [](const TensorStorage & ts, dade_tensor ** dst, Destinations & d) {
              if (ts.name == "i64") {
                  *dst = d.by_name["f32"];  // i32 data into an f32 tensor: no decoder
              }
              return true;
          },
          DV_LOG_ERROR,
          "convert tensor failed: 'i64': type i32 unsupported for integer quantization: no dequantization available" },
    };
    for (const Case & c : cases) {
        for (int threads : { 1, 3 }) {
            SCOPED_TRACE(std::string(c.name) + " threads " + std::to_string(threads));
            Destinations       d(f.tensors, DADE_TYPE_F32, nullptr);
            const std::vector<uint8_t> before = d.bytes_of("f32");
            dv_test::LogCapture log;
            TensorLoadOptions   o;
            o.n_threads = threads;
            auto cb     = [&](const TensorStorage & ts, dade_tensor ** dst) { return c.pick(ts, dst, d); };
            EXPECT_FALSE(load_model_file_tensors(f.data(threads == 1), cb, o));
            EXPECT_EQ(log.count(c.level, c.message), 1u);
            if (std::string(c.name) == "same type, other size" || std::string(c.name) == "refused conversion") {
                EXPECT_EQ(d.bytes_of("f32"), before);  // nothing written into the wrong destination
            }
        }
    }
}

TEST(LoadTensors, AFileCutShortFailsTheRead) {
    FixtureFile f;
    for (bool use_mmap : { false, true }) {
        SCOPED_TRACE(use_mmap ? "mapped" : "streamed");
        write_file(f.path, f.tensors);
        const std::vector<ModelFileData> files = f.data(use_mmap);
        ASSERT_EQ(truncate(f.path.c_str(), (off_t) f.tensors.back().ts.offset + 10), 0);
        Destinations        d(f.tensors, DADE_TYPE_F32, nullptr);
        dv_test::LogCapture log;
        TensorLoadOptions   o;
        if (use_mmap) {
            // the mapping was made before the cut: map the short file again
            EXPECT_FALSE(load_model_file_tensors(f.data(true), d.callback(), o));
        } else {
            EXPECT_FALSE(load_model_file_tensors(files, d.callback(), o));
        }
        EXPECT_EQ(log.count(DV_LOG_ERROR, "read tensor data failed: '" + f.path + "'"), 1u);
    }
}

TEST(LoadTensors, ProgressNeverReachesStandardOutput) {
    FixtureFile  f;
    Destinations d(f.tensors, DADE_TYPE_F32, nullptr);
    dv_test::LogCapture log;
    TensorLoadOptions o;
    o.verbose   = true;
    o.n_threads = 2;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(load_model_file_tensors(f.data(true), d.callback(), o));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "loading 8/8 tensors from " + f.path), 1u);
    const std::vector<std::string> info = log.at(DV_LOG_INFO);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.back().rfind("loading tensors completed, taking ", 0), 0u) << info.back();

    // with a progress callback the display goes there, ending at the total
    static std::vector<std::pair<int, int>> steps;
    steps.clear();
    dv_set_progress_callback([](int step, int total, float, void *) { steps.push_back({ step, total }); }, nullptr);
    testing::internal::CaptureStdout();
    const bool ok = load_model_file_tensors(f.data(true), d.callback(), o);
    dv_set_progress_callback(nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(ok);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), std::make_pair(8, 8));
}

} // namespace test_load_tensors
