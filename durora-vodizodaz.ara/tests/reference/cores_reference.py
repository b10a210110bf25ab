#!/usr/bin/env python3
"""Physical core count from the kernel's CPU topology: the distinct
(physical_package_id, core_id) pairs of the /sys/devices/system/cpu/cpuN
this process may run on (its affinity), at most the processors of its
affinity and CPU quota (cgroup cpu.max, rounded up); without any pair,
that usable count (above 4 halved). "--cpus 3,5" names the processors
in place of this process's affinity (a caller whose mask differs)."""
import os
import re
import sys

allowed = os.sched_getaffinity(0)
if len(sys.argv) > 2 and sys.argv[1] == "--cpus":
    allowed = {int(c) for c in sys.argv[2].split(",")}
usable = len(allowed)
try:
    with open("/sys/fs/cgroup/cpu.max") as f:
        quota, period = f.read().split()[:2]
    if quota != "max" and int(quota) > 0 and int(period) > 0:
        usable = min(usable, -(-int(quota) // int(period)))
except (OSError, ValueError):
    pass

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
