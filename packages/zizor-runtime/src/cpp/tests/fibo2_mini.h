// The test worker's Fibo2 miniature: the "fibo2-edit" row's denoiser
// becomes the family's adapter over the fixture writer's miniature
// configuration (dv_fixture::fibo2_mini_config), so the whole staged road
// runs on a model of the production structure small enough for a test.
#pragma once

namespace fibo2_mini {

// Replaces the denoiser factory of the current table's "fibo2-edit" row;
// no stage may be loaded.
void install();

}  // namespace fibo2_mini
