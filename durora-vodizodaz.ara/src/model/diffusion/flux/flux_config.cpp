// Flux configuration detection and the stage merge.
//
// Detection makes independent tests per stored tensor, in map order, so a
// later tensor overwrites what an earlier one set; block counts are lower
// bounds taken from the highest block number seen. The stage merge checks a
// declaration in a fixed order and refuses the first broken condition.
#include "model/diffusion/flux/flux_config.h"

#include "core/log.h"
#include "core/util.h"

#include <algorithm>
#include <stdexcept>

namespace Flux {

namespace {

// Each failed check here ends in this throw, so code after a refusal can rely on the condition.
// The message reads "what: condition does not hold (found)", for example "flux stage:
// stage.single_begin <= stage.single_end does not hold (single [9,4) of 38)".
[[noreturn]] void refuse(const std::string & what, const std::string & condition, const std::string & found) {
    throw std::runtime_error(what + ": " + condition + " does not hold (" + found + ")");
}

std::string num(int64_t v) {
    return std::to_string(v);
}

// Writes only the fields in which a version departs from the member defaults. It reads c.version,
// so that must be set first, and it must run before the tensor scan, whose findings are meant to
// overwrite these values.
void apply_version(FluxConfig & c) {
    auto flux2 = [&c]() {
        c.in_channels        = 128;
        c.patch_size         = 1;
        c.out_channels       = 128;
        c.mlp_ratio          = 3.0f;
        c.rope_theta         = 2000;
        c.axes_dim           = { 32, 32, 32, 32 };
        c.vector_in_dim      = 0;
        c.qkv_bias           = false;
        c.no_linear_bias     = true;
        c.shared_modulation  = true;
        c.ref_position_scale = 10.0f;
        c.silu_gated_mlp     = true;
    };
    // A version without a case keeps the member defaults, so a new version with other widths needs
    // its own case here.
    switch (c.version) {
        case VERSION_FLUX_FILL:
            c.in_channels = 384;
            break;
        case VERSION_FLUX_CONTROL:
            c.in_channels = 128;
            break;
        case VERSION_FLEX_2:
            c.in_channels = 196;
            break;
        case VERSION_CHROMA_RADIANCE:
            c.in_channels = 3;
            c.patch_size  = 16;
            break;
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
            flux2();
            break;
        case VERSION_OVIS_IMAGE:
            c.text_input_norm = true;
            c.yak_mlp         = true;
            c.vector_in_dim   = 0;
            break;
        case VERSION_LONGCAT_IMAGE:
            c.context_in_dim = 3584;
            c.vector_in_dim  = 0;
            break;
        case VERSION_SEFI_IMAGE:
            // The shared Flux.2 settings go in first because they set both channel counts to 128;
            // the 144 assigned below must come after them to last.
            flux2();
            c.dual_timestep = true;
            c.in_channels   = 144;
            c.out_channels  = 144;
            break;
        default:
            break;
    }
}

// ne[0] of the first tensor under prefix whose name ends with the suffix,
// or -1.
int64_t first_key_norm_width(const TensorStorageMap & map, const std::string & prefix) {
    // The map's own order decides which norm is found, so the result stands for the whole model
    // only as long as all key norms share one width. The suffix matches single blocks as well as
    // both attentions of a double block.
    for (const auto & [name, ts] : map) {
        if (starts_with(name, prefix) && ends_with(name, "norm.key_norm.scale")) {
            return ts.ne[0];
        }
    }
    return -1;
}

// The heads split the width evenly: a width the key norms do not divide
// (or narrower than one head) would build attention views that do not fit.
void check_heads(int64_t hidden, int64_t head_dim) {
    // The explicit comparison catches a hidden size of 0, which passes the remainder test (0 % 128
    // == 0) but would give zero heads. head_dim must be positive, since it is the divisor; both
    // callers test that first. Example: 3072 with 128 passes and gives 24 heads, 3072 with 100
    // leaves 72 and is refused.
    if (hidden < head_dim || hidden % head_dim != 0) {
        refuse("flux: the attention heads", "hidden_size % head_dim == 0 && hidden_size >= head_dim",
               "hidden " + num(hidden) + ", head width " + num(head_dim));
    }
}

} // namespace

// Only the first occurrence of the marker counts, and reading stops at the first character that is
// not a digit: "double_blocks.12.img_attn" with marker "double_blocks." gives 12.
int32_t block_number(const std::string & name, const std::string & marker) {
    const size_t at = name.find(marker);
    if (at == std::string::npos) {
        return -1;
    }
    int64_t value = 0;
    for (size_t i = at + marker.size(); i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        value = value * 10 + (name[i] - '0');
        // Testing after every digit keeps value small however long the digit run is: it is at most
        // 1023 before the next digit, so it never passes 10239 and cannot overflow. 1023 is
        // accepted, 1024 is refused.
        if (value >= kMaxBlocks) {
            refuse("flux: block number in '" + name + "'", "block < " + num(kMaxBlocks),
                   "a model holds at most " + num(kMaxBlocks) + " blocks of a kind");
        }
    }
    return int32_t(value);
}

// Three phases run in order: version settings, one scan over the names, then the checks and
// derived fields that need the finished scan. The result describes just the tensors present, so
// for a partial set of weights the depths may be too small until apply_stage corrects them.
FluxConfig FluxConfig::detect_from_weights(const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                                           ModelVersion version) {
    FluxConfig c;
    c.version             = version;
    // The depths start at 0 because the scan can only raise them; the defaults of 19 and 38 would
    // hide a smaller model. guidance_embed starts false for the same reason: only a stored tensor
    // may turn it on.
    c.depth               = 0;
    c.depth_single_blocks = 0;
    c.guidance_embed      = false;
    apply_version(c);

    int64_t head_dim              = -1;
    int64_t radiance_patch_size   = 0;
    for (const auto & [name, ts] : tensor_storage_map) {
        if (!starts_with(name, prefix)) {
            continue;
        }
        if (contains(name, "guidance_in.in_layer.weight")) {
            c.guidance_embed = true;
        }
        if (contains(name, "__x0__")) {
            LOG_DEBUG("using x0 prediction");
            c.x0_prediction = true;
        }
        // This overwrites the patch size that the version chose, such as the 16 of Chroma
        // Radiance. The comparison with the stored kernel waits until after the loop, so it does
        // not matter which of the two tensors comes first.
        if (contains(name, "__32x32__")) {
            LOG_DEBUG("using patch size 32");
            c.patch_size = 32;
        }
        if (contains(name, "img_in_patch.weight")) {
            radiance_patch_size = ts.ne[0];
            LOG_DEBUG("actual radiance patch size: %lld", (long long) radiance_patch_size);
        }
        if (contains(name, "distilled_guidance_layer.in_proj.weight")) {
            c.is_chroma = true;
        }
        const int32_t d = block_number(name, "double_blocks.");
        // -1 means the name belongs to no such block. Block numbers start at 0, so the highest one
        // plus 1 is the count: a last block 18 gives depth 19. Gaps in the numbering go unnoticed,
        // which lets a shard holding blocks 10 to 18 also report 19.
        if (d >= 0) {
            c.depth = std::max(c.depth, d + 1);
        }
        const int32_t s = block_number(name, "single_blocks.");
        if (s >= 0) {
            c.depth_single_blocks = std::max(c.depth_single_blocks, s + 1);
        }
        // The text projection maps context width to hidden width, so its two extents supply both.
        // Without this tensor both fields keep their defaults, which is why apply_stage compares
        // them only when it is present.
        if (ends_with(name, "txt_in.weight")) {
            c.context_in_dim = ts.ne[0];
            c.hidden_size    = ts.ne[1];
        }
        // The dot before the 0 keeps blocks such as 10 or 20 from matching. The head width is a
        // local value here and is not kept in the config, so apply_stage has to look it up again.
        if (ends_with(name, "single_blocks.0.norm.key_norm.scale") ||
            ends_with(name, "double_blocks.0.txt_attn.norm.key_norm.scale")) {
            head_dim = ts.ne[0];
        }
        if (contains(name, "pulid_ca.")) {
            c.pulid_enabled = true;
        }
    }
    // Weights that lack block 0, such as a later range of blocks, still show the head width on
    // another block's key norm.
    if (head_dim < 0) {
        head_dim = first_key_norm_width(tensor_storage_map, prefix);
    }
    // The kernel either equals the patch size or is half of it. Patch size 32 with kernel 16 sets
    // fake_x2_patch, 16 with 16 needs nothing, and 16 with 32 is refused.
    if (radiance_patch_size > 0 && radiance_patch_size != c.patch_size) {
        if (c.patch_size != 2 * radiance_patch_size) {
            refuse("flux: the radiance patch embedding", "config.patch_size == 2 * actual_radiance_patch_size",
                   "patch size " + num(c.patch_size) + ", kernel " + num(radiance_patch_size));
        }
        LOG_DEBUG("using fake x2 patch size");
        c.fake_x2_patch = true;
    }
    // With no key norm at all, num_heads keeps its default instead of being derived.
    if (head_dim > 0) {
        check_heads(c.hidden_size, head_dim);
        c.num_heads = int32_t(c.hidden_size / head_dim);
    }
    // Summed last because the version may have replaced axes_dim. The default 16 + 56 + 56 and the
    // Flux.2 list of four 32s both give 128.
    c.axes_dim_sum = 0;
    for (int32_t a : c.axes_dim) {
        c.axes_dim_sum += a;
    }
    LOG_DEBUG("flux: depth = %d, depth_single_blocks = %d, guidance_embed = %s, context_in_dim = %lld, "
              "hidden_size = %lld, num_heads = %d",
              c.depth, c.depth_single_blocks, c.guidance_embed ? "true" : "false", (long long) c.context_in_dim,
              (long long) c.hidden_size, c.num_heads);
    return c;
}

// For an enabled stage every check comes before the first write to config, so a refusal leaves
// config as it was. Config must come from detect_from_weights on the same map and prefix, because
// the comparisons below treat its fields as what the weights show.
void apply_stage(FluxConfig & config, const FluxStageSpec & stage, const TensorStorageMap & tensor_storage_map,
                 const std::string & prefix) {
    if (stage.enabled) {
        const std::string what = "flux stage";
        auto check = [&](bool ok, const char * condition, const std::string & found) {
            if (!ok) {
                refuse(what, condition, found);
            }
        };
        const std::string doubles = "double [" + num(stage.double_begin) + "," + num(stage.double_end) +
                                    ") of " + num(stage.depth);
        const std::string singles = "single [" + num(stage.single_begin) + "," + num(stage.single_end) +
                                    ") of " + num(stage.depth_single_blocks);
        check(!config.is_chroma, "!config.is_chroma", "Chroma weights cannot run as stages");
        check(!config.pulid_enabled, "!config.pulid_enabled", "PuLID weights cannot run as stages");
        check(stage.owns_embedders == stage.owns_modulation, "stage.owns_embedders == stage.owns_modulation",
              std::string("embedders ") + (stage.owns_embedders ? "owned" : "not owned") + ", modulation " +
                  (stage.owns_modulation ? "owned" : "not owned"));
        check(stage.depth > 0 && stage.depth_single_blocks >= 0, "stage.depth > 0 && stage.depth_single_blocks >= 0",
              "depth " + num(stage.depth) + ", single blocks " + num(stage.depth_single_blocks));
        // Together with the begin <= end tests below, this gives 0 <= begin <= end <= total for
        // both kinds of block. An empty range (begin == end) passes, so a stage may hold blocks of
        // one kind only.
        check(stage.double_begin >= 0 && stage.double_end <= stage.depth,
              "stage.double_begin >= 0 && stage.double_end <= stage.depth", doubles);
        check(stage.single_begin >= 0 && stage.single_end <= stage.depth_single_blocks,
              "stage.single_begin >= 0 && stage.single_end <= stage.depth_single_blocks", singles);
        check(stage.double_begin <= stage.double_end, "stage.double_begin <= stage.double_end", doubles);
        check(stage.single_begin <= stage.single_end, "stage.single_begin <= stage.single_end", singles);
        check(stage.hidden_size > 0 && stage.context_in_dim > 0, "stage.hidden_size > 0 && stage.context_in_dim > 0",
              "hidden " + num(stage.hidden_size) + ", context " + num(stage.context_in_dim));
        check(stage.depth <= kMaxBlocks && stage.depth_single_blocks <= kMaxBlocks,
              "stage.depth <= 1024 && stage.depth_single_blocks <= 1024",
              "depth " + num(stage.depth) + ", single blocks " + num(stage.depth_single_blocks));
        // Without the text projection the config holds default widths rather than measured ones,
        // and comparing those could refuse a correct stage of a wider model.
        if (tensor_storage_map.count(prefix + ".txt_in.weight") != 0) {
            check(config.hidden_size == stage.hidden_size, "config.hidden_size == stage.hidden_size",
                  "weights " + num(config.hidden_size) + ", declared " + num(stage.hidden_size));
            check(config.context_in_dim == stage.context_in_dim, "config.context_in_dim == stage.context_in_dim",
                  "weights " + num(config.context_in_dim) + ", declared " + num(stage.context_in_dim));
        }
        // The detected depth is the highest block number plus 1, so a smaller value is normal for
        // an early stage and only a larger one contradicts the declaration. Weights ending at
        // block 7 give 8, which fits a declared 19; block 19 gives 20 and is refused.
        check(config.depth <= stage.depth, "config.depth <= stage.depth",
              "the weights hold double block " + num(config.depth - 1) + ", declared depth " + num(stage.depth));
        check(config.depth_single_blocks <= stage.depth_single_blocks,
              "config.depth_single_blocks <= stage.depth_single_blocks",
              "the weights hold single block " + num(config.depth_single_blocks - 1) + ", declared " +
                  num(stage.depth_single_blocks));
        // An enabled stage needs at least one key norm under the prefix, since the declaration
        // carries no head width and num_heads is computed from it.
        const int64_t head_dim = first_key_norm_width(tensor_storage_map, prefix);
        check(head_dim > 0, "head_dim > 0",
              head_dim < 0 ? std::string("no norm.key_norm.scale tensor under ") + prefix
                           : "key norm width " + num(head_dim));
        check_heads(stage.hidden_size, head_dim);
        // The declared totals replace the detected ones, so from here on depth means the whole
        // model and the part held is told by the ranges in config.stage.
        config.hidden_size         = stage.hidden_size;
        config.context_in_dim      = stage.context_in_dim;
        config.depth               = stage.depth;
        config.depth_single_blocks = stage.depth_single_blocks;
        config.num_heads           = int32_t(stage.hidden_size / head_dim);
    }
    config.stage = stage;
    if (stage.enabled) {
        LOG_INFO("flux stage: double [%d,%d) single [%d,%d) embedders=%s modulation=%s head=%s", stage.double_begin,
                 stage.double_end, stage.single_begin, stage.single_end, stage.owns_embedders ? "yes" : "no",
                 stage.owns_modulation ? "yes" : "no", stage.owns_head ? "yes" : "no");
        return;
    }
    // A disabled stage has its ranges, widths and ownership flags overwritten, whatever the caller
    // put in them. Later code can therefore read config.stage the same way in both cases; only
    // enabled stays false.
    config.stage.depth               = config.depth;
    config.stage.depth_single_blocks = config.depth_single_blocks;
    config.stage.double_begin        = 0;
    config.stage.double_end          = config.depth;
    config.stage.single_begin        = 0;
    config.stage.single_end          = config.depth_single_blocks;
    config.stage.owns_embedders      = true;
    config.stage.owns_modulation     = true;
    config.stage.owns_head           = true;
    config.stage.hidden_size         = config.hidden_size;
    config.stage.context_in_dim      = config.context_in_dim;
}

} // namespace Flux
