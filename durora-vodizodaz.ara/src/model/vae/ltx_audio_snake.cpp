// The fused Snake-beta kernel's portable form, the run-time choice of form
// and the graph node that runs it over a signal's channel rows; the
// resampling chains' portable form and the node of the whole anti-aliased
// activation.
#include "model/vae/ltx_audio_snake.h"

#include "dade-cpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace LTXV {

namespace {

using namespace snake;

// sin(x)² for one value; compiled without contraction, so each line is the
// same rounded operations as the vector form's.
float sin_squared(float u) {
    if (!(std::fabs(u) <= kSnakeReducedBound)) {
        const float s = std::sin(u);
        return s * s;
    }
    const float k  = std::nearbyint(u * kInvPi);
    float       r  = u - k * kPiA;
    r              = r - k * kPiB;
    r              = r - k * kPiC;
    const float r2 = r * r;
    float       p  = kC13;
    p              = p * r2 - kC11;
    p              = p * r2 + kC9;
    p              = p * r2 - kC7;
    p              = p * r2 + kC5;
    p              = p * r2 - kC3;
    const float s  = r + r * (r2 * p);
    return s * s;
}

bool cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

// Rows of dst split evenly among the threads; each row is one channel.
void snake_node(dade_tensor * dst, const dade_tensor * x, const dade_tensor * alpha, const dade_tensor * beta,
                int ith, int nth, void * userdata) {
    float eps = 0;
    std::memcpy(&eps, &userdata, sizeof(eps));
    const int64_t n    = x->ne[0];
    const int64_t rows = x->ne[1] * x->ne[2] * x->ne[3];
    const int64_t per  = (rows + nth - 1) / nth;
    for (int64_t r = int64_t(ith) * per; r < std::min(rows, int64_t(ith + 1) * per); ++r) {
        const int64_t i1 = r % x->ne[1], i2 = (r / x->ne[1]) % x->ne[2], i3 = r / (x->ne[1] * x->ne[2]);
        const float   a  = std::exp(static_cast<const float *>(alpha->data)[i1]);
        const float   b  = std::exp(static_cast<const float *>(beta->data)[i1]) + eps;
        snake_beta_row(reinterpret_cast<const float *>(static_cast<const char *>(x->data) + i1 * x->nb[1] +
                                                       i2 * x->nb[2] + i3 * x->nb[3]),
                       reinterpret_cast<float *>(static_cast<char *>(dst->data) + i1 * dst->nb[1] +
                                                 i2 * dst->nb[2] + i3 * dst->nb[3]),
                       n, a, b);
    }
}

// Outputs per span: a span's samples (about 14 floats an output) stay in
// the core's caches, and a long row still parts among the threads.
constexpr int64_t kResampleSpan = 2048;

// dst [T, C, 1, 1]; src: x, the two filters, alpha and beta. The spans of
// every row in order, an even share of them to each thread.
void snake_resampled_node(dade_tensor * dst, int ith, int nth, void * userdata) {
    static const bool   avx2 = dade_cpu_has_avx2() && dade_cpu_has_fma();
    const dade_tensor * x    = dst->src[0];
    float               eps  = 0;
    std::memcpy(&eps, &userdata, sizeof(eps));
    const int64_t      T     = x->ne[0];
    const int64_t      rows  = x->ne[1];
    const int64_t      spans = (T + kResampleSpan - 1) / kResampleSpan;
    const int64_t      total = rows * spans;
    const int64_t      per   = (total + nth - 1) / nth;
    const float *      up    = static_cast<const float *>(dst->src[1]->data);
    const float *      down  = static_cast<const float *>(dst->src[2]->data);
    const float *      alpha = static_cast<const float *>(dst->src[3]->data);
    const float *      beta  = static_cast<const float *>(dst->src[4]->data);
    std::vector<float> scratch;
    for (int64_t task = int64_t(ith) * per; task < std::min(total, int64_t(ith + 1) * per); ++task) {
        const int64_t r  = task / spans;
        const int64_t m0 = (task % spans) * kResampleSpan;
        const float   a  = std::exp(alpha[r]);
        const float   b  = std::exp(beta[r]) + eps;
        snake_resampled_span(reinterpret_cast<const float *>(static_cast<const char *>(x->data) + r * x->nb[1]), T,
                             m0, std::min(T, m0 + kResampleSpan), up, down, a, b,
                             reinterpret_cast<float *>(static_cast<char *>(dst->data) + r * dst->nb[1]), scratch,
                             avx2);
    }
}

}  // namespace

void resample_chain_portable(const float * const * src, const float * w, float scale, float * out, int64_t n) {
    for (int64_t k = 0; k < n; ++k) {
        float sum = 0.0f;
        for (int i = 0; i < kResampleTaps; ++i) {
            sum = std::fma(src[i][k], w[i], sum);
        }
        out[k] = sum * scale;
    }
}

void snake_resampled_span(const float * x, int64_t T, int64_t m0, int64_t m1, const float * up, const float * down,
                          float a, float b, float * out, std::vector<float> & scratch, bool avx2) {
    auto chain = resample_chain_portable;
    auto snake = snake_beta_row_portable;
#if defined(__x86_64__) || defined(__i386__)
    if (avx2) {
        chain = resample_chain_avx2;
        snake = snake_beta_row_avx2;
    }
#else
    (void) avx2;
#endif
    // upsampled samples n in [n0, n1): those the low-pass reads, 2 m0 - 5
    // to 2 m1 + 4, within the row's 2 T
    const int64_t n0 = std::max<int64_t>(0, 2 * m0 - 5), n1 = std::min<int64_t>(2 * T, 2 * m1 + 5);
    const int64_t nu = n1 - n0, L = m1 - m0;
    scratch.resize(size_t((nu + 11) + nu + 2 * (L + 5)));
    float * u    = scratch.data();    // the zero-stuffed padded signal from q = n0 + 4
    float * y    = u + nu + 11;       // the upsampled and activated samples from n0
    float * even = y + nu;            // the padded activation's samples 2 m0 + 2 k
    float * odd  = even + L + 5;      // and 2 m0 + 2 k + 1
    for (int64_t j = 0; j < nu + 11; ++j) {
        const int64_t q = n0 + 4 + j;
        const float   v = x[std::clamp<int64_t>(q / 2 - 5, 0, T - 1)];
        u[j]            = q % 2 == 0 ? v : v * 0.0f;
    }
    // the transposed convolution is the full convolution with the reversed
    // filter: output n + 15 of it reads u from n + 4
    float         reversed[kResampleTaps];
    const float * taps[kResampleTaps];
    for (int i = 0; i < kResampleTaps; ++i) {
        reversed[i] = up[kResampleTaps - 1 - i];
        taps[i]     = u + i;
    }
    chain(taps, reversed, 2.0f, y, nu);
    snake(y, y, nu, a, b);
    for (int64_t k = 0; k < L + 5; ++k) {
        even[k] = y[std::clamp<int64_t>(2 * (m0 + k) - 5, 0, 2 * T - 1) - n0];
        odd[k]  = y[std::clamp<int64_t>(2 * (m0 + k) - 4, 0, 2 * T - 1) - n0];
    }
    for (int i = 0; i < kResampleTaps; ++i) {
        taps[i] = (i % 2 == 0 ? even : odd) + i / 2;
    }
    chain(taps, down, 1.0f, out + m0, L);
}

void snake_beta_row_portable(const float * x, float * y, int64_t n, float a, float b) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = x[i] + sin_squared(x[i] * a) / b;
    }
}

void snake_beta_row(const float * x, float * y, int64_t n, float a, float b) {
#if defined(__x86_64__) || defined(__i386__)
    if (cpu_has_avx2()) {
        snake_beta_row_avx2(x, y, n, a, b);
        return;
    }
#endif
    snake_beta_row_portable(x, y, n, a, b);
}

dade_tensor * snake_beta(dade_context * ctx, dade_tensor * x, dade_tensor * alpha, dade_tensor * beta, float eps) {
    DADE_ASSERT(x->type == DADE_TYPE_F32 && x->nb[0] == sizeof(float));
    DADE_ASSERT(alpha->type == DADE_TYPE_F32 && beta->type == DADE_TYPE_F32);
    DADE_ASSERT(dade_nelements(alpha) == x->ne[1] && dade_nelements(beta) == x->ne[1]);
    DADE_ASSERT(dade_is_contiguous(alpha) && dade_is_contiguous(beta));
    void * bits = nullptr;
    std::memcpy(&bits, &eps, sizeof(eps));
    return dade_map_custom3(ctx, x, alpha, beta, snake_node, DADE_N_TASKS_MAX, bits);
}

dade_tensor * snake_beta_resampled(dade_context * ctx, dade_tensor * x, dade_tensor * up, dade_tensor * down,
                                   dade_tensor * alpha, dade_tensor * beta, float eps) {
    DADE_ASSERT(x->type == DADE_TYPE_F32 && dade_is_contiguous(x) && x->ne[2] == 1 && x->ne[3] == 1);
    for (const dade_tensor * f : { up, down }) {
        DADE_ASSERT(f->type == DADE_TYPE_F32 && dade_is_contiguous(f) && dade_nelements(f) == kResampleTaps);
    }
    DADE_ASSERT(alpha->type == DADE_TYPE_F32 && beta->type == DADE_TYPE_F32);
    DADE_ASSERT(dade_nelements(alpha) == x->ne[1] && dade_nelements(beta) == x->ne[1]);
    DADE_ASSERT(dade_is_contiguous(alpha) && dade_is_contiguous(beta));
    void * bits = nullptr;
    std::memcpy(&bits, &eps, sizeof(eps));
    dade_tensor * args[] = { x, up, down, alpha, beta };
    return dade_custom_4d(ctx, DADE_TYPE_F32, x->ne[0], x->ne[1], 1, 1, args, 5, snake_resampled_node,
                          DADE_N_TASKS_MAX, bits);
}

}  // namespace LTXV
