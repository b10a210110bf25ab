// The library context's layout: one pointer to the engine, in a block the
// library allocates with malloc. Callers hold it as an opaque handle; the
// library and its tests look inside.
#pragma once

class ZeziriZereduvivDADE;

struct dv_ctx_t {
    ZeziriZereduvivDADE * engine;
};
