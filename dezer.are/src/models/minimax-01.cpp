// MiniMax-01: lightning layers over the recurrent part of the hybrid memory,
// softmax layers over its KV part, routed experts in every layer.
//
// A lightning layer evaluates a micro-batch of T tokens per sequence in
// chunk form, with no sequential scan: with s' = lambda x slope of a head
// and r the rank of a token in its chunk,
//   O_t    = exp(-s' (r_t + 1)) q_t KV_old + sum_{k <= t} exp(-s' (p_t - p_k)) (q_t . k_k) v_k
//   KV_new = exp(-s' T) KV_old + sum_k exp(-s' (T - 1 - r_k)) k_k v_k^T
// which is the token-by-token recurrence KV = exp(-s') KV + k v^T, o = q KV
// folded over the chunk. The decay exponents come from llm_graph_input_la.
#include "models/minimax.h"

#include "rodiv-graph-context.h"
#include "rodiv-graph-mem.h"
#include "rodiv-memory-hybrid.h"
#include "rodiv-memory-recurrent.h"

#include "dade-backend.h"
#include "dade-ops-basic.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

// Builds a geometric series, slope h being base^(h + 1), so later heads decay more slowly. Zero
// heads give an empty vector.
std::vector<float> rodiv_lightning_slopes(uint32_t n_head) {
    std::vector<float> out(n_head);
    // The nested exponents reduce to 2^(-8 / n_head). With 8 heads base is 0.5 and the slopes run
    // 0.5, 0.25 down to 1/256; with 64 heads base is about 0.917.
    const float        base = exp2f(-exp2f(-(log2f(float(n_head)) - 3.0f)));
    for (uint32_t h = 0; h < n_head; ++h) {
        out[h] = powf(base, float(h)) * base;
    }
    return out;
}

// Falls linearly from 1.00001 at layer 0 to 0.00001 at the last layer; layer 40 of 80 gets about
// 0.49368. The small offset keeps the factor above zero, which matters because the graph
// multiplies it with exponents of minus infinity, and infinity times zero is NaN. Needs n_layer of
// at least 2, which load_arch_hparams enforces.
float rodiv_lightning_lambda(uint32_t il, uint32_t n_layer) {
    return float(1.0 - double(il) / double(n_layer - 1) + 1e-5);
}

// Besides reading the scales, this settles which layers are lightning and which softmax. The
// tensor loader and the graph both follow that choice through is_recr.
void rodiv_model_minimax_01::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_RESIDUAL_SCALE, hp.f_residual_scale);
    // the lightning state of a head is head_dim x head_dim
    hp.linear_head_dim = hp.n_embd_head_k;
    // the decay factor runs from the first to the last layer over
    // n_layer - 1 steps: one layer would divide by zero
    if (hp.n_layer() < 2) {
        throw std::runtime_error(format("minimax-01: %u layer(s); the lightning decay needs at least 2",
                                        hp.n_layer()));
    }
    // An explicit per-layer array in the file wins; the interval is consulted only when the array
    // is absent.
    if (!ml.get_key_or_arr(LLM_KV_ATTENTION_RECURRENT_LAYERS, hp.recurrent_layer_arr, hp.n_layer_all, false)) {
        uint32_t every = 8;
        ml.get_key(LLM_KV_FULL_ATTENTION_INTERVAL, every, false);
        if (every == 0) {
            throw std::runtime_error("minimax-01: full_attention_interval must be greater than 0");
        }
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            // With the default of 8, layers 7, 15, 23 and so on use softmax and the others are
            // lightning. An interval of 1 makes every layer softmax. Entries from n_layer up to
            // n_layer_all are set to false.
            hp.recurrent_layer_arr[il] = il < hp.n_layer() && (il + 1) % every != 0;
        }
    }
    type = hp.n_layer() == 80 ? llm_type_by_name("456B") : 0;
}

void rodiv_model_minimax_01::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    // The state of a lightning head is a key by value square and the combined projection is cut
    // into three equal parts, so both head sizes have to agree.
    RODIV_LOAD_CHECK(hparams.n_embd_head_v == hparams.n_embd_head_k);
    const int64_t n_embd  = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t H       = hparams.n_head(0);
    const int64_t D       = hparams.n_embd_head_k;
    const int64_t n_ff    = hparams.n_ff(0);
    const int64_t E       = hparams.n_expert;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    // Without a separate head the token embedding is requested a second time, flagged as a
    // duplicate, and serves as the output matrix.
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    for (int il = 0; il < int(hparams.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        if (hparams.is_recr(uint32_t(il))) {
            // the norm of the lightning output sits where the other mixers'
            // output norms do
            l.ssm_norm  = create_tensor(tn(LLM_TENSOR_ATTN_NORM_2, "weight", il), { H * D }, 0);
            // The graph reads this output as [3 * D, H], so the query, key and value of one head
            // lie side by side, not all queries first. With 64 heads of 128 the width is 24576.
            l.wqkv      = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, 3 * H * D }, 0);
            l.attn_gate = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", il), { n_embd, H * D }, 0);
        } else {
            // Softmax layers take key and value widths from their own layer, so they may have
            // fewer key/value heads than query heads.
            create_tensor_qkv(l, il, n_embd, H * D, hparams.n_embd_k_gqa(uint32_t(il)),
                              hparams.n_embd_v_gqa(uint32_t(il)), 0);
        }
        l.wo            = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { H * D, n_embd }, 0);
        l.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, E }, 0);
        l.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff, E },
                                        TENSOR_NOT_REQUIRED);
        l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff, n_embd, E }, 0);
        l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff, E }, 0);
    }
}

namespace {

// The smallest position of every sequence slot of the micro-batch.
std::vector<int32_t> chunk_starts(const rodiv_ubatch & ub, uint32_t n_slots) {
    // Starting from the largest value lets std::min find the smallest position. A slot without
    // tokens keeps that maximum, so it must not be used as a start.
    std::vector<int32_t> start(n_slots, std::numeric_limits<int32_t>::max());
    for (uint32_t i = 0; i < ub.n_tokens; ++i) {
        // The slot comes from the token's first sequence id only; a slot outside the table is
        // skipped rather than written.
        const int32_t s = ub.seq_idx[ub.seq_id[i][0]];
        if (s >= 0 && uint32_t(s) < n_slots) {
            start[size_t(s)] = std::min(start[size_t(s)], int32_t(ub.pos[i]));
        }
    }
    return start;
}

// Copies v into an input tensor. cond is only the text of the error raised when the buffer is not
// in host memory.
void set_host(dade_tensor * t, const std::vector<float> & v, const char * cond) {
    // a graph without lightning layers reads (and allocates) none of them
    if (t == nullptr || t->buffer == nullptr) {
        return;
    }
    // The copy below writes through t->data directly, which requires memory the host can address.
    if (!dade_backend_buffer_is_host(t->buffer)) {
        throw rodiv_graph_check_error(rodiv_check_message(__FILE__, __LINE__, cond));
    }
    // The smaller of the two sizes bounds the copy, so neither the vector nor the tensor is
    // overrun.
    std::memcpy(t->data, v.data(), std::min(v.size() * sizeof(float), dade_nbytes(t)));
}

}  // namespace

// Fills the exponents without the layer factor. The graph multiplies them by each lightning
// layer's lambda before the exponential, so one set of tensors serves all those layers.
void llm_graph_input_la::set_input(const rodiv_ubatch * ubatch) {
    const uint32_t H = hparams.n_head(0);
    const uint32_t T = ubatch->n_seq_tokens, S = ubatch->n_seqs;
    if (H == 0 || T == 0 || S == 0) {
        return;
    }
    const std::vector<float> slopes = rodiv_lightning_slopes(H);
    set_host(inp_slopes, slopes, "dade_backend_buffer_is_host(inp_slopes->buffer)");

    const uint32_t             n_slots = std::max(S, ubatch->n_seqs_unq);
    // The table has at least S entries, and the loop below accepts only slots under S, so its
    // lookups in start stay in range.
    const std::vector<int32_t> start   = chunk_starts(*ubatch, std::max<uint32_t>(n_slots, 256));
    std::vector<float>         q(size_t(H) * T * S, 0.0f), k(size_t(H) * T * S, 0.0f);
    std::vector<float>         diag(size_t(T) * T * H * S, 0.0f);
    // Becomes exactly 0 after the exponential and so removes a later key from the score of an
    // earlier query.
    const float                ninf = -std::numeric_limits<float>::infinity();
    for (uint32_t i = 0; i < S; ++i) {
        // The T tokens of a sequence are adjacent in the micro-batch, so sequence i starts at i *
        // T. Its data is stored under its slot s, which need not equal i.
        const uint32_t t0 = i * T;
        const int32_t  s  = ubatch->seq_idx[ubatch->seq_id[t0][0]];
        // The arrays below hold S sequences; a slot beyond them would write out of bounds.
        if (s < 0 || uint32_t(s) >= S) {
            continue;
        }
        for (uint32_t j = 0; j < T; ++j) {
            // The rank is measured from positions, not from j. In a chunk of 4 starting at
            // position 10, position 12 has rank 2: at slope 0.5 its query exponent is -1.5 and its
            // key exponent -0.5.
            const int32_t r = int32_t(ubatch->pos[t0 + j]) - start[size_t(s)];
            for (uint32_t h = 0; h < H; ++h) {
                // Matches the tensor shape [1, H, T, S], with the head index running fastest.
                const size_t at = (size_t(s) * T + j) * H + h;
                q[at]           = -slopes[h] * float(r + 1);
                // The newest token has rank T - 1 and exponent 0, so it enters the new state
                // undecayed, while older ones fade by their distance to the end of the chunk.
                k[at]           = -slopes[h] * float(int32_t(T) - 1 - r);
            }
            for (uint32_t kk = 0; kk < T; ++kk) {
                const int32_t d = int32_t(ubatch->pos[t0 + j]) - int32_t(ubatch->pos[t0 + kk]);
                for (uint32_t h = 0; h < H; ++h) {
                    // Matches [T, T, H, S]: the key index kk runs fastest and the query index j
                    // comes next, the same layout as the score matrix it multiplies.
                    const size_t at = ((size_t(s) * H + h) * T + j) * T + kk;
                    // A token paired with itself has distance 0 and exponent 0, so it counts in
                    // full.
                    diag[at]        = d >= 0 ? -slopes[h] * float(d) : ninf;
                }
            }
        }
    }
    set_host(inp_q_decay, q, "dade_backend_buffer_is_host(inp_q_decay->buffer)");
    set_host(inp_k_decay, k, "dade_backend_buffer_is_host(inp_k_decay->buffer)");
    set_host(inp_diag_decay, diag, "dade_backend_buffer_is_host(inp_diag_decay->buffer)");
}

bool llm_graph_input_la::can_reuse(const llm_graph_params & params) {
    if (!inp_q_decay || !inp_k_decay || !inp_diag_decay) {
        return false;
    }
    // T and S size the decay inputs and vary between micro-batches. The head count comes from the
    // model's hyperparameters, so it is not compared.
    const int64_t T = params.ubatch.n_seq_tokens, S = params.ubatch.n_seqs;
    // the decay tensors are laid out per sequence too: a micro-batch of
    // another sequence count would read past them or leave slots unset
    return inp_q_decay->ne[2] == T && inp_k_decay->ne[2] == T && inp_diag_decay->ne[1] == T &&
           inp_q_decay->ne[3] == S;
}

namespace {

struct minimax_01_graph : llm_graph_context {
    explicit minimax_01_graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        const int64_t T           = ubatch.n_seq_tokens;
        const int64_t S           = ubatch.n_seqs;
        const int64_t H           = hparams.n_head(0);
        const uint32_t n_seqs = ubatch.n_seqs, n_seq_tokens = ubatch.n_seq_tokens;
        // The checks guard the reshapes in lightning(): rows are regrouped as T tokens by S
        // sequences, which holds only if the sequences have equal length and fill the micro-batch.
        RODIV_GRAPH_CHECK_AS(n_embd_head == int64_t(hparams.n_embd_head_k), "n_embd_head == hparams.n_embd_head_k()");
        RODIV_GRAPH_CHECK(n_seqs != 0);
        RODIV_GRAPH_CHECK(ubatch.equal_seqs());
        RODIV_GRAPH_CHECK(ubatch.n_tokens == n_seq_tokens * n_seqs);

        dade_tensor * inpL    = build_inp_embd(model.tok_embd, 1.0f);
        // One hybrid input carries both memories: inp_rs serves the lightning layers and inp_attn
        // the softmax layers.
        auto *        inp     = build_inp_mem_hybrid();
        dade_tensor * inp_pos = build_inp_pos();
        dade_tensor * out_ids = build_inp_out_ids();

        auto la         = std::make_unique<llm_graph_input_la>(hparams);
        la->inp_slopes  = dade_new_tensor_1d(ctx0, DADE_TYPE_F32, H);
        la->inp_q_decay = dade_new_tensor_4d(ctx0, DADE_TYPE_F32, 1, H, T, S);
        la->inp_k_decay = dade_new_tensor_4d(ctx0, DADE_TYPE_F32, 1, H, T, S);
        la->inp_diag_decay = dade_new_tensor_4d(ctx0, DADE_TYPE_F32, T, T, H, S);
        const char * names[] = { "slopes", "q_decay_exp", "k_decay_exp", "diag_decay_exp" };
        dade_tensor * ins[]  = { la->inp_slopes, la->inp_q_decay, la->inp_k_decay, la->inp_diag_decay };
        for (int i = 0; i < 4; ++i) {
            dade_set_input(ins[i]);
            cb(ins[i], names[i], -1);
        }
        // The pointer must be taken before the move on the next line empties la, and before the
        // layer loop, because lightning() reads the inputs through it.
        decay = la.get();
        res->add_input(std::move(la));

        const float kq_scale = 1.0f / sqrtf(float(n_embd_head));
        const float rscale   = hparams.f_residual_scale;

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            dade_tensor * attn;
            if (hparams.is_recr(uint32_t(il))) {
                attn = lightning(inp->inp_rs.get(), cur, il);
            } else {
                llm_graph_qkv qkv = build_qkv(l, cur, n_embd_head, H, hparams.n_head_kv(uint32_t(il)), il);
                // Only softmax layers use rotary positions. Lightning layers see positions solely
                // through the decay exponents.
                dade_tensor * Q   = build_rope(qkv.q, inp_pos, il);
                dade_tensor * K   = build_rope(qkv.k, inp_pos, il);
                cb(Q, "Qcur", il);
                cb(K, "Kcur", il);
                cb(qkv.v, "Vcur", il);
                attn = build_attn(inp->inp_attn.get(), l.wo, nullptr, l.wo_s, Q, K, qkv.v, nullptr, nullptr,
                                  nullptr, kq_scale, il);
            }
            if (il == int(n_layer) - 1 && out_ids) {
                // Rows are dropped after the mixer, so the last layer's state or cache still takes
                // in the whole micro-batch. cur is cut too because it becomes the residual.
                attn = dade_get_rows(ctx0, attn, out_ids);
                cur  = dade_get_rows(ctx0, cur, out_ids);
            }
            // the residual is the normalised input, scaled
            dade_tensor * res_attn = dade_scale(ctx0, cur, rscale);
            cb(res_attn, "residual_scaled_attn", il);
            dade_tensor * ffn_inp = dade_add(ctx0, attn, res_attn);
            cb(ffn_inp, "ffn_inp", il);

            dade_tensor * f = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(f, "ffn_norm", il);
            dade_tensor * moe = build_moe_ffn(f, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                              nullptr, hparams.n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU, true,
                                              0.0f, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il);
            cb(moe, "ffn_moe_out", il);
            // As in the attention half, the residual is the normed input f and not ffn_inp, so the
            // unnormed sum does not pass on to the next layer.
            dade_tensor * res_ffn = dade_scale(ctx0, f, rscale);
            cb(res_ffn, "residual_scaled_ffn", il);
            cur = dade_add(ctx0, moe, res_ffn);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }

    // The lightning attention of layer il on the normed rows cur [n_embd,
    // n_tokens]: A [n_embd, n_tokens], the layer's state replaced by KV_new.
    dade_tensor * lightning(llm_graph_input_rs * inp_rs, dade_tensor * cur, int il) const {
        const rodiv_layer & l  = model.layers[size_t(il)];
        const auto *        rs = inp_rs->mctx;
        const int64_t       D = hparams.n_embd_head_k, H = hparams.n_head(0);
        const int64_t       T = ubatch.n_seq_tokens, S = ubatch.n_seqs;
        // State values per sequence. The reshape of kv_old below needs this to equal D * D * H; 64
        // heads of 128 make 1048576.
        const int64_t       n_s = hparams.n_embd_s();

        // the rolling state only keeps the memory's copy plan applied
        if (hparams.n_embd_r() > 0 && rs->get_r_l(il) != nullptr) {
            dade_tensor * r = build_rs(inp_rs, rs->get_r_l(il), int32_t(hparams.n_embd_r()), int32_t(S));
            dade_build_forward_expand(gf, r);
        }

        const float   lambda = rodiv_lightning_lambda(uint32_t(il), uint32_t(n_layer));
        // Used only for the decay of the whole chunk further down; the per-token exponents are
        // scaled by the same lambda separately.
        dade_tensor * slope  = dade_scale(ctx0, decay->inp_slopes, lambda);
        cb(slope, "slope_rate", il);

        // Splits the token axis into T by S, which relies on a sequence's tokens being adjacent.
        dade_tensor * x   = dade_reshape_4d(ctx0, cur, cur->ne[0], T, 1, S);
        dade_tensor * qkv = build_lora_mm(l.wqkv, x);
        cb(qkv, "QKVcur", il);
        qkv = dade_silu(ctx0, qkv);
        cb(qkv, "QKVcur_silu", il);
        qkv             = dade_reshape_4d(ctx0, qkv, 3 * D, H, T, S);
        const size_t es = dade_element_size(qkv);
        // The three parts are views of one tensor with its strides kept; only the starting offset
        // differs, by D values each time. The SiLU above has therefore already been applied to all
        // three.
        auto part       = [&](int64_t off) {
            return dade_view_4d(ctx0, qkv, D, H, T, S, qkv->nb[1], qkv->nb[2], qkv->nb[3], size_t(off) * es);
        };
        dade_tensor * Q = part(0);
        dade_tensor * K = part(D);
        dade_tensor * V = part(2 * D);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);

        dade_tensor * states = rs->get_s_l(il);
        // Fetches the carried state of the S sequences. In the reshaped [D, D, H, S] the key index
        // is axis 0 and the value index axis 1, an order the update below has to reproduce.
        dade_tensor * kv_old = build_rs(inp_rs, states, int32_t(n_s), int32_t(S));
        kv_old               = dade_reshape_4d(ctx0, kv_old, D, D, H, S);
        cb(kv_old, "kv_old", il);

        dade_tensor * q_decay = dade_exp(ctx0, dade_scale(ctx0, decay->inp_q_decay, lambda));
        cb(q_decay, "q_decay", il);
        dade_tensor * k_decay = dade_exp(ctx0, dade_scale(ctx0, decay->inp_k_decay, lambda));
        cb(k_decay, "k_decay", il);
        dade_tensor * diag_decay = dade_exp(ctx0, dade_scale(ctx0, decay->inp_diag_decay, lambda));
        cb(diag_decay, "diag_decay", il);

        // inter-chunk: the decayed queries against the carried state
        dade_tensor * q_s = dade_mul(ctx0, Q, q_decay);
        cb(q_s, "q_s", il);
        dade_tensor * q_s_trans = dade_permute(ctx0, q_s, 0, 2, 1, 3);
        cb(q_s_trans, "q_s_trans", il);
        // The queries, now [D, T, H, S], are summed against the key axis of the state, which
        // leaves value rows of shape [D, T, H, S].
        dade_tensor * inter = dade_mul_mat(ctx0, kv_old, q_s_trans);
        cb(inter, "qkv_none_diag", il);

        // intra-chunk: the causal, decayed T x T scores over the chunk's values
        dade_tensor * q_trans = dade_permute(ctx0, Q, 0, 2, 1, 3);
        cb(q_trans, "q_trans", il);
        dade_tensor * k_trans = dade_permute(ctx0, K, 0, 2, 1, 3);
        cb(k_trans, "k_trans", il);
        dade_tensor * qk = dade_mul_mat(ctx0, k_trans, q_trans);
        cb(qk, "qk", il);
        // Gives [T, T, H, S] scores with the key on axis 0. There is no softmax: the decay alone
        // weights the scores, and its zeros make them causal.
        dade_tensor * qk_s = dade_mul(ctx0, qk, diag_decay);
        cb(qk_s, "qk_s", il);
        // Moves the token axis to the front, giving [T, D, H, S], so that the products below sum
        // over tokens. The packed copy is also what the one-token branch reshapes.
        dade_tensor * v_trans = dade_cont(ctx0, dade_permute(ctx0, V, 1, 2, 0, 3));
        cb(v_trans, "v_trans", il);
        dade_tensor * intra = dade_mul_mat(ctx0, v_trans, qk_s);
        cb(intra, "qkv_diag", il);

        dade_tensor * O = dade_add(ctx0, inter, intra);
        cb(O, "qkv", il);
        // Expanding the output here puts its nodes, the read of the old state among them, ahead of
        // the copy that overwrites the state.
        dade_build_forward_expand(gf, O);

        // the state after the chunk
        dade_tensor * neg = dade_scale(ctx0, slope, -float(T));
        cb(neg, "slopes_neg", il);
        dade_tensor * block_decay = dade_exp(ctx0, neg);
        cb(block_decay, "block_decay", il);
        // Shaped so that one factor per head is broadcast over its D x D state and over the
        // sequences.
        block_decay = dade_reshape_3d(ctx0, block_decay, 1, 1, H);
        cb(block_decay, "block_decay_3d", il);
        dade_tensor * kv_old_s = dade_mul(ctx0, kv_old, block_decay);
        cb(kv_old_s, "kv_old_s", il);
        dade_tensor * k_dec = dade_mul(ctx0, K, k_decay);
        cb(k_dec, "k_after_decay", il);
        dade_tensor * k_dec_trans = dade_cont(ctx0, dade_permute(ctx0, k_dec, 1, 2, 0, 3));
        cb(k_dec_trans, "k_after_decay_trans", il);
        dade_tensor * kv_cur = nullptr;
        if (T == 1) {
            // one token: the sum over the chunk is the single product k v^T,
            // taken element by element (a product over a length-1 axis costs
            // a dot-product call per state element)
            dade_tensor * k_col = dade_reshape_4d(ctx0, k_dec_trans, D, 1, H, S);
            dade_tensor * v_row = dade_reshape_4d(ctx0, v_trans, 1, D, H, S);
            // Element (a, b) becomes k_a * v_b, with the key on axis 0, the same orientation as
            // the matrix product in the other branch.
            kv_cur              = dade_mul(ctx0, dade_repeat_4d(ctx0, k_col, D, D, H, S), v_row);
        } else {
            kv_cur = dade_mul_mat(ctx0, k_dec_trans, v_trans);
        }
        cb(kv_cur, "kv_cur", il);
        dade_tensor * kv_new = dade_add(ctx0, kv_old_s, kv_cur);
        cb(kv_new, "kv_new", il);

        // the micro-batch's sequences hold consecutive cells from the head
        dade_tensor * dst = dade_view_1d(ctx0, states, n_s * S, size_t(n_s) * rs->get_head() * dade_element_size(states));
        // Nothing later in the graph reads this copy, so it has to be expanded explicitly;
        // otherwise the state would never be written back.
        dade_build_forward_expand(gf, dade_cpy(ctx0, kv_new, dst));

        // Brings the heads back next to each other, [D, H, T, S], and packs them so that the
        // reshape can join them into rows of D * H.
        dade_tensor * o = dade_cont(ctx0, dade_permute(ctx0, O, 0, 2, 1, 3));
        cb(o, "qkv_permuted", il);
        o = dade_reshape_2d(ctx0, o, D * H, T * S);
        // Normalises the joined heads as one row of D * H values, not head by head.
        o = build_norm(o, l.ssm_norm, nullptr, LLM_NORM_RMS, il);
        cb(o, "qkv_norm", il);

        // The gate is computed from the layer's normed input, not from the attention result, and
        // scales each of the D * H values by a factor between 0 and 1 before the output
        // projection.
        dade_tensor * g = build_lora_mm(l.attn_gate, cur);
        cb(g, "g", il);
        g = dade_sigmoid(ctx0, g);
        cb(g, "g_sigm", il);
        o = dade_mul(ctx0, o, g);
        o = build_lora_mm(l.wo, o, l.wo_s);
        cb(o, "attn_out", il);
        o = dade_reshape_2d(ctx0, o, o->ne[0], n_tokens);
        cb(o, "attn_out", il);
        return o;
    }

    // Not owned: res holds the input object. It stays null until the constructor has created the
    // decay tensors, so lightning() may only be called after that.
    llm_graph_input_la * decay = nullptr;
};

}  // namespace

llm_graph_context * rodiv_model_minimax_01::build_arch_graph(const llm_graph_params & params) const {
    // The caller takes ownership of the raw pointer.
    return new minimax_01_graph(params);
}
