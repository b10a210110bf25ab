// The model builders' tables and their walk over the factory registry.
//
// The tables only name classes, prefixes, arguments and modules; what a
// class needs of its constructor is its factory's business. Everything is
// built into locals first, so a refusal anywhere (a missing backend, a
// constructor that rejects its weights, an unconsumed tokenizer slot)
// leaves the caller's record as it was and destroys what was built.
#include "pipeline/model_builders.h"

#include "conditioning/conditioner_anima.h"
#include "conditioning/conditioner_clip.h"
#include "conditioning/conditioner_llada_image.h"
#include "conditioning/conditioner_ming_image.h"
#include "conditioning/conditioner_ltxav.h"
#include "conditioning/conditioner_sensenova.h"
#include "conditioning/conditioner_t5.h"
#include "core/backend_manager.h"
#include "core/log.h"
#include "core/util.h"
#include "model/diffusion/anima/anima_runner.h"
#include "model/diffusion/control_net.h"
#include "model/diffusion/flux/flux3_runner.h"
#include "model/diffusion/flux/flux_runner.h"
#include "model/diffusion/ip_adapter.h"
#include "model/diffusion/llada_image/llada_image.h"
#include "model/diffusion/mage_flow/mage_flow.h"
#include "model/diffusion/ming_image/ming_image.h"
#include "model/diffusion/ideogram4/ideogram4_runner.h"
#include "model/diffusion/daroz/daroz_runner.h"
#include "model/diffusion/lingbot_video/lingbot_video.h"
#include "model/diffusion/ltxv/ltxav_runner.h"
#include "model/diffusion/minimax_h3/classic_runner.h"
#include "model/diffusion/ernie_image/ernie_image_runner.h"
#include "model/diffusion/moss_image/moss_image_runner.h"
#include "model/diffusion/krea2/krea2_runner.h"
#include "model/diffusion/mmdit/mmdit_runner.h"
#include "model/diffusion/pid/pid_runner.h"
#include "model/diffusion/minit2i/minit2i_runner.h"
#include "model/diffusion/pixart/pixart_runner.h"
#include "model/diffusion/hidream_o1/hidream_o1.h"
#include "model/diffusion/hidream_o1/hidream_o1_conditioner.h"
#include "model/diffusion/qwen_image/qwen_image_runner.h"
#include "model/diffusion/sensenova/sensenova_u1.h"
#include "model/diffusion/qwen_image_21/qwen_image_21_runner.h"
#include "model/diffusion/riri/riri_runner.h"
#include "model/diffusion/ruza/ruza_runner.h"
#include "model/diffusion/hunyuan_video/hunyuan_video_runner.h"
#include "model/audio_encoder/wav2vec2/wav2vec2.h"
#include "extensions/photomaker_extension.h"
#include "extensions/pulid_extension.h"
#include "model/diffusion/wan/wan_runner.h"
#include "model/diffusion/unet/unet.h"
#include "model/diffusion/z_image/z_image_runner.h"
#include "model/diffusion/z_image_l2p/z_image_l2p_runner.h"
#include "model/te/clip_vision.h"
#include "model/te/llm_embedder.h"
#include "model/vae/audio_vae.h"
#include "model/vae/auto_encoder_kl.h"
#include "model/vae/fake_vae.h"
#include "model/vae/hunyuan_vae.h"
#include "model/vae/ltx_audio_decoder.h"
#include "model/vae/ltx_video_vae.h"
#include "model/vae/mage_vae.h"
#include "model/vae/minimax_h3_vae/minimax_h3_vae.h"
#include "model/vae/minimax_h3_audio_vae/minimax_h3_audio_vae.h"
#include "model/vae/tae.h"
#include "model/vae/wan_vae.h"
#include "pipeline/image_api.h"
#include "tokenizers/tokenizer_config.h"

#include <math.h>
#include <string.h>

#include <exception>
#include <stdexcept>

namespace dv::model_builders {

namespace {

// Turns a model version, the context config and the names of the loaded tensors into runner
// descriptions, and those into live runners through a table keyed by class name. The builders for
// core runners, autoencoders and the control network share one path: check the module's backends,
// describe, make, apply the scale overrides, then move the finished result to the caller. A
// refusal in a factory travels as an exception that the builder logs and turns into false.
// Extensions bypass the tables and are set up through their own init.
const char * text_or_empty(const char * text) {
    return text != nullptr ? text : "";
}

// Null and the empty string both count as unset, so an option given as an empty text does not
// switch its path on.
bool is_set(const char * text) {
    return text != nullptr && text[0] != '\0';
}

// arg_true compares with exactly this spelling of true, so the two have to change together.
std::string bool_text(bool v) {
    return v ? "true" : "false";
}

// A missing argument reads as an empty string and therefore counts as false, as does any other
// spelling such as "True" or "1".
bool arg_true(const RunnerSpec & spec, const char * name) {
    return spec.arg(name) == "true";
}

// Leaves no_backend at its default. A class that takes no backend has it set by the caller
// afterwards, as core_runner_specs does for the SenseNova U1 conditioner.
RunnerSpec spec(const char * cls, const char * prefix, BackendModule module, ModelVersion version,
                std::vector<std::pair<std::string, std::string>> args = {}) {
    RunnerSpec s;
    s.cls     = cls;
    s.prefix  = prefix;
    s.module  = module;
    s.version = version;
    s.args    = std::move(args);
    return s;
}

// The vision flag travels as text and is turned back into a bool by arg_true in the LLMEmbedder
// factory.
RunnerSpec llm(ModelVersion version, bool vision) {
    return spec("LLMEmbedder", "", BACKEND_MODULE_TE, version,
                { { "vision", bool_text(vision) }, { "stage", "default" } });
}

// Null model_args leave the argument out altogether, which the factory reads back as an empty
// string. The WAN call t5(v, true, 0, true, nullptr) gives attention_mask=true, mask_pad=0,
// umt5=true and nothing more.
RunnerSpec t5(ModelVersion version, bool mask, int pad, bool umt5, const char * model_args) {
    std::vector<std::pair<std::string, std::string>> args = {
        { "attention_mask", bool_text(mask) }, { "mask_pad", std::to_string(pad) }, { "umt5", bool_text(umt5) }
    };
    if (model_args != nullptr) {
        args.emplace_back("model_args", model_args);
    }
    return spec("T5CLIPEmbedder", "", BACKEND_MODULE_TE, version, std::move(args));
}

// Fixes the module to diffusion, so each runner described here gets a backend that
// build_core_runners has checked before it makes anything.
RunnerSpec dit(const char * cls, const char * prefix, ModelVersion version,
               std::vector<std::pair<std::string, std::string>> args = {}) {
    return spec(cls, prefix, BACKEND_MODULE_DIFFUSION, version, std::move(args));
}

// rfind with start position 0 can match at the beginning of the name only, so this is a prefix
// test that does not search the rest of the name. The whole map is walked when nothing matches,
// and an empty map gives false.
bool any_name_starts_with(const TensorStorageMap & tensors, const char * prefix) {
    for (const auto & kv : tensors) {
        if (kv.first.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Matches anywhere in the name, so a layer is found whatever prefix stands before it.
bool any_name_contains(const TensorStorageMap & tensors, const char * part) {
    for (const auto & kv : tensors) {
        if (kv.first.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Needs the full tensor name; unlike the two scans above it is a single map lookup.
bool has_tensor(const TensorStorageMap & tensors, const char * name) {
    return tensors.find(name) != tensors.end();
}

// True when both backends of the module exist; logs the first missing one.
bool ensure_backend_pair(BackendManager & backends, BackendModule module) {
    if (backends.runtime_backend(module) == nullptr) {
        LOG_ERROR("failed to initialize %s backend", dv_backend_module_name(module));
        return false;
    }
    if (backends.params_backend(module) == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", dv_backend_module_name(module));
        return false;
    }
    return true;
}

// A table supplied by the context replaces the default one as a whole. A class missing from it is
// not looked up in the defaults, and make refuses it.
const Factories & factories_of(const Context & context) {
    return context.factories != nullptr ? *context.factories : default_factories();
}

// Finds the factory by the class name of the spec and runs it. An unknown name throws instead of
// returning null, so a builder never continues with a runner that was asked for but not made. The
// FactoryCall lives on this stack frame, so a factory must not let its runner keep a reference to
// it.
template <typename T>
std::shared_ptr<T> make(const std::map<std::string, Factory<T>> & table, const RunnerSpec & s, const Context & context,
                        const TokenizerConfig & tokenizers, const std::map<std::string, std::string> & embeddings) {
    auto it = table.find(s.cls);
    if (it == table.end()) {
        throw std::runtime_error(unavailable_family_message(s.cls));
    }
    // A spec marked no_backend does not ask the backend manager at all, and its factory receives
    // null.
    dade_backend * backend = s.no_backend ? nullptr : context.backends->runtime_backend(s.module);
    FactoryCall    call{ s, context, backend, tokenizers, embeddings };
    return it->second(call);
}

// Accepts null because many runners are optional; the builders pass each pointer without testing
// it first.
void set_scale_pair(DADERunner * runner, const dv_ctx_params_t & config) {
    if (runner != nullptr) {
        runner->linear_scale_override    = config.linear_scale;
        runner->attention_scale_override = config.attn_scale;
    }
}

// The first `embedding_count` entries by name, the first of a repeated
// name kept.
std::map<std::string, std::string> embeddings_map(const dv_ctx_params_t & config) {
    std::map<std::string, std::string> out;
    // A null array gives an empty map whatever the count says. Null names and paths are stored as
    // empty text, since a std::string cannot be made from null.
    for (uint32_t i = 0; i < config.embedding_count && config.embeddings != nullptr; ++i) {
        out.emplace(text_or_empty(config.embeddings[i].name), text_or_empty(config.embeddings[i].path));
    }
    return out;
}

// ---------------------------------------------------------------------------
// The classes of this build
// ---------------------------------------------------------------------------

Factories make_default_factories() {
    // Each entry adapts the common FactoryCall to the argument list of one constructor. The key
    // has to equal the class name that the spec functions write, letter for letter, because make
    // connects the two by that text alone and a mismatch shows up only at run time.
    Factories f;
    // The one conditioner in this table that takes the embeddings map; the others leave
    // c.embeddings unread.
    f.conditioners["FrozenCLIPEmbedderWithCustomWords"] = [](const FactoryCall & c) -> std::shared_ptr<Conditioner> {
        return std::make_shared<FrozenCLIPEmbedderWithCustomWords>(c.backend, *c.context.tensors, c.embeddings,
                                                                   c.spec.version, c.context.residency, c.tokenizers);
    };
    f.conditioners["LLMEmbedder"] = [](const FactoryCall & c) -> std::shared_ptr<Conditioner> {
        return std::make_shared<LLMEmbedder>(c.backend, *c.context.tensors, c.spec.version, c.spec.prefix,
                                             arg_true(c.spec, "vision"), c.context.residency, c.tokenizers,
                                             LLM::LLMStageSpec{});
    };
    // Gets the llm part of the same fixed config as HiDreamO1Runner further down. The two have to
    // stay on one config, since the conditioner and the diffusion model are built as a pair for
    // this version.
    f.conditioners["HiDreamO1::HiDreamO1Conditioner"] = [](const FactoryCall & c) -> std::shared_ptr<Conditioner> {
        return std::make_shared<HiDreamO1::HiDreamO1Conditioner>(c.backend, *c.context.tensors, c.context.residency,
                                                                 c.tokenizers, HiDreamO1::HiDreamO1Config::fixed().llm);
    };
    // Takes neither backend nor tensors, which is why its spec is marked no_backend.
    f.conditioners["SenseNovaU1Conditioner"] = [](const FactoryCall &) -> std::shared_ptr<Conditioner> {
        return std::make_shared<SenseNovaU1Conditioner>();
    };
    f.conditioners["SD3CLIPEmbedder"] = [](const FactoryCall & c) -> std::shared_ptr<Conditioner> {
        return std::make_shared<SD3CLIPEmbedder>(c.backend, *c.context.tensors, c.context.residency, c.tokenizers);
    };
    // The numeric and boolean arguments were written as text by t5() and are parsed back here, so
    // a renamed argument there has to be renamed here as well; a wrong name would quietly read as
    // empty or false.
    f.conditioners["T5CLIPEmbedder"] = [](const FactoryCall & c) -> std::shared_ptr<Conditioner> {
        int pad = 0;
        parse_strict_int(c.spec.arg("mask_pad"), pad);
        // A spec without model_args gives an empty string here, so the constructor receives a
        // valid pointer to empty text and never null.
        const std::string model_args = c.spec.arg("model_args");
        return std::make_shared<T5CLIPEmbedder>(c.backend, *c.context.tensors, arg_true(c.spec, "attention_mask"), pad,
                                                arg_true(c.spec, "umt5"), c.context.residency, model_args.c_str(),
                                                c.tokenizers);
    };
    f.conditioners["FluxCLIPEmbedder"] = [](const FactoryCall & c) -> std::shared_ptr<Conditioner> {
        return std::make_shared<FluxCLIPEmbedder>(c.backend, *c.context.tensors, c.context.residency, c.tokenizers);
    };
    f.conditioners["MiniT2IConditioner"] = [](const FactoryCall & c) -> std::shared_ptr<Conditioner> {
        return std::make_shared<MiniT2IConditioner>(c.backend, *c.context.tensors, c.context.residency);
    };
    f.conditioners["AnimaConditioner"] = [](const FactoryCall & c) -> std::shared_ptr<Conditioner> {
        return std::make_shared<AnimaConditioner>(c.backend, *c.context.tensors, c.context.residency, c.tokenizers);
    };
    f.conditioners["MingImageEmbedder"] = [](const FactoryCall & c) -> std::shared_ptr<Conditioner> {
        return std::make_shared<MingImageEmbedder>(c.backend, *c.context.tensors, c.context.residency, c.tokenizers);
    };
    // Apart from the main prefix it needs three more, for the queryformer, the projection and the
    // vq tensors; core_runner_specs supplies them as named arguments.
    f.conditioners["LLaDAImageEmbedder"] = [](const FactoryCall & c) -> std::shared_ptr<Conditioner> {
        return std::make_shared<LLaDAImageEmbedder>(c.backend, *c.context.tensors, c.spec.prefix,
                                                    c.spec.arg("queryformer"), c.spec.arg("projection"),
                                                    c.spec.arg("vq"), c.context.residency, c.tokenizers);
    };
    // The projection tensors lie outside the main prefix, so their prefix comes as an argument of
    // its own.
    f.conditioners["LTXAVEmbedder"] = [](const FactoryCall & c) -> std::shared_ptr<Conditioner> {
        return std::make_shared<LTXAVEmbedder>(c.backend, *c.context.tensors, c.spec.prefix, c.spec.arg("projection"),
                                               c.context.residency, c.tokenizers);
    };
    // The version is handed on because this class serves every version that has no case of its own
    // in core_runner_specs.
    f.diffusion_models["UNetModelRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<UNetModelRunner>(c.backend, *c.context.tensors, c.spec.prefix, c.spec.version,
                                                 c.context.residency);
    };
    // Several versions share this class, among them FLUX, FLUX2 and LongCat, so it needs the
    // version as well as the tensors to know which one it is building.
    f.diffusion_models["Flux::FluxRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        const std::string model_args = c.spec.arg("model_args");
        return std::make_shared<Flux::FluxRunner>(c.backend, *c.context.tensors, c.spec.prefix, c.spec.version,
                                                  c.context.residency, model_args.c_str(), Flux::FluxStageSpec{});
    };
    f.diffusion_models["Flux3::Flux3Runner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<Flux3::Flux3Runner>(c.backend, *c.context.tensors, c.spec.prefix, c.context.residency);
    };
    f.diffusion_models["Qwen::QwenImageRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        const std::string model_args = c.spec.arg("model_args");
        return std::make_shared<Qwen::QwenImageRunner>(c.backend, *c.context.tensors, c.spec.prefix, c.spec.version,
                                                       c.context.residency, model_args.c_str());
    };
    f.diffusion_models["Qwen::QwenImage21Runner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        const std::string model_args = c.spec.arg("model_args");
        return std::make_shared<Qwen::QwenImage21Runner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                         c.context.residency, model_args.c_str(),
                                                         Qwen::QwenImage21StageSpec{});
    };
    f.diffusion_models["MMDiTRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<MMDiTRunner>(c.backend, *c.context.tensors, c.spec.prefix, c.context.residency);
    };
    f.diffusion_models["Pid::PiDRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<Pid::PiDRunner>(c.backend, *c.context.tensors, c.spec.prefix, c.context.residency);
    };
    f.diffusion_models["ZImage::ZImageRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<ZImage::ZImageRunner>(c.backend, *c.context.tensors, c.spec.prefix, c.spec.version,
                                                      c.context.residency);
    };
    f.diffusion_models["Krea2::Krea2Runner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<Krea2::Krea2Runner>(c.backend, *c.context.tensors, c.spec.prefix, c.context.residency);
    };
    f.diffusion_models["LTXV::LTXAVRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<LTXV::LTXAVRunner>(c.backend, *c.context.tensors, c.spec.prefix, c.context.residency);
    };
    f.diffusion_models["MiniMaxH3::MiniMaxH3Runner"] =
        [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<MiniMaxH3::MiniMaxH3Runner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                            c.context.residency);
    };
    f.diffusion_models["Daroz::DarozImageRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<Daroz::DarozImageRunner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                         c.context.residency);
    };
    f.diffusion_models["ErnieImage::ErnieImageRunner"] =
        [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<ErnieImage::ErnieImageRunner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                              c.context.residency);
    };
    f.diffusion_models["MOSSImage::MOSSImageRunner"] =
        [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<MOSSImage::MOSSImageRunner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                            c.context.residency);
    };
    f.diffusion_models["Ideogram4::Ideogram4Runner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<Ideogram4::Ideogram4Runner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                            c.context.residency);
    };
    f.diffusion_models["Riri::RiriRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<Riri::RiriRunner>(c.backend, *c.context.tensors, c.spec.prefix, c.context.residency);
    };
    f.diffusion_models["Ruza::RuzaRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<Ruza::RuzaRunner>(c.backend, *c.context.tensors, c.spec.prefix, c.context.residency);
    };
    f.diffusion_models["LingBotVideo::LingBotVideoRunner"] =
        [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<LingBotVideo::LingBotVideoRunner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                                  c.context.residency);
    };
    // both noise levels: the prefix tells the two WAN models apart
    f.diffusion_models["WAN::WanRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<WAN::WanRunner>(c.backend, *c.context.tensors, c.spec.prefix, c.spec.version,
                                                c.context.residency);
    };
    f.diffusion_models["Hunyuan::HunyuanVideoRunner"] =
        [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<Hunyuan::HunyuanVideoRunner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                             c.spec.version, c.context.residency);
    };
    f.diffusion_models["Anima::AnimaRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<Anima::AnimaRunner>(c.backend, *c.context.tensors, c.spec.prefix, c.context.residency);
    };
    f.diffusion_models["ZImageL2P::ZImageL2PRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<ZImageL2P::ZImageL2PRunner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                            c.context.residency);
    };
    f.diffusion_models["MageFlow::MageFlowRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<MageFlow::MageFlowRunner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                          c.context.residency);
    };
    // Shares HiDreamO1Config::fixed().llm with the conditioner of the same family.
    f.diffusion_models["HiDreamO1::HiDreamO1Runner"] =
        [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<HiDreamO1::HiDreamO1Runner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                            c.context.residency, HiDreamO1::HiDreamO1Config::fixed().llm);
    };
    f.diffusion_models["SenseNovaU1::SenseNovaU1Runner"] =
        [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<SenseNovaU1::SenseNovaU1Runner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                                c.context.residency);
    };
    f.diffusion_models["LLaDAImage::LLaDAImageRunner"] =
        [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<LLaDAImage::LLaDAImageRunner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                              c.context.residency);
    };
    f.diffusion_models["MingImage::MingImageRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<MingImage::MingImageRunner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                            c.context.residency);
    };
    f.diffusion_models["MiniT2I::MiniT2IRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        return std::make_shared<MiniT2I::MiniT2IRunner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                        c.context.residency);
    };
    f.diffusion_models["PixArt::PixArtRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
        const std::string model_args = c.spec.arg("model_args");
        return std::make_shared<PixArt::PixArtRunner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                      c.context.residency, model_args.c_str());
    };
    f.ip_adapters["IPAdapter::IPAdapterRunner"] = [](const FactoryCall & c) {
        return std::make_shared<IPAdapter::IPAdapterRunner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                            c.context.residency);
    };
    f.clip_vision["FrozenCLIPVisionEmbedder"] = [](const FactoryCall & c) {
        return std::make_shared<FrozenCLIPVisionEmbedder>(c.backend, *c.context.tensors, c.context.residency);
    };
    // Here the version comes before the prefix, the other way round from the diffusion runners.
    f.control_nets["ControlNet"] = [](const FactoryCall & c) {
        return std::make_shared<ControlNet>(c.backend, *c.context.tensors, c.spec.version, c.spec.prefix,
                                            c.context.residency);
    };
    // Receives no tensor map, so it can be built for a pixel-space model that brings no
    // autoencoder weights.
    f.vaes["FakeVAE"] = [](const FactoryCall & c) -> std::shared_ptr<VAE> {
        return std::make_shared<FakeVAE>(c.spec.version, c.backend, c.context.residency);
    };
    // The two flags are neighbouring bools, so swapping them would still compile: decode_only
    // comes first, video_decoder second.
    f.vaes["AutoEncoderKL"] = [](const FactoryCall & c) -> std::shared_ptr<VAE> {
        return std::make_shared<AutoEncoderKL>(c.backend, *c.context.tensors, c.spec.prefix,
                                               arg_true(c.spec, "decode_only"), arg_true(c.spec, "video_decoder"),
                                               c.spec.version, c.context.residency);
    };
    f.vaes["WAN::WanVAERunner"] = [](const FactoryCall & c) -> std::shared_ptr<VAE> {
        return std::make_shared<WAN::WanVAERunner>(c.backend, *c.context.tensors, c.spec.prefix, arg_true(c.spec, "flag"),
                                              c.spec.version, c.context.residency);
    };
    f.vaes["LTXVideoVAE"] = [](const FactoryCall & c) -> std::shared_ptr<VAE> {
        return std::make_shared<LTXVideoVAE>(c.backend, *c.context.tensors, c.spec.prefix, arg_true(c.spec, "flag"),
                                             c.spec.version, c.context.residency);
    };
    // full_autoencoder_spec gives this class no arguments, so decode_only reads as false for the
    // runner it describes.
    f.vaes["MiniMaxH3VAE::MiniMaxH3VideoVAERunner"] = [](const FactoryCall & c) -> std::shared_ptr<VAE> {
        return std::make_shared<MiniMaxH3VAE::MiniMaxH3VideoVAERunner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                                       c.context.residency,
                                                                       arg_true(c.spec, "decode_only"));
    };
    // The preview flag comes from tiny_autoencoder_spec: false when the tiny autoencoder replaces
    // the full one, true when it only serves previews beside it.
    f.vaes["TinyImageAutoEncoder"] = [](const FactoryCall & c) -> std::shared_ptr<VAE> {
        return std::make_shared<TinyImageAutoEncoder>(c.backend, *c.context.tensors, c.spec.prefix,
                                                      arg_true(c.spec, "preview"), c.spec.version, c.context.residency);
    };
    f.vaes["TinyVideoAutoEncoder"] = [](const FactoryCall & c) -> std::shared_ptr<VAE> {
        return std::make_shared<TinyVideoAutoEncoder>(c.backend, *c.context.tensors, c.spec.prefix,
                                                      arg_true(c.spec, "preview"), c.spec.version, c.context.residency);
    };
    f.vaes["Hunyuan::HunyuanVideoVAERunner"] = [](const FactoryCall & c) -> std::shared_ptr<VAE> {
        return std::make_shared<Hunyuan::HunyuanVideoVAERunner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                                arg_true(c.spec, "flag"), c.spec.version,
                                                                c.context.residency);
    };
    f.vaes["MageVAE::MageVAERunner"] = [](const FactoryCall & c) -> std::shared_ptr<VAE> {
        return std::make_shared<MageVAE::MageVAERunner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                        c.context.residency);
    };
    // build_vae_runners passes no arguments for audio classes, so decode_only is false there.
    f.audio_vaes["MiniMaxH3::AudioVAERunner"] = [](const FactoryCall & c) -> std::shared_ptr<AudioVAERunner> {
        return std::make_shared<MiniMaxH3::AudioVAERunner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                           c.context.residency, arg_true(c.spec, "decode_only"));
    };
    f.audio_encoders["Wav2Vec2::Wav2Vec2ModelRunner"] = [](const FactoryCall & c) {
        return std::make_shared<Wav2Vec2::Wav2Vec2ModelRunner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                               c.context.residency);
    };
    f.audio_vaes["LTXV::LTXAudioVAERunner"] = [](const FactoryCall & c) -> std::shared_ptr<AudioVAERunner> {
        return std::make_shared<LTXV::LTXAudioVAERunner>(c.backend, *c.context.tensors, c.spec.prefix,
                                                         c.context.residency);
    };
    return f;
}

} // namespace

// The first entry of a repeated name wins. An absent argument and one set to empty text cannot be
// told apart by the result.
std::string RunnerSpec::arg(const std::string & name) const {
    for (const auto & [key, value] : args) {
        if (key == name) {
            return value;
        }
    }
    return "";
}

// Lists the arguments in the order they were added. A WAN text encoder spec reads as
// "T5CLIPEmbedder(; version=N, attention_mask=true, mask_pad=0, umt5=true) on " and the module's
// name, N being the enum's number; the gap before the semicolon is its empty prefix.
std::string RunnerSpec::describe() const {
    std::string out = cls + "(" + prefix;
    out += "; version=" + std::to_string((int) version);
    for (const auto & [key, value] : args) {
        out += ", " + key + "=" + value;
    }
    out += ") on ";
    out += no_backend ? "none" : dv_backend_module_name(module);
    return out;
}

// Built on the first call and kept until the program ends, so the reference that factories_of
// hands out stays valid. C++ guarantees that a function's static is initialised once even when
// several threads get here together.
const Factories & default_factories() {
    static const Factories factories = make_default_factories();
    return factories;
}

// make throws this text, and the builders log it behind their own "failed to build model runners"
// line.
std::string unavailable_family_message(const std::string & cls) {
    return "model family '" + cls + "' is not available in this build";
}

// build_vae_runners asks this before it looks at any autoencoder option. A pixel-space version
// that is missing from the list would be given a real autoencoder and fail for lack of its weights
// or decode the wrong thing.
bool is_pixel_space_version(ModelVersion v) {
    return v == VERSION_CHROMA_RADIANCE || v == VERSION_HIDREAM_O1 || v == VERSION_MINIT2I ||
           v == VERSION_SENSENOVA_U1_5 || v == VERSION_Z_IMAGE_L2P || v == VERSION_RIRI_3B;
}

// Decides both the class and the prefix in tiny_autoencoder_spec. The first test is a range over
// the enum, so an enumerator inserted between WAN2 and QWEN_IMAGE_LAYERED counts as a video
// version without any change here.
bool is_tiny_video_version(ModelVersion v) {
    return (v >= VERSION_WAN2 && v <= VERSION_QWEN_IMAGE_LAYERED) || v == VERSION_HUNYUAN_VIDEO ||
           v == VERSION_ANIMA || v == VERSION_LTXAV || v == VERSION_MINIMAX_H3 || v == VERSION_KREA2 ||
           v == VERSION_MING_IMAGE || v == VERSION_VAROZI3_NANO;
}

// ---------------------------------------------------------------------------
// Core runners
// ---------------------------------------------------------------------------

std::pair<RunnerSpec, RunnerSpec> core_runner_specs(const Context & context) {
    // The pair holds the conditioner first and the diffusion model second. Only the version, the
    // config and the tensor names are read; nothing is built yet, so the choice can be examined
    // without a backend.
    const ModelVersion      v          = context.version;
    const dv_ctx_params_t & config     = *context.config;
    // Null is replaced here because the text is stored in std::string arguments below, which
    // cannot be made from null.
    const char *            model_args = text_or_empty(config.model_args);
    const TensorStorageMap & tensors   = *context.tensors;
    // The argument list for the specs whose only argument is model_args; a fresh vector is made on
    // each call because the spec takes it over by move.
    const auto args_only   = [&] { return std::vector<std::pair<std::string, std::string>>{ { "model_args", model_args } }; };

    switch (v) {
        case VERSION_SD3:
            return { spec("SD3CLIPEmbedder", "", BACKEND_MODULE_TE, v), dit("MMDiTRunner", "model.diffusion_model", v) };
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROL:
        case VERSION_FLEX_2:
        case VERSION_CHROMA_RADIANCE:
        case VERSION_OVIS_IMAGE: {
            RunnerSpec cond;
            // Looked at before the version, so a file that contains this layer gets the T5
            // conditioner under any of the six versions of this case, OVIS_IMAGE included. Only
            // without it does the version choose between the LLM and the CLIP conditioner.
            if (any_name_contains(tensors, "distilled_guidance_layer.in_proj.weight")) {
                cond = t5(v, false, 1, false, model_args);
            } else if (v == VERSION_OVIS_IMAGE) {
                cond = llm(v, false);
            } else {
                cond = spec("FluxCLIPEmbedder", "", BACKEND_MODULE_TE, v);
            }
            return { cond, dit("Flux::FluxRunner", "model.diffusion_model", v,
                               { { "model_args", model_args }, { "stage", "default" } }) };
        }
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
        case VERSION_WAN2_2_S2V:
            // The umT5 variant, with attention mask and pad value 0. Compare the T5 choice above,
            // which has no mask, pad value 1 and the model args.
            return { t5(v, true, 0, true, nullptr), dit("WAN::WanRunner", "model.diffusion_model", v) };
        case VERSION_LINGBOT_VIDEO:
            // The vision part is asked for only when the loaded files hold its tensors, so a
            // text-only encoder file works for this version too.
            return { llm(v, any_name_starts_with(tensors, "text_encoders.llm.visual.")),
                     dit("LingBotVideo::LingBotVideoRunner", "model.diffusion_model", v, args_only()) };
        case VERSION_QWEN_IMAGE:
            return { llm(v, true), dit("Qwen::QwenImageRunner", "model.diffusion_model", v, args_only()) };
        case VERSION_QWEN_IMAGE_LAYERED:
            // Same runner class as QWEN_IMAGE, but the text encoder is described without vision.
            return { llm(v, false), dit("Qwen::QwenImageRunner", "model.diffusion_model", v, args_only()) };
        case VERSION_QWEN_IMAGE_2_1:
            return { llm(v, true), dit("Qwen::QwenImage21Runner", "model.diffusion_model", v,
                                       { { "model_args", model_args }, { "stage", "default" } }) };
        case VERSION_HUNYUAN_VIDEO:
            return { llm(v, false), dit("Hunyuan::HunyuanVideoRunner", "model.diffusion_model", v) };
        case VERSION_ANIMA:
            return { spec("AnimaConditioner", "", BACKEND_MODULE_TE, v),
                     dit("Anima::AnimaRunner", "model.diffusion_model", v) };
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_SEFI_IMAGE:
        case VERSION_LONGCAT_IMAGE:
            // Of the four versions that share this case, only LONGCAT_IMAGE gets the vision part
            // of the text encoder.
            return { llm(v, v == VERSION_LONGCAT_IMAGE),
                     dit("Flux::FluxRunner", "model.diffusion_model", v, args_only()) };
        case VERSION_LTXAV:
            return { spec("LTXAVEmbedder", "text_encoders.llm", BACKEND_MODULE_TE, v,
                          { { "projection", "text_embedding_projection" } }),
                     dit("LTXV::LTXAVRunner", "model.diffusion_model", v) };
        case VERSION_MINIMAX_H3:
            return { llm(v, true), dit("MiniMaxH3::MiniMaxH3Runner", "model.diffusion_model", v) };
        case VERSION_HIDREAM_O1:
            // The tensor prefix here is plain "model", not the "model.diffusion_model" that most
            // cases use. A prefix has to match the names in the tensor map, or the runner will not
            // find its weights.
            return { spec("HiDreamO1::HiDreamO1Conditioner", "", BACKEND_MODULE_TE, v),
                     dit("HiDreamO1::HiDreamO1Runner", "model", v) };
        case VERSION_Z_IMAGE:
            return { llm(v, false), dit("ZImage::ZImageRunner", "model.diffusion_model", v) };
        case VERSION_DAROZ_IMAGE:
            return { llm(v, true), dit("Daroz::DarozImageRunner", "model.diffusion_model", v) };
        case VERSION_ERNIE_IMAGE:
            return { llm(v, false), dit("ErnieImage::ErnieImageRunner", "model.diffusion_model", v) };
        case VERSION_RUZA: return { llm(v, false), dit("Ruza::RuzaRunner", "model.diffusion_model", v) };
        case VERSION_MINIT2I:
            // The weights of this model sit deeper in the name tree, hence the longer prefix;
            // VERSION_PID below has a similar case.
            return { spec("MiniT2IConditioner", "", BACKEND_MODULE_TE, v),
                     dit("MiniT2I::MiniT2IRunner", "model.diffusion_model.model.net", v) };
        case VERSION_PID: return { llm(v, false), dit("Pid::PiDRunner", "model.diffusion_model.net", v) };
        case VERSION_IDEOGRAM4:
            return { llm(v, false), dit("Ideogram4::Ideogram4Runner", "model.diffusion_model", v) };
        case VERSION_KREA2: return { llm(v, true), dit("Krea2::Krea2Runner", "model.diffusion_model", v) };
        case VERSION_MAGE_FLOW:
            return { llm(v, true), dit("MageFlow::MageFlowRunner", "model.diffusion_model", v) };
        case VERSION_SENSENOVA_U1_5: {
            RunnerSpec cond = spec("SenseNovaU1Conditioner", "", BACKEND_MODULE_TE, v);
            // Without this flag make would fetch a text encoder backend for a conditioner whose
            // constructor takes none.
            cond.no_backend = true;
            // The empty prefix means that this runner's tensor names start at the root of the map.
            return { cond, dit("SenseNovaU1::SenseNovaU1Runner", "", v) };
        }
        case VERSION_LLADA_IMAGE:
            return { spec("LLaDAImageEmbedder", "text_encoders.llm", BACKEND_MODULE_TE, v,
                          { { "queryformer", "queryformer" }, { "projection", "text_projection" }, { "vq", "sigvq" } }),
                     dit("LLaDAImage::LLaDAImageRunner", "model.diffusion_model", v) };
        case VERSION_PIXART:
            // Plain T5 with mask. The same model args go to both runners and are read a third time
            // by adjust_pixart_scale when the autoencoder is built.
            return { t5(v, true, 0, false, model_args),
                     dit("PixArt::PixArtRunner", "model.diffusion_model", v, args_only()) };
        case VERSION_MING_IMAGE:
            return { spec("MingImageEmbedder", "", BACKEND_MODULE_TE, v),
                     dit("MingImage::MingImageRunner", "model.diffusion_model", v) };
        case VERSION_Z_IMAGE_L2P:
            return { llm(v, false), dit("ZImageL2P::ZImageL2PRunner", "model.diffusion_model", v) };
        case VERSION_RIRI_3B: return { llm(v, false), dit("Riri::RiriRunner", "model.diffusion_model", v) };
        case VERSION_FLUX3_IMAGE_KLEIN:
            return { llm(v, false), dit("Flux3::Flux3Runner", "model.diffusion_model", v, { { "stage", "default" } }) };
        case VERSION_MOSS_IMAGE:
            return { llm(v, false), dit("MOSSImage::MOSSImageRunner", "model.diffusion_model", v) };
        // Every version without a case above is taken for a UNet model with CLIP conditioning. A
        // newly added version that is forgotten here is therefore not refused at this point but
        // described as a UNet. The "embeddings" argument is only a marker for describe(); the map
        // itself travels in the FactoryCall.
        default:
            return { spec("FrozenCLIPEmbedderWithCustomWords", "", BACKEND_MODULE_TE, v, { { "embeddings", "map" } }),
                     dit("UNetModelRunner", "model.diffusion_model", v) };
    }
}

// Builds the conditioner and the diffusion model, then the optional runners that depend on the
// version, the loaded tensors or the config. The diffusion model has to come before the WAN part,
// which asks it for its description. Both false returns and exceptions leave out untouched.
bool build_core_runners(const Context & context, CoreRunners & out) {
    const dv_ctx_params_t & config = *context.config;
    const Factories &       table  = factories_of(context);
    // Covers the tokenizer config as well, so a constructor that throws there is reported in the
    // same way as a failing runner.
    try {
        TokenizerConfig tokenizers(config.tokenizer);
        tokenizers.stand_ins_declared = context.stand_in_vocabulary;
        // Both modules are required for every version, even for one whose conditioner is marked
        // no_backend. The text encoder is checked first, so its message is the one logged when
        // both are missing.
        if (!ensure_backend_pair(*context.backends, BACKEND_MODULE_TE) ||
            !ensure_backend_pair(*context.backends, BACKEND_MODULE_DIFFUSION)) {
            return false;
        }
        const std::map<std::string, std::string> embeddings = embeddings_map(config);
        auto [cond_spec, dit_spec] = core_runner_specs(context);

        // Owns each runner as soon as it is made, so any early return or exception below destroys
        // what exists so far.
        CoreRunners local;
        local.conditioner     = make(table.conditioners, cond_spec, context, tokenizers, embeddings);
        local.diffusion_model = make(table.diffusion_models, dit_spec, context, tokenizers, embeddings);

        const ModelVersion v   = context.version;
        // A range over the enum: a version inserted between WAN2 and WAN2_2_S2V is treated as WAN
        // here.
        const bool         wan = v >= VERSION_WAN2 && v <= VERSION_WAN2_2_S2V;
        // Prepared once because two places may need it, the image-to-video models and the IP
        // adapter. Describing it costs no backend.
        const RunnerSpec   clip_vision_spec =
            spec("FrozenCLIPVisionEmbedder", "", BACKEND_MODULE_CLIP_VISION, v);
        if (wan) {
            // The second WAN model is the same class under another prefix. It is made only when
            // its path is configured; otherwise the pointer stays null and set_scale_pair skips
            // it.
            if (is_set(config.high_noise_diffusion_model_path)) {
                local.high_noise_diffusion_model =
                    make(table.diffusion_models, dit("WAN::WanRunner", "model.high_noise_diffusion_model", v), context,
                         tokenizers, embeddings);
            }
            // These variants are not told apart by the version, so the built model's own
            // description decides whether an image encoder is needed.
            const std::string desc = local.diffusion_model != nullptr ? local.diffusion_model->get_desc() : "";
            // Compared as whole strings, so a changed description in the runner would silently
            // leave clip_vision null.
            if (desc == "Wan2.1-I2V-14B" || desc == "Wan2.1-FLF2V-14B" || desc == "Wan2.1-I2V-1.3B") {
                if (!ensure_backend_pair(*context.backends, BACKEND_MODULE_CLIP_VISION)) {
                    return false;
                }
                local.clip_vision = make(table.clip_vision, clip_vision_spec, context, tokenizers, embeddings);
            }
            // One tensor stands for the whole audio encoder. If it is not in the map,
            // audio_encoder stays null and the build goes on without an error.
            if (v == VERSION_WAN2_2_S2V && has_tensor(*context.tensors, "wav2vec2.encoder.layer_norm.bias")) {
                if (!ensure_backend_pair(*context.backends, BACKEND_MODULE_AUDIO_ENCODER)) {
                    return false;
                }
                local.audio_encoder =
                    make(table.audio_encoders,
                         spec("Wav2Vec2::Wav2Vec2ModelRunner", "wav2vec2.", BACKEND_MODULE_AUDIO_ENCODER, v), context,
                         tokenizers, embeddings);
            }
        }
        if (is_set(config.ip_adapter_path)) {
            // A WAN model may have built the image encoder already. It is shared then, so the same
            // weights are not set up twice.
            if (local.clip_vision == nullptr) {
                if (!ensure_backend_pair(*context.backends, BACKEND_MODULE_CLIP_VISION)) {
                    return false;
                }
                local.clip_vision = make(table.clip_vision, clip_vision_spec, context, tokenizers, embeddings);
            }
            // Runs on the diffusion module, whose backends were checked at the top, so no further
            // check is needed.
            local.ip_adapter = make(table.ip_adapters,
                                    spec("IPAdapter::IPAdapterRunner", "ip_adapter", BACKEND_MODULE_DIFFUSION, v),
                                    context, tokenizers, embeddings);
        }

        // The conditioner takes both overrides through a method of its own; the runners below have
        // the two fields set directly by set_scale_pair.
        if (local.conditioner != nullptr) {
            local.conditioner->set_scale_overrides(config.linear_scale, config.attn_scale);
        }
        set_scale_pair(local.diffusion_model.get(), config);
        set_scale_pair(local.high_noise_diffusion_model.get(), config);
        set_scale_pair(local.clip_vision.get(), config);
        set_scale_pair(local.ip_adapter.get(), config);

        // Has to come after the last factory call, because only then is it known which tokenizer
        // settings were used. If it throws, out is still unchanged, since the move into it is the
        // step after this one.
        tokenizers.validate_usage();
        out = std::move(local);
        return true;
    } catch (const std::exception & e) {
        LOG_ERROR("failed to build model runners: %s", e.what());
        return false;
    }
}

// ---------------------------------------------------------------------------
// Autoencoders
// ---------------------------------------------------------------------------

ModelVersion effective_vae_version(ModelVersion version, int32_t vae_format) {
    // The range is checked for every version, so a bad value is warned about even where the format
    // would have no effect. The check also keeps the array index below within 0 to 3.
    if (vae_format < -1 || vae_format > 3) {
        LOG_WARN("invalid VAE format override, using auto");
        return version;
    }
    // Only PID can borrow the autoencoder of another family. Any other version keeps its own
    // whatever the format says, and -1 means that no override is wanted.
    if (version != VERSION_PID || vae_format == -1) {
        return version;
    }
    // The format is the index: 0 gives FLUX, 1 SD3, 2 FLUX2 and 3 WAN2, so the order of this list
    // is part of the option's meaning.
    const ModelVersion by_format[] = { VERSION_FLUX, VERSION_SD3, VERSION_FLUX2, VERSION_WAN2 };
    return by_format[vae_format];
}

// Video versions get the video class with prefix "decoder", the others the image class with
// "decoder.layers". VERSION_WAN2 gives TinyVideoAutoEncoder, VERSION_FLUX gives
// TinyImageAutoEncoder.
RunnerSpec tiny_autoencoder_spec(ModelVersion version, bool preview) {
    const bool video = is_tiny_video_version(version);
    return spec(video ? "TinyVideoAutoEncoder" : "TinyImageAutoEncoder", video ? "decoder" : "decoder.layers",
                BACKEND_MODULE_VAE, version, { { "preview", bool_text(preview) } });
}

// MINIMAX_H3 and LTXAV are recognised by the real version; everything after them goes by the
// effective one, which is also written into the spec. PID with format 3 thus arrives as WAN2 and
// is described as a WanVAERunner of version WAN2.
RunnerSpec full_autoencoder_spec(ModelVersion version, ModelVersion effective) {
    const char * prefix = "first_stage_model";
    if (version == VERSION_MINIMAX_H3) {
        return spec("MiniMaxH3VAE::MiniMaxH3VideoVAERunner", prefix, BACKEND_MODULE_VAE, version);
    }
    if (version == VERSION_LTXAV) {
        return spec("LTXVideoVAE", prefix, BACKEND_MODULE_VAE, version, { { "flag", "false" } });
    }
    const ModelVersion e = effective;
    // This range ends at QWEN_IMAGE_2_1, while the one in is_tiny_video_version ends at
    // QWEN_IMAGE_LAYERED, so the two conditions cannot stand in for each other. Both depend on the
    // order of the enum.
    if ((e >= VERSION_WAN2 && e <= VERSION_QWEN_IMAGE_2_1) || e == VERSION_ANIMA || e == VERSION_KREA2 ||
        e == VERSION_MING_IMAGE || e == VERSION_VAROZI3_NANO) {
        return spec("WAN::WanVAERunner", prefix, BACKEND_MODULE_VAE, e, { { "flag", "false" } });
    }
    if (e == VERSION_HUNYUAN_VIDEO) {
        return spec("Hunyuan::HunyuanVideoVAERunner", prefix, BACKEND_MODULE_VAE, e, { { "flag", "false" } });
    }
    if (e == VERSION_MAGE_FLOW) {
        return spec("MageVAE::MageVAERunner", prefix, BACKEND_MODULE_VAE, e);
    }
    // The fallback for every remaining version. build_vae_runners tests for this class name before
    // it adjusts the PixArt and SDXL scales, so the name has to stay the same in both places.
    return spec("AutoEncoderKL", prefix, BACKEND_MODULE_VAE, e,
                { { "decode_only", "false" }, { "video_decoder", "false" } });
}

namespace {

// The PixArt latent scale: 0.18215 with the size embedder, then every valid
// "pixart_vae_scale_factor" of the model args in order.
void adjust_pixart_scale(AutoEncoderKL & vae, const Context & context) {
    // The embedder tensor in the model file selects the variant. Without it the factor that the
    // AutoEncoderKL constructor set stays in force until a model arg replaces it.
    if (has_tensor(*context.tensors, "model.diffusion_model.csize_embedder.mlp.0.weight")) {
        vae.scale_factor = 0.18215f;
    }
    for (const auto & [key, value] : parse_key_value_args(text_or_empty(context.config->model_args), "model arg")) {
        if (key != "pixart_vae_scale_factor") {
            continue;
        }
        float f = 0.0f;
        // Zero, negative, infinite and NaN values are refused with a warning and the factor found
        // so far stays. With "0.2" followed by "-1" the result is 0.2.
        if (parse_strict_float(value, f) && isfinite(f) && f > 0.0f) {
            vae.scale_factor = f;
        } else {
            LOG_WARN("ignoring invalid PixArt model arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    LOG_DEBUG("pixart: VAE scale factor = %.5f", (double) vae.scale_factor);
}

} // namespace

// Picks one main autoencoder in a fixed order, the fake one for pixel-space versions, then the
// tiny one, then the full one, and adds a preview and an audio autoencoder on request. out is
// replaced only when all of them were built.
bool build_vae_runners(const Context & context, const VAEOptions & options, VAERunners & out) {
    const dv_ctx_params_t & config = *context.config;
    const Factories &       table  = factories_of(context);
    try {
        if (!ensure_backend_pair(*context.backends, BACKEND_MODULE_VAE)) {
            return false;
        }
        const ModelVersion v         = context.version;
        // Kept beside the real version: the full autoencoder depends on both, while the tiny and
        // audio classes are chosen by the real version alone.
        const ModelVersion effective = effective_vae_version(v, config.vae_format);
        // make needs a tokenizer config and an embeddings map for its FactoryCall, but no
        // autoencoder factory in the default table reads either, so empty ones are enough.
        TokenizerConfig    no_tokenizers(nullptr);
        const std::map<std::string, std::string> no_embeddings;
        auto build = [&](const RunnerSpec & s) { return make(table.vaes, s, context, no_tokenizers, no_embeddings); };

        VAERunners local;
        // Comes first, so the tiny and preview options have no effect on a pixel-space version.
        if (is_pixel_space_version(v)) {
            LOG_INFO("using FakeVAE");
            local.vae = build(spec("FakeVAE", "", BACKEND_MODULE_VAE, v));
        } else if (options.use_tiny_autoencoder && !options.tiny_autoencoder_for_preview) {
            LOG_INFO("using TAE for encoding / decoding");
            local.vae = build(tiny_autoencoder_spec(v, false));
        } else {
            LOG_INFO("using VAE for encoding / decoding");
            const RunnerSpec full = full_autoencoder_spec(v, effective);
            local.vae             = build(full);
            // The cast fails for a null result and for a table whose factory returns some other
            // VAE under this name. The PixArt adjustment is then skipped and the runner is used as
            // it was made.
            if (auto * kl = dynamic_cast<AutoEncoderKL *>(local.vae.get()); kl != nullptr && full.cls == "AutoEncoderKL") {
                if (v == VERSION_PIXART) {
                    adjust_pixart_scale(*kl, context);
                }
            }
            // Applies to the enum range from SDXL to SDXL_SSD1B and needs one of three reasons: no
            // separate autoencoder path, the force option, or a file that failed to load. An SDXL
            // model with a working file from vae_path and no force option keeps its own
            // convolution scale; the others get 0.03125, which is 1/32.
            if (full.cls == "AutoEncoderKL" && v >= VERSION_SDXL && v <= VERSION_SDXL_SSD1B && local.vae != nullptr &&
                (!is_set(config.vae_path) || config.force_sdxl_vae_conv_scale || options.vae_file_failed)) {
                LOG_WARN("No valid VAE specified in vae_path or force_sdxl_vae_conv_scale set, using Conv2D scale %.3f",
                         0.03125);
                local.vae->set_conv2d_scale(0.03125f);
            }
            // Reached only in the branch of the full autoencoder, so a preview runner exists only
            // beside one. With false passed earlier and true here, the two uses of the tiny class
            // differ just in the preview flag.
            if (options.use_tiny_autoencoder && options.tiny_autoencoder_for_preview) {
                LOG_INFO("using TAE for preview");
                local.preview = build(tiny_autoencoder_spec(v, true));
            }
        }
        if (options.build_audio_vae) {
            // Any version other than MINIMAX_H3 gets the LTX class, so the caller should set
            // build_audio_vae only for versions that have one of these two audio autoencoders.
            const char * cls = v == VERSION_MINIMAX_H3 ? "MiniMaxH3::AudioVAERunner" : "LTXV::LTXAudioVAERunner";
            local.audio_vae  = make(table.audio_vaes, spec(cls, "", BACKEND_MODULE_VAE, v), context, no_tokenizers,
                                    no_embeddings);
        }
        // The preview and audio pointers are often null at this point, and set_scale_pair passes
        // over them.
        set_scale_pair(local.vae.get(), config);
        set_scale_pair(local.preview.get(), config);
        set_scale_pair(local.audio_vae.get(), config);
        out = std::move(local);
        return true;
    } catch (const std::exception & e) {
        LOG_ERROR("failed to build model runners: %s", e.what());
        return false;
    }
}

// ---------------------------------------------------------------------------
// Control network and extensions
// ---------------------------------------------------------------------------

bool build_control_net_runner(const Context & context, std::shared_ptr<ControlNet> & out) {
    // The control network has a module of its own, so its backends are checked here and not
    // assumed from the core runners.
    if (!ensure_backend_pair(*context.backends, BACKEND_MODULE_CONTROLNET)) {
        return false;
    }
    try {
        TokenizerConfig                          no_tokenizers(nullptr);
        const std::map<std::string, std::string> no_embeddings;
        std::shared_ptr<ControlNet> built =
            make(factories_of(context).control_nets, spec("ControlNet", "", BACKEND_MODULE_CONTROLNET, context.version),
                 context, no_tokenizers, no_embeddings);
        set_scale_pair(built.get(), *context.config);
        // Assigned only after the scales are set, so the caller's earlier control network survives
        // a refusal and is released only when its successor is ready.
        out = std::move(built);
        return true;
    } catch (const std::exception & e) {
        LOG_ERROR("failed to build model runners: %s", e.what());
        return false;
    }
}

bool build_extension_runners(const GenerationExtensionInitContext & context,
                             std::vector<std::shared_ptr<GenerationExtension>> & out) {
    // PhotoMaker first, then PuLID; a failed init keeps the earlier list
    std::vector<std::shared_ptr<GenerationExtension>> built;
    // The loop variable is a copy of the pointer in the list, which is what allows it to be moved
    // into built below; the list's own elements are const.
    for (std::shared_ptr<GenerationExtension> extension : { create_photomaker_extension(), create_pulid_extension() }) {
        if (!extension->init(context)) {
            return false;
        }
        // An extension that initialised well but is not enabled is simply dropped. That is not a
        // failure, and the result may be an empty list.
        if (extension->is_enabled()) {
            built.push_back(std::move(extension));
        }
    }
    // Replaces the whole list and does not append to it, so calling this again does not leave the
    // same extension in it twice.
    out = std::move(built);
    return true;
}

} // namespace dv::model_builders
