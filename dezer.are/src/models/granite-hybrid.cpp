// Granite-hybrid: Mamba-2 layers (a layer without key/value heads) and
// attention layers in one decoder, a dense or expert feed-forward in every
// layer, and the Granite constants: the embedding multiplier (applied to
// token rows by the input builder), a residual multiplier on both branches,
// an attention-score multiplier and a logit divisor. A file whose
// "rope.scaling.finetuned" is false runs attention without rotation.
#include "models/mamba-base.h"

#include "rodiv-graph-mem.h"
#include "rodiv-model.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>
#include <stdexcept>

namespace {

// Turns a model file's metadata into per-layer choices, creates the matching tensors, and then
// builds one compute graph per call from them. The hyperparameter step must run first: it marks
// which layers are recurrent and whether positions rotate, and both the tensor step and the graph
// branch on those marks. The graph walks the layers once, each handing its residual sum to the
// next, and ends in scaled logits. Both kinds of layer share one feed-forward builder, which also
// adds the residuals.
struct rodiv_model_granite_hybrid : rodiv_model_base {
    explicit rodiv_model_granite_hybrid(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void load_arch_hparams(rodiv_model_loader & ml) override {
        rodiv_hparams & hp = hparams;
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
        // These four keys are optional. The graph reads a zero logit or residual scale as "do not
        // scale", and a zero attention scale as "use one over the square root of the head size".
        ml.get_key(LLM_KV_LOGIT_SCALE, hp.f_logit_scale, false);
        ml.get_key(LLM_KV_RESIDUAL_SCALE, hp.f_residual_scale, false);
        ml.get_key(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale, false);
        ml.get_key(LLM_KV_ATTENTION_SCALE, hp.f_attention_scale, false);
        rodiv_load_mamba_keys(ml, hp, "granitehybrid", true);
        // A file without the key counts as finetuned, so attention rotates by default. The flag
        // fills every entry of rope_layers alike, which is why the graph can ask about layer 0
        // alone.
        bool finetuned = true;
        ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, finetuned, false);
        hp.rope_finetuned = finetuned;
        hp.rope_layers.fill(finetuned ? 1 : 0);
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            // The layer kind comes from the key/value head count alone. Zero heads selects the
            // state-space tensors and builder, anything else the attention ones, so loader and
            // graph must both go by this mark.
            hp.recurrent_layer_arr[il] = hp.n_head_kv(il) == 0;
        }
        // The label depends on the embedding width, and 1536 also needs the first layer's
        // feed-forward width: 512 gives "7B.A1B", any other value "1B". An unlisted width leaves
        // the label null and the type 0.
        const char * label = nullptr;
        switch (hp.n_embd) {
            case 768: label = "350M"; break;
            case 1536: label = hp.n_ff(0) == 512 ? "7B.A1B" : "1B"; break;
            case 2048:
            case 2560: label = "3B"; break;
            case 4096: label = "32B.A9B"; break;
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
        const int64_t hd     = hp.n_embd_head_k;
        const int64_t I      = hp.ssm_d_inner;
        const int64_t S      = hp.ssm_d_state;
        const int64_t G      = hp.ssm_n_group;
        const int64_t Hs     = hp.ssm_dt_rank;
        // Width of the values that pass through the short convolution: the inner width plus two
        // state-sized vectors per group. With I = 1536, G = 1 and S = 128 it is 1536 + 256 = 1792.
        const int64_t C      = I + 2 * G * S;
        const int64_t X      = hp.n_expert;
        const int64_t Fs     = hp.n_ff_shexp;
        const int64_t n_rot  = hp.n_rot;
        const int64_t d_inner = I;
        // The inner width must be exactly twice the embedding width, for example 1536 for 768; a
        // file with any other ratio is refused before a tensor is created.
        RODIV_LOAD_CHECK(2 * n_embd == d_inner);
        // An expert model has to say how many experts a token uses, since the graph passes that
        // count to the expert block. Dense models, with X = 0, skip the test.
        if (X > 0 && hp.n_expert_used_max() == 0) {
            throw std::runtime_error("n_expert_used must be > 0");
        }

        tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, V }, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, V }, TENSOR_NOT_REQUIRED);
        // Without a head of its own the model projects with the token table; the duplicate flag
        // marks this as a second use of a tensor already created above.
        if (!output) {
            output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, V }, TENSOR_DUPLICATED);
        }
        for (int il = 0; il < int(hp.n_layer()); ++il) {
            rodiv_layer & l = layers[size_t(il)];
            const int64_t n_ff = hp.n_ff(uint32_t(il));
            // The head count is read per layer, so the query width hd * H may differ between
            // layers and from n_embd; the output projection maps it back to n_embd.
            const int64_t H    = hp.n_head(uint32_t(il));
            l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
            if (hp.is_recr(uint32_t(il))) {
                l.ssm_in       = create_tensor(tn(LLM_TENSOR_SSM_IN, "weight", il), { n_embd, 2 * I + 2 * G * S + Hs }, 0);
                l.ssm_conv1d   = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "weight", il), { hp.ssm_d_conv, C }, 0);
                l.ssm_conv1d_b = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "bias", il), { C }, TENSOR_NOT_REQUIRED);
                l.ssm_dt_b     = create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", il), { Hs }, 0);
                l.ssm_a        = create_tensor(tn(LLM_TENSOR_SSM_A, nullptr, il), { 1, Hs }, 0);
                l.ssm_d        = create_tensor(tn(LLM_TENSOR_SSM_D, nullptr, il), { 1, Hs }, 0);
                l.ssm_norm     = create_tensor(tn(LLM_TENSOR_SSM_NORM, "weight", il), { I / G, G }, 0);
                l.ssm_out      = create_tensor(tn(LLM_TENSOR_SSM_OUT, "weight", il), { I, n_embd }, 0);
            } else {
                create_tensor_qkv(l, il, n_embd, hd * H, hp.n_embd_k_gqa(uint32_t(il)), hp.n_embd_v_gqa(uint32_t(il)),
                                  0);
                l.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { hd * H, n_embd }, 0);
                l.bo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, TENSOR_NOT_REQUIRED);
            }
            l.ffn_norm   = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
            // one table for every layer
            l.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", il), { n_rot / 2 },
                                         TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0));
            // The expert count is global, so a file has experts in all its layers or in none. The
            // graph later tells the two apart by whether ffn_gate_inp is set.
            if (X > 0) {
                l.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, X }, 0);
                l.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff, X },
                                                TENSOR_NOT_REQUIRED);
                l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff, n_embd, X }, 0);
                l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff, X }, 0);
                if (Fs > 0) {
                    l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, Fs }, 0);
                    l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, Fs }, 0);
                    l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { Fs, n_embd }, 0);
                }
            } else {
                l.ffn_gate   = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
                l.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
                l.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
                l.ffn_gate_b = create_tensor(tn(LLM_TENSOR_FFN_GATE, "bias", il), { n_ff }, TENSOR_NOT_REQUIRED);
                l.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, TENSOR_NOT_REQUIRED);
                l.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, TENSOR_NOT_REQUIRED);
            }
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_granite_hybrid::graph : llm_build_mamba_base {
    explicit graph(const llm_graph_params & params) : llm_build_mamba_base(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));

        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        // One input object serves both kinds of layer: its recurrent half goes to the Mamba-2
        // builder and its attention half to the attention builder.
        auto *        inp         = build_inp_mem_hybrid();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // Null when rotation is off; the attention builder takes that null as its signal to leave
        // queries and keys unturned.
        dade_tensor * inp_pos     = hparams.has_rope(0) ? build_inp_pos() : nullptr;

        for (int il = 0; il < int(n_layer); ++il) {
            res->t_layer_inp[size_t(il)] = inpL;
            dade_tensor * cur = build_norm(inpL, model.layers[size_t(il)].attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            if (hparams.is_recr(uint32_t(il))) {
                cur = build_mamba2_layer(inp->inp_rs.get(), cur, ubatch, il);
            } else {
                cur = build_attention_layer(cur, inp_pos, inp->inp_attn.get(), n_embd_head, il);
            }
            // Only the last layer drops the rows that need no output, and only after its attention
            // or recurrence, which must still see every token. The branch and its residual are cut
            // with the same ids so that the addition in build_layer_ffn pairs the same tokens.
            if (il == int(n_layer) - 1 && inp_out_ids) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            inpL = build_layer_ffn(cur, inpL, il);
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The normalized states are published before the head, so embeddings carry neither the
        // projection nor the logit divisor.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        // The scale divides: a value of 8 multiplies the logits by 0.125. The test for zero also
        // guards the division.
        if (hparams.f_logit_scale != 0.0f) {
            cur = dade_scale(ctx0, cur, 1.0f / hparams.f_logit_scale);
        }
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }

    // Returns the projected attention result without the residual, which build_layer_ffn adds.
    // Values are never rotated, only queries and keys.
    dade_tensor * build_attention_layer(dade_tensor * cur, dade_tensor * inp_pos, llm_graph_input_attn_kv * inp_attn,
                                        int64_t n_embd_head, int il) const {
        const rodiv_layer & layer = model.layers[size_t(il)];
        llm_graph_qkv       qkv   = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                              hparams.n_head_kv(uint32_t(il)), il);
        dade_tensor *       Q     = inp_pos ? build_rope(qkv.q, inp_pos, il) : qkv.q;
        dade_tensor *       K     = inp_pos ? build_rope(qkv.k, inp_pos, il) : qkv.k;
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.v, "Vcur", il);
        // A nonzero configured multiplier replaces the usual factor entirely; otherwise a head
        // size of 64 gives 1 / 8 = 0.125.
        const float kq_scale =
            hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / sqrtf(float(n_embd_head));
        cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr, kq_scale, il);
        cb(cur, "attn_out", il);
        return cur;
    }

    // Finishes a layer of either kind. cur is the raw branch output and inpSA the layer input
    // before its norm. With rs = 0.5, an input of 1, a branch of 2 and a feed-forward result of 4,
    // the sum is first 1 + 1 = 2 and then 2 + 2 = 4.
    dade_tensor * build_layer_ffn(dade_tensor * cur, dade_tensor * inpSA, int il) const {
        const rodiv_layer & l  = model.layers[size_t(il)];
        const float         rs = hparams.f_residual_scale;
        if (rs != 0.0f) {
            cur = dade_scale(ctx0, cur, rs);
        }
        dade_tensor * ffn_inp = dade_add(ctx0, cur, inpSA);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        dade_tensor * f = nullptr;
        if (l.ffn_gate_inp) {
            f = build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, nullptr,
                              hparams.n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU, true,
                              hparams.expert_weights_scale, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il,
                              l.ffn_up_exps_s, l.ffn_gate_exps_s, l.ffn_down_exps_s);
            cb(f, "ffn_moe_out", il);
            if (hparams.n_ff_shexp > 0) {
                dade_tensor * sh = build_ffn(cur, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, l.ffn_gate_shexp, nullptr,
                                             l.ffn_gate_shexp_s, l.ffn_down_shexp, nullptr, l.ffn_down_shexp_s,
                                             nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(sh, "ffn_shexp", il);
                // The shared expert joins before the residual multiplier below, so that both parts
                // are scaled alike.
                f = dade_add(ctx0, f, sh);
                cb(f, "ffn_out", il);
            }
        } else {
            f = build_ffn(cur, l.ffn_up, l.ffn_up_b, l.ffn_up_s, l.ffn_gate, l.ffn_gate_b, l.ffn_gate_s, l.ffn_down,
                          l.ffn_down_b, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(f, "ffn_out", il);
        }
        if (rs != 0.0f) {
            f = dade_scale(ctx0, f, rs);
        }
        // The residual here is ffn_inp, which already holds the layer input and the scaled first
        // branch. build_cvec works on the finished sum, so its result is what the next layer
        // reads.
        cur = build_cvec(dade_add(ctx0, f, ffn_inp), il);
        cb(cur, "l_out", il);
        return cur;
    }
};

llm_graph_context * rodiv_model_granite_hybrid::build_arch_graph(const llm_graph_params & params) const {
    // The constructor builds the whole graph; release then hands ownership to the caller.
    return std::make_unique<graph>(params).release();
}

}  // namespace

// The model type is local to this source file, so other code creates it through this function and
// owns the returned object.
rodiv_model * rodiv_new_model_granite_hybrid(const rodiv_model_params & params) {
    return new rodiv_model_granite_hybrid(params);
}
