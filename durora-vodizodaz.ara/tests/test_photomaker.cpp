// PhotoMaker: the identity encoder's parameter lists of both versions at
// full size, the reduced encoder of both versions against
// tests/reference/photomaker_reference.py (numpy) with the class columns at
// the start, in the middle and at the end (no zero fills built at the
// ends), every other column bit-identical; then the extension over the
// reduced SDXL CLIP conditioner: "a photo of a man img" with two images
// (the repeated class word at positions 5 and 6, the trigger removed, the
// fused columns numpy's, the merge step of style strength 20 over 30
// steps), and its refusals: the trigger first, a trigger of two rows, two
// triggers, a version-2 file of another image count or element type, a
// conditioner of another width, a picture of four channels, bad
// identity-embedding files, and the version chosen from the path.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"

#include "conditioning/conditioner_clip.h"
#include "core/image_convert.h"
#include "core/shape_ops.h"
#include "extensions/photomaker_extension.h"
#include "model_loader.h"
#include "pipeline/image_api.h"
#include "pipeline/model_builders.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace test_photomaker {

using dv_fixture::Fill;
using dv_fixture::FixtureTensor;

// The reduced encoder: a 32-wide tower of two layers, projections of 64 and
// 96 (E = 160, the reduced SDXL conditioner's width), a face embedding of
// 16, perceiver heads of 32.
PhotoMakerConfig reduced() {
    // embed_width() of this config is projection_dim + projection2, so changing either one changes
    // the width of each fused column and has to be matched by the conditioner the encoder is used
    // with.
    PhotoMakerConfig c;
    c.vision.version           = CLIP_H;
    c.vision.hidden_size       = 32;
    c.vision.intermediate_size = 48;
    // Two heads over a width of 32 give 16 values per head; the hidden size has to stay a multiple
    // of the head count.
    c.vision.n_head            = 2;
    c.vision.num_hidden_layers = 2;
    c.vision.projection_dim    = 64;
    c.vision.use_gelu          = 1;
    c.projection2              = 96;
    c.id_width                 = 16;
    // The perceiver works at the embedding width, so 160 / 32 gives 5 heads. Another projection2
    // has to keep the sum divisible by this width if version 2 is to run.
    c.head_width               = 32;
    return c;
}

// Lists the tensors of a weight file for one version, with the names and shapes the encoder
// registers under "pmid". The list has to follow the encoder's own parameter list: a renamed or
// resized parameter there needs the same change here, or the weights no longer match when loaded.
std::vector<FixtureTensor> encoder_tensors(const PhotoMakerConfig & c, PMVersion v) {
    dv_fixture::CLIPFixture f = dv_fixture::clip_fixture("clip_h");
    f.hidden_size             = c.vision.hidden_size;
    f.intermediate_size       = c.vision.intermediate_size;
    f.num_heads               = c.vision.n_head;
    f.num_layers              = c.vision.num_hidden_layers;
    std::vector<FixtureTensor> out;
    for (FixtureTensor t : dv_fixture::clip_vision_tensors(f, c.vision.projection_dim)) {
        // The tower's names come with the text encoder's prefix, which is cut off by length and
        // not compared. The first projection is not added further down, so it has to come from
        // this list, which is why projection_dim is passed along.
        t.name = "pmid." + t.name.substr(std::strlen("cond_stage_model.transformer."));
        out.push_back(std::move(t));
    }
    // Shapes are given with the input width first, the order of the ne array, so a weight from 320
    // to 160 is { 320, 160 } and its bias { 160 }.
    const auto linear = [&](const std::string & n, int64_t in, int64_t o, bool bias) {
        out.push_back({ "pmid." + n + ".weight", { in, o }, Fill::Weight });
        if (bias) {
            out.push_back({ "pmid." + n + ".bias", { o }, Fill::Bias });
        }
    };
    const auto norm = [&](const std::string & n, int64_t w) {
        out.push_back({ "pmid." + n + ".weight", { w }, Fill::NormOne });
        out.push_back({ "pmid." + n + ".bias", { w }, Fill::Bias });
    };
    const int64_t E = c.embed_width();
    linear("visual_projection_2", c.vision.hidden_size, c.projection2, false);
    for (const char * m : { "mlp1", "mlp2" }) {
        // mlp1 reads rows of twice the embedding width and mlp2 rows of one: 320 and 160 at the
        // reduced sizes. Both give 160, and each layernorm is as wide as the input of its block,
        // not its output.
        const int64_t in = std::string(m) == "mlp1" ? 2 * E : E;
        linear(std::string("fuse_module.") + m + ".fc1", in, E, true);
        linear(std::string("fuse_module.") + m + ".fc2", E, E, true);
        norm(std::string("fuse_module.") + m + ".layernorm", in);
    }
    norm("fuse_module.layer_norm", E);
    // Version 1 ends here; the tensors below exist in a version 2 file alone.
    if (v == PM_VERSION_2) {
        const std::string q = "qformer_perceiver.";
        linear(q + "token_proj.fc1", c.id_width, c.id_width * 4, true);
        // One output row holds all identity tokens of an image side by side, E * id_tokens values,
        // while token_norm is only E wide and so applies to one token at a time. At full size this
        // is 2048 * 2 = 4096.
        linear(q + "token_proj.fc2", c.id_width * 4, E * c.id_tokens, true);
        norm(q + "token_norm", E);
        const std::string r = q + "perceiver_resampler.";
        linear(r + "proj_in", c.vision.hidden_size, E, true);
        linear(r + "proj_out", E, E, true);
        norm(r + "norm_out", E);
        for (int i = 0; i < c.perceiver_depth; ++i) {
            const std::string l = r + "layers." + std::to_string(i) + ".";
            norm(l + "0.norm1", E);
            norm(l + "0.norm2", E);
            linear(l + "0.to_q", E, E, false);
            // One matrix yields keys and values together, hence the double output width. None of
            // the projections inside a perceiver layer has a bias, unlike proj_in and proj_out
            // above.
            linear(l + "0.to_kv", E, 2 * E, false);
            linear(l + "0.to_out", E, E, false);
            norm(l + "1.0", E);
            linear(l + "1.1.fc1", E, 4 * E, false);
            linear(l + "1.1.fc2", 4 * E, E, false);
        }
    }
    return out;
}

// A reduced encoder of one version with its weights loaded.
struct Encoder {
    // The raw backend and the weights buffer are owned by this struct and released by hand in the
    // destructor; the other members clean up after themselves.
    dade_backend_t                                      cpu = dv_backend_cpu_init();
    block_test::TempDir                                 dir;
    std::string                                         path;
    PhotoMakerConfig                                    config = reduced();
    PMVersion                                           version;
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    ModelLoader                                         loader;
    std::shared_ptr<PhotoMakerIDEncoder>                runner;
    dade_backend_buffer_t                               weights = nullptr;

    // The two widths can be changed for the refusal cases: an id_width of 512 fits the identity
    // files written there, and a projection2 of 32 narrows the embedding to 64 + 32 = 96.
    explicit Encoder(PMVersion v, int64_t id_width = 16, int64_t projection2 = 96) : version(v) {
        // The widths must be set before the file is written and the runner is built, since both
        // take their shapes from config.
        config.id_width    = id_width;
        config.projection2 = projection2;
        path = dir.path + "/pmid.safetensors";
        std::string error;
        // The ASSERT macros return from the function and cannot be used in a constructor, so a
        // failure here is recorded and construction goes on.
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, encoder_tensors(config, v), 61, &error)) << error;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        runner = std::make_shared<PhotoMakerIDEncoder>(cpu, loader.tensor_storage_map, "pmid", VERSION_SDXL, v,
                                                       manager, config);
        std::map<std::string, dade_tensor *> tensors;
        runner->get_param_tensors(tensors, "pmid");
        // The returned buffer holds the weights the runner computes with, and this struct has to
        // free it.
        weights = block_test::load_weights(*runner, tensors, loader, cpu, *manager);
    }
    ~Encoder() {
        // The order matters: the runner goes before the buffer its parameters live in, and the
        // buffer before its backend. reset() drops just this reference, so an extension that
        // shares the runner has to be destroyed before the Encoder, as it is when declared after
        // it.
        runner.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }
    // A copy would hold the same raw buffer and backend, and both destructors would free them.
    Encoder(const Encoder &)             = delete;
    Encoder & operator=(const Encoder &) = delete;

    // numpy's output for these inputs (written as raw float32 files).
    dv::Tensor<float> numpy(const dv::Tensor<float> & pixels, const dv::Tensor<float> & prompt,
                            const dv::Tensor<float> & ids, const std::vector<int> & positions) {
        // The files carry neither header nor shape. What the script cannot know from the data, the
        // image count and the number of prompt positions, goes on its command line below.
        const auto raw = [&](const std::string & name, const dv::Tensor<float> & t) {
            std::ofstream out(dir.path + "/" + name, std::ios::binary);
            out.write(reinterpret_cast<const char *>(t.data()), std::streamsize(t.numel() * 4));
        };
        raw("pixels", pixels);
        raw("prompt", prompt);
        // Version 1 has no face embeddings, so no "id" file is written for it. Repeated calls
        // overwrite the files of the call before.
        if (!ids.empty()) {
            raw("id", ids);
        }
        std::string pos;
        // Joins the fused columns with commas: { 5, 6 } becomes "5,6".
        for (int p : positions) {
            pos += (pos.empty() ? "" : ",") + std::to_string(p);
        }
        // Images are stacked along the fourth dimension; a tensor with only three is one image.
        const int64_t n    = pixels.dim() > 3 ? pixels.shape()[3] : 1;
        // The script takes these by position, so their order here and its argument parsing have to
        // change together.
        const auto    args = "'" + path + "' " + (version == PM_VERSION_2 ? "2" : "1") + " " +
                          std::to_string(config.vision.n_head) + " " +
                          std::to_string(config.vision.num_hidden_layers) + " " + std::to_string(config.head_width) +
                          " " + std::to_string(config.perceiver_depth) + " '" + dir.path + "' " + std::to_string(n) +
                          " " + std::to_string(prompt.shape()[1]) + " " + pos;
        const auto cases = dv_test::reference_cases("photomaker_reference.py", args);
        EXPECT_EQ(cases.size(), 1u);
        // An empty result still lets the caller go on: expect_columns then stops at its element
        // count check and does not read past the end.
        return cases.empty() ? dv::Tensor<float>() : cases[0].tensor("out");
    }
};

// Repeatable values in [-scale, scale) from a linear congruential step that wraps at 2^32. Equal
// arguments give equal tensors, so a test can build its input again and does not need to keep it.
dv::Tensor<float> seeded(std::vector<int64_t> shape, float scale, uint32_t seed) {
    dv::Tensor<float> t(std::move(shape));
    uint32_t          s = seed;
    for (int64_t i = 0; i < t.numel(); ++i) {
        s          = s * 1664525u + 1013904223u;
        // The low 8 bits are dropped because the remaining 24 fit a float exactly. A shifted value
        // of 0 gives -scale, 2^23 gives 0, and the largest, 2^24 - 1, stays just below scale.
        t.data()[i] = scale * (float(s >> 8) / float(1u << 24) * 2.0f - 1.0f);
    }
    return t;
}

// Columns outside `cols` bit-identical; those within numpy's to tol of the
// output's scale. The library's GELU reads half-precision inputs, so a value
// near a rounding edge takes the neighbouring half: version 1 stays below
// 1e-5 of the scale, version 2's eight GELU layers reach 1.1e-4.
void expect_columns(const dv::Tensor<float> & got, const dv::Tensor<float> & prompt, const dv::Tensor<float> & want,
                    const std::set<int> & cols, double tol) {
    // The loops index all three tensors by the prompt's size, so the counts have to agree first. A
    // failed ASSERT leaves this helper only; the calling test runs on.
    ASSERT_EQ(got.numel(), prompt.numel());
    ASSERT_EQ(want.numel(), prompt.numel());
    // A column is one prompt position and its H values lie together, so row h of column l is at l
    // * H + h. For { 160, 12, 1 } this gives H = 160 and L = 1920 / 160 = 12.
    const int64_t H = prompt.shape()[0], L = prompt.numel() / H;
    double        scale = 0, worst = 0;
    for (int64_t i = 0; i < want.numel(); ++i) {
        // The tolerance is relative to the largest magnitude of the whole expected output, so
        // values near zero are not held to a tiny error of their own.
        scale = std::max(scale, double(std::fabs(want.data()[i])));
    }
    for (int64_t l = 0; l < L; ++l) {
        for (int64_t h = 0; h < H; ++h) {
            const float g = got.data()[l * H + h];
            if (cols.count(int(l)) == 0) {
                // Comparing the bytes is stricter than ==, which would accept -0.0 for 0.0. An
                // untouched column has to be passed through, not recomputed.
                ASSERT_EQ(std::memcmp(&g, prompt.data() + l * H + h, 4), 0) << "column " << l << " row " << h;
            } else {
                worst = std::max(worst, std::fabs(double(g) - double(want.data()[l * H + h])));
                // An encoder that ignored the mask would return the prompt here, so each value of
                // a fused column has to differ from its embedding.
                ASSERT_NE(g, prompt.data()[l * H + h]) << "column " << l << " kept its embedding";
            }
        }
    }
    EXPECT_LT(worst, tol * scale) << "worst " << worst << " of scale " << scale;
}

// The parameter names of the trees at full size (catalogues without data):
// version 1 without the perceiver, version 2 with it and visual_projection_2.
TEST(PhotoMakerEncoder, ParameterListsOfBothVersions) {
    dade_backend_t cpu = dv_backend_cpu_init();
    std::map<PMVersion, std::map<std::string, std::vector<int64_t>>> seen;
    for (PMVersion v : { PM_VERSION_1, PM_VERSION_2 }) {
        // Without a config the encoder takes its full sizes, and the empty storage map with no
        // manager is enough because only names and shapes are read.
        PhotoMakerIDEncoder                  enc(cpu, TensorStorageMap(), "pmid", VERSION_SDXL, v, nullptr);
        std::map<std::string, dade_tensor *> params;
        enc.get_param_tensors(params, "pmid");
        for (const auto & [name, t] : params) {
            // The vision tower's many tensors are left out of the exact comparison; one name from
            // layer index 23 stands for its depth below.
            if (name.rfind("pmid.vision_model.", 0) != 0) {
                // dade_n_dims leaves out the trailing extents of 1 in ne, so a bias compares as {
                // 2048 } and not as four numbers.
                seen[v][name] = std::vector<int64_t>(t->ne, t->ne + dade_n_dims(t));
            }
        }
        EXPECT_EQ(params.count("pmid.vision_model.encoder.layers.23.mlp.fc2.weight"), 1u);
    }
    // The widths follow from the two projections: 768 + 1280 = 2048 is the embedding width, and
    // the 4096 that mlp1 reads is twice that.
    std::map<std::string, std::vector<int64_t>> v1 = {
        { "pmid.visual_projection.weight", { 1024, 768 } },
        { "pmid.visual_projection_2.weight", { 1024, 1280 } },
        { "pmid.fuse_module.mlp1.fc1.weight", { 4096, 2048 } },  { "pmid.fuse_module.mlp1.fc1.bias", { 2048 } },
        { "pmid.fuse_module.mlp1.fc2.weight", { 2048, 2048 } },  { "pmid.fuse_module.mlp1.fc2.bias", { 2048 } },
        { "pmid.fuse_module.mlp1.layernorm.weight", { 4096 } },  { "pmid.fuse_module.mlp1.layernorm.bias", { 4096 } },
        { "pmid.fuse_module.mlp2.fc1.weight", { 2048, 2048 } },  { "pmid.fuse_module.mlp2.fc1.bias", { 2048 } },
        { "pmid.fuse_module.mlp2.fc2.weight", { 2048, 2048 } },  { "pmid.fuse_module.mlp2.fc2.bias", { 2048 } },
        { "pmid.fuse_module.mlp2.layernorm.weight", { 2048 } },  { "pmid.fuse_module.mlp2.layernorm.bias", { 2048 } },
        { "pmid.fuse_module.layer_norm.weight", { 2048 } },      { "pmid.fuse_module.layer_norm.bias", { 2048 } },
    };
    // Comparing whole maps makes an extra parameter fail just as a missing or reshaped one does.
    EXPECT_EQ(seen[PM_VERSION_1], v1);
    std::map<std::string, std::vector<int64_t>> v2 = v1;
    const std::string q = "pmid.qformer_perceiver.";
    const std::string r = q + "perceiver_resampler.";
    // The face embedding is 512 wide and widened to 4 * 512 = 2048, then to 4096, which is two
    // tokens of 2048.
    for (auto [n, s] : std::map<std::string, std::vector<int64_t>>{
             { q + "token_proj.fc1.weight", { 512, 2048 } }, { q + "token_proj.fc1.bias", { 2048 } },
             { q + "token_proj.fc2.weight", { 2048, 4096 } }, { q + "token_proj.fc2.bias", { 4096 } },
             { q + "token_norm.weight", { 2048 } }, { q + "token_norm.bias", { 2048 } },
             { r + "proj_in.weight", { 1024, 2048 } }, { r + "proj_in.bias", { 2048 } },
             { r + "proj_out.weight", { 2048, 2048 } }, { r + "proj_out.bias", { 2048 } },
             { r + "norm_out.weight", { 2048 } }, { r + "norm_out.bias", { 2048 } } }) {
        v2[n] = s;
    }
    for (int i = 0; i < 4; ++i) {
        const std::string l = r + "layers." + std::to_string(i) + ".";
        for (const char * nm : { "0.norm1", "0.norm2", "1.0" }) {
            v2[l + nm + ".weight"] = { 2048 };
            v2[l + nm + ".bias"]   = { 2048 };
        }
        // These five weights are listed without a bias; since the maps are compared as a whole, a
        // bias added to any of them fails the test.
        v2[l + "0.to_q.weight"]   = { 2048, 2048 };
        v2[l + "0.to_kv.weight"]  = { 2048, 4096 };
        v2[l + "0.to_out.weight"] = { 2048, 2048 };
        v2[l + "1.1.fc1.weight"]  = { 2048, 8192 };
        v2[l + "1.1.fc2.weight"]  = { 8192, 2048 };
    }
    EXPECT_EQ(seen[PM_VERSION_2], v2);
    // Both encoders lived inside the loop body, so nothing refers to the backend any more.
    dade_backend_free(cpu);
}

// Both versions against numpy, the class columns placed so that the left,
// the right or both zero fills exist.
TEST(PhotoMakerEncoder, ReducedEncoderEqualsNumpy) {
    for (PMVersion v : { PM_VERSION_1, PM_VERSION_2 }) {
        // One encoder serves all three placements, so each run also shows that nothing is left
        // over from the one before, such as a zero fill that the new mask does not need.
        Encoder enc(v);
        // Version 1 fuses one column per image and version 2 two, so two images take 2 or 4
        // columns.
        const int K = v == PM_VERSION_2 ? 4 : 2;  // two images
        // The class columns start at 0, at 5, or so that they end at column 12: 10 for version 1
        // and 8 for version 2.
        for (int first : { 0, 5, 12 - K }) {
            SCOPED_TRACE(std::string(v == PM_VERSION_2 ? "v2" : "v1") + ", first " + std::to_string(first));
            const dv::Tensor<float> pixels = seeded({ 224, 224, 3, 2 }, 1.5f, 7);
            const dv::Tensor<float> prompt = seeded({ 160, 12, 1 }, 1.0f, 11);
            const dv::Tensor<float> ids    = v == PM_VERSION_2 ? seeded({ 16, 2 }, 1.0f, 13) : dv::Tensor<float>();
            std::vector<bool>       mask(12, false);
            std::vector<int>        positions;
            for (int i = first; i < first + K; ++i) {
                mask[size_t(i)] = true;
                positions.push_back(i);
            }
            const dv::Tensor<float> got = enc.runner->compute(2, pixels, prompt, ids, mask);
            ASSERT_EQ(got.shape(), prompt.shape());
            // A fill exists only where there are columns to cover. With first = 5 and K = 2 there
            // are 5 columns on the left and 5 on the right; with first = 0 the left fill has to be
            // empty.
            EXPECT_EQ(enc.runner->left_zeros.empty(), first == 0);
            EXPECT_EQ(enc.runner->right_zeros.empty(), first + K == 12);
            expect_columns(got, prompt, enc.numpy(pixels, prompt, ids, positions),
                           std::set<int>(positions.begin(), positions.end()), v == PM_VERSION_2 ? 1e-3 : 1e-4);
        }
        // masks the encoder cannot serve are refused, not run
        dv_test::LogCapture log;
        // Columns 2 and 4 leave a gap at 3. For version 2 the two columns are the right number for
        // the single image passed, so there it is the gap alone that is refused.
        std::vector<bool>   split(12, false);
        split[2] = split[4] = true;
        const dv::Tensor<float> ids = v == PM_VERSION_2 ? seeded({ 16, 2 }, 1.0f, 13) : dv::Tensor<float>();
        EXPECT_TRUE(enc.runner->compute(2, seeded({ 224, 224, 3, 1 }, 1.0f, 3), seeded({ 160, 12, 1 }, 1.0f, 5),
                                        v == PM_VERSION_2 ? seeded({ 16, 1 }, 1.0f, 13) : dv::Tensor<float>(), split)
                        .empty());
        // A mask without any column leaves nowhere to put the identity.
        EXPECT_TRUE(enc.runner->compute(2, seeded({ 224, 224, 3, 2 }, 1.0f, 3), seeded({ 160, 12, 1 }, 1.0f, 5), ids,
                                        std::vector<bool>(12, false))
                        .empty());
        // One line for each of the two refusals, and none from elsewhere.
        EXPECT_EQ(log.lines.size(), 2u);
    }
}


// The two text models share one weight file; these prefixes keep their otherwise alike tensor
// names apart.
const std::string P1 = FrozenCLIPEmbedderWithCustomWords::kPrefix1;
const std::string P2 = FrozenCLIPEmbedderWithCustomWords::kPrefix2;

// Starts from the full-size config of the model and replaces the sizes the fixture reduces, so
// settings that are not sizes stay as in the real model. Any version other than "clip_l" is taken
// as CLIP_G.
CLIPConfig config_of(const dv_fixture::CLIPFixture & f) {
    CLIPConfig c        = CLIPConfig::of(f.version == "clip_l" ? CLIP_L : CLIP_G);
    c.hidden_size       = f.hidden_size;
    c.intermediate_size = f.intermediate_size;
    c.n_head            = f.num_heads;
    c.num_hidden_layers = f.num_layers;
    // A fixture without a projection has 0 here, and the default is kept.
    if (f.projection_dim > 0) {
        c.projection_dim = f.projection_dim;
    }
    return c;
}

// The reduced SDXL conditioner (CLIP-L 64 wide beside CLIP-G 96 wide: prompt
// embeddings of 160), its weights loaded.
struct SDXLConditioner {
    dade_backend_t                                      cpu = dv_backend_cpu_init();
    block_test::TempDir                                 dir;
    ModelLoader                                         loader;
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    std::shared_ptr<FrozenCLIPEmbedderWithCustomWords>  cond;
    std::vector<dade_backend_buffer_t>                  bufs;

    // The map goes from an embedding's name to its file; the refusal test uses it to make "img" a
    // word of two tokens.
    explicit SDXLConditioner(std::map<std::string, std::string> embeddings = {}) {
        const dv_fixture::CLIPFixture l = dv_fixture::clip_fixture("clip_l"), g = dv_fixture::clip_fixture("clip_g");
        std::vector<FixtureTensor> tensors = dv_fixture::clip_text_tensors(l, P1);
        for (auto & t : dv_fixture::clip_text_tensors(g, P2)) {
            tensors.push_back(std::move(t));
        }
        const std::string path = dir.path + "/clip.safetensors";
        std::string       error;
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, tensors, 91, &error)) << error;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        // Without these sizes the conditioner would be built at full size and not match the
        // reduced tensors in the file.
        CLIPConditionerSizes sizes;
        sizes.text_model  = config_of(l);
        sizes.text_model2 = config_of(g);
        cond = std::make_shared<FrozenCLIPEmbedderWithCustomWords>(cpu, loader.tensor_storage_map, embeddings,
                                                                  VERSION_SDXL, manager, TokenizerConfig(nullptr), sizes);
        std::map<std::string, dade_tensor *> params;
        cond->get_param_tensors(params);
        // Each text model has its own parameter context and so its own buffer. They have to be
        // allocated before load_tensors, which writes into that memory.
        for (CLIPTextModelRunner * m : { cond->text_model.get(), cond->text_model2.get() }) {
            manager->register_context(m->params_ctx);
            bufs.push_back(dade_backend_alloc_ctx_tensors(m->params_ctx, cpu));
        }
        EXPECT_TRUE(loader.load_tensors(params, {}, false));
    }
    ~SDXLConditioner() {
        // The same order as for the encoder: first the models, then the buffers under their
        // parameters, then the backend.
        cond.reset();
        for (auto * b : bufs) {
            dade_backend_buffer_free(b);
        }
        dade_backend_free(cpu);
    }
    SDXLConditioner(const SDXLConditioner &)             = delete;
    SDXLConditioner & operator=(const SDXLConditioner &) = delete;

    // The plain conditioning of a prompt's padded ids (all weights 1).
    dv::Tensor<float> embedding_of(const std::string & text, std::vector<int32_t> * ids_out = nullptr) {
        // The ids are padded to 77 positions, so the result has the shape the extension's
        // condition is compared with, { 160, 77, 1 }.
        auto ids = cond->tokenize(text, 77, 77, true).first;
        if (ids_out != nullptr) {
            *ids_out = ids;
        }
        return cond->get_learned_condition_common(2, ids, std::vector<float>(ids.size(), 1.0f), -1, 64, 64, false)
            .c_crossattn;
    }
};

// Seeded 3-channel pictures and their encoder pixels.
struct Images {
    // The entries of images point into these vectors, so an Images object has to outlive each
    // request made from it, and the pointers of a copy would still lead to the original's bytes.
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<dv_image_t>           images;
    explicit Images(int n, uint32_t channels = 3) {
        for (int i = 0; i < n; ++i) {
            std::vector<uint8_t> b(size_t(40 * 32 * channels));
            for (size_t k = 0; k < b.size(); ++k) {
                // The image index shifts the whole pattern: byte 0 is 0 in image 0 and 101 in
                // image 1. Different pictures make a swapped or repeated image show up in the
                // fused columns.
                b[k] = uint8_t((k * 37 + size_t(i) * 101 + (k >> 5) * 13) & 0xff);
            }
            bytes.push_back(std::move(b));
        }
        for (auto & b : bytes) {
            images.push_back(dv_image_t{ 40, 32, channels, b.data() });
        }
    }
    // Repeats the preprocessing from the public image calls, so that numpy gets pixels that did
    // not pass through the extension. The pictures are joined along the fourth dimension, { 224,
    // 224, 3, n }.
    dv::Tensor<float> pixels() const {
        std::vector<dv::Tensor<float>> parts;
        for (const dv_image_t & im : images) {
            parts.push_back(clip_preprocess(dv_image_to_tensor(im, -1, -1, true), 224, 224));
        }
        return dv::ops::concat(parts, 3);
    }
};

// One request through an extension over a loaded encoder.
struct Request {
    // ctx holds pointers to params, pm and pulid of this same object, so a Request has to stay
    // where it was built; a copy's ctx would still point to the first one. The pictures are
    // borrowed as well.
    ConditionerParams                   params;
    dv_pm_params_t                      pm    = {};
    dv_pulid_params_t                   pulid = {};
    GenerationExtensionConditionContext ctx;
    Request(Conditioner * conditioner, const std::string & text, const Images & images, float style, int steps) {
        params.text        = text;
        params.width       = 64;
        params.height      = 64;
        pm.id_images       = images.images.data();
        pm.id_images_count = int32_t(images.images.size());
        pm.style_strength  = style;
        ctx.conditioner    = conditioner;
        ctx.params         = &params;
        ctx.pm             = &pm;
        ctx.pulid          = &pulid;
        ctx.n_threads      = 2;
        ctx.sample_steps   = steps;
    }
};

// Skips init() and sets only what a loaded extension needs. The runner is shared but its weights
// still belong to the Encoder, which has to live longer than the extension.
PhotoMakerExtension extension_over(const Encoder & enc) {
    PhotoMakerExtension ext;
    ext.enabled    = true;
    ext.id_encoder = enc.runner;
    return ext;
}

// The decisive case: "a photo of a man img" with two images, version 1.
TEST(PhotoMakerExtension, ClassWordRepeatedFusedAndTriggerRemoved) {
    SDXLConditioner sdxl;
    Encoder         enc(PM_VERSION_1);
    Images          images(2);
    PhotoMakerExtension ext = extension_over(enc);
    Request             r(sdxl.cond.get(), "a photo of a man img", images, 20.0f, 30);
    dv_test::LogCapture log;
    ASSERT_TRUE(ext.prepare_condition(r.ctx));
    // The style strength is a percentage of the steps: 20 percent of 30 is 6.
    EXPECT_EQ(log.count(DV_LOG_INFO, "PHOTOMAKER: start_merge_step: 6"), 1u);
    // prepare_condition edits the request's own parameters, so the ordinary prompt is later
    // encoded without the trigger.
    EXPECT_EQ(r.params.text, "a photo of a man");

    std::vector<int32_t>    ids;
    // The class word stands once per image. With the start token at 0, "a photo of a" takes 1 to 4
    // and the two "man" 5 and 6, which the ids confirm before the columns are compared.
    const dv::Tensor<float> prompt = sdxl.embedding_of("a photo of a man man", &ids);
    std::vector<int32_t>    man;
    ASSERT_TRUE(sdxl.cond->convert_token_to_id("man", man));
    // The positions hold only if "man" is a single token.
    ASSERT_EQ(man.size(), 1u);
    EXPECT_EQ(ids[5], man[0]);
    EXPECT_EQ(ids[6], man[0]);
    EXPECT_NE(ids[4], man[0]);
    EXPECT_NE(ids[7], man[0]);
    ASSERT_EQ(ext.id_condition.c_crossattn.shape(), prompt.shape());
    expect_columns(ext.id_condition.c_crossattn, prompt, enc.numpy(images.pixels(), prompt, {}, { 5, 6 }), { 5, 6 },
                   1e-4);

    // steps up to 6 keep the ordinary condition, 7 on take the identity's
    DiffusionCondition ordinary;
    // The addresses are compared: the extension returns a reference to one of the two conditions
    // and builds no new one. The step has to be greater than the merge step, so 6 itself is still
    // ordinary.
    EXPECT_EQ(&ext.before_condition(6, ordinary), &ordinary);
    EXPECT_EQ(&ext.before_condition(7, ordinary), &ext.id_condition);
    // After a reset even a late step gets the ordinary condition back, so the identity of one
    // request does not reach the next.
    ext.reset_runtime_condition();
    EXPECT_EQ(&ext.before_condition(7, ordinary), &ordinary);

    Request zero(sdxl.cond.get(), "a photo of a man img", images, 0.0f, 30);
    ASSERT_TRUE(ext.prepare_condition(zero.ctx));
    // 0 percent gives merge step 0, yet step 0 still takes the ordinary condition because the
    // comparison is strict.
    EXPECT_EQ(ext.start_merge_step, 0);
    EXPECT_EQ(&ext.before_condition(0, ordinary), &ordinary);
    EXPECT_EQ(&ext.before_condition(1, ordinary), &ext.id_condition);
}

// Two triggers: both class words repeated, only the last one fused, only
// the first trigger taken out of the prompt.
TEST(PhotoMakerExtension, TwoTriggersFuseTheLastClassWord) {
    SDXLConditioner     sdxl;
    Encoder             enc(PM_VERSION_1);
    Images              images(2);
    PhotoMakerExtension ext = extension_over(enc);
    Request             r(sdxl.cond.get(), "a man img and a woman img", images, 20.0f, 30);
    ASSERT_TRUE(ext.prepare_condition(r.ctx));
    EXPECT_EQ(r.params.text, "a man and a woman img");
    // Start token, a, man, man, and, a, woman, woman: the last class word is at 6 and 7. The check
    // also requires the repeated "man" at 2 and 3 to keep its embeddings bit for bit.
    const dv::Tensor<float> prompt = sdxl.embedding_of("a man man and a woman woman");
    expect_columns(ext.id_condition.c_crossattn, prompt, enc.numpy(images.pixels(), prompt, {}, { 6, 7 }), { 6, 7 },
                   1e-4);
}

// Writes the layout the identity reader expects: three int32 (dimension count, name length,
// element type), the extents, the name, then the floats. The number of values is separate from
// dims so that a file can promise more than it holds.
void write_id_file(const std::string & path, const std::vector<int32_t> & dims, int32_t type, size_t values,
                   const std::string & name = "id_embeds") {
    std::ofstream out(path, std::ios::binary);
    const int32_t head[3] = { int32_t(dims.size()), int32_t(name.size()), type };
    out.write(reinterpret_cast<const char *>(head), sizeof(head));
    out.write(reinterpret_cast<const char *>(dims.data()), std::streamsize(dims.size() * 4));
    out.write(name.data(), std::streamsize(name.size()));
    std::vector<float> v(values);
    for (size_t i = 0; i < values; ++i) {
        // Cycles through nine values from -1.0 to 1.0 in steps of 0.25, all exact in a float.
        v[i] = 0.25f * float(int(i % 9) - 4);
    }
    out.write(reinterpret_cast<const char *>(v.data()), std::streamsize(values * 4));
}

// The requests that run without PhotoMaker, each with its messages; the
// prompt stays as it was and no identity condition is kept.
TEST(PhotoMakerExtension, RefusalsTurnPhotoMakerOffForTheRequest) {
    SDXLConditioner sdxl;
    block_test::TempDir dir;
    const std::string two_rows = dir.path + "/img.safetensors";
    {
        // One tensor per text model, 64 wide for the first and 96 for the second, with two rows
        // each; the rows are what makes the trigger encode to two tokens.
        std::vector<FixtureTensor> t = { { "emb_0", { 64, 2 }, Fill::Embedding }, { "emb_1", { 96, 2 }, Fill::Embedding } };
        std::string error;
        ASSERT_TRUE(dv_fixture::write_fixture_file(two_rows, t, 17, &error)) << error;
    }
    SDXLConditioner custom({ { "img", two_rows } });
    // v2 expects face embeddings of 512 to fit the count file, so that only the image count is
    // wrong there. narrow fuses rows of 64 + 32 = 96.
    Encoder         v1(PM_VERSION_1), v2(PM_VERSION_2, 512), narrow(PM_VERSION_1, 16, 32);
    const std::string count_file = dir.path + "/count.bin", type_file = dir.path + "/type.bin";
    write_id_file(count_file, { 512, 2 }, 0, 1024);
    // Three rows would fit the case's three images, but the type is refused before the shape comes
    // into question.
    write_id_file(type_file, { 16, 3 }, 1, 48);
    const std::string turn_off = "Turn off PhotoMaker for this request";
    struct Case {
        const char *                                     name;
        FrozenCLIPEmbedderWithCustomWords *              cond;
        const Encoder *                                  enc;
        std::string                                      text;
        int                                              images;
        std::string                                      id_file;
        // The expected messages of warning level and above, complete and in order.
        std::vector<std::pair<dv_log_level_t, std::string>> lines;
        uint32_t                                         channels = 3;
    };
    // A trigger at the very start has no class word before it and is reported as not found. The
    // trigger of two rows is the one case that ends in errors without the turn-off line, since
    // there the encoding of the prompt itself fails.
    const std::vector<Case> cases = {
        { "trigger first", sdxl.cond.get(), &v1, "img a photo of a man", 2, "",
          { { DV_LOG_WARN, "PhotoMaker trigger word 'img' was not found in prompt" }, { DV_LOG_WARN, turn_off } } },
        { "no images", sdxl.cond.get(), &v1, "a man img", 0, "",
          { { DV_LOG_WARN, "Provided PhotoMaker model file, but NO input ID images" }, { DV_LOG_WARN, turn_off } } },
        { "a trigger of two rows", custom.cond.get(), &v1, "a photo of a man img", 2, "",
          { { DV_LOG_ERROR, "PhotoMaker trigger word must encode to one token" },
            { DV_LOG_ERROR, "failed to encode PhotoMaker prompt" } } },
        { "version 2, three images, embeddings of two", sdxl.cond.get(), &v2, "a man img", 3, count_file,
          { { DV_LOG_WARN, "PhotoMaker image count (3) does NOT match ID embeds (2). You should compute the ID embeds "
                           "again." },
            { DV_LOG_WARN, turn_off } } },
        { "version 2, element type 1", sdxl.cond.get(), &v2, "a man img", 3, type_file,
          { { DV_LOG_WARN, "tensor file type does not match requested dv::Tensor type" },
            { DV_LOG_WARN, "Provided PhotoMaker images, but NO valid ID embeds file for PM v2" },
            { DV_LOG_WARN, turn_off } } },
        // an encoder fusing 96-wide rows cannot serve SDXL's 160-wide prompt
        { "a conditioner of another width", sdxl.cond.get(), &narrow, "a man img", 2, "",
          { { DV_LOG_WARN,
              "PhotoMaker needs 96-wide prompt embeddings of 77 positions, the conditioner gave [160, 77, 1]" },
            { DV_LOG_WARN, turn_off } } },
        { "a picture of four channels", sdxl.cond.get(), &v1, "a man img", 1, "",
          { { DV_LOG_WARN, "PhotoMaker identity image 0 is not a 3-channel picture (40x32, 4 channels)" },
            { DV_LOG_WARN, turn_off } },
          4 },
        { "version 2 without a file", sdxl.cond.get(), &v2, "a man img", 1, "",
          { { DV_LOG_WARN, "Provided PhotoMaker images, but NO valid ID embeds file for PM v2" },
            { DV_LOG_WARN, turn_off } } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Images              images(c.images, c.channels);
        // A new extension for each case, so that the empty state checked below cannot come from a
        // case before it.
        PhotoMakerExtension ext = extension_over(*c.enc);
        Request             r(c.cond, c.text, images, 20.0f, 30);
        if (c.images == 0) {
            // data() of an empty vector need not be null, so the pointer is cleared to give a
            // request without pictures.
            r.pm.id_images = nullptr;
        }
        r.pm.id_embed_path = c.id_file.empty() ? nullptr : c.id_file.c_str();
        dv_test::LogCapture log;
        EXPECT_FALSE(ext.prepare_condition(r.ctx));
        std::vector<std::pair<dv_log_level_t, std::string>> seen;
        for (const auto & l : log.lines) {
            // Levels are compared as numbers; informational and debug lines are dropped and may
            // change without touching the table.
            if (l.level >= DV_LOG_WARN) {
                seen.push_back({ dv_log_level_t(l.level), dv_test::LogCapture::message_of(l.text) });
            }
        }
        EXPECT_EQ(seen, c.lines);
        // Also holds for refusals that come late, such as the width check, which needs the encoded
        // prompt: the trigger is taken out only once the request is accepted.
        EXPECT_EQ(r.params.text, c.text);
        EXPECT_TRUE(ext.id_condition.empty());
        // -1 means that no merge step was set, unlike 0, which is a valid one.
        EXPECT_EQ(ext.start_merge_step, -1);
    }
}

// The identity-embedding reader: every size is bounded by the file before
// anything is allocated; a good file loads as written.
TEST(PhotoMakerExtension, IdentityEmbeddingReaderChecksTheFile) {
    block_test::TempDir dir;
    const std::string   good = dir.path + "/good.bin";
    write_id_file(good, { 512, 2 }, 0, 1024);
    const dv::Tensor<float> t = dv::load_tensor_from_file_as_tensor<float>(good);
    EXPECT_EQ(t.shape(), (std::vector<int64_t>{ 512, 2 }));
    // The last value shows that the whole data block was read: 1023 % 9 is 6, so it is 0.25 * 2 =
    // 0.5.
    EXPECT_EQ(t.data()[1023], 0.25f * float(int(1023 % 9) - 4));

    struct Case {
        const char *         name;
        std::vector<int32_t> dims;
        int32_t              type;
        size_t               values;
        // Only the start of the message is compared; what follows it is left open.
        std::string          begins;
        bool                 type_error = false;
    };
    // The first case promises 1024 values and holds 1000. The second promises about 1.1e12, which
    // has to be refused from the file size and not by trying to allocate it. The fourth has all
    // three extents, 4 * 4 * 4 = 64 values, but no data after them.
    const std::vector<Case> cases = {
        { "too few values", { 512, 2 }, 0, 1000, "incomplete tensor file data: " },
        { "an extent of 2^31 - 1", { 512, 2147483647 }, 0, 8, "incomplete tensor file data: " },
        { "a negative extent", { 512, -2 }, 0, 8, "incomplete tensor file data: " },
        { "a dimension count past the file", std::vector<int32_t>(3, 4), 0, 0, "incomplete tensor file data: " },
        { "element type 1", { 4 }, 1, 4, "tensor file type does not match requested dv::Tensor type", true },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is rewritten for each case; opening it for output truncates it, so nothing
        // of a longer one remains.
        const std::string path = dir.path + "/bad.bin";
        write_id_file(path, c.dims, c.type, c.values);
        try {
            dv::load_tensor_from_file_as_tensor<float>(path);
            ADD_FAILURE() << "loaded";
        } catch (const std::invalid_argument & e) {
            // A wrong element type is an invalid_argument and a damaged file a runtime_error.
            // Neither class derives from the other, so the two handlers cannot take each other's
            // exceptions.
            EXPECT_TRUE(c.type_error);
            EXPECT_EQ(std::string(e.what()).rfind(c.begins, 0), 0u) << e.what();
        } catch (const std::runtime_error & e) {
            EXPECT_FALSE(c.type_error);
            EXPECT_EQ(std::string(e.what()).rfind(c.begins, 0), 0u) << e.what();
        }
    }
    // The header takes 12 bytes and the second file has 5. The explicit length is needed because
    // the text contains zero bytes, at which a plain string would end. An empty entry means that
    // no file is created.
    for (const auto & [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             { "missing", "" }, { "short header", std::string("\x02\x00\x00\x00\x00", 5) } }) {
        const std::string path = dir.path + "/" + name;
        if (!bytes.empty()) {
            std::ofstream(path, std::ios::binary) << bytes;
        }
        try {
            dv::load_tensor_from_file_as_tensor<float>(path);
            ADD_FAILURE() << name << " loaded";
        } catch (const std::runtime_error & e) {
            const std::string begins = bytes.empty() ? "failed to open tensor file: " : "incomplete tensor file header: ";
            // Here the message ends with the path, so it can be compared whole.
            EXPECT_EQ(std::string(e.what()), begins + path);
        }
    }
}

// init: disabled without a path or a loaded file; the version from "v2" in
// the path, whatever the file holds; false only without the backends.
TEST(PhotoMakerExtension, InitChoosesTheVersionFromThePath) {
    dade_backend_t cpu = dv_backend_cpu_init();
    struct Case {
        const char * path;
        bool         loaded;
        bool         backends;
        bool         ok, enabled;
        // Read only for rows with enabled set; in the others it is a filler.
        PMVersion    version;
    };
    // The map is empty in all rows, so the chosen version cannot come from tensor names.
    const TensorStorageMap none;
    for (const Case & c : { Case{ "", true, true, true, false, PM_VERSION_1 },
                            Case{ "/m/photomaker-v1.safetensors", false, true, true, false, PM_VERSION_1 },
                            Case{ "/m/photomaker-v1.safetensors", true, true, true, true, PM_VERSION_1 },
                            Case{ "/m/photomaker-v2.safetensors", true, true, true, true, PM_VERSION_2 },
                            Case{ "/m/photomaker-v2.safetensors", true, false, false, false, PM_VERSION_1 } }) {
        SCOPED_TRACE(c.path);
        dv_ctx_params_t config;
        dv_ctx_params_init(&config);
        config.photo_maker_path = c.path;
        GenerationExtensionInitContext ctx;
        ctx.config              = &config;
        ctx.version             = VERSION_SDXL;
        ctx.tensor_storages     = &none;
        ctx.photomaker_loaded   = c.loaded;
        // A single flag answers for whichever module init asks about, and the getter below hands
        // out the one CPU backend for each of them.
        ctx.ensure_backends     = [&](BackendModule) { return c.backends; };
        ctx.get_runtime_backend = [&](BackendModule) { return cpu; };
        PhotoMakerExtension ext;
        // A missing path or an unloaded file is no error: init returns true and leaves the
        // extension disabled. Only the last row, without backends, returns false.
        EXPECT_EQ(ext.init(ctx), c.ok);
        EXPECT_EQ(ext.is_enabled(), c.enabled);
        if (c.enabled) {
            // An ASSERT, because the next line dereferences the pointer.
            ASSERT_NE(ext.id_encoder, nullptr);
            EXPECT_EQ(ext.id_encoder->pm_version, c.version);
            std::set<std::string> ignore;
            ext.add_ignore_tensors(ignore);
            // The one file serves twice: its encoder tensors are loaded under "pmid", those under
            // this prefix are skipped, and the whole file is handed on below as a required LoRA.
            EXPECT_EQ(ignore, std::set<std::string>{ "pmid.unet." });
            std::vector<ModelManager::LoraSpec> loras;
            ext.collect_loras(loras);
            ASSERT_EQ(loras.size(), 1u);
            EXPECT_EQ(loras[0].path, c.path);
            EXPECT_EQ(loras[0].tensor_prefix, "lora.model");
            EXPECT_TRUE(loras[0].required);
        }
    }
    // Each extension, and the encoder it may own, ended with its loop pass, so the backend can go
    // last.
    dade_backend_free(cpu);
}

} // namespace test_photomaker
