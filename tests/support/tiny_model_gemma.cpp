// The kit's Gemma 3n and Gemma 4 rows: gemma3n (21 layers, so that layer
// 20 reads the cache of layer 18 and the first ten layers cut their gate,
// window 3 on layers il mod 5 < 4, two AltUp streams, laurel rank 4 and a
// per-layer width of 8; no softcap key, so the class's 30 applies) and
// gemma4, gemma-embedding2 and the gemma4-assistant draft (below). Small
// coefficient tables and matrices whose rows hold no whole blocks of the
// row's type stay f32.
#include "tiny_model.h"

#include <algorithm>
#include <stdexcept>

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_gemma_rows = { "gemma3n", "gemma4", "gemma-embedding2" };

// gemma4's layers that hold experts (with n_expert set)
bool expert_layer(int il) { return il % 3 == 1; }

}  // namespace

bool tiny_is_gemma_row(const std::string & arch) {
    if (arch == "gemma4-assistant") {
        return true;  // a draft over gemma4's row, outside the conformance list
    }
    for (const auto & r : k_gemma_rows) {
        if (r == arch) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string> & tiny_gemma_row_names() { return k_gemma_rows; }

void tiny_gemma_row(TinyModel & m) {
    if (m.arch == "gemma3n") {
        m.n_layer      = 21;
        m.n_swa        = 3;
        m.n_altup      = 2;
        m.laurel_rank  = 4;
        m.n_per_layer  = 8;
        m.n_head_kv    = 1;
        m.n_ff         = 32;  // few GELU values per layer keep rounding ties rare
        m.with_output  = false;
        m.weight_scale = 0.5f;
        return;
    }
    if (m.arch == "gemma4") {
        // window layers 0-2 and 4 with heads of 16, full layers 3 and 5 with
        // heads of 32 and the shared factor table; layers 4 and 5 read the
        // caches of layers 2 and 3; layer 1 takes V from K's projection
        m.n_layer         = 6;
        m.n_swa           = 3;
        m.swa_pattern     = { 1, 1, 1, 0, 1, 0 };
        m.n_shared_kv     = 2;
        m.n_head_kv       = 1;  // few f16 key and value roundings a step
        m.n_embd_head     = 32;
        m.n_embd_head_swa = 16;
        m.n_per_layer     = 8;
        m.no_v_layers     = { 1 };
        m.rope_freqs      = true;
        m.with_output     = false;
        return;
    }
    if (m.arch == "gemma-embedding2") {
        // window 4 on layers 0-4 by the default pattern, rows of 48 out
        m.n_layer     = 6;
        m.n_swa       = 4;
        m.n_per_layer = 8;
        m.cls_out     = 48;
        m.pooling     = 1;
        m.with_output = false;
        return;
    }
    if (m.arch == "gemma4-assistant") {
        // two layers over the caches of gemma4's row (32 wide, its rows 64):
        // a window layer with heads of 16, a full one with heads of 32
        m.n_layer         = 0;
        m.n_nextn         = 2;
        m.n_embd          = 32;
        m.n_head          = 2;
        m.n_head_kv       = 1;
        m.n_ff            = 64;
        m.n_swa           = 3;
        m.swa_pattern     = { 1, 0 };
        m.n_embd_head     = 32;
        m.n_embd_head_swa = 16;
        m.cls_out         = 64;
        m.rope_freqs      = true;
        m.with_output     = false;
        return;
    }
    throw std::invalid_argument("no Gemma row '" + m.arch + "'");
}

static std::vector<TensorSpec> tiny_gemma4_tensors(const TinyModel & m);

static std::vector<TensorSpec> tiny_embedding2_tensors(const TinyModel & m);

static std::vector<TensorSpec> tiny_assistant_tensors(const TinyModel & m);

std::vector<TensorSpec> tiny_gemma_tensors(const TinyModel & m) {
    if (m.arch == "gemma4-assistant") {
        return tiny_assistant_tensors(m);
    }
    if (m.arch == "gemma-embedding2") {
        return tiny_embedding2_tensors(m);
    }
    if (m.arch != "gemma3n") {
        return tiny_gemma4_tensors(m);
    }
    const int64_t E = m.n_embd, F = m.n_ff, V = m.vocab_size(), hd = m.head_dim();
    const int64_t L = m.n_layer, P = m.n_per_layer, A = m.n_altup, R = m.laurel_rank;
    const int64_t q = hd * m.n_head, kv = hd * m.n_head_kv;
    // a matrix in the row's type, or f32 when its rows hold no whole blocks
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) { return tiny_fit_mat(m, name, std::move(ne)); };
    auto vec = [](const std::string & name, std::vector<int64_t> ne) {
        return tiny_tensor(name, DADE_TYPE_F32, std::move(ne));
    };
    // the AltUp coefficients and the norms after the two GELU blocks stay
    // small: a value of the f16 GELU table one step off, as an f32 sum may
    // round where numpy's f64 one does not, then moves the logits of a
    // 21-layer stack by less than the tolerance
    auto coef = [](const std::string & name, std::vector<int64_t> ne) {
        return tiny_tensor(name, DADE_TYPE_F32, std::move(ne), 0.1f);
    };
    std::vector<TensorSpec> out = { mat("token_embd.weight", { E, V }), vec("output_norm.weight", { E }) };
    if (m.with_output) {
        out.push_back(mat("output.weight", { E, V }));
    }
    out.push_back(mat("altup_proj.weight", { E, E, A - 1 }));
    out.push_back(mat("altup_unembd_proj.weight", { E, E, A - 1 }));
    out.push_back(vec("per_layer_token_embd.weight", { P * L, V }));
    out.push_back(mat("per_layer_model_proj.weight", { E, P * L }));
    out.push_back(vec("per_layer_proj_norm.weight", { P }));
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        out.push_back(vec(blk + "attn_norm.weight", { E }));
        out.push_back(mat(blk + "attn_q.weight", { E, q }));
        out.push_back(mat(blk + "attn_k.weight", { E, kv }));
        out.push_back(mat(blk + "attn_v.weight", { E, kv }));
        out.push_back(mat(blk + "attn_output.weight", { q, E }));
        out.push_back(vec(blk + "attn_q_norm.weight", { hd }));
        out.push_back(vec(blk + "attn_k_norm.weight", { hd }));
        out.push_back(vec(blk + "post_attention_norm.weight", { E }));
        out.push_back(vec(blk + "ffn_norm.weight", { E }));
        out.push_back(mat(blk + "ffn_gate.weight", { E, F }));
        out.push_back(mat(blk + "ffn_up.weight", { E, F }));
        out.push_back(mat(blk + "ffn_down.weight", { F, E }));
        out.push_back(coef(blk + "post_ffw_norm.weight", { E }));
        out.push_back(mat(blk + "inp_gate.weight", { E, P }));
        out.push_back(mat(blk + "proj.weight", { P, E }));
        out.push_back(coef(blk + "post_norm.weight", { E }));
        out.push_back(coef(blk + "altup_correct_coef.weight", { A, A }));
        out.push_back(vec(blk + "altup_correct_scale.weight", { E }));
        out.push_back(coef(blk + "altup_predict_coef.weight", { A, A * A }));
        out.push_back(mat(blk + "altup_router.weight", { E, A }));
        out.push_back(vec(blk + "altup_router_norm.weight", { E }));
        out.push_back(mat(blk + "laurel_l.weight", { E, R }));
        out.push_back(mat(blk + "laurel_r.weight", { R, E }));
        out.push_back(vec(blk + "laurel_post_norm.weight", { E }));
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

// Gemma 4: per-layer head sizes by the window pattern, the factor table of
// the full layers, layers past n_layer - n_shared_kv without K, and with
// n_expert the experts beside the dense block on layers il % 3 == 1.
static std::vector<TensorSpec> tiny_gemma4_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, F = m.n_ff, V = m.vocab_size(), L = m.n_layer, P = m.n_per_layer;
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) { return tiny_fit_mat(m, name, std::move(ne)); };
    auto vec = [](const std::string & name, std::vector<int64_t> ne) {
        return tiny_tensor(name, DADE_TYPE_F32, std::move(ne));
    };
    // the norms after the GELU blocks stay small, as in gemma3n's row
    auto small = [](const std::string & name, std::vector<int64_t> ne) {
        return tiny_tensor(name, DADE_TYPE_F32, std::move(ne), 0.1f);
    };
    auto is_swa = [&](int il) { return il < int(m.swa_pattern.size()) && m.swa_pattern[size_t(il)] != 0; };
    std::vector<TensorSpec> out = { mat("token_embd.weight", { E, V }), vec("output_norm.weight", { E }) };
    if (m.with_output) {
        out.push_back(mat("output.weight", { E, V }));
    }
    if (P > 0) {
        out.push_back(vec("per_layer_token_embd.weight", { P * L, V }));
        out.push_back(mat("per_layer_model_proj.weight", { E, P * L }));
        out.push_back(vec("per_layer_proj_norm.weight", { P }));
    }
    if (m.rope_freqs) {
        TensorSpec f = vec("rope_freqs.weight", { m.head_dim() / 2 });
        f.scale      = 0.5f;
        f.offset     = 1.5f;
        out.push_back(f);
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string blk  = "blk." + std::to_string(il) + ".";
        const int64_t     H    = is_swa(il) ? m.n_embd_head_swa : m.head_dim();
        const bool        own  = il < m.n_layer - m.n_shared_kv;
        const bool        no_v = std::find(m.no_v_layers.begin(), m.no_v_layers.end(), il) != m.no_v_layers.end();
        out.push_back(vec(blk + "attn_norm.weight", { E }));
        out.push_back(mat(blk + "attn_q.weight", { E, H * m.n_head }));
        if (own) {
            out.push_back(mat(blk + "attn_k.weight", { E, H * m.n_head_kv }));
            if (!no_v) {
                out.push_back(mat(blk + "attn_v.weight", { E, H * m.n_head_kv }));
            }
            out.push_back(vec(blk + "attn_k_norm.weight", { H }));
        }
        out.push_back(mat(blk + "attn_output.weight", { H * m.n_head, E }));
        out.push_back(vec(blk + "attn_q_norm.weight", { H }));
        out.push_back(vec(blk + "post_attention_norm.weight", { E }));
        TensorSpec los = vec(blk + "layer_output_scale.weight", { 1 });
        los.scale      = 0.25f;
        los.offset     = 1.0f;
        out.push_back(los);
        out.push_back(vec(blk + "ffn_norm.weight", { E }));
        out.push_back(mat(blk + "ffn_gate.weight", { E, F }));
        out.push_back(mat(blk + "ffn_up.weight", { E, F }));
        out.push_back(mat(blk + "ffn_down.weight", { F, E }));
        out.push_back(small(blk + "post_ffw_norm.weight", { E }));
        if (m.n_expert > 0 && expert_layer(il)) {
            const int64_t FE = m.expert_width(), X = m.n_expert;
            out.push_back(mat(blk + "ffn_gate_inp.weight", { E, X }));
            out.back().type = DADE_TYPE_F32;
            TensorSpec gs   = vec(blk + "ffn_gate_inp.scale", { E });
            gs.scale        = 0.5f;
            gs.offset       = 1.0f;
            out.push_back(gs);
            out.push_back(vec(blk + "pre_ffw_norm_2.weight", { E }));
            out.push_back(vec(blk + "post_ffw_norm_1.weight", { E }));
            out.push_back(vec(blk + "post_ffw_norm_2.weight", { E }));
            out.push_back(mat(blk + "ffn_gate_exps.weight", { E, FE, X }));
            out.push_back(mat(blk + "ffn_up_exps.weight", { E, FE, X }));
            out.push_back(mat(blk + "ffn_down_exps.weight", { FE, E, X }));
        }
        if (P > 0) {
            out.push_back(mat(blk + "inp_gate.weight", { E, P }));
            out.push_back(mat(blk + "proj.weight", { P, E }));
            out.push_back(small(blk + "post_norm.weight", { E }));
        }
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

// EmbeddingGemma 2: the Gemma 4 layer without experts or shared caches,
// its per-layer rows from the input alone, and the output projection.
static std::vector<TensorSpec> tiny_embedding2_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, F = m.n_ff, V = m.vocab_size(), L = m.n_layer, P = m.n_per_layer;
    const int64_t hd = m.head_dim(), q = hd * m.n_head, kv = hd * m.n_head_kv;
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) { return tiny_fit_mat(m, name, std::move(ne)); };
    auto vec = [](const std::string & name, std::vector<int64_t> ne) {
        return tiny_tensor(name, DADE_TYPE_F32, std::move(ne));
    };
    std::vector<TensorSpec> out = { mat("token_embd.weight", { E, V }), mat("per_layer_model_proj.weight", { E, L * P }),
                                    vec("per_layer_proj_norm.weight", { P }), vec("output_norm.weight", { E }),
                                    mat("output.weight", { E, m.cls_out > 0 ? m.cls_out : E }) };
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        for (const auto & [name, ne] : std::vector<std::pair<const char *, std::vector<int64_t>>>{
                 { "attn_q", { E, q } }, { "attn_k", { E, kv } }, { "attn_v", { E, kv } }, { "attn_output", { q, E } },
                 { "ffn_gate", { E, F } }, { "ffn_up", { E, F } }, { "ffn_down", { F, E } }, { "inp_gate", { E, P } },
                 { "proj", { P, E } } }) {
            out.push_back(mat(blk + name + ".weight", ne));
        }
        for (const char * norm : { "attn_norm", "post_attention_norm", "ffn_norm", "post_ffw_norm", "post_norm" }) {
            out.push_back(vec(blk + norm + ".weight", { E }));
        }
        out.push_back(vec(blk + "attn_q_norm.weight", { hd }));
        out.push_back(vec(blk + "attn_k_norm.weight", { hd }));
        TensorSpec los = vec(blk + "layer_output_scale.weight", { 1 });
        los.scale      = 0.25f;
        los.offset     = 1.0f;
        out.push_back(los);
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

// The assistant: the projections in and out of the target's width, and
// per NextN layer Q alone, the sandwich norms and the output scale.
static std::vector<TensorSpec> tiny_assistant_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, F = m.n_ff, V = m.vocab_size(), T = m.cls_out;
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) { return tiny_fit_mat(m, name, std::move(ne)); };
    auto vec = [](const std::string & name, std::vector<int64_t> ne) {
        return tiny_tensor(name, DADE_TYPE_F32, std::move(ne));
    };
    std::vector<TensorSpec> out = { mat("token_embd.weight", { E, V }), vec("output_norm.weight", { E }),
                                    mat("nextn.post_projection.weight", { E, T }),
                                    mat("nextn.pre_projection.weight", { 2 * T, E }) };
    TensorSpec f = vec("rope_freqs.weight", { m.head_dim() / 2 });
    f.scale      = 0.5f;
    f.offset     = 1.5f;
    out.push_back(f);
    for (int il = 0; il < m.n_nextn; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        const int64_t     H   = m.swa_pattern[size_t(il)] != 0 ? m.n_embd_head_swa : m.head_dim();
        out.push_back(vec(blk + "attn_norm.weight", { E }));
        out.push_back(mat(blk + "attn_q.weight", { E, H * m.n_head }));
        out.push_back(mat(blk + "attn_output.weight", { H * m.n_head, E }));
        out.push_back(vec(blk + "attn_q_norm.weight", { H }));
        out.push_back(vec(blk + "post_attention_norm.weight", { E }));
        TensorSpec los = vec(blk + "layer_output_scale.weight", { 1 });
        los.scale      = 0.25f;
        los.offset     = 1.0f;
        out.push_back(los);
        out.push_back(vec(blk + "ffn_norm.weight", { E }));
        out.push_back(mat(blk + "ffn_gate.weight", { E, F }));
        out.push_back(mat(blk + "ffn_up.weight", { E, F }));
        out.push_back(mat(blk + "ffn_down.weight", { F, E }));
        out.push_back(vec(blk + "post_ffw_norm.weight", { E }));
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

void tiny_gemma_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string a = m.arch;
    if (a == "gemma3n") {
        return;
    }
    if (a == "gemma-embedding2") {
        b.set_u32(a + ".embedding_length_per_layer_input", uint32_t(m.n_per_layer));
        return;
    }
    b.set_arr_i32(a + ".attention.sliding_window_pattern", m.swa_pattern);
    b.set_u32(a + ".attention.key_length_swa", uint32_t(m.n_embd_head_swa));
    b.set_u32(a + ".attention.value_length_swa", uint32_t(m.n_embd_head_swa));
    if (a == "gemma4-assistant") {
        return;
    }
    if (m.n_shared_kv > 0) {
        b.set_u32(a + ".attention.shared_kv_layers", uint32_t(m.n_shared_kv));
    }
    b.set_u32(a + ".embedding_length_per_layer_input", uint32_t(m.n_per_layer));
}

}  // namespace gguf_test_files
