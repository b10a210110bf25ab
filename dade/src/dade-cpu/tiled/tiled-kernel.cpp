// The micro-kernel of the tiled matrix multiply and the stores of its
// accumulator windows.
//
// One call multiplies one 256-value K block of 16 weight rows with 16
// activation columns: exact integer sums of byte products (pairs added with
// 16-bit saturation, which the stored value ranges never reach), scaled per
// group in 32-bit lanes, then three float steps in a fixed order. The
// instance's parameters say how a stored weight byte and an activation byte
// become signed numbers.

#include "dade-cpu/dade-cpu-kernel.h"
#include "dade-cpu/tiled/tiled-kernels.h"

#include <math.h>

#include <atomic>

#if defined(__x86_64__) || defined(_M_X64)
#    include <cpuid.h>
#    include <sys/syscall.h>
#    include <unistd.h>
#endif

namespace {

// Computes 16 by 16 pieces of a quantized matrix product in plain C++, copies finished accumulator
// windows to their destination, and picks the vector kernel for the running CPU. The kernel adds
// into its output, so one window collects the K blocks over several calls before a store function
// transposes it out. The selectors try the widest instruction set first and return nullptr if none
// fits; they do not hand out the scalar kernel. CPU probes keep their first answer, while the AVX2
// limit is a process-wide flag read at each selection.
inline int32_t sat16(int32_t v) {
    return v > 32767 ? 32767 : v < -32768 ? -32768 : v;
}

// The product of weight byte x and activation byte y as the instance reads
// them.
template <bool has_mins, int zero_point, bool biased_src1> inline int32_t byte_product(uint8_t x, int8_t y) {
    if constexpr (has_mins) {
        return (int32_t) x * y; // unsigned weight, signed activation
    } else if constexpr (biased_src1) {
        // With zero_point 4, x = 1 means weight -3. For q = 10, y holds 138 and the product is
        // -414 instead of -30; the excess 128 * -3 = -384 is taken off later through mins.
        return (int32_t) (uint8_t) y * (int8_t) (uint8_t) (x - zero_point); // y holds q + 128
    } else {
        // Flipping the top bit subtracts 128 once the byte is read as signed: 0x85 (133) becomes 5
        // and 0 becomes -128.
        return (int32_t) (int8_t) (uint8_t) (x ^ 0x80) * y; // signed weight value
    }
}

} // namespace

// Results are added to out, so the caller clears it before the first block. With count above 1, d,
// dmin and bsums keep 16 entries per block, so row0 and col0 must be 0; with count 1, block is 0
// and bsums has room for 256 columns.
template <int G, bool has_mins, int zero_point, bool biased_src1>
void tiled_run_microtile(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0, int count, int block,
                         float * out, int ld) {
    constexpr int S     = 256 / G;
    const int     shift = count == 1 ? 8 : 4;
    for (int i = 0; i < 16; ++i) {
        const int       R  = row0 + i;
        // The bytes, scales and mins keep all blocks of a row together, whereas d and dmin keep
        // all rows of a block together. For count = 2, R = 3, block = 1, pa is 7 and the bytes
        // start at 1792.
        const int       pa = R * count + block;
        const uint8_t * x  = a.q + (size_t) pa * 256;
        const float     d0 = a.d[block * 16 + R];
        for (int c = 0; c < 16; ++c) {
            const int      C  = col0 + c;
            const int      pb = C * count + block;
            const int8_t * y  = b.q + (size_t) pb * 256;
            uint32_t       isum = 0; // 32-bit wrap-around, as the vector lanes
            for (int k = 0; k < 128; ++k) {
                const int32_t pair = sat16(byte_product<has_mins, zero_point, biased_src1>(x[2 * k], y[2 * k]) +
                                           byte_product<has_mins, zero_point, biased_src1>(x[2 * k + 1], y[2 * k + 1]));
                // G is even, so both bytes of a pair share one scale: for G = 16, k = 9 covers
                // bytes 18 and 19, in group 1.
                const int16_t scale = (int16_t) a.scales[pa * S + (2 * k) / G];
                isum += (uint32_t) (pair * scale);
            }
            if constexpr (biased_src1) {
                // Only the first mins entry of the block is used here: a single correction for the
                // whole row and block.
                isum -= (uint32_t) a.mins[pa * S];
            }
            // The cast to int32_t restores the sign; without it, a sum of -30 would convert as
            // 4294967266.
            float t = d0 * (float) (int32_t) isum;
            if constexpr (has_mins) {
                uint32_t msum = 0;
                for (int s = 0; s < S; ++s) {
                    int32_t g;
                    if constexpr (G == 16) {
                        // Each bsums line covers 16 activations, so groups of 32 add two lines.
                        // For count = 2, block = 1, s = 3, C = 5 the index is (19 << 4) + 5 = 309.
                        g = b.bsums[((block * 16 + s) << shift) + C];
                    } else {
                        g = b.bsums[((block * 16 + 2 * s) << shift) + C] +
                            b.bsums[((block * 16 + 2 * s + 1) << shift) + C];
                    }
                    msum += (uint32_t) (a.mins[pa * S + s] * g);
                }
                // Fused, so it rounds once; a separate multiply and subtract could differ in the
                // last bit.
                t = fmaf(-a.dmin[block * 16 + R], (float) (int32_t) msum, t);
            }
            float & o = out[(size_t) R * ld + C];
            o         = fmaf(b.d[block * 16 + C], t, o);
        }
    }
}

// The template body is in a .cpp file, so other files can link only to the combinations
// instantiated here.
template void tiled_run_microtile<16, true, 0, false>(const tiled_tile_src0 &, const tiled_tile_src1 &, int, int, int,
                                                      int, float *, int);
template void tiled_run_microtile<32, true, 0, false>(const tiled_tile_src0 &, const tiled_tile_src1 &, int, int, int,
                                                      int, float *, int);
template void tiled_run_microtile<16, false, 4, true>(const tiled_tile_src0 &, const tiled_tile_src1 &, int, int, int,
                                                      int, float *, int);
template void tiled_run_microtile<16, false, 32, true>(const tiled_tile_src0 &, const tiled_tile_src1 &, int, int, int,
                                                       int, float *, int);
template void tiled_run_microtile<32, false, 128, false>(const tiled_tile_src0 &, const tiled_tile_src1 &, int, int,
                                                         int, int, float *, int);

void tiled_store_window(const float * acc, int n_rows, int n_cols, float * dst, size_t ld) {
    for (int c = 0; c < n_cols; ++c) {
        for (int r = 0; r < n_rows; ++r) {
            // Transposes: the accumulator has 256 floats per weight row, the destination one line
            // per activation column. acc[2 * 256 + 5] goes to dst[5 * ld + 2].
            dst[c * ld + r] = acc[r * 256 + c];
        }
    }
}

// As tiled_store_window, but each column has its own destination pointer, so the lines need not be
// evenly spaced.
void tiled_store_window_scatter(const float * acc, int n_rows, int n_cols, float * const * dst_rows) {
    for (int c = 0; c < n_cols; ++c) {
        for (int r = 0; r < n_rows; ++r) {
            dst_rows[c][r] = acc[r * 256 + c];
        }
    }
}

bool dade_tiled_available(void) {
#if defined(__x86_64__) || defined(_M_X64)
    return dade_cpu_x86_avx2();
#else
    return false;
#endif
}

bool dade_tiled_x86_avx512_vnni(void) {
#if defined(__x86_64__) || defined(_M_X64)
    static const bool has = dade_cpu_x86_avx512() && __builtin_cpu_supports("avx512vnni");
    return has;
#else
    return false;
#endif
}

bool dade_tiled_x86_amx(void) {
#if defined(__x86_64__) || defined(_M_X64)
    // The static runs the probe once, even with several threads calling, so a refused request is
    // not repeated.
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!dade_tiled_x86_avx512_vnni() || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
            return false;
        }
        if (((d >> 24) & 1) == 0 || ((d >> 25) & 1) == 0) { // tiles, byte products
            return false;
        }
        // Linux grants the tile data registers to a process only on request
        const long req_xcomp_perm = 0x1023, xfeature_xtiledata = 18;
        // Any failure, including a kernel that does not know the request, returns nonzero and
        // rules AMX out. Using tile data without the grant would kill the process with a signal.
        return syscall(SYS_arch_prctl, req_xcomp_perm, xfeature_xtiledata) == 0;
    }();
    return has;
#else
    return false;
#endif
}

namespace {
std::atomic<bool> g_tiled_limit_to_avx2{false};
} // namespace

void dade_tiled_limit_to_avx2(bool on) {
    // Relaxed order is enough because the flag publishes no other data. Kernel pointers already
    // handed out are unaffected.
    g_tiled_limit_to_avx2.store(on, std::memory_order_relaxed);
}

template <int G, bool has_mins, int zero_point, bool biased_src1> tiled_microtile_t dade_tiled_microtile() {
#if defined(__x86_64__) || defined(_M_X64)
    const bool wide = !g_tiled_limit_to_avx2.load(std::memory_order_relaxed);
    // The signed-weight instance skips AVX-512 and starts at AVX-VNNI; if constexpr also keeps its
    // AVX-512 form from being referenced at link time.
    if constexpr (has_mins || biased_src1) {
        if (wide && dade_tiled_x86_avx512_vnni()) {
            return tiled_run_microtile_avx512_vnni<G, has_mins, zero_point, biased_src1>;
        }
    }
    if (wide && dade_cpu_x86_avx_vnni()) {
        return tiled_run_microtile_avx_vnni<G, has_mins, zero_point, biased_src1>;
    }
    if (dade_cpu_x86_avx2()) {
        return tiled_run_microtile_avx2<G, has_mins, zero_point, biased_src1>;
    }
#endif
    // Callers must test for this before calling through the pointer.
    return nullptr;
}

template tiled_microtile_t dade_tiled_microtile<16, true, 0, false>();
template tiled_microtile_t dade_tiled_microtile<32, true, 0, false>();
template tiled_microtile_t dade_tiled_microtile<16, false, 4, true>();
template tiled_microtile_t dade_tiled_microtile<16, false, 32, true>();
template tiled_microtile_t dade_tiled_microtile<32, false, 128, false>();

template <int G, bool has_mins, int zero_point, bool biased_src1>
tiled_microtile_rearranged_t dade_tiled_microtile_rearranged() {
#if defined(__x86_64__) || defined(_M_X64)
    // For the <32, false, 128, false> instance this block vanishes, so its result is nullptr on
    // every CPU.
    if constexpr (has_mins || biased_src1) {
        if (!g_tiled_limit_to_avx2.load(std::memory_order_relaxed) && dade_tiled_x86_amx()) {
            return tiled_run_microtile_amx_rearranged<G, has_mins, zero_point, biased_src1>;
        }
    }
#endif
    return nullptr;
}

template tiled_microtile_rearranged_t dade_tiled_microtile_rearranged<16, true, 0, false>();
template tiled_microtile_rearranged_t dade_tiled_microtile_rearranged<32, true, 0, false>();
template tiled_microtile_rearranged_t dade_tiled_microtile_rearranged<16, false, 4, true>();
template tiled_microtile_rearranged_t dade_tiled_microtile_rearranged<16, false, 32, true>();
template tiled_microtile_rearranged_t dade_tiled_microtile_rearranged<32, false, 128, false>();
