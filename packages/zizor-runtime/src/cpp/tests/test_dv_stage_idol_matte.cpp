// IDOL's matte stage below the frames: the deformable convolution against a
// plain loop of bilinear sampling (zero outside the map), the Swin window
// tables against a plain pad, roll and partition, the relative index, the
// table caches' reuse and eviction, the chunked window attention against
// one product, the graph bounds, and the settling and input refusals with
// their exact texts. The whole tiny network against numpy is
// halden_idol_matte.py's.
#include "idol/idol_matte_stage.h"

#include "block_test_util.h"
#include "dv_test_support.h"
#include "gguf_builder.h"

#include "model_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// Named, not anonymous: the tests compile several sources as one unit.
namespace idol_matte_test {

using namespace zedudud;
using namespace zedudud::idol_stage;
using gguf_test_files::GgufBuilder;
using gguf_test_files::TensorSpec;

// Kept without a trailing dot. `settle_birefnet_params` is passed `kMat + "."`, while the model,
// the runner and the conditioner take the bare prefix, so a lookup by full name has to add the dot
// itself.
const std::string kMat = "model.matte";

using Shapes = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// The parameters of a network, by full name in name order.
Shapes network_shapes(const Idol::BiRefNetParams & p) {
    dade_init_params ip{ 256 * 1024 * 1024, nullptr, true };
    dade_context *   ctx = dade_init(ip);
    Shapes           out;
    {
        // The inner scope ends the model's life before the context that its tensors were created
        // in is freed. The extents are copied into vectors, so the result does not point into that
        // context.
        Idol::BiRefNetModel                  m(p);
        std::map<std::string, dade_tensor *> t;
        m.init(ctx, {}, kMat);
        m.get_param_tensors(t, kMat);
        for (const auto & [name, x] : t) {
            out.push_back({ name, std::vector<int64_t>(x->ne, x->ne + dade_n_dims(x)) });
        }
    }
    dade_free(ctx);
    return out;
}

// Turns a shape list into the map a model file would yield, with F32 for each entry. It lets the
// settling code be tested on names and extents alone, without writing a file.
TensorStorageMap catalogue(const Shapes & shapes) {
    TensorStorageMap m;
    for (const auto & [name, ne] : shapes) {
        m[name] = block_test::storage(name, DADE_TYPE_F32, ne);
    }
    return m;
}

// shapes with one entry replaced (an empty extent list drops it)
Shapes edited(Shapes s, const std::string & name, std::vector<int64_t> ne) {
    Shapes out;
    for (auto & [n, e] : s) {
        // The match is on the whole name, with the prefix added here. A name that is not in the
        // list changes nothing, and the refusal case built on it would then fail because the
        // settling succeeds.
        if (n == kMat + "." + name) {
            if (!ne.empty()) {
                out.push_back({ n, ne });
            }
        } else {
            out.push_back({ n, e });
        }
    }
    return out;
}

// Drops each entry whose full name contains `part` anywhere. The callers put dots on both sides,
// as in ".bb.norm3.", so that whole path components match and not the tail or start of a longer
// name.
Shapes without(Shapes s, const std::string & part) {
    Shapes out;
    for (auto & [n, e] : s) {
        if (n.find(part) == std::string::npos) {
            out.push_back({ n, e });
        }
    }
    return out;
}

// The tiny network of the tests: embed 8, depths 1, 1, 2, 1, window 3, patch 2.
Idol::BiRefNetParams tiny() {
    Idol::BiRefNetParams p;
    p.swin.embed_dim = 8;
    // Five blocks in total, a number the soft-max count of the last test relies on. With the width
    // doubling at each merging (8, 16, 32, 64), the heads below divide it evenly at each stage.
    p.swin.depths    = { 1, 1, 2, 1 };
    p.swin.heads     = { 1, 1, 2, 2 };
    p.swin.window    = 3;
    p.swin.patch     = 2;
    p.swin.mlp_ratio = 2;
    p.inter_channels = 8;
    p.aspp_channels  = 4;
    p.aspp_kernels   = { 1, 3 };
    p.gdt_channels   = 4;
    p.ipt_channels   = 8;
    return p;
}

TEST(IdolMatte, SettlingAndInputRefusals) {
    // The default-constructed parameters are the reference network. Its shapes go through the
    // settling code, which has to recover the same dimensions from names and extents alone.
    const Idol::BiRefNetParams ref;
    const Shapes               full = network_shapes(ref);
    std::string                error;
    Idol::BiRefNetParams       got;
    ASSERT_TRUE(Idol::settle_birefnet_params(catalogue(full), kMat + ".", &got, &error)) << error;
    EXPECT_EQ(got.swin.embed_dim, 192);
    EXPECT_EQ(got.swin.depths, (std::vector<int64_t>{ 2, 2, 18, 2 }));
    EXPECT_EQ(got.swin.heads, (std::vector<int64_t>{ 6, 12, 24, 48 }));
    EXPECT_EQ(got.swin.window, 12);
    EXPECT_EQ(got.swin.patch, 4);
    EXPECT_EQ(got.swin.mlp_ratio, 4);
    EXPECT_EQ(got.inter_channels, 64);
    EXPECT_EQ(got.aspp_channels, 256);
    EXPECT_EQ(got.aspp_kernels, (std::vector<int64_t>{ 1, 3, 7 }));
    EXPECT_EQ(got.gdt_channels, 16);
    EXPECT_EQ(got.ipt_channels, 64);

    // Common start of the messages for catalogues whose dimensions can be read but describe a
    // network that cannot be built. The other cases fail while a dimension is being read.
    const std::string built = "the settled dimensions cannot be built: ";
    struct Case {
        const char * name;
        Shapes       shapes;
        std::string  want;
    };
    const std::string aspp = "squeeze_module.0.att.aspp_d.";
    // Each case spoils one part of the full catalogue. 576 is 24², and 2·window - 1 is odd, so no
    // window fits; 169 is 13² = (2·7 - 1)², a valid window of 7 that contradicts the 12 of the
    // earlier layers. The 3-D patch weight folds 3 colours times width 192 into 576, and 700 is
    // not a whole multiple of 192.
    const Case        cases[] = {
        { "576 relative-bias rows", edited(full, "bb.layers.0.blocks.0.attn.rel_bias", { 6, 576 }),
          "bb.layers.0.blocks.0.attn.rel_bias has 576 rows, which is not (2·window - 1)² for any window" },
        { "window 7 after 12", edited(full, "bb.layers.2.blocks.0.attn.rel_bias", { 24, 169 }),
          "window disagrees between layers: layer 2's relative position bias says 7, the layers before 12" },
        { "three stage norms", without(full, ".bb.norm3."), built + "the decoder reads four backbone stages" },
        { "an ASPP kernel of 4", edited(full, aspp + "1.dcn.reg.weight", { 4, 4, 64, 256 }),
          built + "an ASPP kernel must be odd (the reference pads by k // 2)" },
        { "no deformable branch", without(full, ".aspp_d."), built + "the ASPP needs at least one deformable branch" },
        { "a 3-D patch weight", edited(full, "bb.patch_embed.proj.weight", { 4, 4, 576 }),
          "model.matte.bb.patch_embed.proj.weight must have 4 dimensions, not 3" },
        { "a patch weight of 4 colours", edited(full, "bb.patch_embed.proj.weight", { 4, 4, 4, 192 }),
          "bb.patch_embed.proj.weight must be [patch, patch, 3, width], not [4, 4, 4, 192]" },
        { "no squeeze input", edited(full, "squeeze_module.0.conv_in.weight", {}),
          "the file has no model.matte.squeeze_module.0.conv_in.weight, which states a dimension of the network" },
        { "an MLP of another width", edited(full, "bb.layers.0.blocks.0.mlp.fc1.weight", { 192, 700 }),
          "bb.layers.0.blocks.0.mlp.fc1.weight must be [width, ratio·width], not [192, 700]" },
    };
    for (const Case & c : cases) {
        Idol::BiRefNetParams kept;
        // A marker that differs from both the default and the settled 64. It must survive the
        // call, which shows that a refused settling leaves the caller's parameters as they were.
        kept.ipt_channels = 7;
        // Cleared for each case, so that a message left by the case before cannot satisfy the
        // comparison.
        error             = "";
        EXPECT_FALSE(Idol::settle_birefnet_params(catalogue(c.shapes), kMat + ".", &kept, &error)) << c.name;
        EXPECT_EQ(error, c.want) << c.name;
        EXPECT_EQ(kept.ipt_channels, 7) << c.name;
    }

    // The adapter over the reference catalogue: one unheld index per block.
    IdolMatteConditioner mat;
    ASSERT_TRUE(mat.plan(StageShape{}, error)) << error;
    ASSERT_TRUE(mat.check_weights(catalogue(full), kMat, error)) << error;
    const PrefixSet unheld = mat.unheld_prefixes(kMat);
    // One prefix per block over the depths 2 + 2 + 18 + 2 = 24. The next line looks up the last
    // block of the deepest layer, number 17 counted from zero.
    EXPECT_EQ(unheld.size(), 24u);
    EXPECT_EQ(unheld.count(kMat + ".bb.layers.2.blocks.17.attn.rel_index"), 1u);
    EXPECT_EQ(mat.held.size(), full.size());
    EXPECT_FALSE(mat.owns("bb"));
    EXPECT_EQ(mat.shape_json(), "");
    StageShape ranged;
    ranged.ranges.push_back({ "blocks", 0, 1, 2 });
    // Planned on a fresh conditioner, since `mat` keeps its accepted plan for the input checks
    // further down.
    EXPECT_FALSE(IdolMatteConditioner().plan(ranged, error));
    EXPECT_EQ(error, "an idol mat stage is the whole background-removal network, which is not carved by block; it "
                     "declared a 'blocks' range");

    // Takes the list by value so that the tensors can be moved out of it into the map. The map is
    // keyed by name, so a name given twice would keep the last tensor.
    auto named = [](std::vector<std::pair<std::string, HostTensor>> inputs) {
        StagedConditionerInputs in;
        for (auto & [n, t] : inputs) {
            in.named_inputs[n] = std::move(t);
        }
        return in;
    };
    const std::string image  = "reads `image` as [W, H, 3] in [0, 1]: ";
    const std::string shape  = image + "the image must be [W, H, 3] or [W, H, 3, 1]";
    // The 64 follows from the reference patch: 4 pixels a patch, times 2³ for three mergings,
    // times 2 for the half-resolution run. 1000 is 15.625 times 64, and 32 is just half of it.
    const std::string sides  = image + "the image sides must be positive multiples of 64 (three patch mergings and "
                                       "the half-resolution run need even grids), not ";
    // The image here is acceptable on its own, so the refusal can come from the added `hidden`
    // alone.
    StagedConditionerInputs hop = named({ { "image", HostTensor({ 64, 64, 3 }) } });
    hop.hidden                  = HostTensor({ 4, 1 });
    HostTensor nan({ 64, 64, 3 });
    nan[2] = std::numeric_limits<float>::quiet_NaN();
    // An empty `want` means the inputs must be accepted; otherwise it is the exact message of the
    // refusal.
    struct Accept {
        const char *            name;
        StagedConditionerInputs in;
        std::string             want;
    };
    const std::vector<Accept> accepts = {
        { "[1024, 1024, 3]", named({ { "image", HostTensor({ 1024, 1024, 3 }) } }), "" },
        { "[1024, 1024, 3, 1]", named({ { "image", HostTensor({ 1024, 1024, 3, 1 }) } }), "" },
        { "[1000, 1024, 3]", named({ { "image", HostTensor({ 1000, 1024, 3 }) } }), sides + "1000 by 1024" },
        { "[32, 64, 3]", named({ { "image", HostTensor({ 32, 64, 3 }) } }), sides + "32 by 64" },
        { "[1024, 1024, 4]", named({ { "image", HostTensor({ 1024, 1024, 4 }) } }), shape },
        { "[1024, 1024, 3, 2]", named({ { "image", HostTensor({ 1024, 1024, 3, 2 }) } }), shape },
        { "an extra tensor", named({ { "image", HostTensor({ 64, 64, 3 }) }, { "mask", HostTensor({ 1 }) } }),
          "reads the named inputs image, not `mask`" },
        { "no image", named({}), "needs the named input `image` (it reads image)" },
        { "a hop", hop, "takes its inputs by name and no `hidden`" },
        { "a NaN pixel", named({ { "image", nan } }), "`image` holds a value that is not finite (element 2)" },
    };
    for (const Accept & a : accepts) {
        // Accepted inputs must leave this text as it is, so a message written on the successful
        // path is caught too.
        error = "untouched";
        EXPECT_EQ(mat.accepts(a.in, error), a.want.empty()) << a.name;
        EXPECT_EQ(error, a.want.empty() ? "untouched" : a.want) << a.name;
    }

    // The graph bounds at the reference dimensions, on a data-less map.
    dade_backend_t       cpu = dv_backend_cpu_init();
    Idol::BiRefNetRunner r(cpu, TensorStorageMap(), kMat, nullptr, ref);
    // With the default budget the bound equals that of one chunk per block: 320 · 60 + 2 · 24 ·
    // 520 + 2560 = 19200 + 24960 + 2560 = 46720.
    EXPECT_EQ(r.node_bound(1024, 1024), 46720);
    // A budget of zero means no chunking, so the bound must not vary with the image's side. In the
    // sum below, 1, 9 and 49 are the taps of kernels 1, 3 and 7 with one more single tap beside
    // them, 2 · 24 is two runs of 24 blocks, and 520 is 512 plus 8 for the one chunk.
    r.budget.chunk_bytes = 0;
    for (int64_t side : { int64_t(64), int64_t(1024), int64_t(4096) }) {
        EXPECT_EQ(r.node_bound(side, side), 320 * (1 + 1 + 9 + 49) + 2 * 24 * 520 + 2560) << side;
    }
    // 3072 pixels over patch 4 are 768 tokens a side, and over window 12 that is 64 windows. The
    // bound charges the first stage's 4096 windows to all 24 blocks, although later stages have
    // smaller grids, so it is an upper limit and not a count.
    r.budget.chunk_bytes = 1;  // one window per chunk: 64 x 64 windows of the first stage at 3072
    EXPECT_EQ(r.node_bound(3072, 3072), 320 * 60 + 2 * 24 * (512 + 8 * 64 * 64) + 2560);
    dade_backend_free(cpu);
}

// The pixel x[c, y, x] of a [W, H, C] map, zero outside it.
float at(const dv::Tensor<float> & x, int64_t W, int64_t H, int64_t c, int64_t yy, int64_t xx) {
    if (yy < 0 || yy >= H || xx < 0 || xx >= W) {
        return 0.0f;
    }
    return x.data()[(c * H + yy) * W + xx];
}

// One deformable convolution by plain loops: bilinear sampling around each
// pixel, tap t offset by (off[2t], off[2t+1]) and scaled by mod[t].
dv::Tensor<float> deform_loop(const dv::Tensor<float> & x, const dv::Tensor<float> & off,
                              const dv::Tensor<float> & mod, const dv::Tensor<float> & w, int64_t k) {
    const int64_t     W = x.shape()[0], H = x.shape()[1], Cin = x.shape()[2], Cout = w.shape()[3];
    dv::Tensor<float> out({ W, H, Cout });
    // Summed in double, so that the reference's own rounding stays far below the 1e-5 the
    // comparison allows.
    std::vector<double> acc(size_t(W * H * Cout), 0.0);
    for (int64_t t = 0; t < k * k; ++t) {
        // Taps are numbered row by row. For k = 3, tap 5 has ky = 1 and kx = 2, one column right
        // of the centre, and reads its offsets from planes 10 (rows) and 11 (columns).
        const int64_t ky = t / k, kx = t % k;
        for (int64_t y = 0; y < H; ++y) {
            for (int64_t xx = 0; xx < W; ++xx) {
                const double py = double(y + ky - k / 2) + off.data()[(2 * t * H + y) * W + xx];
                const double px = double(xx + kx - k / 2) + off.data()[((2 * t + 1) * H + y) * W + xx];
                const double m  = mod.data()[(t * H + y) * W + xx];
                // `floor` and not a plain cast, which would round towards zero. At py = -0.5 it
                // gives y0 = -1 and fy = 0.5, half border and half row 0; a cast would give y0 = 0
                // and a negative weight.
                const int64_t y0 = int64_t(std::floor(py)), x0 = int64_t(std::floor(px));
                const double  fy = py - double(y0), fx = px - double(x0);
                for (int64_t ci = 0; ci < Cin; ++ci) {
                    // Each of the four corners is tested against the map separately, so a sample
                    // that straddles an edge fades towards zero and is not dropped whole.
                    const double s = (1 - fy) * (1 - fx) * at(x, W, H, ci, y0, x0) +
                                     (1 - fy) * fx * at(x, W, H, ci, y0, x0 + 1) +
                                     fy * (1 - fx) * at(x, W, H, ci, y0 + 1, x0) +
                                     fy * fx * at(x, W, H, ci, y0 + 1, x0 + 1);
                    for (int64_t co = 0; co < Cout; ++co) {
                        // The weight is [k, k, Cin, Cout] with kx running fastest, the same layout
                        // that the graph's view offsets assume.
                        acc[size_t((co * H + y) * W + xx)] +=
                            m * s * w.data()[((co * Cin + ci) * k + ky) * k + kx];
                    }
                }
            }
        }
    }
    for (size_t i = 0; i < acc.size(); ++i) {
        out.data()[i] = float(acc[i]);
    }
    return out;
}

// The gathered samples of one deformable convolution at given offsets and
// modulations, through DeformConv2d's graph with its convolutions bypassed.
dv::Tensor<float> deform_graph(block_test::BlockRunner & runner, Idol::SamplingGrids & grids,
                               const dv::Tensor<float> & x, const dv::Tensor<float> & off,
                               const dv::Tensor<float> & mod, const dv::Tensor<float> & w, int64_t k) {
    const int64_t W = x.shape()[0], H = x.shape()[1], Cin = x.shape()[2], Cout = w.shape()[3];
    // Declared outside the lambda so that the grid entry taken from the cache is still held while
    // the runner computes, after the graph-building code has returned.
    std::vector<std::shared_ptr<const void>> in_use;
    auto out = runner.run([&](DADERunnerContext * ctx) {
        dade_context *     c = ctx->dade_ctx;
        Idol::HostInputs   in(ctx);
        dade_tensor *      X = runner.make_optional_input(x);
        dade_tensor *      O = runner.make_optional_input(off);
        dade_tensor *      M = runner.make_optional_input(mod);
        dade_tensor *      Wk = runner.make_optional_input(w);
        // Adds a border of one zero on each side of both map axes. Samples outside the map are
        // gathered from this border, which gives the zero padding without a branch in the graph.
        dade_tensor *      T  = dade_pad_ext(c, dade_reshape_4d(c, X, W, H, Cin, 1), 1, 1, 1, 1, 0, 0, 0, 0);
        // Moves the channels to the front and flattens the positions, so one gathered row holds
        // all channels of one position. For the 6 x 5 map with 3 channels the table is 3 by 8 · 7
        // = 56.
        T                     = dade_reshape_2d(c, dade_cont(c, dade_permute(c, T, 1, 2, 0, 3)), Cin, (W + 2) * (H + 2));
        const auto & g        = grids.at(W, H, in_use);
        dade_tensor * sum     = nullptr;
        for (int64_t t = 0; t < k * k; ++t) {
            // A view of one [W, H] channel plane, found by its byte stride; nothing is copied.
            auto plane = [&](dade_tensor * a, int64_t ch) { return dade_view_2d(c, a, W, H, a->nb[1], ch * a->nb[2]); };
            // The tap's fixed displacement from the centre, added to the shared row and column
            // grids. The division is on integers on purpose: for k = 3, tap 5 gives 5 / 3 - 1 = 0
            // rows and 5 % 3 - 1 = 1 column.
            dade_tensor * ys = dade_scale_bias(c, in(g.rows), 1.0f, float(t / k - k / 2));
            dade_tensor * xs = dade_scale_bias(c, in(g.cols), 1.0f, float(t % k - k / 2));
            dade_tensor * s  = Idol::DeformConv2d::sample_tap(c, T, plane(O, 2 * t), plane(O, 2 * t + 1), plane(M, t),
                                                              ys, xs, W, H);
            // Picks this tap's weights for all channel pairs. The full strides are kept, so the
            // view is not contiguous and must pass through `dade_cont` before it can be reshaped
            // to [Cin, Cout].
            dade_tensor * wt = dade_view_4d(c, Wk, 1, 1, Cin, Cout, Wk->nb[1], Wk->nb[2], Wk->nb[3],
                                            (t % k) * Wk->nb[0] + (t / k) * Wk->nb[1]);
            wt               = dade_reshape_2d(c, dade_cont(c, dade_permute(c, wt, 2, 3, 0, 1)), Cin, Cout);
            // [Cin, Cout] times [Cin, W·H] gives [Cout, W·H], the tap's share of the output.
            // Summing these over the taps is the whole convolution.
            dade_tensor * r  = dade_mul_mat(c, wt, s);
            sum              = sum == nullptr ? r : dade_add(c, sum, r);
        }
        // Brings the channels from the front back to the last axis, so the result is [W, H, Cout]
        // like the plain loop's.
        return dade_cont(c, dade_permute(c, dade_reshape_3d(c, sum, Cout, W, H), 2, 0, 1, 3));
    });
    EXPECT_TRUE(out.has_value());
    return out ? *out : dv::Tensor<float>();
}

// Repeatable filler within base ± amp. The phase of 0.3 keeps the first element away from the
// base, and the differing steps keep the inputs of one case from following the same pattern.
dv::Tensor<float> wave(std::vector<int64_t> shape, float step, float amp, float base = 0.0f) {
    dv::Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = base + amp * std::sin(step * float(i) + 0.3f);
    }
    return t;
}

TEST(IdolMatte, DeformableConvolutionAgainstPlainSampling) {
    dade_backend_t          cpu = dv_backend_cpu_init();
    block_test::BlockRunner runner(cpu);
    Idol::SamplingGrids     grids;
    // Four different extents, so that exchanging any two axes changes the result or the shape.
    const int64_t           W = 6, H = 5, Cin = 3, Cout = 2;
    const dv::Tensor<float> x = wave({ W, H, Cin }, 0.71f, 1.0f, 0.5f);
    // The return type is spelled out because `ASSERT_EQ` leaves the function with a bare return,
    // which needs void.
    auto check = [&](const char * name, const dv::Tensor<float> & off, const dv::Tensor<float> & mod,
                     const dv::Tensor<float> & w, int64_t k) -> void {
        const dv::Tensor<float> got  = deform_graph(runner, grids, x, off, mod, w, k);
        const dv::Tensor<float> want = deform_loop(x, off, mod, w, k);
        ASSERT_EQ(got.numel(), want.numel()) << name;
        double worst = 0, top = 0;
        for (int64_t i = 0; i < got.numel(); ++i) {
            worst = std::max(worst, double(std::abs(got[i] - want[i])));
            top   = std::max(top, double(std::abs(want[i])));
        }
        // The limit grows with the largest reference value but does not shrink below 1e-5. The
        // check after it makes sure the reference is not close to zero throughout, where agreement
        // would prove little.
        EXPECT_LT(worst, 1e-5 * std::max(1.0, top)) << name;
        EXPECT_GT(top, 0.05) << name;
    };
    for (int64_t k : { int64_t(1), int64_t(3) }) {
        const dv::Tensor<float> w   = wave({ k, k, Cin, Cout }, 0.37f, 0.6f);
        const dv::Tensor<float> mod = wave({ W, H, k * k }, 0.53f, 0.8f, 1.0f);
        // zero offsets: a zero-padded k x k convolution, each tap scaled
        dv::Tensor<float> zero({ W, H, 2 * k * k });
        std::fill(zero.data(), zero.data() + zero.numel(), 0.0f);
        check(k == 1 ? "kernel 1, zero offsets" : "kernel 3, zero offsets", zero, mod, w, k);
        // offsets up to two pixels either way, reaching past every edge
        check(k == 1 ? "kernel 1, offsets" : "kernel 3, offsets", wave({ W, H, 2 * k * k }, 1.13f, 2.3f), mod, w, k);
    }
    // a 1 x 1 sampling of channel 0 with unit weight and modulation
    dv::Tensor<float> one({ 1, 1, Cin, 1 });
    std::fill(one.data(), one.data() + one.numel(), 0.0f);
    one[0] = 1.0f;
    dv::Tensor<float> unit({ W, H, 1 });
    std::fill(unit.data(), unit.data() + unit.numel(), 1.0f);
    // With a single tap, unit modulation and the weight on channel 0 alone, the output at (y, x)
    // is channel 0 read at (y + dy, x + dx). The first W·H offsets are the rows' plane, the second
    // the columns'.
    auto shifted = [&](float dy, float dx) {
        dv::Tensor<float> off({ W, H, 2 });
        for (int64_t i = 0; i < W * H; ++i) {
            off[i]         = dy;
            off[W * H + i] = dx;
        }
        return deform_graph(runner, grids, x, off, unit, one, 1);
    };
    const dv::Tensor<float> half = shifted(0.0f, -0.5f);
    for (int64_t y = 0; y < H; ++y) {
        // column 0 reads half of the zero border and half of pixel 0
        EXPECT_FLOAT_EQ(half[y * W], 0.5f * x[y * W]) << y;
        // Column 3 moved by -0.5 reads position 2.5, the mean of pixels 2 and 3.
        EXPECT_FLOAT_EQ(half[y * W + 3], 0.5f * (x[y * W + 2] + x[y * W + 3])) << y;
    }
    for (auto [dy, dx] : { std::pair<float, float>{ 0.0f, -1.0f }, { 0.0f, float(W) }, { -1.0f, 0.0f },
                           { float(H), 0.0f }, { -7.5f, 0.0f } }) {
        const dv::Tensor<float> out = shifted(dy, dx);
        // every position at -1 or beyond, or at the far side or beyond, is exactly zero
        for (int64_t y = 0; y < H; ++y) {
            for (int64_t c = 0; c < W; ++c) {
                const float py = float(y) + dy, px = float(c) + dx;
                // At exactly -1 the corner inside the map has weight zero, and from W or H on both
                // corners lie outside. Between -1 and 0 pixel 0 still contributes, so those
                // positions are left out of the check.
                if (py <= -1.0f || py >= float(H) || px <= -1.0f || px >= float(W)) {
                    EXPECT_EQ(out[y * W + c], 0.0f) << dy << " " << dx << " at " << y << ", " << c;
                }
            }
        }
    }
    // offsets that are not finite saturate into the border before the
    // index cast: every gather stays inside the table
    for (float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1e30f }) {
        const dv::Tensor<float> out = shifted(bad, 0.5f);
        EXPECT_EQ(out.numel(), W * H) << bad;
    }
    // the pair is (rows, columns): on a square map, swapping it transposes
    const int64_t     S  = 5;
    dv::Tensor<float> sq = wave({ S, S, 1 }, 0.9f, 1.0f);
    dv::Tensor<float> w1({ 1, 1, 1, 1 }, { 1.0f });
    dv::Tensor<float> u1({ S, S, 1 });
    std::fill(u1.data(), u1.data() + u1.numel(), 1.0f);
    dv::Tensor<float> a({ S, S, 2 }), b({ S, S, 2 }), sqT({ S, S, 1 });
    for (int64_t y = 0; y < S; ++y) {
        for (int64_t c = 0; c < S; ++c) {
            // The row offset depends on both coordinates and the column offset on one, so the
            // field is not symmetric and reading the pair in the wrong order would show.
            const float dy = 0.3f * float(y) - 0.2f * float(c), dx = 0.7f * float(c) - 1.1f;
            a[y * S + c] = dy;
            a[S * S + y * S + c] = dx;
            b[c * S + y] = dx;  // transposed field, pair swapped
            b[S * S + c * S + y] = dy;
            sqT[c * S + y]       = sq[y * S + c];
        }
    }
    // Transposing map and offset field and swapping the pair must give the transposed output, so
    // (y, c) of one is compared with (c, y) of the other.
    const dv::Tensor<float> pa = deform_graph(runner, grids, sq, a, u1, w1, 1);
    const dv::Tensor<float> pb = deform_graph(runner, grids, sqT, b, u1, w1, 1);
    for (int64_t y = 0; y < S; ++y) {
        for (int64_t c = 0; c < S; ++c) {
            EXPECT_NEAR(pa[y * S + c], pb[c * S + y], 1e-6) << y << ", " << c;
        }
    }
    // the grids: one entry per size, the same entry when asked again
    std::vector<std::shared_ptr<const void>> in_use;
    Idol::SamplingGrids                      g;
    // Comparing addresses shows that the entry was reused and not rebuilt with equal contents. The
    // second size has the sides exchanged, so the key must tell width from height.
    const auto * first = &g.at(8, 6, in_use);
    g.at(6, 8, in_use);
    EXPECT_EQ(&g.at(8, 6, in_use), first);
    EXPECT_EQ(g.cache.size(), 2u);
    // Element 2 · 8 + 5 of the 8 wide grid is row 2, column 5, and each grid holds its own
    // coordinate there.
    EXPECT_EQ(first->rows[2 * 8 + 5], 2.0f);
    EXPECT_EQ(first->cols[2 * 8 + 5], 5.0f);
    dade_backend_free(cpu);
}

TEST(IdolMatte, WindowTablesIndexAndCaches) {
    // 16 x 16 tokens in windows of 12 shifted by 6: 24 x 24 padded slots
    const Idol::WindowTables t = Idol::window_tables(16, 16, 12, 6);
    EXPECT_EQ(t.window_count, 4);
    ASSERT_EQ(t.gather.numel(), 576);
    int64_t padding = 0;
    for (int64_t i = 0; i < 576; ++i) {
        // `keep` is zero at padded slots. Their gather index is 0, which is a real token, so it is
        // `keep` that marks the value as not belonging there. For the other slots `scatter` must
        // undo `gather`.
        padding += t.keep[i] == 0.0f;
        if (t.keep[i] == 0.0f) {
            EXPECT_EQ(t.gather[i], 0);
        } else {
            EXPECT_EQ(t.scatter[t.gather[i]], i);
        }
    }
    // 24 · 24 = 576 slots less 16 · 16 = 256 tokens.
    EXPECT_EQ(padding, 320);
    // token (0, 0) sits at rolled position (18, 18): window 3, position (6, 6)
    EXPECT_EQ(t.scatter[0], 3 * 144 + 6 * 12 + 6);
    ASSERT_EQ(t.mask.shape(), (std::vector<int64_t>{ 144, 144, 1, 4 }));
    for (int64_t i = 0; i < 144 * 144; ++i) {
        EXPECT_EQ(t.mask[i], 0.0f);  // the top-left window is one region
    }

    // Against a plain pad, roll and partition of a grid of token numbers.
    for (auto [R, K, w, s] : { std::tuple<int64_t, int64_t, int64_t, int64_t>{ 24, 24, 12, 0 },
                               { 7, 5, 3, 1 }, { 7, 5, 3, 0 }, { 4, 9, 2, 1 } }) {
        const Idol::WindowTables tb = Idol::window_tables(R, K, w, s);
        // Rounds each side up to a multiple of the window: 7 by 5 with window 3 becomes 9 by 6.
        // The list also has a grid that needs no padding and one, 4 by 9 with window 2, that needs
        // it on one side.
        const int64_t            Rp = (R + w - 1) / w * w, Kp = (K + w - 1) / w * w;
        // -1 marks padding, since 0 is a valid token number.
        std::vector<int64_t>     grid(size_t(Rp * Kp), -1);  // padded
        for (int64_t r = 0; r < R; ++r) {
            for (int64_t c = 0; c < K; ++c) {
                grid[size_t(r * Kp + c)] = r * K + c;
            }
        }
        std::vector<int64_t> rolled(grid.size());
        for (int64_t i = 0; i < Rp; ++i) {
            for (int64_t j = 0; j < Kp; ++j) {
                // Position i receives what stood at i + s, and the modulus carries the first s
                // rows and columns to the far end. Padding rolls along with the tokens, so the pad
                // must come before the roll.
                rolled[size_t(i * Kp + j)] = grid[size_t(((i + s) % Rp) * Kp + (j + s) % Kp)];
            }
        }
        // Slots count through a window row by row before the next window starts, the order in
        // which the tables must list them.
        int64_t slot = 0;
        for (int64_t a = 0; a < Rp / w; ++a) {
            for (int64_t b = 0; b < Kp / w; ++b) {
                for (int64_t i = 0; i < w; ++i) {
                    for (int64_t j = 0; j < w; ++j, ++slot) {
                        const int64_t tok = rolled[size_t((a * w + i) * Kp + b * w + j)];
                        EXPECT_EQ(tb.keep[slot], tok >= 0 ? 1.0f : 0.0f) << R << " " << K << " " << slot;
                        EXPECT_EQ(tb.gather[slot], tok >= 0 ? tok : 0) << R << " " << K << " " << slot;
                    }
                }
            }
        }
        // Without a shift no window mixes regions and the mask stays empty. For 7 by 5, window 3
        // and shift 1 it holds 9 · 9 entries for each of 6 windows, 486 in all.
        EXPECT_EQ(tb.mask.numel(), s > 0 ? (w * w) * (w * w) * tb.window_count : 0);
    }
    const dv::Tensor<int> two = Idol::relative_position_index(2);
    // For a window of 2 the entry is (dy + 1) · 3 + (dx + 1). Token 0 against tokens 0 to 3 has
    // differences (0, 0), (0, -1), (-1, 0) and (-1, -1), hence 4, 3, 1, 0.
    EXPECT_EQ(std::vector<int>(two.data(), two.data() + 16),
              (std::vector<int>{ 4, 3, 1, 0, 5, 4, 2, 1, 7, 6, 4, 3, 8, 7, 5, 4 }));
    EXPECT_EQ(Idol::relative_position_index(0).numel(), 0);
    // A budget of zero puts all windows in one chunk, while one too small for a single window
    // still yields one, so the chunk loop can advance.
    EXPECT_EQ(Idol::windows_per_chunk(0, 9, 4, 2), 9);
    EXPECT_EQ(Idol::windows_per_chunk(1, 9, 4, 2), 1);
    // A window here costs 4 · 4 · 2 values of 4 bytes, 128 bytes, so 512 bytes hold 4. Nine
    // windows then need 3 chunks, and spreading them evenly gives 3 each instead of 4, 4 and 1.
    EXPECT_EQ(Idol::windows_per_chunk(4 * 4 * 2 * 4 * 4, 9, 4, 2), 3);  // 4 a chunk, spread as 3, 3, 3
    EXPECT_EQ(Idol::windows_per_chunk(1, 1, 4, 2), 1);

    // The caches: a repeated key builds nothing, an entry stays alive while
    // held after the cache lets it go, the least recently used goes first.
    Idol::LruCache<int, int> lru(2);
    auto                     one = lru.get(1, [] { return 10; });
    lru.get(2, [] { return 20; });
    // A hit: it builds nothing, so 11 is never stored, but it makes key 1 the more recently used.
    // That is why key 3 pushes out key 2 below.
    lru.get(1, [] { return 11; });
    EXPECT_EQ(lru.builds, 2);
    lru.get(3, [] { return 30; });  // evicts 2
    EXPECT_EQ(*lru.get(1, [] { return 12; }), 10);
    EXPECT_EQ(lru.builds, 3);
    // Key 2 was evicted, so it is built again, with the new value, and takes the place of key 3.
    EXPECT_EQ(*lru.get(2, [] { return 21; }), 21);
    EXPECT_EQ(lru.size(), 2u);
    lru.get(4, [] { return 40; });
    lru.get(5, [] { return 50; });
    EXPECT_EQ(*one, 10);  // evicted, still held
}

// The tiny network over a seeded file, on the CPU.
struct MatStage : block_test::LoadedStage<IdolMatteConditioner> {
    // The order matters: the plan and the weight check come first, because the runner is built
    // from `d.settled`, and the weights are loaded once the runner exists. The checks are EXPECT
    // because gtest's ASSERT macros cannot be used in a constructor.
    explicit MatStage(const std::string & path) {
        std::string error;
        ModelLoader loader;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        EXPECT_TRUE(d.plan(StageShape{}, error)) << error;
        EXPECT_TRUE(d.check_weights(loader.tensor_storage_map, kMat, error)) << error;
        d.runner = std::make_shared<Idol::BiRefNetRunner>(cpu, loader.tensor_storage_map, kMat, manager, d.settled);
        load(loader, kMat);
    }
};

TEST(IdolMatte, ChunkedWindowsTableReuseAndTheMatte) {
    block_test::TempDir dir;
    GgufBuilder         b;
    for (const auto & [name, ne] : network_shapes(tiny())) {
        const bool norm = name.find("norm") != std::string::npos || name.find("bn_scale") != std::string::npos;
        // The product of all extents but the last, the fan-in of a convolution weight. Scaling by
        // 1.5 / √fan keeps activations moderate through the layers: a [3, 3, 16, 8] weight has fan
        // 144 and scale 0.125.
        float      fan  = 1.0f;
        for (size_t i = 0; i + 1 < ne.size(); ++i) {
            fan *= float(ne[i]);
        }
        const float scale = norm ? 0.2f : ne.size() > 1 ? 1.5f / std::sqrt(fan) : 0.1f;
        b.add_tensor(TensorSpec{ name, DADE_TYPE_F32, ne, true, -1, {}, scale, norm ? 1.0f : 0.0f });
    }
    const std::string path = dir.path + "/matte.gguf";
    ASSERT_TRUE(b.write(path));
    MatStage                s(path);
    const dv::Tensor<float> image = wave({ 64, 64, 3 }, 0.173f, 0.5f, 0.5f);
    int                     softmax = 0;
    s.d.runner->graph_observer = [&](dade_cgraph * gf) {
        // Reset for each graph, so after a compute the count belongs to the last graph observed
        // and does not add up over calls.
        softmax = 0;
        for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
            softmax += dade_graph_node(gf, i)->op == DADE_OP_SOFT_MAX;
        }
    };
    const dv::Tensor<float> whole = s.d.runner->compute(1, image);
    ASSERT_EQ(whole.shape(), (std::vector<int64_t>{ 64, 64 }));
    EXPECT_EQ(softmax, 2 * 5);  // one product per block of each run
    float lo = 1, hi = 0;
    for (int64_t i = 0; i < whole.numel(); ++i) {
        lo = std::min(lo, whole[i]);
        hi = std::max(hi, whole[i]);
    }
    EXPECT_GE(lo, 0.0f);
    EXPECT_LE(hi, 1.0f);
    // Guards against a constant matte, which would pass the range checks and make the comparison
    // with the chunked run meaningless.
    EXPECT_GT(hi - lo, 0.01f);
    const int64_t builds = s.d.runner->tables.swin.windows.builds;
    const int64_t grids  = s.d.runner->tables.grids.cache.builds;
    EXPECT_EQ(grids, 4);  // one per feature level
    // one window per chunk: the same matte, one soft-max per window
    s.d.runner->budget.chunk_bytes = 1;
    const dv::Tensor<float> chunked = s.d.runner->compute(1, image);
    // A loose lower bound. 64 pixels over patch 2 are 32 tokens a side, or 11 windows of 3 after
    // padding, so the first block of the full-size run alone goes from 1 product to 121.
    EXPECT_GT(softmax, 2 * 5 * 4);
    ASSERT_EQ(chunked.numel(), whole.numel());
    for (int64_t i = 0; i < whole.numel(); ++i) {
        EXPECT_NEAR(chunked[i], whole[i], 1e-5) << i;
    }
    EXPECT_EQ(s.d.runner->tables.swin.windows.builds, builds);  // a repeated size builds no table
    EXPECT_EQ(s.d.runner->tables.grids.cache.builds, grids);
    // The holds on table entries are dropped once a compute is over; otherwise evicted tables
    // would stay in memory.
    EXPECT_TRUE(s.d.runner->tables.swin.in_use.empty());
    // 2^29 bytes, 512 MiB, in place of the single byte. The next image has a new size and unequal
    // sides, so new window tables must be built and the output must keep width before height.
    s.d.runner->budget.chunk_bytes = 536870912;
    EXPECT_EQ(s.d.runner->compute(1, wave({ 128, 64, 3 }, 0.1f, 0.5f, 0.5f)).shape(), (std::vector<int64_t>{ 128, 64 }));
    EXPECT_GT(s.d.runner->tables.swin.windows.builds, builds);
    dv_test::LogCapture log;
    // The tiny patch of 2 gives 2 · 2³ · 2 = 32 as the required multiple, not the reference's 64,
    // and 48 misses it. The refusal is an empty tensor and one logged error, so the capture has to
    // be in place before the call.
    EXPECT_EQ(s.d.runner->compute(1, dv::Tensor<float>({ 48, 64, 3 })).numel(), 0);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "IDOL BiRefNet stage: the image sides must be positive multiples of 32 (three "
                                      "patch mergings and the half-resolution run need even grids), not 48 by 64"),
              1u);
}

} // namespace idol_matte_test
