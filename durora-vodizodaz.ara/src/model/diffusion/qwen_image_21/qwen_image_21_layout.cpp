// The Qwen Image 2.1 token layout, its segment masks and the prefix key.
#include "model/diffusion/qwen_image_21/qwen_image_21_layout.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Qwen {

namespace {

// build() throws this when the sizes, T and the id tensor do not fit each other or the token count
// is out of bounds; the other two texts concern the slots inside a well-formed call.
const char * kInvalidLayout = "Qwen Image 2.1: invalid image token layout";
const char * kMismatch      = "Qwen Image 2.1: vision slots and reference latents must have matching sizes";
const char * kMissing       = "Qwen Image 2.1: missing reference image slots";

// The builtin reports overflow as true, so the negated result means that out holds the exact
// product. Both factors arrive by value, so out may be the same variable as one of them.
bool mul(int64_t a, int64_t b, int64_t & out) {
    return !__builtin_mul_overflow(a, b, &out);
}
bool add(int64_t a, int64_t b, int64_t & out) {
    return !__builtin_add_overflow(a, b, &out);
}

// Past this many tokens the tables of one evaluation could not be held.
constexpr int64_t kMaxTokens = int64_t(1) << 31;

} // namespace

// A reference adds w·h latent tokens and takes away the w·h / 4 vision tokens that text already
// counts: 64 x 64 with 100 text tokens and a 32 x 32 reference gives 4096 + 100 + 1024 - 256 =
// 4964. out is written only on success.
bool qwen_image_21_token_count(int64_t width, int64_t height, int64_t text,
                               const std::vector<std::pair<int64_t, int64_t>> & refs_wh, int64_t & out) {
    if (width < 0 || height < 0 || text < 0) {
        return false;
    }
    int64_t n = 0;
    if (!mul(width, height, n) || !add(n, text, n)) {
        return false;
    }
    for (const auto & [w, h] : refs_wh) {
        int64_t wh = 0;
        if (w < 0 || h < 0 || !mul(w, h, wh) || !add(n, wh - wh / 4, n)) {
            return false;
        }
    }
    out = n;
    return true;
}

std::string qwen_image_21_prefix_key(uint64_t identity, bool circular_x, bool circular_y) {
    return "qwen_image_2_1.prefix." + std::to_string(identity) + ".circular." + (circular_x ? "1" : "0") +
           (circular_y ? "1" : "0");
}

QwenImage21Layout QwenImage21Layout::build(int64_t T, const dv::Tensor<int> & slot_ids,
                                           const std::vector<std::pair<int64_t, int64_t>> & sizes) {
    const bool has_ids = slot_ids.numel() != 0;
    if (sizes.empty() || T < 0 || (has_ids && slot_ids.numel() != T)) {
        throw std::runtime_error(kInvalidLayout);
    }
    // The sum still counts the vision tokens that images replace, so it bounds the final count
    // from above.
    int64_t total = T;
    for (const auto & [h, w] : sizes) {
        int64_t hw = 0;
        if (h < 0 || w < 0 || !mul(h, w, hw) || !add(total, hw, total) || total > kMaxTokens) {
            throw std::runtime_error(kInvalidLayout);
        }
    }
    QwenImage21Layout L;
    int64_t           p = 0;
    auto insert_image = [&](size_t k, int64_t source) {
        const auto [h, w] = sizes[k];
        const int64_t n   = int64_t(L.positions.size());
        L.segments.push_back({ n, n + h * w, source, int32_t(k) });
        L.position_layout.append_image(h, w, 1, 1.0f, 1.0f);
        // Rows and columns are centred on zero: 5 rows run from -3 to 1.
        const int64_t ch = (h + 1) / 2, cw = (w + 1) / 2;
        for (int64_t i = 0; i < h; ++i) {
            for (int64_t j = 0; j < w; ++j) {
                L.positions.push_back({ float(p), float(i - ch), float(j - cw) });
            }
        }
        // The next token starts past the longer side: a 4 x 6 image at p = 4 leaves p = 10.
        p += std::max(h, w);
    };
    const int * ids = has_ids ? slot_ids.data() : nullptr;
    int64_t     g   = 0;
    // Each pass takes one run of equal ids. Ids 0 0 1 1 1 1 0 with a 4 x 4 reference give 2 text,
    // 16 image and 1 text tokens, a prefix of 19.
    for (int64_t a = 0; a < T;) {
        const int id = ids ? ids[a] : 0;
        int64_t   b  = a + 1;
        while (b < T && (ids ? ids[b] : 0) == id) {
            ++b;
        }
        if (id == 0) {
            const int64_t n = int64_t(L.positions.size());
            L.segments.push_back({ n, n + (b - a), a, -1 });
            L.position_layout.token_count += b - a;
            for (int64_t t = a; t < b; ++t) {
                L.positions.push_back({ float(p), float(p), float(p) });
                ++p;
            }
        } else if (int64_t(id) == g + 1 && int64_t(id) < int64_t(sizes.size()) &&
                   (b - a) * 4 == sizes[size_t(g)].first * sizes[size_t(g)].second) {
            // Ids must rise by one from 1 and stay below the target's place, so a reference cannot
            // repeat or be skipped.
            insert_image(size_t(g), a);
            g = id;
        } else {
            throw std::runtime_error(kMismatch);
        }
        a = b;
    }
    if (g + 1 != int64_t(sizes.size())) {
        throw std::runtime_error(kMissing);
    }
    L.prefix_tokens = int64_t(L.positions.size());
    insert_image(sizes.size() - 1, T);
    return L;
}

std::vector<dv::Tensor<float>> QwenImage21Layout::segment_masks() const {
    std::vector<dv::Tensor<float>> masks;
    masks.reserve(segments.size());
    const float neg_inf = -std::numeric_limits<float>::infinity();
    for (const QwenImage21Segment & s : segments) {
        if (s.slot >= 0) {
            // The empty tensor keeps masks[i] paired with segments[i].
            masks.emplace_back();
            continue;
        }
        // Keys reach back to token 0, so earlier segments are fully visible: for tokens 2 to 4 the
        // first query sees keys 0 to 2 of 5.
        const int64_t     keys = s.end, queries = s.end - s.start;
        dv::Tensor<float> m({ keys, queries });
        float *           d = m.data();
        for (int64_t q = 0; q < queries; ++q) {
            for (int64_t k = 0; k < keys; ++k) {
                d[q * keys + k] = k <= s.start + q ? 0.0f : neg_inf;
            }
        }
        masks.push_back(std::move(m));
    }
    return masks;
}

} // namespace Qwen
