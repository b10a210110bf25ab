// The Engram row gather and read-ahead: rows from mapped, direct and RAM
// parts equal the numpy f8_e4m3 decode of the written bytes
// (tests/reference/engram_ref.py); a row outside its part fails only its
// chunk; the page ranges, the chunking and the touch placement; the trace
// line; the read-ahead of each kind of state; clear's mark against new
// read-ahead; and read-ahead racing set-ids, gather and clear.
#include "hyf_engram_fixture.h"
#include "models/hy-v4-flash-pool.h"

#include "test_gguf_util.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <sstream>
#include <thread>

namespace {

using hyf_test::flash_fixture;
using hyf_test::meta_spec;

// The gathers of this program never ask for read-ahead, so where the pages
// are touched depends on the range count alone; the switch is read once per
// process, before any gather (the switch's own values run in
// test_hyf_engram_env).
const bool g_no_advice = setenv("RODIV_HYF_ENGRAM_PREFETCH", "0", 1) == 0;

struct GatherDir {
    // Locals are destroyed in reverse order, so a GatherDir declared before the fixture keeps the
    // part files in place until the fixture is gone.
    std::string path = gguf_test::make_temp_dir();
    ~GatherDir() { gguf_test_files::remove_dir(path); }
};

// jobs is taken by value, so the caller's list keeps its order whatever the gather does to it. out
// needs row_width floats for each destination up to the largest.
bool gather(const flash_fixture & f, std::vector<hyf_job> jobs, std::vector<float> & out, std::string & err,
            hyf_gather_stats * stats = nullptr) {
    // Held from the lookup to the end of the gather, because the state is used in place inside the
    // shared map. A caller must not hold the mutex already.
    std::lock_guard<std::mutex> lock(g_hyf_mtx);
    auto it = g_hyf_engram.find(f.model.get());
    EXPECT_TRUE(it != g_hyf_engram.end());
    return hyf_gather(it->second, jobs, out.data(), f.meta.row_width, err, stats);
}

// The reference decode of rows of one part, by row.
std::map<int32_t, std::string> reference_rows(const std::string & path, const std::set<int32_t> & rows) {
    // Passes the rows in the ascending order of the set and pairs the printed lines with them in
    // that order: for { 0, 80 } the first line is row 0 and the second row 80.
    std::vector<std::string> args = { "rows", path };
    for (int32_t r : rows) {
        args.push_back(std::to_string(r));
    }
    std::istringstream out(hyf_test::run_reference(args));
    std::map<int32_t, std::string> got;
    auto it = rows.begin();
    for (std::string line; std::getline(out, line) && it != rows.end(); ++it) {
        got[*it] = line;
    }
    // Fails when the reference printed fewer lines than rows were asked for, which the loop above
    // would pass over.
    EXPECT_EQ(got.size(), rows.size()) << path;
    return got;
}

// The row's values as the reference prints them; every NaN as "nan".
std::string hex_row(const float * v, size_t n) {
    std::string s;
    char buf[16];
    for (size_t i = 0; i < n; ++i) {
        uint32_t bits;
        // Compares bits, not values, so 0.0 and -0.0 differ; 1.0 prints as 3f800000.
        memcpy(&bits, &v[i], 4);
        snprintf(buf, sizeof(buf), "%s%08x", i ? " " : "", bits);
        // NaNs have many bit patterns, so each is reduced to one word and the payload does not
        // count.
        s += isnan(v[i]) ? std::string(i ? " nan" : "nan") : std::string(buf);
    }
    return s;
}

// Brings a reference line into the form of hex_row: "3f800000 7fc00000" becomes "3f800000 nan". A
// word that is already "nan" parses as 0 and is kept as it stands.
std::string nan_as_word(const std::string & line) {
    std::istringstream in(line);
    std::string out, w;
    while (in >> w) {
        uint32_t bits = uint32_t(strtoul(w.c_str(), nullptr, 16));
        float    v;
        memcpy(&v, &bits, 4);
        out += (out.empty() ? "" : " ") + (isnan(v) ? std::string("nan") : w);
    }
    return out;
}

TEST(HyfGather, RowsEqualTheReferenceInEveryTier) {
    GatherDir dir;
    struct Tier {
        const char * name;
        int          tier;
        bool         direct;
    };
    const Tier tiers[] = { { "tier 0 mapped", 0, false }, { "tier 0 direct", 0, true }, { "tier 1", 1, false } };
    // Covers the first and last row of a part, the same row asked for twice, and heads out of
    // order.
    const std::vector<std::pair<int32_t, int32_t>> wanted = {
        { 3, 299 }, { 0, 0 }, { 2, 17 }, { 0, 299 }, { 1, 150 }, { 0, 0 }, { 3, 1 }, { 2, 255 }, { 1, 256 },
    };
    for (const Tier & t : tiers) {
        // A new fixture for each tier, so that no part mounted in one way is left over for the
        // next.
        flash_fixture f(meta_spec{}, 0, 8);
        const std::vector<std::string> paths = f.write_parts(dir.path, { 0, 1, 2, 3 });
        if (t.direct) {
            // Set just around the mount and removed after it, so the next tier does not inherit
            // it.
            setenv("RODIV_HYF_ENGRAM_DIRECT", "1", 1);
        }
        ASSERT_EQ(f.mount(paths, t.tier), 0) << rodiv_hy_v4_flash_engram_error();
        unsetenv("RODIV_HYF_ENGRAM_DIRECT");
        {
            // The inner scope releases the mutex before gather() locks it again; std::mutex is not
            // recursive, so holding on to it would hang the test.
            std::lock_guard<std::mutex> lock(g_hyf_mtx);
            const hyf_engram_part & p = g_hyf_engram[f.model.get()].parts[0];
            EXPECT_EQ(p.direct, t.direct) << t.name;
            // Makes sure that the three passes really take three paths: a mapped part has an
            // address, a tier 1 part has a RAM copy, and a direct part has neither.
            EXPECT_EQ(p.map_addr != nullptr, t.tier == 0 && !t.direct) << t.name;
            EXPECT_EQ(p.ram != nullptr, t.tier == 1) << t.name;
        }
        std::vector<hyf_job> jobs;
        std::map<int32_t, std::set<int32_t>> by_head;
        for (size_t i = 0; i < wanted.size(); ++i) {
            // destinations in reverse so that the sort cannot line them up
            jobs.push_back({ wanted[i].first, wanted[i].second, int64_t(wanted.size() - 1 - i) });
            // A set, so the row wanted twice is asked of the reference once.
            by_head[wanted[i].first].insert(wanted[i].second);
        }
        std::vector<float> out(wanted.size() * 16, -1234.0f);
        std::string        err;
        ASSERT_TRUE(gather(f, jobs, out, err)) << t.name << ": " << err;
        for (const auto & [head, rows] : by_head) {
            const std::map<int32_t, std::string> ref = reference_rows(paths[size_t(head)], rows);
            for (size_t i = 0; i < wanted.size(); ++i) {
                if (wanted[i].first != head) {
                    continue;
                }
                // The inverse of the destination chosen above: with 9 wanted rows, the first went
                // to row 8 of out, floats 128 to 143.
                const size_t dst = wanted.size() - 1 - i;
                EXPECT_EQ(hex_row(&out[dst * 16], 16), nan_as_word(ref.at(wanted[i].second)))
                    << t.name << " head " << head << " row " << wanted[i].second;
            }
        }
    }
}

TEST(HyfGather, RowOutOfRangeFailsOnlyItsChunk) {
    GatherDir       dir;
    flash_fixture f(meta_spec{}, 0, 8);
    const std::vector<std::string> paths = f.write_parts(dir.path, { 0, 1, 2, 3 });
    ASSERT_EQ(f.mount(paths, 0), 0);
    // 8192 jobs: 2 chunks on the pool. Head 0 has ten jobs, the last of them
    // (after the sort) row 300, one past the part; the rest read head 1.
    std::vector<hyf_job> jobs;
    // Rows 0, 10, ... 80 of head 0 go to destinations 0 to 8, in front of the bad row once the
    // jobs are sorted.
    for (int i = 0; i < 9; ++i) {
        jobs.push_back({ 0, i * 10, i });
    }
    jobs.push_back({ 0, 300, 9 });
    for (int i = 10; i < 8192; ++i) {
        jobs.push_back({ 1, i % 300, i });
    }
    // f8_e4m3 magnitudes end at 448, so a decoded value cannot be mistaken for this fill.
    std::vector<float> out(8192 * 16, -1234.0f);
    std::string        err;
    hyf_gather_stats   stats;
    EXPECT_FALSE(gather(f, jobs, out, err, &stats));
    EXPECT_EQ(err, "hyflash-engram-row-out-of-range: head 0");
    EXPECT_EQ(stats.chunks, 2u);
    EXPECT_TRUE(stats.copy_on_pool);
    // The first and the last job ahead of the bad row: what a chunk copied before its failure
    // stays in the output.
    const std::map<int32_t, std::string> ref0 = reference_rows(paths[0], { 0, 80 });
    EXPECT_EQ(hex_row(&out[0], 16), nan_as_word(ref0.at(0)));
    EXPECT_EQ(hex_row(&out[8 * 16], 16), nan_as_word(ref0.at(80)));
    // in job order: chunk 0 holds jobs 0 .. 4095; the failing job (9) and the
    // rest of its chunk stay as they were, the other chunk is filled
    std::vector<hyf_job> sorted = jobs;
    // Sorts a copy in the way the gather orders its jobs, to learn which destinations fell into
    // which chunk.
    hyf_sort_jobs(sorted);
    // The counts below rest on this position; if the sort order changes, the test stops here.
    ASSERT_EQ(sorted[9].row, 300);
    size_t stale = 0, filled = 0;
    for (size_t i = 9; i < 4096; ++i) {
        stale += out[size_t(sorted[i].dst) * 16 + 1] == -1234.0f ? 1 : 0;
    }
    for (size_t i = 4096; i < sorted.size(); ++i) {
        filled += out[size_t(sorted[i].dst) * 16 + 1] != -1234.0f ? 1 : 0;
    }
    // The failing job and the 4086 behind it in chunk 0, 4087 in all.
    EXPECT_EQ(stale, 4096u - 9);
    EXPECT_EQ(filled, 4096u);
    const std::map<int32_t, std::string> ref1 = reference_rows(paths[1], { 299 });
    size_t checked = 0;
    for (size_t i = 4096; i < sorted.size(); ++i) {
        if (sorted[i].row == 299) {
            EXPECT_EQ(hex_row(&out[size_t(sorted[i].dst) * 16], 16), nan_as_word(ref1.at(299)));
            ++checked;
        }
    }
    // Guards the loop above, which would pass without comparing anything if no job for row 299
    // were in the second chunk.
    EXPECT_GT(checked, 0u);
}

TEST(HyfGather, PageRanges) {
    // parts with a fake mapping: ranges are addresses only
    hyf_engram_state st;
    // With rows of 1024 bytes, four share a page of 4096. The addresses are made up and must never
    // be read through.
    st.parts.resize(2);
    for (hyf_engram_part & p : st.parts) {
        p.mounted   = true;
        p.row_count = 64;
        p.row_bytes = 1024;
    }
    st.parts[0].map_addr    = reinterpret_cast<void *>(uintptr_t(0x10000000));
    st.parts[1].map_addr    = reinterpret_cast<void *>(uintptr_t(0x20000000));
    // Row 0 covers bytes 3584 to 4607 and so needs pages 0 and 1.
    st.parts[1].data_offset = 3584;  // rows straddle pages
    struct Case {
        const char *                   name;
        std::vector<hyf_job>           jobs;
        std::vector<hyf_range>         want;
    };
    const uint64_t b0 = 0x10000000, b1 = 0x20000000;
    // Ranges merge when their pages touch or overlap. Rows 3 and 4 lie on pages 0 and 1 and give
    // one range of 8192; row 8 starts at byte 8192, page 2, and the unused page 1 keeps it apart
    // from row 0. In part 1, rows 0 and 4 share page 1 and give pages 0 to 2, 12288 bytes. Rows -1
    // and 64 are skipped without failing the rest.
    const Case cases[] = {
        { "two rows on one page", { { 0, 0, 0 }, { 0, 1, 0 } }, { { b0, 4096 } } },
        { "consecutive pages", { { 0, 3, 0 }, { 0, 4, 0 } }, { { b0, 8192 } } },
        { "a one-page gap", { { 0, 0, 0 }, { 0, 8, 0 } }, { { b0, 4096 }, { b0 + 8192, 4096 } } },
        { "straddling row", { { 1, 0, 0 } }, { { b1, 8192 } } },
        { "straddling rows meet", { { 1, 0, 0 }, { 1, 4, 0 } }, { { b1, 12288 } } },
        { "rows outside the part", { { 0, -1, 0 }, { 0, 64, 0 }, { 0, 2, 0 } }, { { b0, 4096 } } },
        { "two parts", { { 0, 63, 0 }, { 1, 0, 0 } }, { { b0 + 61440, 4096 }, { b1, 8192 } } },
    };
    for (const Case & c : cases) {
        const std::vector<hyf_range> got = hyf_ranges(st, c.jobs);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].addr, c.want[i].addr) << c.name << " " << i;
            EXPECT_EQ(got[i].len, c.want[i].len) << c.name << " " << i;
        }
    }
    // an unmapped part gives no range
    st.parts[0].map_addr = nullptr;
    EXPECT_TRUE(hyf_ranges(st, { { 0, 0, 0 } }).empty());
}

TEST(HyfGather, Chunking) {
    struct Case {
        size_t rows;
        bool   positioned;
        size_t chunks;
        bool   on_pool;
    };
    // The expected counts fit one chunk per 4096 rows, up to 8, and with positioned reads one per
    // 8 rows, up to 16. So 8191 rows still make one chunk, 100000 stop at 8, and an empty gather
    // counts as one.
    const Case cases[] = {
        { 0, false, 1, false },     { 4095, false, 1, false }, { 8191, false, 1, false }, { 8192, false, 2, false },
        { 100000, false, 8, true }, { 7, true, 1, false },     { 16, true, 2, true },      { 1000, true, 16, true },
    };
    for (const Case & c : cases) {
        const hyf_chunking got = hyf_copy_chunking(c.rows, c.positioned);
        EXPECT_EQ(got.chunks, c.chunks) << c.rows << " " << c.positioned;
        // Two or more chunks are expected on the pool whatever the flag in the table says.
        EXPECT_EQ(got.on_pool, c.on_pool || got.chunks >= 2) << c.rows << " " << c.positioned;
    }
}

// Gathers rows jobs from the fixture's parts, every destination once; the
// stats of the run. No destination keeps its fill value.
hyf_gather_stats gather_rows(const flash_fixture & f, size_t rows) {
    std::vector<hyf_job> jobs;
    for (size_t i = 0; i < rows; ++i) {
        // Spreads the jobs over the four heads and over rows inside the 300 of a part: job 50
        // reads row 350 % 300 = 50 of head 2.
        jobs.push_back({ int32_t(i % 4), int32_t((i * 7) % 300), int64_t(i) });
    }
    std::vector<float> out(rows * 16, -1234.0f);
    std::string        err;
    hyf_gather_stats   stats;
    EXPECT_TRUE(gather(f, jobs, out, err, &stats)) << err;
    size_t unfilled = 0;
    for (size_t i = 0; i < rows; ++i) {
        // A row counts as unfilled when both sampled elements still hold the fill value.
        unfilled += out[i * 16] == -1234.0f && out[i * 16 + 5] == -1234.0f ? 1 : 0;
    }
    EXPECT_EQ(unfilled, 0u) << rows;
    return stats;
}

TEST(HyfGather, ChunksOfRealGathers) {
    GatherDir dir;
    {
        // The braces end this fixture before the second one writes its parts to the same
        // directory.
        flash_fixture f(meta_spec{}, 0, 8);
        ASSERT_EQ(f.mount(f.write_parts(dir.path, { 0, 1, 2, 3 }), 0), 0);
        struct Case {
            size_t rows, chunks;
            bool   pool;
        };
        // The first size is one chunk on the calling thread; the other two go to the pool.
        for (const Case & c : { Case{ 4095, 1, false }, Case{ 8192, 2, true }, Case{ 100000, 8, true } }) {
            const hyf_gather_stats s = gather_rows(f, c.rows);
            EXPECT_EQ(s.chunks, c.chunks) << c.rows;
            EXPECT_EQ(s.copy_on_pool, c.pool) << c.rows;
        }
    }
    {
        // parts read by positioned reads
        flash_fixture f(meta_spec{}, 0, 8);
        setenv("RODIV_HYF_ENGRAM_DIRECT", "1", 1);
        ASSERT_EQ(f.mount(f.write_parts(dir.path, { 0, 1, 2, 3 }), 0), 0);
        unsetenv("RODIV_HYF_ENGRAM_DIRECT");
        // Positioned reads split much earlier: 16 rows already make 2 chunks, where mapped parts
        // need 8192.
        EXPECT_EQ(gather_rows(f, 16).chunks, 2u);
        const hyf_gather_stats s = gather_rows(f, 1000);
        EXPECT_EQ(s.chunks, 16u);
        // Direct parts have no mapping, so there are no pages to list.
        EXPECT_EQ(s.ranges, 0u);
    }
}

TEST(HyfGather, PagesAreTouchedOnThePoolFrom64Ranges) {
    GatherDir   dir;
    meta_spec spec;
    // The largest row used below is 63 * 512 = 32256, which the parts must contain.
    spec.sizes.assign(4, 40000);
    flash_fixture f(spec, 0, 8);
    ASSERT_EQ(f.mount(f.write_parts(dir.path, { 0, 1, 2, 3 }), 0), 0);
    for (size_t n : { 63u, 64u }) {
        // rows two pages apart: one range each
        std::vector<hyf_job> jobs;
        for (size_t i = 0; i < n; ++i) {
            // The unused page between two rows keeps their ranges from merging, so n jobs give
            // exactly n ranges.
            jobs.push_back({ 2, int32_t(i * 512), int64_t(i) });
        }
        std::vector<float> out(n * 16);
        std::string        err;
        hyf_gather_stats   s;
        ASSERT_TRUE(gather(f, jobs, out, err, &s)) << err;
        EXPECT_EQ(s.ranges, n);
        // Nothing is advised or probed because the switch was set to "0" when the program started;
        // the range count alone then decides where the pages are touched.
        EXPECT_EQ(s.advised, 0u);
        EXPECT_FALSE(s.probed);
        EXPECT_EQ(s.touch_on_pool, n == 64) << n;
    }
}

TEST(HyfGather, TraceLines) {
    GatherDir       dir;
    flash_fixture f(meta_spec{}, 0, 8);
    // Tier 1 rows come from RAM, so the range count and the prefetch and touch times are 0 and can
    // be compared as text.
    ASSERT_EQ(f.mount(f.write_parts(dir.path, { 0, 1, 2, 3 }), 1), 0);
    setenv("RODIV_HYF_ENGRAM_TRACE", "", 1);
    std::vector<float> out(2 * 16);
    std::string        err;
    testing::internal::CaptureStderr();
    // A gather without jobs succeeds and still writes its trace line.
    EXPECT_TRUE(gather(f, {}, out, err));
    EXPECT_TRUE(gather(f, { { 1, 5, 0 }, { 3, 7, 1 } }, out, err));
    const std::string text = testing::internal::GetCapturedStderr();
    unsetenv("RODIV_HYF_ENGRAM_TRACE");
    std::istringstream lines(text);
    std::string        empty_line, tier1_line;
    std::getline(lines, empty_line);
    std::getline(lines, tier1_line);
    // rfind with position 0 tests for a prefix. The prefix ends at "copy=" because the time after
    // it differs from run to run.
    EXPECT_EQ(empty_line.rfind("hyf-gather rows=0 ranges=0 prefetch=0.00 ms touch=0.00 ms copy=", 0), 0u) << text;
    EXPECT_EQ(tier1_line.rfind("hyf-gather rows=2 ranges=0 prefetch=0.00 ms touch=0.00 ms copy=", 0), 0u) << text;
    EXPECT_NE(tier1_line.find(" ms total="), std::string::npos) << text;
}

TEST(HyfPrefetch, WhatIsPostedForEachState) {
    GatherDir dir;
    const int32_t ids[] = { 1, 2, 3, 40, 41, 42 };  // two tokens, N = 3
    {
        flash_fixture f(meta_spec{}, 0, 8);
        const rodiv_model * m = f.model.get();
        // Before any mount a valid call returns 0. The value -1 is kept for bad arguments: no
        // model, a negative count, or no ids for a positive count.
        EXPECT_EQ(rodiv_hy_v4_flash_engram_prefetch(m, 2, ids), 0);  // no state
        EXPECT_EQ(rodiv_hy_v4_flash_engram_prefetch(nullptr, 2, ids), -1);
        EXPECT_EQ(rodiv_hy_v4_flash_engram_prefetch(m, -1, ids), -1);
        EXPECT_EQ(rodiv_hy_v4_flash_engram_prefetch(m, 2, nullptr), -1);
        ASSERT_EQ(f.mount(f.write_parts(dir.path, { 0, 1, 2 }), 0), 0);
        const uint64_t before = hyf_prefetch_posted_ranges();
        // head 3 of module 1 is missing: nothing at all is posted
        EXPECT_EQ(rodiv_hy_v4_flash_engram_prefetch(m, 2, ids), 0);
        EXPECT_EQ(hyf_prefetch_posted_ranges(), before);
        // Adds the missing head to the state that already holds the other three, after which the
        // same ids do post.
        ASSERT_EQ(f.mount(f.write_parts(dir.path, { 3 }), 0), 0);
        const int n = rodiv_hy_v4_flash_engram_prefetch(m, 2, ids);
        EXPECT_GE(n, 1);
        // Two tokens with four heads each make 8 jobs; jobs whose pages touch share a range, so
        // the number can be lower.
        EXPECT_LE(n, 8);  // at most one range per job
        EXPECT_EQ(hyf_prefetch_posted_ranges(), before + uint64_t(n));
        // Null ids are accepted when the count is 0, unlike in the call with two tokens above.
        EXPECT_EQ(rodiv_hy_v4_flash_engram_prefetch(m, 0, nullptr), 0);
    }
    // Variant 0 mounts in tier 1 and variant 1 mounts direct parts in tier 0; neither has mapped
    // pages to read ahead.
    for (int variant = 0; variant < 2; ++variant) {
        // tier 1 and direct parts: nothing is posted
        flash_fixture f(meta_spec{}, 0, 8);
        if (variant == 1) {
            setenv("RODIV_HYF_ENGRAM_DIRECT", "1", 1);
        }
        ASSERT_EQ(f.mount(f.write_parts(dir.path, { 0, 1, 2, 3 }), variant == 0 ? 1 : 0), 0);
        unsetenv("RODIV_HYF_ENGRAM_DIRECT");
        const uint64_t before = hyf_prefetch_posted_ranges();
        EXPECT_EQ(rodiv_hy_v4_flash_engram_prefetch(f.model.get(), 2, ids), 0) << variant;
        EXPECT_EQ(hyf_prefetch_posted_ranges(), before) << variant;
    }
}

TEST(HyfPrefetch, ReadAheadRowsAreTheHashedRows) {
    // the posted ranges cover exactly the pages of the hashed rows
    GatherDir   dir;
    meta_spec spec;
    spec.sizes.assign(4, 40000);
    flash_fixture f(spec, 0, 8);
    ASSERT_EQ(f.mount(f.write_parts(dir.path, { 0, 1, 2, 3 }), 0), 0);
    const int32_t ids[] = { 7, 8, 9 };
    std::vector<hyf_job> jobs;
    for (uint32_t il : { 1u, 4u }) {
        const int m = f.meta.module_of(il);
        int32_t rows[2];
        float   w[2];
        hyf_engram_hash_window(f.meta, m, ids, rows, w);
        for (int k = 0; k < 2; ++k) {
            // The hash gives rows counted over all heads, so the head's offset is taken off to get
            // the row within its part. Module m owns heads 2m and 2m + 1; the destination is not
            // used for ranges.
            jobs.push_back({ m * 2 + k, rows[k] - f.meta.head_offset[size_t(m * 2 + k)], 0 });
        }
    }
    hyf_sort_jobs(jobs);
    size_t want;
    {
        // The lock covers the lookup and the range count and is released before the prefetch call.
        std::lock_guard<std::mutex> lock(g_hyf_mtx);
        want = hyf_ranges(g_hyf_engram[f.model.get()], jobs).size();
    }
    EXPECT_EQ(rodiv_hy_v4_flash_engram_prefetch(f.model.get(), 1, ids), int(want));
}

TEST(HyfClear, ClearingStopsNewReadAhead) {
    GatherDir       dir;
    flash_fixture f(meta_spec{}, 0, 8);
    ASSERT_EQ(f.mount(f.write_parts(dir.path, { 0, 1, 2, 3 }), 0), 0);
    const int32_t ids[] = { 1, 2, 3 };

    // hold the poster busy so that clear waits with its mark set
    std::mutex              m;
    std::condition_variable cv;
    bool                    release = false;
    // This job blocks the poster until release is set. It holds references to locals of the test,
    // so it has to finish before they go out of scope.
    hyf_get_async().post([&] {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers spurious wake-ups and also a release that comes before the wait
        // begins.
        cv.wait(lock, [&] { return release; });
    });
    // Runs on its own thread because clear does not return while the poster is busy.
    std::thread clearer([&] { rodiv_hy_v4_flash_engram_clear(f.model.get()); });
    for (;;) {
        // Taken anew in each pass, so that the clearing thread can get the mutex between two looks
        // and set its mark.
        std::lock_guard<std::mutex> lock(g_hyf_mtx);
        auto it = g_hyf_engram.find(f.model.get());
        // The entry must still be there: clear may remove it only after the poster has finished.
        ASSERT_TRUE(it != g_hyf_engram.end());
        if (it->second.clearing) {
            break;
        }
    }
    const uint64_t before = hyf_prefetch_posted_ranges();
    EXPECT_EQ(rodiv_hy_v4_flash_engram_prefetch(f.model.get(), 1, ids), 0);
    const int32_t seq[] = { 0 }, pos[] = { 0 };
    // Setting ids still succeeds during a clear; it just posts no read-ahead, as the unchanged
    // counter shows.
    EXPECT_EQ(rodiv_hy_v4_flash_engram_set_ids(f.model.get(), 1, seq, pos, ids), 0);
    EXPECT_EQ(hyf_prefetch_posted_ranges(), before);
    {
        // Changed under the mutex, so the waiting job cannot miss the notification between testing
        // release and going to sleep.
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // The entry is looked up after the join, when clear has returned and must have removed it.
    clearer.join();
    std::lock_guard<std::mutex> lock(g_hyf_mtx);
    EXPECT_TRUE(g_hyf_engram.find(f.model.get()) == g_hyf_engram.end());
}

TEST(HyfConcurrency, ReadAheadAgainstSetIdsGatherAndClear) {
    // the reader thread's read-ahead against an evaluating thread that sets
    // ids, gathers and clears and remounts; run under ThreadSanitizer by
    // scripts/sanitize --thread
    GatherDir       dir;
    flash_fixture f(meta_spec{}, 0, 8);
    const std::vector<std::string> paths = f.write_parts(dir.path, { 0, 1, 2, 3 });
    ASSERT_EQ(f.mount(paths, 0), 0);
    std::atomic<bool> stop{ false };
    // Calls the prefetch without pause and ignores its result, since what it can post depends on
    // whether the state is mounted at that moment.
    std::thread reader([&] {
        int32_t ids[30];
        for (int round = 0; !stop; ++round) {
            for (int i = 0; i < 30; ++i) {
                // Ids stay in 0 to 99: round 1 with i = 2 gives 31 + 14 = 45.
                ids[i] = (round * 31 + i * 7) % 100;
            }
            rodiv_hy_v4_flash_engram_prefetch(f.model.get(), 10, ids);
        }
    });
    int32_t seq[10], pos[10], ids[30];
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 10; ++i) {
            seq[i] = 0;
            // Positions run on from round to round: round 2 sets 20 to 29, so no position of the
            // sequence is set twice.
            pos[i] = round * 10 + i;
            ids[3 * i] = ids[3 * i + 1] = ids[3 * i + 2] = (round + i) % 100;
        }
        EXPECT_EQ(rodiv_hy_v4_flash_engram_set_ids(f.model.get(), 10, seq, pos, ids), 0);
        // Three rounds out of four gather; the fourth clears and mounts again, 10 times in the 40
        // rounds.
        if (round % 4 != 3) {
            std::vector<hyf_job> jobs;
            for (int i = 0; i < 64; ++i) {
                jobs.push_back({ i % 4, (round * 13 + i) % 300, i });
            }
            std::vector<float> out(64 * 16);
            std::string        err;
            std::lock_guard<std::mutex> lock(g_hyf_mtx);
            auto it = g_hyf_engram.find(f.model.get());
            // The state is looked up and checked under the same lock that covers the gather, and a
            // state without its parts is skipped, not counted as a failure.
            if (it != g_hyf_engram.end() && !it->second.parts.empty() && it->second.parts[3].mounted) {
                EXPECT_TRUE(hyf_gather(it->second, jobs, out.data(), 16, err)) << err;
            }
        } else {
            // Called without the mutex held, and from the thread that also sets ids and gathers,
            // so the reader's prefetch is the one call that can overlap the clear.
            rodiv_hy_v4_flash_engram_clear(f.model.get());
            EXPECT_EQ(f.mount(paths, 0), 0) << rodiv_hy_v4_flash_engram_error();
        }
    }
    // The reader uses f and stop by reference, so it is stopped and joined before the last clear
    // and before either goes out of scope.
    stop = true;
    reader.join();
    rodiv_hy_v4_flash_engram_clear(f.model.get());
}

} // namespace
