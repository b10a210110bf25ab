// The meta buffer: one buffer per device, and the translation of byte ranges
// of whole tensors into byte ranges of their per-device tensors. Writes
// scatter host data over the devices, reads gather it back.

#include "dade-backend-meta-impl.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

// Presents several device buffers as one buffer and turns requests on a whole tensor into requests
// on the tensors the devices hold. Set, get and memset each fill an xfer_args and hand it to
// meta_transfer, which looks up how the tensor is split and picks a path: slices along one axis,
// repeated segments, full copies or partial values. Usage, clear and reset go straight to the
// device buffers. Placing a tensor records it in one of three containers in the buffer context,
// two of which take turns as graphs change. The context also keeps a set of reduced tensors, from
// which placement and writes remove entries.
static void dade_backend_meta_buffer_free_buffer(dade_backend_buffer_t buffer);

// The address of the free function serves as the type tag, so a buffer counts as meta only if its
// interface table holds this very function. NULL gives false, so callers need no check of their
// own.
bool dade_backend_buffer_is_meta(dade_backend_buffer_t buffer) {
    return buffer != NULL && buffer->iface.free_buffer == dade_backend_meta_buffer_free_buffer;
}

void dade_backend_meta_buffer_set_usage(dade_backend_buffer_t buffer, enum dade_backend_buffer_usage usage) {
    DADE_ASSERT(dade_backend_buffer_is_meta(buffer));
    dade_backend_meta_buffer_context * ctx = dade_backend_meta_buffer_ctx(buffer);
    for (dade_backend_buffer_t b : ctx->bufs) {
        if (b != NULL) {
            dade_backend_buffer_set_usage(b, usage);
        }
    }
}

static void dade_backend_meta_buffer_free_buffer(dade_backend_buffer_t buffer) {
    DADE_ASSERT(dade_backend_buffer_is_meta(buffer));
    dade_backend_meta_buffer_context * ctx = dade_backend_meta_buffer_ctx(buffer);
    if (ctx == NULL) {
        return;
    }
    ctx->split_state_cache.clear();
    // The context owns the device buffers, so they are released here, last device first, before
    // the context that lists them is deleted.
    for (auto it = ctx->bufs.rbegin(); it != ctx->bufs.rend(); ++it) {
        dade_backend_buffer_free(*it);
    }
    ctx->bufs.clear();
    for (int c = 2; c >= 0; c--) {
        ctx->containers[c] = dade_backend_meta_simple_tensor_container();
    }
    delete ctx;
}

static void * dade_backend_meta_buffer_get_base(dade_backend_buffer_t buffer) {
    DADE_UNUSED(buffer);
    // The base is a constant shared by all meta buffers, not memory to read or write; the bytes
    // sit in the device buffers.
    return (void *) DADE_BACKEND_META_BUFFER_BASE;
}

static enum dade_status dade_backend_meta_buffer_init_tensor(dade_backend_buffer_t buffer, struct dade_tensor * tensor) {
    DADE_ASSERT(dade_backend_buffer_is_meta(buffer));
    dade_backend_meta_buffer_context * ctx = dade_backend_meta_buffer_ctx(buffer);
    // Placing a tensor makes the container chosen by the last flip the current one. The next flip
    // then selects and empties the other one, so tensors placed now are still there after it.
    ctx->current_container = ctx->next_container;
    // A tensor placed anew has not been summed yet, so a mark left from an earlier use of the same
    // address must go.
    ctx->reduced.erase(tensor);
    // A tensor already known to container 0 is set up again there; others go to container 1 or 2,
    // following next_container. With next_container at 1, a new tensor lands in containers[2].
    dade_backend_meta_simple_tensor_container & c = ctx->containers[0].tensors.count(tensor) > 0
                                                        ? ctx->containers[0]
                                                        : ctx->containers[1 + ctx->next_container];
    dade_backend_meta_buffer_init_tensor_impl(c, tensor);
    return DADE_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Transfers
// ---------------------------------------------------------------------------

namespace {

enum class xfer { set, get, memset };

// One transfer request. Only the field that matches kind is read; the callers leave the others
// NULL or 0.
struct xfer_args {
    xfer         kind;
    const void * src;   // set
    void *       dst;   // get
    uint8_t      value; // memset
};

}  // namespace

static struct dade_tensor * simple_of(const struct dade_tensor * tensor, size_t j) {
    return dade_backend_meta_buffer_simple_tensor(tensor, j);
}

// Handles a plain split along one axis. The whole tensor is seen as chunks of nb[axis + 1] bytes,
// and each chunk is the devices' slices side by side. Example: F32 rows of 8 values split 5 and 3
// along axis 0 give 32-byte chunks with slices of 20 and 12 bytes. Offset 64 and size 96 mean
// chunks 2 to 4: device 0 starts at its byte 40 and host byte 0, device 1 at its byte 24 and host
// byte 20, each with 3 chunks.
static void xfer_simple_dim(const struct dade_tensor * tensor, size_t n_bufs, int axis, const xfer_args & a,
                            size_t offset, size_t size) {
    const size_t chunk_size_full = tensor->nb[axis + 1];
    // Only whole chunks can be mapped: a range that began inside a chunk would need a different
    // start on each device.
    DADE_ASSERT(offset % chunk_size_full == 0);
    DADE_ASSERT(size % chunk_size_full == 0);
    const size_t i_start  = offset / chunk_size_full;
    const size_t i_stop   = (offset + size) / chunk_size_full;
    const size_t n_chunks = i_stop - i_start;

    size_t offset_j = 0;
    for (size_t j = 0; j < n_bufs; j++) {
        struct dade_tensor * simple = simple_of(tensor, j);
        const size_t chunk_size_j = simple->nb[axis + 1];
        // A device with an empty slice takes no bytes from the chunk, so it is passed over and
        // offset_j stays put for the next device.
        if (chunk_size_j == 0) {
            continue;
        }
        switch (a.kind) {
            case xfer::set:
                dade_backend_tensor_set_2d(simple, (const char *) a.src + offset_j, chunk_size_j * i_start, chunk_size_j,
                                           n_chunks, chunk_size_j, chunk_size_full);
                break;
            case xfer::get:
                dade_backend_tensor_get_2d(simple, (char *) a.dst + offset_j, chunk_size_j * i_start, chunk_size_j,
                                           n_chunks, chunk_size_j, chunk_size_full);
                break;
            case xfer::memset:
                for (size_t i = i_start; i < i_stop; i++) {
                    dade_backend_tensor_memset(simple, a.value, i * chunk_size_j, chunk_size_j);
                }
                break;
        }
        offset_j += chunk_size_j;
    }
    if (a.kind != xfer::memset) {
        // The slices must fill the chunk exactly, or host bytes would be left out or read past the
        // chunk. A memset has no host layout to check.
        DADE_ASSERT(offset_j == chunk_size_full);
    }
}

// Values written to a partial tensor are shared out so that their sum over
// the devices is the value: the devices that hold a share each get value/n.
static void set_partial(struct dade_tensor * tensor, const struct dade_backend_meta_split_state & split_state,
                        size_t n_bufs, const void * data, size_t offset, size_t size) {
    // The values are divided as floats, so other types, quantized ones included, cannot take this
    // path.
    DADE_ASSERT(tensor->type == DADE_TYPE_F32);
    DADE_ASSERT(offset % sizeof(float) == 0);
    DADE_ASSERT(size % sizeof(float) == 0);

    // A device holds a share when its ne entry is not zero. If no entry is set, all n_bufs devices
    // share equally. Example: writing 6 to three devices of which two are active stores 3, 3 and
    // 0.
    size_t n_active = 0;
    for (size_t j = 0; j < n_bufs; j++) {
        n_active += split_state.ne[j] != 0 ? 1 : 0;
    }
    const float divisor = (float) (n_active > 0 ? n_active : n_bufs);

    const size_t n_values = size / sizeof(float);
    std::vector<float> divided(n_values);
    const float * values = (const float *) data;
    for (size_t i = 0; i < n_values; i++) {
        float v;
        // The copy through memcpy reads the value without asking for float alignment of the
        // caller's data.
        memcpy(&v, values + i, sizeof(v));
        divided[i] = v / divisor;
    }
    std::vector<float> zeros(n_active > 0 ? n_values : 0, 0.0f);

    for (size_t j = 0; j < n_bufs; j++) {
        const bool gets_share = n_active == 0 || split_state.ne[j] != 0;
        // Devices without a share are still written, with zeros, because leftover contents would
        // otherwise enter the sum. Each device holds the full shape, so offset and size are used
        // unchanged.
        dade_backend_tensor_set(simple_of(tensor, j), gets_share ? divided.data() : zeros.data(), offset, size);
    }
}

// Handles splits where the axis is made of segments, each repeated nr[s] times, and each
// repetition lists the devices' pieces in order. Example for one F32 row on two devices, with nr =
// {2, 1} and ne = {2, 1, 3, 3}: the host order is 2 values for device 0, 1 for device 1, the same
// again, then 3 and 3. That is 12 values or 48 bytes, of which device 0 packs 7 and device 1 packs
// 5.
static void xfer_segmented(const struct dade_tensor * tensor, const struct dade_backend_meta_split_state & split_state,
                           size_t n_bufs, const xfer_args & a, size_t offset, size_t size) {
    DADE_ASSERT(split_state.axis >= 0 && split_state.axis < DADE_MAX_DIMS);
    DADE_ASSERT(split_state.nr[0] != 0);
    // The 2D copies step over a single row dimension, so the dimensions beyond it must be 1. For
    // axis 0 the rows run along dimension 1, for axis 1 a row is a whole matrix along dimension 2.
    DADE_ASSERT(tensor->ne[3] == 1);

    std::vector<size_t> offset_j(n_bufs, 0);
    size_t offset_data = 0;

    int row_dim = 1;
    if (split_state.axis == DADE_BACKEND_SPLIT_AXIS_0) {
        DADE_ASSERT(tensor->ne[2] == 1);
        row_dim = 1;
    } else {
        DADE_ASSERT(split_state.axis == DADE_BACKEND_SPLIT_AXIS_1);
        row_dim = 2;
    }
    const size_t row_stride = tensor->nb[row_dim];
    // The range has to cover whole rows, because the walk over segments restarts at the beginning
    // of a row.
    DADE_ASSERT(offset % row_stride == 0);
    DADE_ASSERT(size % row_stride == 0);
    const int64_t row_start = (int64_t) (offset / row_stride);
    const int64_t row_count = (int64_t) (size / row_stride);
    if (row_dim == 1) {
        DADE_ASSERT(row_start + row_count <= tensor->ne[1]);
    } else {
        DADE_ASSERT(row_start + row_count <= tensor->ne[2]);
    }
    const int64_t blck_size = dade_blck_size(tensor->type);

    for (uint32_t s = 0; s < split_state.n_segments && s < DADE_BACKEND_META_MAX_SEGMENTS; s++) {
        for (uint32_t r = 0; r < split_state.nr[s]; r++) {
            for (size_t j = 0; j < n_bufs; j++) {
                size_t piece = 0;
                if (row_dim == 1) {
                    // Blocks of a quantized type cannot be cut, so a piece must be a whole number
                    // of them. With 32 values to a block, a piece of 64 values is 2 blocks of
                    // nb[0] bytes each.
                    DADE_ASSERT(split_state.ne[s*n_bufs + j] % blck_size == 0);
                    piece = (size_t) (split_state.ne[s * n_bufs + j] / blck_size) * tensor->nb[0];
                } else {
                    piece = tensor->nb[1] * (size_t) split_state.ne[s * n_bufs + j];
                }
                struct dade_tensor * simple = simple_of(tensor, j);
                const size_t simple_stride = simple->nb[row_dim];
                // Within its own rows a device stores its pieces back to back, so the position
                // depends on what this device took so far and not on the host position.
                const size_t pos = (size_t) row_start * simple_stride + offset_j[j];
                switch (a.kind) {
                    case xfer::set:
                        dade_backend_tensor_set_2d(simple, (const char *) a.src + offset_data, pos, piece, (size_t) row_count,
                                                   simple_stride, row_stride);
                        break;
                    case xfer::get:
                        dade_backend_tensor_get_2d(simple, (char *) a.dst + offset_data, pos, piece, (size_t) row_count,
                                                   simple_stride, row_stride);
                        break;
                    case xfer::memset:
                        for (int64_t k = 0; k < row_count; k++) {
                            dade_backend_tensor_memset(simple, a.value, pos + (size_t) k * simple_stride, piece);
                        }
                        break;
                }
                offset_j[j] += piece;
                // The host position moves on for every device's piece, which is what interleaves
                // the devices in the host row.
                offset_data += piece;
            }
        }
    }
    if (a.kind != xfer::memset) {
        // After the loops offset_data is the length of one full row, so times the row count it
        // must give back the requested size.
        DADE_ASSERT(offset_data*row_count == size);
    }
}

static void meta_transfer(dade_backend_buffer_t meta_buf, struct dade_tensor * tensor, const xfer_args & a,
                          size_t offset, size_t size) {
    DADE_ASSERT(dade_backend_buffer_is_meta(meta_buf));
    const size_t n_bufs = dade_backend_meta_buffer_ctx(meta_buf)->bufs.size();
    const struct dade_backend_meta_split_state split_state = dade_backend_meta_transfer_split_state(tensor);
    // The chunk and row arithmetic relies on packed strides. Mirrored tensors are exempt, since
    // their offsets are passed on without conversion.
    DADE_ASSERT(dade_is_contiguous(tensor) || split_state.axis == DADE_BACKEND_SPLIT_AXIS_MIRRORED);

    if (split_state.n_segments != 1 || split_state.nr[0] != 1) {
        xfer_segmented(tensor, split_state, n_bufs, a, offset, size);
        return;
    }

    switch (split_state.axis) {
        case DADE_BACKEND_SPLIT_AXIS_0:
        case DADE_BACKEND_SPLIT_AXIS_1:
        case DADE_BACKEND_SPLIT_AXIS_2:
            xfer_simple_dim(tensor, n_bufs, split_state.axis, a, offset, size);
            return;
        case DADE_BACKEND_SPLIT_AXIS_MIRRORED:
            switch (a.kind) {
                case xfer::set:
                    for (size_t j = 0; j < n_bufs; j++) {
                        dade_backend_tensor_set(simple_of(tensor, j), a.src, offset, size);
                    }
                    return;
                case xfer::get:
                    // All devices hold the same bytes, so device 0 answers for them.
                    dade_backend_tensor_get(simple_of(tensor, 0), a.dst, offset, size);
                    return;
                case xfer::memset:
                    for (size_t j = 0; j < n_bufs; j++) {
                        dade_backend_tensor_memset(simple_of(tensor, j), a.value, offset, size);
                    }
                    return;
            }
            break;
        case DADE_BACKEND_SPLIT_AXIS_PARTIAL:
            switch (a.kind) {
                case xfer::set:
                    set_partial(tensor, split_state, n_bufs, a.src, offset, size);
                    return;
                case xfer::get:
                    // the devices hold unsummed parts: no device has the value
                    break;
                case xfer::memset: {
                    const uint8_t value = a.value;
                    // Parts are added up later, so the same nonzero fill on two devices would
                    // count twice. Zero is the one value that stays right for any number of
                    // devices.
                    DADE_ASSERT(value == 0);
                    for (size_t j = 0; j < n_bufs; j++) {
                        dade_backend_tensor_memset(simple_of(tensor, j), value, offset, size);
                    }
                    return;
                }
            }
            break;
        default:
            break;
    }
    // Reached when a partial tensor is read and for split axes that have no case above.
    DADE_ABORT("fatal error");
}

static void dade_backend_meta_buffer_memset_tensor(dade_backend_buffer_t buffer, struct dade_tensor * tensor,
                                                   uint8_t value, size_t offset, size_t size) {
    xfer_args a = { xfer::memset, NULL, NULL, value };
    meta_transfer(buffer, tensor, a, offset, size);
}

static void dade_backend_meta_buffer_set_tensor(dade_backend_buffer_t buffer, struct dade_tensor * tensor,
                                                const void * data, size_t offset, size_t size) {
    xfer_args a = { xfer::set, data, NULL, 0 };
    meta_transfer(buffer, tensor, a, offset, size);
    // a written partial tensor holds parts again, not the sum
    if (dade_backend_buffer_is_meta(buffer)) {
        dade_backend_meta_buffer_ctx(buffer)->reduced.erase(tensor);
    }
}

static void dade_backend_meta_buffer_get_tensor(dade_backend_buffer_t buffer, const struct dade_tensor * tensor,
                                                void * data, size_t offset, size_t size) {
    xfer_args a = { xfer::get, NULL, data, 0 };
    // The cast lets one function serve both directions; a get only reads from the tensor's device
    // copies.
    meta_transfer(buffer, (struct dade_tensor *) tensor, a, offset, size);
}

static void dade_backend_meta_buffer_clear(dade_backend_buffer_t buffer, uint8_t value) {
    DADE_ASSERT(dade_backend_buffer_is_meta(buffer));
    for (dade_backend_buffer_t b : dade_backend_meta_buffer_ctx(buffer)->bufs) {
        dade_backend_buffer_clear(b, value);
    }
}

static void dade_backend_meta_buffer_reset(dade_backend_buffer_t buffer) {
    DADE_ASSERT(dade_backend_buffer_is_meta(buffer));
    for (dade_backend_buffer_t b : dade_backend_meta_buffer_ctx(buffer)->bufs) {
        dade_backend_buffer_reset(b);
    }
}

// The free_buffer entry doubles as the tag that dade_backend_buffer_is_meta compares, so a meta
// buffer has to be created with this table. The NULL entries have no implementation here.
const struct dade_backend_buffer_i dade_backend_meta_buffer_iface = {
    /* .free_buffer   = */ dade_backend_meta_buffer_free_buffer,
    /* .get_base      = */ dade_backend_meta_buffer_get_base,
    /* .init_tensor   = */ dade_backend_meta_buffer_init_tensor,
    /* .memset_tensor = */ dade_backend_meta_buffer_memset_tensor,
    /* .set_tensor    = */ dade_backend_meta_buffer_set_tensor,
    /* .get_tensor    = */ dade_backend_meta_buffer_get_tensor,
    /* .set_tensor_2d = */ NULL,
    /* .get_tensor_2d = */ NULL,
    /* .cpy_tensor    = */ NULL,
    /* .clear         = */ dade_backend_meta_buffer_clear,
    /* .reset         = */ dade_backend_meta_buffer_reset,
    /* .set_tensor_n  = */ NULL,
    /* .get_tensor_n  = */ NULL,
    /* .cpy_tensor_n  = */ NULL,
};
