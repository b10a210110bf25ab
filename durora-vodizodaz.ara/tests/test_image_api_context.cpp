// The library context and its entry functions: null handles and records,
// the support queries by version, cancel modes as stored, the freeing of
// image arrays, and on the SD 1.x fixture set (DV_SD1_DIR, written by the
// CTest fixture dv_fixture_sd1) a context created through model_path whose
// generation refuses a nested generate_image from its progress callback,
// whose allocation failure inside a generation is a refusal after which
// the context makes the same picture again, and which answers a record with
// one hostile field at a time, and a load with one hostile option at a
// time, without stopping the process.
#include <gtest/gtest.h>

#include "proc_status.h"
#include "dv_test_support.h"

#include "core/log.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_api.h"
#include "pipeline/image_api_context.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace test_image_api_context {

using dv_test::LogCapture;

// getenv returns null for an unset variable, and std::string must not be built from null, so the
// pointer is checked first. The SD 1.x tests call empty() on the result and skip when there is no
// set to load.
std::string sd1_dir() {
    const char * dir = getenv("DV_SD1_DIR");
    return dir != nullptr ? dir : "";
}

// A context around an engine that was never initialised, of one version.
dv_ctx_t * bare_context(ModelVersion version) {
    // malloc runs no constructor, so the engine pointer is garbage until the next line sets it.
    // The caller owns the result and releases record and engine together with one free_dv_ctx.
    auto * ctx            = (dv_ctx_t *) malloc(sizeof(dv_ctx_t));
    ctx->engine           = new ZeziriZereduvivDADE();
    // The version is the one thing given to the engine here. That is enough for the support and
    // name queries and for the cancel flag, none of which need a loaded model.
    ctx->engine->version  = version;
    return ctx;
}

TEST(ImageApiContext, NullHandlesAndRecords) {
    free_dv_ctx(nullptr);
    EXPECT_FALSE(dv_ctx_supports_image_generation(nullptr));
    EXPECT_FALSE(dv_ctx_supports_video_generation(nullptr));
    EXPECT_STREQ(dv_get_model_version_name(nullptr), "Unknown");
    EXPECT_EQ(dv_get_default_sample_method(nullptr), SAMPLE_METHOD_EULER_A);
    dv_cancel_generation(nullptr, DV_CANCEL_ALL);
    // 0x1 is a marker that is never followed. Had the pointer started as null, the check below
    // would also pass for a call that left it alone; this way only a call that writes null can
    // pass. The 7 in count does the same for the zero.
    dv_image_t * images = (dv_image_t *) 0x1;
    int32_t      count  = 7;
    EXPECT_FALSE(generate_image(nullptr, nullptr, &images, &count));
    EXPECT_EQ(images, nullptr);
    EXPECT_EQ(count, 0);
    dv_audio_t * audio = (dv_audio_t *) 0x1;
    int32_t      fps   = 9;
    // The image call has just cleared both variables, so they are spoiled again before the video
    // call. Otherwise its checks would pass on leftovers.
    count              = 3;
    images             = (dv_image_t *) 0x1;
    EXPECT_FALSE(generate_video(nullptr, nullptr, &images, &count, &audio, &fps));
    EXPECT_EQ(images, nullptr);
    EXPECT_EQ(audio, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(fps, 0);
    // A null array with a count of 3: the pointer has to be looked at before the count, since a
    // loop over three entries would read through null.
    free_dv_images(nullptr, 3);
    free_dv_audio(nullptr);
    // a context without an engine answers like a null one
    dv_ctx_t empty{ nullptr };
    EXPECT_STREQ(dv_get_model_version_name(&empty), "Unknown");
    EXPECT_FALSE(dv_ctx_supports_image_generation(&empty));
    dv_img_gen_params_t p;
    // The record is a properly initialised one, so the refusal that follows comes from the missing
    // engine and not from null parameters as in the first call.
    dv_img_gen_params_init(&p);
    EXPECT_FALSE(generate_image(&empty, &p, &images, &count));
}

TEST(ImageApiContext, SupportQueriesAndNames) {
    // A null name means that the expected text is taken from model_version_to_str at that version;
    // a name given in the case is compared as it stands.
    struct Case {
        ModelVersion version;
        bool         image;
        bool         video;
        const char * name;
    };
    // In each row exactly one of image and video is true. The numbered rows sit on both sides of a
    // change: 34 answers as a video model and 35 as an image model. 60 states its name itself, so
    // the table is not indexed with it, and it still counts as an image model.
    for (const Case & c : std::vector<Case>{
             { VERSION_WAN2_2_I2V, false, true, "Wan 2.2 I2V" },
             { VERSION_SD1, true, false, "SD 1.x" },
             { (ModelVersion) 14, false, true, nullptr },
             { (ModelVersion) 34, false, true, nullptr },
             { (ModelVersion) 35, true, false, nullptr },
             { (ModelVersion) 59, true, false, nullptr },
             { (ModelVersion) 60, true, false, "Unknown" },
         }) {
        // The cast makes a failure print the version as a number, which is how several of the
        // cases are written.
        SCOPED_TRACE((int) c.version);
        dv_ctx_t * ctx = bare_context(c.version);
        EXPECT_EQ(dv_ctx_supports_image_generation(ctx), c.image);
        EXPECT_EQ(dv_ctx_supports_video_generation(ctx), c.video);
        if (c.name) {
            EXPECT_STREQ(dv_get_model_version_name(ctx), c.name);
        } else {
            EXPECT_STREQ(dv_get_model_version_name(ctx), model_version_to_str[c.version]);
        }
        free_dv_ctx(ctx);
    }
}

TEST(ImageApiContext, CancelModesAsStored) {
    dv_ctx_t * ctx = bare_context(VERSION_SD1);
    // Pairs of the mode passed and the flag expected afterwards, run in order on one context. A 2
    // stands before 0, 7 and -1, so the flag is non-zero when they arrive and the 0 read back has
    // to be written by that very call.
    for (auto [mode, stored] : std::vector<std::pair<int, int>>{ { 1, 1 }, { 2, 2 }, { 0, 0 }, { 2, 2 }, { 7, 0 },
                                                                  { 2, 2 }, { -1, 0 }, { 3, 0 } }) {
        dv_cancel_generation(ctx, (dv_cancel_mode_t) mode);
        EXPECT_EQ((int) ctx->engine->get_cancel_flag(), stored) << mode;
    }
    free_dv_ctx(ctx);
}

TEST(ImageApiContext, FreeImagesFreesTheCountGiven) {
    // count 0 frees only the array: the entry's buffer is not the heap's, so
    // freeing it would abort
    uint8_t      not_heap[4] = {};
    auto *       one         = (dv_image_t *) malloc(sizeof(dv_image_t));
    one[0]                   = { 1, 1, 3, not_heap };
    free_dv_images(one, 0);
    // With a count of 2 the call releases both pixel buffers and then the array, so all three
    // blocks come from malloc. There is nothing to assert: a block released twice or not from the
    // heap would abort the process.
    auto * two = (dv_image_t *) malloc(2 * sizeof(dv_image_t));
    two[0]     = { 1, 1, 3, (uint8_t *) malloc(3) };
    two[1]     = { 1, 1, 3, (uint8_t *) malloc(3) };
    free_dv_images(two, 2);
    // The 16 bytes are four floats, in line with the 4 in the record. Record and samples are both
    // heap blocks, and free_dv_audio takes the two.
    auto * audio = (dv_audio_t *) malloc(sizeof(dv_audio_t));
    *audio       = { 16000, 1, 4, (float *) malloc(16) };
    free_dv_audio(audio);
}

TEST(ImageApiContext, RefusedLoadsLeaveNothing) {
    LogCapture log;
    EXPECT_EQ(new_dv_ctx(nullptr), nullptr);
    dv_ctx_params_t p;
    // The defaults fill every other field, so the path is the one thing wrong with this record and
    // the refusal can be put down to it.
    dv_ctx_params_init(&p);
    p.model_path = "/nonexistent/model.safetensors";
    EXPECT_EQ(new_dv_ctx(&p), nullptr);
    EXPECT_FALSE(log.at(DV_LOG_ERROR, "").empty());
}

// The video road runs inside the execution scope: an engine that loaded
// nothing fails there, with every out value cleared (the road itself is
// tested on the fake engine, tests/test_video_generation.cpp).
TEST(ImageApiContext, VideoOnAnEngineWithoutModelsFails) {
    LogCapture          log;
    dv_ctx_t *          ctx = bare_context(VERSION_WAN2_2_I2V);
    dv_vid_gen_params_t p;
    dv_vid_gen_params_init(&p);
    // Pointers and numbers start out as non-null, non-zero markers, so the checks after the call
    // prove that it wrote null and 0 to each of them.
    dv_image_t * frames = (dv_image_t *) 0x1;
    int32_t      count = 3, fps = 5;
    dv_audio_t * audio = (dv_audio_t *) 0x1;
    EXPECT_FALSE(generate_video(ctx, &p, &frames, &count, &audio, &fps));
    EXPECT_EQ(frames, nullptr);
    EXPECT_EQ(audio, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(fps, 0);
    // A count of zero shows that the failure did not come from a blanket refusal of video
    // generation; the call got past that point and failed for want of models.
    EXPECT_EQ(log.count(DV_LOG_ERROR, "generate_video is not available in this build"), 0u);
    free_dv_ctx(ctx);
    // an image model is refused before any work
    dv_ctx_t * image_model = bare_context(VERSION_FLUX);
    // The capture still holds the lines of the first call, so the check below counts this one
    // message by its text rather than all errors.
    EXPECT_FALSE(generate_video(image_model, &p, &frames, &count, &audio, &fps));
    EXPECT_EQ(log.count(DV_LOG_ERROR, "generate_video: Flux models do not generate video"), 1u);
    free_dv_ctx(image_model);
}

// What the test and its progress callback share, passed through the callback's void pointer. ctx
// and params are borrowed and must outlive the generation. The outer test compares the two
// counters: they are equal only when each nested call was refused with its out values cleared.
struct Nested {
    dv_ctx_t *                  ctx    = nullptr;
    const dv_img_gen_params_t * params = nullptr;
    std::vector<int>            steps;
    int                         nested_calls  = 0;
    int                         nested_passed = 0;
};

// Runs in the middle of the outer generate_image, so the call it makes on the same context and
// record meets a generation still under way. It asserts nothing itself and only counts; the test
// judges the counts once the outer call is back.
void nested_progress(int step, int, float, void * data) {
    auto * n = static_cast<Nested *>(data);
    n->steps.push_back(step);
    dv_image_t * images = (dv_image_t *) 0x1;
    int32_t      count  = 5;
    // Counted before the call is made, so a nested call that is wrongly accepted still raises
    // nested_calls and leaves nested_passed behind.
    ++n->nested_calls;
    if (!generate_image(n->ctx, n->params, &images, &count) && images == nullptr && count == 0) {
        ++n->nested_passed;
    }
}

TEST(ImageApiContext, Sd1GenerationRefusesANestedOne) {
    if (sd1_dir().empty()) {
        GTEST_SKIP() << "DV_SD1_DIR is not set (the CTest fixture dv_fixture_sd1 writes the set)";
    }
    const std::string model = sd1_dir() + "/sd1.safetensors";
    dv_ctx_params_t   cp;
    dv_ctx_params_init(&cp);
    // model_path only points into the string, which is why model is a named local that lives to
    // the end of the test and not a temporary.
    cp.model_path = model.c_str();
    cp.n_threads  = 2;
    dv_ctx_t * ctx = new_dv_ctx(&cp);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(dv_get_model_version_name(ctx), "SD 1.x");
    EXPECT_TRUE(dv_ctx_supports_image_generation(ctx));
    EXPECT_FALSE(dv_ctx_supports_video_generation(ctx));

    dv_img_gen_params_t p;
    dv_img_gen_params_init(&p);
    p.prompt                       = "a red fox";
    p.width                        = 64;
    p.height                       = 64;
    p.seed                         = 42;
    p.sample_params.sample_steps   = 2;
    p.sample_params.sample_method  = SAMPLE_METHOD_EULER;
    // The default scheduler is asked of the loaded context, so this can only come after the
    // context was made and checked for null.
    p.sample_params.scheduler      = dv_get_default_scheduler(ctx, SAMPLE_METHOD_EULER);
    Nested nested;
    nested.ctx    = ctx;
    nested.params = &p;
    // The registration names no context, so it does not end with this one. It is taken back right
    // after the generation, before nested goes out of scope; left in place, a later generation
    // would call back with a dangling pointer.
    dv_set_progress_callback(&nested_progress, &nested);
    dv_image_t * images = nullptr;
    int32_t      count  = 0;
    const bool   ok     = generate_image(ctx, &p, &images, &count);
    dv_set_progress_callback(nullptr, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(count, 1);
    // Without this check the next one could pass as 0 == 0 if the callback had never run.
    EXPECT_GT(nested.nested_calls, 0);
    EXPECT_EQ(nested.nested_passed, nested.nested_calls);
    // On a failed generation images stays null. The guard lets the test report the failure and go
    // on to its clean-up instead of crashing on images[0].
    if (images) {
        EXPECT_EQ(images[0].width, 64u);
        EXPECT_EQ(images[0].height, 64u);
        EXPECT_EQ(images[0].channel, 3u);
    }
    free_dv_images(images, count);
    free_dv_ctx(ctx);
}

// The process's mapped address space (its VmSize).
uint64_t mapped_bytes() {
    // A negative result means the value could not be read. It is turned into 0 below, as the cast
    // alone would make -1 the largest 64-bit number and any limit computed from it would wrap.
    const long long bytes = proc_status_bytes("VmSize");
    EXPECT_GE(bytes, 0) << "/proc/self/status gives no VmSize";
    return bytes < 0 ? 0 : (uint64_t) bytes;
}

// The bytes of the one picture a request makes, empty when it fails.
std::vector<uint8_t> picture(dv_ctx_t * ctx, const dv_img_gen_params_t & p, bool * ok) {
    // Null and 0 to begin with, so that the release at the end is well defined whatever the call
    // does.
    dv_image_t *         images = nullptr;
    int32_t              count  = 0;
    std::vector<uint8_t> bytes;
    *ok = generate_image(ctx, &p, &images, &count);
    if (*ok && count == 1) {
        // size_t on the first factor widens the whole product. 64 x 64 x 3 is only 12288, but
        // 40000 x 40000 x 3 is 4800000000, which would wrap in 32 bits.
        bytes.assign(images[0].data, images[0].data + size_t(images[0].width) * images[0].height * images[0].channel);
    }
    // Reached on success and on failure alike. The bytes have been copied by then, so the returned
    // vector does not depend on the library's buffer.
    free_dv_images(images, count);
    return bytes;
}

// A context over the SD 1.x set (two threads) and its one-step 64 x 64
// euler request of a red fox, seed 42; null when the context cannot be made.
dv_ctx_t * sd1_fox(dv_img_gen_params_t * p) {
    const std::string model = sd1_dir() + "/sd1.safetensors";
    dv_ctx_params_t   cp;
    dv_ctx_params_init(&cp);
    cp.model_path  = model.c_str();
    cp.n_threads   = 2;
    dv_ctx_t * ctx = new_dv_ctx(&cp);
    // The request is filled in even when the context came back null, so the caller has a defined
    // record in either case.
    dv_img_gen_params_init(p);
    // A string literal lives as long as the program, so the record stays usable after this
    // function has returned and can be copied freely by the tests.
    p->prompt                      = "a red fox";
    p->width                       = 64;
    p->height                      = 64;
    p->seed                        = 42;
    p->sample_params.sample_steps  = 1;
    p->sample_params.sample_method = SAMPLE_METHOD_EULER;
    // The scheduler depends on the context; without one the field keeps the value from the
    // initialisation, and the callers stop on the null anyway.
    if (ctx != nullptr) {
        p->sample_params.scheduler = dv_get_default_scheduler(ctx, SAMPLE_METHOD_EULER);
    }
    return ctx;
}

// An allocation that fails inside a generation (a 16384 x 16384 picture
// under an address space 96 MiB above what the process maps: its noise
// cannot be had) ends the call with false and one line saying so, not in
// std::terminate; what the call took is given back, and the same context
// then makes the very picture it made before.
TEST(ImageApiContext, Sd1AllocationFailureIsARefusalAndTheContextServesOn) {
    if (sd1_dir().empty()) {
        GTEST_SKIP() << "DV_SD1_DIR is not set (the CTest fixture dv_fixture_sd1 writes the set)";
    }
    dv_img_gen_params_t p;
    dv_ctx_t *          ctx = sd1_fox(&p);
    ASSERT_NE(ctx, nullptr);
    bool                       ok     = false;
    // The reference picture. Seed, steps, sampler and scheduler are fixed in p, so the same
    // request on an undisturbed context must give the same bytes again.
    const std::vector<uint8_t> before = picture(ctx, p, &ok);
    ASSERT_TRUE(ok);
    // 64 x 64 pixels of three bytes, 12288 in all. An empty result here would make the comparison
    // at the end worthless.
    ASSERT_EQ(before.size(), 64u * 64u * 3u);

    dv_img_gen_params_t large = p;
    large.width               = 16384;
    large.height              = 16384;
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    // Measured after the model is loaded and one picture made, so the cap leaves 96 MiB beyond
    // what the context already occupies and not beyond a bare process.
    const uint64_t mapped = mapped_bytes();
    struct rlimit  capped = saved;
    // 96 << 20 is 100663296 bytes. Only the soft limit is lowered: rlim_max stays as it was,
    // because an unprivileged process that lowers its hard limit cannot raise it again and the
    // restore below would fail.
    capped.rlim_cur       = mapped + (uint64_t(96) << 20);
    {
        LogCapture log;
        // The cap covers just the one generation. The log capture is set up before it, and the
        // limit is lifted before any expectation builds a message, since those need memory as
        // well.
        ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
        const std::vector<uint8_t> none = picture(ctx, large, &ok);
        ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
        // ok was true after the first picture, so false here was written by the capped call.
        EXPECT_FALSE(ok);
        EXPECT_TRUE(none.empty());
        // Exactly one such line: none would mean that the call failed for another reason, two that
        // the failure was reported at more than one level.
        EXPECT_EQ(log.count(DV_LOG_ERROR, "generate_image: out of host memory; the request was given up and what it "
                                          "held freed"),
                  1u)
            << testing::PrintToString(log.at(DV_LOG_ERROR));
    }
    // Address space need not fall back to the old figure, as the allocator may keep some of it
    // mapped. Up to 32 MiB more is accepted; a large buffer still held after the refusal would
    // show here.
    EXPECT_LT(mapped_bytes(), mapped + (uint64_t(32) << 20));

    const std::vector<uint8_t> after = picture(ctx, p, &ok);
    EXPECT_TRUE(ok);
    // Compared byte for byte, so any state the failed generation left behind that alters a later
    // picture makes this fail, even if the call itself succeeds.
    EXPECT_EQ(after, before);
    free_dv_ctx(ctx);
}

// One field of the record at a hostile value at a time, on the SD 1.x set:
// every call comes back (true, or false with an error line), none stops the
// process, and the context then makes its picture as before.
TEST(ImageApiContext, Sd1HostileFieldsAreAnswered) {
    if (sd1_dir().empty()) {
        GTEST_SKIP() << "DV_SD1_DIR is not set (the CTest fixture dv_fixture_sd1 writes the set)";
    }
    dv_img_gen_params_t p;
    dv_ctx_t *          ctx = sd1_fox(&p);
    ASSERT_NE(ctx, nullptr);
    bool                       ok     = false;
    const std::vector<uint8_t> before = picture(ctx, p, &ok);
    ASSERT_TRUE(ok);

    const float          inf = INFINITY, nan = NAN;
    // These two arrays are static so that the lambdas without a capture can name them; an
    // automatic array would have to be captured.
    static const float   nan_sigmas[] = { nan, 0.5f, 0.0f };
    static const int32_t layers[]     = { -5, 1000000 };
    const dv_image_t     no_pixels    = { 64, 64, 3, nullptr };
    // 64 x 64 x 7 is 28672 bytes, the full size of the seven-channel image below. That record is
    // therefore wrong in its channel count alone, not in the length of its buffer.
    std::vector<uint8_t> bytes(64 * 64 * 7, 9);
    // The counterpart of no_pixels: the pointer is good but the channel count is 0, so a check for
    // null pixels alone does not catch it.
    const dv_image_t     no_channels  = { 64, 64, 0, bytes.data() };
    struct {
        dv_image_t image;
    } seven = { { 64, 64, 7, bytes.data() } };
    using Set                         = std::function<void(dv_img_gen_params_t &)>;
    // Each entry pairs the name shown on failure with a setter that spoils a copy of the good
    // request. Some capture locals by reference, so the table must not outlive this scope.
    const std::vector<std::pair<const char *, Set>> cases = {
        { "clip_skip 2^31 - 1", [](dv_img_gen_params_t & q) { q.clip_skip = 2147483647; } },
        { "clip_skip -2^31", [](dv_img_gen_params_t & q) { q.clip_skip = -2147483647 - 1; } },
        { "seed -2^63", [](dv_img_gen_params_t & q) { q.seed = INT64_MIN; } },
        { "txt_cfg NaN", [&](dv_img_gen_params_t & q) { q.sample_params.guidance.txt_cfg = nan; } },
        { "txt_cfg -inf", [&](dv_img_gen_params_t & q) { q.sample_params.guidance.txt_cfg = -inf; } },
        { "img_cfg NaN", [&](dv_img_gen_params_t & q) { q.sample_params.guidance.img_cfg = nan; } },
        { "eta NaN", [&](dv_img_gen_params_t & q) { q.sample_params.eta = nan; } },
        { "flow_shift -1", [](dv_img_gen_params_t & q) { q.sample_params.flow_shift = -1.0f; } },
        { "strength NaN", [&](dv_img_gen_params_t & q) { q.strength = nan; } },
        { "sample_method 99", [](dv_img_gen_params_t & q) { q.sample_params.sample_method = (sample_method_t) 99; } },
        { "sample_method -5", [](dv_img_gen_params_t & q) { q.sample_params.sample_method = (sample_method_t) -5; } },
        { "scheduler 99", [](dv_img_gen_params_t & q) { q.sample_params.scheduler = (scheduler_t) 99; } },
        { "scheduler -5", [](dv_img_gen_params_t & q) { q.sample_params.scheduler = (scheduler_t) -5; } },
        { "shifted_timestep 2^31 - 1", [](dv_img_gen_params_t & q) { q.sample_params.shifted_timestep = 2147483647; } },
        { "custom sigmas with NaN",
          [](dv_img_gen_params_t & q) {
              // The count matches the array, so the NaN inside it is the one thing wrong.
              q.sample_params.custom_sigmas       = nan_sigmas;
              q.sample_params.custom_sigmas_count = 3;
          } },
        { "slg layers out of range",
          [](dv_img_gen_params_t & q) {
              // One index below zero and one far above any real layer count, so both ends of a
              // range check are tried. The next case has the count without the array.
              q.sample_params.guidance.slg.layers      = layers;
              q.sample_params.guidance.slg.layer_count = 2;
              q.sample_params.guidance.slg.scale       = 2.5f;
          } },
        { "slg layers behind null", [](dv_img_gen_params_t & q) { q.sample_params.guidance.slg.layer_count = 1000; } },
        { "tiles of -7", [](dv_img_gen_params_t & q) {
              // Tiling is switched on along with the bad sizes, because with it off they might
              // never be read.
              q.vae_tiling_params.enabled     = true;
              q.vae_tiling_params.tile_size_x = -7;
              q.vae_tiling_params.tile_size_y = -7;
          } },
        { "tile overlap NaN", [&](dv_img_gen_params_t & q) {
              q.vae_tiling_params.enabled        = true;
              q.vae_tiling_params.target_overlap = nan;
          } },
        { "extra arguments of garbage", [](dv_img_gen_params_t & q) {
              // Stray separators, a key without a value, a value that is no number, and 1e999,
              // which lies far above the largest double of about 1.8e308.
              q.sample_params.extra_sample_args = "=,;;==x=;shift=abc;cfg_trunc=1e999";
              q.vae_tiling_params.extra_tiling_args = ";;=";
              q.ref_image_args = "ref_index_mode=;;resize_before_vae";
          } },
        { "preprocess rules of garbage", [](dv_img_gen_params_t & q) { q.image_preprocess = "crop(-5,x)::fit"; } },
        { "hires of every wrong value", [&](dv_img_gen_params_t & q) {
              // Here several fields are wrong together, so the call may stop at whichever it looks
              // at first.
              q.hires.enabled            = true;
              q.hires.upscaler           = DV_HIRES_UPSCALER_LATENT;
              q.hires.scale              = nan;
              q.hires.target_width       = -3;
              q.hires.steps              = -9;
              q.hires.denoising_strength = inf;
          } },
        { "hires steps 2^31 - 1", [](dv_img_gen_params_t & q) {
              q.hires.enabled            = true;
              q.hires.upscaler           = DV_HIRES_UPSCALER_NEAREST;
              q.hires.target_width       = 64;
              // The largest int beside a tiny strength. Dividing one by the other would give about
              // 2.1e13, far outside 32 bits, so step arithmetic done in int would overflow.
              q.hires.steps              = 2147483647;
              q.hires.denoising_strength = 0.0001f;
          } },
        { "a reference image without pixels", [&](dv_img_gen_params_t & q) {
              // The record only points at the image, which is a local of the test and so outlives
              // each call made with it.
              q.ref_images       = &no_pixels;
              q.ref_images_count = 1;
          } },
        { "an init image without pixels", [&](dv_img_gen_params_t & q) { q.init_image = no_pixels; } },
        { "a mask without pixels", [&](dv_img_gen_params_t & q) { q.mask_image = no_pixels; } },
        { "a control image without pixels", [&](dv_img_gen_params_t & q) { q.control_image = no_pixels; } },
        { "a reference image of 7 channels", [&](dv_img_gen_params_t & q) {
              q.ref_images       = &seven.image;
              q.ref_images_count = 1;
          } },
        { "an init image of 0 channels", [&](dv_img_gen_params_t & q) { q.init_image = no_channels; } },
        { "cache mode 99", [](dv_img_gen_params_t & q) { q.cache.mode = 99; } },
        { "cache of NaN thresholds", [&](dv_img_gen_params_t & q) {
              q.cache.mode            = 1;
              q.cache.reuse_threshold = nan;
              q.cache.start_percent   = nan;
          } },
    };
    // All cases run on the one context, so the picture made after the loop also shows whether any
    // of them left something behind.
    for (const auto & [name, set] : cases) {
        SCOPED_TRACE(name);
        // A fresh copy for each case, so that a hostile value does not carry over into the next.
        dv_img_gen_params_t q = p;
        set(q);
        // A new capture for each case: with a shared one, an error line from an earlier case would
        // satisfy the check below.
        LogCapture log;
        const std::vector<uint8_t> got = picture(ctx, q, &ok);
        // Success and refusal are both accepted; what is not accepted is a refusal without an
        // error line. A crash needs no check, as it would end the whole test program.
        if (!ok) {
            EXPECT_FALSE(log.at(DV_LOG_ERROR).empty());
        }
    }
    const std::vector<uint8_t> after = picture(ctx, p, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(after, before);
    free_dv_ctx(ctx);
}

// One context option at a hostile value at a time on the SD 1.x set: each
// load answers with a context or null (a null after an error line), none
// stops the process, and a context that loads makes a picture or refuses.
TEST(ImageApiContext, Sd1HostileOptionsAreAnswered) {
    if (sd1_dir().empty()) {
        GTEST_SKIP() << "DV_SD1_DIR is not set (the CTest fixture dv_fixture_sd1 writes the set)";
    }
    const std::string model = sd1_dir() + "/sd1.safetensors";
    const std::string none  = sd1_dir() + "/no-such-file.safetensors";
    const float       nan   = NAN;
    // Static for the same reason as the arrays in the test above: the lambda that uses it captures
    // nothing.
    static const dv_embedding_t embedding = { "tok", "/no/such/embedding.safetensors" };
    using Set = std::function<void(dv_ctx_params_t &)>;
    // The path cases store pointers into model and none, which are declared before the table and
    // stay alive through the loop.
    const std::vector<std::pair<const char *, Set>> cases = {
        { "n_threads -7", [](dv_ctx_params_t & c) { c.n_threads = -7; } },
        { "n_threads 2^31 - 1", [](dv_ctx_params_t & c) { c.n_threads = 2147483647; } },
        { "wtype 99", [](dv_ctx_params_t & c) { c.wtype = (dv_type_t) 99; } },
        { "wtype -3", [](dv_ctx_params_t & c) { c.wtype = (dv_type_t) -3; } },
        { "rng_type 99", [](dv_ctx_params_t & c) { c.rng_type = (rng_type_t) 99; } },
        { "sampler_rng_type -1", [](dv_ctx_params_t & c) { c.sampler_rng_type = (rng_type_t) -1; } },
        { "prediction 99", [](dv_ctx_params_t & c) { c.prediction = (prediction_t) 99; } },
        { "lora_apply_mode 99", [](dv_ctx_params_t & c) { c.lora_apply_mode = (lora_apply_mode_t) 99; } },
        { "vae_format 99", [](dv_ctx_params_t & c) { c.vae_format = (dv_vae_format_t) 99; } },
        { "max_vram garbage", [](dv_ctx_params_t & c) { c.max_vram = "-1e999GB,,x"; } },
        { "backend unknown", [](dv_ctx_params_t & c) { c.backend = "quantum"; } },
        { "split_mode garbage", [](dv_ctx_params_t & c) { c.split_mode = "rows;;="; } },
        { "model_args garbage", [](dv_ctx_params_t & c) { c.model_args = "=,;;==x=;layers=-1"; } },
        { "tensor_type_rules garbage", [](dv_ctx_params_t & c) { c.tensor_type_rules = "*=q9_9,=,,[=f16"; } },
        { "linear_scale NaN", [&](dv_ctx_params_t & c) { c.linear_scale = nan; } },
        { "attn_scale -inf", [](dv_ctx_params_t & c) { c.attn_scale = -INFINITY; } },
        { "conditioning_cache_size -5", [](dv_ctx_params_t & c) { c.conditioning_cache_size = -5; } },
        { "conditioning_cache_size 2^31 - 1", [](dv_ctx_params_t & c) { c.conditioning_cache_size = 2147483647; } },
        { "flash_attn_mode garbage", [](dv_ctx_params_t & c) { c.flash_attn_mode = "sometimes"; } },
        { "conv_direct_mode garbage", [](dv_ctx_params_t & c) { c.conv_direct_mode = "\x01"; } },
        { "a missing VAE file", [&](dv_ctx_params_t & c) { c.vae_path = none.c_str(); } },
        { "the checkpoint as its own VAE", [&](dv_ctx_params_t & c) { c.vae_path = model.c_str(); } },
        { "a missing embedding", [](dv_ctx_params_t & c) {
              c.embeddings      = &embedding;
              c.embedding_count = 1;
          } },
        { "embeddings behind a null pointer", [](dv_ctx_params_t & c) { c.embedding_count = 3; } },
        { "a folder as the model", [&](dv_ctx_params_t & c) { c.model_path = "/"; } },
    };
    for (const auto & [name, set] : cases) {
        SCOPED_TRACE(name);
        dv_ctx_params_t cp;
        dv_ctx_params_init(&cp);
        // A loadable path and two threads are set before the case is applied, so the cases that
        // change the model path or the thread count overwrite them and the others start from a
        // working load.
        cp.model_path = model.c_str();
        cp.n_threads  = 2;
        set(cp);
        LogCapture log;
        dv_ctx_t * ctx = nullptr;
        // An exception is turned into a failure of this case and the loop goes on to the others.
        // ctx is then still null, so the check that follows asks for an error line too.
        try {
            ctx = new_dv_ctx(&cp);
        } catch (const std::exception & e) {
            ADD_FAILURE() << "new_dv_ctx threw: " << e.what();
        }
        // Null is a permitted answer as long as it was explained in the log. There is nothing to
        // generate with or to free, so the case ends here.
        if (ctx == nullptr) {
            EXPECT_FALSE(log.at(DV_LOG_ERROR).empty());
            continue;
        }
        dv_img_gen_params_t p;
        dv_img_gen_params_init(&p);
        p.prompt                     = "a red fox";
        p.width                      = 64;
        p.height                     = 64;
        p.seed                       = 42;
        p.sample_params.sample_steps = 1;
        bool ok                      = false;
        // The picture itself is dropped. An option such as a NaN scale may change or ruin it, so
        // only the answer matters and, for a refusal, that a line was logged.
        picture(ctx, p, &ok);
        if (!ok) {
            EXPECT_FALSE(log.at(DV_LOG_ERROR).empty());
        }
        // Freed before the next case loads, so no more than one of these contexts is held at a
        // time.
        free_dv_ctx(ctx);
    }
}

} // namespace test_image_api_context
