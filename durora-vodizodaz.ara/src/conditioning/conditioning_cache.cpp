// The conditioning cache: a linear scan from the most recently used entry;
// a hit moves its entry to the front, a store evicts from the back.
#include "conditioning/conditioning_cache.h"

#include "core/log.h"

ConditioningCache::Entry::Entry(const ConditionerParams & p, const DiffusionCondition & r) : params(p), result(r) {
    if (p.ref_images != nullptr) {
        ref_images        = std::make_unique<std::vector<dv::Tensor<float>>>(*p.ref_images);
        params.ref_images = ref_images.get();
    }
    if (p.ref_sizes != nullptr) {
        ref_sizes        = std::make_unique<std::vector<std::pair<int32_t, int32_t>>>(*p.ref_sizes);
        params.ref_sizes = ref_sizes.get();
    }
    if (p.presentation_items != nullptr) {
        presentation_items        = std::make_unique<std::vector<MiniMaxH3PresentationItem>>(*p.presentation_items);
        params.presentation_items = presentation_items.get();
    }
    // Side inputs are not part of the key and may not outlive the call.
    params.extra_inputs = nullptr;
}

DiffusionCondition ConditioningCache::get(Conditioner & conditioner, int n_threads, const ConditionerParams & params) {
    if (capacity_ == 0) {
        return conditioner.get_learned_condition(n_threads, params);
    }
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (same_params(it->params, params)) {
            if (it != entries_.begin()) {
                entries_.splice(entries_.begin(), entries_, it);
            }
            LOG_INFO("conditioning cache hit");
            return entries_.front().result;
        }
    }
    DiffusionCondition result = conditioner.get_learned_condition(n_threads, params);
    if (result.empty()) {
        return result;
    }
    if (entries_.size() >= capacity_) {
        entries_.pop_back();
    }
    entries_.emplace_front(params, result);
    LOG_DEBUG("conditioning cache stored (%zu/%zu)", entries_.size(), capacity_);
    return result;
}

void ConditioningCache::set_capacity(size_t capacity) {
    capacity_ = capacity;
    while (entries_.size() > capacity_) {
        entries_.pop_back();
    }
}
