// Real FFTs on FFTW (single precision). Each one-dimensional line is copied
// into a contiguous buffer, transformed by a plan for contiguous data and
// scattered to its strided place: the plans depend only on the length and
// direction, the complex-to-real input (which FFTW overwrites) is never the
// caller's, and input and output may overlap. Plans are made under one mutex
// (the FFTW planner is not thread-safe) and kept in a bounded cache; lines
// are split over threads in blocks, so results never depend on the thread
// count.
#include "framework/audio/fft.h"

#include "dade-cpu.h"

#include <fftw3.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace engine::audio {
namespace {

// One mutex serves both making and destroying plans. As a function-local static it is created at
// first use, whatever the order of static initialisation.
std::mutex & planner_mutex() {
    static std::mutex m;
    return m;
}

// The destructor takes the planner mutex, which is not recursive. The last reference to a made
// plan must therefore never be dropped by a thread that already holds that mutex.
struct FftwPlan {
    fftwf_plan plan = nullptr;
    ~FftwPlan() {
        if (plan != nullptr) {
            std::lock_guard<std::mutex> lock(planner_mutex());
            fftwf_destroy_plan(plan);
        }
    }
};

using PlanKey = std::pair<size_t, bool>;  // length, forward
// Each direction counts separately, so a length used both ways takes two places.
constexpr size_t kMaxCachedPlans = 64;

// Returns the cached plan or makes one while holding the mutex. Callers share ownership, so a plan
// dropped from the cache lives on until its last user is done.
std::shared_ptr<const FftwPlan> plan_for(size_t n, bool forward) {
    static std::map<PlanKey, std::shared_ptr<const FftwPlan>> cache;
    static std::deque<PlanKey> order;
    // Locals are destroyed in reverse order, so this must stay declared before the lock. Otherwise
    // the evicted plan's destructor would wait for a mutex its own thread holds.
    std::shared_ptr<const FftwPlan> evicted;  // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(planner_mutex());
    const PlanKey key{n, forward};
    auto it = cache.find(key);
    // A hit does not move the key in the queue: eviction follows the order of creation, not of
    // last use.
    if (it != cache.end()) return it->second;
    // These arrays serve planning only and are gone when the function returns. Later runs hand
    // their own arrays to the plan, and these must be two separate ones, because the plan is made
    // for separate input and output.
    std::vector<float> real(n);
    std::vector<fftwf_complex> cplx(n / 2 + 1);
    fftwf_iodim64 dim{ptrdiff_t(n), 1, 1};
    auto p = std::make_shared<FftwPlan>();
    // FFTW_UNALIGNED lets the plan run on arrays of any alignment, such as a caller's line in the
    // middle of a buffer. FFTW_ESTIMATE picks a plan without timing trial transforms.
    const unsigned flags = FFTW_ESTIMATE | FFTW_UNALIGNED;
    p->plan = forward ? fftwf_plan_guru64_dft_r2c(1, &dim, 0, nullptr, real.data(), cplx.data(), flags)
                      : fftwf_plan_guru64_dft_c2r(1, &dim, 0, nullptr, cplx.data(), real.data(), flags);
    // Throwing under the lock is fine here, because the destructor skips the mutex when the plan
    // is null.
    if (p->plan == nullptr) {
        throw std::runtime_error("real FFT plan could not be created for length " + std::to_string(n));
    }
    cache.emplace(key, p);
    order.push_back(key);
    if (order.size() > kMaxCachedPlans) {
        // The plan is moved out before the erase, so that erasing the entry cannot run its
        // destructor under the lock.
        evicted = std::move(cache[order.front()]);
        cache.erase(order.front());
        order.pop_front();
    }
    return p;
}

// A length of 0 means that there is nothing to transform. Otherwise both offset lists have the
// same size, and entry i of each describes the same line.
struct LineLayout {
    size_t n = 0;
    std::ptrdiff_t in_step = 0;   // bytes between elements along the axis
    std::ptrdiff_t out_step = 0;
    std::vector<std::ptrdiff_t> in_offsets;   // byte offset of each line
    std::vector<std::ptrdiff_t> out_offsets;
};

// Turns an array of any rank into a flat list of lines along the axis. The shape is that of the
// real side; the complex side has n / 2 + 1 elements on the axis.
LineLayout layout_lines(const FFTShape & shape, const FFTStride & si, const FFTStride & so, size_t axis) {
    if (si.size() != shape.size() || so.size() != shape.size()) {
        throw std::runtime_error("real FFT stride lists must have one entry per dimension");
    }
    if (shape.empty() || axis >= shape.size()) {
        throw std::runtime_error("real FFT axis out of range");
    }
    LineLayout l;
    for (size_t e : shape) {
        // Any empty dimension leaves n at 0, which the callers test before they ask for a plan.
        if (e == 0) return l;  // nothing to transform
    }
    l.n = shape[axis];
    l.in_step = si[axis];
    l.out_step = so[axis];
    // The single zero offset is the seed for the expansion below, and a one-dimensional shape
    // keeps just this line.
    l.in_offsets.push_back(0);
    l.out_offsets.push_back(0);
    // Each other dimension multiplies the list by its size, the later ones varying fastest. Shape
    // {2, 3, 8} along axis 2 with input strides {96, 32, 4} gives 0, 96 and then 0, 32, 64, 96,
    // 128, 160.
    for (size_t d = 0; d < shape.size(); ++d) {
        if (d == axis) continue;
        std::vector<std::ptrdiff_t> in2;
        std::vector<std::ptrdiff_t> out2;
        in2.reserve(l.in_offsets.size() * shape[d]);
        out2.reserve(l.in_offsets.size() * shape[d]);
        for (size_t k = 0; k < l.in_offsets.size(); ++k) {
            for (size_t i = 0; i < shape[d]; ++i) {
                in2.push_back(l.in_offsets[k] + std::ptrdiff_t(i) * si[d]);
                out2.push_back(l.out_offsets[k] + std::ptrdiff_t(i) * so[d]);
            }
        }
        l.in_offsets.swap(in2);
        l.out_offsets.swap(out2);
    }
    return l;
}

template <typename Work>
void run_lines(size_t lines, size_t nthreads, const Work & work) {
    // Zero asks for as many threads as there are usable CPUs. The next line caps the number, so
    // that no thread is started without a line to work on in mind.
    size_t threads = nthreads == 0 ? (size_t) dade_cpu_usable_count() : nthreads;
    threads = std::min(threads, lines);
    if (threads <= 1) {
        work(0, lines);
        return;
    }
    std::vector<std::thread> pool;
    // The block size is rounded up, so later blocks can be short or empty. With 9 lines and 6
    // threads it is 2; the fifth block is 8 to 9, and the clamps below make the sixth one 9 to 9.
    const size_t per = (lines + threads - 1) / threads;
    for (size_t t = 1; t < threads; ++t) {
        const size_t begin = std::min(lines, t * per);
        const size_t end = std::min(lines, begin + per);
        // Begin and end are copied because they change with each pass. Work can be held by
        // reference since all threads are joined before this function returns.
        pool.emplace_back([&work, begin, end] { work(begin, end); });
    }
    // The calling thread does the first block itself, so only threads - 1 are started.
    work(0, std::min(lines, per));
    for (auto & th : pool) th.join();
}

void forward_lines(const LineLayout & l, const FftwPlan & plan, const float * input, std::complex<float> * output,
                   float fct, size_t nthreads) {
    const char * in_base = reinterpret_cast<const char *>(input);
    char * out_base = reinterpret_cast<char *>(output);
    // The spectrum of real input is conjugate-symmetric, so n / 2 + 1 bins hold all of it: 8
    // samples give 5 bins.
    const size_t bins = l.n / 2 + 1;
    // Contiguous lines whose input and output regions cannot overlap go to
    // FFTW in place of the copies (the real-to-complex input is kept).
    if (l.in_step == 4 && l.out_step == 8 && fct == 1.0f) {
        // Offsets need not be sorted, so the smallest and largest are searched to get the full
        // byte range of each side, with a1 and b1 one past the end.
        const auto [in_lo, in_hi] = std::minmax_element(l.in_offsets.begin(), l.in_offsets.end());
        const auto [out_lo, out_hi] = std::minmax_element(l.out_offsets.begin(), l.out_offsets.end());
        const char * a0 = in_base + *in_lo;
        const char * a1 = in_base + *in_hi + std::ptrdiff_t(l.n) * 4;
        const char * b0 = out_base + *out_lo;
        const char * b1 = out_base + *out_hi + std::ptrdiff_t(bins) * 8;
        // The test compares whole ranges, not single lines. Input and output lines that alternate
        // in one buffer therefore go through the copies even if no two of them touch.
        if (a1 <= b0 || b1 <= a0) {
            run_lines(l.in_offsets.size(), nthreads, [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i) {
                    fftwf_execute_dft_r2c(plan.plan, const_cast<float *>(reinterpret_cast<const float *>(in_base + l.in_offsets[i])),
                                          reinterpret_cast<fftwf_complex *>(out_base + l.out_offsets[i]));
                }
            });
            return;
        }
    }
    run_lines(l.in_offsets.size(), nthreads, [&](size_t begin, size_t end) {
        // The scratch buffers belong to one block, so threads never share them, and they are
        // reused from line to line.
        std::vector<float> line(l.n);
        std::vector<std::complex<float>> spec(bins);
        for (size_t i = begin; i < end; ++i) {
            const char * src = in_base + l.in_offsets[i];
            for (size_t j = 0; j < l.n; ++j) line[j] = *reinterpret_cast<const float *>(src + std::ptrdiff_t(j) * l.in_step);
            fftwf_execute_dft_r2c(plan.plan, line.data(), reinterpret_cast<fftwf_complex *>(spec.data()));
            char * dst = out_base + l.out_offsets[i];
            for (size_t k = 0; k < bins; ++k) {
                *reinterpret_cast<std::complex<float> *>(dst + std::ptrdiff_t(k) * l.out_step) =
                    fct == 1.0f ? spec[k] : spec[k] * fct;
            }
        }
    });
}

// Neither direction of FFTW divides by the length. A forward and an inverse run with factor 1
// return the signal times n, so a round trip of length 8 needs 0.125 in total.
void inverse_lines(const LineLayout & l, const FftwPlan & plan, const std::complex<float> * input, float * output,
                   float fct, size_t nthreads) {
    const char * in_base = reinterpret_cast<const char *>(input);
    char * out_base = reinterpret_cast<char *>(output);
    const size_t bins = l.n / 2 + 1;
    run_lines(l.in_offsets.size(), nthreads, [&](size_t begin, size_t end) {
        std::vector<std::complex<float>> spec(bins);
        std::vector<float> line(l.n);
        for (size_t i = begin; i < end; ++i) {
            const char * src = in_base + l.in_offsets[i];
            // The scratch spectrum must be filled again for each line, since the transform below
            // destroys it.
            for (size_t k = 0; k < bins; ++k) {
                spec[k] = *reinterpret_cast<const std::complex<float> *>(src + std::ptrdiff_t(k) * l.in_step);
            }
            fftwf_execute_dft_c2r(plan.plan, reinterpret_cast<fftwf_complex *>(spec.data()), line.data());
            char * dst = out_base + l.out_offsets[i];
            for (size_t j = 0; j < l.n; ++j) {
                *reinterpret_cast<float *>(dst + std::ptrdiff_t(j) * l.out_step) = line[j] * fct;
            }
        }
    });
}

}  // namespace

// Holding the plans by shared pointer keeps them usable after the cache has evicted them.
struct RealFFTPlan::Impl {
    size_t n = 0;
    std::shared_ptr<const FftwPlan> forward;
    std::shared_ptr<const FftwPlan> inverse;
};

void real_fft_forward(const FFTShape & shape, const FFTStride & stride_in, const FFTStride & stride_out, size_t axis,
                      const float * input, std::complex<float> * output, float fct, size_t nthreads) {
    const LineLayout l = layout_lines(shape, stride_in, stride_out, axis);
    if (l.n == 0) return;
    const auto plan = plan_for(l.n, true);
    forward_lines(l, *plan, input, output, fct, nthreads);
}

void real_fft_inverse(const FFTShape & shape, const FFTStride & stride_in, const FFTStride & stride_out, size_t axis,
                      const std::complex<float> * input, float * output, float fct, size_t nthreads) {
    const LineLayout l = layout_lines(shape, stride_in, stride_out, axis);
    if (l.n == 0) return;
    const auto plan = plan_for(l.n, false);
    inverse_lines(l, *plan, input, output, fct, nthreads);
}

// Both directions are planned up front, so later transforms need neither the cache lookup nor its
// mutex.
RealFFTPlan::RealFFTPlan(size_t length) {
    if (length == 0) throw std::runtime_error("RealFFTPlan fft_size must be > 0");
    auto impl = std::make_shared<Impl>();
    impl->n = length;
    impl->forward = plan_for(length, true);
    impl->inverse = plan_for(length, false);
    impl_ = std::move(impl);
}

size_t RealFFTPlan::fft_size() const { return impl_->n; }

void RealFFTPlan::forward(const FFTShape & shape, const FFTStride & stride_in, const FFTStride & stride_out,
                          size_t axis, const float * input, std::complex<float> * output, float fct,
                          size_t nthreads) const {
    // The axis is checked before it indexes shape; layout_lines would check it only later.
    if (axis >= shape.size()) throw std::runtime_error("RealFFTPlan forward axis out of range");
    // The stored plan always handles exactly n samples, while the line buffers are sized from the
    // shape, so the two must agree.
    if (shape[axis] != impl_->n) throw std::runtime_error("RealFFTPlan forward shape mismatch");
    const LineLayout l = layout_lines(shape, stride_in, stride_out, axis);
    if (l.n == 0) return;
    forward_lines(l, *impl_->forward, input, output, fct, nthreads);
}

void RealFFTPlan::inverse(const FFTShape & shape, const FFTStride & stride_in, const FFTStride & stride_out,
                          size_t axis, const std::complex<float> * input, float * output, float fct,
                          size_t nthreads) const {
    if (axis >= shape.size()) throw std::runtime_error("RealFFTPlan inverse axis out of range");
    if (shape[axis] != impl_->n) throw std::runtime_error("RealFFTPlan inverse shape mismatch");
    const LineLayout l = layout_lines(shape, stride_in, stride_out, axis);
    // The axis length is known to be non-zero by now, so this catches another dimension being
    // empty.
    if (l.n == 0) return;
    inverse_lines(l, *impl_->inverse, input, output, fct, nthreads);
}

// Each call makes a new object, but objects of one length share the underlying FFTW plans while
// those stay in the cache.
std::shared_ptr<RealFFTPlan> get_real_fft_plan(size_t length) { return std::make_shared<RealFFTPlan>(length); }

}  // namespace engine::audio
