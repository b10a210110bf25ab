// The loader's fields, format detection and the code that drives each
// reader, and the weight-type operations over its catalogue.
//
// Detection tries the formats in a fixed order: a folder is a diffusers
// model unless it only holds a root safetensors index; a file is GGUF by
// its magic before any name test (so a GGUF file named ".json" is still
// GGUF), an index by its ".json" name, then safetensors, then a PyTorch zip,
// and last a legacy PyTorch pickle, which is tried rather than probed. Every
// reader hands back records with the names as stored; the prefix is put in
// front once, and a record that already carries it keeps its name.
#include "model_loader.h"

#include "core/file_open.h"

#include "core/log.h"
#include "core/system.h"
#include "core/util.h"
#include "model_io/gguf_io.h"
#include "model_io/safetensors_io.h"
#include "model_version_detect.h"
#include "weight_type_rule_error.h"

#include "runtime_json.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

ModelLoader::ModelLoader() : n_threads(dv_get_num_physical_cores()) {}

void ModelLoader::set_n_threads(int n) {
    n_threads = n > 0 ? n : dv_get_num_physical_cores();
    LOG_DEBUG("using %d threads for model loading", n_threads);
}

uint64_t ModelLoader::add_file_path(const std::string & path) {
    for (size_t i = 0; i < file_paths.size(); ++i) {
        if (file_paths[i] == path) {
            return i;
        }
    }
    invalidate_file_data();
    file_paths.push_back(path);
    return file_paths.size() - 1;
}

void ModelLoader::add_tensor_storage(const TensorStorage & ts) {
    if (tensor_storage_map.count(ts.name) != 0) {
        throw std::runtime_error("duplicate tensor in model source: " + ts.name);
    }
    tensor_storage_map[ts.name] = ts;
}

bool ModelLoader::init_from_file(const std::string & path, const std::string & prefix) {
    return add_file(path, prefix, nullptr, false, FILE_SCOPE_MODEL);
}

bool ModelLoader::init_from_file_and_convert_name(const std::string & path, const std::string & prefix,
                                                  ModelVersion version) {
    if (version != VERSION_COUNT && forced_version == VERSION_COUNT) {
        forced_version = version;
    }
    // The add and the conversion succeed or fail together.
    ModelLoader copy = *this;
    if (!copy.init_from_file(path, prefix)) {
        return false;
    }
    try {
        copy.convert_tensors_name();
    } catch (const TensorTypeRuleError &) {
        return false;  // a converted name the rules refuse; already logged
    }
    *this = std::move(copy);
    return true;
}

void ModelLoader::convert_tensors_name() {
    if (!convert_names) {
        // On a copy: the type rules may refuse a converted name.
        ModelLoader copy   = *this;
        copy.convert_names = true;
        copy.rebuild_catalog();
        *this = std::move(copy);
    }
}

bool ModelLoader::parse_file(const std::string & path, const std::string & prefix) {
    FileStamp stamp;
    if (!read_file_stamp(path, stamp)) {
        return false;
    }
    source_stamps.push_back(stamp);

    if (is_directory(path)) {
        const std::string index_path = path_join(path, "model_index.json");
        const std::string unet_path  = path_join(path, "unet/diffusion_pytorch_model.safetensors");
        const std::string root_index = path_join(path, "model.safetensors.index.json");
        if (!fs::exists(index_path) && !fs::exists(unet_path) && file_exists(root_index)) {
            LOG_INFO("load %s using root safetensors index", path.c_str());
            return parse_file(root_index, prefix);
        }
        LOG_INFO("load %s using diffusers format", path.c_str());
        return init_from_diffusers_file(path, prefix);
    }

    if (is_gguf_file(path)) {
        LOG_INFO("load %s using gguf format", path.c_str());
        return init_from_gguf_file(path, prefix);
    }
    if (ends_with(path, ".json")) {
        LOG_INFO("load %s using safetensors index format", path.c_str());
        return init_from_safetensors_index_file(path, prefix);
    }
    if (is_safetensors_file(path)) {
        LOG_INFO("load %s using safetensors format", path.c_str());
        return init_from_safetensors_file(path, prefix);
    }
    if (is_torch_zip_checkpoint(path)) {
        LOG_INFO("load %s using torch zip format", path.c_str());
        return init_from_torch_zip_file(path, prefix);
    }
    if (init_from_torch_legacy_file(path, prefix)) {
        LOG_INFO("load %s using torch legacy format", path.c_str());
        return true;
    }

    if (fs::exists(path)) {
        LOG_WARN("unknown format %s", path.c_str());
    } else {
        LOG_WARN("file %s not found", path.c_str());
    }
    return false;
}

namespace {

// transformers 5 saves a bare CLIP text or vision model without the level
// its earlier versions and every checkpoint layout put around it
// ("text_model.", "vision_model."): the file's top holds the embeddings, the
// encoder and the final norms. The level that the whole file lacks, or
// nothing when it has its level or is no such model.
std::string missing_clip_level(const std::vector<TensorStorage> & found) {
    bool text = false, vision = false;
    for (const TensorStorage & ts : found) {
        if (starts_with(ts.name, "text_model.") || starts_with(ts.name, "vision_model.")) {
            return "";
        }
        text   = text || ts.name == "embeddings.token_embedding.weight";
        vision = vision || ts.name == "embeddings.patch_embedding.weight";
    }
    return text ? "text_model." : vision ? "vision_model." : "";
}

bool in_clip_level(const std::string & name) {
    for (const char * top : { "embeddings.", "encoder.layers.", "final_layer_norm.", "pre_layrnorm.",
                              "post_layernorm." }) {
        if (starts_with(name, top)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool ModelLoader::catalogue_records(const std::string & path, const std::string & prefix,
                                    std::vector<TensorStorage> & found) {
    const uint64_t    file_index = add_file_path(path);
    const std::string level      = missing_clip_level(found);
    for (TensorStorage & ts : found) {
        if (!level.empty() && in_clip_level(ts.name)) {
            ts.name = level + ts.name;
        }
        if (!starts_with(ts.name, prefix)) {
            ts.name = prefix + ts.name;
        }
        ts.file_index = file_index;
        add_tensor_storage(ts);
    }
    return true;
}

bool ModelLoader::init_from_gguf_file(const std::string & path, const std::string & prefix) {
    LOG_DEBUG("init from '%s'", path.c_str());
    std::vector<TensorStorage> found;
    std::string                error;
    if (!read_gguf_file(path, found, &error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    return catalogue_records(path, prefix, found);
}

bool ModelLoader::init_from_safetensors_file(const std::string & path, const std::string & prefix) {
    LOG_DEBUG("init from '%s', prefix = '%s'", path.c_str(), prefix.c_str());
    std::vector<TensorStorage> found;
    std::string                error;
    // The declared names stay recorded even when reading fails: the index
    // check looks them up by shard.
    std::set<std::string> & declared = file_tensor_names[path];
    if (!read_safetensors_file(path, found, &error, &metadata, &declared)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    return catalogue_records(path, prefix, found);
}

bool ModelLoader::init_from_safetensors_index_file(const std::string & index_path, const std::string & prefix) {
    LOG_DEBUG("init from safetensors index '%s', prefix = '%s'", index_path.c_str(), prefix.c_str());
    std::vector<std::string> shards;
    std::string              error;
    if (!read_safetensors_index_file(index_path, shards, &error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    for (const std::string & shard : shards) {
        FileStamp stamp;
        if (!read_file_stamp(shard, stamp)) {
            return false;
        }
        source_stamps.push_back(stamp);
        LOG_INFO("load %s using safetensors format", shard.c_str());
        if (!init_from_safetensors_file(shard, prefix)) {
            return false;
        }
    }

    // Every tensor the index lists must be declared by the shard it names.
    // A malformed index throws, which fails the whole add.
    RegularFileStream in;
    std::string       why;
    if (!in.open(index_path, &why)) {
        throw std::runtime_error("cannot open the safetensors index '" + index_path + "': " + why);
    }
    nlohmann::json index = nlohmann::json::parse(in);
    if (!index.is_object() || !index.contains("weight_map") || !index["weight_map"].is_object()) {
        throw std::runtime_error("safetensors index has no \"weight_map\" object: " + index_path);
    }
    const fs::path folder = fs::path(index_path).parent_path();
    for (const auto & [tensor, shard_value] : index["weight_map"].items()) {
        if (!shard_value.is_string()) {
            throw std::runtime_error("safetensors index entry '" + tensor + "' does not name a shard file");
        }
        const fs::path expected = (folder / shard_value.get<std::string>()).lexically_normal();
        bool           declared = false;
        for (const auto & [file, names] : file_tensor_names) {
            if (fs::path(file).lexically_normal() == expected) {
                declared = names.count(tensor) != 0;
                break;
            }
        }
        if (!declared) {
            LOG_ERROR("safetensors index tensor '%s' is missing from its declared shard", tensor.c_str());
            return false;
        }
    }
    return true;
}

namespace {

// The weight files a component folder may hold, in the order tried: one
// file, a sharded index, the half-precision variants of both, and the
// PyTorch files of older saves.
const char * const kComponentWeights[] = {
    "diffusion_pytorch_model.safetensors",
    "model.safetensors",
    "diffusion_pytorch_model.safetensors.index.json",
    "model.safetensors.index.json",
    "diffusion_pytorch_model.fp16.safetensors",
    "model.fp16.safetensors",
    "diffusion_pytorch_model.safetensors.index.fp16.json",
    "model.safetensors.index.fp16.json",
    "diffusion_pytorch_model.bin",
    "pytorch_model.bin",
};

std::string component_weights(const std::string & folder, const std::string & component) {
    for (const char * name : kComponentWeights) {
        const std::string path = path_join(path_join(folder, component), name);
        if (file_exists(path)) {
            return path;
        }
    }
    return "";
}

// The component folders model_index.json names: every member whose value is
// a [library, class] pair. The class names select nothing; which runtime
// part a folder feeds follows from its folder name and its tensors.
std::set<std::string> indexed_components(const std::string & index_path) {
    std::set<std::string> out;
    RegularFileStream     in;
    std::string           why;
    if (!in.open(index_path, &why)) {
        throw std::runtime_error("cannot open '" + index_path + "': " + why);
    }
    const nlohmann::json index = nlohmann::json::parse(in, nullptr, false);
    if (!index.is_object()) {
        throw std::runtime_error("'" + index_path + "' is no JSON object");
    }
    for (const auto & [key, value] : index.items()) {
        if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_string()) {
            out.insert(key);
        }
    }
    return out;
}

enum class EncoderKind { CLIP, T5, LLM_MODEL, LLM };

// The names a text encoder's file stores, read without cataloguing it: the
// header of one safetensors file or the weight map of an index; other
// formats through a scratch loader.
std::set<std::string> stored_names(const std::string & path) {
    std::set<std::string> names;
    if (ends_with(path, ".json")) {
        RegularFileStream in;
        std::string       why;
        if (in.open(path, &why)) {
            const nlohmann::json index = nlohmann::json::parse(in, nullptr, false);
            if (index.is_object() && index.contains("weight_map") && index["weight_map"].is_object()) {
                for (const auto & [name, shard] : index["weight_map"].items()) {
                    names.insert(name);
                }
            }
        }
        return names;
    }
    if (is_safetensors_file(path)) {
        std::vector<TensorStorage> found;
        std::string                error;
        if (read_safetensors_file(path, found, &error)) {
            for (const TensorStorage & ts : found) {
                names.insert(ts.name);
            }
        }
        return names;
    }
    ModelLoader scratch;
    if (scratch.parse_file(path, "")) {
        for (const auto & [name, ts] : scratch.tensor_storage_map) {
            names.insert(name);
        }
    }
    return names;
}

// What a text encoder's file holds, from its stored names: a CLIP text
// model, a T5 encoder, a language model saved without its "model." level
// (transformers' bare model classes) or one with it.
EncoderKind encoder_kind(const std::set<std::string> & names) {
    if (names.count("text_model.embeddings.token_embedding.weight") != 0 ||
        names.count("embeddings.token_embedding.weight") != 0) {
        return EncoderKind::CLIP;
    }
    if (names.count("encoder.block.0.layer.0.SelfAttention.q.weight") != 0) {
        return EncoderKind::T5;
    }
    return names.count("embed_tokens.weight") != 0 ? EncoderKind::LLM_MODEL : EncoderKind::LLM;
}

// CLIP-G and its projection to 1280 are what the families with two CLIP
// encoders read second; the width of the final norm tells them apart.
bool is_wide_clip(const std::string & path) {
    std::vector<TensorStorage> found;
    std::string                error;
    if (!is_safetensors_file(path) || !read_safetensors_file(path, found, &error)) {
        return false;
    }
    for (const TensorStorage & ts : found) {
        if (ts.name == "text_model.final_layer_norm.weight" || ts.name == "final_layer_norm.weight") {
            return ts.ne[0] >= 1280;
        }
    }
    return false;
}

}  // namespace

// The denoiser comes from unet/ or transformer/, the autoencoder from vae/,
// the text encoders from text_encoder/, text_encoder_2/ and
// text_encoder_3/ in that order. A UNet's encoders take the prefixes its
// family's single-file checkpoints use ("te.", then "te.1."); beside a
// transformer each encoder goes under the runtime root of its kind (CLIP by
// width, T5, language model), which is what the families built on those
// encoders read.
bool ModelLoader::init_from_diffusers_file(const std::string & folder, const std::string & prefix) {
    const std::string     index_path = path_join(folder, "model_index.json");
    std::set<std::string> listed;
    if (file_exists(index_path)) {
        listed = indexed_components(index_path);
    }
    // Without a list every folder of the layout is looked for.
    auto wanted = [&](const char * component) { return listed.empty() || listed.count(component) != 0; };

    const std::string unet        = wanted("unet") ? component_weights(folder, "unet") : "";
    const std::string transformer = unet.empty() && wanted("transformer") ? component_weights(folder, "transformer") : "";
    if (!unet.empty()) {
        if (!parse_file(unet, prefix + "unet.")) {
            return false;
        }
    } else if (!transformer.empty()) {
        if (!parse_file(transformer, prefix + "model.diffusion_model.")) {
            return false;
        }
    } else {
        LOG_ERROR("diffusers folder '%s' holds no denoiser: neither unet/ nor transformer/ has weights",
                  folder.c_str());
        // Names the file a UNet folder would hold.
        return parse_file(path_join(folder, "unet/diffusion_pytorch_model.safetensors"), prefix + "unet.");
    }

    const std::string vae = wanted("vae") ? component_weights(folder, "vae") : "";
    if (!vae.empty() && !parse_file(vae, prefix + "vae.")) {
        return false;
    }

    for (const char * component : { "text_encoder", "text_encoder_2", "text_encoder_3" }) {
        const std::string file = wanted(component) ? component_weights(folder, component) : "";
        if (file.empty()) {
            continue;
        }
        std::string root;
        if (!unet.empty()) {
            const std::string c = component;
            if (c == "text_encoder_3") {
                continue;  // no UNet family has a third encoder
            }
            root = c == "text_encoder" ? "te." : "te.1.";
        } else {
            switch (encoder_kind(stored_names(file))) {
                case EncoderKind::CLIP:
                    root = is_wide_clip(file) ? "text_encoders.clip_g.transformer." : "text_encoders.clip_l.transformer.";
                    break;
                case EncoderKind::T5: root = "text_encoders.t5xxl.transformer."; break;
                case EncoderKind::LLM_MODEL: root = "text_encoders.llm.model."; break;
                case EncoderKind::LLM: root = "text_encoders.llm."; break;
            }
        }
        LOG_DEBUG("diffusers component %s read under '%s'", component, root.c_str());
        if (!parse_file(file, prefix + root)) {
            return false;
        }
    }
    return true;
}

WeightTypeStat ModelLoader::get_wtype_stat() {
    return weight_type_stat(tensor_storage_map, {});
}

WeightTypeStat ModelLoader::get_conditioner_wtype_stat() {
    return weight_type_stat(tensor_storage_map, { "text_encoders", "cond_stage_model", "te.text_model.", "conditioner" });
}

WeightTypeStat ModelLoader::get_diffusion_model_wtype_stat() {
    return weight_type_stat(tensor_storage_map, { "model.diffusion_model.", "unet." });
}

WeightTypeStat ModelLoader::get_vae_wtype_stat() {
    return weight_type_stat(tensor_storage_map, { "vae.", "first_stage_model" });
}

void ModelLoader::set_wtype_override(dade_type wtype, const std::string & rules) {
    // Applied first: an invalid rule throws before anything here changes.
    apply_tensor_type_rules(tensor_storage_map, wtype, rules);
    wtype_override    = wtype;
    tensor_type_rules = rules;
    invalidate_file_data();
    ++generation;
}

ModelVersion ModelLoader::get_model_version() {
    return detect_model_version(tensor_storage_map);
}

int64_t ModelLoader::get_params_mem_size(dade_backend * backend, dade_type wtype) {
    return params_mem_size(tensor_storage_map, backend, wtype);
}
