// The sequence memory of recurrent layers (state-space, delta-rule, token
// shift, short convolution): one fixed-size state per sequence instead of
// one key per token. A pool of cells holds the latest state of a sequence
// (or of several that share it after a copy) and the position of the last
// token folded into it; cell s's `tail` names the cell of sequence s.
//
// Every state tensor holds n_rs_seq + 1 blocks of `size` rows: block 0 the
// live states, block k the state k tokens before the end of the micro-batch
// that last wrote the cell. A removal of the last k tokens records k as the
// sequence's pending rollback, which the next state copy consumes.
#pragma once

#include "rodiv-memory-ext.h"
#include "rodiv-memory.h"

#include <stdint.h>

#include <functional>
#include <set>
#include <utility>
#include <vector>

struct rodiv_model;
struct rodiv_hparams;

class rodiv_memory_recurrent : public rodiv_memory_i {
  public:
    using layer_filter_cb = std::function<bool(int32_t il)>;

    struct mem_cell {
        int32_t pos            = -1;
        int32_t copy_src       = -1;  // cell whose live state this one takes at the next copy
        int32_t input_src      = -1;  // the copy source staged for the graph input
        int32_t tail           = -1;  // on cell s: the cell of sequence s
        int32_t rollback_avail = 0;   // valid snapshot blocks of this cell's state

        std::set<rodiv_seq_id> seq_id;

        bool has_seq_id(rodiv_seq_id id) const { return seq_id.find(id) != seq_id.end(); }
        bool is_empty() const { return seq_id.empty(); }
    };

    // A [first, end) run of cells or rows.
    using range_t = std::pair<uint32_t, uint32_t>;

    rodiv_memory_recurrent(const rodiv_model & model, bool no_alloc, dade_type type_r, dade_type type_s, bool offload,
                           uint32_t mem_size, uint32_t n_seq_max, uint32_t n_rs_seq, const layer_filter_cb & filter);
    ~rodiv_memory_recurrent() override = default;

    rodiv_memory_context_ptr init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    rodiv_memory_context_ptr init_full() override;
    rodiv_memory_context_ptr init_update(rodiv_context * lctx, bool optimize) override;

    bool get_can_shift() const override { return true; }

    void clear(bool data) override;

    bool seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) override;
    void seq_cp(rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst, rodiv_pos p0, rodiv_pos p1) override;
    void seq_keep(rodiv_seq_id seq_id) override;
    void seq_add(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, rodiv_pos shift) override;
    void seq_div(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, int d) override;

    rodiv_pos seq_pos_min(rodiv_seq_id seq_id) const override;
    rodiv_pos seq_pos_max(rodiv_seq_id seq_id) const override;

    std::map<dade_backend_buffer_type_t, size_t> memory_breakdown() const override;

    // flags: bit value 2 keeps the state in device memory (one cell run only).
    void state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags) const override;
    void state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags) override;

    // Trial placement of every micro-batch; the cells stay as they were.
    bool prepare(const std::vector<rodiv_ubatch> & ubatches);
    bool find_slot(const rodiv_ubatch & ubatch);
    void set_rs_idx(rodiv_seq_id seq_id, uint32_t idx);

    size_t total_size() const;
    size_t size_r_bytes() const;
    size_t size_s_bytes() const;
    size_t size_p_bytes() const;
    // No layer has state.
    bool is_empty() const { return bufs.entries.empty(); }

    void state_write_meta(rodiv_io_write_i & io, const std::vector<range_t> & cell_ranges, rodiv_seq_id seq_id) const;
    void state_write_data(rodiv_io_write_i & io, const std::vector<range_t> & row_ranges) const;
    bool state_read_meta(rodiv_io_read_i & io, uint32_t cell_count, rodiv_seq_id seq_id);
    bool state_read_data(rodiv_io_read_i & io, uint32_t cell_count);
    void state_clear(rodiv_seq_id seq_id, uint32_t head, uint32_t cell_count);

    // Public: graph building, the state format and the stage library read them.
    uint32_t head         = 0;
    uint32_t size         = 0;
    uint32_t used_cells   = 0;
    uint32_t n_rs_seq     = 0;
    std::vector<uint32_t> rs_idx;
    uint32_t active_cells = 0;
    int32_t  rs_z         = -1;

    std::vector<mem_cell> cells;

    std::vector<dade_tensor *> r_l;
    std::vector<dade_tensor *> s_l;
    std::vector<dade_tensor *> p_l;

    const rodiv_hparams & hparams;

    uint32_t n_seq_max = 1;

  private:
    void empty_cell(mem_cell & cell);

    rodiv_memory_bufs bufs;
};

// The per-batch context: micro-batches to place (batch form), all cells
// from 0 (whole-memory form, for graph reservation), or a status alone.
class rodiv_memory_recurrent_context_impl : public rodiv_memory_recurrent_context {
  public:
    explicit rodiv_memory_recurrent_context_impl(rodiv_memory_status status);
    explicit rodiv_memory_recurrent_context_impl(rodiv_memory_recurrent * mem);
    rodiv_memory_recurrent_context_impl(rodiv_memory_recurrent * mem, std::vector<rodiv_ubatch> ubatches);

    bool                 next() override;
    bool                 apply() override;
    const rodiv_ubatch & get_ubatch() const override;
    rodiv_memory_status  get_status() const override { return status; }

    uint32_t      get_n_rs() const override;
    uint32_t      get_head() const override;
    int32_t       get_rs_z() const override;
    uint32_t      get_size() const override;
    dade_tensor * get_r_l(int32_t il) const override;
    dade_tensor * get_s_l(int32_t il) const override;
    dade_tensor * get_p_l(int32_t il) const override;
    int32_t       s_copy(int i) const override;
    bool          states_in_place() const override;

  private:
    rodiv_memory_status       status = RODIV_MEMORY_STATUS_SUCCESS;
    rodiv_memory_recurrent *  mem    = nullptr;
    size_t                    i_next = 0;
    std::vector<rodiv_ubatch> ubatches;
    bool                      is_full = false;
};
