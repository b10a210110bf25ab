// The layers the Kimi decoders share: KDA, latent attention without
// rotation, the attention-residual stack, situ and the latent experts, and
// the K3 layer loop.
//
// KDA: q, k and v each pass a short causal convolution whose last d_conv - 1
// inputs stay in the sequence's recurrent row (three blocks, q then k then
// v); q and k are divided by their norms; the delta rule decays each head's
// Dk x Dk state per key channel by exp(g), writes with strength beta and is
// read by q; the read is RMS-normed per head and gated by a sigmoid.
//
// Attention residuals: at every block start the running state is pushed
// onto a stack and the running sum restarts; each sub-layer reads the
// soft-max mix of the stacked states and the current sum, scored per token
// by a learned vector against their RMS-normed rows.
#include "models/kimi.h"

#include "rodiv-graph-attn.h"
#include "rodiv-graph-mem.h"
#include "rodiv-memory-ext.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

// Computes beta * tanh(a / beta) * sigmoid(a) * b, with a from the gate and b from the up
// projection. For beta 2, a 2 and b 3 with no linear bound that is 2 * 0.762 * 0.881 * 3, about
// 4.03. beta is a divisor and must not be 0.
dade_tensor * kimi_k3_situ(dade_context * ctx, dade_tensor * a, dade_tensor * b, float beta, float beta_lin) {
    dade_tensor * act = dade_mul(ctx, dade_tanh(ctx, dade_scale(ctx, a, 1.0f / beta)), dade_sigmoid(ctx, a));
    act               = dade_scale(ctx, act, beta);
    // A positive beta_lin squashes b smoothly into the range from -beta_lin to beta_lin; at 0 or
    // below, b passes through unchanged.
    if (beta_lin > 0.0f) {
        b = dade_scale(ctx, dade_tanh(ctx, dade_scale(ctx, b, 1.0f / beta_lin)), beta_lin);
    }
    return dade_mul(ctx, act, b);
}

// Throws at the first broken rule. It has to run before the tensors are created, since several of
// these values become tensor extents or divisors.
void kimi_check_common(const rodiv_hparams & hp, const char * arch) {
    const std::string a(arch);
    // The recurrent row stores the last d_conv - 1 inputs, so a kernel of 4 keeps 3 while a kernel
    // of 1 would keep none.
    if (hp.ssm_d_conv < 2) {
        throw std::runtime_error(a + ": ssm.conv_kernel is " + std::to_string(hp.ssm_d_conv) +
                                 "; KDA's convolutions need at least 2 taps");
    }
    // build_latent_moe later casts this number straight to the gating enum, so the range has to be
    // enforced here.
    if (hp.expert_gating_func < 1 || hp.expert_gating_func > 4) {
        throw std::runtime_error(a + ": expert_gating_func " + std::to_string(hp.expert_gating_func) +
                                 " is none of 1 (softmax), 2 (sigmoid), 3 (plain logits), 4 (square root of softplus)");
    }
    if (hp.n_expert == 0 || hp.n_expert_used_max() == 0 || hp.n_expert_used_max() > hp.n_expert) {
        throw std::runtime_error(a + ": " + std::to_string(hp.n_expert_used_max()) + " experts used of " +
                                 std::to_string(hp.n_expert));
    }
    // A group count of 0 or 1 skips these tests. Otherwise 64 experts in 8 groups pass with 8 per
    // group, whereas 8 experts in 8 groups fail because a group would have a single expert.
    if (hp.n_expert_groups > 1) {
        const uint32_t g = hp.n_expert_groups;
        // a group scores by its two best experts
        if (hp.n_expert % g != 0 || hp.n_expert / g < 2 || hp.n_group_used == 0 || hp.n_group_used > g) {
            throw std::runtime_error(a + ": " + std::to_string(hp.n_expert) + " experts in " + std::to_string(g) +
                                     " groups of which " + std::to_string(hp.n_group_used) +
                                     " are used: the groups must divide the experts into groups of 2 or more");
        }
    }
    // build_kda_layer divides by the head width and by its square root.
    if (hp.kda_head_dim == 0 || hp.n_head(0) == 0) {
        throw std::runtime_error(a + ": kda.head_dim and the head count must not be 0");
    }
}

void kimi_check_mla_widths(const rodiv_hparams & hp, const char * arch) {
    const std::string a(arch);
    if (hp.n_lora_kv == 0) {
        throw std::runtime_error(a + ": attention.kv_lora_rank is 0");
    }
    // The difference K - n_rot is the non-positional part of a key head and an extent of wk_b. A
    // head of 96 with 32 positional values leaves 64; equal widths would leave nothing.
    if (hp.n_embd_head_k_mla() <= hp.n_rot) {
        throw std::runtime_error(a + ": the latent key head of " + std::to_string(hp.n_embd_head_k_mla()) +
                                 " values is not wider than its positional part of " + std::to_string(hp.n_rot));
    }
}

// Creates the tensors build_kda_layer reads. The linear flag must match the one given to that
// method, because it decides the form of the output gate and the accepted shapes of ssm_a.
void kimi_kda_tensors(rodiv_model_base & m, rodiv_layer & l, rodiv_kimi_layer & k, int il, bool linear) {
    const auto &  hp     = m.hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t H      = hp.n_head(0);
    const int64_t Dk     = hp.kda_head_dim;
    const int64_t D      = H * Dk;
    const int64_t d_conv = hp.ssm_d_conv;
    const int     opt    = rodiv_model_loader::TENSOR_NOT_REQUIRED;
    // the taps with or without the trailing extent of 1
    auto conv = [&](llm_tensor t) {
        // The four-extent shape is tried as optional, then the three-extent one as required, so a
        // missing convolution is reported by the second attempt.
        dade_tensor * w = m.create_tensor(m.tn(t, "weight", il), { d_conv, 1, D, 1 }, opt);
        return w ? w : m.create_tensor(m.tn(t, "weight", il), { d_conv, 1, D }, 0);
    };
    l.ssm_conv1d_q = conv(LLM_TENSOR_SSM_CONV1D_Q);
    l.ssm_conv1d_k = conv(LLM_TENSOR_SSM_CONV1D_K);
    l.ssm_conv1d_v = conv(LLM_TENSOR_SSM_CONV1D_V);
    // May leave either three separate projections or one fused tensor; build_kda_layer handles the
    // fused form only for the linear variant.
    m.create_tensor_qkv(l, il, n_embd, D, D, D, 0);
    // The decay projection is factored: n_embd goes down to Dk and then up to D, one output per
    // channel of each head.
    l.ssm_f_a  = m.create_tensor(m.tn(LLM_TENSOR_SSM_F_A, "weight", il), { n_embd, Dk }, 0);
    k.ssm_f_b  = m.create_tensor(m.tn(LLM_TENSOR_SSM_F_B, "weight", il), { Dk, D }, 0);
    l.ssm_beta = m.create_tensor(m.tn(LLM_TENSOR_SSM_BETA, "weight", il), { n_embd, H }, 0);
    if (linear) {
        // One decay factor per head, stored in either of two layouts. The graph reshapes it to [1,
        // H, 1], so later code does not care which was found.
        l.ssm_a = m.create_tensor(m.tn(LLM_TENSOR_SSM_A, nullptr, il), { 1, H, 1, 1 }, opt);
        if (!l.ssm_a) {
            l.ssm_a = m.create_tensor(m.tn(LLM_TENSOR_SSM_A, nullptr, il), { 1, H }, 0);
        }
    } else {
        l.ssm_a = m.create_tensor(m.tn(LLM_TENSOR_SSM_A, nullptr, il), { H }, 0);
    }
    l.ssm_dt_b = m.create_tensor(m.tn(LLM_TENSOR_SSM_DT, "bias", il), { D }, 0);
    // The linear variant factors its output gate through Dk values; the other one uses a single
    // full matrix. Only the matching tensors are created.
    if (linear) {
        l.ssm_g_a = m.create_tensor(m.tn(LLM_TENSOR_SSM_G_A, "weight", il), { n_embd, Dk }, 0);
        k.ssm_g_b = m.create_tensor(m.tn(LLM_TENSOR_SSM_G_B, "weight", il), { Dk, D }, 0);
    } else {
        k.ssm_g = m.create_tensor(m.tn(LLM_TENSOR_SSM_G, "weight", il), { n_embd, D }, 0);
    }
    // Holds Dk weights, not D, because the norm runs within a head and the heads share its
    // weights.
    l.ssm_norm = m.create_tensor(m.tn(LLM_TENSOR_SSM_NORM, "weight", il), { Dk }, 0);
    l.wo       = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { D, n_embd }, 0);
}

void kimi_mla_kv_tensors(rodiv_model_base & m, rodiv_layer & l, int il) {
    const auto &  hp     = m.hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t H      = hp.n_head(0);
    const int64_t K      = hp.n_embd_head_k_mla();
    const int64_t Vh     = hp.n_embd_head_v_mla();
    const int64_t n_rot  = hp.n_rot;
    const int64_t R      = hp.n_lora_kv;
    l.attn_kv_a_norm     = m.create_tensor(m.tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), { R }, 0);
    // One projection yields both parts of a row: R latent values, then n_rot positional ones. Only
    // the latent part goes through attn_kv_a_norm.
    l.wkv_a_mqa = m.create_tensor(m.tn(LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), { n_embd, R + n_rot }, 0);
    // The merged form holds, for each head, the non-positional key followed by the value. With K
    // 192, n_rot 64, Vh 128 and 8 heads its output is (128 + 128) * 8 = 2048 wide. When it is
    // present, the split tensors are not looked up.
    l.wkv_b     = m.create_tensor(m.tn(LLM_TENSOR_ATTN_KV_B, "weight", il), { R, (K - n_rot + Vh) * H },
                                  rodiv_model_loader::TENSOR_NOT_REQUIRED);
    if (!l.wkv_b) {
        // The two split tensors run in opposite directions: wk_b takes a query's K - n_rot values
        // down to the latent width, while wv_b takes a latent up to a value head.
        l.wk_b = m.create_tensor(m.tn(LLM_TENSOR_ATTN_K_B, "weight", il), { K - n_rot, R, H }, 0);
        l.wv_b = m.create_tensor(m.tn(LLM_TENSOR_ATTN_V_B, "weight", il), { R, Vh, H }, 0);
    }
}

// L is the width the routed experts work in, either n_embd or the narrower latent length. The
// router and the shared expert stay at n_embd in both cases.
void kimi_ffn_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int64_t L) {
    const auto &  hp     = m.hparams;
    const int64_t n_embd = hp.n_embd;
    const int     opt    = rodiv_model_loader::TENSOR_NOT_REQUIRED;
    // Leading dense layers get a plain gated block and return early, leaving the expert pointers
    // untouched. Their width is taken from layer 0.
    if (il < int(hp.n_layer_dense_lead)) {
        const int64_t n_ff = hp.n_ff(0);
        l.ffn_gate = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up   = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        return;
    }
    const int64_t X    = hp.n_expert;
    const int64_t F    = hp.n_ff_exp(0);
    // Shared experts are stored as one wider block: 2 experts of 1024 make 2048. A count of 0 is
    // treated as 1 so the shape stays valid, and the tensors themselves are optional.
    const int64_t W_sh = int64_t(std::max(1u, hp.n_expert_shared)) * F;
    l.ffn_gate_inp     = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, X }, 0);
    l.ffn_exp_probs_b  = m.create_tensor(m.tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { X }, 0);
    l.ffn_gate_exps    = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { L, F, X }, 0);
    l.ffn_down_exps    = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { F, L, X }, 0);
    l.ffn_up_exps      = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { L, F, X }, 0);
    l.ffn_gate_shexp   = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, W_sh }, opt);
    l.ffn_down_shexp   = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { W_sh, n_embd }, opt);
    l.ffn_up_shexp     = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, W_sh }, opt);
}

rodiv_kimi_graph::rodiv_kimi_graph(const llm_graph_params & params,
                                   const std::vector<rodiv_kimi_layer> & kimi_layers) :
    llm_build_delta_net_base(params), kl(kimi_layers) {}

// -- attention residuals --

void rodiv_kimi_graph::res_push(dade_tensor * c) {
    // Gives the state an entry axis, [n_embd, 1, T], so that entries can be joined along it into
    // [n_embd, k, T].
    dade_tensor * e = dade_reshape_3d(ctx0, c, n_embd, 1, c->ne[1]);
    stack           = stack ? dade_concat(ctx0, stack, e, 1) : e;
    // Has to stay equal to the stack's second extent, since res_mix uses it for its reshape and
    // for the offset of the last weight.
    ++n_stack;
}

dade_tensor * rodiv_kimi_graph::res_mix(dade_tensor * c, dade_tensor * w, int il) const {
    // Before the first push there is nothing to mix, so layer 0's attention reads the embedding as
    // it is.
    if (!stack) {
        return c;
    }
    const int64_t T  = c->ne[1];
    const float   ep = hparams.f_norm_rms_eps;
    // one score per entry and token: [1, k, T] and [1, 1, T]
    dade_tensor * s_e = dade_sum_rows(ctx0, dade_mul(ctx0, dade_rms_norm(ctx0, stack, ep), w));
    // Norming first keeps a large state from winning by its size alone; the score is then the dot
    // product with the learned vector.
    dade_tensor * s_c = dade_sum_rows(ctx0, dade_mul(ctx0, dade_rms_norm(ctx0, c, ep), w));
    s_c               = dade_reshape_3d(ctx0, s_c, 1, 1, T);
    // The stacked scores come first and the current sum's score last, in one row per token,
    // because the soft-max runs along the first extent. With two stacked states and equal scores,
    // each of the three weights is 1/3.
    dade_tensor * s   = dade_reshape_2d(ctx0, dade_concat(ctx0, s_e, s_c, 1), n_stack + 1, T);
    dade_tensor * p   = dade_soft_max(ctx0, s);
    cb(p, "res_probs", il);
    const size_t  f   = dade_element_size(p);
    // Skips the last weight of each row, which leaves gaps between rows, hence the contiguous
    // copy.
    dade_tensor * p_e = dade_cont(ctx0, dade_view_2d(ctx0, p, n_stack, T, p->nb[1], 0));
    dade_tensor * p_c = dade_view_2d(ctx0, p, 1, T, p->nb[1], size_t(n_stack) * f);
    // The weights apply to the raw states, not to the normed ones used for scoring. The stack's
    // weighted sum and the weighted current sum add up to the sub-layer's input.
    return dade_add(ctx0, dade_dsv4_hc_pre(ctx0, stack, p_e), dade_mul(ctx0, c, p_c));
}

// -- KDA --

dade_tensor * rodiv_kimi_graph::build_kda_layer(dade_tensor * x, const rodiv_layer & layer,
                                                llm_graph_input_rs * inp_rs, bool linear, int il) const {
    // Carries two kinds of memory per sequence: the convolution history in the r rows and the
    // delta-rule matrices in the s rows. T must equal Ts * S, which build_k3 checks.
    const rodiv_kimi_layer & k      = kl[size_t(il)];
    const int64_t            Dk     = hparams.kda_head_dim;
    const int64_t            H      = hparams.n_head(0);
    const int64_t            D      = Dk * H;
    const int64_t            d_conv = hparams.ssm_d_conv;
    const int64_t            Ts     = ubatch.n_seq_tokens;
    const int64_t            S      = ubatch.n_seqs;
    const int64_t            T      = x->ne[1];
    const auto *             rs     = inp_rs->mctx;

    dade_tensor * r_all = rs->get_r_l(il);
    if (linear) {
        cb(r_all, "conv_states_all", il);
    }
    // Gathers the rows of the S sequences in this batch. r_all is passed on as well, giving
    // build_kda_conv1d both the gathered history and the full store.
    dade_tensor * conv_states = build_rs(inp_rs, r_all, int32_t(hparams.n_embd_r()), int32_t(S));

    // the three streams: separate projections, or the fused one's slices
    dade_tensor * in[3] = { x, x, x };
    dade_tensor * w[3]  = { layer.wq, layer.wk, layer.wv };
    // A fused projection runs once and is cut into slices starting at 0, D and 2D. Its weight
    // slots are cleared so that the streams are not projected a second time.
    if (linear && layer.wqkv) {
        dade_tensor * qkv = build_lora_mm(layer.wqkv, x);
        for (int p = 0; p < 3; ++p) {
            in[p] = dade_cont(ctx0, dade_view_2d(ctx0, qkv, D, T, qkv->nb[1], size_t(p * D) * dade_element_size(qkv)));
            w[p]  = nullptr;
        }
    }
    dade_tensor * conv_w[3] = { layer.ssm_conv1d_q, layer.ssm_conv1d_k, layer.ssm_conv1d_v };
    dade_tensor * qkv[3];
    for (int p = 0; p < 3; ++p) {
        // The index p tells the helper which stream's block of the recurrent row to work on, so
        // the order q, k, v has to stay fixed.
        qkv[p] = build_kda_conv1d(inp_rs, r_all, conv_states, p, in[p], w[p], conv_w[p], d_conv, Dk, H, Ts, S);
    }
    if (!linear) {
        cb(qkv[0], "kda_q_conv", il);
        cb(qkv[1], "kda_k_conv", il);
        cb(qkv[2], "kda_v_conv", il);
    }

    // the per-channel log-decay
    dade_tensor * f = build_lora_mm(k.ssm_f_b, build_lora_mm(layer.ssm_f_a, x));
    if (linear) {
        cb(f, "g1 f_b(f_a(cur))", il);
    }
    f               = dade_reshape_3d(ctx0, dade_add(ctx0, f, layer.ssm_dt_b), Dk, H, T);
    // One factor per head, shaped to broadcast over that head's channels and over the tokens.
    dade_tensor * A = dade_reshape_3d(ctx0, layer.ssm_a, 1, H, 1);
    const float   lb = hparams.kda_gate_lower_bound;
    dade_tensor * g  = nullptr;
    // With a finite lower bound, g stays between that bound and 0: for a bound of -4 and f * A =
    // 0, g is -2 and the state is multiplied by about 0.135. The explicit NaN test is needed
    // because NaN also compares unequal to -INFINITY.
    if (!linear && !std::isnan(lb) && lb != -INFINITY) {
        g = dade_scale(ctx0, dade_sigmoid(ctx0, dade_neg(ctx0, dade_mul(ctx0, f, A))), lb);
    } else {
        // Softplus is positive, so the sign of g comes from A. With f = 0 and A = -1, g is -0.693
        // and half of the state remains.
        g = dade_mul(ctx0, dade_softplus(ctx0, f), A);
    }
    cb(g, "kda_g1", il);
    // Splitting T into Ts and S relies on the tokens lying sequence after sequence with equal
    // lengths.
    g = dade_reshape_4d(ctx0, g, Dk, H, Ts, S);

    dade_tensor * beta = build_lora_mm(layer.ssm_beta, x);
    if (linear) {
        cb(beta, "kda_beta", il);
    }
    // The sigmoid keeps the write strength between 0 and 1, with one value per head and token.
    beta = dade_reshape_4d(ctx0, dade_sigmoid(ctx0, beta), 1, H, Ts, S);
    if (!linear) {
        cb(beta, "kda_beta", il);
    }

    dade_tensor * s_all = rs->get_s_l(il);
    dade_tensor * state = build_rs(inp_rs, s_all, int32_t(hparams.n_embd_s()), int32_t(S));
    // A state row must hold exactly Dk * Dk * H values for this reshape: 64 channels and 8 heads
    // need 32768.
    state               = dade_reshape_4d(ctx0, state, Dk, Dk, H, S);

    // x / sqrt(sum x^2 + eps), as an RMS norm of eps / Dk times 1 / sqrt(Dk)
    const float   eps = hparams.f_norm_rms_eps / float(Dk);
    // For Dk = 4 and a head of (3, 4, 0, 0) the RMS is 2.5, so norming gives (1.2, 1.6, 0, 0) and
    // the factor 1/2 turns that into the unit vector (0.6, 0.8, 0, 0).
    const float   inv = 1.0f / sqrtf(float(Dk));
    dade_tensor * q   = dade_scale(ctx0, dade_rms_norm(ctx0, qkv[0], eps), inv);
    dade_tensor * kk  = dade_scale(ctx0, dade_rms_norm(ctx0, qkv[1], eps), inv);

    // the state rows go back to the cells build_rs gathered them from, with
    // the checkpoint planes when the context keeps them
    dade_tensor * o = dade_cont(ctx0, build_recurrent_attn(inp_rs, s_all, q, kk, qkv[2], g, beta, state, il));
    if (!linear) {
        cb(o, "kda_scan_out", il);
    }

    // The output gate is computed from the layer's input x, not from the state read it multiplies.
    dade_tensor * g2 = linear ? build_lora_mm(k.ssm_g_b, build_lora_mm(layer.ssm_g_a, x)) : build_lora_mm(k.ssm_g, x);
    if (linear) {
        cb(g2, "g2 g_b(g_a(cur_2d))", il);
    }
    g2 = dade_reshape_3d(ctx0, g2, Dk, H, T);
    if (!linear) {
        cb(g2, "kda_g2", il);
    }
    // The reshape puts one head's channels on the first extent, so heads are normed separately
    // before the gate scales them.
    dade_tensor * on = build_norm(dade_reshape_3d(ctx0, o, Dk, H, T), layer.ssm_norm, nullptr, LLM_NORM_RMS, il);
    cb(on, "kda_normed", il);
    // Gating comes after the norm, which would otherwise cancel part of it. The heads are then
    // joined into rows of D for the output projection.
    dade_tensor * y   = dade_reshape_2d(ctx0, dade_cont(ctx0, dade_mul(ctx0, on, dade_sigmoid(ctx0, g2))), D, T);
    dade_tensor * out = build_lora_mm(layer.wo, y, layer.wo_s);
    cb(out, "kda_out", il);
    return out;
}

// -- latent attention --

dade_tensor * rodiv_kimi_graph::build_mla_layer(dade_tensor * n, const rodiv_layer & layer,
                                                llm_graph_input_attn_k * inp_k, llm_graph_input_attn_kv * inp_kv,
                                                bool wo_inside, int il) const {
    // Has two routes to the same attention: absorbed weights over a cache of latents, or full
    // per-head keys and values. wo_inside hands the output projection to build_attn and skips both
    // the factored query and the gate.
    const int64_t H     = hparams.n_head(0);
    const int64_t K     = hparams.n_embd_head_k_mla();
    const int64_t Vh    = hparams.n_embd_head_v_mla();
    const int64_t R     = hparams.n_lora_kv;
    const int64_t n_rot = hparams.n_rot;
    const int64_t nope  = K - n_rot;
    const int64_t T     = n->ne[1];
    const float   scale = 1.0f / sqrtf(float(K));

    dade_tensor * q = nullptr;
    // Only the wo_inside false path knows the factored query; otherwise the single wq matrix must
    // exist.
    if (layer.wq_a && !wo_inside) {
        q = build_lora_mm(layer.wq_b, build_norm(build_lora_mm(layer.wq_a, n), layer.attn_q_a_norm, nullptr,
                                                 LLM_NORM_RMS, il));
    } else {
        q = build_lora_mm(layer.wq, n);
    }
    q                  = dade_reshape_3d(ctx0, q, K, H, T);
    const size_t  es   = dade_element_size(q);
    dade_tensor * kv   = build_lora_mm(layer.wkv_a_mqa, n);
    dade_tensor * c    = dade_view_2d(ctx0, kv, R, T, kv->nb[1], 0);
    // Starts right after the R latent values and stays outside the norm that follows. There is one
    // such part per token, shared by the heads.
    dade_tensor * k_pe = dade_view_3d(ctx0, kv, n_rot, 1, T, kv->nb[1], kv->nb[1], dade_element_size(kv) * size_t(R));
    c                  = build_norm(c, layer.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);

    dade_tensor * wo   = wo_inside ? layer.wo : nullptr;
    dade_tensor * wo_s = wo_inside ? layer.wo_s : nullptr;
    dade_tensor * out  = nullptr;
    // Takes the absorbed route when both split tensors were loaded. It needs the key-only input,
    // the other route the key/value one.
    if (layer.wk_b && layer.wv_b) {
        dade_tensor * q_nope = dade_view_3d(ctx0, q, nope, H, T, q->nb[1], q->nb[2], 0);
        dade_tensor * q_pe   = dade_view_3d(ctx0, q, n_rot, H, T, q->nb[1], q->nb[2], es * size_t(nope));
        cb(q_nope, "q_nope", il);
        cb(q_pe, "q_pe", il);
        dade_tensor * q_perm = dade_permute(ctx0, q_nope, 0, 2, 1, 3);
        cb(q_perm, "q_nope_perm", il);
        // Uses q . (W c) = (W^T q) . c: projecting the query once avoids expanding each cached
        // latent into H separate keys.
        dade_tensor * q_abs = dade_mul_mat(ctx0, layer.wk_b, q_perm);
        cb(q_abs, "q_nope_absorbed", il);
        q_abs = dade_permute(ctx0, q_abs, 0, 2, 1, 3);
        cb(q_abs, "q_nope_absorbed_perm", il);
        dade_tensor * Q = dade_concat(ctx0, q_abs, q_pe, 0);
        cb(Q, "Qcur", il);
        dade_tensor * lat = dade_reshape_3d(ctx0, c, R, 1, T);
        cb(lat, "kv_cmpr_reshape", il);
        // This is the row that gets cached. With R 512 and n_rot 32 it takes 544 values per token,
        // while 64 heads of 96 would take 6144 for keys alone.
        dade_tensor * Kc = dade_concat(ctx0, lat, k_pe, 0);
        cb(Kc, "Kcur", il);
        cb(lat, "Vcur", il);
        RODIV_GRAPH_CHECK(inp_k != nullptr);
        // The latent is passed as the value and wv_b expands it after the cache. wo is null unless
        // wo_inside is set, so the gate can still act before the output projection.
        out = build_attn(inp_k, wo, nullptr, wo_s, Q, Kc, lat, nullptr, nullptr, layer.wv_b, scale, il);
    } else {
        RODIV_GRAPH_CHECK(layer.wkv_b != nullptr && inp_kv != nullptr);
        cb(q, "mla_Q", il);
        // Expands the latent into H heads that each hold nope key values followed by Vh value
        // entries; the views below cut at that boundary.
        dade_tensor * kvb = build_lora_mm(layer.wkv_b, c);
        kvb               = dade_reshape_3d(ctx0, kvb, nope + Vh, H, T);
        const size_t  eb  = dade_element_size(kvb);
        dade_tensor * v   = dade_cont(ctx0, dade_view_3d(ctx0, kvb, Vh, H, T, kvb->nb[1], kvb->nb[2], eb * size_t(nope)));
        cb(v, "mla_V", il);
        dade_tensor * k_nope = dade_view_3d(ctx0, kvb, nope, H, T, kvb->nb[1], kvb->nb[2], 0);
        // The positional part exists once per token, so it is copied to each head before it can be
        // joined to the per-head keys.
        dade_tensor * pe     = dade_repeat_4d(ctx0, dade_cont(ctx0, k_pe), n_rot, H, T, 1);
        dade_tensor * Kh     = dade_concat(ctx0, k_nope, pe, 0);
        cb(Kh, "mla_K", il);
        out = build_attn(inp_kv, wo, nullptr, wo_s, q, Kh, v, nullptr, nullptr, nullptr, scale, il);
    }
    if (wo_inside) {
        cb(out, "mla_out", il);
        return out;
    }
    if (layer.attn_gate) {
        // The gate reads the normed layer input n and scales the joined value heads, so it must
        // come before wo mixes them.
        out = dade_mul(ctx0, out, dade_sigmoid(ctx0, build_lora_mm(layer.attn_gate, n)));
        cb(out, "mla_gated", il);
    }
    out = build_lora_mm(layer.wo, out, layer.wo_s);
    cb(out, "mla_out", il);
    return out;
}

// -- feed-forward --

dade_tensor * rodiv_kimi_graph::build_latent_moe(dade_tensor * m, const rodiv_layer & layer, int il) const {
    // Two branches share the input m: routed experts, possibly in a narrower width, and an
    // optional shared expert at full width. Their outputs are summed.
    const rodiv_kimi_layer & k  = kl[size_t(il)];
    const float              bs = hparams.situ_beta;
    const float              bl = hparams.situ_linear_beta;

    dade_tensor * u      = k.ffn_routed_down ? build_lora_mm(k.ffn_routed_down, m) : m;
    // Routing is decided from the full-width input even when the experts see only the narrowed
    // one. The ready logits are passed as the last argument, which is why the router weight given
    // to build_moe_ffn is null.
    dade_tensor * logits = build_lora_mm(layer.ffn_gate_inp, m);
    cb(logits, "ffn_moe_logits", il);
    dade_tensor * moe = build_moe_ffn(u, nullptr, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                                      layer.ffn_exp_probs_b, n_expert, hparams.n_expert_used(uint32_t(il)),
                                      LLM_FFN_SITU, hparams.expert_weights_norm, hparams.expert_weights_scale,
                                      rodiv_expert_gating_func_type(hparams.expert_gating_func), il, nullptr, nullptr,
                                      nullptr, nullptr, logits);
    cb(moe, "ffn_moe_out", il);
    // Comes before the up projection because the norm has L entries; afterwards the row would be
    // n_embd wide.
    if (k.ffn_routed_norm) {
        moe = build_norm(moe, k.ffn_routed_norm, nullptr, LLM_NORM_RMS, il);
    }
    if (k.ffn_routed_up) {
        moe = build_lora_mm(k.ffn_routed_up, moe);
    }
    // Testing the gate alone is enough, since loading refuses a partial shared expert. It is added
    // after the up projection, when both terms are n_embd wide.
    if (layer.ffn_gate_shexp) {
        dade_tensor * s = kimi_k3_situ(ctx0, build_lora_mm(layer.ffn_gate_shexp, m), build_lora_mm(layer.ffn_up_shexp, m),
                                       bs, bl);
        s = build_lora_mm(layer.ffn_down_shexp, s);
        cb(s, "ffn_shexp", il);
        moe = dade_add(ctx0, moe, s);
    }
    cb(moe, "ffn_out", il);
    return moe;
}

// -- the K3 layer loop --

void rodiv_kimi_graph::build_k3(dade_tensor * output_res_score, bool sparse) {
    // Each layer runs attention or KDA and then a feed-forward block, with h carrying the running
    // sum between layers. B is the residual block size, and 0 turns the stack off entirely.
    const int64_t Ts = ubatch.n_seq_tokens;
    const int64_t S  = ubatch.n_seqs;
    const int64_t B  = hparams.attn_res_block_size;

    dade_tensor * h = build_inp_embd(model.tok_embd, 1.0f);
    cb(h, "inp_embd", -1);

    // Sparse attention and absorbed latent attention cache only key rows, so they ask for the
    // key-only input; otherwise separate keys and values are cached.
    const mem_inputs          mem    = build_mem_inputs(sparse || hparams.is_mla());
    llm_graph_input_rs *      inp_rs = mem.rs;
    llm_graph_input_attn_k *  inp_k  = mem.k;
    llm_graph_input_attn_kv * inp_kv = mem.kv;
    idx_input * inp_idx = nullptr;
    if (sparse) {
        inp_idx = build_inp_idx(static_cast<const rodiv_memory_hybrid_idx_context *>(mctx));
    }
    dade_tensor * out_ids = build_inp_out_ids();
    RODIV_GRAPH_CHECK(S != 0 && "n_seqs != 0");
    // KDA reshapes its tokens into Ts by S, which is possible only if the sequences in the batch
    // have equal lengths.
    RODIV_GRAPH_CHECK(ubatch.equal_seqs());
    RODIV_GRAPH_CHECK(ubatch.n_tokens == Ts * S && "ubatch.n_tokens == n_seq_tokens * n_seqs");

    // Lives outside the loop so a selection survives the KDA layers between a full indexer layer
    // and the shared ones that reuse it.
    dade_tensor * sel = nullptr;
    for (int il = 0; il < int(n_layer); ++il) {
        const rodiv_layer &      layer = model.layers[size_t(il)];
        const rodiv_kimi_layer & k     = kl[size_t(il)];

        // Mixing has to come before the push. At a block start h still counts as the current sum,
        // and pushing first would put it into the mix twice.
        dade_tensor * x_in  = B != 0 ? res_mix(h, k.attn_res_score, il) : h;
        const bool    start = B != 0 && il % B == 0;
        if (start) {
            res_push(h);
        }
        dade_tensor * n = build_norm(x_in, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(n, "attn_norm", il);
        dade_build_forward_expand(gf, n);

        dade_tensor * a = nullptr;
        if (hparams.is_recr(uint32_t(il))) {
            a = build_kda_layer(n, layer, inp_rs, false, il);
        } else if (sparse) {
            std::tie(a, sel) = build_dsa_layer(n, layer, inp_idx, inp_k, sel, il);
        } else {
            a = build_mla_layer(n, layer, inp_k, inp_kv, false, il);
        }
        // At a block start h has moved to the stack, so the sum restarts from a alone. With B = 2,
        // layer 0 pushes the embedding and sums a0 + f0, layer 1 adds a1 + f1, and layer 2 pushes
        // that sum and starts over.
        dade_tensor * hp = start ? a : dade_add(ctx0, h, a);
        cb(hp, "prefix_sum_attn", il);

        // Unlike the mix before attention, this one sees the state just pushed: in layer 0 it
        // weighs the embedding against a0.
        dade_tensor * y_in = B != 0 ? res_mix(hp, k.ffn_res_score, il) : hp;
        dade_tensor * m    = build_norm(y_in, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(m, "ffn_norm", il);
        dade_tensor * f = nullptr;
        if (il < int(hparams.n_layer_dense_lead)) {
            f = kimi_k3_situ(ctx0, build_lora_mm(layer.ffn_gate, m), build_lora_mm(layer.ffn_up, m),
                             hparams.situ_beta, hparams.situ_linear_beta);
            f = build_lora_mm(layer.ffn_down, f);
            cb(f, "ffn_out", il);
        } else {
            f = build_latent_moe(m, layer, il);
        }
        // The residual adds to hp, not to the mixed input y_in; the mix only decides what a
        // sub-layer reads.
        h = build_cvec(dade_add(ctx0, hp, f), il);
        cb(h, "l_out", il);
    }
    if (B != 0) {
        // The last block's sum was not pushed, so it enters as the current entry next to the
        // stacked block states.
        h = res_mix(h, output_res_score, -1);
    }
    // the final mix ran on every row
    build_head(dade_get_rows(ctx0, h, out_ids));
}

// Fills either the key-only or the key/value attention input, never both, and build_mla_layer
// checks for the one it needs. The pointers are borrowed from the combined input object.
rodiv_kimi_graph::mem_inputs rodiv_kimi_graph::build_mem_inputs(bool k_only) const {
    mem_inputs m;
    if (k_only) {
        auto * inp = build_inp_mem_hybrid_k();
        m.rs       = inp->inp_rs.get();
        m.k        = inp->inp_attn.get();
    } else {
        auto * inp = build_inp_mem_hybrid();
        m.rs       = inp->inp_rs.get();
        m.kv       = inp->inp_attn.get();
    }
    return m;
}

// Expects just the rows selected for output. The normed rows become the embeddings and their
// projection the logits; expanding the logits pulls in the nodes they depend on.
void rodiv_kimi_graph::build_head(dade_tensor * h) {
    dade_tensor * r = build_norm(h, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(r, "result_norm", -1);
    res->t_embd     = r;
    dade_tensor * o = build_lora_mm(model.output, r);
    cb(o, "result_output", -1);
    res->t_logits = o;
    dade_build_forward_expand(gf, o);
}
