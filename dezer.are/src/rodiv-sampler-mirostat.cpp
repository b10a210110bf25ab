// The samplers that pick the token themselves while steering the surprise
// of their picks over time: Mirostat (which estimates the slope of the
// distribution to choose how many candidates to keep), Mirostat 2 (which
// cuts at a surprise bound) and adaptive-p (which reshapes the logits so
// that the picks' probabilities follow a target on average). All three
// draw with rodiv_sample_dist from their own seeded generator.
#include "rodiv-impl.h"
#include "rodiv-sampler-impl.h"

#include <cmath>

// Turns one uniform draw into an index by walking the running sum of p / total, so the weights
// need not add up to 1. With weights 1, 1, 2 and u = 0.6 the sums are 0.25 and 0.5, neither
// exceeds u, and index 2 comes back. An empty array yields 0.
int32_t rodiv_sample_dist(const rodiv_token_data_array * cur_p, std::mt19937 & rng) {
    const size_t n = cur_p->size;
    // cumulative sums of the normalised weights; the last weight needs none
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) {
        total += (double) cur_p->data[i].p;
    }
    // The draw happens whatever n is, so even a row with a single candidate advances the
    // generator.
    const double u   = rodiv_sampler_canonical_draw(rng);
    double       cum = 0.0;
    for (size_t j = 0; j + 1 < n; ++j) {
        cum += (double) cur_p->data[j].p / total;
        if (u < cum) {
            return (int32_t) j;
        }
    }
    // The last candidate is the fallback: its own sum is never compared, so rounding that leaves
    // the sums just short of 1 cannot carry the index past the end.
    return n > 0 ? (int32_t) (n - 1) : 0;
}

// ---------------------------------------------------------------------------
// Mirostat and Mirostat 2
// ---------------------------------------------------------------------------

namespace {
// Settings and running state of the first variant. The init function fills it with a positional
// brace list, so the order of the fields matters there. seed is the value asked for, seed_cur the
// one that rodiv_sampler_rng_seed made of it and that the generator was started with.
struct rodiv_sampler_mirostat {
    int32_t      n_vocab;
    uint32_t     seed;
    uint32_t     seed_cur;
    float        tau;
    float        eta;
    int32_t      m;
    // The current surprise bound in bits. It starts at 2 * tau and is changed by each pick, so it
    // has to travel with the generator when a sampler is cloned.
    float        mu;
    std::mt19937 rng;
};

// Holds no vocabulary size and no count of candidates to examine, since the cut compares each
// surprise with mu directly. The names shared with rodiv_sampler_mirostat are what lets pick and
// mirostat_reset serve both types.
struct rodiv_sampler_mirostat_v2 {
    uint32_t     seed;
    uint32_t     seed_cur;
    float        tau;
    float        eta;
    float        mu;
    std::mt19937 rng;
};

// The surprise bound moves toward tau by the surprise of the pick.
template <typename T> void pick(T * ctx, rodiv_token_data_array * cur_p) {
    // The callers have just shortened the row, so p has to be normalised again over what is left.
    // The surprise measured below is therefore that of the pick among the kept candidates, not
    // within the full distribution.
    rodiv_sampler_softmax_impl(cur_p, true);
    const int32_t idx = rodiv_sample_dist(cur_p, ctx->rng);
    cur_p->selected   = idx;
    const float observed = -log2f(cur_p->data[idx].p);
    // A pick less surprising than tau raises the bound and a more surprising one lowers it. With
    // tau 5, eta 0.1 and mu 10, a pick of p = 0.25 has a surprise of 2 bits, so mu becomes 10 -
    // 0.1 * (2 - 5) = 10.3 and the next row may keep more candidates.
    ctx->mu = ctx->mu - ctx->eta * (observed - ctx->tau);
}

// Puts the sampler back to its starting bound and resolves the seed anew from the requested one,
// so seed_cur and the generator change together.
template <typename T> void mirostat_reset(rodiv_sampler * smpl) {
    auto * ctx    = state<T>(smpl);
    ctx->mu       = 2.0f * ctx->tau;
    ctx->seed_cur = rodiv_sampler_rng_seed(ctx->seed);
    ctx->rng.seed(ctx->seed_cur);
}
} // namespace

// Fits a power law to the head of the distribution, derives from its slope how many candidates
// match the bound mu, cuts the row to that count and lets pick draw. The cut keeps a prefix, so it
// relies on the candidates standing in descending order of probability.
static void mirostat_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    auto * ctx = state<rodiv_sampler_mirostat>(smpl);
    rodiv_sampler_softmax_impl(cur_p, true);
    float sum_ti_bi = 0.0f;
    float sum_ti_sq = 0.0f;
    // m candidates give m - 1 neighbouring ratios; a shorter row gives size - 1.
    for (size_t i = 0; i < size_t(ctx->m - 1) && i < cur_p->size - 1; ++i) {
        const float t_i = logf(float(i + 2) / float(i + 1));
        const float b_i = logf(cur_p->data[i].p / cur_p->data[i + 1].p);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    // Least-squares slope through the origin of log probability ratios against log rank ratios. If
    // p falls as 1 / rank^s, each b_i is s * t_i and the result is s. A row of one candidate has
    // no ratios, so this is 0 / 0 and the NaN test below keeps that one candidate.
    const float s_hat   = sum_ti_bi / sum_ti_sq;
    const float epsilon = s_hat - 1.0f;
    // With s_hat 2, mu 3 and a vocabulary of 100, epsilon is 1 and k = (8 / 0.99)^(1/2), about
    // 2.84, so 2 candidates stay. A slope of exactly 1, as from p = 0.4 and 0.2, makes epsilon 0
    // and the quotient 0 / 0, which ends up as a count of 1.
    const float k = powf((epsilon * powf(2.0f, ctx->mu)) / (1.0f - powf((float) ctx->n_vocab, -epsilon)), 1.0f / s_hat);
    // clamped while still a float: a k that is not a number or beyond the
    // 32-bit range would otherwise turn into an arbitrary count
    float keep_f = std::isnan(k) ? 1.0f : std::min(std::max(k, 1.0f), (float) cur_p->size);
    // The bound is applied again on integers because a large size may round up when converted to
    // float.
    size_t keep  = std::max<size_t>(1, std::min<size_t>((size_t) keep_f, cur_p->size));
    cur_p->size  = keep;
    pick(ctx, cur_p);
}

// Keeps the candidates up to the first one whose surprise exceeds mu. With mu 3 a probability of
// 0.125 is still kept and anything below it is cut. Stopping at the first hit is only right for a
// row in descending order of probability.
static void mirostat_v2_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    auto * ctx = state<rodiv_sampler_mirostat_v2>(smpl);
    rodiv_sampler_softmax_impl(cur_p, true);
    size_t keep = cur_p->size;
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (-log2f(cur_p->data[i].p) > ctx->mu) {
            keep = i;
            break;
        }
    }
    // When even the top candidate is more surprising than mu, it is kept anyway, so that pick has
    // something to draw.
    cur_p->size = keep == 0 ? 1 : keep;
    pick(ctx, cur_p);
}

// A const object at namespace scope has internal linkage unless it was declared extern first;
// these declarations make both tables visible to other translation units.
extern const rodiv_sampler_i rodiv_sampler_mirostat_i;
extern const rodiv_sampler_i rodiv_sampler_mirostat_v2_i;

// There is no accept hook because pick already updates mu during apply. The bound thus follows
// what was drawn here, whether or not that token is accepted later.
const rodiv_sampler_i rodiv_sampler_mirostat_i = {
    /*.name              =*/ [](const rodiv_sampler *) { return "mirostat"; },
    /*.accept            =*/ nullptr,
    /*.apply             =*/ mirostat_apply,
    /*.reset             =*/ mirostat_reset<rodiv_sampler_mirostat>,
    /*.clone             =*/ [](const rodiv_sampler * s) {
        const auto *    src = state<rodiv_sampler_mirostat>(s);
        rodiv_sampler * res = rodiv_sampler_init_mirostat(src->n_vocab, src->seed, src->tau, src->eta, src->m);
        // The init function starts a fresh run, so the bound and the generator are overwritten to
        // let the clone continue from where the source stands.
        state<rodiv_sampler_mirostat>(res)->mu  = src->mu;
        state<rodiv_sampler_mirostat>(res)->rng = src->rng;
        return res;
    },
    /*.free              =*/ backend_free<rodiv_sampler_mirostat>,
    /*.backend_init      =*/ nullptr,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ nullptr,
    /*.backend_set_input =*/ nullptr,
    /*.backend_reset     =*/ nullptr,
    /*.copy_state        =*/ nullptr,
};

const rodiv_sampler_i rodiv_sampler_mirostat_v2_i = {
    /*.name              =*/ [](const rodiv_sampler *) { return "mirostat-v2"; },
    /*.accept            =*/ nullptr,
    /*.apply             =*/ mirostat_v2_apply,
    /*.reset             =*/ mirostat_reset<rodiv_sampler_mirostat_v2>,
    /*.clone             =*/ [](const rodiv_sampler * s) {
        const auto *    src = state<rodiv_sampler_mirostat_v2>(s);
        rodiv_sampler * res = rodiv_sampler_init_mirostat_v2(src->seed, src->tau, src->eta);
        state<rodiv_sampler_mirostat_v2>(res)->mu  = src->mu;
        state<rodiv_sampler_mirostat_v2>(res)->rng = src->rng;
        return res;
    },
    /*.free              =*/ backend_free<rodiv_sampler_mirostat_v2>,
    /*.backend_init      =*/ nullptr,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ nullptr,
    /*.backend_set_input =*/ nullptr,
    /*.backend_reset     =*/ nullptr,
    /*.copy_state        =*/ nullptr,
};

// Returns null, before anything is allocated, when tau or eta fails its check. The generator is
// seeded from the resolved seed_cur, not from seed.
rodiv_sampler * rodiv_sampler_init_mirostat(int32_t n_vocab, uint32_t seed, float tau, float eta, int32_t m) {
    if (!rodiv_sampler_finite_ok("mirostat", "tau", tau) || !rodiv_sampler_finite_ok("mirostat", "eta", eta)) {
        return nullptr;
    }
    const uint32_t seed_cur = rodiv_sampler_rng_seed(seed);
    return rodiv_sampler_init(&rodiv_sampler_mirostat_i, new rodiv_sampler_mirostat{
                                                             n_vocab, seed, seed_cur, tau, eta, m, 2.0f * tau,
                                                             std::mt19937(seed_cur)});
}

rodiv_sampler * rodiv_sampler_init_mirostat_v2(uint32_t seed, float tau, float eta) {
    if (!rodiv_sampler_finite_ok("mirostat-v2", "tau", tau) || !rodiv_sampler_finite_ok("mirostat-v2", "eta", eta)) {
        return nullptr;
    }
    const uint32_t seed_cur = rodiv_sampler_rng_seed(seed);
    return rodiv_sampler_init(&rodiv_sampler_mirostat_v2_i,
                              new rodiv_sampler_mirostat_v2{seed, seed_cur, tau, eta, 2.0f * tau, std::mt19937(seed_cur)});
}

// The interface address tells the two state types apart. Whatever is not the first variant is read
// as the second, so callers must pass a sampler of one of these two kinds.
uint32_t rodiv_sampler_mirostat_seed(const rodiv_sampler * smpl) {
    if (smpl->iface == &rodiv_sampler_mirostat_i) {
        return state<rodiv_sampler_mirostat>(smpl)->seed_cur;
    }
    return state<rodiv_sampler_mirostat_v2>(smpl)->seed_cur;
}

// ---------------------------------------------------------------------------
// Adaptive-p
// ---------------------------------------------------------------------------

namespace {
// Tracks a decaying average of the probabilities of accepted picks as weighted_sum / total_weight.
// apply records a pick as pending, and only accept moves it into the average.
struct rodiv_sampler_adaptive_p {
    float              target;
    float              decay;
    uint32_t           seed;
    uint32_t           seed_cur;
    std::mt19937       rng;
    float              weighted_sum;
    float              total_weight;
    std::vector<float> saved_probs;
    rodiv_token        pending_token_id  = RODIV_TOKEN_NULL;
    int32_t            pending_token_idx = -1;

    void restart() {
        // Starts as if an endless history had hit the target exactly. With target 0.5 and decay
        // 0.9 the sums are 5 and 10, so the average is 0.5 and the first row aims at the plain
        // target. The division needs a decay below 1, which the init function enforces by
        // clamping.
        weighted_sum      = target / (1.0f - decay);
        total_weight      = 1.0f / (1.0f - decay);
        pending_token_id  = RODIV_TOKEN_NULL;
        pending_token_idx = -1;
        seed_cur          = rodiv_sampler_rng_seed(seed);
        rng.seed(seed_cur);
    }
};
} // namespace

static void adaptive_p_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    auto * ctx = state<rodiv_sampler_adaptive_p>(smpl);
    rodiv_sampler_softmax_impl(cur_p, false);
    // A negative target turns the steering off: a plain draw, with no pending pick, so accept
    // leaves the average alone.
    if (ctx->target < 0.0f) {
        cur_p->selected = rodiv_sample_dist(cur_p, ctx->rng);
        return;
    }
    // The average must follow the probabilities as they were before the reshaping, and the second
    // softmax overwrites p, so they are saved first. The pending index points into this copy,
    // which is why the row must keep its order until the draw.
    ctx->saved_probs.resize(cur_p->size);
    for (size_t i = 0; i < cur_p->size; ++i) {
        ctx->saved_probs[i] = cur_p->data[i].p;
    }
    float t = std::min(std::max(ctx->target, 0.0f), 1.0f);
    if (ctx->total_weight != 0.0f) {
        // Mirrors the average around the target to make up for past picks: with target 0.5 and an
        // average of 0.6 the next row aims at 0.4.
        t = 2.0f * t - ctx->weighted_sum / ctx->total_weight;
    }
    t = std::min(std::max(t, 0.0f), 1.0f);
    // a peak of 5 where p equals the adapted target, falling off on both
    // sides over a width of 0.3 with sharpness 10
    constexpr float inv_width = (float) (1.0 / 0.3);
    for (size_t i = 0; i < cur_p->size; ++i) {
        // A candidate that was ruled out must stay so; the formula would give it a finite logit,
        // even the peak value when t is 0.
        if (cur_p->data[i].logit == -INFINITY) {
            continue;
        }
        const float d = fabsf((cur_p->data[i].p - t) * inv_width);
        // Quadratic close to the target and nearly linear far from it. With t = 0.5 and p = 0.2, d
        // is 1 and the logit is -10 / 2 + 5 = 0.
        cur_p->data[i].logit = (d * -10.0f) * d / (d + 1.0f) + 5.0f;
    }
    rodiv_sampler_softmax_impl(cur_p, false);
    const int32_t idx      = rodiv_sample_dist(cur_p, ctx->rng);
    cur_p->selected        = idx;
    ctx->pending_token_id  = cur_p->data[idx].id;
    ctx->pending_token_idx = idx;
}

static void adaptive_p_accept(rodiv_sampler * smpl, rodiv_token token) {
    auto * ctx = state<rodiv_sampler_adaptive_p>(smpl);
    // A token other than the pending one leaves the average unchanged. A null token equals the
    // cleared pending id, and the first assertion catches that case.
    if (token == ctx->pending_token_id) {
        DADE_ASSERT(ctx->pending_token_id != RODIV_TOKEN_NULL);
        DADE_ASSERT(ctx->pending_token_idx != -1);
        DADE_ASSERT((size_t) ctx->pending_token_idx < ctx->saved_probs.size());
        // With sums 5 and 10, decay 0.9 and a saved probability of 0.8, they become 5.3 and 10:
        // the average rises to 0.53 and, for a target of 0.5, the next row aims at 0.47.
        ctx->weighted_sum = ctx->saved_probs[ctx->pending_token_idx] + ctx->decay * ctx->weighted_sum;
        ctx->total_weight = 1.0f + ctx->decay * ctx->total_weight;
    }
    // Cleared in both cases, so one pick cannot be counted twice.
    ctx->pending_token_id  = RODIV_TOKEN_NULL;
    ctx->pending_token_idx = -1;
}

// The init function restarts the new sampler, so the running sums, the pending pick and the
// generator are copied over it afterwards. The decay was clamped already and passes through
// unchanged.
static rodiv_sampler * adaptive_p_clone(const rodiv_sampler * smpl) {
    const auto *    src = state<rodiv_sampler_adaptive_p>(smpl);
    rodiv_sampler * res = rodiv_sampler_init_adaptive_p(src->target, src->decay, src->seed);
    auto *          dst = state<rodiv_sampler_adaptive_p>(res);
    dst->weighted_sum      = src->weighted_sum;
    dst->total_weight      = src->total_weight;
    // the pending pick indexes the saved probabilities: they go with it
    dst->saved_probs       = src->saved_probs;
    dst->pending_token_id  = src->pending_token_id;
    dst->pending_token_idx = src->pending_token_idx;
    dst->rng               = src->rng;
    return res;
}

static const rodiv_sampler_i rodiv_sampler_adaptive_p_i = {
    /*.name              =*/ [](const rodiv_sampler *) { return "adaptive-p"; },
    /*.accept            =*/ adaptive_p_accept,
    /*.apply             =*/ adaptive_p_apply,
    /*.reset             =*/ [](rodiv_sampler * s) { state<rodiv_sampler_adaptive_p>(s)->restart(); },
    /*.clone             =*/ adaptive_p_clone,
    /*.free              =*/ backend_free<rodiv_sampler_adaptive_p>,
    /*.backend_init      =*/ nullptr,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ nullptr,
    /*.backend_set_input =*/ nullptr,
    /*.backend_reset     =*/ nullptr,
    /*.copy_state        =*/ nullptr,
};

rodiv_sampler * rodiv_sampler_init_adaptive_p(float target, float decay, uint32_t seed) {
    if (!rodiv_sampler_finite_ok("adaptive-p", "target", target) ||
        !rodiv_sampler_finite_ok("adaptive-p", "decay", decay)) {
        return nullptr;
    }
    auto * ctx   = new rodiv_sampler_adaptive_p;
    ctx->target  = target;
    // Clamped before restart divides by 1 - decay; 0.99 limits the starting total weight to about
    // 100.
    ctx->decay   = std::min(std::max(decay, 0.0f), 0.99f);
    ctx->seed    = seed;
    // Reads target, decay and seed, so it has to come after they are set.
    ctx->restart();
    return rodiv_sampler_init(&rodiv_sampler_adaptive_p_i, ctx);
}
