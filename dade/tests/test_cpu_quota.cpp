// The control group's CPU quota as the processor count reads it, over fake
// trees: a folder holding the files a case names, with the /proc/self/cgroup
// and /proc/self/mountinfo texts the case hands in. Each case's count is
// worked out by hand from its files (the tightest quota over the group and
// its ancestors, rounded up; none for a missing or malformed file), and the
// mask's count under it beside (the mask wins over a larger quota). The
// independent reader of tests/support/cpu_mask_scope.h, which
// test_cpu_pool.cpp holds the running process's count to, reads the same
// trees to the same counts.

#include "dade-cpu/dade-cpu-impl.h"
#include "cpu_mask_scope.h"
#include "scratch_root.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace test_cpu_quota {

// cgroup v2 mounted at /sys/fs/cgroup, showing the whole hierarchy
const char * const kV2 = "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n";
// cgroup v1 with cpu and cpuacct together, and the other controllers beside
const char * const kV1 =
    "25 20 0:22 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n"
    "33 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:14 - cgroup cgroup rw,cpu,cpuacct\n"
    "34 25 0:30 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:15 - cgroup cgroup rw,memory\n";
const char * const kV1Group = "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n";
// a container without a cgroup namespace: the mount's top is its own group
const char * const kV1Bind =
    "33 25 0:29 /docker/abc /sys/fs/cgroup/cpu rw,nosuid,nodev,noexec,relatime - cgroup cgroup rw,cpuacct,cpu\n";
// cgroup v1 beside v2's unified hierarchy
const char * const kHybrid =
    "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

const char * const kCpu = "/sys/fs/cgroup/cpu,cpuacct";

struct File {
    std::string path;  // below the tree's root
    std::string text;
};

struct Case {
    const char *      name;
    std::string       cgroup;     // /proc/self/cgroup
    std::string       mountinfo;  // /proc/self/mountinfo
    std::vector<File> files;
    int               quota;     // processors, 0 for none
    int               in_mask;   // a mask's processors
    int               usable;    // the count under the quota
};

std::string v1_dir(const std::string & group) {
    return std::string(kCpu) + group;
}

std::vector<File> v1_files(const std::string & group, const std::string & quota, const std::string & period) {
    return { { v1_dir(group) + "/cpu.cfs_quota_us", quota }, { v1_dir(group) + "/cpu.cfs_period_us", period } };
}

std::vector<File> operator+(std::vector<File> a, const std::vector<File> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Case> cases() {
    const std::string app = "/sys/fs/cgroup/user.slice/app.service";
    return {
        { "v2_tightest_at_an_ancestor", "0::/user.slice/app.service/inner\n", kV2,
          { { "/sys/fs/cgroup/user.slice/cpu.max", "200000 100000\n" },
            { app + "/cpu.max", "max 100000\n" },
            { app + "/inner/cpu.max", "400000 100000\n" } },
          2, 8, 2 },
        { "v2_tightest_at_the_own_group", "0::/user.slice/app.service\n", kV2,
          { { "/sys/fs/cgroup/user.slice/cpu.max", "800000 100000\n" }, { app + "/cpu.max", "300000 100000\n" } },
          3, 8, 3 },
        { "v2_max_everywhere", "0::/user.slice/app.service\n", kV2,
          { { "/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n" }, { app + "/cpu.max", "max 100000\n" } },
          0, 8, 8 },
        // a container's namespace makes its group the root
        { "v2_namespace_root", "0::/\n", kV2, { { "/sys/fs/cgroup/cpu.max", "100000 100000\n" } }, 1, 8, 1 },
        { "v2_fraction_rounds_up", "0::/a\n", kV2, { { "/sys/fs/cgroup/a/cpu.max", "150000 100000\n" } }, 2, 8, 2 },
        { "v2_half_a_processor_is_one", "0::/a\n", kV2, { { "/sys/fs/cgroup/a/cpu.max", "50000 100000\n" } }, 1, 8,
          1 },
        { "v2_period_other_than_100ms", "0::/a\n", kV2, { { "/sys/fs/cgroup/a/cpu.max", "2500 1000\n" } }, 3, 8, 3 },
        { "quota_above_the_mask", "0::/a\n", kV2, { { "/sys/fs/cgroup/a/cpu.max", "600000 100000\n" } }, 6, 2, 2 },
        { "quota_equal_to_the_mask", "0::/a\n", kV2, { { "/sys/fs/cgroup/a/cpu.max", "400000 100000\n" } }, 4, 4, 4 },
        { "v1_none", kV1Group, kV1, v1_files("/docker/abc", "-1\n", "100000\n") + v1_files("/docker", "-1\n", "100000\n"),
          0, 8, 8 },
        { "v1_quota_at_the_own_group", kV1Group, kV1, v1_files("/docker/abc", "250000\n", "100000\n"), 3, 8, 3 },
        { "v1_tightest_at_an_ancestor", kV1Group, kV1,
          v1_files("/docker/abc", "-1\n", "100000\n") + v1_files("/docker", "100000\n", "100000\n") +
              v1_files("", "400000\n", "100000\n"),
          1, 8, 1 },
        // the mount's top is the group itself: the same path below it is
        // some other group, and must not be read
        { "v1_bind_mount_of_the_own_group", kV1Group, kV1Bind,
          { { "/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n" },
            { "/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n" },
            { "/sys/fs/cgroup/cpu/docker/abc/cpu.cfs_quota_us", "100000\n" },
            { "/sys/fs/cgroup/cpu/docker/abc/cpu.cfs_period_us", "100000\n" } },
          2, 8, 2 },
        { "hybrid_v1_and_v2_tightest_of_both", "1:cpu:/\n0::/\n", kHybrid,
          { { "/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "400000\n" },
            { "/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n" },
            { "/sys/fs/cgroup/unified/cpu.max", "200000 100000\n" } },
          2, 8, 2 },
        { "hybrid_like_this_machine", "4:memory:/x\n2:cpuacct:/\n1:cpu:/\n0::/\n", kHybrid,
          { { "/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n" }, { "/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n" } },
          0, 15, 15 },
        // the controller named alone on a line of its own hierarchy, not
        // by a substring of another name
        { "v1_cpuset_is_not_cpu", "3:cpuset:/a\n", "39 36 0:35 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n",
          { { "/sys/fs/cgroup/cpuset/a/cpu.cfs_quota_us", "100000\n" },
            { "/sys/fs/cgroup/cpuset/a/cpu.cfs_period_us", "100000\n" } },
          0, 8, 8 },
        // of two mounts of the hierarchy, the one whose top holds the group
        { "the_mount_that_shows_the_group", "0::/a\n",
          std::string("31 25 0:26 /other /mnt/x rw - cgroup2 cgroup2 rw\n") + kV2,
          { { "/mnt/x/cpu.max", "100000 100000\n" }, { "/sys/fs/cgroup/a/cpu.max", "200000 100000\n" } }, 2, 8, 2 },
        { "mount_point_with_a_space", "0::/a\n", "30 25 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n",
          { { "/sys/fs/my cgroup/a/cpu.max", "200000 100000\n" } }, 2, 8, 2 },
        // (the mount's folder exists, so a path through ".." would resolve)
        { "no_walk_above_the_mount", "0::/../..\n", kV2,
          { { "/sys/fs/cpu.max", "100000 100000\n" }, { "/sys/fs/cgroup/cgroup.procs", "\n" } }, 0, 8, 8 },
        { "huge_quota_is_held_at_int_max", "0::/a\n", kV2, { { "/sys/fs/cgroup/a/cpu.max", "999999999999999999 1\n" } },
          INT_MAX, 8, 8 },
        // malformed and missing files: no quota, never 0 processors
        { "v2_missing_files", "0::/a/b\n", kV2, {}, 0, 8, 8 },
        { "v2_words_not_counts", "0::/a\n", kV2, { { "/sys/fs/cgroup/a/cpu.max", "abc 100000\n" } }, 0, 8, 8 },
        { "v2_one_word", "0::/a\n", kV2, { { "/sys/fs/cgroup/a/cpu.max", "100000\n" } }, 0, 8, 8 },
        { "v2_negative_quota", "0::/a\n", kV2, { { "/sys/fs/cgroup/a/cpu.max", "-5 100000\n" } }, 0, 8, 8 },
        { "v2_zero_quota", "0::/a\n", kV2, { { "/sys/fs/cgroup/a/cpu.max", "0 100000\n" } }, 0, 8, 8 },
        { "v2_zero_period", "0::/a\n", kV2, { { "/sys/fs/cgroup/a/cpu.max", "100000 0\n" } }, 0, 8, 8 },
        { "v2_no_line_end", "0::/a\n", kV2, { { "/sys/fs/cgroup/a/cpu.max", "100000 100000" } }, 0, 8, 8 },
        { "v2_two_lines", "0::/a\n", kV2, { { "/sys/fs/cgroup/a/cpu.max", "100000 100000\n1 1\n" } }, 0, 8, 8 },
        { "v2_trailing_word", "0::/a\n", kV2, { { "/sys/fs/cgroup/a/cpu.max", "100000 100000 7\n" } }, 0, 8, 8 },
        { "v2_count_past_its_bound", "0::/a\n", kV2,
          { { "/sys/fs/cgroup/a/cpu.max", "1000000000000000000000 100000\n" } }, 0, 8, 8 },
        { "v2_long_file", "0::/a\n", kV2, { { "/sys/fs/cgroup/a/cpu.max", std::string(5000, '1') + " 1\n" } }, 0, 8, 8 },
        { "v2_malformed_own_file_ancestor_still_counts", "0::/a\n", kV2,
          { { "/sys/fs/cgroup/a/cpu.max", "x y\n" }, { "/sys/fs/cgroup/cpu.max", "300000 100000\n" } }, 3, 8, 3 },
        { "v1_period_missing", kV1Group, kV1, { { v1_dir("/docker/abc") + "/cpu.cfs_quota_us", "100000\n" } }, 0, 8, 8 },
        { "v1_quota_not_a_count", kV1Group, kV1, v1_files("/docker/abc", "12x\n", "100000\n"), 0, 8, 8 },
        { "v1_zero_period", kV1Group, kV1, v1_files("/docker/abc", "100000\n", "0\n"), 0, 8, 8 },
        { "no_cgroup_mount", "0::/a\n", "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n",
          { { "/sys/fs/cgroup/a/cpu.max", "100000 100000\n" } }, 0, 8, 8 },
        { "no_group_lines", "", kV2, { { "/sys/fs/cgroup/cpu.max", "100000 100000\n" } }, 0, 8, 8 },
        { "garbage_proc_texts", "nonsense\n::\n:\n", "- - -\n1 2 3\n-\n", {}, 0, 8, 8 },
    };
}

class CpuQuota : public ::testing::TestWithParam<Case> {};

TEST_P(CpuQuota, TightestQuotaOfTheGroupAndItsAncestors) {
    const Case &      c    = GetParam();
    const std::string root = runtime_test::make_scratch_dir(c.name);
    ASSERT_FALSE(root.empty());
    for (const File & f : c.files) {
        const std::filesystem::path p = root + f.path;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << f.text;
    }
    const int quota = dade_cpu_cgroup_quota(root.c_str(), c.cgroup.c_str(), c.mountinfo.c_str());
    EXPECT_EQ(quota, c.quota);
    EXPECT_EQ(dade_cpu_bound_by_quota(c.in_mask, quota), c.usable);
    EXPECT_EQ(cpu_quota_reference::cgroup_cpu_quota_in(root, c.cgroup, c.mountinfo), c.quota) << "reference";
    std::filesystem::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Trees, CpuQuota, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> & i) { return std::string(i.param.name); });

}  // namespace test_cpu_quota
