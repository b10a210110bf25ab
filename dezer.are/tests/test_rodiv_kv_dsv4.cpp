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
#include "rodiv_test_devices.h"
#include "rodiv_test_context.h"
#include "rodiv_test_io.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

namespace test_rodiv_kv_dsv4 {

namespace {

using runtime_test::HarnessToken;

struct Model {
    rodiv_test::rodiv_model_test_rodiv m{ rodiv_model_default_params() };
    // The constructor body fills in the stub's parameters after the model exists; the architecture
    // chosen here decides the store sizes and whether compressor windows overlap.
    explicit Model(llm_arch arch = LLM_ARCH_DEEPSEEK4) { rodiv_test::set_dsv4_hparams(m, arch); }
};

// n_rs is the rollback depth: how many tokens a tail removal may take back, with 0 refusing
// partial ones. Offloading is off, so the stores do not go to the layers' devices. filter selects
// the layers that are stored.
std::unique_ptr<rodiv_kv_cache_dsv4> make(const Model & md, uint32_t kv_size, uint32_t n_seq, uint32_t n_rs,
                                          rodiv_kv_cache::layer_filter_cb filter = nullptr) {
    return std::make_unique<rodiv_kv_cache_dsv4>(md.m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, false, false,
                                                 false, kv_size, n_seq, 16, n_rs, filter, nullptr);
}

// Looks for the text anywhere in a captured line, so a test can leave out prefixes and the values
// it does not care about.
bool logged(const rodiv_test::RodivLogCapture & log, const std::string & text) {
    for (const auto & l : log.lines) {
        if (l.second.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Ids follow the position and not the index in the run: run(3, 7, { 1 }) gives ids 4 to 7, and an
// id0 of 100 starting at position 0 gives 100, 101 and so on. Each token carries the whole list of
// sequences.
std::vector<HarnessToken> run(rodiv_pos p0, rodiv_pos p1, std::vector<rodiv_seq_id> seqs, rodiv_token id0 = 1) {
    std::vector<HarnessToken> t;
    for (rodiv_pos p = p0; p < p1; ++p) {
        t.push_back({ id0 + p, p, seqs });
    }
    return t;
}

TEST(Dsv4Memory, StoreSizes) {
    // A compressed store needs one cell per window but has at least 256. In the first case ratio 4
    // turns 4096 positions into 1024 cells, while ratio 128 would give 32 and is raised to 256. A
    // context of one position gets 256 cells in all three stores.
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
        // Layer 0 has ratio 0 and so no compressed rows, which is reported as -1; layer 3 reads
        // its own.
        EXPECT_EQ(mem->get_comp_read_layer(0), -1);
        EXPECT_EQ(mem->get_comp_read_layer(3), 3);
        EXPECT_EQ(mem->get_csa_state()->is_overlap(), c.arch == LLM_ARCH_DEEPSEEK4);
        // The message gives the one cell that was computed, not the 256 that the store has after
        // being raised to its minimum.
        if (c.kv_size == 1) {
            EXPECT_TRUE(logged(log, "creating DSV4 HCA compressed KV cache, size = 1 cells"));
        }
    }
    Model md;
    auto  mem = make(md, 64, 1, 0, [](int32_t il) { return il != 3; });
    EXPECT_EQ(mem->get_csa()->get_layer_ids(), std::vector<int32_t>{ 1 });
    // The last field asks for tensor headers without data, so this context needs room for a few
    // headers only. It is freed by hand once the call has thrown.
    dade_init_params p   = { 8 * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(p);
    // The filter removed layer 3 from the window state as well; asking for it throws and does not
    // return another layer's tensor.
    EXPECT_THROW(mem->get_csa_state()->get_kv_all(ctx, 3), std::out_of_range);
    dade_free(ctx);
}

// -- saved state --

std::vector<uint8_t> save(const rodiv_kv_cache_dsv4 & mem, rodiv_seq_id seq, uint32_t flags) {
    rodiv_test::MemWriter w;
    mem.state_write(w, seq, flags);
    return w.buf;
}

// Errors from the read pass through to the caller. Bytes left over after it are not checked here.
void load(rodiv_kv_cache_dsv4 & mem, const std::vector<uint8_t> & bytes, rodiv_seq_id seq, uint32_t flags) {
    rodiv_test::MemReader r(bytes);
    mem.state_read(r, seq, flags);
}

// Copying the bytes avoids an unaligned read, since sections may start at any offset. The caller
// must ensure that off + 4 lies within the buffer.
uint32_t u32_at(const std::vector<uint8_t> & b, size_t off) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// deepseek41's layer 3 takes its compressed rows from layer 1. Loaded over
// two devices (layers 0-2 on ZGPU, layer 3 on AGPU), layer 3 reads a mirror
// of its own on its device, which a state read marks stale and the next
// update copies over once; on one device it reads layer 1 directly.
TEST(Dsv4Memory, MirrorsOnTheSecondDevice) {
    rodiv_test::TwoDeviceModel two  = rodiv_test::load_on_two_fake_devices("DSV4FAKE");
    dade_backend_dev_t *       devs = two.devs;
    rodiv_test::ModelPtr &     model = two.model;
    ASSERT_NE(model, nullptr);
    ASSERT_STREQ(dade_backend_dev_name(model->dev_layer(1)), "ZGPU");
    ASSERT_STREQ(dade_backend_dev_name(model->dev_layer(3)), "AGPU");
    rodiv_test::set_dsv4_hparams(*model, LLM_ARCH_DEEPSEEK41);
    // Set once the stub's parameters are in place: layer 3 now names layer 1 as the source of its
    // compressed rows.
    model->hparams.dsv41_kv_src[3] = 1;

    // Only offload differs between the two memories: it decides whether the layers' stores lie on
    // different devices and so whether a mirror is needed.
    auto build = [&](bool offload) {
        return std::make_unique<rodiv_kv_cache_dsv4>(*model, false, DADE_TYPE_F32, DADE_TYPE_F32, false, offload,
                                                     false, false, 64, 2, 16, 1, nullptr, nullptr);
    };
    // Without offloading, one copy serves both layers, so the store holds layer 1 alone.
    auto host = build(false);
    EXPECT_EQ(host->get_comp_read_layer(3), 1);
    EXPECT_EQ(host->get_csa()->get_layer_ids(), std::vector<int32_t>{ 1 });

    auto mem = build(true);
    // The read layer is where the graph finds the rows, the source layer where they are produced.
    // They differ in meaning only for a mirrored layer such as this one.
    EXPECT_EQ(mem->get_comp_read_layer(3), 3);
    EXPECT_EQ(mem->get_comp_src_layer(3), 1);
    EXPECT_EQ(mem->get_csa()->get_layer_ids(), (std::vector<int32_t>{ 1, 3 }));
    dade_tensor * src = mem->get_csa()->get_k_storage(1);
    dade_tensor * dst = mem->get_csa()->get_k_storage(3);
    EXPECT_EQ(dade_backend_buffer_get_type(src->buffer), dade_backend_dev_buffer_type(devs[0]));
    EXPECT_EQ(dade_backend_buffer_get_type(dst->buffer), dade_backend_dev_buffer_type(devs[1]));
    // the window state belongs to the source layer alone
    ASSERT_EQ(mem->get_csa_state()->get_layers().size(), 1u);
    EXPECT_EQ(mem->get_csa_state()->get_layers()[0].il, 1);

    // Neighbouring elements get different values, so a copy that is shifted or incomplete shows
    // up. The byte count relies on the tensors holding 32-bit floats.
    auto fill = [](dade_tensor * t, float base) {
        std::vector<float> v(dade_nelements(t));
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = base + float(i);
        }
        dade_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    };
    auto get = [](const dade_tensor * t) {
        std::vector<float> v(dade_nelements(t));
        dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    };
    fill(src, 1.0f);
    // The mirror starts with other values than the source, so equality later can only come from a
    // copy.
    fill(dst, -5.0f);
    // a saved state holds the source layer only; reading it back marks the mirror stale
    const auto bytes = save(*mem, -1, 0);
    load(*mem, bytes, -1, 0);
    ASSERT_TRUE(mem->get_mirrors_dirty());
    // The read only sets the flag; the mirror keeps its old contents until an update is applied.
    EXPECT_NE(get(dst), get(src));

    rodiv_test::StandInContext lctx;
    // Copying sequence 0 to sequence 1 queues a stream copy, so the same update has both a stream
    // to copy and a mirror to refill.
    mem->seq_cp(0, 1, -1, -1);
    auto upd = mem->init_update(lctx.handle(), false);
    ASSERT_EQ(upd->get_status(), RODIV_MEMORY_STATUS_SUCCESS);
    EXPECT_TRUE(upd->apply());
    EXPECT_FALSE(mem->get_mirrors_dirty());
    // The source is read again after the update, because the stream copy may have changed it. The
    // mirror must match its final contents, so it has to be filled after that copy.
    const auto refilled = get(src);
    EXPECT_EQ(get(dst), refilled);
    // once per read: a later apply leaves the mirror alone
    fill(src, 100.0f);
    auto again = mem->init_full();
    EXPECT_TRUE(again->apply());
    EXPECT_EQ(get(dst), refilled);
}

// A reservation context reads every stream of every store at full size, so
// the worst-case graph is built over all of them.
TEST(Dsv4Memory, ReservationReadsEveryStream) {
    Model        md;
    auto         mem  = make(md, 256, 3, 1);
    auto         full = mem->init_full();
    const auto & fc   = static_cast<const rodiv_kv_cache_dsv4_ctx &>(*full);
    dade_init_params p   = { 64 * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(p);
    // Widths are in floats: 8 for the two attention stores and 4 for the indexer. All three have
    // 256 cells, since 256 / 4 = 64 and 256 / 128 = 2 are both raised to the minimum.
    struct Case {
        const char *                         name;
        const rodiv_kv_cache_dsv4_comp_ctx * cc;
        int32_t                              il;
        int64_t                              width, cells;
    };
    const Case cases[] = {
        { "csa", fc.get_csa(), 1, 8, 256 },
        { "hca", fc.get_hca(), 2, 8, 256 },
        { "lid", fc.get_lid(), 3, 4, 256 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        dade_tensor * k = c.cc->get_k(ctx, c.il);
        EXPECT_EQ(k->ne[0], c.width);
        EXPECT_EQ(k->ne[2], c.cells);
        // The last dimension counts streams, and all three are there although no token has been
        // decoded.
        EXPECT_EQ(k->ne[3], 3);
    }
    // Layer 0 has no compressed rows; its raw keys come from the window half of the raw pair, so
    // that cache's size is the expected one.
    dade_tensor * rk = fc.get_raw()->get_k(ctx, 0);
    EXPECT_EQ(rk->ne[2], (int64_t) mem->get_raw()->get_swa()->get_size());
    EXPECT_EQ(rk->ne[3], 3);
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
        // Five tokens in two sequences need ten raw writes, because each stream keeps its own
        // copy.
        EXPECT_EQ(raw->get_n_write(), 10u);
        dade_init_params p   = { 64 * dade_tensor_overhead(), nullptr, true };
        dade_context *   g   = dade_init(p);
        // The key tensor has five rows, one per token, while the index tensor has ten entries;
        // cpy_k has to use the same rows once for each stream. The graph is only built here, so
        // the tensors need no data.
        dade_tensor *    k   = dade_new_tensor_3d(g, DADE_TYPE_F32, 8, 1, 5);
        dade_tensor *    idx = raw->build_input_k_idxs(g, c.get_ubatch());
        EXPECT_EQ(idx->ne[0], 10);
        dade_tensor * r = raw->cpy_k(g, k, idx, 0);
        // r = w0 + (w1 - w1); the writes read index slices 0..4 and 5..9
        ASSERT_EQ(r->op, DADE_OP_ADD);
        std::vector<size_t> offs;
        // The second write sits one level deeper, as the first operand of the subtraction.
        for (dade_tensor * w : { r->src[0], r->src[1]->src[0] }) {
            for (dade_tensor * s : w->src) {
                // An index slice is recognised as a view of idx, and its byte offset tells which
                // stream it serves: the second starts after five 64-bit entries, at byte 40.
                if (s && s->view_src == idx) {
                    offs.push_back(s->view_offs);
                    EXPECT_EQ(s->ne[0], 5);
                }
            }
        }
        EXPECT_EQ(offs, (std::vector<size_t>{ 0, 5 * sizeof(int64_t) }));
        // On the compressed side the slot names stream 0 alone, although the tokens belong to both
        // sequences.
        EXPECT_EQ(ctx.get_csa()->slot().strm, std::vector<uint32_t>{ 0 });
        dade_free(g);
        ++seen;
    });
    EXPECT_EQ(st, 0);
    // Exactly one call shows that all five tokens went into a single micro-batch and that the
    // checks in the callback really ran.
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
    // The dump is the reference for the refusals below; comparing all of it also catches a change
    // in a store that position queries do not show.
    const auto before = runtime_test::dump_dsv4(*mem);
    {
        // row 255 of sequence 1 would land in its stream's scratch cell
        rodiv_test::RodivLogCapture log;
        // Position 1023 falls into row 1023 / 4 = 255, the last of the 256 cells. The other cells
        // are usable, this one is not.
        EXPECT_EQ(runtime_test::decode_dsv4(*mem, { { 7, 1023, { 1 } } }, 8), (int) RODIV_MEMORY_STATUS_FAILED_PREPARE);
        EXPECT_TRUE(logged(log, "DSV4 compressed row 255 of sequence 1 is beyond"));
    }
    EXPECT_TRUE(runtime_test::dump_dsv4(*mem) == before);

    // sequences 0 and 2 of a four-stream cache in one micro-batch
    rodiv_test::UbatchBuilder b;
    b.equal_seqs = true;
    // Streams 0 and 2 leave a gap at 1. A compressed slot is described by a lowest and a highest
    // stream, so it cannot express such a set.
    b.add(0, { 0 }).add(0, { 2 });
    EXPECT_EQ(rodiv_test::thrown_text([&] { dsv4_build_comp_sinfos({ b.build() }, 4); }),
              "DSV4 compressed streams are not contiguous in ubatch");
    rodiv_test::UbatchBuilder c;
    c.equal_seqs = true;
    c.add(0, { 1 }).add(0, { 2 });
    // A run of neighbouring streams is enough, and it need not begin at stream 0.
    const auto s = dsv4_build_comp_sinfos({ c.build() }, 4);
    EXPECT_EQ(s[0].strm, (std::vector<uint32_t>{ 1, 2 }));
    EXPECT_EQ(s[0].strm_min, 1u);
    EXPECT_EQ(s[0].strm_max, 2u);

    // edits the memory refuses leave it as it was
    const auto now = runtime_test::dump_dsv4(*mem);
    // Three kinds of edit are ignored without an error: a copy of part of a sequence, a copy to
    // sequence 9 of a memory with four, and keeping sequence 7, which does not exist.
    mem->seq_cp(0, 1, 2, -1);
    mem->seq_cp(0, 9, -1, -1);
    mem->seq_keep(7);
    EXPECT_TRUE(runtime_test::dump_dsv4(*mem) == now);
}

TEST(Dsv4Memory, UpdateContexts) {
    Model                       md;
    auto                        mem = make(md, 64, 2, 1);
    rodiv_test::StandInContext  lctx;
    // With no copy queued there is nothing to do, and the status says so.
    auto                        idle = mem->init_update(lctx.handle(), false);
    EXPECT_EQ(idle->get_status(), RODIV_MEMORY_STATUS_NO_UPDATE);
    // stream 0 of a window layer and of a full layer of the raw pair
    const rodiv_kv_cache * parts[2] = { mem->get_raw()->get_swa(), mem->get_raw()->get_base() };
    for (const rodiv_kv_cache * kv : parts) {
        // Stream 0 gets a recognisable value directly, without decoding, so finding 3.5 in stream
        // 1 later proves that tensor data was copied and not just cell records.
        dade_tensor *      s0 = kv->get_layers()[0].k_streams[0];
        std::vector<float> v(dade_nelements(s0), 3.5f);
        dade_backend_tensor_set(s0, v.data(), 0, dade_nbytes(s0));
    }
    mem->seq_cp(0, 1, -1, -1);
    // The copy is only queued at this point; the window tensors change when an update is applied.
    EXPECT_TRUE(mem->get_csa_state()->copies.src_streams.size() == 1);
    auto upd = mem->init_update(lctx.handle(), false);
    EXPECT_EQ(upd->get_status(), RODIV_MEMORY_STATUS_SUCCESS);
    // Creating the context already empties the queue, before apply runs. The context then carries
    // the work, so it has to be applied for the copy to take place.
    EXPECT_TRUE(mem->get_csa_state()->copies.empty());
    EXPECT_TRUE(upd->apply());
    // both halves of the pair copied the stream
    for (const rodiv_kv_cache * kv : parts) {
        dade_tensor *      s1 = kv->get_layers()[0].k_streams[1];
        std::vector<float> v(dade_nelements(s1));
        dade_backend_tensor_get(s1, v.data(), 0, dade_nbytes(s1));
        EXPECT_EQ(v, std::vector<float>(v.size(), 3.5f));
    }

    auto full = mem->init_full();
    EXPECT_EQ(full->get_status(), RODIV_MEMORY_STATUS_SUCCESS);
    const auto & fc = static_cast<const rodiv_kv_cache_dsv4_ctx &>(*full);
    rodiv_test::UbatchBuilder b;
    b.equal_seqs = true;
    b.range(0, 512);
    const rodiv_ubatch ub = b.build();
    const auto &       p1 = fc.get_csa_plan(ub);
    const auto &       p2 = fc.get_csa_plan(ub);
    // Equal addresses show that the plan is built once for a micro-batch and reused, so everything
    // that reads it during graph building sees the same object.
    EXPECT_EQ(&p1, &p2);
    // The micro-batch has 512 / 4 = 128 windows, and one more is counted for the window carried
    // over from before it.
    EXPECT_EQ(p1.state_read_idxs.size(), 1032u);  // (1 + 128) x 4, doubled with overlap
    EXPECT_EQ(p1.n_kv, 256);
    // The accessor returns a const pointer but next() changes the context, hence the cast.
    EXPECT_TRUE(const_cast<rodiv_kv_cache_dsv4_raw_ctx *>(fc.get_raw())->next());

    // A context that carries only a failure has no stores behind it, yet its plans can be asked
    // for: they report no cells and one stream.
    rodiv_kv_cache_dsv4_ctx failed(RODIV_MEMORY_STATUS_FAILED_PREPARE);
    EXPECT_EQ(failed.get_csa_plan(ub).n_kv, 0);
    EXPECT_EQ(failed.get_lid_plan(ub).n_stream, 1);
}

TEST(Dsv4Memory, RollbackTable) {
    // Eight tokens fill positions 0 to 7. Removing from 5 takes three, which a depth of 3 just
    // allows and which leaves the index at 3. Removing from 4 next would take a fourth, so it is
    // refused although it is only one more. Removing from 0 needs no saved window and succeeds
    // repeatedly.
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
            // A refusal must come before the first edit: if one store had already dropped its
            // tail, the stores would disagree.
            EXPECT_TRUE(runtime_test::dump_dsv4(*mem) == before);
        }
        // The index tells how many tokens the sequence is rolled back. It stays 0 after a refusal
        // and after a full removal.
        EXPECT_EQ(mem->get_rs_idx()[0], c.rs_idx);
        EXPECT_EQ(mem->seq_rm(0, c.p0_second, -1), c.second_ok);
    }
    Model md;
    auto  mem = make(md, 64, 2, 3);
    ASSERT_EQ(runtime_test::decode_dsv4(*mem, run(0, 8, { 0 }), 8), 0);
    // Removing positions 2 to 4 would leave a hole in front of later tokens. The windows are sums
    // that can only be taken back from the end, so the depth of 3 does not help.
    EXPECT_FALSE(mem->seq_rm(0, 2, 5));
    // the smallest held position, not the largest
    ASSERT_EQ(runtime_test::decode_dsv4(*mem, run(3, 7, { 1 }), 8), 0);
    EXPECT_EQ(mem->seq_pos_min(1), 3);
    EXPECT_EQ(mem->seq_pos_max(1), 6);
    // Sequence 5 does not exist in a memory for two; the query answers as it does for an empty
    // one.
    EXPECT_EQ(mem->seq_pos_min(5), -1);
    ASSERT_TRUE(mem->seq_rm(1, 0, -1));
    EXPECT_TRUE(mem->seq_rm(0, 0, -1));
    EXPECT_EQ(mem->seq_pos_max(0), -1);
    EXPECT_EQ(mem->get_rs_depth()[0], 0u);
    const auto d = runtime_test::dump_dsv4(*mem);
    // Both sequences were removed in full, so every dumped byte must be zero. Cells marked empty
    // are not enough: old sums left in a tensor would be added to the next sequence's windows.
    for (const auto & bytes : d.bytes) {
        for (uint8_t v : bytes) {
            ASSERT_EQ(v, 0);
        }
    }
}

// Random histories: decodes of 1-12 tokens per sequence (and coupled ones
// over sequences whose histories are equal), tail removals within and
// beyond the rollback depth, whole copies, clears, with n_ubatch 1-9.
TEST(Dsv4Memory, RandomHistoriesMatchTheKeptTokens) {
    using Hist = std::map<rodiv_pos, rodiv_token>;
    rodiv_test::StandInContext lctx;
    std::mt19937               rng(175);
    int                        n_rollbacks = 0, n_refused = 0, n_coupled = 0, n_ops = 0;
    for (int trial = 0; trial < 8; ++trial) {
        Model            md;
        const uint32_t   n_seq = 1 + trial % 4;
        // Trials 0, 3 and 6 have no rollback depth, the others 1 to 3, so both kinds of memory
        // meet the same operations.
        const uint32_t   n_rs  = trial % 3 == 0 ? 0 : 1 + (uint32_t) (rng() % 3);
        auto             mem   = make(md, 512, n_seq, n_rs);
        std::vector<Hist> hist(n_seq);
        // Each token gets a new id, so a window that contains a removed token, or the same token
        // twice, gives a different sum.
        rodiv_token       next_id = 1;
        // All sequences are checked after each operation and not just the one it named, so an edit
        // that leaks into a neighbouring stream is found at once.
        auto check_all = [&](const char * what) {
            for (uint32_t s = 0; s < n_seq; ++s) {
                const std::string e = runtime_test::check_dsv4_seq(*mem, (rodiv_seq_id) s, hist[s]);
                ASSERT_TRUE(e.empty()) << "trial " << trial << " after " << what << ": " << e;
            }
        };
        // one long run first so the 128-token HCA windows complete
        {
            std::vector<HarnessToken> t;
            // 140 positions complete the first 128-token window at position 127 and leave 12
            // tokens in the next one, so later operations also work on a partly filled window.
            for (rodiv_pos p = 0; p < 140; ++p) {
                t.push_back({ next_id, p, { 0 } });
                hist[0][p] = next_id++;
            }
            ASSERT_EQ(runtime_test::decode_dsv4(*mem, t, 1 + rng() % 9), 0);
            check_all("prefix");
        }
        for (int step = 0; step < 30; ++step, ++n_ops) {
            const uint32_t     op = rng() % 10;
            const rodiv_seq_id s  = (rodiv_seq_id) (rng() % n_seq);
            // An empty sequence gives -1, so m + 1 is the position to continue at in either case.
            const rodiv_pos    m  = hist[s].empty() ? -1 : hist[s].rbegin()->first;
            if (op < 5) {
                // equal histories may share their tokens
                std::vector<rodiv_seq_id> group = { s };
                // Only op 0 looks for partners, so about one decode in five may be coupled.
                // Comparing whole histories also pairs sequences that are both empty.
                for (uint32_t o = 0; o < n_seq && op == 0; ++o) {
                    if ((rodiv_seq_id) o != s && hist[o] == hist[s]) {
                        group.push_back((rodiv_seq_id) o);
                    }
                }
                n_coupled += group.size() > 1;
                const uint32_t            n = 1 + rng() % 12;
                std::vector<HarnessToken> t;
                for (uint32_t i = 0; i < n; ++i) {
                    // All members of the group end at the same position, so one position suits
                    // every one of them and they stay equal afterwards.
                    t.push_back({ next_id, m + 1 + (rodiv_pos) i, group });
                    for (rodiv_seq_id g : group) {
                        hist[g][m + 1 + (rodiv_pos) i] = next_id;
                    }
                    ++next_id;
                }
                ASSERT_EQ(runtime_test::decode_dsv4(*mem, t, 1 + rng() % 9), 0) << "trial " << trial;
                check_all("decode");
            } else if (op < 8 && m > 0) {
                // k goes up to n_rs + 2, past the permitted depth, so refusals occur in trials
                // with and without a rollback depth.
                const rodiv_pos k    = 1 + (rodiv_pos) (rng() % (n_rs + 2));
                // With m = 9 and k = 3 the removal starts at 7 and takes 7, 8 and 9. The lower
                // limit of 1 keeps it from becoming a full removal, which follows other rules and
                // has its own branch.
                const rodiv_pos p0   = std::max<rodiv_pos>(1, m - k + 1);
                const auto      pre  = runtime_test::dump_dsv4(*mem);
                // Either answer is accepted, since earlier removals may have used up part of the
                // depth. What counts is that the stores match the answer.
                const bool      ok   = mem->seq_rm(s, p0, -1);
                if (ok) {
                    ++n_rollbacks;
                    hist[s].erase(hist[s].lower_bound(p0), hist[s].end());
                } else {
                    ++n_refused;
                    ASSERT_TRUE(runtime_test::dump_dsv4(*mem) == pre) << "refused removal changed the memory";
                }
                check_all("removal");
            } else if (op == 8 && n_seq > 1) {
                // The offset is between 1 and n_seq - 1, so the target is never the source: with
                // three sequences and s = 2 it is 0 or 1.
                const rodiv_seq_id d = (rodiv_seq_id) ((s + 1 + rng() % (n_seq - 1)) % n_seq);
                // a copy takes the source's live window: only a source without a pending rollback
                if (mem->get_rs_idx()[s] == 0) {
                    mem->seq_cp(s, d, -1, -1);
                    // The copy is queued, so the update has to run before the check; otherwise the
                    // target's windows would still hold their old sums.
                    runtime_test::update_dsv4(*mem, lctx.handle());
                    hist[d] = hist[s];
                    check_all("copy");
                }
            } else if (op == 9) {
                // Half of these steps clear everything and half remove one sequence in full, which
                // works at any depth and after a pending rollback.
                if (rng() % 2) {
                    mem->clear(true);
                    for (auto & h : hist) {
                        h.clear();
                    }
                } else {
                    ASSERT_TRUE(mem->seq_rm(s, 0, -1));
                    hist[s].clear();
                }
                check_all("clear");
            }
        }
    }
    // the histories exercised what they are meant to
    EXPECT_GT(n_rollbacks, 6);
    EXPECT_GT(n_refused, 6);
    EXPECT_GT(n_coupled, 2);
    EXPECT_GT(n_ops, 200);
}

// Section sizes of the stub (one stream written), worked out by hand: K
// rows of 32 B (CSA, HCA) and 16 B (indexer); window rows of 64 B (CSA,
// 8 rows), 32 B (HCA, 128 rows) and 32 B (indexer, 8 rows); two CSA and
// indexer layers, one HCA layer.
size_t k_sections(uint32_t csa_rows, uint32_t hca_rows) {
    return (16 + 2 * (32 + csa_rows * 32)) + (16 + 1 * (32 + hca_rows * 32)) + (16 + 2 * (32 + csa_rows * 16));
}
// The sums are 2192 + 8276 + 1168 = 11636 bytes. Windows are saved at full size however many
// tokens they hold, so this is a constant, and it holds for one written stream only.
constexpr size_t STATE_SECTIONS = (24 + 2 * (4 + 2 * (28 + 8 * 64))) + (24 + 1 * (4 + 2 * (28 + 128 * 32))) +
                                  (24 + 2 * (4 + 2 * (28 + 8 * 32)));

TEST(Dsv4State, SectionSizes) {
    // Only complete windows are saved as rows: 11 tokens give 11 / 4 = 2, and 200 tokens give 50
    // rows at ratio 4 and one at ratio 128. Saving the unused sequence 1 still writes the
    // sections, with no rows.
    struct Case {
        const char * name;
        rodiv_pos    n_tok;  // tokens of sequence 0
        rodiv_seq_id saved;
        uint32_t     csa_rows, hca_rows;
    };
    const Case cases[] = {
        { "no raw tokens", 11, 1, 0, 0 },
        { "ratio 4 at pos 10", 11, 0, 2, 0 },
        { "ratio 128 at 200 tokens", 200, 0, 50, 1 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Model md;
        auto  mem = make(md, 256, 2, 0);
        ASSERT_EQ(runtime_test::decode_dsv4(*mem, run(0, c.n_tok, { 0 }), 9), 0);
        const auto   full    = save(*mem, c.saved, 0);
        const auto   partial = save(*mem, c.saved, 1);
        const size_t k       = k_sections(c.csa_rows, c.hca_rows);
        // Checked first because the subtraction below is unsigned and would wrap around for a
        // shorter state.
        ASSERT_GT(full.size(), k + STATE_SECTIONS);
        // The offset is counted from the end, so the test does not depend on the size of the raw
        // cache's part in front.
        const size_t at = full.size() - k - STATE_SECTIONS;
        EXPECT_EQ(u32_at(full, 0), 0x34565344u);
        EXPECT_EQ(u32_at(full, 8), 0u);
        EXPECT_EQ(u32_at(partial, 8), 1u);
        EXPECT_EQ(u32_at(full, at), 2u);  // CSA section: version, rows, streams, layers
        EXPECT_EQ(u32_at(full, at + 4), c.csa_rows);
        EXPECT_EQ(u32_at(full, at + 8), 1u);
        EXPECT_EQ(u32_at(full, at + 12), 2u);
        // Skips the CSA section: with 2 rows that is 16 + 2 x (32 + 64) = 208 bytes.
        const size_t hca_at = at + 16 + 2 * (32 + c.csa_rows * 32);
        EXPECT_EQ(u32_at(full, hca_at + 4), c.hca_rows);
        // the partial state ends in the same window sections
        const size_t win = partial.size() - STATE_SECTIONS;
        EXPECT_EQ(u32_at(partial, win), 1u);
        EXPECT_EQ(u32_at(partial, win + 4), 4u);
        EXPECT_EQ(u32_at(partial, win + 8), 8u);
    }
}

TEST(Dsv4State, RoundTripsAreByteIdentical) {
    Model md;
    for (uint32_t flags : { 0u, 1u }) {
        for (rodiv_seq_id seq : { -1, 0, 1 }) {
            SCOPED_TRACE("flags " + std::to_string(flags) + " seq " + std::to_string(seq));
            auto a = make(md, 256, 2, 2);
            ASSERT_EQ(runtime_test::decode_dsv4(*a, run(0, 23, { 0 }), 5), 0);
            // Sequence 1 has another length and other ids, so a mix-up of the two streams would
            // change the saved bytes.
            ASSERT_EQ(runtime_test::decode_dsv4(*a, run(0, 9, { 1 }, 100), 4), 0);
            const auto first = save(*a, seq, flags);
            auto       b     = make(md, 256, 2, 2);
            load(*b, first, seq, flags);
            // Saving the restored memory again compares everything the format carries, without
            // looking into the single stores.
            EXPECT_EQ(save(*b, seq, flags), first);
            if (flags == 0) {
                EXPECT_TRUE(b->get_mirrors_dirty());
            }
        }
    }
}

TEST(Dsv4State, PendingRollbackIsSavedFromItsSlot) {
    Model md;
    auto  a = make(md, 256, 4, 3);
    ASSERT_EQ(runtime_test::decode_dsv4(*a, run(0, 10, { 1 }), 9), 0);
    // Positions 7, 8 and 9 go, which uses the whole depth of 3. The window as it was before them
    // is now in slot 3, while slot 0 still includes the removed tokens.
    ASSERT_TRUE(a->seq_rm(1, 7, -1));
    ASSERT_EQ(a->get_rs_idx()[1], 3u);
    const auto bytes = save(*a, 1, 0);
    auto       b     = make(md, 256, 4, 3);
    load(*b, bytes, 2, 0);
    for (auto [x, y] : { std::pair{ a->get_csa_state(), b->get_csa_state() },
                         std::pair{ a->get_lid_state(), b->get_lid_state() } }) {
        const dade_tensor * ta = x->get_layers()[0].kv;
        const dade_tensor * tb = y->get_layers()[0].kv;
        std::vector<uint8_t> sa(ta->nb[2]), sb(tb->nb[2]);
        // Slots follow each other in blocks of four streams, so the offset is 1 + 3 x 4 = 13
        // slices. A restore puts the window into slot 0, where nothing is pending.
        dade_backend_tensor_get(ta, sa.data(), 13 * ta->nb[2], sa.size());  // stream 1 + slot 3 x 4 streams
        dade_backend_tensor_get(tb, sb.data(), 2 * tb->nb[2], sb.size());   // stream 2, slot 0
        EXPECT_EQ(sa, sb);
        // Without this the comparison would also pass if both windows were empty.
        EXPECT_NE(sa, std::vector<uint8_t>(sa.size(), 0));
    }
    EXPECT_EQ(b->seq_pos_max(2), 6);
    EXPECT_EQ(b->get_rs_idx()[2], 0u);
}

TEST(Dsv4State, CraftedSectionsAreRefused) {
    Model md;
    auto  a = make(md, 256, 2, 0);
    ASSERT_EQ(runtime_test::decode_dsv4(*a, run(0, 11, { 0 }), 9), 0);
    ASSERT_EQ(runtime_test::decode_dsv4(*a, run(0, 5, { 1 }, 50), 9), 0);
    const auto seq0 = save(*a, 0, 0);

    // the flags are checked before the raw cache is touched
    {
        const auto before = runtime_test::dump_dsv4(*a);
        // A partial state is offered to a full read. The unchanged dump shows that the mismatch is
        // found before anything is cleared.
        EXPECT_EQ(rodiv_test::thrown_text([&] { load(*a, save(*a, 0, 1), 0, 0); }), "DSV4 state flags mismatch");
        EXPECT_TRUE(runtime_test::dump_dsv4(*a) == before);
    }
    // Each case replaces one 32-bit word of a valid state. log is null where the error text alone
    // is checked.
    struct Case {
        const char * name;
        size_t       off;  // from the CSA K section
        uint32_t     value;
        const char * text;
        const char * log;
    };
    // Sequence 0 has 11 tokens and so two CSA rows and no HCA row; the offsets in the cases depend
    // on these counts.
    const size_t at = seq0.size() - k_sections(2, 0) - STATE_SECTIONS;
    const Case   cases[] = {
        { "version 1 with fewer rows", 0, 1, "DSV4 K-cache state size mismatch", "kv size ref 2 kv 256" },
        { "two streams in a sequence state", 8, 2, "DSV4 sequence state stream count mismatch", nullptr },
        { "K section of another version", 0, 3, "DSV4 K-cache state version mismatch", nullptr },
        { "window rows differ", k_sections(2, 0) + 8, 4, "DSV4 compressor state metadata mismatch", nullptr },
        { "window streams", k_sections(2, 0) + 16, 2, "DSV4 sequence state stream count mismatch", nullptr },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = seq0;
        std::memcpy(bytes.data() + at + c.off, &c.value, 4);
        auto                        b = make(md, 256, 2, 0);
        // Both sequences are filled with ids that the saved state does not have, so leftovers of
        // the old contents and damage to sequence 1 can both be recognised.
        ASSERT_EQ(runtime_test::decode_dsv4(*b, run(0, 9, { 0 }, 300), 9), 0);
        ASSERT_EQ(runtime_test::decode_dsv4(*b, run(0, 9, { 1 }, 400), 9), 0);
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(rodiv_test::thrown_text([&] { load(*b, bytes, 0, 0); }), c.text);
        if (c.log) {
            EXPECT_TRUE(logged(log, c.log));
        }
        // a failed read leaves the sequence empty in every store, the others as they were
        EXPECT_EQ(b->seq_pos_max(0), -1);
        EXPECT_EQ(b->seq_pos_max(1), 8);
        // The empty history also requires empty windows, which the position query above does not
        // show.
        EXPECT_TRUE(runtime_test::check_dsv4_seq(*b, 0, {}).empty());
        // The lambda is called on the spot and rebuilds what was decoded into sequence 1: ids 400
        // to 408 at positions 0 to 8.
        EXPECT_TRUE(runtime_test::check_dsv4_seq(*b, 1, [] {
                        std::map<rodiv_pos, rodiv_token> h;
                        for (rodiv_pos p = 0; p < 9; ++p) {
                            h[p] = 400 + p;
                        }
                        return h;
                    }()).empty());
    }

    // whole-memory sections must carry every stream
    {
        auto one = make(md, 256, 1, 0);
        ASSERT_EQ(runtime_test::decode_dsv4(*one, run(0, 5, { 0 }), 9), 0);
        const auto whole1 = save(*one, -1, 1);
        // The tail starts at the CSA window section, which is handed straight to that state's own
        // reader. The memory it comes from has one stream and the reading one has two, so a whole
        // restore would leave a stream unset.
        rodiv_test::MemReader r(std::vector<uint8_t>(whole1.end() - STATE_SECTIONS, whole1.end()));
        EXPECT_EQ(rodiv_test::thrown_text([&] { a->get_csa_state()->state_read(r, -1); }),
                  "DSV4 full state stream count mismatch");
    }
    auto bad = seq0;
    // Flipping one bit changes the first word whatever its value is.
    bad[0] ^= 1;
    EXPECT_EQ(rodiv_test::thrown_text([&] { load(*a, bad, 0, 0); }), "DSV4 state magic mismatch");
}

// The kit's DeepSeek-V4.1 row over two fake devices that compute through
// the CPU kernels, layers 0-3 on ZGPU and 4-5 on AGPU: layers 4 and 5 read
// the compressed rows of layer 3 through a mirror on their own device,
// which the graph that pools a row must fill before they read it. The
// rows of a prompt and single steps equal those of the model on the CPU.
TEST(Dsv4Memory, ASourcesRowsReachItsReaderOnAnotherDevice) {
    const gguf_test_files::TinyModel m   = gguf_test_files::tiny_arch_row("deepseek41");
    rodiv_test::TwoDeviceModel       two = rodiv_test::load_on_two_fake_devices("DSV41RUN", &m, true, { 1, 1 });
    ASSERT_NE(two.model, nullptr);
    ASSERT_STREQ(dade_backend_dev_name(two.model->dev_layer(3)), "ZGPU");
    ASSERT_STREQ(dade_backend_dev_name(two.model->dev_layer(4)), "AGPU");
    ASSERT_EQ(two.model->hparams.dsv41_kv_src[4], 3);

    const std::string dir = gguf_test::make_temp_dir();
    ASSERT_TRUE(gguf_test_files::write_tiny_model(dir + "/m.gguf", m));
    rodiv_model_params mp = rodiv_model_default_params();
    // The list consists of its terminating null alone, so no device is offered and the reference
    // model stays on the CPU.
    static dade_backend_dev_t cpu_only[1] = { nullptr };
    mp.devices                            = cpu_only;
    rodiv_test::ModelPtr cpu(rodiv_model_load_from_file((dir + "/m.gguf").c_str(), mp));
    // The directory is removed before the assertion, so a failed load does not leave it behind.
    gguf_test_files::remove_dir(dir);
    ASSERT_NE(cpu, nullptr);

    // The first call is a prompt of nine tokens, and the others add one token each. The single
    // steps need rows that earlier calls pooled as well as new ones, so the mirror has to stay
    // filled from call to call.
    const std::vector<std::vector<int>> calls = { { 1, 5, 9, 13, 17, 21, 25, 29, 2 }, { 3 }, { 7 }, { 11 }, { 4 } };
    rodiv_test::CtxPtr on_two(rodiv_init_from_model(two.model.get(), rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, 1)));
    rodiv_test::CtxPtr on_cpu(rodiv_init_from_model(cpu.get(), rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, 1)));
    ASSERT_NE(on_two, nullptr);
    ASSERT_NE(on_cpu, nullptr);
    // The cast confirms that this model really gets the compressed memory; the mirror checks below
    // would have no object otherwise.
    const auto * mem = dynamic_cast<const rodiv_kv_cache_dsv4 *>(rodiv_get_memory(on_two.get()));
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mem->get_comp_read_layer(4), 4);
    EXPECT_EQ(mem->get_comp_src_layer(4), 3);
    // Both contexts have the same settings and calls, so only the placement of the layers differs.
    // A mirror that is filled too late would give layers 4 and 5 old rows and move the results
    // beyond the tolerance.
    rodiv_test::expect_rows_near(rodiv_test::run_calls(on_two.get(), calls), rodiv_test::run_calls(on_cpu.get(), calls),
                                 1e-5, "two devices");
}

}  // namespace

}  // namespace test_rodiv_kv_dsv4
