// The token samplers: 1,000 seeded cases of logits (ties, infinities and
// NaN among them), history, window and settings give the same token, or
// the same refusal, as the Python port in doz2_reference.py, which has its
// own MT19937 (checked against the standard's 10,000th output of seed
// 5489); the generator's next output after each step shows that a draw
// takes exactly two outputs and a refusal none. Then the worked examples
// and every message of the samplers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <set>

#include "audio_test_util.h"
#include "models/doz2/doz2_sampler.h"

namespace test_doz2_sampler {

using namespace engine::models::doz2;
using audio_test::error_message;
using audio_test::ScratchDir;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Hexadecimal floats carry the exact value, so the Python side reads back what the sampler gets; a
// decimal form could round and turn a tie into a difference. The widening to double is exact,
// negative zero keeps its sign, and infinities and NaN come out as words.
std::string hexf(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", double(v));
    return buf;
}

// Input of one sampler call. The generator itself is not stored, just its seed, so that both
// implementations can start from the same state.
struct Case {
    bool semantic = false;
    uint32_t seed = 0;
    std::vector<float> logits;
    std::vector<int32_t> history;
    Doz2ArSamplingWindow window;
};

// Requires a non-empty list: with size 0 the upper bound would wrap to the largest size_t. The
// result refers into the list, so with the temporaries passed below it has to be copied within the
// same statement, as the assignments do.
template <typename T> const T & pick(std::mt19937 & rng, const std::vector<T> & from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
}

// Draws one case from the generator shared by the whole table. The number and order of draws here
// shape the later cases too, so an added or moved draw changes the table from that point on.
Case full_case(std::mt19937 & rng) {
    Case c;
    c.seed = rng();
    // Mostly small vectors, where ties and cuts are frequent; some past the
    // sampler's 64-entry blocks.
    const bool large = std::uniform_int_distribution<int>(0, 9)(rng) == 0;
    const int n = large ? std::uniform_int_distribution<int>(64, 700)(rng)
                        : std::uniform_int_distribution<int>(1, 40)(rng);
    // Few distinct values make equal logits common. 2.0 is listed twice and so comes up twice as
    // often, and 0.0 and -0.0 compare equal while differing in sign.
    const std::vector<float> tied = {-3.0f, -1.0f, 0.0f, -0.0f, 0.5f, 1.0f, 2.0f, 2.0f, 3.0f};
    std::normal_distribution<float> normal(0.0f, 2.0f);
    std::uniform_int_distribution<int> percent(0, 99);
    for (int i = 0; i < n; ++i) {
        const int r = percent(rng);
        // Out of 100 values of r, 40 take a tied value, 54 a normal one, and 2 each give minus
        // infinity, plus infinity and NaN.
        c.logits.push_back(r < 40 ? pick(rng, tied) : r < 94 ? normal(rng) : r < 96 ? -kInf : r < 98 ? kInf : kNaN);
    }
    const int h = std::uniform_int_distribution<int>(0, 10)(rng);
    // Ids run from -2 to n + 2, so some lie outside the logits and the penalty has to skip them.
    for (int i = 0; i < h; ++i) c.history.push_back(std::uniform_int_distribution<int>(-2, n + 2)(rng));
    Doz2ArSamplingWindow & w = c.window;
    // Begin is at most n / 2, which leaves room for a non-empty window: n = 1 gives 0 to 1, and n
    // = 2 with begin 1 gives 1 to 2. The end is exclusive, hence n is allowed.
    w.token_begin = std::uniform_int_distribution<int>(0, n / 2)(rng);
    w.token_end = std::uniform_int_distribution<int>(w.token_begin + 1, n)(rng);
    // The stop token may fall inside the window or outside it; both arrangements have to agree
    // with the port.
    w.stop_token = std::uniform_int_distribution<int>(0, n - 1)(rng);
    w.min_tokens = std::uniform_int_distribution<int>(0, 8)(rng);
    if (percent(rng) < 3) w.token_end = n + 1;  // refused
    Doz2SamplingConfig & s = w.sampling;
    // Zero is refused outright. 1e-45f is a subnormal by which even a small logit overflows when
    // divided, while 1e-30f still leaves finite scores for logits of this size.
    s.temperature = pick(rng, std::vector<float>{1.0f, 0.7f, 0.3f, 2.0f, 1e-3f, 5.0f, 1e-30f, 1e-45f, 0.0f});
    // 1.5 lies outside [0, 1] and is there to be refused; 0 is valid and narrows the choice to one
    // token.
    s.top_p = pick(rng, std::vector<float>{1.0f, 0.95f, 0.9f, 0.5f, 0.0f, 0.2f, 1.5f});
    s.top_k = pick(rng, std::vector<int64_t>{0, -1, 1, 2, 3, 5, 100, int64_t(1) << 62});
    s.repetition_penalty = pick(rng, std::vector<float>{1.0f, 1.2f, 1.005f, 0.8f, 2.0f});
    s.penalty_window = pick(rng, std::vector<int64_t>{1, 3, 50, 0, -5});
    return c;
}

// The logits use the compact layout, while the history and window hold full token ids. The
// repetition settings are not drawn: they keep their defaults, which case_text writes out for the
// Python side.
Case semantic_case(std::mt19937 & rng) {
    Case c;
    c.semantic = true;
    c.seed = rng();
    std::normal_distribution<float> normal(0.0f, 3.0f);
    c.logits.resize(size_t(kDoz2CompactSemanticLogits));
    // Rounds to quarters, for example 1.13 to 4.52, then 5, then 1.25.
    for (float & v : c.logits) v = std::round(normal(rng) * 4.0f) / 4.0f;  // many ties
    c.logits[0] = 9.0f;                                                    // the stop token leads
    for (int i = 0; i < 30; ++i) {
        c.history.push_back(std::uniform_int_distribution<int>(151840, 184630)(rng));
    }
    c.window = {kDoz2SemanticFirstToken, kDoz2SemanticEndToken, kDoz2SemanticStopToken, 0, 0, {}};
    // The history has 30 tokens, so a minimum up to 30 lets the leading stop token take part and a
    // larger one bars it. The range 0 to 60 reaches both sides.
    c.window.min_tokens = std::uniform_int_distribution<int>(0, 60)(rng);
    c.window.sampling.top_k = pick(rng, std::vector<int64_t>{100, 0, 7});
    c.window.sampling.top_p = pick(rng, std::vector<float>{0.95f, 1.0f});
    c.window.sampling.temperature = pick(rng, std::vector<float>{1.0f, 0.8f});
    return c;
}

// The token or the message, and the generator's next output.
std::string run(Case c, Doz2SamplerScratch & scratch) {
    // A fresh generator per case keeps the result independent of the draws of earlier cases; just
    // the scratch is carried over.
    std::mt19937 rng(c.seed);
    std::string out;
    try {
        // The sampler applies the repetition penalty to the logits in place. The case is taken by
        // value, so the caller's copy stays intact for the failure text.
        const int32_t t = c.semantic ? sample_semantic_token(c.logits, c.history, c.window, rng, scratch)
                                     : sample_token(c.logits, c.history, c.window, rng, scratch);
        out = "token " + std::to_string(t);
    } catch (const std::runtime_error & e) {
        // A refusal is an outcome to compare, message included. Exceptions that are not a
        // runtime_error pass through and fail the test.
        out = std::string("error ") + e.what();
    }
    // Taken after a refusal as well, so a sampler that drew before refusing would show up as a
    // different number.
    return out + " next " + std::to_string(rng());
}

// Writes three lines per case: the settings, the logits and the history. The order of the settings
// is a contract with the reader in doz2_reference.py, so both have to change together. An empty
// history leaves the bare word.
std::string case_text(const Case & c) {
    const Doz2ArSamplingWindow & w = c.window;
    const Doz2SamplingConfig & s = w.sampling;
    std::string t = std::string("case ") + (c.semantic ? "semantic" : "full") + " " + std::to_string(c.seed) + " " +
                    hexf(s.temperature) + " " + hexf(s.top_p) + " " + std::to_string(s.top_k) + " " +
                    hexf(s.repetition_penalty) + " " + std::to_string(s.penalty_window) + " " +
                    std::to_string(w.min_tokens) + " " + std::to_string(w.token_begin) + " " +
                    std::to_string(w.token_end) + " " + std::to_string(w.stop_token) + "\nlogits";
    for (float v : c.logits) t += " " + hexf(v);
    t += "\nhistory";
    for (int32_t h : c.history) t += " " + std::to_string(h);
    return t + "\n";
}

// Builds a window for the hand-written cases. The penalty span stays at its default, and a penalty
// of 1 leaves the logits as they are.
Doz2ArSamplingWindow window_of(int32_t begin, int32_t end, int32_t stop, int64_t min_tokens, float t, float p,
                               int64_t k, float penalty = 1.0f) {
    Doz2ArSamplingWindow w{begin, end, stop, min_tokens, 100, {}};
    w.sampling.temperature = t;
    w.sampling.top_p = p;
    w.sampling.top_k = k;
    w.sampling.repetition_penalty = penalty;
    return w;
}

}  // namespace

TEST(Doz2Sampler, ReferenceGeneratorIsMt19937) {
    const std::string out = audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + AUDIO_MODELS_TESTS_DIR +
                                                    "/doz2_reference.py mt");
    EXPECT_EQ(out, "4123659995\n");
    std::mt19937 rng(5489);
    // Skips 9,999 outputs, so that the next one is the 10,000th.
    rng.discard(9999);
    EXPECT_EQ(rng(), 4123659995u);
}

// Writes the whole table to one file, lets Python answer it in a single process with one line per
// case, then replays the cases here and compares the lines as text.
TEST(Doz2Sampler, MatchesThePythonPort) {
    std::mt19937 rng(1460);
    std::vector<Case> cases;
    // Indices 99, 199 and so on are semantic, which makes 10 of the 1,000; their logit vectors are
    // far larger than the others.
    for (int i = 0; i < 1000; ++i) cases.push_back(i % 100 == 99 ? semantic_case(rng) : full_case(rng));
    std::string text;
    for (const Case & c : cases) text += case_text(c);
    ScratchDir dir;
    audio_test::write_bytes(dir / "cases.txt", text);
    const auto expected = audio_test::split_lines(audio_test::run_command(
        std::string(RUNTIME_PYTHON) + " " + AUDIO_MODELS_TESTS_DIR + "/doz2_reference.py sample '" +
        (dir / "cases.txt").native() + "'"));
    // Fatal, because the loop below indexes the expected lines by case number.
    ASSERT_EQ(expected.size(), cases.size());
    // One scratch for every case, as one generation call reuses it.
    Doz2SamplerScratch scratch;
    int drawn = 0, refused = 0, mismatches = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string got = run(cases[i], scratch);
        (got.rfind("token", 0) == 0 ? drawn : refused)++;
        // The count rises on each difference, but the details are printed for the first five, so a
        // broad breakage stays readable.
        if (got != expected[i] && ++mismatches <= 5) {
            ADD_FAILURE() << "case " << i << "\n  ours:      " << got << "\n  reference: " << expected[i] << "\n"
                          << case_text(cases[i]).substr(0, 400);
        }
    }
    EXPECT_EQ(mismatches, 0);
    // The table exercises both outcomes in earnest.
    EXPECT_GT(drawn, 600);
    // A zero temperature alone is expected in about 110 of the 990 full cases, so falling to 50
    // would mean that the table had lost its refusals.
    EXPECT_GT(refused, 50);
}

TEST(Doz2Sampler, WorkedExamples) {
    Doz2SamplerScratch scratch;
    std::mt19937 rng(7);
    // Top-k ties: k = 2 over logits 3, 3 at indices 1, 2 of the first range
    // and 3 at index 0 of the second keeps {0, 2}; with p = 1 they are
    // drawn in index order, so both appear and nothing else.
    {
        // The two survivors have equal weight, so the chance that 200 draws miss one of them is
        // negligible.
        const std::vector<float> logits = {3.0f, 3.0f, 3.0f};
        Doz2SamplingConfig s;
        s.temperature = 1.0f;
        s.top_p = 1.0f;
        s.top_k = 2;
        std::set<int32_t> seen;
        for (int i = 0; i < 200; ++i) {
            seen.insert(sample_from_allowed_ranges(logits, {Doz2SamplerRange{1, 3}, Doz2SamplerRange{0, 1}}, s, rng,
                                                   scratch, "t"));
        }
        EXPECT_EQ(seen, (std::set<int32_t>{0, 2}));
    }
    // top_p = 0 keeps the highest score, the highest index among equals.
    {
        std::vector<float> logits = {1.0f, 4.0f, 2.0f, 4.0f, -1.0f, 0.0f};
        // There are at most six candidates here, so k = 10 cuts nothing, and k = 0 means no cut.
        // Both have to reach the same answer.
        for (int64_t k : {0, 10}) {
            const auto w = window_of(0, 5, 5, 0, 0.5f, 0.0f, k);
            for (int i = 0; i < 20; ++i) EXPECT_EQ(sample_token(logits, {}, w, rng, scratch), 3) << k;
        }
    }
    // The stop token is never drawn below min_tokens, even when it leads.
    {
        // The history length is compared with min_tokens = 4: three tokens bar the stop token, and
        // four admit it.
        const auto w = window_of(0, 3, 5, 4, 1.0f, 1.0f, 0);
        for (int i = 0; i < 200; ++i) {
            std::vector<float> logits = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 50.0f};
            EXPECT_NE(sample_token(logits, {1, 2, 1}, w, rng, scratch), 5);
        }
        std::vector<float> logits = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 50.0f};
        // At a lead of 50 each of the three rivals weighs about 2e-22 of the stop token, so the
        // draw is certain in practice.
        EXPECT_EQ(sample_token(logits, {1, 2, 1, 0}, w, rng, scratch), 5);
    }
    // A single candidate is certain and still takes two outputs.
    {
        std::mt19937 a(11), b(11);
        std::vector<float> logits = {kNaN, 2.0f, -kInf};
        EXPECT_EQ(sample_token(logits, {}, window_of(0, 3, 0, 9, 1.0f, 0.9f, 5), a, scratch), 1);
        // Twin generators from one seed: if the sampler took one output or three instead of two,
        // the next values would differ.
        b.discard(2);
        EXPECT_EQ(a(), b());
    }
    // A token three times in the penalty span is penalised three times; a
    // token outside the vocabulary is ignored.
    {
        std::vector<float> logits = {8.0f, -1.0f, 0.0f};
        // A penalty of 2 halves a positive logit and doubles a negative one. Token 0 occurs three
        // times, so 8 goes to 4, 2 and 1; token 1 occurs once, so -1 becomes -2.
        const auto w = window_of(0, 3, 0, 0, 1.0f, 1.0f, 0, 2.0f);
        sample_token(logits, {0, 1, 0, 7, -1, 0}, w, rng, scratch);
        EXPECT_EQ(logits, (std::vector<float>{1.0f, -2.0f, 0.0f}));
        std::vector<float> window_logits = {8.0f, -1.0f, 0.0f};
        Doz2ArSamplingWindow two = w;
        // The span is now the last two entries, 0 and 1, so 8 is halved just once.
        two.sampling.penalty_window = 2;
        sample_token(window_logits, {0, 1, 0, 1}, two, rng, scratch);
        EXPECT_EQ(window_logits, (std::vector<float>{4.0f, -2.0f, 0.0f}));
    }
    // Semantic: with p = 1 and k = 0 every code then the stop token take
    // part; the result is a token id.
    {
        // Index 5 is the sole finite logit and maps to id 151857, so the compact index is offset
        // by 151852. Index 0 does not follow that rule: it is the stop token, as the second vector
        // shows.
        std::vector<float> logits(size_t(kDoz2CompactSemanticLogits), -kInf);
        logits[5] = 1.0f;
        const Doz2ArSamplingWindow w = window_of(kDoz2SemanticFirstToken, kDoz2SemanticEndToken,
                                                 kDoz2SemanticStopToken, 0, 1.0f, 1.0f, 0);
        EXPECT_EQ(sample_semantic_token(logits, {}, w, rng, scratch), 151857);
        std::vector<float> stop_only(size_t(kDoz2CompactSemanticLogits), -kInf);
        stop_only[0] = 0.0f;
        EXPECT_EQ(sample_semantic_token(stop_only, {}, w, rng, scratch), kDoz2SemanticStopToken);
    }
}

TEST(Doz2Sampler, HugeTopKDoesNotAllocateForIt) {
    Doz2SamplerScratch scratch;
    std::mt19937 rng(3);
    std::vector<float> logits(184704);
    for (size_t i = 0; i < logits.size(); ++i) logits[i] = float(i % 97) * 0.01f;
    auto w = window_of(0, 151643, 151848, 0, 1.0f, 0.95f, int64_t(1) << 62);
    EXPECT_GE(sample_token(logits, {}, w, rng, scratch), 0);
    // The window holds 151,643 tokens and the stop token lies outside it, which makes 151,644
    // candidates. The scratch may hold that many entries but must not be sized from k.
    EXPECT_LE(scratch.heap.capacity(), 151644u);
}

TEST(Doz2Sampler, Refusals) {
    Doz2SamplerScratch scratch;
    struct Case {
        const char * name;
        bool semantic;
        std::vector<float> logits;
        Doz2ArSamplingWindow window;
        std::string message;
    };
    const std::vector<float> three = {1.0f, 2.0f, 3.0f};
    const std::vector<float> compact(size_t(kDoz2CompactSemanticLogits), 0.0f);
    // A window the semantic sampler accepts, so that a refusal comes from the temperature, the
    // top_p or the size of the logits.
    const auto semantic = [](float t, float p) {
        return window_of(kDoz2SemanticFirstToken, kDoz2SemanticEndToken, kDoz2SemanticStopToken, 0, t, p, 0);
    };
    // The overflow row divides by the smallest subnormal, about 1.4e-45: a logit of 3 becomes
    // roughly 2e45, beyond the float maximum of about 3.4e38.
    const Case cases[] = {
        {"begin below 0", false, three, window_of(-1, 2, 0, 0, 1, 1, 0), "Doz2 AR sampling window is invalid"},
        {"empty window", false, three, window_of(1, 1, 0, 0, 1, 1, 0), "Doz2 AR sampling window is invalid"},
        {"stop below 0", false, three, window_of(0, 2, -1, 0, 1, 1, 0), "Doz2 AR sampling window is invalid"},
        {"stop beyond logits", false, three, window_of(0, 2, 3, 0, 1, 1, 0), "Doz2 AR sampling window is invalid"},
        {"end beyond logits", false, three, window_of(0, 4, 0, 0, 1, 1, 0), "Doz2 AR sampling window is invalid"},
        {"temperature 0", false, three, window_of(0, 3, 0, 0, 0, 1, 0),
         "Doz2 AR temperature must be finite and positive"},
        {"temperature infinite", false, three, window_of(0, 3, 0, 0, kInf, 1, 0),
         "Doz2 AR temperature must be finite and positive"},
        {"temperature NaN", false, three, window_of(0, 3, 0, 0, kNaN, 1, 0),
         "Doz2 AR temperature must be finite and positive"},
        {"top_p above 1", false, three, window_of(0, 3, 0, 0, 1, 1.5f, 0),
         "Doz2 AR top_p must be finite and in [0, 1]"},
        {"top_p below 0", false, three, window_of(0, 3, 0, 0, 1, -0.1f, 0),
         "Doz2 AR top_p must be finite and in [0, 1]"},
        {"top_p NaN", false, three, window_of(0, 3, 0, 0, 1, kNaN, 0), "Doz2 AR top_p must be finite and in [0, 1]"},
        {"no finite logit", false, {kNaN, kInf, -kInf}, window_of(0, 3, 0, 0, 1, 1, 0),
         "Doz2 AR sampler has no finite logits"},
        {"score overflows", false, three, window_of(0, 3, 0, 0, 1e-45f, 1, 0), "Doz2 AR sampler max score is invalid"},
        {"compact size", true, three, semantic(1, 1), "Doz2 compact semantic logits shape mismatch"},
        {"compact window", true, compact, window_of(0, 3, 0, 0, 1, 1, 0),
         "Doz2 compact semantic logits shape mismatch"},
        {"semantic label", true, compact, semantic(0, 1), "Doz2 semantic AR temperature must be finite and positive"},
    };
    for (const Case & c : cases) {
        // The second generator is left alone as the yardstick: equal next outputs prove that the
        // refusal came before the draw.
        std::mt19937 rng(5), untouched(5);
        std::vector<float> logits = c.logits;
        EXPECT_EQ(error_message([&] {
                      c.semantic ? sample_semantic_token(logits, {}, c.window, rng, scratch)
                                 : sample_token(logits, {}, c.window, rng, scratch);
                  }),
                  c.message)
            << c.name;
        EXPECT_EQ(rng(), untouched()) << c.name;
    }
    // A weight sum that is not a positive finite number cannot arise from
    // finite scores (the largest weighs 1), so its message has no case.
}

}  // namespace test_doz2_sampler
