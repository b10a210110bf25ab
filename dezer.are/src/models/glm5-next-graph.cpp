// GLM-5-next's graphs: the stage graph over four hyper-connection streams,
// KDA or DSA mixing and a dense or expert feed-forward in every layer, and
// the MTP graph of the NextN block, whose attention is a DSA layer with a
// plain residual.
#include "models/glm5-next.h"

#include "models/nextn.h"

#include "rodiv-graph-attn.h"
#include "rodiv-graph-mem.h"
#include "rodiv-memory-hybrid-idx.h"

#include "dade-ops-basic.h"

// Binds the model and the stream count but adds no graph node. The MTP graph delegates to this
// constructor so that it can use the layer builders without building the whole stage graph first.
// The cast is unchecked, so the params must carry a GLM-5-next model.
rodiv_model_glm5_next::graph::graph(const llm_graph_params & params, no_build) :
    llm_build_delta_net_base(params),
    g5(static_cast<const rodiv_model_glm5_next &>(model)),
    hc(hparams.dsv4_hc_mult) {}

// Builds the stage graph in one pass: the embedding is spread over the streams, every layer reads
// one mixed input from them and writes its result back twice, and the streams are averaged into
// the hidden rows that the output matrix turns into logits.
rodiv_model_glm5_next::graph::graph(const llm_graph_params & params) : graph(params, no_build{}) {
    const int64_t n_seq_tokens = ubatch.n_seq_tokens;
    const int64_t n_seqs       = ubatch.n_seqs;
    const auto *  mctx         = static_cast<const rodiv_memory_hybrid_idx_context *>(this->mctx);

    dade_tensor * inpL = build_inp_embd(model.tok_embd, 1.0f);
    cb(inpL, "inp_embd", -1);
    auto *                  inp         = build_inp_mem_hybrid_k();
    llm_graph_input_kpool * inp_kpool   = build_inp_kpool(mctx);
    dade_tensor *           inp_out_ids = build_inp_out_ids();
    RODIV_GRAPH_CHECK(n_seqs != 0);
    RODIV_GRAPH_CHECK(ubatch.equal_seqs());
    // The KDA layers reshape the flat token rows to n_seq_tokens by n_seqs, which is valid only
    // when all sequences have the same length. Two sequences of 8 tokens give T = 16.
    RODIV_GRAPH_CHECK(ubatch.n_tokens == n_seq_tokens * n_seqs);
    // with unmasked NextN rows every row runs to the final norm
    const bool keep_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

    const int64_t T = n_tokens;
    // All streams start as equal copies of the embedding, in the shape n_embd by hc by T that the
    // hyper-connection helpers expect. They drift apart only through the mixing in the layers.
    dade_tensor * H = dade_repeat(ctx0, dade_reshape_3d(ctx0, inpL, n_embd, 1, T),
                                  dade_new_tensor_3d(ctx0, inpL->type, n_embd, hc, T));
    cb(H, "hc_init", -1);

    // The head count of layer 0 serves all layers, just as load_arch_tensors sizes the projections
    // with it.
    const int64_t n_head = hparams.n_head(0);
    const int64_t d_head = hparams.kda_head_dim;
    // Holds the selection mask of the latest DSA layer. KDA layers leave it alone, so a shared
    // indexer layer can reuse the mask across any KDA layers in between.
    dade_tensor * sel    = nullptr;
    for (int il = 0; il < int(n_layer); ++il) {
        const rodiv_layer &           layer = model.layers[size_t(il)];
        const rodiv_glm5_next_layer & gl    = g5.g5_layers[size_t(il)];

        // The mixes are computed from the streams as they stand before the block. The post and
        // comb parts must go to build_hc_post with this same H, so H may not be replaced between
        // the two calls.
        hc_block b = build_hc_pre(H, gl.hc_attn_fn, gl.hc_attn_scale, gl.hc_attn_base, il);
        cb(b.inp, "hc_attn_pre", il);
        dade_tensor * cur = build_norm(b.inp, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        dade_build_forward_expand(gf, cur);
        dade_tensor * out = nullptr;
        // The flag was set at load time from the layer's key/value head count, the same test that
        // decided which tensors the layer has.
        if (hparams.is_recr(uint32_t(il))) {
            out = build_kda_layer(cur, layer, inp->inp_rs.get(), hparams.ssm_d_conv, d_head, n_head, n_head * d_head,
                                  n_seq_tokens, n_seqs, il);
        } else {
            auto r = build_dsa_layer(cur, layer, mctx, inp->inp_attn.get(), inp_kpool, sel, il);
            out    = r.first;
            sel    = r.second;
        }
        H = build_hc_post(out, H, b.post, b.comb, il);
        cb(H, "hc_attn_post", il);

        // The mixes are computed afresh here, so the feed-forward block reads streams that already
        // hold the attention result.
        b = build_hc_pre(H, gl.hc_ffn_fn, gl.hc_ffn_scale, gl.hc_ffn_base, il);
        cb(b.inp, "hc_ffn_pre", il);
        cur = build_norm(b.inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        dade_tensor * f = build_ffn_block(cur, layer, "", il);
        cb(f, "ffn_out", il);
        // The control vector is applied to the streams after the feed-forward write-back, so the
        // next layer reads the steered values.
        H = build_cvec(build_hc_post(f, H, b.post, b.comb, il), il);
        cb(H, "l_out", il);
    }

    // Row selection works on the second dimension, which holds the streams here. Each token's
    // streams are therefore folded into one row of n_embd * hc values, picked, and unfolded again.
    // Cutting now spares the mean, the norm and the output matrix the rows nobody asked for. With
    // no output rows the cut is skipped.
    if (!keep_rows && n_outputs > 0) {
        dade_tensor * flat = dade_reshape_2d(ctx0, dade_cont(ctx0, H), n_embd * hc, T);
        flat               = dade_get_rows(ctx0, flat, inp_out_ids);
        H                  = dade_reshape_3d(ctx0, flat, n_embd, hc, flat->ne[1]);
    }
    dade_tensor * cur = build_hc_mean(H);
    cb(cur, "hc_head", -1);
    cur = build_norm(cur, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "h_nextn", -1);
    // Taken before the second row selection: with keep_rows set it has a row for every token,
    // while the embeddings and logits below have only the output rows. Without keep_rows both
    // share the same rows.
    res->t_h_nextn = cur;
    if (keep_rows) {
        cur = dade_get_rows(ctx0, cur, inp_out_ids);
    }
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur         = dade_mul_mat(ctx0, model.output, cur);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
    dade_build_forward_expand(gf, res->t_h_nextn);
    dade_build_forward_expand(gf, cur);
}

// Builds the draft graph of the one NextN block: token and hidden rows are projected into x, then
// pass attention and feed-forward with ordinary residual additions instead of streams.
rodiv_model_glm5_next::graph_mtp::graph_mtp(const llm_graph_params & params) : graph(params, no_build{}) {
    RODIV_GRAPH_CHECK(hparams.n_layer_nextn > 0 && "GLM5-Next MTP requires n_layer_nextn > 0");
    RODIV_GRAPH_CHECK(hparams.n_layer_nextn == 1 && "GLM5-Next MTP currently supports a single NextN block");
    // With exactly one block accepted above, the only offset that passes is 0, so il equals
    // n_layer, the first index after the stage's own layers.
    RODIV_GRAPH_CHECK(cparams.nextn_layer_offset >= 0 && cparams.nextn_layer_offset < (int) hparams.n_layer_nextn &&
                      "nextn_layer_offset out of range [0, n_layer_nextn)");
    const int           il    = int(n_layer) + cparams.nextn_layer_offset;
    const rodiv_layer & layer = model.layers[size_t(il)];
    RODIV_GRAPH_CHECK(layer.nextn_eh_proj && layer.nextn_enorm && layer.nextn_hnorm &&
                      "GLM5-Next MTP block is missing - load the model with MTP enabled");
    RODIV_GRAPH_CHECK(hparams.n_embd_out_v() == hparams.n_embd && "GLM5-Next MTP hidden width mismatch");
    const auto * mctx = static_cast<const rodiv_memory_hybrid_idx_context *>(this->mctx);

    auto *                  inp         = build_inp_mem_hybrid_k();
    llm_graph_input_kpool * inp_kpool   = build_inp_kpool(mctx);
    // no recurrent layer here, but the input stays part of the graph
    dade_build_forward_expand(gf, inp->inp_rs->s_copy);
    dade_tensor * inp_out_ids = build_inp_out_ids();

    const rodiv_mtp_rows in = rodiv_mtp_input(*this, layer);
    dade_tensor *        x  = rodiv_mtp_project(*this, layer, in, LLM_NORM_RMS, il);
    dade_tensor *        cur = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_attn_norm", il);
    // No earlier mask is needed: il is not below n_layer, so build_dsa_layer computes a selection
    // of its own. The returned mask is dropped because no layer follows.
    dade_tensor * out = build_dsa_layer(cur, layer, mctx, inp->inp_attn.get(), inp_kpool, nullptr, il).first;
    cb(out, "mtp_attn_out", il);

    // The residual is the projected input x, not its normed copy in cur.
    dade_tensor * ffn_inp = dade_add(ctx0, out, x);
    cb(ffn_inp, "mtp_ffn_inp", il);
    cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_ffn_norm", il);
    cur = build_ffn_block(cur, layer, "mtp_", il);
    cb(cur, "mtp_ffn_out", il);
    cur = dade_add(ctx0, cur, ffn_inp);
    cb(cur, "mtp_post_ffn", il);

    // This check and the next stop the build with a clear message before rodiv_mtp_head needs the
    // norm and the output matrix.
    RODIV_GRAPH_CHECK(rodiv_mtp_head_norm_w(*this, layer) &&
                      "GLM5-Next MTP: missing both nextn.shared_head_norm and output_norm");
    dade_tensor * scale = nullptr;
    RODIV_GRAPH_CHECK(rodiv_mtp_head_w(*this, layer, &scale) &&
                      "GLM5-Next MTP: missing both nextn.shared_head_head and output");
    // every row's head norm is kept as the NextN hidden rows, the output rows go to the head
    rodiv_mtp_head(*this, layer, cur, inp_out_ids, LLM_NORM_RMS, 0.0f, true);
}
