// Ridi Zuzevor, and the graph parts Zero Ridid shares with it. A layer: RMS
// norm, Q/K/V and the gate's projection of the normed row, Q and K RMS-normed
// per head and rotated (on full-attention layers the rotation turns nothing),
// attention over the window or the full cache, times the gate's sigmoid, the
// output projection, a weightless RMS norm times the post-attention weight,
// added back; then the SwiGLU block, normed likewise and added back. The
// token rows are RMS-normed without a weight first; the logits are multiplied
// by the logit scale and soft-capped when the file sets a cap.
#include "models/muse.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// the epsilon of the weightless norms after each sub-block
static constexpr float k_glimmer_post_eps = 1e-8f;

// The architecture is looked at before the count, so a 52-layer model of the other class gets "?B"
// and not "30B".
llm_type rodiv_model_muse_type(llm_arch arch, uint32_t n_layer) {
    if (arch == LLM_ARCH_MUSE_GLIMMER) {
        return llm_type_by_name(n_layer == 52 ? "30B" : "?B");
    }
    return llm_type_by_name(n_layer == 62 ? "816B.A42B" : "?B");
}

// Relies on the layer count and the main rotation base already being in hparams, as both are read
// here and neither is loaded here.
void rodiv_model_muse_glimmer::load_arch_hparams(rodiv_model_loader & ml) {
    auto & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    // Cleared before the optional read, so a file that names no cap ends with 0, the value the
    // head takes as no cap.
    hp.f_final_logit_softcapping = 0.0f;
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    ml.get_key(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
    // The window layers start from the main rotation base and the file may then replace it. The
    // assignment has to come before the read, or it would overwrite the file's own value.
    hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    // Has to run before swa_layers is copied to rope_layers below, or the rotation would follow a
    // pattern that is not yet loaded.
    load_swa_pattern(ml, 4, false);
    hp.swa_type    = RODIV_SWA_TYPE_STANDARD;
    hp.rope_layers = hp.swa_layers;  // only the window layers rotate
    type           = rodiv_model_muse_type(arch, hp.n_layer());
}

void rodiv_muse_create_shared(rodiv_model_base & m) {
    // Both graphs built on these tensors loop over every layer and end in the head, so neither can
    // run a part of the model.
    m.require_whole_stage();
    const auto & hp = m.hparams;
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = m.vocab.n_tokens();
    const int64_t hd      = hp.n_embd_head_k;
    // The joined width of the query heads, which need not equal n_embd: 48 heads of 128 give 6144
    // whatever the row width, and the output projection maps that back to n_embd. It is taken from
    // layer 0 and used for all layers, while the graph asks for each layer's own head count, so
    // every layer must have layer 0's count.
    const int64_t n_q     = hd * hp.n_head(0);

    m.tok_embd    = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    m.output_norm = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    m.output      = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l = m.layers[il];
        l.attn_norm     = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        m.create_tensor_qkv(l, int(il), n_embd, n_q, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), 0);
        l.wo            = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        // One head wide, so the same weights serve every head of the layer.
        l.attn_q_norm   = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { hd }, 0);
        l.attn_k_norm   = m.create_tensor(m.tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { hd }, 0);
        // As wide as the joined attention output and not n_embd, because the gate multiplies that
        // output channel by channel before it is projected.
        l.attn_gate     = m.create_tensor(m.tn(LLM_TENSOR_ATTN_GATE, "weight", il), { n_embd, n_q }, 0);
        l.ffn_norm      = m.create_tensor(m.tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_post_norm = m.create_tensor(m.tn(LLM_TENSOR_POST_FFW_NORM, "weight", il), { n_embd }, 0);
    }
}

void rodiv_model_muse_glimmer::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    // Comes first because it also makes the whole-stage and head-size checks; the loop below adds
    // only what this class has beyond the shared set.
    rodiv_muse_create_shared(*this);
    const int64_t n_embd = hparams.n_embd;
    // Layer 0's width is used for the feed-forward tensors of every layer.
    const int64_t n_ff   = hparams.n_ff(0);
    for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
        rodiv_layer & l  = layers[il];
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate       = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up         = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    }
}

// As the base constructor this runs before the body of a derived graph, so the layer loops there
// can count on the row, inputs and scale set here.
rodiv_muse_graph::rodiv_muse_graph(const llm_graph_params & params) : llm_graph_context(params) {
    const int64_t n_embd_head = hparams.n_embd_head_v;
    RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
    kq_scale = 1.0f / sqrtf(float(n_embd_head));
    // Each token row is divided by its root mean square, so embeddings of any length enter at the
    // same scale. A row (3, 4) has a mean square of 12.5 and a root of about 3.54, and becomes
    // about (0.85, 1.13).
    inpL     = dade_rms_norm(ctx0, build_inp_embd(model.tok_embd, 1.0f), norm_rms_eps);
    cb(inpL, "embd_norm", -1);
    inp_pos  = build_inp_pos();
    inp_attn = build_attn_inp_kv_iswa();
    out_ids  = build_inp_out_ids();
}

// Takes its epsilon as an argument, which build_norm does not, so the post norms can use a value
// different from that of the other norms.
dade_tensor * rodiv_muse_graph::plain_rms(dade_tensor * x, float eps, dade_tensor * w) const {
    x = dade_rms_norm(ctx0, x, eps);
    return w ? dade_mul(ctx0, x, w) : x;
}

// Reads inpL but does not move it: the caller adds the residual and must store the layer's result
// in inpL before it asks for the next layer. The result is n_embd wide and still has a row for
// every token.
dade_tensor * rodiv_muse_graph::gated_attention(const rodiv_layer & layer, int il, bool head_norm) const {
    res->t_layer_inp[size_t(il)] = inpL;
    dade_tensor * cur            = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "attn_norm", il);
    const int64_t hd     = hparams.n_embd_head_k;
    const int64_t n_head = hparams.n_head(uint32_t(il));
    llm_graph_qkv qkv    = build_qkv(layer, cur, hd, n_head, hparams.n_head_kv(uint32_t(il)), il);
    // Projected from the normed input row and not from the attention's result, so the gate depends
    // on the token's own row alone.
    dade_tensor * gate   = build_lora_mm(layer.attn_gate, cur);
    cb(gate, "attn_gate_proj", il);
    // Q and K are normed before they are rotated. The norm weights differ per channel, and applied
    // after the rotation they would stretch the turned pairs unevenly and spoil the relation
    // between angle and position.
    dade_tensor * Q = build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
    dade_tensor * K = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
    cb(Q, "Qcur_normed", il);
    cb(K, "Kcur_normed", il);
    // Called for every layer; il is what lets the layer's rotation setting take effect, so no
    // branch is needed here.
    Q = build_rope(Q, inp_pos, il);
    K = build_rope(K, inp_pos, il);
    cb(Q, "Qcur_rope", il);
    cb(K, "Kcur_rope", il);
    // No output projection is given, so the joined heads come back n_q wide, the width the gate
    // has. The projection follows further down, after the gate.
    dade_tensor * a = build_attn(inp_attn, nullptr, nullptr, nullptr, Q, K, qkv.v, nullptr, nullptr, nullptr, kq_scale,
                                 il);
    cb(a, "attn_out", il);
    if (head_norm) {
        // Splits the joined row into heads so that each is normed alone, then joins them again.
        // With 48 heads of 128 and 10 tokens, a goes from [6144, 10] to [128, 48, 10] and back.
        // The token count therefore sits in ne[1] before the first reshape and in ne[2] after it.
        // The reshape needs contiguous data, hence the dade_cont.
        a = dade_reshape_3d(ctx0, dade_cont(ctx0, a), hd, n_head, a->ne[1]);
        a = dade_reshape_2d(ctx0, dade_rms_norm(ctx0, a, norm_rms_eps), hd * n_head, a->ne[2]);
        cb(a, "attn_o_norm", il);
    }
    // Turns the gate's projection into factors between 0 and 1: a value of 0 halves its channel, a
    // large negative one all but shuts it.
    gate = dade_sigmoid(ctx0, gate);
    cb(gate, "attn_gate_sig", il);
    a = dade_mul(ctx0, a, gate);
    cb(a, "attn_gated", il);
    a = build_lora_mm(layer.wo, a, layer.wo_s);
    cb(a, "attn_o_proj", il);
    return a;
}

// Expects x already cut to the output rows, which the layer loops do in their last layer.
void rodiv_muse_graph::build_head(dade_tensor * x) const {
    dade_tensor * cur = build_norm(x, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    // The scale comes before the cap, so the cap bounds the scaled logits. In the other order the
    // final range would be the cap times the scale.
    cur         = dade_scale(ctx0, build_lora_mm(model.output, cur, model.output_s), hparams.f_logit_scale);
    cur         = build_softcap(cur, hparams.f_final_logit_softcapping);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
    dade_build_forward_expand(gf, cur);
}

struct rodiv_model_muse_glimmer::graph : rodiv_muse_graph {
    explicit graph(const llm_graph_params & params) : rodiv_muse_graph(params) {
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            // The heads are not normed one by one here (head_norm is false); instead the projected
            // result is normed as a whole and weighted per channel.
            dade_tensor *       post  = plain_rms(gated_attention(layer, il, false), k_glimmer_post_eps,
                                                  layer.attn_post_norm);
            cb(post, "attn_post_norm", il);

            // The rows without an output are dropped after the last attention, which still needs
            // them as keys and values. post and inpL are cut alike because they are added next.
            if (il == int(n_layer) - 1) {
                post = dade_get_rows(ctx0, post, out_ids);
                inpL = dade_get_rows(ctx0, inpL, out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, post, inpL);
            cb(ffn_inp, "ffn_inp", il);

            dade_tensor * cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                            nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            // Norms the branch alone, before the addition, so the residual row passes through
            // unnormed.
            cur = plain_rms(cur, k_glimmer_post_eps, layer.ffn_post_norm);
            cb(cur, "ffn_post_norm", il);
            // The sum goes through build_cvec before it becomes inpL, so the next layer, or the
            // head, reads the adjusted row.
            cur = build_cvec(dade_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        build_head(inpL);
    }
};

llm_graph_context * rodiv_model_muse_glimmer::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
