// Builders of the graph-building context. Every intermediate tensor is named
// through cb so the context can name it per layer and pin it to a device.
// The expert block computes router scores, picks the experts per token,
// weighs their outputs and sums them through views of one tensor.
#include "rodiv-graph-context.h"

#include "rodiv-moe-nodes.h"
#include "rodiv-moe-offload.h"
#include "rodiv-sampler.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <map>
#include <string>

// The initialisers take ctx0 and gf from res, so res has to be set before them. hadamard stays
// null when the model has no folded weights, and then neither the inputs of products nor the
// embedding rows are rotated.
llm_graph_context::llm_graph_context(const llm_graph_params & params) :
    model(*params.model),
    hparams(params.model->hparams),
    cparams(params.cparams),
    ubatch(params.ubatch),
    n_embd(hparams.n_embd),
    n_layer(hparams.n_layer()),
    n_expert(hparams.n_expert),
    norm_eps(hparams.f_norm_eps),
    norm_rms_eps(hparams.f_norm_rms_eps),
    n_tokens(params.ubatch.n_tokens),
    n_outputs(params.n_outputs),
    cvec(params.cvec),
    loras(params.loras),
    mctx(params.mctx),
    cross(params.cross),
    moe_cache(params.moe_cache),
    hadamard(params.model->hadamard.folded.empty() ? nullptr : &params.model->hadamard),
    sched(params.sched),
    backend_cpu(params.backend_cpu),
    samplers(params.samplers),
    cb_func(params.cb),
    res(params.res),
    moe_slots(params.moe_slots),
    ctx0(res->get_ctx()),
    gf(res->get_gf()) {
    res->set_params(params);
}

// Names go through the callback as the node is built; without one the call does nothing, so
// builders may call it unconditionally. il is the layer, and -1 is passed for tensors outside the
// layers.
void llm_graph_context::cb(dade_tensor * cur, const char * name, int il) const {
    if (cb_func) {
        cb_func(ubatch, cur, name, il);
    }
}

dade_tensor * llm_graph_context::build_cvec(dade_tensor * cur, int il) const {
    return cvec ? cvec->apply_to(ctx0, cur, il) : cur;
}

// RoPE of one record: multi-section when its mode asks for it.
llm_ffn_op_type llm_ffn_op_type_from_string(const std::string & name, llm_ffn_op_type def) {
    // Most names lead to gated kinds that take both halves from one tensor: "silu" gives
    // LLM_FFN_SWIGLU and "gelu_new" gives LLM_FFN_GEGLU, while plain "gelu" selects the erf form.
    // "relu" is the ungated exception. The match is exact, so a different letter case counts as
    // unknown.
    static const std::map<std::string, llm_ffn_op_type> kinds = {
        { "gelu", LLM_FFN_GEGLU_ERF },         { "gelu_python", LLM_FFN_GEGLU_ERF },
        { "gelu_pytorch_tanh", LLM_FFN_GEGLU }, { "gelu_new", LLM_FFN_GEGLU },
        { "gelu_fast", LLM_FFN_GEGLU },         { "gelu_accurate", LLM_FFN_GEGLU },
        { "gelu_python_tanh", LLM_FFN_GEGLU },  { "geglu", LLM_FFN_GEGLU },
        { "silu", LLM_FFN_SWIGLU },             { "swish", LLM_FFN_SWIGLU },
        { "swiglu", LLM_FFN_SWIGLU },           { "relu", LLM_FFN_RELU },
        { "reglu", LLM_FFN_REGLU },
    };
    const auto it = kinds.find(name);
    // An unknown name falls back to the caller's default instead of failing.
    return it == kinds.end() ? def : it->second;
}

static dade_tensor * rope_with(dade_context * ctx0, const rodiv_hparams & hparams, dade_tensor * cur, dade_tensor * pos,
                               const rodiv_rope_params & rp) {
    if (rp.rope_type & 8) {
        // The four section sizes are copied into plain ints because the operation takes an int
        // array. Apart from them, both calls get the same values from the record.
        int sections[4] = {int(hparams.rope_sections[0]), int(hparams.rope_sections[1]),
                           int(hparams.rope_sections[2]), int(hparams.rope_sections[3])};
        return dade_rope_multi(ctx0, cur, pos, rp.freq_factors, rp.n_rot, sections, rp.rope_type, rp.n_ctx_orig,
                               rp.freq_base, rp.freq_scale, rp.ext_factor, rp.attn_factor, rp.beta_fast,
                               rp.beta_slow);
    }
    return dade_rope_ext(ctx0, cur, pos, rp.freq_factors, rp.n_rot, rp.rope_type, rp.n_ctx_orig, rp.freq_base,
                         rp.freq_scale, rp.ext_factor, rp.attn_factor, rp.beta_fast, rp.beta_slow);
}

// The parameters are looked up per layer, so layers may rotate differently. A layer whose n_rot is
// 0 has no rotation and gets its input back without a new node.
dade_tensor * llm_graph_context::build_rope(dade_tensor * cur, dade_tensor * pos, int il) const {
    const rodiv_rope_params rp = model.get_rope_params(cparams, il);
    return rp.n_rot == 0 ? cur : rope_with(ctx0, hparams, cur, pos, rp);
}

dade_tensor * llm_graph_context::build_rope_indexer(dade_tensor * cur, dade_tensor * pos, int il) const {
    const rodiv_rope_params rp = model.get_rope_params_indexer(cparams, il);
    if (rp.n_rot == 0) {
        return cur;
    }
    dade_tensor * r = rope_with(ctx0, hparams, cur, pos, rp);
    // the indexer rotates the tail of each head: the node starts past the offset
    if (rp.n_nope > 0) {
        dade_rope_set_offset(r, rp.n_nope);
    }
    return r;
}

// scale x alpha / rank, or the user scale alone when alpha is 0
static float lora_scale(const rodiv_adapter_lora & lora, float user_scale, const dade_tensor * b) {
    // The rank is the first dimension of b. With alpha 16, rank 8 and a user scale of 0.5 the
    // factor is 0.5 * 16 / 8 = 1.
    return lora.alpha != 0.0f ? user_scale * lora.alpha / float(b->ne[0]) : user_scale;
}

// Returns the activation as the stored weight expects it: a weight with the rotation folded into
// it needs its input reordered, sign-flipped and rotated the same way. A weight without a fold
// gets cur back untouched.
dade_tensor * llm_graph_context::build_hadamard_input(dade_tensor * w, dade_tensor * cur) const {
    if (!hadamard) {
        return cur;
    }
    auto it = hadamard->folded.find(w);
    if (it == hadamard->folded.end()) {
        return cur;
    }
    const rodiv_hadamard_fold & fold = it->second;
    // Weights that read the same activation share one rotated copy. The key is the activation and
    // the rotation alone, so folds with the same rotation must also agree in signs and block
    // layout.
    if (dade_tensor * done = res->get_hdmd_input(cur, fold.rotation)) {
        return done;
    }
    dade_tensor * x = cur;
    // Each row is seen as c groups of b blocks of a values, and the two block dimensions are
    // swapped. With a = b = c = 2 the values 0 1 2 3 4 5 6 7 become 0 1 4 5 2 3 6 7. The product a
    // * b * c has to equal the row width, and the copies are there because a reshape needs
    // contiguous data.
    if (fold.c >= 2) {
        x = dade_cont(ctx0, x);
        x = dade_reshape_4d(ctx0, x, fold.a, fold.b, fold.c, dade_nelements(x) / (fold.a * fold.b * fold.c));
        x = dade_cont(ctx0, dade_permute(ctx0, x, 0, 2, 1, 3));
        x = dade_reshape_4d(ctx0, x, fold.a * fold.b * fold.c, cur->ne[1], cur->ne[2], cur->ne[3]);
    }
    // The signs belong to the reordered values and go in before the rotation; the order of these
    // steps has to match the fold.
    if (fold.sign) {
        x = dade_mul(ctx0, x, fold.sign);
    }
    dade_tensor * p = rotate_rows(x, fold.rotation);
    res->set_hdmd_input(cur, fold.rotation, p);
    return p;
}

// Returns the scaled tensor and its scale, which the caller multiplies back in after the product.
// A row whose largest magnitude is 3000 gives log2(3000 / 1024) = 1.55, rounded up to 2, so the
// scale is 4 and the peak becomes 750.
std::pair<dade_tensor *, dade_tensor *> llm_graph_context::build_amax_src1_f16(dade_tensor * cur) const {
    // a power-of-two scale per row keeps every magnitude at most 1024, safe in half precision
    const int     n    = int(cur->ne[0]);
    dade_tensor * amax = dade_pool_1d(ctx0, dade_abs(ctx0, cur), DADE_OP_POOL_MAX, n, n, 0);
    // 0.0009765625 is 1 / 1024 and 1.442695 turns the natural logarithm into base 2.
    dade_tensor * k    = dade_scale(ctx0, dade_log(ctx0, dade_scale(ctx0, amax, 0.0009765625f)), 1.442695f);
    // The lower bound leaves rows that already fit at scale 1. It also catches a row of zeros,
    // whose logarithm is minus infinity. The upper bound keeps 2^k within single precision.
    k                  = dade_clamp(ctx0, dade_ceil(ctx0, k), 0.0f, 127.0f);
    // 0.6931472 is ln 2, so this is 2^k.
    dade_tensor * sc   = dade_exp(ctx0, dade_scale(ctx0, k, 0.6931472f));
    return {dade_div(ctx0, cur, sc), sc};
}

// Multiplies each block of the rotation's width separately: a row of 4096 values with a rotation
// of 1024 is handled as 4 rows of 1024 and then put back in shape. The rotation's width must
// divide the number of values, or the reshape fails.
dade_tensor * llm_graph_context::rotate_rows(dade_tensor * x, dade_tensor * rotation) const {
    const int64_t n_r  = rotation->ne[0];
    // A strided view cannot be reshaped, so it is copied into the new shape instead.
    dade_tensor * rows = dade_is_contiguous(x) ? dade_reshape_2d(ctx0, x, n_r, dade_nelements(x) / n_r)
                                               : dade_cont_2d(ctx0, x, n_r, dade_nelements(x) / n_r);
    dade_tensor * p    = dade_mul_mat(ctx0, rotation, rows);
    dade_mul_mat_set_hint(p, 1);
    return dade_reshape_4d(ctx0, p, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

// The product used for plain weights: the base result, scaled by w_s if given, plus each adapter's
// low-rank term. w_s acts on the base product alone, since the adapters are added after it.
dade_tensor * llm_graph_context::build_lora_mm(dade_tensor * w, dade_tensor * cur, dade_tensor * w_s) const {
    // the LoRA path below multiplies the unrotated activation
    dade_tensor * r = dade_mul_mat(ctx0, w, build_hadamard_input(w, cur));
    // The precision policy is applied to the base product node itself, before a scale or adapter
    // makes r point to another node.
    model.prec_policy.apply(r);
    if (w_s) {
        r = dade_mul(ctx0, r, w_s);
    }
    if (loras) {
        for (const auto & [lora, user_scale] : *loras) {
            rodiv_adapter_lora_weight * lw = lora->get_weight(w);
            // An adapter need not cover every weight; those it leaves out contribute nothing.
            if (!lw) {
                continue;
            }
            // Multiplying by a first narrows the activation to the rank, so b * a is never formed
            // as a full matrix.
            dade_tensor * ab = dade_mul_mat(ctx0, lw->b, dade_mul_mat(ctx0, lw->a, cur));
            r = dade_add(ctx0, r, dade_scale(ctx0, ab, lora_scale(*lora, user_scale, lw->b)));
        }
    }
    return r;
}

// The same product for expert weights, where ids name the experts used by each token. slot_ids,
// when given, say where those experts sit in the weight that is really multiplied, and with
// use_cache that weight is the cache's copy.
dade_tensor * llm_graph_context::build_lora_mm_id(dade_tensor * w, dade_tensor * cur, dade_tensor * ids,
                                                  dade_tensor * w_scales, dade_tensor * slot_ids,
                                                  bool use_cache) const {
    dade_tensor * weight = slot_ids && use_cache ? moe_cache->get_experts(w) : w;
    dade_tensor * r      = dade_mul_mat_id(ctx0, weight, build_hadamard_input(w, cur), slot_ids ? slot_ids : ids);
    model.prec_policy.apply(r);
    if (w_scales) {
        // The scales hold one value per expert. They are laid out as rows of one value and
        // repeated for each token, so that get_rows can pick the chosen experts' scales token by
        // token. The lookup uses expert ids, not slots, because w_scales is ordered by expert.
        dade_tensor * s = dade_reshape_3d(ctx0, w_scales, 1, w_scales->ne[0], 1);
        if (cur->ne[2] != 1) {
            s = dade_repeat_4d(ctx0, s, 1, s->ne[1], cur->ne[2], 1);
        }
        r = dade_mul(ctx0, r, dade_get_rows(ctx0, s, ids));
    }
    if (loras) {
        for (const auto & [lora, user_scale] : *loras) {
            rodiv_adapter_lora_weight * lw = lora->get_weight(w);
            if (!lw) {
                continue;
            }
            // The adapter matrices are indexed by expert id as well, even when the base weight is
            // read through slots.
            dade_tensor * ab = dade_mul_mat_id(ctx0, lw->b, dade_mul_mat_id(ctx0, lw->a, cur, ids), ids);
            r = dade_add(ctx0, r, dade_scale(ctx0, ab, lora_scale(*lora, user_scale, lw->b)));
        }
    }
    return r;
}

// Tells whether the limited SwiGLU is built as one fused operation or as separate clamp and
// multiply nodes. Some architectures fuse it in the expert block alone, which is what the argument
// tells apart.
bool llm_graph_context::fused_swiglu_clamp(bool experts) const {
    switch (model.arch) {
        case LLM_ARCH_DEEPSEEK4:
        case LLM_ARCH_DEEPSEEK41:
        case LLM_ARCH_GLM5_NEXT:  return true;
        case LLM_ARCH_ZAVED:
        case LLM_ARCH_HY_V4:
        case LLM_ARCH_HY_V4_FLASH: return experts;
        case LLM_ARCH_DFLASH:     return hparams.dsv4_hc_mult != 0;
        default:                  return false;
    }
}

dade_tensor * llm_graph_context::build_situ(dade_tensor * gate, dade_tensor * up, bool unit) const {
    const float beta = hparams.situ_beta;
    const float lb   = hparams.situ_linear_beta;
    // The unit form leaves both factors within -1 to 1, which needs the linear branch to be
    // squashed too and so a positive linear beta.
    if (unit) {
        DADE_ASSERT(lb > 0.0f);
    }
    // tanh(gate / beta) * sigmoid(gate), scaled back by beta unless the unit form
    dade_tensor * gc  = dade_cont(ctx0, gate);
    dade_tensor * act = dade_mul(ctx0, dade_tanh(ctx0, dade_scale(ctx0, gc, 1.0f / beta)), dade_sigmoid(ctx0, gc));
    if (!unit) {
        act = dade_scale(ctx0, act, beta);
    }
    dade_tensor * u = up;
    // A linear beta of 0 leaves up linear. Otherwise it is bent by tanh, and in the scaled form
    // stays within plus or minus lb.
    if (lb > 0.0f) {
        u = dade_tanh(ctx0, dade_scale(ctx0, up, 1.0f / lb));
        if (!unit) {
            u = dade_scale(ctx0, u, lb);
        }
    }
    return dade_mul(ctx0, act, u);
}

dade_tensor * llm_graph_context::build_zero_sinks(int64_t n_head) const {
    // an arange times 0: a computed node, so no uninitialised leaf is read
    return dade_scale(ctx0, dade_arange(ctx0, 0.0f, float(n_head), 1.0f), 0.0f);
}

dade_tensor * llm_graph_context::build_softcap(dade_tensor * x, float cap) const {
    // A cap of 0 means no cap, and returning early also avoids dividing by it. With a cap of 30,
    // small values pass nearly unchanged, 30 becomes about 22.8 and large ones approach 30.
    if (cap == 0.0f) {
        return x;
    }
    return dade_scale(ctx0, dade_tanh(ctx0, dade_scale(ctx0, x, 1.0f / cap)), cap);
}

dade_tensor * llm_graph_context::build_swiglu_limited(dade_tensor * gate, dade_tensor * up, float limit, bool fused,
                                                      const char * up_name, const char * silu_name,
                                                      const char * silu_clamped_name, int il) const {
    // The fused operation has no intermediate tensors to name, so the three names are used in the
    // unfused form alone.
    if (fused) {
        return dade_swiglu_clamp(ctx0, gate, up, limit);
    }
    up = dade_clamp(ctx0, up, -limit, limit);
    cb(up, up_name, il);
    dade_tensor * s = dade_silu(ctx0, gate);
    cb(s, silu_name, il);
    // Just an upper bound is needed: SiLU does not fall below about -0.28. The up branch can be
    // large in either direction and is clamped on both sides.
    s = dade_clamp(ctx0, s, -INFINITY, limit);
    cb(s, silu_clamped_name, il);
    return dade_mul(ctx0, s, up);
}

dade_tensor * llm_graph_context::build_norm(dade_tensor * cur, dade_tensor * mw, dade_tensor * mb, llm_norm_type type,
                                            int il) const {
    switch (type) {
        case LLM_NORM:     cur = dade_norm(ctx0, cur, norm_eps); break;
        case LLM_NORM_RMS: cur = dade_rms_norm(ctx0, cur, norm_rms_eps); break;
        case LLM_NORM_GROUP:
            // Group normalisation takes its channels from the third dimension, so the second one
            // is moved there and moved back afterwards.
            cur = dade_reshape_3d(ctx0, cur, cur->ne[0], 1, cur->ne[1]);
            cur = dade_group_norm(ctx0, cur, int(hparams.n_norm_groups), hparams.f_norm_group_eps);
            cur = dade_reshape_2d(ctx0, cur, cur->ne[0], cur->ne[2]);
            break;
    }
    // The normalised tensor gets its name here only if a weight or bias follows. Otherwise it is
    // the returned tensor, and naming it is left to the caller. The same holds for "norm_w" below.
    if (mw || mb) {
        cb(cur, "norm", il);
    }
    if (mw) {
        cur = dade_mul(ctx0, cur, mw);
        if (mb) {
            cb(cur, "norm_w", il);
        }
    }
    if (mb) {
        cur = dade_add(ctx0, cur, mb);
    }
    return cur;
}

// Returns three tensors shaped [n_embd_head, heads, n_tokens], cut from one merged projection or
// made by three separate ones. Both paths apply bias and then clamp, so callers need not know
// which layout the model has.
llm_graph_qkv llm_graph_context::build_qkv(const rodiv_layer & layer, dade_tensor * cur, int64_t n_embd_head,
                                           int64_t n_head, int64_t n_head_kv, int il) const {
    const float   clamp_kqv = hparams.f_clamp_kqv;
    llm_graph_qkv out;
    if (layer.wqkv) {
        dade_tensor * t = build_lora_mm(layer.wqkv, cur, layer.wqkv_s);
        cb(t, "wqkv", il);
        dade_tensor * bias = layer.bqkv;
        // A merged weight may come with separate biases. They are joined in the order q, k, v to
        // match the layout of the merged row, which takes all three being present.
        if (!bias && layer.bq && layer.bk && layer.bv) {
            bias = dade_concat(ctx0, dade_concat(ctx0, layer.bq, layer.bk, 0), layer.bv, 0);
        }
        if (bias) {
            t = dade_add(ctx0, t, bias);
            cb(t, "wqkv_b", il);
        }
        if (clamp_kqv > 0.0f) {
            t = dade_clamp(ctx0, t, -clamp_kqv, clamp_kqv);
            cb(t, "wqkv_clamped", il);
        }
        const size_t es = dade_element_size(t);
        // Each merged row holds all query values, then keys, then values. With 64 values per head,
        // 8 query heads and 2 key/value heads, the row is 768 wide, keys start at value 512 and
        // values at 640. These are views that step by the whole row, so they are not contiguous.
        out.q = dade_view_3d(ctx0, t, n_embd_head, n_head, n_tokens, es * n_embd_head, t->nb[1], 0);
        out.k = dade_view_3d(ctx0, t, n_embd_head, n_head_kv, n_tokens, es * n_embd_head, t->nb[1],
                             es * n_embd_head * n_head);
        out.v = dade_view_3d(ctx0, t, n_embd_head, n_head_kv, n_tokens, es * n_embd_head, t->nb[1],
                             es * n_embd_head * (n_head + n_head_kv));
    } else {
        // One record per projection, so the loop below treats the three alike; they differ in
        // their weights, names and head count.
        struct proj {
            dade_tensor * w;
            dade_tensor * s;
            dade_tensor * b;
            const char *  name;
            const char *  clamped;
            int64_t       heads;
        };
        const proj ps[3] = {
            {layer.wq, layer.wq_s, layer.bq, "Qcur", "Qcur_clamped", n_head},
            {layer.wk, layer.wk_s, layer.bk, "Kcur", "Kcur_clamped", n_head_kv},
            {layer.wv, layer.wv_s, layer.bv, "Vcur", "Vcur_clamped", n_head_kv},
        };
        dade_tensor * r[3];
        for (int i = 0; i < 3; ++i) {
            dade_tensor * t = build_lora_mm(ps[i].w, cur, ps[i].s);
            cb(t, ps[i].name, il);
            if (ps[i].b) {
                t = dade_add(ctx0, t, ps[i].b);
                cb(t, ps[i].name, il);
            }
            if (clamp_kqv > 0.0f) {
                t = dade_clamp(ctx0, t, -clamp_kqv, clamp_kqv);
                cb(t, ps[i].clamped, il);
            }
            r[i] = dade_reshape_3d(ctx0, t, n_embd_head, ps[i].heads, n_tokens);
        }
        out.q = r[0];
        out.k = r[1];
        out.v = r[2];
    }
    cb(out.q, "Qcur", il);
    cb(out.k, "Kcur", il);
    cb(out.v, "Vcur", il);
    return out;
}

// Every weight, bias and scale is optional. A scale here multiplies after the bias has been added,
// unlike the scale argument of build_lora_mm, which acts before it.
dade_tensor * llm_graph_context::build_ffn(dade_tensor * cur, dade_tensor * up, dade_tensor * up_b, dade_tensor * up_s,
                                           dade_tensor * gate, dade_tensor * gate_b, dade_tensor * gate_s,
                                           dade_tensor * down, dade_tensor * down_b, dade_tensor * down_s,
                                           dade_tensor * act_scales, llm_ffn_op_type type_op,
                                           llm_ffn_gate_type type_gate, int il) const {
    dade_tensor * t = up ? build_lora_mm(up, cur) : cur;
    cb(t, "ffn_up", il);
    if (up_b) {
        t = dade_add(ctx0, t, up_b);
        cb(t, "ffn_up_b", il);
    }
    if (up_s) {
        t = dade_mul(ctx0, t, up_s);
        cb(t, "ffn_up_s", il);
    }
    // Without a gate the activation works on the up branch itself, or on cur if there is no up
    // weight either.
    dade_tensor * g = t;
    if (gate) {
        // A sequential gate reads the output of up and replaces it as the activation's input. A
        // parallel gate reads the same input as up, and the two branches are multiplied inside the
        // activation.
        g = build_lora_mm(gate, type_gate == LLM_FFN_SEQ ? t : cur);
        cb(g, "ffn_gate", il);
        if (gate_b) {
            g = dade_add(ctx0, g, gate_b);
            cb(g, "ffn_gate_b", il);
        }
        if (gate_s) {
            g = dade_mul(ctx0, g, gate_s);
            cb(g, "ffn_gate_s", il);
        }
    }
    const bool par = gate && type_gate == LLM_FFN_PAR;
    dade_tensor * a = nullptr;
    switch (type_op) {
        case LLM_FFN_SILU:
            if (par) {
                // The clamp limit is set per layer. il may be negative, which must not reach the
                // array, and a limit of about 0 means no clamp.
                const float limit = il >= 0 ? hparams.swiglu_clamp_shexp[size_t(il)] : 0.0f;
                if (limit > 0.000001f) {
                    a = build_swiglu_limited(g, t, limit, fused_swiglu_clamp(false), "ffn_up_clamped", "ffn_silu",
                                             "ffn_silu_clamped", il);
                    cb(a, "ffn_swiglu_limited", il);
                } else {
                    a = dade_swiglu_split(ctx0, g, t);
                    cb(a, "ffn_swiglu", il);
                }
            } else {
                a = dade_silu(ctx0, g);
                cb(a, "ffn_silu", il);
            }
            break;
        case LLM_FFN_GELU:
            if (par) {
                a = dade_geglu_split(ctx0, g, t);
                cb(a, "ffn_geglu", il);
            } else {
                a = dade_gelu(ctx0, g);
                cb(a, "ffn_gelu", il);
                if (act_scales) {
                    a = dade_div(ctx0, a, act_scales);
                    cb(a, "ffn_act", il);
                }
            }
            break;
        case LLM_FFN_RELU:
            if (par) {
                a = dade_reglu_split(ctx0, g, t);
                cb(a, "ffn_reglu", il);
            } else {
                a = dade_relu(ctx0, g);
                cb(a, "ffn_relu", il);
            }
            break;
        case LLM_FFN_GELU_ERF:
            if (par) {
                a = dade_geglu_erf_split(ctx0, g, t);
                cb(a, "ffn_geglu_erf", il);
            } else {
                a = dade_gelu_erf(ctx0, g);
                cb(a, "ffn_gelu_erf", il);
                if (act_scales) {
                    a = dade_div(ctx0, a, act_scales);
                    cb(a, "ffn_act", il);
                }
            }
            break;
        case LLM_FFN_RELU_SQR:
            a = dade_relu(ctx0, g);
            cb(a, "ffn_relu", il);
            a = dade_sqr(ctx0, a);
            cb(a, "ffn_sqr(relu)", il);
            break;
        // These four kinds split the one tensor g into gate and value halves, so their result is
        // half as wide as g and the down weight has to match that width.
        case LLM_FFN_SWIGLU: a = dade_swiglu(ctx0, g); cb(a, "ffn_swiglu", il); break;
        case LLM_FFN_GEGLU: a = dade_geglu(ctx0, g); cb(a, "ffn_geglu", il); break;
        case LLM_FFN_GEGLU_ERF: a = dade_geglu_erf(ctx0, g); cb(a, "ffn_geglu_erf", il); break;
        case LLM_FFN_REGLU: a = dade_reglu(ctx0, g); cb(a, "ffn_reglu", il); break;
        case LLM_FFN_SWIGLU_OAI_MOE:
            if (!par) {
                DADE_ABORT("LLM_FFN_SWIGLU_OAI_MOE requires a parallel gate");
            }
            a = dade_swiglu_oai(ctx0, g, t, 1.702f, 7.0f);
            cb(a, "ffn_swiglu_oai", il);
            break;
        case LLM_FFN_SITU:
        // Both forms need two separate branches, so a missing or sequential gate stops the build
        // instead of giving a wrong result.
        case LLM_FFN_SITU_UNIT:
            if (!par) {
                DADE_ABORT("LLM_FFN_SITU requires a parallel gate");
            }
            a = build_situ(g, t, type_op == LLM_FFN_SITU_UNIT);
            cb(a, type_op == LLM_FFN_SITU_UNIT ? "ffn_situ_unit" : "ffn_situ", il);
            break;
        default: DADE_ABORT("fatal error");
    }
    if (down) {
        a = build_lora_mm(down, a);
    }
    if (down_b) {
        a = dade_add(ctx0, a, down_b);
    }
    if (down_s) {
        a = dade_mul(ctx0, a, down_s);
    }
    cb(a, "ffn_out", il);
    return a;
}

// Builds the model's input rows. Alternatives for tokens, embeddings and, where supported, a mix
// of both are put into the graph and one is selected, which keeps the nodes the same whatever the
// batch holds. Scaling and per-row overrides follow.
dade_tensor * llm_graph_context::build_inp_embd(dade_tensor * tok_embd, float scale) const {
    const int64_t n_embd_inp = hparams.n_embd_inp_v();
    // the rows as the batch carries them: n_embd_inp wide (deepstack slices)
    auto          inp        = std::make_unique<llm_graph_input_embd>(n_embd_inp, 1.0f);

    // Mixed batches need a token table, an architecture that supports them and a general context.
    // Otherwise the third alternative is not built.
    const bool    mixed   = tok_embd && llm_arch_supports_mixed_batch(model.arch) &&
                            cparams.ctx_type == RODIV_CONTEXT_TYPE_GENERAL;
    int64_t n_tok_entries = n_tokens;
    // A type of 0 marks a token entry. With types 0 1 0 there are 2 token rows to look up, which
    // sizes the mixed inputs.
    if (ubatch.type) {
        n_tok_entries = 0;
        for (int64_t i = 0; i < n_tokens; ++i) {
            n_tok_entries += ubatch.type[i] == 0;
        }
    }

    // An n1 of 0 asks for a one-dimensional tensor.
    auto new_input = [&](dade_type type, int64_t n0, int64_t n1, const char * name) {
        dade_tensor * t = n1 ? dade_new_tensor_2d(ctx0, type, n0, n1) : dade_new_tensor_1d(ctx0, type, n0);
        dade_set_input(t);
        dade_set_name(t, name);
        return t;
    };

    if (tok_embd) {
        inp->tokens   = new_input(DADE_TYPE_I32, n_tokens, 0, "inp_tokens");
        res->t_tokens = inp->tokens;
    }
    inp->embd = new_input(DADE_TYPE_F32, n_embd_inp, n_tokens, "inp_embd");
    if (mixed) {
        inp->mixed_tokens = new_input(DADE_TYPE_I32, n_tok_entries, 0, "inp_mixed_tokens");
    }

    // token rows: rotated back when the table is stored rotated, LoRA pairs
    // of the table, then zero padding to the input width
    const rodiv_hadamard_inverse * inv = nullptr;
    if (hadamard && tok_embd) {
        auto it = hadamard->inverse.find(tok_embd);
        inv     = it == hadamard->inverse.end() ? nullptr : &it->second;
    }
    auto transform = [&](dade_tensor * rows, dade_tensor * ids) {
        if (inv) {
            // This undoes a stored rotation, so rotation comes before sign, the reverse of
            // build_hadamard_input.
            rows = rotate_rows(rows, inv->rotation);
            if (inv->sign) {
                rows = dade_mul(ctx0, rows, inv->sign);
            }
        }
        if (loras) {
            for (const auto & [lora, user_scale] : *loras) {
                rodiv_adapter_lora_weight * lw = lora->get_weight(tok_embd);
                if (!lw) {
                    continue;
                }
                const float   s  = lora->alpha != 0.0f ? user_scale * lora->alpha / float(lw->b->ne[0]) : user_scale;
                // Looking up rows of a by token id equals multiplying by one-hot tokens, so the
                // adapter term costs one lookup and one product.
                dade_tensor * ab = dade_mul_mat(ctx0, lw->b, dade_get_rows(ctx0, lw->a, ids));
                rows             = dade_add(ctx0, rows, dade_scale(ctx0, ab, s));
            }
        }
        if (n_embd_inp != n_embd) {
            // Token rows are n_embd wide but the embedding input may be wider. The zeros let both
            // be alternatives of one selection, which needs equal shapes.
            rows = dade_pad(ctx0, rows, int(n_embd_inp - n_embd), 0, 0, 0);
        }
        return rows;
    };

    dade_tensor * cur = inp->embd;
    if (tok_embd) {
        dade_tensor * rows = dade_get_rows(ctx0, tok_embd, inp->tokens);
        // The lookup is put into the graph before the nodes that use it, at a fixed place in the
        // order.
        dade_build_forward_order(gf, rows);
        dade_tensor * cands[3] = {transform(rows, inp->tokens), inp->embd, nullptr};
        int           n_cands  = 2;
        if (mixed) {
            dade_tensor * rows_mixed = dade_get_rows(ctx0, tok_embd, inp->mixed_tokens);
            dade_build_forward_order(gf, rows_mixed);
            inp->mixed_slots = new_input(DADE_TYPE_I64, n_tok_entries, 0, "inp_mixed_slots");
            inp->mixed_embd  = new_input(DADE_TYPE_F32, n_embd_inp, n_tokens, "inp_mixed_embd");
            // The token rows are written over their slots in a copy of the mixed embeddings.
            // Writing into the input itself would change the uploaded data.
            cands[2]         = dade_set_rows(ctx0, dade_dup(ctx0, inp->mixed_embd),
                                             transform(rows_mixed, inp->mixed_tokens), inp->mixed_slots);
            n_cands          = 3;
        }
        // Entry types select the mixed rows, plain tokens the first alternative and embeddings the
        // second.
        const int idx = ubatch.type ? 2 : (ubatch.token ? 0 : 1);
        cur           = dade_build_forward_select(gf, cands, n_cands, idx);
        // the whole input rows: deepstack graphs read the slices past n_embd
        res->t_inp_embd = cur;
        if (n_embd_inp != n_embd) {
            // The graph goes on with the first n_embd values of each row. The copy makes them
            // contiguous, as the view still steps by the full input width.
            cur = dade_cont(ctx0, dade_view_2d(ctx0, cur, n_embd, n_tokens, cur->nb[1], 0));
        }
    } else {
        res->t_inp_embd = cur;
        // With no token table the rows are cut down just when the model's width equals its output
        // width, differs from the input width, and no explicit input width is set.
        if (n_embd == int64_t(hparams.n_embd_out_v()) && n_embd_inp != n_embd && hparams.n_embd_inp == 0) {
            cur = dade_cont(ctx0, dade_view_2d(ctx0, cur, n_embd, n_tokens, cur->nb[1], 0));
        }
    }

    float folded = 1.0f;
    const float f = hparams.f_embedding_scale;
    if (f != 0.0f) {
        // With deepstack layers the factor is not applied as a node of its own but joins the
        // per-row factors below. t_inp_embd was recorded earlier, so graphs that read it see
        // unscaled rows.
        if (hparams.n_deepstack_layers != 0) {
            folded = f;
        } else {
            cur = dade_scale(ctx0, dade_cont(ctx0, cur), f);
        }
    }
    inp->scale = folded * scale;
    // One factor per token, broadcast over the row. A factor of exactly 1 adds neither the input
    // nor the multiplication.
    if (inp->scale != 1.0f) {
        inp->scale_rows = new_input(DADE_TYPE_F32, 1, n_tokens, "inp_scale_rows");
        cur             = dade_mul(ctx0, cur, inp->scale_rows);
    }

    if (ubatch.n_embd_overrides > 0) {
        inp->embd_override_index  = new_input(DADE_TYPE_I32, n_tokens, 0, "inp_embd_override_index");
        inp->embd_override_values = new_input(DADE_TYPE_F32, n_embd, ubatch.n_embd_overrides, "inp_embd_override_values");
        // The override rows are appended after the token rows and each token then picks one row.
        // With 4 tokens and 2 overrides, index 2 keeps the third token's row while 4 puts the
        // first override in its place. As this comes after the scaling, overrides are used
        // unscaled.
        cur = dade_get_rows(ctx0, dade_concat(ctx0, cur, inp->embd_override_values, 1), inp->embd_override_index);
    }

    cb(cur, "embd", -1);
    res->add_input(std::move(inp));
    // The input is expanded now so that its nodes come before those of the layers.
    dade_build_forward_expand(gf, cur);
    return cur;
}

dade_tensor * llm_graph_context::build_inp_pos() const {
    auto          inp = std::make_unique<llm_graph_input_pos>(hparams.n_pos_per_embd(), hparams.rope_section_order);
    // Some models use several positions per token, so the tensor holds n_pos_per_embd values for
    // each one.
    dade_tensor * t   = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, n_tokens * hparams.n_pos_per_embd());
    dade_set_input(t);
    dade_set_name(t, "inp_pos");
    inp->pos = t;
    res->add_input(std::move(inp));
    return t;
}

dade_tensor * llm_graph_context::build_inp_out_ids() const {
    auto          inp = std::make_unique<llm_graph_input_out_ids>(uint32_t(n_outputs));
    dade_tensor * t   = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, n_outputs);
    dade_set_input(t);
    dade_set_name(t, "out_ids");
    inp->out_ids = t;
    res->add_input(std::move(inp));
    return t;
}

dade_tensor * llm_graph_context::build_inp_attn_scale() const {
    auto t = std::make_unique<llm_graph_input_attn_temp>(hparams.n_attn_temp_length, hparams.f_attn_temp_scale,
                                                         hparams.f_attn_temp_offset, false);
    // The two leading dimensions of 1 let a single value per token broadcast over heads and head
    // width.
    t->attn_scale = dade_new_tensor_3d(ctx0, DADE_TYPE_F32, 1, 1, n_tokens);
    dade_set_input(t->attn_scale);
    dade_set_name(t->attn_scale, "inp_attn_scale");
    return add_input(std::move(t))->attn_scale;
}

dade_tensor * llm_graph_context::build_inp_moe_ids(int64_t n_used, int64_t n_tok) const {
    // The random ids are one input shared by all layers, created on first use at the largest size
    // a layer can need. Later calls reuse it or a view of it, so the first entry of t_moe_ids must
    // remain the full tensor.
    if (res->t_moe_ids.empty()) {
        auto          inp = std::make_unique<llm_graph_input_moe_ids>(hparams.n_expert);
        dade_tensor * t   = dade_new_tensor_2d(ctx0, DADE_TYPE_I32, hparams.n_expert_used_max(), n_tokens);
        dade_set_input(t);
        dade_set_name(t, "inp_moe_ids");
        inp->ids = t;
        res->add_input(std::move(inp));
        res->t_moe_ids.push_back(t);
    }
    for (dade_tensor * t : res->t_moe_ids) {
        if (t->ne[0] == n_used && t->ne[1] == n_tok) {
            return t;
        }
    }
    dade_tensor * shared = res->t_moe_ids[0];
    // The view takes the first n_used ids of each token but steps by the full row. With a maximum
    // of 8 and a layer using 4, ids 4 to 7 of each token are skipped. It stays inside the shared
    // tensor because build_moe_ffn checks both sizes first.
    dade_tensor * v      = dade_view_2d(ctx0, shared, n_used, n_tok, shared->nb[1], 0);
    res->t_moe_ids.push_back(v);
    return v;
}

// Runs in order: router scores, choice of experts, their weights, the experts' outputs and the
// weighted sum. The routing is built either from combined nodes or from basic operations, and the
// experts run directly, through the cache or through slots. Returns null when the layer uses no
// experts.
dade_tensor * llm_graph_context::build_moe_ffn(dade_tensor * cur, dade_tensor * gate_inp, dade_tensor * up_exps,
                                               dade_tensor * gate_exps, dade_tensor * down_exps,
                                               dade_tensor * exp_probs_b, int64_t n_exp, int64_t n_expert_used,
                                               llm_ffn_op_type type_op, bool norm_w, float w_scale,
                                               rodiv_expert_gating_func_type gating_op, int il,
                                               dade_tensor * up_exps_s, dade_tensor * gate_exps_s,
                                               dade_tensor * down_exps_s, dade_tensor * lookahead_ids,
                                               dade_tensor * logits_in, const llm_moe_biases * biases,
                                               dade_tensor * selected_in, dade_tensor * gate_up_exps) const {
    const int64_t n_tok = cur->ne[1];
    if (gate_up_exps) {
        // A merged weight stands in for the two separate ones. Its first half of rows is the gate
        // and its second half is up, so the row count must be even: with 2048 rows, up starts at
        // row 1024.
        DADE_ASSERT(!up_exps && !gate_exps && gate_up_exps->ne[1] % 2 == 0);
        const dade_tensor * gu = gate_up_exps;
        const int64_t       f  = gu->ne[1] / 2;
        gate_exps = dade_view_3d(ctx0, gate_up_exps, gu->ne[0], f, gu->ne[2], gu->nb[1], gu->nb[2], 0);
        up_exps   = dade_view_3d(ctx0, gate_up_exps, gu->ne[0], f, gu->ne[2], gu->nb[1], gu->nb[2],
                                 size_t(f) * gu->nb[1]);
    }
    // the experts' input and output widths: n_embd, unless they run in a latent space
    const int64_t n_in = cur->ne[0];

    dade_tensor * logits = logits_in;
    // A caller that already has router scores passes them in, and then the router weight and its
    // bias are not used.
    if (!logits) {
        logits = build_lora_mm(gate_inp, cur);
        if (gating_op == RODIV_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS || hparams.moe_router_f32) {
            // The product is accumulated in full precision where the gating function or the model
            // asks for it.
            dade_prec_set_acc(logits, DADE_PREC_F32);
        }
        cb(logits, "ffn_moe_logits", il);
        if (biases && biases->gate_inp) {
            logits = dade_add(ctx0, logits, biases->gate_inp);
            cb(logits, "ffn_moe_logits_biased", il);
        }
    }

    // the plain routing where the graph asks for its nodes: no expert
    // groups, no architecture's own selection or weighting
    const int64_t n_groups = hparams.n_expert_groups;
    // Whatever the combined nodes cannot express keeps the long form: expert groups, a choice
    // given by the caller, two architectures with rules of their own, and weights taken by softmax
    // over the chosen experts.
    const bool    route_nodes = moe_route_nodes && !(n_tok > 0 && n_groups > 1) && !selected_in &&
                             model.arch != LLM_ARCH_RODIV4 && model.arch != LLM_ARCH_GROVEMOE &&
                             gating_op != RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX_WEIGHT;
    // the routing nodes take a sigmoid gating's logits as they are
    const bool    gate_in_nodes = route_nodes && gating_op == RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID;
    // the experts used that the sum reads (GroveMoE's chunk experts run
    // fewer than the layer's count: theirs)
    const int64_t k = model.arch == LLM_ARCH_GROVEMOE ? n_expert_used : int64_t(hparams.n_expert_used(uint32_t(il)));
    // the weights made in the sum's node
    const bool    weights_in_sum = route_nodes && k > 0 && k <= n_expert_used;

    dade_tensor * probs = nullptr;
    switch (gating_op) {
        case RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX:        probs = dade_soft_max(ctx0, logits); break;
        // With gate_in_nodes, probs still holds raw logits and the flag passed along tells the
        // routing nodes so. That is also why it is not named as probabilities below.
        case RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID:        probs = gate_in_nodes ? logits : dade_sigmoid(ctx0, logits); break;
        case RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX_WEIGHT: probs = logits; break;
        case RODIV_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS:
            probs = dade_sqrt(ctx0, dade_softplus(ctx0, logits));
            break;
        default: DADE_ABORT("fatal error");
    }
    if (!gate_in_nodes) {
        cb(probs, "ffn_moe_probs", il);
    }

    dade_tensor *   selected = nullptr;
    dade_tensor *   weights  = nullptr;
    moe_weight_norm norm     = moe_weight_norm::none;
    float           eps      = 0.0f;
    if (route_nodes) {
        selected = moe_route_top_k(ctx0, probs, exp_probs_b, int(n_expert_used), gate_in_nodes);
        cb(selected, "ffn_moe_topk", il);
        // This chooses the same divisor rule as the long form below: a small added term if there
        // is one, else a lower bound.
        if (norm_w) {
            eps  = model.arch == LLM_ARCH_DEEPSEEK41 ? 1e-20f : hparams.expert_weights_norm_eps;
            norm = eps > 0.0f ? moe_weight_norm::eps : moe_weight_norm::clamp;
        }
        if (!weights_in_sum) {
            weights = moe_route_weights(ctx0, probs, selected, gate_in_nodes, norm, eps, w_scale);
            cb(weights, "ffn_moe_weights", il);
        }
    } else {
        dade_tensor * selection = probs;
        // The bias steers which experts are chosen, not how much they count, since the weights are
        // read from probs later.
        if (exp_probs_b) {
            selection = dade_add(ctx0, probs, exp_probs_b);
            cb(selection, "ffn_moe_probs_biased", il);
        }
        // These two architectures rank by scores of their own, which replace the biased selection
        // made above.
        if (model.arch == LLM_ARCH_RODIV4) {
            selection = logits;
        } else if (model.arch == LLM_ARCH_GROVEMOE) {
            selection = dade_sigmoid(ctx0, logits);
            cb(selection, "ffn_moe_probs_biased", il);
        }

        if (n_tok > 0 && n_groups > 1) {
            // Two-stage choice: with 256 experts in 8 groups each group has 32, and the
            // n_group_used best groups are kept. The number of experts must be a multiple of the
            // number of groups for the reshape to hold.
            const int64_t per_group = n_exp / n_groups;
            dade_tensor * grouped   = dade_reshape_3d(ctx0, dade_cont(ctx0, selection), per_group, n_groups, n_tok);
            // a group scores by its two best experts
            dade_tensor * top2     = dade_argsort_top_k(ctx0, grouped, 2);
            dade_tensor * top2_val = dade_get_rows(
                ctx0, dade_reshape_3d(ctx0, grouped, 1, per_group, n_groups * n_tok),
                dade_reshape_2d(ctx0, dade_cont(ctx0, top2), 2, n_groups * n_tok));
            dade_tensor * group_scores = dade_reshape_2d(
                ctx0, dade_sum_rows(ctx0, dade_reshape_2d(ctx0, top2_val, 2, n_groups * n_tok)), n_groups, n_tok);
            dade_tensor * chosen = dade_argsort_top_k(ctx0, group_scores, int(hparams.n_group_used));
            cb(chosen, "ffn_moe_group_topk", il);
            // Everything starts at minus infinity and the chosen groups' scores are copied back,
            // so the top-k below prefers experts of those groups. They must hold at least
            // n_expert_used experts between them.
            dade_tensor * masked = dade_fill(ctx0, grouped, -INFINITY);
            masked               = dade_set_rows(ctx0, masked, dade_get_rows(ctx0, grouped, chosen), chosen);
            selection            = dade_reshape_2d(ctx0, masked, n_exp, n_tok);
            cb(selection, "ffn_moe_probs_masked", il);
        }

        selected = dade_argsort_top_k(ctx0, selection, int(n_expert_used));
        // The top-k is a view of a full sort, and its source is that sort node, which gets a name
        // of its own.
        cb(selected->src[0], "ffn_moe_argsort", il);
        cb(selected, "ffn_moe_topk", il);
        if (selected_in) {
            DADE_ASSERT(selected_in->ne[0] == n_expert_used && selected_in->ne[1] == n_tok);
            // A choice made elsewhere replaces the ids, while the weights still come from this
            // call's own probabilities.
            selected = selected_in;
        }

        // The chunk experts of this architecture each stand for n_group_experts
        // consecutive router experts: the router's choice is divided down to
        // them, and the probabilities keep the router's width.
        int64_t n_exp_probs = n_exp;
        if (model.arch == LLM_ARCH_GROVEMOE && n_exp != int64_t(hparams.n_expert)) {
            if (hparams.n_group_experts == 0) {
                DADE_ABORT("layer %d: chunk experts need experts_per_group > 0", il);
            }
            // The division goes through floats and the cast back drops the fraction: with 2 router
            // experts per chunk, router expert 7 gives 3.5 and so chunk 3.
            dade_tensor * f = dade_cast(ctx0, selected, DADE_TYPE_F32);
            f               = dade_scale(ctx0, f, 1.0f / float(hparams.n_group_experts));
            selected        = dade_cast(ctx0, f, DADE_TYPE_I32);
            n_exp_probs     = int64_t(hparams.n_expert);
        }

        // weights come from the probabilities, not the biased or masked scores
        weights = dade_get_rows(ctx0, dade_reshape_3d(ctx0, probs, 1, n_exp_probs, n_tok), selected);
        cb(weights, "ffn_moe_weights", il);

        if (gating_op == RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX_WEIGHT) {
            // The softmax runs along the first dimension, so the weights are reshaped to put the
            // chosen experts there. It covers just those, whose weights then sum to 1 for each
            // token.
            weights = dade_reshape_2d(ctx0, weights, n_expert_used, n_tok);
            weights = dade_soft_max(ctx0, weights);
            weights = dade_reshape_3d(ctx0, weights, 1, n_expert_used, n_tok);
            cb(weights, "ffn_moe_weights_softmax", il);
        }

        // Chosen weights of 0.5 and 0.3 sum to 0.8 and become 0.625 and 0.375. The sum needs the
        // experts in the first dimension, hence the reshape there and back.
        if (norm_w) {
            weights           = dade_reshape_2d(ctx0, weights, n_expert_used, n_tok);
            dade_tensor * sum = dade_sum_rows(ctx0, weights);
            cb(sum, "ffn_moe_weights_sum", il);
            if (model.arch == LLM_ARCH_DEEPSEEK41) {
                sum = dade_scale_bias(ctx0, sum, 1.0f, 1e-20f);
            } else if (hparams.expert_weights_norm_eps > 0.0f) {
                sum = dade_scale_bias(ctx0, sum, 1.0f, hparams.expert_weights_norm_eps);
            } else {
                // weights that all underflow to 0 stay 0 rather than turning NaN
                sum = dade_clamp(ctx0, sum, 6.103515625e-5f, INFINITY);
            }
            cb(sum, "ffn_moe_weights_sum_clamped", il);
            weights = dade_div(ctx0, weights, sum);
            cb(weights, "ffn_moe_weights_norm", il);
            weights = dade_reshape_3d(ctx0, weights, 1, n_expert_used, n_tok);
        }
        // Both 0 and 1 mean no scaling; a scale of 0 does not blank the output.
        if (w_scale != 0.0f && w_scale != 1.0f) {
            weights = dade_scale(ctx0, weights, w_scale);
            cb(weights, "ffn_moe_weights_scaled", il);
        }
    }
    if (weights) {
        // Expanding the weights here puts the routing into the graph ahead of the experts.
        dade_build_forward_expand(gf, weights);
    }
    // the router's choice, whose weights scale the outputs
    dade_tensor * routed = selected;

    // Random routing swaps the chosen experts for the shared random ids; the
    // router stays in the graph and its weights keep scaling the outputs.
    if (cparams.moe_random_routing && int64_t(hparams.n_expert) == n_exp &&
        n_expert_used <= int64_t(hparams.n_expert_used_max()) && n_tok <= int64_t(ubatch.n_tokens)) {
        // After the swap nothing in the expert computation reads the router's choice, so it is
        // expanded here to stay in the graph.
        dade_build_forward_expand(gf, selected);
        selected = build_inp_moe_ids(n_expert_used, n_tok);
        if (down_exps->buffer && dade_backend_buffer_is_host(down_exps->buffer)) {
            selected = dade_cont(ctx0, selected);
        }
    }

    dade_build_forward_expand(gf, cur);

    // this architecture scales each expert's input rather than its output
    const bool weights_before = model.arch == LLM_ARCH_RODIV4;

    // Without a cache the lookup stays empty, and its null slots send the experts down the direct
    // path.
    rodiv_moe_lookup lookup;
    if (moe_cache) {
        rodiv_moe_layer_desc desc;
        desc.il        = il;
        desc.up_exps   = up_exps;
        desc.gate_exps = gate_exps;
        desc.down_exps = down_exps;
        desc.gate_up_exps   = gate_up_exps;
        desc.weights_before = weights_before;
        lookup         = moe_cache->build_lookup(*this, desc, selected);
    }

    // One row per token, shared by all of its chosen experts. When weights scale the input, that
    // row is first repeated so each expert has its own scaled copy.
    dade_tensor * x = dade_reshape_3d(ctx0, cur, n_in, 1, n_tok);
    if (weights_before) {
        x = dade_repeat_4d(ctx0, x, n_in, n_expert_used, n_tok, 1);
        x = dade_mul(ctx0, x, weights);
        cb(x, "ffn_moe_weighted", il);
    }

    dade_tensor * slot_ids = nullptr;
    if (moe_slots && moe_slots->uses_layer(il)) {
        // Both mechanisms replace the ids by slot numbers of their own, so they cannot serve the
        // same layer together.
        DADE_ASSERT(lookup.slots == nullptr && "the MoE cache and the MoE slot runtime are exclusive");
        slot_ids = moe_slots->build_slot_ids(ctx0, selected, sched, backend_cpu, il, lookahead_ids);
        cb(slot_ids, "ffn_moe_slots", il);
        if (moe_slots->ubatch_uses_bank(n_tok)) {
            // For micro-batches that use the bank, the local weight pointers are redirected to it.
            // A weight without a bank stops the build, because slot numbers would index the wrong
            // experts in the original weight. This must happen before args copies the pointers.
            for (dade_tensor ** w : {&up_exps, &gate_exps, &down_exps}) {
                if (!*w) {
                    continue;
                }
                dade_tensor * bank = moe_slots->bank_for(*w);
                if (!bank) {
                    DADE_ABORT("MoE prefill bank missing for '%s'", (*w)->name);
                }
                *w = bank;
            }
        }
    }

    // the experts' computation, called directly or through the cache
    struct expert_args {
        const llm_graph_context * g;
        dade_tensor *             up_exps, *gate_exps, *down_exps;
        llm_ffn_op_type           type_op;
        int                       il;
        dade_tensor *             up_s, *gate_s, *down_s;
        llm_moe_biases            b;
        // the merged weight as one product, halved after it
        dade_tensor *             gate_up;
    } args = {this, up_exps, gate_exps, down_exps, type_op, il, up_exps_s, gate_exps_s, down_exps_s,
              biases ? *biases : llm_moe_biases{}, nullptr};
    // One product over the whole merged weight reads it as stored; the two
    // halves as weights of their own are strided views, which the expert
    // cache and the slot runtime (keyed by weight) take instead.
    const bool split_biases = biases && (biases->up || biases->gate);
    // Any per-half scale or bias also rules the merged product out, as there would be no separate
    // half to apply it to.
    if (gate_up_exps && !lookup.slots && !slot_ids && !up_exps_s && !gate_exps_s && !split_biases) {
        args.gate_up = gate_up_exps;
    }

    // Computes the chosen experts' outputs for xin: up and gate products, activation, down
    // product. ids name experts and slots, if given, their place in the stored weight. Biases are
    // looked up by ids because they are not kept in slots.
    const rodiv_moe_expert_fn fn = [](dade_tensor * xin, dade_tensor * ids, dade_tensor * slots, bool use_cache,
                                      void * user) -> dade_tensor * {
        const expert_args &       a    = *static_cast<expert_args *>(user);
        const llm_graph_context & g    = *a.g;
        dade_tensor *             up   = nullptr;
        dade_tensor *             gate = nullptr;
        dade_tensor *             act  = nullptr;
        if (a.gate_up) {
            dade_tensor * gu = g.build_lora_mm_id(a.gate_up, xin, ids, nullptr, slots, use_cache);
            g.cb(gu, "ffn_moe_gate_up", a.il);
            // If a merged activation is supplied it takes the undivided product, and then up and
            // gate both stay null. The checks below rely on act being set in that case.
            if (g.situ_merged && (a.type_op == LLM_FFN_SITU || a.type_op == LLM_FFN_SITU_UNIT)) {
                const bool unit = a.type_op == LLM_FFN_SITU_UNIT;
                act = g.situ_merged(g.ctx0, gu, g.hparams.situ_beta, g.hparams.situ_linear_beta, unit);
                g.cb(act, unit ? "ffn_moe_situ_unit" : "ffn_moe_situ", a.il);
            } else {
                // Here the split is along the first dimension, since a row of the weight has
                // become a value of the product. For an output 2048 wide, gate is values 0 to 1023
                // and up is 1024 to 2047.
                const int64_t f = gu->ne[0] / 2;
                gate = dade_cont(g.ctx0, dade_view_3d(g.ctx0, gu, f, gu->ne[1], gu->ne[2], gu->nb[1], gu->nb[2], 0));
                up   = dade_cont(g.ctx0, dade_view_3d(g.ctx0, gu, f, gu->ne[1], gu->ne[2], gu->nb[1], gu->nb[2],
                                                      size_t(f) * gu->nb[0]));
            }
        } else {
            up = g.build_lora_mm_id(a.up_exps, xin, ids, a.up_s, slots, use_cache);
        }
        if (up) {
            g.cb(up, "ffn_moe_up", a.il);
        }
        if (a.b.up) {
            up = dade_add_id(g.ctx0, up, a.b.up, ids);
            g.cb(up, "ffn_moe_up_biased", a.il);
        }
        if (act) {
            // the merged situ above
        } else if (a.gate_exps) {
            // The merged product has already given the gate, so it must not be computed a second
            // time.
            if (!gate) {
                gate = g.build_lora_mm_id(a.gate_exps, xin, ids, a.gate_s, slots, use_cache);
            }
            g.cb(gate, "ffn_moe_gate", a.il);
            if (a.b.gate) {
                gate = dade_add_id(g.ctx0, gate, a.b.gate, ids);
                g.cb(gate, "ffn_moe_gate_biased", a.il);
            }
            switch (a.type_op) {
                case LLM_FFN_SILU: {
                    // As in build_ffn, but with the limits kept for experts; the shared block has
                    // its own set.
                    const float limit = a.il >= 0 ? g.hparams.swiglu_clamp_exp[size_t(a.il)] : 0.0f;
                    if (limit > 0.000001f) {
                        act = g.build_swiglu_limited(gate, up, limit, g.fused_swiglu_clamp(true), "ffn_moe_up_clamped",
                                                     "ffn_moe_silu", "ffn_moe_silu_clamped", a.il);
                        g.cb(act, "ffn_moe_swiglu_limited", a.il);
                    } else {
                        act = dade_swiglu_split(g.ctx0, gate, up);
                        g.cb(act, "ffn_moe_swiglu", a.il);
                    }
                    break;
                }
                case LLM_FFN_GELU: act = dade_geglu_split(g.ctx0, gate, up); g.cb(act, "ffn_moe_geglu", a.il); break;
                case LLM_FFN_RELU: act = dade_reglu_split(g.ctx0, gate, up); g.cb(act, "ffn_moe_reglu", a.il); break;
                case LLM_FFN_RELU_SQR: DADE_ABORT("fatal error: gated squared relu not implemented");
                case LLM_FFN_SWIGLU_OAI_MOE:
                    act = dade_swiglu_oai(g.ctx0, gate, up, 1.702f, 7.0f);
                    g.cb(act, "ffn_moe_swiglu_oai", a.il);
                    break;
                case LLM_FFN_SITU:
                case LLM_FFN_SITU_UNIT: {
                    const bool unit = a.type_op == LLM_FFN_SITU_UNIT;
                    act             = g.build_situ(gate, up, unit);
                    g.cb(act, unit ? "ffn_moe_situ_unit" : "ffn_moe_situ", a.il);
                    break;
                }
                default: DADE_ABORT("fatal error");
            }
        } else {
            switch (a.type_op) {
                case LLM_FFN_SILU: act = dade_silu(g.ctx0, up); g.cb(act, "ffn_moe_silu", a.il); break;
                case LLM_FFN_GELU: act = dade_gelu(g.ctx0, up); g.cb(act, "ffn_moe_gelu", a.il); break;
                case LLM_FFN_RELU: act = dade_relu(g.ctx0, up); g.cb(act, "ffn_moe_relu", a.il); break;
                case LLM_FFN_RELU_SQR:
                    act = dade_sqr(g.ctx0, dade_relu(g.ctx0, up));
                    g.cb(act, "ffn_moe_relu_sqr", a.il);
                    break;
                case LLM_FFN_SITU:
                case LLM_FFN_SITU_UNIT: {
                    const bool has_gate = a.gate_exps != nullptr;
                    // This branch is reached without a gate, which the activation needs, so the
                    // assertion stops the build.
                    DADE_ASSERT(has_gate);
                    break;
                }
                default: DADE_ABORT("fatal error");
            }
        }
        dade_tensor * act_scale = nullptr;
        // For these architectures the activation is scaled down row by row before the down
        // product, and act_scale multiplies the result afterwards.
        switch (g.model.arch) {
            case LLM_ARCH_FLINT:
            case LLM_ARCH_LAGUNA:
            case LLM_ARCH_MISTRAL4:
            case LLM_ARCH_MELLUM:   std::tie(act, act_scale) = g.build_amax_src1_f16(act); break;
            default:                break;
        }
        dade_tensor * down = g.build_lora_mm_id(a.down_exps, act, ids, a.down_s, slots, use_cache);
        g.cb(down, "ffn_moe_down", a.il);
        if (a.b.down) {
            down = dade_add_id(g.ctx0, down, a.b.down, ids);
            g.cb(down, "ffn_moe_down_biased", a.il);
        }
        if (act_scale) {
            down = dade_mul(g.ctx0, down, act_scale);
        }
        return down;
    };

    // The cache gets the function and its arguments and decides how to call it. The direct call
    // passes slot_ids, null unless the slot runtime is in use, and keeps use_cache off so the
    // weights in args are read.
    dade_tensor * experts = lookup.slots ? moe_cache->build_experts(*this, lookup, x, selected, fn, &args)
                                         : fn(x, selected, slot_ids, false, &args);

    // the sum reads one slot per used expert: the layer's count must fit
    if (k > experts->ne[1]) {
        DADE_ABORT("layer %d uses %lld experts but the expert output has %lld slots", il, (long long) k,
                   (long long) experts->ne[1]);
    }
    if (weights_in_sum) {
        // The combined sum takes the scores and the router's ids and makes the weights itself. It
        // gets routed rather than selected, so random routing changes which experts run but not
        // their weights.
        dade_tensor * moe_out = moe_routed_sum(ctx0, experts, probs, routed, gate_in_nodes, norm, eps, w_scale, int(k));
        cb(moe_out, "ffn_moe_out", il);
        return moe_out;
    }

    if (!weights_before) {
        experts = dade_mul(ctx0, experts, weights);
        cb(experts, "ffn_moe_weighted", il);
    }
    dade_build_forward_expand(gf, experts);
    // With no experts to add up there is no output tensor, so callers must be ready for null.
    if (k == 0) {
        return nullptr;
    }
    dade_tensor * moe_out = nullptr;
    // Each view picks expert e for every token: it starts at row e and steps over the whole block
    // of experts. Just the first k are added, even if more were selected. Expanding each view at
    // once fixes the order of the nodes.
    for (int64_t e = 0; e < k; ++e) {
        dade_tensor * v = dade_view_2d(ctx0, experts, experts->ne[0], n_tok, experts->nb[2], size_t(e) * experts->nb[1]);
        dade_build_forward_expand(gf, v);
        moe_out = moe_out ? dade_add(ctx0, moe_out, v) : v;
    }
    if (k == 1) {
        // A single expert leaves a bare view into the experts' tensor; the copy makes the result
        // contiguous, as a sum would be.
        moe_out = dade_cont(ctx0, moe_out);
    }
    cb(moe_out, "ffn_moe_out", il);
    return moe_out;
}

// Adds the samplers that run inside the graph. Each sequence gets a fixed number of sampler slots
// whatever the batch asks for, so the graph keeps its shape and unused slots are switched off by
// selection.
void llm_graph_context::build_sampling() const {
    if (samplers.empty() || !res->t_logits) {
        return;
    }
    res->add_input(std::make_unique<llm_graph_input_sampling>(samplers));

    // Lists the output rows of each sequence, in batch order. If three output tokens belong to
    // sequences 0, 1, 0, sequence 0 owns rows 0 and 2 and sequence 1 owns row 1. A token shared by
    // several sequences counts for its first one.
    std::map<rodiv_seq_id, std::vector<int32_t>> rows;
    int32_t                                      n_rows = 0;
    for (int64_t i = 0; i < n_tokens; ++i) {
        if (ubatch.output[i]) {
            rows[ubatch.seq_id[i][0]].push_back(n_rows++);
        }
    }
    // One entry per output row. Rows whose sequence has no sampler, or that exceed
    // n_outputs_max_per_seq, keep null.
    res->t_sampled.assign(size_t(n_rows), nullptr);
    res->t_sampled_probs.assign(size_t(n_rows), nullptr);
    res->t_sampled_logits.assign(size_t(n_rows), nullptr);
    res->t_sampled_candidates.assign(size_t(n_rows), nullptr);

    // one extra zero row keeps every view in range, inactive slots included
    dade_tensor * logits_t = dade_pad(ctx0, res->t_logits, 0, 1, 0, 0);

    // All samplers are reset before the first is applied, in a pass of its own.
    for (const auto & [seq, smpl] : samplers) {
        if (smpl->iface && smpl->iface->backend_reset) {
            smpl->iface->backend_reset(smpl);
        }
    }
    for (const auto & [seq, smpl] : samplers) {
        const auto it = rows.find(seq);
        for (uint32_t i = 0; i < cparams.n_outputs_max_per_seq; ++i) {
            // A slot is active if its sequence has an i-th output row. Inactive ones read row 0,
            // which exists even with no outputs thanks to the padding.
            const bool    active = it != rows.end() && i < it->second.size();
            const int32_t row    = active ? it->second[i] : 0;

            dade_tensor * logits =
                dade_view_1d(ctx0, logits_t, logits_t->ne[0], size_t(row) * logits_t->nb[1]);
            dade_format_name(logits, "logits_seq_%d_%u", seq, i);

            rodiv_sampler_data data;
            data.logits = logits;
            if (smpl->iface && smpl->iface->backend_apply) {
                smpl->iface->backend_apply(smpl, ctx0, gf, &data);
            }
            dade_tensor * outs[4]                      = {data.sampled, data.probs, logits, data.candidates};
            std::vector<dade_tensor *> * per_row[4] = {&res->t_sampled, &res->t_sampled_probs,
                                                       &res->t_sampled_logits, &res->t_sampled_candidates};
            for (dade_tensor * t : outs) {
                if (t) {
                    res->t_sampler_outputs.push_back(t);
                }
            }
            for (int q = 0; q < 4; ++q) {
                if (!outs[q]) {
                    continue;
                }
                if (active) {
                    (*per_row[q])[size_t(row)] = outs[q];
                }
                // An inactive slot selects the logits, which the graph computes anyway, in place
                // of the sampler's output.
                dade_tensor * cand[2] = {res->t_logits, outs[q]};
                dade_build_forward_select(gf, cand, 2, active ? 1 : 0);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Pooling, logits and captures
// ---------------------------------------------------------------------------

dade_tensor * llm_graph_context::build_inp_mean() const {
    auto          inp = std::make_unique<llm_graph_input_mean>(cparams);
    // One column per distinct sequence and one row per token, so multiplying by it combines the
    // token vectors of each sequence.
    dade_tensor * t   = dade_new_tensor_2d(ctx0, DADE_TYPE_F32, n_tokens, ubatch.n_seqs_unq);
    dade_set_input(t);
    dade_set_name(t, "mean");
    inp->mean = t;
    res->add_input(std::move(inp));
    return t;
}

dade_tensor * llm_graph_context::build_inp_cls() const {
    auto          inp = std::make_unique<llm_graph_input_cls>(cparams);
    dade_tensor * t   = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, ubatch.n_seqs_unq);
    dade_set_input(t);
    dade_set_name(t, "cls");
    inp->cls = t;
    res->add_input(std::move(inp));
    return t;
}

void llm_graph_context::build_pooling(dade_tensor * cls, dade_tensor * cls_b, dade_tensor * cls_out,
                                      dade_tensor * cls_out_b, dade_tensor * cls_norm) const {
    if (!cparams.embeddings) {
        // Without embeddings there is nothing to pool. The embedding tensor is expanded just when
        // no logits exist, since otherwise the graph would have no result.
        if (!res->t_logits && res->t_embd) {
            dade_build_forward_expand(gf, res->t_embd);
        }
        return;
    }
    dade_tensor * inp = res->t_embd;
    DADE_ASSERT(inp != nullptr && "missing result_norm/result_embd tensor");
    const int32_t pt = cparams.pooling_type;
    // The type is checked here because the switch below has no default and would let other values
    // pass unpooled.
    if (pt < 0 || pt > 4) {
        DADE_ABORT("unknown pooling type");
    }
    // The transpose brings the tokens into the first dimension, where the product sums over them,
    // giving one column per sequence. It is copied because the product does not take a transposed
    // first operand. As a lambda, it creates the mean input only when used.
    auto mean_pool = [&]() { return dade_mul_mat(ctx0, dade_cont(ctx0, dade_transpose(ctx0, inp)), build_inp_mean()); };
    dade_tensor * cur = inp;
    switch (pt) {
        case 0: break;
        case 1: cur = mean_pool(); break;
        case 2:
        // Both types build the same nodes and take one row per sequence, at the index held in the
        // cls input.
        case 3: cur = dade_get_rows(ctx0, inp, build_inp_cls()); break;
        case 4:
            // The classifier type first reduces each sequence to one vector, by mean or by row,
            // and then runs the head. Every part of the head is optional, but the activation and
            // the norm apply only together with cls.
            cur = hparams.cls_pooling_type == 1 ? mean_pool() : dade_get_rows(ctx0, inp, build_inp_cls());
            if (cls) {
                cur = dade_mul_mat(ctx0, cls, cur);
                if (cls_b) {
                    cur = dade_add(ctx0, cur, cls_b);
                }
                cur = dade_unary(ctx0, cur, hparams.cls_activation);
                if (cls_norm) {
                    cur = dade_norm(ctx0, cur, norm_eps);
                    cb(cur, "norm", -1);
                    cur = dade_mul(ctx0, cur, cls_norm);
                }
            }
            if (cls_out) {
                cur = dade_mul_mat(ctx0, cls_out, cur);
                if (cls_out_b) {
                    cur = dade_add(ctx0, cur, cls_out_b);
                }
            }
            if (model.arch == LLM_ARCH_QWEN3 || model.arch == LLM_ARCH_QWEN3VL) {
                // The scores of these architectures are turned into probabilities over the classes
                // of each sequence.
                cur = dade_soft_max(ctx0, cur);
            }
            break;
    }
    cb(cur, "result_embd_pooled", -1);
    res->t_embd_pooled = cur;
    dade_build_forward_expand(gf, cur);
}

void llm_graph_context::build_logits() const {
    // Pooled embeddings replace the logits as the result. Clearing the pointer also makes a later
    // build_sampling return at once, but nodes already expanded, as build_rms_head does, remain in
    // the graph.
    if (cparams.embeddings && cparams.pooling_type != 0) {
        res->t_logits = nullptr;
    }
    if (res->t_logits) {
        dade_build_forward_expand(gf, res->t_logits);
    }
}

void llm_graph_context::build_rms_head(dade_tensor * inpL) const {
    dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // The normalised state is recorded before the output product, so pooling reads it and not the
    // logits.
    res->t_embd = cur;
    cur         = build_lora_mm(model.output, cur, model.output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
    dade_build_forward_expand(gf, cur);
}

void llm_graph_context::build_dense_out(dade_tensor * dense_2, dade_tensor * dense_2_b, dade_tensor * dense_3) const {
    if (!cparams.embeddings || (!dense_2 && !dense_2_b && !dense_3)) {
        return;
    }
    // Works on the pooled tensor, or on the plain embeddings if no pooling ran, so build_pooling
    // has to come first. The result is stored as pooled in both cases.
    dade_tensor * cur = res->t_embd_pooled ? res->t_embd_pooled : res->t_embd;
    DADE_ASSERT(cur != nullptr && "missing t_embd_pooled/t_embd");
    if (dense_2) {
        cur = dade_mul_mat(ctx0, dense_2, cur);
    }
    if (dense_2_b) {
        cur = dade_add(ctx0, cur, dense_2_b);
    }
    if (dense_3) {
        cur = dade_mul_mat(ctx0, dense_3, cur);
    }
    cb(cur, "result_embd_pooled", -1);
    res->t_embd_pooled = cur;
    dade_build_forward_expand(gf, cur);
}

dade_tensor * llm_graph_context::build_pos_bias(dade_tensor * pos_bucket, dade_tensor * attn_rel_b) const {
    // get_rows is given a flat list of buckets and returns one row of per-head biases for each.
    // The shape is then restored, and the permutation turns [n_head, n_kv, n_tokens] into [n_kv,
    // n_tokens, n_head], the order of the attention scores.
    dade_tensor * flat = dade_reshape_1d(ctx0, pos_bucket, pos_bucket->ne[0] * pos_bucket->ne[1]);
    cb(flat, "pos_bucket_1d", -1);
    dade_tensor * bias = dade_get_rows(ctx0, attn_rel_b, flat);
    bias = dade_reshape_3d(ctx0, bias, bias->ne[0], pos_bucket->ne[0], pos_bucket->ne[1]);
    bias = dade_cont(ctx0, dade_permute(ctx0, bias, 2, 0, 1, 3));
    cb(bias, "pos_bias", -1);
    return bias;
}

// The caller owns the returned input and has to hand it to the result once its tensor is wired in,
// or the indices will not be filled.
std::unique_ptr<llm_graph_input_batch_idxs> llm_graph_context::new_batch_idxs() const {
    auto inp  = std::make_unique<llm_graph_input_batch_idxs>();
    inp->idxs = dade_new_tensor_1d(ctx0, DADE_TYPE_I64, n_tokens);
    dade_set_input(inp->idxs);
    dade_set_name(inp->idxs, "batch_idxs");
    return inp;
}

dade_tensor * llm_graph_context::build_h_nextn_dev() const {
    dade_tensor * h_nextn_dev = res->get_params_h_nextn_dev();
    dade_tensor * src         = res->t_h_nextn;
    // If either side is missing nothing is written, but the device tensor, possibly null, is still
    // returned.
    if (!h_nextn_dev || !src) {
        return h_nextn_dev;
    }
    // There must be one state per token of the micro-batch, so this does not work on rows already
    // reduced to the outputs.
    DADE_ASSERT(src->ne[0] == h_nextn_dev->ne[0] && dade_nrows(src) == n_tokens);
    auto inp = new_batch_idxs();
    // The write goes into the device tensor itself and nothing in this graph reads it, so it has
    // to be expanded explicitly or it would be dropped.
    dade_build_forward_expand(
        gf, dade_set_rows(ctx0, h_nextn_dev, dade_reshape_2d(ctx0, src, src->ne[0], n_tokens), inp->idxs));
    res->add_input(std::move(inp));
    return h_nextn_dev;
}

void llm_graph_context::build_layer_inp_dev() const {
    dade_tensor * dev = res->get_params_layer_inp_dev();
    if (!cparams.embd_layer_inp_dev || !dev) {
        return;
    }
    auto          inp  = new_batch_idxs();
    // The tensor pointer is taken now because inp is moved away at the end, while each captured
    // layer uses the same indices.
    dade_tensor * idxs = inp->idxs;

    const std::vector<bool> & flags = cparams.embd_layer_inp_flags;
    // Columns are packed by captured layer, not by layer number. With flags 0 1 0 1 and n_embd
    // 4096, layer 1 fills values 0 to 4095 of each row and layer 3 fills 4096 to 8191.
    int64_t                   col   = 0;
    for (size_t il = 0; il < flags.size(); ++il) {
        if (!flags[il]) {
            continue;
        }
        // a capture bitset longer than the slots would index past them
        DADE_ASSERT(il < res->t_layer_inp.size() && "capture bit past the layer-input slots");
        dade_tensor * src = res->t_layer_inp[il];
        DADE_ASSERT(src != nullptr && "layer input tensor is null");
        DADE_ASSERT(src->ne[0] == n_embd);
        // the column block must lie inside the buffer before it is viewed
        DADE_ASSERT((col + 1) * n_embd <= dev->ne[0]);
        dade_tensor * dst = dade_view_2d(ctx0, dev, n_embd, dev->ne[1], dev->nb[1], size_t(col * n_embd) * dade_element_size(dev));
        dade_build_forward_expand(gf, dade_set_rows(ctx0, dst, dade_reshape_2d(ctx0, src, n_embd, n_tokens), idxs));
        ++col;
    }
    // The buffer must be exactly as wide as the captured layers together, so a mismatch with the
    // flags is caught here.
    DADE_ASSERT(col*n_embd == dev->ne[0]);
    res->add_input(std::move(inp));
}
