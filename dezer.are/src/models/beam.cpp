// Beam's hyper-parameters with their five refusals, its tensors and graph.
// The residual weights come from the count of contributions so far (the
// embedding the first, each sub-layer one more), computed in double and
// applied as f32 scales.
#include "models/beam.h"

#include "rodiv-graph-context.h"
#include "rodiv-graph.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Reads Beam's settings, creates the tensors they call for and builds the inference graph from
// both, so the two loaders have to run before a graph is built. The window pattern decides, layer
// by layer, whether the graph rotates queries and keys or scales the queries by position. The
// dense lead count is tested twice, once to choose which feed-forward tensors exist and once to
// choose which form the graph builds, and the two tests must agree or the graph would reach for
// tensors that were not created. Inside the graph one running stream passes through the layers,
// and a counter tracks how many contributions it holds.
void rodiv_model_beam::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    // The key is optional, and a value still at 0 after the read is turned into the sigmoid. The
    // graph later casts this number straight to the gating enum, so it needs a real choice here.
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
    if (hp.expert_gating_func == 0) {
        hp.expert_gating_func = RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID;
    }
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm);
    // Zero means no cap: the graph tests for it before dividing by the cap. The default has to be
    // set ahead of the optional read, which would otherwise be overwritten.
    hp.f_final_logit_softcapping = 0.0f;
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    std::vector<int32_t> pattern;
    ml.get_arr(LLM_KV(arch)(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN), pattern, false);
    // Window layers start from the general rotation base and scale. Only the base can then be
    // replaced by a key of its own, so these copies must come before that read.
    hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    // Defaults for files that give no temperature keys. With scale 0.1 and length 2048, position
    // 2047 gets (1 + 2048 / 2048)^0.1, about 1.072, while position 0 stays within 0.0001 of 1.
    hp.f_attn_temp_scale  = 0.1f;
    hp.n_attn_temp_length = 2048;
    ml.get_key(LLM_KV_ATTENTION_TEMPERATURE_SCALE, hp.f_attn_temp_scale, false);
    ml.get_key(LLM_KV_ATTENTION_TEMPERATURE_LENGTH, hp.n_attn_temp_length, false);
    // The offset and the window type are fixed here and not read from the file.
    hp.f_attn_temp_offset = 1.0f;
    hp.swa_type           = RODIV_SWA_TYPE_STANDARD;

    if (hp.n_layer_dense_lead > hp.n_layer()) {
        throw std::runtime_error("beam: leading_dense_block_count exceeds the layer count");
    }
    // The size test must stay ahead of the loop below, which indexes the pattern up to
    // n_layer_all. The pattern read is optional, so a missing key is expected to show up here as a
    // size mismatch.
    if (hp.n_swa == 0 || pattern.size() != hp.n_layer_all) {
        throw std::runtime_error("beam: requires a positive sliding window and a sliding window pattern for each "
                                 "layer");
    }
    bool any = false;
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        // Rotation follows the window flag exactly: a nonzero entry gives a window layer with
        // rotation, a zero entry a full layer without it. For example, 1, 1, 0 makes the third
        // layer the full one.
        hp.swa_layers[il]  = pattern[il] != 0;
        hp.rope_layers[il] = hp.swa_layers[il];
        any                = any || pattern[il] != 0;
    }
    // Only the absence of window layers is refused. A pattern made wholly of window layers passes,
    // and the graph then creates no temperature input.
    if (!any) {
        throw std::runtime_error("beam: sliding window pattern has no sliding window layer");
    }
    // An exponent of zero would make each factor exactly 1, leaving the full layers with no
    // position scaling at all.
    if (hp.f_attn_temp_scale == 0.0f) {
        throw std::runtime_error("beam: attention.temperature_scale must be nonzero");
    }
    // The length is the divisor in the temperature formula, so zero has no meaning there.
    if (hp.n_attn_temp_length == 0) {
        throw std::runtime_error("beam: attention.temperature_length must be positive");
    }
    type = llm_type_by_name("?B");
}

void rodiv_model_beam::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    // The graph uses one head size D for the gate, the output projection and the attention scale.
    // Values of another width would give an attention output that no longer matches the H * D gate
    // element for element.
    RODIV_LOAD_CHECK(hparams.n_embd_head_v == hparams.n_embd_head_k);
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t D       = hp.n_embd_head_k;
    // Head count and dense feed-forward width are taken from layer 0 and used for each layer, so
    // the tensor shapes assume they do not vary.
    const int64_t H       = hp.n_head(0);
    const int64_t n_ff    = hp.n_ff(0);

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // The output matrix may be absent. The token embedding then serves as the output projection
    // too, requested a second time under the duplicate flag.
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l  = layers[il];
        const int     i  = int(il);
        l.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", i), { n_embd }, 0);
        create_tensor_qkv(l, i, n_embd, H * D, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo            = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { H * D, n_embd }, 0);
        l.attn_q_norm   = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { D }, 0);
        l.attn_k_norm   = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { D }, 0);
        // The gate projects to H * D values, one per element of the joined heads, while its bias
        // holds a single value per head. With 8 heads of 64 that is 512 outputs and 8 biases.
        l.attn_gate     = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", i), { n_embd, H * D }, 0);
        l.attn_gate_b   = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "bias", i), { H }, 0);
        l.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        l.ffn_post_norm = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", i), { n_embd }, 0);
        // Lead layers finish here, so the expert checks below are never reached by a model whose
        // layers are all dense. With a lead count of 3, layers 0 to 2 take this path and layer 3
        // is the first with experts.
        if (il < hp.n_layer_dense_lead) {
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            continue;
        }
        if (hp.n_expert == 0) {
            throw std::runtime_error("n_expert must be > 0");
        }
        if (hp.n_expert_used(0) == 0) {
            throw std::runtime_error("n_expert_used must be > 0");
        }
        const int64_t x   = hp.n_expert;
        // The expert width is looked up per layer, unlike the dense width. The last dimension of
        // the three expert tensors is the expert index.
        const int64_t e   = hp.n_ff_exp(il);
        l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, x }, 0);
        l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { x }, 0);
        l.ffn_gate_exps   = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, e, x }, 0);
        l.ffn_up_exps     = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, e, x }, 0);
        l.ffn_down_exps   = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { e, n_embd, x }, 0);
    }
}

// Builds the whole graph in the constructor, so the object is complete once constructed. It reads
// the model's tensors and settings and leaves its results in res and gf.
struct rodiv_model_beam::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t D    = hparams.n_embd_head_k;  // (checked at load)
        const int64_t H    = hparams.n_head(0);
        dade_tensor * inpL = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos = build_inp_pos();
        bool          full    = false;
        // One full layer is enough to need the temperature input. The same is_swa test picks the
        // branch inside the layer loop, so inp_temp is never null where it is multiplied in.
        for (uint32_t il = 0; il < n_layer; ++il) {
            full = full || !hparams.is_swa(il);
        }
        dade_tensor * inp_temp = nullptr;
        if (full) {
            // (1 + (p + 1) / length)^scale, the smooth form
            auto t = std::make_unique<llm_graph_input_attn_temp>(hparams.n_attn_temp_length,
                                                                 hparams.f_attn_temp_scale,
                                                                 hparams.f_attn_temp_offset, true);
            // One factor per token, shaped [1, 1, n_tokens] so that it spreads over the head size
            // and the heads of the queries.
            t->attn_scale = dade_new_tensor_3d(ctx0, DADE_TYPE_F32, 1, 1, n_tokens);
            dade_set_input(t->attn_scale);
            dade_set_name(t->attn_scale, "inp_attn_scale");
            inp_temp = add_input(std::move(t))->attn_scale;
        }
        auto *        inp_attn    = build_attn_inp_kv_iswa();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   kq_scale    = 1.0f / sqrtf(float(D));
        // m counts the contributions once the current layer is done: the embedding, this layer's
        // attention and its feed-forward block make 3 for layer 0. It starts each layer at 2 * il
        // + 3.
        int           m           = 3;
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       cur   = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, D, H, hparams.n_head_kv(0), il);
            // Queries and keys are normalised over D, head by head, before any position handling.
            // Scaling the queries first would be undone, because a root-mean-square norm divides a
            // common factor out again.
            qkv.q             = build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(qkv.q, "Qcur_normed", il);
            qkv.k = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(qkv.k, "Kcur_normed", il);
            if (hparams.is_swa(uint32_t(il))) {
                qkv.q = build_rope(qkv.q, inp_pos, il);
                qkv.k = build_rope(qkv.k, inp_pos, il);
                cb(qkv.q, "Qcur_rope", il);
                cb(qkv.k, "Kcur_rope", il);
            } else {
                qkv.q = dade_mul(ctx0, qkv.q, inp_temp);
                cb(qkv.q, "Qcur_scaled", il);
            }
            // The output projection is withheld from this call because the gate must act on the
            // joined heads before they are mixed. The projection follows once the gate has been
            // multiplied in.
            dade_tensor * a = build_attn(inp_attn, nullptr, nullptr, nullptr, qkv.q, qkv.k, qkv.v, nullptr, nullptr,
                                         nullptr, kq_scale, il);
            cb(a, "attn_out", il);
            // The gate is computed from the normalised layer input, not from the attention result,
            // so cur must still hold that input here.
            dade_tensor * g = build_lora_mm(layer.attn_gate, cur);
            cb(g, "attn_gate_proj", il);
            // Splitting the projection into [D, H, n_tokens] lets the [1, H, 1] bias reach each
            // element of its own head. The next step joins the heads again to match the attention
            // output.
            g = dade_add(ctx0, dade_reshape_3d(ctx0, g, D, H, n_tokens), dade_reshape_3d(ctx0, layer.attn_gate_b, 1, H, 1));
            g = dade_reshape_2d(ctx0, dade_sigmoid(ctx0, g), D * H, n_tokens);
            cb(g, "attn_gate_sig", il);
            a = dade_mul(ctx0, a, g);
            cb(a, "attn_gated", il);
            a = build_lora_mm(layer.wo, a, layer.wo_s);
            cb(a, "attn_o_proj", il);
            a = build_norm(a, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(a, "attn_post_norm", il);
            // After the last attention only the rows wanted as output go on, which spares the
            // feed-forward work for the rest. Branch and stream must be cut together, or the sum
            // below would join different row counts.
            if (il == int(n_layer) - 1) {
                a    = dade_get_rows(ctx0, a, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            // contribution m - 1 joins the root-mean combination of the m - 2 before it
            dade_tensor * h = dade_add(ctx0, dade_scale(ctx0, a, float(1.0 / std::sqrt(double(m - 1)))),
                                       dade_scale(ctx0, inpL, float(std::sqrt(double(m - 2) / double(m - 1)))));
            cb(h, "ffn_inp", il);
            cur = build_norm(h, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            dade_tensor * f = nullptr;
            if (uint32_t(il) < hparams.n_layer_dense_lead) {
                f = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                              nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(f, "ffn_out", il);
            } else {
                f = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                  layer.ffn_down_exps, layer.ffn_exp_probs_b, n_expert,
                                  hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU, hparams.expert_weights_norm,
                                  hparams.expert_weights_scale,
                                  rodiv_expert_gating_func_type(hparams.expert_gating_func), il);
                cb(f, "ffn_moe_out", il);
            }
            f = build_norm(f, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(f, "ffn_post_norm", il);
            // In layer 0, h weighs attention and embedding by 1/sqrt(2) each. Here f gets
            // 1/sqrt(3) and h sqrt(2/3), so all three end at 1/sqrt(3). In layer 1 the weights are
            // 1/2 and sqrt(3/4), then 1/sqrt(5) and sqrt(4/5). The squares of each pair add up to
            // 1.
            dade_tensor * out = dade_add(ctx0, dade_scale(ctx0, f, float(1.0 / std::sqrt(double(m)))),
                                         dade_scale(ctx0, h, float(std::sqrt(double(m - 1) / double(m)))));
            inpL = build_cvec(out, il);
            cb(inpL, "l_out", il);
            // Each layer adds two contributions, so this must change if a sub-layer is added or
            // removed.
            m += 2;
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is the normalised stream before the output projection.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        // The cap computes c * tanh(x / c), which leaves small logits nearly unchanged and holds
        // large ones within c. With c = 30, a logit of 3 becomes about 2.99 and one of 60 about
        // 28.9.
        if (hparams.f_final_logit_softcapping != 0.0f) {
            const float c = hparams.f_final_logit_softcapping;
            cur           = dade_scale(ctx0, dade_tanh(ctx0, dade_scale(ctx0, cur, 1.0f / c)), c);
        }
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// Ownership passes to the caller as a raw pointer. The unique_ptr gives it up only after the
// constructor has finished.
llm_graph_context * rodiv_model_beam::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
