// Reading a deflated zip entry through the zip reader against zlib
// inflating the same deflate stream alone, measured in the same run.
//
// The entry is 64 MiB of F16 values (a smooth signal plus noise, so that it
// compresses about as weights do), deflated at level 6 into a one-entry
// archive written once into the temporary folder. The anchor inflates the
// raw stream from memory into a ready buffer in one call; the reader reads
// the entry from the file (positioned reads of compressed pieces, the
// CRC-32 checked at the end) whole, or as 1 MiB ranges in ascending order as
// the tensor loader reads one storage's tensors. Every figure carries
// "vs_zlib": its bytes per second over the anchor's.
//
//   bench_dv_checkpoint --benchmark_filter=Inflate

#include "bench_files.h"
#include "model_io/zip_reader.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

constexpr size_t kEntryBytes = size_t(64) << 20;

void put16(std::vector<uint8_t> & b, uint32_t v) {
    b.push_back((uint8_t) v);
    b.push_back((uint8_t) (v >> 8));
}

void put32(std::vector<uint8_t> & b, uint32_t v) {
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

struct Fixture {
    std::vector<uint8_t> plain;
    std::vector<uint8_t> deflated;  // raw deflate stream
    std::string          path;
    double               anchor_bps = 0;

    Fixture() {
        plain.resize(kEntryBytes);
        uint32_t state = 12345;
        for (size_t i = 0; i < kEntryBytes / 2; ++i) {
            state            = state * 1664525u + 1013904223u;
            const float  v   = 0.5f * sinf((float) i * 0.001f) + (float) ((state >> 9) & 0xff) / 2048.0f;
            const uint16_t h = (uint16_t) (0x3800 + (int) (v * 1024.0f));  // an F16-like code
            plain[2 * i]     = (uint8_t) h;
            plain[2 * i + 1] = (uint8_t) (h >> 8);
        }
        z_stream zs{};
        deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        deflated.resize(deflateBound(&zs, kEntryBytes));
        zs.next_in   = plain.data();
        zs.avail_in  = (uInt) plain.size();
        zs.next_out  = deflated.data();
        zs.avail_out = (uInt) deflated.size();
        deflate(&zs, Z_FINISH);
        deflated.resize(zs.total_out);
        deflateEnd(&zs);

        // a one-entry archive: local header, data, central record, end record
        const uint32_t    crc  = (uint32_t) crc32(0, plain.data(), (uInt) plain.size());
        const std::string name = "archive/data/0";
        std::vector<uint8_t> head, tail;
        put32(head, 0x04034b50);
        put16(head, 20);
        put16(head, 0);
        put16(head, 8);
        put32(head, 0);
        put32(head, crc);
        put32(head, (uint32_t) deflated.size());
        put32(head, (uint32_t) plain.size());
        put16(head, (uint32_t) name.size());
        put16(head, 0);
        head.insert(head.end(), name.begin(), name.end());
        const uint32_t cd_offset = (uint32_t) (head.size() + deflated.size());
        put32(tail, 0x02014b50);
        put16(tail, 20);
        put16(tail, 20);
        put16(tail, 0);
        put16(tail, 8);
        put32(tail, 0);
        put32(tail, crc);
        put32(tail, (uint32_t) deflated.size());
        put32(tail, (uint32_t) plain.size());
        put16(tail, (uint32_t) name.size());
        put32(tail, 0);  // extra and comment lengths
        put32(tail, 0);  // disk, internal attributes
        put32(tail, 0);  // external attributes
        put32(tail, 0);  // local header offset
        tail.insert(tail.end(), name.begin(), name.end());
        const uint32_t cd_size = (uint32_t) tail.size();
        put32(tail, 0x06054b50);
        put32(tail, 0);
        put16(tail, 1);
        put16(tail, 1);
        put32(tail, cd_size);
        put32(tail, cd_offset);
        put16(tail, 0);
        path = bench_scratch_dir() + "/checkpoint.zip";
        FILE * f = fopen(path.c_str(), "wb");
        if (f == nullptr || fwrite(head.data(), 1, head.size(), f) != head.size() ||
            fwrite(deflated.data(), 1, deflated.size(), f) != deflated.size() ||
            fwrite(tail.data(), 1, tail.size(), f) != tail.size()) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            abort();
        }
        fclose(f);
    }
    ~Fixture() { unlink(path.c_str()); }
};

Fixture & fixture() {
    static Fixture f;
    return f;
}

void report(benchmark::State & state, bool anchor) {
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) kEntryBytes);
    Fixture & f = fixture();
    state.counters["ratio"] = (double) f.deflated.size() / (double) kEntryBytes;
    if (anchor) {
        state.counters["vs_zlib"] = 1.0;
    }
}

// The rate of this run, for the others' "vs_zlib".
double rate_of(benchmark::State & state, double elapsed) {
    return elapsed > 0 ? (double) state.iterations() * (double) kEntryBytes / elapsed : 0.0;
}

void BM_InflateZlibAlone(benchmark::State & state) {
    Fixture &            f = fixture();
    std::vector<uint8_t> out(kEntryBytes);
    double               elapsed = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        z_stream   zs{};
        inflateInit2(&zs, -MAX_WBITS);
        zs.next_in   = f.deflated.data();
        zs.avail_in  = (uInt) f.deflated.size();
        zs.next_out  = out.data();
        zs.avail_out = (uInt) out.size();
        if (inflate(&zs, Z_FINISH) != Z_STREAM_END) {
            state.SkipWithError("inflate failed");
        }
        inflateEnd(&zs);
        benchmark::DoNotOptimize(out.data());
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    f.anchor_bps = rate_of(state, elapsed);
    report(state, true);
}

template <typename Read>
void run_reader(benchmark::State & state, Read read) {
    Fixture &            f = fixture();
    std::vector<uint8_t> out(kEntryBytes);
    double               elapsed = 0;
    for (auto _ : state) {
        const auto   t0  = std::chrono::steady_clock::now();
        zip_handle * zip = zip_open(f.path.c_str(), 0, 'r');
        if (zip == nullptr || zip_entry_openbyindex(zip, 0) != 0 || !read(zip, out)) {
            state.SkipWithError("zip read failed");
        }
        zip_close(zip);
        benchmark::DoNotOptimize(out.data());
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    if (out != f.plain) {
        state.SkipWithError("zip read gave other bytes");
    }
    report(state, false);
    if (f.anchor_bps > 0) {
        state.counters["vs_zlib"] = rate_of(state, elapsed) / f.anchor_bps;
    }
}

void BM_InflateZipReaderWhole(benchmark::State & state) {
    run_reader(state, [](zip_handle * zip, std::vector<uint8_t> & out) {
        return zip_entry_read_range(zip, 0, out.data(), out.size()) == (ssize_t) out.size();
    });
}

void BM_InflateZipReaderRanges(benchmark::State & state) {
    constexpr size_t piece = size_t(1) << 20;
    run_reader(state, [](zip_handle * zip, std::vector<uint8_t> & out) {
        for (size_t at = 0; at < out.size(); at += piece) {
            if (zip_entry_read_range(zip, at, out.data() + at, piece) != (ssize_t) piece) {
                return false;
            }
        }
        return true;
    });
}

void BM_InflateZipReaderNewBuffer(benchmark::State & state) {
    run_reader(state, [](zip_handle * zip, std::vector<uint8_t> & out) {
        void * buf  = nullptr;
        size_t size = 0;
        if (zip_entry_read(zip, &buf, &size) != (ssize_t) out.size()) {
            return false;
        }
        memcpy(out.data(), buf, size);  // the copy keeps the check honest; it is small beside inflating
        free(buf);
        return true;
    });
}

} // namespace

BENCHMARK(BM_InflateZlibAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflateZipReaderWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflateZipReaderRanges)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflateZipReaderNewBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
RUNTIME_BENCHMARK_MAIN();
