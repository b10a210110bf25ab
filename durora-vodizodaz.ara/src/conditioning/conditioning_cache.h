// A small least-recently-used cache of conditioning results in front of a
// text conditioner: a request whose conditioning parameters equal an
// earlier one's gets a copy of that result without running the encoders.
//
// Entries own deep copies of the parameters' optional lists (the stored
// parameters point at those copies), so the caller's lists may be freed as
// soon as a call returns. An empty result is never stored, so a failed
// encoding is tried again next time.
#pragma once

#include "conditioning/conditioner.h"

#include <stddef.h>

#include <list>
#include <memory>
#include <utility>
#include <vector>

class ConditioningCache {
  public:
    struct Entry {
        Entry(const ConditionerParams & params, const DiffusionCondition & result);
        Entry(const Entry &)             = delete;
        Entry & operator=(const Entry &) = delete;

        ConditionerParams params;
        std::unique_ptr<std::vector<dv::Tensor<float>>>                ref_images;
        std::unique_ptr<std::vector<std::pair<int32_t, int32_t>>>      ref_sizes;
        std::unique_ptr<std::vector<MiniMaxH3PresentationItem>>        presentation_items;
        DiffusionCondition result;
    };

    explicit ConditioningCache(size_t capacity = 4) : capacity_(capacity) {}

    // A stored copy, or the conditioner's result (stored when not empty).
    // Capacity 0: the conditioner every time, nothing stored or logged.
    DiffusionCondition get(Conditioner & conditioner, int n_threads, const ConditionerParams & params);

    static bool same_params(const ConditionerParams & a, const ConditionerParams & b) { return a == b; }

    // Evicts from the least recently used end until the entries fit.
    void   set_capacity(size_t capacity);
    size_t capacity() const { return capacity_; }
    size_t size() const { return entries_.size(); }
    void   clear() { entries_.clear(); }
    // Most recently used first.
    const std::list<Entry> & entries() const { return entries_; }

  private:
    size_t           capacity_;
    std::list<Entry> entries_;
};
