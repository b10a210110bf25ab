// The WavTokenizer decoder's tensors and graph. Convolutions run on time-
// major rows [n_tokens, channels], norms and products on channel-major
// ones, with a transposed copy between the two. Width-7 and width-3
// convolutions pad half their width on each side and keep the length. A
// PosNet deeper than its six slots, and PosNet and ConvNeXt widths that
// differ (the ConvNeXt stack reads the PosNet's rows), are refused at load.
#include "models/wavtokenizer-dec.h"

#include "rodiv-graph-context.h"
#include "rodiv-impl.h"
#include "rodiv-model-loader.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// Only the layer-norm epsilon is read here by key; the group norms used in the PosNet get their
// settings through load_group_norm.
void rodiv_model_wavtokenizer_dec::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    load_group_norm(ml);
    type = 0;
}

// Shapes follow the layout each tensor is used in: biases and norms applied to time-major rows are
// { 1, channels }, so one value per channel spreads over time, while those applied to
// channel-major rows are plain { channels }.
void rodiv_model_wavtokenizer_dec::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t F       = hp.n_embd;
    const int64_t E       = hp.n_embd_out;
    const int64_t P       = hp.posnet.n_embd;
    const int64_t C       = hp.convnext.n_embd;
    // The feed-forward width of layer 0 serves all the ConvNeXt blocks, so blocks of differing
    // widths cannot be described.
    const int64_t n_ff    = hp.n_ff(0);
    const int64_t n_vocab = vocab.n_tokens();
    // A count of 7 is refused with a message naming layer 6. Fewer than six slots pass, and the
    // graph then runs just the slots present. The check comes before any tensor is created, and it
    // leaves slot 5 as the only one that reaches the default case below.
    if (hp.posnet.n_layer > k_wavtokenizer_posnet_slots) {
        throw std::runtime_error(format("wavtokenizer-dec: unknown posnet layer %u: posnet.block_count is %u, and the "
                                        "PosNet has the slots 0-%u",
                                        k_wavtokenizer_posnet_slots, hp.posnet.n_layer,
                                        k_wavtokenizer_posnet_slots - 1));
    }

    tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { F, n_vocab }, 0);
    // (the input convolution and the norm after the PosNet are stored with
    // the first block, whose device reads them)
    conv1d   = create_tensor(tn(LLM_TENSOR_CONV1D, "weight", 0), { 7, F, P }, 0);
    conv1d_b = create_tensor(tn(LLM_TENSOR_CONV1D, "bias", 0), { 1, P }, 0);

    posnet.assign(hp.posnet.n_layer, posnet_slot{});
    for (int i = 0; i < int(hp.posnet.n_layer); ++i) {
        posnet_slot & s = posnet[size_t(i)];
        // Both helpers capture i by reference, so they name the tensors of the current slot.
        const auto    w = [&](llm_tensor t, std::initializer_list<int64_t> ne) {
            return create_tensor(tn(t, "weight", i), ne, 0);
        };
        const auto b = [&](llm_tensor t) { return create_tensor(tn(t, "bias", i), { 1, P }, 0); };
        switch (i) {
            // Both convolutions map P channels to P, which the graph needs to add the block's
            // result back onto its input.
            case 0: case 1: case 3: case 4:
                s.norm1   = w(LLM_TENSOR_POSNET_NORM1, { 1, P });
                s.norm1_b = b(LLM_TENSOR_POSNET_NORM1);
                s.conv1   = w(LLM_TENSOR_POSNET_CONV1, { 3, P, P });
                s.conv1_b = b(LLM_TENSOR_POSNET_CONV1);
                s.norm2   = w(LLM_TENSOR_POSNET_NORM2, { 1, P });
                s.norm2_b = b(LLM_TENSOR_POSNET_NORM2);
                s.conv2   = w(LLM_TENSOR_POSNET_CONV2, { 3, P, P });
                s.conv2_b = b(LLM_TENSOR_POSNET_CONV2);
                break;
            // Kernels of width 1 look at a single time step, so q, k, v and o are per-code
            // projections; mixing across codes happens in the attention product.
            case 2:
                s.attn_norm   = w(LLM_TENSOR_POSNET_ATTN_NORM, { 1, P });
                s.attn_norm_b = b(LLM_TENSOR_POSNET_ATTN_NORM);
                s.q           = w(LLM_TENSOR_POSNET_ATTN_Q, { 1, P, P });
                s.q_b         = b(LLM_TENSOR_POSNET_ATTN_Q);
                s.k           = w(LLM_TENSOR_POSNET_ATTN_K, { 1, P, P });
                s.k_b         = b(LLM_TENSOR_POSNET_ATTN_K);
                s.v           = w(LLM_TENSOR_POSNET_ATTN_V, { 1, P, P });
                s.v_b         = b(LLM_TENSOR_POSNET_ATTN_V);
                s.o           = w(LLM_TENSOR_POSNET_ATTN_OUTPUT, { 1, P, P });
                s.o_b         = b(LLM_TENSOR_POSNET_ATTN_OUTPUT);
                break;
            default:
                s.attn_norm   = w(LLM_TENSOR_POSNET_ATTN_NORM, { 1, P });
                s.attn_norm_b = b(LLM_TENSOR_POSNET_ATTN_NORM);
                break;
        }
    }
    if (P != C) {
        throw std::runtime_error(format("wavtokenizer-dec: posnet.embedding_length is %lld and "
                                        "convnext.embedding_length %lld: the ConvNeXt blocks read the PosNet's rows, "
                                        "so the two must be equal",
                                        (long long) P, (long long) C));
    }

    // This norm runs on flipped, channel-major rows, hence { P } and not the { 1, P } of the
    // PosNet norms.
    tok_norm   = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM, "weight", 0), { P }, 0);
    tok_norm_b = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM, "bias", 0), { P }, 0);

    convnext.assign(hp.convnext.n_layer, convnext_block{});
    for (int i = 0; i < int(hp.convnext.n_layer); ++i) {
        convnext_block & c = convnext[size_t(i)];
        // The middle dimension of 1 makes the kernel depthwise: one width-7 filter per channel,
        // with no mixing between channels until pw1 and pw2. Its bias is { 1, C } because it is
        // added before the rows are flipped.
        c.dw     = create_tensor(tn(LLM_TENSOR_CONVNEXT_DW, "weight", i), { 7, 1, C }, 0);
        c.dw_b   = create_tensor(tn(LLM_TENSOR_CONVNEXT_DW, "bias", i), { 1, C }, 0);
        c.norm   = create_tensor(tn(LLM_TENSOR_CONVNEXT_NORM, "weight", i), { C }, 0);
        c.norm_b = create_tensor(tn(LLM_TENSOR_CONVNEXT_NORM, "bias", i), { C }, 0);
        c.pw1    = create_tensor(tn(LLM_TENSOR_CONVNEXT_PW1, "weight", i), { C, n_ff }, 0);
        c.pw1_b  = create_tensor(tn(LLM_TENSOR_CONVNEXT_PW1, "bias", i), { n_ff }, 0);
        c.pw2    = create_tensor(tn(LLM_TENSOR_CONVNEXT_PW2, "weight", i), { n_ff, C }, 0);
        c.pw2_b  = create_tensor(tn(LLM_TENSOR_CONVNEXT_PW2, "bias", i), { C }, 0);
        c.gamma  = create_tensor(tn(LLM_TENSOR_CONVNEXT_GAMMA, "weight", i), { C }, 0);
    }

    output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { C }, 0);
    output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { C }, 0);
    output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { C, E }, 0);
    output_b      = create_tensor(tn(LLM_TENSOR_OUTPUT, "bias"), { E }, 0);
}

struct rodiv_model_wavtokenizer_dec::graph : llm_graph_context {
    // x [T, C] <-> [C, T]
    dade_tensor * flip(dade_tensor * x) const { return dade_cont(ctx0, dade_transpose(ctx0, x)); }

    // a length-keeping convolution of time-major rows, plus its bias
    dade_tensor * conv(dade_tensor * w, dade_tensor * b, dade_tensor * x) const {
        // Stride and dilation are both 1. For 100 codes and a width-7 kernel the padding is 3 per
        // side, giving 100 + 6 - 7 + 1 = 100 rows; a width-1 kernel gets no padding.
        return dade_add(ctx0, dade_conv_1d_ph(ctx0, w, x, 1, 1), b);
    }

    dade_tensor * swish(dade_tensor * x) const { return dade_mul(ctx0, x, dade_sigmoid(ctx0, x)); }

    graph(const llm_graph_params & params, const rodiv_model_wavtokenizer_dec & m) : llm_graph_context(params) {
        dade_tensor * x = flip(build_inp_embd(model.tok_embd, 1.0f));  // [T, F]
        x               = conv(m.conv1d, m.conv1d_b, x);                // [T, P]

        for (int i = 0; i < int(m.posnet.size()); ++i) {
            const posnet_slot & s = m.posnet[size_t(i)];
            // This split by slot must match the switch in load_arch_tensors: a slot sent to
            // another branch would read tensor pointers that were left null.
            if (i == 0 || i == 1 || i == 3 || i == 4) {
                dade_tensor * h = swish(build_norm(x, s.norm1, s.norm1_b, LLM_NORM_GROUP, i));
                h               = conv(s.conv1, s.conv1_b, h);
                h               = swish(build_norm(h, s.norm2, s.norm2_b, LLM_NORM_GROUP, i));
                h               = conv(s.conv2, s.conv2_b, h);
                x               = dade_add(ctx0, x, h);
            } else if (i == 2) {
                dade_tensor * h  = build_norm(x, s.attn_norm, s.attn_norm_b, LLM_NORM_GROUP, i);
                // The matrix product sums over the first dimension, so q and k are flipped to put
                // channels there. v stays time-major because its product with kq sums over the
                // keys.
                dade_tensor * q  = flip(conv(s.q, s.q_b, h));  // [P, T]
                dade_tensor * k  = flip(conv(s.k, s.k_b, h));  // [P, T]
                dade_tensor * v  = conv(s.v, s.v_b, h);        // [T, P]
                dade_tensor * kq = dade_mul_mat(ctx0, k, q);   // [T keys, T queries]
                // The softmax runs over the keys, so each query's weights sum to 1. With no mask,
                // a code attends to later codes as well as earlier ones. s.q->ne[1] is P, so P =
                // 64 would scale the scores by 1/8.
                kq = dade_soft_max_ext(ctx0, kq, nullptr, 1.0f / sqrtf(float(s.q->ne[1])), 0.0f);
                // [T, P] times [T keys, T queries] gives [P, T queries], which is flipped back for
                // the time-major output convolution.
                dade_tensor * o = flip(dade_mul_mat(ctx0, v, kq));  // [P, T] -> [T, P]
                x               = dade_add(ctx0, x, conv(s.o, s.o_b, o));
            } else {
                // Slot 5 has no residual: the normed rows replace x.
                RODIV_GRAPH_CHECK_AS(i == 5, "unknown posnet layer");
                x = build_norm(x, s.attn_norm, s.attn_norm_b, LLM_NORM_GROUP, i);
            }
        }

        // The layer norm works across the channels of one code, so the rows are flipped for it and
        // flipped back for the depthwise convolutions.
        x = flip(build_norm(flip(x), model.tok_norm, model.tok_norm_b, LLM_NORM, -1));  // [T, P]

        for (int i = 0; i < int(m.convnext.size()); ++i) {
            const convnext_block & c = m.convnext[size_t(i)];
            dade_tensor *          h = dade_add(ctx0, dade_conv_1d_dw_ph(ctx0, c.dw, x, 1, 1), c.dw_b);
            h = build_norm(flip(h), c.norm, c.norm_b, LLM_NORM, i);  // [C, T]
            // The rows widen from C to n_ff, pass through GELU and narrow back to C, with no gate.
            h = build_ffn(h, c.pw1, c.pw1_b, nullptr, nullptr, nullptr, nullptr, c.pw2, c.pw2_b, nullptr, nullptr,
                          LLM_FFN_GELU, LLM_FFN_SEQ, i);
            // The per-channel scale must be applied before the flip, while channels are still the
            // first dimension and { C } lines up with them.
            h = dade_mul(ctx0, h, c.gamma);
            x = dade_add(ctx0, x, flip(h));
        }

        // The rows stay channel-major from here, as the projection from C to E sums over channels.
        dade_tensor * y = build_norm(flip(x), model.output_norm, model.output_norm_b, LLM_NORM, -1);
        y               = dade_add(ctx0, build_lora_mm(model.output, y, model.output_s), model.output_b);
        cb(y, "result_embd", -1);
        // The result, [E, T], is set as embeddings; expanding the graph from y pulls in the steps
        // it depends on.
        res->t_embd = y;
        dade_build_forward_expand(gf, y);
    }
};

// Ownership of the graph context passes to the caller through release().
llm_graph_context * rodiv_model_wavtokenizer_dec::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params, *this).release();
}
