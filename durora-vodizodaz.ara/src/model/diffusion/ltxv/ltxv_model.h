// The LTX audio-video transformer as a block tree, whole or as one range of
// its layers, and its text-side blocks.
//
// Three switches choose which groups an instance builds: the embedders
// (patch projections of the video and audio latents, the AdaLN timestep
// modulators), the final layer (norms, final tables, output projections)
// and the text-side blocks (caption projections and the two 1-D text
// connectors). A pipeline of stages splits the model that way: the first
// stage owns the embedders, the last the final layer, and the text stage
// builds the connectors. A pass is three calls: prelude (latents and
// timesteps to token streams and the shared modulation), run_blocks (the
// layers of a range) and epilogue (token streams to velocities); between
// stages the streams and the modulation travel as the hop.
#pragma once

#include "model/diffusion/ltxv/ltxv_blocks.h"
#include "model/diffusion/ltxv/ltxv_config.h"
#include "model/diffusion/qwen_image_21/qwen_image_21.h"

#include <cstdint>
#include <string>
#include <utility>

namespace LTXV {

// linear_2(SiLU(linear_1(sinusoidal embedding of t, 256 frequencies))).
class TimestepEmbedder : public Qwen::TimestepEmbedding {
  public:
    explicit TimestepEmbedder(int64_t width, int32_t frequency_embedding_size = 256);
    // t [n] -> [width, n]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * t);

    int32_t frequency_embedding_size;
};

class AdaLayerNormSingle : public DADEBlock {
  public:
    AdaLayerNormSingle(int64_t embedding_dim, int64_t num_chunks);
    // t [n] -> (modulation [width · chunks, n], embedding [width, n])
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * t);

    int64_t embedding_dim;
    int64_t num_chunks;
};

// The single-linear caption projection.
class NormSingleLinearTextProjection : public DADEBlock {
  public:
    NormSingleLinearTextProjection(int64_t in_features, int64_t out_features);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t in_features, out_features;
};

// linear_2(GELU(linear_1(x))) (tanh GELU); out_features < 0 means hidden.
class PixArtAlphaTextProjection : public DADEBlock {
  public:
    PixArtAlphaTextProjection(int64_t in_features, int64_t hidden_size, int64_t out_features = -1);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class BasicTransformerBlock1D : public DADEBlock {
  public:
    BasicTransformerBlock1D(int64_t dim, int64_t heads, int64_t dim_head, bool rope_interleaved, bool gated);
    // x [dim, L, B]; pe a per-head table; mask optional.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * mask);
};

class Embeddings1DConnector : public DADEBlock {
  public:
    Embeddings1DConnector(int64_t dim, int64_t heads, int64_t dim_head, int64_t num_layers, int64_t num_registers,
                          bool rope_interleaved, bool gated_attention);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [dim, L, B] padded with registers up to the smallest multiple of the
    // register count that is at least max(L, 1024); the register at absolute
    // position p is p mod the count.
    dade_tensor * append_registers(DADERunnerContext * ctx, dade_tensor * x);
    std::shared_ptr<BasicTransformerBlock1D> layer(int64_t i);

    int64_t dim, heads, dim_head, num_layers, num_registers;
    bool    rope_interleaved, gated_attention;
};

class LTXAVModelBlock : public DADEBlock {
  public:
    struct Modulation {
        dade_tensor * timestep                = nullptr;  // [D · R, n_v]
        dade_tensor * audio_timestep          = nullptr;  // [A · R, n_a]
        dade_tensor * embedded_timestep       = nullptr;  // [D, n_v]
        dade_tensor * audio_embedded_timestep = nullptr;  // [A, n_a]
        dade_tensor * av_ca_video_scale_shift = nullptr;  // [4 D, n_v]
        dade_tensor * av_ca_audio_scale_shift = nullptr;  // [4 A, n_a]
        dade_tensor * av_ca_a2v_gate          = nullptr;  // [D, n_v]
        dade_tensor * av_ca_v2a_gate          = nullptr;  // [A, n_a]
        dade_tensor * prompt_timestep         = nullptr;  // [2 D, n_a], with cross-attention AdaLN
        dade_tensor * audio_prompt_timestep   = nullptr;  // [2 A, n_a], likewise
    };
    struct PreludeOut {
        dade_tensor * vx = nullptr;  // [D, Nv, B]
        dade_tensor * ax = nullptr;  // [A, S, B] or null
        Modulation    modulation;
    };

    // block_end < 0: num_layers.
    LTXAVModelBlock(const LTXAVConfig & config, int32_t block_begin, int32_t block_end, bool owns_embedders,
                    bool owns_final_layer, bool owns_text_embedders);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;

    // vx [W, H, T, in_channels · B]; ax [bins, S, channels, B] or null;
    // timestep [n_v]; audio_timestep [n_a] or null (then the video's).
    PreludeOut prelude(DADERunnerContext * ctx, dade_tensor * vx, dade_tensor * ax, dade_tensor * timestep,
                       dade_tensor * audio_timestep);
    // Layers begin .. end - 1; (null, null) after logging when one is not
    // held by this instance.
    std::pair<dade_tensor *, dade_tensor *> run_blocks(DADERunnerContext * ctx, dade_tensor * vx, dade_tensor * ax,
                                                       dade_tensor * context, dade_tensor * audio_context,
                                                       const Modulation & m, dade_tensor * video_pe,
                                                       dade_tensor * audio_pe, dade_tensor * cross_video_pe,
                                                       dade_tensor * cross_audio_pe, int32_t begin, int32_t end);
    // (video velocity [W, H, T, out_channels · B], audio velocity [bins, S,
    // channels, B] or ax as given).
    std::pair<dade_tensor *, dade_tensor *> epilogue(DADERunnerContext * ctx, dade_tensor * vx, dade_tensor * ax,
                                                     const Modulation & m, int64_t width, int64_t height,
                                                     int64_t frames, int64_t sound_latents);
    // The keyframe embedding added to the first tokens_per_frame tokens.
    dade_tensor * apply_keyframes_abs_pos_embedding(DADERunnerContext * ctx, dade_tensor * x, int64_t tokens_per_frame);

    // The classic road's whole pass (ltxav_runner.cpp): prelude, contexts,
    // every held block and, with the final layer, the epilogue.
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * vx, dade_tensor * ax,
                                                    dade_tensor * timestep, dade_tensor * audio_timestep,
                                                    dade_tensor * context, dade_tensor * video_pe,
                                                    dade_tensor * audio_pe, dade_tensor * cross_video_pe,
                                                    dade_tensor * cross_audio_pe, dade_tensor * video_connector_pe,
                                                    dade_tensor * audio_connector_pe);
    // (video context, audio context) of a text context [D, L]: split by
    // width, projected, and through a connector where its table is given.
    std::pair<dade_tensor *, dade_tensor *> preprocess_contexts(DADERunnerContext * ctx, dade_tensor * context,
                                                                dade_tensor * video_connector_pe,
                                                                dade_tensor * audio_connector_pe, bool has_audio);

    LTXAVConfig config;
    int32_t     block_begin;
    int32_t     block_end;
    bool        owns_embedders;
    bool        owns_final_layer;
    bool        owns_text_embedders;
};

} // namespace LTXV
