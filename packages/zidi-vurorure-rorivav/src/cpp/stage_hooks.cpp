// Decode hooks: the n-gram ids handed to the model around each decode and
// the attention-profile check after it. This build mounts no n-gram tables
// and creates no attention profile, so a stage never consumes ids and the
// after-decode check has no index to compare; the setters still keep their
// contract (ids are stored only for a model with n-gram tables).

#include "rodiv.h"
#include "stage_context.h"

extern "C" {

int dudavo_set_engram_ids(dudavo_context * stage, const int32_t * ids, int32_t n_tokens) {
    if (!stage) {
        return DUDAVO_ERR_INVALID;
    }
    if (n_tokens < 0 || (!ids && n_tokens > 0)) {
        set_error("set_engram_ids: bad args");
        return DUDAVO_ERR_INVALID;
    }
    if (stage->engram_ngram <= 0) {
        stage->engram_ids.clear();
    } else {
        stage->engram_ids.assign(ids, ids + (size_t) n_tokens * (size_t) stage->engram_ngram);
    }
    return DUDAVO_OK;
}

int dudavo_prefetch_engram_ids(dudavo_context * stage, const int32_t * ids, int32_t n_tokens) {
    if (!stage) {
        return DUDAVO_ERR_INVALID;
    }
    if (n_tokens < 0 || (!ids && n_tokens > 0)) {
        set_error("prefetch_engram_ids: bad args");
        return DUDAVO_ERR_INVALID;
    }
    // Only a stage that consumes n-gram rows prefetches them; none does in
    // this build.
    return DUDAVO_OK;
}

} // extern "C"

bool engram_before_decode(dudavo_context * stage, const rodiv_batch &, int32_t n, const char * name) {
    if (!stage->engram_consumer) {
        return true;
    }
    const int64_t need = (int64_t) n * stage->engram_ngram;
    if ((int64_t) stage->engram_ids.size() != need) {
        set_error(std::string(name) + ": hyflash-engram-ids-missing: this stage runs an Engram layer and needs " +
                  std::to_string(need) + " token ids (ngramIds), got " + std::to_string(stage->engram_ids.size()));
        return false;
    }
    // No model of this build takes n-gram ids; the ids stay for a retry.
    set_error(std::string(name) + ": hyflash-engram-ids-rejected");
    return false;
}

bool engram_after_decode(dudavo_context *, const char *) {
    return true;
}

bool attention_after_decode(dudavo_context * stage, int32_t, const int32_t *, int32_t) {
    return stage->lsa == nullptr;
}
