// The kit's rows of latent-attention, expert and parallel-block decoders:
// DeepSeek-V2 (and its OCR form), GLM-4 and GLM-4-MoE, Command-R, Cohere 2
// and Cohere 2 MoE; the sparse latent rows DeepSeek-V3.2, GLM-DSA and Dots 3
// note, and Dots 1; Hunyuan V3 and V4; Mistral Large 4. Their NextN blocks
// follow the n_layer layers.
#include "tiny_model.h"

#include "gguf.h"

#include <set>

namespace gguf_test_files {

namespace {

// the rows whose architecture classes exist, in the table's order
const std::vector<std::string> k_moe_rows = { "deepseek2", "deepseek2-ocr", "glm4",       "glm4moe",   "command-r",
                                          "cohere2",   "cohere2moe",    "deepseek32", "glm-dsa",   "dots3note",
                                          "dots1",     "hy_v3",         "hy_v4",   "mistral4",
                                          "mistral-large4" };

// the latent-attention layouts: DeepSeek-V2's and its sparse kin's
bool latent_row(const std::string & a) {
    return a == "deepseek2" || a == "mistral4" || a == "deepseek32" || a == "glm-dsa";
}

bool moe_omitted(const TinyModel & m, const std::string & name) { return m.omit.find(name + ",") != std::string::npos; }

// n_dense_lead dense layers, then expert layers of 4 experts (2 used) of
// width 32 and one shared expert
void expert_layers(TinyModel & m, int n_dense_lead) {
    m.n_dense_lead    = n_dense_lead;
    m.n_expert        = 4;
    m.n_expert_used   = 2;
    m.n_ff_exp        = 32;
    m.n_expert_shared = 1;
}

}  // namespace

bool tiny_is_moe_row(const std::string & arch) {
    static const std::set<std::string> all = { "deepseek2", "deepseek2-ocr", "glm4",       "glm4moe",  "command-r",
                                               "cohere2",   "cohere2moe",    "deepseek32", "glm-dsa",
                                               "dots3note", "dots1",         "hy_v3",      "hy_v4",
                                               "mistral4",  "mistral-large4" };
    return all.count(arch) != 0;
}

const std::vector<std::string> & tiny_moe_row_names() { return k_moe_rows; }

void tiny_moe_row(TinyModel & m) {
    const std::string & a = m.arch;
    if (a == "deepseek2" || a == "mistral4") {
        // a dense lead layer, two expert layers and the NextN block; the
        // latent (32) with a rotary part of 16, heads of 32 + 16 keys and
        // 16 values
        m.n_layer         = 3;
        m.n_head_kv       = 1;
        m.n_lora_q        = 32;
        m.n_lora_kv       = 32;
        m.n_rot           = 16;
        expert_layers(m, 1);
        m.n_nextn         = 1;
    } else if (a == "deepseek32" || a == "glm-dsa") {
        // deepseek2's row with eight index heads of 32 keeping 3 cells, so
        // that a prompt of more tokens attends sparsely; glm-dsa's layer 2
        // reuses layer 1's selection
        m.n_layer           = 3;
        m.n_head_kv         = 1;
        m.n_lora_q          = 32;
        m.n_lora_kv         = 32;
        m.n_rot             = 16;
        m.n_dense_lead      = 1;
        m.n_expert          = 4;
        m.n_expert_used     = 2;
        m.n_ff_exp          = 32;
        m.n_expert_shared   = 1;
        m.n_nextn           = 1;
        m.indexer_n_head    = 8;
        m.indexer_head_size = 32;
        m.indexer_top_k     = 3;
        m.gating_func       = a == "deepseek32" ? 1 : -1;
        if (a == "glm-dsa") {
            m.indexer_types = { 1, 1, 0 };
        }
    } else if (a == "dots3note") {
        // a dense full layer 0, window layers 1 and 2 (latents of their own,
        // wider keys and narrower values, a window of 3), a full expert
        // layer 3 and an unused NextN block; widths fit Q8_0 blocks
        m.n_layer           = 4;
        m.n_head_kv         = 1;
        m.n_lora_q          = 32;
        m.n_lora_kv         = 32;
        m.n_rot             = 16;
        m.n_lora_kv_swa     = 64;
        m.mla_nope_swa      = 64;
        m.mla_v_swa         = 8;
        m.swa_pattern       = { 0, 1, 1, 0, 0 };
        m.n_swa             = 3;
        m.rope_base_swa     = 500.0f;
        m.n_dense_lead      = 1;
        m.n_expert          = 4;
        m.n_expert_used     = 2;
        m.n_ff_exp          = 32;
        m.n_expert_shared   = 1;
        m.n_nextn           = 1;
        m.indexer_n_head    = 8;
        m.indexer_head_size = 32;
        m.indexer_top_k     = 3;
        m.indexer_types     = { 1, 0, 0, 1 };
        m.gating_func       = 2;
    } else if (a == "mistral-large4") {
        // a dense layer 0, then expert layers; the latent (32) with a
        // rotary part of 32 on layers 0 and 1 only, plain queries of 32 + 32
        // keys and 16 values (so that both forms of attn_k_b, 32 and 64
        // rows wide, fit Q8_0 blocks); layer 1 reads layer 0's latent cache
        // and layer 3 layer 2's; index heads as deepseek32's, selecting in
        // layers 0 and 3 and reused by layers 1 and 2; logits capped at 4
        m.n_layer           = 4;
        m.n_head_kv         = 1;
        m.n_lora_q          = 0;
        m.q_lora_key        = false;
        m.n_lora_kv         = 32;
        m.n_rot             = 32;
        expert_layers(m, 1);
        m.gating_func       = 2;
        m.indexer_n_head    = 8;
        m.indexer_head_size = 32;
        m.indexer_top_k     = 3;
        m.indexer_types     = { 1, 0, 0, 1 };
        m.rope_pattern      = { 1, 1, 0, 0 };
        m.kv_source_map     = { 0, 0, 2, 2 };
        m.final_softcap     = 4.0f;
    } else if (a == "dots1") {
        // as many key and value heads as query heads; sigmoid gating
        m.n_layer         = 3;
        m.n_head_kv       = m.n_head;
        m.n_dense_lead    = 1;
        m.n_expert        = 4;
        m.n_expert_used   = 2;
        m.n_ff_exp        = 32;
        m.n_expert_shared = 1;
        m.qk_norm         = true;
        m.gating_func     = 2;
    } else if (a == "deepseek2-ocr") {
        m.n_layer         = 2;
        m.n_head_kv       = m.n_head;
        expert_layers(m, 1);
    } else if (a == "glm4") {
        m.n_rot       = 8;
        m.n_nextn     = 1;
        m.qkv_biases  = "qkv";
    } else if (a == "glm4moe") {
        m.n_layer         = 3;
        m.n_rot           = 8;
        expert_layers(m, 1);
        m.n_nextn         = 1;
        m.qkv_biases      = "qkv";
    } else if (a == "command-r") {
        m.with_output = false;
        m.n_head_kv   = m.n_head;
    } else if (a == "cohere2") {
        // window layers 0-2, a full layer 3
        m.with_output = false;
        m.n_layer     = 4;
        m.n_head_kv     = m.n_head;
        m.n_swa         = 3;
        m.rope_base_swa = 500.0f;  // read, and left unused by the rotation
    } else if (a == "cohere2moe") {
        // dense layers 0-1, full layers 0 and 4, window layers 1-3 and 5
        m.n_layer         = 6;
        m.n_head_kv       = m.n_head;
        m.n_swa           = 3;
        expert_layers(m, 2);
        m.n_nextn         = 1;
    } else if (a == "hy_v3") {
        // layer 0 dense (no router), expert layers 1-2 with a shared expert,
        // then the NextN block (an expert layer)
        m.n_layer         = 3;
        m.n_dense_lead    = 1;
        m.n_expert        = 4;
        m.n_expert_used   = 2;
        m.n_ff_exp        = 32;
        m.n_expert_shared = 1;
        m.n_nextn         = 1;
    } else if (a == "hy_v4") {
        // two streams over four layers, a dense lead layer, then expert
        // layers with a shared expert; the latent (32) with a rotary part of
        // 16, heads of 32 + 16 keys and 16 values
        m.n_layer         = 4;
        m.n_head_kv       = 1;
        m.n_lora_q        = 32;
        m.n_lora_kv       = 32;
        m.n_rot           = 16;
        m.n_dense_lead    = 1;
        m.n_expert        = 4;
        m.n_expert_used   = 2;
        m.n_ff_exp        = 32;
        m.n_expert_shared = 1;
        m.n_hc            = 2;
        m.gating_func     = 2;
        // indexer owners at layers 0 and 2 keeping 4 cells; layers 1 and 3
        // share the selection before them; heads wider than the rotary part,
        // eight of them so that no two cells tie at zero
        m.indexer_n_head    = 8;
        m.indexer_head_size = 32;
        m.indexer_top_k     = 4;
        m.indexer_types     = { 1, 0, 1, 0 };
    }
}

// The head and the key/value widths of the latent rows.
struct Latent {
    int64_t nope, rot, hk, hv;
};

static Latent latent(const TinyModel & m) {
    const int64_t rot  = m.n_rot;
    const int64_t nope = m.mla_nope;
    return { nope, rot, nope + rot, m.mla_v };
}

// The feed-forward matrices of layer il of the rows with their own
// tensor lists: the dense block below the dense lead, else the experts and
// the shared experts; mat(name without suffix, extents).
template <typename Mat> static void ffn_mats(const TinyModel & m, const std::string & b, int il, const Mat & mat) {
    const int64_t E = m.n_embd, F = m.n_ff, X = m.n_expert, Fe = m.n_ff_exp, Fs = Fe * m.n_expert_shared;
    if (il < m.n_dense_lead) {
        mat(b + "ffn_gate", { E, F });
        mat(b + "ffn_down", { F, E });
        mat(b + "ffn_up", { E, F });
        return;
    }
    mat(b + "ffn_gate_inp", { E, X });
    mat(b + "ffn_gate_exps", { E, Fe, X });
    mat(b + "ffn_up_exps", { E, Fe, X });
    mat(b + "ffn_down_exps", { Fe, E, X });
    mat(b + "ffn_gate_shexp", { E, Fs });
    mat(b + "ffn_down_shexp", { Fs, E });
    mat(b + "ffn_up_shexp", { E, Fs });
}

// Hunyuan V4: latent attention with sinks and an output gate, the
// hyper-connection mixes of every block and of the head, and the indexer of
// the owning layers.
static std::vector<TensorSpec> tiny_hy_v4_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, H = m.n_head, V = m.vocab_size(), X = m.n_expert, hc = m.n_hc;
    const Latent  lt = latent(m);
    std::vector<TensorSpec> out;
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        if (moe_omitted(m, name)) {
            return;
        }
        out.push_back(tiny_mat(m, name + ".weight", std::move(ne)));
    };
    // norms, sinks, hyper-connection bases and scales: f32, unscaled
    auto vec = [&](const std::string & name, int64_t n, const char * suffix = "weight", float scale = 1.0f) {
        if (moe_omitted(m, name)) {
            return;
        }
        out.push_back(tiny_tensor(name + "." + suffix, DADE_TYPE_F32, { n }, scale));
    };
    mat("token_embd", { E, V });
    vec("output_norm", E);
    mat("output", { E, V });
    mat("output_hc_fn", { hc * E, hc });
    vec("output_hc_base", hc);
    vec("output_hc_scale", 1);
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string b = "blk." + std::to_string(il) + ".";
        vec(b + "attn_norm", E);
        vec(b + "attn_sinks", H);
        mat(b + "attn_q_a", { E, m.n_lora_q });
        vec(b + "attn_q_a_norm", m.n_lora_q);
        mat(b + "attn_q_b", { m.n_lora_q, H * lt.hk });
        mat(b + "attn_kv_a_mqa", { E, m.n_lora_kv + lt.rot });
        vec(b + "attn_kv_a_norm", m.n_lora_kv);
        mat(b + "attn_k_b", { lt.nope, m.n_lora_kv, H });
        mat(b + "attn_v_b", { m.n_lora_kv, lt.hv, H });
        mat(b + "attn_output", { H * lt.hv, E });
        mat(b + "attn_gate", { E, H * lt.hv });
        const bool owner = size_t(il) < m.indexer_types.size() && m.indexer_types[size_t(il)] != 0;
        if (m.indexer_top_k != 0 && owner) {
            const int64_t D = m.indexer_head_size;
            mat(b + "indexer.attn_q_b", { m.n_lora_q, int64_t(m.indexer_n_head) * D });
            mat(b + "indexer.attn_k", { E, D });
            vec(b + "indexer.k_norm", D);
            vec(b + "indexer.k_norm", D, "bias", 0.1f);
            mat(b + "indexer.proj", { E, m.indexer_n_head });
        }
        for (const char * k : { "hc_attn", "hc_ffn" }) {
            mat(b + k + "_fn", { hc * E, 2 * hc });
            vec(b + k + "_base", 2 * hc);
            vec(b + k + "_scale", 2);
        }
        vec(b + "ffn_norm", E);
        ffn_mats(m, b, il, mat);
        if (il >= m.n_dense_lead) {
            vec(b + "exp_probs_b", X, "bias", 0.1f);
        }
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

// Mistral Large 4: plain queries, a latent of its own on layers that own
// their cache (with the rotary part on rotary layers), the scalable-softmax
// factors of the attention and of the full indexer layers, whose queries
// read the layer-normed input; the factor table rope_freqs.
static std::vector<TensorSpec> tiny_ml4_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, H = m.n_head, V = m.vocab_size(), R = m.n_lora_kv;
    const int64_t Hi = m.indexer_n_head, Di = m.indexer_head_size;
    const Latent  lt = latent(m);
    std::vector<TensorSpec> out;
    // omit names whole tensors ("blk.1.attn_ssmax.bias,")
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        if (!moe_omitted(m, name + ".weight")) {
            out.push_back(tiny_mat(m, name + ".weight", std::move(ne)));
        }
    };
    // f32 vectors: the value x scale + offset
    auto vec = [&](const std::string & name, int64_t n, const char * suffix = "weight", float scale = 1.0f,
                   float offset = 0.0f) {
        if (!moe_omitted(m, name + "." + suffix)) {
            out.push_back(tiny_tensor(name + "." + suffix, DADE_TYPE_F32, { n }, scale, offset));
        }
    };
    mat("token_embd", { E, V });
    vec("output_norm", E);
    mat("output", { E, V });
    vec("rope_freqs", lt.rot / 2, "weight", 0.5f, 1.5f);
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string b    = "blk." + std::to_string(il) + ".";
        const bool        rope = size_t(il) >= m.rope_pattern.size() || m.rope_pattern[size_t(il)] != 0;
        const bool        own  = size_t(il) >= m.kv_source_map.size() || m.kv_source_map[size_t(il)] == il;
        const bool        full = size_t(il) >= m.indexer_types.size() || m.indexer_types[size_t(il)] != 0;
        const int64_t     p    = rope ? lt.rot : 0;
        vec(b + "attn_norm", E);
        mat(b + "attn_q", { E, H * lt.hk });
        if (own) {
            mat(b + "attn_kv_a_mqa", { E, p + R });
            vec(b + "attn_kv_a_norm", R);
        }
        mat(b + "attn_k_b", { lt.hk - p, R, H });
        mat(b + "attn_v_b", { R, lt.hv, H });
        mat(b + "attn_output", { H * lt.hv, E });
        // factors near 1 at position 0, drifting with log(position + 1)
        vec(b + "attn_ssmax", H, "weight", 0.25f);
        vec(b + "attn_ssmax", H, "bias", 0.25f, 1.0f);
        if (full) {
            vec(b + "indexer.q_norm", E);
            vec(b + "indexer.q_norm", E, "bias", 0.1f);
            mat(b + "indexer.attn_q_b", { E, Di * Hi });
            mat(b + "indexer.attn_k", { E, Di });
            vec(b + "indexer.k_norm", Di);
            vec(b + "indexer.k_norm", Di, "bias", 0.1f);
            mat(b + "indexer.proj", { E, Hi });
            vec(b + "indexer.ssmax", Hi, "weight", 0.25f);
            vec(b + "indexer.ssmax", Hi, "bias", 0.25f, 1.0f);
        }
        vec(b + "ffn_norm", E);
        ffn_mats(m, b, il, mat);
        if (m.expert_scales && il >= m.n_dense_lead) {
            for (const char * t : { "ffn_gate_exps", "ffn_down_exps", "ffn_up_exps" }) {
                vec(b + t, m.n_expert, "scale", 0.5f, 1.0f);
            }
        }
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

std::vector<TensorSpec> tiny_moe_tensors(const TinyModel & m) {
    if (m.arch == "hy_v4") {
        return tiny_hy_v4_tensors(m);
    }
    if (m.arch == "mistral-large4") {
        return tiny_ml4_tensors(m);
    }
    const std::string & a   = m.arch;
    const int64_t       E   = m.n_embd;
    const int64_t       H   = m.n_head;
    const int64_t       hd  = m.head_dim();
    const int64_t       kvw = hd * m.n_head_kv;
    const int64_t       F   = m.n_ff;
    const int64_t       V   = m.vocab_size();
    const int64_t       X   = m.n_expert;
    const int64_t       Fe  = m.n_ff_exp;
    const int64_t       Fs  = Fe * m.n_expert_shared;
    const dade_type     w   = m.type;
    const bool ds  = latent_row(a);
    const bool ocr = a == "deepseek2-ocr";
    const bool glm = a == "glm4", glm_moe = a == "glm4moe";
    const bool coh = a == "command-r" || a == "cohere2" || a == "cohere2moe";
    const bool hy3 = a == "hy_v3";

    std::vector<TensorSpec> out;
    auto mat = [&](const std::string & name, std::vector<int64_t> ne, dade_type t) {
        out.push_back(tiny_tensor(name, t, std::move(ne), m.weight_scale));
    };
    auto vec = [&](const std::string & name, int64_t n) { out.push_back(tiny_tensor(name, DADE_TYPE_F32, { n })); };
    // in a layer, unless the row omits it
    auto lmat = [&](const std::string & blk, const std::string & t, std::vector<int64_t> ne,
                    dade_type type = DADE_TYPE_COUNT) {
        if (!moe_omitted(m, t)) {
            mat(blk + t + ".weight", std::move(ne), type == DADE_TYPE_COUNT ? w : type);
        }
    };
    auto lvec = [&](const std::string & blk, const std::string & t, int64_t n, const char * suffix = "weight") {
        if (!moe_omitted(m, t)) {
            vec(blk + t + "." + suffix, n);
        }
    };

    mat("token_embd.weight", { E, V }, w);
    vec("output_norm.weight", E);
    if (m.with_output) {
        mat("output.weight", { E, V }, w);
    }
    const Latent lt = latent(m);
    for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
        const std::string blk   = "blk." + std::to_string(il) + ".";
        const bool        nextn = il >= m.n_layer;
        const bool        dense = il < m.n_dense_lead;
        lvec(blk, "attn_norm", E);
        if (a == "dots3note") {
            // the window sizes on window and NextN layers
            const bool    win  = nextn || (il < int(m.swa_pattern.size()) && m.swa_pattern[size_t(il)] != 0);
            const int64_t kv   = win ? m.n_lora_kv_swa : m.n_lora_kv;
            const int64_t nope = win ? m.mla_nope_swa : lt.nope;
            const int64_t hv   = win ? m.mla_v_swa : lt.hv;
            lvec(blk, "attn_q_a_norm", m.n_lora_q);
            lvec(blk, "attn_kv_a_norm", kv);
            lvec(blk, "attn_k_norm", lt.rot);
            lmat(blk, "attn_q_a", { E, m.n_lora_q });
            lmat(blk, "attn_q_b", { m.n_lora_q, H * (nope + lt.rot) });
            lmat(blk, "attn_kv_a_mqa", { E, kv + lt.rot });
            lmat(blk, "attn_k_b", { nope, kv, H });
            lmat(blk, "attn_v_b", { kv, hv, H });
            lmat(blk, "attn_output", { H * hv, E });
            lmat(blk, "attn_gate", { E, H });
            if (!nextn && !win && m.indexer_types[size_t(il)] != 0) {
                const int64_t ihs = m.indexer_head_size;
                lvec(blk, "indexer.k_norm", ihs);
                lvec(blk, "indexer.k_norm", ihs, "bias");
                lmat(blk, "indexer.proj", { E, m.indexer_n_head }, DADE_TYPE_F32);
                lmat(blk, "indexer.attn_k", { E, ihs });
                lmat(blk, "indexer.attn_q_b", { m.n_lora_q, ihs * m.indexer_n_head });
            }
            lvec(blk, "ffn_norm", E);
            if (dense || nextn) {
                lmat(blk, "ffn_gate", { E, F });
                lmat(blk, "ffn_up", { E, F });
                lmat(blk, "ffn_down", { F, E });
            } else {
                lmat(blk, "ffn_gate_inp", { E, X }, DADE_TYPE_F32);
                if (!moe_omitted(m, "exp_probs_b")) {
                    TensorSpec b{ blk + "exp_probs_b.bias", DADE_TYPE_F32, { X }, true };
                    b.scale = 0.1f;
                    out.push_back(b);
                }
                lmat(blk, "ffn_gate_exps", { E, Fe, X });
                lmat(blk, "ffn_up_exps", { E, Fe, X });
                lmat(blk, "ffn_down_exps", { Fe, E, X });
                lmat(blk, "ffn_gate_shexp", { E, Fs });
                lmat(blk, "ffn_up_shexp", { E, Fs });
                lmat(blk, "ffn_down_shexp", { Fs, E });
            }
            if (nextn) {
                lmat(blk, "nextn.eh_proj", { 2 * E, E });
                lvec(blk, "nextn.enorm", E);
                lvec(blk, "nextn.hnorm", E);
                lmat(blk, "nextn.embed_tokens", { E, V });
                lvec(blk, "nextn.shared_head_norm", E);
            }
            continue;
        }
        if (ds) {
            if (m.n_lora_q != 0) {
                lvec(blk, "attn_q_a_norm", m.n_lora_q);
                lmat(blk, "attn_q_a", { E, m.n_lora_q });
                lmat(blk, "attn_q_b", { m.n_lora_q, H * lt.hk });
            } else {
                lmat(blk, "attn_q", { E, H * lt.hk });
            }
            lvec(blk, "attn_kv_a_norm", m.n_lora_kv);
            lmat(blk, "attn_kv_a_mqa", { E, m.n_lora_kv + lt.rot });
            if (m.mla) {
                lmat(blk, "attn_k_b", { lt.nope, m.n_lora_kv, H });
                lmat(blk, "attn_v_b", { m.n_lora_kv, lt.hv, H });
            } else {
                lmat(blk, "attn_kv_b", { m.n_lora_kv, H * (lt.nope + lt.hv) });
            }
            lmat(blk, "attn_output", { H * lt.hv, E });
            const bool full = m.indexer_types.empty() || il >= int(m.indexer_types.size()) ||
                              m.indexer_types[size_t(il)] != 0;
            if (m.indexer_n_head > 0 && full) {
                const int64_t ihs = m.indexer_head_size;
                lvec(blk, "indexer.k_norm", ihs);
                lvec(blk, "indexer.k_norm", ihs, "bias");
                lmat(blk, "indexer.proj", { E, m.indexer_n_head }, DADE_TYPE_F32);
                lmat(blk, "indexer.attn_k", { E, ihs });
                lmat(blk, "indexer.attn_q_b", { m.n_lora_q, ihs * m.indexer_n_head });
            }
        } else {
            const int64_t q = ocr || coh ? E : hd * H;
            lmat(blk, "attn_q", { E, q });
            lmat(blk, "attn_k", { E, kvw });
            lmat(blk, "attn_v", { E, kvw });
            for (char c : m.qkv_biases) {
                lvec(blk, std::string("attn_") + c, c == 'q' ? q : kvw, "bias");
            }
            lmat(blk, "attn_output", { q, E });
        }
        if (glm_moe || hy3 || a == "dots1") {
            lvec(blk, "attn_q_norm", hd);
            lvec(blk, "attn_k_norm", hd);
        }
        if (a == "command-r" && m.n_layer >= 64) {
            // one weight row per head
            if (!moe_omitted(m, "attn_q_norm")) {
                out.push_back(tiny_tensor(blk + "attn_q_norm.weight", DADE_TYPE_F32, { hd, H }));
            }
            if (!moe_omitted(m, "attn_k_norm")) {
                out.push_back(tiny_tensor(blk + "attn_k_norm.weight", DADE_TYPE_F32, { hd, m.n_head_kv }));
            }
        }
        if (glm || glm_moe) {
            lvec(blk, "post_attention_norm", E);
        }
        if (ds || ocr || glm || hy3 || a == "dots1") {
            lvec(blk, "ffn_norm", E);
        }
        if (glm) {
            lmat(blk, "ffn_up", { E, 2 * F });
            lmat(blk, "ffn_down", { F, E });
            lvec(blk, "post_ffw_norm", E);
        } else if (dense || X == 0) {
            lmat(blk, "ffn_gate", { E, F });
            lmat(blk, "ffn_up", { E, F });
            lmat(blk, "ffn_down", { F, E });
        } else {
            lmat(blk, "ffn_gate_inp", { E, X }, DADE_TYPE_F32);
            if (!coh && !moe_omitted(m, "exp_probs_b")) {
                // Hunyuan V3 names the selection bias without a suffix
                TensorSpec b{ blk + (hy3 ? "exp_probs_b" : "exp_probs_b.bias"), DADE_TYPE_F32, { X }, true };
                b.scale = 0.1f;
                out.push_back(b);
            }
            if (m.merged_gate_up) {
                lmat(blk, "ffn_gate_up_exps", { E, 2 * Fe, X });
            } else {
                lmat(blk, "ffn_gate_exps", { E, Fe, X });
                lmat(blk, "ffn_up_exps", { E, Fe, X });
            }
            lmat(blk, "ffn_down_exps", { Fe, E, X });
            if (Fs > 0) {
                lmat(blk, "ffn_gate_shexp", { E, Fs });
                lmat(blk, "ffn_up_shexp", { E, Fs });
                lmat(blk, "ffn_down_shexp", { Fs, E });
            }
        }
        if (nextn) {
            lmat(blk, "nextn.eh_proj", { 2 * E, E });
            lvec(blk, "nextn.enorm", E);
            lvec(blk, "nextn.hnorm", E);
            lmat(blk, "nextn.embed_tokens", { E, V });
            lmat(blk, "nextn.shared_head_head", { E, V });
            lvec(blk, "nextn.shared_head_norm", E);
        }
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

// The latent attention's keys: the latent rank, one latent key head (the
// cache row is the latent and its rotary part) and the latent head sizes.
static void latent_keys(GgufBuilder & b, const TinyModel & m) {
    const std::string & a  = m.arch;
    const Latent        lt = latent(m);
    b.set_u32(a + ".attention.kv_lora_rank", uint32_t(m.n_lora_kv));
    b.set_u32(a + ".attention.head_count_kv", 1);
    b.set_u32(a + ".attention.key_length", uint32_t(m.n_lora_kv + lt.rot));
    b.set_u32(a + ".attention.value_length", uint32_t(m.n_lora_kv));
    b.set_u32(a + ".attention.key_length_mla", uint32_t(lt.hk));
    b.set_u32(a + ".attention.value_length_mla", uint32_t(lt.hv));
}

void tiny_moe_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    b.set_u32(a + ".block_count", uint32_t(m.block_count >= 0 ? m.block_count : m.n_layer + m.n_nextn));
    if (m.n_nextn > 0) {
        b.set_u32(a + ".nextn_predict_layers", uint32_t(m.n_nextn));
    }
    if (m.n_rot > 0) {
        b.set_u32(a + ".rope.dimension_count", uint32_t(m.n_rot));
    }
    if (m.n_expert > 0) {
        b.set_u32(a + ".leading_dense_block_count", uint32_t(m.n_dense_lead));
        b.set_u32(a + ".expert_feed_forward_length", uint32_t(m.n_ff_exp));
        b.set_u32(a + ".expert_shared_count", uint32_t(m.n_expert_shared));
    }
    if (a == "command-r" || a == "cohere2" || a == "cohere2moe") {
        // layer norms (Cohere 2 MoE's RMS form is a variant of its tests);
        // logits at half scale
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
        gguf_remove_key(b.kv(), (a + ".attention.layer_norm_rms_epsilon").c_str());
        b.set_f32(a + ".logit_scale", 0.5f);
    }
    if (a == "hy_v4") {
        b.set_u32(a + ".attention.q_lora_rank", uint32_t(m.n_lora_q));
        latent_keys(b, m);
        b.set_bool(a + ".expert_weights_norm", true);
        b.set_u32(a + ".hyper_connection.count", uint32_t(m.n_hc));
        b.set_f32(a + ".hyper_connection.epsilon", m.hc_eps);
        b.set_f32(a + ".hyper_connection.magnitude", m.hc_mag);
    }
    if (m.indexer_n_head > 0) {
        b.set_u32(a + ".attention.indexer.head_count", uint32_t(m.indexer_n_head));
        b.set_u32(a + ".attention.indexer.key_length", uint32_t(m.indexer_head_size));
        b.set_u32(a + ".attention.indexer.top_k", uint32_t(m.indexer_top_k));
    }
    if (!m.indexer_types.empty()) {
        b.set_arr_i32(a + ".attention.indexer.types", m.indexer_types);
    }
    if (m.gating_func >= 0) {
        b.set_u32(a + ".expert_gating_func", uint32_t(m.gating_func));
    }
    if (a == "mistral-large4") {
        latent_keys(b, m);
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
        b.set_bool(a + ".expert_weights_norm", true);
        b.set_f32(a + ".expert_weights_scale", 1.5f);
        if (!m.rope_pattern.empty()) {
            b.set_arr_i32(a + ".attention.rope_pattern", m.rope_pattern);
        }
        if (!m.kv_source_map.empty()) {
            b.set_arr_i32(a + ".attention.kv_source_map", m.kv_source_map);
        }
    }
    if (a == "dots3note") {
        const Latent lt = latent(m);
        b.set_u32(a + ".attention.q_lora_rank", uint32_t(m.n_lora_q));
        b.set_u32(a + ".attention.kv_lora_rank", uint32_t(m.n_lora_kv));
        b.set_u32(a + ".attention.key_length_mla", uint32_t(lt.hk));
        b.set_u32(a + ".attention.value_length_mla", uint32_t(lt.hv));
        b.set_u32(a + ".attention.kv_lora_rank_swa", uint32_t(m.n_lora_kv_swa));
        b.set_u32(a + ".attention.key_length_mla_swa", uint32_t(m.mla_nope_swa + lt.rot));
        b.set_u32(a + ".attention.value_length_mla_swa", uint32_t(m.mla_v_swa));
        // the cache rows: one latent key head of the latent and its rotary part
        b.set_u32(a + ".attention.head_count_kv", 1);
        b.set_u32(a + ".attention.key_length", uint32_t(m.n_lora_kv + lt.rot));
        b.set_u32(a + ".attention.value_length", uint32_t(m.n_lora_kv));
        b.set_u32(a + ".attention.key_length_swa", uint32_t(m.n_lora_kv_swa + lt.rot));
        b.set_u32(a + ".attention.value_length_swa", uint32_t(m.n_lora_kv_swa));
        b.set_arr_i32(a + ".attention.sliding_window_pattern", m.swa_pattern);
    }
    if (latent_row(a)) {
        const Latent lt = latent(m);
        if (m.q_lora_key) {
            b.set_u32(a + ".attention.q_lora_rank", uint32_t(m.n_lora_q));
        }
        if (m.mla) {
            latent_keys(b, m);
        } else {
            b.set_u32(a + ".attention.kv_lora_rank", uint32_t(m.n_lora_kv));
            b.set_u32(a + ".attention.head_count_kv", uint32_t(m.n_head));
            b.set_u32(a + ".attention.key_length", uint32_t(lt.hk));
            b.set_u32(a + ".attention.value_length", uint32_t(lt.hv));
        }
    }
}

}  // namespace gguf_test_files
