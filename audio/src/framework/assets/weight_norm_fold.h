// Weight normalisation stores a layer's weight as a direction v and a
// per-output-channel magnitude g, weight = g · v / ‖v‖. fold_weight_norm
// computes the plain weight (one rule for every user: the norm of each
// first-dim slice in double precision, clamped at 1e-12, so an all-zero
// slice folds to zeros); the folded source is a read-only view of another
// source in which each selected pair shows as one f32 "<base>.weight",
// folded on every read and never cached.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/assets/tensor_source.h"

namespace engine::assets {

// v holds rows x columns values (row-major), g one magnitude per row; each
// row i becomes v[i, ·] · (g[i] / max(‖v[i, ·]‖, 1e-12)).
std::vector<float> fold_weight_norm(std::vector<float> v, const std::vector<float> & g, int64_t rows);

struct FoldedWeight {
    std::string value_name;
    std::string scale_name;
    TensorMetadata metadata;
};

class WeightNormFoldedTensorSource final : public TensorSource {
public:
    WeightNormFoldedTensorSource(TensorSourcePtr base, std::vector<std::string> patterns);

    const std::filesystem::path & source_path() const override { return base_->source_path(); }
    bool has_tensor(std::string_view name) const override;
    TensorMetadata require_metadata(std::string_view name) const override;
    std::vector<TensorMetadata> tensors() const override;
    void release_storage() const override { base_->release_storage(); }
    RawTensorData require_tensor_data(std::string_view name) const override;
    std::vector<float> require_f32(std::string_view name,
                                   const std::optional<std::vector<int64_t>> & expected_shape) const override;
    std::optional<std::vector<float>> optional_f32(
        std::string_view name, const std::optional<std::vector<int64_t>> & expected_shape) const override;
    int64_t require_i64_scalar(std::string_view name) const override;

private:
    const std::string & visible(std::string_view name) const;
    std::vector<float> fold(const FoldedWeight & f) const;

    TensorSourcePtr base_;
    std::vector<std::string> patterns_;
    std::unordered_map<std::string, std::string> passthrough_;
    std::unordered_map<std::string, FoldedWeight> folded_;
};

// Folds the pairs "<base>.weight_v"/"<base>.weight_g" and
// "<base>.parametrizations.weight.original1"/"...original0" whose folded
// name "<base>.weight" matches a pattern ("prefix*" or an exact name) and
// is not stored already; reads nothing of base but its listing.
TensorSourcePtr make_weight_norm_folded_tensor_source(TensorSourcePtr base, std::vector<std::string> patterns);

}  // namespace engine::assets
