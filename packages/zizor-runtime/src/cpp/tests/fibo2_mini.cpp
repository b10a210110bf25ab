// The miniature Fibo2 adapter in the test worker's family table.
#include "fibo2_mini.h"

#include "dv_stage.h"
#include "dv_stage_fibo2.h"
#include "halden_fixtures.h"

#include <cstring>

namespace fibo2_mini {

namespace {

std::unique_ptr<zedudud::IStagedDenoiser> make_denoiser(ModelVersion) {
    return std::make_unique<zedudud::fibo2_stage::Fibo2Denoiser>(dv_fixture::fibo2_mini_config());
}

}  // namespace

void install() {
    // Works on a copy and hands the whole table back, so the other rows and this row's remaining
    // fields stay as they were; if no row has that name, the same table is set again.
    std::vector<zedudud::StagedFamily> rows = zedudud::staged_families();
    for (zedudud::StagedFamily & f : rows) {
        if (strcmp(f.name, "fibo2-edit") == 0) {
            f.make_denoiser = make_denoiser;
        }
    }
    zedudud::set_staged_families(std::move(rows));
}

}  // namespace fibo2_mini
