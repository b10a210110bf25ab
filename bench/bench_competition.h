// Busy processes that compete with a benchmark for the processors, as other
// programs on a user's desktop do. Each is a forked child that spins until
// the owner ends it; the owner ends only the children it started.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

class competition {
  public:
    explicit competition(int n) {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                // bounded: a child whose owner died ends by itself
                alarm(600);
                volatile unsigned long x = 0;
                for (;;) {
                    x = x + 1;
                }
            }
            if (pid > 0) {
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
