// Clover-MoE: a hybrid of gated delta-rule layers and gated full-attention
// layers, every layer ending in routed experts with an optional gated
// shared expert. The graph is the Qwen3.5-MoE decoder's over the hybrid
// memory (its layers read the separate q/k/v and z projections, beta and
// alpha); the file's layer kinds, widths and shared expert are checked here
// at load. The class runs every layer in one stage.
#include "models/qwen35-graph.h"

#include <memory>
#include <stdexcept>

// The layer kinds settled in load_arch_hparams steer everything after it: load_arch_tensors
// creates a different set of tensors for each kind. The hyperparameters must therefore be complete
// before the tensors are loaded.
struct rodiv_model_clover_moe : rodiv_model_base {
    explicit rodiv_model_clover_moe(const rodiv_model_params & params) : rodiv_model_base(params) {}

    uint32_t graph_nodes_per_tensor() const override { return 32; }

    void load_arch_hparams(rodiv_model_loader & ml) override {
        rodiv_hparams & hp = hparams;
        if (hp.n_embd_head_k != hp.n_embd_head_v) {
            throw std::runtime_error("Clover requires equal key and value head sizes");
        }
        // The file may give one expert width for all layers or one per layer; either way the width
        // is later asked for by layer.
        ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
        // The shared width is demanded only when a shared expert exists, and the tensors that use
        // it are created under the same condition.
        if (hp.n_expert_shared > 0) {
            ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp);
        }
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
        ml.get_key(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
        ml.get_key(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
        ml.get_key(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
        ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
        ml.get_key(LLM_KV_SSM_GROUP_COUNT, hp.ssm_n_group);
        const uint32_t n_all = hp.n_layer_all;
        // An explicit list of layer kinds wins. The interval is read only when the list is absent.
        if (!ml.get_key_or_arr(LLM_KV_ATTENTION_RECURRENT_LAYERS, hp.recurrent_layer_arr, n_all, false)) {
            uint32_t every = 0;
            ml.get_key(LLM_KV_FULL_ATTENTION_INTERVAL, every);
            // The interval is a divisor in the loop below, so zero has to be refused first.
            if (every == 0) {
                throw std::runtime_error("Clover requires a positive full attention interval");
            }
            for (uint32_t il = 0; il < n_all; ++il) {
                // The last layer of each group is full attention and the rest are recurrent. An
                // interval of 4 makes layers 0, 1 and 2 recurrent and layer 3 full, then the
                // pattern repeats with 7 and 11.
                hp.recurrent_layer_arr[il] = (il + 1) % every != 0;
            }
        }
        bool any_recr = false, any_attn = false;
        for (uint32_t il = 0; il < n_all; ++il) {
            any_recr = any_recr || hp.recurrent_layer_arr[il];
            any_attn = any_attn || !hp.recurrent_layer_arr[il];
        }
        // This also catches intervals that yield a single kind: 1 makes every layer full
        // attention, and one larger than the layer count makes every layer recurrent.
        if (!any_recr || !any_attn) {
            throw std::runtime_error("Clover requires both full and linear attention layers");
        }
        // The zero tests stand before the remainder so that a group count of 0 is never divided
        // by. The sizes must also fit together: 32 heads of state size 128 need an inner size of
        // 4096, and 16 groups divide the 32 heads evenly.
        if (hp.ssm_dt_rank == 0 || hp.ssm_n_group == 0 || hp.ssm_d_state == 0 || hp.ssm_dt_rank % hp.ssm_n_group != 0 ||
            hp.ssm_d_inner != hp.ssm_dt_rank * hp.ssm_d_state || hp.ssm_d_conv == 0) {
            throw std::runtime_error("Clover has invalid gated delta net dimensions");
        }
        type = hp.n_layer() == 40 ? llm_type_by_name("35B.A3B") : 0;
    }

    void load_arch_tensors(rodiv_model_loader & ml) override {
        (void) ml;
        require_whole_stage();
        const auto &  hp     = hparams;
        const int64_t n_embd = hp.n_embd;
        const int64_t V      = vocab.n_tokens();
        const int64_t hd     = hp.n_embd_head_k;
        const int64_t H      = hp.n_head(0);
        const int64_t S      = hp.ssm_d_state;
        const int64_t Hv     = hp.ssm_dt_rank;
        // This is the width of the fused projection in a delta-rule layer: one part of S * Hv, as
        // wide as the gate, and two parts of S per group. With S = 128, Hv = 32 and 16 groups it
        // is 4096 + 2 * 2048 = 8192.
        const int64_t C      = S * Hv + 2 * S * hp.ssm_n_group;
        const int64_t X      = hp.n_expert;
        const int64_t Fs     = hp.n_ff_shexp;
        // before any width is divided by them
        if (hp.n_expert == 0) {
            throw std::runtime_error("n_expert must be > 0");
        }
        if (hp.n_expert_used_max() == 0) {
            throw std::runtime_error("n_expert_used must be > 0");
        }

        tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, V }, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, V }, TENSOR_NOT_REQUIRED);
        // As in the other decoders, a missing head falls back to the token table, so output is set
        // either way.
        if (!output) {
            output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, V }, TENSOR_DUPLICATED);
        }
        for (int il = 0; il < int(hp.n_layer_all); ++il) {
            rodiv_layer & l  = layers[size_t(il)];
            l.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
            l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, 0);
            // Both norms above and the experts below belong to every layer; only the attention
            // part depends on the kind.
            if (hp.is_recr(uint32_t(il))) {
                l.wqkv       = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, C }, 0);
                l.wq_gate    = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", il), { n_embd, S * Hv }, 0);
                // The kernel has one row of ssm_d_conv taps for each of the C channels, so its
                // width must follow that of wqkv.
                l.ssm_conv1d = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "weight", il), { hp.ssm_d_conv, C }, 0);
                l.ssm_dt_b   = create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", il), { Hv }, 0);
                // The null suffix means this tensor's name carries neither weight nor bias. Like
                // the bias above, it holds one value per head.
                l.ssm_a      = create_tensor(tn(LLM_TENSOR_SSM_A, nullptr, il), { Hv }, 0);
                // Beta and alpha each map a token's row to one number per head, not to one per
                // channel.
                l.ssm_beta   = create_tensor(tn(LLM_TENSOR_SSM_BETA, "weight", il), { n_embd, Hv }, 0);
                l.ssm_alpha  = create_tensor(tn(LLM_TENSOR_SSM_ALPHA, "weight", il), { n_embd, Hv }, 0);
                // The norm is one head wide, so all Hv heads share the same S weights.
                l.ssm_norm   = create_tensor(tn(LLM_TENSOR_SSM_NORM, "weight", il), { S }, 0);
                l.ssm_out    = create_tensor(tn(LLM_TENSOR_SSM_OUT, "weight", il), { S * Hv, n_embd }, 0);
            } else {
                // The query projection is twice as wide as the heads need, while the output
                // projection takes only H * hd. The extra half supplies the gate on the attention
                // output: 16 heads of 128 give 4096 values, of which 2048 are queries.
                create_tensor_qkv(l, il, n_embd, 2 * H * hd, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
                l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { H * hd, n_embd }, 0);
                // These norms are hd wide and shared by all heads of the layer.
                l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { hd }, 0);
                l.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { hd }, 0);
            }
            const int64_t Fe = hp.n_ff_exp(uint32_t(il));
            l.ffn_gate_inp   = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, X }, 0);
            // The experts are stacked along the last dimension, so one tensor holds the matrices
            // of all X of them.
            l.ffn_down_exps  = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { Fe, n_embd, X }, 0);
            create_tensor_gate_up_exps(l, il, n_embd, Fe, X, 0);
            if (hp.n_expert_shared > 0) {
                // The gate of the shared expert is a single vector, so its product with a token's
                // row is one number that scales the expert's whole output.
                l.ffn_gate_inp_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", il), { n_embd }, 0);
                l.ffn_gate_shexp     = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, Fs }, 0);
                l.ffn_up_shexp       = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, Fs }, 0);
                l.ffn_down_shexp     = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { Fs, n_embd }, 0);
            }
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return std::make_unique<rodiv_qwen35_graph>(params, true).release();
    }
};

// The class is defined in this source file alone, so other code obtains the model through this
// function and owns the returned pointer.
rodiv_model * rodiv_new_model_clover_moe(const rodiv_model_params & params) {
    return new rodiv_model_clover_moe(params);
}
