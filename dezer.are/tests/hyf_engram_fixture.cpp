// The Engram tests' shared model stand-in, metadata and reference call.
#include "hyf_engram_fixture.h"
#include "python_scripts.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <map>
#include <mutex>

namespace hyf_test {

namespace {

// Tests register a view per model here, and the Engram code reads it back through lookup, which
// set_view installs as its view function. A flash_fixture ties the pieces together: it builds
// metadata from a meta_spec, registers a view pointing at it, and derives part files and mounts
// from the same metadata. The mutex guards the map in lookup, set_view and drop_view alike.
std::mutex                                          g_views_mtx;
std::map<const rodiv_model *, hyf_engram_view>      g_views;

// Copies the view out under the lock, so the caller holds no reference into the map; out stays
// untouched when the model is not registered.
bool lookup(const rodiv_model * model, hyf_engram_view & out) {
    std::lock_guard<std::mutex> lock(g_views_mtx);
    auto it = g_views.find(model);
    if (it == g_views.end()) {
        return false;
    }
    out = it->second;
    return true;
}

} // namespace

flash_model::flash_model() : rodiv_model_base(rodiv_model_default_params()) { arch = LLM_ARCH_HY_V4_FLASH; }

void set_view(const rodiv_model * model, const hyf_engram_view & view) {
    hyf_engram_set_view_fn(lookup);
    std::lock_guard<std::mutex> lock(g_views_mtx);
    g_views[model] = view;
}

void drop_view(const rodiv_model * model) {
    std::lock_guard<std::mutex> lock(g_views_mtx);
    g_views.erase(model);
}

// n_layer must be at least 1, since back() needs an element.
hyf_flash_hparams base_hparams(uint32_t n_layer) {
    hyf_flash_hparams hp;
    hp.n_layer = n_layer;
    hp.swa.assign(n_layer, 1);
    hp.swa.back() = 0;
    hp.n_rot.assign(n_layer, 16);
    hp.n_head_kv.assign(n_layer, 1);
    hp.indexer_types.assign(n_layer, 0);
    hp.key_length_mla   = 64;
    hp.value_length_mla = 32;
    return hp;
}

hyf_engram_meta make_meta(const meta_spec & s) {
    hyf_flash_hparams hp = base_hparams(s.n_layer);
    hp.ple_layers        = s.layers;
    hp.ngram_size        = s.n_gram;
    hp.heads_per_ngram   = s.c;
    hp.row_width         = s.width;
    // One head per n-gram order from 2 to N, per c, per Engram layer: the default spec gives (3 -
    // 1) * 1 * 2 = 4 heads, at rows 0, 300, 600 and 900. A non-empty sizes needs at least T
    // entries.
    const size_t T       = size_t(s.n_gram - 1) * s.c * s.layers.size();
    for (size_t i = 0; i < s.n_gram * s.layers.size(); ++i) {
        hp.multipliers.push_back(0x9E3779B97F4A7C15ull * (i + 1) + 12345);
    }
    uint64_t row = s.first_row;
    for (size_t g = 0; g < T; ++g) {
        const uint64_t size = s.sizes.empty() ? 300 : s.sizes[g];
        hp.head_offsets.push_back(row);
        hp.head_sizes.push_back(size);
        row += size;
    }
    // Every tenth token is unmapped: 8 maps to 25, 9 to -1, 10 to 31.
    for (int t = 0; t < 100; ++t) {
        hp.token_map.push_back(t % 10 == 9 ? -1 : t * 3 + 1);
    }
    hp.pad_token = 2;
    hyf_engram_meta meta;
    hyf_check_hparams(hp, meta);
    return meta;
}

flash_fixture::flash_fixture(const meta_spec & spec, int start, int end, bool own_table)
    : model(std::make_unique<flash_model>()), meta(make_meta(spec)) {
    hyf_engram_view v;
    v.key        = model.get();
    // The view points into this fixture, so the fixture must stay in place while registered.
    v.meta       = &meta;
    v.consumers  = hyf_stage_consumers(meta, start, end, spec.n_layer, spec.n_layer);
    v.has_layers = true;
    v.own_table  = own_table;
    set_view(model.get(), v);
}

flash_fixture::~flash_fixture() {
    // The raw pointer is saved because reset() clears model. The view stays registered while the
    // model is destroyed, and the pointer then serves only as a map key.
    rodiv_model * m = model.get();
    model.reset();
    drop_view(m);
}

engram_test_files::PartSpec flash_fixture::part(int64_t g) const {
    engram_test_files::PartSpec p;
    p.head      = g;
    p.row_start = meta.head_offset[size_t(g)];
    p.row_count = meta.head_size[size_t(g)];
    p.module    = g / meta.n_head;
    p.width     = meta.row_width;
    return p;
}

std::vector<std::string> flash_fixture::write_parts(const std::string & dir, const std::vector<int64_t> & heads) const {
    std::vector<std::string> paths;
    // A failed write is recorded and the loop goes on, so the result still has one path per head.
    for (int64_t g : heads) {
        paths.push_back(dir + "/head-" + std::to_string(g) + ".gguf");
        EXPECT_TRUE(engram_test_files::write_part(paths.back(), part(g))) << paths.back();
    }
    return paths;
}

int mount(const rodiv_model * model, const std::vector<std::string> & paths, int tier) {
    // The pointers borrow from paths and hold only while its strings are unchanged.
    std::vector<const char *> ptrs;
    for (const std::string & p : paths) {
        ptrs.push_back(p.c_str());
    }
    return rodiv_hy_v4_flash_engram_mount(model, ptrs.data(), int(ptrs.size()), tier);
}

int flash_fixture::mount(const std::vector<std::string> & paths, int tier) const {
    // Qualified because the member of the same name hides the free function.
    return hyf_test::mount(model.get(), paths, tier);
}

std::string run_reference(const std::vector<std::string> & args) {
    std::string cmd = std::string(RUNTIME_PYTHON) + " " + RUNTIME_ENGRAM_REFERENCE;
    for (const std::string & a : args) {
        cmd += " '" + a + "'";
    }
    // (a process forked from the program's script server)
    python_scripts::Run r = python_scripts::run_command(cmd);
    // Returns early so that a command that could not run reports one failure, not a second one for
    // its status.
    if (r.status == -1) {
        ADD_FAILURE() << "cannot run " << cmd;
        return std::move(r.out);
    }
    EXPECT_EQ(r.status, 0) << cmd;
    return std::move(r.out);
}

} // namespace hyf_test
