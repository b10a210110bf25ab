// Text encoders and vision towers under the runtime's text-encoder names.
//
// Encoders arrive as open_clip checkpoints ("model.transformer.resblocks.N"),
// as CLIP and T5 checkpoints already in the runtime naming, and as GGUF files
// whose short block names ("blk.", "attn_q.", "ffn_up.") belong to the GGUF
// ecosystem. The dispatch chooses a table by a plain substring test on the
// name ("t5xxl" before "llm", everything else is CLIP); the tables are name
// maps, so their order matters: a later pair may rewrite what an earlier one
// wrote, and some rows are placed to catch another row's output.
#include "name_conversion.h"

#include "core/util.h"

#include <string>
#include <unordered_map>

namespace {

using WholeNameMap = std::unordered_map<std::string, std::string>;

const NameMap & t5_name_map() {
    static const NameMap m = {
        { "enc.", "encoder." },
        { "blk.", "block." },
        { "output_norm.", "final_layer_norm." },
        { "attn_q.", "layer.0.SelfAttention.q." },
        { "attn_k.", "layer.0.SelfAttention.k." },
        { "attn_v.", "layer.0.SelfAttention.v." },
        { "attn_o.", "layer.0.SelfAttention.o." },
        { "attn_norm.", "layer.0.layer_norm." },
        { "ffn_norm.", "layer.1.layer_norm." },
        { "ffn_up.", "layer.1.DenseReluDense.wi_1." },
        { "ffn_down.", "layer.1.DenseReluDense.wo." },
        { "ffn_gate.", "layer.1.DenseReluDense.wi_0." },
        { "attn_rel_b.", "layer.0.SelfAttention.relative_attention_bias." },
        { "token_embd.", "shared." },
    };
    return m;
}

// "attn_sinks.weight" goes whole: the sinks are a raw tensor without a
// ".weight" in the runtime.
const NameMap & llm_name_map() {
    static const NameMap m = {
        { "attn_sinks.weight", "self_attn.sinks" },
        { "token_embd.", "model.embed_tokens." },
        { "blk.", "model.layers." },
        { "attn_q.", "self_attn.q_proj." },
        { "attn_k.", "self_attn.k_proj." },
        { "attn_v.", "self_attn.v_proj." },
        { "attn_q_norm.", "self_attn.q_norm." },
        { "attn_k_norm.", "self_attn.k_norm." },
        { "attn_output.", "self_attn.o_proj." },
        { "attn_norm.", "input_layernorm." },
        { "attn_post_norm.", "post_attention_norm." },
        { "ffn_gate_inp.", "mlp.router." },
        { "ffn_gate_exps.", "mlp.experts.gate_proj." },
        { "ffn_up_exps.", "mlp.experts.up_proj." },
        { "ffn_down_exps.", "mlp.experts.down_proj." },
        { "ffn_down.", "mlp.down_proj." },
        { "ffn_gate.", "mlp.gate_proj." },
        { "ffn_up.", "mlp.up_proj." },
        { "ffn_post_norm.", "post_ffw_norm." },
        { "ffn_norm.", "post_attention_layernorm." },
        { "layer_output_scale.weight", "layer_scalar" },
        { "output_norm.", "model.norm." },
    };
    return m;
}

// The second patch kernel "v.patch_embd.weight.1" is first caught by the
// plain kernel's row and then moved by the row after it.
const NameMap & llm_vision_name_map() {
    static const NameMap m = {
        { "mm.", "merger.mlp." },
        { "v.post_ln.", "merger.ln_q." },
        { "v.patch_embd.weight", "patch_embed.proj.0.weight" },
        { "patch_embed.proj.0.weight.1", "patch_embed.proj.1.weight" },
        { "v.patch_embd.weight.1", "patch_embed.proj.1.weight" },
        { "v.blk.", "blocks." },
        { "attn_q.", "attn.q_proj." },
        { "attn_k.", "attn.k_proj." },
        { "attn_v.", "attn.v_proj." },
        { "attn_out.", "attn.proj." },
        { "ffn_down.", "mlp.down_proj." },
        { "ffn_gate.", "mlp.gate_proj." },
        { "ffn_up.", "mlp.up_proj." },
        { "ln1.", "norm1." },
        { "ln2.", "norm2." },
    };
    return m;
}

const NameMap & clip_name_map() {
    static const NameMap m = {
        { "transformer.text_projection.weight", "transformer.text_model.text_projection" },
        { "model.text_projection.weight", "transformer.text_model.text_projection" },
        { "vision_model.visual_projection.weight", "visual_projection.weight" },
    };
    return m;
}

std::string convert_open_clip_to_hf_clip_name(std::string name) {
    static const WholeNameMap open_clip_to_hf_clip_model = {
        { "model.ln_final.bias", "transformer.text_model.final_layer_norm.bias" },
        { "model.ln_final.weight", "transformer.text_model.final_layer_norm.weight" },
        { "model.positional_embedding", "transformer.text_model.embeddings.position_embedding.weight" },
        { "model.token_embedding.weight", "transformer.text_model.embeddings.token_embedding.weight" },
        { "model.text_projection", "transformer.text_model.text_projection" },
        { "model.visual.class_embedding", "transformer.vision_model.embeddings.class_embedding" },
        { "model.visual.conv1.weight", "transformer.vision_model.embeddings.patch_embedding.weight" },
        { "model.visual.ln_post.bias", "transformer.vision_model.post_layernorm.bias" },
        { "model.visual.ln_post.weight", "transformer.vision_model.post_layernorm.weight" },
        { "model.visual.ln_pre.bias", "transformer.vision_model.pre_layernorm.bias" },
        { "model.visual.ln_pre.weight", "transformer.vision_model.pre_layernorm.weight" },
        { "model.visual.positional_embedding", "transformer.vision_model.embeddings.position_embedding.weight" },
        { "model.visual.proj", "transformer.visual_projection.weight" },
    };
    // Some CLIP vision checkpoints spell the pre-norm "pre_layrnorm".
    static const WholeNameMap cond_model_name_map = {
        { "transformer.vision_model.pre_layrnorm.weight", "transformer.vision_model.pre_layernorm.weight" },
        { "transformer.vision_model.pre_layrnorm.bias", "transformer.vision_model.pre_layernorm.bias" },
    };
    // Looked up by what follows the block number. The fused attention
    // projection stays fused.
    static const WholeNameMap open_clip_to_hf_clip_resblock = {
        { "attn.in_proj_bias", "self_attn.in_proj.bias" },
        { "attn.in_proj_weight", "self_attn.in_proj.weight" },
        { "attn.out_proj.bias", "self_attn.out_proj.bias" },
        { "attn.out_proj.weight", "self_attn.out_proj.weight" },
        { "ln_1.bias", "layer_norm1.bias" },
        { "ln_1.weight", "layer_norm1.weight" },
        { "ln_2.bias", "layer_norm2.bias" },
        { "ln_2.weight", "layer_norm2.weight" },
        { "mlp.c_fc.bias", "mlp.fc1.bias" },
        { "mlp.c_fc.weight", "mlp.fc1.weight" },
        { "mlp.c_proj.bias", "mlp.fc2.bias" },
        { "mlp.c_proj.weight", "mlp.fc2.weight" },
    };
    static const NameMap block_prefixes = {
        { "model.transformer.resblocks.", "transformer.text_model.encoder.layers." },
        { "model.visual.transformer.resblocks.", "transformer.vision_model.encoder.layers." },
    };

    if (auto it = open_clip_to_hf_clip_model.find(name); it != open_clip_to_hf_clip_model.end()) {
        name = it->second;
    }
    if (auto it = cond_model_name_map.find(name); it != cond_model_name_map.end()) {
        name = it->second;
    }
    for (const auto & [from, to] : block_prefixes) {
        if (!starts_with(name, from)) {
            continue;
        }
        // The block number is copied as text. A name without a "." after it
        // has no suffix to look up and stays as it is.
        const size_t dot = name.find('.', from.size());
        if (dot == std::string::npos) {
            continue;
        }
        const auto it = open_clip_to_hf_clip_resblock.find(name.substr(dot + 1));
        if (it != open_clip_to_hf_clip_resblock.end()) {
            name = to + name.substr(from.size(), dot - from.size()) + "." + it->second;
        }
    }
    return name;
}

// The mixture-of-experts language-model encoder, after the GGUF names: its
// own attention words, and a ".weight" for expert tensors stored without one.
std::string convert_llada2_moe_te_name(std::string name) {
    static const NameMap name_map = {
        { "model.language_model.word_embeddings.", "model.embed_tokens." },
        { "model.language_model.norm.", "model.norm." },
        { "model.language_model.lm_head.", "lm_head." },
        { "model.language_model.layers.", "model.layers." },
        { "attention.query_key_value.", "self_attn.query_key_value." },
        { "attention.dense.", "self_attn.o_proj." },
        { "attention.query_layernorm.", "self_attn.q_norm." },
        { "attention.key_layernorm.", "self_attn.k_norm." },
    };
    static const char * const bare_expert_params[] = { "mlp.experts.gate_proj", "mlp.experts.up_proj",
                                                        "mlp.experts.down_proj" };
    replace_with_name_map(name, name_map);
    for (const char * param : bare_expert_params) {
        if (ends_with(name, param)) {
            name += ".weight";
            break;
        }
    }
    return name;
}

// The Ming-Image encoder: "attention.dense." becomes "self_attn.dense." by
// the second row and "self_attn.o_proj." by the third.
std::string convert_ming_image_te_name(std::string name) {
    static const NameMap name_map = {
        { "thinker.", "backbone." },
        { "attention.", "self_attn." },
        { "self_attn.dense.", "self_attn.o_proj." },
        { "gate.proj.", "gate." },
    };
    if (name == "llm.query_tokens") {
        name = "llm.query_tokens_dict.16x16";
    }
    replace_with_name_map(name, name_map);
    return name;
}

}  // namespace

std::string convert_cond_stage_model_name(std::string name, const std::string & prefix, ModelVersion version) {
    if (version == VERSION_MING_IMAGE && prefix == "text_encoders." && starts_with(name, "llm.")) {
        name = convert_ming_image_te_name(std::move(name));
    }
    if (contains(name, "t5xxl")) {
        replace_with_name_map(name, t5_name_map());
    } else if (contains(name, "llm")) {
        if (contains(name, "llm.visual")) {
            replace_with_name_map(name, llm_vision_name_map());
        } else {
            replace_with_name_map(name, llm_name_map());
            name = convert_llada2_moe_te_name(std::move(name));
        }
    } else {
        name = convert_open_clip_to_hf_clip_name(std::move(name));
        replace_with_name_map(name, clip_name_map());
    }
    return name;
}

// GGUF vision-tower names, with the whole name: the tables only match inside
// the name, so the root passes through. The deep-stack layers are numbered
// by the tower layer they tap (5, 11, 17 or 8, 16, 24) and land in merger
// slots 0, 1 and 2; here the ".1" kernel row stands before the plain one.
std::string convert_qwen3_vl_vision_name(std::string name) {
    static const NameMap qwen3_vl_deepstack_name_map = {
        { "v.deepstack_merger_list.", "deepstack_merger_list." },
        { "v.deepstack.5.", "deepstack_merger_list.0." },
        { "v.deepstack.8.", "deepstack_merger_list.0." },
        { "v.deepstack.11.", "deepstack_merger_list.1." },
        { "v.deepstack.16.", "deepstack_merger_list.1." },
        { "v.deepstack.17.", "deepstack_merger_list.2." },
        { "v.deepstack.24.", "deepstack_merger_list.2." },
        { "fc1.", "linear_fc1." },
        { "fc2.", "linear_fc2." },
        { "ffn_up.", "linear_fc1." },
        { "ffn_down.", "linear_fc2." },
        { "ffn_norm.", "norm." },
    };
    static const NameMap qwen3_vl_vision_name_map = {
        { "mm.0.", "merger.linear_fc1." },
        { "mm.2.", "merger.linear_fc2." },
        { "v.post_ln.", "merger.norm." },
        { "v.position_embd.weight", "pos_embed.weight" },
        { "v.patch_embd.weight.1", "patch_embed.proj.1.weight" },
        { "v.patch_embd.weight", "patch_embed.proj.0.weight" },
        { "v.patch_embd.bias", "patch_embed.bias" },
        { "v.blk.", "blocks." },
        { "attn_qkv.", "attn.qkv." },
        { "attn_out.", "attn.proj." },
        { "ffn_up.", "mlp.linear_fc1." },
        { "ffn_down.", "mlp.linear_fc2." },
        { "ln1.", "norm1." },
        { "ln2.", "norm2." },
    };
    if (contains(name, "v.deepstack_merger_list.") || contains(name, "v.deepstack.")) {
        replace_with_name_map(name, qwen3_vl_deepstack_name_map);
    } else {
        replace_with_name_map(name, qwen3_vl_vision_name_map);
    }
    return name;
}
