// The kit's rows of the RWKV family: rwkv6 (three layers, heads of 16,
// mixing and decay LoRA ranks 4 and 6, the residual halved after every
// second layer, the interpolations as one fused tensor or, with
// rwkv_lerps "five", five vectors; "both" writes the five beside the
// fused tensor), rwkv6qwen2 (two layers, heads of 16, ranks 8 and 4, keys
// and values of one head serving all four, one token-shift row) and rwkv7 (three layers,
// heads of 32, decay, learning-rate, value-residual and gate ranks 8, 4, 6
// and 10), arwkv7 (two layers, the RWKV-7 time mix with those ranks in an
// RMS-norm decoder with a SwiGLU block, one token-shift row; the gate
// pair, left out through omit, takes the sixth interpolation plane with
// it). The LoRA pairs, vectors and interpolations stay f32; the square
// projections take the row's type. The same file holds the other
// recurrent row, zaya1 (two layers of 64, four query heads of 16 over two
// key heads, the depthwise kernel of two, a router 16 wide choosing among
// four experts of 32 and a skip entry; layer 0 without its router carry
// weight): its convolution matrices and router stay f32; and zonos3 (four
// layers of 64, every second one gated attention of four query heads of 16
// over two key heads, the others gated delta-net layers of two heads of 16
// and a kernel of four; layer 0 dense, the rest two of four experts of 32
// over a latent width of 32).
#include "tiny_model.h"

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_rwkv_rows = { "rwkv6", "rwkv6qwen2", "rwkv7", "arwkv7", "zaya1", "zonos3" };

}  // namespace

bool tiny_is_rwkv_row(const std::string & arch) {
    for (const auto & r : k_rwkv_rows) {
        if (r == arch) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string> & tiny_rwkv_row_names() { return k_rwkv_rows; }

void tiny_rwkv_row(TinyModel & m) {
    m.weight_scale = 0.3f;
    if (m.arch == "rwkv6") {
        m.n_layer      = 3;
        m.wkv_head     = 16;
        m.rwkv_ranks   = { 4, 6 };
        m.rwkv_rescale = 2;
        m.n_head_kv    = 4;  // the WKV heads: keys and values are not shared
    } else if (m.arch == "rwkv6qwen2") {
        m.wkv_head    = 16;
        m.n_head_kv   = 1;  // a quarter of the four WKV heads
        m.token_shift = 1;
        m.rwkv_ranks  = { 8, 4 };
    } else if (m.arch == "zaya1") {
        m.n_embd_head   = 16;
        m.n_head        = 4;
        m.n_head_kv     = 2;
        m.ssm_kernel    = 2;
        m.n_expert      = 4;
        m.n_expert_used = 1;
        m.n_ff_exp      = 32;
        m.route_len     = 16;  // the router's width
        m.omit          = "0:ffn_router_eda,";
    } else if (m.arch == "zonos3") {
        m.n_layer            = 4;
        m.n_embd_head        = 16;
        m.n_head             = 4;
        m.n_head_kv          = 2;
        m.ssm_k_heads        = 2;
        m.ssm_v_heads        = 2;
        m.ssm_head           = 16;
        m.ssm_kernel         = 4;
        m.full_attn_interval = 2;
        m.n_dense_lead       = 1;
        m.n_expert           = 4;
        m.n_expert_used      = 2;
        m.n_ff_exp           = 32;
        m.n_lat              = 32;
    } else if (m.arch == "arwkv7") {
        m.wkv_head    = 32;
        m.token_shift = 1;
        m.rwkv_ranks  = { 8, 4, 6, 10 };
    } else {
        m.n_layer    = 3;
        m.wkv_head   = 32;
        m.rwkv_ranks = { 8, 4, 6, 10 };
    }
}

namespace {

// zaya1's tensors; a layer name in omit after "blk.N." is left out of
// every layer, one after "N:" only out of layer N.
std::vector<TensorSpec> zaya1_tensors(const TinyModel & m) {
    TinyTensorSet s(m);
    const int64_t E = m.n_embd, V = m.vocab_size(), hd = m.head_dim(), Nq = m.n_head, Nkv = m.n_head_kv;
    const int64_t C = (Nq + Nkv) * hd, Kc = m.ssm_kernel, Rh = m.route_len, X = m.n_expert, Fx = m.n_ff_exp;
    s.mat("token_embd.weight", { E, V });
    s.vec("res_scale_in.weight", E, 0.5f, 1.0f);
    s.vec("res_scale_in.bias", E, 0.1f);
    s.vec("output_norm.weight", E, 0.5f, 1.0f);
    if (m.with_output) {
        s.mat("output.weight", { E, V });
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string p    = "blk." + std::to_string(il) + ".";
        auto              here = [&](const std::string & n) {
            return m.omit.find(std::to_string(il) + ":" + n + ",") == std::string::npos;
        };
        s.vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
        s.mat(p + "attn_q.weight", { E, Nq * hd });
        s.mat(p + "attn_k.weight", { E, Nkv * hd });
        s.mat(p + "attn_v.weight", { E, Nkv * hd });
        s.mat(p + "ssm_conv1d.weight", { Kc, C }, DADE_TYPE_F32);
        s.vec(p + "ssm_conv1d.bias", C, 0.1f);
        s.mat(p + "cca_conv_grp.weight", { hd, hd, Nq + Nkv, Kc }, DADE_TYPE_F32);
        s.vec(p + "cca_conv_grp.bias", C, 0.1f);
        s.vec(p + "cca_temp.weight", Nkv, 0.5f, 1.0f);
        s.mat(p + "attn_output.weight", { Nq * hd, E });
        s.vec(p + "attn_res_scale_hs.weight", E, 0.5f, 1.0f);
        s.vec(p + "attn_resid_scale.weight", E, 0.3f, 1.0f);
        s.vec(p + "attn_resid_scale.bias", E, 0.1f);
        s.vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
        s.mat(p + "ffn_gate_inp.weight", { E, Rh }, DADE_TYPE_F32);
        s.vec(p + "ffn_gate_inp.bias", Rh, 0.2f);
        if (here("ffn_router_eda")) {
            s.vec(p + "ffn_router_eda.weight", Rh, 0.5f);
        }
        s.vec(p + "ffn_router_norm.weight", Rh, 0.5f, 1.0f);
        for (const char * fc : { "ffn_router_fc1", "ffn_router_fc2" }) {
            s.mat(p + fc + ".weight", { Rh, Rh }, DADE_TYPE_F32);
            s.vec(p + fc + ".bias", Rh, 0.2f);
        }
        s.mat(p + "ffn_router_out.weight", { Rh, X + 1 }, DADE_TYPE_F32);
        if (here("exp_probs_b")) {
            s.vec(p + "exp_probs_b.bias", X + 1, 0.1f);
        }
        s.mat(p + "ffn_gate_up_exps.weight", { E, 2 * Fx, X });
        s.mat(p + "ffn_down_exps.weight", { Fx, E, X });
        s.vec(p + "ffn_res_scale_hs.weight", E, 0.5f, 1.0f);
        s.vec(p + "ffn_resid_scale.weight", E, 0.3f, 1.0f);
        s.vec(p + "ffn_resid_scale.bias", E, 0.1f);
    }
    s.out.insert(s.out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return s.out;
}

// zonos3's tensors; a layer is a delta-net layer when its
// recurrent_layers flag is set, or without them when (il + 1) is not a
// multiple of full_attn_interval (every layer when that is 0).
std::vector<TensorSpec> zonos3_tensors(const TinyModel & m) {
    TinyTensorSet s(m);
    const int64_t E = m.n_embd, V = m.vocab_size(), hd = m.head_dim(), Nq = m.n_head, Nkv = m.n_head_kv;
    const int64_t Hv = m.ssm_v_heads, Dk = m.ssm_head, Di = Hv * Dk, Kc = m.ssm_kernel;
    const int64_t X = m.n_expert, Fx = m.n_ff_exp, Lt = m.n_lat, F = m.n_ff;
    s.mat("token_embd.weight", { E, V });
    s.vec("output_norm.weight", E, 0.5f, 1.0f);
    s.vec("output_res_score.weight", E, 1.0f);
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const int         P    = m.full_attn_interval;
        const bool        recr = m.recurrent_layers.empty() ? P == 0 || (il + 1) % P != 0
                                                            : m.recurrent_layers[size_t(il)] != 0;
        s.vec(p + "attn_norm.weight", E, 0.5f, 1.0f);
        s.vec(p + "ffn_norm.weight", E, 0.5f, 1.0f);
        s.vec(p + "attn_res_score.weight", E, 1.0f);
        s.vec(p + "ffn_res_score.weight", E, 1.0f);
        if (recr) {
            s.mat(p + "attn_qkv.weight", { E, 3 * Di });
            s.mat(p + "attn_gate.weight", { E, Di });
            s.mat(p + "ssm_conv1d.weight", { Kc, 3 * Di }, DADE_TYPE_F32);
            s.vec(p + "ssm_dt.bias", Hv, 0.5f);
            s.vec(p + "ssm_a", Hv, 0.3f, -0.6f);
            s.mat(p + "ssm_alpha.weight", { E, Hv });
            s.mat(p + "ssm_beta.weight", { E, Hv });
            s.vec(p + "ssm_norm.weight", Dk, 0.5f, 1.0f);
            s.mat(p + "ssm_out.weight", { Di, E });
        } else {
            s.mat(p + "attn_q.weight", { E, Nq * hd });
            s.mat(p + "attn_k.weight", { E, Nkv * hd });
            s.mat(p + "attn_v.weight", { E, Nkv * hd });
            s.mat(p + "attn_output.weight", { Nq * hd, E });
            s.mat(p + "attn_q_norm.weight", { hd, Nq }, DADE_TYPE_F32);
            s.mat(p + "attn_gate.weight", { E, Nq });
        }
        if (il < m.n_dense_lead) {
            s.mat(p + "ffn_gate.weight", { E, F });
            s.mat(p + "ffn_up.weight", { E, F });
            s.mat(p + "ffn_down.weight", { F, E });
        } else {
            s.mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            s.vec(p + "exp_probs_b.bias", X, 0.5f);
            s.mat(p + "ffn_latent_down.weight", { E, Lt });
            s.mat(p + "ffn_latent_up.weight", { Lt, E });
            s.mat(p + "ffn_gate_exps.weight", { Lt, Fx, X });
            s.mat(p + "ffn_up_exps.weight", { Lt, Fx, X });
            s.mat(p + "ffn_down_exps.weight", { Fx, Lt, X });
        }
    }
    s.out.insert(s.out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return s.out;
}

}  // namespace

std::vector<TensorSpec> tiny_rwkv_tensors(const TinyModel & m) {
    if (m.arch == "zaya1") {
        return zaya1_tensors(m);
    }
    if (m.arch == "zonos3") {
        return zonos3_tensors(m);
    }
    const int64_t E = m.n_embd, V = m.vocab_size(), F = m.n_ff, H = m.wkv_head, N = H > 0 ? E / H : 1;
    const bool    a7 = m.arch == "arwkv7", v7 = m.arch == "rwkv7" || a7;
    const bool    qwen = m.arch == "rwkv6qwen2", rms = qwen || a7;
    std::vector<TensorSpec> out;
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        out.push_back(tiny_mat(m, name, std::move(ne)));
    };
    auto vec = [&](const std::string & name, std::vector<int64_t> ne, float scale = 0.3f, float offset = 0.0f) {
        out.push_back(tiny_tensor(name, DADE_TYPE_F32, std::move(ne), scale, offset));
    };
    auto norm = [&](const std::string & base, bool bias) {
        vec(base + ".weight", { E }, 0.5f, 1.0f);
        if (bias) {
            vec(base + ".bias", { E }, 0.1f);
        }
    };
    auto lerp = [&](const std::string & name, std::vector<int64_t> ne) { vec(name, std::move(ne), 0.5f, 0.5f); };
    auto omitted = [&](const std::string & blk_name) { return m.omit.find(blk_name + ",") != std::string::npos; };

    mat("token_embd.weight", { E, V });
    if (!rms) {
        norm("token_embd_norm", true);
    }
    norm("output_norm", !rms);
    mat("output.weight", { E, V });
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        norm(blk + "attn_norm", !rms);
        if (!rms) {
            norm(blk + "attn_norm_2", true);
        }
        if (v7) {
            const int64_t Dw = m.rwkv_ranks[0], Da = m.rwkv_ranks[1], Dv = il == 0 ? Da : m.rwkv_ranks[2];
            const int64_t Dg = m.rwkv_ranks[3];
            vec(blk + "time_mix_w0.weight", { E }, 0.5f, 0.5f);
            vec(blk + "time_mix_w1.weight", { E, Dw });
            vec(blk + "time_mix_w2.weight", { Dw, E });
            vec(blk + "time_mix_a0.weight", { E }, 0.5f);
            vec(blk + "time_mix_a1.weight", { E, Da });
            vec(blk + "time_mix_a2.weight", { Da, E });
            vec(blk + "time_mix_v0.weight", { E }, 0.5f);
            vec(blk + "time_mix_v1.weight", { E, Dv });
            vec(blk + "time_mix_v2.weight", { Dv, E });
            const bool gated = !omitted("time_mix_g1") && !omitted("time_mix_g2");
            if (!omitted("time_mix_g1")) {
                vec(blk + "time_mix_g1.weight", { E, Dg });
            }
            if (!omitted("time_mix_g2")) {
                vec(blk + "time_mix_g2.weight", { Dg, E });
            }
            lerp(blk + "time_mix_lerp_fused.weight", { E, 1, 1, m.rwkv_planes ? m.rwkv_planes : gated ? 6 : 5 });
            vec(blk + "time_mix_k_k.weight", { E }, 0.5f, 1.0f);
            vec(blk + "time_mix_k_a.weight", { E }, 0.5f, 1.0f);
            vec(blk + "time_mix_r_k.weight", { E }, 0.5f);
            mat(blk + "time_mix_key.weight", { E, E });
            mat(blk + "time_mix_value.weight", { E, E });
            mat(blk + "time_mix_receptance.weight", { E, E });
            norm(blk + "time_mix_ln", true);
            mat(blk + "time_mix_output.weight", { E, E });
            if (a7) {
                norm(blk + "ffn_norm", false);
                mat(blk + "ffn_gate.weight", { E, F });
                mat(blk + "ffn_up.weight", { E, F });
                mat(blk + "ffn_down.weight", { F, E });
                continue;
            }
            lerp(blk + "channel_mix_lerp_k.weight", { E, 1, 1 });
            mat(blk + "channel_mix_key.weight", { E, F });
            mat(blk + "channel_mix_value.weight", { F, E });
            continue;
        }
        const int64_t Dm = m.rwkv_ranks[0], Dd = m.rwkv_ranks[1];
        const int64_t A  = !qwen || m.n_head_kv == 0 || m.n_head_kv == N ? E : m.n_head_kv * H;
        vec(blk + "time_mix_w1.weight", { E, 5 * Dm });
        vec(blk + "time_mix_w2.weight", { Dm, E, 5 });
        lerp(blk + "time_mix_lerp_x.weight", { E, 1, 1 });
        if (m.rwkv_lerps != "fused") {
            for (const char * c : { "w", "k", "v", "r", "g" }) {
                const std::string name = std::string("time_mix_lerp_") + c;
                if (!omitted(name)) {
                    lerp(blk + name + ".weight", { E, 1, 1 });
                }
            }
        }
        if (m.rwkv_lerps != "five") {
            lerp(blk + "time_mix_lerp_fused.weight", { E, 1, 1, 5 });
        }
        if (!qwen || m.rwkv_first) {
            vec(blk + "time_mix_first.weight", { H, N }, 0.5f);
        }
        vec(blk + "time_mix_decay.weight", { E }, 0.5f, -1.0f);
        vec(blk + "time_mix_decay_w1.weight", { E, Dd });
        vec(blk + "time_mix_decay_w2.weight", { Dd, E });
        mat(blk + "time_mix_key.weight", { E, A });
        mat(blk + "time_mix_value.weight", { E, A });
        mat(blk + "time_mix_receptance.weight", { E, E });
        mat(blk + "time_mix_gate.weight", { E, E });
        if (qwen) {
            vec(blk + "time_mix_key.bias", { A }, 0.2f);
            vec(blk + "time_mix_value.bias", { A }, 0.2f);
            vec(blk + "time_mix_receptance.bias", { E }, 0.2f);
        } else {
            norm(blk + "time_mix_ln", true);
        }
        mat(blk + "time_mix_output.weight", { E, E });
        if (qwen) {
            norm(blk + "ffn_norm", false);
            mat(blk + "ffn_gate.weight", { E, F });
            mat(blk + "ffn_up.weight", { E, F });
            mat(blk + "ffn_down.weight", { F, E });
        } else {
            lerp(blk + "channel_mix_lerp_k.weight", { E, 1, 1 });
            lerp(blk + "channel_mix_lerp_r.weight", { E, 1, 1 });
            mat(blk + "channel_mix_key.weight", { E, F });
            mat(blk + "channel_mix_receptance.weight", { E, E });
            mat(blk + "channel_mix_value.weight", { F, E });
        }
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    for (auto & t : out) {
        if (t.name == m.nan_tensor) {
            t.nan_at = 3;
        }
    }
    return out;
}

void tiny_rwkv_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string a = m.arch;
    if (a == "zonos3") {
        b.set_u32(a + ".leading_dense_block_count", uint32_t(m.n_dense_lead));
        b.set_u32(a + ".moe_latent_size", uint32_t(m.n_lat));
        return;
    }
    if (a == "zaya1") {
        b.set_u32(a + ".ssm.conv_kernel", uint32_t(m.ssm_kernel));
        b.set_u32(a + ".router_hidden_size", uint32_t(m.route_len));
        return;
    }
    b.set_u32(a + ".wkv.head_size", uint32_t(m.wkv_head));
    b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
    if (m.token_shift >= 0) {
        b.set_u32(a + ".token_shift_count", uint32_t(m.token_shift));
    }
    if (a == "rwkv7" || a == "arwkv7") {
        b.set_u32(a + ".attention.decay_lora_rank", uint32_t(m.rwkv_ranks[0]));
        b.set_u32(a + ".attention.iclr_lora_rank", uint32_t(m.rwkv_ranks[1]));
        b.set_u32(a + ".attention.value_residual_mix_lora_rank", uint32_t(m.rwkv_ranks[2]));
        b.set_u32(a + ".attention.gate_lora_rank", uint32_t(m.rwkv_ranks[3]));
        return;
    }
    b.set_u32(a + ".time_mix_extra_dim", uint32_t(m.rwkv_ranks[0]));
    b.set_u32(a + ".time_decay_extra_dim", uint32_t(m.rwkv_ranks[1]));
    if (m.rwkv_rescale > 0) {
        b.set_u32(a + ".rescale_every_n_layers", uint32_t(m.rwkv_rescale));
    }
}

}  // namespace gguf_test_files
