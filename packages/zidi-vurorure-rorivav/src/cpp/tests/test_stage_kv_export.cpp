// The key/value hand-over: the layer kernel on hand-made cells (every
// result code, what was written before a refusal, the transposed gather),
// and dudavo_export_kv_f16 on real stages over the kit's model of 8
// key/value heads of 128, whose buffer must equal the cache's own K and V
// rows read back here from the cache's tensors (f16 as stored, f32
// rounded to half), layer by layer, for the selected seat.
//
// The reference layout is written out here from the cache tensors' shape
// (rows of 1024 values per cell, values transposed when the cache says
// so), not taken from the export's code.
#include "stage_context.h"
#include "stage_kv_export.h"
#include "velocity_model.h"

#include "dade-backend.h"
#include "dade-scalar.h"
#include "dade.h"
#include "rodiv-context.h"
#include "rodiv-kv-cache.h"
#include "rodiv.h"

#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <vector>

namespace test_stage_kv_export {

namespace {

using Halves = std::vector<uint16_t>;

// Returns a copy of the error text, so a later call that changes the error does not alter a value
// already taken.
std::string err() {
    return dudavo_get_error();
}

// ---------------------------------------------------------------------------
// The layer kernel
// ---------------------------------------------------------------------------

// n_cells rows of 1024 values, value (c, d) = 1 + c * 1024 + d (bit
// patterns: the kernel copies bits), rows `stride` values apart.
Halves cell_rows(int n_cells, int stride, uint16_t base) {
    // Padding between rows keeps the value 0xFFFF. A reader that ignores the stride would pick it
    // up and fail the comparison.
    Halves h((size_t) n_cells * stride, 0xFFFF);
    for (int c = 0; c < n_cells; ++c) {
        for (int d = 0; d < 1024; ++d) {
            // With base 3, element 2 of cell 1 is 3 + 1024 + 2 = 1029. At most five cells are
            // used, so nothing wraps at 16 bits and each element is unique. The value bases of
            // 0x8000 and 0x9000 keep values apart from keys, so a mixed-up block shows.
            h[(size_t) c * stride + d] = (uint16_t) (base + c * 1024 + d);
        }
    }
    return h;
}

// The same values stored dimension-major: element d of cell c at d * n + c.
Halves transposed(const Halves & rows, int n_cells) {
    Halves t((size_t) n_cells * 1024);
    for (int c = 0; c < n_cells; ++c) {
        for (int d = 0; d < 1024; ++d) {
            // The source must have no padding, as the row step is fixed at 1024. For 3 cells,
            // element 1 of cell 2 moves from index 2049 to 1 * 3 + 2 = 5.
            t[(size_t) d * n_cells + c] = rows[(size_t) c * 1024 + d];
        }
    }
    return t;
}

// Checks the kernel's codes 0, 1 and 2: success, bad arguments or size, and a row stride that is
// too short. Code 3, for a cell out of range, has its own test below.
TEST(ArKvExportLayer, ResultCodes) {
    const Halves k = cell_rows(4, 1024, 0), v = cell_rows(4, 1024, 0x8000);
    Halves       out(2 * 1024 * 2);
    struct Case {
        const char * name;
        const void * k;
        uint64_t     k_stride;
        const void * v;
        uint64_t     v_stride;
        int          v_trans;
        int32_t      n_cells;
        int32_t      S;
        void *       out;
        uint64_t     out_size;
        int          rc;
    };
    // Sizes and strides are in bytes. A row is 1024 halves or 2048 bytes, and a position needs a
    // key and a value row, so S = 2 takes exactly 8192. The size must match exactly: S = 0 with
    // 4096 bytes is refused. Transposed values have no row stride, so 0 is accepted there while
    // 2047 fails for values stored by cell.
    const Case cases[] = {
        { "S 0, size 0, null pointers", nullptr, 0, nullptr, 0, 0, 0, 0, nullptr, 0, 0 },
        { "S 0, size 4096", nullptr, 0, nullptr, 0, 0, 0, 0, nullptr, 4096, 1 },
        { "negative S", k.data(), 2048, v.data(), 2048, 0, 4, -1, out.data(), 0, 1 },
        { "negative n_cells", k.data(), 2048, v.data(), 2048, 0, -1, 1, out.data(), 4096, 1 },
        { "size one byte short", k.data(), 2048, v.data(), 2048, 0, 4, 2, out.data(), 8191, 1 },
        { "null k", nullptr, 2048, v.data(), 2048, 0, 4, 2, out.data(), 8192, 1 },
        { "null out", k.data(), 2048, v.data(), 2048, 0, 4, 2, nullptr, 8192, 1 },
        { "k_stride 2047", k.data(), 2047, v.data(), 2048, 0, 4, 2, out.data(), 8192, 2 },
        { "v_stride 2047", k.data(), 2048, v.data(), 2047, 0, 4, 2, out.data(), 8192, 2 },
        { "transposed, v_stride 0", k.data(), 2048, v.data(), 0, 1, 4, 2, out.data(), 8192, 0 },
        { "transposed, no cells", k.data(), 2048, v.data(), 0, 1, 0, 2, out.data(), 8192, 1 },
        { "plain", k.data(), 2048, v.data(), 2048, 0, 4, 2, out.data(), 8192, 0 },
    };
    for (const Case & c : cases) {
        // Without a cell array, position p reads cell p.
        EXPECT_EQ(doz2_ar_kv_export_layer_f16(c.k, c.k_stride, c.v, c.v_stride, c.v_trans, c.n_cells, nullptr, c.S,
                                              c.out, c.out_size),
                  c.rc)
            << c.name;
    }
}

TEST(ArKvExportLayer, CellOutOfRangeKeepsEarlierRows) {
    const Halves k = cell_rows(5, 1024, 0), v = cell_rows(5, 1024, 0x8000);
    {
        // cells {0, 5} of 5: position 0 written, then 3
        const int32_t cells[] = { 0, 5 };
        // The zero fill makes untouched rows visible: the source rows 1 start with 1024 and
        // 0x8400, so a zero there means nothing was copied.
        Halves        out(2 * 2 * 1024, 0);
        ASSERT_EQ(doz2_ar_kv_export_layer_f16(k.data(), 2048, v.data(), 2048, 0, 5, cells, 2, out.data(), 8192), 3);
        EXPECT_EQ(0, memcmp(out.data(), k.data(), 2048));              // key row 0
        // The output holds all key rows first and then all value rows, so with two positions the
        // values start at 2 * 1024. Value row 0 is present while key row 1 is not, so the kernel
        // finishes both rows of a position before it moves to the next.
        EXPECT_EQ(0, memcmp(out.data() + 2 * 1024, v.data(), 2048));   // value row 0
        EXPECT_EQ(out[1024], 0) << "key row 1 must stay unwritten";
        EXPECT_EQ(out[3 * 1024], 0) << "value row 1 must stay unwritten";
    }
    {
        // no cell array, 2 cells, 3 positions: 3 at position 2
        Halves out(2 * 3 * 1024, 0);
        // Cells default to 0, 1 and 2, but just two exist, so the third position is the one that
        // fails. The first two key rows and value rows must be complete.
        ASSERT_EQ(doz2_ar_kv_export_layer_f16(k.data(), 2048, v.data(), 2048, 0, 2, nullptr, 3, out.data(), 12288),
                  3);
        EXPECT_EQ(0, memcmp(out.data(), k.data(), 2 * 2048));
        EXPECT_EQ(0, memcmp(out.data() + 3 * 1024, v.data(), 2 * 2048));
        EXPECT_EQ(out[2 * 1024], 0);
        EXPECT_EQ(out[5 * 1024], 0);
    }
}

TEST(ArKvExportLayer, PaddedRowsAndTransposedValues) {
    struct Case {
        const char *         name;
        int                  n_cells;
        std::vector<int32_t> cells;
    };
    // The map may be in any order and may name a cell twice. With cells 4, 4 and 1, the first two
    // output rows are equal copies of cell 4.
    const Case cases[] = {
        { "three cells, shuffled", 3, { 2, 0, 1 } },
        { "one cell", 1, { 0 } },
        { "five cells, repeated", 5, { 4, 4, 1 } },
    };
    for (const Case & c : cases) {
        // The stride is counted in halves here and doubled to 2064 bytes for the kernel. The value
        // stride is passed as 0, since the transposed form has none.
        const int     stride = 1024 + 8; // padded key rows
        const Halves  k      = cell_rows(c.n_cells, stride, 3);
        const Halves  vrows  = cell_rows(c.n_cells, 1024, 0x9000);
        const Halves  vt     = transposed(vrows, c.n_cells);
        const int32_t S      = (int32_t) c.cells.size();
        Halves        out((size_t) S * 2048);
        ASSERT_EQ(doz2_ar_kv_export_layer_f16(k.data(), stride * 2, vt.data(), 0, 1, c.n_cells, c.cells.data(), S,
                                              out.data(), (uint64_t) S * 4096),
                  0)
            << c.name;
        for (int32_t p = 0; p < S; ++p) {
            const int32_t cell = c.cells[(size_t) p];
            for (int d = 0; d < 1024; ++d) {
                ASSERT_EQ(out[(size_t) p * 1024 + d], k[(size_t) cell * stride + d]) << c.name << " key " << p;
                // element d of position p is index n_cells * d + cells[p]
                ASSERT_EQ(out[(size_t) (S + p) * 1024 + d], vt[(size_t) c.n_cells * d + cell])
                    << c.name << " value " << p << " element " << d;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The pieces of the export
// ---------------------------------------------------------------------------

TEST(KvExportPieces, PositionMap) {
    struct Cell {
        int32_t pos;
        int32_t seq;
    };
    struct Case {
        const char *         name;
        std::vector<Cell>    cells;
        int32_t              seq;
        int32_t              s_ar;
        std::vector<int32_t> map;   // empty: refused with error
        std::string          error;
    };
    // In the second case sequence 2 holds position 0 in cell 2 and position 1 in cell 0, hence the
    // map 2, 0. Position 5 lies past s_ar and is skipped, not refused.
    const Case cases[] = {
        { "in order", { { 0, 0 }, { 1, 0 }, { 2, 0 } }, 0, 3, { 0, 1, 2 }, "" },
        { "other seats and later positions skipped", { { 1, 2 }, { 0, 0 }, { 0, 2 }, { 5, 2 }, { -1, 2 } }, 2, 2,
          { 2, 0 }, "" },
        { "duplicate position", { { 0, 0 }, { 1, 0 }, { 1, 0 } }, 0, 2, {}, "duplicate KV cell for one position" },
        { "missing position", { { 0, 0 }, { 2, 0 } }, 0, 3, {}, "missing KV cell for an AR position" },
        { "seat 0's cells do not serve seat 1", { { 0, 0 } }, 1, 1, {}, "missing KV cell for an AR position" },
    };
    for (const Case & c : cases) {
        rodiv_kv_cells cells;
        cells.resize((uint32_t) c.cells.size());
        for (size_t i = 0; i < c.cells.size(); ++i) {
            // A position of -1 in the table stands for an empty cell, which gets neither a
            // position nor a sequence.
            if (c.cells[i].pos >= 0) {
                cells.cell_pos_set((uint32_t) i, c.cells[i].pos);
                cells.cell_seq_add((uint32_t) i, c.cells[i].seq);
            }
        }
        std::vector<int32_t> map;
        std::string          error;
        const bool           ok = kv_position_map(cells, c.seq, c.s_ar, map, error);
        // An empty error text in the table marks the cases that must succeed.
        EXPECT_EQ(ok, c.error.empty()) << c.name;
        if (ok) {
            EXPECT_EQ(map, c.map) << c.name;
        } else {
            EXPECT_EQ(error, c.error) << c.name;
        }
    }
}

// A stage's cache may number its layers from 0 or by the model's numbers. Model layer 14 on a
// stage from 12 is cache layer 14 - 12 = 2 in the first form and 14 in the second. The result is
// -1 when neither number is held.
TEST(KvExportPieces, LayerResolution) {
    struct Case {
        const char *      name;
        std::set<int32_t> held;
        int32_t           layer, layer_start, expect;
    };
    const Case cases[] = {
        { "cache numbered from 0, stage at 12", { 0, 1, 2, 3 }, 14, 12, 2 },
        { "cache numbered by the model", { 12, 13, 14, 15 }, 14, 12, 14 },
        { "stage at 0 never shifts", { 0, 1 }, 3, 0, -1 },
        { "below the stage's start", { 0, 1, 2, 3 }, 11, 12, -1 },
        { "held nowhere", { 0, 1 }, 20, 12, -1 },
    };
    for (const Case & c : cases) {
        // The lambda answers which layers are held, so the rule can be tested without a cache.
        EXPECT_EQ(resolve_kv_layer_with([&](int32_t il) { return c.held.count(il) != 0; }, c.layer, c.layer_start),
                  c.expect)
            << c.name;
    }
}

// ---------------------------------------------------------------------------
// The export on real stages
// ---------------------------------------------------------------------------

std::string model_path(int n_layer) {
    const std::string p = ::testing::TempDir() + "kv_export_ar" + std::to_string(n_layer) + ".gguf";
    // Each file is written once per process and reused by later stages. The layer count is part of
    // the name, so the models of 3 and 16 layers do not overwrite each other.
    static std::set<std::string> written;
    if (!written.count(p)) {
        EXPECT_TRUE(gguf_test_files::write_tiny_model(p, gguf_test_files::velocity_ar_model(n_layer)));
        written.insert(p);
    }
    return p;
}

// The defaults describe a whole model of three layers with one seat. A type of -1 leaves the cache
// at f16, which the layer by layer test confirms.
struct StageOpts {
    int n_layer = 3;
    int start = 0, end = 0;
    int seats = 1;
    int flash = 0;  // 0: values transposed in the cache, 1: not
    int type_k = -1, type_v = -1;
};

// Owns one context built from the options. A constructor cannot hold a fatal assertion, so a
// failed create is just recorded, and each test must check s before it uses the stage.
struct Stage {
    dudavo_context * s = nullptr;
    explicit Stage(const StageOpts & o) {
        // The local string must stay alive until the create call below, because p.model_path
        // points into it.
        const std::string path = model_path(o.n_layer);
        dudavo_params     p{};
        p.model_path      = path.c_str();
        p.layer_start     = o.start;
        p.layer_end       = o.end;
        // A stage that starts at a later layer takes hidden rows instead of token ids. fill_seat
        // reads this flag from the context to choose the input.
        p.is_first_stage  = o.start == 0;
        p.is_last_stage   = 1;
        p.n_ctx           = 64;
        p.n_gpu_layers    = -1;
        p.flash_attn_type = o.flash;
        p.type_k          = o.type_k;
        p.type_v          = o.type_v;
        s                 = dudavo_create_seats(&p, o.seats, 0);
        EXPECT_NE(s, nullptr) << err();
    }
    ~Stage() { dudavo_destroy(s); }
};

// Begins a generation on seat `seat` and runs n tokens (ids from `salt`)
// from position 0, as token ids or, on a stage without the first layers,
// as hidden rows.
void fill_seat(dudavo_context * s, int seat, int n, int salt) {
    // The seat stays selected after the return, so a test that fills several seats must select the
    // one it wants to export. The assertions leave this helper alone, not the calling test.
    ASSERT_EQ(dudavo_select_seq(s, seat), DUDAVO_OK) << err();
    // The epoch is 1, and the exports in these tests pass 1 to match it.
    ASSERT_EQ(dudavo_begin_generation(s, 11, 1), DUDAVO_OK) << err();
    std::vector<int32_t> ids, pos;
    std::vector<float>   rows;
    for (int i = 0; i < n; ++i) {
        // Ids stay between 1 and 30. With salt 5 and i = 4 the id is 1 + 33 % 30 = 4. Another salt
        // gives other tokens, and so other keys and values.
        ids.push_back(1 + (i * 7 + salt) % 30);
        pos.push_back(i);
        // Hidden rows are 64 values wide, which has to be the model's hidden size. The formula
        // gives values from -0.8 to 0.8 that differ by position and salt.
        for (int j = 0; j < 64; ++j) {
            rows.push_back(0.1f * (float) (((i + 1) * (j + salt + 3)) % 17) - 0.8f);
        }
    }
    std::vector<float> out((size_t) n * dudavo_vocab_size(s));
    // Both inputs were built above, and the stage's flag decides which one is used. No keep is
    // set, so the output needs room for n rows.
    const int          rc = s->is_first_stage
                                ? dudavo_eval_tokens(s, ids.data(), n, pos.data(), 1, out.data(), (int32_t) out.size())
                                : dudavo_eval_hidden(s, rows.data(), n, pos.data(), 1, out.data(), (int32_t) out.size());
    ASSERT_EQ(rc, DUDAVO_OK) << err();
}

std::vector<uint8_t> exported(dudavo_context * s, int32_t s_ar, int32_t begin, int32_t end) {
    // Each position takes 4096 bytes per layer, and end is exclusive: 7 positions over layers 0 to
    // 2 are 4096 * 7 * 3 = 86016 bytes.
    std::vector<uint8_t> out((size_t) 4096 * s_ar * (end - begin));
    // Starts at 1, a size no export can have, so a call that leaves it alone fails the check
    // below.
    uint64_t             written = 1;
    EXPECT_EQ(dudavo_export_kv_f16(s, s_ar, begin, end, 1, out.data(), out.size(), &written), DUDAVO_OK) << err();
    EXPECT_EQ(written, out.size());
    return out;
}

// Layer il's block as the cache holds it for the selected seat: the cells
// of positions 0 .. s_ar - 1 found by scanning the seat's cells, their K
// rows and V rows (gathered from the transposed form when the cache keeps
// values so) as halves.
std::vector<uint8_t> cache_block(dudavo_context * s, int32_t il, int32_t s_ar) {
    // The stage's memory must be a rodiv_kv_cache, as the result of the cast is used directly.
    const auto *  cache = dynamic_cast<const rodiv_kv_cache *>(rodiv_get_memory(s->ctx));
    const int32_t seq   = s->seat_index;
    const auto &  cells = cache->get_cells(seq);
    const uint32_t strm = cache->get_stream(seq);
    // Each entry must be found by the scan, since -1 would lead to an index before the cell's
    // data. Call this just for positions the selected seat really holds.
    std::vector<int32_t> cell_of((size_t) s_ar, -1);
    for (uint32_t c = 0; c < cells.size(); ++c) {
        // A cell counts if it is in use, belongs to this sequence and lies below s_ar. The last
        // condition matters when more tokens were evaluated than are exported, such as 10 against
        // 7.
        if (!cells.is_empty(c) && cells.seq_has(c, seq) && cells.pos_get(c) < s_ar) {
            cell_of[(size_t) cells.pos_get(c)] = (int32_t) c;
        }
    }
    std::vector<uint8_t> block((size_t) s_ar * 4096);
    uint16_t *           out = (uint16_t *) block.data();
    // The first pass writes the key rows and the second the value rows behind them, at row s_ar.
    // This is the layout the export has to produce for a layer.
    for (int which = 0; which < 2; ++which) {
        const dade_tensor * t = which == 0 ? cache->get_k_storage(il) : cache->get_v_storage(il);
        std::vector<uint8_t> bytes(dade_nbytes(t));
        // The whole tensor is copied out through the backend first, as its memory may not be
        // readable from the host.
        dade_backend_tensor_get(t, bytes.data(), 0, bytes.size());
        const bool    trans = which == 1 && cache->get_v_trans();
        const int64_t n     = t->ne[1];
        for (int32_t p = 0; p < s_ar; ++p) {
            const int64_t c = cell_of[(size_t) p];
            for (int64_t d = 0; d < 1024; ++d) {
                // Here n is the number of cells in a stream. With 64 cells, element 3 of cell 2 is
                // at 3 * 64 + 2 = 194 when transposed and at 2 * 1024 + 3 = 2051 otherwise.
                const int64_t idx = trans ? d * n + c : c * 1024 + d;
                // The third dimension separates the streams, so the seat's stream is skipped to in
                // bytes. Addressing single elements works for f16 and f32, but not for
                // block-quantised types.
                const uint8_t * e = bytes.data() + strm * t->nb[2] + idx * dade_type_size(t->type);
                uint16_t        h;
                if (t->type == DADE_TYPE_F16) {
                    memcpy(&h, e, 2);
                } else {
                    // Any type other than f16 is read as a 4-byte float, so this helper must not
                    // be given a cache of another type.
                    float f;
                    memcpy(&f, e, 4);
                    h = dade_fp32_to_fp16(f);
                }
                out[(size_t) (which * s_ar + p) * 1024 + d] = h;
            }
        }
    }
    return block;
}

TEST(KvExportStage, EqualsTheCacheRowsLayerByLayer) {
    struct Case {
        const char * name;
        int          flash, type;
    };
    const Case cases[] = {
        { "f16, values transposed", 0, -1 },
        { "f16, values by cell", 1, -1 },
        { "f32 rounded to half", 0, DADE_TYPE_F32 },
    };
    for (const Case & c : cases) {
        StageOpts o;
        o.flash  = c.flash;
        o.type_k = o.type_v = c.type;
        Stage st(o);
        ASSERT_NE(st.s, nullptr) << c.name;
        // Ten positions are held and seven exported, so the export has to leave out cells that are
        // in use.
        fill_seat(st.s, 0, 10, 0);
        const auto * cache = dynamic_cast<const rodiv_kv_cache *>(rodiv_get_memory(st.s->ctx));
        ASSERT_NE(cache, nullptr);
        // Confirms that the flash setting really switched the storage form. Without this the first
        // two cases could both test the same one.
        EXPECT_EQ(cache->get_v_trans(), c.flash == 0) << c.name;
        EXPECT_EQ(cache->type_k(), c.type < 0 ? DADE_TYPE_F16 : (dade_type) c.type) << c.name;
        const std::vector<uint8_t> all = exported(st.s, 7, 0, 3);
        for (int32_t il = 0; il < 3; ++il) {
            const std::vector<uint8_t> want = cache_block(st.s, il, 7);
            // Layer blocks follow each other without gaps: layer 1 starts at 7 * 4096 = 28672
            // bytes.
            EXPECT_EQ(0, memcmp(all.data() + (size_t) il * 7 * 4096, want.data(), want.size()))
                << c.name << " layer " << il;
        }
        // a range starting past the first layer is that layer's block
        EXPECT_EQ(exported(st.s, 7, 1, 2), cache_block(st.s, 1, 7)) << c.name;
        EXPECT_STREQ(err().c_str(), "") << "a success clears the error text";
    }
}

TEST(KvExportStage, SelectedSeatOfAMultiSeatStage) {
    StageOpts o;
    o.seats = 3;
    Stage st(o);
    ASSERT_NE(st.s, nullptr);
    fill_seat(st.s, 0, 6, 0);
    // This leaves seat 2 selected. Both seats hold the same positions 0 to 5, so position alone
    // cannot tell their cells apart.
    fill_seat(st.s, 2, 6, 5);  // other tokens: other keys and values
    ASSERT_EQ(dudavo_select_seq(st.s, 2), DUDAVO_OK);
    const std::vector<uint8_t> seat2 = exported(st.s, 6, 0, 3);
    for (int32_t il = 0; il < 3; ++il) {
        const std::vector<uint8_t> want = cache_block(st.s, il, 6);
        EXPECT_EQ(0, memcmp(seat2.data() + (size_t) il * 6 * 4096, want.data(), want.size())) << "layer " << il;
    }
    ASSERT_EQ(dudavo_select_seq(st.s, 0), DUDAVO_OK);
    const std::vector<uint8_t> seat0 = exported(st.s, 6, 0, 3);
    // The reference above takes its seat from the same context as the export. If both ignored the
    // selection they would still agree, and this check would catch it.
    EXPECT_NE(seat0, seat2) << "seat 2's export must not be seat 0's rows";
    // seat 1 holds nothing
    ASSERT_EQ(dudavo_select_seq(st.s, 1), DUDAVO_OK);
    // Seat 1 needs a session of its own, or the export would be refused before it looks for cells.
    ASSERT_EQ(dudavo_begin_generation(st.s, 3, 1), DUDAVO_OK);
    std::vector<uint8_t> buf(4096 * 3);
    uint64_t             written = 0;
    EXPECT_EQ(dudavo_export_kv_f16(st.s, 1, 0, 3, 1, buf.data(), buf.size(), &written), DUDAVO_ERR_FAILED);
    EXPECT_EQ(err(), "export_kv_f16: missing KV cell for an AR position");
}

TEST(KvExportStage, LaterStageExportsItsModelLayers) {
    StageOpts o;
    o.n_layer = 16;
    o.start   = 12;
    // The range 12 to 16 makes this a stage without the first layers, so fill_seat feeds it hidden
    // rows.
    o.end     = 16;
    Stage st(o);
    ASSERT_NE(st.s, nullptr);
    ASSERT_EQ(st.s->layer_start, 12);
    fill_seat(st.s, 0, 4, 0);
    const auto * cache = dynamic_cast<const rodiv_kv_cache *>(rodiv_get_memory(st.s->ctx));
    const int32_t i14  = resolve_kv_layer(*cache, 14, 12);
    ASSERT_GE(i14, 0);
    // The export is asked by model layer number, 14, while the reference reads the tensor by the
    // cache's own number. The two agree just when the export translates the number itself.
    EXPECT_EQ(exported(st.s, 4, 14, 15), cache_block(st.s, i14, 4));
    std::vector<uint8_t> buf(4096 * 4);
    uint64_t             written = 0;
    EXPECT_EQ(dudavo_export_kv_f16(st.s, 1, 11, 12, 1, buf.data(), buf.size(), &written), DUDAVO_ERR_RANGE);
    EXPECT_EQ(err(), "export_kv_f16: layer range is outside this stage");
    // Layer 15 belongs to the stage and 16 does not. A range that is partly outside is refused as
    // a whole.
    EXPECT_EQ(dudavo_export_kv_f16(st.s, 1, 15, 17, 1, buf.data(), buf.size(), &written), DUDAVO_ERR_RANGE);
}

TEST(KvExportStage, Refusals) {
    Stage st(StageOpts{});
    ASSERT_NE(st.s, nullptr);
    // Room for 11 positions over 3 layers, the largest case in the table, so that case fails for
    // its missing cell and not for space.
    std::vector<uint8_t> buf(4096 * 11 * 3, 0xAB);
    uint64_t             written = 99;
    // before a generation: the session check comes first
    EXPECT_EQ(dudavo_export_kv_f16(st.s, 1, 0, 1, 1, buf.data(), buf.size(), &written), DUDAVO_ERR_NO_SESSION);
    EXPECT_EQ(err(), "eval: no active session");
    fill_seat(st.s, 0, 10, 0);
    const uint64_t exact = 4096ull * 10 * 3;
    struct Case {
        const char * name;
        int32_t      s_ar, begin, end;
        uint32_t     epoch;
        bool         null_out, null_written;
        uint64_t     capacity;
        int          status;
        std::string  error;
    };
    // A null buffer is refused when there is something to write, but accepted for zero positions
    // or an empty layer range. The capacity is tested on both sides of 4096 * 10 * 3 = 122880: one
    // byte less is refused, the exact size passes.
    const Case cases[] = {
        { "epoch mismatch", 1, 0, 1, 2, false, false, exact, DUDAVO_ERR_EPOCH, "eval: session epoch mismatch" },
        { "no out_written", 1, 0, 1, 1, false, true, exact, DUDAVO_ERR_INVALID, "export_kv_f16: out_written is required" },
        { "negative s_ar", -1, 0, 1, 1, false, false, exact, DUDAVO_ERR_INVALID, "export_kv_f16: bad s_ar or layer range" },
        { "end before begin", 1, 2, 1, 1, false, false, exact, DUDAVO_ERR_INVALID,
          "export_kv_f16: bad s_ar or layer range" },
        { "past the stage", 1, 0, 4, 1, false, false, exact, DUDAVO_ERR_RANGE,
          "export_kv_f16: layer range is outside this stage" },
        { "null out", 10, 0, 3, 1, true, false, exact, DUDAVO_ERR_INVALID, "export_kv_f16: out is required" },
        { "one byte short", 10, 0, 3, 1, false, false, exact - 1, DUDAVO_ERR_RANGE,
          "export_kv_f16: out buffer smaller than 4096 * S_ar * n_layers" },
        { "positions 0-9 asked for 11", 11, 0, 3, 1, false, false, 4096ull * 11 * 3, DUDAVO_ERR_FAILED,
          "export_kv_f16: missing KV cell for an AR position" },
        { "s_ar 0, null out", 0, 0, 3, 1, true, false, 0, DUDAVO_OK, "" },
        { "empty layer range, null out", 5, 1, 1, 1, true, false, 0, DUDAVO_OK, "" },
        { "capacity exactly enough", 10, 0, 3, 1, false, false, exact, DUDAVO_OK, "" },
    };
    for (const Case & c : cases) {
        // The old text and the 99 below are set before each case, so neither a message nor a count
        // from the case before can pass as this one's result.
        set_error("stale");
        written = 99;
        const int rc = dudavo_export_kv_f16(st.s, c.s_ar, c.begin, c.end, c.epoch, c.null_out ? nullptr : buf.data(),
                                            c.capacity, c.null_written ? nullptr : &written);
        EXPECT_EQ(rc, c.status) << c.name;
        if (c.status != DUDAVO_OK) {
            EXPECT_EQ(err(), c.error) << c.name;
        }
        // An epoch mismatch leaves the written count unchecked, while the other refusals must set
        // it to 0.
        if (!c.null_written && c.status != DUDAVO_ERR_EPOCH) {
            // The one success with a buffer exports 10 positions over 3 layers. A new successful
            // case of another size would need its own expected count here.
            const uint64_t want = c.status == DUDAVO_OK && !c.null_out ? exact : 0;
            EXPECT_EQ(written, want) << c.name;
        }
    }
}

TEST(KvExportStage, QuantisedKeysAreRefused) {
    StageOpts o;
    // Only the keys are quantised, and that alone must stop the export.
    o.type_k = DADE_TYPE_Q8_0;
    Stage st(o);
    ASSERT_NE(st.s, nullptr) << err();
    fill_seat(st.s, 0, 3, 0);
    // Exactly the size for 3 positions of one layer, so the capacity is not what gets refused.
    std::vector<uint8_t> buf(4096 * 3);
    uint64_t             written = 5;
    EXPECT_EQ(dudavo_export_kv_f16(st.s, 3, 0, 1, 1, buf.data(), buf.size(), &written), DUDAVO_ERR_FAILED);
    EXPECT_EQ(err(), "export_kv_f16: quantized KV cannot be exported as the F16 handoff");
    EXPECT_EQ(written, 0u);
}

TEST(KvExportStage, NarrowCacheRowsAreRefused) {
    // the kit's plain model: 2 key/value heads of 16, rows of 32 values
    const std::string p = ::testing::TempDir() + "kv_export_narrow.gguf";
    // Two heads of 16 give rows of 32 values, while the hand-over format is fixed at 8 * 128 =
    // 1024. Such a cache must be refused, not padded.
    ASSERT_TRUE(gguf_test_files::write_tiny_model(p, gguf_test_files::TinyModel{}));
    dudavo_params prm{};
    prm.model_path     = p.c_str();
    prm.is_first_stage = prm.is_last_stage = 1;
    prm.n_ctx          = 32;
    prm.n_gpu_layers   = -1;
    prm.type_k = prm.type_v = -1;
    dudavo_context * s = dudavo_create(&prm);
    ASSERT_NE(s, nullptr) << err();
    fill_seat(s, 0, 2, 0);
    std::vector<uint8_t> buf(4096 * 2);
    uint64_t             written = 0;
    EXPECT_EQ(dudavo_export_kv_f16(s, 2, 0, 1, 1, buf.data(), buf.size(), &written), DUDAVO_ERR_FAILED);
    EXPECT_EQ(err(), "export_kv_f16: KV ne[0] is not 8*128");
    // The handle is freed by hand because this test does not use Stage. No fatal assertion may
    // stand between the create check and this line, or a failure there would leak the context;
    // those inside fill_seat return from fill_seat alone.
    dudavo_destroy(s);
}

} // namespace

} // namespace test_stage_kv_export
