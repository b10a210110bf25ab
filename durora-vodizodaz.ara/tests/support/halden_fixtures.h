// halden's fixture writer: tiny weight files with seeded values, under each
// family's own tensor names, written through the project's safetensors
// writer.
//
// A family describes its tensors from a plain configuration record (the
// sizes and switches of one tiny model); the writer draws every value from
// the set's seed and the tensor's name alone, so a file is the same from run
// to run and a tensor keeps its values when others are added or removed.
// Named sets bundle the files of one fixture (and, where a reference needs
// it, a JSON description of the configuration written beside each file);
// the fixture_writer program writes one named set in one call:
//
//   fixture_writer <set> <directory>     (fixture_writer --list names them)
//
// Each family keeps its records and its sets in a source of its own
// (halden_fixtures_<family>.cpp) and adds them to the list of families in
// halden_fixtures.cpp.
#pragma once

#include "dade.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Fibo2 {
struct Config;
}

namespace dv_fixture {

// How the seeded values of a tensor are drawn (u uniform in [-1, 1)).
enum class Fill {
    Weight,    // u / sqrt(ne0): a product keeps its input's scale
    Bias,      // 0.1 u
    NormOne,   // 1 + 0.1 u: a norm scale multiplied as it stands
    NormZero,  // 0.1 u: a norm scale stored as its offset from 1
    Embedding, // u
    Scalar,    // 0.75 + 0.25 u
    Fan,       // u / sqrt(ne0 · ne1 · ne2): a convolution keeps its input's scale
    Constant,  // every element the tensor's value (an alpha or a scale)
};

struct FixtureTensor {
    std::string          name;
    std::vector<int64_t> ne;  // innermost first
    Fill                 fill = Fill::Weight;
    dade_type            type = DADE_TYPE_F32;  // F32, F16 or BF16
    int64_t              fan_in = 0;  // Fan: the inputs of one output where the shape folds them (0: ne0 · ne1 · ne2)
    std::vector<float>   given = {};  // F32 values written as they stand in place of seeded ones (when not empty)
    float                value  = 0.0f;  // Constant
    std::string          value_name = {};  // the name the values are drawn from (empty: name), so a
                                           // tensor renamed into another layout keeps its twin's values
    // A tensor cut from its twin, or with its twin's rows in another order:
    // the twin's extents (empty: this tensor's) and the runs of its rows
    // (first, count; a row is one step of the outermost extent) in the
    // order this tensor stores them (empty: every row in order).
    std::vector<int64_t>                     value_ne   = {};
    std::vector<std::pair<int64_t, int64_t>> value_rows = {};
};

// Runtime-named tensors (the twins) under the names a publisher's library
// saves them with: whole, cut into runs of rows, or with their rows in
// another order; every value stays its twin's.
struct RenamedTensors {
    std::vector<FixtureTensor> & out;
    std::string                  prefix;  // in front of every name, its dot included

    void whole(const FixtureTensor & twin, const std::string & name);
    void rows(const FixtureTensor & twin, const std::string & name, std::vector<std::pair<int64_t, int64_t>> runs);
    // consecutive runs of the given widths, "<part>.<param>" each
    void cut(const FixtureTensor & twin, const std::vector<std::pair<std::string, int64_t>> & parts,
             const std::string & param);
    // the second half of the rows first (diffusers' continuous adaptive
    // norm keeps scale before shift)
    void exchanged(const FixtureTensor & twin, const std::string & name);
};

// "a.b.weight" -> ("a.b", "weight").
std::pair<std::string, std::string> split_param_name(const std::string & name);

// The values of one tensor: a function of the seed and the name (or the
// value name) alone.
std::vector<float> fixture_values(const FixtureTensor & tensor, uint64_t seed);
// The same values written to values[0 .. the tensor's element count).
void fixture_values(const FixtureTensor & tensor, uint64_t seed, float * values);

// Writes the tensors with their seeded values as one safetensors file.
// metadata (not empty) goes into the header's "__metadata__".
bool write_fixture_file(const std::string & path, const std::vector<FixtureTensor> & tensors, uint64_t seed,
                        std::string * error, const std::map<std::string, std::string> & metadata = {});

struct FixtureFile {
    std::string                file_name;  // inside the set's directory
    std::vector<FixtureTensor> tensors;
    uint64_t                   seed = 1;
    std::string                config_json;  // written to file_name + ".json" when not empty
    std::map<std::string, std::string> metadata;  // the safetensors header's "__metadata__"
};

struct FixtureSet {
    std::string              name;
    std::vector<FixtureFile> files;
    // other files of the set, written as they stand: (name inside the
    // set's directory, contents), such as a tokenizer file
    std::vector<std::pair<std::string, std::string>> texts = {};
};

// The safetensors metadata by which a text encoder's file declares its
// embedding rows index the compiled-in stand-in vocabularies (UMT5,
// Mistral), as the tiny sets' random encoders do: without it the library
// refuses to tokenize for such an encoder unless a tokenizer file is named.
std::map<std::string, std::string> stand_in_vocabulary_metadata();

// Every named set of every family, in family order.
const std::vector<FixtureSet> & fixture_sets();
const FixtureSet *              find_fixture_set(const std::string & name);
// Writes the named set's files into the directory (which must exist).
bool write_fixture_set(const std::string & name, const std::string & dir, std::string * error);

// -- the language-model text encoder --

// A tiny decoder-only model as the text encoder of the language-model
// families stores it: prefix + ".model.embed_tokens.weight",
// ".model.layers.<i>." + the per-layer names, ".model.norm.weight".
struct LLMFixture {
    std::string      arch = "qwen3";  // the architecture's name
    int              num_layers        = 4;
    int64_t          hidden_size       = 64;
    int64_t          intermediate_size = 96;
    int64_t          vocab_size        = 128;
    int              num_heads         = 2;
    int              num_kv_heads      = 1;
    int              head_dim          = 128;
    bool             qkv_bias          = false;
    bool             o_proj_bias       = false;
    bool             qk_norm           = false;
    bool             final_norm        = true;
    bool             norm_add_one      = false;  // norms stored as offsets from 1
    bool             output_gate       = false;  // q_proj doubled (query and gate per head)
    bool             fused_qkv         = false;  // one query_key_value projection
    bool             sinks             = false;
    bool             layer_scalar      = false;
    // full-attention ("global") layers: window 0 in the pattern
    std::vector<int> sliding_windows;
    int              global_head_dim     = 0;  // > 0: the head width of global layers
    int              global_num_kv_heads = 0;
    bool             k_eq_v              = false;  // global layers store no v_proj
    // the part of the model the file holds
    int              layer_begin = 0;
    int              layer_end   = -1;  // -1: num_layers
    bool             embed       = true;
    bool             norm        = true;
    dade_type        type        = DADE_TYPE_F32;  // of the matrices
    dade_type        embed_type  = DADE_TYPE_COUNT;  // of the token table (COUNT: type)
    // routed experts: "gpt_oss_20b" in every layer (width intermediate_size,
    // with biases and a router), "llada2_moe" and "bailing_moe" from
    // first_dense_layers on (width moe_intermediate_size); 0: dense layers
    int              num_experts           = 0;
    int              first_dense_layers    = 0;
    int64_t          moe_intermediate_size = 32;
    int              num_shared_experts    = 0;
    bool             fused_gate_up         = false;
    bool             experts_2d            = false;  // stored [in, out x E]
    bool             image_gate            = false;  // "bailing_moe"'s image router
    // the gated delta-rule layers of "qwen3.5" (linear_attn in place of self_attn)
    std::vector<int> linear_layers;
    int              linear_head_dim    = 16;
    int              linear_key_heads   = 2;
    int              linear_value_heads = 4;
    int              linear_conv_kernel = 4;
    bool             linear_converted   = false;  // "A" and a 2-D kernel
};

// The tiny record of an architecture's parity fixture (2 to 4 layers of
// width 64, heads as the family's rotation needs them). The expert
// families' records hold dense layers only.
LLMFixture llm_fixture(const std::string & arch);
// The names of the architectures llm_fixture knows.
std::vector<std::string> llm_fixture_archs();
// The reduced expert and linear-attention models: "gpt_oss_20b" (8 experts,
// 2 per token, sinks, windows {4, 0}), "llada2_moe" and "bailing_moe" (8
// experts in 4 groups, a dense first layer, one shared expert), "qwen3.5"
// (one linear-attention and one full layer).
LLMFixture llm_expert_fixture(const std::string & arch);
std::vector<std::string> llm_expert_fixture_archs();
// Child names of the optional norms: after attention, before the
// feed-forward (always present), after the feed-forward.
void llm_norm_names(const std::string & arch, std::string & post_attention, std::string & pre_ffn,
                    std::string & post_ffn);
std::vector<FixtureTensor> llm_text_tensors(const LLMFixture & fixture, const std::string & prefix);
// The record as one JSON object (every field, by name).
std::string llm_fixture_json(const LLMFixture & fixture, const std::string & prefix);

// A tiny vision tower as a language-model encoder stores it below
// prefix + ".visual.": layout 0 (the windowed tower with RMS norms and a
// gated MLP) or layout 1 (layer norms with bias, a learned position table,
// deep-stack mergers); the fused or the separate q/k/v projections, the
// 3-D or the split patch embedding.
struct LLMVisionFixture {
    int              arch              = 1;
    int              num_layers        = 4;
    int64_t          hidden_size       = 64;
    int64_t          intermediate_size = 96;
    int              num_heads         = 2;
    int64_t          out_hidden_size   = 64;
    int              patch_size        = 16;
    int              temporal_patch    = 2;
    int              merge             = 2;
    int64_t          in_channels       = 3;
    int              window_size       = 112;   // layout 0, in pixels
    int              pos_embeddings    = 64;    // layout 1: the table's rows (a square side of 8)
    std::set<int>    fullatt_blocks    = { 1 };  // layout 0
    std::vector<int> deepstack         = { 2, 1 };  // layout 1, in the listed order of the mergers
    bool             split_patch_embed = false;
    bool             separate_qkv      = false;
    dade_type        type              = DADE_TYPE_F32;  // of the matrices
};
// The tiny towers of both layouts: layout 0 at patch 14 with the fused
// projections and the split patch embedding, layout 1 at patch 16.
LLMVisionFixture           llm_vision_fixture(int arch);
std::vector<FixtureTensor> llm_vision_tensors(const LLMVisionFixture & fixture, const std::string & prefix);
// The record as one JSON object (every field, by name).
std::string                llm_vision_fixture_json(const LLMVisionFixture & fixture, const std::string & prefix);
// "qwen-image-2.1-te-vision": the qwen3vl text encoder of llm_fixture
// ("qwen3vl") with the heads detection gives it (32 of 128, 8 for keys and
// values) and a row for every Qwen2 id, and the layout-1 tower without a
// deep stack (its projector as wide as the text model), in one file,
// "qwen-image-2.1-te-vision.safetensors".
FixtureFile                llm_qwen_image_21_vision_file();

// The language-model sets: "llm-<arch>" for every known architecture,
// "llm-<arch>-experts" for the expert and linear-attention records,
// "llm-flux2-klein", the towers alone ("llm-vision-0", "llm-vision-1") and
// "qwen-image-2.1-te-vision".
std::vector<FixtureSet> llm_fixture_sets();

// The staged road's flux2-klein text encoder: "qwen3" at width 64 with the
// family's 28 layers, the heads its detection gives a 28-layer Qwen3 (16 of
// 128, 8 for keys and values) and an embedding row for every Qwen2 id. The
// set "llm-flux2-klein" holds it whole ("llm-flux2-klein.safetensors") and
// cut into the stages [0, 9) with the embedding, [9, 18) and [18, 28) with
// the final norm ("llm-flux2-klein-<begin>-<end>.safetensors"), one seed
// for all, so a tensor has the same values in every file.
LLMFixture               llm_flux2_klein_fixture();
std::vector<FixtureFile> llm_flux2_klein_files();

// -- LLaDA-Image's networks and Ming-Image's text encoder --

// Reduced sizes of LLaDA-Image's query former, text projection and SigVQ
// (their tensors under the families' names, a prefix before each), and a
// whole conditioning set: a "llada2_moe" model under "text_encoders.llm"
// with the three networks under "queryformer", "text_projection" and
// "sigvq", the token table as wide as the padding id needs.
struct LLaDAImageFixture {
    int64_t   width              = 32;  // of the language model and both networks
    int64_t   queries            = 4;
    int64_t   qf_heads           = 2;
    int64_t   qf_intermediate    = 48;
    dade_type in_proj_type       = DADE_TYPE_F32;
    int64_t   tp_heads           = 2;
    int64_t   tp_intermediate    = 40;
    int64_t   tp_layers          = 2;
    int64_t   tp_output          = 24;
    int64_t   vq_patch           = 4;
    int64_t   vq_grid            = 4;  // position cells per side
    int64_t   vq_hidden          = 32;
    int64_t   vq_heads           = 2;
    int64_t   vq_intermediate    = 48;
    int64_t   vq_layers          = 2;
    int64_t   vq_codes           = 16;
    int64_t   vq_code_dim        = 16;
    int64_t   vq_prior           = 24;
};
std::vector<FixtureTensor> query_former_tensors(const LLaDAImageFixture & fixture, const std::string & prefix);
std::vector<FixtureTensor> text_projection_tensors(const LLaDAImageFixture & fixture, const std::string & prefix);
std::vector<FixtureTensor> sigvq_tensors(const LLaDAImageFixture & fixture, const std::string & prefix);
// The set's language model: llm_expert_fixture("llada2_moe") at the width,
// 156,900 token rows in F16.
LLMFixture                 llada_image_llm_fixture(const LLaDAImageFixture & fixture);
std::vector<FixtureTensor> llada_image_tensors(const LLaDAImageFixture & fixture, bool with_sigvq);

// A reduced Ming-Image text encoder under prefix: the backbone (a
// "bailing_moe" expert model of 20 layers, the image router included,
// 157,184 token rows in F16) under ".backbone.", the connector ("qwen2",
// no token table) under ".connector.", the heads and the query table.
struct MingImageFixture {
    LLMFixture backbone;
    LLMFixture connector;
    int64_t    queries       = 4;
    int64_t    caption_dim   = 20;
    int64_t    diffusion_dim = 28;
};
MingImageFixture           ming_image_fixture();
std::vector<FixtureTensor> ming_image_tensors(const MingImageFixture & fixture, const std::string & prefix);

// -- the Flux-family transformer --

// A tiny Flux-family transformer as its checkpoints store it under a
// prefix (the model's "model.diffusion_model"); the defaults are Flux.2
// klein's switches at width 256 (2 heads of 128), context 64, 2 + 2 blocks.
struct FluxFixture {
    std::string variant           = "flux2-klein";
    int64_t     hidden_size       = 256;
    int         num_heads         = 2;
    int64_t     context_dim       = 64;
    int64_t     in_channels       = 128;
    int64_t     out_channels      = 128;  // per token (patch volume times channels)
    int64_t     vector_in         = 0;
    float       mlp_ratio         = 3.0f;
    int         depth             = 2;
    int         single_blocks     = 2;
    int         patch_size        = 1;
    bool        bias              = false;  // input, embedder, projection, MLP and final biases
    bool        qkv_bias          = false;
    bool        shared_modulation = true;
    bool        silu_gated        = true;
    bool        yak_mlp           = false;
    bool        txt_norm          = false;
    bool        guidance          = false;
    bool        dual_timestep     = false;
    bool        chroma            = false;  // the approximator, no per-block modulation
    bool        radiance          = false;  // patch convolution and pixel decoder
    bool        fake_x2           = false;
    bool        x0                = false;  // the "__x0__" marker: the model predicts the clean image
    int64_t     approximator_in   = 64;
    int64_t     nerf_hidden       = 64;
    int         nerf_ratio        = 4;
    int         nerf_blocks       = 4;
    int64_t     nerf_freqs        = 8;
    bool        pulid             = false;  // one block per 2 double and per 4 single blocks
    // the part of the model the file holds
    int         double_begin      = 0;
    int         double_end        = -1;  // -1: depth
    int         single_begin      = 0;
    int         single_end        = -1;  // -1: single_blocks
    bool        embedders         = true;
    bool        modulation        = true;
    bool        head              = true;
    dade_type   type              = DADE_TYPE_F32;  // of the matrices
};

// The records of the variants flux_fixture_variants names.
FluxFixture                flux_fixture(const std::string & variant);
std::vector<std::string>   flux_fixture_variants();
std::vector<FixtureTensor> flux_tensors(const FluxFixture & fixture, const std::string & prefix);
// The staged road's flux2-klein transformer: the klein record with a
// context of three hidden states of the tiny qwen3 text encoder
// (llm_fixture("qwen3"), the layers the family stacks), whole in one file;
// stages hold parts of it through the prefixes they leave unheld.
FluxFixture                flux2_klein_dit_fixture();
// "flux-<variant>" for every variant, "flux2-klein-dit" (one file,
// "flux2-klein-dit.safetensors") and "flux2-klein", the staged road's
// stage files: "llm-flux2-klein.safetensors" (the whole text encoder),
// "flux2-klein-dit.safetensors" and "flux2-klein-vae.safetensors" (the KL
// decoder of width 32, names without a component prefix).
std::vector<FixtureSet>    flux_fixture_sets();
// The same transformer as the publisher's library saves it (diffusers'
// Flux and Flux.2 transformer classes, no component prefix of their own,
// under prefix): the separate query, key and value (and a Flux.1 single
// block's MLP input) cut from the fused tensors, the final modulation's
// halves exchanged (scale rows first), every value its runtime twin's.
std::vector<FixtureTensor> flux_diffusers_tensors(const FluxFixture & fixture, const std::string & prefix);

// -- Qwen Image 2.1's transformer --

// The widths of a tiny Qwen Image 2.1 transformer: hidden 256 as two heads
// of 128, the latent's 64 channels in and out.
struct QwenImage21Fixture {
    int64_t hidden   = 256;
    int64_t head_dim = 128;
    int64_t mlp      = 512;
    int64_t context  = 64;
    int64_t channels = 64;
    int32_t layers   = 3;
    bool    gated    = false;  // one fused gate-and-up projection
};
// Every tensor of the whole transformer under prefix, hand-listed: key
// norms near 1, the zero-centred text norm near 0.
std::vector<FixtureTensor> qwen_image_21_tensors(const QwenImage21Fixture & fixture, const std::string & prefix);
// "qwen-image-2.1-dit": "qwen-image-2.1-dit.safetensors", the gated
// fixture whole; stages hold parts of it.
std::vector<FixtureSet> qwen_image_21_fixture_sets();

// -- the FLUX.3 transformer --

// The widths of a tiny FLUX.3 transformer: hidden 256 as two heads of 128,
// a packed latent of 128 channels, one block per early stack, two joint
// blocks, the flow map's ref_time_in on.
struct Flux3Fixture {
    int64_t   hidden       = 256;
    int64_t   context      = 512;
    int64_t   channels     = 128;
    int64_t   mlp          = 384;
    int32_t   depth        = 1;
    int32_t   single_depth = 2;
    bool      flow_map     = true;
    dade_type type         = DADE_TYPE_F32;  // of the matrices
};
// Every tensor of the whole transformer under prefix (none: bare names).
std::vector<FixtureTensor> flux3_tensors(const Flux3Fixture & fixture, const std::string & prefix);
// The record as one JSON object.
std::string                flux3_fixture_json(const Flux3Fixture & fixture);
// The text encoder of the family's template: the qwen3vl record with the
// 32 layers its eight stacked states reach and a row for every Qwen2 id;
// the transformer's context is eight of its states wide.
LLMFixture                 flux3_llm_fixture();
// "flux3": the classic road's three files, names without a component
// prefix ("flux3-diffusion-model.safetensors", "flux3-llm.safetensors",
// "flux3-vae.safetensors", the KL autoencoder of 32 channels with its
// encoder), each with its JSON record; "flux3-stages": the same weights as
// stage files ("llm-flux3-klein.safetensors" under "text_encoders.llm.",
// "flux3-dit.safetensors" under "model.diffusion_model.",
// "flux3-vae-decoder.safetensors" the decoder alone).
std::vector<FixtureSet>    flux3_fixture_sets();

// -- the Fibo2 transformer --

// The miniature Fibo2: the production structure at hidden 256 (two heads of
// 128, so the rotary axes stay 32 + 48 + 48), 1 refiner block, 2 perceiver
// layers, 2 layers that both cross-attend (3 bundles of 320-wide tokens),
// 8 to 16 latent tokens by multiples of 4 for texts of 4 to 20 tokens.
Fibo2::Config              fibo2_mini_config();
// Every tensor of a whole model of that configuration under prefix.
std::vector<FixtureTensor> fibo2_tensors(const Fibo2::Config & config, const std::string & prefix);
// The configuration as one JSON object, for the numpy model.
std::string                fibo2_fixture_json(const Fibo2::Config & config);
// "fibo2-mini": "fibo2-mini-dit.safetensors", the miniature whole under
// "model.diffusion_model.", its record beside it.
std::vector<FixtureSet>    fibo2_fixture_sets();

// -- the Qwen Image transformer --

// Its widths; the defaults are the full model's (60 blocks of 3072).
struct QwenImageFixture {
    int64_t hidden   = 3072;  // heads · head_dim
    int64_t head_dim = 128;
    int64_t context  = 3584;
    int64_t in       = 64;   // latent channels · p · p
    int64_t out      = 16;   // latent channels
    int32_t patch    = 2;
    int32_t layers   = 60;
    bool    layered  = false;  // the extra timestep condition's table
};
// Every tensor of the transformer under prefix, hand-listed from the
// model's table: weights with their biases, RMS norm scales near 1.
std::vector<FixtureTensor> qwen_image_tensors(const QwenImageFixture & fixture, const std::string & prefix);
// MageFlow's miniature: hidden 256 (two heads of 128), text 64, 16 latent
// channels unpatched, two blocks.
QwenImageFixture mage_flow_mini_fixture();
// "mageflow-mini": "mageflow-mini.safetensors", the miniature under
// "model.diffusion_model".
std::vector<FixtureSet> mage_flow_fixture_sets();

// -- the T5 and UMT5 encoders --

// A tiny encoder as the T5 checkpoints store it: prefix + ".shared.weight",
// ".encoder.block.<i>.layer.0.SelfAttention.{q,k,v,o}.weight" (and the
// relative_attention_bias of the blocks that own one), ".layer.0.layer_norm",
// ".layer.1.DenseReluDense.{wi_0,wi_1,wo}.weight", ".layer.1.layer_norm" and
// ".encoder.final_layer_norm.weight".
struct T5Fixture {
    bool    umt5       = false;  // every block owns its bias
    int     num_layers = 3;
    int64_t model_dim  = 64;
    int64_t inner_dim  = 128;  // heads of 64
    int64_t ff_dim     = 96;
    int64_t vocab_size = 100;
    bool    gated      = true;   // wi_0 and wi_1 (T5 1.1), else wi (the original T5)
};

std::vector<FixtureTensor> t5_tensors(const T5Fixture & fixture, const std::string & prefix);

// "t5" and "umt5": the tiny parity encoders.
std::vector<FixtureSet> t5_fixture_sets();


// -- the KL autoencoder --

// A tiny KL autoencoder under prefix + ".decoder." / ".encoder." and the
// quant convolutions, as the family's checkpoints store it: convolutions
// F16 [kw, kh, in, out], norms and biases F32, linear attention
// projections F32 [in, out]. The encoder is always the full-width one (base
// 128), as the model builds it.
struct KLFixture {
    std::string family      = "sd1";  // "sd1", "sd3" or "flux2"
    int         decoder_ch  = 32;
    bool        encoder     = false;
    bool        linear_attn = false;  // 2-D attention projections
};

// Latent channels (4, 16, 32) and whether the family has quant convolutions.
int  kl_latent_channels(const std::string & family);
bool kl_quant_convs(const std::string & family);
std::vector<FixtureTensor> kl_tensors(const KLFixture & fixture, const std::string & prefix);
// The diffusers name of a runtime autoencoder tensor name (both without a
// prefix): "encoder.down_blocks.i.resnets.j", "decoder.up_blocks.(3 - i)",
// "mid_block.resnets.k" and "mid_block.attentions.0.to_q/to_k/to_v/to_out.0".
std::string                kl_diffusers_name(const std::string & runtime);
std::string                kl_fixture_json(const KLFixture & fixture, const std::string & prefix);

// "kl-<family>-decoder" (decoder width 32) for each family, and the full
// "kl-sd1" and "kl-flux2" (encoder 128, decoder 32).
std::vector<FixtureSet> kl_fixture_sets();

// -- the SD3 transformer (MMDiT) --

// A tiny MMDiT under prefix with its checkpoints' names: num_layers joint
// blocks (also the head count: the model has one head per block), the last
// one's context stream pre-only; the first num_mmdit_x_layers image streams
// with the second attention; query/key norms "rms" (weights), "ln"
// (weights and biases) or none. type is that of the blocks' matrices; the
// embedders and the final projection are F32, the patch kernel F32 too.
struct MMDiTFixture {
    int64_t     hidden_size        = 48;
    int         num_layers         = 24;
    int         num_mmdit_x_layers = 0;
    int         patch_size         = 2;
    int64_t     in_channels        = 16;
    int64_t     out_channels       = 16;
    int64_t     adm_in_channels    = 16;
    int64_t     context_size       = 32;
    int64_t     pos_embed_max_size = 8;
    std::string qk_norm;
    dade_type   type = DADE_TYPE_F32;
};
std::vector<FixtureTensor> mmdit_tensors(const MMDiTFixture & fixture, const std::string & prefix);
// The "sd3" set's transformer: 24 blocks of width 192 (24 heads of 8), the
// 4096-wide context, the 2048-wide pooled vector, an 8 x 8 position grid,
// F16 block matrices.
MMDiTFixture               sd3_mmdit_fixture();
// "sd3": "sd3.safetensors", one checkpoint of the transformer, CLIP-L at
// its fixed size (the CLIP record beside it as "sd3.safetensors.json") and
// the 16-channel KL autoencoder (decoder width 32, encoder base 128).
std::vector<FixtureSet>    sd3_fixture_sets();
// The transformer as diffusers' SD3 class saves it, under prefix: query, key
// and value cut apart, the final modulation's halves and those of the last
// block's two-chunk text modulation exchanged, the values of the runtime
// twin mmdit_tensors writes.
std::vector<FixtureTensor> mmdit_diffusers_tensors(const MMDiTFixture & fixture, const std::string & prefix);
// The "sd3-mmdit" and "sd3-mmdit-diffusers" sets' transformer: 24 blocks
// of width 48 (24 heads of 2), the first with the second attention layer,
// query and key norms, F16 block matrices.
MMDiTFixture               sd3_diffusers_fixture();

// -- PixArt --

// A tiny PixArt transformer under prefix with its checkpoints' names
// (16 heads); type is that of the linear weights, the patch kernel F16.
struct PixArtFixture {
    int64_t   hidden_size      = 64;
    int       depth            = 2;
    int64_t   patch_size       = 2;
    int64_t   in_channels      = 4;
    int64_t   out_channels     = 8;
    int64_t   caption_channels = 64;
    int64_t   context_dim      = 64;
    int64_t   mlp_hidden_size  = 256;
    dade_type type             = DADE_TYPE_F32;
};
std::vector<FixtureTensor> pixart_tensors(const PixArtFixture & fixture, const std::string & prefix);
// The "pixart" set's T5: two layers of width 64, heads of 64, every id of
// the T5 vocabulary.
T5Fixture                  pixart_t5_fixture();
// "pixart": "pixart.safetensors", one checkpoint of the transformer (the
// PixArtFixture defaults), that T5 and the SDXL-layout KL autoencoder
// (decoder width 32, encoder base 128).
std::vector<FixtureSet>    pixart_fixture_sets();

// -- MiniT2I --

// A tiny MiniT2I network under prefix with its checkpoints' names; heads
// of head_dim with heads * head_dim * 3 / 192 = heads (so the detection
// reads them back from a head width of 64).
struct MiniT2IFixture {
    int64_t hidden_size    = 128;
    int64_t heads          = 2;
    int64_t head_dim       = 64;
    int     txt_blocks     = 1;
    int     double_blocks  = 1;
    int64_t patch          = 16;
    int64_t in_channels    = 3;
    int64_t context_dim    = 64;
    int64_t pooled_dim     = 32;
    int64_t bottleneck_dim = 32;
};
std::vector<FixtureTensor> minit2i_tensors(const MiniT2IFixture & fixture, const std::string & prefix);
// "minit2i": "minit2i.safetensors", one checkpoint of the network (the
// MiniT2IFixture defaults) and the "pixart" set's T5.
std::vector<FixtureSet>    minit2i_fixture_sets();

// -- PixelDiT --

// A PixelDiT of these widths under prefix with the family's names (the
// model's own widths are fixed, so a miniature is built over an explicit
// configuration): patch_depth patch blocks, pixel_depth pixel blocks, one
// LQ gate per lq_interval patch blocks, with pit_head the version-1.5 head
// and its gate; F32 throughout, the LQ kernels included.
struct PixelDiTFixture {
    int64_t in_channels     = 3;
    int64_t hidden          = 64;
    int64_t heads           = 4;
    int64_t patch_mlp       = 96;
    int64_t pixel_dim       = 8;
    int64_t pixel_attn_dim  = 32;
    int64_t pixel_attn_heads = 2;
    int     patch_depth     = 2;
    int     pixel_depth     = 1;
    int64_t patch_size      = 4;
    int64_t context_dim     = 32;
    int64_t max_text_tokens = 6;
    int64_t lq_channels     = 16;
    int64_t lq_hidden       = 16;
    int     lq_res_blocks   = 1;
    int     lq_interval     = 2;
    bool    scalar_gate     = false;
    bool    pit_head        = false;
};
std::vector<FixtureTensor> pixeldit_tensors(const PixelDiTFixture & fixture, const std::string & prefix);
// "pixeldit-mini": "pixeldit-mini.safetensors", the default record under
// "model.diffusion_model.net".
std::vector<FixtureSet>    pixeldit_fixture_sets();

// -- the CLIP text encoders --

// A reduced CLIP text model under prefix + ".embeddings.", ".encoder.layers.<i>.",
// ".final_layer_norm." (and ".text_projection" with a projection): the
// vocabulary of 49,408 ids and the 77 positions of every CLIP version, the
// widths and the layer count reduced.
struct CLIPFixture {
    std::string version           = "clip_l";  // clip_l, clip_h or clip_g
    int64_t     hidden_size       = 64;
    int64_t     intermediate_size = 96;
    int         num_heads         = 2;
    int         num_layers        = 3;
    int64_t     projection_dim    = 0;      // > 0: "text_projection" [hidden, projection]
    bool        fused_qkv         = false;  // "self_attn.in_proj" for q, k and v
    dade_type   type              = DADE_TYPE_F32;  // of the projections and the token table
};

// The reduced record of a version (quick GELU at width 64, GELU at 96; a
// projection of 1280 for clip_g).
CLIPFixture clip_fixture(const std::string & version);
// CLIP-L at its fixed size (12 layers of width 768, F16 matrices): version
// detection and the CLIP-L conditioners take no smaller form.
CLIPFixture full_clip_l_fixture();
std::vector<FixtureTensor> clip_text_tensors(const CLIPFixture & fixture, const std::string & prefix);
std::string clip_fixture_json(const CLIPFixture & fixture, const std::string & prefix);
// A reduced CLIP vision tower as image-prompt checkpoints store it under
// "cond_stage_model.transformer." ("vision_model.embeddings." with the 14 x 14
// patch convolution, the class token and 257 positions, the norms before and
// after the layers, "visual_projection.weight" [hidden, projection_dim]).
std::vector<FixtureTensor> clip_vision_tensors(const CLIPFixture & fixture, int64_t projection_dim);

// A reduced image-prompt adapter under "ip_adapter.image_proj.": the plain
// projection ("proj" embed_width -> tokens x token_width, "norm") or, with
// plus, the resampler ("latents" [width, tokens, 1], "proj_in", "proj_out"
// to token_width, "norm_out", layers of attention and feed-forward).
struct IPAdapterFixture {
    bool    plus        = false;
    int64_t embed_width = 24;   // the image embedding (pooled, or per token)
    int64_t token_width = 16;   // the cross-attention width
    int64_t tokens      = 4;
    int64_t width       = 128;  // plus: two heads of 64
    int     layers      = 2;    // plus
    int64_t ff_width    = 96;   // plus
};
std::vector<FixtureTensor> ip_adapter_tensors(const IPAdapterFixture & fixture);

// "clip-l", "clip-h", "clip-g" (one text model each under
// "cond_stage_model.transformer.text_model", CLIP-G under
// "cond_stage_model.1.transformer.text_model"), "clip-l-f16", "clip-l-fused"
// and "clip-sdxl" (both SDXL encoders in one file); "clip-vision-h" and
// "clip-vision-h-fused" (a CLIP-H vision tower at width 32, 3 layers of 2
// heads, a 24-wide projection; the second with fused q, k and v);
// "ip-adapter" and "ip-adapter-plus" (the IPAdapterFixture defaults, the
// resampler reading 32-wide tokens: each reads what "clip-vision-h" gives).
std::vector<FixtureSet> clip_fixture_sets();

// Flux.1 whole as its four component files: "flux1-diffusion-model" (the
// "flux1" record), "flux1-clip-l" (the full CLIP-L text model, F16
// matrices, under "text_model"), "flux1-t5" (T5 at width 64 with every id
// of the T5 vocabulary) and "flux1-vae" (the 16-channel KL autoencoder,
// encoder 128, decoder 32), names without component prefixes, and
// "flux1-diffusion-model-diffusers" (the same transformer as diffusers
// saves it), in the set "flux1-set".
T5Fixture                  flux1_t5_fixture();
std::vector<FixtureFile>   flux1_set_files();

// -- the WAN autoencoder --

// A small WAN autoencoder under prefix + ".encoder." / ".decoder." and the
// 1×1 convolutions "conv1" and "conv2", as the family's checkpoints store
// it: the layouts "default", "ti2v" and "qwen21" at base widths dim and
// dec_dim, causal 3-D or frame-wise 2-D convolutions F16, gammas and biases
// F32.
struct WanFixture {
    std::string       layout         = "default";
    bool              two_d          = false;
    int64_t           dim            = 8;
    int64_t           dec_dim        = 8;
    bool              encoder        = true;
    bool              wan22          = false;
    int64_t           image_channels = 3;
    int64_t           z_dim          = 16;
    std::vector<int>  dim_mult       = { 1, 2, 4, 4 };
    std::vector<bool> temporal_up    = { true, true, false };
    std::vector<bool> temporal_down  = { false, true, true };
};

WanFixture                 wan_fixture(const std::string & layout, bool two_d);
std::vector<FixtureTensor> wan_tensors(const WanFixture & fixture, const std::string & prefix);
std::string                wan_fixture_json(const WanFixture & fixture, const std::string & prefix);
// Loose blocks under prefix: "conv3" (3×3×3, 4 → 6), "conv_t1" (stored with
// a time kernel of 1), "norm" (gamma [1, 1, 1, 4]), "norm_flat" ([4]),
// "norm_ne0" ([4, 1, 1, 1]),
// "res" (4 → 6), "attn" (6), "up3d" and "down3d" (resamplers of width 6).
std::vector<FixtureTensor> wan_block_tensors(const std::string & prefix);

// "wan-<layout>" and "wan-<layout>-2d" (default and ti2v), "wan-qwen21",
// all at widths 8 with the encoder, and "wan-blocks".
std::vector<FixtureSet> wan_fixture_sets();

// -- the UNet --

// A reduced UNet under prefix + "." as the SD checkpoints store it: the
// levels, residual blocks and transformers of its version with the record's
// widths; convolutions F16 [kw, kh, in, out], the rest F32.
struct UNetFixture {
    std::string      variant            = "sd1";
    int64_t          model_channels     = 32;
    int64_t          context_dim        = 32;
    int64_t          in_channels        = 4;
    int64_t          adm_in_channels    = 0;  // > 0: the label embedding
    std::vector<int> attention_factors  = { 4, 2, 1 };  // downsampling factors with transformers
    std::vector<int> mults              = { 1, 2, 4, 4 };
    std::vector<int> depths             = { 1, 1, 1, 1 };  // transformer depth per level
    bool             linear_projections = false;
    bool             middle_attention   = true;
    bool             tiny               = false;  // one residual block per level, levels {1, 2, 4}, no middle
    bool             video              = false;  // SVD's blocks: every residual block and transformer with its time_stack
};

// "sd2_narrow" (width 64, levels 64/128/128/128, context 48, linear
// projections), "sdxl_shallow" (width 64, levels 64/128/128, depths
// {1, 1, 2}, a 24-wide label embedding, context 64),
// "sd1" (width 32, context 32), "sd1_inpaint" (9 input channels),
// "sd1_tiny" (context 40), "sd2_tiny" (width 64, context 48, linear
// projections), "vega" (three levels, depths {1, 1, 2}, no middle
// transformer, a 24-wide label embedding, context 64); at full depth
// "sd2" (width 64, context 48, linear projections), "sdxl" (width 32, three
// levels, depths {1, 2, 10} and the middle transformer, a 24-wide label
// embedding, context 64) and "svd" (width 64, 8 input channels, the video
// blocks, linear projections, a 24-wide label embedding, context 32).
UNetFixture                unet_fixture(const std::string & variant);
std::vector<std::string>   unet_fixture_variants();
std::vector<FixtureTensor> unet_tensors(const UNetFixture & fixture, const std::string & prefix);
std::string                unet_fixture_json(const UNetFixture & fixture, const std::string & prefix);
// The control network of the same layout (the encoder half with its hint
// block, zero convolutions and middle output) under prefix ("" for a file
// of its own); the hint block keeps its fixed widths 16, 32, 96 and 256.
std::vector<FixtureTensor> control_net_tensors(const UNetFixture & fixture, const std::string & prefix);
// The diffusers name of a runtime tensor name of the "sd1" record's layout
// (four levels of two residual blocks, transformers on the first three,
// three blocks a level on the way up), both without a prefix; a name
// outside the layout comes back empty.
std::string                unet_sd1_diffusers_name(const std::string & runtime);
// The same for the layout of any record: where its transformers stand
// decides which sub-layer the upsampler of an up level is; the label
// embedding is "add_embedding.linear_1/2".
std::string                unet_diffusers_name(const std::string & runtime, const UNetFixture & fixture);
// "unet-<variant>" for every variant, under "model.diffusion_model";
// "controlnet-sd1" and "controlnet-sdxl" without a prefix;
// "unet-sd1-diffusers": the "sd1" record's tensors with their values under
// their diffusers names below "unet." ("unet-sd1-diffusers.safetensors");
// the diffusers model folders "unet-sd2-diffusers" ("sd2_narrow", the KL
// autoencoder, CLIP-H), "unet-sdxl-diffusers" ("sdxl_shallow", the KL
// autoencoder, CLIP-L as transformers 5 saves it, CLIP-G with its
// projection) and "flux1-folder" (the "flux1" transformer, the 16-channel
// autoencoder, CLIP-L as transformers 5 saves it, T5), each folder named as
// its set, with model_index.json and its twin "<set>-runtime.safetensors"
// holding the same values under the runtime's names; and
// "unet-sdxl-joined": the SDXL folder's tensors in one checkpoint, the UNet
// and the autoencoder in diffusers names below "model.diffusion_model." and
// "first_stage_model.", with its twin "unet-sdxl-joined-runtime".
std::vector<FixtureSet>    unet_fixture_sets();

// -- the SD 1.x model set --

// The UNet (width 32, context 768) and the full-size CLIP-L text model under
// their checkpoint prefixes; the KL autoencoder (decoder 32, encoder 128)
// under prefix ("" for a file of its own).
std::vector<FixtureTensor> sd1_core_tensors();
std::vector<FixtureTensor> sd1_vae_tensors(const std::string & prefix);
// "sd1" (one checkpoint, "sd1.safetensors", and the control network of its
// UNet in "sd1-control.safetensors") and "sd1-split" ("sd1-core.safetensors"
// and the autoencoder in "sd1-vae.safetensors").
std::vector<FixtureSet>    sd1_fixture_sets();

// -- Z-Image --

// A tiny Z-Image transformer under prefix ("" for names without one): one
// refiner block of each kind and `layers` main blocks of width `hidden`
// (heads of head_dim, fused projections), caption features of width
// cap_feat_dim, patches of 2 x 2 over `channels` latent channels.
struct ZImageFixture {
    int64_t hidden       = 256;
    int64_t head_dim     = 128;
    int64_t heads        = 2;
    int64_t kv_heads     = 1;
    int64_t layers       = 1;
    int64_t refiners     = 1;
    int64_t cap_feat_dim = 64;
    int64_t channels     = 16;
    int64_t ffn_hidden   = 768;  // the feed-forward width the model computes for hidden 256
};
std::vector<FixtureTensor> z_image_tensors(const ZImageFixture & fixture, const std::string & prefix);
std::string                z_image_fixture_json(const ZImageFixture & fixture);
// The same transformer under the names diffusers saves it with, without a
// prefix (the file of a folder's transformer/), each value that of its
// twin written from seed: separate to_q, to_k and to_v (the twin's fused
// rows in that order), norm_q, norm_k, to_out.0, the patch embedder and
// final layer under "all_x_embedder.2-1." and "all_final_layer.2-1.", pad
// tokens of shape [hidden, 1].
std::vector<FixtureTensor> z_image_diffusers_tensors(const ZImageFixture & fixture, uint64_t seed);
// The narrow Qwen3 text encoder of the set: width 64 with 36 layers, so
// that hidden state 35 is the one the family selects, the heads the
// architecture's preset fixes (32 of 128, 8 for keys and values), an
// embedding row for every Qwen2 id.
LLMFixture z_image_llm_fixture();
// "z-image": the three files halden's "load" names, without component
// prefixes (the loader adds "model.diffusion_model.", "text_encoders.llm."
// and "vae."): "z-image-diffusion-model.safetensors",
// "z-image-llm.safetensors" and "z-image-vae.safetensors" (the 16-channel
// KL autoencoder, decoder width 32, encoder base 128), each with its JSON
// record beside it; "z-image-diffusers": a transformer with as many key and
// value heads as query heads, under the runtime names
// ("z-image-diffusers-twin.safetensors", its JSON record beside it) and
// under the diffusers names with the same values
// ("z-image-diffusers.safetensors").
std::vector<FixtureSet> z_image_fixture_sets();

// -- Z-Image L2P --

// The tiny Z-Image L2P transformer under prefix: the Z-Image fixture's
// trunk over 16 x 16 patches of 3 channels, without its final layer, and
// the local decoder (F16 kernels, F32 biases) over the trunk's width.
std::vector<FixtureTensor> z_image_l2p_tensors(const ZImageFixture & fixture, const std::string & prefix);
// "z-image-l2p": "z-image-l2p-diffusion-model.safetensors" (its JSON record
// beside it) and the "z-image" set's "z-image-llm.safetensors".
std::vector<FixtureSet> z_image_l2p_fixture_sets();

// -- LLaDA-Image --

// A tiny LLaDA-Image transformer: one refiner block of each of the three
// kinds and `layers` main blocks of width `hidden` (split projections,
// block norms without weights), caption features of cap_feat_dim, SigVQ
// and semantic features of semantic_feat_dim, `channels` latent channels
// (patch 1).
struct LLaDAImageDiTFixture {
    int64_t hidden            = 256;
    int64_t head_dim          = 128;
    int64_t heads             = 2;
    int64_t kv_heads          = 1;
    int64_t layers            = 1;
    int64_t refiners          = 1;
    int64_t cap_feat_dim      = 64;
    int64_t semantic_feat_dim = 32;
    int64_t channels          = 16;
    int64_t ffn_hidden        = 768;
};
std::vector<FixtureTensor> llada_image_dit_tensors(const LLaDAImageDiTFixture & fixture, const std::string & prefix);
// "llada-image": "llada-image-diffusion-model.safetensors".
std::vector<FixtureSet> llada_image_fixture_sets();

// -- Ming-Image --

// A tiny Ming-Image transformer under prefix: the Z-Image fixture's trunk
// without pad tokens, the timestep embedder's hidden width 1024, the
// attention projections split (to_q, to_k, to_v, to_out.0) or fused.
std::vector<FixtureTensor> ming_image_tensors(const ZImageFixture & fixture, const std::string & prefix, bool split);
// "ming-image": "ming-image-split.safetensors" and
// "ming-image-fused.safetensors".
std::vector<FixtureSet> ming_image_fixture_sets();

// -- Krea 2 --

// A tiny Krea 2 transformer under prefix ("" for names without one):
// `layers` single-stream blocks of width `features` (heads of 16, the
// narrowest the rotary axes admit), the four text-fusion blocks over
// text_layers hidden layers of width text_dim, patches of 2 x 2 over
// `channels` latent channels; norm scales stored as offsets from 1.
struct Krea2Fixture {
    int64_t features      = 32;
    int64_t heads         = 2;
    int64_t kv_heads      = 1;
    int64_t layers        = 1;
    int64_t text_dim      = 64;
    int64_t text_layers   = 12;
    int64_t text_heads    = 4;
    int64_t text_kv_heads = 2;
    int64_t channels      = 16;
    int64_t time_dim      = 256;
    int64_t mlp_mult      = 4;
};
std::vector<FixtureTensor> krea2_tensors(const Krea2Fixture & fixture, const std::string & prefix);
std::string                krea2_fixture_json(const Krea2Fixture & fixture);
// "krea2": the three files halden's "load" names, without component
// prefixes: "krea2-diffusion-model.safetensors", "krea2-llm.safetensors"
// (a Qwen3-VL text encoder of width 64 with the family's 36 layers, the
// heads the architecture's preset fixes, an embedding row for every Qwen2
// id, and the layout-1 vision tower without a deep stack) and
// "krea2-vae.safetensors" (the WAN autoencoder of "wan-default"), each
// with its JSON record beside it.
std::vector<FixtureSet> krea2_fixture_sets();

// -- Ernie-Image --

// A miniature Ernie-Image transformer under prefix: width `hidden` in
// `heads` heads (wider than the family's 128 rotary features, so each head
// keeps an unturned tail), `layers` layers (or exactly those of
// layer_list), p x p patches over `channels` latent channels in and out,
// a text projection from text_dim unless it equals hidden; norm weights
// near 1.
struct ErnieImageFixture {
    int64_t              hidden   = 320;
    int64_t              heads    = 2;
    int64_t              layers   = 2;
    int64_t              ffn      = 96;
    int64_t              channels = 128;
    int64_t              patch    = 1;
    int64_t              text_dim = 64;
    std::vector<int64_t> layer_list;
};
std::vector<FixtureTensor> ernie_image_tensors(const ErnieImageFixture & fixture, const std::string & prefix);
std::string                ernie_image_fixture_json(const ErnieImageFixture & fixture);
// The family's text encoder in miniature: Ministral 3 at width 64 with the
// 26 layers whose last the family reads, the heads its preset fixes and
// an embedding row for every Mistral id.
LLMFixture ernie_image_llm_fixture();
// "ernie-image": the three files halden's "load" names, without component
// prefixes: "ernie-image-diffusion-model.safetensors" (the default
// miniature over the encoder's width), "ernie-image-llm.safetensors" and
// "ernie-image-vae.safetensors" (the 32-channel KL autoencoder, decoder
// width 32), each with its JSON record beside it.
std::vector<FixtureSet> ernie_image_fixture_sets();

// -- Ruza --

// A miniature Ruza transformer under prefix: `heads` heads of 64 features
// (the width the family's rotary table turns whole), `blocks` blocks (or
// exactly those of block_list), `channels` latent channels in, 4 x
// `out_channels` out, `text_layers` slices of 2,880 context features;
// norm weights near 1.
struct RuzaFixture {
    int64_t              heads        = 2;
    int64_t              blocks       = 2;
    int64_t              channels     = 16;
    int64_t              out_channels = 4;
    int64_t              text_layers  = 2;
    std::vector<int64_t> block_list;
};
std::vector<FixtureTensor> ruza_tensors(const RuzaFixture & fixture, const std::string & prefix);
// The family's text encoder at its fixed width of 2,880: the GPT-OSS of the
// fixture kit (2 query heads of 64, one key/value head, 8 experts of width
// 8, windows {128, 0}) in the 24 layers the conditioner reads (6, 12, 18
// and 24), F16 matrices, a token row for every id of ruza_tokenizer_json.
LLMFixture ruza_llm_fixture();
// A generated byte-level BPE tokenizer file in the GPT-OSS manner: merges
// learned by the test vocabularies' trainer from their corpus and the
// text of the family's template, the template's special tokens and
// "<|endoftext|>" (the reduced table's padding stand-in) as added tokens.
std::string ruza_tokenizer_json();
// "ruza": the three files halden's "load" names, without component
// prefixes: "ruza-diffusion-model.safetensors" (the miniature over 128
// latent channels and four slices), "ruza-llm.safetensors" (with its JSON
// record) and "ruza-vae.safetensors" (the 32-channel KL autoencoder), and
// "ruza-tokenizer.json", which "load" cannot name.
std::vector<FixtureSet> ruza_fixture_sets();

// -- Wav2Vec2 --

// A reduced Wav2Vec2 speech encoder under prefix ("wav2vec2."): the first
// `conv_layers` feature convolutions of `conv_dim` channels, width `embed`,
// `layers` encoder layers and the 128-wide positional convolution in 16
// groups, its magnitude and direction named weight_g /
// weight_v or (parametrizations) original0 / original1, its bias when
// pos_bias. The base layout (group norm on the first convolution only, no
// convolution bias) or, with large_layout, the large one (a norm on every
// convolution, with biases). Norm weights near 1.
struct Wav2Vec2Fixture {
    int64_t embed            = 64;
    int64_t conv_dim         = 32;
    int32_t conv_layers      = 2;
    int32_t layers           = 2;
    bool    large_layout     = false;
    bool    parametrizations = false;
    bool    pos_bias         = true;
};
std::vector<FixtureTensor> wav2vec2_tensors(const Wav2Vec2Fixture & fixture, const std::string & prefix);

// -- LingBot-Video --

// A miniature LingBot-Video transformer under prefix: `heads` heads of the
// rotary table's 128 features, the blocks of block_list (dense MLPs of
// width `ffn`, or, for those in `sparse`, `experts` experts of width
// `expert_inner` with a router, its correction bias when score_bias, and one
// shared expert), `channels` latent channels in and out over 1 x 2 x 2
// patches, `text_dim` text features and `freq_dim` timestep features;
// query, key and value biases when qkv_bias. Norm weights near 1.
struct LingBotVideoFixture {
    int64_t              heads        = 2;
    std::vector<int64_t> block_list   = { 0, 1 };
    std::vector<int64_t> sparse       = { 1 };
    int64_t              ffn          = 64;
    int64_t              experts      = 4;
    int64_t              expert_inner = 32;
    int64_t              channels     = 4;
    int64_t              text_dim     = 32;
    int64_t              freq_dim     = 32;
    bool                 qkv_bias     = true;
    bool                 score_bias   = true;
};
std::vector<FixtureTensor> lingbot_video_tensors(const LingBotVideoFixture & fixture, const std::string & prefix);
// "lingbot-video": the three files halden's "load" names, without component
// prefixes: "lingbot-video-diffusion-model.safetensors" (the miniature with
// two dense blocks over 16 latent channels and the encoder's width),
// "lingbot-video-llm.safetensors" (a Qwen3-VL text model of the fixture
// kit, with its JSON record) and "lingbot-video-vae.safetensors" (the WAN
// autoencoder of "wan-default").
std::vector<FixtureSet> lingbot_video_fixture_sets();

// -- Riri-3B --

// A Riri-3B model under prefix: a tiny trunk (width `hidden` in heads of
// head_dim, kv_heads key/value heads, `depth` blocks of which the first
// `dual` are two-stream, or exactly the blocks of block_list), a pixel
// stage of pixel_depth blocks and a text embedder of text_layers x text_dim
// x text_tokens (the family's fixed 12 x 2560 x 300 by default, its
// matrices of text_type); norm weights near 1.
struct RiriFixture {
    int64_t              hidden      = 64;
    int64_t              head_dim    = 16;
    int64_t              kv_heads    = 2;
    int64_t              mlp         = 96;
    int64_t              depth       = 2;
    int64_t              dual        = 1;
    int64_t              patch       = 2;
    int64_t              text_dim    = 2560;
    int64_t              text_layers = 12;
    int64_t              text_tokens = 300;
    int64_t              text_mlp    = 32;
    int64_t              pixel_dim   = 16;
    int64_t              pixel_attn  = 32;
    int64_t              pixel_head  = 16;
    int64_t              pixel_depth = 2;
    std::vector<int64_t> block_list;
    dade_type            text_type = DADE_TYPE_F16;
};
std::vector<FixtureTensor> riri_tensors(const RiriFixture & fixture, const std::string & prefix);

// -- MOSS-Image --

// A miniature MOSS-Image transformer under prefix: width `dim` in heads of
// head_dim (four rotary axes of head_dim / 4), the two text blocks, `depth`
// main blocks (or exactly those of layer_list); norm weights near 1.
struct MOSSImageFixture {
    int64_t              dim      = 64;
    int64_t              head_dim = 16;
    int64_t              ffn_dim  = 96;
    int64_t              text_dim = 32;
    int64_t              channels = 16;
    int64_t              time_dim = 256;
    int64_t              depth    = 2;
    std::vector<int64_t> layer_list;
};
std::vector<FixtureTensor> moss_image_tensors(const MOSSImageFixture & fixture, const std::string & prefix);
// The family's text encoder in miniature: the two-layer Qwen3.5 of the
// fixture kit with an F16 embedding row for every Qwen3.5 id.
LLMFixture moss_image_llm_fixture();
// "moss-image": the three files halden's "load" names, without component
// prefixes: "moss-image-diffusion-model.safetensors" (the miniature over
// 128 latent channels and the encoder's width), "moss-image-llm.safetensors"
// and "moss-image-vae.safetensors" (the 32-channel KL autoencoder, decoder
// width 32), and "moss-image-tokenizer.json", a generated byte-level BPE
// file in the Qwen3.5 manner (merges learned by the test vocabularies'
// trainer, the chat template's special tokens), which "load" cannot name.
std::vector<FixtureSet> moss_image_fixture_sets();

// -- Daroz --

// A miniature Daroz transformer under prefix: width `hidden` in `heads`
// query heads of hidden / heads features (a multiple of 6, so that three
// equal rotary axes fit) over `kv_heads` key/value heads, `refiners`
// layers in each refiner, `doubles` double-stream and `singles`
// single-stream layers, 2 x 2 patches over `channels` latent channels in
// and out, captions of caption_dim features; norm weights near 1.
struct DarozFixture {
    int64_t hidden      = 96;
    int64_t heads       = 4;
    int64_t kv_heads    = 2;
    int64_t refiners    = 1;
    int64_t doubles     = 1;
    int64_t singles     = 1;
    int64_t channels    = 4;
    int64_t caption_dim = 32;
};
std::vector<FixtureTensor> daroz_tensors(const DarozFixture & fixture, const std::string & prefix);
// "daroz": the three files halden's "load" names, without component
// prefixes: "daroz-diffusion-model.safetensors" (the default miniature over
// 16 latent channels and the encoder's width), "daroz-llm.safetensors" (a
// two-layer Qwen3-VL text encoder with its vision tower) and
// "daroz-vae.safetensors" (the 16-channel KL autoencoder), each with its
// JSON record beside it.
std::vector<FixtureSet> daroz_fixture_sets();

// -- Anima --

// A miniature Anima transformer: width `hidden` in heads of head_dim (128
// splits as the family's 44, 42, 42 rotary axes), `layers` blocks over
// `channels` latent channels, a cross-attention context of context_dim; its
// LLM adapter of width context_dim in heads of 64 over hidden states of
// source_dim, with the vocabulary's 32,128 embedding rows and
// `adapter_layers` blocks. Norm weights near 1.
struct AnimaFixture {
    int64_t hidden         = 256;
    int64_t head_dim       = 128;
    int64_t context_dim    = 64;
    int64_t source_dim     = 48;
    int64_t channels       = 16;
    int64_t layers         = 2;
    int64_t adapter_layers = 1;
};
std::vector<FixtureTensor> anima_tensors(const AnimaFixture & fixture, const std::string & prefix);
std::string                anima_fixture_json(const AnimaFixture & fixture);
// "anima-mini": "anima-mini.safetensors", the miniature under
// "model.diffusion_model.net", with its JSON record beside it.
std::vector<FixtureSet> anima_fixture_sets();

// -- Ideogram 4 --

// A miniature Ideogram 4 transformer under prefix: the family's layout at
// width emb_dim (heads of emb_dim / heads), a context of 13 hidden-state
// layers of llm_width, patches of 2 x 2 over ae_channels, `layers` blocks;
// norm weights near 1.
struct Ideogram4Fixture {
    int64_t emb_dim      = 64;
    int64_t heads        = 2;
    int64_t intermediate = 96;
    int64_t adaln_dim    = 32;
    int64_t llm_width    = 16;
    int64_t ae_channels  = 32;
    int64_t layers       = 2;
};
std::vector<FixtureTensor> ideogram4_tensors(const Ideogram4Fixture & fixture, const std::string & prefix);
std::string                ideogram4_fixture_json(const Ideogram4Fixture & fixture);
// "ideogram4-mini": "ideogram4-mini.safetensors", the miniature under
// "model.diffusion_model" and its unconditional twin (other values) under
// "model.diffusion_model.uncond", with the JSON record beside it.
std::vector<FixtureSet> ideogram4_fixture_sets();

// -- SenseNova U1.5 --

// The widths of a tiny SenseNova U1.5: hidden 256, heads of 128 (two for
// queries, one for keys and values), two layers of each weight set, a
// patch embedding of 64 channels, every Qwen2 and SenseNova id a row.
struct SenseNovaFixture {
    int64_t hidden               = 256;
    int64_t heads                = 2;
    int64_t kv_heads             = 1;
    int64_t intermediate         = 384;
    int32_t layers               = 2;
    int64_t vocab                = 151936;
    int64_t vision_hidden        = 64;
    bool    noise_scale_embedder = true;
};
// Every tensor of both weight sets and the pixel-side modules at the root
// of the file: F32 matrices and kernels, the token table in F16.
std::vector<FixtureTensor> sensenova_tensors(const SenseNovaFixture & fixture);
std::string                sensenova_fixture_json(const SenseNovaFixture & fixture);
// "sensenova": "sensenova.safetensors" with its JSON record beside it.
std::vector<FixtureSet>    sensenova_fixture_sets();

// -- HiDream-O1 --

// The tiny language model of the runner's seam: "qwen3vl", two layers at
// width 256 as two heads of 128 (one for keys and values), query and key
// norms, 512 token rows.
LLMFixture                 hidream_o1_llm_fixture();
// Its tensors under "model.language_model." (no ".model." before the
// layers) and the timestep, patch and final blocks under "model.".
std::vector<FixtureTensor> hidream_o1_tensors(const LLMFixture & llm);
// "hidream-o1-mini": "hidream-o1-mini.safetensors" with the decoder's JSON
// record beside it.
std::vector<FixtureSet>    hidream_o1_fixture_sets();

// -- Varozi3-Nano --

// The widths of a tiny Varozi3-Nano (both stages share them): 36 layers and
// heads of 128 as the model fixes them, hidden 256 as 2 query heads over 1
// key/value head, feed-forward 512, the 151,936-row embedding in F16.
struct Varozi3Fixture {
    int64_t   hidden     = 256;
    int64_t   heads      = 2;
    int64_t   kv_heads   = 1;
    int64_t   ffn        = 512;
    dade_type type       = DADE_TYPE_F32;  // of the matrices
    dade_type embed_type = DADE_TYPE_F16;
};
// The text stage under "text_encoders.llm" (no final norm), and the
// generation stage under "model.diffusion_model" with its embedders and
// final layer.
LLMFixture                 varozi3_text_fixture(const Varozi3Fixture & fixture);
std::vector<FixtureTensor> varozi3_text_tensors(const Varozi3Fixture & fixture);
std::vector<FixtureTensor> varozi3_gen_tensors(const Varozi3Fixture & fixture);
// {"hidden":..,"heads":..,"kv_heads":..,"ffn":..,"layers":36}
std::string                varozi3_fixture_json(const Varozi3Fixture & fixture);
// The set "varozi3-nano": "varozi3-nano-te.safetensors" and
// "varozi3-nano-dit.safetensors" (each with its JSON record), whole; stages
// hold parts of them through the prefixes they leave unheld. A component
// of the family joins the set by adding its file here.
std::vector<FixtureFile>   varozi3_fixture_files();
std::vector<FixtureSet>    varozi3_fixture_sets();

// -- the Varozi3-Nano audio decoder --

// The audio decoder of channel base `channel_base` (the published model's
// 320; blocks 16 base -> base) under prefix ("" for names without one):
// convolution weights of `type`, Snake parameters and biases F32. Snake's
// alpha and inverse beta are drawn in [0.5, 1).
std::vector<FixtureTensor> varozi3_audio_tensors(int64_t channel_base, const std::string & prefix,
                                                 dade_type type = DADE_TYPE_F32);
// The family's autoencoders as its stages load them, names without a
// prefix, each with its JSON record: "varozi3-nano-vae.safetensors" (the
// WAN 2.2 TI2V decoder of widths 8, no encoder) and
// "varozi3-nano-avae.safetensors" (the audio decoder of base 8).
std::vector<FixtureFile> varozi3_autoencoder_files();
// "varozi3-avae": "varozi3-avae.safetensors", the same audio decoder alone;
// "varozi3-avae-f16": "varozi3-avae-f16.safetensors", its convolution
// weights in F16.
std::vector<FixtureSet>  varozi3_audio_fixture_sets();

// -- MiniMax-H3's transformer --

// A tiny curve-table MiniMax-H3 transformer: hidden 64 as two heads of 32,
// feed-forward 96, an 8-wide time embedding from a 17-row curve table,
// 4 rotary frequencies per axis (24 of a head's 32 dimensions rotated) and
// 3 blocks; the latents' 24 video and 32 sound channels.
struct MiniMaxH3Fixture {
    int64_t hidden     = 64;
    int64_t heads      = 2;
    int64_t head_dim   = 32;
    int64_t ffn        = 96;
    int64_t time_embed = 8;
    int64_t grid       = 17;
    int64_t rope_freqs = 4;
    int32_t blocks     = 3;
};
// Every tensor a stage holding all blocks, the embedders and the final
// layer reads, under prefix.
std::vector<FixtureTensor> minimax_h3_tensors(const MiniMaxH3Fixture & fixture, const std::string & prefix);
// "minimax-h3-dit": "minimax-h3-dit.safetensors" under
// "model.diffusion_model"; stages hold parts of it.
std::vector<FixtureSet> minimax_h3_fixture_sets();
// -- the LTX audio-video transformer --

// The widths of a tiny LTX audio-video transformer: video 2 heads of 32,
// audio 2 of 16, text contexts as wide as their streams (the prompt
// tables modulate them), the latents'
// 128 values per token in and out, every attention gated and the text
// cross-attention with AdaLN.
struct LtxFixture {
    int64_t hidden          = 64;
    int64_t heads           = 2;
    int64_t audio_hidden    = 32;
    int64_t audio_heads     = 2;
    int64_t cross_dim       = 64;
    int64_t audio_cross_dim = 32;
    int32_t layers          = 3;
    bool    gated           = true;
    bool    adaln           = true;  // prompt tables and prompt AdaLN singles
};
// Every tensor of the transformer under prefix (the embedders, blocks 0 ..
// layers - 1 and the final layer), hand-listed: norm scales near 1, tables
// and biases small.
std::vector<FixtureTensor> ltx_tensors(const LtxFixture & fixture, const std::string & prefix);
// "ltx-2.5-dit": "ltx-2.5-dit.safetensors", the fixture whole under
// "model.diffusion_model"; stages hold parts of it.
std::vector<FixtureSet>    ltx_fixture_sets();

// -- the LTX video autoencoder --

// One down or up block of a small LTX video autoencoder: layers > 0 is a
// "res_x" block of that many residual blocks of `channels`; layers 0 a
// compression (encoder) or expansion (decoder) whose convolution has
// `channels` outputs.
struct LtxVaeBlock {
    int     layers   = 0;
    int64_t channels = 0;
};

// Under prefix + ".encoder." / ".decoder." and ".per_channel_statistics.",
// as the family's checkpoints store it: convolutions F16 [3, 3, 3, in·out],
// biases, tables and the time embedders' linear layers F32. The statistics'
// "std-of-means" is drawn in [0.5, 1].
struct LtxVaeFixture {
    bool                     encoder     = true;
    bool                     conditioned = true;
    int64_t                  enc_conv_in = 4;
    std::vector<LtxVaeBlock> down;
    int64_t                  dec_conv_in = 32;
    std::vector<LtxVaeBlock> up;
};

// The default encoder list at widths 4 .. 64 (64 x 64 pixels to 2 x 2
// latents, 9 frames to 2) and a conditioned decoder of base 8 that
// reverses it (conv_in 32; three expansions doubling time and space).
LtxVaeFixture              ltx_vae_fixture();
std::vector<FixtureTensor> ltx_vae_tensors(const LtxVaeFixture & fixture, const std::string & prefix);
std::string                ltx_vae_fixture_json(const LtxVaeFixture & fixture, const std::string & prefix);
// "ltx-vae": "ltx-vae.safetensors" under the prefix "first_stage_model",
// with its JSON record.
std::vector<FixtureSet>    ltx_vae_fixture_sets();

// -- MiniMax-H3's audio autoencoder --

// The whole audio autoencoder at its fixed size (about 150 M parameters),
// unprefixed; the encoder branch ("encoder", "pre_block", "mean_proj",
// "logs_proj") when asked for.
std::vector<FixtureTensor> minimax_h3_audio_vae_tensors(bool with_encoder);
// A tiny token refiner: text width 48 projected to 64, two heads of 32,
// feed-forward 96, two blocks, under "model.diffusion_model".
struct MiniMaxH3RefinerFixture {
    int64_t text     = 48;
    int64_t hidden   = 64;
    int64_t heads    = 2;
    int64_t head_dim = 32;
    int64_t ffn      = 96;
    int32_t blocks   = 2;
};
std::vector<FixtureTensor> minimax_h3_refiner_tensors(const MiniMaxH3RefinerFixture & fixture);
// "minimax-h3-avae": "minimax-h3-avae.safetensors" with the encoder;
// "minimax-h3-tr": "minimax-h3-tr.safetensors", the tiny refiner;
// "minimax-h3-vis": "minimax-h3-vis.safetensors", a vision tower under
// "text_encoders.llm" with Qwen3-VL-32B's patch, 27 blocks and three
// DeepStack mergers projecting to 5120 around a 64-wide trunk.
std::vector<FixtureSet>    minimax_h3_audio_vae_fixture_sets();

// -- the staged MiniMax-H3 road's stage set --

// Its text encoder: the qwen3vl record with the 50 layers the text stage
// declares, width 32, the heads detection gives it (32 of 128, 8 for keys
// and values) and a row for every Qwen2 id in an F16 token table.
LLMFixture minimax_h3_clip_llm_fixture();
// "minimax-h3-clip": "minimax-h3-clip-te.safetensors" (that text encoder
// under "text_encoders.llm", its record beside it),
// "minimax-h3-clip-dit.safetensors" (the tiny transformer of
// minimax_h3_tensors and a token refiner from the text width to its 64,
// under "model.diffusion_model"), "minimax-h3-clip-vae.safetensors" (the
// tiny video decoder, unprefixed) and "minimax-h3-clip-avae.safetensors"
// (the full-size audio decoder, unprefixed).
std::vector<FixtureSet> minimax_h3_clip_fixture_sets();

// -- MiniMax-H3's video autoencoder --

// A tiny MiniMax-H3 video autoencoder: an encoder of base width 8 (levels
// 8, 16, 16, 32, 32, 64, norms of 8 groups) and a decoder of width 128 (two
// heads of 64), gated width 128, 2 blocks and 4 register tokens; the
// latents' 24 channels and the 4 x 16 x 16 patch of the published model.
struct MiniMaxH3VaeFixture {
    int64_t base    = 8;
    int64_t hidden  = 128;
    int64_t ffn     = 128;
    int32_t blocks  = 2;
    bool    encoder = true;
};
std::vector<FixtureTensor> minimax_h3_vae_tensors(const MiniMaxH3VaeFixture & fixture, const std::string & prefix);
// "minimax-h3-vae": "minimax-h3-vae.safetensors" under "first_stage_model"
// with its encoder, and "minimax-h3-vae.safetensors.json" describing it.
std::vector<FixtureSet> minimax_h3_vae_fixture_sets();

// -- the LTX-2.5 text stages --

// The LTX-2.5 text path at reduced widths: Gemma 4 (48 layers of width 64,
// 2 heads of 32, global layers of 64 every sixth, the whole Gemma
// vocabulary in a BF16 token table), the text projection to video + audio
// and the two connectors of `blocks` blocks each (2 heads).
struct LtxTextFixture {
    int64_t gemma_width     = 64;
    int64_t video           = 64;
    int64_t audio           = 32;
    int64_t heads           = 2;
    int32_t connector_blocks = 8;
};
LLMFixture ltx_text_gemma_fixture(const LtxTextFixture & fixture);
// The slice of a whole projection weight [states · width, out] (input
// feature · states + state) for the `count` states from `first`: [count ·
// width, out] in the same feature-major order of the slice's own states.
std::vector<float> ltx_projection_slice(const std::vector<float> & whole, int64_t width, int64_t states, int64_t out,
                                        int64_t first, int64_t count);
// "ltx-2.5-text": "ltx-2.5-text-gemma-<begin>-<end>.safetensors" for the
// ranges [0, 48), [0, 16), [16, 32) and [32, 48) (each its layers, the
// token table with layer 0, the final norm with layer 48, its slice of one
// seeded projection of 49 states and, with layer 48, the biases), and
// "ltx-2.5-text-connectors.safetensors" with both connectors whole; every
// file has a JSON description beside it.
std::vector<FixtureSet> ltx_text_fixture_sets();
// The Gemma range files [begin, end) of the ranges, named stem +
// "<begin>-<end>.safetensors", each with its slice of one projection seeded
// from seed, and a connectors file holding the video and/or the audio
// connector.
std::vector<FixtureFile> ltx_text_gemma_files(const LtxTextFixture & fixture, uint64_t seed,
                                              const std::vector<std::pair<int32_t, int32_t>> & ranges,
                                              const std::string & stem);
FixtureFile              ltx_text_connector_file(const LtxTextFixture & fixture, uint64_t seed,
                                                 const std::string & file_name, bool video, bool audio);

// -- LoRA files --

// A weight the LoRA fixtures change: "model.diffusion_model." + name +
// ".weight", its extents (innermost first) and type.
struct LoraTarget {
    std::string          name;
    std::vector<int64_t> ne;
    dade_type            type;
};
std::vector<LoraTarget> lora_model_targets();
// The Flux weights of the "flux-" LoRA files: a double block's fused image
// qkv, a single block's fused linear1 (query, key, value and MLP input)
// and the image input projection, at width 32 with an MLP of 64.
std::vector<LoraTarget> lora_flux_targets();
// Weights of more than a million elements, which the merge adds block by
// block (each with a short last block): the "lr-wide" file's targets.
std::vector<LoraTarget> lora_wide_targets();
// "lora": one file per factor case (low-rank without alpha, with metadata
// alpha, ".alpha", ".scale" and a core; full differences; LoHa with and
// without cores; LoKr whole and paired; fused parts with and without a
// gap), shapes that do not fit, hostile claims (rank 0, ranks that
// disagree, factors that fit no weight, a 2^40-element product), a
// two-element alpha and metadata alphas "8", "8x", "-1", "inf", "nan";
// and a Flux LoRA twice with the same values: "flux-runtime" under the
// runtime names with part suffixes, "flux-diffusers" under the diffusers
// names (to_q / to_k / to_v, proj_mlp, x_embedder) in the PEFT form.
std::vector<FixtureSet> lora_fixture_sets();
// -- the LTX audio decoder --

// The decoder (base 32, multipliers {1, 2, 2}, two blocks a level), its
// statistics and a vocoder of width 64 (or vocoder_width); with bwe also
// the full-width bandwidth-extension generator and its analysis tensors.
std::vector<FixtureTensor> ltx_audio_vae_tensors(bool bwe, int64_t vocoder_width = 64);
// "ltx-2.5-avae" (with the extension) and "ltx-2.5-avae-16k" (without),
// each "<set>.safetensors" with its JSON record.
std::vector<FixtureSet>    ltx_audio_vae_fixture_sets();

// -- the staged LTX-2.5 road --

// "ltx-2.5", from seed 156: "ltx-2.5-gemma-{0-16,16-32,32-48}.safetensors"
// (the text set's Gemma ranges with their projection slices),
// "ltx-2.5-{video,audio}-connector.safetensors", the transformer of 48
// blocks as "ltx-2.5-dit-0-24.safetensors" (with the embedders) and
// "ltx-2.5-dit-24-48.safetensors" (with the final layer), the conditioned
// video decoder "ltx-2.5-vae.safetensors" under the component's own names
// and "ltx-2.5-avae.safetensors" with the bandwidth extension; each JSON
// record beside its file as the smaller sets write it.
std::vector<FixtureSet>    ltx25_fixture_sets();

// -- the model upscalers --

// An ESRGAN network of the fixed widths (3 channels in and out, 64
// features, growth 32) with num_block body blocks and scale 1, 2 or 4,
// under the upscaler's names or, with old_layout, the sequential
// checkpoint's ("model.0.", "model.1.sub.N.RDBr.convc.0.", ...) drawing each
// value from its new-layout name, so both layouts hold the same weights.
struct ESRGANFixture {
    int       scale      = 2;
    int       num_block  = 1;
    bool      old_layout = false;
    dade_type type       = DADE_TYPE_F16;  // of the convolution weights
};
std::vector<FixtureTensor> esrgan_tensors(const ESRGANFixture & fixture);
// A MoSR network: prelude, n_block gated blocks, tail and shortcut
// convolutions and the upsampler of 3·scale² channels.
struct MoSRFixture {
    int       scale       = 2;
    int       n_block     = 1;
    int64_t   dim         = 8;
    int64_t   hidden      = 8;
    int64_t   conv_ch     = 4;
    int64_t   kernel_size = 3;
    dade_type type        = DADE_TYPE_F16;  // of the convolution weights
};
std::vector<FixtureTensor> mosr_tensors(const MoSRFixture & fixture);
// "esrgan-x2" (esrgan-x2.safetensors, its F32 twin esrgan-x2-f32 and
// esrgan-x1), "esrgan-x4-old-layout" (the old layout and its new-layout
// twin esrgan-x4), "mosr-x2" (conv_ch 4, and its F32 twin mosr-x2-f32) and
// "mosr-x3" (conv_ch 8, and mosr-x4 of conv_ch 4): one block each, dim and
// hidden 8, kernel 3; each file with its JSON record.
std::vector<FixtureSet>    upscaler_fixture_sets();

// -- the tiny autoencoders, the Hunyuan video autoencoder and the MageVAE --

// A tiny image autoencoder (TAESD) under "decoder.layers." and, with
// encoder, "encoder.layers." (a tiny-autoencoder file as taesd_path names
// it): latent_channels 4, 16, 32 (with latent_patchify) or 64 (with
// pixel_patchify).
struct TAESDFixture {
    int64_t latent_channels = 4;
    bool    latent_patchify = false;
    bool    pixel_patchify  = false;
    bool    encoder         = true;
};
std::vector<FixtureTensor> taesd_tensors(const TAESDFixture & fixture);
// A tiny video autoencoder (TAEHV, narrow decoder) under "decoder." and
// "encoder." for latent_channels and patch size p.
std::vector<FixtureTensor> taehv_tensors(int64_t latent_channels, int patch, bool encoder);
// The Hunyuan video autoencoder at the given block output channels under
// prefix + ".encoder." / ".decoder." (the encoder only when given).
std::vector<FixtureTensor> hunyuan_vae_tensors(const std::vector<int64_t> & encoder_channels,
                                               const std::vector<int64_t> & decoder_channels,
                                               const std::string & prefix);
// The MageVAE at its one (production) size under prefix.
std::vector<FixtureTensor> magevae_tensors(const std::string & prefix);
// "taesd" (4 channels), "taesd-16", "taesd-flux2", "taesd-qwen21" and
// "taesd-decoder" (4 channels, no encoder); "taehv" (16 channels, p 1) and
// "taehv-hunyuan" (32 channels, p 2); "hunyuan-vae-small" (encoder 32-64,
// decoder 64-32 channels) and "hunyuan-vae-small-decoder"; "magevae"
// (production size, about 1.4e8 parameters): each "<set>.safetensors" with
// its JSON record.
std::vector<FixtureSet> tiny_vae_fixture_sets();

// -- the video road's sets --

// A miniature WAN text-to-video transformer under prefix (the model's
// names): `layers` blocks of width `dim` in `heads` heads of 128 (the
// rotary axes' 44 + 42 + 42), 1 x 2 x 2 patches over in_dim latent
// channels, every query and key norm and the cross-attention norm, F32.
// The published widths go with block counts of 30 or 40, so a caller
// builds the runner over this record's sizes.
struct WanVideoFixture {
    int64_t dim      = 256;
    int64_t heads    = 2;
    int64_t ffn_dim  = 384;
    int     layers   = 2;
    int64_t text_dim = 32;
    int64_t freq_dim = 256;
    int64_t in_dim   = 16;
    int64_t out_dim  = 16;
};
std::vector<FixtureTensor> wan_video_tensors(const WanVideoFixture & fixture, const std::string & prefix);
// The record as the JSON object tests/reference/wan_reference.py reads.
std::string wan_video_fixture_json(const WanVideoFixture & fixture);
// Miniature motion modules (the AnimateDiff layout) under prefix
// ("down_blocks.<i>.motion_modules.<j>." and "up_blocks.<i>..." with their
// temporal transformers) at the level widths of the "sd1" UNet (32, 64,
// 128, 128) in place of the published 320 to 1280; a caller builds them
// over this record's sizes.
struct MotionModuleFixture {
    std::vector<int64_t> down_channels = {32, 64, 128, 128};
    std::vector<int64_t> up_channels   = {128, 128, 64, 32};
    int                  down_layers   = 2;
    int                  up_layers     = 3;
    int64_t              heads         = 2;
    int                  positions     = 32;  // rows of every position table
};
std::vector<FixtureTensor> motion_module_tensors(const MotionModuleFixture & fixture, const std::string & prefix);
// The "wan-t2v" set's UMT5: two layers of width 32 (one head of 64),
// every id of the compiled-in UMT5 vocabulary.
T5Fixture wan_umt5_fixture();
// "wan-t2v": the three files a video caller names, without component
// prefixes: "wan-t2v-diffusion-model.safetensors" (WanVideoFixture with
// its JSON record), "wan-t2v-umt5.safetensors" and "wan-t2v-vae.safetensors"
// (the WAN autoencoder of "wan-default", with its record);
// "sd1-animatediff": the "sd1" checkpoint ("sd1.safetensors") and
// "sd1-motion-module.safetensors" (MotionModuleFixture, no middle module).
std::vector<FixtureSet> video_road_fixture_sets();

} // namespace dv_fixture
