// Busy processes that compete with a benchmark for the processors, as other
// programs on a user's desktop do. Each is a child that spins until the
// owner ends it; the owner ends only the children it started.
//
// A child is the benchmark's program started afresh, which spins before its
// main, not a fork of the running benchmark: a forked child shares the
// benchmark's memory copy-on-write, and while it lives every page the
// benchmark writes is copied, a huge page split into small ones for the
// rest of the process. The caches a decode graph writes into lost their
// huge pages that way (67 of 584 MB), and every row after a competing one
// read them through small pages.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

// In a child started by competition: spins from before main until ended.
inline const bool competition_child = [] {
    if (getenv("BENCH_COMPETITION_CHILD") != nullptr) {
        // bounded: a child whose owner died ends by itself
        alarm(600);
        volatile unsigned long x = 0;
        for (;;) {
            x = x + 1;
        }
    }
    return false;
}();

class competition {
  public:
    explicit competition(int n) {
        static char name[] = "competition", mark[] = "BENCH_COMPETITION_CHILD=1";
        char * const argv[] = { name, nullptr };
        char * const envp[] = { mark, nullptr };
        // read here so that every program that starts children holds the
        // start that spins (a child never gets this far)
        for (int i = 0; !competition_child && i < n; ++i) {
            pid_t pid = 0;
            if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp) == 0) {
                children_.push_back(pid);
            }
        }
    }
    ~competition() {
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
        }
        for (pid_t pid : children_) {
            waitpid(pid, nullptr, 0);
        }
    }
    competition(const competition &)             = delete;
    competition & operator=(const competition &) = delete;

  private:
    std::vector<pid_t> children_;
};
