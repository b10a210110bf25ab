// Per-image preprocessing of a request's input images by a rule string:
// which image (target and index), how it is cropped, resized and padded
// (mode, size, anchor, pad colour), how it is resampled (filter,
// antialiasing) and whether it becomes a Canny edge map.
//
// A preprocessor parses its rules once, then rewrites the private copy of
// one request so that every input image points at a new 8-bit buffer it
// owns; the copy is usable as long as the preprocessor lives. Every failure
// is one error line "image preprocessing: <message>" and leaves the
// preprocessor invalid for good; nothing here throws for bad rules or
// images (tensor errors pass through).
//
// Grammar: rules separated by ";", items "key=value" separated by ",", keys
// and values trimmed, every comparison exact:
//   target=init|end|mask|control|ref|ip-adapter|id|control-frame (required)
//   index=N (ref, id and control-frame only), mode=auto|none|stretch|crop|
//   crop-resize|fit-pad, filter=auto|nearest|nearest-exact|bilinear|bicubic|
//   lanczos, antialias=auto|true|false, canny=true|false,
//   anchor=center|top|bottom|left|right, width=N,height=N (both or neither),
//   pad_color=#rrggbb[aa]
#pragma once

#include "core/api_types.h"
#include "core/interpolate.h"
#include "core/tensor.h"
#include "pipeline/image_api.h"

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dv {

enum class ImageTarget : int32_t {
    Init         = 0,
    End          = 1,
    Mask         = 2,
    Control      = 3,
    Ref          = 4,
    IpAdapter    = 5,
    Id           = 6,
    ControlFrame = 7,
};

enum class ImageResizeMode : int32_t {
    Auto       = 0,
    None       = 1,
    Stretch    = 2,
    Crop       = 3,
    CropResize = 4,
    FitPad     = 5,
};

extern const std::pair<const char *, ImageTarget>     image_targets[8];
extern const std::pair<const char *, ImageResizeMode> image_resize_modes[6];

// The target's name; "unknown" past the table.
const char * image_target_name(ImageTarget target);

// Exact lookup of text in a name table.
template <typename E, size_t N>
bool parse_enum(const std::string & text, const std::pair<const char *, E> (&table)[N], E & out) {
    for (const auto & entry : table) {
        if (text == entry.first) {
            out = entry.second;
            return true;
        }
    }
    return false;
}

bool one_of(const std::string & s, std::initializer_list<const char *> names);

using ImageOptions = std::map<std::string, std::string>;

// "mode" unless absent or "auto"; else stretch when the default is none and
// a "width" is given; else the default.
ImageResizeMode resolve_mode(const ImageOptions & options, ImageResizeMode default_mode);

// Offset of a picture with `extra` spare pixels along one axis.
int anchor_offset(int extra, const std::string & anchor, bool horizontal);

struct ImagePreprocessRule {
    ImageTarget  target = ImageTarget::Init;
    int32_t      index  = -1;  // -1: every image of the target
    ImageOptions options;
};

struct ImageTransform {
    int32_t source_width  = 0;
    int32_t source_height = 0;
    int32_t crop_x        = 0;
    int32_t crop_y        = 0;
    int32_t crop_width    = 0;
    int32_t crop_height   = 0;
    int32_t resize_width  = 0;
    int32_t resize_height = 0;
    int32_t output_width  = 0;
    int32_t output_height = 0;
    int32_t pad_x         = 0;
    int32_t pad_y         = 0;
};

// Output and resize sides beyond this fail as an allocation overflow.
constexpr int64_t kMaxPreprocessSide = 16384;

class ImagePreprocessor {
  public:
    explicit ImagePreprocessor(const char * rules);
    ~ImagePreprocessor();
    ImagePreprocessor(const ImagePreprocessor &)             = delete;
    ImagePreprocessor & operator=(const ImagePreprocessor &) = delete;

    bool prepare_inputs(dv_img_gen_params_t & params, int width, int height);
    bool prepare_inputs(dv_vid_gen_params_t & params, int width, int height);
    bool validate_inputs(const dv_img_gen_params_t & params) const;
    bool validate_inputs(const dv_vid_gen_params_t & params) const;
    template <class Params> bool begin_preparing(const Params & params);

    bool prepare_array(const dv_image_t *& array, int count, ImageTarget target, std::vector<dv_image_t> & storage,
                       int width, int height);
    bool prepare_image(dv_image_t & image, ImageTarget target, int index, int width, int height);
    dv::Tensor<float> preprocess_input(dv_image_t image, ImageTarget target, int index, int width, int height);
    dv::Tensor<float> apply_geometry(const dv::Tensor<float> & image, ImageTarget target, int index, int width,
                                     int height, ImageResizeMode default_mode,
                                     dv::ops::InterpolateMode default_filter, ImageTransform * transform) const;
    dv::Tensor<float> apply_transform(const dv::Tensor<float> & image, const ImageOptions & options,
                                      ImageTransform transform, const std::string & label,
                                      dv::ops::InterpolateMode default_filter) const;

    ImageOptions resolve_options(ImageTarget target, int index) const;
    void         fail(const std::string & message) const;

    std::vector<ImagePreprocessRule> rules;
    mutable bool                     valid = true;
    ImageTransform                   init_transform;
    bool                             has_init_transform = false;
    bool                             inputs_prepared    = false;
    std::vector<dv_image_t>          owned_images;
    std::vector<dv_image_t>          ref_images;
    std::vector<dv_image_t>          id_images;
    std::vector<dv_image_t>          control_frames;

  private:
    bool parse(const std::string & text);
    bool check_rule_pairs() const;
    bool check_targets(const std::vector<std::pair<ImageTarget, int>> & counts, const char * what) const;
};

} // namespace dv
