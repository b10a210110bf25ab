// The Engram inputs of "hy_v4_flash" graphs: creation by the graph, the
// host-side hash, the gather from mounted parts and the uploads.
#include "models/hy-v4-flash-inputs.h"

void llm_graph_input_hy_v4_flash::set_input(const rodiv_ubatch * ubatch) { (void) ubatch; }

bool llm_graph_input_hy_v4_flash::can_reuse(const llm_graph_params & params) {
    (void) params;
    return false;
}

void llm_graph_input_hy_v4_flash_stage::set_input(const rodiv_ubatch * ubatch) { (void) ubatch; }

bool llm_graph_input_hy_v4_flash_stage::can_reuse(const llm_graph_params & params) {
    (void) params;
    return false;
}

void rodiv_model_hy_v4_flash::graph_base::build_inp_engram(const rodiv_kv_cache_context * cache, int il_start,
                                                            int il_end) {
    (void) cache;
    (void) il_start;
    (void) il_end;
    RODIV_GRAPH_CHECK_AS(hyf.engram.n_head == 0, "hy_v4_flash Engram inputs are not built yet");
}
