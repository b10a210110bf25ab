// Backend objects and their wrappers, tensor data transfer, batched buffer
// allocation and multi-buffers.

#include "dade-backend-impl.h"
#include "dade-alloc.h"
#include "dade-impl.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

// The buffer that holds a tensor's bytes: its view source's for a view.
static dade_backend_buffer_t tensor_buffer(const struct dade_tensor * tensor) {
    // A view's own buffer field may still be null, since dade_backend_view_init fills it in later,
    // so the source is consulted first. The result is null when the tensor that owns the memory
    // has not been placed.
    return tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
}

// offset + size <= limit, without wrapping around.
static bool range_fits(size_t offset, size_t size, size_t limit) {
    // The first comparison has to come first: it keeps limit - offset from going below zero. With
    // limit 10 and offset 8, 2 bytes remain, so size 2 fits and size 3 does not. A huge size is
    // rejected too, where offset + size would wrap to a small number and pass.
    return offset <= limit && size <= limit - offset;
}

// offset + (n_copies - 1) * stride + size <= limit, without wrapping around.
static bool strided_range_fits(size_t offset, size_t size, size_t n_copies, size_t stride, size_t limit) {
    size_t span;
    // Without this case n_copies - 1 would wrap to SIZE_MAX. With no copies the stride plays no
    // part and the plain range is checked instead.
    if (n_copies == 0) {
        return range_fits(offset, size, limit);
    }
    // span becomes the start of the last copy, which is the one that ends furthest because strides
    // are unsigned. For offset 4, size 8, 3 copies and stride 16 it is 2 * 16 + 4 = 36, so a limit
    // of 44 passes and 43 fails. An overflow in either step counts as out of bounds.
    if (__builtin_mul_overflow(n_copies - 1, stride, &span) || __builtin_add_overflow(span, offset, &span)) {
        return false;
    }
    return range_fits(span, size, limit);
}

// ---------------------------------------------------------------------------
// Buffer types
// ---------------------------------------------------------------------------

const char * dade_backend_buft_name(dade_backend_buffer_type_t buft) {
    DADE_ASSERT(buft);
    return buft->iface.get_name(buft);
}

// A size of 0 yields a real buffer record with an empty interface, not NULL, so callers can treat
// NULL as a failed allocation. The record is released with dade_backend_buffer_free like any
// other.
dade_backend_buffer_t dade_backend_buft_alloc_buffer(dade_backend_buffer_type_t buft, size_t size) {
    DADE_ASSERT(buft);
    if (size == 0) {
        // an empty buffer: no memory is requested from the implementation
        return dade_backend_buffer_init(buft, {}, NULL, 0);
    }
    return buft->iface.alloc_buffer(buft, size);
}

size_t dade_backend_buft_get_alignment(dade_backend_buffer_type_t buft) {
    DADE_ASSERT(buft);
    return buft->iface.get_alignment(buft);
}

// A buffer type without the slot has no limit of its own. SIZE_MAX stands for that, so
// dade_backend_buft_alloc_buffer_n_plan can compare against it without a special case.
size_t dade_backend_buft_get_max_size(dade_backend_buffer_type_t buft) {
    DADE_ASSERT(buft);
    if (buft->iface.get_max_size) {
        return buft->iface.get_max_size(buft);
    }
    return SIZE_MAX;
}

// Lists the operations whose result tensor may be given more memory than its data needs. A buffer
// type that reports a larger size for another operation trips the assertion in
// dade_backend_buft_get_alloc_size, unless the tensor is quantized or its operation is an empty
// one, so the operation must be added here first.
bool dade_op_alloc_size_may_expand(enum dade_op op) {
    switch (op) {
        case DADE_OP_CUMSUM:
        case DADE_OP_ARGMAX:
        case DADE_OP_MUL_MAT:
        case DADE_OP_MUL_MAT_ID:
        case DADE_OP_CONV_2D:
        case DADE_OP_ARGSORT:
        case DADE_OP_TOP_K:
        case DADE_OP_FLASH_ATTN_EXT:
            return true;
        default:
            return false;
    }
}

// The answer may differ from dade_nbytes in both directions, so code that reserves memory must use
// this size, while transfers are checked against dade_nbytes.
size_t dade_backend_buft_get_alloc_size(dade_backend_buffer_type_t buft, const struct dade_tensor * tensor) {
    DADE_ASSERT(buft);
    if (buft->iface.get_alloc_size) {
        const size_t size = buft->iface.get_alloc_size(buft, tensor);
        // A size at or below dade_nbytes is accepted for every tensor. A larger one needs a
        // reason: an empty operation, a quantized type or an operation on the list above.
        DADE_ASSERT(size <= dade_nbytes(tensor) || dade_op_is_empty(tensor->op) || dade_is_quantized(tensor->type) || dade_op_alloc_size_may_expand(tensor->op));
        return size;
    }
    return dade_nbytes(tensor);
}

// A buffer type without the slot counts as not host memory, which sends copies through the
// transfer slots instead of direct pointers.
bool dade_backend_buft_is_host(dade_backend_buffer_type_t buft) {
    DADE_ASSERT(buft);
    if (buft->iface.is_host) {
        return buft->iface.is_host(buft);
    }
    return false;
}

dade_backend_dev_t dade_backend_buft_get_device(dade_backend_buffer_type_t buft) {
    DADE_ASSERT(buft);
    return buft->device;
}

// ---------------------------------------------------------------------------
// Buffers
// ---------------------------------------------------------------------------

dade_backend_buffer_t dade_backend_buffer_init(dade_backend_buffer_type_t buft, struct dade_backend_buffer_i iface,
                                               void * context, size_t size) {
    // The record comes from malloc and must be released by dade_backend_buffer_free, which uses
    // free. Running out of memory here aborts, so callers get no NULL from this function.
    auto * buffer = (struct dade_backend_buffer *) malloc(sizeof(struct dade_backend_buffer));
    if (buffer == NULL) {
        DADE_LOG_ERROR("%s: failed to allocate a buffer record\n", __func__);
        DADE_ABORT("%s: out of memory", __func__);
    }
    // The interface table is copied by value, so the caller's table may be a temporary, as the {}
    // passed for empty buffers is. The context pointer is stored as given, and releasing what it
    // points to is the job of the free_buffer slot.
    buffer->iface   = iface;
    buffer->buft    = buft;
    buffer->context = context;
    buffer->size    = size;
    buffer->usage   = DADE_BACKEND_BUFFER_USAGE_ANY;
    return buffer;
}

const char * dade_backend_buffer_name(dade_backend_buffer_t buffer) {
    return dade_backend_buft_name(dade_backend_buffer_get_type(buffer));
}

// Accepts null. The free_buffer slot runs first because it still needs the record to reach its
// context. It must not free the record itself, since that happens right after it returns.
void dade_backend_buffer_free(dade_backend_buffer_t buffer) {
    if (buffer == NULL) {
        return;
    }
    // Empty buffers have no free_buffer slot and own nothing beyond the record.
    if (buffer->iface.free_buffer != NULL) {
        buffer->iface.free_buffer(buffer);
    }
    free(buffer);
}

size_t dade_backend_buffer_get_size(dade_backend_buffer_t buffer) {
    DADE_ASSERT(buffer);
    return buffer->size;
}

void * dade_backend_buffer_get_base(dade_backend_buffer_t buffer) {
    DADE_ASSERT(buffer);
    // an empty buffer has no memory and therefore no base
    if (buffer->size == 0 && !dade_backend_buffer_is_meta(buffer)) {
        return NULL;
    }
    // Multi-buffers take this exit: their memory is spread over several buffers, so there is no
    // single base. Callers have to handle a NULL base, as dade_backend_tensor_alloc does.
    if (buffer->iface.get_base == NULL) {
        return NULL;
    }
    void * base = buffer->iface.get_base(buffer);
    DADE_ASSERT(base != NULL && "backend buffer base cannot be NULL");
    return base;
}

enum dade_status dade_backend_buffer_init_tensor(dade_backend_buffer_t buffer, struct dade_tensor * tensor) {
    DADE_ASSERT(buffer);
    // The slot is optional, and a buffer without it needs no setup per tensor, which counts as
    // success.
    if (buffer->iface.init_tensor) {
        return buffer->iface.init_tensor(buffer, tensor);
    }
    return DADE_STATUS_SUCCESS;
}

void dade_backend_buffer_clear(dade_backend_buffer_t buffer, uint8_t value) {
    DADE_ASSERT(buffer);
    // Empty buffers are created with a null clear slot, so the call below must not be reached for
    // them.
    if (buffer->size == 0) {
        return;
    }
    buffer->iface.clear(buffer, value);
}

void dade_backend_buffer_reset(dade_backend_buffer_t buffer) {
    DADE_ASSERT(buffer);
    // Without the slot a reset does nothing.
    if (buffer->iface.reset) {
        buffer->iface.reset(buffer);
    }
}

size_t dade_backend_buffer_get_alignment(dade_backend_buffer_t buffer) {
    return dade_backend_buft_get_alignment(dade_backend_buffer_get_type(buffer));
}

size_t dade_backend_buffer_get_max_size(dade_backend_buffer_t buffer) {
    return dade_backend_buft_get_max_size(dade_backend_buffer_get_type(buffer));
}

size_t dade_backend_buffer_get_alloc_size(dade_backend_buffer_t buffer, const struct dade_tensor * tensor) {
    return dade_backend_buft_get_alloc_size(dade_backend_buffer_get_type(buffer), tensor);
}

bool dade_backend_buffer_is_host(dade_backend_buffer_t buffer) {
    return dade_backend_buft_is_host(dade_backend_buffer_get_type(buffer));
}

// The usage is stored on the buffer itself and then handed down to the buffers behind a
// multi-buffer or a meta buffer. Those are the ones tensors point to, so a tensor's buffer would
// otherwise keep reporting the old usage.
void dade_backend_buffer_set_usage(dade_backend_buffer_t buffer, enum dade_backend_buffer_usage usage) {
    DADE_ASSERT(buffer);
    buffer->usage = usage;
    if (dade_backend_buffer_is_multi_buffer(buffer)) {
        dade_backend_multi_buffer_set_usage(buffer, usage);
    } else if (dade_backend_buffer_is_meta(buffer)) {
        dade_backend_meta_buffer_set_usage(buffer, usage);
    }
}

enum dade_backend_buffer_usage dade_backend_buffer_get_usage(dade_backend_buffer_t buffer) {
    DADE_ASSERT(buffer);
    return buffer->usage;
}

dade_backend_buffer_type_t dade_backend_buffer_get_type(dade_backend_buffer_t buffer) {
    DADE_ASSERT(buffer);
    return buffer->buft;
}

// ---------------------------------------------------------------------------
// Backends
// ---------------------------------------------------------------------------

dade_guid_t dade_backend_guid(dade_backend_t backend) {
    if (backend == NULL) {
        return NULL;
    }
    return backend->guid;
}

// A null backend gives the printable text "NULL", so the result can go straight into a log format.
const char * dade_backend_name(dade_backend_t backend) {
    if (backend == NULL) {
        return "NULL";
    }
    return backend->iface.get_name(backend);
}

void dade_backend_free(dade_backend_t backend) {
    if (backend == NULL) {
        return;
    }
    // Nothing is released here after the slot returns, so the implementation has to free the
    // backend object itself. This differs from buffers, whose record is freed by the wrapper.
    backend->iface.free(backend);
}

dade_backend_dev_t dade_backend_get_device(dade_backend_t backend) {
    DADE_ASSERT(backend);
    return backend->device;
}

// The default type comes from the backend's device. The allocation, alignment and maximum size
// helpers below all go through it, so their answers agree with one another.
dade_backend_buffer_type_t dade_backend_get_default_buffer_type(dade_backend_t backend) {
    DADE_ASSERT(backend);
    return dade_backend_dev_buffer_type(backend->device);
}

dade_backend_buffer_t dade_backend_alloc_buffer(dade_backend_t backend, size_t size) {
    return dade_backend_buft_alloc_buffer(dade_backend_get_default_buffer_type(backend), size);
}

size_t dade_backend_get_alignment(dade_backend_t backend) {
    return dade_backend_buft_get_alignment(dade_backend_get_default_buffer_type(backend));
}

size_t dade_backend_get_max_size(dade_backend_t backend) {
    return dade_backend_buft_get_max_size(dade_backend_get_default_buffer_type(backend));
}

// A backend without the slot is taken to have no pending work, so the call returns at once. The
// blocking fallbacks of the async transfers depend on this being callable for every backend.
void dade_backend_synchronize(dade_backend_t backend) {
    DADE_ASSERT(backend);
    if (backend->iface.synchronize) {
        backend->iface.synchronize(backend);
    }
}

dade_backend_graph_plan_t dade_backend_graph_plan_create(dade_backend_t backend, struct dade_cgraph * cgraph) {
    DADE_ASSERT(backend);
    // Graph plans are optional for a backend. Calling one of these three functions on a backend
    // without the matching slot stops at the assertion rather than falling back to
    // dade_backend_graph_compute.
    DADE_ASSERT(backend->iface.graph_plan_create != NULL);
    return backend->iface.graph_plan_create(backend, cgraph);
}

void dade_backend_graph_plan_free(dade_backend_t backend, dade_backend_graph_plan_t plan) {
    DADE_ASSERT(backend);
    DADE_ASSERT(backend->iface.graph_plan_free != NULL);
    backend->iface.graph_plan_free(backend, plan);
}

enum dade_status dade_backend_graph_plan_compute(dade_backend_t backend, dade_backend_graph_plan_t plan) {
    DADE_ASSERT(backend);
    DADE_ASSERT(backend->iface.graph_plan_compute != NULL);
    return backend->iface.graph_plan_compute(backend, plan);
}

// The graph may still be running when this returns. Results may be read after
// dade_backend_synchronize, and the status covers what the graph_compute slot reported up to its
// return.
enum dade_status dade_backend_graph_compute_async(dade_backend_t backend, struct dade_cgraph * cgraph) {
    DADE_ASSERT(backend);
    return backend->iface.graph_compute(backend, cgraph);
}

enum dade_status dade_backend_graph_compute(dade_backend_t backend, struct dade_cgraph * cgraph) {
    const enum dade_status err = dade_backend_graph_compute_async(backend, cgraph);
    // The wait happens even when the status is an error, so no work that was already queued is
    // still running when the caller sees the failure. The status returned is the one from the
    // submission.
    dade_backend_synchronize(backend);
    return err;
}

bool dade_backend_supports_op(dade_backend_t backend, const struct dade_tensor * op) {
    DADE_ASSERT(backend);
    return dade_backend_dev_supports_op(backend->device, op);
}

bool dade_backend_supports_buft(dade_backend_t backend, dade_backend_buffer_type_t buft) {
    DADE_ASSERT(backend);
    return dade_backend_dev_supports_buft(backend->device, buft);
}

bool dade_backend_offload_op(dade_backend_t backend, const struct dade_tensor * op) {
    DADE_ASSERT(backend);
    return dade_backend_dev_offload_op(backend->device, op);
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

dade_backend_event_t dade_backend_event_new(dade_backend_dev_t device) {
    if (device == NULL || device->iface.event_new == NULL) {
        return NULL;
    }
    return device->iface.event_new(device);
}

void dade_backend_event_free(dade_backend_event_t event) {
    if (event == NULL) {
        return;
    }
    // The event keeps a pointer to the device that made it and is released through that device, so
    // the device must outlive it.
    event->device->iface.event_free(event->device, event);
}

void dade_backend_event_record(dade_backend_event_t event, dade_backend_t backend) {
    DADE_ASSERT(backend);
    // Recording and waiting go through the backend's interface, while
    // dade_backend_event_synchronize goes through the event's device. A device with event_new
    // therefore also needs backends that implement both slots.
    DADE_ASSERT(backend->iface.event_record != NULL);
    backend->iface.event_record(backend, event);
}

void dade_backend_event_synchronize(dade_backend_event_t event) {
    DADE_ASSERT(event);
    DADE_ASSERT(event->device->iface.event_synchronize);
    event->device->iface.event_synchronize(event->device, event);
}

void dade_backend_event_wait(dade_backend_t backend, dade_backend_event_t event) {
    DADE_ASSERT(backend);
    DADE_ASSERT(backend->iface.event_wait != NULL);
    backend->iface.event_wait(backend, event);
}

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------

const char * dade_backend_dev_name(dade_backend_dev_t device) {
    DADE_ASSERT(device);
    return device->iface.get_name(device);
}

const char * dade_backend_dev_description(dade_backend_dev_t device) {
    DADE_ASSERT(device);
    return device->iface.get_description(device);
}

void dade_backend_dev_memory(dade_backend_dev_t device, size_t * free, size_t * total) {
    DADE_ASSERT(device);
    device->iface.get_memory(device, free, total);
}

enum dade_backend_dev_type dade_backend_dev_type(dade_backend_dev_t device) {
    DADE_ASSERT(device);
    return device->iface.get_type(device);
}

void dade_backend_dev_get_props(dade_backend_dev_t device, struct dade_backend_dev_props * props) {
    DADE_ASSERT(device);
    // Clearing comes before the slot runs, so a property that an implementation does not fill in
    // reads as zero, false or null instead of leftover memory.
    memset(props, 0, sizeof(*props));
    device->iface.get_props(device, props);
}

dade_backend_reg_t dade_backend_dev_backend_reg(dade_backend_dev_t device) {
    DADE_ASSERT(device);
    return device->reg;
}

dade_backend_t dade_backend_dev_init(dade_backend_dev_t device, const char * params) {
    DADE_ASSERT(device);
    return device->iface.init_backend(device, params);
}

dade_backend_buffer_type_t dade_backend_dev_buffer_type(dade_backend_dev_t device) {
    DADE_ASSERT(device);
    return device->iface.get_buffer_type(device);
}

dade_backend_buffer_type_t dade_backend_dev_host_buffer_type(dade_backend_dev_t device) {
    DADE_ASSERT(device);
    // NULL tells the caller that the device offers no host buffer type of its own.
    if (device->iface.get_host_buffer_type == NULL) {
        return NULL;
    }
    return device->iface.get_host_buffer_type(device);
}

dade_backend_buffer_t dade_backend_dev_buffer_from_host_ptr(dade_backend_dev_t device, void * ptr, size_t size,
                                                            size_t max_tensor_size) {
    DADE_ASSERT(device);
    return device->iface.buffer_from_host_ptr(device, ptr, size, max_tensor_size);
}

bool dade_backend_dev_supports_op(dade_backend_dev_t device, const struct dade_tensor * op) {
    DADE_ASSERT(device);
    return device->iface.supports_op(device, op);
}

bool dade_backend_dev_supports_buft(dade_backend_dev_t device, dade_backend_buffer_type_t buft) {
    DADE_ASSERT(device);
    return device->iface.supports_buft(device, buft);
}

bool dade_backend_dev_offload_op(dade_backend_dev_t device, const struct dade_tensor * op) {
    DADE_ASSERT(device);
    // Offloading is opt-in: a device without the slot declines every operation.
    if (device->iface.offload_op != NULL) {
        return device->iface.offload_op(device, op);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Registrations
// ---------------------------------------------------------------------------

const char * dade_backend_reg_name(dade_backend_reg_t reg) {
    DADE_ASSERT(reg);
    return reg->iface.get_name(reg);
}

size_t dade_backend_reg_dev_count(dade_backend_reg_t reg) {
    DADE_ASSERT(reg);
    return reg->iface.get_device_count(reg);
}

dade_backend_dev_t dade_backend_reg_dev_get(dade_backend_reg_t reg, size_t index) {
    DADE_ASSERT(reg);
    return reg->iface.get_device(reg, index);
}

void * dade_backend_reg_get_proc_address(dade_backend_reg_t reg, const char * name) {
    DADE_ASSERT(reg);
    // NULL here means the registration exports no extra functions, so callers must test the
    // pointer before they call through it.
    if (reg->iface.get_proc_address == NULL) {
        return NULL;
    }
    return reg->iface.get_proc_address(reg, name);
}

// ---------------------------------------------------------------------------
// Tensor data transfer
// ---------------------------------------------------------------------------

// Checks a transfer of size bytes at offset of a tensor (bounds_text: the
// message of a range out of bounds) and returns the buffer that serves it;
// null when there is nothing to transfer.
static dade_backend_buffer_t transfer_buffer(const struct dade_tensor * tensor, size_t offset, size_t size,
                                             const char * bounds_text) {
    // The buffer is required even for an empty transfer, but the data pointer and the range are
    // looked at only when there are bytes to move. An empty transfer is therefore accepted at any
    // offset.
    DADE_ASSERT(tensor);
    dade_backend_buffer_t buf = tensor_buffer(tensor);
    DADE_ASSERT(buf != NULL && "tensor buffer not set");
    if (size == 0) {
        return NULL;
    }
    DADE_ASSERT(tensor->data != NULL && "tensor not allocated");
    DADE_CHECK_TEXT(range_fits(offset, size, dade_nbytes(tensor)), bounds_text);
    return buf;
}

void dade_backend_tensor_set(struct dade_tensor * tensor, const void * data, size_t offset, size_t size) {
    dade_backend_buffer_t buf = transfer_buffer(tensor, offset, size,
                                                "offset + size <= dade_nbytes(tensor) && \"tensor write out of bounds\"");
    // A null buffer here means size was 0. An unplaced tensor has already been stopped by the
    // assertion in transfer_buffer.
    if (buf != NULL) {
        buf->iface.set_tensor(buf, tensor, data, offset, size);
    }
}

void dade_backend_tensor_get(const struct dade_tensor * tensor, void * data, size_t offset, size_t size) {
    dade_backend_buffer_t buf = transfer_buffer(tensor, offset, size,
                                                "offset + size <= dade_nbytes(tensor) && \"tensor read out of bounds\"");
    if (buf != NULL) {
        buf->iface.get_tensor(buf, tensor, data, offset, size);
    }
}

// Position of copy k of a strided transfer; a position that does not fit in
// size_t is out of bounds of any tensor.
static size_t strided_position(size_t base, size_t k, size_t stride, const char * bounds_text) {
    size_t pos;
    // The addition is reached only when the product did not overflow, so pos holds a valid value
    // when it is reused as an operand. Copy 3 with stride 16 and base 4 gives 3 * 16 + 4 = 52.
    DADE_CHECK_TEXT(!__builtin_mul_overflow(k, stride, &pos) && !__builtin_add_overflow(pos, base, &pos), bounds_text);
    return pos;
}

// A strided transfer of n_copies ranges of size bytes: in one call of the
// buffer's own 2d slot (slot) when it has one and there are two copies or
// more, else copy by copy through each(k, offset of copy k).
// strided_bounds_text and bounds_text are the messages of a range out of
// bounds on the two paths.
template <typename Slot, typename Direct, typename Each>
static void transfer_2d(const struct dade_tensor * tensor, size_t offset, size_t size, size_t n_copies,
                        size_t stride_tensor, Slot slot, const char * strided_bounds_text, const char * bounds_text,
                        Direct direct, Each each) {
    DADE_ASSERT(tensor);
    dade_backend_buffer_t buf = tensor_buffer(tensor);
    DADE_ASSERT(buf != NULL && "tensor buffer not set");

    // slot is a pointer to a member of the interface struct, which lets one template serve both
    // directions. Zero or one copy skips the slot, as stride has no meaning there and the plain
    // transfer is enough.
    if (n_copies >= 2 && buf->iface.*slot != NULL) {
        if (size == 0) {
            return;
        }
        DADE_ASSERT(tensor->data != NULL && "tensor not allocated");
        // The whole span is checked before the slot is called, because the direct path makes no
        // further check per copy. Checking the end of the last copy covers the earlier ones.
        DADE_CHECK_TEXT(strided_range_fits(offset, size, n_copies, stride_tensor, dade_nbytes(tensor)),
                        strided_bounds_text);
        direct(buf);
        return;
    }

    if (n_copies == 0 || size == 0) {
        return;
    }
    // On this path ranges are checked one copy at a time, so an out-of-bounds copy is noticed
    // after the earlier copies have already been transferred.
    for (size_t k = 0; k < n_copies; k++) {
        each(k, strided_position(offset, k, stride_tensor, bounds_text));
    }
}

void dade_backend_tensor_set_2d(struct dade_tensor * tensor, const void * data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data) {
    // The two lambdas are the two paths of transfer_2d: one call of the slot, or one call per
    // copy. The tensor position arrives already computed, while the host position is derived in
    // the lambda from k and stride_data.
    transfer_2d(
        tensor, offset, size, n_copies, stride_tensor, &dade_backend_buffer_i::set_tensor_2d,
        "offset + (n_copies-1)*stride_tensor + size <= dade_nbytes(tensor) && \"tensor write out of bounds\"",
        "offset + size <= dade_nbytes(tensor) && \"tensor write out of bounds\"",
        [&](dade_backend_buffer_t buf) {
            buf->iface.set_tensor_2d(buf, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        },
        [&](size_t k, size_t pos) {
            // Going through the plain write repeats the placement and bounds checks for this copy
            // and picks the set_tensor slot.
            dade_backend_tensor_set(tensor, (const char *) data + k * stride_data, pos, size);
        });
}

void dade_backend_tensor_get_2d(const struct dade_tensor * tensor, void * data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data) {
    // Mirrors dade_backend_tensor_set_2d with the get slots; a change to one usually has to be
    // made in both.
    transfer_2d(
        tensor, offset, size, n_copies, stride_tensor, &dade_backend_buffer_i::get_tensor_2d,
        "offset + (n_copies-1)*stride_tensor + size <= dade_nbytes(tensor) && \"tensor read out of bounds\"",
        "offset + size <= dade_nbytes(tensor) && \"tensor read out of bounds\"",
        [&](dade_backend_buffer_t buf) {
            buf->iface.get_tensor_2d(buf, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        },
        [&](size_t k, size_t pos) {
            dade_backend_tensor_get(tensor, (char *) data + k * stride_data, pos, size);
        });
}

// Whether a batch is one regular row pattern over its first tensor:
// n equal ranges at fixed tensor and host strides.
static bool batch_is_strided(const struct dade_tensor * const * tensors, const size_t * offsets, const size_t * sizes,
                             const size_t * data_offsets, size_t n, size_t * stride_tensor, size_t * stride_data) {
    // Strides are unsigned, so a second offset below the first on either side cannot be expressed
    // and the batch is not strided. At least two ranges are needed to derive a stride at all.
    if (n < 2 || sizes[0] == 0 || offsets[1] < offsets[0] || data_offsets[1] < data_offsets[0]) {
        return false;
    }
    // The first two ranges fix both strides and the rest must match. Tensor offsets 0, 16, 32 with
    // host offsets 0, 8, 16 and sizes of 8 give st 16 and sd 8; a third tensor offset of 40 would
    // fail, as 0 + 2 * 16 is 32.
    const size_t st = offsets[1] - offsets[0];
    const size_t sd = data_offsets[1] - data_offsets[0];
    for (size_t i = 1; i < n; i++) {
        if (tensors[i] != tensors[0] || sizes[i] != sizes[0] ||
            offsets[i] != offsets[0] + i * st || data_offsets[i] != data_offsets[0] + i * sd) {
            return false;
        }
    }
    *stride_tensor = st;
    *stride_data   = sd;
    // The two outputs are written only when the whole batch matches, so the caller's values are
    // untouched on false.
    return true;
}

// Groups the indices 0..n-1 by buffer type, groups in order of first
// appearance, each group in ascending index order.
static std::vector<std::vector<size_t>> group_by_buft(const std::vector<dade_backend_buffer_type_t> & bufts) {
    // keys[g] is the buffer type of groups[g], so the two vectors must grow together. The search
    // is linear in the number of distinct types. Types A, B, A give the groups {0, 2} and {1}.
    std::vector<dade_backend_buffer_type_t> keys;
    std::vector<std::vector<size_t>> groups;
    for (size_t i = 0; i < bufts.size(); i++) {
        size_t g = 0;
        while (g < keys.size() && keys[g] != bufts[i]) {
            g++;
        }
        if (g == keys.size()) {
            keys.push_back(bufts[i]);
            groups.emplace_back();
        }
        // g is right in both cases: for a new type it was the old length of keys, which is the
        // index of the group just added.
        groups[g].push_back(i);
    }
    return groups;
}

// Checks every range of a batch transfer (bounds_text: the message of a
// range out of bounds) and collects the tensors' buffer types; true when
// they all share one.
static bool batch_bufts(const struct dade_tensor * const * tensors, const size_t * offsets, const size_t * sizes,
                        size_t n, const char * bounds_text, std::vector<dade_backend_buffer_type_t> & bufts) {
    bufts.resize(n);
    bool same_buft = true;
    // The loop runs to the end even after a second type is found, because the later ranges still
    // need checking and their types are needed for grouping. As a result the whole batch is
    // validated before any byte moves.
    for (size_t i = 0; i < n; i++) {
        DADE_ASSERT(tensors[i] != NULL);
        dade_backend_buffer_t tensor_buf = tensor_buffer(tensors[i]);
        DADE_ASSERT(tensor_buf != NULL && "tensor buffer not set");
        // Unlike the single transfer, a batch needs the data pointer even for an entry of size 0.
        DADE_ASSERT(tensors[i]->data != NULL && "tensor not allocated");
        DADE_CHECK_TEXT(range_fits(offsets[i], sizes[i], dade_nbytes(tensors[i])), bounds_text);
        bufts[i] = tensor_buf->buft;
        same_buft = same_buft && bufts[i] == bufts[0];
    }
    return same_buft;
}

// A batch over buffers of several types, transferred as one batch per type:
// transfer(tensors, offsets, sizes, data_offsets, n) for each group of
// group_by_buft.
template <typename Tensor, typename Transfer>
static void transfer_by_buft(const std::vector<dade_backend_buffer_type_t> & bufts, Tensor * const * tensors,
                             const size_t * offsets, const size_t * sizes, const size_t * data_offsets,
                             Transfer transfer) {
    // Each group holds one buffer type, so when transfer calls the batch function again it takes
    // the branch for a shared type and the recursion stops one level down. Order is kept within a
    // group but not across groups: for types A, B, A both A entries go before B.
    for (const auto & group : group_by_buft(bufts)) {
        std::vector<Tensor *> g_tensors;
        std::vector<size_t> g_offsets, g_sizes, g_data_offsets;
        for (size_t i : group) {
            g_tensors.push_back(tensors[i]);
            g_offsets.push_back(offsets[i]);
            g_sizes.push_back(sizes[i]);
            // Host offsets stay relative to the caller's original data pointer, which is why that
            // pointer is passed on unchanged for each group.
            g_data_offsets.push_back(data_offsets[i]);
        }
        transfer(g_tensors.data(), g_offsets.data(), g_sizes.data(), g_data_offsets.data(), group.size());
    }
}

void dade_backend_tensor_set_n(struct dade_tensor * const * tensors, const void * data, const size_t * offsets,
                               const size_t * sizes, const size_t * data_offsets, size_t n) {
    // An empty batch has to leave here, since tensors[0] is read further down.
    if (n == 0) {
        return;
    }

    std::vector<dade_backend_buffer_type_t> bufts;
    const bool same_buft = batch_bufts(tensors, offsets, sizes, n,
                                       "offsets[i] + sizes[i] <= dade_nbytes(tensors[i]) && \"tensor write out of bounds\"",
                                       bufts);

    if (same_buft) {
        // The set_tensor_n slot takes one host pointer per range rather than a base and offsets,
        // so these are worked out first. The fallbacks below reuse them.
        std::vector<const void *> src(n);
        for (size_t i = 0; i < n; i++) {
            src[i] = (const char *) data + data_offsets[i];
        }
        // The first tensor's buffer stands for the whole batch. The tensors share a buffer type
        // but not necessarily a buffer, so an implementation of the slot must look up the buffer
        // of each tensor.
        dade_backend_buffer_t buf = tensor_buffer(tensors[0]);
        if (buf->iface.set_tensor_n != NULL) {
            buf->iface.set_tensor_n(buf, tensors, src.data(), offsets, sizes, n);
            return;
        }
        size_t st = 0;
        size_t sd = 0;
        // A regular batch over one tensor becomes a single 2d transfer, which can use the buffer's
        // set_tensor_2d slot. The order of preference is batch slot, strided transfer, then one
        // write per range.
        if (batch_is_strided(tensors, offsets, sizes, data_offsets, n, &st, &sd)) {
            dade_backend_tensor_set_2d(tensors[0], src[0], offsets[0], sizes[0], n, st, sd);
            return;
        }
        for (size_t i = 0; i < n; i++) {
            dade_backend_tensor_set(tensors[i], src[i], offsets[i], sizes[i]);
        }
        return;
    }

    // Reached when at least two buffer types are present. The lambda calls this function again for
    // each group, and there the types all match.
    transfer_by_buft(bufts, tensors, offsets, sizes, data_offsets,
                     [data](struct dade_tensor * const * g_tensors, const size_t * g_offsets, const size_t * g_sizes,
                            const size_t * g_data_offsets, size_t g_n) {
                         dade_backend_tensor_set_n(g_tensors, data, g_offsets, g_sizes, g_data_offsets, g_n);
                     });
}

// The read counterpart of dade_backend_tensor_set_n, with the same order of choices: grouping by
// type, the batch slot, a strided read, then single reads.
void dade_backend_tensor_get_n(const struct dade_tensor * const * tensors, void * data, const size_t * offsets,
                               const size_t * sizes, const size_t * data_offsets, size_t n) {
    if (n == 0) {
        return;
    }

    std::vector<dade_backend_buffer_type_t> bufts;
    const bool same_buft = batch_bufts(tensors, offsets, sizes, n,
                                       "offsets[i] + sizes[i] <= dade_nbytes(tensors[i]) && \"tensor read out of bounds\"",
                                       bufts);

    if (same_buft) {
        // These are the host destinations, one per range, in the same order as the tensors.
        std::vector<void *> dst(n);
        for (size_t i = 0; i < n; i++) {
            dst[i] = (char *) data + data_offsets[i];
        }
        dade_backend_buffer_t buf = tensor_buffer(tensors[0]);
        if (buf->iface.get_tensor_n != NULL) {
            buf->iface.get_tensor_n(buf, tensors, dst.data(), offsets, sizes, n);
            return;
        }
        size_t st = 0;
        size_t sd = 0;
        // With n equal to 1 this is false, so a single range goes to the plain loop.
        if (batch_is_strided(tensors, offsets, sizes, data_offsets, n, &st, &sd)) {
            dade_backend_tensor_get_2d(tensors[0], dst[0], offsets[0], sizes[0], n, st, sd);
            return;
        }
        for (size_t i = 0; i < n; i++) {
            dade_backend_tensor_get(tensors[i], dst[i], offsets[i], sizes[i]);
        }
        return;
    }

    transfer_by_buft(bufts, tensors, offsets, sizes, data_offsets,
                     [data](const struct dade_tensor * const * g_tensors, const size_t * g_offsets,
                            const size_t * g_sizes, const size_t * g_data_offsets, size_t g_n) {
                         dade_backend_tensor_get_n(g_tensors, data, g_offsets, g_sizes, g_data_offsets, g_n);
                     });
}

void dade_backend_tensor_memset(struct dade_tensor * tensor, uint8_t value, size_t offset, size_t size) {
    DADE_ASSERT(tensor);
    // An empty fill returns before the buffer is looked at, so it is accepted even for a tensor
    // that has not been placed. The plain set and get differ here, as they require a buffer first.
    if (size == 0) {
        return;
    }
    dade_backend_buffer_t buf = tensor_buffer(tensor);
    DADE_ASSERT(buf != NULL && "tensor buffer not set");
    DADE_ASSERT(tensor->data != NULL && "tensor not allocated");
    DADE_CHECK_TEXT(range_fits(offset, size, dade_nbytes(tensor)),
                    "offset + size <= dade_nbytes(tensor) && \"tensor write out of bounds\"");
    // There is no fallback through set_tensor, so the buffer must implement this slot whenever a
    // nonempty fill is requested.
    DADE_ASSERT(buf->iface.memset_tensor != NULL && "memset not implemented by backend buffer");
    buf->iface.memset_tensor(buf, tensor, value, offset, size);
}

void dade_backend_tensor_set_async(dade_backend_t backend, struct dade_tensor * tensor, const void * data,
                                   size_t offset, size_t size) {
    // Placement and range are checked before choosing a path, so a backend's own slot receives a
    // range that is already known to fit. The data pointer is required even when size is 0.
    DADE_ASSERT(backend);
    DADE_ASSERT(tensor);
    DADE_ASSERT(tensor->data != NULL && "tensor not allocated");
    DADE_CHECK_TEXT(range_fits(offset, size, dade_nbytes(tensor)),
                    "offset + size <= dade_nbytes(tensor) && \"tensor write out of bounds\"");
    if (backend->iface.set_tensor_async != NULL) {
        backend->iface.set_tensor_async(backend, tensor, data, offset, size);
        return;
    }
    // The blocking write does not pass through the backend's queue. Waiting first keeps it from
    // overtaking work that was queued earlier and may still use the tensor's old contents.
    dade_backend_synchronize(backend);
    dade_backend_tensor_set(tensor, data, offset, size);
}

void dade_backend_tensor_get_async(dade_backend_t backend, const struct dade_tensor * tensor, void * data,
                                   size_t offset, size_t size) {
    DADE_ASSERT(backend);
    DADE_ASSERT(tensor);
    DADE_ASSERT(tensor->data != NULL && "tensor not allocated");
    DADE_CHECK_TEXT(range_fits(offset, size, dade_nbytes(tensor)),
                    "offset + size <= dade_nbytes(tensor) && \"tensor read out of bounds\"");
    if (backend->iface.get_tensor_async != NULL) {
        backend->iface.get_tensor_async(backend, tensor, data, offset, size);
        return;
    }
    // The wait lets queued work that writes the tensor finish, so the blocking read below sees its
    // results.
    dade_backend_synchronize(backend);
    dade_backend_tensor_get(tensor, data, offset, size);
}

void dade_backend_tensor_set_2d_async(dade_backend_t backend, struct dade_tensor * tensor, const void * data,
                                      size_t offset, size_t size, size_t n_copies,
                                      size_t stride_tensor, size_t stride_data) {
    DADE_ASSERT(backend);
    DADE_ASSERT(tensor);
    DADE_ASSERT(tensor->data != NULL && "tensor not allocated");

    // Same split as in transfer_2d, but on the slots of the backend instead of those of the
    // buffer. One copy, or a missing slot, leads to the loop below.
    if (n_copies >= 2 && backend->iface.set_tensor_2d_async != NULL) {
        if (size == 0) {
            return;
        }
        DADE_CHECK_TEXT(strided_range_fits(offset, size, n_copies, stride_tensor, dade_nbytes(tensor)),
                        "offset + (n_copies-1)*stride_tensor + size <= dade_nbytes(tensor) && \"tensor write out of bounds\"");
        backend->iface.set_tensor_2d_async(backend, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        return;
    }

    const char * bounds = "offset + size <= dade_nbytes(tensor) && \"tensor write out of bounds\"";
    // Each copy goes through the single async write, which checks its range and falls back to a
    // blocking write if the backend has no async slot. In that case the backend is synchronized
    // before each copy. With n_copies 0 the loop does nothing.
    for (size_t k = 0; k < n_copies; k++) {
        dade_backend_tensor_set_async(backend, tensor, (const char *) data + k * stride_data,
                                      strided_position(offset, k, stride_tensor, bounds), size);
    }
}

void dade_backend_tensor_get_2d_async(dade_backend_t backend, const struct dade_tensor * tensor, void * data,
                                      size_t offset, size_t size, size_t n_copies,
                                      size_t stride_tensor, size_t stride_data) {
    DADE_ASSERT(backend);
    DADE_ASSERT(tensor);
    DADE_ASSERT(tensor->data != NULL && "tensor not allocated");

    // The read side follows dade_backend_tensor_set_2d_async step by step: a checked call of the
    // 2d slot, or one async read per copy.
    if (n_copies >= 2 && backend->iface.get_tensor_2d_async != NULL) {
        if (size == 0) {
            return;
        }
        DADE_CHECK_TEXT(strided_range_fits(offset, size, n_copies, stride_tensor, dade_nbytes(tensor)),
                        "offset + (n_copies-1)*stride_tensor + size <= dade_nbytes(tensor) && \"tensor read out of bounds\"");
        backend->iface.get_tensor_2d_async(backend, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        return;
    }

    const char * bounds = "offset + size <= dade_nbytes(tensor) && \"tensor read out of bounds\"";
    for (size_t k = 0; k < n_copies; k++) {
        dade_backend_tensor_get_async(backend, tensor, (char *) data + k * stride_data,
                                      strided_position(offset, k, stride_tensor, bounds), size);
    }
}

bool dade_backend_buffer_copy_tensor(const struct dade_tensor * src, struct dade_tensor * dst) {
    // The destination's buffer decides how to copy, and its slot is handed the source as it is.
    // False means that nothing could do the copy directly, either because the slot is missing or
    // because it declined, so the caller must have another way.
    dade_backend_buffer_t dst_buf = tensor_buffer(dst);
    if (dst_buf != NULL && dst_buf->iface.cpy_tensor != NULL) {
        return dst_buf->iface.cpy_tensor(dst_buf, src, dst);
    }
    return false;
}

void dade_backend_tensor_copy(struct dade_tensor * src, struct dade_tensor * dst) {
    // Equal layouts make the copy a plain move of bytes: the same range of dade_nbytes(src) is
    // valid on both sides.
    DADE_ASSERT(dade_are_same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) {
        return;
    }

    const size_t nbytes = dade_nbytes(src);
    // The cheapest route is tried first. A host source can be written straight into the
    // destination, and a host destination can be read into directly; only then is a copy between
    // buffers tried. The buffer field of the tensor itself is used here, so a view must have been
    // through dade_backend_view_init.
    if (dade_backend_buffer_is_host(src->buffer)) {
        dade_backend_tensor_set(dst, src->data, 0, nbytes);
    } else if (dade_backend_buffer_is_host(dst->buffer)) {
        dade_backend_tensor_get(src, dst->data, 0, nbytes);
    } else if (!dade_backend_buffer_copy_tensor(src, dst)) {
        // malloc(0) may return NULL, which would be mistaken for running out of memory below, so
        // an empty tensor leaves first.
        if (nbytes == 0) {
            return;
        }
        // neither side is addressable by the CPU: stage through host memory
        void * staging = malloc(nbytes);
        if (staging == NULL) {
            DADE_LOG_ERROR("%s: failed to allocate %zu bytes of host memory to copy tensor %s to %s\n",
                           __func__, nbytes, src->name, dst->name);
            DADE_ABORT("%s: out of host memory for a staged tensor copy", __func__);
        }
        // The read has to complete before the write starts, as both use the same staging block.
        // The blocking transfers give that order.
        dade_backend_tensor_get(src, staging, 0, nbytes);
        dade_backend_tensor_set(dst, staging, 0, nbytes);
        free(staging);
    }
}

void dade_backend_tensor_copy_n(struct dade_tensor * const * srcs, struct dade_tensor * const * dsts, size_t n) {
    if (n == 0) {
        return;
    }
    // All pairs are checked before the first copy, so a mismatch late in the batch does not leave
    // earlier tensors already overwritten.
    for (size_t i = 0; i < n; i++) {
        DADE_ASSERT(dade_are_same_layout(srcs[i], dsts[i]) && "cannot copy tensors with different layouts");
    }

    std::vector<dade_backend_buffer_type_t> bufts(n);
    bool same_buft = true;
    // Grouping looks at the destinations alone. The sources of one group may sit in buffers of
    // several types, which the cpy_tensor_n slot must either cope with or refuse.
    for (size_t i = 0; i < n; i++) {
        dade_backend_buffer_t buf = tensor_buffer(dsts[i]);
        DADE_ASSERT(buf != NULL && "tensor buffer not set");
        bufts[i] = buf->buft;
        same_buft = same_buft && bufts[i] == bufts[0];
    }

    if (same_buft) {
        dade_backend_buffer_t buf = tensor_buffer(dsts[0]);
        // The slot may refuse by returning false. The loop below then copies every pair again from
        // the start, so a refusal carries no credit for pairs already done.
        if (buf->iface.cpy_tensor_n != NULL && buf->iface.cpy_tensor_n(buf, srcs, dsts, n)) {
            return;
        }
        for (size_t i = 0; i < n; i++) {
            dade_backend_tensor_copy(srcs[i], dsts[i]);
        }
        return;
    }

    // Sources and destinations are regrouped with the same indices, which keeps the pairs
    // together. The recursive call sees one destination type and does not split again.
    for (const auto & group : group_by_buft(bufts)) {
        std::vector<struct dade_tensor *> g_srcs, g_dsts;
        for (size_t i : group) {
            g_srcs.push_back(srcs[i]);
            g_dsts.push_back(dsts[i]);
        }
        dade_backend_tensor_copy_n(g_srcs.data(), g_dsts.data(), group.size());
    }
}

void dade_backend_tensor_copy_async(dade_backend_t backend_src, dade_backend_t backend_dst,
                                    struct dade_tensor * src, struct dade_tensor * dst) {
    DADE_ASSERT(dade_are_same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) {
        return;
    }
    DADE_ASSERT(backend_dst);
    // The destination backend is asked to queue the copy and is given both backends, so it can
    // order the copy against work on the source side. Returning false hands the job to the
    // blocking path.
    if (backend_dst->iface.cpy_tensor_async != NULL &&
        backend_dst->iface.cpy_tensor_async(backend_src, backend_dst, src, dst)) {
        return;
    }
    // no queued copy: wait for all work on both sides, then copy
    dade_backend_synchronize(backend_src);
    dade_backend_synchronize(backend_dst);
    dade_backend_tensor_copy(src, dst);
}

// ---------------------------------------------------------------------------
// Placement
// ---------------------------------------------------------------------------

enum dade_status dade_backend_tensor_alloc(dade_backend_buffer_t buffer, struct dade_tensor * tensor, void * addr) {
    // The tensor must be unplaced and must own its memory. Views go through dade_backend_view_init
    // instead, and placing a tensor a second time stops at these assertions.
    DADE_ASSERT(tensor);
    DADE_ASSERT(tensor->buffer == NULL);
    DADE_ASSERT(tensor->data == NULL);
    DADE_ASSERT(tensor->view_src == NULL);

    // NULL for an empty buffer or one without a get_base slot. The lower bound is skipped then,
    // and the address itself is treated as the offset below.
    void * base = dade_backend_buffer_get_base(buffer);
    if (base != NULL) {
        // This check comes before the subtraction below, which would wrap for an address under the
        // base. The comparison uses integers because ordering unrelated pointers is not defined by
        // the language.
        DADE_CHECK_TEXT((uintptr_t) addr >= (uintptr_t) base, "addr >= dade_backend_buffer_get_base(buffer)");
    }
    // Meta buffers are exempt from the upper bound. For the rest, a base of 4096, an address of
    // 4352 and a buffer of 512 bytes give offset 256, so an allocation size of up to 256 fits. The
    // allocation size is used, not dade_nbytes, because it can be larger.
    if (!dade_backend_buffer_is_meta(buffer)) {
        // addr + alloc size <= base + size, with base 0 when the buffer has none
        const size_t offset = (size_t) ((uintptr_t) addr - (uintptr_t) base);
        DADE_CHECK_TEXT(range_fits(offset, dade_backend_buffer_get_alloc_size(buffer, tensor),
                                   dade_backend_buffer_get_size(buffer)),
                        "dade_backend_buffer_is_meta(buffer) || (char *) addr + dade_backend_buffer_get_alloc_size(buffer, tensor) <= (char *) dade_backend_buffer_get_base(buffer) + dade_backend_buffer_get_size(buffer)");
    }

    // Both fields are set before the init_tensor slot runs, so the slot sees a placed tensor. If
    // it returns an error they stay set, and the caller must not take a non-null data pointer as a
    // sign of success.
    tensor->buffer = buffer;
    tensor->data   = addr;
    return dade_backend_buffer_init_tensor(buffer, tensor);
}

enum dade_status dade_backend_view_init(struct dade_tensor * tensor) {
    DADE_ASSERT(tensor);
    DADE_ASSERT(tensor->buffer == NULL);
    DADE_ASSERT(tensor->view_src != NULL);
    // The source must already be placed, because the view takes its buffer and address from it.
    // When placing a list of tensors, sources have to come before their views.
    DADE_ASSERT(tensor->view_src->buffer != NULL);
    DADE_ASSERT(tensor->view_src->data != NULL);

    tensor->buffer = tensor->view_src->buffer;
    // view_offs counts bytes, hence the cast to char. A source at 4096 with an offset of 64 puts
    // the view at 4160.
    tensor->data   = (char *) tensor->view_src->data + tensor->view_offs;
    return dade_backend_buffer_init_tensor(tensor->buffer, tensor);
}

// ---------------------------------------------------------------------------
// Multi-buffers
// ---------------------------------------------------------------------------

struct dade_backend_multi_buffer_context {
    // Both the array and the buffers it points to belong to the multi-buffer and are released with
    // it.
    dade_backend_buffer_t * buffers;
    size_t                  n_buffers;
};

// Frees the parts, then the array, then the context, in that order because each step reads the
// next. The record of the multi-buffer is left alone: dade_backend_buffer_free releases it
// afterwards. The address of this function also marks a buffer as a multi-buffer.
static void dade_backend_multi_buffer_free_buffer(dade_backend_buffer_t buffer) {
    DADE_ASSERT(buffer);
    auto * ctx = (struct dade_backend_multi_buffer_context *) buffer->context;
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        dade_backend_buffer_free(ctx->buffers[i]);
    }
    free(ctx->buffers);
    free(ctx);
}

static void dade_backend_multi_buffer_clear(dade_backend_buffer_t buffer, uint8_t value) {
    DADE_ASSERT(buffer);
    auto * ctx = (struct dade_backend_multi_buffer_context *) buffer->context;
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        // Going through the wrapper, not the slot, lets empty parts be skipped.
        dade_backend_buffer_clear(ctx->buffers[i], value);
    }
}

// A multi-buffer is a handle for freeing, clearing and setting usage as a group. The transfer
// slots are null because tensors refer to the individual buffers, so no transfer is dispatched to
// the multi-buffer itself.
static const struct dade_backend_buffer_i dade_backend_multi_buffer_i = {
    /* .free_buffer   = */ dade_backend_multi_buffer_free_buffer,
    /* .get_base      = */ NULL,
    /* .init_tensor   = */ NULL,
    /* .memset_tensor = */ NULL,
    /* .set_tensor    = */ NULL,
    /* .get_tensor    = */ NULL,
    /* .set_tensor_2d = */ NULL,
    /* .get_tensor_2d = */ NULL,
    /* .cpy_tensor    = */ NULL,
    /* .clear         = */ dade_backend_multi_buffer_clear,
    /* .reset         = */ NULL,
    /* .set_tensor_n  = */ NULL,
    /* .get_tensor_n  = */ NULL,
    /* .cpy_tensor_n  = */ NULL,
};

// Takes ownership of the buffers but not of the array that lists them, which is copied and may be
// a local of the caller. The buffers must not be freed separately afterwards.
dade_backend_buffer_t dade_backend_multi_buffer_alloc_buffer(dade_backend_buffer_t * buffers, size_t n) {
    DADE_ASSERT(n > 0);
    auto * ctx = (struct dade_backend_multi_buffer_context *) malloc(sizeof(struct dade_backend_multi_buffer_context));
    if (ctx == NULL) {
        DADE_LOG_ERROR("%s: failed to allocate the multi-buffer context\n", __func__);
        DADE_ABORT("%s: out of memory", __func__);
    }
    ctx->n_buffers = n;
    ctx->buffers   = (dade_backend_buffer_t *) calloc(n, sizeof(dade_backend_buffer_t));
    DADE_ASSERT(ctx->buffers != NULL);

    size_t total_size = 0;
    for (size_t i = 0; i < n; i++) {
        dade_backend_buffer_t buffer = buffers[i];
        DADE_ASSERT(buffer);
        ctx->buffers[i] = buffer;
        // The size reported for the multi-buffer is the sum of its parts, so it can exceed the
        // maximum size of the buffer type, which applies to each part.
        total_size += buffer->size;
    }
    // The type is taken from the first buffer, so queries on the multi-buffer such as name,
    // alignment or host access answer for that one.
    return dade_backend_buffer_init(buffers[0]->buft, dade_backend_multi_buffer_i, ctx, total_size);
}

bool dade_backend_buffer_is_multi_buffer(dade_backend_buffer_t buffer) {
    DADE_ASSERT(buffer);
    // Identity is tested by the free_buffer pointer, so no separate kind field is needed. An
    // interface that wraps this function in another one would no longer be recognised.
    return buffer->iface.free_buffer == dade_backend_multi_buffer_free_buffer;
}

void dade_backend_multi_buffer_set_usage(dade_backend_buffer_t buffer, enum dade_backend_buffer_usage usage) {
    DADE_ASSERT(buffer);
    DADE_ASSERT(dade_backend_buffer_is_multi_buffer(buffer));
    auto * ctx = (struct dade_backend_multi_buffer_context *) buffer->context;
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        // The general setter is called rather than assigning the field, so a multi-buffer nested
        // inside this one passes the usage on as well.
        dade_backend_buffer_set_usage(ctx->buffers[i], usage);
    }
}

// ---------------------------------------------------------------------------
// Batched buffer allocation
// ---------------------------------------------------------------------------

std::vector<dade_backend_buft_alloc_buffer_n_plan_item>
dade_backend_buft_alloc_buffer_n_plan(dade_backend_buffer_type_t buft, struct dade_tensor ** tensors, int32_t n) {
    // Splits the tensors into consecutive runs that each go into one buffer. An item holds the
    // size of the buffer and the half-open index range first to end. The order of the tensors is
    // kept and no attempt is made to pack them more tightly.
    DADE_ASSERT(buft);
    const size_t alignment = dade_backend_buft_get_alignment(buft);
    const size_t max_size  = dade_backend_buft_get_max_size(buft);

    std::vector<dade_backend_buft_alloc_buffer_n_plan_item> plan;
    if (n <= 0) {
        return plan;
    }

    // cur is the size of the run being built and first is the index where it starts.
    size_t  cur   = 0;
    int32_t first = 0;
    for (int32_t i = 0; i < n; i++) {
        const struct dade_tensor * t = tensors[i];
        size_t s = 0;
        // Tensors that are already placed and views need no new memory. They add 0 but remain
        // inside the index range, so the allocation pass still visits them.
        if (t->data == NULL && t->view_src == NULL) {
            s = DADE_PAD(dade_backend_buft_get_alloc_size(buft, t), alignment);
        }
        // A run with size 0 accepts any tensor, so one larger than max_size gets a run of its own
        // instead of an endless split, and the allocator decides whether it can serve it. The test
        // cur <= max_size protects the subtraction after such a tensor.
        if (cur == 0 || (cur <= max_size && s <= max_size - cur)) {
            cur += s;
        } else {
            // With max_size 100 and padded sizes 64, 64 and 32, the second tensor does not fit in
            // the remaining 36, so {64, 0, 1} is stored. The third does fit after the second, and
            // the final step stores {96, 1, 3}.
            plan.push_back({cur, first, i});
            first = i;
            cur   = s;
        }
    }
    // The last run is still open when the loop ends. A run of size 0 is dropped, so items always
    // have a size above 0 and the plan is empty when no tensor needs memory.
    if (cur > 0) {
        plan.push_back({cur, first, n});
    }
    return plan;
}

static dade_backend_buffer_t dade_backend_buft_alloc_buffer_n_default(dade_backend_buffer_type_t buft,
                                                                      struct dade_tensor ** tensors, int32_t n) {
    const auto plan = dade_backend_buft_alloc_buffer_n_plan(buft, tensors, n);

    std::vector<dade_backend_buffer_t> buffers;
    // Called on each failure path so that the buffers made for earlier runs are released along
    // with the current one.
    auto free_all = [&]() {
        for (dade_backend_buffer_t b : buffers) {
            dade_backend_buffer_free(b);
        }
    };

    for (const auto & item : plan) {
        // A single request per planned run. The size already includes the padding of each tensor,
        // which the tensor allocator below relies on to fit them all.
        dade_backend_buffer_t buffer = dade_backend_buft_alloc_buffer(buft, item.size);
        if (buffer == NULL) {
            DADE_LOG_ERROR("%s: failed to allocate %s buffer of size %zu\n", "dade_backend_buft_alloc_buffer_n_default",
                           dade_backend_buft_name(buft), item.size);
            free_all();
            return NULL;
        }
        // Stored before any tensor is placed, so a failure in the loop below releases this buffer
        // too.
        buffers.push_back(buffer);

        // A fresh allocator for each buffer hands out addresses in it, in the same tensor order
        // that the plan used to add up the sizes.
        struct dade_tallocr talloc = dade_tallocr_new(buffer);
        for (int32_t i = item.first; i < item.end; i++) {
            struct dade_tensor * t = tensors[i];
            enum dade_status status = DADE_STATUS_SUCCESS;
            // Three cases: a tensor without memory is allocated from this buffer, a view not yet
            // set up takes its place from its source, and the rest are left as they are. A view's
            // source must have been placed by now, either earlier in the list or before the call.
            if (t->data == NULL && t->view_src == NULL) {
                status = dade_tallocr_alloc(&talloc, t);
            } else if (t->view_src != NULL && t->buffer == NULL) {
                status = dade_backend_view_init(t);
            }
            if (status != DADE_STATUS_SUCCESS) {
                DADE_LOG_ERROR("%s: failed to initialize tensor %s\n", "dade_backend_buft_alloc_buffer_n_default",
                               t->name);
                free_all();
                return NULL;
            }
        }
    }

    // Nothing had to be allocated. The caller also gets NULL on failure, where an error has been
    // logged, so NULL alone does not tell the two apart.
    if (buffers.empty()) {
        return NULL;
    }
    // One buffer is returned as it is, which keeps its base address and transfer slots available.
    // With several, the multi-buffer takes ownership of them and the caller still has a single
    // handle to free.
    if (buffers.size() == 1) {
        return buffers[0];
    }
    return dade_backend_multi_buffer_alloc_buffer(buffers.data(), buffers.size());
}

dade_backend_buffer_t dade_backend_buft_alloc_buffer_n(dade_backend_buffer_type_t buft, struct dade_tensor ** tensors,
                                                       int32_t n) {
    DADE_ASSERT(buft);
    // A buffer type can replace the whole procedure, including the split into buffers. It then
    // also has to place the tensors and set up the views, which the default version does itself.
    if (buft->iface.alloc_buffer_n != NULL) {
        return buft->iface.alloc_buffer_n(buft, tensors, n);
    }
    return dade_backend_buft_alloc_buffer_n_default(buft, tensors, n);
}

// Answers how much the allocation would take without allocating. The default sums the same plan
// that the default allocation follows, so padding and skipped tensors are counted alike: runs of
// 64 and 96 bytes give 160.
size_t dade_backend_buft_get_alloc_size_n(dade_backend_buffer_type_t buft, struct dade_tensor ** tensors, int32_t n) {
    DADE_ASSERT(buft);
    if (buft->iface.get_alloc_size_n != NULL) {
        return buft->iface.get_alloc_size_n(buft, tensors, n);
    }
    size_t total = 0;
    for (const auto & item : dade_backend_buft_alloc_buffer_n_plan(buft, tensors, n)) {
        total += item.size;
    }
    return total;
}
