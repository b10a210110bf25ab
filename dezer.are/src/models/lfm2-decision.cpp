// The LFM2 decision model (models/lfm2.h): a backbone of LFM2 layers run
// without a memory or causal masking, whose short convolutions are centred
// over each token's neighbours of its own sequence, then a head of
// pre-norm transformer layers run once per question type after that
// type's row is added to every token, each pass ending in a classifier of
// one score. Media rows (embedding rows in place of token ids) see only
// media rows in the backbone's attention, and each kind only its own kind
// in the head's. Both masks are computed on the host and uploaded whole.
#include "models/lfm2.h"
#include "models/modern-bert.h"

#include "rodiv-batch.h"
#include "rodiv-model-loader.h"

#include "dade-backend.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "dade-scalar.h"

#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

// The type byte wins whenever ub.type is set, so one micro-batch can mix text and media rows.
// Without type bytes all rows are of one kind: media if there are no token ids, text otherwise.
std::vector<bool> llm_graph_input_attn_media::media_rows(const rodiv_ubatch & ub) {
    std::vector<bool> media(ub.n_tokens);
    for (uint32_t i = 0; i < ub.n_tokens; ++i) {
        media[i] = ub.type != nullptr ? ub.type[i] != 0 : ub.token == nullptr;
    }
    return media;
}

// Row i is the token that looks and column j the one looked at. For three rows of one sequence,
// text, media, text, the backbone's row 1 is {-inf, 0, -inf} while rows 0 and 2 are all zero; with
// same_kind_only row 0 becomes {0, -inf, 0}. The diagonal is zero in both forms, so no row is
// masked out entirely, which would turn its softmax into NaN.
std::vector<float> llm_graph_input_attn_media::mask_values(const rodiv_ubatch & ub, bool same_kind_only) {
    // T widens to size_t before the multiplication, here and in the index below, so that T * T is
    // not computed in 32 bits.
    const uint32_t          T     = ub.n_tokens;
    const std::vector<bool> media = media_rows(ub);
    std::vector<float>      out(size_t(T) * T, -INFINITY);
    for (uint32_t i = 0; i < T; ++i) {
        for (uint32_t j = 0; j < T; ++j) {
            // Only the first sequence id of a row is compared, as in neighbour_rows, so attention
            // and convolution split the micro-batch into sequences the same way.
            if (ub.seq_id[i][0] != ub.seq_id[j][0]) {
                continue;
            }
            // The backbone's rule is one-sided: the only pair it refuses within a sequence is a
            // media row looking at a text row.
            const bool see = same_kind_only ? media[i] == media[j] : !(media[i] && !media[j]);
            if (see) {
                out[size_t(i) * T + j] = 0.0f;
            }
        }
    }
    return out;
}

void llm_graph_input_attn_media::set_input(const rodiv_ubatch * ubatch) {
    dade_tensor * mask = self_attn_mask.raw;
    if (!rodiv_tensor_allocated(mask)) {
        return;  // no layer of its kind attends
    }
    const std::vector<float> v    = mask_values(*ubatch, same_kind_only);
    // The tensor's type was fixed by build_media_mask, half precision with flash attention and f32
    // without. The bytes are copied raw, so the host values must be converted first; -infinity
    // exists in half precision too and still masks.
    if (mask->type == DADE_TYPE_F16) {
        std::vector<dade_fp16_t> h(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            h[i] = dade_fp32_to_fp16(v[i]);
        }
        dade_backend_tensor_set(mask, h.data(), 0, h.size() * sizeof(dade_fp16_t));
    } else {
        dade_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
    }
}

// Works in two passes: it indexes every row by (sequence, position), then looks up position - 1
// and position + 1 for each. Rows need not be ordered or adjacent. With sequences 0, 1, 0, 1 at
// positions 0, 0, 1, 1 the result is prev = {4, 4, 0, 1} and next = {2, 3, 4, 4}, where 4 = T
// means no neighbour.
void llm_graph_input_conv_mask::neighbour_rows(const rodiv_ubatch & ub, std::vector<int32_t> & prev,
                                               std::vector<int32_t> & next) {
    const uint32_t          T     = ub.n_tokens;
    const std::vector<bool> media = llm_graph_input_attn_media::media_rows(ub);
    std::map<std::pair<rodiv_seq_id, rodiv_pos>, int32_t> at;
    for (uint32_t i = 0; i < T; ++i) {
        // emplace keeps the first entry, so if a sequence repeats a position, neighbours resolve
        // to the earliest row that holds it.
        at.emplace(std::make_pair(ub.seq_id[i][0], ub.pos[i]), int32_t(i));
    }
    // T is one past the last real row; the graph pads its values with a zero row at exactly that
    // index, so a missing neighbour adds nothing to the convolution.
    prev.assign(T, int32_t(T));
    next.assign(T, int32_t(T));
    for (uint32_t i = 0; i < T; ++i) {
        const auto l = at.find(std::make_pair(ub.seq_id[i][0], rodiv_pos(ub.pos[i] - 1)));
        if (l != at.end()) {
            prev[i] = l->second;
        }
        const auto r = at.find(std::make_pair(ub.seq_id[i][0], rodiv_pos(ub.pos[i] + 1)));
        // Only the right side tests the kind. For text, media, text at positions 0, 1, 2 this
        // gives prev = {3, 0, 1} and next = {1, 3, 3}: media row 1 gets no right neighbour, while
        // text row 2 keeps the media row on its left.
        if (r != at.end() && !(ub.type != nullptr && media[i] && !media[size_t(r->second)])) {
            next[i] = r->second;
        }
    }
}

// Derived from neighbour_rows, so the two cannot disagree: an index below T becomes 1, the zero
// row's index T becomes 0. The text, media, text case gives prev = {0, 1, 1} and next = {1, 0, 0}.
void llm_graph_input_conv_mask::mask_values(const rodiv_ubatch & ub, std::vector<float> & prev,
                                            std::vector<float> & next) {
    std::vector<int32_t> p, n;
    neighbour_rows(ub, p, n);
    prev.assign(p.size(), 0.0f);
    next.assign(n.size(), 0.0f);
    for (size_t i = 0; i < p.size(); ++i) {
        prev[i] = p[i] < int32_t(p.size()) ? 1.0f : 0.0f;
        next[i] = n[i] < int32_t(n.size()) ? 1.0f : 0.0f;
    }
}

void llm_graph_input_conv_mask::set_input(const rodiv_ubatch * ubatch) {
    // Testing prev_rows is enough for both tensors, because each convolution layer of the graph
    // gathers through both.
    if (!rodiv_tensor_allocated(prev_rows)) {
        return;  // no convolution layer
    }
    std::vector<int32_t> prev, next;
    neighbour_rows(*ubatch, prev, next);
    dade_backend_tensor_set(prev_rows, prev.data(), 0, prev.size() * sizeof(int32_t));
    dade_backend_tensor_set(next_rows, next.data(), 0, next.size() * sizeof(int32_t));
}

// Relies on load_arch_hparams having refused a decision layer count that reaches the layer count,
// so the unsigned subtraction for f cannot wrap and at least one backbone layer remains. With 16
// layers of which 2 are decision layers, f is 14: layers 0 to 13 are the backbone, 14 and 15 the
// head.
void rodiv_model_lfm2::load_decision_tensors() {
    const rodiv_hparams & hp     = hparams;
    const int64_t         n_embd = hp.n_embd, V = vocab.n_tokens();
    const uint32_t        f      = hp.n_layer() - hp.n_decision_layers;
    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, V }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM_OUT, "weight"), { n_embd }, 0);
    for (int il = int(f); il < int(hp.n_layer()); ++il) {
        // The head's graph runs attention in each of its layers and has no convolution path, so a
        // layer without key/value heads cannot serve there.
        if (hp.is_recr(uint32_t(il))) {
            throw std::runtime_error(format("lfm2: decision layer %d has no key/value heads", il));
        }
        rodiv_create_decision_block(*this, il);
    }
    // The 3 is fixed in several places that must change together: this check, the columns of
    // type_embd, the loop in build_decision_head and n_embd_out in load_arch_hparams.
    if (vocab.n_token_types() != 3) {
        throw std::runtime_error("decision model must have one token type per question type");
    }
    type_embd  = create_tensor(tn(LLM_TENSOR_TOKEN_TYPES, "weight"), { n_embd, 3 }, 0);
    cls_norm   = create_tensor(tn(LLM_TENSOR_CLS_NORM, "weight"), { n_embd }, 0);
    cls_norm_b = create_tensor(tn(LLM_TENSOR_CLS_NORM, "bias"), { n_embd }, 0);
    cls        = create_tensor(tn(LLM_TENSOR_CLS, "weight"), { n_embd, n_embd }, 0);
    cls_b      = create_tensor(tn(LLM_TENSOR_CLS, "bias"), { n_embd }, 0);
    cls_out    = create_tensor(tn(LLM_TENSOR_CLS_OUTPUT, "weight"), { n_embd, 1 }, 0);
    cls_out_b  = create_tensor(tn(LLM_TENSOR_CLS_OUTPUT, "bias"), { 1 }, 0);
    for (int il = 0; il < int(f); ++il) {
        rodiv_layer & l    = layers[size_t(il)];
        // All backbone layers share the feed-forward width of layer 0.
        const int64_t n_ff = hp.n_ff(0);
        l.ffn_norm         = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate         = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up           = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down         = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        if (!hp.is_recr(uint32_t(il))) {
            RODIV_LOAD_CHECK(hp.n_embd_v_gqa(0) == hp.n_embd_k_gqa(0));
        }
        rodiv_lfm_create_operator(*this, il, n_embd);
    }
}

// The constructor builds the whole graph: the inputs, the backbone over all rows, then
// build_decision_head. No memory input is created, so each micro-batch is scored from its own rows
// alone.
struct rodiv_model_lfm2::graph_decision : llm_graph_context {
    explicit graph_decision(const llm_graph_params & params) : llm_graph_context(params) {
        // The classifier tensors are fields of rodiv_model_lfm2, not of the base model, hence the
        // cast; only that class's build_decision_graph creates this graph.
        const auto &  m    = static_cast<const rodiv_model_lfm2 &>(model);
        const int64_t hd   = hparams.n_embd_head_v;
        // The usual attention scale, one over the root of the head width: 64 values per head give
        // 0.125.
        const float   kq   = 1.0f / sqrtf(float(hd));
        dade_tensor * inpL = build_inp_embd(model.tok_embd, 1.0f);
        cb(inpL, "model.embed_tokens", -1);
        dade_tensor * inp_pos     = build_inp_pos();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        auto *        backbone    = build_media_mask(false);
        auto *        head        = build_media_mask(true);
        auto          cm          = std::make_unique<llm_graph_input_conv_mask>();
        cm->prev_rows             = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, n_tokens);
        cm->next_rows             = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, n_tokens);
        dade_set_input(cm->prev_rows);
        dade_set_input(cm->next_rows);
        // cm is empty after the move, so the layers below must go through the pointer add_input
        // returns.
        auto * conv_mask = add_input(std::move(cm));

        const int f = int(n_layer) - int(hparams.n_decision_layers);
        for (int il = 0; il < f; ++il) {
            const rodiv_layer & l = model.layers[size_t(il)];
            dade_tensor *       cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "model.layers.{}.operator_norm", il);
            if (hparams.is_recr(uint32_t(il))) {
                // One projection yields 3 * n_embd values per token. The views below split them
                // without copying into an input gate B, an output gate C and the signal x, each
                // keeping the full row stride nb[1]; only the byte offset differs.
                dade_tensor * bcx = build_lora_mm(l.ssm_in, cur, l.ssm_in_s);
                cb(bcx, "model.layers.{}.conv.in_proj", il);
                const size_t  el = dade_element_size(bcx);
                dade_tensor * B  = dade_view_2d(ctx0, bcx, n_embd, n_tokens, bcx->nb[1], 0);
                dade_tensor * C  = dade_view_2d(ctx0, bcx, n_embd, n_tokens, bcx->nb[1], size_t(n_embd) * el);
                dade_tensor * x  = dade_view_2d(ctx0, bcx, n_embd, n_tokens, bcx->nb[1], size_t(2 * n_embd) * el);
                dade_tensor * Bx = dade_mul(ctx0, B, x);
                // Padding gives P T + 1 rows. Without the extra one, the index T that
                // neighbour_rows uses for a missing neighbour would read past the end.
                dade_tensor * P    = dade_pad_ext(ctx0, Bx, 0, 0, 0, 1, 0, 0, 0, 0);  // row T is zero
                dade_tensor * prev = dade_get_rows(ctx0, P, conv_mask->prev_rows);
                dade_tensor * next = dade_get_rows(ctx0, P, conv_mask->next_rows);
                // The three taps below are the previous, own and next token, so any other kernel
                // length would leave taps unused or read beyond the kernel.
                RODIV_GRAPH_CHECK(hparams.n_shortconv_l_cache == 3);
                dade_tensor * k = l.ssm_conv1d;
                if (k->type != DADE_TYPE_F32) {
                    k = dade_cast(ctx0, k, DADE_TYPE_F32);
                }
                // The kernel is stored with the tap index running fastest. Transposing and making
                // it contiguous puts the n_embd channel weights of one tap side by side, so that
                // tap can be a plain 1-d view.
                k         = dade_cont(ctx0, dade_transpose(ctx0, k));  // [n_embd, L]
                auto tap  = [&](int64_t j) { return dade_view_1d(ctx0, k, n_embd, size_t(j) * k->nb[1]); };
                // Each channel is filtered on its own: y = own * k1 + prev * k0 + next * k2. With
                // taps 0.5, 1, 0.25 and gated values 2, 4, 8 for previous, own and next, y is 1 +
                // 4 + 2 = 7; at the start of a sequence the first term drops out and y is 6.
                dade_tensor * y = dade_mul(ctx0, Bx, tap(1));
                y = dade_add(ctx0, y, dade_mul(ctx0, prev, tap(0)));
                y = dade_add(ctx0, y, dade_mul(ctx0, next, tap(2)));
                cb(y, "model.layers.{}.conv.conv", il);
                cur = build_lora_mm(l.ssm_out, dade_mul(ctx0, C, y), l.ssm_out_s);
                cb(cur, "model.layers.{}.conv.out_proj", il);
            } else {
                // The key/value head count is read per layer, since it is zero on the convolution
                // layers; the query head count comes from layer 0.
                llm_graph_qkv qkv = build_qkv(l, cur, hd, hparams.n_head(0), hparams.n_head_kv(uint32_t(il)), il);
                // Queries and keys are normed per head before the rotation, which leaves their
                // length unchanged.
                dade_tensor * q   = build_norm(qkv.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
                dade_tensor * k   = build_norm(qkv.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
                q                 = build_rope(q, inp_pos, il);
                k                 = build_rope(k, inp_pos, il);
                cur = build_attn(backbone, l.wo, nullptr, l.wo_s, q, k, qkv.v, nullptr, nullptr, nullptr, kq, il);
                cb(cur, "model.layers.{}.self_attn.out_proj", il);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cur                   = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            dade_tensor * ffn = build_ffn(cur, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s,
                                          l.ffn_down, nullptr, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            inpL = dade_add(ctx0, ffn_inp, ffn);
            cb(inpL, "l_out", il);
        }
        // Every row is kept up to here, even if few are scored, because the head's attention still
        // looks at all of them.
        dade_tensor * x = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(x, "result_norm", -1);
        dade_tensor * scores = build_decision_head(m, x, head, inp_out_ids);
        // The scores leave through the embeddings slot, three values per output row, which is what
        // n_embd_out was set to; no logits are set.
        res->t_embd          = scores;
        dade_build_forward_expand(gf, scores);
    }

    // Called once for each of the two rules. There is no cache, so the keys are the micro-batch's
    // own rows and n_kv equals n_tokens. The graph takes ownership of the input; the pointer
    // returned is for build_attn.
    llm_graph_input_attn_media * build_media_mask(bool same_kind_only) const {
        auto inp = std::make_unique<llm_graph_input_attn_media>(hparams, cparams, same_kind_only);
        inp->self_attn_mask.raw = dade_new_tensor_4d(ctx0, cparams.flash_attn ? DADE_TYPE_F16 : DADE_TYPE_F32,
                                                     n_tokens, n_tokens, 1, 1);
        inp->self_attn_mask.n_kv = uint32_t(n_tokens);
        dade_set_input(inp->self_attn_mask.raw);
        dade_set_name(inp->self_attn_mask.raw, same_kind_only ? "attn_inp_head_mask" : "attn_inp_media_mask");
        return add_input(std::move(inp));
    }

    dade_tensor * build_decision_head(const rodiv_model_lfm2 & m, dade_tensor * x, llm_graph_input_attn_media * mask,
                                      dade_tensor * out_ids) const {
        const int64_t hd     = hparams.n_embd_head_v;
        const float   kq     = 1.0f / sqrtf(float(hd));
        const int     f      = int(n_layer) - int(hparams.n_decision_layers);
        dade_tensor * scores = nullptr;
        for (int q = 0; q < 3; ++q) {
            // Every pass starts again from the same x and adds row q of type_embd to all tokens;
            // the layers' weights are shared between the passes, so this row is all that tells the
            // questions apart.
            dade_tensor * mm = dade_add(ctx0, x, dade_view_1d(ctx0, model.type_embd, n_embd,
                                                              size_t(q) * model.type_embd->nb[1]));
            for (int il = f; il < int(n_layer); ++il) {
                const rodiv_layer & l = model.layers[size_t(il)];
                dade_tensor *       h = build_norm(mm, l.attn_norm, l.attn_norm_b, LLM_NORM, il);
                cb(h, "attn_norm", il);
                llm_graph_qkv qkv =
                    build_qkv(l, h, hd, hparams.n_head(uint32_t(il)), hparams.n_head_kv(uint32_t(il)), il);
                dade_tensor * a = build_attn(mask, l.wo, l.bo, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr,
                                             nullptr, kq, il);
                cb(a, "kqv_out", il);
                // Rows are dropped only after the last attention, which needs them all as keys and
                // values. Both a and the residual mm must be gathered or the sum below would not
                // match in shape. With 12 rows and 2 outputs, the last feed-forward block and the
                // classifier run on 2 rows.
                if (il == int(n_layer) - 1 && out_ids) {
                    a  = dade_get_rows(ctx0, a, out_ids);
                    mm = dade_get_rows(ctx0, mm, out_ids);
                }
                dade_tensor * c = dade_add(ctx0, a, mm);
                cb(c, "ffn_inp", il);
                h = build_norm(c, l.ffn_norm, l.ffn_norm_b, LLM_NORM, il);
                cb(h, "ffn_norm", il);
                mm = dade_add(ctx0, c,
                              build_ffn(h, l.ffn_up, l.ffn_up_b, nullptr, nullptr, nullptr, nullptr, l.ffn_down,
                                        l.ffn_down_b, nullptr, nullptr, LLM_FFN_RELU, LLM_FFN_SEQ, il));
            }
            dade_tensor * s = build_norm(mm, m.cls_norm, m.cls_norm_b, LLM_NORM, -1);
            s               = dade_gelu_erf(ctx0, dade_add(ctx0, build_lora_mm(m.cls, s), m.cls_b));
            s               = dade_add(ctx0, build_lora_mm(m.cls_out, s), m.cls_out_b);
            // Each pass gives [1, rows]; joining along dimension 0 gives [3, rows], so one output
            // row's three scores lie together in question type order.
            scores          = scores == nullptr ? s : dade_concat(ctx0, scores, s, 0);
        }
        cb(scores, "decision_scores", -1);
        return scores;
    }
};

// The caller receives ownership of the released graph.
llm_graph_context * rodiv_model_lfm2::build_decision_graph(const llm_graph_params & params) const {
    return std::make_unique<graph_decision>(params).release();
}
