#!/usr/bin/env python3
"""Physical core count from the kernel's CPU topology: the distinct
(physical_package_id, core_id) pairs of the /sys/devices/system/cpu/cpuN
this process may run on (its affinity), at most the processors of its
affinity and CPU quota (tests/reference/cpu_quota.py); without any pair,
that usable count (above 4 halved). "--cpus 3,5" names the processors
in place of this process's affinity (a caller whose mask differs)."""
import os
import re
import sys

# the repository's tests/reference (cpu_quota) when the script is run by a
# C++ test without a PYTHONPATH
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "reference"))
import cpu_quota  # noqa: E402

allowed = os.sched_getaffinity(0)
if len(sys.argv) > 2 and sys.argv[1] == "--cpus":
    allowed = {int(c) for c in sys.argv[2].split(",")}
usable = cpu_quota.usable_cpus(allowed)

root = "/sys/devices/system/cpu"
pairs = set()
for name in os.listdir(root):
    if not re.fullmatch(r"cpu[0-9]+", name) or int(name[3:]) not in allowed:
        continue
    topo = os.path.join(root, name, "topology")
    try:
        with open(os.path.join(topo, "physical_package_id")) as f:
            package = int(f.read().split()[0])
        with open(os.path.join(topo, "core_id")) as f:
            core = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        continue
    pairs.add((package, core))
if pairs:
    print(min(len(pairs), usable))
else:
    print(usable // 2 if usable > 4 else usable)
