// Soft and multimodal prefill of a first stage.
//
// A soft token is the probability-weighted mixture of several tokens'
// embedding rows, read from the token-embedding table and converted to f32
// on the host one row at a time, then evaluated as one hidden row. A
// multimodal prefill evaluates token ids of which some positions take given
// embedding rows instead of their own.

#include "rodiv-model.h"
#include "rodiv.h"
#include "stage_context.h"
#include "stage_eval_common.h"

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

bool dudavo_reference::validate_embedding_overrides(int32_t n_tokens, int32_t n_embd, const int32_t * rows,
                                                    const float * values, int32_t n_overrides, int32_t width,
                                                    std::string & error) {
    if (n_embd <= 0 || n_tokens <= 0 || n_overrides < 0) {
        error = "embedding overrides: invalid shape";
        return false;
    }
    // With no overrides the row and value pointers are not looked at and may be null.
    if (n_overrides == 0) {
        if (width != 0 && width != n_embd) {
            error = "embedding overrides: empty override width must be 0 or the token embedding width";
            return false;
        }
        return true;
    }
    if (!rows || !values) {
        error = "embedding overrides: rows and values are required";
        return false;
    }
    // More overrides than tokens would have to repeat a row, so this is refused before any row is
    // read.
    if (n_overrides > n_tokens) {
        error = "embedding overrides: count exceeds token count";
        return false;
    }
    if (width != n_embd) {
        error = "embedding overrides: projected width does not match the token embedding width";
        return false;
    }
    // One mark per token position finds duplicates in a single pass; without it two overrides
    // could claim the same position.
    std::vector<uint8_t> seen((size_t) n_tokens, 0);
    for (int32_t k = 0; k < n_overrides; ++k) {
        const int32_t r = rows[k];
        if (r < 0 || r >= n_tokens) {
            error = "embedding overrides: row outside token bounds";
            return false;
        }
        if (seen[(size_t) r]) {
            error = "embedding overrides: duplicate row";
            return false;
        }
        seen[(size_t) r] = 1;
        // The values are packed row after row in the order of rows, not by token position: with
        // width 4096, override 3 starts at float 12288. The widening to size_t comes before the
        // product, so it does not overflow an int.
        const float * v  = values + (size_t) k * (size_t) width;
        for (int32_t j = 0; j < width; ++j) {
            if (!std::isfinite(v[j])) {
                error = "embedding overrides: values must be finite";
                return false;
            }
        }
    }
    return true;
}

extern "C" {

int dudavo_eval_multimodal_prefill(dudavo_context * stage, const int32_t * tokens, int32_t n,
                                   const int32_t * override_rows, const float * override_values, int32_t n_overrides,
                                   int32_t override_width, const int32_t * positions, int32_t n_axes, uint32_t epoch,
                                   float * out, int32_t out_capacity) {
    const char *  name = "eval_multimodal_prefill";
    // Taken before the first check, so a refused call has taken the latch too.
    const int32_t keep = take_keep_latch(stage);
    int           st   = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if (stage->lsa) {
        set_error("eval_multimodal_prefill: attention_profile does not support multimodal position layouts");
        return DUDAVO_ERR_INVALID;
    }
    if (!stage->is_first_stage) {
        set_error("eval_multimodal_prefill: only valid on the first (tok_embd) stage");
        return DUDAVO_ERR_INVALID;
    }
    // The result is held back so that a missing out buffer is the error reported when both are
    // wrong.
    const bool ids_ok = validate_token_ids(stage, tokens, n, name);
    if (!out && !stage->output_in_place) {
        set_error("eval_multimodal_prefill: out is required");
        return DUDAVO_ERR_INVALID;
    }
    if (!ids_ok) {
        return DUDAVO_ERR_INVALID;
    }
    std::string error;
    if (!dudavo_reference::validate_embedding_overrides(n, rodiv_model_n_embd(stage->model), override_rows,
                                                        override_values, n_overrides, override_width, error)) {
        set_error("eval_multimodal_prefill: " + error);
        return DUDAVO_ERR_RANGE;
    }
    const int32_t w     = stage->is_last_stage ? stage->vocab_size : stage->hidden_size;
    // Only a last stage can shorten its output. With n = 10, keep 4 gives 4 rows, keep 20 gives
    // 10, and keep 0 gives all 10.
    const int32_t n_out = stage->is_last_stage && keep >= 1 ? (keep < n ? keep : n) : n;
    // Computed in 64 bits: 20,000 rows of 150,000 values are 3,000,000,000, past the int32 range.
    const int64_t need  = (int64_t) n_out * w;
    if (need <= 0 || (!stage->output_in_place && need > out_capacity)) {
        set_error("eval_multimodal_prefill: out buffer too small");
        return DUDAVO_ERR_RANGE;
    }
    // An embedding size of 0 makes the batch hold token ids, with room for one sequence id per
    // token. From here on, each exit has to free it.
    rodiv_batch batch = rodiv_batch_init(n, 0, 1);
    for (int32_t i = 0; i < n; ++i) {
        batch.token[i] = tokens[i];
    }
    if (!set_batch_positions(stage, batch, positions, n, n_axes, name)) {
        rodiv_batch_free(batch);
        return DUDAVO_ERR_RANGE;
    }
    batch.n_tokens = n;
    for (int32_t i = 0; i < n; ++i) {
        batch.n_seq_id[i]  = 1;
        batch.seq_id[i][0] = stage->seat_index;
        // Requests output for the last n_out tokens: with n = 10 and n_out = 4 these are indexes 6
        // to 9, the rows copy_eval_output is asked for.
        batch.logits[i]    = i >= n - n_out ? 1 : 0;
    }
    batch.n_embd_overrides     = n_overrides;
    // The const_cast only fits the batch's field type; the arrays are borrowed for the length of
    // the decode.
    batch.embd_override_rows   = n_overrides > 0 ? const_cast<int32_t *>(override_rows) : nullptr;
    batch.embd_override_values = n_overrides > 0 ? const_cast<float *>(override_values) : nullptr;
    std::string   reason;
    const int32_t rc = decode_with_reason(stage->ctx, batch, reason);
    // The override arrays are the caller's; the batch must not free them.
    batch.embd_override_rows   = nullptr;
    batch.embd_override_values = nullptr;
    rodiv_batch_free(batch);
    const int32_t seat = stage->seat_index;
    // Receives rc and runs before rc is tested, so the attention step hears of a failed decode as
    // well.
    if (!attention_after_decode(stage, rc, &seat, 1)) {
        return DUDAVO_ERR_FAILED;
    }
    if (rc != 0) {
        set_error("eval_multimodal_prefill: rodiv_decode failed rc=" + std::to_string(rc) + reason);
        return DUDAVO_ERR_FAILED;
    }
    // The main sequence has grown without the MTP context being fed here, so its saved hidden row
    // no longer belongs to the last token.
    mtp_out_of_step(stage);
    return copy_eval_output(stage, n, n_out, out, out_capacity, name);
}

// All n tokens are alternatives for a single position: the seat is given one hidden row, not n.
// The weights need not sum to 1, since they are divided by their sum.
int dudavo_eval_soft(dudavo_context * stage, const int32_t * tokens, const float * probs, int32_t n,
                     const int32_t * positions, uint32_t epoch, float * out, int32_t out_capacity) {
    const int32_t keep = take_keep_latch(stage);
    int           st   = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if (!stage->is_first_stage) {
        set_error("eval_soft: only valid on the first (tok_embd) stage");
        return DUDAVO_ERR_INVALID;
    }
    if (n < 1 || !tokens || !probs || (!out && !stage->output_in_place)) {
        set_error("eval_soft: bad args");
        return DUDAVO_ERR_INVALID;
    }
    const dade_tensor * emb = stage->model ? stage->model->tok_embd : nullptr;
    if (!emb) {
        set_error("eval_soft: model has no token embedding");
        return DUDAVO_ERR_FAILED;
    }
    const int64_t E = emb->ne[0];
    const int64_t V = emb->ne[1];
    if (E < 1 || V < 1) {
        set_error("eval_soft: invalid tok_embd shape");
        return DUDAVO_ERR_RANGE;
    }
    float sum = 0.0f;
    // Every id and weight is checked before the table is read, and the sum must be complete before
    // the first weight can be scaled.
    for (int32_t i = 0; i < n; ++i) {
        if (tokens[i] < 0 || tokens[i] >= V) {
            set_error("eval_soft: token id out of range");
            return DUDAVO_ERR_INVALID;
        }
        const float p = probs[i];
        if (std::isnan(p) || std::isinf(p) || p < 0.0f) {
            set_error("eval_soft: invalid probability");
            return DUDAVO_ERR_INVALID;
        }
        sum += p;
    }
    // A sum that overflowed to infinity would turn every weight into 0 or
    // NaN: refuse it like a zero sum.
    if (!(sum > 0.0f) || std::isinf(sum)) {
        set_error(std::isinf(sum) ? "eval_soft: mixture weights sum to a non-finite value"
                                  : "eval_soft: mixture weights sum to zero");
        return DUDAVO_ERR_INVALID;
    }
    const size_t row_bytes = dade_row_size(emb->type, E);
    // The packed row must fit within the distance between two rows; otherwise a read would run
    // into the next one.
    if (row_bytes == 0 || row_bytes > emb->nb[1]) {
        set_error("eval_soft: invalid token embedding row layout");
        return DUDAVO_ERR_RANGE;
    }
    std::vector<float> mix((size_t) E, 0.0f);
    std::vector<float> row((size_t) E);
    for (int32_t i = 0; i < n; ++i) {
        // Weights 2, 1 and 1 sum to 4 and become 0.5, 0.25 and 0.25.
        const float w = probs[i] / sum;
        // Skips zero weights, and those that the division rounded to zero, so no row is converted
        // for nothing. The negated test would also catch a NaN.
        if (!(w > 0.0f)) {
            continue;
        }
        const int32_t id = tokens[i];
        if (id < 0 || id >= V) {
            set_error("eval_soft: token embedding row out of range");
            return DUDAVO_ERR_INVALID;
        }
        const uint64_t offset = (uint64_t) emb->nb[1] * (uint64_t) id;
        // The offset is compared first because the subtraction is unsigned and would wrap for an
        // offset past the end.
        if (offset > dade_nbytes(emb) || dade_nbytes(emb) - offset < row_bytes) {
            set_error("eval_soft: token embedding row exceeds tensor bounds");
            return DUDAVO_ERR_RANGE;
        }
        // Converts a single row into a buffer that is reused, so memory stays at two rows whatever
        // n is.
        if (!rodiv_tensor_rows_to_f32(emb, id, 1, row.data())) {
            set_error("eval_soft: cannot dequantize token embedding type");
            return DUDAVO_ERR_FAILED;
        }
        for (int64_t k = 0; k < E; ++k) {
            mix[(size_t) k] = row[(size_t) k] * w + mix[(size_t) k];
        }
    }
    // The row is padded with zeros to the stage's hidden width (whatever the
    // model's widths say, the evaluation reads that many values).
    if ((int64_t) mix.size() < stage->hidden_size) {
        mix.resize((size_t) stage->hidden_size, 0.0f);
    }
    // Passes one row with one position axis. keep is handed on because the latch was already taken
    // at the top.
    return eval_hidden_impl(stage, mix.data(), 1, positions, 1, epoch, out, out_capacity, keep, "eval_soft");
}

} // extern "C"
