// GLM-4: hyper-parameters, tensors and the dense graph.
#include "models/glm4.h"

#include "models/nextn.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>

// Loads a dense GLM-4 model and builds its one graph. Each block has four norms: one before and
// one after both attention and feed-forward, the later one applied ahead of the residual addition.
// Gate and up projection share a single tensor, so the shapes set by the loader and the
// feed-forward mode chosen in the graph must change together. NextN blocks are walked while
// loading but skipped, and the graph stops at the last trunk layer.
void rodiv_model_glm4::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_arr(LLM_KV(arch)(LLM_KV_ROPE_DIMENSION_SECTIONS), hparams.rope_sections, false);
    switch (hparams.n_layer()) {
        case 17: type = llm_type_by_name("1B"); break;
        case 40: type = llm_type_by_name("9B"); break;
        case 61: type = llm_type_by_name("32B"); break;
        default: type = 0; break;
    }
}

void rodiv_model_glm4::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto & hp = hparams;
    // One head size is used for the query width and for the input of the output projection, which
    // carries value heads, so key and value sizes must match.
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);
    RODIV_LOAD_CHECK(hp.n_rot <= hp.n_embd_head_k);

    const int64_t n_embd   = hp.n_embd;
    const int64_t n_embd_q = int64_t(hp.n_embd_head_k) * hp.n_head(0);
    const int64_t n_ff     = hp.n_ff(0);
    const int64_t n_vocab  = vocab.n_tokens();
    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    // A file without its own output matrix ties it to the token embeddings: the same tensor is
    // requested again, marked as a duplicate. The shapes agree, and the graph can use model.output
    // without a special case.
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    for (int il = 0; il < int(hp.n_layer_all); ++il) {
        // the NextN block has no graph in this class: its tensors are left unread
        const int     f = il < int(hp.n_layer()) ? 0 : TENSOR_SKIP;
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, f);
        create_tensor_qkv(l, il, n_embd, n_embd_q, hp.n_embd_k_gqa(uint32_t(il)), hp.n_embd_v_gqa(uint32_t(il)), f);
        l.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd_q, n_embd }, f);
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, f);
        l.ffn_norm       = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, f);
        l.ffn_down       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, f);
        // Twice the feed-forward width, as gate and up are stacked: n_ff 13696 gives 27392 rows.
        // The halves are multiplied together, so the down projection takes n_ff and there is no
        // separate gate tensor.
        l.ffn_up         = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, 2 * n_ff }, f);
        l.ffn_post_norm  = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", il), { n_embd }, f);
        // Trunk layers have flags 0, so a nonzero value marks a NextN block. Its extra tensors are
        // named with the same skip flag.
        if (f != 0) {
            rodiv_nextn_block_tensors(*this, l, il, f);
        }
    }
}

struct rodiv_model_glm4::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == hparams.n_embd_head_k);
        dade_tensor * inpL = build_inp_embd(model.tok_embd, 1.0f);
        // Embedding input is accepted just with multi-section RoPE; token input is not affected.
        RODIV_GRAPH_CHECK_AS(!(ubatch.embd && !hparams.use_mrope()), RODIV_GLM4_MULTIMODAL_TEXT);

        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // Divides the attention scores by the square root of the head size; heads of 128 give
        // about 0.088.
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));
        const int64_t n_head      = hparams.n_head(0);
        const int64_t n_head_kv   = hparams.n_head_kv(0);

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, n_head, n_head_kv, il);
            // Position enters through query and key alone; the value goes into attention
            // unrotated.
            dade_tensor * Q   = build_rope(qkv.q, inp_pos, il);
            dade_tensor * K   = build_rope(qkv.k, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr, kq_scale,
                             il);
            // The last layer needs every row for attention, but after it just the rows with a
            // requested output. Both cur and the residual are cut, since the addition below needs
            // equal row counts.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            // Normed before the residual is added, so inpL reaches the sum unscaled. Moving this
            // after the addition would change the result.
            cur = build_norm(cur, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "post_attn_norm", il);
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // the merged projection: gate rows, then up rows
            cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, nullptr, nullptr, nullptr, layer.ffn_down,
                            nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
            cb(cur, "ffn_out", il);
            // The same pattern closes the feed-forward: its output is normed first and then added
            // to the unnormed ffn_inp.
            cur = build_norm(cur, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "post_mlp_norm", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            // Control vectors act on the finished sum, so the next layer and its recorded
            // t_layer_inp see the steered rows.
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        // Makes the row selection that the loop could not make when there are no layers.
        if (n_layer == 0) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        // Before the last stage the normed rows are the result, and t_logits stays unset.
        if (!cparams.is_last_stage) {
            dade_build_forward_expand(gf, cur);
            return;
        }
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_glm4::build_arch_graph(const llm_graph_params & params) const {
    // The graph type is not consulted: every request gets the trunk graph, in line with the
    // skipped NextN tensors. The caller takes ownership of the finished graph.
    return std::make_unique<graph>(params).release();
}
