// Per-device tensors of meta tensors: each device of a meta buffer gets an
// ordinary tensor shaped by the meta tensor's split state and placed at the
// meta tensor's offset in that device's buffer.

#include "dade-backend-meta-impl.h"

#include <stdint.h>
#include <string.h>

dade_backend_meta_buffer_context * dade_backend_meta_buffer_ctx(dade_backend_buffer_t buffer) {
    return (dade_backend_meta_buffer_context *) buffer->context;
}

static struct dade_tensor * lookup(const dade_backend_meta_simple_tensor_container & c, const struct dade_tensor * tensor,
                                   size_t index) {
    auto it = c.tensors.find(tensor);
    if (it == c.tensors.end() || index >= it->second.size()) {
        return NULL;
    }
    return it->second[index];
}

struct dade_tensor * dade_backend_meta_buffer_simple_tensor(const struct dade_tensor * tensor, size_t index) {
    DADE_ASSERT(dade_backend_buffer_is_meta(tensor->buffer));
    const dade_backend_meta_buffer_context * buf_ctx = dade_backend_meta_buffer_ctx(tensor->buffer);
    DADE_ASSERT(index < buf_ctx->bufs.size());
    if (buf_ctx->containers[0].tensors.count(tensor) > 0) {
        return lookup(buf_ctx->containers[0], tensor, index);
    }
    return lookup(buf_ctx->containers[1 + buf_ctx->current_container], tensor, index);
}

void dade_backend_meta_buffer_init_tensor_impl(dade_backend_meta_simple_tensor_container & container,
                                               struct dade_tensor * tensor) {
    DADE_ASSERT(dade_backend_buffer_is_meta(tensor->buffer));
    dade_backend_meta_buffer_context * buf_ctx = dade_backend_meta_buffer_ctx(tensor->buffer);
    const size_t n = buf_ctx->bufs.size();

    const struct dade_backend_meta_split_state split_state = dade_backend_meta_get_split_state(container, tensor, true);
    DADE_ASSERT(dade_nelements(tensor) == 0 || split_state.axis != DADE_BACKEND_SPLIT_AXIS_UNKNOWN);
    DADE_ASSERT(split_state.n_segments <= 16);
    const int split_dim = split_state.axis;
    const bool is_split = dade_backend_meta_axis_is_dim(split_state.axis);

    const bool meta_view = tensor->view_src != NULL && tensor->view_src->buffer != NULL &&
                           dade_backend_buffer_is_meta(tensor->view_src->buffer);

    // per-device tensors made before for this tensor, when it is placed anew
    std::vector<struct dade_tensor *> previous;
    {
        auto it = container.tensors.find(tensor);
        if (it != container.tensors.end()) {
            previous = it->second;
        }
    }

    std::vector<struct dade_tensor *> simple(n, NULL);
    for (size_t j = 0; j < n; j++) {
        int64_t ne[DADE_MAX_DIMS];
        size_t  nb[DADE_MAX_DIMS];
        for (int k = 0; k < DADE_MAX_DIMS; k++) {
            ne[k] = tensor->ne[k];
            nb[k] = tensor->nb[k];
        }
        int64_t share = 0;
        if (is_split) {
            share = dade_backend_meta_split_extent(split_state, n, j);
            ne[split_dim] = share;
            for (int k = 0; k < DADE_MAX_DIMS; k++) {
                if (nb[k] > tensor->nb[split_dim]) {
                    nb[k] = (size_t) ((uint64_t) tensor->nb[k] * (uint64_t) share / (uint64_t) tensor->ne[split_dim]);
                }
            }
        }

        struct dade_tensor * t = container.new_tensor(j, tensor->type, ne);
        t->op = tensor->op;
        for (int k = 0; k < DADE_MAX_DIMS; k++) {
            t->nb[k] = nb[k];
        }
        t->flags = tensor->flags;
        memcpy(t->op_params, tensor->op_params, sizeof(t->op_params));
        dade_set_name(t, tensor->name);
        t->buffer    = buf_ctx->bufs[j];
        t->view_src  = tensor->view_src;
        t->view_offs = tensor->view_offs;

        if (meta_view) {
            struct dade_tensor * view_src_j = dade_backend_meta_buffer_simple_tensor(tensor->view_src, j);
            // a view is placed after the tensor it views
            DADE_ASSERT(view_src_j != NULL);
            t->view_src = view_src_j;
            if (is_split && t->view_offs != 0) {
                DADE_ASSERT(tensor->ne[split_dim] != 0);
                const struct dade_backend_meta_split_state vs = dade_backend_meta_get_split_state(tensor->view_src, true);
                const int split_dim_view_src = vs.axis;
                DADE_ASSERT(split_dim_view_src >= 0 && split_dim_view_src < DADE_MAX_DIMS);
                const size_t offset = t->view_offs;
                bool keep = offset <= tensor->view_src->nb[split_dim_view_src];
                for (int k = 0; k < DADE_MAX_DIMS && !keep; k++) {
                    const size_t extent = tensor->nb[k] * (size_t) tensor->ne[k];
                    keep = offset <= extent && extent < tensor->nb[split_dim];
                }
                if (!keep) {
                    t->view_offs = (size_t) ((uint64_t) offset * (uint64_t) share / (uint64_t) tensor->ne[split_dim]);
                }
            }
        }

        if (t->view_src != NULL) {
            t->data = (char *) t->view_src->data + t->view_offs;
            if (meta_view && t->view_src->buffer != NULL) {
                t->buffer = t->view_src->buffer;
            }
            if (t->buffer != NULL) {
                dade_backend_buffer_init_tensor(t->buffer, t);
            } else {
                t->extra = tensor->extra;
            }
        } else if ((uintptr_t) tensor->data == DADE_BACKEND_META_BATCHED_DATA) {
            // placed by batched allocation: the device tensors made then
            // hold the memory, and a new record takes over their place
            if (j < previous.size() && previous[j] != NULL) {
                t->buffer = previous[j]->buffer;
                t->data   = previous[j]->data;
                t->extra  = previous[j]->extra;
            } else {
                t->extra = tensor->extra;
            }
        } else if (t->buffer != NULL) {
            if (dade_backend_buffer_is_multi_buffer(t->buffer)) {
                DADE_ABORT("multi buffers are not supported by the meta backend");
            }
            const uintptr_t offset = (uintptr_t) tensor->data - (uintptr_t) dade_backend_buffer_get_base(tensor->buffer);
            t->data = (char *) dade_backend_buffer_get_base(t->buffer) + offset;
            dade_backend_buffer_init_tensor(t->buffer, t);
        } else {
            t->extra = tensor->extra;
        }

        for (int i = 0; i < DADE_MAX_SRC; i++) {
            struct dade_tensor * src = tensor->src[i];
            if (src == NULL) {
                t->src[i] = NULL;
            } else if (src == tensor) {
                t->src[i] = t;
            } else if (src->buffer != NULL && dade_backend_buffer_is_meta(src->buffer)) {
                t->src[i] = dade_backend_meta_buffer_simple_tensor(src, j);
            } else {
                t->src[i] = src;
            }
        }
        simple[j] = t;
    }

    // devices that hold none of a split source have nothing to compute
    for (int i = 0; i < DADE_MAX_SRC; i++) {
        const struct dade_tensor * src = tensor->src[i];
        if (src == NULL || src == tensor || src->buffer == NULL || !dade_backend_buffer_is_meta(src->buffer)) {
            continue;
        }
        const struct dade_backend_meta_split_state ss = dade_backend_meta_get_split_state(src, true);
        if (!dade_backend_meta_axis_is_dim(ss.axis)) {
            continue;
        }
        const size_t src_n = dade_backend_meta_buffer_ctx(src->buffer)->bufs.size();
        for (size_t j = 0; j < n && j < src_n; j++) {
            if (dade_backend_meta_split_extent(ss, src_n, j) == 0) {
                simple[j]->flags &= ~DADE_TENSOR_FLAG_COMPUTE;
            }
        }
    }

    container.tensors[tensor] = std::move(simple);
}

void dade_backend_meta_buffer_link_sources(const struct dade_tensor * tensor) {
    DADE_ASSERT(dade_backend_buffer_is_meta(tensor->buffer));
    const size_t n = dade_backend_meta_buffer_ctx(tensor->buffer)->bufs.size();
    for (int i = 0; i < DADE_MAX_SRC; i++) {
        struct dade_tensor * src = tensor->src[i];
        if (src == NULL || src == tensor || src->buffer == NULL || !dade_backend_buffer_is_meta(src->buffer)) {
            continue;
        }
        const struct dade_backend_meta_split_state ss = dade_backend_meta_get_split_state(src, true);
        const size_t src_n = dade_backend_meta_buffer_ctx(src->buffer)->bufs.size();
        for (size_t j = 0; j < n; j++) {
            struct dade_tensor * t = dade_backend_meta_buffer_simple_tensor(tensor, j);
            if (t == NULL) {
                continue;
            }
            t->src[i] = dade_backend_meta_buffer_simple_tensor(src, j);
            if (dade_backend_meta_axis_is_dim(ss.axis) && j < src_n && dade_backend_meta_split_extent(ss, src_n, j) == 0) {
                t->flags &= ~DADE_TENSOR_FLAG_COMPUTE;
            }
        }
    }
}
