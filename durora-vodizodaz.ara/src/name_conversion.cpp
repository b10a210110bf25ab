// The name-map primitives, the separator and ESRGAN conversions, and the
// conversion entry that routes each part of a name to its family converter.
//
// The entry works in a fixed order of steps, each on the result of the one
// before: upscaler and image-prompt-adapter layouts return early; LoRA
// prefixes and role suffixes are normalised so that a LoRA tensor reads as
// the runtime name of the weight it changes plus its role; top-level
// prefixes are mapped onto the runtime's roots; the part below each root goes
// to the converter of that root; and the LoRA prefix is put back last.
#include "name_conversion.h"

#include "core/util.h"

#include <stddef.h>
#include <stdint.h>

#include <map>

// Order matters because every pair works on the same changing name. With the pairs a->b and b->c,
// the name "a" ends as "c", so a table must list a longer search text before a shorter one that it
// contains.
void replace_with_name_map(std::string & name, const NameMap & name_map) {
    for (const auto & [from, to] : name_map) {
        const size_t pos = name.find(from);
        if (pos != std::string::npos) {
            name.replace(pos, from.size(), to);
        }
    }
}

// Returning after one rewrite keeps the new prefix from being matched by a later key. Where one
// key begins another, the longer must come first, as "te.1." does before "te.".
void replace_with_prefix_map(std::string & name, const NameMap & prefix_map) {
    for (const auto & [from, to] : prefix_map) {
        if (starts_with(name, from)) {
            name = to + name.substr(from.size());
            return;
        }
    }
}

// The walk order of a hash map is unspecified, so if two keys began the same name, the result
// could differ between library implementations.
void replace_with_prefix_map(std::string & name, const std::unordered_map<std::string, std::string> & prefix_map) {
    for (const auto & [from, to] : prefix_map) {
        if (starts_with(name, from)) {
            name = to + name.substr(from.size());
            return;
        }
    }
}

// Works in two passes, first marking the underscores to keep and then turning the others into
// dots. For example, "te1_text_model_encoder_layers_0_self_attn_q_proj" becomes
// "te1.text_model.encoder.layers.0.self_attn.q_proj".
std::string convert_sep_to_dot(std::string name) {
    // Words whose underscores are part of an identifier. The "lokr" words
    // carry their leading dot so they protect only a role suffix; "up_block"
    // also covers "up_blocks".
    static const char * const protected_words[] = {
        "self_attn", "out_proj", "q_proj", "k_proj", "v_proj", "to_k", "to_q", "to_v", "to_out", "text_model",
        "down_blocks", "mid_block", "up_block", "proj_in", "proj_out", "transformer_blocks",
        "single_transformer_blocks", "single_blocks", "diffusion_model", "cond_stage_model", "first_stage_model",
        "conv_in", "conv_out", "lora_down", "lora_mid", "lora_up", "diff_b", "hada_w1_a", "hada_w1_b",
        "hada_w2_a", "hada_w2_b", "hada_t1", "hada_t2", ".lokr_w1", ".lokr_w1_a", ".lokr_w1_b", ".lokr_w2",
        ".lokr_w2_a", ".lokr_w2_b", "time_emb_proj", "conv_shortcut", "time_embedding", "conv_norm_out",
        "double_blocks", "txt_attn", "img_attn", "input_blocks", "output_blocks", "middle_block",
        "skip_connection", "emb_layers", "in_layers", "out_layers", "add_q_proj", "add_k_proj", "add_v_proj",
        "add_out_proj", "ff_context", "norm_added_q", "norm_added_v", "to_add_out", "txt_mod", "img_mod",
        "txt_mlp", "img_mlp", "proj_mlp", "wi_0", "wi_1", "norm1_context", "ff_context", "x_embedder",
        "cross_attn", "output_proj", "token_refiner",
    };
    // Marks refer to the name as given; nothing changes until all are set.
    std::vector<bool> keep(name.size(), false);
    // Marks are only ever set, so overlapping words add up whatever their order. In
    // "single_transformer_blocks" the word "transformer_blocks" keeps just the second underscore,
    // and the longer word is needed to keep the first. The inner search resumes behind each hit,
    // so repeated words are protected too.
    for (const char * word : protected_words) {
        const std::string w = word;
        for (size_t pos = name.find(w); pos != std::string::npos; pos = name.find(w, pos + w.size())) {
            for (size_t i = 0; i < w.size(); ++i) {
                if (w[i] == '_') {
                    keep[pos + i] = true;
                }
            }
        }
    }
    // One character replaces one character, so the positions in keep stay valid while the name is
    // being edited.
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '_' && !keep[i]) {
            name[i] = '.';
        }
    }
    return name;
}

std::string convert_esrgan_tensor_name(std::string name) {
    // For example, "model.1.sub.22.RDB1.conv1.0.weight" becomes "body.22.rdb1.conv1.weight".
    // Blocks 0 to 63 are covered; a higher block number finds no key and keeps its name.
    static const std::unordered_map<std::string, std::string> esrgan_name_map = [] {
        std::unordered_map<std::string, std::string> m;
        m["model.0."] = "conv_first.";
        for (int b = 0; b < 64; ++b) {
            const std::string block = std::to_string(b);
            for (int r = 1; r <= 3; ++r) {
                for (int c = 1; c <= 5; ++c) {
                    m["model.1.sub." + block + ".RDB" + std::to_string(r) + ".conv" + std::to_string(c) + ".0."] =
                        "body." + block + ".rdb" + std::to_string(r) + ".conv" + std::to_string(c) + ".";
                }
            }
            // A parameter directly below a block number belongs to the convolution that closes the
            // trunk. Its number depends on how many blocks the network has, so every number is
            // mapped: with 23 blocks (0 to 22) it is "model.1.sub.23.weight".
            m["model.1.sub." + block + ".weight"] = "conv_body.weight";
            m["model.1.sub." + block + ".bias"]   = "conv_body.bias";
        }
        // The heads of the one-, two- and four-times upscaling layouts.
        m["model.2."]  = "conv_hr.";
        // The position of a layer in the old sequence depends on the scale: one-times uses 2 and
        // 4, two-times uses 3, 5 and 7, four-times uses 3, 6, 8 and 10. No position has two roles,
        // so one table serves all three without knowing the scale.
        m["model.3."]  = "conv_up1.";
        m["model.4."]  = "conv_last.";
        m["model.5."]  = "conv_hr.";
        m["model.6."]  = "conv_up2.";
        m["model.7."]  = "conv_last.";
        m["model.8."]  = "conv_hr.";
        m["model.10."] = "conv_last.";
        return m;
    }();
    // The hash map overload is fit for this table because each key ends in a dot or a full
    // parameter name, so "model.1.sub.1." cannot match block 12. Names already in the runtime's
    // form match no key and pass through.
    replace_with_prefix_map(name, esrgan_name_map);
    return name;
}

// "cond_stage_model.1." must stay ahead of "cond_stage_model.", since convert_tensor_name takes
// the first match. In the other order the second encoder would be converted as the first, with a
// stray "1." at the head of its remaining name.
const std::vector<std::string> cond_stage_model_prefix_vec = {
    "cond_stage_model.1.",
    "cond_stage_model.",
    "conditioner.embedders.",
    "text_encoders.",
};
const std::vector<std::string> diffuison_model_prefix_vec   = { "model.diffusion_model." };
// In convert_tensor_name the root table has already turned "vae." into "first_stage_model."; the
// second entry matters to is_first_stage_model_name, which may be given an unconverted name.
const std::vector<std::string> first_stage_model_prefix_vec = { "first_stage_model.", "vae." };

namespace {

// Accepts exactly one "lora." before the root, the form convert_tensor_name gives back. A raw name
// such as "lora.lora_unet_..." does not match.
bool has_prefix_or_lora_prefix(const std::string & name, const std::vector<std::string> & prefixes) {
    for (const std::string & p : prefixes) {
        if (starts_with(name, p) || starts_with(name, "lora." + p)) {
            return true;
        }
    }
    return false;
}

// This and is_sdxl_version test ranges of the enum, so they depend on the order in which
// ModelVersion declares its families. A family inserted between the bounds is taken in without any
// change here.
bool is_unet_version(ModelVersion v) {
    return v >= VERSION_SD1 && v <= VERSION_SDXL_SSD1B;
}

bool is_sdxl_version(ModelVersion v) {
    return v >= VERSION_SDXL && v <= VERSION_SDXL_SSD1B;
}

// The image-prompt adapter's attention index -> the UNet block it feeds.
const std::map<uint64_t, std::string> & sd15_ip_adapter_map() {
    static const std::map<uint64_t, std::string> m = [] {
        static const char * const blocks[] = {
            "input_blocks.1.1",   "input_blocks.2.1",   "input_blocks.4.1",   "input_blocks.5.1",
            "input_blocks.7.1",   "input_blocks.8.1",   "output_blocks.3.1",  "output_blocks.4.1",
            "output_blocks.5.1",  "output_blocks.6.1",  "output_blocks.7.1",  "output_blocks.8.1",
            "output_blocks.9.1",  "output_blocks.10.1", "output_blocks.11.1", "middle_block.1",
        };
        // Adapter indices are odd and follow the order of the list: 1 is input_blocks.1.1, 3 is
        // input_blocks.2.1, and the sixteenth entry, middle_block.1, is 31. Reordering the list
        // would attach weights to the wrong blocks.
        std::map<uint64_t, std::string> out;
        uint64_t index = 1;
        for (const char * b : blocks) {
            out[index] = std::string(b) + ".transformer_blocks.0";
            index += 2;
        }
        return out;
    }();
    return m;
}

const std::map<uint64_t, std::string> & sdxl_ip_adapter_map() {
    static const std::map<uint64_t, std::string> m = [] {
        static const std::pair<const char *, int> runs[] = {
            { "input_blocks.4.1", 2 },   { "input_blocks.5.1", 2 },   { "input_blocks.7.1", 10 },
            { "input_blocks.8.1", 10 },  { "output_blocks.0.1", 10 }, { "output_blocks.1.1", 10 },
            { "output_blocks.2.1", 10 }, { "output_blocks.3.1", 2 },  { "output_blocks.4.1", 2 },
            { "output_blocks.5.1", 2 },  { "middle_block.1", 10 },
        };
        // Here a block can hold several transformer layers, and each takes the next odd index.
        // input_blocks.4.1 gets 1 and 3, input_blocks.5.1 gets 5 and 7, input_blocks.7.1 gets 9 to
        // 27, and the 70 layers end at 139 in middle_block.1.
        std::map<uint64_t, std::string> out;
        uint64_t index = 1;
        for (const auto & [block, count] : runs) {
            for (int k = 0; k < count; ++k) {
                out[index] = std::string(block) + ".transformer_blocks." + std::to_string(k);
                index += 2;
            }
        }
        return out;
    }();
    return m;
}

// The leading decimal digits of a text (0 without any); a value too large
// for 64 bits saturates, which no table holds.
uint64_t leading_number(const std::string & s) {
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            break;
        }
        const uint64_t d = (uint64_t) (c - '0');
        // The test runs before the multiplication, so the sum cannot wrap round to a small,
        // valid-looking index. Once saturated, the value stays at the maximum for all further
        // digits.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    return v;
}

// "image_proj.*" and "ip_adapter.N.<name>.<param>" of image-prompt adapters.
std::string convert_ip_adapter_name(const std::string & name, ModelVersion version) {
    // The projection weights belong to no attention block, so they are only gathered under the
    // "ip_adapter." root.
    if (starts_with(name, "image_proj.")) {
        return "ip_adapter." + name;
    }
    const std::vector<std::string> parts = split_string(name, '.');
    // Four parts are needed below: the root, the index, the layer name and the parameter. This
    // check keeps parts[2] and parts[3] within bounds.
    if (parts.size() <= 3) {
        return name;
    }
    // Every family outside the SDXL range uses the SD1.5 table. "ip_adapter.1.to_k_ip.weight" goes
    // below input_blocks.1.1 there but below input_blocks.4.1 for SDXL. An even or unlisted index
    // leaves the name unchanged.
    const auto & table = is_sdxl_version(version) ? sdxl_ip_adapter_map() : sd15_ip_adapter_map();
    const auto it = table.find(leading_number(parts[1]));
    if (it == table.end()) {
        return name;
    }
    return "model.diffusion_model." + it->second + ".attn2." + parts[2] + "." + parts[3];
}

// Role suffixes of LoRA tensors, rewritten so that they follow "weight" or
// "bias". A name ends with at most one key.
const NameMap & lora_suffix_map() {
    // The weight's own name has to come before the role, so that cutting off the role leaves the
    // name of the tensor being changed. "to_q_lora.down.weight" becomes "to_q.weight.lora_down";
    // ".diff_b" is the one key that leads to a bias.
    static const NameMap m = [] {
        NameMap out = {
            { ".lora_down.weight", ".weight.lora_down" },
            { ".lora.down.weight", ".weight.lora_down" },
            { "_lora.down.weight", ".weight.lora_down" },
            { ".lora_A.weight", ".weight.lora_down" },
            { ".lora_A.default.weight", ".weight.lora_down" },
            { ".lora_A", ".weight.lora_down" },
            { ".lora_up.weight", ".weight.lora_up" },
            { ".lora.up.weight", ".weight.lora_up" },
            { "_lora.up.weight", ".weight.lora_up" },
            { ".lora_B.weight", ".weight.lora_up" },
            { ".lora_B.default.weight", ".weight.lora_up" },
            { ".lora_B", ".weight.lora_up" },
            { ".lora_mid.weight", ".weight.lora_mid" },
            { ".lora.mid.weight", ".weight.lora_mid" },
            { "_lora.mid.weight", ".weight.lora_mid" },
            { ".lora_linear", ".weight.alpha" },
            { ".alpha", ".weight.alpha" },
            { ".scale", ".weight.scale" },
            { ".diff", ".weight.diff" },
            { ".diff_b", ".bias.diff" },
        };
        // These factors keep their own names and only gain ".weight" in front, so ".hada_w1_a"
        // becomes ".weight.hada_w1_a".
        for (const char * key : { ".hada_w1_a", ".hada_w1_b", ".hada_w2_a", ".hada_w2_b", ".hada_t1", ".hada_t2",
                                  ".lokr_w1", ".lokr_w1_a", ".lokr_w1_b", ".lokr_w2", ".lokr_w2_a", ".lokr_w2_b" }) {
            out.emplace_back(key, std::string(".weight") + key);
        }
        return out;
    }();
    return m;
}

// Top-level prefixes onto the runtime's roots; where two keys begin one
// name the longer is listed first, so the first match is the longest.
NameMap make_root_prefix_map(bool flux_like, bool unet) {
    // The flags change three entries only: flux_like decides where "te1." goes, and unet decides
    // where "clip_l." and "clip_g." go. The keys end in dots, so underscore-joined names must be
    // dotted before this table is applied.
    return {
        { "diffusion_model.", "model.diffusion_model." },
        { "unet.", "model.diffusion_model." },
        { "transformer.", "model.diffusion_model." },
        { "vae.", "first_stage_model." },
        { "text_encoders.llm.text_embedding_projection.", "text_embedding_projection." },
        { "text_encoder.2.", "cond_stage_model.1.transformer." },
        { "text_encoder.", "cond_stage_model.transformer." },
        // A diffusers folder's second encoder (text_encoder_2/) is read under
        // "te.1."; it is the second encoder, not a part of the first.
        { "te.1.", "cond_stage_model.1.transformer." },
        { "te.", "cond_stage_model.transformer." },
        { "conditioner.embedders.0.open_clip.", "cond_stage_model." },
        { "conditioner.embedders.0.", "cond_stage_model." },
        { "conditioner.embedders.1.", "cond_stage_model.1." },
        { "te2.", "cond_stage_model.1.transformer." },
        { "te1.", flux_like ? "text_encoders.clip_l.transformer." : "cond_stage_model.transformer." },
        { "te3.", "text_encoders.t5xxl.transformer." },
        { "clip_vision.", "cond_stage_model.transformer." },
        { "clip_l.", unet ? "cond_stage_model.transformer." : "text_encoders.clip_l.transformer." },
        { "clip_g.", unet ? "cond_stage_model.1.transformer." : "text_encoders.clip_g.transformer." },
    };
}

// The table differs only between the UNet families, the Flux-like families
// (whose "te1." is the CLIP-L encoder) and all others.
const NameMap & root_prefix_map(ModelVersion version) {
    static const NameMap unet_map  = make_root_prefix_map(false, true);
    static const NameMap flux_map  = make_root_prefix_map(true, false);
    static const NameMap other_map = make_root_prefix_map(false, false);
    if (is_unet_version(version)) {
        return unet_map;
    }
    // VERSION_OVIS_IMAGE is named separately because it shares the Flux meaning of "te1." without
    // being counted on to lie in the range.
    const bool flux_like = (version >= VERSION_FLUX && version <= VERSION_CHROMA_RADIANCE) ||
                           version == VERSION_OVIS_IMAGE;
    return flux_like ? flux_map : other_map;
}

const NameMap & qwen35_name_map() {
    // "ssm_a" has no closing dot and must stay behind "ssm_alpha.". Tried first, it would turn
    // "ssm_alpha.weight" into "linear_attn.Alpha.weight".
    static const NameMap m = {
        { "attn_post_norm.", "post_attention_layernorm." },
        { "post_attention_norm.", "post_attention_layernorm." },
        { "attn_qkv.", "linear_attn.in_proj_qkv." },
        { "attn_gate.", "linear_attn.in_proj_z." },
        { "ssm_conv1d.", "linear_attn.conv1d." },
        { "ssm_dt.bias", "linear_attn.dt_bias" },
        { "ssm_norm.", "linear_attn.norm." },
        { "ssm_out.", "linear_attn.out_proj." },
        { "ssm_alpha.", "linear_attn.in_proj_a." },
        { "ssm_beta.", "linear_attn.in_proj_b." },
        { "ssm_a", "linear_attn.A" },
    };
    return m;
}

bool starts_with_any(const std::string & name, std::initializer_list<const char *> prefixes) {
    for (const char * p : prefixes) {
        if (starts_with(name, p)) {
            return true;
        }
    }
    return false;
}

} // namespace

// This and the two tests below look for the roots only, not for the short prefixes of the root
// table: "text_encoders.t5xxl.x" is recognised, "te3.x" is not until it has been converted.
bool is_cond_stage_model_name(const std::string & name) {
    return has_prefix_or_lora_prefix(name, cond_stage_model_prefix_vec);
}

bool is_diffusion_model_name(const std::string & name) {
    return has_prefix_or_lora_prefix(name, diffuison_model_prefix_vec);
}

bool is_first_stage_model_name(const std::string & name) {
    return has_prefix_or_lora_prefix(name, first_stage_model_prefix_vec);
}

// For an SD1 model, "lora.lora_te1_text_model_encoder_layers_0_self_attn_q_proj.lora_down.weight"
// reaches the text-encoder converter as
// "text_model.encoder.layers.0.self_attn.q_proj.weight.lora_down" below "cond_stage_model.", with
// "transformer." in front. The root and "lora." are then put back.
std::string convert_tensor_name(std::string name, ModelVersion version) {
    if (version == VERSION_ESRGAN) {
        return convert_esrgan_tensor_name(std::move(name));
    }
    // The adapter converter writes the full runtime name, root included, so its result must not go
    // through the steps below.
    if (starts_with(name, "image_proj.") || starts_with(name, "ip_adapter.")) {
        return convert_ip_adapter_name(name, version);
    }

    // LoRA names: the file's own prefix goes, the role suffix is normalised,
    // and underscore-joined module paths become dotted.
    bool is_lora = false;
    {
        // "lora." begins all the other entries and must stay last; otherwise it would match first
        // and leave "lora_" or "lycoris_" on the module path.
        static const char * const lora_prefixes[] = { "lora.lora.", "lora.lora_", "lora.lycoris_", "lora.lycoris.",
                                                      "lora." };
        for (const char * p : lora_prefixes) {
            if (!starts_with(name, p)) {
                continue;
            }
            const std::string removed = p;
            name.erase(0, removed.size());
            is_lora = true;
            const bool lycoris   = removed == "lora.lycoris_";
            // Tested while the name still has its underscores, since the conversion below would
            // turn "te1_" into "te1.".
            const bool separated = !lycoris && starts_with_any(name, { "unet_", "te_", "te1_", "te2_", "te3_", "vae_" });
            // This must come before the underscores are converted: "lora_A" is not a protected
            // word, so ".lora_A.weight" would become ".lora.A.weight" and match no suffix.
            for (const auto & [suffix, role] : lora_suffix_map()) {
                if (ends_with(name, suffix)) {
                    name.replace(name.size() - suffix.size(), suffix.size(), role);
                    // Without this stop a rewritten name could match again: ".lora_linear" becomes
                    // ".weight.alpha", which the later key ".alpha" would turn into
                    // ".weight.weight.alpha".
                    break;
                }
            }
            // Some LoRA files name the attention processor between the layer and its projection;
            // the runtime path has no such level, so "attn1.processor.to_q" becomes "attn1.to_q".
            const size_t processor = name.find(".processor");
            if (processor != std::string::npos) {
                name.erase(processor, std::string(".processor").size());
            }
            // Such names carry no root at all. The added "transformer." is what the root table
            // turns into "model.diffusion_model.".
            if (starts_with(name, "transformer_blocks") || starts_with(name, "single_transformer_blocks")) {
                name = "transformer." + name;
            }
            // Families declared before VERSION_SVD take this step for every LoRA name, including
            // dotted ones, where the protected words keep their underscores. The comparison
            // depends on the order of the enum.
            if (lycoris || separated || version < VERSION_SVD) {
                name = convert_sep_to_dot(std::move(name));
            }
            break;
        }
    }

    replace_with_prefix_map(name, root_prefix_map(version));

    if (version == VERSION_QWEN_IMAGE_2_1 || version == VERSION_MINIMAX_H3 || version == VERSION_DAROZ_IMAGE ||
        version == VERSION_KREA2 || version == VERSION_MAGE_FLOW) {
        // Both spellings of the vision tower's root are brought to the shorter one, so a single
        // test below catches them. The name still starts with "text_encoders." and also passes
        // through the text-encoder step.
        replace_with_prefix_map(name, NameMap{ { "text_encoders.llm.model.visual.", "text_encoders.llm.visual." } });
        if (starts_with(name, "text_encoders.llm.visual.")) {
            name = convert_qwen3_vl_vision_name(std::move(name));
        }
    } else if (version == VERSION_MOSS_IMAGE && starts_with(name, "text_encoders.llm.blk.")) {
        replace_with_name_map(name, qwen35_name_map());
    }

    const std::string & diffusion_prefix = diffuison_model_prefix_vec[0];
    if (starts_with(name, diffusion_prefix)) {
        name = diffusion_prefix +
               convert_diffusion_model_name(name.substr(diffusion_prefix.size()), diffusion_prefix, version);
    } else if (is_lora && starts_with_any(name, { "down_blocks.", "up_blocks.", "mid_block.", "conv_in.",
                                                  "conv_out.", "time_embedding.", "conv_norm_out." })) {
        // A LoRA module path without a root is taken to belong to the diffusion model. This is
        // limited to LoRA names because the same prefixes on a plain tensor can mean an SDXL
        // control network, handled further down.
        name = diffusion_prefix + convert_diffusion_model_name(std::move(name), diffusion_prefix, version);
    }

    for (const std::string & p : cond_stage_model_prefix_vec) {
        if (starts_with(name, p)) {
            name = p + convert_cond_stage_model_name(name.substr(p.size()), p, version);
            // Needed because the root was put back: a name under "cond_stage_model.1." also begins
            // with "cond_stage_model." and would be converted twice.
            break;
        }
    }

    for (const std::string & p : first_stage_model_prefix_vec) {
        if (starts_with(name, p)) {
            // The tiny-autoencoder families keep their decoder under "tae.".
            const bool tiny = version == VERSION_SDXS_512_DS || version == VERSION_SDXS_09;
            // The converter is given the root that was matched, even where the result is then
            // placed under "tae.".
            name = (tiny ? std::string("tae.") : p) + convert_first_stage_model_name(name.substr(p.size()), p, version);
            break;
        }
    }

    if (starts_with(name, "pmid.")) {
        name = convert_pmid_name(std::move(name));
        // Looks at the result of the first conversion, so the second one builds on the names the
        // first has produced.
        if (starts_with(name, "pmid.qformer_perceiver")) {
            name = convert_pmid_v2_name(std::move(name));
        }
    }

    if (starts_with(name, "control_model.")) {
        // Removes everything up to and including the first dot, so
        // "control_model.input_blocks.0.0.weight" becomes "input_blocks.0.0.weight". This runs
        // before the SDXL test below, which compares the start of the name.
        name.erase(0, name.find('.') + 1);
    }

    if (is_sdxl_version(version) &&
        starts_with_any(name, { "controlnet_cond_embedding.", "controlnet_down_blocks.", "controlnet_mid_block.",
                                "down_blocks.", "mid_block.", "time_embedding.", "add_embedding.", "conv_in." })) {
        name = convert_diffusers_controlnet_to_original_sdxl(std::move(name));
    }

    // Applied after all converters so that it covers every component: "layer.scale_weight" becomes
    // "layer.weight_scale".
    static const NameMap generic_name_map = { { ".scale_weight", ".weight_scale" } };
    replace_with_name_map(name, generic_name_map);

    if (is_lora) {
        // The prefix had to be off until now because the steps above compare the start of the name
        // with a root. Whichever of the five forms was removed, exactly one "lora." comes back.
        name = "lora." + name;
    }
    return name;
}
