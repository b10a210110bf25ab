// MiniCPM (the Granite graph over the ROdIV tensor set, with its own
// default scales) and MiniCPM3 (low-rank query and key/value projections,
// each key/query head turned only in its last n_rot values).
//
// The rope kernel turns whole pairs starting at an even offset: a MiniCPM3
// file whose rotary part or unrotated part is odd, or whose rotary part is
// wider than a key head, is refused at load, as is a key/value head count
// other than the query head count (every head gets its own key).
#include "models/minicpm.h"

#include "models/deepseek2.h"
#include "models/granite.h"
#include "models/rodiv.h"
#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

// Built-in scales are written first and the three scale keys are read as optional afterwards, so a
// missing key leaves its default in place. The epsilon has no default here and its key is
// required.
void rodiv_model_minicpm::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp    = hparams;
    hp.f_embedding_scale  = 12.0f;
    // The residual default shrinks with depth: 40 layers give 1.4 / 6.325, about 0.221, and 52
    // layers about 0.194.
    hp.f_residual_scale   = 1.4f / sqrtf(float(hp.n_layer()));
    hp.f_logit_scale      = hp.n_embd != 0 ? 256.0f / float(hp.n_embd) : 1.0f;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale, false);
    ml.get_key(LLM_KV_RESIDUAL_SCALE, hp.f_residual_scale, false);
    ml.get_key(LLM_KV_LOGIT_SCALE, hp.f_logit_scale, false);
    // the graph divides the logits by it
    if (hp.f_logit_scale == 0.0f || !std::isfinite(hp.f_logit_scale)) {
        // Checked after the optional keys, so a value from the file is covered as well as the
        // default. NaN slips past the comparison with zero and is caught by the isfinite test.
        throw std::runtime_error("minicpm: invalid logit scale " + std::to_string(hp.f_logit_scale));
    }
    hp.rope_finetuned = true;
    // The label depends on the layer count alone and only selects the type; another count still
    // loads, as "?B".
    const char * label = hp.n_layer() == 52 ? "1B" : hp.n_layer() == 40 ? "2B" : "?B";
    type               = llm_type_by_name(label);
}

// The stage, head-size and expert checks run before the first tensor is requested, so a bad
// configuration stops with its own message rather than a shape mismatch.
void rodiv_model_minicpm::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    // Applies only when the model has experts, and looks at the used count of layer 0.
    if (hparams.n_expert > 0 && hparams.n_expert_used(0) == 0) {
        throw std::runtime_error("n_expert_used must be > 0");
    }
    rodiv_deepseek2_model_tensors(*this);
    for (int il = 0; il < int(hparams.n_layer()); ++il) {
        rodiv_model_rodiv_layer_tensors(*this, il);
    }
}

llm_graph_context * rodiv_model_minicpm::build_arch_graph(const llm_graph_params & params) const {
    // release() gives up ownership: the caller receives a raw pointer and must delete the graph.
    // If the constructor throws, nothing has been handed out.
    return std::make_unique<rodiv_granite_graph>(params, false).release();
}

void rodiv_model_minicpm3::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // Both ranks are required keys. They are only stored here; load_arch_tensors rejects a zero
    // before using them as tensor dimensions.
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    type = llm_type_by_name(hp.n_layer() == 62 ? "4B" : "?B");
}

// Validates the head geometry first, since the tensor shapes below and the views in the graph are
// derived from dk, dv, rot and the two ranks.
void rodiv_model_minicpm3::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &   hp = hparams;
    const uint32_t dk = hp.n_embd_head_k, dv = hp.n_embd_head_v, rot = hp.n_rot;
    const auto     fail = [](const std::string & what) { throw std::runtime_error("minicpm3: " + what); };
    if (hp.n_lora_q == 0 || hp.n_lora_kv == 0) {
        fail("q_lora_rank " + std::to_string(hp.n_lora_q) + " and kv_lora_rank " + std::to_string(hp.n_lora_kv) +
             " must both be above 0");
    }
    if (rot == 0 || rot % 2 != 0) {
        fail("the rotary part of a head must be even and above 0, got rope.dimension_count " + std::to_string(rot));
    }
    // Must come before the subtraction below. These are uint32_t, so a head of 32 less a rotary
    // part of 48 would wrap to 4294967280, which is even and would pass the parity test.
    if (rot > dk) {
        fail("rope.dimension_count " + std::to_string(rot) + " exceeds the key head size " + std::to_string(dk));
    }
    if ((dk - rot) % 2 != 0) {
        fail("the unrotated part of a head (key head size " + std::to_string(dk) + " less rope.dimension_count " +
             std::to_string(rot) + ") must be even");
    }
    if (dv == 0) {
        fail("the value head size must be above 0");
    }
    // Layer 0 stands for the whole model: the shapes below and the graph use n_head(0) in every
    // layer.
    if (hp.n_head_kv(0) != hp.n_head(0)) {
        fail("head_count_kv " + std::to_string(hp.n_head_kv(0)) + " must equal head_count " +
             std::to_string(hp.n_head(0)));
    }

    const int64_t n_embd = hp.n_embd;
    const int64_t n_head = hp.n_head(0);
    const int64_t n_nope = int64_t(dk) - int64_t(rot);
    const int64_t q_rank = hp.n_lora_q, kv_rank = hp.n_lora_kv;
    const int64_t n_ff   = hp.n_ff(0);
    rodiv_deepseek2_model_tensors(*this);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l    = layers[size_t(il)];
        l.attn_norm        = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.attn_q_a_norm    = create_tensor(tn(LLM_TENSOR_ATTN_Q_A_NORM, "weight", il), { q_rank }, 0);
        l.attn_kv_a_norm   = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), { kv_rank }, 0);
        l.wq_a             = create_tensor(tn(LLM_TENSOR_ATTN_Q_A, "weight", il), { n_embd, q_rank }, 0);
        l.wq_b             = create_tensor(tn(LLM_TENSOR_ATTN_Q_B, "weight", il), { q_rank, n_head * dk }, 0);
        // One product yields two things per token: kv_rank compressed values, then rot rotary key
        // values shared by the heads. Rank 256 with rot 32 gives rows of 288.
        l.wkv_a_mqa        = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), { n_embd, kv_rank + rot }, 0);
        // Expands the compressed part to one group per head, n_nope key values followed by dv
        // values. With 40 heads, n_nope 32 and dv 64 a row holds 40 * 96 = 3840. The graph's
        // strides rely on this order.
        l.wkv_b            = create_tensor(tn(LLM_TENSOR_ATTN_KV_B, "weight", il),
                                           { kv_rank, n_head * (n_nope + int64_t(dv)) }, 0);
        l.wo               = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_head * dv, n_embd }, 0);
        l.ffn_norm         = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate         = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down         = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up           = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        // the factor tables carry no layer number: layers after 0 share them
        const int rope_fl  = TENSOR_NOT_REQUIRED | (il > 0 ? TENSOR_DUPLICATED : 0);
        // One factor per rotated pair; the division is exact because rot was checked to be even,
        // so rot 32 gives 16 entries.
        l.rope_long        = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il), { rot / 2 }, rope_fl);
        l.rope_short       = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il), { rot / 2 }, rope_fl);
    }
}

// The constructor does all the work: it chains the layers through inpL and leaves its results in
// res->t_embd and res->t_logits.
struct rodiv_model_minicpm3::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_head  = hparams.n_head(0);
        const int64_t dk      = hparams.n_embd_head_k;
        const int64_t dv      = hparams.n_embd_head_v;
        const int64_t rot     = hparams.n_rot;
        const int64_t n_nope  = dk - rot;
        const int64_t kv_rank = hparams.n_lora_kv;
        // Scores are scaled by the full key head size, since the unrotated and rotary parts are
        // joined before attention.
        const float   kq_scale  = 1.0f / sqrtf(float(dk));
        const float   res_scale = 1.4f / sqrtf(float(n_layer));

        dade_tensor * inpL = build_inp_embd(model.tok_embd, 1.0f);
        inpL               = dade_scale(ctx0, inpL, 12.0f);
        cb(inpL, "inp_scaled", -1);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       cur   = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            // The query goes n_embd to q_rank to n_head * dk, with an RMS norm between the two
            // factors, so wq_a and wq_b cannot be merged into one matrix.
            dade_tensor * q = dade_mul_mat(ctx0, layer.wq_a, cur);
            cb(q, "q", il);
            q = build_norm(q, layer.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
            cb(q, "q", il);
            q = dade_mul_mat(ctx0, layer.wq_b, q);
            cb(q, "q", il);
            q = dade_reshape_3d(ctx0, q, dk, n_head, n_tokens);
            cb(q, "q", il);

            dade_tensor * kv_pe = dade_mul_mat(ctx0, layer.wkv_a_mqa, cur);
            cb(kv_pe, "kv_pe_compresseed", il);
            // The view takes the first kv_rank values of a row but keeps the stride of the full
            // kv_rank + rot row; a packed stride would drift into the rotary values from the
            // second token on.
            dade_tensor * kv_c = dade_view_2d(ctx0, kv_pe, kv_rank, n_tokens, kv_pe->nb[1], 0);
            cb(kv_c, "kv_compressed", il);
            // The head axis has length 1 because the rotary key is shared; tokens sit on axis 2,
            // as they do in q.
            dade_tensor * k_pe = dade_view_3d(ctx0, kv_pe, rot, 1, n_tokens, kv_pe->nb[1], kv_pe->nb[1],
                                              dade_row_size(kv_pe->type, kv_rank));
            cb(k_pe, "k_pe", il);
            kv_c = build_norm(kv_c, layer.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
            cb(kv_c, "kv_compressed", il);

            dade_tensor * kv = dade_mul_mat(ctx0, layer.wkv_b, kv_c);
            cb(kv, "kv", il);
            // Byte strides of one head's group and of one token's row. For 4-byte floats, n_nope
            // 32, dv 64 and 40 heads they are 384 and 15360, and the values start 128 bytes into a
            // group.
            const size_t  head_nb = dade_row_size(kv->type, n_nope + dv);
            const size_t  row_nb  = dade_row_size(kv->type, n_head * (n_nope + dv));
            dade_tensor * k_nope  = dade_view_3d(ctx0, kv, n_nope, n_head, n_tokens, head_nb, row_nb, 0);
            cb(k_nope, "k_nope", il);
            dade_tensor * v = dade_view_3d(ctx0, kv, dv, n_head, n_tokens, head_nb, row_nb,
                                           dade_row_size(kv->type, n_nope));
            cb(v, "v_states", il);
            // The view skips the n_nope key values between heads, so it is packed here. k_nope
            // needs no such step, as the concat below writes it to a new tensor.
            v = dade_cont(ctx0, v);
            cb(v, "v_states", il);

            // only the last rot values of each query head turn
            q = build_rope(q, inp_pos, il);
            // Set on the node build_rope returned, so it must follow that call. With dk 64 and rot
            // 32 the turn starts at value 32 and the first 32 stay as they are.
            dade_rope_set_offset(q, int(n_nope));
            cb(q, "q_rope", il);
            cb(q, "q_states", il);

            // k_pe holds rotary values only, so it needs no offset. Turning it before the repeat
            // means one rotation per token instead of one per head.
            k_pe = build_rope(k_pe, inp_pos, il);
            cb(k_pe, "k_pe", il);
            // The unrotated part goes first on axis 0, matching the query, whose tail is turned.
            // Swapping the two would pair rotated with unrotated values in the dot product.
            dade_tensor * k = dade_concat(ctx0, k_nope, dade_repeat_4d(ctx0, k_pe, rot, n_head, n_tokens, 1), 0);
            cb(k, "k_states", il);

            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, q, k, v, nullptr, nullptr, nullptr, kq_scale,
                             il);
            if (il == int(n_layer) - 1) {
                // Rows are dropped only after attention, so tokens without output still supply
                // keys and values. Both branches are cut, or the addition below would not match in
                // shape.
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            // Only the branch is scaled; inpL is added at full weight.
            cur = dade_scale(ctx0, cur, res_scale);
            cb(cur, "hidden_scaled", il);
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                            nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = dade_scale(ctx0, cur, res_scale);
            cb(cur, "hidden_scaled_ffn", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // Taken before the head scaling, so the embedding output is the plain normed row.
        res->t_embd = cur;
        // the hidden row is scaled, not the logits
        cur = dade_scale(ctx0, cur, 256.0f / float(n_embd));
        cb(cur, "lmhead_scaling", -1);
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_minicpm3::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
