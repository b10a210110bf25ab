// The autoencoder stages' shared parts: the request's tiling settings, the
// tile progress scope with its frames and the restoring of the runtime's
// previous progress callback, the weight-name prefixes an autoencoder stage
// does not hold, the FLUX.2 channel refusal, and the staged KL adapter's
// answers. References: the texts and numbers the worker's protocol fixes,
// written out here by hand.

#include "dv_stage_impl.h"
#include "dv_stage_vae.h"

#include "core/dade_extend_backend.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace test_dv_stage_vae {

using namespace zedudud;

// ---- tiling settings -------------------------------------------------------------

TEST(VaeTiling, DefaultsAreTiledHalfOverlapAndNoTemporalText) {
    // With an empty request the tile side comes out as 32 latent cells times the scale factor
    // given as second argument: 32 * 16 = 512 here, and 32 * 32 = 1024 in the last check.
    const dv_tiling_params_t t = parse_tiling("{}", 16);
    EXPECT_TRUE(t.enabled);
    EXPECT_FALSE(t.temporal);
    EXPECT_EQ(t.tile_size_x, 512);
    EXPECT_EQ(t.tile_size_y, 512);
    EXPECT_FLOAT_EQ(t.target_overlap, 0.5f);
    EXPECT_EQ(t.rel_size_x, 0.0f);
    EXPECT_EQ(t.rel_size_y, 0.0f);
    EXPECT_EQ(t.extra_tiling_args, nullptr);
    EXPECT_EQ(parse_tiling("{}", 32).tile_size_x, 1024);
}

TEST(VaeTiling, MembersAreReadInCellsAndStoredInPixels) {
    // Only the two tile sizes are scaled: 40 cells * 16 = 640 pixels and 8 * 16 = 128. The overlap
    // and the relative sizes are stored as sent, and since 0.25, 0.5 and 2 are exact in binary,
    // they can be compared without a tolerance.
    const dv_tiling_params_t t = parse_tiling(
        R"({"vaeTiling":false,"vaeTileSizeX":40,"vaeTileSizeY":8,"vaeTileOverlap":0.25,"vaeRelTileX":0.5,)"
        R"("vaeRelTileY":2})",
        16);
    EXPECT_FALSE(t.enabled);
    EXPECT_EQ(t.tile_size_x, 640);
    EXPECT_EQ(t.tile_size_y, 128);
    EXPECT_EQ(t.target_overlap, 0.25f);
    EXPECT_EQ(t.rel_size_x, 0.5f);
    EXPECT_EQ(t.rel_size_y, 2.0f);
}

TEST(VaeTiling, TemporalFramesAboveZeroOnly) {
    const dv_tiling_params_t on = parse_tiling(R"({"vaeTemporalTileFrames":5})", 16);
    EXPECT_TRUE(on.temporal);
    // Stops the test on null, because the next line reads through the pointer. The text is read
    // after parse_tiling has returned, so it must outlive that call.
    ASSERT_NE(on.extra_tiling_args, nullptr);
    EXPECT_STREQ(on.extra_tiling_args, "temporal_tile_frames=5");
    // Zero and negative counts both switch temporal tiling off, and the argument text then stays
    // null rather than becoming an empty string.
    for (const char * json : { R"({"vaeTemporalTileFrames":0})", R"({"vaeTemporalTileFrames":-3})" }) {
        SCOPED_TRACE(json);
        const dv_tiling_params_t off = parse_tiling(json, 16);
        EXPECT_FALSE(off.temporal);
        EXPECT_EQ(off.extra_tiling_args, nullptr);
    }
}

// 200000000 * 16 is 3200000000, above the signed 32-bit maximum of 2147483647. The last check sits
// right at the edge: 134217727 * 16 = 2147483632 fits, while one cell more would give 2147483648.
TEST(VaeTiling, TileSizeProductPastThirtyTwoBitsIsRefusedNamingTheKey) {
    try {
        parse_tiling(R"({"vaeTileSizeY":200000000})", 16);
        FAIL() << "no refusal";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "vaeTileSizeY 200000000 times the scale factor 16 does not fit in 32 bits");
    }
    // The largest product that fits still passes.
    EXPECT_EQ(parse_tiling(R"({"vaeTileSizeX":134217727})", 16).tile_size_x, 2147483632);
}

// ---- tile progress -------------------------------------------------------------------

int g_before_calls = 0;

void before(int, int, float, void *) {
    ++g_before_calls;
}

// Only the address is used, as the callback's data pointer, so a test can tell that the data was
// restored along with the function.
int g_marker = 0;

// Registers `before` for the test and unregisters afterwards.
struct PreviousCallback {
    // The counter is global, so it is cleared here to keep a test's count independent of the tests
    // run before it.
    PreviousCallback() {
        g_before_calls = 0;
        dv_set_progress_callback(before, &g_marker);
    }
    // The registration outlives a test, so it is cleared in the destructor, which also runs when
    // an ASSERT returns early or an exception passes through.
    ~PreviousCallback() { dv_set_progress_callback(nullptr, nullptr); }
};

TEST(TileProgress, ReportBecomesTheExactFrameAndTheSavedCallbackHearsNothing) {
    PreviousCallback            prev;
    std::vector<dvproto::Frame> frames;
    const dvproto::Emit         emit = [&](const dvproto::Frame & f) { frames.push_back(f); };
    {
        // The stage id contains quotes so that the expected frames also prove its escaping in the
        // JSON.
        TileProgress scope("vae_decode", "vae \"a\"", emit);
        EXPECT_EQ(TileProgress::active_.load(), &scope);
        dv_progress_cb_t cb = dv_get_progress_callback();
        ASSERT_NE(cb, nullptr);
        // The data pointer is null, so the scope cannot be found through the callback's argument;
        // active_ holds it instead. The 0.25 seconds become a stepMs of 250.000, written with
        // three decimals.
        cb(3, 12, 0.25f, nullptr);
        // A report of step 0 with no elapsed time still produces a frame of its own.
        cb(0, 12, 0.0f, nullptr);
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].json,
              R"({"type":"progress","phase":"vae_decode","stageId":"vae \"a\"","step":3,"steps":12,"stepMs":250.000})");
    EXPECT_TRUE(frames[0].payload.empty());
    EXPECT_EQ(frames[1].json,
              R"({"type":"progress","phase":"vae_decode","stageId":"vae \"a\"","step":0,"steps":12,"stepMs":0.000})");
    // The scope replaces the earlier callback while it lives and does not forward to it, so the
    // counter stays at zero even after two reports.
    EXPECT_EQ(g_before_calls, 0);
    EXPECT_EQ(dv_get_progress_callback(), &before);
    EXPECT_EQ(dv_get_progress_callback_data(), &g_marker);
    EXPECT_EQ(TileProgress::active_.load(), nullptr);
}

TEST(TileProgress, ThrowLeavingTheScopeRestoresThePreviousCallback) {
    PreviousCallback    prev;
    const dvproto::Emit emit = [](const dvproto::Frame &) {};
    try {
        TileProgress scope("vae_encode", "s", emit);
        // Unwinding destroys the scope before the handler is entered, so the restoring has to
        // happen in its destructor, not in code at the end of the block.
        throw std::runtime_error("graph");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(dv_get_progress_callback(), &before);
    EXPECT_EQ(dv_get_progress_callback_data(), &g_marker);
    // With active_ null, the direct trampoline call that follows finds no scope and has to return
    // quietly.
    EXPECT_EQ(TileProgress::active_.load(), nullptr);
    // Reports outside any scope reach nobody through the trampoline.
    TileProgress::trampoline(1, 2, 0.5f, nullptr);
}

TEST(TileProgress, ScopeWithoutEmitCallbackSendsNothing) {
    PreviousCallback    prev;
    const dvproto::Emit none;
    // Declared after prev and therefore destroyed first: the scope puts `before` back, then prev
    // clears the registration. In the opposite order `before` would stay registered after the
    // test.
    TileProgress        scope("vae_encode", "s", none);
    // The Emit holds nothing to call, so the report must end without an exception and without
    // falling back to the previous callback.
    dv_get_progress_callback()(1, 2, 0.5f, nullptr);
    EXPECT_EQ(g_before_calls, 0);
}

// ---- unheld prefixes and the channel refusal ---------------------------------------------

TEST(AutoencoderPrefixes, KLAndWanSets) {
    // The second argument means decode-only, which adds the encoder and quant entries to the three
    // bn ones. The quant entry has no trailing dot, so it also covers longer names that start that
    // way, but not names under "post_quant".
    const PrefixSet kl_decoder = { "first_stage_model.bn.num_batches_tracked", "first_stage_model.bn.running_mean",
                                   "first_stage_model.bn.running_var", "first_stage_model.encoder",
                                   "first_stage_model.quant" };
    EXPECT_EQ(kl_autoencoder_unheld_prefixes("first_stage_model", true), kl_decoder);
    const PrefixSet kl_full = { "vae.bn.running_mean", "vae.bn.running_var", "vae.bn.num_batches_tracked" };
    EXPECT_EQ(kl_autoencoder_unheld_prefixes("vae", false), kl_full);
    EXPECT_TRUE(wan_autoencoder_unheld_prefixes("vae", false).empty());
    const PrefixSet wan_decoder = { "vae.encoder.", "vae.conv1." };
    EXPECT_EQ(wan_autoencoder_unheld_prefixes("vae", true), wan_decoder);
}

TEST(AutoencoderPrefixes, FluxTwoChannelRefusal) {
    struct Case {
        bool                 flux2;
        std::vector<int64_t> extents;
        const char *         refusal;
    };
    // The channel count is the third extent, and an empty refusal means the latent is accepted.
    // Two extents must be refused before the third is read, a left-out batch is fine, and without
    // flux2 even a single extent passes.
    const Case cases[] = {
        { true, { 64, 64, 64, 1 }, "FLUX.2's VAE decodes 128 packed channels, got 64" },
        { true, { 64, 64, 32, 1 }, "FLUX.2's VAE decodes 128 packed channels, got 32" },
        { true, { 64, 64 }, "a latent is [w, h, channels, batch]" },
        { true, { 64, 64, 128, 1 }, "" },
        { true, { 64, 64, 128 }, "" },
        { false, { 64, 64, 64, 1 }, "" },
        { false, { 64 }, "" },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(kl_decode_channels_refusal(c.flux2, c.extents), c.refusal);
    }
}

// ---- the KL adapter --------------------------------------------------------------------------

// An adapter built over no stored weights: enough for every answer that
// runs no graph.
struct BuiltKL {
    dade_backend_t                      cpu = dv_backend_cpu_init();
    std::unique_ptr<IStagedAutoencoder> ae  = make_kl_autoencoder(VERSION_FLUX2_KLEIN);

    BuiltKL(ModelVersion version, bool decode_only) {
        // The version given here decides the adapter's answers, not the one handed to the factory
        // above: built with VERSION_SD1 it reports a scale factor of 8 instead of 16.
        ae->build(cpu, TensorStorageMap{}, "first_stage_model", decode_only, version, nullptr);
    }
    ~BuiltKL() {
        // Members are destroyed only after this body has run, so without the explicit reset the
        // adapter would outlive the backend it was built on.
        ae.reset();
        dade_backend_free(cpu);
    }
};

// Bridges the runtime's log callback to the protocol's witness, so that a logged error can be read
// back through last_logged_error.
void to_witness(dv_log_level_t level, const char * text, void *) {
    dvproto::witness().observe(static_cast<int>(level), text);
}

TEST(KLAutoencoderAdapter, FluxTwoRefusesUnpackedLatentWithAnErrorLine) {
    BuiltKL kl(VERSION_FLUX2, true);
    dvproto::begin_call_errors();
    dv_set_log_callback(to_witness, nullptr);
    HostTensor latent({ 64, 64, 32, 1 });
    // The refusal arrives as an empty tensor, not as an exception; its reason is found only in the
    // log.
    EXPECT_TRUE(kl.ae->decode(1, latent, parse_tiling("{}", 16)).empty());
    dv_set_log_callback(nullptr, nullptr);
    // The log line carries its source place after the text.
    EXPECT_EQ(dvproto::last_logged_error().rfind("FLUX.2's VAE decodes 128 packed channels, got 32 --- ", 0), 0u)
        << dvproto::last_logged_error();
}

TEST(KLAutoencoderAdapter, CapabilityAnswers) {
    BuiltKL flux2(VERSION_FLUX2_KLEIN, true);
    EXPECT_EQ(flux2.ae->scale_factor(), 16);
    EXPECT_FALSE(flux2.ae->streams_rows());
    EXPECT_FALSE(flux2.ae->streams_frames());
    EXPECT_FALSE(flux2.ae->set_conv3d_direct_enabled(true));
    // Five are the three bn entries plus encoder and quant; the sd1 adapter below is not
    // decode-only and keeps just the three.
    EXPECT_EQ(flux2.ae->unheld_prefixes("first_stage_model").size(), 5u);
    BuiltKL sd1(VERSION_SD1, false);
    EXPECT_EQ(sd1.ae->scale_factor(), 8);
    EXPECT_EQ(sd1.ae->unheld_prefixes("first_stage_model").size(), 3u);
}

TEST(KLAutoencoderAdapter, UsedBeforeBuildThrowsInsteadOfCrashing) {
    std::unique_ptr<IStagedAutoencoder> ae = make_kl_autoencoder(VERSION_FLUX2_KLEIN);
    ParamMap                            params;
    EXPECT_THROW(ae->get_param_tensors(params), std::runtime_error);
}

}  // namespace test_dv_stage_vae

namespace test_dv_stage_vae {

TEST(VaeDecodeFailure, DetailThenLoggedErrorThenNothing) {
    // The witness is shared between tests, and an error logged by an earlier one would otherwise
    // be appended to the first expected message.
    dvproto::witness().reset_for_load();
    EXPECT_EQ(vae_decode_failure(""), "vae_decode: the VAE decode graph failed");
    EXPECT_EQ(vae_decode_failure("could not pack rows"), "vae_decode: the VAE decode graph failed: could not pack rows");
    dvproto::witness().observe(DV_LOG_ERROR, "decoder ran out of memory");
    EXPECT_EQ(vae_decode_failure(""), "vae_decode: the VAE decode graph failed: decoder ran out of memory");
    // The logged error is still on record here, yet a detail passed in takes precedence over it.
    EXPECT_EQ(vae_decode_failure("band 2 failed"), "vae_decode: the VAE decode graph failed: band 2 failed");
    dvproto::witness().reset_for_load();
}

}  // namespace test_dv_stage_vae

namespace test_dv_stage_vae {

TEST(WanAutoencoderAdapter, OverrideDecidesTheVersionAndRowsStream) {
    // Declared outside the inner block so that both adapters are gone before the backend is freed.
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        std::unique_ptr<IStagedAutoencoder> wan22 = make_wan22_autoencoder(VERSION_VAROZI3_NANO);
        // The stage declares a version with another scale; the override holds.
        wan22->build(cpu, TensorStorageMap{}, "first_stage_model", true, VERSION_QWEN_IMAGE_2_1, nullptr);
        EXPECT_EQ(wan22->scale_factor(), 16);
        EXPECT_TRUE(wan22->streams_rows());
        EXPECT_FALSE(wan22->streams_frames());
        EXPECT_TRUE(wan22->set_conv3d_direct_enabled(true));
        const PrefixSet decoder = { "first_stage_model.encoder.", "first_stage_model.conv1." };
        EXPECT_EQ(wan22->unheld_prefixes("first_stage_model"), decoder);

        std::unique_ptr<IStagedAutoencoder> wan = make_wan_autoencoder(VERSION_QWEN_IMAGE_2_1);
        // Built for a full stage, so no prefix is unheld, unlike the decode-only adapter above.
        wan->build(cpu, TensorStorageMap{}, "first_stage_model", false, VERSION_WAN2, nullptr);
        EXPECT_EQ(wan->scale_factor(), 8);
        EXPECT_TRUE(wan->unheld_prefixes("first_stage_model").empty());
    }
    dade_backend_free(cpu);
}

}  // namespace test_dv_stage_vae

namespace test_dv_stage_vae {

// A band [2, 3, 2, 1, 1]: frame i, row r, column x holds values[(i·3 + r)·2 + x].
TEST(PackFrameRows, BytesLandAtTheirRowsOfEveryFrame) {
    const std::vector<float> values = { 1.2f, -0.1f, 0.5f, 0.0f, 1.0f, 0.25f,  // frame 0
                                        0.1f, 0.2f,  0.3f, 0.4f, 0.6f, 0.7f };  // frame 1
    const HostTensor band({ 2, 3, 2, 1, 1 }, values);
    // Two of the band's three rows, to rows 1 and 2 of clip frames of 4 rows.
    std::vector<uint8_t> clip(2 * 4 * 2, 7);
    ASSERT_TRUE(pack_frame_rows(band, 2, 1, 4, clip.data()));
    // Values are clamped to [0, 1], scaled by 255 and rounded: 1.2 gives 255, -0.1 gives 0, 0.5
    // gives 127.5 and so 128. The 7s are the initial fill, showing that rows 0 and 3 of both
    // frames stay untouched. Frame 1 starts writing at byte (4 + 1) * 2 = 10, with 0.1 becoming
    // 26.
    const std::vector<uint8_t> want = { 7, 7, 255, 0, 128, 0, 7, 7,  // frame 0
                                        7, 7, 26,  51, 77, 102, 7, 7 };
    EXPECT_EQ(clip, want);
}

TEST(PackFrameRows, BandWithFewerRowsThanAskedIsRefused) {
    const HostTensor     band({ 2, 1, 1, 1, 1 }, std::vector<float>{ 0.5f, 0.5f });
    std::vector<uint8_t> clip(2 * 2, 0);
    // The band holds one row and two are asked for, so the answer is false instead of a read past
    // its end.
    EXPECT_FALSE(pack_frame_rows(band, 2, 0, 2, clip.data()));
    // The third extent is the frame count. With zero frames there is nothing to write, and that
    // counts as success.
    const HostTensor empty({ 2, 1, 0, 1, 1 });
    EXPECT_TRUE(pack_frame_rows(empty, 1, 0, 1, clip.data()));
}

}  // namespace test_dv_stage_vae
