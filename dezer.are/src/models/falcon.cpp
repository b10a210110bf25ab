// The Falcon line. falcon: attention and a GELU feed-forward run in
// parallel from one layer-normed input and join the residual together; an
// optional second input norm feeds the attention alone. falcon-h1: every
// layer holds both an attention branch and a Mamba-2 branch over the same
// RMS-normed input, summed, then a gated feed-forward with its own norm;
// its memory keeps keys and values and a recurrent state for every layer.
// Neither applies a multiplier of its own, and falcon-h1 rotates without
// the file's frequency factors.
#include "models/mamba-base.h"

#include "rodiv-graph-mem.h"
#include "rodiv-model.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>
#include <vector>

namespace {

// Holds what the shared layer record has no place for, namely the second norm. The sizes must be
// read before the tensors are created, and the tensors must exist before a graph is built, because
// each step reads what the one before stored.
struct rodiv_model_falcon : rodiv_model_base {
    explicit rodiv_model_falcon(const rodiv_model_params & params) : rodiv_model_base(params) {}

    // the attention branch's own input norm, per layer (null when absent)
    std::vector<dade_tensor *> attn_norm_2, attn_norm_2_b;

    void load_arch_hparams(rodiv_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
        const uint32_t n = hparams.n_layer();
        // The label comes from the layer count alone: 32 layers give "7B", 60 give "40B", and
        // another count leaves type at 0. It does not stop the load.
        type             = n == 32 ? llm_type_by_name("7B") : n == 60 ? llm_type_by_name("40B") : 0;
    }

    void load_arch_tensors(rodiv_model_loader & ml) override {
        (void) ml;
        // Comes before the first tensor is created. The code below creates the embedding, every
        // layer and the output without asking which part of the model is held.
        require_whole_stage();
        const int64_t n_embd = hparams.n_embd;
        const int64_t V      = vocab.n_tokens();
        // The feed-forward and key/value widths are taken from layer 0 and used for all layers, so
        // a file whose layers differ in these widths would not fit the shapes below.
        const int64_t n_ff   = hparams.n_ff(0);
        const int64_t kv     = hparams.n_embd_v_gqa(0);
        tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, V }, 0);
        output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
        output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, V }, TENSOR_NOT_REQUIRED);
        // Without an output matrix of its own, the model projects with the token embedding. The
        // duplicate flag marks this as a second use of a tensor that was already created above.
        if (!output) {
            output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, V }, TENSOR_DUPLICATED);
        }
        // Sized before the loop, since the graph indexes both vectors by layer without a bounds
        // check. A null entry is what tells the graph that the layer has no second norm.
        attn_norm_2.assign(hparams.n_layer(), nullptr);
        attn_norm_2_b.assign(hparams.n_layer(), nullptr);
        for (int il = 0; il < int(hparams.n_layer()); ++il) {
            rodiv_layer & l = layers[size_t(il)];
            l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
            l.attn_norm_b   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", il), { n_embd }, 0);
            attn_norm_2[size_t(il)] =
                create_tensor(tn(LLM_TENSOR_ATTN_NORM_2, "weight", il), { n_embd }, TENSOR_NOT_REQUIRED);
            attn_norm_2_b[size_t(il)] =
                create_tensor(tn(LLM_TENSOR_ATTN_NORM_2, "bias", il), { n_embd }, TENSOR_NOT_REQUIRED);
            // Query, key and value come from one fused matrix: n_embd outputs for the query and kv
            // each for key and value. With n_embd 4096 and kv 128 that is 4096 + 256 = 4352
            // outputs.
            l.wqkv     = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, n_embd + 2 * kv }, 0);
            l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// The constructor builds the whole graph, layer by layer, and leaves the embeddings and logits in
// res.
struct rodiv_model_falcon::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        // The cast is unchecked. It holds because this graph is created by rodiv_model_falcon's
        // own build_arch_graph, and it is needed to reach the second norms, which the base model
        // does not have.
        const auto &  fm          = static_cast<const rodiv_model_falcon &>(model);
        const int64_t n_embd_head = hparams.n_embd_head_v;
        const int64_t n_rot       = hparams.n_rot;
        // One head size serves for splitting the heads, for the rotation and for the scale, so
        // value size, key size and rotated size have to agree.
        RODIV_GRAPH_CHECK_AS(n_embd_head == int64_t(hparams.n_embd_head_k), "n_embd_head == hparams.n_embd_head_k()");
        RODIV_GRAPH_CHECK(n_embd_head == n_rot);
        // The usual dot-product scale, so a head size of 64 gives 1 / 8 = 0.125.
        const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor * attn_norm = build_norm(inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM, il);
            cb(attn_norm, "attn_norm", il);
            dade_tensor * cur = attn_norm;
            // The second norm reads inpL, not the result of the first norm. When it is absent, the
            // attention goes on with attn_norm.
            if (fm.attn_norm_2[size_t(il)]) {
                cur = build_norm(inpL, fm.attn_norm_2[size_t(il)], fm.attn_norm_2_b[size_t(il)], LLM_NORM, il);
                cb(cur, "attn_norm_2", il);
            }
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            // Query and key are rotated by position; the value goes into the attention as it is.
            dade_tensor * Q = build_rope(qkv.q, inp_pos, il);
            dade_tensor * K = build_rope(qkv.k, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            dade_tensor * attn = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.v, nullptr, nullptr,
                                            nullptr, kq_scale, il);
            // In the last layer only the rows whose output is wanted are kept. This comes after
            // the attention, which needs every token. All three tensors are cut alike because they
            // meet in one sum: with 512 tokens and one output, each goes from 512 rows to 1.
            if (il == int(n_layer) - 1 && inp_out_ids) {
                attn      = dade_get_rows(ctx0, attn, inp_out_ids);
                inpL      = dade_get_rows(ctx0, inpL, inp_out_ids);
                attn_norm = dade_get_rows(ctx0, attn_norm, inp_out_ids);
            }
            // the feed-forward reads the first norm, whatever the attention read
            dade_tensor * ffn = build_ffn(attn_norm, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          layer.ffn_down, nullptr, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
            cb(ffn, "ffn_out", il);
            // Both branches and the untouched layer input are added in one step, so there is no
            // residual sum between attention and feed-forward.
            cur = build_cvec(dade_add(ctx0, dade_add(ctx0, ffn, attn), inpL), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, model.output_norm_b, LLM_NORM, -1);
        cb(cur, "result_norm", -1);
        // The embeddings are taken after the final norm and before the projection to the
        // vocabulary.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_falcon::build_arch_graph(const llm_graph_params & params) const {
    // The caller takes ownership of the graph context through the raw pointer.
    return std::make_unique<graph>(params).release();
}

struct rodiv_model_falcon_h1 : rodiv_model_base {
    explicit rodiv_model_falcon_h1(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void load_arch_hparams(rodiv_model_loader & ml) override {
        rodiv_hparams & hp = hparams;
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
        rodiv_load_mamba_keys(ml, hp, "falcon-h1", true);
        // Marks every layer as recurrent, because each has a Mamba-2 branch. The attention branch
        // is present in the same layers regardless of this mark.
        hp.recurrent_layer_arr.fill(true);
        const char * label = nullptr;
        // Layer count does not grow with model size here: 36 layers mean "0.5B" while 24 mean
        // "1.5B". An unknown count keeps label null, and type becomes 0.
        switch (hp.n_layer()) {
            case 24: label = "1.5B"; break;
            case 32: label = "3B"; break;
            case 36: label = "0.5B"; break;
            case 44: label = "7B"; break;
            case 66: label = "1B"; break;
            case 72: label = "34B"; break;
            default: break;
        }
        type = label ? llm_type_by_name(label) : 0;
    }

    void load_arch_tensors(rodiv_model_loader & ml) override {
        (void) ml;
        require_whole_stage();
        const auto &  hp     = hparams;
        const int64_t n_embd = hp.n_embd;
        const int64_t V      = vocab.n_tokens();
        const int64_t I      = hp.ssm_d_inner;
        const int64_t G      = hp.ssm_n_group;
        const int64_t Hs     = hp.ssm_dt_rank;
        // Width of the part that passes through the convolution: the inner width plus two
        // state-sized blocks per group. With I = 3072, G = 2 and a state size of 256 it is 3072 +
        // 1024 = 4096.
        const int64_t xbc    = I + 2 * G * hp.ssm_d_state;
        const int64_t hk     = hp.n_embd_head_k;
        const int64_t hv     = hp.n_embd_head_v;
        const int64_t H      = hp.n_head(0);
        const int64_t Hkv    = hp.n_head_kv(0);
        const int64_t n_ff   = hp.n_ff(0);
        tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, V }, 0);
        output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, V }, TENSOR_NOT_REQUIRED);
        if (!output) {
            output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, V }, TENSOR_DUPLICATED);
        }
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        for (int il = 0; il < int(hp.n_layer()); ++il) {
            rodiv_layer & l = layers[size_t(il)];
            // One projection yields three parts side by side: the gate (I), the convolved part
            // (xbc) and the time steps (Hs). Continuing the example with Hs = 24, that is 3072 +
            // 4096 + 24 = 7192 outputs.
            l.ssm_in       = create_tensor(tn(LLM_TENSOR_SSM_IN, "weight", il), { n_embd, I + xbc + Hs }, 0);
            l.ssm_conv1d   = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "weight", il), { hp.ssm_d_conv, xbc }, 0);
            l.ssm_conv1d_b = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "bias", il), { xbc }, TENSOR_NOT_REQUIRED);
            l.ssm_dt_b     = create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", il), { Hs }, 0);
            l.ssm_a        = create_tensor(tn(LLM_TENSOR_SSM_A, nullptr, il), { 1, Hs }, 0);
            l.ssm_d        = create_tensor(tn(LLM_TENSOR_SSM_D, nullptr, il), { 1, Hs }, 0);
            l.ssm_norm     = create_tensor(tn(LLM_TENSOR_SSM_NORM, "weight", il), { I / G, G }, TENSOR_NOT_REQUIRED);
            l.ssm_out      = create_tensor(tn(LLM_TENSOR_SSM_OUT, "weight", il), { I, n_embd }, 0);
            create_tensor_qkv(l, il, n_embd, hk * H, hk * Hkv, hv * Hkv, 0);
            l.wo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { hk * H, n_embd }, 0);
            // loaded, never added
            l.bo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, TENSOR_NOT_REQUIRED);
            l.attn_norm  = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
            l.ffn_norm   = create_tensor(tn(LLM_TENSOR_FFN_NORM, nullptr, il), { n_embd }, 0);
            // One tensor serves all layers: layer 0 creates it, and later layers ask for it with
            // the duplicate flag added. The rotation does not use it, as get_rope_params clears
            // the factors.
            l.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", il), { hp.n_rot / 2 },
                                         TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0));
            l.ffn_gate   = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
            l.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
            l.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
            l.ffn_gate_b = create_tensor(tn(LLM_TENSOR_FFN_GATE, "bias", il), { n_ff }, TENSOR_NOT_REQUIRED);
            l.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, TENSOR_NOT_REQUIRED);
            l.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, TENSOR_NOT_REQUIRED);
        }
    }

    // the default parameters without the file's frequency factors
    rodiv_rope_params get_rope_params(const rodiv_cparams & cparams, int il) const override {
        // The qualified call runs the base version directly. An unqualified one would come back to
        // this override and recurse without end.
        rodiv_rope_params p = rodiv_model::get_rope_params(cparams, il);
        p.freq_factors      = nullptr;
        return p;
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_falcon_h1::graph : llm_build_mamba_base {
    explicit graph(const llm_graph_params & params) : llm_build_mamba_base(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        // A stored scale of 0 means that none was given, and the scale then follows from the head
        // size.
        const float   kq_scale    = hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale
                                                                      : 1.0f / sqrtf(float(n_embd_head));
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        // One memory input with two halves: inp_attn serves the keys and values, inp_rs the
        // recurrent state. Each layer below uses both.
        auto *        inp         = build_inp_mem_hybrid();
        dade_tensor * inp_out_ids = build_inp_out_ids();

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       cur   = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            dade_tensor * Q = build_rope(qkv.q, inp_pos, il);
            dade_tensor * K = build_rope(qkv.k, inp_pos, il);
            cb(Q, "Qcur-post-rope", il);
            cb(K, "Kcur-post-rope", il);
            cb(qkv.v, "Vcur-post-rope", il);
            dade_tensor * attn = build_attn(inp->inp_attn.get(), layer.wo, nullptr, layer.wo_s, Q, K, qkv.v, nullptr,
                                            nullptr, nullptr, kq_scale, il);
            cb(attn, "attn_out", il);
            // Applies the same norm weight to the same input as above, so the Mamba-2 branch
            // starts from the same values as the attention and not from its result.
            dade_tensor * ssm_x = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(ssm_x, "ssm_in", il);
            dade_tensor * ssm = build_mamba2_layer(inp->inp_rs.get(), ssm_x, ubatch, il);
            cb(ssm, "ssm_out", il);
            dade_tensor * layer_out = dade_add(ctx0, attn, ssm);
            cb(layer_out, "layer_out", il);
            dade_tensor * ffn_inp = dade_add(ctx0, layer_out, inpL);
            // One selection is enough here, since both branches and the residual are already
            // summed. It has to follow them: the attention and the recurrent state must see every
            // token, even those without an output.
            if (il == int(n_layer) - 1 && inp_out_ids) {
                ffn_inp = dade_get_rows(ctx0, ffn_inp, inp_out_ids);
            }
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // The gate and up projections run side by side and are multiplied, with SiLU on the
            // gate. Unlike in falcon, this step reads the sum that already contains the attention
            // result.
            cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_gate, layer.ffn_gate_b, nullptr,
                            layer.ffn_down, layer.ffn_down_b, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            // The second residual of the layer. It adds ffn_inp, which was cut to the same rows as
            // cur in the last layer.
            cur = build_cvec(dade_add(ctx0, cur, ffn_inp), il);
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
};

llm_graph_context * rodiv_model_falcon_h1::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}

}  // namespace

// Stands outside the unnamed namespace, so other source files can link to it while the class stays
// private to this one. The caller owns the returned object.
rodiv_model * rodiv_new_model_falcon(const rodiv_model_params & params) { return new rodiv_model_falcon(params); }

rodiv_model * rodiv_new_model_falcon_h1(const rodiv_model_params & params) {
    return new rodiv_model_falcon_h1(params);
}
