// Defaults of the model load parameters: all layers on GPU devices, layer
// split, automatic load mode, lazy reads of large tensors, and one stage that
// holds the whole file.
#include "rodiv.h"

struct rodiv_model_params rodiv_model_default_params(void) {
    rodiv_model_params result = {};
    result.devices                     = nullptr;
    result.tensor_buft_overrides       = nullptr;
    result.n_gpu_layers                = -1;
    result.split_mode                  = RODIV_SPLIT_MODE_LAYER;
    result.load_mode                   = RODIV_LOAD_MODE_AUTO;
    result.lazy_read_mode              = 1;
    result.main_gpu                    = 0;
    result.reserved                    = 0;
    result.tensor_split                = nullptr;
    result.progress_callback           = nullptr;
    result.progress_callback_user_data = nullptr;
    result.kv_overrides                = nullptr;
    result.vocab_only                  = false;
    result.check_tensors               = false;
    result.use_extra_bufts             = true;
    result.no_host                     = false;
    result.no_alloc                    = false;
    result.load_nextn                  = false;
    result.layer_start                 = 0;
    result.layer_end                   = 0;
    result.is_first_stage              = true;
    result.is_last_stage               = true;
    result.shard_set                   = false;
    result.expert_window               = 0;
    result.lookahead_k                 = 0;
    result.lookahead_mode              = 0;
    return result;
}
