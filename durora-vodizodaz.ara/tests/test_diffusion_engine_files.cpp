// The model files of a context in one loader: one-tensor safetensors files
// written by the project's writer, one per file parameter, each read under
// its tensor-name prefix with its info line; the lines in file order; every
// failure line; the flags a file sets (autoencoder failure, tiny
// autoencoder, audio autoencoder, motion module, PhotoMaker, the control
// network's file id); the mandatory files that end the set-up; and the
// weight-type override.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "model_io_fixtures.h"

#include "model_io/weight_writer.h"
#include "model_loader.h"
#include "pipeline/diffusion_engine.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_diffusion_engine_files {

using dv_test::LogCapture;

// Writes a safetensors file holding one F32 tensor "w" of two elements.
void write_one_tensor(const std::string & path) {
    dade_init_params ip  = { 4096, nullptr, false };
    dade_context *   ctx = dade_init(ip);
    dade_tensor *    t   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 2);
    dade_set_name(t, "w");
    static_cast<float *>(t->data)[0] = 1.0f;
    static_cast<float *>(t->data)[1] = 2.0f;
    TensorWriteInfo info;
    info.tensor  = t;
    info.n_dims  = 1;
    info.dims[0] = 2;
    std::string error;
    EXPECT_TRUE(write_safetensors_file(path, { info }, &error)) << error;
    dade_free(ctx);
}

struct FileRow {
    const char * dv_ctx_params_t::*field;
    const char *                   info;  // null: none
    const char *                   prefix;
    const char *                   failure;
    int                            failure_level;
};

// The rows in the order the files are read.
const FileRow kRows[] = {
    { &dv_ctx_params_t::model_path, "loading model from '%s'", "", "init model loader from file failed: '%s'",
      DV_LOG_ERROR },
    { &dv_ctx_params_t::diffusion_model_path, "loading diffusion model from '%s'", "model.diffusion_model.",
      "loading diffusion model from '%s' failed", DV_LOG_WARN },
    { &dv_ctx_params_t::high_noise_diffusion_model_path, "loading high noise diffusion model from '%s'",
      "model.high_noise_diffusion_model.", "loading diffusion model from '%s' failed", DV_LOG_WARN },
    { &dv_ctx_params_t::uncond_diffusion_model_path, "loading unconditional diffusion model from '%s'",
      "model.diffusion_model.uncond.", "loading unconditional diffusion model from '%s' failed", DV_LOG_WARN },
    { &dv_ctx_params_t::clip_l_path, "loading clip_l from '%s'", "clip_l.", "loading clip_l from '%s' failed",
      DV_LOG_WARN },
    { &dv_ctx_params_t::clip_g_path, "loading clip_g from '%s'", "clip_g.", "loading clip_g from '%s' failed",
      DV_LOG_WARN },
    { &dv_ctx_params_t::clip_vision_path, "loading clip_vision from '%s'", "clip_vision.",
      "loading clip_vision from '%s' failed", DV_LOG_WARN },
    { &dv_ctx_params_t::t5xxl_path, "loading t5xxl from '%s'", "text_encoders.t5xxl.transformer.",
      "loading t5xxl from '%s' failed", DV_LOG_WARN },
    { &dv_ctx_params_t::pulid_weights_path, "loading PuLID weights from '%s'", "model.diffusion_model.",
      "loading PuLID weights from '%s' failed", DV_LOG_WARN },
    { &dv_ctx_params_t::llm_path, "loading llm from '%s'", "text_encoders.llm.", "loading llm from '%s' failed",
      DV_LOG_WARN },
    { &dv_ctx_params_t::llm_vision_path, "loading llm vision from '%s'", "text_encoders.llm.visual.",
      "loading llm vision from '%s' failed", DV_LOG_WARN },
    { &dv_ctx_params_t::vae_path, "loading vae from '%s'", "vae.", "loading vae from '%s' failed", DV_LOG_WARN },
    { &dv_ctx_params_t::taesd_path, "loading tae from '%s'", "tae.", "loading tae from '%s' failed", DV_LOG_WARN },
    { &dv_ctx_params_t::embeddings_connectors_path, "loading embeddings connectors from '%s'", "",
      "loading embeddings connectors from '%s' failed", DV_LOG_WARN },
    { &dv_ctx_params_t::audio_vae_path, "loading audio VAE from '%s'", "", "loading audio VAE weights from '%s' failed",
      DV_LOG_WARN },
    { &dv_ctx_params_t::audio_encoder_path, "loading audio encoder (wav2vec2) from '%s'", "wav2vec2.",
      "loading audio encoder weights from '%s' failed", DV_LOG_WARN },
    { &dv_ctx_params_t::motion_module_path, "loading motion module (AnimateDiff) from '%s'",
      "model.diffusion_model.motion_module.", "loading motion module from '%s' failed", DV_LOG_WARN },
    { &dv_ctx_params_t::control_net_path, nullptr, "", "init control net model loader from file failed: '%s'",
      DV_LOG_ERROR },
    { &dv_ctx_params_t::ip_adapter_path, nullptr, "", "init ip-adapter model loader from file failed: '%s'",
      DV_LOG_ERROR },
    { &dv_ctx_params_t::photo_maker_path, nullptr, "pmid.", "loading stacked ID embedding from '%s' failed",
      DV_LOG_WARN },
};

std::string fill(const char * format, const std::string & path) {
    char buf[1024];
    snprintf(buf, sizeof(buf), format, path.c_str());
    return buf;
}

struct FilesRig {
    dv_test::ScratchDir                  dir;
    std::unique_ptr<ZeziriZereduvivDADE> engine = std::make_unique<ZeziriZereduvivDADE>();
    std::unique_ptr<ZeziriZereduvivDADE::ModelConfig> config;
    ModelLoader                          loader;

    // Each field gets the file of its name (written unless listed in bad).
    bool run(const std::vector<const char * dv_ctx_params_t::*> & fields,
             const std::vector<const char * dv_ctx_params_t::*> & bad = {},
             dv_ctx_params_t * base = nullptr) {
        dv_ctx_params_t p;
        dv_ctx_params_init(&p);
        if (base != nullptr) {
            p = *base;
        }
        std::vector<std::string> paths;
        paths.reserve(fields.size());
        for (size_t i = 0; i < fields.size(); ++i) {
            paths.push_back(dir.file("file" + std::to_string(i) + ".safetensors"));
            if (std::find(bad.begin(), bad.end(), fields[i]) == bad.end()) {
                write_one_tensor(paths.back());
            }
            p.*(fields[i]) = paths.back().c_str();
        }
        config = std::make_unique<ZeziriZereduvivDADE::ModelConfig>(p);
        return engine->init_model_loader(loader, *config);
    }
    std::string path_of(const char * dv_ctx_params_t::*field) const { return (*config).*field; }
};

TEST(EngineModelFiles, EachRowReadsItsFileUnderItsPrefixWithItsLine) {
    for (const FileRow & row : kRows) {
        SCOPED_TRACE(row.failure);
        FilesRig   rig;
        LogCapture log;
        ASSERT_TRUE(rig.run({ row.field }));
        ASSERT_EQ(rig.loader.records.size(), 1u);
        EXPECT_EQ(rig.loader.records[0].prefix, row.prefix);
        EXPECT_EQ(rig.loader.records[0].tensors.size(), 1u);
        EXPECT_EQ(rig.loader.records[0].tensors.begin()->first, std::string(row.prefix) + "w");
        EXPECT_EQ(log.at(DV_LOG_INFO, "diffusion_engine"),
                  row.info ? std::vector<std::string>{ fill(row.info, rig.path_of(row.field)) }
                           : std::vector<std::string>{});
        EXPECT_TRUE(log.at(DV_LOG_WARN, "diffusion_engine").empty());
        EXPECT_TRUE(log.at(DV_LOG_ERROR, "diffusion_engine").empty());
        EXPECT_TRUE(rig.loader.convert_names) << "names converted after the last row";
    }
}

TEST(EngineModelFiles, EveryFailureRowLogsItsText) {
    for (const FileRow & row : kRows) {
        SCOPED_TRACE(row.failure);
        FilesRig   rig;
        LogCapture log;
        const bool mandatory = row.field == &dv_ctx_params_t::control_net_path ||
                               row.field == &dv_ctx_params_t::ip_adapter_path;
        EXPECT_EQ(rig.run({ row.field }, { row.field }), !mandatory);
        EXPECT_TRUE(rig.loader.records.empty());
        EXPECT_EQ(log.at(dv_log_level_t(row.failure_level), "diffusion_engine"),
                  std::vector<std::string>{ fill(row.failure, rig.path_of(row.field)) });
        EXPECT_EQ(rig.loader.convert_names, !mandatory) << "a failed mandatory file ends the set-up";
    }
}

TEST(EngineModelFiles, OnlyDiffusionLlmAndVaeGiveTheirPrefixesInTableOrder) {
    FilesRig   rig;
    LogCapture log;
    // Given in another order than the table's.
    ASSERT_TRUE(rig.run({ &dv_ctx_params_t::vae_path, &dv_ctx_params_t::llm_path,
                          &dv_ctx_params_t::diffusion_model_path }));
    std::vector<std::string> prefixes;
    for (const auto & r : rig.loader.records) {
        prefixes.push_back(r.prefix);
    }
    EXPECT_EQ(prefixes, (std::vector<std::string>{ "model.diffusion_model.", "text_encoders.llm.", "vae." }));
    EXPECT_EQ(log.at(DV_LOG_INFO, "diffusion_engine"),
              (std::vector<std::string>{ fill("loading diffusion model from '%s'", rig.path_of(&dv_ctx_params_t::diffusion_model_path)),
                                         fill("loading llm from '%s'", rig.path_of(&dv_ctx_params_t::llm_path)),
                                         fill("loading vae from '%s'", rig.path_of(&dv_ctx_params_t::vae_path)) }));
}

TEST(EngineModelFiles, FlagsOfTheFiles) {
    {
        SCOPED_TRACE("good files");
        FilesRig rig;
        ASSERT_TRUE(rig.run({ &dv_ctx_params_t::vae_path, &dv_ctx_params_t::taesd_path,
                              &dv_ctx_params_t::audio_vae_path, &dv_ctx_params_t::motion_module_path,
                              &dv_ctx_params_t::photo_maker_path, &dv_ctx_params_t::control_net_path }));
        EXPECT_FALSE(rig.engine->vae_load_failed);
        EXPECT_TRUE(rig.config->tae_loaded);
        EXPECT_TRUE(rig.config->audio_vae_loaded);
        EXPECT_TRUE(rig.config->motion_module_loaded);
        EXPECT_TRUE(rig.config->photomaker_loaded);
        ASSERT_NE(rig.config->control_net_file_id, 0u);
        bool found = false;
        for (const auto & r : rig.loader.records) {
            found = found || (r.id == rig.config->control_net_file_id && r.path == rig.path_of(&dv_ctx_params_t::control_net_path));
        }
        EXPECT_TRUE(found) << "the id names the control network's record";
    }
    {
        SCOPED_TRACE("bad files");
        FilesRig rig;
        const std::vector<const char * dv_ctx_params_t::*> fields = {
            &dv_ctx_params_t::vae_path, &dv_ctx_params_t::taesd_path, &dv_ctx_params_t::audio_vae_path,
            &dv_ctx_params_t::motion_module_path, &dv_ctx_params_t::photo_maker_path
        };
        ASSERT_TRUE(rig.run(fields, fields));
        EXPECT_TRUE(rig.engine->vae_load_failed);
        EXPECT_FALSE(rig.config->tae_loaded);
        EXPECT_FALSE(rig.config->audio_vae_loaded);
        EXPECT_FALSE(rig.config->motion_module_loaded);
        EXPECT_FALSE(rig.config->photomaker_loaded);
    }
}

TEST(EngineModelFiles, ABadControlNetEndsTheSetUpBeforePhotoMaker) {
    FilesRig   rig;
    LogCapture log;
    EXPECT_FALSE(rig.run({ &dv_ctx_params_t::diffusion_model_path, &dv_ctx_params_t::control_net_path,
                           &dv_ctx_params_t::photo_maker_path },
                         { &dv_ctx_params_t::control_net_path }));
    EXPECT_EQ(rig.loader.records.size(), 1u) << "the diffusion model only";
    EXPECT_FALSE(rig.config->photomaker_loaded);
    EXPECT_EQ(rig.config->control_net_file_id, 0u);
    EXPECT_TRUE(log.at(DV_LOG_WARN, "diffusion_engine").empty()) << "PhotoMaker is not tried";
    EXPECT_EQ(log.at(DV_LOG_ERROR, "diffusion_engine"), std::vector<std::string>{ fill("init control net model loader from file failed: '%s'",
                                                                   rig.path_of(&dv_ctx_params_t::control_net_path)) });
}

TEST(EngineModelFiles, WeightTypeOverride) {
    struct Case {
        const char * name;
        dv_type_t    wtype;
        const char * rules;
        bool         ok;
        dade_type    override_type;
        const char * override_rules;
    };
    const Case cases[] = {
        { "unset type, no rules: none", DV_TYPE_COUNT, nullptr, true, DADE_TYPE_COUNT, "" },
        { "unset type, empty rules: none", DV_TYPE_COUNT, "", true, DADE_TYPE_COUNT, "" },
        { "unset type with rules", DV_TYPE_COUNT, "blocks=f16", true, DADE_TYPE_COUNT, "blocks=f16" },
        { "a type, no rules", DV_TYPE_F16, nullptr, true, DADE_TYPE_F16, "" },
        { "an 8-bit float type is no type", dv_type_t(DV_TYPE_COUNT + 3), nullptr, true, DADE_TYPE_COUNT, "" },
        { "a rule that does not compile", DV_TYPE_COUNT, "(=f16", false, DADE_TYPE_COUNT, "" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        FilesRig        rig;
        dv_ctx_params_t p;
        dv_ctx_params_init(&p);
        p.wtype             = c.wtype;
        p.tensor_type_rules = c.rules;
        LogCapture log;
        EXPECT_EQ(rig.run({ &dv_ctx_params_t::diffusion_model_path }, {}, &p), c.ok);
        EXPECT_EQ(rig.loader.wtype_override, c.override_type);
        EXPECT_EQ(rig.loader.tensor_type_rules, c.override_rules);
        EXPECT_EQ(log.at(DV_LOG_ERROR).empty(), c.ok) << "the rule checker says why";
    }
}

} // namespace test_diffusion_engine_files
