// The state splitter and the composed reader over streams written here in
// the attention cache's layout (header, cell records, layer fields, key and
// value blocks as tensor ranges, then a recurrent tail). The reference for
// every section is the same layout written directly for the kept cells; a
// full part and a delta composed back must equal the stream of all cells.
#include "stage_state_split.h"

#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace test_stage_state_split {

namespace {

using namespace dudavo_state_file;
using Bytes = std::vector<uint8_t>;

// Appends the bytes of v as they lie in memory, so the fields of the stream are in the host's byte
// order.
void put32(Bytes & b, uint32_t v) {
    b.insert(b.end(), (uint8_t *) &v, (uint8_t *) &v + 4);
}
void put64(Bytes & b, uint64_t v) {
    b.insert(b.end(), (uint8_t *) &v, (uint8_t *) &v + 8);
}

// One write of the stream: plain bytes, or a range of a named tensor.
struct Piece {
    Bytes       bytes;
    std::string tensor;  // empty: plain bytes
    // Both count bytes, the offset from the start of the named tensor. A plain piece leaves them
    // at 0 and nothing reads them.
    uint64_t    offset = 0, size = 0;
};

Piece plain(Bytes b) {
    Piece p;
    p.bytes = std::move(b);
    return p;
}

Piece range(const std::string & tensor, uint64_t offset, uint64_t size) {
    Piece p;
    p.tensor = tensor;
    p.offset = offset;
    p.size   = size;
    return p;
}

// A seat's stream: cells with positions, L key and L value blocks of row
// size R, and an optional recurrent tail (plain bytes, a "cache_r_l0"
// tensor, more plain bytes).
struct Stream {
    std::vector<int32_t>  pos;
    // Either empty or as long as pos, because pieces() indexes it by cell.
    std::vector<uint32_t> n_seq;  // per cell, 1 unless set
    int                   layers = 2;
    uint64_t              row    = 24;
    bool                  tail   = true;
    int                   ranges = 1;  // each block written as this many ranges
    std::string           first_tensor;  // a name that replaces the first key tensor's

    // Filled by pieces() and read by bytes() and Split::run, so pieces() has to be called before
    // either of them.
    std::map<std::string, Bytes> tensors;
    // Split::run hands the splitter pointers into these strings, and pieces() clears and rebuilds
    // them, so pieces() must not be called in the middle of a run.
    std::vector<std::string>     names;  // stable storage, in block order

    // The stream as pieces, the cells from `from` on only when trimmed (the
    // reference of a delta's attention section).
    std::vector<Piece> pieces(uint32_t from = 0, bool trimmed = false) {
        const uint32_t n = (uint32_t) pos.size();
        std::vector<Piece> out;
        // The layout has 32 fixed bytes: these 8 and the two words below stand before the cell
        // records, and four more words follow the records. The size check on the composed stream
        // counts on that sum.
        Bytes              head = { 0xD8, 0x3C, 0x14, 0xAF, 0, 0, 0, 0 };
        put32(head, 1);
        put32(head, trimmed ? n - from : n);
        for (uint32_t j = trimmed ? from : 0; j < n; ++j) {
            // Three words make a cell record, 12 bytes, which is the entry size that the splitter
            // has to report.
            put32(head, (uint32_t) pos[j]);
            put32(head, n_seq.empty() ? 1 : n_seq[j]);
            put32(head, 0);
        }
        put32(head, 0);
        put32(head, (uint32_t) layers);
        put32(head, 0);
        put32(head, 0);
        out.push_back(plain(head));
        names.clear();
        for (int kv = 0; kv < 2; ++kv) {
            for (int l = 0; l < layers; ++l) {
                names.push_back(std::string("cache_") + (kv ? "v" : "k") + "_l" + std::to_string(l));
            }
        }
        if (!first_tensor.empty()) {
            names[0] = first_tensor;
        }
        for (const std::string & name : names) {
            Bytes & t = tensors[name];
            t.resize(n * row);
            for (size_t i = 0; i < t.size(); ++i) {
                // A byte depends on its offset and the tensor's name, never on the number of
                // cells. The first 6 rows of a 10-cell stream therefore equal those of a 6-cell
                // stream, which is what lets parts split from two different streams be joined.
                t[i] = (uint8_t) (i * 7 + name.size() * 31 + name.back());
            }
            Bytes h;
            // Each block opens with 12 bytes of its own, a word and the 64-bit row size, and a
            // trimmed block repeats them unchanged.
            put32(h, 1);
            put64(h, row);
            out.push_back(plain(h));
            // With 8 cells, rows of 24 bytes and a cut at 3, the trimmed block starts at byte 72
            // and has 192 - 72 = 120 bytes left.
            const uint64_t first = trimmed ? from * row : 0, size = n * row - first;
            for (int r = 0; r < ranges; ++r) {
                // Multiplying before dividing makes neighbouring ranges meet exactly, whatever the
                // remainder. Ranges need not end on a row: a block of 192 bytes in three ranges
                // breaks at 64 and 128, so a cut at byte 72 falls inside the second one.
                const uint64_t a = first + size * r / ranges, b = first + size * (r + 1) / ranges;
                out.push_back(range(name, a, b - a));
            }
        }
        if (tail) {
            out.push_back(plain(Bytes{ 1, 2, 3, 4, 5 }));
            Bytes & r = tensors["cache_r_l0"];
            r.assign(100, 0x5A);
            out.push_back(range("cache_r_l0", 0, 100));
            out.push_back(plain(Bytes{ 9, 9 }));
        }
        return out;
    }

    // The bytes of pieces laid end to end.
    Bytes bytes(const std::vector<Piece> & ps) {
        Bytes all;
        for (const Piece & p : ps) {
            if (p.tensor.empty()) {
                all.insert(all.end(), p.bytes.begin(), p.bytes.end());
            } else {
                const Bytes & t = tensors[p.tensor];
                all.insert(all.end(), t.begin() + (ptrdiff_t) p.offset, t.begin() + (ptrdiff_t) (p.offset + p.size));
            }
        }
        return all;
    }
};

struct Split {
    Bytes         attn, rest;
    bool          ok = false;
    // Its two callbacks append to attn and rest through the address of this Split, so a Split must
    // stay where it was built and must not be copied.
    StateSplitter splitter;
    // When set before run, the attention output refuses each write and stores nothing.
    bool          attn_stops = false;

    Split(uint32_t from) :
        splitter([this](const uint8_t * d, size_t n) { return !attn_stops && (attn.insert(attn.end(), d, d + n), true); },
                 [this](const uint8_t * d, size_t n) { return rest.insert(rest.end(), d, d + n), true; }, from, 0) {}

    // Feeds the pieces in order. Once a call fails, ok stays false and neither later pieces nor
    // finish() reach the splitter, so error() still holds the first refusal.
    void run(Stream & s, const std::vector<Piece> & ps) {
        ok = true;
        for (const Piece & p : ps) {
            if (p.tensor.empty()) {
                ok = ok && splitter.write(p.bytes.data(), p.bytes.size());
                continue;
            }
            // Looks for the block's own string in s.names, so that several ranges of one tensor
            // are passed with the same pointer. The recurrent tail's tensor is not in that list
            // and takes the static string instead.
            const std::string *       name = nullptr;
            for (const std::string & n : s.names) {
                name = n == p.tensor ? &n : name;
            }
            static const std::string r = "cache_r_l0";
            const char *             id = name ? name->c_str() : r.c_str();
            const Bytes &            t  = s.tensors[p.tensor];
            // The splitter pulls the bytes it wants through this callback. Its position counts
            // from the start of the tensor, not of the range, hence the copy from t.data() + at.
            ok = ok && splitter.write_tensor(
                           id, [&t](void * dst, uint64_t at, uint64_t n) { memcpy(dst, t.data() + at, n); }, p.offset,
                           p.size);
        }
        ok = ok && splitter.finish();
    }
};

std::vector<int32_t> iota(int n) {
    std::vector<int32_t> v;
    for (int i = 0; i < n; ++i) {
        v.push_back(i);
    }
    return v;
}

// A name passes with a key or value part and a numeric layer. Recurrent names, a missing prefix, a
// bare prefix and a layer that is not a number are turned down, and a null name gives false.
TEST(StateSplit, AttentionTensorNames) {
    for (const char * yes : { "cache_k_l0", "cache_v_l12", "cache_xk_l3" }) {
        EXPECT_TRUE(is_attention_cache_tensor(yes)) << yes;
    }
    for (const char * no : { "cache_r_l0", "cache_s_l1", "cache_ple_r_l2", "k_l0", "cache_", "cache_k_lx" }) {
        EXPECT_FALSE(is_attention_cache_tensor(no)) << no;
    }
    EXPECT_FALSE(is_attention_cache_tensor(nullptr));
}

// Full and delta sections against the layout written for the kept cells.
TEST(StateSplit, SectionsEqualTheLayoutOfTheKeptCells) {
    struct Case {
        const char * name;
        uint32_t     from;
        bool         tail;
        int          ranges;
    } cases[] = {
        { "full, attention only", 0, false, 1 },
        { "full, with a recurrent tail", 0, true, 1 },
        { "delta from 3", 3, true, 1 },
        { "delta from 3, blocks in several ranges", 3, true, 3 },
        { "delta from 1, no tail", 1, false, 2 },
    };
    // Each case feeds the untrimmed stream and compares with the layout written for the kept cells
    // alone.
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Stream s;
        s.pos    = iota(8);
        s.tail   = c.tail;
        s.ranges = c.ranges;
        Split sp(c.from);
        sp.run(s, s.pieces());
        ASSERT_TRUE(sp.ok) << sp.splitter.error();
        EXPECT_TRUE(sp.splitter.split());
        // A cut at 3 keeps cells 3 to 7, so 8 - 3 = 5.
        EXPECT_EQ(sp.splitter.kept_cells(), 8 - c.from);
        EXPECT_EQ(sp.splitter.entry_bytes(), 12u);
        EXPECT_EQ(sp.splitter.k_blocks(), 2);
        EXPECT_EQ(sp.splitter.v_blocks(), 2);
        // For a cut at 0 this is the whole stream again. The number of ranges does not show in the
        // comparison, since bytes() lays them end to end.
        std::vector<Piece> want = s.pieces(c.from, true);
        Bytes              attn = s.bytes(want);
        Bytes              tail;
        if (c.tail) {
            tail = { 1, 2, 3, 4, 5 };
            tail.insert(tail.end(), 100, 0x5A);
            tail.push_back(9);
            tail.push_back(9);
            // The reference still ends with the 5 + 100 + 2 = 107 bytes of the tail, which belong
            // in the other section. Without a tail nothing is removed and rest must stay empty.
            attn.resize(attn.size() - tail.size());
        }
        EXPECT_EQ(sp.attn, attn);
        EXPECT_EQ(sp.rest, tail);
        // For the cut at 3 this is 32 + 5 * 12 + 4 * (12 + 120) = 620 bytes.
        EXPECT_EQ(sp.splitter.attn_bytes(), attn.size());
    }
}

// A delta that cannot be cut is refused, while a full export of the same cells succeeds and goes
// unsplit. A delta needs the cells below F to come first and to be exactly F in number: 0, 1, 5,
// 2, 3, 4 breaks the first rule for F = 4, and 0, 1, 2, 6, 7, 8 the second.
TEST(StateSplit, Refusals) {
    struct Case {
        const char *          name;
        uint32_t              from;
        std::vector<int32_t>  pos;
        std::vector<uint32_t> n_seq;
        std::string           first_tensor;
        const char *          error;  // null: a full export left unsplit
    } cases[] = {
        { "F equal to the cell count", 8, iota(8), {}, "", "cannot save incrementally: no cells past position 8" },
        { "position 5 stored before 2", 4, { 0, 1, 5, 2, 3, 4 }, {}, "",
          "cannot save incrementally: the cells below the saved position are not first" },
        { "a gap below F", 4, { 0, 1, 2, 6, 7, 8 }, {}, "",
          "cannot save incrementally: the stage holds 3 cells below position 4, not one for each" },
        { "a shared cell, delta", 2, iota(4), { 1, 2, 1, 1 }, "",
          "cannot save incrementally: a cell belongs to other than one sequence" },
        { "a shared cell, full", 0, iota(4), { 1, 2, 1, 1 }, "", nullptr },
        { "recurrent first, delta", 2, iota(4), {}, "cache_r_l9",
          "cannot save incrementally: the stream does not start with an attention cache" },
        { "recurrent first, full", 0, iota(4), {}, "cache_r_l9", nullptr },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Stream s;
        s.pos          = c.pos;
        s.n_seq        = c.n_seq;
        s.first_tensor = c.first_tensor;
        Split                    sp(c.from);
        // Taken after the fields above are set, because pieces() builds the stream from them.
        const std::vector<Piece> ps = s.pieces();
        sp.run(s, ps);
        if (c.error) {
            EXPECT_FALSE(sp.ok);
            EXPECT_EQ(sp.splitter.error(), c.error);
        } else {
            ASSERT_TRUE(sp.ok) << sp.splitter.error();
            EXPECT_FALSE(sp.splitter.split());
            EXPECT_EQ(sp.attn, s.bytes(ps)) << "unsplit: the whole stream in the attention section";
            EXPECT_TRUE(sp.rest.empty());
        }
    }
    // a block shorter than F rows, followed by the next block
    {
        Stream s;
        s.pos                   = iota(6);
        std::vector<Piece> ps   = s.pieces();
        // The header and the first block's own fields are pieces 0 and 1, so this is that block's
        // data: 48 bytes where F = 3 needs 72. A short range alone proves nothing, as a block may
        // arrive in several, so the shortfall shows only when the block ends.
        ps[2].size              = 2 * s.row;  // cache_k_l0: 2 rows of 6
        Split sp(3);
        sp.run(s, ps);
        EXPECT_EQ(sp.splitter.error(), "an attention block had fewer rows than the saved cells");
    }
    // no tensors at all
    {
        Split sp(2);
        // The write is accepted even for a delta. That no tensor ever came is known only at
        // finish().
        EXPECT_TRUE(sp.splitter.write("abc", 3));
        EXPECT_FALSE(sp.splitter.finish());
        EXPECT_EQ(sp.splitter.error(), "cannot save incrementally: the stream holds no tensors");
        Split full(0);
        EXPECT_TRUE(full.splitter.write("abc", 3));
        EXPECT_TRUE(full.splitter.finish());
        EXPECT_EQ(full.attn, (Bytes{ 'a', 'b', 'c' }));
    }
    // an output that stops
    {
        Stream s;
        s.pos = iota(4);
        Split sp(0);
        sp.attn_stops = true;
        sp.run(s, s.pieces());
        EXPECT_EQ(sp.splitter.error(), "the attention section's writer stopped");
    }
}

// Saves bytes as a chunked file; its manifest.
Manifest save(const std::string & path, const Bytes & b) {
    FILE *      f = fopen(path.c_str(), "wb");
    ChunkWriter w(f, 65536);
    EXPECT_TRUE(w.write(b.data(), b.size()));
    Manifest m;
    EXPECT_TRUE(w.finish(m));
    fclose(f);
    return m;
}

struct Saved {
    std::string path;
    Manifest    m;
    AttnLayout  layout;
    FILE *      f = nullptr;
    std::unique_ptr<ChunkReader> reader;

    // Starts again at the first byte with a new reader, as reading uses the old one up. The
    // manifest m must be set before.
    void open() {
        if (f) {
            fclose(f);
        }
        f      = fopen(path.c_str(), "rb");
        reader = std::make_unique<ChunkReader>(f, m);
    }
    ~Saved() {
        if (f) {
            fclose(f);
        }
    }
};

// A seat of 10 cells: a full part of its first 6, a delta of the last 4
// (split from the seat of 10), the recurrent tail; composed, they are the
// stream of all 10 cells.
TEST(StateSplit, ComposedPartsAreTheWholeStream) {
    Stream first;
    first.pos = iota(6);
    Split full(0);
    full.run(first, first.pieces());
    Stream all;
    all.pos = iota(10);
    const std::vector<Piece> ps    = all.pieces();
    const Bytes              whole = all.bytes(ps);
    // Cut from the 10-cell stream, so it carries cells 6 to 9 and also the only recurrent tail
    // that the composed stream uses.
    Split                    delta(6);
    delta.run(all, ps);
    ASSERT_TRUE(full.ok && delta.ok) << full.splitter.error() << delta.splitter.error();

    Saved parts[2], rest;
    parts[0].path = ::testing::TempDir() + "split_full";
    parts[1].path = ::testing::TempDir() + "split_delta";
    rest.path     = ::testing::TempDir() + "split_rest";
    parts[0].m    = save(parts[0].path, full.attn);
    parts[1].m    = save(parts[1].path, delta.attn);
    rest.m        = save(rest.path, delta.rest);
    // The same figures the splitter reports: kept cells, bytes a cell record, key blocks and value
    // blocks.
    parts[0].layout = { 6, 12, 2, 2 };
    parts[1].layout = { 4, 12, 2, 2 };

    // Gives fresh readers and the layouts as they are now. The list points at readers owned by
    // parts and rest, and the next call replaces them, so a list must not be used past that call.
    auto make = [&] {
        std::vector<AttnPart> list;
        for (Saved & p : parts) {
            p.open();
            list.push_back({ p.reader.get(), p.m.bytes, p.layout });
        }
        rest.open();
        return list;
    };
    {
        std::vector<AttnPart> list = make();
        const uint64_t        n    = composed_bytes(list, rest.m.bytes);
        EXPECT_EQ(n, whole.size());
        // The delta's 32 fixed bytes and its four block openings of 12 are written once for both
        // parts: 728 + 512 - 80 + 107 = 1267.
        EXPECT_EQ(n, full.attn.size() + delta.attn.size() - (32 + 12 * 4) + delta.rest.size());
        ComposedReader r(list, rest.reader.get(), rest.m.bytes);
        Bytes          got(n);
        size_t         at = 0;
        // The first two reads end at bytes 5 and 22, inside the header and inside the first cell
        // record. The last is clipped to the 1245 bytes left.
        for (size_t piece : { (size_t) 5, (size_t) 17, (size_t) 100000 }) {
            const size_t k = std::min(piece, got.size() - at);
            ASSERT_TRUE(r.read(got.data() + at, k)) << r.error();
            at += k;
        }
        EXPECT_EQ(got, whole);
        EXPECT_TRUE(r.finish()) << r.error();
        uint8_t one;
        EXPECT_FALSE(r.read(&one, 1));
        EXPECT_EQ(r.error(), "read past the end of the saved state");
    }
    {
        std::vector<AttnPart> list = make();
        ComposedReader        r(list, rest.reader.get(), rest.m.bytes);
        // 100 bytes end among the cell records, which run to byte 136.
        Bytes                 got(100);
        ASSERT_TRUE(r.read(got.data(), got.size()));
        EXPECT_FALSE(r.finish());
        EXPECT_EQ(r.error(), "the restore stopped inside the saved state");
    }
    {
        std::vector<AttnPart> list = make();
        ComposedReader        r(list, rest.reader.get(), rest.m.bytes);
        // Reads the whole attention section, 1160 bytes, and none of the tail, which has an error
        // of its own.
        Bytes                 got(whole.size() - delta.rest.size());
        ASSERT_TRUE(r.read(got.data(), got.size()));
        EXPECT_FALSE(r.finish());
        EXPECT_EQ(r.error(), "the restore stopped before the recurrent section");
    }
    struct Bad {
        const char * name;
        AttnLayout   second;
        const char * error;
    } bad[] = {
        { "cells other than the part holds", { 5, 12, 2, 2 }, "a saved part holds other cells than its manifest says" },
        { "another layout", { 4, 12, 3, 2 }, "the saved parts disagree on their layout" },
    };
    for (const Bad & b : bad) {
        // Set before make(), which copies the layout into the list.
        parts[1].layout            = b.second;
        std::vector<AttnPart> list = make();
        ComposedReader        r(list, rest.reader.get(), rest.m.bytes);
        Bytes                 got(64);
        // The refusal comes with the first read, although these 64 bytes would reach no further
        // than the header and the first part's records.
        EXPECT_FALSE(r.read(got.data(), got.size())) << b.name;
        EXPECT_EQ(r.error(), b.error) << b.name;
    }
    // composed_bytes: one part; a later part shorter than its fixed overhead
    std::vector<AttnPart> one = { { nullptr, 500, { 6, 12, 2, 2 } } };
    EXPECT_EQ(composed_bytes(one, 7), 507u);
    // 40 bytes are less than the 80 of overhead a later part repeats. It adds nothing, where a
    // plain subtraction would wrap around.
    one.push_back({ nullptr, 40, { 1, 12, 2, 2 } });
    EXPECT_EQ(composed_bytes(one, 7), 507u);
    // Even after its overhead is taken off, this part and the 507 bytes exceed 64 bits, and the
    // sum stays at the maximum.
    one.push_back({ nullptr, UINT64_MAX, { 1, 12, 0, 0 } });
    EXPECT_EQ(composed_bytes(one, 7), UINT64_MAX) << "a sum past 64 bits";
    // An empty list can be constructed, and the refusal comes at the first read.
    ComposedReader none({}, nullptr, 0);
    uint8_t        b;
    EXPECT_FALSE(none.read(&b, 1));
    EXPECT_EQ(none.error(), "no attention section to restore");
}

} // namespace

} // namespace test_stage_state_split
