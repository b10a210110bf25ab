// Keep-warm windows. Pulses are not armed in this build: arming reports the
// reason a CPU-only scheduler gives, so no window ever opens for pulsing.

#include "corrow_keepwarm.h"

#include <algorithm>

namespace zorv_keepwarm {

void Policy::settle() {
    if (windows.empty()) {
        active         = false;
        pulse_us_total = 0;
    }
}

int32_t Policy::set_seat(int32_t seat, int64_t ms) {
    if (ms <= 0) {
        windows.erase(seat);
        settle();
        return 0;
    }
    const int32_t w = (int32_t) std::min<int64_t>(std::max<int64_t>(ms, 50), 2000);
    windows[seat]   = w;
    return w;
}

void Policy::clear_seat(int32_t seat) {
    windows.erase(seat);
    settle();
}

void Policy::clear() {
    windows.clear();
    settle();
}

bool arm(const void *, dade_backend_sched *, PulseInfo *, std::string * why) {
    if (why) {
        *why = "no_gpu_backend";
    }
    return false;
}

bool armed(const void *) {
    return false;
}

int64_t pulse(const void *) {
    return 0;
}

void release(const void *) {}

} // namespace zorv_keepwarm
