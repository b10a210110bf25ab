// Graph memory budgets: the `max_vram` text with every edge of its grammar
// and both failure messages, the GiB-to-byte rule (saturating), canonical
// backend keys, and the cached byte budget per backend with the automatic
// budget measured once on a mock GPU (its memory queries counted).
//
// Expected byte counts are worked out by hand from 2^30 bytes per GiB.
#include <gtest/gtest.h>

#include "dv_test_support.h"

#include "core/dade_extend_backend.h"
#include "core/graph_budget.h"

#include "dade-backend.h"
#include "fake_gpu.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace test_graph_budget {

using dv::dade_graph_cut::MaxVramAssignment;
using dv::dade_graph_cut::max_vram_gib_to_bytes;
using dv_test::LogCapture;

// Follows a budget from text to bytes. parse turns text into a default and per-key GiB values,
// canonicalize_backend_keys rewrites the keys to device names, and bytes_for_backend picks the
// value for a backend, converts it and stores the answer in resolved_bytes. A negative value is a
// reserve subtracted from the device's free memory. Since answers are kept, the tests depend on
// call order: mock memory is set before the first lookup, and a later parse is what makes a new
// value visible.
constexpr uint64_t kGiB = 1073741824ull;

// Copies the entries into an ordered map, so they can be compared with a literal map whatever
// order the source iterates in.
std::map<std::string, float> keys_of(const MaxVramAssignment & a) {
    return std::map<std::string, float>(a.backend_gib.begin(), a.backend_gib.end());
}

TEST(MaxVramParse, EdgeCases) {
    struct Case {
        const char *                 name;
        const char *                 text;
        bool                         ok;
        // Compared only when ok is false; successful rows expect the caller's string to stay as it
        // was.
        std::string                  error;
        // The assignment starts at 7 GiB, so 7.0f here means that the text never set the default.
        float                        default_gib;
        std::map<std::string, float> keys;
    };
    // Parts are applied from left to right without rollback: in "4,x=oops,6" the 4 becomes the
    // default, oops stops the parse, and the 6 is never reached, so the default ends at 4.
    // Messages quote the trimmed part, as " =4" gives '=4'.
    const Case cases[] = {
        { "empty", "", true, "", 7.0f, {} },
        { "blank", " \t\n ", true, "", 7.0f, {} },
        { "bare value", "5", true, "", 5.0f, {} },
        { "empty parts around", " , ,5 , ", true, "", 5.0f, {} },
        { "negative and zero", "-2.5", true, "", -2.5f, {} },
        { "ALL", "ALL=2", true, "", 2.0f, {} },
        { "Default", "Default = 3", true, "", 3.0f, {} },
        { "star", " * =4", true, "", 4.0f, {} },
        { "keys keep their case", "Mtl0=1.5, cpu = -2", true, "", 7.0f, { { "Mtl0", 1.5f }, { "cpu", -2.0f } } },
        { "later key wins", "MTL0=1,MTL0=2", true, "", 7.0f, { { "MTL0", 2.0f } } },
        { "no key", " =4", false, "invalid max_vram assignment '=4'", 7.0f, {} },
        { "no value", " mtl0 =  ", false, "invalid max_vram assignment 'mtl0 ='", 7.0f, {} },
        { "inf", " inf ", false, "invalid max_vram value 'inf'", 7.0f, {} },
        { "nan", "nan", false, "invalid max_vram value 'nan'", 7.0f, {} },
        { "letters as a key's value", "MTL0= abc ", false, "invalid max_vram value 'abc'", 7.0f, {} },
        { "trailing junk", "5x", false, "invalid max_vram value '5x'", 7.0f, {} },
        { "first failure ends it", "4,x=oops,6", false, "invalid max_vram value 'oops'", 4.0f, {} },
        { "huge but finite", "1e30", true, "", 1e30f, {} },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        MaxVramAssignment a;
        a.reset(7.0f);
        // A non-empty marker tells "not written" apart from "cleared to an empty string".
        std::string error = "untouched";
        EXPECT_EQ(a.parse(c.text, &error), c.ok);
        EXPECT_EQ(error, c.ok ? "untouched" : c.error);
        EXPECT_EQ(a.default_gib, c.default_gib);
        EXPECT_EQ(keys_of(a), c.keys);
        // a null error pointer is allowed
        MaxVramAssignment b;
        b.reset(7.0f);
        EXPECT_EQ(b.parse(c.text, nullptr), c.ok);
    }
}

// Only a successful parse of a non-blank text forgets the cached answers;
// parse never empties backend_gib itself.
TEST(MaxVramParse, CacheAndEarlierEntries) {
    MaxVramAssignment a;
    a.reset(0.0f);
    a.backend_gib["MTL1"] = 3.0f;
    a.resolved_bytes["x"] = 1;
    EXPECT_TRUE(a.parse("   ", nullptr));
    EXPECT_EQ(a.resolved_bytes.count("x"), 1u);
    // The part "2" takes effect before "=1" fails, so the default changes to 2 while the cached
    // entry stays.
    EXPECT_FALSE(a.parse("2,=1", nullptr));
    EXPECT_EQ(a.resolved_bytes.count("x"), 1u);
    EXPECT_EQ(a.default_gib, 2.0f);
    EXPECT_TRUE(a.parse("MTL0=1", nullptr));
    EXPECT_TRUE(a.resolved_bytes.empty());
    // MTL1 was inserted by hand before the parse and survives it beside the new key; the reset
    // below is what empties the map.
    EXPECT_EQ(keys_of(a), (std::map<std::string, float>{ { "MTL0", 1.0f }, { "MTL1", 3.0f } }));
    a.reset(1.0f);
    EXPECT_TRUE(a.backend_gib.empty());
    EXPECT_EQ(a.default_gib, 1.0f);
}

TEST(MaxVramBytes, GibToBytesSaturates) {
    struct Case {
        float    gib;
        uint64_t bytes;
    };
    // The upper rows sit on the edge of uint64_t. 2^33 GiB times 2^30 is 2^63, which fits, while
    // 2^34 GiB gives 2^64, one more than UINT64_MAX. Converting such a float directly would be
    // undefined behaviour in C++, so the limit has to be tested before the cast. Negative values
    // and NaN give 0.
    const Case cases[] = {
        { 0.0f, 0 },
        { -1.0f, 0 },
        { std::numeric_limits<float>::quiet_NaN(), 0 },
        { 1.5f, 1610612736ull },
        { 1.0f / 1024.0f, 1048576ull },
        { 8589934592.0f, 9223372036854775808ull },  // 2^33 GiB = 2^63 bytes, still representable
        { 17179869184.0f, UINT64_MAX },             // 2^34 GiB = 2^64 bytes
        { 1e30f, UINT64_MAX },
        { std::numeric_limits<float>::max(), UINT64_MAX },
        { std::numeric_limits<float>::infinity(), UINT64_MAX },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(max_vram_gib_to_bytes(c.gib), c.bytes) << c.gib;
    }
}

// The mock devices outlive a single test and the tests write to their cfg, so the reset runs on
// both sides to keep one test's memory figures out of the next.
struct MaxVramBackend : testing::Test {
    void SetUp() override {
        fake_device::mtl();
        fake_device::reset_mtl();
    }
    void TearDown() override { fake_device::reset_mtl(); }

    // Opens mock device i as a new backend. The caller frees it with dade_backend_free, and i must
    // not be negative because it is cast to size_t.
    static dade_backend_t mtl(int i) {
        return dade_backend_dev_init(dade_backend_reg_dev_get(fake_device::mtl(), size_t(i)), nullptr);
    }
};

TEST_F(MaxVramBackend, FixedBudgets) {
    MaxVramAssignment a;
    a.reset(0.0f);
    // A zero budget is an answer like the others and is cached too, so the next lookup would
    // return 0 again if the parse below did not clear it.
    EXPECT_EQ(a.bytes_for_backend(nullptr), 0u);
    EXPECT_EQ(a.resolved_bytes.count("<none>"), 1u);

    ASSERT_TRUE(a.parse("1.5", nullptr));
    // a null backend resolves through "<none>" and the default
    EXPECT_EQ(a.bytes_for_backend(nullptr), 1610612736ull);
    EXPECT_EQ(a.resolved_bytes.at("<none>"), 1610612736ull);

    // Adds a key without touching the default of 1.5 GiB, so device 0, which has no key, still
    // resolves to 1.5 GiB while device 1 gets 3.
    ASSERT_TRUE(a.parse("mtl1=3", nullptr));
    ASSERT_TRUE(a.canonicalize_backend_keys(nullptr));
    dade_backend_t b0 = mtl(0);
    dade_backend_t b1 = mtl(1);
    EXPECT_EQ(a.bytes_for_backend(b0), 1610612736ull);
    EXPECT_EQ(a.bytes_for_backend(b1), 3 * kGiB);
    EXPECT_EQ(a.resolved_bytes.at("mtl1"), 3 * kGiB);

    ASSERT_TRUE(a.parse("1e30", nullptr));
    EXPECT_EQ(a.bytes_for_backend(b0), UINT64_MAX);
    dade_backend_free(b0);
    dade_backend_free(b1);
}

TEST_F(MaxVramBackend, AutomaticBudgetIsMeasuredOnce) {
    fake_device::Device * dev = fake_device::mtl_device(0);
    // Must be set before the first lookup, which reads these figures: 10 GiB free less a reserve
    // of 2 GiB leaves 8 GiB, or 8589934592 bytes.
    dev->cfg.memory_free      = 10 * kGiB;
    dev->cfg.memory_total     = 16 * kGiB;
    dade_backend_t b          = mtl(0);
    MaxVramAssignment a;
    a.reset(0.0f);
    ASSERT_TRUE(a.parse("-2", nullptr));
    {
        LogCapture log;
        // The counter is compared with a snapshot, so queries made earlier, for example while
        // opening the backend, do not matter.
        const int  queries = dev->n_memory_queries;
        EXPECT_EQ(a.bytes_for_backend(b), 8589934592ull);
        EXPECT_EQ(dev->n_memory_queries, queries + 1);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.count(DV_LOG_INFO, "max_vram < 0 auto-detected 10.00 GiB free VRAM (16.00 GiB total), "
                                         "reserving 2.00 GiB; using 8.00 GiB"),
                  1u);
    }
    {
        // free memory changed: the cached answer stands, without asking the device
        dev->cfg.memory_free = 4 * kGiB;
        LogCapture log;
        const int  queries = dev->n_memory_queries;
        EXPECT_EQ(a.bytes_for_backend(b), 8589934592ull);
        EXPECT_EQ(dev->n_memory_queries, queries);
        EXPECT_TRUE(log.lines.empty());
    }
    // a successful parse forgets the answer: measured again
    ASSERT_TRUE(a.parse("-2", nullptr));
    EXPECT_EQ(a.bytes_for_backend(b), 2 * kGiB);
    dade_backend_free(b);
}

TEST_F(MaxVramBackend, AutomaticBudgetWarnings) {
    dade_backend_t cpu = dv_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    // With 1 GiB free, a reserve of 2 exceeds it and a reserve of 1 equals it; both must end in a
    // zero budget with a warning.
    fake_device::mtl_device(0)->cfg.memory_free  = kGiB;
    fake_device::mtl_device(0)->cfg.memory_total = 2 * kGiB;
    dade_backend_t gpu = mtl(0);
    struct Case {
        const char *   name;
        const char *   text;
        dade_backend_t backend;
        std::string    warning;
    };
    // The long number in the last row is 1e30 after rounding to the nearest float, printed with
    // all its digits.
    const Case cases[] = {
        { "cpu", "-2", cpu, "max_vram < 0 requested, but the main backend is CPU; disabling graph splitting" },
        { "null", "-2", nullptr, "max_vram < 0 requested, but no backend is available; disabling graph splitting" },
        { "free below reserve", "-2", gpu,
          "max_vram < 0 requested, but free VRAM is 1.00 GiB; reserving 2.00 GiB leaves no graph budget" },
        { "free equal to reserve", "-1", gpu,
          "max_vram < 0 requested, but free VRAM is 1.00 GiB; reserving 1.00 GiB leaves no graph budget" },
        // the reserve saturates rather than wrapping to a small count
        { "huge reserve", "-1e30", gpu,
          "max_vram < 0 requested, but free VRAM is 1.00 GiB; reserving 1000000015047466219876688855040.00 GiB "
          "leaves no graph budget" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh assignment for each row keeps an earlier cached answer from suppressing the
        // warning.
        MaxVramAssignment a;
        a.reset(0.0f);
        ASSERT_TRUE(a.parse(c.text, nullptr));
        // Capturing starts after the parse, so the single expected line comes from the lookup
        // alone.
        LogCapture log;
        EXPECT_EQ(a.bytes_for_backend(c.backend), 0u);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.count(DV_LOG_WARN, c.warning), 1u) << log.lines[0].text;
    }
    dade_backend_free(cpu);
    dade_backend_free(gpu);
}

TEST_F(MaxVramBackend, CanonicalKeys) {
    for (const char * key : { "Metal", "mtl", "MTL0", " mtl0 " }) {
        MaxVramAssignment a;
        a.reset(0.0f);
        // Written straight into the map, bypassing parse and its trimming, so " mtl0 " shows that
        // canonicalisation trims for itself. Names without an index, "Metal" and "mtl", resolve to
        // device 0.
        a.backend_gib[key] = 2.0f;
        std::string error;
        EXPECT_TRUE(a.canonicalize_backend_keys(&error)) << key;
        EXPECT_EQ(keys_of(a), (std::map<std::string, float>{ { "mtl0", 2.0f } })) << key;
    }
    // three spellings of one device become one key
    MaxVramAssignment a;
    a.reset(0.0f);
    // parse keeps the case of keys, so these are four separate entries until canonicalisation
    // folds the first three together.
    ASSERT_TRUE(a.parse("Metal=1,mtl=2,MTL0=3,MTL1=4", nullptr));
    a.resolved_bytes["mtl0"] = 5;
    ASSERT_TRUE(a.canonicalize_backend_keys(nullptr));
    ASSERT_EQ(a.backend_gib.size(), 2u);
    ASSERT_EQ(a.backend_gib.count("mtl0"), 1u);
    // Which of the three merged values survives is left open; only a value that was not among them
    // fails.
    const float kept = a.backend_gib.at("mtl0");
    EXPECT_TRUE(kept == 1.0f || kept == 2.0f || kept == 3.0f) << kept;
    EXPECT_EQ(a.backend_gib.at("mtl1"), 4.0f);
    EXPECT_TRUE(a.resolved_bytes.empty());
    // canonical keys resolve again to themselves
    const auto before = keys_of(a);
    ASSERT_TRUE(a.canonicalize_backend_keys(nullptr));
    EXPECT_EQ(keys_of(a), before);

    // an unknown key: its message, and nothing changes
    MaxVramAssignment u;
    u.reset(0.0f);
    // MTL0 alone would become mtl0. It must keep its spelling here, which shows that one unknown
    // key leaves the whole map and the cache unchanged.
    ASSERT_TRUE(u.parse("MTL0=1,nosuchdevice=2", nullptr));
    u.resolved_bytes["<none>"] = 9;
    std::string error;
    EXPECT_FALSE(u.canonicalize_backend_keys(&error));
    EXPECT_EQ(error, "unknown max_vram backend 'nosuchdevice'");
    EXPECT_EQ(keys_of(u), (std::map<std::string, float>{ { "MTL0", 1.0f }, { "nosuchdevice", 2.0f } }));
    EXPECT_EQ(u.resolved_bytes.count("<none>"), 1u);

    // nothing to canonicalise: the cache stays
    MaxVramAssignment e;
    e.reset(0.0f);
    e.resolved_bytes["x"] = 1;
    EXPECT_TRUE(e.canonicalize_backend_keys(nullptr));
    EXPECT_EQ(e.resolved_bytes.count("x"), 1u);
}

} // namespace test_graph_budget
