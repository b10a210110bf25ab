// The token samplers. Scores are divided in single precision, weights are
// exponentials in double precision of single-precision differences, and
// the draw searches the cumulative sum of the normalised weights for a
// 64-bit uniform built from two generator outputs: a library distribution
// that normalises or searches differently would give other songs for the
// same seed. Every check comes before the draw, so a refused step leaves
// the generator where it was.
#include "models/doz2/doz2_sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace engine::models::doz2 {

namespace {

[[noreturn]] void fail(std::string_view label, const char * what) {
    throw std::runtime_error(std::string(label) + what);
}

// The last penalty_window tokens of history, each penalised once per
// occurrence; index_of maps a token id to its logits index or -1.
template <typename IndexOf>
void apply_repetition_penalty(std::vector<float> & logits, const std::vector<int32_t> & history,
                              const Doz2SamplingConfig & s, IndexOf index_of) {
    if (s.repetition_penalty == 1.0f) return;
    const int64_t n = int64_t(history.size());
    const int64_t first = s.penalty_window >= n ? 0 : s.penalty_window < 1 ? n : n - s.penalty_window;
    for (int64_t i = first; i < n; ++i) {
        const int64_t t = index_of(history[size_t(i)]);
        if (t < 0) continue;
        float & v = logits[size_t(t)];
        v = v < 0.0f ? v * s.repetition_penalty : v / s.repetition_penalty;
    }
}

// Index of the draw over w(0) .. w(n-1), consuming two generator outputs.
size_t draw_index(const std::vector<double> & w, size_t n, std::mt19937 & rng) {
    const uint32_t a = rng();
    const uint32_t b = rng();
    if (n == 1) return 0;
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) total += w[i];
    const double u = (double(b) * 4294967296.0 + double(a)) * 0x1p-64;
    double c = 0.0;
    for (size_t j = 0; j + 1 < n; ++j) {
        c += w[j] / total;
        if (c > u) return j;
    }
    return n - 1;
}

}  // namespace

int32_t sample_from_allowed_ranges(const std::vector<float> & logits, const std::array<Doz2SamplerRange, 2> & ranges,
                                   const Doz2SamplingConfig & sampling, std::mt19937 & rng,
                                   Doz2SamplerScratch & scratch, std::string_view label) {
    const float T = sampling.temperature;
    const float p = sampling.top_p;
    const int64_t k = sampling.top_k;
    if (!(T > 0.0f) || !std::isfinite(T)) fail(label, " temperature must be finite and positive");
    if (!std::isfinite(p) || p < 0.0f || p > 1.0f) fail(label, " top_p must be finite and in [0, 1]");

    std::vector<int32_t> & heap = scratch.heap;
    std::vector<int32_t> & candidates = scratch.candidates;
    heap.clear();
    candidates.clear();
    const int64_t size = int64_t(logits.size());

    // The root of the heap is the weakest kept entry: the lowest logit,
    // among equal logits the lowest index.
    const auto weaker_on_top = [&](int32_t a, int32_t b) {
        const float la = logits[size_t(a)], lb = logits[size_t(b)];
        return la != lb ? la > lb : a > b;
    };
    if (k >= 1) {
        // Never more room than there are indices to visit, whatever top_k says.
        int64_t visits = 0;
        for (const Doz2SamplerRange & r : ranges) {
            visits += std::max<int64_t>(0, std::min(size, r.end) - std::max<int64_t>(0, r.begin));
        }
        heap.reserve(size_t(std::min(k, visits)));
    }
    // Once the heap is full, its root's logit and index are kept at hand:
    // most indices of a large vocabulary only meet that one comparison.
    float root_value = 0.0f;
    int32_t root = -1;
    constexpr int64_t kBlock = 64;
    for (const Doz2SamplerRange & r : ranges) {
        const int64_t end = std::min(size, r.end);
        for (int64_t i = std::max<int64_t>(0, r.begin); i < end; ++i) {
            // A block whose largest logit is below the full heap's root
            // holds no index to keep (NaN never raises the maximum, and
            // non-finite logits are skipped anyway).
            if (root >= 0 && (i % kBlock) == 0 && i + kBlock <= end) {
                float block_max = logits[size_t(i)];
                for (int64_t j = i + 1; j < i + kBlock; ++j) {
                    const float x = logits[size_t(j)];
                    block_max = x > block_max ? x : block_max;
                }
                if (block_max < root_value) {
                    i += kBlock - 1;
                    continue;
                }
            }
            const float v = logits[size_t(i)];
            if (!std::isfinite(v)) continue;
            if (k < 1) {
                candidates.push_back(int32_t(i));
                continue;
            }
            if (root >= 0) {
                if (v < root_value || (v == root_value && i >= root)) continue;
                std::pop_heap(heap.begin(), heap.end(), weaker_on_top);
                heap.back() = int32_t(i);
                std::push_heap(heap.begin(), heap.end(), weaker_on_top);
            } else {
                heap.push_back(int32_t(i));
                std::push_heap(heap.begin(), heap.end(), weaker_on_top);
                if (int64_t(heap.size()) < k) continue;
            }
            root = heap.front();
            root_value = logits[size_t(root)];
        }
    }
    if (k >= 1) candidates.assign(heap.begin(), heap.end());
    if (candidates.empty()) fail(label, " sampler has no finite logits");

    const auto score = [&](int32_t i) { return logits[size_t(i)] / T; };
    if (p < 1.0f) {
        std::sort(candidates.begin(), candidates.end(), [&](int32_t a, int32_t b) {
            const float sa = score(a), sb = score(b);
            return sa != sb ? sa < sb : a < b;
        });
    } else if (k >= 1) {
        std::sort(candidates.begin(), candidates.end());
    }

    float m = -std::numeric_limits<float>::infinity();
    for (int32_t i : candidates) m = std::max(m, score(i));
    if (!std::isfinite(m)) fail(label, " sampler max score is invalid");

    std::vector<double> & w = scratch.weights;
    const size_t n = candidates.size();
    w.resize(n);
    double z = 0.0;
    for (size_t j = 0; j < n; ++j) {
        const float d = score(candidates[j]) - m;
        w[j] = std::exp(double(d));
        z += w[j];
    }
    if (!(z > 0.0) || !std::isfinite(z)) fail(label, " probability mass is invalid");

    size_t kept = n;
    if (p < 1.0f) {
        const double threshold = 1.0 - double(p);
        double c = 0.0;
        kept = 0;
        for (size_t j = 0; j < n; ++j) {
            c += w[j] / z;
            if (j + 1 < n && c <= threshold) continue;
            candidates[kept] = candidates[j];
            w[kept] = w[j];
            ++kept;
        }
    }
    return candidates[draw_index(w, kept, rng)];
}

int32_t sample_token(std::vector<float> & logits, const std::vector<int32_t> & history,
                     const Doz2ArSamplingWindow & window, std::mt19937 & rng, Doz2SamplerScratch & scratch) {
    const int64_t size = int64_t(logits.size());
    if (window.token_begin < 0 || window.token_end <= window.token_begin || window.stop_token < 0 ||
        window.stop_token >= size || size < window.token_end) {
        throw std::runtime_error("Doz2 AR sampling window is invalid");
    }
    apply_repetition_penalty(logits, history, window.sampling,
                             [&](int32_t t) { return t < 0 || t >= size ? int64_t(-1) : int64_t(t); });
    const bool may_stop = int64_t(history.size()) >= window.min_tokens;
    const std::array<Doz2SamplerRange, 2> ranges = {
        Doz2SamplerRange{window.token_begin, window.token_end},
        may_stop ? Doz2SamplerRange{window.stop_token, int64_t(window.stop_token) + 1} : Doz2SamplerRange{0, 0}};
    return sample_from_allowed_ranges(logits, ranges, window.sampling, rng, scratch, "Doz2 AR");
}

int32_t sample_semantic_token(std::vector<float> & logits, const std::vector<int32_t> & history,
                              const Doz2ArSamplingWindow & window, std::mt19937 & rng,
                              Doz2SamplerScratch & scratch) {
    if (int64_t(logits.size()) != kDoz2CompactSemanticLogits || window.token_begin != kDoz2SemanticFirstToken ||
        window.token_end != kDoz2SemanticEndToken || window.stop_token != kDoz2SemanticStopToken) {
        throw std::runtime_error("Doz2 compact semantic logits shape mismatch");
    }
    apply_repetition_penalty(logits, history, window.sampling, [](int32_t t) {
        return t >= kDoz2SemanticStopToken && t < kDoz2SemanticEndToken ? int64_t(t - kDoz2SemanticStopToken)
                                                                          : int64_t(-1);
    });
    const bool may_stop = int64_t(history.size()) >= window.min_tokens;
    const std::array<Doz2SamplerRange, 2> ranges = {
        Doz2SamplerRange{1, kDoz2CompactSemanticLogits},
        may_stop ? Doz2SamplerRange{0, 1} : Doz2SamplerRange{0, 0}};
    return sample_from_allowed_ranges(logits, ranges, window.sampling, rng, scratch, "Doz2 semantic AR") +
           kDoz2SemanticStopToken;
}

}  // namespace engine::models::doz2
