// Qwen3.5: gated delta-net layers over the recurrent part of the hybrid
// memory and gated attention layers over its KV cache, staged by layer
// range. A delta-net layer projects each token to the convolution's q | k | v
// channels and the output gate z, convolves them with the columns carried
// from the sequence's last micro-batch, L2-norms q and k per head and runs
// the gated delta rule (value head j reading key head j mod key heads); its
// output passes a gated RMS norm (times silu(z)) into the output projection.
#include "models/qwen35.h"

#include "models/qwen35-graph.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

// Reads the hyperparameters of the dense and the expert Qwen3.5 form, creates their tensors and
// picks the graph to run. Both forms share one path: qwen35_keys checks the recurrent widths and
// ends by marking each layer as delta-net or attention, and qwen35_tensors later shapes each layer
// from those widths and marks, so the hyperparameters must be loaded first. The moe flag switches
// the feed-forward block and the accepted projection layouts. Optional tensors that are absent
// leave null pointers, which later branches test to choose a fallback. An unrecognised size yields
// type 0 and does not stop the load.
llm_type rodiv_qwen35_type(uint32_t n_layer, uint32_t n_embd) {
    const char * name = nullptr;
    switch (n_layer) {
        case 24: name = n_embd == 1024 ? "0.8B" : "2B"; break;
        case 32: name = n_embd == 2560 ? "4B" : "9B"; break;
        case 64: name = "27B"; break;
        default: break;
    }
    return name ? llm_type_by_name(name) : 0;
}

// Fills recurrent_layer_arr, which is_recr is later asked about when tensors are created. The
// explicit per-layer key is tried first as an optional read; when it is found the interval is not
// looked at, so an interval of 0 goes unnoticed in such a file.
void rodiv_qwen35_layer_kinds(rodiv_model_loader & ml, rodiv_hparams & hp, const char * arch) {
    const uint32_t n_all = hp.n_layer_all;
    if (ml.get_key_or_arr(LLM_KV_ATTENTION_RECURRENT_LAYERS, hp.recurrent_layer_arr, n_all, false)) {
        return;
    }
    // The preset of 4 survives when the key is absent, because the read below is optional too.
    uint32_t every = 4;
    ml.get_key(LLM_KV_FULL_ATTENTION_INTERVAL, every, false);
    // Must come before the loop, which takes a remainder by this value.
    if (every == 0) {
        throw std::runtime_error(std::string(arch) + ": full_attention_interval must be greater than 0");
    }
    for (uint32_t il = 0; il < n_all; ++il) {
        // With an interval of 4, layers 0, 1 and 2 are delta-net and layer 3 is attention, then 4
        // to 6 and 7 likewise. An interval of 1 makes every decoder layer attention. Entries from
        // n_layer() on are set false, so NextN blocks count as attention.
        hp.recurrent_layer_arr[il] = il < hp.n_layer() && (il + 1) % every != 0;
    }
}

void rodiv_model_qwen35::load_arch_hparams(rodiv_model_loader & ml) {
    qwen35_keys(ml, "qwen35");
    type = rodiv_qwen35_type(hparams.n_layer(), hparams.n_embd);
}

// The state size serves as the width of one head, the time step rank as the number of value heads
// and the group count as the number of key heads; qwen35_tensors derives its shapes from these
// three.
void rodiv_model_qwen35::qwen35_keys(rodiv_model_loader & ml, const char * a) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, 4, true);
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
    ml.get_key(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
    ml.get_key(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
    ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
    ml.get_key(LLM_KV_SSM_GROUP_COUNT, hparams.ssm_n_group);
    // the state rows hold head_v_dim x head_v_dim per value head only when
    // the value heads are as wide as the key heads
    if (hparams.ssm_dt_rank == 0 || hparams.ssm_d_inner != hparams.ssm_d_state * hparams.ssm_dt_rank) {
        // For example, a state size of 128 with 32 value heads needs an inner size of 4096. A rank
        // of 0 is tested separately, since an inner size of 0 would otherwise satisfy the
        // equation.
        throw std::runtime_error(format("%s: ssm.inner_size (%u) must equal ssm.state_size (%u) x "
                                        "ssm.time_step_rank (%u)",
                                        a, hparams.ssm_d_inner, hparams.ssm_d_state, hparams.ssm_dt_rank));
    }
    // Without key heads key_dim would be 0 and a value head would have no key head to read. The
    // value heads need not be a multiple of the key heads here, as the pairing is by remainder.
    if (hparams.ssm_n_group == 0) {
        throw std::runtime_error(std::string(a) + ": ssm.group_count must be greater than 0");
    }
    rodiv_qwen35_layer_kinds(ml, hparams, a);
}

void rodiv_model_qwen35::load_arch_tensors(rodiv_model_loader & ml) { qwen35_tensors(ml, false); }

void rodiv_model_qwen35::qwen35_tensors(rodiv_model_loader & ml, bool moe) {
    const int64_t n_embd      = hparams.n_embd;
    const int64_t n_vocab     = vocab.n_tokens();
    const int64_t hd          = hparams.n_embd_head_k;
    // Layer 0's head count and feed-forward width stand for all layers created below.
    const int64_t n_head      = hparams.n_head(0);
    const int64_t n_ff        = hparams.n_ff(0);
    const int64_t head_k_dim  = hparams.ssm_d_state;
    const int64_t key_dim     = head_k_dim * hparams.ssm_n_group;
    // The cast widens the first factor so that the product is formed in 64 bits.
    const int64_t value_dim   = int64_t(hparams.ssm_d_state) * hparams.ssm_dt_rank;
    // q and k take key_dim channels each and v takes value_dim. With heads of 128, 16 key heads
    // and 32 value heads that is 2 x 2048 + 4096 = 8192.
    const int64_t conv_dim    = value_dim + 2 * key_dim;
    const int64_t num_v_heads = hparams.ssm_dt_rank;
    const int     n_main      = int(hparams.n_layer());

    // One 64-bit result carries two sets of creation flags: the low half goes to the decoder
    // layers (f), the high half to the NextN blocks (g).
    const uint64_t flags   = nextn_flags(ml, LLM_TENSOR_ATTN_NORM);
    const int      f       = int(uint32_t(flags));
    const int      g       = int(uint32_t(flags >> 32));
    const auto [start, end] = rodiv_stage_range(params.layer_start, params.layer_end, n_main);
    const bool first = params.is_first_stage, last = params.is_last_stage;
    // True when this one stage covers all decoder layers and is both first and last; a negative
    // layer_start counts as starting at 0. The NextN blocks are created under this condition
    // alone.
    const bool whole = params.layer_start < 1 && first && last && end >= n_main;

    if (first) {
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    }
    if (last) {
        if (!first) {
            // Optional here, whereas a first stage must have the table. A stage that is both first
            // and last already created it above and does not ask twice.
            tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
        }
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
        if (!moe) {
            // The width has to be read before n_embd_out may be cleared below.
            const int64_t n_out = hparams.n_embd_out_v();
            cls_out   = create_tensor(tn(LLM_TENSOR_CLS_OUTPUT, "weight"), { n_embd, n_out }, TENSOR_NOT_REQUIRED);
            cls_out_b = create_tensor(tn(LLM_TENSOR_CLS_OUTPUT, "bias"), { n_out }, TENSOR_NOT_REQUIRED);
        }
        if (!output) {
            // Tied head: when there is no output tensor, the token table's weight is used again as
            // the output matrix, and the flag marks this as a second use of the same tensor name.
            output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
        }
    }
    // The rows handed out are the projection's only where the stage holds
    // it; a stage before the last, the expert form and a file that declares
    // the width without the tensor hand out the hidden rows.
    if (!cls_out) {
        hparams.n_embd_out = 0;
    }

    // the gated attention layer of a decoder layer or a NextN block
    auto attention = [&](rodiv_layer & l, int il, int fl) {
        // The query projection is twice as wide as the heads need, to make room for the output
        // gate. With 8 heads of 256 it yields 4096 values per token, while the output projection
        // below takes 2048.
        create_tensor_qkv(l, il, n_embd, 2 * hd * n_head, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), fl);
        l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { hd * n_head, n_embd }, fl);
        // The q and k norms are one head wide, so the heads of a layer share the same weights.
        l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { hd }, fl);
        l.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { hd }, fl);
    };
    // the expert width: the file's, or the dense width shared among the
    // experts a token uses
    int64_t n_ff_exp = 0, n_ff_shexp = 0;
    if (moe) {
        n_ff_exp = hparams.n_ff_exp(0);
        if (n_ff_exp == 0) {
            if (hparams.n_expert_used(0) == 0) {
                throw std::runtime_error("qwen35moe: expert_used_count must be greater than 0 when the file gives "
                                         "no expert_feed_forward_length");
            }
            // The guard above keeps this from dividing by 0. A dense width of 8192 with 8 experts
            // used gives 1024; a remainder would be dropped.
            n_ff_exp = n_ff / int64_t(hparams.n_expert_used(0));
        }
        // The shared expert falls back to the full dense width, not to the divided one.
        n_ff_shexp = hparams.n_ff_shexp != 0 ? int64_t(hparams.n_ff_shexp) : n_ff;
    }
    const int64_t n_expert = hparams.n_expert;
    // Creates either the expert block or the dense one, never both; the early return separates
    // them. Each expert role is a single three-dimensional tensor whose last dimension counts the
    // experts.
    auto ffn = [&](rodiv_layer & l, int il, int fl) {
        if (moe) {
            l.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, fl);
            l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_exp, n_embd, n_expert },
                                            fl);
            create_tensor_gate_up_exps(l, il, n_embd, n_ff_exp, n_expert, fl);
            // A plain vector of n_embd, so the shared expert's gate comes to one number per token.
            l.ffn_gate_inp_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", il), { n_embd }, fl);
            l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, n_ff_shexp }, fl);
            l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, n_ff_shexp }, fl);
            l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { n_ff_shexp, n_embd }, fl);
            return;
        }
        l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, fl);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, fl);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, fl);
    };

    for (int il = start; il < end; ++il) {
        // Layers are addressed by their number in the whole model, not relative to the stage's
        // start, so layers outside the range keep their entries without tensors from this loop.
        rodiv_layer & l         = layers[size_t(il)];
        l.attn_norm             = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, f);
        l.attn_post_norm        = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, f);
        if (hparams.is_recr(uint32_t(il))) {
            // The fused layouts are tried as optional first, and the separate tensors are
            // requested only when the fused one is not there.
            const int fused = f | TENSOR_NOT_REQUIRED | TENSOR_SKIP_WITHOUT_FILES;
            if (!moe) {
                // Holds q, k, v and the gate z in one matrix: with key_dim 2048 and value_dim 4096
                // that is 2 x 6144 = 12288 outputs, the 8192 convolution channels plus 4096 for z.
                l.wqkv_gate = create_tensor(tn(LLM_TENSOR_ATTN_QKV_GATE, "weight", il),
                                            { n_embd, 2 * (key_dim + value_dim) }, fused);
            }
            if (moe) {
                // the expert form has only the separate projections, which
                // its delta-net layers cannot do without
                l.wqkv    = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, conv_dim }, TENSOR_NOT_REQUIRED);
                l.wq_gate = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", il), { n_embd, value_dim },
                                          TENSOR_NOT_REQUIRED);
                // Both tensors were requested as optional, so their absence is reported here with
                // the layer number. When f itself marks tensors as not required, the gap is
                // accepted.
                if ((!l.wqkv || !l.wq_gate) && !(f & TENSOR_NOT_REQUIRED)) {
                    throw std::runtime_error(format("qwen35moe: delta-net layer %d needs attn_qkv and attn_gate", il));
                }
            } else if (!l.wqkv_gate) {
                l.wqkv    = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, conv_dim }, f);
                l.wq_gate = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", il), { n_embd, value_dim }, f);
            }
            // One kernel of ssm_d_conv weights for each of the q, k and v channels; the gate z has
            // no kernel.
            l.ssm_conv1d = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "weight", il), { hparams.ssm_d_conv, conv_dim }, f);
            l.ssm_dt_b   = create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", il), { num_v_heads }, f);
            l.ssm_a      = create_tensor(tn(LLM_TENSOR_SSM_A, nullptr, il), { num_v_heads }, f);
            if (!moe) {
                // Two outputs per value head, one beta and one alpha. The expert form never asks
                // for this tensor and so goes on to the separate pair below.
                l.ssm_beta_alpha = create_tensor(tn(LLM_TENSOR_SSM_BETA_ALPHA, "weight", il),
                                                 { n_embd, 2 * num_v_heads }, fused);
            }
            if (!l.ssm_beta_alpha) {
                l.ssm_beta  = create_tensor(tn(LLM_TENSOR_SSM_BETA, "weight", il), { n_embd, num_v_heads }, f);
                l.ssm_alpha = create_tensor(tn(LLM_TENSOR_SSM_ALPHA, "weight", il), { n_embd, num_v_heads }, f);
            }
            // Sized to one head and shared by the value heads, which works because qwen35_keys
            // made them as wide as the key heads.
            l.ssm_norm = create_tensor(tn(LLM_TENSOR_SSM_NORM, "weight", il), { head_k_dim }, f);
            l.ssm_out  = create_tensor(tn(LLM_TENSOR_SSM_OUT, "weight", il), { value_dim, n_embd }, f);
        } else {
            attention(l, il, f);
        }
        ffn(l, il, f);
    }

    if (whole && n_main < int(hparams.n_layer_all)) {
        // NextN blocks sit after the decoder layers in the same array and go through the same
        // attention and feed-forward helpers, but with their own flags g.
        for (int il = n_main; il < int(hparams.n_layer_all); ++il) {
            rodiv_layer & l    = layers[size_t(il)];
            l.attn_norm        = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, g);
            l.attn_post_norm   = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, g);
            attention(l, il, g);
            ffn(l, il, g);
            // Takes two rows of n_embd joined end to end and brings them back to n_embd.
            l.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", il), { 2 * n_embd, n_embd }, g);
            l.nextn_enorm   = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", il), { n_embd }, g);
            l.nextn_hnorm   = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", il), { n_embd }, g);
            // This table and the two shared-head tensors may be absent, in which case their fields
            // stay null.
            l.nextn_embed_tokens = create_tensor(tn(LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", il), { n_embd, n_vocab },
                                                 g | TENSOR_NOT_REQUIRED);
            l.nextn_shared_head_head = create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", il),
                                                     { n_embd, n_vocab }, g | TENSOR_NOT_REQUIRED);
            l.nextn_shared_head_norm = create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il), { n_embd },
                                                     g | TENSOR_NOT_REQUIRED);
        }
    }
}

// Graph type 3 selects the draft graph, any other type the decoder. The pointer is released from
// its owner on return, so the caller must delete the graph.
llm_graph_context * rodiv_model_qwen35::build_arch_graph(const llm_graph_params & params) const {
    if (params.gtype == llm_graph_type(3)) {
        return std::make_unique<rodiv_qwen35_graph_mtp>(params, false).release();
    }
    return std::make_unique<rodiv_qwen35_graph>(params, false).release();
}

// Goes by layer count alone; a count not listed gives type 0.
llm_type rodiv_qwen35moe_type(uint32_t n_layer) {
    const char * name = n_layer == 40 ? "35B.A3B" : n_layer == 48 ? "122B.A10B" : n_layer == 60 ? "397B.A17B" : nullptr;
    return name ? llm_type_by_name(name) : 0;
}

// Both expert widths are optional keys. A width of 0 makes qwen35_tensors derive it from the dense
// width instead, so these must be set before the tensors are created.
void rodiv_model_qwen35moe::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
    qwen35_keys(ml, "qwen35moe");
    type = rodiv_qwen35moe_type(hparams.n_layer());
}

void rodiv_model_qwen35moe::load_arch_tensors(rodiv_model_loader & ml) { qwen35_tensors(ml, true); }

llm_graph_context * rodiv_model_qwen35moe::build_arch_graph(const llm_graph_params & params) const {
    if (params.gtype == llm_graph_type(3)) {
        return std::make_unique<rodiv_qwen35_graph_mtp>(params, true).release();
    }
    return std::make_unique<rodiv_qwen35_graph>(params, true).release();
}
