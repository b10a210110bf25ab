// LTXV::LTXAVRunner: the LTX audio-video transformer on the classic road.
//
// The samplers hold one packed latent [W, H, T, C]: the video latent's
// in_channels planes, then the clip's audio latent [bins, n, channels] laid
// out flat from the first extra plane on, the last extra plane padded with
// zeros. One evaluation splits it, builds every rotary table on the host,
// turns the text context into the two streams' contexts (split by width,
// caption projections, the 1-D connectors) and runs the embedders, all
// blocks and the final layer in one graph, whose output is packed the same
// way. The audio frame count n is not in the latent: the caller passes it.
//
// The tables depend only on the geometry, the frame rate, the explicit
// video positions and the configuration, so the runner keeps those of the
// last key and builds them again only when the key changes; inputs that
// the model cannot take are refused with an error line and an empty result.
#pragma once

#include "model/diffusion/ltxv/ltxv_model.h"
#include "model/diffusion/model.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace LTXV {

// Video tokens, audio frames and connector positions one evaluation may
// hold; a table of that many rows at the published widths is about 4 GiB.
inline constexpr int64_t kMaxTableRows = int64_t(1) << 17;

// The table of the integer positions 0 .. count - 1 normalised by bound,
// its dim / 2 frequencies from theta computed in double precision; split by
// heads when there are two or more. The text connectors' table. The flag
// does not change the result. Aborts unless the heads divide dim.
std::vector<float> build_1d_rope_matrix(int64_t count, int64_t dim, int64_t num_heads, float theta, float bound,
                                        bool flag);

// Runs the connector's blocks over x [dim, L] with the learned registers
// appended, then the weightless RMS norm.
dade_tensor * connector_forward(DADERunnerContext * ctx, Embeddings1DConnector & connector, dade_tensor * x,
                                dade_tensor * pe);

struct LTXAVTables {
    std::vector<float> video_pe;        // [2, 2, head_dim / 2, heads · N]
    std::vector<float> audio_pe;        // [2, 2, audio_head_dim / 2, audio_heads · n]; empty without audio
    std::vector<float> video_cross_pe;  // one temporal row group per video token; empty without audio
    std::vector<float> audio_cross_pe;  // empty without audio
};

// The six tables' inputs; equal keys give equal tables.
struct LTXAVTableKey {
    int64_t            width = 0, height = 0, frames = 0, audio_frames = 0;
    float              frame_rate = 24.0f;
    std::vector<float> positions;  // the explicit video positions, empty for the grid
    int64_t            video_connector_length = 0, audio_connector_length = 0;
    bool operator==(const LTXAVTableKey & o) const = default;
};

// The audio-video tables of a key ("" on success, else why they cannot be
// built: a count past kMaxTableRows or out of 64 bits, malformed positions).
std::string build_ltxav_tables(const LTXAVConfig & config, const LTXAVTableKey & key, LTXAVTables & out);
// "" when the configuration's widths, heads and bounds make tables and
// blocks that fit together, else the first that does not.
std::string ltxav_config_problem(const LTXAVConfig & config);

class LTXAVRunner : public DiffusionModelRunner {
  public:
    // config null: detected from the weights under prefix. Throws
    // std::runtime_error for a configuration ltxav_config_problem refuses.
    LTXAVRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                std::shared_ptr<DeviceResidencyManager> residency, const LTXAVConfig * config = nullptr,
                int first_block = 0, int last_block = -1, bool prelude = true, bool epilogue = true,
                bool text_blocks = true);

    std::string       get_desc() override { return "ltxav"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // The explicit form; an absent optional input is an empty tensor.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & audio_latent,
                              const dv::Tensor<float> & audio_timesteps, int audio_length, float frame_rate,
                              const dv::Tensor<float> & video_positions);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & audio_timesteps,
                              float frame_rate, const dv::Tensor<float> & video_positions);

    // (video [W, H, T, in_channels], audio [bins, n, channels, 1] or empty):
    // "" on success, else why x cannot be split.
    std::string split_av_latents(const dv::Tensor<float> & x, int audio_length, dv::Tensor<float> & video,
                                 dv::Tensor<float> & audio) const;
    // video [W, H, T, Cv] followed by the audio's values packed into whole
    // W·H·T planes, zero padded; the video alone without audio.
    dade_tensor * merge_av_latents(dade_context * ctx, dade_tensor * video, dade_tensor * audio) const;

    LTXAVConfig                     config;
    std::unique_ptr<LTXAVModelBlock> model;
    // kept from one graph build to the next: the graph's inputs point here
    dv::Tensor<float>  video_latent;
    dv::Tensor<float>  audio_latent;
    LTXAVTables        tables;
    std::vector<float> video_connector_pe, audio_connector_pe;
    LTXAVTableKey      table_key;
    bool               tables_valid = false;
    int64_t            table_builds = 0;  // times the tables were built since construction
};

} // namespace LTXV
