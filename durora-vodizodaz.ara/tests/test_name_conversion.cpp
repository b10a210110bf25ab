// Tensor-name conversion: the name-map primitives, the separator and ESRGAN
// conversions and the conversion entry, checked against hand-worked names
// (one table), plus the names no rule touches for every model family and the
// component predicates. The family converters' own rows are in
// test_name_conversion_families.cpp; the few rows here that reach one show
// its result.
#include "name_conversion.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_map>

namespace test_name_conversion {

using Convert = std::function<std::string(const std::string &)>;

// Fixes the version so that the conversion entry takes one argument and fits the same table as the
// primitives. The version can change the result for one and the same name:
// "ip_adapter.1.to_k_ip.weight" goes to input block 1 under SD1 but to input block 4 under SDXL,
// and "te1.foo" goes to cond_stage_model under SDXL but to text_encoders.clip_l under Flux.
// VERSION_COUNT stands for no known version in these rows.
Convert entry(ModelVersion v) {
    return [v](const std::string & n) { return convert_tensor_name(n, v); };
}

// Calls the separator step by itself, without the root and LoRA rules of the entry. Underscores
// become dots except inside protected words: "unet_down_blocks_0_attentions_0_proj_in" keeps
// down_blocks and proj_in whole and splits everywhere else. "text_encoder_2" has no protected word
// and falls apart into "text.encoder.2". For the lokr words the dot in front is part of the match,
// so "x.lokr_w1" stays whole while "x_lokr_w1" becomes "x.lokr.w1".
Convert sep() {
    return [](const std::string & n) { return convert_sep_to_dot(n); };
}

// Calls the ESRGAN step by itself, so its rows do not depend on a version. Dense block names lose
// the inner index and get a lower-case block name: "model.1.sub.23.RDB3.conv5.0.bias" becomes
// "body.23.rdb3.conv5.bias". Block numbers are known up to 63, and a name with 64 comes back
// unchanged.
Convert esrgan() {
    return [](const std::string & n) { return convert_esrgan_tensor_name(n); };
}

// Wraps the rewriting that may match anywhere in a name. The pairs run in list order on the string
// as it stands by then, and each replaces one occurrence at most, the first:
// "a.attention.x.attention.y" keeps its second "attention.".
Convert name_map(NameMap m) {
    // The map is captured by value because table rows pass temporaries, which are gone by the time
    // the loop calls the function. A reference would dangle.
    return [m](const std::string & n) {
        // The replacement works in place and the input is const, so it needs a copy.
        std::string s = n;
        replace_with_name_map(s, m);
        return s;
    };
}

// Wraps the prefix replacement over an ordered list. Unlike the name map it looks only at the
// start of the name and stops after one pair, so a replacement is not rewritten by a later pair. A
// name equal to the whole key still matches: "model.0." becomes "conv_first.".
Convert prefix_list(NameMap m) {
    return [m](const std::string & n) {
        std::string s = n;
        replace_with_prefix_map(s, m);
        return s;
    };
}

// The same replacement through the overload for a hash map. A hash map has no dependable order, so
// the keys in these rows are chosen so that no two of them can begin the same name; "x." and "q."
// are such a pair. Overlapping keys belong in the ordered list, where the outcome is defined.
Convert prefix_hash(std::unordered_map<std::string, std::string> m) {
    return [m](const std::string & n) {
        std::string s = n;
        replace_with_prefix_map(s, m);
        return s;
    };
}

// One row of the table: a converter with its settings already bound, an input name and the exact
// name expected. Since the binding is part of the row, primitives and version-dependent
// conversions can stand side by side and run through one loop.
struct NameCase {
    // Printed when the row fails, so it should state the rule that the row checks.
    const char * what;
    Convert      convert;
    std::string  in;
    std::string  out;
};

TEST(NameConversion, WorkedExamples) {
    // The order of the pairs matters. "layers.0.attention.dense.weight" first becomes
    // "layers.0.self_attn.dense.weight", and only then does the second key occur in it, giving
    // "layers.0.self_attn.o_proj.weight". With the pairs swapped, the second step would find
    // nothing to replace.
    const NameMap chained = { { "attention.", "self_attn." }, { "self_attn.dense.", "self_attn.o_proj." } };
    // The first key is a prefix of the second, so both match "a.b.c". The expected "X.b.c" shows
    // that list order decides, not the longer key, which would have given "Y.c". A list with
    // overlapping keys must therefore put the longer one first if that one is to win.
    const NameMap both    = { { "a.", "X." }, { "a.b.", "Y." } };
    // The groups go from the primitives to the whole entry. In the LoRA rows several rules meet:
    // for "lora.unet.x.lora_up.weight" the root "unet." becomes "model.diffusion_model.", "weight"
    // joins the layer name and the role moves to the end, giving
    // "lora.model.diffusion_model.x.weight.lora_up". Many rows come in pairs that differ in one
    // point, such as the version or a leading dot, so that both sides of a condition are held.
    // When a rule changes, look for the partner of the failing row as well.
    const std::vector<NameCase> cases = {
        // primitives
        { "name map replaces the first occurrence only", name_map({ { "attention.", "self_attn." } }),
          "a.attention.x.attention.y", "a.self_attn.x.attention.y" },
        { "a later pair rewrites an earlier replacement", name_map(chained), "layers.0.attention.dense.weight",
          "layers.0.self_attn.o_proj.weight" },
        { "name map without a match", name_map(chained), "layers.0.mlp.weight", "layers.0.mlp.weight" },
        { "name map on an empty name", name_map(chained), "", "" },
        { "prefix list: the first matching pair alone", prefix_list(both), "a.b.c", "X.b.c" },
        { "prefix list: the key must begin the name", prefix_list(both), "z.a.b", "z.a.b" },
        { "prefix list on an empty name", prefix_list(both), "", "" },
        { "prefix list: a name equal to a key", prefix_list({ { "model.0.", "conv_first." } }), "model.0.",
          "conv_first." },
        { "prefix hash: a name equal to a key", prefix_hash({ { "model.0.", "conv_first." } }), "model.0.",
          "conv_first." },
        { "prefix hash: the rest is kept", prefix_hash({ { "x.", "yy." }, { "q.", "r." } }), "x.a.b", "yy.a.b" },
        { "prefix hash without a match", prefix_hash({ { "x.", "yy." } }), "xa.b", "xa.b" },

        // separators
        { "unet path", sep(), "unet_down_blocks_0_attentions_0_proj_in.weight.lora_down",
          "unet.down_blocks.0.attentions.0.proj_in.weight.lora_down" },
        { "text-encoder path", sep(), "te_text_model_encoder_layers_0_self_attn_q_proj.weight.lora_up",
          "te.text_model.encoder.layers.0.self_attn.q_proj.weight.lora_up" },
        { "up_block covers up_blocks", sep(),
          "unet_up_blocks_1_attentions_0_transformer_blocks_0_attn1_to_out_0.weight.alpha",
          "unet.up_blocks.1.attentions.0.transformer_blocks.0.attn1.to_out.0.weight.alpha" },
        { "overlapping protected words", sep(), "transformer_single_transformer_blocks_0_proj_mlp.weight.lora_down",
          "transformer.single_transformer_blocks.0.proj_mlp.weight.lora_down" },
        { "wi_0 keeps its underscore", sep(), "te3_encoder_block_0_layer_1_DenseReluDense_wi_0.weight.lora_down",
          "te3.encoder.block.0.layer.1.DenseReluDense.wi_0.weight.lora_down" },
        { "no underscores", sep(), "a.b.c", "a.b.c" },
        { "no protected word", sep(), "text_encoder_2", "text.encoder.2" },
        { "lokr words need a leading dot", sep(), "x_lokr_w1", "x.lokr.w1" },
        { "lokr after a dot", sep(), "x.lokr_w1", "x.lokr_w1" },
        { "every occurrence of a word", sep(), "proj_in_proj_in", "proj_in.proj_in" },

        // ESRGAN
        { "first conv", esrgan(), "model.0.weight", "conv_first.weight" },
        { "dense block conv", esrgan(), "model.1.sub.23.RDB3.conv5.0.bias", "body.23.rdb3.conv5.bias" },
        { "trunk conv", esrgan(), "model.1.sub.23.weight", "conv_body.weight" },
        { "trunk conv, block 0", esrgan(), "model.1.sub.0.bias", "conv_body.bias" },
        { "trunk conv, block 63", esrgan(), "model.1.sub.63.weight", "conv_body.weight" },
        { "block beyond 63", esrgan(), "model.1.sub.64.RDB1.conv1.0.weight", "model.1.sub.64.RDB1.conv1.0.weight" },
        { "no model.9.", esrgan(), "model.9.weight", "model.9.weight" },
        { "last conv of the four-times head", esrgan(), "model.10.bias", "conv_last.bias" },
        { "model.1.bias is no key", esrgan(), "model.1.bias", "model.1.bias" },
        { "two-times upsampling", esrgan(), "model.6.weight", "conv_up2.weight" },

        // the entry: upscaler and image-prompt adapter
        { "ESRGAN alone applies", entry(VERSION_ESRGAN), "model.1.sub.5.RDB1.conv2.0.weight",
          "body.5.rdb1.conv2.weight" },
        { "ESRGAN: no LoRA handling", entry(VERSION_ESRGAN), "lora.lora_unet_x.alpha", "lora.lora_unet_x.alpha" },
        { "ESRGAN: no root prefixes", entry(VERSION_ESRGAN), "vae.x", "vae.x" },
        { "image projection, SD1", entry(VERSION_SD1), "image_proj.proj.weight", "ip_adapter.image_proj.proj.weight" },
        { "image projection, SDXL", entry(VERSION_SDXL), "image_proj.proj.weight",
          "ip_adapter.image_proj.proj.weight" },
        { "image projection, no version", entry(VERSION_COUNT), "image_proj.proj.weight",
          "ip_adapter.image_proj.proj.weight" },
        { "adapter index 1, SD1", entry(VERSION_SD1), "ip_adapter.1.to_k_ip.weight",
          "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn2.to_k_ip.weight" },
        { "adapter index 1, SDXL", entry(VERSION_SDXL), "ip_adapter.1.to_k_ip.weight",
          "model.diffusion_model.input_blocks.4.1.transformer_blocks.0.attn2.to_k_ip.weight" },
        { "adapter index 139, SDXL", entry(VERSION_SDXL), "ip_adapter.139.to_v_ip.weight",
          "model.diffusion_model.middle_block.1.transformer_blocks.9.attn2.to_v_ip.weight" },
        { "adapter index 31, SD1 inpaint", entry(VERSION_SD1_INPAINT), "ip_adapter.31.to_v_ip.weight",
          "model.diffusion_model.middle_block.1.transformer_blocks.0.attn2.to_v_ip.weight" },
        { "adapter index 5, SDXL SSD1B: second run", entry(VERSION_SDXL_SSD1B), "ip_adapter.5.to_k_ip.weight",
          "model.diffusion_model.input_blocks.5.1.transformer_blocks.0.attn2.to_k_ip.weight" },
        { "adapter: further parts dropped", entry(VERSION_SD1), "ip_adapter.3.to_k_ip.weight.extra",
          "model.diffusion_model.input_blocks.2.1.transformer_blocks.0.attn2.to_k_ip.weight" },
        { "adapter: leading digits", entry(VERSION_SD1), "ip_adapter.3x.to_k_ip.weight",
          "model.diffusion_model.input_blocks.2.1.transformer_blocks.0.attn2.to_k_ip.weight" },
        { "adapter: even index unknown", entry(VERSION_SD1), "ip_adapter.2.to_k_ip.weight",
          "ip_adapter.2.to_k_ip.weight" },
        { "adapter: index 139 is not SD1's", entry(VERSION_SD1), "ip_adapter.139.to_k_ip.weight",
          "ip_adapter.139.to_k_ip.weight" },
        { "adapter: three parts", entry(VERSION_SD1), "ip_adapter.1.weight", "ip_adapter.1.weight" },
        { "adapter: huge index", entry(VERSION_SD1), "ip_adapter.99999999999999999999999.a.b",
          "ip_adapter.99999999999999999999999.a.b" },

        // the entry: LoRA names
        { "separator-style UNet LoRA", entry(VERSION_SD1),
          "lora.lora_unet_down_blocks_0_attentions_0_proj_in.lora_down.weight",
          "lora.model.diffusion_model.input_blocks.1.1.proj_in.weight.lora_down" },
        { "diffusers transformer LoRA", entry(VERSION_FLUX), "lora.transformer_blocks.0.attn.to_q.lora_A.weight",
          "lora.model.diffusion_model.double_blocks.0.img_attn.qkv.weight.lora_down" },
        { "single blocks get the transformer root", entry(VERSION_FLUX),
          "lora.single_transformer_blocks.3.proj_mlp.lora_B.weight",
          "lora.model.diffusion_model.single_blocks.3.linear1.weight.3.lora_up" },
        { "lycoris names are separated at any version", entry(VERSION_FLUX),
          "lora.lycoris_te_text_model_encoder_layers_0_mlp_fc1.alpha",
          "lora.cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight.alpha" },
        { "a separator head is separated at any version", entry(VERSION_FLUX),
          "lora.te_text_model_encoder_layers_0_mlp_fc1.alpha",
          "lora.cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight.alpha" },
        { "no separation past the UNet families", entry(VERSION_FLUX), "lora.foo_bar.alpha",
          "lora.foo_bar.weight.alpha" },
        { "UNet families always separate", entry(VERSION_SDXL), "lora.foo_bar.alpha", "lora.foo.bar.weight.alpha" },
        { "processor removed", entry(VERSION_FLUX),
          "lora.transformer.transformer_blocks.0.attn.processor.to_q.lora_A.weight",
          "lora.model.diffusion_model.double_blocks.0.img_attn.qkv.weight.lora_down" },
        { "bare diffusers UNet LoRA", entry(VERSION_FLUX), "lora.down_blocks.0.attentions.0.proj_in.lora.down.weight",
          "lora.model.diffusion_model.down_blocks.0.attentions.0.proj_in.weight.lora_down" },
        { "bare UNet head only for LoRA", entry(VERSION_FLUX), "down_blocks.0.attentions.0.proj_in.weight",
          "down_blocks.0.attentions.0.proj_in.weight" },
        { "underscore role suffix", entry(VERSION_FLUX), "lora.unet.x_lora.up.weight",
          "lora.model.diffusion_model.x.weight.lora_up" },
        { "mid role", entry(VERSION_FLUX), "lora.unet.x.lora_mid.weight",
          "lora.model.diffusion_model.x.weight.lora_mid" },
        { "adapter default role", entry(VERSION_FLUX), "lora.unet.x.lora_B.default.weight",
          "lora.model.diffusion_model.x.weight.lora_up" },
        { "bare lora_A", entry(VERSION_FLUX), "lora.unet.x.lora_A", "lora.model.diffusion_model.x.weight.lora_down" },
        { "lora_linear is an alpha", entry(VERSION_FLUX), "lora.unet.x.lora_linear",
          "lora.model.diffusion_model.x.weight.alpha" },
        { "scale role", entry(VERSION_FLUX), "lora.unet.x.scale", "lora.model.diffusion_model.x.weight.scale" },
        { "weight difference", entry(VERSION_FLUX), "lora.unet.x.diff", "lora.model.diffusion_model.x.weight.diff" },
        { "bias difference", entry(VERSION_FLUX), "lora.unet.x.diff_b", "lora.model.diffusion_model.x.bias.diff" },
        { "LoHa factor", entry(VERSION_SD1), "lora.lycoris_unet_down_blocks_0_proj_in.hada_w1_a",
          "lora.model.diffusion_model.down_blocks.0.proj_in.weight.hada_w1_a" },
        { "LoKr factor", entry(VERSION_SD1), "lora.lycoris_unet_down_blocks_0_proj_in.lokr_w2_b",
          "lora.model.diffusion_model.down_blocks.0.proj_in.weight.lokr_w2_b" },
        { "lora.lora. prefix", entry(VERSION_FLUX), "lora.lora.unet.x.lora_up.weight",
          "lora.model.diffusion_model.x.weight.lora_up" },
        { "lora.lycoris. prefix is not lycoris-style", entry(VERSION_FLUX), "lora.lycoris.foo_bar.alpha",
          "lora.foo_bar.weight.alpha" },

        // the entry: roots
        { "second text encoder", entry(VERSION_SDXL), "text_encoder.2.foo", "cond_stage_model.1.transformer.foo" },
        { "first text encoder", entry(VERSION_SDXL), "text_encoder.foo", "cond_stage_model.transformer.foo" },
        { "a diffusers folder's second encoder", entry(VERSION_SDXL), "te.1.text_model.final_layer_norm.weight",
          "cond_stage_model.1.transformer.text_model.final_layer_norm.weight" },
        { "its projection", entry(VERSION_SDXL), "te.1.text_projection.weight",
          "cond_stage_model.1.transformer.text_model.text_projection" },
        { "a diffusers folder's first encoder", entry(VERSION_SDXL), "te.text_model.final_layer_norm.weight",
          "cond_stage_model.transformer.text_model.final_layer_norm.weight" },
        { "open_clip embedder", entry(VERSION_SDXL), "conditioner.embedders.0.open_clip.foo", "cond_stage_model.foo" },
        { "second embedder", entry(VERSION_SDXL), "conditioner.embedders.1.foo", "cond_stage_model.1.foo" },
        { "te1 under a UNet family", entry(VERSION_SDXL), "te1.foo", "cond_stage_model.transformer.foo" },
        { "te1 under Flux", entry(VERSION_FLUX), "te1.foo", "text_encoders.clip_l.transformer.foo" },
        { "te1 under Ovis", entry(VERSION_OVIS_IMAGE), "te1.foo", "text_encoders.clip_l.transformer.foo" },
        { "te1 under SD3", entry(VERSION_SD3), "te1.foo", "cond_stage_model.transformer.foo" },
        { "te3", entry(VERSION_SD3), "te3.foo", "text_encoders.t5xxl.transformer.foo" },
        { "clip_l under a UNet family", entry(VERSION_SDXL_SSD1B), "clip_l.foo", "cond_stage_model.transformer.foo" },
        { "clip_l otherwise", entry(VERSION_SVD), "clip_l.foo", "text_encoders.clip_l.transformer.foo" },
        { "clip_g under a UNet family", entry(VERSION_SD1), "clip_g.foo", "cond_stage_model.1.transformer.foo" },
        { "clip_g otherwise", entry(VERSION_COUNT), "clip_g.foo", "text_encoders.clip_g.transformer.foo" },
        { "text embedding projection: the longer key", entry(VERSION_FLUX),
          "text_encoders.llm.text_embedding_projection.weight", "text_embedding_projection.weight" },
        { "tiny autoencoder", entry(VERSION_SDXS_512_DS), "first_stage_model.decoder.conv_in.weight",
          "tae.decoder.conv_in.weight" },
        { "tiny autoencoder from vae.", entry(VERSION_SDXS_09), "vae.decoder.conv_in.weight",
          "tae.decoder.conv_in.weight" },
        { "autoencoder of SD1", entry(VERSION_SD1), "first_stage_model.decoder.conv_in.weight",
          "first_stage_model.decoder.conv_in.weight" },
        { "vae. becomes first_stage_model.", entry(VERSION_SD1), "vae.x", "first_stage_model.x" },
        { "unet. root", entry(VERSION_SD1), "unet.x", "model.diffusion_model.x" },
        { "diffusion_model. root", entry(VERSION_FLUX), "diffusion_model.x", "model.diffusion_model.x" },
        { "the runtime root is kept", entry(VERSION_FLUX), "model.diffusion_model.x", "model.diffusion_model.x" },
        { "vision tower under Qwen Image 2.1", entry(VERSION_QWEN_IMAGE_2_1),
          "text_encoders.llm.model.visual.blocks.0.attn.qkv.weight",
          "text_encoders.llm.visual.blocks.0.attn.qkv.weight" },
        { "vision tower under Mage Flow", entry(VERSION_MAGE_FLOW), "text_encoders.llm.model.visual.x",
          "text_encoders.llm.visual.x" },
        { "vision tower kept elsewhere", entry(VERSION_QWEN_IMAGE), "text_encoders.llm.model.visual.x",
          "text_encoders.llm.model.visual.x" },
        { "MOSS-Image layer names", entry(VERSION_MOSS_IMAGE), "text_encoders.llm.blk.3.ssm_a",
          "text_encoders.llm.model.layers.3.linear_attn.A" },
        { "MOSS-Image attention", entry(VERSION_MOSS_IMAGE), "text_encoders.llm.blk.3.attn_qkv.weight",
          "text_encoders.llm.model.layers.3.linear_attn.in_proj_qkv.weight" },
        { "MOSS-Image: the dt bias before ssm_a", entry(VERSION_MOSS_IMAGE), "text_encoders.llm.blk.1.ssm_dt.bias",
          "text_encoders.llm.model.layers.1.linear_attn.dt_bias" },
        { "layer names only for MOSS-Image", entry(VERSION_FLUX), "text_encoders.llm.blk.3.ssm_a",
          "text_encoders.llm.model.layers.3.ssm_a" },
        { "control-model wrapper", entry(VERSION_SD1), "control_model.input_blocks.0.0.weight",
          "input_blocks.0.0.weight" },
        { "control-model wrapper alone", entry(VERSION_SD1), "control_model.", "" },
        { "scale weights", entry(VERSION_FLUX), "a.b.scale_weight", "a.b.weight_scale" },
        { "LoRA names get the generic map too", entry(VERSION_FLUX), "lora.unet.a.scale_weight.lora_A.weight",
          "lora.model.diffusion_model.a.weight_scale.weight.lora_down" },
    };
    // The rows are independent, because converters work on copies and keep no state between calls
    // here. A new row can go anywhere in the table.
    for (const NameCase & c : cases) {
        // EXPECT keeps the loop going after a mismatch, so one run lists all the rows that a
        // changed rule affects. The input name is added to the message because the comparison
        // itself prints only the converted and the expected name.
        EXPECT_EQ(c.convert(c.in), c.out) << c.what << ": " << c.in;
    }
}

// Names outside the rules must come back unchanged. A tensor that the loader knows under its
// stored name would otherwise be renamed by accident, for instance when a new rule matches too
// broadly.
TEST(NameConversion, UnknownNamesPassEveryVersion) {
    // The upper bound is included on purpose: VERSION_COUNT is also passed to the entry, as the
    // value for an unknown version, and has to be handled like the others. A version added to the
    // enumeration before it is covered without a change here.
    for (int v = 0; v <= VERSION_COUNT; ++v) {
        // Several of these are near misses. "lora" and "loraunet.x" begin like a LoRA name but
        // lack the dot after "lora", so no LoRA rule may take them. "model.11.weight" is one past
        // the "model.10." key of the ESRGAN map and must pass even under that version. The empty
        // name checks that nothing reads past its end or puts a root in front of it.
        for (const char * name : { "foo.bar", "", "lora", "loraunet.x", "model.11.weight" }) {
            // The cast turns the loop counter back into the enumeration. The version number in the
            // message is what identifies a failure, since the same five names recur for all of
            // them.
            EXPECT_EQ(convert_tensor_name(name, (ModelVersion) v), name) << "version " << v;
        }
    }
}

// The three predicates sort a name by its root into text encoder, diffusion model or autoencoder.
// No row expects more than one of them to be true, and a name may match none.
TEST(NameConversion, ComponentPredicates) {
    struct Case {
        const char * name;
        // The order of the flags is the order of the values in the rows below: text encoder,
        // diffusion model, autoencoder. Swapping two of them here would change the meaning of the
        // table without a compile error.
        bool         cond, diffusion, first_stage;
    };
    // One leading "lora." is allowed for and no more: "lora.model.diffusion_model.x" counts as
    // diffusion, but "lora.lora.model.diffusion_model.x" matches nothing. The bare
    // "diffusion_model.x" is refused too, although the conversion entry would turn it into
    // "model.diffusion_model.x", so for such names the predicates must be asked after conversion.
    // "vae.x" and "conditioner.embedders.0.x", in contrast, are recognised as they stand.
    const Case cases[] = {
        { "lora.model.diffusion_model.x", false, true, false },
        { "model.diffusion_model.x", false, true, false },
        { "vae.x", false, false, true },
        { "lora.first_stage_model.x", false, false, true },
        { "text_encoders.x", true, false, false },
        { "lora.cond_stage_model.1.x", true, false, false },
        { "conditioner.embedders.0.x", true, false, false },
        { "lora.lora.model.diffusion_model.x", false, false, false },
        { "diffusion_model.x", false, false, false },
        { "", false, false, false },
    };
    // All three predicates are asked about each name, so a root that starts to match a second
    // component fails here as surely as one that stops matching its own.
    for (const Case & c : cases) {
        EXPECT_EQ(is_cond_stage_model_name(c.name), c.cond) << c.name;
        EXPECT_EQ(is_diffusion_model_name(c.name), c.diffusion) << c.name;
        EXPECT_EQ(is_first_stage_model_name(c.name), c.first_stage) << c.name;
    }
}

} // namespace test_name_conversion
