#!/usr/bin/env python3
"""Physical core count from the kernel's CPU topology: the distinct
(physical_package_id, core_id) pairs of /sys/devices/system/cpu/cpuN;
without any, the hardware thread count (0 -> 4, above 4 halved)."""
import os
import re

root = "/sys/devices/system/cpu"
pairs = set()
for name in os.listdir(root):
    if not re.fullmatch(r"cpu[0-9]+", name):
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
    print(len(pairs))
else:
    n = os.cpu_count() or 0
    print(4 if n == 0 else (n // 2 if n > 4 else n))
