// The encoding driver over the recording encoder. Barriers come exactly
// where a node reads memory an earlier node since the last barrier writes,
// or writes memory such a node reads or writes; a fused run is checked
// node by node, since its kernel reads every outside input of the run.
#include "dade-metal-encode.h"

#include <algorithm>
#include <cstring>

#include "dade-impl.h"
#include "dade-metal-ops.h"

namespace {

// The encoder of each operator, and whether it absorbs fused runs (the
// name's length is the literal's, known without a scan).
struct encoder_entry {
    std::string_view name;  // empty: no encoder
    bool             fuses;

    template <size_t N>
    constexpr encoder_entry(const char (&text)[N], bool f) : name(text, N - 1), fuses(f) {}

    constexpr encoder_entry(std::nullptr_t, bool f) : fuses(f) {}

    constexpr encoder_entry() : fuses(false) {}
};

using namespace std::string_view_literals;

constexpr encoder_entry encoder_of(enum dade_op op) {
    switch (op) {
        case DADE_OP_DUP:
        case DADE_OP_CPY:
        case DADE_OP_CONT: return { "dade_metal_op_cpy", false };
        case DADE_OP_ADD:
        case DADE_OP_SUB:
        case DADE_OP_MUL:
        case DADE_OP_DIV: return { "dade_metal_op_bin", true };
        case DADE_OP_ADD_ID: return { "dade_metal_op_add_id", false };
        case DADE_OP_ACC: return { "dade_metal_op_acc", false };
        case DADE_OP_SQR:
        case DADE_OP_SQRT:
        case DADE_OP_LOG:
        case DADE_OP_SIN:
        case DADE_OP_COS:
        case DADE_OP_SCALE:
        case DADE_OP_CLAMP:
        case DADE_OP_LEAKY_RELU:
        case DADE_OP_FILL:
        case DADE_OP_UNARY: return { "dade_metal_op_unary", true };
        case DADE_OP_SUM: return { "dade_metal_op_sum", false };
        case DADE_OP_SUM_ROWS:
        case DADE_OP_MEAN: return { "dade_metal_op_sum_rows", false };
        case DADE_OP_CUMSUM: return { "dade_metal_op_cumsum", false };
        case DADE_OP_ARGMAX: return { "dade_metal_op_argmax", false };
        case DADE_OP_COUNT_EQUAL: return { "dade_metal_op_count_equal", false };
        case DADE_OP_REPEAT: return { "dade_metal_op_repeat", false };
        case DADE_OP_CONCAT: return { "dade_metal_op_concat", false };
        case DADE_OP_SILU_BACK: return { "dade_metal_op_silu_back", false };
        case DADE_OP_NORM:
        case DADE_OP_RMS_NORM: return { "dade_metal_op_norm", true };
        case DADE_OP_GROUP_NORM: return { "dade_metal_op_group_norm", false };
        case DADE_OP_L2_NORM: return { "dade_metal_op_l2_norm", false };
        case DADE_OP_MUL_MAT: return { "dade_metal_op_mul_mat", true };
        case DADE_OP_MUL_MAT_ID: return { "dade_metal_op_mul_mat_id", false };
        case DADE_OP_SET: return { "dade_metal_op_set", false };
        case DADE_OP_GET_ROWS: return { "dade_metal_op_get_rows", false };
        case DADE_OP_SET_ROWS: return { "dade_metal_op_set_rows", false };
        case DADE_OP_DIAG: return { "dade_metal_op_diag", false };
        case DADE_OP_SOFT_MAX: return { "dade_metal_op_soft_max", true };
        case DADE_OP_ROPE:
        case DADE_OP_ROPE_BACK: return { "dade_metal_op_rope", false };
        case DADE_OP_CONV_TRANSPOSE_1D: return { "dade_metal_op_conv_transpose_1d", false };
        case DADE_OP_IM2COL: return { "dade_metal_op_im2col", false };
        case DADE_OP_COL2IM_1D: return { "dade_metal_op_col2im_1d", false };
        case DADE_OP_CONV_2D: return { "dade_metal_op_conv_2d", false };
        case DADE_OP_CONV_3D: return { "dade_metal_op_conv_3d", false };
        case DADE_OP_CONV_2D_DW: return { "dade_metal_op_conv_2d_dw", false };
        case DADE_OP_CONV_TRANSPOSE_2D: return { "dade_metal_op_conv_transpose_2d", false };
        case DADE_OP_POOL_1D: return { "dade_metal_op_pool_1d", false };
        case DADE_OP_POOL_2D: return { "dade_metal_op_pool_2d", false };
        case DADE_OP_UPSCALE: return { "dade_metal_op_upscale", false };
        case DADE_OP_PAD: return { "dade_metal_op_pad", false };
        case DADE_OP_PAD_REFLECT_1D: return { "dade_metal_op_pad_reflect_1d", false };
        case DADE_OP_ROLL: return { "dade_metal_op_roll", false };
        case DADE_OP_ARANGE: return { "dade_metal_op_arange", false };
        case DADE_OP_TIMESTEP_EMBEDDING: return { "dade_metal_op_timestep_embedding", false };
        case DADE_OP_ARGSORT: return { "dade_metal_op_argsort", false };
        case DADE_OP_TOP_K: return { "dade_metal_op_top_k", false };
        case DADE_OP_TRI: return { "dade_metal_op_tri", false };
        case DADE_OP_FLASH_ATTN_EXT: return { "dade_metal_op_flash_attn_ext", false };
        case DADE_OP_SSM_CONV: return { "dade_metal_op_ssm_conv", true };
        case DADE_OP_SSM_SCAN: return { "dade_metal_op_ssm_scan", false };
        case DADE_OP_RWKV_WKV6:
        case DADE_OP_RWKV_WKV7: return { "dade_metal_op_rwkv", false };
        case DADE_OP_SOLVE_TRI: return { "dade_metal_op_solve_tri", false };
        case DADE_OP_GATED_DELTA_NET: return { "dade_metal_op_gated_delta_net", true };
#if DADE_HAS_INDEXER_OPS
        case DADE_OP_LIGHTNING_INDEXER: return { "dade_metal_op_lightning_indexer", false };
        case DADE_OP_DSV4_HC_COMB:
        case DADE_OP_DSV4_HC_PRE:
        case DADE_OP_DSV4_HC_POST: return { "dade_metal_op_dsv4_hc", false };
#endif
#if DADE_HAS_OP_TOP_K_MASK
        case DADE_OP_TOP_K_MASK: return { "dade_metal_op_top_k_mask", false };
#endif
        case DADE_OP_OPT_STEP_ADAMW: return { "dade_metal_op_opt_step_adamw", false };
        case DADE_OP_OPT_STEP_SGD: return { "dade_metal_op_opt_step_sgd", false };
        case DADE_OP_GLU: return { "dade_metal_op_glu", false };
        default: return { nullptr, false };
    }
}

// The same answers by operator number, worked out when the program is
// compiled: the driver reads one entry per node.
struct encoder_table {
    encoder_entry by_op[DADE_OP_COUNT];
};

constexpr encoder_table make_encoder_table() {
    encoder_table t;
    for (int i = 0; i < int(DADE_OP_COUNT); ++i) {
        t.by_op[i] = encoder_of(static_cast<enum dade_op>(i));
    }
    return t;
}

constexpr encoder_table k_encoders = make_encoder_table();

const encoder_entry & encoder_for(enum dade_op op) {
    static constexpr encoder_entry none;
    return unsigned(op) < unsigned(DADE_OP_COUNT) ? k_encoders.by_op[op] : none;
}

}  // namespace

dade_metal_op * dade_metal_op_init(dade_metal_device * device, dade_metal_encoder * encoder, dade_cgraph * graph,
                                   dade_metal_fusion_info * fusion_info, int idx_start, int idx_end,
                                   bool use_concurrency, bool use_capture, int debug_graph) {
    auto * op            = new dade_metal_op();
    op->device           = device;
    op->library          = dade_metal_device_get_library(device);
    op->encoder          = encoder;
    op->fusion_info      = fusion_info;
    op->use_concurrency  = use_concurrency;
    op->use_capture      = use_capture;
    op->debug_graph      = debug_graph;
    op->graph            = graph;
    op->idx_start        = idx_start;
    op->idx_end          = idx_end;
    op->encoder->concurrent = use_concurrency;
    op->mem_ranges       = dade_mem_ranges_init(debug_graph);
    op->nodes.reserve(size_t(std::max(0, idx_end - idx_start)));
    for (int i = idx_start; i < idx_end; ++i) {
        const dade_tensor * node = graph->nodes[i];
        if (!dade_metal_no_gpu_work(node->op) && !dade_is_empty_inline(node)) {
            op->nodes.push_back(i);
        }
    }
    // the recording grows by at most a step and its nodes per node
    dade_metal_encoder & rec = *encoder;
    rec.graph                = graph;
    rec.steps.reserve(rec.steps.size() + op->nodes.size());
    rec.node_ids.reserve(rec.node_ids.size() + op->nodes.size());
    return op;
}

int dade_metal_op_n_nodes(const dade_metal_op * op) {
    return int(op->nodes.size());
}

namespace {

using namespace std::string_view_literals;

// The kernel a product's step records (the pipeline its path chose), or the
// kernel list of an expert product's passes; empty for every other node.
__attribute__((noinline)) std::string_view kernel_of(dade_metal_op * op, const dade_tensor * node,
                                                     const dade_metal_fusion * fusion) {
    if (node->op == DADE_OP_MUL_MAT) {
        if (fusion) {
            dade_metal_pipeline_with_params p =
                dade_metal_library_get_pipeline_mul_mv_mma_auto(op->library, node, true);
            return p.pipeline ? std::string_view(p.pipeline->name) : std::string_view();
        }
        dade_metal_mul_mat_plan plan = dade_metal_op_mul_mat_plan(op->library, &op->device->props, node);
        return plan.path == DADE_METAL_MUL_MAT_FWHT ? "fwht"sv
               : plan.pipeline.pipeline             ? std::string_view(plan.pipeline.pipeline->name)
                                                    : std::string_view();
    }
    std::string kernels;
    for (const dade_metal_dispatch & d : dade_metal_op_mul_mat_id_plan(op->library, &op->device->props, node)) {
        kernels += (kernels.empty() ? "" : " ; ") + d.kernel;
    }
    op->encoder->texts.push_back(std::move(kernels));
    return op->encoder->texts.back();
}

__attribute__((noinline)) void log_node(int debug, int idx, const dade_tensor * node, bool barrier) {
    DADE_LOG_DEBUG("%s: node[%5d] - %-12s %-12s %s\n", "dade_metal_op_encode_impl", idx, dade_op_name(node->op),
                   node->name, barrier ? "" : "(concurrent)");
    if (debug < 2) {
        return;
    }
    for (int j = 0; j < 4; ++j) {
        const dade_tensor * s = node->src[j];
        if (!s) {
            continue;
        }
        DADE_LOG_DEBUG("%s: src%d - %4s [%5lld, %5lld, %5lld, %5lld] [%5lld, %5lld, %5lld, %5lld], %d, %s\n",
                       "dade_metal_op_encode_impl", j, dade_type_name(s->type), (long long)s->ne[0],
                       (long long)s->ne[1], (long long)s->ne[2], (long long)s->ne[3], (long long)s->nb[0],
                       (long long)s->nb[1], (long long)s->nb[2], (long long)s->nb[3], dade_is_contiguous(s) ? 1 : 0,
                       s->name);
    }
    DADE_LOG_DEBUG("%s: node - %4s [%5lld, %5lld, %5lld, %5lld] [%5lld, %5lld, %5lld, %5lld], 1, %s\n",
                   "dade_metal_op_encode_impl", dade_type_name(node->type), (long long)node->ne[0],
                   (long long)node->ne[1], (long long)node->ne[2], (long long)node->ne[3], (long long)node->nb[0],
                   (long long)node->nb[1], (long long)node->nb[2], (long long)node->nb[3], node->name);
}

// One position of the node list. `Diag`: the capture's debug groups or the
// graph-debug lines are on (the flags are read once per call, and the
// common encoding tests none of them).
template <bool Diag>
int encode_at(dade_metal_op * op, int idx) {
    const int *   ids  = op->nodes.data();
    dade_tensor * node = op->graph->nodes[ids[idx]];
    if (Diag && op->use_capture) {
        op->encoder->debug_groups.push_back(dade_op_desc(node));
    }
    if (!dade_metal_device_supports_op(op->device, node)) {
        DADE_LOG_ERROR("%s: error: unsupported op '%s'\n", "dade_metal_op_encode_impl", dade_op_desc(node));
        DADE_ABORT("unsupported op");
    }
    if (!(node->flags & DADE_TENSOR_FLAG_COMPUTE)) {
        return 1;  // not to be computed: nothing dispatched, no ranges
    }

    // only an encoder that absorbs fused runs asks for one
    const encoder_entry &     enc    = encoder_for(node->op);
    const int                 n_list = int(op->nodes.size());
    const dade_metal_fusion * fusion = nullptr;
    int                       n_fuse = 1;
    if (enc.fuses && op->fusion_info && op->fusion_info->enabled) {
        fusion = dade_metal_fusion_next(op->graph, ids, n_list, idx, DADE_METAL_FUSION_MODE_ENCODE, &n_fuse);
    }

    // the run's ranges, worked out once: checked against what ran since the
    // last barrier, then added to the set (a fused run reads and writes
    // through every one of its nodes)
    DADE_ASSERT(n_fuse <= 16);
    dade_tensor * const * graph_nodes = op->graph->nodes;
    dade_mem_range        run_ranges[Diag ? 16 * (DADE_MAX_SRC + 1) : 1];
    int                   n_ranges = 0;
    bool                  barrier  = false;
    if constexpr (Diag) {
        // every range of every node, in order: the debug level 3 logs name
        // the first that conflicts and each one added
        for (int k = 0; k < n_fuse; ++k) {
            n_ranges += dade_mem_ranges_of_node(graph_nodes[ids[idx + k]], run_ranges + n_ranges);
        }
        barrier = !dade_mem_ranges_check_ranges(op->mem_ranges, run_ranges, n_ranges);
        if (barrier) {
            dade_mem_ranges_reset(op->mem_ranges);
        }
    } else {
        // checked and added in one pass, each filter bit worked out once
        // (nothing below reads the set, so the ranges may go in before the
        // step is recorded)
        dade_tensor * run[16];
        for (int k = 0; k < n_fuse; ++k) {
            run[k] = graph_nodes[ids[idx + k]];
        }
        barrier = dade_mem_ranges_check_add_run(op->mem_ranges, run, n_fuse);
    }
    if (barrier) {
        op->encoder->barriers++;
    }
    if (Diag && op->debug_graph >= 1) {
        log_node(op->debug_graph, idx, node, barrier);
    }

    int              n = 1;
    std::string_view encoder;
    std::string_view kernel;
    if (!enc.name.empty()) [[likely]] {
        encoder = enc.name;
        n       = fusion ? n_fuse : 1;
        if (node->op == DADE_OP_MUL_MAT || node->op == DADE_OP_MUL_MAT_ID) {
            kernel = kernel_of(op, node, fusion);
        }
    } else {
        // an operator this backend has no encoder for: recorded, not sent
        encoder = "no encoder"sv;
        fusion  = nullptr;
    }
    if (fusion && op->fusion_info->stats) {
        dade_metal_fusion_info_count_fusion(op->fusion_info, fusion);
    }
    if (Diag && op->debug_graph >= 1 && n >= 2) {
        DADE_LOG_DEBUG("%s:               fuse %d ops\n", "dade_metal_op_encode_impl", n);
    }
    if (idx + n > n_list) {
        DADE_ABORT("fusion error: nodes spanning multiple encoders have been fused. this indicates a bug in the fusion "
                   "logic %s",
                   "(see the fusion table)");
    }
    DADE_ASSERT(n == n_fuse);  // the ranges worked out above are the consumed nodes'

    // the step filled in place: the defaults stand for no kernel and no
    // fusion; its nodes follow the steps' before it (the recording was
    // reserved for every node, so neither grows here)
    dade_metal_encoder & rec  = *op->encoder;
    dade_metal_encoded & step = rec.steps.emplace_back();
    step.first                = ids[idx];
    step.n                    = n;
    step.barrier_before       = barrier;
    step.label                = barrier ? ""sv : "(concurrent)"sv;
    step.encoder              = encoder;
    step.kernel               = kernel;
    step.fusion               = fusion;
    step.node_at              = rec.node_ids.size();
    for (int k = 0; k < n; ++k) {
        rec.node_ids.push_back(ids[idx + k]);
    }
    if constexpr (Diag) {
        dade_mem_ranges_add_ranges(op->mem_ranges, run_ranges, n_ranges);
    }
    return n;
}

}  // namespace

int dade_metal_op_encode(dade_metal_op * op, int idx) {
    if (op->use_capture || op->debug_graph >= 1) {
        return encode_at<true>(op, idx);
    }
    return encode_at<false>(op, idx);
}

std::vector<dade_mem_range> dade_metal_encoder::ranges_of(const dade_metal_encoded & s) const {
    std::vector<dade_mem_range> out;
    for (int gi : nodes_of(s)) {
        dade_mem_range r[DADE_MAX_SRC + 1];
        const int      m = dade_mem_ranges_of_node(graph->nodes[gi], r);
        out.insert(out.end(), r, r + m);
    }
    return out;
}

void dade_metal_op_free(dade_metal_op * op) {
    if (!op) {
        return;
    }
    dade_mem_ranges_free(op->mem_ranges);
    delete op;
}
