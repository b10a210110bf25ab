// The image worker's f16 matrix product: f16 weights multiply the
// activations rounded to f16 (round to nearest even). Reference: numpy
// (reference/f16_matmul_reference.py) rounds the activations itself and sums
// in float64; the bound on the product's own single-precision sums is one
// that the product of the unrounded activations exceeds on a chosen case,
// so a build that kept f32 activations fails here. The result is the same
// bits at 1, 2, 4 and 8 threads, on the tiled road and on the plain one
// (reference mode), and with activations given as f16 already.

#include <gtest/gtest.h>

#include "test_util.h"
#include "python_scripts.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"
#include "dade-ops-basic.h"
#include "mul-mat-bf16.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace test_halden_products {

namespace {

using test_util::Context;

// The numpy reference's answers for one product: each result element with
// the activations rounded to f16, and with them as they are.
struct Reference {
    std::vector<double> rounded, plain;
};

Reference run_reference(int64_t k, int64_t m, int64_t n, const std::vector<uint16_t> & w,
                        const std::vector<float> & x) {
    char dir[] = "/tmp/halden-mm-XXXXXX";
    Reference ref;
    if (mkdtemp(dir) == nullptr) {
        ADD_FAILURE() << "no scratch directory";
        return ref;
    }
    const std::string in = std::string(dir) + "/in.bin", out = std::string(dir) + "/out.bin";
    FILE * f = fopen(in.c_str(), "wb");
    const int32_t dims[3] = { (int32_t) k, (int32_t) m, (int32_t) n };
    fwrite(dims, sizeof(dims), 1, f);
    fwrite(w.data(), 2, w.size(), f);
    fwrite(x.data(), 4, x.size(), f);
    fclose(f);
    const std::string cmd = std::string("'") + RUNTIME_PYTHON + "' '" + HALDEN_REFERENCE_DIR +
                            "/f16_matmul_reference.py' '" + in + "' '" + out + "'";
    EXPECT_EQ(python_scripts::call(cmd), 0) << cmd;
    std::vector<double> all((size_t) (2 * m * n));
    f = fopen(out.c_str(), "rb");
    if (f != nullptr) {
        EXPECT_EQ(fread(all.data(), 8, all.size(), f), all.size());
        fclose(f);
    } else {
        ADD_FAILURE() << "no output from " << cmd;
    }
    const std::string rm = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
    ref.rounded.assign(all.begin(), all.begin() + m * n);
    ref.plain.assign(all.begin() + m * n, all.end());
    return ref;
}

// mul_mat of an f16 weight [k, m] and activations [k, n] of type xtype, on
// CPU memory through the CPU backend.
struct Product {
    Context               ctx;
    dade_tensor *         w;
    dade_tensor *         x;
    dade_tensor *         y;
    dade_cgraph *         gf;
    dade_backend_buffer_t buf;

    Product(int64_t k, int64_t m, int64_t n, dade_type xtype, dade_type wtype = DADE_TYPE_F16)
        : ctx(dade_tensor_overhead() * 8 + dade_graph_overhead(), true) {
        w  = dade_new_tensor_2d(ctx, wtype, k, m);
        x  = dade_new_tensor_2d(ctx, xtype, k, n);
        y  = dade_mul_mat(ctx, w, x);
        gf = dade_new_graph(ctx);
        dade_build_forward_expand(gf, y);
        buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
    }
    ~Product() { dade_backend_buffer_free(buf); }

    // The weights' 16-bit values and the activations' values.
    template <class X> void load(const std::vector<uint16_t> & wv, const std::vector<X> & xv) {
        dade_backend_tensor_set(w, wv.data(), 0, dade_nbytes(w));
        dade_backend_tensor_set(x, xv.data(), 0, dade_nbytes(x));
    }

    std::vector<uint32_t> run(dade_backend_t be, int n_threads, bool plain_road) {
        std::vector<float> poison((size_t) dade_nelements(y), NAN);
        dade_backend_tensor_set(y, poison.data(), 0, dade_nbytes(y));
        dade_backend_cpu_set_n_threads(be, n_threads);
        dade_backend_cpu_set_use_ref(be, plain_road);
        EXPECT_EQ(dade_backend_graph_compute(be, gf), DADE_STATUS_SUCCESS);
        dade_backend_cpu_set_use_ref(be, false);
        std::vector<uint32_t> bits((size_t) dade_nelements(y));
        dade_backend_tensor_get(y, bits.data(), 0, dade_nbytes(y));
        return bits;
    }
};

// n values, each the next of f().
template <class T, class F> std::vector<T> made(int64_t n, F f) {
    std::vector<T> v((size_t) n);
    for (T & e : v) {
        e = f();
    }
    return v;
}

float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

struct Case {
    const char * name;
    int64_t      k, m, n;
    bool         rounding_shows; // weights 1, activations 1 + 2^-12 (1 as f16)
};

TEST(HaldenF16Product, RoundsTheActivationsToF16) {
    const Case cases[] = {
        { "matrix-vector", 256, 37, 1, false },
        { "odd sizes", 520, 19, 5, false },
        { "wide", 1024, 64, 17, false },
        { "rounding shows", 512, 4, 3, true },
    };
    dade_backend_t be = dade_backend_cpu_init();
    ASSERT_NE(be, nullptr);
    std::mt19937 rng(64);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint16_t> w = made<uint16_t>(c.k * c.m, [&] {
            return c.rounding_shows ? uint16_t(0x3C00) : dade_fp32_to_fp16(u(rng));
        });
        const std::vector<float> x = made<float>(c.k * c.n, [&] { return c.rounding_shows ? 1.0f + 0x1p-12f : u(rng); });
        const Reference ref = run_reference(c.k, c.m, c.n, w, x);
        ASSERT_EQ(ref.rounded.size(), (size_t) (c.m * c.n));

        Product p(c.k, c.m, c.n, DADE_TYPE_F32);
        p.load(w, x);
        const std::vector<uint32_t> first = p.run(be, 1, false);

        // single-precision sums of k products of at most 1 in magnitude
        const double bound = 0x1p-18 * (double) c.k;
        int bad = 0;
        for (size_t i = 0; i < first.size(); ++i) {
            const double got = from_bits(first[i]);
            if (!(fabs(got - ref.rounded[i]) <= bound) && bad++ < 5) {
                ADD_FAILURE() << "element " << i << ": got " << got << ", reference " << ref.rounded[i];
            }
        }
        if (c.rounding_shows) {
            // f32 activations would be this far off: the bound tells the two apart
            for (size_t i = 0; i < first.size(); ++i) {
                EXPECT_GT(fabs(ref.plain[i] - ref.rounded[i]), 10 * bound) << i;
            }
            EXPECT_EQ(from_bits(first[0]), (float) c.k);
        }

        for (bool plain_road : { false, true }) {
            for (int nt : { 1, 2, 4, 8 }) {
                EXPECT_EQ(p.run(be, nt, plain_road), first)
                    << nt << " threads on the " << (plain_road ? "plain" : "tiled") << " road";
            }
        }

        // activations handed over as f16 already: the same operands, the same bits
        Product h(c.k, c.m, c.n, DADE_TYPE_F16);
        std::vector<uint16_t> xh(x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            xh[i] = dade_fp32_to_fp16(x[i]);
        }
        h.load(w, xh);
        EXPECT_EQ(h.run(be, 3, false), first) << "f16 activations";
    }
    dade_backend_free(be);
}

// BF16 weights by F32 activations: the register tiles (mul-mat-bf16.h), in
// their AVX-512 form and, with the forms held to AVX2, their AVX2 one,
// against the general route's dot products (reference mode) bit for bit,
// at 1 to 8 threads; and against a plain loop in double over the
// activations rounded to bf16, within the single-precision sums' bound.
// The cases leave rows past the last whole tile both ways in either form's
// tiles (panels of 32 and 16 weight rows by 12 and 6 rows: a last panel of
// 6, 8 and 14 rows, a last band of 1 to 5 rows), values past the last
// 32-block, long rows, and a product too short for the tiles.
uint16_t to_bf16(float f) {
    dade_bf16_t h;
    dade_cpu_fp32_to_bf16(&f, &h, 1);
    return h.bits;
}

float from_bf16(uint16_t h) {
    return from_bits((uint32_t) h << 16);
}

// Whether the processor has a form of the tiles (AVX-512, or AVX2 and FMA).
bool bf16_tiles_form() {
    return (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512dq")) ||
           (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
}

TEST(HaldenBf16Product, TilesGiveTheDotProductsBits) {
    struct Bf16Case {
        const char * name;
        int64_t      k, m, n;
        bool         tiled;  // where the processor has the tiles' form
    };
    const Bf16Case cases[] = {
        { "whole tiles", 256, 64, 32, true },
        { "rows past the tiles, a tail", 520, 70, 19, true },
        { "many weight rows", 96, 200, 40, true },
        { "long rows, a tail", 4200, 14, 17, true },
        { "too few activation rows", 256, 16, 5, false },
    };
    const bool form = bf16_tiles_form();
    dade_backend_t be = dade_backend_cpu_init();
    ASSERT_NE(be, nullptr);
    std::mt19937                          rng(30);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const Bf16Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint16_t> w = made<uint16_t>(c.k * c.m, [&] { return to_bf16(u(rng)); });
        const std::vector<float>    x = made<float>(c.k * c.n, [&] { return u(rng); });
        Product p(c.k, c.m, c.n, DADE_TYPE_F32, DADE_TYPE_BF16);
        p.load(w, x);
        EXPECT_EQ(dade_halden_bf16_tiles_take(p.y), form && c.tiled);

        const std::vector<uint32_t> general = p.run(be, 1, true);
        const double                bound   = 0x1p-20 * (double) c.k;
        int                         bad     = 0;
        for (int64_t j = 0; j < c.n; ++j) {
            for (int64_t i = 0; i < c.m; ++i) {
                double want = 0.0;
                for (int64_t e = 0; e < c.k; ++e) {
                    want += (double) from_bf16(w[(size_t) (i * c.k + e)]) *
                            (double) from_bf16(to_bf16(x[(size_t) (j * c.k + e)]));
                }
                const double got = from_bits(general[(size_t) (j * c.m + i)]);
                if (!(fabs(got - want) <= bound) && bad++ < 5) {
                    ADD_FAILURE() << "row " << j << ", output " << i << ": got " << got << ", loop " << want;
                }
            }
        }
        for (bool avx2 : { false, true }) {
            dade_cpu_limit_to_avx2(avx2);
            for (int nt : { 1, 2, 4, 8 }) {
                EXPECT_EQ(p.run(be, nt, false), general) << nt << " threads" << (avx2 ? ", AVX2 forms" : "");
            }
        }
        dade_cpu_limit_to_avx2(false);
    }
    dade_backend_free(be);
}

// Where every product of a tile is exact in single precision (both
// operands have 8 significant bits), the tiles take one fused step a
// product; elsewhere the multiply and the add. These cases sit on both sides
// of that test: products falling below the normal range (rounded on their
// own, they lose bits a fused step keeps), products overflowing where the
// sum comes back into range (a fused step keeps it finite), zeros, and
// infinities and NaNs in either operand (inf * 0 among them). A wrong
// exactness test changes bits here; each case must equal the general
// route's dot products bit for bit at every thread count from 1 to 8, in
// each form of the tiles (the AVX2 one with the forms held to AVX2).
TEST(HaldenBf16Product, FusedStepsOnlyWhereEveryProductIsExact) {
    // value(row, element) for the weights and the activations
    using Fill = float (*)(std::mt19937 &, int64_t, int64_t);
    struct Edge {
        const char * name;
        int64_t      k, m, n;
        Fill         w, x;
    };
    // a value of 8 significant bits with magnitude in [2^e, 2^(e + 1)), either sign
    static const auto scaled = [](std::mt19937 & r, int e) {
        const float f = ldexpf(1.0f + (float) (r() % 128) / 128.0f, e);
        return r() % 2 ? f : -f;
    };
    static const auto plain = [](std::mt19937 & r, int64_t, int64_t) { return scaled(r, (int) (r() % 4) - 2); };
    const Edge cases[] = {
        // each chain starts near 2^-124, then adds products near 2^-138
        { "products below the normal range", 256, 40, 24,
          [](std::mt19937 & r, int64_t, int64_t) { return scaled(r, -62); },
          [](std::mt19937 & r, int64_t, int64_t e) { return scaled(r, e < 32 ? -62 : -77 - (int) (r() % 2)); } },
        // the same products in the middle panel of the AVX2 form's group of
        // three (weight rows 16 to 31), the panels around it exact
        { "tiny weights in one panel of a group", 256, 40, 24,
          [](std::mt19937 & r, int64_t i, int64_t) { return i >= 16 && i < 32 ? scaled(r, -62) : scaled(r, 0); },
          [](std::mt19937 & r, int64_t, int64_t e) { return scaled(r, e < 32 ? -62 : -77 - (int) (r() % 2)); } },
        { "one tiny weight row", 256, 40, 24,
          [](std::mt19937 & r, int64_t i, int64_t) { return i == 9 ? scaled(r, -120) : scaled(r, 0); },
          [](std::mt19937 & r, int64_t, int64_t) { return scaled(r, -8 - (int) (r() % 3)); } },
        { "subnormal weights", 192, 36, 16,
          [](std::mt19937 & r, int64_t i, int64_t) { return i % 5 == 1 ? scaled(r, -130) : scaled(r, 0); },
          [](std::mt19937 & r, int64_t, int64_t) { return scaled(r, 2); } },
        // one chain of some results: 1.3125 * 2^127, then -2.1875 * 2^127
        // (past the largest float), whose sum is finite; the exponents
        // (64 and 63) add up to one past the fused steps' limit
        { "products past the largest float", 256, 40, 24,
          [](std::mt19937 & r, int64_t i, int64_t e) {
              return i % 3 == 0 && e == 5 ? 0x1.8p63f : i % 3 == 0 && e == 37 ? -0x1.4p64f : scaled(r, 0);
          },
          [](std::mt19937 & r, int64_t j, int64_t e) {
              return j % 2 == 0 && (e == 5 || e == 37) ? 0x1.cp63f : scaled(r, 0);
          } },
        { "one huge activation row", 288, 44, 20, plain,
          [](std::mt19937 & r, int64_t j, int64_t) { return j == 13 ? scaled(r, 126) : scaled(r, 0); } },
        { "zeros among the values", 256, 40, 24,
          [](std::mt19937 & r, int64_t i, int64_t) { return i % 3 == 0 || r() % 4 == 0 ? 0.0f : scaled(r, 0); },
          [](std::mt19937 & r, int64_t, int64_t) { return r() % 3 == 0 ? -0.0f : scaled(r, 1); } },
        { "an infinite weight, zero activations", 256, 40, 24,
          [](std::mt19937 & r, int64_t i, int64_t e) { return i == 6 && e == 40 ? INFINITY : scaled(r, 0); },
          [](std::mt19937 & r, int64_t j, int64_t e) { return j == 3 || e == 40 ? 0.0f : scaled(r, 0); } },
        { "NaN and infinite activations, zero weights", 264, 44, 20,
          [](std::mt19937 & r, int64_t i, int64_t) { return i < 4 ? 0.0f : scaled(r, 0); },
          [](std::mt19937 & r, int64_t j, int64_t e) {
              return j == 2 && e == 7 ? NAN : j == 17 && e == 100 ? -INFINITY : scaled(r, 0);
          } },
        { "activations rounding to infinity", 256, 40, 24, plain,
          [](std::mt19937 & r, int64_t j, int64_t e) { return j == 5 && e == 3 ? 3.4e38f : scaled(r, 0); } },
        { "many weight rows, normal values", 96, 400, 17, plain, plain },
    };
    dade_backend_t be = dade_backend_cpu_init();
    ASSERT_NE(be, nullptr);
    std::mt19937 rng(278);
    for (const Edge & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> w((size_t) (c.k * c.m));
        std::vector<float>    x((size_t) (c.k * c.n));
        for (int64_t i = 0; i < c.m; ++i) {
            for (int64_t e = 0; e < c.k; ++e) {
                w[(size_t) (i * c.k + e)] = to_bf16(c.w(rng, i, e));
            }
        }
        for (int64_t j = 0; j < c.n; ++j) {
            for (int64_t e = 0; e < c.k; ++e) {
                x[(size_t) (j * c.k + e)] = c.x(rng, j, e);
            }
        }
        Product p(c.k, c.m, c.n, DADE_TYPE_F32, DADE_TYPE_BF16);
        p.load(w, x);
        const std::vector<uint32_t> general = p.run(be, 1, true);
        EXPECT_EQ(dade_halden_bf16_tiles_take(p.y), bf16_tiles_form());
        for (bool avx2 : { false, true }) {
            dade_cpu_limit_to_avx2(avx2);
            for (int nt = 1; nt <= 8; ++nt) {
                const std::vector<uint32_t> got = p.run(be, nt, false);
                int                         bad = 0;
                for (size_t q = 0; q < got.size(); ++q) {
                    if (got[q] != general[q] && bad++ < 3) {
                        ADD_FAILURE() << nt << " threads" << (avx2 ? ", AVX2 forms" : "") << ", row "
                                      << q / (size_t) c.m << ", output " << q % (size_t) c.m << ": got "
                                      << from_bits(got[q]) << " (0x" << std::hex << got[q] << "), the dot product "
                                      << from_bits(general[q]) << " (0x" << general[q] << ")" << std::dec;
                    }
                }
            }
        }
        dade_cpu_limit_to_avx2(false);
    }
    dade_backend_free(be);
}

} // namespace

} // namespace test_halden_products
