// LTX audio-video configuration detection from tensor names and shapes.
#include "model/diffusion/ltxv/ltxv_config.h"

#include "core/log.h"
#include "model/common/block_count.h"

#include <map>
#include <stdexcept>
#include <tuple>

namespace LTXV {

namespace {

// Derives the transformer's configuration from the names and shapes of its stored tensors, without
// reading their values. detect_from_weights starts from the default configuration and overwrites a
// field when a tensor gives evidence for it. Head layouts come from infer_attention_layout and
// layer counts from count_prefix_blocks, which throws when the numbering has a gap. The main
// transformer is examined first, then the two text connectors through one shared loop.
const TensorStorage * find(const TensorStorageMap & map, const std::string & name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

} // namespace

// Splits the width w into heads and head width, returned in that order. A head count g that
// divides w wins: 4096 with g = 32 gives 32 heads of 128.
std::pair<int64_t, int64_t> LTXAVConfig::infer_attention_layout(int64_t w, int64_t g) {
    // a gate-logit bias holds one value per head
    if (g > 0 && w % g == 0) {
        return { g, w / g };
    }
    // Tries the widest head first and accepts 8 to 64 heads. A width of 1200 with g = 32, which
    // does not divide it, ends at 15 heads of 80.
    for (int64_t d : { 128, 96, 80, 64, 48, 40, 32 }) {
        if (w % d == 0 && w / d >= 8 && w / d <= 64) {
            return { w / d, d };
        }
    }
    return { 32, w / 32 };
}

// Returns the highest block index plus one, or 0 when no name matches. A list may start above
// zero: blocks 4 to 7 give 8, not 4.
int count_prefix_blocks(const TensorStorageMap & tensors, const std::string & prefix, const std::string & marker) {
    // Many tensors share a block, and the map keeps one entry per index in ascending order, which
    // the gap check below relies on.
    std::map<int64_t, std::string> seen;  // index -> first name holding it
    for (const auto & [name, storage] : tensors) {
        (void) storage;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const size_t at = name.find(marker);
        if (at == std::string::npos || at + marker.size() >= name.size()) {
            continue;
        }
        const size_t from = at + marker.size();
        const size_t dot  = name.find('.', from);
        if (dot == std::string::npos) {
            continue;
        }
        seen.emplace(dv::checked_block_index(name.substr(from, dot - from), name), name);
    }
    if (seen.empty()) {
        return 0;
    }
    // Counting starts at the lowest index found. Indices 0, 1 and 3 fail at 3, and the message
    // names block 2 as the absent one.
    int64_t expect = seen.begin()->first;
    for (const auto & [index, name] : seen) {
        if (index != expect) {
            throw std::runtime_error("the " + marker + " list under '" + prefix + "' has no block " +
                                     std::to_string(expect) + " before '" + name + "'");
        }
        ++expect;
    }
    return int(seen.rbegin()->first + 1);
}

// The prefix comes without its trailing dot. A weight's first extent is the layer's input width
// and its second the output width.
LTXAVConfig LTXAVConfig::detect_from_weights(const TensorStorageMap & tensors, const std::string & prefix) {
    LTXAVConfig       c;
    const std::string P  = prefix + ".";
    const std::string B0 = P + "transformer_blocks.0.";
    auto has = [&](const std::string & name) { return find(tensors, name) != nullptr; };
    auto gate_heads = [&](const std::string & name) -> int64_t {
        const TensorStorage * t = find(tensors, name);
        // Without a gate bias 32 heads are assumed, and infer_attention_layout accepts that
        // whenever 32 divides the width.
        return t ? t->ne[0] : 32;
    };

    if (const TensorStorage * t = find(tensors, P + "patchify_proj.weight")) {
        c.in_channels = t->ne[0];
        c.hidden_size = t->ne[1];
        std::tie(c.num_attention_heads, c.attention_head_dim) =
            infer_attention_layout(c.hidden_size, gate_heads(B0 + "attn1.to_gate_logits.bias"));
    }
    if (const TensorStorage * t = find(tensors, P + "audio_patchify_proj.weight")) {
        c.audio_in_channels  = t->ne[0];
        // Provisional: the output width is taken as the input width until audio_proj_out, read
        // further down, replaces it.
        c.audio_out_channels = t->ne[0];
        c.audio_hidden_size  = t->ne[1];
        std::tie(c.audio_num_attention_heads, c.audio_attention_head_dim) =
            infer_attention_layout(c.audio_hidden_size, gate_heads(B0 + "audio_attn1.to_gate_logits.bias"));
    }
    if (const TensorStorage * t = find(tensors, P + "proj_out.weight")) {
        c.out_channels = t->ne[1];
    }
    if (const TensorStorage * t = find(tensors, P + "audio_proj_out.weight")) {
        c.audio_out_channels = t->ne[1];
    }
    if (const TensorStorage * t = find(tensors, B0 + "attn2.to_k.weight")) {
        c.cross_attention_dim = t->ne[0];
    }
    if (const TensorStorage * t = find(tensors, B0 + "audio_attn2.to_k.weight")) {
        c.audio_cross_attention_dim = t->ne[0];
    }
    if (has(B0 + "prompt_scale_shift_table")) {
        c.cross_attention_adaln = true;
    }
    // A gate on either stream sets the one flag that covers both.
    if (has(B0 + "attn1.to_gate_logits.weight") || has(B0 + "audio_attn1.to_gate_logits.weight")) {
        c.gated_self_attention = true;
    }
    if (has(B0 + "attn2.to_gate_logits.weight") || has(B0 + "audio_attn2.to_gate_logits.weight")) {
        c.gated_cross_attention = true;
    }
    // One bias found in either layer is enough to leave the flag at its default.
    if (!has(B0 + "ff.net.0.proj.bias") && !has(B0 + "ff.net.2.bias")) {
        c.video_ff_bias = false;
    }
    if (!has(B0 + "audio_ff.net.0.proj.bias") && !has(B0 + "audio_ff.net.2.bias")) {
        c.audio_ff_bias = false;
    }
    if (has(P + "keyframes_abs_pos_embedding")) {
        c.has_keyframes_abs_pos_embedding = true;
    }
    if (!has(P + "caption_projection.linear_1.weight") && !has(P + "caption_projection.linear_2.weight")) {
        c.has_caption_projection = false;
    }
    if (!has(P + "audio_caption_projection.linear_1.weight") && !has(P + "audio_caption_projection.linear_2.weight")) {
        c.has_audio_caption_projection = false;
    }
    // The connectors' tensors lie under the same prefix, but their marker is
    // transformer_1d_blocks., so they are not counted here.
    c.num_layers = count_prefix_blocks(tensors, P, "transformer_blocks.");

    struct Connector {
        const char * name;
        bool *       present;
        int64_t *    dim;
        int64_t *    heads;
        int64_t *    head_dim;
        int64_t *    layers;
        int64_t *    registers;
        bool *       gated;
    };
    // The pointers lead into c, so the loop below fills the configuration directly.
    const Connector connectors[] = {
        { "video_embeddings_connector", &c.has_video_connector, &c.video_connector_dim, &c.video_connector_heads,
          &c.video_connector_head_dim, &c.video_connector_layers, &c.video_connector_registers,
          &c.video_connector_gated_attention },
        { "audio_embeddings_connector", &c.has_audio_connector, &c.audio_connector_dim, &c.audio_connector_heads,
          &c.audio_connector_head_dim, &c.audio_connector_layers, &c.audio_connector_registers,
          &c.audio_connector_gated_attention },
    };
    for (const Connector & k : connectors) {
        const std::string C   = P + k.name + ".";
        const std::string C0  = C + "transformer_1d_blocks.0.attn1.";
        const TensorStorage * q = find(tensors, C0 + "to_q.weight");
        // Block 0's query weight decides whether the connector exists; without it the connector's
        // fields keep their defaults.
        if (q == nullptr) {
            continue;
        }
        *k.present = true;
        *k.dim     = q->ne[1];
        std::tie(*k.heads, *k.head_dim) = infer_attention_layout(*k.dim, gate_heads(C0 + "to_gate_logits.bias"));
        *k.layers = count_prefix_blocks(tensors, C, "transformer_1d_blocks.");
        if (const TensorStorage * r = find(tensors, C + "learnable_registers")) {
            *k.registers = r->ne[1];
        }
        if (has(C0 + "to_gate_logits.weight")) {
            *k.gated = true;
        }
    }

    LOG_DEBUG("ltxav: num_layers = %lld, hidden_size = %lld, num_attention_heads = %lld, audio_hidden_size = %lld, "
              "audio_num_attention_heads = %lld",
              (long long) c.num_layers, (long long) c.hidden_size, (long long) c.num_attention_heads,
              (long long) c.audio_hidden_size, (long long) c.audio_num_attention_heads);
    return c;
}

} // namespace LTXV
