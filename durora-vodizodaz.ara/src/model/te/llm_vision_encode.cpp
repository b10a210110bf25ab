// Pictures and video blocks through the runner's vision tower: the patch
// rows cut on the host, the window layout and mask of layout 0, the
// resampled position table of layout 1, one graph per call, and the split
// of the combined result into the merger and deep-stack outputs.
//
// Sizes come from requests, so they are checked here before anything is
// allocated: the mask alone is the square of the patch count in floats.
// Every buffer a graph input points at is the runner's and is rewritten by
// the next call, which is why calls on one runner never overlap.
#include "model/te/llm.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "model/common/rope.h"

#include <algorithm>

namespace LLM {

namespace {

// Visits the patches in patch-row order; pixel(t, c, y, x) reads frame t.
template <typename Pixel>
void fill_patch_rows(float * out, int64_t grid_h, int64_t grid_w, const LLMVisionConfig & v, Pixel pixel) {
    const int64_t P = v.patch_size, m = v.spatial_merge_size, T = v.temporal_patch_size, C = v.in_channels;
    const int64_t row = C * T * P * P;
    int64_t       k   = 0;
    // k counts patches in merge-group order, not raster order: the m x m patches of a merged cell
    // are written back to back before the next cell starts. On a 4 x 4 grid with m = 2, rows 0 to
    // 3 are patches (0,0), (0,1), (1,0), (1,1) as (row, column), and row 4 is patch (0,2). Both
    // divisions round down, so a partial group at the right or bottom edge would not be visited.
    for (int64_t hb = 0; hb < grid_h / m; ++hb) {
        for (int64_t wb = 0; wb < grid_w / m; ++wb) {
            for (int64_t iy = 0; iy < m; ++iy) {
                for (int64_t ix = 0; ix < m; ++ix, ++k) {
                    float *       dst = out + k * row;
                    const int64_t y0 = (hb * m + iy) * P, x0 = (wb * m + ix) * P;
                    // Inside a row x runs fastest, then y, then frame, then channel, so a
                    // channel's frames lie together. Each innermost step advances dst by one
                    // value, and k * row puts it back at the right start for the next patch.
                    for (int64_t c = 0; c < C; ++c) {
                        for (int64_t t = 0; t < T; ++t) {
                            for (int64_t y = 0; y < P; ++y) {
                                for (int64_t x = 0; x < P; ++x) {
                                    *dst++ = pixel(t, c, y0 + y, x0 + x);
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// The bound is inclusive: 128 x 128 patches make exactly 16384 tokens and pass. At that size a
// dense mask holds 16384 x 16384 floats, which is 1 GiB. The message gives width before height,
// the reverse of the parameter order.
bool grid_fits(int64_t grid_h, int64_t grid_w, const char * what) {
    if (grid_h * grid_w > kMaxVisionPatches) {
        LOG_ERROR("vision tower: a %s of %lldx%lld patches makes %lld patch tokens; at most %lld are encoded at once",
                  what, (long long) grid_w, (long long) grid_h, (long long) (grid_h * grid_w),
                  (long long) kMaxVisionPatches);
        return false;
    }
    return true;
}

} // namespace

// Checks nothing itself; encode_image and encode_image_outputs run image_grid first, which
// guarantees the channel count and sides of whole merged cells.
dv::Tensor<float> vision_image_patches(const dv::Tensor<float> & image, const LLMVisionConfig & v) {
    const int64_t W = image.shape()[0], H = image.shape()[1];
    const int64_t grid_h = H / v.patch_size, grid_w = W / v.patch_size;
    dv::Tensor<float> out({ v.in_channels * v.temporal_patch_size * v.patch_size * v.patch_size, grid_h * grid_w });
    const float * src = image.data();
    // The frame argument is ignored, which is what repeats the picture in each frame of the
    // temporal patch. The source is planar with x fastest: for W = 4 and H = 2, channel 1, y = 0,
    // x = 3 reads (1 * 2 + 0) * 4 + 3 = 11.
    fill_patch_rows(out.data(), grid_h, grid_w, v,
                    [&](int64_t, int64_t c, int64_t y, int64_t x) { return src[(c * H + y) * W + x]; });
    return out;
}

dv::Tensor<float> LLMRunner::process_video_block_tensor(const dv::Tensor<float> & frames,
                                                        const LLMVisionConfig & vision_params) {
    DADE_ASSERT(frames.dim() == 5);
    DADE_ASSERT(frames.shape()[2] == vision_params.temporal_patch_size);
    DADE_ASSERT(frames.shape()[3] == vision_params.in_channels);
    DADE_ASSERT(frames.shape()[4] == 1);
    const LLMVisionConfig & v = vision_params;
    const int64_t W = frames.shape()[0], H = frames.shape()[1], T = frames.shape()[2];
    const int64_t P = v.patch_size, m = v.spatial_merge_size;
    // The guard on P avoids a division by zero; the grid then becomes 0 x 0 and the test below
    // returns early.
    const int64_t grid_h = P > 0 ? H / P : 0, grid_w = P > 0 ? W / P : 0;
    dv::Tensor<float> out({ P * P * v.in_channels * v.temporal_patch_size, grid_w * grid_h });
    // m < 1 is tested first so that the divisions by m are reached only with a usable divisor. A
    // grid with less than one merged cell in either direction returns before any pixel is read.
    if (m < 1 || grid_h / m < 1 || grid_w / m < 1 || v.in_channels < 1 || T < 1 || P < 1) {
        return out;
    }
    const float * src = frames.data();
    fill_patch_rows(out.data(), grid_h, grid_w, v, [&](int64_t t, int64_t c, int64_t y, int64_t x) {
        // Frames vary faster than channels in the source, so the plane number is c * T + t. With T
        // = 2, channel 1 of frame 0 is plane 2.
        return src[((c * T + t) * H + y) * W + x];
    });
    return out;
}

namespace {

// The tensor's length and data pointer are taken from v at this moment. Fill v before calling, and
// pass a vector that belongs to the runner's buffers rather than a local one, because the graph is
// computed after the builder has returned.
dade_tensor * bind_i32(DADERunner & runner, dade_context * c, std::vector<int32_t> & v) {
    dade_tensor * t = dade_new_tensor_1d(c, DADE_TYPE_I32, int64_t(v.size()));
    runner.set_backend_tensor_data(t, v.data());
    return t;
}

// The 2-D rotary table of the patch grid into pe_vec, each token's row and
// column positions following it into the order given (merged cell per
// window position), and its graph input.
dade_tensor * rotary_input(DADERunner & runner, dade_context * c, int64_t grid_h, int64_t grid_w,
                           const LLMVisionConfig & vision, const std::vector<int32_t> & order,
                           std::vector<float> & pe_vec) {
    // hd is the width of one attention head, halved between the row and the column axis.
    const int64_t              hd   = vision.hidden_size / vision.num_heads;
    const std::vector<int32_t> axes = { int32_t(hd / 2), int32_t(hd / 2) };
    pe_vec = Rope::gen_qwen2vl_pe(int(grid_h), int(grid_w), int(vision.spatial_merge_size), order, 10000, axes);
    // The token count is recovered from the table's size: each token has 2 x 2 x hd / 2 floats,
    // which is 2 * hd. With hd = 80 and 16 patches the table has 2560 floats, and 2560 / 80 / 2
    // gives 16 again. The table therefore has to be generated before the tensor is made.
    dade_tensor * pe = dade_new_tensor_4d(c, DADE_TYPE_F32, 2, 2, hd / 2, int64_t(pe_vec.size()) / hd / 2);
    runner.set_backend_tensor_data(pe, pe_vec.data());
    return pe;
}

// The layout-1 road (no windows): the identity order over the merged cells
// for the rotary table, and the resampled position table.
std::vector<dade_tensor *> full_attention_outputs(DADERunner & runner, DADERunnerContext * ctx, dade_tensor * patches,
                                                  int64_t grid_h, int64_t grid_w, const LLMVisionConfig & vision,
                                                  VisionModel & model, VisionBuffers & b) {
    const int64_t m   = vision.spatial_merge_size;
    dade_tensor * pos = build_patch_pos_embeds_common(runner, ctx, model, grid_h, grid_w, b.pos);
    // One entry per merged cell, not per patch: an 8 x 12 patch grid with m = 2 needs 24. The
    // vector is the same one the windowed road fills, so it is resized and rewritten in full here.
    b.window_index_vec.resize(size_t((grid_h / m) * (grid_w / m)));
    for (size_t i = 0; i < b.window_index_vec.size(); ++i) {
        b.window_index_vec[i] = int32_t(i);
    }
    dade_tensor * pe = rotary_input(runner, ctx->dade_ctx, grid_h, grid_w, vision, b.window_index_vec, b.pe_vec);
    // The null arguments are the window index, its inverse and the mask. Without them tokens stay
    // in patch-row order and the merger output needs no reordering back.
    return model.forward_outputs(ctx, patches, pe, nullptr, nullptr, nullptr, pos);
}

// The outputs concatenated along the width as the graph's result.
dade_cgraph * expand_combined(dade_cgraph * gf, DADERunnerContext & ctx, std::vector<dade_tensor *> & outs) {
    // Joining along the width keeps one row per token, with the outputs side by side in it.
    // split_vision_outputs relies on exactly this layout and order to take them apart.
    DADE_ASSERT(!outs.empty());
    dade_build_forward_expand(gf, outs.size() == 1 ? outs[0] : dade_ext_vec_concat(ctx.dade_ctx, outs, 0));
    return gf;
}

} // namespace

// Each patch gets the weighted sum of four rows of the learned table, in the same order as the
// patch rows. A tower without a table fails the assertion, so the public calls ask vision_ready
// first.
dade_tensor * build_patch_pos_embeds_common(DADERunner & runner, DADERunnerContext * ctx, VisionModel & model,
                                            int64_t grid_h, int64_t grid_w, VisionPosCorners & pos) {
    dade_context *             c     = ctx->dade_ctx;
    const int64_t              m     = model.spatial_merge_size;
    const int64_t              n     = grid_h * grid_w;
    std::shared_ptr<Embedding> table = model.pos_embedder();
    DADE_ASSERT(table != nullptr);
    DADE_ASSERT(grid_h % m == 0 && grid_w % m == 0 && grid_h / m > 0 && grid_w / m > 0);
    // Has to run before the loop, which takes sizes and pointers from the filled lists. Each
    // corner keeps its own pair of vectors in pos, so binding one corner does not disturb another.
    vision_pos_corners(model.num_grid_per_side, grid_h, grid_w, m, pos);
    dade_tensor * sum = nullptr;
    for (int k = 0; k < 4; ++k) {
        dade_tensor * rows = table->forward(ctx, bind_i32(runner, c, pos.index[k]));
        // Shape [1, n] gives one weight per patch, which scales that patch's whole table row. With
        // weights 0.5, 0.5, 0 and 0 a patch receives the mean of its first two rows.
        dade_tensor * w    = dade_new_tensor_2d(c, DADE_TYPE_F32, 1, n);
        runner.set_backend_tensor_data(w, pos.weight[k].data());
        dade_tensor * e = dade_mul(c, dade_reshape_2d(c, rows, rows->ne[0], n), w);
        sum             = sum == nullptr ? e : dade_add(c, sum, e);
    }
    return sum;
}

// Returns the merger output and, when outputs is given, also stores the full list with that same
// tensor first. The grid must consist of whole merged cells, and b must outlive the computation
// because the graph inputs point into it.
dade_tensor * encode_image_common(DADERunner & runner, DADERunnerContext * ctx, dade_tensor * patches, int64_t grid_h,
                                  int64_t grid_w, const LLMVisionConfig & vision, VisionModel & model,
                                  VisionBuffers & b, std::vector<dade_tensor *> * outputs) {
    dade_context * c  = ctx->dade_ctx;
    const int64_t  m  = vision.spatial_merge_size;
    const int64_t  mh = grid_h / m, mw = grid_w / m, n = grid_h * grid_w;
    DADE_ASSERT(grid_h % m == 0 && grid_w % m == 0 && mh > 0 && mw > 0);

    std::vector<dade_tensor *> outs;
    if (vision.arch != LLMVisionArch::QWEN2_5_VL) {
        outs = full_attention_outputs(runner, ctx, patches, grid_h, grid_w, vision, model, b);
    } else {
        // Converts the window side from pixels to patches to merged cells: 112 pixels with patches
        // of 14 and a merge of 2 give 8 patches, then 4 cells. The VisionModel constructor refuses
        // a window below one cell, so ws is at least 1 and lengths is not empty further down.
        const int64_t ws = vision.window_size / vision.patch_size / vision.spatial_merge_size;
        VisionWindows w  = vision_windows(mh, mw, ws);
        std::vector<int64_t> lengths;
        // Windows are laid out in merged cells but attention runs over patch tokens, hence the
        // factor m * m. A full window of 4 x 4 cells with m = 2 is 64 tokens.
        for (int64_t cells : w.cells) {
            lengths.push_back(cells * m * m);
        }
        // The lists move into the runner's buffers before they are bound, since w is gone by the
        // time the graph runs.
        b.window_index_vec         = std::move(w.window_index);
        b.window_inverse_index_vec = std::move(w.inverse);
        dade_tensor * index        = bind_i32(runner, c, b.window_index_vec);
        dade_tensor * inverse      = bind_i32(runner, c, b.window_inverse_index_vec);
        dade_tensor * pe = rotary_input(runner, c, grid_h, grid_w, vision, b.window_inverse_index_vec, b.pe_vec);
        // windows of one length need no mask: they attend as a batch
        const bool equal = std::all_of(lengths.begin(), lengths.end(), [&](int64_t l) { return l == lengths[0]; });
        // An 8 x 8 cell grid with ws = 4 makes four windows of 64 tokens and takes this branch, as
        // does a grid that fits in a single window. A grid 10 cells wide leaves a narrower window
        // at the edge, so the lengths differ and the mask is needed.
        if (equal) {
            b.window_mask_vec.clear();
            outs = model.forward_outputs(ctx, patches, pe, index, inverse, nullptr, nullptr, lengths[0]);
        } else {
            // The lengths add up to n, as the mask requires, because the windows cover mh x mw
            // cells of m * m tokens and the grid divides evenly by m.
            vision_window_mask(lengths, n, b.window_mask_vec);
            dade_tensor * mask = dade_new_tensor_2d(c, DADE_TYPE_F32, n, n);
            runner.set_backend_tensor_data(mask, b.window_mask_vec.data());
            outs = model.forward_outputs(ctx, patches, pe, index, inverse, mask, nullptr);
        }
        // the windowed layout has no deep-stack outputs to hand out
        outs.resize(std::min<size_t>(outs.size(), 1));
    }
    DADE_ASSERT(!outs.empty());
    if (outputs != nullptr) {
        *outputs = outs;
    }
    return outs[0];
}

// Pass windowed = true only for the road that goes without the position table. The graph builders
// dereference the vision model unchecked, so this has to succeed before any of them runs.
bool LLMRunner::vision_ready(bool windowed) {
    if (!enable_vision) {
        LOG_ERROR("vision tower: this text encoder was loaded without one");
        return false;
    }
    std::shared_ptr<VisionModel> model = llm.vision_model();
    DADE_ASSERT(model != nullptr);
    if (!windowed && model->pos_embedder() == nullptr) {
        LOG_ERROR("vision tower: this tower has no learned position table, which its %s needs",
                  config.vision.arch == LLMVisionArch::QWEN3_VL ? "layout" : "video road");
        return false;
    }
    return true;
}

// Expands the merger output alone, so the result has one output's width and encode_image splits it
// with a count of 1.
dade_cgraph * LLMRunner::build_encode_image_graph(const dv::Tensor<float> & patches, int64_t grid_h, int64_t grid_w) {
    dade_cgraph *     gf  = new_graph_custom(65536);
    dade_tensor *     px  = make_optional_input(patches);
    DADERunnerContext ctx = get_context(gf);
    dade_build_forward_expand(gf, encode_image_common(*this, &ctx, px, grid_h, grid_w, config.vision,
                                                      *llm.vision_model(), vision_buffers));
    return gf;
}

dade_cgraph * LLMRunner::build_encode_image_outputs_graph(const dv::Tensor<float> & patches, int64_t grid_h,
                                                          int64_t grid_w) {
    dade_cgraph *              gf  = new_graph_custom(65536);
    dade_tensor *              px  = make_optional_input(patches);
    DADERunnerContext          ctx = get_context(gf);
    std::vector<dade_tensor *> outs;
    // The return value is ignored because the same tensor comes back as outs[0].
    encode_image_common(*this, &ctx, px, grid_h, grid_w, config.vision, *llm.vision_model(), vision_buffers, &outs);
    return expand_combined(gf, ctx, outs);
}

// Goes straight to full attention whatever the tower's layout, bypassing the window code. That is
// why the video call asks vision_ready(false) even for layout 0.
dade_cgraph * LLMRunner::build_encode_video_block_outputs_graph(const dv::Tensor<float> & patches, int64_t grid_h,
                                                                int64_t grid_w) {
    dade_cgraph *              gf  = new_graph_custom(65536);
    dade_tensor *              px  = make_optional_input(patches);
    DADERunnerContext          ctx = get_context(gf);
    std::vector<dade_tensor *> outs =
        full_attention_outputs(*this, &ctx, px, grid_h, grid_w, config.vision, *llm.vision_model(), vision_buffers);
    return expand_combined(gf, ctx, outs);
}

// Runs the graph and undoes the concatenation of expand_combined. count must equal the number of
// outputs the graph joined; a failed or empty computation yields an empty list.
std::vector<dv::Tensor<float>> LLMRunner::split_vision_outputs(int n_threads,
                                                               const std::function<dade_cgraph *()> & get_graph,
                                                               size_t count, bool free_buffer) {
    std::optional<dv::Tensor<float>> result = DADERunner::compute(get_graph, n_threads, free_buffer, false);
    if (!result || result->numel() == 0) {
        return {};
    }
    const int64_t width = config.vision.out_hidden_size;
    // Catches a count that disagrees with the graph, which would otherwise shift every slice. An
    // output width of 2048 with four outputs must give rows of 8192 values.
    DADE_ASSERT(result->shape()[0] == width * int64_t(count));
    const int64_t tokens = result->numel() / result->shape()[0];
    std::vector<dv::Tensor<float>> out;
    for (size_t i = 0; i < count; ++i) {
        dv::Tensor<float> t({ width, tokens });
        for (int64_t r = 0; r < tokens; ++r) {
            // Row r of the combined result holds count slices of width values in a row. With width
            // = 4 and count = 3, output 1 of token 2 starts at (2 * 3 + 1) * 4 = 28 and lands at
            // offset 8 of its own tensor.
            std::copy_n(result->data() + (r * int64_t(count) + int64_t(i)) * width, width, t.data() + r * width);
        }
        out.push_back(std::move(t));
    }
    return out;
}

namespace {

// The patch grid of a picture, or false (logged) when its size or channels
// do not fit the tower.
bool image_grid(const dv::Tensor<float> & image, const LLMVisionConfig & v, int64_t & grid_h, int64_t & grid_w) {
    const int64_t f = int64_t(v.patch_size) * v.spatial_merge_size;
    // The dimension tests come first so that shape()[2] and shape()[3] are read only when those
    // axes exist.
    if (image.dim() < 3 || image.dim() > 4 || (image.dim() == 4 && image.shape()[3] != 1) ||
        image.shape()[2] != v.in_channels) {
        LOG_ERROR("vision tower: a picture must be [width, height, %lld(, 1)]", (long long) v.in_channels);
        return false;
    }
    const int64_t W = image.shape()[0], H = image.shape()[1];
    // The comparison with f also rejects a zero side, which the remainder test alone would let
    // through. With f = 28, a picture 84 wide and 56 high passes and gives, at patch size 14, a
    // grid 6 wide and 4 high.
    if (W < f || H < f || W % f != 0 || H % f != 0) {
        LOG_ERROR("vision tower: a %lldx%lld picture is not cut into whole %lldx%lld cells", (long long) W,
                  (long long) H, (long long) f, (long long) f);
        return false;
    }
    grid_h = H / v.patch_size;
    grid_w = W / v.patch_size;
    return grid_fits(grid_h, grid_w, "picture");
}

} // namespace

dv::Tensor<float> LLMRunner::encode_image(int n_threads, const dv::Tensor<float> & image,
                                          bool free_compute_buffer_immediately) {
    int64_t grid_h = 0, grid_w = 0;
    // Size and readiness are settled before the patch rows are allocated, and a refusal returns an
    // empty tensor.
    if (!image_grid(image, config.vision, grid_h, grid_w) ||
        !vision_ready(config.vision.arch == LLMVisionArch::QWEN2_5_VL)) {
        return {};
    }
    const dv::Tensor<float>        patches = vision_image_patches(image, config.vision);
    std::vector<dv::Tensor<float>> out     = split_vision_outputs(
        n_threads, [&] { return build_encode_image_graph(patches, grid_h, grid_w); }, 1,
        free_compute_buffer_immediately);
    return out.empty() ? dv::Tensor<float>() : std::move(out[0]);
}

std::vector<dv::Tensor<float>> LLMRunner::encode_image_outputs(int n_threads, const dv::Tensor<float> & image,
                                                               bool free_compute_buffer_immediately) {
    int64_t    grid_h = 0, grid_w = 0;
    const bool windowed = config.vision.arch == LLMVisionArch::QWEN2_5_VL;
    if (!image_grid(image, config.vision, grid_h, grid_w) || !vision_ready(windowed)) {
        return {};
    }
    const dv::Tensor<float> patches = vision_image_patches(image, config.vision);
    // Layout 0 yields one output because encode_image_common trims its list to the merger.
    // Otherwise there is one per deep-stack block plus the merger, so three listed blocks make 4.
    const size_t            count   = windowed ? 1 : config.vision.deepstack_visual_indexes.size() + 1;
    return split_vision_outputs(
        n_threads, [&] { return build_encode_image_outputs_graph(patches, grid_h, grid_w); }, count,
        free_compute_buffer_immediately);
}

std::vector<dv::Tensor<float>> LLMRunner::encode_video_block_outputs(int n_threads, const dv::Tensor<float> & frames,
                                                                     bool free_compute_buffer_immediately) {
    const LLMVisionConfig & v = config.vision;
    // process_video_block_tensor asserts these same conditions; testing them here turns a
    // malformed request into a logged, empty result.
    if (frames.dim() != 5 || frames.shape()[2] != v.temporal_patch_size || frames.shape()[3] != v.in_channels ||
        frames.shape()[4] != 1) {
        LOG_ERROR("vision tower: a video block must be [width, height, %d, %lld, 1]", v.temporal_patch_size,
                  (long long) v.in_channels);
        return {};
    }
    // Unlike a picture, a block may have sides that are not a multiple of the patch size: the
    // division drops the rest. A side of 100 pixels with patches of 16 gives 6 patches, and the
    // last 4 pixels are not read.
    const int64_t grid_h = frames.shape()[1] / v.patch_size, grid_w = frames.shape()[0] / v.patch_size;
    const int64_t m      = v.spatial_merge_size;
    // The comparisons with m also catch an empty grid, whose remainder would be 0.
    if (grid_h < m || grid_w < m || grid_h % m != 0 || grid_w % m != 0) {
        LOG_ERROR("vision tower: a %lldx%lld video block makes a %lldx%lld patch grid, not whole %lldx%lld groups",
                  (long long) frames.shape()[0], (long long) frames.shape()[1], (long long) grid_w,
                  (long long) grid_h, (long long) m, (long long) m);
        return {};
    }
    if (!grid_fits(grid_h, grid_w, "video block") || !vision_ready(false)) {
        return {};
    }
    const dv::Tensor<float> patches = process_video_block_tensor(frames, v);
    return split_vision_outputs(
        n_threads, [&] { return build_encode_video_block_outputs_graph(patches, grid_h, grid_w); },
        v.deepstack_visual_indexes.size() + 1, free_compute_buffer_immediately);
}

} // namespace LLM
