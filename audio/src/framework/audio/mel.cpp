// Slaney mel filter banks, cached per configuration, their dense and sparse
// products, and the mel and log-mel extractors. The log-mel workers take
// (batch, frame) items round robin and write disjoint cells, so the result
// does not depend on the thread count.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "framework/debug/logging.h"
#include "framework/audio/fft.h"
#include "framework/audio/spectral.h"
#include "framework/audio/stft_frames.h"

#include "dade-cpu.h"

namespace engine::audio {
namespace {

// Identifies a bank by the settings that build_weights reads, so equal keys mean equal weights.
// Settings are compared as given: f_max 0 and f_max 8000 at 16000 Hz give the same bank but take
// two entries.
struct MelFilterbankKey {
    MelFilterbankConfig c;
    bool operator==(const MelFilterbankKey & o) const {
        return c.sample_rate == o.c.sample_rate && c.n_fft == o.c.n_fft && c.n_mels == o.c.n_mels &&
               c.f_min == o.c.f_min && c.f_max == o.c.f_max && c.slaney_norm == o.c.slaney_norm;
    }
};

uint64_t float_bits(float x) {
    if (x == 0.0f) return 0;  // +0 and -0 compare equal and must hash alike
    // memcpy reads the bits without breaking the aliasing rules, as a pointer cast would.
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

// Each step multiplies by m and adds one field, and unsigned overflow simply wraps. A field hashed
// here must also be compared in operator==, or equal keys could land in different buckets.
struct MelFilterbankKeyHash {
    size_t operator()(const MelFilterbankKey & k) const {
        const uint64_t m = 1315423911ULL;
        uint64_t h = uint64_t(k.c.sample_rate);
        h = h * m + uint64_t(k.c.n_fft);
        h = h * m + uint64_t(k.c.n_mels);
        h = h * m + float_bits(k.c.f_min);
        h = h * m + float_bits(k.c.f_max);
        h = h * m + uint64_t(k.c.slaney_norm);
        return size_t(h);
    }
};

// Linear below 1000 Hz and logarithmic from there up: 500 Hz gives about 7.5, and 2000 Hz gives
// 15.000001 + ln 2 / 0.068751775, about 25.08.
float hz_to_mel(float f) {
    return f >= 1000.0f ? 15.000001f + std::log(f / 1000.0f) / 0.068751775f : f / 66.666664f;
}

// Inverse of hz_to_mel up to rounding. The switch point and both slopes have to stay matched with
// it, or the filter edges would drift away from the requested limits.
float mel_to_hz(float m) {
    return m >= 15.000001f ? 1000.0f * std::exp((m - 15.000001f) * 0.068751775f) : m * 66.666664f;
}

// The result is row-major, n_mels rows of n_fft / 2 + 1 bins. The n_mels + 2 edges are spaced
// evenly in mel and turned back into Hz; row r is a triangle that rises from edge r to edge r + 1
// and falls to edge r + 2, so neighbouring filters overlap.
std::vector<float> build_weights(const MelFilterbankConfig & c) {
    const int64_t bins = c.n_fft / 2 + 1;
    // An f_max of zero or less stands for half the sample rate, so 16000 Hz audio gets an upper
    // limit of 8000 Hz.
    const float f_hi = c.f_max > 0.0f ? c.f_max : float(c.sample_rate) * 0.5f;
    const float mel_lo = hz_to_mel(c.f_min);
    const float mel_hi = hz_to_mel(f_hi);
    std::vector<float> edges(size_t(c.n_mels + 2));
    for (int64_t j = 0; j < c.n_mels + 2; ++j) {
        const float m = float(j) * (mel_hi - mel_lo) / float(c.n_mels + 1) + mel_lo;
        edges[size_t(j)] = mel_to_hz(m);
    }
    // With n_fft 1 there is one bin at 0 Hz; the spacing formula would
    // divide by zero.
    std::vector<float> freq(static_cast<size_t>(bins));
    // For n_fft 400 at 16000 Hz, bin i sits at i * 8000 / 200 = 40 i Hz, and the last bin, 200, at
    // 8000 Hz.
    for (int64_t i = 0; i < bins; ++i) {
        freq[size_t(i)] = c.n_fft / 2 == 0 ? 0.0f : float(i) * (float(c.sample_rate) * 0.5f) / float(c.n_fft / 2);
    }
    std::vector<float> w(size_t(c.n_mels * bins));
    for (int64_t r = 0; r < c.n_mels; ++r) {
        const float lower = edges[size_t(r)];
        const float centre = edges[size_t(r + 1)];
        const float upper = edges[size_t(r + 2)];
        // Edges can coincide, for example when f_min equals the upper limit; the 1e-12 floor keeps
        // the divisions below from meeting a zero.
        const float down = std::max(centre - lower, 1e-12f);
        const float up = std::max(upper - centre, 1e-12f);
        // A triangle of height 2 / width has unit area over Hz, so wide filters do not gather more
        // of a flat spectrum than narrow ones. A width of 200 Hz peaks at 0.01.
        const float norm = c.slaney_norm ? 2.0f / std::max(upper - lower, 1e-12f) : 1.0f;
        for (int64_t i = 0; i < bins; ++i) {
            // The smaller of the two slopes forms the triangle, and the outer max cuts it to zero
            // outside. With edges 100, 200 and 300 Hz, a bin at 150 Hz gets min(0.5, 1.5) = 0.5
            // before norm. A triangle that falls between two bins leaves an all-zero row.
            float v = std::max(0.0f, std::min((freq[size_t(i)] - lower) / down, (upper - freq[size_t(i)]) / up));
            if (c.slaney_norm) v *= norm;
            w[size_t(r * bins + i)] = v;
        }
    }
    return w;
}

// out[b][r][t] = sum_k w[r][k] * spec[b][k][t], accumulated in extended precision.
AudioTensor dense_product(const std::vector<float> & spec, int64_t batch, int64_t bins, int64_t frames,
                          const std::vector<float> & w, int64_t rows) {
    AudioTensor out;
    out.shape = {batch, rows, frames};
    out.data.assign(size_t(batch * rows * frames), 0.0f);
    // One running sum per frame lets the k loop stay outside the t loop, so spec is read in memory
    // order.
    std::vector<long double> acc(static_cast<size_t>(frames));
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t r = 0; r < rows; ++r) {
            std::fill(acc.begin(), acc.end(), 0.0L);
            for (int64_t k = 0; k < bins; ++k) {
                const long double wk = w[size_t(r * bins + k)];
                const float * s = spec.data() + (b * bins + k) * frames;
                for (int64_t t = 0; t < frames; ++t) acc[size_t(t)] += wk * (long double)s[t];
            }
            float * dst = out.data.data() + (b * rows + r) * frames;
            for (int64_t t = 0; t < frames; ++t) dst[t] = float(acc[size_t(t)]);
        }
    }
    return out;
}

// The signs are tested before the casts, since a negative count would turn into a huge unsigned
// one. A zero count passes when spec is empty.
void check_spec_size(const std::vector<float> & spec, int64_t batch, int64_t freq_bins, int64_t frames) {
    if (batch < 0 || freq_bins < 0 || frames < 0 ||
        uint64_t(spec.size()) != uint64_t(batch) * uint64_t(freq_bins) * uint64_t(frames)) {
        throw std::runtime_error("MelFilterbank input size mismatch");
    }
}

// Zero for both limits asks build_weights for the full band, from 0 Hz to half the sample rate.
MelFilterbankConfig feature_bank_config(int64_t sample_rate, const STFTConfig & config, int64_t n_mels) {
    return MelFilterbankConfig{sample_rate, config.n_fft, n_mels, 0.0f, 0.0f, true};
}

// The duration is taken in whole nanoseconds and divided as a double, so short transforms keep
// their fraction: 2500000 ns is logged as 2.5.
void log_stft_time(std::chrono::steady_clock::time_point start) {
    if (engine::debug::timing_log_enabled()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        engine::debug::timing_log_scalar("audio.stft_ms", double(ns.count()) / 1e6);
    }
}

// Only the transform is timed; squaring and the filter bank fall outside. Callers read the
// result's shape as batch, bins, frames.
AudioTensor timed_magnitude(const std::vector<float> & audio, const std::vector<float> & window, int64_t batch,
                            int64_t samples, const STFTConfig & config, size_t threads) {
    const auto start = std::chrono::steady_clock::now();
    AudioTensor mag = STFT{}.compute_magnitude(audio, window, batch, samples, config, threads);
    log_stft_time(start);
    return mag;
}

// The mutex guards the map. Entries are added by build and not removed, so memory grows with the
// number of distinct configurations.
struct MelCache {
    std::mutex mutex;
    std::unordered_map<MelFilterbankKey, std::vector<float>, MelFilterbankKeyHash> map;
};

MelCache & mel_cache() {
    static MelCache cache;
    return cache;
}

}  // namespace

size_t test_hooks::mel_filterbank_cache_size() {
    std::lock_guard<std::mutex> lock(mel_cache().mutex);
    return mel_cache().map.size();
}

// Returns the cached weights, computing them on the first call with a given config. The checks
// come before the cache is touched, so a rejected config leaves no entry.
AudioTensor MelFilterbank::build(const MelFilterbankConfig & config) const {
    if (config.sample_rate < 1 || config.n_fft < 1 || config.n_mels < 1) {
        throw std::runtime_error("MelFilterbank config values must be positive");
    }
    // NaN edges would give an all-NaN bank and, since NaN never equals
    // itself, a new cache entry on every call.
    if (std::isnan(config.f_min) || std::isnan(config.f_max)) {
        throw std::runtime_error("MelFilterbank f_min and f_max must not be NaN");
    }
    MelCache & c = mel_cache();
    AudioTensor out;
    out.shape = {config.n_mels, config.n_fft / 2 + 1};
    // Held through build_weights as well, so threads asking for the same new config compute it
    // once, while callers with other configs wait.
    std::lock_guard<std::mutex> lock(c.mutex);
    const MelFilterbankKey key{config};
    auto it = c.map.find(key);
    if (it == c.map.end()) it = c.map.emplace(key, build_weights(config)).first;
    // The caller gets a copy, made under the lock, and may change it without affecting later
    // calls.
    out.data = it->second;
    return out;
}

SparseMelFilterbank MelFilterbank::build_sparse(const MelFilterbankConfig & config) const {
    return prepare_sparse(build(config));
}

// Keeps the weights dense and notes for each row the half-open bin range that holds its non-zero
// values. A row of 0, 0, 0.3, 0.7, 0 gives first 2 and end 4. Zeros between non-zero weights stay
// inside the range.
SparseMelFilterbank MelFilterbank::prepare_sparse(const AudioTensor & fb) const {
    if (fb.shape.size() != 2) throw std::runtime_error("SparseMelFilterbank requires rank-2 filterbank");
    const int64_t rows = fb.shape[0];
    const int64_t cols = fb.shape[1];
    if (rows < 1 || cols < 1 || uint64_t(rows) * uint64_t(cols) != uint64_t(fb.data.size())) {
        throw std::runtime_error("SparseMelFilterbank filterbank shape mismatch");
    }
    SparseMelFilterbank s;
    s.weights = fb.data;
    s.shape = fb.shape;
    s.first_bin.resize(size_t(rows));
    s.end_bin.resize(size_t(rows));
    for (int64_t r = 0; r < rows; ++r) {
        const float * row = fb.data.data() + r * cols;
        int64_t first = 0;
        while (first < cols && row[first] == 0.0f) ++first;
        // This scan runs down to 0 rather than to first, so an all-zero row ends as first = cols
        // and end = 0. compute_custom_sparse_from_magnitude looks for exactly that pair before its
        // range check, which would reject it.
        int64_t end = cols;
        while (end > 0 && row[end - 1] == 0.0f) --end;
        s.first_bin[size_t(r)] = first;
        s.end_bin[size_t(r)] = end;
    }
    return s;
}

// Weights spec as it stands; squaring magnitudes is up to the caller, as in
// MelSpectrogram::compute. The size check precedes build, so a spec of the wrong size adds no
// cache entry.
AudioTensor MelFilterbank::compute(const std::vector<float> & spec, int64_t batch, int64_t freq_bins, int64_t frames,
                                   const MelFilterbankConfig & config) const {
    check_spec_size(spec, batch, freq_bins, frames);
    const AudioTensor bank = build(config);
    if (freq_bins != bank.shape[1]) throw std::runtime_error("MelFilterbank freq_bins mismatch");
    return dense_product(spec, batch, freq_bins, frames, bank.data, bank.shape[0]);
}

AudioTensor MelFilterbank::compute_custom(const std::vector<float> & spec, int64_t batch, int64_t freq_bins,
                                          int64_t frames, const AudioTensor & fb) const {
    check_spec_size(spec, batch, freq_bins, frames);
    if (fb.shape.size() != 2 || fb.shape[1] != freq_bins) {
        throw std::runtime_error("MelFilterbank custom filterbank shape mismatch");
    }
    // Only the row count needs a sign test: shape[1] equals freq_bins here, which check_spec_size
    // found non-negative.
    if (fb.shape[0] < 0 || uint64_t(fb.shape[0]) * uint64_t(fb.shape[1]) != uint64_t(fb.data.size())) {
        throw std::runtime_error("MelFilterbank custom filterbank value count mismatch");
    }
    return dense_product(spec, batch, freq_bins, frames, fb.data, fb.shape[0]);
}

// Unlike compute, this takes magnitudes and squares them itself. When frames is less than
// frames_total, only the leading frames are filtered and the output is that short, while the input
// is still stepped through by frames_total.
AudioTensor MelFilterbank::compute_custom_sparse_from_magnitude(const std::vector<float> & magnitude, int64_t batch,
                                                                int64_t bins, int64_t frames_total, int64_t frames,
                                                                const SparseMelFilterbank & fb) const {
    if (batch < 1 || bins < 1 || frames_total < 1 || frames < 1 || frames > frames_total ||
        uint64_t(magnitude.size()) != uint64_t(batch) * uint64_t(bins) * uint64_t(frames_total)) {
        throw std::runtime_error("SparseMelFilterbank magnitude input size mismatch");
    }
    if (fb.shape.size() != 2 || fb.shape[1] != bins) {
        throw std::runtime_error("SparseMelFilterbank filterbank shape mismatch");
    }
    const int64_t rows = fb.shape[0];
    if (rows < 0 || uint64_t(fb.weights.size()) != uint64_t(rows) * uint64_t(bins) ||
        fb.first_bin.size() != size_t(rows) || fb.end_bin.size() != size_t(rows)) {
        throw std::runtime_error("SparseMelFilterbank metadata shape mismatch");
    }
    // The ranges are vetted before the product, so the inner loop can index without further tests.
    // An empty range such as 5 to 5 passes and yields 0.
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t first = fb.first_bin[size_t(r)];
        const int64_t end = fb.end_bin[size_t(r)];
        // An all-zero row as prepare_sparse marks it contributes nothing.
        if (first == bins && end == 0) continue;
        if (first < 0 || end < first || end > bins) {
            throw std::runtime_error("SparseMelFilterbank metadata range mismatch");
        }
    }
    AudioTensor out;
    out.shape = {batch, rows, frames};
    out.data.assign(size_t(batch * rows * frames), 0.0f);
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t r = 0; r < rows; ++r) {
            const int64_t first = fb.first_bin[size_t(r)];
            const int64_t end = fb.end_bin[size_t(r)];
            // The row's cells keep the 0.0 they were assigned above.
            if (first == bins && end == 0) continue;
            for (int64_t t = 0; t < frames; ++t) {
                double acc = 0.0;
                for (int64_t k = first; k < end; ++k) {
                    // Squared in float, as MelSpectrogram::compute does, and only then widened for
                    // the sum in double.
                    const float m = magnitude[size_t((b * bins + k) * frames_total + t)];
                    acc += double(fb.weights[size_t(r * bins + k)]) * double(m * m);
                }
                out.data[size_t((b * rows + r) * frames + t)] = float(acc);
            }
        }
    }
    return out;
}

AudioTensor MelSpectrogram::compute(const std::vector<float> & audio, int64_t batch, int64_t samples,
                                    int64_t sample_rate, const STFTConfig & config, int64_t n_mels,
                                    size_t threads) const {
    const std::vector<float> & window = get_cached_stft_window(config);
    AudioTensor mag = timed_magnitude(audio, window, batch, samples, config, threads);
    for (float & v : mag.data) v = v * v;
    return MelFilterbank{}.compute(mag.data, mag.shape[0], mag.shape[1], mag.shape[2],
                                   feature_bank_config(sample_rate, config, n_mels));
}

// What the workers share for reading (framer, bank, spans and plan) is built before they start.
// Each then turns a frame into bin powers, sums them per filter and stores the natural logs.
AudioTensor LogMelSpectrogram::compute(const std::vector<float> & audio, int64_t batch, int64_t samples,
                                       int64_t sample_rate, const STFTConfig & config, int64_t n_mels,
                                       size_t threads) const {
    const std::vector<float> & window = get_cached_stft_window(config);
    const StftFramer framer(audio, window, batch, samples, config);
    const AudioTensor bank = MelFilterbank{}.build(feature_bank_config(sample_rate, config, n_mels));
    const int64_t bins = framer.bins();
    const int64_t frames = framer.frames();
    const size_t n_fft = size_t(config.n_fft);
    if (bins != bank.shape[1]) throw std::runtime_error("MelFilterbank freq_bins mismatch");
    AudioTensor out;
    out.shape = {batch, n_mels, frames};
    out.data.assign(size_t(batch * n_mels * frames), 0.0f);

    // Each filter's non-zero span: zero weights add exact zeros to the sum
    // while every power is finite, so a frame with only finite powers may
    // skip them; a frame holding an infinity or NaN takes every bin.
    std::vector<std::pair<int64_t, int64_t>> spans(static_cast<size_t>(n_mels));
    // Here an all-zero filter gets lo = hi = bins, an empty loop, and not the (cols, 0) pair of
    // prepare_sparse.
    for (int64_t r = 0; r < n_mels; ++r) {
        const float * row = bank.data.data() + r * bins;
        int64_t lo = 0;
        while (lo < bins && row[lo] == 0.0f) ++lo;
        int64_t hi = bins;
        while (hi > lo && row[hi - 1] == 0.0f) --hi;
        spans[size_t(r)] = {lo, hi};
    }

    uint32_t workers = threads != 0 ? uint32_t(threads) : uint32_t(dade_cpu_usable_count());
    // The step between items and the search for the slowest worker both need at least one worker.
    if (workers == 0) workers = 1;
    // With no frames there are no items, so the division by frames inside the workers is never
    // reached.
    const uint64_t items = uint64_t(batch) * uint64_t(frames);
    // This is 2^-24. Added before the log, it makes a silent cell ln(2^-24), about -16.64, instead
    // of minus infinity.
    const float floor = 1.0f / 16777216.0f;
    // Each worker frames, transforms and filters its own items, so no
    // spectrogram of the whole input is held; the transform of a frame is
    // the same whichever call it is made in. The time of the framing and
    // transforms is reported for the slowest worker.
    const bool timing = engine::debug::timing_log_enabled();
    // One slot per worker, so no lock is needed; the slots are read only after the join.
    std::vector<int64_t> stft_ns(workers, 0);
    const auto plan = get_real_fft_plan(n_fft);
    // Captures locals by reference, so the threads must be joined before this function returns.
    // The scratch buffers live inside, one set per worker.
    auto work = [&](uint32_t w) {
        std::vector<float> power(static_cast<size_t>(bins));
        std::vector<float> frame(n_fft);
        std::vector<std::complex<float>> spectrum(static_cast<size_t>(bins));
        const std::complex<float> * spec = spectrum.data();
        // With 4 workers, worker 1 takes items 1, 5, 9 and so on.
        for (uint64_t item = w; item < items; item += workers) {
            // Items run through the frames of one batch entry before the next: with 5 frames, item
            // 7 is batch 1, frame 2.
            const int64_t b = int64_t(item / uint64_t(frames));
            const int64_t t = int64_t(item % uint64_t(frames));
            const auto begin = timing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
            framer.frame(b, t, frame.data());
            // Strides are in bytes: 4 for a float, 8 for a complex<float>. The transform gets one
            // thread because the workers already run in parallel.
            plan->forward({n_fft}, {4}, {8}, 0, frame.data(), spectrum.data(), 1.0f, 1);
            if (timing) {
                stft_ns[w] += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin).count();
            }
            bool finite = true;
            for (int64_t k = 0; k < bins; ++k) {
                const float re = spec[k].real();
                const float im = spec[k].imag();
                // Squaring this rounded root can differ from re * re + im * im in the last bits,
                // so dropping the root could shift results.
                const float m = std::sqrt(re * re + im * im);
                power[size_t(k)] = m * m;
                finite = finite && std::isfinite(power[size_t(k)]);
            }
            for (int64_t r = 0; r < n_mels; ++r) {
                const float * row = bank.data.data() + r * bins;
                // A zero weight times an infinite or NaN power is NaN, so the full sum shows the
                // bad value even where the span would leave it out.
                const int64_t lo = finite ? spans[size_t(r)].first : 0;
                const int64_t hi = finite ? spans[size_t(r)].second : bins;
                double s = 0.0;
                for (int64_t k = lo; k < hi; ++k) s += double(row[k]) * double(power[size_t(k)]);
                out.data[size_t((b * n_mels + r) * frames + t)] = std::log(float(s) + floor);
            }
        }
    };
    std::vector<std::thread> pool;
    uint32_t started = 1;
    try {
        // Index 0 is kept for the calling thread. started goes up only after a thread is created,
        // so on failure it names the first worker without one: with 4 workers and a failure at 2,
        // this thread runs 2, 3 and then 0.
        for (; started < workers; ++started) pool.emplace_back(work, started);
    } catch (const std::system_error &) {
        // A worker that cannot be started runs its share on this thread.
        for (uint32_t w = started; w < workers; ++w) work(w);
    }
    work(0);
    // The threads write to out and stft_ns, so both may be used only after this.
    for (auto & th : pool) th.join();
    if (timing) {
        engine::debug::timing_log_scalar("audio.stft_ms", double(*std::max_element(stft_ns.begin(), stft_ns.end())) / 1e6);
    }
    return out;
}

// Window and bank come from the caller. This overload holds the whole spectrogram and sums every
// bin in dense_product, in long double where the other sums in double, so last digits may differ.
AudioTensor LogMelSpectrogram::compute(const std::vector<float> & audio, const std::vector<float> & window,
                                       int64_t batch, int64_t samples, const STFTConfig & config,
                                       const AudioTensor & filterbank, size_t threads) const {
    AudioTensor mag = timed_magnitude(audio, window, batch, samples, config, threads);
    for (float & v : mag.data) v = v * v;
    AudioTensor out = MelFilterbank{}.compute_custom(mag.data, mag.shape[0], mag.shape[1], mag.shape[2], filterbank);
    // Has to match the floor in the other overload for silent cells to come out alike.
    const float floor = 1.0f / 16777216.0f;
    for (float & v : out.data) v = std::log(v + floor);
    return out;
}

}  // namespace engine::audio
