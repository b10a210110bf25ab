// The default random generator: its seeding rule, the known first values
// after seed 42 and of a fresh generator, 10^5 values after several seeds
// bit for bit against reference/rng_reference.py (the state step in plain
// integers, the C library's logf and sqrtf through ctypes), odd counts that
// drop the second value of a pair, clones, and the random tensor
// constructors with their failures.

#include "core/rng.h"

#include "dv_test_support.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_rng {

using dv::Tensor;
using Shape = std::vector<int64_t>;

TEST(StdDefaultRng, SeedRule) {
    const struct { unsigned long long seed; uint32_t state; } cases[] = {
        { 0, 1 }, { 2147483647ull, 1 }, { 42, 42 }, { (1ull << 32) + 42, 42 },
        { 2147483648ull, 1 }, { 4294967295ull, 1 }, { 2147483646ull, 2147483646u }, { 0xFFFFFFFF00000007ull, 7 },
    };
    for (const auto & c : cases) {
        STDDefaultRNG g;
        g.manual_seed(c.seed);
        EXPECT_EQ(g.state(), c.state) << c.seed;
    }
    EXPECT_EQ(STDDefaultRNG().state(), 1u);
}

TEST(StdDefaultRng, KnownFirstValues) {
    STDDefaultRNG g;
    const std::vector<float> fresh = g.randn(4);
    const float expected_fresh[] = { 0.230685f, 0.891330f, 0.365109f, -2.48654f };
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(fresh[(size_t) i], expected_fresh[i], 5e-6f) << i;
    }
    g.manual_seed(42);
    const std::vector<float> v = g.randn(4);
    const float expected[] = { -1.63370f, -0.351517f, 0.0808501f, 0.244938f };
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(v[(size_t) i], expected[i], 5e-6f) << i;
    }
    // one pair was rejected on the way: six draws for two pairs
    STDDefaultRNG h;
    h.manual_seed(42);
    (void) h.randn(4);
    uint32_t x = 42;
    for (int i = 0; i < 6; ++i) {
        x = (uint32_t) ((48271ull * x) % 2147483647ull);
    }
    EXPECT_EQ(h.state(), x);
}

TEST(StdDefaultRng, MatchesTheReferenceBitForBit) {
    const std::vector<std::string> seeds = { "42", "new", "7", "123456789", "4294967338" };
    std::string args = "100000";
    for (const std::string & s : seeds) {
        args += " " + s;
    }
    const auto lines = dv_test::run_reference("rng_reference.py", args);
    std::map<std::string, std::vector<uint32_t>> ref;
    std::string current;
    for (const auto & w : lines) {
        if (w.size() == 2 && w[0] == "seed") {
            current = w[1];
            continue;
        }
        for (const std::string & h : w) {
            ref[current].push_back((uint32_t) std::stoul(h, nullptr, 16));
        }
    }
    for (const std::string & s : seeds) {
        SCOPED_TRACE("seed " + s);
        ASSERT_EQ(ref[s].size(), 100000u);
        STDDefaultRNG g;
        if (s != "new") {
            g.manual_seed(std::stoull(s));
        }
        const std::vector<float> v = g.randn(100000);
        ASSERT_EQ(v.size(), 100000u);
        size_t mismatches = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            if (dv_test::float_bits(v[i]) != ref[s][i]) {
                if (mismatches++ < 5) {
                    ADD_FAILURE() << "value " << i << ": " << v[i] << " vs " << dv_test::bits_float(ref[s][i]);
                }
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

TEST(StdDefaultRng, OddCountsDropTheLastSecondValue) {
    STDDefaultRNG a, b;
    a.manual_seed(9);
    b.manual_seed(9);
    const std::vector<float> four = a.randn(4);
    std::vector<float> split = b.randn(3);
    const std::vector<float> next = b.randn(1);
    ASSERT_EQ(split.size(), 3u);
    ASSERT_EQ(next.size(), 1u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(split[(size_t) i], four[(size_t) i]);
    }
    EXPECT_NE(next[0], four[3]);
    // three pairs drawn on both sides: the states agree again
    STDDefaultRNG c;
    c.manual_seed(9);
    (void) c.randn(4);
    (void) c.randn(2);
    STDDefaultRNG d = b;
    EXPECT_EQ(d.randn(1)[0], c.randn(1)[0]);

    const uint32_t before = a.state();
    EXPECT_TRUE(a.randn(0).empty());
    EXPECT_EQ(a.state(), before);
}

TEST(StdDefaultRng, CloneBranchesOffIndependently) {
    std::shared_ptr<RNG> g = std::make_shared<STDDefaultRNG>();
    g->manual_seed(1234);
    (void) g->randn(5);
    std::shared_ptr<RNG> c = g->clone();
    const std::vector<float> a = g->randn(64);
    const std::vector<float> b = c->randn(64);
    EXPECT_EQ(a, b);
    // advancing one leaves the other where it was
    (void) g->randn(10);
    std::shared_ptr<RNG> c2 = c->clone();
    EXPECT_EQ(c->randn(8), c2->randn(8));
}

TEST(RandomTensor, FillsInMemoryOrder) {
    auto g = std::make_shared<STDDefaultRNG>();
    g->manual_seed(77);
    const Tensor<float> t = Tensor<float>::randn({ 3, 2, 5 }, g);
    STDDefaultRNG ref;
    ref.manual_seed(77);
    const std::vector<float> v = ref.randn(30);
    EXPECT_EQ(t.shape(), (Shape{ 3, 2, 5 }));
    EXPECT_EQ(t.values(), v);

    g->manual_seed(77);
    const Tensor<float> like = dv::randn_like(Tensor<float>(Shape{ 3, 2, 5 }), g);
    EXPECT_TRUE(dv_test::same_tensor(like, t));
    g->manual_seed(77);
    EXPECT_TRUE(dv_test::same_tensor(Tensor<float>::randn_like(t, g), t));

    const uint32_t before = g->state();
    const Tensor<float> empty = Tensor<float>::randn({ 2, 0 }, g);
    EXPECT_EQ(empty.shape(), (Shape{ 2, 0 }));
    EXPECT_EQ(empty.numel(), 0);
    EXPECT_EQ(g->state(), before);  // no value asked for
}

TEST(RandomTensor, Failures) {
    auto g = std::make_shared<STDDefaultRNG>();
    const uint32_t before = g->state();
    dv_test::expect_tensor_error([] { Tensor<float>::randn({ 2 }, nullptr); }, "Tensor randn requires a valid RNG");
    dv_test::expect_tensor_error([] { dv::randn_like(Tensor<float>(Shape{ 1 }), std::shared_ptr<RNG>()); },
                                 "Tensor randn requires a valid RNG");
    dv_test::expect_tensor_error([&] { Tensor<float>::randn({ 2, -2 }, g); },
                                 "Tensor shape must be non-negative, got shape=[2, -2]");
    // a count the 32-bit request cannot hold is refused with the length
    // check's message before any value is drawn (2^32 - 1 values would be
    // drawn for this shape otherwise, only to be refused)
    dv_test::expect_tensor_error([&] { Tensor<float>::randn({ 65536, 65537 }, g); },
                                 "Tensor data size does not match shape: data.size()=65536, shape=[65536, 65537], "
                                 "numel=4295032832");
    dv_test::expect_tensor_error([&] { Tensor<float>::randn({ 8589934591 }, g); },
                                 "Tensor data size does not match shape: data.size()=4294967295, shape=[8589934591], "
                                 "numel=8589934591");
    EXPECT_EQ(g->state(), before);
}

} // namespace test_rng
