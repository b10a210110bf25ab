// Test fixtures for everything that consumes batches: a builder of extended
// batches from short entry descriptions, a validated allocator in one call,
// and a fake sequence memory that answers position queries from a table and
// records the calls it gets; the graph pieces a block is computed from on
// the CPU backend over a micro-batch of tokens.
#pragma once

#include "rodiv-batch.h"
#include "rodiv-graph.h"
#include "rodiv-memory.h"
#include "rodiv-moe-offload.h"
#include "rodiv-sampler.h"
#include "rodiv-vocab.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rodiv_test {

// Builds a rodiv_batch_ext entry by entry.
struct BatchBuilder {
    rodiv_batch_ext b;

    explicit BatchBuilder(uint64_t n_embd = 4, int32_t n_seq_max = 8, int32_t n_vocab = 100,
                          uint64_t n_pos_per_embd = 1);

    // A token entry at position pos in the given sequences.
    BatchBuilder & tok(int32_t id, rodiv_pos pos, std::initializer_list<rodiv_seq_id> seqs = {0}, bool out = false);
    // An embedding entry; the row is n_embd values starting at fill, stepping by 1.
    BatchBuilder & emb(float fill, rodiv_pos pos, std::initializer_list<rodiv_seq_id> seqs = {0}, bool out = false);
    // A token entry that also carries an embedding row.
    BatchBuilder & tok_emb(int32_t id, float fill, rodiv_pos pos, std::initializer_list<rodiv_seq_id> seqs = {0});
    // An entry given by a row index of another context's buffer.
    BatchBuilder & row(int32_t embd_row, rodiv_pos pos, std::initializer_list<rodiv_seq_id> seqs = {0});
    // Sets all four position planes of the last entry.
    BatchBuilder & planes(rodiv_pos p0, rodiv_pos p1, rodiv_pos p2, rodiv_pos p3);
    // Replaces the row of entry r with n_embd values starting at fill.
    BatchBuilder & override_row(int32_t r, float fill);
    BatchBuilder & memory(rodiv_memory_i * m) {
        b.memory = m;
        return *this;
    }
};

// A sequence memory that knows only the position range of each sequence.
// Every other operation is recorded by name and does nothing.
struct FakeMemory : rodiv_memory_i {
    std::map<rodiv_seq_id, std::pair<rodiv_pos, rodiv_pos>> ranges;  // [min, max]
    mutable std::vector<std::string>                         calls;

    rodiv_memory_context_ptr init_batch(rodiv_batch_allocr &, uint32_t, bool) override;
    rodiv_memory_context_ptr init_full() override;
    rodiv_memory_context_ptr init_update(rodiv_context *, bool) override;
    bool                     get_can_shift() const override { return false; }
    void                     clear(bool) override { calls.push_back("clear"); }
    bool                     seq_rm(rodiv_seq_id, rodiv_pos, rodiv_pos) override;
    void                     seq_cp(rodiv_seq_id, rodiv_seq_id, rodiv_pos, rodiv_pos) override;
    void                     seq_keep(rodiv_seq_id) override;
    void                     seq_add(rodiv_seq_id, rodiv_pos, rodiv_pos, rodiv_pos) override;
    void                     seq_div(rodiv_seq_id, rodiv_pos, rodiv_pos, int) override;
    rodiv_pos                seq_pos_min(rodiv_seq_id s) const override;
    rodiv_pos                seq_pos_max(rodiv_seq_id s) const override;
    std::map<dade_backend_buffer_type_t, size_t> memory_breakdown() const override { return {}; }
    void state_write(rodiv_io_write_i &, rodiv_seq_id, uint32_t) const override { calls.push_back("state_write"); }
    void state_read(rodiv_io_read_i &, rodiv_seq_id, uint32_t) override { calls.push_back("state_read"); }
};

// A sampler whose device operations only record "reset", "apply" and
// "set_input" with its name. apply_fn, when set, builds the step's tensors.
struct RecordingSampler {
    explicit RecordingSampler(std::string name, std::vector<std::string> * log);

    rodiv_sampler            smpl;
    rodiv_sampler_i          iface;
    std::string              name;
    std::vector<std::string> * log;

    std::function<void(dade_context *, rodiv_sampler_data *)> apply_fn;
};

// An expert slot runtime that serves the layers in `layers`, maps expert ids
// to slots unchanged, and hands out the prefill banks of `banks` when a
// micro-batch has at least bank_min_tokens tokens. Calls are recorded.
struct RecordingSlotRuntime : rodiv_moe_slot_runtime {
    std::set<int>                                        layers;
    std::map<const dade_tensor *, dade_tensor *>         banks;
    int64_t                                              bank_min_tokens = 1;
    mutable std::vector<std::string>                     calls;

    bool          uses_layer(int il) const override { return il >= 0 && layers.count(il) > 0; }
    dade_tensor * build_slot_ids(dade_context * ctx, dade_tensor * ids, dade_backend_sched_t, dade_backend_t, int il,
                                 dade_tensor *) override;
    bool          ubatch_uses_bank(int64_t n_tokens) const override { return n_tokens >= bank_min_tokens; }
    dade_tensor * bank_for(const dade_tensor * w) const override;
};

// An expert cache that serves every layer with slots equal to the expert ids
// and the weights in `device` as its device copies. Calls are recorded.
struct RecordingMoeCache : rodiv_moe_cache {
    std::map<const dade_tensor *, dade_tensor *> device;
    bool                                         serves = true;
    mutable std::vector<std::string>             calls;

    dade_tensor *    get_experts(const dade_tensor * w) const override;
    rodiv_moe_lookup build_lookup(const llm_graph_context & g, const rodiv_moe_layer_desc & layer,
                                  dade_tensor * ids) const override;
    dade_tensor *    build_experts(const llm_graph_context & g, const rodiv_moe_lookup & lookup, dade_tensor * cur,
                                   dade_tensor * ids,
                                   rodiv_moe_expert_fn fn, void * user) const override;
};

// The plane-0 positions of a micro-batch, its first sequence ids, and its
// batch indices, for compact comparisons.
std::vector<rodiv_pos>    ubatch_pos(const rodiv_ubatch & ub);
std::vector<rodiv_seq_id> ubatch_first_seq(const rodiv_ubatch & ub);
std::vector<int32_t>      ubatch_batch_idxs(const rodiv_ubatch & ub);

// A micro-batch written directly, token by token, for tests of memories
// that place micro-batches without a batch allocator. The micro-batch points
// into data owned by the builder's shared record.
struct UbatchBuilder {
    struct Tok {
        rodiv_pos                 pos;
        std::vector<rodiv_seq_id> seqs;
        rodiv_token               id = -1;  // -1: no token id
        std::vector<rodiv_pos>    planes;   // positions of planes 1-3, or empty
    };
    std::vector<Tok> toks;
    bool             equal_seqs = false;

    UbatchBuilder & add(rodiv_pos pos, std::vector<rodiv_seq_id> seqs = { 0 }, rodiv_token id = -1) {
        toks.push_back({ pos, std::move(seqs), id, {} });
        return *this;
    }
    // A token with four position planes; the micro-batch then carries four
    // planes, and tokens without their own repeat pos in every plane.
    UbatchBuilder & add4(rodiv_pos pos, rodiv_pos p1, rodiv_pos p2, rodiv_pos p3, std::vector<rodiv_seq_id> seqs = { 0 }) {
        toks.push_back({ pos, std::move(seqs), -1, { p1, p2, p3 } });
        return *this;
    }
    // Tokens at positions p0 .. p1-1, all in the given sequences.
    UbatchBuilder & range(rodiv_pos p0, rodiv_pos p1, std::vector<rodiv_seq_id> seqs = { 0 });
    rodiv_ubatch build() const;
};

// The graph pieces a block is computed from on the CPU backend: a
// micro-batch of n_tok tokens of sequence 0 at positions 0.., each an
// output, graph parameters over it (the model set by the user) whose
// callback records each node's name in names and names the node after its
// layer, and a host context of w_bytes for the weights.
struct CpuGraphFixture {
    rodiv_vocab                         vocab;
    std::unique_ptr<rodiv_batch_allocr> balloc;
    llm_graph_result                    res;
    llm_graph_params                    params;
    std::vector<std::string>            names;
    dade_context *                      wctx   = nullptr;
    dade_gallocr_t                      galloc = nullptr;  // kept until the end so every node's data can be read back
    int                                 n_threads = 0;     // the backend's own count when 0

    CpuGraphFixture(int n_tok, int64_t max_nodes, size_t w_bytes) : res(max_nodes) {
        rodiv_backend_init();
        BatchBuilder bb;
        for (int i = 0; i < n_tok; ++i) {
            bb.tok(1, i, { 0 }, true);
        }
        balloc = std::make_unique<rodiv_batch_allocr>(1, false);
        EXPECT_TRUE(balloc->init(bb.b, vocab, false));
        params.ubatch    = balloc->split_simple(64);
        params.n_outputs = uint32_t(n_tok);
        params.res       = &res;
        params.cb        = [this](const rodiv_ubatch &, dade_tensor * t, const char * name, int il) {
            names.push_back(name);
            dade_format_name(t, "%s-%d", name, il);
        };
        dade_init_params ip = { w_bytes, nullptr, false };
        wctx                = dade_init(ip);
    }
    ~CpuGraphFixture() {
        if (galloc) {
            dade_gallocr_free(galloc);
        }
        dade_free(wctx);
    }
    CpuGraphFixture(const CpuGraphFixture &)             = delete;
    CpuGraphFixture & operator=(const CpuGraphFixture &) = delete;

    // A host tensor {n0, n1, n2} holding v.
    dade_tensor * tensor(const std::vector<float> & v, int64_t n0, int64_t n1 = 1, int64_t n2 = 1) {
        EXPECT_EQ(size_t(n0 * n1 * n2), v.size());
        dade_tensor * t = dade_new_tensor_3d(wctx, DADE_TYPE_F32, n0, n1, n2);
        memcpy(t->data, v.data(), v.size() * sizeof(float));
        return t;
    }

    // The values of out once the graph is allocated, before_compute has
    // run (where given) and the graph is computed.
    std::vector<float> compute(dade_tensor * out, const std::function<void()> & before_compute = nullptr) {
        dade_build_forward_expand(res.get_gf(), out);
        galloc = dade_gallocr_new(dade_backend_cpu_buffer_type());
        EXPECT_TRUE(dade_gallocr_alloc_graph(galloc, res.get_gf()));
        if (before_compute) {
            before_compute();
        }
        dade_backend_t cpu = dade_backend_cpu_init();
        if (n_threads > 0) {
            dade_backend_cpu_set_n_threads(cpu, n_threads);
        }
        EXPECT_EQ(dade_backend_graph_compute(cpu, res.get_gf()), DADE_STATUS_SUCCESS);
        std::vector<float> r(size_t(dade_nelements(out)));
        dade_backend_tensor_get(out, r.data(), 0, r.size() * sizeof(float));
        dade_backend_free(cpu);
        return r;
    }

    // How many nodes of the graph are named name.
    int count(const char * name) const { return int(std::count(names.begin(), names.end(), name)); }
};

}  // namespace rodiv_test
