// Engine initialisation and runner groups over small weight files and
// counting factories: each parameter check fails with its message before
// any file is opened (no "loading model from" line), the thread's executor
// is restored after failures and exceptions, the generators and the pool
// follow their parameters; then the groups: an unchanged refresh rebuilds
// nothing, a rewritten autoencoder file rebuilds the autoencoders alone
// (the core runners stay the same objects) and empties the conditioning
// cache, a new version rebuilds all four, an unrecognised update changes
// nothing, a new alphas_cumprod file rebuilds the core group, a failed build
// makes the next refresh rebuild everything, and ContextOperation refuses
// another thread and a re-entrant call. The weight-type lines are checked
// byte for byte against a format written out here.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "fake_engine_runners.h"
#include "fake_gpu.h"
#include "halden_fixtures.h"

#include "core/parallel.h"
#include "core/system.h"
#include "model/diffusion/ip_adapter.h"
#include "model/te/clip_vision.h"
#include "model_loader.h"
#include "model_manager.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"

#include <math.h>
#include <stdio.h>

#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace test_diffusion_engine_init {

using dv_test::LogCapture;
using dv_test::ParamDecl;
using namespace dv::model_builders;
using block_test::TempDir;
using dv_fixture::Fill;
using dv_fixture::FixtureTensor;
using dv_fixture::write_fixture_file;

bool has_prefix_line(const LogCapture & log, int level, const std::string & prefix) {
    for (const auto & l : log.lines) {
        if (l.level == level && LogCapture::message_of(l.text).rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

size_t count_if_prefix(const LogCapture & log, const std::string & prefix) {
    size_t n = 0;
    for (const auto & l : log.lines) {
        n += LogCapture::message_of(l.text).rfind(prefix, 0) == 0;
    }
    return n;
}

std::vector<std::string> lines_starting(const LogCapture & log, const std::string & prefix) {
    std::vector<std::string> out;
    for (const auto & l : log.lines) {
        const std::string m = LogCapture::message_of(l.text);
        if (m.rfind(prefix, 0) == 0) {
            out.push_back(m);
        }
    }
    return out;
}

TEST(EngineInit, ParameterChecksBeforeAnyFile) {
    struct Case {
        const char *                            name;
        std::function<void(dv_ctx_params_t &)> set;
        std::string                             message;  // "" : checked by its own checker
        bool                                    prefix_only = false;
    };
    const std::string scale = "scale overrides must be finite positive values, or 0 to keep model defaults";
    const Case        cases[] = {
        { "fp8 rule", [](dv_ctx_params_t & p) { p.tensor_type_rules = "attn=f8_e4m3"; },
          "FP8 is not supported by this dade build (tensor type rule 'attn=f8_e4m3')" },
        { "attn -1", [](dv_ctx_params_t & p) { p.attn_scale = -1.0f; }, scale },
        { "attn inf", [](dv_ctx_params_t & p) { p.attn_scale = INFINITY; }, scale },
        { "linear nan", [](dv_ctx_params_t & p) { p.linear_scale = NAN; }, scale },
        { "attn 1e-40", [](dv_ctx_params_t & p) { p.attn_scale = 1e-40f; }, scale },
        { "cache -1", [](dv_ctx_params_t & p) { p.conditioning_cache_size = -1; },
          "conditioning_cache_size must be non-negative" },
        { "flash", [](dv_ctx_params_t & p) { p.flash_attn_mode = "diffusion=maybe"; },
          "invalid flash_attn_mode 'diffusion=maybe': ", true },
        { "conv", [](dv_ctx_params_t & p) { p.conv_direct_mode = "vae=sometimes"; },
          "invalid conv_direct_mode 'vae=sometimes': ", true },
        { "max_vram", [](dv_ctx_params_t & p) { p.max_vram = "=x"; }, "", false },
    };
    dv::ParallelExecutor outer(1);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        dv_ctx_params_t p;
        dv_ctx_params_init(&p);
        p.model_path = "/nonexistent/model.safetensors";
        c.set(p);
        ZeziriZereduvivDADE engine;
        LogCapture          log;
        dv::parallel_detail::executor = &outer;
        EXPECT_FALSE(engine.init(&p));
        EXPECT_EQ(dv::parallel_detail::executor, &outer);
        EXPECT_FALSE(has_prefix_line(log, DV_LOG_INFO, "loading model from"));
        if (!c.message.empty()) {
            if (c.prefix_only) {
                EXPECT_TRUE(has_prefix_line(log, DV_LOG_ERROR, c.message));
            } else {
                EXPECT_EQ(log.count(DV_LOG_ERROR, c.message), 1u);
            }
        } else {
            EXPECT_TRUE(has_prefix_line(log, DV_LOG_ERROR, ""));
        }
        EXPECT_EQ(log.count(DV_LOG_WARN, "INT8 tensorwise/convrot is disabled in this build and FP8 weights are "
                                         "converted to F16 at load time. Some operators may be unsupported and "
                                         "performance may be lower."),
                  1u);
    }
    dv::parallel_detail::executor = nullptr;

    // Zero of either sign and a cache of 0 pass the checks: the model file
    // is tried, and the pool and generators are in place.
    dv_ctx_params_t p;
    dv_ctx_params_init(&p);
    p.model_path              = "/nonexistent/model.safetensors";
    p.linear_scale            = 0.0f;
    p.attn_scale              = -0.0f;
    p.conditioning_cache_size = 0;
    p.n_threads               = 0;
    p.rng_type                = RNG_TYPE_CUDA;
    p.sampler_rng_type        = RNG_TYPE_CUDA;
    ZeziriZereduvivDADE engine;
    LogCapture          log;
    EXPECT_FALSE(engine.init(&p));
    EXPECT_EQ(log.count(DV_LOG_INFO, "loading model from '/nonexistent/model.safetensors'"), 1u);
    EXPECT_EQ(engine.n_threads, 0);
    ASSERT_NE(engine.executor, nullptr);
    EXPECT_EQ(engine.executor->thread_count(), dv_get_num_physical_cores());
    EXPECT_EQ(engine.conditioning_cache.capacity(), 0u);
    EXPECT_EQ(engine.sampler_rng, engine.rng);
    EXPECT_EQ(dv::parallel_detail::executor, nullptr);

    p.sampler_rng_type = RNG_TYPE_CPU;
    ZeziriZereduvivDADE two;
    EXPECT_FALSE(two.init(&p));
    EXPECT_NE(two.sampler_rng, two.rng);
    EXPECT_NE(two.sampler_rng, nullptr);
}

// ---------------------------------------------------------------------------
// Groups over small files
// ---------------------------------------------------------------------------

const std::vector<FixtureTensor> kCore = {
    { "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight", { 768, 4 }, Fill::Embedding,
      DADE_TYPE_F16 },
    { "model.diffusion_model.input_blocks.0.0.weight", { 3, 3, 4, 8 } },
    { "model.diffusion_model.middle_block.1.norm.weight", { 8 }, Fill::NormOne },
};
const std::vector<FixtureTensor> kVae = { { "decoder.conv_in.weight", { 3, 3, 4, 8 } } };

// A conditioner whose result is never empty, so the cache stores it.
class StoringConditioner : public dv_test::FakeConditioner {
  public:
    StoringConditioner() :
        FakeConditioner({ { "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight", { 768, 4 },
                            DADE_TYPE_F16 } }) {}
    DiffusionCondition get_learned_condition(int, const ConditionerParams &) override {
        DiffusionCondition c;
        c.c_crossattn = dv::Tensor<float>::from_vector({ 1.0f });
        return c;
    }
};

struct Rig {
    TempDir                              dir;
    std::string                          model = dir.path + "/model.safetensors";
    std::string                          vae   = dir.path + "/vae.safetensors";
    std::string                          alphas = dir.path + "/alphas.safetensors";
    Factories                            factories;
    int                                  core_builds = 0;
    int                                  vae_builds  = 0;
    bool                                 fail_core   = false;
    std::unique_ptr<ZeziriZereduvivDADE> engine = std::make_unique<ZeziriZereduvivDADE>();

    Rig() {
        write(model, kCore, 1);
        write(vae, kVae, 1);
        factories.conditioners["FrozenCLIPEmbedderWithCustomWords"] = [this](const FactoryCall &)
            -> std::shared_ptr<Conditioner> {
            ++core_builds;
            if (fail_core) {
                throw std::runtime_error("refused");
            }
            return std::make_shared<StoringConditioner>();
        };
        factories.diffusion_models["UNetModelRunner"] = [this](const FactoryCall & c)
            -> std::shared_ptr<DiffusionModelRunner> {
            return std::make_shared<dv_test::FakeDiffusionRunner>(
                c.backend, engine->model_manager,
                std::vector<ParamDecl>{ { "input_blocks.0.0.weight", { 3, 3, 4, 8 } },
                                        { "middle_block.1.norm.weight", { 8 } } });
        };
        factories.vaes["AutoEncoderKL"] = [this](const FactoryCall & c) -> std::shared_ptr<VAE> {
            ++vae_builds;
            return std::make_shared<dv_test::FakeParamVAE>(
                c.backend, engine->model_manager, std::vector<ParamDecl>{ { "decoder.conv_in.weight", { 3, 3, 4, 8 } } });
        };
        engine->model_factories       = &factories;
        engine->flash_attention_probe = [](dade_backend *, int32_t) { return false; };
        engine->conv_direct_probe     = [](dade_backend *, bool) { return false; };
    }
    static void write(const std::string & path, const std::vector<FixtureTensor> & tensors, uint64_t seed) {
        std::string error;
        ASSERT_TRUE(write_fixture_file(path, tensors, seed, &error)) << error;
    }
    bool init(bool with_alphas = false) {
        dv_ctx_params_t p;
        dv_ctx_params_init(&p);
        p.model_path = model.c_str();
        p.vae_path   = vae.c_str();
        p.n_threads  = 1;
        if (with_alphas) {
            p.embeddings_connectors_path = alphas.c_str();
        }
        return engine->init(&p);
    }
    // A later revision of a file: new content and a later stamp.
    void rewrite(const std::string & path, const std::vector<FixtureTensor> & tensors, uint64_t seed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        write(path, tensors, seed);
    }
    void cache_one() {
        ConditionerParams p;
        p.text = "a cat";
        engine->get_learned_condition(p);
        ASSERT_EQ(engine->conditioning_cache.size(), 1u);
    }
};

std::string stat_text(std::initializer_list<std::pair<const char *, int>> entries) {
    std::string out;
    for (const auto & [name, count] : entries) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%8s: %-5d", name, count);
        out += (out.empty() ? "" : "|") + std::string(buf);
    }
    return out;
}

TEST(EngineRunnerGroups, InitBuildsAllAndFollowsFiles) {
    Rig        rig;
    LogCapture log;
    ASSERT_TRUE(rig.init());
    EXPECT_EQ(log.count(DV_LOG_INFO, "Version: SD 1.x "), 1u);
    EXPECT_EQ(log.count(DV_LOG_INFO, "running in eps-prediction mode"), 1u);
    EXPECT_EQ(lines_starting(log, "total params memory size = ").size(), 1u);
    EXPECT_EQ(log.count(DV_LOG_INFO, "Weight type stat:                 " + stat_text({ { "f32", 3 }, { "f16", 1 } })),
              1u);
    EXPECT_EQ(log.count(DV_LOG_INFO, "Conditioner weight type stat:     " + stat_text({ { "f16", 1 } })), 1u);
    EXPECT_EQ(log.count(DV_LOG_INFO, "Diffusion model weight type stat: " + stat_text({ { "f32", 2 } })), 1u);
    EXPECT_EQ(log.count(DV_LOG_INFO, "VAE weight type stat:             " + stat_text({ { "f32", 1 } })), 1u);
    EXPECT_EQ(rig.core_builds, 1);
    EXPECT_EQ(rig.vae_builds, 1);
    EXPECT_TRUE(rig.engine->runner_sources_captured);
    ZeziriZereduvivDADE & e = *rig.engine;

    // Unchanged: nothing rebuilt.
    const auto diffusion = e.diffusion_model;
    const auto cond      = e.cond_stage_model;
    rig.cache_one();
    EXPECT_TRUE(e.refresh_model_sources());
    EXPECT_EQ(rig.core_builds, 1);
    EXPECT_EQ(rig.vae_builds, 1);
    EXPECT_EQ(e.conditioning_cache.size(), 1u);

    // The autoencoder file alone changed: the autoencoders alone rebuilt,
    // the core runners the same objects, the cache emptied.
    const auto old_vae = e.first_stage_model;
    rig.rewrite(rig.vae, kVae, 2);
    EXPECT_TRUE(e.refresh_model_sources());
    EXPECT_EQ(rig.core_builds, 1);
    EXPECT_EQ(rig.vae_builds, 2);
    EXPECT_EQ(e.diffusion_model, diffusion);
    EXPECT_EQ(e.cond_stage_model, cond);
    EXPECT_NE(e.first_stage_model, old_vae);
    EXPECT_EQ(e.conditioning_cache.size(), 0u);
    EXPECT_TRUE(e.refresh_model_sources());
    EXPECT_EQ(rig.vae_builds, 2);

    // An empty set of groups with unchanged sources: nothing rebuilt, the
    // cache still emptied.
    rig.cache_one();
    EXPECT_TRUE(e.apply_model_update(e.model_manager->loader, nullptr, {}));
    EXPECT_EQ(rig.core_builds, 1);
    EXPECT_EQ(rig.vae_builds, 2);
    EXPECT_EQ(e.conditioning_cache.size(), 0u);

    // Unrecognised: nothing changes.
    {
        LogCapture  log2;
        ModelLoader unknown;
        const std::string other = rig.dir.path + "/other.safetensors";
        Rig::write(other, { { "something.else", { 4 } } }, 1);
        ASSERT_TRUE(unknown.init_from_file(other, ""));
        EXPECT_FALSE(e.apply_model_update(unknown, nullptr, { ZeziriZereduvivDADE::Autoencoders }));
        EXPECT_EQ(log2.count(DV_LOG_ERROR, "cannot identify updated diffusion model"), 1u);
        EXPECT_EQ(e.diffusion_model, diffusion);
        EXPECT_TRUE(e.runner_sources_captured);
    }

    // A different version: every group, whatever the caller named.
    const ModelLoader original = e.model_manager->loader;
    {
        ModelLoader sd2;
        const std::string other = rig.dir.path + "/sd2.safetensors";
        std::vector<FixtureTensor> t = kCore;
        t[0].ne = { 1024, 4 };
        Rig::write(other, t, 1);
        ASSERT_TRUE(sd2.init_from_file(other, ""));
        ASSERT_TRUE(sd2.init_from_file(rig.vae, "vae."));
        sd2.convert_tensors_name();
        // The SD 2.x probe runs the diffusion model; the fake gives no
        // output, so the update fails after building every group.
        EXPECT_FALSE(e.apply_model_update(sd2, nullptr, { ZeziriZereduvivDADE::ControlNetGroup }));
        EXPECT_EQ(rig.core_builds, 2);
        EXPECT_EQ(rig.vae_builds, 3);
        EXPECT_EQ(e.diffusion_model, nullptr);
        EXPECT_FALSE(e.runner_sources_captured);
    }
    // Nothing recorded: the next update rebuilds everything, even when
    // named no group.
    EXPECT_TRUE(e.apply_model_update(original, nullptr, {}));
    EXPECT_EQ(rig.core_builds, 3);
    EXPECT_EQ(rig.vae_builds, 4);
    EXPECT_EQ(e.version, VERSION_SD1);
    EXPECT_NE(e.diffusion_model, nullptr);
}

TEST(EngineRunnerGroups, FailedBuildThenFullRebuild) {
    Rig rig;
    ASSERT_TRUE(rig.init());
    ZeziriZereduvivDADE & e = *rig.engine;
    rig.fail_core           = true;
    rig.rewrite(rig.model, kCore, 2);
    {
        LogCapture log;
        EXPECT_FALSE(e.refresh_model_sources());
        EXPECT_EQ(log.count(DV_LOG_ERROR, "failed to build model runners: refused"), 1u);
    }
    EXPECT_EQ(e.cond_stage_model, nullptr);
    EXPECT_EQ(e.diffusion_model, nullptr);
    EXPECT_EQ(e.first_stage_model, nullptr);
    EXPECT_FALSE(e.runner_sources_captured);
    rig.fail_core = false;
    const int vae_before = rig.vae_builds;
    EXPECT_TRUE(e.refresh_model_sources());
    EXPECT_EQ(rig.vae_builds, vae_before + 1);
    EXPECT_NE(e.diffusion_model, nullptr);
}

TEST(EngineRunnerGroups, AlphasCumprodFileRebuildsCore) {
    Rig rig;
    Rig::write(rig.alphas, { { "alphas_cumprod", { 1000 }, Fill::Scalar } }, 1);
    ASSERT_TRUE(rig.init(true));
    ZeziriZereduvivDADE & e = *rig.engine;
    rig.rewrite(rig.alphas, { { "alphas_cumprod", { 1000 }, Fill::Scalar } }, 2);
    EXPECT_TRUE(e.refresh_model_sources());
    EXPECT_EQ(rig.core_builds, 2);
    EXPECT_EQ(rig.vae_builds, 1);
}

TEST(EngineRunnerGroups, ExceptionRestoresExecutor) {
    Rig rig;
    rig.factories.conditioners["FrozenCLIPEmbedderWithCustomWords"] = [](const FactoryCall &)
        -> std::shared_ptr<Conditioner> { throw 42; };
    dv::ParallelExecutor outer(1);
    dv::parallel_detail::executor = &outer;
    EXPECT_THROW(rig.init(), int);
    EXPECT_EQ(dv::parallel_detail::executor, &outer);
    dv::parallel_detail::executor = nullptr;
}

TEST(EngineRunnerGroups, ContextOperationRefusals) {
    ZeziriZereduvivDADE  engine;
    engine.executor = std::make_unique<dv::ParallelExecutor>(1);
    dv::ParallelExecutor outer(1);
    dv::parallel_detail::executor = &outer;
    {
        ZeziriZereduvivDADE::ContextOperation op(&engine);
        ASSERT_TRUE(op.ok());
        EXPECT_EQ(dv::parallel_detail::executor, engine.executor.get());
        {
            ZeziriZereduvivDADE::ContextOperation inner(&engine);
            EXPECT_FALSE(inner.ok());
        }
        EXPECT_TRUE(engine.in_execution);
        EXPECT_EQ(dv::parallel_detail::executor, engine.executor.get());
        bool other_ok = true;
        std::thread t([&] {
            ZeziriZereduvivDADE::ContextOperation other(&engine);
            other_ok = other.ok();
        });
        t.join();
        EXPECT_FALSE(other_ok);
    }
    EXPECT_FALSE(engine.in_execution);
    EXPECT_EQ(dv::parallel_detail::executor, &outer);
    dv::parallel_detail::executor = nullptr;
    std::thread t([&] {
        ZeziriZereduvivDADE::ContextOperation again(&engine);
        EXPECT_TRUE(again.ok());
    });
    t.join();
}


// ---------------------------------------------------------------------------
// The group builders on an engine set up by hand
// ---------------------------------------------------------------------------

void prepare(Rig & rig, const dv_ctx_params_t & p, ModelVersion version = VERSION_SD1) {
    ZeziriZereduvivDADE & e = *rig.engine;
    e.model_config          = std::make_unique<ZeziriZereduvivDADE::ModelConfig>(p);
    e.version               = version;
    e.model_manager         = std::make_shared<ModelManager>();
    ASSERT_TRUE(e.init_backend());
}

TEST(EngineGroupBuilders, RegistrationFailureAndEmptyGroups) {
    Rig             rig;
    dv_ctx_params_t p;
    dv_ctx_params_init(&p);
    prepare(rig, p);
    ZeziriZereduvivDADE & e = *rig.engine;
    // The conditioner's weights are taken before the builder registers
    // them: its registration fails, the diffusion model is stored but not
    // registered.
    rig.factories.conditioners["FrozenCLIPEmbedderWithCustomWords"] = [&](const FactoryCall & c)
        -> std::shared_ptr<Conditioner> {
        auto cond = std::make_shared<StoringConditioner>();
        std::map<std::string, dade_tensor *> params;
        cond->get_param_tensors(params);
        EXPECT_TRUE(e.model_manager->register_param_tensors(COMPONENT_LORA, params, ModelManager::RESIDENCY_PARAMS,
                                                            c.backend, c.backend));
        return cond;
    };
    EXPECT_FALSE(e.build_core_runners());
    EXPECT_NE(e.cond_stage_model, nullptr);
    EXPECT_NE(e.diffusion_model, nullptr);
    EXPECT_EQ(e.model_manager->registered_params_size({ COMPONENT_DIFFUSION }), 0u);

    // No control-net file: an empty group without the builder; no
    // extension: an empty list.
    {
        LogCapture log;
        EXPECT_TRUE(e.build_control_net_runner());
        EXPECT_TRUE(log.lines.empty());
    }
    EXPECT_TRUE(e.build_extension_runners());
    EXPECT_TRUE(e.generation_extensions.empty());
    // A control-net file whose class this factory table lacks: refused.
    e.model_config->control_net_file_id = 7;
    {
        LogCapture log;
        EXPECT_FALSE(e.build_control_net_runner());
        EXPECT_EQ(log.count(DV_LOG_ERROR,
                            "failed to build model runners: model family 'ControlNet' is not available in this build"),
                  1u);
    }
}

TEST(EngineGroupBuilders, IPAdapterOnDiffusionWithoutBudget) {
    Rig             rig;
    dv_ctx_params_t p;
    dv_ctx_params_init(&p);
    p.ip_adapter_path = "ip.safetensors";
    prepare(rig, p);
    ZeziriZereduvivDADE & e = *rig.engine;
    rig.factories.clip_vision["FrozenCLIPVisionEmbedder"] = [&](const FactoryCall & c) {
        return std::make_shared<FrozenCLIPVisionEmbedder>(c.backend, TensorStorageMap(), e.model_manager);
    };
    rig.factories.ip_adapters["IPAdapter::IPAdapterRunner"] = [&](const FactoryCall & c) {
        return std::make_shared<IPAdapter::IPAdapterRunner>(c.backend, TensorStorageMap(), c.spec.prefix,
                                                            e.model_manager);
    };
    std::string error;
    ASSERT_TRUE(e.max_vram.parse("2", &error)) << error;
    ASSERT_TRUE(e.build_core_runners());
    ASSERT_NE(e.ip_adapter, nullptr);
    EXPECT_GT(e.diffusion_model->max_graph_vram_bytes, 0u);
    EXPECT_EQ(e.ip_adapter->max_graph_vram_bytes, 0u);
    EXPECT_GT(e.model_manager->registered_params_size({ COMPONENT_IP_ADAPTER }), 0u);
    // the CLIP vision tower beside it, registered and budgeted on its own module
    ASSERT_NE(e.clip_vision, nullptr);
    EXPECT_GT(e.model_manager->registered_params_size({ COMPONENT_CLIP_VISION }), 0u);
    EXPECT_GT(e.clip_vision->max_graph_vram_bytes, 0u);
    const dade_backend * diffusion_params = e.backend_manager.params_backend(BACKEND_MODULE_DIFFUSION);
    for (const auto & s : e.model_manager->states) {
        if (s->name.rfind("ip_adapter.", 0) == 0) {
            EXPECT_EQ(s->params_backend, diffusion_params) << s->name;
        }
    }
}

TEST(EngineGroupBuilders, SdxsAlwaysUsesTinyAutoencoder) {
    Rig             rig;
    dv_ctx_params_t p;
    dv_ctx_params_init(&p);
    p.tae_preview_only = true;
    prepare(rig, p, VERSION_SDXS_512_DS);
    ZeziriZereduvivDADE & e = *rig.engine;
    std::vector<std::string> calls;
    rig.factories.vaes["TinyImageAutoEncoder"] = [&](const FactoryCall & c) -> std::shared_ptr<VAE> {
        calls.push_back(c.spec.describe());
        return std::make_shared<dv_test::FakeParamVAE>(c.backend, e.model_manager, std::vector<ParamDecl>{});
    };
    LogCapture log;
    ASSERT_TRUE(e.build_vae_runners());
    EXPECT_EQ(calls, (std::vector<std::string>{ "TinyImageAutoEncoder(decoder.layers; version=7, preview=false) on vae" }));
    EXPECT_EQ(log.count(DV_LOG_INFO, "using TAE for encoding / decoding"), 1u);
    EXPECT_EQ(e.tae_first_stage, nullptr);
}

TEST(EngineGroupBuilders, CacheBypassedWhileExtensionEnabled) {
    Rig             rig;
    dv_ctx_params_t p;
    dv_ctx_params_init(&p);
    prepare(rig, p);
    ZeziriZereduvivDADE & e = *rig.engine;
    auto                  cond = std::make_shared<StoringConditioner>();
    e.cond_stage_model         = cond;
    ConditionerParams params;
    params.text = "a cat";
    e.get_learned_condition(params);
    EXPECT_EQ(e.conditioning_cache.size(), 1u);
    e.conditioning_cache.clear();
    e.generation_extensions.push_back(
        std::make_shared<dv_test::FakeExtension>(std::vector<ParamDecl>{}, std::set<std::string>{}));
    EXPECT_FALSE(e.get_learned_condition(params).empty());
    EXPECT_EQ(e.conditioning_cache.size(), 0u);
}

TEST(EngineInit, UnrecognisedVersionBeforeBackends) {
    TempDir           dir;
    const std::string path = dir.path + "/unknown.safetensors";
    std::string       error;
    ASSERT_TRUE(write_fixture_file(path, { { "something.else", { 4 } } }, 1, &error)) << error;
    // The refusal names the file whichever member carried it: a set of
    // separate files has no model_path.
    for (const char * dv_ctx_params_t::*member : { &dv_ctx_params_t::model_path,
                                                   &dv_ctx_params_t::diffusion_model_path }) {
        dv_ctx_params_t p;
        dv_ctx_params_init(&p);
        p.*member = path.c_str();
        ZeziriZereduvivDADE engine;
        int                 probes    = 0;
        engine.flash_attention_probe = [&](dade_backend *, int32_t) { return ++probes, false; };
        LogCapture log;
        EXPECT_FALSE(engine.init(&p));
        EXPECT_EQ(log.count(DV_LOG_ERROR, "get model version from file failed: '" + path + "'"), 1u);
        EXPECT_EQ(count_if_prefix(log, "Version: "), 0u);
        EXPECT_EQ(probes, 0);
    }
}

TEST(EngineInit, PlacementSwitches) {
    // An explicit params backend switches automatic placement off.
    {
        Rig             rig;
        dv_ctx_params_t p;
        dv_ctx_params_init(&p);
        p.model_path     = rig.model.c_str();
        p.vae_path       = rig.vae.c_str();
        p.n_threads      = 1;
        p.auto_fit       = true;
        p.params_backend = "CPU";
        LogCapture log;
        ASSERT_TRUE(rig.engine->init(&p));
        EXPECT_FALSE(rig.engine->auto_fit_active);
        EXPECT_EQ(count_if_prefix(log, "auto-fit"), 0u);
    }
    // eager_load with the diffusion module over two devices in layer split.
    fake_device::mtl();
    fake_device::reset_mtl();
    {
        Rig             rig;
        dv_ctx_params_t p;
        dv_ctx_params_init(&p);
        p.model_path = rig.model.c_str();
        p.vae_path   = rig.vae.c_str();
        p.n_threads  = 1;
        p.eager_load = true;
        p.backend    = "diffusion=MTL0&MTL1";
        LogCapture log;
        rig.engine->init(&p);
        EXPECT_FALSE(rig.engine->eager_load);
        EXPECT_EQ(log.count(DV_LOG_WARN,
                            "eager_load is not supported with graph-cut layer split; weights will be prepared lazily"),
                  1u);
    }
    fake_device::reset_mtl();
}

} // namespace test_diffusion_engine_init
