// The audio engine's tensor sources, each beside its anchor in the same run:
// - native upload of a 1 GiB f16 safetensors file (32 tensors of 4096 x
//   4096, generated once under /tmp, page cache warm) into CPU backend
//   tensors, beside copying the same bytes into the same tensors out of a
//   fresh read-only mapping of the file (the upload should reach at least
//   0.7 of the copy's rate);
// - require_f32 of q8_0 rows (1024 x 4096) beside the library's row
//   dequantiser over the same bytes (within 1.2x of it).
// Both report bytes or values per second; compare the rows of one run.

#include <benchmark/benchmark.h>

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
    const fs::path path = fs::temp_directory_path() / "audio_sources_bench_f16.safetensors";
    std::string header = "{";
    for (int i = 0; i < kTensors; ++i) {
        header += std::string(i ? "," : "") + "\"" + tensor_name(i) + "\":{\"dtype\":\"F16\",\"shape\":[" +
                  std::to_string(kRows) + "," + std::to_string(kCols) + "],\"data_offsets\":[" +
                  std::to_string(i * kTensorBytes) + "," + std::to_string((i + 1) * kTensorBytes) + "]}";
    }
    header += "}";
    header.append((8 - header.size() % 8) % 8, ' ');
    const uint64_t want = 8 + header.size() + kTensors * kTensorBytes;
    std::error_code ec;
    if (fs::file_size(path, ec) == want) {
        return path;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const uint64_t n = header.size();
    out.write(reinterpret_cast<const char *>(&n), 8);
    out << header;
    std::vector<uint16_t> row(kTensorBytes / 2);
    for (int i = 0; i < kTensors; ++i) {
        for (size_t k = 0; k < row.size(); ++k) row[k] = uint16_t(0x3800 + ((k * 31 + i) & 0x3FF));
        out.write(reinterpret_cast<const char *>(row.data()), std::streamsize(kTensorBytes));
    }
    return path;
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
        const int fd = open(path.c_str(), O_RDONLY);
        struct stat st;
        fstat(fd, &st);
        void * map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        const uint8_t * base = static_cast<const uint8_t *>(map) + data_offset;
        for (int i = 0; i < kTensors; ++i) {
            std::memcpy(w.tensors[i]->data, base + size_t(i) * kTensorBytes, kTensorBytes);
        }
        munmap(map, size_t(st.st_size));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kTensors * int64_t(kTensorBytes));
}

constexpr int64_t kQRows = 1024, kQCols = 4096;

fs::path q8_file() {
    const fs::path path = fs::temp_directory_path() / "audio_sources_bench_q8_0.safetensors";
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

}  // namespace

BENCHMARK(BM_CopyFromFreshMapping)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NativeUploadF16)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RowDequantiserQ8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequireF32Q8)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
