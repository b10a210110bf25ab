// The model builders: which runner classes a loaded model needs, with which
// tensor-name prefixes, constructor arguments and backend modules, and their
// construction through a registry of factories by class name.
//
// The choice is a table from (version, tensor facts, context parameters) to
// `RunnerSpec` records; a builder walks it and hands each record to the
// factory registered under its class. A class without a factory in this
// build fails the build with "model family '<class>' is not available in
// this build", reported like any refusal of a runner constructor as "failed
// to build model runners: ...". Runners are assembled in locals and reach
// the caller's record only when every step succeeded.
#pragma once

#include "core/backend_assignment.h"
#include "pipeline/model_version.h"
#include "model_io/tensor_storage.h"

#include "dade-backend.h"

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct dv_ctx_params_t;
class BackendManager;
class DeviceResidencyManager;
class TokenizerConfig;
class Conditioner;
class DiffusionModelRunner;
class FrozenCLIPVisionEmbedder;
class VAE;
class AudioVAERunner;
class ControlNet;
class GenerationExtension;
class ModelManager;
namespace IPAdapter {
class IPAdapterRunner;
}
namespace Wav2Vec2 {
class Wav2Vec2ModelRunner;
}

// What an identity extension is initialised with; it lives for the
// extension builder's call.
struct GenerationExtensionInitContext {
    const dv_ctx_params_t *                      config  = nullptr;
    ModelVersion                                 version = VERSION_COUNT;
    const TensorStorageMap *                     tensor_storages = nullptr;
    bool                                         photomaker_loaded = false;
    std::shared_ptr<ModelManager>                model_manager;
    int32_t                                      n_threads = 0;
    std::function<bool(BackendModule)>           ensure_backends;
    std::function<dade_backend *(BackendModule)> get_runtime_backend;
    std::function<dade_backend *(BackendModule)> get_params_backend;
};

namespace dv::model_builders {

// One constructor call. `args` are the further arguments a row lists, by
// name and in constructor order, as text ("true", "0", the model-args text).
struct RunnerSpec {
    std::string                                      cls;
    std::string                                      prefix;
    BackendModule                                    module     = BACKEND_MODULE_DIFFUSION;
    bool                                             no_backend = false;  // built without a backend
    ModelVersion                                     version    = VERSION_COUNT;
    std::vector<std::pair<std::string, std::string>> args;

    // The value of a named argument; "" when the row lists none.
    std::string arg(const std::string & name) const;
    // "cls(prefix; name=value, ...) on module": the form tests compare.
    std::string describe() const;
};

struct Factories;

// The builders' read-only input. `factories` null means the registry of
// this build (`default_factories`).
struct Context {
    const dv_ctx_params_t *                 config  = nullptr;
    ModelVersion                            version = VERSION_COUNT;
    const TensorStorageMap *                tensors = nullptr;
    BackendManager *                        backends = nullptr;
    std::shared_ptr<DeviceResidencyManager> residency;
    const Factories *                       factories = nullptr;
    // The weights declare their text encoder was made for the compiled-in
    // stand-in vocabularies (TokenizerConfig::kStandInKey in a file's
    // metadata): the fixture writer's tiny sets.
    bool                                    stand_in_vocabulary = false;
};

// What a factory is handed: the record, the builders' input, the runtime
// backend of the record's module (null for a record without a backend), the
// parsed tokenizer configuration and, for the CLIP conditioner, the
// embeddings map.
struct FactoryCall {
    const RunnerSpec &                         spec;
    const Context &                            context;
    dade_backend *                             backend;
    const TokenizerConfig &                    tokenizers;
    const std::map<std::string, std::string> & embeddings;
};

template <typename T> using Factory = std::function<std::shared_ptr<T>(const FactoryCall &)>;

// Factories by class name, one map per runner role.
struct Factories {
    std::map<std::string, Factory<Conditioner>>                  conditioners;
    std::map<std::string, Factory<DiffusionModelRunner>>         diffusion_models;
    std::map<std::string, Factory<FrozenCLIPVisionEmbedder>>     clip_vision;
    std::map<std::string, Factory<IPAdapter::IPAdapterRunner>>   ip_adapters;
    std::map<std::string, Factory<Wav2Vec2::Wav2Vec2ModelRunner>> audio_encoders;
    std::map<std::string, Factory<VAE>>                          vaes;
    std::map<std::string, Factory<AudioVAERunner>>               audio_vaes;
    std::map<std::string, Factory<ControlNet>>                   control_nets;
};

// The classes built in this build. Later model families add their rows here.
const Factories & default_factories();

// The message a class without a factory fails with.
std::string unavailable_family_message(const std::string & cls);

struct CoreRunners {
    std::shared_ptr<Conditioner>                   conditioner;
    std::shared_ptr<DiffusionModelRunner>          diffusion_model;
    std::shared_ptr<DiffusionModelRunner>          high_noise_diffusion_model;
    std::shared_ptr<FrozenCLIPVisionEmbedder>      clip_vision;
    std::shared_ptr<IPAdapter::IPAdapterRunner>    ip_adapter;
    std::shared_ptr<Wav2Vec2::Wav2Vec2ModelRunner> audio_encoder;
};

struct VAEOptions {
    bool use_tiny_autoencoder         = false;
    bool tiny_autoencoder_for_preview = false;
    bool build_audio_vae              = false;
    bool vae_file_failed              = false;
};

struct VAERunners {
    std::shared_ptr<VAE>            vae;
    std::shared_ptr<VAE>            preview;
    std::shared_ptr<AudioVAERunner> audio_vae;
};

// The decision tables. Pure: the same context gives the same records.
// Conditioner, then diffusion model, of the loaded version.
std::pair<RunnerSpec, RunnerSpec> core_runner_specs(const Context & context);
// The tiny autoencoder of a version (preview: it serves previews only).
RunnerSpec tiny_autoencoder_spec(ModelVersion version, bool preview);
// The full autoencoder of a model version and its effective version.
RunnerSpec full_autoencoder_spec(ModelVersion version, ModelVersion effective);
// The effective autoencoder version after the `vae_format` override; warns
// "invalid VAE format override, using auto" for a value outside -1..3.
ModelVersion effective_vae_version(ModelVersion version, int32_t vae_format);
bool         is_pixel_space_version(ModelVersion version);
bool         is_tiny_video_version(ModelVersion version);

// The builders. Each logs its failure and returns false with the output as
// it was.
bool build_core_runners(const Context & context, CoreRunners & out);
bool build_vae_runners(const Context & context, const VAEOptions & options, VAERunners & out);
// The control network of the loaded version; the pointer is set only on
// success.
bool build_control_net_runner(const Context & context, std::shared_ptr<ControlNet> & out);
// The identity extensions that init enabled (PhotoMaker, then PuLID); false
// when an init fails, with the output as it was.
bool build_extension_runners(const GenerationExtensionInitContext & context,
                             std::vector<std::shared_ptr<GenerationExtension>> & out);

} // namespace dv::model_builders
