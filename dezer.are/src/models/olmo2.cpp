// OLMo 2: no norm before attention or before the feed-forward block; the
// attention output and the feed-forward output are each RMS-normalised
// inside the residual branch. Q and K are normalised as whole rows over all
// heads. With a window in the file, layers il mod period < period - 1 attend
// within it over the full/sliding-window cache pair; those layers rotate
// without context-extension scaling, and every layer at the context's base.
#include "models/olmo.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Reads the OLMo 2 keys, creates the tensors and builds the compute graph, with one switch running
// through all three. The swa_type set from the file's window selects between two instantiations of
// a single graph template, one on the cache pair and one on a single cache. Keys have to be read
// before tensors, since each shape comes from hparams. For every layer the graph takes Q, K and V
// from the shared whole-row helper, and get_rope_params supplies the rotation values that differ
// between window and full layers.
void rodiv_model_olmo2::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    uint32_t n_swa = 0;
    // A missing key and a stored window of 0 both land in the else branch, so n_swa is set only
    // together with the standard window type.
    if (ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false) && n_swa > 0) {
        hp.n_swa    = n_swa;
        hp.swa_type = RODIV_SWA_TYPE_STANDARD;
        // With a period of 4, layers 0, 1 and 2 attend within the window, layer 3 sees the full
        // context, and layer 4 starts the pattern again.
        load_swa_pattern(ml, 4, false);
        hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
        hp.rope_freq_scale_train_swa = 1.0f;
        // The copy above has to come first: this read is optional, and without the key the window
        // layers keep the training base of the full layers.
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    } else {
        hp.swa_type = RODIV_SWA_TYPE_NONE;
    }
    type = rodiv_model_olmo_type(arch, hp.n_layer());
}

void rodiv_model_olmo2::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l    = layers[il];
        const int64_t n_ff = hp.n_ff(il);
        // V's row width is passed for K as well, which holds because the graph insists that K and
        // V heads have the same size.
        create_tensor_qkv(l, int(il), n_embd, n_embd, hp.n_embd_v_gqa(il), hp.n_embd_v_gqa(il), 0);
        l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { n_embd }, 0);
        // One weight per entry of the whole K row, which is shorter than Q's when heads share K
        // and V: 4096 / 32 heads * 8 K/V heads gives 1024.
        l.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il),
                                      { n_embd / hp.n_head(il) * hp.n_head_kv(il) }, 0);
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate       = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up         = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_post_norm  = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", il), { n_embd }, 0);
    }
}

rodiv_rope_params rodiv_model_olmo2::get_rope_params(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = rodiv_model::get_rope_params(cparams, il);
    // the window layers' own base in the file is not the one they were trained at
    p.freq_base = cparams.rope_freq_base;
    if (hparams.is_swa(uint32_t(il))) {
        // These three are the neutral values, and they must be set after the base call, which
        // fills p for the layer from the context.
        p.freq_scale  = 1.0f;
        p.ext_factor  = 0.0f;
        p.attn_factor = 1.0f;
    }
    return p;
}

template <bool iswa> struct rodiv_model_olmo2::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        // A single head size feeds the scale below, and its equality with n_rot means that a head
        // is rotated over its full width.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));

        dade_tensor * inpL     = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos  = build_inp_pos();
        // The two cache inputs need not share a type, so the choice is made at compile time; an
        // ordinary if would give the lambda two return types to reconcile.
        auto *        inp_attn = [&] {
            if constexpr (iswa) {
                return build_attn_inp_kv_iswa();
            } else {
                return build_attn_inp_kv();
            }
        }();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // Scales the Q·K products by the root of the head size: 64 gives 0.125.
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];

            llm_graph_qkv qkv = rodiv_olmo_qkv_whole_row_norm(*this, layer, inpL, inp_pos, il);
            dade_tensor * cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr,
                                           nullptr, nullptr, kq_scale, il);

            // Attention has to run over all tokens, but after the last layer only the requested
            // rows matter. Both operands of the coming addition are cut alike; with 512 tokens and
            // one output, the feed-forward block then handles one row instead of 512.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }

            // The norm touches only the branch, so inpL is added back unnormalised.
            cur = build_norm(cur, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_ffn(ffn_inp, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr,
                            layer.ffn_down, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = build_norm(cur, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "ffn_post_norm", -1);

            cur = dade_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            // The control vector goes in after the residual sum, so the next layer's input already
            // carries it.
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is the row after the final norm and before the head.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_olmo2::build_arch_graph(const llm_graph_params & params) const {
    if (hparams.swa_type == RODIV_SWA_TYPE_STANDARD) {
        // release() gives up the smart pointer's ownership, so the caller receives a raw pointer
        // it must own.
        return std::make_unique<graph<true>>(params).release();
    }
    return std::make_unique<graph<false>>(params).release();
}
