// The samplers that cut or reshape the candidates by probability before a
// draw: top-p (nucleus), min-p and locally typical sampling, the plain and
// the entropy-driven temperature, XTC (which drops the surest choices) and
// the sigma cut below the best logit. Top-p, min-p, temp and temp-ext also
// have a device form. None of them selects a token.
#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "rodiv-impl.h"
#include "rodiv-sampler-impl.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

// Each sampler narrows or rescales a candidate array on the host, and some also build the matching
// tensor graph for the device. The init functions return an empty sampler where the settings would
// change nothing, and every clone goes through init again, so it gets fresh scratch buffers. Host
// forms either shorten the array or set logits to minus infinity, and they must keep the sorted
// flag truthful, because later steps take data[0] as the best when it is set. The softmax here
// fills the p fields that top-p, typical, temp-ext and XTC read; device forms replace data->logits
// and, where order or length changes, data->candidates.
void rodiv_sampler_softmax_impl(rodiv_token_data_array * cur_p, bool do_sort) {
    DADE_ASSERT(cur_p->size > 0);
    if (do_sort && !cur_p->sorted) {
        rodiv_token_data_array_partial_sort_inplace(cur_p, cur_p->size);
    }
    // A sorted array has its largest logit first, so the scan below runs only for an unsorted one.
    float max_l = cur_p->data[0].logit;
    if (!cur_p->sorted) {
        for (size_t i = 1; i < cur_p->size; ++i) {
            max_l = std::max(max_l, cur_p->data[i].logit);
        }
    }
    float sum = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        // Subtracting the largest logit keeps every exponent at or below 0, so nothing overflows.
        // For logits 1000 and 999, expf(1000) would be infinite, while this gives 1 and 0.368, and
        // after the division 0.731 and 0.269.
        const float p = expf(cur_p->data[i].logit - max_l);
        cur_p->data[i].p = p;
        sum += p;
    }
    for (size_t i = 0; i < cur_p->size; ++i) {
        cur_p->data[i].p /= sum;
    }
}

namespace {

// One value of 1.0 made from any one-element tensor.
dade_tensor * one_like(dade_context * ctx, dade_tensor * t, const char * name) {
    // Scaling by 0 and adding 1 yields the constant inside the graph itself, so no input tensor
    // has to be filled from the host.
    return dade_set_name(dade_scale_bias(ctx, t, 0.0f, 1.0f), name);
}

} // namespace

// ---------------------------------------------------------------------------
// Top-p
// ---------------------------------------------------------------------------

namespace {
struct rodiv_sampler_top_p : rodiv_sampler_backend {
    rodiv_sampler_top_p(float p, size_t min_keep) : rodiv_sampler_backend("top-p"), p(p), min_keep(min_keep) {}
    float                         p;
    size_t                        min_keep;
    // Scratch of apply for large unsorted arrays; its contents mean nothing between calls.
    std::vector<rodiv_token_data> buf_sort;
};
} // namespace

// Keeps the shortest run of best candidates whose probabilities add up to p, but at least min_keep
// of them. With p = 0.9 and probabilities 0.6, 0.25, 0.1 and 0.05 the running sum is 0.6, 0.85,
// 0.95, so three survive. Their p fields are not normalised again and still sum to 0.95.
static void top_p_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    auto * ctx = state<rodiv_sampler_top_p>(smpl);
    if (ctx->p >= 1.0f) {
        return;
    }
    // Probabilities are computed before any sorting, since they do not depend on order; each p
    // then travels with its candidate through the sorts below.
    rodiv_sampler_softmax_impl(cur_p, false);
    const bool was_sorted = cur_p->sorted;
    const rodiv_token_data * pdata = cur_p->data;
    size_t sorted_prefix = cur_p->size;
    if (!was_sorted) {
        // Usually a few candidates hold most of the probability, so a large array gets only its
        // best 256 ordered, in a separate buffer. cur_p itself stays untouched until the copy at
        // the end, which lets the loop start a full sort from it if 256 are not enough.
        if (cur_p->size > 1024) {
            rodiv_token_data_array_partial_sort(cur_p, 256, ctx->buf_sort);
            pdata         = ctx->buf_sort.data();
            sorted_prefix = 256;
        } else {
            rodiv_token_data_array_partial_sort_inplace(cur_p, cur_p->size);
        }
    }
    const bool from_buf = pdata != cur_p->data;
    float  cum  = 0.0f;
    size_t keep = cur_p->size;
    for (size_t i = 0; i < cur_p->size; ++i) {
        cum += pdata[i].p;
        // The candidate that reaches p is counted in, hence i + 1. If rounding keeps the sum below
        // p to the end, keep retains its initial value and nothing is cut.
        if (cum >= ctx->p && i + 1 >= ctx->min_keep) {
            keep = i + 1;
            break;
        }
        if (from_buf && i + 1 == sorted_prefix && sorted_prefix < cur_p->size) {
            // the best 256 do not reach p: sort every candidate and go on
            rodiv_token_data_array_partial_sort(cur_p, cur_p->size, ctx->buf_sort);
            // The second sort may have reallocated the buffer, so the pointer is fetched again.
            // The sum carries on from the first 256, which the full sort puts in front again, and
            // raising sorted_prefix to the full size prevents another sort.
            pdata         = ctx->buf_sort.data();
            sorted_prefix = cur_p->size;
        }
    }
    if (from_buf) {
        std::copy(ctx->buf_sort.begin(), ctx->buf_sort.begin() + keep, cur_p->data);
        cur_p->sorted = true;
    }
    cur_p->size = keep;
}

// Builds the same cut as a graph of fixed length: candidates are sorted, and those past the cut
// get a logit of minus infinity instead of being removed. For p = 0.9 and sorted probabilities
// 0.6, 0.25, 0.1, 0.05 the mask starts as 1, 1, 0, 0 and ends as 1, 1, 1, 0.
static void top_p_backend_apply(rodiv_sampler * smpl, dade_context * ctx, dade_cgraph *, rodiv_sampler_data * data) {
    const float   p   = state<rodiv_sampler_top_p>(smpl)->p;
    dade_tensor * row = rodiv_sampler_logits_1d(ctx, data);
    const int64_t n   = row->ne[0];
    dade_tensor * idx = dade_set_name(dade_argsort(ctx, row, DADE_SORT_ORDER_DESC), "top_p_sorted_idx");
    DADE_ASSERT(dade_nrows(row) == 1);
    // get_rows picks whole rows, so the vector is viewed as n rows of one value before it is
    // reordered by idx.
    dade_tensor * sorted = dade_get_rows(ctx, dade_reshape_2d(ctx, row, 1, n), idx);
    sorted = dade_reshape_1d(ctx, dade_set_name(sorted, "top_p_sorted_logits"), n);
    dade_tensor * probs = dade_set_name(dade_soft_max(ctx, sorted), "top_p_softmax");
    // Token ids must follow the same permutation as the logits. Without a candidate list a
    // position is itself the id, so the sort indices become the list.
    if (data->candidates) {
        DADE_ASSERT(dade_nrows(data->candidates) == 1);
        dade_tensor * rows = dade_reshape_2d(ctx, data->candidates, 1, dade_nelements(data->candidates));
        data->candidates = dade_set_name(dade_reshape_1d(ctx, dade_get_rows(ctx, rows, idx), n), "top_p_candidates");
    } else {
        data->candidates = dade_set_name(idx, "top_p_candidates");
    }
    dade_tensor * cdf  = dade_set_name(dade_cumsum(ctx, probs), "top_p_cdf");
    // This is p minus the running sum, positive exactly where the sum is still below p; the step
    // turns it into ones and zeros.
    dade_tensor * rest = dade_set_name(dade_scale_bias(ctx, cdf, -1.0f, p), "top_p_cdf_scaled");
    dade_tensor * mask = dade_set_name(dade_step(ctx, rest), "top_p_mask");
    // the candidate that crosses p survives too
    dade_tensor * count = dade_set_name(dade_sum(ctx, mask), "top_p_index_f32");
    // The number of ones is also the index of the candidate that crosses p. If rounding leaves the
    // whole running sum below p, the count is n, one past the end, and the clamp brings it back to
    // the last row.
    count = dade_clamp(ctx, count, 0.0f, (float) (n - 1));
    dade_tensor * ones  = one_like(ctx, count, "top_p_ones");
    dade_tensor * at    = dade_cast(ctx, count, DADE_TYPE_I32);
    mask = dade_set_rows(ctx, dade_reshape_2d(ctx, mask, 1, n), dade_reshape_2d(ctx, ones, 1, 1), at);
    mask = dade_reshape_1d(ctx, mask, n);
    // log maps 1 to 0 and 0 to minus infinity, so adding the result leaves kept logits as they are
    // and rules out the others.
    dade_tensor * bias = dade_set_name(dade_log(ctx, mask), "top_p_bias");
    data->logits = dade_set_name(dade_add(ctx, sorted, bias), "top_p_logits");
}

static rodiv_sampler * top_p_clone(const rodiv_sampler * smpl) {
    const auto * ctx = state<rodiv_sampler_top_p>(smpl);
    return rodiv_sampler_init_top_p(ctx->p, ctx->min_keep);
}

static const rodiv_sampler_i rodiv_sampler_top_p_i = {
    /*.name              =*/ backend_get_name<rodiv_sampler_top_p>,
    /*.accept            =*/ nullptr,
    /*.apply             =*/ top_p_apply,
    /*.reset             =*/ nullptr,
    /*.clone             =*/ top_p_clone,
    /*.free              =*/ backend_free<rodiv_sampler_top_p>,
    /*.backend_init      =*/ backend_init_common<rodiv_sampler_top_p>,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ top_p_backend_apply,
    /*.backend_set_input =*/ nullptr,
    /*.backend_reset     =*/ nullptr,
    /*.copy_state        =*/ copy_state_nothing,
};

rodiv_sampler * rodiv_sampler_init_top_p(float p, size_t min_keep) {
    if (p >= 1.0f) {
        return rodiv_sampler_init_empty("?top-p");
    }
    return rodiv_sampler_init(&rodiv_sampler_top_p_i, new rodiv_sampler_top_p(p, min_keep));
}

// ---------------------------------------------------------------------------
// Min-p
// ---------------------------------------------------------------------------

namespace {
struct rodiv_sampler_min_p : rodiv_sampler_backend {
    rodiv_sampler_min_p(float p, size_t min_keep) : rodiv_sampler_backend("min-p"), p(p), min_keep(min_keep) {}
    float                         p;
    size_t                        min_keep;
    std::vector<rodiv_token_data> kept;  // scratch of apply
};
} // namespace

// Keeps candidates whose probability is at least p times the best one. That ratio test needs no
// softmax: it equals logit >= log(p) + largest logit. With p = 0.1 and a best logit of 5 the
// threshold is about 2.70, so of 5, 4, 1 and 0 the first two stay.
static void min_p_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    auto * ctx = state<rodiv_sampler_min_p>(smpl);
    if (ctx->p <= 0.0f || cur_p->size == 0) {
        return;
    }
    if (!cur_p->sorted) {
        // a linear filter first: sorting is needed only when it keeps too few
        float max_l = -std::numeric_limits<float>::max();
        for (size_t i = 0; i < cur_p->size; ++i) {
            max_l = std::max(max_l, cur_p->data[i].logit);
        }
        const float threshold = logf(ctx->p) + max_l;
        ctx->kept.clear();
        for (size_t i = 0; i < cur_p->size; ++i) {
            if (cur_p->data[i].logit >= threshold) {
                ctx->kept.push_back(cur_p->data[i]);
            }
        }
        // The filtered entries keep their incoming order, so the array is still unsorted and its
        // flag rightly stays false. With too few survivors nothing has been written back yet, and
        // the sort below starts from the full array.
        if (!ctx->kept.empty() && ctx->kept.size() >= ctx->min_keep) {
            std::copy(ctx->kept.begin(), ctx->kept.end(), cur_p->data);
            cur_p->size = ctx->kept.size();
            return;
        }
        rodiv_token_data_array_partial_sort_inplace(cur_p, cur_p->size);
    }
    const float threshold = logf(ctx->p) + cur_p->data[0].logit;
    // Starting at 1 keeps the best candidate even where p is above 1 and the threshold lies over
    // its logit. With min_keep = 3, logits 5, 4, 1, 0 and a threshold of 2.70, index 2 fails the
    // threshold but is still needed, and the loop stops at index 3.
    size_t      i         = 1;
    for (; i < cur_p->size; ++i) {
        if (cur_p->data[i].logit < threshold && i >= ctx->min_keep) {
            break;
        }
    }
    cur_p->size = i;
}

// Leaves order and length alone and only masks logits, so data->candidates stays valid unchanged.
static void min_p_backend_apply(rodiv_sampler * smpl, dade_context * ctx, dade_cgraph *, rodiv_sampler_data * data) {
    const float   p       = state<rodiv_sampler_min_p>(smpl)->p;
    dade_tensor * row     = rodiv_sampler_logits_1d(ctx, data);
    const int64_t n       = row->ne[0];
    dade_tensor * max_idx = dade_set_name(dade_argmax(ctx, row), "max_idx");
    dade_tensor * rows    = dade_set_name(dade_reshape_2d(ctx, row, 1, n), "logits_rows");
    dade_tensor * max_l   = dade_set_name(dade_get_rows(ctx, rows, max_idx), "max_logit");
    dade_tensor * mask    = nullptr;
    if (p >= 1.0f) {
        // the threshold lies at or above the best logit, which the strict
        // mask would drop as well; the host form keeps the best candidate
        dade_tensor * zeros = dade_fill(ctx, rows, 0.0f);
        dade_tensor * ones  = one_like(ctx, dade_reshape_2d(ctx, max_l, 1, 1), "min_p_one");
        mask = dade_reshape_1d(ctx, dade_set_rows(ctx, zeros, ones, max_idx), n);
        mask = dade_set_name(mask, "min_p_mask");
    } else {
        dade_tensor * threshold =
            dade_set_name(dade_scale_bias(ctx, dade_reshape_1d(ctx, max_l, 1), 1.0f, logf(p)), "min_p_threshold");
        // Here p is below 1, so log(p) is negative and the best logit lies strictly above the
        // threshold; at least one candidate therefore keeps a mask of 1.
        mask = dade_set_name(dade_step(ctx, dade_sub(ctx, row, threshold)), "min_p_mask");
    }
    dade_tensor * bias = dade_set_name(dade_log(ctx, mask), "min_p_bias");
    data->logits = dade_set_name(dade_add(ctx, row, bias), "min_p_logits");
}

static rodiv_sampler * min_p_clone(const rodiv_sampler * smpl) {
    const auto * ctx = state<rodiv_sampler_min_p>(smpl);
    return rodiv_sampler_init_min_p(ctx->p, ctx->min_keep);
}

static const rodiv_sampler_i rodiv_sampler_min_p_i = {
    /*.name              =*/ backend_get_name<rodiv_sampler_min_p>,
    /*.accept            =*/ nullptr,
    /*.apply             =*/ min_p_apply,
    /*.reset             =*/ nullptr,
    /*.clone             =*/ min_p_clone,
    /*.free              =*/ backend_free<rodiv_sampler_min_p>,
    /*.backend_init      =*/ backend_init_common<rodiv_sampler_min_p>,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ min_p_backend_apply,
    /*.backend_set_input =*/ nullptr,
    /*.backend_reset     =*/ nullptr,
    /*.copy_state        =*/ copy_state_nothing,
};

rodiv_sampler * rodiv_sampler_init_min_p(float p, size_t min_keep) {
    if (p <= 0.0f) {
        return rodiv_sampler_init_empty("?min-p");
    }
    return rodiv_sampler_init(&rodiv_sampler_min_p_i, new rodiv_sampler_min_p(p, min_keep));
}

// ---------------------------------------------------------------------------
// Typical
// ---------------------------------------------------------------------------

namespace {
struct rodiv_sampler_typical {
    float                         p;
    size_t                        min_keep;
    std::vector<float>            score;  // scratch of apply
    std::vector<size_t>           order;
    std::vector<rodiv_token_data> kept;
};
} // namespace

// Ranks candidates by how close their surprise, -log p, is to the entropy of the row, and keeps
// the closest until their sum exceeds p. For 0.5, 0.25, 0.125, 0.125 the entropy is 1.213 and the
// scores are 0.520, 0.173, 0.866, 0.866. With p = 0.6 the second and then the first candidate are
// kept, in that order.
static void typical_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    auto * ctx = state<rodiv_sampler_typical>(smpl);
    if (ctx->p >= 1.0f) {
        return;
    }
    rodiv_sampler_softmax_impl(cur_p, true);
    // a removed candidate (p = 0) adds no entropy; counted as 0 * log 0 it
    // would make the entropy and every score NaN
    float entropy = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float p = cur_p->data[i].p;
        if (p > 0.0f) {
            entropy += -p * logf(p);
        }
    }
    ctx->score.resize(cur_p->size);
    ctx->order.resize(cur_p->size);
    for (size_t i = 0; i < cur_p->size; ++i) {
        // A candidate with p = 0 gets an infinite score here, which places it behind all finite
        // ones.
        ctx->score[i] = fabsf(-logf(cur_p->data[i].p) - entropy);
    }
    std::iota(ctx->order.begin(), ctx->order.end(), size_t(0));
    // NaN scores (a row with +infinity) go last: a comparison that is not a
    // strict weak order lets the sort run past the array
    std::sort(ctx->order.begin(), ctx->order.end(), [&](size_t a, size_t b) {
        const float sa = ctx->score[a], sb = ctx->score[b];
        return sa < sb || (!std::isnan(sa) && std::isnan(sb));
    });
    float  cum  = 0.0f;
    size_t keep = cur_p->size;
    for (size_t k = 0; k < cur_p->size; ++k) {
        cum += cur_p->data[ctx->order[k]].p;
        // min_keep = 0 needs its own test because the subtraction is unsigned: 0 - 1 would wrap to
        // the largest size_t and the loop would never stop early.
        if (cum > ctx->p && (ctx->min_keep == 0 || k >= ctx->min_keep - 1)) {
            keep = k + 1;
            break;
        }
    }
    // The survivors are gathered in a second buffer because writing them straight into data could
    // overwrite an entry that a later k still has to read.
    ctx->kept.resize(keep);
    for (size_t k = 0; k < keep; ++k) {
        ctx->kept[k] = cur_p->data[ctx->order[k]];
    }
    std::copy(ctx->kept.begin(), ctx->kept.end(), cur_p->data);
    cur_p->size   = keep;
    // The result is ordered by score, so the most probable candidate need not be first, and the
    // flag set by the sort has to be taken back.
    cur_p->sorted = false;
}

// Without backend entries this sampler runs on the host only.
static const rodiv_sampler_i rodiv_sampler_typical_i = {
    /*.name              =*/ [](const rodiv_sampler *) { return "typical"; },
    /*.accept            =*/ nullptr,
    /*.apply             =*/ typical_apply,
    /*.reset             =*/ nullptr,
    /*.clone             =*/ [](const rodiv_sampler * s) {
        return rodiv_sampler_init_typical(state<rodiv_sampler_typical>(s)->p, state<rodiv_sampler_typical>(s)->min_keep);
    },
    /*.free              =*/ backend_free<rodiv_sampler_typical>,
    /*.backend_init      =*/ nullptr,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ nullptr,
    /*.backend_set_input =*/ nullptr,
    /*.backend_reset     =*/ nullptr,
    /*.copy_state        =*/ nullptr,
};

rodiv_sampler * rodiv_sampler_init_typical(float p, size_t min_keep) {
    if (p >= 1.0f) {
        return rodiv_sampler_init_empty("?typical");
    }
    return rodiv_sampler_init(&rodiv_sampler_typical_i, new rodiv_sampler_typical{p, min_keep, {}, {}, {}});
}

// ---------------------------------------------------------------------------
// Temperature
// ---------------------------------------------------------------------------

static void temp_step(rodiv_token_data_array * cur_p, float temp) {
    if (cur_p->size == 0) {
        return;
    }
    if (temp <= 0.0f) {
        // the first of equal maxima survives
        size_t best = 0;
        for (size_t i = 1; i < cur_p->size; ++i) {
            if (cur_p->data[i].logit > cur_p->data[best].logit) {
                best = i;
            }
        }
        for (size_t i = 0; i < cur_p->size; ++i) {
            if (i != best) {
                cur_p->data[i].logit = -INFINITY;
            }
        }
        return;
    }
    for (size_t i = 0; i < cur_p->size; ++i) {
        cur_p->data[i].logit /= temp;
    }
}

// At a temperature of 0 or below the graph shrinks to a single candidate, whereas the host form
// keeps all entries and sets the losers to minus infinity. Later steps must therefore take the row
// length from the tensor.
static void backend_temp_sampling(dade_context * ctx, rodiv_sampler_data * data, float temp) {
    if (temp <= 0.0f) {
        dade_tensor * row     = rodiv_sampler_logits_1d(ctx, data);
        const int64_t n       = row->ne[0];
        dade_tensor * max_idx = dade_set_name(dade_argmax(ctx, row), "temp_max_idx");
        if (data->candidates) {
            dade_tensor * cands = dade_reshape_2d(ctx, data->candidates, 1, dade_nelements(data->candidates));
            data->candidates    = dade_reshape_1d(ctx, dade_get_rows(ctx, cands, max_idx), 1);
        } else {
            // With no candidate list, the index of the maximum is already its token id.
            data->candidates = max_idx;
        }
        data->logits = dade_reshape_1d(ctx, dade_get_rows(ctx, dade_reshape_2d(ctx, row, 1, n), max_idx), 1);
        return;
    }
    data->logits = dade_scale(ctx, data->logits, 1.0f / temp);
}

namespace {
struct rodiv_sampler_temp : rodiv_sampler_backend {
    explicit rodiv_sampler_temp(float t) : rodiv_sampler_backend("temp"), temp(t) {}
    float temp;
};

struct rodiv_sampler_temp_ext : rodiv_sampler_backend {
    rodiv_sampler_temp_ext(float t, float d, float e) :
        rodiv_sampler_backend("temp-ext"), temp(t), delta(d), exponent(e) {}
    float temp;
    float delta;
    float exponent;
};
} // namespace

static const rodiv_sampler_i rodiv_sampler_temp_i = {
    /*.name              =*/ backend_get_name<rodiv_sampler_temp>,
    /*.accept            =*/ nullptr,
    /*.apply             =*/ [](rodiv_sampler * s, rodiv_token_data_array * cur_p) {
        temp_step(cur_p, state<rodiv_sampler_temp>(s)->temp);
    },
    /*.reset             =*/ nullptr,
    /*.clone             =*/ [](const rodiv_sampler * s) { return rodiv_sampler_init_temp(state<rodiv_sampler_temp>(s)->temp); },
    /*.free              =*/ backend_free<rodiv_sampler_temp>,
    /*.backend_init      =*/ backend_init_common<rodiv_sampler_temp>,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ [](rodiv_sampler * s, dade_context * ctx, dade_cgraph *, rodiv_sampler_data * data) {
        backend_temp_sampling(ctx, data, state<rodiv_sampler_temp>(s)->temp);
    },
    /*.backend_set_input =*/ nullptr,
    /*.backend_reset     =*/ nullptr,
    /*.copy_state        =*/ copy_state_nothing,
};

rodiv_sampler * rodiv_sampler_init_temp(float temp) {
    // An infinite temperature turns removed (-inf) candidates into NaN; a
    // NaN one is a setting the temperature rule keeps (no candidate wins,
    // and the draw's rule takes the last).
    if (!rodiv_sampler_setting_ok("temp", "temp", temp, !std::isinf(temp), "must not be infinite")) {
        return nullptr;
    }
    // Dividing by 1 changes nothing, so no sampler state is needed.
    if (temp == 1.0f) {
        return rodiv_sampler_init_empty("?temp");
    }
    return rodiv_sampler_init(&rodiv_sampler_temp_i, new rodiv_sampler_temp(temp));
}

// Picks a temperature between temp - delta and temp + delta from how flat the distribution is. For
// 0.5, 0.25, 0.125, 0.125 the entropy is 1.213 out of at most ln 4 = 1.386, a share of 0.875; with
// temp 1, delta 0.5 and exponent 1 the result is 0.5 + 1 * 0.875 = 1.375.
static void temp_ext_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    const auto * ctx = state<rodiv_sampler_temp_ext>(smpl);
    if (ctx->delta <= 0.0f) {
        temp_step(cur_p, ctx->temp);
        return;
    }
    // One candidate has a maximum entropy of log 1 = 0, which would make the share below 0 / 0.
    if (cur_p->size <= 1) {
        return;
    }
    const float max_entropy = -logf(1.0f / (float) cur_p->size);
    rodiv_sampler_softmax_impl(cur_p, true);
    float entropy = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float p = cur_p->data[i].p;
        if (p > 0.0f) {
            entropy -= p * logf(p);
        }
    }
    const float normalised = entropy / max_entropy;
    // A delta larger than temp would give a negative lower end, so it stops at 0; a resulting
    // temperature of 0 makes temp_step keep only the best candidate.
    const float min_temp   = std::max(0.0f, ctx->temp - ctx->delta);
    const float max_temp   = ctx->temp + ctx->delta;
    const float dyn_temp   = min_temp + (max_temp - min_temp) * powf(normalised, ctx->exponent);
    temp_step(cur_p, dyn_temp);
    // The softmax above sorted the array and temp_step kept that order, so data[0] still has the
    // largest logit. The p fields date from before the scaling and are computed anew, with
    // exponents at or below 0.
    const double m   = cur_p->data[0].logit;
    double       sum = 0.0;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const double e = exp((double) cur_p->data[i].logit - m);
        cur_p->data[i].p = (float) e;
        sum += e;
    }
    for (size_t i = 0; i < cur_p->size; ++i) {
        cur_p->data[i].p = (float) ((double) cur_p->data[i].p / sum);
    }
}

static void temp_ext_backend_apply(rodiv_sampler * smpl, dade_context * ctx, dade_cgraph *, rodiv_sampler_data * data) {
    const auto * s = state<rodiv_sampler_temp_ext>(smpl);
    if (s->delta <= 0.0f || s->temp <= 0.0f) {
        backend_temp_sampling(ctx, data, s->temp);
        return;
    }
    const float   min_temp = std::max(0.0f, s->temp - s->delta);
    const float   max_temp = s->temp + s->delta;
    dade_tensor * row      = rodiv_sampler_logits_1d(ctx, data);
    const int64_t n        = row->ne[0];
    dade_tensor * probs    = dade_set_name(dade_soft_max(ctx, row), "temp_ext_softmax_probs");
    // A masked candidate has probability 0, and 0 * log 0 would turn the whole sum into NaN; the
    // lower bound makes its share negligible but finite.
    dade_tensor * clamped  = dade_set_name(dade_clamp(ctx, probs, 1e-10f, 1.0f), "temp_ext_probs_clamped");
    dade_tensor * logp     = dade_set_name(dade_log(ctx, clamped), "temp_ext_log_probs");
    dade_tensor * plogp    = dade_set_name(dade_mul(ctx, clamped, logp), "temp_ext_p_log_p");
    dade_tensor * sum      = dade_set_name(dade_sum(ctx, plogp), "temp_ext_sum_p_log_p");
    dade_tensor * entropy  = dade_set_name(dade_scale(ctx, sum, -1.0f), "temp_ext_entropy");
    dade_tensor * norm     = dade_set_name(dade_scale(ctx, entropy, 1.0f / logf((float) n)), "temp_ext_norm_entropy");
    // The power is built as exp(exponent * log(share)), from graph operations for log, scale and
    // exp.
    dade_tensor * lnorm    = dade_set_name(dade_log(ctx, norm), "temp_ext_log_norm_entropy");
    dade_tensor * scaled   = dade_set_name(dade_scale(ctx, lnorm, s->exponent), "temp_ext_scaled_log");
    dade_tensor * powe     = dade_set_name(dade_exp(ctx, scaled), "temp_ext_pow_entropy");
    dade_tensor * dyn      = dade_set_name(dade_scale_bias(ctx, powe, max_temp - min_temp, min_temp), "temp_ext_dyn_temp");
    data->logits           = dade_set_name(dade_div(ctx, row, dyn), "temp_ext_scaled_logits");
}

static const rodiv_sampler_i rodiv_sampler_temp_ext_i = {
    /*.name              =*/ backend_get_name<rodiv_sampler_temp_ext>,
    /*.accept            =*/ nullptr,
    /*.apply             =*/ temp_ext_apply,
    /*.reset             =*/ nullptr,
    /*.clone             =*/ [](const rodiv_sampler * s) {
        const auto * c = state<rodiv_sampler_temp_ext>(s);
        return rodiv_sampler_init_temp_ext(c->temp, c->delta, c->exponent);
    },
    /*.free              =*/ backend_free<rodiv_sampler_temp_ext>,
    /*.backend_init      =*/ backend_init_common<rodiv_sampler_temp_ext>,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ temp_ext_backend_apply,
    /*.backend_set_input =*/ nullptr,
    /*.backend_reset     =*/ nullptr,
    /*.copy_state        =*/ copy_state_nothing,
};

rodiv_sampler * rodiv_sampler_init_temp_ext(float temp, float delta, float exponent) {
    if (!rodiv_sampler_setting_ok("temp-ext", "temp", temp, !std::isinf(temp), "must not be infinite") ||
        !rodiv_sampler_finite_ok("temp-ext", "delta", delta) ||
        !rodiv_sampler_finite_ok("temp-ext", "exponent", exponent)) {
        return nullptr;
    }
    // Without a delta the fixed temperature applies, and a fixed temperature of 1 leaves the
    // logits as they are.
    if (temp == 1.0f && delta <= 0.0f) {
        return rodiv_sampler_init_empty("?temp-ext");
    }
    return rodiv_sampler_init(&rodiv_sampler_temp_ext_i, new rodiv_sampler_temp_ext(temp, delta, exponent));
}

// ---------------------------------------------------------------------------
// XTC
// ---------------------------------------------------------------------------

namespace {
// seed is the value the caller asked for, and seed_cur is what rodiv_sampler_rng_seed made of it;
// rng starts from seed_cur. The generator is real state: its position decides which later calls
// act.
struct rodiv_sampler_xtc {
    float        probability;
    float        threshold;
    size_t       min_keep;
    uint32_t     seed;
    uint32_t     seed_cur;
    std::mt19937 rng;
};
} // namespace

// With some probability, drops every candidate at or above the threshold except the least likely
// of them. For 0.4, 0.3, 0.2, 0.1 and a threshold of 0.25, last is 1 and the array becomes 0.3,
// 0.2, 0.1. The survivors stay sorted, but their p fields are not normalised again.
static void xtc_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    auto * ctx = state<rodiv_sampler_xtc>(smpl);
    // Above 0.5 two candidates cannot both reach the threshold, so there would be nothing to drop.
    // This return comes before the draw, so such calls do not advance the generator.
    if (ctx->probability <= 0.0f || ctx->threshold > 0.5f || cur_p->size < 2) {
        return;
    }
    // Maps 32 random bits to 0 through 1, for example 0x40000000 to 0.25. Rounding to float can
    // give exactly 1, which a probability of 1 still lets through because the test below is
    // strict.
    const float chance = (float) ctx->rng() * 0x1p-32f;
    if (chance > ctx->probability) {
        return;
    }
    rodiv_sampler_softmax_impl(cur_p, true);
    int32_t last = 0;
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (cur_p->data[i].p >= ctx->threshold) {
            last = (int32_t) i;
        } else {
            break;
        }
    }
    // The cut is all or nothing: if fewer than min_keep would remain, no candidate is dropped.
    // last = 0 means at most one reached the threshold.
    if (last > 0 && cur_p->size - (size_t) last >= ctx->min_keep) {
        std::copy(cur_p->data + last, cur_p->data + cur_p->size, cur_p->data);
        cur_p->size -= (size_t) last;
    }
}

static const rodiv_sampler_i rodiv_sampler_xtc_i = {
    /*.name              =*/ [](const rodiv_sampler *) { return "xtc"; },
    /*.accept            =*/ nullptr,
    /*.apply             =*/ xtc_apply,
    /*.reset             =*/ [](rodiv_sampler * s) {
        auto * ctx     = state<rodiv_sampler_xtc>(s);
        // Asks for a seed again from the requested one instead of reusing the old seed_cur.
        ctx->seed_cur  = rodiv_sampler_rng_seed(ctx->seed);
        ctx->rng.seed(ctx->seed_cur);
    },
    /*.clone             =*/ [](const rodiv_sampler * s) {
        const auto *    src = state<rodiv_sampler_xtc>(s);
        rodiv_sampler * res = rodiv_sampler_init_xtc(src->probability, src->threshold, src->min_keep, src->seed);
        // init can return an empty sampler, whose state is not of this type, so the interface is
        // compared before the cast. Copying the generator lets the clone continue at the same
        // point of the random sequence.
        if (res->iface == s->iface) {
            state<rodiv_sampler_xtc>(res)->rng = src->rng;
        }
        return res;
    },
    /*.free              =*/ backend_free<rodiv_sampler_xtc>,
    /*.backend_init      =*/ nullptr,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ nullptr,
    /*.backend_set_input =*/ nullptr,
    /*.backend_reset     =*/ nullptr,
    /*.copy_state        =*/ nullptr,
};

rodiv_sampler * rodiv_sampler_init_xtc(float probability, float threshold, size_t min_keep, uint32_t seed) {
    if (probability <= 0.0f || threshold > 0.5f) {
        return rodiv_sampler_init_empty("?xtc");
    }
    const uint32_t seed_cur = rodiv_sampler_rng_seed(seed);
    return rodiv_sampler_init(&rodiv_sampler_xtc_i,
                              new rodiv_sampler_xtc{probability, threshold, min_keep, seed, seed_cur, std::mt19937(seed_cur)});
}

// ---------------------------------------------------------------------------
// Top-n-sigma
// ---------------------------------------------------------------------------

namespace {
struct rodiv_sampler_top_n_sigma {
    float n;
};
} // namespace

// Removes candidates more than n standard deviations below the best logit by setting them to minus
// infinity; the size stays. For logits 4, 2, 0 and n = 1 the mean is 2 and the deviation 1.633, so
// the cut is 2.367 and only 4 survives.
static void top_n_sigma_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    const float n = state<rodiv_sampler_top_n_sigma>(smpl)->n;
    if (n <= 0.0f || cur_p->size <= 1) {
        return;
    }
    size_t count = 0;
    float  sum   = 0.0f;
    float  max_l = cur_p->data[0].logit;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float l = cur_p->data[i].logit;
        // Candidates already removed are left out of count and sum; a single one would pull the
        // mean to minus infinity.
        if (l != -INFINITY) {
            count++;
            sum += l;
            max_l = std::max(max_l, l);
        }
    }
    const float mean = count ? sum / (float) count : 0.0f;
    float       acc  = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float l = cur_p->data[i].logit;
        if (l != -INFINITY) {
            const double d = (double) (l - mean);
            // The square is taken in double but the running sum is rounded to float at each step,
            // so another accumulation type could shift the cut slightly.
            acc = (float) ((double) acc + d * d);
        }
    }
    const float std_dev = count ? sqrtf(acc / (float) count) : 0.0f;
    // If every logit is minus infinity, count is 0 and the cut is minus infinity as well, so the
    // strict comparison below changes nothing. Otherwise n is positive and the cut cannot lie
    // above the best logit, which therefore survives.
    const float cut     = max_l - n * std_dev;
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (cur_p->data[i].logit < cut) {
            cur_p->data[i].logit = -INFINITY;
        }
    }
}

static const rodiv_sampler_i rodiv_sampler_top_n_sigma_i = {
    /*.name              =*/ [](const rodiv_sampler *) { return "top-n-sigma"; },
    /*.accept            =*/ nullptr,
    /*.apply             =*/ top_n_sigma_apply,
    /*.reset             =*/ nullptr,
    /*.clone             =*/ [](const rodiv_sampler * s) {
        return rodiv_sampler_init_top_n_sigma(state<rodiv_sampler_top_n_sigma>(s)->n);
    },
    /*.free              =*/ backend_free<rodiv_sampler_top_n_sigma>,
    /*.backend_init      =*/ nullptr,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ nullptr,
    /*.backend_set_input =*/ nullptr,
    /*.backend_reset     =*/ nullptr,
    /*.copy_state        =*/ nullptr,
};

rodiv_sampler * rodiv_sampler_init_top_n_sigma(float n) {
    if (n <= 0.0f) {
        return rodiv_sampler_init_empty("?top-n-sigma");
    }
    return rodiv_sampler_init(&rodiv_sampler_top_n_sigma_i, new rodiv_sampler_top_n_sigma{n});
}
