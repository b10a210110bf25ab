// The model loader's loading members over real weight files: the stored-
// tensor fixture written as safetensors by the independent Python writer
// (tests/reference/safetensors_ref.py) and as GGUF by the shared builder,
// loaded through the catalogue into F32, F16 and Q8_0 host tensors with 1, 3
// and 8 threads; the map load's shape checks and its unknown, ignored and
// missing names; single-tensor and float loads; and sources that changed
// on disk after they were catalogued. PyTorch checkpoints (stored, deflated
// and zip64 archives, legacy files) come from the Python checkpoint writer
// with the values of each tensor in its manifest.
#include "model_loader.h"

#include "checkpoint_fixtures.h"
#include "dv_test_support.h"
#include "gguf_builder.h"
#include "runner_test_util.h"
#include "tensor_load_fixture.h"

#include "dade-quantize.h"
#include "dade.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace test_model_loader_load {

namespace fs = std::filesystem;
using namespace tensor_load_fixture;
using dv_test::LogCapture;

// Writes two lowercase digits a byte, high nibble first: 0x4f gives "4f" (0x4f >> 4 is 4, 0x4f &
// 15 is 15, the digit f). Names, dtypes and raw data become plain text this way, so no byte of
// theirs can be taken for the tab or newline that separates manifest fields. Zero bytes give an
// empty string.
std::string hex_of(const void * p, size_t n) {
    static const char * digits = "0123456789abcdef";
    std::string         out;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = ((const uint8_t *) p)[i];
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The flags come before the type because a flagged tensor's type alone would end in one of the
// switch's names, and the file would be labelled with an element format its bytes do not have.
// Types outside the switch, quantized ones included, come out as F32, so callers must leave those
// tensors out.
std::string safetensors_dtype(const Stored & s) {
    if (s.ts.is_f64) return "F64";
    if (s.ts.is_i64) return "I64";
    if (s.ts.is_f8_e4m3) return "F8_E4M3";
    if (s.ts.is_f8_e5m2) return "F8_E5M2";
    switch (s.ts.type) {
        case DADE_TYPE_F16: return "F16";
        case DADE_TYPE_BF16: return "BF16";
        default: return "F32";
    }
}

// The fixture tensors as a safetensors file (shapes outermost first).
void write_safetensors(const std::string & path, const std::vector<Stored> & tensors) {
    const std::string manifest = path + ".manifest";
    {
        // The inner scope closes and flushes the stream before the Python process opens the
        // manifest; with the stream still open, its last buffered lines could be missing from what
        // the writer reads.
        std::ofstream out(manifest);
        for (const Stored & s : tensors) {
            std::string dims;
            // ne[0] is the innermost extent, so the loop runs backwards: ne { 32, 4 } is written
            // as "4,32".
            for (int i = s.ts.n_dims - 1; i >= 0; --i) {
                dims += (dims.empty() ? "" : ",") + std::to_string(s.ts.ne[i]);
            }
            const std::string dtype = safetensors_dtype(s);
            // One line a tensor, four tab-separated fields: name, dtype, dimensions, data. The
            // dimensions are the one field left as plain decimal text.
            out << hex_of(s.ts.name.data(), s.ts.name.size()) << '\t' << hex_of(dtype.data(), dtype.size()) << '\t'
                << dims << '\t' << hex_of(s.bytes.data(), s.bytes.size()) << '\n';
        }
    }
    // The paths are wrapped in single quotes, so none may contain a single quote itself; the
    // fixture's mkdtemp directory does not.
    const std::string cmd = std::string("'") + RUNTIME_PYTHON + "' '" + RUNTIME_SAFETENSORS_REFERENCE + "' write '" +
                            manifest + "' '" + path + "'";
    // A failed ASSERT returns from this helper only: the caller goes on with the failure recorded,
    // and the manifest stays on disk until the test's directory is removed.
    ASSERT_EQ(python_scripts::call(cmd), 0) << cmd;
    fs::remove(manifest);
}

// GGUF tensors of the builder's seeded values, with the stored bytes and
// the values they decode to.
std::vector<Stored> write_gguf(const std::string & path) {
    // Extents are innermost first. Tests refer to these tensors by position ([1] is g.f16, [2]
    // g.bf16, [3] g.q8), so a new entry belongs at the end. Rows of g.q8 must be a multiple of 32,
    // the Q8_0 block length; its 64 make two blocks.
    const std::vector<gguf_test_files::TensorSpec> specs = {
        { "g.f32", DADE_TYPE_F32, { 64, 3 }, true },
        { "g.f16", DADE_TYPE_F16, { 32, 4 }, true },
        { "g.bf16", DADE_TYPE_BF16, { 32, 2 }, true },
        { "g.q8", DADE_TYPE_Q8_0, { 64, 2, 2 }, true },
    };
    gguf_test_files::GgufBuilder b;
    b.add_tensors(specs);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_TRUE(b.write(path)) << path;
    std::vector<Stored> out;
    for (const auto & spec : specs) {
        Stored s;
        s.ts.name   = spec.name;
        s.ts.type   = spec.type;
        s.ts.n_dims = (int32_t) spec.ne.size();
        for (size_t i = 0; i < spec.ne.size(); ++i) {
            s.ts.ne[i] = spec.ne[i];
        }
        s.bytes  = gguf_test_files::tensor_bytes(spec);
        // These are library types that need no widening or narrowing when loaded, so a load into
        // the stored type must give back the stored bytes unchanged.
        s.loaded = s.bytes;
        s.values.resize((size_t) s.ts.nelements());
        if (spec.type == DADE_TYPE_F32) {
            memcpy(s.values.data(), s.bytes.data(), s.bytes.size());
        } else {
            // One call decodes the whole tensor, which works because the rows are contiguous and
            // made of whole blocks: g.q8 has 64 * 2 * 2 = 256 values, held in 8 blocks of 34
            // bytes, 272 bytes in all.
            dade_get_type_traits(spec.type)->to_float(s.bytes.data(), s.values.data(), (int64_t) s.values.size());
        }
        out.push_back(s);
    }
    return out;
}

// Host destinations of one type (integer tensors keep theirs) in a map.
struct HostTensors {
    dade_context *                       ctx = nullptr;
    std::map<std::string, dade_tensor *> map;
    HostTensors(const std::vector<Stored> & tensors, dade_type type) {
        // With no_alloc false the tensors' data lives in this 4 MiB pool next to their headers.
        // That is why bytes() can read t->data directly and why dade_free in the destructor
        // releases everything at once. Fixture tensors that outgrow the pool need a larger size
        // here.
        dade_init_params p = { (size_t) 4 << 20, nullptr, false };
        ctx                = dade_init(p);
        for (const Stored & s : tensors) {
            // Integers are not converted to the float or quantized type under test, so their
            // destination stays I32. Checks must therefore ask for the destination's own type and
            // not the one passed to the constructor.
            const dade_type t = s.ts.type == DADE_TYPE_I32 ? s.ts.type : type;
            // A library tensor has at most four dimensions, so extents past the fourth are dropped
            // here. The pointer kept in the map belongs to ctx and dies with it.
            map[s.ts.name]    = dade_new_tensor(ctx, t, std::min(s.ts.n_dims, 4), s.ts.ne);
        }
    }
    ~HostTensors() { dade_free(ctx); }
    // A copy would hold the same ctx and free it a second time.
    HostTensors(const HostTensors &)             = delete;
    HostTensors & operator=(const HostTensors &) = delete;
    std::vector<uint8_t> bytes(const std::string & name) const {
        const dade_tensor * t = map.at(name);
        return std::vector<uint8_t>((const uint8_t *) t->data, (const uint8_t *) t->data + dade_nbytes(t));
    }
};

// Each test gets its own directory with freshly written files, so a test may rewrite or touch them
// without affecting another. SetUp fills the expected tensors along with the files, and st_tensors
// and gguf_tensors stay in the order in which they were written.
class ModelLoaderLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/dv_loader_load_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        st_tensors = fixture_tensors();
        // This relies on q8_0 being the last fixture tensor. Removing it from the end keeps the
        // other positions, which tests use: [1] is f16 and [5] is e4m3.
        st_tensors.pop_back();  // q8_0 is not a safetensors dtype
        st_path = dir + "/model.safetensors";
        write_safetensors(st_path, st_tensors);
        gguf_path = dir + "/model.gguf";
        gguf_tensors = write_gguf(gguf_path);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string         dir, st_path, gguf_path;
    std::vector<Stored> st_tensors, gguf_tensors;
};

// Each file goes through 2 read modes, 3 destination types and 3 thread counts, 18 loads on one
// loader. The result has to be byte-identical whatever the mode or the number of threads.
TEST_F(ModelLoaderLoad, SafetensorsAndGgufIntoF32F16AndQ8) {
    const struct {
        std::string                 path;
        const std::vector<Stored> * tensors;
    } files[] = { { st_path, &st_tensors }, { gguf_path, &gguf_tensors } };
    for (const auto & f : files) {
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(f.path, ""));
        for (bool use_mmap : { true, false }) {
            for (dade_type type : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_Q8_0 }) {
                for (int threads : { 1, 3, 8 }) {
                    SCOPED_TRACE(f.path + (use_mmap ? " mapped " : " streamed ") + dade_type_name(type) + " threads " +
                                 std::to_string(threads));
                    loader.set_n_threads(threads);
                    // The loader is shared by all the passes, so file data kept from the previous
                    // one is invalidated first; otherwise a streamed pass could start from the
                    // state of a mapped one.
                    loader.invalidate_file_data();
                    // New destinations for each pass, so that bytes left by an earlier load cannot
                    // make a later one look right.
                    HostTensors dst(*f.tensors, type);
                    ASSERT_TRUE(loader.load_tensors(dst.map, {}, use_mmap));
                    for (const Stored & s : *f.tensors) {
                        // The expected bytes are asked for in the destination's actual type, since
                        // an I32 tensor does not follow the loop's type.
                        EXPECT_EQ(dst.bytes(s.ts.name), expected_bytes(s, dst.map[s.ts.name]->type)) << s.ts.name;
                    }
                }
            }
        }
    }
}

// What a checkpoint tensor of the manifest becomes in a destination type,
// built from its stored values: 64-bit floats narrowed to float, 64-bit
// integers cut to their low 32 bits, everything else through float to the
// library's half and bfloat16 rounding or its quantiser.
std::vector<uint8_t> checkpoint_bytes(const nlohmann::json & t, dade_type type) {
    std::vector<uint8_t> out;
    // The requested type is ignored for 64-bit integers: they come out as four bytes each whatever
    // the caller asks for, matching the I32 destinations the tests make for them.
    if (t["dtype"] == "int64") {
        for (const nlohmann::json & v : t["values"]) {
            // Going through unsigned types makes the cut a plain modulo 2^32: 4294967301 (2^32 +
            // 5) becomes 5, and -1 keeps its low 32 one bits and stays -1.
            const int32_t low = (int32_t) (uint32_t) (uint64_t) v.get<int64_t>();
            out.insert(out.end(), (const uint8_t *) &low, (const uint8_t *) &low + 4);
        }
        return out;
    }
    std::vector<float> f;
    for (const nlohmann::json & v : t["values"]) {
        // Narrowing to float happens before the conversions below, so a float64 bound for F16 is
        // rounded twice, first to float and then to half. Rounding straight from double could
        // differ in the last bit.
        f.push_back((float) v.get<double>());
    }
    // ne[0] is the row length, and the rest of the extents collapse into a row count: 256 values
    // with ne[0] = 64 are 4 rows. ne[0] must not be zero.
    const int64_t row = t["ne"][0].get<int64_t>();
    const int64_t rows = (int64_t) f.size() / row;
    if (type == DADE_TYPE_F32) {
        out.resize(f.size() * 4);
        memcpy(out.data(), f.data(), out.size());
    } else if (type == DADE_TYPE_F16) {
        for (float x : f) {
            const uint16_t h = dade_fp32_to_fp16(x);
            out.insert(out.end(), (const uint8_t *) &h, (const uint8_t *) &h + 2);
        }
    } else if (type == DADE_TYPE_BF16) {
        for (float x : f) {
            const dade_bf16_t b = dade_fp32_to_bf16(x);
            out.insert(out.end(), (const uint8_t *) &b, (const uint8_t *) &b + 2);
        }
    } else {
        const std::vector<float> ones((size_t) row, 1.0f);
        // The quantizer writes straight into the output, so it is sized beforehand. A Q8_0 row of
        // 64 values takes 2 blocks of 34 bytes, so 3 rows need 204 bytes. The row length must be a
        // whole number of blocks.
        out.resize((size_t) rows * dade_row_size(type, row));
        dade_quantize_chunk(type, f.data(), out.data(), 0, rows, row, ones.data());
    }
    return out;
}

// Each of the four files is loaded 36 times: host or device, mapped or streamed, three types,
// three thread counts. The expected bytes are rebuilt from the manifest's values, independently of
// the loader's own conversions from file bytes.
TEST(ModelLoaderCheckpoints, ZipAndLegacyIntoHostAndDeviceF32F16AndQ8) {
    const nlohmann::json & files = checkpoint_fixtures::manifest()["load_files"];
    ASSERT_EQ(files.size(), 4u);
    for (const nlohmann::json & file : files) {
        const std::string path = file["path"].get<std::string>();
        const bool        zip  = file["format"] == "zip";
        ModelLoader       loader;
        {
            LogCapture log;
            ASSERT_TRUE(loader.init_from_file(path, "")) << path;
            // The log line is how the test sees which reader was picked; the manifest's format
            // field says which one it has to be.
            EXPECT_EQ(log.count(DV_LOG_INFO, "load " + path + (zip ? " using torch zip format" : " using torch legacy format")),
                      1u);
        }
        ASSERT_EQ(loader.tensor_storage_map.size(), file["tensors"].size());
        dv_test::MtlBackends mtl;
        // The null device stands for host memory; the other entry is the first device of the fake
        // backend.
        for (dade_backend_dev_t dev : { (dade_backend_dev_t) nullptr, dade_backend_reg_dev_get(fake_device::mtl(), 0) }) {
            for (bool use_mmap : { true, false }) {
                for (dade_type type : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_Q8_0 }) {
                    for (int threads : { 1, 3, 8 }) {
                        SCOPED_TRACE(path + (dev ? " device" : " host") + (use_mmap ? " mapped " : " streamed ") +
                                     dade_type_name(type) + " threads " + std::to_string(threads));
                        loader.set_n_threads(threads);
                        loader.invalidate_file_data();
                        // For a device the context holds headers only (no_alloc true), with room
                        // for 16 tensors, and the data goes in a backend buffer. For the host the
                        // 1 MiB pool holds headers and data. A larger checkpoint fixture would
                        // need both sizes raised.
                        dade_init_params p   = { dev ? (size_t) 16 * dade_tensor_overhead() : (size_t) 1 << 20, nullptr,
                                                 dev != nullptr };
                        dade_context *   ctx = dade_init(p);
                        std::map<std::string, dade_tensor *> dst;
                        for (const auto & kv : loader.tensor_storage_map) {
                            const TensorStorage & ts = kv.second;
                            dst[kv.first] =
                                dade_new_tensor(ctx, ts.type == DADE_TYPE_I32 ? ts.type : type, ts.n_dims, ts.ne);
                        }
                        // This allocates for the tensors already in ctx, so it has to come after
                        // the loop that creates them and before the load that fills them.
                        dade_backend_buffer_t buf =
                            dev ? dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_dev_buffer_type(dev)) : nullptr;
                        ASSERT_EQ(buf != nullptr, dev != nullptr);
                        EXPECT_TRUE(loader.load_tensors(dst, {}, use_mmap));
                        ASSERT_EQ(loader.file_data.size(), 1u);
                        // Asking for a mapping is only a request: a legacy file gets one, while a
                        // zip archive is read without one even when use_mmap is true.
                        EXPECT_EQ((bool) loader.file_data[0].mmap, use_mmap && !zip);
                        for (const nlohmann::json & t : file["tensors"]) {
                            const dade_tensor *  d = dst.at(t["name"].get<std::string>());
                            std::vector<uint8_t> got(dade_nbytes(d));
                            if (dev != nullptr) {
                                // Device memory need not be readable through d->data, so it is
                                // copied out by the backend; both branches then compare the same
                                // kind of host bytes.
                                dade_backend_tensor_get(d, got.data(), 0, got.size());
                            } else {
                                memcpy(got.data(), d->data, got.size());
                            }
                            EXPECT_EQ(got, checkpoint_bytes(t, d->type)) << t["name"];
                        }
                        dade_backend_buffer_free(buf);
                        dade_free(ctx);
                    }
                }
            }
        }
    }
}

// A zip checkpoint is read by one worker whatever the thread count: every
// tensor of the archive is offered on the same thread.
TEST(ModelLoaderCheckpoints, AZipFileGetsOneWorker) {
    // The test uses the first manifest entry, which has to stay a zip archive for the single
    // worker to be expected.
    const nlohmann::json & files = checkpoint_fixtures::manifest()["load_files"];
    ASSERT_FALSE(files.empty());
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(files[0]["path"].get<std::string>(), ""));
    loader.set_n_threads(8);
    std::mutex                m;
    std::set<std::thread::id> seen;
    size_t                    offered = 0;
    // A null destination together with a true return skips the tensor without failing the load.
    // The callback can thus see what is offered, and on which thread, with no memory set up for
    // the data.
    auto                      cb      = [&](const TensorStorage &, dade_tensor ** dst) {
        // The lock matters in the very case the test looks for: with several workers, unguarded
        // updates of the set and counter would be a data race instead of a clear mismatch.
        std::lock_guard<std::mutex> lock(m);
        seen.insert(std::this_thread::get_id());
        ++offered;
        *dst = nullptr;
        return true;
    };
    EXPECT_TRUE(loader.load_tensors(cb, true, nullptr, false));
    EXPECT_EQ(offered, files[0]["tensors"].size());
    // Only the number of distinct threads is checked, so it does not matter whether the one worker
    // is the calling thread.
    EXPECT_EQ(seen.size(), 1u);
}

// Binding over checkpoints: a legacy file's tensors of a library type point
// at their bytes in the mapping (absolute offsets); its 64-bit storages and
// everything in a zip archive (never mapped) stay unbound.
TEST(ModelLoaderCheckpoints, LegacyTensorsBindAndZipOnesDoNot) {
    for (const nlohmann::json & file : checkpoint_fixtures::manifest()["load_files"]) {
        const std::string path = file["path"].get<std::string>();
        const bool        zip  = file["format"] == "zip";
        SCOPED_TRACE(path);
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path, ""));
        // With no_alloc true the tensors start with a null data pointer, so a pointer found after
        // mmap_tensors was put there by the binding.
        dade_init_params p   = { 16 * dade_tensor_overhead(), nullptr, true };
        dade_context *   ctx = dade_init(p);
        std::map<std::string, dade_tensor *> t;
        for (const auto & kv : loader.tensor_storage_map) {
            // The tensors take the catalogue's own type, since binding points at file bytes as
            // they are and cannot convert them.
            t[kv.first] = dade_new_tensor(ctx, kv.second.type, kv.second.n_dims, kv.second.ne);
        }
        const std::vector<MmapTensorStore> stores = loader.mmap_tensors(t, {}, false, nullptr);
        EXPECT_EQ(stores.size(), zip ? 0u : 1u);
        for (const nlohmann::json & rec : file["tensors"]) {
            const std::string name = rec["name"].get<std::string>();
            // 64-bit elements are twice as wide as those of the type they are catalogued under, so
            // their file bytes cannot serve as the tensor's data and have to be loaded with
            // conversion.
            const bool        wide = rec["dtype"] == "float64" || rec["dtype"] == "int64";
            SCOPED_TRACE(name);
            if (zip || wide) {
                EXPECT_EQ(t[name]->data, nullptr);
                continue;
            }
            ASSERT_EQ(loader.file_data.size(), 1u);
            EXPECT_EQ(t[name]->data, loader.file_data[0].mmap->data + rec["offset"].get<uint64_t>());
            // The wide dtypes have left the loop body by now, so what is neither float16 nor
            // bfloat16 is taken as 32-bit float.
            const dade_type stored = rec["dtype"] == "float16"    ? DADE_TYPE_F16
                                     : rec["dtype"] == "bfloat16" ? DADE_TYPE_BF16
                                                                  : DADE_TYPE_F32;
            // Asking for the stored type makes the conversion a round trip through float, which
            // loses nothing for these types, so the result must equal the mapped bytes.
            const std::vector<uint8_t> want = checkpoint_bytes(rec, stored);
            ASSERT_EQ(want.size(), dade_nbytes(t[name]));
            EXPECT_EQ(memcmp(t[name]->data, want.data(), want.size()), 0);
        }
        dade_free(ctx);
    }
}

TEST_F(ModelLoaderLoad, AFileRewrittenAfterCataloguingFailsTheLoad) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(st_path, ""));
    ASSERT_TRUE(loader.init_from_file(gguf_path, ""));
    write_safetensors(st_path, st_tensors);  // same bytes, a new write
    struct stat st;
    ASSERT_EQ(stat(st_path.c_str(), &st), 0);
    struct timespec times[2] = { st.st_atim, st.st_mtim };
    // The contents and size are the same as before, and the rewrite may fall within the file
    // system's timestamp granularity. Moving the modification time 10 seconds on makes the change
    // certain to show; the access time is kept.
    times[1].tv_sec += 10;
    ASSERT_EQ(utimensat(AT_FDCWD, st_path.c_str(), times, 0), 0);

    const std::string msg = "model source changed; refresh it before execution: '" + st_path + "'";
    HostTensors       dst(st_tensors, DADE_TYPE_F32);
    {
        LogCapture log;
        EXPECT_FALSE(loader.load_tensors(dst.map, {}, true));
        EXPECT_EQ(log.count(DV_LOG_ERROR, msg), 1u);
    }
    {
        // a load of the other file's tensors only is not affected
        const std::set<std::string> names = { "g.f16" };
        HostTensors                 g(gguf_tensors, DADE_TYPE_F16);
        auto cb = [&](const TensorStorage & ts, dade_tensor ** out) {
            *out = g.map.at(ts.name);
            return true;
        };
        EXPECT_TRUE(loader.load_tensors(cb, true, &names, false));
        // g.f16 is stored as F16 and loaded as F16, so the stored bytes are expected without
        // conversion.
        EXPECT_EQ(g.bytes("g.f16"), gguf_tensors[1].loaded);
    }
    {
        LogCapture log;
        // Binding makes the same check as loading, and reports the change with an empty list and
        // an error instead of pointing tensors into a file that differs from the catalogue.
        EXPECT_TRUE(loader.mmap_tensors(dst.map, {}, false, nullptr).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, msg), 1u);
    }
    // Refreshing takes the file's present state as the valid one, after which the load that failed
    // above succeeds with the same loader and destinations.
    ASSERT_TRUE(loader.refresh_files(false));
    EXPECT_TRUE(loader.load_tensors(dst.map, {}, true));
}

TEST_F(ModelLoaderLoad, MapLoadNamesAndShapes) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(st_path, "model.diffusion_model."));
    HostTensors dst(st_tensors, DADE_TYPE_F32);
    std::map<std::string, dade_tensor *> want;
    for (const auto & kv : dst.map) {
        // The prefix given to init_from_file goes in front of each catalogued name, so the
        // destinations, created under bare names, are filed again under the prefixed ones.
        want["model.diffusion_model." + kv.first] = kv.second;
    }
    // "f32" is not wanted: unknown and reported; "e4m3" under an ignored
    // prefix; a wanted "alphas_cumprod" that no file has does not fail
    dade_tensor * f32 = want["model.diffusion_model.f32"];
    want.erase("model.diffusion_model.f32");
    want.erase("model.diffusion_model.e4m3");
    want["alphas_cumprod"] = f32;
    // A second wanted name that is absent from the files and still does not fail the load. Both
    // such entries borrow the f32 tensor just to have a valid pointer; no record carries their
    // names.
    want["model.diffusion_model.cond_stage_model.transformer.text_model.encoder.layers.23.w"] = f32;
    {
        LogCapture log;
        EXPECT_TRUE(loader.load_tensors(want, { "model.diffusion_model.e4" }, true));
        const TensorStorage & rec = loader.tensor_storage_map.find("model.diffusion_model.f32")->second;
        // A record nobody wants is reported at info level and the load still succeeds, unlike a
        // wanted tensor without a record, which is an error further down.
        EXPECT_EQ(log.count(DV_LOG_INFO, "unknown tensor '" + rec.to_string() + "' in model file"), 1u);
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{});
        size_t unknown = 0;
        for (const std::string & m : log.at(DV_LOG_INFO)) {
            // rfind with position 0 can match only at the start of the message, so this adds 1 for
            // each message that begins with the text.
            unknown += m.rfind("unknown tensor", 0) == 0;
        }
        EXPECT_EQ(unknown, 1u);  // the ignored prefix is silent
    }
    EXPECT_EQ(dst.bytes("f16"), expected_bytes(st_tensors[1], DADE_TYPE_F32));

    // a missing wanted tensor
    want["model.diffusion_model.absent"] = f32;
    {
        LogCapture log;
        EXPECT_FALSE(loader.load_tensors(want, { "model.diffusion_model.e4" }, true));
        EXPECT_EQ(log.count(DV_LOG_ERROR, "tensor 'model.diffusion_model.absent' not in model file"), 1u);
    }
    want.erase("model.diffusion_model.absent");

    // a shape that differs in the first four sizes
    dade_init_params p   = { (size_t) 1 << 16, nullptr, false };
    dade_context *   ctx = dade_init(p);
    // Only the last extent is wrong, 5 rows against the record's 4. The F32 type is no obstacle to
    // an F16 record, so the failure can come from the shape alone.
    want["model.diffusion_model.f16"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 32, 5);
    {
        LogCapture log;
        EXPECT_FALSE(loader.load_tensors(want, {}, true));
        EXPECT_EQ(log.count(DV_LOG_ERROR, "tensor 'model.diffusion_model.f16' has wrong shape in model file '" +
                                              st_path + "': got [32, 4, 1, 1], expected [32, 5, 1, 1]"),
                  1u);
        // Two errors are expected: one naming the tensor with both shapes, and a closing one for
        // the load as a whole.
        EXPECT_EQ(log.count(DV_LOG_ERROR, "load tensors from file failed"), 1u);
    }
    // want still points at the 32 x 5 tensor, so it must not be used for another load after this.
    dade_free(ctx);
}

// The map load (the stage loader's) joins a tensor's numbered parts into
// its place, host memory directly and device memory through one staging
// block: two records over the stored rows in the other order give the
// rows exchanged. Parts that cannot make the tensor are refused by name.
TEST_F(ModelLoaderLoad, NumberedPartsJoinIntoHostAndDevice) {
    FixtureFile           f;
    const Stored &        f16  = f.tensors[1];  // [32, 4] F16, 64 bytes a row
    const TensorStorage & full = f16.ts;
    ASSERT_EQ(full.ne[1], 4);
    // The record called "w" covers stored rows 2 and 3, and "w.1" covers rows 0 and 1. Parts join
    // by name, "w" first, so the tensor must hold rows 2, 3, 0, 1. With the parts in file order, a
    // loader that ignored the split could pass unnoticed.
    const auto second = stored_rows(full, "w", 2, 2);
    const auto first  = stored_rows(full, "w.1", 0, 2);
    ASSERT_TRUE(second && first);
    // Two rows of 64 bytes make 128, the point where the 256 bytes are split and swapped.
    std::vector<uint8_t> exchanged(f16.bytes.begin() + 128, f16.bytes.end());
    exchanged.insert(exchanged.end(), f16.bytes.begin(), f16.bytes.begin() + 128);

    dv_test::MtlBackends mtl;
    for (dade_backend_dev_t dev : { (dade_backend_dev_t) nullptr, dade_backend_reg_dev_get(fake_device::mtl(), 0) }) {
        for (bool use_mmap : { true, false }) {
            SCOPED_TRACE(std::string(dev ? "device" : "host") + (use_mmap ? " mapped" : " streamed"));
            ModelLoader loader;
            // The catalogue is filled by hand because the fixture file has no records named as
            // parts; file_paths supplies the file that the records' offsets refer to.
            loader.file_paths              = { f.path };
            loader.tensor_storage_map["w"]   = *second;
            loader.tensor_storage_map["w.1"] = *first;
            dade_init_params p   = { dev ? (size_t) 4 * dade_tensor_overhead() : (size_t) 1 << 16, nullptr, dev != nullptr };
            dade_context *   ctx = dade_init(p);
            std::map<std::string, dade_tensor *> want = { { "w", dade_new_tensor_2d(ctx, DADE_TYPE_F16, 32, 4) } };
            dade_backend_buffer_t buf =
                dev ? dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_dev_buffer_type(dev)) : nullptr;
            {
                LogCapture log;
                EXPECT_TRUE(loader.load_tensors(want, {}, use_mmap));
                EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{});
                for (const std::string & m : log.at(DV_LOG_INFO)) {
                    EXPECT_NE(m.rfind("unknown tensor", 0), 0u) << m;  // the parts are the tensor's
                }
            }
            std::vector<uint8_t> got(256);
            if (dev != nullptr) {
                dade_backend_tensor_get(want["w"], got.data(), 0, got.size());
            } else {
                memcpy(got.data(), want["w"]->data, got.size());
            }
            EXPECT_EQ(got, exchanged);
            dade_backend_buffer_free(buf);
            dade_free(ctx);
        }
    }

    // parts of other inner extents, too few rows, a missing part's file
    // range: each refused with the tensor named
    TensorStorage narrow = *first;
    // Halving ne[0] to 16 leaves a part whose rows cannot be stacked under rows of 32, however
    // many there are.
    narrow.ne[0]         = 16;
    narrow.ne[1]         = 2;
    struct Case {
        const char *  name;
        TensorStorage part;
        std::string   error;
    };
    // The wanted tensor has 4 rows and "w" brings 2. With 3 more the join would reach 5 and run
    // past the end, so the part itself is refused; with 1 more it stops at 3, which shows only in
    // the joined shape.
    const Case cases[] = {
        { "other inner extent", narrow, "incompatible tensor part 'w.1' for 'w'" },
        { "too many rows", *stored_rows(full, "w.1", 0, 3), "invalid tensor part 'w.1' for 'w'" },
        { "too few rows", *stored_rows(full, "w.1", 0, 1),
          "tensor 'w' has wrong shape in model file: its 2 parts join to [32, 3, 1, 1], expected [32, 4, 1, 1]" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        ModelLoader loader;
        loader.file_paths                = { f.path };
        loader.tensor_storage_map["w"]   = *second;
        loader.tensor_storage_map["w.1"] = c.part;
        dade_init_params p   = { (size_t) 1 << 16, nullptr, false };
        dade_context *   ctx = dade_init(p);
        std::map<std::string, dade_tensor *> want = { { "w", dade_new_tensor_2d(ctx, DADE_TYPE_F16, 32, 4) } };
        LogCapture log;
        EXPECT_FALSE(loader.load_tensors(want, {}, false));
        EXPECT_EQ(log.count(DV_LOG_ERROR, c.error), 1u);
        dade_free(ctx);
    }

    // rows of a record: out of range, or splitting a quantized block
    EXPECT_FALSE(stored_rows(full, "r", 3, 2));
    EXPECT_FALSE(stored_rows(full, "r", 0, 0));
    TensorStorage q = full;
    q.type          = DADE_TYPE_Q8_0;
    // With one dimension the outermost extent is ne[0], so the range counts single elements and
    // can fall inside a block: 16 elements are half of one.
    q.n_dims        = 1;
    q.ne[0]         = 64;
    q.ne[1]         = 1;
    EXPECT_FALSE(stored_rows(q, "r", 0, 16));
    const auto whole_blocks = stored_rows(q, "r", 32, 32);
    ASSERT_TRUE(whole_blocks);
    // Skipping 32 elements moves the offset by the encoded size of a block, 34 bytes (a 2-byte
    // scale and 32 one-byte values), and not by 32 elements of some fixed width.
    EXPECT_EQ(whole_blocks->offset, q.offset + 34u);  // one Q8_0 block of 32
}

// A five-dimensional record passes the four-size check of the map load;
// its destination then holds fewer bytes than the record and the load
// fails instead of writing past it. load_float_tensor refuses it outright.
TEST_F(ModelLoaderLoad, FiveDimensionalFloats) {
    // safetensors folds five dimensions to four: the record is made here,
    // over the fixture file's f32 data, in a loader without sources
    FixtureFile   f;
    TensorStorage rec = f.tensors[0].ts;
    rec.name          = "five";
    rec.n_dims        = 5;
    // The record spans 4 * 3 * 2 * 1 * 2 = 48 floats, 192 bytes. The destination made below has
    // the same first four extents but only 24 floats, 96 bytes, so the shapes agree and only the
    // byte counts tell them apart.
    const int64_t ne[5] = { 4, 3, 2, 1, 2 };
    for (int i = 0; i < 5; ++i) {
        rec.ne[i] = ne[i];
    }
    ModelLoader loader;
    loader.file_paths                 = { f.path };
    loader.tensor_storage_map["five"] = rec;
    dade_init_params p   = { (size_t) 1 << 16, nullptr, false };
    dade_context *   ctx = dade_init(p);
    std::map<std::string, dade_tensor *> want = { { "five", dade_new_tensor_4d(ctx, DADE_TYPE_F32, 4, 3, 2, 1) } };
    {
        LogCapture log;
        EXPECT_FALSE(loader.load_tensors(want, {}, true));
        EXPECT_EQ(log.count(DV_LOG_ERROR, "process tensor data failed: 'five' needs 192 bytes, its destination holds 96"),
                  1u);
    }
    dade_free(ctx);
    // The vector starts with a value in it, so finding it empty afterwards shows that a refused
    // load clears the output.
    std::vector<float> out = { 1.0f };
    LogCapture         log;
    EXPECT_FALSE(loader.load_float_tensor("five", out, 2, true));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "tensor 'five' has unsupported dims: 5"), 1u);
}

TEST_F(ModelLoaderLoad, SingleAndFloatLoads) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(st_path, ""));
    ASSERT_TRUE(loader.init_from_file(gguf_path, ""));

    std::vector<float> out;
    ASSERT_TRUE(loader.load_float_tensor("e4m3", out, 3, false));
    // The thread count passed to load_float_tensor stays set on the loader after the call.
    EXPECT_EQ(loader.n_threads, 3);
    EXPECT_EQ(out, st_tensors[5].values);
    ASSERT_TRUE(loader.load_float_tensor("g.q8", out, 0, true));
    EXPECT_EQ(out, gguf_tensors[3].values);
    EXPECT_FALSE(loader.load_float_tensor("absent", out, 0, true));
    // out still held the g.q8 values from the load before, so a failed lookup must not leave old
    // data that a caller could take for the result.
    EXPECT_TRUE(out.empty());

    HostTensors           dst(gguf_tensors, DADE_TYPE_F16);
    // This is a reference into the loader's catalogue, so the catalogue must not be rebuilt while
    // it is in use. The altered records below are copies for the same reason.
    const TensorStorage & rec = loader.tensor_storage_map.find("g.bf16")->second;
    ASSERT_TRUE(loader.load_tensor(rec, dst.map["g.bf16"]));
    EXPECT_EQ(dst.bytes("g.bf16"), expected_bytes(gguf_tensors[2], DADE_TYPE_F16));

    // One capture runs to the end of the test and its counts add up, so each message checked below
    // has to be produced exactly once over all the calls that follow.
    LogCapture log;
    EXPECT_FALSE(loader.load_tensor(rec, dst.map["g.f16"]));  // 32 x 4 for 32 x 2
    EXPECT_EQ(log.count(DV_LOG_ERROR, "load tensor failed: shape mismatch for 'g.bf16'"), 1u);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "load tensor failed: 'g.bf16'"), 1u);
    TensorStorage moved = rec;
    // Shifted by one 2-byte element, the record still has a known name and the right shape. It is
    // refused because a record passed in must agree with the catalogued one of that name, which
    // keeps a stale copy from reading the wrong bytes.
    moved.offset += 2;
    EXPECT_FALSE(loader.load_tensor(moved, dst.map["g.bf16"]));
    EXPECT_EQ(log.count(DV_LOG_ERROR, "load tensor failed: storage mismatch for 'g.bf16'"), 1u);
    EXPECT_FALSE(loader.load_tensor(rec, nullptr));
    EXPECT_EQ(log.count(DV_LOG_ERROR, "load tensor failed: null destination for 'g.bf16'"), 1u);
    TensorStorage absent = rec;
    absent.name          = "g.absent";
    EXPECT_FALSE(loader.load_tensor(absent, dst.map["g.bf16"]));
    EXPECT_EQ(log.count(DV_LOG_ERROR, "load tensor failed: tensor 'g.absent' not found"), 1u);

    // names that no file holds: nothing is offered, the sources are valid
    const std::set<std::string> none = { "nowhere" };
    bool                        offered = false;
    EXPECT_TRUE(loader.load_tensors(
        [&](const TensorStorage &, dade_tensor **) {
            offered = true;
            return true;
        },
        true, &none, true));
    EXPECT_FALSE(offered);
}

TEST_F(ModelLoaderLoad, LoaderBindsMappedTensors) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(gguf_path, ""));
    dade_init_params p   = { 8 * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(p);
    std::map<std::string, dade_tensor *> t;
    for (const Stored & s : gguf_tensors) {
        t[s.ts.name] = dade_new_tensor(ctx, s.ts.type, s.ts.n_dims, s.ts.ne);
    }
    // The prefix "g.q" matches g.q8 alone. The three tensors left are all in one file, so a single
    // store is expected and not one for each tensor.
    const std::vector<MmapTensorStore> stores = loader.mmap_tensors(t, { "g.q" }, false, nullptr);
    ASSERT_EQ(stores.size(), 1u);
    ASSERT_EQ(loader.file_data.size(), 1u);
    const ModelFileData & fd = loader.file_data[0];
    for (const Stored & s : gguf_tensors) {
        SCOPED_TRACE(s.ts.name);
        if (s.ts.name == "g.q8") {
            EXPECT_EQ(t[s.ts.name]->data, nullptr);  // skipped by prefix
            continue;
        }
        const TensorStorage & rec = loader.tensor_storage_map.find(s.ts.name)->second;
        // The catalogued offset counts from the start of the file, so it is added to the mapping's
        // base with no header size in between.
        EXPECT_EQ(t[s.ts.name]->data, fd.mmap->data + rec.offset);
        EXPECT_EQ(memcmp(t[s.ts.name]->data, s.loaded.data(), s.loaded.size()), 0);
    }
    // This binding was asked for without a device, so no device buffer over the mapping may have
    // been created.
    EXPECT_TRUE(loader.get_device_mmap_buffers().empty());
    dade_free(ctx);
}

} // namespace test_model_loader_load
