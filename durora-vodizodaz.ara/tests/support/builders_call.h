// One call of the model builders' default diffusion-model factory of a
// class over a name-and-shape map, as the builders make the runner of a
// loaded checkpoint (no tokenizer files, no embeddings).
#pragma once

#include <gtest/gtest.h>

#include "pipeline/model_builders.h"
#include "tokenizers/tokenizer_config.h"

#include <map>
#include <memory>
#include <string>

namespace dv_test {

// The runner the default table's factory of cls makes on backend; null,
// with a failure added, when the table has no such factory. A residency
// manager, when given, sees the runner's placement.
inline std::shared_ptr<DiffusionModelRunner> default_factory_runner(
    const std::string & cls, ModelVersion version, const TensorStorageMap & map, const std::string & prefix,
    dade_backend * backend, std::shared_ptr<DeviceResidencyManager> residency = nullptr) {
    dv::model_builders::Context ctx;
    ctx.version   = version;
    ctx.tensors   = &map;
    ctx.residency = std::move(residency);
    dv::model_builders::RunnerSpec spec;
    spec.cls     = cls;
    spec.prefix  = prefix;
    spec.version = version;
    const TokenizerConfig                    tokenizers(nullptr);
    const std::map<std::string, std::string> embeddings;
    const dv::model_builders::FactoryCall    call{ spec, ctx, backend, tokenizers, embeddings };
    const auto &                             table = dv::model_builders::default_factories().diffusion_models;
    if (table.count(cls) != 1) {
        ADD_FAILURE() << "no factory " << cls;
        return nullptr;
    }
    return table.at(cls)(call);
}

} // namespace dv_test
