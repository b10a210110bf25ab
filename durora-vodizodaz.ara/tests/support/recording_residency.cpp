// The call-recording residency manager of the runner tests.
#include "recording_residency.h"

namespace dv_test {

// Simulates weight residency with plain sets, maps and preset answers. Logged operations append
// their line first and then answer, so refused calls show up in the log too. prepare_params and
// activate_prefetched_params add to resident, evict_compute_backend_params removes from it, and
// inspect_compute_backend_params measures against it. tensor_names supplies the name part of the
// lines, which lets tests compare whole strings.
std::string tensor_names(const std::vector<dade_tensor *> & tensors) {
    if (tensors.empty()) {
        return "-";
    }
    std::string out;
    for (const dade_tensor * t : tensors) {
        if (!out.empty()) {
            out += ",";
        }
        out += t ? t->name : "<null>";
    }
    return out;
}

void RecordingResidencyManager::register_context(dade_context * ctx) {
    for (dade_tensor * t = dade_get_first_tensor(ctx); t != nullptr; t = dade_get_next_tensor(ctx, t)) {
        registered.insert(t);
    }
}

std::vector<std::string> RecordingResidencyManager::calls(const std::string & prefix) const {
    std::vector<std::string> out;
    for (const std::string & line : log) {
        // A line shorter than the prefix cannot match, and an empty prefix returns the whole log.
        // The prefix "re" would pick up "reclaimer", "remove" and "release" lines alike.
        if (line.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

bool RecordingResidencyManager::segmented_compute_enabled() const {
    return segmented;
}

bool RecordingResidencyManager::prefetch_enabled() const {
    return prefetch;
}

void RecordingResidencyManager::set_workspace_reclaimer(uint64_t owner, std::function<bool()> reclaimer) {
    log.push_back("reclaimer");
    reclaimers[owner] = std::move(reclaimer);
}

void RecordingResidencyManager::remove_runtime_owner(uint64_t owner) {
    log.push_back("remove");
    reclaimers.erase(owner);
    residency.erase(owner);
}

bool RecordingResidencyManager::fits_compute_backend_capacity(const DeviceMemoryRequest &         request,
                                                              const std::vector<dade_tensor *> & tensors) const {
    log.push_back("fits " + tensor_names(tensors));
    fit_requests.push_back(request);
    // A set fits_fn decides alone; fits_answer counts only without it.
    return fits_fn ? fits_fn(request, tensors) : fits_answer;
}

bool RecordingResidencyManager::assign_compute_backend(const std::vector<dade_tensor *> & tensors,
                                                       dade_backend * backend) {
    dade_backend_dev_t device = backend ? dade_backend_get_device(backend) : nullptr;
    const char *       name   = device ? dade_backend_dev_name(device) : "?";
    log.push_back(std::string("assign ") + name + " " + tensor_names(tensors));
    // The hook can only veto: when it returns true, assign_answer still decides the result.
    if (on_assign && !on_assign(tensors, backend)) {
        return false;
    }
    return assign_answer;
}

dade_tensor * RecordingResidencyManager::resolve_param_tensor(dade_tensor * tensor) const {
    // Walks from a view to its sources and stops at the first registered tensor, so a view of a
    // view of w0 resolves to w0. A null tensor, or a chain without a registered one, gives null.
    for (dade_tensor * t = tensor; t != nullptr; t = t->view_src) {
        if (registered.count(t) != 0) {
            return t;
        }
    }
    return nullptr;
}

bool RecordingResidencyManager::prepare_params(const std::vector<dade_tensor *> & tensors) {
    log.push_back("prepare " + tensor_names(tensors));
    // A refused prepare leaves resident unchanged, so a later inspection still counts these
    // weights as missing.
    if (!prepare_answer) {
        return false;
    }
    resident.insert(tensors.begin(), tensors.end());
    return true;
}

void RecordingResidencyManager::release_compute_backend_params(const std::vector<dade_tensor *> & tensors) {
    // Releasing is only logged; the weights stay resident until they are evicted.
    log.push_back("release " + tensor_names(tensors));
}

void RecordingResidencyManager::evict_compute_backend_params(const std::vector<dade_tensor *> & tensors) {
    log.push_back("evict " + tensor_names(tensors));
    for (const dade_tensor * t : tensors) {
        resident.erase(t);
    }
}

ComputeParamsInspection RecordingResidencyManager::inspect_compute_backend_params(
    const std::vector<dade_tensor *> & tensors) const {
    log.push_back("inspect " + tensor_names(tensors));
    ComputeParamsInspection out;
    for (const dade_tensor * t : tensors) {
        if (resident.count(t) == 0) {
            // Adds up per list entry, so a missing weight listed twice counts twice.
            out.missing_bytes += dade_nbytes(t);
        }
    }
    // With nothing missing there is nothing to upload, so the flag stays false whatever the test
    // set.
    out.async_upload = async_upload && out.missing_bytes > 0;
    return out;
}

void record_residency(std::map<uint64_t, std::map<dade_backend *, uint64_t>> & records, uint64_t owner,
                      dade_backend * backend, uint64_t bytes) {
    if (owner == 0) {
        return;
    }
    if (backend != nullptr && bytes != 0) {
        // Replaces the earlier figure instead of adding to it: reports of 100 and then 40 leave
        // 40.
        records[owner][backend] = bytes;
    } else {
        // The owner's entry remains, possibly as an empty map; remove_runtime_owner is what drops
        // it.
        records[owner].erase(backend);
    }
}

void RecordingResidencyManager::update_runtime_residency(uint64_t owner, dade_backend * backend, uint64_t bytes) {
    record_residency(residency, owner, backend, bytes);
    // Runs after the record is updated, so the hook sees the new state. It also fires for owner 0,
    // which leaves no record.
    if (on_residency) {
        on_residency(owner, backend, bytes);
    }
}

bool RecordingResidencyManager::ensure_compute_backend_capacity(
    const DeviceMemoryRequest & request, const std::vector<dade_tensor *> & tensors,
    const std::vector<std::vector<dade_tensor *>> & eviction_groups, const std::vector<dade_tensor *> & protected_tensors) {
    log.push_back("ensure " + tensor_names(tensors) + " protect " + tensor_names(protected_tensors));
    // These three lists grow together, so index i in each describes the same call. Nothing is
    // evicted here, whatever the answer.
    ensure_requests.push_back(request);
    eviction_orders.push_back(eviction_groups);
    protected_lists.push_back(protected_tensors);
    return ensure_answer;
}

int RecordingResidencyManager::prefetch_params(uint64_t, const std::vector<dade_tensor *> & tensors) {
    log.push_back("prefetch " + tensor_names(tensors));
    // Prefetched weights become resident only through activate_prefetched_params.
    return prefetch_answer;
}

bool RecordingResidencyManager::activate_prefetched_params(uint64_t, const std::vector<dade_tensor *> & tensors) {
    log.push_back("activate " + tensor_names(tensors));
    if (!activate_answer) {
        return false;
    }
    resident.insert(tensors.begin(), tensors.end());
    return true;
}

void RecordingResidencyManager::clear_prefetched_params(uint64_t) {
    log.push_back("clear");
}

std::shared_ptr<dv::ComputeWorkspace> RecordingResidencyManager::shared_compute_workspace(dade_backend *) {
    return workspace_answer;
}

} // namespace dv_test
