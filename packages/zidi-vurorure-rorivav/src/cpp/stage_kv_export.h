// The pieces of the key/value hand-over that tests reach one by one: the
// position map of a seat's cells, the resolution of a model layer to the
// cache's own numbering, and the host copy of one K or V tensor of one
// stream as packed half-precision rows.
#pragma once

#include "dudavo.h"

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

class rodiv_kv_cells;
class rodiv_kv_cache;
struct dade_tensor;

// Entry p: the cell that holds position p (0 <= p < s_ar) of sequence seq.
// False with "duplicate KV cell for one position" or "missing KV cell for
// an AR position" in error.
bool kv_position_map(const rodiv_kv_cells & cells, int32_t seq, int32_t s_ar, std::vector<int32_t> & map,
                     std::string & error);

// The cache's index of model layer `layer` of a stage that starts at
// layer_start: the layer itself when the cache holds it, else the layer
// counted from the stage's start when the cache numbers from 0; -1 when
// neither is held. has_layer answers whether the cache has K storage for
// an index.
int32_t resolve_kv_layer_with(const std::function<bool(int32_t)> & has_layer, int32_t layer, int32_t layer_start);
int32_t resolve_kv_layer(const rodiv_kv_cache & cache, int32_t layer, int32_t layer_start);

// The K (is_v false) or V tensor of a cache layer, null when the cache has
// none (a lookup that throws counts as none).
dade_tensor * kv_storage(const rodiv_kv_cache & cache, int32_t layer, bool is_v);

// Stream `stream` of a K or V tensor [1024, cells, streams] read to the
// host: 16-bit data as stored (row stride nb[1]), 32-bit data converted to
// packed half-precision rows (stride 2048). tight: rows follow each other
// without padding. False with the reason in `reason`.
struct host_kv_rows {
    std::vector<uint8_t>  host;
    std::vector<uint16_t> packed;
    const uint8_t *       data   = nullptr;
    uint64_t              stride = 0;
    bool                  tight  = false;
};
bool host_kv_f16(const dade_tensor * t, uint32_t stream, host_kv_rows & rows, std::string & reason);
