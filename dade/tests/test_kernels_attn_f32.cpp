// Fused attention over an f32 cache keeps f32 precision: every strategy
// (row kernel, head groups of a decoded row over a short cache, key split,
// tiled products), in every vector form and on one and several threads,
// against the double-precision reference within 1e-5 of each output row's
// largest value. Head widths of a published model (64, nine query heads
// over three key heads) and of the tiny models (16, four over two). A
// 16-bit rounding anywhere (queries, keys, values or the value sums) is
// about 1e-4 of a row on these inputs; each case first shows that an f16
// cache of the same values lies beyond the bound.

#include "test_kernels_attn_util.h"

#include <functional>

namespace test_kernels_attn_f32 {

namespace {

using namespace attn_test;
namespace attn = dade::cpu::attn;

const bool kernels_set = [] {
    kh::set_kernel(DADE_OP_FLASH_ATTN_EXT, dade_compute_forward_flash_attn_ext);
    return true;
}();

// Of each row's largest absolute value.
constexpr double k_row_rel = 1e-5;

enum class path { row, split, tiled };

const char * path_name(path p) {
    return p == path::row ? "row kernel" : p == path::split ? "key split" : "tiled";
}

path path_of(const attn::path_counts & a, const attn::path_counts & b) {
    if (b.split_nodes > a.split_nodes) {
        return path::split;
    }
    return b.tiled_rows > a.tiled_rows ? path::tiled : path::row;
}

// The worst |got - ref| of any output row over that row's largest |ref|,
// and the count of elements that are not finite. A row of zeros (nothing
// visible) must be zeros.
struct row_error {
    double worst     = 0.0;
    size_t nonfinite = 0;
};

row_error row_relative(const std::vector<float> & got, const std::vector<double> & ref, int64_t DV) {
    row_error e;
    EXPECT_EQ(got.size(), ref.size());
    for (size_t r = 0; r + (size_t) DV <= got.size() && r + (size_t) DV <= ref.size(); r += (size_t) DV) {
        double top = 0.0, diff = 0.0;
        for (size_t i = r; i < r + (size_t) DV; ++i) {
            if (!std::isfinite(got[i])) {
                ++e.nonfinite;
                continue;
            }
            top  = std::max(top, std::fabs(ref[i]));
            diff = std::max(diff, std::fabs((double) got[i] - ref[i]));
        }
        e.worst = std::max(e.worst, top > 0.0 ? diff / top : diff);
    }
    return e;
}

// The vector forms a test holds: the best the processor has, at most AVX2,
// and the portable one.
enum class form { best, avx2, portable };

const char * form_name(form f) {
    return f == form::best ? "best form" : f == form::avx2 ? "AVX2 form" : "portable form";
}

void take_form(form f) {
    dade_ops_force_portable(f == form::portable);
    attn::limit_to_avx2(f == form::avx2);
}

struct f32_case {
    const char * name;
    attn_spec    spec;
    path         expect;
    std::function<void(attn_node &)> edit; // after the build, or empty
};

void PrintTo(const f32_case & c, std::ostream * os) {
    *os << c.name;
}

attn_spec make(int64_t DK, int64_t H, int64_t Hkv, std::function<void(attn_spec &)> f) {
    attn_spec s;
    s.DK = s.DV = DK;
    s.H = H;
    s.Hkv = Hkv;
    s.scale = 1.0f / std::sqrt((float) DK);
    s.kt = s.vt = DADE_TYPE_F32;
    f(s);
    return s;
}

// Queries four times wider than the harness fills them, so that the
// weights are far from even, as a trained model's are.
void wide_queries(attn_node & n, uint32_t seed) {
    kh::fill_uniform(n.q, seed + 11, -4.0f, 4.0f);
}

// 64: nine query heads over three key heads (SmolLM2-135M's attention);
// 16: four over two (the tiny models').
const std::vector<f32_case> & cases() {
    static const std::vector<f32_case> c = {
        // a prompt under 64 rows: the row kernel
        { "prompt_rows_64", make(64, 9, 3, [](attn_spec & s) { s.N = 9; s.n_kv = 9; s.mask = true; s.causal = true; }),
          path::row, {} },
        { "prompt_rows_16", make(16, 4, 2, [](attn_spec & s) { s.N = 7; s.n_kv = 7; s.mask = true; s.causal = true; }),
          path::row, {} },
        { "rows_over_cache_64",
          make(64, 9, 3, [](attn_spec & s) { s.N = 12; s.n_kv = 140; s.mask = true; s.causal = true; s.sinks = true; }),
          path::row, {} },
        // one decoded row over a short cache: head groups side by side
        { "decode_short_64", make(64, 9, 3, [](attn_spec & s) { s.N = 1; s.n_kv = 150; s.mask = true; }), path::row,
          {} },
        { "decode_short_16", make(16, 4, 2, [](attn_spec & s) { s.N = 1; s.n_kv = 33; s.mask = true; }), path::row,
          {} },
        // many rows under a sparse bound: each row's open positions
        { "sparse_rows_64", make(64, 9, 3, [](attn_spec & s) { s.N = 10; s.n_kv = 300; s.mask = true; }), path::row,
          [](attn_node & n) {
              for (int64_t r = 0; r < n.mask->ne[1]; ++r) {
                  for (int64_t pos = 0; pos < n.mask->ne[0]; ++pos) {
                      const bool o = (pos / 8 * 5 + r * 3) % 13 < 2;
                      kh::set(n.mask, o ? -0.25f * (float) (pos % 5) : -INFINITY, pos, r);
                  }
              }
              dade_flash_attn_ext_set_n_kv_max(n.out, 64);
          } },
        // decoding and a draft's few rows over a long cache: the key split
        { "decode_long_64", make(64, 9, 3, [](attn_spec & s) { s.N = 1; s.n_kv = 700; s.mask = true; s.sinks = true; }),
          path::split, {} },
        { "decode_long_16", make(16, 4, 2, [](attn_spec & s) { s.N = 1; s.n_kv = 530; }), path::split, {} },
        { "draft_rows_long_64",
          make(64, 9, 3, [](attn_spec & s) { s.N = 4; s.n_kv = 600; s.mask = true; s.causal = true; }), path::split,
          {} },
        // a prompt of 64 rows or more: the tiled path, a short last tile
        // and block, heads sharing tiles
        { "prompt_tiled_64",
          make(64, 9, 3, [](attn_spec & s) { s.N = 100; s.n_kv = 100; s.mask = true; s.causal = true; }),
          path::tiled, {} },
        { "prompt_tiled_16",
          make(16, 4, 2, [](attn_spec & s) { s.N = 70; s.n_kv = 70; s.mask = true; s.causal = true; }), path::tiled,
          {} },
        { "prompt_tiled_no_mask_sinks_64",
          make(64, 9, 3, [](attn_spec & s) { s.N = 64; s.n_kv = 150; s.sinks = true; }), path::tiled, {} },
    };
    return c;
}

class FlashAttnF32 : public ::testing::TestWithParam<f32_case> {};

TEST_P(FlashAttnF32, KeepsF32PrecisionInEveryFormAndThreadCount) {
    const f32_case & c = GetParam();

    // the bound tells 16-bit rounding apart: the same values through an
    // f16 cache lie beyond it
    {
        attn_spec s16 = c.spec;
        s16.kt = s16.vt = DADE_TYPE_F16;
        attn_spec  s32 = c.spec;
        kh::runner r16(64), r32(64);
        attn_node  n16 = build(r16.ctx, s16), n32 = build(r32.ctx, s32);
        wide_queries(n16, s16.seed);
        wide_queries(n32, s32.seed);
        if (c.edit) {
            c.edit(n16);
            c.edit(n32);
        }
        const std::vector<double> ref16 = reference(s16, n16);
        std::vector<float>        as_f32(ref16.begin(), ref16.end());
        EXPECT_GT(row_relative(as_f32, reference(s32, n32), c.spec.DV).worst, 4 * k_row_rel)
            << "an f16 cache stays within the bound: the case cannot show a 16-bit rounding";
    }

    kh::runner r(64);
    attn_node  n = build(r.ctx, c.spec);
    wide_queries(n, c.spec.seed);
    if (c.edit) {
        c.edit(n);
    }
    const std::vector<double> ref = reference(c.spec, n);
    for (form f : { form::best, form::avx2, form::portable }) {
        take_form(f);
        for (int nt : { 1, 4 }) {
            const std::string label = std::string(form_name(f)) + ", " + std::to_string(nt) + " threads";
            memset(n.out->data, 0xFF, dade_nbytes(n.out));
            const attn::path_counts before = attn::paths_taken();
            EXPECT_TRUE(r.compute(n.out, nt).canary_ok) << label;
            const path p = path_of(before, attn::paths_taken());
            EXPECT_EQ(p, c.expect) << "took the " << path_name(p) << ", " << label;
            const row_error e = row_relative(kh::values(n.out), ref, c.spec.DV);
            EXPECT_EQ(e.nonfinite, 0u) << label;
            EXPECT_LE(e.worst, k_row_rel) << label;
        }
    }
    take_form(form::best);
}

INSTANTIATE_TEST_SUITE_P(Kernels, FlashAttnF32, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<f32_case> & i) { return std::string(i.param.name); });

} // namespace

} // namespace test_kernels_attn_f32
