// Hunyuan V3: hyper-parameters, tensors, the trunk graph and the MTP graph
// of its NextN blocks. One block routine serves both graphs; only the
// callback names of the drafter carry the "mtp_" prefix.
#include "models/deepseek2.h"
#include "models/hy-v3.h"

#include "models/nextn.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

// A stored width wins unchanged. Without one, a dense width of 8192 and 8 experts used give 1024
// each, and the division rounds down, so 100 over 3 gives 33. A use count of 0 is treated as 1,
// which avoids a division by zero and returns the full dense width.
int64_t rodiv_hy_v3_expert_width(uint32_t n_ff_exp, uint32_t n_ff, uint32_t n_expert_used) {
    if (n_ff_exp != 0) {
        return int64_t(n_ff_exp);
    }
    return int64_t(n_ff) / std::max<int64_t>(int64_t(n_expert_used), 1);
}

void rodiv_model_hy_v3::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // a width of 0, or none, is the dense width shared among the experts used
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
    // This runs after the optional read, so a file that stores the "none" value is handled like a
    // field still at it: both end up as sigmoid gating.
    if (hp.expert_gating_func == RODIV_EXPERT_GATING_FUNC_TYPE_NONE) {
        hp.expert_gating_func = RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID;
    }
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    type = hp.n_layer() == 48 ? llm_type_by_name("30B.A3B") : 0;
}

// Works in two passes. The first creates the tensors of trunk and NextN blocks, with the
// feed-forward weights optional because a layer may be dense or routed; the second checks that
// each loaded layer has one complete form. A new feed-forward tensor that the graph can't do
// without belongs in both.
void rodiv_model_hy_v3::load_arch_tensors(rodiv_model_loader & ml) {
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp       = hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t head     = hp.n_embd_head_k;
    const int64_t n_embd_q = head * hp.n_head(0);
    const int64_t n_ff     = hp.n_ff(0);
    const int64_t n_expert = hp.n_expert;
    // The widths are taken from layer 0 and used for all layers, while the key and value widths
    // below are asked per layer.
    const int64_t n_ff_e   = rodiv_hy_v3_expert_width(hp.n_ff_exp(0), hp.n_ff(0), hp.n_expert_used(0));
    // The fallbacks chain: with neither expert width stored, a dense width of 8192 and 8 experts
    // used, both the routed and the shared experts are 1024 wide.
    const int64_t n_ff_s   = hp.n_ff_shexp != 0 ? int64_t(hp.n_ff_shexp) : n_ff_e;
    const int     opt      = TENSOR_NOT_REQUIRED;

    rodiv_deepseek2_model_tensors(*this);
    // Two sets of creation flags come packed in one 64-bit value: the low half for trunk layers,
    // the high half for NextN blocks.
    const uint64_t fl = nextn_flags(ml, LLM_TENSOR_ATTN_NORM);
    for (int il = 0; il < int(hp.n_layer_all); ++il) {
        // NextN blocks follow the trunk in the layer table. With 48 trunk layers and 49 in total,
        // index 48 is the first NextN block and takes the high half of the flags.
        const bool    nextn = il >= int(hp.n_layer());
        const int     f     = int(nextn ? fl >> 32 : fl & 0xffffffffu);
        rodiv_layer & l     = layers[size_t(il)];
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, f);
        create_tensor_qkv(l, il, n_embd, n_embd_q, hp.n_embd_k_gqa(uint32_t(il)), hp.n_embd_v_gqa(uint32_t(il)), f);
        l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd_q, n_embd }, f);
        l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { head }, f);
        l.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { head }, f);
        l.ffn_norm    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, f);
        l.ffn_gate    = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, f | opt);
        l.ffn_down    = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, f | opt);
        l.ffn_up      = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, f | opt);
        // Without experts the router pointer is not set here, and a null router is what makes both
        // the check below and block_ffn treat the layer as dense.
        if (n_expert > 0) {
            l.ffn_gate_inp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, f | opt);
            // the selection bias is stored without a suffix
            l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, nullptr, il), { n_expert }, f | opt);
            l.ffn_down_exps =
                create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_e, n_embd, n_expert }, f | opt);
            create_tensor_gate_up_exps(l, il, n_embd, n_ff_e, n_expert, f | opt);
        }
        // The shared expert is optional even on a routed layer, and the second pass doesn't ask
        // for it.
        l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, n_ff_s }, f | opt);
        l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, n_ff_s }, f | opt);
        l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { n_ff_s, n_embd }, f | opt);
        if (nextn) {
            rodiv_nextn_block_tensors(*this, l, il, f);
        }
    }
    // every layer that runs has one feed-forward form whole: an expert layer
    // experts to route to, a dense layer its three weights
    for (int il = 0; il < int(hp.n_layer_all); ++il) {
        const rodiv_layer & l = layers[size_t(il)];
        // The attention norm serves as the marker for a loaded block because it is created without
        // the optional flag.
        if (!l.attn_norm) {
            continue;  // a NextN block left unloaded
        }
        // This is the same test block_ffn makes, so the form checked here is the form the graph
        // will use.
        if (l.ffn_gate_inp) {
            RODIV_LOAD_CHECK(hp.n_expert_used(uint32_t(il)) > 0 && "n_expert_used must be > 0");
            // The gate and up weights may come fused in one tensor or as a separate pair; either
            // satisfies the check, but half a pair does not.
            RODIV_LOAD_CHECK(l.ffn_down_exps && (l.ffn_gate_up_exps || (l.ffn_gate_exps && l.ffn_up_exps)));
        } else {
            RODIV_LOAD_CHECK(l.ffn_up && l.ffn_gate && l.ffn_down);
        }
    }
}

namespace {

// One Hunyuan V3 block up to its feed-forward output: attention over the
// unified cache, then the dense or expert half on the feed-forward norm.
struct hy_v3_graph_base : llm_graph_context {
    // The scale is computed from the hyper-parameters rather than from n_embd_head, so it doesn't
    // depend on the order in which the members are declared.
    explicit hy_v3_graph_base(const llm_graph_params & params) :
        llm_graph_context(params), n_embd_head(hparams.n_embd_head_v),
        kq_scale(1.0f / sqrtf(float(hparams.n_embd_head_v))) {}

    const int64_t n_embd_head;
    const float   kq_scale;

    // Returns a temporary, so the c_str() pointers taken from it at the callback sites are valid
    // only until the end of that call statement.
    static std::string nm(const char * pfx, const char * name) { return std::string(pfx) + name; }

    // The attention scale uses the value head width, while the Q and K norm weights are sized by
    // the key head width, and the rotation is expected to cover the whole head. Both graphs call
    // this before building any node, so a mismatch stops the build early.
    void check_heads() const {
        RODIV_GRAPH_CHECK(n_embd_head == hparams.n_embd_head_k);
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));
    }

    // Norms its own input and returns the attention output without the residual, which the caller
    // adds. That leaves the trunk graph room to select rows on both operands first.
    dade_tensor * block_attn(const rodiv_layer & layer, dade_tensor * x, dade_tensor * inp_pos,
                             llm_graph_input_attn_kv * inp_attn, const char * pfx, int il) const {
        dade_tensor * cur = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, nm(pfx, "attn_norm").c_str(), il);
        llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), il);
        // Queries and keys are normed before the rotation, the reverse of rodiv_hunyuan_attention.
        // The rotation is thus the last step on the keys, and no per-component weight lies on top
        // of it.
        dade_tensor * Q   = build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        dade_tensor * K   = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        cb(Q, nm(pfx, "Qcur_normed").c_str(), il);
        cb(K, nm(pfx, "Kcur_normed").c_str(), il);
        Q = build_rope(Q, inp_pos, il);
        K = build_rope(K, inp_pos, il);
        cb(Q, nm(pfx, "Qcur").c_str(), il);
        cb(K, nm(pfx, "Kcur").c_str(), il);
        cb(qkv.v, nm(pfx, "Vcur").c_str(), il);
        cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr, kq_scale,
                         il);
        cb(cur, nm(pfx, "attn_out").c_str(), il);
        return cur;
    }

    // The feed-forward half over ffn_inp, with the residual added.
    dade_tensor * block_ffn(const rodiv_layer & layer, dade_tensor * ffn_inp, const char * pfx, int il) const {
        dade_tensor * cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, nm(pfx, "ffn_norm").c_str(), il);
        // The router weight alone decides the form, layer by layer, so dense and expert layers can
        // be mixed in one model.
        if (layer.ffn_gate_inp) {
            cur = rodiv_moe_with_shared(*this, layer, cur, nm(pfx, "ffn_moe_out"), nm(pfx, "ffn_shared_out"), 1.0f,
                                        il);
            cb(cur, nm(pfx, "ffn_out").c_str(), il);
        } else {
            cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, layer.ffn_up_s, layer.ffn_gate, layer.ffn_gate_b,
                            layer.ffn_gate_s, layer.ffn_down, layer.ffn_down_b, layer.ffn_down_s, nullptr,
                            LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, nm(pfx, "ffn_dense_out").c_str(), il);
        }
        // Unlike block_attn, this half adds its residual itself; a caller that added ffn_inp again
        // would count it twice.
        return dade_add(ctx0, cur, ffn_inp);
    }
};

}  // namespace

struct rodiv_model_hy_v3::graph : hy_v3_graph_base {
    explicit graph(const llm_graph_params & params) : hy_v3_graph_base(params) {
        check_heads();
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // with unmasked NextN rows every row runs to the final norm
        const bool keep_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            // Stored before any row selection, so even the last layer's recorded input has all
            // rows.
            res->t_layer_inp[size_t(il)] = inpL;
            dade_tensor * cur = block_attn(layer, inpL, inp_pos, inp_attn, "", il);
            // Without an output index tensor there is nothing to select by, and the rows pass
            // through whole.
            if (il == int(n_layer) - 1 && inp_out_ids && !keep_rows) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = block_ffn(layer, ffn_inp, "", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        // With no layers the loop never reaches its own selection, so the rows are reduced here
        // instead.
        if (n_layer == 0 && !keep_rows) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "h_nextn", -1);
        // The NextN state is taken after the final norm but before the late selection. With
        // keep_rows, 512 input rows and 1 output row, it has 512 rows while the embeddings and
        // logits have 1; otherwise it has the same rows as the embeddings.
        res->t_h_nextn = cur;
        if (keep_rows) {
            cur = dade_get_rows(ctx0, cur, inp_out_ids);
        }
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        // Added to the graph as a result of its own and ahead of the early return, so that it is
        // computed on every stage.
        dade_build_forward_expand(gf, res->t_h_nextn);
        // A stage that isn't the last one ends with the normed state and leaves the logits unset,
        // as the output head is not applied there.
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

// Runs a single NextN block, chosen by the context's offset, as the drafter. All checks come
// before the first input is built, because the NextN tensors can be absent from a loaded model and
// the helpers below rely on them.
struct rodiv_model_hy_v3::graph_mtp : hy_v3_graph_base {
    explicit graph_mtp(const llm_graph_params & params) : hy_v3_graph_base(params) {
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn > 0 && "HY_V3 MTP requires n_layer_nextn > 0");
        check_heads();
        const int32_t offset = cparams.nextn_layer_offset;
        RODIV_GRAPH_CHECK(offset >= 0 && offset < int32_t(hparams.n_layer_nextn) &&
                          "nextn_layer_offset out of range [0, n_layer_nextn)");
        // With 48 trunk layers and an offset of 0 this is index 48. The same index picks the
        // weights and is passed to the attention, so the drafter does not reuse a trunk layer's
        // index.
        const int           il    = int(n_layer) + offset;
        const rodiv_layer & layer = model.layers[size_t(il)];
        RODIV_GRAPH_CHECK(layer.nextn_eh_proj && "MTP block missing nextn.eh_proj");
        RODIV_GRAPH_CHECK(layer.nextn_enorm && "MTP block missing nextn.enorm");
        RODIV_GRAPH_CHECK(layer.nextn_hnorm && "MTP block missing nextn.hnorm");
        RODIV_GRAPH_CHECK(!(ubatch).is_mixed() && "mixed token/embd ubatch is not supported here");
        RODIV_GRAPH_CHECK(rodiv_mtp_head_norm_w(*this, layer) &&
                          "HY_V3 MTP: missing both nextn.shared_head_norm and output_norm");
        // Filled in by the lookup but not used afterwards: the call serves here only to prove that
        // a head exists, and rodiv_mtp_head isn't handed its result.
        dade_tensor * head_s = nullptr;
        RODIV_GRAPH_CHECK(rodiv_mtp_head_w(*this, layer, &head_s) &&
                          "HY_V3 MTP: missing LM head (nextn.shared_head_head or model.output)");

        const rodiv_mtp_rows in          = rodiv_mtp_input(*this, layer);
        dade_tensor *        inp_pos     = build_inp_pos();
        dade_tensor *        inp_out_ids = build_inp_out_ids();
        auto *               inp_attn    = build_attn_inp_kv();

        dade_tensor * x   = rodiv_mtp_project(*this, layer, in, LLM_NORM_RMS, il);
        // The residual below is x, the projected input, not the raw rows that came in.
        dade_tensor * cur = block_attn(layer, x, inp_pos, inp_attn, "mtp_", il);
        dade_tensor * ffn_inp = dade_add(ctx0, cur, x);
        cb(ffn_inp, "mtp_ffn_inp", il);
        cur = block_ffn(layer, ffn_inp, "mtp_", il);
        cb(cur, "mtp_post_ffn", il);
        // No rows are dropped inside the block, unlike in the trunk's last layer; the output
        // indices go to the head routine instead.
        rodiv_mtp_head(*this, layer, cur, inp_out_ids, LLM_NORM_RMS, 0.0f);
    }
};

llm_graph_context * rodiv_model_hy_v3::build_arch_graph(const llm_graph_params & params) const {
    // Graph type 3 selects the drafter; every other value builds the trunk graph. In both cases
    // the caller takes ownership of the result.
    if (params.gtype == llm_graph_type(3)) {
        return std::make_unique<graph_mtp>(params).release();
    }
    return std::make_unique<graph>(params).release();
}
