// MiniMax-H3's transformer pieces against an independent reference.
//
// The packed sequence layout against the float32 numpy port
// (tests/reference/minimax_h3_reference.py "layout"): positions, spans,
// segments, the timestep list and the curve lookup bit for bit, the rotary
// table within one ulp; its refusals. Block 0 of the fixture writer's
// "minimax-h3-dit" (hidden 64, 2 heads of 32, feed-forward 96, 4 rotary
// frequencies) against the numpy block modulating span by span, with every
// token on one row (ordinary AdaLN), with two adjacent spans of one row and
// over a layout's spans; the
// feed-forward against numpy, fused and (in a process of its own with
// ZORV_H3_NO_GLU set) unfused; forced token pieces against the unsplit
// layers; the partial rotary embedding's untouched dimensions and the
// identity rotation of position (0, 0, 0).
#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"

#include "core/dade_extend_backend.h"
#include "model/diffusion/minimax_h3/minimax_h3.h"
#include "model_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace minimax_h3_test {

using namespace MiniMaxH3;

std::string fixture_path() {
    return block_test::fixture_set_file("minimax-h3-dit", "minimax-h3-dit.safetensors");
}

// Matches on key plus "=", anchored at the start of the word, so asking for "h" cannot pick up
// another key that merely begins with h. The first match wins.
std::string word(const dv_test::RefCase & c, const std::string & key) {
    for (const std::string & w : c.words) {
        if (w.rfind(key + "=", 0) == 0) {
            return w.substr(key.size() + 1);
        }
    }
    // A missing key is recorded as a failure but does not stop the test. The empty string then
    // makes groups() return an empty list, while std::stoll() and hex_float() throw on it.
    ADD_FAILURE() << "no word " << key;
    return "";
}

// "1,2;3,4" -> {{1, 2}, {3, 4}}; "-" -> {}.
std::vector<std::vector<int64_t>> groups(const std::string & text) {
    std::vector<std::vector<int64_t>> out;
    // The dash has to be caught before parsing, since std::stoll("-") throws. An empty text needs
    // no such case: getline finds nothing and the result is an empty list.
    if (text == "-") {
        return out;
    }
    std::stringstream all(text);
    std::string       g;
    while (std::getline(all, g, ';')) {
        std::vector<int64_t> v;
        std::stringstream    one(g);
        std::string          n;
        while (std::getline(one, n, ',')) {
            v.push_back(std::stoll(n));
        }
        out.push_back(v);
    }
    return out;
}

// The text holds the bit pattern of the float in hexadecimal, so 3f000000 reads as 0.5 and no
// decimal rounding comes between the port and this test.
float hex_float(const std::string & h) {
    return dv_test::bits_float(uint32_t(std::stoul(h, nullptr, 16)));
}

// Takes the first number of each group, so "7;9" becomes a tensor of two elements and "5,6" keeps
// just the 5. A group must not be empty, because e[0] is read unchecked. An empty list becomes a
// default-constructed tensor, the same thing the tests below pass as "none".
dv::Tensor<int> ints(const std::vector<std::vector<int64_t>> & g) {
    std::vector<int> v;
    for (const auto & e : g) {
        v.push_back(int(e[0]));
    }
    return v.empty() ? dv::Tensor<int>() : dv::Tensor<int>({ int64_t(v.size()) }, v);
}

dv::Tensor<float> floats(const std::vector<float> & v) {
    return dv::Tensor<float>({ int64_t(v.size()) }, v);
}

// Distance between two floats counted in representable steps. The bits of negative floats grow as
// the value falls, so they are mirrored around zero first: -0.0 has the bits INT32_MIN and maps to
// 0, the smallest negative number maps to -1. Both zeros are therefore at distance 0, and
// neighbours on either side of zero stay close. The subtraction is done in 64 bits because two
// values of opposite sign can be further apart than an int32_t holds.
int64_t ulps(float a, float b) {
    int32_t ia, ib;
    memcpy(&ia, &a, 4);
    memcpy(&ib, &b, 4);
    ia = ia < 0 ? INT32_MIN - ia : ia;
    ib = ib < 0 ? INT32_MIN - ib : ib;
    return std::llabs(int64_t(ia) - int64_t(ib));
}

TEST(MiniMaxH3Layout, AgreesWithTheNumpyPort) {
    const auto cases = dv_test::reference_cases("minimax_h3_reference.py", "layout");
    // Without a lower bound, a port that printed no cases would let the loop below pass without
    // comparing anything.
    ASSERT_GE(cases.size(), 11u);
    // These frequencies are not passed to the script, whose one argument is "layout", so a change
    // here needs the same change in the port or the rope comparison fails.
    const std::vector<float> inv = { 1.0f, 0.31f, 0.07f };
    for (const dv_test::RefCase & c : cases) {
        SCOPED_TRACE(c.words[0]);
        std::vector<ConditionVideoShape> videos;
        for (const auto & v : groups(word(c, "videos"))) {
            videos.push_back({ v[0], v[1], v[2] });
        }
        std::vector<int64_t> audios;
        for (const auto & a : groups(word(c, "audios"))) {
            audios.push_back(a[0]);
        }
        std::vector<MiniMaxH3ReferenceBlock> blocks;
        for (const auto & b : groups(word(c, "blocks"))) {
            blocks.push_back({ int32_t(b[0]), int32_t(b[1]), int32_t(b[2]) });
        }
        std::string                error;
        // The shapes travel as decimal words, the two times (vt, at) as bit patterns, so both
        // sides start from identical floats.
        const PackedSequenceLayout L = build_layout_for_shapes(
            std::stoll(word(c, "n")), std::stoll(word(c, "frames")), std::stoll(word(c, "h")), std::stoll(word(c, "w")),
            std::stoll(word(c, "sound")), videos, audios, ints(groups(word(c, "keys"))), blocks,
            ints(groups(word(c, "tags"))), hex_float(word(c, "vt")), hex_float(word(c, "at")), &error);
        ASSERT_EQ(error, "");
        // Spans and segments are flattened to rows of three and four floats, in the order the port
        // writes them, because the reference tensors are float. Integers up to 2^24 survive this
        // exactly.
        std::vector<float> spans, segments;
        for (const auto & s : L.modulation_spans) {
            spans.insert(spans.end(), { float(s.start), float(s.end), float(s.row) });
        }
        for (const auto & s : L.segments) {
            segments.insert(segments.end(), { float(s.start), float(s.end), float(s.kind), float(s.source_index) });
        }
        const auto span3 = [](const TokenModulationSpan & s) {
            return floats({ float(s.start), float(s.end), float(s.row) });
        };
        EXPECT_TRUE(dv_test::same_tensor(floats(L.positions), c.tensor("positions")));
        EXPECT_TRUE(dv_test::same_tensor(floats(spans), c.tensor("spans")));
        EXPECT_TRUE(dv_test::same_tensor(floats(segments), c.tensor("segments")));
        EXPECT_TRUE(dv_test::same_tensor(span3(L.video_span), c.tensor("video_span")));
        EXPECT_TRUE(dv_test::same_tensor(span3(L.audio_span), c.tensor("audio_span")));
        EXPECT_TRUE(dv_test::same_tensor(floats(L.timesteps), c.tensor("timesteps")));
        const CurveLookup k = curve_lookup(L.timesteps, 1025, &error);
        ASSERT_EQ(error, "");
        EXPECT_TRUE(dv_test::same_tensor(floats(std::vector<float>(k.lower.begin(), k.lower.end())), c.tensor("lower")));
        EXPECT_TRUE(dv_test::same_tensor(floats(std::vector<float>(k.upper.begin(), k.upper.end())), c.tensor("upper")));
        EXPECT_TRUE(dv_test::same_tensor(floats(k.fraction), c.tensor("fraction")));
        const std::vector<float>  rope = host_rope_table(inv, L.positions);
        const dv::Tensor<float> & want = c.tensor("rope");
        // The sizes must agree before the loop, which indexes the reference with the positions of
        // the computed table.
        ASSERT_EQ(int64_t(rope.size()), want.numel());
        int64_t worst = 0;
        for (size_t i = 0; i < rope.size(); ++i) {
            worst = std::max(worst, ulps(rope[i], want[int64_t(i)]));
        }
        // One step is allowed because sine and cosine from two maths libraries may round the last
        // bit differently. The other comparisons in this test involve no such function.
        EXPECT_LE(worst, 1);
    }
}

// The worked values of the layout, stated here as well as in the port.
TEST(MiniMaxH3Layout, WorkedValues) {
    const dv::Tensor<int> none;
    std::string           error;
    PackedSequenceLayout  L = build_layout_for_shapes(2, 1, 4, 4, 3, {}, {}, none, {}, none, 0.5f, 0.3f, &error);
    // 2 text tokens at times 0 and 1, then 3 sound steps laid out twice (third coordinate 0, then
    // 16) at times 2, 3 and 4, then the 4 x 4 frame as a 2 x 2 grid spaced by 16 at time 2: 2 + 6
    // + 4 = 12.
    EXPECT_EQ(L.tokens(), 12);
    // The video's time, the audio's time, 0.999 and 1.0, each value listed once. The next two
    // layouts show values merging.
    EXPECT_EQ(L.timesteps, (std::vector<float>{ 0.5f, 0.3f, 0.999f, 1.0f }));
    EXPECT_EQ(L.positions, (std::vector<float>{ 0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 2, 0, 16, 3, 0, 16, 4,
                                                0, 16, 2, 0, 0, 2, 0, 16, 2, 16, 0, 2, 16, 16 }));
    EXPECT_EQ(L.audio_span.row, 1);
    EXPECT_EQ(L.modulation_spans.front().row, 1);  // one text span, 3A + 1
    // With both times at 1.0 the four entries collapse into one, and 0.999 drops out as it does
    // for the video time 0.9995 below.
    L = build_layout_for_shapes(1, 1, 2, 2, 1, {}, {}, none, {}, none, 1.0f, 1.0f, &error);
    EXPECT_EQ(L.timesteps, std::vector<float>{ 1.0f });
    L = build_layout_for_shapes(1, 1, 2, 2, 1, {}, {}, none, {}, none, 0.9995f, 0.5f, &error);
    EXPECT_EQ(L.timesteps, (std::vector<float>{ 0.9995f, 0.5f, 1.0f }));  // C is A
    // a tag-0 text token takes the target video's row
    L = build_layout_for_shapes(3, 1, 2, 2, 1, {}, {}, none, {}, dv::Tensor<int>({ 3 }, { 0, 0, 1 }), 0.5f, 0.3f,
                                &error);
    // The tags 0, 0, 1 put the first two tokens in span 0. The target video's tokens end the
    // sequence, so back() is its span.
    EXPECT_EQ(L.modulation_spans[0].row, L.modulation_spans.back().row);
    // 7 frames: the keyframe sits at the target's last pixel frame
    L = build_layout_for_shapes(0, 7, 2, 2, 1, { { 2, 2, 1 } }, {}, dv::Tensor<int>({ 1 }, { 5 }), {}, none, 0.5f, 0.5f,
                                &error);
    // There is no text, so the first position belongs to the condition video. The expected value
    // is the float just below 35, and EXPECT_EQ is exact here: computing the position in another
    // order may round to 35 and fail.
    EXPECT_EQ(L.positions[0], 34.999996f);
    // Time 1.0 falls on the last row, 1024. The lower index stops at 1023 so that the upper one
    // stays inside the table, and a fraction of 1 then selects row 1024 in full. Time 0.0 is the
    // mirror case: rows 0 and 1 with fraction 0.
    const CurveLookup k = curve_lookup({ 1.0f, 0.0f }, 1025, &error);
    EXPECT_EQ(k.lower, (std::vector<int32_t>{ 1023, 0 }));
    EXPECT_EQ(k.upper, (std::vector<int32_t>{ 1024, 1 }));
    EXPECT_EQ(k.fraction, (std::vector<float>{ 1.0f, 0.0f }));
    // 2 frequencies on 3 axes give 6 matrices of four floats, stored as cos, -sin, sin, cos.
    const std::vector<float> id = host_rope_table({ 0.5f, 2.0f }, { 0.0f, 0.0f, 0.0f });
    for (size_t i = 0; i < id.size(); i += 4) {
        EXPECT_EQ(id[i], 1.0f);
        EXPECT_EQ(id[i + 1], 0.0f);
        // The entry is -sin(0), a negative zero. EXPECT_EQ treats both zeros as equal and so does
        // ulps(), so the comparison with the port cannot notice a lost sign.
        EXPECT_TRUE(std::signbit(id[i + 1]));
        EXPECT_EQ(id[i + 2], 0.0f);
        EXPECT_EQ(id[i + 3], 1.0f);
    }
}

TEST(MiniMaxH3Layout, Refusals) {
    const dv::Tensor<int> none;
    struct Case {
        const char *                         name;
        std::vector<MiniMaxH3ReferenceBlock> blocks;
        dv::Tensor<int>                      tags;
        const char *                         want;
    };
    const std::vector<Case> cases = {
        { "video past the list", { { 1, 1, -1 } }, none, "a reference block (kind 1) names video 1 and audio -1 of 1 videos and 1 audios" },
        { "audio without index", { { 2, -1, -1 } }, none, "a reference block (kind 2) names video -1 and audio -1 of 1 videos and 1 audios" },
        { "video without index", { { 0, -1, 0 } }, none, "a reference block (kind 0) names video -1 and audio 0 of 1 videos and 1 audios" },
        { "unknown kind", { { 7, 0, 0 } }, none, "a reference block (kind 7) names video 0 and audio 0 of 1 videos and 1 audios" },
        { "short tags", {}, dv::Tensor<int>({ 1 }, { 1 }), "1 text tags for 2 text tokens" },
    };
    for (const Case & c : cases) {
        std::string error;
        // One video, one audio and two text tokens: index 1 is the first one past either list, -1
        // means no index, and a single tag is one too few. A refusal is reported through the error
        // string together with a layout of no tokens, not by an exception.
        const PackedSequenceLayout L =
            build_layout_for_shapes(2, 1, 2, 2, 1, { { 2, 2, 1 } }, { 3 }, none, c.blocks, c.tags, 0.5f, 0.5f, &error);
        EXPECT_EQ(error, c.want) << c.name;
        EXPECT_EQ(L.tokens(), 0) << c.name;
    }
    std::string error;
    EXPECT_TRUE(curve_lookup({ 0.5f }, 1, &error).lower.empty());
    EXPECT_EQ(error, "an AdaLN curve table of 1 rows has no two rows to interpolate");
    // Cleared so that the next message is known to come from the second call.
    error.clear();
    // The finite 0.5 comes first on purpose: one bad timestep voids the whole lookup, with no
    // partial result left for the good one.
    EXPECT_TRUE(curve_lookup({ 0.5f, NAN }, 17, &error).lower.empty());
    EXPECT_EQ(error, "a timestep that is not finite has no place on the AdaLN curve");
}

// ---- layers and blocks -----------------------------------------------------

struct Loaded {
    dade_backend_t                         cpu = dv_backend_cpu_init();
    Config                                 config;
    std::unique_ptr<MiniMaxH3Transformer3DModel> model;
    std::unique_ptr<block_test::BlockRunner>     runner;

    Loaded() {
        // These sizes have to match the tensors stored in the fixture file. They also fix the
        // input shapes used below: x is 64 wide, temb 8 wide, and the rotary table has 3 axes x 4
        // frequencies = 12 matrices per token.
        config.hidden_size      = 64;
        config.heads            = 2;
        config.head_dim         = 32;
        config.ffn_hidden_size  = 96;
        config.time_embed_dim   = 8;
        config.adaln_curve_grid = 17;
        config.rope_freqs       = 4;
        config.num_layers       = 3;
        // The tests look up blocks.0 and blocks.1, so the range 0, 2 has to cover both.
        model  = std::make_unique<MiniMaxH3Transformer3DModel>(config, StageOwnership{ 0, 2, false, false, false, true });
        runner = std::make_unique<block_test::BlockRunner>(cpu);
        ModelLoader loader;
        // The file is opened first because init() takes the loader's tensor map, and load() then
        // fills the parameters that init() set up.
        EXPECT_TRUE(loader.init_from_file(fixture_path(), ""));
        runner->init(*model, loader.tensor_storage_map, "model.diffusion_model");
        EXPECT_TRUE(runner->load(loader));
    }
    // Members are destroyed after this body has run, so the runner is released by hand while the
    // backend it was built on still exists.
    ~Loaded() {
        runner.reset();
        dade_backend_free(cpu);
    }
    // The cast is unchecked: B must be the real type of the named block.
    template <class B> std::shared_ptr<B> child(const std::string & name) {
        return std::static_pointer_cast<B>(model->blocks[name]);
    }
    // (tokens, F) numpy rows -> [F, tokens].
    dade_tensor * input(const dv::Tensor<float> & t) { return runner->make_optional_input(t); }
    // Creates the tensor in the runner's compute context, so it is called from inside the lambda
    // given to run(). Both callers keep the vector outside that lambda, which keeps r.data() valid
    // until run() returns.
    dade_tensor * rows(const std::vector<int32_t> & r) {
        dade_tensor * t = dade_new_tensor_1d(runner->compute_ctx, DADE_TYPE_I32, int64_t(r.size()));
        runner->set_backend_tensor_data(t, r.data());
        return t;
    }
};

std::vector<int32_t> as_rows(const dv::Tensor<float> & t) {
    std::vector<int32_t> out;
    for (int64_t i = 0; i < t.numel(); ++i) {
        out.push_back(int32_t(t[i]));
    }
    return out;
}

TEST(MiniMaxH3Blocks, BlockAgreesWithSpanWiseNumpy) {
    Loaded     m;
    const auto cases = dv_test::reference_cases("minimax_h3_reference.py", "blocks '" + fixture_path() + "'");
    int        seen  = 0;
    std::map<std::string, dv::Tensor<float>> outs;
    for (const dv_test::RefCase & c : cases) {
        // The same script run also yields the feed-forward cases, which have another kind and are
        // tested separately.
        if (c.kind != "block") {
            continue;
        }
        ++seen;
        SCOPED_TRACE(c.words[0]);
        const std::vector<int32_t> rows = as_rows(c.tensor("rows"));
        // A copy, because the case is const and the table must be reshaped to one 2 x 2 matrix per
        // frequency and token.
        dv::Tensor<float>          rope = c.tensor("rope");
        const int64_t              n    = int64_t(rows.size());
        rope.reshape_({ 2, 2, 12, n });
        const auto got = m.runner->run([&](DADERunnerContext * ctx) {
            return m.child<TransformerBlock>("blocks.0")
                ->forward(ctx, m.input(c.tensor("x")), m.input(c.tensor("temb")), m.rows(rows), m.input(rope));
        });
        ASSERT_TRUE(got.has_value());
        outs[c.words[0]] = dv::Tensor<float>(c.tensor("out").shape(), got->values());
        EXPECT_TRUE(block_test::close_to(outs[c.words[0]], c.tensor("out"), 1e-4));
    }
    // Guards against the kind filter skipping everything, which would leave the loop with nothing
    // compared.
    EXPECT_EQ(seen, 3);
    // two adjacent spans of one row are one span
    EXPECT_TRUE(dv_test::same_tensor(outs["two_equal"], outs["one_row"]));
}

// The block's graph has the same nodes for 2 spans as for 300: the
// modulation is gathered per token, not cut per span.
TEST(MiniMaxH3Blocks, NodesDoNotGrowWithSpans) {
    Loaded            m;
    const int64_t     n = 600;
    // The second dimension of temb is two timesteps. Each supplies three modulation rows, hence
    // the row numbers 0 to 5 below.
    dv::Tensor<float> x({ 64, n }), temb({ 8, 2 }), rope({ 2, 2, 12, n });
    for (int64_t i = 0; i < x.numel(); ++i) {
        x[i] = std::sin(0.01f * float(i));
    }
    auto nodes = [&](int64_t spans) {
        std::vector<int32_t> rows(static_cast<size_t>(n));
        for (int64_t k = 0; k < n; ++k) {
            // Cuts the tokens into equal runs. For 2 spans, tokens 0 to 299 get row 0 and 300 to
            // 599 row 1. For 300 spans, each run is two tokens long and token 599 lands in span
            // 299, row 299 % 6 = 5.
            rows[size_t(k)] = int32_t((k * spans / n) % 6);
        }
        EXPECT_TRUE(m.runner
                        ->run([&](DADERunnerContext * ctx) {
                            return m.child<TransformerBlock>("blocks.0")
                                ->forward(ctx, m.input(x), m.input(temb), m.rows(rows), m.input(rope));
                        })
                        .has_value());
        // Read right after the run, since last_graph belongs to the latest one.
        return dade_graph_n_nodes(m.runner->last_graph);
    };
    EXPECT_EQ(nodes(2), nodes(300));
}

TEST(MiniMaxH3Blocks, FeedForwardAgreesWithNumpy) {
    Loaded     m;
    const auto cases = dv_test::reference_cases("minimax_h3_reference.py", "blocks '" + fixture_path() + "'");
    const dv_test::RefCase * c = block_test::find_case(cases, "mlp", "ten");
    ASSERT_NE(c, nullptr);
    auto mlp = m.child<TransformerBlock>("blocks.1")->blocks["mlp"];
    const auto got = m.runner->run([&](DADERunnerContext * ctx) {
        return std::static_pointer_cast<MLP>(mlp)->forward(ctx, m.input(c->tensor("x")));
    });
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(block_test::close_to(dv::Tensor<float>(c->tensor("out").shape(), got->values()), c->tensor("out"), 1e-5));
    // the process runs the form its environment asks for
    EXPECT_EQ(MLP::no_glu(), std::getenv("ZORV_H3_NO_GLU") != nullptr);
}

TEST(MiniMaxH3Layers, TokenPieces) {
    struct Case {
        int64_t  n;
        uint64_t row, max;
        int64_t  want;
    };
    // A result of 0 means no split. 10 tokens of 4 need 40, over the limit of 12, so pieces hold
    // 12 / 4 = 3 tokens. 3 tokens need exactly 12 and stay whole. A token of 16 exceeds the limit
    // by itself, so no piece size would fit and the answer is 0 as well.
    for (const Case & c : { Case{ 10, 4, 12, 3 }, Case{ 8, 4, 12, 3 }, Case{ 3, 4, 12, 0 }, Case{ 10, 16, 12, 0 },
                            Case{ 0, 4, 12, 0 }, Case{ 9, 4, 12, 3 } }) {
        EXPECT_EQ(tokens_per_piece_for(c.n, c.row, c.max), c.want) << c.n << " " << c.row << " " << c.max;
    }
    // forced pieces of 3, 3, 3 and 1 tokens against the unsplit layers
    Loaded                  m;
    const dv::Tensor<float> x = [] {
        dv::Tensor<float> t({ 64, 10 });
        for (int64_t i = 0; i < t.numel(); ++i) {
            t[i] = std::sin(0.37f * float(i));
        }
        return t;
    }();
    auto attn = std::static_pointer_cast<Attention>(m.child<TransformerBlock>("blocks.0")->blocks["attn"]);
    auto mlp  = std::static_pointer_cast<MLP>(m.child<TransformerBlock>("blocks.0")->blocks["mlp"]);
    // forced_piece stays on the shared layer objects between runs, so each call sets it on both,
    // and 0 restores the unsplit form. Joining the two outputs lets one run check both layers.
    auto both = [&](int64_t piece) {
        attn->forced_piece = piece;
        mlp->forced_piece  = piece;
        const auto got     = m.runner->run([&](DADERunnerContext * ctx) {
            return dade_concat(ctx->dade_ctx, attn->forward(ctx, m.input(x), nullptr),
                               mlp->forward(ctx, m.input(x)), 0);
        });
        EXPECT_TRUE(got.has_value());
        // An empty tensor keeps a failed run from dereferencing nothing; the failure is already
        // recorded above.
        return got.value_or(dv::Tensor<float>());
    };
    const dv::Tensor<float> whole = both(0), pieces = both(3);
    EXPECT_TRUE(block_test::close_to(pieces, whole, 1e-6));
}

TEST(MiniMaxH3Layers, PartialRotaryLeavesTheRestUntouched) {
    dade_backend_t          cpu = dv_backend_cpu_init();
    block_test::BlockRunner runner(cpu);
    // P = 3 axes x 16 frequencies = 48 pairs, which rotate 2 x 48 = 96 of the 128 dimensions and
    // leave 96 to 127 alone.
    const int64_t           D = 128, heads = 2, N = 3, P = 48;
    dv::Tensor<float>       x({ D, heads, N, 1 });
    for (int64_t i = 0; i < x.numel(); ++i) {
        x[i] = std::cos(0.11f * float(i)) + 0.25f;
    }
    std::vector<float> inv(16), pos = { 0, 0, 0, 3, 5, -7, 10, 2.5f, 40 };
    for (size_t j = 0; j < inv.size(); ++j) {
        inv[j] = 1.0f / float(j + 1);
    }
    dv::Tensor<float> rope({ 2, 2, P, N }, host_rope_table(inv, pos));
    const auto        got = runner.run(
        [&](DADERunnerContext * ctx) { return apply_partial_rope(ctx, runner.make_optional_input(x), runner.make_optional_input(rope)); });
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->numel(), D * N * heads);
    const float * g = got->data();  // [D, N, heads]
    for (int64_t h = 0; h < heads; ++h) {
        for (int64_t t = 0; t < N; ++t) {
            // The input is ordered [D, heads, N] and the output [D, N, heads], so the two offsets
            // differ. For head 1, token 0 the input starts at 1 x 128 = 128 and the output at 3 x
            // 128 = 384.
            const float * in  = x.data() + (t * heads + h) * D;
            const float * out = g + (h * N + t) * D;
            for (int64_t j = 0; j < P; ++j) {
                // Each axis owns 16 consecutive pairs. For j = 20 and token 1 the frequency is
                // inv[4] = 0.2 and the axis is 1, with pos[4] = 5, so the angle is 1.0. Its
                // partner is dimension 20 + 48 = 68, not the neighbouring one.
                const float ang = inv[size_t(j % 16)] * pos[size_t(3 * t + j / 16)];
                const double c = std::cos(double(ang)), s = std::sin(double(ang));
                EXPECT_NEAR(out[j], in[j] * c - in[j + P] * s, 1e-5) << h << " " << t << " " << j;
                EXPECT_NEAR(out[j + P], in[j] * s + in[j + P] * c, 1e-5) << h << " " << t << " " << j;
            }
            for (int64_t j = 2 * P; j < D; ++j) {
                EXPECT_EQ(out[j], in[j]) << "dimension " << j << " passes unchanged";
            }
            // Exact equality holds here because cos 0 = 1 and sin 0 = 0 introduce no rounding. All
            // 128 dimensions are checked, the rotated ones included.
            if (t == 0) {  // position (0, 0, 0): the identity
                for (int64_t j = 0; j < D; ++j) {
                    EXPECT_EQ(out[j], in[j]);
                }
            }
        }
    }
    dade_backend_free(cpu);
}

} // namespace minimax_h3_test
