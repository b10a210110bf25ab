// IDOL's picture side below the frames: the DINOv3 records' and the vision
// stage's refusals with their exact texts, the settling of the tower's
// dimensions from metadata, tensor shapes and the frame (files the shared
// GGUF builder writes, catalogues without data), the runner's grid, rotary
// table, chunk counts and graph sizes against their formulas, the fused
// rotation against the plain operators on a seeded tower, and the encoder
// stage's settling, metadata, posterior fold and refusals. The towers and
// the encoder against numpy are halden_idol_vision.py's.
#include "idol/idol_vae_stage.h"
#include "idol/idol_vision_stage.h"

#include "block_test_util.h"
#include "dv_test_support.h"
#include "gguf_builder.h"

#include "model_loader.h"

#include "dade-backend-impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

// Named, not anonymous: the tests compile several sources as one unit.
namespace idol_vision_test {

using namespace zedudud;
using namespace zedudud::idol_stage;
using gguf_test_files::GgufBuilder;
using gguf_test_files::TensorSpec;

const std::string kVis = "model.dinov3";
const float       kNaN = std::numeric_limits<float>::quiet_NaN();
const float       kInf = std::numeric_limits<float>::infinity();

struct TempDir : block_test::TempDir {
    std::string file(const std::string & name) const { return path + "/" + name; }
};

// The tiny tower of the tests: C 16 as 2 heads, MLP 24, patch 4, 2 registers.
Idol::Dinov3Params tiny(int64_t layers = 2) {
    Idol::Dinov3Params p;
    p.hidden_size         = 16;
    p.intermediate_size   = 24;
    p.num_layers          = layers;
    p.num_heads           = 2;
    p.patch_size          = 4;
    p.num_register_tokens = 2;
    return p;
}

// The tensors a stage of the tower holds, by full name in name order, as
// the model declares them.
std::vector<std::pair<std::string, std::vector<int64_t>>> tower_shapes(const Idol::Dinov3Params & p,
                                                                       const Idol::Dinov3StageSpec & s) {
    dade_init_params ip{ 16 * 1024 * 1024, nullptr, true };
    dade_context *   ctx = dade_init(ip);
    std::vector<std::pair<std::string, std::vector<int64_t>>> out;
    {
        Idol::Dinov3Model                    m(p, s);
        std::map<std::string, dade_tensor *> t;
        m.init(ctx, {}, kVis);
        m.get_param_tensors(t, kVis);
        for (const auto & [name, x] : t) {
            out.push_back({ name, { x->ne[0], x->ne[1], x->ne[2], x->ne[3] } });
        }
    }
    dade_free(ctx);
    return out;
}

TensorStorageMap catalogue(const std::vector<std::pair<std::string, std::vector<int64_t>>> & shapes,
                           const std::string & skip = "") {
    TensorStorageMap m;
    for (const auto & [name, ne] : shapes) {
        if (name != skip) {
            std::vector<int64_t> e = ne;
            while (e.size() > 1 && e.back() == 1) {
                e.pop_back();
            }
            m[name] = block_test::storage(name, DADE_TYPE_F32, e);
        }
    }
    return m;
}

StageShape layers(int32_t begin, int32_t end, int32_t total, std::vector<std::string> owns) {
    StageShape s;
    s.ranges.push_back({ "layers", begin, end, total });
    s.owns = std::move(owns);
    return s;
}

std::vector<std::string> owns_of(int64_t begin, int64_t end, int64_t total) {
    std::vector<std::string> o;
    if (begin == 0) {
        o.push_back("patch_embed");
    }
    if (end == total) {
        o.push_back("final_norm");
    }
    return o;
}

// The metadata a tower's file carries by default; each case edits it.
struct Meta {
    std::vector<std::function<void(GgufBuilder &)>> keys;
    static Meta standard(const Idol::Dinov3Params & p) {
        Meta m;
        m.keys = { [=](GgufBuilder & b) { b.set_u32("idol.dinov3.num_heads", uint32_t(p.num_heads)); },
                   [](GgufBuilder & b) { b.set_str("idol.dinov3.hidden_act", "silu"); },
                   [](GgufBuilder & b) { b.set_f32("idol.dinov3.layer_norm_eps", 1e-5f); },
                   [](GgufBuilder & b) { b.set_f32("idol.dinov3.rope_theta", 100.0f); } };
        return m;
    }
};

// A file of only metadata (the tensors go in the catalogue).
std::string meta_file(const TempDir & dir, const std::string & name, const Meta & meta) {
    GgufBuilder b;
    for (const auto & k : meta.keys) {
        k(b);
    }
    b.add_tensor(TensorSpec{ "unused", DADE_TYPE_F32, { 1 } });
    EXPECT_TRUE(b.write(dir.file(name)));
    return dir.file(name);
}

TEST(IdolDinov3, RecordAndSpecRefusals) {
    struct Case {
        const char *                               name;
        std::function<void(Idol::Dinov3Params &)> edit;
        std::string                                want;
    };
    const std::string theta = "rope_theta must be a positive number";
    const Case        cases[] = {
        { "the default", [](Idol::Dinov3Params &) {}, "" },
        { "1280 as 16 heads of 80", [](Idol::Dinov3Params & p) { p.num_heads = 16; }, "" },
        { "1320 as 20 heads of 66", [](Idol::Dinov3Params & p) { p.hidden_size = 1320; },
          "the rotary angles are made per quarter of a head, so head_dim must be a multiple of 4" },
        { "1280 as 24 heads", [](Idol::Dinov3Params & p) { p.num_heads = 24; }, "hidden_size must divide into num_heads" },
        { "no layers", [](Idol::Dinov3Params & p) { p.num_layers = 0; }, "every dimension must be positive" },
        { "fewer registers than none", [](Idol::Dinov3Params & p) { p.num_register_tokens = -1; },
          "the register tokens cannot be fewer than none" },
        // the angles' base is looked at before the epsilon, itself broken too
        { "theta 0", [](Idol::Dinov3Params & p) { p.rope_theta = 0.0f; p.layer_norm_eps = 0.0f; }, theta },
        { "theta -1", [](Idol::Dinov3Params & p) { p.rope_theta = -1.0f; p.layer_norm_eps = 0.0f; }, theta },
        { "theta inf", [](Idol::Dinov3Params & p) { p.rope_theta = kInf; p.layer_norm_eps = 0.0f; }, theta },
        { "theta NaN", [](Idol::Dinov3Params & p) { p.rope_theta = kNaN; p.layer_norm_eps = 0.0f; }, theta },
        { "eps NaN", [](Idol::Dinov3Params & p) { p.layer_norm_eps = kNaN; }, "layer_norm_eps must be a positive number" },
        { "no list name", [](Idol::Dinov3Params & p) { p.layers_name.clear(); }, "layers_name must name the layer list" },
    };
    for (const Case & c : cases) {
        Idol::Dinov3Params p;
        c.edit(p);
        EXPECT_EQ(p.invalid(), c.want) << c.name;
    }
    const Idol::Dinov3Params p;
    EXPECT_EQ((Idol::Dinov3StageSpec{ 3, 3, false, false }.invalid(p)), "a stage holds the front, a layer or the head");
    EXPECT_EQ((Idol::Dinov3StageSpec{ 30, 40, false, false }.invalid(p)), "layers [30, 40) are outside 0..32");
    EXPECT_EQ((Idol::Dinov3StageSpec{ 32, 32, false, true }.invalid(p)), "");
    Idol::Activation a = Idol::Activation::gelu;
    EXPECT_FALSE(Idol::parse_activation("SiLU", a));
    EXPECT_FALSE(Idol::parse_activation("gelu_new", a));
    EXPECT_EQ(a, Idol::Activation::gelu);
    EXPECT_TRUE(Idol::parse_activation("gelu_pytorch_tanh", a));
    EXPECT_EQ(a, Idol::Activation::gelu_pytorch_tanh);
}

TEST(IdolDinov3, GridTableChunksAndGraphSizes) {
    Idol::PatchGrid grid;
    EXPECT_EQ(Idol::patch_grid_of(dv::Tensor<float>({ 224, 224, 3 }), 16, grid), "");
    EXPECT_EQ(grid.rows, 14);
    EXPECT_EQ(grid.cols, 14);
    EXPECT_EQ(Idol::patch_grid_of(dv::Tensor<float>({ 32, 48, 3, 1 }), 16, grid), "");
    EXPECT_EQ(grid.rows, 3);
    EXPECT_EQ(grid.cols, 2);
    const std::string pixels = "the pixels must be [W, H, 3] or [W, H, 3, 1]";
    EXPECT_EQ(Idol::patch_grid_of(dv::Tensor<float>({ 225, 224, 3 }), 16, grid),
              "the image sides must be positive multiples of the patch size 16, not 225 by 224");
    EXPECT_EQ(Idol::patch_grid_of(dv::Tensor<float>({ 224, 224, 4 }), 16, grid), pixels);
    EXPECT_EQ(Idol::patch_grid_of(dv::Tensor<float>({ 224, 224, 3, 2 }), 16, grid), pixels);

    // D 64, theta 100, R 4: the class and register rows are the identity
    // with -0 in the second place, then rows by the patch centres.
    const Idol::Dinov3Params p;
    const dv::Tensor<float>  t = Idol::rope_rotations(p, { 2, 3 });
    ASSERT_EQ(t.shape(), (std::vector<int64_t>{ 2, 2, 32, 5 + 6 }));
    auto at = [&](int64_t token, int64_t pair, int k) { return t.data()[(token * 32 + pair) * 4 + k]; };
    for (int64_t token = 0; token < 5; ++token) {
        for (int64_t l = 0; l < 32; ++l) {
            EXPECT_EQ(at(token, l, 0), 1.0f);
            EXPECT_EQ(at(token, l, 1), 0.0f);
            EXPECT_TRUE(std::signbit(at(token, l, 1)));
            EXPECT_EQ(at(token, l, 2), 0.0f);
            EXPECT_FALSE(std::signbit(at(token, l, 2)));
            EXPECT_EQ(at(token, l, 3), 1.0f);
        }
    }
    const double ys[2] = { -0.5, 0.5 }, xs[3] = { -2.0 / 3.0, 0.0, 2.0 / 3.0 };
    double       worst = 0;
    for (int64_t r = 0; r < 2; ++r) {
        for (int64_t c = 0; c < 3; ++c) {
            for (int64_t l = 0; l < 32; ++l) {
                const double angle = (l < 16 ? ys[r] : xs[c]) * 2.0 * M_PI * std::pow(100.0, -double(l % 16) / 16.0);
                const int64_t token = 5 + r * 3 + c;
                const double  want[4] = { std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle) };
                for (int k = 0; k < 4; ++k) {
                    worst = std::max(worst, std::abs(at(token, l, k) - want[k]));
                }
            }
        }
    }
    EXPECT_LT(worst, 2e-6);
    // one patch sits at the centre: the identity again
    const dv::Tensor<float> one = Idol::rope_rotations(tiny(), { 1, 1 });
    ASSERT_EQ(one.numel(), 4 * 4 * 4);
    for (int64_t l = 0; l < 4; ++l) {
        EXPECT_EQ(one.data()[(3 * 4 + l) * 4 + 0], 1.0f);
        EXPECT_EQ(one.data()[(3 * 4 + l) * 4 + 2], 0.0f);
    }

    // T 201 of 20 heads: one chunk at the default budget and at none, four
    // at 1,000,000 bytes (62 query rows each)
    EXPECT_EQ(Idol::dinov3_chunks(536870912, 201, 20), 1);
    EXPECT_EQ(Idol::dinov3_chunks(1000000, 201, 20), 4);
    EXPECT_EQ(Idol::dinov3_chunks(0, 201, 20), 1);
    EXPECT_EQ(Idol::dinov3_chunks(1, 201, 20), 201);

    // The graph sizes of a runner over a data-less map, and its hop checks.
    dade_backend_t         cpu = dv_backend_cpu_init();
    const TensorStorageMap none;
    for (int64_t L : { int64_t(1), int64_t(32) }) {
        Idol::Dinov3Runner r(cpu, none, kVis, nullptr, p, { 0, L, true, L == 32 });
        EXPECT_EQ(r.graph_size({ 14, 14 }), size_t(520 * L + 512));
        r.budget.chunk_bytes = 1000000;
        EXPECT_EQ(r.graph_size({ 14, 14 }), size_t(544 * L + 512));
        r.budget.chunk_bytes = 0;
        EXPECT_EQ(r.graph_size({ 14, 14 }), size_t(520 * L + 512));
        EXPECT_EQ(r.invalid_hop({ 14, 14 }, dv::Tensor<float>({ 1280, 201 })), "");
        const std::string hop = "the hop must be [1280, 201] for a 14 by 14 patch grid";
        EXPECT_EQ(r.invalid_hop({ 14, 14 }, dv::Tensor<float>({ 1280, 201, 1 })), hop);
        EXPECT_EQ(r.invalid_hop({ 14, 14 }, dv::Tensor<float>({ 1280, 200 })), hop);
        EXPECT_EQ(r.invalid_hop({ 0, 14 }, dv::Tensor<float>({ 1280, 201 })),
                  "the patch grid must have at least one row and one column");
    }
    {
        dv_test::LogCapture log;
        Idol::Dinov3Runner  r(cpu, none, kVis, nullptr, p, { 8, 16, false, false });
        EXPECT_EQ(r.compute_image(1, dv::Tensor<float>({ 224, 224, 3 })).numel(), 0);
        EXPECT_EQ(log.count(DV_LOG_ERROR, "IDOL DINOv3 stage: this stage holds no front: it takes the hop of the stage "
                                          "before it, not pixels"),
                  1u);
        EXPECT_EQ(r.compute_hop(1, { 14, 14 }, dv::Tensor<float>({ 1280, 197 })).numel(), 0);
        EXPECT_EQ(log.count(DV_LOG_ERROR, "IDOL DINOv3 stage: the hop must be [1280, 201] for a 14 by 14 patch grid"),
                  1u);
        EXPECT_EQ(r.rotations.numel(), 0);
    }
    dade_backend_free(cpu);
}

// The CPU backend's answers with the rotation node declined.
struct NoRopeCpu {
    dade_backend_device dev;
    dade_backend        backend;
    explicit NoRopeCpu(dade_backend_t cpu) : dev(*cpu->device), backend(*cpu) {
        dev.iface.supports_op = [](dade_backend_dev_t, const dade_tensor * op) { return op->op != DADE_OP_ROPE_APPLY; };
        backend.device        = &dev;
    }
};

// A seeded tower file: the tiny tower with its metadata.
std::string seeded_tower(const TempDir & dir, const std::string & name, const Idol::Dinov3Params & p) {
    GgufBuilder b;
    for (const auto & k : Meta::standard(p).keys) {
        k(b);
    }
    for (const auto & [n, ne] : tower_shapes(p, { 0, p.num_layers, true, true })) {
        const bool scale = n.find("norm") != std::string::npos || n.find("lambda1") != std::string::npos;
        b.add_tensor(TensorSpec{ n, DADE_TYPE_F32, ne, true, -1, {}, scale ? 0.2f : 0.4f, scale ? 1.0f : 0.0f });
    }
    EXPECT_TRUE(b.write(dir.file(name)));
    return dir.file(name);
}

struct VisStage : block_test::LoadedStage<IdolVisionConditioner> {
    VisStage(const std::string & path, const StageShape & shape) {
        std::string error;
        ModelLoader loader;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        EXPECT_TRUE(d.read_file_metadata(path, error)) << error;
        EXPECT_TRUE(d.plan(shape, error)) << error;
        EXPECT_TRUE(d.check_weights(loader.tensor_storage_map, kVis, error)) << error;
        d.runner = std::make_shared<Idol::Dinov3Runner>(cpu, loader.tensor_storage_map, kVis, manager, d.settled,
                                                        d.spec);
        load(loader, kVis);
    }
};

TEST(IdolDinov3, FusedRotationEqualsThePlainOperators) {
    TempDir                  dir;
    const std::string        path = seeded_tower(dir, "tower.gguf", tiny());
    VisStage                 s(path, layers(0, 2, 2, { "patch_embed", "final_norm" }));
    dv::Tensor<float>        image({ 16, 12, 3 });
    for (int64_t i = 0; i < image.numel(); ++i) {
        image[i] = 0.5f + 0.5f * std::sin(0.37f * float(i));
    }
    NoRopeCpu declining(s.cpu);
    int       ropes = -1;
    s.d.runner->graph_observer = [&](dade_cgraph * gf) {
        ropes = 0;
        for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
            ropes += dade_graph_node(gf, i)->op == DADE_OP_ROPE_APPLY;
        }
    };
    const dv::Tensor<float> fused = s.d.runner->compute_image(1, image);
    EXPECT_EQ(ropes, 4);  // q and k of two layers
    Idol::PatchGrid grid{ 3, 4 };
    const dv::Tensor<float> plain = s.d.runner->forward(1, grid, [&](DADERunnerContext * ctx) {
        ctx->backend = &declining.backend;
        return s.d.runner->model.embed(ctx, s.d.runner->make_optional_input(image),
                                       s.d.runner->make_optional_input(s.d.runner->pixel_mean),
                                       s.d.runner->make_optional_input(s.d.runner->pixel_std));
    });
    EXPECT_EQ(ropes, 0);
    ASSERT_EQ(fused.shape(), (std::vector<int64_t>{ 16, 15 }));
    ASSERT_EQ(plain.shape(), fused.shape());
    double worst = 0;
    for (int64_t i = 0; i < fused.numel(); ++i) {
        worst = std::max(worst, double(std::abs(fused[i] - plain[i])));
    }
    EXPECT_LT(worst, 1e-5);
    // the head's tokens: zero mean and unit variance each
    for (int64_t t = 0; t < 15; ++t) {
        double m = 0, v = 0;
        for (int64_t c = 0; c < 16; ++c) {
            m += fused[t * 16 + c] / 16.0;
        }
        for (int64_t c = 0; c < 16; ++c) {
            v += (fused[t * 16 + c] - m) * (fused[t * 16 + c] - m) / 16.0;
        }
        EXPECT_NEAR(m, 0.0, 1e-5);
        EXPECT_NEAR(v, 1.0, 1e-3);
    }
}

TEST(IdolVisionStage, PlanAcceptsPrefixesAndShape) {
    StageShape two = layers(0, 16, 32, { "patch_embed" });
    two.ranges.push_back({ "more", 16, 32, 32 });
    StageShape other = layers(0, 32, 32, { "patch_embed", "final_norm" });
    other.ranges[0].list = "blocks";
    StageShape dims      = layers(0, 32, 32, { "patch_embed", "final_norm" });
    dims.dims["hidden_size"] = 1280;
    const std::string one_list = "an idol vis stage declares exactly one list, 'layers'; an omitted list is the whole "
                                 "list, and the front and the head are not lists";
    struct Plan {
        const char * name;
        StageShape   shape;
        std::string  want;
    };
    const Plan plans[] = {
        { "two ranges", two, one_list },
        { "another list", other, one_list },
        { "no range", StageShape{}, one_list },
        { "empty", layers(3, 3, 32, {}), "an idol vis stage must hold at least one DINOv3 layer" },
        { "a third group", layers(4, 8, 32, { "mlp" }),
          "an idol vis stage owns patch_embed (the front) and final_norm (the head); 'mlp' is neither" },
        { "layer 0 without the front", layers(0, 16, 32, {}),
          "holds layer 0 but not the front; the front goes with layer 0 (declare patch_embed)" },
        { "the front later", layers(8, 32, 32, { "patch_embed", "final_norm" }),
          "owns the front but holds layers [8, 32); the front runs before layer 0 and goes with it" },
        { "the head early", layers(8, 16, 32, { "final_norm" }),
          "owns final_norm but holds layers [8, 16) of 32; the head goes with the last layer" },
        { "the last layer without the head", layers(16, 32, 32, {}),
          "holds the last layer but not the head; the head goes with it (declare final_norm)" },
        { "a declared dim", dims,
          "an idol vis stage reads its dimensions from the file, not the frame; dims names 'hidden_size', which it "
          "does not read" },
    };
    for (const Plan & p : plans) {
        IdolVisionConditioner v;
        std::string           error;
        EXPECT_FALSE(v.plan(p.shape, error)) << p.name;
        EXPECT_EQ(error, p.want) << p.name;
    }

    // A middle stage of the default tower over a catalogue of its layers.
    TempDir            dir;
    Idol::Dinov3Params p;
    Meta               meta = Meta::standard(p);
    meta.keys.push_back([](GgufBuilder & b) { b.set_u32("idol.dinov3.patch_size", 16); });
    meta.keys.push_back([](GgufBuilder & b) { b.set_u32("idol.dinov3.num_register_tokens", 4); });
    const std::string     path = meta_file(dir, "middle.gguf", meta);
    IdolVisionConditioner middle;
    std::string           error;
    ASSERT_TRUE(middle.read_file_metadata(path, error)) << error;
    ASSERT_TRUE(middle.plan(layers(8, 16, 32, {}), error)) << error;
    ASSERT_TRUE(middle.check_weights(catalogue(tower_shapes(p, { 8, 16, false, false })), kVis, error)) << error;
    EXPECT_EQ(middle.output_name(), std::string("hidden"));
    EXPECT_FALSE(middle.owns("patch_embed"));
    EXPECT_FALSE(middle.owns("final_norm"));
    PrefixSet want{ kVis + ".rope_embeddings.", kVis + ".embeddings.", kVis + ".norm." };
    for (int i = 0; i < 32; ++i) {
        if (i < 8 || i >= 16) {
            want.insert(kVis + ".model.layer." + std::to_string(i) + ".");
        }
    }
    EXPECT_EQ(middle.unheld_prefixes(kVis), want);
    EXPECT_EQ(middle.shape_json(),
              ",\"ranges\":[{\"list\":\"layers\",\"begin\":8,\"end\":16,\"total\":32}],\"owns\":[]");

    auto named = [](std::vector<std::pair<std::string, HostTensor>> inputs, HostTensor hidden = {}) {
        StagedConditionerInputs in;
        for (auto & [n, t] : inputs) {
            in.named_inputs[n] = std::move(t);
        }
        in.hidden = std::move(hidden);
        return in;
    };
    const std::string grid = "reads `patchGrid` as [2], the image's (rows, cols) of patches: whole numbers of at least 1";
    const HostTensor  hop({ 1280, 201 });
    StagedConditionerInputs head = named({ { "patchGrid", HostTensor({ 2 }, { 14, 14 }) } }, hop);
    head.context_head            = HostTensor({ 4, 1 });
    struct Accept {
        const char *            name;
        StagedConditionerInputs in;
        std::string             want;
    };
    std::vector<Accept> accepts = {
        { "the hop of a 14 x 14 grid", named({ { "patchGrid", HostTensor({ 2 }, { 14, 14 }) } }, hop), "" },
        { "a context head", head, "takes its inputs by name; contextHead and reference images reach nothing" },
        { "no hop", named({ { "patchGrid", HostTensor({ 2 }, { 14, 14 }) } }),
          "continues the stage before it and needs its output as `hidden`" },
        { "an image as well", named({ { "patchGrid", HostTensor({ 2 }, { 14, 14 }) }, { "image", HostTensor({ 1 }) } }, hop),
          "reads the named inputs patchGrid, not `image`" },
        { "[14, 14.5]", named({ { "patchGrid", HostTensor({ 2 }, { 14, 14.5f }) } }, hop), grid },
        { "[0, 14]", named({ { "patchGrid", HostTensor({ 2 }, { 0, 14 }) } }, hop), grid },
        { "[14, 65537]", named({ { "patchGrid", HostTensor({ 2 }, { 14, 65537 }) } }, hop), grid },
        { "[NaN, 14]", named({ { "patchGrid", HostTensor({ 2 }, { kNaN, 14 }) } }, hop), grid },
        { "a [2, 1] grid", named({ { "patchGrid", HostTensor({ 2, 1 }, { 14, 14 }) } }, hop), grid },
        { "a [1280, 197] hop", named({ { "patchGrid", HostTensor({ 2 }, { 14, 14 }) } }, HostTensor({ 1280, 197 })),
          "reads `hidden` as the hop of the stage before it: the hop must be [1280, 201] for a 14 by 14 patch grid" },
    };
    for (const Accept & a : accepts) {
        error = "untouched";
        EXPECT_EQ(middle.accepts(a.in, error), a.want.empty()) << a.name;
        EXPECT_EQ(error, a.want.empty() ? "untouched" : a.want) << a.name;
    }

    // The first stage of the tiny tower: the picture alone, finite.
    Idol::Dinov3Params    t = tiny(4);
    IdolVisionConditioner first;
    ASSERT_TRUE(first.read_file_metadata(meta_file(dir, "first.gguf", Meta::standard(t)), error)) << error;
    ASSERT_TRUE(first.plan(layers(0, 2, 4, { "patch_embed" }), error)) << error;
    ASSERT_TRUE(first.check_weights(catalogue(tower_shapes(t, { 0, 2, true, false })), kVis, error)) << error;
    EXPECT_TRUE(first.owns("patch_embed"));
    EXPECT_FALSE(first.owns("patch_embed "));
    EXPECT_EQ(first.shape_json(),
              ",\"ranges\":[{\"list\":\"layers\",\"begin\":0,\"end\":2,\"total\":4}],\"owns\":[\"patch_embed\"]");
    HostTensor nan_image({ 8, 8, 3 });
    nan_image[5] = kNaN;
    std::vector<Accept> images = {
        { "a picture", named({ { "image", HostTensor({ 8, 4, 3, 1 }) } }), "" },
        { "a hop too", named({ { "image", HostTensor({ 8, 4, 3 }) } }, HostTensor({ 16, 5 })),
          "holds layer 0 and the front, so it embeds its own image and takes no `hidden`" },
        { "a grid too", named({ { "image", HostTensor({ 8, 4, 3 }) }, { "patchGrid", HostTensor({ 2 }) } }),
          "reads the named inputs image, not `patchGrid`" },
        { "no picture", named({}), "needs the named input `image` (it reads image)" },
        { "sides off the patch", named({ { "image", HostTensor({ 6, 4, 3 }) } }),
          "reads `image` as [W, H, 3] in [0, 1]: the image sides must be positive multiples of the patch size 4, not "
          "6 by 4" },
        { "four colours", named({ { "image", HostTensor({ 8, 4, 4 }) } }),
          "reads `image` as [W, H, 3] in [0, 1]: the pixels must be [W, H, 3] or [W, H, 3, 1]" },
        { "a NaN pixel", named({ { "image", nan_image } }), "`image` holds a value that is not finite (element 5)" },
    };
    for (const Accept & a : images) {
        error = "untouched";
        EXPECT_EQ(first.accepts(a.in, error), a.want.empty()) << a.name;
        EXPECT_EQ(error, a.want.empty() ? "untouched" : a.want) << a.name;
    }
}

// One case of settling: the metadata, the frame's range and the catalogue.
struct Settle {
    const char *                            name;
    Meta                                    meta;
    int32_t                                 begin, end, total;
    TensorStorageMap                        stored;
    std::string                             want;  // empty: accepted
    std::function<void(const IdolVisionConditioner &)> check = nullptr;
};

TEST(IdolVisionStage, SettlingTable) {
    TempDir                  dir;
    const Idol::Dinov3Params p = tiny(4);
    const Idol::Dinov3StageSpec whole{ 0, 4, true, true };
    const Meta               base = Meta::standard(p);
    auto with = [&](std::function<void(GgufBuilder &)> k) {
        Meta m = base;
        m.keys.push_back(std::move(k));
        return m;
    };
    auto without = [&](size_t i) {
        Meta m = base;
        m.keys.erase(m.keys.begin() + long(i));
        return m;
    };
    // "layer.N" for layer 0, "model.layer.N" for the rest
    TensorStorageMap mixed;
    for (const auto & [n, ne] : tower_shapes(p, whole)) {
        std::string name = n;
        const std::string l0 = kVis + ".model.layer.0.";
        if (name.compare(0, l0.size(), l0) == 0) {
            name = kVis + ".layer.0." + name.substr(l0.size());
        }
        mixed[name] = block_test::storage(name, DADE_TYPE_F32, ne);
    }
    Idol::Dinov3Params short_form = p;
    short_form.layers_name        = "layer";
    Idol::Dinov3Params no_regs    = p;
    no_regs.num_register_tokens   = 0;
    const std::string missing     = "the file states no idol.dinov3.";
    std::vector<Settle> cases = {
        { "the whole tower", base, 0, 4, 4, catalogue(tower_shapes(p, whole)), "",
          [](const IdolVisionConditioner & v) {
              EXPECT_EQ(v.settled.hidden_size, 16);
              EXPECT_EQ(v.settled.intermediate_size, 24);
              EXPECT_EQ(v.settled.patch_size, 4);
              EXPECT_EQ(v.settled.num_register_tokens, 2);
              EXPECT_EQ(v.held.size(), size_t(7 + 4 * 19));
              EXPECT_EQ(v.output_name(), std::string("tokens"));
          } },
        { "the short layer form", base, 0, 4, 4, catalogue(tower_shapes(short_form, whole)), "",
          [](const IdolVisionConditioner & v) { EXPECT_EQ(v.settled.layers_name, "layer"); } },
        { "both layer forms", base, 0, 4, 4, mixed,
          "the file names its encoder layers both 'model.layer.N' and 'layer.N'; it is one list" },
        { "layers 0..31 for a total of 24", base, 0, 24, 24, catalogue(tower_shapes(tiny(32), { 0, 32, true, true })),
          "the file holds layer 31 but the frame says the encoder has 24 layers; a total below the file's would put the "
          "head after the wrong layer" },
        { "num_layers against the frame", with([](GgufBuilder & b) { b.set_u32("idol.dinov3.num_layers", 5); }), 0, 4,
          4, catalogue(tower_shapes(p, whole)),
          "num_layers disagrees between sources: the frame's layers list says 4, the file's idol.dinov3.metadata says 5" },
        { "key_bias stated but absent", with([](GgufBuilder & b) { b.set_bool("idol.dinov3.key_bias", true); }), 0, 4,
          4, catalogue(tower_shapes(p, whole)),
          "key_bias disagrees between sources: its tensors say false, the file's idol.dinov3.metadata says true" },
        { "hidden_size against the tensors", with([](GgufBuilder & b) { b.set_u32("idol.dinov3.hidden_size", 32); }), 0,
          4, 4, catalogue(tower_shapes(p, whole)),
          "hidden_size disagrees between sources: its tensors say 16, the file's idol.dinov3.metadata says 32" },
        { "hidden_size as a float", with([](GgufBuilder & b) { b.set_f32("idol.dinov3.hidden_size", 16.0f); }), 0, 4,
          4, catalogue(tower_shapes(p, whole)), "the file's idol.dinov3.hidden_size must be an integer of at least 1" },
        { "num_heads 0", with([](GgufBuilder & b) { b.set_u32("idol.dinov3.num_heads", 0); }), 0, 4, 4,
          catalogue(tower_shapes(p, whole)), "the file's idol.dinov3.num_heads must be an integer of at least 1" },
        { "hidden_act a number", with([](GgufBuilder & b) { b.set_u32("idol.dinov3.hidden_act", 1); }), 0, 4, 4,
          catalogue(tower_shapes(p, whole)), "the file's idol.dinov3.hidden_act is a u32, not a string" },
        { "rope_theta as the integer 100", with([](GgufBuilder & b) { b.set_u32("idol.dinov3.rope_theta", 100); }), 0,
          4, 4, catalogue(tower_shapes(p, whole)), "",
          [](const IdolVisionConditioner & v) { EXPECT_EQ(v.settled.rope_theta, 100.0f); } },
        { "rope_theta 0", with([](GgufBuilder & b) { b.set_f32("idol.dinov3.rope_theta", 0.0f); }), 0, 4, 4,
          catalogue(tower_shapes(p, whole)), "the file's idol.dinov3.rope_theta must be a positive number" },
        { "gelu_new", with([](GgufBuilder & b) { b.set_str("idol.dinov3.hidden_act", "gelu_new"); }), 0, 4, 4,
          catalogue(tower_shapes(p, whole)),
          "the file's idol.dinov3.hidden_act is 'gelu_new'; this runner has silu, gelu and gelu_pytorch_tanh" },
        { "no num_heads", without(0), 0, 4, 4, catalogue(tower_shapes(p, whole)),
          missing + "num_heads; no tensor states it (a q_proj is [C, C] whatever the heads), so the converter records "
                    "it from the model's config.json" },
        { "no hidden_act", without(1), 0, 4, 4, catalogue(tower_shapes(p, whole)),
          missing + "hidden_act; no tensor states it, so the converter records it from the model's config.json" },
        { "a later stage without patch_size", base, 2, 4, 4, catalogue(tower_shapes(p, { 2, 4, false, true })),
          missing + "patch_size; this stage holds no patch embedding to state it" },
        { "no registers and no key", base, 0, 4, 4, catalogue(tower_shapes(no_regs, whole)),
          missing + "num_register_tokens; this stage holds no register tokens to state it" },
        { "no registers, stated 0",
          with([](GgufBuilder & b) { b.set_u32("idol.dinov3.num_register_tokens", 0); }), 0, 4, 4,
          catalogue(tower_shapes(no_regs, whole)), "" },
        { "a missing lambda", base, 0, 4, 4,
          catalogue(tower_shapes(p, whole), kVis + ".model.layer.2.layer_scale2.lambda1"),
          "the stage holds '" + kVis + ".model.layer.2.layer_scale2.lambda1' but the file has no such tensor" },
        { "a frame of 5000 layers", base, 0, 4, 5000, catalogue(tower_shapes(p, whole)),
          "the frame says the encoder has 5000 layers; a DINOv3 tower has at most 4096" },
        { "a range past the file's tensors", base, 0, 4000, 4096, catalogue(tower_shapes(p, whole)),
          "the stage holds 4000 layers of at least 12 tensors each and the file holds 83 tensors" },
    };
    int i = 0;
    for (Settle & c : cases) {
        IdolVisionConditioner v;
        std::string           error;
        const std::string     path = meta_file(dir, "settle" + std::to_string(i++) + ".gguf", c.meta);
        const bool            read = v.read_file_metadata(path, error);
        if (read) {
            EXPECT_TRUE(v.plan(layers(c.begin, c.end, c.total, owns_of(c.begin, c.end, c.total)), error)) << c.name;
        }
        const bool ok = read && v.check_weights(c.stored, kVis, error);
        EXPECT_EQ(ok, c.want.empty()) << c.name << ": " << error;
        if (!c.want.empty()) {
            EXPECT_EQ(error, c.want) << c.name;
            EXPECT_FALSE(v.ready_) << c.name;
        } else if (c.check) {
            c.check(v);
        }
    }

    // A safetensors file states nothing: the first stage is refused at
    // num_heads, a later one already at patch_size.
    const std::string st = dir.file("tower.safetensors");
    std::ofstream(st) << "{}";
    for (const auto & [begin, want] : { std::pair<int32_t, std::string>{ 0, missing + "num_heads" },
                                        { 2, missing + "patch_size" } }) {
        IdolVisionConditioner v;
        std::string           error;
        EXPECT_TRUE(v.read_file_metadata(st, error)) << error;
        ASSERT_TRUE(v.plan(layers(begin, 4, 4, owns_of(begin, 4, 4)), error)) << error;
        EXPECT_FALSE(v.check_weights(catalogue(tower_shapes(p, { begin, 4, begin == 0, true })), kVis, error));
        EXPECT_EQ(error.substr(0, want.size()), want);
    }
}

// ---- the encoder stage ------------------------------------------------------

TEST(IdolVaeStage, PosteriorFoldClampAndStatistics) {
    // moments [4, 2, 64]: the mean channel z holds 1000 z + 10 y + x, the
    // log-variance 50 on even x and -100 on odd x
    dv::Tensor<float> M({ 4, 2, 64 });
    for (int64_t z = 0; z < 64; ++z) {
        for (int64_t y = 0; y < 2; ++y) {
            for (int64_t x = 0; x < 4; ++x) {
                M[(z * 2 + y) * 4 + x] = z < 32 ? float(1000 * z + 10 * y + x) : (x % 2 == 0 ? 50.0f : -100.0f);
            }
        }
    }
    dv::Tensor<float> mean({ 128 }), var({ 128 });
    for (int64_t c = 0; c < 128; ++c) {
        mean[c] = 0.0f;
        var[c]  = 1.0f;
    }
    Idol::NormalisedPosterior out;
    ASSERT_EQ(Idol::normalise_posterior(M, mean, var, 0.0001f, &out), "");
    ASSERT_EQ(out.mean.shape(), (std::vector<int64_t>{ 2, 1, 128, 1 }));
    ASSERT_EQ(out.std.shape(), out.mean.shape());
    const float s = std::sqrt(1.0001f);
    // output (i, 0) of channel c: [c * 2 + i]
    struct Index {
        int64_t c, i;
        float   moment;
    };
    const Index table[] = {
        { 0, 0, 0.0f },      // z 0 at (0, 0)
        { 1, 0, 1.0f },      // dx 1: position (1, 0)
        { 2, 0, 10.0f },     // dy 1: position (0, 1)
        { 3, 1, 13.0f },     // (2 + 1, 0 + 1)
        { 4, 0, 1000.0f },   // latent channel 1 at (0, 0)
        { 127, 1, 31013.0f },
    };
    for (const Index & t : table) {
        EXPECT_FLOAT_EQ(out.mean[t.c * 2 + t.i], t.moment / s) << t.c;
    }
    for (int64_t c = 0; c < 128; ++c) {
        const float want = (c % 2 == 0 ? std::exp(10.0f) : std::exp(-15.0f)) / s;
        EXPECT_FLOAT_EQ(out.std[c * 2], want) << c;
    }
    // statistics other than unit: (x - mean) / sqrt(var + eps)
    mean[4] = 500.0f;
    var[4]  = 3.0f;
    ASSERT_EQ(Idol::normalise_posterior(M, mean, var, 1.0f, &out), "");
    EXPECT_FLOAT_EQ(out.mean[4 * 2], 250.0f);

    struct Refusal {
        const char *      name;
        dv::Tensor<float> m, mean, var;
        std::string       want;
    };
    dv::Tensor<float> bad = var;
    bad[7]                = -1.0f;
    dv::Tensor<float> nan = var;
    nan[9]                = kNaN;
    const std::string moments = "the moments must be [w, h, 64] with even sides";
    const Refusal     refusals[] = {
        { "odd sides", dv::Tensor<float>({ 3, 2, 64 }), mean, var, moments },
        { "one side", dv::Tensor<float>({ 1, 2, 64 }), mean, var, moments },
        { "63 channels", dv::Tensor<float>({ 2, 2, 63 }), mean, var, moments },
        { "a batch of 2", dv::Tensor<float>({ 2, 2, 64, 2 }), mean, var, moments },
        { "short statistics", M, dv::Tensor<float>({ 127 }), var, "the BatchNorm statistics must be [128] each" },
        { "a negative variance", M, mean, bad,
          "the BatchNorm's running_var and running_mean must be finite, and the variance at least 0; channel 7 holds "
          "0.000000 and -1.000000" },
        { "a NaN variance", M, mean, nan,
          "the BatchNorm's running_var and running_mean must be finite, and the variance at least 0; channel 9 holds "
          "0.000000 and nan" },
    };
    for (const Refusal & r : refusals) {
        Idol::NormalisedPosterior kept;
        EXPECT_EQ(Idol::normalise_posterior(r.m, r.mean, r.var, 0.0001f, &kept), r.want) << r.name;
        EXPECT_EQ(kept.mean.numel(), 0) << r.name;
    }
    EXPECT_EQ(Idol::invalid_image(dv::Tensor<float>({ 16, 16, 3, 1 })), "");
    EXPECT_EQ(Idol::invalid_image(dv::Tensor<float>({ 24, 16, 3 })),
              "the image sides must be positive multiples of 16 (three downsamples and a 2 x 2 patchify), not 24 by 16");
    EXPECT_EQ(Idol::invalid_image(dv::Tensor<float>({ 16, 16, 4 })), "the image must be [W, H, 3] or [W, H, 3, 1]");
    EXPECT_EQ(Idol::vae_chunks(0, 100), 1);
    EXPECT_EQ(Idol::vae_chunks(4 * 100 * 100, 100), 1);
    EXPECT_EQ(Idol::vae_chunks(4 * 100 * 30, 100), 4);
    EXPECT_EQ(Idol::vae_chunks(1, 100), 100);
}

// The encoder's tensors (extents fastest first) at a width.
TensorStorageMap vae_catalogue(int64_t width, bool decoder_only = false, const std::string & skip = "") {
    dade_init_params ip{ 16 * 1024 * 1024, nullptr, true };
    dade_context *   ctx = dade_init(ip);
    TensorStorageMap out;
    {
        Idol::VaeParams v;
        v.width = width;
        Idol::VaeEncoderModel                m(v);
        std::map<std::string, dade_tensor *> t;
        m.init(ctx, {}, "first_stage_model");
        m.get_param_tensors(t, "first_stage_model");
        for (const auto & [name, x] : t) {
            if (decoder_only || name == skip) {
                continue;
            }
            std::vector<int64_t> ne(x->ne, x->ne + dade_n_dims(x));
            out[name] = block_test::storage(name, DADE_TYPE_F32, ne);
        }
    }
    if (decoder_only) {
        out["first_stage_model.decoder.conv_in.weight"] =
            block_test::storage("first_stage_model.decoder.conv_in.weight", DADE_TYPE_F32, { 3, 3, 32, 128 });
    }
    dade_free(ctx);
    return out;
}

TEST(IdolVaeStage, SettlingMetadataAndSlots) {
    const std::string p = "first_stage_model";
    IdolVaeEncoder    ae;
    std::string       error;
    EXPECT_TRUE(ae.check_weights(vae_catalogue(32), p, error)) << error;
    Idol::VaeParams v;
    EXPECT_TRUE(Idol::settle_vae_params(vae_catalogue(64), p, &v, error));
    EXPECT_EQ(v.width, 64);
    EXPECT_FALSE(v.linear_projection);
    EXPECT_FALSE(ae.check_weights(vae_catalogue(32, true), p, error));
    EXPECT_EQ(error, "holds no encoder (first_stage_model.encoder.conv_in.weight): IDOL's VAE stage is the encoder, "
                     "quant_conv and the BatchNorm's statistics, and a file of a decoder alone is not it");
    TensorStorageMap wide = vae_catalogue(32);
    wide["first_stage_model.encoder.conv_in.weight"] =
        block_test::storage("first_stage_model.encoder.conv_in.weight", DADE_TYPE_F32, { 3, 3, 3, 48 });
    v.width = 7;
    EXPECT_FALSE(Idol::settle_vae_params(wide, p, &v, error));
    EXPECT_EQ(error, "the settled dimensions cannot be built: the encoder's first width must be a positive multiple of "
                     "32 (every GroupNorm has 32 groups)");
    EXPECT_EQ(v.width, 7);
    EXPECT_FALSE(ae.check_weights(vae_catalogue(32, false, "first_stage_model.bn.running_var"), p, error));
    EXPECT_EQ(error, "the stage holds 'first_stage_model.bn.running_var' but the file has no such tensor");

    // the batch norm's epsilon from the file's metadata
    TempDir dir;
    struct Eps {
        const char *                       name;
        std::function<void(GgufBuilder &)> key;
        bool                               ok;
        float                              eps;
        bool                               from_file;
        std::string                        want;
    };
    const Eps cases[] = {
        { "none", [](GgufBuilder &) {}, true, 0.0001f, false, "" },
        { "0.001", [](GgufBuilder & b) { b.set_f32("idol.vae.batch_norm_eps", 0.001f); }, true, 0.001f, true, "" },
        { "the integer 1", [](GgufBuilder & b) { b.set_u32("idol.vae.batch_norm_eps", 1); }, true, 1.0f, true, "" },
        { "0", [](GgufBuilder & b) { b.set_f32("idol.vae.batch_norm_eps", 0.0f); }, false, 0.0001f, false,
          "the file's idol.vae.batch_norm_eps is 0.000000; it must be a positive number" },
        { "-2", [](GgufBuilder & b) { b.set_f32("idol.vae.batch_norm_eps", -2.0f); }, false, 0.0001f, false,
          "the file's idol.vae.batch_norm_eps is -2.000000; it must be a positive number" },
        { "a string", [](GgufBuilder & b) { b.set_str("idol.vae.batch_norm_eps", "x"); }, false, 0.0001f, false,
          "the file's idol.vae.batch_norm_eps is a str, not a number" },
    };
    int i = 0;
    for (const Eps & c : cases) {
        GgufBuilder b;
        c.key(b);
        b.add_tensor(TensorSpec{ "unused", DADE_TYPE_F32, { 1 } });
        const std::string path = dir.file("eps" + std::to_string(i++) + ".gguf");
        ASSERT_TRUE(b.write(path));
        IdolVaeEncoder e;
        e.bn_eps = 5.0f;
        error    = "";
        EXPECT_EQ(e.read_file_metadata(path, error), c.ok) << c.name;
        EXPECT_EQ(error, c.want) << c.name;
        EXPECT_EQ(e.bn_eps, c.eps) << c.name;
        EXPECT_EQ(e.eps_from_file, c.from_file) << c.name;
    }
    const std::string st = dir.file("vae.safetensors");
    std::ofstream(st) << "{}";
    IdolVaeEncoder e;
    e.bn_eps = 5.0f;
    EXPECT_TRUE(e.read_file_metadata(st, error));
    EXPECT_EQ(e.bn_eps, 0.0001f);

    EXPECT_EQ(ae.scale_factor(), 16);
    EXPECT_EQ(ae.unheld_prefixes("vae"), (PrefixSet{ "vae.decoder", "vae.post_quant_conv", "vae.bn.num_batches_tracked" }));
    dv_test::LogCapture log;
    EXPECT_EQ(ae.decode(1, HostTensor({ 1, 1, 128, 1 }), dv_tiling_params_t{}).numel(), 0);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "IDOL's VAE encodes only: it has no decoder (IDOL never decodes an image, and "
                                      "its stage file drops the decoder)"),
              1u);
}

// The encoder over a seeded width-32 file on the CPU.
struct VaeStage {
    dade_backend_t                                      cpu     = dv_backend_cpu_init();
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    IdolVaeEncoder                                      ae;
    dade_backend_buffer_t                               weights = nullptr;

    // root: the prefix the loader puts before a file of bare names
    explicit VaeStage(const std::string & path, const std::string & root = "") {
        std::string error;
        ModelLoader loader;
        EXPECT_TRUE(loader.init_from_file(path, root));
        EXPECT_TRUE(ae.read_file_metadata(path, error)) << error;
        EXPECT_TRUE(ae.check_weights(loader.tensor_storage_map, "first_stage_model", error)) << error;
        Idol::VaeParams v;
        EXPECT_TRUE(Idol::settle_vae_params(loader.tensor_storage_map, "first_stage_model", &v, error)) << error;
        ae.prefix = "first_stage_model";
        ae.runner = std::make_shared<Idol::VaeEncoderRunner>(cpu, loader.tensor_storage_map, ae.prefix, manager, v);
        manager->register_context(ae.runner->params_ctx);
        std::map<std::string, dade_tensor *> params;
        ae.get_param_tensors(params);
        weights = dade_backend_alloc_ctx_tensors(ae.runner->params_ctx, cpu);
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        EXPECT_TRUE(loader.load_tensors(params, {}, false));
    }
    ~VaeStage() {
        ae.runner->runner_end();
        ae.runner.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }
};

TEST(IdolVaeStage, EncodeShapesDirectConvolutionAndDeviceLimit) {
    TempDir     dir;
    GgufBuilder b;
    b.set_f32("idol.vae.batch_norm_eps", 0.001f);
    for (const auto & [name, t] : vae_catalogue(32)) {
        std::vector<int64_t> ne(t.ne, t.ne + t.n_dims);
        const bool           var  = name.find("running_var") != std::string::npos;
        const bool           norm = name.find("norm") != std::string::npos && name.find("weight") != std::string::npos;
        const float          fan  = ne.size() == 4 ? 1.0f / std::sqrt(float(ne[0] * ne[1] * ne[2])) : 0.1f;
        b.add_tensor(TensorSpec{ name, DADE_TYPE_F32, ne, true, -1, {}, var || norm ? 0.2f : fan,
                                 var || norm ? 1.0f : 0.0f });
    }
    ASSERT_TRUE(b.write(dir.file("vae.gguf")));
    VaeStage          s(dir.file("vae.gguf"));
    dv::Tensor<float> image({ 16, 16, 3, 1 });
    for (int64_t i = 0; i < image.numel(); ++i) {
        image[i] = 0.5f + 0.5f * std::sin(0.61f * float(i));
    }
    const dv::Tensor<float> M = s.ae.runner->compute_moments(1, image);
    ASSERT_EQ(M.shape(), (std::vector<int64_t>{ 2, 2, 64, 1 }));
    const dv::Tensor<float> latent = s.ae.encode(1, image, dv_tiling_params_t{});
    ASSERT_EQ(latent.shape(), (std::vector<int64_t>{ 1, 1, 128, 1 }));
    std::vector<NamedOutput> extras = s.ae.take_extra_outputs();
    ASSERT_EQ(extras.size(), 1u);
    EXPECT_EQ(extras[0].name, "posteriorStd");
    EXPECT_EQ(extras[0].shape, (std::vector<int64_t>{ 1, 1, 128, 1 }));
    EXPECT_TRUE(s.ae.take_extra_outputs().empty());
    // the stage's answer is the fold of its own moments
    const dv::Tensor<float>   mean = s.ae.runner->running_mean(), var = s.ae.runner->running_var();
    Idol::NormalisedPosterior want;
    ASSERT_EQ(Idol::normalise_posterior(M, mean, var, 0.001f, &want), "");
    double top = 0;
    for (int64_t i = 0; i < latent.numel(); ++i) {
        EXPECT_EQ(latent[i], want.mean[i]);
        top = std::max(top, double(std::abs(latent[i])));
    }
    EXPECT_GT(top, 0.05);

    // Direct convolutions, asked for or forced by a device that cannot bind
    // the patch matrices (18 W H c bytes, here 147456), equal the patch
    // products of the unforced graph; those round every input to half
    // precision, the direct ones only the strided downsamples' (the
    // stride-1 road multiplies in float), and one rounding that differs
    // grows through the encoder, hence the tolerance.
    int patches = -1;
    s.ae.runner->graph_observer = [&](dade_cgraph * gf) {
        patches = 0;
        for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
            patches += dade_graph_node(gf, i)->op == DADE_OP_IM2COL;
        }
    };
    EXPECT_GT((s.ae.runner->compute_moments(1, image), patches), 20);
    for (int forced = 0; forced < 2; ++forced) {
        s.ae.set_conv2d_direct_enabled(forced == 0);
        s.ae.runner->budget.binding_limit = forced == 1 ? 100000 : 0;
        const dv::Tensor<float> direct = s.ae.runner->compute_moments(1, image);
        EXPECT_EQ(patches, 0) << forced;
        ASSERT_EQ(direct.numel(), M.numel());
        double worst = 0, scale = 0;
        for (int64_t i = 0; i < M.numel(); ++i) {
            worst = std::max(worst, double(std::abs(direct[i] - M[i])));
            scale = std::max(scale, double(std::abs(M[i])));
        }
        EXPECT_LT(worst, 1e-2 * scale) << forced;
    }
    s.ae.set_conv2d_direct_enabled(false);

    // a picture the device cannot bind is refused before any graph
    dv_test::LogCapture log;
    s.ae.runner->budget.binding_limit = 100000;
    EXPECT_EQ(s.ae.encode(1, dv::Tensor<float>({ 160, 160, 3 }), dv_tiling_params_t{}).numel(), 0);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "IDOL VAE encoder: a 160 x 160 image makes a tensor of 3317888 bytes, past the "
                                      "100000 the device binds"),
              1u);
    s.ae.runner->budget.binding_limit = 0;
    dv::Tensor<float> nan = image;
    nan[3]                = kNaN;
    EXPECT_EQ(s.ae.encode(1, nan, dv_tiling_params_t{}).numel(), 0);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "IDOL VAE encoder: the image holds a value that is not finite (element 3)"), 1u);
    EXPECT_EQ(s.ae.encode(1, dv::Tensor<float>({ 24, 16, 3 }), dv_tiling_params_t{}).numel(), 0);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "IDOL VAE encoder: the image sides must be positive multiples of 16 (three "
                                      "downsamples and a 2 x 2 patchify), not 24 by 16"),
              1u);
    EXPECT_EQ(s.ae.take_extra_outputs().size(), 0u);
}

// The stage's graph one step at a time on the numpy writer's width-32
// file (bare names under the autoencoder's root), each step fed the C++
// answers of the steps before, equals the numpy step on those same inputs
// within 1e-5 of its largest value. Every product rounds its input to half
// precision; the steps are cut at those inputs (a residual block is norm1
// with SiLU, conv1, norm2 with SiLU, then conv2 with the shortcut of the
// block's input; the middle attention is its norm, the q, k, v products
// with the soft-max mix, then proj_out with the residual), so both sides
// round the same values and differ only by float against double sums.
// Whole pictures cannot be held that close: there a last-bit difference
// moves a half-precision rounding, and the following steps grow it to
// about 1e-3 of the moments (halden_idol_vision.py holds the whole encoder
// at 3e-3). The chained steps end where the stage's own graph does, bit for
// bit, so the steps are the stage's.
TEST(IdolVaeStage, EachStepOfTheEncoderEqualsNumpyOnTheSameInput) {
    TempDir           dir;
    const std::string file = dir.file("vae.gguf");
    dv_test::run_reference("idol_vision_reference.py", "vae-file " + file + " 233 32 0.05");
    VaeStage s(file, "first_stage_model.");
    ASSERT_TRUE(s.ae.runner);
    ASSERT_FALSE(s.ae.runner->model.params.linear_projection);
    Idol::VaeEncoderModel & model = s.ae.runner->model;
    DADEBlock *             enc   = model.blocks.at("encoder").get();
    // a step reads its input x and, when back is k > 0, as skip the input of
    // the step k places before it (the block's input)
    using Step = std::function<dade_tensor *(DADERunnerContext *, dade_tensor * x, dade_tensor * skip)>;
    struct Named {
        std::string name;
        Step        step;
        size_t      back = 0;
    };
    std::vector<Named> steps;
    auto               unary = [](DADEBlock * parent, const std::string & name) {
        return [parent, name](DADERunnerContext * ctx, dade_tensor * x) {
            return std::static_pointer_cast<UnaryBlock>(parent->blocks.at(name))->forward(ctx, x);
        };
    };
    auto norm = [](DADEBlock * parent, const std::string & name, bool silu) {
        return [parent, name, silu](DADERunnerContext * ctx, dade_tensor * x, dade_tensor *) {
            x = std::static_pointer_cast<GroupNorm>(parent->blocks.at(name))->forward(ctx, x);
            return silu ? dade_silu_inplace(ctx->dade_ctx, x) : x;
        };
    };
    auto conv = [&](DADEBlock * parent, const std::string & name) {
        return [f = unary(parent, name)](DADERunnerContext * ctx, dade_tensor * x, dade_tensor *) { return f(ctx, x); };
    };
    auto block = [&](const std::string & name) {
        DADEBlock * b = enc->blocks.at(name).get();
        steps.push_back({name + ".norm1", norm(b, "norm1", true)});
        steps.push_back({name + ".conv1", conv(b, "conv1")});
        steps.push_back({name + ".norm2", norm(b, "norm2", true)});
        steps.push_back({name,
                         [=](DADERunnerContext * ctx, dade_tensor * h, dade_tensor * x) {
                             h = unary(b, "conv2")(ctx, h);
                             return dade_add(
                                 ctx->dade_ctx, h,
                                 b->blocks.count("nin_shortcut") != 0 ? unary(b, "nin_shortcut")(ctx, x) : x);
                         },
                         3});
    };
    steps.push_back({"conv_in", [&](DADERunnerContext * ctx, dade_tensor * x, dade_tensor *) {
                         return unary(enc, "conv_in")(ctx, dade_scale_bias(ctx->dade_ctx, x, 2.0f, -1.0f));
                     }});
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 2; ++j) {
            block("down." + std::to_string(i) + ".block." + std::to_string(j));
        }
        if (i != 3) {
            const std::string name = "down." + std::to_string(i) + ".downsample";
            auto              down = std::static_pointer_cast<DownSampleBlock>(enc->blocks.at(name));
            steps.push_back({name, [down](DADERunnerContext * ctx, dade_tensor * x, dade_tensor *) {
                                 return down->forward(ctx, x);
                             }});
        }
    }
    block("mid.block_1");
    // the middle attention as its forward builds it, cut before proj_out
    DADEBlock * attn = enc->blocks.at("mid.attn_1").get();
    steps.push_back({"mid.attn_1.norm", norm(attn, "norm", false)});
    steps.push_back({"mid.attn_1.attention", [=](DADERunnerContext * ctx, dade_tensor * h, dade_tensor *) {
                         dade_context * c = ctx->dade_ctx;
                         const int64_t  W = h->ne[0], H = h->ne[1], C = h->ne[2];
                         auto           tokens = [&](const char * key) {
                             dade_tensor * t = dade_cont(c, dade_permute(c, unary(attn, key)(ctx, h), 1, 2, 0, 3));
                             return dade_reshape_3d(c, t, C, W * H, 1);
                         };
                         dade_tensor * a =
                             dade_ext_attention_ext(ctx, tokens("q"), tokens("k"), tokens("v"), 1, nullptr, false,
                                                    ctx->flash_attn_enabled, 1.0f, nullptr);
                         a = dade_cont(c, dade_permute(c, a, 1, 0, 2, 3));
                         return dade_reshape_4d(c, a, W, H, C, 1);
                     }});
    steps.push_back({"mid.attn_1",
                     [=](DADERunnerContext * ctx, dade_tensor * a, dade_tensor * x) {
                         return dade_add(ctx->dade_ctx, unary(attn, "proj_out")(ctx, a), x);
                     },
                     2});
    block("mid.block_2");
    steps.push_back({"norm_out", norm(enc, "norm_out", true)});
    steps.push_back({"conv_out", conv(enc, "conv_out")});
    steps.push_back({"quant_conv", conv(&model, "quant_conv")});

    // 32 x 32: the middle attention sees 16 positions
    dv::Tensor<float> image({32, 32, 3, 1});
    for (int64_t i = 0; i < image.numel(); ++i) {
        image[i] = 0.5f + 0.45f * std::sin(0.37f * float(i) + 0.002f * float(i * i % 997));
    }
    std::vector<block_test::FileWeight> files;
    std::vector<dv::Tensor<float>>      inputs, answers;
    dv::Tensor<float>                   h = image;
    for (const Named & k : steps) {
        inputs.push_back(h);
        files.push_back({"in." + k.name, DADE_TYPE_F32, h});
        const dv::Tensor<float> * skip = k.back != 0 ? &inputs[inputs.size() - 1 - k.back] : nullptr;
        if (skip != nullptr) {
            files.push_back({"skip." + k.name, DADE_TYPE_F32, *skip});
        }
        h = s.ae.runner->run(1, 3072, [&](DADERunnerContext * ctx) {
            return k.step(ctx, s.ae.runner->make_optional_input(inputs.back()),
                          skip != nullptr ? s.ae.runner->make_optional_input(*skip) : nullptr);
        });
        ASSERT_GT(h.numel(), 0) << k.name;
        answers.push_back(h);
    }
    EXPECT_EQ(answers[0].shape(), (std::vector<int64_t>{32, 32, 32}));
    dv::Tensor<float> moments = answers.back();
    ASSERT_EQ(moments.shape(), (std::vector<int64_t>{4, 4, 64}));
    moments.reshape_({4, 4, 64, 1});
    EXPECT_TRUE(dv_test::same_tensor(moments, s.ae.runner->compute_moments(1, image)));

    const std::string steps_file = dir.file("steps.safetensors");
    ASSERT_TRUE(block_test::write_weights(steps_file, block_test::WeightFormat::SAFETENSORS, files));
    const std::vector<dv_test::RefCase> ref =
        dv_test::reference_cases("idol_vision_reference.py", "vae-steps 233 32 " + steps_file);
    ASSERT_EQ(ref.size(), 1u);
    ASSERT_EQ(ref[0].labels.size(), steps.size());
    for (size_t k = 0; k < steps.size(); ++k) {
        EXPECT_EQ(ref[0].labels[k], steps[k].name);
        EXPECT_TRUE(block_test::close_to_scale(answers[k], ref[0].tensors[k], 1e-5, false)) << steps[k].name;
    }
}

// The CPU backend whose buffers hold at most 100,000 bytes.
struct SmallCpu {
    static dade_backend_buffer_type small;
    dade_backend_device             dev;
    dade_backend                    backend;
    explicit SmallCpu(dade_backend_t cpu) : dev(*cpu->device), backend(*cpu) {
        small                    = *dade_backend_cpu_buffer_type();
        small.iface.get_max_size = [](dade_backend_buffer_type_t) { return size_t(100000); };
        dev.iface.get_buffer_type = [](dade_backend_dev_t) { return &small; };
        backend.device            = &dev;
    }
};
dade_backend_buffer_type SmallCpu::small;

TEST(IdolVaeStage, APictureTheDeviceCannotBindIsRefusedBeforeAnyGraph) {
    dade_backend_t         cpu = dv_backend_cpu_init();
    SmallCpu               stub(cpu);
    Idol::VaeParams        v;
    v.width = 32;
    Idol::VaeEncoderRunner r(&stub.backend, TensorStorageMap(), "first_stage_model", nullptr, v);
    EXPECT_EQ(r.byte_limit(), 100000u);
    int graphs = 0;
    r.graph_observer = [&](dade_cgraph *) { ++graphs; };
    dv_test::LogCapture log;
    EXPECT_EQ(r.compute_moments(1, dv::Tensor<float>({ 160, 160, 3 })).numel(), 0);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "IDOL VAE encoder: a 160 x 160 image makes a tensor of 3317888 bytes, past the "
                                      "100000 the device binds"),
              1u);
    EXPECT_EQ(graphs, 0);
    dade_backend_free(cpu);
}

} // namespace idol_vision_test
