// The kit's row of GLM-5-next ("glm5-next"): four layers over four
// hyper-connection streams, KDA layers at 0 and 2 (no key/value heads,
// three short convolutions of 4 taps, 4 heads of 32) and DSA layers at 1
// and 3 (latent attention of 32 values without rotation, the pooled-key
// indexer of 4 heads of 16 over pools of 4 cells, top-k 8 with the tail);
// layer 3 is a shared indexer layer that reuses layer 1's pick. Layer 0 is
// dense, the others hold 4 experts (2 used) and a shared expert; a NextN
// block follows.
#include "tiny_model.h"

#include <string.h>

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_glm5_rows = { "glm5-next" };

// Both the tensor shapes and the metadata keys below read these constants, so changing a width
// here changes both together. Several share the value 32, which means a shape built from the wrong
// one of them would still have the right size.
constexpr int k_glm5_conv = 4, k_glm5_kda_head = 32, k_glm5_lora_kv = 32, k_dk = 32, k_dv = 32;

// Decides which layers get the KDA tensors and a key/value head count of 0. The bound on n_layer
// keeps a NextN block an attention layer even if recurrent_layers has an entry for it, and an
// index past the end of that list also gives false.
bool kda_layer(const TinyModel & m, int il) {
    return il < m.n_layer && size_t(il) < m.recurrent_layers.size() && m.recurrent_layers[size_t(il)] != 0;
}

}  // namespace

// Compares with a literal, not with k_glm5_rows, so a second row name has to be added in both
// places.
bool tiny_is_glm5_row(const std::string & arch) { return arch == "glm5-next"; }

const std::vector<std::string> & tiny_glm5_row_names() { return k_glm5_rows; }

// Sets just the fields in which this row departs from what the caller passed; n_embd and n_ff, for
// example, keep their values. The tensor and key functions read m again, so a field changed after
// this call reaches both.
void tiny_glm5_row(TinyModel & m) {
    m.n_layer           = 4;
    m.n_head            = 4;
    m.n_head_kv         = 1;
    m.n_embd_head       = k_dk;
    m.n_rot             = 0;
    m.n_lora_q          = 32;
    m.n_expert          = 4;
    m.n_expert_used     = 2;
    m.n_ff_exp          = 32;
    m.n_expert_shared   = 1;
    m.n_dense_lead      = 1;
    m.n_hc              = 4;
    m.hc_eps            = 1e-3f;
    m.n_nextn           = 1;
    m.recurrent_layers  = { 1, 0, 1, 0 };
    m.indexer_n_head    = 4;
    m.indexer_head_size = 16;
    m.indexer_top_k     = 8;
    m.indexer_kpool     = 4;
    m.kpool_tail        = true;
    m.indexer_types     = { 1, 1, 1, 0 };
    // Five entries: one for each of the four layers and a last one for the NextN block.
    m.swiglu_clamps     = { 0.0f, 0.6f, 0.0f, 0.9f, 0.0f };
    m.weight_scale      = 0.5f;
}

// Builds the tensor list from m. With the row's values mix is 4 * (4 + 2) = 24, A is 4 * 32 = 128
// and Fs is 32 * 1 = 32.
std::vector<TensorSpec> tiny_glm5_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, H = m.n_head, V = m.vocab_size(), X = m.n_expert, F = m.n_ff;
    const int64_t hc = m.n_hc, mix = hc * (hc + 2), ql = m.n_lora_q, dh = k_glm5_kda_head, A = H * dh;
    const int64_t d_conv = m.ssm_kernel > 0 ? m.ssm_kernel : k_glm5_conv;
    const int64_t Fe = m.n_ff_exp, Fs = Fe * m.n_expert_shared, dI = m.indexer_head_size, hI = m.indexer_n_head;
    const int64_t P = m.indexer_kpool;
    std::vector<TensorSpec> out;
    auto omitted = [&](const std::string & name) {
        // a name of the omit list, whole or after "blk.N."
        const size_t      dot   = name.find('.', name.find('.') + 1);
        // "blk.1.indexer.k_norm" gives "indexer.k_norm": the cut is at the second dot, so later
        // dots stay in the local name.
        const std::string local = name.rfind("blk.", 0) == 0 && dot != std::string::npos ? name.substr(dot + 1) : name;
        // The added comma lets the first entry match. Each entry, the last included, must be
        // followed by a comma in m.omit, since the search is for the name between two commas; this
        // keeps "attn_q" from matching "attn_q_a".
        const std::string list = "," + m.omit;
        return list.find("," + name + ",") != std::string::npos || list.find("," + local + ",") != std::string::npos;
    };
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        if (omitted(name)) {
            return;
        }
        out.push_back(tiny_mat(m, name + ".weight", std::move(ne)));
    };
    // The omit test sees the name without its suffix, so omitting "indexer.k_norm" drops both its
    // weight and its bias. An empty suffix leaves the bare name, with no dot, as "ssm_a" needs.
    auto vec = [&](const std::string & name, std::vector<int64_t> ne, const char * suffix = "weight",
                   float scale = 1.0f, float offset = 0.0f) {
        if (omitted(name)) {
            return;
        }
        out.push_back(tiny_tensor(suffix[0] ? name + "." + suffix : name, DADE_TYPE_F32, std::move(ne), scale, offset));
    };
    mat("token_embd", { E, V });
    vec("output_norm", { E });
    mat("output", { E, V });
    // The NextN blocks are numbered on from the layers: here il 4 takes the attention branch and
    // the expert branch but no hyper-connection tensors.
    for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
        const std::string b = "blk." + std::to_string(il) + ".";
        vec(b + "attn_norm", { E });
        vec(b + "ffn_norm", { E });
        if (il < m.n_layer) {
            for (const char * k : { "hc_attn", "hc_ffn" }) {
                // The input is all the streams side by side, 4 * E values wide.
                mat(b + k + "_fn", { hc * E, mix });
                vec(b + k + "_base", { mix });
                vec(b + k + "_scale", { 3 });
            }
        }
        if (kda_layer(m, il)) {
            for (const char * k : { "ssm_conv1d_q", "ssm_conv1d_k", "ssm_conv1d_v" }) {
                vec(b + k, { d_conv, 1, A });
            }
            mat(b + "attn_q", { E, A });
            mat(b + "attn_k", { E, A });
            mat(b + "attn_v", { E, A });
            mat(b + "ssm_f_a", { E, dh });
            mat(b + "ssm_f_b", { dh, A });
            mat(b + "ssm_beta", { E, H });
            // negative, so that the softplus form decays too
            vec(b + "ssm_a", { H }, "", 0.5f, -1.0f);
            vec(b + "ssm_dt", { A }, "bias", 0.5f);
            mat(b + "ssm_g_a", { E, dh });
            mat(b + "ssm_g_b", { dh, A });
            vec(b + "ssm_norm", { dh });
            mat(b + "attn_output", { A, E });
        } else {
            vec(b + "attn_q_a_norm", { ql });
            vec(b + "attn_kv_a_norm", { k_glm5_lora_kv });
            mat(b + "attn_q_a", { E, ql });
            mat(b + "attn_q_b", { ql, H * k_dk });
            mat(b + "attn_kv_a_mqa", { E, k_glm5_lora_kv });
            // The K factor has its head width first and the latent width second, the reverse of
            // the V factor below. Both are 32 here, so the shapes alone would not reveal a swap.
            mat(b + "attn_k_b", { k_dk, k_glm5_lora_kv, H });
            mat(b + "attn_v_b", { k_glm5_lora_kv, k_dv, H });
            mat(b + "attn_output", { H * k_dv, E });
            vec(b + "indexer.k_norm", { dI });
            vec(b + "indexer.k_norm", { dI }, "bias", 0.1f);
            mat(b + "indexer.proj", { E, hI });
            mat(b + "indexer.attn_k", { E, dI });
            // The queries are 4 heads of 16, 64 values in all, while the key projection above
            // yields a single width of 16.
            mat(b + "indexer.attn_q_b", { ql, dI * hI });
            mat(b + "indexer_compressor_gate", { E, dI });
            vec(b + "indexer_compressor_ape", { dI, P }, "weight", 0.5f);
        }
        if (il < m.n_dense_lead) {
            mat(b + "ffn_gate", { E, F });
            mat(b + "ffn_up", { E, F });
            mat(b + "ffn_down", { F, E });
        } else {
            mat(b + "ffn_gate_inp", { E, X });
            vec(b + "exp_probs_b", { X }, "bias", 0.1f);
            mat(b + "ffn_gate_exps", { E, Fe, X });
            mat(b + "ffn_up_exps", { E, Fe, X });
            mat(b + "ffn_down_exps", { Fe, E, X });
            // With no shared experts Fs is 0, and the tensors are left out instead of being
            // written with a zero dimension.
            if (Fs > 0) {
                mat(b + "ffn_gate_shexp", { E, Fs });
                mat(b + "ffn_up_shexp", { E, Fs });
                mat(b + "ffn_down_shexp", { Fs, E });
            }
        }
        if (il >= m.n_layer) {
            vec(b + "nextn.enorm", { E });
            vec(b + "nextn.hnorm", { E });
            mat(b + "nextn.eh_proj", { 2 * E, E });
            vec(b + "nextn.shared_head_norm", { E });
            mat(b + "nextn.shared_head_head", { E, V });
            mat(b + "nextn.embed_tokens", { E, V });
        }
    }
    // Extra tensors go in as they are, without passing the omit test.
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

// Writes the metadata that has to agree with the shapes from tiny_glm5_tensors, so both must be
// given the same m.
void tiny_glm5_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    // per-layer key/value heads: 0 makes a KDA layer, 1 a DSA one
    std::vector<int32_t> kv;
    for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
        // The row yields { 0, 1, 0, 1, 1 }, the last entry being the NextN block.
        kv.push_back(kda_layer(m, il) ? 0 : 1);
    }
    b.set_arr_i32(a + ".attention.head_count_kv", kv);
    // With this key gone, the head counts above are what tells the two kinds of layer apart.
    gguf_remove_key(b.kv(), (a + ".attention.recurrent_layers").c_str());
    b.set_u32(a + ".attention.key_length", uint32_t(k_glm5_lora_kv));
    b.set_u32(a + ".attention.value_length", uint32_t(k_glm5_lora_kv));
    b.set_u32(a + ".attention.key_length_mla", uint32_t(k_dk));
    b.set_u32(a + ".attention.value_length_mla", uint32_t(k_dv));
    b.set_u32(a + ".attention.q_lora_rank", uint32_t(m.n_lora_q));
    b.set_u32(a + ".attention.kv_lora_rank", uint32_t(k_glm5_lora_kv));
    b.set_u32(a + ".rope.dimension_count", 0);
    // The same fallback as d_conv in tiny_glm5_tensors; if the two differed, the key would
    // contradict the convolution shapes.
    b.set_u32(a + ".ssm.conv_kernel", uint32_t(m.ssm_kernel > 0 ? m.ssm_kernel : k_glm5_conv));
    b.set_u32(a + ".kda.head_dim", uint32_t(k_glm5_kda_head));
    b.set_f32(a + ".kda.gate_lower_bound", -5.0f);
    b.set_u32(a + ".expert_feed_forward_length", uint32_t(m.n_ff_exp));
    b.set_u32(a + ".expert_shared_count", uint32_t(m.n_expert_shared));
    b.set_u32(a + ".leading_dense_block_count", uint32_t(m.n_dense_lead));
    b.set_bool(a + ".expert_weights_norm", true);
    b.set_f32(a + ".expert_weights_scale", 1.5f);
    // One value per block, NextN included. A shorter swiglu_clamps leaves the rest at 0, and
    // surplus entries are ignored.
    std::vector<float> clamps(size_t(m.n_layer + m.n_nextn), 0.0f);
    for (size_t il = 0; il < clamps.size() && il < m.swiglu_clamps.size(); ++il) {
        clamps[il] = m.swiglu_clamps[il];
    }
    b.set_arr(a + ".swiglu_clamp_exp", GGUF_TYPE_FLOAT32, clamps.data(), clamps.size());
    b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
    b.set_u32(a + ".attention.indexer.head_count", uint32_t(m.indexer_n_head));
    b.set_u32(a + ".attention.indexer.key_length", uint32_t(m.indexer_head_size));
    b.set_u32(a + ".attention.indexer.top_k", uint32_t(m.indexer_top_k));
    b.set_u32(a + ".attention.indexer.kpool", uint32_t(m.indexer_kpool));
    b.set_bool(a + ".attention.indexer.kpool_select_tail", m.kpool_tail);
    if (!m.indexer_types.empty()) {
        std::vector<int32_t> types(m.indexer_types.begin(), m.indexer_types.end());
        // Unlike the clamps, this list covers the n_layer layers without the NextN block: a
        // shorter one is padded with 1, a longer one cut. In the row's { 1, 1, 1, 0 } the 0 marks
        // layer 3 as the one that reuses a pick.
        types.resize(size_t(m.n_layer), 1);
        b.set_arr_i32(a + ".attention.indexer.types", types);
    }
    b.set_u32(a + ".hyper_connection.count", uint32_t(m.n_hc));
    b.set_u32(a + ".hyper_connection.sinkhorn_iterations", 3);
    b.set_f32(a + ".hyper_connection.epsilon", m.hc_eps);
}

}  // namespace gguf_test_files
