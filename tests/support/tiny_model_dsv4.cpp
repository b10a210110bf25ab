// The kit's row of DeepSeek-V4 ("deepseek4"): four layers over four
// hyper-connection streams with compression ratios {0, 4, 128, 4} (a raw
// window layer, two CSA layers with the lightning indexer (8 heads, so that
// no two rows tie at a score of 0) keeping 4 rows,
// an HCA layer), one shared key/value head of 32 values rotated in its last
// 8, the grouped output projection, the first two layers routing by the
// token table and the rest by sqrt-softplus scores, and a NextN block.
//
// The token table sends token t of hash layer il to experts (t + il + k (1
// + t / 4)) % 4 for its k-th choice (the next one when two choices meet):
// every expert serves some tokens, and neighbouring tokens differ in their
// pair.
#include "tiny_model.h"

#include <string.h>

#include <algorithm>

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_rows = { "deepseek4" };

constexpr int k_hash_layers = 2, k_groups = 2, k_out_rank = 16;

const uint32_t k_ratios[] = { 0, 4, 128, 4, 0 };

uint32_t ratio_of(int il) { return il < 5 ? k_ratios[il] : 0; }

}  // namespace

bool tiny_is_dsv4_row(const std::string & arch) { return arch == "deepseek4"; }

const std::vector<std::string> & tiny_dsv4_row_names() { return k_rows; }

void tiny_dsv4_row(TinyModel & m) {
    m.n_layer         = 4;
    m.n_head          = 4;
    m.n_head_kv       = 1;
    m.n_embd_head     = 32;
    m.n_rot           = 8;
    m.n_lora_q        = 32;
    m.n_expert        = 4;
    m.n_expert_used   = 2;
    m.n_ff_exp        = 32;
    m.n_expert_shared = 1;
    m.expert_w_scale  = 1.5f;
    m.gating_func     = 4;  // sqrt-softplus
    m.n_hc            = 4;
    m.hc_eps          = 1e-3f;
    m.n_nextn         = 1;
    m.n_swa           = 8;
    m.indexer_n_head    = 8;
    m.indexer_head_size = 16;
    m.indexer_top_k     = 4;
    m.swiglu_clamps     = { 0.0f, 0.6f, 0.0f, 0.9f, 0.0f };
    m.weight_scale      = 0.5f;
}

std::vector<int32_t> tiny_dsv4_hash_table(const TinyModel & m, int il) {
    // (a file refused for its expert counts still gets a table of one column)
    const int            V = m.vocab_size(), X = std::max(m.n_expert, 1), K = std::max(m.n_expert_used, 1);
    std::vector<int32_t> ids;
    for (int t = 0; t < V; ++t) {
        int prev = -1;
        for (int k = 0; k < K; ++k) {
            int e = (t + il + k * (1 + t / 4)) % X;
            if (e == prev) {
                e = (e + 1) % X;
            }
            ids.push_back(e);
            prev = e;
        }
    }
    return ids;
}

std::vector<TensorSpec> tiny_dsv4_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, H = m.n_head, V = m.vocab_size(), X = m.n_expert, h = m.head_dim();
    const int64_t hc = m.n_hc, mix = hc * (hc + 2), ql = m.n_lora_q, G = k_groups, R = k_out_rank;
    const int64_t Fe = m.n_ff_exp, Fs = Fe * m.n_expert_shared, ih = m.indexer_head_size, inh = m.indexer_n_head;
    std::vector<TensorSpec> out;
    auto omitted = [&](const std::string & name) {
        const size_t      dot   = name.find('.', name.find('.') + 1);
        const std::string local = name.rfind("blk.", 0) == 0 && dot != std::string::npos ? name.substr(dot + 1) : name;
        return m.omit.find(local + ",") != std::string::npos;
    };
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        if (omitted(name)) {
            return;
        }
        TensorSpec s{ name + ".weight", m.type, std::move(ne), true };
        s.scale = m.weight_scale;
        out.push_back(s);
    };
    // norms, sinks, biases and the mixes' bases and scales: f32
    auto vec = [&](const std::string & name, std::vector<int64_t> ne, const char * suffix = "weight",
                   float scale = 1.0f, float offset = 0.0f) {
        if (omitted(name)) {
            return;
        }
        TensorSpec s{ name + "." + suffix, DADE_TYPE_F32, std::move(ne), true };
        s.scale  = scale;
        s.offset = offset;
        out.push_back(s);
    };
    mat("token_embd", { E, V });
    vec("output_norm", { E });
    mat("output", { E, V });
    mat("output_hc_fn", { hc * E, hc });
    vec("output_hc_base", { hc });
    vec("output_hc_scale", { 1 });
    for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
        const std::string b = "blk." + std::to_string(il) + ".";
        const uint32_t    r = ratio_of(il);
        vec(b + "attn_norm", { E });
        vec(b + "attn_sinks", { H });
        mat(b + "attn_q_a", { E, ql });
        vec(b + "attn_q_a_norm", { ql });
        mat(b + "attn_q_b", { ql, H * h });
        mat(b + "attn_kv", { E, h });
        vec(b + "attn_kv_a_norm", { h });
        mat(b + "attn_output_a", { H * h / G, R, G });
        mat(b + "attn_output_b", { G * R, E });
        for (const char * k : { "hc_attn", "hc_ffn" }) {
            mat(b + k + "_fn", { hc * E, mix });
            vec(b + k + "_base", { mix });
            vec(b + k + "_scale", { 3 });
        }
        if (r != 0) {
            const int64_t W = r == 4 ? 2 * h : h;
            mat(b + "attn_compressor_kv", { E, W });
            mat(b + "attn_compressor_gate", { E, W });
            vec(b + "attn_compressor_ape", { W, int64_t(r) });
            vec(b + "attn_compressor_norm", { h });
        }
        if (r == 4) {
            mat(b + "indexer.proj", { E, inh });
            mat(b + "indexer.attn_q_b", { ql, inh * ih });
            mat(b + "indexer_compressor_kv", { E, 2 * ih });
            mat(b + "indexer_compressor_gate", { E, 2 * ih });
            vec(b + "indexer_compressor_ape", { 2 * ih, 4 });
            vec(b + "indexer_compressor_norm", { ih });
        }
        mat(b + "ffn_gate_inp", { E, X });
        if (il < k_hash_layers) {
            const std::vector<int32_t> ids = tiny_dsv4_hash_table(m, il);
            if (!omitted(b + "ffn_gate_tid2eid")) {
                TensorSpec t{ b + "ffn_gate_tid2eid.weight", DADE_TYPE_I32,
                              { int64_t(std::max(m.n_expert_used, 1)), V } };
                t.bytes.resize(ids.size() * sizeof(int32_t));
                memcpy(t.bytes.data(), ids.data(), t.bytes.size());
                out.push_back(t);
            }
        } else {
            vec(b + "exp_probs_b", { X }, "bias", 0.1f);
        }
        vec(b + "exp_probs_b_vl", { X }, "bias", 0.2f);
        vec(b + "ffn_norm", { E });
        mat(b + "ffn_gate_exps", { E, Fe, X });
        mat(b + "ffn_up_exps", { E, Fe, X });
        mat(b + "ffn_down_exps", { Fe, E, X });
        mat(b + "ffn_gate_shexp", { E, Fs });
        mat(b + "ffn_up_shexp", { E, Fs });
        mat(b + "ffn_down_shexp", { Fs, E });
        if (il >= m.n_layer) {
            vec(b + "nextn.enorm", { E });
            vec(b + "nextn.hnorm", { E });
            mat(b + "nextn.eh_proj", { 2 * E, E });
            vec(b + "nextn.shared_head_norm", { E });
        }
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

void tiny_dsv4_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    b.set_u32(a + ".attention.q_lora_rank", uint32_t(m.n_lora_q));
    b.set_u32(a + ".expert_shared_count", uint32_t(m.n_expert_shared));
    b.set_f32(a + ".expert_weights_scale", m.expert_w_scale);
    b.set_bool(a + ".expert_weights_norm", true);
    b.set_u32(a + ".expert_gating_func", uint32_t(m.gating_func));
    // the routed experts' limits per layer; the shared experts take them too
    std::vector<float> clamps(size_t(m.n_layer + m.n_nextn), 0.0f);
    for (size_t il = 0; il < clamps.size() && il < m.swiglu_clamps.size(); ++il) {
        clamps[il] = m.swiglu_clamps[il];
    }
    b.set_arr(a + ".swiglu_clamp_exp", GGUF_TYPE_FLOAT32, clamps.data(), clamps.size());
    b.set_u32(a + ".attention.indexer.head_count", uint32_t(m.indexer_n_head));
    b.set_u32(a + ".attention.indexer.key_length", uint32_t(m.indexer_head_size));
    b.set_u32(a + ".attention.indexer.top_k", uint32_t(m.indexer_top_k));
    b.set_u32(a + ".attention.output_group_count", uint32_t(k_groups));
    b.set_u32(a + ".attention.output_lora_rank", uint32_t(k_out_rank));
    b.set_f32(a + ".attention.compress_rope_freq_base", 40000.0f);
    b.set_u32(a + ".hyper_connection.count", uint32_t(m.n_hc));
    b.set_u32(a + ".hyper_connection.sinkhorn_iterations", 3);
    b.set_f32(a + ".hyper_connection.epsilon", m.hc_eps);
    b.set_u32(a + ".hash_layer_count", uint32_t(k_hash_layers));
    std::vector<uint32_t> ratios;
    for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
        ratios.push_back(ratio_of(il));
    }
    b.set_arr(a + ".attention.compress_ratios", GGUF_TYPE_UINT32, ratios.data(), ratios.size());
}

}  // namespace gguf_test_files
