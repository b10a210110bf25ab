// The library interface's records: every default after each initialiser
// (over a record filled with junk first, so an unwritten field shows), the
// name tables in both directions, the model versions' display names, and
// the text forms byte for byte against golden texts, the cut at the buffer's
// end included.

#include "core/system.h"
#include "pipeline/image_api.h"
#include "pipeline/model_version.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace test_image_api {

namespace {

// Fills the record's bytes with 0x5A, so an int32_t reads 1515870810 and a pointer is non-null
// before the initialiser runs. None of the defaults tested below equals that pattern, so a field
// the initialiser skips fails its check instead of passing on memory that happened to be zero. The
// bytes are written with memset, so T has to be a plain C record with no constructors or owned
// members.
template <typename T> T junk() {
    T r;
    memset(&r, 0x5A, sizeof(r));
    return r;
}

// The text a writer returned, freed.
std::string take(char * s) {
    // Takes ownership of the writer's buffer and releases it with free, so the writers have to
    // hand back malloc memory. A null return is recorded as a failure and then treated as an empty
    // string, which lets the calling test go on to its comparison without reading through null;
    // free accepts null as well.
    EXPECT_NE(s, nullptr);
    std::string out = s ? s : "";
    free(s);
    return out;
}

// The label tells apart the several images of one record, because a failure here reports a line of
// this helper and not the field that was being checked.
void expect_empty_image(const dv_image_t & im, const char * what) {
    EXPECT_EQ(im.width, 0u) << what;
    EXPECT_EQ(im.height, 0u) << what;
    EXPECT_EQ(im.channel, 0u) << what;
    EXPECT_EQ(im.data, nullptr) << what;
}

// The step count is a parameter because the initialisers do not agree on it: ordinary sampling
// starts at 20, while the video record's high-noise set starts at -1. The remaining defaults are
// common to both. Exact float comparison works here because both sides should hold the same float
// constant, with no arithmetic in between.
void expect_default_sample(const dv_sample_params_t & s, int32_t steps) {
    EXPECT_EQ(s.guidance.txt_cfg, 7.0f);
    // Infinity marks the value as not set. The text writer replaces a non-finite img_cfg with
    // txt_cfg, which is why the golden text shows 7.00 for both.
    EXPECT_EQ(s.guidance.img_cfg, INFINITY);
    EXPECT_EQ(s.guidance.distilled_guidance, 3.5f);
    EXPECT_EQ(s.guidance.slg.layers, nullptr);
    EXPECT_EQ(s.guidance.slg.layer_count, 0u);
    EXPECT_EQ(s.guidance.slg.layer_start, 0.01f);
    EXPECT_EQ(s.guidance.slg.layer_end, 0.2f);
    EXPECT_EQ(s.guidance.slg.scale, 0.0f);
    // Plain numbers are used for the scheduler and the method instead of enumerators. Both print
    // as NONE in the golden text, meaning nothing was chosen, and 21 equals SAMPLE_METHOD_COUNT,
    // one past the last method. Adding a method therefore breaks this line and forces the default
    // to be looked at again.
    EXPECT_EQ(s.scheduler, 17);
    EXPECT_EQ(s.sample_method, 21);
    EXPECT_EQ(s.sample_steps, steps);
    EXPECT_EQ(s.eta, INFINITY);
    EXPECT_EQ(s.shifted_timestep, 0);
    EXPECT_EQ(s.custom_sigmas, nullptr);
    EXPECT_EQ(s.custom_sigmas_count, 0);
    EXPECT_EQ(s.flow_shift, INFINITY);
    EXPECT_EQ(s.extra_sample_args, nullptr);
}

// Shared by the standalone cache record and by the cache nested in the image and video records, so
// the three have to start out identical.
void expect_default_cache(const dv_cache_params_t & c) {
    EXPECT_EQ(c.mode, 0);
    // Infinity means unset here too. When the text is written, an active mode swaps in its own
    // default, 0.200 for mode 1 and 1.000 for mode 2, while mode 0 prints inf as stored.
    EXPECT_EQ(c.reuse_threshold, INFINITY);
    EXPECT_EQ(c.start_percent, 0.15f);
    EXPECT_EQ(c.end_percent, 0.95f);
    EXPECT_EQ(c.error_decay_rate, 1.0f);
    EXPECT_TRUE(c.use_relative_threshold);
    EXPECT_TRUE(c.reset_error_on_compute);
    EXPECT_EQ(c.fn_compute_blocks, 8);
    EXPECT_EQ(c.bn_compute_blocks, 0);
    EXPECT_EQ(c.residual_diff_threshold, 0.08f);
    EXPECT_EQ(c.max_warmup_steps, 8);
    EXPECT_EQ(c.max_cached_steps, -1);
    EXPECT_EQ(c.max_continuous_cached_steps, -1);
    EXPECT_EQ(c.taylorseer_n_derivatives, 1);
    EXPECT_EQ(c.taylorseer_skip_interval, 1);
    EXPECT_EQ(c.scm_mask, nullptr);
    EXPECT_TRUE(c.scm_policy_dynamic);
    EXPECT_EQ(c.spectrum_w, 0.4f);
    EXPECT_EQ(c.spectrum_m, 3);
    EXPECT_EQ(c.spectrum_lam, 1.0f);
    EXPECT_EQ(c.spectrum_window_size, 2);
    EXPECT_EQ(c.spectrum_flex_window, 0.5f);
    EXPECT_EQ(c.spectrum_warmup_steps, 4);
    EXPECT_EQ(c.spectrum_stop_percent, 0.9f);
}

void expect_default_hires(const dv_hires_params_t & h) {
    EXPECT_FALSE(h.enabled);
    EXPECT_EQ(h.upscaler, DV_HIRES_UPSCALER_LATENT);
    EXPECT_EQ(h.model_path, nullptr);
    EXPECT_EQ(h.scale, 2.0f);
    // Zero width and height are the starting state, and the text form prints them as target=0x0
    // rather than hiding them.
    EXPECT_EQ(h.target_width, 0);
    EXPECT_EQ(h.target_height, 0);
    EXPECT_EQ(h.steps, 0);
    EXPECT_EQ(h.denoising_strength, 0.7f);
    EXPECT_EQ(h.upscale_tile_size, 128);
    EXPECT_EQ(h.custom_sigmas, nullptr);
    EXPECT_EQ(h.custom_sigmas_count, 0);
}

// Checked only through the image and video records; no initialiser of its own is called for tiling
// in these tests, so those two have to fill it themselves.
void expect_default_tiling(const dv_tiling_params_t & t) {
    EXPECT_FALSE(t.enabled);
    EXPECT_FALSE(t.temporal);
    EXPECT_EQ(t.tile_size_x, 0);
    EXPECT_EQ(t.tile_size_y, 0);
    EXPECT_EQ(t.target_overlap, 0.5f);
    EXPECT_EQ(t.rel_size_x, 0.0f);
    EXPECT_EQ(t.rel_size_y, 0.0f);
    EXPECT_EQ(t.extra_tiling_args, nullptr);
}

} // namespace

// Each block follows the same order: fill with junk, initialise, check. The junk covers nested
// records too, so the image and video initialisers must write their sample, tiling, cache and
// hires parts in full. SCOPED_TRACE names the initialiser in the failure message, which matters
// because the helpers are shared between blocks.
TEST(ImageApiRecords, InitialisersWriteEveryDefault) {
    {
        SCOPED_TRACE("dv_sample_params_init");
        dv_sample_params_t s = junk<dv_sample_params_t>();
        dv_sample_params_init(&s);
        expect_default_sample(s, 20);
    }
    {
        SCOPED_TRACE("dv_cache_params_init");
        dv_cache_params_t c = junk<dv_cache_params_t>();
        dv_cache_params_init(&c);
        expect_default_cache(c);
    }
    {
        SCOPED_TRACE("dv_hires_params_init");
        dv_hires_params_t h = junk<dv_hires_params_t>();
        dv_hires_params_init(&h);
        expect_default_hires(h);
    }
    {
        SCOPED_TRACE("dv_ctx_params_init");
        dv_ctx_params_t c = junk<dv_ctx_params_t>();
        dv_ctx_params_init(&c);
        // Gathers the text pointers so that one loop can test them. A failure prints the position
        // in this list, counted from 0: "text field 5" is llm_path. The list is kept by hand, so a
        // new text field in the record goes untested until it is added here.
        const char * const texts[] = {
            c.model_path, c.clip_l_path, c.clip_g_path, c.clip_vision_path, c.t5xxl_path, c.llm_path,
            c.llm_vision_path, c.diffusion_model_path, c.high_noise_diffusion_model_path,
            c.uncond_diffusion_model_path, c.embeddings_connectors_path, c.vae_path, c.audio_vae_path,
            c.audio_encoder_path, c.taesd_path, c.control_net_path, c.ip_adapter_path, c.motion_module_path,
            c.photo_maker_path, c.pulid_weights_path, c.tensor_type_rules, c.max_vram, c.backend, c.params_backend,
            c.split_mode, c.rpc_servers, c.model_args, c.tokenizer, c.flash_attn_mode, c.conv_direct_mode,
        };
        for (size_t i = 0; i < sizeof(texts) / sizeof(texts[0]); ++i) {
            EXPECT_EQ(texts[i], nullptr) << "text field " << i;
        }
        EXPECT_EQ(c.embeddings, nullptr);
        EXPECT_EQ(c.embedding_count, 0u);
        // The default depends on the machine, so it is compared with the function that supplies it
        // and not with a number. The next check adds a lower bound, since two equal zeros would
        // satisfy this one.
        EXPECT_EQ(c.n_threads, dv_get_num_physical_cores());
        EXPECT_GE(c.n_threads, 1);
        // 45 is the id that str_to_dv_type returns for an unknown name, and it prints as NONE. The
        // defaults 3 for sampler_rng_type and 8 for prediction print as NONE in the same way, so
        // all three read as not chosen.
        EXPECT_EQ(c.wtype, 45);
        EXPECT_EQ(c.rng_type, RNG_TYPE_CUDA);
        EXPECT_EQ(c.sampler_rng_type, 3);
        EXPECT_EQ(c.prediction, 8);
        EXPECT_EQ(c.lora_apply_mode, LORA_APPLY_AUTO);
        // Switches that start off, collected like the texts above; "switch 1" in a failure is
        // flash_attn. Switches that start on, auto_fit and batch_cond_uncond, are tested
        // separately further down.
        const bool off[] = { c.enable_mmap,        c.flash_attn,          c.diffusion_flash_attn,
                             c.tae_preview_only,   c.diffusion_conv_direct, c.vae_conv_direct,
                             c.force_sdxl_vae_conv_scale, c.disable_prefetch, c.eager_load,
                             c.disable_segmented_compute, c.sage_attn };
        for (size_t i = 0; i < sizeof(off) / sizeof(off[0]); ++i) {
            EXPECT_FALSE(off[i]) << "switch " << i;
        }
        EXPECT_EQ(c.vae_format, DV_VAE_FORMAT_AUTO);
        EXPECT_TRUE(c.auto_fit);
        EXPECT_TRUE(c.batch_cond_uncond);
        EXPECT_EQ(c.linear_scale, 0.0f);
        EXPECT_EQ(c.attn_scale, 0.0f);
        EXPECT_EQ(c.conditioning_cache_size, 4);
    }
    {
        SCOPED_TRACE("dv_img_gen_params_init");
        dv_img_gen_params_t p = junk<dv_img_gen_params_t>();
        dv_img_gen_params_init(&p);
        EXPECT_EQ(p.loras, nullptr);
        EXPECT_EQ(p.lora_count, 0u);
        EXPECT_EQ(p.prompt, nullptr);
        EXPECT_EQ(p.negative_prompt, nullptr);
        EXPECT_EQ(p.clip_skip, -1);
        expect_empty_image(p.init_image, "init_image");
        EXPECT_EQ(p.ref_images, nullptr);
        EXPECT_EQ(p.ref_images_count, 0);
        // Unlike the prompts, this text field starts as a real string and not as null. The
        // assertion is fatal: if the pointer is null the whole test stops here, and the video
        // record below is not checked in that run.
        ASSERT_NE(p.ref_image_args, nullptr);
        EXPECT_STREQ(p.ref_image_args, "");
        expect_empty_image(p.mask_image, "mask_image");
        EXPECT_EQ(p.width, 512);
        EXPECT_EQ(p.height, 512);
        // The nested record has to match what dv_sample_params_init writes on its own, 20 steps
        // included.
        expect_default_sample(p.sample_params, 20);
        EXPECT_EQ(p.strength, 0.75f);
        EXPECT_EQ(p.seed, -1);
        EXPECT_EQ(p.batch_count, 1);
        expect_empty_image(p.control_image, "control_image");
        EXPECT_EQ(p.control_strength, 0.9f);
        expect_empty_image(p.ip_adapter_image, "ip_adapter_image");
        EXPECT_EQ(p.ip_adapter_strength, 1.0f);
        EXPECT_EQ(p.pm_params.id_images, nullptr);
        EXPECT_EQ(p.pm_params.id_images_count, 0);
        EXPECT_EQ(p.pm_params.id_embed_path, nullptr);
        EXPECT_EQ(p.pm_params.style_strength, 20.0f);
        EXPECT_EQ(p.pulid_params.id_embed_path, nullptr);
        EXPECT_EQ(p.pulid_params.strength, 1.0f);
        expect_default_tiling(p.vae_tiling_params);
        expect_default_cache(p.cache);
        expect_default_hires(p.hires);
        EXPECT_EQ(p.qwen_image_layers, 3);
        EXPECT_FALSE(p.circular_x);
        EXPECT_FALSE(p.circular_y);
        EXPECT_EQ(p.image_preprocess, nullptr);
    }
    {
        SCOPED_TRACE("dv_vid_gen_params_init");
        dv_vid_gen_params_t p = junk<dv_vid_gen_params_t>();
        dv_vid_gen_params_init(&p);
        EXPECT_EQ(p.loras, nullptr);
        EXPECT_EQ(p.lora_count, 0u);
        EXPECT_EQ(p.prompt, nullptr);
        EXPECT_EQ(p.negative_prompt, nullptr);
        // The video record starts at 0 where the image record starts at -1, so the two
        // initialisers cannot share this value.
        EXPECT_EQ(p.clip_skip, 0);
        expect_empty_image(p.init_image, "init_image");
        expect_empty_image(p.end_image, "end_image");
        EXPECT_EQ(p.ref_images, nullptr);
        EXPECT_EQ(p.ref_images_count, 0);
        EXPECT_EQ(p.ref_videos, nullptr);
        EXPECT_EQ(p.ref_videos_count, 0);
        EXPECT_EQ(p.audio_clips, nullptr);
        EXPECT_EQ(p.audio_clips_count, 0);
        EXPECT_EQ(p.control_frames, nullptr);
        EXPECT_EQ(p.control_frames_count, 0);
        EXPECT_EQ(p.width, 512);
        EXPECT_EQ(p.height, 512);
        expect_default_sample(p.sample_params, 20);
        // The second sample set differs from the first in its step count alone: -1 in place of 20.
        expect_default_sample(p.high_noise_sample_params, -1);
        EXPECT_EQ(p.high_noise_boundary, 0.875f);
        EXPECT_EQ(p.strength, 0.75f);
        EXPECT_EQ(p.seed, -1);
        EXPECT_EQ(p.video_frames, 6);
        EXPECT_EQ(p.fps, 16);
        EXPECT_EQ(p.vace_strength, 1.0f);
        expect_default_tiling(p.vae_tiling_params);
        expect_default_cache(p.cache);
        expect_default_hires(p.hires);
        EXPECT_FALSE(p.circular_x);
        EXPECT_FALSE(p.circular_y);
        EXPECT_EQ(p.image_preprocess, nullptr);
    }
    // null records are left alone
    dv_ctx_params_init(nullptr);
    // No expectation is needed for these calls. An initialiser that wrote through the null pointer
    // would crash the test program, so reaching the end of the test is the result.
    dv_sample_params_init(nullptr);
    dv_img_gen_params_init(nullptr);
    dv_vid_gen_params_init(nullptr);
    dv_cache_params_init(nullptr);
    dv_hires_params_init(nullptr);
}

// One table drives the same checks over seven enums. The loop walks from first up to count, so it
// relies on the values being contiguous and on the COUNT enumerator being one past the last.
TEST(ImageApiNames, EveryValueRoundTrips) {
    struct Enum {
        const char *                         name;
        int32_t                              first, count;
        // Each enum has its own C functions with their own types. Wrapping them in lambdas that
        // cast to and from int32_t gives them one signature, so a single loop can call them all.
        std::function<const char *(int32_t)> to_name;
        std::function<int32_t(const char *)> parse;
    };
    const Enum enums[] = {
        { "rng_type_t", 0, RNG_TYPE_COUNT, [](int32_t v) { return dv_rng_type_name((rng_type_t) v); },
          [](const char * s) { return (int32_t) str_to_rng_type(s); } },
        { "sample_method_t", 0, SAMPLE_METHOD_COUNT,
          [](int32_t v) { return dv_sample_method_name((sample_method_t) v); },
          [](const char * s) { return (int32_t) str_to_sample_method(s); } },
        { "scheduler_t", 0, SCHEDULER_COUNT, [](int32_t v) { return dv_scheduler_name((scheduler_t) v); },
          [](const char * s) { return (int32_t) str_to_scheduler(s); } },
        { "prediction_t", 0, PREDICTION_COUNT, [](int32_t v) { return dv_prediction_name((prediction_t) v); },
          [](const char * s) { return (int32_t) str_to_prediction(s); } },
        { "preview_t", 0, PREVIEW_COUNT, [](int32_t v) { return dv_preview_name((preview_t) v); },
          [](const char * s) { return (int32_t) str_to_preview(s); } },
        { "lora_apply_mode_t", 0, LORA_APPLY_MODE_COUNT,
          [](int32_t v) { return dv_lora_apply_mode_name((lora_apply_mode_t) v); },
          [](const char * s) { return (int32_t) str_to_lora_apply_mode(s); } },
        { "dv_hires_upscaler_t", 0, DV_HIRES_UPSCALER_COUNT,
          [](int32_t v) { return dv_hires_upscaler_name((dv_hires_upscaler_t) v); },
          [](const char * s) { return (int32_t) str_to_dv_hires_upscaler(s); } },
    };
    for (const Enum & e : enums) {
        SCOPED_TRACE(e.name);
        for (int32_t v = e.first; v < e.count; ++v) {
            // A missing table entry is caught here. Without this line it would appear below only
            // as a parse that returned count, since "NONE" itself parses to count.
            EXPECT_STRNE(e.to_name(v), "NONE") << v;
            // The round trip also proves that names are distinct within an enum: if values 2 and 5
            // shared a name, parsing it could give back one of them at most, and the other would
            // fail.
            EXPECT_EQ(e.parse(e.to_name(v)), v) << e.to_name(v);
        }
        // Probes just past the end, just below the start, and far outside (1 << 30 is 1073741824).
        // The name functions therefore have to test both bounds before they index a table.
        EXPECT_STREQ(e.to_name(e.count), "NONE");
        EXPECT_STREQ(e.to_name(-1), "NONE");
        EXPECT_STREQ(e.to_name(1 << 30), "NONE");
        // Failure to parse is reported as count and not as -1. Passing that result back to the
        // name function gives "NONE", so the two directions agree on what unknown looks like.
        EXPECT_EQ(e.parse("no such name"), e.count);
        EXPECT_EQ(e.parse(""), e.count);
        EXPECT_EQ(e.parse(nullptr), e.count);
        EXPECT_EQ(e.parse("NONE"), e.count);
    }

    // The type names come from the tensor library's table; a removed id's
    // name is shared by its neighbours and parses to the first of them.
    for (int32_t v = 0; v < DV_TYPE_COUNT; ++v) {
        const char * name  = dv_type_name((dv_type_t) v);
        // Starts as the id itself, the right answer for a name that appears once. The search then
        // looks for an earlier id with the same text: if ids 4 and 5 had one name, both would be
        // expected to parse to 4.
        int32_t      first = v;
        for (int32_t u = 0; u < v; ++u) {
            if (strcmp(dv_type_name((dv_type_t) u), name) == 0) {
                first = u;
                break;
            }
        }
        EXPECT_EQ(str_to_dv_type(name), first) << name;
    }
    struct Type {
        const char * name;
        int32_t      id;
    };
    // Ids are written as numbers so that a shift in the type enum shows. The entries also pin the
    // matching rule: "f16" gives 1 but "F16" gives 45, so case counts, and "e5m2" gives 45
    // although "f8_e5m2" is known, so the whole name has to match. "bf16" must give 30 and not the
    // id of the "f16" inside it.
    const Type types[] = {
        { "f32", 0 }, { "f16", 1 }, { "q4_0", 2 }, { "q8_0", 8 }, { "q4_K", 12 }, { "bf16", 30 },
        { "f8_e4m3", 43 }, { "f8_e5m2", 44 }, { "F16", 45 }, { "NONE", 45 }, { "", 45 }, { "e5m2", 45 },
    };
    for (const Type & t : types) {
        EXPECT_EQ(str_to_dv_type(t.name), t.id) << t.name;
    }
    EXPECT_EQ(str_to_dv_type(nullptr), 45);
}

// The edge cases the tables are defined by.
TEST(ImageApiNames, DefiningEdgeCases) {
    // Two spellings lead to one scheduler. The round trip above can exercise only the spelling
    // that the name function returns, so the alias needs its own check. The capitalised forms
    // below must be refused.
    EXPECT_EQ(str_to_scheduler("normal"), SCHEDULER_DISCRETE);
    EXPECT_EQ(str_to_scheduler("discrete"), SCHEDULER_DISCRETE);
    EXPECT_EQ(str_to_scheduler("Normal"), SCHEDULER_COUNT);
    EXPECT_EQ(str_to_scheduler("Discrete"), SCHEDULER_COUNT);
    // 21 is SAMPLE_METHOD_COUNT, the value a fresh sample record carries.
    EXPECT_STREQ(dv_sample_method_name((sample_method_t) 21), "NONE");
    EXPECT_STREQ(dv_scheduler_name((scheduler_t) -1), "NONE");
    // The VAE formats are not in the round-trip table, so their names are checked one by one here,
    // followed by a value outside the named formats on either side.
    EXPECT_STREQ(dv_vae_format_name(DV_VAE_FORMAT_AUTO), "auto");
    EXPECT_STREQ(dv_vae_format_name(DV_VAE_FORMAT_FLUX), "flux");
    EXPECT_STREQ(dv_vae_format_name(DV_VAE_FORMAT_SD3), "sd3");
    EXPECT_STREQ(dv_vae_format_name(DV_VAE_FORMAT_FLUX2), "flux2");
    EXPECT_STREQ(dv_vae_format_name(DV_VAE_FORMAT_WAN), "wan");
    EXPECT_STREQ(dv_vae_format_name((dv_vae_format_t) 4), "NONE");
    EXPECT_STREQ(dv_vae_format_name((dv_vae_format_t) -2), "NONE");
    EXPECT_EQ(str_to_dv_type("f8_e5m2"), 44);
    // Feeds the result of a failed parse straight into the name function, as a caller echoing user
    // input would.
    EXPECT_STREQ(dv_type_name(str_to_dv_type("no such type")), "NONE");
    EXPECT_STREQ(dv_prediction_name(PREDICTION_SENSENOVA_U1_FLOW), "sensenova_u1_flow");
    EXPECT_STREQ(dv_hires_upscaler_name(DV_HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED), "Latent (bicubic antialiased)");
    EXPECT_STREQ(dv_sample_method_name(SAMPLE_METHOD_DPMPP2M_SDE_BT), "dpm++2m_sde_bt");
    EXPECT_STREQ(dv_version(), "1.0.0");
    EXPECT_STREQ(dv_commit(), "unknown");

    // These are the names shown to people, kept apart from the short names that are parsed: the
    // method whose short name is "dpm++2m_sde_bt" is shown as "DPM++ (2M) SDE BT". The order has
    // to follow sample_method_t, because the library's array is indexed by the enum value.
    const std::vector<std::string> display = {
        "Euler", "Euler A", "Heun", "DPM2", "DPM++ (2s)", "DPM++ (2M)", "modified DPM++ (2M)", "iPNDM", "iPNDM_v",
        "LCM", "DDIM \"trailing\"", "TCD", "Res Multistep", "Res 2s", "ER-SDE", "Euler CFG++", "Euler A CFG++",
        "Euler GE", "DPM++ (2M) SDE", "DPM++ (2M) SDE BT", "LMS",
    };
    // Fatal on purpose. The loop below runs to SAMPLE_METHOD_COUNT and indexes this vector, so a
    // method added without a name here would otherwise read past its end.
    ASSERT_EQ(display.size(), (size_t) SAMPLE_METHOD_COUNT);
    for (int i = 0; i < SAMPLE_METHOD_COUNT; ++i) {
        EXPECT_EQ(dv::pipeline::sampling_methods_str[i], display[i]) << i;
    }
}

// Compares the display-name table by position, so an entry inserted in the middle fails for each
// index after it whose name changed.
TEST(ImageApiNames, ModelVersionDisplayNames) {
    const std::vector<std::string> names = {
        "SD 1.x", "SD 1.x Inpaint", "Instruct-Pix2Pix", "SD 1.x Tiny UNet", "SD 2.x", "SD 2.x Inpaint",
        "SD 2.x Tiny UNet", "SDXS (512-DS)", "SDXS (09)", "SDXL", "SDXL Inpaint", "SDXL Instruct-Pix2Pix",
        "SDXL (Vega)", "SDXL (SSD1B)", "SVD", "SD3.x", "Flux", "Flux Fill", "Flux Control", "Flex.2",
        "Chroma Radiance", "Wan 2.x", "Wan 2.2 I2V", "Wan 2.2 TI2V", "Wan 2.2 S2V", "LingBot Video", "Qwen Image",
        "Qwen Image Layered", "Qwen Image 2.1", "Hunyuan Video", "Anima", "Flux.2", "Flux.2 klein", "LTXAV",
        "MiniMax-H3", "HiDream O1", "Z-Image", "Daroz Image", "Ovis Image", "Ernie Image", "Ruza", "MiniT2I",
        "Longcat-Image", "PiD", "Ideogram 4", "SeFi-Image", "Krea2", "Mage Flow", "SenseNova U1.5", "LLaDA-Image",
        "ESRGAN", "PixArt", "Ming-Image", "Z-Image L2P", "Riri-3B", "Flux.3 Image Klein", "MOSS-Image",
        "Varozi3-Nano", "Fibo 2.0 edit", "IDOL",
    };
    ASSERT_EQ(names.size(), 60u);
    // Holds the loop to the size of the expected list, so names[v] stays in range.
    ASSERT_EQ(VERSION_COUNT, 60);
    for (int v = 0; v < VERSION_COUNT; ++v) {
        // A null entry has to stop the test, since the next line builds a comparison with
        // std::string from this pointer.
        ASSERT_NE(model_version_to_str[v], nullptr) << v;
        EXPECT_EQ(model_version_to_str[v], names[v]) << v;
    }
    // a few enumerators against their numbers, which other code tests ranges of
    EXPECT_EQ(VERSION_SDXL_SSD1B, 13);
    EXPECT_EQ(VERSION_SVD, 14);
    EXPECT_EQ(VERSION_FLUX, 16);
    EXPECT_EQ(VERSION_LTXAV, 33);
    EXPECT_EQ(VERSION_LLADA_IMAGE, 49);
    EXPECT_EQ(VERSION_FLUX3_IMAGE_KLEIN, 55);
    EXPECT_EQ(VERSION_IDOL, 59);
    // The predicate must accept both FLUX2 versions and refuse its relatives on either side, the
    // earlier VERSION_FLUX at 16 and the later VERSION_FLUX3_IMAGE_KLEIN at 55.
    EXPECT_TRUE(model_version_is_flux2(VERSION_FLUX2));
    EXPECT_TRUE(model_version_is_flux2(VERSION_FLUX2_KLEIN));
    EXPECT_FALSE(model_version_is_flux2(VERSION_FLUX));
    EXPECT_FALSE(model_version_is_flux2(VERSION_FLUX3_IMAGE_KLEIN));
}

// ---------------------------------------------------------------------------
// Text forms
// ---------------------------------------------------------------------------

namespace {

// Expected text of a freshly initialised sample record. Floats have two decimals, an unset eta or
// flow_shift prints as inf, and img_cfg shows the value of txt_cfg because its own is infinite.
// The layer list and custom sigmas do not appear, apart from the layer count. The closing
// parenthesis must stay the last character, since the overlong test inserts text just before it.
const char * const kDefaultSampleText =
    "(txt_cfg: 7.00, img_cfg: 7.00, distilled_guidance: 3.50, slg.layer_count: 0, slg.layer_start: 0.01, "
    "slg.layer_end: 0.20, slg.scale: 0.00, scheduler: NONE, sample_method: NONE, sample_steps: 20, eta: inf, "
    "shifted_timestep: 0, flow_shift: inf, extra_sample_args: )";

// Takes the thread count as an argument because the default varies with the machine. Null texts
// print as nothing after the colon, except the two mode fields, which print a fixed phrase. Some
// fields of the record, such as ip_adapter_path and rpc_servers, are not part of the text.
std::string default_ctx_text(int n_threads) {
    return "model_path: \nclip_l_path: \nclip_g_path: \nclip_vision_path: \nt5xxl_path: \nllm_path: \n"
           "llm_vision_path: \ntokenizer: \ndiffusion_model_path: \nhigh_noise_diffusion_model_path: \n"
           "uncond_diffusion_model_path: \nembeddings_connectors_path: \nvae_path: \naudio_vae_path: \n"
           "audio_encoder_path: \ntaesd_path: \ncontrol_net_path: \nphoto_maker_path: \npulid_weights_path: \n"
           "tensor_type_rules: \nn_threads: " +
           std::to_string(n_threads) +
           "\nconditioning_cache_size: 4\nwtype: NONE\nrng_type: cuda\nsampler_rng_type: NONE\nprediction: NONE\n"
           "max_vram: \ndisable_prefetch: false\ndisable_segmented_compute: false\neager_load: false\nbackend: \n"
           "params_backend: \nsplit_mode: \nmodel_args: \nauto_fit: true\nflash_attn: false\n"
           "flash_attn_mode: auto (legacy flags honored)\nconv_direct_mode: auto (legacy flags honored)\n"
           "diffusion_flash_attn: false\nsage_attn: false\nlinear_scale: 0\nattn_scale: 0\nvae_format: auto\n";
}

// The prompt is a parameter because it is the first piece of the text, so lengthening it moves the
// rest towards the buffer's end by the same number of bytes. The sample record's text is embedded
// unchanged, which means a change of its format shows up in both golden texts.
std::string default_img_text(const std::string & prompt = "") {
    return "prompt: " + prompt +
           "\nnegative_prompt: \nclip_skip: -1\nwidth: 512\nheight: 512\nsample_params: " + kDefaultSampleText +
           "\nstrength: 0.75\nseed: -1\nbatch_count: 1\nqwen_image_layers: 3\nref_images_count: 0\n"
           "ref_image_args: \ncontrol_strength: 0.90\n"
           "photo maker: {style_strength = 20.00, id_images_count = 0, id_embed_path = }\n"
           "VAE tiling: false (temporal=false, extra_tiling_args=)\ncircular_x: false\ncircular_y: false\n"
           "hires: {enabled=false, upscaler=Latent, model_path=, scale=2.00, target=0x0, steps=0, "
           "denoising_strength=0.70}\n"
           "cache: disabled (threshold=inf, start=0.15, end=0.95)\n";
}

} // namespace

TEST(ImageApiText, DefaultsEqualTheirGoldenTexts) {
    dv_ctx_params_t ctx;
    dv_ctx_params_init(&ctx);
    // The thread count is read back from the record, so the expected text uses whatever the
    // initialiser found on this machine.
    EXPECT_EQ(take(dv_ctx_params_to_str(&ctx)), default_ctx_text(ctx.n_threads));

    dv_sample_params_t s;
    dv_sample_params_init(&s);
    EXPECT_EQ(take(dv_sample_params_to_str(&s)), kDefaultSampleText);

    dv_img_gen_params_t img;
    dv_img_gen_params_init(&img);
    EXPECT_EQ(take(dv_img_gen_params_to_str(&img)), default_img_text());

    // A null record gives a null text. take is not used here because it counts null as a failure,
    // and there is nothing to free.
    EXPECT_EQ(dv_ctx_params_to_str(nullptr), nullptr);
    EXPECT_EQ(dv_sample_params_to_str(nullptr), nullptr);
    EXPECT_EQ(dv_img_gen_params_to_str(nullptr), nullptr);
}

// Sets many fields away from their defaults, so a writer that printed a default, or printed one
// field under another's label, no longer matches. Fields left alone show that neighbouring values
// do not disturb them.
TEST(ImageApiText, FilledRecordsEqualTheirGoldenTexts) {
    dv_ctx_params_t c;
    dv_ctx_params_init(&c);
    c.model_path              = "/m/model.safetensors";
    c.clip_l_path             = "clip_l.gguf";
    c.t5xxl_path              = "t5.gguf";
    c.llm_vision_path         = "mmproj.gguf";
    c.tokenizer               = "tok.json";
    c.vae_path                = "ae.safetensors";
    c.taesd_path              = "";
    c.tensor_type_rules       = "^attn=q8_0";
    c.n_threads               = 6;
    c.conditioning_cache_size = 0;
    c.wtype                   = DV_TYPE_F8_E5M2;
    c.rng_type                = RNG_TYPE_STD_DEFAULT;
    c.sampler_rng_type        = RNG_TYPE_CPU;
    c.prediction              = PREDICTION_FLUX_FLOW;
    c.max_vram                = "MTL0=6GB";
    c.disable_prefetch        = true;
    c.eager_load              = true;
    c.backend                 = "diffusion=MTL0,cpu";
    c.split_mode              = "layer";
    c.model_args              = "a=1";
    c.auto_fit                = false;
    c.flash_attn              = true;
    c.flash_attn_mode         = "diffusion=on";
    c.conv_direct_mode        = "";
    c.sage_attn               = true;
    // 1.5 and 0.125 are exact in binary and are expected as "1.5" and "0.125", while the sample
    // text prints floats with a fixed two decimals. The two scales therefore use a different
    // number format.
    c.linear_scale            = 1.5f;
    c.attn_scale              = 0.125f;
    c.vae_format              = DV_VAE_FORMAT_WAN;
    c.lora_apply_mode         = LORA_APPLY_AT_RUNTIME;  // not printed
    EXPECT_EQ(take(dv_ctx_params_to_str(&c)),
              "model_path: /m/model.safetensors\nclip_l_path: clip_l.gguf\nclip_g_path: \nclip_vision_path: \n"
              "t5xxl_path: t5.gguf\nllm_path: \nllm_vision_path: mmproj.gguf\ntokenizer: tok.json\n"
              "diffusion_model_path: \nhigh_noise_diffusion_model_path: \nuncond_diffusion_model_path: \n"
              "embeddings_connectors_path: \nvae_path: ae.safetensors\naudio_vae_path: \naudio_encoder_path: \n"
              "taesd_path: \ncontrol_net_path: \nphoto_maker_path: \npulid_weights_path: \n"
              "tensor_type_rules: ^attn=q8_0\nn_threads: 6\nconditioning_cache_size: 0\nwtype: f8_e5m2\n"
              "rng_type: std_default\nsampler_rng_type: cpu\nprediction: flux_flow\nmax_vram: MTL0=6GB\n"
              "disable_prefetch: true\ndisable_segmented_compute: false\neager_load: true\n"
              "backend: diffusion=MTL0,cpu\nparams_backend: \nsplit_mode: layer\nmodel_args: a=1\n"
              "auto_fit: false\nflash_attn: true\nflash_attn_mode: diffusion=on\n"
              "conv_direct_mode: auto (legacy flags honored)\ndiffusion_flash_attn: false\nsage_attn: true\n"
              "linear_scale: 1.5\nattn_scale: 0.125\nvae_format: wan\n");

    dv_sample_params_t s;
    dv_sample_params_init(&s);
    // The record stores just the pointer, so this array has to outlive s and also p, which
    // receives a copy of s further down. The text shows the count of 3 and not the layers.
    const int32_t layers[] = { 7, 8, 9 };
    s.guidance.txt_cfg          = 4.5f;
    s.guidance.img_cfg          = 1.25f;
    s.guidance.distilled_guidance = 2.0f;
    s.guidance.slg.layers       = layers;
    s.guidance.slg.layer_count  = 3;
    s.guidance.slg.scale        = 2.5f;
    s.scheduler                 = SCHEDULER_LLADA_IMAGE;
    s.sample_method             = SAMPLE_METHOD_DPMPP2M_SDE;
    s.sample_steps              = 8;
    s.eta                       = 0.5f;
    s.shifted_timestep          = 250;
    s.flow_shift                = 3.0f;
    s.extra_sample_args         = "alpha=2;beta=1";
    const std::string sample_text =
        "(txt_cfg: 4.50, img_cfg: 1.25, distilled_guidance: 2.00, slg.layer_count: 3, slg.layer_start: 0.01, "
        "slg.layer_end: 0.20, slg.scale: 2.50, scheduler: llada_image, sample_method: dpm++2m_sde, "
        "sample_steps: 8, eta: 0.50, shifted_timestep: 250, flow_shift: 3.00, extra_sample_args: alpha=2;beta=1)";
    EXPECT_EQ(take(dv_sample_params_to_str(&s)), sample_text);
    // a NaN image guidance is not finite either: the text guidance stands in
    s.guidance.img_cfg = NAN;
    // The 32 characters reach through img_cfg and one letter into the next field, enough to show
    // 4.50 in place of the NaN without repeating the whole golden text.
    EXPECT_EQ(take(dv_sample_params_to_str(&s)).substr(0, 32), "(txt_cfg: 4.50, img_cfg: 4.50, d");
    // Puts the value back because s is copied into the image record below, and sample_text expects
    // 1.25 there.
    s.guidance.img_cfg = 1.25f;

    dv_img_gen_params_t p;
    dv_img_gen_params_init(&p);
    p.prompt                             = "a cat, <lora:x:1>";
    p.negative_prompt                    = "blurry";
    p.clip_skip                          = 2;
    p.width                              = 1024;
    p.height                             = 768;
    p.sample_params                      = s;
    p.strength                           = 0.3f;
    // Larger than 4294967295, the highest 32-bit value, so a writer that narrowed the seed would
    // print a different number.
    p.seed                               = 1234567890123LL;
    p.batch_count                        = 4;
    p.qwen_image_layers                  = 5;
    // The count is set while ref_images stays null, and id_images_count is treated the same way
    // below. The writer has to print the counts without visiting the arrays.
    p.ref_images_count                   = 2;
    p.ref_image_args                     = "ref_index_mode=increase";
    // Two decimals round this up: the nearest float to 0.555 lies slightly above it, at about
    // 0.55500001, so the text shows 0.56.
    p.control_strength                   = 0.555f;
    p.pm_params.style_strength           = 12.5f;
    p.pm_params.id_images_count          = 3;
    p.pm_params.id_embed_path            = "id.bin";
    p.vae_tiling_params.enabled          = true;
    p.vae_tiling_params.temporal         = true;
    p.vae_tiling_params.extra_tiling_args = "overlap=0.25";
    p.circular_x                         = true;
    p.hires.enabled                      = true;
    p.hires.upscaler                     = DV_HIRES_UPSCALER_MODEL;
    p.hires.model_path                   = "esrgan.pth";
    p.hires.scale                        = 1.5f;
    p.hires.target_width                 = 1536;
    p.hires.target_height                = 1152;
    p.hires.steps                        = 12;
    p.hires.denoising_strength           = 0.45f;
    // Turns on a cache mode but leaves reuse_threshold at infinity, so the first comparison below
    // expects the mode's own default of 0.200.
    p.cache.mode                         = 1;
    p.cache.start_percent                = 0.2f;
    p.cache.end_percent                  = 0.8f;
    // All of the text before the cache line. Keeping it separate lets the cases below vary the
    // last line and still compare the complete output.
    const std::string head =
        "prompt: a cat, <lora:x:1>\nnegative_prompt: blurry\nclip_skip: 2\nwidth: 1024\nheight: 768\n"
        "sample_params: " +
        sample_text +
        "\nstrength: 0.30\nseed: 1234567890123\nbatch_count: 4\nqwen_image_layers: 5\nref_images_count: 2\n"
        "ref_image_args: ref_index_mode=increase\ncontrol_strength: 0.56\n"
        "photo maker: {style_strength = 12.50, id_images_count = 3, id_embed_path = id.bin}\n"
        "VAE tiling: true (temporal=true, extra_tiling_args=overlap=0.25)\ncircular_x: true\ncircular_y: false\n"
        "hires: {enabled=true, upscaler=Model, model_path=esrgan.pth, scale=1.50, target=1536x1152, steps=12, "
        "denoising_strength=0.45}\n";
    EXPECT_EQ(take(dv_img_gen_params_to_str(&p)), head + "cache: easycache (threshold=0.200, start=0.20, end=0.80)\n");

    // the cache line's threshold: the mode's default when unset, 0 when not
    // above 0, otherwise as stored; modes past 2 read "disabled"
    struct Cache {
        int32_t      mode;
        float        threshold;
        const char * line;
    };
    // NaN goes to 0.000 because it is not above 0; it does not count as unset, which is reserved
    // for infinity. Disabled modes skip both substitutions, so the stored value shows: mode 3
    // prints inf and mode -1 prints 0.250. Negative modes are out of range just like large ones.
    const Cache caches[] = {
        { 2, INFINITY, "cache: ucache (threshold=1.000, start=0.20, end=0.80)\n" },
        { 1, 0.05f, "cache: easycache (threshold=0.050, start=0.20, end=0.80)\n" },
        { 2, -1.0f, "cache: ucache (threshold=0.000, start=0.20, end=0.80)\n" },
        { 1, NAN, "cache: easycache (threshold=0.000, start=0.20, end=0.80)\n" },
        { 3, INFINITY, "cache: disabled (threshold=inf, start=0.20, end=0.80)\n" },
        { 5, 0.0f, "cache: disabled (threshold=0.000, start=0.20, end=0.80)\n" },
        { -1, 0.25f, "cache: disabled (threshold=0.250, start=0.20, end=0.80)\n" },
    };
    // The record is reused, and both fields under test are overwritten on each pass, so no case
    // depends on the one before it.
    for (const Cache & k : caches) {
        p.cache.mode            = k.mode;
        p.cache.reuse_threshold = k.threshold;
        EXPECT_EQ(take(dv_img_gen_params_to_str(&p)), head + k.line) << "mode " << k.mode;
    }

    // enums outside their tables print "NONE"
    dv_ctx_params_t odd;
    dv_ctx_params_init(&odd);
    // 99, -3 and 7 lie outside their enums, on both sides, so the writer has to go through the
    // checked name functions and not index a table directly.
    odd.wtype      = (dv_type_t) 99;
    odd.rng_type   = (rng_type_t) -3;
    odd.vae_format = (dv_vae_format_t) 7;
    const std::string odd_text = take(dv_ctx_params_to_str(&odd));
    // Searching from one line break to the next ties each NONE to its own label. Pieces are enough
    // here, as the complete layout is compared in the tests above.
    EXPECT_NE(odd_text.find("\nwtype: NONE\nrng_type: NONE\n"), std::string::npos);
    EXPECT_NE(odd_text.find("\nvae_format: NONE\n"), std::string::npos);
}

// Pieces that outgrow the buffer are cut at its end: the text is the full
// text's first capacity - 1 bytes, never more, whatever piece is cut.
TEST(ImageApiText, OverlongTextsAreCutAtTheBufferEnd) {
    // prompt lengths that cut inside the prompt, exactly after its line, and
    // inside later pieces (the sample text, the cache line)
    const size_t head = strlen("prompt: ");
    for (size_t len : { (size_t) 5000, (size_t) 4095, 4094 - head, 4093 - head, 4090 - head, (size_t) 3500,
                        (size_t) 3900 }) {
        dv_img_gen_params_t p;
        dv_img_gen_params_init(&p);
        // The record borrows this string's characters, so it has to stay alive until the writer
        // has returned.
        const std::string prompt(len, 'p');
        p.prompt                 = prompt.c_str();
        const std::string full   = default_img_text(prompt);
        const std::string got    = take(dv_img_gen_params_to_str(&p));
        // Makes sure the case really overflows. If the default text became shorter, a length could
        // fit and the comparisons below would no longer test a cut.
        ASSERT_GT(full.size(), 4095u) << len;
        // Checked apart from the content so that a wrong length is reported as two numbers, ahead
        // of a mismatch between two texts of 4 KB.
        EXPECT_EQ(got.size(), 4095u) << len;
        EXPECT_EQ(got, full.substr(0, 4095)) << len;
    }

    dv_ctx_params_t c;
    dv_ctx_params_init(&c);
    // The context text has a larger limit, 8191 bytes. The default text is under 1000 bytes, so a
    // path of 7000 still fits and must come back whole, while 8150 and 9000 are cut inside the
    // path.
    for (size_t len : { (size_t) 9000, (size_t) 8150, (size_t) 7000 }) {
        const std::string path(len, 'm');
        // The path lives for one pass of the loop, so the pointer is set again at the start of
        // each pass before the writer reads it.
        c.tokenizer             = path.c_str();
        std::string       full  = default_ctx_text(c.n_threads);
        const std::string key   = "tokenizer: \n";
        // Builds the expected text by widening the one empty tokenizer line. The trailing newline
        // in the key makes it match the complete line, so the replacement keeps the line structure
        // intact.
        full.replace(full.find(key), key.size(), "tokenizer: " + path + "\n");
        const std::string got = take(dv_ctx_params_to_str(&c));
        // Both outcomes are accepted according to the computed length, because the thread count's
        // digits make the full length vary slightly between machines.
        if (full.size() <= 8191) {
            EXPECT_EQ(got, full) << len;
        } else {
            EXPECT_EQ(got, full.substr(0, 8191)) << len;
        }
    }

    dv_sample_params_t s;
    dv_sample_params_init(&s);
    const std::string args(5000, 'a');
    s.extra_sample_args   = args.c_str();
    const std::string got = take(dv_sample_params_to_str(&s));
    std::string       full = kDefaultSampleText;
    // Inserting at size() - 1 places the arguments just before the closing parenthesis, where the
    // writer prints them. With 5000 bytes of arguments the cut at 4095 falls inside them, so the
    // expected text ends without that parenthesis.
    full.insert(full.size() - 1, args);
    EXPECT_EQ(got, full.substr(0, 4095));
}

} // namespace test_image_api
