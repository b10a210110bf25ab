// The Spectrum forecaster.
//
// The per-entry weights and the blended forecast are checked against
// reference/spectrum_reference.py, a float64 numpy solve of the ridge
// normal equations on seeded random histories (tolerance scaled by the
// system's condition number). The defining cases are known values: w = 0 is
// the linear extrapolation exactly, degree 1 without ridge on two entries
// is the line through them, degree 0 the mean; the jitter pass on a
// singular system; the cycle rule (interval, warm-up, stop step), history
// capacity and the counters; the configuration refusals.

#include "dv_test_support.h"

#include "runtime/spectrum.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <math.h>

#include <deque>
#include <string>
#include <vector>

namespace test_spectrum {

namespace {

using dv::Tensor;

const bool death_setup = test_util::configure_death_tests();

SpectrumState configured(float w, int32_t m, float lam, int32_t window, float flex, int32_t warmup, float stop,
                         int64_t steps) {
    SpectrumState s;
    EXPECT_TRUE(s.configure(w, m, lam, window, flex, warmup, stop, steps));
    return s;
}

Tensor<float> values(std::vector<float> v) {
    const int64_t n = (int64_t) v.size();
    return Tensor<float>({ n }, std::move(v));
}

} // namespace

TEST(Spectrum, WeightsAndForecastMatchFloat64Solve) {
    const std::vector<dv_test::RefCase> cases = dv_test::reference_cases("spectrum_reference.py", "17");
    int n = 0;
    for (size_t k = 0; k + 1 < cases.size(); k += 2) {
        const dv_test::RefCase & rc = cases[k];
        ASSERT_EQ(rc.kind, "weights");
        ASSERT_EQ(cases[k + 1].kind, "blend");
        const int32_t m     = std::stoi(rc.words[0]);
        const float   lam   = std::stof(rc.words[1]);
        const int32_t query = std::stoi(rc.words[2]);
        const double  cond  = std::stod(rc.words[3]);
        const float   w     = std::stof(cases[k + 1].words[0]);
        SCOPED_TRACE("m=" + rc.words[0] + " lam=" + rc.words[1] + " step=" + rc.words[2]);
        const Tensor<float> & times = rc.tensor("times");
        std::deque<float> t(times.values().begin(), times.values().end());
        std::vector<float> c;
        ASSERT_TRUE(spectrum_weights(t, m, lam, SpectrumState::time_of(query), c));
        const Tensor<float> & want = rc.tensor("weights");
        ASSERT_EQ((int64_t) c.size(), want.numel());
        float scale = 1.0f;
        for (int64_t h = 0; h < want.numel(); ++h) {
            scale = std::max(scale, fabsf(want[h]));
        }
        const float tol = (float) std::max(2e-5, 3e-7 * cond) * scale;
        for (int64_t h = 0; h < want.numel(); ++h) {
            EXPECT_NEAR(c[(size_t) h], want[h], tol) << "entry " << h;
        }

        // The same history through the state: times come from the steps.
        const Tensor<float> & hist = rc.tensor("history");
        const int64_t N = hist.shape(0);
        const int64_t H = hist.shape(1);
        SpectrumState s = configured(w, m, lam, 2, 0.0f, 0, 0.0f, 100);
        s.times = t;
        for (int64_t h = 0; h < H; ++h) {
            s.history.emplace_back(hist.values().begin() + h * N, hist.values().begin() + (h + 1) * N);
        }
        s.step = query;
        Tensor<float> out({ N });
        ASSERT_TRUE(s.predict(&out));
        const Tensor<float> & f = rc.tensor("forecast");
        for (int64_t j = 0; j < N; ++j) {
            EXPECT_NEAR(out[j], f[j], tol * 4.0f + 2e-6f) << "element " << j;
        }
        ++n;
    }
    EXPECT_EQ(n, 27);
}

TEST(Spectrum, DefiningForecasts) {
    const Tensor<float> prev = values({ 1.0f, -2.0f, 0.375f, 10.0f });
    const Tensor<float> last = values({ 1.5f, -1.0f, 0.125f, 7.0f });
    struct Case {
        const char * name;
        float        w;
        int32_t      m;
        float        lam;
        int          entries;  // extra older entries before prev and last
    };
    const Case cases[] = {
        { "w 0 is the linear extrapolation", 0.0f, 3, 1.0f, 3 },
        { "w 0 with no ridge", 0.0f, 2, 0.0f, 1 },
        { "degree 1, no ridge, two entries: the line", 1.0f, 1, 0.0f, 0 },
        { "degree 0, no ridge: the mean", 1.0f, 0, 0.0f, 2 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        SpectrumState s = configured(k.w, k.m, k.lam, 2, 0.0f, 0, 0.0f, 50);
        // Entries of neighbouring steps lie 0.04 apart: without a ridge the
        // normal equations are ill-conditioned (about 10^3), least so
        // around t = 0, where this history is placed.
        s.step = 23;
        std::vector<Tensor<float>> older;
        for (int e = 0; e < k.entries; ++e) {
            older.push_back(values({ 0.5f * (float) e, 3.0f, -1.0f, 2.0f + (float) e }));
            s.update(older.back());
        }
        s.update(prev);
        s.update(last);
        Tensor<float> out({ 4 });
        ASSERT_TRUE(s.predict(&out));
        for (int64_t j = 0; j < 4; ++j) {
            const float linear = (last[j] - prev[j]) * 0.5f + last[j];
            if (k.w == 0.0f) {
                EXPECT_EQ(out[j], linear);
            } else if (k.m == 1) {
                EXPECT_NEAR(out[j], 2.0f * last[j] - prev[j], 1e-4f * std::max(1.0f, fabsf(last[j])));
            } else {
                float sum = prev[j] + last[j];
                for (const Tensor<float> & o : older) {
                    sum += o[j];
                }
                EXPECT_NEAR(out[j], sum / (float) (k.entries + 2), 1e-5f);
            }
        }
    }
}

TEST(Spectrum, SingularSystemTakesTheJitterPass) {
    // Two entries at the same time t = 0 (step 25): G = [[2, 0], [0, 0]],
    // the second pivot is 0; the jitter trace·1e-4/K = 1e-4 makes it
    // [[2.0001, 0], [0, 1e-4]], so both weights are 1 / 2.0001.
    std::vector<float> c;
    ASSERT_TRUE(spectrum_weights({ 0.0f, 0.0f }, 1, 0.0f, SpectrumState::time_of(30), c));
    ASSERT_EQ(c.size(), 2u);
    EXPECT_NEAR(c[0], 1.0f / 2.0001f, 1e-6f);
    EXPECT_NEAR(c[1], 1.0f / 2.0001f, 1e-6f);
    // A negative ridge that cancels the system: the jitter is 0 and the
    // retry fails too.
    EXPECT_FALSE(spectrum_weights({ 0.1f, 0.2f }, 0, -2.0f, 0.3f, c));
}

TEST(Spectrum, FailedFitIsComputedNotForecast) {
    SpectrumState s = configured(0.5f, 0, 1.0f, 2, 0.0f, 0, 0.0f, 20);
    s.update(values({ 1.0f, 2.0f }));
    s.update(values({ 3.0f, 5.0f }));
    s.lam = -2.0f;  // only reachable by editing the state: configure refuses it
    Tensor<float> out = values({ 7.0f, 7.0f });
    dv_test::LogCapture log;
    EXPECT_FALSE(s.predict(&out));
    EXPECT_EQ(out[0], 7.0f);
    EXPECT_EQ(s.step, 2);
    EXPECT_EQ(s.forecasts, 0);
    EXPECT_EQ(s.since_computed, 0);
    EXPECT_EQ(log.at(DV_LOG_WARN).size(), 1u);
    // a tensor of another element count is refused the same way
    s.lam = 1.0f;
    Tensor<float> wrong({ 3 });
    EXPECT_FALSE(s.predict(&wrong));
}

TEST(Spectrum, CycleRule) {
    struct Case {
        const char * name;
        int32_t      window;
        float        flex;
        int32_t      warmup;
        float        stop;
        int          steps;
        const char * pattern;  // per step: c computed, f forecast
    };
    const Case cases[] = {
        { "interval below 2 never forecasts", 1, 0.0f, 0, 0.0f, 10, "cccccccccc" },
        { "window 2 alternates after warm-up", 2, 0.0f, 4, 0.0f, 12, "ccccfcfcfcfc" },
        { "window 3 two forecasts per cycle", 3, 0.0f, 2, 0.0f, 10, "ccffcffcff" },
        { "flex grows the interval from warm-up", 2, 0.5f, 2, 0.0f, 12, "ccfcfcffcffc" },
        { "stop 0.5 of 20 computes from step 10", 2, 0.0f, 2, 0.5f, 20, "ccfcfcfcfccccccccccc" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        SpectrumState s = configured(0.4f, 3, 1.0f, k.window, k.flex, k.warmup, k.stop, k.steps);
        std::string got;
        for (int step = 0; step < k.steps; ++step) {
            Tensor<float> d = values({ (float) step, 1.0f - (float) step });
            if (s.should_predict()) {
                const auto history = s.history;
                const float interval = s.interval;
                ASSERT_TRUE(s.predict(&d));
                EXPECT_EQ(s.history, history);  // a forecast is not recorded
                EXPECT_EQ(s.interval, interval);
                got += 'f';
            } else {
                s.update(d);
                EXPECT_EQ(s.since_computed, 0);
                got += 'c';
            }
            EXPECT_EQ(s.step, step + 1);
        }
        EXPECT_EQ(got, k.pattern);
        EXPECT_EQ(s.forecasts, (int32_t) std::count(got.begin(), got.end(), 'f'));
    }
}

TEST(Spectrum, CapacityAndStopStep) {
    struct Case {
        int32_t m;
        int32_t capacity;
    };
    for (const Case & k : { Case{ 0, 6 }, Case{ 2, 6 }, Case{ 5, 6 }, Case{ 7, 8 }, Case{ 16, 17 } }) {
        SpectrumState s = configured(0.4f, k.m, 1.0f, 2, 0.5f, 4, 0.9f, 20);
        EXPECT_EQ(s.capacity, k.capacity) << k.m;
        EXPECT_EQ(s.stop_step, 18);
        EXPECT_EQ(s.interval, 2.0f);
    }
    SpectrumState s = configured(0.4f, 2, 1.0f, 2, 0.5f, 4, 0.9f, 20);
    for (int step = 0; step < 7; ++step) {
        s.update(values({ (float) step }));
    }
    ASSERT_EQ(s.history.size(), 6u);
    EXPECT_EQ(s.history.front()[0], 1.0f);
    EXPECT_EQ(s.times.front(), SpectrumState::time_of(1));
    EXPECT_EQ(s.times.back(), SpectrumState::time_of(6));
    EXPECT_EQ(SpectrumState::time_of(0), -1.0f);
    EXPECT_EQ(SpectrumState::time_of(50), 1.0f);
    EXPECT_EQ(configured(0.4f, 3, 1.0f, 2, 0.5f, 4, 0.9f, 0).stop_step, 0);
}

TEST(Spectrum, AnotherLatentSizeRestartsTheHistory) {
    SpectrumState s = configured(0.4f, 1, 1.0f, 2, 0.0f, 0, 0.0f, 20);
    s.update(values({ 1.0f, 2.0f, 3.0f }));
    s.update(values({ 2.0f, 3.0f, 4.0f }));
    s.update(values({ 5.0f, 6.0f }));
    ASSERT_EQ(s.history.size(), 1u);
    EXPECT_EQ(s.times.size(), 1u);
    EXPECT_EQ(s.step, 3);
    Tensor<float> out({ 2 });
    EXPECT_FALSE(s.predict(&out));  // one entry: nothing to forecast from
    EXPECT_FALSE(s.should_predict());
}

TEST(Spectrum, ConfigurationRefusals) {
    struct Case {
        const char * name;
        int32_t      m;
        float        lam;
        const char * warning;
    };
    const Case cases[] = {
        { "degree 17", 17, 1.0f, "Spectrum disabled: m must be between 0 and 16, got 17" },
        { "negative degree", -1, 1.0f, "Spectrum disabled: m must be between 0 and 16, got -1" },
        { "negative ridge", 3, -0.5f, "Spectrum disabled: lam must not be negative, got -0.500" },
        { "NaN ridge", 3, NAN, "Spectrum disabled: lam must not be negative, got nan" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        dv_test::LogCapture log;
        SpectrumState s;
        EXPECT_FALSE(s.configure(0.4f, k.m, k.lam, 2, 0.5f, 4, 0.9f, 20));
        EXPECT_FALSE(s.enabled);
        EXPECT_FALSE(s.should_predict());
        EXPECT_EQ(log.at(DV_LOG_WARN), std::vector<std::string>{ k.warning });
    }
}

TEST(SpectrumDeathTest, NullOutputIsABrokenContract) {
    (void) death_setup;
    SpectrumState s = configured(0.4f, 1, 1.0f, 2, 0.0f, 0, 0.0f, 20);
    s.update(values({ 1.0f }));
    s.update(values({ 2.0f }));
    EXPECT_DEATH(s.predict(nullptr), test_util::assert_re("denoised != nullptr"));
}

TEST(Spectrum, CholeskySolve) {
    // L = [[2, 0, 0], [1, 3, 0], [-1, 0.5, 1]]; b = L Lᵀ x for x = [1, -2, 0.5].
    const float L[9] = { 2, 0, 0, 1, 3, 0, -1, 0.5f, 1 };
    const double x[3] = { 1, -2, 0.5 };
    double G[3][3] = {};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                G[i][j] += (double) L[i * 3 + k] * L[j * 3 + k];
            }
        }
    }
    float b[3];
    for (int i = 0; i < 3; ++i) {
        b[i] = (float) (G[i][0] * x[0] + G[i][1] * x[1] + G[i][2] * x[2]);
    }
    float got[3];
    cholesky_solve(L, b, got, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got[i], x[i], 1e-5) << i;
    }
    // and the factorisation gives L back
    float Gf[9];
    for (int i = 0; i < 9; ++i) {
        Gf[i] = (float) G[i / 3][i % 3];
    }
    float Lf[9];
    ASSERT_TRUE(spectrum_cholesky(Gf, Lf, 3));
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(Lf[i], L[i], 1e-5f) << i;
    }
    cholesky_solve(L, b, got, 0);  // n = 0 touches nothing
}

} // namespace test_spectrum
