// "encode_stages" over 64 links handing on a 64 MiB hidden state, beside a
// one-link chain over the same payload, the two timed in turns in the same
// run ("ratio" is the 64-link chain's time over the one link's).
//
// The links are the test fakes' conditioner in its pass-through form (its
// context is the hidden state it was given, moved), so what is timed is the
// registry's own work: the input copied out of the payload once, each
// link's output moved into the next link's carry, and the reply frame built
// around the last output. A chain that copied its carry would pay a 64 MiB
// copy per link, 63 more than the one-link anchor; one that moves it stays
// near 1. The copies are memcpy and the fresh pages the kernel clears, with
// no instruction-set form of their own: the figures hold for AVX2 and
// AVX-512 machines alike.
//
// Measured on this 15-core AVX-512 machine (AMD EPYC), unpinned and on two
// cores alike: the 64-link chain 11.9 to 13.0 ms, the one link 11.5 to
// 13.1 ms, ratio 0.99 to 1.04 (target at most 1.2), under 10 us per link.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_turns.h"
#include "dv_stage_impl.h"
#include "fake_stages.h"

#include <string>
#include <vector>

namespace {

constexpr size_t  kBytes = size_t(64) << 20;
constexpr int64_t kWidth = 1024;
constexpr int     kLinks = 64;

// A registry holding `links` pass-through te stages of one family, made
// without weights: the fakes compute nothing from them.
void add_stages(zedudud::Registry & r, int links) {
    fake_stages::install();
    fake_stages::reset();
    fake_stages::caps().pass_through  = true;
    fake_stages::caps().emits_context = false;
    const zedudud::StagedFamily & family = zedudud::staged_families()[0];
    for (int i = 0; i < links; ++i) {
        auto s         = std::make_shared<zedudud::Stage>();
        s->id          = "s" + std::to_string(i);
        s->role        = "te";
        s->family      = &family;
        s->conditioner = family.make_conditioner(family.version, "te");
        r.impl().stages[s->id] = s;
    }
}

std::string chain_json(int links) {
    const int64_t rows = (int64_t) (kBytes / 4) / kWidth;
    std::string   json = R"({"type":"encode_stages","prompt":"a red fox","stages":[{"stageId":"s0","inputs":[)"
                       R"({"name":"hidden","shape":[)" +
                       std::to_string(kWidth) + "," + std::to_string(rows) + R"(],"byteOffset":0}]})";
    for (int i = 1; i < links; ++i) {
        json += R"(,{"stageId":"s)" + std::to_string(i) + R"("})";
    }
    return json + "]}";
}

void BM_EncodeStages(benchmark::State & state) {
    zedudud::Registry r;
    add_stages(r, kLinks);
    std::vector<uint8_t> payload(kBytes);
    for (size_t i = 0; i < kBytes; ++i) {
        payload[i] = (uint8_t) (i % 4 == 3 ? 0x3f : i * 13);
    }
    const std::string   chain = chain_json(kLinks);
    const std::string   one   = chain_json(1);
    const dvproto::Emit none  = [](const dvproto::Frame &) {};
    bool                ok    = true;
    const auto run = [&](const std::string & json) {
        fake_stages::calls().clear();
        const dvproto::Frame f = r.handle("encode_stages", json, payload.data(), payload.size(), none);
        ok = ok && f.payload.size() == kBytes;
        benchmark::DoNotOptimize(f.payload.data());
    };
    for (auto _ : state) {
        const bench_turns t = bench_take_turns([&] { run(chain); }, [&] { run(one); }, 5, 0.3);
        const double      chained = bench_median(t.a), single = bench_median(t.b);
        state.counters["chain_ms"]  = chained * 1e3;
        state.counters["one_ms"]    = single * 1e3;
        state.counters["ratio"]     = chained / single;
        state.counters["per_link_ms"] = (chained - single) / (kLinks - 1) * 1e3;
        state.counters["spread"]    = std::max(bench_spread(t.a), bench_spread(t.b));
    }
    if (!ok) {
        state.SkipWithError("a chain answered no 64 MiB output");
    }
}
BENCHMARK(BM_EncodeStages)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

RUNTIME_BENCHMARK_MAIN();
