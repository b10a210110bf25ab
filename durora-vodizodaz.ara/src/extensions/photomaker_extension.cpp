// The PhotoMaker extension: set-up at model load, the identity condition of
// one request (class-word repetition, mask, encoder, trigger removal), its
// substitution from the merge step on, and the identity-embedding reader.
#include "extensions/photomaker_extension.h"

#include "conditioning/conditioner_clip.h"
#include "core/image_convert.h"
#include "core/log.h"
#include "core/shape_ops.h"
#include "model_manager.h"
#include "pipeline/image_api.h"
#include "pipeline/model_builders.h"

#include "dade.h"

#include <stdexcept>
#include <stdio.h>

namespace dv {

// Turns a prompt holding a class word and a trigger into a condition that carries an identity, and
// reads the identity embeddings this may need from a file. init decides at model load whether the
// encoder exists and sets enabled, which most of the loading hooks test. For each request
// prepare_condition resets the stored state, checks the images, repeats the class word, encodes
// the prompt and has the encoder fuse the images in. Only after all steps succeed are
// id_condition, start_merge_step and the request's text changed. before_condition then chooses
// between the stored and the passed condition at each step.
template <> dv::Tensor<float> load_tensor_from_file_as_tensor<float>(const std::string & path) {
    FILE * f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        throw std::runtime_error("failed to open tensor file: " + path);
    }
    // Closes the file on every way out, the throws below included.
    struct Closer {
        FILE * f;
        ~Closer() { fclose(f); }
    } closer{ f };
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    int32_t header[3];
    // Three values read here also mean that the later subtraction of 12 from the size cannot wrap
    // below zero.
    if (size < 0 || fread(header, sizeof(int32_t), 3, f) != 3) {
        throw std::runtime_error("incomplete tensor file header: " + path);
    }
    const int32_t dims = header[0], name_length = header[1], type = header[2];
    if (type != 0) {
        throw std::invalid_argument("tensor file type does not match requested dv::Tensor type");
    }
    // every count is bounded by what the file can hold before anything is
    // allocated from it
    const uint64_t remaining = uint64_t(size) - 12;
    // The signs are tested first, so the casts see only non-negative values. With 2 dimensions and
    // a 4-byte name, 2 * 4 + 4 = 12 more bytes must follow the fixed header.
    if (dims < 1 || dims > 5 || name_length < 0 || uint64_t(dims) * 4 + uint64_t(name_length) > remaining) {
        throw std::runtime_error("incomplete tensor file header: " + path + " (dimension count " +
                                 std::to_string(dims) + ", name length " + std::to_string(name_length) + ")");
    }
    std::vector<int64_t> shape(size_t(dims), 1);
    uint64_t             count = 1;
    const uint64_t       data_bytes = remaining - uint64_t(dims) * 4 - uint64_t(name_length);
    for (int32_t i = 0; i < dims; ++i) {
        int32_t extent = 0;
        if (fread(&extent, sizeof(int32_t), 1, f) != 1) {
            throw std::runtime_error("incomplete tensor file header: " + path);
        }
        // Tested before count grows, so the element total never passes what the data bytes hold.
        // With 4096 data bytes, extents 512 and 2 need exactly 4096 and pass, while 512 and 3 need
        // 6144 and are refused.
        if (extent < 1 || count * uint64_t(extent) * 4 > data_bytes) {
            throw std::runtime_error("incomplete tensor file data: " + path + " (extent " + std::to_string(extent) +
                                     " of dimension " + std::to_string(i) + ")");
        }
        shape[size_t(i)] = extent;
        count *= uint64_t(extent);
    }
    // The name is skipped unread, which leaves the file position at the first float.
    if (fseek(f, name_length, SEEK_CUR) != 0) {
        throw std::runtime_error("incomplete tensor file header: " + path);
    }
    dv::Tensor<float> t(shape);
    if (fread(t.data(), sizeof(float), size_t(count), f) != count) {
        throw std::runtime_error("incomplete tensor file data: " + path);
    }
    return t;
}

} // namespace dv

namespace {

constexpr const char * kTurnOff = "Turn off PhotoMaker for this request";

// The trigger's one id; false without a message when it does not encode,
// after the error when it encodes to other than one id.
bool trigger_id(FrozenCLIPEmbedderWithCustomWords & clip, const std::string & trigger, int32_t & id) {
    std::vector<int32_t> ids;
    if (!clip.convert_token_to_id(trigger, ids)) {
        return false;
    }
    if (ids.size() != 1) {
        LOG_ERROR("PhotoMaker trigger word must encode to one token");
        return false;
    }
    id = ids[0];
    return true;
}

} // namespace

// Tokenizes with the same arguments as prepare_condition, so both search the same id list for the
// trigger. The failures before decode leave out untouched.
bool remove_photomaker_trigger_from_prompt(FrozenCLIPEmbedderWithCustomWords & clip, const std::string & prompt,
                                           const std::string & trigger, std::string & out) {
    int32_t id = 0;
    if (!trigger_id(clip, trigger, id)) {
        return false;
    }
    std::vector<int32_t> ids = clip.tokenize(prompt, 0, 0, true).first;
    if (ids.empty()) {
        return false;
    }
    auto it = std::find(ids.begin(), ids.end(), id);
    if (it == ids.end()) {
        LOG_ERROR("PhotoMaker trigger word was not found in tokenized prompt");
        return false;
    }
    ids.erase(it);
    return clip.tokenizer->decode(ids, out, nullptr);
}

// Returns true with enabled still false when no path is set or the weights were not loaded, so an
// extension that is not in use does not count as a failure.
bool PhotoMakerExtension::init(const GenerationExtensionInitContext & ctx) {
    model_path = ctx.config != nullptr && ctx.config->photo_maker_path != nullptr ? ctx.config->photo_maker_path : "";
    if (model_path.empty() || !ctx.photomaker_loaded) {
        return true;
    }
    if (!ctx.ensure_backends || !ctx.ensure_backends(BACKEND_MODULE_PHOTOMAKER)) {
        return false;
    }
    // The path text alone decides: "v2" anywhere in it selects version 2, and any other path means
    // version 1.
    const PMVersion pm   = model_path.find("v2") != std::string::npos ? PM_VERSION_2 : PM_VERSION_1;
    dade_backend *  back = ctx.get_runtime_backend ? ctx.get_runtime_backend(BACKEND_MODULE_PHOTOMAKER) : nullptr;
    static const TensorStorageMap none;
    id_encoder = std::make_shared<PhotoMakerIDEncoder>(back, ctx.tensor_storages != nullptr ? *ctx.tensor_storages : none,
                                                       "pmid", ctx.version, pm, ctx.model_manager, encoder_config);
    if (ctx.config != nullptr) {
        id_encoder->linear_scale_override    = ctx.config->linear_scale;
        id_encoder->attention_scale_override = ctx.config->attn_scale;
    }
    if (pm == PM_VERSION_2) {
        LOG_INFO("using PhotoMaker Version 2");
    }
    // Set last, so that a missing backend leaves the extension off and the hooks that test it add
    // nothing.
    enabled = true;
    return true;
}

void PhotoMakerExtension::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    if (enabled && id_encoder != nullptr) {
        id_encoder->get_param_tensors(tensors, "pmid");
    }
}

void PhotoMakerExtension::collect_loras(std::vector<ModelManager::LoraSpec> & specs) const {
    if (!enabled || model_path.empty()) {
        return;
    }
    ModelManager::LoraSpec s;
    s.path          = model_path;
    s.multiplier    = 1.0f;
    s.tensor_prefix = "lora.model";
    s.required      = true;
    specs.push_back(std::move(s));
}

void PhotoMakerExtension::add_ignore_tensors(std::set<std::string> & prefixes) const {
    if (enabled) {
        prefixes.insert("pmid.unet.");
    }
}

void PhotoMakerExtension::runner_end() {
    if (id_encoder != nullptr) {
        id_encoder->runner_end();
    }
}

// Both fields are cleared together because before_condition reads them as a pair; an empty
// condition or a step of -1 is enough to stop the substitution.
void PhotoMakerExtension::reset_runtime_condition() {
    id_condition     = DiffusionCondition();
    start_merge_step = -1;
}

// The comparison is strict: with start_merge_step 4, step 4 still gets the passed condition and
// step 5 is the first to get the identity one. The result refers to the member or the argument, so
// id_condition must not be reset while a caller holds it.
const DiffusionCondition & PhotoMakerExtension::before_condition(int step, const DiffusionCondition & cond) {
    if (!id_condition.empty() && start_merge_step != -1 && start_merge_step < step) {
        return id_condition;
    }
    return cond;
}

// A false return leaves id_condition empty, start_merge_step at -1 and the request's text
// unchanged, because the reset comes first and the new values are stored only at the end.
bool PhotoMakerExtension::prepare_condition(GenerationExtensionConditionContext & ctx) {
    reset_runtime_condition();
    if (!enabled || id_encoder == nullptr || ctx.params == nullptr || ctx.pm == nullptr) {
        return false;
    }
    const dv_pm_params_t & pm = *ctx.pm;
    if (pm.id_images_count < 1 || pm.id_images == nullptr) {
        LOG_WARN("Provided PhotoMaker model file, but NO input ID images");
        LOG_WARN("%s", kTurnOff);
        return false;
    }
    auto * clip = dynamic_cast<FrozenCLIPEmbedderWithCustomWords *>(ctx.conditioner);
    if (clip == nullptr) {
        LOG_WARN("PhotoMaker requires FrozenCLIPEmbedderWithCustomWords conditioner");
        LOG_WARN("%s", kTurnOff);
        return false;
    }
    const int size = int(id_encoder->config.vision.image_size);
    std::vector<dv::Tensor<float>> images;
    for (int32_t i = 0; i < pm.id_images_count; ++i) {
        const dv_image_t & image = pm.id_images[i];
        // the CLIP preprocessing reads three channels
        if (image.data == nullptr || image.width == 0 || image.height == 0 || image.channel != 3) {
            LOG_WARN("PhotoMaker identity image %d is not a 3-channel picture (%ux%u, %u channels)", i, image.width,
                     image.height, image.channel);
            LOG_WARN("%s", kTurnOff);
            return false;
        }
        images.push_back(clip_preprocess(dv_image_to_tensor(image, -1, -1, true), size, size));
    }
    // Joins the pictures along the fourth axis, giving the [size, size, 3, N] layout that
    // check_inputs demands.
    const dv::Tensor<float> pixels = dv::ops::concat(images, 3);
    const int64_t           t0     = dade_time_ms();
    const int               N      = pm.id_images_count;
    // Prompt positions the identity takes up: three images need 3 in version 1 and 6 in version 2.
    // The encoder compares the mask with N * config.id_tokens in version 2, so both counts must
    // agree.
    const int               n      = id_encoder->pm_version == PM_VERSION_2 ? 2 * N : N;

    std::vector<int32_t> ids;
    std::vector<float>   weights;
    int                  class_pos = -1;
    int32_t              trigger   = 0;
    if (trigger_id(*clip, trigger_word, trigger)) {
        auto tokens = clip->tokenize(ctx.params->text, 0, 0, true);
        if (!tokens.first.empty()) {
            std::vector<int32_t> & in_ids = tokens.first;
            std::vector<float> &   in_w   = tokens.second;
            // Begin and end tokens are left out, so class_pos counts only the prompt's own tokens.
            size_t                 begin  = 0, end = in_ids.size();
            if (in_ids.front() == clip->tokenizer->bos_token_id) {
                begin = 1;
            }
            if (end > begin && in_ids.back() == clip->tokenizer->eos_token_id) {
                --end;
            }
            for (size_t i = begin; i < end; ++i) {
                if (in_ids[i] == trigger) {
                    // The class word's last token is already in ids once, so n - 1 more copies
                    // make n. If "man" is one token, "man img" with n = 4 gives four copies and
                    // class_pos 0. A trigger with nothing before it is dropped and leaves
                    // class_pos as it was.
                    if (!ids.empty()) {
                        class_pos = int(ids.size()) - 1;
                        for (int k = 0; k < n - 1; ++k) {
                            ids.push_back(ids.back());
                            weights.push_back(weights.back());
                        }
                    }
                    continue;
                }
                ids.push_back(in_ids[i]);
                weights.push_back(i < in_w.size() ? in_w[i] : 1.0f);
            }
            const size_t L = 77;
            clip->tokenizer->pad_tokens(ids, &weights, nullptr, L, L, true);
        }
    }
    std::vector<bool> mask(ids.size(), false);
    bool              any = false;
    for (size_t i = 0; i < ids.size(); ++i) {
        // class_pos was counted without a begin token, so the window starts one position later and
        // relies on padding to put one token in front. With class_pos 0 and n = 4, positions 1 to
        // 4 are set.
        mask[i] = class_pos >= 0 && int(i) > class_pos && int(i) <= class_pos + n;
        any     = any || mask[i];
    }
    DiffusionCondition cond;
    if (!ids.empty()) {
        const ConditionerParams & p = *ctx.params;
        cond = clip->get_learned_condition_common(ctx.n_threads, ids, weights, p.clip_skip, p.width, p.height,
                                                  p.zero_masked);
    }
    // Tested before the mask, so an empty id list is reported as a failed encoding and not as a
    // missing trigger.
    if (cond.empty()) {
        LOG_ERROR("failed to encode PhotoMaker prompt");
        return false;
    }
    if (!any) {
        LOG_WARN("PhotoMaker trigger word '%s' was not found in prompt", trigger_word.c_str());
        LOG_WARN("%s", kTurnOff);
        return false;
    }
    // the fusion weights are as wide as SDXL's joined prompt embeddings
    const int64_t width = id_encoder->config.embed_width();
    if (cond.c_crossattn.dim() < 2 || cond.c_crossattn.shape()[0] != width ||
        cond.c_crossattn.shape()[1] != int64_t(mask.size())) {
        LOG_WARN("PhotoMaker needs %lld-wide prompt embeddings of %zu positions, the conditioner gave %s",
                 (long long) width, mask.size(), dv::tensor_shape_to_string(cond.c_crossattn.shape()).c_str());
        LOG_WARN("%s", kTurnOff);
        return false;
    }
    dv::Tensor<float> id_embeds;
    if (id_encoder->pm_version == PM_VERSION_2) {
        if (pm.id_embed_path != nullptr && pm.id_embed_path[0] != '\0') {
            try {
                id_embeds = dv::load_tensor_from_file_as_tensor<float>(pm.id_embed_path);
            } catch (const std::exception & e) {
                // An unreadable file becomes an empty tensor and so shares the refusal below with
                // a missing path.
                LOG_WARN("%s", e.what());
                id_embeds = dv::Tensor<float>();
            }
        }
        const std::vector<int64_t> & s = id_embeds.shape();
        // Extents run innermost first: shape[0] is the embedding width and shape[1] the image
        // count.
        if (id_embeds.numel() == 0 || s.size() < 2 || s[0] != id_encoder->config.id_width) {
            LOG_WARN("Provided PhotoMaker images, but NO valid ID embeds file for PM v2");
            LOG_WARN("%s", kTurnOff);
            return false;
        }
        if (int64_t(N) != s[1]) {
            LOG_WARN("PhotoMaker image count (%d) does NOT match ID embeds (%d). You should compute the ID embeds "
                     "again.",
                     N, int(s[1]));
            LOG_WARN("%s", kTurnOff);
            return false;
        }
    }
    dv::Tensor<float> result = id_encoder->compute(ctx.n_threads, pixels, cond.c_crossattn, id_embeds, mask);
    if (result.empty()) {
        LOG_ERROR("Photomaker ID Stacking failed");
        LOG_WARN("%s", kTurnOff);
        return false;
    }
    // Must come before the move, since the embeddings about to be replaced supply the shape.
    result.reshape_(cond.c_crossattn.shape());
    cond.c_crossattn = std::move(result);
    const int64_t t1 = dade_time_ms();
    std::string   prompt;
    if (!remove_photomaker_trigger_from_prompt(*clip, ctx.params->text, trigger_word, prompt)) {
        return false;
    }
    id_condition     = std::move(cond);
    // The product is cut toward zero: 20 steps at strength 20 give 4, and 25 steps at strength 15
    // give 3.75, stored as 3.
    start_merge_step = int(float(ctx.sample_steps) * (ctx.pm->style_strength / 100.0f));
    ctx.params->text = prompt;
    LOG_INFO("Photomaker ID Stacking, taking %lld ms", (long long) (t1 - t0));
    LOG_INFO("PHOTOMAKER: start_merge_step: %d", start_merge_step);
    return true;
}

std::shared_ptr<GenerationExtension> create_photomaker_extension() {
    return std::make_shared<PhotoMakerExtension>();
}
