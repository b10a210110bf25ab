// The inkling2 numberings. A later pass over the core [S, E) restarts from
// the block sum that entered the core: at its first position (prelude) the
// previous pass's later block sums and its final sum move to the bank, and
// the pass rebuilds its own sums on the S / B sums before the core. A
// boundary between two passes still carries the previous pass's state in
// the current sum and blocks, so no bank crosses it.
#include "models/inkling2-layout.h"

#include "rodiv-impl.h"

#include <algorithm>
#include <stdexcept>

namespace {

int32_t ceil_div(int32_t a, int32_t b) { return (a + b - 1) / b; }

}  // namespace

int32_t inkling2_layout::layer_phys(int32_t il) const {
    return il < T ? il : S + (il - T) % core();
}

int32_t inkling2_layout::stage_exec_pos(int32_t il) const {
    if (il < E) {
        return il;
    }
    return il < T ? il + extra() : E + (il - T);
}

inkling2_loop_step inkling2_layout::step(int32_t p) const {
    if (p < E) {
        return { p, p, -1, -1 };
    }
    if (p < E + extra()) {
        const int32_t q = (p - E) % core();
        return { T + (p - E), S + q, q == 0 ? S / B : -1, q };
    }
    return { p - extra(), p - extra(), -1, -1 };
}

inkling2_hop_shape inkling2_layout::hop_at(int32_t p) const {
    if (p <= E) {
        return { ceil_div(p, B), 0, false };
    }
    if (p < E + extra()) {
        const int32_t q = (p - E) % core();
        if (q == 0) {
            return { S / B + core() / B, 0, false };
        }
        return { S / B + ceil_div(q, B), core() / B - 1, true };
    }
    return { ceil_div(p - extra(), B), 0, false };
}

bool inkling2_layout::stage_uses_weights(int32_t il, int32_t start, int32_t end) const {
    const int32_t x = stage_exec_pos(il);
    if (start <= x && x < end) {
        return true;
    }
    return il < T && stage_uses_loop_tensors(il, start, end);
}

bool inkling2_layout::stage_uses_loop_tensors(int32_t i, int32_t start, int32_t end) const {
    if (i < S || i >= E || P < 2) {
        return false;
    }
    // the later-pass logical layers on physical layer i run at the
    // positions E + (i - S) + k L, k = 0 .. P - 2
    for (int32_t x = E + (i - S); x < E + extra(); x += core()) {
        if (start <= x && x < end) {
            return true;
        }
    }
    return false;
}

int32_t inkling2_layout::hop_vecs() const {
    int32_t w = 1;
    for (int32_t p = 1; p <= n_logical(); ++p) {
        w = std::max(w, hop_at(p).vecs());
    }
    return w;
}

inkling2_layout inkling2_plain_layout(uint32_t T, uint32_t B) {
    inkling2_layout l;
    l.T = int32_t(T);
    l.B = int32_t(std::max(B, 1u));
    return l;
}

inkling2_layout inkling2_loop_layout(uint32_t T, uint32_t B, uint32_t S, uint32_t E, uint32_t P, uint32_t rank,
                                     bool varying, bool has_nextn) {
    const bool fits = (P >= 2 || (varying && P >= 1)) && rank != 0 && S != 0 && E > S && E <= T && B != 0 &&
                      S % B == 0 && E % B == 0 && !has_nextn;
    if (!fits) {
        throw std::runtime_error(format(
            "inkling2_loop: invalid loop core [%u, %u) with block size %u, %u passes or gate rank %u for %d layers", S,
            E, B, P, rank, int(T)));
    }
    const uint64_t n = uint64_t(T) + uint64_t(E - S) * (uint64_t(P) - 1);
    if (n >= 513) {
        throw std::runtime_error(format("inkling2_loop: %zu cache slots exceed the maximum of %d", size_t(n), 512));
    }
    inkling2_layout l;
    l.T = int32_t(T);
    l.B = int32_t(B);
    l.S = int32_t(S);
    l.E = int32_t(E);
    l.P = int32_t(P);
    return l;
}
