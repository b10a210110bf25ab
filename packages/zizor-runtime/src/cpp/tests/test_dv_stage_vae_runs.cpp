// The staged KL and WAN autoencoder adapters on real runners over the
// fixture writer's tiny files, their weights placed as a stage places them:
// the WAN adapter (with the "Wan 2.2 TI2V" override, the stage declaring
// another version) hands its clip over in bands that put together equal its
// decode, whole and in spatial tiles; the KL adapter's row streaming hands
// the whole picture over as one band. The numbers themselves are checked
// against numpy over frames (halden_vae.py) and in the autoencoders' tests.
// The MiniMax-H3 adapter: its weight check and unheld prefixes on the
// fixture's catalogue, its refusal to encode decode-only, and a clip of 7
// latent frames handed over as one run of 22 frames.

#include "dv_stage_minimax_h3_vae.h"
#include "dv_stage_vae.h"
#include "dv_stage_weights.h"

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"

#include "core/dade_extend_backend.h"
#include "model_loader.h"

#include <gtest/gtest.h>

namespace test_dv_stage_vae_runs {

using namespace zedudud;

const std::string kPrefix = "first_stage_model";

// One fixture set, an adapter built on it decode-only and its weights loaded.
struct Built {
    dade_backend_t                      cpu = dv_backend_cpu_init();
    block_test::TempDir                 dir;
    std::shared_ptr<StageWeights>       weights = std::make_shared<StageWeights>();
    std::unique_ptr<IStagedAutoencoder> ae;
    bool                                ok = false;

    Built(const std::string & set, std::unique_ptr<IStagedAutoencoder> made, ModelVersion stage_version) :
        ae(std::move(made)) {
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_set(set, dir.path, &error)) << error;
        ModelLoader loader;
        if (!loader.init_from_file(dir.path + "/" + set + ".safetensors", "")) {
            return;
        }
        ae->build(cpu, loader.tensor_storage_map, kPrefix, true, stage_version, weights);
        ParamMap params;
        ae->get_param_tensors(params);
        ok = !params.empty() && weights->allocate(params, cpu, error) && loader.load_tensors(params, {}, false);
        EXPECT_TRUE(error.empty()) << error;
    }
    ~Built() {
        ae.reset();
        weights.reset();
        dade_backend_free(cpu);
    }
};

struct Band {
    HostTensor tensor;
    int64_t    first = 0;
    int64_t    rows  = 0;
};

std::vector<Band> bands_of(IStagedAutoencoder & ae, const HostTensor & latent, const dv_tiling_params_t & tiling,
                           bool & answer) {
    std::vector<Band> out;
    answer = ae.decode_rows(2, latent, tiling, [&](const HostTensor & t, int64_t first, int64_t rows) {
        out.push_back({ t, first, rows });
        return true;
    });
    return out;
}

// Rows [first, first + rows) of every band, in place in a tensor of `shape`
// ([W, H, ...], rows along the second extent); false when the bands leave
// a gap, overlap or do not fit.
bool assemble(const std::vector<Band> & bands, const std::vector<int64_t> & shape, HostTensor & out) {
    out                = HostTensor(shape);
    const int64_t W    = shape[0];
    const int64_t H    = shape[1];
    const int64_t rest = out.numel() / (W * H);
    int64_t       next = 0;
    for (const Band & b : bands) {
        const std::vector<int64_t> & s = b.tensor.shape();
        if (b.first != next || b.rows < 1 || b.first + b.rows > H || s.size() != shape.size() || s[0] != W ||
            s[1] < b.rows || b.tensor.numel() / (s[0] * s[1]) != rest) {
            return false;
        }
        for (int64_t p = 0; p < rest; ++p) {
            for (int64_t r = 0; r < b.rows; ++r) {
                const float * src = b.tensor.data() + (p * s[1] + r) * W;
                std::copy(src, src + W, out.data() + (p * H + b.first + r) * W);
            }
        }
        next = b.first + b.rows;
    }
    return next == H;
}

HostTensor ramp(std::vector<int64_t> shape) {
    HostTensor t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = float((i * 37) % 101) / 50.0f - 1.0f;
    }
    return t;
}

TEST(WanAutoencoderRuns, BandsPutTogetherEqualTheDecode) {
    // the stage declares Qwen Image 2.1; the override builds "Wan 2.2 TI2V"
    Built b("wan-ti2v", make_wan22_autoencoder(VERSION_VAROZI3_NANO), VERSION_QWEN_IMAGE_2_1);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.ae->scale_factor(), 16);
    ASSERT_TRUE(b.ae->streams_rows());
    const HostTensor latent = ramp({ 4, 8, 2, 48, 1 });
    struct Case {
        const char * name;
        const char * request;
        size_t       min_bands;  // the tiler decides the count
    };
    const Case cases[] = {
        { "whole", R"({"vaeTiling":false})", 1 },
        { "tiles of 64 pixels", R"({"vaeTileSizeX":4,"vaeTileSizeY":4,"vaeTileOverlap":0})", 2 },
        { "overlapping tiles", R"({"vaeTileSizeX":4,"vaeTileSizeY":4,"vaeTileOverlap":0.5})", 2 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const dv_tiling_params_t tiling = parse_tiling(k.request, b.ae->scale_factor());
        const HostTensor         whole  = b.ae->decode(2, latent, tiling);
        ASSERT_EQ(whole.shape(), (std::vector<int64_t>{ 64, 128, 5, 3, 1 }));
        bool                    answer = false;
        const std::vector<Band> bands  = bands_of(*b.ae, latent, tiling, answer);
        EXPECT_TRUE(answer);
        EXPECT_GE(bands.size(), k.min_bands);
        EXPECT_LE(bands.size(), k.min_bands == 1 ? 1u : 8u);
        HostTensor put;
        ASSERT_TRUE(assemble(bands, whole.shape(), put));
        EXPECT_TRUE(block_test::close_to(put, whole, 1e-6));
    }
}

TEST(WanAutoencoderRuns, RefusedBandStopsTheDecode) {
    Built b("wan-ti2v", make_wan22_autoencoder(VERSION_VAROZI3_NANO), VERSION_VAROZI3_NANO);
    ASSERT_TRUE(b.ok);
    int        calls = 0;
    const bool answer =
        b.ae->decode_rows(2, ramp({ 4, 8, 1, 48, 1 }),
                          parse_tiling(R"({"vaeTileSizeX":4,"vaeTileSizeY":4,"vaeTileOverlap":0})", 16),
                          [&](const HostTensor &, int64_t, int64_t) { return ++calls > 1; });
    EXPECT_FALSE(answer);
    EXPECT_EQ(calls, 1);
}

// The KL adapter does not stream: a row-streamed request gets the whole
// decoded picture as one band from row 0, also when the decode is tiled.
TEST(KLAutoencoderRuns, RowStreamingHandsOneBand) {
    Built b("kl-flux2-decoder", make_kl_autoencoder(VERSION_FLUX2_KLEIN), VERSION_FLUX2_KLEIN);
    ASSERT_TRUE(b.ok);
    EXPECT_FALSE(b.ae->streams_rows());
    const HostTensor latent = ramp({ 2, 8, 128, 1 });
    for (const char * request : { R"({"vaeTiling":false})", R"({"vaeTileSizeX":4,"vaeTileSizeY":4})" }) {
        SCOPED_TRACE(request);
        const dv_tiling_params_t tiling = parse_tiling(request, 16);
        const HostTensor         whole  = b.ae->decode(1, latent, tiling);
        ASSERT_EQ(whole.shape(), (std::vector<int64_t>{ 32, 128, 3, 1 }));
        bool                    answer = false;
        const std::vector<Band> bands  = bands_of(*b.ae, latent, tiling, answer);
        EXPECT_TRUE(answer);
        ASSERT_EQ(bands.size(), 1u);
        EXPECT_EQ(bands[0].first, 0);
        EXPECT_EQ(bands[0].rows, 128);
        EXPECT_TRUE(block_test::close_to(bands[0].tensor, whole, 0.0));
    }
    // a refused band is the answer; a refused latent hands nothing over
    EXPECT_FALSE(b.ae->decode_rows(1, latent, parse_tiling("{}", 16),
                                   [](const HostTensor &, int64_t, int64_t) { return false; }));
    bool                    answer = true;
    const std::vector<Band> none   = bands_of(*b.ae, ramp({ 2, 8, 32, 1 }), parse_tiling("{}", 16), answer);
    EXPECT_FALSE(answer);
    EXPECT_TRUE(none.empty());
}

// ---- the MiniMax-H3 video autoencoder ------------------------------------------------

TensorStorageMap h3_catalogue(const std::string & drop) {
    TensorStorageMap map;
    for (const dv_fixture::FixtureTensor & t :
         dv_fixture::minimax_h3_vae_tensors(dv_fixture::MiniMaxH3VaeFixture{}, kPrefix)) {
        if (t.name != kPrefix + drop) {
            map[t.name] = block_test::storage(t.name, t.type, t.ne);
        }
    }
    return map;
}

TEST(H3AutoencoderRuns, WeightCheckNamesTheFirstMissingDecoderTensor) {
    const std::unique_ptr<IStagedAutoencoder> ae = make_h3_autoencoder(VERSION_MINIMAX_H3);
    std::string                               error;
    EXPECT_TRUE(ae->check_weights(h3_catalogue(""), kPrefix, error));
    EXPECT_EQ(error, "");
    for (const char * missing : { ".decoder.x_embedder.weight", ".decoder.proj_out.weight",
                                  ".decoder.transformer_blocks.0.attn.to_qkv.weight", ".post_quant_conv.weight" }) {
        EXPECT_FALSE(ae->check_weights(h3_catalogue(missing), kPrefix, error));
        EXPECT_EQ(error, "the file holds no '" + kPrefix + missing +
                             "'; MiniMax-H3's video VAE decodes through the ViT decoder it is exported with");
    }
}

TEST(H3AutoencoderRuns, UnheldPrefixesOfFullAndDecodeOnlyStages) {
    EXPECT_EQ(h3_autoencoder_unheld_prefixes("p", false), (PrefixSet{ "p.latents_mean", "p.latents_std" }));
    // the factory's adapter is decode-only until build says otherwise
    EXPECT_EQ(make_h3_autoencoder(VERSION_MINIMAX_H3)->unheld_prefixes("p"),
              (PrefixSet{ "p.latents_mean", "p.latents_std", "p.encoder.", "p.quant_conv." }));
}

TEST(H3AutoencoderRuns, DecodeOnlyStageEncodesNothingAndStreamsAClip) {
    Built b("minimax-h3-vae", make_h3_autoencoder(VERSION_MINIMAX_H3), VERSION_MINIMAX_H3);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.ae->scale_factor(), 16);
    EXPECT_TRUE(b.ae->streams_frames());
    EXPECT_TRUE(b.ae->encodes_video());
    {
        dv_test::LogCapture log;
        EXPECT_TRUE(b.ae->encode(2, ramp({ 32, 32, 3, 1 }), dv_tiling_params_t{}).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR,
                            "the MiniMax-H3 video VAE was built decode-only, so its encoder does not exist"),
                  1u);
    }
    std::vector<std::tuple<int64_t, int64_t, int64_t>> calls;
    const bool ok = b.ae->decode_frames(2, ramp({ 1, 1, 7, 24, 1 }), dv_tiling_params_t{},
                                        [&](const HostTensor & t, int64_t first, int64_t total) {
                                            EXPECT_EQ(t.shape(), (std::vector<int64_t>{ 16, 16, t.shape(2), 3, 1 }));
                                            calls.push_back({ first, t.shape(2), total });
                                            return true;
                                        });
    EXPECT_TRUE(ok);
    EXPECT_EQ(calls, (std::vector<std::tuple<int64_t, int64_t, int64_t>>{ { 0, 22, 22 } }));
}

}  // namespace test_dv_stage_vae_runs

