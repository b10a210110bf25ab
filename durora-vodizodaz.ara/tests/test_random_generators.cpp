// The Philox and Mersenne-Twister generators: Philox 4x32-10's published
// known answer, MT19937's published first words, 10^5 normals per seed
// drawn by calls of 1, 3, 4, 16, 17 and 1000 values, bit for bit against
// reference/rng_reference.py (numpy integer rounds, the C library's logf,
// sinf, cosf, sqrtf, log1p, sin and cos through ctypes), and the word
// accounting that decides which value comes next: the cached second value
// of a pair, the 16-word refill of a partial block, Philox's per-call
// offset, and clones; a long Philox request shared by threads gives the
// same bits.

#include "runtime/denoiser/random_generators.h"

#include "core/parallel.h"

#include "dv_test_support.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_random_generators {

namespace {

// The reference's values per seed for `count` values drawn in calls of the
// sizes in `calls`, in turn.
std::map<std::string, std::vector<uint32_t>> reference_values(const std::string & kind, const std::string & calls,
                                                              int count, const std::vector<std::string> & seeds) {
    std::string args = "--kind " + kind + " --calls " + calls + " " + std::to_string(count);
    for (const std::string & s : seeds) {
        args += " " + s;
    }
    std::map<std::string, std::vector<uint32_t>> ref;
    std::string current;
    for (const auto & w : dv_test::run_reference("rng_reference.py", args)) {
        if (w.size() == 2 && w[0] == "seed") {
            current = w[1];
            continue;
        }
        for (const std::string & h : w) {
            ref[current].push_back((uint32_t) std::stoul(h, nullptr, 16));
        }
    }
    return ref;
}

std::vector<float> draw_in_calls(RNG & g, const std::vector<unsigned> & calls, size_t count) {
    std::vector<float> out;
    for (size_t k = 0; out.size() < count; ++k) {
        const unsigned n = (unsigned) std::min<size_t>(calls[k % calls.size()], count - out.size());
        const std::vector<float> v = g.randn(n);
        EXPECT_EQ(v.size(), n);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

template <typename Gen> void expect_matches_reference(const std::string & kind, const std::vector<std::string> & seeds) {
    const std::vector<unsigned> calls = { 1, 3, 4, 16, 17, 1000 };
    const size_t count = 100000;
    auto ref = reference_values(kind, "1,3,4,16,17,1000", (int) count, seeds);
    for (const std::string & s : seeds) {
        SCOPED_TRACE(kind + " seed " + s);
        ASSERT_EQ(ref[s].size(), count);
        Gen g;
        g.manual_seed(std::stoull(s));
        const std::vector<float> v = draw_in_calls(g, calls, count);
        size_t mismatches = 0;
        for (size_t i = 0; i < count; ++i) {
            if (dv_test::float_bits(v[i]) != ref[s][i] && mismatches++ < 5) {
                ADD_FAILURE() << "value " << i << ": " << v[i] << " vs " << dv_test::bits_float(ref[s][i]);
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

// The word after `words` words of a generator seeded with `seed`.
uint32_t word_after(unsigned long long seed, int words) {
    MT19937RNG g;
    g.manual_seed(seed);
    for (int i = 0; i < words; ++i) {
        (void) g.rand_uint32();
    }
    return g.rand_uint32();
}

} // namespace

TEST(PhiloxRng, PublishedKnownAnswer) {
    const std::array<uint32_t, 4> out = philox4x32_10({ 0, 0, 0, 0 }, { 0, 0 });
    EXPECT_EQ(out[0], 0x6627E8D5u);
    EXPECT_EQ(out[1], 0xE169C58Du);
    EXPECT_EQ(out[2], 0xBC57AC4Cu);
    EXPECT_EQ(out[3], 0x9B00DBD8u);

    // the first value of seed 0 is Box-Muller over the first two words
    PhiloxRNG g;
    const float inv = 0x1p-32f, inv2pi = dv_test::bits_float(0x30C90FDBu);
    EXPECT_EQ(dv_test::float_bits(g.two_pow32_inv), 0x2F800000u);
    EXPECT_EQ(dv_test::float_bits(g.two_pow32_inv_2pi), 0x30C90FDBu);
    const float u = (float) 0x6627E8D5u * inv + inv * 0.5f;
    const float v = (float) 0xE169C58Du * inv2pi + inv2pi * 0.5f;
    const float s = sqrtf(logf(u) * -2.0f);
    EXPECT_EQ(dv_test::float_bits(g.randn(1)[0]), dv_test::float_bits(sinf(v) * s));
}

TEST(PhiloxRng, MatchesTheReferenceBitForBit) {
    expect_matches_reference<PhiloxRNG>("philox", { "0", "42", "18446744073709551615" });
}

TEST(PhiloxRng, OffsetAndIndexDecideEachValue) {
    PhiloxRNG g;
    g.manual_seed(7);
    const std::vector<float> first  = g.randn(4);
    const std::vector<float> second = g.randn(4);
    EXPECT_EQ(g.offset, 2u);
    EXPECT_NE(first, second);

    // value i does not depend on n: randn(8) at offset 0 begins with randn(4)
    PhiloxRNG h;
    h.manual_seed(7);
    const std::vector<float> eight = h.randn(8);
    EXPECT_EQ(std::vector<float>(eight.begin(), eight.begin() + 4), first);

    // randn(0) returns nothing and still uses up an offset
    PhiloxRNG z;
    z.manual_seed(7);
    EXPECT_TRUE(z.randn(0).empty());
    EXPECT_EQ(z.offset, 1u);
    EXPECT_EQ(z.randn(4), second);

    // a block boundary inside a call changes nothing
    PhiloxRNG a, b;
    a.manual_seed(99);
    b.manual_seed(99);
    const std::vector<float> big = a.randn(3000);
    const std::vector<float> small = b.randn(1030);
    EXPECT_EQ(std::vector<float>(big.begin(), big.begin() + 1030), small);

    // the seed's high word is key word 1: it matters
    PhiloxRNG hi;
    hi.manual_seed(7ull | (1ull << 32));
    EXPECT_NE(hi.randn(4), first);
}

TEST(PhiloxRng, ThreadsShareALongRequestWithoutChangingABit) {
    // three grains and a part: three threads take the blocks in three runs
    const unsigned int n = 3 * 65536 + 777;
    PhiloxRNG          inline_gen, threaded_gen;
    inline_gen.manual_seed(0x1234567890ull);
    threaded_gen.manual_seed(0x1234567890ull);
    (void) inline_gen.randn(5);
    (void) threaded_gen.randn(5);
    const std::vector<float> want = inline_gen.randn(n);
    dv::ParallelExecutor     pool(3);
    std::vector<float>       got;
    {
        dv_test::ExecutorScope scope(&pool);
        got = threaded_gen.randn(n);
    }
    ASSERT_EQ(got.size(), want.size());
    for (unsigned int i = 0; i < n; ++i) {
        ASSERT_EQ(dv_test::float_bits(got[i]), dv_test::float_bits(want[i])) << "value " << i;
    }
    EXPECT_EQ(threaded_gen.offset, 2u);
    // each value from its own counter (offset 1, 0, i, 0), in every run
    for (unsigned int i : { 0u, 65535u, 65536u, 131071u, 131072u, n - 1 }) {
        const std::array<uint32_t, 4> w   = philox4x32_10({ 1, 0, i, 0 }, { 0x34567890u, 0x12u });
        const float                   inv = 0x1p-32f, inv2pi = dv_test::bits_float(0x30C90FDBu);
        const float                   u = (float) w[0] * inv + inv * 0.5f;
        const float                   v = (float) w[1] * inv2pi + inv2pi * 0.5f;
        EXPECT_EQ(dv_test::float_bits(got[i]), dv_test::float_bits(sinf(v) * sqrtf(logf(u) * -2.0f))) << i;
    }
}

TEST(Mt19937Rng, PublishedFirstWordsAndTheIgnoredTopBits) {
    MT19937RNG fresh;
    EXPECT_EQ(fresh.rand_uint32(), 0x8C7F0AACu);
    EXPECT_EQ(fresh.rand_uint32(), 0x97C4AA2Fu);
    EXPECT_EQ(fresh.rand_uint32(), 0xB716A675u);

    MT19937RNG a, b;
    a.manual_seed(5489);
    EXPECT_EQ(a.rand_uint32(), 0xD091BB5Cu);  // the generator's customary default seed
    a.manual_seed(12345);
    b.manual_seed(12345ull | (0xABCDull << 40));
    EXPECT_EQ(a.randn(40), b.randn(40));
    EXPECT_EQ(a.randn(3), b.randn(3));
}

TEST(Mt19937Rng, MatchesTheReferenceBitForBit) { expect_matches_reference<MT19937RNG>("mt19937", { "0", "42" }); }

TEST(Mt19937Rng, ShortCallsShareTheWaitingValueOfAPair) {
    MT19937RNG a, b;
    a.manual_seed(3);
    b.manual_seed(3);
    std::vector<float> split = a.randn(3);
    const std::vector<float> one = a.randn(1);
    split.push_back(one[0]);
    EXPECT_EQ(split, b.randn(4));
    // two pairs, four words each: the next word is word 8
    EXPECT_EQ(a.rand_uint32(), word_after(3, 8));
    EXPECT_FALSE(a.has_next_normal);

    // a long call neither uses nor clears the waiting value
    MT19937RNG c, d;
    c.manual_seed(11);
    d.manual_seed(11);
    const std::vector<float> c1 = c.randn(1);
    EXPECT_TRUE(c.has_next_normal);
    (void) c.randn(16);
    EXPECT_TRUE(c.has_next_normal);
    const std::vector<float> d2 = d.randn(2);
    EXPECT_EQ(c1[0], d2[0]);
    EXPECT_EQ(c.randn(1)[0], d2[1]);
    // and manual_seed clears it
    c.manual_seed(11);
    EXPECT_FALSE(c.has_next_normal);
}

TEST(Mt19937Rng, PartialBlocksRefillTheLastSixteenPositions) {
    MT19937RNG a, b;
    a.manual_seed(21);
    b.manual_seed(21);
    const std::vector<float> v17 = a.randn(17);
    const std::vector<float> v16 = b.randn(16);
    EXPECT_EQ(a.rand_uint32(), word_after(21, 33));
    EXPECT_EQ(v17[0], v16[0]);
    EXPECT_NE(v17[1], v16[1]);

    // randn(16) is one block: values j and j + 8 are the cosine and sine of
    // one pair, so each pair has the radius of that pair
    MT19937RNG c;
    c.manual_seed(21);
    float u[16];
    for (float & x : u) {
        x = (float) (c.rand_uint32() & 0xFFFFFFu) * 0x1p-24f;
    }
    for (int j = 0; j < 8; ++j) {
        const float r = sqrtf(logf(1.0f - u[j]) * -2.0f);
        const float theta = u[j + 8] * 6.2831855f;
        EXPECT_EQ(v16[(size_t) j], cosf(theta) * r) << j;
        EXPECT_EQ(v16[(size_t) j + 8], sinf(theta) * r) << j;
    }

    // mean and std apply to the block values
    MT19937RNG e;
    e.manual_seed(21);
    std::vector<float> scaled(16);
    e.randn(scaled.data(), 16, 2.0f, 3.0f);
    EXPECT_EQ(scaled[0], cosf(u[8] * 6.2831855f) * sqrtf(logf(1.0f - u[0]) * -2.0f) * 3.0f + 2.0f);
}

TEST(GeneratorClones, ContinueIndependently) {
    std::vector<std::shared_ptr<RNG>> gens = { std::make_shared<PhiloxRNG>(), std::make_shared<MT19937RNG>() };
    for (auto & g : gens) {
        g->manual_seed(1234);
        (void) g->randn(5);  // leaves an MT19937 pair value waiting
        std::shared_ptr<RNG> c = g->clone();
        const std::vector<float> from_clone = c->randn(7);
        (void) c->randn(100);
        const std::vector<float> from_source = g->randn(7);
        EXPECT_EQ(from_clone, from_source);
        std::shared_ptr<RNG> c2 = g->clone();
        EXPECT_EQ(g->randn(33), c2->randn(33));
    }
}

} // namespace test_random_generators
