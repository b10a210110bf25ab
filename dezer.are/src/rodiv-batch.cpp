// Batch validation and micro-batch splitting. init checks an extended batch
// against the vocabulary, the sequence limit and the positions the memory
// already holds, and lays it out as a classic view plus side arrays; the
// split methods then hand out micro-batches built by ubatch_add, which copies
// what each micro-batch needs into a data block of its own.
#include "rodiv-batch.h"

#include "rodiv-impl.h"
#include "rodiv-memory.h"
#include "rodiv-vocab.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Classic batches
// ---------------------------------------------------------------------------

rodiv_batch rodiv_batch_get_one(rodiv_token * tokens, int32_t n_tokens) {
    // The result borrows the caller's token array and copies nothing, so tokens must outlive the
    // batch. It must not go to rodiv_batch_free unless that array came from malloc, since that
    // function frees the token pointer. The other arrays are left as value initialisation leaves
    // them.
    rodiv_batch b{};
    b.n_tokens = n_tokens;
    b.token    = tokens;
    return b;
}

// Allocates storage for up to n_tokens_alloc entries. A non-zero embd selects an array of
// embedding rows in place of the token ids, so one of the two pointers is filled. n_tokens is not
// set here; the caller sets it once the entries are filled in.
rodiv_batch rodiv_batch_init(int32_t n_tokens_alloc, int32_t embd, int32_t n_seq_max) {
    rodiv_batch b{};
    if (embd) {
        b.embd = (float *) malloc(sizeof(float) * size_t(n_tokens_alloc) * size_t(embd));
    } else {
        b.token = (rodiv_token *) malloc(sizeof(rodiv_token) * size_t(n_tokens_alloc));
    }
    b.pos      = (rodiv_pos *) malloc(sizeof(rodiv_pos) * size_t(n_tokens_alloc));
    b.n_seq_id = (int32_t *) malloc(sizeof(int32_t) * size_t(n_tokens_alloc));
    // One slot more than the number of entries is needed, because the last one holds the null that
    // rodiv_batch_free stops at.
    b.seq_id   = (rodiv_seq_id **) malloc(sizeof(rodiv_seq_id *) * (size_t(n_tokens_alloc) + 1));
    for (int32_t i = 0; i < n_tokens_alloc; ++i) {
        b.seq_id[i] = (rodiv_seq_id *) malloc(sizeof(rodiv_seq_id) * size_t(n_seq_max));
    }
    b.seq_id[n_tokens_alloc] = nullptr;
    b.logits = (int8_t *) malloc(sizeof(int8_t) * size_t(n_tokens_alloc));
    return b;
}

// Counterpart of rodiv_batch_init. The batch carries no allocated size, so the walk over the
// per-entry sequence arrays ends at the null sentinel. A caller that overwrites a seq_id slot with
// null makes the walk stop early, and one that replaces the final null makes it run past the
// array.
void rodiv_batch_free(rodiv_batch batch) {
    free(batch.token);
    free(batch.embd);
    free(batch.pos);
    free(batch.n_seq_id);
    if (batch.seq_id) {
        for (int32_t i = 0; batch.seq_id[i] != nullptr; ++i) {
            free(batch.seq_id[i]);
        }
        free(batch.seq_id);
    }
    free(batch.logits);
}

// ---------------------------------------------------------------------------
// Allocator
// ---------------------------------------------------------------------------

rodiv_batch_allocr::rodiv_batch_allocr(uint32_t n_pos_per_embd, bool allow_mixed) :
    n_pos_per_embd(n_pos_per_embd), allow_mixed(allow_mixed) {
    // The debug level comes from the environment once, at construction. An unset variable or text
    // that atoi cannot read as a number gives 0, which keeps the printing off.
    const char * env = getenv("RODIV_BATCH_DEBUG");
    debug            = env ? atoi(env) : 0;

    // These three tables are indexed directly by sequence id and keep this size for the life of
    // the allocator. That is why init refuses an n_seq_max above RODIV_MAX_SEQ.
    seq_pos.resize(RODIV_MAX_SEQ);
    seq_cpl.resize(RODIV_MAX_SEQ);
    seq_idx.assign(RODIV_MAX_SEQ, -1);
}

// Drops the loaded batch and what was derived from it. The used flags and out_ids belong to the
// splitting state and are reset by split_reset instead, so the two are called together when a
// batch is replaced.
void rodiv_batch_allocr::clear() {
    batch     = {};
    n_outputs = 0;

    token.clear();
    embd.clear();
    type.clear();
    embd_state.clear();
    embd_row.clear();
    state_row.clear();
    seq_id_data.clear();
    pos.clear();
    n_seq_id.clear();
    seq_id.clear();
    seq_id_unq.clear();
    output.clear();
    decision_order.clear();
    decision_group.clear();
    embd_override_rows.clear();
    embd_override_values.clear();

    // Only sequences that init recorded in seq_touched can hold positions, couplings or an index,
    // so resetting those is enough and the cost follows the batch rather than RODIV_MAX_SEQ. The
    // list itself must be cleared after this loop, not before it.
    for (const rodiv_seq_id s : seq_touched) {
        seq_pos[size_t(s)].clear();
        seq_cpl[size_t(s)] = {};
        seq_idx[size_t(s)] = -1;
    }
    seq_touched.clear();
    seq_set.clear();
    seq_set_map.clear();
    has_cpl = false;
}

// The positions of a sequence are kept in sorted order, so the smallest is the first element. A
// sequence absent from the batch gives -1. The id is used as an index without a check.
rodiv_pos rodiv_batch_allocr::seq_pos_min(rodiv_seq_id seq_id) const {
    return seq_pos[seq_id].empty() ? -1 : *seq_pos[seq_id].begin();
}

rodiv_pos rodiv_batch_allocr::seq_pos_max(rodiv_seq_id seq_id) const {
    return seq_pos[seq_id].empty() ? -1 : *seq_pos[seq_id].rbegin();
}

// Returns false with a logged reason when the batch is rejected, and true once the allocator is
// ready for the split methods. The order matters: entry kinds are settled first, then the arrays
// are laid out, then the per-sequence tables are built from them, and the position checks read
// those tables at the end. On false, some members may already be filled; the next init starts with
// clear and discards them.
bool rodiv_batch_allocr::init(const rodiv_batch_ext & b, const rodiv_vocab & vocab_ref, bool output_all) {
    clear();
    vocab        = &vocab_ref;
    // A non-zero n_embd_batch takes precedence over n_embd as the row width. This width is the
    // stride for the embedding rows and the override values alike.
    n_embd       = uint32_t(b.n_embd_batch ? b.n_embd_batch : b.n_embd);
    n_embd_state = uint32_t(b.n_embd_state);
    n_seq_max    = uint32_t(b.n_seq_max);

    const int32_t n_tok = int32_t(b.tokens.size());
    // An empty batch is a breach of the precondition and is asserted, not reported through the
    // return value.
    DADE_ASSERT(n_tok > 0);

    if (b.n_seq_max > RODIV_MAX_SEQ) {
        RODIV_LOG_ERROR("%s: n_seq_max = %d > %d\n", __func__, b.n_seq_max, RODIV_MAX_SEQ);
        return false;
    }

    // The first entry serves as the reference for the whole batch. Checking it alone for a state
    // embedding together with a state row is sufficient, because the loop below requires the other
    // entries to match it in both respects.
    const auto & t0 = b.tokens[0];
    if (t0.has_state && t0.state_row >= 0) {
        RODIV_LOG_ERROR("%s: the entries have a state embedding and a state row\n", __func__);
        return false;
    }

    const bool has_embd_row  = t0.embd_row >= 0;
    const bool has_state     = t0.has_state;
    const bool has_state_row = t0.state_row >= 0;

    int32_t n_token_only = 0;
    int32_t n_embd_only  = 0;
    int32_t n_both       = 0;
    // Sorts the entries into three kinds: id only, embedding only, or both. Entries that name an
    // embedding row are counted in none of them, so for such a batch has_ids and has_rows are both
    // false and the classic view ends up with null token and embd pointers.
    for (int32_t i = 0; i < n_tok; ++i) {
        const auto & t      = b.tokens[size_t(i)];
        const bool   has_id = t.id >= 0;
        if ((t.embd_row >= 0) != has_embd_row) {
            RODIV_LOG_ERROR("%s: all entries in the batch must have the same embd row presence\n", __func__);
            return false;
        }
        if (t.embd_row >= 0 && (has_id || t.has_embd)) {
            RODIV_LOG_ERROR("%s: entry %d has an embd row and a token id or embedding\n", __func__, i);
            return false;
        }
        if (t.embd_row < 0 && !has_id && !t.has_embd) {
            RODIV_LOG_ERROR("%s: entry %d has neither a token id nor an embedding\n", __func__, i);
            return false;
        }
        if (t.has_state != has_state) {
            RODIV_LOG_ERROR("%s: all entries in the batch must have the same state embedding presence\n", __func__);
            return false;
        }
        if ((t.state_row >= 0) != has_state_row) {
            RODIV_LOG_ERROR("%s: all entries in the batch must have the same state row presence\n", __func__);
            return false;
        }
        if (t.embd_row < 0) {
            if (has_id && t.has_embd) {
                n_both++;
            } else if (has_id) {
                n_token_only++;
            } else {
                n_embd_only++;
            }
        }
    }

    // Entries with both an id and an embedding are all or nothing: with 5 entries, n_both may be 0
    // or 5, while 1 to 4 is refused.
    if (n_both > 0 && n_both != n_tok) {
        RODIV_LOG_ERROR("%s: entries with both a token id and an embedding cannot be mixed with other entries\n",
                        __func__);
        return false;
    }

    // Mixed means that some entries are id only and others embedding only. Three ids and two
    // embeddings make a mixed batch, which passes only if the allocator was built with
    // allow_mixed.
    const bool mixed = n_token_only > 0 && n_embd_only > 0;
    if (mixed && !allow_mixed) {
        RODIV_LOG_ERROR("%s: this model or context does not support batches mixing token and embedding entries\n",
                        __func__);
        return false;
    }

    // overrides
    const int32_t k = int32_t(b.embd_override_rows.size());
    // The values are one flat array with n_embd floats per override row. With n_embd = 8 and 3
    // rows it must hold exactly 24 floats, or the indexing below and in ubatch_add would read the
    // wrong row.
    if (size_t(n_embd) * size_t(k) != b.embd_override_values.size()) {
        RODIV_LOG_ERROR("%s: embedding override values do not match the rows\n", __func__);
        return false;
    }
    if (k > n_tok) {
        RODIV_LOG_ERROR("%s: invalid n_embd_overrides = %d for n_tokens = %d\n", __func__, k, n_tok);
        return false;
    }
    if (k > 0) {
        // Overrides replace the embeddings of token entries, so they are accepted only when each
        // entry is id only. As a result, k > 0 and mixed cannot both hold further down.
        if (n_token_only != n_tok) {
            RODIV_LOG_ERROR("%s: embedding overrides require token input\n", __func__);
            return false;
        }
        std::vector<bool> seen(size_t(n_tok), false);
        for (int32_t j = 0; j < k; ++j) {
            const int32_t r = b.embd_override_rows[size_t(j)];
            // The cast turns a negative row into a large unsigned number, so a single comparison
            // rejects both ends of the range. Duplicates are refused because ubatch_add keeps one
            // override per entry and a second would silently replace the first.
            if (uint32_t(r) >= uint32_t(n_tok) || seen[size_t(r)]) {
                RODIV_LOG_ERROR("%s: invalid or duplicate embedding override row[%d] = %d\n", __func__, j, r);
                return false;
            }
            seen[size_t(r)] = true;
            for (uint32_t v = 0; v < n_embd; ++v) {
                // A single NaN or infinity rejects the whole batch before any of the values are
                // stored.
                if (!std::isfinite(b.embd_override_values[size_t(j) * n_embd + v])) {
                    RODIV_LOG_ERROR("%s: non-finite embedding override value[%d][%u]\n", __func__, j, v);
                    return false;
                }
            }
        }
        embd_override_rows   = b.embd_override_rows;
        embd_override_values = b.embd_override_values;
    }

    // type is filled for mixed batches alone: 1 marks an embedding entry, 0 a token entry.
    // ubatch_add takes a non-empty type as the sign that the batch is mixed, so it must stay empty
    // otherwise.
    if (mixed) {
        type.resize(size_t(n_tok));
        for (int32_t i = 0; i < n_tok; ++i) {
            type[size_t(i)] = b.tokens[size_t(i)].has_embd ? 1 : 0;
        }
    }

    const bool has_ids  = n_token_only > 0 || n_both > 0;
    const bool has_rows = n_embd_only > 0 || n_both > 0;

    if (has_ids) {
        token.resize(size_t(n_tok));
        for (int32_t i = 0; i < n_tok; ++i) {
            const auto & t = b.tokens[size_t(i)];
            // Embedding entries in a mixed batch get a placeholder id of 0, so that token stays
            // aligned with the entry index. Readers must consult type before using an id.
            if (mixed && t.has_embd) {
                token[size_t(i)] = 0;
                continue;
            }
            if (t.id < 0 || t.id >= b.n_vocab) {
                RODIV_LOG_ERROR("%s: invalid token[%d] = %d\n", __func__, i, t.id);
                return false;
            }
            token[size_t(i)] = t.id;
        }
    }

    if (has_rows) {
        // A mixed batch gets a dense array with one row per entry, zeros standing in for the token
        // entries, so that row i sits at i * n_embd. embd_offset counts floats, not rows.
        if (mixed) {
            embd.assign(size_t(n_tok) * n_embd, 0.0f);
            for (int32_t i = 0; i < n_tok; ++i) {
                const auto & t = b.tokens[size_t(i)];
                if (t.has_embd) {
                    memcpy(embd.data() + size_t(i) * n_embd, b.embd_values.data() + t.embd_offset,
                           sizeof(float) * n_embd);
                }
            }
        } else {
            // When each entry has an embedding the values are taken over whole. ubatch_add later
            // reads entry b at b * n_embd, so the rows must already be in entry order.
            embd = b.embd_values;
        }
    }

    if (has_state) {
        embd_state = b.state_values;
    }
    if (has_embd_row) {
        embd_row.resize(size_t(n_tok));
        for (int32_t i = 0; i < n_tok; ++i) {
            embd_row[size_t(i)] = b.tokens[size_t(i)].embd_row;
        }
    }
    if (has_state_row) {
        state_row.resize(size_t(n_tok));
        for (int32_t i = 0; i < n_tok; ++i) {
            state_row[size_t(i)] = b.tokens[size_t(i)].state_row;
        }
    }

    // positions, plane-major; a token entry carries one position unless the
    // batch overrides rows (then the entry's own planes are kept)
    pos.assign(size_t(n_tok) * n_pos_per_embd, 0);
    // Plane-major means that plane p of entry i is at p * n_tok + i. With 3 entries, plane 1 of
    // entry 2 is element 1 * 3 + 2 = 5, and the first n_tok values are plane 0, which the sequence
    // checks below rely on.
    for (int32_t i = 0; i < n_tok; ++i) {
        const auto & t = b.tokens[size_t(i)];
        for (uint32_t p = 0; p < n_pos_per_embd; ++p) {
            rodiv_pos v;
            // Entries without an id, and all entries when overrides are present, keep their own
            // planes, up to the four that are stored. Other entries repeat their first position in
            // planes 0 to 2 and put 0 in any later plane: position 7 with four planes becomes 7,
            // 7, 7, 0.
            if (t.id < 0 || k > 0) {
                v = p < 4 ? t.pos[p] : 0;
            } else {
                v = p < 3 ? t.pos[0] : 0;
            }
            pos[size_t(p) * size_t(n_tok) + size_t(i)] = v;
        }
    }

    // sequences
    n_seq_id.resize(size_t(n_tok));
    // Offsets are noted here rather than pointers, because seq_id_data may move its storage while
    // it grows. Pointers are formed once the last id has been appended.
    std::vector<size_t> seq_start(static_cast<size_t>(n_tok));
    for (int32_t i = 0; i < n_tok; ++i) {
        const auto & t      = b.tokens[size_t(i)];
        n_seq_id[size_t(i)] = int32_t(t.seq_ids.size());
        seq_start[size_t(i)] = seq_id_data.size();
        int32_t j           = 0;
        for (const rodiv_seq_id s : t.seq_ids) {
            // The ids index tables of RODIV_MAX_SEQ elements later on. The test against n_seq_max
            // is enough for that, as n_seq_max was checked against the same limit above.
            if (s < 0 || s >= b.n_seq_max) {
                RODIV_LOG_ERROR("%s: invalid seq_id[%d][%d] = %d >= %d\n", __func__, i, j, s, b.n_seq_max);
                return false;
            }
            seq_id_data.push_back(s);
            ++j;
        }
    }
    seq_id.resize(size_t(n_tok) + 1);
    // Entry i points at its slice of the shared array. Sequence lists {0}, {0, 1}, {1} give the
    // data 0, 0, 1, 1 and the starts 0, 1, 3. A further append to seq_id_data would invalidate
    // these pointers.
    for (int32_t i = 0; i < n_tok; ++i) {
        seq_id[size_t(i)] = seq_id_data.data() + seq_start[size_t(i)];
    }
    seq_id[size_t(n_tok)] = nullptr;

    output.resize(size_t(n_tok));
    bool all_out = true;
    for (int32_t i = 0; i < n_tok; ++i) {
        output[size_t(i)] = b.tokens[size_t(i)].output ? 1 : 0;
        all_out           = all_out && output[size_t(i)];
    }
    // When the caller needs output from each entry, missing marks are filled in with a warning
    // instead of failing the batch.
    if (output_all && !all_out) {
        RODIV_LOG_WARN("%s: embeddings required but some input tokens were not marked as outputs -> overriding\n",
                       __func__);
        std::fill(output.begin(), output.end(), int8_t(1));
    }

    // Decision orders and groups are optional. An array is made only if some entry has a non-zero
    // value, and an empty one later becomes a null pointer in the micro-batch.
    bool any_order = false;
    bool any_group = false;
    for (const auto & t : b.tokens) {
        any_order = any_order || t.decision_order != 0;
        any_group = any_group || t.decision_group != 0;
    }
    if (any_order) {
        for (const auto & t : b.tokens) {
            decision_order.push_back(t.decision_order);
        }
    }
    if (any_group) {
        for (const auto & t : b.tokens) {
            decision_group.push_back(t.decision_group);
        }
    }

    // The classic view owns nothing: its pointers lead into this object's own vectors. It must be
    // set after they reach their final size, and it holds until the next clear.
    batch.n_tokens             = n_tok;
    batch.token                = has_ids ? token.data() : nullptr;
    batch.embd                 = has_rows ? embd.data() : nullptr;
    batch.pos                  = pos.data();
    batch.n_seq_id             = n_seq_id.data();
    batch.seq_id               = seq_id.data();
    batch.logits               = output.data();
    batch.n_embd_overrides     = k;
    batch.embd_override_rows   = k > 0 ? embd_override_rows.data() : nullptr;
    batch.embd_override_values = k > 0 ? embd_override_values.data() : nullptr;

    // Counted after the override above, so with output_all set the total equals the number of
    // entries.
    for (const int8_t o : output) {
        n_outputs += o != 0;
    }

    // sequence bookkeeping
    for (int32_t i = 0; i < n_tok; ++i) {
        for (int32_t j = 0; j < n_seq_id[size_t(i)]; ++j) {
            const rodiv_seq_id s = seq_id[size_t(i)][j];
            // An empty position set means this sequence is seen for the first time, so it enters
            // seq_touched once. The test has to come before the insert.
            if (seq_pos[size_t(s)].empty()) {
                seq_touched.push_back(s);
            }
            // The index i without a plane offset selects plane 0, so only the first position of
            // each entry takes part in the sequence checks.
            seq_pos[size_t(s)].insert(pos[size_t(i)]);
            // Coupling is recorded in one direction, from each later sequence of an entry to its
            // first. An entry in sequences 0, 1 and 2 sets bit 0 in seq_cpl[1] and in seq_cpl[2],
            // and leaves seq_cpl[0] alone.
            if (j > 0) {
                seq_cpl[size_t(s)].set(seq_id[size_t(i)][0]);
                has_cpl = true;
            }
        }
    }
    seq_set.resize(size_t(n_tok));
    rodiv_seq_set used_seqs;
    for (int32_t i = 0; i < n_tok; ++i) {
        rodiv_seq_set cur;
        for (int32_t j = 0; j < n_seq_id[size_t(i)]; ++j) {
            cur.set(seq_id[size_t(i)][j]);
        }
        seq_set[size_t(i)] = cur;
        // Groups entries by their exact set of sequences: {0} and {0, 1} are different keys. Each
        // list grows in batch order, and split_equal depends on that to take entries oldest first.
        seq_set_map[cur].push_back(i);
        for (int q = 0; q < 4; ++q) {
            used_seqs.w[size_t(q)] |= cur.w[size_t(q)];
        }
    }
    // Builds a dense numbering of the sequences in use, by ascending id. If sequences 2 and 5
    // occur, seq_id_unq is 2, 5 and seq_idx maps 2 to 0 and 5 to 1, with -1 left for the rest.
    for (uint32_t s = 0; s < n_seq_max; ++s) {
        if (used_seqs.test(int(s))) {
            seq_idx[s] = int32_t(seq_id_unq.size());
            seq_id_unq.push_back(rodiv_seq_id(s));
        }
    }

    // Printing happens before the position checks, so a batch that they reject still appears in
    // the debug log.
    if (debug > 0) {
        print_input_batch();
    }

    const rodiv_memory_i * memory = b.memory;
    if (n_pos_per_embd == 1) {
        for (uint32_t s = 0; s < n_seq_max; ++s) {
            if (seq_pos[s].empty()) {
                continue;
            }
            // With one position per entry the batch must continue the memory exactly: a stored
            // maximum of 9 requires a start of 10. A negative stored maximum skips this test, and
            // the batch may then start anywhere.
            const rodiv_pos y = *seq_pos[s].begin();
            if (memory) {
                const rodiv_pos x = memory->seq_pos_max(rodiv_seq_id(s));
                if (x >= 0 && y != x + 1) {
                    RODIV_LOG_ERROR("%s: the tokens of sequence %d in the input batch have inconsistent sequence positions:\n"
                                    " - the last position stored in the memory module of the context (i.e. the KV cache) for sequence %d is X = %d\n"
                                    " - the tokens for sequence %d in the input batch have a starting position of Y = %d\n"
                                    " it is required that the sequence positions remain consecutive: Y = X + 1\n",
                                    __func__, int(s), int(s), x, int(s), y);
                    return false;
                }
            }
            // Finds gaps by comparing the span with the number of positions held. Positions 5, 6,
            // 7 span 2, which is below 3, and pass; 5, 6, 8 span 3, which is not below 3, and
            // fail.
            if (seq_pos_max(rodiv_seq_id(s)) - y >= rodiv_pos(seq_pos[s].size())) {
                RODIV_LOG_ERROR("%s: sequence %d positions are not continuous\n", __func__, int(s));
                return false;
            }
        }
    } else if (memory) {
        // a sequence whose rows come as embeddings may restart at the stored
        // position (an image's planes share it); token rows must move on
        const bool default_token_like = has_ids && k == 0;
        // The first entry of a sequence decides which rule applies to all of it; -1 means not yet
        // decided. In an unmixed batch the answer is the same throughout, and a batch with
        // overrides counts as embedding input even though it has ids.
        std::vector<int8_t> token_like(RODIV_MAX_SEQ, -1);
        for (int32_t i = 0; i < n_tok; ++i) {
            for (int32_t j = 0; j < n_seq_id[size_t(i)]; ++j) {
                const rodiv_seq_id s = seq_id[size_t(i)][j];
                if (token_like[size_t(s)] < 0) {
                    token_like[size_t(s)] = mixed ? int8_t(type[size_t(i)] == 0) : int8_t(default_token_like);
                }
            }
        }
        for (uint32_t s = 0; s < n_seq_max; ++s) {
            if (seq_pos[s].empty()) {
                continue;
            }
            const rodiv_pos x = memory->seq_pos_max(rodiv_seq_id(s));
            const rodiv_pos y = *seq_pos[s].begin();
            if (x < 0) {
                continue;
            }
            const bool tok = token_like[s] == 1;
            // With a stored maximum of 9, a token-like sequence must start at 10 or later, while
            // an embedding sequence may also start at 9. Unlike the single-position case, starting
            // further ahead is accepted.
            if (tok ? !(x < y) : !(x <= y)) {
                RODIV_LOG_ERROR("%s: the tokens of sequence %d in the input batch have inconsistent sequence positions:\n"
                                " - the last position stored in the memory module of the context (i.e. the KV cache) for sequence %d is X = %d\n"
                                " - the tokens for sequence %d in the input batch have a starting position of Y = %d\n"
                                " for M-RoPE, it is required that the position satisfies: %s\n",
                                __func__, int(s), int(s), x, int(s), y, tok ? "X < Y" : "X <= Y");
                return false;
            }
        }
    }

    // Sequences that share an entry must cover the same range in memory, so both the lowest and
    // the highest stored positions are compared. The check uses the links recorded above, from
    // each later sequence to the first of its entry.
    if (memory) {
        for (uint32_t s0 = 0; s0 < n_seq_max; ++s0) {
            for (uint32_t s1 = 0; s1 < n_seq_max; ++s1) {
                if (!seq_cpl[s0].test(int(s1))) {
                    continue;
                }
                if (memory->seq_pos_min(rodiv_seq_id(s0)) != memory->seq_pos_min(rodiv_seq_id(s1)) ||
                    memory->seq_pos_max(rodiv_seq_id(s0)) != memory->seq_pos_max(rodiv_seq_id(s1))) {
                    RODIV_LOG_ERROR("%s: sequence %d is coupled to %d in the input batch, but have divereged\n",
                                    __func__, int(s0), int(s1));
                    return false;
                }
            }
        }
    }

    {
        // Checks the order of entries, which the sorted position sets above cannot show. Within a
        // sequence, positions may repeat but not drop: 4, 5, 5, 6 passes and 4, 6, 5 fails.
        std::vector<rodiv_pos> cur(RODIV_MAX_SEQ, -1);
        for (int32_t i = 0; i < n_tok; ++i) {
            for (int32_t j = 0; j < n_seq_id[size_t(i)]; ++j) {
                const rodiv_seq_id s = seq_id[size_t(i)][j];
                if (pos[size_t(i)] < cur[size_t(s)]) {
                    RODIV_LOG_ERROR("%s: sequence %d positions are decreasing (not allowed)\n", __func__, s);
                    return false;
                }
                cur[size_t(s)] = pos[size_t(i)];
            }
        }
    }

    // Must follow the assignment of batch.n_tokens, which sets the number of used flags. From here
    // on the split methods can be called.
    split_reset();
    return true;
}

// ---------------------------------------------------------------------------
// Splitting
// ---------------------------------------------------------------------------

void rodiv_batch_allocr::split_reset() {
    // out_ids gathers the batch indices of output entries over all micro-batches handed out since
    // the last reset. Resetting leaves the batch itself in place, so it can be split again from
    // the start, for instance with another method.
    out_ids.clear();
    n_used = 0;
    used.assign(size_t(batch.n_tokens), false);
}

// Hands out entries in batch order without regard to sequences. Ten entries with n_ubatch = 4 give
// micro-batches of 4, 4 and 2, and the next call returns an empty one. After the first unused
// entry the flags are not looked at again, so used entries must form a prefix, as they do when
// only this method runs between resets.
rodiv_ubatch rodiv_batch_allocr::split_simple(uint32_t n_ubatch) {
    uint32_t cur = 0;
    while (cur < used.size() && used[cur]) {
        ++cur;
    }
    if (cur >= used.size()) {
        return {};
    }
    std::vector<int32_t> idxs;
    while (cur < used.size() && idxs.size() < n_ubatch) {
        idxs.push_back(int32_t(cur));
        used[cur] = true;
        ++n_used;
        ++cur;
    }
    // Each entry counts as a sequence set of its own, which makes n_seq_tokens equal to 1.
    return ubatch_add(idxs, uint32_t(idxs.size()), false);
}

// Builds a micro-batch in which several disjoint sequence sets contribute the same number of
// entries. It picks the sets, takes one entry from each per round, then may shorten the result to
// honour n_keep_tail, and passes the indices to ubatch_add set by set. An empty result means
// either that nothing is left or that a sequential split was asked for with coupled sequences,
// which is also logged.
rodiv_ubatch rodiv_batch_allocr::split_equal(uint32_t n_ubatch, bool sequential, uint32_t n_keep_tail) {
    if (sequential && has_cpl) {
        RODIV_LOG_ERROR("%s: sequential split is not supported when there are coupled sequences in the input batch "
                        "(you may need to use the -kvu flag)\n", __func__);
        return {};
    }

    std::vector<rodiv_seq_set> cur_seq_set;
    rodiv_seq_id               last_seq_id = -1;
    for (int32_t i = 0; i < batch.n_tokens; ++i) {
        if (used[size_t(i)]) {
            continue;
        }
        bool add = true;
        // Chosen sets must not overlap. With {0} already chosen, an entry in {0, 1} is passed over
        // and stays unused for a later call, while one in {1} can join.
        for (const auto & s : cur_seq_set) {
            if (s.intersects(seq_set[size_t(i)])) {
                add = false;
                break;
            }
        }
        // A sequential split also requires the first ids of the chosen sets to rise by exactly
        // one. After a set starting with 2, only one starting with 3 is accepted.
        if (add && sequential && !cur_seq_set.empty()) {
            add = batch.seq_id[i][0] == last_seq_id + 1;
        }
        if (add) {
            cur_seq_set.push_back(seq_set[size_t(i)]);
            last_seq_id = batch.seq_id[i][0];
            // Each chosen set contributes at least one entry, so more sets than n_ubatch could not
            // fit.
            if (cur_seq_set.size() >= n_ubatch) {
                break;
            }
        }
    }
    const size_t n_sets = cur_seq_set.size();
    if (n_sets == 0) {
        return {};
    }

    std::vector<const std::vector<int32_t> *> lists(n_sets);
    std::vector<size_t>               cursor(n_sets, 0);
    std::vector<std::vector<int32_t>> taken(n_sets);
    for (size_t s = 0; s < n_sets; ++s) {
        // These are pointers into seq_set_map, which is not changed while splitting. Each cursor
        // then moves past entries that earlier micro-batches consumed.
        lists[s] = &seq_set_map.at(cur_seq_set[s]);
        while (cursor[s] < lists[s]->size() && used[size_t((*lists[s])[cursor[s]])]) {
            ++cursor[s];
        }
    }

    // Counts what would be left of a set after this micro-batch. Used entries behind the cursor
    // are skipped, so the result is a true count, not a distance to the end of the list.
    auto remaining = [&](size_t s) {
        size_t r = 0;
        for (size_t c = cursor[s]; c < lists[s]->size(); ++c) {
            r += !used[size_t((*lists[s])[c])];
        }
        return r;
    };
    auto take = [&](size_t s) {
        const int32_t idx = (*lists[s])[cursor[s]];
        taken[s].push_back(idx);
        used[size_t(idx)] = true;
        ++n_used;
        ++cursor[s];
    };
    // Returns the entries of a set to the pool. The cursor is not moved back, which is fine here
    // because a returned set is not taken from again in this call, and the next call derives its
    // cursors from the used flags.
    auto give_back = [&](size_t s) {
        for (const int32_t idx : taken[s]) {
            used[size_t(idx)] = false;
            --n_used;
        }
        taken[s].clear();
    };

    // Each round takes one entry from each set, and first makes sure that none has run out;
    // otherwise the sets would end up with different lengths. The shortest set therefore limits
    // the number of rounds.
    while (true) {
        bool can = true;
        for (size_t s = 0; s < n_sets; ++s) {
            if (cursor[s] >= lists[s]->size()) {
                can = false;
                break;
            }
        }
        if (!can) {
            break;
        }
        for (size_t s = 0; s < n_sets; ++s) {
            take(s);
        }
        // Stops when another full round would not fit. With 3 sets and n_ubatch = 8, two rounds
        // give 6 entries, and a third would need 9.
        if ((taken[0].size() + 1) * n_sets > n_ubatch) {
            break;
        }
    }

    // n_kept is the length of the prefix of sets that stay in the micro-batch. The tail rule can
    // reduce it but leaves at least one set.
    size_t n_kept = n_sets;
    if (n_keep_tail > 0) {
        // The strict inequality ensures that shortening set 0 below cannot empty it: that branch
        // runs when taken plus r exceeds n_ubatch, so more entries are taken than the n_keep_tail
        // - r that have to go back.
        DADE_ASSERT(n_ubatch > n_keep_tail);
        for (size_t s = 0; s < n_sets; ++s) {
            const size_t r = remaining(s);
            // A set is a problem only if it would leave some entries behind but fewer than
            // n_keep_tail. Nothing left, or a long enough rest, is acceptable. Only the first such
            // set is handled, and the loop then ends.
            if (!(r > 0 && r < n_keep_tail)) {
                continue;
            }
            // The sets before s have passed the test, so they are kept and s and all later ones
            // wait for another call. The later ones go back as well because the kept sets must
            // form a prefix.
            if (s > 0) {
                for (size_t q = s; q < n_sets; ++q) {
                    give_back(q);
                }
                n_kept = s;
            } else {
                // Set 0 has to be kept so that the split makes progress, so its short tail is
                // taken along if it fits. With sets of 5 and 4 entries, n_ubatch = 8 and
                // n_keep_tail = 2, four rounds leave one entry in set 0; it is added, and set 0
                // goes out alone with 5.
                if (taken[0].size() + r <= n_ubatch) {
                    for (size_t q = 0; q < r; ++q) {
                        take(0);
                    }
                } else {
                    size_t rem = r;
                    // Otherwise entries are returned from the end until the rest is long enough.
                    // One set of 10 with n_ubatch = 8 and n_keep_tail = 4 takes 8 and leaves 2, so
                    // two go back: 6 are handed out and 4 remain.
                    while (rem < n_keep_tail && !taken[0].empty()) {
                        used[size_t(taken[0].back())] = false;
                        --n_used;
                        taken[0].pop_back();
                        --cursor[0];
                        ++rem;
                    }
                }
                for (size_t q = 1; q < n_sets; ++q) {
                    give_back(q);
                }
                n_kept = 1;
            }
            break;
        }
    }

    // Indices are joined set by set, not round by round, so each set forms a contiguous run of
    // n_seq_tokens entries.
    std::vector<int32_t> idxs;
    for (size_t s = 0; s < n_kept; ++s) {
        idxs.insert(idxs.end(), taken[s].begin(), taken[s].end());
    }
    return ubatch_add(idxs, uint32_t(n_kept), true);
}

// Follows one chain of entries in which each sequence set is a subset of the one before. With the
// sets {0, 1}, {0, 1}, {0}, {1}, {0} and enough room, it takes entries 0, 1, 2 and 4. Entry 3 is
// left for the next call, because the set had already narrowed to {0}.
rodiv_ubatch rodiv_batch_allocr::split_seq(uint32_t n_ubatch) {
    uint32_t cur = 0;
    while (cur < used.size() && used[cur]) {
        ++cur;
    }
    if (cur >= used.size()) {
        return {};
    }
    rodiv_seq_set        cur_set = seq_set[cur];
    std::vector<int32_t> idxs;
    while (true) {
        idxs.push_back(int32_t(cur));
        used[cur] = true;
        ++n_used;
        // Tested after the push, so a call that finds an unused entry hands out at least one.
        if (idxs.size() >= n_ubatch) {
            break;
        }
        ++cur;
        while (cur < used.size() && (used[cur] || !seq_set[cur].subset_of(cur_set))) {
            ++cur;
        }
        if (cur >= used.size()) {
            break;
        }
        // The set can only shrink along the chain. Comparing with the starting set instead would
        // let entries of diverging sequences into one micro-batch.
        cur_set = seq_set[cur];
    }
    return ubatch_add(idxs, 1, true);
}

// Builds a micro-batch of a given shape with zeroed content and no batch behind it. It discards
// the loaded batch, so init must run again before any further splitting. For n_seq_tokens = 16 and
// n_seqs = 4 it has 64 tokens.
rodiv_ubatch rodiv_batch_allocr::ubatch_reserve(uint32_t n_seq_tokens, uint32_t n_seqs) {
    DADE_ASSERT(n_seqs <= RODIV_MAX_SEQ);
    clear();
    split_reset();

    const uint32_t n    = n_seq_tokens * n_seqs;
    auto           data = std::make_shared<rodiv_ubatch::data_t>();
    data->token.assign(n, 0);
    data->pos.assign(size_t(n) * n_pos_per_embd, 0);
    data->n_seq_id.assign(n, 0);
    // No entry is assigned to a sequence: the counts are 0 and the lists null. Sequences 0 to
    // n_seqs - 1 still appear in seq_id_unq and seq_idx, so the shape is complete for code that
    // reads those.
    data->seq_id.assign(n, nullptr);
    data->seq_idx.assign(RODIV_MAX_SEQ, -1);
    for (uint32_t s = 0; s < n_seqs; ++s) {
        data->seq_id_unq.push_back(rodiv_seq_id(s));
        data->seq_idx[s] = int32_t(s);
    }
    data->output.assign(n, 0);

    rodiv_ubatch ub;
    ub.equal_seqs_flag = 1;
    ub.n_tokens        = n;
    ub.n_seq_tokens    = n_seq_tokens;
    ub.n_seqs          = n_seqs;
    ub.n_seqs_unq      = n_seqs;
    ub.n_pos           = n_pos_per_embd;
    // The raw pointers lead into the data block that the micro-batch holds on to. Moving the
    // shared pointer at the end does not move the vectors, so the addresses stay valid.
    ub.token           = data->token.data();
    ub.pos             = data->pos.data();
    ub.n_seq_id        = data->n_seq_id.data();
    ub.seq_id          = data->seq_id.data();
    ub.seq_id_unq      = data->seq_id_unq.data();
    ub.seq_idx         = data->seq_idx.data();
    ub.output          = data->output.data();
    ub.data            = std::move(data);
    return ub;
}

// data() of an empty vector need not be null, so absence is mapped to null explicitly; users of
// the micro-batch can then test the pointer.
template <typename T> static T * data_or_null(std::vector<T> & v) {
    return v.empty() ? nullptr : v.data();
}

// Copies the entries named by idxs, which are batch indices, in the given order. Nothing in the
// result points back into the allocator, so it stays usable after the next clear. The caller marks
// the entries as used; this method only adds to out_ids.
rodiv_ubatch rodiv_batch_allocr::ubatch_add(const std::vector<int32_t> & idxs, uint32_t n_seqs, bool equal_seqs) {
    const uint32_t n     = uint32_t(idxs.size());
    const bool     mixed = !type.empty();
    uint32_t       e     = 0;
    if (mixed) {
        for (const int32_t b : idxs) {
            e += type[size_t(b)] != 0;
        }
    }
    // A micro-batch cut from a mixed batch may itself be uniform, and then carries only what it
    // needs. Of 4 entries, e = 0 gives ids alone, e = 4 gives rows alone, and e = 1 gives ids,
    // rows and the type array that tells them apart.
    const bool carry_ids  = batch.token && !(mixed && e == n);
    const bool carry_rows = batch.embd && !(mixed && e == 0);
    const bool carry_type = mixed && e > 0 && e < n;

    auto d = std::make_shared<rodiv_ubatch::data_t>();
    d->token.resize(n);
    if (carry_rows) {
        d->embd.resize(size_t(n) * n_embd);
    }
    if (!embd_state.empty()) {
        d->embd_state.resize(size_t(n) * n_embd_state);
    }
    if (!embd_row.empty()) {
        d->embd_row.resize(n);
    }
    if (!state_row.empty()) {
        d->embd_state_row.resize(n);
    }
    d->pos.resize(size_t(n) * n_pos_per_embd);
    d->n_seq_id.resize(n);
    d->seq_id.resize(n);
    d->output.resize(n);
    d->seq_idx.assign(RODIV_MAX_SEQ, -1);
    if (carry_type) {
        d->type.resize(n);
    }
    d->batch_idxs = idxs;
    if (!decision_order.empty()) {
        d->decision_order.resize(n);
    }
    if (!decision_group.empty()) {
        d->decision_group.resize(n);
    }

    // Inverts the override list: from a batch index to its place j in the list, or -1 for none.
    // This avoids a search for each copied entry.
    std::vector<int32_t> override_of;
    if (batch.n_embd_overrides > 0) {
        override_of.assign(size_t(batch.n_tokens), -1);
        for (int32_t j = 0; j < batch.n_embd_overrides; ++j) {
            override_of[size_t(embd_override_rows[size_t(j)])] = j;
        }
    }

    const size_t         n_batch = size_t(batch.n_tokens);
    rodiv_seq_set        present;
    std::vector<size_t>  seq_start(n);
    for (uint32_t i = 0; i < n; ++i) {
        const size_t b = size_t(idxs[i]);
        if (carry_ids) {
            d->token[i] = token[b];
        }
        if (carry_rows) {
            memcpy(d->embd.data() + size_t(i) * n_embd, embd.data() + b * n_embd, sizeof(float) * n_embd);
        }
        if (carry_type) {
            d->type[i] = type[b];
        }
        if (!embd_state.empty()) {
            memcpy(d->embd_state.data() + size_t(i) * n_embd_state, embd_state.data() + b * n_embd_state,
                   sizeof(float) * n_embd_state);
        }
        if (!embd_row.empty()) {
            d->embd_row[i] = embd_row[b];
        }
        if (!state_row.empty()) {
            d->embd_state_row[i] = state_row[b];
        }
        for (uint32_t p = 0; p < n_pos_per_embd; ++p) {
            // The stride changes from the batch size to the micro-batch size. Copying batch entry
            // 6 of 10 to place 2 of 4, plane 1 goes from element 16 to element 6.
            d->pos[size_t(p) * n + i] = pos[size_t(p) * n_batch + b];
        }
        d->n_seq_id[i] = n_seq_id[b];
        d->output[i]   = output[b];
        if (!decision_order.empty()) {
            d->decision_order[i] = decision_order[b];
        }
        if (!decision_group.empty()) {
            d->decision_group[i] = decision_group[b];
        }
        if (!override_of.empty() && override_of[b] >= 0) {
            const size_t j = size_t(override_of[b]);
            // Override rows are renumbered to places in this micro-batch: an override on batch
            // entry 5 becomes row 1 when idxs is 4, 5, 6. The values are appended in the same
            // order, which keeps row and value lists in step.
            d->embd_override_rows.push_back(int32_t(i));
            d->embd_override_values.insert(d->embd_override_values.end(),
                                           embd_override_values.begin() + ptrdiff_t(j * n_embd),
                                           embd_override_values.begin() + ptrdiff_t((j + 1) * n_embd));
        }
        seq_start[i] = d->seq_id_data.size();
        for (int32_t s = 0; s < n_seq_id[b]; ++s) {
            d->seq_id_data.push_back(seq_id[b][s]);
            present.set(seq_id[b][s]);
        }
        // Records where each output came from. After split_equal or split_seq this order can
        // differ from batch order, so out_ids is what links the two.
        if (output[b]) {
            out_ids.push_back(int32_t(b));
        }
    }
    // Done in a second pass for the same reason as in init: appending ids may have moved the
    // array.
    for (uint32_t i = 0; i < n; ++i) {
        d->seq_id[i] = d->seq_id_data.data() + seq_start[i];
    }
    // Numbers the sequences within this micro-batch, independently of the allocator's own seq_idx.
    // If the batch uses 2 and 5 but only 5 occurs here, its index is 0 rather than 1.
    for (uint32_t s = 0; s < n_seq_max; ++s) {
        if (present.test(int(s))) {
            d->seq_idx[s] = int32_t(d->seq_id_unq.size());
            d->seq_id_unq.push_back(rodiv_seq_id(s));
        }
    }

    rodiv_ubatch ub;
    ub.equal_seqs_flag      = equal_seqs ? 1 : 0;
    ub.n_tokens             = n;
    // split_equal gives each set the same count, so the division is exact. The guard covers n_seqs
    // = 0.
    ub.n_seq_tokens         = n_seqs ? n / n_seqs : 0;
    ub.n_seqs               = n_seqs;
    // This can exceed n_seqs, which counts sets: a single set {0, 1} gives n_seqs = 1 and two
    // unique sequences.
    ub.n_seqs_unq           = uint32_t(d->seq_id_unq.size());
    ub.n_pos                = n_pos_per_embd;
    ub.token                = carry_ids ? d->token.data() : nullptr;
    ub.embd                 = carry_rows ? d->embd.data() : nullptr;
    ub.embd_state           = data_or_null(d->embd_state);
    ub.embd_row             = data_or_null(d->embd_row);
    ub.pos                  = d->pos.data();
    ub.n_seq_id             = d->n_seq_id.data();
    ub.seq_id               = d->seq_id.data();
    ub.seq_id_unq           = d->seq_id_unq.data();
    ub.seq_idx              = d->seq_idx.data();
    ub.output               = d->output.data();
    ub.type                 = carry_type ? d->type.data() : nullptr;
    ub.decision_order       = data_or_null(d->decision_order);
    ub.decision_group       = data_or_null(d->decision_group);
    ub.n_embd_overrides     = uint32_t(d->embd_override_rows.size());
    ub.embd_override_rows   = data_or_null(d->embd_override_rows);
    ub.embd_override_values = data_or_null(d->embd_override_values);
    // Handing over the block comes last, since the lines above still read from d. The state rows
    // and batch_idxs get no raw pointer here and are reached through the block.
    ub.data                 = std::move(d);

    if (debug > 0) {
        RODIV_LOG_DEBUG("%s: added ubatch to split:\n", __func__);
        ubatch_print(ub, debug);
    }
    return ub;
}

// ---------------------------------------------------------------------------
// Debug output
// ---------------------------------------------------------------------------

void rodiv_batch_allocr::ubatch_print(const rodiv_ubatch & ub, int /*debug*/) const {
    static const char * fn = "ubatch_print";

    RODIV_LOG_DEBUG("%s:   equal_seqs   = %d\n", fn, ub.equal_seqs());
    RODIV_LOG_DEBUG("%s:   n_tokens     = %d\n", fn, int(ub.n_tokens));
    RODIV_LOG_DEBUG("%s:   n_seq_tokens = %d\n", fn, int(ub.n_seq_tokens));
    RODIV_LOG_DEBUG("%s:   n_seqs       = %d\n", fn, int(ub.n_seqs));
    RODIV_LOG_DEBUG("%s:   n_seqs_unq   = %d\n", fn, int(ub.n_seqs_unq));

    std::string unq = "[ ";
    for (uint32_t s = 0; s < ub.n_seqs_unq; ++s) {
        unq += std::to_string(ub.seq_id_unq[s]) + " ";
    }
    unq += "]";

    // One character per possible sequence keeps the line compact: a dot for an absent sequence,
    // otherwise the last digit of its index, so 12 prints as 2.
    std::string idx = "[";
    for (int s = 0; s < RODIV_MAX_SEQ; ++s) {
        const int v = ub.seq_idx ? ub.seq_idx[s] : -1;
        idx += v == -1 ? '.' : char('0' + v % 10);
    }
    idx += "]";

    RODIV_LOG_DEBUG("%s:   token      = %p\n", fn, (void *) ub.token);
    RODIV_LOG_DEBUG("%s:   embd       = %p\n", fn, (void *) ub.embd);
    RODIV_LOG_DEBUG("%s:   embd_state = %p\n", fn, (void *) ub.embd_state);
    RODIV_LOG_DEBUG("%s:   embd_row   = %p\n", fn, (void *) ub.embd_row);
    RODIV_LOG_DEBUG("%s:   pos        = %p\n", fn, (void *) ub.pos);
    RODIV_LOG_DEBUG("%s:   n_seq_id   = %p\n", fn, (void *) ub.n_seq_id);
    RODIV_LOG_DEBUG("%s:   seq_id     = %p\n", fn, (void *) ub.seq_id);
    RODIV_LOG_DEBUG("%s:   seq_id_unq = %s\n", fn, unq.c_str());
    RODIV_LOG_DEBUG("%s:   seq_idx    = %s\n", fn, idx.c_str());
    RODIV_LOG_DEBUG("%s:   output     = %p\n", fn, (void *) ub.output);
    RODIV_LOG_DEBUG("%s:   type       = %p\n", fn, (void *) ub.type);
    RODIV_LOG_DEBUG("%s:   embd_overrides = %u\n", fn, ub.n_embd_overrides);
    // This is the allocator's total for the whole batch, not the number of outputs in the
    // micro-batch being printed.
    RODIV_LOG_DEBUG("%s:   n_outputs  = %d\n", fn, int(n_outputs));
    RODIV_LOG_DEBUG("%s:   token     = [\n", fn);

    int max_seq = -1;
    for (uint32_t i = 0; i < ub.n_tokens; ++i) {
        for (int32_t s = 0; s < ub.n_seq_id[i]; ++s) {
            max_seq = std::max(max_seq, int(ub.seq_id[i][s]));
        }
    }
    // The sequence column is as wide as the highest id in use plus one, so the rows line up. It is
    // at least 1 wide, which covers entries without any sequence.
    const int w = max_seq + 1 > 0 ? max_seq + 1 : 1;
    for (uint32_t i = 0; i < ub.n_tokens; ++i) {
        std::string seqs(size_t(w), '.');
        for (int32_t s = 0; s < ub.n_seq_id[i]; ++s) {
            const int id          = ub.seq_id[i][s];
            seqs[size_t(id)] = char('0' + id % 10);
        }
        // A null token array means that no entry has an id; otherwise type decides for each entry.
        // Batches given as embedding rows also print as embeddings, as they have no ids either.
        const bool is_embd = ub.token == nullptr || (ub.type && ub.type[i]);
        if (is_embd) {
            RODIV_LOG_DEBUG("%s:  %4d: [embd], pos = %4d, n_seq_id = %2d, seq_id = [%s], output = %d\n", fn, int(i),
                            ub.pos[i], ub.n_seq_id[i], seqs.c_str(), ub.output[i]);
        } else {
            // the print must not fail on an id outside the vocabulary
            const bool   known = vocab && ub.token[i] >= 0 && uint32_t(ub.token[i]) < vocab->n_tokens();
            const char * text  = known ? vocab->token_to_piece(ub.token[i]).c_str() : "";
            RODIV_LOG_DEBUG("%s:  %4d: id = %6d (%16s), pos = %4d, n_seq_id = %2d, seq_id = [%s], output = %d\n", fn,
                            int(i), ub.token[i], text, ub.pos[i], ub.n_seq_id[i], seqs.c_str(), ub.output[i]);
        }
    }
    RODIV_LOG_DEBUG("%s:   ]\n", fn);
}

void rodiv_batch_allocr::print_input_batch() const {
    // The lines are labelled as coming from init, which is the method that calls this one.
    static const char * fn = "init";
    RODIV_LOG_DEBUG("%s: input batch info:\n", fn);

    // a view of the whole batch over the allocator's own arrays
    rodiv_ubatch view;
    // The view borrows the allocator's arrays and holds no data block, so it must not leave this
    // method. The const_casts are needed because the view's fields are non-const pointers, while
    // ubatch_print only reads through them.
    view.n_tokens     = uint32_t(batch.n_tokens);
    view.n_seq_tokens = 1;
    view.n_seqs       = uint32_t(batch.n_tokens);
    view.n_seqs_unq   = uint32_t(seq_id_unq.size());
    view.n_pos        = n_pos_per_embd;
    view.token        = batch.token;
    view.embd         = batch.embd;
    view.embd_state   = embd_state.empty() ? nullptr : const_cast<float *>(embd_state.data());
    view.embd_row     = embd_row.empty() ? nullptr : const_cast<int32_t *>(embd_row.data());
    view.pos          = batch.pos;
    view.n_seq_id     = batch.n_seq_id;
    view.seq_id       = batch.seq_id;
    view.seq_id_unq   = seq_id_unq.empty() ? nullptr : const_cast<rodiv_seq_id *>(seq_id_unq.data());
    view.seq_idx      = const_cast<int32_t *>(seq_idx.data());
    view.output       = batch.logits;
    view.type         = type.empty() ? nullptr : const_cast<int8_t *>(type.data());
    view.n_embd_overrides = uint32_t(batch.n_embd_overrides);
    ubatch_print(view, debug);

    RODIV_LOG_DEBUG("%s:   seq       = [\n", fn);
    for (int s = 0; s < RODIV_MAX_SEQ; ++s) {
        if (seq_pos[size_t(s)].empty()) {
            continue;
        }
        // Lists the sequences that this one is linked to, in the single direction init records.
        // For an entry in 0 and 1, sequence 1 shows 0, and sequence 0 shows a dash unless another
        // entry links it.
        std::string cpl;
        for (int s1 = 0; s1 < RODIV_MAX_SEQ; ++s1) {
            if (seq_cpl[size_t(s)].test(s1)) {
                cpl += std::to_string(s1) + " ";
            }
        }
        if (cpl.empty()) {
            cpl.push_back('-');  // gcc 12 misreports assigning a literal here (-Wrestrict)
        }
        RODIV_LOG_DEBUG("%s:  %4d: pos = [%4d, %4d], cpl = %s\n", fn, s, seq_pos_min(s), seq_pos_max(s), cpl.c_str());
    }
    RODIV_LOG_DEBUG("%s:   ]\n", fn);
}
