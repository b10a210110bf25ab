// Lookup modules. The three indexed variants delegate to the embedding
// build; only their names and descriptions differ.
#include "framework/modules/lookup.h"

#include <stdexcept>

#include "framework/modules/linear.h"

namespace engine::modules {

using namespace engine::core;

namespace {

// The four modules differ in name, config type and schema text, and their builds all end in the
// shared embed helper. It flattens the ids, gathers one table row per id and reshapes the result
// to the id shape with the row width appended. The table is passed to each build, and the config
// fixes the size it must have.
constexpr ModulePort kLookupPorts[] = {{"indices", false, false}, {"weight", true, false}};

// All four schemas share the same ports, so the port count of 2 is fixed in the macro and has to
// change together with kLookupPorts.
#define LOOKUP_SCHEMA(Name, Text)                                                                  \
    const ModuleSchema & Name##Module::static_schema() {                                           \
        static constexpr ModuleSchema s{#Name, "nn.lookup", kLookupPorts, 2, kOutputPorts, 1, Text}; \
        return s;                                                                                  \
    }

// Ids of shape {2, 7} with a table {100, 16} are flattened to {14}, gathered to {14, 16} and
// returned as {2, 7, 16}. Only types and shapes are tested; the id values are not read here.
TensorValue embed(ModuleBuildContext & ctx, const TensorValue & indices, const TensorValue & weight, int64_t rows,
                  int64_t dim) {
    require_dade(ctx);
    if (indices.type != DADE_TYPE_I32) {
        throw std::runtime_error("Embedding indices must be DADE_TYPE_I32");
    }
    // The ids stop at rank 3 because the output has one axis more and shapes hold at most four.
    validate_rank_between(indices, 1, 3, "indices");
    validate_shape(weight, TensorShape::from_dims({rows, dim}), "weight");
    TensorShape out = indices.shape;
    // The new last dimension is written at the old rank before the rank grows; in the other order
    // it would land one slot too far.
    out.dims[out.rank] = dim;
    out.rank += 1;
    const int64_t n = indices.shape.num_elements();
    const TensorValue flat = reshape_tensor(ctx, indices, TensorShape::from_dims({n}));
    const TensorValue gathered = wrap_tensor(dade_get_rows(ctx.dade, weight.tensor, flat.tensor),
                                             TensorShape::from_dims({n, dim}), DADE_TYPE_F32);
    return reshape_tensor(ctx, gathered, out);
}

// Runs in the constructors, so a config left at its zero defaults fails there and not at the first
// build.
void check_dims(int64_t rows, int64_t dim, const char * message) {
    if (rows < 1 || dim < 1) throw std::runtime_error(message);
}

}  // namespace

LOOKUP_SCHEMA(Embedding, "Looks up token or frame ids in an embedding table.")
LOOKUP_SCHEMA(PitchEmbed, "Looks up per-frame pitch bins in an embedding table.")
LOOKUP_SCHEMA(EnergyEmbed, "Looks up per-frame energy bins in an embedding table.")
LOOKUP_SCHEMA(CodebookLookup, "Looks up vector-quantizer codebook entries from discrete indices.")

#define LOOKUP_MODULE(Name, Config, Message)                                                                  \
    Name##Module::Name##Module(Config config) : config_(config) {                                             \
        check_dims(config_.num_embeddings, config_.embedding_dim, Message);                                   \
    }                                                                                                         \
    TensorValue Name##Module::build(ModuleBuildContext & ctx, const TensorValue & indices,                   \
                                    const TensorValue & weight) const {                                       \
        return embed(ctx, indices, weight, config_.num_embeddings, config_.embedding_dim);                   \
    }
LOOKUP_MODULE(Embedding, EmbeddingConfig, "EmbeddingConfig dimensions must be positive")
LOOKUP_MODULE(PitchEmbed, IndexedEmbeddingConfig, "IndexedEmbeddingConfig dimensions must be positive")
LOOKUP_MODULE(EnergyEmbed, IndexedEmbeddingConfig, "IndexedEmbeddingConfig dimensions must be positive")
LOOKUP_MODULE(CodebookLookup, IndexedEmbeddingConfig, "IndexedEmbeddingConfig dimensions must be positive")

}  // namespace engine::modules
