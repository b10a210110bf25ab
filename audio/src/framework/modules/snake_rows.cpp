// The Snake row's portable form and the choice among the forms; see
// snake_rows.h.
#include "framework/modules/snake_rows.h"

#include <atomic>
#include <cmath>

namespace engine::modules::detail {

// Computes the activation one sample at a time and supplies a function pointer to a form the
// processor can run. snake_best_form() picks a form under a process-wide limit, and snake_row_fn()
// turns it into the function to call per row. A length of 0 writes nothing.
void snake_row(float * y, const float * x, int64_t n, float a, float d) {
    for (int64_t k = 0; k < n; ++k) {
        const float s = std::sin(x[k] * a);
        const float s2 = s * s;
        y[k] = x[k] + s2 / d;
    }
}

namespace {

// Starts at the widest form, so by default only the processor restricts the choice.
std::atomic<int> g_limit{int(SnakeForm::avx512)};

}  // namespace

bool snake_form_available(SnakeForm form) {
#if defined(__x86_64__) || defined(__i386__)
    // Probed on the first call and kept; avx512 also requires avx2, so a wider form implies the
    // narrower one.
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    static const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
    switch (form) {
        case SnakeForm::portable: return true;
        case SnakeForm::avx2: return avx2;
        case SnakeForm::avx512: return avx512;
    }
    return false;
#else
    return form == SnakeForm::portable;
#endif
}

SnakeForm snake_best_form() {
    const int limit = g_limit.load(std::memory_order_relaxed);
    // Tried widest first; the comparison relies on the enum running from narrow to wide.
    for (SnakeForm f : {SnakeForm::avx512, SnakeForm::avx2}) {
        if (int(f) <= limit && snake_form_available(f)) return f;
    }
    return SnakeForm::portable;
}

void set_snake_form_limit(SnakeForm widest) { g_limit.store(int(widest), std::memory_order_relaxed); }

SnakeRowFn snake_row_fn(SnakeForm form) {
#if defined(__x86_64__) || defined(__i386__)
    if (form == SnakeForm::avx512 && snake_form_available(form)) return snake_row_avx512;
    if (form == SnakeForm::avx2 && snake_form_available(form)) return snake_row_avx2;
#endif
    // An unavailable form falls back to the portable one, not to the next narrower vector form.
    return snake_row;
}

}  // namespace engine::modules::detail
