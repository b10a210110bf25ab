// Weight files for the audio engine's tests: tiny seeded tensors (dims of
// at most 64) written as safetensors files with the engine's own writer, as
// GGUF packages with the package writer's "pemrik.*" keys (through the GGUF
// file builder), and as sharded indexes. The values of a tensor are seeded
// by its name, so every copy of a tensor has the same bytes and a test can
// recompute what a file holds. Grows with each audio model family.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "dade.h"
#include "framework/io/safetensors.h"

namespace gguf_test_files {
class GgufBuilder;
}

namespace audio_weights {

struct Weight {
    std::string name;
    std::string dtype;           // safetensors dtype ("F32", "F16", "BF16", "Q8_0", "I64", ...)
    std::vector<int64_t> shape;  // outermost first
};

// Seeded values in [-1, 1) for the tensor's element count.
std::vector<float> values_of(const Weight & w);
int64_t element_count(const std::vector<int64_t> & shape);
// The stored bytes of a weight: its seeded values in the dtype (floats
// converted with the library's row conversions, quantised types quantised
// along the last dim, integer dtypes the values times 100 truncated).
std::vector<uint8_t> bytes_of(const Weight & w);

engine::io::SafeTensorWriteEntry entry_of(const Weight & w);
void write_safetensors(const std::filesystem::path & path, const std::vector<Weight> & weights);
// Brace lists of plain weights pick this form rather than the valued one.
inline void write_safetensors(const std::filesystem::path & path, std::initializer_list<Weight> weights) {
    write_safetensors(path, std::vector<Weight>(weights));
}

// A weight with the values it stores (model fixtures whose values must be
// scaled or shaped); encoded into the weight's dtype like bytes_of.
struct ValuedWeight {
    Weight weight;
    std::vector<float> values;
};
// The seeded values of w times scale.
ValuedWeight scaled(const Weight & w, float scale);
// With metadata, the header's "__metadata__" holds its pairs.
void write_safetensors(const std::filesystem::path & path, const std::vector<ValuedWeight> & weights,
                       const engine::io::SafeTensorMetadata & metadata = {});

struct GgufWeight {
    std::string name;            // logical name
    dade_type type = DADE_TYPE_F32;
    std::vector<int64_t> shape;  // logical dims, outermost first
    // Seeded float values become value x scale + offset before conversion.
    float scale = 1.0f;
    float offset = 0.0f;
    // When not empty, an F32 tensor's values in place of seeded ones.
    std::vector<float> values = {};
};

struct GgufPackageOptions {
    // "pemrik.tensor_names": logical names, GGUF names then "tensor.<i>".
    bool names = true;
    // "pemrik.tensor_ranks" and "pemrik.tensor_shapes" from the shapes.
    bool exact_shapes = true;
    // Runs on the builder last, before the file is written (extra or
    // spoilt keys).
    std::function<void(gguf_test_files::GgufBuilder &)> tweak;
};

// Writes the package with the GGUF file builder (f32, f16 and quantised
// tensors hold seeded values, others pattern bytes); returns the stored
// bytes of every tensor in order.
std::vector<std::vector<uint8_t>> write_gguf_package(const std::filesystem::path & path,
                                                     const std::vector<GgufWeight> & weights,
                                                     const GgufPackageOptions & options = {});

// {"weight_map": {name: shard, ...}} with optional extra members.
void write_shard_index(const std::filesystem::path & path, const std::map<std::string, std::string> & weight_map);

// Voice-activity model directories.
//
// Silero: the fifteen tensors at their fixed shapes in "silero_vad_16k.
// safetensors". Seeded weights are scaled by the fan-in so no layer
// saturates; the energy model's speech probability follows the energy of
// each chunk (silence near 0, a loud noise burst near 1).
enum class SileroFixture { seeded, energy };
std::vector<ValuedWeight> silero_weights(SileroFixture kind = SileroFixture::seeded, const std::string & dtype = "F32");
std::filesystem::path write_silero_model_dir(const std::filesystem::path & dir,
                                             SileroFixture kind = SileroFixture::seeded,
                                             const std::string & dtype = "F32");

// MarbleNet: a tiny configuration (8 mels, n_fft 64, a 40-sample window,
// a hop of 16 at 16 kHz, plain, separable and residual blocks with a total
// stride of 2, 2 classes) with "<stem>_config.json" and a labels file.
struct MarbleNetBlock {
    int64_t filters, repeat, kernel, stride, dilation;
    bool residual, separable;
};
struct MarbleNetFixture {
    std::string stem = "marblenet_vad";
    int64_t sample_rate = 16000;
    int64_t n_mels = 8;
    int64_t n_fft = 64;
    double window_size = 0.0025;   // seconds: 40 samples
    double window_stride = 0.001;  // seconds: 16 samples
    int64_t pad_to = 2;
    int64_t num_classes = 2;
    std::vector<MarbleNetBlock> blocks = {
        {8, 1, 3, 2, 1, false, false},  // plain, stride 2
        {8, 2, 5, 1, 2, true, true},    // separable, dilated, residual
        {6, 2, 3, 1, 1, true, false},   // plain, residual
        {6, 1, 1, 1, 1, false, true},   // separable, kernel 1
    };
    std::string labels_file = "labels.txt";
    bool write_labels = true;
    // Extra text spliced into the configuration object (",\"key\": value").
    std::string extra_config;
};
// The weights file's tensors for the fixture (window, filter bank, every
// block's convolutions and batch norms, the classifier).
std::vector<ValuedWeight> marblenet_weights(const MarbleNetFixture & fixture);
std::string marblenet_config_json(const MarbleNetFixture & fixture);
// Writes <dir>/<stem>.safetensors, <stem>_config.json and the labels file;
// returns the weights path.
std::filesystem::path write_marblenet_model_dir(const std::filesystem::path & dir,
                                                const MarbleNetFixture & fixture = {});

// Song model directories: the sidecars of the doz2 family under
// "<dir>/sidecars". The vocabulary "doz2-qwen.tiktoken" is made from the
// image worker's Qwen2 merge rules (qwen2_merges.txt, "left right" lines
// in the byte-level alphabet): the 256 byte characters in the alphabet's
// order, then every rule's join, each line the base64 of the token's bytes
// and its rank, which is its id (151,643 lines).
void write_doz2_tiktoken(const std::filesystem::path & path, const std::filesystem::path & qwen2_merges);
struct Doz2SidecarFixture {
    std::string model_config =
        "{\"hidden_size\": 2048, \"num_hidden_layers\": 28, \"num_attention_heads\": 16, "
        "\"num_key_value_heads\": 8, \"head_dim\": 128, \"intermediate_size\": 6144, \"vocab_size\": 184704, "
        "\"max_position_embeddings\": 24576, \"latent_dim\": 64, \"max_latent_frames\": 24576, "
        "\"rms_norm_eps\": 1e-06, \"rope_theta\": 1000000.0, \"timestep_shift\": 1.0}";
    std::string vae_config =
        "{\"sample_rate\": 48000, \"audio_channels\": 2, \"latent_dim\": 64, \"downsampling_ratio\": 1920, "
        "\"decode_core_frames\": 1024, \"decode_halo_frames\": 16}";
    // Not written when empty.
    std::string generation_config =
        "{\"abc\": {\"temperature\": 0.7, \"top_p\": 0.9, \"top_k\": 30, \"repetition_penalty\": 1.005, "
        "\"penalty_window\": 100, \"min_tokens\": 32, \"max_tokens\": 4096}, "
        "\"semantic\": {\"temperature\": 1.0, \"top_p\": 0.95, \"top_k\": 100, \"repetition_penalty\": 1.2, "
        "\"penalty_window\": 50, \"min_tokens\": 200, \"max_tokens\": 9000}, "
        "\"ode_steps\": 8, \"context\": 24576}";
    // The vocabulary from these rules; without them a one-line stand-in
    // that only satisfies the existence check.
    std::filesystem::path qwen2_merges;
};
// Returns the sidecars directory.
std::filesystem::path write_doz2_model_dir(const std::filesystem::path & dir, const Doz2SidecarFixture & fixture = {});

// The sizes of a song model's language model (the model document's keys).
struct Doz2ModelShape {
    int64_t hidden = 32;
    int64_t layers = 2;
    int64_t heads = 4;
    int64_t kv_heads = 2;
    int64_t head_dim = 8;
    int64_t intermediate = 64;
    int64_t vocab = 184704;
    int64_t max_positions = 24576;
    int64_t latent = 64;               // the flow model's latent frame width
    int64_t max_latent_frames = 24576;  // rows of its positional table
};
// A model document for the shape (the flow and rotary settings of the
// published model).
std::string doz2_model_config_json(const Doz2ModelShape & shape);
// The language model's tensors under "model_weights/" in the model GGUF:
// embedding, per layer the norms, attention and MLP projections, the final
// norm and the output head. Seeded values scaled by the fan-in (norms
// around 1), so that no layer saturates and the logits spread over a few
// units, far apart compared with rounding.
std::vector<GgufWeight> doz2_ar_weights(const Doz2ModelShape & shape, dade_type matrix_type = DADE_TYPE_F32);
// "<dir>/model.gguf" as a package of the weights (the language model's
// and, appended by the caller, the flow model's); returns its path.
std::filesystem::path write_doz2_model_gguf(const std::filesystem::path & dir, const std::vector<GgufWeight> & weights);

// A whole song model's tensors under "model_weights/": the language model
// of doz2_ar_weights and the flow model of the same sizes (the final norm
// is the one they share), as the published component file holds them.
std::vector<GgufWeight> doz2_song_weights(const Doz2ModelShape & shape);
// A song model directory as a user installs it: the sidecars with the
// vocabulary from the merge rules (the score stage's min_tokens 4, so a
// short score may be asked for), "doz2-3b-q8_0.gguf" of doz2_song_weights
// and "doz2-vae-f16.gguf": the full-size autoencoder in F16 kernels
// (about 380 MB) when full_vae, else a stand-in holding only the tensor
// the session checks ("decoder.layers.0.weight_g" [2048, 1, 1]).
// The song set's sizes: the tiny language model with a 64-wide latent and a
// 64-row positional table.
Doz2ModelShape song_set_shape();
void write_doz2_song_set(const std::filesystem::path & dir, const std::filesystem::path & qwen2_merges,
                         const Doz2ModelShape & shape, bool full_vae);

// The flow model's velocity network ("model_weights" names): a tiny
// configuration by default. Matrices are seeded values over the square root
// of their fan-in, norm weights near 1.
struct Doz2FlowFixture {
    int64_t latent = 8;
    int64_t hidden = 32;
    int64_t layers = 2;
    int64_t heads = 4;
    int64_t kv_heads = 2;
    int64_t head_dim = 8;
    int64_t intermediate = 64;
    int64_t max_latent_frames = 16;
};
std::vector<ValuedWeight> doz2_flow_weights(const Doz2FlowFixture & fixture);
// The same tensors, values and all, as a GGUF package under
// "model_weights/<name>"; returns the path.
std::filesystem::path write_doz2_flow_gguf(const std::filesystem::path & path, const Doz2FlowFixture & fixture);

// The song autoencoder's tensors (the "vae_weights" namespace's names,
// without the namespace) for an Oobleck configuration; every convolution
// stored as a plain kernel, as a weight-norm pair, or alternating between
// the two in table order (mixed: the first one plain). Kernels are seeded
// values over the square root of their fan-in, SnakeBeta weights small
// logarithms, weight-norm magnitudes near 1.
struct OobleckFixture {
    enum class Kernels { plain, weight_norm, mixed };
    int64_t audio_channels = 2;
    int64_t channels = 4;
    int64_t encoder_latent_dim = 16;
    int64_t latent_dim = 8;
    std::vector<int64_t> c_mults{1, 2};
    std::vector<int64_t> strides{2, 3};
    Kernels kernels = Kernels::mixed;
    std::string encoder_prefix = "encoder";
    std::string decoder_prefix = "decoder";
    bool decoder_only = false;  // leave the encoder's tensors out
    bool shapes_only = false;   // names and shapes, no values
};
std::vector<ValuedWeight> oobleck_weights(const OobleckFixture & fixture);
// The same tensors as a GGUF package under "vae_weights/<name>", kernels in
// kernel_type (F32 or F16), biases and SnakeBeta weights F32, seeded values
// at the fixture's scales (not its exact values); returns the path.
std::filesystem::path write_oobleck_gguf(const std::filesystem::path & path, const OobleckFixture & fixture,
                                         dade_type kernel_type);
// The song configuration's autoencoder: channels 64, multipliers 1 to 32,
// strides 2, 2, 4, 4, 5, 6, latent 64, encoder latent 128.
OobleckFixture song_oobleck_fixture();

// DeepFilterNet2: "deepfilternet2.safetensors" with "architecture" =
// "DeepFilterNet2" in its metadata. The tensor list is the one the graph
// builders read (convolutions with their padding-layer and pointwise
// indices, batch-norm groups of four, grouped linears [8, I, O], the GRUs'
// four tensors per layer, the two sigmoid heads and the inverse ERB bank).
// Seeded values: kernels and matrices times weight_scale / sqrt(fan-in),
// batch-norm weights near 1, variances in [0.5, 1.5).
struct DeepFilterNet2Fixture {
    float weight_scale = 1.0f;
};
std::vector<ValuedWeight> deepfilternet2_weights(const DeepFilterNet2Fixture & fixture = {});
// Writes <dir>/deepfilternet2.safetensors; returns its path. An empty
// architecture writes no metadata.
std::filesystem::path write_deepfilternet2_model_dir(const std::filesystem::path & dir,
                                                     const std::vector<ValuedWeight> & weights,
                                                     const std::string & architecture = "DeepFilterNet2");
// The weight of that name in the list (a test's crafted values go here).
ValuedWeight & find_weight(std::vector<ValuedWeight> & weights, const std::string & name);

}  // namespace audio_weights

namespace audio_weights {

// GTCRN: the 205 tensors the loader reads, at their fixed shapes (direct
// kernels in the encoder, ".__stream_weight" kernels in the decoder, folded
// batch norms as ".__bn_scale" / ".__bn_bias", PReLU slopes near 0.25).
// Kernels and matrices are seeded values over the square root of their
// fan-in, scales and norm weights near 1. The ERB bank's fan-in is that of
// three frequency bins, so the compressed bands stay in the range of the
// bins around them.
inline constexpr const char * kGtcrnCheckpointNames[] = {"gtcrn_streaming.safetensors", "gtcrn_dns3.safetensors",
                                                        "gtcrn_vctk.safetensors"};
std::vector<ValuedWeight> gtcrn_weights();
// Writes <dir>/<name> (one of the checkpoint names); returns its path.
std::filesystem::path write_gtcrn_checkpoint(const std::filesystem::path & dir, const std::string & name,
                                             const std::vector<ValuedWeight> & weights);

}  // namespace audio_weights

namespace audio_weights {

// RNNoise: the 22 tensors of "rnnoise10Gb_15.safetensors" at their fixed
// shapes (about 11 MB, written at test time), seeded values over the
// square root of each layer's fan-in.
std::vector<ValuedWeight> rnnoise_weights();
// Writes <dir>/rnnoise10Gb_15.safetensors; returns its path.
std::filesystem::path write_rnnoise_model(const std::filesystem::path & dir, const std::vector<ValuedWeight> & weights);

}  // namespace audio_weights

namespace audio_weights {

// ZipEnhancer: one Zipformer layer's 33 tensors under `prefix` (64
// channels, 4 heads), appended to `out`: matrices seeded over the square
// root of their fan-in, bypass scales in [0.3, 0.9], a BiasNorm log scale
// near 0 and its bias near 0.
void add_zipformer_layer_weights(std::vector<ValuedWeight> & out, const std::string & prefix);
// The whole network: every layer of the four stacks, two-value
// downsampling biases, and convolution blocks whose dense blocks give
// `dense_channels` channels (the trained network's 64 where the stacks
// fix them; the dense blocks' width is free, and a narrow one keeps the
// tests fast). Instance norms near 1, PReLU slopes near 0.25.
std::vector<ValuedWeight> zipenhancer_weights(int64_t dense_channels = 8);
// Writes <dir>/zipenhancer.safetensors; returns its path.
std::filesystem::path write_zipenhancer_model_dir(const std::filesystem::path & dir,
                                                  const std::vector<ValuedWeight> & weights);

}  // namespace audio_weights

namespace audio_weights {

// FlashSR: the 54 tensors of "flashsr.safetensors" at their fixed shapes:
// convolutions seeded over the square root of their fan-in, biases near 0,
// snake alphas and inverse betas in [0.5, 1.5), and a 12-tap half-band
// lowpass summing to one as "activation_filter".
std::vector<ValuedWeight> flashsr_weights();
// Writes <dir>/flashsr.safetensors; returns its path.
std::filesystem::path write_flashsr_model_dir(const std::filesystem::path & dir, const std::vector<ValuedWeight> & weights);

}  // namespace audio_weights
