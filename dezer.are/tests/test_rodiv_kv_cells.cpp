// Cell metadata of a key/value cache stream. The main proof is a property
// test: random sequences of every cell operation are mirrored on a naive
// model (per cell only a position, a sequence set, a shift and an extension;
// every index recomputed from scratch), and after each step the used set,
// the counts, the per-sequence (position, cell) sets, minimum and maximum
// and the per-sequence bit vectors must equal what the naive model derives.
// Small hand-made cases cover the documented edge cases.
#include "rodiv-kv-cells.h"
#include "rodiv_test_util.h"

#include <gtest/gtest.h>

#include <random>

namespace test_rodiv_kv_cells {

namespace {

// A cell is empty exactly when pos is -1, and between steps seqs is non-empty exactly when the
// cell is occupied. Operations that draw one of a cell's sequences rely on this.
struct NaiveCell {
    int32_t           pos   = -1;
    int32_t           shift = 0;
    std::set<int>     seqs;
    // Compared for empty cells too, since an empty cell can still carry an extension.
    rodiv_kv_cell_ext ext;
};

struct Naive {
    std::vector<NaiveCell> c;
    // Kept as a flag of its own because the cells cannot tell it: it stays true after the shifted
    // cell has been emptied, and pos_add by 0 sets it as well.
    bool                   has_shift = false;
    // Set when a sequence is first added to some cell and never cleared, not even by reset, so
    // from then on the expected bit vector has its full length even if all its bits are 0.
    std::vector<bool>      seq_seen = std::vector<bool>(RODIV_MAX_SEQ, false);  // bit vector sized once used

    // Also wipes the extension and the shift. An operation that must preserve the extension has to
    // save it before this call.
    void empty(uint32_t i) { c[i] = NaiveCell{}; }
};

// The ASSERT macros need a function returning void and leave only this function, so the caller has
// to check for a fatal failure itself.
void expect_equal(const rodiv_kv_cells & cells, const Naive & m, const std::string & step) {
    SCOPED_TRACE(step);
    const uint32_t n = (uint32_t) m.c.size();
    ASSERT_EQ(cells.size(), n);
    std::set<uint32_t> used;
    for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(cells.pos_get(i), m.c[i].pos) << "cell " << i;
        ASSERT_EQ(cells.is_empty(i), m.c[i].pos == -1);
        ASSERT_EQ(cells.cell_seq_count(i), (int) m.c[i].seqs.size()) << "cell " << i;
        // The shift is compared for occupied cells only; for an empty cell it is left open.
        if (m.c[i].pos != -1) {
            used.insert(i);
            ASSERT_EQ(cells.cell_shift(i), m.c[i].shift) << "cell " << i;
        }
        ASSERT_EQ(cells.cell_ext(i).token, m.c[i].ext.token);
        ASSERT_EQ(cells.cell_ext(i).x, m.c[i].ext.x);
        // Together with the equal count above this proves the sets equal: if the cell reports 2
        // sequences and both of the model's are found, there is no room for a third.
        for (int s : m.c[i].seqs) {
            ASSERT_TRUE(cells.seq_has(i, s));
        }
    }
    ASSERT_EQ(cells.used_set(), used);
    ASSERT_EQ(cells.used_count(), (uint32_t) used.size());
    ASSERT_EQ(cells.used_end(), used.empty() ? 0u : *used.rbegin() + 1);
    ASSERT_EQ(cells.get_has_shift(), m.has_shift);
    // Runs over the whole id range, not just the ids the test uses, so an entry filed under a
    // wrong sequence is noticed.
    for (int s = 0; s < RODIV_MAX_SEQ; ++s) {
        std::set<std::pair<rodiv_pos, uint32_t>> pairs;
        // Rounds up to whole words: 70 cells give (70 + 63) / 64 = 2 words, 130 cells give 3. A
        // sequence never added has a vector of length 0, not one of zero words.
        std::vector<uint64_t>                    bits(m.seq_seen[s] ? (n + 63) / 64 : 0, 0);
        for (uint32_t i = 0; i < n; ++i) {
            if (m.c[i].seqs.count(s)) {
                pairs.insert({ m.c[i].pos, i });
                // Cell 66 lands in word 1, bit 2. The 64-bit 1 matters, as shifting a plain int by
                // 32 or more is undefined.
                bits[i / 64] |= uint64_t(1) << (i % 64);
            }
        }
        // Pairs sort by position first, so the first and last pair give minimum and maximum, and
        // two cells at the same position remain separate entries.
        ASSERT_EQ(cells.seq_pos_set(s), pairs) << "seq " << s;
        ASSERT_EQ(cells.seq_cell_bits(s), bits) << "seq " << s;
        ASSERT_EQ(cells.seq_pos_min(s), pairs.empty() ? -1 : pairs.begin()->first);
        ASSERT_EQ(cells.seq_pos_max(s), pairs.empty() ? -1 : pairs.rbegin()->first);
    }
}

TEST(KvCells, RandomOperationsMatchNaiveModel) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        // Neither size is a multiple of 64, so the last word is partly used: 6 bits for 70 cells,
        // 2 bits for 130.
        const uint32_t n = seed % 2 ? 70 : 130;  // several bit-vector words
        rodiv_kv_cells cells;
        cells.resize(n);
        Naive m;
        m.c.resize(n);
        // A few sequences, among them the extremes of the id range.
        const int seq_ids[] = { 0, 1, 2, 7, 255 };
        auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        auto any_seq = [&] { return seq_ids[rnd(0, 4)]; };

        for (int step = 0; step < 1500; ++step) {
            const uint32_t i  = (uint32_t) rnd(0, (int) n - 1);
            const int      op = rnd(0, 11);
            std::string    name;
            // A reference into the model, so it stays valid across m.empty(i), which assigns in
            // place, and then shows the emptied cell.
            auto & nc = m.c[i];
            // A break on an unmet precondition skips the operation, but the full comparison after
            // the switch still runs.
            switch (op) {
                case 0: case 1: {  // place a token in an empty cell
                    name = "cell_pos_set";
                    if (nc.pos != -1) break;
                    // Only 41 positions for 70 or 130 cells, so several cells of one sequence
                    // often share a position.
                    const int p = rnd(0, 40), s = any_seq();
                    cells.cell_pos_set(i, p);
                    // A placed cell gets a sequence at once. Without one, the seq_rm case would
                    // ask for a random number between 0 and -1, which the distribution does not
                    // allow.
                    cells.cell_seq_add(i, s);
                    nc.pos = p;
                    nc.seqs.insert(s);
                    m.seq_seen[s] = true;
                    // Otherwise the extension is left alone on both sides, so one that outlived an
                    // earlier pos_add shows up again in the newly placed cell.
                    if (rnd(0, 1)) {
                        rodiv_kv_cell_ext e{ rnd(0, 9), rnd(0, 9), rnd(0, 99) };
                        cells.cell_ext_set(i, e);
                        nc.ext = e;
                    }
                    break;
                }
                case 2: {
                    name = "cell_seq_add";
                    if (nc.pos == -1) break;
                    // The cell may already hold s; the set then ignores the insert, so a repeated
                    // add must not raise the sequence count.
                    const int s = any_seq();
                    cells.cell_seq_add(i, s);
                    nc.seqs.insert(s);
                    m.seq_seen[s] = true;
                    break;
                }
                case 3: {
                    name = "seq_rm";
                    if (nc.pos == -1) break;
                    // Picks a sequence the cell really holds: with 3 of them the offset is 0 to 2.
                    // Removing the last one empties the cell, extension included.
                    const int s = *std::next(nc.seqs.begin(), rnd(0, (int) nc.seqs.size() - 1));
                    nc.seqs.erase(s);
                    const bool emptied = nc.seqs.empty();
                    if (emptied) m.empty(i);
                    ASSERT_EQ(cells.seq_rm(i, s), emptied);
                    break;
                }
                case 4: {
                    name = "seq_keep";
                    const int  s = any_seq();
                    bool emptied = false;
                    // Keeping 7 in {2, 7} leaves {7} and returns false; keeping 0 there empties
                    // the cell and returns true. An empty cell matches neither branch, stays as it
                    // is and returns false.
                    if (nc.seqs.count(s)) {
                        nc.seqs = { s };
                    } else if (!nc.seqs.empty()) {
                        m.empty(i);
                        emptied = true;
                    }
                    ASSERT_EQ(cells.seq_keep(i, s), emptied);
                    break;
                }
                case 5: {
                    name = "clear_cell";
                    cells.clear_cell(i);
                    if (nc.pos != -1) m.empty(i);  // an empty cell keeps its extension
                    break;
                }
                case 6: case 7: {
                    name = "pos_add";
                    if (nc.pos == -1) break;
                    const int d = rnd(-20, 20);
                    // Set before the sign of the result is known, because a move that empties the
                    // cell marks a shift too.
                    m.has_shift = true;
                    bool emptied = false;
                    // Position 5 moved by -5 ends at 0 and stays; moved by -8 it would be -3, and
                    // the cell is emptied.
                    if (nc.pos + d < 0) {
                        const rodiv_kv_cell_ext keep = nc.ext;  // the extension outlives the position
                        m.empty(i);
                        nc.ext  = keep;
                        emptied = true;
                    } else {
                        nc.pos += d;
                        nc.shift += d;
                    }
                    ASSERT_EQ(cells.pos_add(i, d), emptied);
                    break;
                }
                case 8: {
                    name = "pos_divide";
                    if (nc.pos == -1) break;
                    const int d = rnd(1, 4);
                    const int p = nc.pos / d;
                    // Must come before pos is overwritten, as it needs the old value: 10 / 4 gives
                    // 2 and adds -8 to the shift.
                    nc.shift += p - nc.pos;
                    nc.pos      = p;
                    m.has_shift = true;
                    cells.pos_divide(i, d);
                    break;
                }
                case 9: {
                    name = "clear_shift";
                    // Runs only one time in five, so shifts can add up over several moves before
                    // they are cleared.
                    if (rnd(0, 4)) break;
                    cells.clear_shift();
                    m.has_shift = false;
                    for (auto & c : m.c) c.shift = 0;
                    break;
                }
                case 10: {  // save a few cells, scramble them, restore them
                    name = "copy_cells/set";
                    std::vector<uint32_t> idxs;
                    // Up to five draws with repeats dropped, so idxs holds 1 to 5 distinct cells.
                    for (int k = rnd(1, 5); k > 0; --k) {
                        const uint32_t j = (uint32_t) rnd(0, (int) n - 1);
                        if (std::find(idxs.begin(), idxs.end(), j) == idxs.end()) idxs.push_back(j);
                    }
                    // The model's positions, sequences and extensions stay untouched in this case:
                    // after the scramble, set has to bring the cells back to exactly what the
                    // model still holds. Its has_shift stays as well, so none of these calls may
                    // change the flag.
                    const rodiv_kv_cells::image saved = cells.copy_cells(idxs);
                    for (uint32_t j : idxs) {
                        // Clearing first means cell_pos_set always meets an empty cell; about half
                        // of the cells then stay empty until the restore.
                        cells.clear_cell(j);
                        if (rnd(0, 1)) {
                            cells.cell_pos_set(j, rnd(0, 40));
                            const int s = any_seq();
                            cells.cell_seq_add(j, s);
                            m.seq_seen[s] = true;  // its bit vector now exists
                        }
                    }
                    cells.set(idxs, saved);
                    // set leaves shifts alone; a cell that was emptied and
                    // refilled lost its shift, the model says the same.
                    for (uint32_t j : idxs) m.c[j].shift = cells.cell_shift(j);
                    break;
                }
                case 11: {
                    name = "reset";
                    // Goes ahead about once in 41 draws, which lets the cells fill up in between.
                    // seq_seen is left alone, as reset zeroes the bit vectors but keeps their
                    // length.
                    if (rnd(0, 40)) break;
                    cells.reset();
                    for (auto & c : m.c) c = NaiveCell{};
                    m.has_shift = false;
                    break;
                }
            }
            expect_equal(cells, m, "seed " + std::to_string(seed) + " step " + std::to_string(step) + " " + name);
            // Stops at the first mismatch; later steps would only repeat it on states that have
            // already drifted apart.
            if (HasFatalFailure()) return;
        }
    }
}

TEST(KvCells, ResizeGivesEmptyCells) {
    rodiv_kv_cells cells;
    cells.resize(10);
    cells.cell_pos_set(3, 5);
    cells.cell_seq_add(3, 1);
    // Raises the shift flag, so that the check after the second resize has something to see
    // cleared.
    cells.pos_add(3, 1);
    cells.resize(20);
    EXPECT_EQ(cells.size(), 20u);
    EXPECT_EQ(cells.used_end(), 0u);
    EXPECT_FALSE(cells.get_has_shift());
    // Unlike reset, resize drops the bit vectors entirely.
    EXPECT_TRUE(cells.seq_cell_bits(1).empty());
    for (int s = 0; s < RODIV_MAX_SEQ; ++s) {
        EXPECT_EQ(cells.seq_pos_min(s), -1);
        EXPECT_EQ(cells.seq_pos_max(s), -1);
    }
}

TEST(KvCells, EdgeCases) {
    rodiv_kv_cells cells;
    cells.resize(8);
    // Two cells of one sequence with the same position.
    for (uint32_t i : { 0u, 1u }) {
        cells.cell_pos_set(i, 4);
        cells.cell_seq_add(i, 0);
    }
    cells.cell_pos_set(2, 2);
    cells.cell_seq_add(2, 0);
    // Cell 1 held only sequence 0, so it becomes empty, yet the maximum remains 4 because cell 0
    // has the same position.
    EXPECT_TRUE(cells.seq_rm(1, 0));
    EXPECT_EQ(cells.seq_pos_max(0), 4);

    // pos_add below 0 empties the cell but still marks a shift.
    cells.clear_shift();
    EXPECT_TRUE(cells.pos_add(2, -3));
    EXPECT_TRUE(cells.is_empty(2));
    EXPECT_TRUE(cells.get_has_shift());
    // The minimum was 2 from cell 2; with that cell gone it moves up to cell 0.
    EXPECT_EQ(cells.seq_pos_min(0), 4);

    // pos_divide 7 / 2 gives 3 with shift -4; a later +2 makes it -2.
    cells.cell_pos_set(5, 7);
    cells.cell_seq_add(5, 3);
    cells.pos_divide(5, 2);
    EXPECT_EQ(cells.pos_get(5), 3);
    EXPECT_EQ(cells.cell_shift(5), -4);
    cells.pos_add(5, 2);
    EXPECT_EQ(cells.cell_shift(5), -2);

    // seq_keep on {s, t}, on {t} and on an empty cell.
    cells.cell_seq_add(5, 4);
    EXPECT_FALSE(cells.seq_keep(5, 3));
    EXPECT_EQ(cells.cell_seq(5), 3);
    EXPECT_TRUE(cells.seq_keep(0, 3));
    EXPECT_FALSE(cells.seq_keep(7, 3));
}

TEST(KvCells, PositionSumsSaturateInsteadOfWrapping) {
    rodiv_kv_cells cells;
    cells.resize(2);
    cells.cell_pos_set(0, INT32_MAX - 5);
    cells.cell_seq_add(0, 0);
    // False means the cell was not emptied, which a sum wrapped to a negative value could have
    // caused.
    EXPECT_FALSE(cells.pos_add(0, 100));
    EXPECT_EQ(cells.pos_get(0), INT32_MAX);
    // The shift records the distance really moved, 5, and not the 100 asked for.
    EXPECT_EQ(cells.cell_shift(0), 5);
    EXPECT_EQ(cells.seq_pos_max(0), INT32_MAX);
}

struct SeqCellsCase {
    const char *                     name;
    std::vector<rodiv_kv_rows_slice> slices;
    // Length of one row; dst holds one such row per slice, one after the other.
    uint32_t                         n;
    std::vector<int32_t>             rows;
};

TEST(KvCells, SeqCellsRows) {
    // Cells: 0..69 of seq 0 at position = cell, cell 66 also seq 1, cell 100 seq 1 at position 3.
    rodiv_kv_cells cells;
    cells.resize(128);
    for (uint32_t i = 0; i < 70; ++i) {
        cells.cell_pos_set(i, (int) i);
        cells.cell_seq_add(i, 0);
    }
    cells.cell_seq_add(66, 1);
    cells.cell_pos_set(100, 3);
    cells.cell_seq_add(100, 1);

    // The bound is inclusive, and -1 lets every position through. Rows are in cell order, not
    // position order: 66 comes before 100 although cell 100 is at position 3. In the union case
    // the bound 68 cuts both of those cells from the first row, while the second row starts afresh
    // with its own bound. Unused slots are -1.
    const SeqCellsCase cases[] = {
        { "seq 1 only", { { { 1 }, -1 } }, 4, { 66, 100, -1, -1 } },
        { "window cuts positions", { { { 0 }, 67 } }, 4, { 67, 68, 69, -1 } },
        { "pos_min above all", { { { 1 }, 1000 } }, 3, { -1, -1, -1 } },
        { "two slices, union", { { { 0, 1 }, 68 }, { { 1 }, 0 } }, 3, { 68, 69, -1, 66, 100, -1 } },
        { "unseen sequence", { { { 9 }, -1 } }, 2, { -1, -1 } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with a value no row contains, so a slot that is never written fails the
        // comparison.
        std::vector<int32_t> dst(c.rows.size(), 12345);
        cells.get_seq_cells(c.slices, dst.data(), c.n);
        EXPECT_EQ(dst, c.rows);
    }

    // No sequence was ever added here, so both slices meet bit vectors of length 0 and must still
    // pad all 2 * 3 slots.
    rodiv_kv_cells empty;
    empty.resize(8);
    std::vector<int32_t> dst(6, 7);
    empty.get_seq_cells({ { { 0 }, -1 }, { { 1 }, -1 } }, dst.data(), 3);
    EXPECT_EQ(dst, std::vector<int32_t>(6, -1));
}

TEST(KvCellsDeathTest, SeqCellsRowOverflowAborts) {
    rodiv_test::configure_death_tests();
    rodiv_kv_cells cells;
    cells.resize(8);
    // Three matching cells for a row of two: the third has no slot left.
    for (uint32_t i = 0; i < 3; ++i) {
        cells.cell_pos_set(i, (int) i);
        cells.cell_seq_add(i, 0);
    }
    std::vector<int32_t> dst(2);
    // EXPECT_DEATH matches a regular expression, in which the parentheses of the message would act
    // as operators, hence the detour through re_literal.
    EXPECT_DEATH(cells.get_seq_cells({ { { 0 }, -1 } }, dst.data(), 2), rodiv_test::re_literal("DADE_ASSERT(dst < end) failed"));
}

}  // namespace

}  // namespace test_rodiv_kv_cells
