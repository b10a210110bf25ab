// Automatic backend fit: before any backend exists, decides where a model's
// three component groups compute and where their weights stay, and the
// retry rule of an autoencoder decode that ran out of memory.
//
// The groups are the diffusion model ("DiT", module "diffusion"), the text
// encoders ("Conditioner", "te") and the autoencoder ("VAE", "vae"), sized
// from the loader's tensor records. Weights go, in priority order DiT >
// Conditioner > VAE, to their compute device, else RAM, else another GPU,
// else disk (memory-mapped). The result is written as the backend text and
// the params-backend text of the shared assignment grammar, and each usable
// device's budget goes back into the graph memory budgets.
//
// Sums and byte budgets saturate at the largest signed 64-bit count.
#pragma once

#include "core/graph_budget.h"
#include "model_loader.h"
#include "pipeline/image_api.h"

#include "dade.h"

#include <stdint.h>

#include <functional>
#include <string>

namespace dv::backend_fit {

// The machine's available RAM in bytes (free plus inactive memory), -1 when
// unknown. The fit asks the installed source; null restores the default,
// which reads /proc/meminfo.
using RamSource = std::function<int64_t()>;
void set_available_ram_source(RamSource source);

// MemFree + Inactive of a meminfo file in bytes; -1 when the file cannot be
// read or lacks either line.
int64_t read_meminfo_available_bytes(const std::string & path);

// Rewrites backend (read: the user's text, possibly empty), writes
// params_backend, and on a valid plan the per-device budgets. False, with an
// error-level line, when a budget key, the backend text or one of its
// backends does not resolve.
bool derive_backend_specs(ModelLoader & loader, dade_type weight_type, dv::dade_graph_cut::MaxVramAssignment & budgets,
                          std::string & backend, std::string & params_backend);

// Whether an autoencoder decode that failed with status should run again
// with the changed tiling: temporal tiling first (when supported), then
// tiles halved down to 4 latent pixels per side. tile_width / tile_height
// are the latent tile the decode used, scale the latent-to-image factor.
bool prepare_vae_decode_retry_tiling(dv_tiling_params_t & tiling, bool temporal_supported, dade_status status,
                                     int tile_width, int tile_height, int scale);

} // namespace dv::backend_fit
