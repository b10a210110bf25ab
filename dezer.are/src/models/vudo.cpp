// Vudo: the decision model's loading, its memoryless backbone and its head.
//
// The backbone is the Qwen3.5 layer stack evaluated from scratch for every
// micro-batch: a delta-net layer convolves each sequence's run of tokens
// after kernel - 1 zero columns and runs the delta rule from a zero state
// (nothing is written back), and a gated attention layer attends within the
// micro-batch under a causal mask that keeps sequences apart. The head pools
// the normed rows over the marked spans, refines the option vectors against
// the memory rows of every token (routing blocks), lets each question attend
// over its options, refines the question vectors (field blocks) and scores
// each option by a lexical cosine, a field cosine and a small scorer,
// mixed by three learned weights.
#include "models/vudo.h"

#include "models/delta-net-base.h"
#include "models/qwen35-graph.h"

#include "rodiv-graph-attn.h"
#include "rodiv-impl.h"
#include "rodiv-model-loader.h"

#include "dade-backend.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

// -- spans --

vudo_spans vudo_get_spans(const rodiv_ubatch & ub) {
    // Each option span belongs to the nearest question before it. Orders 0 1 1 4 4 0 4 2 4 give
    // questions [1, 3) of kind 0 and [7, 8) of kind 1; options [3, 5) and [6, 7) belong to the
    // first and [8, 9) to the second.
    vudo_spans s;
    // Drops whatever was collected and leaves one default question and one default option, so the
    // graph still has non-empty shapes. The argument is the offending token, or -1 when no single
    // token is to blame.
    auto invalid = [&](int32_t at) {
        s.questions.assign(1, vudo_spans::question{});
        s.options.assign(1, vudo_spans::option{});
        s.valid         = false;
        s.first_invalid = at;
        return s;
    };
    // Missing orders end here too; set_input tells them apart from a malformed layout by testing
    // decision_order again.
    if (!ub.decision_order || !ub.token || ub.n_seqs_unq != 1) {
        return invalid(-1);
    }
    const int32_t     n = int32_t(ub.n_tokens);
    // Runs parallel to s.questions, one flag per question.
    std::vector<bool> has_option;
    for (int32_t d = 0; d < n;) {
        const int32_t e   = ub.decision_order[d];
        int32_t       end = d + 1;
        // Two options in a row need a token of another order between them, or they merge into one
        // span.
        while (end < n && ub.decision_order[end] == e) {
            ++end;
        }
        if (e >= 1 && e <= 3) {
            // Orders 1 to 3 become kinds 0 to 2, which index the three columns of type_embd.
            s.questions.push_back({ e - 1, d, end });
            has_option.push_back(false);
        } else if (e == 4) {
            // An option with no question before it would get owner -1 and touch an empty
            // has_option.
            if (s.questions.empty()) {
                return invalid(d);
            }
            s.options.push_back({ int32_t(s.questions.size()) - 1, d, end });
            has_option.back() = true;
        } else if (e != 0) {
            return invalid(d);
        }
        d = end;
    }
    // When token types are given, entries of a non-zero type are accepted only outside the spans.
    if (ub.type) {
        for (int32_t i = 0; i < n; ++i) {
            if (ub.type[i] != 0 && ub.decision_order[i] != 0) {
                return invalid(i);
            }
        }
    }
    if (s.questions.empty()) {
        return invalid(-1);
    }
    // A question without options would have a mask column of nothing but -INFINITY; its softmax
    // would be NaN, and the field blocks would spread that to the other questions.
    for (size_t q = 0; q < s.questions.size(); ++q) {
        if (!has_option[q]) {
            return invalid(s.questions[q].begin);
        }
    }
    s.valid = true;
    return s;
}

// -- the decision input --

rodiv_model_vudo::input_decision::input_decision(const rodiv_ubatch & ubatch) : n_tokens(ubatch.n_tokens) {
    // Only the counts are kept, because they are tensor dimensions. Positions, kinds and owners
    // are data and are worked out again in set_input.
    const vudo_spans s = vudo_get_spans(ubatch);
    n_questions        = s.questions.size();
    n_options          = s.options.size();
}

void rodiv_model_vudo::input_decision::set_input(const rodiv_ubatch * ub) {
    const size_t         N = size_t(n_tokens);
    // Zeros stand in when the batch has no token ids, so the row lookup in the output matrix still
    // gets defined indices.
    std::vector<int32_t> toks(N, 0);
    if (ub->token) {
        for (size_t i = 0; i < N; ++i) {
            toks[i] = ub->token[i];
        }
    }
    const vudo_spans spans = vudo_get_spans(*ub);
    RODIV_GRAPH_CHECK(spans.questions.size() == n_questions && spans.options.size() == n_options);
    // Only orders that were given and rejected yield NaN. A batch without orders is scored on the
    // placeholder spans with a bias of 0.
    const float bias = (spans.valid || !ub->decision_order) ? 0.0f : std::nanf("");
    if (!spans.valid && ub->decision_order) {
        // A negative position cannot index decision_order, so that case has a message of its own.
        if (spans.first_invalid >= 0) {
            RODIV_LOG_ERROR("vudo: invalid decision annotation at token %d (order %d); the scores are NaN\n",
                            spans.first_invalid, ub->decision_order[spans.first_invalid]);
        } else {
            RODIV_LOG_ERROR("vudo: invalid decision annotation (no question, several sequences or embedding "
                            "rows); the scores are NaN\n");
        }
    }
    const size_t       Q = spans.questions.size(), O = spans.options.size();
    // The pools are zero outside the spans and the mask starts fully closed; the loops below fill
    // in only what belongs to each span.
    std::vector<float> qpool(N * Q, 0.0f), opool(N * O, 0.0f), mask(O * Q, -INFINITY);
    std::vector<int32_t> kind(Q), oq(O);
    for (size_t q = 0; q < Q; ++q) {
        const auto & r = spans.questions[q];
        for (int32_t t = r.begin; t < r.end; ++t) {
            // Equal weights that sum to 1, so the later matrix product is a mean: a span of 4
            // tokens gets 0.25 on each. Each question owns N consecutive values.
            qpool[q * N + size_t(t)] = 1.0f / float(r.end - r.begin);
        }
        kind[q] = r.kind;
    }
    for (size_t o = 0; o < O; ++o) {
        const auto & r = spans.options[o];
        for (int32_t t = r.begin; t < r.end; ++t) {
            opool[o * N + size_t(t)] = 1.0f / float(r.end - r.begin);
        }
        oq[o]                          = r.question;
        // Opens the option for its own question only. With 3 options, option 2 of question 1 is
        // entry 1 * 3 + 2 = 5.
        mask[size_t(r.question) * O + o] = 0.0f;
    }
    dade_backend_tensor_set(tokens, toks.data(), 0, N * sizeof(int32_t));
    dade_backend_tensor_set(question_pool, qpool.data(), 0, qpool.size() * sizeof(float));
    dade_backend_tensor_set(option_pool, opool.data(), 0, opool.size() * sizeof(float));
    dade_backend_tensor_set(question_kind, kind.data(), 0, Q * sizeof(int32_t));
    dade_backend_tensor_set(option_question, oq.data(), 0, O * sizeof(int32_t));
    dade_backend_tensor_set(option_mask, mask.data(), 0, mask.size() * sizeof(float));
    dade_backend_tensor_set(invalid_bias, &bias, 0, sizeof(float));
}

// Different span positions do not prevent reuse, since set_input rewrites them; a rejected batch
// counts as one question and one option.
bool rodiv_model_vudo::input_decision::can_reuse(const llm_graph_params & params) {
    // the token count too: the pooling matrices are as long as the batch
    const vudo_spans s = vudo_get_spans(params.ubatch);
    return params.ubatch.n_tokens == n_tokens && s.questions.size() == n_questions && s.options.size() == n_options;
}

// -- the causal mask of the micro-batch --

void llm_graph_input_attn_vudo::set_input(const rodiv_ubatch * ub) {
    dade_tensor * m = self_attn_mask.raw;
    // The loops write through the data pointer directly, which needs memory the host can address.
    DADE_ASSERT(dade_backend_buffer_is_host(self_attn_mask.raw->buffer));
    // n_kv is the padded width of the mask and may exceed the token count n.
    const int64_t     n_kv = m->ne[0], n = int64_t(ub->n_tokens);
    const bool        f16  = m->type == DADE_TYPE_F16;
    const dade_fp16_t zero = dade_fp32_to_fp16(0.0f), inf = dade_fp32_to_fp16(-INFINITY);
    for (int64_t i = 0; i < n; ++i) {
        const rodiv_seq_id si = ub->seq_id[i][0];
        for (int64_t j = 0; j < n_kv; ++j) {
            // The position tests come first, so seq_id is not read for a padding column. For
            // sequences 0 0 1, token 2 sees only itself, and columns from 3 on stay closed.
            const bool see = j <= i && j < n && ub->seq_id[j][0] == si;
            if (f16) {
                static_cast<dade_fp16_t *>(m->data)[i * n_kv + j] = see ? zero : inf;
            } else {
                static_cast<float *>(m->data)[i * n_kv + j] = see ? 0.0f : -INFINITY;
            }
        }
    }
}

namespace {

using vudo = rodiv_model_vudo;

// The constructor builds the whole graph. The decision input is registered before the layers, but
// its tensors exist only once build_head has run, so set_input can be called only after
// construction.
struct vudo_graph : llm_build_delta_net_base {
    const vudo & m;

    explicit vudo_graph(const llm_graph_params & params) :
        llm_build_delta_net_base(params), m(static_cast<const vudo &>(*params.model)) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK_AS(n_embd_head == int64_t(hparams.n_embd_head_k), "n_embd_head == hparams.n_embd_head_k()");

        dade_tensor *                 inpL     = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor *                 inp_pos  = build_inp_pos();
        llm_graph_input_attn_vudo *   inp_attn = build_attn_inp_causal();
        // Ownership moves to the result; inp_dec is a plain pointer into it for build_head.
        auto                          dec      = std::make_unique<vudo::input_decision>(ubatch);
        vudo::input_decision *        inp_dec  = static_cast<vudo::input_decision *>(res->add_input(std::move(dec)));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & l   = model.layers[size_t(il)];
            dade_tensor *       cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            // The hyperparameters decide per layer; both kinds take and return one n_embd column
            // per token, so the residual below fits either.
            cur = hparams.is_recr(uint32_t(il)) ? build_layer_attn_linear(cur, il)
                                                : rodiv_qwen35_gated_attn(*this, inp_attn, cur, inp_pos, il);
            // Kept apart from its normed copy, because the feed-forward output is added to this
            // unnormed sum.
            dade_tensor * r = dade_add(ctx0, cur, inpL);
            cb(r, "attn_residual", il);
            cur = build_norm(r, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
            cur = build_ffn(cur, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down,
                            nullptr, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            inpL = dade_add(ctx0, cur, r);
            cb(inpL, "l_out", il);
        }
        // Every token's row is kept, not just the output rows: the pools are n_tokens long and the
        // head uses all rows as memory.
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);

        dade_tensor * scores = build_head(cur, *inp_dec);
        // Scores come first in option order: 12 tokens and 3 options add 9 zero columns. Spans are
        // disjoint and not empty, so there are never more options than tokens.
        const int     pad    = int(n_tokens - scores->ne[1]);
        if (pad > 0) {
            scores = dade_pad(ctx0, scores, 0, pad, 0, 0);
        }
        // Follows the padding, so a rejected layout turns the filler columns NaN along with the
        // scores.
        scores = dade_add(ctx0, scores, inp_dec->invalid_bias);
        cb(scores, "result_decision", -1);
        res->t_embd = scores;
        dade_build_forward_expand(gf, scores);
    }

    llm_graph_input_attn_vudo * build_attn_inp_causal() const {
        auto          inp   = std::make_unique<llm_graph_input_attn_vudo>(hparams, cparams);
        // Rounds up to a multiple of 256: 1 and 256 tokens give 256, 300 give 512. The extra
        // columns are closed when the mask is filled.
        const int64_t n_pad = (n_tokens + 255) / 256 * 256;
        // The filling code writes one of these two types by checking the tensor, so a third type
        // here would need a branch there.
        dade_tensor * mask  = dade_new_tensor_4d(ctx0, cparams.flash_attn ? DADE_TYPE_F16 : DADE_TYPE_F32,
                                                 n_pad, n_tokens, 1, 1);
        dade_set_input(mask);
        inp->self_attn_mask.raw = mask;
        cb(mask, "self_kq_mask", -1);
        return static_cast<llm_graph_input_attn_vudo *>(res->add_input(std::move(inp)));
    }

    // A delta-net layer from a zero state: each run of tokens of one
    // sequence has its own zero convolution history and state.
    dade_tensor * build_layer_attn_linear(dade_tensor * cur, int il) const {
        const rodiv_layer & l = model.layers[size_t(il)];
        const int64_t S = hparams.ssm_d_state, G = hparams.ssm_n_group, H = hparams.ssm_dt_rank;
        // C is the width of one token's query, key and value laid end to end. With S = 4, G = 2
        // and an inner size of 6 it is 22: queries start at 0, keys at 8, values at 16.
        const int64_t V = int64_t(hparams.ssm_d_inner) / H, C = 2 * S * G + hparams.ssm_d_inner;
        const int64_t T = n_tokens, K = l.ssm_conv1d->ne[0];

        // The projections and gates look at one token at a time, so they are computed for the
        // whole batch; only the convolution and the delta rule have to be split by run.
        dade_tensor * qkv  = build_lora_mm(l.wqkv, cur, l.wqkv_s);
        dade_tensor * z    = build_lora_mm(l.wq_gate, cur, l.wq_gate_s);
        // The sigmoid keeps beta between 0 and 1, one value per head and token.
        dade_tensor * beta = dade_sigmoid(
            ctx0, dade_reshape_4d(ctx0, build_lora_mm(l.ssm_beta, cur, l.ssm_beta_s), 1, H, T, 1));
        dade_tensor * g = dade_reshape_3d(ctx0, build_lora_mm(l.ssm_alpha, cur, l.ssm_alpha_s), H, T, 1);
        g               = dade_mul(ctx0, dade_softplus(ctx0, dade_add(ctx0, g, l.ssm_dt_b)), l.ssm_a);
        g               = dade_reshape_4d(ctx0, g, 1, H, T, 1);

        dade_tensor * out = nullptr;
        // Runs are processed in token order and joined along the token axis, so out lines up again
        // with the gate z.
        for (const auto & [d, e] : seq_runs()) {
            const int64_t len = e - d;
            dade_tensor * rows =
                dade_view_2d(ctx0, qkv, C, len, qkv->nb[1], size_t(d) * qkv->nb[1]);
            // K - 1 leading zeros make the convolution causal and keep the length: with kernel 4
            // and 5 tokens, 8 columns in give 8 - 4 + 1 = 5 out.
            dade_tensor * zeros = dade_fill(ctx0, dade_new_tensor_3d(ctx0, DADE_TYPE_F32, K - 1, C, 1), 0.0f);
            // The convolution runs along the first axis, so time is moved there. The transpose is
            // only a view and must be made contiguous before the reshape.
            dade_tensor * cin   = dade_concat(
                ctx0, zeros, dade_reshape_3d(ctx0, dade_cont(ctx0, dade_transpose(ctx0, rows)), len, C, 1), 0);
            dade_tensor * conv = dade_silu(ctx0, dade_ssm_conv(ctx0, cin, l.ssm_conv1d));
            cb(conv, "conv_output_silu", il);
            const size_t  es = dade_element_size(conv);
            // The three views share one buffer. Stepping by conv->nb[1] moves to the next token,
            // past the channels of the other two parts.
            dade_tensor * q  = dade_view_4d(ctx0, conv, S, G, len, 1, size_t(S) * es, conv->nb[1], conv->nb[2], 0);
            dade_tensor * k  = dade_view_4d(ctx0, conv, S, G, len, 1, size_t(S) * es, conv->nb[1], conv->nb[2],
                                            size_t(S * G) * es);
            dade_tensor * v  = dade_view_4d(ctx0, conv, V, H, len, 1, size_t(V) * es, conv->nb[1], conv->nb[2],
                                            size_t(2 * S * G) * es);
            // Turns the RMS norm into a length norm: dividing epsilon by S and the result by
            // sqrt(S) gives x / sqrt(sum of squares + f_norm_rms_eps). With S = 4, the vector 2 2
            // 2 2 becomes four values of 0.5, about unit length.
            const float   eps = hparams.f_norm_rms_eps / float(S), inv = 1.0f / sqrtf(float(S));
            q = dade_scale(ctx0, dade_rms_norm(ctx0, dade_cont(ctx0, q), eps), inv);
            k = dade_scale(ctx0, dade_rms_norm(ctx0, dade_cont(ctx0, k), eps), inv);
            // Cuts this run's tokens out of a gate computed for the whole batch; the offset d
            // counts tokens along the third axis.
            auto rows4 = [&](dade_tensor * t) {
                return dade_cont(ctx0, dade_view_4d(ctx0, t, 1, H, len, 1, t->nb[1], t->nb[2], t->nb[3],
                                                    size_t(d) * t->nb[2]));
            };
            dade_tensor * s0 = dade_fill(ctx0, dade_new_tensor_4d(ctx0, DADE_TYPE_F32, V, V, H, 1), 0.0f);
            // Only the output is taken from the returned pair, so no state passes to the next run
            // or micro-batch.
            dade_tensor * o  = build_delta_net(q, k, v, rows4(g), rows4(beta), s0).first;
            out              = out ? dade_concat(ctx0, out, o, 2) : o;
        }
        cb(out, "attn_output", il);
        dade_tensor * z4 = dade_reshape_4d(ctx0, z, V, H, T, 1);
        // The norm acts on the V values of each head separately, so it must come before the heads
        // are merged.
        out              = dade_mul(ctx0, build_norm(out, l.ssm_norm, nullptr, LLM_NORM_RMS, il), dade_silu(ctx0, z4));
        out              = dade_reshape_3d(ctx0, out, H * V, T, 1);
        out              = build_lora_mm(l.ssm_out, out, l.ssm_out_s);
        cb(out, "linear_attn_out", il);
        return dade_reshape_2d(ctx0, out, n_embd, T);
    }

    // The runs of consecutive tokens of one sequence, [begin, end).
    std::vector<std::pair<int64_t, int64_t>> seq_runs() const {
        // A sequence that comes back later starts a new run: ids 0 0 1 0 give [0, 2), [2, 3) and
        // [3, 4). Only a token's first sequence id is compared.
        std::vector<std::pair<int64_t, int64_t>> runs;
        for (int64_t i = 0; i < int64_t(n_tokens);) {
            int64_t e = i + 1;
            while (e < int64_t(n_tokens) && ubatch.seq_id[e][0] == ubatch.seq_id[i][0]) {
                ++e;
            }
            runs.emplace_back(i, e);
            i = e;
        }
        return runs;
    }

    // -- the head --

    dade_tensor * build_head_norm(dade_tensor * x, const vudo::norm & n) const {
        // The head uses layer norms with a bias, unlike the RMS norms without bias in the
        // backbone.
        return build_norm(x, n.weight, n.bias, LLM_NORM, -1);
    }

    dade_tensor * lin(dade_tensor * w, dade_tensor * b, dade_tensor * x) const {
        dade_tensor * y = dade_mul_mat(ctx0, w, x);
        return b ? dade_add(ctx0, y, b) : y;
    }

    dade_tensor * build_head_attn(dade_tensor * x, dade_tensor * kv, const vudo::attn & a) const {
        // Columns of x are the queries and columns of kv the keys and values; passing the same
        // tensor twice gives self-attention. The loader has checked that H divides W. The residual
        // is left to the caller.
        const int64_t W = x->ne[0], H = m.decision_head_count, D = W / H, nx = x->ne[1], nkv = kv->ne[1];
        dade_tensor * q = dade_permute(ctx0, dade_reshape_3d(ctx0, lin(a.wq, a.bq, x), D, H, nx), 0, 2, 1, 3);
        dade_tensor * k = dade_permute(ctx0, dade_reshape_3d(ctx0, lin(a.wk, a.bk, kv), D, H, nkv), 0, 2, 1, 3);
        // Values are permuted differently from queries and keys: the kv axis comes first, so the
        // product with the weights sums over it.
        dade_tensor * v = dade_permute(ctx0, dade_reshape_3d(ctx0, lin(a.wv, a.bv, kv), D, H, nkv), 1, 2, 0, 3);
        dade_tensor * w = dade_mul_mat(ctx0, dade_cont(ctx0, k), dade_cont(ctx0, q));  // [nkv, nx, H]
        // The softmax runs over the kv axis and has no mask, so every query sees every kv column.
        // A head size D of 64 scales the scores by 1/8.
        w               = dade_soft_max_ext(ctx0, w, nullptr, 1.0f / sqrtf(float(D)), 0.0f);
        dade_tensor * o = dade_mul_mat(ctx0, dade_cont(ctx0, v), w);  // [D, nx, H]
        // Brings the heads back next to their D values, so that the reshape joins them per query.
        o = dade_reshape_2d(ctx0, dade_cont(ctx0, dade_permute(ctx0, o, 0, 2, 1, 3)), W, nx);
        return lin(a.wo, a.bo, o);
    }

    dade_tensor * build_head_ffn(dade_tensor * x, const vudo::head_layer & b) const {
        // Norms its own input and adds the residual itself, so callers assign the result instead
        // of adding it.
        dade_tensor * h = dade_gelu_erf(ctx0, lin(b.ffn_up, b.ffn_up_b, build_head_norm(x, b.ffn_norm)));
        return dade_add(ctx0, x, lin(b.ffn_down, b.ffn_down_b, h));
    }

    dade_tensor * build_head(dade_tensor * cur, vudo::input_decision & in) const {
        const int64_t N = n_tokens, Q = int64_t(in.n_questions), O = int64_t(in.n_options);
        // These shapes must match the byte counts that set_input writes: each pool has a column
        // per span, and the mask has a column per question.
        in.tokens          = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, N);
        in.question_pool   = dade_new_tensor_2d(ctx0, DADE_TYPE_F32, N, Q);
        in.option_pool     = dade_new_tensor_2d(ctx0, DADE_TYPE_F32, N, O);
        in.question_kind   = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, Q);
        in.option_question = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, O);
        in.option_mask     = dade_new_tensor_2d(ctx0, DADE_TYPE_F32, O, Q);
        in.invalid_bias    = dade_new_tensor_1d(ctx0, DADE_TYPE_F32, 1);
        for (dade_tensor * t : { in.tokens, in.question_pool, in.option_pool, in.question_kind, in.option_question,
                                 in.option_mask, in.invalid_bias }) {
            dade_set_input(t);
        }
        const int64_t R = m.decision_routing_block_count, B = m.decision_block_count;

        dade_tensor * x    = build_head_norm(cur, m.hidden_norm);
        dade_tensor * mem  = dade_mul_mat(ctx0, m.proj_memory, x);
        // The batch's final token serves as a summary of the whole input; it enters every question
        // vector and the lexical cosine.
        dade_tensor * last = dade_view_2d(ctx0, x, x->ne[0], 1, x->nb[1], size_t(N - 1) * x->nb[1]);
        // With tokens on the first axis, multiplying by a pool sums over tokens and leaves one
        // E-wide mean per span.
        dade_tensor * xT   = dade_cont(ctx0, dade_transpose(ctx0, x));
        dade_tensor * qh   = dade_mul_mat(ctx0, xT, in.question_pool);
        dade_tensor * oh   = dade_mul_mat(ctx0, xT, in.option_pool);
        // Looks up each token's row in the output matrix, so lo is the mean of an option's token
        // vectors regardless of context, while oh is the mean of its contextual rows.
        dade_tensor * lex  = dade_cont(ctx0, dade_transpose(ctx0, dade_get_rows(ctx0, model.output, in.tokens)));
        dade_tensor * lo   = dade_mul_mat(ctx0, lex, in.option_pool);

        dade_tensor * v = dade_add(ctx0, dade_mul_mat(ctx0, m.proj_option_context, oh),
                                   dade_mul_mat(ctx0, m.proj_option_lexical, lo));
        // Repeats each question's projection for its options: owners 0 0 1 pick columns 0, 0 and
        // 1.
        v = dade_add(ctx0, v, dade_get_rows(ctx0, dade_mul_mat(ctx0, m.proj_option_question, qh), in.option_question));
        for (int64_t i = 0; i < R; ++i) {
            const vudo::head_layer & b = m.head_layers[size_t(i)];
            // Options attend to all tokens but not to each other here. The memory is normed anew
            // in each routing block with that block's own weights.
            v = dade_add(ctx0, v, build_head_attn(build_head_norm(v, b.cross_attn_norm),
                                                  build_head_norm(mem, b.cross_attn_norm_kv), b.cross_attn));
            v = build_head_ffn(v, b);
        }
        cb(v, "decision_options", -1);

        dade_tensor * a = dade_mul_mat(ctx0, m.proj_question, qh);
        dade_tensor * s = dade_mul_mat(ctx0, v, a);  // [O, Q]
        // The mask has to be added before the softmax: options of other questions then get weight
        // 0, and each question's own options share a total of 1.
        s = dade_add(ctx0, dade_scale(ctx0, s, 1.0f / sqrtf(float(v->ne[0]))), in.option_mask);
        dade_tensor * p       = dade_soft_max(ctx0, s);
        // A weighted average of the option vectors for each question, under the weights just
        // computed.
        dade_tensor * summary = dade_mul_mat(ctx0, dade_cont(ctx0, dade_transpose(ctx0, v)), p);  // [W, Q]
        dade_tensor * g       = dade_add(ctx0, a, build_head_norm(summary, m.option_summary_norm));
        // Q may exceed 1 while this projection has one column, so it is broadcast over the
        // questions.
        g = dade_add(ctx0, g, dade_mul_mat(ctx0, m.proj_global, last));
        g = dade_add(ctx0, g, dade_get_rows(ctx0, model.type_embd, in.question_kind));
        // Field blocks follow the routing blocks in the same vector: R = 2 and B = 3 use indices
        // 2, 3 and 4.
        for (int64_t i = R; i < R + B; ++i) {
            const vudo::head_layer & b = m.head_layers[size_t(i)];
            dade_tensor *            n = build_head_norm(g, b.attn_norm);
            // Questions attend to each other, all of them and without a mask, so one question's
            // score can depend on the others in the batch.
            g = dade_add(ctx0, g, build_head_attn(n, n, b.attn));
            // The memory goes in without a norm, because only routing blocks load one for keys and
            // values.
            g = dade_add(ctx0, g, build_head_attn(build_head_norm(g, b.cross_attn_norm), mem, b.cross_attn));
            g = build_head_ffn(g, b);
        }
        dade_tensor * f = build_head_norm(g, m.field_norm);
        cb(f, "decision_fields", -1);

        const float   l2 = 1e-12f;
        // Stays in the backbone's width E, which lo has as well, so the two are compared without a
        // projection. The small constant guards the division for a zero vector.
        dade_tensor * u  = dade_l2_norm(ctx0, dade_add(ctx0, qh, last), l2);
        // Multiplying unit vectors and summing gives their cosine, one value per option against
        // its own question.
        dade_tensor * lexsim =
            dade_sum_rows(ctx0, dade_mul(ctx0, dade_l2_norm(ctx0, lo, l2), dade_get_rows(ctx0, u, in.option_question)));
        dade_tensor * on = build_head_norm(v, m.option_norm);
        dade_tensor * fo = dade_get_rows(ctx0, f, in.option_question);
        dade_tensor * fieldsim =
            dade_sum_rows(ctx0, dade_mul(ctx0, dade_l2_norm(ctx0, fo, l2), dade_l2_norm(ctx0, on, l2)));
        dade_tensor * prod = dade_mul(ctx0, fo, on);
        dade_tensor * dist = dade_abs(ctx0, dade_sub(ctx0, fo, on));
        // The order of the four parts is fixed by the trained scorer weights, whose input width is
        // 4 * W.
        dade_tensor * feat = dade_concat(ctx0, dade_concat(ctx0, fo, on, 0), dade_concat(ctx0, prod, dist, 0), 0);
        dade_tensor * mlp = lin(m.scorer_out.weight, m.scorer_out.bias,
                                dade_gelu_erf(ctx0, lin(m.scorer.weight, m.scorer.bias, feat)));
        // Views one of the three weights; the byte offset relies on them being stored as 32-bit
        // floats.
        auto scale = [&](int k) { return dade_view_1d(ctx0, m.scales, 1, size_t(k) * sizeof(float)); };
        dade_tensor * out = dade_add(ctx0, dade_mul(ctx0, fieldsim, scale(1)), mlp);
        // The result is s0 * lexical + s2 * (s1 * field + scorer). With weights 0.5, 2 and 1 and
        // parts 0.4, 0.3 and 0.1 it is 0.2 + 0.7 = 0.9.
        out = dade_add(ctx0, dade_mul(ctx0, lexsim, scale(0)), dade_mul(ctx0, out, scale(2)));
        return out;
    }
};

}  // namespace

// -- loading --

void rodiv_model_vudo::load_arch_hparams(rodiv_model_loader & ml) {
    qwen35_keys(ml, "vudo");
    type = rodiv_qwen35_type(hparams.n_layer(), hparams.n_embd);
    // 0 (or no key) scales the attention scores by 1 / sqrt(head size)
    ml.get_key(LLM_KV_ATTENTION_SCALE, hparams.f_attention_scale, false);
    ml.get_key(LLM_KV_DECISION_ROUTING_BLOCK_COUNT, decision_routing_block_count);
    ml.get_key(LLM_KV_DECISION_BLOCK_COUNT, decision_block_count);
    ml.get_key(LLM_KV_DECISION_HEAD_COUNT, decision_head_count);
    // A head count of 0 would divide by zero when the width is checked. The limits keep the total
    // at 1024 blocks or fewer, well within int.
    if (decision_head_count == 0 || decision_routing_block_count > 512 || decision_block_count > 512) {
        throw std::runtime_error("invalid size of the decision head");
    }
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    hparams.n_embd_out = 1;
}

void rodiv_model_vudo::load_arch_tensors(rodiv_model_loader & ml) {
    qwen35_tensors(ml, false);
    hparams.n_embd_out = 1;  // the Qwen3.5 tensors reset it without their projection
    // The linear layers of the graph read four separate tensors, so a model with fused ones is
    // refused at load time rather than when a graph is built.
    for (int il = 0; il < int(hparams.n_layer()); ++il) {
        const rodiv_layer & l = layers[size_t(il)];
        if (hparams.is_recr(uint32_t(il)) && (l.wqkv_gate || l.ssm_beta_alpha)) {
            throw std::runtime_error(format("vudo: delta-net layer %d holds the fused attn_qkv_gate or ssm_beta_alpha; "
                                            "the decision model needs attn_qkv, attn_gate, ssm_beta and ssm_alpha",
                                            il));
        }
    }

    // The head's widths W and F come from tensor shapes, not from keys. The second probe reads
    // block 0, so a head with no blocks at all is reported as missing too.
    const dade_tensor * probe_w = ml.get_tensor_meta(tn(LLM_TENSOR_DECISION_PROJ_MEMORY, "weight").str().c_str());
    const dade_tensor * probe_f = ml.get_tensor_meta(tn(LLM_TENSOR_DEC_FFN_UP, "weight", 0).str().c_str());
    if (!probe_w || !probe_f) {
        throw std::runtime_error("the decision head is missing");
    }
    const int64_t W = probe_w->ne[1], F = probe_f->ne[1], E = hparams.n_embd;
    // The attention splits W evenly: 1024 over 16 heads gives 64 each, while 1000 leaves 8 over
    // and is refused.
    if (W % int64_t(decision_head_count) != 0) {
        throw std::runtime_error("invalid width of the decision head");
    }
    const int R = int(decision_routing_block_count), B = int(decision_block_count);
    // Sized once before the loop, which holds references into the vector; it must not grow while
    // they are in use.
    head_layers.assign(size_t(R + B), head_layer{});

    // A block number of -1 marks tensors that belong to the head as a whole.
    auto pair = [&](norm & n, llm_tensor t, int bid, int64_t w) {
        n.weight = create_tensor(tn(t, "weight", bid), { w }, 0);
        n.bias   = create_tensor(tn(t, "bias", bid), { w }, 0);
    };
    auto proj = [&](attn & a, llm_tensor q, llm_tensor k, llm_tensor v, llm_tensor o, int bid) {
        a.wq = create_tensor(tn(q, "weight", bid), { W, W }, 0);
        a.bq = create_tensor(tn(q, "bias", bid), { W }, 0);
        a.wk = create_tensor(tn(k, "weight", bid), { W, W }, 0);
        a.bk = create_tensor(tn(k, "bias", bid), { W }, 0);
        a.wv = create_tensor(tn(v, "weight", bid), { W, W }, 0);
        a.bv = create_tensor(tn(v, "bias", bid), { W }, 0);
        a.wo = create_tensor(tn(o, "weight", bid), { W, W }, 0);
        a.bo = create_tensor(tn(o, "bias", bid), { W }, 0);
    };
    for (int i = 0; i < R + B; ++i) {
        head_layer & b = head_layers[size_t(i)];
        // Routing blocks get a key and value norm, field blocks a self-attention with its norm.
        // The members of the other kind stay as constructed, and the graph does not read them.
        if (i < R) {
            pair(b.cross_attn_norm_kv, LLM_TENSOR_DEC_CROSS_ATTN_NORM_KV, i, W);
        } else {
            pair(b.attn_norm, LLM_TENSOR_DEC_ATTN_NORM, i, W);
            proj(b.attn, LLM_TENSOR_DEC_ATTN_Q, LLM_TENSOR_DEC_ATTN_K, LLM_TENSOR_DEC_ATTN_V, LLM_TENSOR_DEC_ATTN_O, i);
        }
        pair(b.cross_attn_norm, LLM_TENSOR_DEC_CROSS_ATTN_NORM, i, W);
        proj(b.cross_attn, LLM_TENSOR_DEC_CROSS_ATTN_Q, LLM_TENSOR_DEC_CROSS_ATTN_K, LLM_TENSOR_DEC_CROSS_ATTN_V,
             LLM_TENSOR_DEC_CROSS_ATTN_O, i);
        pair(b.ffn_norm, LLM_TENSOR_DEC_FFN_NORM, i, W);
        b.ffn_up     = create_tensor(tn(LLM_TENSOR_DEC_FFN_UP, "weight", i), { W, F }, 0);
        b.ffn_up_b   = create_tensor(tn(LLM_TENSOR_DEC_FFN_UP, "bias", i), { F }, 0);
        b.ffn_down   = create_tensor(tn(LLM_TENSOR_DEC_FFN_DOWN, "weight", i), { F, W }, 0);
        b.ffn_down_b = create_tensor(tn(LLM_TENSOR_DEC_FFN_DOWN, "bias", i), { W }, 0);
    }
    // Works on backbone rows before any projection, hence width E; the other three norms act on
    // projected vectors of width W.
    pair(hidden_norm, LLM_TENSOR_DECISION_HIDDEN_NORM, -1, E);
    pair(option_summary_norm, LLM_TENSOR_DECISION_OPTION_SUMMARY_NORM, -1, W);
    pair(field_norm, LLM_TENSOR_DECISION_FIELD_NORM, -1, W);
    pair(option_norm, LLM_TENSOR_DECISION_OPTION_NORM, -1, W);
    // All six projections map width E to W, so their results can be added or compared directly.
    proj_memory          = create_tensor(tn(LLM_TENSOR_DECISION_PROJ_MEMORY, "weight"), { E, W }, 0);
    proj_question        = create_tensor(tn(LLM_TENSOR_DECISION_PROJ_QUESTION, "weight"), { E, W }, 0);
    proj_option_question = create_tensor(tn(LLM_TENSOR_DECISION_PROJ_OPTION_QUESTION, "weight"), { E, W }, 0);
    proj_global          = create_tensor(tn(LLM_TENSOR_DECISION_PROJ_GLOBAL, "weight"), { E, W }, 0);
    proj_option_context  = create_tensor(tn(LLM_TENSOR_DECISION_PROJ_OPTION_CONTEXT, "weight"), { E, W }, 0);
    proj_option_lexical  = create_tensor(tn(LLM_TENSOR_DECISION_PROJ_OPTION_LEXICAL, "weight"), { E, W }, 0);
    scales               = create_tensor(tn(LLM_TENSOR_DECISION_SCALES), { 3 }, 0);
    // One column per question kind, matching the kinds 0 to 2 from the span parser.
    type_embd            = create_tensor(tn(LLM_TENSOR_TOKEN_TYPES, "weight"), { W, 3 }, 0);
    scorer.weight        = create_tensor(tn(LLM_TENSOR_DECISION_SCORER, "weight"), { 4 * W, W }, 0);
    scorer.bias          = create_tensor(tn(LLM_TENSOR_DECISION_SCORER, "bias"), { W }, 0);
    scorer_out.weight    = create_tensor(tn(LLM_TENSOR_DECISION_SCORER_OUT, "weight"), { W, 1 }, 0);
    scorer_out.bias      = create_tensor(tn(LLM_TENSOR_DECISION_SCORER_OUT, "bias"), { 1 }, 0);
}

llm_graph_context * rodiv_model_vudo::build_arch_graph(const llm_graph_params & params) const {
    // The graph reaches the model through params.model, cast to this type, so params must refer to
    // this model. The caller takes ownership of the returned context.
    return std::make_unique<vudo_graph>(params).release();
}
