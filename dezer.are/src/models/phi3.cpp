// Phi-3 and PhiMoE: pre-norm RMS decoders that scale Q before attention
// and rotate with a per-dimension factor table chosen by the context's
// length (the long table beyond the original training context, else the
// short one). Phi-3's feed-forward block is one up projection twice n_ff
// wide, split into the gate half and the value half of a SwiGLU; PhiMoE
// has biased norms, a biased head and soft-max experts over the same
// graph. A window in a Phi-3 file is read and set aside: both attend over
// the whole context in every layer.
#include "models/phi.h"

#include "rodiv-graph-context.h"
#include "rodiv-impl.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// The two factor tables are global; every layer points at the same pair.
void create_rope_factors(rodiv_model_base & m, rodiv_layer & l, uint32_t il, int64_t n) {
    // Layer 0 asks with the optional flag alone; later layers add the duplicate flag, which marks
    // the request as a repeat of a tensor already created. A file without the tables is accepted.
    const int flags = m.TENSOR_NOT_REQUIRED | (il != 0 ? m.TENSOR_DUPLICATED : 0);
    // n counts pairs of values, not values: the rotation turns two values by one angle, so a part
    // of 96 rotated values needs 48 factors.
    l.rope_long     = m.create_tensor(m.tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", int(il)), { n }, flags);
    l.rope_short    = m.create_tensor(m.tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", int(il)), { n }, flags);
}

}  // namespace

void rodiv_model_phi3::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // The trailing false makes the key optional. A window of 0 counts as no window and gives no
    // warning.
    if (ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false) && hp.n_swa > 0) {
        RODIV_LOG_WARN("%s: Phi SWA is currently disabled - results might be suboptimal for some models (see %s)\n",
                       "load_arch_hparams", "the window of the file, which this runtime does not apply to Phi-3");
    }
    // Must follow the read above, because get_key stores the file's window straight into hp.n_swa.
    // Run unconditionally, the reset leaves the same state for a file with a window of 2047 as for
    // one without the key.
    hp.swa_type = RODIV_SWA_TYPE_NONE;
    hp.n_swa    = 0;
    hp.set_swa_pattern(1);
    type = rodiv_model_phi_type(arch, hp.n_layer());
}

void rodiv_model_phi3::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto & hp = hparams;
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);
    RODIV_LOAD_CHECK(hp.n_rot <= hp.n_embd_head_k);
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // The head may be absent. create_tensor then yields null and the token table serves as head;
    // both have the shape n_embd by n_vocab, so the same pointer type and the same multiplication
    // work for either. The duplicate flag is needed because tok_embd has already claimed that
    // tensor.
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l    = layers[il];
        const int64_t n_ff = hp.n_ff(il);
        l.attn_norm        = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // Optional here so that a file can hold either one fused tensor or three separate ones;
        // whatever is missing stays null for the check below.
        create_tensor_qkv(l, int(il), n_embd, n_embd, hp.n_embd_v_gqa(il), hp.n_embd_v_gqa(il), TENSOR_NOT_REQUIRED);
        // the projections are optional one by one, yet a layer needs them
        // all (fused or apart): refused here rather than by a graph later
        if (!l.wqkv && !(l.wq && l.wk && l.wv)) {
            throw std::runtime_error("phi3 layer " + std::to_string(il) +
                                     " has neither blk." + std::to_string(il) +
                                     ".attn_qkv.weight nor all of attn_q, attn_k and attn_v");
        }
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        // Twice n_ff wide because it carries gate and value together. With n_ff of 8192 it yields
        // 16384 values, which split into two halves of 8192; their product is again 8192 wide and
        // fits the input of ffn_down.
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, 2 * n_ff }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        create_rope_factors(*this, l, il, int64_t(hp.n_rot) / 2);
    }
}

void rodiv_model_phimoe::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = rodiv_model_phi_type(arch, hparams.n_layer());
}

void rodiv_model_phimoe::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto & hp = hparams;
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);
    RODIV_LOAD_CHECK(hp.n_rot <= hp.n_embd_head_k);
    // The expert count is a dimension of the router and of the three expert tensors, so zero would
    // leave them empty. The graph takes its expert branch from the router's presence, not from
    // this number.
    RODIV_LOAD_CHECK(hp.n_expert > 0);
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_vocab  = vocab.n_tokens();
    const int64_t n_expert = hp.n_expert;

    tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
    // Required, unlike Phi-3's head: there is no fallback to the token table, and the bias below
    // belongs to it.
    output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    output_b      = create_tensor(tn(LLM_TENSOR_OUTPUT, "bias"), { n_vocab }, 0);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l    = layers[il];
        const int64_t n_ff = hp.n_ff(il);
        l.attn_norm        = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.attn_norm_b      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", il), { n_embd }, 0);
        create_tensor_qkv(l, int(il), n_embd, n_embd, hp.n_embd_v_gqa(il), hp.n_embd_v_gqa(il), 0);
        l.wo            = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.bo            = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, 0);
        l.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_norm_b    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "bias", il), { n_embd }, 0);
        // Gives one score per expert for each token. The three tensors that follow stack the
        // experts along their last dimension, so index e in each of them together makes up expert
        // e. The gate has a tensor of its own here, so the up projection is n_ff wide and not
        // doubled.
        l.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, 0);
        l.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff, n_expert }, 0);
        l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff, n_embd, n_expert }, 0);
        l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff, n_expert }, 0);
        // Counted from the embedding width per head, not from n_rot: 4096 / 32 heads / 2 = 64
        // factors. Phi-3 uses n_rot / 2, which gives the same number when the whole head turns.
        create_rope_factors(*this, l, il, n_embd / int64_t(hp.n_head(il)) / 2);
    }
}

// One constructor serves both classes and lets the loaded tensors decide. Phi-3's loader creates
// no norm biases, router or head bias, while PhiMoE's creates them all, so a new optional tensor
// in either loader can change which branch runs here. The template is defined in this source file,
// so its instantiations have to stay here as well.
template <bool iswa> struct rodiv_model_phi3::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        // Depends on the template parameter, so it fails the build only if someone instantiates
        // graph<true>.
        static_assert(!iswa, "the Phi classes attend over the whole context");
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));

        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   q_scale     = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            // Only Q and K are turned. Position has to influence the scores, not the values that
            // the scores mix, so V goes into attention as projected.
            dade_tensor * Q   = build_rope(qkv.q, inp_pos, il);
            dade_tensor * K   = build_rope(qkv.k, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);

            // The rotation is linear, so scaling after it gives the same scores as scaling before.
            // build_attn gets 1.0f because the factor is already in Q; for a head of 64 values it
            // is 0.125.
            Q = dade_scale(ctx0, Q, q_scale);
            // dade_scale returns a new tensor, so the name is given again and the callback sees Q
            // both before and after scaling.
            cb(Q, "Qcur", il);

            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr, 1.0f,
                             il);

            // Two tensors are enough here, where Phi-2 cuts three: the feed-forward input is
            // computed from their sum after the cut and so has the reduced rows already. Cutting
            // before attention would take keys and values away from the remaining tokens.
            if (il == int(n_layer) - 1 && inp_out_ids) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }

            // Held separately because it is used twice: normed as the input of the feed-forward
            // block, and un-normed as the residual that the block's output joins.
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);

            cur = build_norm(ffn_inp, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);

            // The router's presence selects the block layer by layer.
            if (layer.ffn_gate_inp) {
                // Soft-max turns the router's scores into weights, and only n_expert_used experts
                // per token contribute: with 16 experts and 2 used, 14 are left out. Mind the
                // argument order of up, gate and down: up and gate have the same shape, so
                // swapping them would pass the shape checks yet put SiLU on the wrong projection.
                cur = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                    layer.ffn_down_exps, nullptr, hparams.n_expert,
                                    hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU, true,
                                    hparams.expert_weights_scale, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il);
                cb(cur, "ffn_moe_out", il);
            } else {
                // No gate tensor is passed, because SWIGLU takes the gate from one half of
                // ffn_up's output. A plain activation would leave 2 * n_ff values, which ffn_down
                // cannot accept.
                cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, layer.ffn_down,
                                nullptr, nullptr, nullptr, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
                cb(cur, "ffn_out", il);
            }

            cur = dade_add(ctx0, ffn_inp, cur);
            // Applied to the finished sum and before inpL is set, so the next layer reads the
            // adjusted residual.
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, model.output_norm_b, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        // The intermediate name is used only when a bias follows. Either way "result_output" names
        // the final logits, so a callback can look for that one name in both models.
        if (model.output_b) {
            cb(cur, "result_output_no_bias", -1);
            cur = dade_add(ctx0, cur, model.output_b);
        }
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_phi3::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph<false>>(params).release();
}

// Reuses the graph nested in the Phi-3 class. It reads the model through the shared base fields
// and nothing specific to that class, so PhiMoE's own tensors arrive through params.
llm_graph_context * rodiv_model_phimoe::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<rodiv_model_phi3::graph<false>>(params).release();
}
