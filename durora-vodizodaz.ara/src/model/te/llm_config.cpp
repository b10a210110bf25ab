// Presets and detection of the language-model encoder configuration.
//
// Detection walks the catalogue once for the text and vision sizes, checks
// the stage description, applies the corrections that depend on the final
// layer count (and, for "qwen3.5", three more walks that derive the head
// counts of both attention kinds from the projections), and then decides on
// vision. Numbers inside names are read with a bounded parse: they index
// layers the runner creates one by one, so a name like "layers.2000000000"
// must be refused, not counted.
#include "model/te/llm_config.h"

#include "core/log.h"

#include <algorithm>
#include <cstring>

namespace LLM {

// Indexed by the enum's integer value, so the order here must follow LLMArch. Adding an
// architecture needs its name at the matching place: a shorter list would leave a null entry,
// which llm_arch_from_str would then compare with a std::string, and that is undefined.
const char * const llm_arch_to_str[int(LLMArch::ARCH_COUNT)] = {
    "qwen2.5vl",  "qwen3",       "qwen3vl",     "qwen3.5",    "mistral_small3.2", "ministral3.3b", "gemma3_12b",
    "gemma2_2b",  "gemma4_12b",  "gpt_oss_20b", "llada2_moe", "bailing_moe",      "qwen2",
};

// The match is exact and case-sensitive. On failure arch keeps the value the caller gave it, so
// the return value has to be tested before arch is used.
bool llm_arch_from_str(const std::string & name, LLMArch & arch) {
    for (int i = 0; i < int(LLMArch::ARCH_COUNT); ++i) {
        if (name == llm_arch_to_str[i]) {
            arch = LLMArch(i);
            return true;
        }
    }
    return false;
}

namespace {

bool starts_with(const std::string & s, const std::string & p) {
    return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

bool ends_with(const std::string & s, const std::string & p) {
    // The size test has to come first: with a suffix longer than s the unsigned difference would
    // wrap, and compare would throw for a start position beyond the end.
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

bool contains(const std::string & s, const std::string & p) {
    return s.find(p) != std::string::npos;
}

// The part of name after the first marker, up to the next ".": the layer or
// block number. -1 when the marker is absent or the part is not a decimal
// number; a number above kMaxLayerIndex refuses the weights.
int64_t index_after(const std::string & name, const std::string & marker, size_t from = 0) {
    // For "model.layers.12.mlp" and the marker "layers.", begin lands on the "1", end on the dot
    // after "12", and the result is 12. Callers take the maximum of index + 1, so they must skip
    // the -1 result themselves.
    const size_t at = name.find(marker, from);
    if (at == std::string::npos) {
        return -1;
    }
    const size_t begin = at + marker.size();
    size_t       end   = name.find('.', begin);
    if (end == std::string::npos) {
        end = name.size();
    }
    // An empty part, as in "layers..x" or a name that stops at the marker, would pass the digit
    // loop untouched and come back as layer 0.
    if (end == begin) {
        return -1;
    }
    int64_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        const char c = name[i];
        if (c < '0' || c > '9') {
            return -1;
        }
        value = value * 10 + (c - '0');
        // Tested after each digit rather than after the loop, so value stays close to the limit
        // and a very long run of digits cannot overflow int64_t before it is refused.
        if (value > kMaxLayerIndex) {
            throw LLMConfigError("the weights are refused: tensor \"" + name + "\" has the number " +
                                 name.substr(begin, end - begin) + " after \"" + marker + "\", above the largest index " +
                                 std::to_string(kMaxLayerIndex));
        }
    }
    return value;
}

// a / b when b divides a; otherwise the weights are refused naming the
// tensor and the sizes.
int64_t exact_div(int64_t a, int64_t b, const std::string & name, const char * what) {
    // The order matters: b <= 0 is tested before the remainder, which keeps a zero divisor out of
    // the modulo. The last test refuses a zero or negative a that divides evenly. For example,
    // 4096 / 256 gives 16, while 4100 / 256 throws.
    if (b <= 0 || a % b != 0 || a / b <= 0) {
        throw LLMConfigError("the weights are refused: tensor \"" + name + "\" gives " + what + " " + std::to_string(a) +
                             " / " + std::to_string(b) + ", which is not a positive whole number");
    }
    return a / b;
}

// Shared by GEMMA3_12B and GEMMA4_12B, so a change here reaches both unless the second overrides
// the field. The hidden and feed-forward sizes are not set; they stay at the defaults of LLMConfig
// until detection reads them from the weights.
void apply_gemma3(LLMConfig & c) {
    c.num_heads               = 16;
    c.num_kv_heads            = 8;
    c.head_dim                = 256;
    c.max_position_embeddings = 131072;
    c.rms_norm_eps            = 1e-6f;
    c.rope_thetas             = { 1000000.0f, 10000.0f };
    c.rope_scales             = { 8.0f, 1.0f };
    c.qkv_bias                = false;
    c.qk_norm                 = true;
    c.norm_add_one            = false;
    c.embed_scale             = true;
    c.mlp_activation          = MLPActivation::GELU;
    // The pattern repeats over the layers by index modulo its length, and 0 means no window. With
    // six entries, layers 5, 11, 17 and so on are the global ones. Detection for GEMMA4_12B relies
    // on this pattern to tell the two kinds of layer apart.
    c.sliding_windows         = { 1024, 1024, 1024, 1024, 1024, 0 };
}

// The common base of LLADA2_MOE and BAILING_MOE. The second replaces the vocabulary size, the
// position limit and the attention direction afterwards; the expert settings are the same for
// both.
void apply_llada2(LLMConfig & c) {
    c.hidden_size             = 2048;
    c.intermediate_size       = 5120;
    c.num_heads               = 16;
    c.num_kv_heads            = 4;
    c.head_dim                = 128;
    c.vocab_size              = 173568;
    c.max_position_embeddings = 16384;
    c.rms_norm_eps            = 1e-6f;
    c.rope_thetas             = { 600000.0f };
    c.qkv_bias                = false;
    c.o_proj_bias             = false;
    c.qk_norm                 = true;
    c.fused_qkv               = true;
    c.bidirectional           = true;
    c.partial_rotary_factor   = 0.5f;
    c.num_experts             = 256;
    c.num_experts_per_tok     = 8;
    c.moe_intermediate_size   = 512;
    c.num_shared_experts      = 1;
    c.first_dense_layers      = 1;
    c.num_expert_groups       = 8;
    c.topk_expert_groups      = 4;
    c.routed_scaling_factor   = 2.5f;
}

const char * yes_no(bool v) {
    return v ? "yes" : "no";
}

} // namespace

// Starts from the member defaults of LLMConfig and changes only what differs, so an architecture
// with an empty case, such as QWEN2_5_VL, is described by the defaults alone. detect_from_weights
// later overwrites the sizes it can read from tensors; settings with no trace in the weights, such
// as the rotation bases and activation, stand as given here.
LLMConfig LLMConfig::preset(LLMArch arch) {
    LLMConfig c;
    c.arch = arch;
    switch (arch) {
        case LLMArch::QWEN2_5_VL:
            break;
        case LLMArch::QWEN3:
        case LLMArch::QWEN3_VL:
            c.num_heads    = 32;
            c.num_kv_heads = 8;
            c.head_dim     = 128;
            c.rms_norm_eps = 1e-6f;
            c.qkv_bias     = false;
            c.qk_norm      = true;
            // Both architectures share the attention layout above; only the vision-language one
            // gets the longer position range, its own rotation base and the matching vision tower
            // kind.
            if (arch == LLMArch::QWEN3_VL) {
                c.max_position_embeddings = 262144;
                c.rope_thetas             = { 5000000.0f };
                c.vision.arch             = LLMVisionArch::QWEN3_VL;
            }
            break;
        case LLMArch::QWEN3_5:
            c.hidden_size             = 4096;
            c.intermediate_size       = 12288;
            c.num_heads               = 16;
            c.num_kv_heads            = 4;
            c.head_dim                = 256;
            c.vocab_size              = 248320;
            c.max_position_embeddings = 262144;
            c.rope_thetas             = { 10000000.0f };
            c.qkv_bias                = false;
            c.qk_norm                 = true;
            // Only a starting value: detection sets norm_add_one again, depending on whether the
            // weights are in the converted form.
            c.norm_add_one            = true;
            c.partial_rotary_factor   = 0.25f;
            break;
        case LLMArch::MISTRAL_SMALL3_2:
        case LLMArch::MINISTRAL3_3B:
            c.num_heads    = 32;
            c.num_kv_heads = 8;
            c.head_dim     = 128;
            c.rms_norm_eps = 1e-5f;
            c.qkv_bias     = false;
            break;
        case LLMArch::GEMMA3_12B:
            apply_gemma3(c);
            break;
        case LLMArch::GEMMA2_2B:
            c.hidden_size             = 2304;
            c.intermediate_size       = 9216;
            c.num_heads               = 8;
            c.num_kv_heads            = 4;
            c.head_dim                = 256;
            c.vocab_size              = 256000;
            c.max_position_embeddings = 8192;
            c.rms_norm_eps            = 1e-6f;
            c.qkv_bias                = false;
            c.qk_norm                 = false;
            c.norm_add_one            = true;
            c.embed_scale             = true;
            c.mlp_activation          = MLPActivation::GELU;
            break;
        case LLMArch::GEMMA4_12B:
            // Must run before the assignments below, since it would otherwise overwrite
            // max_position_embeddings and rope_scales. The sliding-window pattern and the sliding
            // layers' head layout are inherited from it.
            apply_gemma3(c);
            c.max_position_embeddings      = 262144;
            c.rope_scales                  = { 1.0f, 1.0f };
            c.global_head_dim              = 512;
            c.global_num_kv_heads          = 1;
            c.global_partial_rotary_factor = 0.25f;
            c.k_eq_v                       = true;
            c.v_norm                       = true;
            c.use_layer_scalar             = true;
            c.unit_attention_scale         = true;
            break;
        case LLMArch::GPT_OSS_20B:
            c.hidden_size             = 2880;
            c.intermediate_size       = 2880;
            c.num_heads               = 64;
            c.num_kv_heads            = 8;
            c.head_dim                = 64;
            c.vocab_size              = 201088;
            c.max_position_embeddings = 131072;
            c.rms_norm_eps            = 1e-5f;
            c.rope_thetas             = { 150000.0f };
            c.rope_scales             = { 32.0f };
            c.qkv_bias                = true;
            c.o_proj_bias             = true;
            c.qk_norm                 = false;
            c.sliding_windows         = { 128, 0 };
            c.num_experts             = 32;
            c.num_experts_per_tok     = 4;
            break;
        case LLMArch::LLADA2_MOE:
            apply_llada2(c);
            break;
        case LLMArch::BAILING_MOE:
            apply_llada2(c);
            c.vocab_size              = 157184;
            c.max_position_embeddings = 32768;
            // Turns the shared base's bidirectional attention into causal attention; without this
            // line the model would see later tokens.
            c.bidirectional           = false;
            break;
        case LLMArch::QWEN2:
            c.hidden_size             = 1536;
            c.intermediate_size       = 8960;
            c.num_heads               = 12;
            c.num_kv_heads            = 2;
            c.vocab_size              = 151936;
            c.max_position_embeddings = 32768;
            c.bidirectional           = true;
            break;
        case LLMArch::ARCH_COUNT:
            break;
    }
    return c;
}

LLMConfig LLMConfig::detect_from_weights(const TensorStorageMap & tensors, const std::string & prefix, LLMArch arch,
                                         bool & enable_vision, const LLMStageSpec & stage) {
    // Checked before preset, because a value cast from an arbitrary integer would match no case
    // there and come back as a plain default configuration instead of an error.
    if (int(arch) < 0 || arch >= LLMArch::ARCH_COUNT) {
        throw LLMConfigError("unknown language-model architecture " + std::to_string(int(arch)));
    }
    LLMConfig config  = preset(arch);
    // The walk below only raises this count through std::max, so it has to start from zero; a
    // default left in place would hide a model with fewer layers.
    config.num_layers = 0;

    bool    embed_seen     = false;
    bool    mlp0_seen      = false;
    bool    projector_seen = false;
    // Substitutes for a stage that lacks the embedding table or layer 0: a dense feed-forward
    // projection of any layer carries the hidden width in ne[0] and the feed-forward width in
    // ne[1].
    int64_t fallback_width = 0;
    int64_t fallback_mlp   = 0;
    int64_t vision_blocks  = 0;

    for (const auto & [name, ts] : tensors) {
        if (!starts_with(name, prefix)) {
            continue;
        }
        // Vision tensors are handled entirely in this branch, which ends in continue. Without
        // that, a name such as "visual.blocks.0.mlp.gate_proj.weight" would reach the text rules
        // below and supply the tower's widths as the text model's fallback sizes.
        if (contains(name, "visual.")) {
            config.has_vision_weights = true;
            if (contains(name, "attn.q_proj")) {
                config.vision_separate_qkv = true;
            }
            if (ends_with(name, "visual.patch_embed.proj.1.weight")) {
                config.vision.split_patch_embed = true;
            }
            // The split form yields patch size, channels and width from one kernel. For the
            // unsplit weight below only the patch size is read, and the width comes from the bias
            // or the position table.
            if (ends_with(name, "visual.patch_embed.proj.0.weight")) {
                config.vision.patch_size  = int32_t(ts.ne[0]);
                config.vision.in_channels = ts.ne[2];
                config.vision.hidden_size = ts.ne[3];
            }
            if (ends_with(name, "visual.patch_embed.proj.weight")) {
                config.vision.patch_size = int32_t(ts.ne[0]);
            }
            if (contains(name, "visual.patch_embed.bias") || contains(name, "visual.patch_embed.proj.bias")) {
                config.vision.hidden_size = ts.ne[0];
            }
            if (ends_with(name, "visual.pos_embed.weight") && ts.n_dims == 2) {
                config.vision.hidden_size             = ts.ne[0];
                config.vision.num_position_embeddings = int32_t(ts.ne[1]);
            }
            if (contains(name, "visual.blocks.")) {
                // the third part after the first "visual.": the block number
                const int64_t block = index_after(name, "visual.blocks.", name.find("visual."));
                // Blocks are counted as highest index plus one, so names numbered 0 to 26 give 27
                // in whatever order the catalogue lists them.
                if (block >= 0) {
                    vision_blocks = std::max(vision_blocks, block + 1);
                }
            }
            if (ends_with(name, "visual.blocks.0.mlp.linear_fc1.weight") ||
                ends_with(name, "visual.blocks.0.mlp.gate_proj.weight")) {
                config.vision.intermediate_size = ts.ne[1];
            }
            // Two naming schemes for the last projection of the merger; ne[1] is its output width.
            // projector_seen matters twice later: as the last source of the text hidden size and
            // as a condition for keeping vision.
            if (ends_with(name, "visual.merger.linear_fc2.weight") || ends_with(name, "visual.merger.mlp.2.weight")) {
                config.vision.out_hidden_size = ts.ne[1];
                projector_seen                = true;
            }
            continue;
        }
        if (contains(name, "layers.")) {
            const int64_t layer = index_after(name, "layers.");
            if (layer >= 0) {
                // Layer numbers are those of the whole model, so a stage that holds only layers 10
                // to 19 counts 20 here, not 10. The stage checks allow for this by accepting a
                // count up to the declared total.
                config.num_layers = std::max(config.num_layers, layer + 1);
            }
        }
        if (ends_with(name, "embed_tokens.weight") && ts.n_dims == 2) {
            config.hidden_size = ts.ne[0];
            config.vocab_size  = ts.ne[1];
            embed_seen         = true;
        }
        if (ends_with(name, "layers.0.mlp.gate_proj.weight")) {
            config.intermediate_size = ts.ne[1];
            mlp0_seen                = true;
        }
        // Expert projections are left out because their width belongs to a single expert, not to a
        // dense layer. With several dense layers, the last one walked supplies the values.
        if (ends_with(name, "mlp.gate_proj.weight") && !contains(name, "experts")) {
            fallback_width = ts.ne[0];
            fallback_mlp   = ts.ne[1];
        }
        if (ends_with(name, "layers.0.mlp.experts.gate_up_proj.weight")) {
            // This tensor stacks the gate and up projections along ne[1], so one of them is half
            // of it: 5760 rows give a feed-forward width of 2880.
            config.intermediate_size = ts.ne[1] / 2;
        }
        if (ends_with(name, "layers.0.mlp.experts.gate_proj.weight")) {
            config.intermediate_size = ts.ne[1];
        }
    }

    // The fallbacks run after the walk because only then is it known which tensors were absent.
    // The embedding table takes precedence for the hidden size, and layer 0's own projection for
    // the feed-forward width.
    if (fallback_width > 0 && !embed_seen) {
        config.hidden_size = fallback_width;
    }
    if (!mlp0_seen && fallback_mlp > 0) {
        config.intermediate_size = fallback_mlp;
    }
    // The last source, for weights with neither an embedding table nor a dense feed-forward layer,
    // such as a vision-only stage. The width comparison in the vision section then holds by
    // construction.
    if (!embed_seen && fallback_width <= 0 && projector_seen) {
        config.hidden_size = config.vision.out_hidden_size;
    }

    if (stage.enabled) {
        // The condition is passed as text as well, so the error can quote it. A condition changed
        // below needs its string changed too.
        const auto check = [&](bool ok, const char * condition) {
            if (!ok) {
                throw LLMConfigError(
                    std::string("the text-encoder stage is refused: its description breaks the condition \"") +
                    condition + "\" (layers [" + std::to_string(stage.layer_begin) + ", " +
                    std::to_string(stage.layer_end) + ") of " + std::to_string(stage.num_layers) +
                    ", weights counting " + std::to_string(config.num_layers) + " layers)");
            }
        };
        check(stage.num_layers > 0, "stage.num_layers > 0");
        check(stage.layer_begin >= 0 && stage.layer_end <= stage.num_layers,
              "stage.layer_begin >= 0 && stage.layer_end <= stage.num_layers");
        check(stage.layer_begin <= stage.layer_end, "stage.layer_begin <= stage.layer_end");
        // With vision enabled, a stage must either own the embedding, or own the vision tower and
        // hold an empty layer range.
        check(!enable_vision || stage.owns_embed || (stage.owns_vision && stage.layer_begin == stage.layer_end),
              "!enable_vision || stage.owns_embed || (stage.owns_vision && stage.layer_begin == stage.layer_end)");
        check(config.num_layers <= stage.num_layers, "config.num_layers <= stage.num_layers");
        // the layers are created one by one: a declared count beyond any
        // layer number the weights may carry is refused, not allocated
        check(stage.num_layers <= kMaxLayerIndex + 1, "stage.num_layers <= 4096");
        // From here on the count is that of the whole model, even if the stage holds a few layers.
        // The corrections below recognise model variants by this number, so they must stay after
        // this assignment.
        config.num_layers = stage.num_layers;
    }

    // The 28-layer variant has half the 32 heads of the preset.
    if ((arch == LLMArch::QWEN3 || arch == LLMArch::QWEN3_VL) && config.num_layers == 28) {
        config.num_heads = 16;
    }
    if (arch == LLMArch::QWEN3_5) {
        const std::string dotted = prefix + ".";
        config.linear_attn_converted = tensors.count(prefix + ".model.layers.0.linear_attn.A") > 0;
        config.norm_add_one          = !config.linear_attn_converted;
        // Head widths are gathered in a walk of their own because the next walk divides by them;
        // in a single walk the result would depend on whether a norm came before its projection.
        // Where no norm is found, the earlier value remains the divisor.
        for (const auto & [name, ts] : tensors) {
            if (!starts_with(name, dotted)) {
                continue;
            }
            if (ends_with(name, "self_attn.q_norm.weight")) {
                config.head_dim = int32_t(ts.ne[0]);
            } else if (ends_with(name, "linear_attn.norm.weight")) {
                config.linear_head_dim = int32_t(ts.ne[0]);
            } else if (ends_with(name, "linear_attn.conv1d.weight")) {
                // A stored conv1d also marks its layer as a linear-attention layer; the set holds
                // whole-model layer numbers.
                config.linear_conv_kernel = int32_t(ts.ne[0]);
                const int64_t layer       = index_after(name, "layers.");
                if (layer >= 0) {
                    config.linear_attn_layers.insert(int(layer));
                }
            }
        }
        for (const auto & [name, ts] : tensors) {
            if (!starts_with(name, dotted)) {
                continue;
            }
            if (ends_with(name, "self_attn.q_proj.weight")) {
                // The query projection is twice as wide as heads times head width, hence the
                // factor 2: 8192 / (2 * 256) gives 16 heads. The key projection has no such
                // factor, so 1024 / 256 gives 4.
                config.num_heads = int32_t(exact_div(ts.ne[1], 2 * int64_t(config.head_dim), name, "query heads"));
            } else if (ends_with(name, "self_attn.k_proj.weight")) {
                config.num_kv_heads = int32_t(exact_div(ts.ne[1], config.head_dim, name, "key/value heads"));
            } else if (ends_with(name, "linear_attn.in_proj_z.weight")) {
                config.linear_num_value_heads =
                    int32_t(exact_div(ts.ne[1], config.linear_head_dim, name, "linear-attention value heads"));
            }
        }
        for (const auto & [name, ts] : tensors) {
            if (!starts_with(name, dotted)) {
                continue;
            }
            if (ends_with(name, "linear_attn.in_proj_qkv.weight")) {
                // The fused projection holds queries and keys with the key head count each, plus
                // the values. With a head width of 128, 8192 rows make 64 heads; taking off 32
                // value heads leaves 32, so 16 key heads. It needs its own walk because the value
                // head count must be final, and an odd or non-positive remainder is refused.
                const int64_t heads = exact_div(ts.ne[1], config.linear_head_dim, name, "linear-attention heads");
                config.linear_num_key_heads = int32_t(
                    exact_div(heads - config.linear_num_value_heads, 2, name, "linear-attention key heads"));
            }
        }
    }
    if (arch == LLMArch::GEMMA4_12B) {
        // the head layout from the stored attention: a sliding layer's query
        // norm gives the head width, a global layer's (window 0 in the
        // pattern) the global one, and the projections the head counts;
        // the preset stands where the stage holds no such layer
        const std::string dotted = prefix + ".";
        // Expects a layer number of zero or more, since a negative one would turn into a huge
        // index when cast; both walks test layer before calling it. An empty pattern means no
        // layer is global.
        const auto        global = [&](int64_t layer) {
            const std::vector<int> & w = config.sliding_windows;
            return !w.empty() && w[size_t(layer) % w.size()] == 0;
        };
        // Both head widths must be known before the second walk uses them as divisors, whatever
        // the order of the names.
        for (const auto & [name, ts] : tensors) {
            const int64_t layer = index_after(name, "layers.");
            if (starts_with(name, dotted) && layer >= 0 && ends_with(name, "self_attn.q_norm.weight")) {
                (global(layer) ? config.global_head_dim : config.head_dim) = int32_t(ts.ne[0]);
            }
        }
        for (const auto & [name, ts] : tensors) {
            const int64_t layer = index_after(name, "layers.");
            if (!starts_with(name, dotted) || layer < 0) {
                continue;
            }
            const int64_t hd = global(layer) ? config.global_head_dim : config.head_dim;
            if (ends_with(name, "self_attn.q_proj.weight")) {
                // Both kinds of layer write the same num_heads, while the key/value counts are
                // kept apart. With head widths 256 and 512, query widths of 4096 and 8192 both
                // give 16 heads, and a global key width of 512 gives 1.
                config.num_heads = int32_t(exact_div(ts.ne[1], hd, name, "query heads"));
            } else if (ends_with(name, "self_attn.k_proj.weight")) {
                (global(layer) ? config.global_num_kv_heads : config.num_kv_heads) =
                    int32_t(exact_div(ts.ne[1], hd, name, "key/value heads"));
            }
        }
    }
    // The layer count alone is not enough here; the width of 5120 is required as well. Both depths
    // get 64 heads, and the 50-layer one also goes without the final norm.
    if (arch == LLMArch::QWEN3_VL && (config.num_layers == 50 || config.num_layers == 64) &&
        config.hidden_size == 5120) {
        config.num_heads = 64;
        if (config.num_layers == 50) {
            config.final_norm = false;
        }
    }
    if (vision_blocks > 0) {
        config.vision.num_layers = int32_t(vision_blocks);
        // The deep-stack layers are zero-based block indices chosen by tower depth. Any other
        // depth keeps the indices already in the configuration.
        if (arch == LLMArch::QWEN3_VL) {
            if (vision_blocks == 27) {
                config.vision.deepstack_visual_indexes = { 8, 16, 24 };
            } else if (vision_blocks == 24) {
                config.vision.deepstack_visual_indexes = { 5, 11, 17 };
            }
        }
    }

    LOG_DEBUG("llm: num_layers = %lld, vocab_size = %lld, hidden_size = %lld, intermediate_size = %lld",
              (long long) config.num_layers, (long long) config.vocab_size, (long long) config.hidden_size,
              (long long) config.intermediate_size);

    // enable_vision is both input and result: a failed condition clears it and logs the reason,
    // and loading continues with text only. The order matters, since the width comparison means
    // something only once a projector has been seen.
    if (enable_vision) {
        if (!config.has_vision_weights) {
            LOG_WARN("no vision weights detected, vision disabled");
            enable_vision = false;
        } else if (!projector_seen) {
            // a tower whose output width is unknown cannot feed the text model
            LOG_WARN("no vision projector (visual.merger) among the vision weights, vision disabled");
            enable_vision = false;
        } else if (config.vision.out_hidden_size != config.hidden_size) {
            LOG_ERROR("vision projector output size (%lld) does not match LLM hidden size (%lld), the vision weights "
                      "(mmproj) likely belong to a different LLM variant, vision disabled",
                      (long long) config.vision.out_hidden_size, (long long) config.hidden_size);
            enable_vision = false;
        }
    }

    // Without a stage, the record is filled in to cover the whole model, so later code can read
    // the layer range and ownership flags in the same way in both cases. enabled stays false, and
    // owns_vision keeps the value the caller passed.
    config.stage = stage;
    if (!stage.enabled) {
        config.stage.num_layers   = config.num_layers;
        config.stage.layer_begin  = 0;
        config.stage.layer_end    = config.num_layers;
        config.stage.owns_embed   = true;
        config.stage.owns_norm    = true;
        config.stage.owns_context = true;
    } else {
        LOG_INFO("llm stage: layers [%lld,%lld) of %lld embed=%s norm=%s context=%s", (long long) stage.layer_begin,
                 (long long) stage.layer_end, (long long) config.num_layers, yes_no(stage.owns_embed),
                 yes_no(stage.owns_norm), yes_no(stage.owns_context));
    }
    return config;
}

} // namespace LLM
