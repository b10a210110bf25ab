// Building extended batches entry by entry, and the conversion of a classic
// batch into one. Nothing here judges a whole batch: a refused value leaves
// the batch as it was (or, for the add-and-set builders, an entry without
// that value), and validation refuses what is still inconsistent.
#include "rodiv-batch.h"

#include "rodiv-hparams.h"
#include "rodiv-impl.h"
#include "rodiv-memory.h"

#include <string.h>

// Collects the entries of a batch, either one by one through the builder calls or all at once from
// a classic batch. Each entry records its sequences, positions, flags and at most offsets or row
// numbers for its vectors, while the floats themselves lie in flat arrays shared by the whole
// batch. An entry has to be added first, and the index this returns is what the setters take. The
// public functions at the end forward to the methods and turn a refused value in an add call into
// -2.
rodiv_batch_ext::rodiv_batch_ext(uint64_t n_batch, uint64_t n_embd, uint64_t n_embd_enc, int32_t n_seq_max,
                                 rodiv_memory_i * memory, int32_t n_vocab, uint64_t n_pos_per_embd) :
    n_batch(n_batch),
    n_embd(n_embd),
    n_embd_enc(n_embd_enc),
    n_seq_max(n_seq_max),
    memory(memory),
    n_vocab(n_vocab),
    n_pos_per_embd(n_pos_per_embd) {}

// Removes the contents but keeps the limits and widths given at construction. Resetting
// n_embd_batch lets the next embedding choose its width anew.
void rodiv_batch_ext::clear() {
    tokens.clear();
    embd_values.clear();
    state_values.clear();
    embd_override_rows.clear();
    embd_override_values.clear();
    n_embd_batch = 0;
}

// Gives null for an index outside the batch, which the setters turn into false. The pointer goes
// into a vector, so it must not be kept across an add_token call that may move the entries.
rodiv_batch_ext::token * rodiv_batch_ext::at(int32_t index) {
    return index >= 0 && size_t(index) < tokens.size() ? &tokens[size_t(index)] : nullptr;
}

// Returns the new entry's index, -1 when the batch is full, or -3 for a sequence id outside 0 to
// n_seq_max - 1. Nothing is added in the two failing cases.
int32_t rodiv_batch_ext::add_token(rodiv_seq_id seq_id) {
    if (tokens.size() >= n_batch) {
        return -1;
    }
    if (seq_id < 0 || seq_id >= n_seq_max) {
        return -3;
    }
    token t;
    t.seq_ids.insert(seq_id);
    tokens.push_back(std::move(t));
    return int32_t(tokens.size() - 1);
}

bool rodiv_batch_ext::add_seq(int32_t index, rodiv_seq_id seq_id) {
    token * t = at(index);
    if (!t || seq_id < 0 || seq_id >= n_seq_max) {
        return false;
    }
    t->seq_ids.insert(seq_id);
    return true;
}

bool rodiv_batch_ext::set_token_id(int32_t index, rodiv_token id) {
    token * t = at(index);
    if (!t || id < 0 || id >= n_vocab) {
        return false;
    }
    t->id = id;
    return true;
}

bool rodiv_batch_ext::set_token_embd(int32_t index, const rodiv_embd & embd) {
    const char * tag = "set_token_embd";
    token *      t   = at(index);
    if (!t || !embd.data) {
        return false;
    }
    // Several rows are taken as one flat vector, so 3 rows of 1024 count as a width of 3072.
    const uint64_t w = embd.n_rows * embd.n_cols;
    if (n_embd_batch != 0 && w != n_embd_batch) {
        RODIV_LOG_ERROR("%s: embedding size mismatch, got %zu rows x %zu = %zu, expected %zu\n", tag,
                        size_t(embd.n_rows), size_t(embd.n_cols), size_t(w), size_t(n_embd_batch));
        return false;
    }
    // The first embedding decides the width for the whole batch and may match either the normal or
    // the encoder input width. Later ones have to repeat that choice, which the test above checks.
    if (n_embd_batch == 0 && w != n_embd && w != n_embd_enc) {
        RODIV_LOG_ERROR("%s: embedding size mismatch, got %zu rows x %zu = %zu, expected %zu or %zu\n", tag,
                        size_t(embd.n_rows), size_t(embd.n_cols), size_t(w), size_t(n_embd), size_t(n_embd_enc));
        return false;
    }
    if (t->has_embd) {
        RODIV_LOG_ERROR("%s: embedding for token %d is already set\n", tag, index);
        return false;
    }
    n_embd_batch   = w;
    // The offset is taken before the values are appended and counts floats, not entries. With a
    // width of 4, the first embedding starts at 0 and the second at 4, however many entries
    // without one lie between them.
    t->embd_offset = int64_t(embd_values.size());
    embd_values.insert(embd_values.end(), embd.data, embd.data + w);
    t->has_embd = true;
    return true;
}

// Refuses everything while n_embd_state is 0, which is the case for a context whose model takes no
// state input. Unlike an embedding, a state has just one permitted width.
bool rodiv_batch_ext::set_token_state(int32_t index, const rodiv_embd & embd) {
    const char * tag = "set_token_state";
    token *      t   = at(index);
    if (!t || !embd.data || n_embd_state == 0) {
        return false;
    }
    const uint64_t w = embd.n_rows * embd.n_cols;
    if (w != n_embd_state) {
        RODIV_LOG_ERROR("%s: state size mismatch, got %zu rows x %zu = %zu, expected %zu\n", tag,
                        size_t(embd.n_rows), size_t(embd.n_cols), size_t(w), size_t(n_embd_state));
        return false;
    }
    if (t->has_state) {
        RODIV_LOG_ERROR("%s: state for token %d is already set\n", tag, index);
        return false;
    }
    t->state_offset = int64_t(state_values.size());
    state_values.insert(state_values.end(), embd.data, embd.data + w);
    t->has_state = true;
    return true;
}

// Records a row number in place of values, so nothing is copied here. The row is an alternative to
// a token id or an embedding, and an entry that already has one of the three is refused.
bool rodiv_batch_ext::set_token_embd_row(int32_t index, int32_t row) {
    token * t = at(index);
    if (!t || row < 0) {
        return false;
    }
    if (t->id >= 0 || t->has_embd || t->embd_row >= 0) {
        RODIV_LOG_ERROR("%s: entry %d already has a token id, an embedding or an embd row\n", "set_token_embd_row",
                        index);
        return false;
    }
    t->embd_row = row;
    return true;
}

bool rodiv_batch_ext::set_token_state_row(int32_t index, int32_t row) {
    token * t = at(index);
    if (!t || row < 0) {
        return false;
    }
    if (t->has_state || t->state_row >= 0) {
        RODIV_LOG_ERROR("%s: entry %d already has a state embedding or a state row\n", "set_token_state_row", index);
        return false;
    }
    t->state_row = row;
    return true;
}

// How many values are read from pos depends on whether the entry has an id by now, so the id
// should be set first. With n_pos_per_embd at 3, an entry with an id reads 1 value and one without
// reads 3; 4 is the most that is read.
bool rodiv_batch_ext::set_token_pos(int32_t index, const rodiv_pos * pos) {
    token * t = at(index);
    if (!t || !pos) {
        return false;
    }
    // an entry with an id takes one position; the other planes follow it
    const uint64_t n = t->id >= 0 ? std::min<uint64_t>(n_pos_per_embd, 1) : std::min<uint64_t>(n_pos_per_embd, 4);
    for (uint64_t p = 0; p < n; ++p) {
        t->pos[p] = pos[p];
    }
    return true;
}

bool rodiv_batch_ext::set_output(int32_t index, bool output) {
    token * t = at(index);
    if (!t) {
        return false;
    }
    t->output = output;
    return true;
}

// Any order value is stored as it is, whereas set_decision_group below refuses negative ones.
bool rodiv_batch_ext::set_decision_order(int32_t index, int32_t order) {
    token * t = at(index);
    if (!t) {
        return false;
    }
    t->decision_order = order;
    return true;
}

bool rodiv_batch_ext::set_decision_group(int32_t index, int32_t group) {
    token * t = at(index);
    if (!t || group < 0) {
        return false;
    }
    t->decision_group = group;
    return true;
}

uint64_t rodiv_batch_ext_select_n_embd_inp(int32_t ctx_type, llm_arch arch, const rodiv_hparams & hparams) {
    (void) ctx_type;
    return arch == LLM_ARCH_DFLASH ? hparams.n_embd_inp_enc_v() : hparams.n_embd_inp_v();
}

// A result of 0 means the context takes no state vectors, which makes set_token_state refuse them
// and the classic conversion read embd as input embeddings.
uint64_t rodiv_batch_ext_select_n_embd_state(int32_t ctx_type, const rodiv_hparams & hparams) {
    if (ctx_type == 1) {
        // an MTP context is fed the main context's NextN rows
        return hparams.n_embd_nextn();
    }
    return hparams.has_state_inp ? hparams.n_embd_inp_v() : 0;
}

// Appends one entry per classic token without checking ids, sequences or the batch limit, which is
// left to validation. It returns false only from the first loop, before ext has been changed.
bool rodiv_batch_ext_from_classic(rodiv_batch_ext & ext, const rodiv_batch & batch, uint64_t n_embd) {
    // This width is the stride for embeddings and override values; 0 selects the batch's own input
    // width.
    const uint64_t w = n_embd != 0 ? n_embd : ext.n_embd;
    const int32_t  n_seq = std::max(ext.n_seq_max, 0);

    // without seq_id a token has only the default sequence 0 to name; more
    // would be read past that one id
    for (int32_t i = 0; i < batch.n_tokens; ++i) {
        if (!batch.seq_id && batch.n_seq_id && batch.n_seq_id[i] > 1) {
            RODIV_LOG_ERROR("%s: token %d has %d sequence ids but the batch has no seq_id\n", __func__, i,
                            batch.n_seq_id[i]);
            return false;
        }
    }

    std::vector<rodiv_pos> next(size_t(n_seq), 0);
    for (int32_t s = 0; s < n_seq; ++s) {
        // Tokens without explicit positions continue after what the memory already holds: if the
        // highest position of a sequence is 6, its tokens get 7, 8 and so on. Without a memory,
        // counting starts at 0.
        next[size_t(s)] = ext.memory ? ext.memory->seq_pos_max(s) + 1 : 0;
    }

    const int32_t k = batch.n_embd_overrides;
    // Count and both pointers have to agree, or all be empty. A count of 3 with one pointer
    // missing yields 4 rows of -1, and a count of 0 with a pointer present yields one, so the
    // mismatch is always visible later.
    if (k > 0 && batch.embd_override_rows && batch.embd_override_values) {
        ext.embd_override_rows.assign(batch.embd_override_rows, batch.embd_override_rows + k);
        ext.embd_override_values.assign(batch.embd_override_values, batch.embd_override_values + size_t(k) * w);
    } else if (!(k == 0 && !batch.embd_override_rows && !batch.embd_override_values)) {
        // an inconsistent override set becomes rows that validation refuses
        ext.embd_override_rows.assign(size_t(std::max(k, 0)) + 1, -1);
    }

    static const rodiv_seq_id seq_id_0 = 0;
    const uint64_t            ppe      = ext.n_pos_per_embd;
    for (int32_t i = 0; i < batch.n_tokens; ++i) {
        rodiv_batch_ext::token t;
        // Without n_seq_id each token has one id, and without seq_id that id is 0. The static
        // constant gives ids something to point at in that case.
        const int32_t          n_ids = batch.n_seq_id ? batch.n_seq_id[i] : 1;
        const rodiv_seq_id *   ids   = batch.seq_id ? batch.seq_id[i] : &seq_id_0;
        for (int32_t j = 0; j < n_ids; ++j) {
            t.seq_ids.insert(ids[j]);
        }
        if (batch.pos) {
            // Plain tokens carry one position each. Otherwise the positions lie plane by plane:
            // with 3 tokens and 3 planes, token 1 reads indices 1, 4 and 7.
            if (batch.token && k == 0) {
                t.pos[0] = batch.pos[i];
            } else {
                for (uint64_t p = 0; p < std::min<uint64_t>(ppe, 4); ++p) {
                    t.pos[p] = batch.pos[size_t(i) + p * size_t(batch.n_tokens)];
                }
            }
        } else if (n_ids > 0 && ids[0] >= 0 && ids[0] < n_seq) {
            // A token in several sequences takes its position from the first one listed, and only
            // that sequence's counter moves on.
            t.pos[0] = next[size_t(ids[0])]++;
        }
        if (batch.token) {
            t.id = batch.token[i];
        }
        if (batch.embd) {
            // When tokens and embd come together and the context takes state, embd holds state
            // vectors, spaced by the state width. In all other cases its rows are input embeddings
            // of width w.
            if (batch.token && ext.n_embd_state > 0) {
                const float * row = batch.embd + size_t(i) * ext.n_embd_state;
                t.state_offset    = int64_t(ext.state_values.size());
                ext.state_values.insert(ext.state_values.end(), row, row + ext.n_embd_state);
                t.has_state = true;
            } else {
                const float * row = batch.embd + size_t(i) * w;
                t.embd_offset     = int64_t(ext.embd_values.size());
                ext.embd_values.insert(ext.embd_values.end(), row, row + w);
                t.has_embd       = true;
                ext.n_embd_batch = w;
            }
        }
        // Without a logits array only the last token produces output: for 4 tokens, that is index
        // 3.
        t.output = batch.logits ? batch.logits[i] != 0 : i == batch.n_tokens - 1;
        ext.tokens.push_back(std::move(t));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------

void rodiv_batch_ext_free(rodiv_batch_ext * batch) { delete batch; }

void rodiv_batch_ext_clear(rodiv_batch_ext * batch) { batch->clear(); }

int32_t rodiv_batch_ext_add(rodiv_batch_ext * batch, rodiv_seq_id seq_id) { return batch->add_token(seq_id); }

// On -2 the entry has been added and stays in the batch without its token id; on -1 or -3 there is
// no new entry. The two add functions below behave the same way for their values.
int32_t rodiv_batch_ext_add_token(rodiv_batch_ext * batch, rodiv_seq_id seq_id, rodiv_token token) {
    const int32_t i = batch->add_token(seq_id);
    if (i < 0) {
        return i;
    }
    return batch->set_token_id(i, token) ? i : -2;
}

int32_t rodiv_batch_ext_add_embd(rodiv_batch_ext * batch, rodiv_seq_id seq_id, rodiv_embd embd) {
    const int32_t i = batch->add_token(seq_id);
    if (i < 0) {
        return i;
    }
    return batch->set_token_embd(i, embd) ? i : -2;
}

int32_t rodiv_batch_ext_add_embd_row(rodiv_batch_ext * batch, rodiv_seq_id seq_id, int32_t row) {
    const int32_t i = batch->add_token(seq_id);
    if (i < 0) {
        return i;
    }
    return batch->set_token_embd_row(i, row) ? i : -2;
}

bool rodiv_batch_ext_add_seq(rodiv_batch_ext * batch, int32_t index, rodiv_seq_id seq_id) {
    return batch->add_seq(index, seq_id);
}

bool rodiv_batch_ext_set_pos(rodiv_batch_ext * batch, int32_t index, const rodiv_pos * pos) {
    return batch->set_token_pos(index, pos);
}

bool rodiv_batch_ext_set_embd_token(rodiv_batch_ext * batch, int32_t index, rodiv_embd embd) {
    return batch->set_token_embd(index, embd);
}

bool rodiv_batch_ext_set_embd_state(rodiv_batch_ext * batch, int32_t index, rodiv_embd embd) {
    return batch->set_token_state(index, embd);
}

bool rodiv_batch_ext_set_embd_state_row(rodiv_batch_ext * batch, int32_t index, int32_t row) {
    return batch->set_token_state_row(index, row);
}

// Shares one flag with rodiv_batch_ext_set_output_logits, so the later of two calls on the same
// entry decides for both.
bool rodiv_batch_ext_set_output_embd(rodiv_batch_ext * batch, int32_t index, bool output) {
    return batch->set_output(index, output);
}

bool rodiv_batch_ext_set_output_logits(rodiv_batch_ext * batch, int32_t index, bool output) {
    return batch->set_output(index, output);
}

bool rodiv_batch_ext_set_decision_order(rodiv_batch_ext * batch, int32_t index, rodiv_decision_order order) {
    return batch->set_decision_order(index, int32_t(order));
}

bool rodiv_batch_ext_set_decision_group(rodiv_batch_ext * batch, int32_t index, int32_t group) {
    return batch->set_decision_group(index, group);
}
