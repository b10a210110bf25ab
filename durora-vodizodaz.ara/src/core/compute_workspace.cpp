// Compute workspace: measuring, preparing and allocating a graph's compute
// memory on one or several backends, and the CPU-fallback switch.
#include "core/compute_workspace.h"

#include "core/dade_extend_backend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "core/system.h"

#include "dade-impl.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace dv {

// Sizes, places and frees the compute memory of one graph at a time and picks which backends run
// its nodes. A graph whose nodes all run on the primary backend, with no extra backends set, goes
// to the graph allocator; otherwise a scheduler spreads it over the primary, the extra and, for a
// GPU primary, a CPU backend. The expected order is measure, prepare, allocate, segment end:
// allocation sets the active flag, and until the segment ends the memory may not be resized or
// released. Switching between allocator and scheduler frees the old one first. The process-wide
// fallback switch decides whether a GPU graph is refused or handed partly to the CPU.
std::atomic<bool> g_cpu_fallback_allowed{ false };

void set_cpu_fallback_allowed(bool allowed) {
    g_cpu_fallback_allowed.store(allowed, std::memory_order_seq_cst);
}

bool cpu_fallback_allowed() {
    return g_cpu_fallback_allowed.load(std::memory_order_seq_cst);
}

namespace {

std::string backend_name(dade_backend * b) {
    const char * name = b ? dade_backend_name(b) : nullptr;
    return name ? name : "";
}

// Threads that fault in a new host workspace.
constexpr int kPopulateWriters = 4;

// A CPU primary passes whatever the switch says, since for it the CPU is no fallback.
bool cpu_may_take_over(dade_backend * primary) {
    return dv_backend_is_cpu(primary) || cpu_fallback_allowed();
}

} // namespace

void warn_cpu_fallback(dade_backend * backend, const dade_tensor * node) {
    static std::mutex                      mutex;
    static std::unordered_set<std::string> warned;
    const std::string                      key = backend_name(backend) + "/" + dade_op_desc(node);
    bool                                   fresh;
    {
        // Only the insert needs the lock. Its result is true for just one of several racing
        // threads, so the logging can happen after the lock is dropped.
        std::lock_guard<std::mutex> lock(mutex);
        fresh = warned.insert(key).second;
    }
    if (fresh) {
        LOG_WARN("%s cannot run %s; running it on the CPU (%s, node '%s')", backend_name(backend).c_str(),
                 dade_op_desc(node), dade_type_name(node->type), node->name);
    }
}

ComputeWorkspace::~ComputeWorkspace() {
    // The order matters: pending work is waited for before its memory goes, and the CPU backend is
    // freed last because the scheduler was built on it.
    segment_end();
    release_buffers();
    if (cpu_backend) {
        dade_backend_free(cpu_backend);
    }
}

void ComputeWorkspace::release_buffers() {
    if (gallocr) {
        dade_gallocr_free(gallocr);
        gallocr = nullptr;
    }
    if (sched) {
        dade_backend_sched_free(sched);
        sched = nullptr;
    }
    // These three describe the buffers just freed. A stale layout would make the next allocate
    // skip the reserve on a brand-new allocator, and a stale page entry could match a new buffer
    // that reuses the old handle, base and size.
    sched_graph_size = 0;
    reserved_layout.clear();
    populated_.clear();
}

void ComputeWorkspace::populate_new_host_buffers(dade_cgraph * gf) {
    if (!dv_backend_is_cpu(backend)) {
        return;
    }
    // the buffers this graph is placed in: only those are kept in the list
    std::vector<std::tuple<dade_backend_buffer_t, void *, size_t>> current;
    for (int i = 0; i < gf->n_nodes; ++i) {
        dade_backend_buffer_t b = gf->nodes[i]->buffer;
        // Nodes may also lie in no buffer, in one of another usage or in device memory; none of
        // those are the allocator's host memory.
        if (b == nullptr || dade_backend_buffer_get_usage(b) != DADE_BACKEND_BUFFER_USAGE_COMPUTE ||
            !dade_backend_buffer_is_host(b)) {
            continue;
        }
        const auto key = std::make_tuple(b, dade_backend_buffer_get_base(b), dade_backend_buffer_get_size(b));
        if (std::find(current.begin(), current.end(), key) != current.end()) {
            continue;
        }
        current.push_back(key);
        if (std::find(populated_.begin(), populated_.end(), key) == populated_.end()) {
            dv_populate_pages(std::get<1>(key), std::get<2>(key), kPopulateWriters);
        }
    }
    // Replacing the list forgets buffers this graph does not use, so it cannot grow without bound;
    // such a buffer is faulted in again if a later graph returns to it.
    populated_ = std::move(current);
}

void ComputeWorkspace::set_extra_backends(const std::vector<dade_backend *> & backends) {
    // The comparison includes the order, because the scheduler's slots follow it. Setting the same
    // list again is allowed even during a segment, as the assertion comes after this return.
    if (backends == extra_backends) {
        return;
    }
    DADE_ASSERT(!active_);
    release_buffers();
    extra_backends = backends;
}

bool ComputeWorkspace::needs_scheduler(dade_cgraph * gf) const {
    if (!extra_backends.empty()) {
        return true;
    }
    const bool warn = !dv_backend_is_cpu(backend) && cpu_fallback_allowed();
    bool       need = false;
    // The loop runs on after the first unsupported node so that every operator about to fall back
    // gets its warning.
    for (int i = 0; i < gf->n_nodes; ++i) {
        const dade_tensor * node = gf->nodes[i];
        if (!dade_backend_supports_op(backend, node)) {
            need = true;
            if (warn) {
                warn_cpu_fallback(backend, node);
            }
        }
    }
    return need;
}

bool ComputeWorkspace::refuses_graph(dade_cgraph * gf) const {
    if (cpu_may_take_over(backend)) {
        return false;
    }
    for (int i = 0; i < gf->n_nodes; ++i) {
        const dade_tensor * node = gf->nodes[i];
        if (dade_backend_supports_op(backend, node)) {
            continue;
        }
        bool elsewhere = false;
        for (dade_backend * extra : extra_backends) {
            // A CPU among the extra backends does not count, because here the CPU may not take the
            // node.
            if (!dv_backend_is_cpu(extra) && dade_backend_supports_op(extra, node)) {
                elsewhere = true;
                break;
            }
        }
        if (elsewhere) {
            continue;
        }
        // The largest of the result and the inputs picks the message. With a 100 MB result, a 600
        // MB input and a 512 MB limit, the size is blamed and "an input" named; with a limit of 0
        // or SIZE_MAX the limit counts as unknown and a lacking kernel is blamed.
        size_t       size = dade_nbytes(node);
        const char * what = "its result";
        for (int s = 0; s < DADE_MAX_SRC && node->src[s] != nullptr; ++s) {
            if (dade_nbytes(node->src[s]) > size) {
                size = dade_nbytes(node->src[s]);
                what = "an input";
            }
        }
        const size_t max = dade_backend_get_max_size(backend);
        if (max != 0 && max != SIZE_MAX && size > max) {
            LOG_ERROR("%s cannot run %s on the GPU: %s is %.1f MB and the device binds at most %.1f MB per tensor "
                      "(node '%s'); this host runs nothing on the CPU",
                      backend_name(backend).c_str(), dade_op_desc(node), what, double(size) / 1048576.0,
                      double(max) / 1048576.0, node->name);
        } else {
            LOG_ERROR("%s cannot run %s on the GPU: the backend has no kernel for it (%s, node '%s'); this host runs "
                      "nothing on the CPU",
                      backend_name(backend).c_str(), dade_op_desc(node), dade_type_name(node->type), node->name);
        }
        return true;
    }
    return false;
}

bool ComputeWorkspace::measurement_matches(dade_cgraph * gf, const Measurement & m) const {
    return m.uses_scheduler == needs_scheduler(gf);
}

// Slot order is a contract with measure: primary at 0, extra backends from 1 in list order, the
// added CPU last. The backend and buffer type arrays must stay parallel. Returns null when the CPU
// backend cannot start.
dade_backend_sched * ComputeWorkspace::make_scheduler(size_t graph_size) {
    std::vector<dade_backend *>             backends = { backend };
    std::vector<dade_backend_buffer_type_t> bufts    = { dade_backend_get_default_buffer_type(backend) };
    for (dade_backend * extra : extra_backends) {
        backends.push_back(extra);
        bufts.push_back(dade_backend_get_default_buffer_type(extra));
    }
    if (!dv_backend_is_cpu(backend)) {
        // Created once and reused by later schedulers, including the probes of measure; the
        // destructor frees it.
        if (cpu_backend == nullptr) {
            cpu_backend = dv_backend_cpu_init();
            if (cpu_backend == nullptr) {
                return nullptr;
            }
        }
        dade_backend_dev_t         dev  = dade_backend_get_device(backend);
        dade_backend_buffer_type_t host = dev ? dade_backend_dev_host_buffer_type(dev) : nullptr;
        backends.push_back(cpu_backend);
        bufts.push_back(host ? host : dade_backend_get_default_buffer_type(cpu_backend));
    }
    return dade_backend_sched_new(backends.data(), bufts.data(), int(backends.size()), graph_size, false, false);
}

ComputeWorkspace::Measurement ComputeWorkspace::measure(dade_cgraph * gf, size_t planned_bytes,
                                                        const WeightBackend & weight_backend, const Pin & pin) {
    // The empty measurement returned here is what prepare reads as failure.
    if (refuses_graph(gf)) {
        return {};
    }
    if (!needs_scheduler(gf)) {
        Measurement m;
        m.buffer_sizes.push_back({ backend, uint64_t(planned_bytes) });
        return m;
    }

    // 1. every tensor the graph reaches, each once
    std::vector<dade_tensor *>                          tensors;
    std::unordered_map<const dade_tensor *, size_t>     index;
    auto add = [&](dade_tensor * t) {
        // The emplace succeeds only at the first sight of a tensor, and the stored number is its
        // position in the list, later also the position of its copy.
        if (t != nullptr && index.emplace(t, tensors.size()).second) {
            tensors.push_back(t);
        }
    };
    for (int i = 0; i < gf->n_nodes; ++i) {
        add(gf->nodes[i]);
    }
    for (int i = 0; i < gf->n_leafs; ++i) {
        add(gf->leafs[i]);
    }
    // The list grows while it is walked, so the size is read again each round and elements are
    // reached by index; an iterator would be invalidated by the push. At the end the list is
    // closed under sources and view sources, which the copy lookup relies on.
    for (size_t k = 0; k < tensors.size(); ++k) {
        add(tensors[k]->view_src);
        for (int s = 0; s < DADE_MAX_SRC; ++s) {
            add(tensors[k]->src[s]);
        }
    }
    const size_t count = tensors.size();

    // 2, 3. the copy, its sources and view sources pointing at copies
    dade_init_params params = { count * dade_tensor_overhead() + dade_graph_overhead_custom(count + 8, false),
                                nullptr, true };
    dade_context *   ctx    = dade_init(params);
    if (ctx == nullptr) {
        return {};
    }
    std::vector<dade_tensor *> copies(count);
    for (size_t k = 0; k < count; ++k) {
        // The new tensor is only a header to write into; the assignment replaces its type, shape
        // and links, which still point at the graph's own tensors until the next loop redirects
        // them.
        copies[k]  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
        *copies[k] = *tensors[k];
    }
    auto copy_of = [&](dade_tensor * t) { return t ? copies[index.at(t)] : nullptr; };
    for (dade_tensor * c : copies) {
        c->view_src = copy_of(c->view_src);
        for (int s = 0; s < DADE_MAX_SRC; ++s) {
            c->src[s] = copy_of(c->src[s]);
        }
    }

    // 4. weights look resident on their backend and take no compute memory
    std::unordered_map<dade_backend *, dade_backend_buffer_t> placeholders;
    if (weight_backend) {
        for (size_t k = 0; k < count; ++k) {
            // A view is skipped because its memory is that of its view source, which gets the
            // placeholder itself.
            if (tensors[k]->view_src != nullptr) {
                continue;
            }
            dade_backend * wb = weight_backend(tensors[k]);
            if (wb == nullptr) {
                continue;
            }
            dade_backend_buffer_t & buffer = placeholders[wb];
            if (buffer == nullptr) {
                buffer = dade_backend_alloc_buffer(wb, 0);
                DADE_ASSERT(buffer != nullptr);
                dade_backend_buffer_set_usage(buffer, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
            }
            copies[k]->buffer = buffer;
            // Any non-null address makes the weight look placed; the dry run computes nothing, so
            // it is not read through.
            copies[k]->data   = reinterpret_cast<void *>(uintptr_t(1));
            copies[k]->extra  = nullptr;
        }
    }

    // 5. the copied graph
    dade_cgraph * copy = dade_new_graph_custom(ctx, count + 8, false);
    for (int i = 0; i < gf->n_nodes; ++i) {
        dade_graph_add_node(copy, copy_of(gf->nodes[i]));
    }
    for (int i = 0; i < gf->n_leafs; ++i) {
        copy->leafs[copy->n_leafs++] = copy_of(gf->leafs[i]);
    }

    // 6, 7. the scheduler's dry run
    Measurement m;
    m.uses_scheduler           = true;
    dade_backend_sched * probe = make_scheduler(count + 8);
    if (probe != nullptr) {
        if (pin) {
            pin(probe, copy);
        }
        std::vector<size_t> sizes(size_t(dade_backend_sched_get_n_backends(probe)), 0);
        dade_backend_sched_reserve_size(probe, copy, sizes.data());
        // Reads the slots in the order make_scheduler filled them. The share of the added CPU slot
        // is not reported. If no probe could be made, the list stays empty and prepare refuses it.
        m.buffer_sizes.push_back({ backend, uint64_t(sizes[0]) });
        for (size_t i = 0; i < extra_backends.size(); ++i) {
            m.buffer_sizes.push_back({ extra_backends[i], uint64_t(sizes[i + 1]) });
        }
        dade_backend_sched_free(probe);
    }

    // 8.
    for (auto & p : placeholders) {
        dade_backend_buffer_free(p.second);
    }
    dade_free(ctx);
    return m;
}

bool ComputeWorkspace::prepare(const Measurement & m) {
    DADE_ASSERT(!active_);
    if (m.buffer_sizes.empty()) {
        return false;
    }
    // Memory is kept only if it is of the right kind and large enough on each backend: 300 MB held
    // serves a need of 200 MB, while a need of 400 MB frees everything and leaves the building to
    // allocate.
    bool keep = (sched != nullptr) == m.uses_scheduler;
    for (const BackendBufferSize & e : m.buffer_sizes) {
        keep = keep && bytes(e.backend) >= e.bytes;
    }
    if (!keep) {
        release_buffers();
    }
    return true;
}

bool ComputeWorkspace::release_excess(const Measurement & m) {
    for (const BackendBufferSize & e : m.buffer_sizes) {
        uint64_t held;
        if (sched != nullptr) {
            held = dade_backend_sched_get_buffer_size(sched, e.backend);
        } else if (e.backend == backend && gallocr != nullptr) {
            held = dade_gallocr_get_buffer_size(gallocr, 0);
        } else {
            continue;
        }
        if (held > e.bytes) {
            // A running segment still uses the memory, so the excess stays and false is returned.
            if (active_) {
                return false;
            }
            release_buffers();
            return true;
        }
    }
    return false;
}

bool ComputeWorkspace::allocate(dade_cgraph * gf, const Pin & pin) {
    DADE_ASSERT(!active_);
    if (refuses_graph(gf)) {
        return false;
    }
    bool ok;
    if (needs_scheduler(gf)) {
        if (gallocr) {
            release_buffers();
        }
        // A graph of 120 nodes and 30 leafs needs 158 slots; a scheduler made for 200 is reused,
        // one made for 150 is replaced.
        const uint64_t needed = uint64_t(gf->n_nodes) + uint64_t(gf->n_leafs) + 8;
        if (sched == nullptr || needed > sched_graph_size) {
            release_buffers();
            sched = make_scheduler(size_t(needed));
            if (sched == nullptr) {
                return false;
            }
            sched_graph_size = needed;
        }
        // The pins go in after the reset and before the placement, so that they belong to this
        // graph and the placement can follow them.
        dade_backend_sched_reset(sched);
        pin(sched, gf);
        ok = dade_backend_sched_alloc_graph(sched, gf);
    } else {
        if (sched) {
            release_buffers();
        }
        if (gallocr == nullptr) {
            gallocr = dade_gallocr_new(dade_backend_get_default_buffer_type(backend));
        }
        const dade_graph_cut::GraphLayoutWords layout(gf, true);
        if (!layout.equals(reserved_layout)) {
            // Placing the graph changes what the layout words describe, so they are copied out
            // first and stored only once the reserve has succeeded.
            std::vector<uint64_t> words = layout.words();  // before anything is placed
            if (!dade_gallocr_reserve(gallocr, gf)) {
                release_buffers();
                return false;
            }
            reserved_layout = std::move(words);
        }
        ok = dade_gallocr_alloc_graph(gallocr, gf);
        if (ok) {
            populate_new_host_buffers(gf);
        }
    }
    if (!ok) {
        release_buffers();
        return false;
    }
    active_ = true;
    return true;
}

bool ComputeWorkspace::release() {
    if (active_) {
        return false;
    }
    release_buffers();
    return true;
}

bool ComputeWorkspace::segment_end() {
    if (!active_) {
        return true;
    }
    // Cleared before waiting, so that a failed wait still leaves the workspace releasable and a
    // second call returns true at once.
    active_ = false;
    // The destructor calls this method, and an exception leaving a destructor would end the
    // process; failures are logged and returned as false instead.
    try {
        synchronize();
    } catch (const std::exception & e) {
        LOG_ERROR("%s workspace synchronization failed during segment cleanup: %s", backend_name(backend).c_str(),
                  e.what());
        return false;
    } catch (...) {
        LOG_ERROR("%s workspace synchronization failed during segment cleanup: unknown exception",
                  backend_name(backend).c_str());
        return false;
    }
    return true;
}

void ComputeWorkspace::synchronize() {
    if (sched) {
        dade_backend_sched_synchronize(sched);
    } else {
        dade_backend_synchronize(backend);
    }
}

uint64_t ComputeWorkspace::bytes(dade_backend * b) const {
    if (sched) {
        return dade_backend_sched_get_buffer_size(sched, b);
    }
    // The allocator path knows only the primary backend; for another one, or before the first
    // allocation, the answer is 0.
    if (b == backend && gallocr) {
        return dade_gallocr_get_buffer_size(gallocr, 0);
    }
    return 0;
}

} // namespace dv
