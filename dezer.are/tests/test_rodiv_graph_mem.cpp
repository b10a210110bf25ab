// Recurrent, hybrid and DeepSeek V4 inputs over fake memory contexts: the
// state gather computed on the CPU (slot clearing, copy-back of the slots a
// micro-batch does not update), the convolution-state store with rollback
// snapshots, the plan inputs of the compressed caches with their masks and
// names, and the reuse rules.
#include "rodiv-graph-context.h"
#include "rodiv-graph-mem.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_util.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace test_rodiv_graph_mem {

namespace {

using rodiv_test::UbatchBuilder;

// Every fill of this binary logs its plans.
const bool debug_env = (setenv("RODIV_DSV4_COMPRESS_DEBUG", "1", 1), true);

// Memory context whose answers are plain fields, so a test sets the slot layout directly. The
// micro-batch covers the slots head to head + n_rs - 1; with the defaults these are rows 4 to 7 of
// 8.
struct FakeRecurrent : rodiv_memory_recurrent_context {
    uint32_t             n_rs = 4, head = 4, size = 8;
    // -1 means that no row is cleared; otherwise it is the index of the row to zero.
    int32_t              rs_z = -1;
    // rows[i] is the memory row that slot head + i takes its state from. It needs at least n_rs
    // entries before s_copy() or states_in_place() is called, since neither checks the range.
    std::vector<int32_t> rows;
    rodiv_ubatch         ub;
    dade_tensor *        r_l = nullptr;

    bool                 next() override { return false; }
    bool                 apply() override { return true; }
    const rodiv_ubatch & get_ubatch() const override { return ub; }
    rodiv_memory_status  get_status() const override { return RODIV_MEMORY_STATUS_SUCCESS; }
    uint32_t             get_n_rs() const override { return n_rs; }
    uint32_t             get_head() const override { return head; }
    int32_t              get_rs_z() const override { return rs_z; }
    uint32_t             get_size() const override { return size; }
    // The same tensor for every layer, and null unless a test sets r_l.
    dade_tensor *        get_r_l(int32_t) const override { return r_l; }
    dade_tensor *        get_s_l(int32_t) const override { return nullptr; }
    dade_tensor *        get_p_l(int32_t) const override { return nullptr; }
    int32_t              s_copy(int i) const override { return rows[(size_t) i]; }
    bool                 states_in_place() const override {
        for (uint32_t i = 0; i < n_rs; ++i) {
            // In place means that each slot reads its own row: with head 4, rows 4,5,6,7 qualify
            // and 5,4,6,7 do not, although both name the same set of rows.
            if (rows[(size_t) i] != int32_t(head + i)) {
                return false;
            }
        }
        return true;
    }
};

// Everything needed to build and run one graph on the CPU. A test creates it, fills the memory
// tensor with state(), builds nodes through an llm_graph_context made from p, runs compute() and
// reads the tensors back.
struct Graph {
    rodiv_test::rodiv_model_test_rodiv model{ rodiv_model_default_params() };
    llm_graph_result res{ 1024 };
    llm_graph_params p;
    // wctx and wbuf hold the memory's state apart from the graph's own tensors, which galloc
    // places; the state is thus kept through the run and can be read afterwards.
    dade_context *        wctx = nullptr;
    dade_backend_buffer_t wbuf = nullptr;
    dade_gallocr_t        galloc = nullptr;

    Graph(const rodiv_ubatch & ub, const rodiv_memory_context_i * m) {
        rodiv_backend_init();
        model.hparams.n_layer_all = 1;
        // p points at this object's own model and res, so a Graph must stay where it was
        // constructed; a copy's p would still refer to the first one. The memory context m is
        // borrowed and must outlive the graph.
        p.model                   = &model;
        p.ubatch                  = ub;
        p.mctx                    = m;
        p.res                     = &res;
        dade_init_params ip       = { 16 * dade_tensor_overhead(), nullptr, true };
        wctx                      = dade_init(ip);
    }
    ~Graph() {
        // Both stay null in tests that build without computing or that have no state tensor.
        if (galloc) {
            dade_gallocr_free(galloc);
        }
        if (wbuf) {
            dade_backend_buffer_free(wbuf);
        }
        dade_free(wctx);
    }
    // A tensor of its own buffer (the memory's state), filled from v.
    dade_tensor * state(int64_t n0, int64_t n1, const std::vector<float> & v) {
        dade_tensor * t = dade_new_tensor_2d(wctx, DADE_TYPE_F32, n0, n1);
        // Allocates the tensors made in wctx so far and keeps the buffer in the single field wbuf,
        // so call this once per Graph.
        wbuf            = dade_backend_alloc_ctx_tensors_from_buft(wctx, dade_backend_cpu_buffer_type());
        // The size is in bytes, 4 per float; v should hold n0 * n1 values to fill the tensor.
        dade_backend_tensor_set(t, v.data(), 0, v.size() * 4);
        return t;
    }
    void compute() {
        galloc = dade_gallocr_new(dade_backend_cpu_buffer_type());
        // Allocation comes first, because the inputs have no memory to be filled before it, and
        // the inputs must be set before the graph runs. A failed ASSERT_* returns from compute()
        // but does not end the calling test.
        ASSERT_TRUE(dade_gallocr_alloc_graph(galloc, res.get_gf()));
        res.set_inputs(&p.ubatch);
        dade_backend_t cpu = dade_backend_cpu_init();
        ASSERT_EQ(dade_backend_graph_compute(cpu, res.get_gf()), DADE_STATUS_SUCCESS);
        dade_backend_free(cpu);
    }
};

std::vector<float> get(const dade_tensor * t) {
    std::vector<float> v((size_t) dade_nelements(t));
    dade_backend_tensor_get(t, v.data(), 0, v.size() * 4);
    return v;
}

// Row r of a flat array with w values per row; (r + 1) * w must not exceed v.size().
std::vector<float> row(const std::vector<float> & v, int64_t r, int64_t w) {
    return std::vector<float>(v.begin() + r * w, v.begin() + (r + 1) * w);
}

// The two sequences own slots 4 and 5, whose gathered states are returned for the caller to work
// on. Further slots of the micro-batch are not updated by it, so their gathered states must be
// written back at once.
TEST(BuildRs, GatherClearAndCopyBack) {
    struct Case {
        const char * name;
        uint32_t     n_rs;
        int32_t      rs_z;
    } cases[] = { { "four slots, two sequences, clear 3", 4, 3 }, { "no clear", 4, -1 }, { "one slot", 2, -1 } };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        FakeRecurrent m;
        m.n_rs = c.n_rs;
        m.rs_z = c.rs_z;
        // Slots 4, 5, 6 and 7 take rows 3, 0, 5 and 1. With n_rs = 2 the last two entries are not
        // used.
        m.rows = { 3, 0, 5, 1 };
        const rodiv_ubatch ub = UbatchBuilder().add(0, { 0 }).add(0, { 1 }).build();  // n_seqs 2
        Graph g(ub, &m);
        std::vector<float> init(3 * 10);
        for (size_t i = 0; i < init.size(); ++i) {
            // Row r holds 3r+1, 3r+2, 3r+3, so row 3 is 10, 11, 12. No value is 0, which makes a
            // cleared row easy to tell from an untouched one.
            init[i] = float(i + 1);
        }
        dade_tensor * s = g.state(3, 10, init);
        dade_tensor * out;
        {
            llm_graph_context gc(g.p);
            llm_graph_input_rs * inp = gc.build_rs_inp();
            EXPECT_STREQ(inp->s_copy->name, "rs_s_copy");
            EXPECT_EQ(inp->s_copy_main->ne[0], 2);
            EXPECT_EQ(inp->s_copy_extra->ne[0], c.n_rs - 1);
            out = gc.build_rs(inp, s, 3, 2);
        }
        g.compute();
        const auto o = get(out), after = get(s);
        std::vector<float> zero(3, 0.0f);
        // The cleared row 3 is also the source of slot 4, so the zeros show up in the output only
        // if clearing runs before the gather.
        EXPECT_EQ(row(o, 0, 3), c.rs_z == 3 ? zero : row(init, 3, 3));
        EXPECT_EQ(row(o, 1, 3), row(init, 0, 3));
        // Clearing writes to the memory itself and not just to the gathered copy; without it, row
        // 3 is as it was.
        EXPECT_EQ(row(after, 3, 3), c.rs_z == 3 ? zero : row(init, 3, 3));
        if (c.n_rs == 4) {
            // Slots 6 and 7 are head + 2 and head + 3, past the two sequences. They now hold the
            // former rows 5 (16, 17, 18) and 1 (4, 5, 6).
            EXPECT_EQ(row(after, 6, 3), row(init, 5, 3));
            EXPECT_EQ(row(after, 7, 3), row(init, 1, 3));
        } else {
            // nothing copied back
            EXPECT_EQ(row(after, 6, 3), row(init, 6, 3));
        }
    }
}

TEST(BuildConvStateStore, SnapshotPlanes) {
    struct Case {
        const char * name;
        uint32_t     n_rs_seq;
        int64_t      n_new;
    } cases[] = { { "5 new columns", 2, 5 }, { "2 new columns", 2, 2 }, { "no rollback", 0, 5 } };
    const int64_t n_keep = 3, ch = 2;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        FakeRecurrent m;
        // With 4 slots per plane, slot 1 has its snapshots in rows 1, 5 and 9 when there are three
        // planes.
        m.head = 1;
        m.size = 4;
        const rodiv_ubatch ub = UbatchBuilder().add(0).build();
        Graph g(ub, &m);
        // Must be set before llm_graph_context is built from g.p below.
        g.p.cparams.n_rs_seq = c.n_rs_seq;
        // One plane for the current state plus one per rollback step: n_rs_seq = 2 gives 3 planes,
        // 0 gives 1.
        const int64_t k     = c.n_rs_seq + 1;
        const int64_t ncols = n_keep + c.n_new;
        // -1 marks what the store did not write; the values of x are never negative.
        std::vector<float> states((size_t) (n_keep * ch * m.size * k), -1.0f);
        dade_tensor * all = g.state(n_keep * ch, m.size * k, states);
        std::vector<float> x((size_t) (ncols * ch));
        for (int64_t chn = 0; chn < ch; ++chn) {
            for (int64_t col = 0; col < ncols; ++col) {
                // Each value names its place: 103 is channel 1, column 3. A mixed-up channel or a
                // shift by one column therefore shows in the result.
                x[(size_t) (chn * ncols + col)] = float(100 * chn + col);
            }
        }
        dade_tensor * xin;
        {
            llm_graph_context gc(g.p);
            llm_graph_input_rs * inp = gc.build_rs_inp();
            xin = dade_new_tensor_3d(gc.ctx0, DADE_TYPE_F32, ncols, ch, 1);
            // Marked as an input because the test fills it by hand once the graph has been
            // allocated.
            dade_set_input(xin);
            gc.build_conv_state_store(inp, all, xin, n_keep, 0);
        }
        m.rows = { 0, 1, 2, 3 };
        // The steps of Graph::compute() are written out here because xin has to be filled between
        // allocation and the run.
        g.galloc = dade_gallocr_new(dade_backend_cpu_buffer_type());
        ASSERT_TRUE(dade_gallocr_alloc_graph(g.galloc, g.res.get_gf()));
        g.res.set_inputs(&g.p.ubatch);
        dade_backend_tensor_set(xin, x.data(), 0, x.size() * 4);
        dade_backend_t cpu = dade_backend_cpu_init();
        ASSERT_EQ(dade_backend_graph_compute(cpu, g.res.get_gf()), DADE_STATUS_SUCCESS);
        dade_backend_free(cpu);
        const auto after = get(all);
        // plane p of slot `head` is row head + p * size; a plane holds the
        // n_keep columns that follow new column (last - p)
        auto plane = [&](int64_t p) { return row(after, m.head + p * m.size, n_keep * ch); };
        auto state_after = [&](int64_t last_col) {
            std::vector<float> r;
            for (int64_t chn = 0; chn < ch; ++chn) {
                for (int64_t j = 0; j < n_keep; ++j) {
                    // The n_keep columns ending at last_col, channel by channel. With 8 columns,
                    // plane 0 ends at column 7 and holds 5,6,7,105,106,107; plane 2 ends at 5 and
                    // holds 3,4,5,103,104,105.
                    r.push_back(float(100 * chn + last_col - n_keep + 1 + j));
                }
            }
            return r;
        };
        // Each new column yields one snapshot at most, so 2 new columns fill 2 of 3 planes and the
        // oldest keeps its former content. With 5 new columns all 3 are written, and without
        // rollback just the one.
        const int64_t w = std::min(k, c.n_new);
        for (int64_t p = 0; p < k; ++p) {
            if (p < w) {
                EXPECT_EQ(plane(p), state_after(ncols - 1 - p)) << p;
            } else {
                EXPECT_EQ(plane(p), std::vector<float>((size_t) (n_keep * ch), -1.0f)) << p;
            }
        }
        // other slots untouched
        EXPECT_EQ(row(after, 0, n_keep * ch), std::vector<float>((size_t) (n_keep * ch), -1.0f));
    }
}

TEST(RwkvTokenShift, LoadGathersAndStoreWritesAtTheHead) {
    FakeRecurrent m;
    m.n_rs = 2;
    m.head = 1;
    m.size = 4;
    m.rows = { 3, 0 };
    const rodiv_ubatch ub = UbatchBuilder().add(0, { 0 }).add(0, { 1 }).build();  // two sequences
    Graph g(ub, &m);
    auto & hp             = g.model.hparams;
    // n_embd_r() is derived from these fields: 2 values times 2 shifts makes 4 per slot. The check
    // below guards that number, on which the row width in the rest of the test depends.
    hp.n_embd             = 2;
    hp.wkv_head_size      = 1;
    hp.token_shift_count  = 2;
    const int64_t r       = hp.n_embd_r();  // 4 values per slot
    ASSERT_EQ(r, 4);
    std::vector<float> init((size_t) (r * 4));
    for (size_t i = 0; i < init.size(); ++i) {
        init[i] = float(i);
    }
    // Set before the graph is built, since the load and the store ask the context for this tensor
    // while adding their nodes.
    m.r_l = g.state(r, 4, init);
    dade_tensor * loaded;
    dade_tensor * loaded_copy;
    dade_tensor * shift_in;
    {
        llm_graph_context gc(g.p);
        llm_graph_input_rs * inp = gc.build_rs_inp();
        loaded = gc.build_rwkv_token_shift_load(inp, ub, 0);
        EXPECT_EQ(loaded->ne[0], 2);
        EXPECT_EQ(loaded->ne[1], 2);
        EXPECT_EQ(loaded->ne[2], 2);
        // the new shift of both sequences, written back at the head
        shift_in = dade_new_tensor_3d(gc.ctx0, DADE_TYPE_F32, 2, 2, 2);
        dade_set_input(shift_in);
        // A copy of the gathered states as a node of its own, which gives the test a tensor to
        // read after the run.
        loaded_copy = dade_cont(gc.ctx0, loaded);
        dade_build_forward_expand(gc.gf, loaded_copy);
        // Nothing else in the graph uses the copy or the store, so both must be expanded into it
        // by hand or they would not be computed.
        dade_build_forward_expand(gc.gf, gc.build_rwkv_token_shift_store(shift_in, ub, 0));
    }
    g.galloc = dade_gallocr_new(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(g.galloc, g.res.get_gf()));
    g.res.set_inputs(&ub);
    // Eight values, 32 bytes, the first four for sequence 0. The memory starts with 0 to 15, so
    // any value from 90 up must come from the store.
    const std::vector<float> shift = { 90, 91, 92, 93, 94, 95, 96, 97 };
    dade_backend_tensor_set(shift_in, shift.data(), 0, 32);
    dade_backend_t cpu = dade_backend_cpu_init();
    ASSERT_EQ(dade_backend_graph_compute(cpu, g.res.get_gf()), DADE_STATUS_SUCCESS);
    dade_backend_free(cpu);
    // the gathered states of the two sequences: slots 3 and 0 as they were
    const auto got = get(loaded_copy);
    // Sequence 0 reads slot 3, values 12 to 15, and sequence 1 reads slot 0, values 0 to 3.
    EXPECT_EQ(row(got, 0, 4), row(init, 3, 4));
    EXPECT_EQ(row(got, 1, 4), row(init, 0, 4));
    const auto after = get(m.r_l);
    // Reading follows rows, but writing goes to head and head + 1, that is slots 1 and 2. The
    // source slots 3 and 0 keep their values.
    EXPECT_EQ(row(after, 1, 4), std::vector<float>(shift.begin(), shift.begin() + 4));
    EXPECT_EQ(row(after, 2, 4), std::vector<float>(shift.begin() + 4, shift.end()));
    EXPECT_EQ(row(after, 0, 4), row(init, 0, 4));
    EXPECT_EQ(row(after, 3, 4), row(init, 3, 4));
}

TEST(RsReuse, HeadClearSlotAndSlotCount) {
    FakeRecurrent m;
    m.rows = { 0, 1, 2, 3 };
    const rodiv_ubatch ub = UbatchBuilder().add(0, { 0 }).add(0, { 1 }).build();
    dade_init_params ip = { 16 * dade_tensor_overhead(), nullptr, true };
    dade_context * ctx = dade_init(ip);
    // Calls the builder function directly, so reuse is tested without a graph or a model.
    auto inp = build_rs_inp_impl(ctx, ub, &m);
    llm_graph_params p;
    p.ubatch = ub;
    // A copy of the context the input was built with. Below, one property at a time is changed and
    // then put back, so each refusal has a single cause.
    FakeRecurrent m2 = m;
    p.mctx = &m2;
    EXPECT_TRUE(inp->can_reuse(p));
    // Accepting reuse also moves the input over to the new context, so that later fills read the
    // new slots and not the old ones.
    EXPECT_EQ(inp->mctx, &m2);
    m2.head = 5;
    EXPECT_FALSE(inp->can_reuse(p));
    m2.head = m.head;
    m2.rs_z = 2;
    EXPECT_FALSE(inp->can_reuse(p));
    m2.rs_z = m.rs_z;
    m2.n_rs = 3;
    EXPECT_FALSE(inp->can_reuse(p));
    m2.n_rs = m.n_rs;
    // a graph that gathers serves slots that read other cells' rows; one
    // that reads the states where they lie serves only slots that read
    // their own
    m2.rows = { 5, 4, 6, 7 };
    EXPECT_TRUE(inp->can_reuse(p));
    // Set by hand to stand for a graph that skips the gather. Rows 5,4 with head 4 would need a
    // gather, so it is refused; 4,5,6,7 leaves each slot on its own row.
    inp->in_place = true;
    EXPECT_FALSE(inp->can_reuse(p));
    m2.rows = { 4, 5, 6, 7 };
    EXPECT_TRUE(inp->can_reuse(p));
    dade_free(ctx);
}

// -- hybrid memories --

struct FakeHybridIswa : rodiv_memory_hybrid_iswa_context {
    // Borrowed pointers: copying this fake shares both parts, which lets the test below replace
    // one part and keep the other.
    const rodiv_kv_cache_iswa_context *    attn = nullptr;
    const rodiv_memory_recurrent_context * recr = nullptr;
    rodiv_ubatch                           ub;
    bool                 next() override { return false; }
    bool                 apply() override { return true; }
    const rodiv_ubatch & get_ubatch() const override { return ub; }
    rodiv_memory_status  get_status() const override { return RODIV_MEMORY_STATUS_SUCCESS; }
    const rodiv_kv_cache_iswa_context *    get_attn() const override { return attn; }
    const rodiv_memory_recurrent_context * get_recr() const override { return recr; }
};

TEST(HybridInput, RelativePositionsFollowTheBaseCacheAndTheRecurrentHead) {
    rodiv_test::rodiv_model_test_rodiv model{ rodiv_model_default_params() };
    auto & hp        = model.hparams;
    hp.n_layer_all   = 2;
    hp.n_embd_head_k = hp.n_embd_head_k_swa = 2;
    hp.n_embd_head_v = hp.n_embd_head_v_swa = 2;
    hp.n_head_kv_arr[0] = hp.n_head_kv_arr[1] = 1;
    hp.swa_type      = RODIV_SWA_TYPE_STANDARD;
    hp.n_swa         = 4;
    // Layer 1 uses the window cache and layer 0 the base cache, so both halves of the pair have a
    // layer.
    hp.swa_layers[1] = 1;
    model.layers.resize(2);
    rodiv_kv_cache_iswa pair(model, false, DADE_TYPE_F16, DADE_TYPE_F16, false, false, false, true, 1024, 1, 8, nullptr,
                             nullptr, nullptr);
    auto ctx_for = [&](const rodiv_ubatch & ub) {
        auto sb = pair.get_base()->prepare({ ub });
        auto ss = pair.get_swa()->prepare({ ub });
        auto c  = std::make_unique<rodiv_kv_cache_iswa_context>(&pair, sb, ss, std::vector<rodiv_ubatch>{ ub });
        // Applying claims cells in both caches for good, even if the caller drops the returned
        // context. Each call therefore has to go on from the positions of the one before.
        c->apply();
        return c;
    };
    FakeRecurrent rec;
    rec.rows = { 0, 1, 2, 3 };
    const rodiv_ubatch ub0 = UbatchBuilder().range(0, 4).build();
    auto c0 = ctx_for(ub0);
    FakeHybridIswa h0;
    h0.attn = c0.get();
    h0.recr = &rec;

    llm_graph_result res(1024);
    llm_graph_params p;
    p.model  = &model;
    p.ubatch = ub0;
    p.mctx   = &h0;
    p.res    = &res;
    llm_graph_context g(p);
    auto * inp = g.build_inp_mem_hybrid_iswa_rel(16, 4);
    EXPECT_STREQ(inp->rel_pos->name, "attn_inp_rel_pos");
    EXPECT_STREQ(inp->rel_pos_swa->name, "attn_inp_rel_pos_swa");
    // One entry per cell in the base cache's current view, which is 256 cells while few are in
    // use.
    EXPECT_EQ(inp->rel_pos->ne[0], 256);
    EXPECT_EQ(inp->inp_attn->self_attn_mask.rows, nullptr);

    auto params_of = [&](const rodiv_ubatch & ub, const rodiv_memory_context_i * m) {
        // Starts from the parameters the input was built with and changes the micro-batch and the
        // memory, so a refusal can come from nothing else.
        llm_graph_params q = p;
        q.ubatch           = ub;
        q.mctx             = m;
        return q;
    };
    // Four more tokens bring the cache to 8 cells; the views keep their size and the head is still
    // 4, so the built input fits.
    const rodiv_ubatch ub1 = UbatchBuilder().range(4, 8).build();
    auto c1 = ctx_for(ub1);
    FakeHybridIswa h1 = h0;
    h1.attn = c1.get();
    EXPECT_TRUE(inp->can_reuse(params_of(ub1, &h1)));
    // the recurrent head moves
    FakeRecurrent rec2 = rec;
    // The attention side is the one just accepted, so the move from head 4 to 5 alone causes the
    // refusal.
    rec2.head = 5;
    FakeHybridIswa h2 = h1;
    h2.recr = &rec2;
    EXPECT_FALSE(inp->can_reuse(params_of(ub1, &h2)));
    // the base cache's view grows to 512 cells
    ctx_for(UbatchBuilder().range(8, 200).build());
    ctx_for(UbatchBuilder().range(200, 300).build());
    const rodiv_ubatch ub3 = UbatchBuilder().range(300, 304).build();
    auto c3 = ctx_for(ub3);
    FakeHybridIswa h3 = h0;
    h3.attn = c3.get();
    EXPECT_EQ(c3->get_base()->get_n_kv(), 512u);
    EXPECT_FALSE(inp->can_reuse(params_of(ub3, &h3)));
    // The context is switched even when reuse is refused.
    EXPECT_EQ(inp->mctx, &h3);
}

// -- DeepSeek V4 --

struct FakeRaw : rodiv_kv_cache_dsv4_raw_context {
    // n_write matches the two tokens of the test's micro-batch and sets the length of the index
    // tensor, so a changed count means a tensor of another shape.
    uint32_t n_kv = 256, n_write = 2;
    uint32_t      get_n_kv() const override { return n_kv; }
    uint32_t      get_n_write() const override { return n_write; }
    dade_tensor * build_input_k_idxs(dade_context * ctx, const rodiv_ubatch &) const override {
        dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_I64, n_write);
        dade_set_input(t);
        return t;
    }
    // Left empty: the raw cache's indices and mask are created but not filled, and the tests look
    // at no more than the mask's name.
    void set_input_k_idxs(dade_tensor *) const override {}
    void set_input_attn_mask(dade_tensor *, const rodiv_ubatch *, bool) const override {}
    std::vector<dade_tensor *> get_k_rot() const override { return {}; }
    dade_tensor * get_k(dade_context *, int32_t) const override { return nullptr; }
    dade_tensor * cpy_k(dade_context *, dade_tensor *, dade_tensor *, int32_t) const override { return nullptr; }
};

struct FakeComp : rodiv_kv_cache_dsv4_comp_context {
    std::vector<dade_tensor *> get_k_rot() const override { return {}; }
};

struct FakeDsv4 : rodiv_kv_cache_dsv4_context {
    FakeRaw      raw;
    FakeComp     comp;
    comp_plan    csa, hca, lid;
    rodiv_ubatch ub;
    bool                 next() override { return false; }
    bool                 apply() override { return true; }
    const rodiv_ubatch & get_ubatch() const override { return ub; }
    rodiv_memory_status  get_status() const override { return RODIV_MEMORY_STATUS_SUCCESS; }
    const rodiv_kv_cache_dsv4_raw_context *  get_raw() const override { return &raw; }
    const rodiv_kv_cache_dsv4_comp_context * get_csa() const override { return &comp; }
    const rodiv_kv_cache_dsv4_comp_context * get_hca() const override { return &comp; }
    const rodiv_kv_cache_dsv4_comp_context * get_lid() const override { return &comp; }
    const comp_plan & get_csa_plan(const rodiv_ubatch &) const override { return csa; }
    const comp_plan & get_hca_plan(const rodiv_ubatch &) const override { return hca; }
    const comp_plan & get_lid_plan(const rodiv_ubatch &) const override { return lid; }
};

std::string mask_row(const dade_tensor * m, int64_t r) {
    std::string s;
    for (int64_t j = 0; j < m->ne[0]; ++j) {
        // Handles both mask types: an infinite entry, a hidden cell, prints as x, and anything
        // else as 0. It reads the data pointer directly, so the tensor must lie in host memory.
        const float v = m->type == DADE_TYPE_F16 ? dade_fp16_to_fp32(((const dade_fp16_t *) m->data)[r * m->ne[0] + j])
                                                 : ((const float *) m->data)[r * m->ne[0] + j];
        s += std::isinf(v) ? 'x' : '0';
    }
    return s;
}

TEST(Dsv4Input, PlanInputsMasksNamesAndLog) {
    FakeDsv4 d;
    d.csa.n_kv      = 4;
    // Visible cells per token: 2 of 4 for the first and 3 of 4 for the second.
    d.csa.n_visible = { 2, 3 };
    d.lid           = d.csa;
    // This cache has writes planned but no cells to attend to, so it should get write inputs and
    // no mask.
    d.hca.state_write_idxs = { 10, 11, 12, 13, 14 };
    d.hca.state_write_pos  = { 3, 7 };
    d.hca.n_visible        = { 0, 0 };
    const rodiv_ubatch ub = UbatchBuilder().add(0).add(1).build();
    d.ub = ub;
    Graph g(ub, &d);
    // Required by build_inp_dsv4(), which aborts for a model without a window.
    g.model.hparams.swa_type = RODIV_SWA_TYPE_STANDARD;
    g.model.hparams.n_swa    = 8;
    llm_graph_input_dsv4 * inp;
    {
        llm_graph_context gc(g.p);
        inp = gc.build_inp_dsv4();
    }
    EXPECT_EQ(inp->inp_hca.kq_mask, nullptr);  // n_kv 0
    ASSERT_NE(inp->inp_hca.state_write_idxs, nullptr);
    EXPECT_EQ(inp->inp_hca.state_write_idxs->type, DADE_TYPE_I64);
    EXPECT_EQ(inp->inp_hca.state_write_idxs->ne[0], 5);
    EXPECT_STREQ(inp->inp_hca.state_write_idxs->name, "dsv4_hca_state_write_idxs");
    // An empty list in the plan gets no tensor at all.
    EXPECT_EQ(inp->inp_hca.state_pos, nullptr);
    EXPECT_EQ(inp->inp_csa.kq_mask->type, DADE_TYPE_F32);
    EXPECT_EQ(inp->inp_lid.kq_mask->type, DADE_TYPE_F16);  // f16 even without flash attention
    EXPECT_STREQ(inp->inp_raw->self_attn_mask.raw->name, "attn_inp_kq_mask");

    // Allocates every tensor of the graph's context directly, as this test fills inputs and reads
    // them back but computes nothing.
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(g.res.get_ctx(), dade_backend_cpu_buffer_type());
    // Must exist before set_inputs(), which writes the lines checked below.
    rodiv_test::RodivLogCapture log;
    g.res.set_inputs(&ub);
    for (dade_tensor * m : { inp->inp_csa.kq_mask, inp->inp_lid.kq_mask }) {
        // The visible cells come first in the row: 2 visible of 4 gives 00xx, 3 gives 000x.
        EXPECT_EQ(mask_row(m, 0), "00xx");
        EXPECT_EQ(mask_row(m, 1), "000x");
    }
    std::vector<int64_t> w(5);
    // Five 64-bit indices, 40 bytes.
    dade_backend_tensor_get(inp->inp_hca.state_write_idxs, w.data(), 0, 40);
    EXPECT_EQ(w, d.hca.state_write_idxs);
    EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_INFO, "dsv4_set_comp_inputs: hca n_tokens=2, n_stream=1, "
                                                  "state_persist_dst=[], state_write_pos=[3, 7]\n"));
    int n_lines = 0;
    for (const auto & l : log.lines) {
        // Counts lines that begin with the prefix, one for each compressed cache, including the
        // one without cells.
        n_lines += l.second.find("dsv4_set_comp_inputs: ") == 0;
    }
    EXPECT_EQ(n_lines, 3);

    // reuse: unchanged yes; n_kv of a cache appearing, or the raw write count changing, no
    FakeDsv4 d2 = d;
    llm_graph_params p2 = g.p;
    p2.mctx = &d2;
    EXPECT_TRUE(inp->can_reuse(p2));
    // A cache that had no cells now has 4 and would need a mask the built graph does not have.
    d2.hca.n_kv = 4;
    d2.hca.n_visible = { 1, 1 };
    EXPECT_FALSE(inp->can_reuse(p2));
    FakeDsv4 d3 = d;
    d3.raw.n_write = 3;
    p2.mctx = &d3;
    EXPECT_FALSE(inp->can_reuse(p2));
    FakeDsv4 d4 = d;
    // The graph was built without a tensor for this list, so it has nowhere to put the new entry.
    d4.csa.state_pos = { 1 };  // a list no longer empty
    p2.mctx = &d4;
    EXPECT_FALSE(inp->can_reuse(p2));
    dade_backend_buffer_free(buf);
}

TEST(Dsv4Input, PlanPositions) {
    EXPECT_EQ(dsv4_plan_positions({}), "[]");
    EXPECT_EQ(dsv4_plan_positions({ 3, 7 }), "[3, 7]");
}

// Initialised at namespace scope, so the death-test setup is done before any test runs.
const bool death_ok = rodiv_test::configure_death_tests();

TEST(Dsv4InputDeath, NeedsAWindowModel) {
    FakeDsv4 d;
    // The model keeps its default window type here, unlike in the test above, and that is what
    // must trip the assertion.
    const rodiv_ubatch ub = UbatchBuilder().add(0).build();
    d.ub = ub;
    Graph g(ub, &d);
    // Built outside EXPECT_DEATH, so the expected abort can come from build_inp_dsv4() alone.
    llm_graph_context gc(g.p);
    EXPECT_DEATH(gc.build_inp_dsv4(),
                 test_util::assert_re("hparams.swa_type != RODIV_SWA_TYPE_NONE && \"DSV4 expects SWA raw cache\""));
}

}  // namespace

}  // namespace test_rodiv_graph_mem
