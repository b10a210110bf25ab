// Per-seat keep-warm windows of the worker and the pulses that keep a GPU
// busy inside them. The windows are the worker's bookkeeping; the pulses
// need a GPU backend in the stage's scheduler (on a CPU-only machine every
// arm answers "no_gpu_backend"). Main thread only.
#pragma once

#include <stdint.h>

#include <chrono>
#include <map>
#include <string>

struct dade_backend_sched;

namespace zorv_keepwarm {

struct PulseInfo {
    int32_t backends = 0;
    int32_t dim      = 0;
    int32_t cols     = 0;
    int32_t reps     = 0;
    int64_t pulse_us = 0;
    int64_t bytes    = 0;
};

struct Policy {
    std::map<int32_t, int32_t>            windows; // seat -> window in ms (50..2000)
    std::chrono::steady_clock::time_point last_active{};
    bool                                  active         = false;
    int64_t                               pulse_us_total = 0;

    // ms <= 0 removes the seat's window and returns 0; otherwise stores ms
    // clamped to 50..2000 and returns it.
    int32_t set_seat(int32_t seat, int64_t ms);
    void    clear_seat(int32_t seat);
    void    clear();

  private:
    void settle();
};

// Arms the key (the stage) once: later calls hand back the stored figures.
// False with "no_gpu_backend", "alloc_failed" or "pulse_too_slow".
bool    arm(const void * key, dade_backend_sched * sched, PulseInfo * info, std::string * why);
// One pulse: its microseconds, 0 when not armed or a compute failed.
bool    armed(const void * key);
int64_t pulse(const void * key);
void    release(const void * key);

} // namespace zorv_keepwarm
