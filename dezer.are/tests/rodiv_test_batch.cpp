// Batch builder and fake sequence memory shared by the tests.
#include "rodiv_test_batch.h"

#include <algorithm>
#include <set>

namespace rodiv_test {

BatchBuilder::BatchBuilder(uint64_t n_embd, int32_t n_seq_max, int32_t n_vocab, uint64_t n_pos_per_embd) {
    b.n_batch        = 1024;
    b.n_embd         = n_embd;
    b.n_seq_max      = n_seq_max;
    b.n_vocab        = n_vocab;
    b.n_pos_per_embd = n_pos_per_embd;
}

// All four planes start at the same position; planes() can replace them afterwards.
static rodiv_batch_ext::token entry(rodiv_pos pos, std::initializer_list<rodiv_seq_id> seqs, bool out) {
    rodiv_batch_ext::token t;
    t.pos     = {pos, pos, pos, pos};
    t.seq_ids = seqs;
    t.output  = out;
    return t;
}

BatchBuilder & BatchBuilder::tok(int32_t id, rodiv_pos pos, std::initializer_list<rodiv_seq_id> seqs, bool out) {
    auto t = entry(pos, seqs, out);
    t.id   = id;
    b.tokens.push_back(t);
    return *this;
}

BatchBuilder & BatchBuilder::emb(float fill, rodiv_pos pos, std::initializer_list<rodiv_seq_id> seqs, bool out) {
    auto t        = entry(pos, seqs, out);
    t.has_embd    = true;
    // Taken before the values are appended, and counted in floats rather than rows: with n_embd 4,
    // the second row starts at offset 4. A fill of 10 stores 10, 11, 12, 13.
    t.embd_offset = int64_t(b.embd_values.size());
    for (uint64_t i = 0; i < b.n_embd; ++i) {
        b.embd_values.push_back(fill + float(i));
    }
    b.tokens.push_back(t);
    return *this;
}

BatchBuilder & BatchBuilder::tok_emb(int32_t id, float fill, rodiv_pos pos, std::initializer_list<rodiv_seq_id> seqs) {
    emb(fill, pos, seqs);
    // emb has just appended the entry, so back() is the one that gets the id; its output flag
    // stays false.
    b.tokens.back().id = id;
    return *this;
}

BatchBuilder & BatchBuilder::row(int32_t embd_row, rodiv_pos pos, std::initializer_list<rodiv_seq_id> seqs) {
    auto t     = entry(pos, seqs, false);
    t.embd_row = embd_row;
    b.tokens.push_back(t);
    return *this;
}

BatchBuilder & BatchBuilder::planes(rodiv_pos p0, rodiv_pos p1, rodiv_pos p2, rodiv_pos p3) {
    // Needs an entry added before it, since back() on an empty list is undefined.
    b.tokens.back().pos = {p0, p1, p2, p3};
    return *this;
}

BatchBuilder & BatchBuilder::override_row(int32_t r, float fill) {
    // Rows and values grow in step: the k-th override owns the n_embd values from k * n_embd on.
    b.embd_override_rows.push_back(r);
    for (uint64_t i = 0; i < b.n_embd; ++i) {
        b.embd_override_values.push_back(fill + float(i));
    }
    return *this;
}

// The init calls return no context, so code under test can be checked for making the call but gets
// nothing to iterate.
rodiv_memory_context_ptr FakeMemory::init_batch(rodiv_batch_allocr &, uint32_t, bool) {
    calls.push_back("init_batch");
    return nullptr;
}

rodiv_memory_context_ptr FakeMemory::init_full() {
    calls.push_back("init_full");
    return nullptr;
}

rodiv_memory_context_ptr FakeMemory::init_update(rodiv_context *, bool) {
    calls.push_back("init_update");
    return nullptr;
}

bool FakeMemory::seq_rm(rodiv_seq_id, rodiv_pos, rodiv_pos) {
    calls.push_back("seq_rm");
    return true;
}
void FakeMemory::seq_cp(rodiv_seq_id, rodiv_seq_id, rodiv_pos, rodiv_pos) { calls.push_back("seq_cp"); }
void FakeMemory::seq_keep(rodiv_seq_id) { calls.push_back("seq_keep"); }
void FakeMemory::seq_add(rodiv_seq_id, rodiv_pos, rodiv_pos, rodiv_pos) { calls.push_back("seq_add"); }
void FakeMemory::seq_div(rodiv_seq_id, rodiv_pos, rodiv_pos, int) { calls.push_back("seq_div"); }

// A sequence without a range reports -1 for both ends. Position queries are not logged.
rodiv_pos FakeMemory::seq_pos_min(rodiv_seq_id s) const {
    auto it = ranges.find(s);
    return it == ranges.end() ? -1 : it->second.first;
}

rodiv_pos FakeMemory::seq_pos_max(rodiv_seq_id s) const {
    auto it = ranges.find(s);
    return it == ranges.end() ? -1 : it->second.second;
}

RecordingSampler::RecordingSampler(std::string name_, std::vector<std::string> * log_) :
    name(std::move(name_)), log(log_) {
    iface.backend_reset = [](rodiv_sampler * s) {
        auto * self = static_cast<RecordingSampler *>(s->ctx);
        self->log->push_back("reset " + self->name);
    };
    iface.backend_apply = [](rodiv_sampler * s, dade_context * ctx, dade_cgraph *, rodiv_sampler_data * data) {
        auto * self = static_cast<RecordingSampler *>(s->ctx);
        self->log->push_back("apply " + self->name);
        if (self->apply_fn) {
            self->apply_fn(ctx, data);
        }
    };
    iface.backend_set_input = [](rodiv_sampler * s) {
        auto * self = static_cast<RecordingSampler *>(s->ctx);
        self->log->push_back("set_input " + self->name);
    };
    // smpl points at this object's own iface and at the object itself, so it must not be copied or
    // moved while smpl is in use. The log is borrowed and must outlive it.
    smpl.iface = &iface;
    smpl.ctx   = this;
}

dade_tensor * RecordingSlotRuntime::build_slot_ids(dade_context *, dade_tensor * ids, dade_backend_sched_t,
                                                   dade_backend_t, int il, dade_tensor *) {
    calls.push_back("build_slot_ids " + std::to_string(il));
    return ids;
}

dade_tensor * RecordingSlotRuntime::bank_for(const dade_tensor * w) const {
    calls.push_back(std::string("bank_for ") + w->name);
    auto it = banks.find(w);
    return it == banks.end() ? nullptr : it->second;
}

dade_tensor * RecordingMoeCache::get_experts(const dade_tensor * w) const {
    calls.push_back(std::string("get_experts ") + w->name);
    auto it = device.find(w);
    // A weight without a device copy is returned itself; the cast only satisfies the non-const
    // return type.
    return it == device.end() ? const_cast<dade_tensor *>(w) : it->second;
}

rodiv_moe_lookup RecordingMoeCache::build_lookup(const llm_graph_context &, const rodiv_moe_layer_desc & layer,
                                                 dade_tensor * ids) const {
    calls.push_back("build_lookup " + std::to_string(layer.il));
    rodiv_moe_lookup l;
    l.il    = layer.il;
    // Null slots mean the layer is not served. build_experts asserts on them, so a caller has to
    // check the lookup before going on.
    l.slots = serves ? ids : nullptr;
    return l;
}

dade_tensor * RecordingMoeCache::build_experts(const llm_graph_context &, const rodiv_moe_lookup & lookup, dade_tensor * cur,
                                               dade_tensor * ids, rodiv_moe_expert_fn fn, void * user) const {
    calls.push_back("build_experts");
    DADE_ASSERT(lookup.slots != nullptr);
    // Runs the callback once over all ids, with no split between cached and uncached experts.
    return fn(cur, ids, lookup.slots, true, user);
}

std::vector<rodiv_pos> ubatch_pos(const rodiv_ubatch & ub) {
    // Takes the first n_tokens positions only, which is plane 0 even when four planes follow one
    // another.
    return std::vector<rodiv_pos>(ub.pos, ub.pos + ub.n_tokens);
}

std::vector<rodiv_seq_id> ubatch_first_seq(const rodiv_ubatch & ub) {
    std::vector<rodiv_seq_id> out;
    for (uint32_t i = 0; i < ub.n_tokens; ++i) {
        // Each token needs at least one sequence id.
        out.push_back(ub.seq_id[i][0]);
    }
    return out;
}

std::vector<int32_t> ubatch_batch_idxs(const rodiv_ubatch & ub) {
    return ub.data ? ub.data->batch_idxs : std::vector<int32_t>{};
}

// The end is exclusive, so p1 <= p0 adds nothing.
UbatchBuilder & UbatchBuilder::range(rodiv_pos p0, rodiv_pos p1, std::vector<rodiv_seq_id> seqs) {
    for (rodiv_pos p = p0; p < p1; ++p) {
        add(p, seqs);
    }
    return *this;
}

// Leaves the builder unchanged and makes a new record on each call, so it can be called
// repeatedly.
rodiv_ubatch UbatchBuilder::build() const {
    auto d = std::make_shared<rodiv_ubatch::data_t>();
    const uint32_t n = (uint32_t) toks.size();
    bool any_id = false;
    std::set<rodiv_seq_id> unq;
    size_t n_ids = 0;
    for (const auto & t : toks) {
        any_id = any_id || t.id >= 0;
        n_ids += t.seqs.size();
    }
    // The loop below stores pointers into seq_id_data while filling it, and a reallocation would
    // leave them dangling. For tokens in {0, 1} and {2}, three ids are reserved and the pointers
    // go to offsets 0 and 2.
    d->seq_id_data.reserve(n_ids);
    for (const auto & t : toks) {
        d->pos.push_back(t.pos);
        d->n_seq_id.push_back((int32_t) t.seqs.size());
        d->seq_id.push_back(d->seq_id_data.data() + d->seq_id_data.size());
        for (rodiv_seq_id s : t.seqs) {
            d->seq_id_data.push_back(s);
            unq.insert(s);
        }
        d->token.push_back(t.id);
        d->output.push_back(0);
    }
    const bool four = std::any_of(toks.begin(), toks.end(), [](const Tok & t) { return !t.planes.empty(); });
    // Planes are stored one after another, not per token. With add4(5, 5, 6, 7) and add(8), pos
    // becomes 5 8, 5 8, 6 8, 7 8.
    if (four) {
        for (size_t k = 0; k < 3; ++k) {
            for (const auto & t : toks) {
                d->pos.push_back(t.planes.empty() ? t.pos : t.planes[k]);
            }
        }
    }
    // The set is sorted, so the ids ascend and back() is the largest.
    d->seq_id_unq.assign(unq.begin(), unq.end());
    // Tests hand memories sequence ids past the limit to see them refused:
    // the index table then reaches those ids too, rather than being written
    // past its end here.
    const rodiv_seq_id top = d->seq_id_unq.empty() ? 0 : d->seq_id_unq.back();
    d->seq_idx.assign(std::max<size_t>(RODIV_MAX_SEQ, size_t(std::max(top, 0)) + 1), -1);
    for (size_t i = 0; i < d->seq_id_unq.size(); ++i) {
        // A negative id stays in seq_id_unq but cannot index the table.
        if (d->seq_id_unq[i] >= 0) {
            d->seq_idx[size_t(d->seq_id_unq[i])] = (int32_t) i;
        }
    }
    rodiv_ubatch ub;
    ub.equal_seqs_flag = equal_seqs ? 1 : 0;
    ub.n_tokens        = n;
    // With equal_seqs, 6 tokens over 2 sequences give 3 tokens per sequence and 2 sequences;
    // without it, each token counts as its own set, giving 1 and 6.
    ub.n_seq_tokens    = equal_seqs && !unq.empty() ? n / (uint32_t) unq.size() : 1;
    ub.n_seqs          = equal_seqs ? (uint32_t) unq.size() : n;
    ub.n_seqs_unq      = (uint32_t) unq.size();
    ub.n_pos           = four ? 4 : 1;
    // One token with an id is enough to expose the array; the others then show -1.
    ub.token           = any_id ? d->token.data() : nullptr;
    ub.pos             = d->pos.data();
    ub.n_seq_id        = d->n_seq_id.data();
    ub.seq_id          = d->seq_id.data();
    ub.seq_id_unq      = d->seq_id_unq.data();
    ub.seq_idx         = d->seq_idx.data();
    ub.output          = d->output.data();
    // Shares ownership of the record, so the raw pointers above stay valid for as long as any copy
    // of the micro-batch holds it.
    ub.data            = d;
    return ub;
}

}  // namespace rodiv_test
