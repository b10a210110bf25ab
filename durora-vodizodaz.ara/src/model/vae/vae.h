// VAE: the base of every first-stage autoencoder runner of the image worker.
//
// Subclasses supply the graph (_compute, one run over a whole tensor), the
// latent conversions and their temporal-tiling capabilities; the base owns
// the one road from pixels to latents (encode) and back (decode): the
// pixel-range mapping ([0, 1] to [-1, 1] before an encode, back with
// clamping after a decode), the choice between one monolithic run, spatial
// tiles (process_tiles_2d, tile sizes in latent pixels) and temporal tiles of
// a video inside every spatial tile, timing and failure lines, and the end of
// the runner's use afterwards. decode_rows hands the decoded pixels to a
// callback band by band instead of returning one image.
//
// Images are [width, height, channels, batch], videos [width, height, frames,
// channels, batch]. Every failure is one error line and an empty result (false
// for decode_rows): the exceptions of the host tensor operations and of the
// subclasses' graphs are caught at encode, decode and decode_rows.
//
// A spatially tiled run lets the model's own circular padding wrap an axis
// that fits in one tile and the tiler wrap an axis cut into several; the
// runner's two circular-padding flags are set for the run and restored by a
// scope guard on every path.
#pragma once

#include "model/vae/vae_tiling.h"

#include "core/rng.h"
#include "core/runner.h"
#include "pipeline/image_api.h"
#include "pipeline/model_version.h"
#include "runtime/tiling.h"

#include <map>
#include <memory>
#include <string>

// Image pixels per latent pixel along one axis: 1 for the pixel-space
// families, 16 and 32 for the deep-compression ones, 8 for every other
// version (values outside the enumeration included).
int vae_scale_factor(ModelVersion version);

// on_rows(band, first_row, row_count) -> false to stop: band rows
// 0 .. row_count - 1 of every plane are output rows first_row onward.
using VAERowFunction = TileRowFunction;

class VAE : public DADERunner {
  public:
    VAE(ModelVersion version, dade_backend * backend, const std::string & prefix,
        std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~VAE() override;

    // One graph run over the whole tensor, decoding or encoding; empty on
    // failure.
    virtual dv::Tensor<float> _compute(int n_threads, const dv::Tensor<float> & tensor, bool decode_graph) = 0;
    virtual bool supports_temporal_tiling(VAETemporalDirection direction);
    virtual int  get_default_temporal_tile_frames(VAETemporalDirection direction);
    virtual int  get_default_temporal_tile_overlap(VAETemporalDirection direction);
    // Output frames per input frame step of a temporal tile.
    virtual int  get_temporal_tile_output_scale(VAETemporalDirection direction);
    // Encoding: the whole tensor at once. Decoding: the blended temporal
    // tiles of the plan for config.
    virtual dv::Tensor<float> _compute_temporal_tiled(int n_threads, const dv::Tensor<float> & tensor,
                                                      VAETemporalDirection direction,
                                                      const VAETemporalTilingConfig & config);
    // The most latent frames one decode graph of this autoencoder holds (0:
    // no limit of its own).
    virtual int64_t max_graph_decode_latent_frames() const { return 0; }
    // The host bytes the widest activation of a decode takes for an output
    // of out_w x out_h pixels over latent_frames frames (one tile of a tiled
    // decode); 0 when the autoencoder does not say. A lower bound, weighed
    // against the machine's memory before a generation starts.
    virtual uint64_t decode_activation_bytes(int64_t out_w, int64_t out_h, int64_t latent_frames) const {
        (void) out_w, (void) out_h, (void) latent_frames;
        return 0;
    }
    // The most frames one encode graph holds (0: no limit of its own), and
    // why a clip of `frames` frames cannot be encoded whole (empty when it
    // can).
    virtual int64_t max_graph_encode_frames() const { return 0; }
    std::string     encode_refusal(int64_t frames);
    // Why a clip of latent_frames latent frames cannot be decoded under
    // params (whole, or in the temporal tiles params ask for), or empty:
    // asked before a generation does any work.
    std::string decode_refusal(int64_t latent_frames, dv_tiling_params_t params);
    // Channels of the tensor encode returns.
    virtual int get_encoder_output_channels(int input_channels) = 0;
    virtual dv_tiling_params_t resolve_tiling_params(dv_tiling_params_t params);
    // The full encode and decode with end_runner set. A subclass that
    // overrides one of them brings the base's other overload back with a
    // using-declaration (using VAE::encode;).
    virtual dv::Tensor<float> encode(int n_threads, const dv::Tensor<float> & pixels, dv_tiling_params_t params,
                                     bool circular_x, bool circular_y);
    virtual dv::Tensor<float> decode(int n_threads, const dv::Tensor<float> & latents, dv_tiling_params_t params,
                                     bool decode_video, bool circular_x, bool circular_y, bool silent);
    virtual dv::Tensor<float> vae_output_to_latents(const dv::Tensor<float> & tensor, std::shared_ptr<RNG> rng) = 0;
    virtual dv::Tensor<float> diffusion_to_vae_latents(const dv::Tensor<float> & tensor) = 0;
    virtual dv::Tensor<float> vae_to_diffusion_latents(const dv::Tensor<float> & tensor) = 0;
    // Adds the runner's weights under its prefix.
    virtual void get_param_tensors(std::map<std::string, dade_tensor *> & tensors) = 0;
    virtual void set_conv2d_scale(float scale);

    // Pixels [W, H, ...] in [0, 1] to the encoder's output; end_runner ends
    // the runner's use afterwards. A tiled encode needs W and H to be
    // multiples of the scale factor.
    dv::Tensor<float> encode(int n_threads, const dv::Tensor<float> & pixels, dv_tiling_params_t params,
                             bool circular_x, bool circular_y, bool end_runner);
    // Latents to pixels. decode_video is for overrides; silent drops the
    // tile-size line and the tiler's progress.
    dv::Tensor<float> decode(int n_threads, const dv::Tensor<float> & latents, dv_tiling_params_t params,
                             bool decode_video, bool circular_x, bool circular_y, bool silent, bool end_runner);
    // The spatial tile size per axis in latent pixels and the overlap
    // fraction; false after an error line for invalid settings.
    bool get_tile_sizes(int & tile_w, int & tile_h, float & overlap, dv_tiling_params_t params, int64_t latent_w,
                        int64_t latent_h);
    dv::Tensor<float> tiled_compute(const dv::Tensor<float> & input, int n_threads, int out_w, int out_h, int factor,
                                    int tile_w, int tile_h, float overlap, bool circular_x, bool circular_y,
                                    bool decode, dv_tiling_params_t params, const char * error_message, bool silent);
    // One input tile to one output tile through compute_with_temporal_tiling;
    // an empty result logs error_message.
    TileFunction tile_processor(int n_threads, bool decode, dv_tiling_params_t params, const char * error_message);
    // A temporally tiled run for a video of several frames when the settings
    // allow it and the runner supports it, else one _compute.
    dv::Tensor<float> compute_with_temporal_tiling(int n_threads, const dv::Tensor<float> & tensor,
                                                   VAETemporalDirection direction, dv_tiling_params_t params);
    // Decodes and hands the pixels over band by band, top to bottom; true
    // when every row was decoded and accepted. With tiling on, the bands are
    // the rows each row of tiles finishes; otherwise one band of the whole
    // image.
    bool decode_rows(int n_threads, const dv::Tensor<float> & latents, dv_tiling_params_t params,
                     const VAERowFunction & on_rows, bool circular_x, bool silent);

    ModelVersion version;
    std::string  prefix;
    bool         scale_pixel_range = true;

  private:
    dv::Tensor<float> encode_unguarded(int n_threads, const dv::Tensor<float> & pixels, dv_tiling_params_t params,
                                       bool circular_x, bool circular_y, bool end_runner);
    dv::Tensor<float> decode_unguarded(int n_threads, const dv::Tensor<float> & latents, dv_tiling_params_t params,
                                       bool circular_x, bool circular_y, bool silent, bool end_runner);
    bool              decode_rows_unguarded(int n_threads, const dv::Tensor<float> & latents,
                                            dv_tiling_params_t params, const VAERowFunction & on_rows,
                                            bool circular_x, bool silent);
    // runner_end after a failure that may have left a graph running.
    void end_after_exception();
};
