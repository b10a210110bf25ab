// Image preprocessing: every rule-string case of the grammar with its
// message or its options, option resolution and the resize-mode rule; the
// geometry of each mode (log lines, crop rectangles, fit-pad offsets, the
// crop refusal, mode none), the mask following the init image, antialias
// with a nearest default, premultiplied transparent pixels, pad colours,
// request validation, the size limits, and resampled pixels compared with
// the numpy interpolation port (reference/interpolate_reference.py pattern).
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "test_util.h"

#include "core/image_convert.h"
#include "runtime/image_preprocess.h"

#include <math.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace test_image_preprocess {

using dv::ImagePreprocessor;
using dv::ImageResizeMode;
using dv::ImageTarget;
using dv_test::LogCapture;

// Returns the whole list, so that a comparison also fails on an extra message and not just on a
// missing one.
std::vector<std::string> errors(const LogCapture & log) {
    return log.at(DV_LOG_ERROR);
}

// Owns the bytes that its image record points to. Requests copy the record only, so a Pixels
// object has to stay alive until the preparation has read it.
struct Pixels {
    std::vector<uint8_t> bytes;
    dv_image_t           image{};
    Pixels(int w, int h, int c, uint8_t fill = 0) : bytes((size_t) w * h * c, fill) {
        image = { (uint32_t) w, (uint32_t) h, (uint32_t) c, bytes.data() };
    }
};

// Starts from the library's defaults, so each test sets only the fields it is about.
dv_img_gen_params_t request() {
    dv_img_gen_params_t p;
    dv_img_gen_params_init(&p);
    return p;
}

// A rule string is parsed in the constructor, which logs at most one error, clears valid and keeps
// the rules accepted up to then. Each case therefore checks three things: the flag, the number of
// rules kept and the exact message.
TEST(ImagePreprocessRules, Grammar) {
    struct Case {
        const char * rules;
        std::string  error;  // empty: valid
        // Rules kept after parsing, also on failure: "target=init;" stores its first rule before
        // the empty one after the semicolon is refused, hence 1.
        size_t       count;
    };
    // The antialias cases keep all their rules because that check looks at the combined options
    // once the rules are stored. In the two-rule case neither rule breaks it alone; image 0 gets
    // antialias from the first and nearest-exact from the second.
    const std::vector<Case> cases = {
        { nullptr, "", 0 },
        { "", "", 0 },
        { "  \t ", "", 0 },
        { "target=init;", "empty rule", 1 },
        { "target=init;;target=mask", "empty rule", 1 },
        { ";", "empty rule", 0 },
        { "target=init,", "expected key=value: ", 0 },
        { "target=init,mode", "expected key=value: mode", 0 },
        { " target = ref , index = 2", "", 1 },
        { "target=ref,target=id", "invalid or duplicate option: target=id", 0 },
        { "target=init,mode=", "invalid or duplicate option: mode=", 0 },
        { "target=init,index=0", "invalid target, index, or incomplete dimensions: target=init,index=0", 0 },
        { "target=ref,index=-1", "invalid or duplicate option: index=-1", 0 },
        { "target=init,width=512", "invalid target, index, or incomplete dimensions: target=init,width=512", 0 },
        { " mode=crop ", "invalid target, index, or incomplete dimensions:  mode=crop ", 0 },
        { "target=init,width=0,height=512", "invalid or duplicate option: width=0", 0 },
        { "target=init,pad_color=#fff", "invalid or duplicate option: pad_color=#fff", 0 },
        { "target=init,pad_color=ffffff", "invalid or duplicate option: pad_color=ffffff", 0 },
        { "target=init,pad_color=#FFaa00", "", 1 },
        { "target=init,pad_color=#ffaa0080", "", 1 },
        { "target=init,pad_color=#ffaa008", "invalid or duplicate option: pad_color=#ffaa008", 0 },
        { "target=init,filter=Bilinear", "invalid or duplicate option: filter=Bilinear", 0 },
        { "Target=init", "invalid or duplicate option: Target=init", 0 },
        { "target=init,canny=yes", "invalid or duplicate option: canny=yes", 0 },
        { "target=mask,antialias=true,filter=nearest", "antialias requires bilinear, bicubic, or lanczos", 1 },
        { "target=ref,antialias=true; target=ref,index=0,filter=nearest-exact",
          "antialias requires bilinear, bicubic, or lanczos", 2 },
        { "target=init,mode=fit-pad,width=768,height=512,anchor=top,pad_color=#ffffff", "", 1 },
        { "target=ref,filter=lanczos,antialias=true; target=ref,index=1,mode=crop,width=256,height=256", "", 2 },
        // the first failure ends parsing: rules before it stay
        { "target=init;target=nope;target=mask", "invalid or duplicate option: target=nope", 1 },
    };
    for (const Case & c : cases) {
        // The null case needs a substitute text, as a null pointer cannot be turned into a trace
        // message.
        SCOPED_TRACE(c.rules != nullptr ? c.rules : "(null)");
        // Has to exist before the preprocessor, whose constructor already logs.
        LogCapture        log;
        ImagePreprocessor p(c.rules);
        EXPECT_EQ(p.valid, c.error.empty());
        EXPECT_EQ(p.rules.size(), c.count);
        EXPECT_EQ(errors(log), c.error.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{ "image preprocessing: " + c.error });
    }
    ImagePreprocessor spaced(" target = ref , index = 2");
    ASSERT_EQ(spaced.rules.size(), 1u);
    EXPECT_EQ(spaced.rules[0].target, ImageTarget::Ref);
    EXPECT_EQ(spaced.rules[0].index, 2);
    // Target and index select the images and are stored apart, so a rule that has nothing else
    // carries no options.
    EXPECT_TRUE(spaced.rules[0].options.empty());

    ImagePreprocessor fit("target=init,mode=fit-pad,width=768,height=512,anchor=top,pad_color=#ffffff");
    ASSERT_EQ(fit.rules.size(), 1u);
    EXPECT_EQ(fit.rules[0].target, ImageTarget::Init);
    // Without an index the rule holds -1 and applies to every image of its target.
    EXPECT_EQ(fit.rules[0].index, -1);
    // Values remain text exactly as written in the rule; turning them into numbers or colours
    // happens later.
    EXPECT_EQ(fit.rules[0].options, (dv::ImageOptions{ { "anchor", "top" },
                                                       { "height", "512" },
                                                       { "mode", "fit-pad" },
                                                       { "pad_color", "#ffffff" },
                                                       { "width", "768" } }));
    ImagePreprocessor two("target=ref,filter=lanczos,antialias=true; target=ref,index=1,mode=crop,width=256,height=256");
    ASSERT_EQ(two.rules.size(), 2u);
    EXPECT_EQ(two.rules[0].options, (dv::ImageOptions{ { "antialias", "true" }, { "filter", "lanczos" } }));
    EXPECT_EQ(two.rules[1].index, 1);
    EXPECT_EQ(two.rules[1].options,
              (dv::ImageOptions{ { "height", "256" }, { "mode", "crop" }, { "width", "256" } }));
    // image 1 takes both rules, image 0 only the first
    EXPECT_EQ(two.resolve_options(ImageTarget::Ref, 1).size(), 5u);
    EXPECT_EQ(two.resolve_options(ImageTarget::Ref, 0).size(), 2u);
}

// Covers how several rules for one image combine and how the mode is chosen when the rules leave
// it open.
TEST(ImagePreprocessRules, OptionResolutionAndModes) {
    ImagePreprocessor p("target=ref,mode=crop; target=ref,index=1,mode=stretch; target=ref,mode=fit-pad");
    ASSERT_TRUE(p.valid);
    // Of two general rules the later one wins, so fit-pad replaces crop.
    EXPECT_EQ(p.resolve_options(ImageTarget::Ref, 0).at("mode"), "fit-pad");
    // The indexed rule wins even though a general rule follows it, so its place in the string does
    // not matter here.
    EXPECT_EQ(p.resolve_options(ImageTarget::Ref, 1).at("mode"), "stretch");
    EXPECT_TRUE(p.resolve_options(ImageTarget::Init, 0).empty());

    // "auto" behaves as if no mode were given and falls back to the caller's default.
    EXPECT_EQ(dv::resolve_mode({ { "mode", "auto" } }, ImageResizeMode::CropResize), ImageResizeMode::CropResize);
    // A requested size cannot be met by doing nothing, so a default of None becomes Stretch; the
    // next line shows that another default stays.
    EXPECT_EQ(dv::resolve_mode({ { "width", "64" } }, ImageResizeMode::None), ImageResizeMode::Stretch);
    EXPECT_EQ(dv::resolve_mode({ { "width", "64" } }, ImageResizeMode::Crop), ImageResizeMode::Crop);
    // An explicit none beats every default, even next to a size.
    for (auto d : { ImageResizeMode::None, ImageResizeMode::CropResize, ImageResizeMode::FitPad }) {
        EXPECT_EQ(dv::resolve_mode({ { "mode", "none" }, { "width", "8" } }, d), ImageResizeMode::None);
    }
    // The space left over is split by anchor. An anchor for the other axis counts as centred, so
    // "top" gives 10 / 2 = 5 horizontally and "left" gives 11 / 2 = 5 vertically, rounded down;
    // "right" and "bottom" take all of it.
    EXPECT_EQ(dv::anchor_offset(10, "top", true), 5);
    EXPECT_EQ(dv::anchor_offset(10, "right", true), 10);
    EXPECT_EQ(dv::anchor_offset(11, "left", false), 5);
    EXPECT_EQ(dv::anchor_offset(11, "bottom", false), 11);
    // A value outside the enumeration still yields a name, since the name goes into messages.
    EXPECT_STREQ(dv::image_target_name((ImageTarget) 8), "unknown");
    EXPECT_STREQ(dv::image_target_name(ImageTarget::ControlFrame), "control-frame");
}

// Runs one init image of w x h through the rules for a generation of
// out_w x out_h; the line logged and the new record.
struct InitRun {
    // The flag decides what line holds: the last info message on success, the last error on
    // failure.
    bool        ok = false;
    std::string line;
    dv_image_t  result{};
};

// Makes one preprocessor per call, because an instance prepares a request only once.
InitRun run_init(const char * rules, int w, int h, int out_w, int out_h, int channels = 3) {
    Pixels              image(w, h, channels, 9);
    dv_img_gen_params_t p = request();
    p.init_image          = image.image;
    LogCapture          log;
    ImagePreprocessor   pre(rules);
    InitRun             r;
    r.ok = pre.prepare_inputs(p, out_w, out_h);
    // Keeps the last info line; with a single input picture that is the line describing its
    // geometry.
    for (const std::string & l : log.at(DV_LOG_INFO)) {
        r.line = l;
    }
    if (!r.ok) {
        const auto e = errors(log);
        r.line       = e.empty() ? "" : e.back();
    }
    r.result = p.init_image;
    // The pixels belong to the local preprocessor and are gone after the return, so the pointer is
    // cleared and only the sizes remain usable.
    r.result.data = nullptr;  // freed with the preprocessor
    return r;
}

// Crop-resize first cuts the source to the target's ratio: 1024 x 768 for a square keeps 768
// columns from (1024 - 768) / 2 = 128. Fit-pad scales instead: 1000 x 333 into 512 gives 333 * 512
// / 1000 = 170 rows and (512 - 170) / 2 = 171 rows of padding above.
TEST(ImagePreprocessTransforms, Geometry) {
    struct Case {
        const char * rules;
        int          w, h, out_w, out_h;
        std::string  line;
    };
    // For 768 x 1024 into 512 x 768 the crop is 1024 * 512 / 768 = 682 wide, rounded down, at x =
    // 43. A size in the rule replaces the generation size, and with mode none it only has to match
    // the source. A side of 16385 is refused.
    const std::vector<Case> cases = {
        { nullptr, 1024, 768, 512, 512,
          "preprocess init[0]: 1024x768 crop=(128,0,768,768) resize=512x512 pad=(0,0) output=512x512 filter=auto(0) "
          "antialias=false" },
        { "target=init,mode=fit-pad,filter=bilinear", 1024, 768, 512, 512,
          "preprocess init[0]: 1024x768 crop=(0,0,1024,768) resize=512x384 pad=(0,64) output=512x512 "
          "filter=bilinear(5) antialias=true" },
        { "target=init,mode=fit-pad,filter=bilinear,anchor=bottom", 1024, 768, 512, 512,
          "preprocess init[0]: 1024x768 crop=(0,0,1024,768) resize=512x384 pad=(0,128) output=512x512 "
          "filter=bilinear(5) antialias=true" },
        { "target=init,mode=fit-pad", 1000, 333, 512, 512,
          "preprocess init[0]: 1000x333 crop=(0,0,1000,333) resize=512x170 pad=(0,171) output=512x512 "
          "filter=auto(0) antialias=false" },
        { nullptr, 768, 1024, 512, 768,
          "preprocess init[0]: 768x1024 crop=(43,0,682,1024) resize=512x768 pad=(0,0) output=512x768 "
          "filter=auto(0) antialias=false" },
        { "target=init,mode=crop,width=64,height=64,anchor=right", 100, 80, 512, 512,
          "preprocess init[0]: 100x80 crop=(36,8,64,64) resize=64x64 pad=(0,0) output=64x64 filter=auto(0) "
          "antialias=false" },
        { "target=init,mode=crop,width=128,height=64", 100, 80, 512, 512,
          "image preprocessing: init[0]: crop exceeds source dimensions" },
        { "target=init,mode=none,width=640,height=480", 640, 480, 512, 512,
          "preprocess init[0]: 640x480 crop=(0,0,640,480) resize=640x480 pad=(0,0) output=640x480 filter=auto(0) "
          "antialias=false" },
        { "target=init,mode=none,width=640,height=480", 640, 482, 512, 512,
          "image preprocessing: init[0]: mode=none conflicts with requested dimensions" },
        { "target=init,mode=stretch,width=16385,height=8", 64, 64, 512, 512,
          "image preprocessing: init[0]: image allocation size overflows" },
        { "target=init,mode=fit-pad,width=8,height=20000", 64, 64, 512, 512,
          "image preprocessing: init[0]: image allocation size overflows" },
        { "target=init,filter=lanczos,antialias=false", 64, 32, 16, 16,
          "preprocess init[0]: 64x32 crop=(16,0,32,32) resize=16x16 pad=(0,0) output=16x16 filter=lanczos(7) "
          "antialias=false" },
        { "target=init,antialias=true", 64, 32, 16, 16,
          "image preprocessing: init[0]: antialias requires bilinear, bicubic, or lanczos" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.rules != nullptr ? c.rules : "(no rules)");
        const InitRun r = run_init(c.rules, c.w, c.h, c.out_w, c.out_h);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. Error lines begin with "image" and so count as failures.
        EXPECT_EQ(r.ok, c.line.rfind("preprocess ", 0) == 0);
        EXPECT_EQ(r.line, c.line);
    }
}

// Arrays of pictures are replaced by the preprocessor's own copies, so the caller's records keep
// their sizes, and a rule or array that does not fit the request is refused with one message.
TEST(ImagePreprocessTransforms, ReferenceImagesAndValidation) {
    Pixels              a(40, 30, 3), b(20, 10, 3), c(7, 7, 3);
    dv_image_t          refs[3] = { a.image, b.image, c.image };
    {
        dv_img_gen_params_t p = request();
        p.ref_images          = refs;
        p.ref_images_count    = 3;
        // Only picture 1 has a rule; 0 and 2 show that references are not brought to the
        // generation size by themselves.
        ImagePreprocessor pre("target=ref,index=1,width=256,height=256");
        ASSERT_TRUE(pre.prepare_inputs(p, 512, 512));
        // no requested size: kept; a size without a mode: stretched
        EXPECT_EQ(p.ref_images[0].width, 40u);
        // 20 x 10 becomes 256 x 256, so the ratio is given up: a size without a mode stretches.
        EXPECT_EQ(p.ref_images[1].width, 256u);
        EXPECT_EQ(p.ref_images[1].height, 256u);
        EXPECT_EQ(p.ref_images[2].height, 7u);
        // The request now points into the preprocessor, which therefore has to outlive every use
        // of the request.
        EXPECT_EQ(p.ref_images, pre.ref_images.data());
        EXPECT_EQ(refs[1].width, 20u);  // the caller's array is untouched
        EXPECT_EQ(p.image_preprocess, nullptr);
        LogCapture log;
        // A second call is refused even with valid arguments; a new request needs a new
        // preprocessor.
        EXPECT_FALSE(pre.prepare_inputs(p, 512, 512));
        EXPECT_EQ(errors(log), std::vector<std::string>{ "image preprocessing: inputs have already been prepared" });
    }
    struct Case {
        const char * rules;
        int          count;
        const dv_image_t * array;
        std::string  error;
    };
    // An entry of size 0 x 0 without data, placed after a valid one, so the check has to look at
    // every entry and not just the first.
    Pixels empty_entry(0, 0, 3);
    empty_entry.image.data = nullptr;
    dv_image_t with_hole[2] = { a.image, empty_entry.image };
    // The antialias case passes the parser, because the rule names no filter, and fails only for
    // the actual picture; that is why its message carries ref[0].
    const std::vector<Case> cases = {
        { "target=ref,index=3", 3, refs, "rule targets an unavailable image: ref" },
        { "target=end", 3, refs, "rule targets an unavailable image: end" },
        { "target=mask", 3, refs, "rule targets an unavailable image: mask" },
        { "target=ref,antialias=true", 1, refs, "ref[0]: antialias requires bilinear, bicubic, or lanczos" },
        { nullptr, -1, refs, "invalid image array: ref" },
        { nullptr, 2, nullptr, "invalid image array: ref" },
        { nullptr, 2, with_hole, "empty image in array: ref" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.error);
        dv_img_gen_params_t p = request();
        p.ref_images          = k.array;
        p.ref_images_count    = k.count;
        LogCapture        log;
        // Inside the capture on purpose: had the constructor logged anything, the exact list below
        // would fail, so these errors come from the preparation and not from parsing.
        ImagePreprocessor pre(k.rules);
        EXPECT_FALSE(pre.prepare_inputs(p, 64, 64));
        EXPECT_EQ(errors(log), std::vector<std::string>{ "image preprocessing: " + k.error });
    }
    {
        // identity images keep their size too; the caller's array stays
        dv_image_t          ids[2] = { b.image, c.image };
        dv_img_gen_params_t p      = request();
        p.pm_params.id_images       = ids;
        p.pm_params.id_images_count = 2;
        // The rule covers picture 0 only; picture 1 keeps its 7 x 7.
        ImagePreprocessor pre("target=id,index=0,mode=crop,width=10,height=10,anchor=left");
        ASSERT_TRUE(pre.prepare_inputs(p, 512, 512));
        EXPECT_EQ(p.pm_params.id_images, pre.id_images.data());
        EXPECT_EQ(p.pm_params.id_images[0].width, 10u);
        EXPECT_EQ(p.pm_params.id_images[1].width, 7u);
        EXPECT_EQ(ids[0].width, 20u);
    }
    // a bad image record
    Pixels              five(4, 4, 5);
    dv_img_gen_params_t p = request();
    p.control_image       = five.image;
    LogCapture        log;
    ImagePreprocessor pre(nullptr);
    EXPECT_FALSE(pre.prepare_inputs(p, 64, 64));
    EXPECT_EQ(errors(log), std::vector<std::string>{ "image preprocessing: control: invalid input image" });
}

// Video requests have their own overload, with an end image and control frames but no mask.
TEST(ImagePreprocessTransforms, VideoRequests) {
    Pixels              init(64, 48, 3), end(64, 48, 3), frame(80, 40, 3);
    // Both records share one pixel buffer, which works because the source pictures are only read.
    dv_image_t          frames[2] = { frame.image, frame.image };
    dv_vid_gen_params_t p;
    dv_vid_gen_params_init(&p);
    p.init_image           = init.image;
    p.end_image            = end.image;
    p.control_frames       = frames;
    p.control_frames_count = 2;
    {
        // Every block prepares its own copy, since the preparation redirects the pointers in the
        // request and p has to stay as it was for the later rules.
        dv_vid_gen_params_t q = p;
        LogCapture          log;
        ImagePreprocessor   pre("target=end,mode=stretch");
        ASSERT_TRUE(pre.prepare_inputs(q, 32, 32));
        EXPECT_EQ(q.end_image.width, 32u);
        // control frames take the generation size, cropped to its aspect
        EXPECT_EQ(q.control_frames[1].width, 32u);
        EXPECT_EQ(q.control_frames[1].height, 32u);
        EXPECT_EQ(q.control_frames, pre.control_frames.data());
        // Cropping 80 x 40 to a square keeps 40 columns from (80 - 40) / 2 = 20. Looking for index
        // 1 shows that the second frame was handled too.
        EXPECT_EQ(log.count(DV_LOG_INFO, "preprocess control-frame[1]: 80x40 crop=(20,0,40,40) resize=32x32 pad=(0,0) "
                                         "output=32x32 filter=auto(0) antialias=false"),
                  1u);
    }
    // One target does not exist in a video request and the other asks for a third frame where
    // there are two; both are reported by target name.
    for (const char * rules : { "target=mask", "target=control-frame,index=2" }) {
        dv_vid_gen_params_t q = p;
        LogCapture          log;
        ImagePreprocessor   pre(rules);
        EXPECT_FALSE(pre.prepare_inputs(q, 32, 32));
        // "target=" is seven characters long, so rules[7] is the first letter of the target: m for
        // mask, c for control-frame.
        EXPECT_EQ(errors(log), std::vector<std::string>{ std::string("image preprocessing: rule targets an unavailable "
                                                                     "video input: ") +
                                                         (rules[7] == 'm' ? "mask" : "control-frame") });
    }
}

// A mask has to stay aligned with its picture, so it takes over the crop and size resolved for
// init and may choose only its own filter. Geometry options on the mask are accepted if they come
// to the same as init's.
TEST(ImagePreprocessTransforms, MaskFollowsInit) {
    struct Case {
        const char * rules;
        int          mask_w, mask_h;
        std::string  last;  // the mask's line or the error
    };
    // Centre and crop-resize are what init uses by default, so repeating them on the mask passes,
    // while anchor=left would shift it. Unspecified, the mask's filter is logged as auto(1) where
    // a picture's is auto(0).
    const std::vector<Case> cases = {
        { nullptr, 1024, 768,
          "preprocess mask[0]: 1024x768 crop=(128,0,768,768) resize=512x512 pad=(0,0) output=512x512 filter=auto(1) "
          "antialias=false" },
        { "target=mask,filter=bilinear,antialias=false", 1024, 768,
          "preprocess mask[0]: 1024x768 crop=(128,0,768,768) resize=512x512 pad=(0,0) output=512x512 "
          "filter=bilinear(5) antialias=false" },
        { "target=mask,anchor=left", 1024, 768,
          "image preprocessing: mask geometry conflicts with init; configure geometry on init and filter on mask" },
        { "target=mask,anchor=center,mode=crop-resize", 1024, 768,
          "preprocess mask[0]: 1024x768 crop=(128,0,768,768) resize=512x512 pad=(0,0) output=512x512 filter=auto(1) "
          "antialias=false" },
        { nullptr, 1000, 768, "image preprocessing: mask and init source dimensions must match" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.rules != nullptr ? c.rules : "(no rules)");
        // Init keeps one size in every case; only the mask's varies, to reach the message about
        // unequal sources.
        Pixels              init(1024, 768, 3), mask(c.mask_w, c.mask_h, 1);
        dv_img_gen_params_t p = request();
        p.init_image          = init.image;
        p.mask_image          = mask.image;
        LogCapture        log;
        ImagePreprocessor pre(c.rules);
        const bool        ok = pre.prepare_inputs(p, 512, 512);
        const auto        lines = ok ? log.at(DV_LOG_INFO) : errors(log);
        // An assertion, because back on an empty list is undefined.
        ASSERT_FALSE(lines.empty());
        // The mask is prepared after init, so on success its line is the last one.
        EXPECT_EQ(lines.back(), c.last);
        EXPECT_EQ(ok, c.last.rfind("preprocess", 0) == 0);
    }
    // without an init image the mask takes its own geometry
    Pixels              mask(100, 50, 1);
    dv_img_gen_params_t p = request();
    p.mask_image          = mask.image;
    LogCapture        log;
    ImagePreprocessor pre(nullptr);
    // 100 x 50 for a square output keeps 50 columns from (100 - 50) / 2 = 25, the same default as
    // for other pictures.
    ASSERT_TRUE(pre.prepare_inputs(p, 64, 64));
    EXPECT_EQ(log.at(DV_LOG_INFO).back(),
              "preprocess mask[0]: 100x50 crop=(25,0,50,50) resize=64x64 pad=(0,0) output=64x64 filter=auto(1) "
              "antialias=false");
}

// The picture already has the target width, so nothing is scaled and (8 - 4) / 2 = 2 rows of
// padding go above and below it.
TEST(ImagePreprocessTransforms, FitPadCanvasIsBlackByDefault) {
    Pixels              white(8, 4, 3, 255);
    dv_img_gen_params_t p = request();
    p.init_image          = white.image;
    ImagePreprocessor pre("target=init,mode=fit-pad,filter=bilinear");
    ASSERT_TRUE(pre.prepare_inputs(p, 8, 8));
    // Points into the preprocessor's storage, valid only while pre is alive.
    const uint8_t * out = p.init_image.data;
    // rows 0-1 and 6-7 are padding, rows 2-5 the picture
    for (int y = 0; y < 8; ++y) {
        const uint8_t expect = (y >= 2 && y < 6) ? 255 : 0;
        // Reads the first byte of column 3 in each row: 8 pixels a row, 3 bytes a pixel.
        EXPECT_EQ(out[(y * 8 + 3) * 3], expect) << y;
    }
}

TEST(ImagePreprocessTransforms, AlphaAndPadColours) {
    // half transparent black, half opaque white: bilinear resampling must
    // not bleed the transparent pixels' colour
    Pixels rgba(8, 1, 4);
    for (int x = 0; x < 8; ++x) {
        uint8_t * px = &rgba.bytes[(size_t) x * 4];
        // Transparent pixels are black so that any leak would darken the white half.
        px[0] = px[1] = px[2] = x < 4 ? 0 : 255;
        px[3]                 = x < 4 ? 0 : 255;
    }
    {
        dv_img_gen_params_t p = request();
        p.ref_images          = &rgba.image;
        p.ref_images_count    = 1;
        ImagePreprocessor pre("target=ref,mode=stretch,width=3,height=1,filter=bilinear");
        // The generation size of 0 x 0 does not matter, because the rule gives both dimensions.
        ASSERT_TRUE(pre.prepare_inputs(p, 0, 0));
        const uint8_t * out = p.ref_images[0].data;
        for (int x = 0; x < 3; ++x) {
            const uint8_t a = out[x * 4 + 3];
            // Where both halves mix evenly, a plain average of 0 and 255 would give a grey near
            // 128. Weighting by alpha counts the opaque pixels only and keeps 255; a fully
            // transparent result has no colour left and must be 0.
            if (a == 0) {
                EXPECT_EQ(out[x * 4], 0) << x;
            } else {
                EXPECT_EQ(out[x * 4], 255) << x;  // colour of the opaque part only
            }
        }
    }
    {
        Pixels              grey(4, 2, 1, 255);
        dv_img_gen_params_t p = request();
        p.init_image          = grey.image;
        // A single-channel picture takes the first component of the colour, 0x80 = 128. The 4 x 2
        // picture gets one row of padding above and one below, so bytes 0, 4 and 12 start rows 0,
        // 1 and 3.
        ImagePreprocessor pre("target=init,mode=fit-pad,pad_color=#80ff00");
        ASSERT_TRUE(pre.prepare_inputs(p, 4, 4));
        const uint8_t * out = p.init_image.data;
        EXPECT_EQ(out[0], 128);       // row 0: padding, the red byte
        EXPECT_EQ(out[4 + 0], 255);   // row 1: the image
        EXPECT_EQ(out[12], 128);      // row 3: padding
    }
    {
        Pixels              rgb(2, 2, 3, 255);
        dv_img_gen_params_t p = request();
        p.init_image          = rgb.image;
        ImagePreprocessor pre("target=init,mode=fit-pad,pad_color=#102030");
        // 2 x 2 into 4 x 2 leaves one padded column on each side, so the first three bytes are
        // padding and byte 3 starts the picture.
        ASSERT_TRUE(pre.prepare_inputs(p, 4, 2));
        const uint8_t * out = p.init_image.data;
        EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{ 0x10, 0x20, 0x30 }));
        EXPECT_EQ(out[3], 255);
    }
}

// Checks only what must hold for any sensible edge picture: flat areas go black and something near
// the step does not. The exact column and strength of the edge are left open.
TEST(ImagePreprocessTransforms, CannyTurnsTheImageIntoEdges) {
    // a vertical step at x = 16 of a 32 x 32 image
    Pixels image(32, 32, 3);
    for (int y = 0; y < 32; ++y) {
        for (int x = 16; x < 32; ++x) {
            for (int c = 0; c < 3; ++c) {
                image.bytes[(size_t) (y * 32 + x) * 3 + c] = 255;
            }
        }
    }
    dv_img_gen_params_t p = request();
    p.control_image       = image.image;
    ImagePreprocessor pre("target=control,canny=true");
    ASSERT_TRUE(pre.prepare_inputs(p, 32, 32));
    // flat regions away from the step and the borders become black; the
    // step does not
    const uint8_t * out = p.control_image.data;
    // Row 16 is far from the top and bottom borders, and columns 6 and 24 lie well inside the dark
    // and the bright half.
    EXPECT_EQ(out[(16 * 32 + 6) * 3], 0);
    EXPECT_EQ(out[(16 * 32 + 24) * 3], 0);
    int edge = 0;
    // Columns 14 to 17 span two pixels on each side of the step; one of them being lit is enough.
    for (int x = 14; x < 18; ++x) {
        edge += out[(16 * 32 + x) * 3] > 0;
    }
    EXPECT_GT(edge, 0);
}

// A 16384 x 16384 RGBA result needs 4 GiB of floats: in a child limited to
// 1 GiB more address space than it starts with, the allocation fails and the
// preparation reports it instead of ending the process.
TEST(ImagePreprocessTransforms, AFailedAllocationIsReported) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer reserves huge ranges of address space for itself, which a limit of this kind
    // would break.
    GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
#else
    // Buffered output is copied by fork and would be printed twice if it were not written out
    // first.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set in the child only, as the limit would otherwise hold for all later tests in this
        // process.
        test_util::cap_address_space(size_t(1) << 30);
        Pixels              image(2, 2, 4, 200);
        dv_img_gen_params_t p = request();
        p.ref_images          = &image.image;
        p.ref_images_count    = 1;
        LogCapture        log;
        // 16384 * 16384 * 4 channels * 4 bytes is 4 GiB. The side has to be 16384 exactly: one
        // more would be refused by the size check before any allocation is tried.
        ImagePreprocessor pre("target=ref,mode=stretch,width=16384,height=16384");
        const bool        ok   = pre.prepare_inputs(p, 0, 0);
        const auto        errs = errors(log);
        const bool        good = !ok && errs == std::vector<std::string>{
                                              "image preprocessing: could not allocate input preprocessing buffer" };
        if (!good) {
            // A failed expectation in the child would not reach the parent's test result, so the
            // child prints the details and reports through its exit code.
            fprintf(stderr, "prepared %d, %zu errors: %s\n", (int) ok, errs.size(),
                    errs.empty() ? "" : errs[0].c_str());
        }
        // _exit neither flushes stdio nor runs exit handlers, which keeps the child from repeating
        // the parent's cleanup; the message therefore has to be written out by hand.
        fflush(stderr);
        _exit(good ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Checked before the exit code, which means nothing for a process ended by a signal. An
    // exception that nobody caught would show up here as an abort.
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// Geometries that resize nothing (the whole image kept, a crop, padding
// around the unresized image, four channels) give each output value by a
// plain loop: the source value at the crop's offset, clamped to [0, 1], or
// the pad colour; the source tensor itself is left as it was.
TEST(ImagePreprocessTransforms, UnresizedGeometryKeepsTheValues) {
    struct Case {
        const char * rules;
        int          channels;
        int          out_w, out_h;
    };
    // Odd and unequal sides, so that swapped axes or a wrongly rounded centre change the result.
    const int               W = 9, H = 7;
    // The bottom crop to 5 x 4 starts at x = (9 - 5) / 2 = 2 and y = 7 - 4 = 3. Both fit-pad cases
    // match one side of the source exactly, which keeps the scale at 1 and leaves 2 rows or 2
    // columns of padding on each side.
    const std::vector<Case> cases = {
        { "target=ref", 3, W, H },
        { "target=ref,mode=stretch,width=9,height=7,filter=bilinear", 4, W, H },
        { "target=ref,mode=crop,width=5,height=4,anchor=bottom", 3, 5, 4 },
        { "target=ref,mode=crop,width=6,height=7,anchor=right", 1, 6, 7 },
        { "target=ref,mode=crop,width=4,height=7,anchor=left", 3, 4, 7 },  // at the origin, narrower
        { "target=ref,mode=fit-pad,width=9,height=11,filter=bilinear,pad_color=#10203040", 4, W, 11 },
        { "target=ref,mode=fit-pad,width=13,height=7,pad_color=#80ff00", 1, 13, H },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.rules);
        const int64_t     C = k.channels;
        dv::Tensor<float> in({ W, H, C, 1 });
        for (int64_t i = 0; i < in.numel(); ++i) {
            // Values run from about -1.3 to 1.9, so the output shows the clamp while the source
            // check below shows that the input was not clamped in place.
            in[i] = 1.6f * std::sin(0.7f * float(i)) + 0.3f;  // beyond [0, 1] on both sides
        }
        const dv::Tensor<float> source = in;
        ImagePreprocessor       pre(k.rules);
        ASSERT_TRUE(pre.valid);
        dv::ImageTransform      t;
        // With no generation size and a default mode of None, the geometry comes from the rule
        // alone. The transform is returned too and supplies the offsets for the expected values.
        const dv::Tensor<float> out = pre.apply_geometry(in, ImageTarget::Ref, 0, -1, -1, ImageResizeMode::None,
                                                         dv::ops::InterpolateMode::Nearest, &t);
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{ k.out_w, k.out_h, C, 1 }));
        // The plain loop below holds only if nothing was resampled, so equal crop and resize sizes
        // are required first.
        ASSERT_EQ(t.resize_width, t.crop_width);
        ASSERT_EQ(t.resize_height, t.crop_height);
        EXPECT_EQ(in.values(), source.values());
        const std::string rules     = k.rules;
        // The colour as four hex pairs without the hash, so every channel can cut out its own
        // pair; the shorter colour is filled up for that, though only a one-channel case uses it.
        const std::string pad       = rules.find("#1020") != std::string::npos ? "10203040" : "80ff0000";
        const bool        has_color = rules.find("pad_color") != std::string::npos;
        for (int64_t c = 0; c < C; ++c) {
            // Channel 2 of 10203040 takes the characters 4 and 5, "30", which is 48 / 255. A
            // single channel uses the first pair.
            const std::string byte = pad.substr(2 * size_t(C == 1 ? 0 : c), 2);
            const float       fill = has_color ? float(strtol(byte.c_str(), nullptr, 16)) / 255.0f
                                               : (c == 3 ? 1.0f : 0.0f);
            for (int64_t y = 0; y < k.out_h; ++y) {
                for (int64_t x = 0; x < k.out_w; ++x) {
                    // Position inside the crop; negative or too large means the pixel lies in the
                    // padding.
                    const int64_t sx = x - t.pad_x, sy = y - t.pad_y;
                    float         want = fill;
                    if (sx >= 0 && sx < t.crop_width && sy >= 0 && sy < t.crop_height) {
                        // The crop offset is added only here. For the bottom crop, output (0, 0)
                        // of channel 0 reads source (2, 3), which is element 3 * 9 + 2 = 29.
                        want = std::min(1.0f, std::max(0.0f, in[(c * H + sy + t.crop_y) * W + sx + t.crop_x]));
                    }
                    // Compared exactly, since copying and clamping involve no rounding.
                    EXPECT_EQ(out[(c * k.out_h + y) * k.out_w + x], want) << x << "," << y << "," << c;
                }
            }
        }
    }
}

// Covers shrinking with antialias for all three smooth filters, enlarging, mixed scaling without
// antialias and both nearest variants, each against an independent calculation.
TEST(ImagePreprocessTransforms, ResampledPixelsMatchTheNumpyPort) {
    struct Case {
        int         w, h, c, w2, h2;
        const char *filter;
        // The filter's number as the script expects it; it has to agree with the name beside it,
        // or the two sides compute different filters.
        int         mode;
        bool        aa;
    };
    const std::vector<Case> cases = {
        { 37, 23, 3, 16, 11, "bilinear", 5, true },   { 37, 23, 3, 16, 11, "bicubic", 6, true },
        { 37, 23, 3, 16, 11, "lanczos", 7, true },    { 13, 9, 1, 31, 20, "bicubic", 6, false },
        { 13, 9, 2, 31, 20, "lanczos", 7, false },    { 20, 20, 3, 7, 33, "bilinear", 5, false },
        { 20, 20, 3, 7, 13, "nearest", 0, false },    { 20, 20, 3, 7, 13, "nearest-exact", 1, false },
    };
    for (const Case & k : cases) {
        // Antialias is written out in every rule, so the result does not depend on the default for
        // the filter.
        const std::string rule = std::string("target=ref,mode=stretch,width=") + std::to_string(k.w2) +
                                 ",height=" + std::to_string(k.h2) + ",filter=" + k.filter +
                                 ",antialias=" + (k.aa ? "true" : "false");
        SCOPED_TRACE(rule);
        Pixels image(k.w, k.h, k.c);
        for (int y = 0; y < k.h; ++y) {
            for (int x = 0; x < k.w; ++x) {
                for (int c = 0; c < k.c; ++c) {
                    // The script is given sizes only, never pixels, so it has to produce this same
                    // pattern itself; a change here needs the same change there.
                    image.bytes[(size_t) (y * k.w + x) * k.c + c] = (uint8_t) ((7 * x + 13 * y + 29 * c) % 256);
                }
            }
        }
        ImagePreprocessor pre(rule.c_str());
        ASSERT_TRUE(pre.valid);
        const dv::Tensor<float> in  = dv_image_to_tensor(image.image, -1, -1, true);
        // The default filter is Nearest, so a rule whose filter was ignored would miss the smooth
        // references. The transform is not needed and a null pointer is passed for it.
        const dv::Tensor<float> out = pre.apply_geometry(in, ImageTarget::Ref, 0, -1, -1, ImageResizeMode::None,
                                                         dv::ops::InterpolateMode::Nearest, nullptr);
        const auto ref = dv_test::reference_cases(
            "interpolate_reference.py", "pattern " + std::to_string(k.w) + " " + std::to_string(k.h) + " " +
                                            std::to_string(k.c) + " " + std::to_string(k.w2) + " " +
                                            std::to_string(k.h2) + " " + std::to_string(k.mode) + " " +
                                            (k.aa ? "1" : "0"));
        ASSERT_EQ(ref.size(), 1u);
        const dv::Tensor<float> & expect = ref[0].tensor("out");
        // An assertion, because the loop indexes the reference by the output's element count.
        ASSERT_EQ(out.shape(), expect.shape());
        for (int64_t i = 0; i < out.numel(); ++i) {
            EXPECT_NEAR(out[i], expect[i], 1e-6) << i;
        }
    }
}

} // namespace test_image_preprocess
