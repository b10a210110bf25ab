// The inference context. Until its construction is in place every entry
// point refuses cleanly: no context is ever created, so the rest answer as
// for a null context.
#include "rodiv-impl.h"
#include "rodiv.h"

rodiv_context * rodiv_init_from_model(rodiv_model * model, rodiv_context_params params) {
    (void) model;
    (void) params;
    RODIV_LOG_ERROR("%s: failed to initialize the context: %s\n", __func__, "inference contexts are not available yet");
    return nullptr;
}

void rodiv_free(rodiv_context * ctx) {
    (void) ctx;
}

uint32_t rodiv_n_ctx(const rodiv_context *) { return 0; }
uint32_t rodiv_n_ctx_seq(const rodiv_context *) { return 0; }
uint32_t rodiv_n_batch(const rodiv_context *) { return 0; }
uint32_t rodiv_n_ubatch(const rodiv_context *) { return 0; }
uint32_t rodiv_n_seq_max(const rodiv_context *) { return 0; }
uint32_t rodiv_n_rs_seq(const rodiv_context *) { return 0; }
int32_t  rodiv_n_threads(const rodiv_context *) { return 0; }
int32_t  rodiv_n_threads_batch(const rodiv_context *) { return 0; }
int32_t  rodiv_pooling_type(const rodiv_context *) { return -1; }

const rodiv_model * rodiv_get_model(const rodiv_context *) { return nullptr; }
rodiv_memory_t      rodiv_get_memory(const rodiv_context *) { return nullptr; }
rodiv_context *     rodiv_get_ctx_other(const rodiv_context *) { return nullptr; }

void rodiv_attach_threadpool(rodiv_context *, dade_threadpool *, dade_threadpool *) {}
void rodiv_detach_threadpool(rodiv_context *) {}
void rodiv_set_n_threads(rodiv_context *, int32_t, int32_t) {}
void rodiv_set_abort_callback(rodiv_context *, rodiv_abort_callback, void *) {}
void rodiv_set_embeddings(rodiv_context *, bool) {}
void rodiv_set_causal_attn(rodiv_context *, bool) {}
bool rodiv_get_causal_attn(const rodiv_context *) { return false; }
void rodiv_set_embeddings_nextn(rodiv_context *, bool, bool) {}
bool rodiv_set_embeddings_nextn_dev(rodiv_context *, bool) { return false; }
bool rodiv_set_ctx_state_src(rodiv_context *, rodiv_context *) { return false; }
void rodiv_set_embeddings_layer_inp(rodiv_context *, uint32_t, bool) {}
void rodiv_set_embeddings_layer_inp_dev(rodiv_context *, bool) {}
void rodiv_set_nextn_layer_offset(rodiv_context *, int32_t) {}
bool rodiv_set_sampler(rodiv_context *, rodiv_seq_id, rodiv_sampler *) { return false; }
int32_t rodiv_set_adapters_lora(rodiv_context *, rodiv_adapter_lora **, size_t, float *) { return -1; }
int32_t rodiv_set_adapter_cvec(rodiv_context *, const float *, size_t, int32_t, int32_t, int32_t) { return -1; }
dade_cgraph * rodiv_graph_reserve(rodiv_context *, uint32_t, uint32_t, uint32_t) { return nullptr; }

int32_t rodiv_decode(rodiv_context *, rodiv_batch) { return -1; }
int32_t rodiv_encode(rodiv_context *, rodiv_batch) { return -1; }
void    rodiv_synchronize(rodiv_context *) {}

float * rodiv_get_logits(rodiv_context *) { return nullptr; }
float * rodiv_get_logits_ith(rodiv_context *, int32_t) { return nullptr; }
float * rodiv_get_embeddings(rodiv_context *) { return nullptr; }
float * rodiv_get_embeddings_ith(rodiv_context *, int32_t) { return nullptr; }
float * rodiv_get_embeddings_seq(rodiv_context *, rodiv_seq_id) { return nullptr; }
float * rodiv_get_embeddings_nextn(rodiv_context *) { return nullptr; }
float * rodiv_get_embeddings_nextn_ith(rodiv_context *, int32_t) { return nullptr; }
float * rodiv_get_embeddings_layer_inp(rodiv_context *, uint32_t) { return nullptr; }

rodiv_token   rodiv_get_sampled_token_ith(rodiv_context *, int32_t) { return -1; }
float *       rodiv_get_sampled_probs_ith(rodiv_context *, int32_t) { return nullptr; }
float *       rodiv_get_sampled_logits_ith(rodiv_context *, int32_t) { return nullptr; }
rodiv_token * rodiv_get_sampled_candidates_ith(rodiv_context *, int32_t) { return nullptr; }
uint32_t      rodiv_get_sampled_candidates_count_ith(rodiv_context *, int32_t) { return 0; }
uint32_t      rodiv_get_sampled_logits_count_ith(rodiv_context *, int32_t) { return 0; }
uint32_t      rodiv_get_sampled_probs_count_ith(rodiv_context *, int32_t) { return 0; }

bool rodiv_get_embeddings_nextn_rows(rodiv_context *, int64_t, int64_t, float *) { return false; }
bool rodiv_set_embeddings_nextn_rows(rodiv_context *, int64_t, int64_t, const float *) { return false; }
bool rodiv_supports_embd_row(const rodiv_context *) { return false; }

size_t rodiv_state_get_size(rodiv_context *) { return 0; }
size_t rodiv_state_get_data(rodiv_context *, uint8_t *, size_t) { return 0; }
size_t rodiv_state_set_data(rodiv_context *, const uint8_t *, size_t) { return 0; }
bool   rodiv_state_load_file(rodiv_context *, const char *, rodiv_token *, size_t, size_t *) { return false; }
bool   rodiv_state_save_file(rodiv_context *, const char *, const rodiv_token *, size_t) { return false; }
size_t rodiv_state_seq_get_size(rodiv_context *, rodiv_seq_id) { return 0; }
size_t rodiv_state_seq_get_size_ext(rodiv_context *, rodiv_seq_id, uint32_t) { return 0; }
size_t rodiv_state_seq_get_data(rodiv_context *, uint8_t *, size_t, rodiv_seq_id) { return 0; }
size_t rodiv_state_seq_get_data_ext(rodiv_context *, uint8_t *, size_t, rodiv_seq_id, uint32_t) { return 0; }
size_t rodiv_state_seq_set_data(rodiv_context *, const uint8_t *, size_t, rodiv_seq_id) { return 0; }
size_t rodiv_state_seq_set_data_ext(rodiv_context *, const uint8_t *, size_t, rodiv_seq_id, uint32_t) { return 0; }
size_t rodiv_state_seq_save_file(rodiv_context *, const char *, rodiv_seq_id, const rodiv_token *, size_t) { return 0; }
size_t rodiv_state_seq_load_file(rodiv_context *, const char *, rodiv_seq_id, rodiv_token *, size_t, size_t *) {
    return 0;
}

void rodiv_stage_phase_times_take(rodiv_context *, rodiv_stage_phase_times *) {}

rodiv_perf_context_data rodiv_perf_context(const rodiv_context *) {
    return rodiv_perf_context_data{};
}
void rodiv_perf_context_print(const rodiv_context *) {}
void rodiv_perf_context_reset(rodiv_context *) {}

bool rodiv_opt_param_filter_all(const dade_tensor *, void *) {
    return true;
}

void rodiv_opt_init(rodiv_context *, rodiv_model *, rodiv_opt_params) {
    RODIV_LOG_ERROR("%s: training is not available in this build\n", __func__);
}

void rodiv_opt_epoch(rodiv_context *, dade_opt_dataset_t, dade_opt_result_t, dade_opt_result_t, int64_t,
                     dade_opt_epoch_callback, dade_opt_epoch_callback) {
    RODIV_LOG_ERROR("%s: training is not available in this build\n", __func__);
}
