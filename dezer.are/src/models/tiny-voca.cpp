// tiny-voca: layer-norm layers without a KV cache (each micro-batch one
// pass; the context's setting masks the attention) whose feed-forward input
// first passes a depthwise convolution over the neighbouring tokens of the
// same sequence. The neighbours are gathered from the micro-batch's own
// rows, with one zero row standing for every position the micro-batch does
// not hold: sequences never mix, and a cut edge convolves with zeros. Rows
// are selected only at the end, since every layer's convolution needs the
// neighbouring rows. The head is always the token table.
#include "models/talkie.h"

#include "rodiv-batch.h"
#include "rodiv-graph-context.h"

#include "dade-backend.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <map>
#include <memory>
#include <utility>

// Two passes: the first records which row holds each pair of sequence and position, the second
// looks up the K neighbours of every token. Rows are matched by position and not by their place in
// the micro-batch, so interleaved sequences work.
std::vector<int32_t> llm_graph_input_tiny_voca_conv::indices(const rodiv_ubatch & ub, int64_t k) {
    DADE_ASSERT(ub.pos && ub.seq_id);
    const uint32_t                                T = ub.n_tokens;
    // Only a token's first sequence id enters the key, here and in the lookup. A token shared by
    // several sequences is therefore a neighbour only within the first of them.
    std::map<std::pair<rodiv_seq_id, rodiv_pos>, int32_t> row_of;
    for (uint32_t i = 0; i < T; ++i) {
        row_of[{ ub.seq_id[i][0], ub.pos[i] }] = int32_t(i);  // a later row of the same key wins
    }
    // (K - 1) / -2 truncating toward zero: taps -3..+3 for K = 7, -1..+2 for K = 4
    const int64_t        first = (k - 1) / -2;
    // Every slot starts at T, the index of the appended zero row, so a failed lookup needs no
    // branch. With T = 3, K = 7 and positions 0, 1, 2 of one sequence, token 0 gets 3 3 3 0 1 2 3
    // and token 2 gets 3 0 1 2 3 3 3.
    std::vector<int32_t> out(size_t(k) * T, int32_t(T));
    for (uint32_t i = 0; i < T; ++i) {
        for (int64_t j = 0; j < k; ++j) {
            // Positions before the start of a sequence come out negative and are simply not found,
            // unless the batch really holds such a position.
            const auto it = row_of.find({ ub.seq_id[i][0], rodiv_pos(ub.pos[i] + first + j) });
            if (it != row_of.end()) {
                // The taps of one token lie next to each other, which is the order the graph
                // relies on when it reshapes the gathered rows to {n_embd, K, n_tokens}.
                out[size_t(k) * i + size_t(j)] = it->second;
            }
        }
    }
    return out;
}

// Writes K × n_tokens indices from the start of idx, so the micro-batch must have the token count
// the graph was built for.
void llm_graph_input_tiny_voca_conv::set_input(const rodiv_ubatch * ubatch) {
    const std::vector<int32_t> v = indices(*ubatch, k);
    dade_backend_tensor_set(idx, v.data(), 0, v.size() * sizeof(int32_t));
}

void rodiv_model_tiny_voca::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = 0;
}

void rodiv_model_tiny_voca::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_gqa   = hp.n_embd_v_gqa(0);
    const int64_t n_ff    = hp.n_ff(0);
    // The graph passes one head size for queries, keys and values alike.
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);

    tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
    output        = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.attn_norm_b   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", il), { n_embd }, 0);
        // The queries are as wide as the embedding, so the head size times the head count must
        // equal n_embd, as the square wo below also assumes.
        create_tensor_qkv(l, il, n_embd, n_embd, n_gqa, n_gqa, 0);
        l.wo           = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.bo           = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, 0);
        l.ffn_norm     = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_norm_b   = create_tensor(tn(LLM_TENSOR_FFN_NORM, "bias", il), { n_embd }, 0);
        // One kernel of 7 taps per channel, with no weights across channels. The graph reads the
        // width back from this tensor's first extent.
        l.ssm_conv1d   = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "weight", il), { 7, n_embd }, 0);
        l.ssm_conv1d_b = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "bias", il), { n_embd }, 0);
        l.ffn_up       = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up_b     = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, 0);
        l.ffn_down     = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_down_b   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, 0);
    }
}

struct rodiv_model_tiny_voca::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));

        dade_tensor * inpL     = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos  = build_inp_pos();
        auto *        inp_attn = build_attn_inp_no_cache();
        dade_tensor * out_ids  = build_inp_out_ids();
        // Layer 0's width serves all layers, because they share one index tensor. This holds as
        // long as the loader gives every kernel the same width; a layer of another width would
        // need indices of its own.
        const int64_t K        = model.layers[0].ssm_conv1d->ne[0];
        auto          conv     = std::make_unique<llm_graph_input_tiny_voca_conv>(K);
        conv->idx              = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, K * n_tokens);
        dade_set_input(conv->idx);
        dade_set_name(conv->idx, "tiny_voca_conv_idx");
        // The move leaves conv empty, so the tensor is fetched through the reference add_input
        // returns.
        dade_tensor * idx      = add_input(std::move(conv))->idx;
        const float   kq_scale = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & l = model.layers[size_t(il)];

            dade_tensor * cur = build_norm(inpL, l.attn_norm, l.attn_norm_b, LLM_NORM, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(l, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            dade_tensor * Q   = build_rope(qkv.q, inp_pos, il);
            dade_tensor * Kc  = build_rope(qkv.k, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(Kc, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, l.wo, l.bo, l.wo_s, Q, Kc, qkv.v, nullptr, nullptr, nullptr, kq_scale, il);
            // All rows stay in the residual stream, even in the last layer, since a requested
            // token's convolution may read tokens that were not requested.
            inpL = dade_add(ctx0, cur, inpL);
            cb(inpL, "ffn_inp", il);

            dade_tensor * n = build_norm(inpL, l.ffn_norm, l.ffn_norm_b, LLM_NORM, il);
            cb(n, "ffn_norm", il);
            // the neighbours of every token, tap by tap, times the kernel's
            // taps per channel, summed over the taps
            dade_tensor * padded = dade_pad(ctx0, n, 0, 1, 0, 0);
            // The lookup returns K × n_tokens rows in one run, and the reshape splits them into K
            // rows per token.
            dade_tensor * near   = dade_reshape_3d(ctx0, dade_get_rows(ctx0, padded, idx), n_embd, K, n_tokens);
            // The kernel is stored taps first, {K, n_embd}. Transposed to {n_embd, K} it lines up
            // with the gathered rows and broadcasts over the tokens; the copy makes the transposed
            // view contiguous.
            dade_tensor * taps   = dade_cont(ctx0, dade_transpose(ctx0, l.ssm_conv1d));
            // dade_sum_rows adds along the first extent, so the taps are moved there: {n_embd, K,
            // n_tokens} becomes {K, n_embd, n_tokens}.
            dade_tensor * prod   = dade_cont(ctx0, dade_permute(ctx0, dade_mul(ctx0, near, taps), 1, 0, 2, 3));
            // The sum leaves an extent of 1 in front, which the reshape drops to get back one row
            // of n_embd per token.
            dade_tensor * dw     = dade_reshape_2d(ctx0, dade_sum_rows(ctx0, prod), n_embd, n_tokens);
            dw                   = dade_add(ctx0, dw, l.ssm_conv1d_b);
            cb(dw, "dwconv", il);
            // The convolved rows replace the normed ones as input; the convolution has no residual
            // path of its own.
            dade_tensor * f = build_ffn(dw, l.ffn_up, l.ffn_up_b, nullptr, nullptr, nullptr, nullptr, l.ffn_down,
                                        l.ffn_down_b, nullptr, nullptr, LLM_FFN_GELU_ERF, LLM_FFN_SEQ, il);
            cb(f, "ffn_out", il);
            // The residual is the stream from before the norm and the convolution, so a token's
            // own state passes on unmixed.
            inpL = dade_add(ctx0, f, inpL);
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, model.output_norm_b, LLM_NORM, -1);
        // Without out_ids every row is kept. The norm works on each row alone, so selecting after
        // it gives the same values as selecting before.
        if (out_ids) {
            cur = dade_get_rows(ctx0, cur, out_ids);
        }
        cb(cur, "result_embd", -1);
        // Stored before the head is applied, so the embeddings are the normed states of the
        // selected rows.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_tiny_voca::build_arch_graph(const llm_graph_params & params) const {
    // The graph reads only base-model fields, so params suffices and the model itself is not
    // passed. Ownership goes to the caller.
    return std::make_unique<graph>(params).release();
}
