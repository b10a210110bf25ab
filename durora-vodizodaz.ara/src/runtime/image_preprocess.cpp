// Image preprocessing: the rule parser, the per-image option resolution and
// the geometry (crop, resize, pad) of each input image, resampled on float
// planes and written back as a new 8-bit buffer. The init image is prepared
// before the mask so that a mask without geometry of its own follows the
// init image's transform exactly.
#include "runtime/image_preprocess.h"

#include "core/image_convert.h"
#include "core/log.h"
#include "core/shape_ops.h"
#include "core/tensor_ops.h"
#include "core/util.h"
#include "runtime/preprocessing/canny.h"

#include <ctype.h>
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <new>

namespace dv {

// image_target_name reads this table by the enum's numeric value, so the rows must stay in enum
// order. The length 8 is also its bounds check, so a new target means changing both places.
const std::pair<const char *, ImageTarget> image_targets[8] = {
    { "init", ImageTarget::Init },
    { "end", ImageTarget::End },
    { "mask", ImageTarget::Mask },
    { "control", ImageTarget::Control },
    { "ref", ImageTarget::Ref },
    { "ip-adapter", ImageTarget::IpAdapter },
    { "id", ImageTarget::Id },
    { "control-frame", ImageTarget::ControlFrame },
};

// Looked up by name only, when option_accepts checks a rule and when resolve_mode applies it, so
// the row order carries no meaning here.
const std::pair<const char *, ImageResizeMode> image_resize_modes[6] = {
    { "auto", ImageResizeMode::Auto },       { "none", ImageResizeMode::None },
    { "stretch", ImageResizeMode::Stretch }, { "crop", ImageResizeMode::Crop },
    { "crop-resize", ImageResizeMode::CropResize }, { "fit-pad", ImageResizeMode::FitPad },
};

namespace {

using dv::ops::InterpolateMode;

// apply_transform looks names up here only when the option is not "auto". The names are listed a
// second time in option_accepts, and a filter added to one list has to be added to the other.
const std::pair<const char *, InterpolateMode> kFilters[6] = {
    { "auto", InterpolateMode::Nearest },  // replaced by the target's default
    { "nearest", InterpolateMode::Nearest },
    { "nearest-exact", InterpolateMode::NearestExact },
    { "bilinear", InterpolateMode::Bilinear },
    { "bicubic", InterpolateMode::Bicubic },
    { "lanczos", InterpolateMode::Lanczos },
};

// True for the filters that blend neighbouring pixels. Antialiasing and alpha premultiplication
// depend on this, because the nearest filters copy single pixels and have nothing to blend.
bool is_linear(InterpolateMode m) {
    return m == InterpolateMode::Bilinear || m == InterpolateMode::Bicubic || m == InterpolateMode::Lanczos;
}

// Writes out only on success, so a caller's value survives bad text. With a null out it is a plain
// check, which is how option_accepts uses it.
bool positive_int(const std::string & v, int * out = nullptr) {
    int n = 0;
    if (!parse_strict_int(v, n) || n <= 0) {
        return false;
    }
    if (out != nullptr) {
        *out = n;
    }
    return true;
}

// Accepts "#" followed by 6 or 8 hex digits. apply_transform converts the digits with strtol and
// no error check, so it relies on this test having run at parse time.
bool is_pad_color(const std::string & v) {
    if ((v.size() != 7 && v.size() != 9) || v[0] != '#') {
        return false;
    }
    // The cast matters: isxdigit is undefined for a negative value other than EOF, which a plain
    // char above 127 can become.
    return std::all_of(v.begin() + 1, v.end(), [](char c) { return isxdigit((unsigned char) c) != 0; });
}

// The single gate for option values. Later code parses the same strings again without looking at
// the result, so a value let through here must be one that code can parse. An unknown key falls to
// the end and is refused, which makes the whole rule set invalid.
bool option_accepts(const std::string & key, const std::string & v) {
    if (key == "target") {
        ImageTarget t;
        return parse_enum(v, image_targets, t);
    }
    if (key == "index") {
        int n = 0;
        // A written index of -1 is refused, which keeps that value free for rules without an
        // index; resolve_options picks those out by comparing with -1.
        return parse_strict_int(v, n) && n >= 0;
    }
    if (key == "mode") {
        ImageResizeMode m;
        return parse_enum(v, image_resize_modes, m);
    }
    if (key == "filter") {
        return one_of(v, { "auto", "nearest", "nearest-exact", "bilinear", "bicubic", "lanczos" });
    }
    if (key == "antialias") {
        return one_of(v, { "auto", "true", "false" });
    }
    if (key == "canny") {
        return one_of(v, { "true", "false" });
    }
    if (key == "anchor") {
        return one_of(v, { "center", "top", "bottom", "left", "right" });
    }
    if (key == "width" || key == "height") {
        return positive_int(v);
    }
    if (key == "pad_color") {
        return is_pad_color(v);
    }
    return false;
}

std::string option(const ImageOptions & o, const char * key, const char * fallback) {
    const auto it = o.find(key);
    return it != o.end() ? it->second : fallback;
}

std::string label_of(ImageTarget target, int index) {
    return std::string(image_target_name(target)) + "[" + std::to_string(index) + "]";
}

// A single image counts as present by its data pointer alone; its dimensions are checked later, in
// preprocess_input.
int count_of(const dv_image_t & image) {
    return image.data != nullptr ? 1 : 0;
}

// A null array counts as zero whatever its stated length, so a rule that targets it is reported as
// having no image.
int count_of(const dv_image_t * array, int count) {
    return array != nullptr ? count : 0;
}

// Compares the crop, resize, pad and output fields. The source size is left out because
// preprocess_input has already required it to match before it calls this.
bool same_geometry(const ImageTransform & a, const ImageTransform & b) {
    return a.crop_x == b.crop_x && a.crop_y == b.crop_y && a.crop_width == b.crop_width &&
           a.crop_height == b.crop_height && a.resize_width == b.resize_width &&
           a.resize_height == b.resize_height && a.pad_x == b.pad_x && a.pad_y == b.pad_y &&
           a.output_width == b.output_width && a.output_height == b.output_height;
}

} // namespace

const char * image_target_name(ImageTarget target) {
    const int v = (int) target;
    return (v >= 0 && v < 8) ? image_targets[v].first : "unknown";
}

bool one_of(const std::string & s, std::initializer_list<const char *> names) {
    return std::any_of(names.begin(), names.end(), [&](const char * n) { return s == n; });
}

// An explicit mode other than "auto" wins. Otherwise a default of None turns into Stretch when a
// rule gives a size: "target=ref,width=512,height=512" stretches a reference image, while an init
// image prepared for a given size keeps its CropResize default. Testing width alone is enough,
// since parse refuses a rule with only one dimension.
ImageResizeMode resolve_mode(const ImageOptions & options, ImageResizeMode default_mode) {
    const auto it = options.find("mode");
    if (it != options.end() && it->second != "auto") {
        ImageResizeMode m = default_mode;
        parse_enum(it->second, image_resize_modes, m);
        return m;
    }
    if (default_mode == ImageResizeMode::None && options.count("width") != 0) {
        return ImageResizeMode::Stretch;
    }
    return default_mode;
}

// Splits the spare pixels of one axis. With extra = 5, "left" gives 0, "right" gives 5 and
// "center" gives 2, the odd pixel going to the far side. An anchor of the other axis, such as
// "top" when horizontal is true, also centres.
int anchor_offset(int extra, const std::string & anchor, bool horizontal) {
    if (horizontal) {
        return anchor == "left" ? 0 : anchor == "right" ? extra : extra / 2;
    }
    return anchor == "top" ? 0 : anchor == "bottom" ? extra : extra / 2;
}

// ---------------------------------------------------------------------------
// Rules
// ---------------------------------------------------------------------------

ImagePreprocessor::ImagePreprocessor(const char * text) {
    // Null or blank text is a legal empty rule set, unlike a blank rule inside a longer text,
    // which parse reports as an error.
    if (text == nullptr || trim(text).empty()) {
        return;
    }
    if (parse(text)) {
        check_rule_pairs();
    }
}

// Frees the malloc buffers made by prepare_image. After preparation the request's images point
// into them, and its arrays into this object's vectors, so this object has to outlive every use of
// the prepared request.
ImagePreprocessor::~ImagePreprocessor() {
    for (dv_image_t & image : owned_images) {
        free(image.data);
    }
}

// The failure sticks: nothing in this file sets valid back to true, and begin_preparing and
// apply_geometry refuse to work once it is false. The const checks can call this, so valid has to
// be a mutable member.
void ImagePreprocessor::fail(const std::string & message) const {
    log_printf(DV_LOG_ERROR, __FILE__, __LINE__, "image preprocessing: %s", message.c_str());
    valid = false;
}

// Rules are separated by ";" and their options by ",":
// "target=init,mode=crop;target=ref,index=1,filter=lanczos" gives two rules. It stops at the first
// error; rules read before it stay in the list, but valid is then false and keeps them from being
// used.
bool ImagePreprocessor::parse(const std::string & text) {
    for (const std::string & piece : split_string(text, ';')) {
        if (trim(piece).empty()) {
            fail("empty rule");
            return false;
        }
        ImagePreprocessRule rule;
        bool                has_target = false;
        std::vector<std::string> seen;
        for (const std::string & item : split_string(piece, ',')) {
            const size_t eq = item.find('=');
            if (eq == std::string::npos) {
                fail("expected key=value: " + item);
                return false;
            }
            const std::string key   = trim(item.substr(0, eq));
            const std::string value = trim(item.substr(eq + 1));
            // The seen list is needed because target and index do not go into rule.options, so the
            // map alone would miss their repeats. A repeat is an error only within one rule;
            // across rules, resolve_options lets one value override another.
            if (value.empty() || std::find(seen.begin(), seen.end(), key) != seen.end() ||
                !option_accepts(key, value)) {
                fail("invalid or duplicate option: " + item);
                return false;
            }
            seen.push_back(key);
            if (key == "target") {
                parse_enum(value, image_targets, rule.target);
                has_target = true;
            } else if (key == "index") {
                parse_strict_int(value, rule.index);
            } else {
                rule.options[key] = value;
            }
        }
        // Width and height must come together in the same rule. apply_geometry tests only for
        // width and then reads height with at(), which would throw if it were absent.
        const bool one_dimension = (rule.options.count("width") != 0) != (rule.options.count("height") != 0);
        const bool array_target  = rule.target == ImageTarget::Ref || rule.target == ImageTarget::Id ||
                                  rule.target == ImageTarget::ControlFrame;
        // An index is accepted only for targets that are arrays, so "target=init,index=0" is
        // refused although it would name the only init image.
        if (!has_target || one_dimension || (rule.index >= 0 && !array_target)) {
            fail("invalid target, index, or incomplete dimensions: " + piece);
            return false;
        }
        rules.push_back(std::move(rule));
    }
    return true;
}

// Works on merged options because the two halves of a conflict can sit in different rules:
// "target=ref,antialias=true;target=ref,index=1,filter=nearest" is refused for image 1. A filter
// left at "auto" passes, since the default filter is not known yet; apply_transform checks again
// with the filter it really uses.
bool ImagePreprocessor::check_rule_pairs() const {
    for (const ImagePreprocessRule & rule : rules) {
        const ImageOptions o = resolve_options(rule.target, rule.index >= 0 ? rule.index : 0);
        if (option(o, "antialias", "auto") == "true" &&
            one_of(option(o, "filter", "auto"), { "nearest", "nearest-exact" })) {
            fail("antialias requires bilinear, bicubic, or lanczos");
            return false;
        }
    }
    return true;
}

// The first pass takes rules without an index, the second those for exactly this image, so the
// specific rule wins wherever it stands in the text. With
// "target=ref,index=1,filter=lanczos;target=ref,filter=bilinear", image 1 gets lanczos and the
// others bilinear. Within a pass the later rule wins, key by key.
ImageOptions ImagePreprocessor::resolve_options(ImageTarget target, int index) const {
    ImageOptions out;
    for (int pass = 0; pass < 2; ++pass) {
        for (const ImagePreprocessRule & rule : rules) {
            if (rule.target != target || (pass == 0 ? rule.index != -1 : rule.index != index)) {
                continue;
            }
            for (const auto & [key, value] : rule.options) {
                out[key] = value;
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Inputs of one request
// ---------------------------------------------------------------------------

bool ImagePreprocessor::check_targets(const std::vector<std::pair<ImageTarget, int>> & counts,
                                      const char * what) const {
    // Each rule must have an image to act on. A target that is not in counts leaves available at 0
    // and fails, which is how an "end" rule is refused for an image request.
    for (const ImagePreprocessRule & rule : rules) {
        int available = 0;
        for (const auto & [target, count] : counts) {
            if (target == rule.target) {
                available = count;
            }
        }
        // Indices start at 0, so with two reference images index=1 passes and index=2 fails. A
        // rule without an index needs just one image.
        if (available < 1 || rule.index >= available) {
            fail(std::string(what) + image_target_name(rule.target));
            return false;
        }
    }
    // Returning valid rather than true lets an earlier parse failure through even when there is no
    // rule left to check.
    return valid;
}

bool ImagePreprocessor::validate_inputs(const dv_img_gen_params_t & p) const {
    return check_targets({ { ImageTarget::Init, count_of(p.init_image) },
                           { ImageTarget::Mask, count_of(p.mask_image) },
                           { ImageTarget::Control, count_of(p.control_image) },
                           { ImageTarget::IpAdapter, count_of(p.ip_adapter_image) },
                           { ImageTarget::Ref, count_of(p.ref_images, p.ref_images_count) },
                           { ImageTarget::Id, count_of(p.pm_params.id_images, p.pm_params.id_images_count) } },
                         "rule targets an unavailable image: ");
}

// A video request offers no mask, control, id or ip-adapter entry, so a rule for one of those
// fails here instead of being ignored.
bool ImagePreprocessor::validate_inputs(const dv_vid_gen_params_t & p) const {
    return check_targets({ { ImageTarget::Init, count_of(p.init_image) },
                           { ImageTarget::End, count_of(p.end_image) },
                           { ImageTarget::Ref, count_of(p.ref_images, p.ref_images_count) },
                           { ImageTarget::ControlFrame, count_of(p.control_frames, p.control_frames_count) } },
                         "rule targets an unavailable video input: ");
}

// Inputs are prepared once, and only from a valid rule set and request.
template <class Params> bool ImagePreprocessor::begin_preparing(const Params & p) {
    if (inputs_prepared) {
        fail("inputs have already been prepared");
        return false;
    }
    // Set before the checks, so a failed attempt also uses up the single preparation. A second run
    // could otherwise transform images that have already been rewritten and replace vectors the
    // request points to.
    inputs_prepared = true;
    if (!valid || !validate_inputs(p)) {
        return false;
    }
    return true;
}

// The chain stops at the first failure. Images handled before it already point to their new
// buffers in the request, and those buffers remain owned by this object.
bool ImagePreprocessor::prepare_inputs(dv_img_gen_params_t & p, int width, int height) {
    if (!begin_preparing(p)) {
        return false;
    }
    // Init, mask and control images are fitted to the requested size. The -1 passed for the
    // ip-adapter, reference and id images means "keep the source size", unless a rule sets one.
    if (!prepare_image(p.init_image, ImageTarget::Init, 0, width, height) ||
        !prepare_image(p.mask_image, ImageTarget::Mask, 0, width, height) ||
        !prepare_image(p.control_image, ImageTarget::Control, 0, width, height) ||
        !prepare_image(p.ip_adapter_image, ImageTarget::IpAdapter, 0, -1, -1) ||
        !prepare_array(p.ref_images, p.ref_images_count, ImageTarget::Ref, ref_images, -1, -1) ||
        !prepare_array(p.pm_params.id_images, p.pm_params.id_images_count, ImageTarget::Id, id_images, -1, -1)) {
        return false;
    }
    p.image_preprocess = nullptr;
    return true;
}

// Control frames are fitted to the video size like the init and end images, while reference images
// keep their own size unless a rule says otherwise.
bool ImagePreprocessor::prepare_inputs(dv_vid_gen_params_t & p, int width, int height) {
    if (!begin_preparing(p)) {
        return false;
    }
    if (!prepare_image(p.init_image, ImageTarget::Init, 0, width, height) ||
        !prepare_image(p.end_image, ImageTarget::End, 0, width, height) ||
        !prepare_array(p.ref_images, p.ref_images_count, ImageTarget::Ref, ref_images, -1, -1) ||
        !prepare_array(p.control_frames, p.control_frames_count, ImageTarget::ControlFrame, control_frames, width,
                       height)) {
        return false;
    }
    p.image_preprocess = nullptr;
    return true;
}

// Works on a copy of the image descriptors, because the caller's array is const. The request is
// pointed at the copy only after every image succeeded. From then on storage must not grow or be
// reassigned, as that would leave the request with a dangling pointer.
bool ImagePreprocessor::prepare_array(const dv_image_t *& array, int count, ImageTarget target,
                                      std::vector<dv_image_t> & storage, int width, int height) {
    if (count < 0 || (array == nullptr && count != 0)) {
        fail(std::string("invalid image array: ") + image_target_name(target));
        return false;
    }
    if (count == 0) {
        return true;
    }
    storage.assign(array, array + count);
    for (int i = 0; i < count; ++i) {
        // This has to be tested before prepare_image, which takes null data for an optional image
        // that was not given and reports success.
        if (storage[(size_t) i].data == nullptr) {
            fail(std::string("empty image in array: ") + image_target_name(target));
            return false;
        }
        if (!prepare_image(storage[(size_t) i], target, i, width, height)) {
            return false;
        }
    }
    array = storage.data();
    return true;
}

// Runs one image through float planes and back to 8 bits, then swaps the descriptor in place. The
// source buffer is neither changed nor freed here, and image keeps pointing to it until every step
// has succeeded.
bool ImagePreprocessor::prepare_image(dv_image_t & image, ImageTarget target, int index, int width, int height) {
    if (image.data == nullptr) {
        return true;
    }
    const bool canny = option(resolve_options(target, index), "canny", "false") == "true";
    dv::Tensor<float> result;
    // Turns a failed tensor allocation into an ordinary preprocessing failure, so it does not
    // leave the prepare_inputs call as an exception.
    try {
        result = preprocess_input(image, target, index, width, height);
    } catch (const std::bad_alloc &) {
        fail("could not allocate input preprocessing buffer");
        return false;
    }
    if (result.empty()) {
        return false;
    }
    const int64_t W = result.shape(0), H = result.shape(1), C = result.shape(2);
    size_t        bytes = 0;
    uint8_t *     data  = nullptr;
    // When the byte count cannot be computed, data stays null and the failure is reported like a
    // failed malloc. At least one byte is requested because malloc(0) may return null, which would
    // look like an error.
    if (dv_image_byte_count(W, H, C, &bytes)) {
        data = (uint8_t *) malloc(bytes > 0 ? bytes : 1);
    }
    if (data == nullptr) {
        fail("could not allocate input preprocessing buffer");
        return false;
    }
    preprocessing_tensor_frame_to_dv_image(result, 0, data);
    const dv_image_t converted = { (uint32_t) W, (uint32_t) H, (uint32_t) C, data };
    // Ownership is recorded before the Canny step, so the destructor frees the buffer even when
    // that step fails.
    owned_images.push_back(converted);
    // The edges have to be written into the buffer that converted points to, because that same
    // descriptor is handed to the request below.
    if (canny && !preprocess_canny(converted, 0.08f, 0.08f, 0.8f, 1.0f, false)) {
        fail("Canny preprocessing failed");
        return false;
    }
    image = converted;
    return true;
}

dv::Tensor<float> ImagePreprocessor::preprocess_input(dv_image_t image, ImageTarget target, int index, int width,
                                                      int height) {
    // The upper bound on the sides is there because ImageTransform stores them as int32_t, and a
    // larger unsigned value would not fit the cast.
    if (image.data == nullptr || image.width == 0 || image.height == 0 || image.channel < 1 || image.channel > 4 ||
        image.width > (uint32_t) INT32_MAX || image.height > (uint32_t) INT32_MAX) {
        fail(std::string(image_target_name(target)) + ": invalid input image");
        return {};
    }
    const dv::Tensor<float> tensor = dv_image_to_tensor(image, -1, -1, true);
    // A mask follows the init image only if one was prepared with success. Without it, the mask
    // takes the general path at the end, with its own options.
    if (target == ImageTarget::Mask && has_init_transform) {
        const ImageOptions options = resolve_options(ImageTarget::Mask, index);
        // The stored crop is in source pixels, so it marks the same region in the mask only when
        // both sources have the same size.
        if ((int64_t) image.width != init_transform.source_width ||
            (int64_t) image.height != init_transform.source_height) {
            fail("mask and init source dimensions must match");
            return {};
        }
        // The mask has no geometry of its own, so the init transform is replayed as it is. Filter,
        // antialias and pad_color still come from the mask's rules, and the NearestExact default
        // keeps hard mask edges from being blended.
        if (options.count("width") == 0 && options.count("anchor") == 0 &&
            option(options, "mode", "auto") == "auto") {
            return apply_transform(tensor, options, init_transform, "mask[0]", InterpolateMode::NearestExact);
        }
        // A mask with geometry options has its transform worked out separately, starting from the
        // init image's mode and output size, and the result must agree with the init's. If a
        // 1000x500 init is cropped to 512x512 around the centre, its crop starts at x = 250; a
        // mask with anchor=left starts at 0 and is refused.
        const ImageResizeMode init_mode =
            resolve_mode(resolve_options(ImageTarget::Init, 0), ImageResizeMode::CropResize);
        ImageTransform    own;
        dv::Tensor<float> out = apply_geometry(tensor, ImageTarget::Mask, index, init_transform.output_width,
                                               init_transform.output_height, init_mode,
                                               InterpolateMode::NearestExact, &own);
        if (!out.empty() && !same_geometry(own, init_transform)) {
            fail("mask geometry conflicts with init; configure geometry on init and filter on mask");
            return {};
        }
        return out;
    }
    // With a requested size the default is to crop to its aspect ratio and resize; without one the
    // image keeps its size. An "auto" mode falls back to this choice through resolve_mode.
    const ImageResizeMode mode   = width > 0 ? ImageResizeMode::CropResize : ImageResizeMode::None;
    const InterpolateMode filter = target == ImageTarget::Mask ? InterpolateMode::NearestExact : InterpolateMode::Nearest;
    ImageTransform        transform;
    dv::Tensor<float>     out = apply_geometry(tensor, target, index, width, height, mode, filter, &transform);
    if (target == ImageTarget::Init) {
        init_transform     = transform;
        // The flag follows the pixels, not the transform: apply_geometry can fill transform and
        // still return an empty tensor.
        has_init_transform = !out.empty();
    }
    return out;
}

// Reduces every mode to one ImageTransform: a crop in source pixels, a resize of that crop, and a
// place for it in the output. apply_transform then does the pixel work without knowing the mode. A
// failure returns an empty tensor.
dv::Tensor<float> ImagePreprocessor::apply_geometry(const dv::Tensor<float> & image, ImageTarget target, int index,
                                                    int width, int height, ImageResizeMode default_mode,
                                                    InterpolateMode default_filter, ImageTransform * out) const {
    if (!valid || image.empty()) {
        return {};
    }
    const std::string label = label_of(target, index);
    if (image.dim() != 4 || image.shape(3) != 1 || image.shape(2) < 1 || image.shape(2) > 4) {
        fail(label + ": expected one image with 1 to 4 channels");
        return {};
    }
    const int64_t      W = image.shape(0), H = image.shape(1), C = image.shape(2);
    const ImageOptions options = resolve_options(target, index);
    // A size below 1 stands for the source's own. A size from a rule then replaces the caller's,
    // so the output can differ from the size the request asked for.
    int64_t            tw = width >= 1 ? width : W, th = height >= 1 ? height : H;
    if (options.count("width") != 0) {
        int ow = 0, oh = 0;
        positive_int(options.at("width"), &ow);
        positive_int(options.at("height"), &oh);
        tw = ow;
        th = oh;
    }
    const ImageResizeMode mode   = resolve_mode(options, default_mode);
    const std::string     anchor = option(options, "anchor", "center");

    ImageTransform t;
    t.source_width  = (int32_t) W;
    t.source_height = (int32_t) H;
    // These start values describe the unchanged image, so mode None has nothing to set. They are
    // 64-bit so that the products of two sides below fit.
    int64_t cx = 0, cy = 0, cw = W, ch = H, rw = W, rh = H, ow = W, oh = H, px = 0, py = 0;
    // Shared by Crop and CropResize: checks the window, places it by the anchor and makes the
    // target size both resize and output size. In Crop mode the window is the target size, so no
    // resampling follows, and a target larger than the source is an error, not an enlargement.
    auto crop_at = [&](int64_t w, int64_t h) {
        if (w > W || h > H) {
            fail(label + ": crop exceeds source dimensions");
            return false;
        }
        cw = w;
        ch = h;
        cx = anchor_offset((int) (W - w), anchor, true);
        cy = anchor_offset((int) (H - h), anchor, false);
        rw = ow = tw;
        rh = oh = th;
        return true;
    };
    switch (mode) {
        case ImageResizeMode::None:
            // A requested size that equals the source size is no conflict, so mode=none can be
            // used to demand that size.
            if (options.count("width") != 0 && (tw != W || th != H)) {
                fail(label + ": mode=none conflicts with requested dimensions");
                return {};
            }
            break;
        case ImageResizeMode::Stretch:
            rw = ow = tw;
            rh = oh = th;
            break;
        case ImageResizeMode::Crop:
            if (!crop_at(tw, th)) {
                return {};
            }
            break;
        case ImageResizeMode::CropResize: {
            int64_t w = W, h = H;
            // Compares the aspect ratios by cross-multiplying, which avoids rounding. For
            // 1920x1080 to 512x512, 983040 > 552960, so the source is too wide: the crop becomes
            // 1080x1080 and, centred, starts at x = 420. The minimum of 1 keeps a very thin target
            // from rounding a side to zero.
            if (W * th > H * tw) {
                w = std::max<int64_t>(1, (H * tw) / th);
            } else {
                h = std::max<int64_t>(1, (W * th) / tw);
            }
            if (!crop_at(w, h)) {
                return {};
            }
            break;
        }
        case ImageResizeMode::FitPad:
        // resolve_mode turns "auto" into the caller's default, so this label is reached only when
        // that default is itself Auto, which then behaves as FitPad.
        case ImageResizeMode::Auto: {
            // The smaller ratio makes the whole image fit. For 1000x500 into 512x512 the scale is
            // 0.512, the resized image 512x256, and a centred image gets 128 rows above it. The
            // clamps matter for extreme shapes: a side that rounds to 0 is raised to 1.
            const double s = std::min((double) tw / (double) W, (double) th / (double) H);
            rw             = std::clamp<int64_t>((int64_t) llround((double) W * s), 1, tw);
            rh             = std::clamp<int64_t>((int64_t) llround((double) H * s), 1, th);
            ow             = tw;
            oh             = th;
            px             = anchor_offset((int) (tw - rw), anchor, true);
            py             = anchor_offset((int) (th - rh), anchor, false);
            break;
        }
    }
    if (ow < 1 || oh < 1) {
        fail(label + ": invalid output dimensions");
        return {};
    }
    const int64_t limit = 4611686018427387903LL / C;
    // The side limits come first so that the areas are multiplied only for sides already within
    // bounds. Dividing the limit by C makes the area test cover all channels.
    if (ow > kMaxPreprocessSide || oh > kMaxPreprocessSide || rw > kMaxPreprocessSide || rh > kMaxPreprocessSide ||
        ow * oh > limit || rw * rh > limit) {
        fail(label + ": image allocation size overflows");
        return {};
    }
    t.crop_x        = (int32_t) cx;
    t.crop_y        = (int32_t) cy;
    t.crop_width    = (int32_t) cw;
    t.crop_height   = (int32_t) ch;
    t.resize_width  = (int32_t) rw;
    t.resize_height = (int32_t) rh;
    t.output_width  = (int32_t) ow;
    t.output_height = (int32_t) oh;
    t.pad_x         = (int32_t) px;
    t.pad_y         = (int32_t) py;
    if (out != nullptr) {
        *out = t;
    }
    return apply_transform(image, options, t, label, default_filter);
}

// Applies a finished transform in the order crop, resize, clamp, pad. Besides apply_geometry, the
// mask path calls it directly, with the init image's transform and the mask's own options.
dv::Tensor<float> ImagePreprocessor::apply_transform(const dv::Tensor<float> & image, const ImageOptions & options,
                                                     ImageTransform t, const std::string & label,
                                                     InterpolateMode default_filter) const {
    const std::string filter_text = option(options, "filter", "auto");
    InterpolateMode   filter      = default_filter;
    if (filter_text != "auto") {
        parse_enum(filter_text, kFilters, filter);
    }
    const std::string aa_text   = option(options, "antialias", "auto");
    // In "auto", antialiasing is on only for a blending filter that shrinks at least one axis:
    // 1024 to 512 turns it on, 512 to 1024 does not. An explicit "true" applies when enlarging
    // too.
    const bool        antialias = aa_text == "true" ||
                           (aa_text == "auto" && is_linear(filter) &&
                            (t.resize_width < t.crop_width || t.resize_height < t.crop_height));
    // Catches what the rule check cannot: antialias=true with the filter left at "auto", where the
    // default turns out to be a nearest filter.
    if (antialias && !is_linear(filter)) {
        fail(label + ": antialias requires bilinear, bicubic, or lanczos");
        return {};
    }
    const int64_t C           = image.shape(2);
    // Colour is weighted by alpha before blending so that hidden colour does not bleed in.
    // Averaging opaque red with fully transparent green gives red 0.5 and alpha 0.5, and the
    // division afterwards restores pure red. Without a size change nothing is blended and the step
    // is skipped.
    const bool    premultiply = C == 4 && is_linear(filter) && (int64_t) t.crop_width * t.crop_height > 0 &&
                             (t.resize_width != t.crop_width || t.resize_height != t.crop_height);
    // A crop of the whole image is the image itself, read in place: at
    // 4096 x 4096 each copy is 200 MB of fresh pages.
    const bool    whole = t.crop_x == 0 && t.crop_y == 0 && t.crop_width == image.shape(0) &&
                       t.crop_height == image.shape(1) && !premultiply;
    Tensor<float> crop;
    if (!whole) {
        crop = dv::ops::slice(image, 0, t.crop_x, (int64_t) t.crop_x + t.crop_width);
        crop = dv::ops::slice(crop, 1, t.crop_y, (int64_t) t.crop_y + t.crop_height);
    }
    const Tensor<float> & cropped    = whole ? image : crop;
    const int64_t         crop_plane = cropped.shape(0) * cropped.shape(1);
    // Writes to crop, which cropped refers to in this case because premultiply rules out whole;
    // the const source image stays unchanged. Channels lie in separate planes, so plane 3 holds
    // the alpha.
    if (premultiply) {
        for (int64_t c = 0; c < 3; ++c) {
            for (int64_t i = 0; i < crop_plane; ++i) {
                crop[c * crop_plane + i] *= crop[3 * crop_plane + i];
            }
        }
    }
    // a resize to the crop's own size returns the crop as it is, so the
    // clamp reads it in place
    const std::vector<int64_t> size = { t.resize_width, t.resize_height, C, 1 };
    Tensor<float>              resized =
        cropped.shape() == size ? Tensor<float>() : dv::ops::interpolate(cropped, size, filter, false, antialias);
    const int64_t plane = (int64_t) t.resize_width * t.resize_height;
    if (premultiply) {
        for (int64_t i = 0; i < plane; ++i) {
            const float a = resized[3 * plane + i];
            for (int64_t c = 0; c < 3; ++c) {
                float & v = resized[c * plane + i];
                // Nearly transparent pixels become black, since dividing by a tiny alpha would
                // blow up rounding noise. Alpha is capped at 1 because bicubic and lanczos can
                // overshoot, and a larger divisor would darken the colour.
                v         = a <= 1e-6f ? 0.0f : v / std::min(a, 1.0f);
            }
        }
    }
    // Brings filter overshoot back into 0 to 1 before the 8-bit conversion. When no resize ran,
    // resized is still empty and cropped is read instead.
    resized = dv::ops::clamp(cropped.shape() == size ? cropped : resized, 0.0f, 1.0f);

    std::string pad = option(options, "pad_color", "#000000ff");
    if (pad.size() == 7) {
        pad += "ff";
    }
    float pad_value[4];
    for (int c = 0; c < 4; ++c) {
        // The pairs start at characters 1, 3, 5 and 7. "#ff8000" first becomes "#ff8000ff" and
        // gives 1.0, about 0.502, 0.0 and 1.0.
        pad_value[c] = (float) strtol(pad.substr(1 + 2 * c, 2).c_str(), nullptr, 16) / 255.0f;
    }
    const int64_t OW = t.output_width, OH = t.output_height;
    // without padding every output value is the resized one
    const bool    padded = t.pad_x != 0 || t.pad_y != 0 || OW != t.resize_width || OH != t.resize_height;
    // Without padding the pixels are moved, which leaves resized unusable; the loop below
    // therefore tests padded before it reads anything.
    Tensor<float> out    = padded ? Tensor<float>({ OW, OH, C, 1 }) : std::move(resized);
    for (int64_t c = 0; padded && c < C; ++c) {
        // A single-channel image takes the first component of the colour as its fill, and the
        // alpha component is used only when there are four channels.
        const float fill = C == 1 ? pad_value[0] : pad_value[c];
        for (int64_t y = 0; y < OH; ++y) {
            float *       dst = out.data() + (c * OH + y) * OW;
            const int64_t sy  = y - t.pad_y;
            for (int64_t x = 0; x < OW; ++x) {
                const int64_t sx     = x - t.pad_x;
                const bool    inside = sy >= 0 && sy < t.resize_height && sx >= 0 && sx < t.resize_width;
                // Output positions are shifted back by the padding. With pad_y = 128 and a resized
                // height of 256, rows 0 to 127 are fill, row 128 reads resized row 0, row 383
                // reads row 255, and the rest is fill again.
                dst[x] = inside ? resized[c * plane + sy * t.resize_width + sx] : fill;
            }
        }
    }
    // The filter is logged both as the option text and as the number in use, so an "auto" entry
    // still shows which default was applied.
    LOG_INFO("preprocess %s: %dx%d crop=(%d,%d,%d,%d) resize=%dx%d pad=(%d,%d) output=%dx%d filter=%s(%d) "
             "antialias=%s",
             label.c_str(), t.source_width, t.source_height, t.crop_x, t.crop_y, t.crop_width, t.crop_height,
             t.resize_width, t.resize_height, t.pad_x, t.pad_y, t.output_width, t.output_height, filter_text.c_str(),
             (int) filter, antialias ? "true" : "false");
    return out;
}

} // namespace dv
