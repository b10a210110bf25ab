// The fused rotary application (ROPE_APPLY) on the CPU. Reference: numpy
// (reference/rope_apply_reference.py) rotates the same inputs in float64
// from the logical elements, over a table of cases: split halves and
// interleaved pairs, rotation tables and angles, one pair (d = 2), two batch
// items, a permuted and an element-strided source, a strided table, and a
// table that is not a rotation (interleaved pairs take the whole matrix,
// split halves its first column alone). Each case computes in reference mode
// and on the vector road at 1, 3 and 8 threads with the same bits. Known
// values: an angle of exactly 2 pi (in single precision) reduces to about
// 1.7e-7, and -1 is left as it is. The rounded form (each product rounded
// before the sum) equals a plain loop of that arithmetic bit for bit. The
// builders' assertions and the support answers close it.

#include <gtest/gtest.h>

#include "kernel_harness.h"
#include "python_scripts.h"
#include "test_util.h"

#include "dade-backend.h"
#include "dade-cpu.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace test_halden_rope_apply {

namespace {

const bool death_configured = test_util::configure_death_tests();

enum class Source { contiguous, permuted, element_strided };
enum class Table { rotations, general, strided };

struct Case {
    const char * name;
    int64_t      d, H, L, B;
    bool         interleaved;
    bool         angles;
    Source       source = Source::contiguous;
    Table        table  = Table::rotations;
};

const Case kCases[] = {
    { "split halves, rotations", 38, 3, 5, 1, false, false },
    { "interleaved pairs, rotations", 38, 3, 5, 1, true, false },
    { "split halves, angles", 38, 3, 5, 1, false, true },
    { "interleaved pairs, angles", 38, 3, 5, 1, true, true },
    { "one pair, split halves", 2, 2, 3, 1, false, false },
    { "one pair, interleaved", 2, 2, 3, 1, true, false },
    { "two batch items", 16, 2, 3, 2, true, false },
    { "permuted source, split halves", 64, 4, 7, 2, false, false, Source::permuted },
    { "permuted source, interleaved angles", 64, 4, 7, 2, true, true, Source::permuted },
    { "element-strided source", 16, 3, 4, 1, true, false, Source::element_strided },
    { "element-strided source, angles", 16, 3, 4, 1, false, true, Source::element_strided },
    { "not a rotation, interleaved", 38, 2, 4, 1, true, false, Source::contiguous, Table::general },
    { "not a rotation, split halves", 38, 2, 4, 1, false, false, Source::contiguous, Table::general },
    { "strided table, split halves", 16, 2, 3, 1, false, false, Source::contiguous, Table::strided },
    { "strided table, interleaved", 16, 2, 3, 1, true, false, Source::contiguous, Table::strided },
};

// The source [d, H, L, B] in the case's layout.
dade_tensor * make_source(dade_context * ctx, const Case & c) {
    switch (c.source) {
        case Source::permuted:
            return dade_permute(ctx, dade_new_tensor_4d(ctx, DADE_TYPE_F32, c.d, c.L, c.H, c.B), 0, 2, 1, 3);
        case Source::element_strided:
            return dade_permute(ctx, dade_new_tensor_4d(ctx, DADE_TYPE_F32, c.H, c.d, c.L, c.B), 1, 0, 2, 3);
        case Source::contiguous:
            break;
    }
    return dade_new_tensor_4d(ctx, DADE_TYPE_F32, c.d, c.H, c.L, c.B);
}

// The table: angles [d/2, L], or matrices [2, 2, d/2, L] (padded in its two
// innermost dimensions when strided).
dade_tensor * make_table(dade_context * ctx, const Case & c) {
    if (c.angles) {
        return dade_new_tensor_2d(ctx, DADE_TYPE_F32, c.d / 2, c.L);
    }
    if (c.table == Table::strided) {
        dade_tensor * base = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 3, 2, c.d / 2, c.L);
        return dade_view_4d(ctx, base, 2, 2, c.d / 2, c.L, base->nb[1], base->nb[2], base->nb[3], 0);
    }
    return dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, c.d / 2, c.L);
}

void fill_table(dade_tensor * t, const Case & c, std::mt19937 & rng) {
    std::uniform_real_distribution<float> angle(-20.0f, 20.0f);
    std::uniform_real_distribution<float> any(-1.5f, 1.5f);
    if (c.angles) {
        kh::fill(t, [&](int64_t) { return angle(rng); });
        return;
    }
    for (int64_t l = 0; l < c.L; ++l) {
        for (int64_t j = 0; j < c.d / 2; ++j) {
            if (c.table == Table::general) {
                for (int k = 0; k < 2; ++k)
                    for (int r = 0; r < 2; ++r)
                        kh::set(t, any(rng), k, r, j, l);
                continue;
            }
            const float a = angle(rng);
            kh::set(t, cosf(a), 0, 0, j, l);
            kh::set(t, -sinf(a), 1, 0, j, l);
            kh::set(t, sinf(a), 0, 1, j, l);
            kh::set(t, cosf(a), 1, 1, j, l);
        }
    }
}

// One case built, filled and computed; its logical inputs written for the
// reference.
struct RopeRun {
    const Case &          c;
    kh::runner            r;
    dade_tensor *         x;
    dade_tensor *         table;
    dade_tensor *         out;
    std::vector<uint8_t>  ref_mode;  // reference mode, one thread

    // pad: floats allocated first, which moves the result's address
    explicit RopeRun(const Case & cs, size_t mib = 4, int64_t pad = 0) : c(cs), r(mib) {
        if (pad > 0) {
            dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, pad);
        }
        x     = make_source(r.ctx, c);
        table = make_table(r.ctx, c);
        std::mt19937 rng(7 + (uint32_t) c.d * 31 + (uint32_t) c.H);
        // values in [-1, 1) from a linear congruential sequence: cheap enough
        // for the 8-million-element case
        uint32_t   state = rng();
        const auto u     = [&state] {
            state = state * 1664525u + 1013904223u;
            return (float) (state >> 8) * (2.0f / 16777216.0f) - 1.0f;
        };
        if (dade_is_contiguous(x)) {
            // rank order is memory order
            float * v = (float *) x->data;
            for (int64_t i = 0; i < dade_nelements(x); ++i) {
                v[i] = u();
            }
        } else {
            kh::fill(x, [&](int64_t) { return u(); });
        }
        fill_table(table, c, rng);
        out = c.angles ? dade_rope_apply_angles(r.ctx, x, table, c.interleaved)
                       : dade_rope_apply(r.ctx, x, table, c.interleaved);
    }

    void write_input(FILE * f) const {
        const int32_t head[6] = { (int32_t) c.d, (int32_t) c.H, (int32_t) c.L, (int32_t) c.B, c.interleaved, c.angles };
        fwrite(head, sizeof(head), 1, f);
        for (int64_t b = 0; b < c.B; ++b)
            for (int64_t l = 0; l < c.L; ++l)
                for (int64_t h = 0; h < c.H; ++h)
                    for (int64_t i = 0; i < c.d; ++i) {
                        const float v = kh::get(x, i, h, l, b);
                        fwrite(&v, 4, 1, f);
                    }
        for (int64_t l = 0; l < c.L; ++l)
            for (int64_t j = 0; j < c.d / 2; ++j) {
                if (c.angles) {
                    const float v = kh::get(table, j, l);
                    fwrite(&v, 4, 1, f);
                    continue;
                }
                for (int r2 = 0; r2 < 2; ++r2)
                    for (int k = 0; k < 2; ++k) {
                        const float v = kh::get(table, k, r2, j, l);
                        fwrite(&v, 4, 1, f);
                    }
            }
    }
};

// The numpy results of all runs, one after another.
std::vector<double> reference(const std::vector<RopeRun *> & runs) {
    char dir[] = "/tmp/halden_rope_apply_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        ADD_FAILURE() << "no temporary folder";
        return {};
    }
    const std::string in = std::string(dir) + "/in.bin", out = std::string(dir) + "/out.bin";
    FILE * f = fopen(in.c_str(), "wb");
    size_t n = 0;
    for (const RopeRun * run : runs) {
        run->write_input(f);
        n += (size_t) dade_nelements(run->out);
    }
    fclose(f);
    const std::string cmd = std::string("'") + RUNTIME_PYTHON + "' '" + HALDEN_REFERENCE_DIR +
                            "/rope_apply_reference.py' '" + in + "' '" + out + "'";
    EXPECT_EQ(python_scripts::call(cmd), 0) << cmd;
    std::vector<double> all(n);
    f = fopen(out.c_str(), "rb");
    if (f == nullptr || fread(all.data(), 8, n, f) != n) {
        ADD_FAILURE() << "no output from " << cmd;
        all.clear();
    }
    if (f != nullptr) {
        fclose(f);
    }
    const std::string rm = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
    return all;
}

// The result's bytes (it is contiguous).
std::vector<uint8_t> result_bytes(const dade_tensor * out) {
    const uint8_t * p = (const uint8_t *) out->data;
    return std::vector<uint8_t>(p, p + dade_nbytes(out));
}

kh::run_opts through_graph(bool use_ref) {
    kh::run_opts o;
    o.through_graph = true;
    o.use_ref       = use_ref;
    return o;
}

TEST(HaldenRopeApply, CasesEqualTheReferenceOnEveryRoad) {
    std::vector<std::unique_ptr<RopeRun>> owned;
    std::vector<RopeRun *>                runs;
    for (const Case & c : kCases) {
        owned.push_back(std::make_unique<RopeRun>(c));
        runs.push_back(owned.back().get());
    }
    for (RopeRun * run : runs) {
        SCOPED_TRACE(run->c.name);
        run->r.compute(run->out, 1, through_graph(true));
        ASSERT_TRUE(kh::executor_has_kernels(run->r.graph()));
        run->ref_mode = result_bytes(run->out);
        for (int n : { 1, 3, 8 }) {
            run->r.compute(run->out, n, through_graph(false));
            EXPECT_TRUE(result_bytes(run->out) == run->ref_mode) << "vector road at " << n << " threads";
        }
        run->r.compute(run->out, 1, through_graph(true));
    }

    const std::vector<double> ref = reference(runs);
    ASSERT_FALSE(ref.empty());
    size_t at = 0;
    for (RopeRun * run : runs) {
        SCOPED_TRACE(run->c.name);
        const dade_tensor * out = run->out;
        ASSERT_EQ(out->ne[0], run->c.d);
        ASSERT_EQ(out->ne[1], run->c.L);
        ASSERT_EQ(out->ne[2], run->c.H * run->c.B);
        ASSERT_TRUE(dade_is_contiguous(out));
        // a rounding or two of products of magnitude up to 1.5; a wrong
        // coefficient, sign or pair is off by far more
        const double tol = run->c.angles ? 2e-6 : 1e-6;
        int          bad = 0;
        test_util::for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
            const double got = kh::get(out, i0, i1, i2);
            const double want = ref[at++];
            if (!(fabs(got - want) <= tol) && bad++ < 4) {
                ADD_FAILURE() << "element (" << i0 << ", " << i1 << ", " << i2 << "): " << got << " against "
                              << want;
            }
        });
    }
    EXPECT_EQ(at, ref.size());

    // one pair: both layouts rotate (x[0], x[1]) alike
    EXPECT_TRUE(runs[4]->ref_mode == runs[5]->ref_mode);
}

// The rounded form against a plain loop of the same arithmetic (this file
// is compiled without contraction: each product rounded, then summed), on
// every case with a matrix table and on a case of more pairs than the
// vector rows take at once with a tail (d = 142: 71 pairs, 17 blocks of
// four and 8 of eight); the same bits on both roads at 1, 3 and 8 threads.
TEST(HaldenRopeApply, RoundedFormEqualsRoundedProductsBitForBit) {
    std::vector<Case> cases;
    for (const Case & c : kCases) {
        if (!c.angles) {
            cases.push_back(c);
        }
    }
    cases.push_back({ "wide heads, interleaved", 142, 5, 9, 2, true, false, Source::permuted });
    cases.push_back({ "wide heads, split halves", 142, 5, 9, 2, false, false, Source::permuted });
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        RopeRun run(c);
        run.out = dade_rope_apply_rounded(run.r.ctx, run.x, run.table, c.interleaved);
        EXPECT_EQ(dade_get_op_params_i32(run.out, 2), 1);
        std::vector<float> want((size_t) dade_nelements(run.out));
        const int64_t      n = c.d / 2;
        for (int64_t b = 0; b < c.B; ++b)
            for (int64_t h = 0; h < c.H; ++h)
                for (int64_t l = 0; l < c.L; ++l)
                    for (int64_t j = 0; j < n; ++j) {
                        const int64_t p   = c.interleaved ? 2 * j : j;
                        const int64_t q   = c.interleaved ? 2 * j + 1 : j + n;
                        const float   x0  = kh::get(run.x, p, h, l, b);
                        const float   x1  = kh::get(run.x, q, h, l, b);
                        const float   m00 = kh::get(run.table, 0, 0, j, l), m10 = kh::get(run.table, 1, 0, j, l);
                        const float   m01 = kh::get(run.table, 0, 1, j, l), m11 = kh::get(run.table, 1, 1, j, l);
                        float *       row = want.data() + (size_t) (((h + c.H * b) * c.L + l) * c.d);
                        if (c.interleaved) {
                            const float a0 = x0 * m00, a1 = x1 * m10, b0 = x0 * m01, b1 = x1 * m11;
                            row[p] = a0 + a1;
                            row[q] = b0 + b1;
                        } else {
                            const float a0 = x0 * m00, a1 = x1 * m01, b0 = x0 * m01, b1 = x1 * m00;
                            row[p] = a0 - a1;
                            row[q] = b0 + b1;
                        }
                    }
        const uint8_t *            wp = (const uint8_t *) want.data();
        const std::vector<uint8_t> want_bytes(wp, wp + want.size() * sizeof(float));
        run.r.compute(run.out, 1, through_graph(true));
        EXPECT_TRUE(result_bytes(run.out) == want_bytes) << "reference rows";
        for (int threads : { 1, 3, 8 }) {
            run.r.compute(run.out, threads, through_graph(false));
            EXPECT_TRUE(result_bytes(run.out) == want_bytes) << "vector rows at " << threads << " threads";
        }
    }
}

// Angles 2 pi and -1, each on the pair (1, 0): the result is (cos t, sin t)
// of the reduced angle.
TEST(HaldenRopeApply, AngleReduction) {
    for (bool interleaved : { false, true }) {
        SCOPED_TRACE(interleaved ? "interleaved" : "split halves");
        kh::runner    r(1);
        dade_tensor * x     = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 2, 1, 2, 1);
        dade_tensor * theta = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 1, 2);
        for (int64_t l = 0; l < 2; ++l) {
            kh::set(x, 1.0f, 0, 0, l);
            kh::set(x, 0.0f, 1, 0, l);
        }
        const float two_pi = 6.2831855f;  // 2 pi rounded to single precision
        kh::set(theta, two_pi, 0, 0);
        kh::set(theta, -1.0f, 0, 1);
        dade_tensor * out = dade_rope_apply_angles(r.ctx, x, theta, interleaved);
        for (bool ref : { true, false }) {
            r.compute(out, 1, through_graph(ref));
            // 2 pi less one turn of 6.28125 + 0.0019353072: 1.748e-7
            EXPECT_EQ(kh::get(out, 0, 0, 0), 1.0f);
            EXPECT_NEAR(kh::get(out, 1, 0, 0), 1.748e-7, 0.002e-7);
            EXPECT_GT(kh::get(out, 1, 0, 0), 0.0f);
            // -1 is no turn away from [-pi, pi]: its own sine and cosine
            EXPECT_EQ(kh::get(out, 0, 1, 0), cosf(-1.0f));
            EXPECT_EQ(kh::get(out, 1, 1, 0), sinf(-1.0f));
        }
    }
}

// Larger cases through the vector rows' whole blocks: rows shared by blocks
// (few positions), by positions (40 of them), and a result of 32 MiB that
// is stored past the caches; the same bits on both roads at 3 and 8 threads.
TEST(HaldenRopeApply, VectorRowsEqualTheReferenceRowsOnLargerCases) {
    struct Shape { int64_t d, H, L; size_t mib; };
    for (const Shape & sh : { Shape{ 128, 5, 9, 4 }, Shape{ 64, 3, 40, 4 }, Shape{ 128, 64, 1024, 100 } }) {
        for (bool interleaved : { false, true }) {
            for (bool angles : { false, true }) {
                if (sh.mib > 4 && angles) {
                    continue;  // the streamed stores are the same for both tables
                }
                const Case c = { "larger", sh.d, sh.H, sh.L, 1, interleaved, angles };
                // a result stored past the caches starts on 32 bytes: the
                // floats put first that give it that, found on a small case
                // whose sizes are whole 32 bytes as the large one's are
                int64_t pad = 0;
                if (sh.mib > 4) {
                    const Case probe = { "probe", sh.d, 1, 4, 1, interleaved, false };
                    while (pad < 16 && (uintptr_t) RopeRun(probe, 1, pad).out->data % 32 != 0) {
                        ++pad;
                    }
                }
                RopeRun run(c, sh.mib, pad);
                if (sh.mib > 4) {
                    ASSERT_EQ((uintptr_t) run.out->data % 32, 0u);
                }
                run.r.compute(run.out, 1, through_graph(true));
                const std::vector<uint8_t> ref = result_bytes(run.out);
                for (int n : { 3, 8 }) {
                    run.r.compute(run.out, n, through_graph(false));
                    EXPECT_TRUE(result_bytes(run.out) == ref)
                        << "L " << sh.L << (interleaved ? " interleaved" : " split") << (angles ? " angles" : "")
                        << " at " << n << " threads";
                }
            }
        }
    }
}

TEST(HaldenRopeApplyDeathTest, BuildersCheckTheirOperands) {
    struct Refusal {
        const char *                                          name;
        std::function<void(dade_context *)>                    build;
        const char *                                          condition;
    };
    const Refusal refusals[] = {
        { "f16 source",
          [](dade_context * ctx) {
              dade_rope_apply(ctx, dade_new_tensor_4d(ctx, DADE_TYPE_F16, 4, 1, 2, 1),
                              dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, 2, 2), false);
          },
          "a->type == DADE_TYPE_F32 && pe->type == DADE_TYPE_F32" },
        { "odd head dimension",
          [](dade_context * ctx) {
              dade_rope_apply(ctx, dade_new_tensor_4d(ctx, DADE_TYPE_F32, 5, 1, 2, 1),
                              dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, 2, 2), false);
          },
          "a->ne[0] % 2 == 0" },
        { "table without 2x2 matrices",
          [](dade_context * ctx) {
              dade_rope_apply(ctx, dade_new_tensor_4d(ctx, DADE_TYPE_F32, 4, 1, 2, 1),
                              dade_new_tensor_4d(ctx, DADE_TYPE_F32, 4, 1, 2, 2), false);
          },
          "pe->ne[0] == 2 && pe->ne[1] == 2" },
        { "table of other positions",
          [](dade_context * ctx) {
              dade_rope_apply(ctx, dade_new_tensor_4d(ctx, DADE_TYPE_F32, 4, 1, 2, 1),
                              dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, 2, 3), true);
          },
          "pe->ne[2] == a->ne[0]/2 && pe->ne[3] == a->ne[2]" },
        { "rounded form, table of other positions",
          [](dade_context * ctx) {
              dade_rope_apply_rounded(ctx, dade_new_tensor_4d(ctx, DADE_TYPE_F32, 4, 1, 2, 1),
                                      dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, 2, 3), true);
          },
          "pe->ne[2] == a->ne[0]/2 && pe->ne[3] == a->ne[2]" },
        { "f16 angles",
          [](dade_context * ctx) {
              dade_rope_apply_angles(ctx, dade_new_tensor_4d(ctx, DADE_TYPE_F32, 4, 1, 2, 1),
                                     dade_new_tensor_2d(ctx, DADE_TYPE_F16, 2, 2), false);
          },
          "a->type == DADE_TYPE_F32 && theta->type == DADE_TYPE_F32" },
        { "angles of other pairs",
          [](dade_context * ctx) {
              dade_rope_apply_angles(ctx, dade_new_tensor_4d(ctx, DADE_TYPE_F32, 4, 1, 2, 1),
                                     dade_new_tensor_2d(ctx, DADE_TYPE_F32, 3, 2), false);
          },
          "theta->ne[0] == a->ne[0]/2 && theta->ne[1] == a->ne[2] && theta->ne[2] == 1 && theta->ne[3] == 1" },
    };
    for (const Refusal & f : refusals) {
        EXPECT_DEATH(
            {
                test_util::Context ctx(1 << 16, true);
                f.build(ctx);
            },
            test_util::assert_re(f.condition))
            << f.name;
    }
}

TEST(HaldenRopeApply, NodeAndSupport) {
    test_util::Context ctx(1 << 16, true);
    dade_tensor * a   = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 8, 3, 5, 2);
    dade_tensor * pe  = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, 4, 5);
    dade_tensor * out = dade_rope_apply(ctx, a, pe, true);
    EXPECT_EQ(out->op, DADE_OP_ROPE_APPLY);
    EXPECT_EQ(dade_n_dims(out), 3);
    EXPECT_EQ(out->ne[0], 8);
    EXPECT_EQ(out->ne[1], 5);
    EXPECT_EQ(out->ne[2], 6);
    EXPECT_EQ(dade_get_op_params_i32(out, 0), 1);
    EXPECT_EQ(dade_get_op_params_i32(out, 1), 0);
    EXPECT_EQ(dade_get_op_params_i32(out, 2), 0);
    EXPECT_EQ(out->src[0], a);
    EXPECT_EQ(out->src[1], pe);
    dade_tensor * by_angles = dade_rope_apply_angles(ctx, a, dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 5), false);
    EXPECT_EQ(dade_get_op_params_i32(by_angles, 0), 0);
    EXPECT_EQ(dade_get_op_params_i32(by_angles, 1), 1);

    dade_backend_dev_t cpu = dade_backend_reg_dev_get(dade_backend_cpu_reg(), 0);
    EXPECT_TRUE(dade_backend_dev_supports_op(cpu, out));
    EXPECT_TRUE(dade_backend_dev_supports_op(cpu, by_angles));
    EXPECT_TRUE(dade_backend_dev_supports_op(cpu, dade_rope_apply_rounded(ctx, a, pe, true)));
    // hand-made nodes the kernel cannot compute: declined, and refused by the
    // executor before a graph runs
    dade_tensor * f16_table = dade_rope_apply(ctx, a, pe, false);
    f16_table->src[1]       = dade_new_tensor_4d(ctx, DADE_TYPE_F16, 2, 2, 4, 5);
    dade_tensor * strided   = dade_rope_apply(ctx, a, pe, false);
    strided->nb[1] *= 2;
    strided->nb[2] *= 2;
    strided->nb[3] *= 2;
    dade_tensor * short_table = dade_rope_apply(ctx, a, pe, false);
    short_table->src[1]       = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, 4, 3);
    dade_tensor * odd         = dade_rope_apply_angles(ctx, a, dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 5), true);
    odd->src[0]               = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 9, 3, 5, 2);
    for (dade_tensor * t : { f16_table, strided, short_table, odd }) {
        EXPECT_FALSE(dade_backend_dev_supports_op(cpu, t));
        EXPECT_FALSE(dade_cpu_node_has_kernel(t, false));
    }
}

} // namespace

} // namespace test_halden_rope_apply
