// vllm-decision2: the Qwen3 backbone (staged loading and the layer range
// included), then on a last stage the decision head over its normed output
// rows. The decision rows are computed from the micro-batch's orders when
// the graph is built (their count fixes the graph's shape) and again when
// its inputs are set. A micro-batch without output rows has nothing to
// score: its graph ends at the backbone.
#include "models/vllm-decision2.h"

#include "models/qwen-graph.h"

#include "rodiv-batch.h"
#include "rodiv-impl.h"
#include "rodiv-model-loader.h"

#include "dade-backend.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

// Turns the decision orders of a micro-batch into output-row numbers, then scores the option rows
// against one question row by a scaled dot product plus a small additive network. The row lookup
// serves twice: graph construction takes only the option count from it, and set_input takes the
// row numbers and the validity. Both calls must therefore agree on the count, which can_reuse
// compares before a built graph receives another batch. Head tensors are created only on a last
// stage, under the same condition that guards their use in the graph.
rodiv_decision2_rows rodiv_decision2_get_rows(const rodiv_ubatch & ub) {
    rodiv_decision2_rows invalid;
    // One placeholder option, so a rejected batch still yields a graph that can be built and run.
    invalid.options = { 0 };
    const uint32_t T = ub.n_tokens;
    if (!ub.decision_order) {
        return invalid;
    }
    std::set<rodiv_seq_id> seqs;
    for (uint32_t i = 0; i < T; ++i) {
        for (int32_t s = 0; s < ub.n_seq_id[i]; ++s) {
            seqs.insert(ub.seq_id[i][s]);
        }
    }
    if (seqs.size() > 1) {
        return invalid;
    }
    // Output rows are numbered in token order: output flags 0 1 0 1 give -1 0 -1 1.
    std::vector<int32_t> out_row(T, -1);
    for (uint32_t i = 0, n = 0; i < T; ++i) {
        if (ub.output[i]) {
            out_row[i] = int32_t(n++);
        }
    }
    rodiv_decision2_rows rows;
    int                  n_question_runs = 0;
    // Equal neighbouring orders form one span: 1 1 0 4 4 0 4 holds a question and two options,
    // while 4 4 4 is a single option.
    for (uint32_t i = 0; i < T;) {
        const int32_t order = ub.decision_order[i];
        uint32_t      end   = i + 1;
        while (end < T && ub.decision_order[end] == order) {
            ++end;
        }
        // A span is read at its last token only, so that token must be an output; earlier ones
        // need not be.
        const int32_t last = out_row[end - 1];
        if (order == 1 || order == 2 || order == 3) {
            if (last < 0) {
                return invalid;
            }
            rows.question = last;
            ++n_question_runs;
        } else if (order == 4) {
            if (last < 0) {
                return invalid;
            }
            rows.options.push_back(last);
        } else if (order != 0) {
            return invalid;
        }
        i = end;
    }
    // Two question runs are rejected even if their orders differ, as in 1 1 2. The question may
    // come before or after the options.
    if (n_question_runs != 1 || rows.options.empty()) {
        return invalid;
    }
    rows.valid = true;
    return rows;
}

void rodiv_model_vllm_decision2::input_decision::set_input(const rodiv_ubatch * ubatch) {
    const rodiv_decision2_rows rows = rodiv_decision2_get_rows(*ubatch);
    // The index tensor was sized when the graph was built; another count would not fit it.
    DADE_ASSERT(rows.options.size() == n_options);
    dade_backend_tensor_set(option_idx, rows.options.data(), 0, rows.options.size() * sizeof(int32_t));
    dade_backend_tensor_set(question_idx, &rows.question, 0, sizeof(int32_t));
    // a batch without orders is the documented "row 0 against row 0" form
    const bool  ok = rows.valid || !ubatch->decision_order;
    uint32_t    bits = 0x7fc00000u;  // quiet NaN
    float       v    = 0.0f;
    // Invalidity travels as data, not as graph shape, so a graph built for one valid option also
    // serves a rejected batch, whose placeholder count is 1.
    if (!ok) {
        std::memcpy(&v, &bits, sizeof v);
    }
    dade_backend_tensor_set(validity, &v, 0, sizeof v);
}

bool rodiv_model_vllm_decision2::input_decision::can_reuse(const llm_graph_params & params) {
    return rodiv_decision2_get_rows(params.ubatch).options.size() == n_options;
}

void rodiv_model_vllm_decision2::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_model_qwen3::load_arch_hparams(ml);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    // Set after the backbone's keys so that it has the last word: each output row carries one
    // score.
    hparams.n_embd_out = 1;
}

void rodiv_model_vllm_decision2::load_arch_tensors(rodiv_model_loader & ml) {
    rodiv_model_qwen3::load_arch_tensors(ml);
    if (!params.is_last_stage) {
        return;  // the head reads the final rows, which only a last stage has
    }
    const std::string   key_name = tn(LLM_TENSOR_DECISION_KEY, "weight").str();
    const dade_tensor * meta     = ml.get_tensor_meta(key_name.c_str());
    if (!meta) {
        throw std::runtime_error("the decision head is missing");
    }
    const int64_t E = hparams.n_embd;
    // The head's inner width is not a hyperparameter here; it is read from the key matrix and used
    // for the other head tensors.
    const int64_t H = meta->ne[1];
    option_norm   = create_tensor(tn(LLM_TENSOR_DECISION_OPTION_NORM, "weight"), { E }, 0);
    option_norm_b = create_tensor(tn(LLM_TENSOR_DECISION_OPTION_NORM, "bias"), { E }, 0);
    query_norm    = create_tensor(tn(LLM_TENSOR_DECISION_QUERY_NORM, "weight"), { E }, 0);
    query_norm_b  = create_tensor(tn(LLM_TENSOR_DECISION_QUERY_NORM, "bias"), { E }, 0);
    key           = create_tensor(tn(LLM_TENSOR_DECISION_KEY, "weight"), { E, H }, 0);
    query         = create_tensor(tn(LLM_TENSOR_DECISION_QUERY, "weight"), { E, H }, 0);
    option_mlp    = create_tensor(tn(LLM_TENSOR_DECISION_OPTION_MLP, "weight"), { E, H }, 0);
    option_mlp_b  = create_tensor(tn(LLM_TENSOR_DECISION_OPTION_MLP, "bias"), { H }, 0);
    query_mlp     = create_tensor(tn(LLM_TENSOR_DECISION_QUERY_MLP, "weight"), { E, H }, 0);
    scorer_out    = create_tensor(tn(LLM_TENSOR_DECISION_SCORER_OUT, "weight"), { H, 1 }, 0);
}

struct rodiv_model_vllm_decision2::graph : rodiv_qwen_graph {
    graph(const llm_graph_params & params, const rodiv_model_vllm_decision2 & m) : rodiv_qwen_graph(params) {
        rodiv_qwen_graph_opts o;
        o.staged    = true;
        o.qk_norm   = true;
        o.layer_inp = true;
        o.logits    = false;
        build_decoder(o, [this](dade_tensor * x, const rodiv_layer & l, int il) { return dense_ffn(x, l, il, true); });
        // Without output rows there is no row 0 to pick, and the padding in build_head would be
        // negative (0 - 1).
        if (!cparams.is_last_stage || n_outputs == 0) {
            return;
        }
        const rodiv_decision2_rows rows = rodiv_decision2_get_rows(ubatch);
        auto in = std::make_unique<input_decision>(uint32_t(std::max<size_t>(1, rows.options.size())));
        // The result takes ownership of the input; build_head then fills in its tensor pointers,
        // which set_input later writes through.
        res->t_embd = build_head(m, res->t_embd, *add_input(std::move(in)));
        dade_build_forward_expand(gf, res->t_embd);
    }

    dade_tensor * build_head(const rodiv_model_vllm_decision2 & m, dade_tensor * rows, input_decision & in) const {
        const int64_t n_opt = in.n_options;
        in.option_idx       = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, n_opt);
        in.question_idx     = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, 1);
        in.validity         = dade_new_tensor_1d(ctx0, DADE_TYPE_F32, 1);
        for (dade_tensor * t : { in.option_idx, in.question_idx, in.validity }) {
            dade_set_input(t);
        }
        dade_set_name(in.option_idx, "decision_options");
        dade_set_name(in.question_idx, "decision_question");
        dade_set_name(in.validity, "decision_validity");

        dade_tensor * O = build_norm(dade_get_rows(ctx0, rows, in.option_idx), m.option_norm, m.option_norm_b,
                                     LLM_NORM, -1);
        dade_tensor * Q = build_norm(dade_get_rows(ctx0, rows, in.question_idx), m.query_norm, m.query_norm_b,
                                     LLM_NORM, -1);
        const int64_t H = m.key->ne[1];
        dade_tensor * k = build_lora_mm(m.key, O);    // [H, n_opt]
        dade_tensor * q = build_lora_mm(m.query, Q);  // [H, 1]
        // The single question column is broadcast over the options. Summing over H gives [1,
        // n_opt], and H = 256 would scale it by 1/16.
        dade_tensor * a = dade_scale(ctx0, dade_sum_rows(ctx0, dade_mul(ctx0, k, q)), 1.0f / sqrtf(float(H)));
        // One bias is enough, since the option and question projections are summed before the
        // activation.
        dade_tensor * h = dade_add(ctx0, dade_add(ctx0, build_lora_mm(m.option_mlp, O), m.option_mlp_b),
                                   build_lora_mm(m.query_mlp, Q));
        dade_tensor * s = build_lora_mm(m.scorer_out, dade_gelu_erf(ctx0, h));  // [1, n_opt]
        dade_tensor * scores = dade_add(ctx0, a, s);
        cb(scores, "decision_scores", -1);
        // Scores fill the first columns, not the columns of their own tokens: 5 output rows and 2
        // options add 3 zero columns. Each option has its own output row, so the padding is not
        // negative.
        dade_tensor * out = dade_pad(ctx0, scores, 0, int(n_outputs - n_opt), 0, 0);
        // Added after the padding, so a NaN reaches the zero columns as well.
        out               = dade_add(ctx0, out, in.validity);
        cb(out, "result_decision", -1);
        return out;
    }
};

llm_graph_context * rodiv_model_vllm_decision2::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params, *this).release();
}
