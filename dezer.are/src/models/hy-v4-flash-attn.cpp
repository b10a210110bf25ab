// The latent attention of "hy_v4_flash" graphs and the key-pool selection of
// its indexer layers.
#include "models/hy-v4-flash.h"

void rodiv_model_hy_v4_flash::llm_graph_input_kpool::set_input(const rodiv_ubatch * ubatch) { (void) ubatch; }

bool rodiv_model_hy_v4_flash::llm_graph_input_kpool::can_reuse(const llm_graph_params & params) {
    (void) params;
    return false;
}

rodiv_model_hy_v4_flash::llm_graph_input_kpool *
rodiv_model_hy_v4_flash::graph_base::build_inp_kpool(const rodiv_memory_idx_iswa_context * memory) const {
    (void) memory;
    RODIV_GRAPH_CHECK_AS(false, "hy_v4_flash key-pool input is not built yet");
    return nullptr;
}

dade_tensor * rodiv_model_hy_v4_flash::graph_base::build_indexer_rope(dade_tensor * x, dade_tensor * pos, int64_t dim,
                                                                      int il, float freq_base) const {
    (void) x;
    (void) pos;
    (void) dim;
    (void) il;
    (void) freq_base;
    RODIV_GRAPH_CHECK_AS(false, "hy_v4_flash indexer rotation is not built yet");
    return nullptr;
}

dade_tensor * rodiv_model_hy_v4_flash::graph_base::build_kpool_select(dade_tensor * cur, dade_tensor * q_resid,
                                                                      dade_tensor * pos, float freq_base,
                                                                      const rodiv_memory_idx_iswa_context * memory,
                                                                      llm_graph_input_kpool * kpool, int il) const {
    (void) cur;
    (void) q_resid;
    (void) pos;
    (void) freq_base;
    (void) memory;
    (void) kpool;
    (void) il;
    RODIV_GRAPH_CHECK_AS(false, "hy_v4_flash key-pool selection is not built yet");
    return nullptr;
}

dade_tensor * rodiv_model_hy_v4_flash::graph_base::build_attention(llm_graph_input_attn_k_iswa * attn_inp,
                                                                   dade_tensor * cur, dade_tensor * pos,
                                                                   const rodiv_memory_idx_iswa_context * memory,
                                                                   llm_graph_input_kpool * kpool, int il) const {
    (void) attn_inp;
    (void) cur;
    (void) pos;
    (void) memory;
    (void) kpool;
    (void) il;
    RODIV_GRAPH_CHECK_AS(false, "hy_v4_flash attention is not built yet");
    return nullptr;
}
