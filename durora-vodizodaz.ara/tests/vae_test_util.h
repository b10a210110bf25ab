// The autoencoder tests' test-only VAE: its _compute records every call (the
// tensor's shape, the direction, the runner's two circular-padding flags and,
// when asked, the input) and computes plain stand-ins for a model: a decode
// is a time-local frame expansion by the output scale (videos) followed by a
// nearest upsample by the version's scale factor and a gain, an encode the
// block average by the scale factor. It can fail (empty) or throw on the n-th
// call. Beside it: the CPU backend for a test's lifetime and the time-local
// frame expansion the temporal tests check against.
#pragma once

#include "graph_test_util.h"
#include "tiling_test_util.h"

#include "model/vae/vae.h"

#include "dade-cpu.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace dv_test {

using graph_test::CpuBackend;

// Frames of [W, H, T, C, N] to (T - 1) s + 1 frames: output frame g is the
// linear blend of input frames g / s and g / s + 1 at (g mod s) / s, so that
// every output frame depends only on the input frames around its time.
inline dv::Tensor<float> time_local_expand(const dv::Tensor<float> & in, int s) {
    std::vector<int64_t> shape  = in.shape();
    const int64_t        T      = shape[2];
    const int64_t        inner  = shape[0] * shape[1];
    const int64_t        outer  = in.numel() / (inner * T);
    const int64_t        frames = (T - 1) * s + 1;
    shape[2]                    = frames;
    dv::Tensor<float> out(shape);
    for (int64_t o = 0; o < outer; ++o) {
        for (int64_t g = 0; g < frames; ++g) {
            const int64_t k = g / s;
            const float   r = float(g % s) / float(s);
            for (int64_t i = 0; i < inner; ++i) {
                const float a = in[(o * T + k) * inner + i];
                const float b = r > 0.0f ? in[(o * T + k + 1) * inner + i] : a;
                out[(o * frames + g) * inner + i] = 0.5f + 2.0f * (a + (b - a) * r);
            }
        }
    }
    return out;
}

class RecordingVAE : public VAE {
  public:
    struct Call {
        std::vector<int64_t> shape;
        bool                 decode;
        bool                 circular_x, circular_y;
        dv::Tensor<float>    input;
    };

    RecordingVAE(ModelVersion version, dade_backend * backend) : VAE(version, backend, "first_stage_model", nullptr) {}

    std::string get_desc() override { return "recording_vae"; }

    dv::Tensor<float> _compute(int, const dv::Tensor<float> & t, bool decode_graph) override {
        calls.push_back({ t.shape(), decode_graph, circular_x_enabled, circular_y_enabled,
                          keep_inputs ? t : dv::Tensor<float>() });
        if (throw_at == calls.size()) {
            throw std::invalid_argument("tile exploded");
        }
        if (empty_at == calls.size()) {
            return {};
        }
        const int f = vae_scale_factor(version);
        if (!decode_graph) {
            return block_average(t, f);
        }
        dv::Tensor<float> x = t.dim() == 5 && output_scale > 1 ? time_local_expand(t, output_scale) : t;
        dv::Tensor<float> out = nearest_upsample(x, f);
        for (float & v : out.values()) {
            v *= gain;
        }
        return out;
    }
    bool supports_temporal_tiling(VAETemporalDirection) override { return temporal; }
    int  get_temporal_tile_output_scale(VAETemporalDirection) override { return output_scale; }
    int  get_encoder_output_channels(int input_channels) override { return input_channels; }
    dv::Tensor<float> vae_output_to_latents(const dv::Tensor<float> & t, std::shared_ptr<RNG>) override { return t; }
    dv::Tensor<float> diffusion_to_vae_latents(const dv::Tensor<float> & t) override { return t; }
    dv::Tensor<float> vae_to_diffusion_latents(const dv::Tensor<float> & t) override { return t; }
    void              get_param_tensors(std::map<std::string, dade_tensor *> &) override {}

    std::vector<Call> calls;
    bool              keep_inputs  = false;
    size_t            throw_at     = 0;  // 1-based call number; 0: never
    size_t            empty_at     = 0;
    bool              temporal     = false;
    int               output_scale = 1;
    float             gain         = 1.0f;
};

// Tiling settings: spatial tiling on or off, tile sizes in image pixels.
inline dv_tiling_params_t tiling(bool enabled, int tile_x = 0, int tile_y = 0, float overlap = 0.5f,
                                 bool temporal = false, const char * extra = nullptr) {
    dv_tiling_params_t p{};
    p.enabled           = enabled;
    p.temporal          = temporal;
    p.tile_size_x       = tile_x;
    p.tile_size_y       = tile_y;
    p.target_overlap    = overlap;
    p.rel_size_x        = 0.0f;
    p.rel_size_y        = 0.0f;
    p.extra_tiling_args = extra;
    return p;
}

} // namespace dv_test
