// The kit's rows of the LFM decoders and Jamba. "lfm2": four layers,
// short convolutions (width 3) at 0 and 2 and attention with normed
// queries and keys at 1 and 3, every attention layer a window layer of 4;
// "lfm2moe": the same layers, a dense lead layer, then four experts (two
// used) under sigmoid gating with a selection bias; "lfm3": the same
// layers with per-head output gates and post norms, layer 1 a window layer
// (its own rotation base) and layer 3 a full one with frequency factors;
// "jamba": eight layers, attention at 4 and Mamba-1 elsewhere (dt, B and C
// normed), experts (softmax, weights as chosen) on the odd layers;
// "lfm3-noncausal": the lfm3 row's file without causal attention (no
// memory: its window layer stays causal, its full layer sees every row of
// the call, its convolutions start from zeros at the call's first row). The
// LFM2 decision model (tiny_lfm2_decision_row) is outside the names: a
// convolution and an attention layer, then two decision layers.
#include "tiny_model.h"

namespace gguf_test_files {

namespace {

// One list serves both the membership test and the name query, so a name added here also needs its
// branch in tiny_lfm_row; without one it gets just the shared four-layer settings.
const std::vector<std::string> k_lfm_rows = { "lfm2", "lfm2moe", "lfm3", "jamba", "lfm3-noncausal" };

// An index past the end of recurrent_layers counts as an attention layer, so a list that is too
// short turns the last layers into attention without an error. il must not be negative.
bool recurrent(const TinyModel & m, int il) {
    return size_t(il) < m.recurrent_layers.size() && m.recurrent_layers[size_t(il)] != 0;
}

// Index of the first decision layer, as these close the stack: 4 layers with 2 decision layers
// give 2. With n_decision 0 it equals n_layer, which no layer index reaches.
int decision_from(const TinyModel & m) { return m.n_layer - m.n_decision; }

}  // namespace

bool tiny_is_lfm_row(const std::string & arch) {
    for (const auto & r : k_lfm_rows) {
        if (r == arch) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string> & tiny_lfm_row_names() { return k_lfm_rows; }

// Sets only the fields in which a row departs from what m already holds, and expects m.arch to
// carry the row's name on entry.
void tiny_lfm_row(TinyModel & m) {
    // The alias has to go first: the branches below, the tensor choices and the key prefix all
    // compare or use "lfm3". Afterwards only m.causal tells the two rows apart.
    if (m.arch == "lfm3-noncausal") {
        m.arch   = "lfm3";
        m.causal = false;
    }
    // Shared shape of the LFM rows; jamba replaces all three values further down.
    m.n_layer          = 4;
    m.recurrent_layers = { 1, 0, 1, 0 };
    m.ssm_kernel       = 3;
    if (m.arch == "lfm2") {
        m.n_swa = 4;
    } else if (m.arch == "lfm2moe") {
        m.n_dense_lead  = 1;
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_exp      = 32;
        m.gating_func   = 2;
    } else if (m.arch == "lfm3") {
        m.n_swa         = 4;
        // One entry per layer, written to the file by tiny_lfm_kv. The convolution layers 0 and 2
        // hold 0 like the full layer 3.
        m.swa_pattern   = { 0, 1, 0, 0 };
        m.rope_base_swa = 1000.0f;
    } else if (m.arch == "jamba") {
        m.n_layer          = 8;
        // Needs eight entries to match n_layer, since recurrent() reads missing ones as attention.
        // n_ff_exp is not set here because jamba's experts are sized by n_ff.
        m.recurrent_layers = { 1, 1, 1, 1, 0, 1, 1, 1 };
        m.ssm_kernel       = 4;
        m.mamba_state      = 16;
        m.mamba_dt_rank    = 8;
        m.n_expert         = 4;
        m.n_expert_used    = 2;
    }
}

TinyModel tiny_lfm2_decision_row() {
    TinyModel m        = tiny_arch_row("lfm2");
    m.n_swa            = 0;
    // Layer 2 is a convolution in the plain lfm2 row and must be cleared here: tiny_lfm_kv tests
    // recurrent() before the decision range and would otherwise write 0 key/value heads for it.
    m.recurrent_layers = { 1, 0, 0, 0 };
    m.n_decision       = 2;
    // Matches the fixed 3 rows of token_types.weight in tiny_lfm_tensors; change both together.
    m.token_types      = 3;
    m.with_output      = false;
    return m;
}

std::vector<TensorSpec> tiny_lfm_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, V = m.vocab_size(), F = m.n_ff, hd = m.head_dim();
    const int64_t H = m.n_head, Hkv = m.n_head_kv;
    TinyTensorSet ts(m);
    // For tensors that stay f32 whatever the model's type and need their own scale and offset. It
    // appends to ts.out directly, so it has to ask omitted() itself.
    auto          f32 = [&](const std::string & name, std::vector<int64_t> ne, float scale, float offset) {
        if (!ts.omitted(name)) {
            ts.out.push_back(tiny_tensor(name, DADE_TYPE_F32, std::move(ne), scale, offset));
        }
    };
    const bool jamba = m.arch == "jamba", lfm3 = m.arch == "lfm3";
    ts.mat("token_embd.weight", { E, V });
    // Base values lie in [-1, 1], so scale 0.5 and offset 1 keep norm weights in [0.5, 1.5], away
    // from zero. The same pair is used for the other norm weights.
    ts.vec(jamba || lfm3 ? "output_norm.weight" : "token_embd_norm.weight", E, 0.5f, 1.0f);
    if (m.with_output) {
        ts.mat("output.weight", { E, V });
    }
    if (m.n_decision > 0) {
        ts.mat("token_types.weight", { E, 3 });
        ts.vec("cls.norm.weight", E, 0.5f, 1.0f);
        ts.vec("cls.norm.bias", E, 0.2f);
        ts.mat("cls.weight", { E, E });
        ts.vec("cls.bias", E, 0.2f);
        ts.mat("cls.output.weight", { E, 1 }, DADE_TYPE_F32);
        ts.vec("cls.output.bias", 1, 0.2f);
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        // Tested before anything else in the loop, because a decision layer shares no block layout
        // with the decoder layers: biased norms, one fused query/key/value matrix and an ungated
        // feed-forward.
        if (m.n_decision > 0 && il >= decision_from(m)) {
            ts.vec(blk + "attn_norm.weight", E, 0.5f, 1.0f);
            ts.vec(blk + "attn_norm.bias", E, 0.2f);
            ts.mat(blk + "attn_qkv.weight", { E, 3 * E });
            ts.vec(blk + "attn_qkv.bias", 3 * E, 0.2f);
            ts.mat(blk + "attn_output.weight", { E, E });
            ts.vec(blk + "attn_output.bias", E, 0.2f);
            ts.vec(blk + "ffn_norm.weight", E, 0.5f, 1.0f);
            ts.vec(blk + "ffn_norm.bias", E, 0.2f);
            ts.mat(blk + "ffn_up.weight", { E, F });
            ts.vec(blk + "ffn_up.bias", F, 0.2f);
            ts.mat(blk + "ffn_down.weight", { F, E });
            ts.vec(blk + "ffn_down.bias", E, 0.2f);
            continue;
        }
        ts.vec(blk + "attn_norm.weight", E, 0.5f, 1.0f);
        ts.vec(blk + "ffn_norm.weight", E, 0.5f, 1.0f);
        if (jamba) {
            const int64_t I = 2 * E, S = m.mamba_state, R = m.mamba_dt_rank;
            if (recurrent(m, il)) {
                ts.mat(blk + "ssm_in.weight", { E, 2 * I });
                f32(blk + "ssm_conv1d.weight", { m.ssm_kernel, I }, 0.5f, 0.0f);
                ts.vec(blk + "ssm_conv1d.bias", I, 0.2f);
                // One projection yields dt, B and C together: 8 + 2 * 16 = 40 outputs per token.
                ts.mat(blk + "ssm_x.weight", { I, R + 2 * S });
                ts.vec(blk + "ssm_dt_norm.weight", R, 0.5f, 1.0f);
                ts.mat(blk + "ssm_dt.weight", { R, I }, DADE_TYPE_F32);
                ts.vec(blk + "ssm_dt.bias", I, 0.5f);
                ts.vec(blk + "ssm_b_norm.weight", S, 0.5f, 1.0f);
                ts.vec(blk + "ssm_c_norm.weight", S, 0.5f, 1.0f);
                // Offset -1 with scale 0.5 gives values in [-1.5, -0.5]; staying negative makes
                // the state decay instead of grow.
                f32(blk + "ssm_a", { S, I }, 0.5f, -1.0f);
                ts.vec(blk + "ssm_d", I);
                ts.mat(blk + "ssm_out.weight", { I, E });
            } else {
                ts.mat(blk + "attn_q.weight", { E, E });
                ts.mat(blk + "attn_k.weight", { E, hd * Hkv });
                ts.mat(blk + "attn_v.weight", { E, hd * Hkv });
                ts.mat(blk + "attn_output.weight", { E, E });
            }
            // Independent of the mixer kind: layers 1, 3, 5 and 7 get experts, while the attention
            // layer 4 is even and so dense.
            if (il % 2 == 1) {
                const int64_t X = m.n_expert;
                ts.mat(blk + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
                ts.mat(blk + "ffn_gate_exps.weight", { E, F, X });
                ts.mat(blk + "ffn_down_exps.weight", { F, E, X });
                ts.mat(blk + "ffn_up_exps.weight", { E, F, X });
            } else {
                ts.mat(blk + "ffn_gate.weight", { E, F });
                ts.mat(blk + "ffn_down.weight", { F, E });
                ts.mat(blk + "ffn_up.weight", { E, F });
            }
            continue;
        }
        if (lfm3) {
            ts.vec(blk + "post_attention_norm.weight", E, 0.5f, 1.0f);
            ts.vec(blk + "post_ffw_norm.weight", E, 0.5f, 1.0f);
        }
        // Without experts every layer is dense (lfm2, lfm3); in lfm2moe layer 0 is dense and
        // layers 1 to 3 take the experts.
        if (il < m.n_dense_lead || m.n_expert == 0) {
            ts.mat(blk + "ffn_gate.weight", { E, F });
            ts.mat(blk + "ffn_up.weight", { E, F });
            ts.mat(blk + "ffn_down.weight", { F, E });
        } else {
            const int64_t X = m.n_expert, Fe = m.n_ff_exp;
            ts.mat(blk + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            ts.mat(blk + "ffn_gate_exps.weight", { E, Fe, X });
            ts.mat(blk + "ffn_up_exps.weight", { E, Fe, X });
            ts.mat(blk + "ffn_down_exps.weight", { Fe, E, X });
            ts.vec(blk + "exp_probs_b.bias", X, 0.5f);
        }
        // The feed-forward tensors are already added, as both layer kinds have them; a convolution
        // layer ends here and gets no attention tensors.
        if (recurrent(m, il)) {
            // One kernel of ssm_kernel taps per channel, so the channels are not mixed here but by
            // the two projections.
            f32(blk + "shortconv.conv.weight", { m.ssm_kernel, E }, 0.5f, 0.0f);
            ts.mat(blk + "shortconv.in_proj.weight", { E, 3 * E });
            ts.mat(blk + "shortconv.out_proj.weight", { E, E });
            continue;
        }
        // As wide as one head, so all heads of the layer share the same norm weights.
        ts.vec(blk + "attn_q_norm.weight", hd, 0.5f, 1.0f);
        ts.vec(blk + "attn_k_norm.weight", hd, 0.5f, 1.0f);
        ts.mat(blk + "attn_q.weight", { E, hd * H });
        ts.mat(blk + "attn_k.weight", { E, hd * Hkv });
        ts.mat(blk + "attn_v.weight", { E, hd * Hkv });
        ts.mat(blk + "attn_output.weight", { hd * H, E });
        if (lfm3) {
            ts.mat(blk + "attn_gate.weight", { E, H }, DADE_TYPE_F32);
        }
    }
    if (lfm3) {
        // (factors in [1, 2]: the full layer turns more slowly)
        ts.vec("rope_freqs.weight", hd / 2, 0.5f, 1.5f);
    }
    // Appended last and without the omit test.
    ts.out.insert(ts.out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return ts.out;
}

void tiny_lfm_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    std::vector<int32_t> kv;
    for (int il = 0; il < m.n_layer; ++il) {
        const bool dec = m.n_decision > 0 && il >= decision_from(m);
        // A count of 0 marks a recurrent layer. Decision layers get the full n_head because their
        // fused matrix has keys and values as wide as the queries. The decision row thus writes 0,
        // n_head_kv, n_head, n_head.
        kv.push_back(recurrent(m, il) ? 0 : dec ? m.n_head : m.n_head_kv);
    }
    b.set_arr_i32(a + ".attention.head_count_kv", kv);
    // With this key gone, the zeros in head_count_kv are what tells the layer kinds apart.
    gguf_remove_key(b.kv(), (a + ".attention.recurrent_layers").c_str());
    if (a == "jamba") {
        b.set_u32(a + ".ssm.conv_kernel", uint32_t(m.ssm_kernel));
        b.set_u32(a + ".ssm.inner_size", uint32_t(2 * m.n_embd));
        b.set_u32(a + ".ssm.state_size", uint32_t(m.mamba_state));
        b.set_u32(a + ".ssm.time_step_rank", uint32_t(m.mamba_dt_rank));
        return;
    }
    // Holds the kernel width itself, 3, and not the two past inputs such a kernel reaches back to.
    b.set_u32(a + ".shortconv.l_cache", uint32_t(m.ssm_kernel));
    if (a == "lfm2moe") {
        b.set_u32(a + ".leading_dense_block_count", uint32_t(m.n_dense_lead));
        b.set_u32(a + ".expert_gating_func", uint32_t(m.gating_func));
    }
    if (a == "lfm3") {
        b.set_arr_i32(a + ".attention.sliding_window_pattern", m.swa_pattern);
    }
    if (m.n_decision > 0) {
        b.set_u32(a + ".decision.block_count", uint32_t(m.n_decision));
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
        b.set_bool(a + ".attention.causal", false);
    }
}

}  // namespace gguf_test_files
