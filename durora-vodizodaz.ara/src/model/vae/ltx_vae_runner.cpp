// The LTX video autoencoder's runner: one-graph encode and decode, the
// streamed temporal decode, the latent conversions and the statistics graph.
//
// The streamed decode empties the runner cache, then runs one graph per
// tile of the plan: the graph reads the 128 slots the previous tile
// committed and stages the ones it fills, which the runner commits after the
// graph has run. Overlapping frames are recomputed and cut away inside the
// tile graph, so the tiles' outputs concatenate without blending (each read
// straight into its place in the clip), and the graph's size depends on the
// tile length only. Of the overlap, a tile computes only the frames its
// later layers read for the kept ones: at the full frame rate, where most
// of the work is, as many as the last stage's convolutions reach (three of
// eight for one residual layer) instead of all.
#include "model/vae/ltx_video_vae.h"

#include "core/log.h"
#include "core/tensor_dade.h"

#include "dade.h"

#include <algorithm>

namespace {

constexpr size_t kGraphNodes      = 20480;
constexpr size_t kStatisticsNodes = 1024;

// 1, 9, 17, ...: the largest 1 + 8k not above frames.
int64_t encodable_frames(int64_t frames) {
    return frames < 9 ? 1 : 1 + 8 * ((frames - 1) / 8);
}

} // namespace

LTXVideoVAE::LTXVideoVAE(dade_backend * backend, const TensorStorageMap & storage_map, const std::string & prefix,
                         bool decode_only, ModelVersion version,
                         std::shared_ptr<DeviceResidencyManager> residency_manager) :
    VAE(version, backend, prefix, std::move(residency_manager)),
    ae_version(LTXVAE::detect_ltx_vae_version(storage_map, prefix)),
    timestep_conditioning(LTXVAE::detect_ltx_vae_timestep_conditioning(storage_map, prefix)),
    patch_size(4),
    decode_only(decode_only),
    decode_timestep({ 1 }, std::vector<float>{ 0.05f }),
    vae(ae_version, decode_only, timestep_conditioning, 4, storage_map, prefix, 0.05f) {
    LOG_DEBUG("LTX video VAE: version %d, timestep conditioning %s%s", ae_version,
              timestep_conditioning ? "on" : "off", decode_only ? ", decode only" : "");
    vae.init(params_ctx, storage_map, prefix);
    decode_timestep[0] = vae.decode_timestep;
}

dv::Tensor<float> LTXVideoVAE::_compute(int n_threads, const dv::Tensor<float> & tensor, bool decode_graph) {
    if (!decode_graph && decode_only) {
        LOG_ERROR("LTX video VAE encode requires encoder weights");
        return {};
    }
    dv::Tensor<float> input = tensor;
    size_t            rank  = size_t(input.dim());
    // A picture latent [w, h, 128, N] is one latent frame: read as it is, its
    // channels would be taken for frames. It decodes to a picture of rank 4.
    const bool picture_latent = decode_graph && rank == 4;
    if (picture_latent) {
        input.reshape_({ input.shape(0), input.shape(1), 1, input.shape(2), input.shape(3) });
    }
    if (!decode_graph) {
        if (rank == 4) {
            input.reshape_({ input.shape(0), input.shape(1), 1, input.shape(2), input.shape(3) });
            rank = 5;
        } else if (rank != 5) {
            LOG_ERROR("LTX video VAE encoder expects 4D image or 5D video input, got dim=%lld", (long long) rank);
            return {};
        }
        const int64_t T = input.shape(2);
        const int64_t c = encodable_frames(T);
        if (c != T) {
            LOG_WARN("LTX video VAE encodes 1 + 8k frames: using the first %lld of %lld", (long long) c,
                     (long long) T);
            input = dv::ops::slice(input, 2, 0, c);
        }
    }
    auto              result = compute([&]() { return build_graph(input, decode_graph); }, n_threads, false);
    dv::Tensor<float> out    = restore_trailing_singleton_dims(std::move(result), picture_latent ? 5 : rank);
    if (picture_latent && !out.empty()) {
        out.reshape_({ out.shape(0), out.shape(1), out.shape(3), out.shape(4) });
    }
    return out;
}

dade_cgraph * LTXVideoVAE::build_graph(const dv::Tensor<float> & tensor, bool decode_graph) {
    dade_cgraph * gf = new_graph_custom(kGraphNodes);
    DADE_ASSERT(tensor.dim() > 0 && tensor.dim() <= 5);
    dade_tensor *     x        = make_optional_input(tensor);
    dade_tensor *     timestep = timestep_conditioning ? make_optional_input(decode_timestep) : nullptr;
    DADERunnerContext ctx      = get_context(gf);
    dade_tensor *     out      = decode_graph ? vae.decode(&ctx, x, timestep) : vae.encode(&ctx, x);
    dade_build_forward_expand(gf, out);
    return gf;
}

bool LTXVideoVAE::supports_temporal_tiling(VAETemporalDirection direction) {
    return direction == VAETemporalDirection::DECODE;
}

dv::Tensor<float> LTXVideoVAE::_compute_temporal_tiled(int n_threads, const dv::Tensor<float> & tensor,
                                                       VAETemporalDirection direction,
                                                       const VAETemporalTilingConfig & config) {
    DADE_ASSERT(direction == VAETemporalDirection::DECODE);
    return decode_temporal_tiled_streaming(n_threads, tensor, size_t(tensor.dim()), config);
}

dv::Tensor<float> LTXVideoVAE::decode_temporal_tiled_streaming(int n_threads, const dv::Tensor<float> & latents,
                                                               size_t rank, const VAETemporalTilingConfig & config) {
    const int64_t             T     = latents.dim() > 2 ? latents.shape(2) : 1;
    const VAETemporalTilePlan plan  = make_vae_temporal_tile_plan(T, config);
    const int                 tiles = int(plan.tiles.size());
    LOG_DEBUG("Using streaming temporal tiling: temporal_tile_frames=%d, temporal_tile_overlap=%d, total latent "
              "frames=%lld, resulting in %d tiles",
              plan.tile_frames, plan.overlap, (long long) T, tiles);
    free_cache_ctx_and_buffer();
    if (tiles >= 2) {
        // The workspace is sized once, for the tile that needs the most (the
        // longest, a later one before the first, whose leading frame gives
        // fewer outputs); the slots it reads are not there yet, and the frames
        // repeated in their place take the same room.
        const VAETemporalTile * largest = &plan.tiles[0];
        auto outputs = [](const VAETemporalTile & t) { return 8 * (t.end - t.start) - (t.first ? 7 : 0); };
        for (const VAETemporalTile & t : plan.tiles) {
            largest = outputs(t) >= outputs(*largest) ? &t : largest;
        }
        const dv::Tensor<float> tile_latents = dv::ops::slice(latents, 2, largest->start, largest->end);
        if (!reserve_compute(
                [&]() { return build_temporal_tile_graph(tile_latents, int(largest->start), largest->overlap); })) {
            return {};
        }
    }
    // Each tile's frames go from its graph straight to their place in the
    // clip: no tensor per tile and no joining copy of the whole clip.
    const int64_t     total = vae.output_frames(T);
    dv::Tensor<float> out;
    int64_t           written = 0;
    for (const VAETemporalTile & tile : plan.tiles) {
        LOG_DEBUG("LTX VAE temporal tile %lld/%d: latent frames [%lld, %lld), overlap=%d", (long long) tile.index + 1,
                  tiles, (long long) tile.start, (long long) tile.end, tile.overlap);
        const dv::Tensor<float> tile_latents = dv::ops::slice(latents, 2, tile.start, tile.end);
        auto place = [&]() { return place_tile_frames(dade_get_tensor(compute_ctx, final_result_name.c_str()), total,
                                                      rank, out, written); };
        auto result = compute(
            [&]() { return build_temporal_tile_graph(tile_latents, int(tile.start), tile.overlap); }, n_threads,
            false, true, place);
        if (!result) {
            out = {};
            break;
        }
    }
    free_cache_ctx_and_buffer();
    if (!out.empty() && written != total) {
        LOG_ERROR("LTX video VAE streamed decode gave %lld of %lld frames", (long long) written, (long long) total);
        return {};
    }
    return out;
}

bool LTXVideoVAE::place_tile_frames(dade_tensor * y, int64_t total, size_t rank, dv::Tensor<float> & out,
                                    int64_t & written) {
    if (y == nullptr || y->type != DADE_TYPE_F32 || y->ne[2] > total - written ||
        (!out.empty() && (y->ne[0] != out.shape(0) || y->ne[1] != out.shape(1) || y->ne[3] != out.shape(3)))) {
        LOG_ERROR("LTX video VAE streamed decode: a tile's output does not fit the clip");
        return false;
    }
    if (out.empty()) {
        std::vector<int64_t> shape = { y->ne[0], y->ne[1], total, y->ne[3] };
        while (shape.size() < rank) {
            shape.push_back(1);
        }
        out = dv::Tensor<float>(std::move(shape));
    }
    // [W, H, frames, C]: each channel's frames one run in the tile and one in the clip
    const size_t            run   = size_t(y->ne[0] * y->ne[1] * y->ne[2]);
    const size_t            plane = size_t(y->ne[0] * y->ne[1]);
    const dv::Tensor<float> strided = dade_is_contiguous(y) ? dv::Tensor<float>() : dv::make_dv_tensor_from_dade<float>(y);
    for (int64_t c = 0; c < y->ne[3]; ++c) {
        float * dst = out.data() + plane * size_t(written + total * c);
        if (strided.empty()) {
            dade_backend_tensor_get(y, dst, size_t(c) * run * sizeof(float), run * sizeof(float));
        } else {
            std::copy_n(strided.data() + size_t(c) * run, run, dst);
        }
    }
    written += y->ne[2];
    return true;
}

dade_cgraph * LTXVideoVAE::build_temporal_tile_graph(const dv::Tensor<float> & latents, int start, int overlap) {
    dade_cgraph * gf = new_graph_custom(kGraphNodes);
    DADE_ASSERT(latents.dim() > 0 && latents.dim() <= 5);
    dade_tensor * x        = make_optional_input(latents);
    dade_tensor * timestep = timestep_conditioning ? make_optional_input(decode_timestep) : nullptr;
    LTXVAE::Slots slots(LTXVAE::kTemporalSlots, nullptr);
    for (int i = 0; i < LTXVAE::kTemporalSlots; ++i) {
        slots[size_t(i)] = runner_cache.get(LTXVAE::temporal_slot_name(i));
    }
    DADERunnerContext ctx   = get_context(gf);
    int               count = 0;
    dade_tensor *     out   = vae.decode_tiled_chunk(&ctx, x, timestep, slots, start, overlap, count);
    for (int j = 0; j < count && j < LTXVAE::kTemporalSlots; ++j) {
        if (slots[size_t(j)] != nullptr) {
            ctx.cache_tensor(LTXVAE::temporal_slot_name(j), slots[size_t(j)]);
        }
    }
    dade_build_forward_expand(gf, out);
    return gf;
}

dv::Tensor<float> LTXVideoVAE::vae_output_to_latents(const dv::Tensor<float> & tensor, std::shared_ptr<RNG>) {
    if (tensor.dim() >= 4 && tensor.shape(3) > LTXVAE::PerChannelStatistics::kChannels) {
        return dv::ops::slice(tensor, 3, 0, LTXVAE::PerChannelStatistics::kChannels);
    }
    return tensor;
}

void LTXVideoVAE::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    vae.get_param_tensors(tensors, prefix);
}

dv::Tensor<float> LTXVideoVAE::apply_latent_statistics(int n_threads, const dv::Tensor<float> & x, bool normalize) {
    auto result = compute([&]() { return build_latent_statistics_graph(x, normalize); }, n_threads, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dade_cgraph * LTXVideoVAE::build_latent_statistics_graph(const dv::Tensor<float> & x, bool normalize) {
    dade_cgraph * gf = new_graph_custom(kStatisticsNodes);
    DADE_ASSERT(x.dim() > 0 && x.dim() <= 5);
    dade_tensor *     in  = make_optional_input(x);
    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = normalize ? vae.normalize_latents(&ctx, in) : vae.un_normalize_latents(&ctx, in);
    dade_build_forward_expand(gf, out);
    return gf;
}
