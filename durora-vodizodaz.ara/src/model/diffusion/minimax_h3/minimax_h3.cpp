// The MiniMax-H3 transformer's graph steps. The patch projections run once
// over the concatenation of every video (condition videos, then the
// target), respectively every sound carrier, and the segments then cut the
// sequence from those embeddings in layout order.
#include "model/diffusion/minimax_h3/minimax_h3.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "model/diffusion/dit/dit.h"

#include "dade-backend.h"

namespace MiniMaxH3 {
namespace {

// The cast is not checked at run time, so the name must be one that the constructor registered as
// a Linear.
std::shared_ptr<Linear> linear_of(DADEBlock & b, const std::string & name) {
    return std::static_pointer_cast<Linear>(b.blocks[name]);
}

// The values in one flattened patch, for example 1 * 2 * 2 * 16 = 64. Both the video input
// projection and the final video output use it, which keeps the two ends of the model in step.
int64_t patch_features(const Config & c) {
    return int64_t(c.patch_t) * c.patch_h * c.patch_w * c.video_channels;
}

// The tokens [start, end) of x as a contiguous copy.
dade_tensor * tokens_of(dade_context * c, dade_tensor * x, int64_t start, int64_t end) {
    // Tokens lie along the second dimension, so the view starts start * nb[1] bytes in and keeps
    // the row stride. It addresses two dimensions only, so x must have been flattened to [width,
    // tokens] before.
    return dade_cont(c, dade_view_2d(c, x, x->ne[0], end - start, x->nb[1], size_t(start) * x->nb[1]));
}

// Null stands for an empty sequence, so loops can start from nullptr and the first piece is taken
// as it is. Later pieces are appended along the token dimension and need the same width.
dade_tensor * join(dade_context * c, dade_tensor * a, dade_tensor * b) {
    return a == nullptr ? b : dade_concat(c, a, b, 1);
}

} // namespace

// The block names double as weight names: detect_from_weights reads this embedder's three sizes
// from proj_in and proj_out.
TimeEmbedder::TimeEmbedder(int64_t in, int64_t hidden, int64_t out) {
    blocks["proj_in"]  = std::make_shared<Linear>(in, hidden, true, true);
    blocks["proj_out"] = std::make_shared<Linear>(hidden, out, true, true);
}

dade_tensor * TimeEmbedder::forward(DADERunnerContext * ctx, dade_tensor * x) {
    return linear_of(*this, "proj_out")->forward(ctx, dade_silu(ctx->dade_ctx, linear_of(*this, "proj_in")->forward(ctx, x)));
}

// The modulation produces two vectors of hidden_size per row, a shift and a scale. Its last two
// flags are opposites, so exactly one of them is set, depending on whether a curve table exists.
FinalLayer::FinalLayer(const Config & cfg) : config(cfg) {
    blocks["norm"]       = std::make_shared<RMSNorm>(cfg.hidden_size, cfg.final_norm_eps);
    blocks["adaln_proj"] = std::make_shared<AdaLayerNormModulation>(cfg.time_embed_dim, cfg.hidden_size, 2, 1,
                                                                    cfg.adaln_curve_grid < 1, cfg.adaln_curve_grid > 0);
    blocks["video_out"]  = std::make_shared<Linear>(cfg.hidden_size, patch_features(cfg), true, true);
    blocks["audio_out"]  = std::make_shared<Linear>(cfg.hidden_size, cfg.audio_channels, true, true);
}

// Both streams share one norm and one modulation table, but each reads the row of its own span,
// since video and audio can stand at different noise levels. Tokens outside the two spans, such as
// text and conditions, are dropped here.
std::pair<dade_tensor *, dade_tensor *> FinalLayer::forward(DADERunnerContext * ctx, dade_tensor * x,
                                                            dade_tensor * temb, const TokenModulationSpan & video_span,
                                                            const TokenModulationSpan & audio_span) {
    dade_context * c  = ctx->dade_ctx;
    const int64_t  F  = config.hidden_size;
    dade_tensor *  M  = std::static_pointer_cast<AdaLayerNormModulation>(blocks["adaln_proj"])->forward(ctx, temb);
    M                 = dade_reshape_2d(c, dade_cont(c, M), 2 * F, dade_nelements(M) / (2 * F));
    auto           nrm = std::static_pointer_cast<RMSNorm>(blocks["norm"]);
    auto           span = [&](const TokenModulationSpan & s) {
        dade_tensor * shift = dade_view_1d(c, M, F, size_t(s.row) * M->nb[1]);
        // A row holds the shift in its first F floats and the scale in the next F, hence the extra
        // F * 4 bytes. Exchanging the two offsets would still fit every shape and silently give
        // wrong output.
        dade_tensor * scale = dade_view_1d(c, M, F, size_t(s.row) * M->nb[1] + size_t(F) * 4);
        dade_tensor * h     = nrm->forward(ctx, tokens_of(c, x, s.start, s.end));
        // Equals h * (1 + scale) + shift, so a row of zeros leaves the normalized tokens
        // unchanged.
        return dade_add(c, dade_add(c, h, dade_mul(c, h, scale)), shift);
    };
    return { linear_of(*this, "video_out")->forward(ctx, span(video_span)),
             linear_of(*this, "audio_out")->forward(ctx, span(audio_span)) };
}

// Builds only the parts this stage owns. A negative end_block means all layers, so { 0, -1 }
// covers the whole list. Methods that use a part may be called only on a stage that owns it.
MiniMaxH3Transformer3DModel::MiniMaxH3Transformer3DModel(const Config & cfg, const StageOwnership & own) :
    config(cfg),
    first_block(own.first_block),
    end_block(own.end_block < 0 ? cfg.num_layers : own.end_block),
    embedders(own.embedders),
    final_layer(own.final_layer),
    refiner(own.refiner),
    shared_tables(own.shared_tables) {
    if (embedders) {
        blocks["video_patch_proj"] = std::make_shared<Linear>(patch_features(cfg), cfg.hidden_size, true, true);
        blocks["audio_patch_proj"] = std::make_shared<Linear>(cfg.audio_channels, cfg.hidden_size, true, true);
    }
    if (refiner) {
        blocks["condition_proj"] = std::make_shared<Linear>(cfg.text_dim, cfg.hidden_size, true);
    }
    // With a curve table there is no embedder to create; time_embedding makes the same choice and
    // would otherwise look up a block that does not exist.
    if (embedders && cfg.adaln_curve_grid < 1) {
        blocks["time_embedder"] = std::make_shared<TimeEmbedder>(cfg.time_freq_dim, cfg.time_hidden_dim,
                                                                 cfg.time_embed_dim);
    }
    if (refiner) {
        blocks["token_refiner"] = std::make_shared<TokenRefiner>(cfg);
    }
    // Blocks keep their index in the whole model, so a stage covering 4 to 8 registers blocks.4 to
    // blocks.7, the names used in the weights. run_blocks looks them up in the same way.
    for (int64_t i = first_block; i < end_block; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<TransformerBlock>(cfg);
    }
    if (final_layer) {
        blocks["final_layer"] = std::make_shared<FinalLayer>(cfg);
    }
}

void MiniMaxH3Transformer3DModel::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // A stage without the shared tables has no such entries in params. read_rope_inv_freq then
    // returns an empty vector, but time_embedding needs the table as soon as a curve grid is
    // configured.
    if (!shared_tables) {
        return;
    }
    params["rope.inv_freq"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, config.rope_freqs);
    if (config.adaln_curve_grid > 0) {
        params["adaln_t_table"] =
            dade_new_tensor_2d(ctx, DADE_TYPE_F32, config.time_embed_dim, config.adaln_curve_grid);
    }
}

// An empty result covers an entry that is absent, null or not yet backed by a buffer. The runner
// takes it as the cue to build the rotary table in the graph instead, so it is no error.
std::vector<float> MiniMaxH3Transformer3DModel::read_rope_inv_freq() {
    const auto it = params.find("rope.inv_freq");
    if (it == params.end() || it->second == nullptr || it->second->buffer == nullptr) {
        return {};
    }
    std::vector<float> out(size_t(it->second->ne[0]));
    dade_backend_tensor_get(it->second, out.data(), 0, out.size() * sizeof(float));
    return out;
}

// The width alone tells a finished context from a raw one. A raw context is projected to
// hidden_size first, because the refiner works at that width.
dade_tensor * MiniMaxH3Transformer3DModel::refine_context(DADERunnerContext * ctx, dade_tensor * context) {
    if (context->ne[0] == config.hidden_size) {
        return context;
    }
    DADE_ASSERT(context->ne[0] == config.text_dim && "context->ne[0] == config.text_dim");
    dade_tensor * x = linear_of(*this, "condition_proj")->forward(ctx, context);
    dv::dade_graph_cut::mark_graph_cut(x, "minimax_h3.condition_proj", "hidden_states");
    return std::static_pointer_cast<TokenRefiner>(blocks["token_refiner"])->forward(ctx, x);
}

dade_tensor * MiniMaxH3Transformer3DModel::time_embedding(DADERunnerContext * ctx, dade_tensor * frequency_embedding,
                                                          dade_tensor * lower, dade_tensor * upper,
                                                          dade_tensor * fraction) {
    if (config.adaln_curve_grid < 1) {
        return std::static_pointer_cast<TimeEmbedder>(blocks["time_embedder"])->forward(ctx, frequency_embedding);
    }
    dade_context * c     = ctx->dade_ctx;
    dade_tensor *  table = params["adaln_t_table"];
    dade_tensor *  L     = dade_get_rows(c, table, lower);
    dade_tensor *  U     = dade_get_rows(c, table, upper);
    // Linear interpolation between two table rows, one pair per timestep: a fraction of 0.25 gives
    // L + 0.25 * (U - L). A fraction of 0 returns the lower row exactly.
    return dade_add(c, L, dade_mul(c, dade_sub(c, U, L), fraction));
}

dade_tensor * MiniMaxH3Transformer3DModel::embed_sequence(DADERunnerContext * ctx, dade_tensor * video,
                                                          dade_tensor * sound, dade_tensor * context,
                                                          const std::vector<dade_tensor *> & condition_videos,
                                                          const std::vector<dade_tensor *> & condition_audios,
                                                          const std::vector<SequenceSegment> & segments) {
    dade_context * c = ctx->dade_ctx;
    using Range      = std::pair<int64_t, int64_t>;
    std::vector<Range> video_ranges, audio_ranges;
    dade_tensor *      videos = nullptr;
    dade_tensor *      sounds = nullptr;
    int64_t            at     = 0;
    // Records which tokens each condition video occupies in the joined sequence. Two videos of 12
    // and 20 tokens get [0, 12) and [12, 32), and the target starts at 32. An 8x6 frame in 2x2
    // patches makes 4 * 3 = 12 tokens.
    for (dade_tensor * v : condition_videos) {
        dade_tensor * t = DiT::patchify_3d(c, v, config.patch_t, config.patch_h, config.patch_w, 1, true);
        t               = dade_reshape_2d(c, t, t->ne[0], t->ne[1]);
        video_ranges.push_back({ at, at + t->ne[1] });
        at += t->ne[1];
        videos = join(c, videos, t);
    }
    dade_tensor * target = DiT::patchify_3d(c, video, config.patch_t, config.patch_h, config.patch_w, 1, true);
    target               = dade_reshape_2d(c, target, target->ne[0], target->ne[1]);
    const Range target_video{ at, at + target->ne[1] };
    // The target is appended last, matching target_video. Projecting changes only the width of a
    // token, never the count or order, so the ranges recorded before it stay valid afterwards.
    videos = linear_of(*this, "video_patch_proj")->forward(ctx, join(c, videos, target));

    // Turns [S, 2, C] into [C, 2 * S]: all S tokens of the first stereo channel, then all S of the
    // second. Five latents thus make ten tokens, and epilogue undoes exactly this order.
    auto carrier = [&](dade_tensor * s) {
        dade_tensor * p = dade_cont(c, dade_ext_torch_permute(c, s, 2, 0, 1, 3));  // [C, S, 2]
        return dade_reshape_2d(c, p, p->ne[0], p->ne[1] * p->ne[2]);
    };
    // Audio ranges count from zero again, because the sounds are joined into a sequence of their
    // own.
    at = 0;
    for (dade_tensor * a : condition_audios) {
        dade_tensor * t = carrier(a);
        audio_ranges.push_back({ at, at + t->ne[1] });
        at += t->ne[1];
        sounds = join(c, sounds, t);
    }
    dade_tensor * target_carrier = carrier(sound);
    const Range   target_audio{ at, at + target_carrier->ne[1] };
    sounds = linear_of(*this, "audio_patch_proj")->forward(ctx, join(c, sounds, target_carrier));

    dade_tensor * text = context != nullptr ? refine_context(ctx, context) : nullptr;
    dade_tensor * h    = nullptr;
    for (const SequenceSegment & s : segments) {
        switch (s.kind) {
            case kSegmentText:
                // The text is appended whole and not cut to the segment, so a segment that is not
                // empty must be as long as the context. An empty one adds nothing and also works
                // without a context.
                if (s.end > s.start) {
                    h = join(c, h, dade_reshape_2d(c, text, text->ne[0], text->ne[1]));
                }
                break;
            case kSegmentConditionVideo: {
                DADE_ASSERT(s.source_index >= 0 && s.source_index < int32_t(video_ranges.size()) &&
                            "sequence.source_index >= 0 && sequence.source_index < "
                            "static_cast<int32_t>(condition_video_ranges.size())");
                const Range r = video_ranges[size_t(s.source_index)];
                h             = join(c, h, tokens_of(c, videos, r.first, r.second));
                break;
            }
            case kSegmentConditionAudio: {
                DADE_ASSERT(s.source_index >= 0 && s.source_index < int32_t(audio_ranges.size()) &&
                            "sequence.source_index >= 0 && sequence.source_index < "
                            "static_cast<int32_t>(condition_audio_ranges.size())");
                const Range r = audio_ranges[size_t(s.source_index)];
                h             = join(c, h, tokens_of(c, sounds, r.first, r.second));
                break;
            }
            case kSegmentTargetAudio:
                h = join(c, h, tokens_of(c, sounds, target_audio.first, target_audio.second));
                break;
            // The target video, along with any kind not named above.
            default:
                h = join(c, h, tokens_of(c, videos, target_video.first, target_video.second));
                break;
        }
    }
    DADE_ASSERT(h != nullptr && "h != nullptr");
    return dade_reshape_3d(c, h, h->ne[0], h->ne[1], 1);
}

dade_tensor * MiniMaxH3Transformer3DModel::run_blocks(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * temb,
                                                      dade_tensor * rows, dade_tensor * rope) {
    // A stage without blocks hands x back in its original shape; otherwise the result is
    // two-dimensional. epilogue flattens its input, so it takes either.
    if (first_block >= end_block) {
        return x;
    }
    x = dade_reshape_2d(ctx->dade_ctx, x, x->ne[0], x->ne[1]);
    for (int64_t i = first_block; i < end_block; ++i) {
        x = std::static_pointer_cast<TransformerBlock>(blocks["blocks." + std::to_string(i)])
                ->forward(ctx, x, temb, rows, rope);
        dv::dade_graph_cut::mark_graph_cut(x, "minimax_h3.blocks." + std::to_string(i), "hidden_states");
    }
    return x;
}

std::pair<dade_tensor *, dade_tensor *> MiniMaxH3Transformer3DModel::epilogue(
    DADERunnerContext * ctx, dade_tensor * x, dade_tensor * temb, const TokenModulationSpan & video_span,
    const TokenModulationSpan & audio_span, int64_t width, int64_t height, int64_t frames, int64_t sound_latents,
    int64_t batch) {
    dade_context * c   = ctx->dade_ctx;
    // Folds everything beyond the width into one token dimension, which the span views in
    // FinalLayer require.
    x                  = dade_reshape_2d(c, x, x->ne[0], dade_nelements(x) / x->ne[0]);
    const auto     out = std::static_pointer_cast<FinalLayer>(blocks["final_layer"])
                         ->forward(ctx, x, temb, video_span, audio_span);
    dade_tensor * v = dade_reshape_3d(c, out.first, out.first->ne[0], out.first->ne[1], 1);
    // The patch grid goes in as frames, height, width, the reverse of the latent's own order. A
    // 64x36 latent of 8 frames in 1x2x2 patches gives 8, 18 and 32, so the video span must hold
    // 4608 tokens.
    v               = DiT::unpatchify_3d(c, v, frames / config.patch_t, height / config.patch_h,
                                         width / config.patch_w, config.patch_t, config.patch_h, config.patch_w, true);
    // Reverses the carrier step of embed_sequence: the 2 * S tokens are split by stereo channel,
    // then the audio channels move behind, giving [S, 2, C, batch].
    dade_tensor * s = dade_reshape_4d(c, out.second, config.audio_channels, sound_latents, 2, batch);
    s               = dade_cont(c, dade_ext_torch_permute(c, s, 1, 2, 0, 3));
    // The layout's times are one minus the noise level and run against it, so the sign is flipped
    // to give a slope along the noise level. The audio correction in build_graph expects the
    // flipped sign.
    return { dade_scale(c, v, -1.0f), dade_scale(c, s, -1.0f) };
}

} // namespace MiniMaxH3
