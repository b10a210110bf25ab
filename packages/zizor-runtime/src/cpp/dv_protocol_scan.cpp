// The searches of the field readers. Each vector form compares a block of
// bytes with every wanted byte at once and hands the first hit on; the
// needle search filters positions by two of the needle's bytes (its second
// and its last but one, which for a quoted name are letters of the name,
// rarer in a request than quotes) and confirms each candidate in full.

#include "dv_protocol_scan.h"

#include <stdint.h>
#include <string.h>

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define DV_SCAN_X86 1
#endif

namespace dvproto {
namespace {

size_t any_portable(const char * p, size_t n, size_t i, const char * set, int count) {
    for (; i < n; ++i) {
        for (int k = 0; k < count; ++k) {
            if (p[i] == set[k]) {
                return i;
            }
        }
    }
    return n;
}

size_t needle_portable(const char * p, size_t n, size_t i, const char * needle, size_t len) {
    if (i > n || len > n - i) {
        return n;
    }
    const void * hit = memmem(p + i, n - i, needle, len);
    return hit ? (size_t) ((const char *) hit - p) : n;
}

#if DV_SCAN_X86

constexpr size_t kNoMatch = SIZE_MAX;

// The first candidate of mask (bit k for position i + k) at which the whole
// needle stands, or kNoMatch.
inline size_t first_candidate(const char * p, size_t i, unsigned mask, const char * needle, size_t len) {
    while (mask) {
        const size_t j = i + (size_t) __builtin_ctz(mask);
        if (memcmp(p + j, needle, len) == 0) {
            return j;
        }
        mask &= mask - 1;
    }
    return kNoMatch;
}

// Four blocks a turn, with the set's size fixed at compile time, so the
// comparisons of one block overlap the others' without a loop between them.
template <int C>
__attribute__((target("sse2"))) size_t any_sse2_n(const char * p, size_t n, size_t i, const char * set) {
    __m128i want[C];
    for (int k = 0; k < C; ++k) {
        want[k] = _mm_set1_epi8(set[k]);
    }
    auto hits = [&](const __m128i block) {
        __m128i hit = _mm_cmpeq_epi8(block, want[0]);
        for (int k = 1; k < C; ++k) {
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(block, want[k]));
        }
        return hit;
    };
    for (; i + 64 <= n; i += 64) {
        const __m128i h0 = hits(_mm_loadu_si128((const __m128i *) (p + i)));
        const __m128i h1 = hits(_mm_loadu_si128((const __m128i *) (p + i + 16)));
        const __m128i h2 = hits(_mm_loadu_si128((const __m128i *) (p + i + 32)));
        const __m128i h3 = hits(_mm_loadu_si128((const __m128i *) (p + i + 48)));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(h0, h1), _mm_or_si128(h2, h3)))) {
            const uint64_t mask = (uint64_t) (uint32_t) _mm_movemask_epi8(h0) |
                                  ((uint64_t) (uint32_t) _mm_movemask_epi8(h1) << 16) |
                                  ((uint64_t) (uint32_t) _mm_movemask_epi8(h2) << 32) |
                                  ((uint64_t) (uint32_t) _mm_movemask_epi8(h3) << 48);
            return i + (size_t) __builtin_ctzll(mask);
        }
    }
    for (; i + 16 <= n; i += 16) {
        const unsigned mask = (unsigned) _mm_movemask_epi8(hits(_mm_loadu_si128((const __m128i *) (p + i))));
        if (mask) {
            return i + (size_t) __builtin_ctz(mask);
        }
    }
    return any_portable(p, n, i, set, C);
}

__attribute__((target("sse2"))) size_t any_sse2(const char * p, size_t n, size_t i, const char * set, int count) {
    switch (count) {
        case 1: return any_sse2_n<1>(p, n, i, set);
        case 2: return any_sse2_n<2>(p, n, i, set);
        case 3: return any_sse2_n<3>(p, n, i, set);
        case 4: return any_sse2_n<4>(p, n, i, set);
        default: return any_sse2_n<5>(p, n, i, set);
    }
}

__attribute__((target("avx2"))) size_t any_avx2(const char * p, size_t n, size_t i, const char * set, int count) {
    __m256i want[5];
    for (int k = 0; k < count; ++k) {
        want[k] = _mm256_set1_epi8(set[k]);
    }
    // two blocks a turn: the comparisons of one overlap the other's
    for (; i + 64 <= n; i += 64) {
        const __m256i lo  = _mm256_loadu_si256((const __m256i *) (p + i));
        const __m256i hi  = _mm256_loadu_si256((const __m256i *) (p + i + 32));
        __m256i       hlo = _mm256_cmpeq_epi8(lo, want[0]);
        __m256i       hhi = _mm256_cmpeq_epi8(hi, want[0]);
        for (int k = 1; k < count; ++k) {
            hlo = _mm256_or_si256(hlo, _mm256_cmpeq_epi8(lo, want[k]));
            hhi = _mm256_or_si256(hhi, _mm256_cmpeq_epi8(hi, want[k]));
        }
        const uint64_t mask = (uint64_t) (uint32_t) _mm256_movemask_epi8(hlo) |
                              ((uint64_t) (uint32_t) _mm256_movemask_epi8(hhi) << 32);
        if (mask) {
            return i + (size_t) __builtin_ctzll(mask);
        }
    }
    for (; i + 32 <= n; i += 32) {
        const __m256i block = _mm256_loadu_si256((const __m256i *) (p + i));
        __m256i       hit   = _mm256_cmpeq_epi8(block, want[0]);
        for (int k = 1; k < count; ++k) {
            hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(block, want[k]));
        }
        const unsigned mask = (unsigned) _mm256_movemask_epi8(hit);
        if (mask) {
            return i + (size_t) __builtin_ctz(mask);
        }
    }
    return any_portable(p, n, i, set, count);
}

// Candidates are the positions j whose bytes j + 1 and j + len - 2 match;
// the block of 16 or 32 positions is tested while both loads stay inside
// the text, the rest goes to the portable search.
__attribute__((target("sse2"))) size_t needle_sse2(const char * p, size_t n, size_t i, const char * needle,
                                                   size_t len) {
    if (len < 3) {
        return needle_portable(p, n, i, needle, len);
    }
    const __m128i first = _mm_set1_epi8(needle[1]);
    const __m128i last  = _mm_set1_epi8(needle[len - 2]);
    for (; i + len + 15 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128((const __m128i *) (p + i + 1));
        const __m128i b = _mm_loadu_si128((const __m128i *) (p + i + len - 2));
        const unsigned mask =
            (unsigned) _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last)));
        const size_t j = first_candidate(p, i, mask, needle, len);
        if (j != kNoMatch) {
            return j;
        }
    }
    return needle_portable(p, n, i, needle, len);
}

__attribute__((target("avx2"))) size_t needle_avx2(const char * p, size_t n, size_t i, const char * needle,
                                                   size_t len) {
    if (len < 3) {
        return needle_portable(p, n, i, needle, len);
    }
    const __m256i first = _mm256_set1_epi8(needle[1]);
    const __m256i last  = _mm256_set1_epi8(needle[len - 2]);
    for (; i + len + 31 <= n; i += 32) {
        const __m256i a = _mm256_loadu_si256((const __m256i *) (p + i + 1));
        const __m256i b = _mm256_loadu_si256((const __m256i *) (p + i + len - 2));
        const unsigned mask =
            (unsigned) _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last)));
        const size_t j = first_candidate(p, i, mask, needle, len);
        if (j != kNoMatch) {
            return j;
        }
    }
    return needle_portable(p, n, i, needle, len);
}

#endif

bool supported(ScanForm form) {
    switch (form) {
        case ScanForm::kPortable: return true;
#if DV_SCAN_X86
        case ScanForm::kSse2: return __builtin_cpu_supports("sse2");
        case ScanForm::kAvx2: return __builtin_cpu_supports("avx2");
#else
        default: return false;
#endif
    }
    return false;
}

ScanForm best_form() {
    return supported(ScanForm::kAvx2) ? ScanForm::kAvx2 : supported(ScanForm::kSse2) ? ScanForm::kSse2 : ScanForm::kPortable;
}

std::atomic<ScanForm> & current() {
    static std::atomic<ScanForm> form{ best_form() };
    return form;
}

}  // namespace

size_t scan_any(const char * p, size_t n, size_t i, const char * set, int count) {
    if (i >= n) {
        return n;
    }
    switch (current().load(std::memory_order_relaxed)) {
#if DV_SCAN_X86
        case ScanForm::kAvx2: return any_avx2(p, n, i, set, count);
        case ScanForm::kSse2: return any_sse2(p, n, i, set, count);
#endif
        default: return any_portable(p, n, i, set, count);
    }
}

size_t scan_needle(const char * p, size_t n, size_t i, const char * needle, size_t len) {
    switch (current().load(std::memory_order_relaxed)) {
#if DV_SCAN_X86
        case ScanForm::kAvx2: return needle_avx2(p, n, i, needle, len);
        case ScanForm::kSse2: return needle_sse2(p, n, i, needle, len);
#endif
        default: return needle_portable(p, n, i, needle, len);
    }
}

ScanForm scan_form() {
    return current().load();
}

bool select_scan_form(ScanForm form) {
    if (!supported(form)) {
        return false;
    }
    current().store(form);
    return true;
}

}  // namespace dvproto
