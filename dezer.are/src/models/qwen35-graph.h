// The graphs Qwen3.5 and Qwen3.5-MoE share: the staged decoder of gated
// delta-net and gated attention layers over the hybrid memory, and the
// draft head over the NextN block. The expert form replaces each dense
// feed-forward block by routed experts with a gated shared expert.
#pragma once

#include "models/delta-net-base.h"
#include "models/qwen35.h"
#include "models/rodiv.h"

#include "rodiv-graph-mem.h"
#include "rodiv-memory-ext.h"
#include "rodiv-moe-slot.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <utility>

// The routed experts of layer il with the gated shared expert; early: the
// next layer's likely experts for the slot runtime, or null. The node
// names take the draft head's prefix when mtp is set.
inline dade_tensor * rodiv_qwen35_moe_block(const llm_graph_context & g, dade_tensor * cur, int il,
                                            dade_tensor * early, bool mtp) {
    // The expert tensors come either as separate up and gate tensors or as one merged tensor; the
    // rest of the function sees the same two handles in both cases. The merged form wins when it
    // is present.
    const rodiv_layer & l   = g.model.layers[size_t(il)];
    dade_tensor *       up   = l.ffn_up_exps;
    dade_tensor *       gate = l.ffn_gate_exps;
    if (l.ffn_gate_up_exps) {
        // gate rows first, then up rows, per expert
        dade_tensor * m  = l.ffn_gate_up_exps;
        // Half the rows of each expert belong to the gate and half to the up projection, so ne[1]
        // has to be even. With ne[1] = 1024, f is 512: the gate view starts at byte 0 and the up
        // view at 512 * nb[1]. Both keep the merged nb[2] as their expert stride, so expert e
        // still starts e * nb[2] further on in each view and no data is copied.
        const int64_t f  = m->ne[1] / 2;
        gate             = dade_view_3d(g.ctx0, m, m->ne[0], f, m->ne[2], m->nb[1], m->nb[2], 0);
        up               = dade_view_3d(g.ctx0, m, m->ne[0], f, m->ne[2], m->nb[1], m->nb[2], size_t(f) * m->nb[1]);
    }
    // The expert count used per token is looked up for layer il, so it may differ between layers,
    // while the total n_expert is one number for the model. The early ids are passed along with
    // the routing and may be null.
    dade_tensor * moe = g.build_moe_ffn(cur, l.ffn_gate_inp, up, gate, l.ffn_down_exps, nullptr, g.hparams.n_expert,
                                        g.hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU, true, g.hparams.expert_weights_scale,
                                        RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il, l.ffn_up_exps_s, l.ffn_gate_exps_s,
                                        l.ffn_down_exps_s, early);
    g.cb(moe, mtp ? "mtp_ffn_moe_out" : "ffn_moe_out", il);
    // Without a shared expert the routed sum is the whole block, and the result keeps the name
    // given just above; no "ffn_out" node exists for such a layer.
    if (!l.ffn_up_shexp) {
        return moe;
    }
    dade_tensor * s = g.build_ffn(cur, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, l.ffn_gate_shexp, nullptr,
                                  l.ffn_gate_shexp_s, l.ffn_down_shexp, nullptr, l.ffn_down_shexp_s, nullptr,
                                  LLM_FFN_SILU, LLM_FFN_PAR, il);
    g.cb(s, mtp ? "mtp_ffn_shexp" : "ffn_shexp", il);
    // The shared expert's gate is computed from the same input row as the experts. The sigmoid
    // keeps it between 0 and 1, so it can shrink the shared expert's output but never enlarge or
    // negate it before the sum with the routed experts.
    dade_tensor * sg = g.build_lora_mm(l.ffn_gate_inp_shexp, cur);
    if (!mtp) {
        g.cb(sg, "shared_expert_gate", il);
    }
    sg = dade_sigmoid(g.ctx0, sg);
    g.cb(sg, mtp ? "mtp_shared_expert_gate_sigmoid" : "shared_expert_gate_sigmoid", il);
    s = dade_mul(g.ctx0, s, sg);
    g.cb(s, mtp ? "mtp_ffn_shexp_gated" : "ffn_shexp_gated", il);
    dade_tensor * out = dade_add(g.ctx0, moe, s);
    // The draft head names the returned sum itself, as "mtp_ffn_out", so the block leaves it
    // unnamed there.
    if (!mtp) {
        g.cb(out, "ffn_out", il);
    }
    return out;
}

// The gated attention layer il of the Qwen3.5 graphs (each head's query
// followed by its output gate) over inp_attn: the KV cache's input, or the
// no-cache input of the decision model.
template <typename Inp>
dade_tensor * rodiv_qwen35_gated_attn(const llm_graph_context & g, Inp * inp_attn, dade_tensor * cur,
                                      dade_tensor * inp_pos, int il) {
    const rodiv_layer & l           = g.model.layers[size_t(il)];
    // One head width serves the query, key, value and gate. The gate is multiplied value by value
    // with the joined attention rows, so the widths of the value and key heads must agree, which
    // the check below enforces.
    const int64_t       n_embd_head = g.hparams.n_embd_head_v;
    RODIV_GRAPH_CHECK_AS(n_embd_head == int64_t(g.hparams.n_embd_head_k),
                         "n_embd_head == int64_t(hparams.n_embd_head_k)");
    // The head counts are read from layer 0 whatever il is, so the gated attention layers must all
    // share them.
    const int64_t n_head    = g.hparams.n_head(0);
    const int64_t n_head_kv = g.hparams.n_head_kv(0);

    // the projections as plain rows: each head's query, then its gate
    dade_tensor * Qfull;
    dade_tensor * K;
    dade_tensor * V;
    // The merged projection yields one row per token: queries with gates, then keys, then values.
    // With heads of 128, 16 query heads and 4 key/value heads, wq is 4096 and wk is 512, so K
    // starts at value 4096, V at 4608 and the row ends at 5120.
    if (l.wqkv) {
        dade_tensor * t  = g.build_lora_mm(l.wqkv, cur, l.wqkv_s);
        // The merged bias has the layout of the merged row, so it must be added before the split;
        // one addition then covers queries, gates, keys and values.
        if (l.bqkv) {
            t = dade_add(g.ctx0, t, l.bqkv);
        }
        const size_t  es = dade_element_size(t);
        const int64_t wq = 2 * n_embd_head * n_head, wk = n_embd_head * n_head_kv;
        // Qfull stays a view with the merged row stride, since it is read further down through
        // views that take their stride from Qfull->nb[1]. K and V are reshaped later, which needs
        // packed rows, hence their copies.
        Qfull = dade_view_2d(g.ctx0, t, wq, g.n_tokens, t->nb[1], 0);
        K     = dade_cont(g.ctx0, dade_view_2d(g.ctx0, t, wk, g.n_tokens, t->nb[1], size_t(wq) * es));
        V     = dade_cont(g.ctx0, dade_view_2d(g.ctx0, t, wk, g.n_tokens, t->nb[1], size_t(wq + wk) * es));
    } else {
        Qfull = g.build_lora_mm(l.wq, cur, l.wq_s);
        K     = g.build_lora_mm(l.wk, cur, l.wk_s);
        V     = g.build_lora_mm(l.wv, cur, l.wv_s);
        // Each bias is optional by itself. The query bias spans the gate values too, because it is
        // added before query and gate are told apart.
        if (l.bq) {
            Qfull = dade_add(g.ctx0, Qfull, l.bq);
        }
        if (l.bk) {
            K = dade_add(g.ctx0, K, l.bk);
        }
        if (l.bv) {
            V = dade_add(g.ctx0, V, l.bv);
        }
    }
    g.cb(Qfull, "Qcur_full", il);
    g.cb(K, "Kcur", il);
    g.cb(V, "Vcur", il);
    // side by side in the graph, as in the delta-net layer
    for (dade_tensor * t : { Qfull, K, V }) {
        // Expanding the three here fixes their place in the graph before the norms and views that
        // read them. Left to their consumers, each would be pulled in separately and the run would
        // be broken up.
        dade_build_forward_expand(g.gf, t);
    }

    const size_t  es = dade_element_size(Qfull);
    // Query and gate alternate head by head, so the step from one head to the next is twice the
    // head width. With a width of 4 and 2 heads the row is q0 g0 q1 g1: the queries start at
    // values 0 and 8, the gates at 4 and 12.
    dade_tensor * Q  = dade_view_3d(g.ctx0, Qfull, n_embd_head, n_head, g.n_tokens, size_t(2 * n_embd_head) * es,
                                    Qfull->nb[1], 0);
    g.cb(Q, "Qcur_reshaped", il);
    // The norm runs on the three-dimensional view, so it works over one head's values at a time
    // and not over the whole row. The gate half is outside the view and stays unnormed.
    Q = g.build_norm(Q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(Q, "Qcur_normed", il);

    K = dade_reshape_3d(g.ctx0, K, n_embd_head, n_head_kv, g.n_tokens);
    K = g.build_norm(K, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(K, "Kcur_normed", il);

    dade_tensor * gate = dade_view_3d(g.ctx0, Qfull, n_embd_head, n_head, g.n_tokens, size_t(2 * n_embd_head) * es,
                                      Qfull->nb[1], size_t(n_embd_head) * es);
    // The gate view has gaps where the queries lie, so it is packed before it is flattened to head
    // width * heads per token, the shape of the attention result it multiplies.
    gate               = dade_reshape_2d(g.ctx0, dade_cont(g.ctx0, gate), n_embd_head * n_head, g.n_tokens);
    g.cb(gate, "gate_reshaped", il);

    V = dade_reshape_3d(g.ctx0, V, n_embd_head, n_head_kv, g.n_tokens);
    for (dade_tensor * t : { Q, K, gate }) {
        dade_build_forward_expand(g.gf, t);
    }

    // The rotation comes after the norms and touches Q and K alone; V and the gate carry no
    // position.
    Q = g.build_rope(Q, inp_pos, il);
    K = g.build_rope(K, inp_pos, il);
    dade_build_forward_expand(g.gf, Q);
    dade_build_forward_expand(g.gf, K);
    g.cb(Q, "Qcur", il);
    g.cb(K, "Kcur", il);
    g.cb(V, "Vcur", il);

    // A scale of zero in the hparams means that none was given, and the usual 1 / sqrt(head width)
    // is used: a width of 64 gives 0.125, a width of 256 gives 0.0625.
    const float kq_scale =
        g.hparams.f_attention_scale != 0.0f ? g.hparams.f_attention_scale : 1.0f / sqrtf(float(n_embd_head));
    // No output projection is handed to build_attn. It must return the joined heads as they are,
    // because the gate acts on each head value and l.wo may mix the heads only after that.
    dade_tensor * att =
        g.build_attn(inp_attn, nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr, nullptr, kq_scale, il);
    g.cb(att, "attn_pregate", il);

    dade_tensor * gs = dade_sigmoid(g.ctx0, gate);
    g.cb(gs, "gate_sigmoid", il);
    att = dade_mul(g.ctx0, att, gs);
    g.cb(att, "attn_gated", il);

    att = g.build_lora_mm(l.wo, att, l.wo_s);
    g.cb(att, "attn_output", il);
    return att;
}

// next: Qwen3-Next, a whole-model graph whose delta-net projections are
// laid out per key-head group and whose value head j reads key head j div
// (value heads / key heads).
struct rodiv_qwen35_graph : llm_build_delta_net_base {
    const bool moe;  // the expert block in place of the dense one (qwen35moe, qwen3next)
    const bool next;
    // Number of lookahead tensors added, three per layer that gets a guess (logits, probabilities,
    // top ids). It feeds the log line after the loop and nothing else.
    int        n_lookahead = 0;

    rodiv_qwen35_graph(const llm_graph_params & params, bool moe, bool next = false) :
        llm_build_delta_net_base(params), moe(moe), next(next) {
        // The constructor builds the complete graph and leaves its results in res. On a stage that
        // is not the last it returns early with the hidden rows instead of logits.
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));

        // The stage runs the half-open range [start, end) of absolute layer numbers; these also
        // index model.layers, the hparams and the memory, so they are never rebased to zero.
        auto [start, end] = rodiv_stage_range(cparams.stage_layer_range.il_start,
                                              cparams.stage_layer_range.il_end, int(n_layer));
        if (next) {
            // every layer and the head, whatever the stage names
            start = 0;
            end   = int(n_layer);
        }
        const bool last  = next || cparams.is_last_stage;
        // A stage may own no layer at all. It then makes no memory or position input and forwards
        // its input rows, or, as the last stage, goes straight to the norm and head.
        const bool empty = start >= end;
        // the rows of every token stay for the draft head's NextN rows
        const bool keep_all = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
        // The delta-net layers take no positions, so the position input is made only when the
        // range holds a gated attention layer. The next form makes it in any case.
        bool       attn_any = false;
        for (int il = start; il < end; ++il) {
            attn_any = attn_any || !hparams.is_recr(uint32_t(il));
        }

        dade_tensor * inpL = build_inp_embd(model.tok_embd, 1.0f);
        cb(inpL, next ? "model.embed_tokens" : "model.input_embed", -1);

        llm_graph_input_mem_hybrid * inp     = nullptr;
        dade_tensor *                inp_pos = nullptr;
        dade_tensor *                out_ids = nullptr;
        // Inside the layer loop inp is never null: the loop has a body to run exactly when the
        // range is not empty. out_ids stays null for an empty stage until the last-stage code
        // below decides whether it needs one.
        if (!empty) {
            inp = build_inp_mem_hybrid();
            if (attn_any || next) {
                inp_pos = build_inp_pos();
            }
            out_ids = build_inp_out_ids();
        }

        for (int il = start; il < end; ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            // Recorded before the norm and before any output rows are picked, so this is the
            // layer's full residual input.
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            dade_build_forward_expand(gf, cur);

            // The hybrid input carries two halves: recurrent layers take the recurrent-state half,
            // the others the KV cache half with the positions. Which half a layer uses has to
            // agree with hparams.is_recr, the same test that decided on the position input above.
            cur = hparams.is_recr(uint32_t(il)) ? build_layer_attn_linear(inp->inp_rs.get(), cur, il)
                                                : build_layer_attn(inp->inp_attn.get(), cur, inp_pos, il);

            // The mixing step must see each token, since its state or cache depends on all of
            // them, but the feed-forward block works on rows independently. Picking the output
            // rows here saves that work: with 512 tokens and one output, the block runs on one
            // row. The residual inpL takes the same ids, or the addition below would pair rows of
            // different tokens.
            if (il == end - 1 && last && !keep_all) {
                cur  = dade_get_rows(ctx0, cur, out_ids);
                inpL = dade_get_rows(ctx0, inpL, out_ids);
            }
            cur = dade_add(ctx0, cur, inpL);
            cb(cur, "attn_residual", il);

            // Despite its name this norm prepares the feed-forward input. The sum cur stays
            // unnormed, as it is the residual added back after the block.
            dade_tensor * ffn = build_norm(cur, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(ffn, "attn_post_norm", il);
            if (moe) {
                // the next layer's likely experts, for a slot runtime that
                // serves this layer to measure or prefetch
                dade_tensor * early = nullptr;
                const int     k     = model.lookahead_k;
                // A guess needs a positive k, a slot runtime that serves this layer, and a next
                // layer inside this stage that has a router. For the range [0, 24), layer 23 never
                // gets one, even if another stage continues with layer 24.
                if (k > 0 && moe_slots && moe_slots->uses_layer(il) && il + 1 < end &&
                    model.layers[size_t(il) + 1].ffn_gate_inp) {
                    // The next layer's router is applied to this layer's feed-forward input. That
                    // is an estimate: the router's real input will also contain this block's
                    // output and the next layer's mixing step. It steers which experts are
                    // expected and does not replace the routing done in the next layer.
                    dade_tensor * logits = build_lora_mm(model.layers[size_t(il) + 1].ffn_gate_inp, ffn);
                    cb(logits, "ffn_moe_early_logits", il);
                    dade_tensor * probs = dade_soft_max(ctx0, logits);
                    cb(probs, "ffn_moe_early_probs", il);
                    // The softmax keeps the order of the logits, so these are the ids of the k
                    // largest. The k comes from the lookahead setting and need not equal the
                    // number of experts the next layer uses.
                    early = dade_argsort_top_k(ctx0, probs, k);
                    cb(early, "ffn_moe_early_topk", il);
                    n_lookahead += 3;
                }
                // In the expert form each layer must have a router; dense layers cannot be mixed
                // in. build_layer_ffn checks the opposite for the dense form.
                RODIV_GRAPH_CHECK(model.layers[il].ffn_gate_inp != nullptr);
                ffn = rodiv_qwen35_moe_block(*this, ffn, il, early, false);
            } else {
                ffn = build_layer_ffn(ffn, il);
            }

            cur = dade_add(ctx0, ffn, cur);
            cb(cur, moe ? "post_moe" : "post_ffn", il);
            inpL = build_cvec(cur, il);
            cb(inpL, "l_out", il);
        }
        if (moe && !next) {
            RODIV_LOG_INFO("MoE lookahead tensors %d k %d mode %d\n", n_lookahead, int(model.lookahead_k),
                           int(model.lookahead_mode));
        }

        if (!last) {
            // A stage before the last hands on raw hidden rows, with no output norm and no head,
            // so neither t_h_nextn nor t_logits is set on this path. An empty stage has no out_ids
            // here and passes its rows on unpicked.
            if (!empty) {
                inpL = dade_get_rows(ctx0, inpL, out_ids);
            }
            cb(inpL, "result_stage_hidden", -1);
            res->t_embd = inpL;
            dade_build_forward_expand(gf, inpL);
            return;
        }
        // With no layers the ids were not made above. They are needed only if some tokens have no
        // output; when every token has one, out_ids stays null and both selections below are
        // skipped.
        if (empty && n_outputs < n_tokens) {
            out_ids = build_inp_out_ids();
        }
        if (!next) {
            RODIV_GRAPH_CHECK(model.output_norm && "last stage missing output_norm");
            RODIV_GRAPH_CHECK(model.output && "last stage missing lm_head/output");
        }
        // This stands in for the selection the last layer would have made. On each path through
        // the last stage the ids are applied at most once: in the last layer, here, or after the
        // norm when all rows are kept. Applying them twice would index rows that are already gone.
        if (empty && out_ids && !keep_all) {
            inpL = dade_get_rows(ctx0, inpL, out_ids);
        }
        dade_tensor * h = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(h, "h_nextn", -1);
        // When keep_all is set this holds a normed row for each token, and the output rows are
        // picked just below for the head alone. Otherwise it holds the output rows only.
        res->t_h_nextn = h;
        if (out_ids && keep_all) {
            h = dade_get_rows(ctx0, h, out_ids);
        }
        cb(h, "result_norm", -1);
        res->t_embd = h;
        // the embedding projection replaces the rows handed out, not the
        // rows the head reads
        const auto * q35 = dynamic_cast<const rodiv_model_qwen35 *>(&model);
        // The cast yields null for a model of another class, and the projection is optional even
        // in this one; in both cases t_embd stays the normed rows.
        if (q35 && q35->cls_out) {
            dade_tensor * e = build_lora_mm(q35->cls_out, h);
            if (q35->cls_out_b) {
                e = dade_add(ctx0, e, q35->cls_out_b);
            }
            cb(e, "result_embd_proj", -1);
            res->t_embd = e;
            // The logits do not depend on this projection, so it has to be put into the graph by
            // its own expansion.
            dade_build_forward_expand(gf, e);
        }

        dade_tensor * logits = build_lora_mm(model.output, h, model.output_s);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
    }

    // RMS-norm(x) x weight x silu(z)
    dade_tensor * build_norm_gated(dade_tensor * x, dade_tensor * weight, dade_tensor * z, int il) const {
        return gated_norm(x, weight, dade_silu(ctx0, z), il);
    }
    // the same with silu(z) given
    dade_tensor * gated_norm(dade_tensor * x, dade_tensor * weight, dade_tensor * silu_z, int il) const {
        // Taking silu(z) ready made lets the delta-net layer schedule that activation early,
        // beside other independent nodes, although the norm it multiplies exists only after the
        // recurrence.
        dade_tensor * n = build_norm(x, weight, nullptr, LLM_NORM_RMS, il);
        return dade_mul(ctx0, n, silu_z);
    }

    // The convolution input q | k | v [conv_dim, n_seq_tokens, n_seqs] and
    // the output gate z (value_dim values per token).
    std::pair<dade_tensor *, dade_tensor *> build_qkvz(dade_tensor * cur, int il) const {
        const rodiv_layer & l         = model.layers[size_t(il)];
        const int64_t       value_dim = hparams.ssm_d_inner;
        const int64_t       T = ubatch.n_seq_tokens, N = ubatch.n_seqs;
        dade_tensor *       qkv;
        dade_tensor *       z;
        if (l.wqkv_gate) {
            dade_tensor * m = build_lora_mm(l.wqkv_gate, cur);
            cb(m, "linear_attn_qkvz", il);
            // The merged row holds q, k and v first and the gate last, so everything before the
            // final value_dim values is the convolution input. A row of 8192 with a value_dim of
            // 2048 gives w = 6144, and z starts at value 6144.
            const int64_t w  = m->ne[0] - value_dim;
            const size_t  es = dade_element_size(m);
            // The rows of one sequence lie together, so sequence s starts at row s * T; with T = 4
            // and N = 2 the second sequence starts at row 4. Both results are views with gaps
            // between rows, which the caller must allow for before it reshapes them.
            qkv = dade_view_3d(ctx0, m, w, T, N, m->nb[1], m->nb[1] * size_t(T), 0);
            z   = dade_view_2d(ctx0, m, value_dim, m->ne[1], m->nb[1], size_t(w) * es);
        } else {
            qkv = build_lora_mm(l.wqkv, cur, l.wqkv_s);
            qkv = dade_reshape_3d(ctx0, qkv, qkv->ne[0], T, N);
            z   = build_lora_mm(l.wq_gate, cur, l.wq_gate_s);
        }
        cb(qkv, "linear_attn_qkv_mixed", il);
        cb(z, "z", il);
        return { qkv, z };
    }

    // Qwen3-Next's projections: the flat "attn_qkv" and "attn_gate" when the
    // file has them, else "ssm_in", whose key-head groups each hold their
    // query, key, o value heads and o gate heads, regathered flat.
    std::pair<dade_tensor *, dade_tensor *> build_qkvz_grouped(dade_tensor * cur, int il) const {
        const rodiv_layer & l = model.layers[size_t(il)];
        // The flat tensors need no regathering, so the ungrouped path handles them and returns the
        // same shapes.
        if (l.wqkv) {
            return build_qkvz(cur, il);
        }
        // Here hk is the key head width, nk the number of key heads and so of groups, nv the
        // number of value heads, hv their width, and o the value heads per group. With hk = 128,
        // nk = 16, nv = 32 and an inner width of 4096, hv is 128 and o is 2.
        const int64_t hk = hparams.ssm_d_state, nk = hparams.ssm_n_group, nv = hparams.ssm_dt_rank;
        const int64_t hv = int64_t(hparams.ssm_d_inner) / nv, o = nv / nk;
        const int64_t T = ubatch.n_seq_tokens, N = ubatch.n_seqs;
        dade_tensor * m = build_lora_mm(l.ssm_in, cur);
        cb(m, "linear_attn_mixed_qkvz", il);
        // With those numbers a group is 2 * 128 + 2 * 2 * 128 = 768 values wide: the query at 0,
        // the key at 128, the value heads at 256 and the gate heads at 512.
        m               = dade_reshape_4d(ctx0, m, 2 * hk + 2 * o * hv, nk, T, N);
        const size_t es = dade_element_size(m);
        // Cuts w values at offset off out of each group and keeps the group, token and sequence
        // strides. The result is a view with gaps, so each part is packed before it is flattened.
        auto part       = [&](int64_t w, int64_t off) {
            return dade_view_4d(ctx0, m, w, nk, T, N, m->nb[1], m->nb[2], m->nb[3], size_t(off) * es);
        };
        dade_tensor * q = part(hk, 0);
        dade_tensor * k = part(hk, hk);
        dade_tensor * v = part(o * hv, 2 * hk);
        dade_tensor * z = part(o * hv, 2 * hk + o * hv);
        cb(q, "q", il);
        cb(k, "k", il);
        cb(v, "v", il);
        z = dade_cont(ctx0, z);
        cb(z, "z", il);
        // Packing puts the groups' parts next to each other, so flattening gives the heads in
        // group order. Value head j is then head r of group g with j = g * o + r; the gate, beta
        // and alpha follow the same numbering, so entry j of each belongs to the same head.
        dade_tensor * qf = dade_reshape_3d(ctx0, dade_cont(ctx0, q), hk * nk, T, N);
        dade_tensor * kf = dade_reshape_3d(ctx0, dade_cont(ctx0, k), hk * nk, T, N);
        dade_tensor * vf = dade_reshape_3d(ctx0, dade_cont(ctx0, v), hv * nv, T, N);
        cb(qf, "query_flat", il);
        cb(kf, "key_flat", il);
        cb(vf, "value_flat", il);
        // The order q, k, v is what the caller relies on when it cuts the convolution output at 0,
        // key_dim and 2 * key_dim. It also has to match the order of the channels in the stored
        // convolution state.
        dade_tensor * qkv = dade_concat(ctx0, dade_concat(ctx0, qf, kf, 0), vf, 0);
        cb(qkv, "qkv_mixed", il);
        return { qkv, dade_reshape_2d(ctx0, z, hv * nv, T * N) };
    }

    // One delta-net layer: project the row, convolve q, k and v together with the stored
    // convolution state, norm q and k, run the recurrence from the stored state matrices, gate and
    // project the result, and write the new state back.
    dade_tensor * build_layer_attn_linear(llm_graph_input_rs * inp_rs, dade_tensor * cur, int il) const {
        const rodiv_layer & l            = model.layers[size_t(il)];
        const int64_t       n_seqs       = ubatch.n_seqs;
        const int64_t       n_seq_tokens = ubatch.n_seq_tokens;
        // The reshapes below treat the batch as n_seqs equal blocks of n_seq_tokens rows. With
        // sequences of unequal length a row would land in the wrong sequence and update that
        // sequence's state.
        RODIV_GRAPH_CHECK(n_seqs != 0);
        RODIV_GRAPH_CHECK(ubatch.equal_seqs());
        RODIV_GRAPH_CHECK(ubatch.n_tokens == n_seq_tokens * n_seqs);

        // The state-space hparams carry other sizes here: ssm_d_state is the key head width,
        // ssm_n_group the number of key heads, ssm_dt_rank the number of value heads and
        // ssm_d_inner the width of all value heads together.
        const int64_t head_k_dim  = hparams.ssm_d_state;
        const int64_t num_k_heads = hparams.ssm_n_group;
        const int64_t num_v_heads = hparams.ssm_dt_rank;
        const int64_t head_v_dim  = int64_t(hparams.ssm_d_inner) / num_v_heads;
        const int64_t key_dim     = head_k_dim * num_k_heads;
        const int64_t value_dim   = hparams.ssm_d_inner;

        auto [qkv_mixed, z] = next ? build_qkvz_grouped(cur, il) : build_qkvz(cur, il);

        dade_tensor * beta;
        dade_tensor * alpha;
        const int64_t o = num_v_heads / num_k_heads;
        if (next) {
            // per key-head group: the beta inputs of its o value heads, then their alpha inputs
            dade_tensor * ba = build_lora_mm(l.ssm_ba, cur);
            cb(ba, "linear_attn_mixed_ba", il);
            ba              = dade_reshape_4d(ctx0, ba, 2 * o, num_k_heads, n_seq_tokens, n_seqs);
            const size_t es = dade_element_size(ba);
            // With o = 2 a row reads b0 b1 a0 a1, b2 b3 a2 a3 and so on. The two views skip each
            // other's half, and packing them gives b0 b1 b2 b3 and a0 a1 a2 a3, one entry per
            // value head in head order.
            dade_tensor * b = dade_view_4d(ctx0, ba, o, num_k_heads, n_seq_tokens, n_seqs, ba->nb[1], ba->nb[2],
                                           ba->nb[3], 0);
            dade_tensor * a = dade_view_4d(ctx0, ba, o, num_k_heads, n_seq_tokens, n_seqs, ba->nb[1], ba->nb[2],
                                           ba->nb[3], size_t(o) * es);
            cb(b, "b", il);
            cb(a, "a", il);
            beta  = dade_reshape_4d(ctx0, dade_cont(ctx0, b), 1, num_v_heads, n_seq_tokens, n_seqs);
            alpha = dade_reshape_3d(ctx0, dade_cont(ctx0, a), num_v_heads, n_seq_tokens, n_seqs);
        } else if (l.ssm_beta_alpha) {
            // In this merged form all betas come first and all alphas after them, with no groups:
            // for 32 value heads a row has 64 values and alpha starts at value 32. Beta gets a
            // leading dimension of 1 so that one number applies to a whole head; alpha gets its
            // own once the decay has been computed.
            dade_tensor * ba = build_lora_mm(l.ssm_beta_alpha, cur);
            cb(ba, "beta_alpha", il);
            const size_t es = dade_element_size(ba);
            beta  = dade_view_4d(ctx0, ba, 1, num_v_heads, n_seq_tokens, n_seqs, es, ba->nb[1],
                                 ba->nb[1] * size_t(n_seq_tokens), 0);
            alpha = dade_view_3d(ctx0, ba, num_v_heads, n_seq_tokens, n_seqs, ba->nb[1],
                                 ba->nb[1] * size_t(n_seq_tokens), size_t(num_v_heads) * es);
        } else {
            beta  = dade_reshape_4d(ctx0, build_lora_mm(l.ssm_beta, cur, l.ssm_beta_s), 1, num_v_heads, n_seq_tokens,
                                    n_seqs);
            alpha = dade_reshape_3d(ctx0, build_lora_mm(l.ssm_alpha, cur, l.ssm_alpha_s), num_v_heads, n_seq_tokens,
                                    n_seqs);
        }
        cb(beta, "beta", il);
        cb(alpha, "alpha", il);
        // The graph's order is the order of the expansions below: the
        // products that read the normed row stand side by side, and so do
        // the small independent steps after the convolution, so that the
        // CPU backend can run each such run of nodes between one pair of
        // barriers (with many threads a barrier costs more than these
        // nodes). The values are those of any other order.
        for (dade_tensor * t : { qkv_mixed, z, beta, alpha }) {
            dade_build_forward_expand(gf, t);
        }

        const auto *  rs_ctx      = inp_rs->mctx;
        dade_tensor * conv_states = rs_ctx->get_r_l(il);
        dade_tensor * ssm_states  = rs_ctx->get_s_l(il);
        const int64_t kernel      = l.ssm_conv1d->ne[0];
        // This must equal the width of the q, k, v row from the projections. With key_dim = 2048
        // and value_dim = 4096 it is 8192.
        const int64_t conv_dim    = value_dim + 2 * key_dim;

        // the state gather beside the products too: a single row that one
        // thread would otherwise copy while the others wait
        dade_tensor * state = build_rs(inp_rs, ssm_states, int32_t(hparams.n_embd_s()), int32_t(n_seqs));
        // The state is one square matrix of the value head width per value head and sequence, so
        // n_embd_s must be head_v_dim * head_v_dim * num_v_heads: for 32 heads of 128, 524288
        // values per sequence.
        state               = dade_reshape_4d(ctx0, state, head_v_dim, head_v_dim, num_v_heads, n_seqs);
        cb(state, "state_predelta", il);

        dade_tensor * conv_in = build_conv_state(inp_rs, conv_states, qkv_mixed, kernel, conv_dim, il);

        dade_tensor * conv = dade_ssm_conv(ctx0, conv_in, l.ssm_conv1d);
        cb(conv, "conv_output_raw", il);
        conv = dade_silu(ctx0, conv);
        cb(conv, "conv_output_silu", il);

        const size_t  es = dade_element_size(conv);
        // Each convolved row keeps the q, k, v order, so the views start at 0, key_dim and 2 *
        // key_dim. The first q and k views are replaced below by views of the normed heads, while
        // v goes into the recurrence without a norm.
        dade_tensor * q  = dade_view_4d(ctx0, conv, head_k_dim, num_k_heads, n_seq_tokens, n_seqs,
                                        size_t(head_k_dim) * es, conv->nb[1], conv->nb[2], 0);
        dade_tensor * k  = dade_view_4d(ctx0, conv, head_k_dim, num_k_heads, n_seq_tokens, n_seqs,
                                        size_t(head_k_dim) * es, conv->nb[1], conv->nb[2], size_t(key_dim) * es);
        dade_tensor * v  = dade_view_4d(ctx0, conv, head_v_dim, num_v_heads, n_seq_tokens, n_seqs,
                                        size_t(head_v_dim) * es, conv->nb[1], conv->nb[2], size_t(2 * key_dim) * es);
        cb(q, "q_conv", il);
        cb(k, "k_conv", il);
        cb(v, "v_conv", il);

        // x / sqrt(sum x^2 + eps), as an RMS norm of eps / n times 1 / sqrt(n),
        // over the query and key heads at once (they lead each row side by
        // side: one node each instead of two)
        const float   n_inv  = 1.0f / sqrtf(float(head_k_dim));
        dade_tensor * qk     = dade_view_4d(ctx0, conv, head_k_dim, 2 * num_k_heads, n_seq_tokens, n_seqs,
                                            size_t(head_k_dim) * es, conv->nb[1], conv->nb[2], 0);
        dade_tensor * qk_rms = dade_rms_norm(ctx0, qk, hparams.f_norm_rms_eps / float(head_k_dim));
        dade_tensor * beta_sig = dade_sigmoid(ctx0, beta);
        cb(beta_sig, "beta_sigmoid", il);
        dade_tensor * alpha_dt = dade_add(ctx0, alpha, l.ssm_dt_b);
        // the output gate of the gated norm; z from its own product is
        // already contiguous
        dade_tensor * z4 = dade_reshape_4d(ctx0, dade_is_contiguous(z) ? z : dade_cont(ctx0, z), head_v_dim,
                                           num_v_heads, n_seq_tokens, n_seqs);
        dade_tensor * z_act = dade_silu(ctx0, z4);
        // The normed heads come first because expanding them pulls in the convolution they read.
        // The other three depend on products expanded earlier, so they can follow directly instead
        // of being scattered around the recurrence.
        for (dade_tensor * t : { qk_rms, beta_sig, alpha_dt, z_act }) {
            dade_build_forward_expand(gf, t);
        }
        dade_tensor * qk_n = dade_scale(ctx0, qk_rms, n_inv);
        dade_tensor * gate = dade_softplus(ctx0, alpha_dt);
        cb(gate, "a_softplus", il);
        for (dade_tensor * t : { qk_n, gate }) {
            dade_build_forward_expand(gf, t);
        }
        q = dade_view_4d(ctx0, qk_n, head_k_dim, num_k_heads, n_seq_tokens, n_seqs, qk_n->nb[1], qk_n->nb[2],
                         qk_n->nb[3], 0);
        // In the joint view heads 0 to num_k_heads - 1 are queries and the next num_k_heads are
        // keys, so the keys start num_k_heads rows in.
        k = dade_view_4d(ctx0, qk_n, head_k_dim, num_k_heads, n_seq_tokens, n_seqs, qk_n->nb[1], qk_n->nb[2],
                         qk_n->nb[3], size_t(num_k_heads) * qk_n->nb[1]);
        // The decay input per value head is softplus(alpha + ssm_dt_b) * ssm_a. Softplus is
        // positive, so the sign comes from ssm_a alone: a sum of 0 gives about 0.693, and with
        // ssm_a = -1 the gate is about -0.693.
        gate = dade_mul(ctx0, gate, l.ssm_a);
        cb(gate, "gate", il);
        gate = dade_reshape_4d(ctx0, gate, 1, num_v_heads, n_seq_tokens, n_seqs);
        if (next && num_v_heads != num_k_heads) {
            // value head j = group x o + r reads the group's key and query head
            RODIV_GRAPH_CHECK(num_v_heads % num_k_heads == 0);
            // Tokens and sequences are folded into one dimension because the repeat needs a slot
            // of its own and a tensor has just four. With 16 key heads and o = 2, value heads 0
            // and 1 get key head 0, value heads 2 and 3 get key head 1.
            const int64_t n = n_seq_tokens * n_seqs;
            auto repeat     = [&](dade_tensor * x) {
                x = dade_reshape_4d(ctx0, dade_cont(ctx0, x), head_k_dim, 1, num_k_heads, n);
                x = dade_repeat_4d(ctx0, x, head_k_dim, o, num_k_heads, n);
                return dade_reshape_4d(ctx0, x, head_k_dim, num_v_heads, n_seq_tokens, n_seqs);
            };
            q = repeat(q);
            k = repeat(k);
        }
        cb(q, "q_conv_predelta", il);
        cb(k, "k_conv_predelta", il);
        cb(v, "v_conv_predelta", il);

        // Receives the node that writes the new state. The output product below is not built from
        // it, so it needs its own expansion at the end; without that the next batch would start
        // from the old state.
        dade_tensor * store = nullptr;
        dade_tensor * out   = build_recurrent_attn(inp_rs, ssm_states, q, k, v, gate, beta_sig, state, il, &store);

        // The norm works per value head, and z_act has the same head, token and sequence layout,
        // so each head is scaled by its own gate values before the heads are joined.
        out = gated_norm(out, l.ssm_norm, z_act, il);
        out              = dade_reshape_2d(ctx0, out, head_v_dim * num_v_heads, n_seq_tokens * n_seqs);
        cb(out, "final_output", il);

        out = build_lora_mm(l.ssm_out, out, l.ssm_out_s);
        cb(out, "linear_attn_out", il);
        // the new state goes back into the memory beside the output
        // product, shared out among all its threads rather than a few
        dade_build_forward_expand(gf, out);
        dade_build_forward_expand(gf, store);
        return out;
    }

    dade_tensor * build_layer_attn(llm_graph_input_attn_kv * inp_attn, dade_tensor * cur, dade_tensor * inp_pos,
                                   int il) const {
        return rodiv_qwen35_gated_attn(*this, inp_attn, cur, inp_pos, il);
    }

    dade_tensor * build_layer_ffn(dade_tensor * cur, int il) const {
        const rodiv_layer & l = model.layers[size_t(il)];
        // A router on the layer means expert tensors, which this dense block would ignore, so the
        // mismatch stops the build instead.
        RODIV_GRAPH_CHECK(model.layers[il].ffn_gate_inp == nullptr);
        dade_tensor * out = build_ffn(cur, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s,
                                      l.ffn_down, nullptr, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(out, "ffn_out", il);
        return out;
    }
};

// The draft head: the NextN block (layer n_layer) over the next token's
// embedding and the main model's normed row, its gated attention over the
// draft context's own cache, the feed-forward block and the head (the
// block's own norm and head where it has them, else the model's).
struct rodiv_qwen35_graph_mtp : llm_graph_context {
    const bool moe;

    // Also decides where the output rows are picked: in this form before the residual addition,
    // otherwise after the head norm.
    const bool next;

    rodiv_qwen35_graph_mtp(const llm_graph_params & params, bool moe, bool next = false) :
        llm_graph_context(params), moe(moe), next(next) {
        if (next) {
            RODIV_GRAPH_CHECK(hparams.n_layer_nextn > 0 && "QWEN3NEXT MTP requires n_layer_nextn > 0");
            RODIV_GRAPH_CHECK(hparams.n_layer_nextn == 1 && "QWEN3NEXT MTP currently only supports a single MTP block");
        } else if (moe) {
            RODIV_GRAPH_CHECK(hparams.n_layer_nextn > 0 && "QWEN35MOE MTP requires n_layer_nextn > 0");
            RODIV_GRAPH_CHECK(hparams.n_layer_nextn == 1 && "QWEN35MOE MTP currently only supports a single MTP block");
        } else {
            RODIV_GRAPH_CHECK(hparams.n_layer_nextn > 0 && "QWEN35 MTP requires n_layer_nextn > 0");
            RODIV_GRAPH_CHECK(hparams.n_layer_nextn == 1 && "QWEN35 MTP currently only supports a single MTP block");
        }
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));

        // The main layers are 0 to n_layer - 1, so for a model of 48 layers the block is layer 48.
        // The checks above allow exactly one such block, and no further index is used.
        const int           il    = int(hparams.n_layer());
        const rodiv_layer & layer = model.layers[size_t(il)];
        // The projection and its two input norms have no substitute. The token table, head norm
        // and head may be absent, as the model's own are used instead.
        RODIV_GRAPH_CHECK(layer.nextn_eh_proj && "MTP block missing nextn.eh_proj");
        RODIV_GRAPH_CHECK(layer.nextn_enorm && "MTP block missing nextn.enorm");
        RODIV_GRAPH_CHECK(layer.nextn_hnorm && "MTP block missing nextn.hnorm");
        if (moe) {
            RODIV_GRAPH_CHECK(layer.ffn_gate_inp && "MTP block missing ffn_gate_inp");
        }

        // Both a token and an embedding input are created, and the batch decides which one the
        // graph reads. A batch holding both kinds is refused, since a single source is chosen for
        // all rows.
        auto embd_h    = std::make_unique<llm_graph_input_embd_h>(int64_t(hparams.n_embd_inp_v()), n_embd);
        embd_h->tokens = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, n_tokens);
        embd_h->embd   = dade_new_tensor_2d(ctx0, DADE_TYPE_F32, int64_t(hparams.n_embd_inp_v()), n_tokens);
        dade_set_input(embd_h->tokens);
        dade_set_input(embd_h->embd);
        RODIV_GRAPH_CHECK(!(ubatch).is_mixed() && "mixed token/embd ubatch is not supported here");

        dade_tensor * x;
        if (ubatch.token) {
            // Token ids are looked up in the block's own table if it has one, else in the model's.
            // Embeddings given directly bypass both the lookup and the turning back of rotated
            // rows.
            dade_tensor * table = layer.nextn_embed_tokens ? layer.nextn_embed_tokens : model.tok_embd;
            x                   = dade_get_rows(ctx0, table, embd_h->tokens);
            if (!moe) {
                x = inverse_after_lookup(table, x);
            }
        } else {
            x = embd_h->embd;
        }
        cb(x, "mtp_tok_embd", il);

        dade_tensor * h = build_inp_embd_state(embd_h.get(), n_embd);
        // The state tensor has to be stored before the next line, which moves ownership of the
        // input object to res and leaves embd_h null.
        embd_h->h       = h;
        res->add_input(std::move(embd_h));

        dade_tensor *             inp_pos  = build_inp_pos();
        dade_tensor *             out_ids  = build_inp_out_ids();
        // The draft head has just one attention layer, so it needs the KV cache input alone and no
        // recurrent state.
        llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();

        dade_tensor * hn = build_norm(h, layer.nextn_hnorm, nullptr, LLM_NORM_RMS, il);
        cb(hn, "mtp_hnorm", il);
        dade_tensor * en = build_norm(x, layer.nextn_enorm, nullptr, LLM_NORM_RMS, il);
        cb(en, "mtp_enorm", il);
        // Each half is normed by itself first. The order matters to the learned projection: the
        // token's embedding comes first, the main model's row second.
        dade_tensor * c = dade_concat(ctx0, en, hn, 0);
        cb(c, "mtp_concat", il);
        dade_tensor * p = build_lora_mm(layer.nextn_eh_proj, c, layer.nextn_eh_proj_s);
        cb(p, "mtp_eh_proj", il);

        dade_tensor * cur = build_norm(p, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "mtp_attn_norm", il);
        dade_tensor * a = gated_attention(inp_attn, layer, cur, inp_pos, il);

        if (next) {
            // this form keeps the output rows only from here on
            a = dade_get_rows(ctx0, a, out_ids);
            // The residual must shrink by the same ids as the attention output, or the addition
            // would pair different tokens.
            p = dade_get_rows(ctx0, p, out_ids);
        }
        dade_tensor * r = dade_add(ctx0, a, p);
        cb(r, "mtp_attn_residual", il);
        dade_tensor * f = build_norm(r, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
        cb(f, "mtp_attn_post_norm", il);
        // No lookahead ids are passed, as no expert layer follows the block.
        dade_tensor * y =
            moe ? rodiv_qwen35_moe_block(*this, f, il, nullptr, true)
                : build_ffn(f, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                            layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(y, "mtp_ffn_out", il);
        dade_tensor * o = dade_add(ctx0, y, r);
        cb(o, "mtp_post_ffn", il);

        dade_tensor * head_norm_w = layer.nextn_shared_head_norm ? layer.nextn_shared_head_norm : model.output_norm;
        if (next) {
            RODIV_GRAPH_CHECK(head_norm_w && "QWEN3NEXT MTP: missing both nextn.shared_head_norm and output_norm");
        } else if (moe) {
            RODIV_GRAPH_CHECK(head_norm_w && "QWEN35MOE MTP: missing both nextn.shared_head_norm and output_norm");
        } else {
            RODIV_GRAPH_CHECK(head_norm_w && "QWEN35 MTP: missing both nextn.shared_head_norm and output_norm");
        }
        dade_tensor * hh = build_norm(o, head_norm_w, nullptr, LLM_NORM_RMS, -1);
        cb(hh, "h_nextn", -1);
        // In the next form these rows are already the picked output rows. In the others there is
        // one row per token here, and the selection for the head follows on the next line.
        res->t_h_nextn = hh;
        dade_tensor * rows = next ? hh : dade_get_rows(ctx0, hh, out_ids);
        if (!next) {
            cb(rows, "mtp_shared_head_norm", -1);
        }

        dade_tensor * head_w = layer.nextn_shared_head_head ? layer.nextn_shared_head_head : model.output;
        // The weight and its companion tensor are chosen by the same test, so a head of the block
        // is never combined with the companion of the model's head.
        dade_tensor * head_s = layer.nextn_shared_head_head ? layer.nextn_shared_head_head_s : model.output_s;
        if (next) {
            RODIV_GRAPH_CHECK(head_w && "QWEN3NEXT MTP: missing LM head (nextn.shared_head_head or model.output)");
        } else if (moe) {
            RODIV_GRAPH_CHECK(head_w && "QWEN35MOE MTP: missing LM head (nextn.shared_head_head or model.output)");
        } else {
            RODIV_GRAPH_CHECK(head_w && "QWEN35 MTP: missing LM head (nextn.shared_head_head or model.output)");
        }
        dade_tensor * logits = build_lora_mm(head_w, rows, head_s);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
    }

    // Rows looked up in a table stored rotated are turned back.
    dade_tensor * inverse_after_lookup(const dade_tensor * table, dade_tensor * x) const {
        // Tables are matched by their address in the map. A table that is not listed, or whose
        // entry has no rotation, was stored plainly and its rows are returned unchanged.
        const auto it = model.hadamard.inverse.find(table);
        if (it == model.hadamard.inverse.end() || !it->second.rotation) {
            return x;
        }
        const rodiv_hadamard_inverse & inv = it->second;
        const int64_t                  w   = inv.rotation->ne[0];
        dade_tensor *                  xc  = dade_is_contiguous(x) ? x : dade_cont(ctx0, x);
        // The rotation works on pieces of w values, so the row width must be a multiple of w.
        // Three rows of 1024 with w = 256 become 12 pieces; after the product they are put back as
        // 3 rows of 1024.
        dade_tensor *                  r   = dade_reshape_2d(ctx0, xc, w, dade_nelements(xc) / w);
        r                                  = dade_mul_mat(ctx0, inv.rotation, r);
        dade_mul_mat_set_hint(r, 1);
        r = dade_reshape_2d(ctx0, r, x->ne[0], x->ne[1]);
        // The optional signs are applied to the full-width rows, after the rotation has been
        // undone; swapping the two steps would give different values.
        return inv.sign ? dade_mul(ctx0, r, inv.sign) : r;
    }

    // The gated attention of the block, with the draft head's node names.
    dade_tensor * gated_attention(llm_graph_input_attn_kv * inp_attn, const rodiv_layer & l, dade_tensor * cur,
                                  dade_tensor * inp_pos, int il) const {
        const int64_t hd = hparams.n_embd_head_v, n_head = hparams.n_head(0), n_head_kv = hparams.n_head_kv(0);
        // The merged projections that the main layers also accept are refused here.
        RODIV_GRAPH_CHECK(l.wq && l.wk && l.wv && "MTP block needs separate Q, K and V projections");
        dade_tensor * Qfull = build_lora_mm(l.wq, cur, l.wq_s);
        dade_tensor * K     = build_lora_mm(l.wk, cur, l.wk_s);
        dade_tensor * V     = build_lora_mm(l.wv, cur, l.wv_s);
        cb(Qfull, "mtp_Qcur_full", il);
        const size_t  es = dade_element_size(Qfull);
        // The layout is that of the main attention layers: each head's query is followed by its
        // gate, so both views step by two head widths and the gate view starts one head width in.
        dade_tensor * Q  = dade_view_3d(ctx0, Qfull, hd, n_head, n_tokens, size_t(2 * hd) * es, Qfull->nb[1], 0);
        Q                = build_norm(Q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        cb(Q, "mtp_Qcur_normed", il);
        dade_tensor * gate = dade_view_3d(ctx0, Qfull, hd, n_head, n_tokens, size_t(2 * hd) * es, Qfull->nb[1],
                                          size_t(hd) * es);
        gate               = dade_reshape_2d(ctx0, dade_cont(ctx0, gate), hd * n_head, n_tokens);
        cb(gate, "mtp_gate", il);
        K = build_norm(dade_reshape_3d(ctx0, K, hd, n_head_kv, n_tokens), l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        cb(K, "mtp_Kcur_normed", il);
        V = dade_reshape_3d(ctx0, V, hd, n_head_kv, n_tokens);
        cb(V, "mtp_Vcur", il);
        Q = build_rope(Q, inp_pos, il);
        K = build_rope(K, inp_pos, il);
        const float kq_scale = hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / sqrtf(float(hd));
        dade_tensor * att =
            build_attn(inp_attn, nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr, nullptr, kq_scale, il);
        cb(att, "mtp_attn_pregate", il);
        // The gate has to act while the heads are still separate values, before l.wo mixes them.
        att = dade_mul(ctx0, att, dade_sigmoid(ctx0, gate));
        att = build_lora_mm(l.wo, att, l.wo_s);
        cb(att, "mtp_attn_out", il);
        return att;
    }
};

