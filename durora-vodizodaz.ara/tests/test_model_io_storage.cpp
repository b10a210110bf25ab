// The storage record's sizes, shape reversal and text form against values
// worked by hand, the ordered map's insertion order, re-assignment,
// lookups and copies, and a tensor's numbered parts joined into the shape
// a model builds from them.

#include "model_io/tensor_storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_model_io_storage {

// Works on records and maps built in memory, with no files involved. The helper record fills a
// TensorStorage named "t" whose extents go into ne in the order given, at most five of them, while
// the unused ones keep their default of 1. The size, reversal and text tests start from such
// records, and the map tests use them as values, first in plain copies and then as numbered parts
// looked up by key. keys_of turns a map's iteration order into a vector, so order can be compared
// in one step.
TensorStorage record(dade_type type, std::vector<int64_t> shape) {
    TensorStorage ts;
    ts.name   = "t";
    ts.type   = type;
    ts.n_dims = static_cast<int32_t>(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        ts.ne[i] = shape[i];
    }
    return ts;
}

TEST(TensorStorage, DefaultsDescribeOneF32Element) {
    TensorStorage ts;
    EXPECT_EQ(ts.type, DADE_TYPE_F32);
    EXPECT_EQ(ts.target_type, DADE_TYPE_COUNT);
    // Pins the number of the enumerator, so adding or removing a type ahead of it makes this fail.
    EXPECT_EQ(static_cast<int>(DADE_TYPE_COUNT), 45);
    EXPECT_EQ(ts.n_dims, 0);
    EXPECT_EQ(ts.index_in_zip, -1);
    // With no dimensions used, the extents are all 1 and multiply to one element of 4 bytes.
    EXPECT_EQ(ts.nbytes(), 4u);
    EXPECT_EQ(ts.nbytes_to_read(), 4);
}

TEST(TensorStorage, SizesFollowTheStorageFlag) {
    struct Case {
        const char * name;
        dade_type    type;
        int          flag;  // 0 none, 1 f64, 2 i64, 3 e4m3, 4 e5m2
        int64_t      elements;
        uint64_t     nbytes;
        int64_t      to_read;
    };
    // nbytes follows the type in memory, nbytes_to_read the kind in the file. Ten f64 values held
    // as f32 take 10 * 4 = 40 bytes but 10 * 8 = 80 are read; ten e4m3 values held as f16 take 20
    // and only 10 are read. Without a flag the two sizes agree, for block types as well.
    const Case cases[] = {
        {"f32", DADE_TYPE_F32, 0, 10, 40, 40},
        {"f64 as f32", DADE_TYPE_F32, 1, 10, 40, 80},
        {"i64 as i32", DADE_TYPE_I32, 2, 10, 40, 80},
        {"e4m3 as f16", DADE_TYPE_F16, 3, 10, 20, 10},
        {"e5m2 as f16", DADE_TYPE_F16, 4, 10, 20, 10},
        {"q8_0 blocks", DADE_TYPE_Q8_0, 0, 64, 68, 68},
        {"q4_k block", DADE_TYPE_Q4_K, 0, 256, 144, 144},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TensorStorage ts = record(c.type, {c.elements});
        // One number selects the flag, so at most one of the four is set, and 0 leaves them all
        // false.
        ts.is_f64        = c.flag == 1;
        ts.is_i64        = c.flag == 2;
        ts.is_f8_e4m3    = c.flag == 3;
        ts.is_f8_e5m2    = c.flag == 4;
        EXPECT_EQ(ts.nbytes(), c.nbytes);
        EXPECT_EQ(ts.nbytes_to_read(), c.to_read);
    }
}

TEST(TensorStorage, AllFiveExtentsCountInTheSize) {
    TensorStorage ts = record(DADE_TYPE_F16, {2, 3, 4, 5, 6});
    // 2 * 3 * 4 * 5 * 6 = 720 elements at 2 bytes each. Leaving out the fifth extent would give
    // 120.
    EXPECT_EQ(ts.nelements(), 720);
    EXPECT_EQ(ts.nbytes(), 1440u);
}

TEST(TensorStorage, ReverseTouchesOnlyUsedExtents) {
    TensorStorage ts = record(DADE_TYPE_F32, {7, 8, 9});
    ts.reverse_ne();
    // Only the first n_dims entries swap. Reversing all five would move the trailing ones to the
    // front and give {1, 1, 9, 8, 7}.
    EXPECT_EQ(std::vector<int64_t>(ts.ne, ts.ne + 5), (std::vector<int64_t>{9, 8, 7, 1, 1}));

    TensorStorage five = record(DADE_TYPE_F32, {1, 2, 3, 4, 5});
    five.reverse_ne();
    EXPECT_EQ(std::vector<int64_t>(five.ne, five.ne + 5), (std::vector<int64_t>{5, 4, 3, 2, 1}));

    TensorStorage scalar;
    scalar.ne[2] = 6;  // beyond n_dims 0: left alone
    scalar.reverse_ne();
    EXPECT_EQ(std::vector<int64_t>(scalar.ne, scalar.ne + 5), (std::vector<int64_t>{1, 1, 6, 1, 1}));
}

TEST(TensorStorage, TextFormNamesTheStoredKind) {
    TensorStorage w = record(DADE_TYPE_F16, {3, 3, 320, 4});
    w.name          = "model.conv.weight";
    // The number before the bracket is n_dims, but the bracket shows all five extents, so the
    // unused fifth appears as 1.
    EXPECT_EQ(w.to_string(), "model.conv.weight | f16 | 4 [3, 3, 320, 4, 1]");

    struct Case {
        int         flag;
        dade_type   type;
        std::string text;
    };
    const Case cases[] = {
        {1, DADE_TYPE_F32, "t | f64 | 1 [2, 1, 1, 1, 1]"},
        {2, DADE_TYPE_F16, "t | i64 | 1 [2, 1, 1, 1, 1]"},  // the flag wins over the type
        {3, DADE_TYPE_F16, "t | f8_e4m3 | 1 [2, 1, 1, 1, 1]"},
        {4, DADE_TYPE_F16, "t | f8_e5m2 | 1 [2, 1, 1, 1, 1]"},
        {0, DADE_TYPE_BF16, "t | bf16 | 1 [2, 1, 1, 1, 1]"},
    };
    for (const Case & c : cases) {
        TensorStorage ts = record(c.type, {2});
        ts.is_f64        = c.flag == 1;
        ts.is_i64        = c.flag == 2;
        ts.is_f8_e4m3    = c.flag == 3;
        ts.is_f8_e5m2    = c.flag == 4;
        EXPECT_EQ(ts.to_string(), c.text);
    }
}

std::vector<std::string> keys_of(const OrderedMap<std::string, int> & m) {
    std::vector<std::string> keys;
    for (const auto & kv : m) {
        keys.push_back(kv.first);
    }
    return keys;
}

TEST(OrderedMap, KeepsFirstInsertionOrder) {
    OrderedMap<std::string, int> m;
    // The keys go in out of alphabetical order, so a map that sorted them would fail the
    // comparison below.
    m["zeta"]  = 1;
    m["alpha"] = 2;
    m["mid"]   = 3;
    m["alpha"] = 20;  // assigned again: keeps its place
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"zeta", "alpha", "mid"}));
    EXPECT_EQ(m["alpha"], 20);

    // Unlike operator[], insert does not overwrite: for a known key it returns the position of the
    // existing entry and false.
    auto first = m.insert({"zeta", 99});
    EXPECT_FALSE(first.second);
    EXPECT_EQ(first.first->second, 1);  // the old value stays
    auto added = m.insert({"beta", 4});
    EXPECT_TRUE(added.second);
    EXPECT_EQ(added.first->first, "beta");
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"zeta", "alpha", "mid", "beta"}));

    EXPECT_EQ(m.count("mid"), 1u);
    EXPECT_EQ(m.count("none"), 0u);
    EXPECT_EQ(m.find("none"), m.end());
    // Still four entries, so the count and find calls for "none" added nothing, as operator[]
    // would have done.
    EXPECT_EQ(m.size(), 4u);
}

TEST(OrderedMap, PositionsSurviveGrowth) {
    OrderedMap<std::string, int> m;
    // This position is held across 1999 further insertions and must still refer to the same entry
    // afterwards.
    auto first = m.insert({"k0", 0}).first;
    for (int i = 1; i < 2000; ++i) {
        m["k" + std::to_string(i)] = i;  // forces the index to rehash many times
    }
    EXPECT_EQ(first->first, "k0");
    EXPECT_EQ(m.find("k1999")->second, 1999);
    EXPECT_EQ(m.find("k0"), first);
    int expect = 0;
    for (const auto & kv : m) {
        ASSERT_EQ(kv.second, expect++);
    }
}

TEST(OrderedMap, CopiesAreIndependentAndOrdered) {
    OrderedMap<std::string, int> a;
    a["c"] = 1;
    a["a"] = 2;
    a["b"] = 3;
    OrderedMap<std::string, int> b(a);
    b["a"] = 7;
    b["d"] = 4;
    EXPECT_EQ(a["a"], 2);
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(keys_of(b), (std::vector<std::string>{"c", "a", "b", "d"}));
    // the copy's index points into its own list
    EXPECT_EQ(b.find("c")->second, 1);
    // If b's index still led into a's list, this write would change a as well.
    b.find("c")->second = 9;
    EXPECT_EQ(a.find("c")->second, 1);

    // The assignment must replace both the list and the index: the order now includes "d", and the
    // lookup of "c" gives b's 9.
    a = b;
    EXPECT_EQ(keys_of(a), keys_of(b));
    EXPECT_EQ(a.find("c")->second, 9);

    const OrderedMap<std::string, int> & self = a;
    // The reference makes this a self-assignment. An operator that cleared its target before
    // copying would lose all four entries.
    a = self;
    EXPECT_EQ(keys_of(a), (std::vector<std::string>{"c", "a", "b", "d"}));

    a.clear();
    EXPECT_EQ(a.size(), 0u);
    // The lookup must miss after clear, so the index has to be emptied together with the list.
    EXPECT_EQ(a.find("c"), a.end());
    a["x"] = 1;
    EXPECT_EQ(keys_of(a), (std::vector<std::string>{"x"}));
}

TEST(OrderedMap, HoldsStorageRecords) {
    TensorStorageMap m;
    TensorStorage    ts = record(DADE_TYPE_F16, {4, 2});
    ts.name             = "w";
    m[ts.name]          = ts;
    TensorStorageMap copy = m;
    // Changes the name inside the copy's record only. The key stays "w", and the record in m keeps
    // its own name.
    copy["w"].name        = "changed";
    EXPECT_EQ(m["w"].to_string(), "w | f16 | 2 [4, 2, 1, 1, 1]");
}

// Separate q/k/v converted to w, w.1, w.2: the joined record is the fused
// tensor's (rows summed along the last used extent), up to the first
// missing number or the first part that does not fit.
TEST(TensorParts, JoinAlongTheLastUsedExtent) {
    struct Part {
        std::string          name;
        std::vector<int64_t> ne;
    };
    struct Case {
        const char *         name;
        std::vector<Part>    parts;
        size_t               count;   // tensor_parts of "w"
        std::vector<int64_t> joined;  // empty: nullopt
    };
    // count goes by names alone, joined by shape too. In query_key_value the last extents add up
    // to 12 + 4 + 4 = 20 and the 8 stays. In other_width all three names are found, but w.1 does
    // not fit, so the sum ends at 2 and w.2 is not added although it would fit. In sum_past_int64
    // adding 4 would overflow, so the extent stays that of w.
    const std::vector<Case> cases = {
        { "absent", { { "v", { 4, 2 } }, { "w.1", { 4, 2 } } }, 0, {} },
        { "alone", { { "w", { 4, 2 } } }, 1, { 4, 2 } },
        { "query_key_value", { { "w", { 8, 12 } }, { "w.1", { 8, 4 } }, { "w.2", { 8, 4 } } }, 3, { 8, 20 } },
        { "bias_parts", { { "w", { 12 } }, { "w.1", { 4 } }, { "w.2", { 4 } } }, 3, { 20 } },
        // the parts stop at the first number missing
        { "gap_at_2", { { "w", { 8, 2 } }, { "w.1", { 8, 2 } }, { "w.3", { 8, 2 } } }, 2, { 8, 4 } },
        // another width or rank ends the sum (the load refuses the part)
        { "other_width", { { "w", { 8, 2 } }, { "w.1", { 6, 2 } }, { "w.2", { 8, 2 } } }, 3, { 8, 2 } },
        { "other_rank", { { "w", { 8, 2 } }, { "w.1", { 8, 2 } }, { "w.2", { 16 } } }, 3, { 8, 4 } },
        // "w.10" is not a part of "w.1" nor a tenth part before a ninth
        { "names_are_whole", { { "w", { 2, 1 } }, { "w.1", { 2, 1 } }, { "w.10", { 2, 5 } }, { "w.1x", { 2, 9 } } },
          2, { 2, 2 } },
        { "sum_past_int64", { { "w", { 2, INT64_MAX - 1 } }, { "w.1", { 2, 4 } } }, 2, { 2, INT64_MAX - 1 } },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        TensorStorageMap m;
        for (const Part & p : k.parts) {
            TensorStorage ts = record(DADE_TYPE_F32, p.ne);
            ts.name          = p.name;
            // The key and the record's own name are set alike, because the checks below read the
            // name from the record.
            m[p.name]        = ts;
        }
        const std::vector<const TensorStorage *> parts = tensor_parts(m, "w");
        ASSERT_EQ(parts.size(), k.count);
        for (size_t i = 0; i < parts.size(); ++i) {
            // Parts come in number order with the unnumbered tensor first: index 0 is "w", index 1
            // is "w.1".
            EXPECT_EQ(parts[i]->name, i == 0 ? std::string("w") : "w." + std::to_string(i));
        }
        const std::optional<TensorStorage> joined = joined_tensor(m, "w");
        ASSERT_EQ(joined.has_value(), !k.joined.empty());
        if (joined) {
            EXPECT_EQ(joined->name, "w");
            EXPECT_EQ(joined->n_dims, int32_t(k.joined.size()));
            // Compares only the used extents, so the rank is checked on the line before.
            EXPECT_EQ(std::vector<int64_t>(joined->ne, joined->ne + joined->n_dims), k.joined);
        }
    }
}

}  // namespace test_model_io_storage
