// The RWKV-7 time mix and channel mix. The decay is
// exp(-0.606531 sigmoid(w)), so every state entry keeps between e^-0.6065
// and all of itself each token; the in-context learning rate a scales the
// rank-one correction (-kk, kk a) that the WKV-7 operator applies.
#include "models/rwkv7-base.h"

#include "models/rwkv-nodes.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "rodiv-graph-mem.h"
#include "rodiv-memory-recurrent.h"

dade_tensor * llm_build_rwkv7_base::build_rwkv7_time_mix(llm_graph_input_rs * inp, dade_tensor * cur,
                                                         dade_tensor * x_prev, dade_tensor *& first_layer_value,
                                                         const rodiv_ubatch & ub, int il) const {
    dade_tensor * z = rwkv7_lerp_planes(ctx0, cur, x_prev, model.layers[size_t(il)].time_mix_lerp_fused);
    dade_build_forward_expand(gf, z);
    return build_rwkv7_time_mix_planes(inp, z, first_layer_value, ub, il);
}

dade_tensor * llm_build_rwkv7_base::build_rwkv7_time_mix_planes(llm_graph_input_rs * inp, dade_tensor * z,
                                                                dade_tensor *& first_layer_value,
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
    DADE_ASSERT(l.time_mix_lerp_fused->ne[3] == P && z->ne[2] == P);

    // Each element-wise chain is one node (rwkv-nodes.h), and the nodes are
    // placed so that products that do not feed each other follow one
    // another: the CPU backend then runs them as one scheduling step (each
    // step of many threads costs a wake-up and a barrier, which on a
    // decoded token outweighs most of these products' work). The step
    // reads: the interpolations (on a step, made by the layer norm's node);
    // the state (read in place, or gathered) beside the projections
    // and the LoRA down products, which all read the interpolated rows;
    // the two activations; the four LoRA up products; the decay and keys
    // (one node), the value residual; the recurrence; the output chain,
    // then the state store beside the output projection.
    auto plane = [&](dade_tensor * t, int p) {
        return dade_view_2d(ctx0, t, E, T, t->nb[1], size_t(p) * size_t(T) * t->nb[1]);
    };
    dade_tensor * xr = plane(z, 0), * xw = plane(z, 1), * xk = plane(z, 2), * xv = plane(z, 3), * xa = plane(z, 4);
    dade_tensor * state = states_in_place(inp, inp->mctx->get_s_l(il), int64_t(hparams.n_embd_s()), S);
    state = state ? state : build_rs(inp, inp->mctx->get_s_l(il), int32_t(hparams.n_embd_s()), int32_t(S));

    const bool    mixes_value = first_layer_value != nullptr;
    dade_tensor * r           = build_lora_mm(l.time_mix_receptance, xr);
    dade_tensor * k           = build_lora_mm(l.time_mix_key, xk);
    dade_tensor * v           = build_lora_mm(l.time_mix_value, xv);
    dade_tensor * w           = dade_mul_mat(ctx0, l.time_mix_w1, xw);
    dade_tensor * a           = dade_mul_mat(ctx0, l.time_mix_a1, xa);
    dade_tensor * mix         = mixes_value ? dade_mul_mat(ctx0, l.time_mix_v1, xv) : nullptr;
    dade_tensor * g           = gated ? dade_mul_mat(ctx0, l.time_mix_g1, plane(z, 5)) : nullptr;
    auto expand = [&](std::initializer_list<dade_tensor *> ts) {
        for (dade_tensor * t : ts) {
            if (t) {
                dade_build_forward_expand(gf, t);
            }
        }
    };
    expand({ r, k, v, w, a, mix, g });

    w = rwkv7_tanh(ctx0, w);
    g = gated ? rwkv7_sigmoid(ctx0, g) : nullptr;
    expand({ w, g });
    w   = dade_mul_mat(ctx0, l.time_mix_w2, w);
    a   = dade_mul_mat(ctx0, l.time_mix_a2, a);
    mix = mixes_value ? dade_mul_mat(ctx0, l.time_mix_v2, mix) : nullptr;
    g   = gated ? dade_mul_mat(ctx0, l.time_mix_g2, g) : nullptr;
    expand({ w, a, mix, g });

    dade_tensor * in = rwkv7_wkv_inputs(ctx0, w, l.time_mix_w0, k, a, l.time_mix_a0, l.time_mix_k_k, l.time_mix_k_a, H);
    w                = plane(in, 0);
    k                = plane(in, 1);
    if (!mixes_value) {
        first_layer_value = v;
    } else {
        v = rwkv7_value_mix(ctx0, v, first_layer_value, mix, l.time_mix_v0);
    }

    auto heads = [&](dade_tensor * t) { return dade_reshape_3d(ctx0, t, H, N, T); };
    dade_tensor * out = dade_rwkv_wkv7(ctx0, heads(r), heads(w), heads(k), heads(v), heads(plane(in, 2)),
                                       heads(plane(in, 3)), state);
    // the group norm, the bonus (each head's value scaled by the sum of its
    // k r r_k) and the gate
    dade_tensor * y = rwkv7_output(ctx0, wkv_outputs(out, T), k, r, v, l.time_mix_r_k, l.time_mix_ln,
                                   l.time_mix_ln_b, g, H);
    dade_build_forward_expand(gf, y);
    dade_build_forward_expand(gf, wkv_state_store(inp, out, T, S, il));
    y = build_lora_mm(l.time_mix_output, y);
    return dade_reshape_3d(ctx0, y, E, L, S);
}

dade_tensor * llm_build_rwkv7_base::build_rwkv7_channel_mix(const rodiv_layer & layer, dade_tensor * cur,
                                                            dade_tensor * x_prev, llm_arch arch) const {
    if (arch != LLM_ARCH_RWKV7) {
        DADE_ABORT("fatal error");
    }
    // the interpolation enters the graph here, so that the copies the
    // caller places after this call (the token-shift store, the next
    // layer's shift load) land just before the first product, whose step
    // the load can share
    dade_tensor * xk = rwkv7_lerp_planes(ctx0, cur, x_prev, layer.channel_mix_lerp_k);
    dade_build_forward_expand(gf, xk);
    return build_rwkv7_channel_mix_rows(layer, xk);
}

dade_tensor * llm_build_rwkv7_base::build_rwkv7_channel_mix_rows(const rodiv_layer & layer, dade_tensor * xk) const {
    dade_tensor * k = rwkv7_relu_sq(ctx0, build_lora_mm(layer.channel_mix_key, xk));
    return build_lora_mm(layer.channel_mix_value, k);
}
