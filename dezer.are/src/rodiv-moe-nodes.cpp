// The expert block's routing and weighted sum nodes. The routing of a
// token is one unit of work (a sort of a few dozen values), its weighted
// sum one row; units never read another unit's output, so any split among
// threads gives the same values. Like the operators, the file is built
// without contracting a multiply and an add into one rounding, and the
// weight sum is the sum-of-rows operator's own routine.
#include "rodiv-moe-nodes.h"

#include "models/fused-node-rows.h"

#include "dade-cpu.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using fused_rows::frow;
using fused_rows::Span;

const int32_t * i32_at(const dade_tensor * t, int64_t i0, int64_t i1) {
    return reinterpret_cast<const int32_t *>(static_cast<const char *>(t->data) + i0 * t->nb[0] + i1 * t->nb[1]);
}

// The argsort operator's descending order: NaNs after every number.
struct descending {
    const float * row;
    bool operator()(int32_t a, int32_t b) const {
        const float va = row[a], vb = row[b];
        return !std::isnan(va) && (std::isnan(vb) || va > vb);
    }
};

// The gating probability of a router score: the score itself, or its
// sigmoid as the backend's operator takes it.
template <bool sigmoid> float gated(float x) {
    return sigmoid ? 1.0f / (1.0f + expf(-x)) : x;
}

template <bool sigmoid> void top_k_node(dade_tensor * dst, int ith, int nth, void *) {
    const dade_tensor * scores = dst->src[0];
    const dade_tensor * bias   = dst->src[1];
    const int64_t       E = scores->ne[0], k = dst->ne[0], T = dst->ne[1];
    std::vector<float>   sel(static_cast<size_t>(E));
    std::vector<int32_t> idx(static_cast<size_t>(E));
    const Span           s(T, ith, nth);
    for (int64_t t = s.first; t < s.end; ++t) {
        const float * sc = frow(scores, t);
        for (int64_t e = 0; e < E; ++e) {
            const float p  = gated<sigmoid>(sc[e]);
            sel[size_t(e)] = bias ? p + frow(bias, 0)[e] : p;
            idx[size_t(e)] = int32_t(e);
        }
        std::sort(idx.begin(), idx.end(), descending{ sel.data() });
        int32_t * d = reinterpret_cast<int32_t *>(static_cast<char *>(dst->data) + t * dst->nb[1]);
        std::copy(idx.begin(), idx.begin() + k, d);
    }
}

// The norm's kind and eps as one value in the high 32 bits (-1 for none,
// 0 for the clamp, else eps), w_scale in the low ones.
void * pack(moe_weight_norm norm, float eps, float w_scale) {
    const float kind_eps = norm == moe_weight_norm::none ? -1.0f : norm == moe_weight_norm::clamp ? 0.0f : eps;
    uint32_t    e = 0, w = 0;
    std::memcpy(&e, &kind_eps, sizeof(e));
    std::memcpy(&w, &w_scale, sizeof(w));
    return reinterpret_cast<void *>(uintptr_t((uint64_t(e) << 32) | w));
}

void unpack(void * ud, moe_weight_norm & norm, float & eps, float & w_scale) {
    const uint64_t v = uint64_t(reinterpret_cast<uintptr_t>(ud));
    const uint32_t e = uint32_t(v >> 32), w = uint32_t(v);
    std::memcpy(&eps, &e, sizeof(eps));
    std::memcpy(&w_scale, &w, sizeof(w_scale));
    norm = eps < 0.0f ? moe_weight_norm::none : eps == 0.0f ? moe_weight_norm::clamp : moe_weight_norm::eps;
}

// Token t's weights w[0, k) of its chosen experts ids {k, T}: the
// probabilities at its ids, divided by their sum, then scaled.
template <bool sigmoid>
void token_weights(const dade_tensor * scores, const dade_tensor * ids, int64_t t, moe_weight_norm norm, float eps,
                   float w_scale, std::vector<float> & w) {
    const int64_t   k  = ids->ne[0];
    const int32_t * id = i32_at(ids, 0, t);
    w.resize(static_cast<size_t>(k));
    for (int64_t j = 0; j < k; ++j) {
        DADE_ASSERT(id[j] >= 0 && id[j] < scores->ne[0]);
        w[size_t(j)] = gated<sigmoid>(frow(scores, t)[id[j]]);
    }
    if (norm != moe_weight_norm::none) {
        float sum = dade_cpu_sum_f32(w.data(), k);
        if (norm == moe_weight_norm::eps) {
            sum = sum * 1.0f + eps;
        } else {
            const float capped = sum < INFINITY ? sum : INFINITY;
            sum                = capped > 6.103515625e-5f ? capped : 6.103515625e-5f;
        }
        for (float & v : w) {
            v = v / sum;
        }
    }
    if (w_scale != 0.0f && w_scale != 1.0f) {
        for (float & v : w) {
            v = v * w_scale;
        }
    }
}

template <bool sigmoid> void weights_node(dade_tensor * dst, int ith, int nth, void * ud) {
    moe_weight_norm norm    = moe_weight_norm::none;
    float           eps     = 0.0f;
    float           w_scale = 0.0f;
    unpack(ud, norm, eps, w_scale);
    const int64_t      k = dst->ne[1], T = dst->ne[2];
    std::vector<float> w;
    const Span         s(T, ith, nth);
    for (int64_t t = s.first; t < s.end; ++t) {
        token_weights<sigmoid>(dst->src[0], dst->src[1], t, norm, eps, w_scale, w);
        for (int64_t j = 0; j < k; ++j) {
            frow(dst, j, t)[0] = w[size_t(j)];
        }
    }
}

// Values of a row that one unit of the weighted sum adds.
constexpr int64_t kSumUnit = 256;

// The weights made per token where the sum needs them, then its first k
// experts' outputs (k the slots of the experts' view) times their weights,
// added in slot order. Units of kSumUnit values of one token's row, each
// making that token's weights again (a few values), so that a decoded
// token's sum is split among the threads that wrote the experts' outputs.
template <bool sigmoid> void routed_sum_node(dade_tensor * dst, int ith, int nth, void * ud) {
    moe_weight_norm norm    = moe_weight_norm::none;
    float           eps     = 0.0f;
    float           w_scale = 0.0f;
    unpack(ud, norm, eps, w_scale);
    const dade_tensor * experts = dst->src[0];
    const int64_t       n = dst->ne[0], k = experts->ne[1];
    const int64_t       per_row = (n + kSumUnit - 1) / kSumUnit;
    std::vector<float>  w;
    const Span          s(dst->ne[1] * per_row, ith, nth);
    for (int64_t u = s.first; u < s.end; ++u) {
        const int64_t t = u / per_row, i0 = (u % per_row) * kSumUnit, i1 = std::min(n, i0 + kSumUnit);
        token_weights<sigmoid>(dst->src[1], dst->src[2], t, norm, eps, w_scale, w);
        float *       d  = frow(dst, t);
        const float * e0 = frow(experts, 0, t);
        for (int64_t i = i0; i < i1; ++i) {
            d[i] = e0[i] * w[0];
        }
        for (int64_t j = 1; j < k; ++j) {
            const float * e = frow(experts, j, t);
            for (int64_t i = i0; i < i1; ++i) {
                const float v = e[i] * w[size_t(j)];
                d[i]          = d[i] + v;
            }
        }
    }
}

// one task for a decoded token: its routing is a few dozen values
int tasks_for(int64_t tokens, int64_t per_token) {
    return tokens > 1 && tokens * per_token >= 4096 ? DADE_N_TASKS_MAX : 1;
}

}  // namespace

dade_tensor * moe_route_top_k(dade_context * ctx, dade_tensor * scores, dade_tensor * bias, int k, bool sigmoid) {
    DADE_ASSERT(scores->type == DADE_TYPE_F32 && scores->nb[0] == sizeof(float) && scores->ne[2] * scores->ne[3] == 1);
    DADE_ASSERT(k >= 1 && k <= scores->ne[0]);
    DADE_ASSERT(!bias || (bias->type == DADE_TYPE_F32 && bias->nb[0] == sizeof(float) && bias->ne[0] == scores->ne[0]));
    dade_tensor * args[2] = { scores, bias };
    return dade_custom_4d(ctx, DADE_TYPE_I32, k, scores->ne[1], 1, 1, args, bias ? 2 : 1,
                          sigmoid ? top_k_node<true> : top_k_node<false>,
                          tasks_for(scores->ne[1], 64 * scores->ne[0]), nullptr);
}

namespace {

void check_route(const dade_tensor * scores, const dade_tensor * ids, moe_weight_norm norm, float eps) {
    DADE_ASSERT(scores->type == DADE_TYPE_F32 && scores->ne[2] * scores->ne[3] == 1);
    DADE_ASSERT(ids->type == DADE_TYPE_I32 && ids->ne[1] == scores->ne[1] && ids->ne[2] * ids->ne[3] == 1);
    DADE_ASSERT(norm != moe_weight_norm::eps || eps > 0.0f);
}

}  // namespace

dade_tensor * moe_route_weights(dade_context * ctx, dade_tensor * scores, dade_tensor * ids, bool sigmoid,
                                moe_weight_norm norm, float eps, float w_scale) {
    check_route(scores, ids, norm, eps);
    dade_tensor * args[2] = { scores, ids };
    return dade_custom_4d(ctx, DADE_TYPE_F32, 1, ids->ne[0], ids->ne[1], 1, args, 2,
                          sigmoid ? weights_node<true> : weights_node<false>, tasks_for(ids->ne[1], 64 * ids->ne[0]),
                          pack(norm, eps, w_scale));
}

dade_tensor * moe_routed_sum(dade_context * ctx, dade_tensor * experts, dade_tensor * scores, dade_tensor * ids,
                             bool sigmoid, moe_weight_norm norm, float eps, float w_scale, int k) {
    check_route(scores, ids, norm, eps);
    DADE_ASSERT(experts->type == DADE_TYPE_F32 && experts->nb[0] == sizeof(float) && experts->ne[3] == 1);
    DADE_ASSERT(ids->ne[1] == experts->ne[2] && k >= 1 && k <= experts->ne[1] && k <= ids->ne[0]);
    // the first k slots as the node's view: the node sums every slot it sees
    dade_tensor * first   = dade_view_3d(ctx, experts, experts->ne[0], k, experts->ne[2], experts->nb[1],
                                         experts->nb[2], 0);
    dade_tensor * args[3] = { first, scores, ids };
    // the experts' outputs of 4,096 values or more are split among the
    // threads even for one token: one thread reading what the product's
    // threads just wrote took longer than the hand-over
    const int64_t read  = experts->ne[0] * k * experts->ne[2];
    const int     tasks = read >= 4096 ? DADE_N_TASKS_MAX : tasks_for(experts->ne[2], experts->ne[0] * k);
    return dade_custom_4d(ctx, DADE_TYPE_F32, experts->ne[0], experts->ne[2], 1, 1, args, 3,
                          sigmoid ? routed_sum_node<true> : routed_sum_node<false>, tasks, pack(norm, eps, w_scale));
}
