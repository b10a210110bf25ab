// The sampler objects, chains and the three basic samplers (greedy, dist,
// top-k) with their host and device forms. A chain runs on the host the
// samplers after its leading device run; dist draws from a Mersenne Twister
// stream so that a seed reproduces a generation on every machine.
#include "rodiv-sampler.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "rodiv-impl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdint>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

// ---------------------------------------------------------------------------
// Generic sampler functions
// ---------------------------------------------------------------------------

rodiv_sampler_chain_params rodiv_sampler_chain_default_params(void) {
    return rodiv_sampler_chain_params{/*no_perf =*/ true};
}

rodiv_sampler * rodiv_sampler_init(const rodiv_sampler_i * iface, void * ctx) {
    return new rodiv_sampler{iface, ctx};
}

const char * rodiv_sampler_name(const rodiv_sampler * smpl) {
    if (!smpl->iface) {
        return "(null)";
    }
    return smpl->iface->name(smpl);
}

void rodiv_sampler_accept(rodiv_sampler * smpl, rodiv_token token) {
    if (smpl && smpl->iface->accept) {
        smpl->iface->accept(smpl, token);
    }
}

void rodiv_sampler_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    if (!smpl) {
        return;
    }
    DADE_ASSERT(smpl->iface->apply);
    smpl->iface->apply(smpl, cur_p);
}

void rodiv_sampler_reset(rodiv_sampler * smpl) {
    if (smpl && smpl->iface->reset) {
        smpl->iface->reset(smpl);
    }
}

rodiv_sampler * rodiv_sampler_clone(const rodiv_sampler * smpl) {
    if (!smpl) {
        return nullptr;
    }
    if (smpl->iface->clone) {
        return smpl->iface->clone(smpl);
    }
    if (smpl->ctx == nullptr) {
        return rodiv_sampler_init(smpl->iface, nullptr);
    }
    DADE_ABORT("the sampler does not support cloning");
}

void rodiv_sampler_free(rodiv_sampler * smpl) {
    if (!smpl) {
        return;
    }
    if (smpl->iface->free) {
        smpl->iface->free(smpl);
    }
    delete smpl;
}

void rodiv_sampler_copy(const rodiv_sampler * src, rodiv_sampler * dst) {
    if (src == dst || !src || !dst) {
        return;
    }
    if (src->iface != dst->iface) {
        DADE_ABORT("rodiv_sampler_copy: cannot copy between different sampler types");
    }
    if (src->iface->copy_state) {
        src->iface->copy_state(src, dst);
        return;
    }
    rodiv_sampler * clone = rodiv_sampler_clone(src);
    if (dst->iface->free) {
        dst->iface->free(dst);
    }
    dst->ctx = clone->ctx;
    delete clone;
}

// ---------------------------------------------------------------------------
// Seeds
// ---------------------------------------------------------------------------

static uint32_t get_rng_seed(uint32_t seed) {
    if (seed != RODIV_SEED_RANDOM) {
        return seed;
    }
    // a random device without entropy would give the same seed every run
    static const bool has_entropy = [] {
        std::random_device rd("/dev/urandom");
        return rd.entropy() != 0;
    }();
    if (!has_entropy) {
        return (uint32_t) std::chrono::system_clock::now().time_since_epoch().count();
    }
    std::random_device rd("/dev/urandom");
    return rd();
}

// ---------------------------------------------------------------------------
// Device-capable samplers: the common part
// ---------------------------------------------------------------------------

namespace {

struct rodiv_sampler_backend {
    explicit rodiv_sampler_backend(const char * n) : name(n) {}

    const char * get_name() {
        if (!is_init) {
            return name.c_str();
        }
        display_name = (support ? "+" : "-") + name;
        return display_name.c_str();
    }

    bool init(rodiv_sampler * smpl, dade_backend_buffer_type_t buft) {
        const bool res = rodiv_sampler_backend_support(smpl, buft);
        DADE_ASSERT(this->is_init == false);
        is_init = true;
        support = res;
        return res;
    }

    std::string name;
    std::string display_name;
    bool        is_init = false;
    bool        support = false;
};

struct rodiv_sampler_backend_probe {
    dade_context * ctx   = nullptr;
    dade_cgraph *  graph = nullptr;
    ~rodiv_sampler_backend_probe() { dade_free(ctx); }
};

// The graph one call of backend_apply builds on a vocabulary-sized row; it
// is never computed, only counted and checked against a device.
void rodiv_sampler_backend_probe_graph(rodiv_sampler * smpl, bool with_candidates, rodiv_sampler_backend_probe & probe) {
    constexpr size_t n_max = 2048;
    constexpr int64_t n_probe = 131072;
    dade_init_params params = {dade_tensor_overhead() * n_max + dade_graph_overhead_custom(n_max, false), nullptr, true};
    probe.ctx = dade_init(params);
    if (!probe.ctx) {
        throw std::runtime_error("failed to create dade context");
    }
    probe.graph = dade_new_graph_custom(probe.ctx, n_max, false);
    rodiv_sampler_data data;
    data.logits = dade_new_tensor_1d(probe.ctx, DADE_TYPE_F32, n_probe);
    if (with_candidates) {
        data.candidates = dade_new_tensor_1d(probe.ctx, DADE_TYPE_I32, n_probe);
    }
    if (smpl->iface->backend_reset) {
        smpl->iface->backend_reset(smpl);
    }
    smpl->iface->backend_apply(smpl, probe.ctx, probe.graph, &data);
    for (dade_tensor * t : {data.logits, data.probs, data.sampled, data.candidates}) {
        if (t) {
            dade_build_forward_expand(probe.graph, t);
        }
    }
    if (smpl->iface->backend_reset) {
        smpl->iface->backend_reset(smpl);
    }
}

template <typename T> T * state(const rodiv_sampler * smpl) {
    return static_cast<T *>(smpl->ctx);
}

template <typename T> const char * backend_get_name(const rodiv_sampler * smpl) {
    return state<T>(smpl)->get_name();
}

template <typename T> bool backend_init_common(rodiv_sampler * smpl, dade_backend_buffer_type_t buft, uint32_t) {
    return state<T>(smpl)->init(smpl, buft);
}

template <typename T> void backend_free(rodiv_sampler * smpl) {
    delete state<T>(smpl);
}

void copy_state_nothing(const rodiv_sampler *, rodiv_sampler *) {}

// The logits row as one dimension.
dade_tensor * logits_1d(dade_context * ctx, rodiv_sampler_data * data) {
    return dade_reshape_1d(ctx, data->logits, dade_nelements(data->logits));
}

// The token at idx: through the candidate ids when there are some.
dade_tensor * map_token(dade_context * ctx, rodiv_sampler_data * data, dade_tensor * idx, const char * name) {
    if (!data->candidates) {
        return idx;
    }
    const int64_t n = dade_nelements(data->candidates);
    dade_tensor * rows = dade_reshape_2d(ctx, data->candidates, 1, n);
    return dade_set_name(dade_get_rows(ctx, rows, idx), name);
}

} // namespace

bool rodiv_sampler_backend_support(rodiv_sampler * smpl, dade_backend_buffer_type_t buft) {
    dade_backend_dev_t device = dade_backend_buft_get_device(buft);
    if (!device) {
        return true;
    }
    rodiv_sampler_backend_probe probe;
    rodiv_sampler_backend_probe_graph(smpl, true, probe);
    const int n = dade_graph_n_nodes(probe.graph);
    for (int i = 0; i < n; ++i) {
        dade_tensor * node = dade_graph_node(probe.graph, i);
        if (!dade_backend_dev_supports_op(device, node)) {
            RODIV_LOG_WARN("%s: device '%s' does not have support for op %s needed for sampler '%s'\n",
                           "rodiv_sampler_backend_support", dade_backend_dev_name(device), dade_op_name(node->op),
                           rodiv_sampler_name(smpl));
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The chain
// ---------------------------------------------------------------------------

namespace {

struct rodiv_sampler_chain {
    struct info {
        bool            is_backend = false;
        rodiv_sampler * ptr        = nullptr;
    };

    rodiv_sampler_chain_params    params;
    bool                          is_init = false;
    int32_t                       n_nodes = 0;
    uint64_t                      owner   = 0;  // the context that prepared it, when one did
    std::vector<info>             samplers;
    std::vector<rodiv_token_data> cur;
    int64_t                       t_sample_us = 0;
    int32_t                       n_sample    = 0;
};

} // namespace

extern const rodiv_sampler_i rodiv_sampler_chain_i;
extern const rodiv_sampler_i rodiv_sampler_dist_i;

static rodiv_sampler_chain * as_chain(const rodiv_sampler * smpl) {
    return static_cast<rodiv_sampler_chain *>(smpl->ctx);
}

static void chain_accept(rodiv_sampler * smpl, rodiv_token token) {
    auto * chain = as_chain(smpl);
    {
        time_meas tm(chain->t_sample_us, chain->params.no_perf);
        for (auto & s : chain->samplers) {
            rodiv_sampler_accept(s.ptr, token);
        }
    }
    chain->n_sample++;
}

// skip_device: pass over the leading device samplers, which already ran in
// the graph for this row.
static void chain_apply_rows(rodiv_sampler * smpl, rodiv_token_data_array * cur_p, bool skip_device) {
    auto * chain = as_chain(smpl);
    time_meas tm(chain->t_sample_us, chain->params.no_perf);
    bool skip = skip_device && chain->is_init;
    for (auto & s : chain->samplers) {
        if (skip && s.is_backend) {
            continue; // already ran inside the compute graph
        }
        skip = false;
        if (s.ptr->iface->apply) {
            s.ptr->iface->apply(s.ptr, cur_p);
        }
    }
}

static void chain_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    chain_apply_rows(smpl, cur_p, true);
}

static void chain_reset(rodiv_sampler * smpl) {
    for (auto & s : as_chain(smpl)->samplers) {
        rodiv_sampler_reset(s.ptr);
    }
}

static rodiv_sampler * chain_clone(const rodiv_sampler * smpl) {
    const auto * src = as_chain(smpl);
    rodiv_sampler * res = rodiv_sampler_chain_init(src->params);
    for (const auto & s : src->samplers) {
        as_chain(res)->samplers.push_back({false, rodiv_sampler_clone(s.ptr)});
    }
    return res;
}

static void chain_free(rodiv_sampler * smpl) {
    auto * chain = as_chain(smpl);
    for (auto & s : chain->samplers) {
        rodiv_sampler_free(s.ptr);
    }
    delete chain;
}

static bool chain_backend_init(rodiv_sampler * smpl, dade_backend_buffer_type_t buft, uint32_t n_outputs_max_per_seq) {
    auto * chain = as_chain(smpl);
    DADE_ASSERT(!chain->is_init && "rodiv_sampler_chain_backend_init() called twice");
    chain->is_init = true;
    bool all = true;
    for (auto & s : chain->samplers) {
        if (all) {
            s.is_backend = s.ptr->iface->backend_init && s.ptr->iface->backend_init(s.ptr, buft, n_outputs_max_per_seq);
            all = s.is_backend;
        } else {
            s.is_backend = false;
        }
    }
    rodiv_sampler_backend_probe probe;
    rodiv_sampler_backend_probe_graph(smpl, false, probe);
    int n_tensors = 0;
    for (dade_tensor * t = dade_get_first_tensor(probe.ctx); t; t = dade_get_next_tensor(probe.ctx, t)) {
        n_tensors++;
    }
    chain->n_nodes = std::max(n_tensors, dade_graph_n_nodes(probe.graph));
    return all;
}

// Calls fn on every sampler of the leading device run, in order.
template <typename F> static void chain_for_device_run(rodiv_sampler_chain * chain, F fn) {
    for (auto & s : chain->samplers) {
        if (!s.is_backend) {
            break;
        }
        fn(s.ptr);
    }
}

static void chain_backend_accept(rodiv_sampler * smpl, dade_context * ctx, dade_cgraph * gf, dade_tensor * token) {
    chain_for_device_run(as_chain(smpl), [&](rodiv_sampler * s) {
        if (s->iface->backend_accept) {
            s->iface->backend_accept(s, ctx, gf, token);
        }
    });
}

static void chain_backend_apply(rodiv_sampler * smpl, dade_context * ctx, dade_cgraph * gf, rodiv_sampler_data * data) {
    auto * chain = as_chain(smpl);
    DADE_ASSERT(chain->is_init && "rodiv_sampler_chain_backend_init() not called");
    chain_for_device_run(chain, [&](rodiv_sampler * s) {
        if (s->iface->backend_apply) {
            s->iface->backend_apply(s, ctx, gf, data);
        }
    });
}

static void chain_backend_set_input(rodiv_sampler * smpl) {
    chain_for_device_run(as_chain(smpl), [](rodiv_sampler * s) {
        if (s->iface->backend_set_input) {
            s->iface->backend_set_input(s);
        }
    });
}

static void chain_backend_reset(rodiv_sampler * smpl) {
    chain_for_device_run(as_chain(smpl), [](rodiv_sampler * s) {
        if (s->iface->backend_reset) {
            s->iface->backend_reset(s);
        }
    });
}

static void chain_copy_state(const rodiv_sampler * src, rodiv_sampler * dst) {
    const auto * src_chain = as_chain(src);
    auto *       dst_chain = as_chain(dst);
    DADE_ASSERT(src_chain->samplers.size() == dst_chain->samplers.size());
    for (size_t i = 0; i < src_chain->samplers.size(); ++i) {
        rodiv_sampler_copy(src_chain->samplers[i].ptr, dst_chain->samplers[i].ptr);
    }
    dst_chain->params      = src_chain->params;
    dst_chain->cur         = src_chain->cur;
    dst_chain->t_sample_us = src_chain->t_sample_us;
    dst_chain->n_sample    = src_chain->n_sample;
}

const rodiv_sampler_i rodiv_sampler_chain_i = {
    /*.name              =*/ [](const rodiv_sampler *) { return "chain"; },
    /*.accept            =*/ chain_accept,
    /*.apply             =*/ chain_apply,
    /*.reset             =*/ chain_reset,
    /*.clone             =*/ chain_clone,
    /*.free              =*/ chain_free,
    /*.backend_init      =*/ chain_backend_init,
    /*.backend_accept    =*/ chain_backend_accept,
    /*.backend_apply     =*/ chain_backend_apply,
    /*.backend_set_input =*/ chain_backend_set_input,
    /*.backend_reset     =*/ chain_backend_reset,
    /*.copy_state        =*/ chain_copy_state,
};

rodiv_sampler * rodiv_sampler_chain_init(rodiv_sampler_chain_params params) {
    auto * chain = new rodiv_sampler_chain;
    chain->params = params;
    return rodiv_sampler_init(&rodiv_sampler_chain_i, chain);
}

void rodiv_sampler_chain_add(rodiv_sampler * chain, rodiv_sampler * smpl) {
    if (!smpl) {
        // a null entry would stop apply and the device operations later
        RODIV_LOG_ERROR("%s: refusing a null sampler\n", __func__);
        return;
    }
    as_chain(chain)->samplers.push_back({false, smpl});
}

rodiv_sampler * rodiv_sampler_chain_get(rodiv_sampler * chain, int32_t i) {
    if (!chain || chain->iface != &rodiv_sampler_chain_i) {
        return nullptr;
    }
    if (i == -1) {
        return chain;
    }
    auto * p = as_chain(chain);
    if (i < 0 || (size_t) i >= p->samplers.size()) {
        return nullptr;
    }
    return p->samplers[i].ptr;
}

rodiv_sampler * rodiv_sampler_chain_remove(rodiv_sampler * chain, int32_t i) {
    auto * p = as_chain(chain);
    if (i < 0 || (size_t) i >= p->samplers.size()) {
        return nullptr;
    }
    rodiv_sampler * res = p->samplers[i].ptr;
    p->samplers.erase(p->samplers.begin() + i);
    return res;
}

int rodiv_sampler_chain_n(const rodiv_sampler * chain) {
    return (int) as_chain(chain)->samplers.size();
}

uint64_t rodiv_sampler_chain_owner(const rodiv_sampler * chain) {
    if (!chain || chain->iface != &rodiv_sampler_chain_i || !as_chain(chain)->is_init) {
        return 0;
    }
    return as_chain(chain)->owner != 0 ? as_chain(chain)->owner : UINT64_MAX;
}

void rodiv_sampler_chain_set_owner(rodiv_sampler * chain, uint64_t owner) {
    if (chain && chain->iface == &rodiv_sampler_chain_i) {
        as_chain(chain)->owner = owner;
    }
}

static const rodiv_sampler_chain * perf_chain(const rodiv_sampler * chain, const char * fn) {
    if (!chain || chain->iface != &rodiv_sampler_chain_i) {
        DADE_ABORT("%s: invalid sampler passed - requires a sampler created with rodiv_sampler_chain_init()\n", fn);
    }
    return as_chain(chain);
}

rodiv_perf_sampler_data rodiv_perf_sampler(const rodiv_sampler * chain) {
    const auto * p = perf_chain(chain, "rodiv_perf_sampler");
    return {1e-3 * (double) p->t_sample_us, std::max(0, p->n_sample)};
}

void rodiv_perf_sampler_print(const rodiv_sampler * chain) {
    const rodiv_perf_sampler_data data = rodiv_perf_sampler(chain);
    RODIV_LOG_INFO("%s:    samplers time = %10.2f ms / %5d runs\n", "rodiv_perf_sampler_print", data.t_sample_ms,
                   data.n_sample);
}

void rodiv_perf_sampler_reset(rodiv_sampler * chain) {
    perf_chain(chain, "rodiv_perf_sampler_reset");
    as_chain(chain)->t_sample_us = 0;
    as_chain(chain)->n_sample    = 0;
}

// ---------------------------------------------------------------------------
// Sampling one output
// ---------------------------------------------------------------------------

static bool has_finite_logit(const rodiv_token_data_array & cur_p) {
    for (size_t i = 0; i < cur_p.size; ++i) {
        if (std::isfinite(cur_p.data[i].logit)) {
            return true;
        }
    }
    return false;
}

rodiv_token rodiv_sampler_sample(rodiv_sampler * smpl, rodiv_context * lctx, int32_t idx) {
    const rodiv_token   sampled_token  = rodiv_get_sampled_token_ith(lctx, idx);
    const float *       sampled_probs  = rodiv_get_sampled_probs_ith(lctx, idx);
    const float *       sampled_logits = rodiv_get_sampled_logits_ith(lctx, idx);
    const rodiv_token * sampled_ids    = rodiv_get_sampled_candidates_ith(lctx, idx);

    if (sampled_token != RODIV_TOKEN_NULL) {
        RODIV_LOG_DEBUG("%s: Backend sampler selected token for idx %d. Skipping CPU samplers\n",
                        "rodiv_sampler_sample", idx);
        rodiv_sampler_accept(smpl, sampled_token);
        return sampled_token;
    }

    const int32_t n_vocab = rodiv_vocab_n_tokens(rodiv_model_get_vocab(rodiv_get_model(lctx)));
    std::vector<rodiv_token_data>   local;
    std::vector<rodiv_token_data> & cur = smpl->iface == &rodiv_sampler_chain_i ? as_chain(smpl)->cur : local;
    bool                            raw_row = false;

    if (sampled_probs) {
        const uint32_t n = rodiv_get_sampled_probs_count_ith(lctx, idx);
        cur.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            cur[i] = {sampled_ids[i], sampled_logits[i], sampled_probs[i]};
        }
    } else if (sampled_logits) {
        const uint32_t n = rodiv_get_sampled_logits_count_ith(lctx, idx);
        cur.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            cur[i] = {sampled_ids[i], sampled_logits[i], 0.0f};
        }
    } else {
        raw_row = true;
        const float * logits = rodiv_get_logits_ith(lctx, idx);
        DADE_ASSERT(logits != nullptr);
        cur.resize(n_vocab);
        for (rodiv_token i = 0; i < n_vocab; ++i) {
            cur[i] = {i, logits[i], 0.0f};
        }
    }

    rodiv_token_data_array cur_p = {cur.data(), cur.size(), -1, false};
    if (raw_row && smpl->iface == &rodiv_sampler_chain_i) {
        // No device part ran for a raw logits row (the chain is prepared for
        // another context, or not registered here): the whole chain runs.
        chain_apply_rows(smpl, &cur_p, false);
    } else {
        rodiv_sampler_apply(smpl, &cur_p);
    }
    if (cur_p.selected == -1 && cur_p.size > 0 && !has_finite_logit(cur_p)) {
        // a row whose every candidate was removed leaves nothing to choose
        RODIV_LOG_ERROR("%s: no candidate was selected for idx %d\n", "rodiv_sampler_sample", idx);
        return RODIV_TOKEN_NULL;
    }
    DADE_ASSERT(cur_p.selected >= 0 && cur_p.selected < (int32_t) cur_p.size);
    const rodiv_token token = cur_p.data[cur_p.selected].id;
    rodiv_sampler_accept(smpl, token);
    return token;
}

// ---------------------------------------------------------------------------
// Candidate sorting
// ---------------------------------------------------------------------------

// Descending by logit; NaN after everything, so the order stays strict weak.
static bool logit_greater(const rodiv_token_data & a, const rodiv_token_data & b) {
    return a.logit > b.logit || (!std::isnan(a.logit) && std::isnan(b.logit));
}

int rodiv_sampler_logit_bucket(float logit) {
    constexpr float bucket_scale = 128.0f / 20.0f;
    constexpr float bucket_inter = 10.0f * bucket_scale;
    const float v = bucket_scale * logit + bucket_inter;
    // clamped in float: -inf, NaN and huge logits never reach the conversion
    if (!(v >= 0.0f)) {
        return 0;
    }
    if (v >= 127.0f) {
        return 127;
    }
    return (int) v;
}

void rodiv_token_data_array_partial_sort(const rodiv_token_data_array * cur_p, size_t npartial,
                                         std::vector<rodiv_token_data> & out) {
    constexpr int n_buckets = 128;
    std::vector<int> bucket_idx(cur_p->size);
    std::vector<size_t> histo(n_buckets, 0);
    for (size_t i = 0; i < cur_p->size; ++i) {
        const int ib = rodiv_sampler_logit_bucket(cur_p->data[i].logit);
        bucket_idx[i] = ib;
        histo[ib]++;
    }
    size_t nhave = 0;
    int    ib    = n_buckets - 1;
    for (; ib >= 0; --ib) {
        nhave += histo[ib];
        if (nhave >= npartial) {
            break;
        }
    }
    ib = std::max(ib, 0);
    out.resize(nhave);
    // start of each bucket's range in out, from bucket 127 down
    std::vector<size_t> start(n_buckets, 0);
    size_t pos = 0;
    for (int j = n_buckets - 1; j >= ib; --j) {
        start[j] = pos;
        pos += histo[j];
    }
    std::vector<size_t> fill = start;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const int j = bucket_idx[i];
        if (j >= ib) {
            out[fill[j]++] = cur_p->data[i];
        }
    }
    size_t above = 0;
    for (int j = n_buckets - 1; j > ib; --j) {
        std::sort(out.begin() + start[j], out.begin() + start[j] + histo[j], logit_greater);
        above += histo[j];
    }
    if (npartial > above) {
        auto first = out.begin() + start[ib];
        std::partial_sort(first, first + (npartial - above), first + histo[ib], logit_greater);
    }
}

void rodiv_token_data_array_partial_sort_inplace(rodiv_token_data_array * cur_p, size_t npartial) {
    DADE_ASSERT(npartial <= cur_p->size);
    if (npartial <= 128) {
        std::partial_sort(cur_p->data, cur_p->data + npartial, cur_p->data + cur_p->size, logit_greater);
    } else {
        std::vector<rodiv_token_data> tmp;
        rodiv_token_data_array_partial_sort(cur_p, npartial, tmp);
        std::copy(tmp.begin(), tmp.begin() + npartial, cur_p->data);
    }
    cur_p->size   = npartial;
    cur_p->sorted = true;
}

// ---------------------------------------------------------------------------
// The empty sampler
// ---------------------------------------------------------------------------

namespace {
struct rodiv_sampler_empty {
    std::string name;
};
}

static const rodiv_sampler_i rodiv_sampler_empty_i = {
    /*.name              =*/ [](const rodiv_sampler * s) { return state<rodiv_sampler_empty>(s)->name.c_str(); },
    /*.accept            =*/ [](rodiv_sampler *, rodiv_token) {},
    /*.apply             =*/ [](rodiv_sampler *, rodiv_token_data_array *) {},
    /*.reset             =*/ [](rodiv_sampler *) {},
    /*.clone             =*/ [](const rodiv_sampler * s) {
        return rodiv_sampler_init_empty(state<rodiv_sampler_empty>(s)->name.c_str());
    },
    /*.free              =*/ backend_free<rodiv_sampler_empty>,
    /*.backend_init      =*/ [](rodiv_sampler *, dade_backend_buffer_type_t, uint32_t) { return true; },
    /*.backend_accept    =*/ [](rodiv_sampler *, dade_context *, dade_cgraph *, dade_tensor *) {},
    /*.backend_apply     =*/ [](rodiv_sampler *, dade_context *, dade_cgraph *, rodiv_sampler_data *) {},
    /*.backend_set_input =*/ [](rodiv_sampler *) {},
    /*.backend_reset     =*/ nullptr,
    /*.copy_state        =*/ nullptr,
};

rodiv_sampler * rodiv_sampler_init_empty(const char * name) {
    return rodiv_sampler_init(&rodiv_sampler_empty_i, new rodiv_sampler_empty{name});
}

// ---------------------------------------------------------------------------
// Greedy
// ---------------------------------------------------------------------------

namespace {
struct rodiv_sampler_greedy : rodiv_sampler_backend {
    rodiv_sampler_greedy() : rodiv_sampler_backend("greedy") {}
};
}

static void greedy_apply(rodiv_sampler *, rodiv_token_data_array * cur_p) {
    cur_p->selected = 0;
    for (size_t i = 1; i < cur_p->size; ++i) {
        if (cur_p->data[i].logit > cur_p->data[cur_p->selected].logit) {
            cur_p->selected = (int64_t) i;
        }
    }
}

static void greedy_backend_apply(rodiv_sampler *, dade_context * ctx, dade_cgraph *, rodiv_sampler_data * data) {
    dade_tensor * idx = dade_set_name(dade_argmax(ctx, logits_1d(ctx, data)), "greedy_argmax");
    data->sampled = map_token(ctx, data, idx, "greedy_sampled_token");
}

static const rodiv_sampler_i rodiv_sampler_greedy_i = {
    /*.name              =*/ backend_get_name<rodiv_sampler_greedy>,
    /*.accept            =*/ nullptr,
    /*.apply             =*/ greedy_apply,
    /*.reset             =*/ [](rodiv_sampler *) {},
    /*.clone             =*/ [](const rodiv_sampler *) { return rodiv_sampler_init_greedy(); },
    /*.free              =*/ backend_free<rodiv_sampler_greedy>,
    /*.backend_init      =*/ backend_init_common<rodiv_sampler_greedy>,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ greedy_backend_apply,
    /*.backend_set_input =*/ nullptr,
    /*.backend_reset     =*/ nullptr,
    /*.copy_state        =*/ copy_state_nothing,
};

rodiv_sampler * rodiv_sampler_init_greedy(void) {
    return rodiv_sampler_init(&rodiv_sampler_greedy_i, new rodiv_sampler_greedy);
}

// ---------------------------------------------------------------------------
// Top-k
// ---------------------------------------------------------------------------

namespace {
struct rodiv_sampler_top_k : rodiv_sampler_backend {
    explicit rodiv_sampler_top_k(int32_t k) : rodiv_sampler_backend("top-k"), k(k) {}
    int32_t k;
};
}

static void top_k_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    const int32_t k = state<rodiv_sampler_top_k>(smpl)->k;
    const size_t  n = (size_t) std::min<int64_t>(k, (int64_t) cur_p->size);
    if (!cur_p->sorted) {
        rodiv_token_data_array_partial_sort_inplace(cur_p, n);
    }
    cur_p->size = n;
}

static void top_k_backend_apply(rodiv_sampler * smpl, dade_context * ctx, dade_cgraph *, rodiv_sampler_data * data) {
    dade_tensor * row = logits_1d(ctx, data);
    const int64_t n   = row->ne[0];
    // a row shorter than k keeps all its entries
    const int k = (int) std::min<int64_t>(state<rodiv_sampler_top_k>(smpl)->k, n);
    dade_tensor * idx = dade_set_name(dade_top_k(ctx, row, k), "top_k");
    if (data->candidates) {
        dade_tensor * rows = dade_reshape_2d(ctx, data->candidates, 1, dade_nelements(data->candidates));
        data->candidates = dade_set_name(dade_get_rows(ctx, rows, idx), "top_k_candidates");
    } else {
        data->candidates = idx;
    }
    dade_tensor * lrows = dade_reshape_2d(ctx, row, 1, n);
    data->logits = dade_set_name(dade_get_rows(ctx, lrows, idx), "top_k_rows");
}

static const rodiv_sampler_i rodiv_sampler_top_k_i = {
    /*.name              =*/ backend_get_name<rodiv_sampler_top_k>,
    /*.accept            =*/ nullptr,
    /*.apply             =*/ top_k_apply,
    /*.reset             =*/ nullptr,
    /*.clone             =*/ [](const rodiv_sampler * s) { return rodiv_sampler_init_top_k(state<rodiv_sampler_top_k>(s)->k); },
    /*.free              =*/ backend_free<rodiv_sampler_top_k>,
    /*.backend_init      =*/ backend_init_common<rodiv_sampler_top_k>,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ top_k_backend_apply,
    /*.backend_set_input =*/ nullptr,
    /*.backend_reset     =*/ nullptr,
    /*.copy_state        =*/ copy_state_nothing,
};

rodiv_sampler * rodiv_sampler_init_top_k(int32_t k) {
    if (k <= 0) {
        return rodiv_sampler_init_empty("?top-k");
    }
    return rodiv_sampler_init(&rodiv_sampler_top_k_i, new rodiv_sampler_top_k(k));
}

// ---------------------------------------------------------------------------
// Dist
// ---------------------------------------------------------------------------

namespace {
struct rodiv_sampler_dist : rodiv_sampler_backend {
    explicit rodiv_sampler_dist(uint32_t seed) :
        rodiv_sampler_backend("dist"), seed(seed), seed_cur(get_rng_seed(seed)), rng(seed_cur), rng_backend(seed_cur) {}

    uint32_t     seed;
    uint32_t     seed_cur;
    std::mt19937 rng;
    bool         multi_row = false;
    std::mt19937 rng_backend;
    uint64_t     n_drawn  = 0;
    uint64_t     n_synced = 0;
    std::vector<dade_tensor *> inp_uniforms;
    std::vector<double>        block_sums; // scratch of apply, not state
};

// Two successive 32-bit outputs a, b as (a + b * 2^32) * 2^-64, in [0, 1).
double canonical_draw(std::mt19937 & rng) {
    const double a = (double) rng();
    const double b = (double) rng();
    return (a + b * 4294967296.0) * 0x1p-64;
}

// The largest logit; lanes keep the rule "a larger value replaces the
// current one", so a NaN first logit stays the answer as with one running
// maximum, and later NaNs are passed over.
float dist_max_logit(const rodiv_token_data * d, size_t n) {
    float m[8];
    std::fill(m, m + 8, d[0].logit);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int l = 0; l < 8; ++l) {
            m[l] = std::max(m[l], d[i + l].logit);
        }
    }
    for (; i < n; ++i) {
        m[0] = std::max(m[0], d[i].logit);
    }
    for (int l = 1; l < 8; ++l) {
        m[0] = std::max(m[0], m[l]);
    }
    return m[0];
}

// e^x in single precision: reduction by multiples of ln 2 and a degree-7
// polynomial, relative error below 2e-7 (e^0 is exactly 1); +INFINITY above
// 88.7228, 0 below -103.97, NaN kept. Both forms take the same fused steps in
// the same order and give the same bits.
namespace dist_exp_consts {
constexpr float hi     = 88.7228f;
constexpr float lo     = -103.97f;
constexpr float log2e  = 1.44269504f;
constexpr float round  = 12582912.0f; // 1.5 * 2^23: adding it rounds to an integer
constexpr float ln2_hi = 0.693359375f;
constexpr float ln2_lo = -2.12194440e-4f;
constexpr float p0     = 1.9875691500e-4f; // e^r = 1 + r + r^2 (p5 + r (p4 + ... r p0))
constexpr float p1     = 1.3981999507e-3f;
constexpr float p2     = 8.3334519073e-3f;
constexpr float p3     = 4.1665795894e-2f;
constexpr float p4     = 1.6666665459e-1f;
constexpr float p5     = 5.0000001201e-1f;
} // namespace dist_exp_consts

float dist_exp_one(float x) {
    namespace c = dist_exp_consts;
    if (std::isnan(x)) {
        return x;
    }
    if (x > c::hi) {
        return INFINITY;
    }
    if (x < c::lo) {
        return 0.0f;
    }
    const float n = std::fma(x, c::log2e, c::round) - c::round;
    float       r = std::fma(n, -c::ln2_hi, x);
    r             = std::fma(n, -c::ln2_lo, r);
    float p       = c::p0;
    p             = std::fma(p, r, c::p1);
    p             = std::fma(p, r, c::p2);
    p             = std::fma(p, r, c::p3);
    p             = std::fma(p, r, c::p4);
    p             = std::fma(p, r, c::p5);
    const float y = std::fma(p, r * r, r) + 1.0f;
    // 2^n in two factors, each a normal float even where e^x is subnormal
    const int32_t ni = (int32_t) n;
    const int32_t n1 = ni >> 1;
    const int32_t n2 = ni - n1;
    uint32_t      b1 = (uint32_t) (n1 + 127) << 23, b2 = (uint32_t) (n2 + 127) << 23;
    float         s1, s2;
    std::memcpy(&s1, &b1, sizeof s1);
    std::memcpy(&s2, &b2, sizeof s2);
    return y * s1 * s2;
}

constexpr size_t dist_block = 256; // candidates per kept running total
constexpr size_t dist_group = 16;  // candidates per group of exponentials

void dist_exp_block_portable(float * x, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        x[i] = dist_exp_one(x[i]);
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2,fma"))) inline __m256 dist_exp8_avx2(__m256 x) {
    namespace c = dist_exp_consts;
    const __m256 nan  = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    const __m256 big  = _mm256_cmp_ps(x, _mm256_set1_ps(c::hi), _CMP_GT_OQ);
    const __m256 tiny = _mm256_cmp_ps(x, _mm256_set1_ps(c::lo), _CMP_LT_OQ);
    // out-of-range and NaN lanes compute on 0 and are replaced at the end
    const __m256 xs  = _mm256_andnot_ps(_mm256_or_ps(_mm256_or_ps(nan, big), tiny), x);
    const __m256 rnd = _mm256_set1_ps(c::round);
    const __m256 n   = _mm256_sub_ps(_mm256_fmadd_ps(xs, _mm256_set1_ps(c::log2e), rnd), rnd);
    __m256       r   = _mm256_fmadd_ps(n, _mm256_set1_ps(-c::ln2_hi), xs);
    r                = _mm256_fmadd_ps(n, _mm256_set1_ps(-c::ln2_lo), r);
    __m256 p         = _mm256_set1_ps(c::p0);
    p                = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p1));
    p                = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p2));
    p                = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p3));
    p                = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p4));
    p                = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p5));
    const __m256 y   = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
    const __m256i ni = _mm256_cvtps_epi32(n); // n holds integers: exact
    const __m256i n1 = _mm256_srai_epi32(ni, 1);
    const __m256i n2 = _mm256_sub_epi32(ni, n1);
    const __m256i e  = _mm256_set1_epi32(127);
    const __m256  s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, e), 23));
    const __m256  s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, e), 23));
    __m256 out = _mm256_mul_ps(_mm256_mul_ps(y, s1), s2);
    out        = _mm256_blendv_ps(out, _mm256_setzero_ps(), tiny);
    out        = _mm256_blendv_ps(out, _mm256_set1_ps(INFINITY), big);
    return _mm256_blendv_ps(out, x, nan);
}

// Eight consecutive candidates are three registers of their (id, logit, p)
// triples. Their logits sit in lanes 1,4,7 | 2,5 | 0,3,6 and their p fields
// in lanes 2,5 | 0,3,6 | 1,4,7, so two blends gather them into one register
// (in a lane order the element-wise work does not care about) and three
// blends put results back, without gathers or scalar stores.
constexpr int dist_lanes_logit_1 = 0x24, dist_lanes_logit_2 = 0x49;
constexpr int dist_lanes_p_0 = 0x24, dist_lanes_p_1 = 0x49, dist_lanes_p_2 = 0x92;

// The logits of the 8 candidates at d, in the lane order of candidates
// 5, 0, 3, 6, 1, 4, 7, 2.
__attribute__((target("avx2"), always_inline)) inline __m256 dist_logits8(const float * f, __m256 & x0, __m256 & x1,
                                                                         __m256 & x2) {
    x0 = _mm256_loadu_ps(f);
    x1 = _mm256_loadu_ps(f + 8);
    x2 = _mm256_loadu_ps(f + 16);
    return _mm256_blend_ps(_mm256_blend_ps(x0, x1, dist_lanes_logit_1), x2, dist_lanes_logit_2);
}

// p = e^(logit - max) for the 8 candidates at d, written into their p fields
// and, in candidate order, into out.
__attribute__((target("avx2,fma"), always_inline)) inline void dist_exp_group8(rodiv_token_data * d, __m256 mx,
                                                                              float * out) {
    float * f = reinterpret_cast<float *>(d);
    __m256  x0, x1, x2;
    const __m256 e = dist_exp8_avx2(_mm256_sub_ps(dist_logits8(f, x0, x1, x2), mx));
    // each candidate's p field is one lane after its logit
    const __m256 q = _mm256_permutevar8x32_ps(e, _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6));
    _mm256_storeu_ps(f, _mm256_blend_ps(x0, q, dist_lanes_p_0));
    _mm256_storeu_ps(f + 8, _mm256_blend_ps(x1, q, dist_lanes_p_1));
    _mm256_storeu_ps(f + 16, _mm256_blend_ps(x2, q, dist_lanes_p_2));
    _mm256_store_ps(out, _mm256_permutevar8x32_ps(e, _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6)));
}

// The exponentials of the candidates against the largest logit go into `p`,
// their total is summed in array order, and the running total at the end of
// every block of dist_block candidates goes into block_sums. The serial
// additions of one block run interleaved with the exponentials of the next,
// which sit in a buffer of their own, so that the two overlap.
__attribute__((target("avx2,fma"))) double dist_exp_sum_avx2(rodiv_token_data * d, size_t n, float max_l,
                                                          double * block_sums) {
    static_assert(sizeof(rodiv_token_data) == 3 * sizeof(float));
    alignas(32) float buf[2][dist_block];
    const __m256      mx       = _mm256_set1_ps(max_l);
    const size_t      n_blocks = (n + dist_block - 1) / dist_block;
    const auto        len      = [n](size_t b) { return std::min(dist_block, n - b * dist_block); };
    // the tail of a block that is not a whole group of 8
    const auto exp_tail = [&](size_t base, size_t from, size_t to, float * out) {
        for (size_t j = from; j < to; ++j) {
            out[j] = d[base + j].p = dist_exp_one(d[base + j].logit - max_l);
        }
    };
    {
        const size_t m = len(0);
        size_t       j = 0;
        for (; j + 8 <= m; j += 8) {
            dist_exp_group8(d + j, mx, buf[0] + j);
        }
        exp_tail(0, j, m, buf[0]);
    }
    double sum = 0.0;
    for (size_t b = 0; b < n_blocks; ++b) {
        const float * cur    = buf[b & 1];
        float *       nxt    = buf[(b + 1) & 1];
        const size_t  m      = len(b);
        const size_t  base_n = (b + 1) * dist_block;
        const size_t  m_next = b + 1 < n_blocks ? len(b + 1) : 0;
        size_t        j      = 0;
        for (; j < m; j += 8) {
            if (j + 8 <= m_next) {
                dist_exp_group8(d + base_n + j, mx, nxt + j);
            }
            const size_t j_end = std::min(j + 8, m);
            for (size_t k = j; k < j_end; ++k) {
                sum += (double) cur[k];
            }
        }
        exp_tail(base_n, m_next - m_next % 8, m_next, nxt);
        block_sums[b] = sum;
    }
    return sum;
}

__attribute__((target("avx2,fma"))) void dist_exp_inplace_avx2(float * x, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(x + i, dist_exp8_avx2(_mm256_loadu_ps(x + i)));
    }
    if (i < n) {
        // the tail through the same vector form, padded with zeros
        alignas(32) float t[8] = {};
        std::copy(x + i, x + n, t);
        _mm256_store_ps(t, dist_exp8_avx2(_mm256_load_ps(t)));
        std::copy(t, t + (n - i), x + i);
    }
}

// dist_max_logit with eight lanes; max_ps(v, m) keeps m unless v > m, the
// same rule, and which lane holds which candidate does not change the result.
__attribute__((target("avx2"))) float dist_max_logit_avx2(const rodiv_token_data * d, size_t n) {
    const float * f = reinterpret_cast<const float *>(d);
    __m256        m = _mm256_set1_ps(d[0].logit);
    size_t        i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 x0, x1, x2;
        m = _mm256_max_ps(dist_logits8(f + 3 * i, x0, x1, x2), m);
    }
    alignas(32) float l[8];
    _mm256_store_ps(l, m);
    for (; i < n; ++i) {
        l[0] = std::max(l[0], d[i].logit);
    }
    for (int k = 1; k < 8; ++k) {
        l[0] = std::max(l[0], l[k]);
    }
    return l[0];
}

// dist_normalise eight candidates at a time: the same correctly rounded
// double division, four lanes at once.
__attribute__((target("avx2"))) void dist_normalise_avx2(rodiv_token_data * d, size_t n, double total) {
    const __m256d tot = _mm256_set1_pd(total);
    float *       f   = reinterpret_cast<float *>(d);
    size_t        i   = 0;
    for (; i + 8 <= n; i += 8) {
        float *      g  = f + 3 * i;
        const __m256 x0 = _mm256_loadu_ps(g), x1 = _mm256_loadu_ps(g + 8), x2 = _mm256_loadu_ps(g + 16);
        const __m256 p  = _mm256_blend_ps(_mm256_blend_ps(x0, x1, dist_lanes_p_1), x2, dist_lanes_p_2);
        const __m128 lo = _mm256_cvtpd_ps(_mm256_div_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(p)), tot));
        const __m128 hi = _mm256_cvtpd_ps(_mm256_div_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(p, 1)), tot));
        const __m256 q  = _mm256_set_m128(hi, lo);
        _mm256_storeu_ps(g, _mm256_blend_ps(x0, q, dist_lanes_p_0));
        _mm256_storeu_ps(g + 8, _mm256_blend_ps(x1, q, dist_lanes_p_1));
        _mm256_storeu_ps(g + 16, _mm256_blend_ps(x2, q, dist_lanes_p_2));
    }
    for (; i < n; ++i) {
        d[i].p = (float) ((double) d[i].p / total);
    }
}

bool dist_has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return avx2;
}
#endif

// Every p replaced by p / total, divided in double precision.
void dist_normalise_portable(rodiv_token_data * d, size_t n, double total) {
    for (size_t i = 0; i < n; ++i) {
        d[i].p = (float) ((double) d[i].p / total);
    }
}

void dist_normalise(rodiv_token_data * d, size_t n, double total) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (dist_has_avx2()) {
        dist_normalise_avx2(d, n, total);
        return;
    }
#endif
    dist_normalise_portable(d, n, total);
}

float dist_max(const rodiv_token_data * d, size_t n) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (dist_has_avx2()) {
        return dist_max_logit_avx2(d, n);
    }
#endif
    return dist_max_logit(d, n);
}

double dist_exp_sum_portable(rodiv_token_data * d, size_t n, float max_l, double * block_sums) {
    double sum = 0.0;
    float  buf[dist_group];
    for (size_t i0 = 0; i0 < n; i0 += dist_group) {
        const size_t m = std::min(dist_group, n - i0);
        for (size_t j = 0; j < m; ++j) {
            buf[j] = d[i0 + j].logit - max_l;
        }
        dist_exp_block_portable(buf, m);
        for (size_t j = 0; j < m; ++j) {
            d[i0 + j].p = buf[j];
            sum += (double) buf[j];
        }
        if ((i0 + m) % dist_block == 0 || i0 + m == n) {
            block_sums[(i0 + m - 1) / dist_block] = sum;
        }
    }
    return sum;
}

double dist_exp_sum(rodiv_token_data * d, size_t n, float max_l, double * block_sums) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (dist_has_avx2()) {
        return dist_exp_sum_avx2(d, n, max_l, block_sums);
    }
#endif
    return dist_exp_sum_portable(d, n, max_l, block_sums);
}

} // namespace

void rodiv_sampler_dist_exp(float * x, size_t n) {
    dist_exp_block_portable(x, n);
}

bool rodiv_sampler_dist_exp_avx2(float * x, size_t n) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (!dist_has_avx2()) {
        return false;
    }
    dist_exp_inplace_avx2(x, n);
    return true;
#else
    (void) x;
    (void) n;
    return false;
#endif
}

static void dist_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    auto * ctx = state<rodiv_sampler_dist>(smpl);
    if (cur_p->size == 0) {
        cur_p->selected = -1;
        return;
    }
    cur_p->selected = 0;
    if (cur_p->size == 1) {
        canonical_draw(ctx->rng); // one draw per sampled token, whatever the size
        cur_p->data[0].p = 1.0f;
        return;
    }
    const float max_l = cur_p->sorted ? cur_p->data[0].logit : dist_max(cur_p->data, cur_p->size);
    const double draw = canonical_draw(ctx->rng);
    if (!std::isfinite(max_l)) {
        // every candidate was removed: there is nothing to draw from
        for (size_t i = 0; i < cur_p->size; ++i) {
            cur_p->data[i].p = 0.0f;
        }
        cur_p->selected = -1;
        return;
    }
    // The selection scan repeats the running sums of the total: it starts
    // at the block whose kept sum reaches the target instead of the start.
    const size_t n_blocks = (cur_p->size + dist_block - 1) / dist_block;
    ctx->block_sums.resize(n_blocks);
    const double sum_cum = dist_exp_sum(cur_p->data, cur_p->size, max_l, ctx->block_sums.data());
    const double target = draw * sum_cum;
    // the first candidate whose running sum reaches the target; none when a
    // NaN spoiled the sums (every comparison then fails)
    cur_p->selected = (int64_t) cur_p->size - 1;
    size_t b = 0;
    while (b < n_blocks && !(ctx->block_sums[b] >= target)) {
        ++b;
    }
    if (b < n_blocks) {
        double running = b == 0 ? 0.0 : ctx->block_sums[b - 1];
        const size_t i_end = std::min(cur_p->size, (b + 1) * dist_block);
        for (size_t i = b * dist_block; i < i_end; ++i) {
            running += (double) cur_p->data[i].p;
            if (running >= target) {
                cur_p->selected = (int64_t) i;
                break;
            }
        }
    }
    dist_normalise(cur_p->data, cur_p->size, sum_cum);
}

static void dist_accept(rodiv_sampler * smpl, rodiv_token) {
    auto * ctx = state<rodiv_sampler_dist>(smpl);
    if (ctx->multi_row && ctx->n_synced < ctx->n_drawn) {
        canonical_draw(ctx->rng);
        ctx->n_synced++;
    }
}

static void dist_reset(rodiv_sampler * smpl) {
    auto * ctx = state<rodiv_sampler_dist>(smpl);
    ctx->seed_cur = get_rng_seed(ctx->seed);
    ctx->rng.seed(ctx->seed_cur);
    ctx->rng_backend = ctx->rng;
    ctx->n_drawn  = 0;
    ctx->n_synced = 0;
}

static void dist_copy_state(const rodiv_sampler * src, rodiv_sampler * dst) {
    const auto * s = state<rodiv_sampler_dist>(src);
    auto *       d = state<rodiv_sampler_dist>(dst);
    d->seed_cur    = s->seed_cur;
    d->rng         = s->rng;
    d->rng_backend = s->rng_backend;
    d->n_drawn     = s->n_drawn;
    d->n_synced    = s->n_synced;
}

static rodiv_sampler * dist_clone(const rodiv_sampler * smpl) {
    const auto *    s   = state<rodiv_sampler_dist>(smpl);
    rodiv_sampler * res = rodiv_sampler_init_dist(s->seed);
    dist_copy_state(smpl, res);
    state<rodiv_sampler_dist>(res)->multi_row = s->multi_row;
    return res;
}

static bool dist_backend_init(rodiv_sampler * smpl, dade_backend_buffer_type_t buft, uint32_t n_outputs_max_per_seq) {
    auto *     ctx = state<rodiv_sampler_dist>(smpl);
    const bool res = ctx->init(smpl, buft);
    ctx->multi_row   = n_outputs_max_per_seq > 1;
    ctx->rng_backend = ctx->rng;
    ctx->n_drawn     = 0;
    ctx->n_synced    = 0;
    return res;
}

static void dist_backend_apply(rodiv_sampler * smpl, dade_context * ctx, dade_cgraph *, rodiv_sampler_data * data) {
    auto * sctx = state<rodiv_sampler_dist>(smpl);
    dade_tensor * uniform = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
    dade_format_name(uniform, "uniform_%zu", sctx->inp_uniforms.size());
    dade_set_input(uniform);
    sctx->inp_uniforms.push_back(uniform);

    dade_tensor * row   = logits_1d(ctx, data);
    const int64_t n     = row->ne[0];
    dade_tensor * probs = dade_set_name(dade_soft_max(ctx, row), "dist_probs");
    dade_tensor * cdf   = dade_set_name(dade_cumsum(ctx, probs), "dist_cumsum");
    cdf = dade_set_name(dade_sub(ctx, cdf, uniform), "dist_cumsum");
    dade_tensor * mask  = dade_set_name(dade_step(ctx, cdf), "dist_mask");
    dade_tensor * count = dade_set_name(dade_sum(ctx, mask), "dist_index_f32");
    count = dade_clamp(ctx, count, 1.0f, (float) n);
    count = dade_scale_bias(ctx, count, -1.0f, (float) n);
    dade_tensor * idx = dade_set_name(dade_cast(ctx, count, DADE_TYPE_I32), "dist_index_i32");
    data->sampled = map_token(ctx, data, idx, "dist_sampled_token");
    data->probs   = probs;
}

static void dist_backend_set_input(rodiv_sampler * smpl) {
    auto * sctx = state<rodiv_sampler_dist>(smpl);
    DADE_ASSERT(!sctx->inp_uniforms.empty());
    std::mt19937 & rng = sctx->multi_row ? sctx->rng_backend : sctx->rng;
    for (dade_tensor * inp_uniform : sctx->inp_uniforms) {
        DADE_ASSERT(inp_uniform != nullptr);
        const float u = (float) canonical_draw(rng);
        dade_backend_tensor_set(inp_uniform, &u, 0, sizeof(u));
        if (sctx->multi_row) {
            sctx->n_drawn++;
        }
    }
}

const rodiv_sampler_i rodiv_sampler_dist_i = {
    /*.name              =*/ backend_get_name<rodiv_sampler_dist>,
    /*.accept            =*/ dist_accept,
    /*.apply             =*/ dist_apply,
    /*.reset             =*/ dist_reset,
    /*.clone             =*/ dist_clone,
    /*.free              =*/ backend_free<rodiv_sampler_dist>,
    /*.backend_init      =*/ dist_backend_init,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ dist_backend_apply,
    /*.backend_set_input =*/ dist_backend_set_input,
    /*.backend_reset     =*/ [](rodiv_sampler * s) { state<rodiv_sampler_dist>(s)->inp_uniforms.clear(); },
    /*.copy_state        =*/ dist_copy_state,
};

rodiv_sampler * rodiv_sampler_init_dist(uint32_t seed) {
    return rodiv_sampler_init(&rodiv_sampler_dist_i, new rodiv_sampler_dist(seed));
}

// ---------------------------------------------------------------------------
// Seeds and the device protocol
// ---------------------------------------------------------------------------

uint32_t rodiv_sampler_get_seed(const rodiv_sampler * smpl) {
    if (smpl->iface == &rodiv_sampler_dist_i) {
        return state<rodiv_sampler_dist>(smpl)->seed_cur;
    }
    if (smpl->iface == &rodiv_sampler_chain_i) {
        const auto & samplers = as_chain(smpl)->samplers;
        for (auto it = samplers.rbegin(); it != samplers.rend(); ++it) {
            const uint32_t seed = rodiv_sampler_get_seed(it->ptr);
            if (seed != RODIV_SEED_RANDOM) {
                return seed;
            }
        }
    }
    return RODIV_SEED_RANDOM;
}

void rodiv_sampler_backend_begin(rodiv_sampler * smpl) {
    DADE_ASSERT(smpl != nullptr);
    if (smpl->iface == &rodiv_sampler_chain_i) {
        chain_for_device_run(as_chain(smpl), rodiv_sampler_backend_begin);
    } else if (smpl->iface == &rodiv_sampler_dist_i) {
        auto * ctx = state<rodiv_sampler_dist>(smpl);
        if (ctx->multi_row) {
            ctx->rng_backend = ctx->rng;
            ctx->n_drawn     = 0;
            ctx->n_synced    = 0;
        }
    }
}

int rodiv_sampler_backend_n_nodes(const rodiv_sampler * smpl) {
    DADE_ASSERT(smpl != nullptr);
    DADE_ASSERT(smpl->iface == &rodiv_sampler_chain_i);
    const auto * chain = as_chain(smpl);
    DADE_ASSERT(chain->is_init);
    return chain->n_nodes;
}
