// The language-model embedder's reference pictures, video blocks and
// vision blocks: each family's road sizes its pictures, runs them through
// the runner's vision tower and places the tokens in the working prompt
// (the vision-start marker, one pad per token, the vision-end marker),
// recording where the embeddings replace the pads and, for the multimodal
// positions, each picture's grid.
//
// A token position is the number of tokens of the working prompt up to and
// including the vision-start marker. On a split text encoder only the stage
// that embeds the prompt holds the tower; later stages are given the
// pictures' sizes and place exactly the same tokens without embeddings, so
// that their hidden states line up. Sizes come from requests: the patch
// count of a picture is bounded before any pad text is built.
#include "model/te/llm_embedder.h"

#include "core/image_convert.h"
#include "core/interpolate.h"
#include "core/log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>

namespace {

// These three strings must match the tokenizer's special tokens byte for byte, because the roads
// below paste them into plain prompt text and then count tokens by encoding that text.
const char * VISION_START = "<|vision_start|>";
const char * VISION_END   = "<|vision_end|>";
const char * IMAGE_PAD    = "<|image_pad|>";

// The versions listed here share one road in place_vision, which needs the pixels and the vision
// tower. A version left out falls through to the later branches, and if none of them fits,
// place_vision returns true without placing anything.
bool classic_edit_road(ModelVersion v) {
    switch (v) {
    case VERSION_QWEN_IMAGE:
    case VERSION_QWEN_IMAGE_LAYERED:
    case VERSION_MAGE_FLOW:
    case VERSION_LONGCAT_IMAGE:
    case VERSION_KREA2:
    case VERSION_DAROZ_IMAGE:
    case VERSION_LINGBOT_VIDEO:
        return true;
    default:
        return false;
    }
}

std::string pads(int64_t n) {
    std::string s;
    // One pad marker is 13 bytes long, so the string is allocated once; a picture of 768 tokens
    // reserves 9984 bytes. A count of zero gives an empty string.
    s.reserve(size_t(n) * 13);
    for (int64_t i = 0; i < n; ++i) {
        s += IMAGE_PAD;
    }
    return s;
}

// Inserts text into the working prompt at byte offset at; an emphasis span
// at or after it moves with it.
void insert_text(LLMRoad & road, size_t at, const std::string & text) {
    road.prompt.insert(at, text);
    // A second value above zero marks that a span exists. The comparison includes equality because
    // most roads insert exactly at the start of the span: with a span of 10 to 20, inserting 5
    // bytes at 10 gives 15 to 25, so the new text stays outside the emphasis. A span that starts
    // before the insertion point is left as it is.
    if (road.attn_range.second > 0 && size_t(road.attn_range.first) >= at) {
        road.attn_range.first += int(text.size());
        road.attn_range.second += int(text.size());
    }
}

// The first three planes of a picture [W, H, C(, 1)], C >= 3, as [W, H, 3, 1].
dv::Tensor<float> rgb_of(const dv::Tensor<float> & image) {
    const int64_t     W = image.shape()[0], H = image.shape()[1];
    dv::Tensor<float> out({ W, H, 3, 1 });
    // One copy is enough because the picture is stored plane by plane, so the first 3 * W * H
    // values are exactly the first three channels. A fourth plane is simply not read.
    std::copy_n(image.data(), 3 * W * H, out.data());
    return out;
}

// Accepts three dimensions, or four when the last one is 1, with sides of at least 1. The
// dimension count is tested first, so shape()[3] is read only when it exists.
bool picture_shape(const dv::Tensor<float> & image, int64_t channels_min) {
    return (image.dim() == 3 || (image.dim() == 4 && image.shape()[3] == 1)) && image.shape()[0] >= 1 &&
           image.shape()[1] >= 1 && image.shape()[2] >= channels_min;
}

} // namespace

// Brings a picture to sides that are multiples of factor and maps its values to -1..1. With factor
// 32, a 1000x600 picture becomes 992x608, since 31.25 rounds to 31 and 18.75 to 19. The result
// also fixes the grid and the number of pads, so changing the rounding here changes the token
// positions.
dv::Tensor<float> LLMEmbedder::h3_resize_for_vision(const dv::Tensor<float> & image, int factor) {
    const double W = double(image.shape()[0]), H = double(image.shape()[1]);
    const auto   nearest = [&](double v) { return std::max(factor, int(std::round(v / factor)) * factor); };
    int          w = nearest(W), h = nearest(H);
    // The scale is taken from the unrounded sides and the result is rounded down, so the rounding
    // cannot push the area back over the limit. The lower bound of factor keeps a very narrow
    // picture from ending with a side of zero.
    if (double(w) * h > 12845056.0) {
        const double s = std::sqrt(W * H / 12845056.0);
        w              = std::max(factor, int(std::floor(W / s / factor)) * factor);
        h              = std::max(factor, int(std::floor(H / s / factor)) * factor);
    } else if (double(w) * h < 3136.0) {
        // Rounding up keeps the area from falling below the minimum again. With factor 32, a 40x20
        // picture first becomes 32x32, which is too small; s is then about 1.98, the sides grow to
        // 79.2 and 39.6, and they round up to 96x64.
        const double s = std::sqrt(3136.0 / (W * H));
        w              = int(std::ceil(W * s / factor)) * factor;
        h              = int(std::ceil(H * s / factor)) * factor;
    }
    // Starting from the input's own shape keeps the channel count and a possible trailing
    // dimension; just the two sides are replaced.
    std::vector<int64_t> shape = image.shape();
    shape[0]                   = w;
    shape[1]                   = h;
    dv::Tensor<float> out      = dv::ops::interpolate(image, shape, dv::ops::InterpolateMode::Nearest, false, false);
    for (float & v : out.values()) {
        // Values are cut to 0..1 before they are mapped, so 0.25 becomes -0.5 and 1.2 becomes 1. A
        // caller that needs to resize the result again must not repeat this mapping.
        v = std::clamp(v, 0.0f, 1.0f) * 2.0f - 1.0f;
    }
    return out;
}

// Fixed notation with one decimal keeps the trailing zero, so 2 seconds gives "<2.0 seconds>". The
// label is part of the prompt text, and a different format would change the tokens and every
// position after it.
std::string h3_time_label(double seconds) {
    std::ostringstream o;
    o.setf(std::ios::fixed);
    o.precision(1);
    o << "<" << seconds << " seconds>";
    return o.str();
}

// Picks one road by version, places the pictures' tokens in road and records positions, embeddings
// and grids in out. False means a failure that has been logged; true also covers the case where
// nothing was placed. The prompt is edited as the last step of a road, so a failure leaves it
// untouched, but out may by then hold entries of earlier pictures.
bool LLMEmbedder::place_vision(int n_threads, const ConditionerParams & params, const StageIO & io, LLMRoad & road,
                               VisionTokens & out) {
    // An empty list is treated like an absent one, so the branches below need to test just the
    // pointers.
    const auto *  images = params.ref_images != nullptr && !params.ref_images->empty() ? params.ref_images : nullptr;
    const auto *  sizes  = params.ref_sizes != nullptr && !params.ref_sizes->empty() ? params.ref_sizes : nullptr;
    const bool    tower  = llm != nullptr && llm->enable_vision;
    const LLM::LLMVisionConfig & vc = llm->config.vision;
    const RefImageParams &       rp = params.ref_image_params;

    // the token count of the working prompt up to here; -1 on a tokenizer failure
    const auto position = [&](const std::string & text) {
        // The whole text is encoded again at each call instead of adding up the counts of its
        // pieces, because a tokenizer may merge characters across a join and the sum would then be
        // off.
        std::vector<int32_t> ids;
        std::string          error;
        if (!tokenizer->encode(text, ids, {}, &error)) {
            LOG_ERROR("reference images: the tokenizer failed on the working prompt: %s", error.c_str());
            return -1;
        }
        return int(ids.size());
    };
    const auto patch_bound = [&](int64_t w, int64_t h, int64_t p, const char * family) {
        // The limit applies to patches before merging, not to the tokens placed in the prompt. A
        // 1024x768 picture with patches of 16 has 64 * 48 = 3072 patches, while merging by 2
        // leaves 768 tokens.
        if ((w / p) * (h / p) > LLM::kMaxVisionPatches) {
            LOG_ERROR("%s: a %lldx%lld reference makes %lld patch tokens; at most %lld are encoded", family,
                      (long long) w, (long long) h, (long long) ((w / p) * (h / p)),
                      (long long) LLM::kMaxVisionPatches);
            return false;
        }
        return true;
    };
    // (w, h, 3, 1) in -1..1, alpha composited over white
    const auto composite = [](const dv::Tensor<float> & image) {
        const int64_t     W = image.shape()[0], H = image.shape()[1], C = image.shape()[2];
        dv::Tensor<float> t({ W, H, 3, 1 });
        for (int64_t i = 0; i < W * H; ++i) {
            // The alpha plane lies behind the three colour planes, hence the offset 3 * W * H.
            // With any channel count other than 4 the pixel counts as opaque.
            const float a = C == 4 ? image.data()[3 * W * H + i] : 1.0f;
            for (int64_t c = 0; c < 3; ++c) {
                // Colour v with alpha a becomes v * a + 1 - a, then moves to -1..1. A value of 0.2
                // at alpha 0.5 gives 0.6 and then 0.2; at alpha 0 the result is 1, which is white,
                // whatever the colour was.
                t.data()[c * W * H + i] = (image.data()[c * W * H + i] * a + 1.0f - a) * 2.0f - 1.0f;
            }
        }
        return t;
    };

    // -- the classic edit roads --
    if (classic_edit_road(version)) {
        // Without the tower or the pixels this road warns and reports success, so the request goes
        // on with its prompt unchanged. The other roads refuse a comparable mismatch instead.
        if (!tower || images == nullptr) {
            if (!tower) {
                LOG_WARN("reference images are not read: this text encoder has no vision tower");
            } else {
                LOG_WARN("reference images are not read: this road takes their pixels, and it was given sizes");
            }
            return true;
        }
        static const struct {
            ModelVersion v;
            const char * log;
        } names[] = { { VERSION_QWEN_IMAGE, "QwenImageEditPlusPipeline" },
                      { VERSION_QWEN_IMAGE_LAYERED, "QwenImageEditPlusPipeline" },
                      { VERSION_MAGE_FLOW, "MageFlowEditPipeline" },
                      { VERSION_LONGCAT_IMAGE, "LongCatEditPipeline" },
                      { VERSION_DAROZ_IMAGE, "DarozImageEditPipeline" },
                      { VERSION_LINGBOT_VIDEO, "LingBotVideoI2VPipeline" } };
        // The table serves the log alone. VERSION_KREA2 has no row in it and so logs no name.
        for (const auto & n : names) {
            if (n.v == version) {
                LOG_INFO("%s", n.log);
            }
        }
        // One placed token covers a square of patch_size * spatial_merge_size pixels, so both
        // sides have to be multiples of f.
        const int  f    = vc.patch_size * vc.spatial_merge_size;
        // The mode decides the unit of lo and hi: pixel counts in area mode, side lengths
        // otherwise. The defaults come in matching pairs, such as 384 and 384 * 384 = 147456, so
        // an override must be given in the unit of the mode in use.
        const bool area = rp.vlm_resize_mode == REF_IMAGE_RESIZE_AREA;
        int        lo = 0, hi = 0;
        switch (version) {
        case VERSION_MAGE_FLOW:
            lo = -1;
            hi = area ? 147456 : 384;
            break;
        case VERSION_KREA2:
            lo = area ? 147456 : 384;
            hi = area ? 1048576 : 1024;
            break;
        case VERSION_DAROZ_IMAGE:
            // Equal limits leave no range between the smallest and the largest size, so pictures
            // of different sizes are steered to one target.
            lo = area ? 147456 : 384;
            hi = area ? 147456 : 384;
            break;
        case VERSION_LINGBOT_VIDEO:
            // These limits follow from f, so they move with the tower's configuration: 2 and 128
            // merged cells along a side, or 2 * 2 and 128 * 128 cells as an area.
            lo = area ? 4 * f * f : 2 * f;
            hi = area ? 16384 * f * f : 128 * f;
            break;
        default:
            lo = area ? 147456 : 384;
            hi = area ? 313600 : 560;
            break;
        }
        // A value below 1 means that the request sets no limit, and the default of the version
        // stands. The two limits are overridden independently.
        if (rp.vlm_min_size >= 1) {
            lo = rp.vlm_min_size;
        }
        if (rp.vlm_max_size >= 1) {
            hi = rp.vlm_max_size;
        }
        // A side shorter than half of f rounds to zero. For these versions it is lifted to one
        // full cell before the limits are applied; for the others zero goes into the resize step
        // and the size check after it decides.
        const bool   raise  = version == VERSION_KREA2 || version == VERSION_DAROZ_IMAGE ||
                           version == VERSION_LINGBOT_VIDEO;
        // VERSION_LINGBOT_VIDEO puts its pictures directly after the fixed template text, the
        // other versions directly before the emphasis span. Both offsets are in bytes, as
        // insert_text expects.
        const size_t at     = version == VERSION_LINGBOT_VIDEO ? std::strlen(llm_templates::T1)
                                                               : size_t(road.attn_range.first);
        const std::string prefix = road.prompt.substr(0, at);
        std::string       placed;
        // This start value matters for the versions that do not tokenize in the loop; the others
        // overwrite q before its first use. The counted versions thus follow a change of the
        // template by themselves, while the fixed start does not.
        int               q = version == VERSION_LONGCAT_IMAGE ? 42 : 70;
        for (size_t i = 0; i < images->size(); ++i) {
            const dv::Tensor<float> & image = (*images)[i];
            if (!picture_shape(image, 3)) {
                LOG_ERROR("reference image %zu is not a picture of three or four channels", i);
                return false;
            }
            const int W = int(image.shape()[0]), H = int(image.shape()[1]);
            int       w = int(std::round(double(W) / f)) * f, h = int(std::round(double(H) / f)) * f;
            if (raise) {
                w = std::max(w, f);
                h = std::max(h, f);
            }
            // An extreme ratio is just reported here, and the picture is still encoded if its
            // final size passes the check below.
            if (version == VERSION_LINGBOT_VIDEO && std::max(W, H) > 200 * std::min(W, H)) {
                LOG_WARN("LingBotVideo image aspect ratio is very large: %dx%d", W, H);
            }
            resize_image_dims(W, H, w, h, f, lo, hi, rp.vlm_resize_mode);
            if (version == VERSION_LINGBOT_VIDEO) {
                // The debug lines print height before width, while the refusal below prints width
                // first.
                LOG_DEBUG("resize LingBotVideo ref image %zu from %dx%d to %dx%d", i, H, W, h, w);
            } else {
                LOG_DEBUG("resize conditioner ref image %zu from %dx%d to %dx%d", i, H, W, h, w);
            }
            // The check runs on the final size, before the tower is called and before pads are
            // built. A side below f would not fill a single merged cell.
            if (w < f || h < f || !patch_bound(w, h, vc.patch_size, "reference image")) {
                LOG_ERROR("reference image %zu: a %dx%d size cannot be encoded", i, w, h);
                return false;
            }
            // This road drops the alpha plane through rgb_of, so transparent pixels keep their
            // stored colour; the roads that use composite blend them over white.
            dv::Tensor<float> embeds = llm->encode_image(n_threads, clip_preprocess(rgb_of(image), w, h), false);
            if (embeds.empty()) {
                LOG_ERROR("reference image %zu: the vision tower failed", i);
                return false;
            }
            // The count is taken from the tower's own output, so pads and embeddings agree by
            // construction. It has to be read before embeds is moved into out.
            const int64_t n = embeds.shape()[1];
            std::string   label;
            switch (version) {
            case VERSION_QWEN_IMAGE:
            case VERSION_QWEN_IMAGE_LAYERED:
            case VERSION_MAGE_FLOW:
                label = std::string(version == VERSION_MAGE_FLOW ? "Image " : "Picture ") + std::to_string(i + 1) +
                        ": " + VISION_START;
                break;
            case VERSION_KREA2:
                label = "Picture " + std::to_string(i + 1) + ": " + VISION_START;
                // The counted text ends with the vision-start marker, so q is the index of the
                // first pad: with 20 tokens up to and including the marker, the pads begin at
                // index 20. The pictures placed so far are included, which is why placed must be
                // complete up to the previous one.
                q     = position(prefix + placed + label);
                break;
            case VERSION_LONGCAT_IMAGE:
                label = VISION_START;
                break;
            default:
                label = VISION_START;
                q     = position(prefix + placed + label);
                break;
            }
            if (q < 0) {
                return false;
            }
            out.image_embeds.emplace_back(q, std::move(embeds));
            placed += label + pads(n) + VISION_END;
            if (version == VERSION_QWEN_IMAGE || version == VERSION_QWEN_IMAGE_LAYERED ||
                version == VERSION_MAGE_FLOW || version == VERSION_LONGCAT_IMAGE) {
                // Versions that do not count tokens advance by a fixed step beyond the picture's
                // own tokens. Starting at 70 with 100 tokens, the next picture is recorded at 177.
                q += int(n) + 7;
            }
        }
        // The pictures go in with one insertion after the loop, because at and prefix refer to the
        // prompt as it was before.
        insert_text(road, at, placed);
        return true;
    }

    // -- Qwen Image 2.1 --
    if (version == VERSION_QWEN_IMAGE_2_1 && (images != nullptr || sizes != nullptr)) {
        // Exactly one of the two inputs is accepted, and it must fit the stage: pixels need the
        // tower, and a stage with the tower refuses bare sizes, since it would otherwise place
        // pads with no embeddings to fill them.
        if (images != nullptr && sizes != nullptr) {
            LOG_ERROR("Qwen Image 2.1: reference images are given as pixels to the stage that holds the vision tower "
                      "and as sizes to the others, never both");
            return false;
        }
        if (images != nullptr && !tower) {
            LOG_ERROR("Qwen Image 2.1 editing requires Qwen3-VL vision weights; provide llm_vision_path or a combined "
                      "encoder");
            return false;
        }
        if (sizes != nullptr && tower) {
            LOG_ERROR("Qwen Image 2.1: the stage that holds the vision tower needs the reference pixels, not their "
                      "size");
            return false;
        }
        // A stage without the tower uses 16 and 2, which must equal the tower's own values, or the
        // stages would compute different token counts for the same picture.
        const int64_t p = tower ? vc.patch_size : 16, m = tower ? vc.spatial_merge_size : 2;
        const size_t  count = images != nullptr ? images->size() : sizes->size();
        const size_t  at    = size_t(road.attn_range.first);
        std::string   working = road.prompt.substr(0, at);
        // working starts as the prompt before the emphasis span, so that position counts from the
        // very beginning; start remembers its length, so that just the new part is inserted at the
        // end.
        const size_t  start   = working.size();
        for (size_t j = 0; j < count; ++j) {
            int64_t w = 0, h = 0;
            if (images != nullptr) {
                if (!picture_shape((*images)[j], 3)) {
                    LOG_ERROR("Qwen Image 2.1: reference %zu is not a picture of three or four channels", j);
                    return false;
                }
                w = (*images)[j].shape()[0];
                h = (*images)[j].shape()[1];
            } else {
                w = (*sizes)[j].first;
                h = (*sizes)[j].second;
            }
            // Sides must already fit the grid, because this road does not resize. With patches of
            // 16 merged by 2, a multiple of 32 divides without remainder, so no strip of pixels is
            // lost in the token count.
            if (w < 1 || h < 1 || w % 32 != 0 || h % 32 != 0) {
                LOG_ERROR("Qwen Image 2.1 reference dimensions must be multiples of 32");
                return false;
            }
            if (!patch_bound(w, h, p, "Qwen Image 2.1")) {
                return false;
            }
            // A 1024x768 reference gives 24 * 32 = 768 tokens. The count comes from the size and
            // not from the tower, since a stage that holds sizes has no other source for it.
            const int64_t n = (h / (p * m)) * (w / (p * m));
            std::vector<dv::Tensor<float>> outputs;
            if (images != nullptr) {
                outputs = llm->encode_image_outputs(n_threads, composite((*images)[j]), false);
                if (outputs.empty()) {
                    LOG_ERROR("Qwen Image 2.1: the vision tower failed on reference %zu", j);
                    return false;
                }
                // A tower that disagrees with the size is refused, because the stages that know
                // just the size would place a different number of pads and their hidden states
                // would no longer line up.
                if (outputs[0].shape()[1] != n) {
                    LOG_ERROR("Qwen Image 2.1: the vision tower made %d tokens for a %dx%d image and its size makes %d",
                              int(outputs[0].shape()[1]), int(w), int(h), int(n));
                    return false;
                }
            }
            // Labels count from 1, and from the second picture on they begin with a space:
            // "<image1>", then " <image2>". The space belongs to the text that is tokenized, so it
            // must be the same on every stage.
            working += (j > 0 ? " <image" : "<image") + std::to_string(j + 1) + ">" + VISION_START;
            const int q = position(working);
            if (q < 0) {
                return false;
            }
            if (!outputs.empty()) {
                if (out.block_embeds.empty()) {
                    // The first output is the picture's embedding, and the rest get one list each.
                    // The lists are sized by the first picture, and each list then collects one
                    // entry per picture.
                    out.block_embeds.resize(outputs.size() - 1);
                }
                // The second bound keeps a picture with more outputs than the first one from
                // writing past the lists.
                for (size_t k = 1; k < outputs.size() && k - 1 < out.block_embeds.size(); ++k) {
                    out.block_embeds[k - 1].emplace_back(q, std::move(outputs[k]));
                }
                out.image_embeds.emplace_back(q, std::move(outputs[0]));
            }
            // The position and the count are recorded with or without embeddings, so a stage that
            // was given sizes describes the same layout.
            out.slots.emplace_back(q, int(n));
            // The grid is kept in patches before merging, height first: 1024x768 gives 48 and 64
            // next to a token count of 768.
            out.grids.push_back({ q, int32_t(n), int32_t(h / p), int32_t(w / p) });
            working += pads(n) + VISION_END;
        }
        insert_text(road, at, working.substr(start));
        return true;
    }

    // -- Fibo 2.0 edit --
    if (version == VERSION_FIBO2_EDIT && (images != nullptr || sizes != nullptr)) {
        if (images != nullptr && sizes != nullptr) {
            LOG_ERROR("Fibo 2.0 edit: reference pixels and their size are sent to different stages");
            return false;
        }
        if (images != nullptr && !tower) {
            LOG_ERROR("Fibo 2.0 edit: the stage that holds the vision tower was not loaded with it");
            return false;
        }
        const std::string & prompt = params.text;
        const size_t        place  = prompt.find(IMAGE_PAD);
        // The search runs over the request's text and wants exactly one pad, which is later
        // widened in place. This road adds no markers of its own, so whatever surrounds the pad
        // must already be in the text.
        if (place == std::string::npos || prompt.find(IMAGE_PAD, place + 1) != std::string::npos) {
            LOG_ERROR("Fibo 2.0 edit: the prompt must contain one %s", IMAGE_PAD);
            return false;
        }
        int64_t w = 0, h = 0;
        if (images != nullptr) {
            // Just the first reference is read, because the prompt has a single place for it.
            if (!picture_shape((*images)[0], 3)) {
                LOG_ERROR("Fibo 2.0 edit: the reference is not a picture of three or four channels");
                return false;
            }
            w = (*images)[0].shape()[0];
            h = (*images)[0].shape()[1];
        } else {
            w = (*sizes)[0].first;
            h = (*sizes)[0].second;
        }
        if (w < 1 || h < 1 || w % 32 != 0 || h % 32 != 0) {
            LOG_ERROR("Fibo 2.0 edit: a reference side must be a positive multiple of 32");
            return false;
        }
        const int64_t p = tower ? vc.patch_size : 16, m = tower ? vc.spatial_merge_size : 2;
        if (!patch_bound(w, h, p, "Fibo 2.0 edit")) {
            return false;
        }
        const int64_t n = (w / (p * m)) * (h / (p * m));
        // The text up to the pad is counted together with the turn header in front of it. This
        // literal has to stay the same as the start of the working prompt, or q would point beside
        // the pads.
        const int     q = position("<|im_start|>user\n" + prompt.substr(0, place));
        if (q < 0) {
            return false;
        }
        if (images != nullptr) {
            std::vector<dv::Tensor<float>> outputs = llm->encode_image_outputs(n_threads, composite((*images)[0]), false);
            if (outputs.empty()) {
                LOG_ERROR("Fibo 2.0 edit: the vision tower failed on the reference");
                return false;
            }
            if (outputs[0].shape()[1] != n) {
                LOG_ERROR("Fibo 2.0 edit: the vision tower made %d tokens for a %dx%d image and its size makes %d",
                          int(outputs[0].shape()[1]), int(w), int(h), int(n));
                return false;
            }
            size_t extra = outputs.size() - 1;
            if (stage.enabled) {
                // On a split encoder, outputs past the stage's layer_end are dropped. With 3 extra
                // outputs and a layer_end of 2, two are kept; a negative layer_end counts as zero.
                extra = std::min<size_t>(extra, size_t(std::max<int64_t>(stage.layer_end, 0)));
            }
            out.block_embeds.resize(extra);
            for (size_t k = 1; k <= extra; ++k) {
                out.block_embeds[k - 1].emplace_back(q, std::move(outputs[k]));
            }
            out.image_embeds.emplace_back(q, std::move(outputs[0]));
        }
        out.grids.push_back({ q, int32_t(n), int32_t(h / p), int32_t(w / p) });
        // the placeholder sits inside the emphasis span, which grows with it
        const size_t at = size_t(road.attn_range.first) + place;
        road.prompt.replace(at, std::strlen(IMAGE_PAD), pads(n));
        // One pad was already there, so the span grows by n - 1 pads: 4 tokens add 3 * 13 = 39
        // bytes. The start of the span does not move.
        road.attn_range.second += int((n - 1) * int64_t(std::strlen(IMAGE_PAD)));
        return true;
    }

    // -- MiniMax-H3 --
    const auto * items = params.presentation_items != nullptr && !params.presentation_items->empty()
                             ? params.presentation_items
                             : nullptr;
    // This road runs if blocks were handed over, if the tower is here, or if the request has
    // media. The last case makes a stage that has neither blocks nor a tower fail in provide
    // instead of silently placing no tokens.
    if (version == VERSION_MINIMAX_H3 && (!io.vision_blocks.empty() || tower || io.media_items_present)) {
        const bool    given = !io.vision_blocks.empty();
        const int64_t p = vc.patch_size, m = vc.spatial_merge_size, f = p * m;
        // The media text goes to the very front of the prompt, so positions can be counted on
        // media alone, without the prompt that follows.
        std::string   media;
        size_t        taken = 0;
        // places one block: the next given one, or the encoder's outputs
        const auto provide = [&](const std::function<std::vector<dv::Tensor<float>>()> & encode, int grid_h,
                                 int grid_w) {
            std::vector<dv::Tensor<float>> outputs;
            if (given) {
                if (taken >= io.vision_blocks.size()) {
                    LOG_ERROR("the prompt names more vision blocks than the %zu this stage was given",
                              io.vision_blocks.size());
                    return false;
                }
                // Handed-over blocks are taken strictly in the order in which the pictures and
                // frame pairs appear, and they take precedence over the tower. Their own grid
                // replaces the zeros that the callers pass in this case.
                const StageIO::VisionBlock & b = io.vision_blocks[taken++];
                outputs                        = b.outputs;
                grid_h                         = b.grid_h;
                grid_w                         = b.grid_w;
            } else if (!tower) {
                LOG_ERROR("MiniMax-H3: this stage holds no vision tower and was given no vision blocks for the "
                          "request's media");
                return false;
            } else {
                outputs = encode();
                if (outputs.empty()) {
                    LOG_ERROR("MiniMax-H3: the vision tower failed");
                    return false;
                }
            }
            const bool have = !outputs.empty();
            // A block carries either no outputs or exactly four: the embedding and three further
            // ones, for which three lists are set up below.
            DADE_ASSERT(!have || outputs.size() == 4);
            // Without outputs the count follows from the grid: 48x64 patches merged by 2 give 24 *
            // 32 = 768, the same number that the tower's output would have along its second
            // dimension.
            const int64_t n = have ? outputs[0].shape()[1] : int64_t(grid_h / m) * (grid_w / m);
            media += VISION_START;
            const int q = position(media);
            if (q < 0) {
                return false;
            }
            if (have) {
                if (out.block_embeds.empty()) {
                    out.block_embeds.resize(3);
                }
                for (size_t k = 1; k < 4; ++k) {
                    out.block_embeds[k - 1].emplace_back(q, std::move(outputs[k]));
                }
                out.image_embeds.emplace_back(q, std::move(outputs[0]));
            }
            out.grids.push_back({ q, int32_t(n), int32_t(grid_h), int32_t(grid_w) });
            media += pads(n) + VISION_END;
            return true;
        };
        const auto picture = [&](const dv::Tensor<float> & frame) {
            // With handed-over blocks the pixels are not touched, so the resize is skipped and the
            // grid is left at zero for provide to fill in.
            dv::Tensor<float> resized = given ? dv::Tensor<float>() : h3_resize_for_vision(frame, int(f));
            const int gh = given ? 0 : int(resized.shape()[1] / p), gw = given ? 0 : int(resized.shape()[0] / p);
            // The encoder is passed as a function so that it runs only when provide has no block
            // to take. It captures resized by reference, which works because provide calls it
            // before returning.
            return provide([&] { return llm->encode_image_outputs(n_threads, resized, false); }, gh, gw);
        };
        if (items != nullptr) {
            // Each kind has its own counter starting at 1, so a picture, a video and a second
            // picture are labelled Picture 1, Video 1 and Picture 2.
            int pictures = 0, videos = 0, sounds = 0;
            for (const MiniMaxH3PresentationItem & item : *items) {
                if (item.kind == 2) {
                    // A sound adds just its label here, with no vision markers and no pads, and it
                    // uses up none of the handed-over blocks.
                    media += "<Audio " + std::to_string(++sounds) + ">: ";
                } else if (item.kind == 0) {
                    DADE_ASSERT(item.tensors.size() == 1);
                    media += "<Picture " + std::to_string(++pictures) + ">: ";
                    if (!picture(item.tensors[0])) {
                        return false;
                    }
                } else {
                    DADE_ASSERT(!item.tensors.empty());
                    media += "<Video " + std::to_string(++videos) + ">: ";
                    const size_t frames = item.tensors.size();
                    const auto   time   = [&](size_t k) {
                        // Frames without a given time count as half a second apart, so frame 4
                        // lies at 2.0 seconds.
                        return k < item.values.size() ? double(item.values[k]) : double(k) * 0.5;
                    };
                    for (size_t e = 0; e < frames; e += 2) {
                        // Frames go in pairs, and an odd last frame is paired with itself: five
                        // frames give the pairs 0 and 1, 2 and 3, 4 and 4. Each pair gets a label
                        // with its mean time, so the last one reads "<2.0 seconds>" if no times
                        // were given.
                        const size_t e2 = std::min(e + 1, frames - 1);
                        media += h3_time_label((time(e) + time(e2)) / 2.0);
                        dv::Tensor<float> block;
                        int               gh = 0, gw = 0;
                        if (!given) {
                            dv::Tensor<float> a = h3_resize_for_vision(item.tensors[e], int(f));
                            dv::Tensor<float> b = h3_resize_for_vision(item.tensors[e2], int(f));
                            // The two frames share one block, so the second one takes the size of
                            // the first. Its values are already in -1..1, which is why it is
                            // interpolated directly instead of passing through
                            // h3_resize_for_vision again.
                            if (b.shape()[0] != a.shape()[0] || b.shape()[1] != a.shape()[1]) {
                                std::vector<int64_t> shape = b.shape();
                                shape[0]                   = a.shape()[0];
                                shape[1]                   = a.shape()[1];
                                b = dv::ops::interpolate(b, shape, dv::ops::InterpolateMode::Nearest, false, false);
                            }
                            // [W, H, C, 1] twice -> [W, H, 2, C, 1]
                            const int64_t W = a.shape()[0], H = a.shape()[1], C = a.shape()[2];
                            block = dv::Tensor<float>({ W, H, 2, C, 1 });
                            for (int64_t c = 0; c < C; ++c) {
                                // The frame dimension lies inside the channel dimension, so the
                                // planes alternate between the frames: for three channels the
                                // order is a0, b0, a1, b1, a2, b2. Copying frame after frame would
                                // mix up colours and times.
                                std::copy_n(a.data() + c * W * H, W * H, block.data() + (c * 2) * W * H);
                                std::copy_n(b.data() + c * W * H, W * H, block.data() + (c * 2 + 1) * W * H);
                            }
                            gh = int(H / p);
                            gw = int(W / p);
                        }
                        if (!provide([&] { return llm->encode_video_block_outputs(n_threads, block, false); }, gh,
                                     gw)) {
                            return false;
                        }
                    }
                }
            }
        } else if (images != nullptr) {
            // Plain reference pictures are used when the request has no item list; if both are
            // present, the items win and these are not read.
            for (size_t i = 0; i < images->size(); ++i) {
                media += "<Picture " + std::to_string(i + 1) + ">: ";
                if (!picture((*images)[i])) {
                    return false;
                }
            }
        }
        // Leftover blocks mean that this stage saw fewer media than the one that encoded them.
        // Going on would give the stages prompts of different length, so this is refused like the
        // opposite case in provide.
        if (given && taken < io.vision_blocks.size()) {
            LOG_ERROR("the prompt placed %zu of the %zu vision blocks this stage was given", taken,
                      io.vision_blocks.size());
            return false;
        }
        // Inserting at byte 0 moves an existing emphasis span by the full length of the media
        // text.
        insert_text(road, 0, media);
        return true;
    }
    return true;
}
