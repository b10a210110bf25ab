// The slot mapping operator. Between a layer's top-k selection and its
// expert products, one custom node reads the routed ids and makes every
// routed expert resident: on the slot road each expert gets one of the
// layer's window slots (least recently used first, never one this
// micro-batch needs) and the node's output holds slot numbers; on the bank
// road (a micro-batch too large for the window) the experts go into the
// prefill banks, which hold every expert, and the output holds the ids as
// they are. Failures inside graph evaluation end the process with a message.
#include "rodiv-moe-slot-impl.h"

#include "rodiv-impl.h"

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace {

// The trace file: one JSON line per slot-road call, decided once per process.
struct slot_trace {
    std::mutex    mu;
    std::ofstream out;
    int           state = 0;  // 0 undecided, 1 off, 2 tracing
};

slot_trace & trace() {
    static slot_trace t;
    return t;
}

// Decides the trace under its mutex; false (with the path) when the file
// cannot be opened, so that the caller reports it in its own way.
bool trace_decide(std::string & path) {
    slot_trace &                t = trace();
    std::lock_guard<std::mutex> lock(t.mu);
    // Once nonzero the state never changes again. A failed open leaves it at 0, so a later call
    // tries the file again.
    if (t.state != 0) {
        return true;
    }
    const char * v = getenv("RODIV_MOE_SLOT_TRACE");
    if (!v || !*v) {
        t.state = 1;
        return true;
    }
    // Append mode keeps the lines of earlier runs, and binary mode keeps the line ends as written.
    t.out.open(v, std::ios::out | std::ios::app | std::ios::binary);
    if (!t.out.is_open()) {
        path = v;
        return false;
    }
    t.state = 2;
    return true;
}

void trace_slot_call(int layer, int64_t n_tokens, const std::vector<int32_t> & ids, int64_t misses) {
    std::string path;
    if (!trace_decide(path)) {
        DADE_ABORT("RODIV_MOE_SLOT_TRACE cannot open '%s'", path.c_str());
    }
    slot_trace & t = trace();
    // Needs no lock: trace_decide returned true, so the state is final, and the lock it took makes
    // that value visible to this thread.
    if (t.state != 2) {
        return;
    }
    // The line is built outside the mutex and written in one piece, so lines of different threads
    // do not mix. Two tokens with two experts each give
    // {"layer":3,"nTokens":2,"misses":1,"ids":[5,7,5,9]}.
    std::string line = "{\"layer\":" + std::to_string(layer) + ",\"nTokens\":" + std::to_string(n_tokens) +
                       ",\"misses\":" + std::to_string(misses) + ",\"ids\":[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) {
            line += ',';
        }
        line += std::to_string(ids[i]);
    }
    line += "]}\n";
    std::lock_guard<std::mutex> lock(t.mu);
    t.out << line;
    // Flushed per line so that the calls before an abort are already in the file.
    t.out.flush();
}

// Copies row by row because nb[1], the distance between rows, may be larger than the n0 * 4 bytes
// of ids in a row. The result is packed: id c of row r lands at r * n0 + c. The ids within one row
// must be contiguous.
void read_i32(const dade_tensor * t, std::vector<int32_t> & v) {
    const int64_t n0   = t->ne[0];
    const int64_t rows = std::max<int64_t>(t->ne[1], 1);
    v.resize(size_t(n0 * rows));
    const bool host = moe_tensor_is_host(t);
    for (int64_t r = 0; r < rows; ++r) {
        int32_t * dst = v.data() + r * n0;
        if (host) {
            memcpy(dst, static_cast<const uint8_t *>(t->data) + r * int64_t(t->nb[1]), size_t(n0) * 4);
        } else {
            dade_backend_tensor_get(t, dst, size_t(r) * t->nb[1], size_t(n0) * 4);
        }
    }
}

// Counterpart of read_i32: takes the packed vector and spreads it over the rows of the output,
// skipping any gap between them.
void write_i32(dade_tensor * out, const std::vector<int32_t> & v) {
    const int64_t n0   = out->ne[0];
    const int64_t rows = std::max<int64_t>(out->ne[1], 1);
    if (int64_t(v.size()) != n0 * rows) {
        DADE_ABORT("MoE slot id count does not match the output tensor");
    }
    const bool host = moe_tensor_is_host(out);
    for (int64_t r = 0; r < rows; ++r) {
        const int32_t * src = v.data() + r * n0;
        if (host) {
            memcpy(static_cast<uint8_t *>(out->data) + r * int64_t(out->nb[1]), src, size_t(n0) * 4);
        } else {
            dade_backend_tensor_set(out, src, size_t(r) * out->nb[1], size_t(n0) * 4);
        }
    }
}

} // namespace

// An unopenable trace file fails the runtime's construction, not a graph.
void moe_slot_trace_prepare() {
    std::string path;
    if (!trace_decide(path)) {
        throw std::runtime_error(format("RODIV_MOE_SLOT_TRACE cannot open '%s'", path.c_str()));
    }
}

dade_tensor * rodiv_moe_slot_runtime::build_slot_ids(dade_context * ctx, dade_tensor * ids, dade_backend_sched_t sched,
                                                     dade_backend_t backend, int il, dade_tensor * lookahead_ids) {
    // A layer without slots keeps its routed ids, so its expert products go on indexing by expert
    // id.
    if (!uses_layer(il)) {
        return ids;
    }
    // The graph node keeps this pointer until it is evaluated, so the userdata entries must not
    // move or be freed while a graph that uses them exists.
    impl::map_userdata * ud = &p->userdata[size_t(il)];
    dade_tensor *        node =
        lookahead_ids ? dade_map_custom2(ctx, ids, lookahead_ids, &rodiv_moe_slot_runtime::map_custom2, 1, ud)
                      : dade_map_custom1(ctx, ids, &rodiv_moe_slot_runtime::map_custom, 1, ud);
    if (sched && backend) {
        dade_backend_sched_set_tensor_backend(sched, node, backend);
    }
    p->slot_maps += 1;
    return node;
}

void rodiv_moe_slot_runtime::map_custom(dade_tensor * dst, const dade_tensor * a, int ith, int, void * userdata) {
    map_custom2(dst, a, nullptr, ith, 1, userdata);
}

void rodiv_moe_slot_runtime::map_custom2(dade_tensor * dst, const dade_tensor * a, const dade_tensor * b, int ith, int,
                                         void * userdata) {
    // Only task 0 does the work. The bookkeeping in process must run once per node, however many
    // tasks the evaluation starts.
    if (ith != 0) {
        return;
    }
    const auto *             ud    = static_cast<const impl::map_userdata *>(userdata);
    rodiv_moe_slot_runtime * rt    = ud->runtime;
    const int64_t            start = moe_now_ns();
    // install_ns is a running total, so its value from before the call is kept and account_process
    // can work out what this call added.
    const int64_t            before = moe_slot_timing() ? rt->p->install_ns.load() : 0;
    rt->process(ud->layer, a, dst, b);
    rt->account_process(start, before);
}

void rodiv_moe_slot_runtime::process(int il, const dade_tensor * ids, dade_tensor * out,
                                     const dade_tensor * lookahead_ids) {
    impl & r = *p;
    // 1.
    if (il < 0 || size_t(il) >= r.layers.size() || !ids || !out || !r.layers[size_t(il)].active ||
        ids->type != DADE_TYPE_I32 || out->type != DADE_TYPE_I32 || ids->ne[0] != out->ne[0] ||
        ids->ne[1] != out->ne[1]) {
        DADE_ABORT("invalid MoE slot map tensors at layer %d", il);
    }
    impl::layer_state & layer = r.layers[size_t(il)];
    // 2.
    std::vector<int32_t> routed;
    int64_t              t0 = moe_now_ns();
    read_i32(ids, routed);
    r.readids_ns += moe_now_ns() - t0;
    // 3.
    std::vector<uint8_t> needed(size_t(r.n_expert), 0);
    int                  uniq = 0;
    for (int32_t e : routed) {
        if (e < 0 || e >= r.n_expert) {
            DADE_ABORT("MoE expert id %d is outside 0..%d at layer %d", e, r.n_expert - 1, il);
        }
        if (!needed[size_t(e)]) {
            needed[size_t(e)] = 1;
            uniq++;
        }
    }
    const int64_t tokens = std::max<int64_t>(ids->ne[1], 1);

    auto write_out = [&](const std::vector<int32_t> & v) {
        const int64_t w0 = moe_now_ns();
        write_i32(out, v);
        r.writeids_ns += moe_now_ns() - w0;
    };

    // 4. bank road
    if (int64_t(r.n_expert_used) * tokens > int64_t(r.window)) {
        const int64_t b0      = moe_now_ns();
        int64_t       rns = 0, uns = 0, sns = 0, syn = 0, copied = 0, installs = 0;
        try {
            std::vector<impl::copy_item> items;
            std::vector<std::vector<impl::bank_occupant> *> occ;
            for (const auto & bd : layer.bindings) {
                const dade_tensor * bank = bd.span->prefill_bank;
                // The output will hold plain expert ids, so the bank needs a place for every
                // expert at the same stride as the span; otherwise an id would address the wrong
                // bytes.
                if (!bank || bank->ne[2] < r.n_expert || uint64_t(bank->nb[2]) != bd.span->expert_stride) {
                    DADE_ABORT("layer %d has no prefill bank for '%s'", il, bd.span->name.c_str());
                }
                auto & o = r.bank_occupants[bank];
                // On first use of a bank every place gets a default occupant, so that the
                // comparison below has an entry for each expert id.
                if (o.empty()) {
                    o.assign(size_t(r.n_expert), impl::bank_occupant{});
                }
                occ.push_back(&o);
            }
            for (int32_t e = 0; e < r.n_expert; ++e) {
                if (!needed[size_t(e)]) {
                    continue;
                }
                bool counted = false;
                for (size_t b = 0; b < layer.bindings.size(); ++b) {
                    impl::bank_occupant & slot = (*occ[b])[size_t(e)];
                    // The occupant records layer and expert together. If the same layer's expert
                    // is still in its place from an earlier call, nothing is read again; a place
                    // last filled by another layer is overwritten.
                    if (slot.layer == il && slot.expert == e) {
                        continue;
                    }
                    // installs counts experts, not copies: an expert with three bindings, all
                    // absent, adds three items but one install.
                    if (!counted) {
                        installs++;
                        counted = true;
                    }
                    items.push_back(impl::item_for(layer.bindings[b], layer.bindings[b].span->prefill_bank, e, e));
                    // Recorded before the bytes are copied. A failed copy ends the process in the
                    // handler below, so no later call relies on an entry whose data did not
                    // arrive.
                    slot = { il, e };
                }
            }
            copied = r.copy_items(items, rns, uns, sns, syn);
        } catch (const std::exception & ex) {
            DADE_ABORT("MoE prefill-bank install failed at layer %d: %s", il, ex.what());
        }
        r.bank_ns += moe_now_ns() - b0;
        r.bank_read_ns += rns;
        r.bank_upload_ns += uns;
        r.bank_sync_ns += sns;
        r.bank_syncs += syn;
        r.bank_installs += installs;
        r.bank_copy_bytes += copied;
        write_out(routed);
        return;
    }

    // S1. lookahead bookkeeping, on the residency before this call's installs
    if (r.lookahead_k > 0 && size_t(il) < r.lookahead.size()) {
        rodiv_moe_lookahead_layer & rec = r.lookahead[size_t(il)];
        for (int32_t e = 0; e < r.n_expert; ++e) {
            if (needed[size_t(e)] && layer.expert_slot[size_t(e)] < 0) {
                rec.misses++;
            }
        }
        rec.routed += uint64_t(uniq);
        // Compares the guess stored by an earlier call with what was really routed. With experts
        // 2, 4, 6 predicted, 4 and 6 needed and only 6 resident: pred is 3, hit is 2, covered is 1
        // (expert 4) and waste is 1 (expert 2, if it is not resident).
        if (r.pred_layer == il) {
            std::vector<uint8_t> pred(size_t(r.n_expert), 0);
            for (int32_t e : r.pred_ids) {
                if (e >= 0 && e < r.n_expert && !pred[size_t(e)]) {
                    pred[size_t(e)] = 1;
                    rec.pred++;
                }
            }
            for (int32_t e = 0; e < r.n_expert; ++e) {
                const bool resident = layer.expert_slot[size_t(e)] >= 0;
                if (pred[size_t(e)] && needed[size_t(e)]) {
                    rec.hit++;
                    if (!resident) {
                        rec.covered++;
                    }
                }
                if (pred[size_t(e)] && !needed[size_t(e)] && !resident) {
                    rec.waste++;
                }
            }
            // A prediction is judged once; the marker is reset so that a later call of this layer
            // does not count it again.
            r.pred_layer = -1;
            r.pred_ids.clear();
        }
        if (lookahead_ids && lookahead_ids->type == DADE_TYPE_I32) {
            read_i32(lookahead_ids, r.pred_ids);
            // The lookahead ids are a guess about the following layer, so they are kept under il +
            // 1 and handed to the workers before this layer's own installs. The reads can then
            // overlap those installs, and they use the other half of the arena.
            r.pred_layer = il + 1;
            if (r.lookahead_mode == 2) {
                // a failure here must not unwind through the compute threads
                try {
                    r.prefetch_enqueue(il + 1, r.pred_ids);
                } catch (const std::exception & ex) {
                    DADE_ABORT("%s", ex.what());
                } catch (...) {
                    DADE_ABORT("MoE prefetch enqueue failed at layer %d", il);
                }
            }
        }
    }
    // S2., S3.
    if (uniq > r.window) {
        DADE_ABORT("layer %d needs %d experts in one ubatch but the window is %d", il, uniq, r.window);
    }
    r.unique_experts += uniq;
    // S4. slot assignment
    struct pending {
        int32_t expert, slot;
    };
    std::vector<int32_t> slots(routed.size(), -1);
    std::vector<pending> todo;
    for (size_t i = 0; i < routed.size(); ++i) {
        const int32_t e = routed[i];
        if (layer.expert_slot[size_t(e)] >= 0) {
            slots[i] = layer.expert_slot[size_t(e)];
            continue;
        }
        int32_t s = -1;
        // Free slots go first, so nothing is evicted until the window of this layer is full.
        for (int32_t k = 0; k < r.window; ++k) {
            if (layer.slot_expert[size_t(k)] == kSlotFree) {
                s = k;
                break;
            }
        }
        if (s < 0) {
            // No slot is free at this point, so each entry is a real expert id and can index
            // needed. Among the experts not needed now, the smallest stamp wins, and a tie goes to
            // the lower slot. Slots given out earlier in this loop hold needed experts and are
            // skipped, although their stamps are still old.
            for (int32_t k = 0; k < r.window; ++k) {
                const int32_t x = layer.slot_expert[size_t(k)];
                if (needed[size_t(x)]) {
                    continue;
                }
                if (s < 0 || layer.slot_stamp[size_t(k)] < layer.slot_stamp[size_t(s)]) {
                    s = k;
                }
            }
        }
        if (s < 0) {
            DADE_ABORT("layer %d could not place expert %d without evicting one this ubatch still needs", il, e);
        }
        const int32_t x = layer.slot_expert[size_t(s)];
        // expert_slot and slot_expert are inverses and must change together. If slot 2 held expert
        // 11 and now gets 5, then expert_slot[11] becomes -1, slot_expert[2] becomes 5 and
        // expert_slot[5] becomes 2.
        if (x != kSlotFree) {
            layer.expert_slot[size_t(x)] = -1;
        }
        layer.slot_expert[size_t(s)] = e;
        layer.expert_slot[size_t(e)] = s;
        todo.push_back({ e, s });
        slots[i] = s;
    }
    // S5. - S8. installs
    const int64_t i0  = moe_now_ns();
    int64_t       rns = 0, uns = 0, sns = 0, syn = 0, copied = 0;
    uint64_t      prefetched = 0;
    try {
        std::vector<impl::copy_item> items;
        items.reserve(todo.size() * layer.bindings.size());
        std::vector<impl::pf_upload> uploads;
        const bool                   pf = r.lookahead_mode == 2;
        if (pf && r.pf_active) {
            std::lock_guard<std::mutex> lock(r.pf_mutex);
            if (r.pf_halves[il & 1].layer == il) {
                r.pf_halves[il & 1].taken = 1;
            }
        }
        for (const pending & pe : todo) {
            if (pf) {
                uint64_t got = 0;
                // An expert that was read ahead is either copied at once, for a host tensor, or
                // put into uploads. On false the expert goes the ordinary way below and is counted
                // as a synchronous miss.
                if (r.prefetch_take(il, pe.expert, pe.slot, uploads, got)) {
                    prefetched += got;
                    continue;
                }
                uint64_t per_expert = 0;
                for (const auto & bd : layer.bindings) {
                    per_expert += bd.span->expert_bytes;
                }
                r.sync_miss_experts += 1;
                r.sync_miss_bytes += int64_t(per_expert);
            }
            for (const auto & bd : layer.bindings) {
                items.push_back(impl::item_for(bd, bd.tensor, pe.expert, pe.slot));
            }
        }
        // One batch for all experts that still need reading, so their reads can be spread over
        // threads and the totals come back in one call.
        copied = r.copy_items(items, rns, uns, sns, syn);
        // Must come before prefetch_release: the uploads still point into the arena half, and the
        // flush waits for the device copies to finish before the half may be filled anew.
        r.prefetch_flush(uploads, uns, sns, syn);
        if (pf) {
            r.prefetch_release(il);
        }
    } catch (const std::exception & ex) {
        DADE_ABORT("MoE expert install failed at layer %d: %s", il, ex.what());
    }
    // S9.
    r.install_ns += moe_now_ns() - i0;
    r.read_ns += rns;
    r.upload_ns += uns;
    r.sync_ns += sns;
    r.syncs += syn;
    // Counts every expert that was not resident, including those the prefetch supplied; bytes
    // likewise adds both sources.
    r.misses += int64_t(todo.size());
    r.bytes += copied + int64_t(prefetched);
    // S10. each use advances the clock
    for (int32_t s : slots) {
        if (s < 0) {
            DADE_ABORT("MoE expert was not installed at layer %d", il);
        }
        // One step per routed id, not per call. From clock 10, slots 0, 1, 0 get the stamps 11 and
        // 12 and then 13 for slot 0, so the slot used last is the last to be evicted.
        layer.slot_stamp[size_t(s)] = ++layer.clock;
    }
    // S11.
    write_out(slots);
    trace_slot_call(il, ids->ne[1], routed, int64_t(todo.size()));
}

void rodiv_moe_slot_runtime::account_process(int64_t start, int64_t install_before) {
    impl &        r   = *p;
    const int64_t now = moe_now_ns();
    r.process_ns += now - start;
    if (moe_slot_timing()) {
        // Time between the end of the previous call and the start of this one. A previous value of
        // 0 means there is none yet and adds nothing.
        const int64_t prev = r.last_end.exchange(now);
        if (prev > 0 && start > prev) {
            r.gap_ns += start - prev;
        }
        // What remains of the call after its installs: 500 ns in total with install_ns grown by
        // 300 gives 200. The bank road adds to bank_ns and not to install_ns, so its time falls in
        // here.
        const int64_t book = (now - start) - (r.install_ns.load() - install_before);
        if (book > 0) {
            r.book_ns += book;
        }
        r.timing_calls += 1;
    }
}
