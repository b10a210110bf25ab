// The DeepSeek V4 memory over the stub model (four layers, ratios
// {0, 4, 128, 4}): its stores' sizes, the per-batch contexts, the rollback
// table of tail removals, the saved state's sizes, round trips and refusals,
// and random histories executed by the host memory harness, where every
// complete compressed cell and every live compressor window must equal the
// sums over the tokens a sequence kept, and every refused operation must
// leave every store unchanged.
#include "memory_harness_dsv4.h"
#include "rodiv-batch.h"
#include "rodiv-kv-cache-dsv4.h"
#include "rodiv-model.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_context.h"
#include "rodiv_test_io.h"
#include "rodiv_test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace test_rodiv_kv_dsv4 {

namespace {

using runtime_test::HarnessToken;

struct Model {
    rodiv_test::rodiv_model_test_rodiv m{ rodiv_model_default_params() };
    explicit Model(llm_arch arch = LLM_ARCH_DEEPSEEK4) { rodiv_test::set_dsv4_hparams(m, arch); }
};

std::unique_ptr<rodiv_kv_cache_dsv4> make(const Model & md, uint32_t kv_size, uint32_t n_seq, uint32_t n_rs,
                                          rodiv_kv_cache::layer_filter_cb filter = nullptr) {
    return std::make_unique<rodiv_kv_cache_dsv4>(md.m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, false, false,
                                                 false, kv_size, n_seq, 16, n_rs, filter, nullptr);
}

bool logged(const rodiv_test::RodivLogCapture & log, const std::string & text) {
    for (const auto & l : log.lines) {
        if (l.second.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::vector<HarnessToken> run(rodiv_pos p0, rodiv_pos p1, std::vector<rodiv_seq_id> seqs, rodiv_token id0 = 1) {
    std::vector<HarnessToken> t;
    for (rodiv_pos p = p0; p < p1; ++p) {
        t.push_back({ id0 + p, p, seqs });
    }
    return t;
}

TEST(Dsv4Memory, StoreSizes) {
    struct Case {
        const char * name;
        llm_arch     arch;
        uint32_t     kv_size;
        uint32_t     csa, hca, lid;  // cells per stream
        size_t       lid_layers;
    };
    const Case cases[] = {
        { "deepseek4 4096", LLM_ARCH_DEEPSEEK4, 4096, 1024, 256, 1024, 2 },
        { "deepseek41 4096", LLM_ARCH_DEEPSEEK41, 4096, 2048, 4096, 2048, 0 },
        { "deepseek4 kv 1", LLM_ARCH_DEEPSEEK4, 1, 256, 256, 256, 2 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Model                       md(c.arch);
        rodiv_test::RodivLogCapture log;
        auto                        mem = make(md, c.kv_size, 2, 1);
        EXPECT_EQ(mem->get_csa()->get_size(), c.csa);
        EXPECT_EQ(mem->get_hca()->get_size(), c.hca);
        EXPECT_EQ(mem->get_lid()->get_size(), c.lid);
        EXPECT_EQ(mem->get_lid()->get_layer_ids().size(), c.lid_layers);
        EXPECT_EQ(mem->get_csa()->get_layer_ids(), (std::vector<int32_t>{ 1, 3 }));
        EXPECT_EQ(mem->get_hca()->get_layer_ids(), (std::vector<int32_t>{ 2 }));
        EXPECT_EQ(mem->get_comp_read_layer(0), -1);
        EXPECT_EQ(mem->get_comp_read_layer(3), 3);
        EXPECT_EQ(mem->get_csa_state()->is_overlap(), c.arch == LLM_ARCH_DEEPSEEK4);
        if (c.kv_size == 1) {
            EXPECT_TRUE(logged(log, "creating DSV4 HCA compressed KV cache, size = 1 cells"));
        }
    }
    Model md;
    auto  mem = make(md, 64, 1, 0, [](int32_t il) { return il != 3; });
    EXPECT_EQ(mem->get_csa()->get_layer_ids(), std::vector<int32_t>{ 1 });
    dade_init_params p   = { 8 * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(p);
    EXPECT_THROW(mem->get_csa_state()->get_kv_all(ctx, 3), std::out_of_range);
    dade_free(ctx);
}

TEST(Dsv4Memory, CoupledTokensAreWrittenIntoEveryStream) {
    Model md;
    auto  mem  = make(md, 256, 2, 0);
    int   seen = 0;
    const int st = runtime_test::decode(*mem, run(0, 5, { 0, 1 }), 8, 1,
                                        [&](const rodiv_memory_context_i & c, const rodiv_ubatch &) {
        const auto & ctx = static_cast<const rodiv_kv_cache_dsv4_ctx &>(c);
        const auto * raw = ctx.get_raw();
        EXPECT_EQ(raw->get_n_write(), 10u);
        dade_init_params p   = { 64 * dade_tensor_overhead(), nullptr, true };
        dade_context *   g   = dade_init(p);
        dade_tensor *    k   = dade_new_tensor_3d(g, DADE_TYPE_F32, 8, 1, 5);
        dade_tensor *    idx = raw->build_input_k_idxs(g, c.get_ubatch());
        EXPECT_EQ(idx->ne[0], 10);
        dade_tensor * r = raw->cpy_k(g, k, idx, 0);
        // r = w0 + (w1 - w1); the writes read index slices 0..4 and 5..9
        ASSERT_EQ(r->op, DADE_OP_ADD);
        std::vector<size_t> offs;
        for (dade_tensor * w : { r->src[0], r->src[1]->src[0] }) {
            for (dade_tensor * s : w->src) {
                if (s && s->view_src == idx) {
                    offs.push_back(s->view_offs);
                    EXPECT_EQ(s->ne[0], 5);
                }
            }
        }
        EXPECT_EQ(offs, (std::vector<size_t>{ 0, 5 * sizeof(int64_t) }));
        EXPECT_EQ(ctx.get_csa()->slot().strm, std::vector<uint32_t>{ 0 });
        dade_free(g);
        ++seen;
    });
    EXPECT_EQ(st, 0);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(mem->seq_pos_max(1), 4);

    // equal counts: one write, no joins
    int st2 = runtime_test::decode(*mem, run(5, 8, { 0 }), 8, 1,
                                   [&](const rodiv_memory_context_i & c, const rodiv_ubatch &) {
        const auto *     raw = static_cast<const rodiv_kv_cache_dsv4_ctx &>(c).get_raw();
        dade_init_params p   = { 64 * dade_tensor_overhead(), nullptr, true };
        dade_context *   g   = dade_init(p);
        dade_tensor *    k   = dade_new_tensor_3d(g, DADE_TYPE_F32, 8, 1, 3);
        dade_tensor *    r   = raw->cpy_k(g, k, raw->build_input_k_idxs(g, c.get_ubatch()), 0);
        EXPECT_NE(r->op, DADE_OP_ADD);
        dade_free(g);
    });
    EXPECT_EQ(st2, 0);
}

TEST(Dsv4Memory, BatchRefusalsFailThePreparationAndChangeNothing) {
    Model md;
    auto  mem = make(md, 64, 4, 2);
    ASSERT_EQ(runtime_test::decode_dsv4(*mem, run(0, 6, { 0 }), 8), 0);
    const auto before = runtime_test::dump_dsv4(*mem);
    {
        // row 255 of sequence 1 would land in its stream's scratch cell
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(runtime_test::decode_dsv4(*mem, { { 7, 1023, { 1 } } }, 8), (int) RODIV_MEMORY_STATUS_FAILED_PREPARE);
        EXPECT_TRUE(logged(log, "DSV4 compressed row 255 of sequence 1 is beyond"));
    }
    EXPECT_TRUE(runtime_test::dump_dsv4(*mem) == before);

    // sequences 0 and 2 of a four-stream cache in one micro-batch
    rodiv_test::UbatchBuilder b;
    b.equal_seqs = true;
    b.add(0, { 0 }).add(0, { 2 });
    EXPECT_EQ(rodiv_test::thrown_text([&] { dsv4_build_comp_sinfos({ b.build() }, 4); }),
              "DSV4 compressed streams are not contiguous in ubatch");
    rodiv_test::UbatchBuilder c;
    c.equal_seqs = true;
    c.add(0, { 1 }).add(0, { 2 });
    const auto s = dsv4_build_comp_sinfos({ c.build() }, 4);
    EXPECT_EQ(s[0].strm, (std::vector<uint32_t>{ 1, 2 }));
    EXPECT_EQ(s[0].strm_min, 1u);
    EXPECT_EQ(s[0].strm_max, 2u);

    // edits the memory refuses leave it as it was
    const auto now = runtime_test::dump_dsv4(*mem);
    mem->seq_cp(0, 1, 2, -1);
    mem->seq_cp(0, 9, -1, -1);
    mem->seq_keep(7);
    EXPECT_TRUE(runtime_test::dump_dsv4(*mem) == now);
}

TEST(Dsv4Memory, UpdateContexts) {
    Model                       md;
    auto                        mem = make(md, 64, 2, 1);
    rodiv_test::StandInContext  lctx;
    auto                        idle = mem->init_update(lctx.handle(), false);
    EXPECT_EQ(idle->get_status(), RODIV_MEMORY_STATUS_NO_UPDATE);
    mem->seq_cp(0, 1, -1, -1);
    EXPECT_TRUE(mem->get_csa_state()->copies.src_streams.size() == 1);
    auto upd = mem->init_update(lctx.handle(), false);
    EXPECT_EQ(upd->get_status(), RODIV_MEMORY_STATUS_SUCCESS);
    EXPECT_TRUE(mem->get_csa_state()->copies.empty());
    upd->apply();

    auto full = mem->init_full();
    EXPECT_EQ(full->get_status(), RODIV_MEMORY_STATUS_SUCCESS);
    const auto & fc = static_cast<const rodiv_kv_cache_dsv4_ctx &>(*full);
    rodiv_test::UbatchBuilder b;
    b.equal_seqs = true;
    b.range(0, 512);
    const rodiv_ubatch ub = b.build();
    const auto &       p1 = fc.get_csa_plan(ub);
    const auto &       p2 = fc.get_csa_plan(ub);
    EXPECT_EQ(&p1, &p2);
    EXPECT_EQ(p1.state_read_idxs.size(), 1032u);  // (1 + 128) x 4, doubled with overlap
    EXPECT_EQ(p1.n_kv, 256);
    EXPECT_TRUE(const_cast<rodiv_kv_cache_dsv4_raw_ctx *>(fc.get_raw())->next());

    rodiv_kv_cache_dsv4_ctx failed(RODIV_MEMORY_STATUS_FAILED_PREPARE);
    EXPECT_EQ(failed.get_csa_plan(ub).n_kv, 0);
    EXPECT_EQ(failed.get_lid_plan(ub).n_stream, 1);
}

TEST(Dsv4Memory, RollbackTable) {
    struct Case {
        const char * name;
        uint32_t     n_rs;
        rodiv_pos    batch_end;  // one batch of positions 0 .. batch_end - 1
        rodiv_pos    p0_first, p0_second;
        bool         first_ok, second_ok;
        uint32_t     rs_idx;
    };
    const Case cases[] = {
        { "remove 3 of depth 3", 3, 8, 5, 4, true, false, 3 },
        { "remove 4 of depth 3", 3, 8, 4, 4, false, false, 0 },
        { "depth 0 refuses", 0, 8, 7, 5, false, false, 0 },
        { "full removal", 3, 8, 0, 0, true, true, 0 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Model md;
        auto  mem = make(md, 64, 2, c.n_rs);
        ASSERT_EQ(runtime_test::decode_dsv4(*mem, run(0, c.batch_end, { 0 }), 4), 0);
        auto before = runtime_test::dump_dsv4(*mem);
        EXPECT_EQ(mem->seq_rm(0, c.p0_first, -1), c.first_ok);
        if (!c.first_ok) {
            EXPECT_TRUE(runtime_test::dump_dsv4(*mem) == before);
        }
        EXPECT_EQ(mem->get_rs_idx()[0], c.rs_idx);
        EXPECT_EQ(mem->seq_rm(0, c.p0_second, -1), c.second_ok);
    }
    Model md;
    auto  mem = make(md, 64, 2, 3);
    ASSERT_EQ(runtime_test::decode_dsv4(*mem, run(0, 8, { 0 }), 8), 0);
    EXPECT_FALSE(mem->seq_rm(0, 2, 5));
    EXPECT_TRUE(mem->seq_rm(0, 0, -1));
    EXPECT_EQ(mem->seq_pos_max(0), -1);
    EXPECT_EQ(mem->get_rs_depth()[0], 0u);
    const auto d = runtime_test::dump_dsv4(*mem);
    for (const auto & bytes : d.bytes) {
        for (uint8_t v : bytes) {
            ASSERT_EQ(v, 0);
        }
    }
}

}  // namespace

}  // namespace test_rodiv_kv_dsv4