// A stage's declared shape and the weight size of a whole component.
//
// The weight file alone cannot say which part of a model a stage is (a
// shard of blocks 9..17 of 36 looks like a smaller model), so "load_stage"
// declares it, and the reader refuses declarations that describe no part
// of any model before an adapter sees them.

#include "dv_stage_records.h"

#include "dv_protocol.h"

#include "core/util.h"

namespace zedudud {

// Frees the buffer before the context, skipping either if null, then assigns a fresh slot over
// this one so the freed pointers do not stay in it.
void DeviceHopSlot::release() {
    if (buffer) {
        dade_backend_buffer_free(buffer);
    }
    if (ctx) {
        dade_free(ctx);
    }
    *this = DeviceHopSlot{};
}

bool StageShape::owns_group(const std::string & group) const {
    for (const std::string & o : owns) {
        if (o == group) {
            return true;
        }
    }
    return false;
}

// Null means the list was not declared. The pointer refers into the ranges vector, so adding
// another range can invalidate it.
const BlockRange * StageShape::range(const std::string & list) const {
    for (const BlockRange & r : ranges) {
        if (r.list == list) {
            return &r;
        }
    }
    return nullptr;
}

// Fills shape as it goes and does not roll back: after a false return, entries parsed earlier are
// still in it and error says what stopped the parse.
bool parse_stage_shape(const std::string & json, StageShape & shape, std::string & error) {
    for (const std::string & obj : dvproto::json_object_array(json, "ranges")) {
        BlockRange r;
        r.list = dvproto::json_string(obj, "list", "");
        if (r.list.empty()) {
            error = "a range declares no list name";
            return false;
        }
        if (shape.range(r.list)) {
            error = "list '" + r.list + "' is declared twice";
            return false;
        }
        // The -1 defaults make a missing field fail the checks below instead of passing as block
        // 0.
        r.begin = dvproto::json_i32(obj, "begin", -1);
        r.end   = dvproto::json_i32(obj, "end", -1);
        r.total = dvproto::json_i32(obj, "total", -1);
        if (r.total < 1) {
            error = "range '" + r.list +
                    "' declares no total; a shard holding blocks 9..17 of 36 that reported 18 would build 0..8 and "
                    "hold weights for none of them";
            return false;
        }
        // The end is exclusive: blocks 9..17 of 36 are sent as begin 9, end 18. An end equal to
        // total is allowed, and so is begin equal to end, which declares an empty range.
        if (r.begin < 0 || r.end < r.begin || r.end > r.total) {
            error = "range '" + r.list + "' is [" + std::to_string(r.begin) + "," + std::to_string(r.end) + ") of " +
                    std::to_string(r.total) + ", which is not a range within the model";
            return false;
        }
        shape.ranges.push_back(std::move(r));
    }
    shape.owns = dvproto::json_string_array(json, "owns");
    for (const std::string & obj : dvproto::json_object_array(json, "dims")) {
        const std::string name = dvproto::json_string(obj, "name", "");
        if (name.empty()) {
            error = "a dim declares no name";
            return false;
        }
        if (shape.dims.count(name)) {
            error = "dim '" + name + "' is declared twice";
            return false;
        }
        // A dim without a value is stored as 0 and is not refused here.
        shape.dims[name] = dvproto::json_i64(obj, "value", 0);
    }
    return true;
}

uint64_t whole_component_bytes(const TensorStorageMap & stored, const std::string & prefix) {
    uint64_t sum = 0;
    for (const auto & kv : stored) {
        if (!starts_with(kv.first, prefix)) {
            continue;
        }
        const TensorStorage & ts = kv.second;
        uint64_t              n  = 1;
        for (int i = 0; i < 5; ++i) {
            n *= (uint64_t) ts.ne[i];
        }
        // For block types the type size covers a whole block of elements, so the multiplication
        // must come before the division. With 18 bytes per 32 elements, 4096 elements take 4096 *
        // 18 / 32 = 2304 bytes; 18 / 32 first would give 0.
        sum += n * (uint64_t) dade_type_size(ts.type) / (uint64_t) dade_blck_size(ts.type);
    }
    return sum;
}

}  // namespace zedudud
