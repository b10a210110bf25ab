// Mamba and Mamba2: the keys, the tensors of every layer and the one graph
// both run (pre-norm mixer plus residual per layer, then the head).
#include "models/mamba.h"

#include "models/mamba-base.h"

#include "dade-ops-basic.h"

#include <memory>
#include <stdexcept>

// Takes a Mamba file to a runnable graph in three steps that depend on each other. The hparams
// loaders come first, because the tensor loaders derive their layer shapes from those sizes, and
// the graph then reads the tensors left in model.layers. Both architectures share head_tensors and
// mamba_graph; they differ in tensor shapes and in the mixer builder called per layer. The size
// label needs an exact match of layer count and width, so an unlisted pair gets 0, as do 64 layers
// of width 4096 when mamba2 is false.
llm_type rodiv_mamba_type(uint32_t n_layer, uint32_t n_embd, bool mamba2) {
    const char * name = nullptr;
    if (n_layer == 24 && n_embd == 768) {
        name = "0.1B";
    } else if (n_layer == 48 && n_embd == 1024) {
        name = "0.4B";
    } else if (n_layer == 48 && n_embd == 1536) {
        name = "0.8B";
    } else if (n_layer == 48 && n_embd == 2048) {
        name = "1.5B";
    } else if (n_layer == 64 && n_embd == 2560) {
        name = "3B";
    } else if (n_layer == 64 && n_embd == 4096 && mamba2) {
        name = "7B";
    }
    return name ? llm_type_by_name(name) : 0;
}

namespace {

// Every layer is a mixer over the recurrent memory between its pre-norm and
// its residual; the last layer keeps only the output rows.
struct mamba_graph : llm_build_mamba_base {
    explicit mamba_graph(const llm_graph_params & params) : llm_build_mamba_base(params) {
        // One graph class serves both models, so the mixer is picked from the loaded architecture
        // while the graph is built.
        const bool mamba2 = model.arch == LLM_ARCH_MAMBA2;

        dade_tensor *        inpL    = build_inp_embd(model.tok_embd, 1.0f);
        llm_graph_input_rs * rs_inp  = build_rs_inp();
        dade_tensor *        out_ids = build_inp_out_ids();

        for (int il = 0; il < int(n_layer); ++il) {
            dade_tensor * cur = build_norm(inpL, model.layers[size_t(il)].attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            cur = mamba2 ? build_mamba2_layer(rs_inp, cur, ubatch, il) : build_mamba_layer(rs_inp, cur, ubatch, il);
            // The mixer must see every token, because each one advances the carried state, so rows
            // are dropped only after the last mixer. Both operands of the residual sum are cut
            // with the same ids to keep their shapes equal: with 8 tokens and 1 output, each goes
            // from [n_embd, 8] to [n_embd, 1]. A null out_ids leaves all rows in place.
            if (il == int(n_layer) - 1 && out_ids) {
                cur  = dade_get_rows(ctx0, cur, out_ids);
                inpL = dade_get_rows(ctx0, inpL, out_ids);
            }
            cur = dade_add(ctx0, cur, inpL);
            // The control vector goes in after the residual sum, so the next layer's norm and its
            // residual both see it.
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is the normed state before the head, with the same rows as the
        // logits.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// The head tensors of the whole-model form, with the output tied to the
// token table when the file has none.
void head_tensors(rodiv_model_base & m, int64_t n_embd, int64_t n_vocab) {
    m.tok_embd    = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    m.output_norm = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // This lookup may come back null, which is the signal for the tied head below. The graph
    // multiplies by model.output without testing it, so one of the two calls has to fill it.
    m.output      = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, m.TENSOR_NOT_REQUIRED);
    if (!m.output) {
        m.output = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, m.TENSOR_DUPLICATED);
    }
}

}  // namespace

void rodiv_model_mamba::load_arch_hparams(rodiv_model_loader & ml) {
    // Runs before anything else because it also refuses unusable sizes, ahead of any shape derived
    // from them.
    rodiv_load_mamba_keys(ml, hparams, "mamba", false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = rodiv_mamba_type(hparams.n_layer(), hparams.n_embd, false);
}

void rodiv_model_mamba2::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_load_mamba_keys(ml, hparams, "mamba2", true);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = rodiv_mamba_type(hparams.n_layer(), hparams.n_embd, true);
}

void rodiv_model_mamba::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    const int64_t n_embd  = hparams.n_embd;
    const int64_t d_conv  = hparams.ssm_d_conv;
    const int64_t d_inner = hparams.ssm_d_inner;
    const int64_t d_state = hparams.ssm_d_state;
    const int64_t dt_rank = hparams.ssm_dt_rank;
    // Tested before any tensor is created: a width of 768 is accepted only with an inner width of
    // 1536.
    if (d_inner != 2 * n_embd) {
        throw std::runtime_error("only an expansion factor of 2 is supported for now");
    }
    head_tensors(*this, n_embd, vocab.n_tokens());
    for (int il = 0; il < int(hparams.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // The doubled output holds two sets of d_inner channels, one for the convolution and scan
        // path and one for its gate.
        l.ssm_in        = create_tensor(tn(LLM_TENSOR_SSM_IN, "weight", il), { n_embd, 2 * d_inner }, 0);
        l.ssm_conv1d    = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "weight", il), { d_conv, d_inner }, 0);
        l.ssm_conv1d_b  = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "bias", il), { d_inner }, 0);
        // One projection yields the low-rank time step, B and C together: rank 48 and state size
        // 16 give 48 + 2 * 16 = 80 outputs.
        l.ssm_x         = create_tensor(tn(LLM_TENSOR_SSM_X, "weight", il), { d_inner, dt_rank + 2 * d_state }, 0);
        l.ssm_dt        = create_tensor(tn(LLM_TENSOR_SSM_DT, "weight", il), { dt_rank, d_inner }, 0);
        l.ssm_dt_b      = create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", il), { d_inner }, 0);
        l.ssm_a         = create_tensor(tn(LLM_TENSOR_SSM_A_SSM_SCAN, nullptr, il), { d_state, d_inner }, 0);
        l.ssm_d         = create_tensor(tn(LLM_TENSOR_SSM_D, nullptr, il), { d_inner }, 0);
        l.ssm_out       = create_tensor(tn(LLM_TENSOR_SSM_OUT, "weight", il), { d_inner, n_embd }, 0);
    }
}

void rodiv_model_mamba2::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    const int64_t n_embd   = hparams.n_embd;
    const int64_t d_conv   = hparams.ssm_d_conv;
    const int64_t d_inner  = hparams.ssm_d_inner;
    const int64_t d_state  = hparams.ssm_d_state;
    // For Mamba-2 the time-step rank field carries the head count.
    const int64_t n_head   = hparams.ssm_dt_rank;
    const int64_t n_group  = hparams.ssm_n_group;
    // The convolution covers the inner channels plus B and C of each group: an inner width of
    // 1536, one group and state size 128 give 1536 + 2 * 128 = 1792 channels.
    const int64_t conv_dim = d_inner + 2 * n_group * d_state;
    head_tensors(*this, n_embd, vocab.n_tokens());
    for (int il = 0; il < int(hparams.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // One projection yields the gate, the conv_dim channels to be convolved and one time step
        // per head. With the sizes above and 24 heads that is 1536 + 1792 + 24 = 3352 outputs.
        l.ssm_in        = create_tensor(tn(LLM_TENSOR_SSM_IN, "weight", il), { n_embd, 2 * d_inner + 2 * n_group * d_state + n_head }, 0);
        l.ssm_conv1d    = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "weight", il), { d_conv, conv_dim }, 0);
        l.ssm_conv1d_b  = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "bias", il), { conv_dim }, 0);
        l.ssm_dt_b      = create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", il), { n_head }, 0);
        l.ssm_a         = create_tensor(tn(LLM_TENSOR_SSM_A_SSM_SCAN, nullptr, il), { 1, n_head }, 0);
        l.ssm_d         = create_tensor(tn(LLM_TENSOR_SSM_D, nullptr, il), { 1, n_head }, 0);
        // The division leaves no remainder, because the key loader has already refused an inner
        // width that is not a multiple of the group count.
        l.ssm_norm      = create_tensor(tn(LLM_TENSOR_SSM_NORM, "weight", il), { d_inner / n_group, n_group }, 0);
        l.ssm_out       = create_tensor(tn(LLM_TENSOR_SSM_OUT, "weight", il), { d_inner, n_embd }, 0);
    }
}

// The constructor builds the whole graph, and release() then passes the object to the caller, who
// owns it from there on.
llm_graph_context * rodiv_model_mamba::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<mamba_graph>(params).release();
}

llm_graph_context * rodiv_model_mamba2::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<mamba_graph>(params).release();
}
