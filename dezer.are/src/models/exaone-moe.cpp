// EXAONE-MoE: pre-normed layers with per-head Q/K norms over the cache
// pair, three window layers of every four by default (only they rotate, at
// the context's base), dense lead layers, then routed experts plus an
// always-on shared expert whose width falls back to the experts' when the
// file gives none. NextN layers are registered as unused tensors and never
// read. The expert counts are checked before any shape is made of them.
#include "models/exaone.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// Loads and runs a mixture-of-experts decoder whose attention mixes window and full layers. The
// hyperparameters come first, since they decide the tensor shapes and which layers get experts.
// The tensor loader then marks an expert layer by setting ffn_gate_inp, and the graph branches on
// that pointer alone, so the dense-lead rule is applied in one place. Each layer adds its
// attention output and then its feed-forward output to the residual stream; the last one keeps
// just the requested rows before the head turns them into logits.
void rodiv_model_exaone_moe::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    hp.swa_type        = RODIV_SWA_TYPE_STANDARD;
    hp.n_swa           = 128;
    load_swa_pattern(ml, 4, false);
    // Takes its values from swa_layers, so the pattern has to be loaded first; the other way round
    // the rotated layers would not match the window layers.
    hp.rope_layers               = hp.swa_layers;
    // The window base and scale start from the ordinary training values, so a file without the
    // optional window base key still leaves both defined.
    hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    // Read without the false that marks the optional keys, so the file's own window size takes the
    // place of the 128 set above.
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared, false);
    // The count is n_layer_all rather than n_layer(), so the NextN layers are covered too.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    type = rodiv_model_exaone_type(arch, hp.n_layer());
}

// Replaces the base and scale that the per-layer lookup gives, so the window pair set at load does
// not decide the rotation returned here.
rodiv_rope_params rodiv_model_exaone_moe::get_rope_params(const rodiv_cparams & cparams, int il) const {
    return rodiv_rope_at_context_base(*this, cparams, il);
}

void rodiv_model_exaone_moe::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hd      = hp.n_embd_head_k;
    // Heads times head size need not equal n_embd, because wo maps n_q back to n_embd. The head
    // counts of layer 0 stand for all layers, here and in the graph.
    const int64_t n_q     = hd * hp.n_head(0);
    const int64_t n_kv    = hd * hp.n_head_kv(0);
    const int64_t n_ff    = hp.n_ff(0);
    const int     opt     = TENSOR_NOT_REQUIRED;

    rodiv_exaone_head(*this);
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        rodiv_layer & l     = layers[il];
        const int     i     = int(il);
        const bool    nextn = il >= hp.n_layer();
        // With 48 run layers and n_layer_all at 49, index 48 is a NextN layer: it gets both flags,
        // and a file that lacks its tensors still loads. Run layers get 0, which makes the same
        // tensors mandatory.
        const int     f     = nextn ? TENSOR_SKIP | opt : 0;
        create_tensor_qkv(l, i, n_embd, n_q, n_kv, n_kv, f);
        l.wo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, f);
        // One factor per rotated pair, so an n_rot of 128 gives 64 entries. Layers after the first
        // ask for the table as a duplicate, since it is shared.
        l.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", i), { int64_t(hp.n_rot) / 2 },
                                     opt | (il != 0 ? TENSOR_DUPLICATED : 0) | f);
        l.attn_norm   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, f);
        // The weight has hd entries, not n_q: the norm runs after the split into heads, and the
        // same values serve each head.
        l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { hd }, f);
        l.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { hd }, f);
        l.ffn_norm    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, f);
        // With a dense lead of 1, 48 run layers and one NextN layer, index 0 is dense, 1 to 47 get
        // experts, and 48 goes to the else branch, where f carries the skip flag.
        if (!nextn && il >= hp.n_layer_dense_lead) {
            const int64_t n_expert = hp.n_expert;
            // A zero would give the expert tensors an empty dimension, so loading stops before any
            // is created. The test sits inside the expert branch, so a file whose layers are all
            // dense is not refused by it.
            if (n_expert == 0) {
                throw std::runtime_error("n_expert must be > 0");
            }
            if (hp.n_expert_used(0) == 0) {
                throw std::runtime_error("n_expert_used must be > 0");
            }
            const int64_t n_ff_exp = hp.n_ff_exp(0);
            // A file width of 0 with experts 2048 wide gives a shared expert of 2048; a file width
            // of 4096 is taken as it is.
            const int64_t n_sh     = hp.n_ff_shexp != 0 ? int64_t(hp.n_ff_shexp) : n_ff_exp;
            l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert }, 0);
            // Optional: when the file has no such bias the pointer is null and goes to
            // build_moe_ffn like that.
            l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { n_expert }, opt);
            l.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff_exp, n_expert }, 0);
            l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff_exp, n_embd, n_expert }, 0);
            l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff_exp, n_expert }, 0);
            l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, n_sh }, 0);
            l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, n_sh }, 0);
            l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { n_sh, n_embd }, 0);
        } else {
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, f);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, f);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, f);
        }
        if (nextn) {
            l.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", i), { 2 * n_embd, n_embd }, f);
            l.nextn_enorm   = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", i), { n_embd }, f);
            l.nextn_hnorm   = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", i), { n_embd }, f);
            l.nextn_shared_head_norm =
                create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", i), { n_embd }, f);
            l.nextn_embed_tokens = create_tensor(tn(LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", i), { n_embd, n_vocab }, f);
            l.nextn_shared_head_head =
                create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", i), { n_embd, n_vocab }, f);
        }
    }
}

struct rodiv_model_exaone_moe::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_k;  // (checked at load)
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        // One input object stands for both caches; il goes to build_attn with it, as the layers
        // differ in kind.
        auto *        inp_attn    = build_attn_inp_kv_iswa();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       cur   = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), il);
            // Q and K are normed before they are rotated. A plain rotation keeps a vector's
            // length, so the scale set by the norm carries over into the dot products.
            qkv.q             = build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(qkv.q, "Qcur_normed", il);
            qkv.k = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(qkv.k, "Kcur_normed", il);
            // Called for each layer without a test; which layers rotate rests on the rope_layers
            // set at load, not on a branch here.
            qkv.q = build_rope(qkv.q, inp_pos, il);
            qkv.k = build_rope(qkv.k, inp_pos, il);
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);
            cb(cur, "attn_out", il);
            // Attention needed all rows, but the later steps work row by row, so the last layer
            // drops the rows nobody asked for. Both operands of the coming add must be cut alike.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // Set only where the loader took the expert branch, so dense lead layers fall through
            // to the plain block.
            if (layer.ffn_gate_inp) {
                dade_tensor * moe = build_moe_ffn(
                    cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                    layer.ffn_exp_probs_b, n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU,
                    hparams.expert_weights_norm, hparams.expert_weights_scale,
                    rodiv_expert_gating_func_type(hparams.expert_gating_func), il);
                cb(moe, "ffn_moe_out", il);
                // The shared expert reads the same normed input as the routed ones, and its output
                // is added without a routing weight.
                dade_tensor * sh = build_ffn(cur, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr,
                                             nullptr, layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU,
                                             LLM_FFN_PAR, il);
                cb(sh, "ffn_shexp", il);
                cur = dade_add(ctx0, moe, sh);
            } else {
                cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                                nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            }
            cb(cur, "ffn_out", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            // Applied after the residual add, so the control vector shifts what the next layer
            // reads.
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // Taken before the head, so embeddings are the normed hidden rows and not logits.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_exaone_moe::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
