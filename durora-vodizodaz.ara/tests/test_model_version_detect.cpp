// Model version detection over catalogues of names and shapes without any
// data (tests/support/tensor_catalogue.h): one case per rule and per
// decision after the walk, and the ordering cases: the first matching tensor
// in catalogue order decides, within one tensor the earlier rule, and flags
// never end the walk.

#include "model_version_detect.h"

#include "dv_test_support.h"
#include "support/tensor_catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_model_version_detect {

using dv_test::catalogue;
using dv_test::CatalogueEntry;

// Ends in a dot so that bare tensor names can be appended directly. Rows that drop it, or put
// something in front of it like the "x." row, check how much of the full name a rule insists on.
const std::string D = "model.diffusion_model.";

// One row of a test table, filled by position, so adding or reordering fields means touching the
// rows of both tables.
struct Case {
    // Shown in the failure trace. In the DiffusersTransformers test it also selects the row that
    // must report an unread layout, so there the text is part of the check.
    const char *                name;
    // Listed in catalogue order, which can change the answer. An empty shape means that the row
    // gives the tensor by name alone.
    std::vector<CatalogueEntry> tensors;
    // VERSION_COUNT is the expected answer when no version is recognised, as for the empty
    // catalogue.
    ModelVersion                want;
};

// A UNet checkpoint's input convolution with the given input channels.
CatalogueEntry unet_in(int64_t channels) {
    // The channel count is the third dimension here, after the two kernel sizes, with 320 outputs
    // last. In the SDXL and SD 1 rows, 4 stands for the plain model, 8 for pix2pix and 9 for
    // inpainting; the SD 2 rows expect 8 to stay plain SD 2.
    return {D + "input_blocks.0.0.weight", {3, 3, channels, 320}};
}
// The width comes first in the shape and is the only part that varies. The rows expect 1024 to
// lead to the SD 2 family and 768 to SD 1, while 512 gives VERSION_COUNT even with a complete UNet
// beside it.
CatalogueEntry token_embedding(int64_t width) {
    return {"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight", {width, 49408}};
}

// Many neighbouring rows differ by one tensor or one dimension, so a failing row usually points at
// a single rule. When a rule is added or moved, the rows of the versions that share its tensors
// matter as much as its own.
TEST(ModelVersionDetect, EveryRuleAndDecision) {
    // Marks the Flux family without settling the result: followed by a joint_blocks tensor the
    // answer is SD3, and followed by an adaLN_sa_ln tensor it is Ernie.
    const CatalogueEntry double_block = {D + "double_blocks.0.img_attn.qkv.weight", {3072, 9216}};
    // Enough by itself to make the model a Wan one. Rows without a patch embedding check that a
    // missing channel count falls back to plain Wan 2, unless an audio injector makes it S2V.
    const CatalogueEntry wan_block    = {D + "blocks.0.cross_attn.norm_k.weight", {5120}};
    // Tells a full UNet from a reduced one. Taking it away from otherwise equal rows turns SDXL
    // into Vega, SD 1 into SDXS 512 and SD 2 into the tiny UNet.
    const CatalogueEntry mid          = {D + "middle_block.1.proj_in.weight", {640, 640}};
    // Marks the SDXL family. Because its name lies outside the diffusion model prefix, it can be
    // combined with UNet tensors in either naming style.
    const CatalogueEntry second_te    = {"conditioner.embedders.1.model.ln_final.weight", {1280}};
    // Shared by three versions. An input width of 128 beside it means Mage Flow; with 64 it is
    // Qwen Image, or the layered variant when addition_t_embedding is present too.
    const CatalogueEntry img_mod      = {D + "transformer_blocks.0.img_mod.1.weight", {3072, 18432}};
    // Alone this means Z-Image, but LLaDA, Ming and Z-Image L2P carry it as well. Those rows list
    // it first and their own marker second, so they fail if Z-Image is returned as soon as this
    // tensor is seen.
    const CatalogueEntry cap          = {D + "cap_embedder.0.weight", {2560}};
    // Outranks the plain Flux names: with or without double_block the answer is a Flux.2 version.
    const CatalogueEntry flux2_mod    = {D + "double_stream_modulation_img.lin.weight", {3072, 18432}};
    // Blocks count from zero, so index 47 exists only when there are at least 48 of them. With the
    // shared modulation, its presence gives Flux.2 and its absence Flux.2 Klein.
    const CatalogueEntry block_47     = {D + "single_blocks.47.linear1.weight", {3072, 27648}};
    // Here the count under test is the fourth dimension, unlike in unet_in. 147456 selects TI2V
    // and 184320 selects I2V, 5120 stays plain Wan 2, and an img_emb tensor turns either special
    // count back into Wan 2.
    auto patch = [](int64_t channels) { return CatalogueEntry{D + "patch_embedding.weight", {2, 2, 1, channels}}; };
    // The width is the first dimension. Beside double_block, 64 means Flux, 128 Flux Control, 196
    // Flex.2 and 384 Flux Fill. The Flex.2 row puts this tensor before the block, so the width has
    // to be remembered before the family is known.
    auto img_in = [](int64_t width) { return CatalogueEntry{D + "img_in.weight", {width, 3072}}; };

    // Rows follow the order of decision. The first two contain joint_blocks.0, which means SD3
    // during the walk, so they pass only if whole-catalogue signatures are tried first; half a
    // signature must fall through to Flux. Later rows set rivals against each other: an audio
    // encoder beats the TI2V channel count 147456, and "some.lite.1.weight" counts as a second
    // text encoder because "te.1" occurs inside "lite.1". The closing rows fix precedence: one
    // name holding both the PiD and the Ideogram marker must give PiD.
    const std::vector<Case> cases = {
        // whole-catalogue signatures, before the walk
        {"flux3 klein", {{D + "joint_blocks.0.x", {}}, {D + "emb_in.image.weight", {}}, {D + "txt_mode_blocks.0.q_proj.weight", {}}},
         VERSION_FLUX3_IMAGE_KLEIN},
        {"moss", {{D + "joint_blocks.0.x", {}}, {D + "video_embedder.weight", {}}, {D + "shared_block_modulation.weight", {}}},
         VERSION_MOSS_IMAGE},
        {"half a signature", {{D + "emb_in.image.weight", {}}, double_block}, VERSION_FLUX},
        // result rules of the walk
        {"pid", {{D + "net.lq_proj.latent_proj.0.weight", {}}}, VERSION_PID},
        {"ideogram", {{"model.embed_image_indicator.weight", {}}}, VERSION_IDEOGRAM4},
        {"krea2", {{D + "txtfusion.projector.weight", {}}}, VERSION_KREA2},
        {"krea2 text_fusion", {{D + "text_fusion.projector.weight", {}}}, VERSION_KREA2},
        {"chroma radiance", {double_block, {D + "nerf_final_layer_conv.conv.weight", {}}}, VERSION_CHROMA_RADIANCE},
        {"sd3", {{D + "joint_blocks.0.context_block.attn.qkv.weight", {}}}, VERSION_SD3},
        {"hidream", {{"model.x_embedder.proj1.weight", {}}, {"model.language_model.layers.0.self_attn.q_proj.weight", {}}},
         VERSION_HIDREAM_O1},
        {"hidream without its language model", {{"model.x_embedder.proj1.weight", {}}}, VERSION_COUNT},
        {"ruza",
         {{D + "transformer_blocks.0.attn.norm_added_q.weight", {}}, {D + "transformer_blocks.0.img_mlp.w1.weight", {}}},
         VERSION_RUZA},
        {"minit2i", {{"net.img_embedder.proj1.weight", {}}}, VERSION_MINIT2I},
        {"sensenova", {{"language_model.model.layers.0.self_attn.q_proj_mot_gen.weight", {}}}, VERSION_SENSENOVA_U1_5},
        {"qwen image 2.1", {{D + "txt_in.text_norm.weight", {}}}, VERSION_QWEN_IMAGE_2_1},
        {"qwen image 2.1 is an exact name", {{"x." + D + "txt_in.text_norm.weight", {}}}, VERSION_COUNT},
        {"mage flow", {img_in(128), img_mod}, VERSION_MAGE_FLOW},
        {"qwen image layered", {img_in(64), img_mod, {D + "time_text_embed.addition_t_embedding.weight", {}}},
         VERSION_QWEN_IMAGE_LAYERED},
        {"qwen image", {img_in(64), img_mod}, VERSION_QWEN_IMAGE},
        {"hunyuan video", {{D + "txt_in.individual_token_refiner.blocks.0.adaLN_modulation.1.weight", {}}},
         VERSION_HUNYUAN_VIDEO},
        {"anima", {{"net.llm_adapter.blocks.0.cross_attn.q_proj.weight", {}}}, VERSION_ANIMA},
        {"sefi", {{"dual_time_embed.semantic_embedder.linear_1.weight", {}}}, VERSION_SEFI_IMAGE},
        {"ovis beats its own flux flag", {{D + "double_blocks.0.img_mlp.gate_proj.weight", {}}}, VERSION_OVIS_IMAGE},
        {"llada", {{D + "sigvq_embedder.1.weight", {}}}, VERSION_LLADA_IMAGE},
        {"llada with the caption embedder first", {cap, {D + "sigvq_embedder.1.weight", {}}}, VERSION_LLADA_IMAGE},
        {"ming", {cap, {"text_encoders.llm.connector.layers.0.self_attn.q_proj.weight", {}}}, VERSION_MING_IMAGE},
        {"z-image l2p", {cap, {D + "local_decoder.out_conv.weight", {}}}, VERSION_Z_IMAGE_L2P},
        {"z-image", {cap}, VERSION_Z_IMAGE},
        {"daroz", {{"double_stream_layers.0.img_instruct_attn.processor.img_to_q.weight", {}}}, VERSION_DAROZ_IMAGE},
        {"ernie", {{D + "layers.0.adaLN_sa_ln.weight", {}}}, VERSION_ERNIE_IMAGE},
        {"pixart by t_block", {{D + "t_block.1.weight", {}}, {D + "x_embedder.proj.weight", {}}}, VERSION_PIXART},
        {"t_block with audio goes on to ltxav",
         {{D + "t_block.1.weight", {}}, {D + "x_embedder.proj.weight", {}}, {D + "audio_patchify_proj.weight", {}},
          {D + "adaln_single.emb.timestep_embedder.linear_1.bias", {}}},
         VERSION_LTXAV},
        {"pixart by adaln_single",
         {{D + "adaln_single.emb.timestep_embedder.linear_1.bias", {}}, {D + "pos_embed.proj.weight", {}},
          {D + "adaln_single.linear.weight", {}}},
         VERSION_PIXART},
        {"ltxav", {{D + "adaln_single.emb.timestep_embedder.linear_1.bias", {}}, {D + "adaln_single.linear.weight", {}}},
         VERSION_LTXAV},
        {"minimax h3", {{D + "video_patch_proj.weight", {}}, {D + "audio_patch_proj.weight", {}}}, VERSION_MINIMAX_H3},
        {"video patches alone", {{D + "video_patch_proj.weight", {}}}, VERSION_COUNT},
        {"riri", {{D + "y_embedder.layer_pool.weight", {}}, {D + "modulation_cores.adaln_img.weight", {}}}, VERSION_RIRI_3B},
        {"lingbot", {{D + "patch_embedder.weight", {}}}, VERSION_LINGBOT_VIDEO},
        {"svd", {unet_in(8), {D + "input_blocks.8.0.time_mixer.mix_factor", {}}}, VERSION_SVD},
        // wan, decided after the walk
        {"wan 2.2 ti2v", {wan_block, patch(147456)}, VERSION_WAN2_2_TI2V},
        {"wan 2.2 i2v", {wan_block, patch(184320)}, VERSION_WAN2_2_I2V},
        {"wan i2v channels with img_emb", {wan_block, patch(184320), {D + "img_emb.proj.0.weight", {}}}, VERSION_WAN2},
        {"wan ti2v channels with img_emb", {wan_block, patch(147456), {D + "img_emb.proj.0.weight", {}}}, VERSION_WAN2},
        {"wan other channels", {wan_block, patch(5120)}, VERSION_WAN2},
        {"wan s2v", {wan_block, patch(147456), {"casual_audio_encoder.weights", {}}}, VERSION_WAN2_2_S2V},
        {"wan s2v injector", {wan_block, {"audio_injector.injector.0.q.weight", {}}}, VERSION_WAN2_2_S2V},
        {"wan decides before the unet families", {wan_block, unet_in(4), second_te, mid}, VERSION_WAN2},
        // the SDXL family
        {"sdxl inpaint", {unet_in(9), second_te, mid}, VERSION_SDXL_INPAINT},
        {"sdxl pix2pix", {unet_in(8), second_te, mid}, VERSION_SDXL_PIX2PIX},
        {"sdxl", {unet_in(4), second_te, mid}, VERSION_SDXL},
        {"sdxl diffusers names",
         {{"unet.conv_in.weight", {3, 3, 4, 320}}, {"unet.down_blocks.0.resnets.0.conv1.weight", {}},
          {"te.1.text_model.final_layer_norm.weight", {}}, {"unet.mid_block.resnets.1.conv1.weight", {}}},
         VERSION_SDXL},
        {"ssd1b", {unet_in(4), second_te, {D + "output_blocks.3.1.transformer_blocks.1.attn1.to_q.weight", {}}},
         VERSION_SDXL_SSD1B},
        {"vega", {unet_in(4), second_te}, VERSION_SDXL_VEGA},
        {"sdxl joined in diffusers names",
         {{D + "conv_in.weight", {3, 3, 4, 320}}, {D + "down_blocks.0.resnets.0.conv1.weight", {}},
          {"cond_stage_model.1.transformer.text_model.final_layer_norm.weight", {}},
          {D + "mid_block.resnets.1.conv1.weight", {}}},
         VERSION_SDXL},
        {"ssd1b joined in diffusers names",
         {{D + "down_blocks.0.resnets.0.conv1.weight", {}}, second_te,
          {D + "up_blocks.1.attentions.0.transformer_blocks.1.attn1.to_q.weight", {}}},
         VERSION_SDXL_SSD1B},
        {"te.1 anywhere in a name", {unet_in(4), {"some.lite.1.weight", {}}, mid}, VERSION_SDXL},
        // the Flux family
        {"flux", {double_block, img_in(64)}, VERSION_FLUX},
        {"flux fill", {double_block, img_in(384)}, VERSION_FLUX_FILL},
        {"flex 2", {img_in(196), double_block}, VERSION_FLEX_2},
        {"flux control", {double_block, img_in(128)}, VERSION_FLUX_CONTROL},
        {"flux by single transformer blocks", {{D + "single_transformer_blocks.0.attn.to_q.weight", {}}}, VERSION_FLUX},
        {"longcat", {double_block, img_in(64), {D + "txt_in.weight", {3584, 3072}}}, VERSION_LONGCAT_IMAGE},
        {"longcat by context embedder", {double_block, {D + "context_embedder.weight", {3584, 3072}}}, VERSION_LONGCAT_IMAGE},
        {"flux2 with flux names", {double_block, flux2_mod, block_47}, VERSION_FLUX2},
        {"flux2 klein with flux names", {double_block, flux2_mod}, VERSION_FLUX2_KLEIN},
        {"flux2", {flux2_mod, block_47}, VERSION_FLUX2},
        {"flux2 klein", {flux2_mod}, VERSION_FLUX2_KLEIN},
        // the SD 2 and SD 1 families, by token embedding width
        {"sd2 inpaint", {token_embedding(1024), unet_in(9), mid}, VERSION_SD2_INPAINT},
        {"sd2 with 8 input channels stays sd2", {token_embedding(1024), unet_in(8), mid}, VERSION_SD2},
        {"sd2", {{"cond_stage_model.model.token_embedding.weight", {1024, 49408}}, unet_in(4), mid}, VERSION_SD2},
        {"sdxs 09",
         {token_embedding(1024), unet_in(4),
          {D + "output_blocks.7.1.transformer_blocks.0.attn1.to_k.weight", {1024, 1024}}},
         VERSION_SDXS_09},
        {"narrow key projection", {token_embedding(1024), {D + "output_blocks.7.1.transformer_blocks.0.attn1.to_k.weight", {640, 640}}},
         VERSION_SD2_TINY_UNET},
        {"sd2 tiny unet", {token_embedding(1024), unet_in(4)}, VERSION_SD2_TINY_UNET},
        {"sd1 inpaint", {token_embedding(768), unet_in(9), mid}, VERSION_SD1_INPAINT},
        {"sd1 pix2pix", {token_embedding(768), unet_in(8), mid}, VERSION_SD1_PIX2PIX},
        {"sd1", {{"text_model.embeddings.token_embedding.weight", {768, 49408}}, unet_in(4), mid}, VERSION_SD1},
        {"sd1 diffusers", {{"te.text_model.embeddings.token_embedding.weight", {768, 49408}},
                           {"unet.conv_in.weight", {3, 3, 4, 320}}, {"unet.mid_block.resnets.1.conv1.weight", {}}},
         VERSION_SD1},
        {"sd1 saved by transformers 5", {{"te.embeddings.token_embedding.weight", {768, 49408}},
                                         {"unet.conv_in.weight", {3, 3, 4, 320}}, {"unet.mid_block.resnets.1.conv1.weight", {}}},
         VERSION_SD1},
        {"sd2 joined in diffusers names", {token_embedding(1024), {D + "conv_in.weight", {3, 3, 9, 320}},
                                           {D + "mid_block.resnets.1.conv1.weight", {}}},
         VERSION_SD2_INPAINT},
        {"sd1 tiny joined in diffusers names", {token_embedding(768), {D + "up_blocks.2.attentions.1.proj_in.weight", {}}},
         VERSION_SD1_TINY_UNET},
        {"sd1 tiny unet", {token_embedding(768), unet_in(4), {"unet.up_blocks.2.attentions.1.proj_in.weight", {}}},
         VERSION_SD1_TINY_UNET},
        {"sdxs 512", {token_embedding(768), unet_in(4)}, VERSION_SDXS_512_DS},
        {"token embedding of another width", {token_embedding(512), unet_in(4), mid}, VERSION_COUNT},
        {"empty", {}, VERSION_COUNT},
        // ordering
        {"flags never end the walk", {double_block, {D + "joint_blocks.0.x", {}}}, VERSION_SD3},
        {"first tensor decides", {{"model.embed_image_indicator.weight", {}}, {D + "net.lq_proj.latent_proj.0.weight", {}}},
         VERSION_IDEOGRAM4},
        {"first tensor decides, reversed",
         {{D + "net.lq_proj.latent_proj.0.weight", {}}, {"model.embed_image_indicator.weight", {}}}, VERSION_PID},
        {"earlier rule on one tensor", {{D + "net.lq_proj.latent_proj.0.weight.embed_image_indicator.weight", {}}},
         VERSION_PID},
        {"a later result beats earlier flags", {double_block, mid, {D + "layers.0.adaLN_sa_ln.weight", {}}},
         VERSION_ERNIE_IMAGE},
    };
    // The check in the loop is an EXPECT, so one wrong row does not hide the results of the rows
    // after it.
    for (const Case & c : cases) {
        // Every row fails at the same source line, so this trace is what tells them apart.
        SCOPED_TRACE(c.name);
        // The map has to keep the listed order. Two ordering rows hold the same two tensors in
        // opposite order and want different versions, which a map sorted by name could not
        // deliver.
        const TensorStorageMap m = catalogue(c.tensors);
        // The clamp keeps the index below VERSION_COUNT. A row that wants VERSION_COUNT therefore
        // prints the last version's name, so for those rows go by the compared values and the
        // trace.
        EXPECT_EQ(detect_model_version(m), c.want) << model_version_to_str[std::min<int>(c.want, VERSION_COUNT - 1)];
    }
}

// Detection is a query: besides its result, its one visible effect in this case should be a
// verbose log line.
TEST(ModelVersionDetect, WanLogsItsChannelCountAndChangesNothing) {
    // The smallest catalogue that reaches the channel decision: the first tensor makes it Wan, the
    // second supplies the count.
    const TensorStorageMap m = catalogue({{D + "blocks.0.cross_attn.norm_k.weight", {5120}},
                                          {D + "patch_embedding.weight", {2, 2, 1, 184320}}});
    // Keeps the description as text, so the later comparison is with the state before the call and
    // not with the live entry.
    const std::string      before = m.begin()->second.to_string();
    // Has to exist before detection runs, or the message would be gone by the time it is checked.
    dv_test::LogCapture    log;
    EXPECT_EQ(detect_model_version(m), VERSION_WAN2_2_I2V);
    // Compares the whole list, so a second verbose message from detection fails the test just as a
    // changed wording does.
    EXPECT_EQ(log.at(DV_LOG_VERBOSE), (std::vector<std::string>{"patch_embedding_channels 184320"}));
    EXPECT_EQ(m.begin()->second.to_string(), before);
    // Catches an entry dropped or added, for instance by a lookup that inserts the name it was
    // asked for.
    EXPECT_EQ(m.size(), 2u);
}

// Transformers saved by diffusers, recognised from their own names: SD3
// under any prefix (a patch embedding beside a pooled-text embedder; PixArt
// has the first alone), Flux.1's variants by the width of their input
// projection, Flux.2 by its shared modulation and its 48th single block,
// and Hunyuan Video, which no converter reads, never taken for Flux
// and refused with the layout named.
TEST(ModelVersionDetect, DiffusersTransformers) {
    // Bare names, so that the same set can be tried under several prefixes. The add_q_proj tensor
    // also occurs in the Hunyuan Video list below and therefore cannot identify SD3 by itself.
    const std::vector<std::string> sd3 = {"transformer_blocks.0.attn.add_q_proj.weight", "pos_embed.proj.weight",
                                          "time_text_embed.text_embedder.linear_1.weight", "context_embedder.weight"};
    // Gives each name the prefix and an empty shape. Rows whose answer depends on a width spell
    // out their entries instead.
    auto under = [](const std::string & prefix, const std::vector<std::string> & names) {
        std::vector<CatalogueEntry> out;
        for (const std::string & n : names) {
            out.push_back({prefix + n, {}});
        }
        return out;
    };
    // A joined checkpoint: the transformer comes first, then tensors of other parts that must not
    // sway the result.
    std::vector<CatalogueEntry> sd3_joined = under(D, sd3);
    // 768 is the width that leads to SD 1 in the first test, so this row fails if the text encoder
    // is allowed to outweigh the transformer.
    sd3_joined.push_back({"text_encoders.clip_l.transformer.text_model.embeddings.token_embedding.weight", {768, 49408}});
    // The name ends in conv_in.weight, like a UNet input convolution in diffusers names, but it
    // belongs to the first stage model.
    sd3_joined.push_back({"first_stage_model.decoder.conv_in.weight", {}});
    // Contains single_transformer_blocks.0, which by itself is taken for Flux in the first test.
    // The token refiner tensor must prevent that, and it is also the name the refusal has to
    // quote.
    const std::vector<std::string> hunyuan = {"context_embedder.token_refiner.refiner_blocks.0.attn.to_q.weight",
                                              "single_transformer_blocks.0.attn.to_q.weight",
                                              "transformer_blocks.0.attn.add_q_proj.weight"};
    // The near misses matter most. The SD3 pair counts only under one common prefix, so splitting
    // it between two gives VERSION_COUNT. An x_embedder width of 128 means Flux Control beside
    // Flux.1 blocks, yet with the shared modulation the same width must give Flux.2 Klein. Hunyuan
    // Video in its own names is still recognised.
    const std::vector<Case> cases = {
        {"sd3 as the diffusion model", under(D, sd3), VERSION_SD3},
        {"sd3 under transformer.", under("transformer.", sd3), VERSION_SD3},
        {"sd3 without a prefix", under("", sd3), VERSION_SD3},
        {"sd3 joined with its encoders", sd3_joined, VERSION_SD3},
        {"pixart's patch embedding alone", under(D, {"pos_embed.proj.weight", "transformer_blocks.0.attn1.to_q.weight"}),
         VERSION_COUNT},
        {"a pooled-text embedder under another prefix",
         {{D + "pos_embed.proj.weight", {}}, {"transformer.time_text_embed.text_embedder.linear_1.weight", {}}},
         VERSION_COUNT},
        {"flux.1", under(D, {"transformer_blocks.0.attn.to_q.weight", "single_transformer_blocks.0.attn.to_q.weight"}),
         VERSION_FLUX},
        {"flux fill", {{D + "single_transformer_blocks.0.attn.to_q.weight", {}}, {D + "x_embedder.weight", {384, 3072}}},
         VERSION_FLUX_FILL},
        {"flux control", {{D + "x_embedder.weight", {128, 3072}}, {D + "single_transformer_blocks.0.attn.to_q.weight", {}}},
         VERSION_FLUX_CONTROL},
        {"flex.2", {{D + "single_transformer_blocks.0.attn.to_q.weight", {}}, {D + "x_embedder.weight", {196, 3072}}},
         VERSION_FLEX_2},
        {"flux.2 klein",
         under(D, {"single_transformer_blocks.0.attn.to_qkv_mlp_proj.weight", "double_stream_modulation_img.linear.weight"}),
         VERSION_FLUX2_KLEIN},
        {"flux.2 klein with its 128-wide input",
         {{D + "x_embedder.weight", {128, 3072}}, {D + "double_stream_modulation_img.linear.weight", {}},
          {D + "single_transformer_blocks.0.attn.to_qkv_mlp_proj.weight", {}}},
         VERSION_FLUX2_KLEIN},
        {"flux.2", under(D, {"double_stream_modulation_img.linear.weight",
                             "single_transformer_blocks.47.attn.to_qkv_mlp_proj.weight"}),
         VERSION_FLUX2},
        {"hunyuan video", under(D, hunyuan), VERSION_COUNT},
        {"hunyuan video in its own names", under(D, {"txt_in.individual_token_refiner.blocks.0.adaLN_modulation.1.weight",
                                                     "double_blocks.0.img_attn_qkv.weight"}),
         VERSION_HUNYUAN_VIDEO},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const TensorStorageMap m = catalogue(c.tensors);
        // VERSION_COUNT is expected for three rows here, but just one of them is a known layout;
        // the reason checked next tells them apart.
        EXPECT_EQ(detect_model_version(m), c.want);
        // only the layout no converter reads is named
        const std::string why = unread_layout(m);
        // Holds for both directions: the row called "hunyuan video" needs a reason and the others
        // must have none, including the unrecognised PixArt row. Renaming that row means changing
        // this text too. The conversion to std::string makes this a comparison of characters, not
        // of pointers.
        EXPECT_EQ(why.empty(), std::string(c.name) != "hunyuan video") << why;
        // A missing reason has already been reported above, so the text is examined only when
        // there is one.
        if (!why.empty()) {
            // Looks for the key phrase alone, which leaves the rest of the message free to change.
            EXPECT_NE(why.find("Hunyuan Video transformer in the diffusers layout"), std::string::npos) << why;
            // The tensor must be quoted under its full name, prefix included, so that a user can
            // find it in the checkpoint.
            EXPECT_NE(why.find(D + "context_embedder.token_refiner.refiner_blocks.0.attn.to_q.weight"), std::string::npos);
        }
    }
}

}  // namespace test_model_version_detect
