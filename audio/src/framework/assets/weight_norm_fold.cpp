// The weight-norm fold and the folded view (see weight_norm_fold.h). The
// view decides at construction which pairs it folds, from the base's
// listing alone; every read of a folded name reads v and g from the base
// again, so the view holds no tensor data.
#include "framework/assets/weight_norm_fold.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "framework/assets/tensor_source_detail.h"

namespace engine::assets {

using detail::fail;

namespace {

// Presents stored value/scale pairs as single f32 weights and passes the remaining names through
// to the wrapped source. The constructor sorts the base's names into folded_ and passthrough_ and
// hides both halves of a selected pair, so asking for a half by its stored name fails as missing.
// Reads look in folded_ first and go through fold, which loads and checks the halves before
// fold_weight_norm does the arithmetic; other names go through visible to the base. No method
// changes the maps later.
struct Form {
    const char * value;
    const char * scale;
};
constexpr Form kForms[] = {{".weight_v", ".weight_g"},
                           {".parametrizations.weight.original1", ".parametrizations.weight.original0"}};

// A trailing '*' makes a prefix test: "dec.*" takes "dec.conv.weight", and "*" alone takes every
// name. A star elsewhere is compared literally. Empty patterns are skipped because back() needs a
// character.
bool matches(const std::string & name, const std::vector<std::string> & patterns) {
    for (const std::string & p : patterns) {
        if (p.empty()) continue;
        if (p.back() == '*' ? name.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0 : name == p) return true;
    }
    return false;
}

// An empty shape counts as 1, so a scalar scale tensor passes for a single row. Dividing the
// maximum by d detects overflow before the multiplication could cause it.
int64_t checked_count(const std::vector<int64_t> & shape, const std::string & name) {
    int64_t n = 1;
    for (int64_t d : shape) {
        if (d < 1) fail("tensor shape contains a non-positive dimension: " + name);
        if (n > std::numeric_limits<int64_t>::max() / d) fail("tensor element count overflow: " + name);
        n *= d;
    }
    return n;
}

}  // namespace

// Scales v in place and returns it; g must hold at least rows values. A row (3, 4) with g = 10 has
// norm 5 and factor 2, giving (6, 8).
std::vector<float> fold_weight_norm(std::vector<float> v, const std::vector<float> & g, int64_t rows) {
    const size_t columns = rows > 0 ? v.size() / (size_t) rows : 0;
    for (int64_t i = 0; i < rows; i++) {
        float * row = v.data() + (size_t) i * columns;
        double sum = 0.0;
        for (size_t j = 0; j < columns; j++) sum += (double) row[j] * (double) row[j];
        // The floor applies to the squared sum, so 1e-24 here is 1e-12 after the root, and the
        // division below never meets a zero norm.
        const float norm = std::sqrt((float) std::max(sum, 1e-24));
        const float factor = g[(size_t) i] / norm;
        for (size_t j = 0; j < columns; j++) row[j] = row[j] * factor;
    }
    return v;
}

WeightNormFoldedTensorSource::WeightNormFoldedTensorSource(TensorSourcePtr base, std::vector<std::string> patterns)
    : base_(std::move(base)), patterns_(std::move(patterns)) {
    const std::vector<TensorMetadata> list = base_->tensors();
    std::unordered_map<std::string, const TensorMetadata *> listed;
    for (const TensorMetadata & m : list) listed[m.name] = &m;
    std::unordered_map<std::string, bool> hidden;
    for (const TensorMetadata & m : list) {
        for (const Form & f : kForms) {
            if (!m.name.ends_with(f.value)) continue;
            const std::string base_name = m.name.substr(0, m.name.size() - std::strlen(f.value));
            const std::string folded = base_name + ".weight";
            // Tested before the scale lookup, so an unselected pair with no scale tensor passes
            // through instead of failing construction.
            if (!matches(folded, patterns_) || listed.count(folded)) break;
            const std::string scale = base_name + f.scale;
            if (!listed.count(scale)) fail("weight-norm fold is missing scale tensor: " + scale);
            // The entry takes v's shape and reports F32 whatever the stored type. If both naming
            // forms yield the same folded name, the first one listed is kept, yet both pairs are
            // hidden.
            folded_.try_emplace(folded, FoldedWeight{m.name, scale, {folded, "F32", m.shape}});
            hidden[m.name] = true;
            hidden[scale] = true;
            break;
        }
    }
    // Needs a second pass: a scale such as "x.weight_g" can be listed before the "x.weight_v" that
    // hides it.
    for (const TensorMetadata & m : list) {
        if (!hidden.count(m.name)) passthrough_[m.name] = m.name;
    }
}

bool WeightNormFoldedTensorSource::has_tensor(std::string_view name) const {
    const std::string n(name);
    return folded_.count(n) != 0 || passthrough_.count(n) != 0;
}

// Keeps hidden halves out of reach: the base would still answer for them if it were asked
// directly.
const std::string & WeightNormFoldedTensorSource::visible(std::string_view name) const {
    const auto it = passthrough_.find(std::string(name));
    if (it == passthrough_.end()) fail("missing tensor: " + std::string(name));
    return it->second;
}

TensorMetadata WeightNormFoldedTensorSource::require_metadata(std::string_view name) const {
    const auto it = folded_.find(std::string(name));
    if (it != folded_.end()) return it->second.metadata;
    return base_->require_metadata(visible(name));
}

std::vector<TensorMetadata> WeightNormFoldedTensorSource::tensors() const {
    std::vector<TensorMetadata> out;
    for (const auto & [name, base_name] : passthrough_) out.push_back(base_->require_metadata(base_name));
    for (const auto & [name, f] : folded_) out.push_back(f.metadata);
    // The maps iterate in no defined order, so the listing has to be sorted here.
    detail::sort_by_name(out);
    return out;
}

// The first dimension gives the rows: shape [4, 2, 3] folds as 4 rows of 6 values, and the scale
// may have any shape with 4 elements, such as [4, 1, 1].
std::vector<float> WeightNormFoldedTensorSource::fold(const FoldedWeight & f) const {
    const std::vector<int64_t> & shape = f.metadata.shape;
    if (shape.empty()) fail("weight-norm tensor shape is empty: " + f.metadata.name);
    checked_count(shape, f.metadata.name);
    const int64_t rows = shape[0];
    std::vector<float> v = base_->require_f32(f.value_name, shape);
    const std::vector<int64_t> scale_shape = base_->require_metadata(f.scale_name).shape;
    // fold_weight_norm indexes g by row without a check of its own, so the counts must agree here.
    if (checked_count(scale_shape, f.scale_name) != rows) {
        fail("weight-norm scale tensor shape mismatch: " + f.scale_name);
    }
    const std::vector<float> g = base_->require_f32(f.scale_name, scale_shape);
    return fold_weight_norm(std::move(v), g, rows);
}

RawTensorData WeightNormFoldedTensorSource::require_tensor_data(std::string_view name) const {
    const auto it = folded_.find(std::string(name));
    if (it == folded_.end()) return base_->require_tensor_data(visible(name));
    const std::vector<float> w = fold(it->second);
    RawTensorData r{it->second.metadata.name, "F32", it->second.metadata.shape, std::vector<uint8_t>(w.size() * 4)};
    // Little-endian f32, the only byte order the engine runs on.
    if (!w.empty()) std::memcpy(r.bytes.data(), w.data(), r.bytes.size());
    return r;
}

std::vector<float> WeightNormFoldedTensorSource::require_f32(
    std::string_view name, const std::optional<std::vector<int64_t>> & expected_shape) const {
    const auto it = folded_.find(std::string(name));
    if (it == folded_.end()) return base_->require_f32(visible(name), expected_shape);
    // Checked before fold, so the shape test comes ahead of reading either half.
    detail::validate_expected_shape(name, it->second.metadata.shape, expected_shape);
    return fold(it->second);
}

std::optional<std::vector<float>> WeightNormFoldedTensorSource::optional_f32(
    std::string_view name, const std::optional<std::vector<int64_t>> & expected_shape) const {
    // Only an absent or hidden name gives nullopt; errors from reading a present one still
    // propagate.
    if (!has_tensor(name)) return std::nullopt;
    return require_f32(name, expected_shape);
}

int64_t WeightNormFoldedTensorSource::require_i64_scalar(std::string_view name) const {
    // Looks in passthrough_ alone, so a folded weight's name is reported as missing.
    return base_->require_i64_scalar(visible(name));
}

TensorSourcePtr make_weight_norm_folded_tensor_source(TensorSourcePtr base, std::vector<std::string> patterns) {
    return std::make_shared<WeightNormFoldedTensorSource>(std::move(base), std::move(patterns));
}

}  // namespace engine::assets
