// Multi-token-prediction drafting: a second context over the model's NextN
// block that follows the stage's one seat and drafts the next few tokens
// from the main model's last hidden row and the last sampled token.
//
// The drafter pairs the token at position p with the main model's hidden
// row of position p - 1 and predicts the token at p + 1. After each
// evaluation of the seat the drafter decodes the same positions (the
// follow-up), so its sequence 0 mirrors the seat; a draft adds positions
// only for as long as it runs and removes them again. Anything that breaks
// the mirror puts the drafter out of step: drafting then yields nothing
// until a rejoin lets the next evaluation restart it from scratch.
//
// A block drafter (a draft model of its own) follows by injecting the
// features the seat's context captured for the evaluated positions, and
// drafts in one evaluation: a block of the last token and placeholders,
// whose row j proposes the token after position j of the block. A chain
// drafter (EAGLE-3) fuses those features into its own rows first and then
// works as the NextN drafter does, with its rows in place of the model's.

#include "rodiv-batch-ext-ctx.h"
#include "rodiv-context.h"
#include "rodiv.h"
#include "stage_context.h"

#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

rodiv_memory_t drafter_memory(const dudavo_context * stage) {
    return rodiv_get_memory(stage->mtp_ctx);
}

// One drafter entry: the token at pos following the hidden row (a chain
// drafter reads it as the entry's embedding, an MTP context as its state).
bool add_entry(const dudavo_context * stage, rodiv_batch_ext * b, int32_t token, int32_t pos, const float * row,
               int32_t width, bool output) {
    const int32_t    at = rodiv_batch_ext_add_token(b, 0, token);
    const rodiv_pos  p  = pos;
    const rodiv_embd e  = { row, 1, (uint64_t) width };
    return at >= 0 && rodiv_batch_ext_set_pos(b, at, &p) &&
           (stage->mtp_chain ? rodiv_batch_ext_set_embd_token(b, at, e) : rodiv_batch_ext_set_embd_state(b, at, e)) &&
           (!output || rodiv_batch_ext_set_output_logits(b, at, true));
}

// The captured features of the n positions the seat's context just
// evaluated, joined per position.
bool gather_features(const dudavo_context * stage, int32_t n, std::vector<float> & out) {
    const size_t E = (size_t) rodiv_model_n_embd(stage->model);
    const size_t W = (size_t) stage->mtp_feature_width;
    out.assign((size_t) n * W, 0.0f);
    for (size_t l = 0; l < stage->mtp_feature_layers.size(); ++l) {
        const float * rows = rodiv_get_embeddings_layer_inp(stage->ctx, uint32_t(stage->mtp_feature_layers[l]));
        if (!rows) {
            return false;
        }
        for (int32_t i = 0; i < n; ++i) {
            std::copy(rows + (size_t) i * E, rows + (size_t) (i + 1) * E, out.begin() + long((size_t) i * W + l * E));
        }
    }
    return true;
}

// A chain drafter's rows for the features of n positions from base: its
// encoding, read back as next-n rows.
const float * fuse_features(dudavo_context * stage, int32_t n, int32_t base) {
    std::vector<float> feats;
    if (!gather_features(stage, n, feats)) {
        return nullptr;
    }
    const int32_t W = stage->mtp_feature_width;
    rodiv_batch   b = rodiv_batch_init(n, W, 1);
    std::copy(feats.begin(), feats.end(), b.embd);
    for (int32_t i = 0; i < n; ++i) {
        b.pos[i]       = base + i;
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = 0;
        b.logits[i]    = 1;
    }
    b.n_tokens     = n;
    const int32_t r = rodiv_encode(stage->mtp_ctx, b);
    rodiv_batch_free(b);
    return r == 0 ? rodiv_get_embeddings_nextn(stage->mtp_ctx) : nullptr;
}

// The index of the largest logit, the lowest index among equal ones.
int32_t argmax(const float * logits, int32_t n) {
    int32_t best = 0;
    for (int32_t j = 1; j < n; ++j) {
        if (logits[j] > logits[best]) {
            best = j;
        }
    }
    return best;
}

// The probability of the best logit: 1 over the sum of exp(logit - best),
// each difference taken in single precision.
double best_probability(const float * logits, int32_t n, int32_t best) {
    double s = 0.0;
    for (int32_t j = 0; j < n; ++j) {
        const float d = logits[j] - logits[best];
        s += exp((double) d);
    }
    return 1.0 / s;
}

// The block drafter's follow-up: the captured features of the n positions
// the seat's context just evaluated, injected at base.
bool inject_features(dudavo_context * stage, int32_t n, int32_t base) {
    std::vector<float> feats;
    if (!gather_features(stage, n, feats)) {
        return false;
    }
    rodiv_batch_ext * b = stage->mtp_batch;
    rodiv_batch_ext_clear(b);
    const size_t W = (size_t) stage->mtp_feature_width;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t   at = rodiv_batch_ext_add_embd(b, 0, { feats.data() + (size_t) i * W, 1, (uint64_t) W });
        const rodiv_pos p  = base + i;
        if (at < 0 || !rodiv_batch_ext_set_pos(b, at, &p)) {
            return false;
        }
    }
    return stage->mtp_ctx->decode(*b) == 0;
}

// A block draft of k tokens after token at n_past: the proposals up to the
// first whose probability is below p_min.
bool draft_block(dudavo_context * stage, int32_t token, int32_t n_past, int32_t k, float p_min, int32_t * out,
                 int32_t * out_n) {
    rodiv_batch_ext * b = stage->mtp_batch;
    rodiv_batch_ext_clear(b);
    for (int32_t i = 0; i <= k; ++i) {
        const int32_t   at = rodiv_batch_ext_add_token(b, 0, i == 0 ? token : 0);
        const rodiv_pos p  = n_past + i;
        if (at < 0 || !rodiv_batch_ext_set_pos(b, at, &p) || !rodiv_batch_ext_set_output_logits(b, at, true)) {
            return false;
        }
    }
    if (stage->mtp_ctx->decode(*b) != 0) {
        return false;
    }
    for (int32_t j = 0; j < k; ++j) {
        const float * logits = rodiv_get_logits_ith(stage->mtp_ctx, j);
        if (!logits) {
            return false;
        }
        const int32_t best = argmax(logits, stage->vocab_size);
        if (p_min > 0.0f && best_probability(logits, stage->vocab_size, best) < (double) p_min) {
            break;
        }
        out[(*out_n)++] = best;
    }
    return true;
}

} // namespace

void mtp_follow_eval(dudavo_context * stage, const int32_t * tokens, int32_t n, const int32_t * positions) {
    const bool rejoin          = stage->mtp_rejoin_pending;
    stage->mtp_rejoin_pending = false;
    if (n < 1 || !stage->mtp_ctx || !tokens) {
        return;
    }
    if (!stage->mtp_hidden_valid && !rejoin) {
        return;
    }
    const int32_t base = positions ? positions[0] : 0;
    for (int32_t i = 1; positions && i < n; ++i) {
        if (positions[i] != base + i) {
            mtp_out_of_step(stage);
            return;
        }
    }
    rodiv_memory_t mem = drafter_memory(stage);
    if (!mem) {
        mtp_out_of_step(stage);
        return;
    }
    if (!stage->mtp_hidden_valid || base != rodiv_memory_seq_pos_max(mem, 0) + 1) {
        if (!rejoin) {
            mtp_out_of_step(stage);
            return;
        }
        rodiv_memory_clear(mem, true);
        std::fill(stage->mtp_hidden.begin(), stage->mtp_hidden.end(), 0.0f);
        stage->mtp_history_rows = 0;
        stage->mtp_hidden_valid = true;
    }
    const size_t       w = (size_t) stage->mtp_row_width;
    std::vector<float> own;  // rows of a drafter with a model of its own
    const float *      rows = nullptr;
    if (stage->mtp_model && !stage->mtp_chain) {
        // no hidden rows: the history keeps a zero row per position
        if (!inject_features(stage, n, base)) {
            mtp_out_of_step(stage);
            return;
        }
        own.assign((size_t) n * w, 0.0f);
        rows = own.data();
    } else {
        // the chain drafter's fused rows, or the model's next-n rows
        if (stage->mtp_chain) {
            const float * f = fuse_features(stage, n, base);
            if (f) {
                own.assign(f, f + (size_t) n * w);
                rows = own.data();
            }
        } else {
            rows = rodiv_get_embeddings_nextn(stage->ctx);
        }
        if (!rows) {
            mtp_out_of_step(stage);
            return;
        }
        rodiv_batch_ext * b = stage->mtp_batch;
        rodiv_batch_ext_clear(b);
        bool ok = true;
        for (int32_t i = 0; ok && i < n; ++i) {
            const float * row = i == 0 ? stage->mtp_hidden.data() : rows + (size_t) (i - 1) * w;
            ok                = add_entry(stage, b, tokens[i], base + i, row, (int32_t) w, false);
        }
        if (!ok || stage->mtp_ctx->decode(*b) != 0) {
            mtp_out_of_step(stage);
            return;
        }
    }
    const int32_t m       = std::min(stage->mtp_draft_max + 1, n);
    const bool    prepend = n <= stage->mtp_draft_max + 1 && base >= 1;
    std::vector<float> history;
    history.reserve((size_t) (m + 1) * w);
    if (prepend) {
        history.insert(history.end(), stage->mtp_hidden.begin(), stage->mtp_hidden.end());
    }
    history.insert(history.end(), rows + (size_t) (n - m) * w, rows + (size_t) n * w);
    stage->mtp_history.swap(history);
    stage->mtp_history_base = base + n - m - (prepend ? 1 : 0);
    stage->mtp_history_rows = m + (prepend ? 1 : 0);
    std::copy(rows + (size_t) (n - 1) * w, rows + (size_t) n * w, stage->mtp_hidden.begin());
}

extern "C" {

int dudavo_set_mtp_tokens(dudavo_context * stage, const int32_t * ids, int32_t n) {
    if (!stage) {
        return DUDAVO_ERR_INVALID;
    }
    if (n < 0 || (!ids && n > 0)) {
        set_error("set_mtp_tokens: bad args");
        return DUDAVO_ERR_INVALID;
    }
    stage->mtp_tokens.clear();
    if (!stage->mtp_ctx || stage->is_first_stage || !stage->is_last_stage) {
        return DUDAVO_OK;
    }
    for (int32_t i = 0; i < n; ++i) {
        if (ids[i] < 0 || ids[i] >= stage->vocab_size) {
            return DUDAVO_OK;
        }
    }
    stage->mtp_tokens.assign(ids, ids + n);
    return DUDAVO_OK;
}

int dudavo_mtp_draft(dudavo_context * stage, int32_t token, int32_t n_past, int32_t n_max, uint32_t epoch,
                     int32_t * out_tokens, float p_min, int32_t * out_n) {
    if (!out_n || (!out_tokens && n_max >= 1)) {
        set_error("mtp_draft: out_tokens and out_n are required");
        return DUDAVO_ERR_INVALID;
    }
    *out_n   = 0;
    int st = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if (!stage->mtp_ctx) {
        set_error("mtp_draft: this stage has no MTP drafter");
        return DUDAVO_ERR_INVALID;
    }
    if (!validate_token_ids(stage, &token, 1, "mtp_draft")) {
        return DUDAVO_ERR_INVALID;
    }
    const int32_t k = std::min(n_max, stage->mtp_draft_max);
    if (k < 1 || n_past < 1 || !stage->mtp_hidden_valid || seq_tokens(stage) != n_past) {
        return DUDAVO_OK;
    }
    rodiv_memory_t mem = drafter_memory(stage);
    if (!mem || rodiv_memory_seq_pos_max(mem, 0) + 1 != n_past) {
        mtp_out_of_step(stage);
        return DUDAVO_OK;
    }
    const size_t       w = (size_t) stage->mtp_row_width;
    std::vector<float> row(stage->mtp_hidden);
    std::string        failure;
    if (stage->mtp_model && !stage->mtp_chain) {
        if (!draft_block(stage, token, n_past, k, p_min, out_tokens, out_n)) {
            *out_n  = 0;
            failure = "mtp_draft: rodiv_decode on the MTP context failed";
        }
    } else {
        rodiv_batch_ext * b   = stage->mtp_batch;
        int32_t           tok = token;
        for (int32_t i = 0; i < k; ++i) {
            rodiv_batch_ext_clear(b);
            if (!add_entry(stage, b, tok, n_past + i, row.data(), (int32_t) w, true) ||
                stage->mtp_ctx->decode(*b) != 0) {
                failure = "mtp_draft: rodiv_decode on the MTP context failed";
                break;
            }
            const float * logits = rodiv_get_logits_ith(stage->mtp_ctx, 0);
            const float * next   = rodiv_get_embeddings_nextn_ith(stage->mtp_ctx, 0);
            if (!logits || !next) {
                failure = "mtp_draft: the MTP context returned no row";
                break;
            }
            const int32_t best = argmax(logits, stage->vocab_size);
            if (p_min > 0.0f && best_probability(logits, stage->vocab_size, best) < (double) p_min) {
                break;
            }
            out_tokens[*out_n] = best;
            *out_n += 1;
            tok = best;
            std::copy(next, next + w, row.begin());
        }
    }
    if (!rodiv_memory_seq_rm(mem, 0, n_past, -1)) {
        *out_n = 0;
        set_error("mtp_draft: the MTP context could not drop the drafted positions");
        mtp_out_of_step(stage);
        return DUDAVO_ERR_FAILED;
    }
    if (!failure.empty()) {
        // The tokens drafted before the failure stand, and the drafter is
        // as it was before the draft: still in step, so the next draft
        // starts from the same place.
        if (*out_n > 0) {
            return DUDAVO_OK;
        }
        set_error(failure);
        mtp_out_of_step(stage);
        return DUDAVO_ERR_FAILED;
    }
    return DUDAVO_OK;
}

int dudavo_mtp_stop(dudavo_context * stage, uint32_t epoch) {
    const int st = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if (!stage->mtp_ctx) {
        set_error("mtp_stop: this stage has no MTP drafter");
        return DUDAVO_ERR_INVALID;
    }
    mtp_out_of_step(stage);
    stage->mtp_rejoin_pending = false;
    rodiv_memory_clear(drafter_memory(stage), true);
    return DUDAVO_OK;
}

int dudavo_mtp_rejoin(dudavo_context * stage, uint32_t epoch, int32_t * out_in_step) {
    if (out_in_step) {
        *out_in_step = 0;
    }
    const int st = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if (!stage->mtp_ctx) {
        set_error("mtp_rejoin: this stage has no MTP drafter");
        return DUDAVO_ERR_INVALID;
    }
    if (out_in_step) {
        *out_in_step = stage->mtp_hidden_valid ? 1 : 0;
    }
    stage->mtp_rejoin_pending = true;
    return DUDAVO_OK;
}

} // extern "C"
