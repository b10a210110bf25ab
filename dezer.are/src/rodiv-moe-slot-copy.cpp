// Installing experts: each copy item names one expert tensor slice and its
// destination. Host destinations are read in place by the read pool; a
// destination a device stage serves goes through the stage's pinned arena,
// one half being read while the device copies from the other; anything else
// is read into a staging buffer and written with a blocking set.
#include "rodiv-moe-slot-impl.h"

#include "rodiv-impl.h"

#include <string.h>

#include <stdexcept>

namespace {

// A one-dimensional byte view at an address of a buffer: both ends of a copy
// get the same layout, so the library's layout check passes.
dade_tensor byte_view(dade_backend_buffer_t buffer, void * data, uint64_t nbytes) {
    // Elements are one byte wide, so ne[0] is the byte count and the strides of the three unit
    // dimensions are that same count. The descriptor owns nothing: the bytes stay with the buffer
    // behind the pointer.
    dade_tensor t = {};
    t.type        = DADE_TYPE_I8;
    t.buffer      = buffer;
    t.data        = data;
    t.ne[0]       = int64_t(nbytes);
    t.ne[1] = t.ne[2] = t.ne[3] = 1;
    t.nb[0]                     = 1;
    t.nb[1] = t.nb[2] = t.nb[3] = size_t(nbytes);
    return t;
}

} // namespace

// Slots and experts lie along the third dimension. A span at offset 4096 with stride 1000 puts
// expert 3 at file offset 4096 + 3 * 1000 = 7096, while slot 2 of a destination whose nb[2] is
// 1024 starts at byte 2048. The item keeps a pointer to the binding, so the binding must outlive
// it.
rodiv_moe_slot_runtime::impl::copy_item rodiv_moe_slot_runtime::impl::item_for(const binding & b, dade_tensor * dst,
                                                                               int32_t expert, int32_t slot) {
    if (!dst) {
        throw std::runtime_error(format("MoE copy item for '%s' expert %d has no destination", b.span->name.c_str(), expert));
    }
    copy_item it;
    it.bind        = &b;
    it.dst         = dst;
    it.expert      = expert;
    it.slot        = slot;
    it.nbytes      = b.span->expert_bytes;
    it.file_offset = b.span->offs + uint64_t(expert) * b.span->expert_stride;
    it.dst_offset  = uint64_t(slot) * uint64_t(dst->nb[2]);
    return it;
}

// Sorts the items by route first and copies afterwards, so a refused item throws before any byte
// has moved. Each route finishes its work before the next one starts, and device copies are
// synchronized before the return.
int64_t rodiv_moe_slot_runtime::impl::copy_items(const std::vector<copy_item> & items, int64_t & read_ns_acc,
                                                 int64_t & upload_ns_acc, int64_t & sync_ns_acc, int64_t & syncs_acc) {
    std::vector<std::vector<copy_item>> per_stage(stages.size());
    std::vector<copy_item>              host, unpinned;
    int64_t                             total = 0;
    for (const copy_item & it : items) {
        // Tested ahead of the destination, so an empty item is dropped even when its destination
        // is null.
        if (it.nbytes == 0) {
            continue;
        }
        total += int64_t(it.nbytes);
        if (!it.dst) {
            // item_for never builds one; refuse rather than write through null
            throw std::runtime_error(format("MoE copy item for expert %d has no destination", it.expert));
        }
        if (moe_tensor_is_host(it.dst)) {
            host.push_back(it);
            continue;
        }
        bool placed = false;
        if (it.dst->buffer) {
            dade_backend_buffer_type_t buft = dade_backend_buffer_get_type(it.dst->buffer);
            for (size_t s = 0; s < stages.size(); ++s) {
                // The first stage that supports the buffer type takes the item, and the break
                // keeps a second one from copying it again.
                if (dade_backend_supports_buft(stages[s].backend, buft)) {
                    per_stage[s].push_back(it);
                    placed = true;
                    break;
                }
            }
        }
        if (!placed) {
            unpinned.push_back(it);
        }
    }
    if (!host.empty()) {
        read_host(host, read_ns_acc);
    }
    for (const copy_item & it : unpinned) {
        install_unpinned(it, read_ns_acc, upload_ns_acc);
    }
    for (size_t s = 0; s < stages.size(); ++s) {
        if (!per_stage[s].empty()) {
            copy_device(stages[s], per_stage[s], read_ns_acc, upload_ns_acc, sync_ns_acc, syncs_acc);
        }
    }
    return total;
}

void rodiv_moe_slot_runtime::impl::read_host(const std::vector<copy_item> & items, int64_t & read_ns_acc) {
    std::vector<read_req> list;
    list.reserve(items.size());
    for (const copy_item & it : items) {
        list.push_back({ &it.bind->span->path, it.file_offset, static_cast<uint8_t *>(it.dst->data) + it.dst_offset,
                         it.nbytes });
    }
    // Elapsed time of the whole list, not the sum over the reading threads.
    const int64_t t0 = moe_now_ns();
    pool->read_all(list);
    read_ns_acc += moe_now_ns() - t0;
}

int64_t rodiv_moe_slot_runtime::impl::install_unpinned(const copy_item & it, int64_t & read_ns_acc,
                                                       int64_t & upload_ns_acc) {
    const int64_t t0 = moe_now_ns();
    // The buffer only grows here and is reused by later items. Bytes left beyond this item's size
    // do no harm, since the read and the set both take it.nbytes.
    if (staging.size() < it.nbytes) {
        staging.resize(it.nbytes);
    }
    files.read(it.bind->span->path, it.file_offset, staging.data(), it.nbytes);
    const int64_t t1 = moe_now_ns();
    read_ns_acc += t1 - t0;
    dade_backend_tensor_set(it.dst, staging.data(), it.dst_offset, it.nbytes);
    upload_ns_acc += moe_now_ns() - t1;
    return int64_t(it.nbytes);
}

// Packs the batch into half h with the same rounding copy_device used to size it, so the two must
// change together. With an alignment of 64, items of 100 and 50 bytes land at offsets 0 and 128.
void rodiv_moe_slot_runtime::impl::read_arena(device_stage & stage, int h, const std::vector<const copy_item *> & batch,
                                              std::vector<uint64_t> & offsets) {
    offsets.resize(batch.size());
    std::vector<read_req> list;
    list.reserve(batch.size());
    uint64_t pos = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
        const uint64_t o = moe_align_up(pos, stage.align);
        offsets[i]       = o;
        pos              = o + batch[i]->nbytes;
        list.push_back({ &batch[i]->bind->span->path, batch[i]->file_offset, stage.bases[h] + o, batch[i]->nbytes });
    }
    pool->read_all(list);
}

void rodiv_moe_slot_runtime::impl::copy_device(device_stage & stage, const std::vector<copy_item> & items,
                                               int64_t & read_ns_acc, int64_t & upload_ns_acc, int64_t & sync_ns_acc,
                                               int64_t & syncs_acc) {
    size_t  e         = 0;
    int     h         = 0;
    bool    in_flight = false;
    int64_t issued_at = 0;

    // Upload time runs from the issue to the end of the wait, so it overlaps the next batch's
    // read. Copies issued at 0, a read lasting until 8 and a wait until 10 add 10 to upload, 8 to
    // read and 2 to sync.
    auto sync = [&] {
        const int64_t t0 = moe_now_ns();
        dade_backend_synchronize(stage.backend);
        const int64_t t1 = moe_now_ns();
        sync_ns_acc += t1 - t0;
        syncs_acc += 1;
        upload_ns_acc += t1 - issued_at;
    };

    std::vector<const copy_item *> batch;
    std::vector<uint64_t>          offsets;
    while (e < items.size()) {
        batch.clear();
        uint64_t a = 0;
        for (size_t j = e; j < items.size(); ++j) {
            // With a half of 200 bytes and an alignment of 64, items of 100 and 50 bytes end at
            // 178; a third of 10 would start at 192 and end at 202, so it opens the next batch.
            a = moe_align_up(a, stage.align) + items[j].nbytes;
            if (a > stage.half_bytes) {
                // An item too large for an empty half would leave the batch empty and e unchanged,
                // and the outer loop would never end.
                if (j == e) {
                    DADE_ABORT("MoE expert tensor of %llu bytes exceeds the %llu-byte pinned arena",
                               (unsigned long long) items[j].nbytes, (unsigned long long) stage.half_bytes);
                }
                break;
            }
            batch.push_back(&items[j]);
        }
        const int64_t t0 = moe_now_ns();
        // Reading before the wait is what gains the overlap: at most one batch is in flight here,
        // and it uses the other half.
        read_arena(stage, h, batch, offsets);
        read_ns_acc += moe_now_ns() - t0;
        if (in_flight) {
            sync();  // the previous batch read from the other half
        }
        issued_at = moe_now_ns();
        for (size_t i = 0; i < batch.size(); ++i) {
            const copy_item & it  = *batch[i];
            dade_tensor       src = byte_view(stage.buffers[h], stage.bases[h] + offsets[i], it.nbytes);
            dade_tensor       dst = byte_view(it.dst->buffer, static_cast<uint8_t *>(it.dst->data) + it.dst_offset, it.nbytes);
            dst.view_offs         = it.dst->view_offs;
            dade_backend_tensor_copy_async(stage.backend, stage.backend, &src, &dst);
        }
        in_flight = true;
        e += batch.size();
        h = 1 - h;
    }
    // Waits for the last batch, so both halves are idle when the next call starts again at half 0.
    if (in_flight) {
        sync();
    }
}
