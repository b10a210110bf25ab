// Model version detection.
//
// Two whole-catalogue signatures come first. Then one walk in catalogue
// order: a "result" rule ends the walk at once (so the first matching tensor
// in file order decides, and within one tensor the earlier rule), while
// family hints only raise flags or remember shapes, which the decision after
// the walk reads. The rule order matters and is part of the behaviour.

#include "model_version_detect.h"

#include "core/log.h"
#include "core/util.h"

#include <initializer_list>

namespace {

// Substring test, so a rule matches under any prefix a file puts before its names; is_any below
// wants the whole name.
bool has_any(const std::string & name, std::initializer_list<const char *> parts) {
    for (const char * p : parts) {
        if (contains(name, p)) {
            return true;
        }
    }
    return false;
}

bool is_any(const std::string & name, std::initializer_list<const char *> texts) {
    for (const char * t : texts) {
        if (name == t) {
            return true;
        }
    }
    return false;
}

// What the walk leaves for decide(). Flags only go from false to true, so the order of their
// tensors does not matter, while a remembered shape is overwritten by a later match.
struct Hints {
    bool flux = false, flux2 = false, single_block_47 = false, wan = false, speech_to_video = false;
    bool image_embedding = false, unet_blocks = false, second_text_encoder = false, middle_block = false;
    bool second_transformer_block = false, output_block_7_1 = false, wide_key_projection = false;
    bool hunyuan_diffusers = false;  // read by no converter: never taken for Flux
    int64_t       patch_embedding_channels = 0;
    TensorStorage token_embedding, input_projection, text_input;
};

class Detector {
  public:
    // Keeps a reference to the map, so the catalogue has to outlive the detector;
    // detect_model_version uses it as a temporary within one expression.
    explicit Detector(const TensorStorageMap & tensors) : tensors_(tensors) {}

    // VERSION_COUNT doubles as "no answer": visit returns it to continue the walk, and decide
    // returns it when the hints fit no family, which detect_model_version then passes on.
    ModelVersion run() {
        // These pairs are looked up by full name in the map, so they win wherever their tensors
        // stand in the file, ahead of the rules in visit.
        if (has("model.diffusion_model.emb_in.image.weight") &&
            has("model.diffusion_model.txt_mode_blocks.0.q_proj.weight")) {
            return VERSION_FLUX3_IMAGE_KLEIN;
        }
        if (has("model.diffusion_model.video_embedder.weight") &&
            has("model.diffusion_model.shared_block_modulation.weight")) {
            return VERSION_MOSS_IMAGE;
        }
        for (const auto & kv : tensors_) {
            const ModelVersion v = visit(kv.first, kv.second);
            if (v != VERSION_COUNT) {
                return v;
            }
        }
        return decide();
    }

  private:
    bool has(const std::string & name) const { return tensors_.count(name) != 0; }

    // A result, or VERSION_COUNT to go on walking.
    ModelVersion visit(const std::string & name, const TensorStorage & ts) {
        // Raising a flag does not end the visit, and the same name can still meet a result rule
        // below: model.diffusion_model.double_blocks.0.img_mlp.gate_proj.weight sets flux here and
        // then returns VERSION_OVIS_IMAGE, so the flag is not read.
        if (has_any(name, {"model.diffusion_model.double_blocks.", "model.diffusion_model.single_transformer_blocks."})) {
            h_.flux = true;
        }
        if (contains(name, "model.diffusion_model.net.lq_proj.latent_proj.0.weight")) {
            return VERSION_PID;
        }
        if (contains(name, "embed_image_indicator.weight")) {
            return VERSION_IDEOGRAM4;
        }
        if (has_any(name, {"model.diffusion_model.txtfusion.projector.weight",
                           "model.diffusion_model.text_fusion.projector.weight"})) {
            return VERSION_KREA2;
        }
        if (contains(name, "model.diffusion_model.nerf_final_layer_conv.")) {
            return VERSION_CHROMA_RADIANCE;
        }
        if (contains(name, "model.diffusion_model.joint_blocks.")) {
            return VERSION_SD3;
        }
        // SD3 in the diffusers layout, under whatever prefix the file has:
        // a patch embedding beside a pooled-text embedder (PixArt has the
        // first without the second)
        if (ends_with(name, "pos_embed.proj.weight") &&
            has(name.substr(0, name.size() - 21) + "time_text_embed.text_embedder.linear_1.weight")) {
            // 21 is the length of pos_embed.proj.weight, and cutting it off leaves the prefix. Of
            // transformer.pos_embed.proj.weight (33 characters) the first 12 remain, and the
            // lookup asks for transformer.time_text_embed.text_embedder.linear_1.weight.
            return VERSION_SD3;
        }
        // Only a flag, yet it acts as a veto: decide() tests it first, before flux, which a
        // single_transformer_blocks name in the same file would raise. A result rule that matches
        // during the walk still wins over it.
        if (contains(name, "context_embedder.token_refiner.refiner_blocks.")) {
            h_.hunyuan_diffusers = true;
        }
        if (contains(name, "model.x_embedder.proj1.weight") &&
            has("model.language_model.layers.0.self_attn.q_proj.weight")) {
            return VERSION_HIDREAM_O1;
        }
        if (contains(name, "model.diffusion_model.transformer_blocks.0.attn.norm_added_q.weight") &&
            has("model.diffusion_model.transformer_blocks.0.img_mlp.w1.weight")) {
            return VERSION_RUZA;
        }
        if (contains(name, "net.img_embedder.proj1.weight")) {
            return VERSION_MINIT2I;
        }
        if (contains(name, "language_model.model.layers.0.self_attn.q_proj_mot_gen.weight")) {
            return VERSION_SENSENOVA_U1_5;
        }
        if (name == "model.diffusion_model.txt_in.text_norm.weight") {
            return VERSION_QWEN_IMAGE_2_1;
        }
        if (contains(name, "model.diffusion_model.transformer_blocks.0.img_mod.1.weight")) {
            // Several versions share this tensor name, so other tensors decide: an img_in weight
            // with ne[0] of 128 gives VERSION_MAGE_FLOW, and failing that the addition_t_embedding
            // tensor separates the layered version from the plain one.
            auto img_in = tensors_.find("model.diffusion_model.img_in.weight");
            if (img_in != tensors_.end() && img_in->second.ne[0] == 128) {
                return VERSION_MAGE_FLOW;
            }
            return has("model.diffusion_model.time_text_embed.addition_t_embedding.weight") ? VERSION_QWEN_IMAGE_LAYERED
                                                                                            : VERSION_QWEN_IMAGE;
        }
        if (contains(name, "model.diffusion_model.txt_in.individual_token_refiner.blocks.0.adaLN_modulation.1.weight")) {
            return VERSION_HUNYUAN_VIDEO;
        }
        if (contains(name, "llm_adapter.blocks.0.cross_attn.q_proj.weight")) {
            return VERSION_ANIMA;
        }
        if (has_any(name, {"model.diffusion_model.double_stream_modulation_img.lin.weight",
                           "model.diffusion_model.double_stream_modulation_img.linear.weight"})) {
            h_.flux2 = true;
        }
        if (contains(name, "dual_time_embed.semantic_embedder.linear_1.weight")) {
            return VERSION_SEFI_IMAGE;
        }
        if (has_any(name, {"single_blocks.47.linear1.weight", "single_transformer_blocks.47.attn.to_qkv_mlp_proj.weight"})) {
            h_.single_block_47 = true;
        }
        if (contains(name, "model.diffusion_model.double_blocks.0.img_mlp.gate_proj.weight")) {
            return VERSION_OVIS_IMAGE;
        }
        if (contains(name, "model.diffusion_model.sigvq_embedder.1.weight")) {
            return VERSION_LLADA_IMAGE;
        }
        if (contains(name, "model.diffusion_model.cap_embedder.0.weight")) {
            // LLaDA-Image carries Z-Image's caption embedder too, and in a
            // name-sorted file it comes before the SigVQ embedder
            if (has("model.diffusion_model.sigvq_embedder.1.weight")) {
                return VERSION_LLADA_IMAGE;
            }
            // The lookups go from the special to the general: what has none of the markers ends as
            // plain Z-Image, so a further relative of this family has to be tested before the last
            // return.
            if (has("text_encoders.llm.connector.layers.0.self_attn.q_proj.weight")) {
                return VERSION_MING_IMAGE;
            }
            return has("model.diffusion_model.local_decoder.out_conv.weight") ? VERSION_Z_IMAGE_L2P : VERSION_Z_IMAGE;
        }
        if (contains(name, "double_stream_layers.0.img_instruct_attn.processor.img_to_q.weight")) {
            return VERSION_DAROZ_IMAGE;
        }
        if (contains(name, "model.diffusion_model.layers.0.adaLN_sa_ln.weight")) {
            return VERSION_ERNIE_IMAGE;
        }
        // An audio projection rules PixArt out in both rules below. The second rule's tensor name
        // is shared, so PixArt must also show its patch embedding and adaln_single.linear; a file
        // lacking either, or having audio, is taken for LTXAV.
        const bool audio = has("model.diffusion_model.audio_patchify_proj.weight");
        if (contains(name, "model.diffusion_model.t_block.1.weight") && has("model.diffusion_model.x_embedder.proj.weight") &&
            !audio) {
            return VERSION_PIXART;
        }
        if (contains(name, "model.diffusion_model.adaln_single.emb.timestep_embedder.linear_1.bias")) {
            if (has("model.diffusion_model.pos_embed.proj.weight") && has("model.diffusion_model.adaln_single.linear.weight") &&
                !audio) {
                return VERSION_PIXART;
            }
            return VERSION_LTXAV;
        }
        if (contains(name, "model.diffusion_model.video_patch_proj.weight") &&
            has("model.diffusion_model.audio_patch_proj.weight")) {
            return VERSION_MINIMAX_H3;
        }
        if (name == "model.diffusion_model.y_embedder.layer_pool.weight" &&
            has("model.diffusion_model.modulation_cores.adaln_img.weight")) {
            return VERSION_RIRI_3B;
        }
        if (contains(name, "model.diffusion_model.blocks.0.cross_attn.norm_k.weight")) {
            h_.wan = true;
        }
        if (has_any(name, {"casual_audio_encoder.weights", "audio_injector.injector.0.q.weight"})) {
            h_.speech_to_video = true;
        }
        if (contains(name, "model.diffusion_model.patch_embedder.weight")) {
            return VERSION_LINGBOT_VIDEO;
        }
        if (contains(name, "model.diffusion_model.patch_embedding.weight")) {
            // ne[3] is recorded as it stands, and decide() compares it with whole values; it stays
            // 0 if the tensor is not met.
            h_.patch_embedding_channels = ts.ne[3];
        }
        if (contains(name, "model.diffusion_model.img_emb")) {
            h_.image_embedding = true;
        }
        if (has_any(name, {"model.diffusion_model.input_blocks.", "unet.down_blocks.",
                           "model.diffusion_model.down_blocks."})) {
            h_.unet_blocks = true;
        }
        // Together with unet_blocks this flag leads to the SDXL branch; without it a UNet is
        // judged by the width of its token embedding.
        if (has_any(name, {"conditioner.embedders.1", "cond_stage_model.1", "te.1"})) {
            h_.second_text_encoder = true;
        }
        // This name also matches the input_blocks hint above, which has just set unet_blocks;
        // returning here keeps such a file from being judged as an SDXL or SD model in decide().
        if (contains(name, "model.diffusion_model.input_blocks.8.0.time_mixer.mix_factor")) {
            return VERSION_SVD;
        }
        if (has_any(name, {"model.diffusion_model.middle_block.1.", "unet.mid_block.resnets.1.",
                           "model.diffusion_model.mid_block.resnets.1."})) {
            h_.middle_block = true;
        }
        if (has_any(name, {"model.diffusion_model.output_blocks.3.1.transformer_blocks.1",
                           "unet.up_blocks.1.attentions.0.transformer_blocks.1",
                           "model.diffusion_model.up_blocks.1.attentions.0.transformer_blocks.1"})) {
            h_.second_transformer_block = true;
        }
        if (has_any(name, {"model.diffusion_model.output_blocks.7.1", "unet.up_blocks.2.attentions.1",
                           "model.diffusion_model.up_blocks.2.attentions.1"})) {
            h_.output_block_7_1 = true;
            // The flag above needs only the block to exist; this one also needs its key projection
            // to have ne[0] of 1024. decide() uses it to tell VERSION_SDXS_09 from
            // VERSION_SD2_TINY_UNET.
            if (ts.ne[0] == 1024 &&
                contains(name, "model.diffusion_model.output_blocks.7.1.transformer_blocks.0.attn1.to_k.weight")) {
                h_.wide_key_projection = true;
            }
        }
        // Comparing whole names keeps the second encoder out:
        // conditioner.embedders.1.model.token_embedding.weight is not listed and cannot overwrite
        // the first encoder's width.
        if (is_any(name, {"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight",
                          "cond_stage_model.model.token_embedding.weight",
                          "text_model.embeddings.token_embedding.weight",
                          "te.text_model.embeddings.token_embedding.weight",
                          "te.embeddings.token_embedding.weight",
                          "conditioner.embedders.0.model.token_embedding.weight",
                          "conditioner.embedders.0.transformer.text_model.embeddings.token_embedding.weight"})) {
            h_.token_embedding = ts;
        }
        // (x_embedder: a Flux transformer's in diffusers names, whose width
        // tells Fill, Control and Flex.2 apart)
        if (is_any(name, {"model.diffusion_model.input_blocks.0.0.weight", "model.diffusion_model.img_in.weight",
                          "unet.conv_in.weight", "model.diffusion_model.conv_in.weight",
                          "model.diffusion_model.x_embedder.weight"})) {
            // Holds a convolution kernel for the UNet names and a matrix for the transformer ones,
            // hence decide() reads ne[2] for the former and ne[0] for the latter.
            h_.input_projection = ts;
        }
        if (is_any(name, {"model.diffusion_model.txt_in.weight", "model.diffusion_model.context_embedder.weight"})) {
            h_.text_input = ts;
        }
        return VERSION_COUNT;
    }

    // Turns the hints into a version. The order of the branches carries meaning: the veto, then
    // Wan, SDXL, Flux, and at last SD2 and SD1 by text encoder width. SDXL has to precede SD1,
    // because its first text encoder also has embeddings 768 wide and would pass that test.
    ModelVersion decide() const {
        const int64_t in_channels = h_.input_projection.ne[2];
        if (h_.hunyuan_diffusers) {
            return VERSION_COUNT;
        }
        if (h_.wan) {
            LOG_VERBOSE("patch_embedding_channels %d", static_cast<int>(h_.patch_embedding_channels));
            if (h_.speech_to_video) {
                return VERSION_WAN2_2_S2V;
            }
            // An image embedding outranks the recorded size: 147456 without it is TI2V and 184320
            // without it is I2V, while with it, as for other sizes, the answer is VERSION_WAN2.
            if (h_.patch_embedding_channels == 147456) {
                return h_.image_embedding ? VERSION_WAN2 : VERSION_WAN2_2_TI2V;
            }
            if (h_.patch_embedding_channels == 184320) {
                return h_.image_embedding ? VERSION_WAN2 : VERSION_WAN2_2_I2V;
            }
            return VERSION_WAN2;
        }
        if (h_.unet_blocks && h_.second_text_encoder) {
            // Channel counts come before the block flags: 9 input channels mean inpainting
            // whatever the blocks look like. Without a middle block the model is one of two
            // smaller variants, told apart by the second transformer block.
            if (in_channels == 9) {
                return VERSION_SDXL_INPAINT;
            }
            if (in_channels == 8) {
                return VERSION_SDXL_PIX2PIX;
            }
            if (h_.middle_block) {
                return VERSION_SDXL;
            }
            return h_.second_transformer_block ? VERSION_SDXL_SSD1B : VERSION_SDXL_VEGA;
        }
        if (h_.flux) {
            if (h_.flux2) {
                return h_.single_block_47 ? VERSION_FLUX2 : VERSION_FLUX2_KLEIN;
            }
            if (h_.text_input.ne[0] == 3584) {
                return VERSION_LONGCAT_IMAGE;
            }
            // Example: an input projection with ne[0] of 384 gives Fill, 196 gives Flex.2, 128
            // gives Control, and a width not listed ends in plain Flux.
            switch (h_.input_projection.ne[0]) {
                case 384:
                    return VERSION_FLUX_FILL;
                case 196:
                    return VERSION_FLEX_2;
                case 128:
                    return VERSION_FLUX_CONTROL;
                default:
                    return VERSION_FLUX;
            }
        }
        // Reached when the flux2 modulation tensor was seen but no block name that raises flux.
        if (h_.flux2) {
            return h_.single_block_47 ? VERSION_FLUX2 : VERSION_FLUX2_KLEIN;
        }
        // Widths 1024 and 768 lead to SD2 and SD1; another width ends in VERSION_COUNT. After the
        // channel counts, a middle block is enough for the full model, and only without one do the
        // finer hints count.
        if (h_.token_embedding.ne[0] == 1024) {
            if (in_channels == 9) {
                return VERSION_SD2_INPAINT;
            }
            if (h_.middle_block) {
                return VERSION_SD2;
            }
            return h_.wide_key_projection ? VERSION_SDXS_09 : VERSION_SD2_TINY_UNET;
        }
        if (h_.token_embedding.ne[0] == 768) {
            if (in_channels == 9) {
                return VERSION_SD1_INPAINT;
            }
            if (in_channels == 8) {
                return VERSION_SD1_PIX2PIX;
            }
            if (h_.middle_block) {
                return VERSION_SD1;
            }
            return h_.output_block_7_1 ? VERSION_SD1_TINY_UNET : VERSION_SDXS_512_DS;
        }
        return VERSION_COUNT;
    }

    const TensorStorageMap & tensors_;
    Hints                    h_;
};

}  // namespace

ModelVersion detect_model_version(const TensorStorageMap & tensors) {
    return Detector(tensors).run();
}

// Gives the user a reason for one layout that detection turns down: it searches for the same
// substring that sets hunyuan_diffusers and quotes the first name found in map order. An empty
// result means no name matched.
std::string unread_layout(const TensorStorageMap & tensors) {
    for (const auto & kv : tensors) {
        const size_t at = kv.first.find("context_embedder.token_refiner.refiner_blocks.");
        if (at != std::string::npos) {
            return "'" + kv.first + "' belongs to a Hunyuan Video transformer in the diffusers layout, which is not "
                   "read; use the checkpoint in the original repository's layout (\"double_blocks.\", "
                   "\"txt_in.individual_token_refiner.\")";
        }
    }
    return "";
}
