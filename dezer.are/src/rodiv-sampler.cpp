// The sampler objects, chains and the three basic samplers (greedy, dist,
// top-k) with their host and device forms. A chain runs on the host the
// samplers after its leading device run; dist draws from a Mersenne Twister
// stream so that a seed reproduces a generation on every machine.
#include "rodiv-sampler.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "rodiv-impl.h"
#include "rodiv-sampler-dist.h"
#include "rodiv-sampler-impl.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

// ---------------------------------------------------------------------------
// Generic sampler functions
// ---------------------------------------------------------------------------

rodiv_sampler_chain_params rodiv_sampler_chain_default_params(void) {
    // With the flag set, accept and apply hand it to their time_meas objects; the count of samples
    // in chain_accept goes up whatever the flag says.
    return rodiv_sampler_chain_params{/*no_perf =*/ true};
}

// The table is only pointed to, so it has to outlive the sampler; the tables here are static
// constants. The sampler takes over ctx, which its table's free hook releases later.
rodiv_sampler * rodiv_sampler_init(const rodiv_sampler_i * iface, void * ctx) {
    return new rodiv_sampler{iface, ctx};
}

const char * rodiv_sampler_name(const rodiv_sampler * smpl) {
    if (!smpl->iface) {
        return "(null)";
    }
    return smpl->iface->name(smpl);
}

// A null sampler and a missing hook both mean nothing to do. Greedy and top-k rely on this: their
// tables hold no accept hook.
void rodiv_sampler_accept(rodiv_sampler * smpl, rodiv_token token) {
    if (smpl && smpl->iface->accept) {
        smpl->iface->accept(smpl, token);
    }
}

void rodiv_sampler_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    if (!smpl) {
        return;
    }
    // Unlike accept and reset, apply is mandatory when a sampler is called through this function;
    // a chain passes over members that have none.
    DADE_ASSERT(smpl->iface->apply);
    smpl->iface->apply(smpl, cur_p);
}

void rodiv_sampler_reset(rodiv_sampler * smpl) {
    if (smpl && smpl->iface->reset) {
        smpl->iface->reset(smpl);
    }
}

// Tries the clone hook first. Without one, only a sampler with no ctx can be duplicated, since
// sharing the pointer would have both copies free the same state.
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
    // The hook releases what ctx points to and nothing else. The wrapper itself is deleted below,
    // so a free hook must not delete smpl.
    if (smpl->iface->free) {
        smpl->iface->free(smpl);
    }
    delete smpl;
}

// Overwrites the state of dst while dst keeps its address, so a chain entry or a caller's pointer
// to it stays valid. Both samplers must share one table, because ctx is cast by table.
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
    // Without a copy_state hook the state is cloned and then moved over. The clone is made before
    // the old state of dst is freed, so the source has been read completely by then.
    rodiv_sampler * clone = rodiv_sampler_clone(src);
    if (dst->iface->free) {
        dst->iface->free(dst);
    }
    dst->ctx = clone->ctx;
    // Plain delete, not rodiv_sampler_free: the clone's ctx now belongs to dst, and the free hook
    // would destroy it under dst.
    delete clone;
}

// ---------------------------------------------------------------------------
// Seeds
// ---------------------------------------------------------------------------

bool rodiv_sampler_setting_ok(const char * sampler, const char * setting, float value, bool ok, const char * rule) {
    // The verdict is computed by the caller and handed back unchanged, so a check, its log line
    // and the caller's branch fit in one expression.
    if (!ok) {
        RODIV_LOG_ERROR("%s: sampler \"%s\": %s = %g refused: it %s\n", "rodiv_sampler_init", sampler, setting,
                        (double) value, rule);
    }
    return ok;
}

uint32_t rodiv_sampler_rng_seed(uint32_t seed) {
    // A fixed seed passes through untouched, which is what makes a generation repeatable. Only
    // RODIV_SEED_RANDOM is replaced by a fresh value.
    if (seed != RODIV_SEED_RANDOM) {
        return seed;
    }
    // a random device without entropy would give the same seed every run
    static const bool has_entropy = [] {
        // Being a static initialiser, this runs once per process; later calls reuse the answer.
        std::random_device rd("/dev/urandom");
        return rd.entropy() != 0;
    }();
    if (!has_entropy) {
        // The cast keeps the low 32 bits of the clock count, the part that changes fastest, so
        // runs started at different moments get different seeds.
        return (uint32_t) std::chrono::system_clock::now().time_since_epoch().count();
    }
    std::random_device rd("/dev/urandom");
    return rd();
}

// ---------------------------------------------------------------------------
// Device-capable samplers: the common part
// ---------------------------------------------------------------------------

namespace {

// Owns the context for the length of a scope. The graph is allocated inside ctx and goes with it.
// The destructor frees the context, so a probe is handed on by reference; a copy would free it
// twice.
struct rodiv_sampler_backend_probe {
    dade_context * ctx   = nullptr;
    dade_cgraph *  graph = nullptr;
    ~rodiv_sampler_backend_probe() { dade_free(ctx); }
};

// The graph one call of backend_apply builds on a vocabulary-sized row; it
// is never computed, only counted and checked against a device.
// sets_candidates, when given, learns whether the sampler's graph gives the
// row candidate ids (it reordered or shortened a row in token order).
void rodiv_sampler_backend_probe_graph(rodiv_sampler * smpl, bool with_candidates, rodiv_sampler_backend_probe & probe,
                                       bool * sets_candidates = nullptr) {
    constexpr size_t n_max = 2048;
    constexpr int64_t n_probe = 131072;
    // The memory covers tensor headers and the graph, not tensor contents: a row of 131072 floats
    // would not fit. A sampler whose graph creates more than about 2048 tensors would outgrow it.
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
    // Starts from an empty list of input tensors, so that leftovers from an earlier graph do not
    // mix with the ones the probe creates.
    if (smpl->iface->backend_reset) {
        smpl->iface->backend_reset(smpl);
    }
    smpl->iface->backend_apply(smpl, probe.ctx, probe.graph, &data);
    // The answer means something only when with_candidates is false; otherwise the ids were there
    // from the start and the test is true for a sampler that never touched them.
    if (sets_candidates) {
        *sets_candidates = data.candidates != nullptr;
    }
    // Samplers mostly just create tensors and store them in data. Expanding the graph from these
    // outputs is what turns the operations behind them into nodes that can be counted and checked.
    for (dade_tensor * t : {data.logits, data.probs, data.sampled, data.candidates}) {
        if (t) {
            dade_build_forward_expand(probe.graph, t);
        }
    }
    // Dist has stored a pointer to its uniform tensor by now. It must be dropped before the
    // probe's context is freed, or dist_backend_set_input would later write to a dead tensor.
    if (smpl->iface->backend_reset) {
        smpl->iface->backend_reset(smpl);
    }
}

// The token at idx: through the candidate ids when there are some.
dade_tensor * map_token(dade_context * ctx, rodiv_sampler_data * data, dade_tensor * idx, const char * name) {
    // With no candidate ids the row is in token order, so a position in it already is the token
    // id.
    if (!data->candidates) {
        return idx;
    }
    const int64_t n = dade_nelements(data->candidates);
    // Picking rows from a matrix with rows of length 1 amounts to picking single elements. With
    // ids 7, 3, 9 and idx 2 the result is 9.
    dade_tensor * rows = dade_reshape_2d(ctx, data->candidates, 1, n);
    return dade_set_name(dade_get_rows(ctx, rows, idx), name);
}

} // namespace

// Builds the sampler's graph on a dummy row and asks the device about its nodes one by one. The
// first unsupported operation settles it: the sampler then has to run on the host.
bool rodiv_sampler_backend_support(rodiv_sampler * smpl, dade_backend_buffer_type_t buft) {
    dade_backend_dev_t device = dade_backend_buft_get_device(buft);
    // A buffer type that belongs to no device has nobody to ask, so it counts as supported and no
    // probe is built.
    if (!device) {
        return true;
    }
    rodiv_sampler_backend_probe probe;
    // Probed with candidate ids present, because the id lookup adds operations, such as the row
    // gathering in map_token, that a plain row would not show.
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

bool rodiv_sampler_backend::init(rodiv_sampler * smpl, dade_backend_buffer_type_t buft) {
    return init_with(rodiv_sampler_backend_support(smpl, buft));
}

bool rodiv_sampler_backend::init_with(bool res) {
    // Preparation happens once in a sampler's life. Adding an already prepared sampler to another
    // chain and preparing that one stops here.
    DADE_ASSERT(this->is_init == false);
    is_init = true;
    support = res;
    return res;
}

// Flattens whatever shape the logits have, since a gathered row arrives as 1 by n after top-k
// while the first sampler may see another shape.
dade_tensor * rodiv_sampler_logits_1d(dade_context * ctx, rodiv_sampler_data * data) {
    return dade_reshape_1d(ctx, data->logits, dade_nelements(data->logits));
}

// ---------------------------------------------------------------------------
// The chain
// ---------------------------------------------------------------------------

namespace {

// The entries marked is_backend form an unbroken run at the front once the chain is prepared: the
// device handles that prefix and the host the rest. The functions below rely on that shape.
struct rodiv_sampler_chain {
    struct info {
        bool            is_backend = false;
        // Owned by the chain until rodiv_sampler_chain_remove hands it back.
        rodiv_sampler * ptr        = nullptr;
    };

    rodiv_sampler_chain_params    params;
    bool                          is_init = false;
    int32_t                       n_nodes = 0;
    uint64_t                      owner   = 0;  // the context that prepared it, when one did
    std::vector<info>             samplers;
    // Working row for rodiv_sampler_sample, kept between calls so that a vocabulary-sized buffer
    // is not allocated for each token. Its contents are valid only until the next sample.
    std::vector<rodiv_token_data> cur;
    int64_t                       t_sample_us = 0;
    int32_t                       n_sample    = 0;
};

} // namespace

// A const object at namespace scope is private to its source file unless it was declared extern
// first. These declarations therefore come before the definitions, and make table addresses usable
// as type tags across files.
extern const rodiv_sampler_i rodiv_sampler_chain_i;
extern const rodiv_sampler_i rodiv_sampler_dist_i;
extern const rodiv_sampler_i rodiv_sampler_mirostat_i;
extern const rodiv_sampler_i rodiv_sampler_mirostat_v2_i;
extern const rodiv_sampler_i rodiv_sampler_logit_bias_i;
uint32_t rodiv_sampler_mirostat_seed(const rodiv_sampler * smpl);

// The cast is unchecked. Callers either come through the chain's own table or compare iface with
// rodiv_sampler_chain_i first.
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
    // Counts accepted tokens, not apply calls, so a token that the device picked counts as well.
    // The inner block has ended the timing by this point.
    chain->n_sample++;
}

// skip_device: pass over the leading device samplers, which already ran in
// the graph for this row.
static void chain_apply_rows(rodiv_sampler * smpl, rodiv_token_data_array * cur_p, bool skip_device) {
    auto * chain = as_chain(smpl);
    time_meas tm(chain->t_sample_us, chain->params.no_perf);
    // Before preparation no sampler can have run in a graph, so nothing is skipped even when the
    // caller asks for it.
    bool skip = skip_device && chain->is_init;
    for (auto & s : chain->samplers) {
        if (skip && s.is_backend) {
            continue; // already ran inside the compute graph
        }
        // The first host sampler ends the skipping, at the same place where chain_for_device_run
        // stops. With top-k on the device and a bias and dist after it on the host, top-k is
        // passed over and the other two run in order.
        skip = false;
        if (s.ptr->iface->apply) {
            s.ptr->iface->apply(s.ptr, cur_p);
        }
    }
}

static void chain_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    // Applying a prepared chain directly assumes that the row came out of the device run. A raw
    // row needs chain_apply_rows with skip_device false, as in rodiv_sampler_sample.
    chain_apply_rows(smpl, cur_p, true);
}

static void chain_reset(rodiv_sampler * smpl) {
    for (auto & s : as_chain(smpl)->samplers) {
        rodiv_sampler_reset(s.ptr);
    }
}

static rodiv_sampler * chain_clone(const rodiv_sampler * smpl) {
    const auto * src = as_chain(smpl);
    // The copy starts unprepared: it is not marked as initialised, has no owner and no device
    // entries. It runs wholly on the host until it is prepared for a device itself.
    rodiv_sampler * res = rodiv_sampler_chain_init(src->params);
    for (const auto & s : src->samplers) {
        as_chain(res)->samplers.push_back({false, rodiv_sampler_clone(s.ptr)});
    }
    return res;
}

static void chain_free(rodiv_sampler * smpl) {
    auto * chain = as_chain(smpl);
    for (auto & s : chain->samplers) {
        // Frees the members before the chain's own record, since the list that names them lives in
        // that record.
        rodiv_sampler_free(s.ptr);
    }
    delete chain;
}

static bool chain_backend_init(rodiv_sampler * smpl, dade_backend_buffer_type_t buft, uint32_t n_outputs_max_per_seq) {
    auto * chain = as_chain(smpl);
    DADE_ASSERT(!chain->is_init && "rodiv_sampler_chain_backend_init() called twice");
    // Set before the probes further down, because chain_backend_apply asserts it while the chain's
    // graph is being built.
    chain->is_init = true;
    // Turns false at the first sampler that cannot run on the device and never recovers. Samplers
    // behind it stay on the host even if the device could run them, since they need its output.
    bool all       = true;
    bool reordered = false;  // a device sampler before this one set candidate ids
    for (auto & s : chain->samplers) {
        if (all) {
            // the device adds a bias at the token's position in the row,
            // which is the token's own only while the row is in token order
            const bool bias_refused = reordered && s.ptr->iface == &rodiv_sampler_logit_bias_i;
            // The short circuit matters: a refused bias, or a sampler without the hook, is never
            // initialised for the device.
            s.is_backend = !bias_refused && s.ptr->iface->backend_init &&
                           s.ptr->iface->backend_init(s.ptr, buft, n_outputs_max_per_seq);
            all = s.is_backend;
            // Probes this sampler alone on a row in token order. Top-k answers yes because it sets
            // candidate ids, so a logit bias after it goes to the host and takes the samplers
            // behind it along. Once true the flag stays true.
            if (all && !reordered && s.ptr->iface->backend_apply) {
                rodiv_sampler_backend_probe probe;
                rodiv_sampler_backend_probe_graph(s.ptr, false, probe, &reordered);
            }
        } else {
            s.is_backend = false;
        }
    }
    rodiv_sampler_backend_probe probe;
    // Comes after the loop, since applying the chain follows the is_backend flags and only now are
    // they final. The graph holds the device run and nothing of the host part.
    rodiv_sampler_backend_probe_graph(smpl, false, probe);
    int n_tensors = 0;
    for (dade_tensor * t = dade_get_first_tensor(probe.ctx); t; t = dade_get_next_tensor(probe.ctx, t)) {
        n_tensors++;
    }
    // The two counts differ: input tensors are tensors but not operation nodes, and a tensor may
    // be created without being reachable from an output. The larger one covers both.
    chain->n_nodes = std::max(n_tensors, dade_graph_n_nodes(probe.graph));
    // False means only that some sampler stays on the host; the leading run before it is still
    // prepared and in use.
    return all;
}

// Calls fn on every sampler of the leading device run, in order.
template <typename F> static void chain_for_device_run(rodiv_sampler_chain * chain, F fn) {
    // On an unprepared chain the flags are all false, so fn is never called. Stopping at the first
    // host sampler, rather than filtering, keeps the device part a prefix.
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
    // The samplers share one data record: what one stores as logits or candidates is the next
    // one's input, so the order of the chain is the order of the graph.
    chain_for_device_run(chain, [&](rodiv_sampler * s) {
        if (s->iface->backend_apply) {
            s->iface->backend_apply(s, ctx, gf, data);
        }
    });
}

static void chain_backend_set_input(rodiv_sampler * smpl) {
    // Visits the same samplers in the same order as the graph construction did, so the input
    // tensors created there get filled.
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
    // States are paired by position, so the chains must be built alike. A differing sampler type
    // at some position is caught by rodiv_sampler_copy, which aborts.
    DADE_ASSERT(src_chain->samplers.size() == dst_chain->samplers.size());
    for (size_t i = 0; i < src_chain->samplers.size(); ++i) {
        rodiv_sampler_copy(src_chain->samplers[i].ptr, dst_chain->samplers[i].ptr);
    }
    // Preparation is deliberately left alone: is_init, owner, n_nodes and the is_backend flags
    // describe the device setup of dst, and its samplers were prepared for that setup.
    dst_chain->params      = src_chain->params;
    dst_chain->cur         = src_chain->cur;
    dst_chain->t_sample_us = src_chain->t_sample_us;
    dst_chain->n_sample    = src_chain->n_sample;
}

// The address of this table is how a sampler is recognised as a chain throughout the file.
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

// The chain takes ownership of smpl. An entry added after preparation is not marked for the
// device, so it runs on the host behind the existing device run.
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
    // Index -1 asks for the chain itself, which also lets a caller test whether a sampler is a
    // chain, as other types give null. The returned pointer stays owned by the chain.
    if (i == -1) {
        return chain;
    }
    auto * p = as_chain(chain);
    if (i < 0 || (size_t) i >= p->samplers.size()) {
        return nullptr;
    }
    return p->samplers[i].ptr;
}

// Hands ownership back to the caller, who must free the sampler. The later ones move up one index,
// so a loop that removes several has to allow for that.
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

// Three answers: 0 for a null sampler, another type or an unprepared chain; the recorded owner for
// a prepared one; UINT64_MAX when it was prepared but no owner was recorded. The last keeps
// prepared and unowned apart from unprepared.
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
        // Timing exists only in chains, so another sampler type is a caller's mistake and aborts.
        // The name in fn puts the public function into the message.
        DADE_ABORT("%s: invalid sampler passed - requires a sampler created with rodiv_sampler_chain_init()\n", fn);
    }
    return as_chain(chain);
}

rodiv_perf_sampler_data rodiv_perf_sampler(const rodiv_sampler * chain) {
    const auto * p = perf_chain(chain, "rodiv_perf_sampler");
    // Time is collected in microseconds and reported in milliseconds: 2500 becomes 2.5.
    return {1e-3 * (double) p->t_sample_us, std::max(0, p->n_sample)};
}

void rodiv_perf_sampler_print(const rodiv_sampler * chain) {
    const rodiv_perf_sampler_data data = rodiv_perf_sampler(chain);
    RODIV_LOG_INFO("%s:    samplers time = %10.2f ms / %5d runs\n", "rodiv_perf_sampler_print", data.t_sample_ms,
                   data.n_sample);
}

void rodiv_perf_sampler_reset(rodiv_sampler * chain) {
    // Called for its check alone; the pointer it returns is const and could not be used for the
    // writes below.
    perf_chain(chain, "rodiv_perf_sampler_reset");
    as_chain(chain)->t_sample_us = 0;
    as_chain(chain)->n_sample    = 0;
}

// ---------------------------------------------------------------------------
// Sampling one output
// ---------------------------------------------------------------------------

static bool has_finite_logit(const rodiv_token_data_array & cur_p) {
    for (size_t i = 0; i < cur_p.size; ++i) {
        // Minus infinity marks a removed candidate, and neither it nor NaN is finite. Plus
        // infinity is not finite either, but dist selects among such candidates, so its rows do
        // not reach this test unselected.
        if (std::isfinite(cur_p.data[i].logit)) {
            return true;
        }
    }
    return false;
}

rodiv_token rodiv_sampler_sample(rodiv_sampler * smpl, rodiv_context * lctx, int32_t idx) {
    // The row comes from the furthest point the device reached: a chosen token, else
    // probabilities, else reduced logits, else the raw logits. Whatever is missing is done on the
    // host.
    const rodiv_token   sampled_token  = rodiv_get_sampled_token_ith(lctx, idx);
    const float *       sampled_probs  = rodiv_get_sampled_probs_ith(lctx, idx);
    const float *       sampled_logits = rodiv_get_sampled_logits_ith(lctx, idx);
    const rodiv_token * sampled_ids    = rodiv_get_sampled_candidates_ith(lctx, idx);

    if (sampled_token != RODIV_TOKEN_NULL) {
        RODIV_LOG_DEBUG("%s: Backend sampler selected token for idx %d. Skipping CPU samplers\n",
                        "rodiv_sampler_sample", idx);
        // Accepting is still needed after a device choice: it lets host state follow, such as the
        // generator that dist_accept moves on.
        rodiv_sampler_accept(smpl, sampled_token);
        return sampled_token;
    }

    const int32_t n_vocab = rodiv_vocab_n_tokens(rodiv_model_get_vocab(rodiv_get_model(lctx)));
    std::vector<rodiv_token_data>   local;
    // A chain lends its own buffer; any other sampler uses a local one that lives just for this
    // call.
    std::vector<rodiv_token_data> & cur = smpl->iface == &rodiv_sampler_chain_i ? as_chain(smpl)->cur : local;
    bool                            raw_row = false;

    if (sampled_probs) {
        const uint32_t n = rodiv_get_sampled_probs_count_ith(lctx, idx);
        cur.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            // The three arrays run in parallel: entry i of the ids names the token that entry i of
            // the logits and probabilities belongs to.
            cur[i] = {sampled_ids[i], sampled_logits[i], sampled_probs[i]};
        }
    } else if (sampled_logits) {
        const uint32_t n = rodiv_get_sampled_logits_count_ith(lctx, idx);
        cur.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            cur[i] = {sampled_ids[i], sampled_logits[i], 0.0f};
        }
    } else {
        // Remembered for the choice below: a raw row must also pass the samplers marked for the
        // device, since they have not seen it.
        raw_row = true;
        const float * logits = rodiv_get_logits_ith(lctx, idx);
        DADE_ASSERT(logits != nullptr);
        cur.resize(n_vocab);
        for (rodiv_token i = 0; i < n_vocab; ++i) {
            cur[i] = {i, logits[i], 0.0f};
        }
    }

    // Starts with nothing selected and unsorted. Samplers shrink or reorder through this view, so
    // its size may end up smaller than that of cur.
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
        // Returns before accept, so no sampler records a token that was never chosen.
        return RODIV_TOKEN_NULL;
    }
    // Something in the chain must make a choice. A chain of filters only, with finite logits left,
    // stops here.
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
    // Comparing NaN with > is false both ways, which alone would make it equal to every number.
    // The second half places it below even minus infinity, and two NaN count as equal.
    return a.logit > b.logit || (!std::isnan(a.logit) && std::isnan(b.logit));
}

// Maps logits from -10 up to 10 evenly onto buckets 0 to 127, with anything outside in the end
// buckets. The scale is 6.4 and the offset 64, so 0 lands in bucket 64 and 2.5 in 80. A higher
// bucket never holds a smaller logit.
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

// Puts the best npartial candidates, in order, at the front of out, sorting only the buckets that
// matter. npartial must not exceed the row's size. out may be longer than npartial, and its tail
// then has no particular order.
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
        // Walks down from the best bucket until enough candidates are covered. With npartial 5 and
        // counts 2, 0, 4 from the top, it stops at the third bucket with 6 in hand.
        nhave += histo[ib];
        if (nhave >= npartial) {
            break;
        }
    }
    // The loop ends at -1 if even the lowest bucket did not bring enough; clamping keeps the index
    // usable below.
    ib = std::max(ib, 0);
    out.resize(nhave);
    // start of each bucket's range in out, from bucket 127 down
    std::vector<size_t> start(n_buckets, 0);
    size_t pos = 0;
    for (int j = n_buckets - 1; j >= ib; --j) {
        start[j] = pos;
        pos += histo[j];
    }
    // fill moves on as candidates are placed, while start keeps the bucket beginnings that the
    // sorts below need.
    std::vector<size_t> fill = start;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const int j = bucket_idx[i];
        if (j >= ib) {
            out[fill[j]++] = cur_p->data[i];
        }
    }
    size_t above = 0;
    for (int j = n_buckets - 1; j > ib; --j) {
        // Buckets above the last one belong to the result completely, so they are sorted in full.
        std::sort(out.begin() + start[j], out.begin() + start[j] + histo[j], logit_greater);
        above += histo[j];
    }
    if (npartial > above) {
        auto first = out.begin() + start[ib];
        // The last bucket is needed only in part. In the example above two candidates are already
        // placed, so the best 3 of its 4 are put in order.
        std::partial_sort(first, first + (npartial - above), first + histo[ib], logit_greater);
    }
}

// The small-prefix selection (npartial <= 128, top-k's road). A heap over
// the whole row compares every candidate with the heap's top through a
// call and two float tests; nearly all of them lose, so the work is a
// threshold test: one vector compare per 16 (or 8) candidates against the
// worst of the best ones found so far, the few that pass collected by
// position. When the collection fills up it is cut back to the best
// npartial, which raises the threshold. The order is total: larger logit
// first, NaN last, equal logits in array order, so the result depends on
// neither the vector width nor where the cuts fell.
namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RODIV_SELECT_X86 1
#endif

// Positions collected between two cuts; a cut costs a selection over them.
constexpr size_t select_room = 1024;
// Upper bound for k, which lets the working arrays below live on the stack with fixed sizes.
constexpr size_t select_max  = 128;

struct select_state {
    const rodiv_token_data * d;
    // The extra 16 take the overshoot of a block: a scan tests for room before a block, so with
    // one place left a block of 16 can still write 15 past the limit.
    size_t                   pos[select_max + select_room + 16];
    size_t                   n = 0;
    // the worst kept candidate is beaten by a later one with logit > thr
    // (strict), or with any logit but NaN once a NaN is among the kept
    // (then thr is -inf and the test is >=)
    float thr    = 0.0f;
    bool  strict = false;
};

// A total order over positions: two different positions never tie. Logits 3, NaN, 3 give the order
// 0, 2, 1.
inline bool select_before(const rodiv_token_data * d, size_t a, size_t b) {
    const float la = d[a].logit, lb = d[b].logit;
    if (la > lb) {
        return true;
    }
    if (la < lb) {
        return false;
    }
    const bool na = std::isnan(la), nb = std::isnan(lb);
    if (na != nb) {
        return nb;
    }
    return a < b;  // equal logits, or both NaN
}

// Cuts the collection to its best k and sets the threshold from the worst
// of them (every later position is larger, so it loses a tie).
void select_cut(select_state & s, size_t k) {
    const rodiv_token_data * d = s.d;
    if (s.n > k) {
        // Leaves the best k in front in no particular order, which is enough here; select_top
        // sorts once at the very end.
        std::nth_element(s.pos, s.pos + (k - 1), s.pos + s.n,
                         [d](size_t a, size_t b) { return select_before(d, a, b); });
        s.n = k;
    }
    // Needs at least one position in the collection; select_top ensures it by returning early for
    // k or n of 0.
    size_t worst = s.pos[0];
    for (size_t i = 1; i < s.n; ++i) {
        if (select_before(d, worst, s.pos[i])) {
            worst = s.pos[i];
        }
    }
    const float v = d[worst].logit;
    if (std::isnan(v)) {
        s.thr    = -std::numeric_limits<float>::infinity();
        s.strict = false;
    } else {
        // Strict because a later candidate with an equal logit has a larger position and loses the
        // tie, so it need not be collected.
        s.thr    = v;
        s.strict = true;
    }
}

inline bool select_passes(const select_state & s, float v) {
    // NaN fails both comparisons, so once the threshold is set a NaN is never collected. That fits
    // its place at the end of the order.
    return s.strict ? v > s.thr : v >= s.thr;
}

// Scans [i, n) until the collection is full; returns where it stopped.
size_t select_scan_portable(select_state & s, size_t i, size_t n, size_t full) {
    // Reaching full is a pause, not the end: the caller cuts the collection, which raises the
    // threshold, and calls again from the returned position.
    for (; i < n && s.n < full; ++i) {
        if (select_passes(s, s.d[i].logit)) {
            s.pos[s.n++] = i;
        }
    }
    return i;
}

#ifdef RODIV_SELECT_X86
bool select_has_avx2() {
    // The processor is asked once and the answer kept; select_scan_of runs on every small
    // selection.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

bool select_has_avx512() {
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    return avx512;
}

// Eight candidates are 24 floats: their logits sit in lanes 1,4,7 | 2,5 |
// 0,3,6 of three loads, and two blends put them into one register in the
// candidate order 5, 0, 3, 6, 1, 4, 7, 2 (lane j holds candidate
// select_lane8[j]).
constexpr int select_lane8[8] = {5, 0, 3, 6, 1, 4, 7, 2};

// The attribute allows these instructions in this function alone, whatever the build targets. It
// must therefore be reached only through select_scan_of, which checks the processor.
__attribute__((target("avx2"))) size_t select_scan_avx2(select_state & s, size_t i, size_t n, size_t full) {
    // Views the candidates as a flat run of floats. This depends on a layout of three 4-byte
    // members with the logit second: the logit of candidate c is float 3c + 1. Changing the struct
    // breaks both vector scans.
    const float * f = reinterpret_cast<const float *>(s.d);
    while (i + 8 <= n && s.n < full) {
        const __m256 t = _mm256_set1_ps(s.thr);
        const bool   strict = s.strict;
        // blocks of 8 until one has a passing candidate
        for (; i + 8 <= n; i += 8) {
            const float * b = f + 3 * i;
            const __m256  v = _mm256_blend_ps(
                _mm256_blend_ps(_mm256_loadu_ps(b), _mm256_loadu_ps(b + 8), 0x24), _mm256_loadu_ps(b + 16), 0x49);
            // The ordered comparisons are false for NaN, just as in select_passes, so both roads
            // collect the same candidates.
            const int m = _mm256_movemask_ps(strict ? _mm256_cmp_ps(v, t, _CMP_GT_OQ) : _mm256_cmp_ps(v, t, _CMP_GE_OQ));
            if (m != 0) {
                for (int j = 0; j < 8; ++j) {
                    if (m & (1 << j)) {
                        // Positions go in by lane, not ascending. That does no harm, as
                        // select_before compares the positions themselves.
                        s.pos[s.n++] = i + (size_t) select_lane8[j];
                    }
                }
                // Leaves the inner loop after a hit so that the outer one tests for room again
                // before the next block adds up to 8 more.
                i += 8;
                break;
            }
        }
    }
    // Finishes the last few candidates that do not fill a block. If the collection is already full
    // this returns i unchanged.
    return select_scan_portable(s, i, n, full);
}

// Sixteen candidates are 48 floats (three loads); two two-source permutes
// take their logits into one register in candidate order.
__attribute__((target("avx512f"))) size_t select_scan_avx512(select_state & s, size_t i, size_t n, size_t full) {
    const float *  f  = reinterpret_cast<const float *>(s.d);
    // First step: floats 1, 4, up to 31 of the first two loads, the logits of candidates 0 to 10.
    // The trailing zeros fill lanes that the second step replaces.
    const __m512i  i1 = _mm512_setr_epi32(1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 0, 0, 0, 0, 0);
    // Second step: lanes 0 to 10 stay, and indices from 16 up read the third load. Index 18 is its
    // float 2, so float 34 of the block, which is 3 * 11 + 1, the logit of candidate 11.
    const __m512i  i2 = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 21, 24, 27, 30);
    while (i + 16 <= n && s.n < full) {
        const __m512 t      = _mm512_set1_ps(s.thr);
        const bool   strict = s.strict;
        for (; i + 16 <= n; i += 16) {
            const float * b = f + 3 * i;
            const __m512  v = _mm512_permutex2var_ps(
                _mm512_permutex2var_ps(_mm512_loadu_ps(b), i1, _mm512_loadu_ps(b + 16)), i2, _mm512_loadu_ps(b + 32));
            uint32_t m = strict ? _mm512_cmp_ps_mask(v, t, _CMP_GT_OQ) : _mm512_cmp_ps_mask(v, t, _CMP_GE_OQ);
            if (m != 0) {
                while (m != 0) {
                    // Takes the lowest set bit, and the next line clears it. A mask with bits 2
                    // and 4 set adds positions i + 2 and i + 4.
                    s.pos[s.n++] = i + (size_t) __builtin_ctz(m);
                    m &= m - 1;
                }
                i += 16;
                break;
            }
        }
    }
    return select_scan_portable(s, i, n, full);
}
#endif

using select_scan_fn = size_t (*)(select_state &, size_t, size_t, size_t);

// Width 0 picks the widest scan the processor supports. Widths 1, 8 and 16 ask for a particular
// one, and null means it cannot run here. The choice affects speed, not the result.
select_scan_fn select_scan_of(int width) {
    switch (width) {
        case 1: return select_scan_portable;
#ifdef RODIV_SELECT_X86
        case 8: return select_has_avx2() ? select_scan_avx2 : nullptr;
        case 16: return select_has_avx512() ? select_scan_avx512 : nullptr;
        case 0:
            return select_has_avx512() ? select_scan_avx512 : select_has_avx2() ? select_scan_avx2 : select_scan_portable;
#else
        case 0: return select_scan_portable;
#endif
        default: return nullptr;
    }
}

// The best k of cur_p's candidates to its front in order, the rest behind
// them (the array stays a permutation of itself).
void select_top(rodiv_token_data_array * cur_p, size_t k, select_scan_fn scan) {
    const size_t n = cur_p->size;
    if (k == 0 || n == 0) {
        return;
    }
    rodiv_token_data * d = cur_p->data;
    select_state       state_;
    select_state *     s = &state_;
    s->d                 = d;
    // The first candidates are collected without a test, because there is no threshold yet. A row
    // of at most k + 1024 is thereby settled by one cut and never scanned.
    const size_t first = std::min(n, k + select_room);
    for (size_t i = 0; i < first; ++i) {
        s->pos[s->n++] = i;
    }
    // Must come before the first scan: it gives thr and strict their first real values.
    select_cut(*s, k);
    // a block may pass all its lanes after the check: room for one more
    const size_t full = k + select_room;
    for (size_t i = first; i < n;) {
        i = scan(*s, i, n, full);
        // A scan returns either full or at the end of the row. The cut at the end matters too, as
        // it brings the collection down to exactly k before the sort.
        if (s->n >= full || i >= n) {
            select_cut(*s, k);
        }
    }
    std::sort(s->pos, s->pos + s->n, [d](size_t a, size_t b) { return select_before(d, a, b); });
    // The front's candidates that were not chosen move to the places the
    // chosen ones leave behind it, then the chosen take the front.
    rodiv_token_data best[select_max];
    bool             chosen_front[select_max] = {};
    size_t           vacated[select_max];
    size_t           n_vacated = 0;
    for (size_t j = 0; j < k; ++j) {
        // Copies the winners out first, since the moves below overwrite places they are read from.
        // With k = 2 and winners at 5 and 0, best holds those two and place 5 is noted as vacated.
        best[j] = d[s->pos[j]];
        if (s->pos[j] < k) {
            chosen_front[s->pos[j]] = true;
        } else {
            vacated[n_vacated++] = s->pos[j];
        }
    }
    for (size_t i = 0, j = 0; i < k; ++i) {
        if (!chosen_front[i]) {
            // There are as many unchosen candidates in the front as places vacated behind it, so
            // the two lists pair up. In the example the candidate at 1 moves to 5, and then the
            // winners take 0 and 1.
            d[vacated[j++]] = d[i];
        }
    }
    std::copy(best, best + k, d);
}

}  // namespace

// Like the in-place sort, but with a chosen scan width. False means that width is unavailable, and
// the array is then untouched.
bool rodiv_token_data_array_select_top(rodiv_token_data_array * cur_p, size_t npartial, int width) {
    DADE_ASSERT(npartial <= cur_p->size && npartial <= select_max);
    const select_scan_fn scan = select_scan_of(width);
    if (scan == nullptr) {
        return false;
    }
    select_top(cur_p, npartial, scan);
    cur_p->size   = npartial;
    cur_p->sorted = true;
    return true;
}

void rodiv_token_data_array_partial_sort_inplace(rodiv_token_data_array * cur_p, size_t npartial) {
    DADE_ASSERT(npartial <= cur_p->size);
    // Up to 128 the threshold scan does the work in place, without heap memory. Larger requests go
    // through the bucket sort and a temporary array.
    if (npartial <= select_max) {
        select_top(cur_p, npartial, select_scan_of(0));
    } else {
        std::vector<rodiv_token_data> tmp;
        rodiv_token_data_array_partial_sort(cur_p, npartial, tmp);
        // Only the wanted prefix is written back. What lies behind it is no longer a permutation
        // of the row, so the size is cut right after.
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
    // An own copy of the text, so the pointer that the name hook returns stays valid while the
    // sampler lives.
    std::string name;
};
}

// Does nothing on either side but accepts the device, so it does not end a chain's device run.
// Without a copy_state hook, rodiv_sampler_copy goes through clone and thereby carries the name
// over.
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
        // The strict comparison keeps the first of equal logits: 1, 3, 3 selects index 1. The row
        // need not be sorted.
        if (cur_p->data[i].logit > cur_p->data[cur_p->selected].logit) {
            cur_p->selected = (int64_t) i;
        }
    }
}

static void greedy_backend_apply(rodiv_sampler *, dade_context * ctx, dade_cgraph *, rodiv_sampler_data * data) {
    // The largest entry is found as a position in the row. After a top-k that is not the token id,
    // hence the map_token step below.
    dade_tensor * idx = dade_set_name(dade_argmax(ctx, rodiv_sampler_logits_1d(ctx, data)), "greedy_argmax");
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
    // Above zero, because rodiv_sampler_init_top_k turns other values into an empty sampler; the
    // conversions to size_t depend on it.
    int32_t k;
};
}

static void top_k_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    const int32_t k = state<rodiv_sampler_top_k>(smpl)->k;
    // A row with fewer than k candidates keeps them all: k 40 on 10 candidates gives 10.
    const size_t  n = (size_t) std::min<int64_t>(k, (int64_t) cur_p->size);
    // A sorted row already has its best candidates in front, so cutting the size is enough.
    if (!cur_p->sorted) {
        rodiv_token_data_array_partial_sort_inplace(cur_p, n);
    }
    cur_p->size = n;
}

static void top_k_backend_apply(rodiv_sampler * smpl, dade_context * ctx, dade_cgraph *, rodiv_sampler_data * data) {
    dade_tensor * row = rodiv_sampler_logits_1d(ctx, data);
    const int64_t n   = row->ne[0];
    // a row shorter than k keeps all its entries
    const int k = (int) std::min<int64_t>(state<rodiv_sampler_top_k>(smpl)->k, n);
    dade_tensor * idx = dade_set_name(dade_top_k(ctx, row, k), "top_k");
    // Ids are gathered with the same idx as the logits below, so the two stay aligned. Ids 7, 3, 9
    // with idx 2, 0 become 9, 7. On a row in token order idx already is the list of ids.
    if (data->candidates) {
        dade_tensor * rows = dade_reshape_2d(ctx, data->candidates, 1, dade_nelements(data->candidates));
        data->candidates = dade_set_name(dade_get_rows(ctx, rows, idx), "top_k_candidates");
    } else {
        data->candidates = idx;
    }
    // One logit per row, so that gathering by idx picks single values.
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
    // A k of zero or less switches the filter off: the empty sampler passes the row on unchanged,
    // under a marked name.
    if (k <= 0) {
        return rodiv_sampler_init_empty("?top-k");
    }
    return rodiv_sampler_init(&rodiv_sampler_top_k_i, new rodiv_sampler_top_k(k));
}

// ---------------------------------------------------------------------------
// Dist
// ---------------------------------------------------------------------------

namespace {
// Keeps two generators. With one output per sequence rng serves host and device. With several, the
// device draws ahead from rng_backend, and rng follows only as tokens are accepted.
struct rodiv_sampler_dist : rodiv_sampler_backend {
    explicit rodiv_sampler_dist(uint32_t seed) :
        rodiv_sampler_backend("dist"), seed(seed), seed_cur(rodiv_sampler_rng_seed(seed)), rng(seed_cur), rng_backend(seed_cur) {}

    // The seed as asked for, possibly RODIV_SEED_RANDOM. It is kept so that a reset can draw a
    // fresh one.
    uint32_t     seed;
    // The seed really in use. It must stay declared before both generators: members are
    // initialised in declaration order, and they are seeded from it.
    uint32_t     seed_cur;
    std::mt19937 rng;
    bool         multi_row = false;
    std::mt19937 rng_backend;
    // Device draws since the last rebase, and below it how many of them accept has repeated on
    // rng. n_synced never passes n_drawn.
    uint64_t     n_drawn  = 0;
    uint64_t     n_synced = 0;
    // Input tensors of the current graph, one per output row. They belong to that graph, so they
    // are neither copied nor cloned.
    std::vector<dade_tensor *> inp_uniforms;
    std::vector<double>        block_sums; // scratch of apply, not state
    std::vector<float>         probs;      // the same
};

} // namespace

static void dist_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    auto * ctx = state<rodiv_sampler_dist>(smpl);
    // An empty row selects nothing and takes no draw.
    if (cur_p->size == 0) {
        cur_p->selected = -1;
        return;
    }
    cur_p->selected = 0;
    if (cur_p->size == 1) {
        rodiv_sampler_canonical_draw(ctx->rng); // one draw per sampled token, whatever the size
        cur_p->data[0].p = 1.0f;
        return;
    }
    const float max_l = cur_p->sorted ? cur_p->data[0].logit : rodiv_dist_max_logit(cur_p->data, cur_p->size);
    // Drawn before the infinite cases are handled, so those rows use up one number like the others
    // and later tokens keep their place in the stream.
    const double draw = rodiv_sampler_canonical_draw(ctx->rng);
    if (max_l == -INFINITY) {
        // every candidate was removed: there is nothing to draw from
        for (size_t i = 0; i < cur_p->size; ++i) {
            cur_p->data[i].p = 0.0f;
        }
        cur_p->selected = -1;
        return;
    }
    if (max_l == INFINITY) {
        // The exponentials against an infinite maximum are NaN and no
        // running sum would reach the target. In the limit the candidates at
        // +inf share all the mass equally (a temperature close to 0 divides
        // every positive logit to +inf, and greedy is its limit).
        size_t n_inf = 0;
        for (size_t i = 0; i < cur_p->size; ++i) {
            n_inf += cur_p->data[i].logit == INFINITY;
        }
        // Picks among the infinite ones by counting. With three of them and a draw of 0.5 the
        // target is 1.5, so the second one is chosen.
        const double target = draw * (double) n_inf;
        const float  share  = (float) (1.0 / (double) n_inf);
        size_t       seen   = 0;
        cur_p->selected     = -1;
        for (size_t i = 0; i < cur_p->size; ++i) {
            const bool top   = cur_p->data[i].logit == INFINITY;
            cur_p->data[i].p = top ? share : 0.0f;
            // The counter moves only on an infinite candidate, since && stops before it otherwise.
            // The last test keeps the first hit while the loop goes on filling in probabilities.
            if (top && ++seen >= target && cur_p->selected < 0) {
                cur_p->selected = (int64_t) i;
            }
        }
        return;
    }
    // The selection scan repeats the running sums of the total: it starts
    // at the block whose kept sum reaches the target instead of the start.
    const size_t n_blocks = (cur_p->size + rodiv_dist_block - 1) / rodiv_dist_block;
    ctx->block_sums.resize(n_blocks);
    ctx->probs.resize(cur_p->size);
    float *      probs   = ctx->probs.data();
    const double sum_cum =
        rodiv_dist_exp_sum(cur_p->data, cur_p->size, max_l, probs, ctx->block_sums.data(), !cur_p->sorted);
    const double target = draw * sum_cum;
    // the first candidate whose running sum reaches the target; none when a
    // NaN spoiled the sums (every comparison then fails)
    cur_p->selected = (int64_t) cur_p->size - 1;
    size_t b = 0;
    // Written as a negated >= so that a NaN sum counts as not reached. The scan then runs off the
    // end and the last candidate stays selected.
    while (b < n_blocks && !(ctx->block_sums[b] >= target)) {
        ++b;
    }
    if (b < n_blocks) {
        // A block's sum covers everything up to its end. With sums 4 and 9 and a target of 6, the
        // search is in block 1 and resumes from 4.
        double running = b == 0 ? 0.0 : ctx->block_sums[b - 1];
        const size_t i_end = std::min(cur_p->size, (b + 1) * rodiv_dist_block);
        for (size_t i = b * rodiv_dist_block; i < i_end; ++i) {
            running += (double) probs[i];
            if (running >= target) {
                cur_p->selected = (int64_t) i;
                break;
            }
        }
    }
    // Last, because the selection works on the unnormalised weights and their total.
    rodiv_dist_normalise(cur_p->data, probs, cur_p->size, sum_cum);
}

static void dist_accept(rodiv_sampler * smpl, rodiv_token) {
    auto * ctx = state<rodiv_sampler_dist>(smpl);
    // Repeats one device draw on the host generator per accepted token. If the device drew 3 and 2
    // were accepted, rng stands 2 further on and the third draw is forgotten at the next rebase.
    // Host draws need no repeat, as dist_apply used rng itself.
    if (ctx->multi_row && ctx->n_synced < ctx->n_drawn) {
        rodiv_sampler_canonical_draw(ctx->rng);
        ctx->n_synced++;
    }
}

static void dist_reset(rodiv_sampler * smpl) {
    auto * ctx = state<rodiv_sampler_dist>(smpl);
    // A fixed seed restarts the same stream; a random one is drawn anew, so the next generation
    // differs.
    ctx->seed_cur = rodiv_sampler_rng_seed(ctx->seed);
    ctx->rng.seed(ctx->seed_cur);
    // Both generators must start from the same point, or the repeats in dist_accept would not
    // match what the device drew.
    ctx->rng_backend = ctx->rng;
    ctx->n_drawn  = 0;
    ctx->n_synced = 0;
}

static void dist_copy_state(const rodiv_sampler * src, rodiv_sampler * dst) {
    const auto * s = state<rodiv_sampler_dist>(src);
    auto *       d = state<rodiv_sampler_dist>(dst);
    // The requested seed and multi_row stay as they are in dst: the first is its configuration,
    // the second part of its device preparation.
    d->seed_cur    = s->seed_cur;
    d->rng         = s->rng;
    d->rng_backend = s->rng_backend;
    d->n_drawn     = s->n_drawn;
    d->n_synced    = s->n_synced;
}

static rodiv_sampler * dist_clone(const rodiv_sampler * smpl) {
    const auto *    s   = state<rodiv_sampler_dist>(smpl);
    rodiv_sampler * res = rodiv_sampler_init_dist(s->seed);
    // Needed even right after construction: for a random seed the new sampler has drawn its own,
    // and only this copy puts it at the same point of the same stream.
    dist_copy_state(smpl, res);
    state<rodiv_sampler_dist>(res)->multi_row = s->multi_row;
    return res;
}

static bool dist_backend_init(rodiv_sampler * smpl, dade_backend_buffer_type_t buft, uint32_t n_outputs_max_per_seq) {
    auto *     ctx = state<rodiv_sampler_dist>(smpl);
    const bool res = ctx->init(smpl, buft);
    // With more than one output per sequence, a batch may draw for tokens that are later not
    // accepted, so the device must not use up rng directly.
    ctx->multi_row   = n_outputs_max_per_seq > 1;
    ctx->rng_backend = ctx->rng;
    ctx->n_drawn     = 0;
    ctx->n_synced    = 0;
    return res;
}

static void dist_backend_apply(rodiv_sampler * smpl, dade_context * ctx, dade_cgraph *, rodiv_sampler_data * data) {
    auto * sctx = state<rodiv_sampler_dist>(smpl);
    // One random input per call, so one per output row. Its value is unknown while the graph is
    // built; dist_backend_set_input supplies it before the run.
    dade_tensor * uniform = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
    dade_format_name(uniform, "uniform_%zu", sctx->inp_uniforms.size());
    dade_set_input(uniform);
    sctx->inp_uniforms.push_back(uniform);

    dade_tensor * row   = rodiv_sampler_logits_1d(ctx, data);
    const int64_t n     = row->ne[0];
    dade_tensor * probs = dade_set_name(dade_soft_max(ctx, row), "dist_probs");
    dade_tensor * cdf   = dade_set_name(dade_cumsum(ctx, probs), "dist_cumsum");
    // Inverts the cumulative sum by counting. Probabilities 0.2, 0.5, 0.3 sum to 0.2, 0.7, 1.0;
    // with a uniform of 0.6 two entries stay positive, so the mask is 0, 1, 1 and the index is 3 -
    // 2 = 1.
    cdf = dade_set_name(dade_sub(ctx, cdf, uniform), "dist_cumsum");
    dade_tensor * mask  = dade_set_name(dade_step(ctx, cdf), "dist_mask");
    dade_tensor * count = dade_set_name(dade_sum(ctx, mask), "dist_index_f32");
    // Rounding can leave even the last sum no larger than the uniform. The count would be 0 and
    // the index n, past the end; at least 1 gives the last entry instead.
    count = dade_clamp(ctx, count, 1.0f, (float) n);
    // Computes n - count, the position of the first sum above the uniform.
    count = dade_scale_bias(ctx, count, -1.0f, (float) n);
    dade_tensor * idx = dade_set_name(dade_cast(ctx, count, DADE_TYPE_I32), "dist_index_i32");
    data->sampled = map_token(ctx, data, idx, "dist_sampled_token");
    data->probs   = probs;
}

static void dist_backend_set_input(rodiv_sampler * smpl) {
    auto * sctx = state<rodiv_sampler_dist>(smpl);
    DADE_ASSERT(!sctx->inp_uniforms.empty());
    // With one row the host generator is used up directly and dist_accept has nothing to repeat.
    // With several, the draws come from the copy and are counted.
    std::mt19937 & rng = sctx->multi_row ? sctx->rng_backend : sctx->rng;
    for (dade_tensor * inp_uniform : sctx->inp_uniforms) {
        DADE_ASSERT(inp_uniform != nullptr);
        // A draw just below 1 may round to 1.0f here; the clamp in dist_backend_apply still yields
        // a valid index for it.
        const float u = (float) rodiv_sampler_canonical_draw(rng);
        dade_backend_tensor_set(inp_uniform, &u, 0, sizeof(u));
        if (sctx->multi_row) {
            sctx->n_drawn++;
        }
    }
}

// The backend_reset hook forgets the uniform tensors and must run before a new graph is built.
// Otherwise dist_backend_set_input would fill tensors of an earlier graph and spend extra draws on
// them.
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
        // Reports the seed in use, not the one asked for, so a generation started with a random
        // seed can be repeated.
        return state<rodiv_sampler_dist>(smpl)->seed_cur;
    }
    if (smpl->iface == &rodiv_sampler_mirostat_i || smpl->iface == &rodiv_sampler_mirostat_v2_i) {
        return rodiv_sampler_mirostat_seed(smpl);
    }
    if (smpl->iface == &rodiv_sampler_chain_i) {
        const auto & samplers = as_chain(smpl)->samplers;
        // Searched from the end, so the last sampler with a definite seed answers for the chain.
        // Samplers without randomness return RODIV_SEED_RANDOM and are passed over.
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
        // Calls this same function on the members, so a chain nested inside the device run is
        // handled as well.
        chain_for_device_run(as_chain(smpl), rodiv_sampler_backend_begin);
    } else if (smpl->iface == &rodiv_sampler_dist_i) {
        auto * ctx = state<rodiv_sampler_dist>(smpl);
        if (ctx->multi_row) {
            // Starts a new batch from the accepted position: draws made for tokens that were not
            // accepted are dropped, and the next batch draws those numbers again. With a single
            // row there is no copy to bring back in line.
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
    // The count is taken during preparation; before that it would still be 0.
    DADE_ASSERT(chain->is_init);
    return chain->n_nodes;
}
