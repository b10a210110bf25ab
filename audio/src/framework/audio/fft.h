// Real FFTs over one axis of strided float arrays (strides in bytes), as free
// functions and as a plan object that checks the length once. The forward
// transform gives bins 0 to n/2 of the unnormalised DFT (sign -1); the
// inverse takes them back (sign +1); both multiply by fct.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

namespace engine::audio {

using FFTShape = std::vector<size_t>;
using FFTStride = std::vector<std::ptrdiff_t>;

void real_fft_forward(const FFTShape & shape, const FFTStride & stride_in, const FFTStride & stride_out, size_t axis,
                      const float * input, std::complex<float> * output, float fct, size_t nthreads);
void real_fft_inverse(const FFTShape & shape, const FFTStride & stride_in, const FFTStride & stride_out, size_t axis,
                      const std::complex<float> * input, float * output, float fct, size_t nthreads);

class RealFFTPlan {
public:
    explicit RealFFTPlan(size_t length);

    size_t fft_size() const;
    void forward(const FFTShape & shape, const FFTStride & stride_in, const FFTStride & stride_out, size_t axis,
                 const float * input, std::complex<float> * output, float fct, size_t nthreads) const;
    void inverse(const FFTShape & shape, const FFTStride & stride_in, const FFTStride & stride_out, size_t axis,
                 const std::complex<float> * input, float * output, float fct, size_t nthreads) const;

    struct Impl;

private:
    std::shared_ptr<const Impl> impl_;
};

std::shared_ptr<RealFFTPlan> get_real_fft_plan(size_t length);

}  // namespace engine::audio
