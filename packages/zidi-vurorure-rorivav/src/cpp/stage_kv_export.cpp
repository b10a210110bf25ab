// The key/value hand-over: a seat's keys and values for its first s_ar
// positions, layer by layer, as half-precision rows in the layout a
// velocity network takes as its prefix (per layer all key rows, then all
// value rows, 2048 bytes a row).
//
// The cache keeps one cell array and one slice of every K and V tensor
// per stream; a seat reads the stream its sequence lives in, so a stage
// with several seats hands over the selected seat's rows, not seat 0's.
#include "stage_kv_export.h"

#include "dade-backend.h"
#include "dade.h"
#include "rodiv-context.h"
#include "rodiv-kv-cache.h"
#include "rodiv.h"
#include "stage_context.h"
#include "stage_internal.h"

#include <string.h>

#include <exception>

namespace {

// A row is 1024 values of two bytes each, which gives the 2048 of the constant below, so the two
// must change together. The tensor width check, the half-precision conversion and every output
// offset rest on them.
constexpr int64_t  kKvRowValues = 1024;  // 8 key/value heads x 128
constexpr uint64_t kKvRowBytes  = 2048;

} // namespace

// Works on bare pointers and strides, so it needs no cache or stage. Returns 0 when done, 1 for
// bad arguments, 2 for a stride shorter than a row and 3 for a cell index outside the tensor.
// Cells are checked as they are reached, so after a 3 the rows of earlier positions are already in
// out.
extern "C" int doz2_ar_kv_export_layer_f16(const void * k, uint64_t k_stride, const void * v, uint64_t v_stride,
                                           int v_trans, int32_t n_cells, const int32_t * cells, int32_t S, void * out,
                                           uint64_t out_size) {
    if (n_cells < 0 || S < 0) {
        return 1;
    }
    // The size must match exactly, not merely suffice: S = 3 takes 3 * 2 * 2048 = 12288 bytes.
    if (out_size != (uint64_t) S * 2 * kKvRowBytes) {
        return 1;
    }
    // Comes before the pointer check, so an empty export may pass null buffers.
    if (S == 0) {
        return 0;
    }
    if (!k || !v || !out) {
        return 1;
    }
    // v_stride is ignored for transposed values, whose offsets follow from n_cells instead.
    if (k_stride < kKvRowBytes || (!v_trans && v_stride < kKvRowBytes)) {
        return 2;
    }
    if (v_trans && n_cells < 1) {
        return 1;
    }
    const uint8_t *  kb   = (const uint8_t *) k;
    const uint8_t *  vb   = (const uint8_t *) v;
    uint8_t *        ob   = (uint8_t *) out;
    // Value rows start after all S key rows, at byte 6144 when S = 3.
    uint8_t *        vout = ob + (uint64_t) S * kKvRowBytes;
    const uint16_t * vt   = (const uint16_t *) v;
    for (int32_t p = 0; p < S; ++p) {
        // Without a cell list, position p is read from cell p.
        const int32_t c = cells ? cells[p] : p;
        if (c < 0 || c >= n_cells) {
            return 3;
        }
        memcpy(ob + (uint64_t) p * kKvRowBytes, kb + (uint64_t) c * k_stride, kKvRowBytes);
        uint8_t * dst = vout + (uint64_t) p * kKvRowBytes;
        if (!v_trans) {
            memcpy(dst, vb + (uint64_t) c * v_stride, kKvRowBytes);
        } else if (n_cells == 1) {
            // With a single cell the transposed and plain layouts coincide, so one copy replaces
            // the gather.
            memcpy(dst, vt, kKvRowBytes);
        } else {
            uint16_t * d16 = (uint16_t *) dst;
            for (int64_t d = 0; d < kKvRowValues; ++d) {
                // Transposed storage keeps value d of all cells side by side. With 4 cells, cell 2
                // is gathered from indexes 2, 6, 10 and so on, which holds only if there is no
                // padding between the runs.
                d16[d] = vt[d * n_cells + c];
            }
        }
    }
    return 0;
}

// One pass over the cells fills the map and a second looks for holes. With s_ar = 3 and cells at
// positions 1, 0, 5, 2 the map becomes 1, 0, 3. s_ar must not be negative, since it becomes the
// vector's size; on false the map is left partly filled.
bool kv_position_map(const rodiv_kv_cells & cells, int32_t seq, int32_t s_ar, std::vector<int32_t> & map,
                     std::string & error) {
    map.assign((size_t) s_ar, -1);
    for (uint32_t c = 0; c < cells.size(); ++c) {
        const rodiv_pos p = cells.pos_get(c);
        // Positions from s_ar on are skipped rather than refused, so a seat may hold more than the
        // prefix being exported.
        if (p < 0 || p >= s_ar || !cells.seq_has(c, seq)) {
            continue;
        }
        if (map[(size_t) p] != -1) {
            error = "duplicate KV cell for one position";
            return false;
        }
        map[(size_t) p] = (int32_t) c;
    }
    for (int32_t p = 0; p < s_ar; ++p) {
        if (map[(size_t) p] == -1) {
            error = "missing KV cell for an AR position";
            return false;
        }
    }
    return true;
}

// In a stage that starts at 20, layer 23 is looked up as 23 first and then as 3. When the stage
// starts at 0 both numbers are the same, so the second lookup is skipped.
int32_t resolve_kv_layer_with(const std::function<bool(int32_t)> & has_layer, int32_t layer, int32_t layer_start) {
    if (has_layer(layer)) {
        return layer;
    }
    const int32_t local = layer - layer_start;
    if (layer_start != 0 && local >= 0 && has_layer(local)) {
        return local;
    }
    return -1;
}

dade_tensor * kv_storage(const rodiv_kv_cache & cache, int32_t layer, bool is_v) {
    try {
        return is_v ? cache.get_v_storage(layer) : cache.get_k_storage(layer);
    } catch (const std::exception &) {
        return nullptr;
    }
}

// Only K is probed here, so the caller still has to check V for the index it gets.
int32_t resolve_kv_layer(const rodiv_kv_cache & cache, int32_t layer, int32_t layer_start) {
    return resolve_kv_layer_with([&](int32_t il) { return kv_storage(cache, il, false) != nullptr; }, layer,
                                 layer_start);
}

// rows.data points into rows.host or rows.packed, so it holds only until the same rows object is
// filled again or destroyed.
bool host_kv_f16(const dade_tensor * t, uint32_t stream, host_kv_rows & rows, std::string & reason) {
    if (!t->buffer || !t->data) {
        reason = "KV tensor not allocated";
        return false;
    }
    if (t->ne[0] != kKvRowValues) {
        reason = "KV ne[0] is not 8*128";
        return false;
    }
    if (t->type != DADE_TYPE_F32 && t->type != DADE_TYPE_F16) {
        reason = "quantized KV cannot be exported as the F16 handoff";
        return false;
    }
    const size_t elem = t->type == DADE_TYPE_F32 ? 4 : 2;
    // The copy and the conversion both treat a row as adjacent elements, which this guarantees.
    if (t->nb[0] != elem) {
        reason = "KV element stride is not the type size";
        return false;
    }
    if ((int64_t) stream >= t->ne[2]) {
        reason = "KV stream " + std::to_string(stream) + " is not in the tensor";
        return false;
    }
    // one stream's slice: the cells of the seat's sequence and no other's
    const size_t slice = t->ne[2] > 1 ? t->nb[2] : dade_nbytes(t);
    rows.host.resize(slice);
    dade_backend_tensor_get(t, rows.host.data(), (size_t) stream * t->nb[2], slice);
    rows.tight = t->nb[1] == (size_t) t->ne[0] * t->nb[0];
    if (t->type == DADE_TYPE_F16) {
        rows.data   = rows.host.data();
        rows.stride = t->nb[1];
        return true;
    }
    const int64_t n_rows = t->ne[1];
    rows.packed.resize((size_t) (n_rows * kKvRowValues));
    for (int64_t r = 0; r < n_rows; ++r) {
        // Source rows are found by nb[1] and written back to back, so any padding is dropped here,
        // which is why tight becomes true below.
        const float * src = (const float *) (rows.host.data() + (size_t) r * t->nb[1]);
        uint16_t *    dst = rows.packed.data() + r * kKvRowValues;
        for (int64_t i = 0; i < kKvRowValues; ++i) {
            dst[i] = dade_fp32_to_fp16(src[i]);
        }
    }
    rows.data   = (const uint8_t *) rows.packed.data();
    rows.stride = kKvRowBytes;
    rows.tight  = true;
    return true;
}

// Arguments and sizes are checked first, then the seat's position map is built once and used for
// every layer. out_written stays 0 until all layers are copied, so a failure midway can leave
// bytes in out that are not counted.
extern "C" int dudavo_export_kv_f16(dudavo_context * stage, int32_t s_ar, int32_t layer_begin, int32_t layer_end,
                                    uint32_t epoch, void * out, uint64_t out_capacity, uint64_t * out_written) {
    const int st = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if (!out_written) {
        set_error("export_kv_f16: out_written is required");
        return DUDAVO_ERR_INVALID;
    }
    *out_written = 0;
    if (s_ar < 0 || layer_begin < 0 || layer_end < layer_begin) {
        set_error("export_kv_f16: bad s_ar or layer range");
        return DUDAVO_ERR_INVALID;
    }
    if (layer_begin < stage->layer_start || layer_end > stage->layer_end) {
        set_error("export_kv_f16: layer range is outside this stage");
        return DUDAVO_ERR_RANGE;
    }
    // One layer takes 4096 bytes a position: 100 positions make 409600 bytes, and four layers
    // 1638400.
    const uint64_t block = (uint64_t) s_ar * 2 * kKvRowBytes;
    const uint64_t total = block * (uint64_t) (layer_end - layer_begin);
    if (!out && total > 0) {
        set_error("export_kv_f16: out is required");
        return DUDAVO_ERR_INVALID;
    }
    if (total > out_capacity) {
        set_error("export_kv_f16: out buffer smaller than 4096 * S_ar * n_layers");
        return DUDAVO_ERR_RANGE;
    }
    if (total == 0) {
        return DUDAVO_OK;
    }
    // The cast also gives null when the context has no memory at all.
    const rodiv_kv_cache * cache = dynamic_cast<const rodiv_kv_cache *>(rodiv_get_memory(stage->ctx));
    if (!cache) {
        set_error("export_kv_f16: context memory is not a rodiv KV cache");
        return DUDAVO_ERR_FAILED;
    }
    const int32_t  seq    = stage->seat_index;
    const uint32_t stream = cache->get_stream(seq);
    const rodiv_kv_cells & cells = cache->get_cells(seq);

    std::vector<int32_t> map;
    std::string          why;
    if (!kv_position_map(cells, seq, s_ar, map, why)) {
        set_error("export_kv_f16: " + why);
        return DUDAVO_ERR_FAILED;
    }
    const bool   v_trans = cache->get_v_trans();
    // Declared outside the loop so that the host buffers are reused from layer to layer.
    host_kv_rows krows, vrows;
    for (int32_t L = layer_begin; L < layer_end; ++L) {
        const int32_t i = resolve_kv_layer(*cache, L, stage->layer_start);
        if (i < 0) {
            set_error("export_kv_f16: layer is not in the KV cache");
            return DUDAVO_ERR_FAILED;
        }
        const dade_tensor * K = kv_storage(*cache, i, false);
        const dade_tensor * V = kv_storage(*cache, i, true);
        if (!K || !V) {
            set_error("export_kv_f16: missing K or V storage");
            return DUDAVO_ERR_FAILED;
        }
        // The map's entries index the cell array, so they name the right tensor rows only when
        // ne[1] equals the number of cells.
        if (K->ne[2] != (int64_t) cache->get_n_stream() || V->ne[2] != K->ne[2] || K->ne[1] != V->ne[1] ||
            K->ne[1] != (int64_t) cells.size()) {
            set_error("export_kv_f16: K/V cell geometry mismatch");
            return DUDAVO_ERR_RANGE;
        }
        if (!host_kv_f16(K, stream, krows, why) || !host_kv_f16(V, stream, vrows, why)) {
            set_error("export_kv_f16: " + why);
            return DUDAVO_ERR_FAILED;
        }
        if (v_trans && !vrows.tight) {
            set_error("export_kv_f16: transposed V is padded; handoff needs a tight cell");
            return DUDAVO_ERR_FAILED;
        }
        // Blocks count from layer_begin, not from the stage's start: with layer_begin 4, layer 6
        // lands two blocks in.
        uint8_t * dst = (uint8_t *) out + (uint64_t) (L - layer_begin) * block;
        const int rc  = doz2_ar_kv_export_layer_f16(krows.data, krows.stride, vrows.data, vrows.stride, v_trans ? 1 : 0,
                                                    (int32_t) K->ne[1], map.data(), s_ar, dst, block);
        if (rc != 0) {
            set_error("export_kv_f16: cell layout rejected");
            return rc == 2 ? DUDAVO_ERR_RANGE : DUDAVO_ERR_FAILED;
        }
    }
    *out_written = total;
    set_error("");
    return DUDAVO_OK;
}
