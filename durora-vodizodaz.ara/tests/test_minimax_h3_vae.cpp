// The MiniMax-H3 video autoencoder. The chunk walk runs over a fake decoder
// whose frames carry their chunk and index, and a recording sink, so the
// calls, the blend weights and the form's threading are read off exactly.
// The network and the runner's chunked decode are checked against the
// numpy autoencoder of tests/reference/minimax_h3_vae_reference.py over the
// fixture writer's tiny autoencoder ("minimax-h3-vae"); the rotary grid
// against the same script's table; the unpatchify map through a one-hot
// proj_out bias, the runner's refusals, tiling and latent statistics
// against their stated values; a latent wider than one spatial tile
// decodes through the tiler.
#include "block_test_util.h"
#include "fixture_run.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"

#include "model/vae/minimax_h3_vae/minimax_h3_vae.h"
#include "model_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace minimax_h3_vae_test {

using MiniMaxH3VAE::MiniMaxH3VideoVAERunner;
using MiniMaxH3VAE::WalkForm;
using Runner = MiniMaxH3VideoVAERunner;

// Goes before every parameter name the tests look up, such as ".decoder.proj_out.weight", and is
// the same prefix the runner and settle_dims are given, so the names agree.
const std::string kPrefix = "first_stage_model";

// ---- the chunk walk over fakes --------------------------------------------------------------

// Latent frame i of a [1, 1, a, 1, 1] latent holds i; the fake decodes a
// chunk to 28 frames, frame f holding 100 * (its first latent) + f, and
// counts decodes in flight.
struct FakeDecoder {
    // These counters are atomic because the overlapped form can decode one chunk while the sink is
    // still busy with the piece before it.
    std::atomic<int> in_flight{ 0 };
    std::atomic<int> most{ 0 };
    std::atomic<int> calls{ 0 };
    // Zero-based number of the decode that throws; -1 matches no call, since the count starts at
    // 0.
    int              throw_at = -1;
    int              sleep_ms = 0;

    dv::Tensor<float> operator()(const dv::Tensor<float> & chunk) {
        // The incremented value includes this call, so a second decode starting before the first
        // has finished reads 2, while a walk with one decode at a time never gets past 1.
        const int now = ++in_flight;
        most          = std::max(most.load(), now);
        // The old value is this call's zero-based number. The count has already gone up when a
        // call throws, so failed decodes are counted too.
        const int call = calls++;
        if (sleep_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
        }
        if (call == throw_at) {
            // The throw skips the decrement at the end of the function, so the call has to be
            // taken out of flight here.
            --in_flight;
            throw std::runtime_error("decoder failed");
        }
        // The walk must pad a short latent before it decodes: even 2 latent frames have to arrive
        // here as a chunk of 7.
        EXPECT_EQ(chunk.shape(2), 7);
        dv::Tensor<float> out({ 1, 1, 28, 1, 1 });
        for (int f = 0; f < 28; ++f) {
            // chunk[0] is the index of the chunk's first latent frame, so every output value names
            // its source: frame 3 of the chunk starting at latent 5 holds 503.
            out[f] = 100.0f * chunk[0] + float(f);
        }
        --in_flight;
        return out;
    }
};

// One call of the sink. Equality also compares the frame values exactly, with no tolerance, so two
// walks count as equal only when their blended frames agree as well as their positions.
struct Call {
    int64_t            first;
    int64_t            count;
    int64_t            total;
    std::vector<float> frames;
    bool operator==(const Call & o) const {
        return first == o.first && count == o.count && total == o.total && frames == o.frames;
    }
};

// Stands in for the consumer of decoded frames. It notes each piece and can refuse or throw at a
// chosen zero-based call; -1 turns either off.
struct RecordingSink {
    std::vector<Call> calls;
    std::atomic<int>  in_sink{ 0 };
    bool              concurrent = false;
    int               refuse_at  = -1;
    int               throw_at   = -1;

    bool operator()(const dv::Tensor<float> & piece, int64_t first, int64_t total) {
        concurrent = concurrent || ++in_sink > 1;
        // The index is taken before the push, and the piece is recorded before any refusal or
        // throw, so a refused call still shows up in calls.
        const int i = int(calls.size());
        // The values are copied out of the piece, so the record stays valid after the walk is done
        // with the tensor.
        calls.push_back({ first, piece.shape(2), total, std::vector<float>(piece.data(), piece.data() + piece.numel()) });
        --in_sink;
        if (i == throw_at) {
            throw std::runtime_error("sink failed");
        }
        // False asks the walk to stop; every other call answers true.
        return i != refuse_at;
    }
};

// Each latent frame holds its own index, which is how the fake decoder can tell where in the video
// its chunk begins.
dv::Tensor<float> counting_latent(int64_t a) {
    dv::Tensor<float> z({ 1, 1, a, 1, 1 });
    for (int64_t i = 0; i < a; ++i) {
        z[i] = float(i);
    }
    return z;
}

// Plain copies of what the two fakes counted, so the results can be returned and compared after
// the fakes are gone.
struct Walked {
    bool              ok = false;
    std::vector<Call> calls;
    int               decodes = 0;
    int               most_in_flight = 0;
    bool              concurrent_sinks = false;
};

Walked walk(int64_t a, WalkForm form, int refuse_at = -1) {
    FakeDecoder   decoder;
    RecordingSink sink;
    sink.refuse_at = refuse_at;
    Walked w;
    // The fakes hold atomics and so cannot be copied. The lambdas capture them by reference, which
    // also makes the counts visible here once the walk returns.
    w.ok = Runner::walk_chunks(
        counting_latent(a), [&](const dv::Tensor<float> & c) { return decoder(c); },
        [&](const dv::Tensor<float> & p, int64_t f, int64_t t) { return sink(p, f, t); }, form);
    w.calls            = sink.calls;
    w.decodes          = decoder.calls;
    w.most_in_flight   = decoder.most;
    w.concurrent_sinks = sink.concurrent;
    return w;
}

// Each chunk before the last hands over 17 frames, and the last adds a tail of 5: 7 latents give
// 17 + 5 = 22 frames, 12 give 17 + 17 + 5 = 39. The total is already final in the first call.
TEST(MiniMaxH3VaeWalk, CallsForEachLatentLength) {
    struct Case {
        const char *                                          name;
        int64_t                                               a;
        std::vector<std::tuple<int64_t, int64_t, int64_t>>   calls;  // first, count, total
    };
    // With 8 latent frames the padded second chunk could supply 22 frames, but the total stays 22
    // and 17 are already out, so only 5 are kept.
    const Case cases[] = {
        { "2 latent frames pad to one chunk", 2, { { 0, 5, 5 } } },
        { "7 latent frames are one chunk", 7, { { 0, 22, 22 } } },
        { "8 pad to 12, the second call cut to 5", 8, { { 0, 17, 22 }, { 17, 5, 22 } } },
        { "12 are two chunks", 12, { { 0, 17, 39 }, { 17, 22, 39 } } },
    };
    for (const Case & c : cases) {
        for (WalkForm form : { WalkForm::kSequential, WalkForm::kOverlapped }) {
            SCOPED_TRACE(std::string(c.name) + (form == WalkForm::kSequential ? " (sequential)" : " (overlapped)"));
            const Walked w = walk(c.a, form);
            EXPECT_TRUE(w.ok);
            ASSERT_EQ(w.calls.size(), c.calls.size());
            for (size_t i = 0; i < c.calls.size(); ++i) {
                EXPECT_EQ(w.calls[i].first, std::get<0>(c.calls[i]));
                EXPECT_EQ(w.calls[i].count, std::get<1>(c.calls[i]));
                EXPECT_EQ(w.calls[i].total, std::get<2>(c.calls[i]));
            }
        }
    }
}

TEST(MiniMaxH3VaeWalk, FramesAreTheKeptWindowWithBlendedSeams) {
    // 12 latent frames are the shortest whole-chunk length with a seam: the chunks share latents 5
    // and 6.
    const Walked w = walk(12, WalkForm::kOverlapped);
    ASSERT_EQ(w.calls.size(), 2u);
    // chunk 0 (latents 0..6): its own frames 3..19
    for (int i = 0; i < 17; ++i) {
        EXPECT_FLOAT_EQ(w.calls[0].frames[size_t(i)], float(3 + i));
    }
    // chunk 1 (latents 5..11, frames 503..): its frames 3..7 faded in from
    // chunk 0's frames 23..27 at weights k / 5
    const float weights[5] = { 0.0f, 0.2f, 0.4f, 0.6f, 0.8f };
    // The weight is recovered from the output by solving the blend for it. For k = 1, prev is 24
    // and cur is 504, so the blend gives 0.8 * 24 + 0.2 * 504 = 120, and (120 - 24) / 480 = 0.2.
    for (int k = 0; k < 5; ++k) {
        const float prev = float(23 + k), cur = float(503 + k);
        const float got  = w.calls[1].frames[size_t(k)];
        EXPECT_NEAR((got - prev) / (cur - prev), weights[k], 1e-6) << k;
    }
    // Exact equality holds because weight 0 leaves nothing of the new chunk in this frame.
    EXPECT_EQ(w.calls[1].frames[0], 23.0f);  // the first blended frame is the previous chunk's
    // then its own frames 8..19 and its tail 23..27
    for (int i = 5; i < 17; ++i) {
        EXPECT_FLOAT_EQ(w.calls[1].frames[size_t(i)], float(503 + i));
    }
    // The last chunk skips its frames 20..22: index 16 holds 519 and index 17 holds 523. In an
    // earlier chunk the frames 23..27 are not handed out directly but kept for the next blend.
    for (int i = 17; i < 22; ++i) {
        EXPECT_FLOAT_EQ(w.calls[1].frames[size_t(i)], float(500 + 23 + i - 17));
    }
}

TEST(MiniMaxH3VaeWalk, FormsMakeIdenticalCallsWithOneDecodeInFlight) {
    // 7, 12 and 17 fill their chunks exactly, while 2, 8 and 23 need padding, so both endings are
    // compared between the two forms.
    for (int64_t a : { 2, 7, 8, 12, 17, 23 }) {
        SCOPED_TRACE(a);
        const Walked s = walk(a, WalkForm::kSequential);
        const Walked o = walk(a, WalkForm::kOverlapped);
        EXPECT_TRUE(s.ok && o.ok);
        // Compares positions, totals and every frame value, so the overlapped form may change the
        // timing but not the result.
        EXPECT_TRUE(s.calls == o.calls);
        EXPECT_EQ(o.decodes, s.decodes);
        // A decode may overlap a sink call in this form, but never another decode, and sink calls
        // never overlap each other.
        EXPECT_LE(o.most_in_flight, 1);
        EXPECT_FALSE(o.concurrent_sinks);
        // Running sum of the frames handed over. Each call must start where the last one ended, so
        // a gap, a repeat or a swap fails at once, and the final sum must equal frame_cap.
        int64_t handed = 0;
        for (const Call & c : o.calls) {
            EXPECT_EQ(c.first, handed);  // in video order, nothing skipped
            handed += c.count;
        }
        EXPECT_EQ(handed, Runner::frame_cap(a));
    }
}

// The refusal comes at the first piece, with three chunks still to go. The walk must report false
// and hand over nothing more in either form.
TEST(MiniMaxH3VaeWalk, SinkAnsweringFalseStopsTheWalk) {
    for (WalkForm form : { WalkForm::kSequential, WalkForm::kOverlapped }) {
        const Walked w = walk(22, form, 0);  // four chunks
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(w.calls.size(), 1u);
        EXPECT_LE(w.decodes, 2);  // at most the one decoded while the sink ran
    }
}

TEST(MiniMaxH3VaeWalk, ExceptionsReachTheCaller) {
    for (WalkForm form : { WalkForm::kSequential, WalkForm::kOverlapped }) {
        FakeDecoder decoder;
        // 12 latent frames make two chunks, so decode number 1 is the last one. In the overlapped
        // form the first piece may be in the sink when it fails, and the exception must still come
        // out of walk_chunks.
        decoder.throw_at = 1;
        RecordingSink sink;
        EXPECT_THROW(Runner::walk_chunks(
                         counting_latent(12), [&](const dv::Tensor<float> & c) { return decoder(c); },
                         [&](const dv::Tensor<float> & p, int64_t f, int64_t t) { return sink(p, f, t); }, form),
                     std::runtime_error);
        // Fresh fakes, because the first pair's call counts have moved on and the failure points
        // count from zero.
        FakeDecoder   fine;
        RecordingSink throwing;
        throwing.throw_at = 0;
        EXPECT_THROW(Runner::walk_chunks(
                         counting_latent(12), [&](const dv::Tensor<float> & c) { return fine(c); },
                         [&](const dv::Tensor<float> & p, int64_t f, int64_t t) { return throwing(p, f, t); }, form),
                     std::runtime_error);
    }
}

TEST(MiniMaxH3VaeWalk, EmptyDecodeEndsTheWalk) {
    RecordingSink sink;
    // Counts decodes: the first gives a real chunk, the second an empty tensor. Empty output means
    // failure, so the walk returns false without throwing, and the second piece never reaches the
    // sink.
    int           n = 0;
    const bool    ok = Runner::walk_chunks(
        counting_latent(12),
        [&](const dv::Tensor<float> & c) { return n++ == 0 ? FakeDecoder{}(c) : dv::Tensor<float>{}; },
        [&](const dv::Tensor<float> & p, int64_t f, int64_t t) { return sink(p, f, t); }, WalkForm::kOverlapped);
    EXPECT_FALSE(ok);
    EXPECT_LE(sink.calls.size(), 1u);
}

// An overlap of 5 is asked for, but prev has only 2 frames, so the weights become k / 2 instead of
// k / 5. Frame 1 is 0.5 * 2 + 0.5 * 20 = 11, and frame 2 of cur passes through as 30.
TEST(MiniMaxH3VaeWalk, BlendCoversOnlyTheShorterInput) {
    dv::Tensor<float> prev({ 2, 1, 2, 1, 1 }, { 1, 1, 2, 2 });
    dv::Tensor<float> cur({ 2, 1, 3, 1, 1 }, { 10, 10, 20, 20, 30, 30 });
    const dv::Tensor<float> out = Runner::blend_temporal(prev, cur, 5);
    // K = 2: frame 0 is prev's frame 0 (weight 0), frame 1 halfway between prev's frame 1 and cur's
    EXPECT_EQ(std::vector<float>(out.data(), out.data() + 6), (std::vector<float>{ 1, 1, 11, 11, 30, 30 }));
    // Appends two copies of the last frame, so 2 frames become 4.
    const dv::Tensor<float> rep = Runner::repeat_last_frame(prev, 2);
    EXPECT_EQ(rep.shape(2), 4);
    EXPECT_EQ(std::vector<float>(rep.data(), rep.data() + 8), (std::vector<float>{ 1, 1, 2, 2, 2, 2, 2, 2 }));
}

// ---- the rotary grid ----------------------------------------------------------------------

TEST(MiniMaxH3VaeRope, TableEqualsNumpyWithIdentityRows) {
    // A 3 x 2 x 2 grid has N = 12 positions and so 17 rows; the last 5 rows belong to no grid
    // position and must not rotate anything.
    for (auto [W, H, T] : { std::tuple<int64_t, int64_t, int64_t>{ 3, 2, 2 }, { 1, 1, 1 } }) {
        const dv::Tensor<float> got = Runner::build_rope(W, H, T);
        const int64_t           N   = W * H * T;
        ASSERT_EQ(got.shape(), (std::vector<int64_t>{ 2, 2, 24, N + 5 }));
        const auto cases = dv_test::reference_cases("minimax_h3_vae_reference.py",
                                                    "rope " + std::to_string(W) + " " + std::to_string(H) + " " +
                                                        std::to_string(T));
        ASSERT_EQ(cases.size(), 1u);
        EXPECT_TRUE(block_test::close_to(got, cases[0].tensor("table"), 2e-6));
        // With a single position its own row is the identity too, so the check can start at row 0;
        // otherwise it starts after the N grid rows.
        const int64_t first_identity = N == 1 ? 0 : N;  // a 1 x 1 x 1 tile sits at (0, 0, 0)
        for (int64_t l = first_identity; l < N + 5; ++l) {
            for (int64_t j = 0; j < 24; ++j) {
                // Each row holds 24 matrices of 2 x 2, four floats each, so row 12 starts at float
                // 12 * 24 * 4 = 1152.
                const float * m = got.data() + (l * 24 + j) * 4;
                EXPECT_EQ(m[0], 1.0f);
                EXPECT_EQ(m[1], 0.0f);  // -sin 0 is -0, equal to 0
                EXPECT_EQ(m[2], 0.0f);
                EXPECT_EQ(m[3], 1.0f);
            }
        }
    }
}

TEST(MiniMaxH3VaeRope, CacheBuildsOncePerKey) {
    MiniMaxH3VAE::RopeGridCache cache;
    int                         built = 0;
    auto builder = [&](int64_t w, int64_t h, int64_t t) {
        ++built;
        return Runner::build_rope(w, h, t);
    };
    // The key is { width, height, frames }. The repeated key must not call the builder again, and
    // changing the height alone must. The cache's own count and the builder's count have to agree.
    cache.get({ 2, 2, 7 }, builder);
    cache.get({ 2, 2, 7 }, builder);
    EXPECT_EQ(cache.builds, 1);
    EXPECT_EQ(cache.get({ 2, 3, 7 }, builder).shape(3), 2 * 3 * 7 + 5);
    EXPECT_EQ(cache.builds, 2);
    EXPECT_EQ(built, 2);
}

// ---- the network and the runner over the fixture -----------------------------------------------

struct H3Run : dv_test::FixtureRun<Runner> {
    // The order matters: the runner is constructed from the loader's stored shapes, so the fixture
    // has to be written first, and the weights are loaded into the finished runner. False means a
    // step failed, and callers assert on it.
    bool build(bool decode_only = false) {
        if (!write("minimax-h3-vae")) {
            return false;
        }
        vae = std::make_unique<Runner>(cpu, loader.tensor_storage_map, kPrefix, manager, decode_only);
        return load_weights();
    }
    // Runs the script and expects exactly one case. When none comes back the expectation is
    // recorded and an empty case is returned, so cases[0] is never read from an empty vector.
    dv_test::RefCase reference(const std::string & args) {
        auto cases = dv_test::reference_cases("minimax_h3_vae_reference.py", args);
        EXPECT_EQ(cases.size(), 1u);
        return cases.empty() ? dv_test::RefCase{} : cases[0];
    }
};

// A host [W, H, T, C] reference as the runner's [W, H, T, C, 1].
dv::Tensor<float> video(dv::Tensor<float> t) {
    // The tensor is taken by value, so the caller's reference keeps its rank: [64, 64, 28, 3]
    // comes back as [64, 64, 28, 3, 1].
    std::vector<int64_t> s = t.shape();
    s.push_back(1);
    t.reshape_(s);
    return t;
}

// All fields are zero or false. This does not switch spatial tiling off: resolve_tiling_params
// still enables it with its default tile size.
dv_tiling_params_t no_tiling() {
    dv_tiling_params_t t{};
    return t;
}

TEST(MiniMaxH3VaeNetwork, WidthsSettleFromTheStoredShapes) {
    H3Run r;
    ASSERT_TRUE(r.build());
    const MiniMaxH3VAE::Dims & d = r.vae->network.dims;
    EXPECT_EQ(d.base_channels, 8);
    EXPECT_EQ(d.norm_groups, 8);
    EXPECT_EQ(d.hidden, 128);
    EXPECT_EQ(d.heads, 2);
    EXPECT_EQ(d.ffn, 128);
    EXPECT_EQ(d.blocks, 2);
    // With no stored tensors to measure, settle_dims falls back to the full-size widths, far
    // larger than the fixture's.
    const MiniMaxH3VAE::Dims published = MiniMaxH3VAE::settle_dims({}, kPrefix);
    EXPECT_EQ(published.blocks, 36);
    EXPECT_EQ(published.hidden, 2048);
    EXPECT_EQ(published.norm_groups, 32);
}

TEST(MiniMaxH3VaeNetwork, DecodeEqualsNumpy) {
    H3Run r;
    ASSERT_TRUE(r.build(true));
    const dv_test::RefCase ref = r.reference("decode '" + r.path + "' 4 4 7 5");
    // _compute runs the network once without the chunk walk, so 7 latent frames give all 28 raw
    // frames, where decode would keep 22.
    const dv::Tensor<float> out = r.vae->_compute(2, video(ref.tensor("latent")), true);
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{ 64, 64, 28, 3, 1 }));
    EXPECT_TRUE(block_test::close_to(out, video(ref.tensor("pixels")), 2e-3));
    // The bounds start at the opposite ends, so each one moves towards the real extremes; together
    // they show the pixels lie within [0, 1].
    float lo = 1.0f, hi = 0.0f;
    for (int64_t i = 0; i < out.numel(); ++i) {
        lo = std::min(lo, out[i]);
        hi = std::max(hi, out[i]);
    }
    EXPECT_GE(lo, 0.0f);
    EXPECT_LE(hi, 1.0f);
    EXPECT_EQ(r.vae->rope_cache.builds, 1);
    r.vae->_compute(2, video(ref.tensor("latent")), true);
    EXPECT_EQ(r.vae->rope_cache.builds, 1);  // the same tile size reuses its table
}

TEST(MiniMaxH3VaeNetwork, EncodeEqualsNumpy) {
    H3Run r;
    ASSERT_TRUE(r.build());
    const dv_test::RefCase ref = r.reference("encode '" + r.path + "' 64 64 17 3");
    // One pass of the bare encoder: 64 / 16 = 4 per side and (17 - 1) / 4 + 1 = 5 latent frames.
    // The runner's encode gives a different count for 17 frames.
    const dv::Tensor<float> out = r.vae->_compute(2, video(ref.tensor("pixels")), false);
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{ 4, 4, 5, 24, 1 }));
    EXPECT_TRUE(block_test::close_to_scale(out, video(ref.tensor("latent")), 3e-3));
}

TEST(MiniMaxH3VaeNetwork, CausalPaddingAndFrameNormEqualExplicitSums) {
    H3Run r;
    ASSERT_TRUE(r.build());
    const dv_test::RefCase ref = r.reference("blocks '" + r.path + "' 11");
    // The blocks are looked up by their stored names and cast without a runtime check, so each
    // name must really hold the type written here; at throws if a name is missing.
    auto & enc  = *std::static_pointer_cast<MiniMaxH3VAE::Encoder>(r.vae->network.blocks.at("encoder"));
    auto & conv = *std::static_pointer_cast<MiniMaxH3VAE::CausalConv3d>(enc.blocks.at("conv_in"));
    auto & b0   = *std::static_pointer_cast<MiniMaxH3VAE::ResnetBlock3D>(enc.blocks.at("down.0.block.0"));
    auto & norm = *std::static_pointer_cast<MiniMaxH3VAE::TemporalGroupNorm>(b0.blocks.at("norm1"));
    const dv::Tensor<float> x = ref.tensor("x"), y = ref.tensor("y");
    // Builds a graph holding just the one block over the loaded weights, so a mismatch points at
    // that block instead of at the whole encoder.
    auto run = [&](const dv::Tensor<float> & in, const std::function<dade_tensor *(DADERunnerContext *, dade_tensor *)> & f) {
        auto res = r.vae->compute(
            [&]() {
                dade_cgraph *     gf  = r.vae->new_graph_custom(4096);
                DADERunnerContext ctx = r.vae->get_context(gf);
                dade_build_forward_expand(gf, f(&ctx, r.vae->make_optional_input(in)));
                return gf;
            },
            2, false);
        return res ? *res : dv::Tensor<float>{};
    };
    const dv::Tensor<float> c = run(x, [&](DADERunnerContext * ctx, dade_tensor * t) { return conv.forward(ctx, t); });
    EXPECT_TRUE(block_test::close_to_scale(c, ref.tensor("conv_in"), 1e-3, false));
    const dv::Tensor<float> n = run(y, [&](DADERunnerContext * ctx, dade_tensor * t) { return norm.forward(ctx, t); });
    EXPECT_TRUE(block_test::close_to_scale(n, ref.tensor("norm1"), 1e-5, false));
}

TEST(MiniMaxH3VaeNetwork, OneHotProjOutShowsTheUnpatchifyMap) {
    H3Run r;
    ASSERT_TRUE(r.build(true));
    std::map<std::string, dade_tensor *> params;
    r.vae->get_param_tensors(params);
    dade_tensor * w = params.at(kPrefix + ".decoder.proj_out.weight");
    dade_tensor * b = params.at(kPrefix + ".decoder.proj_out.bias");
    ASSERT_EQ(w->type, DADE_TYPE_F32);
    // With the weight at zero the projection's output is its bias alone, whatever the latent
    // holds, so each patch shows exactly the one-hot vector.
    const std::vector<float> zeros(size_t(dade_nelements(w)), 0.0f);
    dade_backend_tensor_set(w, zeros.data(), 0, zeros.size() * sizeof(float));
    // The decoder's output is turned into pixels as value * sd + mean. A zero gives the channel's
    // mean, and a one in channel 0 gives 0.229 + 0.485 = 0.714, still below 1, so clamping cannot
    // hide it.
    const float mean[3] = { 0.485f, 0.456f, 0.406f }, sd[3] = { 0.229f, 0.224f, 0.225f };
    // The values step through each digit of the index and end at the last one, 3071. For example
    // 256 + 3 * 16 + 5 = 309 means channel 0, frame 1, row 3, column 5.
    for (int v : { 0, 1, 17, 255, 256 + 3 * 16 + 5, 2 * 1024 + 3 * 256 + 15 * 16 + 15 }) {
        SCOPED_TRACE(v);
        std::vector<float> bias(3072, 0.0f);
        bias[size_t(v)] = 1.0f;
        dade_backend_tensor_set(b, bias.data(), 0, bias.size() * sizeof(float));
        // Two latents wide, so the picture holds two patches side by side and the hot pixel must
        // appear in both.
        dv::Tensor<float> z({ 2, 1, 1, 24, 1 });
        const dv::Tensor<float> out = r.vae->_compute(2, z, true);
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{ 32, 16, 4, 3, 1 }));
        // Splits v as c * 1024 + dt * 256 + dy * 16 + dx, for 3 channels of 4 frames of 16 x 16
        // pixels, 3072 values in all.
        const int c = v / 1024, dt = (v / 256) % 4, dy = (v / 16) % 16, dx = v % 16;
        for (int64_t ch = 0; ch < 3; ++ch) {
            for (int64_t t = 0; t < 4; ++t) {
                for (int64_t yy = 0; yy < 16; ++yy) {
                    for (int64_t xx = 0; xx < 32; ++xx) {
                        const bool  hot  = ch == c && t == dt && yy == dy && xx % 16 == dx;
                        const float want = hot ? sd[ch] + mean[ch] : mean[ch];
                        // Width varies fastest, then height, frame and channel, matching the shape
                        // [32, 16, 4, 3, 1].
                        ASSERT_NEAR(out[((ch * 4 + t) * 16 + yy) * 32 + xx], want, 1e-6)
                            << ch << " " << t << " " << yy << " " << xx;
                    }
                }
            }
        }
    }
}

TEST(MiniMaxH3VaeRunner, ChunkedDecodeAndStreamedFramesEqualNumpy) {
    H3Run r;
    ASSERT_TRUE(r.build(true));
    const dv_test::RefCase   ref  = r.reference("chunked '" + r.path + "' 2 2 12 9");
    const dv::Tensor<float>  d    = video(ref.tensor("latent"));
    const dv::Tensor<float>  want = video(ref.tensor("pixels"));
    // The reference latent is in the diffusion model's scale, while decode takes the
    // autoencoder's, so it is converted first.
    const dv::Tensor<float>  z    = r.vae->diffusion_to_vae_latents(d);
    const dv::Tensor<float>  all  = r.vae->decode(2, z, no_tiling(), true, false, false, false);
    ASSERT_EQ(all.shape(), (std::vector<int64_t>{ 32, 32, 39, 3, 1 }));
    EXPECT_TRUE(block_test::close_to(all, want, 2e-3));
    std::vector<std::pair<int64_t, int64_t>> calls;
    dv::Tensor<float>                        streamed({ 32, 32, 39, 3, 1 });
    // Places each piece at the position the callback names. A wrong first index would leave zeros
    // or overwrite frames, and the comparison with the whole decode would fail.
    const bool ok = r.vae->decode_frames(2, z, no_tiling(), [&](const dv::Tensor<float> & p, int64_t f, int64_t total) {
        EXPECT_EQ(total, 39);
        calls.push_back({ f, p.shape(2) });
        dv::ops::slice_assign(&streamed, 2, f, f + p.shape(2), p);
        return true;
    }, false, false, false);
    EXPECT_TRUE(ok);
    EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{ { 0, 17 }, { 17, 22 } }));
    // Zero tolerance: streaming has to give the same values as decoding everything at once.
    EXPECT_TRUE(block_test::close_to(streamed, all, 0.0));
}

TEST(MiniMaxH3VaeRunner, WideLatentDecodesInSpatialTiles) {
    H3Run r;
    ASSERT_TRUE(r.build(true));
    dv::Tensor<float> d({ 20, 1, 2, 24, 1 });  // 320 pixels wide: two 256-pixel tiles
    for (int64_t i = 0; i < d.numel(); ++i) {
        d[i] = std::sin(float(i) * 0.31f);
    }
    const dv::Tensor<float> out = r.vae->decode(2, d, no_tiling(), true, false, false, false);
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{ 320, 16, 5, 3, 1 }));
    // The range must also hold where the two tiles are blended.
    for (int64_t i = 0; i < out.numel(); ++i) {
        ASSERT_TRUE(out[i] >= 0.0f && out[i] <= 1.0f) << i;
    }
    EXPECT_GE(r.vae->rope_cache.builds, 1);
    // The key's third entry is the frame count. The latent has only 2 frames, so a 7 here shows
    // that it was padded to a full chunk before the network ran.
    EXPECT_EQ(r.vae->rope_cache.key[2], 7);  // chunks of 7 latent frames
}

TEST(MiniMaxH3VaeRunner, FrameCountsOfBothRoads) {
    H3Run r;
    ASSERT_TRUE(r.build());
    dv::Tensor<float> picture({ 32, 32, 3, 1 });
    for (int64_t i = 0; i < picture.numel(); ++i) {
        picture[i] = 0.5f + 0.4f * std::sin(float(i));
    }
    const dv::Tensor<float> one = r.vae->encode(2, picture, no_tiling(), false, false);
    EXPECT_EQ(one.shape(), (std::vector<int64_t>{ 2, 2, 24, 1 }));  // a picture keeps its rank
    const dv::Tensor<float> image = r.vae->decode(2, one, no_tiling(), true, false, false, false);
    EXPECT_EQ(image.shape(), (std::vector<int64_t>{ 32, 32, 3, 1 }));
    // The same latent with a frame axis added is a one-frame video: the decode keeps rank 5 and
    // returns 1 frame, not a picture.
    dv::Tensor<float> one_frame = one;
    one_frame.reshape_({ 2, 2, 1, 24, 1 });
    EXPECT_EQ(r.vae->decode(2, one_frame, no_tiling(), true, false, false, false).shape(),
              (std::vector<int64_t>{ 32, 32, 1, 3, 1 }));
    // 17 frames fit one encoder chunk and give 2 latent frames; a single frame more opens a second
    // chunk and adds 5, giving 7.
    for (auto [frames, latent] : { std::pair<int64_t, int64_t>{ 17, 2 }, { 18, 7 } }) {
        dv::Tensor<float> clip({ 32, 32, frames, 3, 1 });
        for (int64_t i = 0; i < clip.numel(); ++i) {
            clip[i] = 0.5f + 0.4f * std::cos(float(i) * 0.3f);
        }
        EXPECT_EQ(r.vae->encode(2, clip, no_tiling(), false, false).shape(),
                  (std::vector<int64_t>{ 2, 2, latent, 24, 1 }))
            << frames;
    }
}

TEST(MiniMaxH3VaeRunner, RefusesInputsTheNetworkCannotTake) {
    H3Run r;
    ASSERT_TRUE(r.build());
    struct Case {
        const char *         name;
        std::vector<int64_t> shape;
        bool                 decode;
        std::string          message;
    };
    // Each shape breaks one rule and is otherwise acceptable, so the message shows which check
    // refused it. A refusal returns an empty tensor and logs its error once.
    const Case cases[] = {
        { "rank 3", { 32, 32, 3 }, false,
          "minimax_h3_video_vae: an input of rank 3 [32, 32, 3]; pictures are [W, H, C, N] and videos [W, H, T, C, N]" },
        { "batch 2", { 2, 2, 1, 24, 2 }, true,
          "minimax_h3_video_vae: a batch of 2 in [2, 2, 1, 24, 2]; one picture or video at a time" },
        { "16 pixels wide", { 16, 32, 3, 1 }, false,
          "minimax_h3_video_vae: a 16x32 picture is too small to encode; both sides must be at least 32 pixels" },
        { "latent of 16 channels", { 2, 2, 2, 16, 1 }, true,
          "minimax_h3_video_vae: latents of 16 channels; this autoencoder takes 24" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        dv_test::LogCapture     log;
        const dv::Tensor<float> in(c.shape);
        const dv::Tensor<float> out = c.decode ? r.vae->decode(2, in, no_tiling(), true, false, false, false)
                                               : r.vae->encode(2, in, no_tiling(), false, false);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, c.message), 1u);
    }
    // A valid 32 x 32 picture goes to a decode-only runner, so the absent encoder is the only
    // reason left to refuse.
    H3Run dec;
    ASSERT_TRUE(dec.build(true));
    dv_test::LogCapture log;
    EXPECT_TRUE(dec.vae->encode(2, dv::Tensor<float>({ 32, 32, 3, 1 }), no_tiling(), false, false).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "the MiniMax-H3 video VAE was built decode-only, so its encoder does not exist"),
              1u);
}

TEST(MiniMaxH3VaeRunner, TilingAndLatentStatistics) {
    H3Run r;
    ASSERT_TRUE(r.build(true));
    struct Case {
        int32_t x, y;
        float   rx, ry;
        int32_t want_x, want_y;
    };
    // An axis gets the 256-pixel default only when both its tile size and its relative size are
    // zero. With rel_size_x at 0.5 the tile size stays 0, and the fourth case keeps its 64 beside
    // the relative size.
    for (const Case & c : { Case{ 0, 0, 0, 0, 256, 256 }, Case{ 128, 0, 0, 0, 128, 256 }, Case{ 0, 0, 0.5f, 0, 0, 256 },
                            Case{ 0, 64, 0, 0.25f, 256, 64 } }) {
        dv_tiling_params_t t{};
        // Set so that the check below shows it being cleared: time is split by the chunk walk, not
        // by the tiler.
        t.temporal    = true;
        t.tile_size_x = c.x;
        t.tile_size_y = c.y;
        t.rel_size_x  = c.rx;
        t.rel_size_y  = c.ry;
        const dv_tiling_params_t out = r.vae->resolve_tiling_params(t);
        EXPECT_TRUE(out.enabled);
        EXPECT_FALSE(out.temporal);
        EXPECT_EQ(out.tile_size_x, c.want_x);
        EXPECT_EQ(out.tile_size_y, c.want_y);
        EXPECT_EQ(out.target_overlap, 0.25f);
        EXPECT_EQ(out.rel_size_x, c.rx);
    }
    // Overlap 0.25 is filled in above, where the caller had not enabled tiling; a caller who
    // enables it keeps their own overlap.
    dv_tiling_params_t on{};
    on.enabled        = true;
    on.target_overlap = 0.5f;
    EXPECT_EQ(r.vae->resolve_tiling_params(on).target_overlap, 0.5f);

    dv::Tensor<float> d({ 2, 1, 2, 24, 1 });
    for (int64_t i = 0; i < d.numel(); ++i) {
        d[i] = std::sin(float(i) * 0.7f);
    }
    const dv::Tensor<float> z = r.vae->diffusion_to_vae_latents(d);
    // Each channel has its own scale and shift. A channel spans 2 * 1 * 2 = 4 values, so channel 5
    // starts at index 20, and 4 * 23 + 3 = 95 is the last value of the last channel.
    EXPECT_NEAR(z[4 * 5], d[4 * 5] * 2.1941435f - 1.3675414f, 1e-6);  // channel 5
    EXPECT_NEAR(z[4 * 23 + 3], d[4 * 23 + 3] * 2.6127844f + 0.7056032f, 1e-6);
    // The two conversions must undo each other, or latents would drift each time they pass between
    // the diffusion model and the autoencoder.
    EXPECT_TRUE(block_test::close_to(r.vae->vae_to_diffusion_latents(z), d, 1e-6));
    // another rank passes through, for the decode to refuse it
    EXPECT_EQ(r.vae->diffusion_to_vae_latents(dv::Tensor<float>({ 24, 2, 2 })).shape(),
              (std::vector<int64_t>{ 24, 2, 2 }));
}

}  // namespace minimax_h3_vae_test
