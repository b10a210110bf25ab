// The kernels the executor hands nodes to, gathered in one table.
//
// Operators are reached through the table rather than by name so that the
// components which provide further kernels (operator kernels, the Hadamard
// transform, the fused normalisation, tiled and blocked products) join the
// executor by filling their entries in kernels.cpp. An empty entry means:
// no such kernel in this build. The executor refuses a graph with a node it
// has no kernel for before any node runs, and the product routes of an
// empty entry are simply not taken.
#pragma once

#include "dade-cpu-impl.h"
#include "matmul.h"

typedef void (*dade_cpu_forward_t)(const struct dade_compute_params * params, struct dade_tensor * dst);

#if !defined(DADE_CHECKED_OBJECT) // (sized by the build's operators: not for the objects the builds share)
struct dade_cpu_kernels {
    // kernel of each operator
    dade_cpu_forward_t forward[DADE_OP_COUNT];
    // which nodes of the operator the kernel takes (types, members); null:
    // all of them
    bool (*takes[DADE_OP_COUNT])(const struct dade_tensor * node, bool use_ref);

    // RMS_NORM and the following MUL in one pass (writes the MUL's result)
    void (*rms_norm_mul_fused)(const struct dade_compute_params * params, struct dade_tensor * rms_norm,
                               struct dade_tensor * mul);
    // MUL_MAT and the SOFT_MAX of its scores in one pass (writes the
    // SOFT_MAX's result): whether the pair is taken, and the pair computed
    bool (*mul_mat_soft_max_takes)(const struct dade_tensor * mul_mat, const struct dade_tensor * soft_max);
    void (*mul_mat_soft_max_fused)(const struct dade_compute_params * params, struct dade_tensor * mul_mat,
                                   struct dade_tensor * soft_max);
    // SSM_SCAN and a later copy of the states it writes, computed by the
    // scan's tasks: whether cpy is such a copy, whether it takes all the
    // states, and the pair computed (direct: the states written only where
    // the copy puts them)
    bool (*ssm_scan_store_pairs)(const struct dade_tensor * scan, const struct dade_tensor * cpy);
    bool (*ssm_scan_store_takes_all)(const struct dade_tensor * scan, const struct dade_tensor * cpy);
    void (*ssm_scan_store)(const struct dade_compute_params * params, struct dade_tensor * scan,
                           struct dade_tensor * cpy, bool direct);
    // MUL_MAT with the Hadamard hint: transform of src1's rows
    dade_cpu_forward_t fwht;
    // a build's own product for weight types outside the type table's dot
    // products: the whole node computed, or false before anything is written
    bool (*mul_mat_own_route)(const struct dade_compute_params * params, struct dade_tensor * dst);

    // tiled quantised products: work space, and the node (or one expert's
    // rows) computed, or false before anything is written
    size_t (*tiled_wdata_size)(int n_threads, const struct dade_tensor * node);
    bool (*mul_mat_tiled)(const struct dade_compute_params * params, struct dade_tensor * dst);
    bool (*mul_mat_id_tiled)(const struct dade_compute_params * params, struct dade_tensor * dst, int expert,
                             int64_t n_rows, const struct mmid_row_mapping * rows, void * scratch);
    // whether the tiled products also take experts of few rows (a test switch)
    bool (*tiled_forced)(void);
    // blocked float product C (m x n) = rows of A times rows of B over k
    // blocks, or false before anything is written
    bool (*blockmm_sgemm)(const struct dade_compute_params * params, int64_t m, int64_t n, int64_t k,
                          const void * A, int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc,
                          int Atype, int Btype, int Ctype);

    // A build's own rules, asked before the shared ones; each answers for
    // the nodes whose rule is the build's and returns false for the others.
    // Planned task count (may stop the program for an operator without a
    // CPU kernel, before any node runs) and work size:
    bool (*plan_n_tasks)(const struct dade_tensor * node, int n_threads, int * n_tasks);
    bool (*plan_work_size)(const struct dade_tensor * node, int n_tasks, size_t * size);
    // whether the CPU device computes the node (before the view operators
    // and the extra buffer types are asked):
    bool (*supports_op)(const struct dade_tensor * node, bool * supported);
    // after the byte copy of a same-type copy (thread by thread):
    dade_cpu_forward_t dup_same_type;
    // the work of a fused attention node for its task count, -1 when its
    // result depends on the count
    int64_t (*flash_attn_ext_work)(const struct dade_tensor * node);
};

extern const struct dade_cpu_kernels dade_cpu_kernel_table;

// The build's additions: constexpr dade_cpu_extension_fill(dade_cpu_kernels &)
// fills its entries at the end of building the table. A worker's build names
// the header that holds them; the shared library's own adds nothing.
#if DADE_HAS_CPU_EXTENSION
#include DADE_CPU_EXTENSION_HEADER
#else
#include "dade-cpu/cpu-extension-default.h"
#endif
#endif

// UNARY for the members with an element-wise kernel.
void dade_cpu_forward_unary_elementwise(const struct dade_compute_params * params, struct dade_tensor * dst);
