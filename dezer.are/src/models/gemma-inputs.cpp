// The Gemma per-layer and pruning inputs (models/gemma-inputs.h).
#include "models/gemma-inputs.h"

#include "rodiv-impl.h"

#include "dade-backend.h"

#include <algorithm>
#include <cstring>

// Fills two kinds of graph input before a run: the ids that select per-layer table rows, and the
// index lists and masks that cut each slice of a micro-batch down to its output rows. For the
// second, max_outputs_per_slice gives the fixed number of rows to keep, plan turns the output
// flags into indices, and set_input uploads them. Each can_reuse compares a new micro-batch with
// the shapes an existing graph was built for.
void llm_graph_input_gemma4_ple::set_input(const rodiv_ubatch * ubatch) {
    dade_tensor * const table = model.per_layer_tok_embd;
    const bool          lazy  = table != nullptr && model.prefetch_tensors.count(table) != 0;
    if (tokens != nullptr) {
        const size_t n = size_t(ubatch->n_tokens);
        if (lazy) {
            rodiv_prefetch_rows(table, ubatch->token, n);
        }
        dade_backend_tensor_set(tokens, ubatch->token, 0, n * sizeof(int32_t));
        return;
    }
    // A micro-batch of given rows has no token ids, so it reads the table's row 0.
    const int32_t id = 0;
    if (lazy) {
        rodiv_prefetch_rows(table, &id, 1);
    }
    dade_backend_tensor_set(one_id, &id, 0, sizeof(id));
}

// A graph built for token ids has a tokens tensor and one built for given rows has none, so the
// kinds must match, and for tokens the count too.
bool llm_graph_input_gemma4_ple::can_reuse(const llm_graph_params & params) {
    if (params.ubatch.token == nullptr) {
        return tokens == nullptr;
    }
    return tokens != nullptr && tokens->ne[0] == int64_t(params.ubatch.n_tokens);
}

int64_t llm_graph_input_gemma4_prune::max_outputs_per_slice(const rodiv_ubatch & ubatch, int64_t n_slices,
                                                            int64_t slice_len) {
    if (n_slices < 1 || slice_len < 1) {
        return 0;
    }
    int64_t most = 0;
    for (int64_t s = 0; s < n_slices; ++s) {
        int64_t n = 0;
        // The second bound handles a short last slice: 10 rows in slices of 4 leave rows 8 and 9
        // for slice 2.
        for (int64_t r = s * slice_len; r < (s + 1) * slice_len && r < int64_t(ubatch.n_tokens); ++r) {
            n += ubatch.output == nullptr || ubatch.output[r] ? 1 : 0;
        }
        most = std::max(most, n);
    }
    return most;
}

// n_keep must be at least the largest output count of any slice. With 2 slices of 4, n_keep 2 and
// outputs at rows 1, 3 and 6, take is {1, 3, 6, 6} and order is {0, 1, 2}: order points at the
// real outputs within take and skips the padding.
void llm_graph_input_gemma4_prune::plan(const rodiv_ubatch & ubatch, int64_t n_slices, int64_t slice_len,
                                        int64_t n_keep, std::vector<int32_t> & take, std::vector<int32_t> & order) {
    take.clear();
    order.clear();
    for (int64_t s = 0; s < n_slices; ++s) {
        std::vector<int32_t> outs;
        for (int64_t r = s * slice_len; r < (s + 1) * slice_len && r < int64_t(ubatch.n_tokens); ++r) {
            if (ubatch.output == nullptr || ubatch.output[r]) {
                outs.push_back(int32_t(r));
            }
        }
        for (size_t j = 0; j < outs.size(); ++j) {
            order.push_back(int32_t(j + size_t(n_keep * s)));
        }
        // Padding repeats the slice's last output row, or its first row if it has none, so every
        // slice contributes exactly n_keep indices.
        const int32_t pad = outs.empty() ? int32_t(s * slice_len) : outs.back();
        outs.resize(size_t(n_keep), pad);
        take.insert(take.end(), outs.begin(), outs.end());
    }
}

namespace {

// row k of dst is row take[k] of src (rows of ne0 elements, per slice of
// the source's fourth dimension alike: take holds micro-batch rows)
void copy_mask_rows(const dade_tensor * src, dade_tensor * dst, const std::vector<int32_t> & take) {
    if (src == nullptr || dst == nullptr || dst->buffer == nullptr || take.empty()) {
        return;
    }
    const size_t         row = size_t(src->ne[0]) * dade_element_size(src);
    std::vector<uint8_t> from(dade_nbytes(src));
    dade_backend_tensor_get(src, from.data(), 0, from.size());
    std::vector<uint8_t> to(row * take.size());
    for (size_t k = 0; k < take.size(); ++k) {
        memcpy(to.data() + k * row, from.data() + size_t(take[k]) * row, row);
    }
    dade_backend_tensor_set(dst, to.data(), 0, to.size());
}

}  // namespace

void llm_graph_input_gemma4_prune::set_input(const rodiv_ubatch * ubatch) {
    std::vector<int32_t> take, order;
    plan(*ubatch, n_slices, slice_len, n_keep, take, order);
    DADE_ASSERT(take.size() == size_t(keep_ids->ne[0]));
    dade_backend_tensor_set(keep_ids, take.data(), 0, take.size() * sizeof(int32_t));
    // The source masks are read back here, so they must already hold this micro-batch's values.
    copy_mask_rows(src_mask, mask, take);
    copy_mask_rows(src_mask_swa, mask_swa, take);
    if (!order.empty() && out_order != nullptr) {
        dade_backend_tensor_set(out_order, order.data(), 0, order.size() * sizeof(int32_t));
    }
}

// The chosen rows may differ, since set_input uploads them anew; only the sizes must match.
// Without output flags the graph is not reused.
bool llm_graph_input_gemma4_prune::can_reuse(const llm_graph_params & params) {
    const rodiv_ubatch & ub = params.ubatch;
    return ub.output != nullptr && int64_t(ub.n_tokens) == n_slices * slice_len &&
           max_outputs_per_slice(ub, n_slices, slice_len) == n_keep;
}
