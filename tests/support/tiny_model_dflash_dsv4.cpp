// The DeepSeek-V4 and V4.1 draft layers of the kit's DFlash row ("dsv4",
// "dsv41"): the deepseek4 row's shape (four streams, four heads of 32 values
// with one shared key head rotated in its last 8, a query rank of 32, two
// output groups of rank 16, four experts of 32 with two used and one shared,
// sqrt-softplus routing with a bias) over two uncompressed window layers;
// the first layer's experts are limited at 0.6, the second's not. V4 drafts
// hold the head's stream merge, V4.1 drafts (single-pass) do not.
#include "tiny_model.h"

namespace gguf_test_files {

namespace {

constexpr int k_head = 4, k_head_dim = 32, k_dflash_dsv4_rot = 8, k_q_rank = 32, k_out_rank = 16, k_hc = 4;
constexpr int k_experts = 4, k_used = 2, k_ff_exp = 32;

}  // namespace

bool tiny_dflash_is_dsv4(const TinyModel & m) { return m.dflash_variant == "dsv4" || m.dflash_variant == "dsv41"; }

void tiny_dflash_dsv4_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string a = m.arch;
    b.set_u32(a + ".attention.head_count", k_head);
    b.set_u32(a + ".attention.head_count_kv", 1);
    b.set_u32(a + ".attention.key_length", k_head_dim);
    b.set_u32(a + ".attention.value_length", k_head_dim);
    b.set_u32(a + ".rope.dimension_count", k_dflash_dsv4_rot);
    b.set_u32(a + ".attention.q_lora_rank", k_q_rank);
    b.set_u32(a + ".attention.sliding_window", uint32_t(m.n_swa > 0 ? m.n_swa : 8));
    b.set_u32(a + ".expert_count", k_experts);
    b.set_u32(a + ".expert_used_count", k_used);
    b.set_u32(a + ".expert_feed_forward_length", k_ff_exp);
    b.set_u32(a + ".expert_shared_count", 1);
    b.set_f32(a + ".expert_weights_scale", 1.5f);
    b.set_bool(a + ".expert_weights_norm", true);
    b.set_u32(a + ".expert_gating_func", uint32_t(m.gating_func >= 0 ? m.gating_func : 4));
    std::vector<float> clamps(size_t(m.n_layer), 0.0f);
    clamps[0] = 0.6f;
    b.set_arr(a + ".swiglu_clamp_exp", GGUF_TYPE_FLOAT32, clamps.data(), clamps.size());
    b.set_u32(a + ".attention.output_group_count", uint32_t(m.dsv4_groups));
    b.set_u32(a + ".attention.output_lora_rank", k_out_rank);
    b.set_u32(a + ".hyper_connection.count", k_hc);
    b.set_u32(a + ".hyper_connection.sinkhorn_iterations", 3);
    b.set_f32(a + ".hyper_connection.epsilon", 1e-3f);
    if (m.dflash_variant == "dsv41") {
        b.set_bool(a + ".hyper_connection.single_pass", true);
    }
    if (!m.dsv4_ratios.empty()) {
        b.set_arr(a + ".attention.compress_ratios", GGUF_TYPE_UINT32, m.dsv4_ratios.data(), m.dsv4_ratios.size());
    }
}

std::vector<TensorSpec> tiny_dflash_dsv4_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, H = k_head, h = k_head_dim, hc = k_hc, ql = k_q_rank;
    const int64_t G = m.dsv4_groups > 0 ? m.dsv4_groups : 1, R = k_out_rank, X = k_experts, Fe = k_ff_exp;
    const TinyDsv4Widths widths = { E, H, h, hc, ql, G, R, X, Fe, Fe };
    std::vector<TensorSpec> out;
    TinyStemSet             set{ m, out };
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) { set.mat(name, std::move(ne)); };
    // norms, sinks, biases and the mixes' bases and scales: f32
    auto vec = [&](const std::string & name, std::vector<int64_t> ne, const char * suffix = "weight",
                   float scale = 1.0f) { set.vec(name, std::move(ne), suffix, scale); };
    if (m.dflash_variant == "dsv4") {
        mat("output_hc_fn", { hc * E, hc });
        vec("output_hc_base", { hc });
        vec("output_hc_scale", { 1 });
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string b = "blk." + std::to_string(il) + ".";
        tiny_dsv4_attn_tensors(b, widths, mat, vec);
        mat(b + "ffn_gate_inp", { E, X });
        vec(b + "exp_probs_b", { X }, "bias", 0.1f);
        tiny_dsv4_expert_tensors(b, widths, mat, vec);
    }
    return out;
}

}  // namespace gguf_test_files
