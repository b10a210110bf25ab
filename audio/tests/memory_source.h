// A tensor source held in memory for the tensor source tests. It overrides
// nothing the interface implements itself (uploads, reshaping reads), so
// those run as written.
#pragma once

#include <cstring>
#include <map>
#include <stdexcept>

#include "framework/assets/tensor_source.h"

namespace audio_test {

using engine::assets::RawTensorData;
using engine::assets::TensorData;
using engine::assets::TensorMetadata;
using engine::assets::TensorStorageType;

// Tensors held in memory. Counts data reads (so a test can tell whether a
// check ran before the data was touched) and storage releases.
inline std::vector<uint8_t> f32_bytes(const std::vector<float> & v) {
    std::vector<uint8_t> out(v.size() * 4);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// Lookups that must succeed go through get(), which throws for an unknown name. Only
// require_tensor_data counts as a data read; metadata queries leave the counter alone.
class MemorySource : public engine::assets::TensorSource {
public:
    // The name is copied twice, as key and into the record, so it is not moved. Adding a name
    // again replaces the earlier tensor. The byte count is not compared with shape or dtype.
    void add(std::string name, std::string dtype, std::vector<int64_t> shape, std::vector<uint8_t> bytes) {
        tensors_[name] = {name, std::move(dtype), std::move(shape), std::move(bytes)};
    }
    // Mutable because the interface's read and release methods are const.
    mutable int data_reads = 0;
    mutable int releases = 0;
    // Only counts the call; the tensors stay readable afterwards.
    void release_storage() const override { ++releases; }

    const std::filesystem::path & source_path() const override { return path_; }
    bool has_tensor(std::string_view name) const override { return tensors_.count(std::string(name)) != 0; }
    TensorMetadata require_metadata(std::string_view name) const override {
        const RawTensorData & r = get(name);
        return {r.name, r.dtype, r.shape};
    }
    // Lists tensors in name order, as the map sorts them, not in the order they were added.
    std::vector<TensorMetadata> tensors() const override {
        std::vector<TensorMetadata> out;
        for (const auto & [n, r] : tensors_) out.push_back({r.name, r.dtype, r.shape});
        return out;
    }
    RawTensorData require_tensor_data(std::string_view name) const override {
        // Counted before the lookup, so a request for a missing name also raises the count.
        ++data_reads;
        return get(name);
    }
    std::vector<float> require_f32(std::string_view name,
                                   const std::optional<std::vector<int64_t>> & expected) const override {
        // Without an expected shape the stored one is used, so the shape request then matches by
        // construction.
        const std::vector<int64_t> dims = expected ? *expected : get(name).shape;
        const TensorData d = require_tensor(name, TensorStorageType::f32, dims);
        std::vector<float> v(d.bytes.size() / 4);
        std::memcpy(v.data(), d.bytes.data(), d.bytes.size());
        return v;
    }
    std::optional<std::vector<float>> optional_f32(std::string_view name,
                                                   const std::optional<std::vector<int64_t>> & e) const override {
        // Only absence gives nullopt; errors from reading a tensor that is present still
        // propagate.
        if (!has_tensor(name)) return std::nullopt;
        return require_f32(name, e);
    }
    // Answers 0 for any name, without a lookup or a count.
    int64_t require_i64_scalar(std::string_view) const override { return 0; }

private:
    // The reference points into the map and stays valid while other names are added.
    const RawTensorData & get(std::string_view name) const {
        auto it = tensors_.find(std::string(name));
        if (it == tensors_.end()) throw std::runtime_error("missing tensor: " + std::string(name));
        return it->second;
    }
    std::filesystem::path path_ = "memory";
    std::map<std::string, RawTensorData> tensors_;
};

}  // namespace audio_test
