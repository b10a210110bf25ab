// The int8 product with group rotation on the CPU. Reference: numpy
// (reference/int8_convrot_reference.py) rotates, quantises and multiplies
// the same inputs in single precision, one operation at a time. Over a
// table of cases (rotation groups 1, 4, 16, 64 and 256, no rotation, the
// R = 5, K = 16 layout whose scales start at byte 128, a zero row, a row of
// half-way values, weights of -128, row and weight counts off the vector
// tiles and jobs, dot tails of 1 to 16 bytes, one row by one weight row,
// rows of 8224 bytes), both roads, the quantising node feeding the product
// and the product quantising its F32 input itself, equal the reference: the
// packed tensor byte for byte, the product within 1e-6; each road in
// reference mode, with the AVX2 dot products and with the best the
// processor has (AVX-512 VNNI where it runs) at 1, 2 and 8 threads with the
// same bits, through the executor and through the harness's own node loop
// (jobs from the chunk counter and in turn). A packed input holding -128
// gives a plain loop's bits in every form. Known values pin the half-way
// rounding and the zero row; weights stored rotated give the float product
// only with the input rotated alike. The builders' assertions, the
// packed-input test, the support answers and the work size close it.

#include <gtest/gtest.h>

#include "kernel_harness.h"
#include "python_scripts.h"
#include "test_util.h"

#include "dade-backend.h"
#include "dade-cpu.h"
#include "dade-cpu-extension.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace test_halden_int8 {

namespace {

const bool death_configured = test_util::configure_death_tests();

struct Case {
    const char * name;
    int64_t      K, R, N;
    int          G;        // 0: no rotation (the F32 road alone)
    bool         bias;
    int          zero_row;  // -1: none
    bool         halfway;   // row 1 holds values half-way between integers (G = 1)
};

const Case kCases[] = {
    { "G 1, R 5, K 16: P 8, S 2", 16, 5, 3, 1, true, 2, true },
    { "G 4, R 5, K 16", 16, 5, 6, 4, true, -1, false },
    { "G 16, K 48 (a dot tail)", 48, 7, 5, 16, false, 0, false },
    { "G 64", 128, 3, 4, 64, true, -1, false },
    { "G 256", 512, 6, 9, 256, true, 5, false },
    { "G 16 past the vector blocks", 64, 37, 21, 16, true, 36, false },
    { "no rotation", 40, 4, 5, 0, true, -1, false },
    // the vector forms' edges: register tiles of 4 rows by 2 or 4 weight
    // rows in jobs of up to 64 by 64 that halve until every thread has two
    { "G 16, R 70, N 67, K 80: jobs and tiles cut short", 80, 70, 67, 16, true, 69, false },
    { "no rotation, K 33: a one-byte dot tail", 33, 9, 5, 0, false, -1, false },
    { "G 4, one row by one weight row", 36, 1, 1, 4, true, -1, false },
    { "G 16, K 8224: rows longer than the AVX2 form keeps magnitudes of", 8224, 5, 3, 16, true, -1, false },
};

int64_t padded(int64_t r) {
    return (r + 3) / 4 * 4;
}
int64_t scale_rows(int64_t r, int64_t k) {
    return (4 * r + k - 1) / k;
}

// One case's inputs.
struct Inputs {
    std::vector<float>  x;  // [R][K]
    std::vector<int8_t> w;  // [N][K]
    std::vector<float>  ws; // [N]
    std::vector<float>  b;  // [N]

    explicit Inputs(const Case & c) : x(c.R * c.K), w(c.N * c.K), ws(c.N), b(c.N) {
        std::mt19937                          rng(11 + (uint32_t) (c.K * 7 + c.R * 3 + c.G));
        std::uniform_real_distribution<float> val(-3.0f, 3.0f);
        std::uniform_int_distribution<int>    wi(-128, 127);
        std::uniform_real_distribution<float> sc(0.001f, 0.02f);
        for (float & v : x) v = val(rng);
        for (int8_t & v : w) v = (int8_t) wi(rng);
        w[0] = -128; // |w| does not fit a signed byte
        for (float & v : ws) v = sc(rng);
        for (float & v : b) v = val(rng);
        if (c.zero_row >= 0) {
            std::fill(x.begin() + c.zero_row * c.K, x.begin() + (c.zero_row + 1) * c.K, 0.0f);
        }
        if (c.halfway) {
            const float row[] = { 127.0f, 0.5f, 1.5f, 2.5f, -0.5f, -1.5f, -2.5f, 3.5f, 126.5f, -126.5f, 0.0f };
            std::fill(x.begin() + c.K, x.begin() + 2 * c.K, 0.25f);
            std::copy(std::begin(row), std::end(row), x.begin() + c.K);
        }
    }

    void write(FILE * f, const Case & c) const {
        const int32_t head[5] = { (int32_t) c.K, (int32_t) c.R, (int32_t) c.N, c.G, c.bias };
        fwrite(head, sizeof(head), 1, f);
        fwrite(x.data(), 4, x.size(), f);
        fwrite(w.data(), 1, w.size(), f);
        fwrite(ws.data(), 4, ws.size(), f);
        if (c.bias) {
            fwrite(b.data(), 4, b.size(), f);
        }
    }
};

struct Expected {
    std::vector<uint8_t> packed;
    std::vector<float>   y;
};

// The numpy results of all cases.
std::vector<Expected> reference(const std::vector<Inputs> & in) {
    std::vector<Expected> out;
    char                  dir[] = "/tmp/halden_int8_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        ADD_FAILURE() << "no temporary folder";
        return out;
    }
    const std::string pin = std::string(dir) + "/in.bin", pout = std::string(dir) + "/out.bin";
    FILE *            f   = fopen(pin.c_str(), "wb");
    for (size_t i = 0; i < in.size(); ++i) {
        in[i].write(f, kCases[i]);
    }
    fclose(f);
    const std::string cmd = std::string("'") + RUNTIME_PYTHON + "' '" + HALDEN_REFERENCE_DIR +
                            "/int8_convrot_reference.py' '" + pin + "' '" + pout + "'";
    EXPECT_EQ(python_scripts::call(cmd), 0) << cmd;
    f = fopen(pout.c_str(), "rb");
    for (size_t i = 0; f != nullptr && i < in.size(); ++i) {
        const Case & c = kCases[i];
        Expected     e;
        e.packed.resize((padded(c.R) + scale_rows(c.R, c.K)) * c.K);
        e.y.resize(c.R * c.N);
        if (fread(e.packed.data(), 1, e.packed.size(), f) != e.packed.size() ||
            fread(e.y.data(), 4, e.y.size(), f) != e.y.size()) {
            break;
        }
        out.push_back(std::move(e));
    }
    if (f != nullptr) {
        fclose(f);
    }
    EXPECT_EQ(out.size(), in.size()) << "no output from " << cmd;
    const std::string rm = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
    return out;
}

// A product graph of one case: packed (the quantising node first) or F32.
struct ProductRun {
    kh::runner    r;
    dade_tensor * q = nullptr;
    dade_tensor * y = nullptr;

    ProductRun(const Case & c, const Inputs & in, bool packed) : r(8) {
        dade_tensor * x  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, c.K, c.R);
        dade_tensor * w  = dade_new_tensor_2d(r.ctx, DADE_TYPE_I8, c.K, c.N);
        dade_tensor * ws = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, c.N);
        dade_tensor * b  = c.bias ? dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, c.N) : nullptr;
        memcpy(x->data, in.x.data(), in.x.size() * 4);
        memcpy(w->data, in.w.data(), in.w.size());
        memcpy(ws->data, in.ws.data(), in.ws.size() * 4);
        if (b != nullptr) {
            memcpy(b->data, in.b.data(), in.b.size() * 4);
        }
        if (packed) {
            q = dade_quantize_i8_convrot(r.ctx, x, c.G);
            y = dade_mul_mat_i8_tensorwise(r.ctx, w, q, ws, b, c.G);
        } else {
            y = dade_mul_mat_i8_tensorwise(r.ctx, w, x, ws, b, c.G);
        }
    }
};

kh::run_opts road(bool use_ref, bool through_graph = true) {
    kh::run_opts o;
    o.through_graph = through_graph;
    o.use_ref       = use_ref;
    return o;
}

// The harness's own node loop (a chunk counter the executor did not set)
// runs this build's product and quantiser kernels.
const bool kernels_set = [] {
    kh::set_kernel(DADE_OP_MUL_MAT, dade_halden_compute_forward_mul_mat);
    kh::set_kernel(DADE_OP_QUANTIZE_I8_CONVROT, dade_compute_forward_quantize_i8_convrot);
    return true;
}();

// The packed bytes that are specified: the rows, the padding and R scales.
std::vector<uint8_t> specified(const std::vector<uint8_t> & packed, const Case & c) {
    return std::vector<uint8_t>(packed.begin(), packed.begin() + c.K * padded(c.R) + 4 * c.R);
}

TEST(HaldenInt8, ProductsEqualTheReferenceOnEveryRoad) {
    std::vector<Inputs> inputs;
    for (const Case & c : kCases) {
        inputs.emplace_back(c);
    }
    const std::vector<Expected> ref = reference(inputs);
    ASSERT_EQ(ref.size(), inputs.size());

    for (size_t i = 0; i < inputs.size(); ++i) {
        const Case & c = kCases[i];
        for (bool packed : { true, false }) {
            if (packed && c.G == 0) {
                continue;
            }
            SCOPED_TRACE(std::string(c.name) + (packed ? ", packed input" : ", F32 input"));
            ProductRun           run(c, inputs[i], packed);
            std::vector<uint8_t> first;
            // reference mode, the AVX2 dot products, the best the processor
            // has; each through the executor (jobs claimed from the chunk
            // counter it set) and through the harness's loop (the F32 road
            // sets the counter itself, the packed one hands jobs out in turn)
            for (int form : { 0, 1, 2 }) {
                dade_i8_dot_limit_to_avx2(form == 1);
                for (int n : { 1, 2, 8 }) {
                    for (bool executor : { true, false }) {
                        const kh::run_info info = run.r.compute(run.y, n, road(form == 0, executor));
                        EXPECT_TRUE(info.canary_ok) << "work buffer overrun";
                        const char *      names[] = { "reference mode", "AVX2 road", "best vector road" };
                        const std::string where   = std::string(names[form]) + ", " + std::to_string(n) + " threads" +
                                                  (executor ? "" : ", the harness's node loop");
                        if (packed) {
                            EXPECT_TRUE(specified(kh::bytes(run.q), c) == specified(ref[i].packed, c))
                                << "packed bytes, " << where;
                        }
                        const std::vector<uint8_t> got = kh::bytes(run.y);
                        if (first.empty()) {
                            first           = got;
                            const float * y = (const float *) run.y->data;
                            for (int64_t j = 0; j < c.R * c.N; ++j) {
                                const float want = ref[i].y[j];
                                EXPECT_NEAR(y[j], want, 1e-6 * std::max(1.0f, fabsf(want)))
                                    << "output " << j % c.N << " of row " << j / c.N << ", " << where;
                            }
                        } else {
                            EXPECT_TRUE(got == first)
                                << "product bits differ from reference mode, one thread: " << where;
                        }
                    }
                }
            }
            dade_i8_dot_limit_to_avx2(false);
        }
    }
}

// The quantising node's bytes of known rows: half-way values round to the
// even integer, the largest magnitude becomes 127, and a zero row has scale
// 0, zero bytes and the bias as its outputs.
TEST(HaldenInt8, HalfwayValuesRoundToEvenAndAZeroRowGivesTheBias) {
    const Case & c = kCases[0];
    const Inputs in(c);
    ProductRun   run(c, in, true);
    run.r.compute(run.y, 2, road(false));
    const int8_t * q = (const int8_t *) run.q->data;
    const int8_t   want[] = { 127, 0, 2, 2, 0, -2, -2, 4, 126, -126, 0 };
    for (size_t j = 0; j < sizeof(want); ++j) {
        EXPECT_EQ(q[c.K + j], want[j]) << "value " << j << " of the half-way row";
    }
    float scale1 = 0, scale2 = -1;
    memcpy(&scale1, (const char *) run.q->data + 128 + 4, 4);
    memcpy(&scale2, (const char *) run.q->data + 128 + 8, 4);
    EXPECT_EQ(scale1, 1.0f);
    EXPECT_EQ(scale2, 0.0f);
    for (int64_t j = 0; j < c.K; ++j) {
        EXPECT_EQ(q[2 * c.K + j], 0) << j;
    }
    const float * y = (const float *) run.y->data;
    for (int64_t f = 0; f < c.N; ++f) {
        EXPECT_EQ(y[2 * c.N + f], in.b[f]) << "output " << f << " of the zero row";
    }
}

// The rotation's purpose: weights stored rotated with the same group size
// give, through int8 on both sides, the float product of the unrotated
// weights (within the two quantisations' error); the same weights without
// the input's rotation give something else. The weights are rotated and
// quantised here by a plain loop of the transform as defined.
void rotate_plain(std::vector<double> & v, int g) {
    for (size_t t0 = 0; t0 < v.size(); t0 += (size_t) g) {
        for (int i = 0; i < g; ++i) {
            v[t0 + i] /= sqrt((double) g);
        }
        for (int e = 1; 4 * e <= g; e *= 4) {
            for (int t = 0; t < g; t += 4 * e) {
                for (int l = 0; l < e; ++l) {
                    double * p = &v[t0 + t + l];
                    const double u = p[0], w1 = p[e], w2 = p[2 * e], z = p[3 * e];
                    p[0]     = u + w1 + w2 - z;
                    p[e]     = u + w1 - w2 + z;
                    p[2 * e] = u - w1 + w2 + z;
                    p[3 * e] = -u + w1 + w2 + z;
                }
            }
        }
    }
}

TEST(HaldenInt8, RotatedWeightsGiveTheFloatProduct) {
    const int64_t K = 256, N = 6, R = 4;
    const int     G = 64;
    std::mt19937                           rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> x(R * K), w(N * K);
    for (double & v : x) v = u(rng);
    for (double & v : w) v = u(rng);
    x[3] = 40.0; // an outlier the rotation spreads over its group
    std::vector<double> want(R * N, 0.0);
    for (int64_t e = 0; e < R; ++e)
        for (int64_t f = 0; f < N; ++f)
            for (int64_t i = 0; i < K; ++i)
                want[e * N + f] += x[e * K + i] * w[f * K + i];

    for (int g : { G, 0 }) {
        kh::runner    r(4);
        dade_tensor * xt = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, K, R);
        dade_tensor * wt = dade_new_tensor_2d(r.ctx, DADE_TYPE_I8, K, N);
        dade_tensor * ws = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, N);
        for (int64_t i = 0; i < R * K; ++i) {
            ((float *) xt->data)[i] = (float) x[i];
        }
        for (int64_t f = 0; f < N; ++f) {
            std::vector<double> row(w.begin() + f * K, w.begin() + (f + 1) * K);
            rotate_plain(row, G); // stored rotated, whatever the input does
            double h = 0;
            for (double v : row) h = std::max(h, fabs(v));
            ((float *) ws->data)[f] = (float) (h / 127);
            for (int64_t i = 0; i < K; ++i) {
                ((int8_t *) wt->data)[f * K + i] = (int8_t) lrint(row[i] / (h / 127));
            }
        }
        dade_tensor * y = dade_mul_mat_i8_tensorwise(r.ctx, wt, xt, ws, nullptr, g);
        r.compute(y, 2, road(false));
        double err = 0, norm = 0;
        for (int64_t j = 0; j < R * N; ++j) {
            err += pow(((const float *) y->data)[j] - want[j], 2);
            norm += want[j] * want[j];
        }
        const double rel = sqrt(err / norm);
        if (g == G) {
            EXPECT_LT(rel, 0.02) << "rotated input";
        } else {
            EXPECT_GT(rel, 0.3) << "input not rotated";
        }
    }
}

// A packed input the quantiser did not write, with bytes of -128 (which no
// quantised row holds, and whose magnitude the AVX2 dot products' signed
// bytes cannot carry) against weights of both signs: every form at 1, 2
// and 8 threads gives a plain loop's integer sums times the two scales
// plus the bias, bit for bit.
TEST(HaldenInt8, PackedBytesOfMinus128GiveThePlainSums) {
    const int64_t K = 96, R = 9, N = 7, P = 12, S = 1;
    const int     G = 4;
    kh::runner    r(4);
    dade_tensor * x  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, K, R);
    dade_tensor * w  = dade_new_tensor_2d(r.ctx, DADE_TYPE_I8, K, N);
    dade_tensor * ws = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, N);
    dade_tensor * b  = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, N);
    dade_tensor * y  = dade_mul_mat_i8_tensorwise(r.ctx, w, dade_quantize_i8_convrot(r.ctx, x, G), ws, b, G);
    dade_tensor * in = dade_new_tensor_2d(r.ctx, DADE_TYPE_I8, K, P + S);
    ASSERT_EQ(y->src[1]->ne[1], P + S);
    y->src[1] = in;
    ASSERT_TRUE(dade_mul_mat_has_packed_i8_input(y));

    std::mt19937                       rng(3);
    std::uniform_int_distribution<int> byte(-128, 127);
    int8_t *                           q = (int8_t *) in->data;
    memset(q, 0, (size_t) ((P + S) * K));
    for (int64_t i = 0; i < R * K; ++i) {
        q[i] = (int8_t) (i % 3 == 0 ? -128 : byte(rng));
    }
    float xs[R];
    for (int64_t e = 0; e < R; ++e) {
        xs[e] = 0.01f + 0.001f * (float) e;
    }
    memcpy(q + P * K, xs, sizeof(xs));
    for (int64_t i = 0; i < N * K; ++i) {
        ((int8_t *) w->data)[i] = (int8_t) byte(rng);
    }
    for (int64_t f = 0; f < N; ++f) {
        ((float *) ws->data)[f] = 0.02f - 0.001f * (float) f;
        ((float *) b->data)[f]  = 0.5f * (float) f - 1.0f;
    }
    std::vector<float> want(R * N);
    for (int64_t e = 0; e < R; ++e) {
        for (int64_t f = 0; f < N; ++f) {
            int32_t acc = 0;
            for (int64_t i = 0; i < K; ++i) {
                acc += (int32_t) q[e * K + i] * (int32_t) ((const int8_t *) w->data)[f * K + i];
            }
            want[e * N + f] = (float) acc * xs[e] * ((const float *) ws->data)[f] + ((const float *) b->data)[f];
        }
    }
    for (int form : { 0, 1, 2 }) {
        dade_i8_dot_limit_to_avx2(form == 1);
        for (int n : { 1, 2, 8 }) {
            r.compute(y, n, road(form == 0));
            const float * got = (const float *) y->data;
            for (int64_t j = 0; j < R * N; ++j) {
                ASSERT_EQ(test_util::bits(got[j]), test_util::bits(want[j]))
                    << "output " << j % N << " of row " << j / N << ", form " << form << ", " << n << " threads";
            }
        }
    }
    dade_i8_dot_limit_to_avx2(false);
}

TEST(HaldenInt8, PackedInputNeedsThePaddedRowCount) {
    test_util::Context ctx(1 << 20, true);
    dade_tensor * x  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 16, 5);
    dade_tensor * w  = dade_new_tensor_2d(ctx, DADE_TYPE_I8, 16, 3);
    dade_tensor * ws = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 3);
    dade_tensor * q  = dade_quantize_i8_convrot(ctx, x, 4);
    EXPECT_EQ(q->ne[0], 16);
    EXPECT_EQ(q->ne[1], 10); // 8 rows, 2 of scales
    dade_tensor * y = dade_mul_mat_i8_tensorwise(ctx, w, q, ws, nullptr, 4);
    EXPECT_TRUE(dade_mul_mat_has_packed_i8_input(y));
    EXPECT_EQ(dade_get_op_params_i32(y, DADE_I8_SLOT_PACKED_GROUP), 4);
    EXPECT_EQ(y->ne[0], 3);
    EXPECT_EQ(y->ne[1], 5);
    // the same node over an input of 5 + 2 rows: not packed
    dade_tensor * short_input = dade_new_tensor_2d(ctx, DADE_TYPE_I8, 16, 7);
    y->src[1]                 = short_input;
    EXPECT_FALSE(dade_mul_mat_has_packed_i8_input(y));
    y->src[1] = q;
    dade_set_op_params_i32(y, DADE_I8_SLOT_PACKED_GROUP, 0);
    EXPECT_FALSE(dade_mul_mat_has_packed_i8_input(y));
}

dade_backend_dev_t cpu_dev() {
    return dade_backend_reg_dev_get(dade_backend_cpu_reg(), 0);
}

TEST(HaldenInt8, SupportAnswersAndWorkSize) {
    test_util::Context ctx(1 << 20, true);
    dade_tensor * x   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 5);
    dade_tensor * w   = dade_new_tensor_2d(ctx, DADE_TYPE_I8, 64, 3);
    dade_tensor * ws  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 3);
    dade_tensor * ws4 = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_tensor * q   = dade_quantize_i8_convrot(ctx, x, 16);
    dade_tensor * y   = dade_mul_mat_i8_tensorwise(ctx, w, x, ws, nullptr, 16);
    EXPECT_TRUE(dade_backend_dev_supports_op(cpu_dev(), q));
    EXPECT_TRUE(dade_backend_dev_supports_op(cpu_dev(), y));
    EXPECT_TRUE(dade_backend_dev_supports_op(cpu_dev(), dade_mul_mat_i8_tensorwise(ctx, w, q, ws, ws, 16)));
    EXPECT_EQ(dade_get_n_tasks(q, 6), 6);
    EXPECT_EQ(dade_get_n_tasks(y, 6), 6);
    // the rows of bytes (rounded up to 4) and a scale per row
    dade_cgraph * g = dade_new_graph(ctx);
    dade_build_forward_expand(g, y);
    EXPECT_GE(dade_graph_plan(g, 1, nullptr).work_size, (size_t) (320 + 5 * 4));

    struct Bad { const char * name; std::function<void(dade_tensor *)> spoil; };
    const Bad bad[] = {
        { "group of 1024 in the product", [](dade_tensor * t) { dade_set_op_params_i32(t, DADE_I8_SLOT_CONVROT, 1024); } },
        { "group that does not divide K", [](dade_tensor * t) { dade_set_op_params_i32(t, DADE_I8_SLOT_CONVROT, 48); } },
        { "four weight scales for three rows", [&](dade_tensor * t) { t->src[2] = ws4; } },
        { "a bias of F16", [&](dade_tensor * t) { t->src[3] = dade_new_tensor_1d(ctx, DADE_TYPE_F16, 3); } },
        { "a result of F16", [](dade_tensor * t) { t->type = DADE_TYPE_F16; } },
        { "a transposed input", [&](dade_tensor * t) { t->src[1] = dade_transpose(ctx, dade_new_tensor_2d(ctx, DADE_TYPE_F32, 5, 64)); } },
        { "three-dimensional weights", [&](dade_tensor * t) { t->src[0] = dade_new_tensor_3d(ctx, DADE_TYPE_I8, 64, 3, 2); } },
    };
    for (const Bad & b : bad) {
        dade_tensor * t = dade_mul_mat_i8_tensorwise(ctx, w, x, ws, nullptr, 16);
        b.spoil(t);
        EXPECT_FALSE(dade_backend_dev_supports_op(cpu_dev(), t)) << b.name;
    }
    // quantisers the kernel would refuse
    dade_tensor * big = dade_quantize_i8_convrot(ctx, dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1024, 2), 1024);
    EXPECT_FALSE(dade_backend_dev_supports_op(cpu_dev(), big)) << "a group of 1024";
    dade_tensor * short_q = dade_new_tensor_2d(ctx, DADE_TYPE_I8, 64, 7); // 8 + 1 rows wanted
    short_q->op           = DADE_OP_QUANTIZE_I8_CONVROT;
    short_q->src[0]       = x;
    dade_set_op_params_i32(short_q, 0, 16);
    EXPECT_FALSE(dade_backend_dev_supports_op(cpu_dev(), short_q)) << "a packed result of too few rows";
}

TEST(HaldenInt8DeathTest, BuildersCheckTheirOperands) {
    struct Bad { const char * cond; std::function<void(dade_context *)> build; };
    const auto f32 = [](dade_context * c, int64_t k, int64_t r) { return dade_new_tensor_2d(c, DADE_TYPE_F32, k, r); };
    const auto i8  = [](dade_context * c, int64_t k, int64_t n) { return dade_new_tensor_2d(c, DADE_TYPE_I8, k, n); };
    const auto v   = [](dade_context * c, int64_t n) { return dade_new_tensor_1d(c, DADE_TYPE_F32, n); };
    const Bad bad[] = {
        { "a->type == DADE_TYPE_F32", [](dade_context * c) { dade_quantize_i8_convrot(c, dade_new_tensor_2d(c, DADE_TYPE_F16, 16, 2), 4); } },
        { "dade_is_contiguous(a)", [&](dade_context * c) { dade_quantize_i8_convrot(c, dade_transpose(c, f32(c, 16, 16)), 4); } },
        { "group_size > 0 && a->ne[0] % group_size == 0", [&](dade_context * c) { dade_quantize_i8_convrot(c, f32(c, 16, 2), 64); } },
        { "n == 1", [&](dade_context * c) { dade_quantize_i8_convrot(c, f32(c, 16, 2), 8); } },
        { "weight->type == DADE_TYPE_I8", [&](dade_context * c) { dade_mul_mat_i8_tensorwise(c, f32(c, 16, 3), f32(c, 16, 2), v(c, 3), nullptr, 0); } },
        { "input->type == DADE_TYPE_F32 || input->type == DADE_TYPE_I8", [&](dade_context * c) { dade_mul_mat_i8_tensorwise(c, i8(c, 16, 3), dade_new_tensor_2d(c, DADE_TYPE_F16, 16, 2), v(c, 3), nullptr, 0); } },
        { "weight_scale != NULL && weight_scale->type == DADE_TYPE_F32", [&](dade_context * c) { dade_mul_mat_i8_tensorwise(c, i8(c, 16, 3), f32(c, 16, 2), nullptr, nullptr, 0); } },
        { "dade_nelements(weight_scale) == weight->ne[1]", [&](dade_context * c) { dade_mul_mat_i8_tensorwise(c, i8(c, 16, 3), f32(c, 16, 2), v(c, 4), nullptr, 0); } },
        { "bias == NULL || dade_nelements(bias) == weight->ne[1]", [&](dade_context * c) { dade_mul_mat_i8_tensorwise(c, i8(c, 16, 3), f32(c, 16, 2), v(c, 3), v(c, 2), 0); } },
        { "convrot_group_size == 0 || weight->ne[0] % convrot_group_size == 0", [&](dade_context * c) { dade_mul_mat_i8_tensorwise(c, i8(c, 16, 3), f32(c, 16, 2), v(c, 3), nullptr, 64); } },
        { "n == 0 || n == 1", [&](dade_context * c) { dade_mul_mat_i8_tensorwise(c, i8(c, 16, 3), f32(c, 16, 2), v(c, 3), nullptr, 8); } },
        { "input->op == DADE_OP_QUANTIZE_I8_CONVROT", [&](dade_context * c) { dade_mul_mat_i8_tensorwise(c, i8(c, 16, 3), i8(c, 16, 10), v(c, 3), nullptr, 4); } },
        { "input->ne[0] == weight->ne[0]", [&](dade_context * c) { dade_mul_mat_i8_tensorwise(c, i8(c, 32, 3), dade_quantize_i8_convrot(c, f32(c, 16, 5), 4), v(c, 3), nullptr, 4); } },
        { "dade_can_mul_mat(weight, logical_input)", [&](dade_context * c) { dade_mul_mat_i8_tensorwise(c, i8(c, 16, 3), f32(c, 32, 2), v(c, 3), nullptr, 0); } },
    };
    for (const Bad & b : bad) {
        EXPECT_DEATH(
            {
                test_util::Context ctx(1 << 20, true);
                b.build(ctx);
            },
            test_util::assert_re(b.cond))
            << b.cond;
    }
}

} // namespace

} // namespace test_halden_int8
