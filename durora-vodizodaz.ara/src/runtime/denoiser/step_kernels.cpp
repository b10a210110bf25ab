// The portable form of the step kernels, one element at a time, and the
// choice of form: the widest the processor runs (asked once), held under
// a limit that tests and benchmarks may lower.

#include "runtime/denoiser/step_kernels.h"

#include "runtime/denoiser/step_kernel_set.h"

#include <algorithm>
#include <atomic>

namespace step_kernels {

namespace {

struct PortableLanes {
    using V                    = float;
    static constexpr int width = 1;
    static float         load(const float * p) { return *p; }
    static void          store(float * p, float v) { *p = v; }
    static float         load_part(const float * p, int) { return *p; }
    static void          store_part(float * p, float v, int) { *p = v; }
};

std::atomic<int> g_limit{ (int) Form::avx512 };

Form best_form() {
#if defined(__x86_64__)
    // (__builtin_cpu_supports counts the register state the system keeps)
    static const Form best = avx512_kernels() != nullptr && __builtin_cpu_supports("avx512f") ? Form::avx512
                             : avx2_kernels() != nullptr && __builtin_cpu_supports("avx2")    ? Form::avx2
                                                                                              : Form::portable;
    return best;
#else
    return Form::portable;
#endif
}

} // namespace

const Kernels portable_kernels = KernelSet<PortableLanes>::table();

Form active_form() { return (Form) std::min((int) best_form(), g_limit.load(std::memory_order_relaxed)); }

const Kernels & of(Form form) {
    switch ((Form) std::min((int) best_form(), (int) form)) {
        case Form::avx512:
            return *avx512_kernels();
        case Form::avx2:
            return *avx2_kernels();
        case Form::portable:
            break;
    }
    return portable_kernels;
}

const Kernels & active() { return of(active_form()); }

void limit_form(Form form) { g_limit.store((int) form, std::memory_order_relaxed); }

const char * form_name(Form form) {
    switch (form) {
        case Form::avx512:
            return "avx512";
        case Form::avx2:
            return "avx2";
        case Form::portable:
            break;
    }
    return "portable";
}

#if !defined(__x86_64__)
const Kernels * avx2_kernels() { return nullptr; }
const Kernels * avx512_kernels() { return nullptr; }
#endif

} // namespace step_kernels
