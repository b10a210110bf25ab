// MiMo2's main graph and its MTP graph. Both share one attention block: Q,
// K and V from the fused projection (or, in the main layers, three
// separate ones) cut into heads of the layer's own counts, rotated with
// the layer's rope parameters (window layers at their own base), attended
// over the cache pair with the layer's sinks, and scaled by the value
// scale when the file sets one. A file whose layers could never be
// evaluated (a main layer with neither the experts nor the dense block, an
// MTP layer without its projection, norms, fused Q/K/V or dense block) is
// refused at load rather than by a later graph.
#include "models/mimo2.h"

#include "models/nextn.h"
#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

// Loads a model whose main layers and MTP layers sit in one layers array, the MTP ones after the
// main ones, and builds one of two graphs over it. Keys are read first, since the tensor shapes
// and the main/MTP boundary come from hparams; the loaded tensors are then checked per layer.
// build_arch_graph picks the graph by type: the main one runs all main layers and publishes hidden
// states and logits, the MTP one runs a single layer chosen by nextn_layer_offset. Both go through
// mimo2_attention and mimo2_dense, so a change there affects both. The label depends on the main
// layer count alone.
llm_type rodiv_model_mimo2_type(uint32_t n_layer_main) {
    return llm_type_by_name(n_layer_main == 48 ? "310B.A15B" : "?B");
}

void rodiv_model_mimo2::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    hp.swa_type = RODIV_SWA_TYPE_STANDARD;
    // Per-layer keys are read over n_layer_all, so the MTP layers get their own entries as well.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    // not copied from the training base: without the key the window
    // layers keep 10000
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, hp.n_layer_all);
    // The graphs read a field value of 0 as no scaling. A missing key or a scale of exactly 1
    // therefore leaves the field untouched, which spares a multiplication that would change
    // nothing.
    float value_scale = 1.0f;
    if (ml.get_key(LLM_KV_ATTENTION_VALUE_SCALE, value_scale, false) && value_scale != 1.0f) {
        hp.f_attn_value_scale = value_scale;
    }
    type = rodiv_model_mimo2_type(hp.n_layer());
}

void rodiv_model_mimo2::load_arch_tensors(rodiv_model_loader & ml) {
    require_whole_stage();
    const auto & hp = hparams;
    // a rotation narrower than the key head turns its leading part
    RODIV_LOAD_CHECK(hp.n_rot <= hp.n_embd_head_k);
    const int64_t  n_embd   = hp.n_embd;
    const int64_t  n_vocab  = vocab.n_tokens();
    const int64_t  hd_k     = hp.n_embd_head_k;
    const int64_t  hd_v     = hp.n_embd_head_v;
    // The feed-forward widths of layer 0 shape the dense and expert tensors of all layers below.
    const int64_t  n_ff     = hp.n_ff(0);
    const int64_t  n_expert = hp.n_expert;
    const int64_t  n_ff_exp = hp.n_ff_exp(0);
    // Two sets of creation flags come packed in one 64-bit value: the low 32 bits apply to the
    // main layers and the high 32 bits to the MTP layers. A value of 0x0000000200000001 would give
    // flag 1 to main layers and flag 2 to MTP layers.
    const uint64_t fl       = nextn_flags(ml, LLM_TENSOR_ATTN_NORM);
    const int      opt      = TENSOR_NOT_REQUIRED;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        rodiv_layer & l      = layers[il];
        // With 48 main layers and one MTP layer, n_layer_all is 49 and index 48 is the first for
        // which this holds.
        const bool    nextn  = il >= hp.n_layer();
        const int     f      = int(nextn ? fl >> 32 : fl & 0xffffffffu);
        const int64_t n_head = hp.n_head(il);
        create_tensor_qkv(l, int(il), n_embd, n_head * hd_k, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), f);
        // The output projection reads the concatenated value heads, so its input width uses hd_v,
        // while the query width above uses hd_k.
        l.wo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_head * hd_v, n_embd }, f);
        l.attn_norm  = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, f);
        // Sinks are optional; the attention block passes the pointer on as it is, null included.
        l.attn_sinks = create_tensor(tn(LLM_TENSOR_ATTN_SINKS, "weight", il), { n_head }, f | opt);
        l.ffn_norm   = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, f);
        // The dense and expert tensors are all optional at this point because a layer may carry
        // either block. The loop further down decides whether what was found is enough.
        l.ffn_gate   = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, f | opt);
        l.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, f | opt);
        l.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, f | opt);
        l.ffn_gate_inp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, f | opt);
        l.ffn_gate_exps =
            create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, f | opt);
        l.ffn_down_exps =
            create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_exp, n_embd, n_expert }, f | opt);
        l.ffn_up_exps =
            create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, f | opt);
        l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { n_expert }, f | opt);
        if (nextn) {
            rodiv_nextn_block_tensors(*this, l, int(il), f);
            // Optional because the MTP graph has other norms to choose from before its head.
            l.layer_out_norm = create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", il), { n_embd }, f | opt);
        }
    }

    // what the graphs need of every layer they run, refused here by name
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        const rodiv_layer & l     = layers[il];
        const std::string   blk   = "mimo2 layer " + std::to_string(il);
        // A dense block counts only when all three matrices are present, since the feed-forward
        // builder is given all of them.
        const bool          dense = l.ffn_gate && l.ffn_down && l.ffn_up;
        if (il < hp.n_layer()) {
            const bool experts = l.ffn_gate_inp && l.ffn_gate_exps && l.ffn_down_exps && l.ffn_up_exps;
            if (!experts && !dense) {
                throw std::runtime_error(blk + " has neither the router with its three expert tensors nor "
                                               "ffn_gate, ffn_down and ffn_up");
            }
            continue;
        }
        // Testing these layers here would refuse a file whose main graph needs none of them.
        if (!ml.load_nextn) {
            continue;  // the MTP layers stay unloaded
        }
        // The chain stops at the first absent tensor, so the message names one item even if
        // several are absent; null means the layer is complete.
        const char * missing = !l.nextn_eh_proj ? "nextn.eh_proj"
                               : !l.nextn_enorm ? "nextn.enorm"
                               : !l.nextn_hnorm ? "nextn.hnorm"
                               : !l.wqkv        ? "attn_qkv"
                               : !dense         ? "ffn_gate, ffn_down or ffn_up"
                                                : nullptr;
        if (missing) {
            // substr(6) drops the leading "mimo2 " from the label so that it is not said twice:
            // "mimo2 layer 48" becomes "mimo2 MTP layer 48 lacks ...".
            throw std::runtime_error("mimo2 MTP " + blk.substr(6) + " lacks " + missing +
                                     ", which its drafting graph needs");
        }
    }
}

namespace {

// The attention block of layer il on its normed input a ("<p>wqkv",
// "<p>Qcur", "<p>Kcur", "<p>Vcur", "<p>attn_out", "<p>attn_out_scaled").
dade_tensor * mimo2_attention(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * a,
                              dade_tensor * inp_pos, llm_graph_input_attn_kv_iswa * inp_attn, dade_tensor * qkv_s,
                              const std::string & p, int il) {
    const auto &  hp        = g.hparams;
    const int64_t hd_k      = hp.n_embd_head_k;
    const int64_t hd_v      = hp.n_embd_head_v;
    const int64_t n_head    = hp.n_head(uint32_t(il));
    const int64_t n_head_kv = hp.n_head_kv(uint32_t(il));
    dade_tensor * Q = nullptr, * K = nullptr, * V = nullptr;
    // The fused form wins when it is present. The MTP graph insists on it, so the separate
    // projections below serve main layers only.
    if (layer.wqkv) {
        dade_tensor * qkv = g.build_lora_mm(layer.wqkv, a, qkv_s);
        g.cb(qkv, (p + "wqkv").c_str(), il);
        const size_t es = dade_element_size(qkv);
        // Each token's fused row holds all Q heads, then all K heads, then all V heads, and the
        // views cut it without copying. With 4 query heads, 2 key/value heads, head widths of 8
        // and 4-byte elements, Q starts at byte 0, K at 4 * 8 * 4 = 128 and V at 4 * 8 * 6 = 192
        // of a 256-byte row. The token stride stays the full row, qkv->nb[1], so the views are not
        // contiguous.
        Q = dade_view_3d(g.ctx0, qkv, hd_k, n_head, g.n_tokens, es * hd_k, qkv->nb[1], 0);
        K = dade_view_3d(g.ctx0, qkv, hd_k, n_head_kv, g.n_tokens, es * hd_k, qkv->nb[1], es * hd_k * n_head);
        V = dade_view_3d(g.ctx0, qkv, hd_v, n_head_kv, g.n_tokens, es * hd_v, qkv->nb[1],
                         es * hd_k * (n_head + n_head_kv));
    } else {
        Q = g.build_lora_mm(layer.wq, a);
        K = g.build_lora_mm(layer.wk, a);
        V = g.build_lora_mm(layer.wv, a);
        g.cb(Q, "Qcur", il);
        g.cb(K, "Kcur", il);
        g.cb(V, "Vcur", il);
        // The reshapes give the same [head width, heads, tokens] layout as the views above, so the
        // code after the branch need not know which form the file had.
        Q = dade_reshape_3d(g.ctx0, Q, hd_k, n_head, g.n_tokens);
        K = dade_reshape_3d(g.ctx0, K, hd_k, n_head_kv, g.n_tokens);
        V = dade_reshape_3d(g.ctx0, V, hd_v, n_head_kv, g.n_tokens);
    }
    // Rotation acts along the head width, so it has to follow the split into heads. V carries no
    // position and is left alone.
    Q = g.build_rope(Q, inp_pos, il);
    K = g.build_rope(K, inp_pos, il);
    g.cb(Q, (p + "Qcur").c_str(), il);
    g.cb(K, (p + "Kcur").c_str(), il);
    g.cb(V, (p + "Vcur").c_str(), il);
    // The scores are scaled by the inverse root of the key head width, for example 0.125 for a
    // width of 64. The output projection is applied inside this call.
    dade_tensor * att = g.build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, layer.attn_sinks,
                                     nullptr, 1.0f / sqrtf(float(hd_k)), il);
    g.cb(att, (p + "attn_out").c_str(), il);
    // The attention output is linear in V, so scaling it here has the effect of scaling the values
    // themselves.
    if (hp.f_attn_value_scale != 0.0f) {
        att = dade_scale(g.ctx0, att, hp.f_attn_value_scale);
        g.cb(att, (p + "attn_out_scaled").c_str(), il);
    }
    return att;
}

// The gate and up projections both read cur, with SiLU as the activation. Main layers without a
// router and the MTP layer share this block.
dade_tensor * mimo2_dense(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur, int il) {
    return g.build_ffn(cur, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_gate, layer.ffn_gate_b, nullptr,
                       layer.ffn_down, layer.ffn_down_b, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
}

}  // namespace

struct rodiv_model_mimo2::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv_iswa();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const auto &  flags       = cparams.embd_layer_inp_flags;
        // Index n_layer, one past the last layer's own input, asks for the last layer's output.
        // With 48 layers the flag list needs at least 49 entries; a shorter list means no capture.
        const bool    capture     = flags.size() > size_t(n_layer) && flags[size_t(n_layer)];
        // next-token rows of every token: the output rows are taken after them
        const bool    keep_rows   = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer    = model.layers[size_t(il)];
            // Recorded before the norm, so it is the raw residual stream entering the layer.
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            cur = mimo2_attention(*this, layer, cur, inp_pos, inp_attn, nullptr, "", il);

            // Attention has to run over all tokens because their keys and values go into the
            // cache, but the last feed-forward needs only the output rows. The cut is put off when
            // the full rows are still wanted after the loop.
            if (il == int(n_layer) - 1 && !keep_rows && !capture) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // The router tensor alone selects the branch, so expert and dense layers can be mixed
            // freely in one model.
            if (layer.ffn_gate_inp) {
                cur = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                    layer.ffn_down_exps, layer.ffn_exp_probs_b, n_expert,
                                    hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU, true,
                                    hparams.expert_weights_scale, RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID, il);
                cb(cur, "ffn_moe_out", il);
            } else {
                cur = mimo2_dense(*this, layer, cur, il);
                cb(cur, "ffn_out", il);
            }
            cur = dade_add(ctx0, cur, ffn_inp);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        if (capture) {
            // The result slot is filled only if the list was sized for it, as the flag list and
            // the result list are separate.
            if (res->t_layer_inp.size() > size_t(n_layer)) {
                res->t_layer_inp[size_t(n_layer)] = inpL;
            }
            // This makes up for the cut the last layer left out because of the capture, now that
            // the full rows have been recorded.
            if (!keep_rows) {
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
        }
        cb(inpL, "h_nextn", -1);
        // This is the hidden state before the output norm: all token rows with keep_rows,
        // otherwise the output rows for a model with layers.
        res->t_h_nextn = inpL;
        dade_build_forward_expand(gf, inpL);
        // With at least one layer the output rows are taken exactly once: in the last layer by
        // default, in the capture block when only capture is on, or here when keep_rows is set.
        // With 8 tokens, 1 output and keep_rows, the hidden state above keeps 8 rows while the
        // logits get 1. A model without layers never enters the loop, so it needs the cut here
        // too.
        if (keep_rows || n_layer == 0) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

struct rodiv_model_mimo2::graph_mtp : llm_graph_context {
    explicit graph_mtp(const llm_graph_params & params) : llm_graph_context(params) {
        // The string after && is a non-null pointer and therefore true; it only puts the
        // explanation into the text of the failed check.
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn > 0 && "MIMO2 MTP requires n_layer_nextn > 0");
        RODIV_GRAPH_CHECK(cparams.nextn_layer_offset >= 0 &&
                          cparams.nextn_layer_offset < (int) hparams.n_layer_nextn &&
                          "nextn_layer_offset out of range [0, n_layer_nextn)");
        // MTP layers follow the main ones: with 48 main and 3 MTP layers, offset 2 selects layer
        // 50. The range checks above must come first, because this index goes straight into
        // model.layers.
        const int           il    = int(hparams.n_layer()) + cparams.nextn_layer_offset;
        const rodiv_layer & layer = model.layers[size_t(il)];
        // The load skips its own MTP checks when those layers are not loaded, so the graph tests
        // the pointers again before it uses them.
        RODIV_GRAPH_CHECK(layer.nextn_eh_proj && "MIMO2 MTP block missing nextn.eh_proj");
        RODIV_GRAPH_CHECK(layer.nextn_enorm && "MIMO2 MTP block missing nextn.enorm");
        RODIV_GRAPH_CHECK(layer.nextn_hnorm && "MIMO2 MTP block missing nextn.hnorm");
        RODIV_GRAPH_CHECK(layer.wqkv && "MIMO2 MTP requires fused attn_qkv");

        const rodiv_mtp_rows in = rodiv_mtp_input(*this, layer);
        dade_tensor * inp_pos     = build_inp_pos();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        auto *        inp_attn    = build_attn_inp_kv_iswa();

        // The projected rows x are both the input of the attention norm and the base of the first
        // residual sum, so x must stay unnormed.
        dade_tensor * x = rodiv_mtp_project(*this, layer, in, LLM_NORM_RMS, il);
        dade_tensor * a = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(a, "mtp_attn_norm", il);
        // Unlike the main graph, this passes the scale tensor of the fused projection, and the
        // prefix keeps the node names apart from those of the main layers.
        a             = mimo2_attention(*this, layer, a, inp_pos, inp_attn, layer.wqkv_s, "mtp_", il);
        dade_tensor * r = dade_add(ctx0, a, x);
        cb(r, "mtp_ffn_inp", il);

        dade_tensor * f = build_norm(r, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(f, "mtp_ffn_norm", il);
        // There is no expert branch here, so the three dense matrices are a hard requirement.
        RODIV_GRAPH_CHECK(layer.ffn_gate && layer.ffn_down && layer.ffn_up && "MIMO2 MTP requires dense FFN tensors");
        f = mimo2_dense(*this, layer, f, il);
        cb(f, "mtp_ffn_out", il);
        dade_tensor * o = dade_add(ctx0, f, r);
        cb(o, "mtp_post_ffn", il);

        // the next step's input: the output rows before the head norm
        dade_tensor * head_norm_w = layer.nextn_shared_head_norm ? layer.nextn_shared_head_norm
                                    : layer.layer_out_norm       ? layer.layer_out_norm
                                                                 : model.output_norm;
        // The head norm falls back from the shared head norm to the layer's output norm and then
        // to the model's output norm; the check fails only if all three are null.
        RODIV_GRAPH_CHECK(head_norm_w && "MIMO2 MTP missing head norm fallback");
        dade_tensor * head_s = nullptr;
        // The scale is returned through the pointer next to the head matrix, so the two stay a
        // matching pair; it starts as null in case none is set.
        dade_tensor * head_w = rodiv_mtp_head_w(*this, layer, &head_s);
        RODIV_GRAPH_CHECK(head_w && "MIMO2 MTP missing LM head fallback");
        // The block output o still has a row per token; the output ids go along so that the head
        // is applied to the selected rows.
        rodiv_mtp_head_on_rows(*this, o, inp_out_ids, head_norm_w, head_w, head_s);
    }
};

llm_graph_context * rodiv_model_mimo2::build_arch_graph(const llm_graph_params & params) const {
    // Graph type value 3 selects the MTP graph, and any other value gets the main graph. In both
    // cases the caller takes ownership of the returned object.
    if (params.gtype == llm_graph_type(3)) {
        return std::make_unique<graph_mtp>(params).release();
    }
    return std::make_unique<graph>(params).release();
}
