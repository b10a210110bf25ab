// The processors a control group's CPU quota lets the process run. A quota
// bounds the time a group's threads run, not the processors they may run
// on, so a pool sized by the affinity mask alone starts threads the quota
// cannot run, and they spin on time the quota takes away from the others.
//
// The quota of a group is bounded by every group above it, so the count is
// the tightest quota of the process's own group and its ancestors, in the
// cgroup v2 hierarchy (cpu.max, "max" for none) and in the v1 hierarchy
// that holds the cpu controller (cpu.cfs_quota_us over cpu.cfs_period_us,
// -1 for none), each rounded up. The group's path in each hierarchy comes
// from /proc/self/cgroup, the hierarchy's mount point from
// /proc/self/mountinfo, together with the group the mount shows at its top
// (a container without a cgroup namespace sees its own group as the top of
// a bind mount, and no ancestor above it). A file that is missing, too long
// or not in the kernel's form counts as no quota: the count only ever
// tightens, never goes to 0.

#include "dade-cpu/dade-cpu-impl.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Reads at most cap bytes of path into out; false when it cannot be opened
// or holds more than cap bytes.
bool read_bounded(const std::string & path, size_t cap, std::string & out) {
    out.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buf[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        if (out.size() + (size_t) n > cap) {
            ok = false;
            break;
        }
        out.append(buf, (size_t) n);
    }
    close(fd);
    return ok;
}

// Splits text at sep, keeping empty pieces.
std::vector<std::string> split(const std::string & text, char sep) {
    std::vector<std::string> parts;
    size_t                   start = 0;
    for (;;) {
        const size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

bool has_word(const std::string & list, const char * word) {
    for (const std::string & w : split(list, ',')) {
        if (w == word) {
            return true;
        }
    }
    return false;
}

// A decimal count without sign of at most 18 digits; false on anything else.
bool parse_count(const std::string & s, unsigned long long & v) {
    if (s.empty() || s.size() > 18) {
        return false;
    }
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (unsigned long long) (c - '0');
    }
    return true;
}

// A file's one line of words ("150000 100000\n"): the words, or nothing
// when the file is missing, longer than a line of counts or not one line.
std::vector<std::string> read_words(const std::string & path) {
    std::string text;
    if (!read_bounded(path, 64, text) || text.empty() || text.back() != '\n') {
        return {};
    }
    text.pop_back();
    if (text.find('\n') != std::string::npos) {
        return {};
    }
    return split(text, ' ');
}

// Processors of quota over period, rounded up; 0 for none.
int quota_cpus(unsigned long long quota, unsigned long long period) {
    if (quota == 0 || period == 0) {
        return 0;
    }
    const unsigned long long n = quota / period + (quota % period != 0 ? 1 : 0);
    return n > (unsigned long long) INT_MAX ? INT_MAX : (int) n;
}

// cgroup v2: "max <period>" or "<quota> <period>".
int v2_quota(const std::string & dir) {
    const std::vector<std::string> w = read_words(dir + "/cpu.max");
    unsigned long long             quota = 0, period = 0;
    if (w.size() != 2 || w[0] == "max" || !parse_count(w[0], quota) || !parse_count(w[1], period)) {
        return 0;
    }
    return quota_cpus(quota, period);
}

// cgroup v1: cpu.cfs_quota_us ("-1" for none) over cpu.cfs_period_us.
int v1_quota(const std::string & dir) {
    const std::vector<std::string> q = read_words(dir + "/cpu.cfs_quota_us");
    if (q.size() != 1 || q[0] == "-1") {
        return 0;
    }
    const std::vector<std::string> p = read_words(dir + "/cpu.cfs_period_us");
    unsigned long long             quota = 0, period = 0;
    if (p.size() != 1 || !parse_count(q[0], quota) || !parse_count(p[0], period)) {
        return 0;
    }
    return quota_cpus(quota, period);
}

// mountinfo writes a space, tab, newline or backslash in a path as a
// three-digit octal escape.
std::string unescape(const std::string & s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += (char) ((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct cgroup_mount {
    std::string root;   // the group the mount shows at its top
    std::string point;  // where it is mounted
};

// The mounts of the v2 hierarchy (v1 false) or of the v1 hierarchy holding
// the cpu controller (v1 true), in mountinfo's order.
std::vector<cgroup_mount> find_mounts(const std::string & mountinfo, bool v1) {
    std::vector<cgroup_mount> mounts;
    for (const std::string & line : split(mountinfo, '\n')) {
        const std::vector<std::string> f = split(line, ' ');
        // id, parent, device, root, mount point, options, optional fields,
        // "-", file system type, source, super options
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") {
            ++dash;
        }
        if (dash + 1 >= f.size()) {
            continue;
        }
        const std::string & type = f[dash + 1];
        const bool          hit  = v1 ? type == "cgroup" && dash + 3 < f.size() && has_word(f[dash + 3], "cpu") :
                                        type == "cgroup2";
        if (hit) {
            mounts.push_back({ unescape(f[3]), unescape(f[4]) });
        }
    }
    return mounts;
}

// The group's path in the v2 hierarchy (its "0::" line) or in the v1
// hierarchy holding the cpu controller; false when there is none.
bool find_group(const std::string & proc_cgroup, bool v1, std::string & path) {
    for (const std::string & line : split(proc_cgroup, '\n')) {
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) {
            continue;
        }
        const std::string id          = line.substr(0, a);
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const bool        hit         = v1 ? has_word(controllers, "cpu") : id == "0" && controllers.empty();
        if (hit) {
            path = line.substr(b + 1);
            return true;
        }
    }
    return false;
}

// Whether the group at path is the mount's top or below it.
bool shows(const cgroup_mount & m, const std::string & path) {
    return m.root == "/" || path == m.root ||
           (path.size() > m.root.size() && path.compare(0, m.root.size(), m.root) == 0 && path[m.root.size()] == '/');
}

// The tightest quota of the group at path and its ancestors that the mount
// shows; 0 for none.
int tightest_in(const std::string & fs_root, const cgroup_mount & m, const std::string & path, bool v1) {
    // the group's place below the mount's top; a group outside what the
    // mount shows leaves only the top to read
    std::string below;
    if (shows(m, path)) {
        below = m.root == "/" ? path : path.substr(m.root.size());
    }
    std::vector<std::string> names;
    for (const std::string & name : split(below, '/')) {
        if (name == "..") {
            names.clear();  // never walk above the mount
            break;
        }
        if (!name.empty() && name != ".") {
            names.push_back(name);
        }
    }
    int best = 0;
    for (size_t depth = names.size() + 1; depth-- > 0;) {
        std::string dir = fs_root + m.point;
        for (size_t i = 0; i < depth; ++i) {
            dir += "/" + names[i];
        }
        const int q = v1 ? v1_quota(dir) : v2_quota(dir);
        if (q > 0 && (best == 0 || q < best)) {
            best = q;
        }
    }
    return best;
}

}  // namespace

int dade_cpu_cgroup_quota(const char * fs_root, const char * proc_cgroup, const char * mountinfo) {
    int best = 0;
    for (bool v1 : { false, true }) {
        std::string path;
        if (!find_group(proc_cgroup, v1, path)) {
            continue;
        }
        const std::vector<cgroup_mount> mounts = find_mounts(mountinfo, v1);
        if (mounts.empty()) {
            continue;
        }
        // of several mounts of the hierarchy, the first that shows the group
        const cgroup_mount * m = &mounts.front();
        for (const cgroup_mount & c : mounts) {
            if (shows(c, path)) {
                m = &c;
                break;
            }
        }
        const int q = tightest_in(fs_root, *m, path, v1);
        if (q > 0 && (best == 0 || q < best)) {
            best = q;
        }
    }
    return best;
}

int dade_cpu_cgroup_quota_of_process(void) {
    // a process's own lines are short; a host of many mounts lists a few
    // hundred bytes a mount
    std::string cgroup, mountinfo;
    if (!read_bounded("/proc/self/cgroup", 1 << 16, cgroup) || !read_bounded("/proc/self/mountinfo", 1 << 22, mountinfo)) {
        return 0;
    }
    return dade_cpu_cgroup_quota("", cgroup.c_str(), mountinfo.c_str());
}

int dade_cpu_bound_by_quota(int in_mask, int quota) {
    return quota > 0 && quota < in_mask ? quota : in_mask;
}
