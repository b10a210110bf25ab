// Image-to-column transforms: patch rows of a 1-D, 2-D or 3-D convolution
// (IM2COL, IM2COL_3D), the gradient of IM2COL (IM2COL_BACK) and the overlap
// add of a transposed 1-D convolution's columns (COL2IM_1D).

#include "convert.h"
#include "ops-seq.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// IM2COL
// ---------------------------------------------------------------------------

struct im2col_shape {
    int32_t s0, s1, p0, p1, d0, d1;
    bool    is_2D;
    int64_t N, IC, IH, IW, KH, KW, OH, OW;
    size_t  nb_batch, nb_chan, nb_row; // byte strides of the input (or of IM2COL_BACK's destination)
};

// n values from `from` to `to`. A 2-D kernel's run of taps is a few values
// (three for a 3-wide kernel) copied once per channel and kernel row: moves of
// a fixed size, which the compiler writes inline, where a library call per
// run cost more than the copy itself.
template <typename T>
void copy_taps(T * to, const T * from, int64_t n) {
    if (n > 8) {
        std::memcpy(to, from, size_t(n) * sizeof(T));
        return;
    }
    for (int half = 0; half < 2 && n >= 4; ++half, to += 4, from += 4, n -= 4) {
        std::memcpy(to, from, 4 * sizeof(T));
    }
    switch (n) {
        case 3: to[2] = from[2]; [[fallthrough]];
        case 2: to[1] = from[1]; [[fallthrough]];
        case 1: to[0] = from[0]; break;
        default: break;
    }
}

// One output row, one position (n, oh, ow): its IC * KH * KW values at o,
// each a copy (or the one conversion) of one input value, or zero.
template <typename dst_t, typename src_t>
void im2col_row(const im2col_shape & s, const struct dade_tensor * src1, int64_t n, int64_t oh, int64_t ow, dst_t * o) {
    const dst_t zero = dade_ops_elem<dst_t>::from_f32(0.0f);
    // the taps kw in [lo, hi) read inside the row: iw = iw0 + kw * d0
    // (a dilation below 1, which no model uses, checks every tap);
    // without dilation no division: two per row cost more than copying
    // a short row (the resampling filters' rows of 12)
    const int64_t iw0  = ow * s.s0 - s.p0;
    const auto    taps = [&s](int64_t span) { return s.d0 == 1 ? span : (span + s.d0 - 1) / s.d0; };
    int64_t       lo = 0, hi = 0;
    if (s.d0 > 0) {
        lo = std::min<int64_t>(s.KW, iw0 >= 0 ? 0 : taps(-iw0));
        hi = std::max(lo, s.IW - iw0 <= 0 ? 0 : std::min<int64_t>(s.KW, taps(s.IW - iw0)));
    }
    for (int64_t ic = 0; ic < s.IC; ++ic) {
        const char * plane = (const char *) src1->data + n * s.nb_batch + ic * s.nb_chan;
        for (int64_t kh = 0; kh < s.KH; ++kh, o += s.KW) {
            const int64_t ih = oh * s.s1 + kh * s.d1 - s.p1;
            if (ih < 0 || ih >= s.IH) {
                for (int64_t kw = 0; kw < s.KW; ++kw) {
                    o[kw] = zero;
                }
                continue;
            }
            const src_t * in    = (const src_t *) (plane + ih * s.nb_row);
            const auto    value = [in](int64_t iw) {
                if constexpr (sizeof(dst_t) == sizeof(src_t)) {
                    return in[iw]; // same type: bit for bit
                } else {
                    return dade_ops_elem<dst_t>::from_f32(dade_ops_elem<src_t>::to_f32(in[iw]));
                }
            };
            if (s.d0 <= 0) {
                for (int64_t kw = 0; kw < s.KW; ++kw) {
                    const int64_t iw = iw0 + kw * s.d0;
                    o[kw]            = iw < 0 || iw >= s.IW ? zero : value(iw);
                }
                continue;
            }
            for (int64_t kw = 0; kw < lo; ++kw) {
                o[kw] = zero;
            }
            if (sizeof(dst_t) == sizeof(src_t) && s.d0 == 1 && hi > lo) {
                copy_taps(o + lo, reinterpret_cast<const dst_t *>(in + (iw0 + lo)), hi - lo);
            } else {
                for (int64_t kw = lo; kw < hi; ++kw) {
                    o[kw] = value(iw0 + kw * s.d0);
                }
            }
            for (int64_t kw = hi; kw < s.KW; ++kw) {
                o[kw] = zero;
            }
        }
    }
}

// Each thread writes a run of whole output rows (one position of one batch:
// IC * KH * KW values), so the rows are written in order. Splitting the
// channels among the threads instead wrote KW values per channel into every
// row in turn, a cache line touched IC * KH times per row: on the audio
// decoders' wide 1-D convolutions the transform took longer than the
// products it feeds.
//
// Single precision into half: each value's scalar conversion, a dozen
// branching steps, was most of the transform for a 3 x 3 kernel. With the
// vector forms the row is gathered in single precision and converted in
// lanes, which gives each value the same half-precision bits (zero stays
// +0).
template <typename dst_t, typename src_t>
void im2col_run(const struct dade_compute_params * params, const im2col_shape & s, const struct dade_tensor * src1,
                struct dade_tensor * dst) {
    const int64_t CHW  = s.IC * s.KH * s.KW;
    const int64_t rows = s.N * s.OH * s.OW;
    dst_t *       out  = (dst_t *) dst->data;

    constexpr bool     to_half = std::is_same_v<dst_t, dade_fp16_t> && std::is_same_v<src_t, float>;
    const bool         lanes   = to_half && dade_ops_use_avx2();
    std::vector<float> row(lanes ? size_t(CHW) : 0);

    const int64_t per = (rows + params->nth - 1) / params->nth;
    const int64_t r0  = std::min(rows, per * params->ith);
    const int64_t r1  = std::min(rows, r0 + per);
    int64_t n = r0 / (s.OH * s.OW), oh = r0 / s.OW % s.OH, ow = r0 % s.OW;
    for (int64_t r = r0; r < r1; ++r, ++ow) {
        if (ow == s.OW) {
            ow = 0;
            if (++oh == s.OH) {
                oh = 0;
                ++n;
            }
        }
        if constexpr (to_half) {
            if (lanes) {
                im2col_row<float, float>(s, src1, n, oh, ow, row.data());
                dade::cpu::avx2::fp32_to_fp16_row(row.data(), out + r * CHW, CHW);
                continue;
            }
        }
        im2col_row<dst_t, src_t>(s, src1, n, oh, ow, out + r * CHW);
    }
}

im2col_shape im2col_params(const struct dade_tensor * node) {
    im2col_shape s;
    s.s0    = node->op_params[0];
    s.s1    = node->op_params[1];
    s.p0    = node->op_params[2];
    s.p1    = node->op_params[3];
    s.d0    = node->op_params[4];
    s.d1    = node->op_params[5];
    s.is_2D = node->op_params[6] == 1;
    return s;
}

} // namespace

void dade_compute_forward_im2col(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];

    im2col_shape s = im2col_params(dst);
    s.N            = s.is_2D ? src1->ne[3] : src1->ne[2];
    s.IC           = s.is_2D ? src1->ne[2] : src1->ne[1];
    s.IH           = s.is_2D ? src1->ne[1] : 1;
    s.IW           = src1->ne[0];
    s.KH           = src0 == NULL ? 0 : (s.is_2D ? src0->ne[1] : 1);
    s.KW           = src0 == NULL ? 0 : src0->ne[0];
    s.OH           = s.is_2D ? dst->ne[2] : 1;
    s.OW           = dst->ne[1];
    s.nb_batch     = s.is_2D ? src1->nb[3] : src1->nb[2];
    s.nb_chan      = s.is_2D ? src1->nb[2] : src1->nb[1];
    // rows of the input are taken at its own row stride, so padded rows are
    // read correctly (a packed input has nb1 = IW elements)
    s.nb_row = s.is_2D ? src1->nb[1] : 0;

    // the output is written packed, one row of IC*KH*KW values per position
    // and batch: its extents must be those rows
    DADE_ASSERT(dade_is_contiguous(dst));
    DADE_ASSERT(dst->ne[0] == s.IC * s.KH * s.KW || src0 == NULL);
    DADE_ASSERT(s.is_2D ? dst->ne[3] == s.N : (dst->ne[2] == s.N && dst->ne[3] == 1));
    DADE_ASSERT(s.s0 > 0 && (!s.is_2D || s.s1 > 0));

    switch (dst->type) {
        case DADE_TYPE_F32:
            DADE_ASSERT(src1->type == DADE_TYPE_F32);
            DADE_ASSERT(src1->nb[0] == sizeof(float));
            if (s.KH < 1 || s.KW < 1) {
                return;
            }
            im2col_run<float, float>(params, s, src1, dst);
            break;
        case DADE_TYPE_F16:
            DADE_ASSERT(src1->type == DADE_TYPE_F16 || src1->type == DADE_TYPE_F32);
            DADE_ASSERT(src1->nb[0] == dade_type_size(src1->type));
            if (s.KH < 1 || s.KW < 1) {
                return;
            }
            if (src1->type == DADE_TYPE_F16) {
                im2col_run<dade_fp16_t, dade_fp16_t>(params, s, src1, dst);
            } else {
                im2col_run<dade_fp16_t, float>(params, s, src1, dst);
            }
            break;
        default:
            DADE_ABORT("fatal error");
    }
}

// ---------------------------------------------------------------------------
// IM2COL_BACK
// ---------------------------------------------------------------------------

void dade_compute_forward_im2col_back_f32(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0]; // gradient of the IM2COL output
    const struct dade_tensor * src1 = dst->src[1]; // convolution kernel (extents only)

    im2col_shape s = im2col_params(dst);
    s.N            = s.is_2D ? dst->ne[3] : dst->ne[2];
    s.IC           = s.is_2D ? dst->ne[2] : dst->ne[1];
    s.IH           = s.is_2D ? dst->ne[1] : 1;
    s.IW           = dst->ne[0];
    s.KH           = src1 == NULL ? 0 : (s.is_2D ? src1->ne[1] : 1);
    s.KW           = src1 == NULL ? 0 : src1->ne[0];
    s.OH           = s.is_2D ? src0->ne[2] : 1;
    s.OW           = src0->ne[1];
    s.nb_batch     = s.is_2D ? dst->nb[3] : dst->nb[2];
    s.nb_chan      = s.is_2D ? dst->nb[2] : dst->nb[1];
    s.nb_row       = s.is_2D ? dst->nb[1] : 0;

    DADE_ASSERT(src0->type == DADE_TYPE_F32 && dade_is_contiguous(src0));
    DADE_ASSERT(dst->type == DADE_TYPE_F32 && dst->nb[0] == sizeof(float));
    // the gradient is read packed in the IM2COL layout of these extents
    DADE_ASSERT(s.KH < 1 || s.KW < 1 || src0->ne[0] == s.IC * s.KH * s.KW);
    DADE_ASSERT(s.is_2D ? src0->ne[3] == s.N : src0->ne[2] == s.N);
    // the taps are found by dividing by the strides
    DADE_ASSERT(s.s0 > 0 && (!s.is_2D || s.s1 > 0));

    const float * grad = (const float *) src0->data;
    const int64_t CHW  = s.IC * s.KH * s.KW;
    const bool    none = s.KH < 1 || s.KW < 1;

    for (int64_t ic = params->ith; ic < s.IC; ic += params->nth) {
        for (int64_t n = 0; n < s.N; ++n) {
            char * plane = (char *) dst->data + n * s.nb_batch + ic * s.nb_chan;
            for (int64_t ih = 0; ih < s.IH; ++ih) {
                float * row = (float *) (plane + ih * s.nb_row);
                for (int64_t iw = 0; iw < s.IW; ++iw) {
                    float sum = 0.0f;
                    if (!none) {
                        for (int64_t kh = 0; kh < s.KH; ++kh) {
                            int64_t oh = 0;
                            if (s.is_2D) {
                                const int64_t th = ih + s.p1 - kh * s.d1;
                                if (th % s.s1 != 0) {
                                    continue;
                                }
                                oh = th / s.s1;
                            }
                            if (oh < 0 || oh >= s.OH) {
                                continue;
                            }
                            for (int64_t kw = 0; kw < s.KW; ++kw) {
                                const int64_t tw = iw + s.p0 - kw * s.d0;
                                if (tw % s.s0 != 0) {
                                    continue;
                                }
                                const int64_t ow = tw / s.s0;
                                if (ow < 0 || ow >= s.OW) {
                                    continue;
                                }
                                sum += grad[((n * s.OH + oh) * s.OW + ow) * CHW + (ic * s.KH + kh) * s.KW + kw];
                            }
                        }
                    }
                    row[iw] = sum;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// IM2COL_3D
// ---------------------------------------------------------------------------

namespace {

// The extents of one IM2COL_3D node, and the input rows its output rows
// read. Each output row (batch, depth, height) is OW patch rows of IC·KD·KH·KW
// values; it reads IC·KD·KH input rows, each once staged in the destination
// type with its padding zeros around it, so a patch is a run of KW-value
// copies out of those staged rows with no bounds to test per value.
struct im2col_3d_shape {
    int32_t s0, s1, s2, p0, p1, p2, d0, d1, d2;
    int64_t IC, N, KW, KH, KD, IW, IH, ID, OW, OH, OD;

    int64_t taps() const { return IC * KD * KH; }
    // the span of a staged row: from input column -p0 to the last column the
    // last patch reaches
    int64_t span() const { return (OW - 1) * s0 + (KW - 1) * d0 + 1; }
};

im2col_3d_shape im2col_3d_params(const struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    const int32_t *            p    = dst->op_params;
    im2col_3d_shape            s;
    s.s0 = p[0], s.s1 = p[1], s.s2 = p[2];
    s.p0 = p[3], s.p1 = p[4], s.p2 = p[5];
    s.d0 = p[6], s.d1 = p[7], s.d2 = p[8];
    s.IC = p[9];
    s.N  = s.IC > 0 ? src1->ne[3] / s.IC : 0;
    s.KW = src0 == NULL ? 0 : src0->ne[0];
    s.KH = src0 == NULL ? 0 : src0->ne[1];
    s.KD = src0 == NULL ? 0 : src0->ne[2];
    s.IW = src1->ne[0], s.IH = src1->ne[1], s.ID = src1->ne[2];
    s.OW = dst->ne[1], s.OH = dst->ne[2];
    s.OD = s.N > 0 ? dst->ne[3] / s.N : 0;
    return s;
}

// Bytes of one thread's staged rows, a multiple of the cache line.
size_t im2col_3d_thread_bytes(const im2col_3d_shape & s, size_t elem) {
    if (s.KW < 1 || s.KH < 1 || s.KD < 1) {
        return 0;
    }
    return (size_t(s.taps()) * size_t(s.span()) * elem + 63) / 64 * 64;
}

// Copies the KW taps of each patch; KW of 3 at dilation 1 (every
// convolution of the video autoencoders) is spelt out.
template <typename dst_t>
void im2col_3d_patches(const im2col_3d_shape & s, const dst_t * staged, dst_t * out) {
    const int64_t taps = s.taps(), span = s.span(), KW = s.KW, row_n = taps * KW;
    for (int64_t ow = 0; ow < s.OW; ++ow) {
        dst_t *       o  = out + ow * row_n;
        const dst_t * in = staged + ow * s.s0;
        if (KW == 3 && s.d0 == 1) {
            for (int64_t k = 0; k < taps; ++k, o += 3, in += span) {
                o[0] = in[0];
                o[1] = in[1];
                o[2] = in[2];
            }
        } else {
            for (int64_t k = 0; k < taps; ++k, o += KW, in += span) {
                for (int64_t kw = 0; kw < KW; ++kw) {
                    o[kw] = in[kw * s.d0];
                }
            }
        }
    }
}

template <typename dst_t>
void im2col_3d_stage(const float * in, int64_t n, dst_t * out) {
    if constexpr (sizeof(dst_t) == sizeof(float)) {
        memcpy(out, in, size_t(n) * sizeof(float));  // bit for bit
    } else {
        dade_cpu_fp32_to_fp16(in, out, n);
    }
}

template <typename dst_t>
void im2col_3d_run(const struct dade_compute_params * params, const struct dade_tensor * src1,
                   struct dade_tensor * dst, const im2col_3d_shape & s) {
    const int64_t taps = s.taps(), span = s.span(), row_n = taps * s.KW;
    // the input columns a staged row holds: [c0, c1) of the span's [-p0, span - p0)
    const int64_t c0 = std::max<int64_t>(0, -int64_t(s.p0)) , c1 = std::min<int64_t>(s.IW, span - s.p0);
    const int64_t lead = c0 + s.p0;                  // zeros before the input
    const int64_t body = std::max<int64_t>(c1 - c0, 0);
    const int64_t tail = span - lead - body;         // zeros after it
    DADE_ASSERT(params->wsize >= size_t(params->nth) * im2col_3d_thread_bytes(s, sizeof(dst_t)));
    dst_t *     staged = (dst_t *) ((char *) params->wdata + size_t(params->ith) * im2col_3d_thread_bytes(s, sizeof(dst_t)));
    dst_t *     out    = (dst_t *) dst->data;
    const dst_t zero   = dade_ops_elem<dst_t>::from_f32(0.0f);

    int64_t r0, r1;
    dade_ops_block_range(s.N * s.OD * s.OH, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t oh = r % s.OH, od = r / s.OH % s.OD, n = r / (s.OH * s.OD);
        dst_t *       row = staged;
        for (int64_t ic = 0; ic < s.IC; ++ic) {
            const char * vol = (const char *) src1->data + (n * s.IC + ic) * src1->nb[3];
            for (int64_t kd = 0; kd < s.KD; ++kd) {
                const int64_t id = od * s.s2 + kd * s.d2 - s.p2;
                for (int64_t kh = 0; kh < s.KH; ++kh, row += span) {
                    const int64_t ih = oh * s.s1 + kh * s.d1 - s.p1;
                    if (id < 0 || id >= s.ID || ih < 0 || ih >= s.IH || body == 0) {
                        std::fill_n(row, span, zero);
                        continue;
                    }
                    std::fill_n(row, lead, zero);
                    im2col_3d_stage(
                        (const float *) (vol + id * src1->nb[2] + ih * src1->nb[1]) + c0, body, row + lead);
                    std::fill_n(row + lead + body, tail, zero);
                }
            }
        }
        im2col_3d_patches(s, (const dst_t *) staged, out + r * s.OW * row_n);
    }
}

} // namespace

size_t dade_ops_im2col_3d_work(const struct dade_tensor * dst, int n_threads) {
    const struct dade_tensor * src1 = dst->src[1];
    if (dst->op_params[9] <= 0 || src1->ne[3] % dst->op_params[9] != 0) {
        return 0;  // refused when the node runs
    }
    return size_t(n_threads) * im2col_3d_thread_bytes(im2col_3d_params(dst), dade_type_size(dst->type));
}

void dade_compute_forward_im2col_3d(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    const int32_t *            p    = dst->op_params;

    const int64_t IC = p[9];
    DADE_ASSERT(src1->type == DADE_TYPE_F32);
    DADE_ASSERT(src1->nb[0] == sizeof(float));
    // the batch count comes from dividing the input's outer extent by IC
    DADE_ASSERT(IC > 0 && src1->ne[3] > 0 && src1->ne[3] % IC == 0);
    DADE_ASSERT(p[0] > 0 && p[1] > 0 && p[2] > 0);

    const im2col_3d_shape s = im2col_3d_params(dst);

    // packed output rows of IC*KD*KH*KW values for N*OD depth slices
    DADE_ASSERT(dade_is_contiguous(dst));
    DADE_ASSERT(dst->ne[3] % s.N == 0);
    DADE_ASSERT(src0 == NULL || dst->ne[0] == IC * s.KD * s.KH * s.KW);

    switch (dst->type) {
        case DADE_TYPE_F32:
            if (s.KW > 0 && s.KH > 0 && s.KD > 0) {
                im2col_3d_run<float>(params, src1, dst, s);
            }
            break;
        case DADE_TYPE_F16:
            if (s.KW > 0 && s.KH > 0 && s.KD > 0) {
                im2col_3d_run<dade_fp16_t>(params, src1, dst, s);
            }
            break;
        default:
            DADE_ABORT("fatal error");
    }
}

// ---------------------------------------------------------------------------
// COL2IM_1D
// ---------------------------------------------------------------------------

namespace {

template <typename T>
void col2im_1d_run(const struct dade_compute_params * params, const struct dade_tensor * src, struct dade_tensor * dst,
                   int64_t s0, int64_t oc, int64_t p0, int64_t K) {
    const int64_t T_in  = src->ne[1];
    const int64_t T_out = dst->ne[0];
    const T *     in    = (const T *) src->data;
    T *           out   = (T *) dst->data;

    int64_t t0, t1;
    dade_ops_block_range(T_out, params->ith, params->nth, &t0, &t1);

    for (int64_t c = 0; c < oc; ++c) {
        for (int64_t t = t0; t < t1; ++t) {
            const int64_t j    = t + p0;
            int64_t       q_lo = (j + s0 - K) / s0;
            int64_t       q_hi = j / s0;
            if (q_lo < 0) {
                q_lo = 0;
            }
            if (q_hi > T_in - 1) {
                q_hi = T_in - 1;
            }
            float sum = 0.0f;
            for (int64_t q = q_lo; q <= q_hi; ++q) {
                const int64_t k = j - q * s0;
                if (k >= 0 && k < K) {
                    sum += dade_ops_elem<T>::to_f32(in[q * (K * oc) + c * K + k]);
                }
            }
            out[c * T_out + t] = dade_ops_elem<T>::from_f32(sum);
        }
    }
}

} // namespace

void dade_compute_forward_col2im_1d(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src = dst->src[0];

    const int32_t s0 = dst->op_params[0];
    const int32_t oc = dst->op_params[1];
    const int32_t p0 = dst->op_params[2];

    DADE_ASSERT(dade_is_contiguous(src));
    DADE_ASSERT(dade_is_contiguous(dst));
    // the columns are found by dividing by the stride and the channel count
    DADE_ASSERT(s0 > 0 && oc > 0 && p0 >= 0);
    const int64_t K = src->ne[0] / oc;
    DADE_ASSERT(K > 0 && src->ne[0] == K * oc);
    DADE_ASSERT(dst->ne[1] == oc && dst->ne[2] == 1 && dst->ne[3] == 1);
    DADE_ASSERT(dst->type == src->type);

    switch (src->type) {
        case DADE_TYPE_F32:  col2im_1d_run<float>(params, src, dst, s0, oc, p0, K); break;
        case DADE_TYPE_F16:  col2im_1d_run<dade_fp16_t>(params, src, dst, s0, oc, p0, K); break;
        case DADE_TYPE_BF16: col2im_1d_run<dade_bf16_t>(params, src, dst, s0, oc, p0, K); break;
        default:             DADE_ABORT("col2im_1d: unsupported type %d", (int) src->type);
    }
}
