// The RWKV-7 time mix and channel mix. The decay is
// exp(-0.606531 sigmoid(w)), so every state entry keeps between e^-0.6065
// and all of itself each token; the in-context learning rate a scales the
// rank-one correction (-kk, kk a) that the WKV-7 operator applies.
#include "models/rwkv7-base.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "rodiv-graph-mem.h"
#include "rodiv-memory-recurrent.h"

dade_tensor * llm_build_rwkv7_base::build_rwkv7_time_mix(llm_graph_input_rs * inp, dade_tensor * cur,
                                                         dade_tensor * x_prev, dade_tensor *& first_layer_value,
                                                         const rodiv_ubatch & ub, int il) const {
    const rodiv_layer & l     = model.layers[size_t(il)];
    const bool          gated = l.time_mix_g1 && l.time_mix_g2;
    const int64_t       P     = gated ? 6 : 5;
    const int64_t       E     = hparams.n_embd;
    const int64_t       H     = hparams.wkv_head_size;
    const int64_t       N     = E / H;
    const int64_t       L     = ub.n_seq_tokens;
    const int64_t       S     = ub.n_seqs;
    const int64_t       T     = L * S;
    DADE_ASSERT(l.time_mix_lerp_fused->ne[3] == P);

    cur    = dade_reshape_3d(ctx0, cur, E, L, S);
    x_prev = dade_reshape_3d(ctx0, x_prev, E, L, S);
    dade_tensor * sx = dade_repeat_4d(ctx0, dade_sub(ctx0, x_prev, cur), E, L, S, P);
    dade_tensor * z  = dade_add(ctx0, dade_mul(ctx0, sx, l.time_mix_lerp_fused), cur);
    auto plane = [&](int p) {
        return dade_view_2d(ctx0, z, E, T, size_t(E) * dade_element_size(z), size_t(p * E * T) * dade_element_size(z));
    };
    dade_tensor * xr = plane(0), * xw = plane(1), * xk = plane(2), * xv = plane(3), * xa = plane(4);

    dade_tensor * r = build_lora_mm(l.time_mix_receptance, xr);
    dade_tensor * w = dade_mul_mat(ctx0, l.time_mix_w2, dade_tanh(ctx0, dade_mul_mat(ctx0, l.time_mix_w1, xw)));
    w = dade_exp(ctx0, dade_scale(ctx0, dade_sigmoid(ctx0, dade_add(ctx0, w, l.time_mix_w0)), -0.606531f));
    dade_tensor * k = build_lora_mm(l.time_mix_key, xk);
    dade_tensor * v = build_lora_mm(l.time_mix_value, xv);
    if (!first_layer_value) {
        first_layer_value = v;
    } else {
        dade_tensor * mix = dade_mul_mat(ctx0, l.time_mix_v2, dade_mul_mat(ctx0, l.time_mix_v1, xv));
        mix = dade_sigmoid(ctx0, dade_add(ctx0, mix, l.time_mix_v0));
        v   = dade_add(ctx0, v, dade_mul(ctx0, dade_sub(ctx0, first_layer_value, v), mix));
    }
    dade_tensor * g = nullptr;
    if (gated) {
        g = dade_mul_mat(ctx0, l.time_mix_g2, dade_sigmoid(ctx0, dade_mul_mat(ctx0, l.time_mix_g1, plane(5))));
    }
    dade_tensor * a = dade_mul_mat(ctx0, l.time_mix_a2, dade_mul_mat(ctx0, l.time_mix_a1, xa));
    a               = dade_sigmoid(ctx0, dade_add(ctx0, a, l.time_mix_a0));

    dade_tensor * kk = dade_l2_norm(ctx0, dade_reshape_3d(ctx0, dade_mul(ctx0, k, l.time_mix_k_k), H, N, T), 1e-12f);
    dade_tensor * ka = dade_mul(ctx0, k, l.time_mix_k_a);
    k                = dade_add(ctx0, k, dade_sub(ctx0, dade_mul(ctx0, a, ka), ka));

    r = dade_reshape_3d(ctx0, r, H, N, T);
    w = dade_reshape_3d(ctx0, w, H, N, T);
    k = dade_reshape_3d(ctx0, k, H, N, T);
    v = dade_reshape_3d(ctx0, v, H, N, T);
    a = dade_reshape_3d(ctx0, a, H, N, T);

    dade_tensor * state = build_rs(inp, inp->mctx->get_s_l(il), int32_t(hparams.n_embd_s()), int32_t(S));
    dade_tensor * out   = dade_rwkv_wkv7(ctx0, r, w, k, v, dade_neg(ctx0, kk), dade_mul(ctx0, kk, a), state);
    dade_tensor * y     = store_wkv_states(inp, out, T, S, il);
    if (l.time_mix_ln && l.time_mix_ln_b) {
        y = head_group_norm(y, l.time_mix_ln, l.time_mix_ln_b, N);
    }
    // the bonus: each head's value scaled by the sum of its k r r_k
    dade_tensor * rk = dade_sum_rows(ctx0, dade_mul(ctx0, dade_mul(ctx0, k, r), dade_reshape_2d(ctx0, l.time_mix_r_k, H, N)));
    y = dade_add(ctx0, y, dade_reshape_2d(ctx0, dade_mul(ctx0, v, rk), E, T));
    if (gated) {
        y = dade_mul(ctx0, y, g);
    }
    y = build_lora_mm(l.time_mix_output, y);
    return dade_reshape_3d(ctx0, y, E, L, S);
}

dade_tensor * llm_build_rwkv7_base::build_rwkv7_channel_mix(const rodiv_layer & layer, dade_tensor * cur,
                                                            dade_tensor * x_prev, llm_arch arch) const {
    dade_tensor * sx = dade_sub(ctx0, x_prev, cur);
    if (arch != LLM_ARCH_RWKV7) {
        DADE_ABORT("fatal error");
    }
    dade_tensor * xk = dade_add(ctx0, dade_mul(ctx0, sx, layer.channel_mix_lerp_k), cur);
    dade_tensor * k  = dade_sqr(ctx0, dade_relu(ctx0, build_lora_mm(layer.channel_mix_key, xk)));
    return build_lora_mm(layer.channel_mix_value, k);
}
