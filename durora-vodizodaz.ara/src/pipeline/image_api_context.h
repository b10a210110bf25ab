// The library context's layout: one pointer to the engine, in a block the
// library allocates with malloc. Callers hold it as an opaque handle; the
// library and its tests look inside.
#pragma once

class ZeziriZereduvivDADE;
struct dv_ctx_params_t;
namespace dv::model_builders {
struct Factories;
}

struct dv_ctx_t {
    ZeziriZereduvivDADE * engine;
};

// new_dv_ctx with the engine's model builders drawing on factories (null:
// this build's registry), so that a test program can build one runner at
// sizes of its own while the rest of the load is the library's. The
// registry must outlive the context.
dv_ctx_t * new_dv_ctx_with_factories(const dv_ctx_params_t * params, const dv::model_builders::Factories * factories);
