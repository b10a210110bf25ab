// Zeroing of tensors and gradients between training steps. Kept apart from
// the graph code because it writes tensor data through the backend layer.

#include "dade-impl.h"

// Services of the backend layer (C linkage, like the rest of its interface).
extern "C" {
void dade_backend_tensor_set(struct dade_tensor * tensor, const void * data, size_t offset, size_t size);
void dade_backend_tensor_memset(struct dade_tensor * tensor, uint8_t value, size_t offset, size_t size);
}

struct dade_tensor * dade_set_zero(struct dade_tensor * tensor) {
    if (dade_is_empty(tensor)) {
        return tensor;
    }
    if (tensor->buffer) {
        dade_backend_tensor_memset(tensor, 0, 0, dade_nbytes(tensor));
    } else {
        DADE_ASSERT(tensor->data);
        memset(tensor->data, 0, dade_nbytes(tensor));
    }
    return tensor;
}

void dade_graph_reset(struct dade_cgraph * cgraph) {
    if (!cgraph) {
        return;
    }
    DADE_ASSERT(cgraph->grads != NULL);

    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct dade_tensor * node     = cgraph->nodes[i];
        struct dade_tensor * grad_acc = dade_graph_get_grad_acc(cgraph, node);

        if (node->op == DADE_OP_OPT_STEP_ADAMW) {
            // clear the optimiser's first and second moments
            dade_set_zero(node->src[2]);
            dade_set_zero(node->src[3]);
        }

        if (grad_acc) {
            if (node->flags & DADE_TENSOR_FLAG_LOSS) {
                DADE_ASSERT(grad_acc->type == DADE_TYPE_F32);
                DADE_ASSERT(dade_is_scalar(grad_acc));

                const float onef = 1.0f;
                if (grad_acc->buffer) {
                    dade_backend_tensor_set(grad_acc, &onef, 0, sizeof(float));
                } else {
                    DADE_ASSERT(grad_acc->data);
                    *((float *) grad_acc->data) = onef;
                }
            } else {
                dade_set_zero(grad_acc);
            }
        }
    }
}
