// Batches on their way to a graph: the extended batch callers build entry by
// entry, the allocator that validates it and lays it out as a classic view,
// and the micro-batches the sequence memory cuts from that view. A
// micro-batch owns its arrays through a shared data block, so copies of it
// (graph parameters keep one) stay valid after the allocator moves on.
#pragma once

#include "rodiv-arch.h"
#include "rodiv.h"

#include <stdint.h>

#include <array>
#include <map>
#include <memory>
#include <set>
#include <vector>

struct rodiv_memory_i;
struct rodiv_vocab;

#define RODIV_MAX_SEQ 256

// A set of sequence ids 0..255 as four words: cheap to copy, compare and
// order, so that it can key the map of sequence sets.
struct rodiv_seq_set {
    std::array<uint64_t, 4> w{};

    void set(int s) { w[size_t(s) >> 6] |= uint64_t(1) << (s & 63); }
    void reset(int s) { w[size_t(s) >> 6] &= ~(uint64_t(1) << (s & 63)); }
    bool test(int s) const { return (w[size_t(s) >> 6] >> (s & 63)) & 1; }
    bool any() const { return (w[0] | w[1] | w[2] | w[3]) != 0; }
    bool intersects(const rodiv_seq_set & o) const {
        return ((w[0] & o.w[0]) | (w[1] & o.w[1]) | (w[2] & o.w[2]) | (w[3] & o.w[3])) != 0;
    }
    // Every sequence of this set is also in o.
    bool subset_of(const rodiv_seq_set & o) const {
        return (w[0] & ~o.w[0]) == 0 && (w[1] & ~o.w[1]) == 0 && (w[2] & ~o.w[2]) == 0 && (w[3] & ~o.w[3]) == 0;
    }
    bool operator==(const rodiv_seq_set & o) const { return w == o.w; }
    bool operator<(const rodiv_seq_set & o) const { return w < o.w; }
};

// The extended batch: a list of entries with their own rows and positions.
struct rodiv_batch_ext {
    struct token {
        int32_t                id            = -1;
        bool                   has_embd      = false;
        int64_t                embd_offset   = 0;
        bool                   has_state     = false;
        int64_t                state_offset  = 0;
        int32_t                embd_row      = -1;
        int32_t                state_row     = -1;
        bool                   output        = false;
        int32_t                decision_order = 0;
        int32_t                decision_group = 0;
        std::set<rodiv_seq_id> seq_ids;
        std::array<rodiv_pos, 4> pos{};
    };

    uint64_t         n_batch        = 0;
    uint64_t         n_embd         = 0;
    uint64_t         n_embd_enc     = 0;
    uint64_t         n_embd_state   = 0;
    int32_t          n_seq_max      = 1;
    rodiv_memory_i * memory         = nullptr;
    int32_t          n_vocab        = 0;
    uint64_t         n_pos_per_embd = 1;
    uint64_t         n_embd_batch   = 0;

    std::vector<token>   tokens;
    std::vector<float>   embd_values;
    std::vector<float>   state_values;
    std::vector<int32_t> embd_override_rows;
    std::vector<float>   embd_override_values;

    rodiv_batch_ext() = default;
    rodiv_batch_ext(uint64_t n_batch, uint64_t n_embd, uint64_t n_embd_enc, int32_t n_seq_max, rodiv_memory_i * memory,
                    int32_t n_vocab, uint64_t n_pos_per_embd);

    // Removes every entry and value; the limits stay.
    void clear();

    // The new entry's index, -1 when the batch is full, -3 for a sequence id
    // outside 0 .. n_seq_max - 1.
    int32_t add_token(rodiv_seq_id seq_id);

    // Each fails (false) for an index that names no entry; the refusals
    // with a reason log it.
    bool add_seq(int32_t index, rodiv_seq_id seq_id);
    bool set_token_id(int32_t index, rodiv_token id);
    bool set_token_embd(int32_t index, const rodiv_embd & embd);
    bool set_token_state(int32_t index, const rodiv_embd & embd);
    bool set_token_embd_row(int32_t index, int32_t row);
    bool set_token_state_row(int32_t index, int32_t row);
    // n_pos_per_embd values for an entry without id, one for an entry with one.
    bool set_token_pos(int32_t index, const rodiv_pos * pos);
    bool set_output(int32_t index, bool output);
    bool set_decision_order(int32_t index, int32_t order);
    bool set_decision_group(int32_t index, int32_t group);

  private:
    token * at(int32_t index);
};

struct rodiv_hparams;

// The row width a batch of a model takes: the encoder's for "dflash", the
// input width otherwise.
uint64_t rodiv_batch_ext_select_n_embd_inp(int32_t ctx_type, llm_arch arch, const rodiv_hparams & hparams);
// The state-row width: the NextN row width for an MTP context, the input
// width for a model whose inputs carry a state row, else 0.
uint64_t rodiv_batch_ext_select_n_embd_state(int32_t ctx_type, const rodiv_hparams & hparams);

// Appends the entries of a classic batch to ext (freshly made): positions
// continue each sequence's memory when the batch gives none, rows of embd
// become embeddings (or state rows where ext takes them), and every
// inconsistency is left for validation to refuse, except a token with
// several sequence ids in a batch without seq_id, which is refused here
// (false, with an error line). n_embd 0 means ext's input width.
bool rodiv_batch_ext_from_classic(rodiv_batch_ext & ext, const rodiv_batch & batch, uint64_t n_embd);

struct rodiv_ubatch {
    struct data_t {
        std::vector<rodiv_token>    token;
        std::vector<float>          embd;
        std::vector<float>          embd_state;
        std::vector<int32_t>        embd_row;
        std::vector<int32_t>        embd_state_row;
        std::vector<rodiv_pos>      pos;
        std::vector<int32_t>        n_seq_id;
        std::vector<rodiv_seq_id *> seq_id;
        std::vector<rodiv_seq_id>   seq_id_unq;
        std::vector<int32_t>        seq_idx;
        std::vector<int8_t>         output;
        std::vector<int8_t>         type;
        std::vector<int32_t>        batch_idxs;
        std::vector<int32_t>        decision_order;
        std::vector<int32_t>        decision_group;
        std::vector<int32_t>        embd_override_rows;
        std::vector<float>          embd_override_values;
        std::vector<rodiv_seq_id>   seq_id_data;
    };

    bool equal_seqs() const { return equal_seqs_flag != 0; }
    // Holds both token entries and embedding entries.
    bool is_mixed() const { return type != nullptr; }

    uint32_t equal_seqs_flag = 0;
    uint32_t n_tokens        = 0;
    uint32_t n_seq_tokens    = 0;
    uint32_t n_seqs          = 0;
    uint32_t n_seqs_unq      = 0;
    uint32_t n_pos           = 0;

    rodiv_token *   token          = nullptr;
    float *         embd           = nullptr;
    float *         embd_state     = nullptr;
    int32_t *       embd_row       = nullptr;
    rodiv_pos *     pos            = nullptr;
    int32_t *       n_seq_id       = nullptr;
    rodiv_seq_id ** seq_id         = nullptr;
    rodiv_seq_id *  seq_id_unq     = nullptr;
    int32_t *       seq_idx        = nullptr;
    int8_t *        output         = nullptr;
    int8_t *        type           = nullptr;
    int32_t *       decision_order = nullptr;
    int32_t *       decision_group = nullptr;

    uint32_t  n_embd_overrides     = 0;
    int32_t * embd_override_rows   = nullptr;
    float *   embd_override_values = nullptr;

    std::shared_ptr<data_t> data;
};

// Validates a batch, lays it out and cuts it into micro-batches.
struct rodiv_batch_allocr {
    rodiv_batch_allocr(uint32_t n_pos_per_embd, bool allow_mixed);

    // False after logging the first problem; the previous batch is gone
    // either way. output_all marks every entry as an output.
    bool init(const rodiv_batch_ext & batch, const rodiv_vocab & vocab, bool output_all);

    const rodiv_batch & get_batch() const { return batch; }

    uint32_t get_n_tokens() const { return uint32_t(batch.n_tokens); }
    uint32_t get_n_outputs() const { return n_outputs; }
    uint32_t get_n_used() const { return n_used; }

    std::vector<int32_t> & get_out_ids() { return out_ids; }

    rodiv_pos seq_pos_min(rodiv_seq_id seq_id) const;
    rodiv_pos seq_pos_max(rodiv_seq_id seq_id) const;

    void split_reset();

    // The next up to n_ubatch tokens in batch order.
    rodiv_ubatch split_simple(uint32_t n_ubatch);
    // Equal-length blocks over non-overlapping sequence sets; sequential asks
    // for consecutive first sequence ids; n_keep_tail leaves no set with a
    // remainder shorter than it.
    rodiv_ubatch split_equal(uint32_t n_ubatch, bool sequential, uint32_t n_keep_tail = 0);
    // Tokens of one sequence set, narrowing to subsets.
    rodiv_ubatch split_seq(uint32_t n_ubatch);

    // The whole batch cut into out by split (one of the above), from the
    // start; false when some token found no micro-batch.
    template <typename F> bool split_all(F && split, std::vector<rodiv_ubatch> & out) {
        split_reset();
        out.clear();
        while (true) {
            rodiv_ubatch ub = split();
            if (ub.n_tokens == 0) {
                break;
            }
            out.push_back(std::move(ub));
        }
        return get_n_used() >= get_n_tokens();
    }

    // A zero-filled placeholder of the given shape for graph reservation;
    // empties the batch.
    rodiv_ubatch ubatch_reserve(uint32_t n_seq_tokens, uint32_t n_seqs);

private:
    void clear();
    rodiv_ubatch ubatch_add(const std::vector<int32_t> & idxs, uint32_t n_seqs, bool equal_seqs);
    void         ubatch_print(const rodiv_ubatch & ubatch, int debug) const;
    void         print_input_batch() const;

    rodiv_batch batch{};

    const rodiv_vocab * vocab = nullptr;

    const uint32_t n_pos_per_embd;
    const bool     allow_mixed;

    uint32_t n_embd       = 0;
    uint32_t n_embd_state = 0;
    uint32_t n_seq_max    = 0;
    uint32_t n_outputs    = 0;

    std::vector<rodiv_token>    token;
    std::vector<float>          embd;
    std::vector<int8_t>         type;
    std::vector<float>          embd_state;
    std::vector<int32_t>        embd_row;
    std::vector<int32_t>        state_row;
    std::vector<rodiv_seq_id>   seq_id_data;
    std::vector<rodiv_pos>      pos;
    std::vector<int32_t>        n_seq_id;
    std::vector<rodiv_seq_id *> seq_id;
    std::vector<rodiv_seq_id>   seq_id_unq;
    std::vector<int32_t>        seq_idx;
    std::vector<int8_t>         output;
    std::vector<int32_t>        decision_order;
    std::vector<int32_t>        decision_group;
    std::vector<int32_t>        embd_override_rows;
    std::vector<float>          embd_override_values;

    bool has_cpl = false;

    std::vector<std::set<rodiv_pos>>     seq_pos;  // plane-0 positions per sequence
    std::vector<rodiv_seq_set>           seq_cpl;  // row s: first ids sharing a token with s
    // The sequences whose seq_pos, seq_cpl and seq_idx entries the batch
    // set: the next clear resets those alone, not all 256 (a decoded token
    // names one, and the untouched rows' lines come from memory)
    std::vector<rodiv_seq_id>            seq_touched;
    std::vector<rodiv_seq_set>           seq_set;  // per token
    std::map<rodiv_seq_set, std::vector<int32_t>> seq_set_map;

    std::vector<int32_t> out_ids;

    uint32_t          n_used = 0;
    std::vector<bool> used;

    int debug = 0;
};
