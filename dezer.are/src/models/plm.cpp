// PLM's attention, per layer over the RMS-normed input x: q = wq x as heads
// of k values whose last r turn; the latent and shared rotary key part from
// attn_kv_a_mqa x, the latent RMS-normed and expanded by attn_kv_b into the
// heads' k - r unrotated key values and their v values; each head's key is
// its unrotated part followed by the turned shared part. The cache holds
// one key and value per query head, so a file with fewer key/value heads
// than query heads, or a rotary part wider than a head, is refused at load.
#include "models/plm.h"
#include "models/plain-decoders.h"

#include "rodiv-graph-context.h"
#include "rodiv-impl.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

llm_type rodiv_model_plm_type(uint32_t n_layer) { return llm_type_by_name(n_layer == 32 ? "1.8B" : "?B"); }

// Reads the width of the latent from which keys and values are expanded. The tensor shapes and the
// graph's offsets both use it, so it has to be known before either is made.
void rodiv_model_plm::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hparams.n_lora_kv);
    type = rodiv_model_plm_type(hparams.n_layer());
}

void rodiv_model_plm::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t k       = hp.n_embd_head_k;
    const int64_t v       = hp.n_embd_head_v;
    const int64_t r       = hp.n_rot;
    const int64_t lora    = hp.n_lora_kv;
    // The unrotated key part is k - r values wide, and a larger r would make that width negative
    // in the shape of wkv_b and in the graph's views. Heads of 64 with r = 32 leave 32 unrotated
    // values.
    if (r > k) {
        throw std::runtime_error(format("plm: the rotary part of %lld values is wider than a key head of %lld",
                                        (long long) r, (long long) k));
    }
    // Checked for all layers before the first tensor is created. The graph shapes keys and values
    // with the query head count, so it has no step that would share them among several query
    // heads.
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        if (hp.n_head_kv(il) != hp.n_head(il)) {
            throw std::runtime_error(format("plm: layer %u has %u key/value heads for %u query heads; each query "
                                            "head has its own key and value",
                                            il, hp.n_head_kv(il), hp.n_head(il)));
        }
    }

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // The output matrix is the token embedding in all cases: no separate output tensor is looked
    // for, and the flag marks the second request for the same name.
    output      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l    = layers[il];
        const int64_t h    = hp.n_head(il);
        const int64_t n_ff = hp.n_ff(il);
        l.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.wq             = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", il), { n_embd, h * k }, 0);
        // Output is the latent of lora values followed by r rotary key values. Those r values
        // exist once per token, not once per head.
        l.wkv_a_mqa      = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), { n_embd, lora + r }, 0);
        l.attn_kv_a_norm = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), { lora }, 0);
        // Expands the latent into k - r key values and v value entries for each head. With 32
        // heads, k = v = 64 and r = 32 that is 32 * 96 = 3072.
        l.wkv_b          = create_tensor(tn(LLM_TENSOR_ATTN_KV_B, "weight", il), { lora, h * (k - r + v) }, 0);
        l.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { h * v, n_embd }, 0);
        l.ffn_norm       = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_down       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        // Width n_ff and not twice that, because this feed-forward block has no gate half.
        l.ffn_up         = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    }
}

// Builds the whole graph in its constructor. It relies on the two refusals at load: nope cannot be
// negative, and h can stand for the key and value head count as well.
struct rodiv_model_plm::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t k    = hparams.n_embd_head_k;
        const int64_t v    = hparams.n_embd_head_v;
        const int64_t r    = hparams.n_rot;
        const int64_t nope = k - r;
        const int64_t lora = hparams.n_lora_kv;

        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   kq_scale    = 1.0f / sqrtf(float(k));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            const int64_t       h     = hparams.n_head(uint32_t(il));

            dade_tensor * x = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(x, "attn_norm", il);

            dade_tensor * q = dade_mul_mat(ctx0, layer.wq, x);
            cb(q, "q", il);
            q = dade_reshape_3d(ctx0, q, k, h, n_tokens);
            cb(q, "q", il);

            dade_tensor * kv_pe = dade_mul_mat(ctx0, layer.wkv_a_mqa, x);
            cb(kv_pe, "kv_pe_compresseed", il);
            const size_t  es     = dade_element_size(kv_pe);
            // The latent is the first lora values of each row; the rotary key part below starts
            // right after them and is viewed as a single head, so it has the three dimensions that
            // build_rope is given for q as well.
            dade_tensor * latent = dade_view_2d(ctx0, kv_pe, lora, n_tokens, kv_pe->nb[1], 0);
            cb(latent, "kv_compressed", il);
            dade_tensor * k_pe = dade_view_3d(ctx0, kv_pe, r, 1, n_tokens, kv_pe->nb[1], kv_pe->nb[1], es * lora);
            cb(k_pe, "k_pe", il);
            // The norm covers the latent alone. The rotary key part is viewed from the projection
            // before it and stays unnormalised.
            latent = build_norm(latent, layer.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
            cb(latent, "kv_compressed", il);

            dade_tensor * kv = dade_mul_mat(ctx0, layer.wkv_b, latent);
            cb(kv, "kv", il);
            // Bytes from one head to the next in the expanded tensor, where each head's key part
            // is directly followed by its values. With nope = 32 and v = 64 the step is 96 values:
            // head 0 has its key at 0 and its values at 32, head 1 at 96 and 128.
            const size_t  head   = dade_row_size(kv->type, nope + v);
            dade_tensor * k_nope = dade_view_3d(ctx0, kv, nope, h, n_tokens, head, kv->nb[1], 0);
            cb(k_nope, "k_nope", il);
            dade_tensor * v_states =
                dade_view_3d(ctx0, kv, v, h, n_tokens, head, kv->nb[1], dade_row_size(kv->type, nope));
            cb(v_states, "v_states", il);
            // The view skips over the key parts between heads, so the values are copied into a
            // contiguous tensor before attention uses them.
            v_states = dade_cont(ctx0, v_states);
            cb(v_states, "v_states", il);

            // only the last r values of each query head turn
            dade_tensor * q_rope = dade_rope_set_offset(build_rope(q, inp_pos, il), int(nope));
            cb(q_rope, "q_rope", il);
            // Turned once as a single head and repeated afterwards, which gives the same result as
            // turning h equal copies with less work. It uses the same positions as the queries.
            k_pe = build_rope(k_pe, inp_pos, il);
            cb(k_pe, "k_pe", il);
            cb(q_rope, "q_states", il);

            // The unrotated part goes first and the turned part last, matching the queries, whose
            // rotation starts at offset nope. In the other order, turned query values would be
            // multiplied with unturned key values. 32 + 32 values make up the full head of 64.
            dade_tensor * k_states =
                dade_concat(ctx0, k_nope, dade_repeat_4d(ctx0, k_pe, r, h, n_tokens, 1), 0);
            cb(k_states, "k_states", il);

            dade_tensor * cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, q_rope, k_states, v_states,
                                           nullptr, nullptr, nullptr, kq_scale, il);
            // Drops rows without output once attention has seen all tokens; cur and inpL go in
            // together so that the sum below still matches row for row.
            rodiv_plain_keep_out_rows(*this, il, inp_out_ids, cur, inpL);
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // Squared ReLU without a gate. The attention and feed-forward outputs go into the
            // residual sums with no norm of their own, so the norms in front of both blocks are
            // the ones that bound their input.
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, layer.ffn_down, nullptr,
                            nullptr, nullptr, LLM_FFN_RELU_SQR, LLM_FFN_SEQ, il);
            cb(cur, "ffn_out", il);
            cur = build_cvec(dade_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        // The final norm and the output matrix are left to the shared head builder, which gets the
        // last residual sum unnormalised.
        build_rms_head(inpL);
    }
};

// Building happens in the constructor, so the caller receives a finished graph and takes over its
// ownership.
llm_graph_context * rodiv_model_plm::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
