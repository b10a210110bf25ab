// The LoRA overlay (see lora_source.h). Names, shapes and dtypes are the
// base's; only the values of adapted and replaced tensors differ. The merge
// is a plain loop over rows and rank with contiguous inner loops over the
// columns; in the f32 mode a zero up-weight skips its row of A.
#include "framework/assets/lora_source.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "dade-backend.h"
#include "framework/assets/lora_merge_rows.h"
#include "framework/debug/logging.h"

namespace engine::assets {

namespace {

using Clock = std::chrono::steady_clock;

// Counts nanoseconds before dividing, so fractions survive: 1500000 ns gives 1.5.
double elapsed_ms(Clock::time_point from, Clock::time_point to) {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e6;
}

// Goes to bf16 and back, so the result is a float that bf16 can hold exactly.
float bf16_round(float x) { return dade_bf16_to_fp32(dade_fp32_to_bf16(x)); }

// The record describes the bytes it carries, so its dtype is F32 even where require_metadata
// reports another dtype for the base tensor.
RawTensorData f32_record(std::string_view name, const std::vector<int64_t> & shape, const std::vector<float> & v) {
    RawTensorData raw;
    raw.name = std::string(name);
    raw.dtype = "F32";
    raw.shape = shape;
    raw.bytes.resize(v.size() * sizeof(float));
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!v.empty()) std::memcpy(raw.bytes.data(), v.data(), raw.bytes.size());
    return raw;
}

// A name is looked up in the overrides first, then in the deltas, and goes to the base if neither
// has it; a name in both is therefore replaced and its delta unused. The methods are const, so the
// timings and the upload cache are mutable.
class LoraTensorSource final : public TensorSource {
public:
    LoraTensorSource(TensorSourcePtr base, LoraDeltaMap deltas, TensorOverrideMap overrides, std::string label,
                     bool cache_uploads)
        : base_(std::move(base)),
          deltas_(std::move(deltas)),
          overrides_(std::move(overrides)),
          label_(std::move(label)),
          cache_uploads_(cache_uploads) {}

    const std::filesystem::path & source_path() const override { return base_->source_path(); }
    bool has_tensor(std::string_view name) const override { return base_->has_tensor(name); }
    TensorMetadata require_metadata(std::string_view name) const override { return base_->require_metadata(name); }
    std::vector<TensorMetadata> tensors() const override { return base_->tensors(); }
    void release_storage() const override { base_->release_storage(); }
    int64_t require_i64_scalar(std::string_view name) const override { return base_->require_i64_scalar(name); }

    // Override and merged tensors come back as F32 records; other names keep the base's own
    // record.
    RawTensorData require_tensor_data(std::string_view name) const override {
        const std::string key(name);
        if (auto it = overrides_.find(key); it != overrides_.end()) {
            return f32_record(name, it->second.shape, export_override(it->second));
        }
        if (auto it = deltas_.find(key); it != deltas_.end()) {
            return f32_record(name, {it->second.out_features, it->second.in_features}, merged(key, it->second));
        }
        return base_->require_tensor_data(name);
    }

    std::vector<float> require_f32(std::string_view name,
                                   const std::optional<std::vector<int64_t>> & expected) const override {
        // Checking against the base covers all three cases, because make_lora_tensor_source has
        // already required overrides and deltas to have the base's shape.
        if (expected) require_tensor_shape(*base_, name, *expected);
        const std::string key(name);
        if (auto it = overrides_.find(key); it != overrides_.end()) return export_override(it->second);
        if (auto it = deltas_.find(key); it != deltas_.end()) return merged(key, it->second);
        return base_->require_f32(name, expected);
    }

    std::optional<std::vector<float>> optional_f32(std::string_view name,
                                                   const std::optional<std::vector<int64_t>> & expected) const override {
        // The base alone decides presence, since the overlay adds no names of its own.
        if (!base_->has_tensor(name)) return std::nullopt;
        return require_f32(name, expected);
    }

    void set_backend_tensor(dade_tensor * tensor, std::string_view name, TensorStorageType storage_type,
                            const std::vector<int64_t> & shape) const override;

private:
    // Returns a copy; the stored values stay for later reads and uploads.
    std::vector<float> export_override(const TensorOverride & o) const {
        const auto start = Clock::now();
        std::vector<float> values = o.values;
        stats_.override_export_ms += elapsed_ms(start, Clock::now());
        stats_.override_export_values += values.size();
        stats_.override_export_tensors++;
        report_overrides();
        return values;
    }

    // Starts from a fresh base read on each call, because merge_lora_delta adds in place: running
    // it again on an already merged buffer would apply the delta twice.
    std::vector<float> merged(const std::string & name, const LoraTensorDelta & d) const {
        const auto read_start = Clock::now();
        std::vector<float> w = base_->require_f32(name, std::vector<int64_t>{d.out_features, d.in_features});
        const auto merge_start = Clock::now();
        merge_lora_delta(w, d);
        const auto end = Clock::now();
        stats_.base_read_ms += elapsed_ms(read_start, merge_start);
        stats_.merge_ms += elapsed_ms(merge_start, end);
        stats_.merge_values += uint64_t(d.out_features * d.in_features);
        stats_.merge_tensors++;
        // Logged once, when the number of merges reaches the number of deltas. With 3 deltas the
        // third merge writes the report; a fourth still adds to the totals but logs nothing.
        if (!stats_.merge_reported && stats_.merge_tensors == deltas_.size()) {
            stats_.merge_reported = true;
            debug::timing_log_scalar(label_ + ".decoder_base_read_ms", stats_.base_read_ms);
            debug::timing_log_scalar(label_ + ".decoder_merge_compute_ms", stats_.merge_ms);
            debug::timing_log_scalar(label_ + ".decoder_merge_ms", stats_.base_read_ms + stats_.merge_ms);
            debug::timing_log_scalar(label_ + ".decoder_merge_tensors", stats_.merge_tensors);
            debug::timing_log_scalar(label_ + ".decoder_merge_values", stats_.merge_values);
        }
        return w;
    }

    // Exports and uploads count together towards the report, as a caller may read some overrides
    // as floats and upload others. Both paths call this after adding their own share.
    void report_overrides() const {
        if (stats_.override_reported ||
            stats_.override_export_tensors + stats_.override_upload_tensors != overrides_.size()) {
            return;
        }
        stats_.override_reported = true;
        debug::timing_log_scalar(label_ + ".override_export_ms", stats_.override_export_ms);
        debug::timing_log_scalar(label_ + ".override_export_tensors", stats_.override_export_tensors);
        debug::timing_log_scalar(label_ + ".override_export_values", stats_.override_export_values);
        debug::timing_log_scalar(label_ + ".override_upload_ms", stats_.override_upload_ms);
        debug::timing_log_scalar(label_ + ".override_upload_tensors", stats_.override_upload_tensors);
        debug::timing_log_scalar(label_ + ".override_upload_values", stats_.override_upload_values);
    }

    // With cache_uploads_ set, the caller must hold mutex_, since this reads and changes
    // upload_cache_. A hit copies stored bytes to the backend; a miss merges, converts and
    // uploads, then keeps the converted bytes.
    void upload_delta(dade_tensor * tensor, const std::string & name, const LoraTensorDelta & d, dade_type type,
                      const core::TensorShape & shape) const {
        if (cache_uploads_) {
            if (auto it = upload_cache_.find(name); it != upload_cache_.end()) {
                if (it->second.type == type) {
                    // The stored bytes are copied without conversion, so the tensor must have
                    // exactly their type and byte size.
                    if (tensor->type != type || dade_nbytes(tensor) != it->second.bytes.size()) {
                        throw std::runtime_error("backend tensor storage mismatch for " + name);
                    }
                    dade_backend_tensor_set(tensor, it->second.bytes.data(), 0, it->second.bytes.size());
                    return;
                }
                // An entry holds one storage type. A request for another type drops it and merges
                // again from the base, so there is at most one entry per name.
                upload_cache_.erase(it);
            }
        }
        const std::vector<float> values = merged(name, d);
        const auto start = Clock::now();
        if (cache_uploads_) {
            TensorData cached;
            cached.shape = shape;
            cached.type = type;
            set_backend_tensor_from_f32_parallel(tensor, name, values, shape, type, &cached.bytes);
            // Stored only after the upload has returned, so an exception on the way leaves no
            // partial entry to be hit later.
            upload_cache_[name] = std::move(cached);
        } else {
            set_backend_tensor_from_f32_parallel(tensor, name, values, shape, type);
        }
        // Cache hits return earlier and are not part of these figures; the merge time is counted
        // separately in merged().
        stats_.upload_ms += elapsed_ms(start, Clock::now());
        stats_.upload_values += values.size();
        stats_.upload_tensors++;
        if (!stats_.upload_reported && stats_.upload_tensors == deltas_.size()) {
            stats_.upload_reported = true;
            debug::timing_log_scalar(label_ + ".decoder_upload_ms", stats_.upload_ms);
            debug::timing_log_scalar(label_ + ".decoder_upload_tensors", stats_.upload_tensors);
            debug::timing_log_scalar(label_ + ".decoder_upload_values", stats_.upload_values);
        }
    }

    // Running totals behind the timing logs. Each reported flag keeps its group from being logged
    // a second time.
    struct Stats {
        double base_read_ms = 0, merge_ms = 0, upload_ms = 0, override_export_ms = 0, override_upload_ms = 0;
        uint64_t merge_values = 0, merge_tensors = 0, upload_values = 0, upload_tensors = 0;
        uint64_t override_export_values = 0, override_export_tensors = 0;
        uint64_t override_upload_values = 0, override_upload_tensors = 0;
        bool merge_reported = false, upload_reported = false, override_reported = false;
    };

    TensorSourcePtr base_;
    LoraDeltaMap deltas_;
    TensorOverrideMap overrides_;
    std::string label_;
    bool cache_uploads_ = false;
    // Guards upload_cache_; taken only when uploads are cached.
    mutable std::mutex mutex_;
    // Converted bytes by tensor name. release_storage does not clear it, so a repeated upload of
    // the same type needs neither a base read nor a merge.
    mutable std::unordered_map<std::string, TensorData> upload_cache_;
    mutable Stats stats_;
};

void LoraTensorSource::set_backend_tensor(dade_tensor * tensor, std::string_view name, TensorStorageType storage_type,
                                          const std::vector<int64_t> & shape) const {
    const std::string key(name);
    // Checked before the dimensions are turned into a TensorShape, and for every name, including
    // those passed on to the base.
    if (shape.empty() || shape.size() > 4) throw std::runtime_error("tensor rank must be between 1 and 4: " + key);
    const core::TensorShape logical = core::TensorShape::from_dims(shape);
    const dade_type type = dade_type_for_tensor_storage(storage_type);
    if (auto it = overrides_.find(key); it != overrides_.end()) {
        if (shape != it->second.shape) throw std::runtime_error("tensor shape mismatch for " + key);
        const auto start = Clock::now();
        // Overrides are converted from their stored floats on each upload; the cache is for merged
        // tensors only.
        set_backend_tensor_from_f32_parallel(tensor, name, it->second.values, logical, type);
        stats_.override_upload_ms += elapsed_ms(start, Clock::now());
        stats_.override_upload_values += it->second.values.size();
        stats_.override_upload_tensors++;
        report_overrides();
        return;
    }
    if (auto it = deltas_.find(key); it != deltas_.end()) {
        const LoraTensorDelta & d = it->second;
        if (shape != std::vector<int64_t>{d.out_features, d.in_features}) {
            throw std::runtime_error("tensor shape mismatch for " + key);
        }
        if (cache_uploads_) {
            // Held across lookup, merge and upload, so a second caller asking for the same tensor
            // waits and then finds the entry instead of merging again.
            std::lock_guard<std::mutex> lock(mutex_);
            upload_delta(tensor, key, d, type, logical);
        } else {
            upload_delta(tensor, key, d, type, logical);
        }
        return;
    }
    base_->set_backend_tensor(tensor, name, storage_type, shape);
}

}  // namespace

// Compares rank as well as dimensions: {4, 1} does not match {4}, although both hold four values.
void require_tensor_shape(const TensorSource & source, std::string_view name, const std::vector<int64_t> & shape) {
    if (source.require_metadata(name).shape != shape) {
        throw std::runtime_error("tensor shape mismatch for " + std::string(name));
    }
}

// A is rank x in_features and B is out_features x rank, so their product B * A has the base's
// shape: A {8, 512} with B {1024, 8} fits a base of {1024, 512}. The shapes are settled from
// metadata before any values are read. merge_mode is not set here and keeps its default.
LoraTensorDelta load_lora_tensor_delta(const TensorSource & base, const TensorSource & adapter,
                                       const std::string & base_name, const std::string & a_name,
                                       const std::string & b_name, float scale) {
    const TensorMetadata a = adapter.require_metadata(a_name);
    const TensorMetadata b = adapter.require_metadata(b_name);
    if (a.shape.size() != 2 || b.shape.size() != 2) {
        throw std::runtime_error("LoRA A/B tensors must be rank-2: " + base_name);
    }
    LoraTensorDelta d;
    d.rank = a.shape[0];
    d.in_features = a.shape[1];
    d.out_features = b.shape[0];
    // The columns of B must equal the rows of A, or the product is not defined.
    if (b.shape[1] != d.rank) throw std::runtime_error("LoRA A/B rank mismatch for " + base_name);
    if (base.require_metadata(base_name).shape != std::vector<int64_t>{d.out_features, d.in_features}) {
        throw std::runtime_error("LoRA shape mismatch for " + base_name +
                                 " (adapter is trained for a different model size)");
    }
    d.a = adapter.require_f32(a_name, std::vector<int64_t>{d.rank, d.in_features});
    d.b = adapter.require_f32(b_name, std::vector<int64_t>{d.out_features, d.rank});
    // Only stored; the merge applies it, at a different point in each mode.
    d.scale = scale;
    return d;
}

namespace {

using MergeRowFn = void (*)(float *, const float *, int64_t, int64_t, const int64_t *, const float *, int64_t);

// Chosen on the first call and kept for the process. Both forms take the same arguments and must
// give the same bits, so the choice does not change the merged values.
MergeRowFn merge_row_f32() {
    static const MergeRowFn fn =
        detail::lora_merge_has_avx2() ? detail::lora_merge_row_f32_avx2 : detail::lora_merge_row_f32;
    return fn;
}

}  // namespace

namespace detail {

// A block of columns stays in local accumulators across the steps; each
// element still sees its products in rank order.
void lora_merge_row_f32(float * row, const float * a, int64_t a_stride, int64_t columns, const int64_t * ks,
                        const float * ws, int64_t steps) {
    // 150 columns are handled as blocks of 64, 64 and 22.
    constexpr int64_t kBlock = 64;
    float acc[kBlock];
    for (int64_t j0 = 0; j0 < columns; j0 += kBlock) {
        const int64_t n = std::min(kBlock, columns - j0);
        for (int64_t j = 0; j < n; j++) acc[j] = row[j0 + j];
        for (int64_t s = 0; s < steps; s++) {
            // ks[s] picks the row of A, so skipped rank steps are never loaded; j0 moves to the
            // current block.
            const float * ak = a + ks[s] * a_stride + j0;
            const float w = ws[s];
            // Float addition depends on its order, so swapping the steps or summing the products
            // apart from the row could change the last bits and break the match with the vector
            // forms.
            for (int64_t j = 0; j < n; j++) acc[j] += ak[j] * w;
        }
        for (int64_t j = 0; j < n; j++) row[j0 + j] = acc[j];
    }
}

bool lora_merge_has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

}  // namespace detail

// Adds scale * B * A to W in place, W being out_features rows of in_features columns. The f32 mode
// adds each product straight to the row; the other mode sums the delta first and rounds it to
// bf16. The results can therefore differ, and the modes are not interchangeable.
void merge_lora_delta(std::vector<float> & W, const LoraTensorDelta & d) {
    const int64_t R = d.rank, N = d.in_features, M = d.out_features;
    if (d.merge_mode == LoraMergeMode::f32) {
        // Each row's non-zero rank steps. Four rows in a row that skip no
        // step share their loads of A in the vector form.
        const MergeRowFn row_fn = merge_row_f32();
        const bool rows4 = detail::lora_merge_has_avx2();
        // Each output row owns R slots starting at o * R, filled from the front; steps holds how
        // many are used. With R = 4, row 2 and non-zero weights at k = 1 and 3, ks[8] = 1, ks[9] =
        // 3 and steps[2] = 2.
        std::vector<int64_t> ks(static_cast<size_t>(M * R));
        std::vector<float> ws(static_cast<size_t>(M * R));
        std::vector<int64_t> steps(static_cast<size_t>(M), 0);
        for (int64_t o = 0; o < M; o++) {
            for (int64_t k = 0; k < R; k++) {
                // The scale is folded into the up-weight, leaving one multiplication per column. A
                // scale of zero leaves no steps and W unchanged.
                const float w = d.scale * d.b[size_t(o * R + k)];
                // Negative zero is skipped too; NaN compares unequal to zero and stays in.
                if (w == 0.0f) continue;
                const size_t at = size_t(o * R + steps[size_t(o)]++);
                ks[at] = k;
                ws[at] = w;
            }
        }
        for (int64_t o = 0; o < M;) {
            // The four-row form takes no ks and assumes k = 0 .. R - 1, which holds only when
            // nothing was skipped. The o + 4 <= M test must stand before the reads of steps.
            // Otherwise o moves on by one, so after a partial row 0, rows 1 to 4 can still form a
            // group.
            const bool full = rows4 && o + 4 <= M && steps[size_t(o)] == R && steps[size_t(o + 1)] == R &&
                              steps[size_t(o + 2)] == R && steps[size_t(o + 3)] == R;
            if (full) {
                detail::lora_merge_rows4_f32_avx2(W.data() + o * N, N, d.a.data(), N, N, ws.data() + o * R, R);
                o += 4;
                continue;
            }
            // Also takes the last rows when fewer than four remain; a row with zero steps keeps
            // its values.
            row_fn(W.data() + o * N, d.a.data(), N, N, ks.data() + o * R, ws.data() + o * R, steps[size_t(o)]);
            o++;
        }
        return;
    }
    // Holds one row's unscaled delta in full f32 precision, and is reused, so it must be cleared
    // for each row.
    std::vector<float> t(static_cast<size_t>(N));
    for (int64_t o = 0; o < M; o++) {
        std::fill(t.begin(), t.end(), 0.0f);
        for (int64_t k = 0; k < R; k++) {
            // Zero weights are not skipped in this mode.
            const float bk = d.b[size_t(o * R + k)];
            const float * a = d.a.data() + k * N;
            for (int64_t j = 0; j < N; j++) t[size_t(j)] += a[j] * bk;
        }
        float * row = W.data() + o * N;
        for (int64_t j = 0; j < N; j++) {
            // The scale is applied once to the finished sum, and the scaled delta is rounded
            // before it meets the base weight. Scaling each product instead would round
            // differently.
            const float v = bf16_round(d.scale * t[size_t(j)]);
            // Rounds the sum as well, so the row ends up holding bf16 values even where the delta
            // is zero. Between 1 and 2 these lie 1/128 apart, so 1.0 plus 0.003 cannot stay 1.003.
            row[j] = bf16_round(v + row[j]);
        }
    }
}

// Checks everything up front, so that the overlay can index the A and B values and trust the
// shapes without testing them on each read.
TensorSourcePtr make_lora_tensor_source(TensorSourcePtr base, LoraDeltaMap deltas, TensorOverrideMap overrides,
                                        std::string label, bool cache_uploads) {
    if (!base) throw std::runtime_error("LoRA overlay requires a base tensor source");
    // With nothing to change, the base itself is returned and the label and cache setting have no
    // effect.
    if (deltas.empty() && overrides.empty()) return base;
    for (const auto & [name, d] : deltas) {
        // The rank test stands first because the rest divides by it. Dividing the value count
        // avoids a product of two dimensions that could overflow: 4096 values at rank 8 must give
        // 512 features with no remainder.
        const bool sized = d.rank >= 1 && d.in_features >= 1 && d.out_features >= 1 &&
                           int64_t(d.a.size()) % d.rank == 0 && int64_t(d.a.size()) / d.rank == d.in_features &&
                           int64_t(d.b.size()) % d.rank == 0 && int64_t(d.b.size()) / d.rank == d.out_features;
        if (!sized) throw std::runtime_error("LoRA A/B dimensions or values mismatch for " + name);
        // Goes through the base's metadata, so a delta must name a tensor that the base has, in
        // the same shape.
        require_tensor_shape(*base, name, {d.out_features, d.in_features});
    }
    for (const auto & [name, o] : overrides) {
        require_tensor_shape(*base, name, o.shape);
        // Multiplies up the dimensions, {3, 4} giving 1, 3, 12; an empty shape leaves 1 and so
        // needs exactly one value.
        uint64_t count = 1;
        for (int64_t dim : o.shape) {
            // Tested before multiplying, so the product stays within int64_t; the dim <= 0 test
            // also keeps the division from meeting a zero.
            if (dim <= 0 || count > uint64_t(std::numeric_limits<int64_t>::max()) / uint64_t(dim)) {
                throw std::runtime_error("invalid override shape for " + name);
            }
            count *= uint64_t(dim);
        }
        if (count != o.values.size()) throw std::runtime_error("override value count mismatch for " + name);
    }
    return std::make_shared<LoraTensorSource>(std::move(base), std::move(deltas), std::move(overrides),
                                              std::move(label), cache_uploads);
}

}  // namespace engine::assets
