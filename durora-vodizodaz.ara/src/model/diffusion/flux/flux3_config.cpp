// FLUX.3 configuration detection and the stage overlay.
//
// Detection reads names and extents only, in the map's insertion order;
// the early depth is counted from the "txt" stack, whose depth the two
// content stacks share.
#include "model/diffusion/flux/flux3_config.h"

#include "core/log.h"
#include "model/common/block_count.h"

#include <algorithm>
#include <stdexcept>

namespace Flux3 {

namespace {

// Comparing at an offset avoids a substring copy. A name too short for the needle just compares
// unequal, but from must not exceed the name's length; callers pass the prefix length after
// matching it.
bool starts_with(const std::string & s, size_t from, const char * needle) {
    return s.compare(from, std::char_traits<char>::length(needle), needle) == 0;
}

// The full name is passed along with the tail that starts at the index, and a runtime error is
// rethrown with a "flux3: " tag.
int64_t index_after(const std::string & name, size_t from) {
    try {
        return dv::checked_block_index(name.substr(from), name);
    } catch (const std::runtime_error & e) {
        throw std::runtime_error(std::string("flux3: ") + e.what());
    }
}

} // namespace

void Flux3Config::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    *this = Flux3Config();
    if (map.empty()) {
        // Without weights the defaults stand, but the head count must still be derived from the
        // width.
        num_heads = int32_t(hidden_size / kHeadDim);
        return;
    }
    // The trailing dot keeps a prefix from matching a longer sibling name.
    const std::string needle = prefix + ".";
    bool              text_embedder = false;
    int64_t           early = 0, joint = 0;
    for (const auto & [name, ts] : map) {
        if (name.compare(0, needle.size(), needle) != 0) {
            continue;
        }
        const size_t r = needle.size();
        if (name.compare(r, std::string::npos, "txt_in.weight") == 0) {
            // A linear weight stores its input width in ne[0] and its output width in ne[1], so
            // this one tensor gives both sizes.
            hidden_size   = ts.ne[1];
            context_dim   = ts.ne[0];
            text_embedder = true;
        } else if (name.compare(r, std::string::npos, "emb_in.image.weight") == 0) {
            in_channels = ts.ne[0];
        } else if (name.compare(r, std::string::npos, "single_blocks.0.mlp_out.weight") == 0) {
            mlp_hidden_size = ts.ne[0];
        } else if (name.compare(r, std::string::npos, "ref_time_in.in_layer.weight") == 0) {
            flow_map = true;
        }
        // A separate test from the chain above, because "single_blocks.0.mlp_out.weight" supplies
        // a width and also counts as a block.
        if (starts_with(name, r, "txt_mode_blocks.")) {
            // Depth is the highest index plus one, so map order doesn't matter: indices 0 to 7
            // give 8. If none is found, the default depth remains.
            early = std::max(early, index_after(name, r + 16) + 1);
        } else if (starts_with(name, r, "single_blocks.")) {
            joint = std::max(joint, index_after(name, r + 14) + 1);
        }
    }
    if (early >= 1) {
        depth = int32_t(early);
    }
    if (joint >= 1) {
        single_depth = int32_t(joint);
    }
    num_heads = int32_t(hidden_size / kHeadDim);
    if (text_embedder) {
        LOG_DEBUG("flux3: hidden_size = %lld, context_dim = %lld, depth = %d, single_depth = %d, flow_map = %s",
                  (long long) hidden_size, (long long) context_dim, depth, single_depth, flow_map ? "true" : "false");
    }
}

// Values above zero in the spec override what was detected. This matters because a stage's map can
// be partial: holding only joint blocks 4 to 7 would be detected as depth 8 whatever the real
// total.
Flux3Config stage_config(const Flux3StageSpec & spec, const TensorStorageMap & map, const std::string & prefix) {
    Flux3Config c;
    c.detect_from_weights(map, prefix);
    if (spec.hidden_size > 0) {
        c.hidden_size = spec.hidden_size;
    }
    if (spec.context_dim > 0) {
        c.context_dim = spec.context_dim;
    }
    if (spec.in_channels > 0) {
        c.in_channels = spec.in_channels;
    }
    if (spec.depth > 0) {
        c.depth = spec.depth;
    }
    if (spec.single_depth > 0) {
        c.single_depth = spec.single_depth;
    }
    // a stage never infers the mode from the tensors it happens to hold
    c.flow_map  = spec.flow_map;
    // Recomputed because the spec may have replaced the hidden size after detection derived the
    // head count.
    c.num_heads = int32_t(c.hidden_size / kHeadDim);
    const std::string needle = prefix + ".";
    for (const auto & [name, ts] : map) {
        // Detection reads this width from joint block 0 only, which a stage may not hold. Any
        // block's mlp_out will do, as all are built with the same width, so the first match ends
        // the search.
        if (name.compare(0, needle.size(), needle) == 0 && name.find(".mlp_out.weight") != std::string::npos) {
            c.mlp_hidden_size = ts.ne[0];
            break;
        }
    }
    return c;
}

} // namespace Flux3
