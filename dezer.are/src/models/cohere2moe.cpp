// Cohere 2 MoE: hyper-parameters, tensors, the parallel expert graph and the
// MTP graph of the NextN block.
#include "models/deepseek2.h"
#include "models/cohere.h"

#include "models/cohere-graph.h"

#include <memory>

// the norm of every norm of the model, by which epsilon the file gives
static llm_norm_type norm_kind(const rodiv_hparams & hp) {
    // A non-zero RMS epsilon wins even when the file gives both. load_arch_hparams zeroes the
    // field when the key is absent, so this test does not depend on an earlier default.
    return hp.f_norm_rms_eps != 0.0f ? LLM_NORM_RMS : LLM_NORM;
}

void rodiv_model_cohere2moe::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp      = hparams;
    const bool      has_ln  = ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps, false);
    const bool      has_rms = ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps, false);
    if (!has_rms) {
        hp.f_norm_rms_eps = 0.0f;
    }
    // Either epsilon alone is enough, which is why both reads are optional; with neither there is
    // no norm kind to choose, and loading stops.
    if (!has_ln && !has_rms) {
        throw std::runtime_error("missing Cohere2 MoE norm epsilon");
    }
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
    // A file that names no gating function gets sigmoid, so the expert graph does not see NONE.
    if (hp.expert_gating_func == RODIV_EXPERT_GATING_FUNC_TYPE_NONE) {
        hp.expert_gating_func = RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID;
    }
    hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);

    // the first layer of each period attends in full; NextN layers never slide
    hp.swa_type = RODIV_SWA_TYPE_STANDARD;
    load_swa_pattern(ml, 4, true);
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        const bool mtp     = il >= hp.n_layer();
        // A layer rotates if it slides, is a leading dense layer or belongs to NextN. With period
        // 4, one dense layer and 49 main layers, layer 0 attends in full but rotates, layer 4
        // attends in full without rotation, and layer 49, the first NextN block, rotates. The
        // pattern must be loaded before this loop.
        hp.rope_layers[il] = hp.swa_layers[il] || il < hp.n_layer_dense_lead || mtp;
    }
    type = hp.n_layer() == 49 ? llm_type_by_name("30B.A3B") : 0;
}

void rodiv_model_cohere2moe::load_arch_tensors(rodiv_model_loader & ml) {
    require_whole_stage();
    const auto & hp = hparams;
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);
    RODIV_LOAD_CHECK(hp.n_embd_head_k == hp.n_rot);
    // The expert count is a dimension of the routing and expert weights below, so zero is refused
    // before a shape is built from it.
    if (hp.n_expert == 0) {
        throw std::runtime_error("n_expert must be > 0 for Cohere2Moe");
    }
    if (hp.n_expert_used(0) == 0) {
        throw std::runtime_error("n_expert_used must be > 0 for Cohere2Moe");
    }

    const int64_t n_embd   = hp.n_embd;
    const int64_t head     = hp.n_embd_head_k;
    const int64_t n_embd_q = head * hp.n_head(0);
    const int64_t n_embd_v = hp.n_embd_v_gqa(0);
    const int64_t n_ff     = hp.n_ff(0);
    const int64_t n_expert = hp.n_expert;
    // A missing expert width falls back to the dense width of layer 0.
    const int64_t n_ff_e   = hp.n_ff_exp(0) != 0 ? int64_t(hp.n_ff_exp(0)) : n_ff;
    // Without a width of its own, the shared block is as wide as its experts together: 2 shared
    // experts of 2048 give 4096. With no shared experts this may be 0, but the tensors that use it
    // are then skipped.
    const int64_t n_ff_s   = hp.n_ff_shexp != 0 ? int64_t(hp.n_ff_shexp) : n_ff_e * hp.n_expert_shared;

    rodiv_deepseek2_model_tensors(*this);
    const uint64_t fl = nextn_flags(ml, LLM_TENSOR_ATTN_NORM);
    for (int il = 0; il < int(hp.n_layer_all); ++il) {
        const bool    mtp = il >= int(hp.n_layer());
        // nextn_flags packs two sets of creation flags into one 64-bit value: the upper half for
        // NextN blocks, the lower for main layers. A value of 0x200000000 gives 2 for a NextN
        // block and 0 for a main layer.
        const int     f   = int(mtp ? fl >> 32 : fl & 0xffffffffu);
        rodiv_layer & l   = layers[size_t(il)];
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, f);
        create_tensor_qkv(l, il, n_embd, n_embd_q, n_embd_v, n_embd_v, f);
        l.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd_q, n_embd }, f);
        // A layer gets either dense or expert weights, and build_parallel_ffn later tells them
        // apart by ffn_gate_inp. NextN blocks are kept out of the dense branch whatever the lead
        // count, since graph_mtp requires the routing weight.
        if (!mtp && il < int(hp.n_layer_dense_lead)) {
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, f);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, f);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, f);
        } else {
            l.ffn_gate_inp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, f);
            // The last dimension indexes the experts, so one tensor holds the down projections of
            // all of them.
            l.ffn_down_exps =
                create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_e, n_embd, n_expert }, f);
            create_tensor_gate_up_exps(l, il, n_embd, n_ff_e, n_expert, f);
            if (hp.n_expert_shared > 0) {
                l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, n_ff_s }, f);
                l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, n_ff_s }, f);
                l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { n_ff_s, n_embd }, f);
            }
        }
        if (mtp) {
            rodiv_nextn_block_tensors(*this, l, il, f);
        }
    }
}

rodiv_rope_params rodiv_model_cohere2moe::get_rope_params(const rodiv_cparams & cparams, int il) const {
    return rodiv_cohere_rope_params(*this, cparams, il);
}

struct rodiv_model_cohere2moe::graph : rodiv_cohere_graph {
    explicit graph(const llm_graph_params & params) : rodiv_cohere_graph(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        const int64_t n_rot       = hparams.n_rot;
        RODIV_GRAPH_CHECK(n_embd_head == hparams.n_embd_head_k);
        RODIV_GRAPH_CHECK(n_embd_head == n_rot);
        rodiv_cohere_graph_opts o;
        // The norm kind chosen here serves the layer norms, any Q and K norms and the final norm
        // alike.
        o.norm       = norm_kind(hparams);
        o.ffn_scales = true;
        o.head_scale = false;
        build_parallel(o, [this] { return build_attn_inp_kv_iswa(); });
    }
};

// Runs the single NextN block as one parallel layer: the input rows are projected, normed once,
// sent through attention and feed-forward, summed with the projection and passed to the MTP head.
// It reuses the attention and feed-forward builders of the main graph, but not build_parallel,
// which loops over the main layers.
struct rodiv_model_cohere2moe::graph_mtp : rodiv_cohere_graph {
    explicit graph_mtp(const llm_graph_params & params) : rodiv_cohere_graph(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        const int64_t n_rot       = hparams.n_rot;
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn > 0 && "COHERE2MOE MTP requires n_layer_nextn > 0");
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn == 1 && "COHERE2MOE MTP currently only supports a single MTP block");
        RODIV_GRAPH_CHECK(n_embd_head == hparams.n_embd_head_k);
        RODIV_GRAPH_CHECK(n_embd_head == n_rot);
        // NextN blocks follow the main layers, so the block's index equals n_layer: 49 main layers
        // put it at 49. This single index is why the count must be 1.
        const int           il    = int(n_layer);
        const rodiv_layer & layer = model.layers[size_t(il)];
        RODIV_GRAPH_CHECK_AS(layer.nextn_eh_proj, "layer.nextn.eh_proj && \"MTP block missing nextn.eh_proj\"");
        RODIV_GRAPH_CHECK_AS(layer.nextn_enorm, "layer.nextn.enorm && \"MTP block missing nextn.enorm\"");
        RODIV_GRAPH_CHECK_AS(layer.nextn_hnorm, "layer.nextn.hnorm && \"MTP block missing nextn.hnorm\"");
        RODIV_GRAPH_CHECK(layer.ffn_gate_inp && "MTP block missing ffn_gate_inp");
        RODIV_GRAPH_CHECK(!(ubatch).is_mixed() && "mixed token/embd ubatch is not supported here");
        // The head norm and head matrix are looked up here for the checks alone, before any input
        // is built. rodiv_mtp_head gets the layer record, not these pointers.
        dade_tensor * head_norm_w = rodiv_mtp_head_norm_w(*this, layer);
        RODIV_GRAPH_CHECK(head_norm_w && "COHERE2MOE MTP: missing both nextn.shared_head_norm and output_norm");
        dade_tensor * head_s = nullptr;
        dade_tensor * head_w = rodiv_mtp_head_w(*this, layer, &head_s);
        RODIV_GRAPH_CHECK(head_w && "COHERE2MOE MTP: missing LM head (nextn.shared_head_head or model.output)");

        const llm_norm_type  norm        = norm_kind(hparams);
        const rodiv_mtp_rows in          = rodiv_mtp_input(*this, layer);
        dade_tensor *        inp_pos     = build_inp_pos();
        dade_tensor *        inp_out_ids = build_inp_out_ids();
        auto *               inp_attn    = build_attn_inp_kv_iswa();

        // p serves twice, as input to the norm and as the residual added at the end, so it must
        // stay unnormed.
        dade_tensor * p = rodiv_mtp_project(*this, layer, in, norm, il);
        dade_tensor * x = build_norm(p, layer.attn_norm, nullptr, norm, il);
        cb(x, "mtp_attn_norm", il);
        dade_tensor * a = build_parallel_attn(layer, x, inp_pos, inp_attn, norm, "mtp_", il);
        cb(a, "mtp_attn_out", il);
        // The routing weight was checked above, so this takes the expert path; the scales flag
        // affects just the dense one.
        dade_tensor * f = build_parallel_ffn(layer, x, true, "mtp_", il);
        cb(f, "mtp_ffn_out", il);
        // the residual is the projected input
        dade_tensor * o = dade_add(ctx0, dade_add(ctx0, f, p), a);
        cb(o, "mtp_post_ffn", il);
        // No rows are dropped before this point; the output row ids go to the head together with
        // the logit scale.
        rodiv_mtp_head(*this, layer, o, inp_out_ids, norm, hparams.f_logit_scale, false);
    }
};

llm_graph_context * rodiv_model_cohere2moe::build_arch_graph(const llm_graph_params & params) const {
    // Graph type 3 selects the NextN graph and other values the main one. In both cases the caller
    // owns the returned object.
    if (params.gtype == llm_graph_type(3)) {
        return std::make_unique<graph_mtp>(params).release();
    }
    return std::make_unique<graph>(params).release();
}
