// The audio engine's tensor sources, each beside its anchor in the same run:
// - native upload of a 1 GiB f16 safetensors file (32 tensors of 4096 x
//   4096, generated once into the benchmarks' cache folder, page cache warm) into CPU backend
//   tensors, beside copying the same bytes into the same tensors out of a
//   fresh read-only mapping of the file (the upload should reach at least
//   0.7 of the copy's rate);
// - require_f32 of q8_0 rows (1024 x 4096) beside the library's row
//   dequantiser over the same bytes (within 1.2x of it).
// - packaging the same 1 GiB as an f16 GGUF package (the conversion's
//   streaming write, synced and renamed into place) beside copying the
//   same bytes out of a fresh mapping into a new file synced and renamed
//   the same way (at least 0.7 of the copy's rate);
// - packaging 256 MiB of f32 rows as q8_0 on one core beside the library's
//   quantiser over the same values.
// All report bytes or values per second; compare the rows of one run.

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "bench_main.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-quantize.h"
#include "framework/assets/gguf_package.h"
#include "framework/assets/row_encoders.h"
#include "framework/assets/tensor_source.h"
#include "framework/core/backend.h"
#include "framework/io/safetensors.h"

namespace {

namespace fs = std::filesystem;
using namespace engine::assets;

constexpr int kTensors = 32;
constexpr int64_t kRows = 4096, kCols = 4096;
constexpr size_t kTensorBytes = size_t(kRows) * kCols * 2;

std::string tensor_name(int i) { return "layers." + std::to_string(i) + ".weight"; }

// Header and data written directly: the file is too large to hold as
// writer entries.
fs::path f16_file() {
    std::string header = "{";
    for (int i = 0; i < kTensors; ++i) {
        header += std::string(i ? "," : "") + "\"" + tensor_name(i) + "\":{\"dtype\":\"F16\",\"shape\":[" +
                  std::to_string(kRows) + "," + std::to_string(kCols) + "],\"data_offsets\":[" +
                  std::to_string(i * kTensorBytes) + "," + std::to_string((i + 1) * kTensorBytes) + "]}";
    }
    header += "}";
    header.append((8 - header.size() % 8) % 8, ' ');
    return bench_cached_file("audio_sources_bench_f16", bench_key(header + " rows 0x3800 + ((k * 31 + i) & 0x3FF)"),
                             ".safetensors", [&](const std::string & path) {
                                 std::ofstream  out(path, std::ios::binary | std::ios::trunc);
                                 const uint64_t n = header.size();
                                 out.write(reinterpret_cast<const char *>(&n), 8);
                                 out << header;
                                 std::vector<uint16_t> row(kTensorBytes / 2);
                                 for (int i = 0; i < kTensors; ++i) {
                                     for (size_t k = 0; k < row.size(); ++k) row[k] = uint16_t(0x3800 + ((k * 31 + i) & 0x3FF));
                                     out.write(reinterpret_cast<const char *>(row.data()), std::streamsize(kTensorBytes));
                                 }
                                 out.close();
                                 return !out.fail();
                             });
}

struct CpuWeights {
    engine::core::ExecutionContext exec{engine::core::BackendConfig{engine::core::BackendType::cpu, 0, 1}};
    dade_context * ctx = nullptr;
    dade_backend_buffer_t buffer = nullptr;
    std::vector<dade_tensor *> tensors;

    CpuWeights() {
        dade_init_params p = {size_t(kTensors + 1) * dade_tensor_overhead(), nullptr, true};
        ctx = dade_init(p);
        for (int i = 0; i < kTensors; ++i) tensors.push_back(dade_new_tensor_2d(ctx, DADE_TYPE_F16, kCols, kRows));
        buffer = dade_backend_alloc_ctx_tensors(ctx, exec.backend());
    }
    ~CpuWeights() {
        dade_backend_buffer_free(buffer);
        dade_free(ctx);
    }
};

// A read-only mapping of a whole file, made afresh for each use.
struct FreshMapping {
    const uint8_t * data = nullptr;
    size_t size = 0;
    explicit FreshMapping(const fs::path & path) {
        const int fd = open(path.c_str(), O_RDONLY);
        struct stat st;
        fstat(fd, &st);
        size = size_t(st.st_size);
        data = static_cast<const uint8_t *>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
        close(fd);
    }
    ~FreshMapping() { munmap(const_cast<uint8_t *>(data), size); }
};

void BM_NativeUploadF16(benchmark::State & state) {
    const fs::path path = f16_file();
    CpuWeights w;
    for (auto _ : state) {
        const TensorSourcePtr src = open_tensor_source(path);
        for (int i = 0; i < kTensors; ++i) {
            src->set_backend_tensor(w.tensors[i], tensor_name(i), TensorStorageType::native, {kRows, kCols});
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kTensors * int64_t(kTensorBytes));
}

// The anchor: the same bytes copied into the same tensors out of a fresh
// mapping of the file.
void BM_CopyFromFreshMapping(benchmark::State & state) {
    const fs::path path = f16_file();
    CpuWeights w;
    const uint64_t data_offset = engine::io::load_safetensors_index(path).data_offset;
    for (auto _ : state) {
        const FreshMapping map(path);
        const uint8_t * base = map.data + data_offset;
        for (int i = 0; i < kTensors; ++i) {
            std::memcpy(w.tensors[i]->data, base + size_t(i) * kTensorBytes, kTensorBytes);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kTensors * int64_t(kTensorBytes));
}

constexpr int64_t kQRows = 1024, kQCols = 4096;

fs::path q8_file() {
    const fs::path path = fs::path(bench_scratch_dir()) / "q8_0.safetensors";
    std::vector<float> v(size_t(kQRows * kQCols));
    for (size_t i = 0; i < v.size(); ++i) v[i] = float((i * 7919) % 2001) / 1000.0f - 1.0f;
    const std::vector<int64_t> dims = {kQRows, kQCols};
    engine::io::write_safetensors_file(path, {{"q", "Q8_0", dims, quantize_f32_rows("q", v, dims, DADE_TYPE_Q8_0)}});
    return path;
}

void BM_RequireF32Q8(benchmark::State & state) {
    const TensorSourcePtr src = open_tensor_source(q8_file());
    for (auto _ : state) {
        std::vector<float> out = src->require_f32("q", std::nullopt);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kQRows * kQCols);
}

// The anchor: the library's row dequantiser over the stored rows into a
// fresh vector.
void BM_RowDequantiserQ8(benchmark::State & state) {
    const RawTensorData raw = open_tensor_source(q8_file())->require_tensor_data("q");
    const auto to_float = dade_get_type_traits(DADE_TYPE_Q8_0)->to_float;
    const size_t row_size = dade_row_size(DADE_TYPE_Q8_0, kQCols);
    for (auto _ : state) {
        std::vector<float> out(size_t(kQRows * kQCols));
        for (int64_t r = 0; r < kQRows; ++r) to_float(raw.bytes.data() + r * row_size, out.data() + r * kQCols, kQCols);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kQRows * kQCols);
}

// ---- packages ----------------------------------------------------------------

fs::path package_path(const char * name) { return fs::path(bench_scratch_dir()) / name; }

void BM_PackageF16(benchmark::State & state) {
    const fs::path path = f16_file();
    const fs::path out = package_path("audio_sources_bench_package.gguf");
    for (auto _ : state) {
        convert_tensor_source_to_gguf(path, out, TensorStorageType::f16, true, false);
    }
    fs::remove(out);
    state.SetBytesProcessed(int64_t(state.iterations()) * kTensors * int64_t(kTensorBytes));
}

// The anchor: the tensor bytes written from a fresh mapping into a new file,
// synced and renamed over the old one, as the package is.
void BM_CopyToFile(benchmark::State & state) {
    const fs::path path = f16_file();
    const fs::path out = package_path("audio_sources_bench_copy.bin");
    const fs::path tmp = out.string() + ".tmp";
    const uint64_t data_offset = engine::io::load_safetensors_index(path).data_offset;
    for (auto _ : state) {
        const FreshMapping map(path);
        const uint8_t * p = map.data + data_offset;
        size_t left = size_t(kTensors) * kTensorBytes;
        const int o = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        while (left > 0) {
            const ssize_t n = write(o, p, left);
            if (n <= 0) state.SkipWithError("write failed");
            if (n <= 0) break;
            p += n;
            left -= size_t(n);
        }
        fsync(o);
        close(o);
        rename(tmp.c_str(), out.c_str());
    }
    fs::remove(out);
    state.SetBytesProcessed(int64_t(state.iterations()) * kTensors * int64_t(kTensorBytes));
}

constexpr int kF32Tensors = 16;
constexpr int64_t kF32Rows = 1024, kF32Cols = 4096;

std::vector<float> f32_rows() {
    std::vector<float> v(size_t(kF32Rows * kF32Cols));
    for (size_t i = 0; i < v.size(); ++i) v[i] = float((i * 7919) % 2001) / 1000.0f - 1.0f;
    return v;
}

// 16 tensors of 1024 x 4096 f32 values (256 MiB).
fs::path f32_file() {
    char layout[96];
    snprintf(layout, sizeof(layout), "%d f32 tensors of %lld x %lld from f32_rows()", (int) kF32Tensors,
             (long long) kF32Rows, (long long) kF32Cols);
    return bench_cached_file("audio_sources_bench_f32", bench_key(layout), ".safetensors", [](const std::string & path) {
        const std::vector<float> v = f32_rows();
        std::vector<uint8_t>     bytes(v.size() * 4);
        std::memcpy(bytes.data(), v.data(), bytes.size());
        std::vector<engine::io::SafeTensorWriteEntry> entries;
        for (int i = 0; i < kF32Tensors; ++i) entries.push_back({tensor_name(i), "F32", {kF32Rows, kF32Cols}, bytes});
        engine::io::write_safetensors_file(path, entries);
        return true;
    });
}

void BM_PackageQ8(benchmark::State & state) {
    const fs::path path = f32_file();
    const fs::path out = package_path("audio_sources_bench_q8.gguf");
    for (auto _ : state) {
        convert_tensor_source_to_gguf(path, out, TensorStorageType::q8_0, true, false);
    }
    fs::remove(out);
    state.SetBytesProcessed(int64_t(state.iterations()) * kF32Tensors * kF32Rows * kF32Cols * 4);
}

// The anchor: the library's quantiser over the same values, one tensor's
// rows a call.
void BM_QuantiserQ8(benchmark::State & state) {
    const std::vector<float> v = f32_rows();
    std::vector<uint8_t> out(size_t(kF32Rows) * dade_row_size(DADE_TYPE_Q8_0, kF32Cols));
    dade_quantize_init(DADE_TYPE_Q8_0);
    for (auto _ : state) {
        for (int i = 0; i < kF32Tensors; ++i) {
            dade_quantize_chunk(DADE_TYPE_Q8_0, v.data(), out.data(), 0, kF32Rows, kF32Cols, nullptr);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kF32Tensors * kF32Rows * kF32Cols * 4);
}

}  // namespace

BENCHMARK(BM_CopyFromFreshMapping)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NativeUploadF16)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RowDequantiserQ8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequireF32Q8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyToFile)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();
BENCHMARK(BM_PackageF16)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();
BENCHMARK(BM_QuantiserQ8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageQ8)->Unit(benchmark::kMillisecond);

RUNTIME_BENCHMARK_MAIN();
