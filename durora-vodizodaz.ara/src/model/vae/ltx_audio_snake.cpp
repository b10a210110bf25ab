// The fused Snake-beta kernel's portable form, the run-time choice of form
// and the graph node that runs it over a signal's channel rows.
#include "model/vae/ltx_audio_snake.h"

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

}  // namespace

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

}  // namespace LTXV
