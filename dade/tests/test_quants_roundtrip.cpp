// Quantise-then-dequantise error of every storable type on seeded Gaussian
// rows, and the effect of importance weights.
#include "test_quants_common.h"

namespace test_quants_roundtrip {

using namespace qtest;

namespace {

constexpr int64_t kRows    = 8;
constexpr int64_t kPerRow  = 1024;

// Relative RMS error of the reference round trip, measured on these rows and
// set a little above it: a wrong bit position, scale or rounding rule moves
// the error far past these ceilings.
struct Ceiling {
    enum dade_type type;
    double         rel_rmse;
};

const Ceiling kCeilings[] = {
    { DADE_TYPE_Q4_0, 0.096 },   { DADE_TYPE_Q4_1, 0.087 },   { DADE_TYPE_Q5_0, 0.047 },
    { DADE_TYPE_Q5_1, 0.042 },   { DADE_TYPE_Q8_0, 0.0060 },  { DADE_TYPE_Q2_K, 0.33 },
    { DADE_TYPE_Q3_K, 0.17 },    { DADE_TYPE_Q4_K, 0.080 },   { DADE_TYPE_Q5_K, 0.040 },
    { DADE_TYPE_Q6_K, 0.0195 },  { DADE_TYPE_IQ4_NL, 0.085 }, { DADE_TYPE_IQ4_XS, 0.086 },
    { DADE_TYPE_TQ1_0, 0.86 },   { DADE_TYPE_TQ2_0, 0.86 },   { DADE_TYPE_MXFP4, 0.127 },
    { DADE_TYPE_NVFP4, 0.106 },  { DADE_TYPE_Q1_0, 0.625 },   { DADE_TYPE_Q2_0, 0.75 },
    { DADE_TYPE_F8_E4M3, 0.029 },
};

double rel_rmse(const std::vector<float> & x, const std::vector<float> & y) {
    double e = 0, s = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        e += ((double) y[i] - x[i]) * ((double) y[i] - x[i]);
        s += (double) x[i] * x[i];
    }
    return std::sqrt(e / s);
}

double weighted_sq_error(const std::vector<float> & x, const std::vector<float> & y, const std::vector<float> & w) {
    double e = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double d = (double) y[i] - x[i];
        e += w[i % w.size()] * d * d;
    }
    return e;
}

TEST(QuantsRoundTrip, ErrorStaysUnderCeiling) {
    const std::vector<float> x = gaussian(kRows * kPerRow, 1234);
    for (const Ceiling & c : kCeilings) {
        SCOPED_TRACE(dade_type_name(c.type));
        const auto & r = routines(c.type);
        std::vector<uint8_t> q(kRows * dade_row_size(c.type, kPerRow));
        const size_t written = r.quantize(x.data(), q.data(), kRows, kPerRow, nullptr);
        EXPECT_EQ(written, q.size());
        std::vector<float> y(x.size());
        r.dequantize(q.data(), y.data(), (int64_t) x.size());
        const double err = rel_rmse(x, y);
        EXPECT_LT(err, c.rel_rmse);
        // The error is not suspiciously small either (a decoder that echoes
        // its input would pass the ceiling).
        EXPECT_GT(err, c.rel_rmse * 0.5);
    }
}

// Scaling the input scales the output: the block scales do their job over a
// wide range of magnitudes.
TEST(QuantsRoundTrip, ScaleInvariance) {
    const std::vector<float> base = gaussian(kPerRow, 99);
    for (const Ceiling & c : kCeilings) {
        if (c.type == DADE_TYPE_F8_E4M3) continue; // a plain element type, not scaled per block
        SCOPED_TRACE(dade_type_name(c.type));
        for (float scale : { 1e-3f, 1e3f }) {
            // nvfp4 scales have no exponent below 2^-9: such rows need a
            // tensor-wide scale first, and quantise to zero on their own.
            if (c.type == DADE_TYPE_NVFP4 && scale < 1.0f) continue;
            std::vector<float> x(base);
            for (float & v : x) v *= scale;
            const auto y = dequantize(c.type, quantize_ref(c.type, x), kPerRow);
            EXPECT_LT(rel_rmse(x, y), c.rel_rmse * 1.2) << scale;
        }
    }
}

// With importance weights the weighted squared error goes down.
TEST(QuantsRoundTrip, ImportanceWeightsLowerWeightedError) {
    const std::vector<float> x = gaussian(kRows * kPerRow, 4321);
    // Strongly uneven importance: a few columns matter a lot.
    std::vector<float> w = uniform(kPerRow, 77, 0.0f, 1.0f);
    for (float & v : w) v = 0.05f + std::pow(v, 8.0f) * 50.0f;
    const enum dade_type weighted[] = { DADE_TYPE_Q4_0, DADE_TYPE_Q4_1, DADE_TYPE_Q5_0, DADE_TYPE_Q5_1,
                                        DADE_TYPE_Q2_K, DADE_TYPE_Q3_K, DADE_TYPE_Q4_K, DADE_TYPE_Q5_K,
                                        DADE_TYPE_Q6_K, DADE_TYPE_IQ4_NL, DADE_TYPE_IQ4_XS };
    for (enum dade_type t : weighted) {
        SCOPED_TRACE(dade_type_name(t));
        const auto & r = routines(t);
        std::vector<uint8_t> q0(kRows * dade_row_size(t, kPerRow)), q1(q0.size());
        r.quantize(x.data(), q0.data(), kRows, kPerRow, nullptr);
        EXPECT_EQ(r.quantize(x.data(), q1.data(), kRows, kPerRow, w.data()), q1.size());
        std::vector<float> y0(x.size()), y1(x.size());
        r.dequantize(q0.data(), y0.data(), (int64_t) x.size());
        r.dequantize(q1.data(), y1.data(), (int64_t) x.size());
        const double e0 = weighted_sq_error(x, y0, w);
        const double e1 = weighted_sq_error(x, y1, w);
        EXPECT_LT(e1, 0.8 * e0) << e1 / e0;
        // The unweighted error does not explode in exchange.
        EXPECT_LT(rel_rmse(x, y1), 2.0 * rel_rmse(x, y0));
    }
}

} // namespace

}  // namespace test_quants_roundtrip
