// Step-3.5's main graph and its MTP graph. Both share one layer: Q, K and V
// cut into the layer's own head counts, per-head RMS norms when the layer
// has them, NEOX rotation over the layer's rotary width (window layers at
// their own base and without frequency factors), attention over the cache
// pair without output projection, each head scaled by the sigmoid of its
// gate, then the output projection; the feed-forward half is the routed
// experts with the shared expert on a layer with a router, else the dense
// block. The MTP layer adds its projection's output back instead of the
// trunk's residual and keeps no row selection inside.
#include "models/step35.h"

#include "models/nextn.h"
#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

// The argument is the main layer count: load_arch_hparams passes n_layer(), which leaves the NextN
// layers out, so a file with 45 main layers and one NextN layer is still named "196B.A11B".
// Passing n_layer_all instead would give 46 and fall to "?B".
llm_type rodiv_model_step35_type(uint32_t n_layer_main) {
    return llm_type_by_name(n_layer_main == 45 ? "196B.A11B" : "?B");
}

// Starts from the base class's parameters for the layer and changes only the factor pointer, so
// base, width and scaling stay as the base class chose them. The file holds one factor table for
// all layers, and clearing the pointer is what keeps it off the window layers.
rodiv_rope_params rodiv_model_step35::get_rope_params(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = rodiv_model_base::get_rope_params(cparams, il);
    if (hparams.is_swa(uint32_t(il))) {
        p.freq_factors = nullptr;
    }
    return p;
}

// Keys read with a trailing false may be missing from the file; the field then keeps the value it
// had before the call. The defaults in rodiv_hparams therefore matter for those keys, while the
// norm epsilon, the expert width, the window length and the window pattern must be given.
void rodiv_model_step35::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // The kind of window is fixed here and not read; the file supplies only its length (n_swa) and
    // the pattern that marks the window layers, both further down.
    hp.swa_type = RODIV_SWA_TYPE_STANDARD;
    // the file's width is that of the window layers; full layers turn half
    hp.n_rot /= 2;
    // The array covers n_layer_all entries, NextN layers included. load_arch_tensors takes the
    // expert width from entry 0 alone, for all layers.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
    // NONE stands both for a file without the key and for one that says so, and either way the
    // experts get sigmoid gating. The test has to follow the read above, or a value from the file
    // would replace the default unseen.
    if (hp.expert_gating_func == uint32_t(RODIV_EXPERT_GATING_FUNC_TYPE_NONE)) {
        hp.expert_gating_func = uint32_t(RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID);
    }
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    // The pattern also spans the NextN layers, because get_rope_params asks is_swa for whichever
    // layer the MTP graph runs, and that index lies past the main layers.
    ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, hp.n_layer_all);
    load_swiglu_clamps(ml, false, false);
    type = rodiv_model_step35_type(hp.n_layer());
}

// Creates the trunk's tensors and those of the NextN layers in one pass. The flags decide which of
// them may be missing, and an optional tensor that is missing shows up as a null pointer, which
// the graph code tests to choose its path.
void rodiv_model_step35::load_arch_tensors(rodiv_model_loader & ml) {
    require_whole_stage();
    const auto &   hp       = hparams;
    // a rotation wider than the key head would turn values past its end
    RODIV_LOAD_CHECK(hp.n_rot <= hp.n_embd_head_k && hp.n_rot_swa <= hp.n_embd_head_k);
    const int64_t  n_embd   = hp.n_embd;
    const int64_t  n_vocab  = vocab.n_tokens();
    const int64_t  hd_k     = hp.n_embd_head_k;
    const int64_t  hd_v     = hp.n_embd_head_v;
    const int64_t  n_ff     = hp.n_ff(0);
    const int64_t  n_expert = hp.n_expert;
    const int64_t  n_ff_exp = hp.n_ff_exp(0);
    const int64_t  n_shexp  = hp.n_ff_shexp;
    // Two flag sets come packed in one 64-bit value: the low 32 bits are for the main layers, the
    // high 32 bits for the NextN layers. A value of 0x0000000200000001, for example, gives main_f
    // = 1 and nextn_f = 2.
    const uint64_t fl       = nextn_flags(ml, LLM_TENSOR_ATTN_NORM);
    const int      main_f   = int(fl & 0xffffffffu);
    const int      nextn_f  = int(fl >> 32);
    const int      opt      = TENSOR_NOT_REQUIRED;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // The output head follows the main layers' flags, while the token embedding and the output
    // norm above are created with no flags at all, whichever part of the model the file holds.
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, main_f);

    // The factor table is shared, so it is sized for the widest rotation among the main layers.
    // Full layers turn half of what window layers turn: with 64 and 128 values, rot_max is 128.
    uint32_t rot_max = 0;
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rot_max = std::max(rot_max, hp.n_rot_l(il));
    }
    // One factor serves a pair of rotated values, hence the division by 2: a width of 128 gives 64
    // factors. When the loop found no width above zero, layer 0's width is used instead.
    const int64_t n_factors = int64_t(rot_max != 0 ? rot_max : hp.n_rot_l(0)) / 2;

    // NextN layers sit directly after the main ones in the same array. With 45 main layers the
    // first NextN layer is index 45, the index that graph_mtp computes from its offset.
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        rodiv_layer & l      = layers[il];
        const bool    nextn  = il >= hp.n_layer();
        const int     f      = nextn ? nextn_f : main_f;
        const int     o      = nextn ? f | opt : opt;  // the optional tensors of the layer
        const int64_t n_head = hp.n_head(il);
        l.attn_norm   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, f);
        l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { hd_k }, o);
        l.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { hd_k }, o);
        // one factor table (or the long and short pair) for every layer
        const int rf = opt | (il != 0 || nextn ? TENSOR_DUPLICATED : 0);
        // Both LongRoPE tables have the same length as the plain one, so a file carries either the
        // long and short pair or the single table, as its scaling type says.
        if (hp.rope_scaling_type_train == RODIV_ROPE_SCALING_TYPE_LONGROPE) {
            l.rope_long  = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il), { n_factors }, rf);
            l.rope_short = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il), { n_factors }, rf);
        } else {
            l.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", il), { n_factors }, rf);
        }
        create_tensor_qkv(l, int(il), n_embd, n_head * hd_k, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), f);
        l.wo        = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_head * hd_v, n_embd }, f);
        // The gate maps the layer input to one number a head, which is why its second size is
        // n_head and not the attention width. Without this tensor step35_attention leaves the
        // heads unscaled.
        l.attn_gate = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", il), { n_embd, n_head }, o);
        l.ffn_norm  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, f);
        // The dense block, the router and the experts are all optional because a layer uses one
        // kind or the other. step35_ffn decides by ffn_gate_inp alone: a layer that has it takes
        // the expert path even if dense tensors are present too.
        l.ffn_gate  = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, o);
        l.ffn_down  = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, o);
        l.ffn_up    = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, o);
        l.ffn_gate_inp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, o);
        l.ffn_gate_exps =
            create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, o);
        l.ffn_down_exps =
            create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_exp, n_embd, n_expert }, o);
        l.ffn_up_exps = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, o);
        l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { n_expert }, o);
        l.ffn_gate_shexp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, n_shexp }, o);
        l.ffn_up_shexp    = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, n_shexp }, o);
        l.ffn_down_shexp  = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { n_shexp, n_embd }, o);
        // Adds the tensors only a NextN layer has, such as the projection and the two input norms
        // that graph_mtp checks for before it builds anything.
        if (nextn) {
            rodiv_nextn_block_tensors(*this, l, int(il), f);
        }
    }
}

namespace {

// One layer's attention half on its normed input a, the projection
// included ("<p>Qcur" .. "<p>attn_proj").
dade_tensor * step35_attention(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * a,
                               dade_tensor * inp_pos, llm_graph_input_attn_kv_iswa * inp_attn, const std::string & p,
                               int il) {
    const auto &  hp        = g.hparams;
    const int64_t hd_k      = hp.n_embd_head_k;
    const int64_t hd_v      = hp.n_embd_head_v;
    const int64_t n_head    = hp.n_head(uint32_t(il));
    const int64_t n_head_kv = hp.n_head_kv(uint32_t(il));
    // Q, K and V come back already cut into heads of hd_k or hd_v values, so the norms below,
    // whose weights have hd_k entries, work on one head at a time. The head counts are read for
    // this layer, since they may differ between layers.
    llm_graph_qkv qkv       = g.build_qkv(layer, a, hd_k, n_head, n_head_kv, il);
    dade_tensor * Q = qkv.q, * K = qkv.k, * V = qkv.v;
    g.cb(Q, (p + "Qcur").c_str(), il);
    g.cb(K, (p + "Kcur").c_str(), il);
    g.cb(V, (p + "Vcur").c_str(), il);
    // The head gate's product is placed before the query's, and the small
    // norms, rotation and gate sigmoid each before a product they do not
    // feed: the scheduler then runs them beside that product instead of
    // each behind a barrier of its own (one token's step is mostly such
    // small nodes).
    dade_tensor * gate = nullptr;
    if (layer.attn_gate) {
        gate = g.build_lora_mm(layer.attn_gate, a);
        g.cb(gate, (p + "attn_gate").c_str(), il);
        dade_build_forward_expand(g.gf, gate);
    }
    // With all optional tensors present the nodes are placed in this order: gate product, Q
    // product, Q norm, K product, Q rotation, K norm, gate sigmoid, V product, K rotation. Each
    // expand call fixes the place of its node, so moving one changes the schedule but not the
    // result.
    dade_build_forward_expand(g.gf, Q);
    if (layer.attn_q_norm) {
        Q = g.build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(Q, (p + "Qcur_normed").c_str(), il);
        dade_build_forward_expand(g.gf, Q);
    }
    dade_build_forward_expand(g.gf, K);
    // The rotation must come after the norm: Q and K are normed per head first, and the rotated
    // values go straight into the attention scores.
    Q = g.build_rope(Q, inp_pos, il);
    g.cb(Q, (p + "Qcur_pos").c_str(), il);
    dade_build_forward_expand(g.gf, Q);
    if (layer.attn_k_norm) {
        K = g.build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(K, (p + "Kcur_normed").c_str(), il);
        dade_build_forward_expand(g.gf, K);
    }
    if (gate) {
        gate = dade_sigmoid(g.ctx0, gate);
        g.cb(gate, (p + "attn_gate_sigmoid").c_str(), il);
        dade_build_forward_expand(g.gf, gate);
    }
    dade_build_forward_expand(g.gf, V);
    K = g.build_rope(K, inp_pos, il);
    g.cb(K, (p + "Kcur_pos").c_str(), il);
    // The three null weights keep the output projection out of this call, because wo mixes the
    // heads and the gate has to scale them while they are still apart. Scores are scaled by one
    // over the root of the key head width: 64 gives 0.125.
    dade_tensor * cur = g.build_attn(inp_attn, nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr, nullptr,
                                     1.0f / sqrtf(float(hd_k)), il);
    g.cb(cur, (p + "attn_out").c_str(), il);
    if (gate) {
        // one gate per head, from the layer's normed input
        gate = dade_reshape_3d(g.ctx0, gate, 1, n_head, g.n_tokens);
        g.cb(gate, (p + "attn_gate_3d").c_str(), il);
        // The attention output is cut back into [hd_v, n_head, n_tokens] so that the gate, shaped
        // [1, n_head, n_tokens], repeats over the hd_v values of its head. Multiplying the flat
        // forms would not line up one gate with one head.
        cur = dade_mul(g.ctx0, dade_reshape_3d(g.ctx0, cur, hd_v, n_head, g.n_tokens), gate);
        g.cb(cur, (p + "attn_gated_3d").c_str(), il);
        // Folds the heads together again, since wo takes rows of n_head * hd_v values.
        cur = dade_reshape_2d(g.ctx0, cur, hd_v * n_head, g.n_tokens);
        g.cb(cur, (p + "attn_gated").c_str(), il);
    }
    cur = g.build_lora_mm(layer.wo, cur, layer.wo_s);
    g.cb(cur, (p + "attn_proj").c_str(), il);
    return cur;
}

// The feed-forward half on its normed input ("<p>ffn_moe_out" and
// "<p>ffn_shared_out" on a layer with a router).
dade_tensor * step35_ffn(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur,
                         const std::string & p, int il) {
    // The router's presence is the only test. The prefix keeps the names of the trunk's nodes and
    // the MTP layer's nodes apart.
    if (layer.ffn_gate_inp) {
        return rodiv_moe_with_shared(g, layer, cur, p + "ffn_moe_out", p + "ffn_shared_out", 1.0f, il);
    }
    return g.build_ffn(cur, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_gate, layer.ffn_gate_b, nullptr,
                       layer.ffn_down, layer.ffn_down_b, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
}

}  // namespace

// The constructor builds the whole trunk graph: inputs, then the main layers, then the output norm
// and head. Results are left in res, where t_h_nextn holds the rows an MTP context continues from.
struct rodiv_model_step35::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv_iswa();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // next-token rows of every token: the output rows are taken after them
        const bool    keep_rows   = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            cb(inpL, "attn_norm_in", il);
            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            cur = step35_attention(*this, layer, cur, inp_pos, inp_attn, "", il);
            // Rows are dropped only after the last attention, which still needs all tokens to fill
            // the cache and serve as keys. The feed-forward half then runs on the output rows
            // alone: 512 tokens with one output leave one row. Both cur and the residual must be
            // cut by the same ids, or the sum below would pair different tokens.
            if (il == int(n_layer) - 1 && !keep_rows) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = step35_ffn(*this, layer, cur, "", il);
            cb(cur, "ffn_out", il);
            cur = build_cvec(dade_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        cb(inpL, "h_nextn", -1);
        // These are the rows before the output norm. They cover all tokens of the batch when
        // keep_rows is set, otherwise only the output rows chosen in the last layer.
        res->t_h_nextn = inpL;
        dade_build_forward_expand(gf, inpL);
        // The selection skipped in the last layer is made up for here, so the norm and head still
        // run on output rows only while t_h_nextn keeps the full set.
        if (keep_rows) {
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

struct rodiv_model_step35::graph_mtp : llm_graph_context {
    explicit graph_mtp(const llm_graph_params & params) : llm_graph_context(params) {
        // The checks come before the layer is looked up, because the offset goes straight into the
        // index: 45 main layers and offset 0 pick layer 45, while an offset equal to n_layer_nextn
        // would reach past the last layer.
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn > 0 && "STEP35 MTP requires n_layer_nextn > 0");
        RODIV_GRAPH_CHECK(cparams.nextn_layer_offset >= 0 &&
                          cparams.nextn_layer_offset < (int) hparams.n_layer_nextn &&
                          "nextn_layer_offset out of range [0, n_layer_nextn)");
        const int           il    = int(hparams.n_layer()) + cparams.nextn_layer_offset;
        const rodiv_layer & layer = model.layers[size_t(il)];
        RODIV_GRAPH_CHECK(layer.nextn_eh_proj && "MTP block missing nextn.eh_proj");
        RODIV_GRAPH_CHECK(layer.nextn_enorm && "MTP block missing nextn.enorm");
        RODIV_GRAPH_CHECK(layer.nextn_hnorm && "MTP block missing nextn.hnorm");

        const rodiv_mtp_rows in = rodiv_mtp_input(*this, layer);
        dade_tensor * inp_pos   = build_inp_pos();
        auto *        inp_attn  = build_attn_inp_kv_iswa();

        // x is both the input of the attention norm and the residual added to the attention output
        // below, so it has to stay unnormed.
        dade_tensor * x = rodiv_mtp_project(*this, layer, in, LLM_NORM_RMS, il);
        dade_tensor * a = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(a, "mtp_attn_norm", il);
        a               = step35_attention(*this, layer, a, inp_pos, inp_attn, "mtp_", il);
        dade_tensor * r = dade_add(ctx0, a, x);
        cb(r, "mtp_attn_residual", il);
        dade_tensor * f = build_norm(r, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(f, "mtp_ffn_norm", il);
        f = step35_ffn(*this, layer, f, "mtp_", il);
        cb(f, "mtp_ffn_out", il);
        // y still has a row for each row of the input. The cut to the output rows is left to the
        // head call at the end, which gets the row ids.
        dade_tensor * y = dade_add(ctx0, f, r);
        cb(y, "mtp_post_ffn", il);

        // the next step's input: the output rows before the head norm
        dade_tensor * head_norm_w = rodiv_mtp_head_norm_w(*this, layer);
        RODIV_GRAPH_CHECK(head_norm_w && "STEP35 MTP: missing both nextn.shared_head_norm and output_norm");
        dade_tensor * head_s = nullptr;
        dade_tensor * head_w = rodiv_mtp_head_w(*this, layer, &head_s);
        RODIV_GRAPH_CHECK(head_w && "STEP35 MTP: missing LM head (nextn.shared_head_head or model.output)");
        rodiv_mtp_head_on_rows(*this, y, build_inp_out_ids(), head_norm_w, head_w, nullptr);
    }
};

// Graph type 3 builds the MTP layer and any other type the trunk. The constructor does all the
// building, so the object is complete on return; release() hands it to the caller, who then owns
// it.
llm_graph_context * rodiv_model_step35::build_arch_graph(const llm_graph_params & params) const {
    if (params.gtype == llm_graph_type(3)) {
        return std::make_unique<graph_mtp>(params).release();
    }
    return std::make_unique<graph>(params).release();
}
