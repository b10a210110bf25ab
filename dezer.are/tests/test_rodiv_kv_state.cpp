// The cache's section of saved state, checked byte for byte against
// streams written out by hand in this file (little-endian fields in the
// documented order), then every restore path: whole and one-sequence round
// trips, window selection, the partial flag, destination runs, mirrored
// placement, dropping a sequence, and each refusal from a crafted stream
// together with what the cache holds afterwards.
#include "rodiv-kv-cache-iswa.h"
#include "rodiv-kv-cache.h"
#include "rodiv-model.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_io.h"
#include "rodiv_test_util.h"

#include "dade-backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace test_rodiv_kv_state {

namespace {

using rodiv_test::MemReader;
using rodiv_test::MemWriter;
using rodiv_test::StreamBuilder;
using rodiv_test::UbatchBuilder;

// n_layer layers of 2 KV heads of size head (K and V rows of 2 * head values).
struct Model {
    rodiv_test::rodiv_model_test_rodiv m;
    explicit Model(uint32_t n_layer = 1, uint32_t head = 2) : m(rodiv_model_default_params()) {
        // Plain and window head sizes are set alike, so the row size does not depend on which of
        // the two a layer uses.
        m.hparams.n_layer_all   = n_layer;
        m.hparams.n_embd_head_k = m.hparams.n_embd_head_k_swa = head;
        m.hparams.n_embd_head_v = m.hparams.n_embd_head_v_swa = head;
        for (uint32_t il = 0; il < n_layer; ++il) {
            m.hparams.n_head_kv_arr[il] = 2;
        }
        m.layers.resize(n_layer);
    }
};

// Tests lean on these defaults: 16 cells make a claimed count of 17 too many, and 4 sequences make
// id 4 the first one out of range.
struct Opts {
    bool           unified  = true;
    uint32_t       kv_size  = 16;
    uint32_t       n_seq    = 4;
    uint32_t       n_swa    = 0;
    rodiv_swa_type swa_type = RODIV_SWA_TYPE_NONE;
    bool           v_trans  = false;
    dade_type      type_k   = DADE_TYPE_F16;
};

std::unique_ptr<rodiv_kv_cache> make(const Model & md, const Opts & o = {}) {
    return std::make_unique<rodiv_kv_cache>(md.m, false, md.m.hparams, o.type_k, DADE_TYPE_F16, o.v_trans, false,
                                            o.unified, o.kv_size, o.n_seq, o.n_swa, o.swa_type, nullptr, nullptr,
                                            nullptr);
}

// Placing marks cells as used but writes no tensor data, so tests that compare rows call
// fill_pattern afterwards. A failed ASSERT here returns from place alone; the calling test runs
// on.
void place(rodiv_kv_cache & kv, const rodiv_ubatch & ub) {
    auto slot = kv.find_slot(ub);
    ASSERT_FALSE(slot.empty());
    kv.apply_ubatch(slot, ub);
}

// Fills every K and V tensor with 16-bit values base + element index, so
// each row's bytes name its layer and cell.
void fill_pattern(rodiv_kv_cache & kv, uint16_t base) {
    for (const auto & l : kv.get_layers()) {
        // The whole tensor is filled, unused cells included, so stale bytes are there to be found
        // where a restore should have zeroed them. The data is written as 2-byte elements, which
        // fits the f16 types used with it.
        for (dade_tensor * t : { l.k, l.v }) {
            if (!t) {
                continue;
            }
            std::vector<uint16_t> v(dade_nbytes(t) / 2);
            for (size_t i = 0; i < v.size(); ++i) {
                v[i] = uint16_t(base + i);
            }
            dade_backend_tensor_set(t, v.data(), 0, dade_nbytes(t));
            // Each tensor moves on by 0x1000, far more than the 16 * 4 = 64 elements of a default
            // tensor, so values do not repeat between tensors. With base 0x100, the first K tensor
            // holds 0x100 to 0x13F and its V tensor starts at 0x1100.
            base = uint16_t(base + 0x1000);
        }
    }
}

// Offset and length are in bytes, so callers multiply cell numbers by ROW.
std::vector<uint8_t> bytes_of(const dade_tensor * t, size_t off, size_t n) {
    std::vector<uint8_t> b(n);
    dade_backend_tensor_get(t, b.data(), off, n);
    return b;
}

// Sequence -1 saves the whole cache, any other id just the cells of that sequence.
std::vector<uint8_t> write(const rodiv_kv_cache & kv, rodiv_seq_id seq = -1, uint32_t flags = 0) {
    MemWriter w;
    kv.state_write(w, seq, flags);
    return w.buf;
}

// One cell row of K or V (2 heads x 2 values of f16).
constexpr size_t ROW = 8;

bool logged(const rodiv_test::RodivLogCapture & log, const std::string & text) {
    for (const auto & l : log.lines) {
        if (l.second.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Empty cells appear as -1, so the result also shows where the gaps are.
std::vector<rodiv_pos> positions(const rodiv_kv_cache & kv, uint32_t strm = 0) {
    const auto & c = kv.get_stream_cells(strm);
    std::vector<rodiv_pos> r;
    for (uint32_t i = 0; i < c.size(); ++i) {
        r.push_back(c.pos_get(i));
    }
    return r;
}

// -- goldens --

TEST(KvState, EmptyUnifiedCacheIsEightBytes) {
    Model md;
    auto  kv = make(md);
    // The bytes are a stream count of 1 and a cell count of 0. A stream without cells writes no
    // layer data at all, not even its header.
    EXPECT_EQ(write(*kv), (std::vector<uint8_t>{ 1, 0, 0, 0, 0, 0, 0, 0 }));
}

TEST(KvState, RangesOfAWholeSaveAndTheirRestore) {
    Model md;
    auto  kv = make(md);
    place(*kv, UbatchBuilder().range(0, 8).build());
    fill_pattern(*kv, 0x100);
    kv->seq_rm(0, 0, 2);
    kv->seq_rm(0, 5, 7);  // cells 2, 3, 4 and 7 remain

    MemWriter w;
    kv->state_write(w, -1, 0);

    // The expected section is built field by field: stream count, cell count, then one record per
    // cell with its position, number of sequence ids and the ids. The cells' tensor rows follow
    // the records.
    const auto & l = kv->get_layers()[0];
    StreamBuilder g;
    g.u32(1).u32(4);
    for (int p : { 2, 3, 4, 7 }) {
        g.i32(p).u32(1).i32(0);
    }
    // These four fields are the transposition flag, the layer count and the two rotation sizes.
    // Then come type and row size of K with its rows, and the same for V.
    g.u32(0).u32(1).u32(0).u32(0);
    g.i32(DADE_TYPE_F16).u64(ROW);
    // The surviving cells form two ranges, 2 to 4 and 7, so the rows are saved as 3 rows and 1 row
    // without the gap between them.
    auto k1 = bytes_of(l.k, 2 * ROW, 3 * ROW), k2 = bytes_of(l.k, 7 * ROW, ROW);
    g.raw(k1.data(), k1.size()).raw(k2.data(), k2.size());
    g.i32(DADE_TYPE_F16).u64(ROW);
    auto v1 = bytes_of(l.v, 2 * ROW, 3 * ROW), v2 = bytes_of(l.v, 7 * ROW, ROW);
    g.raw(v1.data(), v1.size()).raw(v2.data(), v2.size());
    EXPECT_EQ(w.buf, g.bytes);
    // one transfer per range and layer
    ASSERT_EQ(w.transfers.size(), 4u);
    EXPECT_EQ(w.transfers[0].offset, 2 * ROW);
    EXPECT_EQ(w.transfers[0].size, 3 * ROW);
    EXPECT_EQ(w.transfers[1].offset, 7 * ROW);

    auto dst = make(md);
    place(*dst, UbatchBuilder().range(0, 16, { 1 }).build());  // dropped by the whole restore
    fill_pattern(*dst, 0x777);  // data of cells the restore does not fill ends zeroed
    MemReader r(w.buf);
    dst->state_read(r, -1, 0);
    EXPECT_EQ(r.pos, w.buf.size());
    // The restore fills cells 0 to 3, so the 12 rows from cell 4 on must have lost the 0x777
    // pattern.
    EXPECT_EQ(bytes_of(dst->get_layers()[0].k, 4 * ROW, 12 * ROW), std::vector<uint8_t>(12 * ROW, 0));
    EXPECT_EQ(bytes_of(dst->get_layers()[0].v, 4 * ROW, 12 * ROW), std::vector<uint8_t>(12 * ROW, 0));
    std::vector<rodiv_pos> want(16, -1);
    // A whole restore packs the cells from 0 upwards: position 7 came from cell 7 and now sits in
    // cell 3. Its key row must have moved along, which the check of k2 at row 3 confirms.
    want[0] = 2, want[1] = 3, want[2] = 4, want[3] = 7;
    EXPECT_EQ(positions(*dst), want);
    EXPECT_EQ(dst->get_head(0), 0u);
    const auto & dl = dst->get_layers()[0];
    EXPECT_EQ(bytes_of(dl.k, 0, 3 * ROW), k1);
    EXPECT_EQ(bytes_of(dl.k, 3 * ROW, ROW), k2);
    EXPECT_EQ(bytes_of(dl.v, 0, 3 * ROW), v1);
}

TEST(KvState, SharedCellWholeAndOneSequence) {
    Model md;
    auto  kv = make(md);
    place(*kv, UbatchBuilder().add(5, { 0, 3 }).build());
    // A shared cell is saved once with both ids. The 24 bytes compared are six 4-byte fields.
    const auto whole = write(*kv, -1);
    // n_stream, cell_count, pos 5, n_seq_id 2, ids 0 and 3
    EXPECT_EQ(std::vector<uint8_t>(whole.begin(), whole.begin() + 24),
              StreamBuilder().u32(1).u32(1).i32(5).u32(2).i32(0).i32(3).bytes);
    // Saving sequence 3 alone writes just that id although the cell also belongs to 0. A
    // one-sequence restore refuses records with several ids, so listing both would make the
    // section unreadable there.
    const auto one = write(*kv, 3);
    EXPECT_EQ(std::vector<uint8_t>(one.begin(), one.begin() + 20),
              StreamBuilder().u32(1).u32(1).i32(5).u32(1).i32(3).bytes);
}

TEST(KvState, TransposedValueOrder) {
    Model md;
    Opts  o;
    o.v_trans = true;
    auto kv   = make(md, o);
    place(*kv, UbatchBuilder().range(0, 3).build());
    fill_pattern(*kv, 0x40);
    // The gap at cell 1 is what makes the order visible: for each value index the section holds
    // cell 0 and then cell 2.
    kv->seq_rm(0, 1, 2);  // cells 0 and 2: two ranges
    const auto buf = write(*kv);

    const auto & l      = kv->get_layers()[0];
    // Everything before the V block: two counts (8), two 12-byte records (24), the layer header
    // (16), K type and row size (12) and two K rows (16), 76 bytes in all.
    const size_t header = 4 + 4 + 2 * 12 + 16 + 4 + 8 + 2 * ROW;
    StreamBuilder g;
    // A transposed V block carries the element size, 2 bytes, and the number of values per cell, 2
    // heads * 2 = 4, in place of a row size.
    g.i32(DADE_TYPE_F16).u32(2).u32(4);
    for (uint32_t j = 0; j < 4; ++j) {
        for (uint32_t c : { 0u, 2u }) {
            // In the transposed layout value j of cell c is element c + j * 16, because the 16
            // cells of one value index lie next to each other. Cell 2, value 1 is element 18, at
            // byte 36.
            auto b = bytes_of(l.v, (c + j * 16) * 2, 2);
            g.raw(b.data(), b.size());
        }
    }
    ASSERT_EQ(buf.size(), header + g.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + header, buf.end()), g.bytes);
    // v_trans flag of the layer data
    EXPECT_EQ(buf[4 + 4 + 2 * 12], 1);

    auto dst = make(md, o);
    MemReader r(buf);
    dst->state_read(r, -1, 0);
    const auto & dl = dst->get_layers()[0];
    for (uint32_t j = 0; j < 4; ++j) {
        EXPECT_EQ(bytes_of(dl.v, (0 + j * 16) * 2, 2), bytes_of(l.v, (0 + j * 16) * 2, 2)) << j;
        // Cell 2 is packed into cell 1, so each of its four values moves one element down within
        // its own group of 16.
        EXPECT_EQ(bytes_of(dl.v, (1 + j * 16) * 2, 2), bytes_of(l.v, (2 + j * 16) * 2, 2)) << j;
    }
}

// -- round trips --

TEST(KvState, WholeRoundTripOfTwoStreams) {
    Model md(2);
    Opts  o;
    o.unified = false;
    o.n_seq   = 2;
    auto kv   = make(md, o);
    // The streams hold different numbers of cells, 3 and 2, so a reader that mixed up their counts
    // or data would not reproduce the section.
    place(*kv, UbatchBuilder().range(0, 3, { 0 }).build());
    place(*kv, UbatchBuilder().range(0, 2, { 1 }).build());
    fill_pattern(*kv, 7);
    const auto buf = write(*kv);

    auto dst = make(md, o);
    place(*dst, UbatchBuilder().range(0, 16, { 1 }).build());  // dropped by the whole restore
    fill_pattern(*dst, 0x999);
    MemReader r(buf);
    dst->state_read(r, -1, 0);
    // stream 1 beyond its 2 restored cells holds zeros only
    const auto & dl = dst->get_layers()[1];
    EXPECT_EQ(bytes_of(dl.k_streams[1], 2 * ROW, 14 * ROW), std::vector<uint8_t>(14 * ROW, 0));
    EXPECT_EQ(r.pos, buf.size());
    // Saving the restored cache must give the same bytes again. This covers records and rows of
    // both streams and both layers in one comparison.
    EXPECT_EQ(write(*dst), buf);
    EXPECT_EQ(dst->seq_pos_max(0), 2);
    EXPECT_EQ(dst->seq_pos_max(1), 1);
}

// A whole restore zeroes only the rows the cache may have written since it
// was last cleared, so each way of writing rows must count: cells placed and
// then removed, the rows an earlier restore filled, and a one-sequence
// restore. Every row beyond the restored ones must end zero.
TEST(KvState, WholeRestoreZeroesEveryRowWrittenBefore) {
    Model md(2);
    auto  small = make(md);
    place(*small, UbatchBuilder().range(0, 2, { 0 }).build());
    fill_pattern(*small, 0x11);
    const auto two = write(*small);

    auto big = make(md);
    place(*big, UbatchBuilder().range(0, 11, { 0 }).build());
    fill_pattern(*big, 0x22);
    const auto eleven = write(*big);
    // The same 11 cells are saved as one sequence, because that restore takes another path than
    // the whole one: it looks for free cells instead of clearing the cache.
    const auto one_seq = write(*big, 0);

    struct Case {
        const char *                                name;
        std::function<void(rodiv_kv_cache &)> before;
    };
    const Case cases[] = {
        { "placed then removed",
          [](rodiv_kv_cache & kv) {
              // All 16 rows carry data while the removal leaves no used cell. Counting the cells
              // in use at restore time would miss every one of these rows.
              place(kv, UbatchBuilder().range(0, 16, { 1 }).build());
              fill_pattern(kv, 0x33);
              kv.seq_rm(1, -1, -1);
          } },
        { "an earlier whole restore",
          [&](rodiv_kv_cache & kv) {
              MemReader r(eleven);
              kv.state_read(r, -1, 0);
          } },
        { "an earlier one-sequence restore",
          [&](rodiv_kv_cache & kv) {
              // The cells land in sequence 3 of an empty cache, so their rows were written by the
              // restore itself and not by placing a batch.
              MemReader r(one_seq);
              kv.state_read(r, 3, 0);
          } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        auto dst = make(md);
        c.before(*dst);
        // Row 10 is the last of the 11 restored rows. It must hold data before the next restore,
        // or the zero checks below would pass without anything having been cleared.
        ASSERT_NE(bytes_of(dst->get_layers()[1].k, 10 * ROW, ROW), std::vector<uint8_t>(ROW, 0));
        MemReader r(two);
        dst->state_read(r, -1, 0);
        EXPECT_EQ(write(*dst), two);
        for (const auto & l : dst->get_layers()) {
            EXPECT_EQ(bytes_of(l.k, 2 * ROW, 14 * ROW), std::vector<uint8_t>(14 * ROW, 0));
            EXPECT_EQ(bytes_of(l.v, 2 * ROW, 14 * ROW), std::vector<uint8_t>(14 * ROW, 0));
        }
    }
}

TEST(KvState, OneSequenceRoundTripIntoAnotherId) {
    Model md(2);
    auto  kv = make(md);
    // Sequence 0 takes cells 0 to 3 and sequence 2 cells 4 to 6, so the saved rows do not start at
    // cell 0 of the source.
    place(*kv, UbatchBuilder().range(0, 4, { 0 }).build());
    place(*kv, UbatchBuilder().range(10, 13, { 2 }).build());
    fill_pattern(*kv, 0x300);
    const auto buf = write(*kv, 2);

    auto dst = make(md);
    place(*dst, UbatchBuilder().range(0, 5, { 0 }).build());
    place(*dst, UbatchBuilder().range(0, 2, { 1 }).build());  // replaced by the restore
    MemReader r(buf);
    dst->state_read(r, 1, 0);
    EXPECT_EQ(r.pos, buf.size());
    EXPECT_EQ(dst->seq_pos_min(1), 10);
    EXPECT_EQ(dst->seq_pos_max(1), 12);
    EXPECT_EQ(dst->seq_pos_max(0), 4);
    // the restored rows of sequence 1 hold sequence 2's saved bytes
    const auto & c = dst->get_stream_cells(0);
    for (uint32_t i = 0; i < c.size(); ++i) {
        if (!c.is_empty(i) && c.seq_has(i, 1)) {
            // Maps a restored position back to its source cell: position 11 gives 11 - 10 + 4 = 5.
            // Going by position keeps the check free of assumptions about which cells the restore
            // picked.
            const uint32_t src = (uint32_t) (c.pos_get(i) - 10 + 4);
            for (size_t li = 0; li < 2; ++li) {
                EXPECT_EQ(bytes_of(dst->get_layers()[li].k, i * ROW, ROW), bytes_of(kv->get_layers()[li].k, src * ROW, ROW));
                EXPECT_EQ(bytes_of(dst->get_layers()[li].v, i * ROW, ROW), bytes_of(kv->get_layers()[li].v, src * ROW, ROW));
            }
        }
    }
}

// The window is measured from the sequence's largest position, 9. With size 4 the standard rule
// keeps 9 - p < 4, so 6 to 9; the chunked one starts at 9 / 4 * 4 = 8; the symmetric one allows a
// distance of 4 / 2 = 2, so 7 to 9.
TEST(KvState, WindowSavesKeepWhatTheWindowSees) {
    struct Case {
        const char *           name;
        rodiv_swa_type         type;
        std::vector<rodiv_pos> kept;
    } cases[] = {
        { "standard", RODIV_SWA_TYPE_STANDARD, { 6, 7, 8, 9 } },
        { "chunked", RODIV_SWA_TYPE_CHUNKED, { 8, 9 } },
        { "symmetric", RODIV_SWA_TYPE_SYMMETRIC, { 7, 8, 9 } },
        { "none", RODIV_SWA_TYPE_NONE, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 } },
    };
    for (const auto & cs : cases) {
        SCOPED_TRACE(cs.name);
        Model md;
        Opts  o;
        o.n_swa    = 4;
        o.swa_type = cs.type;
        auto kv    = make(md, o);
        place(*kv, UbatchBuilder().range(0, 10).build());
        const auto buf = write(*kv, 0);
        MemReader  r(buf);
        uint32_t   v[2];
        // Two counts come first, streams and then cells. Each record read after them is 12 bytes
        // because a cell here has a single sequence id.
        r.read(v, 8);
        ASSERT_EQ(v[1], cs.kept.size());
        for (rodiv_pos p : cs.kept) {
            int32_t rec[3];
            r.read(rec, 12);
            EXPECT_EQ(rec[0], p);
        }
        // a whole-cache save applies no window
        EXPECT_EQ(write(*kv, -1)[4], 10);
    }
}

TEST(KvState, SequenceIdOutsideTheCellTable) {
    Model md;
    auto  kv = make(md);
    // The id is tested against cells, and an empty cache has none, so 300 yields the plain empty
    // section. With two cells placed the same call throws std::out_of_range.
    EXPECT_EQ(write(*kv, 300), (std::vector<uint8_t>{ 1, 0, 0, 0, 0, 0, 0, 0 }));  // nothing to test against
    place(*kv, UbatchBuilder().range(0, 2).build());
    MemWriter w;
    EXPECT_THROW(kv->state_write(w, 300, 0), std::out_of_range);
}

TEST(KvState, PartialFlag) {
    Model md;
    auto  plain = make(md);
    place(*plain, UbatchBuilder().range(0, 3).build());
    // Flag 1 on a cache without a window writes no bytes, and the read must match that by
    // consuming none. Reading even one count here would shift whatever follows in a combined
    // state.
    EXPECT_TRUE(write(*plain, -1, 1).empty());
    MemReader r({ 1, 2, 3 });
    plain->state_read(r, -1, 1);
    EXPECT_EQ(r.pos, 0u);
    EXPECT_EQ(plain->seq_pos_max(0), 2);  // nothing was cleared

    Opts o;
    o.n_swa    = 4;
    o.swa_type = RODIV_SWA_TYPE_STANDARD;
    auto win   = make(md, o);
    place(*win, UbatchBuilder().range(0, 3).build());
    // For a cache with a window the flag changes nothing in the section.
    EXPECT_EQ(write(*win, -1, 1), write(*win, -1, 0));
}

TEST(KvState, RunsOfTheDestinationCells) {
    Model md;
    auto  src = make(md);
    place(*src, UbatchBuilder().range(0, 3, { 0 }).build());
    const auto buf = write(*src, 0);

    auto dst = make(md);
    place(*dst, UbatchBuilder().range(0, 9, { 1 }).build());
    // Three saved cells need room, and the free ones are 5, 6 and then 9 onwards. The restore need
    // not find them side by side.
    dst->seq_rm(1, 5, 7);  // cells 5 and 6 free, search head at 5
    MemReader r(buf);
    dst->state_read(r, 2, 0);
    const dade_tensor * k = dst->get_layers()[0].k_streams[0];
    std::vector<std::pair<size_t, size_t>> got;
    for (const auto & t : r.transfers) {
        if (t.tensor == k) {
            got.emplace_back(t.offset, t.size);
        }
    }
    // Neighbouring destination cells are read in one transfer: 2 rows at cell 5, then 1 row at
    // cell 9. Filtering by the key tensor keeps the V transfers out of the comparison.
    EXPECT_EQ(got, (std::vector<std::pair<size_t, size_t>>{ { 5 * ROW, 2 * ROW }, { 9 * ROW, ROW } }));
}

TEST(KvState, MirroredPlacementAndItsRefusals) {
    Model md;
    auto  src = make(md);
    place(*src, UbatchBuilder().range(0, 3, { 0 }).build());
    fill_pattern(*src, 1);
    const auto buf = write(*src, 0);

    // A layout for one stream that sends the three restored cells to 3, 8 and 9. Entry k is the
    // destination of the k-th saved cell, so order matters as well as the set.
    rodiv_kv_cache::slot_info m;
    m.strm_min = m.strm_max = 0;
    m.strm = { 0 };
    m.idxs = { { 3, 8, 9 } };
    std::vector<rodiv_kv_cache::slot_info> mirror{ m }, placed;

    auto dst = make(md);
    MemReader r(buf);
    // With a mirror the restore takes the given cells instead of searching, and reports the cells
    // it used through placed.
    dst->state_read_sinfo(r, 1, 0, &placed, &mirror);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].idxs[0], (std::vector<uint32_t>{ 3, 8, 9 }));
    // Position 1 is the second saved cell and therefore lands in cell 8; the third one brings its
    // key row to cell 9.
    EXPECT_EQ(dst->get_stream_cells(0).pos_get(8), 1);
    EXPECT_EQ(bytes_of(dst->get_layers()[0].k, 9 * ROW, ROW), bytes_of(src->get_layers()[0].k, 2 * ROW, ROW));

    // wrong cell count: logged with 3 and 2
    {
        auto two = make(md);
        place(*two, UbatchBuilder().range(0, 2, { 0 }).build());
        const auto b2 = write(*two, 0);
        auto d = make(md);
        rodiv_test::RodivLogCapture log;
        MemReader rr(b2);
        EXPECT_EQ(rodiv_test::thrown_text([&] { d->state_read_sinfo(rr, 1, 0, nullptr, &mirror); }),
                  "failed to restore kv cache");
        EXPECT_TRUE(logged(log, "state_read_meta: mirrored slot layout holds 3 cells, this cache restores 2"));
    }
    // a mirrored cell in use: destination removed, nothing zeroed
    {
        auto d = make(md);
        // Sequence 0 occupies cells 0 to 8, so cell 3 of the mirror is taken. Sequence 1 sits in
        // cells 9 and 10 and is dropped although the restore then fails.
        place(*d, UbatchBuilder().range(0, 9, { 0 }).build());
        place(*d, UbatchBuilder().range(0, 2, { 1 }).build());
        fill_pattern(*d, 9);
        const auto before = bytes_of(d->get_layers()[0].k, 0, 16 * ROW);
        rodiv_test::RodivLogCapture log;
        MemReader rr(buf);
        EXPECT_EQ(rodiv_test::thrown_text([&] { d->state_read_sinfo(rr, 1, 0, nullptr, &mirror); }),
                  "failed to restore kv cache");
        EXPECT_TRUE(logged(log, "state_read_meta: cell 3 of the mirrored slot layout is not free"));
        EXPECT_EQ(d->seq_pos_max(1), -1);
        EXPECT_EQ(d->seq_pos_max(0), 8);
        // All 16 key rows keep their bytes, even rows 9 and 10 of the dropped sequence: this
        // refusal comes before any row is written.
        EXPECT_EQ(bytes_of(d->get_layers()[0].k, 0, 16 * ROW), before);
    }
    // wrong stream count of the mirror: nothing read
    {
        auto d = make(md);
        // An empty list has 0 entries for 1 stream. That is checked before the first byte is read,
        // so the reader's position stays 0.
        std::vector<rodiv_kv_cache::slot_info> none;
        MemReader rr(buf);
        EXPECT_EQ(rodiv_test::thrown_text([&] { d->state_read_sinfo(rr, 1, 0, nullptr, &none); }),
                  "failed to restore kv cache: mirrored slot layout has the wrong stream count");
        EXPECT_EQ(rr.pos, 0u);
    }
}

TEST(KvState, DroppingASequenceZeroesOnlyItsOwnCells) {
    Model md;
    auto  kv = make(md);
    place(*kv, UbatchBuilder().range(0, 4, { 1 }).build());
    place(*kv, UbatchBuilder().add(0, { 0 }).add(1, { 0, 1 }).build());  // cells 4 and 5
    fill_pattern(*kv, 0x55);
    const auto k5 = bytes_of(kv->get_layers()[0].k, 5 * ROW, ROW);
    // Cell 4 belongs to sequence 0 alone and is zeroed. Cell 5 is shared with sequence 1, so it
    // just loses the id and must keep its data, or sequence 1 would lose the content of its
    // position 1.
    kv->state_clear(0);
    EXPECT_EQ(bytes_of(kv->get_layers()[0].k, 4 * ROW, ROW), std::vector<uint8_t>(ROW, 0));
    EXPECT_EQ(bytes_of(kv->get_layers()[0].v, 4 * ROW, ROW), std::vector<uint8_t>(ROW, 0));
    EXPECT_EQ(bytes_of(kv->get_layers()[0].k, 5 * ROW, ROW), k5);
    EXPECT_EQ(kv->seq_pos_max(0), -1);
    EXPECT_TRUE(kv->get_stream_cells(0).seq_has(5, 1));
}

// -- refusals from crafted streams --

// A one-layer section of one stream with the given cell records and layer
// header; row bytes follow as the header claims.
struct Crafted {
    // The defaults describe a section the default cache accepts, so a case that edits one field is
    // refused for that field. Records are plain lists of 32-bit values, which also lets a test
    // append extension fields to them.
    std::vector<std::vector<int32_t>> cells = { { 0, 1, 0 } };  // pos, n_seq_id, ids...
    uint32_t v_trans = 0, n_layer = 1, n_rot_k = 0, n_rot_v = 0;
    int32_t  k_type = DADE_TYPE_F16, v_type = DADE_TYPE_F16;
    uint64_t k_row = ROW, v_row = ROW;
    uint32_t n_stream = 1;
    uint32_t cell_count = 0;  // 0: the record count

    std::vector<uint8_t> bytes() const {
        StreamBuilder g;
        // A set cell_count replaces the true number, so a header can claim 17 cells while a single
        // record follows.
        g.u32(n_stream).u32(cell_count ? cell_count : (uint32_t) cells.size());
        for (const auto & c : cells) {
            for (int32_t v : c) {
                g.i32(v);
            }
        }
        g.u32(v_trans).u32(n_layer).u32(n_rot_k).u32(n_rot_v);
        std::vector<uint8_t> row(k_row * cells.size(), 0xAB);
        g.i32(k_type).u64(k_row).raw(row.data(), row.size());
        g.i32(v_type).u64(v_row).raw(row.data(), row.size());
        return g.bytes;
    }
};

TEST(KvState, RefusalsLeaveTheDocumentedState) {
    struct Case {
        const char * name;
        Crafted      c;
        rodiv_seq_id seq;
        const char * log;  // expected log text, or null
    };
    std::vector<Case> cases;
    // Starts from a fresh default section, lets the case edit it and stores the result, so no edit
    // carries over into the next case.
    auto add = [&](const char * name, rodiv_seq_id seq, const char * log, const std::function<void(Crafted &)> & edit) {
        Case cs{ name, Crafted{}, seq, log };
        edit(cs.c);
        cases.push_back(cs);
    };
    add("seq id out of range", -1, "invalid seq_id, 4 is out of range [0, 4)", [](Crafted & c) { c.cells = { { 0, 1, 4 } }; });
    // A record with two ids is valid in a whole save but not when one sequence is restored, since
    // the cell must end up with just the destination id.
    add("seq-agnostic cell", 1, "invalid seq_id-agnostic kv cell", [](Crafted & c) { c.cells = { { 0, 2, 0, 1 } }; });
    add("too many cells", -1, "not enough cells in kv cache", [](Crafted & c) { c.cell_count = 17; });
    add("layer count", -1, "mismatched layer count (2 instead of 1)", [](Crafted & c) { c.n_layer = 2; });
    add("v transposition", -1, "incompatible V transposition", [](Crafted & c) { c.v_trans = 1; });
    add("key rotation", -1, "incompatible key rotation (64 instead of 0)", [](Crafted & c) { c.n_rot_k = 64; });
    add("value rotation", -1, "incompatible value rotation (64 instead of 0)", [](Crafted & c) { c.n_rot_v = 64; });
    // The messages name the cache's own value first and the stream's second: 1 is the f16 of the
    // cache, 0 the F32 written here. The row size cases read the same way, 8 against 16 or 4.
    add("key type", -1, "mismatched key type (1 != 0, layer 0)", [](Crafted & c) { c.k_type = DADE_TYPE_F32; });
    add("key row", -1, "mismatched key row size (8 != 16, layer 0)", [](Crafted & c) { c.k_row = 16; });
    add("value type", -1, "mismatched value type (1 != 0, layer 0)", [](Crafted & c) { c.v_type = DADE_TYPE_F32; });
    // The value header comes after the key rows, so this refusal happens with part of the data
    // already read. Sequence 2 must still end up without cells.
    add("value row", 2, "mismatched value row size (8 != 4, layer 0)", [](Crafted & c) { c.v_row = 4; });
    // mended: cells no restore may place
    add("negative position", -1, nullptr, [](Crafted & c) { c.cells = { { -1, 1, 0 } }; });
    add("no sequence id", -1, nullptr, [](Crafted & c) { c.cells = { { 3, 0 } }; });
    add("negative position, one sequence", 2, nullptr, [](Crafted & c) { c.cells = { { -5, 1, 0 } }; });

    for (const auto & cs : cases) {
        SCOPED_TRACE(cs.name);
        Model md;
        auto  kv = make(md);
        // Sequence 0 is the bystander and sequence 2 a destination with old cells, so both
        // outcomes can be told apart afterwards.
        place(*kv, UbatchBuilder().range(0, 3, { 0 }).build());
        place(*kv, UbatchBuilder().range(0, 2, { 2 }).build());
        rodiv_test::RodivLogCapture log;
        MemReader r(cs.c.bytes());
        EXPECT_EQ(rodiv_test::thrown_text([&] { kv->state_read(r, cs.seq, 0); }), "failed to restore kv cache");
        if (cs.log) {
            EXPECT_TRUE(logged(log, cs.log));
        }
        // Each refusal must call for exactly one discard on the reader, whichever check failed.
        EXPECT_EQ(r.n_discard, 1);
        // A failed whole restore leaves the cache empty, including sequences that were there
        // before. A failed one-sequence restore costs the destination alone.
        if (cs.seq == -1) {
            EXPECT_EQ(kv->get_stream_cells(0).used_count(), 0u);
        } else {
            // the destination is gone, the other sequence keeps its cells
            EXPECT_EQ(kv->seq_pos_max(cs.seq), -1);
            EXPECT_EQ(kv->seq_pos_max(0), 2);
        }
    }
}

TEST(KvState, ValueElementAndGqaChecksOfTransposedSections) {
    Model md;
    Opts  o;
    o.v_trans = true;
    auto src  = make(md, o);
    place(*src, UbatchBuilder().range(0, 2).build());
    auto buf = write(*src);
    // the transposed V block starts with type, element size, row count
    const size_t at = 4 + 4 + 2 * 12 + 16 + 4 + 8 + 2 * ROW;
    struct Case {
        size_t       off;
        uint32_t     value;
        const char * log;
    } cases[] = {
        { at + 4, 4, "mismatched value element size (2 != 4, layer 0)" },
        { at + 8, 3, "mismatched GQA embedding size (4 != 3, layer 0)" },
    };
    for (const auto & cs : cases) {
        auto b = buf;
        // Overwriting one field of a real save keeps everything before it valid, so the reader
        // gets as far as the check under test.
        memcpy(b.data() + cs.off, &cs.value, 4);
        auto dst = make(md, o);
        rodiv_test::RodivLogCapture log;
        MemReader r(b);
        EXPECT_EQ(rodiv_test::thrown_text([&] { dst->state_read(r, -1, 0); }), "failed to restore kv cache");
        EXPECT_TRUE(logged(log, cs.log)) << cs.log;
    }
}

TEST(KvState, NoRoomForTheSequence) {
    Model md;
    Opts  small;
    // The destination has 4 cells and sequence 1 fills them all, so the 3 cells needed cannot be
    // found. Those 4 cells must survive the failed search.
    small.kv_size = 4;
    auto src = make(md);
    place(*src, UbatchBuilder().range(0, 3, { 0 }).build());
    const auto buf = write(*src, 0);
    auto dst = make(md, small);
    place(*dst, UbatchBuilder().range(0, 4, { 1 }).build());  // every cell taken by another sequence
    rodiv_test::RodivLogCapture log;
    MemReader r(buf);
    EXPECT_EQ(rodiv_test::thrown_text([&] { dst->state_read(r, 2, 0); }), "failed to restore kv cache");
    EXPECT_TRUE(logged(log, "state_read_meta: failed to find 3 available cells in kv cache"));
    EXPECT_EQ(dst->seq_pos_max(1), 3);
    EXPECT_EQ(dst->seq_pos_max(2), -1);
}

TEST(KvState, StreamCountMismatchChangesNothing) {
    Model md;
    auto  kv = make(md);
    place(*kv, UbatchBuilder().range(0, 3).build());
    // The count of 2 does not fit the single stream. The refusal comes right after these 4 bytes
    // and before anything is cleared, which is why sequence 0 still reaches position 2, unlike
    // with the later refusals.
    MemReader r(StreamBuilder().u32(2).u32(0).u32(0).bytes);
    EXPECT_EQ(rodiv_test::thrown_text([&] { kv->state_read(r, -1, 0); }), "n_stream mismatch");
    EXPECT_EQ(r.pos, 4u);
    EXPECT_EQ(kv->seq_pos_max(0), 2);
}

// Mended: a stream cut inside the cell records leaves no half-placed cells.
TEST(KvState, TruncatedRecordsLeaveNothingPlaced) {
    Model md;
    auto  src = make(md);
    place(*src, UbatchBuilder().range(0, 5).build());
    auto buf = write(*src);
    // That is 46 bytes: the two counts, three full 12-byte records and 2 bytes of the fourth. The
    // three readable cells must not stay behind as used.
    buf.resize(8 + 12 * 3 + 2);  // inside the fourth record
    auto dst = make(md);
    MemReader r(buf);
    EXPECT_EQ(rodiv_test::thrown_text([&] { dst->state_read(r, -1, 0); }), "failed to restore kv cache");
    EXPECT_EQ(dst->get_stream_cells(0).used_count(), 0u);

    // one sequence: the destination's old cells are gone, nothing new placed
    auto one = write(*src, 0);
    // Here all records are intact and the cut hits the last value row, so the cells were already
    // accepted when the read fails and have to be taken back.
    one.resize(one.size() - 3);  // inside the layer data
    auto d2 = make(md);
    place(*d2, UbatchBuilder().range(0, 2, { 1 }).build());
    place(*d2, UbatchBuilder().range(0, 2, { 3 }).build());
    MemReader r2(one);
    EXPECT_EQ(rodiv_test::thrown_text([&] { d2->state_read(r2, 1, 0); }), "failed to restore kv cache");
    EXPECT_EQ(d2->seq_pos_max(1), -1);
    EXPECT_EQ(d2->seq_pos_max(3), 1);
    // The 2 cells left are those of sequence 3; neither the old nor the restored cells of sequence
    // 1 count any more.
    EXPECT_EQ(d2->get_stream_cells(0).used_count(), 2u);
}

// Mended: a token id below -1 (or past a known vocabulary) is refused;
// cells carry extension records when positions have several planes.
TEST(KvState, InvalidTokenIdsAreRefused) {
    Model md;
    md.m.hparams.rope_type = RODIV_ROPE_TYPE_MROPE;
    // Both restore paths are covered, the whole cache with -1 and a single destination sequence
    // with 1.
    for (rodiv_seq_id seq : { -1, 1 }) {
        SCOPED_TRACE(seq);
        auto kv = make(md);
        // pos, n_seq_id, x, y, token, id
        Crafted c;
        // The first cell is valid and the second has token -7, so the refusal must also undo or
        // hold back the good one: the used count has to be 0.
        c.cells = { { 4, 1, 0, 0, 5, 0 }, { 5, 1, 0, 0, -7, 0 } };
        MemReader r(c.bytes());
        EXPECT_EQ(rodiv_test::thrown_text([&] { kv->state_read(r, seq, 0); }), "failed to restore kv cache");
        EXPECT_EQ(kv->get_stream_cells(0).used_count(), 0u);

        c.cells[1][4] = -1;  // a row without a token is fine
        MemReader ok(c.bytes());
        // The same cache takes the corrected section, so a refused restore leaves it usable. Only
        // field 4 of the second record changed, from -7 to -1.
        kv->state_read(ok, seq, 0);
        EXPECT_EQ(kv->get_stream_cells(0).used_count(), 2u);
    }
}

}  // namespace

}  // namespace test_rodiv_kv_state
