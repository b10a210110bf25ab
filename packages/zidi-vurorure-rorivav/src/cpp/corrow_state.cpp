// The seat state handlers: "state_save", "state_restore" and "state_drop"
// keep numbered snapshots of the selected seat inside the stage;
// "state_export" and "state_import" move the seat's portable image as a
// frame's payload.
//
// Sizes are 64-bit throughout; an image that cannot be held in memory is
// answered as the loop answers every failed allocation ("state_export: out
// of memory") and serving goes on. The export buffer is fresh anonymous
// memory in huge pages where the kernel gives them: the image is written
// once into it, with no zero fill before, and a multi-gigabyte image costs
// a few thousand faults rather than a million.

#include "corrow_host.h"
#include "corrow_json.h"
#include "dudavo.h"

#include <sys/mman.h>

#include <new>
#include <string>
#include <vector>

namespace {

class ExportBuffer {
  public:
    explicit ExportBuffer(uint64_t size) : size_((size_t) size) {
        if (size > (uint64_t) SIZE_MAX / 2) {
            throw std::bad_alloc();
        }
        void * p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            throw std::bad_alloc();
        }
        madvise(p, size_, MADV_HUGEPAGE); // advice only
        data_ = (uint8_t *) p;
    }
    ~ExportBuffer() { munmap(data_, size_); }
    ExportBuffer(const ExportBuffer &)             = delete;
    ExportBuffer & operator=(const ExportBuffer &) = delete;

    uint8_t * data() { return data_; }

  private:
    size_t    size_;
    uint8_t * data_ = nullptr;
};

} // namespace

bool handle_state_op(HostState & state, const std::string & json, const std::string & type) {
    if (!state.stage) {
        return reply_error(type + ": stage not initialized");
    }
    const int32_t slot  = json_i32(json, "slot", 0);
    const int32_t epoch = json_i32(json, "epoch", 1);
    int           st    = 0;
    const char *  done  = nullptr;
    if (type == "state_save") {
        st   = dudavo_state_save(state.stage, slot, (uint32_t) epoch);
        done = "{\"type\":\"state_saved\"}";
    } else if (type == "state_restore") {
        st   = dudavo_state_restore(state.stage, slot, (uint32_t) epoch);
        done = "{\"type\":\"state_restored\"}";
    } else {
        st   = dudavo_state_drop(state.stage, slot, (uint32_t) epoch);
        done = "{\"type\":\"state_dropped\"}";
    }
    if (st != 0) {
        return reply_status_error(type, st);
    }
    return write_frame(done, nullptr, 0);
}

bool handle_state_export(HostState & state, const std::string & json) {
    if (!state.stage) {
        return reply_error("state_export: stage not initialized");
    }
    const uint32_t epoch = (uint32_t) json_i32(json, "epoch", 1);
    uint64_t       size  = 0;
    int            st    = dudavo_state_export_size(state.stage, epoch, &size);
    if (st != 0) {
        return reply_status_error("state_export", st);
    }
    if (size == 0) {
        return reply_error("state_export: empty sequence state");
    }
    const uint64_t max_bytes = json_u64_string_or_num(json, "maxBytes", 0);
    if (max_bytes != 0 && max_bytes < size) {
        return reply_error("state_export: " + std::to_string(size) + " bytes is past the receiver's " +
                               std::to_string(max_bytes) + "-byte limit",
                           ",\"replyBytes\":" + std::to_string(size));
    }
    ExportBuffer buffer(size);
    uint64_t     written = 0;
    st               = dudavo_state_export(state.stage, buffer.data(), size, epoch, &written);
    if (st != 0) {
        return reply_status_error("state_export", st);
    }
    if (written != size) {
        return reply_error("state_export: wrote " + std::to_string(written) + " of " + std::to_string(size) +
                           " bytes");
    }
    return write_frame("{\"type\":\"state_exported\",\"bytes\":" + std::to_string(size) + "}", buffer.data(),
                       (size_t) size);
}

bool handle_state_import(HostState & state, const Frame & frame) {
    if (!state.stage) {
        return reply_error("state_import: stage not initialized");
    }
    const uint32_t epoch = (uint32_t) json_i32(frame.json, "epoch", 1);
    if (frame.payload.empty()) {
        return reply_error("state_import: portable sequence state cannot be empty");
    }
    const int st = dudavo_state_import(state.stage, frame.payload.data(), frame.payload.size(), epoch);
    if (st != 0) {
        return reply_status_error("state_import", st);
    }
    return write_frame("{\"type\":\"state_imported\"}", nullptr, 0);
}
