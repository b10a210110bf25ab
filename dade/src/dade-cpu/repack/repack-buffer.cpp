// The "CPU_REPACK" buffer type, the choice of layout for a weight and the
// extra-buffer-type object through which the CPU backend hands matrix
// products over repacked weights to their traits.
//
// A CPU_REPACK buffer is CPU host memory whose init_tensor binds each tensor
// to its layout (the traits object, stored in `extra`) and whose set_tensor
// re-lays the whole tensor on upload. Re-laid bytes are not the tensor's
// logical layout: reading them back, copying them or handing the tensor to
// any operator but the two products is refused by name. A tensor without a
// layout keeps its plain bytes and takes the ordinary roads.

#include "dade-cpu/repack/repack.h"
#include "dade-backend-impl.h"

#include <atomic>
#include <string.h>

using dade::cpu::repack::layout_desc;
using dade::cpu::repack::tensor_traits;
using dade::cpu::repack::tensor_traits_base;

namespace {

// The instances that have kernels in this build.
struct layout_entry {
    tensor_traits_base * traits;
    const layout_desc *  desc;
};

template <typename BLOCK, int64_t BL, int64_t NCOLS, enum dade_type ACT> layout_entry make_entry() {
    static tensor_traits<BLOCK, BL, NCOLS, ACT> traits;
    return {&traits, &dade::cpu::repack::layout<BLOCK, BL, NCOLS, ACT>()};
}

struct layout_table {
    layout_entry q1_0_4x4, q1_0_4x8, q4_0_4x4, q4_0_4x8, q4_0_8x8, q4_K_8x4, q4_K_8x8, q5_K_8x4, q5_K_8x8, q6_K_8x4,
        q6_K_8x8, q2_K_8x8, iq4_nl_4x4, iq4_nl_8x8, mxfp4_4x4, mxfp4_8x8, q8_0_4x4, q8_0_4x8,
        q8_0_16x4;
};

// All nineteen layouts, created together on first use in this order.
const layout_table & layouts() {
    static const layout_table table = {
        make_entry<block_q1_0, 4, 4, DADE_TYPE_Q8_0>(),   make_entry<block_q1_0, 8, 4, DADE_TYPE_Q8_0>(),
        make_entry<block_q4_0, 4, 4, DADE_TYPE_Q8_0>(),   make_entry<block_q4_0, 8, 4, DADE_TYPE_Q8_0>(),
        make_entry<block_q4_0, 8, 8, DADE_TYPE_Q8_0>(),   make_entry<block_q4_K, 4, 8, DADE_TYPE_Q8_K>(),
        make_entry<block_q4_K, 8, 8, DADE_TYPE_Q8_K>(),   make_entry<block_q5_K, 4, 8, DADE_TYPE_Q8_K>(),
        make_entry<block_q5_K, 8, 8, DADE_TYPE_Q8_K>(),   make_entry<block_q6_K, 4, 8, DADE_TYPE_Q8_K>(),
        make_entry<block_q6_K, 8, 8, DADE_TYPE_Q8_K>(),   make_entry<block_q2_K, 8, 8, DADE_TYPE_Q8_K>(),
        make_entry<block_iq4_nl, 4, 4, DADE_TYPE_Q8_0>(), make_entry<block_iq4_nl, 8, 8, DADE_TYPE_Q8_0>(),
        make_entry<block_mxfp4, 4, 4, DADE_TYPE_Q8_0>(),  make_entry<block_mxfp4, 8, 8, DADE_TYPE_Q8_0>(),
        make_entry<block_q8_0, 4, 4, DADE_TYPE_Q8_0>(),   make_entry<block_q8_0, 8, 4, DADE_TYPE_Q8_0>(),
        make_entry<block_q8_0, 4, 16, DADE_TYPE_Q8_0>(),
    };
    return table;
}

const layout_entry * all_layouts(int * n) {
    const layout_table & t      = layouts();
    static const layout_entry list[] = {t.q1_0_4x4,   t.q1_0_4x8,   t.q4_0_4x4,  t.q4_0_4x8,  t.q4_0_8x8, t.q4_K_8x4,
                                        t.q4_K_8x8,   t.q5_K_8x4,   t.q5_K_8x8,  t.q6_K_8x4,  t.q6_K_8x8, t.q2_K_8x8,
                                        t.iq4_nl_4x4, t.iq4_nl_8x8, t.mxfp4_4x4, t.mxfp4_8x8, t.q8_0_4x4, t.q8_0_4x8,
                                        t.q8_0_16x4};
    *n = (int) (sizeof(list) / sizeof(list[0]));
    return list;
}

std::atomic<const layout_entry *> g_forced{nullptr};

// The processor's choice; a layout needs ne[1] to be a multiple of its rows.
tensor_traits_base * choose_layout(const struct dade_tensor * t) {
    const layout_table & L   = layouts();
    const int64_t        ne1 = t->ne[1];
    switch (t->type) {
        case DADE_TYPE_Q4_0:
            if ((dade_cpu_has_avx2() || (dade_cpu_has_sve() && dade_cpu_has_matmul_int8() && dade_cpu_get_sve_cnt() == 32)) &&
                ne1 % 8 == 0) {
                return L.q4_0_8x8.traits;
            }
            if (dade_cpu_has_neon() && dade_cpu_has_matmul_int8() && ne1 % 4 == 0) {
                return L.q4_0_4x8.traits;
            }
            if (dade_cpu_has_neon() && dade_cpu_has_dotprod() && ne1 % 4 == 0) {
                return L.q4_0_4x4.traits;
            }
            if (dade_cpu_has_vxe() && ne1 % 4 == 0) {
                return L.q4_0_4x4.traits;
            }
            return nullptr;
        case DADE_TYPE_IQ4_NL:
            if (dade_cpu_has_avx2() && ne1 % 8 == 0) {
                return L.iq4_nl_8x8.traits;
            }
            if (dade_cpu_has_neon() && dade_cpu_has_dotprod() && ne1 % 4 == 0) {
                return L.iq4_nl_4x4.traits;
            }
            return nullptr;
        case DADE_TYPE_MXFP4:
            if (dade_cpu_has_avx2() && ne1 % 8 == 0) {
                return L.mxfp4_8x8.traits;
            }
            if (dade_cpu_has_neon() && dade_cpu_has_dotprod() && ne1 % 4 == 0) {
                return L.mxfp4_4x4.traits;
            }
            return nullptr;
        case DADE_TYPE_Q8_0:
            // a prompt's products by byte dot products over sixteen rows at
            // a time, each block's sum scaled once (the blocked road scales
            // every four products apart); decoding streams the same bytes
            // at the plain road's rate. Expert weights keep the plain
            // roads, whose expert products read only the chosen experts
            // and take a prompt's rows by blocks.
            if (dade_cpu_has_avx2() && ne1 % 16 == 0 && t->ne[2] == 1 && t->ne[3] == 1) {
                return L.q8_0_16x4.traits;
            }
            if (dade_cpu_has_neon() && dade_cpu_has_matmul_int8() && ne1 % 4 == 0) {
                return L.q8_0_4x8.traits;
            }
            if (dade_cpu_has_neon() && dade_cpu_has_dotprod() && ne1 % 4 == 0) {
                return L.q8_0_4x4.traits;
            }
            return nullptr;
        case DADE_TYPE_Q2_K:
            if (dade_cpu_has_avx512() && ne1 % 8 == 0) {
                return L.q2_K_8x8.traits;
            }
            return nullptr;
        case DADE_TYPE_Q4_K:
            if (dade_cpu_has_avx2() && ne1 % 8 == 0) {
                return L.q4_K_8x8.traits;
            }
            if (dade_cpu_has_neon() && dade_cpu_has_matmul_int8() && ne1 % 8 == 0) {
                return L.q4_K_8x8.traits;
            }
            if (dade_cpu_has_neon() && dade_cpu_has_dotprod() && ne1 % 8 == 0) {
                return L.q4_K_8x4.traits;
            }
            return nullptr;
        case DADE_TYPE_Q5_K:
            if (dade_cpu_has_neon() && dade_cpu_has_matmul_int8() && ne1 % 8 == 0) {
                return L.q5_K_8x8.traits;
            }
            if (dade_cpu_has_neon() && dade_cpu_has_dotprod() && ne1 % 8 == 0) {
                return L.q5_K_8x4.traits;
            }
            return nullptr;
        case DADE_TYPE_Q6_K:
            if (dade_cpu_has_neon() && dade_cpu_has_matmul_int8() && ne1 % 8 == 0) {
                return L.q6_K_8x8.traits;
            }
            if (dade_cpu_has_neon() && dade_cpu_has_dotprod() && ne1 % 8 == 0) {
                return L.q6_K_8x4.traits;
            }
            return nullptr;
        case DADE_TYPE_Q1_0:
            if (dade_cpu_has_neon() && dade_cpu_has_matmul_int8() && ne1 % 4 == 0) {
                return L.q1_0_4x8.traits;
            }
            if (dade_cpu_has_neon() && dade_cpu_has_dotprod() && ne1 % 4 == 0) {
                return L.q1_0_4x4.traits;
            }
            return nullptr;
        default:
            return nullptr;
    }
}

tensor_traits_base * traits_of(const struct dade_tensor * tensor) {
    return static_cast<tensor_traits_base *>(tensor->extra);
}

// Re-laid bytes are not the tensor's logical layout: a read-back is refused
// by name rather than handing out scrambled rows.
void repack_buffer_get_tensor(dade_backend_buffer_t buffer, const struct dade_tensor * tensor, void * data,
                              size_t offset, size_t size) {
    (void) buffer;
    const tensor_traits_base * traits = traits_of(tensor);
    if (traits != nullptr) {
        DADE_ABORT("%s: tensor %s is stored re-laid as %s and cannot be read back", "CPU_REPACK", tensor->name,
                   dade::cpu::repack::traits_layout(traits)->name);
    }
    memcpy(data, (const char *) tensor->data + offset, size);
}

} // namespace

// ---- Buffer operations --------------------------------------------------------

enum dade_status dade_backend_cpu_repack_buffer_init_tensor(dade_backend_buffer_t buffer,
                                                            struct dade_tensor *  tensor) {
    (void) buffer;
    tensor->extra = static_cast<void *>(dade_repack_get_optimal_repack_type(tensor));
    return DADE_STATUS_SUCCESS;
}

void dade_backend_cpu_repack_buffer_set_tensor(dade_backend_buffer_t buffer, struct dade_tensor * tensor,
                                               const void * data, size_t offset, size_t size) {
    (void) buffer;
    tensor_traits_base * traits = traits_of(tensor);
    if (traits == nullptr) {
        // no layout: the tensor keeps its plain bytes
        memcpy((char *) tensor->data + offset, data, size);
        return;
    }
    DADE_CHECK_TEXT(offset == 0, "offset == 0");
    DADE_CHECK_TEXT(size == dade_nbytes(tensor), "size == dade_nbytes(tensor)");
    const int OK = traits->repack(tensor, data, size);
    DADE_CHECK_TEXT(OK == 0, "OK == 0");
}

// ---- Buffer type --------------------------------------------------------------

const char * dade_backend_cpu_repack_buffer_type_get_name(dade_backend_buffer_type_t buft) {
    (void) buft;
    return "CPU_REPACK";
}

dade_backend_buffer_t dade_backend_cpu_repack_buffer_type_alloc_buffer(dade_backend_buffer_type_t buft, size_t size) {
    dade_backend_buffer_t buffer = dade_backend_buft_alloc_buffer(dade_backend_cpu_buffer_type(), size);
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->buft              = buft;
    buffer->iface.init_tensor = dade_backend_cpu_repack_buffer_init_tensor;
    buffer->iface.set_tensor  = dade_backend_cpu_repack_buffer_set_tensor;
    buffer->iface.get_tensor  = repack_buffer_get_tensor;
    buffer->iface.cpy_tensor  = nullptr;
    return buffer;
}

size_t dade_backend_cpu_repack_buffer_type_get_alignment(dade_backend_buffer_type_t buft) {
    (void) buft;
    return 32;
}

namespace dade::cpu::repack {

const layout_desc * traits_layout(const dade::cpu::tensor_traits * traits) {
    int                  n    = 0;
    const layout_entry * list = all_layouts(&n);
    for (int i = 0; i < n; ++i) {
        if (static_cast<const dade::cpu::tensor_traits *>(list[i].traits) == traits) {
            return list[i].desc;
        }
    }
    return nullptr;
}

bool extra_buffer_type::supports_op(struct dade_backend_device * dev, const struct dade_tensor * op) {
    (void) dev;
    const struct dade_tensor * src0 = op->src[0];
    const struct dade_tensor * src1 = op->src[1];
    const bool weight_shape = (op->op == DADE_OP_MUL_MAT && dade_n_dims(src0) == 2) ||
                              (op->op == DADE_OP_MUL_MAT_ID && dade_n_dims(src0) == 3);
    if (!weight_shape || src0->buffer == nullptr || src0->buffer->buft != dade_backend_cpu_repack_buffer_type() ||
        dade_repack_get_optimal_repack_type(src0) == nullptr) {
        return false;
    }
    if (src1->buffer != nullptr && !dade_backend_buft_is_host(src1->buffer->buft)) {
        return false;
    }
    if (src1->type != DADE_TYPE_F32 || src1->nb[0] != sizeof(float)) {
        return false;
    }
    // the four-row quantisers of MUL_MAT read a group as four consecutive rows
    return op->op != DADE_OP_MUL_MAT || src1->nb[1] == (size_t) src1->ne[0] * sizeof(float);
}

dade::cpu::tensor_traits * extra_buffer_type::get_tensor_traits(const struct dade_tensor * op) {
    if (op->op != DADE_OP_MUL_MAT && op->op != DADE_OP_MUL_MAT_ID) {
        return nullptr;
    }
    const struct dade_tensor * src0 = op->src[0];
    if (src0->buffer == nullptr || src0->buffer->buft != dade_backend_cpu_repack_buffer_type()) {
        return nullptr;
    }
    return traits_of(src0);
}

} // namespace dade::cpu::repack

dade::cpu::repack::tensor_traits_base * dade_repack_get_optimal_repack_type(const struct dade_tensor * t) {
    layouts(); // every instance exists before the first choice
    if (const layout_entry * forced = g_forced.load(std::memory_order_acquire)) {
        return t->type == forced->desc->type && t->ne[1] % forced->desc->ncols == 0 ? forced->traits : nullptr;
    }
    return choose_layout(t);
}

bool dade_repack_force_layout(const char * name) {
    if (name == nullptr) {
        g_forced.store(nullptr, std::memory_order_release);
        return true;
    }
    int                  n    = 0;
    const layout_entry * list = all_layouts(&n);
    for (int i = 0; i < n; ++i) {
        if (strcmp(list[i].desc->name, name) == 0) {
            g_forced.store(&list[i], std::memory_order_release);
            return true;
        }
    }
    return false;
}

dade::cpu::repack::extra_buffer_type * dade_repack_extra_buffer_type(void) {
    static dade::cpu::repack::extra_buffer_type extra;
    return &extra;
}

dade_backend_buffer_type_t dade_backend_cpu_repack_buffer_type(void) {
    static struct dade_backend_buffer_type buft = {
        /* .iface   = */ {
            /* .get_name         = */ dade_backend_cpu_repack_buffer_type_get_name,
            /* .alloc_buffer     = */ dade_backend_cpu_repack_buffer_type_alloc_buffer,
            /* .alloc_buffer_n   = */ nullptr,
            /* .get_alignment    = */ dade_backend_cpu_repack_buffer_type_get_alignment,
            /* .get_max_size     = */ nullptr,
            /* .get_alloc_size   = */ nullptr,
            /* .get_alloc_size_n = */ nullptr,
            /* .is_host          = */ nullptr,
        },
        /* .device  = */ dade_backend_reg_dev_get(dade_backend_cpu_reg(), 0),
        /* .context = */ dade_repack_extra_buffer_type(),
    };
    return &buft;
}

dade::cpu::extra_buffer_type * dade_repack_extra_context(void) {
    return dade_repack_extra_buffer_type();
}
