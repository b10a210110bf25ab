// The loading threads over one file's working data: stored bytes reach host
// and device (mock MTL) destinations widened and converted, with 1, 3 and 8
// threads, mapped and streamed. The expected bytes are built in the test
// from the stored values with the tensor library's own rounding and
// quantiser (the element decoders are checked against numpy in
// test_element_convert.cpp). Failures of a worker (a refused conversion, a
// throwing callback, a short file, a destination of the wrong size) fail the
// load with their message and never end the process.
#include "model_io/element_convert.h"
#include "model_io/zip_reader.h"
#include "model_io/tensor_load.h"
#include "runtime/imatrix/imatrix.h"

#include "checkpoint_fixtures.h"
#include "dv_test_support.h"
#include "tensor_load_fixture.h"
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

using namespace tensor_load_fixture;

// A round is one way of reading, one destination type and one thread count: 2 x 3 x 3 = 18 loads.
// The bytes must come out the same however the tensors are shared out among the workers.
TEST(LoadTensors, EveryStoredKindIntoEveryDestinationType) {
    FixtureFile f;
    for (bool use_mmap : { true, false }) {
        // One set of file data serves nine loads, so a load must leave it fit for the next one.
        const std::vector<ModelFileData> files = f.data(use_mmap);
        ASSERT_EQ(files.size(), 1u);
        // Without this check a mapping that quietly failed would make the mapped rounds repeat the
        // streamed ones and still pass.
        EXPECT_EQ((bool) files[0].mmap, use_mmap);
        for (dade_type type : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_Q8_0 }) {
            for (int threads : { 1, 3, 8 }) {
                SCOPED_TRACE(std::string(use_mmap ? "mapped " : "streamed ") + dade_type_name(type) + " threads " +
                             std::to_string(threads));
                // Fresh destinations for each round: bytes left by an earlier load could otherwise
                // hide a tensor that this one never wrote.
                Destinations      d(f.tensors, type, nullptr);
                TensorLoadOptions o;
                o.n_threads = threads;
                ASSERT_TRUE(load_model_file_tensors(files, d.callback(), o));
                for (const Stored & s : f.tensors) {
                    SCOPED_TRACE(s.ts.name);
                    // The type is asked of the destination itself, not taken from the loop. The
                    // integer tensor has no conversion to F32, so its destination cannot simply
                    // follow the requested type.
                    EXPECT_EQ(d.bytes_of(s.ts.name), expected_bytes(s, d.by_name[s.ts.name]->type));
                }
            }
        }
    }
}

TEST(LoadTensors, DeviceDestinationsReceiveTheSameBytes) {
    // Declared before the destinations, so it is destroyed after them: the device buffer of each
    // round is gone before the backends are.
    dv_test::MtlBackends mtl;
    FixtureFile          f;
    dade_backend_dev_t   dev = dade_backend_reg_dev_get(fake_device::mtl(), 0);
    for (bool use_mmap : { true, false }) {
        for (dade_type type : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_Q8_0 }) {
            SCOPED_TRACE(std::string(use_mmap ? "mapped " : "streamed ") + dade_type_name(type));
            Destinations d(f.tensors, type, dev);
            ASSERT_NE(d.buf, nullptr);
            // A host buffer here would only repeat the previous test. The point is the path where
            // a worker cannot write straight into the tensor's memory.
            ASSERT_FALSE(dade_backend_buffer_is_host(d.buf));
            TensorLoadOptions o;
            o.n_threads = 3;
            ASSERT_TRUE(load_model_file_tensors(f.data(use_mmap), d.callback(), o));
            for (const Stored & s : f.tensors) {
                SCOPED_TRACE(s.ts.name);
                EXPECT_EQ(d.bytes_of(s.ts.name), expected_bytes(s, d.by_name[s.ts.name]->type));
            }
        }
    }
}

TEST(LoadTensors, ImportanceWeightsGuideTheQuantiser) {
    FixtureFile        f;
    const Stored &     s = f.tensors[0];  // "f32", 3 rows of 64
    // One weight per column, shared by the 3 rows. Columns 0, 3, 6 and so on weigh 50 and the
    // others 0.02, a ratio of 2500, so the quantiser has a strong reason to choose other scales
    // than with equal weights.
    std::vector<float> w(64);
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = i % 3 == 0 ? 50.0f : 0.02f;
    }
    std::vector<std::string> only = { "f32" };
    std::set<std::string>    names(only.begin(), only.end());
    for (bool collected : { false, true }) {
        SCOPED_TRACE(collected ? "collected" : "none");
        if (collected) {
            // The collector is process-wide and looked up by tensor name, so the key must equal
            // the stored tensor's name.
            get_imatrix_collector().stats["f32"].values = w;
        }
        Destinations      d(f.tensors, DADE_TYPE_Q4_0, nullptr);
        TensorLoadOptions o;
        // Restricts the load to "f32", the one tensor whose weights are set and whose bytes are
        // compared.
        o.names       = &names;
        const bool ok = load_model_file_tensors(f.data(true), d.callback(), o);
        // Cleared before the result is asserted: ASSERT_TRUE leaves the function on failure, and
        // weights left in the shared collector would change later quantising loads in this
        // process.
        get_imatrix_collector().stats.clear();
        ASSERT_TRUE(ok);
        std::vector<float>   ones(64, 1.0f);
        std::vector<uint8_t> want(3 * dade_row_size(DADE_TYPE_Q4_0, 64));
        // The reference is quantised in one call, rows 0 to 2 of 64 values. In the "none" round it
        // uses weights of 1, which fixes the rule that a tensor without collected weights is
        // quantised as if all columns counted equally.
        dade_quantize_chunk(DADE_TYPE_Q4_0, s.values.data(), want.data(), 0, 3, 64, collected ? w.data() : ones.data());
        EXPECT_EQ(d.bytes_of("f32"), want);
        if (collected) {
            // Guards the comparison above: if both weightings gave equal bytes, a loader that
            // ignored the collector would pass too.
            EXPECT_NE(d.bytes_of("f32"), expected_bytes(s, DADE_TYPE_Q4_0));  // the weights changed something
        }
    }
}

// Each of the three tensors holds its worker until three different threads
// are inside the callback: only three concurrent workers get through.
TEST(LoadTensors, OneWorkerPerTensorUpToTheThreadCount) {
    FixtureFile f;
    f.tensors.resize(3);
    // The file is written again after the list is cut to three, so that file and tensor list
    // agree.
    write_file(f.path, f.tensors);
    std::mutex              m;
    std::condition_variable cv;
    std::set<std::thread::id> seen;
    bool                      timed_out = false;
    auto                      cb        = [&](const TensorStorage &, dade_tensor ** dst) {
        std::unique_lock<std::mutex> lock(m);
        seen.insert(std::this_thread::get_id());
        cv.notify_all();
        // The wait gives up the mutex while it sleeps, which is what lets the other workers enter
        // and add their ids. With fewer than three workers nobody could complete the set, so the
        // 10 second limit turns a hang into a failed expectation.
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= 3; })) {
            timed_out = true;
        }
        *dst = nullptr;
        // True with a null destination means "skip this tensor": nothing is read into it and the
        // load still counts as a success.
        return true;
    };
    TensorLoadOptions o;
    o.n_threads = 8;
    EXPECT_TRUE(load_model_file_tensors(f.data(false), cb, o));
    EXPECT_FALSE(timed_out);
    // Eight threads were asked for, but three tensors bring only three distinct threads into the
    // callback.
    EXPECT_EQ(seen.size(), 3u);
}

TEST(LoadTensors, SkippedAndUnlistedTensors) {
    FixtureFile       f;
    Destinations      d(f.tensors, DADE_TYPE_F32, nullptr);
    // Atomic because up to three workers run the callback at once.
    std::atomic<int>  calls{ 0 };
    TensorLoadOptions o;
    o.n_threads = 3;
    // This callback leaves the destination pointer untouched, which must mean the same as setting
    // it to null. The count below shows that each tensor is offered exactly once.
    auto skip   = [&](const TensorStorage &, dade_tensor **) {
        calls++;
        return true;
    };
    EXPECT_TRUE(load_model_file_tensors(f.data(true), skip, o));
    EXPECT_EQ(calls.load(), (int) f.tensors.size());

    // One name exists and one does not. The unknown name must neither reach the callback nor fail
    // the load.
    const std::set<std::string> names = { "f16", "not-in-any-file" };
    o.names                           = &names;
    calls                             = 0;
    std::vector<std::string> offered;
    std::mutex               m;
    auto                     record = [&](const TensorStorage & ts, dade_tensor ** dst) {
        // Workers may call in parallel, and the vector cannot take concurrent appends.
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
        // The destinations are a parameter because the table is built once, while each round below
        // makes its own. A case may therefore damage them, as the one that clears a data pointer
        // does.
        std::function<bool(const TensorStorage &, dade_tensor **, Destinations &)> pick;
        // A callback that answers false is reported as a warning; the other failures are errors.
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
                  // An exception that left a thread's function would call std::terminate, so the
                  // worker has to catch it and hand its text on to the load's message.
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
              // Types agree, so no conversion is involved and only the sizes can tell: 192 x 4 =
              // 768 bytes needed, 128 x 4 = 512 there.
              if (ts.name == "f32") {
                  *dst = d.by_name["f16"];  // f32 destination of 128 elements for 192
              }
              return true;
          },
          DV_LOG_ERROR, "process tensor data failed: 'f32' needs 768 bytes, its destination holds 512" },
        { "too small for the conversion",
          [](const TensorStorage & ts, dade_tensor ** dst, Destinations & d) {
              // The stored half floats take 128 x 2 = 256 bytes, exactly what 64 floats occupy. A
              // check of the stored size alone would let this through; the widened data needs 512.
              if (ts.name == "f16") {
                  *dst = d.by_name["bf16"];  // 64 floats for 128 values
              }
              return true;
          },
          DV_LOG_ERROR, "read tensor data failed: too less memory for conversion" },
        { "refused conversion",
          [](const TensorStorage & ts, dade_tensor ** dst, Destinations & d) {
              // The 64-bit integers are narrowed to i32 on loading, which is why the message
              // speaks of i32 for a tensor named "i64".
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
            // Taken before the load, to compare with afterwards. In the refused conversion "f32"
            // is the very tensor handed out for the "i64" data.
            const std::vector<uint8_t> before = d.bytes_of("f32");
            dv_test::LogCapture log;
            TensorLoadOptions   o;
            o.n_threads = threads;
            auto cb     = [&](const TensorStorage & ts, dade_tensor ** dst) { return c.pick(ts, dst, d); };
            // The single-threaded round reads through the mapping and the three-threaded one
            // streams, so both ways of reading meet each failure.
            EXPECT_FALSE(load_model_file_tensors(f.data(threads == 1), cb, o));
            // Exactly one message, with three workers as well: a case fails on one tensor name
            // only.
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
        // Restores the full length, since the previous round left the file cut.
        write_file(f.path, f.tensors);
        const std::vector<ModelFileData> files = f.data(use_mmap);
        // Keeps 10 bytes of the last tensor, so its read starts inside the file and runs out. The
        // file data is made before the cut, so the streamed round finds the loss only while
        // reading. A mapping older than the cut would give zeros or a bus error there instead of a
        // failed read.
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
    // The line ends in a measured time, so only its start is compared.
    EXPECT_EQ(info.back().rfind("loading tensors completed, taking ", 0), 0u) << info.back();

    // with a progress callback the display goes there, ending at the total
    static std::vector<std::pair<int, int>> steps;
    // The list is static so that the lambda needs no capture and can be passed as a plain function
    // pointer. It therefore outlives the test and must be emptied in case the test is repeated.
    steps.clear();
    dv_set_progress_callback([](int step, int total, float, void *) { steps.push_back({ step, total }); }, nullptr);
    testing::internal::CaptureStdout();
    const bool ok = load_model_file_tensors(f.data(true), d.callback(), o);
    // Removed before any assertion can leave the test, so that later loads do not report here.
    dv_set_progress_callback(nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(ok);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), std::make_pair(8, 8));
}

// The checkpoint fixtures' records (built here from the manifest, each zip
// entry found by name) load from stored, deflated and zip64 archives, and
// from legacy files, into their loaded types and into F32 and F16.
dade_type type_named(const std::string & name) {
    for (int t = 0; t < DADE_TYPE_COUNT; ++t) {
        // The size is tested first, so type numbers without a size are passed over before their
        // name is compared.
        if (dade_type_size((dade_type) t) != 0 && name == dade_type_name((dade_type) t)) {
            return (dade_type) t;
        }
    }
    // Marks the test as failed but does not stop it, so a usable type still has to be returned.
    ADD_FAILURE() << "no type " << name;
    return DADE_TYPE_F32;
}

// Builds the bytes a tensor should hold from the manifest's numbers. A type without a branch gives
// an empty result, which cannot match a tensor that has data.
std::vector<uint8_t> checkpoint_expected(const nlohmann::json & t, dade_type dst) {
    const nlohmann::json & v = t["values"];
    std::vector<uint8_t>   out;
    auto                   put = [&](const void * p, size_t n) {
        out.insert(out.end(), (const uint8_t *) p, (const uint8_t *) p + n);
    };
    for (const nlohmann::json & x : v) {
        if (dst == DADE_TYPE_I32) {
            // Keeps the low 32 bits: 4294967301 (2^32 + 5) becomes 5, and -1 stays -1. The step
            // through unsigned types makes the cut well defined.
            const int32_t low = (int32_t) (uint32_t) (uint64_t) x.get<int64_t>();
            put(&low, 4);
        } else if (dst == DADE_TYPE_F32) {
            const float f = (float) x.get<double>();
            put(&f, 4);
        } else if (dst == DADE_TYPE_F16) {
            // Rounded twice, first to float and then to half, which can differ in the last bit
            // from a direct rounding of the double.
            const uint16_t h = dade_fp32_to_fp16((float) x.get<double>());
            put(&h, 2);
        } else if (dst == DADE_TYPE_BF16) {
            const dade_bf16_t b = dade_fp32_to_bf16((float) x.get<double>());
            put(&b, 2);
        }
    }
    return out;
}

TEST(LoadTensors, CheckpointEntriesStoredDeflatedZip64AndLegacy) {
    const nlohmann::json & files = checkpoint_fixtures::manifest()["files"];
    ASSERT_GE(files.size(), 5u);
    for (const nlohmann::json & file : files) {
        const std::string path = file["path"].get<std::string>();
        SCOPED_TRACE(path);
        zip_handle *     zip = file["format"] == "zip" ? zip_open(path.c_str(), 0, 'r') : nullptr;
        TensorStorageMap catalogue;
        for (const nlohmann::json & t : file["tensors"]) {
            TensorStorage ts;
            ts.name   = t["name"].get<std::string>();
            ts.type   = type_named(t["type"].get<std::string>());
            ts.is_f64 = t["is_f64"].get<bool>();
            ts.is_i64 = t["is_i64"].get<bool>();
            // A scalar has 0 dimensions in the manifest and is held as one dimension.
            ts.n_dims = std::max(1, t["n_dims"].get<int>());
            for (int i = 0; i < 5; ++i) {
                ts.ne[i] = t["ne"][i].get<int64_t>();
            }
            ts.offset = t["offset"].get<uint64_t>();
            if (zip != nullptr) {
                ASSERT_EQ(zip_entry_opencasesensitive(zip, t["entry"].get<std::string>().c_str()), 0);
                // The index can be asked only while the entry is open, and the entry must be
                // closed before the next one is opened by name.
                ts.index_in_zip = (int32_t) zip_entry_index(zip);
                zip_entry_close(zip);
            }
            catalogue[ts.name] = ts;
        }
        zip_close(zip);
        const std::vector<ModelFileData> data = build_model_file_data({ path }, catalogue, true, false);
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(data[0].is_zip, file["format"] == "zip");
        // Only the legacy files are expected to be mapped; archives are read without a mapping.
        EXPECT_EQ((bool) data[0].mmap, file["format"] != "zip");
        for (int as : { -1, (int) DADE_TYPE_F32, (int) DADE_TYPE_F16 }) {
            for (int threads : { 1, 3, 8 }) {
                SCOPED_TRACE("type " + std::to_string(as) + " threads " + std::to_string(threads));
                // The context owns the tensors' data, so one fixture's tensors must fit together
                // in its 1048576 bytes.
                dade_init_params p = { (size_t) 1 << 20, nullptr, false };
                dade_context *   ctx = dade_init(p);
                std::map<std::string, dade_tensor *> dst;
                for (const auto & kv : catalogue) {
                    const bool      integer = kv.second.type == DADE_TYPE_I32;
                    // With -1 each tensor keeps its stored type. Integers keep theirs in the F32
                    // and F16 rounds too, because they have no conversion to a float type.
                    const dade_type t       = as < 0 || integer ? kv.second.type : (dade_type) as;
                    dst[kv.first]           = dade_new_tensor(ctx, t, kv.second.n_dims, kv.second.ne);
                }
                TensorLoadOptions o;
                o.n_threads = threads;
                auto cb     = [&](const TensorStorage & ts, dade_tensor ** out) {
                    *out = dst.at(ts.name);
                    return true;
                };
                EXPECT_TRUE(load_model_file_tensors(data, cb, o));
                for (const nlohmann::json & t : file["tensors"]) {
                    const std::string name = t["name"].get<std::string>();
                    const dade_tensor * d  = dst[name];
                    std::vector<uint8_t> got((const uint8_t *) d->data, (const uint8_t *) d->data + dade_nbytes(d));
                    EXPECT_EQ(got, checkpoint_expected(t, d->type)) << name;
                }
                // Frees the tensors and their data together, so the comparison has to come first.
                dade_free(ctx);
            }
        }
    }
}

} // namespace test_load_tensors
