// The LTX audio-video model block: the embedders and timestep modulators of
// the prelude, a range of layers with a graph cut after each, the final
// layer of the epilogue, and the text-side blocks.
#include "model/diffusion/ltxv/ltxv_model.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"

namespace LTXV {

namespace {


// Builds the layers as named children of block objects and wires them into a compute graph, where
// tensors carry the width first, then tokens, then batch. Prelude turns latents into token streams
// and runs the timestep modulators once, run_blocks hands that one Modulation to each layer in its
// range, and epilogue reuses the two embedded timesteps in it to shift and scale the output. The
// ownership flags decide in the constructor and init_params which children and tables exist, so
// prelude needs an instance built with embedders and epilogue one built with the final layer.
std::shared_ptr<Linear> f32_linear(int64_t in, int64_t out) {
    return std::make_shared<Linear>(in, out, true, true);
}

// Null and zero-length streams are treated alike, which lets prelude accept a pass without sound;
// ne[1] is the latent count S in the audio layout [bins, S, channels, B].
bool has_tokens(dade_tensor * x) {
    return x != nullptr && dade_nelements(x) > 0 && x->ne[1] > 0;
}

// (shift, scale) of a final table [width, 2] over embedded timesteps [width, n].
std::pair<dade_tensor *, dade_tensor *> final_shift_scale(dade_context * c, dade_tensor * table, dade_tensor * emb,
                                                          int64_t width) {
    // n comes from the element count, so emb may have any shape whose elements divide into columns
    // of this width: 19200 elements at width 3840 give n = 5.
    const int64_t n   = dade_nelements(emb) / width;
    // init_params may create the table in the checkpoint's stored type, so anything but F32 is
    // cast here before it is added to the embedding.
    dade_tensor * t3  = dade_reshape_3d(c, dade_cont(c, table->type == DADE_TYPE_F32 ? table
                                                                                     : dade_cast(c, table, DADE_TYPE_F32)),
                                        width, 2, 1);
    dade_tensor * e3  = dade_reshape_3d(c, dade_cont(c, emb), width, 1, n);
    // tpl only supplies the target shape for the repeats: the table is repeated n times along the
    // third axis and the embedding twice along the second, so each timestep gets both rows.
    dade_tensor * tpl = dade_new_tensor_3d(c, DADE_TYPE_F32, width, 2, n);
    dade_tensor * sum = dade_add(c, dade_repeat(c, t3, tpl), dade_repeat(c, e3, tpl));
    auto row = [&](int64_t r) {
        // Row r starts r · nb[1] bytes into the sum and keeps its stride nb[2], giving [width, 1,
        // n]. The 1 stands where the stream has its tokens, so one row serves all tokens of a
        // batch entry.
        return dade_cont(c, dade_view_3d(c, sum, width, 1, n, sum->nb[1], sum->nb[2], size_t(r) * sum->nb[1]));
    };
    return { row(0), row(1) };
}

} // namespace

TimestepEmbedder::TimestepEmbedder(int64_t width, int32_t frequency_embedding_size) :
    Qwen::TimestepEmbedding(frequency_embedding_size, width, width, 0, true),
    frequency_embedding_size(frequency_embedding_size) {
    // The base constructor has already registered both layers when this runs; the cast is
    // unchecked, so these names must stay in step with the base class and refer to Linear blocks.
    for (const char * name : { "linear_1", "linear_2" }) {
        std::static_pointer_cast<Linear>(blocks[name])->force_f32 = true;
    }
}

dade_tensor * TimestepEmbedder::forward(DADERunnerContext * ctx, dade_tensor * t) {
    // The scale is 1 because any multiplier has been applied to t by prelude; a further factor
    // here would apply it twice.
    dade_tensor * e = dade_ext_timestep_embedding(ctx->dade_ctx, t, frequency_embedding_size, 10000, 1.0f);
    return Qwen::TimestepEmbedding::forward(ctx, e);
}

// One linear layer emits all chunks side by side, so num_chunks must equal the number of
// width-sized parts the consumer cuts out: 6 chunks at width 3840 make 23040 values per timestep.
AdaLayerNormSingle::AdaLayerNormSingle(int64_t embedding_dim, int64_t num_chunks) :
    embedding_dim(embedding_dim),
    num_chunks(num_chunks) {
    blocks["emb.timestep_embedder"] = std::make_shared<TimestepEmbedder>(embedding_dim, 256);
    blocks["linear"]                = f32_linear(embedding_dim, embedding_dim * num_chunks);
}

std::pair<dade_tensor *, dade_tensor *> AdaLayerNormSingle::forward(DADERunnerContext * ctx, dade_tensor * t) {
    dade_tensor * e = child_block<TimestepEmbedder>(*this, "emb.timestep_embedder")->forward(ctx, t);
    // The embedding is returned as it was before the SiLU, which feeds only the linear layer;
    // epilogue adds that raw embedding to the final tables.
    return { child_block<Linear>(*this, "linear")->forward(ctx, dade_silu(ctx->dade_ctx, e)), e };
}

NormSingleLinearTextProjection::NormSingleLinearTextProjection(int64_t in, int64_t out) :
    in_features(in),
    out_features(out) {
    blocks["linear_1"] = f32_linear(in, out);
}

dade_tensor * NormSingleLinearTextProjection::forward(DADERunnerContext * ctx, dade_tensor * x) {
    // No normalisation takes place here, whatever the class name suggests; x goes straight into
    // the linear layer.
    return child_block<Linear>(*this, "linear_1")->forward(ctx, x);
}

PixArtAlphaTextProjection::PixArtAlphaTextProjection(int64_t in, int64_t hidden, int64_t out) {
    blocks["linear_1"] = f32_linear(in, hidden);
    blocks["linear_2"] = f32_linear(hidden, out < 0 ? hidden : out);
}

dade_tensor * PixArtAlphaTextProjection::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * h = dade_ext_gelu(ctx->dade_ctx, child_block<Linear>(*this, "linear_1")->forward(ctx, x), true);
    return child_block<Linear>(*this, "linear_2")->forward(ctx, h);
}

BasicTransformerBlock1D::BasicTransformerBlock1D(int64_t dim, int64_t heads, int64_t dim_head, bool rope_interleaved,
                                                 bool gated) {
    // Query and context widths are both dim, and forward passes a null context, since this block
    // attends over its own sequence.
    blocks["attn1"] = std::make_shared<CrossAttention>(dim, dim, heads, dim_head, gated, rope_interleaved);
    blocks["ff"]    = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GELU, false, true);
}

dade_tensor * BasicTransformerBlock1D::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe,
                                               dade_tensor * mask) {
    dade_context * c = ctx->dade_ctx;
    // The norm is applied to the input of each sub-layer, and the residual adds to the
    // unnormalised x. The feed-forward step then normalises the x that attention has already
    // updated, so the two steps can't be swapped or merged.
    x = dade_add(c, x, child_block<CrossAttention>(*this, "attn1")->forward(ctx, dade_rms_norm(c, x, kNormEps), nullptr, mask,
                                                                    pe, nullptr));
    return dade_add(c, x, child_block<FeedForward>(*this, "ff")->forward(ctx, dade_rms_norm(c, x, kNormEps)));
}

Embeddings1DConnector::Embeddings1DConnector(int64_t dim, int64_t heads, int64_t dim_head, int64_t num_layers,
                                             int64_t num_registers, bool rope_interleaved, bool gated_attention) :
    dim(dim),
    heads(heads),
    dim_head(dim_head),
    num_layers(num_layers),
    num_registers(num_registers),
    rope_interleaved(rope_interleaved),
    gated_attention(gated_attention) {
    // The index in the name is the link to the checkpoint tensors, and layer() rebuilds the same
    // string, so both must change together.
    for (int64_t i = 0; i < num_layers; ++i) {
        blocks["transformer_1d_blocks." + std::to_string(i)] =
            std::make_shared<BasicTransformerBlock1D>(dim, heads, dim_head, rope_interleaved, gated_attention);
    }
}

void Embeddings1DConnector::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // Without registers no parameter is created, and append_registers then returns its input
    // unchanged.
    if (num_registers > 0) {
        params["learnable_registers"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, dim, num_registers);
    }
}

std::shared_ptr<BasicTransformerBlock1D> Embeddings1DConnector::layer(int64_t i) {
    return child_block<BasicTransformerBlock1D>(*this, "transformer_1d_blocks." + std::to_string(i));
}

dade_tensor * Embeddings1DConnector::append_registers(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * registers = own_param(*this, "learnable_registers");
    // This test also keeps a register count of zero out of the division below.
    if (num_registers <= 0 || registers == nullptr) {
        return x;
    }
    const int64_t r = num_registers, L = x->ne[1], B = x->ne[2];
    // c is the number of whole register sets, rounded up. With r = 128, L = 300 gives (1024 + 127)
    // / 128 = 8 sets and target 1024, while L = 1100 gives 9 sets and target 1152.
    const int64_t c = (std::max<int64_t>(L, 1024) + r - 1) / r, target = r * c;
    // The target is never below L, so this catches the exact fit, such as L = 1024 with r = 128,
    // where the tail would be empty.
    if (L >= target) {
        return x;
    }
    dade_context * g     = ctx->dade_ctx;
    dade_tensor *  tpl   = dade_new_tensor_3d(g, DADE_TYPE_F32, dim, target, B);
    dade_tensor *  tiled = dade_repeat(g, dade_reshape_3d(g, registers, dim, r, 1), tpl);
    // Tiling starts at position 0 and the first L columns are cut off, so the register used
    // depends on the absolute position, not on the distance from the text: with L = 300 and r =
    // 128 the first one appended is number 44.
    dade_tensor *  tail  = dade_ext_slice(g, tiled, 1, L, target, true);
    return dade_concat(g, x, tail, 1);
}

LTXAVModelBlock::LTXAVModelBlock(const LTXAVConfig & c, int32_t begin, int32_t end, bool embedders, bool final_layer,
                                 bool text_embedders) :
    config(c),
    block_begin(begin),
    block_end(end),
    owns_embedders(embedders),
    owns_final_layer(final_layer),
    owns_text_embedders(text_embedders) {
    // R is the number of chunks per timestep that the main modulators produce. The layers get the
    // same cross_attention_adaln flag below, so both sides must follow the one setting.
    const int64_t R = c.cross_attention_adaln ? 9 : 6;
    const int64_t D = c.hidden_size, A = c.audio_hidden_size;
    if (embedders) {
        blocks["patchify_proj"]       = f32_linear(c.in_channels, D);
        blocks["audio_patchify_proj"] = f32_linear(c.audio_in_channels, A);
        blocks["adaln_single"]        = std::make_shared<AdaLayerNormSingle>(D, R);
        blocks["audio_adaln_single"]  = std::make_shared<AdaLayerNormSingle>(A, R);
        if (c.cross_attention_adaln) {
            blocks["prompt_adaln_single"]       = std::make_shared<AdaLayerNormSingle>(D, 2);
            blocks["audio_prompt_adaln_single"] = std::make_shared<AdaLayerNormSingle>(A, 2);
        }
        blocks["av_ca_video_scale_shift_adaln_single"] = std::make_shared<AdaLayerNormSingle>(D, 4);
        blocks["av_ca_a2v_gate_adaln_single"]          = std::make_shared<AdaLayerNormSingle>(D, 1);
        blocks["av_ca_audio_scale_shift_adaln_single"] = std::make_shared<AdaLayerNormSingle>(A, 4);
        blocks["av_ca_v2a_gate_adaln_single"]          = std::make_shared<AdaLayerNormSingle>(A, 1);
    }
    if (text_embedders) {
        // Three outcomes are possible: the two-layer projection, the single linear one, or no
        // block at all. The last also happens for a projection marked present when
        // caption_projection_norm_linear is true and caption_projection_in_dit is false, as in the
        // defaults, so a lookup by name must allow for its absence.
        auto projection = [&](const char * name, bool present, int64_t width) {
            if (!present) {
                return;
            }
            if (!c.caption_projection_norm_linear) {
                blocks[name] = std::make_shared<PixArtAlphaTextProjection>(c.caption_channels, width, width);
            } else if (c.caption_projection_in_dit) {
                blocks[name] = std::make_shared<NormSingleLinearTextProjection>(c.caption_channels, width);
            }
        };
        projection("caption_projection", c.has_caption_projection, D);
        projection("audio_caption_projection", c.has_audio_caption_projection, A);
        if (c.has_video_connector) {
            blocks["video_embeddings_connector"] = std::make_shared<Embeddings1DConnector>(
                c.video_connector_dim, c.video_connector_heads, c.video_connector_head_dim, c.video_connector_layers,
                c.video_connector_registers, c.video_connector_rope_interleaved, c.video_connector_gated_attention);
        }
        if (c.has_audio_connector) {
            blocks["audio_embeddings_connector"] = std::make_shared<Embeddings1DConnector>(
                c.audio_connector_dim, c.audio_connector_heads, c.audio_connector_head_dim, c.audio_connector_layers,
                c.audio_connector_registers, c.audio_connector_rope_interleaved, c.audio_connector_gated_attention);
        }
    }
    // Only this local resolves a negative end; the block_end member keeps the negative value, so
    // its readers have to resolve it themselves.
    const int64_t last = end < 0 ? c.num_layers : end;
    for (int64_t i = begin; i < last; ++i) {
        // Names carry the index within the whole model, not within the stage: a range of 14 to 28
        // registers transformer_blocks.14 to transformer_blocks.27, which lets each stage find its
        // own tensors and run_blocks use global indices.
        blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<BasicAVTransformerBlock>(
            D, A, c.num_attention_heads, c.audio_num_attention_heads, c.attention_head_dim, c.audio_attention_head_dim,
            c.cross_attention_dim, c.audio_cross_attention_dim, c.gated_self_attention || c.gated_cross_attention,
            c.cross_attention_adaln, c.rope_interleaved, c.video_ff_bias, c.audio_ff_bias);
    }
    if (final_layer) {
        blocks["norm_out"]       = std::make_shared<LayerNorm>(D, kNormEps, false);
        blocks["proj_out"]       = f32_linear(D, c.out_channels);
        blocks["audio_norm_out"] = std::make_shared<LayerNorm>(A, kNormEps, false);
        blocks["audio_proj_out"] = f32_linear(A, c.audio_out_channels);
    }
}

void LTXAVModelBlock::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    if (owns_final_layer) {
        for (auto [name, width] : { std::pair<const char *, int64_t>{ "scale_shift_table", config.hidden_size },
                                    { "audio_scale_shift_table", config.audio_hidden_size } }) {
            // The name is appended to prefix directly, so prefix must already end in its dot,
            // unlike the one given to detect_from_weights. If the table isn't listed, F32 is used.
            const dade_type t = block_storage_type(storage_map, prefix + name, DADE_TYPE_F32);
            params[name]      = dade_new_tensor_2d(ctx, t, width, 2);
        }
    }
    if (owns_embedders && config.has_keyframes_abs_pos_embedding) {
        // The single column is broadcast over all tokens of the first latent frame when it is
        // added.
        params["keyframes_abs_pos_embedding"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, config.hidden_size, 1);
    }
}

dade_tensor * LTXAVModelBlock::apply_keyframes_abs_pos_embedding(DADERunnerContext * ctx, dade_tensor * x,
                                                                 int64_t n) {
    dade_tensor * e = own_param(*this, "keyframes_abs_pos_embedding");
    // The stream passes through untouched if the embedding is switched off or missing, or if it
    // holds fewer than n tokens.
    if (!config.has_keyframes_abs_pos_embedding || e == nullptr || n <= 0 || x->ne[1] < n) {
        return x;
    }
    dade_context * c    = ctx->dade_ctx;
    dade_tensor *  head = dade_add(c, dade_ext_slice(c, x, 1, 0, n, true), e);
    // With a single latent frame the head is the whole stream, and there is no remainder to slice
    // and concatenate.
    if (x->ne[1] == n) {
        return head;
    }
    return dade_concat(c, head, dade_ext_slice(c, x, 1, n, x->ne[1], true), 1);
}

LTXAVModelBlock::PreludeOut LTXAVModelBlock::prelude(DADERunnerContext * ctx, dade_tensor * vx, dade_tensor * ax,
                                                     dade_tensor * timestep, dade_tensor * audio_timestep) {
    dade_context * c = ctx->dade_ctx;
    DADE_ASSERT(vx->ne[3] % config.in_channels == 0);
    // Batch and channels share the fourth dimension: 256 entries at 128 channels mean B = 2. The
    // assertion above rejects a count that would leave a partial batch entry.
    const int64_t B = vx->ne[3] / config.in_channels;
    const int64_t W = vx->ne[0], H = vx->ne[1], T = vx->ne[2];
    PreludeOut    out;
    dade_tensor * tokens = dade_reshape_3d(c, dade_cont(c, vx), W * H * T, config.in_channels, B);
    // Flattening leaves [tokens, channels, B]; the swap puts channels first, as the linear layer
    // needs. Width runs fastest and time slowest, so the first W · H tokens are exactly the first
    // latent frame, which the keyframe embedding relies on.
    tokens               = dade_cont(c, dade_permute(c, tokens, 1, 0, 2, 3));
    out.vx = apply_keyframes_abs_pos_embedding(ctx, child_block<Linear>(*this, "patchify_proj")->forward(ctx, tokens), W * H);
    if (has_tokens(ax)) {
        const int64_t bins = ax->ne[0], S = ax->ne[1], ch = ax->ne[2], AB = ax->ne[3];
        // Bins and channels must be neighbours before they can be merged into one token width, by
        // default 16 · 8 = 128, which has to equal audio_in_channels.
        dade_tensor * a    = dade_cont(c, dade_permute(c, ax, 0, 2, 1, 3));  // [bins, channels, S, B]
        out.ax             = child_block<Linear>(*this, "audio_patchify_proj")
                     ->forward(ctx, dade_reshape_3d(c, a, bins * ch, S, AB));
    }
    // The audio modulators below run even when there is no audio stream, so without a separate
    // audio timestep they take the video's.
    dade_tensor * like = audio_timestep != nullptr ? audio_timestep : timestep;
    DADE_ASSERT(timestep != nullptr && like != nullptr);
    const float   m  = config.timestep_scale;
    dade_tensor * tm = dade_scale(c, timestep, m);
    dade_tensor * am = dade_scale(c, like, m);
    Modulation &  md = out.modulation;
    auto ada = [&](const char * name, dade_tensor * t) { return child_block<AdaLayerNormSingle>(*this, name)->forward(ctx, t); };
    std::tie(md.timestep, md.embedded_timestep)             = ada("adaln_single", tm);
    std::tie(md.audio_timestep, md.audio_embedded_timestep) = ada("audio_adaln_single", am);
    if (config.cross_attention_adaln) {
        md.prompt_timestep       = ada("prompt_adaln_single", am).first;
        md.audio_prompt_timestep = ada("audio_prompt_adaln_single", am).first;
    }
    dade_tensor * at = like;
    // The video-side modulators need one column per video timestep. A single audio value is
    // repeated, for example 1 to 5, while any other mismatch, such as 3 against 5, stops at the
    // assertion.
    if (like->ne[0] != timestep->ne[0]) {
        dade_tensor * timestep_ = like;  // named for the assertion text
        DADE_ASSERT(timestep_->ne[0] == 1);
        at = dade_repeat(c, like, timestep);
    }
    const float f              = config.av_ca_timestep_scale / config.timestep_scale;
    md.av_ca_video_scale_shift = ada("av_ca_video_scale_shift_adaln_single", at).first;
    md.av_ca_a2v_gate          = ada("av_ca_a2v_gate_adaln_single", dade_scale(c, at, f)).first;
    md.av_ca_audio_scale_shift = ada("av_ca_audio_scale_shift_adaln_single", like).first;
    md.av_ca_v2a_gate          = ada("av_ca_v2a_gate_adaln_single", dade_scale(c, like, f)).first;
    return out;
}

std::pair<dade_tensor *, dade_tensor *> LTXAVModelBlock::run_blocks(
    DADERunnerContext * ctx, dade_tensor * vx, dade_tensor * ax, dade_tensor * context, dade_tensor * audio_context,
    const Modulation & m, dade_tensor * video_pe, dade_tensor * audio_pe, dade_tensor * cross_video_pe,
    dade_tensor * cross_audio_pe, int32_t begin, int32_t end) {
    // end is exclusive and must already be resolved: a negative value runs no layer and returns
    // the streams as they came.
    for (int32_t i = begin; i < end; ++i) {
        auto block = child_block<BasicAVTransformerBlock>(*this, "transformer_blocks." + std::to_string(i));
        // The caller must test for the null pair, since layers before the missing one have already
        // been added to the graph.
        if (!block) {
            LOG_ERROR("ltxav staged forward: transformer block %d is not in this stage", i);
            return { nullptr, nullptr };
        }
        std::tie(vx, ax) = block->forward(ctx, vx, ax, context, audio_context, nullptr, m.timestep, m.audio_timestep,
                                          video_pe, audio_pe, cross_video_pe, cross_audio_pe,
                                          m.av_ca_video_scale_shift, m.av_ca_audio_scale_shift, m.av_ca_a2v_gate,
                                          m.av_ca_v2a_gate, m.prompt_timestep, m.audio_prompt_timestep, nullptr);
        const std::string group = "ltxav.transformer_blocks." + std::to_string(i);
        // Marking the streams under a group name that is unique to the layer makes each layer
        // boundary a place where the graph can be cut. Both streams cross that boundary, so audio
        // is marked too when present.
        dv::dade_graph_cut::mark_graph_cut(vx, group, "vx");
        if (ax != nullptr) {
            dv::dade_graph_cut::mark_graph_cut(ax, group, "ax");
        }
    }
    return { vx, ax };
}

std::pair<dade_tensor *, dade_tensor *> LTXAVModelBlock::epilogue(DADERunnerContext * ctx, dade_tensor * vx,
                                                                  dade_tensor * ax, const Modulation & m,
                                                                  int64_t width, int64_t height, int64_t frames,
                                                                  int64_t sound_latents) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  D = config.hidden_size, A = config.audio_hidden_size;
    auto [shift, scale] = final_shift_scale(c, own_param(*this, "scale_shift_table"), m.embedded_timestep, D);
    dade_tensor * v = child_block<LayerNorm>(*this, "norm_out")->forward(ctx, vx);
    v               = child_block<Linear>(*this, "proj_out")->forward(ctx, modulate(c, v, shift, scale));
    const int64_t B = v->ne[2];
    // This undoes the token layout of prelude, so width · height · frames must equal the token
    // count, and the batch goes back into the fourth dimension beside the channels.
    v = dade_cont(c, dade_permute(c, v, 1, 0, 2, 3));  // [Nv, out, B]
    v = dade_reshape_4d(c, v, width, height, frames, config.out_channels * B);
    // With sound_latents at zero a non-null ax comes back as the hidden token stream, not as a
    // velocity.
    if (ax == nullptr || sound_latents <= 0) {
        return { v, ax };
    }
    auto [ashift, ascale] = final_shift_scale(c, own_param(*this, "audio_scale_shift_table"), m.audio_embedded_timestep, A);
    dade_tensor * a = child_block<LayerNorm>(*this, "audio_norm_out")->forward(ctx, ax);
    a               = child_block<Linear>(*this, "audio_proj_out")->forward(ctx, modulate(c, a, ashift, ascale));
    const int64_t AB = a->ne[2];
    // Each token is split back into bins and channels, so audio_out_channels must equal their
    // product, 16 · 8 = 128 by default; the permute then restores the [bins, S, channels, B] order
    // that prelude took in.
    a = dade_reshape_4d(c, dade_cont(c, a), config.audio_latent_bins, config.audio_latent_channels, sound_latents, AB);
    return { v, dade_cont(c, dade_permute(c, a, 0, 2, 1, 3)) };
}

} // namespace LTXV
