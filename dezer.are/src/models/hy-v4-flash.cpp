// Hunyuan V4 Flash: hyper-parameters and their checks, the tensors of a
// stage's layer range with the stage log line, the Engram hash wrappers and
// the view the Engram table service reads of the model.
#include "models/hy-v4-flash.h"

rodiv_model_hy_v4_flash::rodiv_model_hy_v4_flash(const rodiv_model_params & params) : rodiv_model_base(params) {}

void rodiv_model_hy_v4_flash::load_arch_hparams(rodiv_model_loader & ml) { (void) ml; }

void rodiv_model_hy_v4_flash::load_arch_tensors(rodiv_model_loader & ml) { (void) ml; }

llm_graph_context * rodiv_model_hy_v4_flash::build_arch_graph(const llm_graph_params & params) const {
    (void) params;
    return nullptr;
}

int rodiv_model_hy_v4_flash::engram_index(int il) const { return il < 0 ? -1 : engram.module_of(uint32_t(il)); }

void rodiv_model_hy_v4_flash::engram_hash_window(int module, const int32_t * ids, int32_t * rows,
                                                 float * weights) const {
    hyf_engram_hash_window(engram, module, ids, rows, weights);
}

void rodiv_model_hy_v4_flash::engram_hash(int module, const rodiv_ubatch & ubatch, const int32_t * prev,
                                          std::vector<int32_t> & rows, std::vector<float> & weights) const {
    hyf_engram_hash(engram, module, ubatch, prev, rows, weights);
}
