// Decode hooks: the n-gram ids handed to the model around each decode, the
// Engram tables a stage mounts when it is created, and the attention-profile
// check after a decode.
//
// An Engram layer looks up table rows by n-gram ids that the host sends with
// every run, three per token. Before the decode the stage hands the ids of
// the batch's tokens, keyed by sequence and position, to the model; after
// it, the model says whether a lookup failed. A failed lookup has already
// advanced the seat by the batch, so the batch's positions are removed again:
// the seat is as it was before the call and the host's replay starts clean.
//
// A stage with an attention profile keeps a key index per seat that must
// hold exactly the seat's positions; after a decode that failed, or left a
// seat's index out of step with its cells (a selection refused inside the
// graph), the seats of the batch are emptied so that the host replays them.

#include "lsa/runtime.h"
#include "models/hy-v4-flash-engram.h"
#include "rodiv.h"
#include "stage_context.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

namespace {

// Frames carry three n-gram ids per token; a consumer must take exactly that.
constexpr int kFrameIdsPerToken = 3;

bool engram_trace() {
    return getenv("RODIV_HYF_ENGRAM_TRACE") != nullptr;
}

bool engram_fail(dudavo_context * stage, const std::string & text) {
    rodiv_hy_v4_flash_engram_clear(stage->model);
    set_error(text);
    return false;
}

} // namespace

bool engram_setup(dudavo_context * stage, const char * const * paths, int32_t n_paths, int32_t tier) {
    stage->engram_ngram    = rodiv_hy_v4_flash_engram_ngram(stage->model);
    stage->engram_consumer = false;
    if (stage->engram_ngram <= 0) {
        stage->engram_ngram = 0;
        return true;
    }
    if (n_paths > 0) {
        if (!paths) {
            set_error("dudavo_create: n_ple_paths > 0 but ple_paths is null");
            return false;
        }
        if (rodiv_hy_v4_flash_engram_mount(stage->model, paths, n_paths, tier) != 0) {
            const char * e = rodiv_hy_v4_flash_engram_error();
            return engram_fail(stage, std::string("dudavo_create: ") + (e && *e ? e : "hyflash-engram-mount-failed"));
        }
    }
    if (const char * refusal = rodiv_hy_v4_flash_engram_refusal(stage->model)) {
        return engram_fail(stage, std::string("dudavo_create: ") + refusal);
    }
    stage->engram_consumer = rodiv_hy_v4_flash_engram_consumer(stage->model) != 0;
    // Requests hold three ids per token: any other order would take the
    // wrong ids for every token after the first, or read past the list.
    if (stage->engram_consumer && stage->engram_ngram != kFrameIdsPerToken) {
        stage->engram_consumer = false;
        return engram_fail(stage, "dudavo_create: hyflash-engram-ngram-order: this stage runs an Engram layer over " +
                                      std::to_string(stage->engram_ngram) +
                                      "-grams, but requests carry 3 n-gram ids per token (ngramIds)");
    }
    return true;
}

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
    if (n_tokens > 0 && stage->engram_consumer) {
        // The result is the number of page ranges handed to the read-ahead
        // poster; the trace line is what tests count.
        const int ranges = rodiv_hy_v4_flash_engram_prefetch(stage->model, n_tokens, ids);
        if (engram_trace()) {
            fprintf(stderr, "dudavo: engram prefetch tokens=%d ranges=%d\n", n_tokens, ranges);
        }
    }
    return DUDAVO_OK;
}

} // extern "C"

bool engram_before_decode(dudavo_context * stage, const rodiv_batch & batch, int32_t n, const char * name) {
    if (!stage->engram_consumer) {
        return true;
    }
    const int64_t need = (int64_t) n * stage->engram_ngram;
    if ((int64_t) stage->engram_ids.size() != need) {
        set_error(std::string(name) + ": hyflash-engram-ids-missing: this stage runs an Engram layer and needs " +
                  std::to_string(need) + " token ids (ngramIds), got " + std::to_string(stage->engram_ids.size()));
        return false;
    }
    std::vector<int32_t> seqs((size_t) n), positions((size_t) n);
    for (int32_t i = 0; i < n; ++i) {
        seqs[(size_t) i]      = batch.seq_id[i][0];
        positions[(size_t) i] = batch.pos[i];
    }
    if (rodiv_hy_v4_flash_engram_set_ids(stage->model, n, seqs.data(), positions.data(), stage->engram_ids.data()) !=
        0) {
        set_error(std::string(name) + ": hyflash-engram-ids-rejected");
        return false; // the ids stay for a retry
    }
    stage->engram_ids.clear();
    return true;
}

bool engram_after_decode_with(dudavo_context * stage, const seat_memory_ops & mem, const rodiv_batch & batch,
                              int32_t n, const char * name) {
    if (!stage->engram_consumer) {
        return true;
    }
    const char * e = rodiv_hy_v4_flash_engram_run_error(stage->model);
    if (!e || !*e) {
        return true;
    }
    std::string text = std::string(name) + ": " + e;
    // The batch's cells are in the seat; take them out again. A memory that
    // refuses leaves the seat in an unknown state: it is emptied and its
    // generation ended, as a failed rewind does.
    if (n > 0 && mem.has_memory(mem.user)) {
        const int32_t seq = batch.seq_id[0][0];
        int32_t       p0 = batch.pos[0], p1 = batch.pos[0];
        for (int32_t i = 1; i < n; ++i) {
            p0 = std::min(p0, batch.pos[i]);
            p1 = std::max(p1, batch.pos[i]);
        }
        if (!mem.seq_rm(mem.user, seq, p0, p1 + 1)) {
            mem.seq_rm(mem.user, seq, 0, -1);
            dudavo_context::seat & s = stage->seats[(size_t) stage->seat_index];
            s.active                 = false;
            s.snapshots.clear();
            s.checkpoints.clear();
            s.checkpoint_anchor = 0;
            text += "; the seat could not drop the batch and was emptied: replay required";
        }
    }
    set_error(text);
    return false;
}

bool engram_after_decode(dudavo_context * stage, const rodiv_batch & batch, int32_t n, const char * name) {
    return engram_after_decode_with(stage, context_seat_memory(stage), batch, n, name);
}

const char kSeatsInvalidated[] = "attention_profile: evaluation invalidated the affected seat; replay required: ";

bool attention_after_decode(dudavo_context * stage, int32_t rc, const int32_t * seqs, int32_t n_seqs) {
    if (!stage->lsa) {
        return true;
    }
    rodiv_synchronize(stage->ctx);
    std::string    e   = stage->lsa->error();
    rodiv_memory_t mem = rodiv_get_memory(stage->ctx);
    for (int32_t k = 0; k < n_seqs && e.empty(); ++k) {
        const int32_t seq   = seqs ? seqs[k] : stage->seat_index;
        const int32_t count = mem ? rodiv_memory_seq_pos_max(mem, seq) + 1 : 0;
        if (!stage->lsa->position_matches((uint32_t) seq, (uint32_t) std::max(0, count))) {
            e = "KV/index positions diverged";
        }
    }
    if (rc == 0 && e.empty()) {
        return true;
    }
    for (int32_t k = 0; k < n_seqs; ++k) {
        const int32_t seq = seqs ? seqs[k] : stage->seat_index;
        if (mem) {
            rodiv_memory_seq_rm(mem, seq, 0, -1);
        }
        stage->lsa->reset((uint32_t) seq);
        dudavo_context::seat & s = stage->seats[(size_t) seq];
        s.active                 = false;
        s.snapshots.clear();
        s.checkpoints.clear();
        s.checkpoint_anchor = 0;
    }
    set_error(std::string(kSeatsInvalidated) + (e.empty() ? "rodiv_decode rc=" + std::to_string(rc) : e));
    return false;
}
