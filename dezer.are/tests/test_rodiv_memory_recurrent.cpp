// The recurrent memory's cells and its per-batch context: a table of edge
// cases (slot search, rollback snapshots, sequence copies, the position
// warning, division, an empty memory), checked after every step against
// the invariant that each sequence id sits in exactly the cell its tail
// names; then random histories executed by the host memory harness, where
// every live state must equal a replay of the tokens it kept and every
// refused operation must leave cells and bytes unchanged.
#include "memory_harness.h"
#include "rodiv-memory-recurrent.h"
#include "rodiv-model.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace test_rodiv_memory_recurrent {

namespace {

using runtime_test::HarnessToken;

// A model reduced to what the memory constructor gets: hyperparameters, with the listed layers
// recurrent, and one empty layer entry per layer. It has to outlive any memory built from it, so
// each test declares it before the memory.
struct Model {
    rodiv_test::rodiv_model_test_rodiv m{ rodiv_model_default_params() };
    explicit Model(uint32_t n_layer = 1, std::vector<uint32_t> recr = { 0 }) {
        runtime_test::set_recurrent_hparams(m.hparams, n_layer, recr);
        m.layers.resize(n_layer);
    }
};

// The same number is passed for the cells and for the sequences. Tests rely on this when they use
// one index range both for cells and for sequence ids.
std::unique_ptr<rodiv_memory_recurrent> make(const Model & md, uint32_t size, uint32_t n_rs_seq,
                                             rodiv_memory_recurrent::layer_filter_cb filter = nullptr) {
    return std::make_unique<rodiv_memory_recurrent>(md.m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, size, size,
                                                    n_rs_seq, filter);
}

// Each sequence id is in exactly the cell its tail names, or in none.
::testing::AssertionResult tails_hold(const rodiv_memory_recurrent & mem) {
    // The cell array doubles as the tail table: cells[s].tail belongs to sequence s, whatever
    // state cell s itself holds. A tail of -1 equals no cell index, so the comparison below then
    // demands that no cell holds the sequence.
    for (uint32_t s = 0; s < mem.size; ++s) {
        const int32_t tail = mem.cells[s].tail;
        for (uint32_t i = 0; i < mem.size; ++i) {
            const bool holds = mem.cells[i].has_seq_id((rodiv_seq_id) s);
            if (holds != ((int32_t) i == tail)) {
                return ::testing::AssertionFailure() << "seq " << s << " tail " << tail << " cell " << i
                                                     << (holds ? " holds it" : " lacks it");
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Positions run from p0 up to but not including p1, and token ids count up from id0. run(16, 20,
// 0) gives tokens 1 to 4 at positions 16 to 19.
std::vector<HarnessToken> run(rodiv_pos p0, rodiv_pos p1, rodiv_seq_id s, rodiv_token id0 = 1) {
    std::vector<HarnessToken> t;
    for (rodiv_pos p = p0; p < p1; ++p) {
        t.push_back({ id0 + (p - p0), p, { s } });
    }
    return t;
}

// Decodes toks, recording the context's view of the first micro-batch.
struct View {
    uint32_t             head = 0, n_rs = 0;
    // Starts at -2 so that a decode that reached no micro-batch cannot pass for one that zeroed
    // cell 0.
    int32_t              rs_z = -2;
    std::vector<int32_t> s_copy;
};

// Records the first micro-batch without executing it on the harness; later ones are executed.
// Tests that go through this helper therefore look at cells, positions and source rows, and those
// that compare computed state call runtime_test::decode with run_ubatch themselves. Any status
// other than 0 is reported as a failure here, so a decode expected to fail cannot use it either.
View decode(rodiv_memory_recurrent & mem, const std::vector<HarnessToken> & toks, uint32_t n_ubatch = 8,
            uint32_t n_pos = 1) {
    View v;
    bool first = true;
    int  st    = runtime_test::decode(mem, toks, n_ubatch, n_pos, [&](const rodiv_memory_context_i & c,
                                                                   const rodiv_ubatch & ub) {
        const auto & ctx = static_cast<const rodiv_memory_recurrent_context &>(c);
        if (first) {
            v.head = ctx.get_head();
            v.n_rs = ctx.get_n_rs();
            v.rs_z = ctx.get_rs_z();
            // One source row per cell in the context's window of n_rs cells.
            for (uint32_t i = 0; i < v.n_rs; ++i) {
                v.s_copy.push_back(ctx.s_copy((int) i));
            }
            first = false;
        } else {
            runtime_test::run_ubatch(mem, ctx, ub);
        }
    });
    EXPECT_EQ(st, 0);
    return v;
}

TEST(RecurrentCells, OneTokenTakesCellZeroFromTheZeroedState) {
    Model md;
    auto  mem = make(md, 4, 0);
    View  v   = decode(*mem, run(0, 1, 0));
    EXPECT_EQ(v.head, 0u);
    EXPECT_EQ(v.n_rs, 1u);
    EXPECT_EQ(v.rs_z, 0);
    EXPECT_EQ(v.s_copy, std::vector<int32_t>{ 0 });
    EXPECT_EQ(mem->cells[0].copy_src, 0);
    EXPECT_EQ(mem->cells[0].pos, 0);
    EXPECT_EQ(mem->used_cells, 1u);
    EXPECT_TRUE(tails_hold(*mem));
}

// Follows a rollback from the removal that requests it to the decode that uses it up. The removal
// rewrites no state: it lowers the cell's position and notes in rs_idx how many tokens back the
// next copy must read.
TEST(RecurrentCells, TailRemovalWithinTheSnapshotsIsConsumedByTheNextCopy) {
    Model md;
    auto  mem = make(md, 4, 3);
    decode(*mem, run(16, 20, 0));
    // Four tokens in one micro-batch leave a snapshot after each token but the last, which is 3.
    EXPECT_EQ(mem->cells[0].rollback_avail, 3);
    EXPECT_EQ(mem->cells[0].pos, 19);

    EXPECT_TRUE(mem->seq_rm(0, 17, -1));
    EXPECT_EQ(mem->cells[0].pos, 16);
    // Positions 17, 18 and 19 go, so the state wanted is the one three tokens back.
    EXPECT_EQ(mem->rs_idx[0], 3u);
    EXPECT_TRUE(tails_hold(*mem));
    // one rollback at a time
    EXPECT_FALSE(mem->seq_rm(0, 16, -1));
    EXPECT_EQ(mem->cells[0].pos, 16);

    View v = decode(*mem, run(17, 18, 0));
    // Rows are laid out in blocks of one row per cell, with the live states in block 0. With 4
    // cells, three tokens back means 3 * 4 = 12 rows past the cell's source row. Once the decode
    // has taken this row the index must return to 0, or the same rollback would be applied a
    // second time.
    ASSERT_EQ(v.s_copy.size(), 1u);
    EXPECT_EQ(v.s_copy[0], mem->cells[0].input_src + 3 * 4);
    EXPECT_EQ(mem->rs_idx[0], 0u);
    EXPECT_TRUE(tails_hold(*mem));
}

// Each case decodes one micro-batch and tries one removal; a refused one must leave the whole dump
// as it was.
TEST(RecurrentCells, TailRemovalRefusals) {
    struct Case {
        const char * name;
        uint32_t     n_rs_seq;
        rodiv_pos    n_tokens;  // decoded at 10 .. 10 + n_tokens - 1 in one micro-batch
        rodiv_pos    p0, p1;
        bool         ok;
        rodiv_pos    pos_after;
    };
    // With three snapshots, four tokens at 10 to 13 can go back to 10, but five tokens at 10 to 14
    // cannot give up even the last one. A cell knows its last position and not where decoding
    // began: removing from 10 after three tokens is thus a partial removal that needs a state from
    // before the first token, and is refused, while removing from 0 drops the sequence and needs
    // no snapshot. Ranges that miss the last position are refused if they cut into the history and
    // succeed without effect if they are empty or lie beyond it.
    const Case cases[] = {
        { "five tokens leave no snapshot", 3, 5, 14, -1, false, 14 },
        { "all the snapshots", 3, 4, 11, -1, true, 10 },
        { "beyond the snapshots", 3, 3, 10, -1, false, 12 },
        { "no snapshots", 0, 2, 11, -1, false, 11 },
        { "a range before the last position", 3, 4, 0, 12, false, 13 },
        { "a middle range", 3, 4, 11, 13, false, 13 },
        { "a range after the last position", 3, 4, 20, -1, true, 13 },
        { "the whole sequence", 3, 4, 0, -1, true, -1 },
        { "an empty range", 0, 4, 12, 12, true, 13 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Model md;
        auto  mem = make(md, 4, c.n_rs_seq);
        // The default micro-batch limit of 8 holds the longest case, five tokens, in one piece.
        decode(*mem, run(10, 10 + c.n_tokens, 0));
        const auto before = runtime_test::dump(*mem);
        EXPECT_EQ(mem->seq_rm(0, c.p0, c.p1), c.ok);
        EXPECT_EQ(mem->seq_pos_max(0), c.pos_after);
        if (!c.ok) {
            EXPECT_TRUE(runtime_test::dump(*mem) == before);
        }
        EXPECT_TRUE(tails_hold(*mem));
    }
}

TEST(RecurrentCells, InvalidSequenceIdsAreRefused) {
    Model                       md;
    auto                        mem = make(md, 4, 0);
    rodiv_test::RodivLogCapture log;
    // A negative id is refused here and does not stand for all sequences. With 4 sequences the
    // valid ids are 0 to 3, so 4 is the first one past the end.
    EXPECT_FALSE(mem->seq_rm(-1, -1, -1));
    EXPECT_FALSE(mem->seq_rm(4, 0, -1));
    EXPECT_NE(log.text().find("seq_rm: invalid seq_id (-1) - larger than n_seq_max (4)"), std::string::npos);
}

TEST(RecurrentCells, CopyThenDecodeOfTheSourceKeepsTheCopy) {
    Model md;
    auto  mem = make(md, 4, 0);
    decode(*mem, run(0, 3, 0));
    // The copy duplicates no state: sequence 1 joins sequence 0 in cell 0. The two part when one
    // of them is decoded further.
    mem->seq_cp(0, 1, -1, -1);
    EXPECT_EQ(mem->cells[0].seq_id, (std::set<rodiv_seq_id>{ 0, 1 }));
    EXPECT_TRUE(tails_hold(*mem));

    View v = decode(*mem, run(3, 4, 0));
    EXPECT_TRUE(tails_hold(*mem));
    // These are the tails of sequences 0 and 1, not the contents of cells 0 and 1.
    const int32_t c0 = mem->cells[0].tail;
    const int32_t c1 = mem->cells[1].tail;
    EXPECT_NE(c0, c1);
    EXPECT_EQ(mem->cells[c0].pos, 3);
    EXPECT_EQ(mem->cells[c1].pos, 2);
    // the moved sequence starts from the shared state's row
    ASSERT_EQ(v.s_copy.size(), 1u);
    // The source row is the cell where sequence 1 still sits at position 2. If that row were
    // overwritten before being read, both sequences would lose their common state.
    EXPECT_EQ(v.s_copy[0], c1);
    // A recurrent state has one position, so the minimum equals the maximum.
    EXPECT_EQ(mem->seq_pos_min(1), 2);
    EXPECT_EQ(mem->seq_pos_max(0), 3);
}

TEST(RecurrentCells, ACellMovedByTheGatherHasNoSnapshots) {
    // sequences 0, 2, 3, 1 decoded one after the other take cells 0, 1, 2,
    // 3; sequences 1 and 2 together are gathered into cells 1 and 2, which
    // moves sequence 3 into cell 3 while its snapshot rows stay at cell 2
    Model md;
    auto  mem     = make(md, 4, 3);
    // Every micro-batch is executed here, unlike in the decode helper, because the end of the test
    // compares computed state.
    auto  harness = [&](const rodiv_memory_context_i & c, const rodiv_ubatch & ub) {
        runtime_test::run_ubatch(*mem, static_cast<const rodiv_memory_recurrent_context &>(c), ub);
    };
    for (rodiv_seq_id s : { 0, 2, 3, 1 }) {
        // First token ids of 10 * s make the histories distinct: sequence 3 gets 30, 31 and 32,
        // which the replay below uses.
        ASSERT_EQ(runtime_test::decode(*mem, run(0, 3, s, 10 * s), 16, 1, harness), 0);
    }
    // Sequence 3, decoded third, sits in cell 2. It is the one in the way when sequences 1 and 2
    // are gathered.
    ASSERT_EQ(mem->cells[3].tail, 2);
    ASSERT_EQ(runtime_test::decode(*mem, { { 50, 3, { 1 } }, { 51, 3, { 2 } } }, 16, 1, harness), 0);
    ASSERT_EQ(mem->cells[3].tail, 3);
    EXPECT_TRUE(tails_hold(*mem));
    const auto before = runtime_test::dump(*mem);
    // Removing positions 1 and 2 is two tokens back, which the three tokens decoded would normally
    // allow. After the move, the snapshot rows at the new cell do not belong to sequence 3, so
    // accepting the removal would restore a foreign state.
    EXPECT_FALSE(mem->seq_rm(3, 1, -1));
    EXPECT_TRUE(runtime_test::dump(*mem) == before);
    // the live state moved intact
    EXPECT_EQ(runtime_test::live_state(*mem, mem->s_l[0], 3), runtime_test::replay({ 30, 31, 32 }, 4));
}

// A jump from position 0 to 5 is accepted in both cases and the cell ends at 5; what differs is
// the warning. Multi-axis rotary positions may advance unevenly, so a gap there is no sign of lost
// tokens.
TEST(RecurrentCells, PositionGapWarnsWithOnePlaneOnly) {
    for (uint32_t n_pos : { 1u, 4u }) {
        SCOPED_TRACE(n_pos);
        Model md;
        if (n_pos == 4) {
            md.m.hparams.rope_type = RODIV_ROPE_TYPE_MROPE;
        }
        auto mem = make(md, 4, 0);
        decode(*mem, run(0, 1, 0), 8, n_pos);
        // The capture starts after the first decode, so what it holds comes from the decode with
        // the gap.
        rodiv_test::RodivLogCapture log;
        decode(*mem, run(5, 6, 0), 8, n_pos);
        const bool warned =
            log.text().find("find_slot: non-consecutive token position 5 after 0 for sequence 0 with 1 new tokens") !=
            std::string::npos;
        EXPECT_EQ(warned, n_pos == 1);
        EXPECT_EQ(mem->seq_pos_max(0), 5);
    }
}

TEST(RecurrentCells, AddAndDivide) {
    struct Case {
        const char * name;
        int          d;     // 0: a shift instead
        rodiv_pos    shift;
        rodiv_pos    want;
    };
    const Case cases[] = {
        { "divide by 2", 2, 0, 3 }, { "divide by 1", 1, 0, 7 },  { "divide by 0 is refused", 0, 0, 7 },
        { "divide by -2 is refused", -2, 0, 7 }, { "shift 0", 100, 0, 7 }, { "shift 5", 100, 5, 12 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Model md;
        auto  mem = make(md, 4, 0);
        decode(*mem, run(7, 8, 0));
        // A d of 100 selects the shift. Zero goes to seq_div, since dividing by 0 is one of the
        // refusal cases.
        if (c.d == 100) {
            mem->seq_add(0, 0, -1, c.shift);
        } else {
            // Integer division: position 7 divided by 2 gives 3. A divisor of 0 or -2 must leave
            // the 7 in place.
            mem->seq_div(0, 0, -1, c.d);
        }
        EXPECT_EQ(mem->seq_pos_max(0), c.want);
        EXPECT_TRUE(tails_hold(*mem));
    }
}

TEST(RecurrentCells, KeepAndClear) {
    Model md;
    auto  mem = make(md, 4, 3);
    decode(*mem, { { 1, 0, { 0 } }, { 2, 0, { 1 } }, { 3, 0, { 2 } } });
    EXPECT_EQ(mem->used_cells, 3u);
    // Sequences 0 and 2 each had a cell of their own, so keeping sequence 1 frees two of the
    // three.
    mem->seq_keep(1);
    EXPECT_EQ(mem->used_cells, 1u);
    EXPECT_EQ(mem->seq_pos_max(0), -1);
    EXPECT_EQ(mem->seq_pos_max(1), 0);
    EXPECT_TRUE(tails_hold(*mem));
    // The argument true asks for the tensor contents to be cleared along with the cells, which the
    // row check below confirms.
    mem->clear(true);
    EXPECT_EQ(mem->used_cells, 0u);
    EXPECT_EQ(mem->seq_pos_max(1), -1);
    for (float x : runtime_test::state_row(mem->s_l[0], 0)) {
        EXPECT_EQ(x, 0.0f);
    }
    EXPECT_TRUE(tails_hold(*mem));
}

TEST(RecurrentCells, AMemoryWithoutLayers) {
    Model                       md(2, { 0, 1 });
    rodiv_test::RodivLogCapture log;
    // The filter rejects both recurrent layers. The lists still have one entry per model layer,
    // both null, so code that indexes them by layer must test for null.
    auto mem = make(md, 4, 2, [](int32_t) { return false; });
    EXPECT_TRUE(mem->is_empty());
    EXPECT_EQ(mem->r_l, (std::vector<dade_tensor *>{ nullptr, nullptr }));
    EXPECT_TRUE(mem->memory_breakdown().empty());
    EXPECT_NE(log.text().find("disabling rollback snapshots because the memory module is empty"), std::string::npos);
    EXPECT_NE(log.text().find(" 4 seqs  0 rs_seq"), std::string::npos);

    decode(*mem, run(0, 6, 0));  // longer than the snapshots
    // Going back four tokens succeeds although snapshots are disabled: with no tensors there is no
    // state to restore, and moving the position is enough.
    EXPECT_TRUE(mem->seq_rm(0, 2, -1));
    EXPECT_EQ(mem->seq_pos_max(0), 1);
    EXPECT_TRUE(tails_hold(*mem));
}

TEST(RecurrentCells, TrialPlacementWholeMemoryContextAndWholeRemoval) {
    Model md;
    auto  mem = make(md, 4, 3);
    decode(*mem, run(0, 3, 2));
    // Leaves a rollback of two tokens pending on sequence 2, so the steps below run with work
    // outstanding.
    ASSERT_TRUE(mem->seq_rm(2, 1, -1));

    // prepare places on trial only
    const auto before = runtime_test::dump(*mem);
    rodiv_test::UbatchBuilder b;
    b.equal_seqs = true;
    b.add(1, { 0 }, 5).add(1, { 2 }, 6);
    // Two micro-batches are placed in turn, the second on top of the first one's trial placement,
    // and then everything has to be undone.
    EXPECT_TRUE(mem->prepare({ b.build(), b.build() }));
    EXPECT_TRUE(runtime_test::dump(*mem) == before);

    // graph reservation sees every cell from 0, with cell 0 zeroed
    auto full = mem->init_full();
    const auto & fc = static_cast<const rodiv_memory_recurrent_context &>(*full);
    EXPECT_EQ(full->get_status(), RODIV_MEMORY_STATUS_SUCCESS);
    EXPECT_EQ(fc.get_n_rs(), 4u);
    EXPECT_EQ(fc.get_head(), 0u);
    EXPECT_EQ(fc.get_rs_z(), 0);
    EXPECT_EQ(mem->init_update(nullptr, false)->get_status(), RODIV_MEMORY_STATUS_NO_UPDATE);

    // removing the whole sequence drops its pending rollback and lowers head
    mem->head = 3;
    // Sequence 2 occupies cell 0. Freeing a cell below head must bring head back to it, here from
    // 3 to 0.
    EXPECT_TRUE(mem->seq_rm(2, 0, -1));
    EXPECT_EQ(mem->rs_idx[2], 0u);
    EXPECT_EQ(mem->head, 0u);
    EXPECT_EQ(mem->used_cells, 0u);
    EXPECT_TRUE(tails_hold(*mem));
}

TEST(RecurrentCells, NoAllocationReportsTheSizesItWouldTake) {
    Model md;
    rodiv_memory_recurrent mem(md.m, true, DADE_TYPE_F32, DADE_TYPE_F32, false, 4, 4, 1, nullptr);
    ASSERT_NE(mem.s_l[0], nullptr);
    // A null data pointer beside a non-null buffer shows that the sizes were worked out without
    // reserving storage.
    EXPECT_EQ(mem.s_l[0]->data, nullptr);
    EXPECT_NE(mem.s_l[0]->buffer, nullptr);
    const auto mb = mem.memory_breakdown();
    ASSERT_EQ(mb.size(), 1u);
    // r and s: 4 floats per row, 4 cells x 2 blocks each
    EXPECT_GE(mb.begin()->second, 2u * 4 * 8 * sizeof(float));
    // Two tensors of 4 floats by 8 rows make 64 floats, or 256 bytes. The breakdown above counts
    // the buffer, which may be larger than its tensors, hence the lower bound there and the exact
    // value here.
    EXPECT_EQ(mem.size_r_bytes() + mem.size_s_bytes(), 2u * 4 * 8 * sizeof(float));
}

TEST(RecurrentCells, RowCountsBeyondTheIndexRangeAreRefused) {
    Model md;
    // 1048576 * 4097 is 2^32 + 2^20. Computed in 32 bits it would wrap to 1048576 and look like a
    // modest row count, so the check has to use a wider type.
    const std::string err = rodiv_test::thrown_text([&] { make(md, 1u << 20, 4096); });
    EXPECT_NE(err.find("rodiv_memory_recurrent: 1048576 cells x 4097 rollback blocks"), std::string::npos) << err;
}

TEST(RecurrentCells, SplitKeepsARollbackTail) {
    // n_rs_seq 2: no micro-batch leaves a sequence with 1 or 2 tokens
    Model md;
    auto  mem = make(md, 4, 2);
    std::vector<uint32_t> sizes;
    // Seven tokens with a limit of 4 are cut into 4 and 3. The last three leave two snapshots, the
    // full number for this memory.
    runtime_test::decode(*mem, run(0, 7, 0), 4, 1,
                         [&](const rodiv_memory_context_i &, const rodiv_ubatch & ub) { sizes.push_back(ub.n_tokens); });
    EXPECT_EQ(sizes, (std::vector<uint32_t>{ 4, 3 }));
    EXPECT_EQ(mem->cells[0].rollback_avail, 2);
    // a split that cannot keep the tail is a failure, not an assertion
    rodiv_test::RodivLogCapture log;
    // Three new tokens would fit the limit of 3, yet with two snapshots the split is refused. The
    // sequence must stay at position 6, the last of the first decode.
    EXPECT_EQ(runtime_test::decode(*mem, run(7, 10, 0), 3, 1, nullptr), (int) RODIV_MEMORY_STATUS_FAILED_PREPARE);
    EXPECT_EQ(mem->seq_pos_max(0), 6);
}

// -- random histories over the harness --

struct Reference {
    std::map<rodiv_seq_id, std::vector<rodiv_token>> kept;
};

// The state the next copy of sequence s would read, as the state writer picks it.
std::vector<float> effective_state(const rodiv_memory_recurrent & mem, const dade_tensor * t, rodiv_seq_id s) {
    const int32_t tail = mem.cells[s].tail;
    const auto &  cell = mem.cells[tail];
    const uint32_t row = mem.rs_idx[s] * mem.size + (uint32_t) (cell.copy_src >= 0 ? cell.copy_src : tail);
    return runtime_test::state_row(t, row);
}

void check_states(const rodiv_memory_recurrent & mem, const Reference & ref, const std::string & step) {
    for (rodiv_seq_id s = 0; s < (rodiv_seq_id) mem.size; ++s) {
        auto it = ref.kept.find(s);
        // An absent entry and an empty list mean the same: the sequence must have no cell.
        if (it == ref.kept.end() || it->second.empty()) {
            EXPECT_EQ(mem.cells[s].tail, -1) << step << " seq " << s;
            continue;
        }
        ASSERT_GE(mem.cells[s].tail, 0) << step << " seq " << s;
        EXPECT_EQ(mem.seq_pos_max(s), (rodiv_pos) it->second.size() - 1) << step << " seq " << s;
        for (const auto * list : { &mem.r_l, &mem.s_l }) {
            const dade_tensor * t = (*list)[0];
            // Comparing the row with a replay from the first kept token catches a wrong source
            // row, a missed rollback and a lost copy alike. Floats are compared exactly, so the
            // harness and the replay must do the same arithmetic in the same order.
            EXPECT_EQ(effective_state(mem, t, s), runtime_test::replay(it->second, (size_t) t->ne[0]))
                << step << " seq " << s << " " << dade_get_name(t);
        }
    }
}

// Runs 24 histories of up to 40 operations, 12 without snapshots and 12 with three. Each step
// changes the memory and the reference in the same way, then checks the tails and every state.
TEST(RecurrentHarness, RandomHistoriesMatchTheReplay) {
    int rollbacks = 0, refusals = 0;
    for (uint32_t n_rs_seq : { 0u, 3u }) {
        for (uint32_t seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE("n_rs_seq " + std::to_string(n_rs_seq) + " seed " + std::to_string(seed));
            Model        md;
            auto         mem = make(md, 4, n_rs_seq);
            Reference    ref;
            // The seed fixes the history for one standard library; the distributions and shuffle
            // may draw differently in another, so a failing seed need not fail elsewhere.
            std::mt19937 rng(seed);
            // Both ends are included.
            auto         pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
            rodiv_token  next_tok = 1;
            for (int step = 0; step < 40; ++step) {
                // Half of the steps decode, three in ten remove a tail, one in ten copies, and the
                // rest clear or keep.
                const int    op = pick(0, 9);
                std::string  what;
                if (op <= 4) {
                    // a batch over 1-4 sequences
                    std::vector<HarnessToken> toks;
                    const int                 n_seqs = pick(1, 4);
                    std::vector<int>          ids    = { 0, 1, 2, 3 };
                    // Shuffling varies both which sequences take part and their order in the
                    // batch, and no sequence appears twice.
                    std::shuffle(ids.begin(), ids.end(), rng);
                    std::map<rodiv_seq_id, std::vector<rodiv_token>> added;
                    for (int k = 0; k < n_seqs; ++k) {
                        const rodiv_seq_id s  = ids[k];
                        const int          n  = pick(1, 6);
                        const rodiv_pos    p0 = (rodiv_pos) ref.kept[s].size();
                        for (int j = 0; j < n; ++j) {
                            toks.push_back({ next_tok, p0 + j, { s } });
                            // Token ids are not reused within a history, so separately decoded
                            // sequences never hold the same tokens.
                            added[s].push_back(next_tok++);
                        }
                    }
                    // The lower bound is n_rs_seq + 2, that is 2 or 5. With a limit of n_rs_seq +
                    // 1 the split can fail to prepare, as SplitKeepsARollbackTail shows with 3 for
                    // two snapshots.
                    const uint32_t n_ubatch = (uint32_t) pick((int) n_rs_seq + 2, 8);
                    what = "decode n_ubatch " + std::to_string(n_ubatch);
                    const int st = runtime_test::decode(*mem, toks, n_ubatch, 1,
                                                        [&](const rodiv_memory_context_i & c, const rodiv_ubatch & ub) {
                                                            runtime_test::run_ubatch(
                                                                *mem, static_cast<const rodiv_memory_recurrent_context &>(c), ub);
                                                        });
                    ASSERT_EQ(st, 0) << what;
                    for (auto & [s, t] : added) {
                        ref.kept[s].insert(ref.kept[s].end(), t.begin(), t.end());
                    }
                } else if (op <= 7) {
                    // a tail removal, within or beyond the snapshots
                    const rodiv_seq_id s = pick(0, 3);
                    const int          k = pick(1, 5);
                    const rodiv_pos    n = (rodiv_pos) ref.kept[s].size();
                    what = "seq_rm " + std::to_string(s) + " last " + std::to_string(k);
                    const auto before = runtime_test::dump(*mem);
                    // When k reaches or exceeds the length, the start becomes 0 and the whole
                    // sequence goes, which needs no snapshot.
                    const bool ok     = mem->seq_rm(s, std::max(0, n - k), -1);
                    if (ok) {
                        // Counts partial removals, the ones that really use a snapshot.
                        rollbacks += n - k > 0 ? 1 : 0;
                        ref.kept[s].resize((size_t) std::max(0, n - k));
                    } else {
                        ++refusals;
                        EXPECT_TRUE(runtime_test::dump(*mem) == before) << what;
                    }
                    // Going back further than n_rs_seq tokens can never work unless the sequence
                    // is dropped whole. The reverse is not asserted: a short last micro-batch, a
                    // pending rollback or a moved cell can cause a refusal within that range too.
                    if (k > (int) n_rs_seq && n - k > 0) {
                        EXPECT_FALSE(ok) << what;
                    }
                } else if (op == 8) {
                    const rodiv_seq_id a = pick(0, 3), b = pick(0, 3);
                    what = "seq_cp " + std::to_string(a) + " " + std::to_string(b);
                    mem->seq_cp(a, b, -1, -1);
                    if (a != b) {
                        // Copying a sequence without tokens empties the destination. Copying a
                        // sequence onto itself must change nothing, so the reference is left alone
                        // then.
                        ref.kept[b] = ref.kept[a];
                    }
                } else if (pick(0, 3) == 0) {
                    what = "clear";
                    mem->clear(true);
                    ref.kept.clear();
                } else {
                    const rodiv_seq_id s = pick(0, 3);
                    what = "seq_keep " + std::to_string(s);
                    mem->seq_keep(s);
                    for (auto & [id, t] : ref.kept) {
                        if (id != s) {
                            t.clear();
                        }
                    }
                }
                ASSERT_TRUE(tails_hold(*mem)) << what;
                check_states(*mem, ref, "step " + std::to_string(step) + " " + what);
                // A failed assertion inside check_states leaves just that function. Stopping here
                // keeps later steps from piling errors onto a state already known to be wrong.
                if (HasFailure()) {
                    return;
                }
            }
        }
    }
    // the histories reach both outcomes of a tail removal
    EXPECT_GT(rollbacks, 10);
    // Without these two counts, a change that refused every partial removal, or a choice of
    // operations that never met a refusal, could leave the loop passing while testing little.
    EXPECT_GT(refusals, 10);
}

}  // namespace

}  // namespace test_rodiv_memory_recurrent
