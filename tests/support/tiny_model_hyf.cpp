// The kit's row of Hunyuan V4 flash ("hy_v4_flash"): four layers over two
// hyper-connection streams, window layers 0 and 2 beside full layers 1 and
// 3, layer 1 owning the key-pool indexer (groups of 4 cells, 8 cells kept),
// Engram layers 1 and 2, a dense lead layer, latent experts with their
// routed down and up projections, and a NextN block after the four layers.
//
// The one idea: the Engram table exists twice, as the in-model f32 tensor
// "per_layer_token_embd" of a whole model and as one f8_e4m3 part file per
// head; every table value is an exact f8_e4m3 value, so a stage reading the
// parts sees the very rows the whole model reads from its tensor.
#include "tiny_model.h"

#include "engram_parts.h"

#include <string.h>

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_hyf_rows = { "hy_v4_flash" };

// latent attention: the latent (32) with a rotary part of 16 under query
// heads of 32 + 16 keys and value heads of 16 (mla_nope and mla_v)
constexpr int k_hyf_lora_q = 32, k_hyf_lora_kv = 32, k_hyf_rot = 16;

bool flag(const std::vector<int> & v, int il) { return il >= 0 && size_t(il) < v.size() && v[size_t(il)] != 0; }

bool engram_layer(const TinyModel & m, int il) {
    for (int l : m.engram_layers) {
        if (l == il) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool tiny_is_hyf_row(const std::string & arch) { return arch == "hy_v4_flash"; }

const std::vector<std::string> & tiny_hyf_row_names() { return k_hyf_rows; }

void tiny_hyf_row(TinyModel & m) {
    m.n_layer         = 4;
    m.n_head_kv       = 1;
    m.n_lora_q        = k_hyf_lora_q;
    m.n_lora_kv       = k_hyf_lora_kv;
    m.n_rot           = k_hyf_rot;
    m.n_dense_lead    = 1;
    m.n_expert        = 4;
    m.n_expert_used   = 2;
    m.n_ff_exp        = 32;
    m.n_expert_shared = 1;
    m.n_lat           = 32;    // below n_embd: the routed experts work in the latent
    m.expert_w_scale  = 1.5f;
    m.gating_func     = 2;     // sigmoid
    m.n_hc            = 2;
    m.n_nextn         = 1;
    // window layers of 3 cells with their own rotation base; the NextN
    // layer attends like a full layer
    m.n_swa         = 3;
    m.rope_base_swa = 500.0f;
    m.swa_pattern   = { 1, 0, 1, 0, 0 };
    // layer 1 owns the indexer: eight heads of 32 over pooled keys of
    // groups of 4, keeping 8 cells (one group and the tail group; two
    // groups without the tail); layer 3 is a full layer without one
    m.indexer_n_head    = 8;
    m.indexer_head_size = 32;
    m.indexer_top_k     = 8;
    m.indexer_kpool     = 4;
    m.kpool_tail        = true;
    m.indexer_types     = { 0, 1, 0, 0 };
    // two Engram layers of (3 - 1) x 2 heads of 16-value rows
    m.engram_layers   = { 1, 2 };
    m.engram_ngram    = 3;
    m.engram_per_gram = 2;
    m.engram_width    = 16;
}

TinyEngram tiny_hyf_engram(const TinyModel & m) {
    TinyEngram e;
    e.n_gram   = m.engram_ngram;
    e.per_gram = m.engram_per_gram;
    e.n_head   = (m.engram_ngram - 1) * m.engram_per_gram;
    e.width    = m.engram_width;
    e.layers   = m.engram_layers;
    const size_t L = e.layers.size();
    // odd multipliers with the top bit set, so that the products wrap
    for (size_t i = 0; i < size_t(e.n_gram) * L; ++i) {
        e.multipliers.push_back(0x9E3779B97F4A7C15ull * (i + 1) + 0x8000000000000001ull * (i % 2) + 2 * i + 1);
    }
    // heads of 5 to 11 rows, one after another from row 0
    uint64_t row = 0;
    for (size_t g = 0; g < size_t(e.n_head) * L; ++g) {
        const uint64_t size = 5 + (g * 3) % 7;
        e.offsets.push_back(row);
        e.sizes.push_back(size);
        row += size;
    }
    e.rows = int64_t(row);
    // every token mapped but those of the form 11k + 10; the pad entry is
    // token 0's
    for (int t = 0; t < m.vocab_size(); ++t) {
        e.token_map.push_back(t % 11 == 10 ? -1 : (t * 7 + 3) % 97);
    }
    e.pad_token = 0;
    // seeded values rounded through f8_e4m3
    const size_t       n = size_t(e.rows) * size_t(e.width);
    std::vector<float> v = seeded_values("per_layer_token_embd.weight", n);
    std::vector<uint8_t> q(n);
    dade_quantize_chunk(DADE_TYPE_F8_E4M3, v.data(), q.data(), 0, e.rows, e.width, nullptr);
    e.table.resize(n);
    dade_get_type_traits(DADE_TYPE_F8_E4M3)->to_float(q.data(), e.table.data(), int64_t(n));
    return e;
}

std::vector<std::string> write_tiny_hyf_parts(const std::string & prefix, const TinyModel & m) {
    const TinyEngram e = tiny_hyf_engram(m);
    std::vector<uint8_t> q(e.table.size());
    dade_quantize_chunk(DADE_TYPE_F8_E4M3, e.table.data(), q.data(), 0, e.rows, e.width, nullptr);
    std::vector<std::string> paths;
    for (size_t g = 0; g < e.offsets.size(); ++g) {
        engram_test_files::PartSpec p;
        p.head      = int64_t(g);
        p.row_start = int64_t(e.offsets[g]);
        p.row_count = int64_t(e.sizes[g]);
        p.module    = int64_t(g) / e.n_head;
        p.width     = e.width;
        p.bytes.assign(q.begin() + int64_t(e.offsets[g]) * e.width,
                       q.begin() + int64_t(e.offsets[g] + e.sizes[g]) * e.width);
        const std::string path = prefix + "engram-" + std::to_string(g) + ".gguf";
        if (!engram_test_files::write_part(path, p)) {
            return {};
        }
        paths.push_back(path);
    }
    return paths;
}

// The tensors of the whole model: token table and head, every main layer
// and the NextN layer, and the Engram table when the row keeps it.
std::vector<TensorSpec> tiny_hyf_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, H = m.n_head, V = m.vocab_size(), X = m.n_expert, F = m.n_ff;
    const int64_t hc = m.n_hc, Fe = m.n_ff_exp, Fs = Fe * m.n_expert_shared;
    const int64_t lat = m.n_lat > 0 ? m.n_lat : E;
    const int64_t hk = m.mla_nope + m.n_rot, hv = m.mla_v, rot = m.n_rot;
    const int64_t D = m.indexer_head_size, P = m.indexer_kpool;
    const int64_t EH = int64_t(m.engram_ngram - 1) * m.engram_per_gram, EW = m.engram_width;
    std::vector<TensorSpec> out;
    TinyStemSet             set{ m, out };
    // matrices in the row's type, scaled
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) { set.mat(name, std::move(ne)); };
    // norms, sinks, biases, the hyper-connection bases and scales: f32
    auto vec = [&](const std::string & name, std::vector<int64_t> ne, const char * suffix = "weight",
                   float scale = 1.0f) { set.vec(name, std::move(ne), suffix, scale); };
    mat("token_embd", { E, V });
    vec("output_norm", { E });
    mat("output", { E, V });
    mat("output_hc_fn", { hc * E, hc });
    vec("output_hc_base", { hc });
    vec("output_hc_scale", { 1 });
    if (!m.engram_layers.empty() && m.engram_table) {
        const TinyEngram e = tiny_hyf_engram(m);
        TensorSpec       t{ "per_layer_token_embd.weight", DADE_TYPE_F32, { EW, e.rows } };
        t.bytes.resize(e.table.size() * sizeof(float));
        memcpy(t.bytes.data(), e.table.data(), t.bytes.size());
        out.push_back(t);
    }
    for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
        const std::string b     = "blk." + std::to_string(il) + ".";
        const bool        nextn = il >= m.n_layer;
        vec(b + "attn_norm", { E });
        vec(b + "attn_sinks", { H });
        mat(b + "attn_q_a", { E, m.n_lora_q });
        vec(b + "attn_q_a_norm", { m.n_lora_q });
        mat(b + "attn_q_b", { m.n_lora_q, H * hk });
        mat(b + "attn_kv_a_mqa", { E, m.n_lora_kv + rot });
        vec(b + "attn_kv_a_norm", { m.n_lora_kv });
        mat(b + "attn_k_b", { hk - rot, m.n_lora_kv, H });
        mat(b + "attn_v_b", { m.n_lora_kv, hv, H });
        mat(b + "attn_output", { H * hv, E });
        mat(b + "attn_gate", { E, H * hv });
        vec(b + "post_attention_norm", { E });
        if (!nextn) {
            for (const char * k : { "hc_attn", "hc_ffn" }) {
                mat(b + k + "_fn", { hc * E, 2 * hc });
                vec(b + k + "_base", { 2 * hc });
                vec(b + k + "_scale", { 2 });
            }
        } else {
            vec(b + "nextn.enorm", { E });
            vec(b + "nextn.hnorm", { E });
            mat(b + "nextn.eh_proj", { 2 * E, E });
            vec(b + "nextn.shared_head_norm", { E });
        }
        vec(b + "ffn_norm", { E });
        vec(b + "post_ffw_norm", { E });
        if (m.indexer_top_k != 0 && (nextn || flag(m.indexer_types, il))) {
            mat(b + "indexer.attn_k", { E, D });
            vec(b + "indexer.k_norm", { D });
            mat(b + "indexer_compressor_value", { D, D });
            mat(b + "indexer_compressor_gate", { D, D });
            vec(b + "indexer_compressor_ape", { D, P });
            vec(b + "indexer_compressor_norm", { D });
            mat(b + "indexer.attn_q_b", { m.n_lora_q, D * m.indexer_n_head });
            mat(b + "indexer.proj", { E, m.indexer_n_head });
        }
        if (!nextn && engram_layer(m, il)) {
            mat(b + "engram_kv", { EW * EH, E * (hc + 1) });
            vec(b + "engram_kv_b", { E, hc + 1 }, "weight", 0.1f);
            mat(b + "engram_gate", { E, hc });
            vec(b + "engram_lookup_norm", { EW, EH });
            vec(b + "engram_pre_gamma", { E });
            vec(b + "engram_hc_scale", { E, hc });
        }
        if (!nextn && il < m.n_dense_lead) {
            mat(b + "ffn_gate", { E, F });
            mat(b + "ffn_up", { E, F });
            mat(b + "ffn_down", { F, E });
        } else {
            mat(b + "ffn_gate_inp", { E, X });
            vec(b + "exp_probs_b", { X }, "bias", 0.1f);
            if (m.n_lat > 0) {
                mat(b + "ffn_routed_down", { E, lat });
                mat(b + "ffn_routed_up", { lat, E });
            }
            mat(b + "ffn_gate_exps", { lat, Fe, X });
            mat(b + "ffn_up_exps", { lat, Fe, X });
            mat(b + "ffn_down_exps", { Fe, lat, X });
            mat(b + "ffn_gate_shexp", { E, Fs });
            mat(b + "ffn_up_shexp", { E, Fs });
            mat(b + "ffn_down_shexp", { Fs, E });
        }
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

void tiny_hyf_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a  = m.arch;
    const int64_t       hk = m.mla_nope + m.n_rot;
    b.set_u32(a + ".leading_dense_block_count", uint32_t(m.n_dense_lead));
    b.set_u32(a + ".attention.q_lora_rank", uint32_t(m.n_lora_q));
    b.set_u32(a + ".attention.kv_lora_rank", uint32_t(m.n_lora_kv));
    b.set_u32(a + ".attention.key_length_mla", uint32_t(hk));
    b.set_u32(a + ".attention.value_length_mla", uint32_t(m.mla_v));
    // the window layers declare the one geometry
    b.set_u32(a + ".attention.key_length_mla_swa", uint32_t(hk));
    b.set_u32(a + ".attention.value_length_mla_swa", uint32_t(m.mla_v));
    // one latent key head: the cache row is the latent and its rotary part
    b.set_u32(a + ".attention.head_count_kv", 1);
    b.set_u32(a + ".attention.key_length", uint32_t(m.n_lora_kv + m.n_rot));
    b.set_u32(a + ".attention.value_length", uint32_t(m.n_lora_kv));
    b.set_u32(a + ".expert_feed_forward_length", uint32_t(m.n_ff_exp));
    b.set_u32(a + ".expert_shared_count", uint32_t(m.n_expert_shared));
    b.set_bool(a + ".expert_weights_norm", true);
    if (m.expert_w_scale != 0.0f) {
        b.set_f32(a + ".expert_weights_scale", m.expert_w_scale);
    }
    if (m.gating_func >= 0) {
        b.set_u32(a + ".expert_gating_func", uint32_t(m.gating_func));
    }
    if (m.n_lat > 0) {
        b.set_u32(a + ".expert_latent_length", uint32_t(m.n_lat));
    }
    b.set_u32(a + ".hyper_connection.count", uint32_t(m.n_hc));
    b.set_f32(a + ".hyper_connection.epsilon", m.hc_eps);
    b.set_f32(a + ".hyper_connection.magnitude", m.hc_mag);
    // one flag per layer of the file, the NextN layer's included
    std::vector<uint32_t> pattern(size_t(m.n_layer + m.n_nextn), 0);
    for (size_t il = 0; il < pattern.size(); ++il) {
        pattern[il] = flag(m.swa_pattern, int(il)) ? 1 : 0;
    }
    b.set_arr(a + ".attention.sliding_window_pattern", GGUF_TYPE_UINT32, pattern.data(), pattern.size());
    b.set_u32(a + ".attention.indexer.top_k", uint32_t(m.indexer_top_k));
    if (m.indexer_top_k != 0) {
        b.set_u32(a + ".attention.indexer.head_count", uint32_t(m.indexer_n_head));
        b.set_u32(a + ".attention.indexer.key_length", uint32_t(m.indexer_head_size));
        b.set_u32(a + ".attention.indexer.kpool", uint32_t(m.indexer_kpool));
        b.set_bool(a + ".attention.indexer.kpool_select_tail", m.kpool_tail);
        // one value per main layer
        std::vector<uint32_t> types(size_t(m.n_layer), 0);
        for (size_t il = 0; il < types.size(); ++il) {
            types[il] = flag(m.indexer_types, int(il)) ? 1 : 0;
        }
        b.set_arr(a + ".attention.indexer.types", GGUF_TYPE_UINT32, types.data(), types.size());
    }
    if (!m.engram_layers.empty()) {
        const TinyEngram      e = tiny_hyf_engram(m);
        std::vector<uint32_t> layers(e.layers.begin(), e.layers.end());
        b.set_arr(a + ".ple.layers", GGUF_TYPE_UINT32, layers.data(), layers.size());
        b.set_u32(a + ".ple.ngram_size", uint32_t(e.n_gram));
        b.set_u32(a + ".ple.heads_per_ngram", uint32_t(e.per_gram));
        b.set_u32(a + ".embedding_length_per_layer_input", uint32_t(e.width));
        b.set_arr(a + ".ple.layer_multipliers", GGUF_TYPE_UINT64, e.multipliers.data(), e.multipliers.size());
        b.set_arr(a + ".ple.head_offsets", GGUF_TYPE_UINT64, e.offsets.data(), e.offsets.size());
        b.set_arr(a + ".ple.head_vocab_sizes", GGUF_TYPE_UINT64, e.sizes.data(), e.sizes.size());
        b.set_u32(a + ".engram.pad_token_id", e.pad_token);
        b.set_arr_i32(a + ".engram.token_map", e.token_map);
    }
}

}  // namespace gguf_test_files
