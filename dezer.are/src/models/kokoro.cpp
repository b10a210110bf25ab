// Kokoro: the input row is LayerNorm(first E values of the token's
// embedding + its position row), projected to n_embd; then the single
// stored layer runs n_layer passes, each one attention over the micro-batch
// and a GELU block, with a LayerNorm after each residual sum. The callbacks
// of a pass carry the pass number as their layer, so a pass can be told
// from the next though all read block 0's weights. The head is the token
// table, whose values past E thus reach only the logits.
#include "models/kokoro.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Takes the narrow embedding width from the position table, loads one block and builds a graph
// that runs it repeatedly. The width is stored in n_embd_fact, falling back to n_embd when the
// table has no entry, so this must run before load_arch_tensors, which sizes the embedding tensors
// by it. The graph reads the same width back from the loaded pos_embd. No state passes from one
// micro-batch to the next.
void rodiv_model_kokoro::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    const dade_tensor * pos = ml.get_tensor_meta(tn(LLM_TENSOR_POSITION_EMBD, "weight").str().c_str());
    n_embd_fact             = pos ? pos->ne[0] : int64_t(hparams.n_embd);
    type                    = llm_type_by_name("?B");
}

void rodiv_model_kokoro::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t E       = n_embd_fact;
    // Layer 0 supplies the feed-forward and key/value widths because it is the one layer with
    // stored weights.
    const int64_t n_ff    = hp.n_ff(0);
    const int64_t n_kv    = hp.n_embd_v_gqa(0);
    // the graph reads E values of every token row and projects E back up
    RODIV_LOAD_CHECK(E >= 1 && E <= n_embd);
    // The graph splits queries, keys and values by a single head width and repeats this check
    // before it does.
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);

    tok_embd        = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    // One row per training position, so a position of n_ctx_train or more has no row to look up.
    pos_embd        = create_tensor(tn(LLM_TENSOR_POSITION_EMBD, "weight"), { E, int64_t(hp.n_ctx_train) }, 0);
    tok_norm        = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM_OUT, "weight"), { E }, 0);
    tok_norm_b      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM_OUT, "bias"), { E }, 0);
    tok_embd_proj   = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_PROJ, "weight"), { E, n_embd }, 0);
    tok_embd_proj_b = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_PROJ, "bias"), { n_embd }, 0);
    // Asks for the token table a second time under its own name; the flag marks the request as a
    // reuse, so the file needs no separate head.
    output          = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);

    // Only this entry is filled, however large n_layer is; code that reads layers[1] or later
    // would find no weights.
    rodiv_layer & l = layers[0];
    // Queries span n_embd, while keys and values span n_kv, which is smaller when there are fewer
    // key/value heads than heads.
    create_tensor_qkv(l, 0, n_embd, n_embd, n_kv, n_kv, 0);
    l.wo               = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", 0), { n_embd, n_embd }, 0);
    l.bo               = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", 0), { n_embd }, 0);
    l.attn_out_norm    = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", 0), { n_embd }, 0);
    l.attn_out_norm_b  = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT_NORM, "bias", 0), { n_embd }, 0);
    l.ffn_up           = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", 0), { n_embd, n_ff }, 0);
    l.ffn_up_b         = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", 0), { n_ff }, 0);
    l.ffn_down         = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", 0), { n_ff, n_embd }, 0);
    l.ffn_down_b       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", 0), { n_embd }, 0);
    l.layer_out_norm   = create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", 0), { n_embd }, 0);
    l.layer_out_norm_b = create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_NORM, "bias", 0), { n_embd }, 0);
}

struct rodiv_model_kokoro::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const auto &  ko          = static_cast<const rodiv_model_kokoro &>(model);
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        const int64_t E = model.pos_embd->ne[0];

        dade_tensor * p = dade_get_rows(ctx0, model.pos_embd, build_inp_pos());
        dade_build_forward_order(gf, p);
        dade_tensor * t = build_inp_embd(model.tok_embd, 1.0f);
        // The view keeps the full row stride t->nb[1] but shows E values of each row. With E = 128
        // and n_embd = 768 it reads 128 values and skips 640. That leaves gaps between rows, so
        // dade_cont packs them into a contiguous tensor.
        dade_tensor * x = dade_cont(ctx0, dade_view_2d(ctx0, t, E, t->ne[1], t->nb[1], 0));
        x               = dade_add(ctx0, x, p);
        cb(x, "inp_embd", -1);
        x = build_norm(x, model.tok_norm, model.tok_norm_b, LLM_NORM, 0);
        cb(x, "inp_norm", 0);
        // The {E, n_embd} matrix turns rows of E values into rows of n_embd, the width that every
        // pass keeps; the bias is added to each row.
        x = dade_add(ctx0, dade_mul_mat(ctx0, ko.tok_embd_proj, x), ko.tok_embd_proj_b);
        cb(x, "inp_proj", 0);

        // Without a cache a token can attend only to tokens of the same micro-batch, so text that
        // belongs together has to arrive together.
        auto *        inp_attn    = build_attn_inp_no_cache();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // Scaled dot-product attention divides by the root of the head width: 64 gives 1 / 8 =
        // 0.125.
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));
        const rodiv_layer & layer = model.layers[0];

        for (int il = 0; il < int(n_layer); ++il) {
            // Head counts come from layer 0 on every pass, since il numbers a pass here and not a
            // stored layer.
            llm_graph_qkv qkv =
                build_qkv(layer, x, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), il);
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            dade_tensor * a = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr,
                                         nullptr, nullptr, kq_scale, il);
            cb(a, "kqv_out", il);
            // Rows are dropped only after the last attention, which still needs every token as key
            // and value. Both a and x are cut, or their sum would not match: 10 tokens with 2
            // outputs leave 2 rows in each. When inp_out_ids is null, all rows go on.
            if (il == int(n_layer) - 1 && inp_out_ids) {
                a = dade_get_rows(ctx0, a, inp_out_ids);
                x = dade_get_rows(ctx0, x, inp_out_ids);
            }
            // The sum is normed after the addition, and h then serves twice: as input of the
            // feed-forward block and as its residual.
            dade_tensor * h = build_norm(dade_add(ctx0, a, x), layer.attn_out_norm, layer.attn_out_norm_b, LLM_NORM,
                                         il);
            cb(h, "ffn_inp", il);
            // No gate tensors are passed, so the block is simply up, GELU, down.
            dade_tensor * f = build_ffn(h, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, nullptr, nullptr,
                                        layer.ffn_down, layer.ffn_down_b, nullptr, nullptr, LLM_FFN_GELU,
                                        LLM_FFN_SEQ, il);
            cb(f, "ffn_out", il);
            x = build_norm(dade_add(ctx0, f, h), layer.layer_out_norm, layer.layer_out_norm_b, LLM_NORM, il);
        }
        cb(x, "result_embd", -1);
        // The embedding result is the normed output of the last pass, taken before the head; no
        // further output norm follows.
        res->t_embd = x;
        dade_tensor * logits = build_lora_mm(model.output, x, model.output_s);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        // Expanding from the logits pulls in everything they depend on, so the passes need no
        // expand call of their own.
        dade_build_forward_expand(gf, logits);
    }
};

// The caller owns the returned graph; until release, the unique_ptr would free it if construction
// threw.
llm_graph_context * rodiv_model_kokoro::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
