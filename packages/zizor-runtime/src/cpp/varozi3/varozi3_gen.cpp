// The Varozi3 generation stage: host-side positions, patches and their
// inverse, the layer with the text's keys and values in front of its own,
// and one call of the runner, which keeps its compute buffers across the
// steps of one geometry.
#include "varozi3/varozi3_gen.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "model/common/rope.h"

#include <cmath>

namespace Varozi3 {

// A patch covers 2 x 2 latent cells, so odd sizes round up, written so that w + 1 cannot overflow.
// The chain stops at the first overflow, so the outputs are usable only when it returns true. For
// w = 5, h = 4, t = 3, clean = 1 and sound = 10 it gives 6 tokens per frame, 18 video, 6 clean and
// 28 in sequence.
bool GenGeometry::counts(int64_t & per_frame, int64_t & video, int64_t & clean_tokens, int64_t & sequence) const {
    const int64_t cols = w / 2 + w % 2, rows = h / 2 + h % 2;
    return !__builtin_mul_overflow(cols, rows, &per_frame) && !__builtin_mul_overflow(per_frame, t, &video) &&
           !__builtin_mul_overflow(per_frame, clean, &clean_tokens) && !__builtin_add_overflow(video, sound, &sequence);
}

// Builds one rotary entry per token in the order the graph lays the tokens out: video by frame,
// row and column, then sound. The result of counts is not looked at here, so the geometry, with
// its positive fps, must have been accepted before.
std::vector<float> gen_rope(const GenGeometry & g) {
    int64_t P = 0, V = 0, CP = 0, N = 0;
    g.counts(P, V, CP, N);
    const float        c    = float(g.text + 15000);
    const int64_t      cols = g.w / 2 + g.w % 2, rows = g.h / 2 + g.h % 2;
    std::vector<float> out;
    out.reserve(size_t(N * kRopeFloats));
    for (int64_t i = 0; i < g.t; ++i) {
        // The time coordinate advances by 24 per second of video: one frame adds 1 at 24 fps and 2
        // at 12 fps. A single frame sits at c.
        const float t = g.t < 2 ? c + float(i) : float(i) / (g.fps * 0.25f) * 6.0f + c;
        for (int64_t j = 0; j < rows; ++j) {
            for (int64_t k = 0; k < cols; ++k) {
                append_rope(out, t, float(j), float(k));
            }
        }
    }
    for (int64_t i = 0; i < g.sound; ++i) {
        // Sound has 48000 / 1920 = 25 latent frames a second, so it also advances by 24 per
        // second: sound frame 25 shares its time with the video frame one second in.
        append_rope(out, g.sound < 2 ? c + float(i) : float(i) / 25.0f * 24.0f + c, 0.0f, 0.0f);
    }
    return out;
}

namespace {

// Calls fn(token, feature, element index in [W, H, T, 48]) for every
// latent element of frames [first, T), tokens counted from frame `first`.
template <typename Fn> void for_patch_elements(const GenGeometry & g, int64_t first, Fn fn) {
    const int64_t cols = g.w / 2 + g.w % 2, rows = g.h / 2 + g.h % 2;
    for (int64_t t = first; t < g.t; ++t) {
        for (int64_t j = 0; j < rows; ++j) {
            for (int64_t k = 0; k < cols; ++k) {
                // Counting from first lets unpatchify read a buffer without the clean frames:
                // token 0 is then the first patch of the first noisy frame.
                const int64_t token = ((t - first) * rows + j) * cols + k;
                for (int64_t dy = 0; dy < 2; ++dy) {
                    for (int64_t dx = 0; dx < 2; ++dx) {
                        const int64_t x = 2 * k + dx, y = 2 * j + dy;
                        // With an odd width or height the last patch reaches past the latent.
                        // Those cells are skipped: patchify leaves its zeros there, and unpatchify
                        // drops what the model answered for them.
                        if (x >= g.w || y >= g.h) {
                            continue;
                        }
                        for (int64_t ch = 0; ch < kLatentChannels; ++ch) {
                            // Features run by row, column, then channel: dy = 1, dx = 0, ch = 5 is
                            // feature 101. The factors 96 and 48 assume 48 latent channels and
                            // must change with kLatentChannels. In the element index the width is
                            // fastest and the channel slowest.
                            fn(token, dy * 96 + dx * 48 + ch, ((ch * g.t + t) * g.h + y) * g.w + x);
                        }
                    }
                }
            }
        }
    }
}

} // namespace

std::vector<float> patchify(const dv::Tensor<float> & latents, const GenGeometry & g) {
    int64_t P = 0, V = 0, CP = 0, N = 0;
    g.counts(P, V, CP, N);
    std::vector<float> out(size_t(V * kPatchFeatures), 0.0f);
    const float *      in = latents.data();
    for_patch_elements(g, 0, [&](int64_t token, int64_t f, int64_t at) {
        out[size_t(token * kPatchFeatures + f)] = in[at];
    });
    return out;
}

// The tokens must start at frame g.clean. The result has the full [w, h, t, 48] shape, with the
// clean frames left at zero.
dv::Tensor<float> unpatchify(const float * tokens, const GenGeometry & g) {
    dv::Tensor<float> out({ g.w, g.h, g.t, kLatentChannels }, std::vector<float>(size_t(g.w * g.h * g.t * 48), 0.0f));
    float *           o = out.data();
    for_patch_elements(g, g.clean, [&](int64_t token, int64_t f, int64_t at) {
        o[at] = tokens[token * kPatchFeatures + f];
    });
    return out;
}

// Makes the row_count axis the fastest one: two rows of three, 0 1 2 and 3 4 5, become 0 3 1 4 2
// 5. A second call with the two counts swapped undoes it, as compute does for the sound it
// returns.
std::vector<float> transpose_2d(const float * values, int64_t row_length, int64_t row_count) {
    std::vector<float> out(size_t(row_length * row_count));
    for (int64_t r = 0; r < row_count; ++r) {
        for (int64_t c = 0; c < row_length; ++c) {
            out[size_t(c * row_count + r)] = values[r * row_length + c];
        }
    }
    return out;
}

// Queries are heads * kHeadDim wide, keys and values kv_width(), because forward splits them by
// heads and kv_heads. The query and key norms are kHeadDim wide, so they run after that split, on
// one head at a time.
GenLayer::GenLayer(const Dims & d) : dims(d) {
    const int64_t h = d.hidden, q = d.heads * kHeadDim, kv = d.kv_width();
    blocks["input_layernorm_moe_gen"]          = std::make_shared<RMSNorm>(h, kEps);
    blocks["self_attn.add_q_proj"]             = std::make_shared<Linear>(h, q, false);
    blocks["self_attn.add_k_proj"]             = std::make_shared<Linear>(h, kv, false);
    blocks["self_attn.add_v_proj"]             = std::make_shared<Linear>(h, kv, false);
    blocks["self_attn.norm_added_q"]           = std::make_shared<RMSNorm>(kHeadDim, kEps);
    blocks["self_attn.norm_added_k"]           = std::make_shared<RMSNorm>(kHeadDim, kEps);
    blocks["self_attn.to_add_out"]             = std::make_shared<Linear>(q, h, false);
    blocks["post_attention_layernorm_moe_gen"] = std::make_shared<RMSNorm>(h, kEps);
    blocks["mlp_moe_gen.gate_proj"]            = std::make_shared<Linear>(h, d.ffn, false);
    blocks["mlp_moe_gen.up_proj"]              = std::make_shared<Linear>(h, d.ffn, false);
    blocks["mlp_moe_gen.down_proj"]            = std::make_shared<Linear>(d.ffn, h, false);
}

// Keys and values are computed once for the whole sequence; queries and the MLP then run in blocks
// of kFfnBlock tokens. A block still attends to the full K and V, and the MLP treats tokens
// separately, so the blocks limit intermediate sizes without mixing up or losing context.
dade_tensor * GenLayer::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * text_k,
                                dade_tensor * text_v, const AttentionBudget & budget) {
    dade_context * c   = ctx->dade_ctx;
    auto           lin = [&](const char * name) { return std::static_pointer_cast<Linear>(blocks[name]); };
    auto           nrm = [&](const char * name) { return std::static_pointer_cast<RMSNorm>(blocks[name]); };
    const int64_t  N = x->ne[1], nt = text_k->ne[1], kvh = dims.kv_heads;
    dade_tensor *  h = nrm("input_layernorm_moe_gen")->forward(ctx, x);
    dade_tensor *  k = dade_reshape_3d(c, lin("self_attn.add_k_proj")->forward(ctx, h), kHeadDim, kvh, N);
    dade_tensor *  v = dade_reshape_4d(c, lin("self_attn.add_v_proj")->forward(ctx, h), kHeadDim, kvh, N, 1);
    k                = Rope::apply_rope(ctx, nrm("self_attn.norm_added_k")->forward(ctx, k), pe, false);
    // Text keys come as [head, text, kv_heads] and text values as [head, kv_heads, text], so keys
    // join along axis 1 and values along axis 2. This relies on apply_rope returning k with its
    // tokens on axis 1. Text goes first in both, or keys would pair with the wrong values.
    dade_tensor * K  = dade_concat(c, text_k, k, 1);
    dade_tensor * V  = dade_concat(c, dade_reshape_4d(c, text_v, kHeadDim, kvh, nt, 1), v, 2);
    dade_tensor * out = nullptr;
    for (int64_t o = 0; o < N; o += kFfnBlock) {
        // The last block takes the remainder. A sequence that fits in one block skips the views
        // and the concatenation.
        const int64_t b   = std::min(kFfnBlock, N - o);
        dade_tensor * hb  = N <= kFfnBlock ? h : dade_view_2d(c, h, h->ne[0], b, h->nb[1], size_t(o) * h->nb[1]);
        dade_tensor * xb  = N <= kFfnBlock ? x : dade_view_2d(c, x, x->ne[0], b, x->nb[1], size_t(o) * x->nb[1]);
        // The positions are cut at the same offset as the hidden states; otherwise the queries of
        // later blocks would be rotated as if they stood at the start.
        dade_tensor * peb = N <= kFfnBlock ? pe
                                           : dade_view_4d(c, pe, 2, 2, 64, b, pe->nb[1], pe->nb[2], pe->nb[3],
                                                          size_t(o) * pe->nb[3]);
        dade_tensor * q = dade_reshape_3d(c, lin("self_attn.add_q_proj")->forward(ctx, hb), kHeadDim, dims.heads, b);
        q               = Rope::apply_rope(ctx, nrm("self_attn.norm_added_q")->forward(ctx, q), peb, false);
        dade_tensor * a = attend(ctx, q, K, V, dims.heads, nullptr, budget);
        dade_tensor * y =
            dade_add(c, xb, lin("self_attn.to_add_out")->forward(ctx, dade_reshape_2d(c, a, dims.heads * kHeadDim, b)));
        y = dade_add(c, y,
                     swiglu_mlp(ctx, *lin("mlp_moe_gen.gate_proj"), *lin("mlp_moe_gen.up_proj"),
                                *lin("mlp_moe_gen.down_proj"),
                                nrm("post_attention_layernorm_moe_gen")->forward(ctx, y)));
        out = out == nullptr ? y : dade_concat(c, out, y, 1);
    }
    return out;
}

// Layers carry their index in the whole model, so a stage with first = 12 and end = 24 builds
// layers.12 to layers.23. The embedders and the output blocks exist only where the spec asks for
// them, and compute uses them under the same flags.
GenModel::GenModel(const GenStageSpec & s) : spec(s) {
    const int64_t h = s.dims.hidden;
    if (s.embedders) {
        blocks["proj_in"]                = std::make_shared<Linear>(kPatchFeatures, h, true);
        blocks["time_embedder.linear_1"] = std::make_shared<Linear>(kTimeDim, h, true);
        blocks["time_embedder.linear_2"] = std::make_shared<Linear>(h, h, true);
        blocks["audio_proj_in"]          = std::make_shared<Linear>(kSoundDim, h, true);
    }
    for (int64_t i = s.first; i < s.end; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<GenLayer>(s.dims);
    }
    if (s.final_layer) {
        blocks["norm_moe_gen"]   = std::make_shared<RMSNorm>(h, kEps);
        blocks["proj_out"]       = std::make_shared<Linear>(h, kPatchFeatures, true);
        blocks["audio_proj_out"] = std::make_shared<Linear>(h, kSoundDim, true);
    }
}

void GenModel::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    if (spec.embedders) {
        params["audio_modality_embed"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, spec.dims.hidden);
    }
}

// The index counts in the whole model and must lie in first..end - 1: for another name, operator[]
// would insert an empty entry and a null pointer would come back.
std::shared_ptr<GenLayer> GenModel::layer(int64_t i) {
    return std::static_pointer_cast<GenLayer>(blocks["layers." + std::to_string(i)]);
}

GenRunner::GenRunner(dade_backend * backend, const TensorStorageMap & stored, const std::string & p,
                     std::shared_ptr<DeviceResidencyManager> weights, const GenStageSpec & spec) :
    DADERunner(backend, std::move(weights)),
    model(spec),
    prefix(p) {
    model.init(params_ctx, stored, prefix);
}

void GenRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model.get_param_tensors(tensors, p);
}

// A 5 x 4 x 3 latent with one clean frame and 10 sound tokens gives "5x4x3/c1/s10".
std::string GenRunner::geometry_key(const GenGeometry & g) {
    return std::to_string(g.w) + "x" + std::to_string(g.h) + "x" + std::to_string(g.t) + "/c" +
           std::to_string(g.clean) + "/s" + std::to_string(g.sound);
}

// The checks come first, so a refused call leaves the stored inputs and *result untouched; *result
// is written only on success. A stage with embedders starts from latents, sound and timestep, any
// other from hop.
bool GenRunner::compute(int n_threads, const GenGeometry & g, const dv::Tensor<float> & latents,
                        const dv::Tensor<float> & sound, const dv::Tensor<float> & hop,
                        const std::vector<dv::Tensor<float>> & keys, const std::vector<dv::Tensor<float>> & values,
                        float timestep, Result * result) {
    const GenStageSpec & spec = model.spec;
    const Dims &         dims = spec.dims;
    const size_t         n    = size_t(spec.end - spec.first);
    // the adapter refuses these first; a caller of its own learns why too
    int64_t P = 0, V = 0, CP = 0, N = 0;
    // counts comes last, so it multiplies sizes already known to be in range. clean < t guarantees
    // at least one noisy frame to answer for, and fps must be positive because gen_rope divides by
    // it.
    if (g.w < 1 || g.h < 1 || g.clean < 0 || g.clean >= g.t || g.sound < 0 || g.text < 1 || !std::isfinite(g.fps) ||
        !(g.fps > 0.0f) || !g.counts(P, V, CP, N)) {
        LOG_ERROR("Varozi3 generation stage: latent %lldx%lldx%lld with %lld clean frames, %lld sound and %lld text "
                  "tokens at %g fps is not a geometry it can run",
                  (long long) g.w, (long long) g.h, (long long) g.t, (long long) g.clean, (long long) g.sound,
                  (long long) g.text, double(g.fps));
        return false;
    }
    if (keys.size() != n || values.size() != n) {
        LOG_ERROR("Varozi3 generation stage: %zu layers need %zu K and V constants, got %zu/%zu", n, n, keys.size(),
                  values.size());
        return false;
    }
    const std::vector<int64_t> k_shape{ kHeadDim, g.text, dims.kv_heads }, v_shape{ kHeadDim, dims.kv_heads, g.text };
    for (size_t i = 0; i < n; ++i) {
        if (keys[i].shape() != k_shape || values[i].shape() != v_shape) {
            LOG_ERROR("Varozi3 generation stage: the K/V constants do not match the declared text length %lld",
                      (long long) g.text);
            return false;
        }
    }
    if (spec.embedders) {
        const bool sound_ok = g.sound == 0 ? sound.empty()
                                           : sound.shape() == std::vector<int64_t>{ g.sound, kSoundDim };
        if (latents.shape() != std::vector<int64_t>{ g.w, g.h, g.t, kLatentChannels } || !sound_ok) {
            LOG_ERROR("Varozi3 generation stage: the latents or sound disagree with the declared geometry");
            return false;
        }
    } else if (hop.shape() != std::vector<int64_t>{ dims.hidden, N }) {
        LOG_ERROR("Varozi3 generation stage: the hop does not match the declared geometry");
        return false;
    }
    uint64_t stream = 0;
    // The overflow test runs first, so the limit is compared with a true product. A binding_limit
    // of 0 means that no limit applies.
    if (__builtin_mul_overflow(uint64_t(N), dims.stream_bytes(), &stream) ||
        (budget.binding_limit != 0 && budget.binding_limit < stream)) {
        LOG_ERROR("Varozi3 generation stage: %lldx%lldx%lld latents are %lld tokens, a %llu MB residual stream, and "
                  "this device binds at most %llu MB per tensor",
                  (long long) g.w, (long long) g.h, (long long) g.t, (long long) N,
                  (unsigned long long) (stream >> 20), (unsigned long long) (budget.binding_limit >> 20));
        return false;
    }

    // These inputs are kept in members because the graph builder passes on pointers to them, which
    // have to stay valid until the computation has returned.
    rope_table = gen_rope(g);
    if (spec.embedders) {
        patches  = patchify(latents, g);
        // The sound arrives with time fastest, while audio_proj_in needs the 64 channels of one
        // token side by side.
        sound_in = g.sound > 0 ? transpose_2d(sound.data(), g.sound, kSoundDim) : std::vector<float>();
    }
    time_in = timestep * 0.001f;
    const std::string k = geometry_key(g);
    // Buffers carry over between calls with the same key, so a changed geometry has to end the old
    // run before a graph of other sizes is built.
    if (k != key) {
        runner_end();
        key = k;
    }

    auto build = [&]() -> dade_cgraph * {
        dade_cgraph * gf = new_graph_custom(32768);
        dade_context * c = compute_ctx;
        dade_tensor *  pe = dade_new_tensor_4d(c, DADE_TYPE_F32, 2, 2, 64, N);
        set_backend_tensor_data(pe, rope_table.data());
        DADERunnerContext ctx = get_context(gf);
        auto              lin = [&](const char * name) { return std::static_pointer_cast<Linear>(model.blocks[name]); };
        dade_tensor *     x   = nullptr;
        if (spec.embedders) {
            dade_tensor * t_in = dade_new_tensor_1d(c, DADE_TYPE_F32, 1);
            set_backend_tensor_data(t_in, &time_in);
            dade_tensor * e    = dade_ext_timestep_embedding(c, t_in, int(kTimeDim), 10000, 1.0f);
            dade_tensor * temb = lin("time_embedder.linear_2")
                                     ->forward(&ctx, dade_silu(c, lin("time_embedder.linear_1")->forward(&ctx, e)));
            dade_tensor * p_in = dade_new_tensor_2d(c, DADE_TYPE_F32, kPatchFeatures, V);
            set_backend_tensor_data(p_in, patches.data());
            x = lin("proj_in")->forward(&ctx, p_in);
            if (CP == 0) {
                x = dade_add(c, x, temb);
            } else {
                // Clean frames get no time embedding. With 6 clean tokens out of 18, tokens 0-5
                // pass unchanged and 6-17 have temb added; the concatenation keeps their order,
                // which the positions depend on.
                dade_tensor * clean = dade_view_2d(c, x, x->ne[0], CP, x->nb[1], 0);
                dade_tensor * noisy = dade_view_2d(c, x, x->ne[0], V - CP, x->nb[1], size_t(CP) * x->nb[1]);
                x                   = dade_concat(c, dade_cont(c, clean), dade_add(c, noisy, temb), 1);
            }
            if (g.sound > 0) {
                dade_tensor * s_in = dade_new_tensor_2d(c, DADE_TYPE_F32, kSoundDim, g.sound);
                set_backend_tensor_data(s_in, sound_in.data());
                dade_tensor * a = lin("audio_proj_in")->forward(&ctx, s_in);
                // Sound tokens take temb even when the video has clean frames. They are appended
                // after the video, matching the order of gen_rope.
                a = dade_add(c, dade_add(c, a, model.params["audio_modality_embed"]), temb);
                x = dade_concat(c, x, a, 1);
            }
        } else {
            x = make_optional_input(hop);
        }
        for (int64_t i = spec.first; i < spec.end; ++i) {
            // The constants are indexed from the stage's first layer: in a stage 12..24, layer 12
            // reads keys[0].
            const size_t  j  = size_t(i - spec.first);
            dade_tensor * kt = make_optional_input(keys[j]);
            dade_tensor * vt = make_optional_input(values[j]);
            x                = model.layer(i)->forward(&ctx, x, pe, kt, vt, budget);
        }
        if (spec.final_layer) {
            dade_tensor * y     = std::static_pointer_cast<RMSNorm>(model.blocks["norm_moe_gen"])->forward(&ctx, x);
            auto          rows  = [&](int64_t from, int64_t count) {
                return dade_view_2d(c, y, y->ne[0], count, y->nb[1], size_t(from) * y->nb[1]);
            };
            // Clean rows are left out, so the answer holds the V - CP noisy tokens, numbered the
            // way unpatchify reads them.
            dade_tensor * video = lin("proj_out")->forward(&ctx, rows(CP, V - CP));
            // Video and sound tokens differ in width, so both are flattened and joined end to end
            // into a single output tensor.
            x                   = dade_reshape_1d(c, dade_cont(c, video), dade_nelements(video));
            if (g.sound > 0) {
                dade_tensor * s = lin("audio_proj_out")->forward(&ctx, rows(V, g.sound));
                x               = dade_concat(c, x, dade_reshape_1d(c, dade_cont(c, s), dade_nelements(s)), 0);
            }
        }
        dade_build_forward_expand(gf, x);
        attention_path = attention_path_of(gf);
        return gf;
    };
    std::optional<dv::Tensor<float>> got = DADERunner::compute(build, n_threads, false);
    if (!got) {
        LOG_ERROR("Varozi3 generation stage: the graph of a %lld-token call failed", (long long) N);
        return false;
    }
    if (spec.final_layer) {
        // With 12 noisy tokens of 192 features and 10 sound tokens of 64 channels, 2304 + 640 =
        // 2944 floats are due, and the sound starts at float 2304. The reads below rely on this
        // count.
        const int64_t video = (V - CP) * kPatchFeatures, want = video + g.sound * kSoundDim;
        if (got->numel() != want) {
            LOG_ERROR("Varozi3 generation stage: the graph answered %lld floats where %lld were due",
                      (long long) got->numel(), (long long) want);
            return false;
        }
        result->main  = unpatchify(got->data(), g);
        result->sound = g.sound > 0 ? dv::Tensor<float>({ g.sound, kSoundDim },
                                                        transpose_2d(got->data() + video, kSoundDim, g.sound))
                                    : dv::Tensor<float>();
        return true;
    }
    // A stage without the final layer answers with its hidden states, in the [hidden, N] shape
    // that the hop check above demands of a following stage's input.
    if (got->numel() != N * dims.hidden) {
        LOG_ERROR("Varozi3 generation stage: the graph answered %lld floats where a [%lld, %lld] hop was due",
                  (long long) got->numel(), (long long) dims.hidden, (long long) N);
        return false;
    }
    result->main  = dv::Tensor<float>({ dims.hidden, N }, got->values());
    // Cleared so that a Result reused from an earlier call does not keep its old sound.
    result->sound = dv::Tensor<float>();
    return true;
}

} // namespace Varozi3
