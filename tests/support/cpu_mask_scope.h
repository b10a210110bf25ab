// A narrowed processor mask for tests of the counts a library takes from
// the processors it may run on: CpuMaskScope holds the calling thread to
// the first k processors of its mask (threads it starts inherit that) and
// gives the mask back when it goes. cgroup_cpu_quota() reads the process's
// CPU quota on its own, as the counts' independent reference.
#pragma once

#include <limits.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

class CpuMaskScope {
  public:
    explicit CpuMaskScope(int k) {
        CPU_ZERO(&saved_);
        if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) {
            return;
        }
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        for (int c = 0; c < CPU_SETSIZE && kept_ < k; ++c) {
            if (CPU_ISSET(c, &saved_)) {
                CPU_SET(c, &narrow);
                ++kept_;
            }
        }
        set_ = kept_ == k && sched_setaffinity(0, sizeof narrow, &narrow) == 0;
    }
    ~CpuMaskScope() {
        if (set_) {
            sched_setaffinity(0, sizeof saved_, &saved_);
        }
    }
    CpuMaskScope(const CpuMaskScope &)             = delete;
    CpuMaskScope & operator=(const CpuMaskScope &) = delete;

    // false when the thread's mask has fewer than k processors or cannot change
    bool ok() const { return set_; }

  private:
    cpu_set_t saved_;
    int       kept_ = 0;
    bool      set_  = false;
};

// The CPU quota of a control group, in processors (rounded up), as the
// counts' reference reads it: the tightest over the process's group and the
// groups above it, in the cgroup v2 hierarchy (cpu.max) and in the v1 one
// holding the cpu controller (cpu.cfs_quota_us over cpu.cfs_period_us); 0
// for none. Every path is read below root ("" for the real files), from
// the texts of /proc/self/cgroup and /proc/self/mountinfo.
namespace cpu_quota_reference {

// The words of a file of one short line, or none.
inline std::vector<std::string> words_of(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    std::string   text(200, '\0');
    in.read(&text[0], (std::streamsize) text.size());
    text.resize((size_t) in.gcount());
    if (text.size() >= 200 || text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) {
        return {};
    }
    std::vector<std::string> w;
    std::string              word;
    for (char c : text.substr(0, text.size() - 1)) {
        if (c == ' ') {
            w.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    w.push_back(word);
    return w;
}

// A positive decimal number of at most 18 digits, or 0.
inline long long positive(const std::string & s) {
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return std::stoll(s);
}

inline int ceil_cpus(long long quota, long long period) {
    if (quota <= 0 || period <= 0) {
        return 0;
    }
    const long long n = (quota - 1) / period + 1;
    return n > INT_MAX ? INT_MAX : (int) n;
}

inline int group_quota(const std::string & dir, bool v1) {
    if (!v1) {
        const std::vector<std::string> w = words_of(dir + "/cpu.max");
        return w.size() == 2 ? ceil_cpus(positive(w[0]), positive(w[1])) : 0;
    }
    const std::vector<std::string> q = words_of(dir + "/cpu.cfs_quota_us");
    const std::vector<std::string> p = words_of(dir + "/cpu.cfs_period_us");
    return q.size() == 1 && p.size() == 1 ? ceil_cpus(positive(q[0]), positive(p[0])) : 0;
}

inline bool names_cpu(const std::string & list) {
    return ("," + list + ",").find(",cpu,") != std::string::npos;
}

// mountinfo's octal escapes (\040 for a space)
inline std::string unoctal(const std::string & s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s.find_first_not_of("01234567", i + 1) >= i + 4) {
            out += (char) std::stoi(s.substr(i + 1, 3), nullptr, 8);
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

inline int cgroup_cpu_quota_in(const std::string & root, const std::string & cgroup, const std::string & mountinfo) {
    int best = 0;
    for (bool v1 : { false, true }) {
        // the group: "0::<path>" for v2, "<id>:<controllers with cpu>:<path>" for v1
        std::string        group;
        bool               found = false;
        std::istringstream lines(cgroup);
        for (std::string line; !found && std::getline(lines, line);) {
            const size_t a = line.find(':');
            const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
            if (b != std::string::npos &&
                (v1 ? names_cpu(line.substr(a + 1, b - a - 1)) : line.compare(0, b + 1, "0::") == 0)) {
                group = line.substr(b + 1);
                found = true;
            }
        }
        // the first mount of that hierarchy that shows the group, else the first
        std::vector<std::pair<std::string, std::string>> mounts;  // (top group, mount point)
        std::istringstream                               mlines(mountinfo);
        for (std::string line; found && std::getline(mlines, line);) {
            std::istringstream       fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) {
                f.push_back(w);
            }
            const auto dash = std::find(f.begin() + std::min<size_t>(f.size(), 6), f.end(), "-");
            if (dash == f.end() || dash + 1 == f.end()) {
                continue;
            }
            const bool v1_cpu = dash[1] == "cgroup" && dash + 3 < f.end() && names_cpu(dash[3]);
            if (v1 ? v1_cpu : dash[1] == "cgroup2") {
                mounts.emplace_back(unoctal(f[3]), unoctal(f[4]));
            }
        }
        if (mounts.empty()) {
            continue;
        }
        std::string below;
        auto        m = mounts.begin();
        for (auto it = mounts.begin(); it != mounts.end(); ++it) {
            const std::string & top = it->first;
            if (top == "/" || group == top || group.rfind(top + "/", 0) == 0) {
                m     = it;
                below = top == "/" ? group : group.substr(top.size());
                break;
            }
        }
        // the group and each group above it, up to the mount's top
        std::vector<std::string> path;
        std::istringstream       parts(below);
        for (std::string part; std::getline(parts, part, '/');) {
            if (part == "..") {
                path.clear();
                break;
            }
            if (!part.empty() && part != ".") {
                path.push_back(part);
            }
        }
        for (;;) {
            std::string dir = root + m->second;
            for (const std::string & p : path) {
                dir += "/" + p;
            }
            const int q = group_quota(dir, v1);
            if (q > 0 && (best == 0 || q < best)) {
                best = q;
            }
            if (path.empty()) {
                break;
            }
            path.pop_back();
        }
    }
    return best;
}

inline std::string proc_text(const char * path) {
    std::ifstream      in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace cpu_quota_reference

// The process's own CPU quota in processors, or 0 when there is none.
inline int cgroup_cpu_quota() {
    return cpu_quota_reference::cgroup_cpu_quota_in("", cpu_quota_reference::proc_text("/proc/self/cgroup"),
                                                    cpu_quota_reference::proc_text("/proc/self/mountinfo"));
}

// k processors, or fewer when the quota allows fewer.
inline int cpus_under_quota(int k) {
    const int q = cgroup_cpu_quota();
    return q > 0 && q < k ? q : k;
}
