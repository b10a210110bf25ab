// Tensor-name conversion: turns the tensor names of every supported
// checkpoint layout (single-file checkpoints, diffusers folders, LoRA files in
// their dotted, underscore-joined and adapter conventions, image-prompt
// adapters, identity encoders, control networks, ESRGAN upscalers) into the
// names the runtime's model blocks declare.
//
// Every converter is a pure function of the name (and the model family): it
// never fails, never logs, and passes a name it does not know through
// unchanged. Tables are function-local statics, built completely on first use
// (safe when several loading threads arrive at once) and only read after.
//
// The per-family converters take the part of a name below its component
// root (the root already cut off), the root itself and the family, and return
// the converted part without the root; the caller puts the root back.
#pragma once

#include "pipeline/model_version.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using NameMap = std::vector<std::pair<std::string, std::string>>;

// For each pair in order: the first occurrence of its search text (searched
// from the start of the current name) is replaced by its replacement. Every
// pair is tried once, so a later pair sees what earlier pairs wrote.
void replace_with_name_map(std::string & name, const NameMap & name_map);
// The first pair, in list order, whose key begins the name: the key is
// replaced by its value. No match leaves the name as it is.
void replace_with_prefix_map(std::string & name, const NameMap & prefix_map);
// The same over a hash map, walked in its own order; meant for tables in
// which no key begins another key.
void replace_with_prefix_map(std::string & name, const std::unordered_map<std::string, std::string> & prefix_map);

// An underscore-joined LoRA module path in dotted form: every underscore
// becomes a dot except those inside a known multi-word identifier
// ("down_blocks", "self_attn", "lora_down", ...). The length never changes.
std::string convert_sep_to_dot(std::string name);

// ESRGAN weights of the old sequential layout ("model.0.", "model.1.sub.N.")
// under the names the upscaler declares ("conv_first.", "body.N.", ...).
std::string convert_esrgan_tensor_name(std::string name);

// The runtime name of a stored tensor name (source prefix included) for a
// model family. VERSION_COUNT converts without the family-specific steps.
std::string convert_tensor_name(std::string name, ModelVersion version);

// Whether a stored tensor holds its two halves (along its outermost extent)
// in the other order from the runtime tensor `runtime_name` (the converted
// name) denotes. Diffusers' continuous adaptive norm stores its scale rows
// before its shift rows, the runtime's layers read shift first: the final
// layer of the Flux family and of SD3, and SD3's last text-stream
// modulation when it has two chunks (the layer's weight maps `in_features`
// to 2 * `in_features`; 0 when not known). Names already in the runtime
// layout never are.
bool stored_halves_exchanged(const std::string & stored_name, const std::string & runtime_name, ModelVersion version,
                             int64_t in_features, int64_t out_features);
// The same for a LoRA's up tensor (runtime name "lora.<weight>.lora_up")
// of a final modulation stored in diffusers' names ("norm_out.linear"): its
// rows, the weight's output rows, come in the other order.
bool lora_up_halves_exchanged(const std::string & stored_name, const std::string & runtime_name, ModelVersion version);

// Whether a (possibly "lora."-prefixed) name belongs to the text encoders,
// the diffusion model or the autoencoder.
bool is_cond_stage_model_name(const std::string & name);
bool is_diffusion_model_name(const std::string & name);
bool is_first_stage_model_name(const std::string & name);

// The component roots, in the order they are tested.
extern const std::vector<std::string> cond_stage_model_prefix_vec;
extern const std::vector<std::string> diffuison_model_prefix_vec;
extern const std::vector<std::string> first_stage_model_prefix_vec;

// Per-family converters (one root each) and the whole-name converters of the
// vision tower, the identity encoders and the SDXL control network.
std::string convert_diffusion_model_name(std::string name, const std::string & prefix, ModelVersion version);
std::string convert_cond_stage_model_name(std::string name, const std::string & prefix, ModelVersion version);
std::string convert_first_stage_model_name(std::string name, const std::string & prefix, ModelVersion version);
std::string convert_qwen3_vl_vision_name(std::string name);
std::string convert_pmid_name(std::string name);
std::string convert_pmid_v2_name(std::string name);
std::string convert_diffusers_controlnet_to_original_sdxl(std::string name);

// Diffusion-model family converters, chosen by convert_diffusion_model_name
// from the model family. A family without a converter keeps its names.
std::string convert_diffusers_dit_to_original_flux(std::string name);
std::string convert_diffusers_dit_to_original_sd3(std::string name);
std::string convert_diffusers_dit_to_original_pixart(std::string name);
std::string convert_hunyuan_video_to_original_flux(std::string name);
std::string convert_diffusers_unet_to_original_sd1(std::string name);
std::string convert_diffusers_unet_to_original_sdxl(std::string name);
std::string convert_diffusers_dit_to_original_lumina2(std::string name);
std::string convert_diffusers_dit_to_original_llada_image(std::string name);
std::string convert_other_dit_to_original_anima(std::string name);
std::string convert_diffusers_dit_to_original_krea2(std::string name);
std::string convert_diffusers_dit_to_original_minimax_h3(std::string name);
std::string convert_moss_image_dit_name(std::string name);
std::string convert_ming_image_dit_name(std::string name);

// Autoencoder converters, chosen by convert_first_stage_model_name from the
// model family: the SD KL autoencoder layout, and the WAN video
// autoencoder's flat (running stage numbers) or nested (per-stage
// sub-blocks) layout.
std::string convert_diffusers_vae_to_original_sd1(std::string name);
std::string convert_diffusers_to_original_wan_vae(std::string name, bool nested_layout);
