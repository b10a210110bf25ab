// Tensor-name conversion against a plain hash lookup of the same keys,
// measured in the same run (the catalogue converts every name of a file
// once at load; target at most 3x the lookup).
//
// Table: the 1,915 checkpoint names of the SD3 table through the SD3
// converter. LoraConverter: 10,000 LoRA tensor names (diffusers block
// names with a role suffix) through the Flux converter. LoraEntry: the same
// names, with the diffusion-model root, through the whole conversion entry
// (role suffixes, roots, then the converter). Each anchor looks the same
// strings up in an unordered_map holding them.
//
//   bench_dv_names

#include "name_conversion.h"
#include "name_conversion_tables.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace {

std::vector<std::string> table_names(const PrefixTable & table) {
    std::vector<std::string> names;
    for (const auto & entry : table.map()) {
        names.push_back(entry.first);
    }
    return names;
}

std::vector<std::string> lora_names() {
    const std::vector<std::string> keys = table_names(flux_name_table());
    const char * roles[] = { ".lora_down", ".lora_up", ".alpha" };
    std::vector<std::string> names;
    for (size_t i = 0; names.size() < 10000; ++i) {
        names.push_back(keys[i % keys.size()] + roles[i % 3]);
    }
    return names;
}

void run_lookup(benchmark::State & state, const std::vector<std::string> & names) {
    std::unordered_map<std::string, std::string> map;
    for (const std::string & n : names) {
        map.emplace(n, n + ".x");
    }
    for (auto _ : state) {
        for (const std::string & n : names) {
            std::string out = map.find(n)->second;
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetItemsProcessed(state.iterations() * names.size());
}

template <typename F> void run_convert(benchmark::State & state, const std::vector<std::string> & names, F f) {
    for (auto _ : state) {
        for (const std::string & n : names) {
            std::string out = f(n);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetItemsProcessed(state.iterations() * names.size());
}

void BM_TableLookup(benchmark::State & state) {
    run_lookup(state, table_names(sd3_name_table()));
}

void BM_TableConvert(benchmark::State & state) {
    run_convert(state, table_names(sd3_name_table()),
                [](const std::string & n) { return convert_diffusers_dit_to_original_sd3(n); });
}

void BM_LoraLookup(benchmark::State & state) {
    run_lookup(state, lora_names());
}

void BM_LoraConverter(benchmark::State & state) {
    run_convert(state, lora_names(), [](const std::string & n) { return convert_diffusers_dit_to_original_flux(n); });
}

void BM_LoraEntry(benchmark::State & state) {
    std::vector<std::string> names = lora_names();
    for (std::string & n : names) {
        n = "model.diffusion_model." + n;
    }
    run_convert(state, names, [](const std::string & n) { return convert_tensor_name(n, VERSION_FLUX); });
}

}  // namespace

BENCHMARK(BM_TableLookup);
BENCHMARK(BM_TableConvert);
BENCHMARK(BM_LoraLookup);
BENCHMARK(BM_LoraConverter);
BENCHMARK(BM_LoraEntry);
RUNTIME_BENCHMARK_MAIN();
