// The "hy_v4_flash" hyper-parameter checks (one table of the model's texts
// and edge cases) and the Engram n-gram hash, whose rows and weights must
// equal those of the independent numpy uint64 reference
// (tests/reference/engram_ref.py) over a table of windows and micro-batches.
#include "hyf_engram_fixture.h"

#include "rodiv-batch.h"
#include "rodiv-model-memory.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <sstream>

namespace {

using hyf_test::base_hparams;

// n = 3, c = 2, two Engram layers: H = 4 heads per layer, 8 global heads.
hyf_flash_hparams engram_hparams() {
    // The 40 layers set the upper bound that the layer cases below rely on: layer 40 is the first
    // index out of range.
    hyf_flash_hparams hp = base_hparams(40);
    hp.ple_layers        = { 2, 7 };
    hp.ngram_size        = 3;
    hp.heads_per_ngram   = 2;
    hp.row_width         = 8;
    // Six multipliers are n = 3 for each of the two Engram layers.
    hp.multipliers.assign(6, 3);
    // Eight entries are 2 layers x (3 - 1) n-gram sizes x 2 heads. The zero offsets make the
    // heads' row ranges overlap, which the check accepts, so a case can change one head without
    // moving the others.
    hp.head_offsets.assign(8, 0);
    hp.head_sizes.assign(8, 10);
    hp.token_map = { 0, 1, 2, 3 };
    // 3 is the last index of the four-entry map, so raising it by one is enough to be refused.
    hp.pad_token = 3;
    return hp;
}

// A table test: a case edits a valid set of hyper-parameters, and the check's exact message is
// compared. The expected text includes the offending numbers, so rewording a message in the
// checker means changing it here too.
TEST(HyfHparams, ChecksInOrder) {
    struct Case {
        const char *                             name;
        // std::function is needed because some of the lambdas capture the indexer helper and so
        // cannot be plain function pointers.
        std::function<void(hyf_flash_hparams &)> change;
        const char *                             error;  // "" passes
    };
    // Makes layer 39, the last of the 40, the indexer's owner. The cases that should pass show
    // that this layer is not a sliding-window layer, unlike layer 5.
    auto indexer = [](hyf_flash_hparams & hp, uint32_t top_k, uint32_t pool) {
        hp.indexer_top_k     = top_k;
        hp.indexer_kpool     = pool;
        hp.indexer_head_size = 64;
        hp.indexer_types[39] = 1;
    };
    const Case cases[] = {
        { "valid", [](hyf_flash_hparams &) {}, "" },
        { "top_k 2048 pool 4", [&](hyf_flash_hparams & hp) { indexer(hp, 2048, 4); }, "" },
        { "pool 1", [&](hyf_flash_hparams & hp) { indexer(hp, 2048, 1); },
          "hy_v4_flash: indexer top_k 2048 must be a multiple of the pool size 1" },
        { "top_k not a multiple", [&](hyf_flash_hparams & hp) { indexer(hp, 10, 4); },
          "hy_v4_flash: indexer top_k 10 must be a multiple of the pool size 4" },
        { "tail with one group",
          [&](hyf_flash_hparams & hp) {
              // 4 / 4 gives a single group, which cannot serve as both history and tail.
              indexer(hp, 4, 4);
              hp.indexer_select_tail = true;
          },
          "hy_v4_flash: indexer top_k must reserve at least one history group and one tail group" },
        { "tail with two groups",
          [&](hyf_flash_hparams & hp) {
              // 8 / 4 gives two groups, one for history and one for the tail: the smallest
              // selection that passes with the tail switched on.
              indexer(hp, 8, 4);
              hp.indexer_select_tail = true;
          },
          "" },
        { "indexer on a window layer",
          [&](hyf_flash_hparams & hp) {
              indexer(hp, 8, 4);
              // Layer 39 remains a valid owner, so the refusal comes from layer 5 alone.
              hp.indexer_types[5] = 1;
          },
          "hy_v4_flash: layer 5 is a sliding-window layer and cannot own an indexer" },
        { "indexer key length at the rope dimension",
          [&](hyf_flash_hparams & hp) {
              indexer(hp, 8, 4);
              // Equal to the indexer key length of 64 set by the helper. The comparison is strict,
              // so equality is refused.
              hp.n_rot[39] = 64;
          },
          "hy_v4_flash: layer 39 indexer key length 64 must be larger than the rope dimension 64" },
        { "no window layer", [](hyf_flash_hparams & hp) { hp.swa.assign(40, 0); },
          "hy_v4_flash: no sliding-window layer, expected a hybrid stack" },
        { "window key length differs", [](hyf_flash_hparams & hp) { hp.key_length_mla_swa = 48; },
          "hy_v4_flash: needs one MLA geometry for both layer types, but the sliding-window layers declare "
          "key/value 48/0 against 64/32" },
        { "window lengths equal", [](hyf_flash_hparams & hp) {
              // The base leaves both window lengths at 0 and passes, so 0/0 counts as not
              // declared. Declaring them is accepted only when they equal the 64/32 of the full
              // layers.
              hp.key_length_mla_swa   = 64;
              hp.value_length_mla_swa = 32;
          }, "" },
        { "window value length differs", [](hyf_flash_hparams & hp) { hp.value_length_mla_swa = 16; },
          "hy_v4_flash: needs one MLA geometry for both layer types, but the sliding-window layers declare "
          "key/value 0/16 against 64/32" },
        { "two kv heads", [](hyf_flash_hparams & hp) { hp.n_head_kv[3] = 2; },
          "hy_v4_flash: layer 3 has n_head_kv 2, expected 1 for MLA" },
        { "engram valid", [](hyf_flash_hparams & hp) { hp = engram_hparams(); }, "" },
        { "engram n 1",
          [](hyf_flash_hparams & hp) {
              hp            = engram_hparams();
              // With n = 1 there is no n-gram of two or more ids, and n - 1 = 0 would leave no
              // heads.
              hp.ngram_size = 1;
          },
          "hy_v4_flash engram metadata is inconsistent" },
        { "engram c 0",
          [](hyf_flash_hparams & hp) {
              hp                 = engram_hparams();
              hp.heads_per_ngram = 0;
          },
          "hy_v4_flash engram metadata is inconsistent" },
        { "engram width 0",
          [](hyf_flash_hparams & hp) {
              hp           = engram_hparams();
              hp.row_width = 0;
          },
          "hy_v4_flash engram metadata is inconsistent" },
        { "engram 7 multipliers",
          [](hyf_flash_hparams & hp) {
              hp = engram_hparams();
              hp.multipliers.push_back(1);
          },
          "hy_v4_flash engram metadata is inconsistent" },
        { "engram 9 head sizes",
          [](hyf_flash_hparams & hp) {
              hp = engram_hparams();
              // Both lists grow to nine, so they still agree with each other and only the expected
              // count of 8 is violated.
              hp.head_sizes.push_back(10);
              hp.head_offsets.push_back(0);
          },
          "hy_v4_flash engram metadata is inconsistent" },
        { "engram offsets fewer than sizes",
          [](hyf_flash_hparams & hp) {
              hp = engram_hparams();
              hp.head_offsets.pop_back();
          },
          "hy_v4_flash engram metadata is inconsistent" },
        { "engram 65 heads",
          [](hyf_flash_hparams & hp) {
              hp                 = engram_hparams();
              hp.heads_per_ngram = 33;  // 2 x 33 heads in each of two layers
              // 2 layers x 66 heads = 132 entries, so both lists match the head count and the
              // refusal has to come from the number of heads itself.
              hp.head_sizes.assign(132, 10);
              hp.head_offsets.assign(132, 0);
          },
          "hy_v4_flash engram metadata is inconsistent" },
        { "engram pad at the map's end",
          [](hyf_flash_hparams & hp) {
              hp           = engram_hparams();
              hp.pad_token = 4;
          },
          "hy_v4_flash engram metadata is inconsistent" },
        { "engram layers 3, 3",
          [](hyf_flash_hparams & hp) {
              hp            = engram_hparams();
              // A repeated layer counts as out of order: the list must rise strictly.
              hp.ple_layers = { 3, 3 };
          },
          "hy_v4_flash engram layer 3 is out of range or out of order" },
        { "engram layers 2, 40 of 40",
          [](hyf_flash_hparams & hp) {
              hp            = engram_hparams();
              // Layers are numbered 0 to 39, so 40 is one past the end. The message names the bad
              // entry, not the valid 2 before it.
              hp.ple_layers = { 2, 40 };
          },
          "hy_v4_flash engram layer 40 is out of range or out of order" },
        { "engram size 1",
          [](hyf_flash_hparams & hp) {
              hp                = engram_hparams();
              // The index in the message is the global head: 5 is the second head of the second
              // layer, since each layer has 4.
              hp.head_sizes[5]  = 1;
          },
          "hy_v4_flash engram head 5: bucket range out of range" },
        { "engram offset 2147483640 size 7",
          [](hyf_flash_hparams & hp) {
              hp                  = engram_hparams();
              // 2147483640 + 7 = 2147483647, the largest int32 value, and passes. The next case
              // adds one more row, reaches 2^31 and is refused.
              hp.head_offsets[7]  = 2147483640u;
              hp.head_sizes[7]    = 7;
          },
          "" },
        { "engram offset 2147483640 size 8",
          [](hyf_flash_hparams & hp) {
              hp                  = engram_hparams();
              hp.head_offsets[7]  = 2147483640u;
              hp.head_sizes[7]    = 8;
          },
          "hy_v4_flash engram head 7: bucket range out of range" },
        { "engram offset 2^31",
          [](hyf_flash_hparams & hp) {
              hp                  = engram_hparams();
              hp.head_offsets[0]  = 2147483648u;
          },
          "hy_v4_flash engram head 0: bucket range out of range" },
        { "engram size above 32 bits",
          [](hyf_flash_hparams & hp) {
              hp                = engram_hparams();
              // Cut to 32 bits this would be an ordinary size of 5, so the range has to be checked
              // on the 64-bit value before any narrowing.
              hp.head_sizes[2]  = (1ull << 32) + 5;
          },
          "hy_v4_flash engram head 2: bucket range out of range" },
    };
    for (const Case & c : cases) {
        hyf_flash_hparams hp = base_hparams(40);
        c.change(hp);
        hyf_engram_meta meta;
        // Stays empty when nothing is thrown, which is why an empty expected text means the case
        // must pass.
        std::string     got;
        try {
            hyf_check_hparams(hp, meta);
        } catch (const std::runtime_error & e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.error) << c.name;
    }
}

TEST(HyfHparams, LatentAttentionIsRequired) {
    // a broken requirement, refused without a message of its own
    for (int which = 0; which < 2; ++which) {
        // The conditional below picks which field to assign: pass 0 clears the key length and pass
        // 1 the value length, so each one is shown to be required while the other keeps its base
        // value.
        hyf_flash_hparams hp = base_hparams(4);
        (which == 0 ? hp.key_length_mla : hp.value_length_mla) = 0;
        hyf_engram_meta meta;
        EXPECT_THROW(hyf_check_hparams(hp, meta), rodiv_check_error) << which;
    }
}

// The check takes the hyper-parameters by reference and changes them: with no owning layer it sets
// the top_k to 0, and the choice of memory then depends on that value.
TEST(HyfHparams, IndexerWithoutOwnersIsSwitchedOff) {
    // top_k set with a pool size that would fail: no owner skips the checks
    hyf_flash_hparams hp = base_hparams(6);
    hp.indexer_top_k     = 2048;
    hp.indexer_kpool     = 1;
    hp.indexer_types.assign(6, 0);
    // It sits at index 6, one past the six main layers. If the scan for owners ran over the whole
    // list, it would find this one and then refuse the pool size of 1.
    hp.indexer_types.push_back(1);  // a next-token-prediction layer's entry is not a main layer
    hyf_engram_meta meta;
    ASSERT_NO_THROW(hyf_check_hparams(hp, meta));
    EXPECT_EQ(hp.indexer_top_k, 0u);

    // the model definition then gives the key-only window pair
    hyf_test::flash_model model;
    model.hparams.n_layer_all   = 6;
    model.hparams.indexer_top_k = hp.indexer_top_k;
    model.hparams.swa_type      = RODIV_SWA_TYPE_STANDARD;
    model.hparams.n_swa         = 128;
    // Layers 0 to 4 use the window and layer 5 is left out, so the model keeps the mix of both
    // layer types.
    for (uint32_t il = 0; il < 5; ++il) {
        model.hparams.swa_layers[il] = 1;
    }
    rodiv_memory_params mp = {};
    rodiv_cparams       cp = {};
    cp.n_ctx               = 256;
    EXPECT_EQ(model.plan_memory(mp, cp).kind, RODIV_MEMORY_KIND_KV_ISWA);
    // Only top_k changes here, so the different memory kind shows that the zero written by the
    // check is what selects the plain window pair.
    model.hparams.indexer_top_k = 8;
    EXPECT_EQ(model.plan_memory(mp, cp).kind, RODIV_MEMORY_KIND_IDX_ISWA);
}

TEST(HyfHparams, EngramMetadataIsKept) {
    hyf_flash_hparams hp = engram_hparams();
    // Back to back with the sizes of 10, so the last head ends at 70 + 10 = 80, the row count
    // expected below.
    hp.head_offsets      = { 0, 10, 20, 30, 40, 50, 60, 70 };
    hyf_engram_meta meta;
    hyf_check_hparams(hp, meta);
    EXPECT_EQ(meta.n_head, 4u);
    EXPECT_EQ(meta.n_heads_total(), 8u);
    EXPECT_EQ(meta.table_rows(), 80);
    // A module is the layer's position in the Engram layer list { 2, 7 }, not the layer number.
    // Layers outside the list give -1.
    EXPECT_EQ(meta.module_of(2), 0);
    EXPECT_EQ(meta.module_of(7), 1);
    EXPECT_EQ(meta.module_of(3), -1);
    EXPECT_EQ(meta.head_offset[7], 70);
    EXPECT_TRUE(meta.layer_flags.test(7));
    EXPECT_FALSE(meta.layer_flags.test(6));
}

// ---- the hash against the reference ----

struct hash_model {
    // A compact hash table description that feeds both sides of the comparison: meta_of turns it
    // into checked metadata and reference_lines writes it out as text. The vectors must be sized
    // for the number of modules given to meta_of.
    uint32_t              n, c;
    std::vector<uint64_t> mult;
    std::vector<uint64_t> off, size;
    std::vector<int32_t>  map;
    uint32_t              pad;
};

// Places the modules on layers 1, 3, 5 and so on. With 8 layers at most four fit, because a fifth
// would land on layer 9 and the check would throw.
hyf_engram_meta meta_of(const hash_model & h, uint32_t n_layers) {
    hyf_flash_hparams hp = base_hparams(8);
    for (uint32_t l = 0; l < n_layers; ++l) {
        hp.ple_layers.push_back(1 + 2 * l);
    }
    hp.ngram_size      = h.n;
    hp.heads_per_ngram = h.c;
    // The width only has to be nonzero to pass the check; the tests here compare row numbers and
    // weights, not row contents.
    hp.row_width       = 4;
    hp.multipliers     = h.mult;
    hp.head_offsets    = h.off;
    hp.head_sizes      = h.size;
    hp.token_map       = h.map;
    hp.pad_token       = h.pad;
    hyf_engram_meta meta;
    hyf_check_hparams(hp, meta);
    return meta;
}

// Creates the file and leaves it on disk, so the caller has to unlink it.
std::string temp_file(const std::string & text) {
    // Must be a writable array, because mkstemp replaces the X characters in place with the name
    // it chose.
    char path[] = "/tmp/hyf-hash-XXXXXX";
    const int fd = mkstemp(path);
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and cannot be used
    // in a function that returns a string.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    return path;
}

template <typename T> std::string join(const char * tag, const std::vector<T> & v) {
    std::ostringstream s;
    s << tag;
    for (const T & x : v) {
        s << ' ' << x;
    }
    s << '\n';
    return s.str();
}

// One "rows | weights" line per window from the reference.
std::vector<std::string> reference_lines(const hash_model & h, const std::vector<std::vector<int32_t>> & windows) {
    // The case file is plain text: a line with n, c and the pad, then one line per table, then one
    // "win" line per window holding the module followed by its ids.
    std::string cases = "meta " + std::to_string(h.n) + " " + std::to_string(h.c) + " " + std::to_string(h.pad) + "\n";
    cases += join("mult", h.mult) + join("off", h.off) + join("size", h.size) + join("map", h.map);
    for (const auto & w : windows) {
        cases += join("win", w);
    }
    const std::string path = temp_file(cases);
    std::istringstream out(hyf_test::run_reference({ "hash", path }));
    // The output is already held in a string by now, so the file is no longer needed.
    unlink(path.c_str());
    std::vector<std::string> lines;
    // The number of lines is not checked here. Callers compare it with the number of windows
    // before they index the result.
    for (std::string line; std::getline(out, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Prints one window in the reference's format, starting at index at: rows 12 and 40 with weights 1
// and 0 give "12 40 | 1 0". Weights are compared as text, at the stream's default six significant
// digits.
std::string line_of(const std::vector<int32_t> & rows, const std::vector<float> & weights, size_t at, size_t H) {
    std::ostringstream s;
    for (size_t q = 0; q < H; ++q) {
        s << (q ? " " : "") << rows[at + q];
    }
    s << " |";
    for (size_t q = 0; q < H; ++q) {
        s << ' ' << weights[at + q];
    }
    return s.str();
}

hash_model models_table(uint32_t n) {
    // two modules; multipliers near 2^64 so the products wrap; a negative
    // mapped id (-7) checks the sign extension; token 5 unmapped
    hash_model h;
    h.n = n;
    // Two heads per n-gram size only for n = 3, so the total T below is 2, 8 and 6 for n = 2, 3
    // and 4.
    h.c = n == 3 ? 2 : 1;
    for (uint32_t i = 0; i < 2 * n; ++i) {
        h.mult.push_back(0xFFFFFFFFFFFFFFC5ull - 0x10000000000ull * i);
    }
    const uint32_t T = 2 * (n - 1) * h.c;
    for (uint32_t g = 0; g < T; ++g) {
        // The sizes differ from head to head (97, 128, 159, ...), so using another head's modulus
        // is likely to show up as a different row.
        h.size.push_back(97 + 31 * g);
        // The largest size is 97 + 31 x 7 = 314, so steps of 1000 keep the ranges apart. The last
        // head starts near the int32 limit, and 2147483000 + 314 still fits below 2^31.
        h.off.push_back(g == T - 1 ? 2147483000u : 1000 * g);
    }
    h.map = { 11, 0, 123456789, -7, 2000000000, -1, 42, 7 };
    // An index into the eight-entry map, so it has to be below 8.
    h.pad = 6;
    return h;
}

TEST(HyfHash, WindowEqualsReference) {
    for (uint32_t n : { 2u, 3u, 4u }) {
        const hash_model h    = models_table(n);
        const hyf_engram_meta meta = meta_of(h, 2);
        const size_t H = meta.n_head;
        std::vector<std::vector<int32_t>> windows;  // module, ids...
        const std::vector<std::vector<int32_t>> ids = {
            { 0, 1, 2, 3 },    { 3, 4, 2, 1 },      { 5, 1, 2, 3 },  // current unmapped: weight 0, pad in its place
            { 2, 5, 5, 5 },    { 1, -1, -1, -1 },   { -1, 2, 3, 4 }, // unknown current token
            { 8, 9, 100, -5 }, { 4, 4, 4, 4 },      { 7, 3, -1, 6 },
        };
        for (int module = 0; module < 2; ++module) {
            for (const auto & w : ids) {
                std::vector<int32_t> row = { module };
                // Only the first n ids are taken, which lets one list of four-id windows serve n =
                // 2, 3 and 4. The current token comes first and the nearest predecessor next.
                row.insert(row.end(), w.begin(), w.begin() + n);
                windows.push_back(row);
            }
        }
        const std::vector<std::string> want = reference_lines(h, windows);
        // Must stop the test on a mismatch, as the loop below indexes want by window.
        ASSERT_EQ(want.size(), windows.size()) << "n " << n;
        for (size_t i = 0; i < windows.size(); ++i) {
            // The -99 fill makes a head that the hash fails to write stand out in the comparison.
            std::vector<int32_t> rows(H, -99);
            std::vector<float>   weights(H, -99.0f);
            // The + 1 skips the module stored at the front of the window, leaving a pointer to the
            // n ids.
            hyf_engram_hash_window(meta, windows[i][0], windows[i].data() + 1, rows.data(), weights.data());
            EXPECT_EQ(line_of(rows, weights, 0, H), want[i]) << "n " << n << " window " << i;
        }
    }
}

TEST(HyfHash, MicroBatchWindowsFromPositionsAndPrev) {
    const hash_model      h    = models_table(4);
    const hyf_engram_meta meta = meta_of(h, 2);
    const uint32_t        n = 4, H = meta.n_head;
    // tokens at positions 0, 1, 2 and 9; row 3 is an embedding row
    std::vector<rodiv_token> tokens = { 1, 2, 3, 4, 6 };
    // Positions decide how many predecessors count: position 0 has none, position 1 has one, and
    // positions 3 and 9 have all n - 1 = 3.
    std::vector<rodiv_pos>   pos    = { 0, 1, 2, 9, 3 };
    std::vector<int8_t>      type   = { 0, 0, 0, 1, 0 };
    // n - 1 preceding ids per token, oldest first
    std::vector<int32_t> prev = { 70, 71, 72, 73, 74, 1, 75, 1, 2, 6, 7, 0, 1, 2, 3 };
    rodiv_ubatch ub;
    ub.n_tokens = uint32_t(tokens.size());
    ub.token    = tokens.data();
    ub.pos      = pos.data();
    ub.type     = type.data();

    std::vector<std::vector<int32_t>> windows;
    for (uint32_t i = 0; i < ub.n_tokens; ++i) {
        // Module 1, then the current id. A nonzero type marks an embedding row, whose token value
        // must be ignored and treated as unknown.
        std::vector<int32_t> w = { 1, type[i] ? -1 : tokens[i] };
        for (uint32_t k = 1; k < n; ++k) {
            // prev runs oldest first while a window runs nearest first, hence the reversed index.
            // Token 1 at position 1 has prev 73, 74, 1: k = 1 reads the 1, while k = 2 and 3 reach
            // before position 0 and give -1, so its window is 2, 1, -1, -1.
            w.push_back(int32_t(k) <= pos[i] ? prev[i * (n - 1) + (n - 1 - k)] : -1);
        }
        windows.push_back(w);
    }
    std::vector<int32_t> rows(3, 5);  // resized to H x n_tokens
    // Starts longer than the 3 x 5 = 15 values needed, while rows starts shorter, so the resize is
    // tested in both directions.
    std::vector<float>   weights(100, 5.0f);
    hyf_engram_hash(meta, 1, ub, prev.data(), rows, weights);
    ASSERT_EQ(rows.size(), size_t(H) * ub.n_tokens);
    ASSERT_EQ(weights.size(), size_t(H) * ub.n_tokens);
    const std::vector<std::string> want = reference_lines(h, windows);
    ASSERT_EQ(want.size(), windows.size());
    for (uint32_t i = 0; i < ub.n_tokens; ++i) {
        // Results are laid out token by token, H values each, so token i starts at i x H.
        EXPECT_EQ(line_of(rows, weights, size_t(i) * H, H), want[i]) << "token " << i;
    }
    // the embedding row's weight is 0 on every head
    for (uint32_t q = 0; q < H; ++q) {
        EXPECT_EQ(weights[3 * H + q], 0.0f);
    }

    // without token ids every current token is unknown
    ub.token = nullptr;
    // The buffers still hold the previous call's results, so this also checks that the old weights
    // are overwritten.
    hyf_engram_hash(meta, 1, ub, prev.data(), rows, weights);
    for (float w : weights) {
        EXPECT_EQ(w, 0.0f);
    }
}

} // namespace
