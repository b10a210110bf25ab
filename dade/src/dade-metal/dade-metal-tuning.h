// The vector attention kernel's configuration: query rows per threadgroup
// (nqptg) and K/V rows side by side per simdgroup (ne), chosen from a
// baseline by head sizes, a table tuned per GPU family, K type, head
// sizes, K/V length and query count, and a process-wide override.
#pragma once

#include <cstdint>

namespace dade_metal_tuning {

// nqptg in the low byte, ne in the high byte (1025: one query, ne 4).
using fa_vec_cfg_t = uint16_t;

inline int fa_vec_nqptg(fa_vec_cfg_t cfg) { return cfg & 0xFF; }
inline int fa_vec_ne(fa_vec_cfg_t cfg) { return cfg >> 8; }

int          fa_vec_ne11_bucket(long long ne11);
int          fa_vec_ne01_bucket(long long ne01);
int          fa_vec_baseline_ne(int dk, int dv);
fa_vec_cfg_t fa_vec_baseline_cfg(int dk, int dv);

// Refused (false, the previous state kept) unless nqptg and ne are each
// 1, 2 or 4: other pairs have no kernel.
bool fa_vec_set_override(fa_vec_cfg_t cfg);
void fa_vec_clear_override();

fa_vec_cfg_t fa_vec_pick(int gpu_family, int k_type, int dk, int dv, long long ne11, long long ne01);

}  // namespace dade_metal_tuning

struct dade_backend_device;

// The entry points an outside tuning program finds by name.
bool         dade_backend_metal_tuning_set_fa_vec_override(int nqptg, int ne);
void         dade_backend_metal_tuning_clear_fa_vec_override();
int          dade_backend_metal_tuning_fa_vec_ne11_bucket(long long ne11);
int          dade_backend_metal_tuning_fa_vec_ne01_bucket(long long ne01);
int          dade_backend_metal_tuning_fa_vec_baseline_ne(int dk, int dv);
const char * dade_backend_metal_tuning_device_token(dade_backend_device * dev);
