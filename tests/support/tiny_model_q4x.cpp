// The kit's row of Qwen4exp ("qwen4exp"): eight blocks over two
// hyper-connection streams, gated delta-net blocks with a gated attention
// block every fourth (blocks 3 and 7, and the NextN block 8), pooled-key
// selection on the attention blocks (pools of 8 cells, a budget of 64),
// the PLE on block 1 (3-grams, 2 heads per order, rows of 32 values),
// latent experts in two groups and one NextN block.
//
// The one idea: the PLE table exists twice, as the in-model f32 tensor
// "per_layer_token_embd" (with its "scale") of a whole model and as part
// files of E4M3 bytes with the same scale; every table value is an exact
// E4M3 value, so a stage reading the parts sees the very rows the whole
// model reads. IQ4_NL parts hold the quantiser's rows of the same values.
#include "tiny_model.h"

#include <string.h>

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_q4x_rows = { "qwen4exp" };

bool q4x_ple_layer(const TinyModel & m, int il) {
    for (int l : m.engram_layers) {
        if (l == il) {
            return true;
        }
    }
    return false;
}

// a delta-net block: not the NextN block, and (il + 1) not a multiple of 4
bool q4x_recurrent(const TinyModel & m, int il) { return il < m.n_layer && (il + 1) % 4 != 0; }

} // namespace

bool tiny_is_q4x_row(const std::string & arch) { return arch == "qwen4exp"; }

const std::vector<std::string> & tiny_q4x_row_names() { return k_q4x_rows; }

void tiny_q4x_row(TinyModel & m) {
    m.n_layer       = 8;
    m.n_nextn       = 1;
    m.n_embd        = 128;
    m.n_head        = 4;
    m.n_head_kv     = 2;
    m.n_ff          = 64;
    m.rope_sections = { 8, 4, 4, 0 };
    m.ssm_k_heads   = 2;
    m.ssm_v_heads   = 4;
    m.ssm_head      = 16;
    m.ssm_kernel    = 4;
    m.n_hc          = 2;
    m.hc_rank       = 8;
    m.n_expert      = 4;
    m.n_expert_used = 2;
    m.n_ff_exp      = 32;
    m.n_ff_shexp    = 96;
    m.n_lat         = 32;
    m.n_lat_groups  = 2;
    // pools of 8 cells on the attention blocks, 64 cells kept: 7 pools and
    // the tail; indexer heads as wide as the attention heads
    m.indexer_n_head    = 2;
    m.indexer_head_size = 32;
    m.indexer_top_k     = 64;
    m.indexer_kpool     = 8;
    // the PLE of block 1: (3 - 1) x 2 heads of 32-value rows, n_embd in all
    m.engram_layers   = { 1 };
    m.engram_ngram    = 3;
    m.engram_per_gram = 2;
    m.engram_width    = 32;
}

TinyPle tiny_q4x_ple(const TinyModel & m) {
    TinyPle p;
    p.n_gram   = m.engram_ngram;
    p.per_gram = m.engram_per_gram;
    p.n_head   = (m.engram_ngram - 1) * m.engram_per_gram;
    p.width    = m.engram_width;
    p.conv     = 3;
    p.eos      = 2;
    // odd multipliers with the top bit set, so that the products wrap
    for (int i = 0; i < p.n_gram; ++i) {
        p.multipliers.push_back(0x9E3779B97F4A7C15ull * uint64_t(i + 1) + 0x8000000000000001ull * uint64_t(i % 2) +
                                2 * uint64_t(i) + 1);
    }
    // heads of 19 to 37 rows, one after another from row 0
    uint64_t row = 0;
    for (int h = 0; h < p.n_head; ++h) {
        const uint64_t size = 19 + uint64_t(h * 7) % 19;
        p.offsets.push_back(row);
        p.sizes.push_back(size);
        row += size;
    }
    p.rows = int64_t(row);
    // seeded values through E4M3 at the scale
    const size_t       n = size_t(p.rows) * size_t(p.width);
    std::vector<float> v = seeded_values("per_layer_token_embd.weight", n);
    for (float & x : v) {
        x /= p.scale;
    }
    p.e4m3.resize(n);
    dade_quantize_chunk(DADE_TYPE_F8_E4M3, v.data(), p.e4m3.data(), 0, p.rows, p.width, nullptr);
    p.table.resize(n);
    dade_get_type_traits(DADE_TYPE_F8_E4M3)->to_float(p.e4m3.data(), p.table.data(), int64_t(n));
    return p;
}

std::vector<std::string> write_tiny_q4x_parts(const std::string & prefix, const TinyModel & m, bool iq4_nl,
                                              int64_t split) {
    const TinyPle p     = tiny_q4x_ple(m);
    const int64_t first = split > 0 && split < p.rows ? split : p.rows / 2;
    std::vector<std::string> paths;
    for (int k = 0; k < 2; ++k) {
        const int64_t r0 = k == 0 ? 0 : first, r1 = k == 0 ? first : p.rows;
        GgufBuilder   b;
        b.set_str("general.architecture", "qwen4exp");
        TensorSpec t{ "per_layer_token_embd.weight", iq4_nl ? DADE_TYPE_IQ4_NL : DADE_TYPE_I8, { p.width, r1 - r0 } };
        if (iq4_nl) {
            // the scaled values, quantised
            std::vector<float> vals(p.table.begin() + r0 * p.width, p.table.begin() + r1 * p.width);
            for (float & x : vals) {
                x *= p.scale;
            }
            t.bytes.resize(size_t((r1 - r0) * (p.width / 32) * 18));
            dade_quantize_chunk(DADE_TYPE_IQ4_NL, vals.data(), t.bytes.data(), 0, r1 - r0, p.width, nullptr);
        } else {
            b.set_f32("qwen4exp.ple_e4m3_scale", p.scale);
            t.bytes.assign(p.e4m3.begin() + r0 * p.width, p.e4m3.begin() + r1 * p.width);
        }
        b.add_tensor(t);
        const std::string path = prefix + "ple-" + std::to_string(k) + ".gguf";
        if (!b.write(path)) {
            return {};
        }
        paths.push_back(path);
    }
    return paths;
}

std::vector<TensorSpec> tiny_q4x_tensors(const TinyModel & m) {
    TinyTensorSet s(m);
    const int64_t E = m.n_embd, V = m.vocab_size(), hc = m.n_hc, R = m.hc_rank, X = m.n_expert;
    const int64_t hd = m.head_dim(), H = m.n_head, Hkv = m.n_head_kv;
    const int64_t dk = m.ssm_head, nk = m.ssm_k_heads, nv = m.ssm_v_heads;
    const int64_t qkv = 2 * dk * nk + dk * nv;
    const int64_t L = m.n_lat, G = m.n_lat_groups, Fe = m.n_ff_exp, Fs = m.n_ff_shexp > 0 ? m.n_ff_shexp : m.n_ff;
    const int64_t ik = m.indexer_head_size, ih = m.indexer_n_head;
    const TinyPle p = tiny_q4x_ple(m);

    s.mat("token_embd.weight", { E, V });
    s.mat("output.weight", { E, V });
    s.vec("output_hc_norm.weight", E * hc, 0.2f, 1.0f);
    s.mat("output_hc_down.weight", { E * hc, R });
    s.mat("output_hc_up.weight", { R, E * hc }, DADE_TYPE_F32);
    if (m.engram_table && !m.engram_layers.empty()) {
        TensorSpec t{ "per_layer_token_embd.weight", DADE_TYPE_F32, { p.width, p.rows } };
        t.bytes.resize(p.table.size() * sizeof(float));
        memcpy(t.bytes.data(), p.table.data(), t.bytes.size());
        s.out.push_back(t);
        TensorSpec sc{ "per_layer_token_embd.scale", DADE_TYPE_F32, { 1 } };
        sc.bytes.resize(sizeof(float));
        memcpy(sc.bytes.data(), &p.scale, sizeof(float));
        s.out.push_back(sc);
    }
    for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
        const std::string b = "blk." + std::to_string(il) + ".";
        // the stream gates' up matrices (rows of R values) stay f32
        for (const char * k : { "hc_attn", "hc_ffn" }) {
            s.vec(b + k + "_norm.weight", E * hc, 0.2f, 1.0f);
            s.mat(b + k + "_up.weight", { R, E * hc }, DADE_TYPE_F32);
            // the attention side in the fused form, the expert side in halves
            if (strcmp(k, "hc_attn") == 0) {
                s.mat(b + k + "_down_inject.weight", { E * hc, R + hc });
            } else {
                s.mat(b + k + "_down.weight", { E * hc, R });
                s.mat(b + k + "_inject.weight", { E * hc, hc });
            }
        }
        if (q4x_recurrent(m, il)) {
            s.mat(b + "attn_qkv.weight", { E, qkv });
            s.mat(b + "attn_gate.weight", { E, dk * nv });
            s.vec(b + "ssm_conv1d.weight", m.ssm_kernel * qkv, 0.5f);
            s.out.back().ne = { m.ssm_kernel, qkv };
            s.vec(b + "ssm_dt.bias", nv);
            s.vec(b + "ssm_a", nv, 0.5f, -1.0f);
            s.mat(b + "ssm_beta_alpha.weight", { E, 2 * nv });
            s.vec(b + "ssm_norm.weight", dk, 0.2f, 1.0f);
            s.mat(b + "ssm_out.weight", { dk * nv, E });
        } else {
            s.mat(b + "attn_q.weight", { E, 2 * hd * H });
            s.mat(b + "attn_k.weight", { E, hd * Hkv });
            s.mat(b + "attn_v.weight", { E, hd * Hkv });
            s.mat(b + "attn_output.weight", { hd * H, E });
            s.vec(b + "attn_q_norm.weight", hd, 0.2f, 1.0f);
            s.vec(b + "attn_k_norm.weight", hd, 0.2f, 1.0f);
            s.mat(b + "indexer.q_proj.weight", { E, ik * ih });
            s.mat(b + "indexer.k_proj.weight", { E, ik });
            s.vec(b + "indexer.q_norm.weight", ik, 0.2f, 1.0f);
            s.vec(b + "indexer.k_norm.weight", ik, 0.2f, 1.0f);
        }
        if (q4x_ple_layer(m, il)) {
            s.mat(b + "ple_key.weight", { E, E * hc });
            s.mat(b + "ple_value.weight", { E, E });
            for (const char * k : { "ple_norm_key", "ple_norm_query", "ple_norm_conv" }) {
                s.vec(b + k + ".weight", E * hc, 0.2f, 1.0f);
            }
            s.vec(b + "ple_conv1d.weight", p.conv * E * hc, 0.5f);
            s.out.back().ne = { p.conv, E * hc };
        }
        s.mat(b + "ffn_gate_inp.weight", { E, X });
        s.mat(b + "ffn_gate_exps.weight", { L, Fe, X });
        s.mat(b + "ffn_up_exps.weight", { L, Fe, X });
        s.mat(b + "ffn_down_exps.weight", { Fe, L, X });
        s.mat(b + "ffn_latent_down.weight", { E, G * L });
        s.mat(b + "ffn_latent_up.weight", { L, E, G });
        TensorSpec grp{ b + "ffn_latent_group.weight", DADE_TYPE_I32, { X } };
        for (int64_t e = 0; e < X; ++e) {
            const int32_t g = int32_t((e * 3 + il) % G);
            grp.bytes.insert(grp.bytes.end(), reinterpret_cast<const uint8_t *>(&g),
                             reinterpret_cast<const uint8_t *>(&g) + sizeof(g));
        }
        s.out.push_back(grp);
        s.vec(b + "ffn_latent_in_scale.weight", L, 0.3f, 1.0f);
        s.mat(b + "ffn_gate_inp_shexp.weight", { E });
        s.mat(b + "ffn_gate_shexp.weight", { E, Fs });
        s.mat(b + "ffn_up_shexp.weight", { E, Fs });
        s.mat(b + "ffn_down_shexp.weight", { Fs, E });
        if (il >= m.n_layer) {
            s.mat(b + "nextn.eh_proj.weight", { 2 * E, E });
            s.vec(b + "nextn.enorm.weight", E, 0.2f, 1.0f);
            s.vec(b + "nextn.hnorm.weight", E * hc, 0.2f, 1.0f);
            s.vec(b + "nextn.hc_head_norm.weight", E * hc, 0.2f, 1.0f);
            s.mat(b + "nextn.hc_head_down.weight", { E * hc, R });
            s.mat(b + "nextn.hc_head_up.weight", { R, E * hc }, DADE_TYPE_F32);
        }
    }
    s.out.insert(s.out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return s.out;
}

void tiny_q4x_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    const TinyPle       p = tiny_q4x_ple(m);
    b.set_u32(a + ".expert_shared_feed_forward_length", uint32_t(m.n_ff_shexp > 0 ? m.n_ff_shexp : m.n_ff));
    b.set_u32(a + ".expert_latent_length", uint32_t(m.n_lat));
    b.set_u32(a + ".expert_latent_groups", uint32_t(m.n_lat_groups));
    b.set_u32(a + ".hyper_connection.count", uint32_t(m.n_hc));
    b.set_u32(a + ".hyper_connection.low_rank", uint32_t(m.hc_rank));
    b.set_u32(a + ".attention.indexer.head_count", uint32_t(m.indexer_n_head));
    b.set_u32(a + ".attention.indexer.key_length", uint32_t(m.indexer_head_size));
    b.set_u32(a + ".attention.indexer.top_k", uint32_t(m.indexer_top_k));
    std::vector<uint32_t> ratios(size_t(m.n_layer + m.n_nextn), 0);
    for (size_t il = 0; il < ratios.size(); ++il) {
        ratios[il] = q4x_recurrent(m, int(il)) ? 0 : uint32_t(m.indexer_kpool);
    }
    b.set_arr(a + ".attention.compress_ratios", GGUF_TYPE_UINT32, ratios.data(), ratios.size());
    if (!m.engram_layers.empty()) {
        std::vector<uint32_t> layers(m.engram_layers.begin(), m.engram_layers.end());
        b.set_arr(a + ".ple.layers", GGUF_TYPE_UINT32, layers.data(), layers.size());
        b.set_u32(a + ".ple.ngram_size", uint32_t(p.n_gram));
        b.set_u32(a + ".ple.heads_per_ngram", uint32_t(p.per_gram));
        b.set_u32(a + ".ple.conv_kernel", uint32_t(p.conv));
        b.set_u32(a + ".ple.eos_token_id", uint32_t(p.eos));
        b.set_u32(a + ".embedding_length_per_layer_input", uint32_t(p.width));
        b.set_arr(a + ".ple.layer_multipliers", GGUF_TYPE_UINT64, p.multipliers.data(), p.multipliers.size());
        b.set_arr(a + ".ple.head_offsets", GGUF_TYPE_UINT64, p.offsets.data(), p.offsets.size());
        b.set_arr(a + ".ple.head_vocab_sizes", GGUF_TYPE_UINT64, p.sizes.data(), p.sizes.size());
    }
}

} // namespace gguf_test_files
