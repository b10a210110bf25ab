// The Fibo2 stage runner, the stage graph and the host side of one call.
//
// The graph is built anew on every call. Exact zeros (the latent rows
// before the perceiver has run, timestep 0) come from inputs that hold
// zeros, not from multiplying a graph value by 0, which would turn an
// infinite activation into NaN.
#include "model/diffusion/fibo2/fibo2_stage.h"

#include "core/graph_cut.h"
#include "core/log.h"
#include "core/system.h"
#include "model/diffusion/flux/flux_layers.h"

#include <cstdio>
#include <cstring>

namespace Fibo2 {

namespace {

using dv::dade_graph_cut::mark_graph_cut;
using Flux::child;

// Every stage gets this same node capacity, however few blocks its plan holds, so it has to cover
// the whole model's graph as well.
constexpr size_t kGraphNodes = 131072;

// Rows [o, o + n) of x [d, T, 1], contiguous.
dade_tensor * rows(dade_context * c, dade_tensor * x, int64_t o, int64_t n) {
    // The view keeps the strides of x and starts o rows in; dade_cont then copies it, so callers
    // can reshape or concatenate the result without carrying the strides of x.
    return dade_cont(c, dade_view_3d(c, x, x->ne[0], n, x->ne[2], x->nb[1], x->nb[2], size_t(o) * x->nb[1]));
}

// x [W, H, C, B] into tokens [C p p, (W / p)(H / p), B]: feature px + p py +
// p p c, token column + (W / p) row, the packed latent's order.
dade_tensor * patchify(dade_context * c, dade_tensor * x, int64_t p) {
    // W and H must be multiples of p, or the first reshape does not hold the same number of
    // values.
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], B = x->ne[3];
    // Two reshape-and-swap rounds do the work. With p = 2 and a 4 x 2 x 32 input, [2, 2, 2, 32]
    // becomes pixel x, pixel y, token column, the rest; then [4, 2, 32, 1] becomes [4, 32, 2, 1],
    // which reads as 2 tokens of 128 features.
    dade_tensor * t = dade_reshape_4d(c, x, p, W / p, p, (H / p) * C * B);
    t               = dade_cont(c, dade_permute(c, t, 0, 2, 1, 3));
    t               = dade_reshape_4d(c, t, p * p, (W / p) * (H / p), C, B);
    t               = dade_cont(c, dade_permute(c, t, 0, 2, 1, 3));
    return dade_reshape_3d(c, t, C * p * p, (W / p) * (H / p), B);
}

// The inverse of patchify for out [C p p, tokens, B].
dade_tensor * unpatchify(dade_context * c, dade_tensor * out, int64_t W, int64_t H, int64_t C, int64_t p) {
    // The swap of the two middle axes is its own inverse, so the steps of patchify run backwards
    // here: channels and tokens change places first, then pixel rows and token columns.
    const int64_t B = out->ne[2];
    dade_tensor * t = dade_reshape_4d(c, out, p * p, C, (W / p) * (H / p), B);
    t               = dade_cont(c, dade_permute(c, t, 0, 2, 1, 3));
    t               = dade_reshape_4d(c, t, p, p, W / p, (H / p) * C * B);
    t               = dade_cont(c, dade_permute(c, t, 0, 2, 1, 3));
    return dade_reshape_4d(c, t, W, H, C, B);
}

// The format may hold up to two %lld conversions; with only one, b is passed and ignored. Output
// past 255 characters is cut off.
std::string text(const char * format, long long a, long long b = 0) {
    char buffer[256];
    snprintf(buffer, sizeof buffer, format, a, b);
    return buffer;
}

}  // namespace

// -- runner --

FiboStageRunner::FiboStageRunner(dade_backend * backend, std::shared_ptr<DeviceResidencyManager> residency,
                                 const Config & config, const StagePlan & plan, const TensorStorageMap & map,
                                 const std::string & prefix) :
    DADERunner(backend, std::move(residency)) {
    // The tree is built first and only then given its tensors in params_ctx, under prefix. A plan
    // that holds few blocks therefore asks the map for those blocks alone.
    model = std::make_unique<Model>(config, plan);
    model->init(params_ctx, map, prefix);
}

FiboStageRunner::~FiboStageRunner() {
    // This runs before the base class is torn down, so the blocks go while the runner that holds
    // params_ctx still exists.
    model.reset();
}

// Wraps build_fn into a graph callback for the base runner. Both a null result from build_fn and a
// failed compute end as an empty tensor, which compute_stage recognises by its zero element count.
dv::Tensor<float> FiboStageRunner::run_built(int n_threads, const std::function<dade_tensor *()> & build_fn) {
    auto graph = [&]() -> dade_cgraph * {
        dade_cgraph * gf  = new_graph_custom(kGraphNodes);
        // build_fn takes no argument, so the graph reaches it through this member. It is set only
        // while build_fn runs, which is why the build lambda in compute_stage works only when
        // called from here.
        graph_in_progress = gf;
        dade_tensor * out = build_fn();
        graph_in_progress = nullptr;
        if (out == nullptr) {
            return nullptr;
        }
        dade_set_output(out);
        dade_build_forward_expand(gf, out);
        return gf;
    };
    std::optional<dv::Tensor<float>> result = DADERunner::compute(graph, n_threads, false, false);
    return result ? std::move(*result) : dv::Tensor<float>();
}

// -- context rows --

bool needs_context(const Config & c, const StagePlan & p) {
    // Works from the config and plan alone, with the same fallback ranges as Model, so it can be
    // asked before a runner is known to exist. The answer must be true whenever the graph would
    // call bundle(): for any perceiver layer, which reads bundle 0, or any cross-attention layer
    // in range.
    const Range pr = p.staged ? p.perceiver : Range{ 0, c.num_perceiver_layers };
    const Range lr = p.staged ? p.layers : Range{ 0, c.num_layers };
    if (!pr.empty()) {
        return true;
    }
    for (int32_t i = lr.begin; i < lr.end; ++i) {
        if (c.is_cross(i)) {
            return true;
        }
    }
    return false;
}

// Lays each token out on k whole rows of width d so that the context can travel in the hop. At
// production size k = (7680 + 3583) / 3584 = 3, so a token fills 10752 values: 7680 of context and
// 3072 zeros. The caller provides bundles x n_txt x k x d values in out.
void context_to_rows(const Config & c, const float * context, int64_t n_txt, float * out) {
    const int64_t d = c.hidden_size, k = c.rows_per_token(), Cd = c.context_dim;
    // one pass: each token's values, then zeros to its last row
    for (int64_t b = 0; b < c.bundles(); ++b) {
        for (int64_t i = 0; i < n_txt; ++i) {
            // Bundles follow one another, tokens within a bundle. With k = 3 and n_txt = 5, the
            // first token of bundle 1 starts at row 15.
            float * rows = out + ((b * k * n_txt) + k * i) * d;
            memcpy(rows, context + (b * n_txt + i) * Cd, size_t(Cd) * sizeof(float));
            memset(rows + Cd, 0, size_t(k * d - Cd) * sizeof(float));
        }
    }
}

std::vector<float> join_hop(const float * head, int64_t head_values, const std::vector<float> & context_rows) {
    // The hop is a new payload every step, 181 MB at the published
    // geometry: in small pages most of the join is the kernel finding and
    // clearing 44,000 of them.
    std::vector<float> hop;
    // The capacity must be complete before the advice: a later reallocation would move the data
    // out of the advised range. Appending instead of resizing also means that no page is touched
    // with zeros before the advice is given.
    hop.reserve(size_t(head_values) + context_rows.size());
    dv_advise_huge_pages(hop.data(), hop.capacity() * sizeof(float));
    hop.insert(hop.end(), head, head + head_values);
    hop.insert(hop.end(), context_rows.begin(), context_rows.end());
    return hop;
}

// Undoes context_to_rows with the same row offsets; the zero padding is skipped, not checked.
void rows_to_context(const Config & c, const float * in, int64_t n_txt, float * context) {
    const int64_t d = c.hidden_size, k = c.rows_per_token(), Cd = c.context_dim;
    for (int64_t b = 0; b < c.bundles(); ++b) {
        for (int64_t i = 0; i < n_txt; ++i) {
            memcpy(context + (b * n_txt + i) * Cd, in + ((b * k * n_txt) + k * i) * d, size_t(Cd) * sizeof(float));
        }
    }
}

// -- one call --

dv::Tensor<float> compute_stage(FiboStageRunner * runner, const Config & c, const StagePlan & plan, int n_threads,
                                const Geometry & g, const StepInputs & in, std::string & error) {
    // Null input pointers are bound to these empty values, so the checks below can read them
    // without a null test. An input the stage does not use may stay null.
    static const dv::Tensor<float>              kNone;
    static const std::vector<dv::Tensor<float>> kNoRefs;
    const dv::Tensor<float> &                   x_in   = in.x ? *in.x : kNone;
    const dv::Tensor<float> &                   ctx_in = in.context ? *in.context : kNone;
    const dv::Tensor<float> &                   hop    = in.hop ? *in.hop : kNone;
    const std::vector<dv::Tensor<float>> &      refs   = in.refs ? *in.refs : kNoRefs;

    const Sequence s        = fibo_seq(c, g);
    // The host side goes by plan and c, while the graph goes by the model's own copies. The runner
    // must have been built with the same config and plan, or the graph would ask for inputs that
    // were not prepared here.
    const bool     embedder = !plan.staged || plan.owns_embedders;
    const bool     final    = !plan.staged || plan.owns_final_layer;
    const bool     with_ctx = needs_context(c, plan);
    const int64_t  d = c.hidden_size, Cd = c.context_dim, nb = c.bundles(), L = s.latent;
    const int64_t  C = c.in_channels, p = c.patch_size;

    // 1-2. The context: from the input, or out of the hop's rows.
    std::vector<float> ctx_rows;
    std::vector<float> context;
    if (embedder) {
        // Only the first extent and the total count are tested; how the tokens and bundles are
        // split over the other extents is left open.
        if (ctx_in.dim() < 1 || ctx_in.shape(0) != Cd || g.n_txt < 1 || ctx_in.numel() != g.n_txt * Cd * nb) {
            error = text("fibo2-edit context is not %lld bundles of %lld", (long long) nb, (long long) Cd);
            return {};
        }
        // The rows are made even if no block here reads the context, because a stage that is not
        // the last must pass them on.
        ctx_rows.resize(size_t(s.context_rows * d));
        context_to_rows(c, ctx_in.data(), g.n_txt, ctx_rows.data());
        if (with_ctx) {
            context.assign(ctx_in.data(), ctx_in.data() + ctx_in.numel());
        }
    } else {
        // A hop is s.main token rows, one row for the step's time embedding, one for timestep 0,
        // then the context rows. This count is what keeps the offsets taken from the hop below
        // within its data.
        if (hop.numel() != s.hop_rows * d) {
            error = "fibo2-edit hop length does not match the geometry";
            return {};
        }
        // The graph takes the hop as rows of the width; a tensor of the
        // right count in another layout is someone else's tensor.
        const bool rows_of_d = (hop.dim() == 2 || (hop.dim() == 3 && hop.shape(2) == 1)) && hop.shape(0) == d;
        if (!rows_of_d) {
            std::string shape;
            for (int64_t i = 0; i < int64_t(hop.dim()); ++i) {
                shape += (i ? ", " : "") + std::to_string(hop.shape(i));
            }
            error = "fibo2-edit hop is [" + shape + "], not rows of " + std::to_string(d) + " values";
            return {};
        }
        // Skips the tokens and the two embedding rows: with main = 20 and d = 64 the context
        // starts at value 1408. These rows are later joined to the next hop as they came, without
        // passing through the graph.
        ctx_rows.assign(hop.data() + (s.main + 2) * d, hop.data() + hop.numel());
        if (with_ctx) {
            context.resize(size_t(nb * g.n_txt * Cd));
            rows_to_context(c, ctx_rows.data(), g.n_txt, context.data());
        }
    }

    // 3. The latents, unpacked.
    std::vector<float>              x_values;
    std::vector<std::vector<float>> ref_values(refs.size());
    if (embedder) {
        int64_t W = 0, H = 0;
        // The sides are compared only after a successful unpack. They are the unpacked ones, p
        // times those in the geometry.
        if (!fibo_unpack_latent(x_in, x_values, W, H, c) || W != s.W || H != s.H) {
            error = text("fibo2-edit x is not a packed %lld-channel latent of this geometry",
                         (long long) c.packed_channels());
            return {};
        }
        // Must come before the loop, which indexes ref_hw by the reference number.
        if (refs.size() != g.ref_hw.size()) {
            error = "fibo2-edit reference count does not match refHw";
            return {};
        }
        for (size_t r = 0; r < refs.size(); ++r) {
            int64_t rw = 0, rh = 0;
            // Each pair is (width, height), in that order: with p = 2, a pair (8, 6) requires an
            // unpacked reference of 16 x 12.
            if (!fibo_unpack_latent(refs[r], ref_values[r], rw, rh, c) || rw != p * g.ref_hw[r].first ||
                rh != p * g.ref_hw[r].second) {
                error = text("fibo2-edit reference %lld is not the packed latent refHw names", (long long) r);
                return {};
            }
        }
    }

    // 4. Positions, rotary tables and masks.
    Positions image, seq;
    // Two position lists are needed because the refiner sees image tokens only, while the main
    // layers see the latent tokens in front of them.
    sequence_positions(c, g, s.latent, image, seq);
    std::vector<float> icos, isin, mcos, msin;
    // The number of references is limited here too. With the default config, reference r sits at t
    // = 4 + 2 + r on an axis of length 8, so r = 1 gives 7 and fits, while r = 2 gives 8 and is
    // refused.
    if (!rope_table(image.t, image.row, image.col, c, icos, isin) ||
        !rope_table(seq.t, seq.row, seq.col, c, mcos, msin)) {
        error = "fibo2-edit positions lie outside the rotary table";
        return {};
    }
    // Ones mark the target's tokens, which follow the step's timestep; latent and reference tokens
    // stay at 0 and follow timestep 0. With L = 4, 12 target and 8 reference tokens, the main mask
    // is 4 zeros, 12 ones, 8 zeros.
    std::vector<float> image_mask(size_t(s.image), 0.0f), main_mask(size_t(s.main), 0.0f);
    std::fill(image_mask.begin(), image_mask.begin() + s.target, 1.0f);
    std::fill(main_mask.begin() + L, main_mask.begin() + L + s.target, 1.0f);

    // 5.
    if (runner == nullptr || !runner->model) {
        // Tested after the inputs, so a call without a runner still reports the first input error.
        error = "fibo2-edit stage has no runner";
        return {};
    }

    // 6. Host tensors of the graph inputs; they outlive the graph.
    const int64_t      half = c.rope_half();
    // Only the first value is used, and a missing or empty timestep counts as 0. A stage fed by a
    // hop does not use it: its embeddings come from the hop's rows.
    const float        t0   = (in.timestep && in.timestep->numel() > 0) ? in.timestep->data()[0] : 0.0f;
    dv::Tensor<float>  x_t, ctx_t, hop_t;
    std::vector<dv::Tensor<float>> ref_t;
    if (embedder) {
        x_t = dv::Tensor<float>({ s.W, s.H, C, 1 }, std::move(x_values));
        for (size_t r = 0; r < refs.size(); ++r) {
            ref_t.emplace_back(std::vector<int64_t>{ p * g.ref_hw[r].first, p * g.ref_hw[r].second, C, 1 },
                               std::move(ref_values[r]));
        }
    }
    if (with_ctx) {
        // Bundles lie on the third axis, which lets bundle() pick one by a plain offset.
        ctx_t = dv::Tensor<float>({ Cd, g.n_txt, nb, 1 }, std::move(context));
    }
    dv::Tensor<float> step_t({ 1 }, std::vector<float>{ t0 });
    dv::Tensor<float> zero_t({ 1 }, std::vector<float>{ 0.0f });
    dv::Tensor<float> zero_row({ d }, std::vector<float>(size_t(d), 0.0f));
    dv::Tensor<float> icos_t({ half, s.image }, std::move(icos)), isin_t({ half, s.image }, std::move(isin));
    dv::Tensor<float> mcos_t({ half, s.main }, std::move(mcos)), msin_t({ half, s.main }, std::move(msin));
    dv::Tensor<float> imask_t({ 1, s.image, 1 }, std::move(image_mask));
    dv::Tensor<float> mmask_t({ 1, s.main, 1 }, std::move(main_mask));

    FiboStageRunner & R = *runner;
    Model &           m = *R.model;
    auto build = [&]() -> dade_tensor * {
        DADERunnerContext ctx = R.get_context(R.graph_in_progress);
        dade_context *    cc  = ctx.dade_ctx;
        auto              input = [&](const dv::Tensor<float> & t) { return R.make_optional_input(t); };
        // Stays null when needs_context said no; bundle() must not be called then.
        dade_tensor *     ctx_g = with_ctx ? input(ctx_t) : nullptr;
        dade_tensor *     icos_g = input(icos_t), *isin_g = input(isin_t);
        dade_tensor *     mcos_g = input(mcos_t), *msin_g = input(msin_t);
        dade_tensor *     imask_g = input(imask_t), *mmask_g = input(mmask_t);
        auto              bundle  = [&](int64_t b) {
            return dade_cont(cc, dade_view_3d(cc, ctx_g, Cd, g.n_txt, 1, ctx_g->nb[1], ctx_g->nb[2],
                                                            size_t(b) * ctx_g->nb[2]));
        };

        dade_tensor *main = nullptr, *t_emb = nullptr, *t0_emb = nullptr;
        const int64_t E   = c.embed_dim();
        if (m.has_embedders()) {
            // The target comes first, then the references in their given order. The position lists
            // and masks assume this order, so it cannot change here alone.
            dade_tensor * tokens = patchify(cc, input(x_t), p);
            for (const dv::Tensor<float> & r : ref_t) {
                tokens = dade_concat(cc, tokens, patchify(cc, input(r), p), 1);
            }
            dade_tensor * img  = child<Linear>(m, "x_embedder")->forward(&ctx, tokens);
            dade_tensor * zero = dade_reshape_4d(cc, input(zero_row), d, 1, 1, 1);
            // Placeholder rows hold the L latent places until the perceiver fills them. If the
            // perceiver belongs to a later stage, the zeros travel in the hop.
            dade_tensor * lat  = dade_reshape_3d(cc, dade_repeat_4d(cc, zero, d, L, 1, 1), d, L, 1);
            main               = dade_concat(cc, lat, img, 1);
            auto embed         = child<TimestepEmbedder>(m, "t_embedder");
            t_emb              = embed->forward(&ctx, input(step_t), c.time_scale);
            t0_emb             = embed->forward(&ctx, input(zero_t), c.time_scale);
        } else {
            dade_tensor * h = dade_new_tensor_3d(cc, DADE_TYPE_F32, d, s.hop_rows, 1);
            R.set_backend_tensor_data(h, hop.data());
            main       = rows(cc, h, 0, s.main);
            // Only the first E values of an embedding row are real; the rest is the padding added
            // by as_row. At production size that is 256 values out of 3584.
            auto embed = [&](int64_t r) {
                return dade_cont(cc, dade_view_2d(cc, h, E, 1, h->nb[1], size_t(r) * h->nb[1]));
            };
            t_emb  = embed(s.main);
            t0_emb = embed(s.main + 1);
        }
        mark_graph_cut(main, "fibo2.prelude", "tokens");

        const Range rr = m.refiner_range();
        if (!rr.empty()) {
            // The refiner works on the image tokens alone, with their own rotary tables and mask.
            // The latent rows are put back in front afterwards, unchanged.
            dade_tensor * img = rows(cc, main, L, s.image);
            for (int32_t i = rr.begin; i < rr.end; ++i) {
                img = child<Block>(m, "noise_refiner." + std::to_string(i))
                          ->forward(&ctx, img, icos_g, isin_g, t_emb, t0_emb, imask_g, nullptr);
                mark_graph_cut(img, "fibo2.noise_refiner." + std::to_string(i), "tokens");
            }
            main = dade_concat(cc, rows(cc, main, 0, L), img, 1);
        }

        const Range pr = m.perceiver_range();
        if (!pr.empty()) {
            dade_tensor * ctx0 = bundle(0);
            dade_tensor * v    = nullptr;
            if (m.first_perceiver()) {
                dade_tensor * q = m.params["perceiver.latent_queries"];
                // The first perceiver stage starts from the first L learned queries and ignores
                // the placeholder rows. A later one goes on from the latent rows that the stage
                // before it left at the front of main.
                v = dade_cont(cc, dade_view_3d(cc, q, d, L, 1, q->nb[1], q->nb[1] * size_t(L), 0));
            } else {
                v = rows(cc, main, 0, L);
            }
            for (int32_t i = pr.begin; i < pr.end; ++i) {
                // The layer's children are driven from here, in the order cross-attention,
                // self-attention, feed-forward. Each normalises its input and adds its result to
                // v. Neither attention gets rotary tables, so the latents are not rotated.
                DADEBlock & layer = *m.blocks.at("perceiver.layers." + std::to_string(i));
                auto        norm  = [&](const char * n, dade_tensor * t) {
                    return child<RMSNorm>(layer, n)->forward(&ctx, t);
                };
                v = dade_add(cc, v, child<Attention>(layer, "cross_attention")
                                        ->forward(&ctx, norm("cross_attn_norm", v), ctx0, nullptr, nullptr));
                v = dade_add(cc, v, child<Attention>(layer, "self_attention")
                                        ->forward(&ctx, norm("self_attn_norm", v), nullptr, nullptr, nullptr));
                v = dade_add(cc, v, child<SwiGLU>(layer, "ffn")->forward(&ctx, norm("ffn_norm", v)));
                mark_graph_cut(v, "fibo2.perceiver." + std::to_string(i), "latents");
            }
            // A stage that ends partway through the perceiver hands its latents on without this
            // norm; otherwise the next perceiver layer would start from altered values.
            if (m.last_perceiver()) {
                v = child<RMSNorm>(m, "perceiver.norm_out")->forward(&ctx, v);
            }
            main = dade_concat(cc, v, rows(cc, main, L, s.image), 1);
        }

        const Range lr = m.layer_range();
        for (int32_t i = lr.begin; i < lr.end; ++i) {
            // With the default config only layer 1 is a cross layer; no cross layer lies below it,
            // so it reads bundle 1.
            dade_tensor * b = c.is_cross(i) ? bundle(c.bundle_of(i)) : nullptr;
            main = child<Block>(m, "layers." + std::to_string(i))
                       ->forward(&ctx, main, mcos_g, msin_g, t_emb, t0_emb, mmask_g, b);
            mark_graph_cut(main, "fibo2.layers." + std::to_string(i), "tokens");
        }

        if (m.has_final_layer()) {
            // Latent and reference tokens have done their part as context for attention; only the
            // target is projected to output channels.
            dade_tensor * tgt = rows(cc, main, L, s.target);
            dade_tensor * sv  = child<Linear>(m, "final_layer.adaLN_modulation.1")->forward(&ctx, dade_silu(cc, t_emb));
            dade_tensor * h   = child<LayerNorm>(m, "final_layer.norm_final")->forward(&ctx, tgt);
            // Computes h (1 + sv): a scale without a shift, taken from the step's embedding and
            // the same for every target token.
            h                 = dade_add(cc, h, dade_mul(cc, h, dade_reshape_3d(cc, sv, d, 1, sv->ne[1])));
            dade_tensor * out = child<Linear>(m, "final_layer.linear")->forward(&ctx, h);
            return unpatchify(cc, out, s.W, s.H, C, p);
        }
        auto as_row = [&](dade_tensor * e) {
            dade_tensor * t = d > E ? dade_pad(cc, e, int(d - E), 0, 0, 0) : e;
            return dade_reshape_3d(cc, dade_cont(cc, t), d, 1, 1);
        };
        // This order is what the reading side relies on: tokens, then the step's embedding at row
        // s.main, then that of timestep 0. The context is left out and joined on the host.
        return dade_concat(cc, dade_concat(cc, main, as_row(t_emb), 1), as_row(t0_emb), 1);
    };
    dv::Tensor<float> out = R.run_built(n_threads, build);

    // 7-9.
    if (out.numel() == 0) {
        error = "fibo2-edit graph compute failed";
        return {};
    }
    if (final) {
        const int64_t need = s.W * s.H * C;
        // Too few values would make the packing read past the end; surplus values are ignored.
        if (out.numel() < need) {
            error = text("fibo2-edit final stage returned %lld floats, the latent needs %lld", (long long) out.numel(),
                         (long long) need);
            return {};
        }
        std::vector<float> packed;
        fibo_pack_latent(out.data(), s.W, s.H, packed, c);
        return dv::Tensor<float>({ g.w, g.h, c.packed_channels(), 1 }, std::move(packed));
    }
    const int64_t need = (s.main + 2) * d;
    if (out.numel() < need) {
        error = text("fibo2-edit hop is %lld floats, the sequence needs %lld", (long long) out.numel(),
                     (long long) need);
        return {};
    }
    // Exactly need values are taken from the graph's output, so the context starts at row s.main +
    // 2, where the next stage looks for it.
    std::vector<float> values = join_hop(out.data(), need, ctx_rows);
    // The two-extent shape with d first is one of the layouts the hop check accepts in the next
    // stage.
    return dv::Tensor<float>({ d, s.hop_rows }, std::move(values));
}

}  // namespace Fibo2
