// The fused run-time LoRA node: each thread takes an equal share of the
// layer's output rows, stacks the pairs' downs and ups (in F32, both
// transposed, each up times its scale) into scratch of its own, and adds
// up · (down · x) into its rows. The portable form below is the readable
// reference of the vector form in arch/x86/.
#include "model/adapter/lora_rows.h"

#include <algorithm>
#include <cstring>

namespace lora_rows {

namespace {

// The pairs' scales follow the custom node's own parameter block (24 bytes).
constexpr size_t kScaleOffset = 24;
static_assert(kScaleOffset + kMaxPairs * sizeof(float) <= DADE_MAX_OP_PARAMS, "the scales fit the node's block");
// (the in-place form takes one source fewer than the node holds)
static_assert(1 + 2 * kMaxPairs < DADE_MAX_SRC - 1, "the node's arguments fit");

bool cpu_has_avx2_fma() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
#else
    return false;
#endif
}

bool plain_factor(const dade_tensor * t) {
    return (t->type == DADE_TYPE_F32 || t->type == DADE_TYPE_F16) && dade_n_dims(t) <= 2 &&
           t->nb[0] == dade_type_size(t->type);
}

// row i1 of a 2-D F32 or F16 tensor as F32 values: in place, or converted
// into tmp (room for a row)
const float * row_f32(const dade_tensor * t, int64_t i1, float * tmp) {
    const char * p = static_cast<const char *>(t->data) + i1 * t->nb[1];
    if (t->type == DADE_TYPE_F16) {
        dade_fp16_to_fp32_row(reinterpret_cast<const dade_fp16_t *>(p), tmp, t->ne[0]);
        return tmp;
    }
    return reinterpret_cast<const float *>(p);
}

int64_t padded(int64_t r) {
    return (r + kRankGroup - 1) / kRankGroup * kRankGroup;
}

int pair_count(const dade_tensor * dst) {
    int n = 0;
    while (size_t(n) < kMaxPairs && dst->src[2 + 2 * n] != nullptr) {
        ++n;
    }
    return n;
}

void node(dade_tensor * dst, int ith, int nth, void *) {
    const dade_tensor * x       = dst->src[1];
    const int           n_pairs = pair_count(dst);
    const int64_t       K = x->ne[0], N = dst->ne[0];
    const int64_t       rows  = dade_nrows(dst);
    const int64_t       first = rows * ith / nth, end = rows * (ith + 1) / nth;
    if (first >= end) {
        return;
    }
    float scales[kMaxPairs];
    std::memcpy(scales, reinterpret_cast<const char *>(dst->op_params) + kScaleOffset, sizeof(scales));
    int64_t R = 0;
    for (int p = 0; p < n_pairs; ++p) {
        R += dst->src[2 + 2 * p]->ne[1];
    }
    const int64_t R8 = padded(R);

    // down and up transposed, then d; the padding ranks stay zero
    thread_local std::vector<float> scratch, tmp;
    scratch.assign(size_t(R8 * (K + N + kRowBlock)), 0.0f);
    tmp.resize(size_t(std::max(K, R)));
    float * downt = scratch.data();
    float * upt   = downt + R8 * K;
    int64_t j0    = 0;
    for (int p = 0; p < n_pairs; ++p) {
        const dade_tensor * dn = dst->src[2 + 2 * p];
        const dade_tensor * up = dst->src[3 + 2 * p];
        const int64_t       r  = dn->ne[1];
        for (int64_t j = 0; j < r; ++j) {
            const float * v = row_f32(dn, j, tmp.data());
            for (int64_t k = 0; k < K; ++k) {
                downt[k * R8 + j0 + j] = v[k];
            }
        }
        for (int64_t n = 0; n < N; ++n) {
            const float * v = row_f32(up, n, tmp.data());
            for (int64_t j = 0; j < r; ++j) {
                upt[(j0 + j) * N + n] = scales[p] * v[j];
            }
        }
        j0 += r;
    }

    // the share's rows, one run per stretch of dimension 1
    const int64_t ne1 = dst->ne[1], ne2 = dst->ne[2];
    for (int64_t row = first; row < end;) {
        const int64_t i1 = row % ne1, i2 = (row / ne1) % ne2, i3 = row / (ne1 * ne2);
        const int64_t n  = std::min(end - row, ne1 - i1);
        Rows          r;
        r.x    = reinterpret_cast<const float *>(static_cast<const char *>(x->data) + i1 * x->nb[1] + i2 * x->nb[2] +
                                              i3 * x->nb[3]);
        r.xs   = int64_t(x->nb[1] / sizeof(float));
        r.y    = reinterpret_cast<float *>(static_cast<char *>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                        i3 * dst->nb[3]);
        r.ys   = int64_t(dst->nb[1] / sizeof(float));
        r.rows = n;
        r.K = K, r.N = N, r.R = R8;
        r.downt = downt, r.upt = upt, r.d = upt + R8 * N;
        add_rows(r);
        row += n;
    }
}

}  // namespace

void add_rows_portable(const Rows & r) {
    for (int64_t i = 0; i < r.rows; ++i) {
        const float * x = r.x + i * r.xs;
        float *       y = r.y + i * r.ys;
        for (int64_t j = 0; j < r.R; ++j) {
            float s = 0.0f;
            for (int64_t k = 0; k < r.K; ++k) {
                s += r.downt[k * r.R + j] * x[k];
            }
            r.d[j] = s;
        }
        for (int64_t j = 0; j < r.R; ++j) {
            const float * u = r.upt + j * r.N;
            for (int64_t n = 0; n < r.N; ++n) {
                y[n] += u[n] * r.d[j];
            }
        }
    }
}

void add_rows(const Rows & r) {
#if defined(__x86_64__) || defined(__i386__)
    if (cpu_has_avx2_fma()) {
        add_rows_avx2(r);
        return;
    }
#endif
    add_rows_portable(r);
}

bool fits(const dade_tensor * x, const dade_tensor * y) {
    if (x->type != DADE_TYPE_F32 || y->type != DADE_TYPE_F32 || x->nb[0] != sizeof(float) ||
        y->nb[0] != sizeof(float)) {
        return false;
    }
    for (int d = 1; d < 4; ++d) {
        if (x->ne[d] != y->ne[d]) {
            return false;
        }
    }
    return true;
}

dade_tensor * add_low_rank(dade_context * ctx, dade_tensor * y, dade_tensor * x, const std::vector<Pair> & pairs) {
    DADE_ASSERT(fits(x, y) && !pairs.empty());
    for (const Pair & p : pairs) {
        DADE_ASSERT(plain_factor(p.down) && plain_factor(p.up) && p.down->ne[0] == x->ne[0] &&
                    p.up->ne[0] == p.down->ne[1] && p.up->ne[1] == y->ne[0]);
    }
    // a few rows do not pay for every thread's copy of the factors
    const int64_t rows    = dade_nrows(y);
    const int     n_tasks = rows >= 64 ? DADE_N_TASKS_MAX : int(std::max<int64_t>(1, rows / 16));
    for (size_t p0 = 0; p0 < pairs.size(); p0 += kMaxPairs) {
        dade_tensor * args[1 + 2 * kMaxPairs] = { x };
        float         scales[kMaxPairs]       = {};
        const size_t  n                       = std::min(kMaxPairs, pairs.size() - p0);
        for (size_t i = 0; i < n; ++i) {
            args[1 + 2 * i] = pairs[p0 + i].down;
            args[2 + 2 * i] = pairs[p0 + i].up;
            scales[i]       = pairs[p0 + i].scale;
        }
        y = dade_custom_inplace(ctx, y, args, int(1 + 2 * n), node, n_tasks, nullptr);
        std::memcpy(reinterpret_cast<char *>(y->op_params) + kScaleOffset, scales, sizeof(scales));
    }
    return y;
}

}  // namespace lora_rows
