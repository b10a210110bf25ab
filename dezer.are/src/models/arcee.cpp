// Arcee: the pre-norm RMS decoder with an up/down block of squared ReLU and
// optional rotation factors shared by every layer; the head is "output",
// else the token table. Its graph serves ChatGLM (whose up projection holds
// the gate and its input, a fused SwiGLU) and Apertus (per-head Q/K norms,
// xIELU); the head and rotation-factor tensors and the attention-input and
// last-layer row pieces here serve the other plain decoders.
#include "models/plain-decoders.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Supplies tensor-loading and graph-building pieces for plain RMS-norm decoders, along with a
// complete graph for those whose feed-forward block has an up and a down projection. Loading
// creates the head tensors, then each layer's weights and rotation factors. The graph walks the
// layers through norm, attention and feed-forward, with the residual carried in inpL. Optional
// tensors act as switches: a pointer left null at load turns its step off in the graph. The
// helpers hold no state of their own and work on the model, graph or Q/K/V set passed in.
void rodiv_plain_head(rodiv_model_base & m, bool tied) {
    const int64_t n_embd  = m.hparams.n_embd;
    const int64_t n_vocab = m.vocab.n_tokens();
    m.tok_embd    = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    m.output_norm = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // With tied set, a missing output matrix is allowed and leaves the pointer null, which leads
    // to the token table below; otherwise the matrix is required.
    m.output      = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab },
                                    tied ? m.TENSOR_NOT_REQUIRED : 0);
    if (!m.output) {
        m.output = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, m.TENSOR_DUPLICATED);
    }
}

void rodiv_plain_rope_factors(rodiv_model_base & m, int il, bool longrope_pair) {
    // One factor per rotated pair of elements: an n_rot of 128 needs 64.
    const int64_t half  = int64_t(m.hparams.n_rot) / 2;
    // The factors are optional in every layer. From layer 1 on they are also flagged as
    // duplicates, because the layers share one set and a repeat must not count as a new tensor.
    const int     flags = m.TENSOR_NOT_REQUIRED | (il != 0 ? m.TENSOR_DUPLICATED : 0);
    rodiv_layer & l     = m.layers[size_t(il)];
    // The long and short pair is taken only if the caller allows it and the file was trained with
    // longrope scaling; in all other cases the single frequency tensor is tried.
    if (longrope_pair && m.hparams.rope_scaling_type_train == RODIV_ROPE_SCALING_TYPE_LONGROPE) {
        l.rope_long  = m.create_tensor(m.tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il), { half }, flags);
        l.rope_short = m.create_tensor(m.tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il), { half }, flags);
    } else {
        l.rope_freqs = m.create_tensor(m.tn(LLM_TENSOR_ROPE_FREQS, "weight", il), { half }, flags);
    }
}

// Replaces q and k inside the caller's set with their rotated forms. Values carry content rather
// than position, so v is only named. Any Q/K norm must already have been applied.
void rodiv_plain_rope_qk(const llm_graph_context & g, llm_graph_qkv & qkv, dade_tensor * inp_pos, int il) {
    qkv.q = g.build_rope(qkv.q, inp_pos, il);
    qkv.k = g.build_rope(qkv.k, inp_pos, il);
    g.cb(qkv.q, "Qcur", il);
    g.cb(qkv.k, "Kcur", il);
    g.cb(qkv.v, "Vcur", il);
}

// Joins norm, projection and rotation in one call. It leaves no gap between projecting and
// rotating, so a layer with Q/K norms has to do these steps itself, as the graph below does.
llm_graph_qkv rodiv_plain_roped_qkv(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * inpL,
                                    dade_tensor * inp_pos, int64_t n_embd_head, int il) {
    dade_tensor * cur = g.build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, "attn_norm", il);
    llm_graph_qkv qkv = g.build_qkv(layer, cur, n_embd_head, g.hparams.n_head(uint32_t(il)),
                                    g.hparams.n_head_kv(uint32_t(il)), il);
    rodiv_plain_rope_qk(g, qkv, inp_pos, il);
    return qkv;
}

// Both tensors are references and get rebound to their shortened forms. They must shrink together,
// because the caller adds them next: for 8 tokens and out_ids = {7}, both keep only row 7. Call it
// after attention, which needs all rows. A null out_ids keeps everything.
void rodiv_plain_keep_out_rows(const llm_graph_context & g, int il, dade_tensor * out_ids, dade_tensor *& cur,
                               dade_tensor *& resid) {
    if (il == int(g.n_layer) - 1 && out_ids) {
        cur   = dade_get_rows(g.ctx0, cur, out_ids);
        resid = dade_get_rows(g.ctx0, resid, out_ids);
    }
}

llm_type rodiv_arcee_type(uint32_t n_layer) { return llm_type_by_name(n_layer == 36 ? "4B" : "?B"); }

void rodiv_model_arcee::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = rodiv_arcee_type(hparams.n_layer());
}

void rodiv_model_arcee::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;

    rodiv_plain_head(*this, true);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l    = layers[size_t(il)];
        const auto    u    = uint32_t(il);
        const int64_t n_ff = hp.n_ff(u);
        // Widened to 64 bits before the multiplication. The product may differ from n_embd, which
        // is why the output weight below maps n_q back to n_embd.
        const int64_t n_q  = int64_t(hp.n_embd_head_k) * hp.n_head(u);
        l.attn_norm        = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(u), hp.n_embd_v_gqa(u), 0);
        l.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        // Passing false limits this model to the single frequency tensor, even when its file
        // declares longrope scaling.
        rodiv_plain_rope_factors(*this, il, false);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
    }
}

namespace {

// One graph for several models: the xielu pointer, if set, picks the parametric activation and
// makes type irrelevant; otherwise type names the activation for build_ffn.
struct updown_graph : llm_graph_context {
    updown_graph(const llm_graph_params & params, llm_ffn_op_type type, const rodiv_model_apertus * xielu) :
        llm_graph_context(params) {
        // (each class checks its head sizes before it builds)
        const int64_t n_embd_head = hparams.n_embd_head_v;

        dade_tensor * inpL     = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos  = build_inp_pos();
        auto *        inp_attn = build_attn_inp_kv();
        dade_tensor * out_ids  = build_inp_out_ids();
        // A zero f_attention_scale means none was given, and the usual 1/sqrt(head size) applies,
        // such as 0.125 for heads of 64.
        const float   kq_scale =
            hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            // Models that load no Q/K norms leave this pointer null and go straight to rotation.
            // The query norm stands for both, so a loader must create the pair together.
            if (layer.attn_q_norm) {
                // per head, without the biases a file may hold
                qkv.q = build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
                qkv.k = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
                cb(qkv.q, "Qcur_normed", il);
                cb(qkv.k, "Kcur_normed", il);
            }
            rodiv_plain_rope_qk(*this, qkv, inp_pos, il);
            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr,
                             nullptr, kq_scale, il);
            cb(cur, "attn_out", il);
            // This rebinds inpL itself on the last layer, so the residual sum and everything after
            // it work on the output rows only.
            rodiv_plain_keep_out_rows(*this, il, out_ids, cur, inpL);
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // The block is spelled out by hand because the activation takes four numbers of this
            // layer, indexed by il, for which the build_ffn call below has no arguments.
            if (xielu) {
                const size_t u = size_t(il);
                cur            = build_lora_mm(layer.ffn_up, cur);
                cb(cur, "ffn_up", il);
                cur = dade_xielu(ctx0, cur, xielu->xielu_alpha_n[u], xielu->xielu_alpha_p[u], xielu->xielu_beta[u],
                                 xielu->xielu_eps[u]);
                cb(cur, "ffn_xielu", il);
                cur = build_lora_mm(layer.ffn_down, cur);
            } else {
                // No gate is passed, so the steps run in sequence: up, activation, down. With
                // squared ReLU an activation input of 3 becomes 9 and -2 becomes 0.
                cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, layer.ffn_down,
                                nullptr, nullptr, nullptr, type, LLM_FFN_SEQ, il);
            }
            cb(cur, "ffn_out", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        build_rms_head(inpL);
    }
};

}  // namespace

// The returned graph belongs to the caller. The xielu model is read only while the constructor
// runs and is not kept by the graph.
llm_graph_context * rodiv_new_updown_graph(const llm_graph_params & params, llm_ffn_op_type type,
                                           const rodiv_model_apertus * xielu) {
    return std::make_unique<updown_graph>(params, type, xielu).release();
}

llm_graph_context * rodiv_model_arcee::build_arch_graph(const llm_graph_params & params) const {
    const int64_t n_embd_head = hparams.n_embd_head_v;
    // The graph uses the value head size for keys and queries too, so the sizes must agree before
    // it is built; the next check also demands that the rotation covers the whole head.
    RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
    RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));
    return rodiv_new_updown_graph(params, LLM_FFN_RELU_SQR, nullptr);
}
