// HiDream-O1: the fixed configuration, the sequence's rotary positions,
// the reference images' 32-aligned sizes, the three small blocks, the model
// and the runner's step graph.
#include "model/diffusion/hidream_o1/hidream_o1.h"

#include "core/dade_extend.h"
#include "core/interpolate.h"
#include "core/log.h"
#include "core/shape_ops.h"
#include "model/diffusion/dit/dit.h"
#include "model/te/llm_splice.h"

#include <math.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace HiDreamO1 {

namespace {

template <typename T> std::shared_ptr<T> child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    return it == block.blocks.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

template <typename T> std::shared_ptr<T> must(DADEBlock & block, const std::string & name) {
    std::shared_ptr<T> c = child<T>(block, name);
    DADE_ASSERT(c != nullptr);
    return c;
}

LLM::LLMConfig whole_stack(LLM::LLMConfig c) {
    c.stage.enabled     = false;
    c.stage.num_layers  = c.num_layers;
    c.stage.layer_begin = 0;
    c.stage.layer_end   = c.num_layers;
    c.stage.owns_embed  = true;
    c.stage.owns_norm   = true;
    return c;
}

int64_t pad_to(int64_t v, int64_t p) {
    return (p - v % p) % p;
}

} // namespace

HiDreamO1Config HiDreamO1Config::fixed() {
    HiDreamO1Config h;
    LLM::LLMConfig & c = h.llm;
    c.arch              = LLM::LLMArch::QWEN3_VL;
    c.num_layers        = 36;
    c.hidden_size       = 4096;
    c.intermediate_size = 12288;
    c.num_heads         = 32;
    c.num_kv_heads      = 8;
    c.head_dim          = 128;
    c.qkv_bias          = false;
    c.qk_norm           = true;
    c.vocab_size        = 151936;
    c.rms_norm_eps      = 1e-6f;
    c                   = whole_stack(c);
    c.vision.arch                    = LLM::LLMVisionArch::QWEN3_VL;
    c.vision.num_layers              = 27;
    c.vision.hidden_size             = 1152;
    c.vision.intermediate_size       = 4304;
    c.vision.num_heads               = 16;
    c.vision.out_hidden_size         = 4096;
    c.vision.spatial_merge_size      = 2;
    c.vision.patch_size              = 16;
    c.vision.temporal_patch_size     = 2;
    c.vision.num_position_embeddings = 2304;
    h.patch_size                     = 32;
    return h;
}

// -- positions --

std::vector<int32_t> build_position_ids(const std::vector<int32_t> & input_ids,
                                        const std::vector<std::vector<int32_t>> & grids,
                                        const std::vector<int32_t> & types) {
    const size_t         L = input_ids.size();
    std::vector<int32_t> out_t, out_h, out_w;
    out_t.reserve(L);
    out_h.reserve(L);
    out_w.reserve(L);
    auto    next_start = [&]() { return out_t.empty() ? 0 : *std::max_element(out_t.begin(), out_t.end()) + 1; };
    size_t  s = 0, b = 0;
    int32_t first_generated = 4096;
    auto    refuse = [&](const std::string & why) {
        LOG_ERROR("hidream_o1 position ids: %s", why.c_str());
        return std::vector<int32_t>();
    };
    while (s < L) {
        size_t k = 0;
        while (s + k < L && input_ids[s + k] != IMAGE_TOKEN_ID) {
            ++k;
        }
        if (s + k == L) {
            break;  // the tail: text to the end
        }
        if (b >= grids.size() || b >= types.size() || grids[b].size() != 3 || (types[b] != 0 && types[b] != 1)) {
            return refuse("image block " + std::to_string(b) + " at token " + std::to_string(s + k) +
                          " has no grid and type (" + std::to_string(grids.size()) + " grids, " +
                          std::to_string(types.size()) + " types)");
        }
        const int32_t start    = next_start();
        const int64_t text_len = std::max<int64_t>(0, int64_t(k) - types[b]);
        for (int64_t i = 0; i < text_len; ++i) {
            out_t.push_back(start + int32_t(i));
            out_h.push_back(start + int32_t(i));
            out_w.push_back(start + int32_t(i));
        }
        int32_t base;
        if (types[b] == 0) {
            base = start + int32_t(text_len);
        } else if (first_generated != 0) {
            base            = first_generated;
            first_generated = 0;
        } else {
            base = start;
        }
        const int32_t t = grids[b][0], h = grids[b][1], w = grids[b][2];
        // the block's tokens must lie in the sequence (which also bounds what
        // is appended for it)
        const bool            sane   = t >= 0 && h >= 0 && w >= 0;
        const unsigned __int128 vol  = sane ? (unsigned __int128) t * (unsigned __int128) h * (unsigned __int128) w : 0;
        const size_t          first  = types[b] != 0 && s + k > 0 ? s + k - 1 : s + k;
        if (!sane || vol > (unsigned __int128) (L - first)) {
            return refuse("image block " + std::to_string(b) + " of " + std::to_string(t) + " x " + std::to_string(h) +
                          " x " + std::to_string(w) + " tokens runs past the sequence of " + std::to_string(L));
        }
        if (t > 0 && h > 0 && w > 0) {
            for (int32_t f = 0; f < t; ++f) {
                for (int32_t r = 0; r < h; ++r) {
                    for (int32_t c = 0; c < w; ++c) {
                        out_t.push_back(base + f);
                        out_h.push_back(base + r);
                        out_w.push_back(base + c);
                    }
                }
            }
        }
        s += k + size_t(vol);
        ++b;
    }
    if (s < L) {
        const int32_t start = next_start();
        for (size_t i = 0; s + i < L; ++i) {
            out_t.push_back(start + int32_t(i));
            out_h.push_back(start + int32_t(i));
            out_w.push_back(start + int32_t(i));
        }
    }
    if (out_t.size() != L) {
        // A block of one token holds no image token: the scan numbers it as
        // text and every later block then meets another's grid.
        return refuse("the blocks found number " + std::to_string(out_t.size()) + " positions for " +
                      std::to_string(L) + " tokens (a one-token image block followed by others is not a block)");
    }
    std::vector<int32_t> out(4 * L, 0);
    std::copy(out_t.begin(), out_t.end(), out.begin());
    std::copy(out_h.begin(), out_h.end(), out.begin() + L);
    std::copy(out_w.begin(), out_w.end(), out.begin() + 2 * L);
    return out;
}

// -- reference sizes --

dv::Tensor<float> resize_to_area(const dv::Tensor<float> & image, int64_t side) {
    if (image.dim() < 2 || image.shape(0) <= 0 || image.shape(1) <= 0 || side <= 0) {
        throw std::invalid_argument("resize_to_area: an image " + dv::tensor_shape_to_string(image.shape()) +
                                    " and a side " + std::to_string(side) + " give no size");
    }
    const int64_t W0 = image.shape(0), H0 = image.shape(1);
    const double  A  = double(side) * double(side);
    const double  s  = sqrt(A / (double(W0) * double(H0)));
    auto          align = [](long long v) { return int64_t(v / 32 * 32); };
    const double  sw0 = s * double(W0), sh0 = s * double(H0);
    struct Cand {
        int64_t w, h;
    };
    std::vector<Cand> c = { { align(llround(sw0)), align(llround(sh0)) },
                            { align(llround(sw0)), align((long long) floor(sh0)) },
                            { align((long long) floor(sw0)), align(llround(sh0)) },
                            { align((long long) floor(sw0)), align((long long) floor(sh0)) } };
    std::stable_sort(c.begin(), c.end(), [](const Cand & a, const Cand & b) { return a.w * a.h > b.w * b.h; });
    Cand chosen = c[3];
    for (size_t i = 0; i < 3; ++i) {
        if (c[i].w > 0 && c[i].h > 0 && double(c[i].w * c[i].h) <= A) {
            chosen = c[i];
            break;
        }
    }
    if (chosen.w <= 0 || chosen.h <= 0) {
        throw std::invalid_argument("resize_to_area: a reference of " + std::to_string(W0) + " x " +
                                    std::to_string(H0) + " within " + std::to_string(side) + " x " +
                                    std::to_string(side) + " rounds to " + std::to_string(chosen.w) + " x " +
                                    std::to_string(chosen.h) + ": too elongated for 32-pixel sides");
    }
    const double      sw = double(W0) / double(chosen.w), sh = double(H0) / double(chosen.h);
    std::vector<int64_t> shape = image.shape();
    if (sh > sw) {
        shape[0]                  = chosen.w;
        shape[1]                  = llround(double(H0) / sw);
        const dv::Tensor<float> r = dv::ops::interpolate(image, shape, dv::ops::InterpolateMode::Bicubic);
        const int64_t           top = (shape[1] - chosen.h) / 2;
        return dv::ops::slice(r, 1, top, top + chosen.h);
    }
    shape[0]                  = llround(double(W0) / sh);
    shape[1]                  = chosen.h;
    const dv::Tensor<float> r = dv::ops::interpolate(image, shape, dv::ops::InterpolateMode::Bicubic);
    const int64_t           left = (shape[0] - chosen.w) / 2;
    return dv::ops::slice(r, 0, left, left + chosen.w);
}

std::pair<int64_t, int64_t> vision_size(int64_t width, int64_t height, int64_t vision_side) {
    const double  r  = double(width) / double(height);
    const int64_t w  = int64_t(sqrt(r * double(vision_side) * double(vision_side)));
    const int64_t h  = int64_t(double(w) / r);
    auto          up = [](int64_t v) { return std::max<int64_t>(32, v / 32 * 32); };
    return { up(w), up(h) };
}

// -- blocks --

TimestepEmbedder::TimestepEmbedder(int64_t hidden) {
    blocks["mlp.0"] = std::make_shared<Linear>(frequency_dim, hidden, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden, hidden, true);
}

dade_tensor * TimestepEmbedder::forward(DADERunnerContext * ctx, dade_tensor * t) {
    dade_tensor * e = dade_ext_timestep_embedding(ctx->dade_ctx, t, frequency_dim, 10000, 1000.0f);
    dade_tensor * h = dade_silu_inplace(ctx->dade_ctx, must<Linear>(*this, "mlp.0")->forward(ctx, e));
    return must<Linear>(*this, "mlp.2")->forward(ctx, h);
}

BottleneckPatchEmbed::BottleneckPatchEmbed(int64_t in, int64_t middle, int64_t out) {
    blocks["proj1"] = std::make_shared<Linear>(in, middle, false);
    blocks["proj2"] = std::make_shared<Linear>(middle, out, true);
}

dade_tensor * BottleneckPatchEmbed::forward(DADERunnerContext * ctx, dade_tensor * x) {
    return must<Linear>(*this, "proj2")->forward(ctx, must<Linear>(*this, "proj1")->forward(ctx, x));
}

FinalLayer::FinalLayer(int64_t in, int64_t out) {
    blocks["linear"] = std::make_shared<Linear>(in, out, true);
}

dade_tensor * FinalLayer::forward(DADERunnerContext * ctx, dade_tensor * x) {
    return must<Linear>(*this, "linear")->forward(ctx, x);
}

HiDreamO1Model::HiDreamO1Model(const HiDreamO1Config & c) : config(c) {
    const int64_t hidden = c.llm.hidden_size, patch = 3 * int64_t(c.patch_size) * c.patch_size;
    blocks["language_model"] = std::make_shared<LLM::TextModel>(c.llm, "llm.text");
    blocks["t_embedder1"]    = std::make_shared<TimestepEmbedder>(hidden);
    blocks["x_embedder"]     = std::make_shared<BottleneckPatchEmbed>(patch, hidden / 4, hidden);
    blocks["final_layer2"]   = std::make_shared<FinalLayer>(hidden, patch);
}

std::shared_ptr<LLM::TextModel> HiDreamO1Model::text_model() {
    return child<LLM::TextModel>(*this, "language_model");
}

std::shared_ptr<TimestepEmbedder> HiDreamO1Model::timestep_embedder() {
    return child<TimestepEmbedder>(*this, "t_embedder1");
}

std::shared_ptr<BottleneckPatchEmbed> HiDreamO1Model::patch_embedder() {
    return child<BottleneckPatchEmbed>(*this, "x_embedder");
}

std::shared_ptr<FinalLayer> HiDreamO1Model::final_layer() {
    return child<FinalLayer>(*this, "final_layer2");
}

// -- runner --

HiDreamO1Runner::HiDreamO1Runner(dade_backend * backend, const TensorStorageMap & map, const std::string & prefix,
                                 std::shared_ptr<DeviceResidencyManager> residency, const LLM::LLMConfig & llm) :
    DiffusionModelRunner(backend, prefix, std::move(residency)) {
    config.llm        = whole_stack(llm);
    config.patch_size = 32;
    model             = std::make_shared<HiDreamO1Model>(config);
    model->init(params_ctx, map, prefix);
}

void HiDreamO1Runner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

std::vector<float> HiDreamO1Runner::attention_mask(const dv::Tensor<int> & token_types) {
    const int64_t      L = token_types.numel();
    std::vector<float> m(size_t(L * L), 0.0f);
    for (int64_t i = 0; i < L; ++i) {
        if (token_types.data()[i] <= 0) {
            for (int64_t j = i + 1; j < L; ++j) {
                m[size_t(i * L + j)] = -std::numeric_limits<float>::infinity();
            }
        }
    }
    return m;
}

float HiDreamO1Runner::velocity_factor(float t) {
    return 1.0f / std::max(1.0f - t, 1e-6f);
}

dv::Tensor<float> HiDreamO1Runner::compute(int n_threads, const DiffusionParams & params) {
    DADE_ASSERT(params.x != nullptr);
    DADE_ASSERT(params.timesteps != nullptr);
    const HiDreamO1Extra * extra = std::get_if<HiDreamO1Extra>(&params.extra);
    DADE_ASSERT(extra != nullptr);
    DADE_ASSERT(extra->input_ids != nullptr);
    DADE_ASSERT(extra->input_pos != nullptr);
    DADE_ASSERT(extra->token_types != nullptr);
    static const dv::Tensor<int>                                    empty_mask;
    static const std::vector<std::pair<int32_t, dv::Tensor<float>>> empty_image_embeds;
    static const std::vector<dv::Tensor<float>>                     empty_images;
    return compute(n_threads, *params.x, *params.timesteps, *extra->input_ids, *extra->input_pos, *extra->token_types,
                   extra->extra_ids ? *extra->extra_ids : empty_mask,
                   extra->image_embeds ? *extra->image_embeds : empty_image_embeds,
                   params.ref_latents ? *params.ref_latents : empty_images);
}

dv::Tensor<float> HiDreamO1Runner::compute(int n_threads, const dv::Tensor<float> & x,
                                           const dv::Tensor<float> & timesteps, const dv::Tensor<int> & input_ids,
                                           const dv::Tensor<int> & input_pos, const dv::Tensor<int> & token_types,
                                           const dv::Tensor<int> &                                    image_token_mask,
                                           const std::vector<std::pair<int32_t, dv::Tensor<float>>> & image_embeds,
                                           const std::vector<dv::Tensor<float>> &                      ref_images) {
    // What the graph needs of its inputs is checked here, with the sizes
    // given, so that a mismatch fails the step instead of the worker.
    auto n_of = [](int64_t v) { return std::to_string(v); };
    auto tokens_of = [&](const dv::Tensor<float> & img) {
        const int64_t p = config.patch_size;
        return ((img.shape(0) + p - 1) / p) * ((img.shape(1) + p - 1) / p);
    };
    auto is_image = [](const dv::Tensor<float> & img) {
        return img.dim() >= 3 && img.dim() <= 5 && img.shape(2) == 3 && img.numel() == img.shape(0) * img.shape(1) * 3;
    };
    const int64_t n = input_ids.numel(), L = token_types.numel();
    std::string   problem;
    if (!is_image(x)) {
        problem = "x " + dv::tensor_shape_to_string(x.shape()) + " is not one RGB image";
    } else if (timesteps.numel() != 1) {
        problem = "timesteps " + dv::tensor_shape_to_string(timesteps.shape()) + " must hold one value";
    } else if (n == 0 || input_ids.dim() > 5) {
        problem = "the prompt's ids are required (at least one)";
    } else if (input_pos.numel() != 4 * L) {
        problem = "input_pos holds " + n_of(input_pos.numel()) + " positions for " + n_of(L) + " token types (" +
                  n_of(4 * L) + " expected)";
    } else if (!image_token_mask.empty() && image_token_mask.numel() != L) {
        problem = "image_token_mask holds " + n_of(image_token_mask.numel()) + " entries for " + n_of(L) + " tokens";
    }
    int64_t patches = problem.empty() ? tokens_of(x) : 0;
    for (size_t i = 0; problem.empty() && i < ref_images.size(); ++i) {
        if (!is_image(ref_images[i])) {
            problem = "reference " + std::to_string(i) + " " + dv::tensor_shape_to_string(ref_images[i].shape()) +
                      " is not one RGB image";
        } else {
            patches += tokens_of(ref_images[i]);
        }
    }
    if (problem.empty() && n + patches != L) {
        problem = n_of(n) + " prompt tokens and " + n_of(patches) + " patch tokens do not make the " + n_of(L) +
                  " tokens of the token types (a size off 32 pixels counts its padded patches)";
    }
    for (int64_t i = 0; problem.empty() && i < n; ++i) {
        const int id = input_ids.data()[i];
        if (id < 0 || id >= config.llm.vocab_size) {
            problem = "prompt id " + n_of(id) + " at " + n_of(i) + " is outside the token table of " +
                      n_of(config.llm.vocab_size) + " rows";
        }
    }
    int64_t next = 0;
    for (size_t i = 0; problem.empty() && i < image_embeds.size(); ++i) {
        const auto & [at, e] = image_embeds[i];
        const int64_t rows   = e.dim() >= 2 ? e.numel() / std::max<int64_t>(1, e.shape(0)) : 1;
        if (e.empty() || e.shape(0) != config.llm.hidden_size || at < next || at + rows > n) {
            problem = "image embedding " + std::to_string(i) + " " + dv::tensor_shape_to_string(e.shape()) + " at " +
                      n_of(at) + " does not fit the prompt of " + n_of(n) + " tokens after position " + n_of(next);
        }
        next = at + rows;
    }
    if (problem.empty()) {
        int64_t start = n;
        if (!image_token_mask.empty()) {
            start = L;
            for (int64_t i = 0; i < L; ++i) {
                if (image_token_mask.data()[i] != 0) {
                    start = i;
                    break;
                }
            }
        }
        if (start + tokens_of(x) > L) {
            problem = "the generated image's " + n_of(tokens_of(x)) + " tokens from " + n_of(start) +
                      " run past the sequence of " + n_of(L);
        }
    }
    if (!problem.empty()) {
        LOG_ERROR("hidream_o1: %s", problem.c_str());
        return {};
    }
    auto result = DADERunner::compute(
        [&]() {
            return build_graph(x, timesteps, input_ids, input_pos, token_types, image_token_mask, image_embeds,
                               ref_images);
        },
        n_threads, false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dade_cgraph * HiDreamO1Runner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                           const dv::Tensor<int> & input_ids, const dv::Tensor<int> & input_pos,
                                           const dv::Tensor<int> & token_types, const dv::Tensor<int> & image_token_mask,
                                           const std::vector<std::pair<int32_t, dv::Tensor<float>>> & image_embeds,
                                           const std::vector<dv::Tensor<float>> &                      ref_images) {
    dade_cgraph * gf   = new_graph_custom(32768);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    const int64_t n    = input_ids.numel();
    const int64_t L    = token_types.numel();
    ids_data.assign(input_ids.data(), input_ids.data() + n);
    pos_data.assign(input_pos.data(), input_pos.data() + input_pos.numel());
    dade_tensor * ids = dade_new_tensor_1d(compute_ctx, DADE_TYPE_I32, n);
    set_backend_tensor_data(ids, ids_data.data());
    dade_tensor * pos = dade_new_tensor_1d(compute_ctx, DADE_TYPE_I32, int64_t(pos_data.size()));
    set_backend_tensor_data(pos, pos_data.data());
    std::vector<dade_tensor *> refs;
    for (const dv::Tensor<float> & r : ref_images) {
        refs.push_back(make_optional_input(r));
    }
    mask_data          = attention_mask(token_types);
    dade_tensor * mask = dade_new_tensor_2d(compute_ctx, DADE_TYPE_F32, L, L);
    set_backend_tensor_data(mask, mask_data.data());

    DADERunnerContext ctx = get_context(gf);
    dade_context *    c   = ctx.dade_ctx;
    auto              tm  = model->text_model();
    dade_tensor *     e   = tm->embed(&ctx, ids);
    std::vector<std::pair<int, dade_tensor *>> spliced;
    for (const auto & [at, emb] : image_embeds) {
        spliced.emplace_back(int(at), make_optional_input(emb));
    }
    e                  = LLM::splice_image_embeds(&ctx, e, spliced);
    e                  = dade_reshape_3d(c, e, e->ne[0], n, 1);
    dade_tensor * temb = model->timestep_embedder()->forward(&ctx, t_in);
    temb               = dade_reshape_3d(c, temb, config.llm.hidden_size, 1, 1);
    dade_tensor * prefix = n >= 2 ? dade_concat(c, dade_ext_slice(c, e, 1, 0, n - 1, true), temb, 1) : temb;

    const int p     = config.patch_size;
    auto      patch = [&](dade_tensor * img) {
        dade_tensor * padded = dade_ext_pad(c, img, int(pad_to(img->ne[0], p)), int(pad_to(img->ne[1], p)), 0, 0,
                                            ctx.circular_x_enabled, ctx.circular_y_enabled);
        return DiT::patchify(c, padded, p, p, true);
    };
    dade_tensor * tokens = patch(x_in);
    const int64_t P      = tokens->ne[1];
    for (dade_tensor * r : refs) {
        tokens = dade_concat(c, tokens, patch(r), 1);
    }
    tokens            = model->patch_embedder()->forward(&ctx, tokens);
    dade_tensor * seq = dade_concat(c, prefix, tokens, 1);
    dade_tensor * h   = tm->forward_embeds(&ctx, seq, pos, mask, {}, {}, nullptr, false, nullptr, nullptr, nullptr);
    h                 = model->final_layer()->forward(&ctx, h);

    int64_t start = n;
    if (!image_token_mask.empty()) {
        start = L;
        for (int64_t i = 0; i < L; ++i) {
            if (image_token_mask.data()[i] != 0) {
                start = i;
                break;
            }
        }
    }
    h                   = dade_ext_slice(c, h, 1, start, start + P, true);
    const int64_t Wp    = x_in->ne[0] + pad_to(x_in->ne[0], p), Hp = x_in->ne[1] + pad_to(x_in->ne[1], p);
    dade_tensor * x0    = DiT::unpatchify(c, h, Hp / p, Wp / p, p, p, true);
    x0                  = dade_ext_slice(c, x0, 1, 0, x_in->ne[1], true);
    x0                  = dade_ext_slice(c, x0, 0, 0, x_in->ne[0], true);
    dade_tensor * out   = dade_scale(c, dade_sub(c, x_in, x0), velocity_factor(timesteps.data()[0]));
    dade_build_forward_expand(gf, out);
    return gf;
}

} // namespace HiDreamO1
