// The driver of the VNNI forms of the repacked q4_0 (8x8) matrix-vector
// product, shared by the AVX-512 and the AVX-VNNI files: the activation in
// slices of blocks, as the AVX2 form takes it, and one column group at a
// time (AVX-512) or several side by side (AVX-VNNI). Each form supplies its
// group kernels and its sum of a block's quants.
//
// Every form gives the AVX2 form's bits: per block the same exact integer
// sum of each column against the activation, the same product of the two
// scales and the same fused multiply-add, blocks in order. Only the road to
// the integer sums differs, with less work per weight byte: a code with its
// top bit flipped (as the re-layout stores it) is the weight plus 8 as an
// unsigned byte, so one unsigned-by-signed byte dot product adds four
// products into a 32-bit lane without a table look-up, and 8·Σa is taken
// off at the end.

#pragma once

#include "dade-cpu/dade-cpu-kernel.h"
#include "dade-cpu/repack/repack-kernels.h"
#include "dade-quants-codebooks.h"

#include <algorithm>
#include <stddef.h>
#include <stdint.h>

namespace dade_repack_q4_0_vnni {

constexpr size_t BLOCK = 144; // eight f16 scales, then 128 bytes of codes
constexpr size_t QS    = 16;
constexpr int    SLICE = 256; // activation blocks taken at a time

// a block's scale and 8 · Σ of its quants
using act_block = dade_repack_act_block;

// FORM::groups<G>(nb, l0, l1, first, s, vx, a, act, x) computes columns
// 8x .. 8x+8G-1 (G is 1, 2, 4, 8, or 16 where FORM::WIDEST allows it; only
// 1 where FORM::WIDEST is 1) over
// blocks l0 .. l1, starting from s unless first; a form whose WIDEST is 1
// also takes where its prefetch stops: fetch_end, or where the call's
// weights end. FORM::sum(qs) is Σ of a block's 32 quants.
template <typename FORM>
void gemv(int n, float * s, const void * vx, const void * vy, int nc, const uint8_t * fetch_end = nullptr) {
    if (nc < 8) {
        return;
    }
    const int          nb = n / 32;
    const int          X  = nc / 8;
    const block_q8_0 * a  = (const block_q8_0 *) vy;
    act_block          own[SLICE];
    auto               values = [a](int l0, int l1, act_block * out) {
        for (int l = l0; l < l1; ++l) {
            out[l - l0] = {dade_table_f32_f16[a[l].d], 8 * FORM::sum(a[l].qs)};
        }
    };
    // the values made once for every call that reads the same copy
    bool              made = false;
    act_block * const kept = dade_repack_kept_sums(vy, nb, 8, &made);
    if (kept != nullptr && !made) {
        values(0, nb, kept);
    }
    for (int l0 = 0; l0 < nb || l0 == 0; l0 += SLICE) {
        const int         l1  = std::min(nb, l0 + SLICE);
        const act_block * act = kept != nullptr ? kept + l0 : own;
        if (kept == nullptr) {
            values(l0, l1, own);
        }
        // as many column groups at a time as the columns allow, up to the
        // form's widest: each group is a stream of its own through the
        // weights, and a thread reads memory faster with more streams in
        // flight
        int x = 0;
        if constexpr (FORM::WIDEST == 1) {
            // a form that reads one group after another, a single stream
            const uint8_t * end = fetch_end != nullptr ? fetch_end : (const uint8_t *) vx + (size_t) X * nb * BLOCK;
            for (; x < X; ++x) {
                FORM::template groups<1>(nb, l0, l1, l0 == 0, s, (const uint8_t *) vx, a, act, x, end);
            }
        } else {
            if constexpr (FORM::WIDEST >= 16) {
                for (; x + 16 <= X; x += 16) {
                    FORM::template groups<16>(nb, l0, l1, l0 == 0, s, (const uint8_t *) vx, a, act, x);
                }
            }
            for (; x + 8 <= X; x += 8) {
                FORM::template groups<8>(nb, l0, l1, l0 == 0, s, (const uint8_t *) vx, a, act, x);
            }
            // a piece of a product's end often holds four groups (32 rows of
            // 2048 values): read as two pairs one after the other, it had two
            // streams in flight and was read at half the rate of a whole chunk
            for (; x + 4 <= X; x += 4) {
                FORM::template groups<4>(nb, l0, l1, l0 == 0, s, (const uint8_t *) vx, a, act, x);
            }
            for (; x + 2 <= X; x += 2) {
                FORM::template groups<2>(nb, l0, l1, l0 == 0, s, (const uint8_t *) vx, a, act, x);
            }
            if (x < X) {
                FORM::template groups<1>(nb, l0, l1, l0 == 0, s, (const uint8_t *) vx, a, act, x);
            }
        }
        if (l1 >= nb) {
            break;
        }
    }
}

} // namespace dade_repack_q4_0_vnni
