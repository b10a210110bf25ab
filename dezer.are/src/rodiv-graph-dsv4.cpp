// The DeepSeek V4 input: the raw window cache's row indices and mask, and
// per compressed cache ("csa", "hca", "lid") the plan of the micro-batch as
// index inputs and a prefix mask (token t sees the first n_visible[t]
// compressed cells). Inputs exist only for non-empty plan lists, so reuse
// asks the same lists to stay empty.
#include "rodiv-graph-mem.h"

#include "rodiv-graph-context.h"
#include "rodiv-impl.h"

#include "dade-backend.h"

#include <cmath>
#include <cstdlib>

namespace {

using plan_t = rodiv_kv_cache_dsv4_context::comp_plan;

// The ten index lists in their fixed order, with their members and names.
template <typename Inp, typename F> void for_each_list(Inp & inp, const plan_t & plan, F && f) {
    // Build, upload and reuse check go through this one table, so a member cannot be paired with a
    // different plan list in one of them. A new list needs a line here, a tensor member in
    // comp_input and a vector in the plan.
    f(inp.state_pos, plan.state_pos, "_state_pos");
    f(inp.state_persist_src_idxs, plan.state_persist_src_idxs, "_state_persist_src_idxs");
    f(inp.state_persist_dst_idxs, plan.state_persist_dst_idxs, "_state_persist_dst_idxs");
    f(inp.state_restore_src_idxs, plan.state_restore_src_idxs, "_state_restore_src_idxs");
    f(inp.state_restore_dst_idxs, plan.state_restore_dst_idxs, "_state_restore_dst_idxs");
    f(inp.state_snapshot_src_idxs, plan.state_snapshot_src_idxs, "_state_snapshot_src_idxs");
    f(inp.state_snapshot_dst_idxs, plan.state_snapshot_dst_idxs, "_state_snapshot_dst_idxs");
    f(inp.state_read_idxs, plan.state_read_idxs, "_state_read_idxs");
    f(inp.state_write_idxs, plan.state_write_idxs, "_state_write_idxs");
    f(inp.state_write_pos, plan.state_write_pos, "_state_write_pos");
}

// Mask rows per stream as the reuse checks expect them: 8 tokens in 2 streams give 4 rows, and
// fewer tokens than streams give 0.
int64_t rows_per_stream(int64_t n, int64_t ns) { return n < ns ? 0 : n / ns; }

}  // namespace

bool dsv4_compress_debug() {
    // The lambda runs on the first call only, so changing the environment variable later has no
    // effect. Text that does not start with a number parses as 0 and leaves logging off.
    static const bool on = [] {
        const char * e = getenv("RODIV_DSV4_COMPRESS_DEBUG");
        return e != nullptr && strtol(e, nullptr, 10) > 0;
    }();
    return on;
}

std::string dsv4_plan_positions(const std::vector<int32_t> & v) {
    // Formats {3, 7} as "[3, 7]" and an empty list as "[]".
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        s += (i ? ", " : "") + std::to_string(v[i]);
    }
    return s + "]";
}

void dsv4_build_comp_inputs(dade_context * ctx, llm_graph_input_dsv4::comp_input & inp, const plan_t & plan,
                            const char * name, const rodiv_cparams & cparams, int64_t n_stream) {
    // Decides which tensors exist for this plan. The null or non-null state left here is what
    // dsv4_can_reuse_comp_input later compares with a new plan.
    for_each_list(inp, plan, [&](dade_tensor *& t, const auto & list, const char * suffix) {
        t = nullptr;
        if (list.empty()) {
            return;
        }
        // The tensor type follows the element width of the list, so the upload can copy the
        // vector's bytes unchanged. sizeof does not evaluate list[0].
        const bool wide = sizeof(list[0]) == 8;
        t = dade_new_tensor_1d(ctx, wide ? DADE_TYPE_I64 : DADE_TYPE_I32, (int64_t) list.size());
        dade_set_input(t);
        // The cache name and suffix join into names such as "dsv4_csa_state_pos".
        dade_format_name(t, "dsv4_%s%s", name, suffix);
    });
    inp.kq_mask = nullptr;
    if (plan.n_kv > 0) {
        // n_visible holds one entry per token, so its size stands for the token count and must
        // split evenly over the streams.
        const int64_t n = (int64_t) plan.n_visible.size();
        DADE_ASSERT(n_stream > 0);
        DADE_ASSERT(n%n_stream == 0);
        // The "lid" mask is f16 whatever the attention path; the other caches use f16 only with
        // flash attention. dsv4_set_comp_inputs handles both types.
        const bool      lid  = std::string(name) == "lid";
        const dade_type type = lid || cparams.flash_attn ? DADE_TYPE_F16 : DADE_TYPE_F32;
        // One row per token of a stream and one outer plane per stream: 16 cells and 8 tokens in 2
        // streams give [16, 4, 1, 2].
        inp.kq_mask = dade_new_tensor_4d(ctx, type, plan.n_kv, n / n_stream, 1, n_stream);
        dade_set_input(inp.kq_mask);
        dade_format_name(inp.kq_mask, "dsv4_%s_kq_mask", name);
    }
}

void dsv4_set_comp_inputs(const llm_graph_input_dsv4::comp_input & inp, const plan_t & plan, const char * name,
                          bool debug, uint32_t n_tokens, int64_t n_stream) {
    // The cast only lets the shared table accept a const input. The lambda changes the contents of
    // the tensors, not the pointers in inp.
    for_each_list(const_cast<llm_graph_input_dsv4::comp_input &>(inp), plan,
                  [&](dade_tensor *& dst, const auto & src, const char *) {
                      if (!rodiv_tensor_allocated(dst)) {
                          return;
                      }
                      // The copy length comes from the tensor, so a shorter list would be read
                      // past its end.
                      DADE_ASSERT(dst->ne[0] == (int64_t) src.size());
                      dade_backend_tensor_set(dst, src.data(), 0, dade_nbytes(dst));
                  });
    dade_tensor * dst = inp.kq_mask;
    if (rodiv_tensor_allocated(dst)) {
        DADE_ASSERT(dst->type == DADE_TYPE_F32 || dst->type == DADE_TYPE_F16);
        DADE_ASSERT(n_stream > 0);
        DADE_ASSERT(n_tokens%n_stream == 0);
        DADE_ASSERT(dst->ne[0] == plan.n_kv);
        DADE_ASSERT(dst->ne[1] == (int64_t) n_tokens/n_stream);
        DADE_ASSERT(dst->ne[2] == 1);
        DADE_ASSERT(dst->ne[3] == n_stream);
        DADE_ASSERT((int64_t) plan.n_visible.size() == (int64_t) n_tokens);
        // The loop below writes the mask through dst->data, which needs host memory; the index
        // lists go through the backend call instead.
        DADE_ASSERT(dade_backend_buffer_is_host(dst->buffer));
        const int64_t ne0 = dst->ne[0];
        // visible cells come first in every row
        for (uint32_t t = 0; t < n_tokens; ++t) {
            const int64_t vis = plan.n_visible[t];
            for (int64_t j = 0; j < ne0; ++j) {
                // Zero leaves a score unchanged and -INFINITY removes the cell in the softmax.
                // With 4 cells and n_visible 2 the row is 0, 0, -inf, -inf; with n_visible 0 the
                // whole row is masked.
                const float v = j < vis ? 0.0f : -INFINITY;
                if (dst->type == DADE_TYPE_F16) {
                    ((dade_fp16_t *) dst->data)[t * ne0 + j] = dade_fp32_to_fp16(v);
                } else {
                    ((float *) dst->data)[t * ne0 + j] = v;
                }
            }
        }
    }
    // Either the input's own debug level or the environment switch turns the log on.
    if (debug || dsv4_compress_debug()) {
        RODIV_LOG_INFO("%s: %s n_tokens=%u, n_stream=%d, state_persist_dst=%s, state_write_pos=%s\n",
                       "dsv4_set_comp_inputs", name, n_tokens, (int) n_stream,
                       dsv4_plan_positions(plan.state_persist_dst_idxs).c_str(),
                       dsv4_plan_positions(plan.state_write_pos).c_str());
    }
}

bool dsv4_can_reuse_comp_input(const llm_graph_input_dsv4::comp_input & inp, const plan_t & plan, uint32_t n_tokens,
                               int64_t n_stream) {
    bool ok = true;
    for_each_list(const_cast<llm_graph_input_dsv4::comp_input &>(inp), plan,
                  [&](dade_tensor *& t, const auto & list, const char *) {
                      // A tensor of 3 entries serves only a list of 3, and a null member only an
                      // empty list. Values are not compared, since set_input writes them anew for
                      // each micro-batch.
                      ok = ok && (t ? t->ne[0] == (int64_t) list.size() : list.empty());
                  });
    if (plan.n_kv != 0) {
        DADE_ASSERT(n_stream > 0);
        const dade_tensor * m = inp.kq_mask;
        // The null test must come before the shape tests, because a graph built while the cache
        // had no cells has no mask at all.
        ok = ok && m != nullptr && m->ne[0] == plan.n_kv && m->ne[1] == rows_per_stream(n_tokens, n_stream) &&
             m->ne[2] == 1 && m->ne[3] == n_stream;
    } else {
        ok = ok && inp.kq_mask == nullptr;
    }
    return ok;
}

void llm_graph_input_dsv4_raw::set_input(const rodiv_ubatch * ubatch) {
    // Both fills go through mctx, which llm_graph_input_dsv4::set_input points at the current raw
    // context just before this call.
    if (rodiv_tensor_allocated(self_k_idxs)) {
        mctx->set_input_k_idxs(self_k_idxs);
    }
    if (rodiv_tensor_allocated(self_attn_mask.raw)) {
        mctx->set_input_attn_mask(self_attn_mask.raw, ubatch, cparams.causal_attn);
    }
}

void llm_graph_input_dsv4::set_input(const rodiv_ubatch * ubatch) {
    const plan_t & csa = mctx->get_csa_plan(*ubatch);
    const plan_t & hca = mctx->get_hca_plan(*ubatch);
    const plan_t & lid = mctx->get_lid_plan(*ubatch);
    // The stream count of the csa plan is used for all three compressed caches, as it was when the
    // graph was built.
    const int64_t  ns  = csa.n_stream;
    inp_raw->mctx      = mctx->get_raw();
    inp_raw->set_input(ubatch);
    dsv4_set_comp_inputs(inp_csa, csa, "csa", debug > 0, ubatch->n_tokens, ns);
    dsv4_set_comp_inputs(inp_hca, hca, "hca", debug > 0, ubatch->n_tokens, ns);
    dsv4_set_comp_inputs(inp_lid, lid, "lid", debug > 0, ubatch->n_tokens, ns);
}

bool llm_graph_input_dsv4::can_reuse(const llm_graph_params & params) {
    // The context is replaced before any check, because the plans below and the later set_input
    // must come from the new batch's context, not the one the graph was built with.
    mctx          = static_cast<const rodiv_kv_cache_dsv4_context *>(params.mctx);
    inp_raw->mctx = mctx->get_raw();
    const rodiv_ubatch & ub  = params.ubatch;
    const plan_t &       csa = mctx->get_csa_plan(ub);
    const plan_t &       hca = mctx->get_hca_plan(ub);
    const plan_t &       lid = mctx->get_lid_plan(ub);
    const int64_t        ns  = csa.n_stream;

    bool ok = true;
    if (rodiv_tensor_allocated(inp_raw->self_k_idxs)) {
        // The index count is compared with the number of cells the raw cache writes, not with the
        // micro-batch's token count.
        ok = inp_raw->self_k_idxs->ne[0] == inp_raw->mctx->get_n_write();
    }
    const dade_tensor * m = inp_raw->self_attn_mask.raw;
    if (rodiv_tensor_allocated(m)) {
        DADE_ASSERT(ns > 0);
        // The window's cell count is part of the mask shape, so a change in get_n_kv alone forces
        // a new graph.
        ok = ok && m->ne[0] == inp_raw->mctx->get_n_kv() && m->ne[1] == rows_per_stream(ub.n_tokens, ns) &&
             m->ne[2] == 1 && m->ne[3] == ns;
    }
    const bool a = dsv4_can_reuse_comp_input(inp_csa, csa, ub.n_tokens, ns);
    const bool b = dsv4_can_reuse_comp_input(inp_hca, hca, ub.n_tokens, ns);
    const bool c = dsv4_can_reuse_comp_input(inp_lid, lid, ub.n_tokens, ns);
    return ok && a && b && c;
}

llm_graph_input_dsv4 * llm_graph_context::build_inp_dsv4() const {
    const auto * ctx = static_cast<const rodiv_kv_cache_dsv4_context *>(mctx);
    auto raw     = std::make_unique<llm_graph_input_dsv4_raw>();
    raw->cparams = cparams;
    raw->mctx    = ctx->get_raw();

    const plan_t & csa = ctx->get_csa_plan(ubatch);
    // The raw cache is a sliding window, so a model without a window type is rejected here.
    DADE_ASSERT(hparams.swa_type != RODIV_SWA_TYPE_NONE && "DSV4 expects SWA raw cache");
    const int64_t n_stream = csa.n_stream;

    raw->self_k_idxs = raw->mctx->build_input_k_idxs(ctx0, ubatch);
    DADE_ASSERT(n_stream > 0);
    // The mask gives each stream the same number of rows, so an uneven split stops here rather
    // than losing tokens in the division below.
    DADE_ASSERT(n_tokens%n_stream == 0);
    raw->self_attn_mask.raw = dade_new_tensor_4d(ctx0, cparams.flash_attn ? DADE_TYPE_F16 : DADE_TYPE_F32,
                                                 raw->mctx->get_n_kv(), n_tokens / n_stream, 1, n_stream);
    dade_set_input(raw->self_attn_mask.raw);
    dade_set_name(raw->self_attn_mask.raw, "attn_inp_kq_mask");
    raw->self_k_rot = raw->mctx->get_k_rot();

    // The raw part moves into the input here, so raw must not be used after this line.
    auto inp = std::make_unique<llm_graph_input_dsv4>(std::move(raw), cparams, ctx);
    dsv4_build_comp_inputs(ctx0, inp->inp_csa, csa, "csa", cparams, n_stream);
    dsv4_build_comp_inputs(ctx0, inp->inp_hca, ctx->get_hca_plan(ubatch), "hca", cparams, n_stream);
    dsv4_build_comp_inputs(ctx0, inp->inp_lid, ctx->get_lid_plan(ubatch), "lid", cparams, n_stream);
    // Rotation inputs come from each compressed cache's own context, not from its plan, so
    // dsv4_build_comp_inputs does not set them.
    inp->inp_csa.k_rot = ctx->get_csa()->get_k_rot();
    inp->inp_hca.k_rot = ctx->get_hca()->get_k_rot();
    inp->inp_lid.k_rot = ctx->get_lid()->get_k_rot();
    return add_input(std::move(inp));
}
