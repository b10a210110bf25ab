// The samplers beyond greedy, dist and top-k on the cases their behaviour
// turns on: the worked examples (top-p's three of four, min-p's threshold
// in input order, temp 0's first maximum, XTC, Mirostat's eight, adaptive-p's
// next target, the penalties of 7, 7, 9, DRY's repeat counts), the device
// forms against the host forms on the CPU backend, clones that continue the
// same random sequence, and the faults mended (Mirostat's count for a k that
// is not a number, an adaptive-p clone's pending pick, ids outside the
// vocabulary, windows that grow with their tokens, device min-p at p >= 1,
// logit bias after a reordering device sampler). The numpy forms on random
// rows are in tests/reference/sampler_ref.py.
#include "fake_gpu.h"
#include "rodiv-sampler-impl.h"
#include "rodiv_test_util.h"
#include "sampler_device_graph.h"
#include "vocab_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace test_rodiv_sampler_filters {

namespace {

using rodiv_test::RodivLogCapture;

struct Cands {
    std::vector<rodiv_token_data> d;
    rodiv_token_data_array        a{};

    explicit Cands(const std::vector<float> & logits, bool sorted = false) {
        for (size_t i = 0; i < logits.size(); ++i) {
            d.push_back({(rodiv_token) i, logits[i], 0.0f});
        }
        a = {d.data(), d.size(), -1, sorted};
    }
    std::vector<rodiv_token> ids() const {
        std::vector<rodiv_token> out;
        for (size_t i = 0; i < a.size; ++i) {
            out.push_back(a.data[i].id);
        }
        return out;
    }
    float logit(rodiv_token id) const {
        for (size_t i = 0; i < a.size; ++i) {
            if (a.data[i].id == id) {
                return a.data[i].logit;
            }
        }
        return NAN;
    }
};

// Logits whose softmax is exactly proportional to the given weights.
std::vector<float> logits_of(const std::vector<double> & w) {
    std::vector<float> l;
    for (double v : w) {
        l.push_back((float) std::log(v));
    }
    return l;
}

struct Owned {
    rodiv_sampler * s;
    explicit Owned(rodiv_sampler * s) : s(s) {}
    ~Owned() { rodiv_sampler_free(s); }
    Owned(const Owned &) = delete;
    Owned & operator=(const Owned &) = delete;
};

void apply(rodiv_sampler * s, Cands & c) {
    rodiv_sampler_apply(s, &c.a);
}

TEST(SamplerFilters, NoOpSettingsGiveTheEmptySampler) {
    const struct {
        rodiv_sampler * s;
        const char *    name;
    } cases[] = {
        {rodiv_sampler_init_top_p(1.0f, 1), "?top-p"},
        {rodiv_sampler_init_min_p(0.0f, 1), "?min-p"},
        {rodiv_sampler_init_typical(1.0f, 1), "?typical"},
        {rodiv_sampler_init_temp(1.0f), "?temp"},
        {rodiv_sampler_init_temp_ext(1.0f, 0.0f, 1.0f), "?temp-ext"},
        {rodiv_sampler_init_xtc(0.0f, 0.1f, 1, 1), "?xtc"},
        {rodiv_sampler_init_xtc(1.0f, 0.6f, 1, 1), "?xtc"},
        {rodiv_sampler_init_top_n_sigma(0.0f), "?top-n-sigma"},
        {rodiv_sampler_init_penalties(100, 64, 1.0f, 0.0f, 0.0f), "?penalties"},
        {rodiv_sampler_init_penalties(100, 0, 1.1f, 0.0f, 0.0f), "?penalties"},
        {rodiv_sampler_init_penalties(100, -1, 1.1f, 0.0f, 0.0f), "?penalties"},
        {rodiv_sampler_init_dry(nullptr, 0.0f, 1.75f, 2, 64, nullptr, 0), "?dry"},
        {rodiv_sampler_init_dry(nullptr, 0.8f, 0.5f, 2, 64, nullptr, 0), "?dry"},
        {rodiv_sampler_init_dry(nullptr, 0.8f, 1.75f, 2, 0, nullptr, 0), "?dry"},
        {rodiv_sampler_init_logit_bias(100, 0, nullptr), "?logit-bias"},
        {rodiv_sampler_init_temp(NAN), "temp"},  // a NaN never matches the no-op test
        {rodiv_sampler_init_top_p(NAN, 1), "top-p"},
    };
    for (const auto & c : cases) {
        EXPECT_STREQ(rodiv_sampler_name(c.s), c.name);
        rodiv_sampler_free(c.s);
    }
}

TEST(SamplerFilters, TopPMinPTypicalCases) {
    {  // 0.5 + 0.3 + 0.15 reaches 0.9: three kept, sorted
        Owned s(rodiv_sampler_init_top_p(0.9f, 1));
        Cands c(logits_of({0.15, 0.5, 0.05, 0.3}));
        apply(s.s, c);
        EXPECT_EQ(c.ids(), (std::vector<rodiv_token>{1, 3, 0}));
        EXPECT_TRUE(c.a.sorted);
    }
    {  // min_keep 3 although the first reaches p
        Owned s(rodiv_sampler_init_top_p(0.1f, 3));
        Cands c(logits_of({0.5, 0.3, 0.15, 0.05}));
        apply(s.s, c);
        EXPECT_EQ(c.a.size, 3u);
    }
    {  // 5,000 unsorted whose best 256 hold less than p: the same prefix as a full sort
        std::vector<float> l(5000);
        std::mt19937       rng(3);
        for (float & v : l) {
            v = std::uniform_real_distribution<float>(0.0f, 0.01f)(rng);
        }
        Owned s(rodiv_sampler_init_top_p(0.5f, 1));
        Cands c(l);
        apply(s.s, c);
        std::vector<float> sorted = l;
        std::sort(sorted.begin(), sorted.end(), std::greater<float>());
        ASSERT_GT(c.a.size, 256u);
        ASSERT_LT(c.a.size, 5000u);
        for (size_t i = 0; i < c.a.size; ++i) {
            EXPECT_EQ(c.a.data[i].logit, sorted[i]) << i;
        }
        EXPECT_TRUE(c.a.sorted);
    }
    {  // threshold 2 + ln 0.1: logits 0 and 2 stay, in input order, unsorted
        Owned s(rodiv_sampler_init_min_p(0.1f, 1));
        Cands c({0.0f, -1.0f, -3.0f, 2.0f});
        apply(s.s, c);
        EXPECT_EQ(c.ids(), (std::vector<rodiv_token>{0, 3}));
        EXPECT_FALSE(c.a.sorted);
    }
    {  // min_keep above the passing count: sorted and cut at min_keep
        Owned s(rodiv_sampler_init_min_p(0.1f, 3));
        Cands c({0.0f, -1.0f, -3.0f, 2.0f});
        apply(s.s, c);
        EXPECT_EQ(c.ids(), (std::vector<rodiv_token>{3, 0, 1}));
        EXPECT_TRUE(c.a.sorted);
    }
    {  // typical with a very small p keeps the candidate nearest the entropy
        Owned s(rodiv_sampler_init_typical(1e-6f, 0));
        Cands c(logits_of({0.5, 0.25, 0.125, 0.125}));
        apply(s.s, c);
        // entropy 1.75 nats... in bits it would be 1.75; in nats 1.2130,
        // nearest surprise: -ln 0.25 = 1.386
        EXPECT_EQ(c.ids(), (std::vector<rodiv_token>{1}));
        EXPECT_FALSE(c.a.sorted);
    }
    {  // removed candidates add no entropy (0 * ln 0 is not a number)
        Owned s(rodiv_sampler_init_typical(0.5f, 1));
        Cands c({0.0f, -INFINITY, -1.0f, -INFINITY});
        apply(s.s, c);
        EXPECT_EQ(c.a.size, 1u);
        EXPECT_EQ(c.a.data[0].id, 0);
    }
}

TEST(SamplerFilters, TemperatureXtcTopNSigmaCases) {
    {  // temp 0: the first of equal maxima survives
        Owned s(rodiv_sampler_init_temp(0.0f));
        Cands c({1.0f, 3.0f, 3.0f, 2.0f});
        apply(s.s, c);
        EXPECT_EQ(c.d[0].logit, -INFINITY);
        EXPECT_EQ(c.d[1].logit, 3.0f);
        EXPECT_EQ(c.d[2].logit, -INFINITY);
        EXPECT_EQ(c.d[3].logit, -INFINITY);
    }
    {  // temp-ext with delta 0 is temp
        Owned a(rodiv_sampler_init_temp_ext(0.6f, 0.0f, 1.0f)), b(rodiv_sampler_init_temp(0.6f));
        Cands x({1.0f, -2.0f, 0.5f}), y({1.0f, -2.0f, 0.5f});
        apply(a.s, x);
        apply(b.s, y);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(x.d[i].logit, y.d[i].logit);
        }
    }
    {  // four equal logits: normalised entropy 1, so max_temp (1.5)
        Owned s(rodiv_sampler_init_temp_ext(0.5f, 1.0f, 1.0f));
        Cands c({3.0f, 3.0f, 3.0f, 3.0f});
        apply(s.s, c);
        EXPECT_FLOAT_EQ(c.d[0].logit, 2.0f);
    }
    // XTC on p = [0.5, 0.3, 0.15, 0.05] with threshold 0.1 and probability 1
    for (const auto & [min_keep, thr, kept] : std::vector<std::tuple<size_t, float, size_t>>{
             {2, 0.1f, 2}, {3, 0.1f, 4}, {1, 0.6f, 4}}) {
        Owned s(rodiv_sampler_init_xtc(1.0f, thr, min_keep, 9));
        Cands c(logits_of({0.5, 0.3, 0.15, 0.05}));
        apply(s.s, c);
        EXPECT_EQ(c.a.size, kept) << min_keep << " " << thr;
        if (kept == 2) {
            EXPECT_EQ(c.ids(), (std::vector<rodiv_token>{2, 3}));
        }
    }
    {  // one candidate draws nothing: the chance sequence is not shifted
        Owned a(rodiv_sampler_init_xtc(0.5f, 0.1f, 1, 21)), b(rodiv_sampler_init_xtc(0.5f, 0.1f, 1, 21));
        Cands one({1.0f});
        apply(a.s, one);
        std::vector<size_t> sa, sb;
        for (int i = 0; i < 20; ++i) {
            Cands x(logits_of({0.5, 0.3, 0.15, 0.05})), y(logits_of({0.5, 0.3, 0.15, 0.05}));
            apply(a.s, x);
            apply(b.s, y);
            sa.push_back(x.a.size);
            sb.push_back(y.a.size);
        }
        EXPECT_EQ(sa, sb);
    }
    {  // top-n-sigma ignores -inf in mean and deviation
        Owned s(rodiv_sampler_init_top_n_sigma(1.0f));
        Cands c({0.0f, 1.0f, 2.0f, -INFINITY, 3.0f});
        apply(s.s, c);
        // mean 1.5, std sqrt(1.25) = 1.118: below 1.882 goes
        EXPECT_EQ(c.d[0].logit, -INFINITY);
        EXPECT_EQ(c.d[1].logit, -INFINITY);
        EXPECT_EQ(c.d[2].logit, 2.0f);
        EXPECT_EQ(c.d[4].logit, 3.0f);
        Cands all({-INFINITY, -INFINITY});
        apply(s.s, all);
        EXPECT_EQ(all.d[0].logit, -INFINITY);
    }
}

TEST(SamplerFilters, MirostatAndAdaptiveP) {
    {  // p ~ 1/(i+1)^2, tau 3 over 32,000: k ~ 8.0001 keeps 8
        std::vector<double> w;
        for (int i = 0; i < 100; ++i) {
            w.push_back(1.0 / ((i + 1.0) * (i + 1.0)));
        }
        Owned s(rodiv_sampler_init_mirostat(32000, 1, 3.0f, 0.1f, 100));
        Cands c(logits_of(w));
        apply(s.s, c);
        EXPECT_EQ(c.a.size, 8u);
        EXPECT_GE(c.a.selected, 0);
        EXPECT_EQ(rodiv_sampler_get_seed(s.s), 1u);
    }
    {  // m = 1: s_hat is 0/0; the count is 1, not a wild conversion
        Owned s(rodiv_sampler_init_mirostat(32000, 1, 3.0f, 0.1f, 1));
        Cands c(logits_of({0.4, 0.3, 0.2, 0.1}));
        apply(s.s, c);
        EXPECT_EQ(c.a.size, 1u);
        EXPECT_EQ(c.a.selected, 0);
    }
    {  // Mirostat 2 with mu below the best surprise keeps one
        Owned s(rodiv_sampler_init_mirostat_v2(1, 0.1f, 0.1f));
        Cands c(logits_of({0.4, 0.3, 0.2, 0.1}));
        apply(s.s, c);
        EXPECT_EQ(c.a.size, 1u);
        EXPECT_EQ(c.a.selected, 0);
    }
    {  // target 0.5, decay 0: after a pick of saved p 0.9 the next target is 0.1
        Owned s(rodiv_sampler_init_adaptive_p(0.5f, 0.0f, 4));
        Cands c(logits_of({0.9, 0.1}));
        apply(s.s, c);
        ASSERT_GE(c.a.selected, 0);
        const float saved = c.a.selected == 0 ? 0.9f : 0.1f;
        rodiv_sampler_accept(s.s, c.a.data[c.a.selected].id);
        // the next shaping peaks at p = 2 * 0.5 - saved
        Cands d(logits_of({0.25, 0.25, 0.25, 0.25}));
        apply(s.s, d);
        const float t = std::min(std::max(2.0f * 0.5f - saved, 0.0f), 1.0f);
        const float dd = std::fabs((0.25f - t) * (float) (1.0 / 0.3));
        EXPECT_FLOAT_EQ(d.d[0].logit, (dd * -10.0f) * dd / (dd + 1.0f) + 5.0f);
    }
    {  // decay clamped; -inf candidates stay at -inf
        Owned s(rodiv_sampler_init_adaptive_p(0.3f, 5.0f, 4));
        Cands c({0.0f, -INFINITY, 1.0f});
        apply(s.s, c);
        EXPECT_EQ(c.d[1].logit, -INFINITY);
        EXPECT_EQ(c.d[1].p, 0.0f);
    }
}

TEST(SamplerFilters, ClonesContinueTheSameSequence) {
    const std::vector<double> w = {0.3, 0.25, 0.2, 0.15, 0.1};
    for (rodiv_sampler * src : {rodiv_sampler_init_xtc(0.5f, 0.1f, 1, 77), rodiv_sampler_init_mirostat(1000, 77, 2.0f, 0.3f, 5),
                                rodiv_sampler_init_mirostat_v2(77, 2.0f, 0.3f),
                                rodiv_sampler_init_adaptive_p(0.3f, 0.9f, 77)}) {
        SCOPED_TRACE(rodiv_sampler_name(src));
        for (int i = 0; i < 3; ++i) {  // move the state off its start
            Cands c(logits_of(w));
            apply(src, c);
            rodiv_sampler_accept(src, c.a.selected >= 0 ? c.a.data[c.a.selected].id : 0);
        }
        Cands pending(logits_of(w));
        apply(src, pending);  // adaptive-p: a pick is pending while cloned
        Owned clone(rodiv_sampler_clone(src));
        const rodiv_token tok = pending.a.selected >= 0 ? pending.a.data[pending.a.selected].id : 0;
        rodiv_sampler_accept(src, tok);
        rodiv_sampler_accept(clone.s, tok);  // reads the clone's own saved probabilities
        for (int i = 0; i < 10; ++i) {
            Cands a(logits_of(w)), b(logits_of(w));
            apply(src, a);
            apply(clone.s, b);
            EXPECT_EQ(a.a.size, b.a.size) << i;
            EXPECT_EQ(a.a.selected, b.a.selected) << i;
            EXPECT_EQ(a.ids(), b.ids()) << i;
            if (a.a.selected >= 0) {
                rodiv_sampler_accept(src, a.a.data[a.a.selected].id);
                rodiv_sampler_accept(clone.s, b.a.data[b.a.selected].id);
            }
        }
        rodiv_sampler_free(src);
    }
}

TEST(SamplerFilters, PenaltiesCases) {
    Owned s(rodiv_sampler_init_penalties(100, 3, 1.0f, 0.5f, 1.0f));
    for (rodiv_token t : {7, 7, 9, -1, 100, 5000}) {  // the last three are outside the vocabulary
        rodiv_sampler_accept(s.s, t);
    }
    std::vector<float> l(12, 1.0f);
    Cands c(l, true);
    apply(s.s, c);
    EXPECT_FLOAT_EQ(c.d[7].logit, 1.0f - 2.0f);
    EXPECT_FLOAT_EQ(c.d[9].logit, 1.0f - 1.5f);
    EXPECT_EQ(c.d[5].logit, 1.0f);
    EXPECT_FALSE(c.a.sorted);
    rodiv_sampler_accept(s.s, 5);  // drops the oldest 7
    Cands d(l);
    apply(s.s, d);
    for (rodiv_token t : {5, 7, 9}) {
        EXPECT_FLOAT_EQ(d.d[t].logit, 1.0f - 1.5f) << t;
    }
    // repeat 2 on +-3 and 0
    Owned r(rodiv_sampler_init_penalties(10, 4, 2.0f, 0.0f, 0.0f));
    for (rodiv_token t : {0, 1, 2}) {
        rodiv_sampler_accept(r.s, t);
    }
    Cands e({3.0f, -3.0f, 0.0f, 3.0f});
    apply(r.s, e);
    EXPECT_EQ(e.d[0].logit, 1.5f);
    EXPECT_EQ(e.d[1].logit, -6.0f);
    EXPECT_EQ(e.d[2].logit, 0.0f);
    EXPECT_EQ(e.d[3].logit, 3.0f);
}

TEST(SamplerFilters, RingBufferGrowsWithItsTokens) {
    ring_buffer<int> rb(1u << 30);  // a huge window costs nothing up front
    EXPECT_TRUE(rb.data.empty());
    EXPECT_THROW(rb.front(), std::runtime_error);
    for (int i = 0; i < 5; ++i) {
        rb.push_back(i);
    }
    EXPECT_EQ(rb.data.size(), 5u);
    EXPECT_EQ(rb.from_newest(0), 4);
    EXPECT_EQ(rb.front(), 0);
    EXPECT_THROW(rb.from_newest(5), std::runtime_error);
    ring_buffer<int> small(3);
    for (int i = 0; i < 7; ++i) {
        small.push_back(i);
    }
    EXPECT_EQ(small.data.size(), 3u);
    EXPECT_EQ(small.front(), 4);
    EXPECT_EQ(small.from_newest(0), 6);
    small.clear();
    small.push_back(9);
    EXPECT_EQ(small.front(), 9);
    EXPECT_EQ(small.size(), 1u);
    ring_buffer<int> none(0);
    EXPECT_THROW(none.push_back(1), std::runtime_error);
}

TEST(SamplerFilters, DryExamples) {
    const std::vector<rodiv_token> hist = {1, 2, 3, 4, 1, 2, 3, 4, 1, 2};
    auto run = [&](const std::vector<std::vector<rodiv_token>> & breakers, const std::vector<rodiv_token> & h,
                   int allowed) {
        RodivLogCapture quiet;
        Owned s(rodiv_sampler_init_dry_testing(0.8f, 1.75f, allowed, 64, breakers));
        for (rodiv_token t : h) {
            rodiv_sampler_accept(s.s, t);
        }
        Cands c(std::vector<float>(6, 0.0f), true);
        apply(s.s, c);
        return c;
    };
    Cands a = run({}, hist, 2);
    EXPECT_FLOAT_EQ(a.d[3].logit, -7.503125f);
    for (rodiv_token t : {0, 1, 2, 4, 5}) {
        EXPECT_EQ(a.d[t].logit, 0.0f) << t;
    }
    EXPECT_FALSE(a.a.sorted);
    Cands b = run({{4}}, hist, 2);
    EXPECT_FLOAT_EQ(b.d[3].logit, -0.8f);
    Cands c = run({}, {1, 2, 4, 1, 2}, 1);
    EXPECT_FLOAT_EQ(c.d[4].logit, -0.8f * 1.75f);
    Cands d = run({{4}}, {1, 2, 4, 1, 2}, 1);
    EXPECT_EQ(d.d[4].logit, 0.0f);
    Cands e = run({}, {1, 2}, 2);  // too short: nothing, the flag stays
    EXPECT_TRUE(e.a.sorted);
    // the exponent is capped where the float would overflow: 158 for 1.75
    RodivLogCapture quiet;
    Owned           big(rodiv_sampler_init_dry_testing(1.0f, 1.75f, 1, 400, {}));
    for (int i = 0; i < 300; ++i) {
        rodiv_sampler_accept(big.s, 1);
    }
    Cands f(std::vector<float>(2, 0.0f));
    apply(big.s, f);
    EXPECT_FLOAT_EQ(f.d[1].logit, -(float) std::pow(1.75, 158));
    // ids outside the vocabulary never enter the window
    Owned neg(rodiv_sampler_init_dry_testing(0.8f, 1.75f, 1, 64, {}));
    for (rodiv_token t : {1, 2, -5, 1}) {
        rodiv_sampler_accept(neg.s, t);
    }
    Cands g(std::vector<float>(3, 0.0f));
    apply(neg.s, g);
    EXPECT_FLOAT_EQ(g.d[2].logit, -0.8f);
    // a DRY that is switched off stays the empty sampler
    Owned off(rodiv_sampler_init_dry_testing(0.0f, 1.75f, 2, 64, {{1}}));
    EXPECT_STREQ(rodiv_sampler_name(off.s), "?dry");
}

TEST(SamplerFilters, DryBreakersFromText) {
    constexpr rodiv_token letter_a = 5, letter_x = 28;  // "a" .. "z" are 5 .. 30 in the fixture
    const rodiv_vocab & v = [] () -> const rodiv_vocab & {
        static std::unique_ptr<rodiv_vocab> vocab = [] {
            RodivLogCapture quiet;
            return vocab_test::must_load(vocab_fixtures::write_grammar);
        }();
        return *vocab;
    }();
    std::vector<std::string> texts = {"", std::string(41, 'x'), std::string(40, 'x')};
    for (int i = 0; i < 64; ++i) {
        texts.push_back(std::string("q") + char('a' + i / 26) + char('a' + i % 26));
    }
    std::vector<const char *> ptrs = {nullptr};
    for (const std::string & t : texts) {
        ptrs.push_back(t.c_str());
    }
    RodivLogCapture cap;
    Owned s(rodiv_sampler_init_dry(&v, 0.8f, 1.75f, 2, 64, ptrs.data(), ptrs.size()));
    const std::string log = cap.text();
    EXPECT_NE(log.find("skipping null or empty DRY sequence breaker at index 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("skipping null or empty DRY sequence breaker at index 1\n"), std::string::npos);
    EXPECT_NE(log.find("truncating DRY sequence breaker to 40 characters\n"), std::string::npos);
    // 41 x's cut to 40 equal the next breaker: skipped silently; the 64
    // distinct are the 40 x's and 63 q-words, so the 64th q-word (index 67) is the 65th
    EXPECT_EQ(log.find("index 3:"), std::string::npos);
    EXPECT_NE(log.find("ignoring DRY sequence breaker at index 67: more than 64 distinct breakers\n"), std::string::npos)
        << log;

    // "ab": "a" ends with the breaker's first character, so it heads the
    // tokenization of "b" (whatever the vocabulary makes of it); a repeat
    // never runs back past a, then that tail
    std::vector<rodiv_token> h = {letter_a};
    for (rodiv_token t : v.tokenize("b", false, false)) {
        h.push_back(t);
    }
    h.push_back(letter_x);
    const std::vector<rodiv_token> again(h.begin(), h.end() - 1);
    h.insert(h.end(), again.begin(), again.end());  // a <b> x a <b>: x would repeat
    for (const char * breaker : {"ab", "zz"}) {
        Owned s2(rodiv_sampler_init_dry(&v, 0.8f, 1.75f, 1, 64, &breaker, 1));
        for (rodiv_token t : h) {
            rodiv_sampler_accept(s2.s, t);
        }
        Cands c(std::vector<float>(40, 0.0f));
        apply(s2.s, c);
        if (std::string(breaker) == "ab") {
            EXPECT_EQ(c.d[letter_x].logit, 0.0f);
        } else {
            EXPECT_LT(c.d[letter_x].logit, 0.0f);
        }
    }
    // the token "ab" holds the breaker whole: a single-token breaker, never penalised
    Owned s3(rodiv_sampler_init_dry(&v, 0.8f, 1.75f, 1, 64, std::vector<const char *>{"ab"}.data(), 1));
    for (rodiv_token t : {5, 36, 5}) {
        rodiv_sampler_accept(s3.s, t);
    }
    Cands c3(std::vector<float>(40, 0.0f));
    apply(s3.s, c3);
    EXPECT_EQ(c3.d[36].logit, 0.0f);
}

TEST(SamplerFilters, LogitBiasAndInfill) {
    const rodiv_logit_bias lb[] = {{2, 1.0f}, {2, 0.5f}, {9, -1.0f}, {-4, 3.0f}, {100, 3.0f}};
    RodivLogCapture        cap;
    Owned                  s(rodiv_sampler_init_logit_bias(10, 5, lb));
    EXPECT_NE(cap.text().find("dropped 2 logit bias entries"), std::string::npos) << cap.text();
    EXPECT_EQ(cap.text().find("dropped", cap.text().find("dropped") + 1), std::string::npos);  // one warning
    Cands direct(std::vector<float>(10, 0.0f));
    apply(s.s, direct);
    EXPECT_EQ(direct.d[2].logit, 1.5f);  // both entries add in token order
    EXPECT_EQ(direct.d[9].logit, -1.0f);
    Cands moved(std::vector<float>(10, 0.0f));
    std::reverse(moved.d.begin(), moved.d.end());
    apply(s.s, moved);
    EXPECT_EQ(moved.logit(2), 1.0f);  // searched: only the first entry
    EXPECT_EQ(moved.logit(9), -1.0f);
    const rodiv_logit_bias bad[] = {{-1, 1.0f}};
    Owned                  none(rodiv_sampler_init_logit_bias(10, 1, bad));
    EXPECT_STREQ(rodiv_sampler_name(none.s), "?logit-bias");

    const rodiv_vocab & v = [] () -> const rodiv_vocab & {
        static std::unique_ptr<rodiv_vocab> vocab = [] {
            RodivLogCapture quiet;
            return vocab_test::must_load(vocab_fixtures::write_grammar);
        }();
        return *vocab;
    }();
    Owned inf(rodiv_sampler_init_infill(&v));
    auto  row = [](std::vector<std::pair<rodiv_token, double>> w) {
        Cands c({});
        for (auto [id, p] : w) {
            c.d.push_back({id, (float) std::log(p), 0.0f});
        }
        c.a = {c.d.data(), c.d.size(), -1, false};
        return c;
    };
    {  // end-of-generation mass 0.1 over 10 candidates: 3 * 0.1 * 10 > 0.9
        std::vector<std::pair<rodiv_token, double>> w = {{2, 0.05}, {3, 0.05}};
        for (int i = 0; i < 8; ++i) {
            w.push_back({10 + i, 0.1125});
        }
        Cands c = row(w);
        apply(inf.s, c);
        EXPECT_EQ(c.a.size, 2u);
        EXPECT_FLOAT_EQ(c.d[0].p + c.d[1].p, 1.0f);
    }
    {  // "a" merges into the likelier "ab"; "d" stays: threshold 1/3 keeps both
        Cands c = row({{36, 0.35}, {5, 0.25}, {8, 0.4}});
        apply(inf.s, c);
        EXPECT_EQ(c.ids(), (std::vector<rodiv_token>{8, 36}));
        EXPECT_NEAR(c.d[1].p, 0.6, 1e-6);
    }
    {  // every text candidate below 0.2: the end-of-turn token alone
        std::vector<std::pair<rodiv_token, double>> w;
        for (int i = 0; i < 8; ++i) {
            w.push_back({10 + i, 0.125});
        }
        Cands c = row(w);
        apply(inf.s, c);
        ASSERT_EQ(c.a.size, 1u);
        EXPECT_EQ(c.d[0].id, 3);
        EXPECT_EQ(c.d[0].logit, 1.0f);
    }
}

// ---------------------------------------------------------------------------
// Device forms against the host forms on the CPU backend
// ---------------------------------------------------------------------------

std::vector<float> read_f32(dade_tensor * t) {
    std::vector<float> v(dade_nelements(t));
    dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

std::vector<int32_t> read_i32(dade_tensor * t) {
    std::vector<int32_t> v(dade_nelements(t));
    dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(int32_t));
    return v;
}

// The device row as token -> logit (finite entries only), and the host's.
std::map<int32_t, float> device_row(const DeviceGraph & g) {
    const std::vector<float> l = read_f32(g.out[0].logits);
    std::vector<int32_t>     ids(l.size());
    if (g.out[0].candidates) {
        ids = read_i32(g.out[0].candidates);
    } else {
        std::iota(ids.begin(), ids.end(), 0);
    }
    std::map<int32_t, float> out;
    for (size_t i = 0; i < l.size(); ++i) {
        if (std::isfinite(l[i])) {
            out[ids[i]] = l[i];
        }
    }
    return out;
}

std::map<int32_t, float> host_row(rodiv_sampler * chain, const std::vector<float> & row) {
    Cands c(row);
    rodiv_sampler_apply(chain, &c.a);
    std::map<int32_t, float> out;
    for (size_t i = 0; i < c.a.size; ++i) {
        if (std::isfinite(c.a.data[i].logit)) {
            out[c.a.data[i].id] = c.a.data[i].logit;
        }
    }
    return out;
}

std::vector<float> random_row(size_t n, uint32_t seed) {
    std::mt19937                    rng(seed);
    std::normal_distribution<float> d(0.0f, 2.0f);
    std::vector<float>              row(n);
    for (float & v : row) {
        v = d(rng);
    }
    return row;
}

TEST(SamplerFiltersDevice, DeviceFormsEqualHostForms) {
    const rodiv_logit_bias lb[] = {{3, 2.5f}, {40, -1.0f}, {3, 0.5f}};
    using make_fn               = std::function<rodiv_sampler *()>;
    const std::vector<std::pair<const char *, make_fn>> cases = {
        {"top-p", [] { return rodiv_sampler_init_top_p(0.8f, 0); }},
        {"min-p", [] { return rodiv_sampler_init_min_p(0.2f, 0); }},
        {"min-p 1", [] { return rodiv_sampler_init_min_p(1.0f, 0); }},
        {"min-p 3", [] { return rodiv_sampler_init_min_p(3.0f, 0); }},
        {"temp", [] { return rodiv_sampler_init_temp(0.7f); }},
        {"temp 0", [] { return rodiv_sampler_init_temp(0.0f); }},
        {"temp-ext", [] { return rodiv_sampler_init_temp_ext(0.5f, 1.0f, 1.5f); }},
        {"temp-ext delta 0", [] { return rodiv_sampler_init_temp_ext(0.5f, 0.0f, 1.5f); }},
        {"penalties", [] { return rodiv_sampler_init_penalties(64, 6, 1.4f, 0.3f, 0.7f); }},
        {"logit-bias", [&] { return rodiv_sampler_init_logit_bias(64, 3, lb); }},
        {"top-k + penalties", [] { return (rodiv_sampler *) nullptr; }},
    };
    for (const auto & entry : cases) {
        const char *    name = entry.first;
        const make_fn & make = entry.second;
        SCOPED_TRACE(name);
        const bool with_top_k = std::string(name) == "top-k + penalties";
        auto       build      = [&] {
            return with_top_k ? make_chain({rodiv_sampler_init_top_k(20), rodiv_sampler_init_penalties(64, 6, 1.4f, 0.3f, 0.7f)})
                              : make_chain({make()});
        };
        rodiv_sampler * dev  = build();
        rodiv_sampler * host = build();
        ASSERT_TRUE(dev->iface->backend_init(dev, dade_backend_cpu_buffer_type(), 1));
        for (rodiv_token t : {5, 9, 5, 33, 5, 60}) {
            rodiv_sampler_accept(dev, t);
            rodiv_sampler_accept(host, t);
        }
        DeviceGraph g(dev, 64, 1);
        for (int step = 0; step < 3; ++step) {
            const std::vector<float> row = random_row(64, 10 * step + 1);
            g.compute(dev, row);
            const auto d = device_row(g);
            const auto h = host_row(host, row);
            ASSERT_EQ(d.size(), h.size()) << step;
            for (const auto & [id, l] : h) {
                ASSERT_TRUE(d.count(id)) << id;
                EXPECT_NEAR(d.at(id), l, 1e-5f * std::max(1.0f, std::fabs(l))) << id;
            }
        }
        rodiv_sampler_free(dev);
        rodiv_sampler_free(host);
    }
}

TEST(SamplerFiltersDevice, PenaltyInputsAndSupport) {
    rodiv_sampler * chain = make_chain({rodiv_sampler_init_penalties(16, 4, 1.2f, 0.0f, 0.0f)});
    ASSERT_TRUE(chain->iface->backend_init(chain, dade_backend_cpu_buffer_type(), 1));
    for (rodiv_token t : {2, 9, 2, 2}) {
        rodiv_sampler_accept(chain, t);
    }
    DeviceGraph g(chain, 16, 1);
    g.compute(chain, random_row(16, 5));
    EXPECT_EQ(read_i32(dade_get_tensor(g.ctx, "penalties_token_ids")), (std::vector<int32_t>{2, 9, 0, 0}));
    EXPECT_EQ(read_i32(dade_get_tensor(g.ctx, "penalties_counts")), (std::vector<int32_t>{3, 1, 0, 0}));
    rodiv_sampler_free(chain);

    rodiv_sampler * two = make_chain({rodiv_sampler_init_penalties(16, 3, 1.2f, 0.0f, 0.0f)});
    ASSERT_TRUE(two->iface->backend_init(two, dade_backend_cpu_buffer_type(), 1));
    for (rodiv_token t : {0, 1}) {
        rodiv_sampler_accept(two, t);
    }
    DeviceGraph g2(two, 16, 1);
    g2.compute(two, random_row(16, 6));
    EXPECT_EQ(read_i32(dade_get_tensor(g2.ctx, "penalties_token_ids")), (std::vector<int32_t>{0, 1, 2}));
    rodiv_sampler_free(two);

    // two rows per sequence: no support, and the device is not asked
    fake_device::Config cfg;
    cfg.name        = "PROBECOUNT0";
    static int asked = 0;
    cfg.supports_op = [](const dade_tensor *) { asked++; return true; };
    dade_backend_reg_t         reg  = fake_device::register_backend("sampler-probe-count", {cfg});
    dade_backend_buffer_type_t buft = dade_backend_dev_buffer_type(dade_backend_reg_dev_get(reg, 0));
    rodiv_sampler *            p    = rodiv_sampler_init_penalties(16, 4, 1.2f, 0.0f, 0.0f);
    EXPECT_FALSE(p->iface->backend_init(p, buft, 2));
    EXPECT_EQ(asked, 0);
    EXPECT_STREQ(rodiv_sampler_name(p), "-penalties");
    rodiv_sampler_free(p);
}

TEST(SamplerFiltersDevice, LogitBiasAfterAReorderRunsOnTheHost) {
    const rodiv_logit_bias lb[] = {{3, 2.5f}};
    rodiv_sampler *        chain =
        make_chain({rodiv_sampler_init_top_k(5), rodiv_sampler_init_logit_bias(32, 1, lb), rodiv_sampler_init_dist(1)});
    EXPECT_FALSE(chain->iface->backend_init(chain, dade_backend_cpu_buffer_type(), 1));
    EXPECT_STREQ(rodiv_sampler_name(rodiv_sampler_chain_get(chain, 0)), "+top-k");
    EXPECT_STREQ(rodiv_sampler_name(rodiv_sampler_chain_get(chain, 1)), "logit-bias");
    rodiv_sampler_free(chain);
    // before any reordering it runs on the device
    rodiv_sampler * first = make_chain({rodiv_sampler_init_logit_bias(32, 1, lb), rodiv_sampler_init_top_k(5)});
    EXPECT_TRUE(first->iface->backend_init(first, dade_backend_cpu_buffer_type(), 1));
    EXPECT_STREQ(rodiv_sampler_name(rodiv_sampler_chain_get(first, 0)), "+logit-bias");
    rodiv_sampler_free(first);
}

}  // namespace

}  // namespace test_rodiv_sampler_filters
