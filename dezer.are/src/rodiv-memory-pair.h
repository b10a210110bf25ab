// The batch context of a memory made of two memories driven in lock step
// (a main cache and its indexer, a cache and its window cache, attention
// and recurrent state): each micro-batch goes to both parts, each part
// applies its own placement, and the pair's status combines theirs. The
// composite memories' contexts derive from it and keep only what is their
// own (which part is which, their inputs). The memories themselves share
// the operations that go to both parts alike (rodiv_memory_pair below).
#pragma once

#include "rodiv-memory.h"

#include "dade.h"

#include <map>
#include <memory>
#include <vector>

// Iface is the context interface the memory's graph reads; First the type
// of the first part's context (a composite context of its own, or any
// context).
template <typename Iface, typename First = rodiv_memory_context_i> class rodiv_memory_pair_context : public Iface {
  public:
    ~rodiv_memory_pair_context() override {
        // the second part goes first, as it was made last
        second.reset();
        first.reset();
    }

    bool next() override {
        DADE_ASSERT(status == RODIV_MEMORY_STATUS_SUCCESS);
        first->next();
        second->next();
        return ++i_next < ubatches.size();
    }

    // Both parts apply, whatever the first answers.
    bool apply() override {
        DADE_ASSERT(!rodiv_memory_status_is_fail(status));
        const bool ok_first  = first->apply();
        const bool ok_second = second->apply();
        return ok_first && ok_second;
    }

    const rodiv_ubatch & get_ubatch() const override {
        DADE_ASSERT(i_next < ubatches.size());
        return ubatches[i_next];
    }

    rodiv_memory_status get_status() const override { return status; }

  protected:
    rodiv_memory_pair_context() = default;
    explicit rodiv_memory_pair_context(rodiv_memory_status s) : status(s) {}

    // The two parts, made by the caller in their order; the pair's status
    // is theirs combined.
    void set_parts(std::unique_ptr<First> a, rodiv_memory_context_ptr b) {
        first  = std::move(a);
        second = std::move(b);
        status = rodiv_memory_status_combine(first->get_status(), second->get_status());
    }

    size_t                    i_next = 0;
    std::vector<rodiv_ubatch> ubatches; // the parts' contexts hold copies
    std::unique_ptr<First>    first;
    rodiv_memory_context_ptr  second;
    rodiv_memory_status       status = RODIV_MEMORY_STATUS_SUCCESS;
};

// What a memory made of two memories passes to both parts in their order,
// the same for every such memory: clearing, copying, keeping, shifting and
// dividing a sequence's positions, and the buffers' breakdown. Batch
// planning, what removal and positions mean across the parts, and state
// reads stay each memory's own. A memory names its parts through
// first_part and second_part.
template <typename First, typename Second> class rodiv_memory_pair : public rodiv_memory_i {
  public:
    void clear(bool data) override {
        first_part()->clear(data);
        second_part()->clear(data);
    }

    void seq_cp(rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst, rodiv_pos p0, rodiv_pos p1) override {
        first_part()->seq_cp(seq_id_src, seq_id_dst, p0, p1);
        second_part()->seq_cp(seq_id_src, seq_id_dst, p0, p1);
    }

    void seq_keep(rodiv_seq_id seq_id) override {
        first_part()->seq_keep(seq_id);
        second_part()->seq_keep(seq_id);
    }

    void seq_add(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, rodiv_pos shift) override {
        first_part()->seq_add(seq_id, p0, p1, shift);
        second_part()->seq_add(seq_id, p0, p1, shift);
    }

    void seq_div(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, int d) override {
        first_part()->seq_div(seq_id, p0, p1, d);
        second_part()->seq_div(seq_id, p0, p1, d);
    }

    std::map<dade_backend_buffer_type_t, size_t> memory_breakdown() const override {
        auto res = first_part()->memory_breakdown();
        rodiv_memory_breakdown_merge(res, second_part()->memory_breakdown());
        return res;
    }

  protected:
    virtual First *  first_part() const  = 0;
    virtual Second * second_part() const = 0;
};
