// MPT: per layer a biased layer norm, the fused biased Q/K/V (clamped when
// the file bounds it), optional layer norms of Q and K over the whole row,
// attention over the cache whose soft-max adds each head's ALiBi slope times
// the mask's negative distances, the projection added back; then a biased
// layer norm and a GELU block whose activation may be divided per channel,
// added back. No rotation anywhere.
#include "models/mpt.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

llm_type rodiv_model_mpt_type(uint32_t n_layer) {
    return llm_type_by_name(n_layer == 32 ? "7B" : n_layer == 48 ? "30B" : "?B");
}

// The layer norm's epsilon must be in the file. The other two keys are read with false, so a file
// without them leaves the values hparams already holds.
void rodiv_model_mpt::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hparams.f_clamp_kqv, false);
    ml.get_key(LLM_KV_ATTENTION_MAX_ALIBI_BIAS, hparams.f_max_alibi_bias, false);
    type = rodiv_model_mpt_type(hparams.n_layer());
}

void rodiv_model_mpt::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    // The graph walks from layer 0 to n_layer and ends in the head, with no notion of a stage
    // range, so a model cut into stages is turned away before any tensor is created.
    require_whole_stage();
    const auto & hp = hparams;
    // The graph uses one head size for Q, K and V and for the score scale, so the two sizes have
    // to agree.
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_vocab  = vocab.n_tokens();
    const int     opt      = TENSOR_NOT_REQUIRED;

    tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    // The table has one row per training position and the graph looks rows up by position, so
    // where a file brings this table, positions have to stay below n_ctx_train.
    pos_embd      = create_tensor(tn(LLM_TENSOR_POSITION_EMBD, "weight"), { n_embd, int64_t(hp.n_ctx_train) }, opt);
    output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, opt);
    output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, opt);
    if (!output) {
        // tied head: the token table read again as the output matrix
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l     = layers[il];
        const int64_t n_ff  = hp.n_ff(il);
        // The width of the fused projection's result: n_embd for Q, then one K and one V part.
        // With n_embd 4096 and as many key as query heads that is 4096 + 2 * 4096 = 12288; with 8
        // key heads of 128 it is 4096 + 2 * 1024 = 6144. The V width stands for K as well, which
        // holds because the head sizes were checked equal above.
        const int64_t n_qkv = n_embd + 2 * int64_t(hp.n_embd_v_gqa(il));
        l.attn_norm   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.attn_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", il), { n_embd }, opt);
        l.wqkv        = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, n_qkv }, 0);
        l.bqkv        = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "bias", il), { n_qkv }, opt);
        // Square, so the heads of a layer joined together must be exactly n_embd wide.
        l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.bo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, opt);
        l.ffn_norm    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_norm_b  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "bias", il), { n_embd }, opt);
        l.ffn_down    = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_down_b  = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, opt);
        l.ffn_up      = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up_b    = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, opt);

        const int q_norm_flags = opt | TENSOR_SKIP_WITHOUT_FILES;
        // These norms are n_embd wide and not one head wide, because norm_rows joins the heads of
        // a token before it norms them.
        l.attn_q_norm   = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { n_embd }, q_norm_flags);
        l.attn_q_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "bias", il), { n_embd }, q_norm_flags);
        // K's norm has Q's width, so a file with these norms needs as many key heads as query
        // heads: 8 key heads of 128 would join to 1024 channels, which a weight of 4096 does not
        // fit.
        l.attn_k_norm   = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { n_embd }, opt);
        l.attn_k_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "bias", il), { n_embd }, opt);
        l.ffn_act       = create_tensor(tn(LLM_TENSOR_FFN_ACT, "scales", il), { n_ff }, opt);
    }
}

struct rodiv_model_mpt::graph : llm_graph_context {
    // x [head, heads, tokens] layer-normed over each token's whole row
    dade_tensor * norm_rows(dade_tensor * x, dade_tensor * w, dade_tensor * b, int il) const {
        // The head count comes from x itself, so the method serves Q and K alike. For 32 heads of
        // 128 and 10 tokens, x goes from [128, 32, 10] to [4096, 10], is normed over the 4096, and
        // returns to [128, 32, 10] for the attention. Norming x as it arrives would treat each
        // head on its own and give other values.
        const int64_t n_head = x->ne[1], n_embd_head = x->ne[0];
        dade_tensor * r      = dade_cont_2d(ctx0, x, n_embd_head * n_head, n_tokens);
        r                    = build_norm(r, w, b, LLM_NORM, il);
        return dade_reshape_3d(ctx0, r, n_embd_head, n_head, n_tokens);
    }

    // Nothing is computed here: the calls describe the operations, and the graph is run later.
    // inpL carries the residual row from layer to layer, and each sub-block norms a copy of it and
    // adds its result back.
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));

        dade_tensor * inpL     = build_inp_embd(model.tok_embd, 1.0f);
        auto *        inp_attn = build_attn_inp_kv();
        // The positions input is created only for a file with a position table. Without one, token
        // order reaches the model through the attention mask alone.
        if (model.pos_embd) {
            dade_tensor * pos = dade_get_rows(ctx0, model.pos_embd, build_inp_pos());
            cb(pos, "pos_embd", -1);
            inpL = dade_add(ctx0, inpL, pos);
            cb(inpL, "inpL", -1);
        }
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // The usual scaling of dot products by the root of the head size: for heads of 128 it is 1
        // / sqrt(128), about 0.088.
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM, il);
            cb(cur, "attn_norm", il);

            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            dade_tensor * Q   = qkv.q;
            dade_tensor * K   = qkv.k;
            // The presence of Q's norm weight decides for both; a layer without it sends Q and K
            // on as projected.
            if (layer.attn_q_norm) {
                Q = norm_rows(Q, layer.attn_q_norm, layer.attn_q_norm_b, il);
                K = norm_rows(K, layer.attn_k_norm, layer.attn_k_norm_b, il);
            }
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);

            // The output projection is handed in, so the result is already n_embd wide and can be
            // added to inpL. Q and K go in without a build_rope call, unlike in the rotating
            // models.
            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);

            // Only rows whose output is wanted go on from here. The cut has to wait until after
            // the last attention, since the kept tokens still attend to the others, and it must
            // hit both the branch and the residual or their row counts would differ in the
            // addition below. For 512 tokens with one output, the last feed-forward block runs on
            // one row.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM, il);
            cb(cur, "ffn_norm", il);
            // No gate tensors are given and the kind is sequential: up, GELU, down. ffn_act is
            // null for a file without activation scales.
            cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, nullptr, nullptr, layer.ffn_down,
                            layer.ffn_down_b, nullptr, layer.ffn_act, LLM_FFN_GELU, LLM_FFN_SEQ, il);
            cb(cur, "ffn_out", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            // Applied after the residual addition, so whatever it changes is also what the next
            // layer reads.
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, model.output_norm_b, LLM_NORM, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is the normed row, taken before cur is overwritten with the logits.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// release gives up the pointer, so the caller owns the graph and has to delete it. Until then the
// unique pointer holds it.
llm_graph_context * rodiv_model_mpt::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
