// The fixture writer's files load back through the model loader with the
// names, shapes, types and seeded values the records give; values depend on
// the seed and the name alone; the language-model records carry each
// family's names (Gemma 4's global layers without v_proj, the three Gemma
// norm layouts); an unknown set is refused by name.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "halden_fixtures.h"
#include "model_loader.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace test_fixture_writer {

using dv_fixture::FixtureTensor;

// Every tensor of the file as the loader catalogues it, its stored bytes by
// name. With a family the names are converted for it (a UNet file without
// its text encoder names no family of its own).
// The bytes of every tensor the loader catalogued, by catalogued name.
std::map<std::string, std::vector<uint8_t>> loaded_bytes(ModelLoader & loader) {
    std::map<std::string, std::vector<uint8_t>> out;
    size_t                                      size = 1 << 20;
    for (const auto & [name, ts] : loader.tensor_storage_map) {
        size += dade_tensor_overhead() + ts.nbytes() + 64;
    }
    dade_init_params p   = { size, nullptr, false };
    dade_context *   ctx = dade_init(p);
    std::map<std::string, dade_tensor *> tensors;
    for (const auto & [name, ts] : loader.tensor_storage_map) {
        tensors[name] = dade_new_tensor(ctx, ts.type, ts.n_dims, ts.ne);
    }
    EXPECT_TRUE(loader.load_tensors(tensors, {}, false));
    for (const auto & [name, t] : tensors) {
        out[name].assign((uint8_t *) t->data, (uint8_t *) t->data + dade_nbytes(t));
    }
    dade_free(ctx);
    return out;
}

std::map<std::string, std::vector<uint8_t>> load_bytes(const std::string & path, TensorStorageMap & storage,
                                                       ModelVersion converted_for = VERSION_COUNT) {
    ModelLoader loader;
    loader.convert_names  = converted_for != VERSION_COUNT;
    loader.forced_version = converted_for;
    EXPECT_TRUE(loader.init_from_file(path, ""));
    storage = loader.tensor_storage_map;
    return loaded_bytes(loader);
}

// Loads every tensor of the file as F32 host values by name.
std::map<std::string, std::vector<float>> load_values(const std::string & path, TensorStorageMap & storage) {
    std::map<std::string, std::vector<float>> out;
    for (const auto & [name, bytes] : load_bytes(path, storage)) {
        const TensorStorage & ts = storage[name];
        int64_t               n  = 1;
        for (int i = 0; i < ts.n_dims; ++i) {
            n *= ts.ne[i];
        }
        out[name] = block_test::decode(ts.type, bytes, size_t(n));
    }
    return out;
}

TEST(FixtureWriter, SetLoadsBackWithItsNamesShapesAndValues) {
    block_test::TempDir dir;
    std::string         error;
    ASSERT_TRUE(dv_fixture::write_fixture_set("llm-gemma4_12b", dir.path, &error)) << error;
    const dv_fixture::FixtureSet * set = dv_fixture::find_fixture_set("llm-gemma4_12b");
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->files.size(), 1u);
    const dv_fixture::FixtureFile & f = set->files[0];

    TensorStorageMap storage;
    auto values = load_values(dir.path + "/" + f.file_name, storage);
    ASSERT_EQ(storage.size(), f.tensors.size());
    for (const FixtureTensor & t : f.tensors) {
        SCOPED_TRACE(t.name);
        const auto it = storage.find(t.name);
        ASSERT_NE(it, storage.end());
        ASSERT_EQ(it->second.n_dims, int(t.ne.size()));
        for (size_t i = 0; i < t.ne.size(); ++i) {
            EXPECT_EQ(it->second.ne[i], t.ne[i]);
        }
        EXPECT_EQ(values[t.name], dv_fixture::fixture_values(t, f.seed));
    }
    // the configuration beside the file
    std::ifstream json(dir.path + "/" + f.file_name + ".json");
    std::string   text((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"arch\":\"gemma4_12b\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"sliding_windows\":[3,0]"), std::string::npos) << text;
}

TEST(FixtureWriter, ValuesDependOnSeedAndNameOnly) {
    const FixtureTensor a{ "x.weight", { 8, 4 } };
    const FixtureTensor b{ "y.weight", { 8, 4 } };
    EXPECT_EQ(dv_fixture::fixture_values(a, 7), dv_fixture::fixture_values(a, 7));
    EXPECT_NE(dv_fixture::fixture_values(a, 7), dv_fixture::fixture_values(a, 8));
    EXPECT_NE(dv_fixture::fixture_values(a, 7), dv_fixture::fixture_values(b, 7));
    // the fills keep their ranges
    struct Range {
        dv_fixture::Fill fill;
        float            lo, hi;
    };
    for (const Range & r : { Range{ dv_fixture::Fill::Weight, -0.5f, 0.5f }, Range{ dv_fixture::Fill::NormOne, 0.9f, 1.1f },
                             Range{ dv_fixture::Fill::NormZero, -0.1f, 0.1f },
                             Range{ dv_fixture::Fill::Scalar, 0.5f, 1.0f } }) {
        FixtureTensor t{ "t", { 4, 64 }, r.fill };
        float lo = 1e9f, hi = -1e9f;
        for (float v : dv_fixture::fixture_values(t, 3)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        EXPECT_GE(lo, r.lo);
        EXPECT_LE(hi, r.hi);
        EXPECT_LT(lo, hi);
    }
}

TEST(FixtureWriter, HalfPrecisionTensorsRoundTrip) {
    block_test::TempDir              dir;
    const std::vector<FixtureTensor> ts = { { "a.weight", { 16, 3 }, dv_fixture::Fill::Weight, DADE_TYPE_F16 },
                                            { "b.weight", { 16 }, dv_fixture::Fill::NormOne, DADE_TYPE_BF16 } };
    std::string                      error;
    ASSERT_TRUE(dv_fixture::write_fixture_file(dir.path + "/h.safetensors", ts, 5, &error)) << error;
    TensorStorageMap storage;
    auto             values = load_values(dir.path + "/h.safetensors", storage);
    EXPECT_EQ(storage["a.weight"].type, DADE_TYPE_F16);
    for (const FixtureTensor & t : ts) {
        const std::vector<float> want = dv_fixture::fixture_values(t, 5);
        ASSERT_EQ(values[t.name].size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_NEAR(values[t.name][i], want[i], 1e-2 * std::fabs(want[i]) + 1e-3) << t.name << " " << i;
        }
    }
    // a quantised type is not a fixture type
    EXPECT_FALSE(dv_fixture::write_fixture_file(dir.path + "/q.safetensors",
                                                { { "q", { 32 }, dv_fixture::Fill::Weight, DADE_TYPE_Q4_0 } }, 5, &error));
    EXPECT_EQ(error, "q: fixtures hold F32, F16 or BF16 tensors, not q4_0");
}

TEST(FixtureWriter, LanguageModelNamesFollowTheFamilies) {
    struct Case {
        const char *             arch;
        std::vector<std::string> present;  // below layer 0's prefix
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        { "qwen2.5vl", { "self_attn.q_proj.bias", "self_attn.v_proj.weight", "post_attention_layernorm.weight" },
          { "self_attn.q_norm.weight", "post_ffw_norm.weight" } },
        { "gemma3_12b", { "post_attention_norm.weight", "post_attention_layernorm.weight", "post_ffw_norm.weight",
                          "self_attn.q_norm.weight" },
          { "pre_feedforward_layernorm.weight", "layer_scalar" } },
        { "gemma2_2b", { "post_attention_layernorm.weight", "pre_feedforward_layernorm.weight",
                         "post_feedforward_layernorm.weight" },
          { "self_attn.q_norm.weight" } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.arch);
        std::set<std::string> names;
        for (const FixtureTensor & t : dv_fixture::llm_text_tensors(dv_fixture::llm_fixture(c.arch), "p")) {
            names.insert(t.name);
        }
        for (const std::string & n : c.present) {
            EXPECT_EQ(names.count("p.model.layers.0." + n), 1u) << n;
        }
        for (const std::string & n : c.absent) {
            EXPECT_EQ(names.count("p.model.layers.0." + n), 0u) << n;
        }
        EXPECT_EQ(names.count("p.model.embed_tokens.weight"), 1u);
        EXPECT_EQ(names.count("p.model.norm.weight"), 1u);
    }
    // Gemma 4: window pattern {3, 0} makes layers 1 and 3 global, with keys
    // used as values at the global head width
    std::map<std::string, std::vector<int64_t>> shapes;
    for (const FixtureTensor & t : dv_fixture::llm_text_tensors(dv_fixture::llm_fixture("gemma4_12b"), "p")) {
        shapes[t.name] = t.ne;
    }
    EXPECT_EQ(shapes.count("p.model.layers.0.self_attn.v_proj.weight"), 1u);
    EXPECT_EQ(shapes.count("p.model.layers.1.self_attn.v_proj.weight"), 0u);
    EXPECT_EQ(shapes["p.model.layers.1.self_attn.k_proj.weight"], (std::vector<int64_t>{ 64, 64 }));
    EXPECT_EQ(shapes["p.model.layers.0.self_attn.k_proj.weight"], (std::vector<int64_t>{ 64, 64 }));
    EXPECT_EQ(shapes["p.model.layers.1.self_attn.q_proj.weight"], (std::vector<int64_t>{ 64, 128 }));
    EXPECT_EQ(shapes["p.model.layers.1.self_attn.k_norm.weight"], (std::vector<int64_t>{ 64 }));
    EXPECT_EQ(shapes["p.model.layers.3.layer_scalar"], (std::vector<int64_t>{ 1 }));
    // a stage holds its own layers only, without embedding or norm
    dv_fixture::LLMFixture stage = dv_fixture::llm_fixture("qwen3");
    stage.layer_begin = 2;
    stage.embed = stage.norm = false;
    std::set<std::string> names;
    for (const FixtureTensor & t : dv_fixture::llm_text_tensors(stage, "p")) {
        names.insert(t.name.substr(0, t.name.find(".", std::string("p.model.layers.").size())));
    }
    EXPECT_EQ(names, (std::set<std::string>{ "p.model.layers.2", "p.model.layers.3" }));
}

// The SD 1.x UNet saved under the diffusers names below "unet." loads under
// the runtime names with the bytes of its runtime-named twin: every tensor
// found, none left over, none renamed onto another.
TEST(FixtureWriter, DiffusersNamedUnetLoadsAsItsRuntimeTwin) {
    block_test::TempDir dir;
    std::string         error;
    ASSERT_TRUE(dv_fixture::write_fixture_set("unet-sd1", dir.path, &error)) << error;
    ASSERT_TRUE(dv_fixture::write_fixture_set("unet-sd1-diffusers", dir.path, &error)) << error;
    TensorStorageMap storage;
    const auto       twin = load_bytes(dir.path + "/unet-sd1.safetensors", storage, VERSION_SD1);
    const auto       got  = load_bytes(dir.path + "/unet-sd1-diffusers.safetensors", storage, VERSION_SD1);
    ASSERT_GT(twin.size(), 300u);
    EXPECT_EQ(got.size(), twin.size());  // a collision would lose a tensor
    for (const auto & [name, bytes] : twin) {
        const auto it = got.find(name);
        ASSERT_NE(it, got.end()) << name << " is missing";
        EXPECT_EQ(it->second, bytes) << name;
    }
    // the stored names really are the diffusers ones
    const dv_fixture::FixtureSet * set = dv_fixture::find_fixture_set("unet-sd1-diffusers");
    ASSERT_NE(set, nullptr);
    std::set<std::string> stored;
    for (const FixtureTensor & t : set->files[0].tensors) {
        stored.insert(t.name);
    }
    for (const char * n : { "unet.down_blocks.1.resnets.0.conv_shortcut.weight", "unet.up_blocks.0.upsamplers.0.conv.bias",
                            "unet.up_blocks.1.upsamplers.0.conv.weight", "unet.mid_block.attentions.0.proj_in.weight",
                            "unet.time_embedding.linear_2.bias", "unet.conv_norm_out.weight",
                            "unet.down_blocks.2.downsamplers.0.conv.weight",
                            "unet.up_blocks.3.attentions.2.transformer_blocks.0.attn2.to_k.weight" }) {
        EXPECT_TRUE(stored.count(n)) << n;
    }
}

// Model folders and joined checkpoints in the publisher's layout load under
// the runtime's names with the bytes of their twins: the family found from
// the stored names alone (a reduced CLIP-H is too narrow to name SD 2.x),
// every twin tensor found, none left over, none renamed onto another.
struct TwinCase {
    const char *              set;
    const char *              path;    // inside the set's folder
    const char *              prefix;  // the load's component prefix
    const char *              twin;
    ModelVersion              detected;
    ModelVersion              converted;
    const char *              part;    // non-empty: only the twin's tensors under this name prefix are held
    std::vector<const char *> stored;  // names the files really store, as "<folder>/<name>"
};

void loads_as_its_twin(const TwinCase & c) {
    block_test::TempDir dir;
    std::string         error;
    ASSERT_TRUE(dv_fixture::write_fixture_set(c.set, dir.path, &error)) << error;
    const std::string path = dir.path + "/" + c.path;
    {
        ModelLoader names;
        ASSERT_TRUE(names.init_from_file(path, c.prefix));
        EXPECT_EQ(names.get_model_version(), c.detected);
    }
    TensorStorageMap storage;
    auto             twin = load_bytes(dir.path + "/" + c.twin, storage, c.converted);
    if (std::string(c.part).size() > 0) {
        for (auto it = twin.begin(); it != twin.end();) {
            it = it->first.rfind(c.part, 0) == 0 ? std::next(it) : twin.erase(it);
        }
    }
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(path, c.prefix, c.converted));
    const auto got = loaded_bytes(loader);
    ASSERT_GT(twin.size(), 30u);
    EXPECT_EQ(got.size(), twin.size());
    for (const auto & [name, bytes] : twin) {
        const auto it = got.find(name);
        ASSERT_NE(it, got.end()) << name << " is missing";
        EXPECT_EQ(it->second, bytes) << name;
    }
    // the files store the publisher's names
    const dv_fixture::FixtureSet * set = dv_fixture::find_fixture_set(c.set);
    ASSERT_NE(set, nullptr);
    std::set<std::string> stored;
    for (const dv_fixture::FixtureFile & f : set->files) {
        const std::string folder = std::filesystem::path(f.file_name).parent_path().filename().string();
        for (const FixtureTensor & t : f.tensors) {
            stored.insert(folder + "/" + t.name);
        }
    }
    for (const char * n : c.stored) {
        EXPECT_TRUE(stored.count(n)) << n;
    }
}

TEST(DiffusersLayout, Sd2FolderLoadsAsItsTwin) {
    loads_as_its_twin({ "unet-sd2-diffusers", "unet-sd2-diffusers", "", "unet-sd2-diffusers-runtime.safetensors",
                        VERSION_COUNT, VERSION_SD2, "",
                        { "unet/down_blocks.3.resnets.1.conv2.weight", "unet/up_blocks.0.upsamplers.0.conv.weight",
                          "vae/decoder.up_blocks.0.upsamplers.0.conv.weight",
                          "vae/encoder.mid_block.attentions.0.to_q.weight",
                          "text_encoder/text_model.embeddings.token_embedding.weight" } });
}

TEST(DiffusersLayout, SdxlFolderLoadsAsItsTwin) {
    loads_as_its_twin({ "unet-sdxl-diffusers", "unet-sdxl-diffusers", "", "unet-sdxl-diffusers-runtime.safetensors",
                        VERSION_SDXL, VERSION_SDXL, "",
                        { "unet/add_embedding.linear_2.bias", "unet/up_blocks.0.upsamplers.0.conv.weight",
                          "unet/up_blocks.1.attentions.2.transformer_blocks.0.attn2.to_k.weight",
                          "text_encoder/embeddings.token_embedding.weight", "text_encoder/final_layer_norm.bias",
                          "text_encoder_2/text_projection.weight",
                          "text_encoder_2/text_model.encoder.layers.2.mlp.fc2.bias" } });
}

TEST(DiffusersLayout, SdxlJoinedCheckpointLoadsAsItsTwin) {
    loads_as_its_twin({ "unet-sdxl-joined", "unet-sdxl-joined.safetensors", "", "unet-sdxl-joined-runtime.safetensors",
                        VERSION_SDXL, VERSION_SDXL, "", {} });
}

TEST(DiffusersLayout, Flux1FolderLoadsAsItsTwin) {
    loads_as_its_twin({ "flux1-folder", "flux1-folder", "", "flux1-folder-runtime.safetensors", VERSION_FLUX,
                        VERSION_FLUX, "",
                        { "text_encoder/embeddings.position_embedding.weight", "text_encoder_2/shared.weight",
                          "transformer/double_blocks.0.img_attn.qkv.weight" } });
}

// A CLIP-L file saved by transformers 5 loads on its own as Flux's CLIP part.
TEST(DiffusersLayout, Transformers5ClipLoadsAsFluxClipPart) {
    loads_as_its_twin({ "flux1-folder", "flux1-folder/text_encoder/model.safetensors", "clip_l.",
                        "flux1-folder-runtime.safetensors", VERSION_COUNT, VERSION_FLUX, "text_encoders.clip_l.", {} });
}

// Flux.1, the staged Flux.2 klein transformer and SD3 saved in the diffusers
// layout (separate query, key and value, scale before shift in the
// continuous norms) are recognised by their names alone and load, through
// the name-map load that the stage loader uses, into tensors shaped by
// their runtime twins with the twins' bytes: the parts joined in their
// order, the exchanged halves put back.
TEST(FixtureWriter, DiffusersTransformersLoadAsTheirRuntimeTwins) {
    struct Case {
        const char * twin;
        const char * diffusers;
        ModelVersion version;
        std::vector<std::string> stored;  // names the diffusers file must hold (after the prefix)
    };
    const Case cases[] = {
        { "flux-flux1", "flux-flux1-diffusers", VERSION_FLUX,
          { "norm_out.linear.weight", "norm_out.linear.bias", "transformer_blocks.1.attn.add_v_proj.bias",
            "single_transformer_blocks.1.proj_mlp.weight", "time_text_embed.text_embedder.linear_2.weight",
            "transformer_blocks.0.ff_context.net.0.proj.weight" } },
        { "flux2-klein-dit", "flux2-klein-dit-diffusers", VERSION_FLUX2_KLEIN,
          { "norm_out.linear.weight", "single_transformer_blocks.1.attn.to_qkv_mlp_proj.weight",
            "single_transformer_blocks.0.attn.to_out.weight", "transformer_blocks.1.ff.linear_in.weight",
            "transformer_blocks.0.ff_context.linear_out.weight", "double_stream_modulation_txt.linear.weight",
            "single_stream_modulation.linear.weight", "time_guidance_embed.timestep_embedder.linear_2.weight",
            "transformer_blocks.0.attn.add_k_proj.weight" } },
        { "sd3-mmdit", "sd3-mmdit-diffusers", VERSION_SD3,
          { "norm_out.linear.weight", "transformer_blocks.23.norm1_context.linear.bias", "pos_embed.pos_embed",
            "pos_embed.proj.weight", "transformer_blocks.0.attn2.to_k.bias", "transformer_blocks.0.attn.norm_added_k.weight",
            "transformer_blocks.0.ff_context.net.2.weight", "time_text_embed.text_embedder.linear_1.weight" } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.diffusers);
        block_test::TempDir dir;
        std::string         error;
        ASSERT_TRUE(dv_fixture::write_fixture_set(c.twin, dir.path, &error)) << error;
        ASSERT_TRUE(dv_fixture::write_fixture_set(c.diffusers, dir.path, &error)) << error;
        const dv_fixture::FixtureSet * twin_set = dv_fixture::find_fixture_set(c.twin);
        const dv_fixture::FixtureSet * set      = dv_fixture::find_fixture_set(c.diffusers);
        ASSERT_NE(twin_set, nullptr);
        ASSERT_NE(set, nullptr);
        std::set<std::string> stored;
        for (const FixtureTensor & t : set->files[0].tensors) {
            stored.insert(t.name);
        }
        for (const std::string & n : c.stored) {
            EXPECT_TRUE(stored.count("model.diffusion_model." + n)) << n;
        }

        TensorStorageMap twin_storage;
        const auto       twin = load_bytes(dir.path + "/" + twin_set->files[0].file_name, twin_storage, c.version);
        ASSERT_GT(twin.size(), 20u);

        ModelLoader loader;
        loader.convert_names = true;  // the family is detected
        ASSERT_TRUE(loader.init_from_file(dir.path + "/" + set->files[0].file_name, ""));
        EXPECT_EQ(loader.get_model_version(), c.version);
        // every converted name is a twin's tensor or one of its numbered parts
        for (const auto & [name, ts] : loader.tensor_storage_map) {
            const size_t dot  = name.rfind('.');
            const bool   part = dot != std::string::npos && name.find_first_not_of("0123456789", dot + 1) == std::string::npos;
            EXPECT_TRUE(twin_storage.count(name) != 0 || (part && twin_storage.count(name.substr(0, dot)) != 0))
                << name << " is not converted";
        }
        dade_init_params p   = { 64 << 20, nullptr, false };
        dade_context *   ctx = dade_init(p);
        std::map<std::string, dade_tensor *> tensors;
        for (const auto & [name, ts] : twin_storage) {
            tensors[name] = dade_new_tensor(ctx, ts.type, ts.n_dims, ts.ne);
        }
        EXPECT_TRUE(loader.load_tensors(tensors, {}, false));
        for (const auto & [name, bytes] : twin) {
            const dade_tensor * t = tensors[name];
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), static_cast<const uint8_t *>(t->data))) << name;
        }
        dade_free(ctx);
    }
}

TEST(FixtureWriter, MakesItsFolderOrNamesWhyItCannot) {
    block_test::TempDir dir;
    std::string         error;
    // a folder two levels below one that exists is made with its parent
    const std::string nested = dir.path + "/a/b";
    ASSERT_TRUE(dv_fixture::write_fixture_set("llm-qwen3", nested, &error)) << error;
    EXPECT_TRUE(std::filesystem::is_regular_file(nested + "/llm-qwen3.safetensors"));
    // an existing folder is written into as before
    EXPECT_TRUE(dv_fixture::write_fixture_set("llm-qwen3", nested, &error)) << error;
    // a regular file in the way, as the folder or as one of its parents
    const std::string file = nested + "/llm-qwen3.safetensors";
    for (const std::string & bad : { file, file + "/below" }) {
        SCOPED_TRACE(bad);
        error.clear();
        EXPECT_FALSE(dv_fixture::write_fixture_set("llm-qwen3", bad, &error));
        EXPECT_EQ(error, "cannot make the output folder '" + bad + "': Not a directory");
    }
}

TEST(FixtureWriter, UnknownSetIsRefusedByName) {
    std::string error;
    EXPECT_FALSE(dv_fixture::write_fixture_set("llm-nope", "/tmp", &error));
    EXPECT_EQ(error, "no fixture set named \"llm-nope\"");
}

} // namespace test_fixture_writer
