// SenseNova-U1's layers: the RMS-normed input, Q, K and V, then each head
// of Q and K viewed as two halves, each RMS-normed by its half of the norm
// weight, and turned in NEOX halves by section: values [0, d/2) by the
// temporal position at the context's base, [d/2, 3d/4) and [3d/4, d) by the
// two spatial positions at the spatial base, each without the context's
// frequency scale or extension. The rest is the Qwen3 pattern with a SwiGLU
// block and the head "output", else the token table.
#include "models/sensenova-u1.h"
#include "models/plain-decoders.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

llm_type rodiv_model_sensenova_u1_type(uint32_t n_layer) { return llm_type_by_name(n_layer == 42 ? "8B" : "?B"); }

void rodiv_model_sensenova_u1::load_arch_hparams(rodiv_model_loader & ml) {
    // A read-only reference to the same hparams, so it also sees what get_key writes below.
    const auto & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // Kept in the model itself rather than in hparams, which is why build_arch_graph passes it to
    // the graph.
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SPATIAL, rope_freq_base_spatial);
    // The graph cuts a head into sections of d/2, d/4 and d/4 values. With d = 128 these are 64,
    // 32 and 32; with d = 6 integer division would give 3, 1 and 1 and leave one value unturned.
    // The V size must match because the graph splits Q, K and V by one head size.
    if (hp.n_embd_head_k % 4 != 0 || hp.n_embd_head_v != hp.n_embd_head_k) {
        throw std::runtime_error("SenseNova U1 requires equal Q/K/V head sizes divisible by four");
    }
    type = rodiv_model_sensenova_u1_type(hp.n_layer());
}

void rodiv_model_sensenova_u1::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t d       = hp.n_embd_head_k;

    rodiv_plain_head(*this, true);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l    = layers[il];
        // The joined width of the Q heads, which is also what the output projection takes in: d =
        // 128 with 32 heads gives 4096.
        const int64_t n_q  = d * hp.n_head(il);
        const int64_t n_ff = hp.n_ff(il);
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, int(il), n_embd, n_q, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), 0);
        l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        // One weight vector of head length serves all heads of the layer. Its first d/2 values
        // scale the first half of a head, the rest the second half.
        l.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { d }, 0);
        l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { d }, 0);
        l.ffn_norm    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate    = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down    = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up      = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    }
}

void llm_graph_input_pos_sensenova_u1::set_input(const rodiv_ubatch * ubatch) {
    // Nothing is written when the batch carries no positions or when the tensor has no memory
    // behind it.
    if (!ubatch->pos || !pos || !pos->data) {
        return;
    }
    const size_t n = ubatch->n_tokens;
    // Without token ids the batch holds embedding rows, and ubatch->pos must then hold n * 4
    // values in plane order: 10 rows need 40 integers.
    if (!ubatch->token) {
        memcpy(pos->data, ubatch->pos, sizeof(int32_t) * n * planes);
        return;
    }
    // For token ids only n positions are read from the batch. Positions 5, 6, 7 become 5, 6, 7
    // followed by nine zeros. The zeros are copied too, so that no values of an earlier batch stay
    // in the tensor.
    std::vector<int32_t> planar(n * planes, 0);
    memcpy(planar.data(), ubatch->pos, sizeof(int32_t) * n);
    memcpy(pos->data, planar.data(), sizeof(int32_t) * planar.size());
}

bool llm_graph_input_pos_sensenova_u1::can_reuse(const llm_graph_params & params) {
    // Only the length has to fit, since set_input supplies the values: a graph built for 10 tokens
    // holds 40 positions and serves another batch of 10.
    return pos && pos->ne[0] == int64_t(params.ubatch.n_tokens) * planes;
}

struct rodiv_model_sensenova_u1::graph : llm_graph_context {
    // one section of n values of each head from value offs on, turned in
    // NEOX halves by the positions p at frequency base
    dade_tensor * turn(dade_tensor * x, dade_tensor * p, int64_t n, int64_t offs, float base) const {
        dade_tensor * r = dade_rope_ext(ctx0, x, p, nullptr, int(n), RODIV_ROPE_TYPE_NEOX, int(cparams.n_ctx_orig_yarn),
                                        base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        // The offset moves the turned section within the head. norm_and_turn chains three such
        // turns, each on the result of the last, and relies on the values outside a section
        // passing through unchanged.
        return dade_rope_set_offset(r, int(offs));
    }

    dade_tensor * norm_and_turn(dade_tensor * x, dade_tensor * w, dade_tensor * pos_t, dade_tensor * pos_h,
                                dade_tensor * pos_w, float base_spatial) const {
        // The head count comes from the tensor, as K may have fewer heads than Q.
        const int64_t d = x->ne[0], heads = x->ne[1];
        // The reshape below needs its values contiguous in memory, so a scattered view is copied
        // first.
        if (!dade_is_contiguous(x)) {
            x = dade_cont(ctx0, x);
        }
        // The RMS norm runs along the first dimension. Splitting d = 128 into 64 x 2 therefore
        // gives each half its own scale, where a norm over the whole head would let one half
        // affect the other.
        dade_tensor * halves = dade_reshape_4d(ctx0, x, d / 2, 2, heads, n_tokens);
        halves = dade_rms_norm(ctx0, halves, hparams.f_norm_rms_eps);
        // The weight is cut the same way, one column per half, and is repeated over heads and
        // tokens.
        halves = dade_mul(ctx0, halves, dade_reshape_2d(ctx0, w, d / 2, 2));
        x      = dade_reshape_3d(ctx0, halves, d, heads, n_tokens);
        // With d = 128 the temporal position turns values 0 to 63, and the spatial ones turn 64 to
        // 95 and 96 to 127. A text token has 0 for both spatial positions, so its second half
        // keeps its values.
        x      = turn(x, pos_t, d / 2, 0, cparams.rope_freq_base);
        x      = turn(x, pos_h, d / 4, d / 2, base_spatial);
        return turn(x, pos_w, d / 4, d / 2 + d / 4, base_spatial);
    }

    graph(const llm_graph_params & params, float base_spatial) : llm_graph_context(params) {
        const int64_t d = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK_AS(d == int64_t(hparams.n_embd_head_k), "n_embd_head == hparams.n_embd_head_k()");

        dade_tensor * inpL = build_inp_embd(model.tok_embd, 1.0f);

        auto inp_pos = std::make_unique<llm_graph_input_pos_sensenova_u1>();
        // n_pos_per_embd() has to equal the input's 4 planes, because set_input writes that many
        // values per token and can_reuse compares against the same product.
        inp_pos->pos = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, int64_t(n_tokens) * hparams.n_pos_per_embd());
        dade_set_input(inp_pos->pos);
        dade_set_name(inp_pos->pos, "inp_pos");
        // Taken before the move below, which leaves inp_pos empty.
        dade_tensor * planes = inp_pos->pos;
        res->add_input(std::move(inp_pos));
        const size_t  es    = dade_element_size(planes);
        // View offsets count bytes: with 10 tokens and 4-byte integers the three planes start at
        // 0, 40 and 80. The fourth plane is filled but no view reads it.
        dade_tensor * pos_t = dade_view_1d(ctx0, planes, n_tokens, 0);
        dade_tensor * pos_h = dade_view_1d(ctx0, planes, n_tokens, es * n_tokens);
        dade_tensor * pos_w = dade_view_1d(ctx0, planes, n_tokens, es * 2 * n_tokens);

        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   kq_scale    = 1.0f / sqrtf(float(d));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = dade_mul(ctx0, dade_rms_norm(ctx0, inpL, hparams.f_norm_rms_eps), layer.attn_norm);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, d, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            // V is neither normed nor turned, as positions act only through the scores between Q
            // and K.
            dade_tensor * Q = norm_and_turn(qkv.q, layer.attn_q_norm, pos_t, pos_h, pos_w, base_spatial);
            dade_tensor * K = norm_and_turn(qkv.k, layer.attn_k_norm, pos_t, pos_h, pos_w, base_spatial);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);
            // Works on cur and inpL together because the residual sum below needs the same rows in
            // both.
            rodiv_plain_keep_out_rows(*this, il, inp_out_ids, cur, inpL);
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                            layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = build_cvec(dade_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        build_rms_head(inpL);
    }
};

llm_graph_context * rodiv_model_sensenova_u1::build_arch_graph(const llm_graph_params & params) const {
    // Ownership passes to the caller with release().
    return std::make_unique<graph>(params, rope_freq_base_spatial).release();
}
