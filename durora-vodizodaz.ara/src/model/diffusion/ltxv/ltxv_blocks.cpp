// The LTX audio-video layer: modulation by token span, the attention with
// per-head rotary tables and optional per-head gates, the text
// cross-attention with or without AdaLN, and the layer's forward step.
#include "model/diffusion/ltxv/ltxv_blocks.h"

#include "core/dade_extend.h"
#include "model/common/rope.h"

namespace LTXV {

// Builds the compute graph of one audio-video layer; these functions add nodes, and no tensor
// values are computed here. The block's forward turns learned tables plus timestep embeddings into
// shift, scale and gate tensors through get_ada_values, and passes them to modulate before a
// sub-step and to apply_gate after it. Those two consult the thread-local spans below, which must
// be set on the thread that builds the graph, before forward is called. CrossAttention serves
// self-attention, text attention and the audio-video exchange alike, the difference lying in the
// context and rotary tables it is given. Children and parameters are looked up by name, so
// constructor, init_params and forward must agree on the strings.
thread_local CleanTokenSpans clean_token_spans;

namespace {


// Whether the spans describe x and every modulation tensor carries the two
// timesteps as its third extent.
bool spans_apply(dade_tensor * x, std::initializer_list<dade_tensor *> mods) {
    // All conditions must hold together: spans switched on, the same token count and a batch of
    // one. A stream of another length, or a modulation with a single timestep, takes the plain
    // path even while the spans are set.
    const CleanTokenSpans & s = clean_token_spans;
    if (s.tokens <= 0 || x->ne[1] != s.tokens || x->ne[2] != 1 || x->ne[3] != 1) {
        return false;
    }
    // One tensor of another shape turns the spans off for the whole call, so shift and scale are
    // never treated differently.
    for (dade_tensor * m : mods) {
        if (m->ne[1] != 1 || m->ne[2] != 2 || m->ne[3] != 1) {
            return false;
        }
    }
    return true;
}

// Value index i of a [w, 1, 2] modulation tensor.
dade_tensor * value_at(dade_context * ctx, dade_tensor * m, int64_t i) {
    // The view starts i slices into the tensor and keeps a third extent of 1, so the result [w, 1,
    // 1] broadcasts over a whole run of tokens.
    return dade_cont(ctx, dade_view_3d(ctx, m, m->ne[0], 1, 1, m->nb[1], m->nb[2], size_t(i) * m->nb[2]));
}

// A [·, 1, N] modulation of an x [·, N, 1] applies per token.
dade_tensor * per_token(dade_context * ctx, dade_tensor * x, dade_tensor * m) {
    // Swapping the second and third axes lines the values up with the tokens: for x [8, 3, 1], a
    // modulation [8, 1, 3] becomes [8, 3, 1]. A single value (third extent 1) needs no swap, since
    // it already broadcasts over the tokens.
    if (m->ne[1] == 1 && m->ne[2] == x->ne[1] && m->ne[2] > 1 && x->ne[2] == 1) {
        return dade_cont(ctx, dade_permute(ctx, m, 0, 2, 1, 3));
    }
    return m;
}

// The scale is an offset from one: a scale and shift of zero leave x unchanged.
dade_tensor * modulate_plain(dade_context * ctx, dade_tensor * x, dade_tensor * shift, dade_tensor * scale) {
    return dade_add(ctx, dade_add(ctx, x, dade_mul(ctx, x, scale)), shift);
}

// The step of one run of tokens [from, from + n) with value index i; fn
// applies the operation to the run's view and the chosen values.
template <typename Fn>
dade_tensor * per_token_span(dade_context * ctx, dade_tensor * x, int64_t from, int64_t n, Fn fn) {
    // The offset is counted in token strides (nb[1]), so the view covers tokens from .. from + n -
    // 1 at full width.
    dade_tensor * view = dade_view_3d(ctx, x, x->ne[0], n, 1, x->nb[1], x->nb[2], size_t(from) * x->nb[1]);
    return fn(view);
}

// Cuts x into the leading, middle and trailing runs, applies fn to each with its value index and
// joins the results. With 10 tokens, head 2 and tail 3 the runs are tokens 0-1 with index 1, 2-6
// with index 0 and 7-9 with index 1.
template <typename Fn> dade_tensor * by_spans(dade_context * ctx, dade_tensor * x, Fn fn) {
    const CleanTokenSpans & spans  = clean_token_spans;
    const int64_t           middle = spans.tokens - spans.head - spans.tail;
    // A head and tail that together exceed the token count would give a negative middle run and
    // overlapping views, so the build stops here.
    DADE_ASSERT(spans.head >= 0 && spans.tail >= 0 && middle >= 0);
    x                 = dade_cont(ctx, x);
    dade_tensor * out = nullptr;
    const struct {
        int64_t from, n, index;
    } runs[3] = { { 0, spans.head, 1 }, { spans.head, middle, 0 }, { spans.tokens - spans.tail, spans.tail, 1 } };
    for (const auto & r : runs) {
        // Empty runs add no node. The callers have checked that tokens is above zero, so at least
        // one run remains and out is not null at the end.
        if (r.n == 0) {
            continue;
        }
        dade_tensor * y = per_token_span(ctx, x, r.from, r.n, [&](dade_tensor * v) { return fn(v, r.index); });
        // The runs are visited in token order and joined along the token axis, so the output keeps
        // the order and shape of x.
        out             = out == nullptr ? y : dade_concat(ctx, out, y, 1);
    }
    return out;
}

} // namespace

// The shift and scale are tested together, then either both are picked by span or both are applied
// whole. On the plain path a modulation may hold one value for all tokens or one value per token.
dade_tensor * modulate(dade_context * ctx, dade_tensor * x, dade_tensor * shift, dade_tensor * scale) {
    if (spans_apply(x, { shift, scale })) {
        return by_spans(ctx, x, [&](dade_tensor * v, int64_t i) {
            return modulate_plain(ctx, v, value_at(ctx, shift, i), value_at(ctx, scale, i));
        });
    }
    return modulate_plain(ctx, x, per_token(ctx, x, shift), per_token(ctx, x, scale));
}

// Follows the same choice as modulate, so a token's gate comes from the same timestep as its shift
// and scale.
dade_tensor * apply_gate(dade_context * ctx, dade_tensor * x, dade_tensor * gate) {
    if (spans_apply(x, { gate })) {
        return by_spans(ctx, x, [&](dade_tensor * v, int64_t i) { return dade_mul(ctx, v, value_at(ctx, gate, i)); });
    }
    return dade_mul(ctx, x, per_token(ctx, x, gate));
}

// Rotates queries or keys by a table whose last extent decides the path: heads · N rows mean one
// rotation per head and token, another count means a table shared by the heads. The two paths
// return different layouts, the first [heads · dim_head, N, B] and the second the rotation's own.
dade_tensor * apply_hidden_rope(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, int64_t heads,
                                int64_t dim_head, bool rope_interleaved) {
    DADE_ASSERT(x->ne[0] == heads * dim_head);
    dade_context * c = ctx->dade_ctx;
    const int64_t  N = x->ne[1], B = x->ne[2];
    x                = dade_cont(c, x);
    // Within x the head index runs faster than the token index, which matches the table's order.
    // With 2 heads and 3 tokens the table has 6 rows, and head 0 of token 1 uses row 2. Treating
    // each pair as its own position lets one rotation call serve every head.
    if (pe->ne[3] == heads * N) {
        dade_tensor * v = dade_reshape_4d(c, x, dim_head, 1, heads * N, B);
        dade_tensor * r = Rope::apply_rope(ctx, v, pe, rope_interleaved);  // [dim_head, heads · N, B]
        return dade_reshape_3d(c, dade_cont(c, r), heads * dim_head, N, B);
    }
    // a table shared by the heads: the rotation's own layout, [dim_head, N, heads · B]
    return Rope::apply_rope(ctx, dade_reshape_4d(c, x, dim_head, heads, N, B), pe, rope_interleaved);
}

// The inner width heads · dim_head need not equal query_dim; to_out.0 maps the result back, so it
// can be added to the query stream. The gate layer exists only when gated is set, and forward
// tests for its presence instead of a stored flag.
CrossAttention::CrossAttention(int64_t query_dim, int64_t context_dim, int64_t heads, int64_t dim_head, bool gated,
                               bool rope_interleaved) :
    heads(heads),
    dim_head(dim_head),
    rope_interleaved(rope_interleaved) {
    const int64_t inner = heads * dim_head;
    blocks["q_norm"]    = std::make_shared<RMSNorm>(inner, 1e-5f);
    blocks["k_norm"]    = std::make_shared<RMSNorm>(inner, 1e-5f);
    blocks["to_q"]      = std::make_shared<Linear>(query_dim, inner, true);
    blocks["to_k"]      = std::make_shared<Linear>(context_dim, inner, true);
    blocks["to_v"]      = std::make_shared<Linear>(context_dim, inner, true);
    if (gated) {
        blocks["to_gate_logits"] = std::make_shared<Linear>(query_dim, heads, true);
    }
    blocks["to_out.0"] = std::make_shared<Linear>(inner, query_dim, true);
}

// Projects, normalises and rotates the inputs, attends, scales each head by its gate when there is
// one, and projects back to the query width.
dade_tensor * CrossAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context,
                                      dade_tensor * mask, dade_tensor * pe, dade_tensor * k_pe) {
    dade_context * c = ctx->dade_ctx;
    if (context == nullptr) {
        context = x;
    }
    dade_tensor * q = child_block<Linear>(*this, "to_q")->forward(ctx, x);
    dade_tensor * k = child_block<Linear>(*this, "to_k")->forward(ctx, context);
    dade_tensor * v = child_block<Linear>(*this, "to_v")->forward(ctx, context);
    // Both norms span the full inner width and run before the rotation, while the heads are still
    // joined.
    q               = child_block<RMSNorm>(*this, "q_norm")->forward(ctx, q);
    k               = child_block<RMSNorm>(*this, "k_norm")->forward(ctx, k);
    // Values are never rotated. Without pe neither side is, and a k_pe given alone has no effect;
    // without k_pe the keys share the query table, which fits only when both sides have the same
    // tokens.
    if (pe != nullptr) {
        q = apply_hidden_rope(ctx, q, pe, heads, dim_head, rope_interleaved);
        k = apply_hidden_rope(ctx, k, k_pe != nullptr ? k_pe : pe, heads, dim_head, rope_interleaved);
    }
    dade_tensor * out = dade_ext_attention_ext(ctx, q, k, v, heads, mask, false, ctx->flash_attn_enabled, 1.0f,
                                               nullptr);
    if (auto gate = child_block<Linear>(*this, "to_gate_logits")) {
        // from the block input, not the context: one factor in (0, 2) per head
        dade_tensor * g   = dade_ext_scale(c, dade_sigmoid(c, gate->forward(ctx, x)), 2.0f, true);
        // The gate becomes [1, heads, Nq, B] against an output of [dim_head, heads, Nq, B], so one
        // factor covers all channels of a head. A logit of 0 gives 2 · 0.5 = 1 and leaves that
        // head as it was.
        const int64_t Nq  = out->ne[1], B = out->ne[2];
        g                 = dade_reshape_4d(c, g, 1, heads, Nq, B);
        dade_tensor * o4  = dade_reshape_4d(c, dade_cont(c, out), dim_head, heads, Nq, B);
        out               = dade_reshape_3d(c, dade_mul(c, o4, g), heads * dim_head, Nq, B);
    }
    return child_block<Linear>(*this, "to_out.0")->forward(ctx, out);
}

BasicAVTransformerBlock::BasicAVTransformerBlock(int64_t hidden, int64_t audio_hidden, int64_t heads,
                                                 int64_t audio_heads, int64_t head_dim, int64_t audio_head_dim,
                                                 int64_t context_dim, int64_t audio_context_dim, bool gated,
                                                 bool cross_attention_adaln, bool rope_interleaved,
                                                 bool video_ff_bias, bool audio_ff_bias) :
    hidden_size(hidden),
    audio_hidden_size(audio_hidden),
    cross_attention_adaln(cross_attention_adaln) {
    using A = CrossAttention;
    // Only the video self-attention receives rope_interleaved; the other attentions are built with
    // false.
    blocks["attn1"] = std::make_shared<A>(hidden, hidden, heads, head_dim, gated, rope_interleaved);
    blocks["audio_attn1"] = std::make_shared<A>(audio_hidden, audio_hidden, audio_heads, audio_head_dim, gated, false);
    blocks["attn2"] = std::make_shared<A>(hidden, context_dim, heads, head_dim, gated, false);
    blocks["audio_attn2"] =
        std::make_shared<A>(audio_hidden, audio_context_dim, audio_heads, audio_head_dim, gated, false);
    // Both directions of the exchange use the audio head count and head width, so video tokens are
    // projected to the audio inner width. The two cross tables must therefore be made for the
    // audio head layout.
    blocks["audio_to_video_attn"] = std::make_shared<A>(hidden, audio_hidden, audio_heads, audio_head_dim, gated, false);
    blocks["video_to_audio_attn"] = std::make_shared<A>(audio_hidden, hidden, audio_heads, audio_head_dim, gated, false);
    blocks["ff"] = std::make_shared<FeedForward>(hidden, hidden, 4, FeedForward::Activation::GELU, false, video_ff_bias);
    blocks["audio_ff"] = std::make_shared<FeedForward>(audio_hidden, audio_hidden, 4, FeedForward::Activation::GELU,
                                                       false, audio_ff_bias);
}

void BasicAVTransformerBlock::init_params(dade_context * ctx, const TensorStorageMap & storage_map,
                                          const std::string prefix) {
    // Rows 0-2 are shift, scale and gate of the self-attention, rows 3-5 those of the
    // feed-forward, and rows 6-8, present only with AdaLN text attention, those of the text
    // cross-attention. forward derives the same count and the two must stay equal.
    const int64_t R     = cross_attention_adaln ? 9 : 6;
    auto          table = [&](const char * name, int64_t width, int64_t rows) {
        const dade_type t = block_storage_type(storage_map, prefix + name, DADE_TYPE_F32);
        params[name]      = dade_new_tensor_2d(ctx, t, width, rows);
    };
    table("scale_shift_table", hidden_size, R);
    table("audio_scale_shift_table", audio_hidden_size, R);
    if (cross_attention_adaln) {
        table("prompt_scale_shift_table", hidden_size, 2);
        table("audio_prompt_scale_shift_table", audio_hidden_size, 2);
    }
    // Rows 0-1 modulate the audio-to-video step and rows 2-3 the video-to-audio step, each pair as
    // scale then shift; row 4 is the gate of the update to the stream the table belongs to.
    table("scale_shift_table_a2v_ca_audio", audio_hidden_size, 5);
    table("scale_shift_table_a2v_ca_video", hidden_size, 5);
}

// Adds the learned table to each timestep's embedding and returns the chosen rows as separate
// tensors. rows must be the table's full row count even when a few are wanted, because T is
// derived from it: 144 values at width 8 and 9 rows give T = 2.
std::vector<dade_tensor *> BasicAVTransformerBlock::get_ada_values(DADERunnerContext * ctx, dade_tensor * table,
                                                                   dade_tensor * embedding, int64_t width,
                                                                   int64_t rows, int64_t first, int64_t count) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  T = dade_nelements(embedding) / (width * rows);
    // init_params may create the table in the type of the stored weights, so it is brought to F32
    // before the sum.
    if (table->type != DADE_TYPE_F32) {
        table = dade_cast(c, table, DADE_TYPE_F32);
    }
    dade_tensor * e   = dade_reshape_3d(c, dade_cont(c, embedding), width, rows, T);
    dade_tensor * t   = dade_reshape_3d(c, dade_cont(c, table), width, rows, 1);
    dade_tensor * sum = dade_add(c, dade_repeat(c, t, e), e);
    const int64_t end = count < 0 ? rows : first + count;
    std::vector<dade_tensor *> out;
    for (int64_t r = first; r < end; ++r) {
        // Stepping by nb[2] picks row r of every timestep, which gives the [width, 1, T] shape
        // that modulate and apply_gate test for.
        out.push_back(dade_cont(c, dade_view_3d(c, sum, width, 1, T, sum->nb[1], sum->nb[2], size_t(r) * sum->nb[1])));
    }
    return out;
}

// Without AdaLN this is a normalised cross-attention with no shift, scale or gate. With it, rows
// 6, 7 and 8 of the stream's nine-row table supply them. Text tokens carry no rotary table in
// either case.
dade_tensor * BasicAVTransformerBlock::apply_text_cross_attention(DADERunnerContext * ctx, dade_tensor * x,
                                                                  dade_tensor * context, CrossAttention & attention,
                                                                  dade_tensor * table, dade_tensor * prompt_table,
                                                                  dade_tensor * embedding,
                                                                  dade_tensor * prompt_embedding, int64_t width,
                                                                  dade_tensor * mask) {
    dade_context * c = ctx->dade_ctx;
    if (!cross_attention_adaln) {
        return attention.forward(ctx, dade_rms_norm(c, x, kNormEps), context, mask, nullptr, nullptr);
    }
    const auto    q  = get_ada_values(ctx, table, embedding, width, 9, 6, 3);
    dade_tensor * xq = modulate(c, dade_rms_norm(c, x, kNormEps), q[0], q[1]);
    // The context is modulated only when both the table and its embedding are given. The prompt
    // table has the stream's width, so the context must have that width as well.
    if (prompt_table != nullptr && prompt_embedding != nullptr) {
        const auto kv = get_ada_values(ctx, prompt_table, prompt_embedding, width, 2);
        context       = modulate(c, context, kv[0], kv[1]);
    }
    return apply_gate(c, attention.forward(ctx, xq, context, mask, nullptr, nullptr), q[2]);
}

// Runs self-attention and text attention per stream, then the exchange, then the feed-forwards,
// each adding its update to the stream. The order matters because each step normalises the result
// of the one before.
std::pair<dade_tensor *, dade_tensor *> BasicAVTransformerBlock::forward(
    DADERunnerContext * ctx, dade_tensor * vx, dade_tensor * ax, dade_tensor * context, dade_tensor * audio_context,
    dade_tensor * text_mask, dade_tensor * timestep, dade_tensor * audio_timestep, dade_tensor * video_pe,
    dade_tensor * audio_pe, dade_tensor * cross_video_pe, dade_tensor * cross_audio_pe,
    dade_tensor * av_ca_video_scale_shift, dade_tensor * av_ca_audio_scale_shift, dade_tensor * av_ca_a2v_gate,
    dade_tensor * av_ca_v2a_gate, dade_tensor * prompt_timestep, dade_tensor * audio_prompt_timestep,
    dade_tensor * self_mask) {
    dade_context * c      = ctx->dade_ctx;
    auto           attn1  = child_block<CrossAttention>(*this, "attn1");
    auto           attn2  = child_block<CrossAttention>(*this, "attn2");
    auto           aattn1 = child_block<CrossAttention>(*this, "audio_attn1");
    auto           aattn2 = child_block<CrossAttention>(*this, "audio_attn2");
    auto           a2v    = child_block<CrossAttention>(*this, "audio_to_video_attn");
    auto           v2a    = child_block<CrossAttention>(*this, "video_to_audio_attn");
    auto           ff     = child_block<FeedForward>(*this, "ff");
    auto           aff    = child_block<FeedForward>(*this, "audio_ff");
    dade_tensor *  table  = own_param(*this, "scale_shift_table");
    dade_tensor *  atable = own_param(*this, "audio_scale_shift_table");
    const int64_t  R      = cross_attention_adaln ? 9 : 6;
    const int64_t  D = hidden_size, A = audio_hidden_size;
    // An audio stream that is null or empty skips all audio steps and the exchange, and ax is
    // returned untouched.
    const bool     audio = ax != nullptr && dade_nelements(ax) > 0 && ax->ne[1] > 0;

    const auto V = get_ada_values(ctx, table, timestep, D, R);
    vx = dade_add(c, vx,
                  apply_gate(c, attn1->forward(ctx, modulate(c, dade_rms_norm(c, vx, kNormEps), V[0], V[1]), nullptr,
                                               self_mask, video_pe, nullptr),
                             V[2]));
    vx = dade_add(c, vx,
                  apply_text_cross_attention(ctx, vx, context, *attn2, table,
                                             cross_attention_adaln ? own_param(*this, "prompt_scale_shift_table") : nullptr,
                                             timestep, prompt_timestep, D, text_mask));
    if (audio) {
        const auto Av = get_ada_values(ctx, atable, audio_timestep, A, R);
        ax = dade_add(c, ax,
                      apply_gate(c, aattn1->forward(ctx, modulate(c, dade_rms_norm(c, ax, kNormEps), Av[0], Av[1]),
                                                    nullptr, nullptr, audio_pe, nullptr),
                                 Av[2]));
        ax = dade_add(c, ax,
                      apply_text_cross_attention(
                          ctx, ax, audio_context, *aattn2, atable,
                          cross_attention_adaln ? own_param(*this, "audio_prompt_scale_shift_table") : nullptr,
                          audio_timestep, audio_prompt_timestep, A, text_mask));
        // Both streams are normalised once, before either exchange update is added, so the
        // video-to-audio step reads the video as it was before audio reached it.
        dade_tensor * vn     = dade_rms_norm(c, vx, kNormEps);
        dade_tensor * an     = dade_rms_norm(c, ax, kNormEps);
        dade_tensor * vtab   = own_param(*this, "scale_shift_table_a2v_ca_video");
        dade_tensor * atab   = own_param(*this, "scale_shift_table_a2v_ca_audio");
        // The embedding passed here holds four rows and the gate has its own one-row embedding, so
        // the five-row table is sliced to match each.
        const auto    CV     = get_ada_values(ctx, dade_ext_slice(c, vtab, 1, 0, 4, true), av_ca_video_scale_shift, D, 4);
        const auto    CA     = get_ada_values(ctx, dade_ext_slice(c, atab, 1, 0, 4, true), av_ca_audio_scale_shift, A, 4);
        // Here the scale comes first in the table, unlike the self-attention rows, hence index 1
        // as shift and index 0 as scale.
        dade_tensor * u      = a2v->forward(ctx, modulate(c, vn, CV[1], CV[0]), modulate(c, an, CA[1], CA[0]), nullptr,
                                            cross_video_pe, cross_audio_pe);
        const auto    g      = get_ada_values(ctx, dade_ext_slice(c, vtab, 1, 4, 5, true), av_ca_a2v_gate, D, 1);
        dade_tensor * w      = v2a->forward(ctx, modulate(c, an, CA[3], CA[2]), modulate(c, vn, CV[3], CV[2]), nullptr,
                                            cross_audio_pe, cross_video_pe);
        const auto    g2     = get_ada_values(ctx, dade_ext_slice(c, atab, 1, 4, 5, true), av_ca_v2a_gate, A, 1);
        vx                   = dade_add(c, vx, apply_gate(c, u, g[0]));
        ax                   = dade_add(c, ax, apply_gate(c, w, g2[0]));
        const auto Af        = get_ada_values(ctx, atable, audio_timestep, A, R, 3, 3);
        ax = dade_add(c, ax, apply_gate(c, aff->forward(ctx, modulate(c, dade_rms_norm(c, ax, kNormEps), Af[0], Af[1])),
                                        Af[2]));
    }
    // The video feed-forward runs last, so it sees the audio update when there is one; rows 3-5
    // are its shift, scale and gate.
    const auto F = get_ada_values(ctx, table, timestep, D, R, 3, 3);
    vx = dade_add(c, vx, apply_gate(c, ff->forward(ctx, modulate(c, dade_rms_norm(c, vx, kNormEps), F[0], F[1])), F[2]));
    return { vx, ax };
}

} // namespace LTXV
