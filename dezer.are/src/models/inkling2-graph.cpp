// The inkling2 stage graph. A stage takes the normed token rows (first
// stage) or the previous stage's hop row, runs its execution positions and
// ends in the head (last stage) or packs the hop row for the next stage.
//
// The residual stream lives in blocks: `cur` is the running sum of the
// open block, `blocks` the archived sums (the embeddings first). Every
// sublayer reads a softmax mix of the RMS-normalised archive and current
// sum, weighted by a learned query; a layer at a block boundary archives
// `cur` and starts the new block from its attention output alone.
//
// Convolutions run over each sequence's time axis with the last K-1 inputs
// of every channel kept in the layer's rolling state: key and value
// channels first, then the attention output and the feed-forward output
// (the state is channel after channel, oldest input first). Full-attention
// layers add a per-token projection to their key and value convolutions:
// its Hkv*K outputs are K taps per key/value head, tap i of head g at row
// g*K + i, multiplying the input delayed by i steps (tap 0 the current
// step) on every channel of that head.
#include "models/inkling2.h"
#include "models/inkling2-nodes.h"

#include "rodiv-graph-context.h"
#include "rodiv-graph-mem.h"
#include "rodiv-impl.h"
#include "rodiv-memory-recurrent.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

struct rodiv_model_inkling2::graph : llm_graph_context {
    const rodiv_model_inkling2 & ink;
    const bool                   fused;
    const bool                   folded;
    const bool                   decode;

    llm_graph_input_mem_hybrid_iswa_rel * mem       = nullptr;
    dade_tensor *                         out_ids   = nullptr;
    dade_tensor *                         log_scale = nullptr;

    // The single-token mixing path keeps, per source list, the stacked
    // normalised sources {n_embd, k}, one level per prefix, so a mix over a
    // list that grew by one block sum adds one column instead of restacking
    // and renormalising them all.
    struct mix_level {
        dade_tensor * src  = nullptr;
        dade_tensor * keys = nullptr;
    };
    struct mix_cache {
        std::vector<mix_level> levels;
        dade_tensor *          last_x = nullptr;
        dade_tensor *          keys   = nullptr;  // the last level and x
        dade_tensor *          keys_t = nullptr;  // their transposed copy, once several queries need it
    };
    mix_cache block_cache, bank_cache;

    struct hop_state {
        dade_tensor *              cur = nullptr;
        std::vector<dade_tensor *> blocks;
        std::vector<dade_tensor *> bank;
        dade_tensor *              bank_out = nullptr;
    };

    explicit graph(const llm_graph_params & params) :
        llm_graph_context(params), ink(static_cast<const rodiv_model_inkling2 &>(*params.model)),
        fused(ink.fusion >= 1), folded(ink.fusion == 2), decode(fused && params.ubatch.n_tokens == 1) {
        // the experts' activation as one node over their merged product
        situ_merged = fused ? inkling2_situ_merged : nullptr;
        // and its routing and weighted sum as single nodes
        moe_route_nodes = fused;
        build_stack();
    }

    // zero sinks of H heads, one node for every layer of that head count
    std::vector<std::pair<int64_t, dade_tensor *>> sinks;
    dade_tensor * zero_sinks(int64_t H) {
        for (const auto & [h, t] : sinks) {
            if (h == H) {
                return t;
            }
        }
        sinks.emplace_back(H, build_zero_sinks(H));
        return sinks.back().second;
    }

    // a row view as later nodes read it: a single token's row is already
    // one run of memory, so it stays a view
    dade_tensor * rows_of(dade_tensor * t) const { return decode ? t : dade_cont(ctx0, t); }

    // a stored table or kernel (clip weights, relative table, convolution
    // taps) as the element-wise operations take it: f32
    dade_tensor * f32(dade_tensor * w) const { return w->type == DADE_TYPE_F32 ? w : dade_cast(ctx0, w, DADE_TYPE_F32); }

    // clip weights as the clip node takes them: f32 or f16 as stored,
    // other types cast
    dade_tensor * clip_weights(dade_tensor * w) const {
        return w == nullptr || w->type == DADE_TYPE_F16 ? w : f32(w);
    }

    dade_tensor * norm_w(dade_tensor * x, dade_tensor * w, int il) const {
        return build_norm(x, w, nullptr, LLM_NORM_RMS, il);
    }

    // the query's column j of a mix result {n_embd, q, T} as {n_embd, T}
    dade_tensor * column(dade_tensor * m, int64_t j) const {
        return rows_of(dade_view_2d(ctx0, m, m->ne[0], m->ne[2], m->nb[2], size_t(j) * m->nb[1]));
    }

    // Softmax mix of the sources (oldest first) and x, per query column:
    // {n_embd, q, T}. Every vector is RMS-normalised without weight first.
    dade_tensor * mix(const std::vector<dade_tensor *> & sources, dade_tensor * x, dade_tensor * query,
                      bool use_bank_cache) {
        if (decode) {
            return mix_decode(use_bank_cache ? bank_cache : block_cache, sources, x, query);
        }
        const int64_t T     = x->ne[1];
        dade_tensor * stack = dade_reshape_3d(ctx0, x, n_embd, 1, T);
        for (dade_tensor * s : sources) {
            // newest source last before x: prepend in source order
            stack = dade_concat(ctx0, dade_reshape_3d(ctx0, s, n_embd, 1, T), stack, 1);
        }
        stack = dade_rms_norm(ctx0, dade_cont(ctx0, stack), 1e-6f);
        // the query (possibly quantised) as the product's weight, broadcast
        // over the tokens: {q, k + 1, T}, then the k + 1 entries innermost
        dade_tensor * lg = dade_mul_mat(ctx0, query, stack);
        lg               = dade_cont(ctx0, dade_transpose(ctx0, lg));  // {k + 1, q, T}
        dade_tensor * w  = dade_soft_max_ext(ctx0, lg, nullptr, 1.0f / std::sqrt(float(n_embd)), 0.0f);
        dade_tensor * stT = dade_cont(ctx0, dade_transpose(ctx0, stack));  // {k + 1, n_embd, T}
        return dade_mul_mat(ctx0, stT, w);                                 // {n_embd, q, T}
    }

    // The cache's levels for `sources`: the longest cached prefix is kept
    // and each further source adds a level with its normalised vector put
    // first (each stack one node: the new vector normalised beside the
    // earlier level's columns).
    void mix_levels(mix_cache & c, const std::vector<dade_tensor *> & sources) {
        size_t keep = 0;
        while (keep < c.levels.size() && keep < sources.size() && c.levels[keep].src == sources[keep]) {
            ++keep;
        }
        if (keep < c.levels.size()) {
            c.levels.resize(keep);
            c.keys = nullptr;
        }
        for (size_t i = keep; i < sources.size(); ++i) {
            dade_tensor * prev = i > 0 ? c.levels[i - 1].keys : nullptr;
            c.levels.push_back({ sources[i], inkling2_mix_stack(ctx0, prev, sources[i], true) });
        }
    }

    // The stacked keys of `sources` and x for one token, rebuilt when x
    // changed or they do not hold every source and x: {n_embd, k + 1}.
    dade_tensor * mix_keys(mix_cache & c, const std::vector<dade_tensor *> & sources, dade_tensor * x) {
        mix_levels(c, sources);
        const int64_t k = int64_t(sources.size());
        if (c.keys == nullptr || c.last_x != x || c.keys->ne[1] != k + 1) {
            c.keys   = inkling2_mix_stack(ctx0, k > 0 ? c.levels.back().keys : nullptr, x, false);
            c.keys_t = nullptr;
            c.last_x = x;
        }
        return c.keys;
    }

    // mix() for one token from the cache's normalised sources.
    dade_tensor * mix_decode(mix_cache & c, const std::vector<dade_tensor *> & sources, dade_tensor * x,
                             dade_tensor * query) {
        dade_tensor * keys  = mix_keys(c, sources, x);
        const int64_t q     = query->ne[1];
        const float   scale = 1.0f / std::sqrt(float(n_embd));
        dade_tensor * lg    = dade_mul_mat(ctx0, query, keys);  // {q, k + 1}
        dade_tensor * m     = nullptr;
        if (q == 1 || keys->ne[1] == 1) {
            // the soft max of the logits and the weighted sum, which reads
            // the stack in place, as one node (each sum of one term, as
            // several queries' product over a single vector adds it)
            m = inkling2_mix_weighted(ctx0, keys, lg, scale);
        } else {
            // several queries: the product of the transposed copy (whose
            // sums the single query's dot products do not give), made once
            // for all the mixes over the same stack
            if (c.keys_t == nullptr) {
                c.keys_t = dade_cont(ctx0, dade_transpose(ctx0, keys));
            }
            m = dade_mul_mat(ctx0, c.keys_t, inkling2_mix_weights(ctx0, lg, scale));
        }
        return dade_reshape_3d(ctx0, m, n_embd, q, 1);  // {n_embd, q, 1}
    }

    // A single query's mix over the block sums normed with w: {n_embd, T}.
    // For one token the mix and its norm are one node.
    dade_tensor * mix_norm(const std::vector<dade_tensor *> & sources, dade_tensor * x, dade_tensor * query,
                           dade_tensor * w, int il) {
        const int64_t k = int64_t(sources.size());
        if (decode && query->ne[1] == 1 && w->type == DADE_TYPE_F32 && dade_is_contiguous(w) &&
            n_embd * (k + 1) < 32768) {
            dade_tensor * keys = mix_keys(block_cache, sources, x);
            dade_tensor * lg   = dade_mul_mat(ctx0, query, keys);
            return inkling2_mix_weighted_norm(ctx0, keys, lg, 1.0f / std::sqrt(float(n_embd)), w, norm_rms_eps);
        }
        return norm_w(column(mix(sources, x, query, false), 0), w, il);
    }

    // The residual sum a + b {n_embd, T}. For one token it comes out of the
    // node that also stacks it, normalised, beside the block sums' keys:
    // the keys the next mix over them and the sum reads.
    dade_tensor * residual(dade_tensor * a, dade_tensor * b, const std::vector<dade_tensor *> & blocks) {
        if (!decode) {
            return dade_add(ctx0, a, b);
        }
        mix_cache & c = block_cache;
        mix_levels(c, blocks);
        const int64_t k  = int64_t(blocks.size());
        dade_tensor * st = inkling2_mix_stack_sum(ctx0, k > 0 ? c.levels.back().keys : nullptr, a, b);
        c.keys           = dade_view_2d(ctx0, st, n_embd, k + 1, st->nb[1], 0);
        c.keys_t         = nullptr;
        c.last_x         = dade_view_2d(ctx0, st, n_embd, 1, st->nb[1], size_t(k + 1) * st->nb[1]);
        return c.last_x;
    }

    // t ⊙ w with the norm of every row bounded by `bound`, then times the
    // token's log scale ls where one is given
    dade_tensor * clip(dade_tensor * t, dade_tensor * w, float bound, dade_tensor * ls) const {
        if (folded) {
            // the product, the norm bounded below, the scale and the log
            // scale as one node (which reads stored weights as they lie)
            return inkling2_clip_rows(ctx0, t, clip_weights(w), bound, bound, ls);
        }
        dade_tensor * x = w ? dade_mul(ctx0, t, f32(w)) : t;
        dade_tensor * n = dade_sqrt(ctx0, dade_sum_rows(ctx0, dade_sqr(ctx0, x)));
        dade_tensor * s = dade_div(ctx0, dade_scale_bias(ctx0, n, 0.0f, bound), dade_scale_bias(ctx0, n, 1.0f, 1e-6f));
        x               = dade_mul(ctx0, x, dade_clamp(ctx0, s, 0.0f, 1.0f));
        return ls ? dade_mul(ctx0, x, ls) : x;
    }

    // t ⊙ w normalised to norm at most 1 (rows shorter than bound scaled by
    // 1 / bound), then times ls where given: the bound itself is applied
    // elsewhere
    dade_tensor * clip_unit(dade_tensor * t, dade_tensor * w, float bound, dade_tensor * ls) const {
        return inkling2_clip_rows(ctx0, t, clip_weights(w), bound, 1.0f, ls);
    }

    // Causal convolution of x {C_x, T} over each sequence's time axis with
    // the kernel w {K, C_x} (tap K-1 the current step), the K-1 earlier
    // inputs of channels [o, o + C_x) read from and written back to the
    // layer's rolling state. proj {Hkv*K, T}: per-token taps of each
    // key/value head (see the file comment).
    dade_tensor * convolve(dade_tensor * x, dade_tensor * w, dade_tensor * proj, dade_tensor * r_l,
                           dade_tensor * state, int64_t o, dade_tensor * baked, int il) const {
        const int64_t K  = hparams.n_shortconv_l_cache;
        const int64_t Cx = x->ne[0];
        const int64_t S  = ubatch.n_seqs;
        const int64_t Ts = ubatch.n_seq_tokens;
        dade_tensor * prev =
            dade_view_3d(ctx0, state, K - 1, Cx, S, state->nb[1], state->nb[2], size_t(o) * state->nb[1]);
        dade_tensor * xt = dade_transpose(ctx0, dade_reshape_3d(ctx0, x, Cx, Ts, S));
        dade_tensor * u  = dade_concat(ctx0, prev, xt, 0);  // {K - 1 + Ts, Cx, S}
        build_conv_state_store(mem->inp_rs.get(), r_l, u, K - 1, uint64_t(o) * uint64_t(K - 1) * dade_element_size(r_l));
        dade_tensor * conv = dade_ssm_conv(ctx0, u, baked ? baked : f32(w));
        if (decode) {
            // right after the window's store, so that the executor runs the
            // window, the store and the convolution as one unit
            dade_build_forward_expand(gf, conv);
        }
        dade_tensor * y = dade_reshape_2d(ctx0, conv, Cx, Ts * S);
        const float   s = 1.0f / std::sqrt(float((proj ? 2 * K : K) + 1));
        if (proj && fused) {
            y = inkling2_conv_taps(ctx0, y, u, proj, K, baked ? s : 1.0f);
        } else if (proj) {
            const int64_t G = proj->ne[0] / K;
            dade_tensor * p = dade_reshape_3d(ctx0, baked ? dade_scale(ctx0, proj, s) : proj, K, G, Ts * S);
            dade_tensor * acc = nullptr;
            for (int64_t i = 0; i < K; ++i) {
                // the input i steps back, {Cx, T}
                dade_tensor * d  = dade_view_3d(ctx0, u, Ts, Cx, S, u->nb[1], u->nb[2], size_t(K - 1 - i) * u->nb[0]);
                d                = dade_reshape_3d(ctx0, dade_cont(ctx0, dade_transpose(ctx0, d)), Cx / G, G, Ts * S);
                dade_tensor * ti = dade_view_3d(ctx0, p, 1, G, Ts * S, p->nb[1], p->nb[2], size_t(i) * p->nb[0]);
                dade_tensor * t  = dade_mul(ctx0, d, ti);
                acc              = acc ? dade_add(ctx0, acc, t) : t;
            }
            y = dade_add(ctx0, y, dade_reshape_2d(ctx0, acc, Cx, Ts * S));
        }
        cb(y, "conv", il);
        return baked ? y : dade_scale(ctx0, dade_add(ctx0, x, y), s);
    }

    // The looped variant's gate on input j (0 q, 1 k, 2 v, 3 ffn) of a
    // later-pass layer: x - f x + g m, f and g the tanh of the forget and
    // gain projections of the down projection of both normalised inputs.
    // x_n and m_n: x and m already normalised, or none.
    // zin: both normalised inputs already concatenated {2 n_embd, T}, or
    // none.
    dade_tensor * control(dade_tensor * x, dade_tensor * m, const rodiv_inkling2_loop_layer & loop, size_t j,
                          dade_tensor * x_n, dade_tensor * m_n, dade_tensor * zin) const {
        if (zin == nullptr) {
            dade_tensor * xn = x_n ? x_n : dade_rms_norm(ctx0, x, 1e-6f);
            dade_tensor * mn = m_n ? m_n : dade_rms_norm(ctx0, m, 1e-6f);
            zin              = dade_concat(ctx0, xn, mn, 0);
        }
        dade_tensor * z = build_lora_mm(loop.ctrl_down[j], zin);
        return control_gate(x, m, build_lora_mm(loop.ctrl_gain[j], z), build_lora_mm(loop.ctrl_forget[j], z));
    }

    // The three attention inputs' gates of one token from their
    // concatenated inputs zin(j): each kind of product of the three side by
    // side in a step's graph (the down products, then the gain and forget
    // ones), so that the executor runs each kind as one unit instead of
    // three chains of units one after the other.
    template <typename Zin, typename Msg>
    void control_qkv(dade_tensor *(&in)[3], Msg m, const rodiv_inkling2_loop_layer & loop, Zin zin) {
        dade_tensor * z[3], * gz[3], * fz[3];
        for (size_t j = 0; j < 3; ++j) {
            z[j] = build_lora_mm(loop.ctrl_down[j], zin(int64_t(j)));
            dade_build_forward_expand(gf, z[j]);
        }
        for (size_t j = 0; j < 3; ++j) {
            gz[j] = build_lora_mm(loop.ctrl_gain[j], z[j]);
            fz[j] = build_lora_mm(loop.ctrl_forget[j], z[j]);
            dade_build_forward_expand(gf, gz[j]);
            dade_build_forward_expand(gf, fz[j]);
        }
        for (size_t j = 0; j < 3; ++j) {
            in[j] = control_gate(in[j], m(int64_t(j)), gz[j], fz[j]);
        }
    }

    // x - tanh(fz) x + tanh(gz) m
    dade_tensor * control_gate(dade_tensor * x, dade_tensor * m, dade_tensor * gz, dade_tensor * fz) const {
        if (fused) {
            return inkling2_gate_mix(ctx0, x, m, gz, fz);
        }
        dade_tensor * g = dade_tanh(ctx0, gz);
        dade_tensor * f = dade_tanh(ctx0, fz);
        return dade_add(ctx0, dade_sub(ctx0, x, dade_mul(ctx0, f, x)), dade_mul(ctx0, g, m));
    }

    void build_inputs_and_rows(bool has_layers, bool needs_pos, dade_tensor *& rows) {
        if (has_layers) {
            mem = build_inp_mem_hybrid_iswa_rel(hparams.attn_rel_extent, hparams.n_swa);
        }
        if (needs_pos) {
            dade_tensor * pos = build_inp_pos();
            dade_tensor * ls  = dade_scale_bias(ctx0, dade_cast(ctx0, pos, DADE_TYPE_F32), 1.0f, 1.0f);
            ls                = dade_scale(ctx0, ls, 1.0f / float(hparams.attn_log_scale_floor));
            ls                = dade_log(ctx0, dade_clamp(ctx0, ls, 1.0f, INFINITY));
            ls                = dade_scale_bias(ctx0, ls, hparams.attn_log_scale_alpha, 1.0f);
            log_scale         = dade_reshape_3d(ctx0, ls, 1, 1, n_tokens);
            cb(log_scale, "log_scale", -1);
        }
        if (has_layers || n_outputs < n_tokens) {
            out_ids = build_inp_out_ids();
        }
        rows = build_inp_embd(model.tok_embd, 1.0f);
        if (ubatch.token && model.tok_embd) {
            rows = norm_w(rows, ink.tok_embd_norm, -1);
            cb(rows, "embd_norm", -1);
        }
    }

    // messages {n_embd, 4, T} and loop: a later-pass layer's steering, or
    // both none
    dade_tensor * build_layer(int layer, int phys, dade_tensor * cur, std::vector<dade_tensor *> & blocks,
                              dade_tensor * messages, const rodiv_inkling2_loop_layer * loop) {
        RODIV_GRAPH_CHECK(!messages == !loop);
        const rodiv_inkling2_layer & l      = ink.ink_layers[size_t(layer)];
        const baked_conv             none   = {};
        const baked_conv &           bk     = size_t(phys) < ink.baked.size() ? ink.baked[size_t(phys)] : none;
        const uint32_t               il     = uint32_t(layer);
        const bool                   swa    = hparams.is_swa(il);
        const int64_t                H      = hparams.n_head(il);
        const int64_t                Hkv    = hparams.n_head_kv(il);
        const int64_t                D      = hparams.n_embd_head_k_l(il);
        const int64_t                R      = hparams.attn_rel_length;
        const int64_t                K      = hparams.n_shortconv_l_cache;
        const int64_t                T      = cur->ne[1];
        const int64_t                C      = hparams.n_shortconv_embd;
        const float                  qkclip = hparams.attn_qk_clip;

        dade_tensor * r_l   = mem->inp_rs->mctx->get_r_l(layer);
        dade_tensor * state = build_rs(mem->inp_rs.get(), r_l, int32_t(hparams.n_embd_r()), int32_t(ubatch.n_seqs));
        state               = dade_reshape_3d(ctx0, state, K - 1, C, ubatch.n_seqs);

        // the four messages normalised once for all their gates
        dade_tensor * mn = messages && fused ? dade_rms_norm(ctx0, messages, 1e-6f) : nullptr;
        dade_tensor *q_in = cur, *k_in = cur, *v_in = cur;
        dade_tensor * t    = nullptr;
        bool normed = false;
        if (l.attn_res_query && swa && !messages) {
            // a window layer's single query: its mix and the input norm
            q_in   = mix_norm(blocks, cur, l.attn_res_query, l.attn_norm, layer);
            k_in   = q_in;
            v_in   = q_in;
            normed = true;
        } else if (l.attn_res_query) {
            t    = mix(blocks, cur, l.attn_res_query, false);
            q_in = column(t, 0);
            k_in = swa ? q_in : column(t, 1);
            v_in = swa ? q_in : column(t, 2);
        }
        // a step's gate inputs as one node (see below), or none
        dade_tensor * gate_in = nullptr;
        if (messages) {
            dade_tensor * tn = mn && t ? dade_rms_norm(ctx0, t, 1e-6f) : nullptr;
            if (mn && t && decode && loop->qkv_down_stack) {
                // one token: the three gates as one batched product each
                dade_tensor * o  = swa ? dade_repeat_4d(ctx0, t, n_embd, 1, 3, 1) : dade_reshape_3d(ctx0, t, n_embd, 1, 3);
                dade_tensor * on = swa ? dade_repeat_4d(ctx0, tn, n_embd, 1, 3, 1) : dade_reshape_3d(ctx0, tn, n_embd, 1, 3);
                dade_tensor * n3 = dade_view_3d(ctx0, mn, n_embd, 1, 3, mn->nb[1], mn->nb[1], 0);
                dade_tensor * z  = dade_mul_mat(ctx0, loop->qkv_down_stack, dade_concat(ctx0, on, n3, 0));
                dade_tensor * gz = dade_mul_mat(ctx0, loop->qkv_gain_stack, z);
                dade_tensor * fz = dade_mul_mat(ctx0, loop->qkv_forget_stack, z);
                // the gate node of the other tokens' path, so that a step
                // and a batch take the same tangents
                dade_tensor * r = dade_reshape_3d(
                    ctx0,
                    inkling2_gate_mix(ctx0, dade_reshape_2d(ctx0, o, n_embd, 3),
                                      dade_view_2d(ctx0, messages, n_embd, 3, messages->nb[1], 0),
                                      dade_reshape_2d(ctx0, gz, n_embd, 3), dade_reshape_2d(ctx0, fz, n_embd, 3)),
                    n_embd, 1, 3);
                if (swa) {
                    r      = norm_w(r, l.attn_norm, layer);
                    normed = true;
                }
                auto vec = [&](int64_t j) { return dade_view_2d(ctx0, r, n_embd, 1, r->nb[1], size_t(j) * r->nb[2]); };
                q_in = vec(0);
                k_in = vec(1);
                v_in = vec(2);
            } else if (mn && t && decode) {
                // one token: every gate's normalised inputs, concatenated,
                // from one node; the feed-forward gate's message with them
                gate_in  = inkling2_control_inputs(ctx0, dade_reshape_2d(ctx0, t, n_embd, t->ne[1]),
                                                   dade_reshape_2d(ctx0, messages, n_embd, 4));
                auto zin = [&](int64_t j) {
                    return dade_view_2d(ctx0, gate_in, 2 * n_embd, 1, gate_in->nb[2], size_t(2 * j) * gate_in->nb[1]);
                };
                auto          m     = [&](int64_t j) { return column(messages, j); };
                dade_tensor * in[3] = { q_in, k_in, v_in };
                control_qkv(in, m, *loop, zin);
                q_in = in[0];
                k_in = in[1];
                v_in = in[2];
            } else {
                auto xn = [&](int64_t j) { return tn ? column(tn, swa ? 0 : j) : nullptr; };
                auto m  = [&](int64_t j) { return column(messages, j); };
                auto mj = [&](int64_t j) { return mn ? column(mn, j) : nullptr; };
                q_in = control(q_in, m(0), *loop, 0, xn(0), mj(0), nullptr);
                k_in = control(k_in, m(1), *loop, 1, xn(1), mj(1), nullptr);
                v_in = control(v_in, m(2), *loop, 2, xn(2), mj(2), nullptr);
            }
        }
        dade_tensor * const nq = swa ? l.attn_norm : l.attn_q_inp_norm;
        dade_tensor * const nk = swa ? l.attn_norm : l.attn_k_inp_norm;
        dade_tensor * const nv = swa ? l.attn_norm : l.attn_v_inp_norm;
        auto norms_apply = [&] {
            for (const dade_tensor * w : { nq, nk, nv }) {
                if (w->type != DADE_TYPE_F32 || !dade_is_contiguous(w)) {
                    return false;
                }
            }
            return true;
        };
        if (normed) {
        } else if (decode && (!swa || k_in != q_in || v_in != q_in) && norms_apply()) {
            // one token's three inputs normed by one node: the products
            // that read them then run as one unit
            dade_tensor * n = inkling2_weighted_norms(ctx0, q_in, k_in, v_in, nq, nk, nv, norm_rms_eps);
            auto col = [&](int64_t j) { return dade_view_2d(ctx0, n, n_embd, 1, n->nb[1], size_t(j) * n->nb[1]); };
            q_in = col(0);
            k_in = col(1);
            v_in = col(2);
        } else if (swa) {
            dade_tensor * n = norm_w(q_in, l.attn_norm, layer);
            k_in            = k_in == q_in ? n : norm_w(k_in, l.attn_norm, layer);
            v_in            = v_in == q_in ? n : norm_w(v_in, l.attn_norm, layer);
            q_in            = n;
        } else {
            q_in = norm_w(q_in, l.attn_q_inp_norm, layer);
            k_in = norm_w(k_in, l.attn_k_inp_norm, layer);
            v_in = norm_w(v_in, l.attn_v_inp_norm, layer);
        }
        cb(q_in, "attn_norm", layer);

        // every product of the layer's normed inputs, one after the other in
        // a step's graph, so that the executor runs them as one unit
        dade_tensor * q     = build_lora_mm(l.attn_q, q_in);
        dade_tensor * kp    = build_lora_mm(l.attn_k, k_in);
        dade_tensor * kproj = swa ? nullptr : build_lora_mm(l.attn_k_conv_proj, k_in);
        dade_tensor * vp    = build_lora_mm(l.attn_v, v_in);
        dade_tensor * vproj = swa ? nullptr : build_lora_mm(l.attn_v_conv_proj, v_in);
        dade_tensor * r     = build_lora_mm(l.attn_rel, q_in);
        dade_tensor * sk    = build_lora_mm(l.attn_sink_proj, q_in);
        dade_tensor * gz    = build_lora_mm(l.attn_gate, q_in);
        if (decode) {
            for (dade_tensor * t : { q_in, k_in, v_in, q, kp, kproj, vp, vproj, r, sk, gz }) {
                if (t) {
                    dade_build_forward_expand(gf, t);
                }
            }
        }
        dade_tensor * k = convolve(kp, l.attn_k_conv, kproj, r_l, state, 0, bk.k_conv, layer);
        dade_tensor * v = convolve(vp, l.attn_v_conv, vproj, r_l, state, Hkv * D, bk.v_conv, layer);

        dade_tensor * Q = dade_reshape_3d(ctx0, q, D, H, T);
        dade_tensor * Kc = dade_reshape_3d(ctx0, k, D, Hkv, T);
        dade_tensor * V  = dade_reshape_3d(ctx0, v, D, Hkv, T);
        dade_tensor * Rv = dade_reshape_3d(ctx0, r, R, H, T);
        // full-attention layers: the query and relative rows times the
        // token's log scale
        dade_tensor * ls        = swa ? nullptr : log_scale;
        const bool    baked_rel = folded && bk.rel_bias != nullptr;
        if (folded && decode && clip_weights(l.attn_q_clip) == l.attn_q_clip &&
            clip_weights(l.attn_rel_clip) == l.attn_rel_clip) {
            // one token: its four kinds of rows as one node, each a view of
            // its packed result
            dade_tensor * rows =
                inkling2_attn_rows(ctx0, Q, l.attn_q_clip, Kc, V, Rv, l.attn_rel_clip, ls, &ink.row_bounds, baked_rel);
            size_t at  = 0;
            auto   cut = [&](int64_t w, int64_t n) {
                dade_tensor * t = dade_view_3d(ctx0, rows, w, n, 1, size_t(w) * sizeof(float),
                                               size_t(w * n) * sizeof(float), at);
                at += size_t(w * n) * sizeof(float);
                return t;
            };
            Q  = cut(D, H);
            Kc = cut(D, Hkv);
            V  = cut(D, Hkv);
            Rv = cut(R, H);
        } else {
            Q = folded ? clip_unit(Q, l.attn_q_clip, qkclip, ls) : clip(Q, l.attn_q_clip, qkclip, ls);
            Kc = clip(Kc, nullptr, qkclip, nullptr);
            V  = dade_rms_norm(ctx0, V, norm_rms_eps);
            Rv = baked_rel ? clip_unit(Rv, l.attn_rel_clip, hparams.attn_rel_clip, ls)
                           : clip(Rv, l.attn_rel_clip, hparams.attn_rel_clip, ls);
        }
        cb(Q, "Qcur", layer);
        cb(Kc, "Kcur", layer);
        cb(V, "Vcur", layer);
        cb(Rv, "Rcur", layer);

        // relative bias per head and cache cell, the sink logit subtracted
        const float   scale  = (folded ? qkclip : 1.0f) / std::sqrt(float(D));
        dade_tensor * table  = baked_rel ? bk.rel_bias : dade_pad(ctx0, f32(l.attn_rel_bias), 0, 1, 0, 0);
        dade_tensor * scores = dade_mul_mat(ctx0, table, Rv);  // {X + 1, H, T}
        dade_tensor * sink   = dade_reshape_3d(ctx0, sk, 1, H, T);
        dade_tensor * idx    = swa ? mem->rel_pos_swa : mem->rel_pos;
        const llm_attn_mask & mask = swa ? mem->inp_attn->self_attn_mask_swa : mem->inp_attn->self_attn_mask;
        const int64_t n_stream = mask.raw->ne[3];
        const int64_t n_kv     = idx->ne[0];
        dade_tensor * att      = nullptr;
        if (decode && n_stream == 1) {
            // one token: each head's distances picked from its own row of
            // the scores in one node, {n_kv, 1, H, 1}, the sink subtracted
            // and the bias divided by the attention's scale there, as the
            // attention takes it (the scores join before their scale), and
            // added to the attention's scores there
            kq_plus_bias = [&](dade_tensor * kq) {
                return inkling2_rel_bias_rows(ctx0, scores, idx, sk, 1.0f / scale, kq);
            };
            DADE_ASSERT(mask.rows == nullptr);
            // the heads' rows as the value product leaves them, which the
            // gate reads in place, unless a rotation of the cache follows
            const llm_graph_input_attn_kv_iswa & ia = *mem->inp_attn;
            auto rotated = [&](const std::vector<dade_tensor *> & r) {
                return size_t(layer) < r.size() && r[size_t(layer)] != nullptr;
            };
            attn_heads_out = fused && !rotated(swa ? ia.self_k_rot_swa : ia.self_k_rot) &&
                             !rotated(swa ? ia.self_v_rot_swa : ia.self_v_rot);
            att = build_attn_iswa_impl(mem->inp_attn.get(), mask, nullptr, nullptr, nullptr, Q, Kc, V, nullptr,
                                       zero_sinks(H), nullptr, scale, layer);
            attn_heads_out = false;
            kq_plus_bias   = nullptr;
        } else {
            dade_tensor * kb   = dade_sub(ctx0, scores, sink);
            dade_tensor * kbt  = dade_cont(ctx0, dade_permute(ctx0, kb, 1, 0, 2, 3));  // {H, X + 1, T}
            dade_tensor * kq_b = dade_get_rows(ctx0, kbt, idx);                        // {H, n_kv, T}
            kq_b               = dade_reshape_4d(ctx0, kq_b, H, n_kv, T / n_stream, n_stream);
            kq_b = dade_cont(ctx0, dade_permute(ctx0, kq_b, 2, 0, 1, 3));  // {n_kv, T / n_stream, H, n_stream}
            cb(kq_b, "kq_b", layer);
            att = build_attn(mem, nullptr, nullptr, nullptr, Q, Kc, V, kq_b, zero_sinks(H), scale, layer);
        }
        dade_tensor * gated = nullptr;
        if (fused && att->ne[0] != gz->ne[0]) {
            gated = inkling2_sigmoid_gate_heads(ctx0, att, gz);
        } else if (fused && dade_are_same_shape(att, gz)) {
            gated = inkling2_sigmoid_gate(ctx0, att, gz);
        } else {
            gated = dade_mul(ctx0, att, dade_sigmoid(ctx0, gz));
        }
        dade_tensor * a     = build_lora_mm(l.attn_output, gated);
        a = convolve(a, l.attn_post_conv, nullptr, r_l, state, 2 * Hkv * D, bk.attn_post_conv, layer);
        cb(a, "attn_out", layer);

        dade_tensor * h = nullptr;
        if (uint32_t(phys) % ink.n_block != 0) {
            h = residual(cur, a, blocks);
        } else {
            blocks.push_back(cur);
            h = a;
        }
        cb(h, "ffn_inp", layer);

        dade_tensor * f = messages ? column(mix(blocks, h, l.ffn_res_query, false), 0) : nullptr;
        if (messages && gate_in) {
            // the normalised input put before the message the gate inputs'
            // node normalised: their concatenation as one node
            dade_tensor * m3  = dade_view_2d(ctx0, gate_in, n_embd, 1, gate_in->nb[2], 6 * gate_in->nb[1]);
            dade_tensor * zin = dade_reshape_2d(ctx0, inkling2_mix_stack(ctx0, m3, f, true), 2 * n_embd, 1);
            f                 = control(f, column(messages, 3), *loop, 3, nullptr, nullptr, zin);
        } else if (messages) {
            f = control(f, column(messages, 3), *loop, 3, nullptr, mn ? column(mn, 3) : nullptr, nullptr);
        }
        f = messages ? norm_w(f, l.ffn_norm, layer) : mix_norm(blocks, h, l.ffn_res_query, l.ffn_norm, layer);
        cb(f, "ffn_norm", layer);
        const float ews = hparams.expert_weights_scale;
        const float wsc = folded ? (ews == 0.0f ? 1.0f : ews) * hparams.situ_beta * hparams.situ_linear_beta : ews;
        f = build_moe_ffn(f, l.ffn_gate_inp, nullptr, nullptr, l.ffn_down_exps, l.exp_probs_b, n_expert,
                          hparams.n_expert_used(il), folded ? LLM_FFN_SITU_UNIT : LLM_FFN_SITU, true, wsc,
                          RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID, layer, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, l.ffn_gate_up_exps);
        f = convolve(f, l.ffn_post_conv, nullptr, r_l, state, 2 * Hkv * D + n_embd, bk.ffn_post_conv, layer);
        cb(f, "ffn_out", layer);
        // the next layer's mix over the same block sums reads the stacked
        // keys of a step's sum
        dade_tensor * out = residual(h, f, blocks);
        cb(out, "l_out", layer);
        return out;
    }

    void build_output(dade_tensor * cur, const std::vector<dade_tensor *> & blocks) {
        dade_tensor * y = mix_norm(blocks, cur, ink.output_res_query, model.output_norm, -1);
        if (out_ids) {
            y = dade_get_rows(ctx0, y, out_ids);
        }
        cb(y, "result_norm", -1);
        res->t_embd           = y;
        dade_tensor * logits = dade_mul_mat(ctx0, model.output, y);
        dade_prec_set_acc(logits, DADE_PREC_F32);
        const float c = hparams.f_final_logit_softcapping;
        if (c != 0.0f) {
            logits = dade_scale(ctx0, dade_tanh(ctx0, dade_scale(ctx0, logits, 1.0f / c)), c);
        }
        logits = dade_cont(ctx0, dade_view_2d(ctx0, logits, hparams.n_vocab, logits->ne[1], logits->nb[1], 0));
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        dade_build_forward_expand(gf, logits);
    }

    dade_tensor * pack_hop(const hop_state & st, const hop_shape & shape) const {
        RODIV_GRAPH_CHECK((int) st.blocks.size() == shape.blocks);
        RODIV_GRAPH_CHECK(!shape.bank_out || ((int) st.bank.size() == shape.bank && st.bank_out));
        dade_tensor * out = st.cur;
        for (dade_tensor * b : st.blocks) {
            out = dade_concat(ctx0, out, b, 0);
        }
        if (shape.bank_out) {
            for (dade_tensor * b : st.bank) {
                out = dade_concat(ctx0, out, b, 0);
            }
            out = dade_concat(ctx0, out, st.bank_out, 0);
        }
        RODIV_GRAPH_CHECK(out->ne[0] == (int64_t) shape.vecs() * n_embd &&
                          out->ne[0] <= (int64_t) hparams.n_embd_out_v());
        const int64_t pad = int64_t(hparams.n_embd_out_v()) - out->ne[0];
        return pad > 0 ? dade_pad(ctx0, out, int(pad), 0, 0, 0) : dade_cont(ctx0, out);
    }

    void unpack_hop(dade_tensor * hop, const hop_shape & shape, hop_state & st) const {
        RODIV_GRAPH_CHECK(hop->ne[0] == (int64_t) hparams.n_embd_inp_v() &&
                          hop->ne[0] >= (int64_t) shape.vecs() * n_embd);
        auto slice = [&](int64_t i) {
            return dade_cont(ctx0, dade_view_2d(ctx0, hop, n_embd, hop->ne[1], hop->nb[1], size_t(i * n_embd) * hop->nb[0]));
        };
        st.cur = slice(0);
        st.blocks.clear();
        st.bank.clear();
        st.bank_out = nullptr;
        for (int32_t i = 0; i < shape.blocks; ++i) {
            st.blocks.push_back(slice(1 + i));
        }
        if (shape.bank_out) {
            for (int32_t j = 0; j < shape.bank; ++j) {
                st.bank.push_back(slice(1 + shape.blocks + j));
            }
            st.bank_out = slice(1 + shape.blocks + shape.bank);
        }
    }

    void build_stack() {
        const int  n_exec = int(hparams.n_layer());
        const int  start  = cparams.stage_layer_range.il_start;
        const int  end    = cparams.stage_layer_range.il_end;
        const bool last   = cparams.is_last_stage;
        const int  e0     = std::max(start, 0);
        const int  e1     = end < 1 ? n_exec : end;
        RODIV_GRAPH_CHECK(e0 <= e1 && e1 <= n_exec);
        RODIV_GRAPH_CHECK(e0 == 0 || e1 > e0 || last);
        RODIV_GRAPH_CHECK(ubatch.equal_seqs());
        bool needs_pos = false;
        for (int p = e0; p < e1; ++p) {
            needs_pos = needs_pos || !hparams.is_swa(uint32_t(ink.step(p).layer));
        }
        dade_tensor * rows = nullptr;
        build_inputs_and_rows(e0 < e1, needs_pos, rows);

        hop_state st;
        if (start < 1) {
            st.cur = rows;
        } else {
            RODIV_GRAPH_CHECK(!model.tok_embd && "a stage after the first takes the hop as embeddings");
            unpack_hop(rows, ink.hop_at(e0), st);
        }
        for (int p = e0; p < e1; ++p) {
            const inkling2_loop_step s = ink.step(p);
            if (s.prelude >= 0) {
                const size_t prelude = size_t(s.prelude);
                RODIV_GRAPH_CHECK(st.blocks.size() > prelude);
                st.bank.assign(st.blocks.begin() + long(prelude) + 1, st.blocks.end());
                st.bank_out = st.cur;
                st.cur      = st.blocks[prelude];
                st.blocks.resize(prelude);
            }
            const rodiv_inkling2_loop_layer * loop = nullptr;
            dade_tensor *                     messages = nullptr;
            if (s.loop >= 0) {
                RODIV_GRAPH_CHECK(size_t(s.loop) < ink.loop_layers.size() && ink.loop_layers[size_t(s.loop)].msg_query);
                RODIV_GRAPH_CHECK(st.bank_out != nullptr);
                loop     = &ink.loop_layers[size_t(s.loop)];
                messages = mix(st.bank, st.bank_out, loop->msg_query, true);
            }
            st.cur = build_layer(s.layer, s.phys, st.cur, st.blocks, messages, loop);
        }
        if (last) {
            build_output(st.cur, st.blocks);
            return;
        }
        dade_tensor * out = pack_hop(st, ink.hop_at(e1));
        if (out_ids) {
            out = dade_get_rows(ctx0, out, out_ids);
        }
        cb(out, "result_stage_hidden", -1);
        res->t_embd = out;
        dade_build_forward_expand(gf, out);
    }
};

llm_graph_context * rodiv_model_inkling2::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
