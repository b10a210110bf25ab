// The language-model text encoder's fixtures: the tensor names of a decoder
// stored as the language-model families store it, from an LLMFixture record,
// and one tiny parity model per architecture.
//
// The names come from the families' checkpoints, written out here on their
// own: a layer holds input_layernorm, self_attn (q, k, v and o projections,
// their biases, the per-head q and k norms, the attention sinks), the gated
// mlp and the architecture's extra norms; Gemma 4's global layers store
// their keys once (no v_proj) at their own head width.
#include "halden_fixtures.h"

#include <algorithm>
#include <sstream>

namespace dv_fixture {

namespace {

// The window list repeats over the layers, and 0 means global attention. With { 3, 3, 0 } layers 0
// and 1 have a window of 3, layer 2 is global and layer 3 starts over; an empty list makes each
// layer global.
int layer_window(const LLMFixture & f, int layer) {
    return f.sliding_windows.empty() ? 0 : f.sliding_windows[size_t(layer) % f.sliding_windows.size()];
}

// The feed-forward of an expert layer under p ("...mlp.").
void llm_expert_tensors(const LLMFixture & f, const std::string & p, std::vector<FixtureTensor> & out) {
    const int64_t W = f.hidden_size;
    const int64_t E = f.num_experts;
    // Both forms hold the same number of values. The 2-D one folds the expert count into the
    // width, so width 64 and 8 experts give { in, 512 } instead of { in, 64, 8 }.
    const auto    experts = [&](const std::string & name, int64_t in, int64_t width) {
        if (f.experts_2d) {
            out.push_back({ p + name, { in, width * E }, Fill::Weight, f.type });
        } else {
            out.push_back({ p + name, { in, width, E }, Fill::Weight, f.type });
        }
    };
    // This architecture calls its gate "router", takes the expert width from intermediate_size and
    // has biases on the expert projections. It returns early, so moe_intermediate_size, the image
    // gate and the shared experts play no part in it.
    if (f.arch == "gpt_oss_20b") {
        const int64_t I = f.intermediate_size;
        out.push_back({ p + "router.weight", { W, E }, Fill::Weight, f.type });
        out.push_back({ p + "router.bias", { E }, Fill::Bias });
        if (f.fused_gate_up) {
            experts("experts.gate_up_proj.weight", W, 2 * I);
            // The bias keeps its expert dimension even when experts_2d folds the weights. Fusing
            // doubles the width because gate and up share one tensor.
            out.push_back({ p + "experts.gate_up_proj.bias", { 2 * I, E }, Fill::Bias });
        } else {
            for (const char * n : { "experts.gate_proj", "experts.up_proj" }) {
                experts(std::string(n) + ".weight", W, I);
                out.push_back({ p + n + ".bias", { I, E }, Fill::Bias });
            }
        }
        experts("experts.down_proj.weight", I, W);
        out.push_back({ p + "experts.down_proj.bias", { W, E }, Fill::Bias });
        return;
    }
    const int64_t M = f.moe_intermediate_size;
    // No type is passed for the gates, so they keep FixtureTensor's default whatever f.type says.
    out.push_back({ p + "gate.weight", { W, E } });
    out.push_back({ p + "gate.expert_bias", { E }, Fill::Bias });
    // A second gate of the same shape, choosing among the same experts, so no further expert
    // tensors follow from it.
    if (f.image_gate) {
        out.push_back({ p + "image_gate.weight", { W, E } });
        out.push_back({ p + "image_gate.expert_bias", { E }, Fill::Bias });
    }
    if (f.fused_gate_up) {
        experts("experts.gate_up_proj.weight", W, 2 * M);
    } else {
        experts("experts.gate_proj.weight", W, M);
        experts("experts.up_proj.weight", W, M);
    }
    experts("experts.down_proj.weight", M, W);
    // The shared experts are stored as one wider mlp, not stacked: width 32 with 2 of them gives S
    // = 64.
    if (f.num_shared_experts > 0) {
        const int64_t S = M * f.num_shared_experts;
        out.push_back({ p + "shared_experts.gate_proj.weight", { W, S }, Fill::Weight, f.type });
        out.push_back({ p + "shared_experts.up_proj.weight", { W, S }, Fill::Weight, f.type });
        out.push_back({ p + "shared_experts.down_proj.weight", { S, W }, Fill::Weight, f.type });
    }
}

// The gated delta-rule attention under p ("...linear_attn.").
void llm_linear_attn_tensors(const LLMFixture & f, const std::string & p, std::vector<FixtureTensor> & out) {
    const int64_t W    = f.hidden_size;
    const int64_t hd   = f.linear_head_dim;
    const int64_t nv   = f.linear_value_heads;
    // Width of the joined queries, keys and values: queries and keys each use the key heads,
    // values the value heads. With hd 16, 2 key heads and 4 value heads this is 16 * (4 + 4) =
    // 128, and the values alone, which out_proj reads, are 64.
    const int64_t conv = hd * (nv + 2 * int64_t(f.linear_key_heads));
    out.push_back({ p + "in_proj_qkv.weight", { W, conv }, Fill::Weight, f.type });
    out.push_back({ p + "in_proj_z.weight", { W, hd * nv }, Fill::Weight, f.type });
    out.push_back({ p + "in_proj_a.weight", { W, nv }, Fill::Weight, f.type });
    out.push_back({ p + "in_proj_b.weight", { W, nv }, Fill::Weight, f.type });
    out.push_back({ p + "out_proj.weight", { hd * nv, W }, Fill::Weight, f.type });
    out.push_back({ p + "norm.weight", { hd }, Fill::NormOne });
    // The converted form drops the convolution's middle dimension of 1 and stores A itself. The
    // other form keeps that dimension and stores the logarithm, so the name and the fill change
    // along with the shape.
    if (f.linear_converted) {
        out.push_back({ p + "conv1d.weight", { f.linear_conv_kernel, conv } });
        out.push_back({ p + "A", { nv }, Fill::Scalar });
    } else {
        out.push_back({ p + "conv1d.weight", { f.linear_conv_kernel, 1, conv } });
        out.push_back({ p + "A_log", { nv }, Fill::Bias });
    }
    out.push_back({ p + "dt_bias", { nv }, Fill::Bias });
}

} // namespace

// Gives the stored name for each norm role, as the same name means different things by family:
// "post_attention_layernorm" comes before the feed-forward by default and in gemma3_12b, but
// follows the attention in gemma2_2b and gemma4_12b. An empty result means the layer has no such
// norm.
void llm_norm_names(const std::string & arch, std::string & post_attention, std::string & pre_ffn,
                    std::string & post_ffn) {
    // Clearing first matters when a caller passes strings that were used before: a leftover name
    // would add a norm the architecture lacks.
    post_attention.clear();
    post_ffn.clear();
    pre_ffn = "post_attention_layernorm";
    if (arch == "gemma2_2b" || arch == "gemma4_12b") {
        post_attention = "post_attention_layernorm";
        pre_ffn        = "pre_feedforward_layernorm";
        post_ffn       = "post_feedforward_layernorm";
    } else if (arch == "gemma3_12b") {
        post_attention = "post_attention_norm";
        pre_ffn        = "post_attention_layernorm";
        post_ffn       = "post_ffw_norm";
    } else if (arch == "gpt_oss_20b") {
        pre_ffn = "post_attention_norm";
    }
}

// Walks the layers in [layer_begin, layer_end) and picks each one's attention and feed-forward
// form from the record. Embedding and final norm are optional, so the same code writes a whole
// model or one stage of it.
std::vector<FixtureTensor> llm_text_tensors(const LLMFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    // Where the model adds 1 to the stored norm weight, the file has to hold values near 0 to give
    // a scale near 1.
    const Fill   norm_fill = f.norm_add_one ? Fill::NormZero : Fill::NormOne;
    // The dot is added even after an empty prefix, so names then begin with ".model."; callers
    // that pass "" strip the first character afterwards.
    const std::string model = prefix + ".model.";
    const int64_t W         = f.hidden_size;
    // DADE_TYPE_COUNT stands for "no type of its own", in which case the embedding follows f.type.
    if (f.embed) {
        out.push_back({ model + "embed_tokens.weight", { W, f.vocab_size }, Fill::Embedding,
                        f.embed_type == DADE_TYPE_COUNT ? f.type : f.embed_type });
    }
    std::string post_attention, pre_ffn, post_ffn;
    llm_norm_names(f.arch, post_attention, pre_ffn, post_ffn);
    // A negative layer_end means up to the last layer. Layer numbers stay those of the whole
    // model, so a part from 9 to 18 starts at layers.9 and not at layers.0.
    const int end = f.layer_end < 0 ? f.num_layers : f.layer_end;
    for (int l = f.layer_begin; l < end; ++l) {
        const std::string p      = model + "layers." + std::to_string(l) + ".";
        // Without sliding windows each layer counts as global, so the global head settings take
        // effect only when they are above 0; otherwise the ordinary ones hold.
        const bool        global = layer_window(f, l) == 0;
        const int64_t     hd     = global && f.global_head_dim > 0 ? f.global_head_dim : f.head_dim;
        const int64_t     kv     = global && f.global_num_kv_heads > 0 ? f.global_num_kv_heads : f.num_kv_heads;
        // With an output gate q_proj is twice as wide, carrying the gate beside the queries: 2
        // heads of 32 give 128. o_proj still reads the plain 64, so it must not use q_out.
        const int64_t     q_out  = int64_t(f.num_heads) * hd * (f.output_gate ? 2 : 1);
        out.push_back({ p + "input_layernorm.weight", { W }, norm_fill });
        const bool linear = std::find(f.linear_layers.begin(), f.linear_layers.end(), l) != f.linear_layers.end();
        // Global layers with k_eq_v use the keys as values, so neither a v_proj weight nor its
        // bias may be written.
        const bool has_v = !(global && f.k_eq_v);
        if (linear) {
            llm_linear_attn_tensors(f, p + "linear_attn.", out);
        } else if (f.fused_qkv) {
            // One tensor for queries, keys and values: 4 heads, 2 key-value heads and hd 32 give
            // (4 + 4) * 32 = 256. Its bias is written here, and the separate biases further down
            // are skipped for it.
            const int64_t qkv = (int64_t(f.num_heads) + 2 * kv) * hd;
            out.push_back({ p + "self_attn.query_key_value.weight", { W, qkv }, Fill::Weight, f.type });
            if (f.qkv_bias) {
                out.push_back({ p + "self_attn.query_key_value.bias", { qkv }, Fill::Bias });
            }
        } else {
            out.push_back({ p + "self_attn.q_proj.weight", { W, q_out }, Fill::Weight, f.type });
            out.push_back({ p + "self_attn.k_proj.weight", { W, kv * hd }, Fill::Weight, f.type });
            if (has_v) {
                out.push_back({ p + "self_attn.v_proj.weight", { W, kv * hd }, Fill::Weight, f.type });
            }
        }
        // A linear layer brings its own out_proj and norm under linear_attn, so the self_attn
        // output, head norms and sinks are left out.
        if (!linear) {
            if (f.qkv_bias && !f.fused_qkv) {
                out.push_back({ p + "self_attn.q_proj.bias", { q_out }, Fill::Bias });
                out.push_back({ p + "self_attn.k_proj.bias", { kv * hd }, Fill::Bias });
                if (has_v) {
                    out.push_back({ p + "self_attn.v_proj.bias", { kv * hd }, Fill::Bias });
                }
            }
            out.push_back({ p + "self_attn.o_proj.weight", { int64_t(f.num_heads) * hd, W }, Fill::Weight, f.type });
            if (f.o_proj_bias) {
                out.push_back({ p + "self_attn.o_proj.bias", { W }, Fill::Bias });
            }
            if (f.qk_norm) {
                // One head's width, not the full projection: the same norm serves each head. On a
                // global layer hd may be global_head_dim, and the norm follows it.
                out.push_back({ p + "self_attn.q_norm.weight", { hd }, norm_fill });
                out.push_back({ p + "self_attn.k_norm.weight", { hd }, norm_fill });
            }
            if (f.sinks) {
                out.push_back({ p + "self_attn.sinks", { f.num_heads }, Fill::Bias });
            }
        }
        // gpt_oss_20b has experts in each layer, so first_dense_layers is not consulted. Elsewhere
        // layers below that number stay dense: with 1, layer 0 has a plain mlp and the experts
        // begin at layer 1.
        const bool experts = f.num_experts > 0 && (f.arch == "gpt_oss_20b" || l >= f.first_dense_layers);
        if (!experts) {
            out.push_back({ p + "mlp.gate_proj.weight", { W, f.intermediate_size }, Fill::Weight, f.type });
            out.push_back({ p + "mlp.up_proj.weight", { W, f.intermediate_size }, Fill::Weight, f.type });
            out.push_back({ p + "mlp.down_proj.weight", { f.intermediate_size, W }, Fill::Weight, f.type });
        } else {
            llm_expert_tensors(f, p + "mlp.", out);
        }
        // Each layer has a norm before the feed-forward, so pre_ffn needs no empty check, unlike
        // the two below.
        out.push_back({ p + pre_ffn + ".weight", { W }, norm_fill });
        if (!post_attention.empty()) {
            out.push_back({ p + post_attention + ".weight", { W }, norm_fill });
        }
        if (!post_ffn.empty()) {
            out.push_back({ p + post_ffn + ".weight", { W }, norm_fill });
        }
        if (f.layer_scalar) {
            out.push_back({ p + "layer_scalar", { 1 }, Fill::Scalar });
        }
    }
    // Two conditions: final_norm says whether the model has this norm, norm whether this
    // particular file carries it. The staged parts clear norm except in the last one.
    if (f.norm && f.final_norm) {
        out.push_back({ model + "norm.weight", { W }, norm_fill });
    }
    return out;
}

// Each name here becomes an "llm-" set in llm_fixture_sets. A name that llm_fixture does not know
// would still give a file, built from the default record.
std::vector<std::string> llm_fixture_archs() {
    return { "qwen2.5vl", "qwen3",      "qwen3vl",   "qwen3.5",    "mistral_small3.2",
             "ministral3.3b", "gemma3_12b", "gemma2_2b", "gemma4_12b", "qwen2", "llada2_moe", "bailing_moe" };
}

// Starts from the record's defaults and changes what sets the architecture apart. The name itself
// also matters later, as llm_norm_names and the expert branch read f.arch.
LLMFixture llm_fixture(const std::string & arch) {
    LLMFixture f;
    f.arch = arch;
    if (arch == "qwen2.5vl" || arch == "qwen2") {
        f.qkv_bias = true;
    } else if (arch == "qwen3") {
        // a head wider than the 128 values the family rotates
        f.qk_norm  = true;
        f.head_dim = 256;
    } else if (arch == "qwen3vl") {
        f.qk_norm = true;
    } else if (arch == "qwen3.5") {
        // q_proj doubles for the output gate, and the norms are filled near 0, since the model
        // adds the 1.
        f.qk_norm      = true;
        f.norm_add_one = true;
        f.output_gate  = true;
        f.num_layers   = 3;
    } else if (arch == "llada2_moe" || arch == "bailing_moe") {
        f.qk_norm   = true;
        f.fused_qkv = true;
        f.num_layers = 3;
    } else if (arch == "llada2_moe" || arch == "bailing_moe") {
        f.qk_norm    = true;
        f.fused_qkv  = true;
        f.num_layers = 3;
    } else if (arch == "gemma3_12b") {
        f.qk_norm         = true;
        f.head_dim        = 32;
        f.num_heads       = 4;
        f.num_kv_heads    = 2;
        // Two windowed layers, then a global one, so layer 2 is the first that attends without a
        // window.
        f.sliding_windows = { 3, 3, 0 };
    } else if (arch == "gemma2_2b") {
        f.norm_add_one = true;
        f.head_dim     = 32;
        f.num_layers   = 2;
    } else if (arch == "gemma4_12b") {
        f.qk_norm             = true;
        f.head_dim            = 32;
        f.num_heads           = 2;
        f.num_kv_heads        = 2;
        // Even layers have a window and odd ones are global, so two layers cover both shapes. A
        // windowed layer has queries of 2 * 32 = 64 and keys of 64; a global one has queries of 2
        // * 64 = 128, keys of 1 * 64 = 64 and no v_proj.
        f.sliding_windows     = { 3, 0 };
        f.global_head_dim     = 64;
        f.global_num_kv_heads = 1;
        f.k_eq_v              = true;
        f.layer_scalar        = true;
    }
    return f;
}

std::vector<std::string> llm_expert_fixture_archs() {
    return { "gpt_oss_20b", "llada2_moe", "bailing_moe", "qwen3.5" };
}

// Small models for the less common layer kinds: expert feed-forwards and linear attention. Apart
// from gpt_oss_20b, which is set up from the defaults, each starts from llm_fixture so that the
// common settings stay in one place.
LLMFixture llm_expert_fixture(const std::string & arch) {
    LLMFixture f;
    f.arch = arch;
    if (arch == "gpt_oss_20b") {
        f.num_layers          = 2;
        f.head_dim            = 64;
        f.num_heads           = 2;
        f.num_kv_heads        = 1;
        f.qkv_bias            = true;
        f.o_proj_bias         = true;
        f.sinks               = true;
        // Layer 0 gets a window of 4 and layer 1 is global, so the two layers use both masks.
        f.sliding_windows     = { 4, 0 };
        f.num_experts         = 8;
        f.intermediate_size   = 64;
    } else if (arch == "llada2_moe" || arch == "bailing_moe") {
        // This assignment replaces the whole record, so the expert settings must come after it. Of
        // the 3 layers, layer 0 is then dense and layers 1 and 2 have experts.
        f                    = llm_fixture(arch);
        f.num_experts        = 8;
        f.first_dense_layers = 1;
        f.num_shared_experts = 1;
        f.image_gate         = arch == "bailing_moe";
    } else if (arch == "qwen3.5") {
        f               = llm_fixture(arch);
        f.num_layers    = 2;
        // Layer 0 uses linear attention and layer 1 the ordinary kind, so one small file holds
        // both.
        f.linear_layers = { 0 };
    }
    return f;
}

// Writes the record as JSON for the reader of the fixture. arch and prefix go in as they are, so
// they must hold no character that JSON would need escaped.
std::string llm_fixture_json(const LLMFixture & f, const std::string & prefix) {
    std::ostringstream o;
    // A bool streamed directly would print as 0 or 1, and JSON needs the words.
    const auto b = [](bool v) { return v ? "true" : "false"; };
    o << "{\"arch\":\"" << f.arch << "\",\"prefix\":\"" << prefix << "\",\"num_layers\":" << f.num_layers
      << ",\"hidden_size\":" << f.hidden_size << ",\"intermediate_size\":" << f.intermediate_size
      << ",\"vocab_size\":" << f.vocab_size << ",\"num_heads\":" << f.num_heads
      << ",\"num_kv_heads\":" << f.num_kv_heads << ",\"head_dim\":" << f.head_dim
      << ",\"qkv_bias\":" << b(f.qkv_bias) << ",\"o_proj_bias\":" << b(f.o_proj_bias)
      << ",\"qk_norm\":" << b(f.qk_norm) << ",\"final_norm\":" << b(f.final_norm)
      << ",\"norm_add_one\":" << b(f.norm_add_one) << ",\"output_gate\":" << b(f.output_gate) << ",\"fused_qkv\":" << b(f.fused_qkv)
      << ",\"sinks\":" << b(f.sinks) << ",\"layer_scalar\":" << b(f.layer_scalar) << ",\"sliding_windows\":[";
    for (size_t i = 0; i < f.sliding_windows.size(); ++i) {
        o << (i ? "," : "") << f.sliding_windows[i];
    }
    // layer_end is written resolved: a record with -1 and 3 layers gives 3, so the reader does not
    // need to know the negative form.
    o << "],\"global_head_dim\":" << f.global_head_dim << ",\"global_num_kv_heads\":" << f.global_num_kv_heads
      << ",\"k_eq_v\":" << b(f.k_eq_v) << ",\"layer_begin\":" << f.layer_begin
      << ",\"layer_end\":" << (f.layer_end < 0 ? f.num_layers : f.layer_end) << ",\"embed\":" << b(f.embed)
      << ",\"norm\":" << b(f.norm) << ",\"num_experts\":" << f.num_experts
      << ",\"first_dense_layers\":" << f.first_dense_layers << ",\"moe_intermediate_size\":" << f.moe_intermediate_size
      << ",\"num_shared_experts\":" << f.num_shared_experts << ",\"fused_gate_up\":" << b(f.fused_gate_up)
      << ",\"experts_2d\":" << b(f.experts_2d) << ",\"image_gate\":" << b(f.image_gate) << ",\"linear_layers\":[";
    for (size_t i = 0; i < f.linear_layers.size(); ++i) {
        o << (i ? "," : "") << f.linear_layers[i];
    }
    o << "],\"linear_head_dim\":" << f.linear_head_dim << ",\"linear_key_heads\":" << f.linear_key_heads
      << ",\"linear_value_heads\":" << f.linear_value_heads << ",\"linear_conv_kernel\":" << f.linear_conv_kernel
      << ",\"linear_converted\":" << b(f.linear_converted) << "}";
    return o.str();
}

// -- vision towers --

LLMVisionFixture llm_vision_fixture(int arch) {
    LLMVisionFixture f;
    f.arch = arch;
    // Arch 0 has no learned position table and no deep stack, and stores the patch embedding in
    // two halves. The other branch empties the full-attention list and stores q, k and v apart.
    if (arch == 0) {
        f.patch_size        = 14;
        f.pos_embeddings    = 0;
        f.deepstack         = {};
        f.split_patch_embed = true;
    } else {
        f.fullatt_blocks = {};
        f.separate_qkv   = true;
    }
    return f;
}

// Goes from patch embedding through the blocks to the merger. The arch decides names and biases,
// while the two split flags decide how the patch embedding and the attention projections are
// stored.
std::vector<FixtureTensor> llm_vision_tensors(const LLMVisionFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const std::string v     = prefix + ".visual.";
    const int64_t     H     = f.hidden_size, I = f.intermediate_size, O = f.out_hidden_size;
    const int64_t     P     = f.patch_size, C = f.in_channels;
    // The merger joins merge x merge neighbouring patches into one vector: H 64 and merge 2 give M
    // = 256.
    const int64_t     M     = H * f.merge * f.merge;
    const bool        three = f.arch == 1;
    const auto linear = [&](const std::string & name, int64_t in, int64_t outw) {
        out.push_back({ name + ".weight", { in, outw }, Fill::Weight, f.type });
        out.push_back({ name + ".bias", { outw }, Fill::Bias });
    };
    const auto norm = [&](const std::string & name, int64_t w, bool bias) {
        out.push_back({ name + ".weight", { w }, Fill::NormOne });
        if (bias) {
            out.push_back({ name + ".bias", { w }, Fill::Bias });
        }
    };
    if (f.split_patch_embed) {
        // The last value is the fan-in for the fill. Each half counts both frames, as the halves'
        // outputs are summed: patch 14 and 3 channels give 14 * 14 * 3 * 2 = 1176. Counting one
        // frame would make the filled weights too large.
        out.push_back({ v + "patch_embed.proj.0.weight", { P, P, C, H }, Fill::Fan, f.type, P * P * C * 2 });
        out.push_back({ v + "patch_embed.proj.1.weight", { P, P, C, H }, Fill::Fan, f.type, P * P * C * 2 });
        if (three) {
            // In the split form the bias sits directly under patch_embed, as it belongs to neither
            // half; the joined form keeps it under proj.
            out.push_back({ v + "patch_embed.bias", { H }, Fill::Bias });
        }
    } else {
        // The last dimension folds C and H together, so the fan-in cannot be read off the shape
        // and is passed along. With temporal_patch 2 it equals the split form's.
        out.push_back({ v + "patch_embed.proj.weight", { P, P, f.temporal_patch, C * H }, Fill::Fan, f.type,
                        P * P * f.temporal_patch * C });
        if (three) {
            out.push_back({ v + "patch_embed.proj.bias", { H }, Fill::Bias });
        }
    }
    if (three && f.pos_embeddings > 0) {
        out.push_back({ v + "pos_embed.weight", { H, f.pos_embeddings }, Fill::Bias });
    }
    for (int i = 0; i < f.num_layers; ++i) {
        const std::string b = v + "blocks." + std::to_string(i) + ".";
        norm(b + "norm1", H, three);
        norm(b + "norm2", H, three);
        // Joined or apart, the values are the same in number: qkv is 3 * H wide, the separate
        // projections H each.
        if (f.separate_qkv) {
            linear(b + "attn.q_proj", H, H);
            linear(b + "attn.k_proj", H, H);
            linear(b + "attn.v_proj", H, H);
        } else {
            linear(b + "attn.qkv", H, 3 * H);
        }
        linear(b + "attn.proj", H, H);
        if (three) {
            linear(b + "mlp.linear_fc1", H, I);
            linear(b + "mlp.linear_fc2", I, H);
        } else {
            linear(b + "mlp.gate_proj", H, I);
            linear(b + "mlp.up_proj", H, I);
            linear(b + "mlp.down_proj", I, H);
        }
    }
    if (three) {
        // This norm runs before the patches are joined, so it is H wide. The deep-stack mergers
        // normalise after joining and need M.
        norm(v + "merger.norm", H, true);
        linear(v + "merger.linear_fc1", M, M);
        linear(v + "merger.linear_fc2", M, O);
        // The mergers are numbered by their place in the list, not by the block they tap: { 5, 11
        // } gives deepstack_merger_list.0 and .1.
        for (size_t k = 0; k < f.deepstack.size(); ++k) {
            const std::string d = v + "deepstack_merger_list." + std::to_string(k) + ".";
            norm(d + "norm", M, true);
            linear(d + "linear_fc1", M, M);
            linear(d + "linear_fc2", M, O);
        }
    } else {
        norm(v + "merger.ln_q", H, false);
        linear(v + "merger.mlp.0", M, M);
        linear(v + "merger.mlp.2", M, O);
    }
    return out;
}

// The prefix written here already includes ".visual.", unlike the text JSON, which gives the bare
// prefix.
std::string llm_vision_fixture_json(const LLMVisionFixture & f, const std::string & prefix) {
    std::ostringstream o;
    const auto b    = [](bool v) { return v ? "true" : "false"; };
    const auto ints = [&](const auto & list) {
        std::string s = "[";
        for (int i : list) {
            // s starts as "[", so a length above 1 means an entry is already there and a comma is
            // due. An empty list gives "[]".
            s += (s.size() > 1 ? "," : "") + std::to_string(i);
        }
        return s + "]";
    };
    o << "{\"prefix\":\"" << prefix << ".visual.\",\"arch\":" << f.arch << ",\"num_layers\":" << f.num_layers
      << ",\"hidden_size\":" << f.hidden_size << ",\"intermediate_size\":" << f.intermediate_size
      << ",\"num_heads\":" << f.num_heads << ",\"out_hidden_size\":" << f.out_hidden_size
      << ",\"patch_size\":" << f.patch_size << ",\"temporal_patch_size\":" << f.temporal_patch
      << ",\"spatial_merge_size\":" << f.merge << ",\"in_channels\":" << f.in_channels
      << ",\"window_size\":" << f.window_size << ",\"num_position_embeddings\":" << f.pos_embeddings
      << ",\"fullatt_block_indexes\":" << ints(f.fullatt_blocks)
      << ",\"deepstack_visual_indexes\":" << ints(f.deepstack) << ",\"split_patch_embed\":" << b(f.split_patch_embed)
      << ",\"separate_qkv\":" << b(f.separate_qkv) << "}";
    return o.str();
}

FixtureFile llm_qwen_image_21_vision_file() {
    const std::string prefix = "text_encoders.llm";
    // the heads detection gives a four-layer Qwen3-VL, an embedding row for
    // every Qwen2 id
    LLMFixture text   = llm_fixture("qwen3vl");
    text.num_heads    = 32;
    text.num_kv_heads = 8;
    text.head_dim     = 128;
    text.vocab_size   = 151936;
    LLMVisionFixture tower = llm_vision_fixture(1);
    // The merger's output goes in among the token embeddings, so it must have the language model's
    // width.
    tower.out_hidden_size    = text.hidden_size;
    // detection keeps a deep-stack list only for the released block counts
    tower.deepstack = {};
    FixtureFile file;
    file.file_name = "qwen-image-2.1-te-vision.safetensors";
    file.tensors   = llm_text_tensors(text, prefix);
    // The temporary list lives until the loop ends, so its records can be moved out. The text
    // names sit under ".model." and the tower's under ".visual.", so the two do not collide.
    for (FixtureTensor & t : llm_vision_tensors(tower, prefix)) {
        file.tensors.push_back(std::move(t));
    }
    file.seed        = 84;
    file.config_json = "{\"text\":" + llm_fixture_json(text, prefix) + ",\"vision\":" +
                       llm_vision_fixture_json(tower, prefix) + "}";
    return file;
}

// Builds one set per architecture, plus the expert variants, the staged encoder, both vision
// towers and the joined text and vision file. Each file's tensors and JSON come from the same
// record and prefix.
std::vector<FixtureSet> llm_fixture_sets() {
    std::vector<FixtureSet> sets;
    const std::string prefix = "text_encoders.llm";
    for (const std::string & arch : llm_fixture_archs()) {
        const LLMFixture f = llm_fixture(arch);
        FixtureFile      file;
        file.file_name   = "llm-" + arch + ".safetensors";
        file.tensors     = llm_text_tensors(f, prefix);
        file.seed        = 80;
        file.config_json = llm_fixture_json(f, prefix);
        sets.push_back({ "llm-" + arch, { file } });
    }
    for (const std::string & arch : llm_expert_fixture_archs()) {
        const LLMFixture f = llm_expert_fixture(arch);
        FixtureFile      file;
        // The suffix is needed because llada2_moe, bailing_moe and qwen3.5 stand in both lists;
        // without it their files and sets would share a name.
        file.file_name   = "llm-" + arch + "-experts.safetensors";
        file.tensors     = llm_text_tensors(f, prefix);
        file.seed        = 81;
        file.config_json = llm_fixture_json(f, prefix);
        sets.push_back({ "llm-" + arch + "-experts", { file } });
    }
    sets.push_back({ "llm-flux2-klein", llm_flux2_klein_files() });
    // The two values are the arch numbers that llm_vision_fixture and llm_vision_tensors branch
    // on.
    for (int arch : { 0, 1 }) {
        const LLMVisionFixture f = llm_vision_fixture(arch);
        FixtureFile            file;
        file.file_name   = "llm-vision-" + std::to_string(arch) + ".safetensors";
        file.tensors     = llm_vision_tensors(f, prefix);
        file.seed        = 85;
        file.config_json = llm_vision_fixture_json(f, prefix);
        sets.push_back({ "llm-vision-" + std::to_string(arch), { file } });
    }
    sets.push_back({ "qwen-image-2.1-te-vision", { llm_qwen_image_21_vision_file() } });
    return sets;
}

// -- the staged flux2-klein text encoder --

LLMFixture llm_flux2_klein_fixture() {
    // The base record brings the query and key norms; its head width of 256 is replaced by 128
    // below. Queries are then 16 * 128 = 2048 wide, keys and values 8 * 128 = 1024.
    LLMFixture f   = llm_fixture("qwen3");
    f.num_layers   = 28;
    f.num_heads    = 16;
    f.num_kv_heads = 8;
    f.head_dim     = 128;
    f.vocab_size   = 151936;
    return f;
}

// Writes the whole encoder and then the same encoder in three parts, so that a staged load can be
// compared with a single one. The parts together list the same tensors as the whole file.
std::vector<FixtureFile> llm_flux2_klein_files() {
    const std::string prefix = "text_encoders.llm";
    const LLMFixture  whole  = llm_flux2_klein_fixture();
    std::vector<FixtureFile> files;
    const auto add = [&](const LLMFixture & f, const std::string & name) {
        FixtureFile file;
        file.file_name   = name + ".safetensors";
        file.tensors     = llm_text_tensors(f, prefix);
        file.seed        = 83;
        file.config_json = llm_fixture_json(f, prefix);
        files.push_back(std::move(file));
    };
    add(whole, "llm-flux2-klein");
    // Each part runs from one cut up to, but not including, the next: 0 to 8, 9 to 17 and 18 to
    // 27. The last cut must equal num_layers, or layers would be missing or surplus.
    const int cuts[4] = { 0, 9, 18, 28 };
    for (int i = 0; i < 3; ++i) {
        // A copy of the whole record, so num_layers stays 28 in each part and just the layer range
        // and the two flags differ.
        LLMFixture part  = whole;
        part.layer_begin = cuts[i];
        part.layer_end   = cuts[i + 1];
        // The embedding belongs to the first part and the final norm to the last; the middle part
        // has layers alone.
        part.embed       = i == 0;
        part.norm        = i == 2;
        add(part, "llm-flux2-klein-" + std::to_string(cuts[i]) + "-" + std::to_string(cuts[i + 1]));
    }
    return files;
}

} // namespace dv_fixture
