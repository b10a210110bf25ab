// The LTX video autoencoder's encoder, decoder and root block.
//
// Neither the encoder nor the decoder has fixed hyper-parameters: each walks
// its down or up blocks by index in the weight names, reading a block's
// kind from which convolutions it stores and its channel factors from the
// lengths of their biases, with a warning and a fall-back for a factor the
// shapes do not tell. Whatever the walk cannot build from (no blocks in a
// version-1 encoder, a channel count that is not positive, too large or
// does not divide) throws BlockLoadError naming the tensor.
#include "model/vae/ltx_video_vae.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "model/vae/wan_vae.h"

namespace LTXVAE {

namespace {

using WAN::detail::child;

// Far above every real width (the widest block has 2048 channels), low
// enough that no product of the block sizes overflows.
constexpr int64_t kMaxChannels = int64_t(1) << 16;

// The first extent of the stored tensor, 0 when it is absent.
int64_t first_extent(const TensorStorageMap & map, const std::string & name) {
    const auto it = map.find(name);
    return it == map.end() ? 0 : it->second.ne[0];
}

bool stored(const TensorStorageMap & map, const std::string & name) {
    return map.find(name) != map.end();
}

// An absent tensor reads as 0 here and fails the same range check as a bad width, so a caller that
// tolerates absence tests stored() first. The upper bound also makes the later narrowing to int
// lossless.
int64_t checked_channels(const TensorStorageMap & map, const std::string & name) {
    const int64_t c = first_extent(map, name);
    if (c <= 0 || c > kMaxChannels) {
        throw BlockLoadError("LTX video VAE: '" + name + "' declares " + std::to_string(c) +
                             " channels; a channel count must lie in 1.." + std::to_string(kMaxChannels));
    }
    return c;
}

// The number of consecutive residual blocks of block B.
int count_layers(const TensorStorageMap & map, const std::string & B) {
    int n = 0;
    // Counting stops at the first missing index: layers 0, 1 and 3 give 2.
    while (stored(map, B + ".res_blocks." + std::to_string(n) + ".conv1.conv.bias")) {
        ++n;
    }
    return n;
}

// The channels of the next residual entry after index i (through further
// compressions), 0 when none follows.
int64_t next_channels(const TensorStorageMap & map, const std::string & E, int i) {
    // The walk ends because it passes an index only if a compression is stored there. Of two
    // compressions in a row, both find the same width behind them, so the readers below give the
    // whole change of width to the first and factor 1 to the second.
    for (int d = i + 1;; ++d) {
        const std::string B   = E + std::to_string(d);
        const std::string res = B + ".res_blocks.0.conv1.conv.bias";
        if (stored(map, res)) {
            return checked_channels(map, res);
        }
        if (!stored(map, B + ".conv.conv.bias")) {
            return 0;
        }
    }
}

// A "res_x" entry when block B stores residual blocks; current becomes
// their width.
bool read_res_entry(const TensorStorageMap & map, const std::string & B, std::vector<BlockEntry> & blocks,
                    int64_t & current) {
    // A convolution's bias has one value per output channel, so the bias of the first layer's
    // conv1 gives both the block's kind and its width.
    const std::string first = B + ".res_blocks.0.conv1.conv.bias";
    if (!stored(map, first)) {
        return false;
    }
    blocks.push_back({ "res_x", count_layers(map, B), 1 });
    current = checked_channels(map, first);
    return true;
}

std::vector<BlockEntry> default_encoder_blocks() {
    // The four compressions each double the width, 16 times in all (128 becomes 2048), and shrink
    // time by 1·2·2·2 = 8 and each spatial side by 2·1·2·2 = 8. The position in the list is the
    // index in the weight names, so entries cannot be moved freely.
    return { { "res_x", 4, 1 },          { "compress_space_res", 0, 2 }, { "res_x", 6, 1 },
             { "compress_time_res", 0, 2 }, { "res_x", 6, 1 },          { "compress_all_res", 0, 2 },
             { "res_x", 2, 1 },          { "compress_all_res", 0, 2 },   { "res_x", 2, 1 } };
}

} // namespace

// Walks the down blocks with a running width: a residual block sets it from its own bias, a
// compression takes it from the next residual block. The first index that stores neither kind ends
// the walk.
EncoderConfig read_encoder_config(const TensorStorageMap & map, const std::string & prefix, int version) {
    const std::string E = prefix + ".encoder.down_blocks.";
    EncoderConfig     cfg;
    const std::string conv_in = prefix + ".encoder.conv_in.conv.bias";
    // Zero marks a missing conv_in without failing here; the Encoder constructor turns it into a
    // load error. Until a residual block sets the width, the current > 0 test below avoids a
    // modulo by zero.
    cfg.conv_in_channels      = stored(map, conv_in) ? checked_channels(map, conv_in) : 0;
    int64_t current           = cfg.conv_in_channels;
    for (int i = 0;; ++i) {
        const std::string B = E + std::to_string(i);
        if (read_res_entry(map, B, cfg.blocks, current)) {
            continue;
        }
        if (!stored(map, B + ".conv.conv.bias")) {
            break;
        }
        const int64_t o    = checked_channels(map, B + ".conv.conv.bias");
        int64_t       next = next_channels(map, E, i);
        // The channel factor of the compression: 128 followed by 256 gives 2. A width that is
        // unknown, shrinks or does not divide gives 1.
        const int     m    = current > 0 && next > 0 && next % current == 0 ? int(next / current) : 1;
        std::string   kind;
        if (o > 0 && next > 0 && next % o == 0) {
            // The convolution yields o channels, and folding st·ss·ss neighbouring cells into
            // channels multiplies them by that product, so next / o reveals the strides. With next
            // = 256, a bias of 128 means time only (2), 64 means space only (4) and 32 means both
            // (8).
            const int64_t f = next / o;
            kind = f == 2 ? "compress_time_res" : f == 4 ? "compress_space_res" : f == 8 ? "compress_all_res" : "";
        }
        if (kind.empty()) {
            LOG_WARN("unexpected LTX VAE encoder downsample factor at '%s': conv_out=%lld current=%lld next=%lld, "
                     "falling back to compress_all_res x%d",
                     B.c_str(), (long long) o, (long long) current, (long long) next, m);
            kind = "compress_all_res";
            // No residual block follows, so there is no width to read. Keeping the current one
            // matches the factor m = 1 pushed below and leaves a usable width for the blocks after
            // it.
            if (next < 1) {
                next = current;
            }
        }
        cfg.blocks.push_back({ kind, 0, m });
        current = next;
    }
    if (cfg.blocks.empty()) {
        // With nothing stored at index 0 the walk found no layout. From version 2 on a fixed one
        // stands in; below that there is none to assume.
        if (version < 2) {
            throw BlockLoadError("LTX VAE encoder is only implemented for version >= 2 (no '" + E +
                                 "0' blocks and no '" + E + "1.conv.conv.bias')");
        }
        cfg.blocks = default_encoder_blocks();
    }
    return cfg;
}

// Mirrors read_encoder_config with widths that shrink instead of grow. A missing conv_in is no
// error here: the walk then starts from base_channels.
DecoderConfig read_decoder_config(const TensorStorageMap & map, const std::string & prefix, int64_t base_channels) {
    const std::string U = prefix + ".decoder.up_blocks.";
    DecoderConfig     cfg;
    const std::string conv_in = prefix + ".decoder.conv_in.conv.bias";
    cfg.conv_in_channels      = stored(map, conv_in) ? checked_channels(map, conv_in) : base_channels;
    int64_t current           = cfg.conv_in_channels;
    for (int i = 0;; ++i) {
        const std::string B = U + std::to_string(i);
        if (read_res_entry(map, B, cfg.blocks, current)) {
            continue;
        }
        if (!stored(map, B + ".conv.conv.bias")) {
            break;
        }
        const int64_t N    = checked_channels(map, B + ".conv.conv.bias");
        int64_t       next = next_channels(map, U, i);
        // Without a residual block behind it, or with a width that does not divide the current
        // one, the upsampling is taken to halve the channels. The lower bound of 1 protects the
        // divisions by next below when current is 1.
        if (next < 1 || current % next != 0) {
            next = std::max<int64_t>(current / 2, 1);
        }
        const int     r = int(std::max<int64_t>(current / next, 1));
        // The N channels of the convolution are spread over st·ss·ss output cells, leaving next in
        // each. With next = 512, N = 1024 means time only (2), 2048 space only (4) and 4096 both
        // (8). The reduction r is separate: 1024 to 512 gives 2.
        const int64_t f = N / next;
        std::string   kind = f == 2 ? "compress_time" : f == 4 ? "compress_space" : f == 8 ? "compress_all" : "";
        if (kind.empty()) {
            LOG_WARN("unexpected LTX VAE upsample factor at '%s': conv_out=%lld current=%lld next=%lld, falling back "
                     "to compress_all x%d",
                     B.c_str(), (long long) N, (long long) current, (long long) next, r);
            kind = "compress_all";
        }
        cfg.blocks.push_back({ kind, 0, r });
        current = next;
    }
    return cfg;
}

// -- encoder --

Encoder::Encoder(int version, const TensorStorageMap & storage_map, const std::string & prefix, int patch_size,
                 int64_t in_channels, int64_t latent_channels) :
    version(version),
    patch_size(patch_size),
    in_channels(in_channels),
    latent_channels(latent_channels) {
    // The layout has to be known before any child is built: the widths chain from conv_in through
    // the blocks to conv_out, and the keys must equal the names in the weight file for the tensors
    // to be found.
    const EncoderConfig cfg = read_encoder_config(storage_map, prefix, version);
    if (cfg.conv_in_channels <= 0) {
        throw BlockLoadError("LTX video VAE encoder: the file holds no '" + prefix + ".encoder.conv_in.conv.bias'");
    }
    int64_t current   = cfg.conv_in_channels;
    // The input arrives already patchified, each square of patch_size by patch_size pixels folded
    // into channels: a patch of 4 with 3 colours gives 48.
    blocks["conv_in"] = std::make_shared<CausalConv3d>(patch_size * in_channels * patch_size, current, 3);
    for (size_t i = 0; i < cfg.blocks.size(); ++i) {
        const BlockEntry & b   = cfg.blocks[i];
        const std::string  key = "down_blocks." + std::to_string(i);
        if (b.kind == "res_x") {
            blocks[key] = std::make_shared<UNetMidBlock3D>(current, b.layers, false);
            continue;
        }
        // A space-only block keeps the frame rate and a time-only block keeps the picture size;
        // compress_all_res strides by 2 in both, so f below is 4, 2 or 8.
        const int st = b.kind == "compress_space_res" ? 1 : 2;
        const int ss = b.kind == "compress_time_res" ? 1 : 2;
        const int64_t out = int64_t(b.factor) * current;
        const int64_t f   = int64_t(st) * ss * ss;
        // Both divisions must come out whole: the convolution's width out / f, and the folded
        // input's current·f channels over out. For 128 to 256 with f = 4 these are 64 and 512 /
        // 256 = 2. Testing here reports the tensor by name instead of failing while the block is
        // built or run.
        if (out > kMaxChannels || out % f != 0 || (current * f) % out != 0) {
            throw BlockLoadError("LTX video VAE encoder: '" + prefix + ".encoder." + key + ".conv.conv.bias' gives " +
                                 std::to_string(current) + " -> " + std::to_string(out) + " channels, which a " +
                                 b.kind + " block cannot take");
        }
        // The last argument depends on the position as well as the kind: index 7 is the final
        // compression of default_encoder_blocks, so inserting or removing an entry before it
        // changes which block gets the flag.
        blocks[key] = std::make_shared<SpaceToDepthDownsample>(current, out, st, ss, b.kind == "compress_all_res" && i == 7);
        current     = out;
    }
    num_blocks              = int(cfg.blocks.size());
    blocks["conv_norm_out"] = std::make_shared<PixelNorm3D>(1e-8f);
    // One channel more than the latent has: the extra one is a single log variance shared by all
    // the means.
    blocks["conv_out"]      = std::make_shared<CausalConv3d>(current, latent_channels + 1, 3);
}

// Runs the blocks in index order, with causal padding throughout and no timestep, since the
// encoder's residual blocks are built without conditioning. The constructor stores just two block
// types, which is why a failed dynamic_cast may be followed by a static_cast.
dade_tensor * Encoder::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  h = child<CausalConv3d>(*this, "conv_in").forward(ctx, x, true);
    for (int i = 0; i < num_blocks; ++i) {
        DADEBlock * b = blocks.at("down_blocks." + std::to_string(i)).get();
        if (auto * mid = dynamic_cast<UNetMidBlock3D *>(b)) {
            h = mid->forward(ctx, h, nullptr, true, std::string());
        } else {
            h = static_cast<SpaceToDepthDownsample *>(b)->forward(ctx, h, true);
        }
    }
    h = child<PixelNorm3D>(*this, "conv_norm_out").forward(ctx, h);
    h = dade_silu_inplace(c, h);
    h = child<CausalConv3d>(*this, "conv_out").forward(ctx, h, true);
    const int64_t L      = latent_channels;
    dade_tensor * logvar = dade_ext_slice(c, h, 3, L, L + 1, true);
    // h already ends with one copy of the log variance, so L - 1 more make it as long as the
    // means: for L = 128, 129 + 127 = 256 channels. VideoVAE::encode relies on this when it splits
    // the result into equal halves.
    dade_tensor * rep    = dade_repeat_4d(c, logvar, h->ne[0], h->ne[1], h->ne[2], L - 1);
    return dade_concat(c, h, rep, 3);
}

// -- decoder --

Decoder::Decoder(int version, const TensorStorageMap & storage_map, const std::string & prefix, int patch_size,
                 bool causal, bool timestep_conditioning, int64_t latent_channels, int64_t base_channels) :
    version(version),
    patch_size(patch_size),
    causal(causal),
    timestep_conditioning(timestep_conditioning),
    latent_channels(latent_channels),
    base_channels(base_channels) {
    const DecoderConfig cfg = read_decoder_config(storage_map, prefix, base_channels);
    int64_t             current = cfg.conv_in_channels;
    blocks["conv_in"]           = std::make_shared<CausalConv3d>(latent_channels, current, 3);
    for (size_t i = 0; i < cfg.blocks.size(); ++i) {
        const BlockEntry & b   = cfg.blocks[i];
        const std::string  key = "up_blocks." + std::to_string(i);
        if (b.kind == "res_x") {
            blocks[key] = std::make_shared<UNetMidBlock3D>(current, b.layers, timestep_conditioning);
            continue;
        }
        const int st = b.kind == "compress_space" ? 1 : 2;
        const int ss = b.kind == "compress_time" ? 1 : 2;
        // Factors read from stored widths divide exactly; the halving fall-back may not. A width
        // of 5 with nothing behind it is read as 5 to 2 with factor 2, and 5 % 2 is rejected here.
        if (current % b.factor != 0) {
            throw BlockLoadError("LTX video VAE decoder: '" + prefix + ".decoder." + key + ".conv.conv.bias' reduces " +
                                 std::to_string(current) + " channels by " + std::to_string(b.factor));
        }
        blocks[key] = std::make_shared<DepthToSpaceUpsample>(current, st, ss, b.factor, false);
        current /= b.factor;
    }
    num_blocks              = int(cfg.blocks.size());
    blocks["conv_norm_out"] = std::make_shared<PixelNorm3D>(1e-8f);
    // Each output position carries a whole patch of three colours, 48 channels for a patch of 4,
    // which unpatchify spreads back into pixels.
    blocks["conv_out"]      = std::make_shared<CausalConv3d>(current, 3 * patch_size * patch_size, 3);
    // The last modulation has the width of the channels entering conv_out;
    // a stored table of another length would fail inside the graph.
    this->base_channels = current;
    if (timestep_conditioning) {
        // Twice the width, for one shift and one scale per channel.
        blocks["last_time_embedder"] = std::make_shared<PixArtAlphaCombinedTimestepSizeEmbeddings>(2 * current);
        const std::string table      = prefix + ".decoder.last_scale_shift_table";
        const auto        it         = storage_map.find(table);
        // An absent table is let through here. The row length is tested along with the total
        // because a transposed table, [2, current], holds the same number of values.
        if (it != storage_map.end() && (it->second.ne[0] != current || it->second.nelements() != 2 * current)) {
            throw BlockLoadError("LTX video VAE decoder: '" + table + "' holds " +
                                 std::to_string(it->second.nelements()) + " values in rows of " +
                                 std::to_string(it->second.ne[0]) + "; the last block's " + std::to_string(current) +
                                 " channels need [" + std::to_string(current) + ", 2]");
        }
    }
    // Must come last, as the count reads num_blocks and the finished blocks. An oversized decoder
    // is thus refused at load time and not in the middle of a streamed decode.
    const int slots = temporal_convolutions();
    if (slots > kTemporalSlots) {
        throw BlockLoadError("LTX video VAE decoder under '" + prefix + ".decoder' has " + std::to_string(slots) +
                             " time-padded convolutions; the streamed decode carries at most " +
                             std::to_string(kTemporalSlots));
    }
}

void Decoder::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    if (timestep_conditioning) {
        // By now base_channels is the width entering conv_out, no longer the constructor's
        // argument, so the table gets one row of shifts and one of scales of exactly that length.
        params["timestep_scale_multiplier"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
        params["last_scale_shift_table"]    = dade_new_tensor_2d(ctx, DADE_TYPE_F32, base_channels, 2);
    }
}

// Must agree with the convolutions that forward_tiled_frame hands the tile to: two per residual
// layer, one per upsampling and the two at the ends. Two blocks of 5 layers around one upsampling
// give 2 + 20 + 1 = 23 slots.
int Decoder::temporal_convolutions() const {
    int n = 2;  // conv_in and conv_out
    for (int i = 0; i < num_blocks; ++i) {
        const DADEBlock * b = blocks.at("up_blocks." + std::to_string(i)).get();
        if (const auto * mid = dynamic_cast<const UNetMidBlock3D *>(b)) {
            n += 2 * mid->num_layers;
        } else {
            n += 1;
        }
    }
    return n;
}

// Both forward paths call this once, before any block runs; the residual blocks and head() then
// share the scaled value, so it must not be scaled again further down.
dade_tensor * Decoder::scaled_timestep(DADERunnerContext * ctx, dade_tensor * timestep) {
    if (!timestep_conditioning || timestep == nullptr) {
        return timestep;
    }
    dade_tensor * m = dade_ext_cast_f32(ctx->dade_ctx, ctx->backend, params["timestep_scale_multiplier"]);
    return dade_mul(ctx->dade_ctx, timestep, m);
}

// Shared by both forward paths. It needs no tile state because nothing in it mixes neighbouring
// frames, which is also why frames_read_ahead leaves it out.
dade_tensor * Decoder::head(DADERunnerContext * ctx, dade_tensor * h, dade_tensor * timestep) {
    dade_context * c = ctx->dade_ctx;
    h                = child<PixelNorm3D>(*this, "conv_norm_out").forward(ctx, h);
    if (timestep_conditioning) {
        dade_tensor * e = child<PixArtAlphaCombinedTimestepSizeEmbeddings>(*this, "last_time_embedder").forward(ctx, timestep);
        auto [shift, scale] = get_shift_scale(c, params["last_scale_shift_table"], e, base_channels, 2);
        // This is h · (1 + scale) + shift: h = 2, scale = 0.5 and shift = 1 give 4.
        h                   = dade_add(c, dade_add(c, h, dade_mul(c, h, scale)), shift);
    }
    return dade_silu_inplace(c, h);
}

dade_tensor * Decoder::forward(DADERunnerContext * ctx, dade_tensor * z, dade_tensor * timestep) {
    timestep        = scaled_timestep(ctx, timestep);
    dade_tensor * h = child<CausalConv3d>(*this, "conv_in").forward(ctx, z, causal);
    dv::dade_graph_cut::mark_graph_cut(h, "ltx_vae.decoder.conv_in", "x");
    for (int i = 0; i < num_blocks; ++i) {
        const std::string G = "ltx_vae.decoder.up." + std::to_string(i);
        DADEBlock *       b = blocks.at("up_blocks." + std::to_string(i)).get();
        if (auto * mid = dynamic_cast<UNetMidBlock3D *>(b)) {
            // The residual block receives the cut name G, whereas an upsampling's output is marked
            // here. The block index keeps the names distinct.
            h = mid->forward(ctx, h, timestep, causal, G);
        } else {
            h = static_cast<DepthToSpaceUpsample *>(b)->forward(ctx, h, causal);
            dv::dade_graph_cut::mark_graph_cut(h, G, "x");
        }
    }
    h = head(ctx, h, timestep);
    return child<CausalConv3d>(*this, "conv_out").forward(ctx, h, causal);
}

// Entry i is how many frames past the last kept one the decoder still reads at the input of block
// i; the final entry is for conv_out. It is built backwards, because a stage's need depends on
// everything after it. A centred kernel of 3 reads 1 frame ahead, a causal one none.
std::vector<int> Decoder::frames_read_ahead() const {
    auto ahead = [this](const DADEBlock * conv) {
        return causal ? 0 : (static_cast<const CausalConv3d *>(conv)->time_kernel_size - 1) / 2;
    };
    std::vector<int> reach(size_t(num_blocks) + 1, 0);
    int              r = ahead(blocks.at("conv_out").get());
    reach[size_t(num_blocks)] = r;
    for (int i = num_blocks - 1; i >= 0; --i) {
        const DADEBlock * b = blocks.at("up_blocks." + std::to_string(i)).get();
        if (const auto * mid = dynamic_cast<const UNetMidBlock3D *>(b)) {
            for (int j = 0; j < mid->num_layers; ++j) {
                const DADEBlock * res = mid->blocks.at("res_blocks." + std::to_string(j)).get();
                // Stacked convolutions add up: one layer with kernels of 3 in front of conv_out
                // needs 1 + 1 + 1 = 3 frames.
                r += ahead(res->blocks.at("conv1").get()) + ahead(res->blocks.at("conv2").get());
            }
        } else {
            // frame g of the input becomes frames st·g .. st·g + st - 1
            const auto * up = static_cast<const DepthToSpaceUpsample *>(b);
            // Rounding up keeps an input frame of which even one output frame is read. With r = 3
            // and a time stride of 2, 2 input frames are needed, plus 1 for the block's own
            // convolution, so 3 again.
            r               = (r + up->time_stride - 1) / up->time_stride + ahead(up->blocks.at("conv").get());
        }
        reach[size_t(i)] = r;
    }
    return reach;
}

// Every upsampling in time gives one frame less than its stride times the input. Three doublings
// take 5 latent frames to 9, 17 and 33, that is 8·(5 - 1) + 1. The n >= 1 test keeps an empty clip
// at 0 instead of -1.
int64_t Decoder::output_frames(int64_t latent_frames) const {
    int64_t n = latent_frames;
    for (int i = 0; i < num_blocks; ++i) {
        const auto * up = dynamic_cast<const DepthToSpaceUpsample *>(blocks.at("up_blocks." + std::to_string(i)).get());
        if (up != nullptr && up->time_stride > 1 && n >= 1) {
            n = n * up->time_stride - 1;
        }
    }
    return n;
}

// Same path as forward, with each convolution taking its past frames from the tile's slots. Slots
// are matched by the order of the calls, so conv_in, the blocks and conv_out must run in the same
// order for every tile.
dade_tensor * Decoder::forward_tiled_frame(DADERunnerContext * ctx, dade_tensor * z, dade_tensor * timestep,
                                           TileState & tile) {
    timestep                      = scaled_timestep(ctx, timestep);
    const std::vector<int> reach  = frames_read_ahead();
    dade_tensor *          h      = child<CausalConv3d>(*this, "conv_in").forward(ctx, z, tile, causal);
    for (int i = 0; i < num_blocks; ++i) {
        // Of the overlap frames, which are cut away at the end, the rest of
        // the decoder reads only its reach past the last kept frame: the
        // others go now, before the full-rate stages would compute them.
        const int keep = reach[size_t(i)];
        // tile.trim counts the overlap frames at the end of h, at h's current frame rate. With
        // trim = 8 and keep = 3, the last 5 frames go and trim becomes 3; cutting more would
        // change the kept frames.
        if (drop_unread_frames && tile.trim > keep) {
            h         = dade_ext_slice(ctx->dade_ctx, h, 2, 0, h->ne[2] - (tile.trim - keep), true);
            tile.trim = keep;
        }
        DADEBlock * b = blocks.at("up_blocks." + std::to_string(i)).get();
        if (auto * mid = dynamic_cast<UNetMidBlock3D *>(b)) {
            h = mid->forward(ctx, h, timestep, causal, tile);
        } else {
            auto * up = static_cast<DepthToSpaceUpsample *>(b);
            h         = up->forward(ctx, h, causal, tile);
            // Each trailing overlap frame has become time_stride frames, so the count follows: 3
            // becomes 6 at a stride of 2. The frame lost at the start of a clip does not touch
            // this end.
            tile.trim *= up->time_stride;
        }
    }
    h = head(ctx, h, timestep);
    // The overlap still counted in tile.trim is part of the result; the caller has to cut it.
    return child<CausalConv3d>(*this, "conv_out").forward(ctx, h, tile, causal);
}

// -- root block --

VideoVAE::VideoVAE(int version, bool decode_only, bool timestep_conditioning, int patch_size,
                   const TensorStorageMap & storage_map, const std::string & prefix, float decode_timestep) :
    version(version),
    decode_timestep(decode_timestep),
    timestep_conditioning(timestep_conditioning),
    patch_size(patch_size),
    decode_only(decode_only) {
    // Skipping the encoder lets a file without encoder weights load, since its constructor throws
    // when conv_in is missing.
    if (!decode_only) {
        blocks["encoder"] = std::make_shared<Encoder>(version, storage_map, prefix, patch_size, 3, 128);
    }
    // The decoder is built non-causal, so its convolutions look at later frames; that is why
    // streamed tiles need an overlap.
    blocks["decoder"] = std::make_shared<Decoder>(version, storage_map, prefix, patch_size, false,
                                                  timestep_conditioning, 128, 128);
    blocks["per_channel_statistics"] = std::make_shared<PerChannelStatistics>();
}

dade_tensor * VideoVAE::encode(DADERunnerContext * ctx, dade_tensor * x) {
    DADE_ASSERT(!decode_only);
    dade_context * c = ctx->dade_ctx;
    x                = WAN::WanVAE::patchify(c, x, patch_size, 1);
    dade_tensor * h  = child<Encoder>(*this, "encoder").forward(ctx, x);
    // The first half along the channels holds the means. The log variances are dropped, so
    // encoding draws no random sample and the same input gives the same latents.
    dade_tensor * means = dade_ext_chunk(c, h, 2, 3, true)[0];
    return normalize_latents(ctx, means);
}

// Undoes encode in reverse order: the statistics first, since the decoder works on unnormalized
// latents, and the patches last.
dade_tensor * VideoVAE::decode(DADERunnerContext * ctx, dade_tensor * z, dade_tensor * timestep) {
    z               = un_normalize_latents(ctx, z);
    dade_tensor * y = child<Decoder>(*this, "decoder").forward(ctx, z, timestep);
    return WAN::WanVAE::unpatchify(ctx->dade_ctx, y, patch_size, 1);
}

// On return, count tells how many slots this tile filled, and the runner stages that many for the
// next one. start is the tile's first latent frame and overlap the number of latent frames at its
// end that the next tile computes again.
dade_tensor * VideoVAE::decode_tiled_chunk(DADERunnerContext * ctx, dade_tensor * z, dade_tensor * timestep,
                                           Slots & slots, int start, int overlap, int & count) {
    z     = un_normalize_latents(ctx, z);
    count = 0;
    TileState tile{ slots, count, start, overlap };
    dade_tensor * y = child<Decoder>(*this, "decoder").forward_tiled_frame(ctx, z, timestep, tile);
    // What remains is counted in output frames by now. Cutting before unpatchify spares
    // rearranging pixels that would be thrown away.
    if (tile.trim > 0) {
        y = dade_ext_slice(ctx->dade_ctx, y, 2, 0, y->ne[2] - tile.trim, true);
    }
    return WAN::WanVAE::unpatchify(ctx->dade_ctx, y, patch_size, 1);
}

// The runner sizes the whole clip with this before the first tile runs and checks the written
// frames against it afterwards.
int64_t VideoVAE::output_frames(int64_t latent_frames) {
    return child<Decoder>(*this, "decoder").output_frames(latent_frames);
}

// Inverse of un_normalize_latents. Both are methods of their own so that the runner can build a
// graph of the statistics alone, without encoder or decoder.
dade_tensor * VideoVAE::normalize_latents(DADERunnerContext * ctx, dade_tensor * x) {
    return child<PerChannelStatistics>(*this, "per_channel_statistics").normalize(ctx, x);
}

dade_tensor * VideoVAE::un_normalize_latents(DADERunnerContext * ctx, dade_tensor * x) {
    return child<PerChannelStatistics>(*this, "per_channel_statistics").un_normalize(ctx, x);
}

} // namespace LTXVAE
