// Jamba: Mamba-1 layers where a layer has no key/value heads and attention
// without any position encoding elsewhere, each followed by a dense SwiGLU
// block or, where the file has a router, softmax-routed experts whose
// chosen probabilities are used as they are (not renormalised). The Mamba
// layers norm dt, B and C; the inner width must be twice the model width.
#include "models/mamba-base.h"

#include "rodiv-graph-mem.h"
#include "rodiv-model-loader.h"
#include "rodiv-model.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>
#include <stdexcept>

namespace {

// Loads a hybrid model in three steps: read the sizes and flag the recurrent layers, create the
// tensors those flags call for, then build a graph that walks the layers in order. A layer's
// key/value head count decides between the Mamba and attention paths, and the presence of its
// router tensor decides between experts and a dense block. The loader and the graph make these two
// choices separately, so they must stay in step. The hyper-parameters have to be loaded first,
// because the tensor shapes and the per-layer flags come from them.
struct rodiv_model_jamba : rodiv_model_base {
    explicit rodiv_model_jamba(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void load_arch_hparams(rodiv_model_loader & ml) override {
        rodiv_hparams & hp = hparams;
        ml.get_key(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
        ml.get_key(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
        ml.get_key(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
        ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
        // Runs once the four SSM sizes have been read and before load_arch_tensors multiplies them
        // into tensor shapes.
        rodiv_check_mamba_sizes(hp, "jamba", false);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            // Key/value head counts of 0, 0, 8 give the flags true, true, false. The tensor loader
            // goes by this flag while the graph tests n_head_kv itself, so if the two rules
            // drifted apart a layer would run a path whose tensors were not created.
            hp.recurrent_layer_arr[il] = hp.n_head_kv(il) == 0;
        }
        type = llm_type_by_name("?B");
    }

    void load_arch_tensors(rodiv_model_loader & ml) override {
        (void) ml;
        require_whole_stage();
        const rodiv_hparams & hp      = hparams;
        const int64_t         n_embd  = hp.n_embd, V = vocab.n_tokens();
        const int64_t         d_inner = hp.ssm_d_inner, d_conv = hp.ssm_d_conv, d_state = hp.ssm_d_state;
        const int64_t         dt_rank = hp.ssm_dt_rank, X = hp.n_expert;
        // A width of 4096 needs an inner width of 8192; anything else stops the load before a
        // tensor is created.
        RODIV_LOAD_CHECK(2 * n_embd == d_inner);

        tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, V }, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, V }, TENSOR_NOT_REQUIRED);
        // Without an output matrix of its own the file ties it to the token embedding: the same
        // tensor is requested again, flagged as a duplicate use.
        if (!output) {
            output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, V }, TENSOR_DUPLICATED);
        }
        for (int il = 0; il < int(hp.n_layer()); ++il) {
            rodiv_layer & l    = layers[size_t(il)];
            // Layer 0's feed-forward width serves the whole model, for dense blocks and experts
            // alike.
            const int64_t n_ff = hp.n_ff(0);
            l.attn_norm        = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
            if (hp.is_recr(uint32_t(il))) {
                // The output holds two halves of d_inner, so a width of 4096 with d_inner 8192
                // gives 16384.
                l.ssm_in       = create_tensor(tn(LLM_TENSOR_SSM_IN, "weight", il), { n_embd, 2 * d_inner }, 0);
                l.ssm_conv1d   = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "weight", il), { d_conv, d_inner }, 0);
                l.ssm_conv1d_b = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "bias", il), { d_inner }, 0);
                // One projection yields dt, B and C side by side: a dt_rank of 256 and a d_state
                // of 16 make 256 + 2 * 16 = 288. The lengths of the three norms below match these
                // slices.
                l.ssm_x = create_tensor(tn(LLM_TENSOR_SSM_X, "weight", il), { d_inner, dt_rank + 2 * d_state }, 0);
                l.ssm_dt_norm = create_tensor(tn(LLM_TENSOR_SSM_DT_NORM, "weight", il), { dt_rank }, 0);
                l.ssm_dt      = create_tensor(tn(LLM_TENSOR_SSM_DT, "weight", il), { dt_rank, d_inner }, 0);
                l.ssm_dt_b    = create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", il), { d_inner }, 0);
                l.ssm_b_norm  = create_tensor(tn(LLM_TENSOR_SSM_B_NORM, "weight", il), { d_state }, 0);
                l.ssm_c_norm  = create_tensor(tn(LLM_TENSOR_SSM_C_NORM, "weight", il), { d_state }, 0);
                l.ssm_a       = create_tensor(tn(LLM_TENSOR_SSM_A_SSM_SCAN, nullptr, il), { d_state, d_inner }, 0);
                l.ssm_d       = create_tensor(tn(LLM_TENSOR_SSM_D, nullptr, il), { d_inner }, 0);
                l.ssm_out     = create_tensor(tn(LLM_TENSOR_SSM_OUT, "weight", il), { d_inner, n_embd }, 0);
            } else {
                // Keys and values get the same width here, which fits the graph's use of a single
                // head size for both.
                create_tensor_qkv(l, il, n_embd, n_embd, hp.n_embd_v_gqa(uint32_t(il)),
                                  hp.n_embd_v_gqa(uint32_t(il)), 0);
                l.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
            }
            l.ffn_norm     = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
            // The router is optional per layer, so one file may mix expert and dense layers.
            // Whether the pointer is null picks the tensors here and the block in the graph.
            l.ffn_gate_inp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, X },
                                           TENSOR_NOT_REQUIRED);
            if (l.ffn_gate_inp) {
                // Both counts must be nonzero before X becomes the third dimension of the expert
                // tensors and the used count becomes the number of experts to pick.
                if (X == 0 || hp.n_expert_used(uint32_t(il)) == 0) {
                    throw std::runtime_error(format("jamba: layer %d has a router but expert_count is %u and "
                                                    "expert_used_count %u", il, hp.n_expert,
                                                    hp.n_expert_used(uint32_t(il))));
                }
                l.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff, X }, 0);
                l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff, n_embd, X }, 0);
                l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff, X }, 0);
            } else {
                l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
                l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
                l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
            }
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// The constructor does the whole build, so a finished object is a finished graph. The base class
// supplies the Mamba layer builder.
struct rodiv_model_jamba::graph : llm_build_mamba_base {
    explicit graph(const llm_graph_params & params) : llm_build_mamba_base(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        // One hybrid input is shared by the whole stack: attention layers take its inp_attn part
        // and Mamba layers its inp_rs part.
        auto *        inp         = build_inp_mem_hybrid();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // Scales the attention scores by the head size; 64 gives 1/8.
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & l        = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            dade_tensor * cur            = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            if (hparams.n_head_kv(uint32_t(il)) > 0) {
                llm_graph_qkv qkv =
                    build_qkv(l, cur, n_embd_head, hparams.n_head(0), hparams.n_head_kv(uint32_t(il)), il);
                cur = build_attn(inp->inp_attn.get(), l.wo, nullptr, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr,
                                 nullptr, kq_scale, il);
            } else {
                cur = build_mamba_layer(inp->inp_rs.get(), cur, ubatch, il);
            }
            // Only in the last layer are rows without a requested output dropped, and only after
            // the mixer has run, since attention and the recurrent state need the full batch of
            // tokens. Both cur and inpL are cut so that the addition below still matches; with 512
            // tokens and one output, the last feed-forward block handles one row.
            if (il == int(n_layer) - 1 && inp_out_ids) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, inpL, cur);
            cb(cur, "ffn_inp", il);
            dade_tensor * x = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(x, "ffn_norm", il);
            dade_tensor * out = nullptr;
            if (l.ffn_gate_inp) {
                out = build_moe_ffn(x, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, nullptr,
                                    n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU, false,
                                    0.0f, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il);
                cb(out, "ffn_moe_out", il);
            } else {
                out = build_ffn(x, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr,
                                nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(out, "ffn_out", il);
            }
            // The control vector is applied after the residual sum, so the next layer, or the head
            // after the last one, reads the adjusted result.
            inpL = build_cvec(dade_add(ctx0, ffn_inp, out), il);
            cb(inpL, "l_out", il);
        }
        build_rms_head(inpL);
    }
};

llm_graph_context * rodiv_model_jamba::build_arch_graph(const llm_graph_params & params) const {
    // The caller receives a raw pointer and owns the graph.
    return std::make_unique<graph>(params).release();
}

}  // namespace

// The model type is local to this file, so this function is how other code creates one; the caller
// owns the result.
rodiv_model * rodiv_new_model_jamba(const rodiv_model_params & params) { return new rodiv_model_jamba(params); }
