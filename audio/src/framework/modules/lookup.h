// Lookup modules: integer ids to rows of a table (token and frame
// embeddings, pitch and energy bins, vector-quantiser codebooks), all one
// row gather over the flattened ids.
#pragma once

#include <cstdint>

#include "framework/core/tensor.h"
#include "framework/modules/module_schema.h"

namespace engine::modules {

using engine::core::ModuleBuildContext;
using engine::core::TensorValue;

// These are the sizes and class declarations of the table lookups. Each module is constructed with
// the number of table rows and the row width, and build takes the ids and the table together,
// returning the id shape with the row width added as last axis. The table given to build must have
// exactly the configured size.
struct EmbeddingConfig { int64_t num_embeddings = 0; int64_t embedding_dim = 0; };
// Shared by the pitch, energy and codebook modules, whose error messages therefore name this
// config and not the module.
struct IndexedEmbeddingConfig { int64_t num_embeddings = 0; int64_t embedding_dim = 0; };

// Each expansion is a separate class with its own schema, so the modules are distinct types
// despite identical behaviour.
#define ENGINE_LOOKUP_MODULE(Name, Config)                                                                    \
    class Name##Module {                                                                                      \
    public:                                                                                                   \
        explicit Name##Module(Config config);                                                                 \
        const Config & config() const { return config_; }                                                    \
        ENGINE_MODULE_SCHEMA_ACCESSORS                                                                        \
        TensorValue build(ModuleBuildContext & ctx, const TensorValue & indices, const TensorValue & weight) const; \
                                                                                                              \
    private:                                                                                                  \
        Config config_;                                                                                       \
    };
ENGINE_LOOKUP_MODULE(Embedding, EmbeddingConfig)
ENGINE_LOOKUP_MODULE(PitchEmbed, IndexedEmbeddingConfig)
ENGINE_LOOKUP_MODULE(EnergyEmbed, IndexedEmbeddingConfig)
ENGINE_LOOKUP_MODULE(CodebookLookup, IndexedEmbeddingConfig)
#undef ENGINE_LOOKUP_MODULE

}  // namespace engine::modules
