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
//
// The row of DeepSeek-V4.1 ("deepseek41"): six layers with ratios {0, 1, 1,
// 2, 2, 2}: layer 1 makes the HCA rows and their top-k for layer 2, layer 3
// the CSA rows for layers 4 and 5 and the candidate blocks (of 2 rows,
// 2 kept) that layer 5, an index source of its own, chooses among; Engram
// layers 1 and 4 with 3-grams over 2 heads per order, 8 heads of 31 to 61
// rows (372 rows of 32 values), a token map that folds token pairs together
// and maps token 5 to none.
#include "tiny_model.h"

#include <string.h>

#include <algorithm>

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_dsv4_rows = { "deepseek4", "deepseek41" };

constexpr int k_hash_layers = 2, k_groups = 2, k_dsv4_out_rank = 16;

const uint32_t k_ratios[] = { 0, 4, 128, 4, 0 };

uint32_t ratio_of(int il) { return il < 5 ? k_ratios[il] : 0; }

const uint32_t k41_ratios[] = { 0, 1, 1, 2, 2, 2 };
const uint32_t k41_kv_src[] = { 1, 3 }, k41_idx_src[] = { 1, 3, 5 }, k41_ple[] = { 1, 4 };
const uint64_t k41_sizes[]  = { 31, 37, 41, 43, 47, 53, 59, 61 };

bool is41(const TinyModel & m) { return m.arch == "deepseek41"; }

uint32_t ratio41(int il) { return il < 6 ? k41_ratios[il] : 0; }

bool listed(const uint32_t * b, const uint32_t * e, int il) { return std::find(b, e, uint32_t(il)) != e; }

}  // namespace

void tiny_dsv4_attn_tensors(const std::string & b, const TinyDsv4Widths & w, const TinyTensorWriter & mat,
                            const TinyTensorWriter & vec) {
    const int64_t mix = w.hc * (w.hc + 2);
    vec(b + "attn_norm", { w.E });
    vec(b + "attn_sinks", { w.H });
    mat(b + "attn_q_a", { w.E, w.ql });
    vec(b + "attn_q_a_norm", { w.ql });
    mat(b + "attn_q_b", { w.ql, w.H * w.h });
    mat(b + "attn_kv", { w.E, w.h });
    vec(b + "attn_kv_a_norm", { w.h });
    mat(b + "attn_output_a", { w.H * w.h / w.G, w.R, w.G });
    mat(b + "attn_output_b", { w.G * w.R, w.E });
    for (const char * k : { "hc_attn", "hc_ffn" }) {
        mat(b + k + "_fn", { w.hc * w.E, mix });
        vec(b + k + "_base", { mix });
        vec(b + k + "_scale", { 3 });
    }
}

void tiny_dsv4_expert_tensors(const std::string & b, const TinyDsv4Widths & w, const TinyTensorWriter & mat,
                              const TinyTensorWriter & vec) {
    vec(b + "ffn_norm", { w.E });
    mat(b + "ffn_gate_exps", { w.E, w.Fe, w.X });
    mat(b + "ffn_up_exps", { w.E, w.Fe, w.X });
    mat(b + "ffn_down_exps", { w.Fe, w.E, w.X });
    mat(b + "ffn_gate_shexp", { w.E, w.Fs });
    mat(b + "ffn_up_shexp", { w.E, w.Fs });
    mat(b + "ffn_down_shexp", { w.Fs, w.E });
}

bool tiny_is_dsv4_row(const std::string & arch) { return arch == "deepseek4" || arch == "deepseek41"; }

const std::vector<std::string> & tiny_dsv4_row_names() { return k_dsv4_rows; }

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
    if (m.arch == "deepseek41") {
        m.n_layer       = 6;
        m.n_nextn       = 0;
        m.indexer_top_k = 3;
        m.swiglu_clamps = { 0.0f, 0.6f, 0.0f, 0.9f, 0.0f, 0.7f };
    }
}

std::vector<int32_t> tiny_dsv41_token_map(const TinyModel & m) {
    std::vector<int32_t> map;
    for (int t = 0; t < m.vocab_size(); ++t) {
        map.push_back(t == 5 ? -1 : t / 2);
    }
    return map;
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

namespace {

template <typename Mat, typename Vec>
void tiny_dsv41_tensors(const TinyModel & m, Mat & mat, Vec & vec);

}  // namespace

std::vector<TensorSpec> tiny_dsv4_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, H = m.n_head, V = m.vocab_size(), X = m.n_expert, h = m.head_dim();
    const int64_t hc = m.n_hc, ql = m.n_lora_q, G = k_groups, R = k_dsv4_out_rank;
    const int64_t Fe = m.n_ff_exp, Fs = Fe * m.n_expert_shared, ih = m.indexer_head_size, inh = m.indexer_n_head;
    const TinyDsv4Widths widths = { E, H, h, hc, ql, G, R, X, Fe, Fs };
    std::vector<TensorSpec> out;
    TinyStemSet             set{ m, out };
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) { set.mat(name, std::move(ne)); };
    // norms, sinks, biases and the mixes' bases and scales: f32
    auto vec = [&](const std::string & name, std::vector<int64_t> ne, const char * suffix = "weight",
                   float scale = 1.0f, float offset = 0.0f) { set.vec(name, std::move(ne), suffix, scale, offset); };
    if (is41(m)) {
        tiny_dsv41_tensors(m, mat, vec);
        out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return out;
    }
    mat("token_embd", { E, V });
    vec("output_norm", { E });
    mat("output", { E, V });
    mat("output_hc_fn", { hc * E, hc });
    vec("output_hc_base", { hc });
    vec("output_hc_scale", { 1 });
    for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
        const std::string b = "blk." + std::to_string(il) + ".";
        const uint32_t    r = ratio_of(il);
        tiny_dsv4_attn_tensors(b, widths, mat, vec);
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
            if (!set.omitted(b + "ffn_gate_tid2eid")) {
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
        tiny_dsv4_expert_tensors(b, widths, mat, vec);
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

namespace {

// the DeepSeek-V4.1 tensors, through the row's own writers of matrices and vectors
template <typename Mat, typename Vec>
void tiny_dsv41_tensors(const TinyModel & m, Mat & mat, Vec & vec) {
    const int64_t E = m.n_embd, H = m.n_head, V = m.vocab_size(), X = m.n_expert, h = m.head_dim();
    const int64_t hc = m.n_hc, ql = m.n_lora_q, G = k_groups, R = k_dsv4_out_rank;
    const int64_t Fe = m.n_ff_exp, Fs = Fe * m.n_expert_shared, ih = m.indexer_head_size, inh = m.indexer_n_head;
    const TinyDsv4Widths widths = { E, H, h, hc, ql, G, R, X, Fe, Fs };
    const int64_t heads = 4, dim = 32;
    int64_t       rows  = 0;
    for (uint64_t n : k41_sizes) {
        rows += int64_t(n);
    }
    mat("token_embd", { E, V });
    vec("output_norm", { E });
    mat("output", { E, V });
    // ("engram_table," in omit: "per_layer_token_embd," would also name token_embd)
    if (m.omit.find("engram_table,") == std::string::npos) {
        mat("per_layer_token_embd", { dim, rows });
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string b = "blk." + std::to_string(il) + ".";
        tiny_dsv4_attn_tensors(b, widths, mat, vec);
        if (listed(std::begin(k41_kv_src), std::end(k41_kv_src), il)) {
            mat(b + "attn_compressor_kv", { E, h });
            vec(b + "attn_compressor_norm", { h });
            mat(b + "indexer.attn_k", { h, ih });
            vec(b + "indexer.k_norm", { ih });
            if (ratio41(il) > 1) {
                mat(b + "attn_compressor_gate", { E, h });
            }
        }
        if (listed(std::begin(k41_idx_src), std::end(k41_idx_src), il)) {
            mat(b + "indexer.attn_q_b", { ql, inh * ih });
            mat(b + "indexer.proj", { E, inh });
        }
        if (listed(std::begin(k41_ple), std::end(k41_ple), il)) {
            mat(b + "engram_kv", { heads * dim, E * (hc + 1) });
            mat(b + "engram_gate", { E, hc });
        }
        mat(b + "ffn_gate_inp", { E, X });
        vec(b + "exp_probs_b", { X }, "bias", 0.1f);
        vec(b + "exp_probs_b_vl", { X }, "bias", 0.2f);
        tiny_dsv4_expert_tensors(b, widths, mat, vec);
    }
}

void tiny_dsv41_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    b.set_arr(a + ".attention.kv_source_layers", GGUF_TYPE_UINT32, k41_kv_src, 2);
    b.set_arr(a + ".attention.indexer.source_layers", GGUF_TYPE_UINT32, k41_idx_src, 3);
    b.set_i32(a + ".attention.indexer.candidate_source_layer", 3);
    b.set_u32(a + ".attention.indexer.candidate_top_k_blocks", 2);
    b.set_u32(a + ".attention.indexer.candidate_block_size", 2);
    b.set_arr(a + ".ple.layers", GGUF_TYPE_UINT32, k41_ple, 2);
    b.set_u32(a + ".ple.ngram_size", 3);
    b.set_u32(a + ".ple.heads_per_ngram", 2);
    b.set_u32(a + ".embedding_length_per_layer_input", 32);
    // odd multipliers past 2^63, so that the products wrap
    const uint64_t mult[] = { 0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                              0xD6E8FEB86659FD93ull, 0xFF51AFD7ED558CCDull, 0xC4CEB9FE1A85EC53ull };
    b.set_arr(a + ".ple.layer_multipliers", GGUF_TYPE_UINT64, mult, 6);
    std::vector<uint64_t> offs;
    uint64_t              o = 0;
    for (uint64_t n : k41_sizes) {
        offs.push_back(o);
        o += n;
    }
    b.set_arr(a + ".ple.head_offsets", GGUF_TYPE_UINT64, offs.data(), offs.size());
    b.set_arr(a + ".ple.head_vocab_sizes", GGUF_TYPE_UINT64, k41_sizes, 8);
    b.set_u32(a + ".engram.pad_token_id", 0);
    b.set_arr_i32(a + ".engram.token_map", tiny_dsv41_token_map(m));
}

}  // namespace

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
    b.set_u32(a + ".attention.output_lora_rank", uint32_t(k_dsv4_out_rank));
    b.set_f32(a + ".attention.compress_rope_freq_base", 40000.0f);
    b.set_u32(a + ".hyper_connection.count", uint32_t(m.n_hc));
    b.set_u32(a + ".hyper_connection.sinkhorn_iterations", 3);
    b.set_f32(a + ".hyper_connection.epsilon", m.hc_eps);
    b.set_u32(a + ".hash_layer_count", is41(m) ? 0u : uint32_t(k_hash_layers));
    std::vector<uint32_t> ratios;
    for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
        ratios.push_back(is41(m) ? ratio41(il) : ratio_of(il));
    }
    if (is41(m)) {
        tiny_dsv41_kv(b, m);
    }
    b.set_arr(a + ".attention.compress_ratios", GGUF_TYPE_UINT32, ratios.data(), ratios.size());
}

}  // namespace gguf_test_files
