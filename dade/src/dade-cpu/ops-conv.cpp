// Direct convolutions: CONV_2D and CONV_3D unfold batches of patches into
// the work buffer and multiply them with the kernel through MUL_MAT;
// CONV_2D_DW (one kernel plane per channel) is computed tap by tap.
//
// A CONV_2D of stride 1 and dilation 1 over f32 rows (the 3 × 3 layers of
// super-resolution and autoencoder networks) takes a road of its own when
// the work buffer holds it: the kernel is widened to f32 once, and each
// thread stages the input rows one output row needs (every channel, with
// the padding as zeros) and runs blocks of four output channels by a run of
// outputs with the accumulators in registers. Neither the patch matrix
// (9 · C values a pixel) nor a half-precision copy of the input is ever
// written to memory, which cost those layers more than their products.
// Every output is one fused multiply-add chain in a fixed order, whatever
// the thread count and the vector form.

#include "ops-seq.h"
#include "matmul.h"
#include "dade-cpu-traits.h"
#include "arch/x86/ops-avx2.h"
#include "arch/x86/ops-conv-avx.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// The patch batches of CONV_2D and CONV_3D: as many patches as fit into the
// work buffer (one f32 patch row, one product row and, for a kernel whose
// products take another row type, the patch row converted to it), a
// multiple of 8 above 8.
//
// The product converts its patch rows into a work area of its own, behind
// the product rows: converted where the patches lie, a thread's converted
// rows would overwrite patch rows another thread has not read yet.
struct patch_batches {
    int64_t knl_n;             // length of one patch
    int64_t n_out;             // output channels (product row length)
    int64_t patches_per_batch; // patch rows per batch
    float * patches;           // patch area
    float * gemm_output;       // product area, right after the patch rows
    char *  convert_area;      // the product's own work area, after the product rows
    size_t  convert_size;
};

// Bytes of one patch row in the type the kernel's products read.
size_t converted_row_size(enum dade_type kernel_type, int64_t knl_n) {
    const enum dade_type t = dade_get_type_traits_cpu(kernel_type)->vec_dot_type;
    return t == DADE_TYPE_F32 ? 0 : dade_row_size(t, knl_n);
}

patch_batches patch_batches_make(const struct dade_compute_params * params, int64_t knl_n, int64_t n_out,
                                 enum dade_type kernel_type) {
    patch_batches b;
    b.knl_n                    = knl_n;
    b.n_out                    = n_out;
    const size_t convert_row     = converted_row_size(kernel_type, knl_n);
    // the converted rows start 64-aligned: room for the rounding up
    const size_t align_slack     = convert_row > 0 ? 64 : 0;
    const size_t wsize           = params->wsize > align_slack ? params->wsize - align_slack : 0;
    const size_t space_per_patch = (size_t) (knl_n + n_out) * sizeof(float) + convert_row;
    const size_t batch_size      = space_per_patch > 0 ? wsize / space_per_patch : 0;
    const size_t patches_per_batch = batch_size <= 8 ? batch_size : batch_size / 8 * 8;
    DADE_ASSERT(patches_per_batch > 0 && batch_size >= 1);
    b.patches_per_batch = (int64_t) patches_per_batch;
    b.patches           = (float *) params->wdata;
    b.gemm_output       = b.patches + b.patches_per_batch * knl_n;
    const uintptr_t end = (uintptr_t) (b.gemm_output + b.patches_per_batch * n_out);
    b.convert_area      = (char *) ((end + 63) / 64 * 64);
    b.convert_size      = params->wsize - (size_t) (b.convert_area - (char *) params->wdata);
    return b;
}

// Runs the batches: fill(p, row) writes patch p into a patch row, scatter(p,
// product row) writes its output channels. Every thread runs every batch, so
// the barriers pair up across the pool.
template <typename Fill, typename Scatter>
void patch_batches_run(const struct dade_compute_params * params, const patch_batches & b,
                       const struct dade_tensor * kernel, int64_t patch_total, Fill fill, Scatter scatter) {
    const int     ith          = params->ith;
    const int     nth          = params->nth;
    const int64_t n_batches    = (patch_total + b.patches_per_batch - 1) / b.patches_per_batch;
    const size_t  ksize        = dade_type_size(kernel->type);

    for (int64_t batch = 0; batch < n_batches; ++batch) {
        const int64_t start   = batch * b.patches_per_batch;
        const int64_t end     = start + b.patches_per_batch < patch_total ? start + b.patches_per_batch : patch_total;
        const int64_t patch_n = end - start;

        const int64_t per = (patch_n + nth - 1) / nth;
        const int64_t f0  = start + ith * per < end ? start + ith * per : end;
        const int64_t f1  = f0 + per < end ? f0 + per : end;
        for (int64_t p = f0; p < f1; ++p) {
            fill(p, b.patches + (p - start) * b.knl_n);
        }

        dade_barrier(params->threadpool);

        // the product rows end inside the work buffer
        DADE_ASSERT((size_t) ((b.patches_per_batch * b.knl_n + patch_n * b.n_out) * (int64_t) sizeof(float)) <=
                    params->wsize);

        struct dade_tensor knl;
        struct dade_tensor pat;
        struct dade_tensor prod;
        memset(&knl, 0, sizeof(knl));
        memset(&pat, 0, sizeof(pat));
        memset(&prod, 0, sizeof(prod));

        knl.type  = kernel->type;
        knl.ne[0] = b.knl_n;
        knl.ne[1] = b.n_out;
        knl.ne[2] = 1;
        knl.ne[3] = 1;
        knl.nb[0] = ksize;
        knl.nb[1] = knl.nb[2] = knl.nb[3] = (size_t) b.knl_n * ksize;
        knl.data  = kernel->data;

        pat.type  = DADE_TYPE_F32;
        pat.ne[0] = b.knl_n;
        pat.ne[1] = patch_n;
        pat.ne[2] = 1;
        pat.ne[3] = 1;
        pat.nb[0] = sizeof(float);
        pat.nb[1] = pat.nb[2] = pat.nb[3] = (size_t) b.knl_n * sizeof(float);
        pat.data  = b.patches;

        prod.type   = DADE_TYPE_F32;
        prod.op     = DADE_OP_MUL_MAT;
        prod.ne[0]  = b.n_out;
        prod.ne[1]  = patch_n;
        prod.ne[2]  = 1;
        prod.ne[3]  = 1;
        prod.nb[0]  = sizeof(float);
        prod.nb[1]  = prod.nb[2] = prod.nb[3] = (size_t) b.n_out * sizeof(float);
        prod.data   = b.gemm_output;
        prod.src[0] = &knl;
        prod.src[1] = &pat;

        dade_compute_params mm = *params;
        mm.wdata               = b.convert_area;
        mm.wsize               = b.convert_size;
        // the executor planned the work buffer for the convolution, not for
        // copies of the product's own
        mm.chunks_preset       = false;
        dade_compute_forward_mul_mat(&mm, &prod);

        dade_barrier(params->threadpool);

        const int64_t s0 = ith * per < patch_n ? ith * per : patch_n;
        const int64_t s1 = s0 + per < patch_n ? s0 + per : patch_n;
        for (int64_t i = s0; i < s1; ++i) {
            scatter(start + i, b.gemm_output + i * b.n_out);
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------
// CONV_2D of stride 1 and dilation 1
// ---------------------------------------------------------------------------

namespace dade::cpu::conv_s1 {

namespace portable {

// The chain of ops-conv-avx.h, output by output.
void block(int64_t rows, int64_t kw, const float * strip, int64_t sw, const float * w, float * out,
           int64_t oc_stride, int64_t n_oc, int64_t px) {
    for (int64_t m = 0; m < n_oc; ++m) {
        for (int64_t i = 0; i < px; ++i) {
            float acc = 0.0f;
            for (int64_t r = 0; r < rows; ++r) {
                for (int64_t kx = 0; kx < kw; ++kx) {
                    acc = fmaf(w[(r * kw + kx) * 4 + m], strip[r * sw + i + kx], acc);
                }
            }
            out[m * oc_stride + i] = acc;
        }
    }
}

} // namespace portable

std::atomic<bool> g_limit_to_avx2{ false };

using block_fn = void (*)(int64_t, int64_t, const float *, int64_t, const float *, float *, int64_t, int64_t,
                          int64_t);

struct form {
    int64_t  width;  // outputs a block computes
    block_fn block;
};

form pick(bool use_ref) {
#if DADE_OPS_HAVE_AVX2
    if (!use_ref && dade_ops_use_avx2()) {
        if (dade_cpu_x86_avx512() && !g_limit_to_avx2.load(std::memory_order_relaxed)) {
            return { avx512::width, avx512::block };
        }
        return { avx2::width, avx2::block };
    }
#endif
    return { 16, portable::block };
}

// The staged rows of one output row stay within this many bytes (the
// second-level cache's share of them); a wider row is cut into segments.
constexpr size_t STRIP_BUDGET = 512 * 1024;

inline size_t round64(size_t n) {
    return (n + 63) / 64 * 64;
}

struct plan {
    bool    ok = false;
    int64_t KW, KH, C, OC, W, H, N, OW, OH, p0, p1;
    int64_t seg;   // outputs a segment of a row, a multiple of the form's width
    int64_t nseg;  // segments of a row
    int64_t sw;    // staged values a row: seg + KW - 1, rounded up to 16
    int64_t nocb;  // blocks of four output channels
    size_t  wpk_bytes, strip_bytes, need;
};

plan make_plan(const struct dade_tensor * dst, int nth, int64_t width) {
    plan                       q;
    const struct dade_tensor * kernel = dst->src[0];
    const struct dade_tensor * src    = dst->src[1];
    const int32_t *            op     = dst->op_params;
    if (op[0] != 1 || op[1] != 1 || op[4] != 1 || op[5] != 1 || op[2] < 0 || op[3] < 0) {
        return q;
    }
    if ((kernel->type != DADE_TYPE_F32 && kernel->type != DADE_TYPE_F16) || !dade_is_contiguous(kernel) ||
        src->type != DADE_TYPE_F32 || dst->type != DADE_TYPE_F32 || src->nb[0] != sizeof(float) ||
        dst->nb[0] != sizeof(float)) {
        return q;
    }
    q.KW = kernel->ne[0];
    q.KH = kernel->ne[1];
    q.C  = src->ne[2];
    q.OC = kernel->ne[3];
    q.W  = src->ne[0];
    q.H  = src->ne[1];
    q.N  = src->ne[3];
    q.OW = dst->ne[0];
    q.OH = dst->ne[1];
    q.p0 = op[2];
    q.p1 = op[3];
    if (kernel->ne[2] != q.C || dst->ne[2] != q.OC || dst->ne[3] != q.N || q.KW <= 0 || q.KH <= 0 || q.C <= 0 ||
        q.OW != q.W + 2 * q.p0 - q.KW + 1 || q.OH != q.H + 2 * q.p1 - q.KH + 1 || q.OW <= 0 || q.OH <= 0) {
        return q;
    }
    const int64_t rows     = q.C * q.KH;
    const size_t  row_full = (size_t) rows * (size_t) (q.OW + q.KW - 1 + 15) * sizeof(float);
    const int64_t split    = std::max<int64_t>(1, (int64_t) ((row_full + STRIP_BUDGET - 1) / STRIP_BUDGET));
    const int64_t per      = (q.OW + split - 1) / split;
    q.seg                  = (per + width - 1) / width * width;
    q.nseg                 = (q.OW + q.seg - 1) / q.seg;
    q.sw                   = (q.seg + q.KW - 1 + 15) / 16 * 16;
    q.nocb                 = (q.OC + 3) / 4;
    q.wpk_bytes            = (size_t) q.nocb * (size_t) rows * (size_t) q.KW * 4 * sizeof(float);
    q.strip_bytes          = (size_t) rows * (size_t) q.sw * sizeof(float);
    q.need                 = 64 + round64(q.wpk_bytes) + (size_t) nth * round64(q.strip_bytes);
    q.ok                   = true;
    return q;
}

template <typename T>
void pack_kernel(const plan & q, const struct dade_tensor * kernel, float * wpk, int64_t ocb) {
    const T *     k    = (const T *) kernel->data;
    const int64_t rows = q.C * q.KH;
    float *       o    = wpk + ocb * rows * q.KW * 4;
    for (int64_t c = 0; c < q.C; ++c) {
        for (int64_t ky = 0; ky < q.KH; ++ky) {
            for (int64_t kx = 0; kx < q.KW; ++kx) {
                for (int64_t m = 0; m < 4; ++m) {
                    const int64_t oc = ocb * 4 + m;
                    *o++ = oc < q.OC ? dade_ops_elem<T>::to_f32(k[kx + q.KW * (ky + q.KH * (c + q.C * oc))]) : 0.0f;
                }
            }
        }
    }
}

// Input rows y - p1 .. y - p1 + KH - 1 of every channel, columns from
// x0 - p0 on, as rows of sw values (zero outside the input).
void stage(const plan & q, const struct dade_tensor * src, float * strip, int64_t n, int64_t y, int64_t x0) {
    const int64_t lo = std::min<int64_t>(q.sw, std::max<int64_t>(0, q.p0 - x0));
    const int64_t hi = std::max<int64_t>(lo, std::min<int64_t>(q.sw, q.W - x0 + q.p0));
    for (int64_t c = 0; c < q.C; ++c) {
        for (int64_t ky = 0; ky < q.KH; ++ky) {
            float *       d  = strip + (c * q.KH + ky) * q.sw;
            const int64_t sy = y - q.p1 + ky;
            if (sy < 0 || sy >= q.H) {
                memset(d, 0, (size_t) q.sw * sizeof(float));
                continue;
            }
            const float * row = (const float *) ((const char *) src->data + sy * src->nb[1] + c * src->nb[2] +
                                                 n * src->nb[3]);
            memset(d, 0, (size_t) lo * sizeof(float));
            memcpy(d + lo, row + (x0 - q.p0 + lo), (size_t) (hi - lo) * sizeof(float));
            memset(d + hi, 0, (size_t) (q.sw - hi) * sizeof(float));
        }
    }
}

// False (nothing written) when the node is not of this road's shape or
// the work buffer cannot hold it.
bool run(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const form f = pick(params->use_ref);
    const plan q = make_plan(dst, params->nth, f.width);
    if (!q.ok || params->wsize < q.need) {
        return false;
    }
    const struct dade_tensor * kernel = dst->src[0];
    const struct dade_tensor * src    = dst->src[1];
    char *        base  = (char *) (((uintptr_t) params->wdata + 63) / 64 * 64);
    float *       wpk   = (float *) base;
    float *       strip = (float *) (base + round64(q.wpk_bytes) + (size_t) params->ith * round64(q.strip_bytes));
    const int     ith   = params->ith;
    const int     nth   = params->nth;

    for (int64_t ocb = ith; ocb < q.nocb; ocb += nth) {
        if (kernel->type == DADE_TYPE_F16) {
            pack_kernel<dade_fp16_t>(q, kernel, wpk, ocb);
        } else {
            pack_kernel<float>(q, kernel, wpk, ocb);
        }
    }
    dade_barrier(params->threadpool);

    const int64_t rows  = q.C * q.KH;
    const int64_t units = q.N * q.OH * q.nseg;
    const int64_t u0    = units * ith / nth;
    const int64_t u1    = units * (ith + 1) / nth;
    const int64_t ocs   = (int64_t) (dst->nb[2] / sizeof(float));
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t s     = u % q.nseg;
        const int64_t y     = (u / q.nseg) % q.OH;
        const int64_t n     = u / (q.nseg * q.OH);
        const int64_t x0    = s * q.seg;
        const int64_t valid = std::min(q.seg, q.OW - x0);
        stage(q, src, strip, n, y, x0);
        for (int64_t ocb = 0; ocb < q.nocb; ++ocb) {
            const float * wb   = wpk + ocb * rows * q.KW * 4;
            const int64_t n_oc = std::min<int64_t>(4, q.OC - ocb * 4);
            char * row = (char *) dst->data + y * dst->nb[1] + ocb * 4 * dst->nb[2] + n * dst->nb[3];
            for (int64_t b = 0; b * f.width < valid; ++b) {
                const int64_t px = std::min(f.width, valid - b * f.width);
                f.block(rows, q.KW, strip + b * f.width, q.sw, wb, (float *) row + x0 + b * f.width, ocs, n_oc, px);
            }
        }
    }
    return true;
}

} // namespace dade::cpu::conv_s1

void dade_conv_2d_limit_to_avx2(bool on) {
    dade::cpu::conv_s1::g_limit_to_avx2.store(on);
}

bool dade_conv_2d_limited_to_avx2(void) {
    return dade::cpu::conv_s1::g_limit_to_avx2.load(std::memory_order_relaxed);
}

size_t dade_ops_conv_2d_work(const struct dade_tensor * dst, int n_threads) {
    // the patch batches' buffer; the stride-1 road asks for what it stages
    constexpr size_t patches = 16777216;
    const auto       q = dade::cpu::conv_s1::make_plan(dst, n_threads, dade::cpu::conv_s1::pick(false).width);
    return q.ok ? std::max(patches, q.need) : patches;
}

// ---------------------------------------------------------------------------
// CONV_2D
// ---------------------------------------------------------------------------

void dade_compute_forward_conv_2d(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * kernel = dst->src[0];
    const struct dade_tensor * src    = dst->src[1];

    const int32_t stride_x = dst->op_params[0], stride_y = dst->op_params[1];
    const int32_t pad_x = dst->op_params[2], pad_y = dst->op_params[3];
    const int32_t dil_x = dst->op_params[4], dil_y = dst->op_params[5];

    const enum dade_type kernel_type = kernel->type;
    DADE_ASSERT(dade_is_contiguous(kernel));
    DADE_ASSERT(kernel_type == DADE_TYPE_F16 || kernel_type == DADE_TYPE_F32);

    const int64_t KW = kernel->ne[0], KH = kernel->ne[1];
    const int64_t c_in = src->ne[2], c_out = kernel->ne[3];
    const int64_t W = src->ne[0], H = src->ne[1], N = src->ne[3];
    const int64_t OW = dst->ne[0], OH = dst->ne[1];

    DADE_ASSERT(c_in == kernel->ne[2]);
    // the input is read and the output written as f32, one output channel per
    // kernel plane and one batch per input batch
    DADE_ASSERT(src->type == DADE_TYPE_F32 && dst->type == DADE_TYPE_F32);
    DADE_ASSERT(dst->ne[2] == c_out && dst->ne[3] == N);

    if (dade::cpu::conv_s1::run(params, dst)) {
        return;
    }

    const int64_t       knl_n = KW * KH * c_in;
    const patch_batches b     = patch_batches_make(params, knl_n, c_out, kernel_type);

    auto fill = [&](int64_t p, float * row) {
        const int64_t n = p / (OW * OH);
        const int64_t y = (p / OW) % OH;
        const int64_t x = p % OW;
        for (int64_t ic = 0; ic < c_in; ++ic) {
            for (int64_t ky = 0; ky < KH; ++ky) {
                float *       o  = row + (ic * KH + ky) * KW;
                const int64_t sy = y * stride_y + ky * dil_y - pad_y;
                if (sy < 0 || sy >= H) {
                    for (int64_t kx = 0; kx < KW; ++kx) {
                        o[kx] = 0.0f;
                    }
                    continue;
                }
                for (int64_t kx = 0; kx < KW; ++kx) {
                    const int64_t sx = x * stride_x + kx * dil_x - pad_x;
                    o[kx] = (sx < 0 || sx >= W) ? 0.0f : *(const float *) dade_ops_at(src, sx, sy, ic, n);
                }
            }
        }
    };
    auto scatter = [&](int64_t p, const float * prod) {
        const int64_t n = p / (OW * OH);
        const int64_t y = (p / OW) % OH;
        const int64_t x = p % OW;
        for (int64_t oc = 0; oc < c_out; ++oc) {
            *(float *) dade_ops_at(dst, x, y, oc, n) = prod[oc];
        }
    };
    patch_batches_run(params, b, kernel, N * OH * OW, fill, scatter);
}

// ---------------------------------------------------------------------------
// CONV_3D
// ---------------------------------------------------------------------------

void dade_compute_forward_conv_3d(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * kernel = dst->src[0];
    const struct dade_tensor * src    = dst->src[1];
    const int32_t *            op     = dst->op_params;

    const int32_t s0 = op[0], s1 = op[1], s2 = op[2];
    const int32_t p0 = op[3], p1 = op[4], p2 = op[5];
    const int32_t d0 = op[6], d1 = op[7], d2 = op[8];
    const int64_t c = op[9], n = op[10], oc = op[11];

    const enum dade_type kernel_type = kernel->type;
    DADE_ASSERT(dade_is_contiguous(kernel));
    DADE_ASSERT(kernel_type == DADE_TYPE_F16 || kernel_type == DADE_TYPE_F32);

    // the channel and batch counts split the outer extents of the three
    // tensors; they must do so exactly
    DADE_ASSERT(c > 0 && n > 0 && oc > 0);
    DADE_ASSERT(kernel->ne[3] == c * oc && src->ne[3] == c * n && dst->ne[3] == oc * n);
    DADE_ASSERT(src->type == DADE_TYPE_F32 && dst->type == DADE_TYPE_F32);

    const int64_t KW = kernel->ne[0], KH = kernel->ne[1], KD = kernel->ne[2];
    const int64_t W = src->ne[0], H = src->ne[1], D = src->ne[2];
    const int64_t OW = dst->ne[0], OH = dst->ne[1], OD = dst->ne[2];

    const int64_t       knl_n = KW * KH * KD * c;
    const patch_batches b     = patch_batches_make(params, knl_n, oc, kernel->type);

    auto fill = [&](int64_t p, float * row) {
        const int64_t bi = p / (OW * OH * OD);
        const int64_t r  = p % (OW * OH * OD);
        const int64_t z  = r / (OW * OH);
        const int64_t y  = (r % (OW * OH)) / OW;
        const int64_t x  = r % OW;
        for (int64_t ic = 0; ic < c; ++ic) {
            for (int64_t kz = 0; kz < KD; ++kz) {
                const int64_t sz = z * s2 + kz * d2 - p2;
                for (int64_t ky = 0; ky < KH; ++ky) {
                    float *       o  = row + ((ic * KD + kz) * KH + ky) * KW;
                    const int64_t sy = y * s1 + ky * d1 - p1;
                    if (sz < 0 || sz >= D || sy < 0 || sy >= H) {
                        for (int64_t kx = 0; kx < KW; ++kx) {
                            o[kx] = 0.0f;
                        }
                        continue;
                    }
                    for (int64_t kx = 0; kx < KW; ++kx) {
                        const int64_t sx = x * s0 + kx * d0 - p0;
                        o[kx] = (sx < 0 || sx >= W) ? 0.0f : *(const float *) dade_ops_at(src, sx, sy, sz, bi * c + ic);
                    }
                }
            }
        }
    };
    auto scatter = [&](int64_t p, const float * prod) {
        const int64_t bi = p / (OW * OH * OD);
        const int64_t r  = p % (OW * OH * OD);
        const int64_t z  = r / (OW * OH);
        const int64_t y  = (r % (OW * OH)) / OW;
        const int64_t x  = r % OW;
        for (int64_t ioc = 0; ioc < oc; ++ioc) {
            *(float *) dade_ops_at(dst, x, y, z, bi * oc + ioc) = prod[ioc];
        }
    };
    patch_batches_run(params, b, kernel, n * OW * OH * OD, fill, scatter);
}

// ---------------------------------------------------------------------------
// CONV_2D_DW
// ---------------------------------------------------------------------------

namespace {

struct dw_params {
    int32_t s0, s1, p0, p1, d0, d1;
    int64_t KW, KH, W, H, OW, OH, C;
};

// One output value: the fused multiply-add chain over the kernel rows, then
// the kernel columns. The kernel is read through its own strides.
template <typename kernel_t>
inline float dw_value(const dw_params & q, const struct dade_tensor * kernel, const struct dade_tensor * src,
                      int64_t x, int64_t y, int64_t ch, int64_t b) {
    float acc = 0.0f;
    for (int64_t ky = 0; ky < q.KH; ++ky) {
        const int64_t sy = y * q.s1 + ky * q.d1 - q.p1;
        if (sy < 0 || sy >= q.H) {
            continue;
        }
        for (int64_t kx = 0; kx < q.KW; ++kx) {
            const int64_t sx = x * q.s0 + kx * q.d0 - q.p0;
            if (sx < 0 || sx >= q.W) {
                continue;
            }
            const float k = dade_ops_elem<kernel_t>::to_f32(*(const kernel_t *) dade_ops_at(kernel, kx, ky, 0, ch));
            acc           = fmaf(k, *(const float *) dade_ops_at(src, sx, sy, ch, b), acc);
        }
    }
    return acc;
}

#if DADE_OPS_HAVE_AVX2
// One output row of a plane by the vector form: the columns whose kernel
// columns all lie inside the input in lanes, the edges by dw_value, so
// every value is the same chain. kv holds the plane's kernel as floats.
template <typename kernel_t>
void dw_row_avx2(const dw_params & q, const struct dade_tensor * kernel, const struct dade_tensor * src,
                 struct dade_tensor * dst, int64_t y, int64_t ch, int64_t b, const float * kv,
                 std::vector<const float *> & rows, std::vector<float> & taps) {
    // outputs x with x·s0 - p0 >= 0 and x·s0 + (KW - 1)·d0 - p0 <= W - 1
    const int64_t span = (q.KW - 1) * q.d0;
    const int64_t xa   = q.p0 <= 0 ? 0 : std::min<int64_t>(q.OW, (q.p0 + q.s0 - 1) / q.s0);
    const int64_t last = q.W - 1 + q.p0 - span;
    const int64_t xb   = last < 0 ? xa : std::max<int64_t>(xa, std::min<int64_t>(q.OW, last / q.s0 + 1));
    rows.clear();
    taps.clear();
    for (int64_t ky = 0; ky < q.KH; ++ky) {
        const int64_t sy = y * q.s1 + ky * q.d1 - q.p1;
        if (sy >= 0 && sy < q.H) {
            rows.push_back((const float *) dade_ops_at(src, xa * q.s0 - q.p0, sy, ch, b));
            taps.insert(taps.end(), kv + ky * q.KW, kv + (ky + 1) * q.KW);
        }
    }
    float * out = (float *) dade_ops_at(dst, 0, y, ch, b);
    for (int64_t x = 0; x < xa; ++x) {
        out[x] = dw_value<kernel_t>(q, kernel, src, x, y, ch, b);
    }
    dade::cpu::ops_avx2::dw_row(xb - xa, out + xa, rows.data(), (int64_t) rows.size(), taps.data(), q.KW, q.s0, q.d0);
    for (int64_t x = xb; x < q.OW; ++x) {
        out[x] = dw_value<kernel_t>(q, kernel, src, x, y, ch, b);
    }
}
#endif

template <typename kernel_t>
void dw_run(const struct dade_compute_params * params, const dw_params & q, const struct dade_tensor * kernel,
            const struct dade_tensor * src, struct dade_tensor * dst, bool planar) {
    const int64_t N   = src->ne[3];
    const int     ith = params->ith;
    const int     nth = params->nth;
    if (planar) {
        const int64_t planes = q.C * N;
        const int64_t per    = (planes + nth - 1) / nth;
        const int64_t i0     = ith * per < planes ? ith * per : planes;
        const int64_t i1     = i0 + per < planes ? i0 + per : planes;
#if DADE_OPS_HAVE_AVX2
        if (dade_ops_use_avx2() && dst->nb[0] == sizeof(float)) {
            std::vector<float>         kv((size_t) (q.KW * q.KH));
            std::vector<const float *> rows;
            std::vector<float>         taps;
            for (int64_t i = i0; i < i1; ++i) {
                const int64_t ch = i % q.C;
                const int64_t b  = i / q.C;
                for (int64_t ky = 0; ky < q.KH; ++ky) {
                    for (int64_t kx = 0; kx < q.KW; ++kx) {
                        kv[(size_t) (ky * q.KW + kx)] =
                            dade_ops_elem<kernel_t>::to_f32(*(const kernel_t *) dade_ops_at(kernel, kx, ky, 0, ch));
                    }
                }
                for (int64_t y = 0; y < q.OH; ++y) {
                    dw_row_avx2<kernel_t>(q, kernel, src, dst, y, ch, b, kv.data(), rows, taps);
                }
            }
            return;
        }
#endif
        for (int64_t i = i0; i < i1; ++i) {
            const int64_t ch = i % q.C;
            const int64_t b  = i / q.C;
            for (int64_t y = 0; y < q.OH; ++y) {
                for (int64_t x = 0; x < q.OW; ++x) {
                    *(float *) dade_ops_at(dst, x, y, ch, b) = dw_value<kernel_t>(q, kernel, src, x, y, ch, b);
                }
            }
        }
    } else {
        // whole output rows (all columns and channels) per thread
        const int64_t rows = N * q.OH;
        const int64_t per  = (rows + nth - 1) / nth;
        const int64_t r0   = ith * per < rows ? ith * per : rows;
        const int64_t r1   = r0 + per < rows ? r0 + per : rows;
        for (int64_t r = r0; r < r1; ++r) {
            const int64_t b = r / q.OH;
            const int64_t y = r % q.OH;
            for (int64_t x = 0; x < q.OW; ++x) {
                for (int64_t ch = 0; ch < q.C; ++ch) {
                    *(float *) dade_ops_at(dst, x, y, ch, b) = dw_value<kernel_t>(q, kernel, src, x, y, ch, b);
                }
            }
        }
    }
}

} // namespace

void dade_compute_forward_conv_2d_dw(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * kernel = dst->src[0];
    const struct dade_tensor * src    = dst->src[1];

    dw_params q;
    q.s0 = dst->op_params[0];
    q.s1 = dst->op_params[1];
    q.p0 = dst->op_params[2];
    q.p1 = dst->op_params[3];
    q.d0 = dst->op_params[4];
    q.d1 = dst->op_params[5];
    q.KW = kernel->ne[0];
    q.KH = kernel->ne[1];
    q.W  = src->ne[0];
    q.H  = src->ne[1];
    q.C  = src->ne[2];
    q.OW = dst->ne[0];
    q.OH = dst->ne[1];

    DADE_ASSERT(kernel->type == DADE_TYPE_F32 || kernel->type == DADE_TYPE_F16);
    DADE_ASSERT(kernel->ne[3] == q.C);
    DADE_ASSERT(dst->ne[3] == src->ne[3]);
    // one kernel plane per channel, the output channels those of the input
    DADE_ASSERT(kernel->ne[2] == 1 && dst->ne[2] == q.C);
    DADE_ASSERT(src->type == DADE_TYPE_F32);
    DADE_ASSERT(dst->type == DADE_TYPE_F32);

    bool planar;
    if (dade_is_contiguous(src)) {
        planar = true;
    } else if (dade_is_contiguous_channels(src)) {
        planar = false;
    } else {
        DADE_ABORT("non-contiguous memory layout not supported");
    }

    if (kernel->type == DADE_TYPE_F32) {
        dw_run<float>(params, q, kernel, src, dst, planar);
    } else {
        dw_run<dade_fp16_t>(params, q, kernel, src, dst, planar);
    }
}
