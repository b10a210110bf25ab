// The layer graph of "hy_v4_flash" and its next-token-prediction graph, and
// the hyper-connection mixes they run on.
//
// A stage's graph turns its input (token embeddings repeated into every
// stream, or the previous stage's hop rows) into streams {n_embd, hc, T},
// runs each layer of its range on them (Engram rows, pre-mix, attention,
// post-mix, pre-mix, feed-forward block, post-mix) and ends in hop rows for
// the next stage or in the head and the logits. The mixes run as one fused
// node each where the context switched them on; otherwise as the plain
// per-stream chains of hy-v4-graph.h, which the fused forms must equal.
#include "models/hy-v4-flash.h"

#include "models/hy-v4-flash-inputs.h"
#include "models/hy-v4-graph.h"
#include "models/nextn.h"

#include "rodiv-graph-attn.h"
#include "rodiv-memory-idx-iswa.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>

namespace {

// x itself when it is contiguous: a copy node for nothing costs a pass over
// the streams and a node to plan on every rebuilt graph.
dade_tensor * contiguous(dade_context * ctx, dade_tensor * x) { return dade_is_contiguous(x) ? x : dade_cont(ctx, x); }

}  // namespace

rodiv_model_hy_v4_flash::graph_base::graph_base(const llm_graph_params & params) :
    llm_graph_context(params), hyf(static_cast<const rodiv_model_hy_v4_flash &>(*params.model)), hc(hyf.n_hc) {}

// Computes the mixes from the streams as they are before the block and splits them into two gate
// sets. The pre gates reduce the streams to the block's input at once; the post gates are returned
// so that build_hc_post can later spread the block's output over the same streams.
rodiv_model_hy_v4_flash::graph_base::hc_mix rodiv_model_hy_v4_flash::graph_base::build_hc_pre(
    dade_tensor * x, dade_tensor * fn, dade_tensor * scale, dade_tensor * base, int il) const {
    RODIV_GRAPH_CHECK(x->ne[0] == n_embd && x->ne[1] == hc);
    dade_tensor *        m = hy_v4_hc_mixes(*this, x, fn, hc, "hc_mixes", il);
    const hy_v4_hc_gates g = hy_v4_hc_gates_of(*this, m, scale, base, hc, il);
    return { build_hc_reduce(x, g.pre, il), g.post };
}

dade_tensor * rodiv_model_hy_v4_flash::graph_base::build_hc_reduce(dade_tensor * x, dade_tensor * w, int il) const {
    RODIV_GRAPH_CHECK(x->ne[0] == n_embd);
    RODIV_GRAPH_CHECK(x->ne[1] == hc);
    // The fused node takes F32 operands and is recorded with its layer, so other types, a
    // switched-off context or a negative layer use the plain chain. Both paths must give the same
    // values.
    if (il >= 0 && cparams.fused_dsv4_hc_pre && x->type == DADE_TYPE_F32 && w->type == DADE_TYPE_F32) {
        // The operands may be views with gaps, so they are packed first; contiguous adds no node
        // where they are packed already.
        dade_tensor * out = dade_dsv4_hc_pre(ctx0, contiguous(ctx0, x), contiguous(ctx0, w));
        res->add_fused_node({ 2, out, il });
        return out;
    }
    return hy_v4_hc_reduce(ctx0, x, w, hc, n_embd, x->ne[2], x->type);
}

// Here y is the block's output, x the streams from before the block and post the gates from the
// matching build_hc_pre. Passing streams or gates of another step would mix the wrong residual.
dade_tensor * rodiv_model_hy_v4_flash::graph_base::build_hc_post(dade_tensor * y, dade_tensor * x, dade_tensor * post,
                                                                 int il) const {
    RODIV_GRAPH_CHECK(y->ne[0] == n_embd);
    RODIV_GRAPH_CHECK_AS(x->ne[0] == n_embd, "x->ne[0] == n_embd");
    RODIV_GRAPH_CHECK_AS(x->ne[1] == hc, "residual->ne[1] == hc");
    if (cparams.fused_dsv4_hc_post && y->type == DADE_TYPE_F32 && x->type == DADE_TYPE_F32 &&
        post->type == DADE_TYPE_F32) {
        dade_tensor * out = dade_dsv4_hc_post(ctx0, contiguous(ctx0, y), contiguous(ctx0, x),
                                              contiguous(ctx0, post), nullptr);
        res->add_fused_node({ 4, out, il });
        return out;
    }
    return hy_v4_hc_post(ctx0, y, x, post, hc, n_embd);
}

dade_tensor * rodiv_model_hy_v4_flash::graph_base::build_hc_head(dade_tensor * x, dade_tensor * fn, dade_tensor * scale,
                                                                 dade_tensor * base) const {
    dade_tensor * m   = hy_v4_hc_mixes(*this, x, fn, hc, "hc_head_mixes", -1);
    dade_tensor * pre = hy_v4_hc_head_pre(*this, m, scale, base);
    // the head is never fused: its layer is -1
    return build_hc_reduce(x, pre, -1);
}

namespace {

// The index-cache memory context of an indexer model's micro-batch.
const rodiv_memory_idx_iswa_context * idx_memory(const rodiv_hparams & hp, const rodiv_memory_context_i * mctx) {
    // The cast gives null for any other kind of memory context, and callers take null to mean that
    // there is no index cache.
    return hp.indexer_top_k != 0 ? dynamic_cast<const rodiv_memory_idx_iswa_context *>(mctx) : nullptr;
}

}  // namespace

rodiv_model_hy_v4_flash::graph::graph(const llm_graph_params & params) : graph_base(params) {
    const int  n_main = int(hparams.n_layer());
    const int  start  = std::max(cparams.stage_layer_range.il_start, 0);
    // An end below 1 or beyond the main layers means up to the last main layer: with 48 layers, a
    // range of -1 to 0 becomes 0 to 48. A draft block behind the main layers is not reached from
    // this graph.
    const int  end    = cparams.stage_layer_range.il_end < 1 || cparams.stage_layer_range.il_end > n_main
                            ? n_main
                            : cparams.stage_layer_range.il_end;
    const bool last   = cparams.is_last_stage;
    // Set when hidden rows are wanted for all tokens. The cut to the output rows must then wait
    // until those rows have been stored.
    const bool keep_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

    bool any_indexer = false;
    for (int il = start; il < end && hparams.indexer_top_k != 0; ++il) {
        // Looks for a layer in this stage that is not a sliding-window layer and has a full
        // indexer; the pool input is built just for such stages.
        any_indexer = any_indexer || (!hparams.is_swa(uint32_t(il)) && hparams.is_indexer_full(uint32_t(il)));
    }

    // Only a stage that starts at layer 0 passes the token table. Others pass null and expect hop
    // rows as input, whose width is checked below.
    dade_tensor * inp = build_inp_embd(start < 1 ? model.tok_embd : nullptr, 1.0f);
    const int64_t T   = inp->ne[1];

    dade_tensor *                         pos      = nullptr;
    const rodiv_memory_idx_iswa_context * memory   = nullptr;
    llm_graph_input_attn_k_iswa *         attn_inp = nullptr;
    llm_graph_input_kpool *               kpool    = nullptr;
    dade_tensor *                         out_ids  = nullptr;
    // An empty range runs no attention, so it asks for no positions, cache inputs or index
    // context.
    if (start < end) {
        pos      = build_inp_pos();
        memory   = idx_memory(hparams, mctx);
        attn_inp = build_attn_inp_k_iswa();
        if (memory && any_indexer) {
            kpool = build_inp_kpool(memory);
        }
        // With an empty range the row selection is built just on the last stage, and there only if
        // fewer rows than tokens are wanted.
        out_ids = build_inp_out_ids();
    } else if (last && n_outputs < n_tokens) {
        out_ids = build_inp_out_ids();
    }
    // an empty range has no cache context: its Engram input reads no rows
    build_inp_engram(start < end ? hyf_full_cache(mctx) : nullptr, start, end);

    dade_tensor * x = nullptr;
    if (start < 1) {
        // Takes the first n_embd values of each input row, which may be wider, and packs them
        // because the reshape needs contiguous data.
        dade_tensor * e = dade_cont(ctx0, dade_view_2d(ctx0, inp, n_embd, T, inp->nb[1], 0));
        x               = dade_repeat_4d(ctx0, dade_reshape_3d(ctx0, e, n_embd, 1, T), n_embd, hc, T, 1);
        cb(x, "hc_init", -1);
    } else {
        // A hop row holds all streams of a token side by side, so its width must be hc * n_embd
        // before it can be split into streams again.
        RODIV_GRAPH_CHECK(inp->ne[0] == hc * n_embd);
        x = dade_reshape_3d(ctx0, contiguous(ctx0, inp), n_embd, hc, T);
    }

    for (int il = start; il < end; ++il) {
        const rodiv_layer &             layer = model.layers[size_t(il)];
        const rodiv_hy_v4_flash_layer & h     = hyf.flash_layers[size_t(il)];

        const int m = hyf.engram_index(il);
        // A layer without Engram has a negative index, and a module without gathered rows has a
        // null entry; in both cases the streams go on unchanged.
        if (m >= 0 && size_t(m) < engram_rows.size() && engram_rows[size_t(m)] != nullptr) {
            x = build_engram(x, engram_rows[size_t(m)], engram_weights[size_t(m)], il);
            cb(x, "engram_out", il);
        }

        // The gates come from x after the Engram step, and the same x is the residual in the
        // post-mix. The feed-forward half repeats the pattern with hs, so x must not be replaced
        // before hs is built.
        hc_mix        a   = build_hc_pre(x, h.hc_attn_fn, h.hc_attn_scale, h.hc_attn_base, il);
        dade_tensor * cur = build_norm(a.inp, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        cur              = build_attention(attn_inp, cur, pos, memory, kpool, il);
        dade_tensor * hs = build_hc_post(cur, x, a.post, il);
        cb(hs, "hc_attn_out", il);

        hc_mix f = build_hc_pre(hs, h.hc_ffn_fn, h.hc_ffn_scale, h.hc_ffn_base, il);
        cur      = build_norm(f.inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        // The first n_layer_dense_lead layers use a plain gated feed-forward block, and later ones
        // the latent mixture of experts.
        if (uint32_t(il) < hparams.n_layer_dense_lead) {
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                            nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        } else {
            cur = build_latent_moe(cur, il);
        }
        cur = build_norm(cur, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_out", il);
        x = build_hc_post(cur, hs, f.post, il);
        cb(x, "l_out", il);
    }

    if (!last) {
        // the hop rows: every stream of every output token
        dade_tensor * rows = dade_reshape_2d(ctx0, contiguous(ctx0, x), n_embd * hc, T);
        // Rows are cut after the streams have been flattened, so one index picks all streams of a
        // token together.
        if (out_ids) {
            rows = dade_get_rows(ctx0, rows, out_ids);
        }
        cb(rows, "result_stage_hidden", -1);
        res->t_embd = rows;
        dade_build_forward_expand(gf, rows);
        // A stage that is not the last ends here and sets no logits.
        return;
    }

    RODIV_GRAPH_CHECK_AS(hyf.output_hc_fn && model.output, "last stage missing the hc head");
    // Cuts early when nobody needs the other rows: for a prompt of 512 tokens with one output, the
    // head mix and the norm run on one token. The streams are flattened for the selection and
    // split again after it.
    if (out_ids && !keep_rows) {
        // the head runs on the output rows only
        dade_tensor * rows = dade_get_rows(ctx0, dade_reshape_2d(ctx0, contiguous(ctx0, x), hc * n_embd, T), out_ids);
        x                  = dade_reshape_3d(ctx0, rows, n_embd, hc, out_ids->ne[0]);
    }
    dade_tensor * y = build_hc_head(x, hyf.output_hc_fn, hyf.output_hc_scale, hyf.output_hc_base);
    cb(y, "hc_head", -1);
    y = build_norm(y, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(y, "h_nextn", -1);
    // Holds a row for each token when keep_rows is set, else just the output rows, because of
    // where the cut is made.
    res->t_h_nextn = y;
    if (out_ids && keep_rows) {
        // Puts the full set of rows into the graph before the output rows are picked from it for
        // the logits.
        dade_build_forward_expand(gf, y);
        y = dade_get_rows(ctx0, y, out_ids);
    }
    cb(y, "result_norm", -1);
    res->t_embd = y;
    y           = build_lora_mm(model.output, y, model.output_s);
    cb(y, "result_output", -1);
    res->t_logits = y;
    dade_build_forward_expand(gf, y);
}

rodiv_model_hy_v4_flash::graph_mtp::graph_mtp(const llm_graph_params & params) : graph_base(params) {
    RODIV_GRAPH_CHECK_AS(hparams.n_layer_nextn > 0,
                         "hy_v4_flash MTP needs the draft block; convert the model with its MTP block kept");
    const int32_t offset = cparams.nextn_layer_offset;
    RODIV_GRAPH_CHECK_AS(offset >= 0 && offset < int32_t(hparams.n_layer_nextn),
                         "nextn_layer_offset out of range [0, n_layer_nextn)");
    // Draft blocks are stored behind the main layers: with 48 main layers and offset 0 this is
    // layer 48.
    const int           il    = int(hparams.n_layer()) + offset;
    const rodiv_layer & layer = model.layers[size_t(il)];
    RODIV_GRAPH_CHECK_AS(layer.nextn_eh_proj && layer.nextn_enorm && layer.nextn_hnorm,
                         "hy_v4_flash MTP block is missing");
    const bool keep_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

    const rodiv_memory_idx_iswa_context * memory   = idx_memory(hparams, mctx);
    llm_graph_input_attn_k_iswa *         attn_inp = build_attn_inp_k_iswa();
    // Depends on the index cache alone; the main graph also asks whether one of its layers uses
    // the indexer.
    llm_graph_input_kpool *               kpool    = memory ? build_inp_kpool(memory) : nullptr;
    dade_tensor *                         pos      = build_inp_pos();
    dade_tensor *                         out_ids  = build_inp_out_ids();
    const rodiv_mtp_rows                  in       = rodiv_mtp_input(*this, layer);

    // The draft block works on plain rows instead of streams, so its residuals are ordinary
    // additions and no mixes or gates are built.
    dade_tensor * x   = rodiv_mtp_project(*this, layer, in, LLM_NORM_RMS, il);
    dade_tensor * cur = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cur               = build_attention(attn_inp, cur, pos, memory, kpool, il);
    dade_tensor * r   = dade_add(ctx0, cur, x);
    // Attention needs all tokens, but the expert block works row by row, so the cut is made
    // between them when the full rows are not wanted. It is applied to r, so that both sides of
    // the later addition have the same rows.
    if (out_ids && !keep_rows) {
        r = dade_get_rows(ctx0, r, out_ids);
    }
    cur = build_norm(r, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cur = build_latent_moe(cur, il);
    cur = build_norm(cur, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
    dade_tensor * y = dade_add(ctx0, r, cur);
    y               = build_norm(y, layer.nextn_shared_head_norm, nullptr, LLM_NORM_RMS, -1);
    cb(y, "mtp_result_norm", -1);
    res->t_h_nextn = y;
    if (out_ids && keep_rows) {
        dade_build_forward_expand(gf, y);
        y = dade_get_rows(ctx0, y, out_ids);
    }
    // The draft logits go through the same output matrix as those of the main graph.
    y = build_lora_mm(model.output, y, model.output_s);
    cb(y, "mtp_result_output", -1);
    res->t_logits = y;
    dade_build_forward_expand(gf, y);
}
