// What the autoencoder verbs share with the autoencoder adapters: the tiling
// settings of a request, the scope that turns the runtime's tile progress
// into progress frames, the weight-name prefixes an autoencoder stage does
// not hold, the FLUX.2 latent channel refusal, and the staged KL and WAN
// adapters.
#pragma once

#include "dv_protocol.h"
#include "dv_stage_adapters.h"

#include "core/log.h"

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zedudud {

// The request's tiling members as the image library's record; tile sizes
// are given in latent cells and stored in pixels (times scale_factor). The
// temporal argument text lives in a per-thread buffer that the next call
// with a positive "vaeTemporalTileFrames" on this thread rewrites.
dv_tiling_params_t parse_tiling(const std::string & json, int32_t scale_factor);

// While alive, every progress report of the runtime becomes one progress
// frame of `phase` for the stage; the runtime's previous callback is
// registered again when the scope ends, also when an exception leaves it.
class TileProgress {
  public:
    TileProgress(const char * phase, const std::string & stage_id, const dvproto::Emit & emit);
    ~TileProgress();
    TileProgress(const TileProgress &)             = delete;
    TileProgress & operator=(const TileProgress &) = delete;

    static void trampoline(int step, int steps, float seconds, void * data);

    // The live scope, or null.
    static std::atomic<TileProgress *> active_;

  private:
    const char *          phase_;
    std::string           stage_id_;
    const dvproto::Emit & emit_;
    dv_progress_cb_t      saved_callback_;
    void *                saved_data_;
};

// The tile progress frame's JSON text.
std::string tile_progress_json(const char * phase, const std::string & stage_id, int32_t step, int32_t steps,
                               float seconds);

PrefixSet kl_autoencoder_unheld_prefixes(const std::string & prefix, bool decode_only);
PrefixSet wan_autoencoder_unheld_prefixes(const std::string & prefix, bool decode_only);

// Empty when the latent is accepted.
std::string kl_decode_channels_refusal(bool flux2_latent, const std::vector<int64_t> & extents);

struct Stage;

// Milliseconds since start on the monotonic clock.
double elapsed_ms(std::chrono::steady_clock::time_point start);

// The request's tiling for the stage's family, read before anything is
// allocated so that a tile size past 32 bits is refused like any other bad
// member; false with the refusal frame ("<verb>: " and the reason).
bool read_tiling(const std::string & json, const Stage & stage, const char * verb, dv_tiling_params_t & out,
                 dvproto::Frame & refusal);

// "vae_decode: the VAE decode graph failed", then ": " and the detail, or
// the last logged error when the detail is empty, or nothing when both are.
std::string vae_decode_failure(const std::string & detail);

// Writes `rows` rows of every frame of a 5-extent band or chunk [width,
// rows, frames, channels, 1] as 8-bit samples to frame i's rows first_row
// onward of a clip whose frames hold frame_rows rows. False when a frame
// cannot be packed, also when the tensor holds fewer rows than asked.
bool pack_frame_rows(const HostTensor & tensor, int32_t rows, int64_t first_row, int64_t frame_rows,
                     uint8_t * destination);

std::unique_ptr<IStagedAutoencoder> make_kl_autoencoder(ModelVersion version);
// The WAN adapter as the stage declares it, and with the "Wan 2.2 TI2V"
// override.
std::unique_ptr<IStagedAutoencoder> make_wan_autoencoder(ModelVersion version);
std::unique_ptr<IStagedAutoencoder> make_wan22_autoencoder(ModelVersion version);

}  // namespace zedudud
