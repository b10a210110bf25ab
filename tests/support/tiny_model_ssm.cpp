// The kit's rows of the state-space family and its hybrids: mamba (Mamba-1
// mixers, one state row per channel, a time-step rank of 4) and mamba2
// (Mamba-2 mixers: four heads of 32 channels, two B/C groups, the grouped
// output norm), both with the inner width twice the embedding and a kernel
// of 4; plamo (parallel attention and feed-forward branches) and plamo2
// (recurrent layers 1 and 3, where the KV head count is 0, with PLaMo 2's
// mixer over four heads of 32 channels; attention layers 0 and 2 with a
// fused Q/K/V and per-head norms; every block between two norms);
// nemotron (LayerNorms with biases, a squared-ReLU block without gate) and
// the hybrids nemotron_h and nemotron_h_moe: six layers Mamba-2, feed-
// forward, attention, feed-forward, Mamba-2, feed-forward (the kinds from
// the per-layer KV heads and feed-forward widths), the feed-forward layers
// dense in nemotron_h and routed experts with a shared expert and a latent
// projection in nemotron_h_moe, which also ends in one draft layer; and
// minimax-01: four layers, lightning layers 0 and 2 (interval 2) over four
// heads of 16, softmax layers 1 and 3 over two KV heads, routed experts (four,
// two used, 32 wide) in every layer and a residual scale of 0.75; the
// attention row minimax-m2: two layers with Q and K normed over their full
// width and routed experts under sigmoid gating with a selection bias;
// minimax-m3: three layers, a dense lead layer and two of routed experts
// with a shared expert, Q and K normed per head, indexers (two heads of 16,
// one per KV head) on layers 1 and 2 keeping the best 4 blocks of 4
// positions and each token's own block; zezir16: two passes of three
// layers (Mamba-2, attention, Mamba-2) over three streams, a depth memory
// of 16-wide entries, routing features of 8, latent experts (four, two
// used, 32 wide, a latent width of 32) with a shared expert.
#include "tiny_model.h"

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_ssm_rows = { "mamba",    "mamba2",     "plamo",         "plamo2",
                                          "nemotron", "nemotron_h", "nemotron_h_moe", "minimax-01",
                                          "minimax-m2", "minimax-m3", "zezir16" };

// nemotron_h's layer kinds: 'm' Mamba-2, 'a' attention, 'f' feed-forward
const char * const k_nemotron_h_kinds = "mfafmf";
bool is_nemotron_h(const TinyModel & m) { return m.arch == "nemotron_h" || m.arch == "nemotron_h_moe"; }

bool is_plamo(const TinyModel & m) { return m.arch == "plamo" || m.arch == "plamo2"; }

// The Mamba-2 mixers of the hybrid rows: a kernel of 4, a state of 16,
// heads of 32 channels in two B/C groups.
void mamba2_sizes(TinyModel & m) {
    m.ssm_kernel   = 4;
    m.mamba_state  = 16;
    m.mamba_head   = 32;
    m.mamba_groups = 2;
}

}  // namespace

bool tiny_is_ssm_row(const std::string & arch) {
    for (const auto & r : k_ssm_rows) {
        if (r == arch) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string> & tiny_ssm_row_names() { return k_ssm_rows; }

void tiny_ssm_row(TinyModel & m) {
    if (m.arch == "plamo" || m.arch == "nemotron") {
        return;
    }
    if (m.arch == "zezir16") {
        m.n_passes      = 2;
        m.pass_kinds    = "mam";
        m.n_layer       = 6;
        mamba2_sizes(m);
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_exp      = 32;
        m.n_ff_shexp    = 32;
        m.n_lat         = 32;
        m.n_hc          = 3;
        m.mem_len       = 16;
        m.route_len     = 8;
        m.pass_lora     = 4;
        m.cont_limit    = 3.0f;
        m.weight_scale  = 0.3f;
        return;
    }
    if (m.arch == "minimax-m3") {
        m.n_layer           = 3;
        m.n_dense_lead      = 1;
        m.n_expert          = 4;
        m.n_expert_used     = 2;
        m.n_ff_exp          = 32;
        m.n_expert_shared   = 1;
        m.gating_func       = 2;
        m.indexer_n_head    = m.n_head_kv;
        m.indexer_head_size = m.head_dim();
        m.indexer_top_k     = 4;  // every block of up to 16 positions: dense attention's rows
        m.indexer_block     = 4;
        m.indexer_local     = 1;
        return;
    }
    if (m.arch == "minimax-m2") {
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff          = 32;
        m.n_ff_exp      = 32;
        m.gating_func   = 2;
        return;
    }
    if (m.arch == "minimax-01") {
        m.n_layer            = 4;
        m.full_attn_interval = 2;
        m.n_expert           = 4;
        m.n_expert_used      = 2;
        m.n_ff               = 32;
        m.residual_scale     = 0.75f;
        return;
    }
    if (is_nemotron_h(m)) {
        m.n_layer = 6;
        mamba2_sizes(m);
        if (m.arch == "nemotron_h_moe") {
            m.n_expert      = 4;
            m.n_expert_used = 2;
            m.n_ff_exp      = 32;
            m.n_ff_shexp    = 64;
            m.n_lat         = 32;
            m.n_nextn       = 1;
        }
        return;
    }
    if (m.arch == "plamo2") {
        m.n_layer          = 4;
        m.n_embd_head      = 16;
        m.ssm_kernel       = 4;
        m.mamba_state      = 16;
        m.mamba_head       = 32;
        m.recurrent_layers = { 0, 1, 0, 1 };
        return;
    }
    m.ssm_kernel   = 4;
    m.mamba_state  = 16;
    m.weight_scale = 0.5f;
    if (m.arch == "mamba2") {
        m.mamba_head   = 32;
        m.mamba_groups = 2;
    } else {
        m.mamba_dt_rank = 4;
    }
}

int TinyModel::mamba_inner() const { return 2 * n_embd; }

// PLaMo's layers: one norm, attention and the gated feed-forward block.
// PLaMo 2's: recurrent or attention mixer, each block between two norms
// (the norms after a block carry no suffix).
static std::vector<TensorSpec> plamo_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, V = m.vocab_size(), F = m.n_ff, hd = m.head_dim();
    std::vector<TensorSpec> out;
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        out.push_back(tiny_mat(m, name, std::move(ne)));
    };
    auto vec = [&](const std::string & name, std::vector<int64_t> ne, float scale = 1.0f, float offset = 0.0f) {
        out.push_back(tiny_tensor(name, DADE_TYPE_F32, std::move(ne), scale, offset));
    };
    mat("token_embd.weight", { E, V });
    vec("output_norm.weight", { E });
    if (m.with_output || m.arch == "plamo") {
        mat("output.weight", { E, V });
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        vec(blk + "attn_norm.weight", { E });
        if (m.arch == "plamo") {
            mat(blk + "attn_q.weight", { E, E });
            mat(blk + "attn_k.weight", { E, hd * m.n_head_kv });
            mat(blk + "attn_v.weight", { E, hd * m.n_head_kv });
            mat(blk + "attn_output.weight", { E, E });
            mat(blk + "ffn_gate.weight", { E, F });
            mat(blk + "ffn_down.weight", { F, E });
            mat(blk + "ffn_up.weight", { E, F });
            continue;
        }
        const bool recr = !m.recurrent_layers.empty() && m.recurrent_layers[size_t(il)] != 0;
        if (recr) {
            const int64_t I = m.mamba_inner(), S = m.mamba_state, H = I / m.mamba_head;
            const int64_t D = E / 16 >= 65 ? E / 16 : 64;
            mat(blk + "ssm_in.weight", { E, 2 * I });
            vec(blk + "ssm_conv1d.weight", { m.ssm_kernel, I }, 0.5f);
            mat(blk + "ssm_x.weight", { I, D + 2 * S });
            mat(blk + "ssm_dt.weight", { D, H });
            vec(blk + "ssm_dt.bias", { H }, 0.5f);
            vec(blk + "ssm_a", { H }, 0.5f, -1.0f);
            vec(blk + "ssm_d", { H });
            mat(blk + "ssm_out.weight", { I, E });
            vec(blk + "ssm_dt_norm", { D }, 0.5f, 1.0f);
            vec(blk + "ssm_b_norm", { S }, 0.5f, 1.0f);
            vec(blk + "ssm_c_norm", { S }, 0.5f, 1.0f);
        } else {
            const int64_t h = m.n_head, hkv = m.n_head_kv;
            mat(blk + "attn_qkv.weight", { E, hkv * hd + (hkv + h) * hd });
            vec(blk + "attn_q_norm.weight", { hd, h }, 0.5f, 1.0f);
            vec(blk + "attn_k_norm.weight", { hd, hkv }, 0.5f, 1.0f);
            mat(blk + "attn_output.weight", { h * hd, E });
        }
        vec(blk + "post_attention_norm", { E }, 0.5f, 1.0f);
        vec(blk + "ffn_norm.weight", { E });
        mat(blk + "ffn_down.weight", { F, E });
        mat(blk + "ffn_up.weight", { E, 2 * F });
        vec(blk + "post_ffw_norm", { E }, 0.5f, 1.0f);
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

// char kind of a nemotron_h layer (the draft layer attends)
static char nemotron_h_kind(const TinyModel & m, int il) {
    return il < m.n_layer ? k_nemotron_h_kinds[il % 6] : 'a';
}

// Nemotron's LayerNorm decoder; Nemotron-H's layers of three kinds and
// the draft layer.
static std::vector<TensorSpec> nemotron_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, V = m.vocab_size(), F = m.n_ff, hd = m.head_dim();
    std::vector<TensorSpec> out;
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        out.push_back(tiny_mat(m, name, std::move(ne)));
    };
    auto vec = [&](const std::string & name, std::vector<int64_t> ne, float scale = 1.0f, float offset = 0.0f) {
        out.push_back(tiny_tensor(name, DADE_TYPE_F32, std::move(ne), scale, offset));
    };
    const bool dense = m.arch == "nemotron";
    mat("token_embd.weight", { E, V });
    vec("output_norm.weight", { E }, 0.5f, 1.0f);
    if (dense) {
        vec("output_norm.bias", { E }, 0.2f);
    }
    if (m.with_output || dense) {
        mat("output.weight", { E, V });
    }
    auto attention = [&](const std::string & blk) {
        mat(blk + "attn_q.weight", { E, hd * m.n_head });
        mat(blk + "attn_k.weight", { E, hd * m.n_head_kv });
        mat(blk + "attn_v.weight", { E, hd * m.n_head_kv });
        mat(blk + "attn_output.weight", { hd * m.n_head, E });
        vec(blk + "attn_output.bias", { E }, 0.2f);
    };
    auto experts = [&](const std::string & blk) {
        const int64_t X = m.n_expert, L = m.n_lat > 0 ? m.n_lat : E;
        mat(blk + "ffn_gate_inp.weight", { E, X });
        out.back().type = DADE_TYPE_F32;
        vec(blk + "exp_probs_b.bias", { X }, 0.3f);
        if (m.n_lat > 0) {
            mat(blk + "ffn_latent_down.weight", { E, L });
            mat(blk + "ffn_latent_up.weight", { L, E });
        }
        mat(blk + "ffn_down_exps.weight", { m.n_ff_exp, L, X });
        mat(blk + "ffn_up_exps.weight", { L, m.n_ff_exp, X });
        mat(blk + "ffn_down_shexp.weight", { m.n_ff_shexp, E });
        mat(blk + "ffn_up_shexp.weight", { E, m.n_ff_shexp });
    };
    for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        vec(blk + "attn_norm.weight", { E }, 0.5f, 1.0f);
        if (dense) {
            vec(blk + "attn_norm.bias", { E }, 0.2f);
            attention(blk);
            vec(blk + "ffn_norm.weight", { E }, 0.5f, 1.0f);
            vec(blk + "ffn_norm.bias", { E }, 0.2f);
            mat(blk + "ffn_down.weight", { F, E });
            mat(blk + "ffn_up.weight", { E, F });
            vec(blk + "ffn_down.bias", { E }, 0.2f);
            vec(blk + "ffn_up.bias", { F }, 0.2f);
            continue;
        }
        if (il >= m.n_layer) {
            vec(blk + "nextn.enorm.weight", { E }, 0.5f, 1.0f);
            vec(blk + "nextn.hnorm.weight", { E }, 0.5f, 1.0f);
            mat(blk + "nextn.eh_proj.weight", { 2 * E, E });
            vec(blk + "nextn.shared_head_norm.weight", { E }, 0.5f, 1.0f);
            attention(blk);
            vec(blk + "post_attention_norm.weight", { E }, 0.5f, 1.0f);
            experts(blk);
            continue;
        }
        switch (nemotron_h_kind(m, il)) {
            case 'm': {
                const int64_t I = m.mamba_inner(), S = m.mamba_state, H = I / m.mamba_head, G = m.mamba_groups;
                const int64_t C = I + 2 * G * S;
                mat(blk + "ssm_in.weight", { E, 2 * I + 2 * G * S + H });
                vec(blk + "ssm_conv1d.weight", { m.ssm_kernel, C }, 0.5f);
                vec(blk + "ssm_conv1d.bias", { C }, 0.2f);
                vec(blk + "ssm_dt.bias", { H }, 0.5f);
                vec(blk + "ssm_a", { 1, H }, 0.5f, -1.0f);
                vec(blk + "ssm_d", { 1, H });
                vec(blk + "ssm_norm.weight", { I / G, G }, 0.5f, 1.0f);
                mat(blk + "ssm_out.weight", { I, E });
                break;
            }
            case 'a': attention(blk); break;
            default:
                if (m.n_expert > 0) {
                    experts(blk);
                } else {
                    mat(blk + "ffn_down.weight", { F, E });
                    mat(blk + "ffn_up.weight", { E, F });
                    vec(blk + "ffn_down.bias", { E }, 0.2f);
                    vec(blk + "ffn_up.bias", { F }, 0.2f);
                }
                break;
        }
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

// MiniMax-M3's layer il after its attn_norm: attention with per-head norms, the dense block
// (lead layers) or routed and shared experts, the indexer where its type
// says so (by default from the first layer after the lead).
template <typename Mat, typename Vec>
static void minimax_m3_layer(const TinyModel & m, int il, Mat & mat, Vec & vec) {
    const int64_t E = m.n_embd, hd = m.head_dim(), q = hd * m.n_head, kv = hd * m.n_head_kv, X = m.n_expert;
    const int64_t F = m.n_ff_exp, FS = F * m.n_expert_shared, Dk = m.indexer_head_size, Hd = m.indexer_n_head;
    const std::string blk = "blk." + std::to_string(il) + ".";
    mat(blk + "attn_q.weight", { E, q }, m.type);
    mat(blk + "attn_k.weight", { E, kv }, m.type);
    mat(blk + "attn_v.weight", { E, kv }, m.type);
    mat(blk + "attn_output.weight", { q, E }, m.type);
    vec(blk + "attn_q_norm.weight", { hd });
    vec(blk + "attn_k_norm.weight", { hd });
    vec(blk + "ffn_norm.weight", { E });
    if (il < m.n_dense_lead) {
        mat(blk + "ffn_gate.weight", { E, m.n_ff }, m.type);
        mat(blk + "ffn_down.weight", { m.n_ff, E }, m.type);
        mat(blk + "ffn_up.weight", { E, m.n_ff }, m.type);
    } else {
        mat(blk + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
        mat(blk + "exp_probs_b.bias", { X }, DADE_TYPE_F32);
        mat(blk + "ffn_gate_exps.weight", { E, F, X }, m.type);
        mat(blk + "ffn_down_exps.weight", { F, E, X }, m.type);
        mat(blk + "ffn_up_exps.weight", { E, F, X }, m.type);
        mat(blk + "ffn_gate_shexp.weight", { E, FS }, m.type);
        mat(blk + "ffn_down_shexp.weight", { FS, E }, m.type);
        mat(blk + "ffn_up_shexp.weight", { E, FS }, m.type);
    }
    const bool indexer = m.indexer_types.empty() ? il >= m.n_dense_lead : m.indexer_types[size_t(il)] != 0;
    if (indexer) {
        mat(blk + "indexer.q_proj.weight", { E, Dk * Hd }, m.type);
        mat(blk + "indexer.k_proj.weight", { E, Dk }, m.type);
        vec(blk + "indexer.q_norm.weight", { Dk });
        vec(blk + "indexer.k_norm.weight", { Dk });
    }
}

// MiniMax-01: lightning layers (tiny_minimax_01_lightning) with the fused
// Q/K/V, the output gate and the output norm; softmax layers with separate
// Q, K, V; MiniMax-M2: Q, K, V with full-width norms and a selection bias;
// routed experts everywhere.
static std::vector<TensorSpec> minimax_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, V = m.vocab_size(), F = m.n_ff, hd = m.head_dim(), X = m.n_expert;
    const int64_t q = hd * m.n_head, kv = hd * m.n_head_kv;
    std::vector<TensorSpec> out;
    // the matrices named in omit (after "blk.N.") are left to extra_tensors
    auto mat = [&](const std::string & name, std::vector<int64_t> ne, dade_type t) {
        const size_t dot = name.find('.', name.find('.') + 1);
        if (name.rfind("blk.", 0) == 0 && m.omit.find(name.substr(dot + 1) + ",") != std::string::npos) {
            return;
        }
        out.push_back(tiny_tensor(name, t, std::move(ne), m.weight_scale));
    };
    auto vec = [&](const std::string & name, std::vector<int64_t> ne) {
        out.push_back(tiny_tensor(name, DADE_TYPE_F32, std::move(ne), 0.5f, 1.0f));
    };
    mat("token_embd.weight", { E, V }, m.type);
    vec("output_norm.weight", { E });
    if (m.with_output) {
        mat("output.weight", { E, V }, m.type);
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        vec(blk + "attn_norm.weight", { E });
        if (m.arch == "minimax-m3") {
            minimax_m3_layer(m, il, mat, vec);
            continue;
        }
        if (m.arch == "minimax-m2") {
            mat(blk + "attn_q.weight", { E, q }, m.type);
            mat(blk + "attn_k.weight", { E, kv }, m.type);
            mat(blk + "attn_v.weight", { E, kv }, m.type);
            vec(blk + "attn_q_norm.weight", { q });
            vec(blk + "attn_k_norm.weight", { kv });
        } else if (tiny_minimax_01_lightning(m, il)) {
            vec(blk + "attn_norm_2.weight", { q });
            mat(blk + "attn_qkv.weight", { E, 3 * q }, m.type);
            mat(blk + "attn_gate.weight", { E, q }, m.type);
        } else {
            mat(blk + "attn_q.weight", { E, q }, m.type);
            mat(blk + "attn_k.weight", { E, kv }, m.type);
            mat(blk + "attn_v.weight", { E, kv }, m.type);
        }
        mat(blk + "attn_output.weight", { q, E }, m.type);
        vec(blk + "ffn_norm.weight", { E });
        mat(blk + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
        if (m.arch == "minimax-m2") {
            TensorSpec b{ blk + "exp_probs_b.bias", DADE_TYPE_F32, { X }, true };
            b.scale = 0.3f;
            out.push_back(b);
        }
        mat(blk + "ffn_gate_exps.weight", { E, F, X }, m.type);
        mat(blk + "ffn_down_exps.weight", { F, E, X }, m.type);
        mat(blk + "ffn_up_exps.weight", { E, F, X }, m.type);
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

// Zezir16: the model-level memory, routing and continuation tensors, then
// the first pass's layers (the later passes share them).
static std::vector<TensorSpec> zezir16_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, V = m.vocab_size(), hd = m.head_dim(), X = m.n_expert, N = m.n_hc;
    const int64_t P = m.n_passes, D = m.mem_len, R = m.route_len, L = m.n_lat, F = m.n_ff_exp, FS = m.n_ff_shexp;
    const int64_t I = m.mamba_inner(), S = m.mamba_state, H = I / m.mamba_head, G = m.mamba_groups;
    const int64_t lpp = int64_t(m.pass_kinds.size());
    int64_t       c   = 1;
    for (char k : m.pass_kinds) {
        c += k == 'a';
    }
    std::vector<TensorSpec> out;
    // a name in omit (after "blk.N.", or whole) is left to extra_tensors
    const TinyStemSet omits{ m, out };
    auto add = [&](const std::string & name, std::vector<int64_t> ne, dade_type t, float scale, float offset) {
        if (omits.omitted(name)) {
            return;
        }
        out.push_back(tiny_tensor(name, t, std::move(ne), scale, offset));
    };
    // Two passes of stream mixes compound every rounding: matrices at half
    // the weight scale keep the model calm enough that an f16 query moves
    // the logits by about 1e-4 of their size, as in the other rows.
    const float ws  = 0.5f * m.weight_scale;
    // rows narrower than a block of the matrix type (the memory's and the
    // routes' small matrices) stay f32, as a converter leaves them
    auto        mat = [&](const std::string & name, std::vector<int64_t> ne) {
        const dade_type t = tiny_fit_type(m, ne[0]);
        add(name, std::move(ne), t, ws, 0.0f);
    };
    auto vec = [&](const std::string & name, std::vector<int64_t> ne, float scale = 0.5f, float offset = 0.0f) {
        add(name, std::move(ne), DADE_TYPE_F32, scale, offset);
    };
    mat("token_embd.weight", { E, V });
    vec("output_norm.weight", { E }, 0.5f, 1.0f);
    if (m.with_output) {
        mat("output.weight", { E, V });
    }
    vec("stream_embd.weight", { N, E }, 0.2f);
    mat("depth_mem_state_write.weight", { E, D });
    mat("depth_mem_meta_write.weight", { R + 3, D });
    vec("depth_mem_entry_bias.weight", { D, c * P });
    for (const char * n : { "depth_mem_key", "depth_mem_value" }) {
        mat(std::string(n) + ".weight", { D, D });
        vec(std::string(n) + ".bias", { D }, 0.2f);
    }
    add("depth_mem_query.weight", { E, D }, m.type, ws * 0.3f, 0.0f);
    vec("depth_mem_query.bias", { D }, 0.2f);
    mat("depth_mem_out.weight", { D, E });
    vec("depth_mem_out.bias", { E }, 0.2f);
    for (const char * n : { "depth_mem_route_state", "depth_mem_route_retr", "depth_mem_route_diff", "cont_hidden_state",
                            "cont_hidden_retr", "cont_hidden_diff" }) {
        mat(std::string(n) + ".weight", { E, R });
    }
    mat("depth_mem_route_hist.weight", { R, R });
    vec("depth_mem_route.bias", { R }, 0.2f);
    mat("depth_mem_stream_gate.weight", { E, N });
    vec("depth_mem_stream_gate.bias", { N }, 0.2f);
    mat("cont_hidden_route.weight", { R, R });
    vec("cont_hidden.bias", { R }, 0.2f);
    mat("cont_output.weight", { R, 1 });
    vec("cont_output.bias", { 1 }, 0.2f);
    for (int64_t k = 0; k < lpp; ++k) {
        const std::string blk = "blk." + std::to_string(k) + ".";
        vec(blk + "attn_norm.weight", { E }, 0.5f, 1.0f);
        vec(blk + "ffn_norm.weight", { E }, 0.5f, 1.0f);
        for (const char * n : { "hc_attn_mix", "hc_ffn_mix" }) {
            vec(blk + n + ".weight", { N, N, P }, 0.5f);
        }
        for (const char * n : { "hc_attn_read", "hc_attn_write", "hc_ffn_read", "hc_ffn_write" }) {
            vec(blk + n + ".weight", { N, P }, 0.5f, 0.5f);
        }
        if (m.pass_kinds[size_t(k)] == 'm') {
            const int64_t C = I + 2 * G * S;
            mat(blk + "ssm_in.weight", { E, 2 * I + 2 * G * S + H });
            vec(blk + "ssm_conv1d.weight", { m.ssm_kernel, C });
            vec(blk + "ssm_conv1d.bias", { C }, 0.2f);
            vec(blk + "ssm_dt.bias", { H });
            vec(blk + "ssm_a", { 1, H }, 0.5f, -1.0f);
            vec(blk + "ssm_d", { 1, H }, 1.0f);
            vec(blk + "ssm_norm.weight", { I / G, G }, 0.5f, 1.0f);
            mat(blk + "ssm_out.weight", { I, E });
        } else {
            const int64_t qkv = (m.n_head + 2 * m.n_head_kv) * hd;
            // small queries and keys: the attention stays far from one-hot
            add(blk + "attn_qkv.weight", { E, qkv }, m.type, ws * 0.3f, 0.0f);
            mat(blk + "attn_output.weight", { hd * m.n_head, E });
            mat(blk + "attn_pass_lora_down.weight", { E, m.pass_lora });
            mat(blk + "attn_pass_lora_up.weight", { m.pass_lora, qkv });
            vec(blk + "attn_pass_gate.weight", { P }, 1.0f);
        }
        mat(blk + "ffn_latent_down.weight", { E, L });
        mat(blk + "ffn_latent_up.weight", { L, E });
        add(blk + "ffn_gate_inp.weight", { L + R, X }, DADE_TYPE_F32, ws, 0.0f);
        vec(blk + "ffn_gate_inp.bias", { X }, 0.2f);
        vec(blk + "exp_probs_b.bias", { X }, 0.3f);
        vec(blk + "ffn_exp_embd.weight", { R, X });
        mat(blk + "ffn_gate_up_exps.weight", { L, 2 * F, X });
        mat(blk + "ffn_down_exps.weight", { F, L, X });
        mat(blk + "ffn_gate_shexp.weight", { L, FS });
        mat(blk + "ffn_up_shexp.weight", { L, FS });
        mat(blk + "ffn_down_shexp.weight", { FS, L });
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

bool tiny_minimax_01_lightning(const TinyModel & m, int il) {
    if (!m.recurrent_layers.empty()) {
        return m.recurrent_layers[size_t(il)] != 0;
    }
    const int every = m.full_attn_interval > 0 ? m.full_attn_interval : 8;
    return (il + 1) % every != 0;
}

std::vector<TensorSpec> tiny_ssm_tensors(const TinyModel & m) {
    if (m.arch == "zezir16") {
        return zezir16_tensors(m);
    }
    if (m.arch == "minimax-01" || m.arch == "minimax-m2" || m.arch == "minimax-m3") {
        return minimax_tensors(m);
    }
    if (is_plamo(m)) {
        return plamo_tensors(m);
    }
    if (m.arch == "nemotron" || is_nemotron_h(m)) {
        return nemotron_tensors(m);
    }
    const int64_t E = m.n_embd, V = m.vocab_size(), I = m.mamba_inner(), S = m.mamba_state, W = m.ssm_kernel;
    const bool    two = m.arch == "mamba2";
    std::vector<TensorSpec> out;
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        out.push_back(tiny_mat(m, name, std::move(ne)));
    };
    // vectors, the taps and the narrow time-step matrix stay f32
    auto vec = [&](const std::string & name, std::vector<int64_t> ne, float scale = 1.0f, float offset = 0.0f) {
        out.push_back(tiny_tensor(name, DADE_TYPE_F32, std::move(ne), scale, offset));
    };
    mat("token_embd.weight", { E, V });
    vec("output_norm.weight", { E });
    if (m.with_output) {
        mat("output.weight", { E, V });
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        vec(blk + "attn_norm.weight", { E });
        if (two) {
            const int64_t H = I / m.mamba_head, G = m.mamba_groups, C = I + 2 * G * S;
            mat(blk + "ssm_in.weight", { E, 2 * I + 2 * G * S + H });
            vec(blk + "ssm_conv1d.weight", { W, C }, 0.5f);
            vec(blk + "ssm_conv1d.bias", { C }, 0.2f);
            vec(blk + "ssm_dt.bias", { H }, 0.5f);
            vec(blk + "ssm_a", { 1, H }, 0.5f, -1.0f);  // a negative decay rate
            vec(blk + "ssm_d", { 1, H });
            vec(blk + "ssm_norm.weight", { I / G, G }, 0.5f, 1.0f);
        } else {
            const int64_t R = m.mamba_dt_rank;
            mat(blk + "ssm_in.weight", { E, 2 * I });
            vec(blk + "ssm_conv1d.weight", { W, I }, 0.5f);
            vec(blk + "ssm_conv1d.bias", { I }, 0.2f);
            mat(blk + "ssm_x.weight", { I, R + 2 * S });
            vec(blk + "ssm_dt.weight", { R, I }, 0.5f);
            vec(blk + "ssm_dt.bias", { I }, 0.5f);
            vec(blk + "ssm_a", { S, I }, 0.5f, -1.0f);
            vec(blk + "ssm_d", { I });
        }
        mat(blk + "ssm_out.weight", { I, E });
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

void tiny_ssm_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string a = m.arch;
    if (a == "plamo") {
        return;
    }
    if (a == "zezir16") {
        std::vector<int> kv;
        for (int il = 0; il < m.n_layer; ++il) {
            kv.push_back(m.pass_kinds[size_t(il) % m.pass_kinds.size()] == 'a' ? m.n_head_kv : 0);
        }
        b.set_arr_i32(a + ".attention.head_count_kv", kv);
        b.set_u32(a + ".ssm.conv_kernel", uint32_t(m.ssm_kernel));
        b.set_u32(a + ".ssm.inner_size", uint32_t(m.mamba_inner()));
        b.set_u32(a + ".ssm.state_size", uint32_t(m.mamba_state));
        b.set_u32(a + ".ssm.time_step_rank", uint32_t(m.mamba_inner() / m.mamba_head));
        b.set_u32(a + ".ssm.group_count", uint32_t(m.mamba_groups));
        b.set_f32(a + ".ssm.norm_epsilon", 1e-3f);  // not the RMS epsilon: the group norm has its own
        b.set_u32(a + ".expert_shared_feed_forward_length", uint32_t(m.n_ff_shexp));
        b.set_u32(a + ".moe_latent_size", uint32_t(m.n_lat));
        b.set_u32(a + ".hyper_connection.count", uint32_t(m.n_hc));
        b.set_u32(a + ".metis.pass_count", uint32_t(m.n_passes));
        b.set_u32(a + ".metis.memory_length", uint32_t(m.mem_len));
        b.set_u32(a + ".metis.route_length", uint32_t(m.route_len));
        b.set_u32(a + ".attention.pass_lora_rank", uint32_t(m.pass_lora));
        b.set_f32(a + ".metis.continuation_logit_limit", m.cont_limit);
        return;
    }
    if (a == "minimax-01") {
        b.set_f32(a + ".residual_scale", m.residual_scale);
        return;
    }
    if (a == "minimax-m3") {
        b.set_u32(a + ".expert_gating_func", uint32_t(m.gating_func));
        b.set_u32(a + ".leading_dense_block_count", uint32_t(m.n_dense_lead));
        b.set_u32(a + ".expert_shared_count", uint32_t(m.n_expert_shared));
        b.set_bool(a + ".expert_weights_norm", true);
        b.set_u32(a + ".attention.indexer.head_count", uint32_t(m.indexer_n_head));
        b.set_u32(a + ".attention.indexer.key_length", uint32_t(m.indexer_head_size));
        b.set_u32(a + ".attention.indexer.top_k", uint32_t(m.indexer_top_k));
        b.set_u32(a + ".attention.indexer.block_size", uint32_t(m.indexer_block));
        b.set_u32(a + ".attention.indexer.local_blocks", uint32_t(m.indexer_local));
        if (!m.indexer_types.empty()) {
            b.set_arr_i32(a + ".attention.indexer.types", m.indexer_types);
        }
        return;
    }
    if (a == "minimax-m2") {
        if (m.gating_func >= 0) {
            b.set_u32(a + ".expert_gating_func", uint32_t(m.gating_func));
        }
        return;
    }
    if (a == "nemotron") {
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
        return;
    }
    if (is_nemotron_h(m)) {
        std::vector<int> kv, ff;
        for (int il = 0; il < m.n_layer + m.n_nextn; ++il) {
            const char k = nemotron_h_kind(m, il);
            kv.push_back(k == 'a' ? m.n_head_kv : 0);
            ff.push_back(k == 'f' ? m.n_ff : 0);
        }
        b.set_arr_i32(a + ".attention.head_count_kv", kv);
        b.set_arr_i32(a + ".feed_forward_length", ff);
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
        b.set_u32(a + ".ssm.conv_kernel", uint32_t(m.ssm_kernel));
        b.set_u32(a + ".ssm.inner_size", uint32_t(m.mamba_inner()));
        b.set_u32(a + ".ssm.state_size", uint32_t(m.mamba_state));
        b.set_u32(a + ".ssm.time_step_rank", uint32_t(m.mamba_inner() / m.mamba_head));
        b.set_u32(a + ".ssm.group_count", uint32_t(m.mamba_groups));
        if (m.n_expert > 0) {
            b.set_u32(a + ".expert_shared_feed_forward_length", uint32_t(m.n_ff_shexp));
            b.set_u32(a + ".expert_shared_count", 1);
            b.set_bool(a + ".expert_weights_norm", true);
            b.set_f32(a + ".expert_weights_scale", 2.0f);
            if (m.n_lat > 0) {
                b.set_u32(a + ".moe_latent_size", uint32_t(m.n_lat));
            }
        }
        return;
    }
    if (a == "plamo2") {
        std::vector<int> kv;
        for (int il = 0; il < m.n_layer; ++il) {
            const bool recr = !m.recurrent_layers.empty() && m.recurrent_layers[size_t(il)] != 0;
            kv.push_back(recr ? 0 : m.n_head_kv);
        }
        b.set_arr_i32(a + ".attention.head_count_kv", kv);
        b.set_u32(a + ".ssm.conv_kernel", uint32_t(m.ssm_kernel));
        b.set_u32(a + ".ssm.inner_size", uint32_t(m.mamba_inner()));
        b.set_u32(a + ".ssm.state_size", uint32_t(m.mamba_state));
        b.set_u32(a + ".ssm.time_step_rank", uint32_t(m.mamba_inner() / m.mamba_head));
        b.set_u32(a + ".ssm.group_count", 0);
        return;
    }
    b.set_u32(a + ".ssm.conv_kernel", uint32_t(m.ssm_kernel));
    b.set_u32(a + ".ssm.inner_size", uint32_t(m.mamba_inner()));
    b.set_u32(a + ".ssm.state_size", uint32_t(m.mamba_state));
    if (a == "mamba2") {
        b.set_u32(a + ".ssm.time_step_rank", uint32_t(m.mamba_inner() / m.mamba_head));
        b.set_u32(a + ".ssm.group_count", uint32_t(m.mamba_groups));
    } else {
        b.set_u32(a + ".ssm.time_step_rank", uint32_t(m.mamba_dt_rank));
        if (m.dt_b_c_rms) {
            b.set_bool(a + ".ssm.dt_b_c_rms", true);
        }
    }
}

}  // namespace gguf_test_files
