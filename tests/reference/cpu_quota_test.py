#!/usr/bin/env python3
"""cpu_quota's count over fake cgroup trees (a temporary folder holding the
files a case names, with the /proc texts it hands in), each count worked
out by hand: the tightest quota of the group and its ancestors, v2 or v1,
rounded up; a mount that shows the group at its top read from there; a
missing or malformed file no quota."""
import os
import tempfile
import unittest

import cpu_quota

V2 = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n"
V1 = ("25 20 0:22 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
      "33 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw shared:14 - cgroup cgroup rw,cpu,cpuacct\n")
V1_GROUP = "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n"
V1_BIND = "33 25 0:29 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpuacct,cpu\n"
HYBRID = ("37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
          "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n")
CPU = "/sys/fs/cgroup/cpu,cpuacct"
APP = "/sys/fs/cgroup/user.slice/app.service"


def v1(group, quota, period):
    return {CPU + group + "/cpu.cfs_quota_us": quota, CPU + group + "/cpu.cfs_period_us": period}


# (name, /proc/self/cgroup, /proc/self/mountinfo, files, processors or None)
CASES = [
    ("v2 tightest at an ancestor", "0::/user.slice/app.service/inner\n", V2,
     {"/sys/fs/cgroup/user.slice/cpu.max": "200000 100000\n", APP + "/cpu.max": "max 100000\n",
      APP + "/inner/cpu.max": "400000 100000\n"}, 2),
    ("v2 max", "0::/user.slice\n", V2, {"/sys/fs/cgroup/user.slice/cpu.max": "max 100000\n"}, None),
    ("v2 namespace root", "0::/\n", V2, {"/sys/fs/cgroup/cpu.max": "100000 100000\n"}, 1),
    ("v2 fraction rounds up", "0::/a\n", V2, {"/sys/fs/cgroup/a/cpu.max": "150000 100000\n"}, 2),
    ("v2 half a processor is one", "0::/a\n", V2, {"/sys/fs/cgroup/a/cpu.max": "50000 100000\n"}, 1),
    ("v1 none", V1_GROUP, V1, {**v1("/docker/abc", "-1\n", "100000\n"), **v1("", "-1\n", "100000\n")}, None),
    ("v1 quota", V1_GROUP, V1, v1("/docker/abc", "250000\n", "100000\n"), 3),
    ("v1 tightest at an ancestor", V1_GROUP, V1,
     {**v1("/docker/abc", "-1\n", "100000\n"), **v1("/docker", "100000\n", "100000\n")}, 1),
    ("v1 bind mount of the own group", V1_GROUP, V1_BIND,
     {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us": "200000\n", "/sys/fs/cgroup/cpu/cpu.cfs_period_us": "100000\n",
      "/sys/fs/cgroup/cpu/docker/abc/cpu.cfs_quota_us": "100000\n",
      "/sys/fs/cgroup/cpu/docker/abc/cpu.cfs_period_us": "100000\n"}, 2),
    ("hybrid tightest of both", "1:cpu:/\n0::/\n", HYBRID,
     {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us": "400000\n", "/sys/fs/cgroup/cpu/cpu.cfs_period_us": "100000\n",
      "/sys/fs/cgroup/unified/cpu.max": "200000 100000\n"}, 2),
    ("cpuset is not cpu", "3:cpuset:/a\n", "39 36 0:35 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n",
     {"/sys/fs/cgroup/cpuset/a/cpu.cfs_quota_us": "100000\n",
      "/sys/fs/cgroup/cpuset/a/cpu.cfs_period_us": "100000\n"}, None),
    ("the mount that shows the group", "0::/a\n",
     "31 25 0:26 /other /mnt/x rw - cgroup2 cgroup2 rw\n" + V2,
     {"/mnt/x/cpu.max": "100000 100000\n", "/sys/fs/cgroup/a/cpu.max": "200000 100000\n"}, 2),
    ("mount point with a space", "0::/a\n", "30 25 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n",
     {"/sys/fs/my cgroup/a/cpu.max": "200000 100000\n"}, 2),
    ("no walk above the mount", "0::/../..\n", V2,
     {"/sys/fs/cpu.max": "100000 100000\n", "/sys/fs/cgroup/cgroup.procs": "\n"}, None),
    ("missing files", "0::/a/b\n", V2, {}, None),
    ("words not counts", "0::/a\n", V2, {"/sys/fs/cgroup/a/cpu.max": "abc 100000\n"}, None),
    ("negative quota", "0::/a\n", V2, {"/sys/fs/cgroup/a/cpu.max": "-5 100000\n"}, None),
    ("zero period", "0::/a\n", V2, {"/sys/fs/cgroup/a/cpu.max": "100000 0\n"}, None),
    ("no line end", "0::/a\n", V2, {"/sys/fs/cgroup/a/cpu.max": "100000 100000"}, None),
    ("trailing word", "0::/a\n", V2, {"/sys/fs/cgroup/a/cpu.max": "100000 100000 7\n"}, None),
    ("malformed own file, ancestor counts", "0::/a\n", V2,
     {"/sys/fs/cgroup/a/cpu.max": "x y\n", "/sys/fs/cgroup/cpu.max": "300000 100000\n"}, 3),
    ("v1 period missing", V1_GROUP, V1, {CPU + "/docker/abc/cpu.cfs_quota_us": "100000\n"}, None),
    ("no cgroup mount", "0::/a\n", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n",
     {"/sys/fs/cgroup/a/cpu.max": "100000 100000\n"}, None),
    ("garbage proc texts", "nonsense\n::\n:\n", "- - -\n1 2 3\n-\n", {}, None),
]


class Trees(unittest.TestCase):
    def test_cases(self):
        for name, cgroup, mountinfo, files, want in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for path, text in files.items():
                    os.makedirs(os.path.dirname(root + path), exist_ok=True)
                    with open(root + path, "w") as f:
                        f.write(text)
                self.assertEqual(cpu_quota.quota_cpus(root, cgroup, mountinfo), want)


if __name__ == "__main__":
    unittest.main()
