// LoraModel: loading a LoRA file, naming its tensors after the model's
// fused weights, and releasing and reporting them.
//
// The file's tensors come through the manager's loader with runtime names
// (the source prefix and the converted name with its role suffix). Each
// becomes a header in this runner's params context; the manager gives the
// headers storage when a graph reads them, except one-element alpha and
// scale tensors, whose single float is read at once and kept here so that a
// graph build can use it as a number.
#include "model/adapter/lora.h"

#include "core/log.h"
#include "core/tensor_util.h"
#include "name_conversion.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace {

bool ends_with(const std::string & s, const std::string & suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void replace_first(std::string & s, const std::string & from, const std::string & to) {
    const size_t at = s.find(from);
    if (at != std::string::npos) {
        s.replace(at, from.size(), to);
    }
}

// The whole text as a finite, non-negative float.
bool parse_alpha(const std::string & text, float & out) {
    if (text.empty()) {
        return false;
    }
    errno           = 0;
    char *      end = nullptr;
    const float v   = strtof(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v) || v < 0.0f) {
        return false;
    }
    out = v;
    return true;
}

}  // namespace

LoraModel::LoraModel(const std::string & lora_id, dade_backend * backend, dade_backend * params_backend,
                     std::shared_ptr<ModelManager> manager, uint64_t file_id, ModelVersion version,
                     ModelManager::ResidencyMode residency, bool params_follow_compute) :
    DADERunner(backend, manager),
    lora_id(lora_id),
    params_backend(params_backend),
    file_id(file_id),
    version(version),
    residency(residency),
    params_follow_compute(params_follow_compute) {
    if (file_id != 0 && manager) {
        load_failed = manager->loader.file_revision(file_id) == 0;
        if (!load_failed) {
            lora_file_path = manager->loader.file_path(file_id);
        }
    } else {
        load_failed = true;
    }
}

LoraModel::~LoraModel() {
    runner_end();
    if (auto m = manager()) {
        DADE_ASSERT(m->unregister_param_tensors(registered_params) &&
                    "manager->unregister_param_tensors(registered_params)");
    }
}

std::shared_ptr<ModelManager> LoraModel::manager() const {
    return std::dynamic_pointer_cast<ModelManager>(residency_manager.lock());
}

bool LoraModel::init_params(int n_threads, const std::function<bool(const std::string &)> & filter) {
    std::shared_ptr<ModelManager> m = manager();
    if (!m || load_failed || !registered_params.empty()) {
        return false;
    }
    m->n_threads = n_threads;
    m->loader.set_n_threads(n_threads);

    metadata_alpha                                  = -1.0f;
    const std::map<std::string, std::string> meta   = m->loader.file_metadata(file_id);
    auto                                     it_alp = meta.find("alpha");
    if (it_alp != meta.end()) {
        float v = 0.0f;
        if (!parse_alpha(it_alp->second, v)) {
            LOG_ERROR("invalid LoRA alpha metadata '%s' in '%s'", it_alp->second.c_str(), lora_file_path.c_str());
            return false;
        }
        metadata_alpha = v;
        LOG_DEBUG("LoRA '%s' uses metadata alpha %.6g when tensor alpha/scale is absent", lora_file_path.c_str(),
                  double(v));
    }

    for (const auto & [name, record] : m->loader.file_tensors(file_id)) {
        const std::string converted = convert_tensor_name(name, version);
        const bool        minimax   = version == VERSION_MINIMAX_H3 &&
                               ends_with(convert_tensor_name(name, VERSION_COUNT), ".ff.net.0.proj.weight.lora_up");
        if (minimax || lora_up_halves_exchanged(name, converted, version)) {
            swapped_halves_names.insert(converted);
        }
    }

    const TensorStorageMap records = m->loader.file_tensors(file_id, version);
    // every header must fit the params context: a file of more tensors than
    // it holds is refused, not an abort in the tensor library
    const size_t room = (dade_get_mem_size(params_ctx) - dade_used_mem(params_ctx)) / dade_tensor_overhead();
    if (records.size() > room) {
        LOG_ERROR("LoRA '%s' holds %zu tensors, more than the %zu one LoRA can hold", lora_file_path.c_str(),
                  records.size(), room);
        return false;
    }
    std::map<std::string, dade_tensor *> params;
    std::set<std::string>                scalar_names;
    for (const auto & [name, record] : records) {
        if (filter && !filter(name)) {
            continue;
        }
        int64_t ne[4] = { 1, 1, 1, 1 };
        int64_t n     = 1;
        for (int i = 0; i < 5; ++i) {
            ne[std::min(i, 3)] *= record.ne[i];
            n *= record.ne[i];
        }
        const bool scalar = n == 1 && (ends_with(name, ".alpha") || ends_with(name, ".scale"));
        const int  n_dims = std::clamp(record.n_dims, 1, 4);
        dade_tensor * t   = dade_new_tensor(params_ctx, scalar ? DADE_TYPE_F32 : record.type, n_dims, ne);
        dade_set_name(t, name.c_str());
        lora_tensors[name] = t;
        if (scalar) {
            auto & slot = scalar_values[t];
            slot        = 0.0f;
            t->data     = &slot;
            scalar_names.insert(name);
        } else {
            params[name] = t;
        }
    }

    if (!scalar_names.empty()) {
        auto answer = [this](const TensorStorage & record, dade_tensor ** dst) {
            auto it = lora_tensors.find(record.name);
            *dst    = it != lora_tensors.end() ? it->second : nullptr;
            return true;
        };
        if (!m->loader.load_file_tensors(file_id, version, answer, scalar_names, false)) {
            return false;
        }
    }

    if (!m->register_param_tensors(COMPONENT_LORA, params, residency, runtime_backend, params_backend, nullptr, false,
                                   params_follow_compute, nullptr, file_id, version)) {
        return false;
    }
    for (const auto & [name, t] : params) {
        registered_params.push_back(t);
    }
    return m->validate_registered_tensors();
}

void LoraModel::preprocess_lora_tensors(const std::set<std::string> & model_tensor_names) {
    if (tensors_preprocessed) {
        return;
    }
    tensors_preprocessed = true;

    if (model_tensor_names.count("cond_stage_model.1.transformer.text_model.encoder.layers.0.self_attn.in_proj.weight")) {
        static const std::pair<const char *, const char *> kParts[] = {
            { "self_attn.q_proj.weight", "self_attn.in_proj.weight" },
            { "self_attn.q_proj.bias", "self_attn.in_proj.bias" },
            { "self_attn.k_proj.weight", "self_attn.in_proj.weight.1" },
            { "self_attn.k_proj.bias", "self_attn.in_proj.bias.1" },
            { "self_attn.v_proj.weight", "self_attn.in_proj.weight.2" },
            { "self_attn.v_proj.bias", "self_attn.in_proj.bias.2" },
        };
        std::unordered_map<std::string, dade_tensor *> renamed;
        for (auto & [name, t] : lora_tensors) {
            std::string n = name;
            if (n.find("cond_stage_model.1.transformer.text_model.encoder.layers") != std::string::npos) {
                for (const auto & [from, to] : kParts) {
                    replace_first(n, from, to);
                }
            }
            renamed[n] = t;
        }
        lora_tensors = std::move(renamed);
    }

    std::unordered_map<std::string, dade_tensor *> renamed;
    for (auto & [name, t] : lora_tensors) {
        std::string n = name;
        if (n.rfind("lora.model.diffusion_model.transformer_blocks.", 0) == 0) {
            static const std::string kGate = ".img_mlp.gate_layer.weight.";
            static const std::string kProj = ".img_mlp.proj.weight.";
            size_t                   at    = n.find(kGate);
            bool                     gate  = at != std::string::npos;
            if (!gate) {
                at = n.find(kProj);
            }
            if (at != std::string::npos) {
                const std::string fused = n.substr(5, at - 5) + ".img_mlp.gate_up.weight";
                if (model_tensor_names.count(fused)) {
                    n = "lora." + fused + (gate ? "." : ".1.") + n.substr(at + (gate ? kGate : kProj).size());
                }
            }
        }
        renamed[n] = t;
    }
    lora_tensors = std::move(renamed);
}

void LoraModel::release_loaded_tensors() {
    runner_end();
    if (auto m = manager()) {
        DADE_ASSERT(m->unregister_param_tensors(registered_params) &&
                    "manager->unregister_param_tensors(registered_params)");
    }
    registered_params.clear();
    free_params_ctx();
    alloc_params_ctx();
    lora_tensors.clear();
    scalar_values.clear();
    host_to_updated.clear();
    applied_lora_names.clear();
    swapped_halves_names.clear();
    skipped_lora_names.clear();
    warned_tensor_names.clear();
    metadata_alpha       = -1.0f;
    tensors_preprocessed = false;
}

void LoraModel::stat(bool quiet) {
    size_t n = 0, k = 0, a = 0;
    for (const auto & [name, t] : lora_tensors) {
        ++n;
        const bool skipped = skipped_lora_names.count(name) != 0;
        const bool applied = applied_lora_names.count(name) != 0;
        k += skipped ? 1 : 0;
        a += applied && !skipped ? 1 : 0;
        if (!quiet && !skipped && !applied) {
            LOG_WARN("unused lora tensor |%s|", name.c_str());
            print_dade_tensor(t, true, name.c_str());
        }
    }
    if (quiet || a == n - k) {
        LOG_INFO("(%lu / %lu) LoRA tensors have been applied, lora_file_path = %s", (unsigned long) a,
                 (unsigned long) (n - k), lora_file_path.c_str());
    } else {
        LOG_WARN("Only (%lu / %lu) LoRA tensors have been applied, lora_file_path = %s", (unsigned long) a,
                 (unsigned long) (n - k), lora_file_path.c_str());
    }
    if (k > 0) {
        LOG_WARN("(%lu / %lu) incompatible LoRA tensors have been skipped, lora_file_path = %s", (unsigned long) k,
                 (unsigned long) n, lora_file_path.c_str());
    }
}
