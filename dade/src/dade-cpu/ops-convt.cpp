// Transposed convolutions by scattering: thread 0 repacks the input and the
// kernel so that both channel vectors are contiguous and clears the
// destination; after one barrier every thread accumulates the dot products
// of its own output channels.

#include "ops-seq.h"
#include "vec.h"

namespace {

// The input side stays f32 for both kernel types; only the kernel operand differs. The dot product
// goes to s alone, so adding it to the destination is left to the caller, and n is narrowed to
// int, so the input channel count must fit one.
inline void convt_dot(bool f16, int64_t n, float * s, const void * k, const float * x) {
    if (f16) {
        dade_vec_dot_f16_f32((int) n, s, 0, k, 0, x, 0, 1);
    } else {
        dade_vec_dot_f32((int) n, s, 0, k, 0, x, 0, 1);
    }
}

// Copies the kernel value of (tap, output channel, input channel) bit for
// bit into the repacked kernel area.
inline void convt_copy_elem(void * area, int64_t index, const char * src, size_t es) {
    // index counts elements, not bytes: index 5 of an f16 kernel (es = 2) lands at byte 10.
    // Nothing is converted, so the area keeps the kernel's own type and convt_dot has to be told
    // which one it is.
    memcpy((char *) area + index * (int64_t) es, src, es);
}

} // namespace

// ---------------------------------------------------------------------------
// CONV_TRANSPOSE_1D
// ---------------------------------------------------------------------------

void dade_compute_forward_conv_transpose_1d(const struct dade_compute_params * params, struct dade_tensor * dst) {
    // Each input position l spreads over K outputs: out[co][l*s0 + k] gains the sum over ci of
    // input[ci][l] * kernel[ci][co][k]. That sum is one dot product of length Cin, which is why
    // the channel index is made the fastest one in both repacked areas.
    const struct dade_tensor * src0 = dst->src[0]; // kernel [K, Cout, Cin]
    const struct dade_tensor * src1 = dst->src[1]; // input [L, Cin]

    if (src0->type != DADE_TYPE_F16 && src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    const bool    f16 = src0->type == DADE_TYPE_F16;
    const size_t  es  = dade_type_size(src0->type);
    const int64_t K = src0->ne[0], Cout = src0->ne[1], Cin = src0->ne[2];
    const int64_t L  = src1->ne[0];
    const int32_t s0 = dst->op_params[0];

    // Dimension 0 must be dense in all three tensors, because rows are stepped by element below;
    // the higher dimensions go through nb and may have padding.
    DADE_ASSERT(src0->nb[0] == es);
    DADE_ASSERT(src1->type == DADE_TYPE_F32);
    DADE_ASSERT(src1->nb[0] == sizeof(float));
    DADE_ASSERT(dst->type == DADE_TYPE_F32);
    DADE_ASSERT(dst->nb[0] == sizeof(float));
    // Every output position l*s0 + k must exist: the destination must have
    // the extents the operator's builder gives it, and the stride must be
    // positive.
    DADE_ASSERT(s0 > 0);
    DADE_ASSERT(src0->ne[3] == 1 && src1->ne[1] == Cin && src1->ne[2] == 1 && src1->ne[3] == 1);
    // With L = 3, s0 = 2 and K = 4 the length must be 2*2 + 4 = 8; the last write, l = 2 and k =
    // 3, then hits index 7.
    DADE_ASSERT(dst->ne[0] == (L - 1) * s0 + K && dst->ne[1] == Cout && dst->ne[2] == 1 && dst->ne[3] == 1);

    const int64_t n_in  = L * Cin;
    const int64_t n_knl = K * Cout * Cin;
    // The buffer is shared by all threads rather than cut into slices, so this size does not
    // depend on nth.
    DADE_ASSERT(params->wsize >= (size_t) n_in * sizeof(float) + (size_t) n_knl * es);

    // f32 kernel: kernel area first, then the input; f16 kernel: the input
    // first, then the kernel
    float * input;
    void *  knl;
    // With the floats first, an odd number of 2-byte kernel values cannot push them off a 4-byte
    // boundary; for f32 both areas have the same alignment.
    if (f16) {
        input = (float *) params->wdata;
        knl   = input + n_in;
    } else {
        knl   = params->wdata;
        input = (float *) params->wdata + n_knl;
    }

    if (params->ith == 0) {
        // Has to come before the packing, which it would otherwise erase.
        memset(params->wdata, 0, params->wsize);
        for (int64_t ci = 0; ci < Cin; ++ci) {
            const float * row = (const float *) ((const char *) src1->data + ci * src1->nb[1]);
            for (int64_t l = 0; l < L; ++l) {
                // With Cin = 2, position 3 of channel 1 goes to index 7, next to channel 0 of the
                // same position at 6.
                input[l * Cin + ci] = row[l];
            }
        }
        for (int64_t ci = 0; ci < Cin; ++ci) {
            for (int64_t co = 0; co < Cout; ++co) {
                const char * row = (const char *) src0->data + co * src0->nb[1] + ci * src0->nb[2];
                for (int64_t k = 0; k < K; ++k) {
                    // The dot product loop computes the same index with ci = 0, so the two must
                    // change together. With K = 3 and Cin = 2, co = 1, k = 2, ci = 1 gives (3 +
                    // 2)*2 + 1 = 11.
                    convt_copy_elem(knl, (co * K + k) * Cin + ci, row + k * (int64_t) es, es);
                }
            }
        }
        memset(dst->data, 0, dade_nbytes(dst));
    }
    // Every thread has to arrive here. Without the wait, others could read half-packed data, or
    // have sums they already added cleared by thread 0.
    dade_barrier(params->threadpool);

    const int32_t nr  = (int32_t) Cout;
    // Rounded up: 5 channels on 4 threads give dr = 2 and the ranges 0-2, 2-4 and 4-5; the last
    // thread gets ir0 = 6 and ir1 = 5, so its loop does not run.
    const int32_t dr  = (nr + params->nth - 1) / params->nth;
    const int32_t ir0 = dr * params->ith;
    const int32_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;

    // A channel belongs to a single thread, so the additions below need no lock.
    for (int32_t co = ir0; co < ir1; ++co) {
        float * out = (float *) ((char *) dst->data + co * dst->nb[1]);
        for (int64_t l = 0; l < L; ++l) {
            const float * x = input + l * Cin;
            for (int64_t k = 0; k < K; ++k) {
                float v = 0.0f;
                convt_dot(f16, Cin, &v, (const char *) knl + ((co * K + k) * Cin) * (int64_t) es, x);
                // Neighbouring positions overlap when K > s0: with s0 = 2 and K = 4, l = 0, k = 2
                // and l = 1, k = 0 both add to out[2]. Where s0 > K, the outputs between them keep
                // the zero from the clearing.
                out[l * s0 + k] = v + out[l * s0 + k];
            }
        }
    }
}

// ---------------------------------------------------------------------------
// CONV_TRANSPOSE_2D
// ---------------------------------------------------------------------------

void dade_compute_forward_conv_transpose_2d(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0]; // kernel [Kw, Kh, Cout, Cin]
    const struct dade_tensor * src1 = dst->src[1]; // input [Sw, Sh, Cin, N]

    if (src0->type != DADE_TYPE_F16 && src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    const bool    f16 = src0->type == DADE_TYPE_F16;
    const size_t  es  = dade_type_size(src0->type);
    const int64_t Kw = src0->ne[0], Kh = src0->ne[1], Cout = src0->ne[2], Cin = src0->ne[3];
    const int64_t Sw = src1->ne[0], Sh = src1->ne[1], N = src1->ne[3];
    // One stride serves both width and height.
    const int32_t stride = dst->op_params[0];

    DADE_ASSERT(src0->nb[0] == dade_type_size(src0->type));
    DADE_ASSERT(src1->type == DADE_TYPE_F32);
    DADE_ASSERT(src1->nb[0] == sizeof(float));
    DADE_ASSERT(dst->type == DADE_TYPE_F32);
    DADE_ASSERT(dst->nb[0] == sizeof(float));
    DADE_ASSERT(stride > 0);
    DADE_ASSERT(src1->ne[2] == Cin);
    DADE_ASSERT(dst->ne[0] == (Sw - 1) * stride + Kw && dst->ne[1] == (Sh - 1) * stride + Kh && dst->ne[2] == Cout &&
                dst->ne[3] == N);

    const int64_t n_in  = Sw * Sh * Cin * N;
    const int64_t n_knl = Kw * Kh * Cout * Cin;
    DADE_ASSERT(params->wsize >= (size_t) n_in * sizeof(float) + (size_t) n_knl * es);

    float * input = (float *) params->wdata;
    // The input comes first for both kernel types here, so the floats start at the head of the
    // buffer.
    void *  knl   = input + n_in;

    if (params->ith == 0) {
        memset(params->wdata, 0, params->wsize);
        for (int64_t n = 0; n < N; ++n) {
            for (int64_t ci = 0; ci < Cin; ++ci) {
                for (int64_t y = 0; y < Sh; ++y) {
                    const float * row = (const float *) dade_ops_at(src1, 0, y, ci, n);
                    for (int64_t x = 0; x < Sw; ++x) {
                        // With Sh = 2, Sw = 3 and Cin = 4, the element n = 1, y = 0, x = 2, ci = 1
                        // goes to ((2 + 0)*3 + 2)*4 + 1 = 33.
                        input[((n * Sh + y) * Sw + x) * Cin + ci] = row[x];
                    }
                }
            }
        }
        for (int64_t ci = 0; ci < Cin; ++ci) {
            for (int64_t co = 0; co < Cout; ++co) {
                for (int64_t ky = 0; ky < Kh; ++ky) {
                    const char * row = dade_ops_at(src0, 0, ky, co, ci);
                    for (int64_t kx = 0; kx < Kw; ++kx) {
                        // Taps of one output channel lie together, ky outside kx, in the order the
                        // accumulation loop reads them.
                        convt_copy_elem(knl, ((co * Kh + ky) * Kw + kx) * Cin + ci, row + kx * (int64_t) es, es);
                    }
                }
            }
        }
        // plane by plane, so that a destination with gaps between its planes
        // keeps the bytes it does not own
        for (int64_t n = 0; n < N; ++n) {
            for (int64_t co = 0; co < Cout; ++co) {
                for (int64_t y = 0; y < dst->ne[1]; ++y) {
                    memset(dade_ops_at(dst, 0, y, co, n), 0, (size_t) dst->ne[0] * sizeof(float));
                }
            }
        }
    }
    dade_barrier(params->threadpool);

    const int32_t np  = (int32_t) Cout;
    const int32_t dp  = (np + params->nth - 1) / params->nth;
    const int32_t ip0 = dp * params->ith;
    const int32_t ip1 = ip0 + dp < np ? ip0 + dp : np;

    // Work is split by output channel, not by batch entry, so a single image is still shared out;
    // threads beyond Cout get an empty range.
    for (int32_t co = ip0; co < ip1; ++co) {
        for (int64_t n = 0; n < N; ++n) {
            for (int64_t y = 0; y < Sh; ++y) {
                for (int64_t x = 0; x < Sw; ++x) {
                    const float * in = input + ((n * Sh + y) * Sw + x) * Cin;
                    for (int64_t ky = 0; ky < Kh; ++ky) {
                        // The highest row reached is (Sh - 1)*stride + Kh - 1, the last one the
                        // extent check allows.
                        float * out = (float *) dade_ops_at(dst, 0, y * stride + ky, co, n);
                        for (int64_t kx = 0; kx < Kw; ++kx) {
                            float v = 0.0f;
                            convt_dot(f16, Cin, &v, (const char *) knl + (((co * Kh + ky) * Kw + kx) * Cin) * (int64_t) es,
                                      in);
                            out[x * stride + kx] = v + out[x * stride + kx];
                        }
                    }
                }
            }
        }
    }
}
