// EAGLE-3 draft model: its keys, tensors, the fusion graph over the three
// target layers' features and the one-layer decoder over a token and a
// feature row per position.
#include "models/eagle3.h"
#include "models/dflash.h"

#include "rodiv-context.h"
#include "rodiv-graph-attn.h"
#include "rodiv-graph-context.h"
#include "rodiv-model-loader.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

// Reads what the tensor shapes depend on, so it has to run before load_arch_tensors:
// n_embd_inp_enc sizes fc and enc_norm, and norm_before_fc decides whether enc_norm is loaded at
// all.
void rodiv_model_eagle3::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    std::vector<int32_t> layers;
    // Read as optional so that a missing key ends in the message below.
    if (!ml.get_arr(ml.llm_kv(LLM_KV_TARGET_LAYERS), layers, false)) {
        throw std::runtime_error("EAGLE3 model requires 'extract_layers' in GGUF metadata");
    }
    // The count also guards the log line further down, which indexes entries 0 to 2.
    if (layers.size() != 3) {
        throw std::runtime_error("EAGLE3 requires exactly 3 entries in 'extract_layers'");
    }
    target_layer_ids = layers;
    uint32_t n_tgt   = 0;
    ml.get_key(LLM_KV_TARGET_HIDDEN_SIZE, n_tgt);
    // Both switches are optional and start as false in the class.
    ml.get_key(LLM_KV_NORM_BEFORE_RESIDUAL, norm_before_residual, false);
    ml.get_key(LLM_KV_NORM_BEFORE_FC, norm_before_fc, false);
    // Width of one joined feature row: with n_tgt = 4096 it is 3 * 4096 = 12288.
    hp.n_embd_inp_enc = uint32_t(layers.size()) * n_tgt;
    RODIV_LOG_INFO("%s: EAGLE3 extract_layers = [%d, %d, %d]\n", "load_arch_hparams", layers[0], layers[1], layers[2]);
    RODIV_LOG_INFO("%s: EAGLE3 n_embd_tgt = %u (draft n_embd = %u)\n", "load_arch_hparams", n_tgt, hp.n_embd);
    if (norm_before_residual) {
        RODIV_LOG_INFO("%s: EAGLE3gnorm_before_residual = true\n", "load_arch_hparams");
    }
    type = llm_type_by_name("?B");
}

// The presence of d2t, token_embd and the output head in the file decides what the draft owns. A
// token table or head that is absent leaves a null pointer, which the decoder graph takes as the
// sign to borrow the target's tensor.
void rodiv_model_eagle3::load_arch_tensors(rodiv_model_loader & loader) {
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_inp   = hp.n_embd_inp_enc;
    int64_t       n_draft_vocab = n_vocab;
    if (const dade_tensor * meta = loader.get_tensor_meta("d2t")) {
        // The length of the map is the draft vocabulary size and sets the width of the head below;
        // without a map the head spans the full vocabulary.
        n_draft_vocab = meta->ne[0];
        d2t           = create_tensor(tn(LLM_TENSOR_D2T), { n_draft_vocab }, 0);
        RODIV_LOG_INFO("%s: EAGLE3 using d2t mapping (draft_vocab_size = %lld)\n", "load_arch_tensors",
                       (long long) n_draft_vocab);
        // The entries are 64-bit ids, so another element type is refused at load rather than met
        // while a graph runs.
        if (d2t && d2t->type != DADE_TYPE_I64) {
            throw std::runtime_error(std::string("EAGLE3 d2t must be I64, not ") + dade_type_name(d2t->type));
        }
    } else {
        RODIV_LOG_INFO("%s: EAGLE3 without d2t - sharing same vocab_size with target (vocab_size = %lld)\n",
                       "load_arch_tensors", (long long) n_vocab);
    }
    fc = create_tensor(tn(LLM_TENSOR_FC, "weight"), { n_inp, n_embd }, 0);
    // Required once the switch is set, because the fusion graph then norms with it
    // unconditionally.
    if (norm_before_fc) {
        enc_norm = create_tensor(tn(LLM_TENSOR_ENC_OUTPUT_NORM, "weight"), { n_inp }, 0);
    }
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_draft_vocab }, TENSOR_NOT_REQUIRED);
    if (const dade_tensor * meta = loader.get_tensor_meta("token_embd.weight")) {
        // the decoder looks every batch id up in this table: one with fewer
        // rows than the vocabulary would be read past its end
        const int64_t rows = meta->ne[1];
        // Extra rows are accepted and loaded as they are: for a vocabulary of 32000, a table of
        // 32064 rows passes and one of 31999 is refused.
        if (rows < n_vocab) {
            throw std::runtime_error("EAGLE3 token_embd has " + std::to_string(rows) +
                                     " rows, fewer than the vocabulary of " + std::to_string(n_vocab) + " tokens");
        }
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, rows }, 0);
        RODIV_LOG_INFO("%s: EAGLE3 using its own token_embd (vocab = %lld)\n", "load_arch_tensors", (long long) rows);
    }
    const int64_t hd  = hp.n_embd_head_k;
    const int64_t n_q = hp.n_head(0) * hd;
    // Loading follows the layer count of the file, but the decoder graph checks that it is exactly
    // 1.
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // The second norm serves the feature row, while attn_norm serves the token embedding; the
        // decoder applies them separately before joining the two.
        l.attn_norm_2   = create_tensor(tn(LLM_TENSOR_ATTN_NORM_2, "weight", il), { n_embd }, 0);
        // Queries, keys and values read the token and feature halves side by side, hence 2 *
        // n_embd inputs. The output projection returns to n_embd, so the residual sum fits.
        l.wq            = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", il), { 2 * n_embd, n_q }, 0);
        l.wk            = create_tensor(tn(LLM_TENSOR_ATTN_K, "weight", il), { 2 * n_embd, int64_t(hp.n_embd_k_gqa(il)) }, 0);
        l.wv            = create_tensor(tn(LLM_TENSOR_ATTN_V, "weight", il), { 2 * n_embd, int64_t(hp.n_embd_v_gqa(il)) }, 0);
        l.wo            = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        l.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate      = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, int64_t(hp.n_ff(il)) }, 0);
        l.ffn_up        = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, int64_t(hp.n_ff(il)) }, 0);
        l.ffn_down      = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { int64_t(hp.n_ff(il)), n_embd }, 0);
        // One optional factor per rotated pair of values, hence half of n_rot.
        l.rope_freqs    = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", il), { int64_t(hp.n_rot) / 2 },
                                        TENSOR_NOT_REQUIRED);
    }
}

// Keeps a host copy of the draft-to-target map in d2t_ids. It needs the tensor's data, so it must
// follow the loading and does nothing when there is no map, no allocation or no buffer; d2t_ids is
// then left empty.
void rodiv_model_eagle3::post_load_tensors() {
    if (!d2t || no_alloc() || !d2t->buffer) {
        return;
    }
    d2t_ids = rodiv_draft_read_d2t(d2t, vocab.n_tokens(), "EAGLE3");
}

// ---------------------------------------------------------------------------
// Fusion graph: the target's joined features to the draft's width
// ---------------------------------------------------------------------------

template <> struct rodiv_model_eagle3::graph<true> : llm_graph_context {
    // Each row of three joined target features becomes one row of n_embd values: an input of
    // {n_inp, 5} leaves as {n_embd, 5}. Positions do not mix, so no position input, attention or
    // cache is needed.
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const auto &  m     = static_cast<const rodiv_model_eagle3 &>(model);
        const int64_t n_inp = hparams.n_embd_inp_enc;
        auto          inp   = std::make_unique<llm_graph_input_embd>(n_inp, 1.0f);
        inp->embd           = dade_new_tensor_2d(ctx0, DADE_TYPE_F32, n_inp, n_tokens);
        dade_set_input(inp->embd);
        dade_set_name(inp->embd, "inp_embd");
        // Taken before the move below, after which inp is null.
        dade_tensor * x = inp->embd;
        add_input(std::move(inp));
        if (m.norm_before_fc) {
            // The norm runs over the whole joined row, not over each target layer's third, as the
            // n_inp width of enc_norm shows.
            x = build_norm(x, m.enc_norm, nullptr, LLM_NORM_RMS, -1);
            cb(x, "enc_input_norm", -1);
        }
        dade_tensor * y = build_lora_mm(m.fc, x);
        cb(y, "fc_out", -1);
        dade_set_output(y);
        // The fused rows leave through the next-n slot; this graph sets no logits.
        res->t_h_nextn = y;
        dade_build_forward_expand(gf, y);
    }
};

// ---------------------------------------------------------------------------
// Decoder graph: one layer over a token and a feature row per position
// ---------------------------------------------------------------------------

template <> struct rodiv_model_eagle3::graph<false> : llm_graph_context {
    // Token embedding and feature row are normed apart, joined for attention, and followed by one
    // feed-forward step. Two results leave: the state before the final norm in t_h_nextn and the
    // logits in t_logits.
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const auto &  m           = static_cast<const rodiv_model_eagle3 &>(model);
        const int64_t n_embd_head = hparams.n_embd_head_v;
        // One head size is used to reshape queries, keys and values and to scale the scores, so
        // the key and value sizes have to agree.
        RODIV_GRAPH_CHECK_AS(n_embd_head == int64_t(hparams.n_embd_head_k), "n_embd_head == hparams.n_embd_head_k()");
        // Only layers[0] is built; a larger count would leave loaded layers unused.
        RODIV_GRAPH_CHECK(n_layer == 1);

        dade_tensor * tok_embd = m.tok_embd;
        // Borrowing needs the target's context in ctx_other. The borrowed rows must be n_embd
        // wide, as attn_norm and the projections are sized for that.
        if (!tok_embd) {
            RODIV_GRAPH_CHECK(cparams.ctx_other != nullptr);
            const rodiv_model * model_other = rodiv_get_model(cparams.ctx_other);
            RODIV_GRAPH_CHECK(model_other->tok_embd != nullptr &&
                              "EAGLE3 decoder requires token embeddings (own or from target model)");
            tok_embd = model_other->tok_embd;
        }
        // One input object carries both the ids and the feature rows, so a decoder batch has to
        // supply both for each position.
        auto inp    = std::make_unique<llm_graph_input_embd>(n_embd, 1.0f);
        inp->tokens = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, n_tokens);
        dade_set_input(inp->tokens);
        inp->embd = dade_new_tensor_2d(ctx0, DADE_TYPE_F32, n_embd, n_tokens);
        dade_set_input(inp->embd);
        res->t_tokens   = inp->tokens;
        dade_tensor * e = dade_get_rows(ctx0, tok_embd, inp->tokens);
        cb(e, "inp_embd", -1);
        // Like the lookup above, this reads inp before it is moved into the graph's input list.
        dade_tensor * g = inp->embd;
        cb(g, "inp_g_embeddings", -1);
        add_input(std::move(inp));

        dade_tensor *             inp_pos  = build_inp_pos();
        llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
        const rodiv_layer &       l        = model.layers[0];
        dade_tensor *             en       = build_norm(e, l.attn_norm, nullptr, LLM_NORM_RMS, 0);
        cb(en, "embd_norm", 0);
        dade_tensor * gn = build_norm(g, l.attn_norm_2, nullptr, LLM_NORM_RMS, 0);
        cb(gn, "g_norm", 0);
        // Only the feature row continues along the residual path; the token reaches the result
        // through attention alone. The switch picks whether that path carries the normed or the
        // raw row.
        dade_tensor * residual = m.norm_before_residual ? gn : g;
        // Joined along the width with the token half first; the first n_embd input columns of wq,
        // wk and wv belong to it, so swapping the halves would mismatch the weights.
        dade_tensor * c        = dade_concat(ctx0, en, gn, 0);
        cb(c, "concat_embd", 0);

        const int64_t n_head    = hparams.n_head(0);
        const int64_t n_head_kv = hparams.n_head_kv(0);
        // Splits the projections into heads. Keys and values may have fewer heads than queries, so
        // they use n_head_kv.
        dade_tensor * q = dade_reshape_3d(ctx0, build_lora_mm(l.wq, c), n_embd_head, n_head, n_tokens);
        dade_tensor * k = dade_reshape_3d(ctx0, build_lora_mm(l.wk, c), n_embd_head, n_head_kv, n_tokens);
        dade_tensor * v = dade_reshape_3d(ctx0, build_lora_mm(l.wv, c), n_embd_head, n_head_kv, n_tokens);
        cb(q, "Qcur", 0);
        cb(k, "Kcur", 0);
        cb(v, "Vcur", 0);
        // Only queries and keys are rotated; values carry no position.
        q = build_rope(q, inp_pos, 0);
        k = build_rope(k, inp_pos, 0);
        cb(q, "Qcur_rope", 0);
        cb(k, "Kcur_rope", 0);
        dade_tensor * a = build_attn(inp_attn, l.wo, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr,
                                     1.0f / std::sqrt(float(n_embd_head)), 0);
        dade_tensor * h = dade_add(ctx0, a, residual);
        cb(h, "ffn_inp", 0);
        dade_tensor * p = build_norm(h, l.ffn_norm, nullptr, LLM_NORM_RMS, 0);
        cb(p, "post_attn_norm", 0);
        dade_tensor * f = build_ffn(p, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr,
                                    nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, 0);
        cb(f, "ffn_out", 0);
        dade_tensor * o = dade_add(ctx0, f, h);
        cb(o, "eagle3_prenorm", 0);
        dade_set_output(o);
        // Taken before output_norm, which therefore affects the logits only. A later step norms
        // this row itself with attn_norm_2 when it receives it as its feature.
        res->t_h_nextn = o;

        dade_tensor * n = build_norm(o, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(n, "result_norm", -1);
        dade_tensor * head = m.output;
        // The same fallback as for the token table, decided on its own: a draft may own one of the
        // two and borrow the other.
        if (!head) {
            RODIV_GRAPH_CHECK(cparams.ctx_other != nullptr);
            const rodiv_model * model_other = rodiv_get_model(cparams.ctx_other);
            RODIV_GRAPH_CHECK(model_other->output != nullptr &&
                              "EAGLE3 decoder requires an output projection (own or from target model)");
            head = model_other->output;
        }
        dade_tensor * logits = build_lora_mm(head, n);
        if (m.d2t) {
            // Spreads the draft's scores over the full vocabulary. The fill is negative infinity
            // because these are whole logits, not a bias: an id the draft cannot produce gets
            // probability 0 after a softmax.
            logits = rodiv_draft_scatter_d2t(*this, logits, m.d2t, m.vocab.n_tokens(),
                                             -std::numeric_limits<float>::infinity());
        }
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        dade_build_forward_expand(gf, logits);
    }
};

// The encoder type selects the fusion graph, while default and decoder both select the decoder
// graph. The caller owns the returned object.
llm_graph_context * rodiv_model_eagle3::build_arch_graph(const llm_graph_params & params) const {
    switch (params.gtype) {
        case LLM_GRAPH_TYPE_DEFAULT:
        case LLM_GRAPH_TYPE_DECODER: return std::make_unique<graph<false>>(params).release();
        case LLM_GRAPH_TYPE_ENCODER: return std::make_unique<graph<true>>(params).release();
        default:                     break;
    }
    RODIV_GRAPH_CHECK_AS(false, "invalid graph type");
    return nullptr;
}
