// The session base on the CPU backend, the request helpers, and graph
// capacity selection in every mode against a fake adapter that records
// each prepare_capacity call. Expected capacities are written out per case.
#include "framework/runtime/graph_capacity.h"
#include "framework/runtime/session_base.h"

#include "audio_test_util.h"

#include <gtest/gtest.h>

#include <functional>

namespace test_runtime_session {

using namespace engine::runtime;
using audio_test::error_message;

namespace {

// canonical(n) = n rounded up to a multiple of 100 (huge n unchanged), so
// the tests can tell a canonical capacity from a prepared one.
struct FakeAdapter : IGraphCapacityAdapter {
    // None of 50, 128 or the prepared sizes 64 and 256 is a multiple of 100, so a result tells
    // which source it came from: the base, the fixed size, an existing graph or the canonical
    // rounding.
    int64_t base = 50;
    int64_t fixed = 128;
    std::vector<int64_t> prepared;
    mutable std::vector<int64_t> canonical_asked;
    std::vector<int64_t> prepared_calls;
    int64_t base_capacity() const override { return base; }
    int64_t fixed_capacity() const override { return fixed; }
    int64_t canonical_capacity_for_request(int64_t n) const override {
        canonical_asked.push_back(n);
        // 65 becomes 164 / 100 * 100 = 100, and 130 becomes 200. Above one million the value
        // passes through, because adding 99 to a request near the int64 maximum would overflow.
        return n > 1000000 ? n : (n + 99) / 100 * 100;
    }
    std::vector<int64_t> prepared_capacities() const override { return prepared; }
    // Only records the call; the prepared list stays as the case set it, so a prepared capacity
    // does not become visible to the controller afterwards.
    void prepare_capacity(int64_t c) override { prepared_calls.push_back(c); }
};

}  // namespace

// Runs each case through select_capacity_for_run and then ensure_prepared on one fresh adapter.
// Both reuse a prepared graph that fits; they differ for a request of zero or less, which select
// refuses and ensure replaces by a default size.
TEST(GraphCapacity, Modes) {
    using M = GraphCapacityMode;
    struct Case {
        const char * name;
        M mode;
        // May be unsorted and hold duplicates: {256, 64, 256} with request 100 still gives 256.
        // Fit is judged on the raw request, so 250 reuses 256 although its canonical capacity
        // would be 300.
        std::vector<int64_t> prepared;
        // Zero or a negative number stands for an unknown size. Here ensure_prepared then takes
        // the base 50 in tiered mode, the largest prepared size in grow mode (64 out of {64, 32},
        // or 50 if there is none), and 128 in fixed mode.
        int64_t request;
        // In double mode the request is doubled before the canonical rounding: 65 gives 130, then
        // 200. 4611686018427387904 is 2^62, whose double no longer fits in int64; one less doubles
        // to 2^63 - 2, which still does.
        std::string select;    // capacity, or the message
        std::string ensure;    // capacity, or the message
        // Empty when the chosen capacity is already prepared or when the call throws.
        std::vector<int64_t> prepares;  // prepare_capacity calls of ensure_prepared
    } cases[] = {
        {"tiered fits a tier", M::Tiered, {256, 64, 256}, 100, "256", "256", {}},
        {"tiered exact", M::Tiered, {64, 256}, 64, "64", "64", {}},
        {"tiered beyond", M::Tiered, {64, 256}, 300, "300", "300", {300}},
        {"tiered beyond but prepared", M::Tiered, {64, 256}, 250, "256", "256", {}},
        {"tiered unknown", M::Tiered, {64}, 0, "graph capacity request size must be positive", "50", {50}},
        {"grow fits", M::Grow, {64}, 32, "64", "64", {}},
        {"grow beyond", M::Grow, {64}, 65, "100", "100", {100}},
        {"grow unknown none prepared", M::Grow, {}, 0, "graph capacity request size must be positive", "50", {50}},
        {"grow unknown prepared", M::Grow, {64, 32}, -1, "graph capacity request size must be positive", "64", {}},
        {"double beyond", M::Double, {64}, 65, "200", "200", {200}},
        {"double fits", M::Double, {64}, 64, "64", "64", {}},
        {"double overflow", M::Double, {64}, 4611686018427387904, "graph capacity request size is too large to double",
         "graph capacity request size is too large to double", {}},
        {"double largest doublable", M::Double, {}, 4611686018427387903, "9223372036854775806",
         "9223372036854775806", {9223372036854775806}},
        {"fixed fits", M::Fixed, {}, 128, "128", "128", {128}},
        {"fixed exceeded", M::Fixed, {128}, 129, "request exceeds fixed graph capacity",
         "request exceeds fixed graph capacity", {}},
        {"fixed unknown", M::Fixed, {128}, 0, "graph capacity request size must be positive", "128", {}},
        {"unsupported", M::Unsupported, {64}, 10, "graph capacity mode is unsupported",
         "graph capacity mode is unsupported", {}},
        {"unsupported unknown", M::Unsupported, {64}, 0, "graph capacity request size must be positive",
         "graph capacity mode is unsupported", {}},
    };
    for (const Case & c : cases) {
        FakeAdapter a;
        a.prepared = c.prepared;
        const GraphCapacityController controller(c.mode);
        EXPECT_EQ(controller.mode(), c.mode);
        std::string got;
        try {
            got = std::to_string(controller.select_capacity_for_run(a, c.request));
        } catch (const std::runtime_error & e) {
            // The message goes into the same string as a capacity, so one column covers both
            // outcomes. An exception that is not a runtime_error is not caught here and fails the
            // test.
            got = e.what();
        }
        EXPECT_EQ(got, c.select) << c.name;
        // Selection alone must not build anything. This has to be checked before ensure_prepared
        // runs on the same adapter, and it also means the later comparison sees the calls of
        // ensure_prepared only.
        EXPECT_TRUE(a.prepared_calls.empty()) << c.name;
        try {
            got = std::to_string(controller.ensure_prepared(a, c.request));
        } catch (const std::runtime_error & e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.ensure) << c.name;
        EXPECT_EQ(a.prepared_calls, c.prepares) << c.name;
    }
}

// A default that the adapter itself supplies is checked too, with separate messages for the fixed
// size and for the other choices.
TEST(GraphCapacity, NonPositiveChoicesAreRefused) {
    FakeAdapter a;
    a.fixed = 0;
    EXPECT_EQ(error_message([&] { GraphCapacityController(GraphCapacityMode::Fixed).ensure_prepared(a, 0); }),
              "fixed graph capacity must be positive");
    a.base = 0;
    // Nothing is prepared and the size is unknown, so tiered mode falls back to the base, which is
    // now 0.
    EXPECT_EQ(error_message([&] { GraphCapacityController(GraphCapacityMode::Tiered).ensure_prepared(a, 0); }),
              "graph capacity selection must be positive");
    // Covers both refusals above: the check comes before prepare_capacity is called.
    EXPECT_TRUE(a.prepared_calls.empty());
}

TEST(GraphCapacity, DiscreteAdapter) {
    std::vector<int64_t> prepared_calls;
    // The list is given unsorted and with a duplicate. The second argument reports what is
    // prepared (nothing here), the third does the preparing. Base and fixed capacity are both the
    // smallest entry, 128.
    DiscreteGraphCapacityAdapter d({512, 128, 128, 256}, [] { return std::vector<int64_t>{}; },
                                   [&](int64_t c) { prepared_calls.push_back(c); });
    EXPECT_EQ(d.base_capacity(), 128);
    EXPECT_EQ(d.fixed_capacity(), 128);
    // A request is rounded up to the next configured size, 200 to 256, and an exact match such as
    // 512 stays as it is.
    EXPECT_EQ(d.canonical_capacity_for_request(200), 256);
    EXPECT_EQ(d.canonical_capacity_for_request(512), 512);
    EXPECT_EQ(error_message([&] { d.canonical_capacity_for_request(600); }), "request exceeds configured graph capacity");
    EXPECT_EQ(error_message([&] { d.canonical_capacity_for_request(0); }), "graph capacity request size must be positive");
    // Preparing does no rounding: 200 is refused here although a request of 200 maps to 256.
    EXPECT_EQ(error_message([&] { d.prepare_capacity(200); }), "selected graph capacity is not configured");
    d.prepare_capacity(256);
    // A single entry shows that the refused 200 never reached the callback.
    EXPECT_EQ(prepared_calls, std::vector<int64_t>{256});
    // Through the controller: tiered over nothing prepared takes the tier.
    EXPECT_EQ(GraphCapacityController(GraphCapacityMode::Tiered).ensure_prepared(d, 130), 256);
    // The list is checked on construction, and the empty callbacks do not matter for that.
    EXPECT_EQ(error_message([] { DiscreteGraphCapacityAdapter({}, {}, {}); }),
              "discrete graph capacity list must not be empty");
    EXPECT_EQ(error_message([] { DiscreteGraphCapacityAdapter({0, 4}, {}, {}); }),
              "discrete graph capacities must be positive");
    // Empty callbacks are accepted on construction; one that is missing shows only when it is
    // needed, as std::bad_function_call.
    MappedGraphCapacityAdapter mapped(1, 2, {}, {}, {});
    EXPECT_THROW(mapped.canonical_capacity_for_request(3), std::bad_function_call);
}

TEST(GraphCapacity, ModeNames) {
    SessionOptions options;
    EXPECT_EQ(resolve_graph_capacity_mode(options, GraphCapacityMode::Grow), GraphCapacityMode::Grow);
    options.options["graph_capacity_mode"] = "";
    EXPECT_EQ(resolve_graph_capacity_mode(options, GraphCapacityMode::Grow), GraphCapacityMode::Grow);
    options.options["graph_capacity_mode"] = "Tiered";
    // Names are matched case-sensitively, so "Tiered" is refused rather than replaced by the
    // default.
    EXPECT_EQ(error_message([&] { resolve_graph_capacity_mode(options, GraphCapacityMode::Grow); }),
              "unsupported graph capacity mode: Tiered");
    // The invalid "Tiered" entry stays in the options. The lookup below passes its own key list,
    // and that it does not throw shows that such a list replaces the default key.
    options.options["a"] = "double";
    options.options["b"] = "fixed";
    // Later keys are not compared with the first.
    EXPECT_EQ(resolve_graph_capacity_mode(options, GraphCapacityMode::Grow, {"missing", "a", "b"}),
              GraphCapacityMode::Double);
    for (const char * name : {"fixed", "tiered", "grow", "double", "unsupported"}) {
        EXPECT_EQ(to_string(parse_graph_capacity_mode(name)), name);
    }
    // 9 matches no enumerator. Its text "unknown" differs from "unsupported", which is a real mode
    // with a name that parses.
    EXPECT_EQ(to_string(static_cast<GraphCapacityMode>(9)), "unknown");
}

TEST(SessionBase, OnTheCpuBackend) {
    SessionOptions options;
    options.options["k"] = "v";
    RuntimeSessionBase base(options);
    EXPECT_NE(base.execution_context().backend(), nullptr);
    EXPECT_EQ(base.options().options.at("k"), "v");
    EXPECT_TRUE(base.artifacts().empty() && base.cache().empty() && base.workspace().f32.empty());
    // The caller's text is appended to the message as given.
    EXPECT_EQ(error_message([&] { base.require_prepared("Silero VAD run()"); }),
              "session prepare() must be called before Silero VAD run()");
    base.mark_prepared();
    // Passes by not throwing, since the session is now marked as prepared.
    base.require_prepared("run()");
    {
        // The named variable keeps the returned object alive until the closing brace; an unnamed
        // temporary would be destroyed at once.
        auto timer = base.profile(engine::debug::LogLevel::info, "test", "scope");
    }
    base.trace(engine::debug::LogLevel::debug, "test", "message");
}

TEST(SessionHelpers, PreparationRequests) {
    TaskRequest r;
    // Without input audio the optional stays empty instead of holding a zeroed format.
    EXPECT_FALSE(build_preparation_request(r).audio.has_value());
    r.audio_input = AudioBuffer{16000, 2, std::vector<float>(10, 0.0f)};
    r.text_input = Transcript{"hi", "en"};
    r.options["seed"] = "1";
    r.list_options["l"] = {"a"};
    const SessionPreparationRequest p = build_preparation_request(r);
    ASSERT_TRUE(p.audio.has_value());
    EXPECT_EQ(p.audio->sample_rate, 16000);
    EXPECT_EQ(p.audio->channels, 2);
    // Counts the stored floats over both channels, not the 5 frames they form.
    EXPECT_EQ(p.audio->sample_count, 10);
    EXPECT_EQ(p.text->language, "en");
    EXPECT_EQ(p.options.at("seed"), "1");
    EXPECT_EQ(p.list_options.at("l"), std::vector<std::string>{"a"});
    const SessionPreparationRequest only_audio = build_preparation_request(*r.audio_input);
    EXPECT_EQ(only_audio.audio->sample_count, 10);
    EXPECT_FALSE(only_audio.text.has_value());
}

TEST(SessionHelpers, ChunkTextRequest) {
    TaskRequest r;
    r.options["seed"] = "7";
    // A request without text, or with only blanks, comes back as a single part even at a limit of
    // 1, so callers get something to run.
    EXPECT_EQ(chunk_text_request(r, 1).size(), 1u);
    r.text_input = Transcript{"   ", "de"};
    EXPECT_EQ(chunk_text_request(r, 1).size(), 1u);
    r.text_input = Transcript{"aa bb, cc. dd ee", "de"};
    // The cut falls after the comma and drops the blank there: "aa bb," has 6 characters and "cc.
    // dd ee" has 9. Language and options are carried over to the parts.
    const std::vector<TaskRequest> parts = chunk_text_request(r, 10);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].text_input->text, "aa bb,");
    EXPECT_EQ(parts[1].text_input->text, "cc. dd ee");
    EXPECT_EQ(parts[1].text_input->language, "de");
    EXPECT_EQ(parts[1].options.at("seed"), "7");
    // With a limit of 5 the first part ends before the comma, which would be the sixth character.
    EXPECT_EQ(chunk_text_request(r, 5, engine::text::TextChunkMode::Japanese)[0].text_input->text, "aa bb");
}

TEST(SessionHelpers, AppendAudioAndArtifacts) {
    AudioBuffer dst;
    // An empty default buffer takes over the format of the first audio appended to it; after that
    // the format is fixed.
    append_audio_buffer(dst, AudioBuffer{16000, 1, {1.0f, 2.0f}});
    EXPECT_EQ(dst.sample_rate, 16000);
    EXPECT_EQ(dst.channels, 1);
    append_audio_buffer(dst, AudioBuffer{16000, 1, {3.0f}});
    EXPECT_EQ(dst.samples, (std::vector<float>{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(error_message([&] { append_audio_buffer(dst, AudioBuffer{44100, 1, {9.0f}}); }),
              "audio append requires matching audio format");
    EXPECT_EQ(error_message([&] { append_audio_buffer(dst, AudioBuffer{16000, 2, {9.0f}}); }),
              "audio append requires matching audio format");
    // A rate of 0 also differs from 16000, so this message shows that the source is validated
    // before the formats are compared.
    EXPECT_EQ(error_message([&] { append_audio_buffer(dst, AudioBuffer{0, 1, {9.0f}}); }),
              "audio append requires valid source format");
    // Each refused append carried one sample, so a size of 3 shows that none of them changed the
    // target.
    EXPECT_EQ(dst.samples.size(), 3u);

    const VoiceArtifact a = make_text_artifact(ArtifactKind::Custom, "id", "héllo", {{"mime", "text/plain"}});
    EXPECT_EQ(a.kind, ArtifactKind::Custom);
    // The payload holds the bytes of the text, with the accented letter as a multi-byte sequence,
    // and must come back unchanged.
    EXPECT_EQ(std::string(a.payload.begin(), a.payload.end()), "héllo");
    EXPECT_EQ(a.metadata.at("mime"), "text/plain");
}

}  // namespace test_runtime_session
