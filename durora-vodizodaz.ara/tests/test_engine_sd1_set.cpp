// The engine initialised on the SD 1.x set with this build's runner classes:
// the single checkpoint as model_path detects "SD 1.x", chooses the
// eps-prediction denoiser and reports the memory summary; with the
// autoencoder in its own vae_path file, rewriting that file rebuilds the
// autoencoders alone (the core factories are not called again and the core
// runners stay the same objects); a control network attaches and detaches
// the same way. The set is written once per test run by
// the fixture writer; the directory comes in DV_SD1_DIR (skipped without).
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"

#include "conditioning/conditioner.h"
#include "model/vae/vae.h"
#include "model/diffusion/control_net.h"
#include "model_manager.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_api.h"
#include "pipeline/model_builders.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace test_engine_sd1_set {

using dv_test::LogCapture;
using namespace dv::model_builders;

std::string sd1_dir() {
    const char * dir = getenv("DV_SD1_DIR");
    return dir != nullptr ? dir : "";
}

size_t count_prefix(const LogCapture & log, const std::string & prefix) {
    size_t n = 0;
    for (const auto & l : log.lines) {
        n += LogCapture::message_of(l.text).rfind(prefix, 0) == 0;
    }
    return n;
}

TEST(EngineSd1Set, SingleCheckpoint) {
    if (sd1_dir().empty()) {
        GTEST_SKIP() << "DV_SD1_DIR is not set (the CTest fixture dv_fixture_sd1 writes the set)";
    }
    const std::string model = sd1_dir() + "/sd1.safetensors";
    dv_ctx_params_t   p;
    dv_ctx_params_init(&p);
    p.model_path = model.c_str();
    p.n_threads  = 2;
    ZeziriZereduvivDADE engine;
    LogCapture          log;
    ASSERT_TRUE(engine.init(&p));
    EXPECT_EQ(log.count(DV_LOG_INFO, "Version: SD 1.x "), 1u);
    EXPECT_EQ(log.count(DV_LOG_INFO, "running in eps-prediction mode"), 1u);
    EXPECT_EQ(count_prefix(log, "total params memory size = "), 1u);
    EXPECT_NE(engine.cond_stage_model, nullptr);
    EXPECT_NE(engine.diffusion_model, nullptr);
    EXPECT_NE(engine.first_stage_model, nullptr);
    EXPECT_EQ(engine.diffusion_model->get_desc(), "unet");
    EXPECT_EQ(engine.first_stage_model->get_desc(), "vae");
}

TEST(EngineSd1Set, RewrittenVaeFileRebuildsAutoencodersAlone) {
    if (sd1_dir().empty()) {
        GTEST_SKIP() << "DV_SD1_DIR is not set (the CTest fixture dv_fixture_sd1 writes the set)";
    }
    block_test::TempDir dir;
    const std::string   core = sd1_dir() + "/sd1-core.safetensors";
    const std::string   vae  = dir.path + "/vae.safetensors";
    std::filesystem::copy_file(sd1_dir() + "/sd1-vae.safetensors", vae);

    // This build's factories, counted.
    Factories factories = default_factories();
    int       core_calls = 0;
    int       vae_calls  = 0;
    auto      cond       = factories.conditioners.at("FrozenCLIPEmbedderWithCustomWords");
    factories.conditioners["FrozenCLIPEmbedderWithCustomWords"] = [&, cond](const FactoryCall & c) {
        ++core_calls;
        return cond(c);
    };
    auto kl = factories.vaes.at("AutoEncoderKL");
    factories.vaes["AutoEncoderKL"] = [&, kl](const FactoryCall & c) {
        ++vae_calls;
        return kl(c);
    };

    dv_ctx_params_t p;
    dv_ctx_params_init(&p);
    p.model_path = core.c_str();
    p.vae_path   = vae.c_str();
    p.n_threads  = 2;
    ZeziriZereduvivDADE engine;
    engine.model_factories = &factories;
    {
        LogCapture log;
        ASSERT_TRUE(engine.init(&p));
        EXPECT_EQ(log.count(DV_LOG_INFO, "Version: SD 1.x "), 1u);
    }
    EXPECT_EQ(core_calls, 1);
    EXPECT_EQ(vae_calls, 1);
    const auto cond_runner = engine.cond_stage_model;
    const auto unet        = engine.diffusion_model;
    const auto old_vae     = engine.first_stage_model;

    EXPECT_TRUE(engine.refresh_model_sources());
    EXPECT_EQ(vae_calls, 1);

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string error;
    ASSERT_TRUE(dv_fixture::write_fixture_file(vae, dv_fixture::sd1_vae_tensors(""), 98, &error)) << error;
    EXPECT_TRUE(engine.refresh_model_sources());
    EXPECT_EQ(core_calls, 1);
    EXPECT_EQ(vae_calls, 2);
    EXPECT_EQ(engine.cond_stage_model, cond_runner);
    EXPECT_EQ(engine.diffusion_model, unet);
    EXPECT_NE(engine.first_stage_model, old_vae);
    EXPECT_NE(engine.first_stage_model, nullptr);
}

} // namespace test_engine_sd1_set

namespace test_engine_sd1_control {

using dv_test::LogCapture;

std::vector<std::string> loader_paths(const ZeziriZereduvivDADE & e) {
    std::vector<std::string> out;
    for (const ModelLoader::FileRecord & r : e.model_manager->loader.records) {
        out.push_back(r.path);
    }
    return out;
}

bool holds(const std::vector<std::string> & paths, const std::string & path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// A control network attached to the initialised engine and detached again:
// only its group is rebuilt (the diffusion model stays the same object), a
// second file replaces the first in the loader, unloading without a network
// still rebuilds the empty group, and a caller that finds the engine held
// by another thread is refused at once without a message.
TEST(EngineSd1Set, ControlNetLoadAndUnload) {
    if (test_engine_sd1_set::sd1_dir().empty()) {
        GTEST_SKIP() << "DV_SD1_DIR is not set (the CTest fixture dv_fixture_sd1 writes the set)";
    }
    block_test::TempDir dir;
    const std::string   model = test_engine_sd1_set::sd1_dir() + "/sd1.safetensors";
    const std::string   a     = test_engine_sd1_set::sd1_dir() + "/sd1-control.safetensors";
    const std::string   b     = dir.path + "/other-control.safetensors";
    std::filesystem::copy_file(a, b);
    dv_ctx_params_t p;
    dv_ctx_params_init(&p);
    p.model_path = model.c_str();
    p.n_threads  = 2;
    ZeziriZereduvivDADE engine;
    ASSERT_TRUE(engine.init(&p));
    EXPECT_FALSE(engine.has_control_net());
    const auto * unet = engine.diffusion_model.get();

    {
        LogCapture log;
        EXPECT_FALSE(engine.load_control_net_from_file(""));
        EXPECT_EQ(log.count(DV_LOG_ERROR, "cannot load ControlNet: invalid path or uninitialized context"), 1u);
    }
    {
        LogCapture log;
        EXPECT_FALSE(engine.load_control_net_from_file(dir.path + "/missing.safetensors"));
        EXPECT_FALSE(log.at(DV_LOG_ERROR).empty());  // the loader names the file
        EXPECT_FALSE(engine.has_control_net());
    }

    ASSERT_TRUE(engine.load_control_net_from_file(a));
    ASSERT_TRUE(engine.has_control_net());
    EXPECT_EQ(engine.diffusion_model.get(), unet);
    EXPECT_STREQ(engine.model_config->control_net_path, a.c_str());
    const uint64_t first_id = engine.model_config->control_net_file_id;
    EXPECT_NE(first_id, 0u);
    EXPECT_TRUE(holds(loader_paths(engine), a));
    EXPECT_EQ(engine.control_net->control_net.config.model_channels, 32);  // the file's width

    ASSERT_TRUE(engine.load_control_net_from_file(b));
    EXPECT_TRUE(holds(loader_paths(engine), b));
    EXPECT_FALSE(holds(loader_paths(engine), a));
    EXPECT_STREQ(engine.model_config->control_net_path, b.c_str());
    EXPECT_NE(engine.model_config->control_net_file_id, first_id);
    EXPECT_EQ(engine.diffusion_model.get(), unet);

    // held by another thread: false at once, nothing logged, nothing changed
    {
        std::mutex              m;
        std::condition_variable cv;
        bool                    held = false, done = false;
        std::thread             holder([&] {
            ZeziriZereduvivDADE::ContextOperation op(&engine);
            std::unique_lock<std::mutex> lock(m);
            held = op.ok();
            cv.notify_all();
            cv.wait(lock, [&] { return done; });
        });
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return held; });
        }
        LogCapture log;
        EXPECT_FALSE(engine.load_control_net_from_file(a));
        EXPECT_FALSE(engine.unload_control_net());
        EXPECT_TRUE(log.lines.empty());
        {
            std::lock_guard<std::mutex> lock(m);
            done = true;
        }
        cv.notify_all();
        holder.join();
        EXPECT_STREQ(engine.model_config->control_net_path, b.c_str());
    }

    ASSERT_TRUE(engine.unload_control_net());
    EXPECT_FALSE(engine.has_control_net());
    EXPECT_FALSE(holds(loader_paths(engine), b));
    EXPECT_EQ(engine.model_config->control_net_file_id, 0u);
    EXPECT_STREQ(engine.model_config->control_net_path, "");
    EXPECT_TRUE(engine.unload_control_net());  // the empty group again
    EXPECT_EQ(engine.diffusion_model.get(), unet);
}

TEST(EngineControlNet, RefusedBeforeInitialisation) {
    ZeziriZereduvivDADE engine;
    LogCapture          log;
    EXPECT_FALSE(engine.load_control_net_from_file("control.safetensors"));
    EXPECT_FALSE(engine.unload_control_net());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "cannot load ControlNet: invalid path or uninitialized context"), 1u);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "cannot unload ControlNet: context is not initialized"), 1u);
    EXPECT_FALSE(dv_ctx_load_control_net(nullptr, "control.safetensors"));
    EXPECT_FALSE(dv_ctx_unload_control_net(nullptr));
    EXPECT_FALSE(dv_ctx_has_control_net(nullptr));
}

}  // namespace test_engine_sd1_control
