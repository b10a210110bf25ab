// Attention inputs in isolation: the no-cache and cross mask fills against
// hand-worked masks, every reuse rule flipped by the change that should
// flip it, and the builders' and fills' refusals as death tests. The core
// attention numbers are checked in test_rodiv_graph_attn.
#include "rodiv-graph-attn.h"
#include "rodiv-graph-context.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_util.h"
#include "fake_gpu.h"

#include "dade-alloc.h"
#include "dade-backend.h"

#include <gtest/gtest.h>

#include <cmath>

namespace test_rodiv_graph_attn_inputs {

namespace {

using rodiv_test::UbatchBuilder;

// The call runs while the program's globals are initialised, before gtest starts a test, so the
// death tests of this file need no setup line of their own.
const bool death_ok = rodiv_test::configure_death_tests();

// Two query heads share one key/value head of width 4 in both layers, so a cached key of one cell
// is 4 values, the same shapes the attention core tests below build by hand.
struct Model {
    rodiv_test::rodiv_model_test_rodiv m{ rodiv_model_default_params() };
    Model() {
        auto & hp        = m.hparams;
        hp.n_layer_all   = 2;
        hp.n_embd_head_k = hp.n_embd_head_k_swa = 4;
        hp.n_embd_head_v = hp.n_embd_head_v_swa = 4;
        for (int il = 0; il < 2; ++il) {
            hp.n_head_arr[il]    = 2;
            hp.n_head_kv_arr[il] = 1;
        }
        hp.n_ctx_train = 32;
        // Kept equal to n_layer_all, so that a layer index taken from the hyperparameters is also
        // valid in the layer vector.
        m.layers.resize(2);
    }
};

// A tensor context whose tensors get a host buffer on alloc().
struct HostCtx {
    dade_context *        ctx = nullptr;
    dade_backend_buffer_t buf = nullptr;
    HostCtx() {
        // The last argument keeps tensor data out of the context: the memory holds tensor records
        // alone, and data pointers stay unset until alloc(). The size bounds a test to roughly 64
        // tensors.
        dade_init_params p = { 64 * dade_tensor_overhead(), nullptr, true };
        ctx                = dade_init(p);
    }
    ~HostCtx() {
        // Tests that just build tensors and compare shapes skip alloc(), which leaves buf null
        // here.
        if (buf) {
            dade_backend_buffer_free(buf);
        }
        dade_free(ctx);
    }
    // Call this once, after the last tensor has been created: a tensor added later gets no memory
    // from it, and a second call would replace the handle that the destructor frees.
    void alloc() { buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type()); }
};

// Row i of a mask as text: '0', 'x' for -inf, or the value.
std::string row(const dade_tensor * m, int64_t i, int64_t n) {
    std::string s;
    for (int64_t j = 0; j < n; ++j) {
        // Rows lie ne[0] values apart, not n, so a test may read the first few columns of a row
        // padded to 256. Types other than F16 are read as 32-bit floats.
        const float v = m->type == DADE_TYPE_F16 ? dade_fp16_to_fp32(((const dade_fp16_t *) m->data)[i * m->ne[0] + j])
                                                 : ((const float *) m->data)[i * m->ne[0] + j];
        if (std::isinf(v) && v < 0) {
            s += 'x';
        } else if (v == 0) {
            s += '0';
        } else {
            // The value is cut to an integer and appended without a separator, so the neighbours
            // -1 and 0 read as "-10" in the expected text.
            s += std::to_string((int) v);
        }
    }
    return s;
}

// -- no-cache masks --

TEST(AttnNoCache, MaskOfThreeCausalTokens) {
    Model md;
    HostCtx h;
    rodiv_cparams cp;
    llm_graph_input_attn_no_cache inp(md.m.hparams, cp);
    // The mask is 256 columns wide for 3 tokens. The surplus columns stand for no token and have
    // to come out masked.
    inp.self_attn_mask.raw = dade_new_tensor_4d(h.ctx, DADE_TYPE_F32, 256, 3, 1, 1);
    h.alloc();
    const rodiv_ubatch ub = UbatchBuilder().range(0, 3).build();
    inp.set_input(&ub);
    // The token at position 2 sees positions 0, 1 and itself; columns 3 and 4 are padding.
    EXPECT_EQ(row(inp.self_attn_mask.raw, 2, 5), "000xx");
    EXPECT_EQ(row(inp.self_attn_mask.raw, 0, 3), "0xx");
    // The search starts at column 3, so npos means that none of the 253 padding columns was left
    // open.
    EXPECT_EQ(row(inp.self_attn_mask.raw, 2, 256).find('0', 3), std::string::npos);
}

// Seen from position 5: chunks of 4 start at 0, 4 and 8, which leaves 4 and 5 visible; a standard
// window of 4 keeps distances 0 to 3, positions 2 to 5; a symmetric window of 5 reaches 5 / 2 = 2
// to both sides, positions 3 to 7. With alibi a visible cell holds minus its distance, from -5 at
// position 0 to 0 at the token itself, while later positions stay masked.
TEST(AttnNoCache, SequencesGroupsWindowsAndAlibi) {
    struct Case {
        const char *   name;
        rodiv_swa_type type;
        uint32_t       n_swa;
        bool           causal;
        bool           alibi;
        std::string    want;  // the row of the token at position 5, positions 0-9
    } cases[] = {
        { "chunked 4", RODIV_SWA_TYPE_CHUNKED, 4, true, false, "xxxx00xxxx" },
        { "standard 4", RODIV_SWA_TYPE_STANDARD, 4, true, false, "xx0000xxxx" },
        { "symmetric 5, bidirectional", RODIV_SWA_TYPE_SYMMETRIC, 5, false, false, "xxx00000xx" },
        { "none, bidirectional", RODIV_SWA_TYPE_NONE, 0, false, false, "0000000000" },
        { "alibi", RODIV_SWA_TYPE_NONE, 0, true, true, "-5-4-3-2-10xxxx" },
    };
    const rodiv_ubatch ub = UbatchBuilder().range(0, 10).build();
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        HostCtx h;
        // Half precision here and 32-bit floats in the other masks take the fill through both
        // element types.
        dade_tensor * m = dade_new_tensor_4d(h.ctx, DADE_TYPE_F16, 256, 10, 1, 1);
        h.alloc();
        rodiv_fill_no_cache_mask(m, ub, c.causal, c.type, c.n_swa, c.alibi, nullptr);
        EXPECT_EQ(row(m, 5, 10), c.want);
    }

    // two sequences never see each other; groups 1 and 2 do not, group 0 sees both
    UbatchBuilder b;
    // Tokens 0 to 2 are positions 0 to 2 of sequence 0; token 3 is position 0 of sequence 1.
    b.add(0, { 0 }).add(1, { 0 }).add(2, { 0 }).add(0, { 1 });
    rodiv_ubatch ub2 = b.build();
    // One group for each token, in batch order. Token 1 in group 2 loses token 0 in group 1, which
    // gives "x0xx"; token 2 in group 0 keeps both. Token 3 shares group 0 with token 2 and is
    // still cut off by its sequence.
    int32_t groups[4] = { 1, 2, 0, 0 };
    HostCtx h;
    dade_tensor * m = dade_new_tensor_4d(h.ctx, DADE_TYPE_F32, 256, 4, 1, 1);
    h.alloc();
    rodiv_fill_no_cache_mask(m, ub2, true, RODIV_SWA_TYPE_NONE, 0, false, groups);
    EXPECT_EQ(row(m, 1, 4), "x0xx");
    EXPECT_EQ(row(m, 2, 4), "000x");
    EXPECT_EQ(row(m, 3, 4), "xxx0");
}

TEST(AttnNoCache, NonCausalType3FillsTheWindowCausally) {
    Model md;
    md.m.hparams.swa_type        = RODIV_SWA_TYPE_STANDARD;
    // A window of 8 is wider than the 3 tokens, so the masked columns expected in the window mask
    // can come from causality alone.
    md.m.hparams.n_swa           = 8;
    md.m.hparams.non_causal_type = 3;
    rodiv_cparams cp;
    // Attention is switched to bidirectional for the whole graph; the type set above makes the
    // window mask an exception to it.
    cp.causal_attn = false;
    HostCtx h;
    llm_graph_input_attn_no_cache inp(md.m.hparams, cp);
    inp.self_attn_mask.raw     = dade_new_tensor_4d(h.ctx, DADE_TYPE_F32, 256, 3, 1, 1);
    inp.self_attn_mask_swa.raw = dade_new_tensor_4d(h.ctx, DADE_TYPE_F32, 256, 3, 1, 1);
    h.alloc();
    const rodiv_ubatch ub = UbatchBuilder().range(0, 3).build();
    inp.set_input(&ub);
    // Token 0 sees the two later tokens in the full mask and just itself in the window mask, after
    // a single set_input call has filled both.
    EXPECT_EQ(row(inp.self_attn_mask.raw, 0, 3), "000");
    EXPECT_EQ(row(inp.self_attn_mask_swa.raw, 0, 3), "0xx");
}

TEST(AttnNoCache, DebugPrintOfTheMask) {
    Model md;
    HostCtx h;
    rodiv_cparams cp;
    llm_graph_input_attn_no_cache inp(md.m.hparams, cp);
    // Set by hand on the input, so the printout does not depend on the environment the test runs
    // in.
    inp.debug              = 1;
    inp.self_attn_mask.raw = dade_new_tensor_4d(h.ctx, DADE_TYPE_F32, 256, 3, 1, 1);
    h.alloc();
    const rodiv_ubatch ub = UbatchBuilder().range(0, 3).build();
    // Opened right before the fill, so the setup above adds nothing to the captured text.
    rodiv_test::RodivLogCapture log;
    inp.set_input(&ub);
    // The pieces are joined before comparing, so the test does not depend on how the printout is
    // divided among log calls.
    std::string all;
    for (const auto & l : log.lines) {
        all += l.second;
    }
    // The header has 20 columns of two characters: numbers below 10 get a leading blank, while 10
    // to 19 fill the width and stand without a gap.
    std::string cols = "    ";
    // Row of the token at position 1: columns 0 and 1 are open, and the loop adds the 18 masked
    // columns 2 to 19.
    std::string row1 = "  1  0 0";
    for (int j = 0; j < 20; ++j) {
        cols += (j < 10 ? " " : "") + std::to_string(j);
        if (j >= 2) {
            row1 += " ∞";
        }
    }
    const std::string want = "print_mask: === Attention mask ===\n"
                             "print_mask: n_swa : 0, n_kv: 256, swa_type: RODIV_SWA_TYPE_NONE\n"
                             "print_mask: '0' = can attend, '∞' = masked\n"
                             "print_mask: Rows = query tokens, Columns = key/value tokens\n\n" +
                             cols + "\n";
    // Just the beginning is compared, since the rows follow it; the next check then looks for one
    // full row anywhere in the text.
    EXPECT_EQ(all.substr(0, want.size()), want);
    EXPECT_NE(all.find(row1 + "\n"), std::string::npos);
}

TEST(AttnNoCacheDeath, MaskOutsideHostMemory) {
    // Static, so the fake backend is registered once in a process even when the test is repeated.
    static dade_backend_reg_t reg = fake_device::register_backend("ATTNFAKE", { fake_device::Config{} });
    Model md;
    rodiv_cparams cp;
    llm_graph_input_attn_no_cache inp(md.m.hparams, cp);
    HostCtx h;
    inp.self_attn_mask.raw = dade_new_tensor_4d(h.ctx, DADE_TYPE_F32, 256, 3, 1, 1);
    // Stored in h.buf in place of calling alloc(), so the mask lives in the fake device's buffer
    // and the destructor still frees it.
    h.buf = dade_backend_alloc_ctx_tensors_from_buft(h.ctx,
                                                     dade_backend_dev_buffer_type(dade_backend_reg_dev_get(reg, 0)));
    const rodiv_ubatch ub  = UbatchBuilder().range(0, 3).build();
    // The fill writes through the tensor's data pointer, which is valid for host memory; the
    // assertion has to stop it before the first write.
    EXPECT_DEATH(inp.set_input(&ub), test_util::assert_re("dade_backend_buffer_is_host(self_attn_mask.raw->buffer)"));
}

// -- cross attention --

TEST(AttnCross, MaskFollowsTheEncoderSequences) {
    rodiv_cross cross;
    cross.n_enc       = 3;
    // Encoder token 0 belongs to sequence 0, token 1 to sequence 1, and token 2 to both.
    cross.seq_ids_enc = { { 0 }, { 1 }, { 0, 1 } };
    llm_graph_input_attn_cross inp(&cross);
    HostCtx h;
    // Columns are the 3 encoder tokens, rows the 2 decoder tokens; unlike the masks above there is
    // no padding.
    inp.cross_attn_mask.raw = dade_new_tensor_4d(h.ctx, DADE_TYPE_F32, 3, 2, 1, 1);
    h.alloc();
    // The decoder tokens come in the order sequence 1, sequence 0, so a fill that mixed up the row
    // number and the sequence id would swap the two expected rows.
    const rodiv_ubatch ub = UbatchBuilder().add(0, { 1 }).add(0, { 0 }).build();
    inp.set_input(&ub);
    EXPECT_EQ(row(inp.cross_attn_mask.raw, 0, 3), "x00");
    EXPECT_EQ(row(inp.cross_attn_mask.raw, 1, 3), "0x0");
    llm_graph_params p;
    // The refusal needs nothing from the parameters: default ones with no micro-batch set get it
    // too.
    EXPECT_FALSE(inp.can_reuse(p));
}

TEST(AttnCrossDeath, BeforeAnyEncoderPass) {
    // Left as constructed, with no encoder sequences, which is the state before an encoder has
    // run.
    rodiv_cross cross;
    llm_graph_input_attn_cross inp(&cross);
    HostCtx h;
    inp.cross_attn_mask.raw = dade_new_tensor_4d(h.ctx, DADE_TYPE_F32, 3, 1, 1, 1);
    h.alloc();
    const rodiv_ubatch ub = UbatchBuilder().add(0, { 0 }).build();
    EXPECT_DEATH(inp.set_input(&ub),
                 test_util::assert_re("!cross->seq_ids_enc.empty() && \"rodiv_encode must be called first\""));
}

// -- reuse --

// A cache with a context over one placed micro-batch.
struct CacheCtx {
    std::unique_ptr<rodiv_kv_cache>         kv;
    std::unique_ptr<rodiv_kv_cache_context> ctx;
    CacheCtx(const Model & md, uint32_t kv_size, bool unified = true) {
        kv = std::make_unique<rodiv_kv_cache>(md.m, false, md.m.hparams, DADE_TYPE_F16, DADE_TYPE_F16, false, false,
                                              unified, kv_size, 2, 0, RODIV_SWA_TYPE_NONE, nullptr, nullptr, nullptr);
    }
    const rodiv_kv_cache_context * place(const rodiv_ubatch & ub) {
        // prepare() reports a batch it cannot place by returning no slots. The check below is an
        // EXPECT because gtest's ASSERT macros need a function returning void.
        auto slots = kv->prepare({ ub });
        EXPECT_FALSE(slots.empty());
        // The new context replaces the one from the previous call, so a pointer returned earlier
        // is no longer valid. The cells taken by earlier calls stay in kv.
        ctx = std::make_unique<rodiv_kv_cache_context>(kv.get(), slots, std::vector<rodiv_ubatch>{ ub });
        // Applying marks the cells as used. Without it the next placement would start from an
        // empty cache, and the tests that grow the view would not get past 256 cells.
        ctx->apply();
        return ctx.get();
    }
};

// Sets the micro-batch and the memory context and leaves the rest at its defaults; tests that
// build a whole graph add the model and the result themselves.
llm_graph_params params_of(const rodiv_ubatch & ub, const rodiv_memory_context_i * m) {
    llm_graph_params p;
    p.ubatch = ub;
    p.mctx   = m;
    return p;
}

TEST(AttnReuse, KvRules) {
    Model md;
    rodiv_cparams cp;
    HostCtx h;
    // The cache has 512 cells, but a context over 4 tokens shows 256 of them. This gap lets a
    // later batch change the mask width without changing the cache.
    CacheCtx c(md, 512);
    const rodiv_ubatch ub0 = UbatchBuilder().range(0, 4).build();
    auto inp = build_attn_inp_kv_impl(h.ctx, ub0, md.m.hparams, cp, c.place(ub0));
    EXPECT_EQ(inp->self_attn_mask.raw->ne[0], 256);
    EXPECT_STREQ(inp->self_attn_mask.raw->name, "attn_inp_kq_mask");

    // same shape: yes, and the input now reads the new context
    CacheCtx c2(md, 512);
    // Again 4 tokens, at other positions and in another cache: neither belongs to the shape, so
    // both may differ.
    const rodiv_ubatch ub1 = UbatchBuilder().range(4, 8).build();
    const auto * m1 = c2.place(ub1);
    EXPECT_TRUE(inp->can_reuse(params_of(ub1, m1)));
    EXPECT_EQ(inp->mctx, m1);
    // other token count
    const rodiv_ubatch ub2 = UbatchBuilder().range(8, 11).build();
    EXPECT_FALSE(inp->can_reuse(params_of(ub2, c2.place(ub2))));
    // the cache view grows to 512 cells: no, but the context is taken anyway
    CacheCtx c3(md, 512);
    // 300 used cells put the next 4 tokens at cells 300 to 303, past the first 256, so the view
    // widens to 512.
    c3.place(UbatchBuilder().range(0, 300).build());
    const rodiv_ubatch ub3 = UbatchBuilder().range(300, 304).build();
    const auto * m3 = c3.place(ub3);
    EXPECT_EQ(m3->get_n_kv(), 512u);
    EXPECT_FALSE(inp->can_reuse(params_of(ub3, m3)));
    // A refused input has already switched to the new context. A caller must not expect it to be
    // unchanged after a false.
    EXPECT_EQ(inp->mctx, m3);
}

TEST(AttnReuse, RowsSwitchedOnOrOffAndTheirCellCount) {
    Model md;
    HostCtx h;
    CacheCtx c(md, 512);
    const rodiv_ubatch ub = UbatchBuilder().range(0, 4).build();
    const auto * m = c.place(ub);
    // The two parameter sets differ in kv_rows alone, so a different answer below can come from
    // nothing else.
    rodiv_cparams rows, plain;
    rows.kv_rows = true;
    const llm_attn_mask with_rows = build_attn_inp_attn_mask(h.ctx, m, ub, rows);
    ASSERT_NE(with_rows.rows, nullptr);
    EXPECT_STREQ(with_rows.rows->name, "attn_inp_kv_rows");
    EXPECT_EQ(with_rows.raw->type, DADE_TYPE_F16);
    const llm_attn_mask without = build_attn_inp_attn_mask(h.ctx, m, ub, plain);
    EXPECT_EQ(without.rows, nullptr);

    // The four checks cross both masks with both settings: reuse is allowed when the presence of
    // the rows tensor agrees with kv_rows, and refused in both mixed cases.
    EXPECT_TRUE(can_reuse_attn_mask(with_rows, m, ub, rows));
    EXPECT_FALSE(can_reuse_attn_mask(with_rows, m, ub, plain));
    EXPECT_TRUE(can_reuse_attn_mask(without, m, ub, plain));
    EXPECT_FALSE(can_reuse_attn_mask(without, m, ub, rows));
    // with rows on, another n_kv of the context prevents reuse
    llm_attn_mask other = with_rows;
    // The copy shares its tensors with with_rows, so the recorded cell count is the sole
    // difference: 512 here against 256 in the context.
    other.n_kv          = with_rows.n_kv + 256;
    EXPECT_FALSE(can_reuse_attn_mask(other, m, ub, rows));
}

TEST(AttnReuse, SlidingWindowPairChecksBothCaches) {
    Model md;
    md.m.hparams.swa_type      = RODIV_SWA_TYPE_STANDARD;
    md.m.hparams.n_swa         = 4;
    // Layer 1 goes to the window cache and layer 0 stays in the base cache, so both halves of the
    // pair hold a layer.
    md.m.hparams.swa_layers[1] = 1;
    rodiv_kv_cache_iswa pair(md.m, false, DADE_TYPE_F16, DADE_TYPE_F16, false, false, false, true, 1024, 2, 8, nullptr,
                             nullptr, nullptr);
    // Places the same micro-batch in both caches and applies the two placements through one
    // context, which keeps the pair in step.
    auto ctx_for = [&](const rodiv_ubatch & ub) {
        auto sb = pair.get_base()->prepare({ ub });
        auto ss = pair.get_swa()->prepare({ ub });
        auto c  = std::make_unique<rodiv_kv_cache_iswa_context>(&pair, sb, ss, std::vector<rodiv_ubatch>{ ub });
        c->apply();
        return c;
    };
    const rodiv_ubatch ub0 = UbatchBuilder().range(0, 4).build();
    auto c0 = ctx_for(ub0);
    llm_graph_params p0 = params_of(ub0, c0.get());
    p0.model   = &md.m;
    p0.cparams = rodiv_cparams{};
    llm_graph_result res(512);
    p0.res = &res;
    llm_graph_context g(p0);
    llm_graph_input_attn_kv_iswa * inp = g.build_attn_inp_kv_iswa();
    EXPECT_EQ(inp->self_attn_mask_swa.raw->ne[0], 256);
    // the rules look at allocated members only
    const rodiv_ubatch ub1 = UbatchBuilder().range(4, 8).build();
    auto c1 = ctx_for(ub1);
    // Asked first while the masks have no memory, then again after allocation, where their 4 rows
    // and 256 columns are compared.
    EXPECT_TRUE(inp->can_reuse(params_of(ub1, c1.get())));
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(res.get_ctx(), dade_backend_cpu_buffer_type());
    EXPECT_TRUE(inp->can_reuse(params_of(ub1, c1.get())));
    EXPECT_EQ(inp->mctx, c1.get());
    // the base cache's view grows to 512 cells while the window's stays
    auto big1 = ctx_for(UbatchBuilder().range(8, 200).build());
    // Batches of 192 and 100 tokens each stay below the 256 cells of the window cache's view. The
    // base cache keeps all 300 positions, and with the 4 tokens of ub2 it needs 304 cells, hence
    // 512.
    auto big2 = ctx_for(UbatchBuilder().range(200, 300).build());
    const rodiv_ubatch ub2 = UbatchBuilder().range(300, 304).build();
    auto c2 = ctx_for(ub2);
    EXPECT_EQ(c2->get_base()->get_n_kv(), 512u);
    EXPECT_EQ(c2->get_swa()->get_n_kv(), 256u);
    EXPECT_FALSE(inp->can_reuse(params_of(ub2, c2.get())));
    EXPECT_EQ(inp->mctx, c2.get());
    // This buffer was allocated outside a HostCtx, so the test frees it, while the context holding
    // its tensors still exists.
    dade_backend_buffer_free(buf);
}

// -- refusals --

TEST(AttnBuildDeath, BuilderDoesNotMatchTheWindowType) {
    Model md;
    // The model asks for a window, but CacheCtx builds its cache with none. Setting up the cache
    // therefore succeeds, and the refusal comes from the builders.
    md.m.hparams.swa_type = RODIV_SWA_TYPE_STANDARD;
    md.m.hparams.n_swa    = 4;
    HostCtx h;
    CacheCtx c(md, 256);
    const rodiv_ubatch ub = UbatchBuilder().range(0, 2).build();
    const auto * m = c.place(ub);
    rodiv_cparams cp;
    EXPECT_DEATH(build_attn_inp_kv_impl(h.ctx, ub, md.m.hparams, cp, m),
                 test_util::assert_re("hparams.swa_type == RODIV_SWA_TYPE_NONE && \"Use rodiv_kv_cache_iswa for SWA\""));
    EXPECT_DEATH(build_attn_inp_k_impl(h.ctx, ub, md.m.hparams, cp, m),
                 test_util::assert_re("hparams.swa_type == RODIV_SWA_TYPE_NONE && \"Use rodiv_kv_cache_iswa for SWA\""));
}

TEST(AttnBuildDeath, PairBuilderOnAModelWithoutWindow) {
    Model md;
    md.m.hparams.swa_layers[1] = 1;  // layers split, but no window type
    rodiv_kv_cache_iswa pair(md.m, false, DADE_TYPE_F16, DADE_TYPE_F16, false, false, false, true, 256, 1, 8, nullptr,
                             nullptr, nullptr);
    const rodiv_ubatch ub = UbatchBuilder().range(0, 2).build();
    auto sb = pair.get_base()->prepare({ ub });
    auto ss = pair.get_swa()->prepare({ ub });
    rodiv_kv_cache_iswa_context c(&pair, sb, ss, { ub });
    llm_graph_result res(512);
    llm_graph_params p = params_of(ub, &c);
    p.model = &md.m;
    p.res   = &res;
    llm_graph_context g(p);
    // The pair, its context and the graph context are built outside the macro, so the builder is
    // the one call expected to end the process.
    EXPECT_DEATH(g.build_attn_inp_kv_iswa(),
                 test_util::assert_re("hparams.swa_type != RODIV_SWA_TYPE_NONE && \"Use rodiv_kv_cache for non-SWA\""));
}

// The core's own refusals and what it records.
struct CoreFixture {
    // p holds pointers to md.m and res, so a fixture has to stay where it was constructed; a copy
    // would still point into the first one.
    Model            md;
    llm_graph_result res{ 512 };
    llm_graph_params p;
    rodiv_ubatch     ub = UbatchBuilder().range(0, 4).build();
    CoreFixture(bool flash) {
        p.model              = &md.m;
        p.cparams.flash_attn = flash;
        p.ubatch             = ub;
        p.res                = &res;
    }
};

TEST(AttnCore, KqBiasTakesTheSoftMaxPathAndTheKeyLimitIsStored) {
    CoreFixture f(true);
    llm_graph_context g(f.p);
    // Four tokens with 2 query heads of width 4, against keys and values with a single head over
    // 256 cells.
    dade_tensor * q = dade_new_tensor_3d(g.ctx0, DADE_TYPE_F32, 4, 2, 4);
    dade_tensor * k = dade_new_tensor_4d(g.ctx0, DADE_TYPE_F16, 4, 1, 256, 1);
    dade_tensor * v = dade_new_tensor_4d(g.ctx0, DADE_TYPE_F16, 4, 1, 256, 1);
    dade_tensor * m = dade_new_tensor_4d(g.ctx0, DADE_TYPE_F16, 256, 4, 1, 1);
    // One bias value for each cell, token and query head.
    dade_tensor * b = dade_new_tensor_3d(g.ctx0, DADE_TYPE_F32, 256, 4, 2);
    g.build_attn_mha(q, k, v, b, m, nullptr, nullptr, nullptr, 0, 1.0f, 0);
    EXPECT_TRUE(f.res.fused_nodes.empty());  // no flash node
    // The same call without the bias takes the fused path. The single entry found afterwards
    // belongs to this call, and it carries the layer number 3 passed here.
    g.build_attn_mha(q, k, v, nullptr, m, nullptr, nullptr, nullptr, 0, 1.0f, 3);
    ASSERT_EQ(f.res.fused_nodes.size(), 1u);
    EXPECT_EQ(f.res.fused_nodes[0].kind, 0);
    EXPECT_EQ(f.res.fused_nodes[0].il, 3);
    EXPECT_EQ(dade_flash_attn_ext_get_prec(f.res.fused_nodes[0].node), DADE_PREC_F32);
}

TEST(AttnCoreDeath, RowsWithKqBiasAndAnOversizedKeyLimit) {
    CoreFixture f(true);
    llm_graph_context g(f.p);
    dade_tensor * q    = dade_new_tensor_3d(g.ctx0, DADE_TYPE_F32, 4, 2, 4);
    dade_tensor * k    = dade_new_tensor_4d(g.ctx0, DADE_TYPE_F16, 4, 1, 256, 1);
    dade_tensor * v    = dade_new_tensor_4d(g.ctx0, DADE_TYPE_F16, 4, 1, 256, 1);
    dade_tensor * m    = dade_new_tensor_4d(g.ctx0, DADE_TYPE_F16, 256, 4, 1, 1);
    dade_tensor * rows = dade_new_tensor_2d(g.ctx0, DADE_TYPE_I32, 256, 1);
    dade_tensor * b    = dade_new_tensor_3d(g.ctx0, DADE_TYPE_F32, 256, 4, 2);
    // Flash attention is requested, but the bias turns it off for this call. The rows tensor is
    // accepted just on the flash path, so the two together are refused.
    EXPECT_DEATH(g.build_attn_mha(q, k, v, b, m, rows, nullptr, nullptr, 0, 1.0f, 0),
                 test_util::assert_re("use_flash_attn || kv_rows == nullptr"));
    // 2147483648 is INT32_MAX + 1, the smallest value above the allowed range; it needs a 64-bit
    // literal.
    EXPECT_DEATH(g.build_attn_mha(q, k, v, nullptr, m, nullptr, nullptr, nullptr, 2147483648LL, 1.0f, 0),
                 test_util::assert_re("n_kv_max >= 0 && n_kv_max <= INT32_MAX"));
}

TEST(AttnCore, ProjectionAccumulationRuleOfSomeArchitectures) {
    struct Case {
        llm_arch arch;
        bool     rule;
    } cases[] = { { LLM_ARCH_GLM4, true }, { LLM_ARCH_JAIS2, true }, { LLM_ARCH_RODIV, false } };
    for (const auto & c : cases) {
        CoreFixture f(false);
        // Changed before the graph context is created; p.model points to this model, so the
        // builder sees the new architecture.
        f.md.m.arch = c.arch;
        llm_graph_context g(f.p);
        dade_tensor * cur = dade_new_tensor_2d(g.ctx0, DADE_TYPE_F32, 8, 4);
        // Maps the 8 input values of a token to 6 outputs, and ws holds one scale for each of
        // those 6.
        dade_tensor * wo  = dade_new_tensor_2d(g.ctx0, DADE_TYPE_F32, 8, 6);
        dade_tensor * ws  = dade_new_tensor_1d(g.ctx0, DADE_TYPE_F32, 6);
        dade_tensor * out = g.build_attn_out(cur, wo, nullptr, ws, c.rule);
        if (c.rule) {
            // the scale comes after the product, which accumulates at precision 15
            ASSERT_EQ(out->op, DADE_OP_MUL);
            // src[0] of the multiplication is the matrix product; the precision is set on that
            // node and not on the scaling after it.
            EXPECT_EQ(dade_prec_get_acc(out->src[0]), DADE_PREC_Q8_K);
        }
        EXPECT_EQ(out->ne[0], 6);
    }
}

}  // namespace

}  // namespace test_rodiv_graph_attn_inputs
