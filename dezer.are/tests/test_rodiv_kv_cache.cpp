// The key/value cache built over a hand-set model: construction (streams,
// layer filter, reuse and sharing, latent attention, buffers and their log
// lines), the rotation block sizes and matrices (checked by H·H = I and
// entries ±1/sqrt(n)), the sequence operations and the trial placement,
// each against the documented worked examples.
#include "rodiv-kv-cache.h"
#include "rodiv-model.h"
#include "rodiv-vocab.h"
#include "models/rodiv.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_devices.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace test_rodiv_kv_cache {

namespace {

using rodiv_test::UbatchBuilder;

// A model with n_layer plain attention layers of 2 KV heads of size head.
struct Model {
    // Filled by hand, with no file loaded. The cache keeps reading these hparams after it is
    // built: the Aborts test changes rope_type later and the cache sees it. A Model must therefore
    // outlive the caches made from it.
    rodiv_model_rodiv m;
    // With the defaults, a K or V row is 2 heads of 64 = 128 values, the width that the shape and
    // byte-count tests rely on.
    explicit Model(uint32_t n_layer = 4, uint32_t head = 64) : m(rodiv_model_default_params()) {
        m.hparams.n_layer_all   = n_layer;
        // The plain and the _swa head sizes must agree for the cache to see one common size.
        // SwitchesDisableIt breaks that on purpose by changing the _swa one alone.
        m.hparams.n_embd_head_k = m.hparams.n_embd_head_k_swa = head;
        m.hparams.n_embd_head_v = m.hparams.n_embd_head_v_swa = head;
        for (uint32_t il = 0; il < n_layer; ++il) {
            m.hparams.n_head_kv_arr[il] = 2;
        }
        m.layers.resize(n_layer);
    }
};

// The defaults give one unified stream of 16 f16 cells for 4 sequences, with no window and no
// source cache. A test changes just the fields it is about. The three callbacks start out empty,
// which means no filtering, reuse or sharing.
struct CacheOpts {
    dade_type      type_k   = DADE_TYPE_F16;
    dade_type      type_v   = DADE_TYPE_F16;
    bool           unified  = true;
    uint32_t       kv_size  = 16;
    uint32_t       n_seq    = 4;
    uint32_t       n_swa    = 0;
    rodiv_swa_type swa_type = RODIV_SWA_TYPE_NONE;
    rodiv_memory_i * other  = nullptr;
    rodiv_kv_cache::layer_filter_cb filter;
    rodiv_kv_cache::layer_reuse_cb  reuse;
    rodiv_kv_cache::layer_share_cb  share;
    bool no_alloc = false;
    bool v_trans  = false;
};

// Maps the options onto the long positional constructor. The bare false after v_trans is the
// offload flag, so these caches stay in CPU buffers; a test that needs offload calls the
// constructor itself.
std::unique_ptr<rodiv_kv_cache> make_cache(const Model & md, const CacheOpts & o) {
    return std::make_unique<rodiv_kv_cache>(md.m, o.no_alloc, md.m.hparams, o.type_k, o.type_v, o.v_trans, false,
                                            o.unified, o.kv_size, o.n_seq, o.n_swa, o.swa_type, o.other, o.filter,
                                            o.reuse, o.share);
}

// Places a micro-batch for real (trial, then apply).
void place(rodiv_kv_cache & kv, const rodiv_ubatch & ub) {
    // find_slot only searches; the cells change in apply_ubatch, which needs the same micro-batch
    // the slot was found for.
    auto slot = kv.find_slot(ub);
    // A failed ASSERT returns from this helper, not from the calling test, so the caller's later
    // expectations still run and may fail as a consequence.
    ASSERT_FALSE(slot.empty());
    kv.apply_ubatch(slot, ub);
}

// Lists the position of each cell in cell order, for the stream that sequence s maps to. An empty
// cell reads as -1, so one comparison checks both where tokens sit and which cells are free.
std::vector<rodiv_pos> positions(const rodiv_kv_cache & kv, rodiv_seq_id s = 0) {
    const auto & c = kv.get_cells(s);
    std::vector<rodiv_pos> res;
    for (uint32_t i = 0; i < c.size(); ++i) {
        res.push_back(c.pos_get(i));
    }
    return res;
}

// -- construction --

TEST(KvCache, StreamsAndSeqToStream) {
    Model md;
    CacheOpts o;
    auto unified = make_cache(md, o);
    EXPECT_EQ(unified->get_n_stream(), 1u);
    // A unified cache sends ids far beyond its n_seq of 4 to stream 0 as well.
    for (int s : { 0, 100, 255 }) {
        EXPECT_EQ(unified->get_stream(s), 0u);
    }
    // Without unification each sequence gets a stream of its own. kv_size is counted per stream:
    // the 16 cells are not divided among the 4 sequences.
    o.unified = false;
    auto split = make_cache(md, o);
    EXPECT_EQ(split->get_n_stream(), 4u);
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(split->get_stream(s), (uint32_t) s);
        EXPECT_EQ(split->get_cells(s).size(), 16u);
    }
    // K is [n_embd_k_gqa, kv_size, n_stream]; the stream views step by nb[2].
    const auto & l = split->get_layers()[0];
    EXPECT_EQ(l.k->ne[0], 128);
    EXPECT_EQ(l.k->ne[1], 16);
    EXPECT_EQ(l.k->ne[2], 4);
    ASSERT_EQ(l.k_streams.size(), 4u);
    // A stream takes 128 values * 2 bytes * 16 cells = 4096 bytes, so stream 3 starts 12288 bytes
    // into the layer's tensor.
    EXPECT_EQ((char *) l.k_streams[3]->data - (char *) l.k->data, (ptrdiff_t) (3 * l.k->nb[2]));
    EXPECT_STREQ(l.k->name, "cache_k_l0");
    EXPECT_STREQ(l.v->name, "cache_v_l0");
}

// Layers 0-2 on a device named "ZGPU", layer 3 on "AGPU": the cache
// keeps one context per buffer type, ordered by name, not by layer.
TEST(KvCache, OffloadOneBufferPerDeviceInNameOrder) {
    // This model is really loaded, on two fake devices. devs[0] is the one named ZGPU and devs[1]
    // the one named AGPU, as the buffer-type checks at the end rely on.
    rodiv_test::TwoDeviceModel two  = rodiv_test::load_on_two_fake_devices("KVFAKE");
    dade_backend_dev_t *       devs = two.devs;
    rodiv_test::ModelPtr &     model = two.model;
    ASSERT_NE(model, nullptr);
    ASSERT_STREQ(dade_backend_dev_name(model->dev_layer(0)), "ZGPU");
    ASSERT_STREQ(dade_backend_dev_name(model->dev_layer(3)), "AGPU");

    // The capture must exist before the cache, because the lines under test are written by the
    // constructor.
    rodiv_test::RodivLogCapture log;
    // Built directly because make_cache fixes the offload flag, the second true from the left here
    // once the types are passed, at false.
    rodiv_kv_cache kv(*model, false, model->hparams, DADE_TYPE_F16, DADE_TYPE_F16, false, true, true, 32, 1, 0,
                      RODIV_SWA_TYPE_NONE, nullptr, nullptr, nullptr);
    // Collects the text in front of " KV buffer" from each buffer line, in the order logged.
    // Comparing the whole vector checks both the number of buffers and their order.
    std::vector<std::string> bufs;
    for (const auto & [level, line] : log.lines) {
        if (line.find("KV buffer size") != std::string::npos) {
            bufs.push_back(line.substr(0, line.find(" KV buffer")));
        }
    }
    EXPECT_EQ(bufs, (std::vector<std::string>{ "rodiv_kv_cache:       AGPU", "rodiv_kv_cache:       ZGPU" }));
    EXPECT_NE(log.text().find("rodiv_kv_cache: layer   3: dev = AGPU\n"), std::string::npos);
    auto bd = kv.memory_breakdown();
    EXPECT_EQ(bd.size(), 2u);
    // The breakdown is keyed by buffer type, so a device shows up once however many layers it
    // holds.
    EXPECT_EQ(bd.count(dade_backend_dev_buffer_type(devs[0])), 1u);
    EXPECT_EQ(dade_backend_buffer_get_type(kv.get_k_storage(3)->buffer), dade_backend_dev_buffer_type(devs[1]));
}

TEST(KvCacheDeathTest, BadStreamCountAndSeqIdAbort) {
    rodiv_test::configure_death_tests();
    Model md;
    CacheOpts o;
    o.unified = false;
    auto kv   = make_cache(md, o);
    // Four split streams cover ids 0-3, so 4 is the first id outside the table. Unlike the unified
    // case above, such an id is not folded into stream 0.
    EXPECT_DEATH(kv->get_cells(4), rodiv_test::re_literal("DADE_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size()) failed"));
    // Layer 2 asks to reuse layer 9 of a four-layer model. No such layer was ever entered in the
    // map, and construction must stop rather than leave layer 2 without storage.
    o.reuse = [](int32_t il) { return il == 2 ? 9 : -1; };
    EXPECT_DEATH(make_cache(md, o), rodiv_test::re_literal("DADE_ASSERT(map_layer_ids.find(il_reuse) != map_layer_ids.end()) failed"));
}

TEST(KvCache, FilterReuseAndLogLines) {
    Model md(6);
    CacheOpts o;
    // Layer 5 is both filtered out here and given a reuse target below. The filter wins: the layer
    // gets no entry, and asking for its storage throws.
    o.filter = [](int32_t il) { return il != 5; };
    o.reuse  = [](int32_t il) { return il == 5 ? 3 : il == 4 ? 1 : -1; };
    rodiv_test::RodivLogCapture log;
    auto kv = make_cache(md, o);
    // Reuse redirects the lookup for layer 4 but does not drop the layer. It stays in the list and
    // is counted in the sizes checked further down.
    EXPECT_EQ(kv->get_layer_ids(), (std::vector<int32_t>{ 0, 1, 2, 3, 4 }));
    EXPECT_EQ(kv->get_k_storage(4), kv->get_k_storage(1));  // reused
    EXPECT_THROW(kv->get_k_storage(5), std::out_of_range);
    const std::string text = log.text();
    // Two separate passes report the filtered layer, the second with a dash before the word layer.
    // Neither text contains the other, so both lines have to be present.
    EXPECT_NE(text.find("rodiv_kv_cache: layer   5: filtered\n"), std::string::npos);
    EXPECT_NE(text.find("rodiv_kv_cache: - layer   5: filtered\n"), std::string::npos);
    EXPECT_NE(text.find("rodiv_kv_cache: - layer   4: reuse layer 1, is_swa = 0\n"), std::string::npos);
    EXPECT_NE(text.find("rodiv_kv_cache: - layer   0: no reuse\n"), std::string::npos);
    EXPECT_NE(text.find("rodiv_kv_cache:        CPU KV buffer size =     0.04 MiB\n"), std::string::npos) << text;
    // K is 5 layers * 128 values * 16 cells * 2 bytes = 20480 bytes, which prints as 0.02 MiB. K
    // and V together are 40960 bytes, or 0.04. In "4/1 seqs" the first number is the sequence
    // count and the second the stream count.
    EXPECT_NE(text.find("rodiv_kv_cache: size =    0.04 MiB (    16 cells,   5 layers,  4/1 seqs), K (f16):    0.02 MiB, V (f16):    0.02 MiB\n"),
              std::string::npos) << text;
    // One buffer on the CPU type holds every layer; the breakdown counts it.
    auto bd = kv->memory_breakdown();
    ASSERT_EQ(bd.size(), 1u);
    EXPECT_EQ(bd.begin()->second, kv->total_size());
    EXPECT_EQ(kv->size_k_bytes(), 5u * 128 * 16 * 2);
}

TEST(KvCache, LatentAttentionHasNoV) {
    Model md(2);
    // Setting both lengths to non-zero values is what switches the cache to latent attention.
    md.m.hparams.key_length_mla = md.m.hparams.value_length_mla = 64;
    rodiv_test::RodivLogCapture log;
    auto kv = make_cache(md, {});
    for (const auto & l : kv->get_layers()) {
        // V is null, yet v_streams still has its entry for stream 0. Code walking the streams has
        // to test the pointer, not the size of the vector.
        EXPECT_EQ(l.v, nullptr);
        EXPECT_EQ(l.v_streams[0], nullptr);
    }
    EXPECT_EQ(kv->size_v_bytes(), 0u);
    // The summary line keeps its V column and prints the requested type with a size of zero.
    EXPECT_NE(log.text().find("V (f16):    0.00 MiB"), std::string::npos);
    // No layer has a V tensor to take the type from, so the query throws instead of answering with
    // the type that was asked for.
    EXPECT_THROW(kv->type_v(), std::runtime_error);
}

TEST(KvCache, VariableVWidthPadsTransposedV) {
    Model md(3);
    // Layer 1 gets 4 KV heads, so its V row is 4 * 64 = 256 values while layers 0 and 2 need 128.
    md.m.hparams.n_head_kv_arr[1] = 4;
    CacheOpts o;
    o.v_trans = true;
    rodiv_test::RodivLogCapture log;
    auto kv = make_cache(md, o);
    for (const auto & l : kv->get_layers()) {
        // With V transposed, the narrower layers are padded to the widest row as well.
        EXPECT_EQ(l.v->ne[0], 256);
    }
    const std::string line = "rodiv_kv_cache: the V embeddings have different sizes across layers and FA is not enabled - padding V cache to 256\n";
    const std::string text = log.text();
    EXPECT_NE(text.find(line), std::string::npos);
    // The first and the last match coincide, so the message appears once per cache and not once
    // per layer.
    EXPECT_EQ(text.find(line), text.rfind(line));
}

TEST(KvCache, SharedSourceKeepsItsCells) {
    Model md;
    CacheOpts o;
    o.kv_size = 16;
    auto src  = make_cache(md, o);
    // Positions 0-4 go into the source before the view exists, giving the view something it could
    // wrongly disturb.
    place(*src, UbatchBuilder().range(0, 5).build());

    o.other   = src.get();
    // The view asks for 64 cells, but it uses the source's cells and must take over the source's
    // size of 16.
    o.kv_size = 64;
    // Layer 1 of the view points at layer 0 of the source; -1 means a layer has no share target.
    o.share   = [](int32_t il) { return il == 1 ? 0 : -1; };
    rodiv_test::RodivLogCapture log;
    auto kv = make_cache(md, o);
    EXPECT_NE(log.text().find("rodiv_kv_cache: kv_size = 64 overridden to 16 to match the shared source cache\n"),
              std::string::npos);
    EXPECT_EQ(kv->get_size(), 16u);
    // Building and clearing the view leave the source's sequences alone.
    EXPECT_EQ(src->seq_pos_max(0), 4);
    kv->clear(false);
    EXPECT_EQ(src->seq_pos_max(0), 4);
    // The view reads the source's cells, so after its own clear it still reports the maximum
    // position 4.
    EXPECT_EQ(kv->seq_pos_max(0), 4);
    // Removal through a view reports success and removes nothing, so a caller cannot tell from the
    // result that the sequence is still there.
    EXPECT_TRUE(kv->seq_rm(0, -1, -1));
    EXPECT_EQ(src->seq_pos_max(0), 4);
    EXPECT_EQ(kv->get_k_storage(1), src->get_k_storage(0));
    // Placement over a view writes nothing.
    kv->apply_ubatch(kv->find_slot(UbatchBuilder().add(5).build()), UbatchBuilder().add(5).build());
    EXPECT_EQ(src->seq_pos_max(0), 4);

    // Another stream count, or a share target the source lacks, is refused.
    CacheOpts bad = o;
    // The source has one stream, while four split sequences would need four. The copied options
    // still carry the source and the share callback.
    bad.unified = false;
    EXPECT_THROW(make_cache(md, bad), std::runtime_error);
    bad         = o;
    // The source has layers 0-3, so 17 has no storage to point at.
    bad.share   = [](int32_t) { return 17; };
    EXPECT_THROW(make_cache(md, bad), std::runtime_error);
}

TEST(KvCache, ChunkedWindowOfZeroIsRefused) {
    Model md;
    CacheOpts o;
    // n_swa stays at its default of 0. A chunked window compares positions with the start of a
    // chunk of n_swa positions, and a chunk of length 0 has no start.
    o.swa_type = RODIV_SWA_TYPE_CHUNKED;
    EXPECT_THROW(make_cache(md, o), std::runtime_error);
}

// The tensors of a cache's saved state: none while no cell is occupied,
// then the per-stream K and V views of every layer, each once (several cell
// ranges of one view are one tensor), all in the cache's one buffer.
TEST(KvCache, MemoryListsFollowTheOccupiedCells) {
    Model md(2);
    auto  kv = make_cache(md, {});
    // The tensors exist from construction on, but with no occupied cell there is no state to save
    // and both lists are empty.
    EXPECT_TRUE(rodiv_memory_get_tensors(kv.get()).empty());
    EXPECT_TRUE(rodiv_memory_get_buffers(kv.get()).empty());

    place(*kv, UbatchBuilder().range(0, 3, { 0 }).build());
    place(*kv, UbatchBuilder().range(0, 2, { 1 }).build());
    // Cells 0-2 hold sequence 0 and cells 3-4 hold sequence 1. Removing position 1 empties cell 1
    // and leaves the ranges 0-0 and 2-4.
    kv->seq_rm(0, 1, 2);  // two cell ranges
    auto ts = rodiv_memory_get_tensors(kv.get());
    std::vector<dade_tensor *> want;
    for (const auto & l : kv->get_layers()) {
        want.push_back(l.k_streams[0]);
        want.push_back(l.v_streams[0]);
    }
    // Both lists are sorted by address, so the test does not depend on the order in which the
    // tensors are reported. A tensor listed twice would still fail the comparison.
    std::sort(ts.begin(), ts.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ts, want);
    const auto bufs = rodiv_memory_get_buffers(kv.get());
    ASSERT_EQ(bufs.size(), 1u);
    EXPECT_EQ(bufs[0], kv->get_layers()[0].k->buffer);
}

// -- rotation --

TEST(KvCacheRotation, BlockSizes) {
    struct Case {
        const char * name;
        uint32_t     head;
        dade_type    type;
        uint32_t     n_rot_k, n_rot_v;
    };
    // The K block is the largest power of two that divides the head: 192 = 3 * 64 and 576 = 9 * 64
    // both give 64. The V block is 64. Zero means no rotation, either because the type is not
    // quantized or because the head, like 96, is not a multiple of 64.
    const Case cases[] = {
        { "q8_0 128", 128, DADE_TYPE_Q8_0, 128, 64 }, { "q8_0 192", 192, DADE_TYPE_Q8_0, 64, 64 },
        { "q8_0 256", 256, DADE_TYPE_Q8_0, 256, 64 }, { "q8_0 576", 576, DADE_TYPE_Q8_0, 64, 64 },
        { "f16 128", 128, DADE_TYPE_F16, 0, 0 },      { "q8_0 96", 96, DADE_TYPE_Q8_0, 0, 0 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Model md(2, c.head);
        CacheOpts o;
        o.type_k = o.type_v = c.type;
        // The block sizes do not depend on the number of cells, so a small cache is enough.
        o.kv_size           = 4;
        rodiv_test::RodivLogCapture log;
        auto kv = make_cache(md, o);
        EXPECT_EQ(kv->get_n_rot_k(), c.n_rot_k);
        EXPECT_EQ(kv->get_n_rot_v(), c.n_rot_v);
        // The common head size is logged even when it leads to no rotation.
        EXPECT_NE(log.text().find("rodiv_kv_cache: n_rot_k = " + std::to_string(c.n_rot_k) + ", n_embd_head_k_all = " +
                                  std::to_string(c.head) + "\n"),
                  std::string::npos);
        for (const auto & l : kv->get_layers()) {
            // A layer carries a rotation tensor exactly when the block size is not zero.
            EXPECT_EQ(l.k_rot != nullptr, c.n_rot_k != 0);
            if (l.k_rot) {
                EXPECT_EQ(l.k_rot->ne[0], (int64_t) c.n_rot_k);
                EXPECT_EQ(std::string(l.k_rot->name), "cache_k_rot_l" + std::to_string(l.il));
                // The uploaded tensor holds the matrix.
                std::vector<float> got(c.n_rot_k * c.n_rot_k);
                // Read back through the backend call rather than through the data pointer, so the
                // check covers what was actually uploaded.
                dade_backend_tensor_get(l.k_rot, got.data(), 0, got.size() * sizeof(float));
                EXPECT_EQ(got, rodiv_kv_cache::hadamard(c.n_rot_k));
            }
        }
    }
}

// A model whose indexer keys take the Hadamard transform.
struct HdmdModel : rodiv_model_rodiv {
    HdmdModel() : rodiv_model_rodiv(rodiv_model_default_params()) {}
    // This override alone asks for K rotation. The caches below are f16, which would otherwise get
    // a block size of 0, as BlockSizes shows.
    bool lid_k_hdmd() const override { return true; }
};

// Mended: the indexer rule asks for K rotation whatever the head width; a
// head under 64, or one not a multiple of 64, used to ask for a matrix of
// 64 that was never built ("map::at"). The blocks are now the largest power
// of two dividing the head, and an odd head is refused by name.
TEST(KvCacheRotation, IndexerRotationFitsAnyEvenHead) {
    struct Case {
        // The expected block is the lowest set bit of the head: 6 is 110 in binary and gives 2, 48
        // is 110000 and gives 16, 96 gives 32. A power of two gives itself.
        uint32_t head, n_rot_k;
    } cases[] = { { 2, 2 }, { 6, 2 }, { 8, 8 }, { 32, 32 }, { 48, 16 }, { 96, 32 }, { 128, 128 }, { 192, 64 } };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.head);
        // Filled in by hand because Model wraps the plain model type, which does not have the
        // override.
        HdmdModel m;
        m.hparams.n_layer_all   = 2;
        m.hparams.n_embd_head_k = m.hparams.n_embd_head_k_swa = c.head;
        m.hparams.n_embd_head_v = m.hparams.n_embd_head_v_swa = c.head;
        m.hparams.indexer_head_size = c.head;
        m.hparams.n_head_kv_arr[0] = m.hparams.n_head_kv_arr[1] = 1;
        m.layers.resize(2);
        rodiv_kv_cache kv(m, false, m.hparams, DADE_TYPE_F16, DADE_TYPE_F16, true, false, true, 4, 1, 0,
                          RODIV_SWA_TYPE_NONE, nullptr, nullptr, nullptr);
        EXPECT_EQ(kv.get_n_rot_k(), c.n_rot_k);
        // The indexer rule concerns keys, so V is left without rotation here.
        EXPECT_EQ(kv.get_n_rot_v(), 0u);
        for (const auto & l : kv.get_layers()) {
            ASSERT_NE(l.k_rot, nullptr);
            ASSERT_EQ(l.k_rot->ne[0], (int64_t) c.n_rot_k);
            std::vector<float> got(c.n_rot_k * c.n_rot_k);
            dade_backend_tensor_get(l.k_rot, got.data(), 0, got.size() * sizeof(float));
            EXPECT_EQ(got, rodiv_kv_cache::hadamard(c.n_rot_k));
        }
    }
    // The largest power of two dividing 5 is 1, and a block of 1 would mix nothing, so the
    // constructor has to refuse it.
    HdmdModel m;
    m.hparams.n_layer_all   = 1;
    m.hparams.n_embd_head_k = m.hparams.n_embd_head_k_swa = 5;
    m.hparams.n_embd_head_v = m.hparams.n_embd_head_v_swa = 5;
    m.hparams.indexer_head_size = 5;
    m.hparams.n_head_kv_arr[0]  = 1;
    m.layers.resize(1);
    // Compares the entire message, so the wording and the reported head width are both fixed by
    // this test.
    EXPECT_EQ(rodiv_test::thrown_text([&] {
                  rodiv_kv_cache kv(m, false, m.hparams, DADE_TYPE_F16, DADE_TYPE_F16, true, false, true, 4, 1, 0,
                                    RODIV_SWA_TYPE_NONE, nullptr, nullptr, nullptr);
              }),
              "rodiv_kv_cache: the indexer key rotation needs an even head width, the cache has 5");
}

TEST(KvCacheRotation, SwitchesDisableIt) {
    Model md(2, 128);
    CacheOpts o;
    o.type_k = o.type_v = DADE_TYPE_Q8_0;
    {
        // The variable is read when a cache is constructed, so it has to be set before make_cache.
        // The 128-wide q8_0 head would otherwise rotate.
        setenv("RODIV_ATTN_ROT_DISABLE", "1", 1);
        rodiv_test::RodivLogCapture log;
        auto kv = make_cache(md, o);
        EXPECT_EQ(kv->get_n_rot_k(), 0u);
        EXPECT_NE(log.text().find("rodiv_kv_cache: attention rotation force disabled (RODIV_ATTN_ROT_DISABLE)\n"), std::string::npos);
        // The environment variable is still "1" at this point. The log must nevertheless name the
        // model's own switch as the reason.
        md.m.attn_rot = false;
        // A second capture while the first is still alive; the lines written for kv2 are looked
        // for in this one.
        rodiv_test::RodivLogCapture log2;
        auto kv2 = make_cache(md, o);
        EXPECT_NE(log2.text().find("rodiv_kv_cache: attention rotation force disabled (rodiv_model_set_attn_rot)\n"), std::string::npos);
        md.m.attn_rot = true;
        // The value "0" counts as not disabled, so with the model switch back on the block size
        // returns to 128. The value matters, not just the presence of the variable.
        setenv("RODIV_ATTN_ROT_DISABLE", "0", 1);
        EXPECT_EQ(make_cache(md, o)->get_n_rot_k(), 128u);
        // The environment belongs to the whole process. Left set, the variable could change the
        // rotation tests that run after this one.
        unsetenv("RODIV_ATTN_ROT_DISABLE");
    }
    // Mixed head sizes: no K rotation.
    md.m.hparams.n_embd_head_k_swa = 256;
    // Layer 1 becomes a window layer and takes the 256 head, while layer 0 keeps 128. One K block
    // size cannot be chosen for both.
    md.m.hparams.swa_layers[1]     = 1;
    EXPECT_EQ(make_cache(md, o)->get_n_rot_k(), 0u);
    // -1 reports that the layers have no common head size.
    EXPECT_EQ(make_cache(md, o)->get_n_embd_head_k_all(), -1);
}

TEST(KvCacheRotation, HadamardIsOrthonormal) {
    // The size 1 is the smallest case: a single entry of 1. The larger sizes include block sizes
    // used by the caches above.
    for (int64_t n : { 1, 2, 64, 128, 256 }) {
        const auto h = rodiv_kv_cache::hadamard(n);
        // Both 1/sqrt(n) and the entries are floats and are compared exactly, leaving just the
        // sign free.
        const float e = 1.0f / std::sqrt((float) n);
        for (int64_t r = 0; r < n; ++r) {
            for (int64_t c = 0; c < n; ++c) {
                ASSERT_EQ(std::fabs(h[r * n + c]), e);
                ASSERT_EQ(h[r * n + c], h[c * n + r]);
                double dot = 0;
                for (int64_t k = 0; k < n; ++k) {
                    // The sum is kept in double so that rounding over 256 terms stays well below
                    // the tolerance. A tolerance is needed at all because 1/sqrt(2), for example,
                    // is not exact in float.
                    dot += (double) h[r * n + k] * h[k * n + c];
                }
                ASSERT_NEAR(dot, r == c ? 1.0 : 0.0, 1e-5) << n << " " << r << " " << c;
            }
        }
    }
}

// -- sequence operations --

TEST(KvCacheSeq, RemoveCopyKeep) {
    Model md;
    CacheOpts o;
    auto kv = make_cache(md, o);
    place(*kv, UbatchBuilder().range(0, 6, { 0 }).build());           // cells 0-5
    place(*kv, UbatchBuilder().range(0, 4, { 1 }).build());           // cells 6-9
    // Within one stream a copy adds sequence 2 to the cells of sequence 0. No new cells are taken
    // and no data moves.
    kv->seq_cp(0, 2, -1, -1);
    EXPECT_EQ(kv->seq_pos_max(2), 5);
    // seq_rm of 0 keeps the cells it shares with 2.
    EXPECT_TRUE(kv->seq_rm(0, -1, -1));
    // -1 is the answer for a sequence that holds no cell.
    EXPECT_EQ(kv->seq_pos_max(0), -1);
    EXPECT_EQ(kv->seq_pos_max(2), 5);
    // The end of a range is exclusive, so 5 to 5 is empty: the call succeeds and position 5 stays.
    EXPECT_TRUE(kv->seq_rm(2, 5, 5));
    EXPECT_EQ(kv->seq_pos_max(2), 5);
    // An end of -1 means no upper limit. Sequence 0 is already gone, so cells 3-5 lose their last
    // holder and become empty.
    EXPECT_TRUE(kv->seq_rm(2, 3, -1));
    EXPECT_EQ(kv->get_head(0), 3u);  // lowered to the first emptied cell
    // A sequence id of -1 means whichever sequence holds the cell. Position 1 therefore goes from
    // cell 1 (sequence 2) and from cell 7 (sequence 1).
    EXPECT_TRUE(kv->seq_rm(-1, 1, 2));
    EXPECT_EQ(positions(*kv), (std::vector<rodiv_pos>{ 0, -1, 2, -1, -1, -1, 0, -1, 2, 3, -1, -1, -1, -1, -1, -1 }));
    // Cells 0 and 2 are held by sequence 2 alone, so keeping 1 empties them. The head moves down
    // to cell 0, so the next search starts at the freed space.
    kv->seq_keep(1);
    EXPECT_EQ(kv->seq_pos_max(2), -1);
    EXPECT_EQ(kv->get_head(0), 0u);
    EXPECT_EQ(kv->seq_pos_min(1), 0);
}

TEST(KvCacheSeq, AddAndDivide) {
    Model md;
    CacheOpts o;
    o.kv_size = 160;
    auto kv   = make_cache(md, o);
    place(*kv, UbatchBuilder().range(0, 150).build());
    // Puts the head just past the occupied cells, so that a later change of the head can be seen.
    kv->set_head(0, 150);
    kv->seq_add(0, 0, -1, 0);  // nothing, not even the head
    EXPECT_EQ(kv->get_head(0), 150u);
    // Positions 0-99 would become negative, so their cells are freed. Cell 100 goes from 100 to 0
    // and cell 149 from 149 to 49.
    kv->seq_add(0, 0, -1, -100);
    const auto & c = kv->get_cells(0);
    for (uint32_t i = 0; i < 100; ++i) {
        ASSERT_TRUE(c.is_empty(i));
    }
    EXPECT_EQ(kv->get_head(0), 0u);
    EXPECT_EQ(c.pos_get(100), 0);
    // The cell records the change of position as its shift, which is what the K-shift input later
    // hands to the graph.
    EXPECT_EQ(c.cell_shift(149), -100);

    auto kv2 = make_cache(md, o);
    place(*kv2, UbatchBuilder().range(0, 10).build());
    // Integer division by 2. Position 7 becomes 3 and its shift is 3 - 7 = -4; position 0 stays 0
    // with shift 0.
    kv2->seq_div(0, 0, -1, 2);
    const auto & c2 = kv2->get_cells(0);
    const int want_pos[]   = { 0, 0, 1, 1, 2, 2, 3, 3, 4, 4 };
    const int want_shift[] = { 0, -1, -1, -2, -2, -3, -3, -4, -4, -5 };
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(c2.pos_get(i), want_pos[i]);
        EXPECT_EQ(c2.cell_shift(i), want_shift[i]);
    }
    // A divisor of 0 or below is refused and changes nothing.
    kv2->seq_div(0, 0, -1, 0);
    kv2->seq_div(0, 0, -1, -3);
    EXPECT_EQ(c2.pos_get(9), 4);
}

TEST(KvCacheSeq, CrossStreamCopy) {
    Model md;
    CacheOpts o;
    o.unified = false;
    o.kv_size = 4096;
    o.n_seq   = 2;
    auto kv   = make_cache(md, o);
    // Stream 0 now has 48, 49 and 50 in cells 0-2. Stream 1 gets positions of its own below, which
    // the copy has to replace.
    place(*kv, UbatchBuilder().range(48, 51, { 0 }).build());
    place(*kv, UbatchBuilder().range(0, 2, { 1 }).build());
    kv->seq_add(0, 48, 49, 2);  // cell 0: 48 -> 50, shift +2
    // Sequences 0 and 1 live in different streams, so the copy covers a whole stream instead of
    // adding a sequence id to existing cells. It comes after seq_add to show that a shift not yet
    // applied travels with the cells.
    kv->seq_cp(0, 1, 0, -1);
    const auto & d = kv->get_cells(1);
    EXPECT_EQ(d.pos_get(0), 50);
    EXPECT_EQ(d.cell_shift(0), 2);
    EXPECT_TRUE(d.get_has_shift());
    EXPECT_EQ(d.pos_get(1), 49);
    // The copied cells belong to the destination sequence alone; the source's id does not come
    // along.
    EXPECT_FALSE(d.seq_has(0, 0));
    EXPECT_TRUE(d.seq_has(1, 1));
    // The cell records are copied at once, but the tensor data is only queued here as a pair of
    // source and destination streams.
    EXPECT_EQ(kv->get_pending_copies().src_streams, std::vector<uint32_t>{ 0 });
    EXPECT_EQ(kv->get_pending_copies().dst_streams, std::vector<uint32_t>{ 1 });
    // A start of 4095, the index of the last cell, passes the full-range check that a start of 10
    // fails in the Aborts test below.
    kv->seq_cp(0, 1, 4095, -1);  // accepted
}

TEST(KvCacheSeqDeathTest, Aborts) {
    rodiv_test::configure_death_tests();
    Model md;
    CacheOpts o;
    o.unified = false;
    o.kv_size = 4096;
    o.n_seq   = 2;
    auto kv   = make_cache(md, o);
    // Sequences 0 and 1 are in separate streams, where part of a sequence cannot be copied.
    // Starting at position 10 asks for just that.
    EXPECT_DEATH(kv->seq_cp(0, 1, 10, -1), rodiv_test::re_literal("seq_cp() is only supported for full KV buffers"));
    // Changed after construction; the cache sees it because it refers to the model's hparams. This
    // rope type has more than one position per embedding, which shifting and dividing do not
    // support.
    md.m.hparams.rope_type = RODIV_ROPE_TYPE_MROPE;
    EXPECT_DEATH(kv->seq_add(0, 0, -1, 1), rodiv_test::re_literal("seq_add() is only supported for n_pos_per_embd() == 1"));
    EXPECT_DEATH(kv->seq_div(0, 0, -1, 2), rodiv_test::re_literal("seq_div() is only supported for n_pos_per_embd() == 1"));
}

// -- placement --

TEST(KvCachePlace, ThreeTokensThenPrepareRestores) {
    Model md;
    CacheOpts o;
    o.kv_size = 8;
    auto kv   = make_cache(md, o);
    const auto ub = UbatchBuilder().range(0, 3).build();
    // Merely looks. The slot stays usable further down because prepare puts the cells back in
    // between.
    auto slot = kv->find_slot(ub);
    EXPECT_EQ(slot.idxs, (std::vector<std::vector<uint32_t>>{ { 0, 1, 2 } }));
    const auto ub2 = UbatchBuilder().range(3, 6).build();
    // The second micro-batch can only be searched for once the first occupies cells 0-2, so
    // prepare places them for trial in turn and then undoes it. That is how the second gets cells
    // 3-5 although the cache ends up empty.
    auto res = kv->prepare({ ub, ub2 });
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(res[1].idxs[0], (std::vector<uint32_t>{ 3, 4, 5 }));
    EXPECT_EQ(kv->get_cells(0).used_count(), 0u);
    EXPECT_EQ(kv->get_head(0), 0u);
    // Applying for real moves the head past the last written cell.
    kv->apply_ubatch(slot, ub);
    EXPECT_EQ(kv->get_head(0), 3u);
}

// One micro-batch is only looked for: prepare gives find_slot's slot, or
// none, and leaves every cell, the head and the sequences' ranges as they
// were, also where placing it would take a cell again and purge what the
// window no longer sees.
TEST(KvCachePlace, OneMicroBatchPrepareChangesNothing) {
    struct Case {
        const char *               name;
        uint32_t                   n_swa;
        std::vector<rodiv_ubatch>  fill;
        // These are tried one after another on the same cache. That works only because no search
        // or prepare leaves a trace.
        std::vector<rodiv_ubatch>  asked;
    };
    // In the first case one cell is free, so a single token fits and the three-token request finds
    // nothing. In the second, position 8 with a window of 2 no longer sees positions up to 6, so
    // occupied cells can be taken again.
    const Case cases[] = {
        { "a free cell below the head", 0,
          { UbatchBuilder().range(0, 5, { 0 }).build(), UbatchBuilder().range(0, 3, { 1 }).build() },
          { UbatchBuilder().add(5, { 0 }).build(), UbatchBuilder().add(3, { 1 }).build(),
            UbatchBuilder().range(3, 6, { 1 }).build() } },
        { "a full cache with a window of 2", 2,
          { UbatchBuilder().range(0, 8, { 0 }).build() },
          { UbatchBuilder().add(8, { 0 }).build(), UbatchBuilder().range(8, 10, { 0 }).build() } },
    };
    for (const Case & tc : cases) {
        SCOPED_TRACE(tc.name);
        Model md;
        CacheOpts o;
        o.kv_size  = 8;
        o.n_swa    = tc.n_swa;
        o.swa_type = tc.n_swa ? RODIV_SWA_TYPE_STANDARD : RODIV_SWA_TYPE_NONE;
        auto kv    = make_cache(md, o);
        for (const rodiv_ubatch & ub : tc.fill) {
            place(*kv, ub);
        }
        if (tc.n_swa == 0) {
            kv->seq_rm(0, 1, 2);  // cell 1 free again, below the head
        }
        // Snapshot to compare against after each request. The maximum of sequence 0 is kept
        // separately, because that range is bookkeeping beyond the cell positions.
        const std::vector<rodiv_pos> before = positions(*kv);
        const uint32_t               head   = kv->get_head(0);
        const rodiv_pos              max0   = kv->get_cells(0).seq_pos_max(0);
        bool                         found  = false;
        for (const rodiv_ubatch & ub : tc.asked) {
            const auto expect = kv->find_slot(ub);
            const auto res    = kv->prepare({ ub });
            // The plain search is the reference: an empty slot from find_slot must become an empty
            // list from prepare.
            ASSERT_EQ(res.size(), expect.empty() ? 0u : 1u);
            if (!expect.empty()) {
                found = true;
                EXPECT_EQ(res[0].idxs, expect.idxs);
                EXPECT_EQ(res[0].strm, expect.strm);
            }
            EXPECT_EQ(positions(*kv), before);
            EXPECT_EQ(kv->get_head(0), head);
            EXPECT_EQ(kv->get_cells(0).seq_pos_max(0), max0);
        }
        // Guards against a loop in which no request finds a slot, which would leave the slot
        // comparisons unexercised.
        EXPECT_TRUE(found);
    }
}

// RODIV_KV_CACHE_DEBUG above 2 (or 2 with a window) adds two maps of the
// stream to find_slot's log: the holders of each cell and their positions.
TEST(KvCachePlace, DebugLevelsLogCellMaps) {
    struct Case {
        const char * level;
        uint32_t     n_swa;
        bool         maps;
    };
    const Case cases[] = { { "1", 0, false }, { "2", 0, false }, { "2", 8, true }, { "3", 0, true } };
    for (const Case & tc : cases) {
        SCOPED_TRACE(std::string("level ") + tc.level + " n_swa " + std::to_string(tc.n_swa));
        // The level is read while the cache is built, so the variable can be removed right after
        // make_cache and does not reach other tests.
        setenv("RODIV_KV_CACHE_DEBUG", tc.level, 1);
        Model     md;
        CacheOpts o;
        // More than 256 cells, so that the holder map needs a second row and its break marker is
        // exercised.
        o.kv_size  = 300;
        o.n_swa    = tc.n_swa;
        o.swa_type = tc.n_swa ? RODIV_SWA_TYPE_STANDARD : RODIV_SWA_TYPE_NONE;
        auto kv    = make_cache(md, o);
        unsetenv("RODIV_KV_CACHE_DEBUG");
        place(*kv, UbatchBuilder().range(0, 258, { 0 }).build());
        // Cell 258 gets two holders and cell 259 then holds sequence 1 at position 5. That makes
        // 258 + 1 + 1 = 260 used cells.
        place(*kv, UbatchBuilder().add(258, { 0, 1 }).build());
        place(*kv, UbatchBuilder().add(5, { 1 }).build());

        rodiv_test::RodivLogCapture log;
        // The slot is ignored; the call is made for the lines it logs.
        kv->find_slot(UbatchBuilder().add(300, { 1 }).build());
        const std::string t = log.text();
        EXPECT_NE(t.find("find_slot: stream[0], n =   260, used =   260, head =   260, size =   300, n_swa = "),
                  std::string::npos);
        EXPECT_NE(t.find("find_slot: stream[0] min[1] =     5, max[1] =   258\n"), std::string::npos);
        // One character per cell: the holder's id, M for several holders, a dot for an empty cell.
        // 256 cells fill the first row, then come cells 256 and 257 (0), 258 (M), 259 (1) and 40
        // empty ones, 300 in total.
        const std::string cells = "\n" + std::string(256, '0') + " *\n00M1" + std::string(40, '.') + "\n";
        // The leading newline ties the match to the start of a row, so these numbers cannot match
        // in the middle of one.
        const std::string line0 = "\n    0    1    2";
        // In the position map each cell is five characters wide. This stretch spans the break
        // after cell 255 and ends in the first empty cells after position 5.
        const std::string line3 = "  254  255 *\n  256  257  258    5    .    .";
        // Compares presence with the flag, so the test also fails when maps appear at a level that
        // should not print them.
        EXPECT_EQ(t.find(cells) != std::string::npos, tc.maps) << t.substr(0, 400);
        EXPECT_EQ(t.find(line0) != std::string::npos, tc.maps);
        EXPECT_EQ(t.find(line3) != std::string::npos, tc.maps);
        if (tc.maps) {
            // 300 cells of 5 characters, a break after every 64 and one " *".
            const size_t p0 = t.find(line0) + 1;
            // The last "    ." is the final empty cell, so the newline after it ends the map.
            const size_t p1 = t.find('\n', t.rfind("    .")) ;
            // 300 * 5 characters, 4 row breaks (after cells 64, 128, 192 and 256), 2 characters
            // for " *" and the closing newline.
            EXPECT_EQ(t.substr(p0, p1 - p0 + 1).size(), 300u * 5 + 4 + 2 + 1);
            // The maps come before the per-sequence ranges.
            EXPECT_LT(t.find(cells), t.find("min[0]"));
        }
    }
}

TEST(KvCachePlace, TooLongAndFull) {
    Model md;
    CacheOpts o;
    o.kv_size = 8;
    auto kv   = make_cache(md, o);
    {
        rodiv_test::RodivLogCapture log;
        // Nine tokens can never fit in eight cells, so the request is refused whatever the cells
        // hold, and this refusal is logged.
        EXPECT_TRUE(kv->prepare({ UbatchBuilder().range(0, 9).build() }).empty());
        EXPECT_NE(log.text().find("find_slot: n_tokens = 9 > size = 8\n"), std::string::npos);
    }
    place(*kv, UbatchBuilder().range(0, 8).build());
    rodiv_test::RodivLogCapture log;
    // The request is small enough for the cache, but no cell is free and there is no window to
    // free one. Such an ordinary failure must not write to the log.
    EXPECT_TRUE(kv->find_slot(UbatchBuilder().add(8).build()).empty());
    EXPECT_EQ(log.text().find("find_slot"), std::string::npos);
}

TEST(KvCachePlace, StandardWindowWrapsAndPurges) {
    Model md;
    CacheOpts o;
    o.kv_size  = 10;
    o.n_swa    = 4;
    o.swa_type = RODIV_SWA_TYPE_STANDARD;
    auto kv    = make_cache(md, o);
    place(*kv, UbatchBuilder().range(0, 10).build());
    // The head may equal the size after the last cell is written; the next search then has to wrap
    // to cell 0.
    EXPECT_EQ(kv->get_head(0), 10u);
    const auto ub = UbatchBuilder().range(10, 12).build();
    auto slot = kv->find_slot(ub);
    // With a maximum of 9, the next position is 10 and the window of 4 hides positions up to 6.
    // Cells 0 and 1 hold positions 0 and 1 and can be taken.
    EXPECT_EQ(slot.idxs[0], (std::vector<uint32_t>{ 0, 1 }));
    kv->apply_ubatch(slot, ub);
    // Positions 2-6 are also outside the window but stay, because the purge reaches only as far as
    // the highest overwritten position, here 1.
    EXPECT_EQ(positions(*kv), (std::vector<rodiv_pos>{ 10, 11, 2, 3, 4, 5, 6, 7, 8, 9 }));
    EXPECT_EQ(kv->get_head(0), 2u);
}

TEST(KvCachePlace, WindowTests) {
    struct Case {
        const char *   name;
        rodiv_swa_type type;
        uint32_t       n_swa;
        rodiv_pos      p0, p1;
        bool           masked;
    };
    // Standard masks from a distance of n_swa on: 10 - 6 = 4 is masked, 10 - 7 = 3 is not. Chunked
    // masks what lies before the chunk of p1, which for 10 in chunks of 4 starts at 8. Symmetric
    // masks beyond half the window, 5 / 2 = 2. In the last row the distance INT32_MAX + 2 does not
    // fit in 32 bits and must still count as far away.
    const Case cases[] = {
        { "standard 6 of 10", RODIV_SWA_TYPE_STANDARD, 4, 6, 10, true },
        { "standard 7 of 10", RODIV_SWA_TYPE_STANDARD, 4, 7, 10, false },
        { "chunked 7, max 9", RODIV_SWA_TYPE_CHUNKED, 4, 7, 10, true },
        { "chunked 8, max 9", RODIV_SWA_TYPE_CHUNKED, 4, 8, 10, false },
        { "symmetric 3 below", RODIV_SWA_TYPE_SYMMETRIC, 5, 7, 10, true },
        { "symmetric 2 below", RODIV_SWA_TYPE_SYMMETRIC, 5, 8, 10, false },
        { "none", RODIV_SWA_TYPE_NONE, 4, 0, 1000, false },
        { "standard near INT32_MAX", RODIV_SWA_TYPE_STANDARD, 4, -2, INT32_MAX, true },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(rodiv_kv_cache_is_masked_swa(c.n_swa, c.type, c.p0, c.p1), c.masked) << c.name;
    }
}

TEST(KvCachePlace, SearchRestartsFromZero) {
    Model md;
    CacheOpts o;
    o.kv_size = 200;
    auto kv   = make_cache(md, o);
    place(*kv, UbatchBuilder().range(0, 10).build());
    kv->set_head(0, 100);  // 100 > 10 + 2 * 20
    // Ten cells are used and 20 are wanted, so a head above 50 makes the search start over from
    // cell 0. It finds cell 10, keeping the occupied part of the stream compact.
    auto slot = kv->find_slot(UbatchBuilder().range(10, 30).build());
    EXPECT_EQ(slot.idxs[0].front(), 10u);
}

// Sequence 0 holds positions 5, 0, 1, ..., 4, 6, ..., 9 in cells 0-9 with a
// window of 4.
std::unique_ptr<rodiv_kv_cache> shuffled_window_cache(const Model & md) {
    CacheOpts o;
    o.kv_size  = 10;
    o.n_swa    = 4;
    o.swa_type = RODIV_SWA_TYPE_STANDARD;
    auto kv    = make_cache(md, o);
    UbatchBuilder b;
    // Position 5 goes into cell 0 so that the first cell taken again is not the oldest one.
    // Overwriting it must then affect the positions below 5 in other cells.
    for (rodiv_pos p : { 5, 0, 1, 2, 3, 4, 6, 7, 8, 9 }) {
        b.add(p);
    }
    place(*kv, b.build());
    // The cache is full and the head stands at its end; setting it to 0 makes the search begin at
    // the cell holding position 5.
    kv->set_head(0, 0);
    return kv;
}

TEST(KvCachePlace, FailedPrepareRestoresEverythingPurgesIncluded) {
    Model md;
    auto kv = shuffled_window_cache(md);
    // Position 10 takes cell 0 (position 5) and purges positions 0-4; then
    // only 7 cells are usable for 8 tokens, so the batch fails.
    const auto before = positions(*kv);
    // After position 10 is placed, cells 1-5 are empty. Position 11 no longer sees positions 6 and
    // 7, so cells 6 and 7 can be taken too: 5 + 2 = 7. The range from 11 to 19 asks for 8.
    auto res = kv->prepare({ UbatchBuilder().add(10).build(), UbatchBuilder().range(11, 19).build() });
    EXPECT_TRUE(res.empty());
    EXPECT_EQ(positions(*kv), before);
    EXPECT_EQ(kv->get_head(0), 0u);
    // Positions alone would not show whether the purged cells got their sequence back, so
    // membership is checked as well.
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_TRUE(kv->get_cells(0).seq_has(i, 0));
    }
    EXPECT_EQ(kv->seq_pos_min(0), 0);
    // With 7 tokens the same batch fits.
    res = kv->prepare({ UbatchBuilder().add(10).build(), UbatchBuilder().range(11, 18).build() });
    EXPECT_EQ(res.size(), 2u);
    // A successful prepare is undone just like a failed one.
    EXPECT_EQ(positions(*kv), before);
}

TEST(KvCachePlace, PurgeOnOverwriteKeepsRunsUnbroken) {
    Model md;
    auto kv = shuffled_window_cache(md);
    place(*kv, UbatchBuilder().add(10).build());  // takes cell 0 (position 5)
    // Removing position 5 alone would leave 0-4 and 6-10 with a hole between them. The positions
    // below it go as well, so the sequence is the unbroken run 6-10 in five cells.
    EXPECT_EQ(kv->seq_pos_min(0), 6);
    EXPECT_EQ(kv->get_cells(0).used_count(), 5u);
}

TEST(KvCachePlace, NKvAndRows) {
    Model md;
    struct Case {
        uint32_t size, highest;
        uint32_t want;
    };
    // The count of visible cells is the highest used index plus one, rounded up to a multiple of
    // 256 and limited to the stream size. 300 gives 512 and 10 gives 256, but a stream of 200
    // cells limits the latter to 200.
    for (const Case c : { Case{ 4096, 299, 512 }, Case{ 4096, 9, 256 }, Case{ 200, 9, 200 } }) {
        CacheOpts o;
        o.kv_size = c.size;
        auto kv   = make_cache(md, o);
        const auto ub = UbatchBuilder().range(0, (rodiv_pos) c.highest + 1).build();
        auto slot = kv->find_slot(ub);
        kv->apply_ubatch(slot, ub);
        EXPECT_EQ(kv->get_n_kv(slot), c.want) << c.size << " " << c.highest;
    }

    // Slices.
    auto slices = [](std::vector<rodiv_seq_id> seqs) {
        UbatchBuilder b;
        for (size_t i = 0; i < seqs.size(); ++i) {
            b.add((rodiv_pos) i, { seqs[i] });
        }
        return rodiv_kv_cache::get_n_kv_slices(b.build());
    };
    // Tokens grouped by sequence make one slice per sequence. Interleaved sequences cannot be cut
    // into contiguous runs and count as a single slice.
    EXPECT_EQ(slices({ 0, 0, 1, 1 }), 2u);
    EXPECT_EQ(slices({ 0, 1, 0, 1 }), 1u);
    // A token shared by two sequences also rules out slicing.
    EXPECT_EQ(rodiv_kv_cache::get_n_kv_slices(UbatchBuilder().add(0, { 0, 1 }).build()), 1u);

    // Rows: two sequences of 300 cells in a 1024-cell stream.
    CacheOpts o;
    o.kv_size = 1024;
    auto kv   = make_cache(md, o);
    place(*kv, UbatchBuilder().range(0, 300, { 0 }).build());
    place(*kv, UbatchBuilder().range(0, 300, { 1 }).build());
    const auto ub = UbatchBuilder().add(300, { 0 }).add(300, { 1 }).build();
    auto slot = kv->find_slot(ub);
    // The two sequences fill cells 0-299 and 300-599, so the new tokens land in 600 and 601.
    EXPECT_EQ(slot.idxs[0], (std::vector<uint32_t>{ 600, 601 }));
    kv->apply_ubatch(slot, ub);
    EXPECT_EQ(rodiv_kv_cache::get_n_kv_slices(ub), 2u);
    // Each sequence holds 301 cells, which rounds up to 512 rows. The whole stream reaches cell
    // 601, so 602 rounds up to 768: rows counted per sequence are fewer than visible cells.
    EXPECT_EQ(kv->get_n_kv_rows(ub), 512u);
    EXPECT_EQ(kv->get_n_kv(slot), 768u);

    CacheOpts two;
    two.unified = false;
    two.n_seq   = 2;
    // With more than one stream there is no row count, and 0 says so.
    EXPECT_EQ(make_cache(md, two)->get_n_kv_rows(ub), 0u);
}

TEST(KvCachePlace, ExtensionKeepsTokenIds) {
    Model md;
    auto kv = make_cache(md, {});
    place(*kv, UbatchBuilder().add(0, { 0 }, 42).add(1, { 0 }, 7).build());
    EXPECT_EQ(kv->get_cells(0).cell_ext(0).token, 42);
    EXPECT_EQ(kv->get_cells(0).cell_ext(1).token, 7);
    // The slot comes from a valid micro-batch, so the exception is raised by apply_ubatch when it
    // meets sequence id 300.
    EXPECT_THROW(kv->apply_ubatch(kv->find_slot(UbatchBuilder().add(2, { 0 }).build()),
                                  UbatchBuilder().add(2, { 300 }).build()),
                 std::out_of_range);
}

// Models with n-gram embeddings record a token id in every cell they write:
// the row's id when it is a token row, else the model's placeholder id.
TEST(KvCachePlace, NgramModelsRecordPlaceholderIds) {
    struct Case {
        const char * name;
        uint32_t     n_ngram_ids;
        bool         ids;    // the micro-batch carries token ids
        bool         mixed;  // entry 1 is an embedding row of a mixed micro-batch
        int32_t      want0, want1;
    };
    // -1 means that no id was recorded. A plain model stores the id of a token row and leaves an
    // embedding row at -1, while an n-gram model fills that gap with the placeholder.
    const Case cases[] = {
        { "plain, embeddings", 0, false, false, -1, -1 },
        { "plain, mixed", 0, true, true, 42, -1 },
        { "n-gram, embeddings", 3, false, false, 99, 99 },
        { "n-gram, tokens", 3, true, false, 42, 7 },
        { "n-gram, mixed", 3, true, true, 42, 99 },
    };
    for (const Case & tc : cases) {
        SCOPED_TRACE(tc.name);
        Model md;
        md.m.hparams.n_ngram_ids          = tc.n_ngram_ids;
        // Set for the plain models too, so their rows show that the placeholder is ignored without
        // n-gram ids.
        md.m.hparams.placeholder_token_id = 99;
        auto kv = make_cache(md, {});
        EXPECT_EQ(kv->has_cell_ext(), tc.n_ngram_ids != 0);
        UbatchBuilder b;
        b.add(0, { 0 }, tc.ids ? 42 : -1).add(1, { 0 }, tc.ids ? 7 : -1);
        rodiv_ubatch  ub      = b.build();
        // Declared outside the branch because ub.type merely points to it and place reads it
        // afterwards. A 1 marks entry 1 as an embedding row.
        int8_t        type[2] = { 0, 1 };
        if (tc.mixed) {
            ub.type = type;
        }
        place(*kv, ub);
        EXPECT_EQ(kv->get_cells(0).cell_ext(0).token, tc.want0);
        EXPECT_EQ(kv->get_cells(0).cell_ext(1).token, tc.want1);
    }
}

// -- context --

// A host integer vector of n elements (i32 or i64), as the index inputs take.
template <typename T, enum dade_type Type> struct HostVecOf {
    // Owns the context and the buffer that t points into, so t is valid as long as this object
    // lives.
    rodiv_memory_bufs bufs;
    dade_tensor *     t = nullptr;
    explicit HostVecOf(int64_t n) {
        // Room for the header of one tensor and no data; the data is allocated by bufs.emplace.
        dade_init_params params = { dade_tensor_overhead(), nullptr, true };
        rodiv_memory_bufs::context_ptr ctx(dade_init(params));
        // The tensor must be created before the context is handed over, because the buffer is
        // allocated for what the context already contains.
        t = dade_new_tensor_1d(ctx.get(), Type, n);
        bufs.emplace(std::move(ctx), dade_backend_cpu_buffer_type(), "test");
    }
    // Copies the values straight from memory, which works because the buffer is a host one.
    std::vector<T> get() const { return std::vector<T>((T *) t->data, (T *) t->data + t->ne[0]); }
};
using HostVec64 = HostVecOf<int64_t, DADE_TYPE_I64>;
using HostVec   = HostVecOf<int32_t, DADE_TYPE_I32>;

TEST(KvCacheContext, InitBatchPlacesEveryMicroBatch) {
    Model md;
    CacheOpts o;
    o.kv_size = 8;
    auto kv   = make_cache(md, o);
    rodiv_test::BatchBuilder bb;
    // Seven tokens in micro-batches of at most 3 give sizes 3, 3 and 1.
    for (int i = 0; i < 7; ++i) {
        bb.tok(10 + i, i);
    }
    rodiv_batch_allocr balloc(1, false);
    rodiv_vocab        vocab;
    ASSERT_TRUE(balloc.init(bb.b, vocab, false));
    auto ctx = kv->init_batch(balloc, 3, false);
    ASSERT_EQ(ctx->get_status(), RODIV_MEMORY_STATUS_SUCCESS);
    EXPECT_EQ(kv->get_cells(0).used_count(), 0u);  // nothing placed before apply
    auto & kc = static_cast<rodiv_kv_cache_context &>(*ctx);
    std::vector<bool> nexts;
    while (true) {
        // The order matters: apply places the current micro-batch, the counts and indices then
        // describe it, and next moves on. next returns false once there is no further one, so the
        // last still has to be handled before the loop ends.
        EXPECT_TRUE(kc.apply());
        // The stream has 8 cells, which limits the usual rounding to 256.
        EXPECT_EQ(kc.get_n_kv(), 8u);
        EXPECT_EQ(kc.get_n_kv_rows(), 8u);
        // The K indices follow the current micro-batch's cells.
        HostVec64 idx(kc.get_ubatch().n_tokens);
        kc.set_input_k_idxs(idx.t, kc.get_ubatch());
        // nexts holds one entry per finished micro-batch, so the first cell is 0, 3 and then 6.
        EXPECT_EQ(idx.get().front(), (int64_t) (3 * nexts.size()));
        nexts.push_back(kc.next());
        if (!nexts.back()) {
            break;
        }
    }
    EXPECT_EQ(nexts, (std::vector<bool>{ true, true, false }));
    EXPECT_EQ(positions(*kv), (std::vector<rodiv_pos>{ 0, 1, 2, 3, 4, 5, 6, -1 }));

    // A batch that no longer fits fails and leaves the cells as they were.
    rodiv_test::BatchBuilder more;
    for (int i = 7; i < 9; ++i) {
        more.tok(1, i);
    }
    ASSERT_TRUE(balloc.init(more.b, vocab, false));
    // One cell is free and two tokens are asked for. The failure is reported in the status of the
    // returned context.
    EXPECT_EQ(kv->init_batch(balloc, 3, false)->get_status(), RODIV_MEMORY_STATUS_FAILED_PREPARE);
    EXPECT_EQ(positions(*kv), (std::vector<rodiv_pos>{ 0, 1, 2, 3, 4, 5, 6, -1 }));
}

TEST(KvCacheContext, FullContext) {
    Model md;
    CacheOpts o;
    o.kv_size = 4096;
    o.unified = false;
    o.n_seq   = 2;
    auto ctx  = make_cache(md, o)->init_full();
    auto & kc = static_cast<rodiv_kv_cache_context &>(*ctx);
    EXPECT_EQ(kc.get_n_kv(), 4096u);
    EXPECT_EQ(kc.get_n_kv_rows(), 0u);
    EXPECT_EQ(kc.get_slot().strm, (std::vector<uint32_t>{ 0, 1 }));
    EXPECT_EQ(kc.get_slot().idxs, (std::vector<std::vector<uint32_t>>{ { 0 }, { 0 } }));
    EXPECT_EQ(kc.get_slot().strm_max, 1u);
    o.unified  = true;
    auto ctx1  = make_cache(md, o)->init_full();
    EXPECT_EQ(static_cast<rodiv_kv_cache_context &>(*ctx1).get_n_kv_rows(), 4096u);
}

TEST(KvCacheContext, KShiftInput) {
    Model md;
    CacheOpts o;
    o.kv_size = 4;
    o.unified = false;
    o.n_seq   = 2;
    auto kv   = make_cache(md, o);
    place(*kv, UbatchBuilder().add(0, { 1 }).build());
    // Cell 0 of stream 1; move it to cell 1 by placing at head 1.
    kv->seq_rm(1, -1, -1);
    // The first argument is the stream, which for sequence 1 in a split cache is 1. The placement
    // below then goes to cell 1 instead of the freed cell 0.
    kv->set_head(1, 1);
    place(*kv, UbatchBuilder().add(0, { 1 }).build());
    kv->seq_add(1, 0, -1, 3);
    auto ctx = kv->init_full();
    // One entry per cell of both streams: 2 * 4 = 8.
    HostVec v(8);
    static_cast<rodiv_kv_cache_context &>(*ctx).set_input_k_shift(v.t);
    // Stream 1, cell 1 is entry 1 * 4 + 1 = 5, holding the shift of 3. Cells without a shift read
    // 0.
    EXPECT_EQ(v.get(), (std::vector<int32_t>{ 0, 0, 0, 0, 0, 3, 0, 0 }));
}

TEST(KvCacheContext, LsaSlots) {
    Model md;
    CacheOpts o;
    o.kv_size = 16;
    struct Case {
        const char *           name;
        std::vector<rodiv_pos> ub_pos;
        bool                   dup5;
        std::vector<int32_t>   want;
    };
    // The expected layout starts with the sequence id 2 and the first position of the micro-batch,
    // 7. Entry 2 + j then names the cell holding position j, which here is cell j.
    std::vector<int32_t> run = { 2, 7 };
    for (int j = 0; j <= 10; ++j) run.push_back(j);
    // The rest of the 20 entries reads -1.
    run.resize(20, -1);
    std::vector<int32_t> dup = run;
    // Entry 7 belongs to position 5. Two cells hold that position in the last case, so -2 marks it
    // instead of picking one of them.
    dup[7] = -2;
    // In the gap case the positions skip 10. Slots are given only for an unbroken run, so the
    // whole output is -1, header included.
    const Case cases[] = {
        { "run", { 7, 8, 9, 10 }, false, run },
        { "gap", { 8, 9, 11, 12 }, false, std::vector<int32_t>(20, -1) },
        { "position 5 twice", { 7, 8, 9, 10 }, true, dup },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        auto kv = make_cache(md, o);
        place(*kv, UbatchBuilder().range(0, 11, { 2 }).build());
        if (c.dup5) {
            // The second copy of position 5 goes into cell 11; the cell from the first placement
            // keeps its own.
            place(*kv, UbatchBuilder().add(5, { 2 }).build());
        }
        UbatchBuilder b;
        for (rodiv_pos p : c.ub_pos) b.add(p, { 2 });
        auto ctx = kv->init_full();
        HostVec v(20);
        static_cast<rodiv_kv_cache_context &>(*ctx).set_input_lsa_slots(v.t, b.build());
        EXPECT_EQ(v.get(), c.want);
    }
}

// -- views and index inputs --

// A host tensor of the given type and size, for index and distance fills.
struct HostTensor {
    // Like HostVecOf, this keeps the storage of t alive, but the element type is chosen at run
    // time.
    rodiv_memory_bufs bufs;
    dade_tensor *     t = nullptr;
    HostTensor(dade_type type, int64_t n) {
        dade_init_params params = { dade_tensor_overhead(), nullptr, true };
        rodiv_memory_bufs::context_ptr ctx(dade_init(params));
        t = dade_new_tensor_1d(ctx.get(), type, n);
        bufs.emplace(std::move(ctx), dade_backend_cpu_buffer_type(), "test");
    }
    // T has to match the type given to the constructor; nothing checks it here.
    template <typename T> std::vector<T> get() const { return std::vector<T>((T *) t->data, (T *) t->data + t->ne[0]); }
};

TEST(KvCacheViews, IndexInputs) {
    Model md(1, 1);  // one layer, 2 KV heads of size 1: widest V row 2
    CacheOpts o;
    o.kv_size = 8;
    o.unified = false;
    o.n_seq   = 2;
    auto kv   = make_cache(md, o);
    // The slot is written by hand so that the index arithmetic is tested apart from the search.
    rodiv_kv_cache::slot_info sinfo;
    sinfo.strm = { 0, 1 };
    sinfo.idxs = { { 2 }, { 5 } };
    const auto ub = UbatchBuilder().add(0, { 0 }).add(0, { 1 }).build();
    HostTensor k(DADE_TYPE_I64, 2);
    kv->set_input_k_idxs(k.t, ub, sinfo);
    // K indices count across streams: stream 0, cell 2 gives 2, and stream 1, cell 5 gives 1 * 8 +
    // 5 = 13.
    EXPECT_EQ(k.get<int64_t>(), (std::vector<int64_t>{ 2, 13 }));

    o.unified = true;
    o.v_trans = true;
    auto kvt  = make_cache(md, o);
    rodiv_kv_cache::slot_info one;
    one.strm = { 0 };
    one.idxs = { { 3 } };
    HostTensor v(DADE_TYPE_I64, 2);
    kvt->set_input_v_idxs(v.t, UbatchBuilder().add(0).build(), one);
    // Transposed V keeps the cells of one value next to each other, so a token needs one index per
    // value: 0 * 8 + 3 = 3 and 1 * 8 + 3 = 11.
    EXPECT_EQ(v.get<int64_t>(), (std::vector<int64_t>{ 3, 11 }));

    dade_init_params params = { 16 * dade_tensor_overhead(), nullptr, true };
    rodiv_memory_bufs::context_ptr ctx(dade_init(params));
    dade_tensor * vi = kvt->build_input_v_idxs(ctx.get(), UbatchBuilder().add(0).add(1).build());
    // Two tokens times a V row of 2 values, in line with the filling checked above.
    EXPECT_EQ(vi->ne[0], 4);
    EXPECT_STREQ(vi->name, "attn_inp_v_idxs");
    EXPECT_STREQ(kvt->build_input_k_idxs(ctx.get(), ub)->name, "attn_inp_k_idxs");
}

TEST(KvCacheViews, StreamViewStartsAtStrmMin) {
    Model md(1, 64);
    CacheOpts o;
    o.kv_size = 8;
    o.unified = false;
    o.n_seq   = 2;
    auto kv   = make_cache(md, o);
    dade_init_params params = { 16 * dade_tensor_overhead(), nullptr, true };
    rodiv_memory_bufs::context_ptr ctx(dade_init(params));
    rodiv_kv_cache::slot_info sinfo;
    // The range has to name stream 1 at both ends, because the view starts at strm_min and covers
    // the streams up to strm_max.
    sinfo.strm_min = sinfo.strm_max = 1;
    sinfo.strm = { 1 };
    sinfo.idxs = { { 0 } };
    dade_tensor * k = kv->get_k(ctx.get(), 0, 8, sinfo);
    dade_tensor * store = kv->get_k_storage(0);
    EXPECT_EQ((char *) k->data - (char *) store->data, (ptrdiff_t) store->nb[2]);
    // The view splits a row of 128 into heads: head size 64, 2 KV heads, 8 cells and 1 stream.
    EXPECT_EQ(k->ne[0], 64);
    EXPECT_EQ(k->ne[1], 2);
    EXPECT_EQ(k->ne[2], 8);
    EXPECT_EQ(k->ne[3], 1);
    EXPECT_EQ(kv->get_k_scale(0), nullptr);
    // The model has a single layer, so layer 7 has no entry and the lookup throws.
    EXPECT_THROW(kv->get_k(ctx.get(), 7, 8, sinfo), std::out_of_range);
}

TEST(KvCacheViews, RelativePositionsAndPrevTokens) {
    Model md;
    CacheOpts o;
    o.kv_size = 4;
    auto kv   = make_cache(md, o);
    UbatchBuilder b;
    for (rodiv_pos p : { 4, 8, 12 }) {
        b.add(p, { 0 }, 40 + p);
    }
    place(*kv, b.build());
    HostTensor d(DADE_TYPE_I32, 4);
    kv->set_input_relative_pos(d.t, UbatchBuilder().add(10).build(), 5);
    // Seen from position 10, position 4 is 6 away and is limited to 5, while 8 is 2 away. Position
    // 12 lies ahead and cell 3 is empty; both also read 5, so the limit doubles as the value for
    // cells out of reach.
    EXPECT_EQ(d.get<int32_t>(), (std::vector<int32_t>{ 5, 2, 5, 5 }));
    HostTensor big(DADE_TYPE_I32, 5);
    // The output must not have more entries than the stream has cells; 5 against 4 throws.
    EXPECT_THROW(kv->set_input_relative_pos(big.t, UbatchBuilder().add(10).build(), 5), std::out_of_range);

    auto kv2 = make_cache(md, o);
    place(*kv2, UbatchBuilder().add(0, { 0 }, 42).build());
    const auto ub = UbatchBuilder().add(1, { 0 }, 43).build();
    // Placed before the query, so the token itself is in the cache. Its id 43 must not appear
    // among its own predecessors.
    place(*kv2, ub);
    std::vector<int32_t> out;
    kv2->get_prev_tokens(ub, 2, out);
    // Oldest first: nothing precedes position 0, so that entry is -1, followed by the 42 at
    // position 0.
    EXPECT_EQ(out, (std::vector<int32_t>{ -1, 42 }));
    // out still holds two values from the previous call, so this also checks that the function
    // clears it.
    kv2->get_prev_tokens(ub, 0, out);
    EXPECT_TRUE(out.empty());
}

}  // namespace

}  // namespace test_rodiv_kv_cache
