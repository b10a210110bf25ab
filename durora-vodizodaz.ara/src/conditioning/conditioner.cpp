// The records' equality, emptiness and moves, and the token weighting that
// every conditioner applies to its encoder's output.
#include "conditioning/conditioner.h"

#include "core/log.h"
#include "core/runner.h"
#include "core/tensor_ops.h"
#include "core/util.h"

#include "dade.h"

#include <cmath>
#include <sstream>

namespace {

// Equal only when ordered and equal: NaN never is.
bool same_float(float a, float b) {
    // Positive and negative zero compare equal here, since neither is less than the other.
    return !(a < b) && !(b < a) && !std::isunordered(a, b);
}

// The shape is compared before the values, so a 2x3 and a 3x2 tensor with the same six numbers
// differ. One NaN element makes a tensor unequal even to itself.
bool same_tensor(const dv::Tensor<float> & a, const dv::Tensor<float> & b) {
    if (a.shape() != b.shape() || a.numel() != b.numel()) {
        return false;
    }
    for (int64_t i = 0; i < a.numel(); ++i) {
        if (!same_float(a.data()[i], b.data()[i])) {
            return false;
        }
    }
    return true;
}

bool same_tensors(const std::vector<dv::Tensor<float>> & a, const std::vector<dv::Tensor<float>> & b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (!same_tensor(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

// Kind and counts are settled first, which also makes the indexing of b.values below stay in
// range.
bool same_item(const MiniMaxH3PresentationItem & a, const MiniMaxH3PresentationItem & b) {
    if (a.kind != b.kind || a.values.size() != b.values.size() || !same_tensors(a.tensors, b.tensors)) {
        return false;
    }
    for (size_t i = 0; i < a.values.size(); ++i) {
        if (!same_float(a.values[i], b.values[i])) {
            return false;
        }
    }
    return true;
}

// Two null pointers are equal, and a null never equals a present value, even an empty list. Only
// when both are set does the callback compare what they point to.
template <typename T, typename Same> bool same_optional(const T * a, const T * b, Same same) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return same(*a, *b);
}

// Sums in double, so that many small floats are not lost against a large running total. The tensor
// must have elements, as the sum is divided by their count; apply_token_weights returns early on
// an empty one.
double mean_of(const dv::Tensor<float> & t) {
    double sum = 0.0;
    for (int64_t i = 0; i < t.numel(); ++i) {
        sum += double(t.data()[i]);
    }
    return sum / double(t.numel());
}

} // namespace

// Plain fields are compared first, so the element-by-element walk over images and items runs only
// when they agree. The pointer members are compared by content, not address: two records with
// separate but identical image lists are equal. The pointed-to lists must therefore still be alive
// when this is called.
bool ConditionerParams::operator==(const ConditionerParams & o) const {
    if (text != o.text || clip_skip != o.clip_skip || width != o.width || height != o.height ||
        zero_masked != o.zero_masked || !(ref_image_params == o.ref_image_params)) {
        return false;
    }
    if (!same_optional(ref_images, o.ref_images, same_tensors)) {
        return false;
    }
    if (!same_optional(ref_sizes, o.ref_sizes,
                       [](const std::vector<std::pair<int32_t, int32_t>> & a,
                          const std::vector<std::pair<int32_t, int32_t>> & b) { return a == b; })) {
        return false;
    }
    return same_optional(presentation_items, o.presentation_items,
                         [](const std::vector<MiniMaxH3PresentationItem> & a,
                            const std::vector<MiniMaxH3PresentationItem> & b) {
                             if (a.size() != b.size()) {
                                 return false;
                             }
                             for (size_t i = 0; i < a.size(); ++i) {
                                 if (!same_item(a[i], b[i])) {
                                     return false;
                                 }
                             }
                             return true;
                         });
}

// Looks at the tensors inside the lists and not at the list sizes: a list holding three empty
// tensors still counts as empty, and so does a placed embed that has a position but no data. A new
// tensor member has to be added here, or a condition carrying only that member would be reported
// as empty.
bool DiffusionCondition::empty() const {
    if (!c_crossattn.empty() || !c_vector.empty() || !c_concat.empty() || !c_aux_ids.empty() ||
        !c_aux_weights.empty() || !c_input_ids.empty() || !c_ids_b.empty() || !c_ids_c.empty() ||
        !c_ids_d.empty()) {
        return false;
    }
    for (const auto & [position, t] : c_placed_embeds) {
        if (!t.empty()) {
            return false;
        }
    }
    for (const std::vector<dv::Tensor<float>> * list : { &c_ref_latents, &c_extra_tensors, &c_contexts }) {
        for (const dv::Tensor<float> & t : *list) {
            if (!t.empty()) {
                return false;
            }
        }
    }
    return true;
}

// Scales each token's values by its weight, then rescales the whole tensor so its mean is what it
// was before. With one value per token, 1 and 3 under weights 1 and 2 become 1 and 6; the mean
// goes from 2 to 3.5, and the factor 2 / 3.5 gives about 0.57 and 3.43. Weights thus act relative
// to each other: the same finite weight on every token largely cancels out.
dv::Tensor<float> apply_token_weights(dv::Tensor<float> hidden_states, const std::vector<float> & weights) {
    if (hidden_states.numel() == 0 || weights.empty()) {
        return hidden_states;
    }
    bool trivial = true;
    for (float w : weights) {
        trivial = trivial && w == 1.0f;  // a NaN weight is not 1.0
    }
    // With all weights at 1.0 the values come back untouched, without the rounding that the
    // multiply and rescale could add.
    if (trivial) {
        return hidden_states;
    }
    // Tokens are counted along axis 1, so a one-dimensional input needs that axis before the
    // assertion reads it.
    if (hidden_states.dim() == 1) {
        hidden_states.unsqueeze_(1);
    }
    DADE_ASSERT(static_cast<size_t>(hidden_states.shape()[1]) == weights.size());
    const float       original_mean = float(mean_of(hidden_states));
    dv::Tensor<float> w             = dv::Tensor<float>::from_vector(weights);
    // The leading 1 lets a token's single weight apply to all its values along axis 0.
    w.reshape_({ 1, int64_t(weights.size()) });
    hidden_states *= w;
    const float new_mean = float(mean_of(hidden_states));
    // A new mean of zero, say from values 1 and -1, would divide by zero, and a NaN or infinite
    // mean would spread to every element. In those cases the weighted values are returned without
    // the rescale.
    if (std::isfinite(original_mean) && std::isfinite(new_mean) && new_mean != 0.0f) {
        hidden_states *= original_mean / new_mean;
    }
    return hidden_states;
}

// The log text is built apart from the result, which is returned as parsed. Two pieces come out as
// [['a', 1], ['b', 1.1], ], trailing comma included, and escaped newlines keep the entry on one
// line.
WeightedPrompt parse_prompt_logged(const std::string & text) {
    WeightedPrompt     parsed = parse_prompt_attention(text);
    std::ostringstream o;
    o << "[";
    for (const auto & [piece, weight] : parsed) {
        o << "['" << piece << "', " << weight << "], ";
    }
    o << "]";
    LOG_DEBUG("parse '%s' to %s", escape_newlines(text).c_str(), escape_newlines(o.str()).c_str());
    return parsed;
}

// Runs the statement once for each runner that runners() lists, with r naming the current one, and
// skips null entries. The argument may hold several statements joined by semicolons, but a comma
// outside parentheses would split it into two macro arguments.
#define EACH_RUNNER(stmt)                                                                                         \
    for (DADERunner * r : runners()) {                                                                            \
        if (r != nullptr) {                                                                                       \
            stmt;                                                                                                 \
        }                                                                                                         \
    }

void RunnerForwardingConditioner::set_max_graph_vram_bytes(size_t bytes) {
    EACH_RUNNER(r->max_graph_vram_bytes = bytes);
}
void RunnerForwardingConditioner::set_runtime_backends(const std::vector<dade_backend *> & backends) {
    EACH_RUNNER(r->set_runtime_backends(backends));
}
void RunnerForwardingConditioner::set_graph_cut_layer_split_enabled(bool enabled) {
    EACH_RUNNER(r->set_graph_cut_layer_split_enabled(enabled));
}
void RunnerForwardingConditioner::set_graph_cut_layer_split_backend_vram_limits(const std::vector<size_t> & limits) {
    // Converted once, ahead of the loop, because the runners are handed 64-bit limits; each gets
    // the same list.
    const std::vector<uint64_t> l(limits.begin(), limits.end());
    EACH_RUNNER(r->set_graph_cut_layer_split_backend_vram_limits(l));
}
void RunnerForwardingConditioner::set_flash_attention_enabled(bool enabled) {
    EACH_RUNNER(r->flash_attn_enabled = enabled);
}
void RunnerForwardingConditioner::set_scale_overrides(float linear_scale, float attention_scale) {
    // Both assignments form one macro argument, so they sit together inside the null check.
    EACH_RUNNER(r->linear_scale_override = linear_scale; r->attention_scale_override = attention_scale);
}
void RunnerForwardingConditioner::set_weight_adapter(const std::shared_ptr<WeightAdapter> & adapter) {
    EACH_RUNNER(r->weight_adapter = adapter);
}
void RunnerForwardingConditioner::runner_end() {
    EACH_RUNNER(r->runner_end());
}

#undef EACH_RUNNER
