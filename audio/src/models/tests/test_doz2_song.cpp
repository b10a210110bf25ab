// The song road past the semantic codes, on the tiny song set: the
// handoff's chunking (the examples worked out by hand), spilled prefix
// states re-uploaded byte for byte and the provider's refusals; the order
// in which the component runtimes live (counting factories: the language
// model is gone before the flow model is made); the three roads and their
// trace lines; given noise rows used and checked before any prefix state;
// and the tiled decoding against a single pass of a local stand-in decoder
// whose every output frame is a known function of one latent frame.
#include <gtest/gtest.h>

#include "doz2_song_model.h"
#include "framework/debug/logging.h"
#include "models/doz2/doz2_handoff.h"
#include "models/doz2/doz2_pipeline.h"

namespace test_doz2_song {

using namespace doz2_test;
using audio_test::error_message;
using Ids = std::vector<int32_t>;
using Chunks = std::vector<std::pair<int64_t, int64_t>>;

namespace {

std::unique_ptr<Doz2PipelineRuntime> make_pipeline() {
    auto p = doz2_test::make_pipeline(song_set().assets);
    Doz2PipelineTestHooks hooks;
    hooks.make_vae = tiny_vae;
    p->set_test_hooks(hooks);
    return p;
}

Doz2Request request_of(Doz2StopAfter stop, bool export_semantic) {
    Doz2Request r;
    r.style = "dream pop";
    r.lyrics = "[verse]\nneon rain";
    r.cot = Doz2CotMode::full;
    r.stop_after = stop;
    r.export_semantic = export_semantic;
    r.seed = 11;
    r.generation = song_set().assets->generation;
    r.generation.abc.min_tokens = 0;
    r.generation.abc.max_tokens = 4;
    r.generation.semantic.min_tokens = 5;
    r.generation.semantic.max_tokens = 5;
    r.generation.ode_steps = 2;
    return r;
}

// The value written after "<name> " on its trace or timing line.
std::string logged(const std::string & log, const std::string & name) {
    const size_t at = log.find("] " + name + " ");
    if (at == std::string::npos) return "(absent)";
    const size_t from = at + name.size() + 3;
    return log.substr(from, log.find('\n', from) - from);
}

}  // namespace

TEST(Doz2Handoff, ChunksOfTheFlowContext) {
    EXPECT_EQ(doz2_handoff_chunks(30000, 573, 24576, 24576), (Chunks{{0, 12000}, {12000, 24000}, {24000, 30000}}));
    EXPECT_EQ(doz2_handoff_chunks(12000, 573, 24576, 24576), (Chunks{{0, 12000}}));
    EXPECT_EQ(doz2_handoff_chunks(3, 24571, 24576, 24576), (Chunks{{0, 1}, {1, 2}, {2, 3}}));
    // the tiny set's positional table of 64 rows: chunks of 62 codes
    EXPECT_EQ(doz2_handoff_chunks(200, 40, 24576, 64), (Chunks{{0, 62}, {62, 124}, {124, 186}, {186, 200}}));
    for (int64_t prompt : {24572, 24573, 24577, 30000}) {
        EXPECT_EQ(error_message([&] { doz2_handoff_chunks(3, prompt, 24576, 24576); }),
                  "Doz2 NAR chunk leaves no acoustic context")
            << prompt;
    }
    EXPECT_EQ(doz2_chunk_prefix_tokens({1, 2}, {0, 5, 32767}, 1, 3), (Ids{1, 2, 151858, 184620, 151852}));
}

// A device state spilled to the host and uploaded again holds the same
// bytes in tensors of the same shapes; the provider hands the states out in
// order, refuses a token list one longer than the state after advancing,
// and refuses a call past the last state.
TEST(Doz2Handoff, SpilledStatesReuploadByteForByte) {
    auto ar = make_runtime(song_set().assets);
    const Ids tokens = {151643, 40, 41, 42, 151847, 151848, 151851, 151900, 151852};
    const Doz2ArDevicePrefixState device = ar->prefill_device_state(tokens);
    const SpilledArPrefixState spilled = spill_ar_prefix_state(device);
    ASSERT_EQ(spilled.key_bytes.size(), 2u);
    EXPECT_EQ(spilled.tokens, int64_t(tokens.size()));
    // [1, tokens, kv heads 2, head dim 8] F16.
    EXPECT_EQ(spilled.key_bytes[0].size(), tokens.size() * 2 * 8 * 2);

    DeviceHandoffStaging staging;
    const std::vector<SpilledArPrefixState> states = {spilled, spilled};
    size_t next = 0;
    const Doz2PrefixStateFn provide = make_handoff_provider(states, next, staging, cpu_context());
    const Doz2ArDevicePrefixState up = provide(std::vector<int>(tokens.begin(), tokens.end()));
    EXPECT_EQ(next, 1u);
    EXPECT_EQ(up.tokens, spilled.tokens);
    EXPECT_EQ(staging.tokens, spilled.tokens);
    ASSERT_EQ(up.keys.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        for (const auto & [tensor, bytes, shape] :
             {std::tuple{up.keys[i], spilled.key_bytes[i], spilled.key_shapes[i]},
              std::tuple{up.values[i], spilled.value_bytes[i], spilled.value_shapes[i]}}) {
            std::vector<uint8_t> back(dade_nbytes(tensor.tensor));
            dade_backend_tensor_get(tensor.tensor, back.data(), 0, back.size());
            EXPECT_EQ(back, bytes) << "layer " << i;
            EXPECT_EQ(tensor.shape.to_string(), shape.to_string());
            EXPECT_EQ(tensor.type, DADE_TYPE_F16);
        }
    }
    ar.reset();
    std::vector<int> longer(tokens.begin(), tokens.end());
    longer.push_back(151852);
    EXPECT_EQ(error_message([&] { provide(longer); }), "Doz2 AR→NAR handoff token length mismatch");
    EXPECT_EQ(next, 2u);
    EXPECT_EQ(error_message([&] { provide({1}); }), "Doz2 NAR requested more AR prefix states than materialized");
    staging.release();
    EXPECT_EQ(staging.tokens, 0);
    EXPECT_TRUE(staging.keys.empty());
    EXPECT_EQ(staging.buffer, nullptr);
}

TEST(Doz2Handoff, Refusals) {
    DeviceHandoffStaging staging;
    const auto upload = [&](const SpilledArPrefixState & s) {
        upload_spilled_prefix_state(s, staging, cpu_context().backend(), cpu_context().backend_type());
    };
    const auto shape = engine::core::TensorShape::from_dims({1, 2, 1, 2});
    SpilledArPrefixState good{2, {shape}, {shape}, {std::vector<uint8_t>(8, 1)}, {std::vector<uint8_t>(8, 2)}};
    upload(good);
    EXPECT_EQ(staging.tokens, 2);
    SpilledArPrefixState empty = good;
    empty.tokens = 0;
    SpilledArPrefixState unbalanced = good;
    unbalanced.value_bytes.clear();
    SpilledArPrefixState short_bytes = good;
    short_bytes.value_bytes[0].pop_back();
    for (const auto & [state, message] : std::vector<std::pair<SpilledArPrefixState, std::string>>{
             {empty, "Doz2 AR→NAR upload requires a non-empty spilled prefix state"},
             {unbalanced, "Doz2 AR→NAR upload requires a non-empty spilled prefix state"},
             {short_bytes, "Doz2 AR→NAR upload byte length mismatch"}}) {
        const SpilledArPrefixState & s = state;
        EXPECT_EQ(error_message([&] { upload(s); }), message);
        EXPECT_EQ(staging.tokens, 0) << "the previous chunk's memory is released first";
    }
    EXPECT_EQ(error_message([] { spill_ar_prefix_state({}); }),
              "Doz2 AR→NAR handoff requires a non-empty device prefix state");
    // An F32 key is not the state the flow model reads.
    upload(good);
    Doz2ArDevicePrefixState f32{2, {staging.keys[0]}, {staging.values[0]}, nullptr};
    f32.keys[0].tensor->type = DADE_TYPE_F32;
    EXPECT_EQ(error_message([&] { spill_ar_prefix_state(f32); }), "Doz2 AR→NAR handoff expects F16 K/V tensors");
    f32.keys[0].tensor->type = DADE_TYPE_F16;
}

// Counting factories: one language model and one flow model per song, the
// language model destroyed before the flow model is made; afterwards only
// the autoencoder stays. Stopping after the score or the codes disposes of
// the language model too.
TEST(Doz2SongPipeline, RoadsAndRuntimeLifetimes) {
    auto pipeline = make_pipeline();
    int ar_made = 0, nar_made = 0;
    bool ar_alive_at_nar = true;
    Doz2PipelineTestHooks hooks;
    hooks.make_vae = tiny_vae;
    hooks.make_ar = [&] {
        ar_made++;
        return make_runtime(song_set().assets);
    };
    hooks.make_nar = [&] {
        nar_made++;
        ar_alive_at_nar = pipeline->live_runtimes().ar;
        return std::make_unique<Doz2NarRuntime>(cpu_context(), song_set().assets,
                                                engine::assets::TensorStorageType::f32, uint64_t(64) << 20,
                                                uint64_t(64) << 20, true, 0);
    };
    pipeline->set_test_hooks(hooks);

    const Doz2RunResult abc = pipeline->run(request_of(Doz2StopAfter::abc, false));
    EXPECT_FALSE(abc.abc.empty());
    EXPECT_FALSE(abc.audio);
    EXPECT_TRUE(abc.semantic_codes.empty());
    EXPECT_FALSE(pipeline->live_runtimes().ar);
    EXPECT_EQ(nar_made, 0);

    const Doz2RunResult semantic = pipeline->run(request_of(Doz2StopAfter::semantic, true));
    ASSERT_EQ(semantic.semantic_codes.size(), 5u);
    EXPECT_TRUE(semantic.semantic_truncated);
    EXPECT_EQ(semantic.abc, abc.abc) << "the same seed writes the same score";
    EXPECT_FALSE(semantic.audio);
    EXPECT_FALSE(pipeline->live_runtimes().ar);
    EXPECT_EQ(ar_made, 2);

    const Doz2RunResult song = pipeline->run(request_of(Doz2StopAfter::audio, false));
    EXPECT_EQ(ar_made, 3);
    EXPECT_EQ(nar_made, 1);
    EXPECT_FALSE(ar_alive_at_nar);
    ASSERT_TRUE(song.audio);
    EXPECT_TRUE(song.semantic_codes.empty()) << "no codes without export";
    EXPECT_EQ(song.abc, abc.abc);
    EXPECT_EQ(song.audio->channels, 2);
    EXPECT_EQ(song.audio->sample_rate, 48000);
    EXPECT_FALSE(song.audio->samples.empty());
    const Doz2LiveRuntimes live = pipeline->live_runtimes();
    EXPECT_FALSE(live.ar);
    EXPECT_FALSE(live.nar);
    EXPECT_TRUE(live.vae);

    const Doz2RunResult exported = pipeline->run(request_of(Doz2StopAfter::audio, true));
    EXPECT_EQ(exported.semantic_codes, semantic.semantic_codes);
    ASSERT_TRUE(exported.audio);
    EXPECT_EQ(exported.audio->samples, song.audio->samples);
}

// The request's trace lines for each way the score is decided, and noise
// rows given with the request: equal to the seed's own noise they give the
// seed's song; rows that do not match the codes fail before any prefix
// state is spilled.
TEST(Doz2SongPipeline, TraceLinesAndGivenNoise) {
    auto pipeline = make_pipeline();
    {
        LogFile log;
        Doz2Request off = request_of(Doz2StopAfter::semantic, true);
        off.cot = Doz2CotMode::off;
        pipeline->run(off);
        const std::string text = log.text();
        EXPECT_EQ(logged(text, "doz2.request"),
                  "seed=11 cot=off stop_after=semantic guidance_scale=1.01 num_inference_steps=2 context=24576 "
                  "abc=none nar_noise=generated semantic_prefix_frames=0");
        EXPECT_EQ(logged(text, "doz2.sampling.abc"), "(absent)");
        EXPECT_EQ(logged(text, "doz2.sampling.semantic"),
                  "temperature=1 top_p=0.95 top_k=100 repetition_penalty=1.2 penalty_window=50 min_tokens=5 "
                  "max_tokens=5");
    }
    {
        LogFile log;
        Doz2Request given = request_of(Doz2StopAfter::semantic, true);
        given.abc = "X:1\nK:C\n|CDEF|";
        pipeline->run(given);
        EXPECT_NE(logged(log.text(), "doz2.request").find(" abc=provided "), std::string::npos);
        EXPECT_EQ(logged(log.text(), "doz2.sampling.abc"), "(absent)");
    }
    const Doz2Request drawn = request_of(Doz2StopAfter::audio, false);
    std::string drawn_log;
    Doz2RunResult from_seed;
    {
        LogFile log;
        from_seed = pipeline->run(drawn);
        drawn_log = log.text();
    }
    EXPECT_NE(logged(drawn_log, "doz2.request").find(" abc=generated nar_noise=generated "), std::string::npos);
    EXPECT_EQ(logged(drawn_log, "doz2.sampling.abc"),
              "temperature=0.7 top_p=0.9 top_k=30 repetition_penalty=1.005 penalty_window=100 min_tokens=0 "
              "max_tokens=4");
    EXPECT_EQ(logged(drawn_log, "doz2.handoff.ar_prefix_states"), "1");
    EXPECT_EQ(logged(drawn_log, "doz2.phase.ar_disposed"), "1");
    EXPECT_EQ(logged(drawn_log, "doz2.phase.nar_disposed"), "1");
    EXPECT_EQ(logged(drawn_log, "doz2.vae_decode.tiles"), "1");

    Doz2Request given = drawn;
    given.nar_noise = doz2_nar_noise(drawn.seed, 5 * 64);
    {
        LogFile log;
        const Doz2RunResult r = pipeline->run(given);
        EXPECT_NE(logged(log.text(), "doz2.request").find(" nar_noise=provided "), std::string::npos);
        ASSERT_TRUE(r.audio && from_seed.audio);
        EXPECT_EQ(r.audio->samples, from_seed.audio->samples);
    }
    given.nar_noise.resize(4 * 64);
    {
        LogFile log;
        EXPECT_EQ(error_message([&] { pipeline->run(given); }),
                  "Doz2 nar_noise_file frame count does not match semantic codec count");
        EXPECT_EQ(logged(log.text(), "doz2.handoff.ar_prefix_states"), "(absent)");
        EXPECT_EQ(log.text().find("doz2.ar.prefix_state"), std::string::npos);
    }
    Doz2SemanticResult no_codes;
    no_codes.tokens = {151852, 40};
    EXPECT_EQ(error_message([&] { pipeline->synthesize_latents(no_codes, drawn.generation, 1); }),
              "Doz2 semantic generation produced no codec tokens");
}

namespace {

// A local stand-in decoder: output frame i of a span of n latent frames,
// channel c, is latent value c of frame i / R plus (i % R) / 1000, and the
// span yields R · n - 64 frames like the song autoencoder. Counts calls.
struct LocalDecoder {
    LocalDecoder(int64_t latent, int64_t ratio) : L(latent), R(ratio) {}
    int64_t L, R;
    int calls = 0;
    std::vector<int64_t> spans;
    engine::runtime::AudioBuffer operator()(const std::vector<float> & planar, int64_t n) {
        calls++;
        spans.push_back(n);
        engine::runtime::AudioBuffer out{48000, 2, {}};
        const int64_t frames = std::max<int64_t>(0, R * n - 64);
        for (int64_t i = 0; i < frames; i++) {
            for (int64_t c = 0; c < 2; c++) {
                out.samples.push_back(planar[size_t(c * n + i / R)] + float(i % R) / 1000.0f);
            }
        }
        return out;
    }
};

std::vector<float> ramp_latents(int64_t frames, int64_t L) {
    std::vector<float> v(size_t(frames * L));
    for (size_t i = 0; i < v.size(); i++) v[i] = float(i % 97) * 0.25f - float(i / 97);
    return v;
}

}  // namespace

TEST(Doz2TiledDecode, TilesEqualTheSinglePass) {
    const int64_t L = 3, R = 16, F = 40;
    const std::vector<float> latents = ramp_latents(F, L);
    LocalDecoder whole{L, R};
    const Doz2TileShape single{L, 64, 16, R, 48000, 2};
    const auto one = doz2_decode_tiled(latents, F, single, std::ref(whole));
    EXPECT_EQ(whole.calls, 1);
    ASSERT_EQ(one.samples.size(), size_t((R * F - 64) * 2));
    LocalDecoder tiled{L, R};
    const auto many = doz2_decode_tiled(latents, F, Doz2TileShape{L, 8, 16, R, 48000, 2}, std::ref(tiled));
    EXPECT_EQ(tiled.calls, 5);
    EXPECT_EQ(tiled.spans, (std::vector<int64_t>{24, 32, 40, 32, 24}));
    EXPECT_EQ(many.samples, one.samples);
    // A halo longer than the song: every tile decodes all frames.
    LocalDecoder wide{L, R};
    EXPECT_EQ(doz2_decode_tiled(latents, F, Doz2TileShape{L, 8, 64, R, 48000, 2}, std::ref(wide)).samples,
              one.samples);
    EXPECT_EQ(wide.spans, (std::vector<int64_t>(5, 40)));
}

TEST(Doz2TiledDecode, DefaultTilingOfALongSong) {
    const int64_t L = 64, F = 1025;
    LocalDecoder d{L, 1920};
    LogFile log;
    const auto out = doz2_decode_tiled(ramp_latents(F, L), F, Doz2TileShape{}, std::ref(d));
    EXPECT_EQ(d.spans, (std::vector<int64_t>{1025, 17}));
    EXPECT_EQ(out.samples.size(), size_t((1920 * 1025 - 64) * 2));
    EXPECT_EQ(logged(log.text(), "doz2.vae_decode.tiles"), "2");
    EXPECT_EQ(logged(log.text(), "doz2.vae_decode.output_frames"), std::to_string(1920 * 1025 - 64));
    // Frame 1920 · 1024 comes from latent frame 1024, the second tile's
    // 17th (after its 16 lead-in frames).
    const size_t at = size_t(1920 * 1024 * 2);
    EXPECT_EQ(out.samples[at], ramp_latents(F, L)[size_t(1024 * 64)]);
}

TEST(Doz2TiledDecode, Refusals) {
    const int64_t L = 4;
    LocalDecoder d{L, 8};
    const auto latents = ramp_latents(20, L);
    const auto fails = [&](std::vector<float> v, int64_t F, Doz2TileShape s) {
        return error_message([&] { doz2_decode_tiled(v, F, s, std::ref(d)); });
    };
    std::vector<float> short_list(latents.begin(), latents.end() - 1);
    EXPECT_EQ(fails(short_list, 20, {L, 8, 16, 8, 48000, 2}), "Doz2 VAE latent shape mismatch");
    EXPECT_EQ(fails(latents, 0, {L, 8, 16, 8, 48000, 2}), "Doz2 VAE latent shape mismatch");
    EXPECT_EQ(d.calls, 0) << "refused before any decoding";
    EXPECT_EQ(fails(latents, 20, {L, 0, 16, 8, 48000, 2}), "Doz2 VAE tile configuration is invalid");
    EXPECT_EQ(fails(latents, 20, {L, 8, -1, 8, 48000, 2}), "Doz2 VAE tile configuration is invalid");
    EXPECT_EQ(fails(latents, 20, {L, 8, 16, 0, 48000, 2}), "Doz2 VAE tile configuration is invalid");
    EXPECT_EQ(fails(ramp_latents(8, L), 8, {L, 4, 16, 8, 48000, 2}), "Doz2 VAE output frame count is invalid");
    // Without a halo a tile decodes 64 frames short of its core.
    EXPECT_EQ(fails(latents, 20, {L, 8, 0, 8, 48000, 2}), "Doz2 VAE tile did not cover output core");
}

}  // namespace test_doz2_song
