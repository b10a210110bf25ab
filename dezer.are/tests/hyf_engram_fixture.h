// What the Engram tests share: a stand-in "hy_v4_flash" model object whose
// table view the test sets (the architecture class plugs in the same way),
// checked metadata built through the model's own checks, part files for a
// model's heads, and the numpy reference of tests/reference/engram_ref.py.
#pragma once

#include "models/hy-v4-flash-engram.h"
#include "rodiv-model.h"

#include "engram_parts.h"

#include <memory>
#include <string>
#include <vector>

namespace hyf_test {

// A model object of the architecture with no tensors; its Engram view is
// whatever the test registered for it.
struct flash_model : rodiv_model_base {
    flash_model();
    void load_arch_hparams(rodiv_model_loader &) override {}
    void load_arch_tensors(rodiv_model_loader &) override {}
};

// Valid values for n_layer layers: every layer a window layer but the last,
// one KV head each, latent attention, no indexer, no Engram.
hyf_flash_hparams base_hparams(uint32_t n_layer);

// The Engram model of the tests: N, c, width, Engram layers, head sizes
// (one per global head; the offsets follow each other from first_row).
struct meta_spec {
    uint32_t              n_layer = 8;
    uint32_t              n_gram  = 3;
    uint32_t              c       = 1;
    uint32_t              width   = 16;
    std::vector<uint32_t> layers  = { 1, 4 };
    std::vector<uint64_t> sizes;  // empty: 300 rows each
    uint64_t              first_row = 0;
};
hyf_engram_meta make_meta(const meta_spec & spec);

// A registered model: its view has the consumers of the stage [start, end).
struct flash_fixture {
    std::unique_ptr<flash_model> model;
    hyf_engram_meta              meta;
    flash_fixture(const meta_spec & spec, int start, int end, bool own_table = false);
    ~flash_fixture();
    flash_fixture(const flash_fixture &) = delete;
    flash_fixture & operator=(const flash_fixture &) = delete;

    // The part of global head g that this model's table expects.
    engram_test_files::PartSpec part(int64_t g) const;
    // Writes the parts of the heads into dir; the paths in order.
    std::vector<std::string> write_parts(const std::string & dir, const std::vector<int64_t> & heads) const;
    int mount(const std::vector<std::string> & paths, int tier) const;
};

// Mounts the part files at paths, in tier, for model; what the mount
// returns.
int mount(const rodiv_model * model, const std::vector<std::string> & paths, int tier);

// Registers or replaces a model's view.
void set_view(const rodiv_model * model, const hyf_engram_view & view);
void drop_view(const rodiv_model * model);

// Standard output of the reference run with these arguments; a failed run
// fails the test.
std::string run_reference(const std::vector<std::string> & args);

} // namespace hyf_test
