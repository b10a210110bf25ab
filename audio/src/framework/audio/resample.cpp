// Resamplers. The sinc kernel depends only on the reduced rate pair and the
// options, so it is built once and kept in a bounded cache; kernels whose
// coefficient count would be absurd (coprime rates near 44100) are refused
// before any allocation. libsoxr is never linked: it is opened by name on
// first use and a missing library turns every call into a logged fallback.
#include "framework/audio/resample.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

#include "framework/debug/logging.h"

namespace engine::audio {
namespace {

// The output length a resampler computed, refused above the bound with the
// resampler's name, the input length and the rates.
void check_resampled_length(double length, const char * resampler, size_t input, int32_t source_rate,
                            int32_t target_rate) {
    // The length arrives as a double and is compared as one, so a value no integer type could hold
    // is still caught. Callers cast it or allocate from it only after this returns.
    if (length > double(kMaxResampledSamples)) {
        char count[32];
        std::snprintf(count, sizeof count, "%.0f", length);
        throw std::runtime_error(std::string(resampler) + " of " + std::to_string(input) + " samples from " +
                                 std::to_string(source_rate) + " Hz to " + std::to_string(target_rate) +
                                 " Hz would produce " + count + " samples, more than the limit of " +
                                 std::to_string(kMaxResampledSamples));
    }
}

// The parts of libsoxr's published interface that are called.
struct SoxrIoSpec {
    // Order and types of these fields are an ABI contract: the library returns the struct by value
    // and reads it back through a pointer, so adding or moving a field here would shift every
    // later one.
    int itype;
    int otype;
    double scale;
    void * e;
    unsigned long flags;
};
struct SoxrQualitySpec {
    double precision;
    double phase_response;
    double passband_end;
    double stopband_begin;
    void * e;
    unsigned long flags;
};
struct SoxrRuntimeSpec {
    unsigned log2_min_dft_size;
    unsigned log2_large_dft_size;
    unsigned coef_size_kbytes;
    unsigned num_threads;
    void * e;
    unsigned long flags;
};
using SoxrOneshot = const char * (*)(double, double, unsigned, const void *, size_t, size_t *, void *, size_t, size_t *,
                                     const SoxrIoSpec *, const SoxrQualitySpec *, const SoxrRuntimeSpec *);
using SoxrIoSpecFn = SoxrIoSpec (*)(int, int);
using SoxrQualitySpecFn = SoxrQualitySpec (*)(unsigned long, unsigned long);
using SoxrRuntimeSpecFn = SoxrRuntimeSpec (*)(unsigned);

// A null handle is the one sign that the library cannot be used. The two mandatory entry points
// are non-null whenever the handle is, while io_spec and runtime_spec may stay null and have to be
// tested before use.
struct SoxrApi {
    void * handle = nullptr;
    SoxrOneshot oneshot = nullptr;
    SoxrIoSpecFn io_spec = nullptr;
    SoxrQualitySpecFn quality_spec = nullptr;
    SoxrRuntimeSpecFn runtime_spec = nullptr;

    ~SoxrApi() {
        if (handle != nullptr) dlclose(handle);
    }
};

// Names are tried in this order and the first that opens wins. The list is mutable for the test
// hook, but get_soxr_api reads it only while initialising its static, so later changes have no
// effect.
std::vector<std::string> & soxr_library_names() {
    static std::vector<std::string> names = {"libsoxr.so.0", "libsoxr.so", "libsoxr.dylib", "soxr.dll", "libsoxr.dll"};
    return names;
}

const SoxrApi & get_soxr_api() {
    // Initialising the static runs the search once, even when several threads arrive together. A
    // failed search is remembered as well, so a machine without the library does not repeat the
    // lookups on each call.
    static const SoxrApi api = [] {
        SoxrApi a;
        for (const std::string & name : soxr_library_names()) {
            // kept mapped once loaded: the handle lives until the process
            // ends, and a leak checker can still name the library's frames
            a.handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
            if (a.handle != nullptr) break;
        }
        if (a.handle == nullptr) return a;
        a.oneshot = reinterpret_cast<SoxrOneshot>(dlsym(a.handle, "soxr_oneshot"));
        a.io_spec = reinterpret_cast<SoxrIoSpecFn>(dlsym(a.handle, "soxr_io_spec"));
        a.quality_spec = reinterpret_cast<SoxrQualitySpecFn>(dlsym(a.handle, "soxr_quality_spec"));
        a.runtime_spec = reinterpret_cast<SoxrRuntimeSpecFn>(dlsym(a.handle, "soxr_runtime_spec"));
        // Without these two symbols no call can be made, so the library counts as absent. The
        // other two are needed only in float32_single_thread mode, and try_resample_mono_soxr
        // checks them there.
        if (a.oneshot == nullptr || a.quality_spec == nullptr) {
            dlclose(a.handle);
            // Clearing the object after dlclose removes the stale handle and function pointers;
            // otherwise the destructor would close the same handle a second time.
            a = SoxrApi{};
        }
        return a;
    }();
    return api;
}

// Both texts in the options may be null and then become empty strings, since building a
// std::string from a null pointer is undefined.
void log_soxr_fallback(const SoxrResampleOptions & o, const std::string & reason) {
    engine::debug::log_message(engine::debug::LogLevel::warning, "audio.resample.soxr",
                      std::string(o.context ? o.context : "") + " libsoxr resampling unavailable; falling back to " +
                          (o.fallback_name ? o.fallback_name : "") + ": " + reason);
}

// Holds the inputs that build_kernel reads. Accumulation is left out because it changes only how a
// kernel is applied, so both modes share one entry. The rates are kept unreduced: 48000 to 16000
// and 24000 to 8000 give equal coefficients but separate entries. The width here is the low-pass
// width from the options, not the kernel's half-width in samples.
struct KernelKey {
    int32_t source;
    int32_t target;
    int64_t width;
    double rolloff;
    int32_t precision;
    bool operator==(const KernelKey & o) const {
        return source == o.source && target == o.target && width == o.width && rolloff == o.rolloff &&
               precision == o.precision;
    }
};

struct KernelKeyHash {
    size_t operator()(const KernelKey & k) const {
        uint64_t h = uint64_t(uint32_t(k.source));
        // 0.0 and -0.0 compare equal but differ in their bits. Mapping both to 0.0 keeps the rule
        // that equal keys have equal hashes.
        const double r = k.rolloff == 0.0 ? 0.0 : k.rolloff;
        uint64_t rbits;
        std::memcpy(&rbits, &r, 8);
        // Multiplying between fields makes the result depend on their order, so swapping the
        // source and target rates normally gives another hash. The unsigned arithmetic wraps by
        // definition.
        for (uint64_t v : {uint64_t(uint32_t(k.target)), uint64_t(k.width), rbits, uint64_t(uint32_t(k.precision))}) {
            h = (h ^ v) * 0x100000001b3ULL + 0x9e3779b97f4a7c15ULL;
        }
        return size_t(h);
    }
};

// The mutex guards both containers. The deque lists each key of the map exactly once, oldest
// insertion first, and a lookup does not move a key, so eviction goes by age and not by use.
struct KernelCache {
    std::mutex mutex;
    std::unordered_map<KernelKey, std::shared_ptr<const TorchaudioSincHannResampleKernel>, KernelKeyHash> map;
    std::deque<KernelKey> order;
};

KernelCache & kernel_cache() {
    static KernelCache cache;
    return cache;
}

// Atomic because kernels are built outside the cache mutex, possibly by several threads at once.
std::atomic<uint64_t> g_kernel_builds{0};

// Computes one row of taps for each output phase. For 48000 to 16000 with width 6 and rolloff
// 0.99, the divisor 16000 gives orig 3 and nw 1, base is 0.99, width is ceil(6 * 3 / 0.99) = 19
// and taps is 3 + 2 * 19 = 41. The opposite direction gives orig 1, nw 3, width 7 and three rows
// of 15 taps.
std::shared_ptr<const TorchaudioSincHannResampleKernel> build_kernel(int32_t source, int32_t target,
                                                                     const TorchaudioSincHannResampleOptions & o) {
    const int64_t g = std::gcd(int64_t(source), int64_t(target));
    const int64_t orig = source / g;
    const int64_t nw = target / g;
    // The cut-off follows the lower of the two rates, so that lowering the rate also removes what
    // the new rate cannot carry. A rolloff below 1 moves it a little further down.
    const double base = double(std::min(orig, nw)) * o.rolloff;
    const int64_t lpw = o.lowpass_filter_width;
    const int64_t width = int64_t(std::ceil(double(lpw) * double(orig) / base));
    const int64_t taps = orig + 2 * width;
    // The product is formed as a double and tested before the table is sized. For 44100 to 44099
    // nothing cancels: 44099 rows of 44114 taps are about 1.9 billion values, far above the limit
    // of 16777216.
    const double count = double(taps) * double(nw);
    if (count > double(kMaxSincKernelCoefficients)) {
        throw std::runtime_error("torchaudio Hann resampling kernel is too large (" + std::to_string(nw) + " rows of " +
                                 std::to_string(taps) + " taps for " + std::to_string(source) + " Hz to " +
                                 std::to_string(target) + " Hz)");
    }
    auto k = std::make_shared<TorchaudioSincHannResampleKernel>();
    k->orig = orig;
    k->new_rate = nw;
    k->width = width;
    k->taps = taps;
    k->coefficients.resize(size_t(nw * taps));
    // In this branch the taps are evaluated in float throughout and only widened for storage, so
    // their last bits differ from those of the other branch. Reordering the operations would
    // change the output.
    if (o.kernel_precision == SincKernelPrecision::float32_only) {
        const float pi = 3.14159265358979323846f;
        const float base_f = float(base);
        const float lpw_f = float(lpw);
        const float scale = float(base / double(orig));
        for (int64_t j = 0; j < nw; ++j) {
            for (int64_t t = 0; t < taps; ++t) {
                // Distance from tap t to output phase j, counted in zero crossings of the sinc.
                // Tap width sits on the first input sample of the block. For 16000 to 48000, row 1
                // has its centre at t = 7 + 1/3, between taps 7 and 8.
                float x = (float(t - width) / float(orig) + float(-j) / float(nw)) * base_f;
                // The window falls to zero at a distance of lpw. Clamping holds farther taps at
                // that point; without it the squared cosine would rise again and give them weight.
                x = std::clamp(x, -lpw_f, lpw_f);
                const float a = pi * x;
                const float c = std::cos(a / lpw_f * 0.5f);
                // The limit of sin(a)/a at zero is 1; the test avoids dividing zero by zero at the
                // centre tap.
                const float sinc = a == 0.0f ? 1.0f : std::sin(a) / a;
                k->coefficients[size_t(j * taps + t)] = double(sinc * c * c * scale);
            }
        }
    } else {
        const long double pi = 3.141592653589793238462643383279502884L;
        // Scaling by the cut-off over the input rate keeps the gain near 1: for 48000 to 16000
        // about three times as many taps carry weight, and each is multiplied by 0.33.
        const double scale = base / double(orig);
        for (int64_t j = 0; j < nw; ++j) {
            for (int64_t t = 0; t < taps; ++t) {
                double x = (double(t - width) / double(orig) - double(j) / double(nw)) * base;
                x = std::clamp(x, -double(lpw), double(lpw));
                // Long double is used for the product with pi and for the window's cosine, and
                // each is rounded to double before the sine and the final product. These rounding
                // points determine the last bits of the table.
                const double a = double(pi * (long double)x);
                const long double c = std::cos((long double)a / (long double)lpw * 0.5L);
                const double window = double(c * c);
                const double sinc = a == 0.0 ? 1.0 : std::sin(a) / a;
                double coef = sinc * window * scale;
                // The rounded mode computes in double and then keeps the nearest float value,
                // while float64_only stores the full double.
                if (o.kernel_precision == SincKernelPrecision::float64_rounded_to_float32) coef = double(float(coef));
                k->coefficients[size_t(j * taps + t)] = coef;
            }
        }
    }
    // Counted after the table is complete, so a kernel refused for its size does not change the
    // number.
    g_kernel_builds.fetch_add(1, std::memory_order_relaxed);
    return k;
}

// Output is produced in blocks of new_rate samples, each block advancing orig samples in the
// input, and sample i of a block uses row i. The caller sizes out beforehand. For 48000 to 16000,
// output 5 is block 5, row 0: start is 15 - 19 = -4, so tap 19 meets x[15].
template <typename Acc, typename Coef>
void apply_kernel(const TorchaudioSincHannResampleKernel & k, const std::vector<Coef> & coef,
                  const std::vector<std::pair<int64_t, int64_t>> & spans, const std::vector<float> & x,
                  std::vector<float> & out) {
    const int64_t n = int64_t(x.size());
    const int64_t total = int64_t(out.size());
    for (int64_t b = 0; b * k.new_rate < total; ++b) {
        const int64_t start = b * k.orig - k.width;  // input index of tap 0
        // The second condition cuts the last block short. For 24000 to 16000, four input samples
        // give three outputs, so block 1 computes row 0 only.
        for (int64_t i = 0; i < k.new_rate && b * k.new_rate + i < total; ++i) {
            const Coef * row = coef.data() + i * k.taps;
            int64_t lo = spans[size_t(i)].first;
            int64_t hi = spans[size_t(i)].second;
            // Samples before the start and after the end of the input count as zero. Narrowing the
            // tap range has that effect without a padded copy: with start at -4, taps 0 to 3 are
            // skipped. If nothing is left, the sum stays 0.
            lo = std::max(lo, -start);
            hi = std::min(hi, n - start);
            Acc acc = 0;
            for (int64_t t = lo; t < hi; ++t) acc += Acc(row[t]) * Acc(x[size_t(start + t)]);
            out[size_t(b * k.new_rate + i)] = float(acc);
        }
    }
}

}  // namespace

// Each output position is mapped back into the input and blended from its two neighbours. Raising
// 24000 to 48000 with three samples gives six outputs; output 5 maps to 2.5, where both neighbours
// are clamped to index 2, so the last sample is held.
std::vector<float> resample_mono_linear(const std::vector<float> & samples, int32_t source_rate, int32_t target_rate) {
    if (source_rate < 1 || target_rate < 1) {
        throw std::runtime_error("linear mono resampling requires positive sample rates");
    }
    if (source_rate == target_rate) return samples;
    if (samples.empty()) return {};
    const size_t n = samples.size();
    const double ratio = double(target_rate) / double(source_rate);
    // Rounds in the same way as the llround below, so the tested number is the real length, and it
    // is tested before a conversion that could be out of range. Very short input may round to
    // nothing: one sample from 48000 to 16000 gives an empty result.
    check_resampled_length(std::round(double(n) * ratio), "linear mono resampling", n, source_rate, target_rate);
    const int64_t length = std::llround(double(n) * ratio);
    std::vector<float> out(size_t(std::max<int64_t>(length, 0)));
    for (size_t i = 0; i < out.size(); ++i) {
        const double p = double(i) / ratio;
        const size_t k = std::min(size_t(std::floor(p)), n - 1);
        const float frac = float(p - double(k));
        const size_t next = std::min(k + 1, n - 1);
        out[i] = (1.0f - frac) * samples[k] + frac * samples[next];
    }
    return out;
}

// There are three outcomes: an exception for rates below 1 or an excessive length, nullopt with a
// logged reason when the library cannot deliver, and otherwise the samples. Equal rates and empty
// input are answered before the library is loaded, so they succeed without it.
std::optional<std::vector<float>> try_resample_mono_soxr(const std::vector<float> & samples, int32_t source_rate,
                                                         int32_t target_rate, const SoxrResampleOptions & options) {
    if (source_rate < 1 || target_rate < 1) {
        throw std::runtime_error("soxr resampling requires positive sample rates");
    }
    if (source_rate == target_rate) return samples;
    if (samples.empty()) return std::vector<float>{};
    const SoxrApi & api = get_soxr_api();
    if (api.handle == nullptr) {
        log_soxr_fallback(options, "library was not found");
        return std::nullopt;
    }
    if (options.spec_mode != SoxrSpecMode::library_defaults && (api.io_spec == nullptr || api.runtime_spec == nullptr)) {
        log_soxr_fallback(options, "required symbols were not resolved");
        return std::nullopt;
    }
    const double expected_length = std::ceil(double(samples.size()) * double(target_rate) / double(source_rate));
    // The extra capacity is part of the tested sum, so an oversized option is refused before the
    // two are added as integers and allocated.
    check_resampled_length(expected_length + double(options.extra_output_capacity), "soxr resampling",
                           samples.size(), source_rate, target_rate);
    const size_t expected = size_t(expected_length);
    // The library can write no more than this buffer holds. Extra capacity leaves room for samples
    // beyond the rounded-up length; without it such a surplus has nowhere to go.
    std::vector<float> out(expected + size_t(options.extra_output_capacity), 0.0f);
    const SoxrQualitySpec quality = api.quality_spec(4, 0);
    SoxrIoSpec io{};
    SoxrRuntimeSpec runtime{};
    const bool pass_specs = options.spec_mode == SoxrSpecMode::float32_single_thread;
    // The two specs are filled in this mode alone. Otherwise null pointers are passed in the call
    // below, which leaves input format and threading at the library's defaults.
    if (pass_specs) {
        io = api.io_spec(0, 0);
        runtime = api.runtime_spec(1);
    }
    size_t consumed = 0;
    size_t produced = 0;
    const char * err = api.oneshot(double(source_rate), double(target_rate), 1, samples.data(), samples.size(), &consumed,
                                   out.data(), out.size(), &produced, pass_specs ? &io : nullptr, &quality,
                                   pass_specs ? &runtime : nullptr);
    if (err != nullptr) {
        log_soxr_fallback(options, err);
        return std::nullopt;
    }
    // Both checks are optional. They turn a call that reported no error but left input unread, or
    // wrote nothing, into a fallback instead of returning a short signal.
    if (options.require_full_input && consumed != samples.size()) {
        log_soxr_fallback(options, "input was not fully consumed");
        return std::nullopt;
    }
    if (options.require_output && produced == 0) {
        log_soxr_fallback(options, "no output samples were produced");
        return std::nullopt;
    }
    // Drops the unused zero tail of the buffer first; the length policy then works on what was
    // really produced. Ten samples from 48000 to 16000 have an expected length of 4. If 5 were
    // produced, as_produced keeps 5 and the other two policies cut to 4; if 3 were produced, only
    // exact_expected pads with a zero to 4.
    out.resize(std::min(produced, out.size()));
    if (options.length_policy == SoxrLengthPolicy::truncate_to_expected && out.size() > expected) {
        out.resize(expected);
    } else if (options.length_policy == SoxrLengthPolicy::exact_expected) {
        out.resize(expected, 0.0f);
    }
    return out;
}

// Only a nullopt leads to the linear path; exceptions pass through. The two paths round lengths
// differently: ten samples from 48000 to 16000 give 3 by linear interpolation, while the expected
// soxr length is 4.
std::vector<float> resample_mono_soxr_or_linear(const std::vector<float> & samples, int32_t source_rate,
                                                int32_t target_rate, const SoxrResampleOptions & options) {
    if (auto r = try_resample_mono_soxr(samples, source_rate, target_rate, options)) {
        return std::move(*r);
    }
    return resample_mono_linear(samples, source_rate, target_rate);
}

// Differs from the default options only in kernel precision; the rest is spelled out so that this
// preset does not move if the defaults change.
TorchaudioSincHannResampleOptions torchaudio_sinc_hann_float32_options() {
    TorchaudioSincHannResampleOptions o;
    o.lowpass_filter_width = 6;
    o.rolloff = 0.99;
    o.kernel_precision = SincKernelPrecision::float32_only;
    o.accumulation = MonoMixAccumulation::single_precision;
    return o;
}

// Rates and options have to be valid already, as checked by resample_mono_torchaudio_sinc_hann.
// The lock is released while a kernel is built, so a slow build does not hold up hits on other
// entries. Two threads may then build the same kernel; the first to insert wins and the other
// adopts its result.
std::shared_ptr<const TorchaudioSincHannResampleKernel> torchaudio_sinc_hann_kernel(
    int32_t source_rate, int32_t target_rate, const TorchaudioSincHannResampleOptions & options) {
    const KernelKey key{source_rate, target_rate, options.lowpass_filter_width, options.rolloff,
                        int32_t(options.kernel_precision)};
    KernelCache & cache = kernel_cache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.map.find(key);
        if (it != cache.map.end()) return it->second;
    }
    auto built = build_kernel(source_rate, target_rate, options);
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto [it, inserted] = cache.map.emplace(key, built);
    // The key is queued only on a real insertion, which keeps the queue and the map in step. The
    // new key stands at the back, so the trimming loop removes older ones and never the entry just
    // added.
    if (inserted) {
        cache.order.push_back(key);
        while (cache.order.size() > kMaxSincKernelCacheEntries) {
            cache.map.erase(cache.order.front());
            cache.order.pop_front();
        }
    }
    return it != cache.map.end() && !inserted ? it->second : built;
}

// Equal rates and empty input return before the options are checked, so invalid options raise an
// error only when a conversion is really needed.
std::vector<float> resample_mono_torchaudio_sinc_hann(const std::vector<float> & samples, int32_t source_rate,
                                                      int32_t target_rate,
                                                      const TorchaudioSincHannResampleOptions & options) {
    if (source_rate < 1 || target_rate < 1) {
        throw std::runtime_error("torchaudio Hann resampling requires positive sample rates");
    }
    if (source_rate == target_rate) return samples;
    if (samples.empty()) return {};
    if (options.lowpass_filter_width < 1) {
        throw std::runtime_error("torchaudio Hann resampling requires positive lowpass filter width");
    }
    // Written as a negated range test so that a NaN rolloff, for which both comparisons are false,
    // is refused too.
    if (!(options.rolloff > 0.0 && options.rolloff <= 1.0)) {
        throw std::runtime_error("torchaudio Hann resampling requires rolloff in (0, 1]");
    }
    check_resampled_length(std::ceil(double(samples.size()) * double(target_rate) / double(source_rate)),
                           "torchaudio Hann resampling", samples.size(), source_rate, target_rate);
    const auto kernel = torchaudio_sinc_hann_kernel(source_rate, target_rate, options);
    const TorchaudioSincHannResampleKernel & k = *kernel;

    // Each row's span from its first to its last non-zero coefficient (NaN
    // counts as non-zero); an all-zero row has an empty span.
    std::vector<std::pair<int64_t, int64_t>> spans(size_t(k.new_rate), {0, 0});
    // Found once per call and reused for every block, so apply_kernel does not multiply by the
    // zeros at either end of a row.
    for (int64_t i = 0; i < k.new_rate; ++i) {
        const double * row = k.coefficients.data() + i * k.taps;
        int64_t lo = 0;
        while (lo < k.taps && row[lo] == 0.0) ++lo;
        int64_t hi = k.taps;
        while (hi > lo && row[hi - 1] == 0.0) --hi;
        spans[size_t(i)] = {lo, hi};
    }
    // Uses the reduced rates, which have the same ratio as those tested above: ten samples from
    // 48000 to 16000 give ceil(10 * 1 / 3) = 4. The cast relies on that earlier check.
    const double t_len = std::ceil(double(samples.size()) * double(k.new_rate) / double(k.orig));
    std::vector<float> out(static_cast<size_t>(t_len));
    if (options.accumulation == MonoMixAccumulation::single_precision) {
        // Converting the coefficients once keeps both the products and the running sum in float.
        // The double path reads the stored table directly.
        std::vector<float> coef(k.coefficients.begin(), k.coefficients.end());
        apply_kernel<float>(k, coef, spans, samples, out);
    } else {
        apply_kernel<double>(k, k.coefficients, spans, samples, out);
    }
    return out;
}

namespace test_hooks {
uint64_t sinc_kernel_build_count() { return g_kernel_builds.load(); }
void set_soxr_library_names(std::vector<std::string> names) { soxr_library_names() = std::move(names); }
}  // namespace test_hooks

}  // namespace engine::audio
