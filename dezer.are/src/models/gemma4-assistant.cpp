// The Gemma 4 assistant: a draft model that writes no keys or values of its
// own. Its rows start from the target's token row (scaled by the square
// root of the target's width T) joined with the state row the step follows,
// projected down to the assistant's width; each layer attends with Q alone
// over the target cache the shared memory maps to it; the final norm's row
// gives the logits through the tied head and, projected back to T, the
// state row of the next step ("h_nextn").
#include "models/gemma.h"

#include "models/gemma-graph.h"
#include "rodiv-graph-attn.h"
#include "rodiv.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// The output width stands for T and sets the width both of the rows fed in and of the state rows
// given back, so one step's state can be the next step's input without a resize. The
// sliding-window rope base is optional here; the other window settings and the norm epsilon are
// read without that allowance.
void rodiv_model_gemma4_assistant::load_arch_hparams(rodiv_model_loader & ml) {
    auto & hp          = hparams;
    hp.n_embd_inp      = hp.n_embd_out_v();
    hp.n_embd_h_nextn  = hp.n_embd_inp;
    hp.has_state_inp   = true;
    hp.swa_type        = RODIV_SWA_TYPE_STANDARD;
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers);
    // Q is RMS-normed per head before the dot product, so the scores carry no further factor for
    // the head size.
    hp.f_attention_scale = 1.0f;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_SWA, hp.n_embd_head_k_swa);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_SWA, hp.n_embd_head_v_swa);
    hp.n_rot     = hp.n_embd_head_k;
    // Whole heads are rotated, at one size for full layers and another for window layers. This
    // copy has to follow the read of the window key length above.
    hp.n_rot_swa = hp.n_embd_head_k_swa;
    type         = 0;
}

// Checks the widths before the first tensor is made. Layers get a Q projection and an output
// projection but none for K or V, which is why the graph can pass null for both.
void rodiv_model_gemma4_assistant::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    const auto & hp = hparams;
    if (hp.n_embd_head_k != hp.n_embd_head_v) {
        throw std::runtime_error("Gemma 4 assistant requires n_embd_head_k == n_embd_head_v");
    }
    if (hp.n_embd_head_k_swa != hp.n_embd_head_v_swa) {
        throw std::runtime_error("Gemma 4 assistant requires n_embd_head_k_swa == n_embd_head_v_swa");
    }
    // A T equal to the draft width is taken as a sign that the file does not carry the target's
    // width, so a draft as wide as its target is refused too.
    if (hp.n_embd_out_v() == hp.n_embd) {
        throw std::runtime_error("Gemma 4 assistant requires embedding_length_out to carry the target hidden size");
    }
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t T       = hp.n_embd_inp;

    tok_embd        = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    // The head reads the token table a second time under the same name; the flag marks it as a
    // repeat of a tensor already made.
    output          = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    output_norm     = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // The first dimension is the input width. With T = 1024 and n_embd = 256, post_projection
    // turns 256 values into 1024, and pre_projection turns the 2048 joined values into 256.
    post_projection = create_tensor(tn(LLM_TENSOR_NEXTN_POST_PROJECTION, "weight"), { n_embd, T }, 0);
    pre_projection  = create_tensor(tn(LLM_TENSOR_NEXTN_PRE_PROJECTION, "weight", 0), { 2 * T, n_embd }, 0);

    // One slot per layer of the whole count, null until filled. The loops here and in the graph
    // both stop at n_layer_nextn, so the slots the graph reads have been filled.
    layer_output_scale.assign(hp.n_layer_all, nullptr);
    dade_tensor * rope_freqs = nullptr;
    for (int il = 0; il < int(hp.n_layer_nextn); ++il) {
        rodiv_layer &  l  = layers[size_t(il)];
        const uint32_t u  = uint32_t(il);
        // The head size depends on the kind of layer, so nq may differ from one layer to the next
        // and need not equal n_embd.
        const int64_t  H  = hp.n_embd_head_k_l(u);
        const int64_t  nq = int64_t(hp.n_head(u)) * H;
        const int64_t  nf = hp.n_ff(u);
        l.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.wq             = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", il), { n_embd, nq }, 0);
        l.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { nq, n_embd }, 0);
        l.attn_q_norm    = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { H }, 0);
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, 0);
        layer_output_scale[size_t(il)] =
            create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", il), { 1 }, 0);
        // Full layers share one frequency table: the first one met creates it and later ones ask
        // for a duplicate. It has one entry per rotated pair, so H = 512 gives 256 entries. Window
        // layers leave the pointer as it was.
        if (!hp.is_swa(u)) {
            rope_freqs   = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", il), { H / 2 },
                                         rope_freqs ? TENSOR_DUPLICATED : 0);
            l.rope_freqs = rope_freqs;
        }
        l.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate      = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, nf }, 0);
        l.ffn_up        = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, nf }, 0);
        l.ffn_down      = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { nf, n_embd }, 0);
        l.ffn_post_norm = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", il), { n_embd }, 0);
    }
}

struct rodiv_model_gemma4_assistant::graph : rodiv_gemma_graph {
    // The constructor builds the whole graph: inputs, joined row, draft layers, then the two
    // results. The cast gives access to the projections and scales that the base model type does
    // not hold.
    explicit graph(const llm_graph_params & params) : rodiv_gemma_graph(params) {
        const auto &  m = static_cast<const rodiv_model_gemma4_assistant &>(model);
        const int64_t T = hparams.n_embd_inp;

        auto inp    = std::make_unique<llm_graph_input_embd_h>(T, T);
        inp->tokens = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, n_tokens);
        inp->embd   = dade_new_tensor_2d(ctx0, DADE_TYPE_F32, T, n_tokens);
        dade_set_input(inp->tokens);
        dade_set_input(inp->embd);
        dade_set_name(inp->tokens, "inp_tokens");
        dade_set_name(inp->embd, "inp_embd");
        // Both inputs enter the graph here because just one of them is used below, depending on
        // whether the micro-batch has tokens; the other would otherwise belong to no graph.
        dade_build_forward_expand(gf, inp->tokens);
        dade_build_forward_expand(gf, inp->embd);
        res->t_tokens    = inp->tokens;
        dade_tensor * hs = build_inp_embd_state(inp.get(), T);
        // Without state_rows the state tensor is itself the input to fill, so the input object has
        // to remember it.
        if (!inp->state_rows) {
            inp->h = hs;
        }
        cb(hs, "inp_h", -1);
        // Taken before the move below, after which inp is empty.
        dade_tensor * given = inp->embd;
        add_input(std::move(inp));

        // The token table comes from the other context's model, so a draft graph cannot be built
        // without one.
        RODIV_GRAPH_CHECK(cparams.ctx_other != nullptr);
        const rodiv_model * target = rodiv_get_model(cparams.ctx_other);
        // The target's table is used, not the draft's own, because the joined row needs token rows
        // of width T. Rows given as embeddings take the same place and get the same scale, for
        // example 32 for T = 1024.
        dade_tensor *       e      = ubatch.token ? dade_get_rows(ctx0, target->tok_embd, res->t_tokens) : given;
        e                          = dade_scale(ctx0, e, sqrtf(float(T)));
        cb(e, "inp_embd_target", -1);
        // Joined along the row, token half first. pre_projection has learned weights for that
        // order, so swapping the halves would keep the shape but change the result.
        dade_tensor * x = dade_concat(ctx0, e, hs, 0);
        cb(x, "inp_xh", -1);
        dade_tensor * cur = dade_mul_mat(ctx0, m.pre_projection, x);
        cb(cur, "pre_proj", -1);

        auto *        inp_attn    = build_attn_inp_kv_iswa();
        dade_tensor * inp_pos     = build_inp_pos();
        dade_tensor * inp_out_ids = build_inp_out_ids();

        const int n_draft = int(hparams.n_layer_nextn);
        for (int il = 0; il < n_draft; ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            const uint32_t      u     = uint32_t(il);
            const int64_t       H     = hparams.n_embd_head_k_l(u);

            dade_tensor * a = build_norm(cur, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(a, "attn_norm", il);
            dade_tensor * Q = build_lora_mm(layer.wq, a);
            Q               = dade_reshape_3d(ctx0, Q, H, hparams.n_head(u), n_tokens);
            Q               = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(Q, "Qcur_normed", il);
            Q = build_rope(Q, inp_pos, il);
            cb(Q, "Qcur_pos", il);
            // The null K and V make this layer a pure reader of the cache; just Q and the output
            // projection belong to the draft.
            a = build_attn(inp_attn, layer.wo, nullptr, nullptr, Q, nullptr, nullptr, nullptr, nullptr, nullptr,
                           hparams.f_attention_scale, il);
            // After the last attention the remaining work is row by row, so rows without an output
            // can go. The residual is cut with the same ids, or the sum below would not line up: 8
            // rows with one output leave 1 row in both.
            if (il == n_draft - 1) {
                a   = dade_get_rows(ctx0, a, inp_out_ids);
                cur = dade_get_rows(ctx0, cur, inp_out_ids);
            }
            a = build_norm(a, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(a, "attn_post_norm", il);
            dade_tensor * attn_out = dade_add(ctx0, a, cur);
            cb(attn_out, "attn_out", il);
            dade_tensor * f = build_norm(attn_out, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(f, "ffn_norm", il);
            f = build_ffn(f, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down, nullptr,
                          nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
            cb(f, "ffn_out", il);
            f = build_norm(f, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, -1);
            cb(f, "ffn_post_norm", -1);
            // The learned single value scales the whole sum, residual included, not just the
            // feed-forward part.
            cur = dade_mul(ctx0, dade_add(ctx0, f, attn_out), m.layer_output_scale[size_t(il)]);
            cb(cur, "out_scaled", il);
        }
        // With no layers the cut inside the loop did not happen, so it is made here.
        if (n_draft == 0) {
            cur = dade_get_rows(ctx0, cur, inp_out_ids);
        }

        dade_tensor * n = build_norm(cur, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(n, "result_norm", -1);
        dade_tensor * logits = build_lora_mm(model.output, n);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        // The state row is projected from the normed row, the same one the head reads, and not
        // from the raw layer output.
        dade_tensor * h = dade_mul_mat(ctx0, m.post_projection, n);
        cb(h, "h_nextn", -1);
        res->t_h_nextn = h;
        // The logits do not depend on h, so h needs its own entry into the graph.
        dade_build_forward_expand(gf, h);
        dade_build_forward_expand(gf, logits);
    }
};

// The caller takes ownership of the released pointer.
llm_graph_context * rodiv_model_gemma4_assistant::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
