// The public functions of the inference context: parameter defaults and the
// sequence-memory functions, which need nothing else of the context.
#include "rodiv-impl.h"
#include "rodiv-memory.h"
#include "rodiv.h"

rodiv_context_params rodiv_context_default_params(void) {
    rodiv_context_params p = {};
    p.n_ctx                 = 512;
    p.n_batch               = 2048;
    p.n_ubatch              = 512;
    p.n_seq_max             = 1;
    p.n_rs_seq              = 0;
    p.n_outputs_max         = 0;
    p.n_outputs_max_per_seq = 1;
    p.n_threads             = 4;
    p.n_threads_batch       = 4;
    p.ctx_type              = RODIV_CONTEXT_TYPE_GENERAL;
    p.rope_scaling_type     = -1;
    p.pooling_type          = -1;
    p.attention_type        = -1;
    p.flash_attn_type       = RODIV_FLASH_ATTN_TYPE_AUTO;
    p.rope_freq_base        = 0.0f;
    p.rope_freq_scale       = 0.0f;
    p.yarn_ext_factor       = -1.0f;
    p.yarn_attn_factor      = -1.0f;
    p.yarn_beta_fast        = -1.0f;
    p.yarn_beta_slow        = -1.0f;
    p.yarn_orig_ctx         = 0;
    p.cb_eval               = nullptr;
    p.cb_eval_user_data     = nullptr;
    p.type_k                = DADE_TYPE_F16;
    p.type_v                = DADE_TYPE_F16;
    p.moe_cache_size        = 0;
    p.moe_cache_param       = 0.0f;
    p.abort_callback        = nullptr;
    p.abort_callback_data   = nullptr;
    p.embeddings            = false;
    p.offload_kqv           = true;
    p.no_perf               = true;
    p.op_offload            = true;
    p.swa_full              = true;
    p.kv_unified            = false;
    p.samplers              = nullptr;
    p.n_samplers            = 0;
    p.ctx_other             = nullptr;
    p.stage_layer_range     = { 0, 0 };
    p.is_last_stage         = true;
    p.kv_hot_window         = 0;
    p.stage_attn            = nullptr;
    p.stage_attn_user_data  = nullptr;
    return p;
}

void rodiv_memory_clear(rodiv_memory_t mem, bool data) {
    if (mem) {
        mem->clear(data);
    }
}

bool rodiv_memory_seq_rm(rodiv_memory_t mem, rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) {
    return mem ? mem->seq_rm(seq_id, p0, p1) : true;
}

void rodiv_memory_seq_cp(rodiv_memory_t mem, rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst, rodiv_pos p0,
                         rodiv_pos p1) {
    if (mem) {
        mem->seq_cp(seq_id_src, seq_id_dst, p0, p1);
    }
}

void rodiv_memory_seq_keep(rodiv_memory_t mem, rodiv_seq_id seq_id) {
    if (mem) {
        mem->seq_keep(seq_id);
    }
}

void rodiv_memory_seq_add(rodiv_memory_t mem, rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, rodiv_pos delta) {
    if (mem) {
        mem->seq_add(seq_id, p0, p1, delta);
    }
}

void rodiv_memory_seq_div(rodiv_memory_t mem, rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, int d) {
    if (mem) {
        mem->seq_div(seq_id, p0, p1, d);
    }
}

rodiv_pos rodiv_memory_seq_pos_min(rodiv_memory_t mem, rodiv_seq_id seq_id) {
    return mem ? mem->seq_pos_min(seq_id) : -1;
}

rodiv_pos rodiv_memory_seq_pos_max(rodiv_memory_t mem, rodiv_seq_id seq_id) {
    return mem ? mem->seq_pos_max(seq_id) : -1;
}

bool rodiv_memory_can_shift(rodiv_memory_t mem) {
    return mem ? mem->get_can_shift() : false;
}
