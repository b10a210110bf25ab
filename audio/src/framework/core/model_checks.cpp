// Shared load and build checks of the speech-enhancement families; see
// model_checks.h.
#include "framework/core/model_checks.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "framework/io/safetensors.h"

namespace engine::core {

void require_safetensors_architecture(const std::filesystem::path & file, std::string_view architecture,
                                      const std::string & message) {
    const io::SafeTensorIndex index = io::load_safetensors_index(file);
    const auto it = index.metadata.find("architecture");
    // A missing key and a differing value fail alike. The path is appended with nothing between,
    // so the message must end in its own separator.
    if (it == index.metadata.end() || it->second != architecture) throw std::runtime_error(message + file.string());
}

StoredF32 require_stored_f32(const assets::TensorSource & source, std::string_view name,
                             const StoredF32Words & words) {
    assets::RawTensorData raw = source.require_tensor_data(name);
    if (raw.dtype != "F32") throw std::runtime_error(words.not_f32 + std::string(name));
    // The element count is bounded by the stored bytes at every step, so
    // dims from a hostile header cannot overflow the comparison.
    bool empty = false;
    // With `non_positive` empty, a negative dim is treated like a zero one: the count becomes 0,
    // and only a tensor with no stored bytes passes.
    for (const int64_t dim : raw.shape) {
        if (dim >= 1) continue;
        if (!words.non_positive.empty()) throw std::runtime_error(words.non_positive);
        empty = true;
    }
    const uint64_t capacity = raw.bytes.size() / 4;
    uint64_t count = empty ? 0 : 1;
    bool fits = true;
    for (const int64_t dim : raw.shape) {
        if (empty || !fits) break;
        // Dividing keeps the product from ever exceeding the capacity, and count is at least 1
        // here. With 24 bytes the capacity is 6: dims {2, 3} pass as 2 <= 6/1 and 3 <= 6/2, while
        // {4, 2} stop at 2 > 6/4 = 1.
        if (static_cast<uint64_t>(dim) > capacity / count) {
            fits = false;
        } else {
            count *= static_cast<uint64_t>(dim);
        }
    }
    // The capacity was rounded down, so 26 bytes also give 6; the exact comparison refuses such a
    // remainder.
    if (!fits || count * 4 != raw.bytes.size()) throw std::runtime_error(words.byte_size + std::string(name));
    StoredF32 out{std::string(name), std::move(raw.shape), std::vector<float>(count)};
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (count) std::memcpy(out.values.data(), raw.bytes.data(), raw.bytes.size());
    return out;
}

FoldedBatchNorm fold_batch_norm(const std::vector<float> & weight, const std::vector<float> & bias,
                                const std::vector<float> & running_mean, const std::vector<float> & running_var,
                                float eps, std::string_view model, std::string_view prefix) {
    const size_t c = weight.size();
    if (bias.size() != c || running_mean.size() != c || running_var.size() != c) {
        throw std::runtime_error(std::string(model) + " batch norm tensors of unequal length: " + std::string(prefix));
    }
    FoldedBatchNorm out{std::vector<float>(c), std::vector<float>(c)};
    for (size_t i = 0; i < c; ++i) {
        // Expands (x - mean) / sqrt(var + eps) * weight + bias; the bias needs this scale first.
        // With weight 2, var 4, eps 0, mean 3 and bias 1, scale is 1 and bias -2, so x = 5 gives 3
        // either way.
        out.scale[i] = weight[i] / std::sqrt(running_var[i] + eps);
        out.bias[i] = bias[i] - running_mean[i] * out.scale[i];
    }
    return out;
}

GraphCount count_graph(const std::vector<dade_tensor *> & outputs, size_t expected) {
    GraphCount count;
    std::unordered_set<const dade_tensor *> seen;
    seen.reserve(expected);
    std::vector<const dade_tensor *> stack;
    for (dade_tensor * out : outputs) {
        if (out != nullptr) stack.push_back(out);
    }
    while (!stack.empty()) {
        const dade_tensor * t = stack.back();
        stack.pop_back();
        // A tensor is marked when popped, not when pushed, so it can wait on the stack twice, as
        // when both sources of a product are the same tensor. This insert is what counts it once.
        if (!seen.insert(t).second) continue;
        if (t->op == DADE_OP_NONE && !(t->flags & DADE_TENSOR_FLAG_PARAM)) {
            ++count.leafs;
        } else {
            ++count.nodes;
        }
        for (const dade_tensor * src : t->src) {
            if (src != nullptr && seen.count(src) == 0) stack.push_back(src);
        }
    }
    return count;
}

GraphCount count_graph(std::initializer_list<dade_tensor *> outputs, size_t expected) {
    return count_graph(std::vector<dade_tensor *>(outputs), expected);
}

}  // namespace engine::core
