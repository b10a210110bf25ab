// The DeepSeek V4 memory's compressor windows and the plans that drive them.
//
// A compressor state keeps, per sequence stream, the rows of the window
// that has not yet become a compressed row, plus n_rs_seq snapshots of that
// window so a rejected draft can be rolled back. Along dimension 2 of each
// tensor, slice s + r x n_stream is stream s in rollback slot r (slot 0 is
// the live window).
//
// A compression plan tells the graph, for one micro-batch, which state and
// token rows every new compressed row is built from and where it goes; the
// graph only executes the index lists.
#pragma once

#include "rodiv-kv-cache.h"
#include "rodiv-memory-ext.h"
#include "rodiv-memory.h"

#include <stdint.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

struct rodiv_model;
struct rodiv_ubatch;

class rodiv_dsv4_comp_state {
  public:
    using layer_filter_cb = std::function<bool(int32_t il)>;

    rodiv_dsv4_comp_state(const rodiv_model & model, bool no_alloc, bool offload, bool unified, uint32_t n_seq_max,
                          uint32_t ratio, uint32_t state_size, uint32_t width, uint32_t n_rs_seq, const char * name,
                          const layer_filter_cb & filter);

    // Zeroes every slot of stream seq_id (every stream for a negative id); nothing without data.
    void clear(rodiv_seq_id seq_id, bool data);
    // Zeroes the destination now and queues the live-window copy for the next update.
    void seq_cp(rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst);
    // Copies the live window of each listed source stream over its destination.
    void apply_copies(const stream_copy_info & info) const;

    uint32_t get_ratio() const { return ratio; }
    bool     is_overlap() const { return state_size == 2 * ratio; }
    uint32_t get_state_size() const { return state_size; }
    uint32_t get_width() const { return width; }
    uint32_t get_n_stream() const { return n_stream; }
    uint32_t get_n_rs_seq() const { return n_rs_seq; }
    uint32_t get_n_rows() const { return n_stream * state_size; }
    size_t   total_size() const;
    std::map<dade_backend_buffer_type_t, size_t> memory_breakdown() const { return bufs.memory_breakdown(); }

    // Every slot of every stream: [width, n_stream x state_size x (n_rs_seq + 1)].
    dade_tensor * get_kv_all(dade_context * ctx, int32_t il) const;
    dade_tensor * get_score_all(dade_context * ctx, int32_t il) const;
    // The live windows of all streams: the first n_stream x state_size rows.
    dade_tensor * get_kv(dade_context * ctx, int32_t il) const;
    dade_tensor * get_score(dade_context * ctx, int32_t il) const;
    dade_tensor * cpy_kv(dade_context * ctx, dade_tensor * rows, dade_tensor * idxs, int32_t il) const;
    dade_tensor * cpy_score(dade_context * ctx, dade_tensor * rows, dade_tensor * idxs, int32_t il) const;

    struct layer {
        int32_t                    il    = -1;
        dade_tensor *              kv    = nullptr;
        dade_tensor *              score = nullptr;
        std::vector<dade_tensor *> kv_stream;
        std::vector<dade_tensor *> score_stream;
    };
    const std::vector<layer> & get_layers() const { return layers; }

    // Pending stream copies, taken over by the owning memory's update context.
    stream_copy_info copies;

  private:
    const layer & at(int32_t il) const { return layers.at(map_layer_ids.at(il)); }
    dade_tensor * view_rows(dade_context * ctx, dade_tensor * t, int64_t n_rows) const;

    uint32_t ratio;
    uint32_t state_size;
    uint32_t width;
    uint32_t n_stream;
    uint32_t n_rs_seq;

    std::vector<layer>                   layers;
    std::unordered_map<int32_t, int32_t> map_layer_ids;
    rodiv_memory_bufs                    bufs;
};

// Zeroes slice `stream` of a contiguous 3-D tensor through its backend.
void dsv4_clear_slice(dade_tensor * tensor, uint32_t stream);

using dsv4_comp_plan = rodiv_kv_cache_dsv4_context::comp_plan;

// One plan per micro-batch; throws on a micro-batch the compressed caches
// cannot serve. rs_idx (per sequence: 0, or the snapshot to resume from)
// is read, not changed.
std::vector<dsv4_comp_plan> dsv4_build_comp_plans(const std::vector<rodiv_ubatch> & ubatches, uint32_t ratio,
                                                  bool overlap, bool per_seq_fill, uint32_t state_size,
                                                  uint32_t kv_size, uint32_t n_stream, uint32_t n_rs_seq,
                                                  const std::vector<uint32_t> & rs_idx);

// The largest plan a micro-batch of this shape can need: lengths only, every entry 0.
dsv4_comp_plan dsv4_build_reserve_comp_plan(const rodiv_ubatch & ubatch, uint32_t ratio, bool overlap,
                                            uint32_t state_size, int64_t n_kv, uint32_t n_stream, uint32_t n_rs_seq);

// Whether plans are logged ("RODIV_DSV4_COMPRESS_DEBUG" > 0), read once per process.
bool dsv4_compress_debug();
