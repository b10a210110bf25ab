#!/usr/bin/env python3
"""The processors a control group's CPU quota lets this process run, as the
tests' references count them (standard library only): the tightest quota
of the process's group and of every group above it, in the cgroup v2
hierarchy (cpu.max: "<quota> <period>", "max" for none) and in the v1
hierarchy holding the cpu controller (cpu.cfs_quota_us over
cpu.cfs_period_us, -1 for none), rounded up; None where no quota is found.
The groups come from /proc/self/cgroup, the hierarchies' mounts (and the
group each mount shows at its top) from /proc/self/mountinfo; a missing or
malformed file is no quota. `root` is put before every path the two texts
name, so a test can hand a tree of its own."""
import os
import re

_COUNT = re.compile(r"[0-9]{1,18}")


def _line_words(path):
    """The words of a file of one line, or None."""
    try:
        with open(path, "rb") as f:
            data = f.read(200)
    except OSError:
        return None
    if len(data) >= 200 or not data.endswith(b"\n") or data.count(b"\n") != 1:
        return None
    return data[:-1].decode("ascii", "replace").split(" ")


def _cpus(quota, period):
    if quota is None or period is None or not _COUNT.fullmatch(quota) or not _COUNT.fullmatch(period):
        return None
    q, p = int(quota), int(period)
    if q <= 0 or p <= 0:
        return None
    return -(-q // p)


def _group_quota(path, v1):
    if v1:
        q = _line_words(os.path.join(path, "cpu.cfs_quota_us"))
        p = _line_words(os.path.join(path, "cpu.cfs_period_us"))
        if q is None or p is None or len(q) != 1 or len(p) != 1:
            return None
        return _cpus(q[0], p[0])
    w = _line_words(os.path.join(path, "cpu.max"))
    if w is None or len(w) != 2:
        return None
    return _cpus(w[0], w[1])


def _unescape(s):
    return re.sub(r"\\([0-3][0-7][0-7])", lambda m: chr(int(m.group(1), 8)), s)


def _group(cgroup_text, v1):
    for line in cgroup_text.splitlines():
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        if (v1 and "cpu" in parts[1].split(",")) or (not v1 and parts[0] == "0" and parts[1] == ""):
            return parts[2]
    return None


def _mounts(mountinfo_text, v1):
    found = []
    for line in mountinfo_text.splitlines():
        f = line.split(" ")
        if "-" not in f[6:]:
            continue
        dash = f.index("-", 6)
        if dash + 1 >= len(f):
            continue
        if v1:
            hit = f[dash + 1] == "cgroup" and dash + 3 < len(f) and "cpu" in f[dash + 3].split(",")
        else:
            hit = f[dash + 1] == "cgroup2"
        if hit:
            found.append((_unescape(f[3]), _unescape(f[4])))
    return found


def _shows(top, group):
    return top == "/" or group == top or group.startswith(top + "/")


def quota_cpus(root="", cgroup_text=None, mountinfo_text=None):
    """Processors the quota allows (at least 1), or None for no quota."""
    if cgroup_text is None or mountinfo_text is None:
        try:
            with open("/proc/self/cgroup") as f:
                cgroup_text = f.read()
            with open("/proc/self/mountinfo") as f:
                mountinfo_text = f.read()
        except OSError:
            return None
    best = None
    for v1 in (False, True):
        group = _group(cgroup_text, v1)
        mounts = _mounts(mountinfo_text, v1) if group is not None else []
        if not mounts:
            continue
        shown = [m for m in mounts if _shows(m[0], group)]
        top, point = shown[0] if shown else mounts[0]
        below = (group if top == "/" else group[len(top):]) if shown else ""
        names = [n for n in below.split("/") if n not in ("", ".")]
        if ".." in names:
            names = []  # never above the mount
        for depth in range(len(names), -1, -1):
            q = _group_quota(root + point + "".join("/" + n for n in names[:depth]), v1)
            if q is not None and (best is None or q < best):
                best = q
    return best


def usable_cpus(allowed):
    """The processors of a set of `allowed` ones this process may run under
    its quota."""
    q = quota_cpus()
    return len(allowed) if q is None else min(len(allowed), q)
