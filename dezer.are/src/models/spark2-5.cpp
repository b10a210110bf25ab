// Spark2.5: per layer an RMS norm, Q, K and V turned as NEOX halves,
// attention over the window or the whole cache by the file's pattern, each
// head's output scaled by the sigmoid of its gate logit (one per head and
// token, from the normed input) before the output projection, an RMS norm
// and down(gelu(gate(x)) x up(x)). The head has no output scale.
#include "models/smallthinker.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Reads a decoder with a sliding-window pattern and gated attention heads, creates its weights and
// builds its compute graph. The hyperparameters come first, because the tensor shapes and the
// graph's checks depend on them. In the graph, inpL carries the residual stream from layer to
// layer, and each layer's normed input feeds both attention and the head gate. The output rows are
// picked inside the last layer, and the final norm and head then fill the embedding and logits
// results.
llm_type rodiv_model_spark2_5_type(uint32_t n_layer) {
    return llm_type_by_name(n_layer == 28 ? "1.7B" : "?B");
}

void rodiv_model_spark2_5::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    hp.swa_type = RODIV_SWA_TYPE_STANDARD;
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers);
    // The window layers start from the base and scale of the other layers. These copies must come
    // before the optional read of the window base below, so that a file without that key keeps the
    // shared value.
    hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    type = rodiv_model_spark2_5_type(hp.n_layer());
}

void rodiv_model_spark2_5::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto & hp = hparams;
    // the graph's head-size condition, refused here with the file's name
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Layer 0's feed-forward width serves the gate, up and down shapes of each layer, whereas head
    // counts and head sizes are read per layer in the loop.
    const int64_t n_ff    = hp.n_ff(0);

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    if (!output) {
        // A file without its own head uses the token table a second time; the duplicate flag marks
        // this as a repeated use of a tensor already created above.
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l = layers[il];
        const int     i = int(il);
        const int64_t h = hp.n_head(il), g = hp.n_head_kv(il);
        const int64_t k = hp.n_embd_head_k_l(il), v = hp.n_embd_head_v_l(il);
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        // Q has h heads and K and V have g, so with grouped heads K and V are narrower: h = 8, g =
        // 2 and k = v = 64 give widths 512, 128 and 128.
        create_tensor_qkv(l, i, n_embd, h * k, g * k, g * v, 0);
        // The output width is the head count, not the head size, which yields one logit per head
        // for each token.
        l.attn_gate = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", i), { n_embd, h }, 0);
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { h * k, n_embd }, 0);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
    }
}

struct rodiv_model_spark2_5::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        // The gating below reshapes the attention output, made of V-sized heads, with the same d
        // that shapes Q and K, so the two sizes must agree.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        RODIV_GRAPH_CHECK(hparams.swa_type == RODIV_SWA_TYPE_STANDARD);
        const int64_t d        = n_embd_head;
        // Dot products of d-long vectors grow with d, and this factor keeps the softmax input in
        // range; d = 64 gives 1 / 8 = 0.125.
        const float   kq_scale = 1.0f / sqrtf(float(d));

        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv_iswa();
        dade_tensor * inp_out_ids = build_inp_out_ids();

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer  = model.layers[size_t(il)];
            const int64_t       n_head = hparams.n_head(uint32_t(il));
            // cur must keep the normed input until the gate has been computed, which is why the
            // attention result goes into a separate variable, a.
            dade_tensor *       cur    = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, d, n_head, hparams.n_head_kv(uint32_t(il)), il);
            qkv.q             = build_rope(qkv.q, inp_pos, il);
            qkv.k             = build_rope(qkv.k, inp_pos, il);
            cb(qkv.q, "Qcur_rope", il);
            cb(qkv.k, "Kcur_rope", il);
            // The projection arguments are null on purpose: the result must still be separated by
            // head when the gates are applied, and layer.wo, which mixes the heads, follows
            // further down.
            dade_tensor * a = build_attn(inp_attn, nullptr, nullptr, nullptr, qkv.q, qkv.k, qkv.v, nullptr, nullptr,
                                         nullptr, kq_scale, il);
            cb(a, "attn_out", il);
            dade_tensor * gate = dade_sigmoid(ctx0, build_lora_mm(layer.attn_gate, cur));
            cb(gate, "attn_gate", il);
            // The gate's first dimension is 1, so the multiply broadcasts each value over the d
            // entries of its head. With d = 64 and 8 heads, a token's 512 values become 8 rows of
            // 64, each scaled by its own number between 0 and 1.
            a = dade_mul(ctx0, dade_reshape_3d(ctx0, a, d, n_head, n_tokens),
                         dade_reshape_3d(ctx0, gate, 1, n_head, n_tokens));
            // The heads are joined again, since layer.wo expects h * k values per token.
            a = dade_reshape_2d(ctx0, a, d * n_head, n_tokens);
            cb(a, "attn_gated", il);
            a = build_lora_mm(layer.wo, a, layer.wo_s);
            cb(a, "attn_out_proj", il);
            // Rows are dropped only after attention, because every token must still supply K and
            // V, and after the reshapes, which count n_tokens rows. Both operands of the next sum
            // need the same selection; with 100 tokens and one wanted output, the last
            // feed-forward block handles a single row.
            if (il == int(n_layer) - 1) {
                a    = dade_get_rows(ctx0, a, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, a, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                            nullptr, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            // The control vector is applied to the finished residual sum, so the next layer reads
            // the adjusted value.
            cur = build_cvec(dade_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is the normed row before the head, so it must be stored before cur
        // is overwritten with the logits.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// The caller receives an owning raw pointer to a graph that its constructor has already completed.
llm_graph_context * rodiv_model_spark2_5::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
