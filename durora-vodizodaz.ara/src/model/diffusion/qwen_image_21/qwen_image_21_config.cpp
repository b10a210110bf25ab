// Qwen Image 2.1 configuration detection and the stage overlay.
#include "model/diffusion/qwen_image_21/qwen_image_21_config.h"

#include "core/log.h"
#include "model/common/block_count.h"

#include <stdexcept>

namespace Qwen {

namespace {

std::string num(int64_t v) {
    return std::to_string(v);
}

// The key must match exactly as prefix, dot, name. A missing tensor gives null, so callers can use
// the lookup as a presence test; the pointer refers into the map and lasts only as long as that
// entry does.
const TensorStorage * find(const TensorStorageMap & map, const std::string & prefix, const std::string & name) {
    auto it = map.find(prefix + "." + name);
    return it == map.end() ? nullptr : &it->second;
}

// The decimal index after the marker: leading digits only, so a name with
// none there gives 0; an index that would reach the bound refuses the file.
int64_t block_index(const std::string & name, size_t from) {
    // The bound is enforced inside checked_block_index with its own constant, so the two must stay
    // equal for this model's limit to hold.
    static_assert(kMaxQwenImage21Blocks == dv::kMaxCountedBlocks);
    try {
        return dv::checked_block_index(name.substr(from), name);
    } catch (const std::runtime_error & e) {
        throw std::runtime_error(std::string("qwen_image_2_1: ") + e.what());
    }
}

} // namespace

// Scans names only. With blocks 8 to 15 stored, it returns 16 and sets smallest to 8, so the
// result is not the number of blocks present when a shard starts late or has gaps.
int32_t QwenImage21Config::stored_layer_count(const TensorStorageMap & map, const std::string & prefix,
                                              int32_t * smallest) {
    const std::string marker = prefix + ".transformer_blocks.";
    // -1 marks that no block has been seen, which makes hi + 1 come out as 0 for a map without
    // blocks.
    int64_t           lo = -1, hi = -1;
    for (const auto & [name, ts] : map) {
        if (name.compare(0, marker.size(), marker) != 0) {
            continue;
        }
        const int64_t b = block_index(name, marker.size());
        lo              = lo < 0 ? b : std::min(lo, b);
        hi              = std::max(hi, b);
    }
    if (smallest != nullptr) {
        *smallest = int32_t(lo < 0 ? 0 : lo);
    }
    return int32_t(hi + 1);
}

// Each width is replaced only when its tensor is present; otherwise the struct's default stays, so
// a shard without embedders still reports the default hidden_size.
QwenImage21Config QwenImage21Config::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    QwenImage21Config c;
    if (const TensorStorage * t = find(map, prefix, "img_in.weight")) {
        c.in_channels = t->ne[0];
        c.hidden_size = t->ne[1];
    }
    if (const TensorStorage * t = find(map, prefix, "proj_out.weight")) {
        c.out_channels = t->ne[1];
    }
    if (const TensorStorage * t = find(map, prefix, "txt_in.in_layer.weight")) {
        c.context_dim = t->ne[0];
    }
    int32_t       smallest = 0;
    const int32_t layers   = stored_layer_count(map, prefix, &smallest);
    // A shard may not contain block 0, so the per-block widths are read from the lowest block it
    // does hold.
    const std::string probe = "transformer_blocks." + num(smallest > 0 ? smallest : 0) + ".";
    if (const TensorStorage * t = find(map, prefix, probe + "attn.norm_q.weight")) {
        c.attention_head_dim = t->ne[0];
    }
    if (const TensorStorage * t = find(map, prefix, probe + "img_mlp.gate_up.weight")) {
        // The gated form stores twice the hidden width in one tensor: an extent of 24576 gives
        // mlp_hidden_dim 12288. The plain form below is taken as it is.
        c.mlp_hidden_dim = t->ne[1] / 2;
        c.gated_mlp      = true;
    } else if (const TensorStorage * t2 = find(map, prefix, probe + "img_mlp.proj.weight")) {
        c.mlp_hidden_dim = t2->ne[1];
    }
    if (layers > 0) {
        c.num_layers = layers;
        LOG_DEBUG("qwen_image_2_1: layers = %d, hidden_size = %lld, context_dim = %lld", layers,
                  (long long) c.hidden_size, (long long) c.context_dim);
    }
    return c;
}

// Every check runs before the first assignment, so a refused declaration leaves the detected
// configuration unchanged.
void QwenImage21Config::apply_stage(const QwenImage21StageSpec & spec, const TensorStorageMap & map,
                                    const std::string & prefix) {
    if (!spec.enabled) {
        return;
    }
    auto check = [](bool ok, const char * condition, const std::string & found) {
        if (!ok) {
            throw std::runtime_error(std::string("qwen_image_2_1 stage: ") + condition + " does not hold (" + found +
                                     ")");
        }
    };
    const std::string range = "blocks [" + num(spec.block_begin) + ", " + num(spec.block_end) + ") of " +
                              num(spec.num_layers);
    check(spec.num_layers > 0, "spec.num_layers > 0", range);
    check(spec.num_layers <= kMaxQwenImage21Blocks, "spec.num_layers <= 4096", range);
    // An empty range is accepted: begin equal to end describes a stage that holds no blocks.
    check(spec.block_begin >= 0 && spec.block_begin <= spec.block_end && spec.block_end <= spec.num_layers,
          "spec.block_begin >= 0 && spec.block_begin <= spec.block_end && spec.block_end <= spec.num_layers", range);
    check(spec.hidden_size > 0 && spec.context_dim > 0, "spec.hidden_size > 0 && spec.context_dim > 0",
          "hidden " + num(spec.hidden_size) + ", context " + num(spec.context_dim));
    check(num_layers <= spec.num_layers, "num_layers <= spec.num_layers",
          "the weights show " + num(num_layers) + " blocks, declared " + num(spec.num_layers));
    // Without this tensor hidden_size is still the default, not evidence from the weights, and
    // comparing it would refuse a valid shard of a model with another width.
    if (find(map, prefix, "img_in.weight") != nullptr) {
        check(hidden_size == spec.hidden_size, "hidden_size == spec.hidden_size",
              "weights " + num(hidden_size) + ", declared " + num(spec.hidden_size));
    }
    if (find(map, prefix, "txt_in.in_layer.weight") != nullptr) {
        check(context_dim == spec.context_dim, "context_dim == spec.context_dim",
              "weights " + num(context_dim) + ", declared " + num(spec.context_dim));
    }
    // From here num_layers is the whole model's total; which blocks this instance holds is
    // answered by holds_block through the stored stage.
    num_layers  = spec.num_layers;
    hidden_size = spec.hidden_size;
    context_dim = spec.context_dim;
    stage       = spec;
    LOG_INFO("qwen_image_2_1 stage: blocks [%d, %d) of %d, embedders %s, final layer %s", spec.block_begin,
             spec.block_end, spec.num_layers, spec.owns_embedders ? "yes" : "no",
             spec.owns_final_layer ? "yes" : "no");
}

} // namespace Qwen
