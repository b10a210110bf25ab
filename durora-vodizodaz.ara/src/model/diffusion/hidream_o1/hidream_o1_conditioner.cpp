// HiDream-O1's conditioner and vision runner: the chat prompt built piece
// by piece, the reference crops and their vision images, the sequence's
// positions, types and mask.
#include "model/diffusion/hidream_o1/hidream_o1_conditioner.h"

#include "core/interpolate.h"
#include "core/log.h"
#include "core/tensor_ops.h"
#include "tokenizers/qwen2_tokenizer.h"

#include <algorithm>
#include <stdexcept>

namespace HiDreamO1 {

// The tower is built from the member copy of the configuration and initialised in the runner's own
// params_ctx, so compute later reads the same patch and merge sizes the weights were laid out for.
HiDreamO1VisionRunner::HiDreamO1VisionRunner(dade_backend * backend, const TensorStorageMap & map,
                                             const std::string & prefix,
                                             std::shared_ptr<DeviceResidencyManager> residency,
                                             const LLM::LLMVisionConfig & v) :
    DADERunner(backend, std::move(residency)),
    vision(v) {
    tower = std::make_shared<LLM::VisionModel>(false, vision, 1e-6f);
    tower->init(params_ctx, map, prefix);
}

std::optional<dv::Tensor<float>> HiDreamO1VisionRunner::compute(int n_threads, const dv::Tensor<float> & image,
                                                                bool free_after) {
    // One merged token covers f x f pixels: a patch of 16 with a merge of 2 gives 32, so both
    // sides must divide by 32.
    const int64_t f = int64_t(vision.patch_size) * vision.spatial_merge_size;
    // The rank is tested first so that shape(2) exists when it is read. The numel test lets a
    // fourth dimension through only when it is 1.
    if (image.dim() < 3 || image.dim() > 4 || image.shape(2) != vision.in_channels || image.shape(0) % f != 0 ||
        image.shape(1) % f != 0 || image.numel() != image.shape(0) * image.shape(1) * image.shape(2)) {
        LOG_ERROR("hidream_o1 vision: an image %s is not one picture of whole %lldx%lld cells",
                  dv::tensor_shape_to_string(image.shape()).c_str(), (long long) f, (long long) f);
        return std::nullopt;
    }
    // The grid is counted in patches before merging, rows from shape(1) and columns from shape(0):
    // a 64 x 96 image with patch 16 gives gw = 4 and gh = 6.
    const int64_t           gh = image.shape(1) / vision.patch_size, gw = image.shape(0) / vision.patch_size;
    // The patches live outside the lambda, which captures them by reference, so they stay valid
    // for as long as compute may build or run the graph.
    const dv::Tensor<float> patches = LLM::vision_image_patches(image, vision);
    auto                    result  = DADERunner::compute(
        [&]() {
            dade_cgraph *     gf  = new_graph_custom(32768);
            dade_tensor *     px  = make_optional_input(patches);
            DADERunnerContext ctx = get_context(gf);
            dade_build_forward_expand(gf, LLM::encode_image_common(*this, &ctx, px, gh, gw, vision, *tower, buffers));
            return gf;
        },
        n_threads, free_after, false);
    // An empty tensor counts as a failure too, so the caller needs to test only the optional.
    if (!result || result->numel() == 0) {
        return std::nullopt;
    }
    return result;
}

// More references mean a smaller side for each. With M = 2048, S is 2048 for one reference, 1536
// for two, 1024 for up to four, 768 for up to eight and 512 beyond. R = 0 takes the "up to four"
// branch, whose result the conditioner then leaves unused. Multiplying before dividing matters: 48
// * 32 / 64 is 24, while 48 / 64 alone would be 0.
std::pair<int64_t, int64_t> reference_sides(size_t R, int64_t M) {
    if (R == 1) {
        return { M, 384 };
    }
    if (R == 2) {
        return { 48 * M / 64, 384 };
    }
    if (R <= 4) {
        return { M / 2, 384 };
    }
    if (R <= 8) {
        return { 24 * M / 64, 288 };
    }
    return { M / 4, 192 };
}

HiDreamO1Conditioner::HiDreamO1Conditioner(dade_backend * backend, const TensorStorageMap & map,
                                           std::shared_ptr<DeviceResidencyManager> residency,
                                           const TokenizerConfig & tokenizers, const LLM::LLMConfig & llm) {
    vision_runner = std::make_shared<HiDreamO1VisionRunner>(backend, map, "model.visual", residency, llm.vision);
    tokenizer     = tokenizers.create(TokenizerConfig::main, 151936, 151643, false, false);
    // A configuration that yields no tokenizer falls back to the Qwen2 one, so encode can use the
    // pointer without a null test.
    if (!tokenizer) {
        tokenizer = std::make_shared<Qwen2Tokenizer>();
    }
}

// The new ids are collected in part and appended only on success, so a failed call leaves ids as
// it was.
bool HiDreamO1Conditioner::encode(const std::string & text, bool specials, std::vector<int32_t> & ids) {
    std::vector<int32_t> part;
    bool                 ok;
    if (specials) {
        ok = tokenizer->encode(text, part, nullptr, nullptr);
    } else {
        // the user's text: no special token is recognised in it
        std::vector<std::string> saved = std::move(tokenizer->special_tokens);
        // A moved-from vector has no guaranteed content, so it is cleared explicitly. Until the
        // list is put back, the shared tokenizer recognises no special tokens and must not be used
        // from elsewhere.
        tokenizer->special_tokens.clear();
        ok                        = tokenizer->encode(text, part, nullptr, nullptr);
        tokenizer->special_tokens = std::move(saved);
    }
    if (!ok) {
        return false;
    }
    ids.insert(ids.end(), part.begin(), part.end());
    return true;
}

// Two sequences grow here: ids holds the chat prompt with the vision images' placeholders, and seq
// is ids followed by the image blocks the runner adds. Positions, types and mask describe seq,
// while only ids is handed on as token ids. Each failure returns a default-constructed condition.
DiffusionCondition HiDreamO1Conditioner::get_learned_condition(int n_threads, const ConditionerParams & params) {
    const int64_t W = params.width, H = params.height, M = std::max(W, H);
    const std::vector<dv::Tensor<float>> none;
    const std::vector<dv::Tensor<float>> & refs = params.ref_images ? *params.ref_images : none;
    const size_t R = refs.size();
    if (W < 32 || H < 32 || W % 32 != 0 || H % 32 != 0) {
        // the runner pads to 32 while these counts truncate: the lengths
        // would disagree
        LOG_ERROR("hidream_o1 conditioner: a target of %lld x %lld pixels: both sides must be multiples of 32",
                  (long long) W, (long long) H);
        return {};
    }
    const int64_t P = (W / 32) * (H / 32);
    // add_block writes one start token and P - 1 image tokens, so with P = 1 no image token
    // follows the start token.
    if (P == 1 && R > 0) {
        LOG_ERROR("hidream_o1 conditioner: a 32 x 32 target with reference images: its one-token block is not "
                  "recognised before the references' blocks");
        return {};
    }
    std::vector<int32_t>              ids;
    std::vector<std::vector<int32_t>> grids;
    std::vector<int32_t>              types;
    std::vector<std::pair<int32_t, dv::Tensor<float>>> vision_images;
    DiffusionCondition                cond;
    if (!encode("<|im_start|>user\n", true, ids)) {
        return {};
    }
    const auto [S, V] = reference_sides(R, M);
    for (size_t i = 0; i < R; ++i) {
        dv::Tensor<float> crop;
        try {
            // Clamping to [0, 1] here is what keeps both images made from the crop inside [-1, 1]
            // after the rescaling below.
            crop = dv::ops::clamp(resize_to_area(refs[i], S), 0.0f, 1.0f);
        } catch (const std::invalid_argument & e) {
            LOG_ERROR("hidream_o1 conditioner: reference %zu: %s", i, e.what());
            return {};
        }
        const auto [vw, vh] = vision_size(crop.shape(0), crop.shape(1), V);
        std::vector<int64_t> vshape = crop.shape();
        vshape[0] = vw;
        vshape[1] = vh;
        // The vision image is scaled from the crop, not from the source, so both encodings show
        // the same region of the picture.
        dv::Tensor<float> vimg = dv::ops::interpolate(crop, vshape, dv::ops::InterpolateMode::Nearest);
        for (int64_t k = 0; k < vimg.numel(); ++k) {
            vimg[k] = 2.0f * vimg[k] - 1.0f;
        }
        dv::Tensor<float> ref = crop;
        for (int64_t k = 0; k < ref.numel(); ++k) {
            ref[k] = 2.0f * ref[k] - 1.0f;
        }
        cond.c_ref_latents.push_back(std::move(ref));
        ids.push_back(VISION_START_TOKEN_ID);
        // The start token is already pushed, so the recorded index is that of the first image
        // token: with 3 ids before it, the start token sits at 3 and 4 is stored.
        vision_images.emplace_back(int32_t(ids.size()), std::move(vimg));
        // One placeholder stands for each 32 x 32 cell, matching the embedding's token count: a
        // 384 x 384 vision image takes 12 * 12 = 144.
        ids.insert(ids.end(), size_t((vw / 32) * (vh / 32)), IMAGE_TOKEN_ID);
        if (!encode("<|vision_end|>", true, ids)) {
            return {};
        }
        // Grids and types gain one entry per image block, in the order the blocks stand in seq.
        // Type 0 marks a vision image inside the prompt, type 1 a block appended after it.
        grids.push_back({ 1, int32_t(vh / 32), int32_t(vw / 32) });
        types.push_back(0);
    }
    if (!encode(params.text, false, ids) ||
        !encode("<|im_end|>\n<|im_start|>assistant\n<|boi_token|><|tms_token|>", true, ids)) {
        return {};
    }
    const int64_t        n   = int64_t(ids.size());
    std::vector<int32_t> seq = ids;
    // The start token counts as one of the block's tokens, so the block's length equals its cell
    // count: a 1024 x 1024 target gives one start token and 1023 image tokens.
    auto add_block = [&](int64_t tokens, int32_t gh, int32_t gw) {
        seq.push_back(VISION_START_TOKEN_ID);
        seq.insert(seq.end(), size_t(tokens - 1), IMAGE_TOKEN_ID);
        grids.push_back({ 1, gh, gw });
        types.push_back(1);
    };
    // The target's block comes first and the references follow in c_ref_latents order; the grids
    // pushed here must keep that same order.
    add_block(P, int32_t(H / 32), int32_t(W / 32));
    for (const dv::Tensor<float> & c : cond.c_ref_latents) {
        add_block((c.shape(0) / 32) * (c.shape(1) / 32), int32_t(c.shape(1) / 32), int32_t(c.shape(0) / 32));
    }
    const std::vector<int32_t> pos = build_position_ids(seq, grids, types);
    if (pos.empty()) {
        return {};
    }
    const int64_t    L = int64_t(seq.size());
    std::vector<int> token_types(static_cast<size_t>(L), 0), mask(static_cast<size_t>(L), 0);
    for (int64_t i = 0; i < L; ++i) {
        // Types switch to 1 one place earlier than the mask, at the prompt's last token. With n =
        // 50 and a single block of 1024, types are 1 from 49 to 1073 and the mask from 50 to 1073.
        token_types[size_t(i)] = i >= n - 1 ? 1 : 0;
        mask[size_t(i)]        = i >= n ? 1 : 0;
    }
    cond.c_input_ids = dv::Tensor<int>::from_vector(std::vector<int>(ids.begin(), ids.end()));
    cond.c_ids_b     = dv::Tensor<int>::from_vector(std::vector<int>(pos.begin(), pos.end()));
    cond.c_ids_c     = dv::Tensor<int>::from_vector(token_types);
    cond.c_ids_d     = dv::Tensor<int>::from_vector(mask);
    cond.c_placed_embeds.reserve(R);
    // The tower runs only after tokenizing and positions have succeeded, so a bad prompt costs no
    // vision pass.
    for (auto & [at, img] : vision_images) {
        std::optional<dv::Tensor<float>> e = vision_runner->compute(n_threads, img, false);
        if (!e) {
            LOG_ERROR("hidream_o1 conditioner: encode VLM image failed");
            return {};
        }
        cond.c_placed_embeds.emplace_back(at, std::move(*e));
    }
    return cond;
}

// The prefix must stay the one the constructor gave the runner, or the collected names would not
// match the names the tower was initialised from.
void HiDreamO1Conditioner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    vision_runner->tower->get_param_tensors(tensors, "model.visual");
}

void HiDreamO1Conditioner::set_max_graph_vram_bytes(size_t bytes) {
    vision_runner->max_graph_vram_bytes = bytes;
}

void HiDreamO1Conditioner::set_flash_attention_enabled(bool enabled) {
    vision_runner->flash_attn_enabled = enabled;
}

void HiDreamO1Conditioner::set_scale_overrides(float linear_scale, float attention_scale) {
    vision_runner->linear_scale_override    = linear_scale;
    vision_runner->attention_scale_override = attention_scale;
}

void HiDreamO1Conditioner::set_weight_adapter(const std::shared_ptr<WeightAdapter> & adapter) {
    vision_runner->weight_adapter = adapter;
}

void HiDreamO1Conditioner::runner_end() {
    vision_runner->runner_end();
}

} // namespace HiDreamO1
