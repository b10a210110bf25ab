// PixelDiT's detection: the depths from the largest block indices (only
// raised from 14 and 2), the LQ widths from "latent_proj.0", the gate count
// from "gate_modules.<k>" and the version from "pit_head".
#include "model/diffusion/pid/pid_config.h"

#include "core/log.h"
#include "model/common/block_count.h"

#include <algorithm>
#include <stdexcept>

namespace Pid {

namespace {

// The index after text: the second "."-separated piece from text's first
// occurrence on; -1 when the name has no such piece.
int64_t index_after(const std::string & name, const std::string & text) {
    // For "m.patch_blocks.12.attn" and "patch_blocks.", the first dot found from the match on is
    // the one ending the text itself, so the piece handed to the index check starts at "12".
    const size_t at = name.find(text);
    if (at == std::string::npos) {
        // Callers add 1 to the result and take a maximum, so -1 becomes 0 and leaves the count as
        // it was.
        return -1;
    }
    const size_t dot = name.find('.', at);
    if (dot == std::string::npos) {
        return -1;
    }
    try {
        return dv::checked_block_index(name.substr(dot + 1), name);
    } catch (const std::runtime_error &) {
        throw std::runtime_error("pid: block index of '" + name + "' is not below " +
                                 std::to_string(dv::kMaxCountedBlocks));
    }
}

} // namespace

PixelDiTConfig PixelDiTConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    PixelDiTConfig    c;
    const std::string lq = prefix + ".lq_proj.";
    c.has_pit_head       = map.find(lq + "pit_head.weight") != map.end();
    // This value stands when the map has no first LQ convolution; both branches below then settle
    // on 16 channels and a down factor of 8.
    int64_t stored_lq    = 16;
    int64_t gates        = 0;
    for (const auto & [name, ts] : map) {
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        if (name.find("patch_blocks.") != std::string::npos) {
            c.patch_depth = std::max(c.patch_depth, index_after(name, "patch_blocks.") + 1);
        }
        if (name.find("pixel_blocks.") != std::string::npos) {
            c.pixel_depth = std::max(c.pixel_depth, index_after(name, "pixel_blocks.") + 1);
        }
        if (name == lq + "latent_proj.0.weight") {
            // A convolution weight is [kernel, kernel, in, out], so axis 2 is the number of input
            // channels and axis 3 the hidden width.
            stored_lq       = ts.ne[2];
            c.lq_hidden_dim = ts.ne[3];
        }
        if (name.rfind(lq + "gate_modules.", 0) == 0) {
            // The prefix is cut off first so that the search cannot match an earlier piece of the
            // prefix itself.
            gates = std::max(gates, index_after(name.substr(lq.size()), "gate_modules.") + 1);
        }
        if (name.find("patch_blocks.0.mlp_x.w1.weight") != std::string::npos) {
            c.patch_mlp_hidden_dim = ts.ne[1];
        }
    }
    // Computed after the loop because both maxima must be final. Depth 14 with 7 gates gives (14 +
    // 6) / 7 = 2, from which gate_count() returns 7 again; without gates the default interval
    // stays.
    if (gates > 0) {
        c.lq_interval = (c.patch_depth + gates - 1) / gates;
    }
    if (c.has_pit_head) {
        if (stored_lq == 16) {
            c.lq_latent_channels = 16;
            c.lq_latent_down_factor = 8;
            c.lq_latent_unpatchify_factor = 1;
        } else if (stored_lq == 32) {
            // The weight counts channels after unpatchifying, so 32 stored channels mean a latent
            // of 32 · 2 · 2 = 128.
            c.lq_latent_channels = 128;
            c.lq_latent_down_factor = 16;
            c.lq_latent_unpatchify_factor = 2;
        } else {
            // a file, not the program, is wrong: its load fails
            throw std::runtime_error("pid: " + lq + "latent_proj.0.weight takes " + std::to_string(stored_lq) +
                                     " channels; a version-1.5 LQ projection takes 16 or 32");
        }
        const auto gate = map.find(lq + "gate_modules.0.content_proj.weight");
        if (gate != map.end()) {
            // The weight is [2 · hidden, outputs], so a second axis of 1 marks one gate value per
            // token.
            c.lq_scalar_gate = gate->second.ne[1] == 1;
        }
        c.lq_replicate_pad = true;
        c.rope_base_h = c.rope_base_w = 128;
    } else {
        // Here the unpatchify factor keeps its default of 1, so the stored count is the latent's
        // own: 16 channels give a down factor of 8, 128 give 16.
        c.lq_latent_channels    = stored_lq;
        c.lq_latent_down_factor = stored_lq >= 64 ? 16 : 8;
    }
    LOG_INFO("pid: version = %s, patch_depth = %lld, pixel_depth = %lld, patch_mlp_hidden_dim = %lld, "
             "lq_latent_channels = %lld, lq_hidden_dim = %lld, lq_latent_down_factor = %lld, "
             "lq_latent_unpatchify_factor = %lld, lq_interval = %lld",
             c.has_pit_head ? "1.5" : "1", (long long) c.patch_depth, (long long) c.pixel_depth,
             (long long) c.patch_mlp_hidden_dim, (long long) c.lq_latent_channels, (long long) c.lq_hidden_dim,
             (long long) c.lq_latent_down_factor, (long long) c.lq_latent_unpatchify_factor,
             (long long) c.lq_interval);
    return c;
}

} // namespace Pid
