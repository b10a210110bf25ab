// Node-by-node timing through a backend's evaluation callback, for the
// benchmarks over language models and over halden's graphs alike.
#pragma once

#include <chrono>
#include <functional>

struct dade_tensor;

// Times every node of a context whose evaluation callback it is (eval, with
// the clock as user data): the time from one computed node to the next is
// the later node's, handed to add with the node (in seconds). Set last just
// before the timed work. With from_ask a node's time starts at the
// scheduler's question instead, so the gaps between nodes are left out.
struct BenchNodeClock {
    std::chrono::steady_clock::time_point            last = std::chrono::steady_clock::now();
    std::function<void(const dade_tensor *, double)> add;
    bool                                             from_ask = false;

    static bool eval(dade_tensor * t, bool ask, void * ud) {
        auto *     c   = static_cast<BenchNodeClock *>(ud);
        const auto now = std::chrono::steady_clock::now();
        if (ask) {
            if (c->from_ask) {
                c->last = now;
            }
            return true;
        }
        c->add(t, std::chrono::duration<double>(now - c->last).count());
        c->last = now;
        return true;
    }
};
