// The DeepSeek V4 compressor state: tensor shapes and names, the slice of
// each (stream, rollback slot), which slices a clear or a sequence copy
// touches (checked by filling every slice with its own number and reading
// all of them back), the queued live-window copy, and the graph views.
#include "rodiv-kv-cache-dsv4.h"
#include "rodiv-model.h"
#include "rodiv_test_arch.h"

#include "dade-backend.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace test_rodiv_kv_dsv4_state {

namespace {

// Holds the model that a state is built from. The cases here size it by layer count alone, one
// layer or more.
struct Model {
    rodiv_test::rodiv_model_test_rodiv m{ rodiv_model_default_params() };
    explicit Model(uint32_t n_layer = 4) {
        // The layer count and the layer list are set together, so a walk over n_layer_all layers
        // stays inside the list.
        m.hparams.n_layer_all = n_layer;
        m.layers.resize(n_layer);
    }
};

std::unique_ptr<rodiv_dsv4_comp_state> make(const Model & md, uint32_t n_seq, uint32_t n_rs, uint32_t ratio = 4,
                                            uint32_t state = 8, rodiv_dsv4_comp_state::layer_filter_cb f = nullptr,
                                            bool unified = false) {
    // The 3 is the row width and comes back as ne[0]. "csa" ends up in the tensor names, as in
    // dsv4_csa_state_kv_l1.
    return std::make_unique<rodiv_dsv4_comp_state>(md.m, false, false, unified, n_seq, ratio, state, 3, n_rs, "csa",
                                                   f);
}

// Every float of slice k of t set to k + 100 x tag.
void fill_slices(const dade_tensor * t, float tag) {
    // A slice is ne[0] x ne[1] floats and ne[2] counts the slices, so k * nb[2] below is the byte
    // offset of slice k.
    const size_t          n = (size_t) t->ne[0] * t->ne[1];
    std::vector<float>    v(n);
    for (int64_t k = 0; k < t->ne[2]; ++k) {
        // The tag keeps tensors apart: slice 4 holds 4 with tag 0 and 104 with tag 1, so a value
        // read back names both its tensor and its slice.
        std::fill(v.begin(), v.end(), (float) k + 100.0f * tag);
        dade_backend_tensor_set(const_cast<dade_tensor *>(t), v.data(), k * t->nb[2], n * sizeof(float));
    }
}

// The first float of each slice.
std::vector<float> slice_heads(const dade_tensor * t) {
    std::vector<float> out;
    for (int64_t k = 0; k < t->ne[2]; ++k) {
        float f = 0;
        // One float stands for the slice, because fill_slices gives all floats of a slice the same
        // number.
        dade_backend_tensor_get(t, &f, k * t->nb[2], sizeof(float));
        out.push_back(f);
    }
    return out;
}

TEST(Dsv4CompState, ShapesNamesAndViews) {
    Model md;
    // The filter drops layer 2, so entries 0, 1 and 2 of the list are model layers 0, 1 and 3.
    auto  st = make(md, 3, 2, 4, 8, [](int32_t il) { return il != 2; });
    ASSERT_EQ(st->get_layers().size(), 3u);
    const auto & l = st->get_layers()[1];
    EXPECT_EQ(l.il, 1);
    EXPECT_STREQ(l.kv->name, "dsv4_csa_state_kv_l1");
    EXPECT_STREQ(l.score->name, "dsv4_csa_state_score_l1");
    EXPECT_EQ(l.kv->ne[0], 3);
    EXPECT_EQ(l.kv->ne[1], 8);
    EXPECT_EQ(l.kv->ne[2], 9);  // 3 streams x 3 slots
    EXPECT_EQ(st->get_n_rows(), 24u);
    // 3 layers x 2 tensors x 3 x 8 x 9 floats is 1296 floats, or 5184 bytes.
    EXPECT_EQ(st->total_size(), 3u * 2 * 3 * 8 * 9 * sizeof(float));

    dade_init_params p = { 16 * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(p);
    // 8 rows x 9 slices flattened give 72 rows. The plain view below covers 24 of them, a third.
    EXPECT_EQ(st->get_kv_all(ctx, 1)->ne[1], 72);
    EXPECT_EQ(st->get_kv(ctx, 1)->ne[1], 24);
    // Views are asked for by model layer number, not list index: layer 3 is entry 2, and the
    // filtered layer 2 throws.
    EXPECT_EQ(st->get_score(ctx, 3)->view_src, st->get_layers()[2].score);
    EXPECT_THROW(st->get_kv_all(ctx, 2), std::out_of_range);
    dade_free(ctx);

    struct Case {
        uint32_t ratio, state;
        bool     overlap;
    };
    // Overlap goes with a state of two windows (8 rows for ratio 4). A state of one window has
    // none.
    for (const Case c : { Case{ 4, 8, true }, Case{ 4, 4, false }, Case{ 128, 128, false } }) {
        EXPECT_EQ(make(md, 1, 0, c.ratio, c.state)->is_overlap(), c.overlap) << c.ratio << "/" << c.state;
    }
    // Unified folds the three sequences into one stream.
    EXPECT_EQ(make(md, 3, 0, 4, 8, nullptr, true)->get_n_stream(), 1u);
}

TEST(Dsv4CompState, ClearTouchesEverySlotOfOneStream) {
    Model md(1);
    for (uint32_t n_rs : { 0u, 2u }) {
        auto         st = make(md, 3, n_rs);
        const auto & l  = st->get_layers()[0];
        fill_slices(l.kv, 0);
        fill_slices(l.score, 1);
        // Without the data flag the contents stay. Slice 1 is a usable witness because its fill
        // value is not zero.
        st->clear(1, false);
        EXPECT_EQ(slice_heads(l.kv)[1], 1.0f);
        st->clear(1, true);
        const auto kv = slice_heads(l.kv), sc = slice_heads(l.score);
        for (size_t k = 0; k < kv.size(); ++k) {
            // Slices run stream by stream within a slot, so slice = slot x 3 + stream. With two
            // rollback slots stream 1 owns slices 1, 4 and 7; with none, just slice 1.
            const bool gone = k % 3 == 1;
            EXPECT_EQ(kv[k], gone ? 0.0f : (float) k) << "n_rs " << n_rs << " slice " << k;
            EXPECT_EQ(sc[k], gone ? 0.0f : (float) k + 100.0f) << "n_rs " << n_rs << " slice " << k;
        }
        // Stream -1 means all streams.
        st->clear(-1, true);
        for (float f : slice_heads(l.score)) {
            EXPECT_EQ(f, 0.0f);
        }
    }
}

TEST(Dsv4CompState, SequenceCopyZeroesNowAndMovesLiveWindowAtApply) {
    Model md(2);
    auto  st = make(md, 3, 1);
    for (const auto & l : st->get_layers()) {
        fill_slices(l.kv, 0);
        fill_slices(l.score, 1);
    }
    // Copying a sequence onto itself must queue nothing, and must not zero the stream it would
    // then read from.
    st->seq_cp(2, 2);
    EXPECT_TRUE(st->copies.empty());
    st->seq_cp(0, 2);
    EXPECT_EQ(st->copies.src_streams, std::vector<uint32_t>{ 0 });
    EXPECT_EQ(st->copies.dst_streams, std::vector<uint32_t>{ 2 });
    const auto & l = st->get_layers()[1];
    // Three streams with two slots make six slices. Stream 2 owns 2 and 5, and both are zero
    // before the queued copy has run.
    EXPECT_EQ(slice_heads(l.kv), (std::vector<float>{ 0, 1, 0, 3, 4, 0 }));
    st->apply_copies(st->copies);
    // only slot 0 moves; the destination's snapshot stays zero
    EXPECT_EQ(slice_heads(l.kv), (std::vector<float>{ 0, 1, 0, 3, 4, 0 }));
    // The score tensor is the one that shows the move: source slice 0 holds 100 here but 0 in the
    // kv tensor, where a copy looks the same as the zeroing.
    EXPECT_EQ(slice_heads(l.score), (std::vector<float>{ 100, 101, 100, 103, 104, 0 }));
}

}  // namespace

}  // namespace test_rodiv_kv_dsv4_state
