// Granite and Granite MoE: their keys, tensors and the one graph both build.
// The embedding multiplier is applied by the shared input builder (with
// deepstack slices through its per-row scale, so the slices themselves stay
// unscaled); the residual multiplier scales each branch before it joins the
// stream, and the logits are divided by the file's logit scale. A layer is
// an expert layer exactly when its router tensor exists, so the graph reads
// nothing that the hyper-parameters and tensors do not say.
#include "models/granite.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

// Reads the keys, creates the tensors and builds the graph for dense and expert layers, in a plain
// and a window form. The key loaders share the helpers for scales and deepstack slices, and their
// results decide which tensors are created and which branches the graph takes, so keys come first,
// then tensors, then the graph. One swa flag runs through tensor loading and graph building and
// must be the same in both, because the window form stores gate and up rows differently. Within
// the graph each layer runs attention, then the feed-forward part, and passes its sum on.
void rodiv_granite_load_scales(rodiv_model_loader & ml, rodiv_hparams & hp, const char * arch) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
    // The graph divides by this value, so zero, infinity and NaN are refused here, where the error
    // can still name the architecture.
    if (hp.f_logit_scale == 0.0f || !std::isfinite(hp.f_logit_scale)) {
        throw std::runtime_error(std::string(arch) + ": invalid logit scale " + std::to_string(hp.f_logit_scale));
    }
    // These three may be absent. The graph takes a residual scale of 0 as no scaling and an
    // attention scale of 0 as a request for 1 / sqrt(head size).
    ml.get_key(LLM_KV_RESIDUAL_SCALE, hp.f_residual_scale, false);
    ml.get_key(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale, false);
    ml.get_key(LLM_KV_ATTENTION_SCALE, hp.f_attention_scale, false);
}

// An entry past the count of distinct slices names a slice the input rows
// would not hold.
void rodiv_granite_load_deepstack(rodiv_model_loader & ml, rodiv_hparams & hp) {
    ml.get_arr(LLM_KV_DEEPSTACK_MAPPING, hp.deepstack_mapping_arr, false);
    // A set, because several layers may read the same slice and it must count once: entries -1, 1,
    // 2, 2 give two slices.
    std::set<int32_t> slices;
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        if (hp.deepstack_mapping_arr[il] >= 0) {
            slices.insert(hp.deepstack_mapping_arr[il]);
        }
    }
    hp.n_deepstack_layers = uint32_t(slices.size());
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        const int32_t v = hp.deepstack_mapping_arr[il];
        // The sign is tested first, since a negative entry means no slice and would become a huge
        // number as unsigned. Entries 1, 2 and 5 give a count of 3, so 5 is refused.
        if (v >= 0 && uint32_t(v) > hp.n_deepstack_layers) {
            throw std::runtime_error("Invalid deepstack index: " + std::to_string(uint32_t(v)) + " > " +
                                     std::to_string(hp.n_deepstack_layers));
        }
    }
}

void rodiv_model_granite::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    rodiv_granite_load_scales(ml, hp, "granite");
    rodiv_granite_load_deepstack(ml, hp);
    bool finetuned = true;
    // The key doubles as the switch for rotation: absent or true marks every layer as rotated,
    // false marks none.
    ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, finetuned, false);
    hp.rope_finetuned = finetuned;
    hp.rope_layers.fill(finetuned ? 1 : 0);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    const char * label = "?B";
    switch (hp.n_layer()) {
        case 32: label = "3B"; break;
        case 40:
            // Forty layers occur in several sizes, so the embedding width decides here; an
            // unlisted width keeps the unknown label.
            label = hp.n_embd == 4096 ? "8B" : hp.n_embd == 2560 ? "3B" : hp.n_embd == 2048 ? "2B" : "?B";
            break;
        case 64: label = "30B"; break;
        default: break;
    }
    type = llm_type_by_name(label);
}

// Neither the deepstack mapping nor the rotation switch is read for this form, so those fields
// keep the values they already had.
void rodiv_model_granite_moe::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    rodiv_granite_load_scales(ml, hp, "granitemoe");
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    const char * label = hp.n_layer() == 24 ? "1B.A400M" : hp.n_layer() == 32 ? "3B.A800M" : "?B";
    type               = llm_type_by_name(label);
}

void rodiv_model_granite::load_arch_tensors(rodiv_model_loader & ml) { load_granite_tensors(ml, false); }

// Head counts and the feed-forward width are taken from layer 0 and shape the tensors of every
// layer, so the layers must agree on them. The swa flag selects the sinks and the fused gate and
// up layouts.
void rodiv_model_granite::load_granite_tensors(rodiv_model_loader & ml, bool swa) {
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp       = hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_vocab  = vocab.n_tokens();
    const int64_t n_head   = hp.n_head(0);
    const int64_t n_q      = int64_t(hp.n_embd_head_k) * n_head;
    const int64_t n_ff     = hp.n_ff(0);
    const int64_t n_expert = hp.n_expert;
    const int64_t n_ff_sh  = hp.n_ff_shexp;
    const int64_t n_rot    = hp.n_rot;
    const int     opt      = TENSOR_NOT_REQUIRED;
    const bool    longrope = hp.rope_scaling_type_train == RODIV_ROPE_SCALING_TYPE_LONGROPE;
    // Checked only when there are experts, since a dense model needs no count; with experts, a
    // count of 0 would select none of them.
    if (n_expert > 0 && hp.n_expert_used(0) == 0) {
        throw std::runtime_error("n_expert_used must be > 0");
    }

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, opt);
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l   = layers[il];
        const int     i   = int(il);
        // The rotation factors are created for layer 0, and later layers ask for them as
        // duplicates, so one stored tensor can serve all of them.
        const int     dup = il > 0 ? TENSOR_DUPLICATED : 0;
        l.attn_norm       = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        create_tensor_qkv(l, i, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
        l.bo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, opt);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        // Long-context scaling needs two factor sets, other types one. Each has n_rot / 2 entries,
        // one for each rotated pair of components.
        if (longrope) {
            l.rope_long  = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", i), { n_rot / 2 }, opt | dup);
            l.rope_short = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", i), { n_rot / 2 }, opt | dup);
        } else {
            l.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", i), { n_rot / 2 }, opt | dup);
        }
        if (swa) {
            // One value per head, required in the window form. The plain form creates none,
            // although the graph hands the field to build_attn in both.
            l.attn_sinks = create_tensor(tn(LLM_TENSOR_ATTN_SINKS, "weight", i), { n_head }, 0);
            // a stored separate shared gate belongs to no graph of the
            // window form: counted and never read
            const std::string gate_sh = tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i).str();
            if (const dade_tensor * meta = ml.get_tensor_meta(gate_sh.c_str())) {
                // The shape is taken from the file's own metadata, so the request matches whatever
                // is stored, and the result is dropped.
                create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { meta->ne[0], meta->ne[1] },
                              TENSOR_SKIP | opt);
            }
        }
        if (n_expert == 0) {
            l.ffn_gate   = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            l.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            l.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            l.ffn_gate_b = create_tensor(tn(LLM_TENSOR_FFN_GATE, "bias", i), { n_ff }, opt);
            l.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", i), { n_embd }, opt);
            l.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", i), { n_ff }, opt);
            // Leaving here skips the expert router tensor, whose absence sends the graph down the
            // dense branch.
            continue;
        }
        l.ffn_gate_inp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert }, 0);
        if (swa) {
            create_tensor_gate_up_exps(l, i, n_embd, n_ff, n_expert, 0);
        } else {
            // The gate is optional here while up and down are required, so a file may hold experts
            // without a gate tensor.
            l.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff, n_expert }, opt);
            l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff, n_expert }, 0);
        }
        l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff, n_embd, n_expert }, 0);
        // A shared width of 0 means there is no shared expert; the graph tests the same field
        // before it reads these tensors.
        if (n_ff_sh == 0) {
            continue;
        }
        if (swa) {
            // the shared expert's gate and up rows in one projection
            l.ffn_up_shexp = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, 2 * n_ff_sh }, 0);
        } else {
            l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, n_ff_sh }, 0);
            l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, n_ff_sh }, 0);
        }
        // The width is n_ff_sh in both forms, because the fused projection's 2 * n_ff_sh outputs
        // are halved when gate and up are multiplied.
        l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { n_ff_sh, n_embd }, 0);
    }
}

rodiv_granite_graph::rodiv_granite_graph(const llm_graph_params & params, bool swa) : llm_graph_context(params) {
    // (the head sizes were checked at load)
    const int64_t n_embd_head = hparams.n_embd_head_v;
    const float   kq_scale    = hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale
                                                                  : 1.0f / sqrtf(float(n_embd_head));

    dade_tensor * inpL = build_inp_embd(model.tok_embd, 1.0f);
    // the full-width input rows, read by the deepstack slices
    dade_tensor * inp_rows    = res->t_inp_embd;
    // In the window form rotation can differ by layer, so layer 0 cannot answer for the rest and
    // the positions are built regardless.
    dade_tensor * inp_pos     = swa || hparams.has_rope(0) ? build_inp_pos() : nullptr;
    // Exactly one of the two cache inputs is built, and the same flag selects it again in the
    // layer loop.
    auto *        inp_kv      = swa ? nullptr : build_attn_inp_kv();
    auto *        inp_kv_iswa = swa ? build_attn_inp_kv_iswa() : nullptr;
    dade_tensor * inp_out_ids = build_inp_out_ids();

    for (int il = 0; il < int(n_layer); ++il) {
        const rodiv_layer & layer = model.layers[size_t(il)];
        const int32_t       slice = hparams.deepstack_mapping_arr[size_t(il)];
        // Layer 0 gets no addition even if it is mapped, and a negative entry means none. The view
        // keeps the full row stride and shifts the start: slice 2 with n_embd 2560 begins 2 * 2560
        // * 4 = 20480 bytes into each row.
        if (il >= 1 && slice >= 0) {
            dade_tensor * rows = dade_view_2d(ctx0, inp_rows, n_embd, inp_rows->ne[1], inp_rows->nb[1],
                                              size_t(slice) * size_t(n_embd) * sizeof(float));
            inpL               = dade_add(ctx0, inpL, rows);
            cb(inpL, "deepstack_in", il);
        }
        // Recorded after the deepstack addition, so the stored input is what the layer really
        // reads.
        res->t_layer_inp[size_t(il)] = inpL;

        dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        cur = swa ? build_attention_layer(cur, inp_pos, inp_kv_iswa, n_embd_head, kq_scale, il)
                  : build_attention_layer(cur, inp_pos, inp_kv, n_embd_head, kq_scale, il);
        // Attention has to see every token, so rows without output are dropped only after the last
        // one. Branch and stream are cut alike, or the sum in build_layer_ffn would not match.
        if (il == int(n_layer) - 1) {
            cur  = dade_get_rows(ctx0, cur, inp_out_ids);
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }
        inpL = build_layer_ffn(cur, inpL, swa, il);
    }

    dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur         = build_lora_mm(model.output, cur, model.output_s);
    cur         = dade_scale(ctx0, cur, 1.0f / hparams.f_logit_scale);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
    dade_build_forward_expand(gf, cur);
}

// A template because the two cache inputs have different types and each needs its own build_attn.
// The calls in the constructor instantiate it for both; a call from another source file would find
// no definition.
template <typename Inp>
dade_tensor * rodiv_granite_graph::build_attention_layer(dade_tensor * cur, dade_tensor * inp_pos, Inp * inp,
                                                         int64_t n_embd_head, float kq_scale, int il) const {
    const rodiv_layer & layer = model.layers[size_t(il)];
    const uint32_t      l     = uint32_t(il);
    llm_graph_qkv       qkv   = build_qkv(layer, cur, n_embd_head, hparams.n_head(l), hparams.n_head_kv(l), il);
    // Only query and key are rotated: position has to affect the scores, not the values that are
    // summed.
    qkv.q                     = build_rope(qkv.q, inp_pos, il);
    qkv.k                     = build_rope(qkv.k, inp_pos, il);
    cb(qkv.q, "Qcur", il);
    cb(qkv.k, "Kcur", il);
    cb(qkv.v, "Vcur", il);
    // The output projection and its optional bias are applied inside this call, so the result is
    // already back at the embedding width.
    cur = build_attn(inp, layer.wo, layer.bo, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, layer.attn_sinks, nullptr,
                     kq_scale, il);
    cb(cur, "attn_out", il);
    return cur;
}

// Expects the attention branch still unscaled and the stream without it. The joined sum is kept as
// ffn_inp, since it feeds the norm and is added again at the end.
dade_tensor * rodiv_granite_graph::build_layer_ffn(dade_tensor * cur, dade_tensor * inpL, bool swa, int il) const {
    const rodiv_layer & layer = model.layers[size_t(il)];
    const float         res_s = hparams.f_residual_scale;
    if (res_s != 0.0f) {
        cur = dade_scale(ctx0, cur, res_s);
    }
    dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
    cb(ffn_inp, "ffn_inp", il);
    dade_tensor * x = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(x, "ffn_norm", il);
    if (layer.ffn_gate_inp) {
        dade_tensor * gate_exps = layer.ffn_gate_exps;
        dade_tensor * up_exps   = layer.ffn_up_exps;
        if (layer.ffn_gate_up_exps) {
            // gate rows, then up rows, of each expert
            dade_tensor * gu = layer.ffn_gate_up_exps;
            // Both halves are views into the fused tensor, so no weights are copied. With 1024
            // rows per expert, f is 512: the gate covers rows 0 to 511 and up starts at byte 512 *
            // nb[1].
            const int64_t f  = gu->ne[1] / 2;
            gate_exps        = dade_view_3d(ctx0, gu, gu->ne[0], f, gu->ne[2], gu->nb[1], gu->nb[2], 0);
            up_exps = dade_view_3d(ctx0, gu, gu->ne[0], f, gu->ne[2], gu->nb[1], gu->nb[2], size_t(f) * gu->nb[1]);
        }
        // The window form uses layer 0's count for all layers; the plain form reads the count of
        // each layer.
        const int64_t n_used = hparams.n_expert_used(swa ? 0 : uint32_t(il));
        cur = build_moe_ffn(x, layer.ffn_gate_inp, up_exps, gate_exps, layer.ffn_down_exps, nullptr, n_expert, n_used,
                            LLM_FFN_SILU, true, hparams.expert_weights_scale, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX,
                            il, layer.ffn_up_exps_s, layer.ffn_gate_exps_s, layer.ffn_down_exps_s);
        cb(cur, "ffn_moe_out", il);
        if (hparams.n_ff_shexp != 0) {
            // the window form fuses the shared expert's gate and up rows
            dade_tensor * sh =
                swa ? build_ffn(x, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s, nullptr, nullptr, nullptr,
                                layer.ffn_down_shexp, nullptr, layer.ffn_down_shexp_s, nullptr, LLM_FFN_SWIGLU,
                                LLM_FFN_SEQ, il)
                    : build_ffn(x, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s, layer.ffn_gate_shexp, nullptr,
                                layer.ffn_gate_shexp_s, layer.ffn_down_shexp, nullptr, layer.ffn_down_shexp_s,
                                nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(sh, "ffn_shexp", il);
            // Added before the residual scale below, so that the shared expert is scaled together
            // with the routed ones.
            cur = dade_add(ctx0, cur, sh);
            cb(cur, "ffn_out", il);
        }
    } else {
        cur = build_ffn(x, layer.ffn_up, layer.ffn_up_b, layer.ffn_up_s, layer.ffn_gate, layer.ffn_gate_b,
                        layer.ffn_gate_s, layer.ffn_down, layer.ffn_down_b, layer.ffn_down_s, nullptr, LLM_FFN_SILU,
                        LLM_FFN_PAR, il);
        cb(cur, "ffn_out", il);
    }
    if (res_s != 0.0f) {
        cur = dade_scale(ctx0, cur, res_s);
    }
    // The unscaled ffn_inp is added, not x, so the stream itself bypasses the norm.
    cur = dade_add(ctx0, cur, ffn_inp);
    cb(cur, "ffn_out", il);
    // Applied after the sum, so it acts on the complete layer output that the next layer will
    // read.
    cur = build_cvec(cur, il);
    cb(cur, "l_out", il);
    return cur;
}

// False here must match the false given to load_granite_tensors above; the graph would otherwise
// look for fused tensors that were not loaded.
llm_graph_context * rodiv_model_granite::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<rodiv_granite_graph>(params, false).release();
}
