// The Engram switches read once per process. CTest runs this program with
// RODIV_HYF_ENGRAM_PREFETCH unset, "1" and "0" and with
// RODIV_HYF_ENGRAM_PREFETCH_ON_SET unset and "0"; each run checks the
// behaviour its environment asks for, and that changing the variable later
// in the process changes nothing.
#include "hyf_engram_fixture.h"

#include "test_gguf_util.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

namespace {

using hyf_test::flash_fixture;
using hyf_test::meta_spec;

// The environment the process started with.
const char * start_value(const char * name) {
    const char * v = getenv(name);
    return v;
}
const char * const g_prefetch = start_value("RODIV_HYF_ENGRAM_PREFETCH");
const char * const g_on_set   = start_value("RODIV_HYF_ENGRAM_PREFETCH_ON_SET");

struct TempDir {
    std::string path = gguf_test::make_temp_dir();
    ~TempDir() { gguf_test_files::remove_dir(path); }
};

hyf_gather_stats gather_spread(const flash_fixture & f) {
    // rows two pages apart in one part: 8 ranges
    std::vector<hyf_job> jobs;
    for (int i = 0; i < 8; ++i) {
        jobs.push_back({ 1, i * 512, i });
    }
    std::vector<float> out(8 * 16);
    std::string        err;
    hyf_gather_stats   s;
    std::lock_guard<std::mutex> lock(g_hyf_mtx);
    EXPECT_TRUE(hyf_gather(g_hyf_engram[f.model.get()], jobs, out.data(), 16, err, &s)) << err;
    EXPECT_EQ(s.ranges, 8u);
    return s;
}

TEST(HyfEngramEnv, GatherReadAheadFollowsTheSwitch) {
    TempDir   dir;
    meta_spec spec;
    spec.sizes.assign(4, 8192);
    flash_fixture f(spec, 0, 8);
    ASSERT_EQ(f.mount(f.write_parts(dir.path, { 0, 1, 2, 3 }), 0), 0) << rodiv_hy_v4_flash_engram_error();
    for (int pass = 0; pass < 2; ++pass) {
        const hyf_gather_stats s = gather_spread(f);
        if (g_prefetch == nullptr) {
            // a timed probe decides: all ranges or none
            EXPECT_TRUE(s.probed) << pass;
            EXPECT_TRUE(s.advised == 0 || s.advised == s.ranges) << pass;
        } else if (g_prefetch[0] == '1') {
            EXPECT_FALSE(s.probed) << pass;
            EXPECT_EQ(s.advised, s.ranges) << pass;
            EXPECT_TRUE(s.touch_on_pool) << pass;
        } else {
            EXPECT_FALSE(s.probed) << pass;
            EXPECT_EQ(s.advised, 0u) << pass;
            EXPECT_FALSE(s.touch_on_pool) << pass;
        }
        // a later change of the variable is not seen
        setenv("RODIV_HYF_ENGRAM_PREFETCH", g_prefetch != nullptr && g_prefetch[0] == '1' ? "0" : "1", 1);
    }
}

TEST(HyfEngramEnv, SetIdsReadsAheadUnlessSwitchedOff) {
    TempDir       dir;
    flash_fixture f(meta_spec{}, 0, 8);
    ASSERT_EQ(f.mount(f.write_parts(dir.path, { 0, 1, 2, 3 }), 0), 0) << rodiv_hy_v4_flash_engram_error();
    const bool on = g_on_set == nullptr || g_on_set[0] != '0';
    const int32_t seq[] = { 0, 0 }, pos[] = { 0, 1 }, ids[] = { 1, 2, 3, 4, 5, 6 };
    for (int pass = 0; pass < 2; ++pass) {
        const uint64_t before = hyf_prefetch_posted_ranges();
        ASSERT_EQ(rodiv_hy_v4_flash_engram_set_ids(f.model.get(), 2, seq, pos, ids), 0);
        const uint64_t by_set = hyf_prefetch_posted_ranges() - before;
        // the same ids through the prefetch function post in every case
        const int direct = rodiv_hy_v4_flash_engram_prefetch(f.model.get(), 2, ids);
        EXPECT_GE(direct, 1);
        EXPECT_EQ(by_set, on ? uint64_t(direct) : 0u) << pass;
        setenv("RODIV_HYF_ENGRAM_PREFETCH_ON_SET", on ? "0" : "1", 1);
    }
}

} // namespace
