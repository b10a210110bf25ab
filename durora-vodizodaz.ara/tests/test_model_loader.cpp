// The model loader's sources: format detection of files and folders, the
// prefixing and index checks of the readers' records, and the source
// catalogue (ids and revisions, unchanged re-adds, forced reloads, touched
// and removed files, LoRA-scope sources, and adds that fail and leave every
// record as it was).
//
// Safetensors fixtures are written by the independent Python writer
// (tests/reference/safetensors_ref.py), GGUF fixtures by the shared GGUF
// builder; index files and folders are laid out here around them.
#include "model_loader.h"

#include "core/system.h"
#include "dv_test_support.h"

#include "gguf_builder.h"

#include "runtime_json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_model_loader {

namespace fs = std::filesystem;
using dv_test::LogCapture;

struct StEntry {
    std::string          name;
    std::string          dtype;
    std::vector<int64_t> shape;
};

size_t dtype_size(const std::string & dtype) {
    return dtype == "F32" || dtype == "I32" ? 4 : dtype == "F64" || dtype == "I64" ? 8 : dtype == "U8" ? 1 : 2;
}

std::string hex(const std::string & bytes) {
    static const char * digits = "0123456789abcdef";
    std::string         out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A safetensors file through the Python writer, entries in the given order,
// each tensor's bytes counting up from its first letter.
void write_safetensors(const std::string & path, const std::vector<StEntry> & entries) {
    fs::create_directories(fs::path(path).parent_path());
    const std::string manifest = path + ".manifest";
    {
        std::ofstream out(manifest);
        for (const StEntry & e : entries) {
            size_t      n = dtype_size(e.dtype);
            std::string dims;
            for (int64_t d : e.shape) {
                n *= (size_t) d;
                dims += (dims.empty() ? "" : ",") + std::to_string(d);
            }
            std::string data(n, '\0');
            for (size_t i = 0; i < n; ++i) {
                data[i] = (char) (e.name[0] + i);
            }
            out << hex(e.name) << '\t' << hex(e.dtype) << '\t' << dims << '\t' << hex(data) << '\n';
        }
    }
    const std::string cmd = std::string("'") + RUNTIME_PYTHON + "' '" + RUNTIME_SAFETENSORS_REFERENCE + "' write '" +
                            manifest + "' '" + path + "'";
    ASSERT_EQ(python_scripts::call(cmd), 0) << cmd;
    fs::remove(manifest);
}

void write_gguf(const std::string & path, const std::vector<gguf_test_files::TensorSpec> & specs) {
    fs::create_directories(fs::path(path).parent_path());
    gguf_test_files::GgufBuilder b;
    b.add_tensors(specs);
    ASSERT_TRUE(b.write(path)) << path;
}

void write_text(const std::string & path, const std::string & text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A new last-write time (the size stays).
void touch(const std::string & path, long seconds_ahead = 10) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    struct timespec times[2] = { st.st_atim, st.st_mtim };
    times[1].tv_sec += seconds_ahead;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> names_of(const TensorStorageMap & map) {
    std::vector<std::string> out;
    for (const auto & kv : map) {
        out.push_back(kv.first);
    }
    return out;
}

// Everything a failed add must leave as it was.
std::string state_of(const ModelLoader & l) {
    std::string s = "generation " + std::to_string(l.generation) + "\n";
    for (const ModelLoader::FileRecord & r : l.records) {
        s += "record " + std::to_string(r.id) + " " + std::to_string(r.revision) + " " + r.path + " " + r.prefix + " " +
             std::to_string(r.stamps.size()) + "\n";
        for (const auto & kv : r.tensors) {
            s += "  " + kv.second.to_string() + " @" + std::to_string(kv.second.file_index) + "+" +
                 std::to_string(kv.second.offset) + "\n";
        }
    }
    for (const auto & kv : l.tensor_storage_map) {
        s += "catalogue " + kv.second.to_string() + " " + std::to_string((int) kv.second.target_type) + "\n";
    }
    for (const std::string & p : l.file_paths) {
        s += "path " + p + "\n";
    }
    return s;
}

class ModelLoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dv_model_loader_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string at(const std::string & rel) const { return dir + "/" + rel; }

    // A sharded model: two shards and their index in `folder`.
    void write_sharded(const std::string & folder) {
        write_safetensors(at(folder + "/model-00001-of-00002.safetensors"),
                          { { "blocks.0.weight", "F16", { 4, 2 } }, { "blocks.0.bias", "F32", { 4 } } });
        write_safetensors(at(folder + "/model-00002-of-00002.safetensors"), { { "blocks.1.weight", "F16", { 4, 2 } } });
        write_text(at(folder + "/model.safetensors.index.json"),
                   R"({"metadata":{"total_size":44},"weight_map":{)"
                   R"("blocks.0.weight":"model-00001-of-00002.safetensors",)"
                   R"("blocks.0.bias":"model-00001-of-00002.safetensors",)"
                   R"("blocks.1.weight":"model-00002-of-00002.safetensors"}})");
    }

    // Sources "a.safetensors" (tensor "a.weight") and "b.safetensors"
    // ("b.weight"), added in that order without prefix.
    void add_two_sources(ModelLoader & loader, uint64_t & ida, uint64_t & idb) {
        write_safetensors(at("a.safetensors"), { { "a.weight", "F16", { 4, 2 } } });
        write_safetensors(at("b.safetensors"), { { "b.weight", "F16", { 4, 2 } } });
        ASSERT_TRUE(loader.add_file(at("a.safetensors"), "", &ida));
        ASSERT_TRUE(loader.add_file(at("b.safetensors"), "", &idb));
    }

    std::string dir;
};

TEST_F(ModelLoaderTest, FormatDetection) {
    write_sharded("root_index");

    write_sharded("index_and_marker");
    write_text(at("index_and_marker/model_index.json"), "{}");
    write_safetensors(at("index_and_marker/unet/diffusion_pytorch_model.safetensors"),
                      { { "conv_in.weight", "F16", { 2, 2 } } });

    write_sharded("bare_folder/sub");  // no marker, no root index

    write_gguf(at("weights.json"), { { "blocks.0.weight", DADE_TYPE_F32, { 4, 2 } } });

    write_safetensors(at("unet_only/unet/diffusion_pytorch_model.safetensors"),
                      { { "conv_in.weight", "F16", { 2, 2 } } });

    write_safetensors(at("full/unet/diffusion_pytorch_model.safetensors"), { { "conv_in.weight", "F16", { 2, 2 } } });
    write_safetensors(at("full/vae/diffusion_pytorch_model.safetensors"), { { "decoder.w", "F32", { 2 } } });
    write_safetensors(at("full/text_encoder/model.safetensors"), { { "text_model.w", "F32", { 2 } } });
    // A part file in another supported format goes through detection too.
    write_gguf(at("full/text_encoder_2/model.safetensors"), { { "text_model.w", DADE_TYPE_F32, { 2 } } });

    write_text(at("notes.txt"), "not a weight file");
    write_text(at("model.pt"), "not a checkpoint");

    struct Case {
        const char *             what;
        std::string              path;
        bool                     ok;
        std::vector<std::string> names;
        std::string              info;  // an info line the detection must log
        std::string              error;  // an error or warning it must log
    };
    const std::vector<Case> cases = {
        { "a root index alone", at("root_index"), true, { "blocks.0.bias", "blocks.0.weight", "blocks.1.weight" },
          "load " + at("root_index") + " using root safetensors index", "" },
        { "an index with model_index.json is diffusers", at("index_and_marker"), true, { "unet.conv_in.weight" },
          "load " + at("index_and_marker") + " using diffusers format", "" },
        { "a folder without markers is diffusers", at("bare_folder"), false, {},
          "load " + at("bare_folder") + " using diffusers format",
          "cannot open model file '" + at("bare_folder") +
              "/unet/diffusion_pytorch_model.safetensors': No such file or directory" },
        { "a GGUF file named .json", at("weights.json"), true, { "blocks.0.weight" },
          "load " + at("weights.json") + " using gguf format", "" },
        { "a diffusers folder without VAE", at("unet_only"), true, { "unet.conv_in.weight" },
          "load " + at("unet_only") + " using diffusers format", "" },
        { "every diffusers part", at("full"), true,
          { "unet.conv_in.weight", "vae.decoder.w", "te.text_model.w", "te.1.text_model.w" },
          "load " + at("full/text_encoder_2/model.safetensors") + " using gguf format", "" },
        { "an unknown file", at("notes.txt"), false, {}, "", "unknown format " + at("notes.txt") },
        { "a .pt file that is no checkpoint", at("model.pt"), false, {}, "",
          "unsupported PyTorch file '" + at("model.pt") +
              "': first bytes 6E-6F-74-20-61-20-63-68-65-63-6B-70-6F-69-6E-74, raw_pickle=false, tar=false" },
        { "a missing path", at("missing.safetensors"), false, {}, "",
          "cannot open model file '" + at("missing.safetensors") + "': No such file or directory" },
    };
    for (const Case & c : cases) {
        LogCapture  log;
        ModelLoader loader;
        EXPECT_EQ(loader.init_from_file(c.path), c.ok) << c.what;
        EXPECT_EQ(names_of(loader.tensor_storage_map), c.names) << c.what;
        if (!c.info.empty()) {
            EXPECT_EQ(log.count(DV_LOG_INFO, c.info), 1u) << c.what;
        }
        if (!c.error.empty()) {
            EXPECT_EQ(log.count(DV_LOG_ERROR, c.error) + log.count(DV_LOG_WARN, c.error), 1u) << c.what;
        }
        if (!c.ok) {
            EXPECT_TRUE(loader.records.empty()) << c.what;
            EXPECT_TRUE(loader.file_paths.empty()) << c.what;
        }
    }
}

// Which folders a diffusers model is read from and under which prefix: the
// components model_index.json lists (others in the folder are passed over),
// the denoiser from unet/ or transformer/, each text encoder beside a
// transformer under the root of what its file holds, sharded and
// half-precision component files, transformers 5's CLIP without its
// text_model. level; a folder without a denoiser and a malformed index are
// refused by name.
TEST_F(ModelLoaderTest, DiffusersFolderComponents) {
    const std::string flux_index = R"({"_class_name": "FluxPipeline", "transformer": ["diffusers", "X"],
        "vae": ["diffusers", "Y"], "text_encoder": ["transformers", "CLIPTextModel"],
        "text_encoder_2": ["transformers", "T5EncoderModel"], "scheduler": ["diffusers", "S"],
        "tokenizer": ["transformers", "T"], "safety_checker": [null, null]})";
    // Flux: transformer sharded, CLIP-L saved by transformers 5, T5
    write_text(at("flux/model_index.json"), flux_index);
    write_safetensors(at("flux/transformer/a.safetensors"), { { "x_embedder.weight", "F16", { 2, 2 } } });
    write_text(at("flux/transformer/diffusion_pytorch_model.safetensors.index.json"),
               R"({"weight_map": {"x_embedder.weight": "a.safetensors"}})");
    write_safetensors(at("flux/vae/diffusion_pytorch_model.fp16.safetensors"), { { "decoder.w", "F16", { 2 } } });
    write_safetensors(at("flux/text_encoder/model.safetensors"),
                      { { "embeddings.token_embedding.weight", "F16", { 3, 2 } },
                        { "final_layer_norm.weight", "F32", { 2 } } });
    write_safetensors(at("flux/text_encoder_2/model.safetensors"),
                      { { "encoder.block.0.layer.0.SelfAttention.q.weight", "F16", { 2, 2 } },
                        { "shared.weight", "F16", { 3, 2 } } });
    // a folder the index does not list is not read
    write_safetensors(at("flux/unet/diffusion_pytorch_model.safetensors"), { { "conv_in.weight", "F16", { 2 } } });

    // SD3-like: two CLIPs told apart by width, a language model saved bare
    write_text(at("three/model_index.json"), R"({"transformer": ["d", "X"], "text_encoder": ["t", "A"],
        "text_encoder_2": ["t", "B"], "text_encoder_3": ["t", "C"]})");
    write_safetensors(at("three/transformer/diffusion_pytorch_model.safetensors"), { { "w", "F16", { 2 } } });
    write_safetensors(at("three/text_encoder/model.safetensors"),
                      { { "text_model.embeddings.token_embedding.weight", "F16", { 768, 2 } },
                        { "text_model.final_layer_norm.weight", "F32", { 768 } } });
    write_safetensors(at("three/text_encoder_2/model.safetensors"),
                      { { "text_model.embeddings.token_embedding.weight", "F16", { 1280, 2 } },
                        { "text_model.final_layer_norm.weight", "F32", { 1280 } },
                        { "text_projection.weight", "F16", { 1280, 2 } } });
    write_safetensors(at("three/text_encoder_3/model.safetensors"),
                      { { "embed_tokens.weight", "F16", { 2, 3 } }, { "layers.0.mlp.up_proj.weight", "F16", { 2, 2 } } });

    // SDXL: the second encoder beside a UNet
    write_text(at("sdxl/model_index.json"), R"({"unet": ["d", "U"], "text_encoder": ["t", "A"],
        "text_encoder_2": ["t", "B"]})");
    write_safetensors(at("sdxl/unet/diffusion_pytorch_model.safetensors"), { { "conv_in.weight", "F16", { 2 } } });
    write_safetensors(at("sdxl/text_encoder/model.safetensors"), { { "text_model.a", "F32", { 2 } } });
    write_safetensors(at("sdxl/text_encoder_2/model.safetensors"), { { "text_model.a", "F32", { 2 } } });

    write_text(at("no_denoiser/model_index.json"), R"({"vae": ["d", "V"]})");
    write_safetensors(at("no_denoiser/vae/diffusion_pytorch_model.safetensors"), { { "decoder.w", "F32", { 2 } } });
    write_text(at("bad_index/model_index.json"), "[1, 2");
    write_safetensors(at("bad_index/unet/diffusion_pytorch_model.safetensors"), { { "conv_in.weight", "F16", { 2 } } });

    struct Case {
        const char *             what;
        std::string              path;
        bool                     ok;
        std::vector<std::string> names;
        std::string              error;
    };
    const std::vector<Case> cases = {
        { "a Flux folder", at("flux"), true,
          { "model.diffusion_model.x_embedder.weight", "vae.decoder.w",
            "text_encoders.clip_l.transformer.text_model.embeddings.token_embedding.weight",
            "text_encoders.clip_l.transformer.text_model.final_layer_norm.weight",
            "text_encoders.t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.q.weight",
            "text_encoders.t5xxl.transformer.shared.weight" },
          "" },
        { "three encoders beside a transformer", at("three"), true,
          { "model.diffusion_model.w", "text_encoders.clip_l.transformer.text_model.embeddings.token_embedding.weight",
            "text_encoders.clip_l.transformer.text_model.final_layer_norm.weight",
            "text_encoders.clip_g.transformer.text_model.embeddings.token_embedding.weight",
            "text_encoders.clip_g.transformer.text_model.final_layer_norm.weight",
            "text_encoders.clip_g.transformer.text_projection.weight", "text_encoders.llm.model.embed_tokens.weight",
            "text_encoders.llm.model.layers.0.mlp.up_proj.weight" },
          "" },
        { "SDXL's two encoders", at("sdxl"), true, { "unet.conv_in.weight", "te.text_model.a", "te.1.text_model.a" },
          "" },
        { "no denoiser", at("no_denoiser"), false, {},
          "diffusers folder '" + at("no_denoiser") + "' holds no denoiser: neither unet/ nor transformer/ has weights" },
        { "a malformed index", at("bad_index"), false, {}, "invalid model source '" + at("bad_index") + "'" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture  log;
        ModelLoader loader;
        EXPECT_EQ(loader.init_from_file(c.path), c.ok);
        std::vector<std::string> names = names_of(loader.tensor_storage_map), want = c.names;
        std::sort(names.begin(), names.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want);
        if (!c.error.empty()) {
            bool logged = false;
            for (const std::string & m : log.at(DV_LOG_ERROR)) {
                logged = logged || m.rfind(c.error, 0) == 0;
            }
            EXPECT_TRUE(logged) << c.error;
        }
    }
}

// transformers 5 saves a bare CLIP text or vision model without the level
// that 4.x files and every checkpoint layout have: the whole file gains it
// (names outside the model's top keep theirs); a file that has the level,
// or holds no such model, keeps its names.
TEST_F(ModelLoaderTest, Transformers5ClipGainsItsLevel) {
    struct Case {
        const char *             what;
        std::vector<StEntry>     stored;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        { "text model",
          { { "embeddings.token_embedding.weight", "F16", { 2, 3 } }, { "encoder.layers.0.mlp.fc1.weight", "F16", { 2, 2 } },
            { "final_layer_norm.weight", "F32", { 2 } } },
          { "p.text_model.embeddings.token_embedding.weight", "p.text_model.encoder.layers.0.mlp.fc1.weight",
            "p.text_model.final_layer_norm.weight" } },
        { "vision model",
          { { "embeddings.patch_embedding.weight", "F16", { 2, 2 } }, { "pre_layrnorm.weight", "F32", { 2 } },
            { "post_layernorm.bias", "F32", { 2 } }, { "encoder.layers.0.layer_norm1.weight", "F32", { 2 } } },
          { "p.vision_model.embeddings.patch_embedding.weight", "p.vision_model.pre_layrnorm.weight",
            "p.vision_model.post_layernorm.bias", "p.vision_model.encoder.layers.0.layer_norm1.weight" } },
        { "the level already there",
          { { "text_model.embeddings.token_embedding.weight", "F16", { 2, 3 } }, { "text_projection.weight", "F16", { 2, 2 } } },
          { "p.text_model.embeddings.token_embedding.weight", "p.text_projection.weight" } },
        { "a T5 encoder", { { "encoder.block.0.layer.0.SelfAttention.q.weight", "F16", { 2, 2 } }, { "shared.weight", "F16", { 2, 3 } } },
          { "p.encoder.block.0.layer.0.SelfAttention.q.weight", "p.shared.weight" } },
    };
    int n = 0;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = at("clip" + std::to_string(n++) + ".safetensors");
        write_safetensors(path, c.stored);
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path, "p."));
        std::vector<std::string> names = names_of(loader.tensor_storage_map), want = c.names;
        std::sort(names.begin(), names.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want);
    }
}

TEST_F(ModelLoaderTest, DiffusersFolderOfTheReferenceWriter) {
    // The component folders' prefixes; the shapes come outermost first.
    const std::map<std::string, std::string> prefixes = {
        { "unet", "unet." }, { "vae", "vae." }, { "text_encoder", "te." }, { "text_encoder_2", "te.1." } };
    for (const bool with_vae : { false, true }) {
        const std::string folder = at(with_vae ? "with_vae" : "no_vae");
        const std::string cmd    = std::string("'") + RUNTIME_PYTHON + "' '" + RUNTIME_SAFETENSORS_REFERENCE +
                                "' diffusers '" + folder + "'" + (with_vae ? "" : " --no-vae");
        ASSERT_EQ(python_scripts::call(cmd), 0) << cmd;
        const nlohmann::json manifest = nlohmann::json::parse(std::ifstream(folder + "/manifest.json"));

        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(folder, "x.")) << folder;
        size_t expected = 0;
        bool   has_vae  = false;
        for (const auto & file : manifest["files"]) {
            const std::string component = file["component"];
            has_vae                     = has_vae || component == "vae";
            for (const auto & t : file["tensors"]) {
                const std::string name = "x." + prefixes.at(component) + t["name"].get<std::string>();
                auto              it   = loader.tensor_storage_map.find(name);
                ASSERT_NE(it, loader.tensor_storage_map.end()) << name;
                const std::vector<int64_t> shape = t["shape"];
                ASSERT_EQ(it->second.n_dims, (int32_t) shape.size()) << name;
                for (size_t d = 0; d < shape.size(); ++d) {
                    EXPECT_EQ(it->second.ne[d], shape[shape.size() - 1 - d]) << name;
                }
                EXPECT_EQ(loader.file_paths[it->second.file_index], file["file"].get<std::string>()) << name;
                ++expected;
            }
        }
        EXPECT_EQ(has_vae, with_vae);
        EXPECT_EQ(loader.tensor_storage_map.size(), expected);
        // The folder and every part file are stamped.
        EXPECT_EQ(loader.records[0].stamps.size(), 1 + manifest["files"].size());
    }
}

TEST_F(ModelLoaderTest, IndexShardsAndTheirChecks) {
    write_sharded("m");
    ModelLoader loader;
    uint64_t    id = 0;
    ASSERT_TRUE(loader.add_file(at("m/model.safetensors.index.json"), "model.diffusion_model.", &id));
    ASSERT_EQ(loader.records.size(), 1u);
    // The index and both shards are stamped; the catalogue points into both.
    const ModelLoader::FileRecord & r = loader.records[0];
    ASSERT_EQ(r.stamps.size(), 3u);
    EXPECT_EQ(r.stamps[0].path, at("m/model.safetensors.index.json"));
    EXPECT_EQ(loader.file_paths.size(), 2u);
    const TensorStorage & w1 = loader.tensor_storage_map.find("model.diffusion_model.blocks.1.weight")->second;
    EXPECT_EQ(loader.file_paths[w1.file_index], at("m/model-00002-of-00002.safetensors"));
    EXPECT_EQ(w1.file_id, id);

    // A listed tensor its shard does not declare fails the whole index.
    write_text(at("m/model.safetensors.index.json"),
               R"({"weight_map":{"blocks.0.weight":"model-00001-of-00002.safetensors",)"
               R"("blocks.1.weight":"model-00001-of-00002.safetensors"}})");
    {
        LogCapture  log;
        ModelLoader fresh;
        EXPECT_FALSE(fresh.init_from_file(at("m/model.safetensors.index.json")));
        EXPECT_EQ(log.count(DV_LOG_ERROR, "safetensors index tensor 'blocks.1.weight' is missing from its declared shard"),
                  1u);
        EXPECT_TRUE(fresh.records.empty());
    }

    // Two shards declaring one name.
    write_safetensors(at("d/a.safetensors"), { { "x.weight", "F32", { 2 } } });
    write_safetensors(at("d/b.safetensors"), { { "x.weight", "F32", { 2 } } });
    write_text(at("d/model.safetensors.index.json"), R"({"weight_map":{"x.weight":"a.safetensors","y":"b.safetensors"}})");
    {
        LogCapture  log;
        ModelLoader fresh;
        EXPECT_FALSE(fresh.init_from_file(at("d/model.safetensors.index.json")));
        EXPECT_EQ(log.count(DV_LOG_ERROR, "invalid model source '" + at("d/model.safetensors.index.json") +
                                              "': duplicate tensor in model source: x.weight"),
                  1u);
    }
}

TEST_F(ModelLoaderTest, PrefixIsAppliedOnce) {
    write_safetensors(at("p.safetensors"),
                      { { "model.diffusion_model.a.weight", "F32", { 2 } }, { "b.weight", "F32", { 2 } } });
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(at("p.safetensors"), "model.diffusion_model."));
    // Records come in the stored names' order: "b.weight" first.
    EXPECT_EQ(names_of(loader.tensor_storage_map),
              (std::vector<std::string>{ "model.diffusion_model.b.weight", "model.diffusion_model.a.weight" }));
    for (const auto & kv : loader.tensor_storage_map) {
        EXPECT_EQ(kv.second.name, kv.first);
    }
}

TEST_F(ModelLoaderTest, ThreadCount) {
    const int cores = dv_get_num_physical_cores();
    for (int n : { 0, -3, 5 }) {
        LogCapture  log;
        ModelLoader loader;
        loader.set_n_threads(n);
        const int expected = n > 0 ? n : cores;
        EXPECT_EQ(loader.n_threads, expected) << n;
        EXPECT_EQ(log.count(DV_LOG_DEBUG, "using " + std::to_string(expected) + " threads for model loading"), 1u);
    }
    EXPECT_EQ(ModelLoader().n_threads, cores);
}

TEST_F(ModelLoaderTest, ConvertedNamesAndTheFirstExplicitVersion) {
    write_safetensors(at("u.safetensors"), { { "vae.decoder.w", "F32", { 2 } } });
    write_safetensors(at("e.safetensors"), { { "model.0.weight", "F32", { 2 } } });
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(at("e.safetensors"), "", VERSION_ESRGAN));
    ASSERT_TRUE(loader.init_from_file_and_convert_name(at("u.safetensors"), "", VERSION_SD1));
    EXPECT_EQ(loader.forced_version, VERSION_ESRGAN);
    EXPECT_TRUE(loader.convert_names);
    // Under ESRGAN only the upscaler names change.
    EXPECT_EQ(names_of(loader.tensor_storage_map), (std::vector<std::string>{ "conv_first.weight", "vae.decoder.w" }));
    EXPECT_EQ(loader.tensor_storage_map.find("conv_first.weight")->second.name, "conv_first.weight");
    // The records keep the stored names.
    EXPECT_EQ(names_of(loader.records[0].tensors), (std::vector<std::string>{ "model.0.weight" }));
}

TEST_F(ModelLoaderTest, SameSourceTwiceChangesNothing) {
    write_safetensors(at("a.safetensors"), { { "a.weight", "F16", { 4, 2 } }, { "s", "F32", {} } });
    ModelLoader loader;
    uint64_t    id = 0;
    ASSERT_TRUE(loader.add_file(at("a.safetensors"), "p.", &id));
    EXPECT_NE(id, 0u);
    EXPECT_EQ(loader.file_revision(id), id);
    // A scalar is catalogued with one dimension.
    EXPECT_EQ(loader.tensor_storage_map.find("p.s")->second.n_dims, 1);

    const std::string before = state_of(loader);
    uint64_t          again  = 0;
    ASSERT_TRUE(loader.add_file(at("a.safetensors"), "p.", &again));
    EXPECT_EQ(again, id);
    EXPECT_EQ(state_of(loader), before);

    // Forced: re-read, same id, a later revision.
    const uint64_t generation = loader.generation;
    ASSERT_TRUE(loader.add_file(at("a.safetensors"), "p.", &again, true));
    EXPECT_EQ(again, id);
    EXPECT_GT(loader.file_revision(id), id);
    EXPECT_GT(loader.generation, generation);
    EXPECT_EQ(loader.records.size(), 1u);
    EXPECT_EQ(loader.tensor_storage_map.find("p.a.weight")->second.file_revision, loader.file_revision(id));

    // Another prefix is another source over the same file.
    uint64_t other = 0;
    ASSERT_TRUE(loader.add_file(at("a.safetensors"), "q.", &other));
    EXPECT_NE(other, id);
    EXPECT_EQ(loader.records.size(), 2u);
    EXPECT_EQ(loader.file_paths.size(), 1u);
    EXPECT_EQ(loader.tensor_storage_map.size(), 4u);
}

TEST_F(ModelLoaderTest, TouchedFilesAreRefreshedAlone) {
    ModelLoader loader;
    uint64_t    ida = 0, idb = 0;
    add_two_sources(loader, ida, idb);
    const uint64_t rev_a = loader.file_revision(ida), rev_b = loader.file_revision(idb);

    bool changed = true;
    ASSERT_TRUE(loader.files_changed(changed, false));
    EXPECT_FALSE(changed);
    EXPECT_TRUE(loader.validate_sources());

    touch(at("b.safetensors"));
    ASSERT_TRUE(loader.files_changed(changed, false));
    EXPECT_TRUE(changed);
    {
        LogCapture log;
        EXPECT_FALSE(loader.validate_sources());
        EXPECT_EQ(log.count(DV_LOG_ERROR, "model source changed; refresh it before execution: '" + at("b.safetensors") +
                                              "'"),
                  1u);
        const std::set<std::string> only_a = { "a.weight", "not.catalogued" };
        EXPECT_TRUE(loader.validate_sources(&only_a));
    }

    ASSERT_TRUE(loader.refresh_files(false));
    EXPECT_EQ(loader.file_revision(ida), rev_a);
    EXPECT_GT(loader.file_revision(idb), rev_b);
    ASSERT_TRUE(loader.files_changed(changed, false));
    EXPECT_FALSE(changed);
    EXPECT_EQ(loader.file_versions({}), (std::map<uint64_t, uint64_t>{ { ida, rev_a }, { idb, loader.file_revision(idb) } }));
    EXPECT_EQ(loader.file_versions({ "a." }), (std::map<uint64_t, uint64_t>{ { ida, rev_a } }));

    // A file that went away counts as changed; refreshing then fails and
    // keeps the loader as it was.
    fs::remove(at("a.safetensors"));
    ASSERT_TRUE(loader.files_changed(changed, false));
    EXPECT_TRUE(changed);
    const std::string before = state_of(loader);
    {
        LogCapture log;
        EXPECT_FALSE(loader.refresh_files(false));
    }
    EXPECT_EQ(state_of(loader), before);
}

TEST_F(ModelLoaderTest, DeletedSourceEmptiesItsPaths) {
    ModelLoader loader;
    uint64_t    ida = 0, idb = 0;
    add_two_sources(loader, ida, idb);
    const uint64_t b_index    = loader.tensor_storage_map.find("b.weight")->second.file_index;
    const uint64_t generation = loader.generation;

    EXPECT_FALSE(loader.del_file(idb + ida + 1000));
    EXPECT_EQ(loader.generation, generation);
    ASSERT_TRUE(loader.del_file(ida));
    EXPECT_GT(loader.generation, generation);
    EXPECT_EQ(loader.file_paths, (std::vector<std::string>{ "", at("b.safetensors") }));
    EXPECT_EQ(names_of(loader.tensor_storage_map), (std::vector<std::string>{ "b.weight" }));
    EXPECT_EQ(loader.tensor_storage_map.find("b.weight")->second.file_index, b_index);

    // Unknown ids answer empty.
    EXPECT_EQ(loader.file_revision(ida), 0u);
    EXPECT_EQ(loader.file_path(ida), "");
    EXPECT_TRUE(loader.file_metadata(ida).empty());
    EXPECT_EQ(loader.file_tensors(ida).size(), 0u);
    EXPECT_EQ(loader.file_tensors(ida, VERSION_SD1).size(), 0u);
    EXPECT_EQ(loader.file_path(idb), at("b.safetensors"));
}

TEST_F(ModelLoaderTest, LoraSourcesStayOutOfTheCatalogue) {
    write_safetensors(at("m.safetensors"), { { "unet.conv_in.weight", "F16", { 4, 2 } } });
    write_safetensors(at("l.safetensors"),
                      { { "lora_unet_down_blocks_0_proj_in.lora_down.weight", "F16", { 4, 2 } } });
    ModelLoader loader;
    uint64_t    model = 0, lora = 0;
    ASSERT_TRUE(loader.add_file(at("m.safetensors"), "", &model));
    ASSERT_TRUE(loader.add_file(at("l.safetensors"), "lora.", &lora, false, ModelLoader::FILE_SCOPE_LORA));
    loader.convert_tensors_name();
    EXPECT_EQ(names_of(loader.tensor_storage_map), (std::vector<std::string>{ "model.diffusion_model.conv_in.weight" }));
    EXPECT_EQ(loader.file_versions({}).count(lora), 0u);
    EXPECT_EQ(loader.file_paths.size(), 2u);
    EXPECT_EQ(loader.file_paths[1], at("l.safetensors"));  // still used by the LoRA record

    EXPECT_EQ(names_of(loader.file_tensors(lora)),
              (std::vector<std::string>{ "lora.lora_unet_down_blocks_0_proj_in.lora_down.weight" }));
    const TensorStorageMap converted = loader.file_tensors(lora, VERSION_SD1);
    EXPECT_EQ(names_of(converted),
              (std::vector<std::string>{ "lora.model.diffusion_model.down_blocks.0.proj_in.weight.lora_down" }));
    EXPECT_EQ(converted.begin()->second.target_type, DADE_TYPE_COUNT);
    // The file index of the reader still names the LoRA file.
    EXPECT_EQ(loader.file_reader(lora, VERSION_SD1).file_paths[converted.begin()->second.file_index],
              at("l.safetensors"));

    // LoRA files are checked only when asked.
    touch(at("l.safetensors"));
    bool changed = true;
    ASSERT_TRUE(loader.files_changed(changed, false));
    EXPECT_FALSE(changed);
    ASSERT_TRUE(loader.files_changed(changed, true));
    EXPECT_TRUE(changed);

    // Nor does a LoRA-scope source take part in version detection.
    write_safetensors(at("moss.safetensors"), { { "model.diffusion_model.video_embedder.weight", "F16", { 4, 2 } },
                                                { "model.diffusion_model.shared_block_modulation.weight", "F16", { 4, 2 } } });
    ModelLoader as_model, alone, with_lora;
    ASSERT_TRUE(as_model.add_file(at("moss.safetensors"), ""));
    EXPECT_EQ(as_model.get_model_version(), VERSION_MOSS_IMAGE);
    ASSERT_TRUE(alone.add_file(at("m.safetensors"), ""));
    ASSERT_TRUE(with_lora.add_file(at("m.safetensors"), ""));
    ASSERT_TRUE(with_lora.add_file(at("moss.safetensors"), "", nullptr, false, ModelLoader::FILE_SCOPE_LORA));
    EXPECT_NE(with_lora.get_model_version(), VERSION_MOSS_IMAGE);
    EXPECT_EQ(with_lora.get_model_version(), alone.get_model_version());
}

TEST_F(ModelLoaderTest, FailedAddsLeaveEveryRecord) {
    write_safetensors(at("good.safetensors"), { { "good.weight", "F16", { 4, 2 } } });

    // A duplicate name across the shards of one source.
    write_safetensors(at("dup/a.safetensors"), { { "x.weight", "F32", { 2 } } });
    write_safetensors(at("dup/b.safetensors"), { { "x.weight", "F32", { 2 } } });
    write_text(at("dup/model.safetensors.index.json"), R"({"weight_map":{"x.weight":"a.safetensors","y":"b.safetensors"}})");

    // The last tensor's data one byte short of its end.
    write_gguf(at("short.gguf"), { { "first.weight", DADE_TYPE_F32, { 8 } }, { "last.weight", DADE_TYPE_F32, { 8 } } });
    fs::resize_file(at("short.gguf"), fs::file_size(at("short.gguf")) - 1);

    write_safetensors(at("changing.safetensors"), { { "c.weight", "F16", { 4, 2 } } });

    // A name the type rules would have to search for too long.
    const std::string long_name = std::string(5000, 'n') + ".weight";
    write_safetensors(at("long.safetensors"), { { long_name, "F16", { 4, 2 } } });

    struct Case {
        const char * what;
        std::string  path;
        std::string  message;
        // Runs for every log line while the add runs.
        std::function<void(const std::string &)> on_log;
    };
    const std::string changing = at("changing.safetensors");
    const std::vector<Case> cases = {
        { "duplicate name", at("dup/model.safetensors.index.json"),
          "invalid model source '" + at("dup/model.safetensors.index.json") +
              "': duplicate tensor in model source: x.weight",
          nullptr },
        { "one byte past the file", at("short.gguf"), "tensor 'last.weight' extends beyond its model file", nullptr },
        { "changed while parsing", changing, "model source changed while reading metadata: '" + changing + "'",
          [changing](const std::string & line) {
              if (line.rfind("load " + changing + " using safetensors format", 0) == 0) {
                  touch(changing);
              }
          } },
        { "a name too long for the type rules", at("long.safetensors"),
          "tensor name of 5007 bytes exceeds the type rules' limit of 4096 bytes: '" + std::string(64, 'n') + "...'",
          nullptr },
    };
    for (const Case & c : cases) {
        ModelLoader loader;
        uint64_t    id = 0;
        ASSERT_TRUE(loader.add_file(at("good.safetensors"), "", &id));
        loader.set_wtype_override(DADE_TYPE_Q8_0, "good=f16");
        const std::string before = state_of(loader);

        struct Hook {
            LogCapture                               * capture;
            std::function<void(const std::string &)>   on_log;
        };
        LogCapture log;
        Hook       hook{ &log, c.on_log };
        dv_set_log_callback(
            [](dv_log_level_t level, const char * text, void * data) {
                Hook * h = static_cast<Hook *>(data);
                h->capture->lines.push_back({ (int) level, text });
                if (h->on_log) {
                    h->on_log(LogCapture::message_of(text));
                }
            },
            &hook);
        uint64_t new_id = 12345;
        EXPECT_FALSE(loader.add_file(c.path, "", &new_id)) << c.what;
        dv_set_log_callback(nullptr, nullptr);
        EXPECT_EQ(new_id, 12345u) << c.what;
        EXPECT_EQ(log.count(DV_LOG_ERROR, c.message), 1u) << c.what;
        EXPECT_EQ(state_of(loader), before) << c.what;
    }

    // Without rules the long name needs no search and is catalogued.
    ModelLoader loader;
    loader.set_wtype_override(DADE_TYPE_F16, "");
    ASSERT_TRUE(loader.add_file(at("long.safetensors"), ""));
    EXPECT_EQ(loader.tensor_storage_map.find(long_name)->second.target_type, DADE_TYPE_F16);
}

} // namespace test_model_loader
