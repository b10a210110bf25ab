// The audio program's CPU kernels through the executor, at 1, 2, 3, 4 and 8
// threads (results must be byte-identical across the counts), against
// references: the numpy program tests/reference/pemrik_ref.py for the
// integer kernels, rounding and convolution, the shared IM2COL and
// MUL_MAT kernels where the build's forms must equal them, and plain loops
// written here for the accumulating product, the masks and the copies.

#include "kernel_harness.h"
#include "pemrik_test_util.h"
#include "dade-impl.h"

#include <math.h>

#include <functional>
#include <vector>

namespace test_pemrik_kernels {

namespace {

using namespace pemrik_test;
using test_util::assert_re;

// The initialiser is here for its call: configure_death_tests() runs during static initialisation,
// so its settings are in place before a TEST body in this file starts.
const bool death_setup = test_util::configure_death_tests();

// The one-thread run must stay first: compute_everywhere takes the first entry's bytes as its
// baseline, and its failure message names 1 thread as the run compared with.
const int kThreadCounts[] = { 1, 2, 3, 4, 8 };

// Sizes are given innermost first, so a is the row length. The trailing defaults of 1 let a call
// name just the dimensions it uses.
dade_tensor * t4(dade_context * ctx, dade_type type, int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) {
    return dade_new_tensor_4d(ctx, type, a, b, c, d);
}

// Element bytes of out (and its scale when it has one) after computing at
// every thread count; the results must not depend on the count.
std::vector<uint8_t> compute_everywhere(kh::runner & r, dade_tensor * out) {
    // Empty means that no baseline has been stored yet. The first pass fills it and later passes
    // are compared with it, which relies on out having at least one byte.
    std::vector<uint8_t> first;
    for (int n : kThreadCounts) {
        kh::run_opts o;
        o.through_graph = true;
        // The same node is computed once per thread count. After the loop out->data holds the
        // result of the last, eight-thread run, which is what tests that read the tensor directly
        // see; the returned bytes come from the one-thread run.
        const kh::run_info info = r.compute(out, n, o);
        // The checks here are EXPECT, not ASSERT, because gtest's fatal macros need a function
        // returning void and this one returns the bytes.
        EXPECT_TRUE(info.canary_ok) << n << " threads";
        std::vector<uint8_t> b(dade_nbytes(out));
        // The trailer is left out of the copy. For a type with extra bytes the scale is put back
        // separately below; for the other types the extra is 0 and the whole tensor is copied.
        memcpy(b.data(), out->data, b.size() - dade_type_extra_bytes(out->type));
        if (dade_type_extra_bytes(out->type)) {
            // Packs the result as codes followed directly by a 4-byte scale, the layout
            // expect_codes reads. With 10 i8_s elements b starts at 42 bytes, the scale goes to
            // offset 42 - 32 = 10, and cutting 28 bytes leaves 14. The rest of the 32-byte trailer
            // thus takes no part in the comparison.
            const float s = in_band_scale(out);
            memcpy(b.data() + b.size() - 32, &s, 4);
            b.resize(b.size() - 28);
        } else {
            b.resize(b.size());
        }
        if (first.empty()) {
            first = b;
        } else {
            EXPECT_TRUE(b == first) << "result at " << n << " threads differs from 1 thread";
        }
    }
    return first;
}

// Copies q.size() codes and then sets the scale in the trailer. q must hold exactly ne0*ne1*ne2
// codes: fewer leave elements unset, and more would run into the trailer that follows them. The
// context must allocate data.
dade_tensor * i8s_tensor(dade_context * ctx, const std::vector<int8_t> & q, float scale, int64_t ne0, int64_t ne1 = 1,
                         int64_t ne2 = 1) {
    dade_tensor * t = t4(ctx, DADE_TYPE_I8_S, ne0, ne1, ne2);
    memcpy(t->data, q.data(), q.size());
    set_in_band_scale(t, scale);
    return t;
}

// Copies 4 bytes per value, so v.size() must equal the product of the sizes given; a longer vector
// would write past the elements.
dade_tensor * f32_tensor(dade_context * ctx, const std::vector<float> & v, int64_t ne0, int64_t ne1 = 1,
                         int64_t ne2 = 1, int64_t ne3 = 1) {
    dade_tensor * t = t4(ctx, DADE_TYPE_F32, ne0, ne1, ne2, ne3);
    memcpy(t->data, v.data(), v.size() * 4);
    return t;
}

// Takes the layout returned by compute_everywhere for a type with a trailer: one byte per code,
// then the scale. The scale is compared by its bits, so a last-place difference fails, and so does
// -0.0 against 0.0. A failed ASSERT leaves this helper but not the test that called it.
void expect_codes(const std::vector<uint8_t> & got, const std::vector<int8_t> & want, float want_scale,
                  const char * what) {
    // The size check comes first because the loop and the memcpy below index got by want.size().
    ASSERT_EQ(got.size(), want.size() + 4) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ((int8_t) got[i], want[i]) << what << " element " << i;
    }
    float s;
    memcpy(&s, got.data() + want.size(), 4);
    EXPECT_EQ(bits(s), bits(want_scale)) << what << " scale " << s << " vs " << want_scale;
}

// ---------------------------------------------------------------------------
// MUL_MAT_ADD, MUL_MAT_ADD_RELU
// ---------------------------------------------------------------------------

TEST(PemrikMulMatAdd, MatchesNumpyInBothFormsAndBothOperators) {
    // K is the row length shared by both operands, M the number of weight rows, N the number of
    // activation rows and C the number of planes. The ordinary form has C = 1; the depthwise form
    // has a single weight row in each plane.
    struct Case { const char * name; bool depthwise; bool relu; int64_t K, M, N, C; };
    const Case cases[] = {
        { "ordinary", false, false, 200, 70, 9, 1 },
        { "ordinary relu", false, true, 45, 130, 5, 1 },
        { "depthwise", true, false, 40, 1, 11, 3 },
        { "depthwise relu", true, true, 33, 1, 70, 2 },
    };
    for (const Case & c : cases) {
        kh::runner r(64);
        const int64_t Ma = c.depthwise ? 1 : c.M;
        // Code counts of the two operands. The "depthwise" case gives na = 40*1*3 = 120 and nb =
        // 40*11*3 = 1320.
        const int64_t na = c.K * Ma * c.C, nb = c.K * c.N * c.C;
        const auto qa = codes((size_t) na, 1), qb = codes((size_t) nb, 2);
        const float sa = 0.013f, sb = 0.21f;
        dade_tensor * a = i8s_tensor(r.ctx, qa, sa, c.K, Ma, c.C);
        dade_tensor * b = i8s_tensor(r.ctx, qb, sb, c.K, c.N, c.C);
        // One bias value per output row in the ordinary form (70 in the first case), one per plane
        // in the depthwise form (3 in the third).
        const int64_t nbias = c.depthwise ? c.C : c.M;
        const auto bias = uniform((size_t) nbias, 3, -2.0f, 2.0f);
        dade_tensor * bt = f32_tensor(r.ctx, bias, nbias);
        dade_tensor * out = c.relu ? dade_mul_mat_add_relu(r.ctx, a, b, bt) : dade_mul_mat_add(r.ctx, a, b, bt);
        const auto got = compute_everywhere(r, out);

        ScratchDir dir;
        // The npy shapes list the outermost dimension first, the reverse of the tensor's sizes, so
        // K comes last. The depthwise weights drop their single-row dimension, and the ordinary
        // operands drop the single plane.
        if (c.depthwise) {
            write_npy(dir.file("a"), { c.C, c.K }, qa);
            write_npy(dir.file("b"), { c.C, c.N, c.K }, qb);
        } else {
            write_npy(dir.file("a"), { c.M, c.K }, qa);
            write_npy(dir.file("b"), { c.N, c.K }, qb);
        }
        write_npy(dir.file("bias"), { nbias }, bias);
        // The two flags travel as floats because the parameters share one float array. Their
        // order, scale of a, scale of b, relu, depthwise, is a contract with the reference
        // program.
        const std::vector<float> params = { sa, sb, c.relu ? 1.0f : 0.0f, c.depthwise ? 1.0f : 0.0f };
        write_npy(dir.file("params"), { 4 }, params);
        // Fatal on failure, since the next line reads the files the reference is expected to have
        // written.
        ASSERT_TRUE(run_reference("mul_mat_add", dir));
        expect_codes(got, read_npy<int8_t>(dir.file("codes")), read_npy<float>(dir.file("scale"))[0], c.name);
    }
}

// The largest magnitude before rectification is 2, from the value -2, so the scale is 2/127 even
// though that value ends up as code 0. Taking the scale after rectification would see a maximum of
// 1 and give the other element code 127 instead of 64.
TEST(PemrikMulMatAdd, ReluScaleComesFromValuesBeforeRectification) {
    kh::runner r;
    // y = 1*1*1 + bias: -2 and +1
    dade_tensor * a = i8s_tensor(r.ctx, { 1, 1 }, 1.0f, 1, 2);
    dade_tensor * b = i8s_tensor(r.ctx, { 1 }, 1.0f, 1, 1);
    dade_tensor * bias = f32_tensor(r.ctx, { -3.0f, 0.0f }, 2);
    const auto got = compute_everywhere(r, dade_mul_mat_add_relu(r.ctx, a, b, bias));
    expect_codes(got, { 0, 64 }, 2.0f / 127.0f, "relu"); // 1 * 127/2 = 63.5 rounds to 64
}

// Zero weights and a zero bias make the largest magnitude 0. The expected scale is then 0 with
// zero codes, so this covers the case where dividing by the scale has to be avoided. The 12 codes
// are 3 weight rows by 4 activation rows.
TEST(PemrikMulMatAdd, AllZeroResultsGiveScaleZero) {
    kh::runner r;
    dade_tensor * a = i8s_tensor(r.ctx, std::vector<int8_t>(64 * 3, 0), 0.5f, 64, 3);
    dade_tensor * b = i8s_tensor(r.ctx, codes(64 * 4, 9), 0.5f, 64, 4);
    dade_tensor * bias = f32_tensor(r.ctx, { 0, 0, 0 }, 3);
    const auto got = compute_everywhere(r, dade_mul_mat_add(r.ctx, a, b, bias));
    expect_codes(got, std::vector<int8_t>(12, 0), 0.0f, "zeros");
}

TEST(PemrikMulMatAddDeathTest, OrdinaryFormHasOnePlane) {
    // With two weight rows the operands do not count as depthwise, yet the activations have two
    // planes. The block builds its own runner because the statement runs in the death test's child
    // process. Commas in such a block must stay inside parentheses, or the macro takes them as
    // argument separators.
    EXPECT_DEATH(
        {
            kh::runner r;
            dade_tensor * a = i8s_tensor(r.ctx, codes(8 * 2, 1), 1.0f, 8, 2);
            dade_tensor * b = i8s_tensor(r.ctx, codes(8 * 3 * 2, 2), 1.0f, 8, 3, 2);
            dade_tensor * bias = f32_tensor(r.ctx, { 0, 0 }, 2);
            r.compute(dade_mul_mat_add(r.ctx, a, b, bias), 2, { false, true, true });
        },
        assert_re("depthwise || dst->ne[2] == 1"));
}

// ---------------------------------------------------------------------------
// ADD_SCALED, RMS_NORM_SCALED
// ---------------------------------------------------------------------------

TEST(PemrikAddScaled, MatchesNumpyWithOneRounding) {
    kh::runner r;
    // 37 by 29 gives 1073 elements. The gain g has one value per position in a row and is reused
    // for each of the 29 rows.
    const int64_t ne0 = 37, ne1 = 29;
    const auto qa = codes(ne0 * ne1, 5), qb = codes(ne0 * ne1, 6);
    const auto g = uniform(ne0, 7, -3.0f, 3.0f);
    const float sa = 0.037f, sb = 0.0041f;
    dade_tensor * out = dade_add_scaled(r.ctx, i8s_tensor(r.ctx, qa, sa, ne0, ne1), i8s_tensor(r.ctx, qb, sb, ne0, ne1),
                                        f32_tensor(r.ctx, g, ne0));
    const auto got = compute_everywhere(r, out);
    ScratchDir dir;
    // a and b are written flat, so the length of g is what carries the row length to the
    // reference.
    write_npy(dir.file("a"), { ne0 * ne1 }, qa);
    write_npy(dir.file("b"), { ne0 * ne1 }, qb);
    write_npy(dir.file("g"), { ne0 }, g);
    write_npy(dir.file("params"), { 2 }, std::vector<float>{ sa, sb });
    ASSERT_TRUE(run_reference("add_scaled", dir));
    expect_codes(got, read_npy<int8_t>(dir.file("codes")), read_npy<float>(dir.file("scale"))[0], "add_scaled");
}

TEST(PemrikRmsNormScaled, MatchesNumpyAndEpsActsOnRealValues) {
    // The second case tells real values from codes. At scale 1e-3 a code stands for at most 0.128
    // in magnitude, so a row's mean square is at most about 0.016 and eps = 1e-2 changes the
    // result clearly. Added to the mean square of raw codes, which can reach thousands, the same
    // eps would hardly show.
    struct Case { const char * name; float scale; float eps; bool zero_row; };
    const Case cases[] = {
        { "plain", 0.02f, 1e-5f, false },
        { "eps comparable to the real values", 1e-3f, 1e-2f, true },
    };
    for (const Case & c : cases) {
        kh::runner r;
        const int64_t L = 48, rows = 13;
        auto qa = codes(L * rows, 8);
        if (c.zero_row) {
            // Clears row 2, elements 96 to 143. Its mean square is 0, so eps alone keeps the
            // normalisation from dividing by zero.
            std::fill(qa.begin() + 2 * L, qa.begin() + 3 * L, 0);
        }
        const auto g = uniform(L, 9, 0.5f, 2.0f);
        dade_tensor * out = dade_rms_norm_scaled(r.ctx, i8s_tensor(r.ctx, qa, c.scale, L, rows),
                                                 f32_tensor(r.ctx, g, L), c.eps);
        const auto got = compute_everywhere(r, out);
        ScratchDir dir;
        write_npy(dir.file("a"), { rows, L }, qa);
        write_npy(dir.file("g"), { L }, g);
        write_npy(dir.file("params"), { 2 }, std::vector<float>{ c.scale, c.eps });
        ASSERT_TRUE(run_reference("rms_norm_scaled", dir));
        expect_codes(got, read_npy<int8_t>(dir.file("codes")), read_npy<float>(dir.file("scale"))[0], c.name);
        if (c.zero_row) {
            // Stated apart from the reference: a row of zeros must stay zero codes whatever scale
            // the other rows produce.
            for (int64_t j = 0; j < L; ++j) EXPECT_EQ(got[2 * L + j], 0);
        }
    }
}

// ---------------------------------------------------------------------------
// MUL_MAT with i2_s weights
// ---------------------------------------------------------------------------

TEST(PemrikMulMatI2s, ExactAgainstIntegerModelCloseToFloatProduct) {
    // K is 3*128, as the kernel requires a multiple of 128; the Refusals test covers a length that
    // is not.
    const int64_t K = 384, M = 150;
    std::mt19937 rng(21);
    std::vector<float> wf((size_t) (K * M));
    std::vector<int8_t> wt(wf.size());
    // Draws weights from -1, 0 and 1 and stores each as 0.75 times that value, so quantising at
    // scale 0.75 loses nothing. wt keeps the integers for the reference, and wf holds the floats
    // that are quantised.
    for (size_t i = 0; i < wf.size(); ++i) {
        wt[i] = (int8_t) ((int) (rng() % 3) - 1);
        wf[i] = 0.75f * wt[i];
    }
    wf[0] = 0.75f; wt[0] = 1; // the scale is the largest magnitude
    const auto x = uniform((size_t) (K * 3 * 2), 22, -2.0f, 2.0f);

    kh::runner r(32);
    dade_tensor * w = t4(r.ctx, DADE_TYPE_I2_S, K, M);
    for (int64_t m = 0; m < M; ++m) {
        // rows quantised one by one keep the scale in the tensor's trailer
        std::vector<uint8_t> row((size_t) K / 4 + 32);
        dade_i2_s_from_float(wf.data() + m * K, row.data(), K);
        // Copies just the K/4 = 96 code bytes, four weights to a byte. The 32 bytes that the row
        // buffer has beyond them belong to a trailer, which the tensor holds once after its last
        // row and not between rows.
        memcpy((char *) w->data + m * w->nb[1], row.data(), (size_t) K / 4);
    }
    // The row trailers were dropped, so the tensor's one scale is set by hand. It must equal the
    // factor used for wf above.
    set_in_band_scale(w, 0.75f);
    dade_tensor * xt = f32_tensor(r.ctx, x, K, 3, 2);
    dade_tensor * out = dade_mul_mat(r.ctx, w, xt);

    // plan: codes rounded up to 4 bytes, then 6 scales and 6 sums
    dade_cgraph * g = dade_new_graph(r.ctx);
    dade_build_forward_expand(g, out);
    // Planned for one thread. The 3*2 = 6 activation rows need 384*6 = 2304 bytes of codes,
    // already a multiple of 4, then 6 floats and 6 int32 values for 48 bytes, then a further 64:
    // 2416 in total.
    const dade_cplan plan = dade_graph_plan(g, 1, nullptr);
    EXPECT_EQ(plan.work_size, (size_t) (K * 6 + 48 + 64));

    const auto got = compute_everywhere(r, out);
    ScratchDir dir;
    write_npy(dir.file("w"), { M, K }, wt);
    write_npy(dir.file("params"), { 1 }, std::vector<float>{ 0.75f });
    write_npy(dir.file("x"), { 6, K }, x);
    ASSERT_TRUE(run_reference("mul_mat_i2s", dir));
    const auto y  = read_npy<float>(dir.file("y"));
    const auto yf = read_npy<double>(dir.file("yf"));
    ASSERT_EQ(y.size(), (size_t) (6 * M));
    // y is matched bit for bit, while yf, the double product, is matched within a bound. That
    // bound is 0.75*384*(2/127)*0.5*0.6, about 1.36. Without the factor 0.6 it would be about
    // 2.27, the sum of the largest rounding error over 384 nonzero weights.
    for (size_t i = 0; i < y.size(); ++i) {
        float v;
        memcpy(&v, got.data() + i * 4, 4);
        ASSERT_EQ(bits(v), bits(y[i])) << i;
        // activation rounding: at most half a step (amax/127 <= 2/127) per term
        EXPECT_NEAR(v, yf[i], 0.75 * K * (2.0 / 127.0) * 0.5 * 0.6) << i;
    }
}

// Each row breaks one kernel condition and keeps the other two: 200 is not a multiple of 128, two
// weight planes are too many, and a transposed activation tensor has elements more than 4 bytes
// apart.
struct I2sRefusal { const char * cond; int64_t K, M, ne2; bool strided; };

TEST(PemrikMulMatI2sDeathTest, Refusals) {
    const I2sRefusal cases[] = {
        { "ne00 % 128 == 0", 200, 4, 1, false },
        { "ne02 == 1 && ne03 == 1", 128, 4, 2, false },
        { "nb10 == sizeof(float)", 128, 4, 1, true },
    };
    for (const I2sRefusal & c : cases) {
        EXPECT_DEATH(
            {
                kh::runner r;
                dade_tensor * w = t4(r.ctx, DADE_TYPE_I2_S, c.K, c.M, c.ne2);
                memset(w->data, 0x55, dade_nbytes(w));
                dade_tensor * x = c.strided ? kh::transposed(r.ctx, DADE_TYPE_F32, c.K, 2, c.ne2)
                                            : t4(r.ctx, DADE_TYPE_F32, c.K, 2, c.ne2);
                kh::fill_uniform(x, 1);
                r.compute(dade_mul_mat(r.ctx, w, x), 2, { false, true, true });
            },
            assert_re(c.cond))
            << c.cond;
    }
}

// ---------------------------------------------------------------------------
// Kernel refusals
// ---------------------------------------------------------------------------

struct KernelRefusal {
    const char * what;
    // Holds a finished pattern, already passed through assert_re, unlike I2sRefusal::cond, which
    // is the plain condition text.
    std::string  re;
    // A std::function because the lambdas capture the shared options by reference, which a plain
    // function pointer could not hold.
    std::function<void()> run;
};

TEST(PemrikKernelsDeathTest, RefusalsNameTheirCondition) {
    const kh::run_opts graph{ false, true, true };
    const KernelRefusal cases[] = {
        { "ADD_SCALED on f32 operands", assert_re("src0->type == DADE_TYPE_I8_S"), [&] {
              kh::runner r;
              dade_tensor * a = t4(r.ctx, DADE_TYPE_F32, 8, 2);
              kh::fill_uniform(a, 1);
              // The builder accepts f32 operands here, so the refusal comes from the kernel, as
              // the name src0 in the expected text shows.
              r.compute(dade_add_scaled(r.ctx, a, a, t4(r.ctx, DADE_TYPE_F32, 8)), 1, graph);
          } },
        { "MUL_MAT_ADD with strided activations", assert_re("dade_is_contiguous(src1)"), [&] {
              kh::runner r;
              dade_tensor * a = i8s_tensor(r.ctx, codes(16 * 2, 1), 1.0f, 16, 2);
              dade_tensor * big = i8s_tensor(r.ctx, codes(32 * 3, 2), 1.0f, 32, 3);
              // Takes the first 16 codes of each 32-code row. The view's rows are 32 bytes apart
              // but hold 16 bytes each, so it is not contiguous.
              dade_tensor * b = dade_view_2d(r.ctx, big, 16, 3, big->nb[1], 0);
              r.compute(dade_mul_mat_add(r.ctx, a, b, f32_tensor(r.ctx, { 0, 0 }, 2)), 1, graph);
          } },
        { "IM2COL_ASYM in two dimensions",
          assert_re("!is_2D && \"dade_im2col_asym: only the 1D case is implemented\""), [&] {
              kh::runner r;
              dade_tensor * x = i8s_tensor(r.ctx, codes(8 * 8 * 2, 3), 1.0f, 8, 8, 2);
              // The argument true selects the two-dimensional form. The builder records it, and
              // the refusal comes when the node is computed.
              r.compute(dade_im2col_asym(r.ctx, t4(r.ctx, DADE_TYPE_F32, 3, 3, 2), x, 1, 1, 1, 1, 1, 1, 1, true,
                                         DADE_TYPE_I8_S), 1, graph);
          } },
        { "IM2COL_FAST_1D into f16 with an f32 kernel", assert_re("src0->type == DADE_TYPE_F16"), [&] {
              kh::runner r;
              dade_tensor * x = t4(r.ctx, DADE_TYPE_F32, 9, 2);
              kh::fill_uniform(x, 4);
              dade_tensor * col = dade_im2col(r.ctx, t4(r.ctx, DADE_TYPE_F32, 3, 2), x, 1, 0, 0, 0, 1, 0, false,
                                              DADE_TYPE_F16);
              // Rewrites the operator of an ordinary IM2COL node. dade_conv_1d_fast_1d_im2col
              // makes its expansion in the kernel's own type, so an f32 kernel with an f16 result
              // is put together by hand.
              col->op = DADE_OP_IM2COL_FAST_1D;
              r.compute(col, 1, graph);
          } },
        { "DIAG_MASK_INF with a negative n_past", assert_re("n_past >= 0"), [&] {
              kh::runner r;
              dade_tensor * a = t4(r.ctx, DADE_TYPE_F32, 3, 3);
              kh::fill_uniform(a, 5);
              // The builder takes -1 as it is; the check on n_past belongs to the kernel.
              r.compute(dade_diag_mask_inf(r.ctx, a, -1), 1, graph);
          } },
        { "i2_s product with too small a work buffer",
          assert_re("params->wsize >= qy_bytes + nrows_y*(sizeof(float) + sizeof(int32_t))"), [&] {
              kh::runner r;
              dade_tensor * w = t4(r.ctx, DADE_TYPE_I2_S, 128, 4);
              memset(w->data, 0x55, dade_nbytes(w));
              dade_tensor * x = t4(r.ctx, DADE_TYPE_F32, 128, 2);
              kh::fill_uniform(x, 6);
              kh::run_opts small;
              small.through_graph = true;
              // The kernel needs 256 bytes of codes plus 2 rows * (4 + 4) bytes of scales and
              // sums, 272 in all, so 256 falls 16 bytes short.
              small.work_size     = 128 * 2; // the codes, without scales and sums
              r.compute(dade_mul_mat(r.ctx, w, x), 1, small);
          } },
        { "in-band scale of an f32 tensor", assert_re("extra > 0 && \"type has no in-band scale\""), [&] {
              // No graph is computed in this case or the next: the accessor itself makes the
              // check.
              test_util::Context ctx(1 << 16, false);
              (void) dade_in_band_scale(t4(ctx, DADE_TYPE_F32, 4));
          } },
        { "in-band scale of a strided view", assert_re("dade_is_contiguous(tensor)"), [&] {
              test_util::Context ctx(1 << 16, false);
              // Four rows of 8 codes. The view made from it takes every second row, 16 bytes
              // apart, which leaves gaps.
              dade_tensor * a = t4(ctx, DADE_TYPE_I8_S, 8, 4);
              (void) dade_in_band_scale(dade_view_2d(ctx, a, 8, 2, a->nb[1] * 2, 0));
          } },
    };
    for (const KernelRefusal & c : cases) {
        EXPECT_DEATH(c.run(), c.re) << c.what;
    }
}

// ---------------------------------------------------------------------------
// MUL_MAT_PACK4, MUL_MAT_ACC, hints
// ---------------------------------------------------------------------------

TEST(PemrikMulMatPack4, EqualsMulMat) {
    // The two operators run in separate runners on operands filled with the same seeds, so the
    // results can be compared byte for byte. The weights have 12 rows because the packed builder
    // requires a multiple of 4.
    for (dade_type wt : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_Q8_0 }) {
        kh::runner ra, rb;
        std::vector<uint8_t> results[2];
        for (int k = 0; k < 2; ++k) {
            kh::runner & r = k == 0 ? ra : rb;
            dade_tensor * a = t4(r.ctx, DADE_TYPE_F32, 96, 12);
            kh::fill_uniform(a, 31);
            dade_tensor * aw = a;
            if (wt != DADE_TYPE_F32) {
                aw = t4(r.ctx, wt, 96, 12);
                // Converts the 12 rows of 96 floats into the weight type. Both passes do this from
                // the same floats, so both operators get the same weights.
                dade_quantize_chunk(wt, (const float *) a->data, aw->data, 0, 12, 96, nullptr);
            }
            dade_tensor * b = t4(r.ctx, DADE_TYPE_F32, 96, 7, 2);
            kh::fill_uniform(b, 32);
            dade_tensor * out = k == 0 ? dade_mul_mat(r.ctx, aw, b) : dade_mul_mat_pack4(r.ctx, aw, b);
            results[k] = compute_everywhere(r, out);
        }
        EXPECT_TRUE(results[0] == results[1]) << dade_type_name(wt);
    }
}

TEST(PemrikMulMatAcc, EqualsAnFmaLoopAndAccumulatesTwice) {
    kh::runner r;
    const int64_t K = 33, M = 10, N = 7;
    dade_tensor * a = t4(r.ctx, DADE_TYPE_F32, K, M);
    dade_tensor * b = kh::transposed(r.ctx, DADE_TYPE_F32, K, N); // strided second operand
    dade_tensor * acc = t4(r.ctx, DADE_TYPE_F32, M, N);
    kh::fill_uniform(a, 41);
    kh::fill_uniform(b, 42);
    kh::fill_uniform(acc, 43);
    // Saved before computing because the operator writes into acc itself: its result is a view of
    // acc.
    std::vector<float> acc0 = kh::values(acc);
    dade_tensor * once  = dade_mul_mat_acc(r.ctx, a, b, acc);
    // Using once as the accumulator chains the nodes, so the second product is added after the
    // first, in the same storage.
    dade_tensor * twice = dade_mul_mat_acc(r.ctx, a, b, once);
    compute_everywhere(r, twice);
    for (int64_t i = 0; i < N; ++i) {
        for (int64_t j = 0; j < M; ++j) {
            // The reference starts from 0 and applies one fused multiply-add per k in ascending
            // order. Comparing bits makes that order part of the kernel's contract. The product is
            // then added twice with a rounding each time, which need not equal adding 2*x. The
            // expected value also assumes that each thread count starts from the original acc.
            float x = 0.0f;
            for (int64_t k = 0; k < K; ++k) x = fmaf(kh::get(a, k, j), kh::get(b, k, i), x);
            const float want = (acc0[i * M + j] + x) + x;
            EXPECT_EQ(bits(kh::get(acc, j, i)), bits(want)) << j << "," << i;
        }
    }
}

TEST(PemrikMulMatAcc, OnZerosEqualsMulMat) {
    kh::runner r;
    const int64_t K = 64, M = 12, N = 5;
    dade_tensor * a = t4(r.ctx, DADE_TYPE_F32, K, M);
    dade_tensor * b = t4(r.ctx, DADE_TYPE_F32, K, N);
    dade_tensor * acc = t4(r.ctx, DADE_TYPE_F32, M, N);
    kh::fill_uniform(a, 51);
    kh::fill_uniform(b, 52);
    // With a zero accumulator the result is the product alone, so it can be set against MUL_MAT.
    kh::fill(acc, [](int64_t) { return 0.0f; });
    dade_tensor * mm = dade_mul_mat(r.ctx, a, b);
    // both in one graph: the accumulated product minus the plain one
    dade_tensor * diff = dade_sub(r.ctx, dade_mul_mat_acc(r.ctx, a, b, acc), mm);
    compute_everywhere(r, diff);
    for (float v : kh::values(diff)) {
        EXPECT_NEAR(v, 0.0f, 2e-5f); // the two products sum in different orders
    }
}

TEST(PemrikMulMatAccDeathTest, BroadcastIsRefusedByTheKernel) {
    // The weights have one plane and the activations two. The builder accepts this with a matching
    // acc, and the kernel refuses it.
    EXPECT_DEATH(
        {
            kh::runner r;
            dade_tensor * a = t4(r.ctx, DADE_TYPE_F32, 8, 3);
            dade_tensor * b = t4(r.ctx, DADE_TYPE_F32, 8, 2, 2);
            dade_tensor * acc = t4(r.ctx, DADE_TYPE_F32, 3, 2, 2);
            r.compute(dade_mul_mat_acc(r.ctx, a, b, acc), 1, { false, true, true });
        },
        assert_re("src1->ne[2] == 1 && src1->ne[3] == 1"));
}

TEST(PemrikMulMat, HadamardHintIsF32OnlyOtherHintsArePlainProducts) {
    kh::runner r;
    dade_tensor * a = t4(r.ctx, DADE_TYPE_F16, 16, 16);
    dade_tensor * b = t4(r.ctx, DADE_TYPE_F32, 16, 3);
    kh::fill_uniform(a, 1);
    kh::fill_uniform(b, 2);
    dade_tensor * hinted = dade_mul_mat(r.ctx, a, b);
    // Hint 2 on f16 weights must leave the product unchanged. The node built next adds the plain
    // product times -1, so each element is exactly 0 when the two agree.
    dade_mul_mat_set_hint(hinted, 2);
    dade_tensor * plain = dade_mul_mat(r.ctx, a, b);
    dade_tensor * both = dade_add(r.ctx, hinted, dade_scale(r.ctx, plain, -1.0f));
    compute_everywhere(r, both);
    for (float v : kh::values(both)) EXPECT_EQ(v, 0.0f);

    // Value 1 asks for the Hadamard path, which stops on f16 operands. The expected text is a
    // plain message and not an assertion, so it does not go through assert_re.
    EXPECT_DEATH(
        {
            kh::runner r2;
            dade_tensor * h = dade_mul_mat(r2.ctx, t4(r2.ctx, DADE_TYPE_F16, 16, 16), t4(r2.ctx, DADE_TYPE_F16, 16, 2));
            dade_mul_mat_set_lowering(h, 1);
            r2.compute(h, 1, { false, true, true });
        },
        "fatal error - fwht is F32 only");
}

// ---------------------------------------------------------------------------
// ROUND_BF16, SNAKE_1D
// ---------------------------------------------------------------------------

TEST(PemrikRoundBf16, FixedCasesAndNumpyBits) {
    // Inputs and results are bit patterns, because a NaN would not compare equal as a float.
    struct Case { uint32_t in, out; };
    const Case fixed[] = {
        { 0x3f808000u, 0x3f800000u }, // 1.00390625: a tie, even upper half stays
        { 0x3f818000u, 0x3f820000u }, // 1.01171875: a tie with odd upper half rounds up
        { 0x7f7fffffu, 0x7f800000u }, // the largest finite value rounds to infinity
        { 0x7f800001u, 0x7fc00000u }, // signalling NaN becomes quiet
        { 0xff800000u, 0xff800000u }, // -inf stays
        { 0x3f800000u, 0x3f800000u }, // representable: unchanged
    };
    std::vector<uint32_t> in;
    // The fixed cases go in first so that the last loop finds them at the same indices in the
    // result.
    for (const Case & c : fixed) in.push_back(c.in);
    std::mt19937 rng(77);
    // Random 32-bit patterns rather than random floats, so that NaNs, infinities and subnormals
    // can occur as well.
    for (int i = 0; i < 4000; ++i) in.push_back(rng());
    const int64_t n = (int64_t) in.size();

    kh::runner r;
    // There are 6 + 4000 = 4006 inputs, so the tensor gets 4006/500 + 1 = 9 rows, 4500 elements.
    // The 494 beyond the inputs are zeroed here and in padded alike.
    dade_tensor * x = t4(r.ctx, DADE_TYPE_F32, 500, n / 500 + 1);
    memset(x->data, 0, dade_nbytes(x));
    memcpy(x->data, in.data(), in.size() * 4);
    const auto got = compute_everywhere(r, dade_round_bf16(r.ctx, x));
    std::vector<uint32_t> padded(in);
    padded.resize((size_t) dade_nelements(x), 0);
    ScratchDir dir;
    // The cast changes just the element type given to the file; the bit patterns pass through, and
    // the answer is read back as integers.
    write_npy(dir.file("x"), { (int64_t) padded.size() }, reinterpret_cast<const float *>(padded.data()));
    ASSERT_TRUE(run_reference("round_bf16", dir));
    const auto want = read_npy<uint32_t>(dir.file("y"));
    ASSERT_EQ(want.size(), padded.size());
    for (size_t i = 0; i < padded.size(); ++i) {
        uint32_t v;
        memcpy(&v, got.data() + i * 4, 4);
        ASSERT_EQ(v, want[i]) << std::hex << "input " << padded[i];
    }
    // Checks the fixed cases against their own expected bits too, so they do not depend on the
    // reference being right.
    for (size_t i = 0; i < std::size(fixed); ++i) {
        uint32_t v;
        memcpy(&v, got.data() + i * 4, 4);
        EXPECT_EQ(v, fixed[i].out) << std::hex << fixed[i].in;
    }
}

TEST(PemrikRoundBf16, HalfInputGivesF32Result) {
    kh::runner r;
    dade_tensor * x = t4(r.ctx, DADE_TYPE_F16, 9, 2);
    kh::fill_uniform(x, 5, -100.0f, 100.0f);
    dade_tensor * out = dade_round_bf16(r.ctx, x);
    ASSERT_EQ(out->type, DADE_TYPE_F32);
    compute_everywhere(r, out);
    const auto xs = kh::values(x), ys = kh::values(out);
    for (size_t i = 0; i < xs.size(); ++i) {
        const uint32_t u = bits(xs[i]);
        // Round to nearest, ties to even, on the upper 16 bits. For 0x3f808000 the upper half is
        // even, the sum is 0x3f80ffff and the result 0x3f800000; for 0x3f818000 the odd bit adds
        // one more and carries to 0x3f820000. The formula has no NaN case, which the finite inputs
        // here do not need.
        EXPECT_EQ(bits(ys[i]), (u + 0x7fffu + ((u >> 16) & 1u)) & 0xffff0000u) << i;
    }
}

TEST(PemrikSnake, FixedCasesAndFormula) {
    kh::runner r;
    const int64_t C = 19, rows = 6;
    auto xv = uniform(C * rows, 61, -4.0f, 4.0f);
    // Alpha stays at 0.2 or above because the formula divides by it.
    auto av = uniform(C, 62, 0.2f, 3.0f);
    xv[0] = 1.5707964f; av[0] = 1.0f; // pi/2 + sin(pi/2)^2 = pi/2 + 1
    xv[1] = 0.0f;
    dade_tensor * out = dade_snake_1d(r.ctx, f32_tensor(r.ctx, xv, C, rows), f32_tensor(r.ctx, av, C));
    compute_everywhere(r, out);
    const auto y = kh::values(out);
    EXPECT_NEAR(y[0], 1.5707964f + 1.0f, 2e-7f);
    EXPECT_EQ(y[1], 0.0f);
    // The reference is x + sin(x*a)^2/a in double. Alpha has one value per position in a row of
    // 19, hence i % C. The tolerance grows with the size of the expected value.
    for (int64_t i = 0; i < C * rows; ++i) {
        const double x = xv[i], a = av[i % C], s = sin(x * a);
        EXPECT_NEAR(y[i], x + s * s / a, 4e-6 * (1.0 + fabs(x + s * s / a))) << i;
    }
}

TEST(PemrikSnakeDeathTest, ThreeDimensionalInputIsRefused) {
    EXPECT_DEATH(
        {
            kh::runner r;
            dade_tensor * x = t4(r.ctx, DADE_TYPE_F32, 4, 2, 3);
            kh::fill_uniform(x, 1);
            dade_tensor * a = t4(r.ctx, DADE_TYPE_F32, 4);
            kh::fill_uniform(a, 2, 0.5f, 1.0f);
            r.compute(dade_snake_1d(r.ctx, x, a), 1, { false, true, true });
        },
        assert_re("src0->ne[2] == 1 && src0->ne[3] == 1"));
}

} // namespace

}  // namespace test_pemrik_kernels
