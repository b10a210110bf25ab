// Fused attention: every strategy (row kernel, key split, tiled products)
// against a double-precision reference, over the node's options and cache
// types, each path forced by the shape that selects it.

#include "test_kernels_attn_util.h"

#include <chrono>
#include <functional>
#include <thread>

#include <sched.h>

namespace test_kernels_attn {

namespace {

using namespace attn_test;
namespace attn = dade::cpu::attn;

const bool death_setup = kh::configure_death_tests();

const bool kernels_set = [] {
    kh::set_kernel(DADE_OP_FLASH_ATTN_EXT, dade_compute_forward_flash_attn_ext);
    return true;
}();

// The kernels agree with the reference to about 1e-7 on outputs of these
// sizes; a tenth of a percent of one weight is already beyond the bound.
constexpr double k_atol = 1e-6;
constexpr double k_rtol = 1e-6;

enum class path { row, split, tiled };

const char * path_name(path p) {
    return p == path::row ? "row kernel" : p == path::split ? "key split" : "tiled";
}

struct attn_case {
    const char * name;
    attn_spec    spec;
    path         expect;
};

// Test listings show the case by its name, not as raw bytes.
void PrintTo(const attn_case & c, std::ostream * os) {
    *os << c.name;
}

attn_spec make(std::function<void(attn_spec &)> f) {
    attn_spec s;
    f(s);
    return s;
}

// Which path one compute took, from the strategy counts.
path path_of(const attn::path_counts & a, const attn::path_counts & b) {
    if (b.split_nodes > a.split_nodes) {
        return path::split;
    }
    if (b.tiled_rows > a.tiled_rows) {
        EXPECT_EQ(b.row_rows, a.row_rows) << "a node mixed the tiled path and the row kernel";
        return path::tiled;
    }
    return path::row;
}

const std::vector<attn_case> & cases() {
    static const std::vector<attn_case> c = {
        // row kernel: fewer than 64 query rows per head (over a cache of
        // 512 or more, more than the key split's 8)
        { "f16_plain", make([](attn_spec &) {}), path::row },
        { "f32_cache", make([](attn_spec & s) { s.kt = s.vt = DADE_TYPE_F32; }), path::row },
        { "bf16_cache", make([](attn_spec & s) { s.kt = s.vt = DADE_TYPE_BF16; }), path::row },
        { "f8_cache", make([](attn_spec & s) { s.kt = s.vt = DADE_TYPE_F8_E4M3; }), path::row },
        { "q8_0_cache", make([](attn_spec & s) { s.kt = s.vt = DADE_TYPE_Q8_0; }), path::row },
        { "q4_0_keys_q8_0_values", make([](attn_spec & s) { s.kt = DADE_TYPE_Q4_0; s.vt = DADE_TYPE_Q8_0; }),
          path::row },
        { "q4_k_keys_f16_values",
          make([](attn_spec & s) { s.DK = 256; s.kt = DADE_TYPE_Q4_K; s.vt = DADE_TYPE_F16; s.n_kv = 40; }),
          path::row },
        { "mask_scale", make([](attn_spec & s) { s.mask = true; s.masked_frac = 0.3f; s.scale = 0.3f; }), path::row },
        { "mask_per_head", make([](attn_spec & s) { s.mask = true; s.mask_planes = 4; s.masked_frac = 0.2f; }),
          path::row },
        { "alibi_12_heads",
          make([](attn_spec & s) { s.H = s.Hkv = 12; s.mask = true; s.max_bias = 8.0f; s.N = 3; }), path::row },
        { "softcap", make([](attn_spec & s) { s.softcap = 1.5f; s.scale = 0.5f; }), path::row },
        { "sinks", make([](attn_spec & s) { s.sinks = true; s.mask = true; s.masked_frac = 0.5f; }), path::row },
        { "grouped_heads", make([](attn_spec & s) { s.H = 8; s.Hkv = 2; s.mask = true; }), path::row },
        { "sequences", make([](attn_spec & s) { s.S = 2; s.Skv = 2; s.mask = true; s.causal = true; }), path::row },
        { "row_list", make([](attn_spec & s) {
              s.S = 2; s.n_list = 40; s.list_negatives = true; s.mask = true; s.masked_frac = 0.2f;
          }), path::row },
        { "unequal_widths", make([](attn_spec & s) { s.DK = 96; s.DV = 40; s.mask = true; }), path::row },
        { "fully_masked", make([](attn_spec & s) { s.mask = true; s.masked_frac = 1.0f; }), path::row },
        { "fully_masked_with_sinks",
          make([](attn_spec & s) { s.mask = true; s.masked_frac = 1.0f; s.sinks = true; }), path::row },
        { "long_cache_many_rows", make([](attn_spec & s) { s.N = 9; s.n_kv = 700; s.mask = true; }), path::row },
        { "quantised_decode_long_cache",
          make([](attn_spec & s) { s.N = 1; s.n_kv = 600; s.kt = s.vt = DADE_TYPE_Q8_0; }), path::row },
        { "list_decode_long_cache",
          make([](attn_spec & s) { s.N = 1; s.n_kv = 600; s.n_list = 520; s.mask = true; }), path::row },

        // key split: one query row, one sequence, f16/f32 cache of 512 or more
        { "split_f16", make([](attn_spec & s) {
              s.N = 1; s.n_kv = 600; s.H = 8; s.Hkv = 2; s.mask = true; s.masked_frac = 0.3f; s.sinks = true;
          }), path::split },
        { "split_f32_alibi_softcap", make([](attn_spec & s) {
              s.N = 1; s.n_kv = 1030; s.kt = s.vt = DADE_TYPE_F32; s.H = 12; s.Hkv = 12; s.mask = true;
              s.max_bias = 8.0f; s.softcap = 2.0f; s.DV = 48;
          }), path::split },
        { "split_sparse_mask", make([](attn_spec & s) {
              s.N = 1; s.n_kv = 512; s.mask = true; s.masked_frac = 0.995f;
          }), path::split },
        { "split_fully_masked", make([](attn_spec & s) {
              s.N = 1; s.n_kv = 512; s.mask = true; s.masked_frac = 1.0f;
          }), path::split },
        // and the 2 to 8 rows of a draft's verification under a dense mask
        { "split_rows_causal_grouped_sinks", make([](attn_spec & s) {
              s.N = 4; s.n_kv = 600; s.H = 8; s.Hkv = 2; s.mask = true; s.causal = true; s.sinks = true;
          }), path::split },
        { "split_two_rows_no_mask", make([](attn_spec & s) { s.N = 2; s.n_kv = 512; s.H = s.Hkv = 3; }),
          path::split },
        { "split_eight_rows_f32_alibi_softcap", make([](attn_spec & s) {
              s.N = 8; s.n_kv = 530; s.kt = s.vt = DADE_TYPE_F32; s.H = s.Hkv = 4; s.mask = true;
              s.masked_frac = 0.3f; s.max_bias = 8.0f; s.softcap = 2.0f; s.DV = 48;
          }), path::split },
        { "split_rows_mask_per_head", make([](attn_spec & s) {
              s.N = 3; s.n_kv = 640; s.H = 4; s.Hkv = 2; s.mask = true; s.mask_planes = 4; s.masked_frac = 0.4f;
          }), path::split },

        // tiled: 64 query rows per head or more
        { "tiled_f16_short_block", make([](attn_spec & s) {
              s.N = 64; s.n_kv = 150; s.H = s.Hkv = 2; s.mask = true; s.masked_frac = 0.2f;
          }), path::tiled },
        { "tiled_causal_grouped_sinks", make([](attn_spec & s) {
              s.N = 100; s.n_kv = 300; s.H = 4; s.Hkv = 2; s.mask = true; s.causal = true; s.sinks = true;
          }), path::tiled },
        { "tiled_f32_alibi_softcap", make([](attn_spec & s) {
              s.N = 70; s.n_kv = 200; s.kt = s.vt = DADE_TYPE_F32; s.H = s.Hkv = 3; s.mask = true;
              s.max_bias = 8.0f; s.softcap = 2.0f; s.DV = 80;
          }), path::tiled },
        { "tiled_row_list", make([](attn_spec & s) {
              s.N = 64; s.S = 2; s.H = s.Hkv = 1; s.n_kv = 200; s.n_list = 130; s.list_negatives = true;
              s.mask = true; s.masked_frac = 0.1f;
          }), path::tiled },
        { "tiled_narrow_values", make([](attn_spec & s) {
              s.N = 65; s.DK = 32; s.DV = 20; s.H = s.Hkv = 1; s.n_kv = 70;
          }), path::tiled },
        { "tiled_sequences", make([](attn_spec & s) {
              s.N = 64; s.S = 2; s.Skv = 2; s.H = s.Hkv = 1; s.n_kv = 64; s.mask = true; s.mask_planes = 1;
          }), path::tiled },
        // heads that share a key/value head and a mask plane share tiles,
        // four at most: six per key/value head go as four and two
        { "tiled_six_heads_per_kv_head_softcap", make([](attn_spec & s) {
              s.N = 70; s.n_kv = 150; s.H = 12; s.Hkv = 2; s.mask = true; s.causal = true; s.softcap = 2.0f;
              s.sinks = true;
          }), path::tiled },
        // without a mask (blocks whose soft-max steps run in one pass, a
        // short last block that takes the routines) through shared tiles
        { "tiled_grouped_no_mask_sinks", make([](attn_spec & s) {
              s.N = 70; s.n_kv = 200; s.H = 6; s.Hkv = 2; s.sinks = true;
          }), path::tiled },
        { "tiled_mask_per_head", make([](attn_spec & s) {
              s.N = 64; s.n_kv = 100; s.H = 4; s.Hkv = 2; s.mask = true; s.mask_planes = 4; s.masked_frac = 0.3f;
          }), path::tiled },
        { "tiled_fully_masked", make([](attn_spec & s) {
              s.N = 64; s.n_kv = 100; s.H = s.Hkv = 1; s.mask = true; s.masked_frac = 1.0f;
          }), path::tiled },
    };
    return c;
}

class FlashAttnCase : public ::testing::TestWithParam<attn_case> {};

TEST_P(FlashAttnCase, AgreesWithReference) {
    const attn_case & c = GetParam();
    kh::runner        r(64);
    attn_node         n = build(r.ctx, c.spec);

    const bool identical = c.expect != path::split; // the merge order follows the thread count
    for (int nt : { 1, 2, 3, 8 }) {
        const attn::path_counts before = attn::paths_taken();
        const kh::run_info      info   = r.compute(n.out, nt);
        const attn::path_counts after  = attn::paths_taken();
        EXPECT_TRUE(info.canary_ok) << "work buffer overrun at " << nt << " threads";
        EXPECT_EQ(path_of(before, after), c.expect)
            << "took the " << path_name(path_of(before, after)) << " at " << nt << " threads";
        const std::vector<double> ref = reference(c.spec, n);
        const diff                d   = compare(n.out, ref, k_atol, k_rtol);
        EXPECT_EQ(d.nonfinite, 0u) << nt << " threads";
        EXPECT_LE(d.worst, 0.0) << nt << " threads";
    }
    if (identical) {
        r.compute_all(n.out, true);
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, FlashAttnCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<attn_case> & i) { return std::string(i.param.name); });

// Decoding with more heads than the key split's counter holds takes the row
// kernel instead of stopping the process; one head fewer still splits.
TEST(KernelsAttn, DecodeWithTooManyHeadsForTheSplitTakesTheRowKernel) {
    for (int64_t heads : { 16384, 16385 }) {
        attn_spec s;
        s.N = 1; s.n_kv = 512; s.H = heads; s.Hkv = 1; s.DK = 8; s.DV = 8;
        kh::runner              r(64);
        attn_node               n      = build(r.ctx, s);
        const attn::path_counts before = attn::paths_taken();
        r.compute(n.out, 2);
        EXPECT_EQ(path_of(before, attn::paths_taken()), heads > 16384 ? path::row : path::split) << heads;
        EXPECT_LE(compare(n.out, reference(s, n), k_atol, k_rtol).worst, 0.0) << heads;
    }
}

// The reference setting forces the row kernel; its result agrees with the
// fast paths.
TEST(KernelsAttn, UseRefTakesTheRowKernel) {
    for (path p : { path::split, path::tiled }) {
        attn_spec s;
        if (p == path::split) {
            s.N = 1; s.n_kv = 520; s.mask = true; s.sinks = true;
        } else {
            s.N = 64; s.n_kv = 100; s.H = s.Hkv = 2; s.mask = true; s.causal = true;
        }
        kh::runner r(64);
        attn_node  n = build(r.ctx, s);
        kh::run_opts o;
        o.use_ref = true;
        const attn::path_counts before = attn::paths_taken();
        r.compute(n.out, 3, o);
        EXPECT_EQ(path_of(before, attn::paths_taken()), path::row);
        const std::vector<float> by_row = kh::values(n.out);
        r.compute(n.out, 3);
        const std::vector<float> fast = kh::values(n.out);
        for (size_t i = 0; i < fast.size(); ++i) {
            ASSERT_NEAR(fast[i], by_row[i], 2e-5) << path_name(p) << " element " << i;
        }
    }
}

// 63 rows per head take the row kernel, 64 the tiled path; both agree.
TEST(KernelsAttn, SixtyThreeRowsRowKernelSixtyFourTiled) {
    for (int64_t N : { 63, 64 }) {
        attn_spec s;
        s.N = N; s.n_kv = 90; s.H = s.Hkv = 1; s.mask = true; s.causal = true;
        kh::runner r(64);
        attn_node  n = build(r.ctx, s);
        const attn::path_counts before = attn::paths_taken();
        r.compute(n.out, 2);
        EXPECT_EQ(path_of(before, attn::paths_taken()), N == 64 ? path::tiled : path::row);
        EXPECT_LE(compare(n.out, reference(s, n), k_atol, k_rtol).worst, 0.0);
    }
}

// The three precision values compute the same bits.
TEST(KernelsAttn, PrecisionValuesComputeAlike) {
    std::vector<std::vector<uint8_t>> results;
    for (int32_t prec : { 0, 10, 15 }) {
        attn_spec s;
        s.mask = true; s.prec = prec;
        kh::runner r(64);
        attn_node  n = build(r.ctx, s);
        results.push_back(r.compute_all(n.out));
    }
    EXPECT_TRUE(results[0] == results[1]);
    EXPECT_TRUE(results[0] == results[2]);
}

// The tasks of one attention node run one at a time on this thread, each
// called when the test says, with the chunk counter set as the executor sets
// it before a node.
struct one_by_one {
    dade_tensor *            out;
    int                      nt;
    std::vector<uint8_t>     work;
    struct dade_threadpool * tp;

    one_by_one(dade_context * ctx, dade_tensor * node, int n_tasks) : out(node), nt(n_tasks) {
        dade_cgraph * gf = dade_new_graph(ctx);
        dade_build_forward_expand(gf, out);
        work.resize(dade_graph_plan(gf, nt, nullptr).work_size);
        struct dade_threadpool_params tpp = dade_threadpool_params_default(1);
        tp                                = dade_threadpool_new(&tpp);
        tp->graph_word.store(nt);
        dade_threadpool_chunk_set(tp, nt);
    }
    ~one_by_one() {
        tp->graph_word.store(1);
        dade_threadpool_free(tp);
    }
    one_by_one(const one_by_one &)             = delete;
    one_by_one & operator=(const one_by_one &) = delete;

    void run(int t) {
        struct dade_compute_params p = { t, nt, work.size(), work.data(), tp, false };
        p.chunks_preset              = true;
        dade_compute_forward_flash_attn_ext(&p, out);
    }
};

// The node computed by the row kernel (the reference setting) and by the key
// split on each thread count, its output filled with NaN before: the split
// must take the row kernel's bits and write every row.
void expect_split_bits_of_row_kernel(const attn_spec & s, const std::string & label,
                                     std::initializer_list<int> threads = { 1 },
                                     const std::function<void(attn_node &)> & edit = {}) {
    kh::runner   r(64);
    attn_node    n = build(r.ctx, s);
    if (edit) {
        edit(n);
    }
    kh::run_opts ref;
    ref.use_ref = true;
    r.compute(n.out, 1, ref);
    const std::vector<float> by_row = kh::values(n.out);
    for (int nt : threads) {
        memset(n.out->data, 0xFF, dade_nbytes(n.out));
        const attn::path_counts before = attn::paths_taken();
        r.compute(n.out, nt);
        EXPECT_EQ(path_of(before, attn::paths_taken()), path::split) << label << ", " << nt << " threads";
        const std::vector<float> split = kh::values(n.out);
        for (size_t i = 0; i < split.size(); ++i) {
            ASSERT_EQ(kh::bits(split[i]), kh::bits(by_row[i])) << label << ", " << nt << " threads, element " << i;
        }
    }
}

// On one thread the key split has a single record per head, and the merge
// leaves it as it is: the result equals the row kernel's value for value,
// since every head goes through the same operations in the same order.
TEST(KernelsAttn, KeySplitOnOneThreadEqualsTheRowKernel) {
    attn_spec s;
    s.N = 1; s.n_kv = 700; s.H = 12; s.Hkv = 3; s.mask = true; s.mask_planes = 12; s.masked_frac = 0.3f;
    s.max_bias = 8.0f; s.softcap = 3.0f; s.sinks = true;
    for (enum dade_type t : { DADE_TYPE_F16, DADE_TYPE_F32 }) {
        s.kt = s.vt = t;
        expect_split_bits_of_row_kernel(s, dade_type_name(t));
    }
    // several rows: each row's heads read their own query and mask rows and
    // write their own output rows, the causal mask closing different
    // positions for each row
    s.mask_planes = 1;
    s.causal      = true;
    for (int64_t rows : { 2, 5, 8 }) {
        s.N = rows;
        expect_split_bits_of_row_kernel(s, std::to_string(rows) + " rows");
    }
}

// Heads that share a key/value head and the mask go through the cache side
// by side (their dot products several keys at a time, their soft-max steps
// one head per lane, their value rows widened once for all): each head must
// still get the bits of the row kernel, which takes every head alone. Group
// sizes 1 to 5 and 8, f16 and f32 rows, a width of 128 and one that leaves
// a short last vector, and a cache length that is a multiple neither of the
// block of positions nor of the keys taken per pass.
TEST(KernelsAttn, HeadGroupsSideBySideEqualTheRowKernel) {
    struct group_case { const char * name; int64_t g, DK, DV; enum dade_type t; };
    for (const group_case & c : { group_case{ "one head", 1, 128, 128, DADE_TYPE_F16 },
                                  group_case{ "two heads", 2, 128, 128, DADE_TYPE_F16 },
                                  group_case{ "three heads", 3, 128, 128, DADE_TYPE_F32 },
                                  group_case{ "four heads f16", 4, 128, 128, DADE_TYPE_F16 },
                                  group_case{ "four heads f32", 4, 128, 128, DADE_TYPE_F32 },
                                  group_case{ "four heads narrow", 4, 72, 40, DADE_TYPE_F16 },
                                  group_case{ "five heads", 5, 128, 128, DADE_TYPE_F16 },
                                  group_case{ "eight heads f16", 8, 128, 128, DADE_TYPE_F16 },
                                  group_case{ "eight heads f32", 8, 64, 136, DADE_TYPE_F32 } }) {
      for (bool portable : { false, true }) {
        dade_ops_force_portable(portable);
        attn_spec s;
        s.N = 1; s.n_kv = 707; s.Hkv = 2; s.H = 2 * c.g; s.DK = c.DK; s.DV = c.DV;
        s.mask = true; s.masked_frac = 0.2f; s.kt = s.vt = c.t;
        expect_split_bits_of_row_kernel(s, std::string(c.name) + (portable ? " portable" : ""));
      }
    }
    dade_ops_force_portable(false);
}

// A mask row shared by a head group is read a block of positions at a
// time: blocks with a few positions masked (the first, the last, one
// inside), wholly masked, and wholly visible with finite values down to the
// f16 minimum must each leave every head the row kernel's bits on one
// thread, in both forms (whose blocks are 32 and 64 positions long: the
// masked runs cover whole blocks of either), for groups of four heads and
// of eight (whose AVX-512 blocks go from products to soft-max steps in
// registers); on three threads, whose ranges cut the blocks elsewhere (and
// whose merge rounds differently), the reference's values.
TEST(KernelsAttn, SharedMaskBlocksEqualTheRowKernel) {
    const auto set_mask = [](attn_node & n) {
        for (int64_t pos = 0; pos < n.mask->ne[0]; ++pos) {
            float m = pos == 100 ? -65504.0f : pos % 7 == 0 ? 0.0f : -0.25f * (float) (pos % 5);
            if (pos == 0 || pos == 32 || pos == 47 || pos == 63 || (pos >= 64 && pos < 96) || (pos >= 128 && pos < 256) ||
                pos == 300) {
                m = -INFINITY;
            }
            kh::set(n.mask, m, pos, 0);
        }
    };
    for (int64_t H : { 8, 16 }) { // groups of four and of eight
        attn_spec s;
        s.N = 1; s.n_kv = 600; s.Hkv = 2; s.H = H; s.mask = true;
        for (bool portable : { false, true }) {
            dade_ops_force_portable(portable);
            const std::string label = std::string(portable ? "portable" : "vector") + ", " + std::to_string(H) + " heads";
            expect_split_bits_of_row_kernel(s, label, { 1 }, set_mask);
            kh::runner r(64);
            attn_node  n = build(r.ctx, s);
            set_mask(n);
            const attn::path_counts before = attn::paths_taken();
            r.compute(n.out, 3);
            EXPECT_EQ(path_of(before, attn::paths_taken()), path::split) << label;
            const diff d = compare(n.out, reference(s, n), k_atol, k_rtol);
            EXPECT_EQ(d.nonfinite, 0u) << label;
            EXPECT_LE(d.worst, 0.0) << label;
        }
    }
    dade_ops_force_portable(false);
}

// A node bounded to few open positions (a top-k selection's mask) gathers
// its blocks from the open positions and cuts its ranges by their share of
// the work: the open positions together at the start or at the end, spread
// evenly or at random, none (with sinks), and more than the bound says
// (the bound only steers the work, it never drops a position), for a lone
// head, four and eight heads per key head and f16 and f32 rows. One thread
// must keep the row kernel's bits in both forms; two, three and eight
// threads, whose ranges move with the open positions, the reference's
// values in every row.
TEST(KernelsAttn, SparseBoundKeepsTheRowKernelsBits) {
    struct layout_case {
        const char * name;
        bool (*open)(int64_t pos, int64_t n_kv);
        int32_t bound; // 0: the open count
        bool    sinks;
    };
    const layout_case layouts[] = {
        { "first", [](int64_t p, int64_t) { return p < 100; }, 0, false },
        { "last", [](int64_t p, int64_t n) { return p >= n - 90; }, 0, true },
        { "spread", [](int64_t p, int64_t) { return p % 13 == 5; }, 0, false },
        { "random", [](int64_t p, int64_t) { return (p * 2654435761u) % 97 < 6; }, 0, false },
        { "none", [](int64_t, int64_t) { return false; }, 16, true },
        { "more than the bound", [](int64_t p, int64_t) { return p % 5 == 0 || (p > 300 && p < 340); }, 20, false },
    };
    struct group_case { int64_t g; enum dade_type t; };
    for (const layout_case & l : layouts) {
        for (const group_case & c : { group_case{ 1, DADE_TYPE_F16 }, group_case{ 4, DADE_TYPE_F16 },
                                      group_case{ 8, DADE_TYPE_F32 } }) {
            attn_spec s;
            s.N = 1; s.n_kv = 1000; s.Hkv = 2; s.H = 2 * c.g; s.kt = s.vt = c.t; s.mask = true; s.sinks = l.sinks;
            const auto sparse = [&](attn_node & n) {
                int32_t open = 0;
                for (int64_t pos = 0; pos < n.mask->ne[0]; ++pos) {
                    const bool o = l.open(pos, n.mask->ne[0]);
                    open += o ? 1 : 0;
                    kh::set(n.mask, o ? -0.25f * (float) (pos % 5) : -INFINITY, pos, 0);
                }
                dade_flash_attn_ext_set_n_kv_max(n.out, l.bound > 0 ? l.bound : open);
            };
            const std::string label = std::string(l.name) + ", " + std::to_string(c.g) + " heads, " +
                                      dade_type_name(c.t);
            for (bool portable : { false, true }) {
                dade_ops_force_portable(portable);
                expect_split_bits_of_row_kernel(s, label + (portable ? ", portable" : ""), { 1 }, sparse);
            }
            dade_ops_force_portable(false);
            kh::runner r(64);
            attn_node  n = build(r.ctx, s);
            sparse(n);
            for (int nt : { 2, 3, 8 }) {
                memset(n.out->data, 0xFF, dade_nbytes(n.out));
                const attn::path_counts before = attn::paths_taken();
                EXPECT_TRUE(r.compute(n.out, nt).canary_ok) << label << ", " << nt << " threads";
                EXPECT_EQ(path_of(before, attn::paths_taken()), path::split) << label;
                const diff d = compare(n.out, reference(s, n), k_atol, k_rtol);
                EXPECT_EQ(d.nonfinite, 0u) << label << ", " << nt << " threads";
                EXPECT_LE(d.worst, 0.0) << label << ", " << nt << " threads";
            }
        }
    }
}

// Computes n's node in the portable and the vector forms on 1, 2, 3 and 8
// threads, from an output of NaN each time, expecting path p and a sound
// work buffer, and hands each result to check with its label.
void each_form_and_thread_count(kh::runner & r, attn_node & n, path p, const std::string & name,
                                const std::function<void(const std::string &)> & check) {
    for (bool portable : { false, true }) {
        dade_ops_force_portable(portable);
        for (int nt : { 1, 2, 3, 8 }) {
            const std::string label = name + (portable ? ", portable, " : ", ") + std::to_string(nt) + " threads";
            memset(n.out->data, 0xFF, dade_nbytes(n.out));
            const attn::path_counts before = attn::paths_taken();
            EXPECT_TRUE(r.compute(n.out, nt).canary_ok) << label;
            EXPECT_EQ(path_of(before, attn::paths_taken()), p) << label;
            check(label);
        }
    }
    dade_ops_force_portable(false);
}

// Many query rows under a sparse bound, each row opening its own few
// positions (a block selection per query row): the heads of a row that
// share a key head walk that row's open positions together, and every
// value keeps the row kernel's bits (which holds each head alone, position
// after position) at every thread count in both forms, and the reference's
// values. One, four and twelve heads per key head (twelve: a group of eight
// and one of four), odd row, cache and head lengths, rows that open
// nothing, two sequences, sinks, and ALiBi slopes (heads whose mask values
// differ, walked one by one).
TEST(KernelsAttn, SparseRowsWalkEachRowsOpenPositions) {
    struct rows_case {
        const char *   name;
        int64_t        per_kv; // query heads per key head
        int64_t        N;
        enum dade_type t;
        bool           sinks;
        float          max_bias;
    };
    const rows_case cases[] = {
        { "one head per key head", 1, 37, DADE_TYPE_F16, false, 0.0f },
        { "four heads, 70 rows", 4, 70, DADE_TYPE_F16, false, 0.0f },
        { "twelve heads, f32, sinks", 12, 9, DADE_TYPE_F32, true, 0.0f },
        { "four heads, ALiBi", 4, 13, DADE_TYPE_F16, false, 8.0f },
    };
    for (const rows_case & c : cases) {
        attn_spec s;
        s.N = c.N; s.n_kv = 301; s.DK = s.DV = 68; s.Hkv = 2; s.H = 2 * c.per_kv; s.S = s.Skv = 2;
        s.kt = s.vt = c.t; s.mask = true; s.sinks = c.sinks; s.max_bias = c.max_bias;
        // blocks of 8 positions, about 3 of 37 kept per row, none in every
        // seventh row
        const auto sparse = [&](attn_node & n) {
            for (int64_t r = 0; r < n.mask->ne[1]; ++r) {
                for (int64_t pos = 0; pos < n.mask->ne[0]; ++pos) {
                    const bool o = r % 7 != 3 && (pos / 8 * 5 + r * 3) % 13 < 1;
                    kh::set(n.mask, o ? -0.25f * (float) (pos % 5) : -INFINITY, pos, r);
                }
            }
            dade_flash_attn_ext_set_n_kv_max(n.out, 4 * 8);
        };
        kh::runner r(64);
        attn_node  n = build(r.ctx, s);
        sparse(n);
        kh::run_opts ref;
        ref.use_ref = true;
        r.compute(n.out, 1, ref);
        const std::vector<float> by_row = kh::values(n.out);
        const diff d = compare(n.out, reference(s, n), k_atol, k_rtol);
        EXPECT_EQ(d.nonfinite, 0u) << c.name;
        EXPECT_LE(d.worst, 0.0) << c.name;
        each_form_and_thread_count(r, n, path::row, c.name, [&](const std::string & label) {
            const std::vector<float> got = kh::values(n.out);
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(kh::bits(got[i]), kh::bits(by_row[i])) << label << ", element " << i;
            }
        });
    }
}

// The tiled path under a block selection without a sparse bound: each
// block's products take only the rows of a tile that see one of its
// positions. Each row must keep the bits it has where every row of every
// tile takes part (the same rows beside rows that see every position), at
// every thread count in both forms, and the reference's values. Odd row
// and cache lengths (a last tile of 22 rows, a last block of 13
// positions), selected blocks of 16 positions that straddle the 64-position
// blocks, rows that see nothing, four heads per key head, two sequences,
// sinks and f16 and f32 caches.
TEST(KernelsAttn, TiledBlocksTakeOnlyTheRowsThatSeeThem) {
    struct tiled_case {
        const char *   name;
        enum dade_type t;
        bool           sinks;
    };
    for (const tiled_case & c : { tiled_case{ "f16", DADE_TYPE_F16, false },
                                  tiled_case{ "f32, sinks", DADE_TYPE_F32, true } }) {
        attn_spec s;
        s.N = 150; s.n_kv = 333; s.DK = s.DV = 72; s.Hkv = 1; s.H = 4; s.S = s.Skv = 2;
        s.kt = s.vt = c.t; s.mask = true; s.sinks = c.sinks;
        // about 3 of 21 blocks of 16 kept per row, none in every ninth
        // row; with `dense_odd` the odd rows see every position instead
        const auto select = [](attn_node & n, bool dense_odd) {
            for (int64_t r = 0; r < n.mask->ne[1]; ++r) {
                for (int64_t pos = 0; pos < n.mask->ne[0]; ++pos) {
                    const bool o = (dense_odd && r % 2 == 1) ||
                                   (r % 9 != 4 && (pos / 16 * 5 + r * 3) % 17 < 3);
                    kh::set(n.mask, o ? -0.25f * (float) (pos % 5) : -INFINITY, pos, r);
                }
            }
        };
        kh::runner r_every(64);
        attn_node  every = build(r_every.ctx, s);
        select(every, true);
        r_every.compute(every.out, 1);
        const std::vector<float> all_rows = kh::values(every.out);
        kh::runner r(64);
        attn_node  n = build(r.ctx, s);
        select(n, false);
        const std::vector<double> ref = reference(s, n);
        const int64_t             DV  = s.DV;
        each_form_and_thread_count(r, n, path::tiled, c.name, [&](const std::string & label) {
            const diff d = compare(n.out, ref, k_atol, k_rtol);
            EXPECT_EQ(d.nonfinite, 0u) << label;
            EXPECT_LE(d.worst, 0.0) << label;
            // dst [DV, H, N, S]: the even rows' values
            const std::vector<float> got = kh::values(n.out);
            for (size_t i = 0; i < got.size(); ++i) {
                const int64_t row = (int64_t) i / (DV * s.H) % s.N;
                if (row % 2 == 0) {
                    ASSERT_EQ(kh::bits(got[i]), kh::bits(all_rows[i])) << label << ", element " << i;
                }
            }
        });
    }
}

// The node computed on nt threads over an output filled with NaNs first:
// through the tiled path, inside the work buffer and within the
// reference's tolerance; its values.
std::vector<float> tiled_values(kh::runner & r, attn_node & n, int nt, const std::vector<double> & ref,
                                const std::string & label) {
    memset(n.out->data, 0xFF, dade_nbytes(n.out));
    const attn::path_counts before = attn::paths_taken();
    EXPECT_TRUE(r.compute(n.out, nt).canary_ok) << label;
    EXPECT_EQ(path_of(before, attn::paths_taken()), path::tiled) << label;
    const diff d = compare(n.out, ref, k_atol, k_rtol);
    EXPECT_EQ(d.nonfinite, 0u) << label;
    EXPECT_LE(d.worst, 0.0) << label;
    return kh::values(n.out);
}

// Without a mask the tiled path takes two query tiles of a head through
// the cache together; with one (here all zero, which changes no score)
// each tile goes alone. Every row must get the same bits either way, in
// both forms and at every thread count (whose ranges pair the tiles
// differently or leave them alone), and the reference's values. Three
// whole tiles and a last one of 22 rows, a cache that ends in a short
// block, two sequences, narrow rows with short last vectors, sinks, and
// f16 and f32 caches.
TEST(KernelsAttn, QueryTilesTakenTogetherKeepEachTilesBits) {
    struct tiles_case {
        const char *   name;
        enum dade_type t;
        int64_t        D;
        bool           sinks;
    };
    for (const tiles_case & c : { tiles_case{ "f16", DADE_TYPE_F16, 128, false },
                                  tiles_case{ "f32, narrow, sinks", DADE_TYPE_F32, 72, true } }) {
        attn_spec s;
        s.N = 3 * 64 + 22; s.n_kv = 333; s.DK = s.DV = c.D; s.H = s.Hkv = 3; s.S = s.Skv = 2;
        s.kt = s.vt = c.t; s.sinks = c.sinks;
        attn_spec masked = s;
        masked.mask      = true;
        kh::runner r_alone(64);
        attn_node  alone = build(r_alone.ctx, masked);
        kh::for_each_index(alone.mask, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            kh::set(alone.mask, 0.0f, i0, i1, i2, i3);
        });
        std::vector<float> by_tile[2];
        for (bool portable : { false, true }) {
            dade_ops_force_portable(portable);
            r_alone.compute(alone.out, 1);
            by_tile[portable] = kh::values(alone.out);
        }
        dade_ops_force_portable(false);
        kh::runner                r(64);
        attn_node                 n   = build(r.ctx, s);
        const std::vector<double> ref = reference(s, n);
        for (bool portable : { false, true }) {
            dade_ops_force_portable(portable);
            for (int nt : { 1, 2, 3, 8 }) {
                const std::string label = std::string(c.name) + (portable ? ", portable, " : ", ") +
                                          std::to_string(nt) + " threads";
                const std::vector<float> got = tiled_values(r, n, nt, ref, label);
                for (size_t i = 0; i < got.size(); ++i) {
                    ASSERT_EQ(kh::bits(got[i]), kh::bits(by_tile[portable][i])) << label << ", element " << i;
                }
            }
        }
        dade_ops_force_portable(false);
    }
}

// A causal prompt through the tiled path, SmolLM2-135M's attention (nine
// query heads over three key heads, rows of 64): in the AVX-512 and AVX2
// forms each block's scaling, mask, dead columns and soft-max steps run in
// one pass over a row, in the portable form as routines one after
// another; every form must store the same bits, on one thread and on
// three, and the reference's values. Two whole query tiles and one of 40
// rows; a cache as long as the prompt and one 37 positions longer whose
// last block is short (dead columns beside the mask), f16 and f32.
TEST(KernelsAttn, CausalTiledPromptKeepsItsBitsInEveryForm) {
    struct prompt_case {
        const char *   name;
        enum dade_type t;
        int64_t        n_kv;
    };
    for (const prompt_case & c : { prompt_case{ "f16", DADE_TYPE_F16, 168 },
                                   prompt_case{ "f32, longer cache", DADE_TYPE_F32, 205 } }) {
        attn_spec s;
        s.N = 2 * 64 + 40; s.n_kv = c.n_kv; s.H = 9; s.Hkv = 3; s.mask = true; s.causal = true;
        s.kt = s.vt = c.t;
        kh::runner                r(64);
        attn_node                 n   = build(r.ctx, s);
        const std::vector<double> ref = reference(s, n);
        std::vector<float>        first;
        const struct {
            const char * name;
            bool         avx2, portable;
        } forms[] = { { "best", false, false }, { "AVX2", true, false }, { "portable", false, true } };
        for (const auto & f : forms) {
            attn::limit_to_avx2(f.avx2);
            dade_ops_force_portable(f.portable);
            for (int nt : { 1, 3 }) {
                const std::string label = std::string(c.name) + ", " + f.name + ", " + std::to_string(nt) + " threads";
                const std::vector<float> got = tiled_values(r, n, nt, ref, label);
                if (first.empty()) {
                    first = got;
                }
                for (size_t i = 0; i < got.size(); ++i) {
                    ASSERT_EQ(kh::bits(got[i]), kh::bits(first[i])) << label << ", element " << i;
                }
            }
        }
        attn::limit_to_avx2(false);
        dade_ops_force_portable(false);
    }
}

// Under a sparse bound, many rows whose open positions fill whole blocks of
// 64 take the tiled path, and rows that open short runs spread over many
// blocks walk their own positions (the row kernel's count); both give the
// reference's values.
TEST(KernelsAttn, SparseBoundTakesTilesWhereRowsKeepWholeBlocks) {
    struct layout_case {
        const char * name;
        int64_t      run; // open positions per kept run
        path         expect;
    };
    for (const layout_case & l : { layout_case{ "blocks of 64", 64, path::tiled },
                                   layout_case{ "runs of 8", 8, path::row } }) {
        attn_spec s;
        s.N = 80; s.n_kv = 700; s.Hkv = 1; s.H = 4; s.mask = true;
        kh::runner r(64);
        attn_node  n = build(r.ctx, s);
        // about 2 of 11 runs kept per row (of 87 runs of 8)
        for (int64_t row = 0; row < n.mask->ne[1]; ++row) {
            for (int64_t pos = 0; pos < n.mask->ne[0]; ++pos) {
                const int64_t run  = pos / l.run;
                const bool    open = (run * 7 + row * 3) % (l.run == 64 ? 5 : 40) == 0;
                kh::set(n.mask, open ? -0.25f * (float) (pos % 5) : -INFINITY, pos, row);
            }
        }
        dade_flash_attn_ext_set_n_kv_max(n.out, 3 * 64);
        const attn::path_counts before = attn::paths_taken();
        EXPECT_TRUE(r.compute(n.out, 3).canary_ok) << l.name;
        EXPECT_EQ(path_of(before, attn::paths_taken()), l.expect) << l.name;
        const diff d = compare(n.out, reference(s, n), k_atol, k_rtol);
        EXPECT_EQ(d.nonfinite, 0u) << l.name;
        EXPECT_LE(d.worst, 0.0) << l.name;
    }
}

// Value rows longer than the kernel's block buffer, through the key split
// and the row kernel.
TEST(KernelsAttn, LongValueRows) {
    for (int64_t n_kv : { 40, 520 }) {
        attn_spec s;
        s.N = 1; s.n_kv = n_kv; s.H = 2; s.Hkv = 1; s.DK = 16; s.DV = 8200; s.mask = true;
        kh::runner r(256);
        attn_node  n = build(r.ctx, s);
        EXPECT_TRUE(r.compute(n.out, 3).canary_ok);
        EXPECT_LE(compare(n.out, reference(s, n), k_atol, k_rtol).worst, 0.0) << n_kv;
    }
}

// The executor computes the key split as one unit with its chunk counter
// preset, the harness's own threads set the counter inside the kernel: the
// same bits at every thread count, and the abort callback is still asked
// once per node.
bool count_calls(void * data) {
    ++*(int *) data;
    return false;
}

TEST(KernelsAttn, KeySplitThroughTheExecutorEqualsOwnThreads) {
    attn_spec s;
    s.N = 1; s.n_kv = 700; s.H = 4; s.Hkv = 2; s.mask = true;
    for (int nt : { 2, 3, 8 }) {
        kh::runner r(64);
        attn_node  n = build(r.ctx, s);
        r.compute(n.out, nt);
        const std::vector<float> own = kh::values(n.out);
        kh::run_opts g;
        g.through_graph = true;
        const attn::path_counts before = attn::paths_taken();
        r.compute(n.out, nt, g);
        EXPECT_EQ(path_of(before, attn::paths_taken()), path::split);
        const std::vector<float> executor = kh::values(n.out);
        ASSERT_EQ(executor.size(), own.size());
        for (size_t i = 0; i < executor.size(); ++i) {
            ASSERT_EQ(kh::bits(executor[i]), kh::bits(own[i])) << nt << " threads, element " << i;
        }
        dade_cgraph * gf = dade_new_graph(r.ctx);
        dade_build_forward_expand(gf, n.out);
        dade_threadpool_params tpp  = dade_threadpool_params_default(nt);
        dade_threadpool *      pool = dade_threadpool_new(&tpp);
        dade_cplan plan = dade_graph_plan(gf, nt, pool);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data           = work.data();
        int calls                = 0;
        plan.abort_callback      = count_calls;
        plan.abort_callback_data = &calls;
        ASSERT_EQ(dade_graph_compute(gf, &plan), DADE_STATUS_SUCCESS);
        int computed = 0;
        for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
            const enum dade_op op = dade_graph_node(gf, i)->op;
            computed += op != DADE_OP_RESHAPE && op != DADE_OP_VIEW && op != DADE_OP_PERMUTE &&
                        op != DADE_OP_TRANSPOSE;
        }
        EXPECT_EQ(calls, computed) << nt << " threads";
        dade_threadpool_free(pool);
    }
}

// The key split's tasks need not run at once: a task that finds units still
// in the others' hands waits a short while for them, and the task that
// finishes the last unit merges every range's records without waiting for
// tasks that have not started (their threads may be busy elsewhere). Here
// the tasks run one after another on this thread, in several orders, with
// the chunk counter preset as the executor presets it: the first task run
// computes every unit and merges, and the tasks after it find nothing left
// and leave the output alone. Every order gives the bits of the threads (the
// merge order is the ranges', not the finishing order). 45 tasks over 512
// positions leave the last two ranges empty. With two head groups per task,
// or one, each group is one unit over every position, normalised by its own
// task: with one, the first task run takes every task's unit.
TEST(KernelsAttn, KeySplitMergesInTheTaskThatFinishesTheLastUnit) {
    struct order_case {
        const char *     name;
        int64_t          n_kv;
        std::vector<int> order;
        int64_t          H = 6, Hkv = 2;
    };
    std::vector<int> down45(45);
    for (int i = 0; i < 45; ++i) {
        down45[(size_t) i] = 44 - i;
    }
    const order_case cases[] = {
        { "in order", 700, { 0, 1, 2, 3, 4 } },
        { "backwards", 700, { 4, 3, 2, 1, 0 } },
        { "shuffled", 700, { 2, 4, 0, 3, 1 } },
        { "empty ranges last", 512, down45 },
        { "whole head groups", 700, { 1, 0 }, 8, 4 },
        { "one head group a task", 700, { 2, 0, 3, 1 }, 8, 4 },
        // the 1.1B model's 32 heads over 4 key/value heads on 15 tasks: 32
        // heads merged two a take, the next take's records requested first
        { "groups of eight, 15 tasks", 640, { 7, 14, 0, 3, 11, 1, 9, 5, 13, 2, 8, 12, 4, 10, 6 }, 32, 4 },
    };
    for (const order_case & c : cases) {
        attn_spec s;
        s.N = 1; s.n_kv = c.n_kv; s.H = c.H; s.Hkv = c.Hkv; s.mask = true; s.sinks = true;
        const int  nt = (int) c.order.size();
        kh::runner r(64);
        attn_node  n = build(r.ctx, s);
        r.compute(n.out, nt);
        const std::vector<uint8_t> threads = kh::bytes(n.out);

        one_by_one tasks(r.ctx, n.out, nt);
        memset(n.out->data, 0xFF, dade_nbytes(n.out));
        const attn::path_counts before = attn::paths_taken();
        for (size_t k = 0; k < c.order.size(); ++k) {
            tasks.run(c.order[k]);
            EXPECT_TRUE(kh::bytes(n.out) == threads) << c.name << ": output after task " << c.order[k] << ", run "
                                                     << k + 1 << " of " << c.order.size();
        }
        EXPECT_EQ(path_of(before, attn::paths_taken()), path::split) << c.name;
    }
}

// Very many heads over very many short ranges: the units the tasks hand
// out take two head groups each (512 ranges of one position times 128
// heads is more units than the chunk counter's share for them). Here one
// task computes every unit and the last of 512 merges; every head and
// range must be computed once.
TEST(KernelsAttn, KeySplitUnitsOfSeveralGroups) {
    attn_spec s;
    s.N = 1; s.n_kv = 512; s.H = 128; s.Hkv = 128; s.DK = 16; s.DV = 16; s.mask = true; s.sinks = true;
    const int  nt = 512;
    kh::runner r(64);
    attn_node  n = build(r.ctx, s);
    one_by_one              tasks(r.ctx, n.out, nt);
    const attn::path_counts before = attn::paths_taken();
    for (int t = 0; t < nt; ++t) {
        tasks.run(t);
    }
    EXPECT_EQ(path_of(before, attn::paths_taken()), path::split);
    EXPECT_LE(compare(n.out, reference(s, n), k_atol, k_rtol).worst, 0.0);
}

// Several decoded rows (a draft's verification) take one range: each head
// group is a unit over every position, normalised by its own task, and
// every head's row must be the row kernel's bits at every thread count,
// with every row written (the output is filled with NaN first), where a
// single row is cut into the ranges of the thread count, whose records
// folded in range order it must give. Lone heads, groups of four f32 and
// groups of five, whose units fill the tasks or not.
TEST(KernelsAttn, KeySplitGivesSeveralRowsTheRowKernelsBits) {
    struct rows_case {
        const char * name;
        int64_t H, Hkv;
        enum dade_type t;
    };
    for (const rows_case & c : { rows_case{ "lone heads f16", 16, 16, DADE_TYPE_F16 },
                                 rows_case{ "groups of four f32", 16, 4, DADE_TYPE_F32 },
                                 rows_case{ "three groups of five", 15, 3, DADE_TYPE_F16 } }) {
        attn_spec s;
        s.N = 3; s.n_kv = 600; s.H = c.H; s.Hkv = c.Hkv; s.DK = s.DV = 32; s.mask = true; s.masked_frac = 0.2f;
        s.sinks = true; s.kt = s.vt = c.t; s.causal = true;
        expect_split_bits_of_row_kernel(s, c.name, { 1, 2, 3, 4, 8, 9, 16 });
        s.N = 1; s.causal = false;
        for (int nt : { 2, 3, 9 }) {
            kh::runner r(64);
            attn_node  n      = build(r.ctx, s);
            const std::vector<float> ranges = split_by_ranges(n.out, nt);
            EXPECT_TRUE(r.compute(n.out, nt).canary_ok);
            EXPECT_TRUE(same_bits(n.out, ranges)) << c.name << ", " << nt << " threads: not the ranges' bits";
            EXPECT_LE(compare(n.out, reference(s, n), k_atol, k_rtol).worst, 0.0) << c.name << ", " << nt;
        }
    }
}

// A model's cache holds every key/value head of a position in one row (one
// head's row is DK values every Hkv * DK), and there the key split walks
// the head groups of a range side by side, a block of positions of each in
// turn, so that the cache's rows are read whole and in order. Only the
// order across the groups changes: at every thread count each head must get
// the bits of the same node over a cache laid out head by head, which
// walks one group after the other, and those of its ranges' records folded
// in range order (split_by_ranges), however the units cut the groups, and
// every result lies close to the reference, at 1 to 8 threads, 15 and 16. Groups
// of eight heads, of eight and four, of eight and one (whose blocks differ
// in length), of three and of five (as many groups as 3 and 4 threads),
// ten groups of two (a band of eight, then one of two whose first two
// steps the band before requests when it asks two steps ahead), twelve
// lone heads (more groups than one task walks side by side, whose blocks
// walked side by side are longer than those of a head alone), GPT-2's
// twelve lone heads over 577 positions (a last block of one), lone heads
// walked as one over whole cache rows in bands of up to sixteen (twenty
// heads of 80 with
// sinks: two bands, value rows of four vectors and one; sixteen of 128 in
// f32; 33 in three bands; thirteen of 64, whose last four heads are a
// quad of one, and ten of 64 in f32 with sinks, a quad of two, both in the
// forms compiled for rows of 64 that lie one after the other), a range of
// less than one block (16 threads),
// f32 rows with sinks, and a sparse mask whose open positions are
// gathered; in the AVX-512, AVX2 and portable forms, whose blocks are of
// other lengths.
TEST(KernelsAttn, KeySplitOverAModelsCacheRowsKeepsEachHeadsBits) {
    struct model_case {
        const char *   name;
        int64_t        H, Hkv, n_kv;
        enum dade_type t;
        bool           sinks;
        int32_t        kv_max; // > 0: a top-k bound, with a sparse mask
        int64_t        D = 64; // head size of keys and values
    };
    for (const model_case & c : { model_case{ "groups of eight", 32, 4, 768, DADE_TYPE_F16, false, 0 },
                                  model_case{ "groups of three", 9, 3, 555, DADE_TYPE_F16, true, 0 },
                                  model_case{ "groups of five", 20, 4, 1031, DADE_TYPE_F16, false, 0 },
                                  model_case{ "eight lone heads f32", 8, 8, 613, DADE_TYPE_F32, false, 0 },
                                  model_case{ "groups of eight and four", 24, 2, 900, DADE_TYPE_F16, true, 0 },
                                  model_case{ "groups of eight and one", 18, 2, 640, DADE_TYPE_F16, false, 0 },
                                  model_case{ "ten groups of two", 20, 10, 650, DADE_TYPE_F16, true, 0 },
                                  model_case{ "lone heads", 12, 12, 700, DADE_TYPE_F16, false, 0 },
                                  model_case{ "GPT-2's lone heads", 12, 12, 577, DADE_TYPE_F16, false, 0 },
                                  model_case{ "thirteen lone heads, a last quad of one", 13, 13, 611, DADE_TYPE_F16, false, 0 },
                                  model_case{ "ten lone heads of 64 f32, a last quad of two", 10, 10, 545, DADE_TYPE_F32, true, 0 },
                                  model_case{ "twenty lone heads of 80 with sinks", 20, 20, 600, DADE_TYPE_F16, true, 0, 80 },
                                  model_case{ "sixteen lone heads of 128 f32", 16, 16, 530, DADE_TYPE_F32, false, 0, 128 },
                                  model_case{ "33 lone heads", 33, 33, 520, DADE_TYPE_F16, false, 0 },
                                  model_case{ "f32 with sinks", 16, 2, 600, DADE_TYPE_F32, true, 0 },
                                  model_case{ "groups of six of 80 with sinks", 12, 2, 611, DADE_TYPE_F16, true, 0, 80 },
                                  model_case{ "sparse mask", 16, 4, 2048, DADE_TYPE_F16, false, 300 } }) {
        for (const isa_form & f : forms()) {
            form_scope        hold(f);
            const std::string name = std::string(c.name) + ", " + f.name;
            attn_spec s;
            s.N = 1; s.n_kv = c.n_kv; s.H = c.H; s.Hkv = c.Hkv; s.DK = s.DV = c.D; s.kt = s.vt = c.t;
            s.mask = true; s.masked_frac = c.kv_max > 0 ? 0.9f : 0.2f; s.sinks = c.sinks;
            kh::runner r(64), rm(64);
            attn_node  heads = build(r.ctx, s);
            attn_node  same  = build(rm.ctx, s);
            // the same keys and values in rows of every head, keys and values
            // apart as a model's two caches
            dade_tensor * k     = model_rows(rm.ctx, same.k);
            dade_tensor * v     = model_rows(rm.ctx, same.v);
            dade_tensor * model = dade_flash_attn_ext(rm.ctx, same.q, k, v, same.mask, s.scale, 0.0f, 0.0f);
            if (c.sinks) {
                dade_flash_attn_ext_add_sinks(model, same.sinks);
            }
            if (c.kv_max > 0) {
                dade_flash_attn_ext_set_n_kv_max(heads.out, c.kv_max);
                dade_flash_attn_ext_set_n_kv_max(model, c.kv_max);
            }
            for (int nt : { 1, 2, 3, 4, 5, 6, 7, 8, 15, 16 }) {
                r.compute(heads.out, nt);
                const std::vector<float> ranges = split_by_ranges(model, nt);
                memset(model->data, 0xFF, dade_nbytes(model));
                const attn::path_counts before = attn::paths_taken();
                EXPECT_TRUE(rm.compute(model, nt).canary_ok) << name << ", " << nt << " threads";
                EXPECT_EQ(path_of(before, attn::paths_taken()), path::split) << name << ", " << nt << " threads";
                EXPECT_TRUE(kh::bytes(model) == kh::bytes(heads.out)) << name << ", " << nt << " threads";
                const std::vector<float> got = kh::values(model);
                for (size_t i = 0; i < got.size(); ++i) {
                    ASSERT_EQ(kh::bits(got[i]), kh::bits(ranges[i]))
                        << name << ", " << nt << " threads, element " << i << ": not the ranges' bits";
                }
                EXPECT_LE(compare(model, reference(s, heads), k_atol, k_rtol).worst, 0.0)
                    << name << ", " << nt << " threads";
            }
        }
    }
}

// A copy of t's keys or values in a view of n_pad positions: t's rows
// first, other values after.
dade_tensor * padded_rows(dade_context * ctx, const dade_tensor * t, int64_t n_pad, uint32_t seed) {
    dade_tensor * p = dade_new_tensor_3d(ctx, t->type, t->ne[0], n_pad, t->ne[2]);
    fill_any(p, seed);
    for (int64_t h = 0; h < t->ne[2]; ++h) {
        for (int64_t i = 0; i < t->ne[1]; ++i) {
            memcpy((char *) p->data + i * p->nb[1] + h * p->nb[2], (const char *) t->data + i * t->nb[1] + h * t->nb[2],
                   t->nb[1]);
        }
    }
    return p;
}

// A mask of n_pad positions opening the first n_open as m does, every
// plane of m.
dade_tensor * padded_mask(dade_context * ctx, const dade_tensor * m, int64_t n_open, int64_t n_pad) {
    dade_tensor * mask = dade_new_tensor_4d(ctx, DADE_TYPE_F16, n_pad, 1, m->ne[2], 1);
    for (int64_t h = 0; h < m->ne[2]; ++h) {
        for (int64_t i = 0; i < n_pad; ++i) {
            kh::set(mask, i < n_open ? kh::get(m, i, 0, h, 0) : -INFINITY, i, 0, h, 0);
        }
    }
    return mask;
}

// A model's cache view is padded past the cells written, with the mask
// closing the padding for every head. The key split's ranges cut the whole
// view, padding and all: the padded node must give its ranges' records
// folded in range order (split_by_ranges) at every thread count, although
// the ranges past the last open position are not computed and the one that
// holds it stops there; cut from the open positions alone, the ranges
// would differ and so would the merge. Shared and per-head masks (the open
// ends of the heads' rows differ: the farthest one counts), f32 rows with
// sinks, a mask that closes every position, and GPT-2's twelve lone heads
// in a model's cache rows with sinks, whose units are every head over one
// range (on 7 and 16 threads fewer ranges hold open positions than there
// are tasks).
TEST(KernelsAttn, KeySplitOverAPaddedCacheCutsTheWholeView) {
    struct pad_case {
        const char *   name;
        int64_t        H, Hkv, n_open, n_pad, planes;
        enum dade_type t;
        bool           sinks;
        float          masked_frac;
        bool           model = false; // keys and values in a model's cache rows
    };
    for (const pad_case & c : { pad_case{ "groups of eight", 32, 4, 600, 768, 1, DADE_TYPE_F16, false, 0.0f },
                                pad_case{ "lone heads, per-head mask", 6, 6, 530, 1024, 6, DADE_TYPE_F16, false, 0.3f },
                                pad_case{ "f32 with sinks", 8, 2, 700, 900, 1, DADE_TYPE_F32, true, 0.2f },
                                pad_case{ "every position closed", 8, 2, 520, 640, 1, DADE_TYPE_F16, true, 1.0f },
                                pad_case{ "GPT-2's lone heads in a model's rows", 12, 12, 600, 1024, 1, DADE_TYPE_F16, true,
                                          0.2f, true } }) {
        attn_spec s;
        s.N           = 1;
        s.n_kv        = c.n_open;
        s.H           = c.H;
        s.Hkv         = c.Hkv;
        s.kt = s.vt   = c.t;
        s.mask        = true;
        s.mask_planes = c.planes;
        s.masked_frac = c.masked_frac;
        s.sinks       = c.sinks;
        kh::runner r(64), rp(64);
        attn_node  open = build(r.ctx, s);
        attn_node  same = build(rp.ctx, s);
        // the padded cache: the open node's rows first, other values after
        dade_tensor * k    = padded_rows(rp.ctx, same.k, c.n_pad, 11);
        dade_tensor * v    = padded_rows(rp.ctx, same.v, c.n_pad, 12);
        if (c.model) {
            k = model_rows(rp.ctx, k);
            v = model_rows(rp.ctx, v);
        }
        dade_tensor * mask = padded_mask(rp.ctx, same.mask, c.n_open, c.n_pad);
        if (c.planes > 1) {
            // the first head's row closes its last open positions as well
            for (int64_t i = c.n_open - 40; i < c.n_open; ++i) {
                kh::set(open.mask, -INFINITY, i, 0, 0, 0);
                kh::set(mask, -INFINITY, i, 0, 0, 0);
            }
        }
        dade_tensor * pad = dade_flash_attn_ext(rp.ctx, same.q, k, v, mask, s.scale, 0.0f, 0.0f);
        if (c.sinks) {
            dade_flash_attn_ext_add_sinks(pad, same.sinks);
        }
        for (int nt : { 1, 2, 3, 4, 7, 16 }) {
            const std::vector<float> ranges = split_by_ranges(pad, nt);
            const attn::path_counts  before = attn::paths_taken();
            EXPECT_TRUE(rp.compute(pad, nt).canary_ok) << c.name << ", " << nt << " threads";
            EXPECT_EQ(path_of(before, attn::paths_taken()), path::split) << c.name << ", " << nt << " threads";
            EXPECT_TRUE(same_bits(pad, ranges)) << c.name << ", " << nt << " threads";
            // the padded node's rows are the open node's values
            EXPECT_LE(compare(pad, reference(s, open), k_atol, k_rtol).worst, 0.0) << c.name << ", " << nt;
        }
    }
}

// GPT-2's padded decode view (twelve lone heads of 64 in a model's rows, 768
// positions, n_open of them open) with a sink.
struct gpt2_view {
    attn_spec     s;
    attn_node     same;
    dade_tensor * pad = nullptr;
};

gpt2_view gpt2_decode_view(dade_context * ctx, int64_t n_open, int64_t n_pad = 768) {
    gpt2_view g;
    g.s.N = 1; g.s.n_kv = n_open; g.s.H = g.s.Hkv = 12; g.s.DK = g.s.DV = 64; g.s.kt = g.s.vt = DADE_TYPE_F16;
    g.s.mask = true; g.s.masked_frac = 0.2f; g.s.sinks = true;
    g.same           = build(ctx, g.s);
    dade_tensor * k  = model_rows(ctx, padded_rows(ctx, g.same.k, n_pad, 21));
    dade_tensor * v  = model_rows(ctx, padded_rows(ctx, g.same.v, n_pad, 22));
    g.pad = dade_flash_attn_ext(ctx, g.same.q, k, v, padded_mask(ctx, g.same.mask, n_open, n_pad), g.s.scale, 0.0f,
                                0.0f);
    dade_flash_attn_ext_add_sinks(g.pad, g.same.sinks);
    return g;
}

// GPT-2's decode at 4 threads: twelve lone heads of 64 in a model's rows
// over a view of 768 positions, of which 520 (ranges of 192, 192 and 136)
// or 600 (192, 192, 192 and 24) are open, so one task has no range or a
// short one and makes key products of the others' last blocks, which their
// tasks take. Every compute gives the ranges' records folded in range
// order, bit for bit, in every form, and on four processors or more some
// blocks are handed over within the repetitions.
TEST(KernelsAttn, KeySplitHandsKeyProductsOverWithTheRangesBits) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const bool four = sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 4;
    for (const int64_t n_open : { 520, 600 }) {
        for (const isa_form & f : forms()) {
            form_scope        hold(f);
            const std::string name = std::to_string(n_open) + " open, " + f.name;
            kh::runner        r(64);
            const gpt2_view   g    = gpt2_decode_view(r.ctx, n_open);
            dade_tensor *     pad  = g.pad;
            const std::vector<float> ranges = split_by_ranges(pad, 4);
            const attn::path_counts  before = attn::paths_taken();
            for (int i = 0; i < 30; ++i) {
                memset(pad->data, 0xFF, dade_nbytes(pad));
                EXPECT_TRUE(r.compute(pad, 4).canary_ok) << name;
                ASSERT_TRUE(same_bits(pad, ranges)) << name << ", compute " << i;
            }
            const attn::path_counts after = attn::paths_taken();
            EXPECT_EQ(after.split_nodes, before.split_nodes + 30) << name;
            if (four && !f.portable) {
                EXPECT_GT(after.handed_blocks, before.handed_blocks) << name << ": no block handed over";
            }
            EXPECT_LE(compare(pad, reference(g.s, g.same), k_atol, k_rtol).worst, 0.0) << name;
        }
    }
}

// The key rows a thread asks for while it waits for a decode's attention
// (dade_flash_attn_share_head), against the ranges cut by hand: the thread
// of place p starts on range p of ceil(768 / nth) positions, and asks for
// the key rows of its first 64 positions (or up to the last open one),
// every head's, from the range's first byte; a place whose range holds no
// open position asks for the block a helper makes first, the middle block
// of the first range (blocks of 32). Every byte lies inside the key view.
// Nodes that take other roads, places or thread counts that have no claim,
// and the portable form (whose lone heads walk as groups), ask for nothing.
TEST(KernelsAttn, KeySplitPlacesAskForTheirRangesFirstKeys) {
    struct {
        const char * name;
        int64_t      n_open;
        int          nth, place;
        int64_t      p0, p1; // positions asked for; p0 == p1: none
    } table[] = {
        { "4 threads, range 0", 520, 4, 0, 0, 64 },
        { "4 threads, range 2", 520, 4, 2, 384, 448 },
        { "4 threads, a place past the open ranges", 520, 4, 3, 96, 128 },
        { "4 threads, a short last range", 600, 4, 3, 576, 600 },
        { "3 threads, range 2", 600, 3, 2, 512, 576 },
        { "2 threads, range 1", 520, 2, 1, 384, 448 },
        { "one range open", 150, 4, 0, 0, 0 },
        { "one thread", 520, 1, 0, 0, 0 },
        { "more threads than shares", 520, 5, 0, 0, 0 },
        { "a place past the tasks", 520, 4, 4, 0, 0 },
        { "no place", 520, 4, -1, 0, 0 },
    };
    for (const isa_form & f : forms()) {
        for (const auto & c : table) {
            form_scope                 hold(f);
            SCOPED_TRACE(std::string(c.name) + ", " + f.name);
            kh::runner                 r(64);
            const gpt2_view            g = gpt2_decode_view(r.ctx, std::max<int64_t>(c.n_open, 512));
            if (c.n_open < 512) {
                // the same view with the mask closing all but the first n_open
                for (int64_t i = c.n_open; i < 768; ++i) {
                    kh::set(g.pad->src[3], -INFINITY, i, 0, 0, 0);
                }
            }
            const struct dade_tensor * k     = g.pad->src[1];
            const char *               from  = nullptr;
            size_t                     bytes = 0;
            const bool                 asks  = dade_flash_attn_share_head(g.pad, c.nth, c.place, &from, &bytes);
            ASSERT_EQ(asks, c.p1 > c.p0 && !f.portable);
            if (!asks) {
                continue;
            }
            EXPECT_TRUE(dade_flash_attn_reads_ahead(g.pad, c.nth));
            EXPECT_EQ(from, (const char *) k->data + c.p0 * k->nb[1]);
            // the last position's twelve heads of 64 f16 values
            EXPECT_EQ(bytes, (size_t) ((c.p1 - c.p0 - 1) * k->nb[1] + 11 * k->nb[2] + 128));
            EXPECT_LE(from + bytes, (const char *) k->data + (k->ne[1] - 1) * k->nb[1] + 12 * 128);
        }
    }
    // other nodes: grouped heads (the 1.1B model's 32 over 4), fewer than
    // eight lone heads, a cache laid out head by head, fewer than 512
    // positions
    const auto other = [&](int64_t H, int64_t Hkv, bool model, int64_t n_kv) {
        kh::runner r(64);
        attn_spec  s;
        s.N = 1; s.n_kv = n_kv; s.H = H; s.Hkv = Hkv; s.mask = true;
        const attn_node n = build(r.ctx, s);
        dade_tensor *   k = model ? model_rows(r.ctx, n.k) : n.k;
        dade_tensor *   v = model ? model_rows(r.ctx, n.v) : n.v;
        dade_tensor *   o = dade_flash_attn_ext(r.ctx, n.q, k, v, n.mask, s.scale, 0.0f, 0.0f);
        const char *    from = nullptr;
        size_t          bytes = 0;
        return dade_flash_attn_reads_ahead(o, 4) || dade_flash_attn_share_head(o, 4, 0, &from, &bytes);
    };
    EXPECT_FALSE(other(32, 4, true, 768)) << "grouped heads";
    EXPECT_FALSE(other(6, 6, true, 768)) << "six lone heads";
    EXPECT_FALSE(other(12, 12, false, 768)) << "heads laid out one after the other";
    EXPECT_FALSE(other(12, 12, true, 448)) << "448 positions";
}

// A task that cannot stop a thread: copies its row and, on its one task,
// sleeps, so that the other threads of the pool fall asleep waiting for the
// unit after it and come to it late.
void sleep_then_copy(dade_tensor * dst, const dade_tensor * src, int ith, int nth, void *) {
    (void) ith;
    (void) nth;
    memcpy(dst->data, src->data, dade_nbytes(src));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
}

// GPT-2's decode attention through the executor on 2 to 4 threads, where
// each task first claims the range of its thread's place and the others
// go to the counter: every compute gives the ranges' records folded in
// range order, bit for bit, also when the threads come to the node one by
// one (a one-task node before it sleeps, and the thread that ran it opens
// the attention while the others wake), so that the first task takes
// ranges of places whose threads have not come yet and a late thread
// finds its own taken.
TEST(KernelsAttn, KeySplitRangesClaimedByPlaceKeepTheRangesBits) {
    for (const int64_t n_open : { 520, 600 }) {
        for (const bool late : { false, true }) {
            kh::runner                      r(64);
            gpt2_view                       g = gpt2_decode_view(r.ctx, n_open);
            std::vector<std::vector<float>> ranges;
            for (int nt : { 2, 3, 4 }) {
                ranges.push_back(split_by_ranges(g.pad, nt));
            }
            if (late) {
                g.pad->src[0] = dade_map_custom1(r.ctx, g.pad->src[0], sleep_then_copy, 1, nullptr);
            }
            kh::run_opts o;
            o.through_graph = true;
            for (int nt : { 2, 3, 4 }) {
                const std::string name = std::to_string(n_open) + " open, " + std::to_string(nt) + " threads" +
                                         (late ? ", late threads" : "");
                for (int i = 0; i < (late ? 6 : 30); ++i) {
                    memset(g.pad->data, 0xFF, dade_nbytes(g.pad));
                    EXPECT_TRUE(r.compute(g.pad, nt, o).canary_ok) << name;
                    ASSERT_TRUE(same_bits(g.pad, ranges[(size_t) (nt - 2)])) << name << ", compute " << i;
                }
            }
        }
    }
}

// The same node computed outside the executor by four threads that call
// the kernel with the chunk counter preset, as a benchmark's team does,
// with every claim count left taken as another node would leave it: the
// tasks have no places, take no range by claim, and every compute gives
// the ranges' bits (a claim refused for every range would leave the merge
// waiting for ranges no task computed).
TEST(KernelsAttn, KeySplitOutsideTheExecutorClaimsNoRange) {
    kh::runner        r(64);
    const gpt2_view   g      = gpt2_decode_view(r.ctx, 600);
    const int         nt     = 4;
    const std::vector<float> ranges = split_by_ranges(g.pad, nt);
    std::vector<uint8_t> work(dade_graph_plan(
        [&] {
            dade_cgraph * gf = dade_new_graph(r.ctx);
            dade_build_forward_expand(gf, g.pad);
            return gf;
        }(),
        nt, nullptr).work_size);
    struct dade_threadpool_params tpp = dade_threadpool_params_default(1);
    struct dade_threadpool *      tp  = dade_threadpool_new(&tpp);
    tp->graph_word.store(nt);
    for (int i = 0; i < 3; ++i) {
        memset(g.pad->data, 0xFF, dade_nbytes(g.pad));
        dade_threadpool_chunk_set(tp, nt);
        for (int s = 0; s < DADE_CPU_SHARES; ++s) {
            dade_threadpool_share_add(tp, s, 1);
        }
        std::vector<std::thread> tasks;
        for (int t = 0; t < nt; ++t) {
            tasks.emplace_back([&, t] {
                struct dade_compute_params p = { t, nt, work.size(), work.data(), tp, false };
                p.chunks_preset              = true;
                dade_compute_forward_flash_attn_ext(&p, g.pad);
            });
        }
        for (std::thread & t : tasks) {
            t.join();
        }
        ASSERT_TRUE(same_bits(g.pad, ranges)) << "compute " << i;
    }
    tp->graph_word.store(1);
    dade_threadpool_free(tp);
}

// Independent decode nodes computed together by the executor, each with a
// chunk counter of its own: the bits of each node computed alone.
TEST(KernelsAttn, KeySplitNodesComputedTogether) {
    attn_spec s;
    s.N = 1; s.n_kv = 600; s.H = 6; s.Hkv = 6; s.mask = true;
    kh::runner r(64);
    attn_node  a = build(r.ctx, s);
    s.seed       = 2;
    attn_node b  = build(r.ctx, s);
    const auto graph_of = [&](std::initializer_list<dade_tensor *> outs) {
        dade_cgraph * gf = dade_new_graph(r.ctx);
        for (dade_tensor * o : outs) {
            dade_build_forward_expand(gf, o);
        }
        return gf;
    };
    dade_cgraph * only_a = graph_of({ a.out });
    dade_cgraph * only_b = graph_of({ b.out });
    dade_cgraph * both   = graph_of({ a.out, b.out });
    for (int nt : { 2, 5, 8 }) {
        dade_threadpool_params tpp  = dade_threadpool_params_default(nt);
        dade_threadpool *      pool = dade_threadpool_new(&tpp);
        const auto compute = [&](dade_cgraph * gf) {
            dade_cplan           plan = dade_graph_plan(gf, nt, pool);
            std::vector<uint8_t> work(plan.work_size);
            plan.work_data = work.data();
            ASSERT_EQ(dade_graph_compute(gf, &plan), DADE_STATUS_SUCCESS);
        };
        compute(only_a);
        compute(only_b);
        const std::vector<uint8_t> alone_a = kh::bytes(a.out), alone_b = kh::bytes(b.out);
        for (int rep = 0; rep < 3; ++rep) {
            memset(a.out->data, 0xFF, dade_nbytes(a.out));
            memset(b.out->data, 0xFF, dade_nbytes(b.out));
            compute(both);
            EXPECT_TRUE(kh::bytes(a.out) == alone_a) << nt << " threads";
            EXPECT_TRUE(kh::bytes(b.out) == alone_b) << nt << " threads";
        }
        dade_threadpool_free(pool);
    }
}

// Nodes of one head count over different key/value head counts, one after
// the other on the same threads (a model whose layers differ, or two models
// on one pool): each node's head groups are its own. A thread that kept the
// groups of the node before (eight heads a group where the next has four)
// would walk heads over another head's keys, far from the reference.
TEST(KernelsAttn, KeySplitNodesOfOtherHeadLayoutsOneAfterAnother) {
    kh::runner             r(64);
    std::vector<attn_spec> specs;
    std::vector<attn_node> nodes;
    for (int64_t hkv : { 4, 8, 32, 4, 16 }) {
        attn_spec s;
        s.N = 1; s.n_kv = 600; s.H = 32; s.Hkv = hkv; s.DK = s.DV = 64; s.mask = true;
        s.seed = (uint32_t) (hkv + specs.size());
        specs.push_back(s);
        nodes.push_back(build(r.ctx, s));
    }
    dade_cgraph * gf = dade_new_graph(r.ctx);
    for (const attn_node & n : nodes) {
        dade_build_forward_expand(gf, n.out);
    }
    for (int nt : { 1, 3, 15 }) {
        dade_threadpool_params tpp  = dade_threadpool_params_default(nt);
        dade_threadpool *      pool = dade_threadpool_new(&tpp);
        for (int rep = 0; rep < 2; ++rep) {
            for (const attn_node & n : nodes) {
                memset(n.out->data, 0xFF, dade_nbytes(n.out));
            }
            dade_cplan           plan = dade_graph_plan(gf, nt, pool);
            std::vector<uint8_t> work(plan.work_size);
            plan.work_data = work.data();
            ASSERT_EQ(dade_graph_compute(gf, &plan), DADE_STATUS_SUCCESS);
            for (size_t i = 0; i < nodes.size(); ++i) {
                EXPECT_LE(compare(nodes[i].out, reference(specs[i], nodes[i]), k_atol, k_rtol).worst, 0.0)
                    << "node " << i << " (" << specs[i].Hkv << " key/value heads), " << nt << " threads";
            }
        }
        dade_threadpool_free(pool);
    }
}

// The key split with more threads than ranges: the threads past the cache
// write empty records that the merge skips.
TEST(KernelsAttn, KeySplitWithEmptyRanges) {
    attn_spec s;
    s.N = 1; s.n_kv = 512; s.H = 2; s.Hkv = 1; s.mask = true; s.sinks = true;
    kh::runner r(64);
    attn_node  n = build(r.ctx, s);
    // 45 threads: ranges of 12 positions; threads 43 and 44 start past 512
    const attn::path_counts before = attn::paths_taken();
    EXPECT_TRUE(r.compute(n.out, 45).canary_ok);
    EXPECT_EQ(path_of(before, attn::paths_taken()), path::split);
    EXPECT_LE(compare(n.out, reference(s, n), k_atol, k_rtol).worst, 0.0);
}

// A sink above every score rescales the accumulator: with all scores equal
// to 0 (zero queries) and a sink of log(3*n), the output is the mean of the
// value rows times n/(n + 3n) = 1/4.
TEST(KernelsAttn, LargeSinkTakesItsShare) {
    for (int64_t N : { 1, 64 }) {
        for (int64_t n_kv : { 40, 600 }) {
            attn_spec s;
            s.N = N; s.n_kv = n_kv; s.H = s.Hkv = 1; s.sinks = true; s.kt = s.vt = DADE_TYPE_F32;
            kh::runner r(64);
            attn_node  n = build(r.ctx, s);
            kh::fill(n.q, [](int64_t) { return 0.0f; });
            ((float *) n.sinks->data)[0] = (float) std::log(3.0 * (double) n_kv);
            r.compute(n.out, 3);
            for (int64_t i = 0; i < s.DV; ++i) {
                double mean = 0.0;
                for (int64_t p = 0; p < n_kv; ++p) {
                    mean += kh::get(n.v, i, p);
                }
                mean /= (double) n_kv;
                for (int64_t iq1 = 0; iq1 < N; ++iq1) {
                    ASSERT_NEAR(kh::get(n.out, i, 0, iq1), mean / 4.0, 1e-5) << "N " << N << " n_kv " << n_kv;
                }
            }
        }
    }
}

// With grouped heads, query heads 0..3 read key/value head 0 and 4..7 head 1:
// the output of head h depends only on cache head h/4.
TEST(KernelsAttn, GroupedHeadsReadTheirKeyHead) {
    attn_spec s;
    s.N = 2; s.H = 8; s.Hkv = 2;
    kh::runner r(64);
    attn_node  n = build(r.ctx, s);
    // identical queries in every head
    for (int64_t h = 1; h < s.H; ++h)
        for (int64_t i1 = 0; i1 < s.N; ++i1)
            for (int64_t i0 = 0; i0 < s.DK; ++i0)
                kh::set(n.q, kh::get(n.q, i0, i1, 0), i0, i1, h);
    r.compute(n.out, 2);
    for (int64_t i1 = 0; i1 < s.N; ++i1)
        for (int64_t h = 0; h < s.H; ++h)
            for (int64_t i0 = 0; i0 < s.DV; ++i0) {
                const float base = kh::get(n.out, i0, (h / 4) * 4, i1);
                ASSERT_EQ(kh::bits(kh::get(n.out, i0, h, i1)), kh::bits(base));
            }
    EXPECT_NE(kh::get(n.out, 0, 0, 0), kh::get(n.out, 0, 4, 0));
}

// A masked position is never visited, so an unused cache slot holding NaN
// and infinities changes nothing in any path.
TEST(KernelsAttn, MaskedGarbageSlotIsNeverRead) {
    struct shape { int64_t N, n_kv; path p; };
    for (const shape & sh : { shape{ 4, 100, path::row }, shape{ 1, 600, path::split }, shape{ 64, 100, path::tiled } }) {
        attn_spec s;
        s.N = sh.N; s.n_kv = sh.n_kv; s.H = s.Hkv = 1; s.mask = true;
        kh::runner r(64);
        attn_node  n = build(r.ctx, s);
        const int64_t bad = 37;
        for (int64_t i0 = 0; i0 < s.DK; ++i0) {
            kh::set(n.k, i0 % 2 ? NAN : INFINITY, i0, bad);
        }
        for (int64_t i0 = 0; i0 < s.DV; ++i0) {
            kh::set(n.v, i0 % 2 ? -INFINITY : NAN, i0, bad);
        }
        for (int64_t i1 = 0; i1 < s.N; ++i1) {
            kh::set(n.mask, -INFINITY, bad, i1);
        }
        const attn::path_counts before = attn::paths_taken();
        r.compute(n.out, 3);
        EXPECT_EQ(path_of(before, attn::paths_taken()), sh.p);
        const diff d = compare(n.out, reference(s, n), k_atol, k_rtol);
        EXPECT_EQ(d.nonfinite, 0u) << path_name(sh.p);
        EXPECT_LE(d.worst, 0.0) << path_name(sh.p);
    }
}

// Extreme finite inputs at visible positions: the f16 maximum in keys and
// values, signed zeros and subnormals in queries, keys and values.
TEST(KernelsAttn, ExtremeFiniteInputs) {
    struct shape { int64_t N, n_kv; path p; };
    for (const shape & sh : { shape{ 3, 90, path::row }, shape{ 1, 520, path::split }, shape{ 64, 90, path::tiled } }) {
        attn_spec s;
        s.N = sh.N; s.n_kv = sh.n_kv; s.H = s.Hkv = 1; s.mask = true; s.scale = 1e-4f;
        kh::runner r(64);
        attn_node  n = build(r.ctx, s);
        const float extremes[] = { 65504.0f, -65504.0f, -0.0f, 5.9604645e-08f, -6.0975552e-05f, 0.0f };
        for (int64_t p = 0; p < s.n_kv; p += 7) {
            for (int64_t i0 = 0; i0 < s.DK; i0 += 3) {
                kh::set(n.k, extremes[(p + i0) % 6], i0, p);
            }
            for (int64_t i0 = 0; i0 < s.DV; i0 += 5) {
                kh::set(n.v, extremes[(p + i0 + 1) % 6], i0, p);
            }
        }
        for (int64_t i1 = 0; i1 < s.N; ++i1) {
            for (int64_t i0 = 0; i0 < s.DK; i0 += 4) {
                kh::set(n.q, i0 % 8 ? -0.0f : 1.4e-45f, i0, i1);
            }
        }
        const attn::path_counts before = attn::paths_taken();
        r.compute(n.out, 3);
        EXPECT_EQ(path_of(before, attn::paths_taken()), sh.p);
        const diff d = compare(n.out, reference(s, n), 65504.0 * 1e-6, k_rtol);
        EXPECT_EQ(d.nonfinite, 0u) << path_name(sh.p);
        EXPECT_LE(d.worst, 0.0) << path_name(sh.p);
    }
}

// A negative row-list entry is skipped by both paths, even where the mask
// lets it through.
TEST(KernelsAttn, NegativeListEntryIsSkippedByEveryPath) {
    for (int64_t N : { 8, 64 }) {
        attn_spec s;
        s.N = N; s.H = s.Hkv = 1; s.n_kv = 80; s.n_list = 70; s.mask = true;
        kh::runner r(64);
        attn_node  n = build(r.ctx, s);
        int32_t * rows = (int32_t *) n.rows->data;
        rows[5] = -1;
        rows[66] = -7;
        for (int64_t i1 = 0; i1 < N; ++i1) {
            kh::set(n.mask, 0.0f, 5, i1);
        }
        const std::vector<uint8_t> res = r.compute_all(n.out);
        (void) res;
        EXPECT_LE(compare(n.out, reference(s, n), k_atol, k_rtol).worst, 0.0) << "N " << N;
    }
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

struct death_node {
    kh::runner r{ 16 };
    attn_node  n;
    explicit death_node(std::function<void(attn_spec &)> f) { n = build(r.ctx, make(f)); }
};

TEST(KernelsAttnDeath, UnknownPrecision) {
    EXPECT_DEATH(
        {
            death_node d([](attn_spec &) {});
            d.n.out->op_params[3] = 7;
            kh::compute_once(d.r.ctx, d.n.out);
        },
        kh::abort_re("fatal error"));
}

TEST(KernelsAttnDeath, KeyTypeWithoutDotProduct) {
    EXPECT_DEATH(
        {
            death_node d([](attn_spec & s) { s.kt = DADE_TYPE_I32; });
            kh::compute_once(d.r.ctx, d.n.out);
        },
        "fattn: unsupported K-type");
}

TEST(KernelsAttnDeath, ValueTypeWithoutConverter) {
    EXPECT_DEATH(
        {
            death_node d([](attn_spec & s) { s.vt = DADE_TYPE_I32; });
            kh::compute_once(d.r.ctx, d.n.out);
        },
        "fattn: unsupported V-type");
}

TEST(KernelsAttnDeath, HalfPrecisionQueries) {
    EXPECT_DEATH(
        {
            kh::runner    r(16);
            dade_tensor * q = dade_new_tensor_4d(r.ctx, DADE_TYPE_F16, 64, 2, 1, 1);
            dade_tensor * k = dade_new_tensor_4d(r.ctx, DADE_TYPE_F16, 64, 8, 1, 1);
            dade_tensor * v = dade_new_tensor_4d(r.ctx, DADE_TYPE_F16, 64, 8, 1, 1);
            kh::compute_once(r.ctx, dade_flash_attn_ext(r.ctx, q, k, v, nullptr, 0.1f, 0.0f, 0.0f));
        },
        kh::assert_re("q->type == DADE_TYPE_F32"));
}

TEST(KernelsAttnDeath, MaskShorterThanTheCache) {
    EXPECT_DEATH(
        {
            kh::runner    r(16);
            dade_tensor * q = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 64, 2, 1, 1);
            dade_tensor * k = dade_new_tensor_4d(r.ctx, DADE_TYPE_F16, 64, 80, 1, 1);
            dade_tensor * v = dade_new_tensor_4d(r.ctx, DADE_TYPE_F16, 64, 80, 1, 1);
            dade_tensor * m = dade_new_tensor_4d(r.ctx, DADE_TYPE_F16, 80, 2, 1, 1);
            dade_tensor * out = dade_flash_attn_ext(r.ctx, q, k, v, m, 0.1f, 0.0f, 0.0f);
            m->ne[0] = 64; // a mask record cut short after the node was built
            kh::compute_once(r.ctx, out);
        },
        kh::assert_re("mask->ne[0] >= kv_end"));
}

TEST(KernelsAttnDeath, ListEntryPastTheCache) {
    for (int64_t N : { 2, 64 }) {
        EXPECT_DEATH(
            {
                death_node d([N](attn_spec & s) { s.N = N; s.H = s.Hkv = 1; s.n_kv = 20; s.n_list = 10; s.mask = true; });
                ((int32_t *) d.n.rows->data)[3] = 20;
                kh::compute_once(d.r.ctx, d.n.out);
            },
            "< k->ne\\[1\\]");
    }
}

} // namespace

}  // namespace test_kernels_attn
