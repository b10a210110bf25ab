// The Metal backend's face toward the backend registry: one registration
// named "MTL" with one device record per virtual Metal device, their
// operation tables, the three Metal buffer types, and the named extension
// functions. Only the planning layer is built here (no Metal context can be
// created on this platform), and no shipped program links it.
#pragma once

#include "dade-backend-reg.h"
#include "dade-backend.h"

// Null when the system has no Metal device or DADE_METAL_DEVICES asks for
// none; otherwise the same record on every call.
dade_backend_reg_t dade_backend_metal_reg(void);

bool dade_backend_is_metal(dade_backend_t backend);

dade_backend_buffer_type_t dade_backend_metal_buffer_type_shared(int device);
dade_backend_buffer_type_t dade_backend_metal_buffer_type_private(int device);
dade_backend_buffer_type_t dade_backend_metal_buffer_type_mapped(int device);

// The name-value pairs of the build's features, ending in a pair of nulls.
struct dade_backend_feature * dade_backend_metal_get_features(dade_backend_reg_t reg);

// The fusion entry points the registration offers by name (the settings
// record travels as an untyped pointer).
void * dade_backend_metal_fusion_get(dade_backend_dev_t dev);
void   dade_backend_metal_fusion_stats_init(void * info);
void   dade_backend_metal_fusion_stats_reset(void * info);
int    dade_backend_metal_fusion_stats_get(void * info, const char ** labels, unsigned long long * counts, int n);
void   dade_backend_metal_fusion_set_enabled(void * info, bool enabled);
