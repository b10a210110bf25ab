// The Gemma per-layer and pruning inputs (models/gemma-inputs.h).
#include "models/gemma-inputs.h"

#include "rodiv-impl.h"

#include "dade-backend.h"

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
    const int32_t id = 0;
    if (lazy) {
        rodiv_prefetch_rows(table, &id, 1);
    }
    dade_backend_tensor_set(one_id, &id, 0, sizeof(id));
}

bool llm_graph_input_gemma4_ple::can_reuse(const llm_graph_params & params) {
    if (params.ubatch.token == nullptr) {
        return tokens == nullptr;
    }
    return tokens != nullptr && tokens->ne[0] == int64_t(params.ubatch.n_tokens);
}
