// The stage handle's conventions: the per-thread last-error text, the
// allocator pair, destruction, the process-wide settings that the next
// creation reads, and the stage's single-value getters.
//
// The error text is thread-local so that the reader thread's prefetch call
// can never replace a text the main thread is about to read.

#include "lsa/runtime.h"
#include "models/hy-v4-flash-engram.h"
#include "models/qwen4exp-ple.h"
#include "rodiv-model.h"
#include "rodiv-context.h"
#include "rodiv.h"
#include "stage_context.h"
#include "stage_internal.h"

#include <stdlib.h>

#include <string>
#include <vector>

namespace {

thread_local std::string t_last_error;

// Process-wide and without a lock, so a setter call must not overlap a creation that reads these.
// create_stage copies the split into the stage, so a later change affects only stages created
// afterwards.
std::vector<float> g_tensor_split;
int                g_engram_mode = 0;

} // namespace

void set_error(const std::string & text) {
    t_last_error = text;
}

const std::vector<float> & stage_process_tensor_split() {
    return g_tensor_split;
}

int stage_process_engram_mode() {
    return g_engram_mode;
}

extern "C" {

// The pointer is into the calling thread's own string: it must not be freed, and that thread's
// next set_error may invalidate it. The getters below leave an older text in place, so read it
// only after a call has reported failure.
const char * dudavo_get_error(void) {
    return t_last_error.c_str();
}

// Pairs with dudavo_free, so that a block is allocated and released by the same C runtime heap.
void * dudavo_malloc(size_t size) {
    return malloc(size);
}

void dudavo_free(void * p) {
    free(p);
}

// Also runs on half-built stages, through stage_holder when creation fails, so any member may
// still be null. The order follows who borrows from whom: the drafter before the main context,
// contexts before what they use, and the model last.
void dudavo_destroy(dudavo_context * stage) {
    if (!stage) {
        return;
    }
    rodiv_batch_ext_free(stage->mtp_batch);
    stage->mtp_batch = nullptr;
    // The drafter's context was created with ctx_other set to the main context, so it goes first.
    // mtp_model is set only for a draft model of its own; a NextN drafter runs on the stage's
    // model, freed below.
    if (stage->mtp_ctx) {
        rodiv_free(stage->mtp_ctx);
        stage->mtp_ctx = nullptr;
    }
    if (stage->mtp_model) {
        rodiv_model_free(stage->mtp_model);
        stage->mtp_model = nullptr;
    }
    if (stage->ctx) {
        rodiv_free(stage->ctx);
        stage->ctx = nullptr;
    }
    // The pool is attached to both contexts, so it can go only once both are freed.
    if (stage->mtp_pool) {
        dade_threadpool_free(stage->mtp_pool);
        stage->mtp_pool = nullptr;
    }
    // The main context holds this runtime as its attention hook's user data, and the runtime was
    // built from the model, so it is deleted between the two.
    delete stage->lsa;
    stage->lsa       = nullptr;
    stage->lsa_state = nullptr;
    if (stage->model) {
        if (stage->engram_ngram > 0) {
            rodiv_hy_v4_flash_engram_clear(stage->model);
        }
        rodiv_qwen4exp_clear_ple(stage->model);
        rodiv_model_free(stage->model);
        stage->model = nullptr;
    }
    delete stage;
}

int dudavo_seat_count(const dudavo_context * stage) {
    return stage ? (int) stage->seats.size() : 0;
}

// A null or empty split clears the setting. The values are not checked here: create_stage refuses
// too many entries, negative or non-finite ones, and a sum of 0.
void dudavo_set_tensor_split(const float * split, int32_t n) {
    if (split && n > 0) {
        g_tensor_split.assign(split, split + n);
    } else {
        g_tensor_split.clear();
    }
}

// Returns the full entry count even when fewer fit: with 3 entries and a capacity of 2, two are
// written and 3 is returned. A capacity of 0 just asks for the size.
int32_t dudavo_tensor_split(const dudavo_context * stage, float * out, int32_t capacity) {
    if (!stage) {
        return 0;
    }
    const int32_t count = (int32_t) stage->tensor_split.size();
    if (capacity > 0 && out && count > 0) {
        for (int32_t i = 0; i < count && i < capacity; ++i) {
            out[i] = stage->tensor_split[(size_t) i];
        }
    }
    return count;
}

void dudavo_set_engram_mode(int32_t mode) {
    // Any value other than 1 selects mode 0, so 2 is stored as 0.
    g_engram_mode = mode == 1 ? 1 : 0;
}

dade_backend_sched * dudavo_backend_sched(const dudavo_context * stage) {
    return stage && stage->ctx ? stage->ctx->get_sched() : nullptr;
}

int dudavo_phase_times_take(dudavo_context * stage, dudavo_phase_times * out) {
    if (!stage || !stage->ctx || !out) {
        return DUDAVO_ERR_INVALID;
    }
    rodiv_stage_phase_times t{};
    rodiv_stage_phase_times_take(stage->ctx, &t);
    out->graph_ms     = t.t_graph_us / 1000.0;
    out->submit_ms    = t.t_submit_us / 1000.0;
    out->sync_ms      = t.t_sync_us / 1000.0;
    out->decode_ms    = t.t_decode_us / 1000.0;
    out->decode_calls = t.n_decodes;
    out->ubatches     = t.n_ubatches;
    out->graphs_built = t.n_graph_builds;
    return DUDAVO_OK;
}

int dudavo_hidden_size(const dudavo_context * stage) {
    return stage ? stage->hidden_size : 0;
}

int dudavo_vocab_size(const dudavo_context * stage) {
    return stage ? stage->vocab_size : 0;
}

// The range is half-open: layers 20 to 32 count as 12. A head-only last stage whose start equals
// its end reports 0.
int dudavo_layer_count(const dudavo_context * stage) {
    return stage ? stage->layer_end - stage->layer_start : 0;
}

int dudavo_n_pos_per_embd(const dudavo_context * stage) {
    return stage ? stage->n_pos_per_embd : 0;
}

const char * dudavo_cpu_ops(const dudavo_context * stage) {
    return stage ? stage->cpu_ops.c_str() : "";
}

double dudavo_ple_gather_ms(const dudavo_context * stage) {
    // qwen4exp reads its PLE rows from its mounted parts, hy_v4_flash its
    // n-gram rows from the Engram tables
    if (!stage || !stage->model) {
        return 0.0;
    }
    if (stage->model->arch == LLM_ARCH_QWEN4EXP) {
        return rodiv_qwen4exp_ple_gather_ms(stage->model);
    }
    if (stage->engram_ngram <= 0) {
        return 0.0;
    }
    return rodiv_hy_v4_flash_engram_gather_ms(stage->model);
}

const char * dudavo_attention_profile_id(const dudavo_context * stage) {
    return stage && stage->lsa ? stage->lsa->identity().c_str() : "model_default";
}

double dudavo_attention_index_bytes(const dudavo_context * stage) {
    if (!stage || !stage->lsa) {
        return 0.0;
    }
    double n = 0.0;
    for (uint32_t s = 0; s < stage->lsa->seats(); ++s) {
        n += (double) stage->lsa->state_bytes(s);
    }
    return n;
}

double dudavo_attention_map_bytes(const dudavo_context * stage) {
    return stage && stage->lsa ? (double) stage->lsa->maps_bytes() : 0.0;
}

int dudavo_exact_math_backends(const dudavo_context * stage) {
    return stage ? stage->exact_math_backends : 0;
}

int32_t dudavo_mtp_draft_max(const dudavo_context * stage) {
    return stage && stage->mtp_ctx ? stage->mtp_draft_max : 0;
}

// create_drafter sets this figure before its headroom check, so it can be above 0 although the
// drafter was dropped; dudavo_mtp_draft_max tells whether one is running.
int64_t dudavo_mtp_bytes(const dudavo_context * stage) {
    return stage ? stage->mtp_bytes : 0;
}

const char * dudavo_mtp_unavailable(const dudavo_context * stage) {
    return stage ? stage->mtp_unavailable.c_str() : "";
}

// The larger of the context's rollback depth and the draft length: a depth of 8 with drafts of 4
// gives 8, a depth of 0 gives 4. Without a drafter the depth alone counts.
int32_t dudavo_rewind_window(const dudavo_context * stage) {
    if (!stage || !stage->ctx) {
        return 0;
    }
    int32_t w = (int32_t) rodiv_n_rs_seq(stage->ctx);
    if (stage->mtp_ctx && stage->mtp_draft_max > w) {
        w = stage->mtp_draft_max;
    }
    return w;
}

} // extern "C"
