// Mistral 3: the ROdIV decoder over every layer, the optional attention
// temperature and the delay-conditioned scaling of dense feed-forward
// inputs (models/mistral3.h).
#include "models/mistral3.h"

#include "models/rodiv.h"
#include "rodiv-graph-context.h"
#include "rodiv-model-saver.h"

#include "dade-backend.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

// Loads the settings and tensors of a decoder and builds its graph, in which dense layers may have
// their feed-forward input scaled by one fixed sinusoidal row. load_arch_hparams reads the delay,
// the graph hands it to input_t_cond, whose values are computed once at construction, and
// set_input copies them to the backend. load_arch_tensors has to run before a graph is built,
// since the entries of ada decide whether the row exists and which layers use it. Each layer then
// takes the dense or the expert path according to the tensors it has.
rodiv_model_mistral3::input_t_cond::input_t_cond(uint32_t delay, int64_t n_embd) : values(size_t(n_embd), 0.0f) {
    const int64_t h = n_embd / 2;
    for (int64_t i = 0; i < h; ++i) {
        // The frequency falls from 1 towards 1/10000 along the half width. With n_embd = 4, h is 2
        // and f takes 1 and 0.01, so a delay of 6 gives {cos 6, cos 0.06, sin 6, sin 0.06}. A
        // delay of 0 gives ones, then zeros.
        const double f = std::exp(-std::log(10000.0) * double(i) / double(h));
        values[size_t(i)]     = float(std::cos(double(delay) * f));
        values[size_t(h + i)] = float(std::sin(double(delay) * f));
    }
}

void rodiv_model_mistral3::input_t_cond::set_input(const rodiv_ubatch * ubatch) {
    (void) ubatch;
    // a graph whose layers all route experts never reads the row
    if (t_cond == nullptr || t_cond->buffer == nullptr) {
        return;
    }
    // The graph creates t_cond as F32 with n_embd elements, the length of values, so the byte
    // count matches the tensor.
    dade_backend_tensor_set(t_cond, values.data(), 0, values.size() * sizeof(float));
}

bool rodiv_model_mistral3::input_t_cond::can_reuse(const llm_graph_params & params) {
    (void) params;
    // The row depends on the delay and the width alone, both fixed once the model is loaded, so no
    // new batch can make it stale.
    return true;
}

void rodiv_model_mistral3::save_arch_kv(rodiv_model_saver & saver) const {
    // Zero is also what delay holds when the key is absent, so a file without the key is saved
    // without it.
    if (delay != 0) {
        saver.add_kv(LLM_KV_REALTIME_DELAY_TOKENS, delay);
    }
}

void rodiv_model_mistral3::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_TEMPERATURE_SCALE, hp.f_attn_temp_scale, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_FAST, hp.yarn_beta_fast, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_SLOW, hp.yarn_beta_slow, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, hp.rope_yarn_log_mul, false);
    // An absent key leaves delay at its initial 0.
    ml.get_key(LLM_KV_REALTIME_DELAY_TOKENS, delay, false);

    hp.f_attn_temp_offset = 0.0f;
    // A scale of 0 means no temperature; the graph makes the same test before it creates the
    // temperature input.
    if (hp.f_attn_temp_scale != 0.0f) {
        // the temperature steps once per trained YaRN context
        hp.n_attn_temp_length = hp.n_ctx_orig_yarn;
        if (hp.n_attn_temp_length == 0) {
            throw std::runtime_error("invalid n_ctx_orig_yarn for attention temperature scaling");
        }
    }
    // The layer count picks just a label here; a count outside the list gets "?B" and loading goes
    // on.
    switch (hp.n_layer()) {
        case 26: type = llm_type_by_name("3B"); break;
        case 34: type = llm_type_by_name("8B"); break;
        case 40: type = llm_type_by_name("14B"); break;
        default: type = llm_type_by_name("?B"); break;
    }
}

void rodiv_model_mistral3::load_arch_tensors(rodiv_model_loader & ml) {
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const int64_t n_embd  = hparams.n_embd;
    const int     n_layer = int(hparams.n_layer());
    rodiv_deepseek2_model_tensors(*this);

    // Every layer gets an entry, with null pointers at first, so the graph can index ada by layer
    // and read a null down as "no scaling here".
    ada.assign(size_t(n_layer), ada_pair{});
    for (int il = 0; il < n_layer; ++il) {
        rodiv_model_rodiv_layer_tensors(*this, il);
        // the width of the pair is the file's
        const std::string down = tn(LLM_TENSOR_FFN_NORM_ADA_DOWN, "weight", il).str();
        // The metadata is looked up first because the inner width has to be known before either
        // tensor can be requested. A down matrix of {4096, 32} gives width 32 and requires an up
        // matrix of {32, 4096}; once down is present, up is no longer optional.
        if (const dade_tensor * meta = ml.get_tensor_meta(down.c_str())) {
            const int64_t width  = meta->ne[1];
            ada[size_t(il)].down = create_tensor(tn(LLM_TENSOR_FFN_NORM_ADA_DOWN, "weight", il), { n_embd, width }, 0);
            ada[size_t(il)].up   = create_tensor(tn(LLM_TENSOR_FFN_NORM_ADA_UP, "weight", il), { width, n_embd }, 0);
        }
    }
}

struct rodiv_model_mistral3::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params, const rodiv_model_mistral3 & m) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        // One head width serves queries, keys, values and the rotary part, so all three sizes must
        // agree before any node is built.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));

        dade_tensor * inpL    = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos = build_inp_pos();
        // without a temperature scale every temperature is 1: the queries stay as they are
        dade_tensor * attn_scale  = hparams.f_attn_temp_scale != 0.0f ? build_inp_attn_scale() : nullptr;
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();

        dade_tensor * t_cond = nullptr;
        // The row is created only when layer 0 has a pair. Otherwise t_cond stays null and the
        // loop below scales no layer.
        if (!m.ada.empty() && m.ada[0].down) {
            auto inp    = std::make_unique<input_t_cond>(m.delay, n_embd);
            inp->t_cond = dade_new_tensor_1d(ctx0, DADE_TYPE_F32, n_embd);
            dade_set_input(inp->t_cond);
            // add_input takes ownership, which keeps values alive until set_input runs. inp is
            // empty after the move, so the tensor is read through the returned object.
            t_cond = add_input(std::move(inp))->t_cond;
            cb(t_cond, "inp_t_cond", -1);
        }

        // A stored scale of 0 means unset and falls back to 1/sqrt(head width), about 0.088 for a
        // width of 128.
        const float kq_scale =
            hparams.f_attention_scale == 0.0f ? 1.0f / sqrtf(float(n_embd_head)) : hparams.f_attention_scale;

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            dade_tensor * Q   = build_rope(qkv.q, inp_pos, il);
            dade_tensor * K   = build_rope(qkv.k, inp_pos, il);
            dade_tensor * V   = qkv.v;
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(V, "Vcur", il);
            // Scaling the query scales all its attention scores alike. The keys go to the cache
            // unscaled, so a cached key can serve later queries of another temperature.
            if (attn_scale) {
                Q = dade_mul(ctx0, Q, attn_scale);
                cb(Q, "Qcur_attn_temp_scaled", il);
            }

            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, V, nullptr, nullptr, nullptr, kq_scale,
                             il);
            cb(cur, "attn_out", il);

            // The last layer drops the rows nobody asked for, after attention so that every token
            // still reaches the cache. The residual must be cut by the same ids, or the addition
            // below would join different rows.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }

            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);

            if (!layer.ffn_gate_inp) {
                // a layer without its own pair leaves its input as it is
                if (t_cond && m.ada[size_t(il)].down) {
                    const ada_pair & p = m.ada[size_t(il)];
                    // The pair maps the row from n_embd to the narrow width, through GELU, and
                    // back to n_embd. The result is a single row that applies to all tokens.
                    dade_tensor *    a = build_ffn(t_cond, p.down, nullptr, nullptr, nullptr, nullptr, nullptr, p.up,
                                                   nullptr, nullptr, nullptr, LLM_FFN_GELU_ERF, LLM_FFN_SEQ, il);
                    // This is cur * (1 + a) per feature: a = 0 changes nothing and a = 0.5 scales
                    // by 1.5. ffn_inp, the residual added later, is not scaled.
                    cur = dade_add(ctx0, cur, dade_mul(ctx0, cur, a));
                    cb(cur, "ffn_norm_ada", il);
                }
                cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, layer.ffn_up_s, layer.ffn_gate, layer.ffn_gate_b,
                                layer.ffn_gate_s, layer.ffn_down, layer.ffn_down_b, layer.ffn_down_s, nullptr,
                                LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(cur, "ffn_out", il);
            } else {
                // Expert layers never use the ada pair, even when one was loaded.
                cur = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                    layer.ffn_down_exps, nullptr, n_expert, hparams.n_expert_used(uint32_t(il)),
                                    LLM_FFN_SILU, true, hparams.expert_weights_scale,
                                    RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il);
                cb(cur, "ffn_moe_out", il);
            }

            cur = dade_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embeddings are the normed rows before the output projection.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
    }
};

llm_graph_context * rodiv_model_mistral3::build_arch_graph(const llm_graph_params & params) const {
    // release hands the graph to the caller, who then owns it.
    return std::make_unique<graph>(params, *this).release();
}
