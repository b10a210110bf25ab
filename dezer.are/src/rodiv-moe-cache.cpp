// The MoE expert cache: construction from the model and a byte budget, the
// per-layer lookup and expert graph, the copy plan run inside the
// scheduler's copy hook, large-batch copies from the banks, counters and the
// trace file.
//
// The idea a reader needs: the graph gathers each token's slot ids from a
// host slot table pinned to the device, so the scheduler must copy that
// table before the layer's split runs. The copy hook is where the cache
// learns the layer's selected ids (already computed by an earlier split),
// fills missing experts into slots and only then copies the table: the
// uploads and the table land in the split's queue ahead of its products.
#include "rodiv-moe-cache.h"

#include "rodiv-graph-context.h"
#include "rodiv-impl.h"
#include "rodiv-model.h"

#include "dade-abort.h"
#include "dade-backend.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace {

constexpr double k_mib = 1048576.0;

// Rounds n up to a multiple of a, so align_up(100, 32) is 128. An alignment of 0 means no rounding
// and also avoids a division by zero.
uint64_t align_up(uint64_t n, uint64_t a) { return a ? (n + a - 1) / a * a : n; }

// a * b, refused when it does not fit in 64 bits
bool mul_fits(uint64_t a, uint64_t b, uint64_t & out) { return !__builtin_mul_overflow(a, b, &out); }
bool add_fits(uint64_t a, uint64_t b, uint64_t & out) { return !__builtin_add_overflow(a, b, &out); }

// Layers whose experts pass this check can share one bank, because any slot can then hold an
// expert of any of them. The byte stride of one expert, nb[2], is compared as well as the shape,
// since the uploads address slots with it.
bool same_layout(const dade_tensor * a, const dade_tensor * b) {
    if (a->type != b->type || a->nb[2] != b->nb[2]) {
        return false;
    }
    for (int i = 0; i < DADE_MAX_DIMS; ++i) {
        if (a->ne[i] != b->ne[i]) {
            return false;
        }
    }
    return true;
}

bool is_gpu(dade_backend_t b) {
    dade_backend_dev_t d = dade_backend_get_device(b);
    if (!d) {
        return false;
    }
    const auto t = dade_backend_dev_type(d);
    return t == DADE_BACKEND_DEVICE_TYPE_GPU || t == DADE_BACKEND_DEVICE_TYPE_IGPU;
}

// Opens the trace for writing: only a regular file (or a new one) is taken,
// without blocking on a FIFO or writing into a device.
FILE * open_trace(const char * path) {
    const std::string what = std::string("failed to open the MoE cache trace ") + path;
    struct stat       st;
    // When stat fails, usually because the file does not exist yet, control goes on to open(),
    // which creates the file or reports the real error.
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        throw std::runtime_error(what + ": not a regular file");
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error(what + ": " + strerror(errno));
    }
    // Checked again on the descriptor, because the path may name something else by the time open()
    // runs.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw std::runtime_error(what + ": not a regular file");
    }
    // Non-blocking mode is needed only for the open itself. It is cleared before the descriptor
    // becomes a stdio stream.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // From here the stream owns the descriptor. If fdopen fails, the descriptor is still ours and
    // has to be closed.
    FILE * f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        throw std::runtime_error(what + ": " + strerror(errno));
    }
    return f;
}

}  // namespace

// Returns the weights that are present, in a fixed order. A position in this list is also the
// index into a group's tensors and banks and into a layer's experts, so the order must stay the
// same for every caller.
std::vector<dade_tensor *> rodiv_moe_cache_layer_experts(const rodiv_layer & layer) {
    std::vector<dade_tensor *> out;
    for (dade_tensor * t : { layer.ffn_gate_up_exps, layer.ffn_gate_exps, layer.ffn_up_exps, layer.ffn_down_exps }) {
        if (t) {
            out.push_back(t);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Replacement policy
// ---------------------------------------------------------------------------

namespace moe_cache_lru {

// Maps a score to floor(log2(score)), limited to n_class - 1. For example 5.0 is 0.625 * 2^3, so e
// is 3 and the class is 2. Scores below 1 go to class 0, and so does NaN, because the comparison
// is written negated.
int class_of(float score) {
    if (!(score >= 1.0f)) {
        return 0;
    }
    int e = 0;
    frexpf(score, &e);  // score = m * 2^e, m in [0.5, 1): floor(log2) = e - 1, exactly
    return std::min(e - 1, n_class - 1);
}

// Starts with every slot free and chained in index order in the class 0 list. Slots 0 to n_slots -
// 1 hold cached experts. Any table value of n_slots or more means "not cached", which covers both
// absent_slot and the stage slots that plan() hands out.
void state::init(int32_t n_slots, int32_t n_exp, int32_t n_layer) {
    n_expert    = n_exp;
    capacity    = n_slots;
    absent_slot = n_slots;
    // An owner is layer * n_expert + expert, or -1 for a free slot.
    owner.assign(size_t(n_slots), -1);
    prev.resize(size_t(n_slots));
    next.resize(size_t(n_slots));
    for (int32_t i = 0; i < n_slots; ++i) {
        prev[size_t(i)] = i - 1;
        next[size_t(i)] = i + 1 < n_slots ? i + 1 : -1;
    }
    std::fill(head, head + n_class, -1);
    std::fill(tail, tail + n_class, -1);
    if (n_slots > 0) {
        head[0] = 0;
        tail[0] = n_slots - 1;
    }
    cls.assign(size_t(n_slots), 0);
    n_filled = 0;
    score.assign(size_t(n_layer) * size_t(n_exp), 0.0f);
    stamp.assign(size_t(n_layer) * size_t(n_exp), -1);
    clock.assign(size_t(n_layer), 0);
    // Marks start at 0 and plan() raises epoch before using it, so no expert counts as selected in
    // the first call.
    mark.assign(size_t(n_exp), 0);
    epoch = 0;
    // The host tables are filled in by the constructor after allocation. They stay null for layers
    // outside this group and for a cache built without allocation.
    tables.assign(size_t(n_layer), nullptr);
}

// Unlinks slot s from the list of its current class and appends it to the list of class c. The
// head of a list is thus the slot moved longest ago, and the tail the latest one.
void state::move_to_tail(int32_t s, int32_t c) {
    const int32_t o = cls[size_t(s)];
    const int32_t p = prev[size_t(s)], n = next[size_t(s)];
    (p >= 0 ? next[size_t(p)] : head[o]) = n;
    (n >= 0 ? prev[size_t(n)] : tail[o]) = p;
    // tail[c] is read only after the unlinking above, so the move also works when s stays in its
    // class or was the last element of that list.
    prev[size_t(s)] = tail[c];
    next[size_t(s)] = -1;
    (tail[c] >= 0 ? next[size_t(tail[c])] : head[c]) = s;
    tail[c]        = s;
    cls[size_t(s)] = int8_t(c);
}

// Decides where each distinct expert selected by layer il is found in this call. Hits keep their
// slot, some misses may get a stage slot for the CPU, and the rest evict a victim. The host table
// is updated here, but no weights are moved: the caller must upload every entry of fills before
// the device uses the table.
outcome plan(state & g, int32_t il, const int32_t * ids, size_t n_ids, int32_t n_used, int32_t n_tokens,
             uint32_t quota, uint32_t & carry, int32_t n_stage, std::vector<fill> & fills,
             std::vector<fill> & stage_fills) {
    outcome r;
    fills.clear();
    stage_fills.clear();
    // Raising the epoch clears all marks at once. When the counter wraps to 0, old marks could
    // match again, so they are reset and counting restarts at 1.
    if (++g.epoch == 0) {
        std::fill(g.mark.begin(), g.mark.end(), 0u);
        g.epoch = 1;
    }
    g.unique.clear();
    // Tokens often pick the same expert, so each id is kept once. The range check must come before
    // the id is used as an index into mark and the table.
    for (size_t i = 0; i < n_ids; ++i) {
        const int32_t e = ids[i];
        if (!(e >= 0 && e < g.n_expert)) {
            DADE_ABORT("ids[i] >= 0 && ids[i] < n_expert");
        }
        if (g.mark[size_t(e)] != g.epoch) {
            g.mark[size_t(e)] = g.epoch;
            g.unique.push_back(e);
        }
    }
    // Experts of the current call may not evict each other, so they must all fit at once.
    // build_lookup() refuses graphs that could exceed this.
    if (g.unique.size() > size_t(g.capacity)) {
        DADE_ABORT("the MoE cache is too small for the experts selected in layer %d", il);
    }
    int32_t * table = g.tables[size_t(il)];
    DADE_ASSERT(table != nullptr);
    const size_t  base = size_t(il) * size_t(g.n_expert);
    const int64_t now  = g.clock[size_t(il)];
    g.misses.clear();
    for (int32_t e : g.unique) {
        const size_t k = base + size_t(e);
        // The old score halves for every 128 tokens since the last use, then this use adds 1. A
        // score of 3 last touched 128 tokens ago becomes 3 * 0.5 + 1 = 2.5. An expert seen for the
        // first time has score 0 and gets exactly 1.
        g.score[k]     = exp2f(float(g.stamp[k] - now) * 0.0078125f) * g.score[k] + 1.0f;
        g.stamp[k]     = now;
        const int32_t s = table[e];
        // An entry at or above capacity is either absent or left over from an earlier staging.
        // Both count as misses, since neither slot holds the expert's weights.
        if (s >= g.capacity) {
            g.misses.push_back(e);
            continue;
        }
        const int c = class_of(g.score[k]);
        // A slot that is already the newest of the right class needs no relinking.
        if (c != g.cls[size_t(s)] || g.tail[g.cls[size_t(s)]] != s) {
            g.move_to_tail(s, c);
        }
        r.hits++;
    }

    // the CPU's share of the misses, the fraction carried per layer
    const uint64_t x     = uint64_t(carry) + uint64_t(quota) * uint64_t(g.misses.size());
    carry                = uint32_t(x % 65536);
    const size_t   n_cpu = std::min<uint64_t>(g.misses.size(), x / 65536);
    if (n_cpu > 0) {
        // The misses with the lowest scores go to the CPU first, as they are the least likely to
        // repay an upload. Ties are broken by id so that the result does not depend on the input
        // order.
        std::sort(g.misses.begin(), g.misses.end(), [&](int32_t a, int32_t b) {
            const float sa = g.score[base + size_t(a)], sb = g.score[base + size_t(b)];
            return sa != sb ? sa < sb : a < b;
        });
        if (!(size_t(n_tokens) * size_t(n_used) == n_ids)) {
            DADE_ABORT("(size_t) n_tokens*n_used == n_ids");
        }
        // One bit mask per token records which stage slots its experts already occupy. This is why
        // n_stage may not exceed 64.
        g.masks.assign(size_t(n_tokens), 0);
        size_t p = 0, m = n_cpu;
        // Entries before p are staged, those from p to m are still to be tried, and those from m
        // on will be uploaded. Each step either advances p or lowers m, so the loop ends.
        while (p < m) {
            const int32_t e = g.misses[p];
            uint64_t      u = 0;
            // Collects the stage slots taken by every token that selected e. The expert needs a
            // slot that is free in all of them, because two experts of one token must not share a
            // slot.
            for (int32_t t = 0; t < n_tokens; ++t) {
                const int32_t * row = ids + size_t(t) * size_t(n_used);
                if (std::find(row, row + n_used, e) != row + n_used) {
                    u |= g.masks[size_t(t)];
                }
            }
            // Picks the lowest free stage slot. With one token using experts 3 and 5 and another
            // using 5 and 7, tried in that order, 3 gets slot 0, 5 gets slot 1, and 7 gets slot 0
            // again because no token uses both 3 and 7. A full mask is handled apart, since
            // __builtin_ctzll(0) is undefined.
            const int b = ~u == 0 ? 64 : __builtin_ctzll(~u);
            if (b < n_stage) {
                for (int32_t t = 0; t < n_tokens; ++t) {
                    const int32_t * row = ids + size_t(t) * size_t(n_used);
                    if (std::find(row, row + n_used, e) != row + n_used) {
                        g.masks[size_t(t)] |= uint64_t(1) << b;
                    }
                }
                // The value is at or above capacity, so the next call sees this expert as a miss
                // again and no eviction is needed to release the slot.
                table[e] = g.capacity + b;
                stage_fills.push_back({ e, g.capacity + b });
                ++p;
            } else {
                // No stage slot is free for this expert, so it moves behind the window and is
                // uploaded instead. No other miss takes its place in the CPU share.
                std::swap(g.misses[p], g.misses[m - 1]);
                --m;
            }
        }
        // At this point p equals m, so exactly the staged experts are removed.
        g.misses.erase(g.misses.begin(), g.misses.begin() + ptrdiff_t(m));
    }

    // Ascending order lets copy() join neighbouring experts into one upload. In an empty cache the
    // misses 4, 5 and 6 get slots 0, 1 and 2 and form a single run.
    std::sort(g.misses.begin(), g.misses.end());
    for (int32_t e : g.misses) {
        double  best = -1.0;
        int32_t v    = -1;
        bool    done = false;
        // Each class offers its oldest slot that this call does not use, and the one with the
        // greatest age / 2^class is evicted. A class 3 slot of age 100 weighs 12.5 and loses its
        // place before a class 0 slot of age 10. On a tie the lower class gives up its slot,
        // because the comparison is strict.
        for (int c = 0; c < n_class && !done; ++c) {
            for (int32_t s = g.head[c]; s >= 0; s = g.next[size_t(s)]) {
                const int32_t o = g.owner[size_t(s)];
                // A free slot ends the whole search. Free slots stay at the front of class 0,
                // since filled ones are moved behind them.
                if (o < 0) {
                    v = s;
                    g.n_filled++;
                    done = true;
                    break;
                }
                const int32_t ol = o / g.n_expert, oe = o % g.n_expert;
                // Experts of this layer marked in the current epoch are needed by the coming
                // products, including those placed a moment ago, so the walk passes over them.
                if (ol != il || g.mark[size_t(oe)] != g.epoch) {
                    // Age is measured on the clock of the layer that owns the slot, that is, in
                    // tokens this layer has processed since the expert's last use.
                    const double age = double(g.clock[size_t(ol)] - g.stamp[size_t(o)]) * ldexp(1.0, -c);
                    if (age > best) {
                        best = age;
                        v    = s;
                    }
                    break;
                }
            }
        }
        if (v < 0) {
            DADE_ABORT("no MoE cache victim");
        }
        const int32_t o = g.owner[size_t(v)];
        if (o >= 0) {
            // The victim may belong to another layer of the group, so its entry is cleared in that
            // layer's own table. Without this, two experts would claim the same slot.
            g.tables[size_t(o / g.n_expert)][o % g.n_expert] = g.absent_slot;
        }
        g.owner[size_t(v)] = int32_t(base) + e;
        table[e]           = v;
        const int c        = class_of(g.score[base + size_t(e)]);
        if (c != g.cls[size_t(v)] || g.tail[g.cls[size_t(v)]] != v) {
            g.move_to_tail(v, c);
        }
        fills.push_back({ e, v });
    }
    // The clock advances last, so all experts of this call carry the same stamp. It counts tokens
    // rather than calls.
    g.clock[size_t(il)] += n_tokens;
    return r;
}

}  // namespace moe_cache_lru

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------

rodiv_moe_cache::rodiv_moe_cache() = default;

// Builds the cache in stages that depend on each other: find the layers that qualify and group
// them, split the budget, turn bytes into slot counts, create the tensors, then allocate and fill
// the tables. The tensor contexts are sized from record counts gathered along the way, so a new
// tensor must also be added to those counts.
rodiv_moe_cache::rodiv_moe_cache(const rodiv_model & model, bool no_alloc, const std::vector<dade_backend_t> & backends,
                                 const std::vector<dade_backend_buffer_type_t> & bufts, uint64_t budget,
                                 float cpu_share) :
    pimpl(std::make_unique<impl>()) {
    impl &        c       = *pimpl;
    const int32_t n_layer = int32_t(model.hparams.n_layer());
    c.model               = &model;
    c.n_used_max          = int32_t(model.hparams.n_expert_used_max());
    c.layers.resize(size_t(n_layer));

    for (size_t i = 0; i < backends.size(); ++i) {
        if (is_gpu(backends[i])) {
            impl::device d;
            d.backend = backends[i];
            // bufts runs parallel to backends and may be shorter, in which case the backend's
            // default buffer type is used.
            d.buft    = i < bufts.size() ? bufts[i] : dade_backend_get_default_buffer_type(backends[i]);
            c.devices.push_back(std::move(d));
        }
    }
    if (c.devices.empty()) {
        throw std::runtime_error("MoE cache requires a GPU backend");
    }
    if (model.split_mode() == RODIV_SPLIT_MODE_TENSOR) {
        throw std::runtime_error("MoE cache does not support tensor parallelism");
    }
    if (model.hparams.n_expert == 0 || c.n_used_max == 0) {
        throw std::runtime_error("MoE cache requires a MoE model");
    }

    // candidate layers: every expert weight in a host weight buffer, the
    // layer on one of the cache's devices
    for (int32_t il = 0; il < n_layer && size_t(il) < model.layers.size(); ++il) {
        const std::vector<dade_tensor *> e = rodiv_moe_cache_layer_experts(model.layers[size_t(il)]);
        // A single expert weight outside host memory rules out the whole layer, because copy()
        // reads the weights directly through their data pointers.
        bool                             host = !e.empty();
        for (const dade_tensor * t : e) {
            host = host && t->buffer && dade_backend_buffer_get_usage(t->buffer) == DADE_BACKEND_BUFFER_USAGE_WEIGHTS &&
                   dade_backend_buffer_is_host(t->buffer);
        }
        if (!host) {
            continue;
        }
        dade_backend_dev_t dev = model.dev_layer(il);
        int32_t            d   = -1;
        for (size_t i = 0; i < c.devices.size() && d < 0; ++i) {
            if (dade_backend_get_device(c.devices[i].backend) == dev) {
                d = int32_t(i);
            }
        }
        if (d < 0) {
            continue;
        }
        impl::group * g = nullptr;
        for (auto & cand : c.groups) {
            // Layers on the same device with matching weight layouts join one group and compete
            // for the same slots. The first layer's tensors stand for the whole group.
            bool same = cand.id == d && cand.tensors.size() == e.size();
            for (size_t j = 0; same && j < e.size(); ++j) {
                same = same_layout(cand.tensors[j], e[j]);
            }
            if (same) {
                g = &cand;
                break;
            }
        }
        if (!g) {
            c.groups.emplace_back();
            g          = &c.groups.back();
            g->id      = d;
            g->tensors = e;
        }
        g->layers.push_back(il);
        for (const dade_tensor * t : e) {
            // Both sums are needed later: a group's part of its device's budget is the ratio of
            // the two.
            g->host_bytes += dade_nbytes(t);
            c.devices[size_t(d)].host_bytes += dade_nbytes(t);
        }
    }
    if (c.groups.empty()) {
        // The object stays usable but empty: with no bindings and no slot tables, lookups and
        // copies fall back to the path without a cache.
        RODIV_LOG_WARN("%s: no layer has all of its experts in host memory, MoE cache is disabled\n", "impl");
        return;
    }

    // One token can send at most n_used_max experts to the CPU, and plan() keeps the stage slots
    // in a 64-bit mask. Without a CPU share no stage slots are reserved.
    c.n_stage = cpu_share > 0.0f ? std::min(c.n_used_max, 64) : 0;

    // the budget split over the devices
    const float * split    = model.params.tensor_split;
    bool          explicit_split = false;
    for (size_t i = 0; split && i < model.n_devices(); ++i) {
        explicit_split = explicit_split || split[i] != 0.0f;
    }
    double total = 0.0;
    for (auto & d : c.devices) {
        // A device without host experts takes no part in the split, so its share does not reduce
        // what the others get.
        if (d.host_bytes == 0) {
            continue;
        }
        if (explicit_split) {
            const dade_backend_dev_t dev = dade_backend_get_device(d.backend);
            auto it = std::find_if(model.devices.begin(), model.devices.end(),
                                   [&](const rodiv_device & m) { return m.dev == dev; });
            if (it == model.devices.end()) {
                DADE_ABORT("it != model.devices.end()");
            }
            d.share = split[it - model.devices.begin()];
        } else {
            size_t free_mem = 0, total_mem = 0;
            dade_backend_dev_memory(dade_backend_get_device(d.backend), &free_mem, &total_mem);
            d.share = double(free_mem);
        }
        total += d.share;
    }
    // All shares can be 0, for instance when the split gives nothing to the devices that hold host
    // experts. Equal shares then avoid a division by zero below.
    if (total == 0.0) {
        for (auto & d : c.devices) {
            d.share = d.host_bytes > 0 ? 1.0 : 0.0;
            total += d.share;
        }
    }

    // Converts the share to the fixed-point form plan() expects, so 0.25 becomes 16384.
    c.cpu_quota = uint32_t(lroundf(cpu_share * 65536.0f));

    if (const char * path = getenv("RODIV_MOE_CACHE_TRACE"); path && *path) {
        c.trace = open_trace(path);
        // The header records the shares and their total, so it can be written only after the
        // budget split.
        c.write_trace_header(total);
    }

    // slot counts
    size_t n_map_records = 0;
    bool   any_cached    = false;
    for (auto & g : c.groups) {
        impl::device & D        = c.devices[size_t(g.id)];
        const int32_t  n_expert = int32_t(g.tensors[0]->ne[2]);
        // With a budget of 8 GiB, two devices of equal share and a group holding three quarters of
        // its device's host experts, the group gets 8 / 2 * 3 / 4 = 3 GiB.
        const double   want     = double(g.host_bytes) * ((D.share * double(budget)) / total) / double(D.host_bytes);
        // The limit is 2^64. Converting a larger value to uint64_t would be undefined, and the
        // negated test also catches NaN.
        if (!(want < 18446744073709551616.0)) {
            throw std::runtime_error(format("MoE cache budget of %llu bytes gives %zu layers a share that does not "
                                            "fit in 64 bits",
                                            (unsigned long long) budget, g.layers.size()));
        }
        const uint64_t budget_g = uint64_t(want);
        const uint64_t A        = dade_backend_buft_get_alignment(D.buft);
        // bytes of a bank of n cached slots (plus the stage slots and the
        // extra one); false when that does not fit in 64 bits
        auto need = [&](int64_t n, uint64_t & out) {
            out = 0;
            for (const dade_tensor * t : g.tensors) {
                uint64_t b = 0;
                if (!mul_fits(uint64_t(t->nb[2]), uint64_t(c.n_stage) + uint64_t(n) + 1, b) ||
                    !add_fits(b, A > 0 ? A - 1 : 0, b) || !add_fits(out, A > 0 ? b / A * A : b, out)) {
                    return false;
                }
            }
            return true;
        };
        // One slot per expert of every layer in the group is the most that can ever be used.
        const int64_t max_slots = int64_t(g.layers.size()) * int64_t(n_expert);
        int64_t       n_slots   = 0;
        // Finds the largest slot count whose banks fit the budget. The reserved slots count too:
        // with one tensor of 10 MiB per expert, no stage slots and 100 MiB, 9 cached slots plus
        // the extra one fit, so the result is 9.
        for (uint64_t bytes = 0; n_slots < max_slots; ++n_slots) {
            if (!need(n_slots + 1, bytes)) {
                throw std::runtime_error(format("MoE cache slot count %lld for %zu layers overflows a 64-bit byte "
                                                "size",
                                                (long long) (n_slots + 1), g.layers.size()));
            }
            if (bytes > budget_g) {
                break;
            }
        }
        // Slot ids are stored as 32-bit integers, and the stage slots and the extra one are
        // numbered after the cached ones.
        if (n_slots > INT32_MAX - c.n_stage - 1) {
            throw std::runtime_error(format("MoE cache slot count %lld for %zu layers exceeds the 32-bit slot range",
                                            (long long) n_slots, g.layers.size()));
        }
        g.n_slots = int32_t(n_slots);
        if (g.n_slots < c.n_used_max) {
            RODIV_LOG_WARN("%s: MoE cache budget is too small for %zu layers, they are not cached\n", "impl",
                           g.layers.size());
            // With fewer slots than one token needs, plan() would abort. A slot count of 0 marks
            // the group as not cached in all the later loops.
            g.n_slots = 0;
            continue;
        }
        any_cached = true;
        g.init(g.n_slots, n_expert, n_layer);
        // Each weight needs one bank for the group and one view per layer, so 4 layers with 3
        // weights take 15 records. The maps need one table per layer, or three when the CPU takes
        // part.
        D.n_records += (g.layers.size() + 1) * g.tensors.size();
        n_map_records += (c.n_stage > 0 ? 3 : 1) * g.layers.size();
    }
    // Losing some groups to a small budget only causes a warning, but losing all of them is an
    // error.
    if (!any_cached) {
        throw std::runtime_error("MoE cache is too small to hold the experts of one token");
    }

    auto new_ctx = [](size_t records) {
        dade_init_params ip = { dade_tensor_overhead() * std::max<size_t>(records, 1), nullptr, true };
        dade_context *   ctx = dade_init(ip);
        if (!ctx) {
            throw std::runtime_error("failed to create the MoE cache context");
        }
        return rodiv_memory_bufs::context_ptr(ctx);
    };
    for (auto & d : c.devices) {
        if (d.n_records > 0) {
            d.ctx = new_ctx(d.n_records);
        }
    }
    c.map_ctx     = new_ctx(n_map_records);
    // Holds the two temporary views that copy_experts() creates on each call.
    c.scratch_ctx = new_ctx(2);

    dade_backend_buffer_type_t cpu_buft  = dade_backend_cpu_buffer_type();
    const uint64_t             cpu_align = dade_backend_buft_get_alignment(cpu_buft);
    for (size_t gi = 0; gi < c.groups.size(); ++gi) {
        impl::group & g = c.groups[gi];
        if (g.n_slots == 0) {
            continue;
        }
        impl::device & D = c.devices[size_t(g.id)];
        const uint64_t A = dade_backend_buft_get_alignment(D.buft);
        for (const dade_tensor * t : g.tensors) {
            dade_tensor * bank = dade_new_tensor_3d(D.ctx.get(), t->type, t->ne[0], t->ne[1],
                                                    int64_t(g.n_slots) + c.n_stage + 1);
            // Uploads use the host tensor's stride for both the source and the slot offsets, so a
            // bank with another stride would receive experts in the wrong place.
            if (bank->nb[2] != t->nb[2]) {
                DADE_ABORT("bank->nb[2] == t->nb[2]");
            }
            dade_format_name(bank, "moe_cache.%zu.%s", gi, t->name);
            g.banks.push_back(bank);
            // This is an estimate that stands when nothing is allocated. Otherwise the real buffer
            // size replaces it below.
            D.cache_bytes += align_up(uint64_t(t->nb[2]) * (uint64_t(c.n_stage) + uint64_t(g.n_slots) + 1), A);
        }
        for (int32_t il : g.layers) {
            impl::layer & L = c.layers[size_t(il)];
            L.group         = int32_t(gi);
            L.experts       = rodiv_moe_cache_layer_experts(model.layers[size_t(il)]);
            for (size_t j = 0; j < L.experts.size(); ++j) {
                dade_tensor * b    = g.banks[j];
                // The view spans the cached and the stage slots but not the extra last one, so
                // every slot id that plan() hands out is a valid index into it.
                dade_tensor * view = dade_view_3d(D.ctx.get(), b, b->ne[0], b->ne[1], int64_t(c.n_stage) + g.n_slots,
                                                  b->nb[1], b->nb[2], 0);
                dade_format_name(view, "moe_cache.%s", L.experts[j]->name);
                c.bindings[L.experts[j]] = { il, int32_t(j), view };
            }
            auto table = [&](const char * name) {
                // One id per row, so that gathering rows by expert id returns one slot id for each
                // selection.
                dade_tensor * t = dade_new_tensor_2d(c.map_ctx.get(), DADE_TYPE_I32, 1, g.n_expert);
                dade_format_name(t, "%s-%d", name, il);
                c.map_bytes += align_up(dade_nbytes(t), cpu_align);
                return t;
            };
            L.slot_map               = table("moe_cache.slot_map");
            c.slot_tables[L.slot_map] = { il, false };
            if (c.n_stage > 0) {
                L.slot_map_cpu               = table("moe_cache.slot_map_cpu");
                // Both tensors lead copy() to the same layer, and the flag tells it whether the
                // graph has a CPU part. This second one serves only as a key there: the ids sent
                // to the device come from slot_map.
                c.slot_tables[L.slot_map_cpu] = { il, true };
                L.cpu_map                    = table("moe_cache.cpu_map");
            }
        }
    }

    for (auto & d : c.devices) {
        if (!d.ctx) {
            continue;
        }
        d.buf = rodiv_memory_bufs::alloc_buf(d.ctx.get(), d.buft, no_alloc, "MoE cache");
        if (!no_alloc) {
            // copy() uploads into cached slots only, so the stage slots keep these zero bytes. The
            // real result of a staged expert comes from the host part added in build_experts().
            dade_backend_buffer_clear(d.buf.get(), 0);
            d.cache_bytes = dade_backend_buffer_get_size(d.buf.get());
        }
        dade_backend_buffer_set_usage(d.buf.get(), DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    c.map_buf = rodiv_memory_bufs::alloc_buf(c.map_ctx.get(), cpu_buft, no_alloc, "MoE cache slot maps");
    if (!no_alloc) {
        // Bytes of 0xFF read as -1 in a 32-bit integer, which in cpu_map means the host does not
        // compute that expert. The slot maps get their proper start value just below.
        dade_backend_buffer_clear(c.map_buf.get(), 0xFF);
        c.map_bytes = dade_backend_buffer_get_size(c.map_buf.get());
        for (auto & g : c.groups) {
            if (g.n_slots == 0) {
                continue;
            }
            for (int32_t il : g.layers) {
                int32_t * t = static_cast<int32_t *>(c.layers[size_t(il)].slot_map->data);
                std::fill(t, t + g.n_expert, g.absent_slot);
                // plan() edits this memory in place, so the policy state and the tensor that is
                // sent to the device are one and the same table.
                g.tables[size_t(il)] = t;
            }
        }
    }
    dade_backend_buffer_set_usage(c.map_buf.get(), DADE_BACKEND_BUFFER_USAGE_WEIGHTS);

    for (size_t di = 0; di < c.devices.size(); ++di) {
        const impl::device & d = c.devices[di];
        if (d.host_bytes == 0) {
            continue;
        }
        RODIV_LOG_INFO("%s: %10s MoE cache size = %8.2f MiB for %.2f MiB of host experts, %.0f%% of the misses on "
                       "the CPU\n",
                       "impl", dade_backend_buft_name(d.buft), double(d.cache_bytes) / k_mib,
                       double(d.host_bytes) / k_mib, double(cpu_share) * 100.0);
        for (const auto & g : c.groups) {
            if (g.id != int32_t(di)) {
                continue;
            }
            // Percentages are relative to all experts of the group. With 10 layers of 64 experts,
            // 8 used per token and 320 slots, the line shows 50% and 4 tokens worth.
            const double n_exp = double(g.tensors[0]->ne[2]);
            const double n_l   = double(g.layers.size());
            RODIV_LOG_INFO("%s: %2zu layers, %s: %5d slots (%.1f%%, %.1f tokens worth)\n", "impl", g.layers.size(),
                           dade_type_name(g.tensors.back()->type), g.n_slots, 100.0 * g.n_slots / (n_exp * n_l),
                           g.n_slots / (double(c.n_used_max) * n_l));
        }
    }
}

rodiv_moe_cache::~rodiv_moe_cache() = default;

rodiv_moe_cache::impl::~impl() {
    log_stats();
    // fclose writes out what is still buffered, so a full disk may show up only here.
    if (trace && fclose(trace) != 0) {
        RODIV_LOG_WARN("%s: writing the MoE cache trace failed (%s); the trace is incomplete\n", "impl",
                       strerror(errno));
    }
    trace = nullptr;
    // Buffers are released before the contexts that describe their tensors, and the scratch views
    // go before the banks they point into.
    scratch_ctx.reset();
    map_buf.reset();
    map_ctx.reset();
    for (auto & d : devices) {
        d.buf.reset();
        d.ctx.reset();
    }
}

// ---------------------------------------------------------------------------
// Trace file
// ---------------------------------------------------------------------------

void rodiv_moe_cache::impl::trace_write(const void * data, size_t n) {
    if (!trace || n == 0) {
        return;
    }
    if (fwrite(data, 1, n, trace) != n) {
        // A failed write gives up tracing but not the computation. With trace set to null, later
        // calls return at once.
        RODIV_LOG_WARN("%s: writing the MoE cache trace failed (%s); the trace is closed, incomplete\n", "impl",
                       strerror(errno));
        fclose(trace);
        trace = nullptr;
    }
}

// Fields are packed without padding in the machine's own byte order. Their order and widths form
// the file format, so a change here breaks existing readers. The selections appended by copy()
// follow: layer, experts per token, number of ids, then the ids.
void rodiv_moe_cache::impl::write_trace_header(double total) {
    std::vector<uint8_t> b;
    auto put = [&](const void * p, size_t n) { b.insert(b.end(), (const uint8_t *) p, (const uint8_t *) p + n); };
    auto i32 = [&](int32_t v) { put(&v, 4); };
    auto u64 = [&](uint64_t v) { put(&v, 8); };
    auto f64 = [&](double v) { put(&v, 8); };
    put("MCT1", 4);
    i32(int32_t(layers.size()));
    i32(n_used_max);
    i32(int32_t(groups.size()));
    for (const auto & g : groups) {
        const device & d = devices[size_t(g.id)];
        i32(g.id);
        i32(int32_t(g.tensors[0]->ne[2]));
        i32(int32_t(g.layers.size()));
        for (int32_t il : g.layers) {
            i32(il);
        }
        f64(d.share);
        f64(total);
        u64(g.host_bytes);
        u64(d.host_bytes);
        u64(dade_backend_buft_get_alignment(d.buft));
        i32(int32_t(g.tensors.size()));
        for (const dade_tensor * t : g.tensors) {
            u64(t->nb[2]);
        }
    }
    trace_write(b.data(), b.size());
}

// ---------------------------------------------------------------------------
// Lookup and expert graph
// ---------------------------------------------------------------------------

dade_tensor * rodiv_moe_cache::get_experts(const dade_tensor * w) const {
    if (!pimpl) {
        return nullptr;
    }
    // Null tells the caller that this weight has no bank and must be used from its usual place.
    auto it = pimpl->bindings.find(w);
    return it == pimpl->bindings.end() ? nullptr : it->second.view;
}

// Returns an empty lookup when the layer cannot use the cache for this batch, and the caller then
// builds the usual graph. Nothing is added to the graph until all checks have passed, so a refusal
// leaves no nodes behind in it.
rodiv_moe_lookup rodiv_moe_cache::build_lookup(const llm_graph_context & gc, const rodiv_moe_layer_desc & desc,
                                               dade_tensor * sel) const {
    const rodiv_moe_lookup empty;
    if (!pimpl) {
        return empty;
    }
    const impl &  c        = *pimpl;
    const int32_t il       = desc.il;
    const int64_t n_tokens = sel->ne[1];
    const bool    valid    = il >= 0 && size_t(il) < c.layers.size();

    // Without a CPU part the plain slot_map is used, and copy() then uploads every miss.
    bool cpu_part = !desc.weights_before && (!gc.loras || gc.loras->empty()) && valid &&
                    c.layers[size_t(il)].cpu_map != nullptr;
    for (const dade_tensor * w : { desc.up_exps, desc.gate_exps, desc.down_exps, desc.gate_up_exps }) {
        if (cpu_part && w && c.model->hadamard.folded.count(w)) {
            cpu_part = false;
        }
    }
    // The probe stands for an expert product of this batch size. If any of the devices would take
    // such an operation over from the host, the work would not stay on the CPU, so the CPU part is
    // dropped.
    for (size_t i = 0; cpu_part && i < c.devices.size(); ++i) {
        dade_tensor probe = {};
        probe.op          = DADE_OP_MUL_MAT_ID;
        probe.ne[0]       = 1;
        probe.ne[1]       = c.n_used_max;
        probe.ne[2]       = n_tokens;
        probe.ne[3]       = 1;
        cpu_part          = !dade_backend_offload_op(c.devices[i].backend, &probe);
    }

    if (!valid || c.layers[size_t(il)].group < 0 || n_tokens == 0 || n_tokens > 32) {
        return empty;
    }
    const impl::layer &  L = c.layers[size_t(il)];
    const impl::group &  g = c.groups[size_t(L.group)];
    const impl::device & D = c.devices[size_t(g.id)];
    // This is the worst case of distinct experts in one call. With 8 per token, 32 tokens and 60
    // experts, at most 60 slots are needed, not 256. Passing here keeps plan() from aborting in
    // the middle of a computation.
    if (std::min<int64_t>(sel->ne[0] * sel->ne[1], g.n_expert) > g.n_slots) {
        return empty;
    }
    if (cpu_part && !L.slot_map_cpu) {
        DADE_ABORT("!cpu_part || l.slot_map_cpu != nullptr");
    }
    dade_tensor * table = cpu_part ? L.slot_map_cpu : L.slot_map;

    // the device must run the indexed product on each view as built
    dade_init_params ip = { dade_tensor_overhead() * 4 + dade_graph_overhead(), nullptr, true };
    rodiv_memory_bufs::context_ptr probe_ctx(dade_init(ip));
    if (!probe_ctx) {
        return empty;
    }
    for (dade_tensor * w : { desc.up_exps, desc.gate_exps, desc.down_exps, desc.gate_up_exps }) {
        if (!w) {
            continue;
        }
        // One weight without a bank is enough to refuse, since a layer cannot mix slot ids with
        // expert ids.
        auto it = c.bindings.find(w);
        if (it == c.bindings.end() || !it->second.view) {
            return empty;
        }
        dade_tensor * view = it->second.view;
        // The down product receives one vector per selected expert, while the others share a
        // single input vector per token. The probe has to match these shapes for the answer to
        // hold.
        dade_tensor * b    = dade_new_tensor_3d(probe_ctx.get(), DADE_TYPE_F32, view->ne[0],
                                                w == desc.down_exps ? sel->ne[0] : 1, sel->ne[1]);
        dade_tensor * op   = dade_mul_mat_id(probe_ctx.get(), view, b, sel);
        if (!dade_backend_supports_op(D.backend, op)) {
            return empty;
        }
    }

    dade_context * ctx0 = gc.ctx0;
    // copy() later follows this chain backwards: it expects a contiguous reshape as the index of
    // the gather and reads the experts per token and the token count from the reshape's source.
    dade_tensor *  ids  = dade_is_contiguous(sel) ? sel : dade_cont(ctx0, sel);
    dade_tensor *  flat = dade_reshape_1d(ctx0, ids, dade_nelements(ids));
    dade_tensor *  gathered = dade_get_rows(ctx0, table, flat);
    if (!dade_backend_supports_op(D.backend, gathered)) {
        return empty;
    }
    dade_backend_sched_set_tensor_backend(gc.sched, gathered, D.backend);
    gc.cb(gathered, "ffn_moe_slots", il);
    dade_build_forward_expand(gc.gf, gathered);

    rodiv_moe_lookup r;
    r.il    = il;
    r.slots = dade_reshape_2d(ctx0, gathered, sel->ne[0], sel->ne[1]);
    if (cpu_part) {
        // Gathers from cpu_map, which yields the expert's own id when the host computes it and -1
        // when it does not.
        r.host_slots = dade_reshape_2d(ctx0, dade_get_rows(ctx0, L.cpu_map, flat), sel->ne[0], sel->ne[1]);
    }
    return r;
}

dade_tensor * rodiv_moe_cache::build_experts(const llm_graph_context & gc, const rodiv_moe_lookup & lookup,
                                             dade_tensor * cur, dade_tensor * sel, rodiv_moe_expert_fn fn,
                                             void * user) const {
    if (lookup.slots == nullptr) {
        DADE_ABORT("lookup.slots != nullptr");
    }
    // fn builds the same products twice, first on the banks with slot ids and then on the host
    // weights with expert ids. Every selected expert has its real result in just one of the two,
    // so their sum is the full output.
    dade_tensor * r = fn(cur, sel, lookup.slots, true, user);
    if (!lookup.host_slots) {
        return r;
    }
    // Puts the device part into the graph ahead of the host part.
    dade_build_forward_expand(gc.gf, r);
    dade_tensor * h = fn(cur, sel, lookup.host_slots, false, user);
    dade_tensor * m = dade_add(gc.ctx0, r, h);
    gc.cb(m, "ffn_moe_down_merged", lookup.il);
    return m;
}

// ---------------------------------------------------------------------------
// Copy plan
// ---------------------------------------------------------------------------

bool rodiv_moe_cache::copy(dade_backend_t backend, const dade_tensor * src, dade_tensor * dst, dade_cgraph * graph) {
    if (!pimpl) {
        return false;
    }
    impl & c  = *pimpl;
    // Returning false means the tensor is not a slot table and the caller has to copy it itself.
    // True means dst has been taken care of.
    auto   st = c.slot_tables.find(src);
    if (st == c.slot_tables.end()) {
        return false;
    }
    const int32_t  il  = st->second.first;
    const bool     cpu = st->second.second;
    impl::layer &  L   = c.layers[size_t(il)];
    impl::group &  g   = c.groups[size_t(L.group)];
    impl::device & D   = c.devices[size_t(g.id)];
    if (backend != D.backend) {
        DADE_ABORT("backend == devices[g.id].backend");
    }

    // The gather that reads dst leads to the ids: its second source is the flattened selection
    // built in build_lookup().
    dade_tensor * lookup = nullptr;
    const int     n      = dade_graph_n_nodes(graph);
    for (int i = 0; i < n && !lookup; ++i) {
        dade_tensor * node = dade_graph_node(graph, i);
        if (node->op == DADE_OP_GET_ROWS && node->src[0] == dst) {
            lookup = node;
        }
    }
    if (!lookup) {
        DADE_ABORT("lookup != nullptr");
    }
    dade_tensor * sel = lookup->src[1];
    // If the selection were computed in this same graph, its values would not exist yet and the
    // plan would work on stale ids.
    for (int i = 0; i < n; ++i) {
        const dade_tensor * node = dade_graph_node(graph, i);
        if (node == sel || (sel->view_src && node == sel->view_src)) {
            DADE_ABORT("the experts of layer %d are selected in the same split as their MoE cache lookup", il);
        }
    }
    if (!dade_is_contiguous(sel)) {
        DADE_ABORT("dade_is_contiguous(sel)");
    }
    if (sel->op != DADE_OP_RESHAPE) {
        DADE_ABORT("sel->op == DADE_OP_RESHAPE");
    }
    const int32_t n_used   = int32_t(sel->src[0]->ne[0]);
    const int32_t n_tokens = int32_t(sel->src[0]->ne[1]);

    c.ids.resize(size_t(dade_nelements(sel)));
    dade_backend_tensor_get_async(backend, sel, c.ids.data(), 0, dade_nbytes(sel));
    // The plan runs on the host and needs the ids now, so the asynchronous read has to finish
    // first.
    dade_backend_synchronize(backend);

    if (c.trace) {
        const int32_t head[3] = { il, n_used, int32_t(c.ids.size()) };
        c.trace_write(head, sizeof(head));
        c.trace_write(c.ids.data(), c.ids.size() * sizeof(int32_t));
    }

    DADE_ASSERT(g.tables[size_t(il)] != nullptr);  // a cache without allocation never computes
    // While free slots remain, every miss is uploaded to fill the cache. The CPU takes its share
    // only once each slot has an owner.
    const uint32_t               quota = cpu && g.n_filled == g.capacity ? c.cpu_quota : 0;
    const moe_cache_lru::outcome o = moe_cache_lru::plan(g, il, c.ids.data(), c.ids.size(), n_used, n_tokens, quota,
                                                         L.carry, c.n_stage, c.fills, c.stage_fills);

    if (cpu) {
        int32_t * map = static_cast<int32_t *>(L.cpu_map->data);
        // Only the entries set by the previous call are reset, which avoids rewriting the whole
        // map each time.
        for (int32_t e : L.cpu_experts) {
            map[e] = -1;
        }
        L.cpu_experts.clear();
        for (const auto & f : c.stage_fills) {
            // The host product indexes the full weight tensor, so the map holds the expert's own
            // id rather than a slot.
            map[f.expert] = f.expert;
            L.cpu_experts.push_back(f.expert);
        }
    }

    uint64_t uploaded = 0;
    for (size_t j = 0; j < L.experts.size(); ++j) {
        const dade_tensor * W      = L.experts[j];
        dade_tensor *       B      = g.banks[j];
        const size_t        stride = W->nb[2];
        for (size_t a = 0; a < c.fills.size();) {
            size_t r = 1;
            // Joins fills whose experts and slots both rise by one. Experts 4, 5 and 7 in slots 0,
            // 1 and 2 give one upload of two experts and one of a single expert, since 6 is
            // missing between them.
            while (a + r < c.fills.size() && c.fills[a + r].expert == c.fills[a].expert + int32_t(r) &&
                   c.fills[a + r].slot == c.fills[a].slot + int32_t(r)) {
                ++r;
            }
            dade_backend_tensor_set_async(backend, B, (const char *) W->data + size_t(c.fills[a].expert) * stride,
                                          size_t(c.fills[a].slot) * stride, r * stride);
            uploaded += r * stride;
            a += r;
        }
    }

    // The boundary is the number of ids that 8 tokens select at n_used_max experts each.
    impl::stats & s = c.ids.size() > size_t(8) * size_t(c.n_used_max) ? c.large_stats : c.small_stats;
    s.hits += uint64_t(o.hits);
    // Hits and misses count distinct experts per call, not selections, and misses include those
    // left to the CPU.
    s.misses += c.fills.size() + c.stage_fills.size();
    s.cpu_misses += c.stage_fills.size();
    s.uploaded_bytes += uploaded;

    // slot_map is the source even when src is slot_map_cpu, because it is the table plan() keeps
    // up to date.
    dade_backend_tensor_set_async(backend, dst, L.slot_map->data, 0, dade_nbytes(L.slot_map));
    return true;
}

// ---------------------------------------------------------------------------
// Large-batch copies and counters
// ---------------------------------------------------------------------------

int64_t rodiv_moe_cache::copy_experts(dade_backend_t backend, const dade_tensor * src, dade_tensor * dst,
                                      int64_t first, int64_t last) {
    // Copies a run of cached experts, starting at first and ending no later than last (inclusive),
    // from the bank into a full-size tensor on the device. It returns the length of the run, and 0
    // means the caller must get expert first from elsewhere. Scores and slot order are left
    // untouched.
    if (!pimpl) {
        return 0;
    }
    impl & c = *pimpl;
    auto   b = c.bindings.find(src);
    if (b == c.bindings.end()) {
        return 0;
    }
    const impl::layer &  L = c.layers[size_t(b->second.layer)];
    const impl::group &  g = c.groups[size_t(L.group)];
    const impl::device & D = c.devices[size_t(g.id)];
    const int32_t *      T = g.tables[size_t(b->second.layer)];
    if (backend != D.backend || !T || first < 0 || first >= g.n_expert) {
        return 0;
    }
    const int32_t t = T[first];
    // An absent or staged expert has no weights in the bank.
    if (t >= g.n_slots) {
        return 0;
    }
    last      = std::min<int64_t>(last, g.n_expert - 1);
    int64_t n = 1;
    // The run goes on while the next expert sits in the next slot, without crossing into the stage
    // slots. If experts 10, 11 and 12 are in slots 5, 6 and 9, a call for 10 to 12 copies two and
    // returns 2.
    while (first + n <= last && T[first + n] == t + n && T[first + n] < g.n_slots) {
        ++n;
    }
    dade_tensor * bank = g.banks[size_t(b->second.index)];
    // Drops the views of the previous call, so the small context never runs full.
    dade_reset(c.scratch_ctx.get());
    dade_tensor * from = dade_view_3d(c.scratch_ctx.get(), bank, bank->ne[0], bank->ne[1], n, bank->nb[1],
                                      bank->nb[2], size_t(t) * bank->nb[2]);
    // The destination is indexed by expert id and the bank by slot, hence the different offsets.
    dade_tensor * to   = dade_view_3d(c.scratch_ctx.get(), dst, dst->ne[0], dst->ne[1], n, dst->nb[1], dst->nb[2],
                                      size_t(first) * dst->nb[2]);
    dade_backend_view_init(from);
    dade_backend_view_init(to);
    dade_backend_tensor_copy_async(backend, backend, from, to);
    c.bulk_experts += uint64_t(n);
    c.bulk_bytes += dade_nbytes(from);
    return n;
}

std::map<dade_backend_buffer_type_t, size_t> rodiv_moe_cache::memory_breakdown() const {
    std::map<dade_backend_buffer_type_t, size_t> out;
    if (!pimpl) {
        return out;
    }
    for (const auto & d : pimpl->devices) {
        if (d.buf) {
            // Added rather than assigned, because several devices may share one buffer type.
            // Without allocation the sizes are the constructor's estimates.
            out[dade_backend_buffer_get_type(d.buf.get())] += d.cache_bytes;
        }
    }
    if (pimpl->map_buf) {
        out[dade_backend_buffer_get_type(pimpl->map_buf.get())] += pimpl->map_bytes;
    }
    return out;
}

void rodiv_moe_cache::log_stats() const {
    if (pimpl) {
        pimpl->log_stats();
    }
}

void rodiv_moe_cache::impl::log_stats() const {
    const impl & c    = *this;
    auto         line = [](const char * what, const impl::stats & s) {
        const uint64_t h = s.hits, m = s.misses;
        // Unused counters print nothing, which also keeps the hit rate from dividing by zero.
        if (h + m == 0) {
            return;
        }
        RODIV_LOG_INFO("rodiv_moe_cache: %s: hits = %zu, misses = %zu (%zu on the CPU), hit rate = %.2f%%, uploaded = "
                       "%.2f MiB\n",
                       what, size_t(h), size_t(m), size_t(s.cpu_misses.load()), 100.0 * double(h) / double(h + m),
                       double(s.uploaded_bytes.load()) / k_mib);
    };
    line("ubatch <= 8", c.small_stats);
    line("ubatch  > 8", c.large_stats);
    if (c.bulk_experts > 0) {
        RODIV_LOG_INFO("rodiv_moe_cache: large batches: %zu experts copied from the cache, %.2f MiB\n",
                       size_t(c.bulk_experts.load()), double(c.bulk_bytes.load()) / k_mib);
    }
}
