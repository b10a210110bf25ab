// GLM-4-MoE: hyper-parameters, tensors, the trunk graph and the MTP graph
// of the NextN block.
#include "models/deepseek2.h"
#include "models/glm4.h"

#include "models/nextn.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>

// Loads a GLM-4-MoE model and builds either its trunk graph or the MTP graph of its NextN block.
// Both graphs share one base struct for attention and feed-forward, so a change there affects
// both. Which tensors the loader creates steers the graphs: a null query or key norm is skipped,
// and a null ffn_gate_inp means a dense layer. The trunk publishes its normed hidden rows in
// t_h_nextn besides the embeddings and logits. The MTP graph projects its input, runs one block at
// the index after the trunk and ends in a head that may fall back to the trunk's own tensors.
void rodiv_model_glm4_moe::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_arr(LLM_KV(arch)(LLM_KV_ROPE_DIMENSION_SECTIONS), hp.rope_sections, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
    // Runs after the optional read, so a function named in the file is kept and sigmoid fills in
    // just for a file that names none.
    if (hp.expert_gating_func == RODIV_EXPERT_GATING_FUNC_TYPE_NONE) {
        hp.expert_gating_func = RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID;
    }
    // The label depends on the trunk length alone: 46 trunk layers followed by one NextN block
    // still match case 46. An unlisted length gets type 0 and loads all the same.
    switch (hp.n_layer()) {
        case 46: type = llm_type_by_name("106B.A12B"); break;
        case 48: type = llm_type_by_name("102B.A12B"); break;
        case 92: type = llm_type_by_name("355B.A32B"); break;
        default: type = 0; break;
    }
}

void rodiv_model_glm4_moe::load_arch_tensors(rodiv_model_loader & ml) {
    require_whole_stage();
    const auto & hp = hparams;
    // The output projection below takes its input width from the key head size, while the
    // attention result is as wide as the value heads. The two sizes must agree for that shape to
    // hold.
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);
    RODIV_LOAD_CHECK(hp.n_rot <= hp.n_embd_head_k);
    // the expert counts before any width divides by them
    if (hp.n_layer_dense_lead < hp.n_layer_all) {
        RODIV_LOAD_CHECK(hp.n_expert > 0 && "n_expert must be > 0 for GLM4_MOE MoE layers");
        RODIV_LOAD_CHECK(hp.n_expert_used(0) > 0 && "n_expert_used must be > 0 for GLM4_MOE MoE layers");
    }

    const int64_t n_embd   = hp.n_embd;
    const int64_t head_k   = hp.n_embd_head_k;
    // Heads times head size need not equal n_embd: 96 heads of 128 give 12288 whatever the
    // embedding width, which is why the output projection maps n_embd_q back to n_embd.
    const int64_t n_embd_q = head_k * hp.n_head(0);
    const int64_t n_ff     = hp.n_ff(0);
    const int64_t n_expert = hp.n_expert;
    // An explicit expert width wins. Otherwise the dense width is split among the experts in use:
    // n_ff 10240 with 8 used gives 1280. The last 0 avoids a division by zero in an all-dense
    // model. Layer 0's values serve for every block.
    const int64_t n_ff_e   = hp.n_ff_exp(0) != 0 ? int64_t(hp.n_ff_exp(0))
                             : hp.n_expert_used(0) != 0 ? n_ff / int64_t(hp.n_expert_used(0)) : 0;
    // The shared experts are stored as one wide feed-forward: 2 of them at width 1280 give 2560.
    const int64_t n_ff_s   = n_ff_e * hp.n_expert_shared;

    rodiv_deepseek2_model_tensors(*this);
    // One value carries two flag sets, the NextN blocks' in the high 32 bits and the trunk's in
    // the low 32. The loop unpacks the half that fits the block, so all tensors of a block are
    // created under the same base flags.
    const uint64_t fl = nextn_flags(ml, LLM_TENSOR_ATTN_NORM);
    for (int il = 0; il < int(hp.n_layer_all); ++il) {
        const bool    nextn = il >= int(hp.n_layer());
        const int     f     = int(nextn ? fl >> 32 : fl & 0xffffffffu);
        rodiv_layer & l     = layers[size_t(il)];
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, f);
        create_tensor_qkv(l, il, n_embd, n_embd_q, hp.n_embd_k_gqa(uint32_t(il)), hp.n_embd_v_gqa(uint32_t(il)), f);
        l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd_q, n_embd }, f);
        // The extra flag lets a file come without these norms; the pointer then stays null and
        // build_block_attn uses the raw query or key. The size is one head, not n_embd_q, because
        // the norm is applied per head.
        l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { head_k }, f | TENSOR_NOT_REQUIRED);
        l.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { head_k }, f | TENSOR_NOT_REQUIRED);
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, f);
        // Exactly one branch runs per block. The dense one leaves ffn_gate_inp null, and
        // build_block_ffn later tells the two kinds apart by that pointer, so it must not be set
        // for a dense layer.
        if (il < int(hp.n_layer_dense_lead)) {
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, f);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, f);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, f);
        } else {
            l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, f);
            l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { n_expert }, f);
            // The last dimension counts the experts, so a single tensor holds the matrices of all
            // of them. The down projection swaps the first two sizes.
            l.ffn_gate_exps =
                create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff_e, n_expert }, f);
            l.ffn_up_exps = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff_e, n_expert }, f);
            l.ffn_down_exps =
                create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_e, n_embd, n_expert }, f);
            if (hp.n_expert_shared > 0) {
                l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, n_ff_s }, f);
                l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, n_ff_s }, f);
                l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { n_ff_s, n_embd }, f);
            }
        }
        if (nextn) {
            rodiv_nextn_block_tensors(*this, l, il, f);
        }
    }
}

namespace {

// One GLM-4-MoE block: attention with the optional per-head norms, then the
// dense or expert feed-forward half on the post-attention norm.
struct glm4_moe_graph_base : llm_graph_context {
    // The scale is the usual 1 / sqrt(head size), for example about 0.088 for heads of 128. It is
    // computed from hparams, which the base class has already set up, and not from n_embd_head, so
    // member order does not matter.
    explicit glm4_moe_graph_base(const llm_graph_params & params) :
        llm_graph_context(params), n_embd_head(hparams.n_embd_head_v),
        kq_scale(1.0f / sqrtf(float(hparams.n_embd_head_v))) {}

    const int64_t n_embd_head;
    const float   kq_scale;

    // appended in place: GCC 12 reports the moved temporary of pfx + name
    // as copied out of its bounds (a false -Warray-bounds) once inlined
    std::string nm(const char * pfx, const char * name) const {
        std::string s(pfx);
        s += name;
        return s;
    }

    dade_tensor * build_block_attn(const rodiv_layer & layer, dade_tensor * cur, dade_tensor * inp_pos,
                                   llm_graph_input_attn_kv * inp_attn, const char * pfx, int il) const {
        llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), il);
        dade_tensor * Q   = qkv.q;
        dade_tensor * K   = qkv.k;
        // Normalisation comes before the rotation because its learned weights belong to the
        // unrotated dimensions of a head.
        if (layer.attn_q_norm) {
            Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(Q, nm(pfx, "Qcur_normed").c_str(), il);
        }
        if (layer.attn_k_norm) {
            K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(K, nm(pfx, "Kcur_normed").c_str(), il);
        }
        // Query and key are rotated with the same positions, so their product depends on the
        // distance between tokens. The value carries no position and stays as it is.
        Q = build_rope(Q, inp_pos, il);
        K = build_rope(K, inp_pos, il);
        cb(Q, nm(pfx, "Qcur").c_str(), il);
        cb(K, nm(pfx, "Kcur").c_str(), il);
        cb(qkv.v, nm(pfx, "Vcur").c_str(), il);
        return build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr, kq_scale, il);
    }

    dade_tensor * build_block_ffn(const rodiv_layer & layer, dade_tensor * cur, const char * pfx, int il) const {
        // Without a router the layer is dense: gate and up both read cur, and the SiLU of the gate
        // multiplies the up result before the down projection.
        if (!layer.ffn_gate_inp) {
            return build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                             layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        }
        return rodiv_moe_with_shared(*this, layer, cur, nm(pfx, "ffn_moe_out"), nm(pfx, "ffn_shexp_out"), 1.0f, il);
    }
};

}  // namespace

struct rodiv_model_glm4_moe::graph : glm4_moe_graph_base {
    explicit graph(const llm_graph_params & params) : glm4_moe_graph_base(params) {
        RODIV_GRAPH_CHECK(n_embd_head == hparams.n_embd_head_k);
        dade_tensor * inpL = build_inp_embd(model.tok_embd, 1.0f);
        // Token input always passes. Embedding input needs the multi-section RoPE, which depends
        // on the optional sections read with the hyper-parameters.
        RODIV_GRAPH_CHECK_AS(!(ubatch.embd && !hparams.use_mrope()), RODIV_GLM4_MULTIMODAL_TEXT);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // with unmasked NextN rows every row runs to the final norm
        const bool keep_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            cur = build_block_attn(layer, cur, inp_pos, inp_attn, "", il);
            // Rows without a requested output are dropped once the last attention is done; earlier
            // they are still needed as keys and values. With 512 tokens and one output, the last
            // feed-forward handles one row. The residual must be cut by the same ids, or the
            // addition below would meet different row counts.
            if (il == int(n_layer) - 1 && !keep_rows) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            // Despite its tensor name this norm is applied to the sum of attention and residual,
            // as the input norm of the feed-forward. The residual itself stays unnormed.
            cur = build_norm(ffn_inp, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "post_attn_norm", il);
            cur = build_block_ffn(layer, cur, "", il);
            cb(cur, "ffn_out", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        // With no layers the cut inside the loop is never reached, so it is made here to keep the
        // row count equal to the requested outputs.
        if (n_layer == 0 && !keep_rows) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "h_nextn", -1);
        // Taken before the late cut: with keep_rows it holds every row of the batch while t_embd
        // holds the requested ones. Otherwise both name the same tensor, already cut.
        res->t_h_nextn = cur;
        if (keep_rows) {
            cur = dade_get_rows(ctx0, cur, inp_out_ids);
        }
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        dade_build_forward_expand(gf, res->t_h_nextn);
        // An earlier stage ends at the normed rows and leaves t_logits unset.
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

struct rodiv_model_glm4_moe::graph_mtp : glm4_moe_graph_base {
    explicit graph_mtp(const llm_graph_params & params) : glm4_moe_graph_base(params) {
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn > 0 && "GLM4_MOE MTP requires n_layer_nextn > 0");
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn == 1 && "GLM4_MOE MTP currently only supports a single MTP block");
        RODIV_GRAPH_CHECK(n_embd_head == hparams.n_embd_head_k);
        const int32_t offset = cparams.nextn_layer_offset;
        RODIV_GRAPH_CHECK(offset >= 0 && offset < int32_t(hparams.n_layer_nextn) &&
                          "nextn_layer_offset out of range [0, n_layer_nextn)");
        // Block index after the trunk: 46 layers and offset 0 give 46. The range check above must
        // come first, since the index goes straight into the layer array.
        const int           il    = int(n_layer) + offset;
        const rodiv_layer & layer = model.layers[size_t(il)];
        RODIV_GRAPH_CHECK(layer.nextn_eh_proj && "MTP block missing nextn.eh_proj");
        RODIV_GRAPH_CHECK(layer.nextn_enorm && "MTP block missing nextn.enorm");
        RODIV_GRAPH_CHECK(layer.nextn_hnorm && "MTP block missing nextn.hnorm");
        // A dense NextN block is refused here; build_block_ffn would otherwise quietly take its
        // dense path.
        RODIV_GRAPH_CHECK(layer.ffn_gate_inp && "MTP block missing ffn_gate_inp");
        RODIV_GRAPH_CHECK(!(ubatch).is_mixed() && "mixed token/embd ubatch is not supported here");
        // Norm and head are fetched for the presence checks; rodiv_mtp_head at the end gets the
        // layer, not these pointers.
        dade_tensor * head_norm_w = rodiv_mtp_head_norm_w(*this, layer);
        RODIV_GRAPH_CHECK(head_norm_w && "GLM4_MOE MTP: missing both nextn.shared_head_norm and output_norm");
        dade_tensor * head_s = nullptr;
        dade_tensor * head_w = rodiv_mtp_head_w(*this, layer, &head_s);
        RODIV_GRAPH_CHECK(head_w && "GLM4_MOE MTP: missing LM head (nextn.shared_head_head or model.output)");

        const rodiv_mtp_rows in          = rodiv_mtp_input(*this, layer);
        dade_tensor *        inp_pos     = build_inp_pos();
        dade_tensor *        inp_out_ids = build_inp_out_ids();
        auto *               inp_attn    = build_attn_inp_kv();

        // x is kept beside cur because it is the residual added after attention; cur is
        // overwritten by the norm.
        dade_tensor * x   = rodiv_mtp_project(*this, layer, in, LLM_NORM_RMS, il);
        dade_tensor * cur = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "mtp_attn_norm", il);
        cur = build_block_attn(layer, cur, inp_pos, inp_attn, "mtp_", il);
        cb(cur, "mtp_attn_out", il);
        dade_tensor * ffn_inp = dade_add(ctx0, cur, x);
        cb(ffn_inp, "mtp_ffn_inp", il);
        cur = build_norm(ffn_inp, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "mtp_post_attn_norm", il);
        cur = build_block_ffn(layer, cur, "mtp_", il);
        cb(cur, "mtp_ffn_out", il);
        cur = dade_add(ctx0, cur, ffn_inp);
        cb(cur, "mtp_post_ffn", il);
        // No rows were dropped on the way, so attention and feed-forward ran on the full batch.
        // The output ids are handed over here for the head to use.
        rodiv_mtp_head(*this, layer, cur, inp_out_ids, LLM_NORM_RMS, 0.0f);
    }
};

llm_graph_context * rodiv_model_glm4_moe::build_arch_graph(const llm_graph_params & params) const {
    // Type 3 is the MTP graph; everything else falls through to the trunk. The caller owns the
    // result.
    if (params.gtype == llm_graph_type(3)) {
        return std::make_unique<graph_mtp>(params).release();
    }
    return std::make_unique<graph>(params).release();
}
