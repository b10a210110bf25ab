// A narrowed processor mask for tests of the counts a library takes from
// the processors it may run on: CpuMaskScope holds the calling thread to
// the first k processors of its mask (threads it starts inherit that) and
// gives the mask back when it goes. cgroup_cpu_quota() reads the process's
// CPU quota on its own, as the counts' independent reference.
#pragma once

#include <sched.h>
#include <stdio.h>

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

// Processors the control group's CPU quota allows ("quota period" in
// cpu.max, rounded up), or 0 when there is no quota.
inline int cgroup_cpu_quota() {
    FILE * f = fopen("/sys/fs/cgroup/cpu.max", "r");
    if (f == nullptr) {
        return 0;
    }
    char      quota[32] = { 0 };
    long long period    = 0;
    int       n         = 0;
    if (fscanf(f, "%31s %lld", quota, &period) == 2 && period > 0) {
        long long q = 0;
        if (sscanf(quota, "%lld", &q) == 1 && q > 0) {
            n = (int) ((q + period - 1) / period);
        }
    }
    fclose(f);
    return n;
}

// k processors, or fewer when the quota allows fewer.
inline int cpus_under_quota(int k) {
    const int q = cgroup_cpu_quota();
    return q > 0 && q < k ? q : k;
}
