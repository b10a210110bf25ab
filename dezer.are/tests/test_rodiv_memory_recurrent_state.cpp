// The recurrent memory's section of saved state, checked byte for byte
// against streams assembled in this file field by field (little-endian, in
// the documented order); the rows a pending rollback selects; the cell runs
// of a whole-memory save and where a restore puts them; the device-memory
// refusal; write / read / write round trips; and crafted sections, each
// with its log line, the restore error, the sequence removed with its rows
// zeroed and the other sequences intact.
#include "memory_harness.h"
#include "rodiv-memory-recurrent.h"
#include "rodiv-model.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_io.h"
#include "rodiv_test_util.h"

#include "dade-backend.h"

#include <gtest/gtest.h>

#include <cstring>

namespace test_rodiv_memory_recurrent_state {

namespace {

using rodiv_test::MemReader;
using rodiv_test::MemWriter;
using rodiv_test::StreamBuilder;
using runtime_test::HarnessToken;

// One recurrent layer: r and s rows of 4 floats (16 bytes).
constexpr size_t ROW = 16;

struct Model {
    rodiv_test::rodiv_model_test_rodiv m{ rodiv_model_default_params() };
    Model() {
        runtime_test::set_recurrent_hparams(m.hparams, 1, { 0 });
        m.layers.resize(1);
    }
};

std::unique_ptr<rodiv_memory_recurrent> make(const Model & md, uint32_t n_rs_seq = 0) {
    return std::make_unique<rodiv_memory_recurrent>(md.m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, 4, 4, n_rs_seq,
                                                    nullptr);
}

// Decodes positions p0 .. p1 - 1 of each listed sequence, one micro-batch,
// states through the harness.
void decode(rodiv_memory_recurrent & mem, const std::vector<rodiv_seq_id> & seqs, rodiv_pos p0, rodiv_pos p1) {
    std::vector<HarnessToken> toks;
    for (rodiv_seq_id s : seqs) {
        for (rodiv_pos p = p0; p < p1; ++p) {
            toks.push_back({ 10 * (s + 1) + p, p, { s } });
        }
    }
    ASSERT_EQ(runtime_test::decode(mem, toks, 16, 1,
                                   [&](const rodiv_memory_context_i & c, const rodiv_ubatch & ub) {
                                       runtime_test::run_ubatch(
                                           mem, static_cast<const rodiv_memory_recurrent_context &>(c), ub);
                                   }),
              0);
}

// Every float of r is 1000 + its index, of s 5000 + its index, so a row's
// bytes name the tensor and the row.
void fill_pattern(rodiv_memory_recurrent & mem) {
    for (dade_tensor * t : { mem.r_l[0], mem.s_l[0] }) {
        std::vector<float> v(dade_nelements(t));
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = (t == mem.r_l[0] ? 1000.0f : 5000.0f) + (float) i;
        }
        dade_backend_tensor_set(t, v.data(), 0, dade_nbytes(t));
    }
}

std::vector<uint8_t> row_bytes(const dade_tensor * t, uint32_t row) {
    std::vector<uint8_t> v(ROW);
    dade_backend_tensor_get(t, v.data(), (size_t) row * ROW, ROW);
    return v;
}

std::vector<uint8_t> write(const rodiv_memory_recurrent & mem, rodiv_seq_id s, uint32_t flags = 0) {
    MemWriter w;
    mem.state_write(w, s, flags);
    return w.buf;
}

// The data part of a section whose cells take the given rows.
StreamBuilder & data_part(StreamBuilder & b, const rodiv_memory_recurrent & mem, const std::vector<uint32_t> & rows) {
    b.u32(0).u32(1);
    b.i32((int32_t) DADE_TYPE_F32).u64(ROW);
    for (uint32_t r : rows) {
        auto v = row_bytes(mem.r_l[0], r);
        b.raw(v.data(), v.size());
    }
    b.i32((int32_t) DADE_TYPE_F32).u64(ROW);
    for (uint32_t r : rows) {
        auto v = row_bytes(mem.s_l[0], r);
        b.raw(v.data(), v.size());
    }
    return b;
}

// Sequences 0, 1, 2 in cells 0, 1, 2, then 0 and 1 removed: sequence 2 alone in cell 2.
std::unique_ptr<rodiv_memory_recurrent> seq_in_cell_2(const Model & md, uint32_t n_rs_seq, rodiv_pos n_tok) {
    auto mem = make(md, n_rs_seq);
    decode(*mem, { 0, 1, 2 }, 0, n_tok);
    EXPECT_TRUE(mem->seq_rm(0, -1, -1));
    EXPECT_TRUE(mem->seq_rm(1, -1, -1));
    EXPECT_EQ(mem->cells[2].tail, 2);
    fill_pattern(*mem);
    return mem;
}

TEST(RecurrentState, OneSequenceSectionByteForByte) {
    Model md;
    auto  mem = seq_in_cell_2(md, 0, 1);
    StreamBuilder want;
    want.u32(1).i32(0).u32(0);
    data_part(want, *mem, { 2 });
    EXPECT_EQ(write(*mem, 2), want.bytes);
}

TEST(RecurrentState, PendingRollbackSavesTheSnapshotRows) {
    Model md;
    auto  mem = seq_in_cell_2(md, 3, 3);
    ASSERT_TRUE(mem->seq_rm(2, 1, -1));  // the last 2 tokens
    StreamBuilder want;
    want.u32(1).i32(0).u32(0);
    data_part(want, *mem, { 2 * 4 + 2 });
    EXPECT_EQ(write(*mem, 2), want.bytes);

    // restored, the rolled-back state is live and nothing is pending
    const auto saved = write(*mem, 2);
    auto       fresh = make(md, 3);
    MemReader  r(saved);
    fresh->state_read(r, 2, 0);
    EXPECT_EQ(fresh->rs_idx[2], 0u);
    EXPECT_EQ(fresh->seq_pos_max(2), 0);
    EXPECT_EQ(write(*fresh, 2), saved);
}

// Sequences in cells 0, 2 and 3 (sequence 1 removed from cell 1).
std::unique_ptr<rodiv_memory_recurrent> cells_0_2_3(const Model & md) {
    auto mem = make(md);
    decode(*mem, { 0, 1, 2, 3 }, 0, 2);
    EXPECT_TRUE(mem->seq_rm(1, -1, -1));
    fill_pattern(*mem);
    return mem;
}

TEST(RecurrentState, WholeMemoryRunsAndTheirRestore) {
    Model md;
    auto  mem = cells_0_2_3(md);
    MemWriter w;
    mem->state_write(w, -1, 0);
    StreamBuilder want;
    want.u32(3);
    for (int c : { 0, 2, 3 }) {
        want.i32(1).u32(1).i32(c);
    }
    data_part(want, *mem, { 0, 2, 3 });
    EXPECT_EQ(w.buf, want.bytes);
    // one transfer per run and tensor: [0,1) and [2,4)
    ASSERT_EQ(w.transfers.size(), 4u);
    EXPECT_EQ(w.transfers[0].offset, 0u);
    EXPECT_EQ(w.transfers[0].size, ROW);
    EXPECT_EQ(w.transfers[1].offset, 2 * ROW);
    EXPECT_EQ(w.transfers[1].size, 2 * ROW);

    auto      fresh = make(md);
    MemReader r(w.buf);
    fresh->state_read(r, -1, 0);
    EXPECT_EQ(fresh->head, 0u);
    EXPECT_EQ(fresh->used_cells, 3u);
    const rodiv_seq_id at[] = { 0, 2, 3 };
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(fresh->cells[at[i]].tail, (int32_t) i);
        EXPECT_EQ(row_bytes(fresh->s_l[0], i), row_bytes(mem->s_l[0], (uint32_t) at[i]));
    }
    EXPECT_EQ(write(*fresh, -1), w.buf);
}

TEST(RecurrentState, DeviceFlagTakesOneRunOnly) {
    Model md;
    auto  mem = cells_0_2_3(md);
    MemWriter w;
    EXPECT_EQ(rodiv_test::thrown_text([&] { mem->state_write(w, -1, 2); }),
              "cannot save/load multiple ranges of cells to/from device memory\n");
    EXPECT_TRUE(w.buf.empty());

    auto one = make(md);
    decode(*one, { 0, 1, 2 }, 0, 1);
    ASSERT_TRUE(one->seq_rm(0, -1, -1));  // cells 1 and 2
    EXPECT_EQ(write(*one, -1, 2), write(*one, -1, 0));
}

TEST(RecurrentState, SharedCellWithDifferentRollbacksIsRefusedWhole) {
    Model md;
    auto  mem = make(md, 3);
    decode(*mem, { 0 }, 0, 3);
    mem->seq_cp(0, 1, -1, -1);
    mem->rs_idx[1] = 2;  // only a corrupt memory gets here: copies share the pending block
    MemWriter w;
    EXPECT_EQ(rodiv_test::thrown_text([&] { mem->state_write(w, -1, 0); }),
              "cannot write shared recurrent state with different rollback indices");
    EXPECT_TRUE(w.buf.empty());
}

TEST(RecurrentState, RoundTripsAreByteIdentical) {
    struct Case {
        const char * name;
        rodiv_seq_id seq;
        bool         rollback;
    };
    const Case cases[] = { { "whole", -1, false }, { "one sequence", 2, false }, { "pending rollback", 2, true } };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Model md;
        auto  mem = make(md, 3);
        decode(*mem, { 0, 2, 3 }, 0, 3);
        fill_pattern(*mem);
        if (c.rollback) {
            ASSERT_TRUE(mem->seq_rm(2, 2, -1));
        }
        const auto saved = write(*mem, c.seq);
        auto       fresh = make(md, 3);
        MemReader  r(saved);
        fresh->state_read(r, c.seq, 0);
        EXPECT_EQ(r.pos, saved.size());
        EXPECT_EQ(write(*fresh, c.seq), saved);
    }
}

TEST(RecurrentState, EmptySectionRemovesTheSequence) {
    Model md;
    auto  mem = make(md, 3);
    decode(*mem, { 1 }, 0, 3);
    ASSERT_TRUE(mem->seq_rm(1, 2, -1));
    StreamBuilder b;
    b.u32(0).u32(0).u32(1).i32((int32_t) DADE_TYPE_F32).u64(ROW).i32((int32_t) DADE_TYPE_F32).u64(ROW);
    MemReader r(b.bytes);
    mem->state_read(r, 1, 0);
    EXPECT_EQ(mem->seq_pos_max(1), -1);
    EXPECT_EQ(mem->rs_idx[1], 0u);
}

// Memory with sequence 0 (3 tokens) and sequence 1 (2 tokens); the section
// is a valid one-sequence section of sequence 1 with one field changed.
struct Crafted {
    const char * name;
    rodiv_seq_id seq;          // restored sequence, -1 for the whole memory
    size_t       at;           // byte offset of the change in the valid section
    uint32_t     value;        // u32 written there
    const char * log;
    bool         rows_zeroed;  // the meta part was read: the restored rows are zeroed
};

TEST(RecurrentState, CraftedSectionsAreRefusedAndCleanedUp) {
    // offsets of the one-sequence section: count 0, pos 4, n_seq_id 8,
    // s_trans 12, n_layer 16, r_type 20, r_row_size 24, r row 32, s_type 48,
    // s_row_size 52, s row 60
    const Crafted cases[] = {
        { "layer count", 1, 16, 2, "state_read_data: mismatched layer count (2 instead of 1)", true },
        { "s_trans", 1, 12, 1, "state_read_data: incompatible s transposition", true },
        { "r type", 1, 20, 1, "state_read_data: mismatched r type (0 != 1, layer 0)", true },
        { "r row size", 1, 24, 17, "state_read_data: mismatched r row size (16 != 17, layer 0)", true },
        { "s type", 1, 48, 1, "state_read_data: mismatched s type (0 != 1, layer 0)", true },
        { "s row size", 1, 52, 15, "state_read_data: mismatched s row size (16 != 15, layer 0)", true },
        { "n_seq_id", 1, 8, 1, "state_read_meta: invalid seq_id-agnostic kv cell", false },
        { "too many cells", 1, 0, 5, "state_read_meta: not enough cells in kv cache", false },
    };
    for (const Crafted & c : cases) {
        SCOPED_TRACE(c.name);
        Model md;
        auto  mem = make(md);
        decode(*mem, { 0 }, 0, 3);
        decode(*mem, { 1 }, 0, 2);
        fill_pattern(*mem);
        auto stream = write(*mem, 1);
        ASSERT_EQ(stream.size(), 76u);
        const auto s0_before = runtime_test::live_state(*mem, mem->s_l[0], 0);
        memcpy(stream.data() + c.at, &c.value, 4);

        rodiv_test::RodivLogCapture log;
        MemReader                   r(stream);
        EXPECT_EQ(rodiv_test::thrown_text([&] { mem->state_read(r, c.seq, 0); }), "failed to restore kv cache");
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        EXPECT_EQ(mem->seq_pos_max(1), -1);
        EXPECT_EQ(mem->seq_pos_max(0), 2);
        EXPECT_EQ(runtime_test::live_state(*mem, mem->s_l[0], 0), s0_before);
        if (c.rows_zeroed) {
            // restored into the cell the sequence had (cell 1)
            EXPECT_EQ(runtime_test::state_row(mem->r_l[0], 1), std::vector<float>(4, 0.0f));
            EXPECT_EQ(runtime_test::state_row(mem->s_l[0], 1), std::vector<float>(4, 0.0f));
        }
    }
}

TEST(RecurrentState, CraftedWholeSectionsClearTheMemory) {
    struct Case {
        const char *              name;
        std::vector<int32_t>      ids;  // one cell per entry
        const char *              log;
    };
    const Case cases[] = {
        { "bad id", { 0, 9 }, "state_read_meta: invalid seq_id, 9 is out of range [0, 4)" },
        { "negative id", { -2 }, "state_read_meta: invalid seq_id, -2 is out of range [0, 4)" },
        { "duplicate tail", { 0, 0 }, "state_read_meta: duplicate tail for seq_id 0 in cell 1 and 0" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Model md;
        auto  mem = make(md);
        decode(*mem, { 0, 1 }, 0, 2);
        StreamBuilder b;
        b.u32((uint32_t) c.ids.size());
        for (int32_t id : c.ids) {
            b.i32(1).u32(1).i32(id);
        }
        data_part(b, *mem, std::vector<uint32_t>(c.ids.size(), 0));
        rodiv_test::RodivLogCapture log;
        MemReader                   r(b.bytes);
        EXPECT_EQ(rodiv_test::thrown_text([&] { mem->state_read(r, -1, 0); }), "failed to restore kv cache");
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        EXPECT_EQ(mem->used_cells, 0u);
        EXPECT_EQ(mem->seq_pos_max(0), -1);
        EXPECT_EQ(runtime_test::state_row(mem->s_l[0], 0), std::vector<float>(4, 0.0f));
    }
}

TEST(RecurrentState, TruncationAtEveryOffset) {
    Model md;
    auto  src = make(md);
    decode(*src, { 1 }, 0, 2);
    fill_pattern(*src);
    const auto full = write(*src, 1);
    for (size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        auto mem = make(md);
        decode(*mem, { 0, 1 }, 0, 3);
        const auto s0 = runtime_test::live_state(*mem, mem->s_l[0], 0);
        MemReader  r(std::vector<uint8_t>(full.begin(), full.begin() + (long) n));
        EXPECT_EQ(rodiv_test::thrown_text([&] { mem->state_read(r, 1, 0); }), "failed to restore kv cache");
        EXPECT_EQ(mem->seq_pos_max(1), -1);
        EXPECT_EQ(mem->seq_pos_max(0), 2);
        EXPECT_EQ(runtime_test::live_state(*mem, mem->s_l[0], 0), s0);
    }
}

}  // namespace

}  // namespace test_rodiv_memory_recurrent_state
