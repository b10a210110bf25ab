// Real FFTs against numpy.fft on strided arrays, short-time transforms and
// windows against a numpy port (long double for the windows), mel banks
// against a numpy port of the float32 Slaney steps, mel products against
// plain double loops, and the refusals of each layer.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <sstream>

#include "dsp_test_util.h"
#include "framework/audio/fft.h"
#include "framework/audio/spectral.h"
#include "framework/debug/logging.h"
#include "table_fn.h"

namespace test_spectral {

using namespace engine::audio;
using audio_test::error_message;
using audio_test::ScratchDir;
using dsp_test::arg;
using dsp_test::read_raw;
using dsp_test::reference;
using dsp_test::write_raw;
using cf = std::complex<float>;

namespace {

// A logical (d0, d1, d2) array stored with gaps: element strides grow by an
// odd amount per dimension so no line is contiguous beyond the innermost.
struct Strided {
    std::vector<size_t> shape;
    std::vector<std::ptrdiff_t> elem;  // element strides

    explicit Strided(std::vector<size_t> s) : shape(std::move(s)) {
        // The inner dimension uses every second element. The middle stride must be set before the
        // outer one, which is built from it: shape {3, 2, 2} gives strides {19, 7, 2}.
        elem = {0, 0, 2};
        elem[1] = std::ptrdiff_t(shape[2]) * 2 + 3;
        elem[0] = std::ptrdiff_t(shape[1]) * elem[1] + 5;
    }
    // Enough for the largest offset: for shape {3, 2, 2} that is 2 * 19 + 7 + 2 = 47, and 19 * 3 +
    // 8 = 65 elements are allocated.
    size_t storage() const { return size_t(elem[0]) * shape[0] + 8; }
    // Offset in elements, for indexing the vector, whereas bytes() gives the same strides in the
    // unit the FFT functions take.
    size_t at(size_t i, size_t j, size_t k) const { return size_t(i * elem[0] + j * elem[1] + k * elem[2]); }
    // The size is that of one element, 4 for float and 8 for complex<float>, so an outer stride of
    // 19 becomes 76 or 152 bytes.
    FFTStride bytes(size_t size) const {
        return {elem[0] * std::ptrdiff_t(size), elem[1] * std::ptrdiff_t(size), elem[2] * std::ptrdiff_t(size)};
    }
};

}  // namespace

// Puts the transformed length on each of the three axes in turn, with gaps in both input and
// output, and compares the forward result with numpy and the inverse with both numpy and the
// input.
TEST(RealFFT, AgainstNumpyAlongEveryAxisOfStridedArrays) {
    ScratchDir dir;
    // Includes the one-sample transform and an odd length beside the larger even ones.
    for (size_t n : {size_t(1), size_t(7), size_t(400), size_t(512), size_t(960)}) {
        for (size_t axis = 0; axis < 3; ++axis) {
            std::vector<size_t> shape = {3, 2, 2};
            shape[axis] = n;
            std::vector<size_t> cshape = shape;
            // A real transform keeps n / 2 + 1 bins along its axis: 4 for n = 7, 257 for n = 512,
            // 1 for n = 1. The other extents stay the same.
            cshape[axis] = n / 2 + 1;
            SCOPED_TRACE("n " + std::to_string(n) + " axis " + std::to_string(axis));
            const Strided in(shape);
            const Strided out(cshape);
            const std::vector<float> logical = dsp_test::test_signal(shape[0] * shape[1] * shape[2], uint32_t(n + axis));
            // The gaps stay zero, so a transform that follows a wrong stride reads zeros in place
            // of signal and misses the reference.
            std::vector<float> buf(in.storage(), 0.0f);
            for (size_t i = 0; i < shape[0]; ++i)
                for (size_t j = 0; j < shape[1]; ++j)
                    for (size_t k = 0; k < shape[2]; ++k) buf[in.at(i, j, k)] = logical[(i * shape[1] + j) * shape[2] + k];
            std::vector<cf> spec(out.storage());
            // The last two arguments are the scale and the thread count. The scale of 1 leaves the
            // forward transform unnormalised, as numpy does.
            real_fft_forward(shape, in.bytes(4), out.bytes(8), axis, buf.data(), spec.data(), 1.0f, 2);

            // numpy gets the dense array in logical order, so the strided result has to be
            // gathered into the same order before the two can be compared.
            write_raw(dir / "x.f32", logical);
            const std::string dims = std::to_string(shape[0]) + " " + std::to_string(shape[1]) + " " +
                                     std::to_string(shape[2]) + " " + std::to_string(axis);
            // X.c64 is read back here and is used again further down as the input of the reference
            // inverse.
            reference("rfft " + arg(dir / "x.f32") + " " + dims + " " + arg(dir / "X.c64"));
            const auto want = read_raw<cf>(dir / "X.c64");
            // Tolerance per line: 1e-5 of the line's L1 norm.
            std::vector<cf> got_logical(want.size());
            for (size_t i = 0; i < cshape[0]; ++i)
                for (size_t j = 0; j < cshape[1]; ++j)
                    for (size_t k = 0; k < cshape[2]; ++k)
                        got_logical[(i * cshape[1] + j) * cshape[2] + k] = spec[out.at(i, j, k)];
            auto check_lines = [&](const std::vector<cf> & got, const std::vector<cf> & ref, const std::vector<float> & x,
                                   const std::vector<size_t> & xs, const std::vector<size_t> & gs) {
                // Column by axis, the two dimensions that are not transformed: 1 and 2 for axis 0,
                // 0 and 2 for axis 1, 0 and 1 for axis 2. Their extents are equal in xs and gs, so
                // one pair (p, q) names a line in both arrays.
                const size_t other[2][3] = {{1, 0, 0}, {2, 2, 1}};
                const size_t a = other[0][axis];
                const size_t b = other[1][axis];
                for (size_t p = 0; p < xs[a]; ++p) {
                    for (size_t q = 0; q < xs[b]; ++q) {
                        // Takes the shape as an argument because signal and spectrum differ in
                        // length along the axis, which changes the flat position of every later
                        // row.
                        auto index = [&](const std::vector<size_t> & s, size_t t) {
                            size_t idx[3];
                            idx[axis] = t;
                            idx[a] = p;
                            idx[b] = q;
                            return (idx[0] * s[1] + idx[1]) * s[2] + idx[2];
                        };
                        // No bin of a line can exceed the sum of its absolute samples, so the
                        // allowed error follows the level of the line. The tiny constant only
                        // keeps the bound above zero for a silent line.
                        double l1 = 0.0;
                        for (size_t t = 0; t < xs[axis]; ++t) l1 += std::fabs(x[index(xs, t)]);
                        for (size_t t = 0; t < gs[axis]; ++t) {
                            const size_t g = index(gs, t);
                            ASSERT_LE(std::abs(got[g] - ref[g]), 1e-5 * l1 + 1e-30) << "line " << p << "," << q << " bin " << t;
                        }
                    }
                }
            };
            check_lines(got_logical, want, logical, shape, cshape);

            // The inverse of numpy's spectrum, then forward-inverse returns the input.
            reference("irfft " + arg(dir / "X.c64") + " " + dims + " " + arg(dir / "y.f32"));
            const auto yref = read_raw<float>(dir / "y.f32");
            std::vector<float> back(in.storage(), 0.0f);
            // Reads the strided spectrum computed above, while yref is numpy's inverse of numpy's
            // own spectrum. Forward and inverse together multiply by n, which the scale 1 / n
            // takes out again.
            real_fft_inverse(shape, out.bytes(8), in.bytes(4), axis, spec.data(), back.data(), 1.0f / float(n), 3);
            for (size_t i = 0; i < shape[0]; ++i)
                for (size_t j = 0; j < shape[1]; ++j)
                    for (size_t k = 0; k < shape[2]; ++k) {
                        const size_t l = (i * shape[1] + j) * shape[2] + k;
                        // Two separate checks: the first against numpy's inverse, the next against
                        // the signal that went in.
                        ASSERT_NEAR(back[in.at(i, j, k)], yref[l], 1e-5);
                        ASSERT_NEAR(back[in.at(i, j, k)], logical[l], 1e-5);
                    }
        }
    }
}

TEST(RealFFT, InverseIgnoresImaginaryEdgesAndKeepsInput) {
    const size_t n = 8;
    // Five bins belong to a length of 8. For a real signal bin 0 and bin 4 have no imaginary part,
    // so the 5 and the -7 given here must have no effect on the output.
    std::vector<cf> spec = {{1, 5}, {0.5f, 0.25f}, {0, 0}, {0, 0}, {2, -7}};
    const std::vector<cf> copy = spec;
    std::vector<float> y(n);
    real_fft_inverse({n}, {8}, {4}, 0, spec.data(), y.data(), 1.0f, 1);
    // The inverse takes its input as read-only data and must not use it as scratch space.
    EXPECT_EQ(spec, copy);
    for (size_t j = 0; j < n; ++j) {
        // Bin 1 counts twice, for itself and its mirror image bin 7, while bins 0 and 4 count
        // once; the factor 2 in the last term is the value of bin 4. At j = 0 this gives 1 + 1 + 2
        // = 4.
        const double want = 1.0 + 2.0 * (0.5 * std::cos(2 * M_PI * double(j) / 8) - 0.25 * std::sin(2 * M_PI * double(j) / 8)) +
                            2.0 * std::cos(M_PI * double(j));
        EXPECT_NEAR(y[j], want, 1e-5) << j;
    }
}

TEST(RealFFT, ThreadCountDoesNotChangeResults) {
    // 37 lines do not divide evenly among 2 or 8 threads, so the shares of work differ in size.
    const size_t lines = 37;
    const size_t n = 400;
    const std::vector<float> x = dsp_test::test_signal(lines * n);
    std::vector<cf> a(lines * 201);
    std::vector<cf> b(lines * 201);
    // Strides are in bytes: 1600 per line of 400 floats, and 1608 per line of 201 complex bins.
    real_fft_forward({lines, n}, {std::ptrdiff_t(n * 4), 4}, {201 * 8, 8}, 1, x.data(), a.data(), 0.5f, 1);
    for (size_t threads : {size_t(0), size_t(2), size_t(8)}) {
        real_fft_forward({lines, n}, {std::ptrdiff_t(n * 4), 4}, {201 * 8, 8}, 1, x.data(), b.data(), 0.5f, threads);
        // Compares bits, not values within a tolerance, so a rounding difference between thread
        // counts would fail.
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(cf)), 0) << threads;
    }
}

TEST(RealFFT, PlansAndMessages) {
    EXPECT_EQ(error_message([] { RealFFTPlan p(0); }), "RealFFTPlan fft_size must be > 0");
    const RealFFTPlan plan(4);
    const float x[4] = {1, 2, 3, 4};
    cf y[3];
    float z[4];
    EXPECT_EQ(error_message([&] { plan.forward({4}, {4}, {8}, 1, x, y, 1, 1); }), "RealFFTPlan forward axis out of range");
    // The extent along the axis has to equal the plan's own length, here 4. For the inverse too,
    // the shape is that of the real signal, not of the 3 bins.
    EXPECT_EQ(error_message([&] { plan.forward({3}, {4}, {8}, 0, x, y, 1, 1); }), "RealFFTPlan forward shape mismatch");
    EXPECT_EQ(error_message([&] { plan.inverse({4}, {8}, {4}, 2, y, z, 1, 1); }), "RealFFTPlan inverse axis out of range");
    EXPECT_EQ(error_message([&] { plan.inverse({5}, {8}, {4}, 0, y, z, 1, 1); }), "RealFFTPlan inverse shape mismatch");
    // The free functions check the stride lists and the axis themselves and use wording different
    // from the plan's.
    EXPECT_EQ(error_message([&] { real_fft_forward({4}, {4, 4}, {8}, 0, x, y, 1, 1); }),
              "real FFT stride lists must have one entry per dimension");
    EXPECT_EQ(error_message([&] { real_fft_inverse({4}, {8}, {4}, 1, y, z, 1, 1); }), "real FFT axis out of range");

    plan.forward({4}, {4}, {8}, 0, x, y, 2.0f, 0);
    // Bin 0 is the sum 1 + 2 + 3 + 4 = 10 and bin 2 the alternating sum 1 - 2 + 3 - 4 = -2, each
    // times the scale of 2.
    EXPECT_EQ(y[0], cf(20, 0));
    EXPECT_EQ(y[2], cf(-4, 0));
    // 0.125 is 1 / (2 * 4): it takes back both the forward scale of 2 and the factor n = 4 of an
    // unnormalised round trip.
    plan.inverse({4}, {8}, {4}, 0, y, z, 0.125f, 0);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(z[i], x[i], 1e-6);

    const RealFFTPlan one(1);
    cf single;
    const float seven = 7.0f;
    one.forward({1}, {4}, {8}, 0, &seven, &single, 3.0f, 1);
    // With a length of 1 the only bin is the sample itself times the scale, 7 * 3.
    EXPECT_EQ(single, cf(21, 0));

    // A zero extent anywhere transforms nothing, without a complaint.
    cf untouched = {9, 9};
    // No lines of length 4: the axis itself is valid, but there is nothing to transform, so the
    // output cell must keep its value.
    real_fft_forward({0, 4}, {16, 4}, {24, 8}, 1, x, &untouched, 1, 1);
    EXPECT_EQ(untouched, cf(9, 9));

    const auto p1 = get_real_fft_plan(960);
    const auto p2 = get_real_fft_plan(960);
    // Both pointers are alive here, so different addresses mean that each call hands out a plan
    // object of its own.
    EXPECT_NE(p1.get(), p2.get());
    EXPECT_EQ(p1->fft_size(), 960u);
    // A plan can be copied, and the copy keeps its length.
    RealFFTPlan copy = *p1;
    EXPECT_EQ(copy.fft_size(), 960u);
}

TEST(STFT, WindowsBitExactAgainstLongDouble) {
    ScratchDir dir;
    // Starts with the degenerate lengths 0 and 1, where a formula that divides by n or n - 1 needs
    // special handling.
    for (uint64_t n : {uint64_t(0), uint64_t(1), uint64_t(2), uint64_t(4), uint64_t(400), uint64_t(401), uint64_t(512)}) {
        for (int32_t kind : {0, 1}) {
            STFTConfig c;
            c.win_length = n;
            c.window = kind;
            const std::vector<float> & w = get_cached_stft_window(c);
            reference("window " + std::to_string(n) + " " + std::to_string(kind) + " " + arg(dir / "w.f32"));
            // Exact equality, without a tolerance: the float window has to be the correctly
            // rounded value the reference computes in higher precision.
            EXPECT_EQ(w, read_raw<float>(dir / "w.f32")) << n << " kind " << kind;
            // A second request with the same configuration must return the very same vector, not
            // an equal copy.
            EXPECT_EQ(&w, &get_cached_stft_window(c));
        }
    }
    STFTConfig c;
    c.win_length = 4;
    c.window = 0;
    // Kind 0 is symmetric and divides by n - 1: 0.5 - 0.5 * cos(2 * pi / 3) = 0.75, with zeros at
    // both ends.
    EXPECT_EQ(get_cached_stft_window(c), (std::vector<float>{0, 0.75f, 0.75f, 0}));
    c.window = 1;
    // Kind 1 is periodic and divides by n: the peak of 1 falls on index 2, and the closing zero
    // belongs to the next period.
    EXPECT_EQ(get_cached_stft_window(c), (std::vector<float>{0, 0.5f, 1, 0.5f}));
}

TEST(STFT, ComplexAndMagnitudeAgainstNumpyPort) {
    ScratchDir dir;
    struct Case {
        const char * name;
        // In brace order: n_fft, hop_length, win_length, center, pad_mode (0 reflect, 1 zeros) and
        // window kind (0 symmetric, 1 periodic).
        STFTConfig config;
        int64_t samples;
        bool own_window;
    } cases[] = {
        {"400/100/400 reflect periodic", {400, 100, 400, true, 0, 1}, 1000, false},
        {"512/256/512 reflect own window", {512, 256, 512, true, 0, 1}, 2000, true},
        {"uncentred zero padding, short window", {400, 160, 300, false, 1, 0}, 1200, false},
        {"centred zero padding", {256, 64, 200, true, 1, 1}, 700, false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t batch = 2;
        const std::vector<float> x = dsp_test::test_signal(size_t(batch * c.samples), 9);
        // A copy, because the cached vector is shared by every user of that configuration and must
        // not be altered below.
        std::vector<float> window = get_cached_stft_window(c.config);
        if (c.own_window) {
            // Maps 0 to 0.01 and 1 to 0.91, so this window differs from the cached one even at its
            // edges. The result can only match if the window passed in is the one applied.
            for (size_t i = 0; i < window.size(); ++i) window[i] = std::sqrt(window[i]) * 0.9f + 0.01f;
        }
        const AudioTensor got = STFT{}.compute_complex(x, window, batch, c.samples, c.config, 2);
        write_raw(dir / "x.f32", x);
        write_raw(dir / "w.f32", window);
        std::ostringstream cmd;
        cmd << "stft " << arg(dir / "x.f32") << " " << arg(dir / "w.f32") << " " << batch << " " << c.samples << " "
            << c.config.n_fft << " " << c.config.hop_length << " " << int(c.config.center) << " " << c.config.pad_mode
            << " " << arg(dir / "X.c64");
        reference(cmd.str());
        const auto want = read_raw<cf>(dir / "X.c64");
        ASSERT_EQ(got.shape.size(), 4u);
        const int64_t bins = c.config.n_fft / 2 + 1;
        ASSERT_EQ(got.shape[1], bins);
        // The complex result has the shape {batch, bins, frames, 2}. The reference counts whole
        // complex values, so the last dimension is left out of the product.
        ASSERT_EQ(size_t(got.shape[0] * got.shape[1] * got.shape[2]), want.size());
        // Runs with one thread where the complex form used two, and drops the trailing dimension
        // of 2.
        const AudioTensor mag = STFT{}.compute_magnitude(x, window, batch, c.samples, c.config, 1);
        EXPECT_EQ(mag.shape, (std::vector<int64_t>{got.shape[0], got.shape[1], got.shape[2]}));
        // Rounding error grows with the number of samples summed per bin, so the bound does too:
        // 1.6e-3 for n_fft 400.
        const double tol = 4e-6 * double(c.config.n_fft);
        for (size_t i = 0; i < want.size(); ++i) {
            // Real and imaginary parts alternate, so bin i sits at 2 * i and 2 * i + 1.
            ASSERT_NEAR(got.data[2 * i], want[i].real(), tol) << i;
            ASSERT_NEAR(got.data[2 * i + 1], want[i].imag(), tol) << i;
            ASSERT_NEAR(mag.data[i], std::abs(want[i]), tol) << i;
        }

        // The inverse against the numpy port, at the transform's own length.
        const int64_t frames = got.shape[2];
        // Centred, 1000 samples at hop 100 give 11 frames and a length of 1000, while 2000 samples
        // at hop 256 give 8 frames and only 1792. Uncentred, 1200 samples less n_fft 400 leave
        // 800, which is also 5 hops of 160.
        const int64_t length = c.config.center ? (frames - 1) * c.config.hop_length : c.samples - c.config.n_fft;
        const AudioTensor inv = ISTFT{}.compute(got.data, window, batch, bins, frames, length, c.config, 2);
        // The reference inverts the spectrum computed here, not numpy's, so an error of the
        // forward transform cannot show up as one of the inverse.
        write_raw(dir / "X.f32", got.data);
        std::ostringstream icmd;
        icmd << "istft " << arg(dir / "X.f32") << " " << arg(dir / "w.f32") << " " << batch << " " << bins << " " << frames
             << " " << length << " " << c.config.n_fft << " " << c.config.hop_length << " " << arg(dir / "y.f32");
        reference(icmd.str());
        const auto yref = read_raw<float>(dir / "y.f32");
        ASSERT_EQ(inv.data.size(), yref.size());
        for (size_t i = 0; i < yref.size(); ++i) ASSERT_NEAR(inv.data[i], yref[i], 1e-4) << i;
    }
}

TEST(STFT, FrameCountsAndPadding) {
    const STFTConfig centred{400, 100, 400, true, 0, 1};
    const auto & w = get_cached_stft_window(centred);
    // Centred frames number 1 + samples / hop, here 1 + 1000 / 100 = 11.
    EXPECT_EQ(STFT{}.compute_complex(std::vector<float>(1000), w, 1, 1000, centred, 1).shape,
              (std::vector<int64_t>{1, 201, 11, 2}));
    STFTConfig plain = centred;
    plain.center = false;
    // The count matches 1 + (samples - n_fft) / hop with the division truncating toward zero: (350
    // - 400) / 100 is 0, which leaves one frame, although the input is shorter than n_fft.
    EXPECT_EQ(STFT{}.compute_complex(std::vector<float>(350), w, 1, 350, plain, 1).shape,
              (std::vector<int64_t>{1, 201, 1, 2}));
    // One full hop short: (300 - 400) / 100 = -1 gives 0 frames. The result keeps its four
    // dimensions and has no data, instead of being refused.
    const AudioTensor empty = STFT{}.compute_complex(std::vector<float>(600), w, 2, 300, plain, 1);
    EXPECT_EQ(empty.shape, (std::vector<int64_t>{2, 201, 0, 2}));
    EXPECT_TRUE(empty.data.empty());

    // Reflect padding of {1, 2, 3} by 2 reads {3, 2}; constant padding reads 0.
    // With n_fft 4, a rectangular window and hop 10, frame 0 is x[-2..1].
    for (uint32_t mode : {0u, 1u}) {
        const STFTConfig c{4, 10, 4, true, mode, 1};
        const std::vector<float> ones(4, 1.0f);
        const AudioTensor s = STFT{}.compute_complex({1, 2, 3}, ones, 1, 3, c, 1);
        // The real part of bin 0 in frame 0, which under a rectangular window is the plain sum of
        // the frame: 8 with reflection, 3 with zeros.
        const float dc = s.data[0];
        EXPECT_EQ(dc, mode == 0 ? 3.0f + 2.0f + 1.0f + 2.0f : 0.0f + 0.0f + 1.0f + 2.0f) << mode;
    }
}

TEST(STFT, InverseReconstructsAtQuarterHop) {
    // In both pairs the hop is a quarter of n_fft, so every sample is covered by several windows.
    for (const auto & [n_fft, hop] : {std::pair<int64_t, int64_t>{400, 100}, std::pair<int64_t, int64_t>{512, 128}}) {
        const STFTConfig c{n_fft, hop, uint64_t(n_fft), true, 0, 1};
        const int64_t samples = 4000;
        const std::vector<float> x = dsp_test::test_signal(size_t(samples) * 2, 4);
        const auto & w = get_cached_stft_window(c);
        const AudioTensor s = STFT{}.compute_complex(x, w, 2, samples, c, 0);
        const int64_t frames = s.shape[2];
        // 4000 samples at hop 128 give 32 frames and a length of 3968. Output and input then have
        // different row lengths, so the comparison below indexes y by length and x by samples.
        const int64_t length = (frames - 1) * hop;
        const AudioTensor y = ISTFT{}.compute(s.data, w, 2, n_fft / 2 + 1, frames, length, c, 3);
        ASSERT_EQ(y.shape, (std::vector<int64_t>{2, length}));
        for (int64_t b = 0; b < 2; ++b)
            for (int64_t t = 0; t < length; ++t)
                ASSERT_NEAR(y.data[size_t(b * length + t)], x[size_t(b * samples + t)], 2e-6) << b << ":" << t;
    }
}

TEST(STFT, Refusals) {
    const std::vector<float> w4(4, 1.0f);
    // Ten samples, so batch 2 of 4 samples does not match. With n_fft 16 uncentred, hop 3 gives 1
    // + (10 - 16) / 3 = -1 frames and is refused, while hop 6 gives exactly 0 and passes at the
    // end of the test.
    const std::vector<float> x(10, 0.5f);
    struct Case {
        // The calls are stored and run in the loop below. In the inverse cases the data size has
        // to be batch * bins * frames * 2, so 5 floats miss the 6 needed, and the last of 10
        // frames at hop 2 starts at 18, past a length of 4.
        runtime_test::table_fn<void()> call;
        std::string message;
    } cases[] = {
        {[&] { STFT{}.compute_complex(x, w4, 2, 4, {4, 1, 4, true, 0, 1}, 1); }, "STFT input size mismatch"},
        {[&] { STFT{}.compute_complex(x, w4, 1, 10, {4, 1, 3, true, 0, 1}, 1); }, "STFT input size mismatch"},
        {[&] { STFT{}.compute_magnitude(x, w4, 1, 10, {4, 0, 4, true, 0, 1}, 1); }, "STFT hop_length must be at least 1, got 0"},
        {[&] { STFT{}.compute_complex(x, w4, 1, 10, {2, 1, 4, true, 0, 1}, 1); }, "STFT win_length 4 exceeds n_fft 2"},
        {[&] { STFT{}.compute_complex({1}, w4, 1, 1, {4, 1, 4, true, 0, 1}, 1); },
         "STFT reflect padding requires at least 2 samples, got 1"},
        {[&] { STFT{}.compute_complex(x, w4, 1, 10, {16, 3, 4, false, 1, 1}, 1); },
         "STFT input of 10 samples is too short for n_fft 16"},
        {[&] { ISTFT{}.compute(std::vector<float>(5), w4, 1, 3, 1, 4, {4, 1, 4, true, 0, 1}, 1); }, "ISTFT input size mismatch"},
        {[&] { ISTFT{}.compute(std::vector<float>(60), w4, 1, 3, 10, 4, {4, 2, 4, true, 0, 1}, 1); },
         "ISTFT frames reach beyond the output: 10 frames of hop 2 need more than 4 samples"},
        {[&] { ISTFT{}.compute(std::vector<float>(6), w4, 1, 3, 1, 4, {4, 0, 4, true, 0, 1}, 1); },
         "ISTFT hop_length must be at least 1, got 0"},
    };
    for (const Case & c : cases) EXPECT_EQ(error_message(c.call), c.message);
    // Reflect padding of one sample is fine when no padded position is read.
    EXPECT_NO_THROW(STFT{}.compute_complex({1}, {1.0f}, 1, 1, {1, 1, 1, true, 0, 1}, 1));
    // Uncentred zero padding one hop short still yields an empty result.
    EXPECT_EQ(STFT{}.compute_complex(x, w4, 1, 10, {16, 6, 4, false, 1, 1}, 1).shape[2], 0);
}

TEST(Mel, BuildAgainstNumpyPort) {
    ScratchDir dir;
    // Beyond common settings this covers odd n_fft (1023 gives 512 bins), a single bin from n_fft
    // 1, as many mel rows as bins (257), limits inside the band, and banks without the area
    // normalisation.
    const MelFilterbankConfig cases[] = {
        {16000, 400, 80, 0.0f, 0.0f, true},   {16000, 400, 80, 0.0f, 8000.0f, true}, {22050, 1023, 64, 30.0f, 9000.0f, true},
        {44100, 2048, 128, 0.0f, -1.0f, false}, {8000, 255, 40, 100.0f, 3500.0f, false}, {16000, 1, 3, 0.0f, 0.0f, true},
        {16000, 512, 257, 0.0f, 0.0f, true},
    };
    for (const MelFilterbankConfig & c : cases) {
        std::ostringstream args;
        // Nine significant digits are enough to carry any float through text unchanged, so the
        // port works with the same limits.
        args.precision(9);
        args << c.sample_rate << " " << c.n_fft << " " << c.n_mels << " " << c.f_min << " " << c.f_max << " "
             << int(c.slaney_norm);
        SCOPED_TRACE(args.str());
        const AudioTensor bank = MelFilterbank{}.build(c);
        // One row per mel band and one column per frequency bin; the product tests below index the
        // weights the same way.
        EXPECT_EQ(bank.shape, (std::vector<int64_t>{c.n_mels, c.n_fft / 2 + 1}));
        reference("mel " + args.str() + " " + arg(dir / "m.f32"));
        const auto want = read_raw<float>(dir / "m.f32");
        ASSERT_EQ(bank.data.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_FALSE(std::isnan(bank.data[i])) << i;
            // Relative to the weight, with a small absolute part for the many weights that are
            // zero.
            ASSERT_NEAR(bank.data[i], want[i], 1e-6 * std::fabs(want[i]) + 1e-9) << i;
        }
    }
    // f_max <= 0 is the Nyquist frequency.
    EXPECT_EQ(MelFilterbank{}.build({16000, 400, 80, 0.0f, 0.0f, true}).data,
              MelFilterbank{}.build({16000, 400, 80, 0.0f, 8000.0f, true}).data);
}

TEST(Mel, SignedZeroSharesCacheEntry) {
    MelFilterbank{}.build({12345, 300, 20, 0.0f, 0.0f, true});
    // The cache lives as long as the process and other tests add to it, so only the change in size
    // can be checked. The unusual rate 12345 keeps these entries apart from those of the other
    // tests in this suite.
    const size_t size = test_hooks::mel_filterbank_cache_size();
    // -0.0 equals 0.0 but has a different bit pattern, so a key made of raw bits would store the
    // same bank twice.
    MelFilterbank{}.build({12345, 300, 20, -0.0f, -0.0f, true});
    EXPECT_EQ(test_hooks::mel_filterbank_cache_size(), size);
    MelFilterbank{}.build({12345, 300, 20, 1.0f, 0.0f, true});
    // The counterpart: a limit that really differs must add an entry, or the check above would
    // prove nothing.
    EXPECT_EQ(test_hooks::mel_filterbank_cache_size(), size + 1);
}

TEST(Mel, ProductsAgainstPlainLoops) {
    const MelFilterbankConfig cfg{16000, 64, 10, 0.0f, 0.0f, true};
    const int64_t batch = 2;
    // 64 / 2 + 1, which has to agree with the n_fft of the configuration.
    const int64_t bins = 33;
    const int64_t frames = 7;
    std::vector<float> spec = dsp_test::test_signal(size_t(batch * bins * frames), 11);
    // Squares are never negative, like real power values. With the nonnegative bank nothing
    // cancels in the sums, which is what allows the tight relative tolerances below.
    for (float & v : spec) v = v * v;
    const AudioTensor bank = MelFilterbank{}.build(cfg);
    // Rows of the spectrum are total frames long, of which only the first used ones are
    // multiplied; the output is packed with used frames per row. The sum runs in double and is
    // narrowed once at the end.
    auto plain = [&](const std::vector<float> & w, int64_t rows, bool squared_magnitude, int64_t total, int64_t used) {
        std::vector<float> out(size_t(batch * rows * used));
        for (int64_t b = 0; b < batch; ++b)
            for (int64_t r = 0; r < rows; ++r)
                for (int64_t t = 0; t < used; ++t) {
                    double s = 0.0;
                    for (int64_t k = 0; k < bins; ++k) {
                        const float m = spec[size_t((b * bins + k) * total + t)];
                        // With squared_magnitude the input counts as a magnitude and is squared
                        // first, which is what the sparse product does by itself.
                        s += double(w[size_t(r * bins + k)]) * double(squared_magnitude ? m * m : m);
                    }
                    out[size_t((b * rows + r) * used + t)] = float(s);
                }
        return out;
    };
    const AudioTensor dense = MelFilterbank{}.compute(spec, batch, bins, frames, cfg);
    EXPECT_EQ(dense.shape, (std::vector<int64_t>{batch, 10, frames}));
    const auto want = plain(bank.data, 10, false, frames, frames);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(dense.data[i], want[i], 1e-6 * std::fabs(want[i]) + 1e-12);

    AudioTensor custom{std::vector<float>(size_t(3 * bins)), {3, bins}};
    // Weights run from -0.3 to 0.7. Mixed signs can cancel to a sum near zero, hence the larger
    // absolute tolerance two lines further down.
    for (size_t i = 0; i < custom.data.size(); ++i) custom.data[i] = float(i % 5) * 0.25f - 0.3f;
    const AudioTensor c = MelFilterbank{}.compute_custom(spec, batch, bins, frames, custom);
    const auto cw = plain(custom.data, 3, false, frames, frames);
    for (size_t i = 0; i < cw.size(); ++i) EXPECT_NEAR(c.data[i], cw[i], 1e-6 * std::fabs(cw[i]) + 1e-6);

    // Sparse form on magnitudes, over the first 5 of 7 frames, with an empty row.
    AudioTensor with_empty = bank;
    // Clears row 2, so that one band has no weight at all.
    std::fill(with_empty.data.begin() + 2 * bins, with_empty.data.begin() + 3 * bins, 0.0f);
    const SparseMelFilterbank sparse = MelFilterbank{}.prepare_sparse(with_empty);
    // A row without weights gets first_bin 33 and end_bin 0. The range is empty because its start
    // lies behind its end, so a loop from first to end does not run.
    EXPECT_EQ(sparse.first_bin[2], bins);
    EXPECT_EQ(sparse.end_bin[2], 0);
    // The sizes are 7 frames stored and 5 used, and the result has 5 frames per row.
    const AudioTensor s = MelFilterbank{}.compute_custom_sparse_from_magnitude(spec, batch, bins, frames, 5, sparse);
    EXPECT_EQ(s.shape, (std::vector<int64_t>{batch, 10, 5}));
    const auto sw = plain(with_empty.data, 10, true, frames, 5);
    for (size_t i = 0; i < sw.size(); ++i) EXPECT_NEAR(s.data[i], sw[i], 1e-6 * std::fabs(sw[i]) + 1e-12) << i;
    // The empty band must still be written, with exact zeros, in each batch and frame.
    for (int64_t b = 0; b < batch; ++b)
        for (int64_t t = 0; t < 5; ++t) EXPECT_EQ(s.data[size_t((b * 10 + 2) * 5 + t)], 0.0f);
    // The sparse form keeps the full matrix of weights; the bin ranges come on top of it and do
    // not replace it.
    EXPECT_EQ(MelFilterbank{}.build_sparse(cfg).weights, bank.data);
}

TEST(Mel, Messages) {
    const std::vector<float> spec(2 * 201 * 3, 1.0f);
    const MelFilterbankConfig cfg{16000, 400, 80, 0.0f, 0.0f, true};
    // n_fft 8 gives 5 bins, with 2 mel rows; the two broken variants are made from this valid
    // bank.
    SparseMelFilterbank sparse = MelFilterbank{}.build_sparse({16000, 8, 2, 0.0f, 0.0f, true});
    SparseMelFilterbank bad_meta = sparse;
    // One entry fewer than there are rows.
    bad_meta.first_bin.pop_back();
    SparseMelFilterbank bad_range = sparse;
    // One past the 5 bins, so the range would reach beyond the row.
    bad_range.end_bin[0] = 6;
    // Ten values fit both 1 batch of 5 bins by 2 frames and 2 batches by 1 frame. The cases use
    // this to refuse 3 or 0 used frames of 2 and a stored count of 3, and to accept the second
    // layout.
    const std::vector<float> mag(5 * 2, 1.0f);
    struct Case {
        runtime_test::table_fn<void()> call;
        std::string message;
    } cases[] = {
        {[] { MelFilterbank{}.build({0, 400, 80, 0, 0, true}); }, "MelFilterbank config values must be positive"},
        {[] { MelFilterbank{}.build({16000, 400, 0, 0, 0, true}); }, "MelFilterbank config values must be positive"},
        {[] { MelFilterbank{}.build({16000, 400, 80, std::nanf(""), 0, true}); }, "MelFilterbank f_min and f_max must not be NaN"},
        {[] { MelFilterbank{}.build({16000, 400, 80, 0, std::nanf(""), true}); }, "MelFilterbank f_min and f_max must not be NaN"},
        {[] { MelFilterbank{}.prepare_sparse({{1, 2}, {2}}); }, "SparseMelFilterbank requires rank-2 filterbank"},
        {[] { MelFilterbank{}.prepare_sparse({{1, 2}, {2, 2}}); }, "SparseMelFilterbank filterbank shape mismatch"},
        {[&] { MelFilterbank{}.compute(spec, 2, 201, 4, cfg); }, "MelFilterbank input size mismatch"},
        {[&] { MelFilterbank{}.compute(std::vector<float>(2 * 200 * 3), 2, 200, 3, cfg); }, "MelFilterbank freq_bins mismatch"},
        {[&] { MelFilterbank{}.compute_custom(spec, 2, 201, 3, {std::vector<float>(201), {1, 200}}); },
         "MelFilterbank custom filterbank shape mismatch"},
        {[&] { MelFilterbank{}.compute_custom(spec, 2, 201, 3, {std::vector<float>(200), {1, 201}}); },
         "MelFilterbank custom filterbank value count mismatch"},
        {[&] { MelFilterbank{}.compute_custom_sparse_from_magnitude(mag, 1, 5, 2, 3, sparse); },
         "SparseMelFilterbank magnitude input size mismatch"},
        {[&] { MelFilterbank{}.compute_custom_sparse_from_magnitude(mag, 1, 5, 2, 0, sparse); },
         "SparseMelFilterbank magnitude input size mismatch"},
        {[&] { MelFilterbank{}.compute_custom_sparse_from_magnitude(mag, 1, 5, 3, 2, sparse); },
         "SparseMelFilterbank magnitude input size mismatch"},
        {[&] { MelFilterbank{}.compute_custom_sparse_from_magnitude(mag, 2, 5, 1, 1, sparse); }, ""},
        {[&] { MelFilterbank{}.compute_custom_sparse_from_magnitude(std::vector<float>(8), 1, 4, 2, 2, sparse); },
         "SparseMelFilterbank filterbank shape mismatch"},
        {[&] { MelFilterbank{}.compute_custom_sparse_from_magnitude(mag, 1, 5, 2, 2, bad_meta); },
         "SparseMelFilterbank metadata shape mismatch"},
        {[&] { MelFilterbank{}.compute_custom_sparse_from_magnitude(mag, 1, 5, 2, 2, bad_range); },
         "SparseMelFilterbank metadata range mismatch"},
    };
    for (const Case & c : cases) {
        const std::string got = error_message(c.call);
        // An empty message in the table marks a call that has to succeed, for which error_message
        // returns this fixed text.
        EXPECT_EQ(got, c.message.empty() ? "(no exception)" : c.message);
    }
}

TEST(Mel, SingleBinBankForFftLengthOne) {
    const AudioTensor bank = MelFilterbank{}.build({16000, 1, 4, 0.0f, 0.0f, true});
    EXPECT_EQ(bank.shape, (std::vector<int64_t>{4, 1}));
    // With a single bin at 0 Hz there is no distance between bins, and a division by a zero width
    // would show up here as NaN.
    for (float v : bank.data) EXPECT_FALSE(std::isnan(v));
}

TEST(LogMel, SilenceAndThreadInvariance) {
    const STFTConfig c{400, 160, 400, true, 0, 1};
    const AudioTensor silent = LogMelSpectrogram{}.compute(std::vector<float>(3200), 1, 3200, 16000, c, 80, 2);
    // 1 + 3200 / 160 = 21 centred frames.
    EXPECT_EQ(silent.shape, (std::vector<int64_t>{1, 80, 21}));
    // Zero power leaves only the floor that is added before the logarithm: ln(2^-24) = -24 *
    // 0.6931 = -16.6355.
    for (float v : silent.data) ASSERT_NEAR(v, -16.6355f, 1e-4f);

    const std::vector<float> x = dsp_test::test_signal(2 * 8000, 2);
    const AudioTensor one = LogMelSpectrogram{}.compute(x, 2, 8000, 16000, c, 80, 1);
    for (size_t threads : {size_t(0), size_t(2), size_t(8)}) {
        const AudioTensor other = LogMelSpectrogram{}.compute(x, 2, 8000, 16000, c, 80, threads);
        ASSERT_EQ(other.data.size(), one.data.size());
        // Bitwise equality, which holds only if the split into threads changes no order of
        // summation.
        EXPECT_EQ(std::memcmp(other.data.data(), one.data.data(), one.data.size() * 4), 0) << threads;
    }
    // Against the mel power computed separately: ln(power + 2^-24).
    const AudioTensor power = MelSpectrogram{}.compute(x, 2, 8000, 16000, c, 80, 1);
    ASSERT_EQ(power.shape, one.shape);
    for (size_t i = 0; i < one.data.size(); ++i) {
        // 16777216 is 2^24. The constant is added to the power, not used as a lower clamp, so it
        // shifts small values slightly and keeps the logarithm of zero finite.
        ASSERT_NEAR(one.data[i], std::log(power.data[i] + 1.0f / 16777216.0f), 1e-4) << i;
    }
    // The overload with a given window and bank.
    const AudioTensor bank = MelFilterbank{}.build({16000, 400, 80, 0.0f, 0.0f, true});
    // Takes no sample rate or band count, since the bank already fixes both. Given the window and
    // bank that the other overload derives from the configuration, it must give the same values.
    const AudioTensor custom = LogMelSpectrogram{}.compute(x, get_cached_stft_window(c), 2, 8000, c, bank, 2);
    for (size_t i = 0; i < one.data.size(); ++i) ASSERT_NEAR(custom.data[i], one.data[i], 1e-4) << i;
}

TEST(LogMel, ReportsTransformTime) {
    ScratchDir dir;
    engine::debug::configure_logging({true, (dir / "log.txt").string()});
    const STFTConfig c{400, 160, 400, true, 0, 1};
    const std::vector<float> x = dsp_test::test_signal(4000);
    LogMelSpectrogram{}.compute(x, 1, 4000, 16000, c, 40, 2);
    MelSpectrogram{}.compute(x, 1, 4000, 16000, c, 40, 1);
    // Logging is reset before the file is read, and this also keeps later tests from writing to a
    // file in the scratch directory.
    engine::debug::reset_logging();
    const auto lines = audio_test::split_lines(audio_test::read_bytes(dir / "log.txt"));
    // One line from each of the two calls, so the log-mel transform must not report its short-time
    // transform twice. This stops the test if the count is wrong, before the lines are examined.
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string & line : lines) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test.
        EXPECT_EQ(line.rfind("[TIMING ts=", 0), 0u) << line;
        EXPECT_NE(line.find("] audio.stft_ms "), std::string::npos) << line;
    }
}

}  // namespace test_spectral
