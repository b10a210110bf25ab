// Qwen3-Next: the hybrid of gated delta-net and gated attention layers with
// routed experts and a gated shared expert in every layer, over the whole
// model. Its delta-net projections come fused per key-head group ("ssm_in":
// each group's query, key, value heads and gate heads; "ssm_ba": each
// group's beta and alpha inputs), or flat ("attn_qkv", "attn_gate"), which
// win when a file has both; value head j reads key head j div (value heads
// / key heads).
#include "models/qwen35.h"

#include "models/qwen35-graph.h"

#include <memory>
#include <stdexcept>
#include <string>

// Loads Qwen3-Next and picks its graph, treating decoder layers and NextN blocks in one loop. The
// hyperparameters are checked first, since the head counts, head width and per-layer kinds set
// there decide which tensors each layer requests and in what shape. A delta-net layer may come
// with fused or flat projections, so both are requested as optional and a check afterwards insists
// on one complete set. Each layer, whatever its kind, then gets routed experts and a shared
// expert.
void rodiv_model_qwen3next::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
    ml.get_key(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
    ml.get_key(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
    ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
    ml.get_key(LLM_KV_SSM_GROUP_COUNT, hparams.ssm_n_group);
    // The zero test comes first because the remainder would otherwise divide by 0. Value heads are
    // handed to key heads in equal runs: with 32 value heads and 16 key heads the ratio is 2, so
    // value heads 0 and 1 read key head 0 and heads 2 and 3 read key head 1. A count that is no
    // multiple would leave no whole ratio.
    if (hparams.ssm_n_group == 0 || hparams.ssm_dt_rank % hparams.ssm_n_group != 0) {
        throw std::runtime_error(format("qwen3next: ssm.time_step_rank (%u) must be a multiple of ssm.group_count (%u)",
                                        hparams.ssm_dt_rank, hparams.ssm_n_group));
    }
    // A state size of 128 and 32 value heads need an inner size of 4096, which makes value_dim
    // below equal to the inner size.
    if (hparams.ssm_dt_rank == 0 || hparams.ssm_d_inner != hparams.ssm_d_state * hparams.ssm_dt_rank) {
        throw std::runtime_error(format("qwen3next: ssm.inner_size (%u) must equal ssm.state_size (%u) x "
                                        "ssm.time_step_rank (%u)",
                                        hparams.ssm_d_inner, hparams.ssm_d_state, hparams.ssm_dt_rank));
    }
    rodiv_qwen35_layer_kinds(ml, hparams, "qwen3next");
    // The label depends on the layer count alone; any count but 48 leaves type 0.
    type = hparams.n_layer() == 48 ? llm_type_by_name("80B.A3B") : 0;
}

void rodiv_model_qwen3next::load_arch_tensors(rodiv_model_loader & ml) {
    // Every layer's router and expert tensors have n_expert as a dimension, so a count of 0 is
    // refused before anything is created.
    if (hparams.n_expert == 0) {
        throw std::runtime_error("qwen3next model cannot have zero experts");
    }
    const int64_t n_embd      = hparams.n_embd;
    const int64_t n_vocab     = vocab.n_tokens();
    const int64_t hd          = hparams.n_embd_head_k;
    const int64_t n_head      = hparams.n_head(0);
    const int64_t key_dim     = int64_t(hparams.ssm_d_state) * hparams.ssm_n_group;
    const int64_t value_dim   = int64_t(hparams.ssm_d_state) * hparams.ssm_dt_rank;
    const int64_t num_v_heads = hparams.ssm_dt_rank;
    const int64_t n_expert    = hparams.n_expert;

    // The low 32 bits are the creation flags for decoder layers, the high 32 bits those for NextN
    // blocks; the loop picks one set per layer.
    const uint64_t flags = nextn_flags(ml, LLM_TENSOR_ATTN_NORM);
    const int      f     = int(uint32_t(flags));
    const int      g     = int(uint32_t(flags >> 32));

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    if (!output) {
        // Without an output tensor the token table doubles as the head.
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }

    // Runs over n_layer_all, so NextN blocks are created along with the decoder layers and no
    // stage range is consulted.
    for (int il = 0; il < int(hparams.n_layer_all); ++il) {
        const bool    nextn = il >= int(hparams.n_layer());
        const int     fl    = nextn ? g : f;
        rodiv_layer & l     = layers[size_t(il)];
        l.attn_norm         = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, fl);
        l.attn_post_norm    = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, fl);
        // The kind is looked up for NextN blocks too, so one that the file lists as recurrent gets
        // delta-net tensors.
        if (hparams.is_recr(uint32_t(il))) {
            const int opt = fl | TENSOR_NOT_REQUIRED;
            // The fused matrix is as wide as the two flat ones together: with key_dim 2048 and
            // value_dim 4096 it has 12288 outputs, against 8192 for wqkv and 4096 for wq_gate.
            l.ssm_in  = create_tensor(tn(LLM_TENSOR_SSM_IN, "weight", il), { n_embd, 2 * (key_dim + value_dim) }, opt);
            l.wqkv    = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, 2 * key_dim + value_dim }, opt);
            l.wq_gate = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", il), { n_embd, value_dim }, opt);
            // Either layout is enough, but half of the flat one is not: wqkv without wq_gate still
            // fails when ssm_in is absent. Layers whose flags mark their tensors as not required
            // or skipped are let through.
            if (!l.ssm_in && !(l.wqkv && l.wq_gate) && !(fl & (TENSOR_NOT_REQUIRED | TENSOR_SKIP))) {
                throw std::runtime_error(
                    format("qwen3next: delta-net layer %d needs ssm_in, or attn_qkv and attn_gate", il));
            }
            // Covers the q, k and v channels only; the gate's value_dim outputs are not convolved.
            l.ssm_conv1d = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "weight", il),
                                         { hparams.ssm_d_conv, 2 * key_dim + value_dim }, fl);
            l.ssm_dt_b = create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", il), { num_v_heads }, fl);
            l.ssm_a    = create_tensor(tn(LLM_TENSOR_SSM_A, nullptr, il), { num_v_heads }, fl);
            // Beta and alpha inputs in one matrix, two per value head. Unlike the projections
            // above, it has no alternative layout and is requested under the layer's plain flags.
            l.ssm_ba   = create_tensor(tn(LLM_TENSOR_SSM_BA, "weight", il), { n_embd, 2 * num_v_heads }, fl);
            l.ssm_norm = create_tensor(tn(LLM_TENSOR_SSM_NORM, "weight", il), { int64_t(hparams.ssm_d_state) }, fl);
            l.ssm_out  = create_tensor(tn(LLM_TENSOR_SSM_OUT, "weight", il), { value_dim, n_embd }, fl);
        } else {
            // The query width is doubled to carry the output gate, while wo takes the plain hd x
            // n_head.
            create_tensor_qkv(l, il, n_embd, 2 * hd * n_head, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), fl);
            l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { hd * n_head, n_embd }, fl);
            l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { hd }, fl);
            l.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { hd }, fl);
        }

        // The dense width is read per layer, but the expert width comes from layer 0 and is
        // therefore the same in all layers.
        const int64_t n_ff = hparams.n_ff(uint32_t(il));
        int64_t       n_ff_exp = hparams.n_ff_exp(0);
        if (n_ff_exp == 0) {
            if (hparams.n_expert_used(0) == 0) {
                throw std::runtime_error("qwen3next: expert_used_count must be greater than 0 when the file gives "
                                         "no expert_feed_forward_length");
            }
            // Shares the dense width among the experts a token uses, so 5120 with 10 used gives
            // 512. The check above rules out a division by 0.
            n_ff_exp = int64_t(hparams.n_ff(0)) / int64_t(hparams.n_expert_used(0));
        }
        // With no width of its own the shared expert takes this layer's full dense width,
        // undivided.
        const int64_t n_ff_shexp = hparams.n_ff_shexp != 0 ? int64_t(hparams.n_ff_shexp) : n_ff;
        l.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, fl);
        l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_exp, n_embd, n_expert }, fl);
        create_tensor_gate_up_exps(l, il, n_embd, n_ff_exp, n_expert, fl);
        // One weight per embedding channel, giving a single gate value per token for the shared
        // expert.
        l.ffn_gate_inp_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", il), { n_embd }, fl);
        l.ffn_gate_shexp     = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, n_ff_shexp }, fl);
        l.ffn_up_shexp       = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, n_ff_shexp }, fl);
        l.ffn_down_shexp     = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { n_ff_shexp, n_embd }, fl);

        if (nextn) {
            // Maps two joined rows of n_embd to one; this projection and the two norms after it
            // follow the block's flags, while the three tensors that come next may be absent.
            l.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", il), { 2 * n_embd, n_embd }, fl);
            l.nextn_enorm   = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", il), { n_embd }, fl);
            l.nextn_hnorm   = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", il), { n_embd }, fl);
            l.nextn_embed_tokens = create_tensor(tn(LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", il), { n_embd, n_vocab },
                                                 fl | TENSOR_NOT_REQUIRED);
            l.nextn_shared_head_head = create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", il),
                                                     { n_embd, n_vocab }, fl | TENSOR_NOT_REQUIRED);
            l.nextn_shared_head_norm = create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il), { n_embd },
                                                     fl | TENSOR_NOT_REQUIRED);
        }
    }
}

// Graph type 3 gets the draft graph, other types the decoder graph. The second true is what sets
// these calls apart from those of Qwen3.5-MoE, which pass the expert flag alone. The caller owns
// the returned graph.
llm_graph_context * rodiv_model_qwen3next::build_arch_graph(const llm_graph_params & params) const {
    if (params.gtype == llm_graph_type(3)) {
        return std::make_unique<rodiv_qwen35_graph_mtp>(params, true, true).release();
    }
    return std::make_unique<rodiv_qwen35_graph>(params, true, true).release();
}
