// The model builders over recording factories: for every version 0-59 the
// conditioner and diffusion model with their prefixes, arguments and
// modules; the Chroma substring rule, LingBot's vision test, the WAN
// extras (high-noise runner, CLIP vision by description and once with an
// IP-Adapter, the S2V speech encoder by exact name), the scale pair; the
// autoencoder table (pixel-space set, PiD's vae_format, the tiny-video set,
// SDXL's 1/32 scale, PixArt's latent scale and its model-arg refusals);
// control-net and extension builders; and failures that leave the output
// untouched. Reference: the decision tables written out here.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "fake_engine_runners.h"
#include "halden_fixtures.h"
#include "tensor_catalogue.h"

#include "conditioning/conditioner_t5.h"
#include "core/backend_manager.h"
#include "model/diffusion/ip_adapter.h"
#include "model/diffusion/qwen_image/qwen_image_runner.h"
#include "model/vae/auto_encoder_kl.h"
#include "model/vae/minimax_h3_vae/minimax_h3_vae.h"
#include "model/audio_encoder/wav2vec2/wav2vec2.h"
#include "model/vae/minimax_h3_audio_vae/minimax_h3_audio_vae.h"
#include "model_manager.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_api.h"
#include "pipeline/model_builders.h"

#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_model_builders {

using namespace dv::model_builders;
using dv_test::LogCapture;

// A diffusion runner that reports the description a test gives it.
class DescRunner : public dv_test::FakeDiffusionRunner {
  public:
    // In the initialiser list the outer desc names the member and the inner one the parameter, so
    // the text moves from argument to field. The empty list gives the fake runner no declared
    // parameters.
    DescRunner(dade_backend * b, std::shared_ptr<DeviceResidencyManager> r, std::string desc) :
        FakeDiffusionRunner(b, std::move(r), {}),
        desc(std::move(desc)) {}
    // The WAN extras are chosen from this text, so a test can steer the builder to or away from
    // CLIP vision without any weights.
    std::string get_desc() override { return desc; }
    std::string desc;
};

// Stores the scale pair it is handed. The start value of -1 for both means no call arrived, which
// 0 could not express because 0 is a scale the tests pass.
class ScaleConditioner : public dv_test::FakeConditioner {
  public:
    ScaleConditioner() : FakeConditioner({}) {}
    void  set_scale_overrides(float l, float a) override { scales = { l, a }; }
    std::pair<float, float> scales{ -1.0f, -1.0f };
};

// Same idea for the autoencoder: conv_scale stays at -1 until the builder calls set_conv2d_scale,
// so SdxlConvScale can tell an untouched autoencoder from a scaled one.
class ScaleVAE : public dv_test::FakeParamVAE {
  public:
    ScaleVAE(dade_backend * b, std::shared_ptr<DeviceResidencyManager> r) : FakeParamVAE(b, std::move(r), {}) {}
    void  set_conv2d_scale(float s) override { conv_scale = s; }
    float conv_scale = -1.0f;
};

// Every class of the tables gets a factory that records its call.
struct Rig {
    // One manager serves as residency manager for the context and for the fake runners. It is
    // declared first, so it is the last member of the rig to be destroyed.
    std::shared_ptr<ModelManager> manager = std::make_shared<ModelManager>();
    BackendManager                backends;
    // The path and argument fields are plain C strings. The tests assign string literals, which
    // outlive any build that reads them.
    dv_ctx_params_t               params;
    TensorStorageMap              tensors;
    Factories                     factories;
    std::vector<std::string>      calls;
    // Read when the diffusion factory runs, not when it is registered, so a test may change it
    // between two builds on the same rig.
    std::string                   wan_desc = "Wan2.1-T2V-1.3B";
    // The call is recorded before the throw, so a refused class still appears in calls.
    std::string                   throw_in;  // a class whose factory throws
    int                           sentinel = 0;

    Rig() {
        dv_ctx_params_init(&params);
        std::string error;
        // A constructor cannot use the ASSERT macros, since they return from the function; a
        // failed backend set-up is therefore reported here and construction goes on.
        EXPECT_TRUE(backends.init("", "", "", &error)) << error;
        // Holds just the rig's address, so each factory below can keep its own copy while all of
        // them append to the same calls. For that reason a Rig has to stay where it was
        // constructed: a copy's factories would still write into the first one.
        auto record = [this](const FactoryCall & c) {
            calls.push_back(c.spec.describe());
            if (c.spec.cls == throw_in) {
                throw std::runtime_error("refused weights of " + c.spec.cls);
            }
        };
        std::vector<std::string> conds, dits;
        // Asks the decision function itself which classes exist, with and without the Chroma
        // tensor, so a class added to the core tables gets a recording factory without a change
        // here. The expected descriptions stay written out in the tests, so this does not make
        // them circular. Several versions share a class; storing the same factory again under its
        // name changes nothing.
        for (int v = 0; v < VERSION_COUNT; ++v) {
            for (bool chroma : { false, true }) {
                TensorStorageMap names;
                if (chroma) {
                    names["distilled_guidance_layer.in_proj.weight"] = TensorStorage();
                }
                // Choosing the specs needs no more than parameters, version and tensor names, so
                // the other context fields stay unset here.
                Context c;
                c.config  = &params;
                c.version = ModelVersion(v);
                c.tensors = &names;
                auto [cs, ds] = core_runner_specs(c);
                factories.conditioners[cs.cls] = [record](const FactoryCall & call) -> std::shared_ptr<Conditioner> {
                    record(call);
                    return std::make_shared<ScaleConditioner>();
                };
                // Captures the rig as well as the recorder, because the runner needs the manager
                // and the current wan_desc at the time of the call.
                factories.diffusion_models[ds.cls] = [this, record](const FactoryCall & call)
                    -> std::shared_ptr<DiffusionModelRunner> {
                    record(call);
                    return std::make_shared<DescRunner>(call.backend, manager, wan_desc);
                };
            }
        }
        // The CLIP vision class is declared only: the slot's presence is what
        // the tests read, so a stand-in pointer that is never dereferenced
        // serves.
        factories.clip_vision["FrozenCLIPVisionEmbedder"] = [this, record](const FactoryCall & call) {
            record(call);
            // The aliasing constructor of shared_ptr: it shares ownership with the manager but
            // points at the sentinel. No deleter ever runs on the sentinel, and the pointer
            // compares as non-null.
            return std::shared_ptr<FrozenCLIPVisionEmbedder>(manager, reinterpret_cast<FrozenCLIPVisionEmbedder *>(&sentinel));
        };
        // The same aliasing trick as for CLIP vision. A test that reads the encoder's config must
        // first replace this entry, as Wav2Vec2IsBuiltOrRefusedByTheS2VRoad does.
        factories.audio_encoders["Wav2Vec2::Wav2Vec2ModelRunner"] = [this, record](const FactoryCall & call) {
            record(call);
            return std::shared_ptr<Wav2Vec2::Wav2Vec2ModelRunner>(
                manager, reinterpret_cast<Wav2Vec2::Wav2Vec2ModelRunner *>(&sentinel));
        };
        // This one is a real runner with an empty tensor map, so its fields can be read;
        // ScalePairReachesRunners checks its linear scale.
        factories.ip_adapters["IPAdapter::IPAdapterRunner"] = [this, record](const FactoryCall & call) {
            record(call);
            return std::make_shared<IPAdapter::IPAdapterRunner>(call.backend, TensorStorageMap(), call.spec.prefix,
                                                                manager);
        };
        // The autoencoder classes are listed by hand, unlike the core classes above, so a new
        // class in the autoencoder table needs an entry here. They all yield a ScaleVAE, which is
        // what makes the static_cast in SdxlConvScale valid.
        for (const char * cls : { "FakeVAE", "AutoEncoderKL", "WAN::WanVAERunner", "Hunyuan::HunyuanVideoVAERunner",
                                  "MageVAE::MageVAERunner", "LTXVideoVAE", "MiniMaxH3VAE::MiniMaxH3VideoVAERunner",
                                  "TinyVideoAutoEncoder", "TinyImageAutoEncoder" }) {
            factories.vaes[cls] = [this, record](const FactoryCall & call) -> std::shared_ptr<VAE> {
                record(call);
                return std::make_shared<ScaleVAE>(call.backend, manager);
            };
        }
        for (const char * cls : { "LTXV::LTXAudioVAERunner", "MiniMaxH3::AudioVAERunner" }) {
            factories.audio_vaes[cls] = [this, record](const FactoryCall & call) -> std::shared_ptr<AudioVAERunner> {
                record(call);
                return std::make_shared<dv_test::FakeAudioVAE>(call.backend, manager, std::vector<dv_test::ParamDecl>{});
            };
        }
    }

    // The context points at the rig's members rather than copying them. Tensors or parameters
    // changed after this call are still seen by a build that reuses the context, which
    // QwenImageFactory relies on, and the context must not outlive the rig.
    Context context(ModelVersion v) {
        Context c;
        c.config    = &params;
        c.version   = v;
        c.tensors   = &tensors;
        c.backends  = &backends;
        c.residency = manager;
        c.factories = &factories;
        return c;
    }
    // For builds that must succeed. The list is cleared first, so the result holds this build's
    // calls alone, in the order the factories ran. Runners are dropped on return unless keep is
    // given; then they replace whatever keep held before, so one CoreRunners can serve several
    // builds in a row.
    std::vector<std::string> core(ModelVersion v, CoreRunners * keep = nullptr) {
        calls.clear();
        CoreRunners out;
        EXPECT_TRUE(build_core_runners(context(v), out));
        if (keep != nullptr) {
            *keep = std::move(out);
        }
        return calls;
    }
    // The counterpart of core() for the autoencoders, with the same clearing and the same
    // replacement of keep.
    std::vector<std::string> vae(ModelVersion v, VAEOptions o = {}, VAERunners * keep = nullptr) {
        calls.clear();
        VAERunners out;
        EXPECT_TRUE(build_vae_runners(context(v), o, out));
        if (keep != nullptr) {
            *keep = std::move(out);
        }
        return calls;
    }
};

// Writes out by hand the text that describe() gives: class, prefix, version, further arguments,
// module. For example llm(38, false) is "LLMEmbedder(; version=38, vision=false, stage=default) on
// te".
std::string llm(int v, bool vision) {
    return "LLMEmbedder(; version=" + std::to_string(v) + ", vision=" + (vision ? "true" : "false") +
           ", stage=default) on te";
}
// The extra arguments are appended straight after the version, so they have to bring their own
// leading comma and space, as kArgs and kStage do.
std::string dit(const std::string & cls, const std::string & prefix, int v, const std::string & args = "") {
    return cls + "(" + prefix + "; version=" + std::to_string(v) + args + ") on diffusion";
}
// For classes that take nothing but the version; the module can be changed because one conditioner
// in the table runs on "none".
std::string plain(const std::string & cls, int v, const std::string & on = "te") {
    return cls + "(; version=" + std::to_string(v) + ") on " + on;
}
// Has to match the model_args text that CoreTableEveryVersion puts into the parameters.
const std::string kArgs  = ", model_args=m=1";
const std::string kStage = ", stage=default";
const std::string kMD    = "model.diffusion_model";

TEST(ModelBuilders, CoreTableEveryVersion) {
    Rig rig;
    // With an argument text set, a row that carries model_args differs from one that does not, so
    // the table also pins which families receive it.
    rig.params.model_args = "m=1";
    // Pad, mask and vocabulary vary by family. t5(21, true, 0, true, false) gives
    // "T5CLIPEmbedder(; version=21, attention_mask=true, mask_pad=0, umt5=true) on te"; setting
    // the last flag appends the model arguments.
    auto t5 = [](int v, bool mask, int pad, bool umt5, bool args) {
        return "T5CLIPEmbedder(; version=" + std::to_string(v) + ", attention_mask=" + (mask ? "true" : "false") +
               ", mask_pad=" + std::to_string(pad) + ", umt5=" + (umt5 ? "true" : "false") +
               (args ? ", model_args=m=1" : "") + ") on te";
    };
    // The U-Net families share one pair of specs, and the conditioner's description shows that it
    // also receives the embeddings map.
    auto unet = [](int v) {
        return std::vector<std::string>{ "FrozenCLIPEmbedderWithCustomWords(; version=" + std::to_string(v) +
                                             ", embeddings=map) on te",
                                         dit("UNetModelRunner", kMD, v) };
    };
    std::map<int, std::vector<std::string>> expected;
    for (int v : { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 50, 57, 58, 59 }) {
        expected[v] = unet(v);
    }
    expected[15] = { plain("SD3CLIPEmbedder", 15), dit("MMDiTRunner", kMD, 15) };
    for (int v : { 16, 17, 18, 19, 20 }) {
        expected[v] = { plain("FluxCLIPEmbedder", v), dit("Flux::FluxRunner", kMD, v, kArgs + kStage) };
    }
    // Shares the Flux runner and its arguments with 16 to 20 but takes an LLM conditioner, until a
    // Chroma tensor is present; the check after the loop covers that switch.
    expected[38] = { llm(38, false), dit("Flux::FluxRunner", kMD, 38, kArgs + kStage) };
    for (int v : { 21, 22, 23, 24 }) {
        expected[v] = { t5(v, true, 0, true, false), dit("WAN::WanRunner", kMD, v) };
    }
    // Vision is false because the rig has no tensors yet. The last check of this test adds a
    // vision tensor and expects true.
    expected[25] = { llm(25, false), dit("LingBotVideo::LingBotVideoRunner", kMD, 25, kArgs) };
    expected[26] = { llm(26, true), dit("Qwen::QwenImageRunner", kMD, 26, kArgs) };
    expected[27] = { llm(27, false), dit("Qwen::QwenImageRunner", kMD, 27, kArgs) };
    expected[28] = { llm(28, true), dit("Qwen::QwenImage21Runner", kMD, 28, kArgs + kStage) };
    expected[29] = { llm(29, false), dit("Hunyuan::HunyuanVideoRunner", kMD, 29) };
    expected[30] = { plain("AnimaConditioner", 30), dit("Anima::AnimaRunner", kMD, 30) };
    for (int v : { 31, 32, 45 }) {
        expected[v] = { llm(v, false), dit("Flux::FluxRunner", kMD, v, kArgs) };
    }
    expected[42] = { llm(42, true), dit("Flux::FluxRunner", kMD, 42, kArgs) };
    // Conditioners that read their weights under a prefix of their own show it before the
    // semicolon, and name the projection they use.
    expected[33] = { "LTXAVEmbedder(text_encoders.llm; version=33, projection=text_embedding_projection) on te",
                     dit("LTXV::LTXAVRunner", kMD, 33) };
    expected[34] = { llm(34, true), dit("MiniMaxH3::MiniMaxH3Runner", kMD, 34) };
    expected[35] = { plain("HiDreamO1::HiDreamO1Conditioner", 35), dit("HiDreamO1::HiDreamO1Runner", "model", 35) };
    expected[36] = { llm(36, false), dit("ZImage::ZImageRunner", kMD, 36) };
    expected[37] = { llm(37, true), dit("Daroz::DarozImageRunner", kMD, 37) };
    expected[39] = { llm(39, false), dit("ErnieImage::ErnieImageRunner", kMD, 39) };
    expected[40] = { llm(40, false), dit("Ruza::RuzaRunner", kMD, 40) };
    // The weights sit two levels deeper than usual, so the prefix is longer; version 43 likewise
    // adds ".net".
    expected[41] = { plain("MiniT2IConditioner", 41), dit("MiniT2I::MiniT2IRunner", kMD + ".model.net", 41) };
    expected[43] = { llm(43, false), dit("Pid::PiDRunner", kMD + ".net", 43) };
    expected[44] = { llm(44, false), dit("Ideogram4::Ideogram4Runner", kMD, 44) };
    expected[46] = { llm(46, true), dit("Krea2::Krea2Runner", kMD, 46) };
    expected[47] = { llm(47, true), dit("MageFlow::MageFlowRunner", kMD, 47) };
    // Both sides are unusual here: the conditioner is placed on no module, and the diffusion model
    // has an empty prefix.
    expected[48] = { plain("SenseNovaU1Conditioner", 48, "none"), dit("SenseNovaU1::SenseNovaU1Runner", "", 48) };
    expected[49] = { "LLaDAImageEmbedder(text_encoders.llm; version=49, queryformer=queryformer, "
                     "projection=text_projection, vq=sigvq) on te",
                     dit("LLaDAImage::LLaDAImageRunner", kMD, 49) };
    // T5 with the mask on as for WAN, but with the plain vocabulary and with the model arguments
    // passed through to both runners.
    expected[51] = { t5(51, true, 0, false, true), dit("PixArt::PixArtRunner", kMD, 51, kArgs) };
    expected[52] = { plain("MingImageEmbedder", 52), dit("MingImage::MingImageRunner", kMD, 52) };
    expected[53] = { llm(53, false), dit("ZImageL2P::ZImageL2PRunner", kMD, 53) };
    expected[54] = { llm(54, false), dit("Riri::RiriRunner", kMD, 54) };
    expected[55] = { llm(55, false), dit("Flux3::Flux3Runner", kMD, 55, kStage) };
    expected[56] = { llm(56, false), dit("MOSSImage::MOSSImageRunner", kMD, 56) };
    // Each key lies between 0 and 59, so an equal size proves that no version lacks a row. Without
    // the check, operator[] in the loop would quietly insert an empty row for a forgotten version.
    ASSERT_EQ(expected.size(), size_t(VERSION_COUNT));
    for (int v = 0; v < VERSION_COUNT; ++v) {
        SCOPED_TRACE(model_version_to_str[v]);
        // A fresh result for each version, so a runner left from the previous one cannot satisfy
        // the checks. With default parameters the four optional slots must stay empty.
        CoreRunners out;
        EXPECT_EQ(rig.core(ModelVersion(v), &out), expected[v]);
        EXPECT_NE(out.conditioner, nullptr);
        EXPECT_NE(out.diffusion_model, nullptr);
        EXPECT_EQ(out.high_noise_diffusion_model, nullptr);
        EXPECT_EQ(out.clip_vision, nullptr);
        EXPECT_EQ(out.ip_adapter, nullptr);
        EXPECT_EQ(out.audio_encoder, nullptr);
    }

    // Chroma: a substring anywhere in a name; Ovis Image then takes T5 too.
    rig.tensors["x.distilled_guidance_layer.in_proj.weight.y"] = TensorStorage();
    // Index 0 is the conditioner, since it is built before the diffusion model. The expected spec
    // turns the encoder mask off, sets the pad to 1 and carries the model arguments; version 38
    // gives up its LLM conditioner for it.
    for (int v : { 16, 20, 38 }) {
        EXPECT_EQ(rig.core(ModelVersion(v))[0], t5(v, false, 1, false, true));
    }
    // LingBot: the vision tower by name prefix.
    rig.tensors["text_encoders.llm.visual.blocks.0.w"] = TensorStorage();
    // The tensor name starts with "text_encoders.llm.visual.", which is enough to turn vision on;
    // the tensor itself is an empty record.
    EXPECT_EQ(rig.core(VERSION_LINGBOT_VIDEO)[0], llm(25, true));
}

TEST(ModelBuilders, WanExtrasAndIPAdapter) {
    Rig rig;
    // High-noise runner by path alone, with its own prefix.
    rig.params.high_noise_diffusion_model_path = "high.safetensors";
    CoreRunners out;
    // Extras follow the conditioner and the diffusion model, so index 2 is the first extra
    // throughout this test.
    auto        calls = rig.core(VERSION_WAN2, &out);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], dit("WAN::WanRunner", "model.high_noise_diffusion_model", 21));
    EXPECT_NE(out.high_noise_diffusion_model, nullptr);
    rig.params.high_noise_diffusion_model_path = "";
    // An empty path counts as no path: the build is back to two calls.
    EXPECT_EQ(rig.core(VERSION_WAN2).size(), 2u);

    // CLIP vision for the three WAN 2.1 image descriptions only.
    const std::string vision = "FrozenCLIPVisionEmbedder(; version=21) on clip_vision";
    // The last description is the counterexample: it differs from the first in the task letters
    // alone and must not get CLIP vision.
    for (const char * desc : { "Wan2.1-I2V-14B", "Wan2.1-FLF2V-14B", "Wan2.1-I2V-1.3B", "Wan2.1-T2V-14B" }) {
        SCOPED_TRACE(desc);
        // Has to be set before the build, since the builder takes the description from the
        // diffusion runner it has just made.
        rig.wan_desc  = desc;
        const bool on = strstr(desc, "T2V") == nullptr;
        // out is reused, but core() replaces all of it, so the null check for the T2V case is not
        // fooled by the encoder of the case before.
        calls         = rig.core(VERSION_WAN2, &out);
        EXPECT_EQ(calls.size(), on ? 3u : 2u);
        EXPECT_EQ(out.clip_vision != nullptr, on);
        if (on) {
            EXPECT_EQ(calls[2], vision);
        }
    }
    // With an IP-Adapter the WAN encoder is reused: one CLIP vision call.
    rig.wan_desc               = "Wan2.1-I2V-14B";
    rig.params.ip_adapter_path = "ip.safetensors";
    calls                      = rig.core(VERSION_WAN2, &out);
    // Conditioner, diffusion model, CLIP vision, adapter. A second vision encoder for the adapter
    // would make it five.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2], vision);
    EXPECT_EQ(calls[3], "IPAdapter::IPAdapterRunner(ip_adapter; version=21) on diffusion");
    EXPECT_NE(out.ip_adapter, nullptr);
    // Any other version builds CLIP vision for the IP-Adapter itself.
    calls = rig.core(VERSION_SD1);
    // The fake diffusion runner still reports the WAN image description here, yet there is a
    // single vision call, made for the adapter.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2], "FrozenCLIPVisionEmbedder(; version=0) on clip_vision");
    // Cleared so that the counts below include neither the adapter nor the vision encoder it
    // brings along.
    rig.params.ip_adapter_path = "";

    // The speech encoder of S2V by exact name.
    rig.wan_desc                                        = "Wan2.2-S2V-14B";
    // One suffix too long: a match by substring or prefix, as used for Chroma and LingBot, would
    // wrongly accept this name.
    rig.tensors["wav2vec2.encoder.layer_norm.bias.x"] = TensorStorage();
    EXPECT_EQ(rig.core(VERSION_WAN2_2_S2V).size(), 2u);
    rig.tensors["wav2vec2.encoder.layer_norm.bias"] = TensorStorage();
    calls = rig.core(VERSION_WAN2_2_S2V, &out);
    ASSERT_EQ(calls.size(), 3u);
    // The prefix keeps its trailing dot, unlike the prefixes of the diffusion models.
    EXPECT_EQ(calls[2], "Wav2Vec2::Wav2Vec2ModelRunner(wav2vec2.; version=24) on audio_encoder");
    EXPECT_NE(out.audio_encoder, nullptr);
    // The exact tensor is still present, so it is the version that withholds the encoder here.
    EXPECT_EQ(rig.core(VERSION_WAN2).size(), 2u);  // S2V only
}

TEST(ModelBuilders, ScalePairReachesRunners) {
    Rig rig;
    rig.params.linear_scale    = 0.5f;
    // Zero has to arrive as a value. A builder that took 0 for "not set" would leave the
    // conditioner's second scale at -1 and fail below.
    rig.params.attn_scale      = 0.0f;
    // Without a path no adapter is built, and the last check would dereference a null pointer.
    rig.params.ip_adapter_path = "ip.safetensors";
    CoreRunners out;
    rig.core(VERSION_SD1, &out);
    // Works because the rig's conditioner factories return a ScaleConditioner; the cast gives null
    // if some other class was built.
    auto * cond = dynamic_cast<ScaleConditioner *>(out.conditioner.get());
    ASSERT_NE(cond, nullptr);
    EXPECT_EQ(cond->scales, std::make_pair(0.5f, 0.0f));
    EXPECT_EQ(out.diffusion_model->linear_scale_override, 0.5f);
    EXPECT_EQ(out.diffusion_model->attention_scale_override, 0.0f);
    EXPECT_EQ(out.ip_adapter->linear_scale_override, 0.5f);
}

TEST(ModelBuilders, FailuresLeaveOutputUntouched) {
    Rig                  rig;
    // Put into the output before each build and compared by address. A builder that stored runners
    // one by one would already have replaced it by the time a later step fails.
    const auto           before_cond = std::make_shared<ScaleConditioner>();
    // Expects the build to fail, the output to stay as it was and the error to be logged exactly
    // once. The log is captured before the build starts, and the rig is used by reference, so the
    // settings made just before a call apply.
    auto                 check       = [&](ModelVersion v, const std::string & message) {
        LogCapture  log;
        CoreRunners out;
        out.conditioner = before_cond;
        EXPECT_FALSE(build_core_runners(rig.context(v), out));
        EXPECT_EQ(out.conditioner, before_cond);
        EXPECT_EQ(out.diffusion_model, nullptr);
        EXPECT_EQ(log.count(DV_LOG_ERROR, message), 1u) << message;
    };
    // A tokenizer file for a slot nothing consumed.
    rig.params.tokenizer = "clip-l=/nowhere/tokenizer.json";
    // The rig's fake conditioners never look at the tokenizers passed to them, so the clip-l entry
    // is left over and must be reported instead of being ignored.
    check(VERSION_FLUX, "failed to build model runners: tokenizer slot 'clip-l' does not target an active, "
                        "supported text encoder; SD3 uses the clip-l and clip-g slots");
    // Reset at once, because the leftover slot would otherwise be a second reason for the next
    // cases to fail.
    rig.params.tokenizer = nullptr;
    // A constructor that refuses its weights, after the conditioner was built.
    rig.throw_in = "UNetModelRunner";
    check(VERSION_SD1, "failed to build model runners: refused weights of UNetModelRunner");
    // At the IP-Adapter step.
    rig.throw_in               = "IPAdapter::IPAdapterRunner";
    rig.params.ip_adapter_path = "ip.safetensors";
    // By now the conditioner, diffusion model and vision encoder have all been made, so this
    // covers a failure late in the build.
    check(VERSION_SD1, "failed to build model runners: refused weights of IPAdapter::IPAdapterRunner");
    rig.params.ip_adapter_path = "";
    rig.throw_in.clear();
    // A family without a factory: the real table without LingBot's
    // transformer, so the case does not depend on which families a build
    // lacks; its conditioner is still made.
    rig.context(VERSION_LINGBOT_VIDEO);
    {
        LogCapture  log;
        CoreRunners out;
        // A local copy of the table, so removing an entry leaves the default factories of other
        // tests alone.
        Factories   without = default_factories();
        // Requires that the entry was there. If the class were renamed, the erase would remove
        // nothing and the case would no longer test a missing family.
        ASSERT_EQ(without.diffusion_models.erase("LingBotVideo::LingBotVideoRunner"), 1u);
        Context c   = rig.context(VERSION_LINGBOT_VIDEO);
        c.factories = &without;
        EXPECT_FALSE(build_core_runners(c, out));
        EXPECT_EQ(log.count(DV_LOG_ERROR, "failed to build model runners: model family "
                                          "'LingBotVideo::LingBotVideoRunner' is not available in this build"),
                  1u);
    }
    // A malformed tokenizer text.
    rig.params.tokenizer = "nope=x";
    // Fails on the slot name; the error lists the names that are accepted.
    check(VERSION_SD1, "failed to build model runners: unknown tokenizer slot 'nope'; expected main, clip-l or clip-g");
}

// The default factories make the T5 families' conditioners with the
// settings their rows carry (no weights: every encoder absent).
TEST(ModelBuilders, T5FamilyConditioners) {
    struct Case {
        const char * name;
        ModelVersion version;
        // Adds the tensor name that turns a Flux version into Chroma.
        bool         chroma;
        // May be null, which stands for no model arguments.
        const char * model_args;
        const char * cls;
        bool         use_mask;
        int          mask_pad;
    };
    // The mask and pad columns are compared for T5CLIPEmbedder rows alone; in the SD3, Flux and
    // MiniT2I rows they are placeholders.
    const std::vector<Case> cases = {
        { "SD3", VERSION_SD3, false, nullptr, "SD3CLIPEmbedder", false, 0 },
        { "Flux", VERSION_FLUX, false, nullptr, "FluxCLIPEmbedder", false, 0 },
        { "Chroma: no encoder mask, one pad unmasked", VERSION_FLUX, true, nullptr, "T5CLIPEmbedder", false, 1 },
        { "Chroma with model arguments", VERSION_FLUX, true, "chroma_use_t5_mask=on,chroma_t5_mask_pad=3",
          "T5CLIPEmbedder", true, 3 },
        { "Wan: UMT5 with the mask, arguments not read", VERSION_WAN2, false, "chroma_t5_mask_pad=3", "T5CLIPEmbedder",
          true, 0 },
        { "MiniT2I", VERSION_MINIT2I, false, nullptr, "MiniT2IConditioner", false, 0 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so the Chroma tensor of one row cannot change the conditioner
        // of the next.
        Rig rig;
        if (c.chroma) {
            rig.tensors["distilled_guidance_layer.in_proj.weight"] = TensorStorage();
        }
        rig.params.model_args                   = c.model_args;
        const Context                      ctx  = rig.context(c.version);
        const RunnerSpec                   spec = core_runner_specs(ctx).first;
        const TokenizerConfig              tokenizers(nullptr);
        const std::map<std::string, std::string> embeddings;
        // Checked before the lookup, so a wrong class is reported by name and not tested against
        // the wrong settings.
        ASSERT_EQ(spec.cls, c.cls);
        // The call is put together by hand, without build_core_runners, so the conditioner is made
        // from its own spec alone. The spec, context, tokenizers and embeddings are named locals
        // and live until the end of the case.
        const FactoryCall call{ spec, ctx, nullptr, tokenizers, embeddings };
        const std::shared_ptr<Conditioner> cond = default_factories().conditioners.at(spec.cls)(call);
        ASSERT_NE(cond, nullptr);
        // Null for the SD3, Flux and MiniT2I conditioners, which then skip the T5 checks.
        if (auto * t5 = dynamic_cast<T5CLIPEmbedder *>(cond.get())) {
            EXPECT_EQ(t5->use_t5_mask, c.use_mask);
            EXPECT_EQ(t5->t5_mask_pad, c.mask_pad);
            // the vocabulary: the prompt's ids as that vocabulary's tokenizer gives them
            T5UniGramTokenizer   want(c.version == VERSION_WAN2);
            std::vector<int32_t> a, b;
            // Which vocabulary was loaded is checked by its effect: the same prompt must give the
            // same ids as a tokenizer made directly for that vocabulary, UMT5 for WAN and plain T5
            // otherwise.
            t5->t5_tokenizer.encode("a red cat", a, TokenPieceCallback(), nullptr);
            want.encode("a red cat", b, TokenPieceCallback(), nullptr);
            EXPECT_EQ(a, b);
        }
        ConditionerParams params;
        params.text = "a cat";
        // With no encoder weights the result is an empty condition, not a failure; MiniT2I is the
        // exception and still returns a condition.
        EXPECT_EQ(cond->get_learned_condition(1, params).empty(), c.version != VERSION_MINIT2I);
    }
}

// Real constructors that refuse their weights end the build with the
// message, never the process.
TEST(ModelBuilders, RealConstructorRefusals) {
    Rig       rig;
    // Real diffusion factories behind fake conditioners, so the refusal can only come from the
    // diffusion model.
    Factories mixed        = default_factories();
    mixed.conditioners     = rig.factories.conditioners;
    // An absurd block index in a tensor name, which the real Flux constructor must turn down.
    rig.tensors["model.diffusion_model.double_blocks.100000.img_attn.qkv.weight"] = TensorStorage();
    LogCapture  log;
    CoreRunners out;
    Context     c = rig.context(VERSION_FLUX);
    c.factories   = &mixed;
    // The constructor's exception has to be caught inside the builder; if it escaped, the test
    // would end here instead of seeing false.
    EXPECT_FALSE(build_core_runners(c, out));
    EXPECT_EQ(out.diffusion_model, nullptr);
    bool found = false;
    // The wording after the common prefix is left open. Searching backwards from position 0 can
    // match only at the start of the message, so this is a starts-with test.
    for (const auto & line : log.lines) {
        found = found || (line.level == DV_LOG_ERROR &&
                          LogCapture::message_of(line.text).rfind("failed to build model runners: ", 0) == 0);
    }
    EXPECT_TRUE(found);
}

// The LTXAV embedder is built: a Gemma narrower than the projection reads
// ends the build with a message naming both widths.
TEST(ModelBuilders, LTXAVEmbedderFactory) {
    Rig rig;
    for (const dv_fixture::FixtureTensor & t :
         dv_fixture::llm_text_tensors(dv_fixture::llm_fixture("gemma3_12b"), "text_encoders.llm")) {
        // Copies name, shape and type into a storage record; the constructor learns the encoder's
        // width from the shapes, without any tensor data.
        rig.tensors[t.name] = dv_test::storage_record({ t.name, t.ne, t.type });
    }
    LogCapture  log;
    CoreRunners out;
    Context     c = rig.context(VERSION_LTXAV);
    // With no table in the context the build uses the default factories, so the real embedder is
    // made and not the rig's fake conditioner.
    c.factories   = nullptr;
    EXPECT_FALSE(build_core_runners(c, out));
    EXPECT_EQ(out.conditioner, nullptr);
    // The fixture's encoder is 64 wide against the 3840 features the projection reads, so the
    // mismatch is found while building and not at the first prompt.
    EXPECT_EQ(log.count(DV_LOG_ERROR, "failed to build model runners: the Gemma text encoder under "
                                      "'text_encoders.llm' is 64 features wide, and the LTXAV text projection "
                                      "reads states of 3840 features"),
              1u);
}

// The default factory of "Qwen Image" and "Qwen Image Layered": the
// builders' constructor reads the block count and the model argument, the
// layered version its extra condition; a block index of 4096 refuses.
TEST(ModelBuilders, QwenImageFactory) {
    for (ModelVersion v : { VERSION_QWEN_IMAGE, VERSION_QWEN_IMAGE_LAYERED }) {
        SCOPED_TRACE(int(v));
        Rig       rig;
        Factories mixed              = default_factories();
        // The conditioners stay fake, so the result depends on the diffusion runner alone.
        mixed.conditioners           = rig.factories.conditioners;
        rig.params.model_args        = "qwen_image_zero_cond_t=yes";
        // Indices 0, 1 and 2 yield the three layers checked below: the block count comes from the
        // tensor names, since the records themselves are empty.
        for (int i = 0; i < 3; ++i) {
            rig.tensors["model.diffusion_model.transformer_blocks." + std::to_string(i) + ".img_mod.1.weight"] =
                TensorStorage();
        }
        CoreRunners out;
        Context     c = rig.context(v);
        c.factories   = &mixed;
        ASSERT_TRUE(build_core_runners(c, out));
        auto * runner = dynamic_cast<Qwen::QwenImageRunner *>(out.diffusion_model.get());
        ASSERT_NE(runner, nullptr);
        EXPECT_EQ(runner->get_desc(), "qwen_image");
        EXPECT_EQ(runner->config.num_layers, 3);
        EXPECT_TRUE(runner->config.zero_cond_t);
        // Both versions share one runner class; the extra condition is what sets the layered one
        // apart.
        EXPECT_EQ(runner->config.use_addition_t_cond, v == VERSION_QWEN_IMAGE_LAYERED);
        EXPECT_EQ(runner->prefix, "model.diffusion_model");

        // The context points at the rig's map, so the next build sees this name without a new
        // context. 4096 is the first index past the limit; 4095 is the highest the message allows.
        rig.tensors["model.diffusion_model.transformer_blocks.4096.img_mod.1.weight"] = TensorStorage();
        LogCapture  log;
        // A separate result, so the null check below is not met by the runner that the first build
        // left in out.
        CoreRunners refused;
        EXPECT_FALSE(build_core_runners(c, refused));
        EXPECT_EQ(refused.diffusion_model, nullptr);
        EXPECT_EQ(log.count(DV_LOG_ERROR, "failed to build model runners: qwen_image: block index in "
                                          "'model.diffusion_model.transformer_blocks.4096.img_mod.1.weight' is not "
                                          "below 4096"),
                  1u);
    }
}

// The counterpart of dit() for autoencoders; extra arguments again bring their own leading comma.
std::string vae_of(const std::string & cls, const std::string & prefix, int v, const std::string & args = "") {
    return cls + "(" + prefix + "; version=" + std::to_string(v) + args + ") on vae";
}
const std::string kKL = ", decode_only=false, video_decoder=false";

TEST(ModelBuilders, AutoencoderTable) {
    Rig        rig;
    // The flags by position, as the tests use them: a tiny autoencoder is wanted, it serves for
    // preview only, the audio autoencoder is built, and the VAE file failed to load.
    VAEOptions tae_preview{ true, true, false, false };
    VAEOptions tae_only{ true, false, false, false };
    VAEOptions audio{ false, false, true, false };
    // The pixel-space set: FakeVAE whatever the tiny autoencoder wants; the
    // audio autoencoder still.
    for (int v : { 20, 35, 41, 48, 53, 54 }) {
        SCOPED_TRACE(v);
        VAERunners out;
        LogCapture log;
        // A single call even though a tiny autoencoder with preview was asked for, so these
        // versions ignore both flags.
        EXPECT_EQ(rig.vae(ModelVersion(v), tae_preview, &out),
                  (std::vector<std::string>{ vae_of("FakeVAE", "", v) }));
        EXPECT_EQ(out.preview, nullptr);
        EXPECT_EQ(log.count(DV_LOG_INFO, "using FakeVAE"), 1u);
        // The audio autoencoder is built after the image one, so it comes second in the list.
        EXPECT_EQ(rig.vae(ModelVersion(v), audio),
                  (std::vector<std::string>{ vae_of("FakeVAE", "", v), vae_of("LTXV::LTXAudioVAERunner", "", v) }));
    }
    // MiniMax-H3 has an audio class of its own, where the versions above fall to the LTX one.
    EXPECT_EQ(rig.vae(VERSION_MINIMAX_H3, audio)[1], vae_of("MiniMaxH3::AudioVAERunner", "", 34));

    struct Row {
        int         version;
        std::string full;
        std::string tiny;
    };
    const std::string fs = "first_stage_model";
    // Tiny image autoencoders read from "decoder.layers" and tiny video ones from "decoder". The
    // full class does not decide which is used: version 28 has the WAN autoencoder with the tiny
    // image one, while 30, 46 and 52 pair the same class with the tiny video one.
    const Row rows[] = {
        { 0, vae_of("AutoEncoderKL", fs, 0, kKL), vae_of("TinyImageAutoEncoder", "decoder.layers", 0, ", preview=true") },
        { 21, vae_of("WAN::WanVAERunner", fs, 21, ", flag=false"), vae_of("TinyVideoAutoEncoder", "decoder", 21, ", preview=true") },
        { 28, vae_of("WAN::WanVAERunner", fs, 28, ", flag=false"), vae_of("TinyImageAutoEncoder", "decoder.layers", 28, ", preview=true") },
        { 29, vae_of("Hunyuan::HunyuanVideoVAERunner", fs, 29, ", flag=false"), vae_of("TinyVideoAutoEncoder", "decoder", 29, ", preview=true") },
        { 33, vae_of("LTXVideoVAE", fs, 33, ", flag=false"), vae_of("TinyVideoAutoEncoder", "decoder", 33, ", preview=true") },
        { 34, vae_of("MiniMaxH3VAE::MiniMaxH3VideoVAERunner", fs, 34), vae_of("TinyVideoAutoEncoder", "decoder", 34, ", preview=true") },
        { 47, vae_of("MageVAE::MageVAERunner", fs, 47), vae_of("TinyImageAutoEncoder", "decoder.layers", 47, ", preview=true") },
        { 57, vae_of("WAN::WanVAERunner", fs, 57, ", flag=false"), vae_of("TinyVideoAutoEncoder", "decoder", 57, ", preview=true") },
        { 30, vae_of("WAN::WanVAERunner", fs, 30, ", flag=false"), vae_of("TinyVideoAutoEncoder", "decoder", 30, ", preview=true") },
        { 46, vae_of("WAN::WanVAERunner", fs, 46, ", flag=false"), vae_of("TinyVideoAutoEncoder", "decoder", 46, ", preview=true") },
        { 52, vae_of("WAN::WanVAERunner", fs, 52, ", flag=false"), vae_of("TinyVideoAutoEncoder", "decoder", 52, ", preview=true") },
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(r.version);
        LogCapture log;
        // With preview the tiny autoencoder is built in addition to the full one, and after it.
        EXPECT_EQ(rig.vae(ModelVersion(r.version), tae_preview), (std::vector<std::string>{ r.full, r.tiny }));
        EXPECT_EQ(log.count(DV_LOG_INFO, "using VAE for encoding / decoding"), 1u);
        EXPECT_EQ(log.count(DV_LOG_INFO, "using TAE for preview"), 1u);
        std::string tiny_work = r.tiny;
        // 12 is the length of "preview=true". When the tiny autoencoder does the real work its
        // description differs from the preview row in this flag alone.
        tiny_work.replace(tiny_work.find("preview=true"), 12, "preview=false");
        // Without preview the tiny autoencoder replaces the full one, so there is one call and not
        // two.
        EXPECT_EQ(rig.vae(ModelVersion(r.version), tae_only), (std::vector<std::string>{ tiny_work }));
    }

    // PiD: the override picks the full autoencoder; the tiny one follows the
    // model version.
    const std::pair<int, std::string> pid[] = {
        { -1, vae_of("AutoEncoderKL", fs, 43, kKL) }, { 0, vae_of("AutoEncoderKL", fs, 16, kKL) },
        { 1, vae_of("AutoEncoderKL", fs, 15, kKL) },  { 2, vae_of("AutoEncoderKL", fs, 31, kKL) },
        { 3, vae_of("WAN::WanVAERunner", fs, 21, ", flag=false") },
    };
    for (const auto & [format, full] : pid) {
        // -1 keeps PiD's own version 43. The others make the full autoencoder that of another
        // version, as its description shows: 0 gives 16, 1 gives 15, 2 gives 31 and 3 gives the
        // WAN class with 21. The tiny one stays at 43 throughout.
        rig.params.vae_format = dv_vae_format_t(format);
        EXPECT_EQ(rig.vae(VERSION_PID, tae_preview),
                  (std::vector<std::string>{ full, vae_of("TinyImageAutoEncoder", "decoder.layers", 43, ", preview=true") }));
    }
    // A valid override changes nothing for other versions; an invalid one
    // warns once and is auto.
    EXPECT_EQ(rig.vae(VERSION_FLUX)[0], vae_of("AutoEncoderKL", fs, 16, kKL));
    {
        // Outside the range -1 to 3 used above, so the result must equal that of -1: the
        // autoencoder of version 43.
        rig.params.vae_format = dv_vae_format_t(7);
        LogCapture log;
        EXPECT_EQ(rig.vae(VERSION_PID)[0], vae_of("AutoEncoderKL", fs, 43, kKL));
        EXPECT_EQ(log.count(DV_LOG_WARN, "invalid VAE format override, using auto"), 1u);
    }
}

TEST(ModelBuilders, AutoencoderFailureLeavesOutput) {
    Rig        rig;
    // A real object on the rig's VAE backend, placed in the output to show by its address that the
    // failed build did not overwrite it.
    const auto before = std::make_shared<ScaleVAE>(rig.backends.runtime_backend(BACKEND_MODULE_VAE), rig.manager);
    rig.throw_in      = "AutoEncoderKL";
    LogCapture log;
    VAERunners out;
    out.vae = before;
    EXPECT_FALSE(build_vae_runners(rig.context(VERSION_SD1), VAEOptions{}, out));
    EXPECT_EQ(out.vae, before);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "failed to build model runners: refused weights of AutoEncoderKL"), 1u);
}

TEST(ModelBuilders, SdxlConvScale) {
    Rig rig;
    // The text shows 0.031 because the value is rounded for the log; the scale applied is 1/32 =
    // 0.03125, as checked below.
    const std::string warning =
        "No valid VAE specified in vae_path or force_sdxl_vae_conv_scale set, using Conv2D scale 0.031";
    // failed goes into the fourth build option. The scale is expected when no path is given, when
    // it is forced, or when the file failed to load, so a path alone is not enough to prevent it.
    struct Case {
        const char * name;
        const char * vae_path;
        bool         force;
        bool         failed;
        bool         scaled;
    };
    const Case cases[] = {
        { "no vae_path", "", false, false, true },
        { "vae loaded", "vae.safetensors", false, false, false },
        { "forced", "vae.safetensors", true, false, true },
        { "vae file failed", "vae.safetensors", false, true, true },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        rig.params.vae_path                  = c.vae_path;
        rig.params.force_sdxl_vae_conv_scale = c.force;
        // 9 and 13 take the scale; 0 is the control, which must stay unscaled and silent in all
        // four cases.
        for (int v : { 9, 13, 0 }) {
            LogCapture log;
            VAERunners out;
            rig.vae(ModelVersion(v), VAEOptions{ false, false, false, c.failed }, &out);
            const bool scaled = c.scaled && v != 0;
            // -1 means the setter was never called, which is stricter than a scale of 1. Both
            // numbers are exact as floats, so comparing for equality is sound.
            EXPECT_EQ(static_cast<ScaleVAE *>(out.vae.get())->conv_scale, scaled ? 0.03125f : -1.0f);
            EXPECT_EQ(log.count(DV_LOG_WARN, warning), scaled ? 1u : 0u);
        }
    }
}

TEST(ModelBuilders, PixArtLatentScale) {
    Rig       rig;
    Factories real = default_factories();  // the real AutoEncoderKL
    // Builds the PixArt autoencoder once and returns its latent scale, with the number of refused
    // arguments in warnings. A missing autoencoder gives 0, which differs from the scales expected
    // below.
    auto scale_of = [&](const char * model_args, bool size_embedder, size_t * warnings) {
        rig.params.model_args = model_args;
        // Starts from an empty map, so the size embedder of an earlier call does not linger and
        // alter the scale.
        rig.tensors           = TensorStorageMap();
        if (size_embedder) {
            rig.tensors["model.diffusion_model.csize_embedder.mlp.0.weight"] = TensorStorage();
        }
        LogCapture log;
        Context    c = rig.context(VERSION_PIXART);
        c.factories  = &real;
        VAERunners out;
        EXPECT_TRUE(build_vae_runners(c, VAEOptions{}, out));
        auto * kl = dynamic_cast<AutoEncoderKL *>(out.vae.get());
        EXPECT_NE(kl, nullptr);
        *warnings = 0;
        // Adds the comparison result as 0 or 1. Only warnings that start with the refusal text
        // count, so other warnings during the build do not disturb the number.
        for (const auto & l : log.lines) {
            *warnings += l.level == DV_LOG_WARN &&
                         LogCapture::message_of(l.text).rfind("ignoring invalid PixArt model arg '", 0) == 0;
        }
        return kl != nullptr ? kl->scale_factor : 0.0f;
    };
    size_t      warnings = 0;
    // The scale with no argument and no size embedder; the refused arguments below must all fall
    // back to it.
    const float base     = scale_of("", false, &warnings);
    const float embedder = scale_of("", true, &warnings);
    uint32_t    bits     = 0;
    // Compares the bit pattern, so even a difference in the last place fails. The exponent bits of
    // 0x3E3A8588 give 1/8 and the mantissa about 1.4572, which makes roughly 0.18215.
    memcpy(&bits, &embedder, 4);
    EXPECT_EQ(bits, 0x3E3A8588u);
    // An explicit argument wins over the scale implied by the size embedder, and an unrelated key
    // beside it does no harm.
    EXPECT_EQ(scale_of("pixart_vae_scale_factor=0.5,other=1", true, &warnings), 0.5f);
    // A semicolon separates arguments as well as a comma, and of two valid values the later one
    // counts.
    EXPECT_EQ(scale_of("pixart_vae_scale_factor=0.5;pixart_vae_scale_factor=0.25", false, &warnings), 0.25f);
    // Only a finite number above zero is taken. Each of these is refused with one warning and
    // leaves the default scale in place.
    for (const char * bad : { "pixart_vae_scale_factor=0", "pixart_vae_scale_factor=-1", "pixart_vae_scale_factor=inf",
                              "pixart_vae_scale_factor=nan", "pixart_vae_scale_factor=abc" }) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(scale_of(bad, false, &warnings), base);
        EXPECT_EQ(warnings, 1u);
    }
    // A refused value does not undo an earlier valid one: 0.5 stays, with one warning for the -2.
    EXPECT_EQ(scale_of("pixart_vae_scale_factor=0.5,pixart_vae_scale_factor=-2", true, &warnings), 0.5f);
    EXPECT_EQ(warnings, 1u);
}

TEST(ModelBuilders, MiniMaxH3AutoencoderIsBuiltByTheClassicRoad) {
    Rig       rig;
    Factories real = default_factories();  // the real MiniMax-H3 runner
    // No tensors at all: this runner can be constructed without its weights being listed.
    rig.tensors    = TensorStorageMap();
    Context c      = rig.context(VERSION_MINIMAX_H3);
    c.factories    = &real;
    VAERunners out;
    ASSERT_TRUE(build_vae_runners(c, VAEOptions{}, out));
    auto * h3 = dynamic_cast<MiniMaxH3VAE::MiniMaxH3VideoVAERunner *>(out.vae.get());
    ASSERT_NE(h3, nullptr);
    EXPECT_EQ(h3->get_desc(), "minimax_h3_video_vae");
    EXPECT_EQ(h3->prefix, "first_stage_model");
    // Contrast with the factory table, where a decode-only flag is part of the AutoEncoderKL
    // description but not of this one.
    EXPECT_FALSE(h3->decode_only);  // the classic road builds the encoder too
}

TEST(ModelBuilders, MiniMaxH3AudioAutoencoderIsBuiltByTheClassicRoad) {
    Rig       rig;
    Factories real = default_factories();  // the real MiniMax-H3 audio runner
    rig.tensors    = TensorStorageMap();
    Context c      = rig.context(VERSION_MINIMAX_H3);
    c.factories    = &real;
    VAEOptions options;
    // The audio autoencoder is opt-in; without this flag out.audio_vae would stay null.
    options.build_audio_vae = true;
    VAERunners out;
    ASSERT_TRUE(build_vae_runners(c, options, out));
    auto * h3 = dynamic_cast<MiniMaxH3::AudioVAERunner *>(out.audio_vae.get());
    ASSERT_NE(h3, nullptr);
    EXPECT_EQ(h3->get_desc(), "minimax_h3_audio_vae");
    EXPECT_FALSE(h3->decode_only);  // the classic road builds the encoder too
    // Input and output rates are the same, so what the encoder takes in and the decoder gives back
    // share one rate.
    EXPECT_EQ(h3->output_sample_rate(), 32000);
    EXPECT_EQ(h3->input_sample_rate(), 32000);
}

// The S2V road's speech encoder through the real factory: the base layout
// detected from the final norm's 768 entries, and a file without the
// positional convolution's weight-norm pair refused as a load failure
// instead of ending the worker.
TEST(ModelBuilders, Wav2Vec2IsBuiltOrRefusedByTheS2VRoad) {
    Rig rig;
    rig.wan_desc = "Wan2.2-S2V-14B";
    rig.factories.audio_encoders["Wav2Vec2::Wav2Vec2ModelRunner"] =
        default_factories().audio_encoders.at("Wav2Vec2::Wav2Vec2ModelRunner");
    TensorStorage bias;
    bias.n_dims = 1;
    bias.ne[0]  = 768;
    // The exact name that switches the encoder on. At this point it is the only tensor, so the
    // encoder is attempted but its positional convolution is missing.
    rig.tensors["wav2vec2.encoder.layer_norm.bias"] = bias;
    {
        LogCapture  log;
        CoreRunners out;
        EXPECT_FALSE(build_core_runners(rig.context(VERSION_WAN2_2_S2V), out));
        EXPECT_EQ(out.audio_encoder, nullptr);
        EXPECT_EQ(log.count(DV_LOG_ERROR,
                            "failed to build model runners: wav2vec2.encoder.pos_conv_embed.conv: the file holds "
                            "neither weight_g and weight_v nor parametrizations.weight.original0 and original1 "
                            "(missing wav2vec2.encoder.pos_conv_embed.conv.parametrizations.weight.original0)"),
                  1u);
    }
    TensorStorage g, v;
    // In the usual layout of this convolution v is 128 samples long, with 48 input channels per
    // group and 768 outputs, so 768 / 48 = 16 groups.
    g.n_dims = v.n_dims = 3;
    g.ne[0] = v.ne[0] = 128;
    v.ne[1]           = 48;
    v.ne[2]           = 768;
    // This is the older naming of the pair. The error above names the parametrizations spelling as
    // the other accepted one.
    rig.tensors["wav2vec2.encoder.pos_conv_embed.conv.weight_g"] = g;
    rig.tensors["wav2vec2.encoder.pos_conv_embed.conv.weight_v"] = v;
    CoreRunners out;
    rig.core(VERSION_WAN2_2_S2V, &out);
    ASSERT_NE(out.audio_encoder, nullptr);
    EXPECT_EQ(out.audio_encoder->get_desc(), "wav2vec2");
    EXPECT_EQ(out.audio_encoder->config.embed_dim, 768);
    // Twelve layers although no layer tensor is listed, so the count comes from the detected
    // layout and not from the names.
    EXPECT_EQ(out.audio_encoder->config.num_layers, 12);
    EXPECT_EQ(out.audio_encoder->config.feat_extract_norm, "group");
    EXPECT_EQ(out.audio_encoder->prefix, "wav2vec2.");
}

TEST(ModelBuilders, ControlNetAndExtensions) {
    Rig rig;
    {
        LogCapture                  log;
        std::shared_ptr<ControlNet> out;
        // The rig registers no factory for a control net, so the builder must report the family as
        // unavailable, not crash or return an empty success.
        EXPECT_FALSE(build_control_net_runner(rig.context(VERSION_SD1), out));
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(log.count(DV_LOG_ERROR,
                            "failed to build model runners: model family 'ControlNet' is not available in this build"),
                  1u);
    }
    std::vector<std::shared_ptr<GenerationExtension>> list = {
        std::make_shared<dv_test::FakeExtension>(std::vector<dv_test::ParamDecl>{}, std::set<std::string>{})
    };
    GenerationExtensionInitContext c;
    // The list is edited in place: the build succeeds, yet the fake extension is gone afterwards.
    // Callers must therefore not take an emptied list as a sign of failure.
    EXPECT_TRUE(build_extension_runners(c, list));
    EXPECT_TRUE(list.empty());
}

} // namespace test_model_builders
