// Construction of the expert slot runtime from a windowed model: the span
// records of the virtualised expert weights become per-layer bindings, every
// backend that can hold a pinned arena gets a device stage, and the read pool
// (and, on request, the prefetch workers) start. Refusals are exceptions
// with full sentences; nothing is left behind then.
#include "rodiv-moe-slot-impl.h"

#include "rodiv-impl.h"
#include "rodiv-model.h"

#include <stdlib.h>
#include <string.h>

#include <set>
#include <stdexcept>

namespace {

// Unset, empty and anything starting with '0' count as off, so "0" and "01" are off, while "false"
// or "no" turns the switch on.
bool env_on(const char * name) {
    const char * v = getenv(name);
    return v && v[0] != '\0' && v[0] != '0';
}

} // namespace

bool moe_slot_timing() {
    // The static is initialised at the first call, thread-safely, so changing the environment
    // after that has no effect.
    static const bool on = env_on("RODIV_MOE_SLOT_TIMING");
    return on;
}

// This platform has no direct (uncached) file reads.
bool moe_direct_io() { return false; }

// A tensor that has no data or no buffer yet answers false, just like a null one.
bool moe_tensor_is_host(const dade_tensor * t) {
    return t && t->data && t->buffer && dade_backend_buffer_is_host(t->buffer);
}

// Finds the record by the tensor's name, not its address. The result points into spans, so it is
// good only as long as that entry stays in the map.
const rodiv_moe_expert_span * rodiv_moe_slot_runtime::impl::span_for(const dade_tensor * w) const {
    if (!w) {
        return nullptr;
    }
    const auto it = spans.find(w->name);
    return it == spans.end() ? nullptr : &it->second;
}

// A null weight is skipped, because a layer carries either a merged gate/up tensor or two separate
// ones. A weight that is present but has no span is an error.
void rodiv_moe_slot_runtime::impl::consider(layer_state & layer, dade_tensor * w) {
    if (!w) {
        return;
    }
    const rodiv_moe_expert_span * span = span_for(w);
    if (!span) {
        throw std::runtime_error(format("routed expert weight '%s' was not virtualized", w->name));
    }
    // The third dimension counts slots and nb[2] is the byte step between them. With a window of
    // 16, a tensor with ne[2]=64 is refused even if its step matches the file's expert stride.
    if (w->ne[2] != window || uint64_t(w->nb[2]) != span->expert_stride) {
        throw std::runtime_error(format("MoE slot tensor '%s' ne[2]=%lld nb[2]=%zu, file expert stride %zu window %d",
                                        w->name, (long long) w->ne[2], size_t(w->nb[2]),
                                        size_t(span->expert_stride), window));
    }
    // The span pointer refers to the map entry, so spans must be completely filled before the
    // first layer is bound.
    layer.bindings.push_back({ w, span });
}

// Prefetch stops before the arenas are freed. This also runs when the runtime's constructor
// throws, since p is already built by then; stop_prefetch therefore has to cope with prefetch that
// never started.
rodiv_moe_slot_runtime::impl::~impl() {
    stop_prefetch();
    for (auto & s : stages) {
        for (auto & b : s.buffers) {
            dade_backend_buffer_free(b);
            b = nullptr;
        }
    }
}

// Leaves p null. The accessors below that go through p, such as window() and counters(), must not
// be called on an object built this way.
rodiv_moe_slot_runtime::rodiv_moe_slot_runtime() = default;

// Defined here and not in the header, because unique_ptr needs the complete impl type to delete
// it.
rodiv_moe_slot_runtime::~rodiv_moe_slot_runtime() = default;

rodiv_moe_slot_runtime::rodiv_moe_slot_runtime(const rodiv_model & model, dade_backend_t * backends,
                                               size_t n_backends)
    : p(std::make_unique<impl>()) {
    impl & r = *p;
    // 1. configuration
    r.n_expert       = int32_t(model.hparams.n_expert);
    r.n_expert_used  = int32_t(model.hparams.n_expert_used_max());
    r.window         = model.expert_window;
    r.lookahead_k    = model.lookahead_k;
    r.lookahead_mode = model.lookahead_mode;

    // 2. one record per entry of the layer list
    const size_t n_layers = model.layers.size();
    // Layers without experts get a record too, so a layer number indexes all three vectors
    // directly.
    r.layers.resize(n_layers);
    r.userdata.assign(n_layers, impl::map_userdata{});
    r.lookahead.resize(n_layers);
    for (size_t il = 0; il < n_layers; ++il) {
        r.lookahead[il].layer = int32_t(il);
    }

    // 3.
    if (r.window <= 0) {
        // This has to come before the tables are sized below, where a negative window cast to
        // size_t would become a huge length.
        throw std::runtime_error("MoE slot runtime constructed with no window");
    }
    // 4. span records in model order
    for (const auto & s : model.expert_spans) {
        // The name is the key span_for searches by, so a second span under the same name could
        // never be found.
        if (!r.spans.emplace(s.name, s).second) {
            throw std::runtime_error("duplicate MoE expert span '" + s.name + "'");
        }
        // One expert has to fit into a single arena half; a size exactly equal to the half still
        // passes.
        if (s.expert_bytes > kMoeArenaHalfBytes) {
            throw std::runtime_error(format("MoE expert tensor '%s' is %llu bytes and does not fit the %llu-byte pinned arena",
                                            s.name.c_str(), (unsigned long long) s.expert_bytes,
                                            (unsigned long long) kMoeArenaHalfBytes));
        }
    }
    // 5. layers in order
    int counted = 0;
    for (size_t il = 0; il < n_layers; ++il) {
        const rodiv_layer & src   = model.layers[il];
        impl::layer_state & layer = r.layers[il];
        r.consider(layer, src.ffn_gate_up_exps);
        r.consider(layer, src.ffn_gate_exps);
        r.consider(layer, src.ffn_up_exps);
        r.consider(layer, src.ffn_down_exps);
        // A layer with none of the four tensors stays inactive, and uses_layer answers false for
        // it.
        if (layer.bindings.empty()) {
            continue;
        }
        // Down is required, together with either the merged gate/up tensor or both separate ones.
        // Gate and down without up is refused; merged plus down passes with two bindings, the
        // separate form with three.
        if (!src.ffn_down_exps || !(src.ffn_gate_up_exps || (src.ffn_gate_exps && src.ffn_up_exps))) {
            throw std::runtime_error(format("incomplete MoE slot bindings for layer %zu", il));
        }
        layer.active = true;
        // The two tables are inverse views: slot_expert has one entry per slot, expert_slot one
        // per expert, with -1 for an expert in no slot. Whoever changes one must change the other.
        layer.slot_expert.assign(size_t(r.window), kSlotFree);
        layer.expert_slot.assign(size_t(std::max(r.n_expert, 0)), -1);
        layer.slot_stamp.assign(size_t(r.window), 0);
        r.userdata[il].layer = int32_t(il);
        counted++;
    }
    // 6.
    if (counted == 0) {
        throw std::runtime_error("MoE slot runtime found no virtualized expert weights");
    }
    // 7. distinct prefill banks
    std::set<const dade_tensor *> banks;
    for (const auto & [name, s] : r.spans) {
        // Several spans may share a bank, and insert reports true only the first time. Two spans
        // on one 1000-byte bank add 1000 bytes, not 2000.
        if (s.prefill_bank && banks.insert(s.prefill_bank).second) {
            r.bank_bytes += int64_t(dade_nbytes(s.prefill_bank));
        }
    }
    // 8., 9.
    RODIV_LOG_INFO("MoE slots: window=%d experts=%d layers=%d prefill_bank=%d tensors %lld bytes\n", r.window,
                   r.n_expert, counted, int(banks.size()), (long long) r.bank_bytes);
    if (env_on("RODIV_MOE_DIRECT_IO")) {
        RODIV_LOG_INFO("MoE expert reads: RODIV_MOE_DIRECT_IO set, but this platform has no O_DIRECT; reads stay cached\n");
    }
    if (moe_slot_timing()) {
        RODIV_LOG_INFO("MoE slot timing: RODIV_MOE_SLOT_TIMING records bookNs and gapNs\n");
    }
    moe_slot_trace_prepare();
    // 10.
    r.pool = std::make_unique<read_pool>(&r.files);
    // 11. device stages: a backend whose device offers pinned host memory
    for (size_t i = 0; i < n_backends; ++i) {
        dade_backend_t be = backends[i];
        if (!be) {
            continue;
        }
        dade_backend_dev_t dev = dade_backend_get_device(be);
        if (!dev) {
            continue;
        }
        dade_backend_dev_props props = {};
        dade_backend_dev_get_props(dev, &props);
        if (!props.caps.host_buffer) {
            continue;
        }
        dade_backend_buffer_type_t host = dade_backend_dev_host_buffer_type(dev);
        if (!host) {
            continue;
        }
        impl::device_stage st;
        // Skipped backends leave no entry in stages, so a stage's index need not match its
        // backend's and the stage carries the handle itself.
        st.backend = be;
        bool ok    = true;
        for (int h = 0; h < 2 && ok; ++h) {
            st.buffers[h] = dade_backend_buft_alloc_buffer(host, kMoeArenaHalfBytes);
            // A buffer that comes back under another type is turned down even if it has a base
            // address. The loop ends at the first failure.
            ok = st.buffers[h] && dade_backend_buffer_get_base(st.buffers[h]) &&
                 dade_backend_buffer_get_type(st.buffers[h]) == host;
            if (ok) {
                st.bases[h] = static_cast<uint8_t *>(dade_backend_buffer_get_base(st.buffers[h]));
            }
        }
        if (!ok) {
            // The first half may have been allocated before the second failed, so both are
            // released. The failure is not fatal: this backend goes without a stage, and stages
            // may even end up empty.
            dade_backend_buffer_free(st.buffers[1]);
            dade_backend_buffer_free(st.buffers[0]);
            continue;
        }
        // A reported alignment of 0 becomes 1, which keeps the value usable as a divisor.
        st.align = std::max<uint64_t>(dade_backend_buft_get_alignment(host), 1);
        // From here on the copy in stages owns both buffers, and ~impl frees them.
        r.stages.push_back(st);
    }
    // 12.
    RODIV_LOG_INFO("MoE slots: pinned arena %zu MiB x 2 on %zu device(s), readers %d\n", size_t(64), r.stages.size(),
                   kMoeReaderThreads + 1);
    // 13.
    r.start_prefetch();

    // Inactive layers get the pointer as well. It stays valid because the deleted copy operations
    // also rule out moving the runtime.
    for (auto & ud : r.userdata) {
        ud.runtime = this;
    }
}

// A negative or too large layer number gives false, not an error; the sign is tested before the
// cast to size_t.
bool rodiv_moe_slot_runtime::uses_layer(int il) const {
    return il >= 0 && size_t(il) < p->layers.size() && p->layers[size_t(il)].active;
}

int rodiv_moe_slot_runtime::window() const { return p->window; }

int rodiv_moe_slot_runtime::lookahead_k() const { return p->lookahead_k; }

// Assumes the worst case, in which no two tokens share an expert. With a window of 32 and 8
// experts per token, 4 tokens need 32 slots and fit, while 5 need 40 and go to the bank. Zero
// tokens count as one, and the product is taken in 64 bits.
bool rodiv_moe_slot_runtime::ubatch_uses_bank(int64_t n_tokens) const {
    return std::max<int64_t>(n_tokens, 1) * int64_t(p->n_expert_used) > int64_t(p->window);
}

// Unlike consider, a weight without a span is no error here: it gives null, as does a span without
// a bank.
dade_tensor * rodiv_moe_slot_runtime::bank_for(const dade_tensor * w) const {
    const rodiv_moe_expert_span * s = p->span_for(w);
    return s ? s->prefill_bank : nullptr;
}

// Each atomic is loaded on its own, so a snapshot taken while counting goes on may mix values from
// different moments.
rodiv_moe_slot_counters rodiv_moe_slot_runtime::counters() const {
    const impl &            r = *p;
    rodiv_moe_slot_counters c;
    c.misses          = r.misses.load();
    c.bytes           = r.bytes.load();
    c.unique_experts  = r.unique_experts.load();
    c.process_ns      = r.process_ns.load();
    c.readids_ns      = r.readids_ns.load();
    c.install_ns      = r.install_ns.load();
    c.read_ns         = r.read_ns.load();
    c.upload_ns       = r.upload_ns.load();
    c.sync_ns         = r.sync_ns.load();
    c.syncs           = r.syncs.load();
    c.writeids_ns     = r.writeids_ns.load();
    c.slot_maps       = r.slot_maps.load();
    c.bank_bytes      = r.bank_bytes;
    c.bank_installs   = r.bank_installs.load();
    c.bank_copy_bytes = r.bank_copy_bytes.load();
    c.bank_ns         = r.bank_ns.load();
    c.bank_read_ns    = r.bank_read_ns.load();
    c.bank_upload_ns  = r.bank_upload_ns.load();
    c.bank_sync_ns    = r.bank_sync_ns.load();
    c.bank_syncs      = r.bank_syncs.load();
    c.book_ns         = r.book_ns.load();
    c.gap_ns          = r.gap_ns.load();
    c.timing_calls    = r.timing_calls.load();
    return c;
}

void rodiv_moe_slot_runtime::lookahead_layers(std::vector<rodiv_moe_lookahead_layer> & out) const {
    if (&out == &p->lookahead) {
        return;
    }
    out = p->lookahead;
}

rodiv_moe_prefetch_stats rodiv_moe_slot_runtime::prefetch() const {
    const impl &             r = *p;
    rodiv_moe_prefetch_stats s;
    s.mode              = r.lookahead_mode;
    s.active            = r.pf_active ? 1 : 0;
    // Derived from the active flag, not counted: both figures are 2 when prefetch is active and 0
    // otherwise.
    s.workers           = 2 * s.active;
    s.queue_cap         = 2 * s.active;
    s.half_bytes        = r.pf_half_bytes;
    s.predicted_experts = r.predicted_experts.load();
    s.predicted_bytes   = r.predicted_bytes.load();
    s.enqueued_experts  = r.enqueued_experts.load();
    s.enqueued_bytes    = r.enqueued_bytes.load();
    s.hits_experts      = r.hits_experts.load();
    s.hits_bytes        = r.hits_bytes.load();
    s.waits             = r.waits.load();
    s.wait_ns           = r.wait_ns.load();
    s.wasted_experts    = r.wasted_experts.load();
    s.wasted_bytes      = r.wasted_bytes.load();
    s.read_ns_saved     = r.read_ns_saved.load();
    s.sync_miss_experts = r.sync_miss_experts.load();
    s.sync_miss_bytes   = r.sync_miss_bytes.load();
    return s;
}
