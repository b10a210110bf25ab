// The IDOL stages below the frames: settling the parameters, the weight
// check, the adapters' refusals and the runner's, the rotation paths and the
// budgeted attention.
//
// Settling runs over GGUF files the shared builder writes (one key of each
// value type) and over source maps; every refusal is compared with its
// exact text. The rotation paths are checked against each other and
// against a plain loop; the chunked attention against the unchunked one;
// the reduced sine and cosine against known values. The stage numbers
// against numpy are halden_idol_stages.py's.
#include "dv_stage_idol.h"

#include "block_test_util.h"
#include "gguf_builder.h"

#include "model_loader.h"

#include "dade-backend-impl.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <limits>

// Named, not anonymous: the tests compile several sources as one unit.
namespace idol_stage_test {

using namespace zedudud::idol_stage;
using gguf_test_files::GgufBuilder;
using gguf_test_files::TensorSpec;

const std::string kPrefix = "model.diffusion_model";

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/idol-test-XXXXXX";
        path     = mkdtemp(t) ? t : "";
    }
    ~TempDir() { gguf_test_files::remove_dir(path); }
    std::string file(const std::string & name) const { return path + "/" + name; }
};

// The small model of these tests: W 48 as 4 heads, 16 object tokens.
Idol::Params tiny() {
    Idol::Params p;
    p.q_token_length = 16;
    p.in_channels    = 8;
    p.cam_channels   = 5;
    p.model_channels = 48;
    p.cond_channels  = 8;
    p.cond2_channels = 4;
    p.num_blocks     = 3;
    p.num_heads      = 4;
    return p;
}

// The parameter tensors of the stage, by full name, with extents.
std::map<std::string, std::vector<int64_t>> model_shapes(const Idol::Params & p, const Idol::StageSpec & s) {
    dade_init_params ip{ 64 * 1024 * 1024, nullptr, true };
    dade_context *   ctx = dade_init(ip);
    std::map<std::string, std::vector<int64_t>> out;
    {
        Idol::Model                          m(p, s);
        std::map<std::string, dade_tensor *> t;
        m.init(ctx, {}, kPrefix);
        m.get_param_tensors(t, kPrefix);
        for (const auto & [name, x] : t) {
            out[name] = { x->ne[0], x->ne[1], x->ne[2], x->ne[3] };
        }
    }
    dade_free(ctx);
    return out;
}

// A catalogue without data: the refiner and every joint part of p.
TensorStorageMap catalogue(const Idol::Params & p) {
    TensorStorageMap m;
    for (const Idol::StageSpec & s : { Idol::StageSpec{ true, 0, 0, false, false },
                                       Idol::StageSpec{ false, 0, p.num_blocks, true, true } }) {
        for (const auto & [name, ne] : model_shapes(p, s)) {
            m[name] = block_test::storage(name, DADE_TYPE_F32, ne);
        }
    }
    return m;
}

// The whole tiny model as a file, with seeded small values.
void write_model(const std::string & path, const Idol::Params & p) {
    GgufBuilder b;
    for (const auto & [name, t] : catalogue(p)) {
        std::vector<int64_t> ne(t.ne, t.ne + 4);
        b.add_tensor(TensorSpec{ name, DADE_TYPE_F32, ne, true, -1, {}, 0.3f, 0.0f });
    }
    ASSERT_TRUE(b.write(path));
}

zedudud::StageShape blocks(int32_t begin, int32_t end, int32_t total, std::vector<std::string> owns,
                           std::map<std::string, int64_t> dims = {}) {
    zedudud::StageShape s;
    s.ranges.push_back({ "blocks", begin, end, total });
    s.owns = std::move(owns);
    s.dims = std::move(dims);
    return s;
}

TEST(IdolParams, FileMetadataByValueType) {
    TempDir dir;
    struct Case {
        const char *                           name;
        std::function<void(GgufBuilder &)>     keys;
        std::string                            error;  // empty: read
        double                                 ratio;
    };
    const std::string k = "idol.denoiser.";
    const float       inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    const std::vector<Case> cases = {
        { "ratio u32", [&](GgufBuilder & b) { b.set_u32(k + "mlp_ratio", 4); }, "", 4.0 },
        { "ratio str", [&](GgufBuilder & b) { b.set_str(k + "mlp_ratio", "4"); },
          "the file's idol.denoiser.mlp_ratio is a str, not a number", 0 },
        { "heads f32", [&](GgufBuilder & b) { b.set_f32(k + "num_heads", 16.0f); },
          "the file's idol.denoiser.num_heads must be a positive integer", 0 },
        { "ratio 0", [&](GgufBuilder & b) { b.set_f32(k + "mlp_ratio", 0.0f); },
          "the file's idol.denoiser.mlp_ratio is 0.000000, not a positive ratio", 0 },
        { "ratio negative", [&](GgufBuilder & b) { b.set_f32(k + "mlp_ratio", -2.5f); },
          "the file's idol.denoiser.mlp_ratio is -2.500000, not a positive ratio", 0 },
        { "ratio infinite", [&](GgufBuilder & b) { b.set_f32(k + "mlp_ratio", inf); },
          "the file's idol.denoiser.mlp_ratio is inf, not a positive ratio", 0 },
        { "ratio NaN", [&](GgufBuilder & b) { b.set_f32(k + "mlp_ratio", nan); },
          "the file's idol.denoiser.mlp_ratio is nan, not a positive ratio", 0 },
        { "other keys ignored", [&](GgufBuilder & b) { b.set_str(k + "name", "x").set_str("general.name", "y"); },
          "", 0 },
    };
    for (const Case & c : cases) {
        GgufBuilder b;
        c.keys(b);
        const std::string path = dir.file("meta.gguf");
        ASSERT_TRUE(b.write(path));
        FileFacts   facts;
        std::string error;
        const bool  ok = read_file_facts(path, facts, error);
        EXPECT_EQ(ok, c.error.empty()) << c.name;
        std::string got = error;
        if (got.find("-nan") != std::string::npos) {
            got.replace(got.find("-nan"), 4, "nan");
        }
        EXPECT_EQ(got, c.error) << c.name;
        if (ok) {
            EXPECT_EQ(facts.mlp_ratio, c.ratio) << c.name;
        }
    }
}

TEST(IdolParams, FilesThatAreNotGgufStateNothingAndBrokenOnesAreRefused) {
    TempDir dir;
    {
        FILE * f = fopen(dir.file("stage.safetensors").c_str(), "wb");
        fputs("\x08\0\0\0\0\0\0\0{}      ", f);
        fclose(f);
    }
    FileFacts           facts;
    std::string         error;
    dv_test::LogCapture log;
    EXPECT_TRUE(read_file_facts(dir.file("stage.safetensors"), facts, error)) << error;
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "idol: '" + dir.file("stage.safetensors") +
                                          "' has no header this reader opens; its key/values are not read"),
              1u);
    EXPECT_TRUE(facts.dims.empty());
    GgufBuilder b;
    b.set_u32("idol.denoiser.num_heads", 4);
    ASSERT_TRUE(b.write(dir.file("cut.gguf")));
    ASSERT_TRUE(gguf_test_files::truncate_file(dir.file("cut.gguf"), 30));
    EXPECT_FALSE(read_file_facts(dir.file("cut.gguf"), facts, error));
    EXPECT_EQ(error.rfind("'" + dir.file("cut.gguf") + "' begins as a GGUF file but its header does not parse", 0), 0u)
        << error;
}

TEST(IdolParams, Settling) {
    struct Case {
        const char * name;
        Sources      s;
        bool         refiner;
        std::string  error;
        float        ratio = 0.0f;
    };
    // a joint stage's full set, stated by the frame
    const DimMap frame = { { "model_channels", 1024 }, { "num_heads", 16 }, { "num_refiner_blocks", 2 },
                           { "mlp_channels", 4096 },   { "q_token_length", 8192 }, { "in_channels", 16 },
                           { "cam_channels", 5 },      { "num_blocks", 24 } };
    auto with = [&](DimMap extra, DimMap held = {}, double ratio = 0.0) {
        Sources s;
        s.frame = frame;
        for (const auto & [k, v] : extra) {
            s.frame[k] = v;
        }
        s.held      = std::move(held);
        s.mlp_ratio = ratio;
        return s;
    };
    const std::vector<Case> cases = {
        { "mlp 4096 settles the ratio", with({}), false, "", 4.000244140625f },
        { "tensors and frame disagree", with({ { "model_channels", 1536 } }, { { "model_channels", 1024 } }), false,
          "model_channels disagrees between sources: its tensors say 1024, the frame says 1536" },
        { "file ratio against the held width",
          [&] {
              Sources s = with({}, { { "mlp_channels", 4096 } }, 3.5);
              s.frame.erase("mlp_channels");
              return s;
          }(),
          false, "mlp_channels disagrees between sources: its tensors say 4096, the file's idol.denoiser metadata says 3584" },
        { "1000 over 10 heads", with({ { "model_channels", 1000 }, { "num_heads", 10 }, { "mlp_channels", 4000 } }),
          false, "", 4.00025f },
        { "1020 over 12 heads", with({ { "model_channels", 1020 }, { "num_heads", 12 }, { "mlp_channels", 4080 } }),
          false, "the settled dimensions cannot be built: rotary pairs need an even head width of at least 6 (RePo "
                 "splits it in three)" },
        { "24 over 8 heads", with({ { "model_channels", 24 }, { "num_heads", 8 }, { "mlp_channels", 96 } }), false,
          "the settled dimensions cannot be built: rotary pairs need an even head width of at least 6 (RePo splits it "
          "in three)" },
        { "one refiner block", with({ { "num_refiner_blocks", 1 } }), false,
          "the settled dimensions cannot be built: the camera MLP has num_refiner_blocks linears, and needs at least "
          "two" },
        { "nothing states the refiner depth",
          [&] {
              Sources s = with({});
              s.frame.erase("num_refiner_blocks");
              return s;
          }(),
          false, "num_refiner_blocks is stated by nothing this stage holds; declare it in the frame's dims" },
        { "a dimension past 2^20", with({ { "q_token_length", (int64_t(1) << 20) + 1 } }), false,
          "the settled dimensions cannot be built: q_token_length is 1048577; a dimension is at most 1048576" },
        { "a ratio whose width passes 2^20",
          [&] {
              Sources s = with({}, {}, 1e30);
              s.frame.erase("mlp_channels");
              return s;
          }(),
          false, "the settled dimensions cannot be built: mlp_channels is 2097152; a dimension is at most 1048576" },
        { "head channels disagree",
          [&] {
              Sources s           = with({});
              s.num_head_channels = 32;
              return s;
          }(),
          false, "the file's num_head_channels is 32 but model_channels 1024 over 16 heads is 64: this runner has one "
                 "head width" },
        { "the refiner needs its condition widths", with({}), true,
          "cond_channels is stated by nothing this stage holds; declare it in the frame's dims" },
    };
    for (const Case & c : cases) {
        Idol::Params p, before;
        p.num_blocks = 99;
        before       = p;
        std::string error;
        EXPECT_EQ(resolve_params(c.s, c.refiner, p, error), c.error.empty()) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(p.mlp_ratio, c.ratio) << c.name;
        } else {
            EXPECT_EQ(p.num_blocks, before.num_blocks) << c.name << ": written on a refusal";
        }
    }
    Idol::Params p;
    EXPECT_EQ((Idol::StageSpec{ false, 20, 26, false, true }.invalid(p)), "joint blocks [20, 26) are outside 0..24");
}

TEST(IdolParams, FrameDimsAndHeldDims) {
    std::string error;
    DimMap      dims;
    EXPECT_FALSE(read_frame_dims(blocks(0, 3, 3, {}, { { "num_blocks", 3 } }), dims, error));
    EXPECT_EQ(error, "dims names 'num_blocks', which IDOL does not read (it reads q_token_length, in_channels, "
                     "cam_channels, model_channels, cond_channels, cond2_channels, num_heads, num_refiner_blocks and "
                     "mlp_channels)");
    EXPECT_FALSE(read_frame_dims(blocks(0, 3, 3, {}, { { "num_refiner_blocks", 0 } }), dims, error));
    EXPECT_EQ(error, "dims 'num_refiner_blocks' is 0; a dimension is a positive count");

    const DimMap held = held_dims(catalogue(tiny()), kPrefix);
    const DimMap want = { { "cam_channels", 5 },  { "cond2_channels", 4 }, { "cond_channels", 8 },
                          { "in_channels", 8 },   { "mlp_channels", 192 }, { "model_channels", 48 },
                          { "num_heads", 4 },     { "num_refiner_blocks", 2 }, { "q_token_length", 16 } };
    EXPECT_EQ(held, want);
    // an index of too many digits is bounded, and then refused by the rules
    TensorStorageMap big;
    const std::string name = kPrefix + ".noise_refiner.99999999999999999999999.norm1.weight";
    big[name]              = block_test::storage(name, DADE_TYPE_F32, { 48 });
    EXPECT_EQ(held_dims(big, kPrefix).at("num_refiner_blocks"), Idol::kMaxDim + 1);
}

TEST(IdolAdapters, PlanGeometryAndShapeRefusals) {
    struct Case {
        const char *        name;
        zedudud::StageShape shape;
        std::string         error;
    };
    zedudud::StageShape two = blocks(0, 3, 3, { "embedders", "final_layer" });
    two.ranges.push_back({ "other", 0, 1, 1 });
    const std::vector<Case> cases = {
        { "two lists", two, "an idol dit stage declares exactly one list, 'blocks'; an omitted list is the whole list, "
                            "and the front and the head are not lists" },
        { "empty range", blocks(2, 2, 3, {}), "an idol dit stage must hold at least one joint block" },
        { "misspelt group", blocks(0, 3, 3, { "embedders", "head" }),
          "an idol dit stage owns embedders (the front) and final_layer (the head); 'head' is neither" },
        { "front off block 0", blocks(4, 8, 24, { "embedders" }),
          "owns the front but holds blocks [4, 8); the front runs before block 0 and goes with it" },
        { "block 0 without the front", blocks(0, 8, 24, {}),
          "holds block 0 but not the front; the front goes with block 0 (declare embedders)" },
        { "head off the last block", blocks(4, 8, 24, { "final_layer" }),
          "owns final_layer but holds blocks [4, 8) of 24; the head goes with the last block" },
        { "last block without the head", blocks(8, 24, 24, {}),
          "holds the last block but not the head; the head goes with it (declare final_layer)" },
        { "a middle stage", blocks(8, 16, 24, {}), "" },
    };
    for (const Case & c : cases) {
        IdolDenoiser d;
        std::string  error;
        EXPECT_EQ(d.plan(c.shape, error), c.error.empty()) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }

    IdolDenoiser d;  // the published dimensions: 8192 object tokens
    std::string  error;
    ASSERT_TRUE(d.plan(blocks(0, 12, 24, { "embedders" }), error)) << error;
    zedudud::StagedGeometry g;
    g.latent_w = 64;
    g.latent_h = 64;
    g.n_txt    = 2;
    EXPECT_EQ(d.refuse_geometry(g), "idol's latent is 8192 object tokens; latentW x latentH is 64 x 64 = 4096");
    g.latent_h = 128;
    g.n_txt    = 1;
    EXPECT_EQ(d.refuse_geometry(g), "idol's nTxt is the condition tokens plus the camera token, so at least 2; got 1");
    g.n_txt = 2;
    EXPECT_EQ(d.refuse_geometry(g), "");
    EXPECT_EQ(d.hop_bytes(g), uint64_t(2 + 8192 + 7) * 1024 * 4);
    g.n_txt = std::numeric_limits<int64_t>::max() - 10;
    EXPECT_EQ(d.hop_bytes(g), zedudud::kNoFit) << "a wrapped size";
    g.n_txt    = 2;
    g.n_sound  = 1;
    EXPECT_EQ(d.refuse_geometry(g),
              "idol denoises one object latent: it has no frames, sound, keyframes or reference latents");
    EXPECT_TRUE(d.reads_context_constants());
    EXPECT_TRUE(d.owns("embedders"));
    EXPECT_FALSE(d.owns("final_layer"));
    EXPECT_EQ(d.shape_json(), ",\"ranges\":[{\"list\":\"blocks\",\"begin\":0,\"end\":12,\"total\":24}],\"owns\":["
                              "\"embedders\"]");
    EXPECT_EQ(owns_json({ { "embedders", true }, { "final_layer", true } }), "],\"owns\":[\"embedders\",\"final_layer\"]");
    EXPECT_EQ(owns_json({ { "embedders", false } }), "],\"owns\":[]");
    EXPECT_EQ(shape_text(1024, 4096, 1, 1), "[1024, 4096]");
    EXPECT_EQ(shape_text(1, 5, 1, 1), "[1, 5]");
    EXPECT_EQ(shape_text(1, 1, 1, 1), "[1]");
    EXPECT_EQ(shape_text(2, 1, 3, 1), "[2, 1, 3]");

    IdolDenoiser whole;
    ASSERT_TRUE(whole.plan(blocks(0, 24, 24, { "embedders", "final_layer" }), error));
    EXPECT_EQ(whole.unheld_prefixes(kPrefix),
              (zedudud::PrefixSet{ kPrefix + ".cond_embedder.", kPrefix + ".cond_embedder2.",
                                   kPrefix + ".context_refiner.", kPrefix + ".context_repo_layers." }));

    IdolConditioner tr;
    zedudud::StageShape r;
    r.ranges.push_back({ "refiner_blocks", 0, 1, 2 });
    r.owns = { "condition_embed" };
    EXPECT_FALSE(tr.plan(r, error));
    EXPECT_EQ(error, "the context refiner is one stage of all its blocks; refiner_blocks declares [0, 1) of 2");
    r.ranges[0].end = 2;
    r.owns.push_back("embedders");
    EXPECT_FALSE(tr.plan(r, error));
    EXPECT_EQ(error, "the idol tr stage owns condition_embed (the two embedders; it is the whole refiner), and nothing "
                     "else");
    r.owns = { "condition_embed" };
    ASSERT_TRUE(tr.plan(r, error)) << error;
    EXPECT_EQ(tr.shape_json(), ",\"ranges\":[{\"list\":\"refiner_blocks\",\"begin\":0,\"end\":2,\"total\":2}],"
                               "\"owns\":[\"condition_embed\"]");
    struct Hidden {
        const char *        name;
        std::vector<int64_t> shape;
        bool                head;
        std::string         error;
    };
    const std::vector<Hidden> hidden = {
        { "well formed", { 1408, 257 }, false, "" },
        { "dinov3 alone", { 1280, 257 }, false,
          "reads `hidden` as [1280 + 128 = 1408, n_cond]: each token's DINOv3 features, then its VAE features" },
        { "flat", { 1408 * 3 }, false,
          "reads `hidden` as [1280 + 128 = 1408, n_cond]: each token's DINOv3 features, then its VAE features" },
        { "no tokens", { 1408, 0 }, false, "refines the image's condition tokens and needs them as `hidden`" },
        { "with a contextHead", { 1408, 2 }, true,
          "takes the condition tokens as `hidden` alone; contextHead and reference images reach nothing" },
    };
    for (const Hidden & h : hidden) {
        zedudud::StagedConditionerInputs in;
        in.hidden = zedudud::HostTensor(h.shape);
        if (h.head) {
            in.context_head = zedudud::HostTensor(std::vector<int64_t>{ 4 });
        }
        EXPECT_EQ(tr.accepts(in, error), h.error.empty()) << h.name;
        EXPECT_EQ(h.error.empty() ? std::string() : error, h.error) << h.name;
    }
    zedudud::StagedConditionerInputs in;
    in.hidden        = zedudud::HostTensor(std::vector<int64_t>{ 1408, 2 });
    in.hidden[1500]  = std::nanf("");
    EXPECT_FALSE(tr.accepts(in, error));
    EXPECT_EQ(error, "`hidden` holds a value that is not finite (element 1500)");
}

TEST(IdolAdapters, WeightChecks) {
    Idol::Params p = tiny();
    p.num_blocks   = 24;
    TensorStorageMap m = catalogue(p);
    // a stage of blocks [6, 12) lists only them: no front, no head
    IdolDenoiser d;
    std::string  error;
    ASSERT_TRUE(d.plan(blocks(6, 12, 24, {}, { { "q_token_length", 16 }, { "in_channels", 8 }, { "cam_channels", 5 } }),
                       error))
        << error;
    ASSERT_TRUE(d.check_weights(m, kPrefix, error)) << error;
    uint64_t bytes = 0;
    for (const std::string & n : d.state.held_names) {
        const size_t at   = n.find("blocks.");
        const int    i    = at == std::string::npos ? -1 : std::stoi(n.substr(at + 7));
        const bool   ours = (n.rfind(kPrefix + ".blocks.", 0) == 0 || n.rfind(kPrefix + ".repo_layers.", 0) == 0) &&
                          i >= 6 && i < 12;
        const size_t r    = n.find("repo_layers.");
        const int    j    = r == std::string::npos ? i : std::stoi(n.substr(r + 12));
        EXPECT_TRUE(ours || (j >= 6 && j < 12 && n.rfind(kPrefix + ".repo_layers.", 0) == 0)) << n;
        bytes += m.find(n)->second.nbytes();
    }
    EXPECT_EQ(d.planned_bytes(m, kPrefix), bytes);
    EXPECT_EQ(d.state.held_names.size(), size_t(6 * 19));  // 19 tensors a layer
    EXPECT_EQ(d.state.spec.has_front || d.state.spec.has_head, false);
    // a different hidden width in block 3's MLP
    d = IdolDenoiser();
    ASSERT_TRUE(d.plan(blocks(0, 13, 13, { "embedders", "final_layer" }), error));
    const std::string w = kPrefix + ".blocks.3.mlp.mlp.0.weight";
    m[w]                = block_test::storage(w, DADE_TYPE_F32, { 48, 160 });
    EXPECT_FALSE(d.check_weights(m, kPrefix, error));
    EXPECT_EQ(error, "'" + w + "' is [48, 160] in the file and the model's is [48, 192] at these dimensions");
    EXPECT_FALSE(d.state.ready_);
    TensorStorageMap without;
    for (const auto & [name, t] : m) {
        if (name != w) {
            without[name] = t;
        }
    }
    EXPECT_FALSE(d.check_weights(without, kPrefix, error));
    EXPECT_EQ(error, "the stage holds '" + w + "' but the file has no such tensor");
}

// One stage of the tiny model over its file, on the CPU.
struct Stage : block_test::LoadedStage<IdolDenoiser> {
    Stage(const std::string & path, int32_t first, int32_t end, std::vector<std::string> owns) {
        std::string error;
        ModelLoader loader;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        EXPECT_TRUE(d.plan(blocks(first, end, 3, std::move(owns)), error)) << error;
        EXPECT_TRUE(d.check_weights(loader.tensor_storage_map, kPrefix, error)) << error;
        d.runner = std::make_shared<Idol::Runner>(cpu, loader.tensor_storage_map, kPrefix, manager, d.state.params,
                                                  d.state.spec);
        load(loader, kPrefix);
    }
};

zedudud::HostTensor wave(std::vector<int64_t> shape, float step) {
    zedudud::HostTensor t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = 0.5f * std::sin(step * float(i) + 0.2f);
    }
    return t;
}

TEST(IdolRunner, StepsRefusalsAndTheHopIntoADeviceTensor) {
    TempDir dir;
    write_model(dir.file("tiny.gguf"), tiny());
    Stage a(dir.file("tiny.gguf"), 0, 1, { "embedders" });
    Stage b(dir.file("tiny.gguf"), 1, 3, { "final_layer" });
    zedudud::StagedGeometry g;
    g.latent_w = 4;
    g.latent_h = 4;
    g.n_txt    = 3;
    zedudud::StagedDenoiserInputs in;
    in.x        = wave({ 8 * 17 }, 0.11f);  // flat: viewed at [8, 17]
    in.timestep = zedudud::HostTensor({ 1 }, { 0.5f });
    in.context_constants =
        std::make_shared<const std::vector<zedudud::HostTensor>>(std::vector<zedudud::HostTensor>{ wave({ 48, 2 }, 0.3f) });
    const zedudud::HostTensor hop = a.d.compute(1, g, in);
    ASSERT_EQ(hop.numel(), 48 * (2 + 16 + 8));
    EXPECT_EQ(a.d.runner->runner_ends, 1);
    ASSERT_EQ(a.d.compute(1, g, in).values(), hop.values()) << "the same step again";
    EXPECT_EQ(a.d.runner->runner_ends, 1) << "the same n keeps the compute state";
    EXPECT_EQ(std::string(a.d.attention_path()), "chunked");

    // the hop left in a device tensor is the one answered
    dade_init_params ip{ dade_tensor_overhead() * 4, nullptr, true };
    dade_context *   ctx = dade_init(ip);
    dade_tensor *    dst = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 48, 26);
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors(ctx, a.cpu);
    ASSERT_TRUE(a.d.compute_into(1, g, in, dst));
    std::vector<float> left(size_t(48 * 26));
    dade_backend_tensor_get(dst, left.data(), 0, left.size() * 4);
    EXPECT_EQ(left, hop.values());

    zedudud::StagedDenoiserInputs next;
    next.hop        = hop;
    next.timestep   = in.timestep;
    const zedudud::HostTensor v = b.d.compute(1, g, next);
    EXPECT_EQ(v.numel(), 8 * 17);
    next.hop        = zedudud::HostTensor();
    next.device_hop = dst;
    EXPECT_EQ(b.d.compute(1, g, next).values(), v.values()) << "the hop read on the device";
    EXPECT_FALSE(b.d.compute_into(1, g, next, dst));

    struct Refusal {
        const char * name;
        Stage *      s;
        std::function<void(zedudud::StagedDenoiserInputs &, zedudud::StagedGeometry &)> spoil;
        std::string  logged;
    };
    const std::vector<Refusal> refusals = {
        { "x one float short", &a, [&](auto & i, auto &) { i.x = wave({ 8 * 17 - 1 }, 0.1f); },
          "x must be [8, 17]: the latent rows and the camera row" },
        { "a NaN in x", &a, [&](auto & i, auto &) { i.x[5] = std::nanf(""); },
          "x holds a value that is not finite (element 5)" },
        { "an infinite timestep", &a,
          [&](auto & i, auto &) { i.timestep = zedudud::HostTensor({ 1 }, { std::numeric_limits<float>::infinity() }); },
          "the timestep is not a finite number" },
        { "device and host hop together", &b, [&](auto & i, auto &) { i.device_hop = dst; },
          "a stage takes its hop from the host or from the device, not both" },
        { "a hop one row short", &b, [&](auto & i, auto &) { i.hop = zedudud::HostTensor({ 48, 25 }); },
          "the hop must be [48, 26] for 2 condition tokens" },
        { "a device hop for another n", &b,
          [&](auto & i, auto & geo) {
              i.hop        = zedudud::HostTensor();
              i.device_hop = dst;
              geo.n_txt    = 4;
          },
          "the hop on the device does not hold [48, 27] for 3 condition tokens" },
    };
    for (const Refusal & r : refusals) {
        zedudud::StagedDenoiserInputs i = in;
        if (r.s == &b) {
            i     = zedudud::StagedDenoiserInputs();
            i.hop = hop;
        }
        zedudud::StagedGeometry geo = g;
        r.spoil(i, geo);
        dv_test::LogCapture log;
        EXPECT_EQ(r.s->d.compute(1, geo, i).numel(), 0) << r.name;
        EXPECT_EQ(log.count(DV_LOG_ERROR, "IDOL denoiser stage: " + r.logged), 1u) << r.name;
    }

    // the runner's own checks, below the adapter's views
    {
        dv_test::LogCapture log;
        EXPECT_EQ(a.d.runner->compute_dit(1, 2, 0.5f, zedudud::HostTensor({ 8, 17 }), wave({ 48, 2 }, 0.3f), hop,
                                          nullptr)
                      .numel(),
                  0);
        EXPECT_EQ(b.d.runner->compute_dit(1, 2, 0.5f, {}, {}, zedudud::HostTensor({ 48, 26, 1 }), nullptr).numel(), 0);
        EXPECT_EQ(log.count(DV_LOG_ERROR, "IDOL denoiser stage: the first stage embeds its own input and takes no hop"),
                  1u);
        EXPECT_EQ(log.count(DV_LOG_ERROR, "IDOL denoiser stage: the hop must be [48, 26] for 2 condition tokens"), 1u);
        EXPECT_EQ(b.d.runner->compute_condition(1, zedudud::HostTensor({ 8, 1 }), zedudud::HostTensor({ 4, 1 })).numel(),
                  0);
        EXPECT_EQ(log.count(DV_LOG_ERROR, "IDOL denoiser stage: this stage holds joint blocks, not the condition refiner"),
                  1u);
    }

    // another condition-token count ends the compute state first
    g.n_txt              = 4;
    in.context_constants = std::make_shared<const std::vector<zedudud::HostTensor>>(
        std::vector<zedudud::HostTensor>{ wave({ 48, 3 }, 0.3f) });
    EXPECT_EQ(a.d.compute(1, g, in).numel(), 48 * (3 + 16 + 8));
    EXPECT_EQ(a.d.runner->runner_ends, 2);
    dade_backend_buffer_free(buf);
    dade_free(ctx);

    // the published shape on a data-less stage
    TensorStorageMap none;
    Idol::Runner     r(a.cpu, none, "x", nullptr, Idol::Params(), Idol::StageSpec{ false, 0, 1, true, false });
    EXPECT_EQ(r.hop_shape(1), "[1024, 8201] for 1 condition tokens");
    EXPECT_EQ(r.read_position_table().numel(), 0);
}

// The CPU backend's answers, but a rotation node declined: the support
// query a graph is built against (it never computes).
struct DecliningCpu {
    dade_backend_device dev;
    dade_backend        backend;
    explicit DecliningCpu(dade_backend_t cpu) : dev(*cpu->device), backend(*cpu) {
        dev.iface.supports_op = [](dade_backend_dev_t, const dade_tensor * op) { return op->op != DADE_OP_ROPE_APPLY; };
        backend.device        = &dev;
    }
};

// x [Hd, 1, H * L, 1] rotated by the three paths and by a loop: the angle
// node, the table node, and the plain operators on a backend that declines
// both nodes (and on none).
TEST(IdolLayers, RotationPathsAgree) {
    const int64_t Hd = 12, rows = 10;
    const zedudud::HostTensor x      = wave({ Hd, 1, rows, 1 }, 0.37f);
    zedudud::HostTensor       angles = wave({ Hd / 2, rows }, 0.91f);
    for (int64_t i = 0; i < angles.numel(); ++i) {
        angles[i] *= 900.0f;  // learned angles may be large
    }
    dade_backend_t                     cpu = dv_backend_cpu_init();
    block_test::BlockRunner            runner(cpu);
    std::vector<std::vector<float>>    got;
    DecliningCpu declining(cpu);
    for (int path = 0; path < 4; ++path) {
        const auto out = runner.run([&](DADERunnerContext * ctx) {
            if (path >= 2) {
                ctx->backend = path == 2 ? &declining.backend : nullptr;
            }
            Idol::PairRotations r{ ctx, runner.make_optional_input(angles), path == 0 };
            dade_tensor *       y = r.rotate(runner.make_optional_input(x), true);
            if (path < 2) {
                EXPECT_EQ(y->op, DADE_OP_ROPE_APPLY) << path;
            } else {
                EXPECT_NE(y->op, DADE_OP_ROPE_APPLY);
            }
            return y;
        });
        ASSERT_TRUE(out.has_value());
        got.push_back(out->values());
    }
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t j = 0; j < Hd / 2; ++j) {
            const double t = angles.data()[r * (Hd / 2) + j];
            const double a = x.data()[r * Hd + 2 * j], b = x.data()[r * Hd + 2 * j + 1];
            const double want[2] = { a * std::cos(t) - b * std::sin(t), a * std::sin(t) + b * std::cos(t) };
            for (int e = 0; e < 2; ++e) {
                for (int path = 0; path < 4; ++path) {
                    EXPECT_NEAR(got[size_t(path)][size_t(r * Hd + 2 * j + e)], want[e], 2e-6) << path;
                }
                EXPECT_EQ(got[2][size_t(r * Hd + 2 * j + e)], got[3][size_t(r * Hd + 2 * j + e)]);
                EXPECT_NEAR(got[0][size_t(r * Hd + 2 * j + e)], got[2][size_t(r * Hd + 2 * j + e)], 1e-6);
                EXPECT_NEAR(got[1][size_t(r * Hd + 2 * j + e)], got[2][size_t(r * Hd + 2 * j + e)], 1e-6);
            }
        }
    }

    // sin and cos of 1000 - 159 x 2 pi; an angle already reduced stays
    const zedudud::HostTensor big({ 2 }, { 1000.0f, 0.5f });
    const auto                sc = runner.run([&](DADERunnerContext * ctx) {
        const auto [s, c] = Idol::sin_cos_reduced(ctx, runner.make_optional_input(big));
        return dade_concat(ctx->dade_ctx, s, c, 0);
    });
    ASSERT_TRUE(sc.has_value());
    const double r = 1000.0 - 159.0 * 2.0 * M_PI;
    EXPECT_NEAR(sc->data()[0], std::sin(r), 1e-6);
    EXPECT_NEAR(r, 0.97354, 1e-5) << "the reduced angle";
    EXPECT_NEAR(sc->data()[2], std::cos(r), 1e-6);
    EXPECT_EQ(sc->data()[1], std::sin(0.5f));
    EXPECT_EQ(sc->data()[3], std::cos(0.5f));
    dade_backend_free(cpu);
}

TEST(IdolLayers, ChunkedAttentionEqualsUnchunkedAndRePoSections) {
    const int64_t Hd = 8, L = 24, H = 3;
    const zedudud::HostTensor q = wave({ Hd, L, H }, 0.13f), k = wave({ Hd, L, H }, 0.29f), v = wave({ Hd, L, H }, 0.41f);
    dade_backend_t                  cpu = dv_backend_cpu_init();
    block_test::BlockRunner         runner(cpu);
    std::vector<std::vector<float>> got;
    for (uint64_t limit : { uint64_t(0), uint64_t(L * L * H * 4 / 4) }) {
        Varozi3::AttentionBudget budget;
        budget.chunk_bytes = limit;
        const auto out     = runner.run([&](DADERunnerContext * ctx) {
            return Idol::attend(ctx, runner.make_optional_input(q), runner.make_optional_input(k),
                                    runner.make_optional_input(v), budget);
        });
        ASSERT_TRUE(out.has_value());
        got.push_back(out->values());
        if (limit != 0) {
            int softmaxes = 0;
            for (int i = 0; i < dade_graph_n_nodes(runner.last_graph); ++i) {
                softmaxes += dade_graph_node(runner.last_graph, i)->op == DADE_OP_SOFT_MAX;
            }
            EXPECT_EQ(softmaxes, 4) << "four chunks of query rows";
        }
    }
    for (size_t i = 0; i < got[0].size(); ++i) {
        EXPECT_NEAR(got[0][i], got[1][i], 1e-6);
    }
    // flash attention: F16 keys and values, F32 accumulation, the soft-max
    // precision in its own slot
    dade_tensor * node = nullptr;
    const auto    fl   = runner.run([&](DADERunnerContext * ctx) {
        ctx->flash_attn_enabled = true;
        dade_tensor * o = Idol::attend(ctx, runner.make_optional_input(q), runner.make_optional_input(k),
                                       runner.make_optional_input(v), Varozi3::AttentionBudget());
        node            = o->src[0];
        return o;
    });
    ASSERT_TRUE(fl.has_value());
    ASSERT_EQ(node->op, DADE_OP_FLASH_ATTN_EXT);
    EXPECT_EQ(dade_flash_attn_ext_get_prec(node), DADE_PREC_F32);
    EXPECT_EQ(dade_get_op_params_i32(node, DADE_FLASH_ATTN_SLOT_SOFTMAX_PREC), 20);
    for (size_t i = 0; i < got[0].size(); ++i) {
        EXPECT_NEAR(fl->data()[i], got[0][i], 2e-3);
    }
    dade_backend_free(cpu);
    EXPECT_EQ(Idol::RePo::sections(6), (std::array<int64_t, 3>{ 1, 1, 1 }));
    EXPECT_EQ(Idol::RePo::sections(64), (std::array<int64_t, 3>{ 10, 10, 12 }));
}

} // namespace idol_stage_test
