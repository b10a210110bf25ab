// Device memory shared by several runners: what each owner keeps, what
// this manager's weights take on a device, whether a request fits, and how
// room is made when it does not.
//
// Room is made in a fixed order, each step checked before the next: other
// owners' workspaces (ascending owner id), the caller's eviction groups,
// every other weight least recently prepared first, and last the demotion
// of params-mode weights kept on the device itself (they can be read from
// their files again). Pinned, protected and prefetched weights never go.
#include "model_manager.h"
#include "model_manager_internal.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"

#include "dade-backend.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>

using dv_model_manager::add_saturating;
using dv_model_manager::kMiB;
using dv_model_manager::sub_clamped;

namespace {

using StateSet = std::unordered_set<ModelManager::TensorState *>;

// SIZE_MAX stands for a missing limit or figure in this file, so it is turned into the caller's
// word instead of being printed as a huge number.
std::string mb_or(size_t bytes, const char * none) {
    if (bytes == SIZE_MAX) {
        return none;
    }
    char text[64];
    snprintf(text, sizeof(text), "%.2f MB", double(bytes) / kMiB);
    return text;
}

} // namespace

// Entries are matched by device and not by backend handle, so two backends opened on the same
// device add up. The asking owner is left out because its own bytes reach the calculation
// separately, as current_runtime_bytes. A null backend, or one without a device, yields 0.
size_t ModelManager::other_runtime_resident_bytes(uint64_t owner, dade_backend * backend) const {
    dade_backend_dev_t device = backend != nullptr ? dade_backend_get_device(backend) : nullptr;
    if (device == nullptr) {
        return 0;
    }
    size_t total = 0;
    for (const auto & [key, entry] : runtime_residency) {
        if (key.first != owner && entry.backend != nullptr && dade_backend_get_device(entry.backend) == device) {
            total = add_saturating(total, entry.bytes);
        }
    }
    return total;
}

// Adds up the device buffers that hold weights: the loader's mapped buffers, params blocks with
// their mappings, staging blocks, and the staging blocks of queued prefetches. Host buffers are
// skipped since they take nothing from the device. The sum is taken afresh on each call, so it
// follows whatever a release has just freed.
size_t ModelManager::compute_backend_resident_bytes(dade_backend * backend) const {
    dade_backend_dev_t device = backend != nullptr ? dade_backend_get_device(backend) : nullptr;
    if (device == nullptr) {
        return 0;
    }
    // One buffer can be reachable through more than one of the lists below. Counting it twice
    // would overstate the weights and cause evictions that are not needed.
    std::unordered_set<const dade_backend_buffer *> seen;
    size_t                                          total = 0;
    auto count = [&](dade_backend_buffer * buffer) {
        if (buffer == nullptr || !seen.insert(buffer).second || dade_backend_buffer_is_host(buffer)) {
            return;
        }
        dade_backend_buffer_type * buffer_type = dade_backend_buffer_get_type(buffer);
        bool                       on_device   = false;
        auto                       shares      = split_shares.find(buffer_type);
        if (shares != split_shares.end()) {
            // a row-split buffer counts in full on every device sharing it
            on_device = std::any_of(shares->second.begin(), shares->second.end(), [&](const auto & share) {
                return share.first != nullptr && dade_backend_get_device(share.first) == device;
            });
        } else {
            on_device = dade_backend_buft_get_device(buffer_type) == device;
        }
        if (on_device) {
            total = add_saturating(total, dade_backend_buffer_get_size(buffer));
        }
    };
    for (const BackendBufferHandle & handle : loader.get_device_mmap_buffers()) {
        count(handle.get());
    }
    for (const auto & block : params_blocks) {
        count(block->buffer);
        for (const MmapTensorStore & mapping : block->mappings) {
            count(mapping.buffer.get());
        }
    }
    for (const auto & block : staging_blocks) {
        count(block->buffer);
    }
    // A prefetch holds its device memory before its weights are put to use, and its blocks are
    // kept apart from staging_blocks, so they have to be added here.
    for (const auto & [owner, prefetch] : prefetch_blocks) {
        for (const auto & block : prefetch->staging_blocks) {
            count(block->buffer);
        }
    }
    return total;
}

// Gives the bytes that may still be allocated on the backend's device, or SIZE_MAX when nothing is
// known about it, which lets the device comparison pass. The driver's figure and the manager's own
// bookkeeping are both consulted and the smaller wins. With 8000 MB total, 5000 MB reported free
// and 4000 MB tracked, the result is min(5000, 8000 - 4000) = 4000 MB.
size_t ModelManager::device_free_for(const DeviceMemoryRequest & request, dade_backend * backend,
                                     CapacityCheck & check, bool verbose) const {
    dade_backend_dev_t device = backend != nullptr ? dade_backend_get_device(backend) : nullptr;
    if (device == nullptr) {
        return SIZE_MAX;
    }
    size_t free_bytes  = 0;
    size_t total_bytes = 0;
    dade_backend_dev_memory(device, &free_bytes, &total_bytes);
    const size_t weights   = compute_backend_resident_bytes(backend);
    const size_t others    = other_runtime_resident_bytes(request.owner, backend);
    const size_t committed = add_saturating(add_saturating(request.current_runtime_bytes, others), weights);
    if (verbose) {
        LOG_WARN("model manager memory on %s: reported free %.2f MB / total %.2f MB, tracked weights %.2f MB / other "
                 "runtime %.2f MB / current runtime %.2f MB",
                 dade_backend_name(backend), double(free_bytes) / kMiB, double(total_bytes) / kMiB,
                 double(weights) / kMiB, double(others) / kMiB, double(request.current_runtime_bytes) / kMiB);
    }
    if (free_bytes == 0 && total_bytes == 0) {
        return SIZE_MAX;  // the device gives no figures
    }
    // More free than total cannot be true. A device that is not integrated is then treated as
    // full, which pushes callers towards making room. An integrated one has its free figure
    // replaced by the total, so the tracked bytes decide below: 9000 MB free of 8000 MB with 3000
    // MB tracked gives 5000 MB.
    if (total_bytes != 0 && free_bytes > total_bytes && dv_backend_is(backend, "Vulkan")) {
        if (dade_backend_dev_type(device) != DADE_BACKEND_DEVICE_TYPE_IGPU) {
            return 0;
        }
        LOG_DEBUG("ignoring impossible free memory report on %s (%.2f MB free / %.2f MB total), using tracked residency",
                  dade_backend_name(backend), double(free_bytes) / kMiB, double(total_bytes) / kMiB);
        check.impossible_free_report = true;
        free_bytes                   = total_bytes;
    }
    // Without a total there is nothing to subtract the tracked bytes from, so the reported free
    // figure is then returned as it is.
    if (total_bytes != 0) {
        return std::min(free_bytes, sub_clamped(total_bytes, committed));
    }
    return free_bytes;
}

// Compares two needs with two limits: what the device can still give, and what the request's
// budget leaves. It changes no manager state, so it can be repeated after each release. A null or
// CPU backend returns the check with its initial values.
ModelManager::CapacityCheck ModelManager::check_capacity(const DeviceMemoryRequest &        request,
                                                         const std::vector<TensorState *> & list,
                                                         bool                               verbose) const {
    CapacityCheck check;
    if (request.backend == nullptr || dv_backend_is_cpu(request.backend)) {
        return check;
    }
    const size_t missing = compute_backend_alloc_size(list, true);
    const size_t extra   = size_t(request.extra_runtime_bytes);
    const size_t current = size_t(request.current_runtime_bytes);
    // The two needs differ on purpose. The caller's current runtime bytes already lie on the
    // device and are part of the tracked bytes there, so the device need leaves them out. The
    // budget side subtracts just weights and other owners, so there they belong to the need. With
    // 300 MB missing, 100 MB extra and 200 MB current, the device need is 400 MB plus headroom and
    // the budget need is 600 MB.
    check.device_need    = add_saturating(add_saturating(missing, extra), kCapacityHeadroom);
    check.budget_need    = add_saturating(add_saturating(extra, current), missing);
    check.device_available = device_free_for(request, request.backend, check, verbose);
    // A budget of 0 means that none was set, and budget_available then keeps its initial value.
    if (request.budget_bytes != 0) {
        check.budget_available =
            sub_clamped(size_t(request.budget_bytes),
                        add_saturating(compute_backend_resident_bytes(request.backend),
                                       other_runtime_resident_bytes(request.owner, request.backend)));
    }

    // Row-split weights take memory on every device of their split: the
    // tightest of those devices and of their shares decides.
    std::map<dade_backend *, uint64_t> split_devices;
    for (const TensorState * state : list) {
        dade_backend_buffer_type * split = state != nullptr ? split_buffer_type_for(*state) : nullptr;
        auto                       entry = split != nullptr ? split_shares.find(split) : split_shares.end();
        if (entry == split_shares.end()) {
            continue;
        }
        for (const auto & [backend, share] : entry->second) {
            // A share of 0 means no limit, so it must not win the minimum. For one device met with
            // shares 0, 4000 and 3000, the stored value goes 0, 4000, 3000. A later 0 would leave
            // the 3000 in place.
            auto known = split_devices.find(backend);
            if (known == split_devices.end()) {
                split_devices[backend] = share;
            } else if (known->second == 0) {
                known->second = share;
            } else if (share != 0) {
                known->second = std::min(known->second, share);
            }
        }
    }
    // The whole need is held against each device of a split, not a part of it, in line with split
    // buffers being counted in full. If the main device has 6000 MB and a second one 2500 MB,
    // device_available becomes 2500 MB. A share of 3000 MB with 1000 MB already resident caps the
    // budget at 2000 MB.
    for (const auto & [backend, share] : split_devices) {
        check.device_available = std::min(check.device_available, device_free_for(request, backend, check, verbose));
        if (share != 0) {
            check.budget_available =
                std::min(check.budget_available,
                         sub_clamped(size_t(share), add_saturating(compute_backend_resident_bytes(backend),
                                                                   other_runtime_resident_bytes(request.owner, backend))));
        }
    }
    return check;
}

// Asks the question without releasing anything. False can also mean that the tensors could not be
// resolved, not just that memory is short.
bool ModelManager::fits_compute_backend_capacity(const DeviceMemoryRequest &        request,
                                                 const std::vector<dade_tensor *> & tensors) const {
    std::vector<TensorState *> list;
    if (!resolve_required_tensor_states(tensors, list, request.backend)) {
        return false;
    }
    return check_capacity(request, list, false).fits();
}

// Measures again after each release and returns true as soon as the request fits, so later and
// costlier steps are reached only when needed. Nothing is undone on failure: workspaces and
// weights given up along the way stay released even when the result is false.
bool ModelManager::ensure_compute_backend_capacity(const DeviceMemoryRequest &                      request,
                                                   const std::vector<dade_tensor *> &               tensors,
                                                   const std::vector<std::vector<dade_tensor *>> & eviction_groups,
                                                   const std::vector<dade_tensor *> & protected_tensors) {
    std::vector<TensorState *> required;
    if (!resolve_required_tensor_states(tensors, required, request.backend)) {
        return false;
    }
    if (request.backend == nullptr) {
        LOG_ERROR("model manager cannot reclaim memory for a null compute backend");
        return false;
    }
    if (dv_backend_is_cpu(request.backend) || check_capacity(request, required, false).fits()) {
        return true;
    }

    // Reclaimers may change the map (their own owner's records) while they
    // run, so the owners are taken first.
    std::vector<uint64_t> owners;
    for (const auto & [owner, reclaimer] : workspace_reclaimers) {
        if (owner != request.owner) {
            owners.push_back(owner);
        }
    }
    for (uint64_t owner : owners) {
        // An earlier reclaimer may have removed this owner's record, so it is looked up again
        // instead of being relied on from the first pass.
        auto found = workspace_reclaimers.find(owner);
        if (found == workspace_reclaimers.end() || !found->second) {
            continue;  // an empty reclaimer cannot give anything back
        }
        // The callback is copied because it may erase its own map entry while running, which would
        // destroy the function object in the middle of its call.
        std::function<bool()> reclaimer = found->second;
        // The returned bool is not consulted. The fresh capacity check decides whether enough came
        // back.
        reclaimer();
        if (check_capacity(request, required, false).fits()) {
            return true;
        }
    }

    StateSet                   kept;
    std::vector<TensorState *> protected_list;
    if (!resolve_required_tensor_states(protected_tensors, protected_list, nullptr)) {
        return false;
    }
    kept.insert(protected_list.begin(), protected_list.end());
    for (const auto & [owner, block] : prefetch_blocks) {
        kept.insert(block->states.begin(), block->states.end());
    }

    // A weight may go when another source for it remains. If it computes where its params live,
    // that means disk residency with loaded params, which can be read again. If the params live
    // elsewhere, the staged copy can go. A params-mode weight stored on the compute device fails
    // both cases, which is why demotion below has to change its residency first.
    auto evictable = [&](const TensorState * s) {
        if (s == nullptr || s->compute_backend != request.backend || s->active_uses >= 1 ||
            kept.count(const_cast<TensorState *>(s)) != 0) {
            return false;
        }
        const bool same_backend = s->compute_backend == s->params_backend;
        if (s->residency == RESIDENCY_DISK) {
            return same_backend ? s->params_loaded : s->compute_staged;
        }
        return !same_backend && s->compute_staged;
    };
    StateSet evict;
    size_t   applied = 0;
    // The set only grows, so each release is handed the weights chosen in earlier steps along with
    // the new ones. If a step added nothing, both the release and the check are skipped.
    auto     apply   = [&]() {
        if (evict.size() == applied) {
            return false;
        }
        applied = evict.size();
        release_compute_staging_blocks(false, &evict);
        release_params_storage_blocks(false, &evict);
        return check_capacity(request, required, false).fits();
    };

    // A group is collected in full before the release, so the caller's groups are the unit of
    // eviction here, taken in the order given.
    for (const auto & group : eviction_groups) {
        std::vector<TensorState *> members;
        if (!resolve_required_tensor_states(group, members, nullptr)) {
            return false;
        }
        for (TensorState * s : members) {
            if (evictable(s)) {
                evict.insert(s);
            }
        }
        if (apply()) {
            return true;
        }
    }

    std::vector<TensorState *> by_age;
    for (const auto & s : states) {
        if (evict.count(s.get()) == 0) {
            by_age.push_back(s.get());
        }
    }
    // Weights with equal stamps keep their order in states, which makes the choice of victims
    // repeatable.
    std::stable_sort(by_age.begin(), by_age.end(),
                     [](const TensorState * a, const TensorState * b) { return a->use_stamp < b->use_stamp; });
    // Weights are added one at a time so that no more go than needed. With stamps 3, 7 and 9, if
    // dropping the first makes the request fit, the other two stay loaded.
    for (TensorState * s : by_age) {
        if (evictable(s)) {
            evict.insert(s);
            if (apply()) {
                return true;
            }
        }
    }

    // Demotion: params-mode weights whose storage is the compute device
    // itself go only when they can be read again as they were (sources
    // present, no LoRA merged in, not a file mapping, not row-split).
    StateSet mapped;
    for (const auto & block : params_blocks) {
        if (!block->mappings.empty()) {
            mapped.insert(block->states.begin(), block->states.end());
        }
    }
    const StateSet             needed(required.begin(), required.end());
    std::vector<TensorState *> demoted;
    // The change to disk residency is provisional. A weight whose storage survived, for example
    // because its block was not released, goes back to params mode. One that really lost its
    // storage stays marked as disk, so this has to run on both ways out of the loop.
    auto                       restore = [&]() {
        for (TensorState * s : demoted) {
            if (s->params_loaded) {
                s->residency = RESIDENCY_PARAMS;
            }
        }
    };
    for (TensorState * s : by_age) {
        const dade_tensor * t = s->tensor;
        if (t == nullptr || t->view_src != nullptr || s->residency != RESIDENCY_PARAMS ||
            s->params_backend == nullptr || s->params_backend != request.backend ||
            s->compute_backend != s->params_backend || s->active_uses != 0 || s->compute_staged ||
            !s->params_loaded || kept.count(s) != 0 || needed.count(s) != 0 || mapped.count(s) != 0 ||
            s->sources.empty() || s->lora_generation != -1 || s->split_buffer_type != nullptr) {
            continue;
        }
        // The residency must change before evictable is asked, since it accepts weights stored on
        // the compute device only under disk residency.
        s->residency = RESIDENCY_DISK;
        demoted.push_back(s);
        if (evictable(s)) {
            evict.insert(s);
        }
        if (apply()) {
            restore();
            return true;
        }
    }
    restore();

    const CapacityCheck last = check_capacity(request, required, false);
    // Exact equality is enough on both sides: a need of 500 MB with 500 MB available passes.
    if (last.device_need <= last.device_available && last.budget_need <= last.budget_available) {
        return true;
    }
    // The check is run again with verbose set so that the per-device figures are logged ahead of
    // the summary, and only once reclaiming has failed.
    const CapacityCheck shown = check_capacity(request, required, true);
    LOG_WARN("model manager cannot make enough memory available on %s: need %.2f MB device / %.2f MB budget, "
             "available %s device / %s budget",
             dade_backend_name(request.backend), double(shown.device_need) / kMiB, double(shown.budget_need) / kMiB,
             mb_or(shown.device_available, "unknown").c_str(), mb_or(shown.budget_available, "unlimited").c_str());
    return false;
}

// Drops device copies on request, without a capacity goal. An empty list, or one that cannot be
// resolved, changes nothing.
void ModelManager::evict_compute_backend_params(const std::vector<dade_tensor *> & tensors) {
    if (tensors.empty()) {
        return;
    }
    std::vector<TensorState *> list;
    if (!resolve_required_tensor_states(tensors, list, nullptr)) {
        return;
    }
    StateSet evict(list.begin(), list.end());
    // block-mates share one buffer: they go with the listed tensors unless
    // one of them is in use
    for (const auto & block : staging_blocks) {
        const bool listed = std::any_of(block->entries.begin(), block->entries.end(),
                                        [&](const auto & e) { return evict.count(e.first) != 0; });
        const bool busy   = std::any_of(block->entries.begin(), block->entries.end(),
                                        [](const auto & e) { return e.first != nullptr && e.first->active_uses != 0; });
        if (listed && !busy) {
            for (const auto & e : block->entries) {
                if (e.first != nullptr) {
                    evict.insert(e.first);
                }
            }
        }
    }
    // Staging goes before params storage because the test below keeps a params block whose members
    // are still staged.
    release_compute_staging_blocks(false, &evict);
    for (const auto & block : params_blocks) {
        const bool listed = std::any_of(block->states.begin(), block->states.end(),
                                        [&](TensorState * s) { return evict.count(s) != 0; });
        // One member that is in use, staged or in params mode stops the rest of its block from
        // being added. The listed tensors themselves remain in the set either way.
        const bool kept_here = std::any_of(block->states.begin(), block->states.end(), [](const TensorState * s) {
            return s != nullptr && (s->active_uses != 0 || s->compute_staged || s->residency == RESIDENCY_PARAMS);
        });
        if (listed && !kept_here) {
            evict.insert(block->states.begin(), block->states.end());
        }
    }
    release_params_storage_blocks(false, &evict);
}

// Reports how many bytes the tensors still need on their compute backends and whether that upload
// can run asynchronously. It loads nothing, and an unresolvable list returns the initial values.
ComputeParamsInspection ModelManager::inspect_compute_backend_params(const std::vector<dade_tensor *> & tensors) const {
    ComputeParamsInspection    out;
    std::vector<TensorState *> list;
    if (!resolve_required_tensor_states(tensors, list, nullptr)) {
        return out;
    }
    bool           one_async_device = !list.empty();
    bool           missing          = false;
    dade_backend * common           = nullptr;
    for (const TensorState * s : list) {
        if (s == nullptr || should_ignore(*s) || is_optional_missing_tensor(s->name)) {
            continue;
        }
        // A weight is ready when its loaded params already sit on the compute backend or when a
        // staged copy exists.
        const bool usable = (s->compute_backend == s->params_backend && s->params_loaded) || s->compute_staged;
        if (usable) {
            continue;
        }
        missing = true;
        // An asynchronous upload needs one common target. A missing weight rules it out if it
        // computes on the CPU, computes where its params live, is row-split, or targets a
        // different backend from the first missing one.
        if (s->compute_backend != nullptr && s->compute_backend != s->params_backend &&
            !dv_backend_is_cpu(s->compute_backend)) {
            if (common == nullptr) {
                common = s->compute_backend;
            }
            one_async_device = one_async_device && split_buffer_type_for(*s) == nullptr && s->compute_backend == common;
        } else {
            one_async_device = false;
        }
    }
    out.missing_bytes = compute_backend_alloc_size(list, true);
    dade_backend_dev_t device = common != nullptr ? dade_backend_get_device(common) : nullptr;
    // With nothing missing there is no upload to describe, so the device is asked for its
    // capabilities only when at least one weight has to be copied.
    if (one_async_device && missing && device != nullptr) {
        dade_backend_dev_props props = {};
        dade_backend_dev_get_props(device, &props);
        out.async_upload = props.caps.async;
    }
    return out;
}
