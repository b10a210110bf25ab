// Vector attention tuning. The compiled-in table keeps the rows measured on
// the families whose figures are published with the kernels; any other key
// falls back to the baseline, which every K type has a kernel for.
#include "dade-metal-tuning.h"

#include "dade-backend-impl.h"
#include "dade-impl.h"
#include "dade-metal-device.h"

#include <atomic>
#include <cstring>

namespace dade_metal_tuning {

namespace {

// One tuned row: family, K type id, DK, DV, length bucket (0xFF: any),
// query bucket (with any length: 0 one query, 1 several), configuration.
struct tuned_row {
    uint8_t  family;
    uint8_t  k_type;
    uint16_t dk, dv;
    uint8_t  len_bucket;
    uint8_t  q_bucket;
    uint16_t cfg;
};

constexpr uint16_t cfg_of(int nqptg, int ne) {
    return uint16_t(ne * 256 + nqptg);
}

constexpr uint8_t F16 = 1, Q8_0 = 8, ANY = 0xFF;

const tuned_row fa_vec_tuned_table[] = {
    { 7, F16, 64, 64, ANY, 0, cfg_of(1, 4) },
    { 7, F16, 64, 64, ANY, 1, cfg_of(1, 4) },
    { 9, F16, 128, 128, ANY, 1, cfg_of(2, 2) },
    { 9, F16, 128, 128, 1, 1, cfg_of(1, 1) },
    { 10, F16, 576, 512, 2, 0, cfg_of(4, 4) },
    { 10, F16, 576, 512, ANY, 1, cfg_of(2, 2) },
    { 10, F16, 576, 512, 1, 1, cfg_of(1, 2) },
    { 10, Q8_0, 128, 128, ANY, 0, cfg_of(1, 4) },
    { 10, Q8_0, 128, 128, ANY, 1, cfg_of(2, 4) },
    { 10, Q8_0, 128, 128, 2, 2, cfg_of(4, 4) },
    { 9, Q8_0, 32, 32, ANY, 1, cfg_of(2, 4) },
    { 9, Q8_0, 32, 32, 2, 3, cfg_of(4, 4) },
};

// The override and its flag travel as one value (bit 16: set), so a thread
// encoding a node never reads a flag with another thread's half-written pair.
std::atomic<uint32_t> g_override{ 0 };

bool valid_count(int n) {
    return n == 1 || n == 2 || n == 4;
}

const tuned_row * find_row(int family, int k_type, int dk, int dv, int len_bucket, int q_bucket) {
    for (const tuned_row & r : fa_vec_tuned_table) {
        if (r.family == uint8_t(family) && r.k_type == uint8_t(k_type) && r.dk == uint16_t(dk) &&
            r.dv == uint16_t(dv) && r.len_bucket == uint8_t(len_bucket) && r.q_bucket == uint8_t(q_bucket)) {
            return &r;
        }
    }
    return nullptr;
}

}  // namespace

int fa_vec_ne11_bucket(long long ne11) {
    return ne11 < 1024 ? 0 : ne11 < 4096 ? 1 : ne11 < 16384 ? 2 : 3;
}

int fa_vec_ne01_bucket(long long ne01) {
    return ne01 < 2 ? 0 : ne01 == 2 ? 1 : ne01 == 3 ? 2 : ne01 == 4 ? 3 : 4;
}

int fa_vec_baseline_ne(int dk, int dv) {
    struct pair {
        int dk, dv, ne;
    };
    static const pair table[] = {
        { 32, 32, 4 },   { 64, 64, 2 },   { 96, 64, 4 },   { 96, 96, 4 },   { 128, 128, 1 }, { 128, 96, 4 },
        { 192, 128, 2 }, { 192, 192, 2 }, { 256, 256, 1 }, { 320, 256, 2 }, { 512, 512, 1 }, { 576, 512, 2 },
    };
    for (const pair & p : table) {
        if (p.dk == dk && p.dv == dv) {
            return p.ne;
        }
    }
    return 4;
}

fa_vec_cfg_t fa_vec_baseline_cfg(int dk, int dv) {
    return cfg_of(1, fa_vec_baseline_ne(dk, dv));
}

bool fa_vec_set_override(fa_vec_cfg_t cfg) {
    if (!valid_count(fa_vec_nqptg(cfg)) || !valid_count(fa_vec_ne(cfg))) {
        DADE_LOG_WARN("%s: no vector attention kernel has nqptg = %d and ne = %d; the override is not set\n", __func__,
                      fa_vec_nqptg(cfg), fa_vec_ne(cfg));
        return false;
    }
    g_override.store((uint32_t(1) << 16) | cfg);
    return true;
}

void fa_vec_clear_override() {
    g_override.store(0);
}

fa_vec_cfg_t fa_vec_pick(int gpu_family, int k_type, int dk, int dv, long long ne11, long long ne01) {
    const fa_vec_cfg_t base = fa_vec_baseline_cfg(dk, dv);
    const uint32_t     ov   = g_override.load();
    if (ov >> 16) {
        const fa_vec_cfg_t cfg = fa_vec_cfg_t(ov & 0xFFFF);
        // F32 and BF16 K/V, and ne below the pair's baseline, have no such kernel
        const bool has_kernel = k_type != DADE_TYPE_F32 && k_type != DADE_TYPE_BF16 &&
                                fa_vec_ne(cfg) >= fa_vec_baseline_ne(dk, dv);
        return has_kernel ? cfg : base;
    }
    if (ne11 < 1024) {
        return base;
    }
    const int q = fa_vec_ne01_bucket(ne01);
    if (const tuned_row * r = find_row(gpu_family, k_type, dk, dv, fa_vec_ne11_bucket(ne11), q)) {
        return r->cfg;
    }
    if (const tuned_row * r = find_row(gpu_family, k_type, dk, dv, ANY, q == 0 ? 0 : 1)) {
        return r->cfg;
    }
    return base;
}

}  // namespace dade_metal_tuning

bool dade_backend_metal_tuning_set_fa_vec_override(int nqptg, int ne) {
    return dade_metal_tuning::fa_vec_set_override(
        dade_metal_tuning::fa_vec_cfg_t(uint32_t(ne * 256 + (nqptg % 256)) & 0xFFFF));
}

void dade_backend_metal_tuning_clear_fa_vec_override() {
    dade_metal_tuning::fa_vec_clear_override();
}

int dade_backend_metal_tuning_fa_vec_ne11_bucket(long long ne11) {
    return dade_metal_tuning::fa_vec_ne11_bucket(ne11);
}

int dade_backend_metal_tuning_fa_vec_ne01_bucket(long long ne01) {
    return dade_metal_tuning::fa_vec_ne01_bucket(ne01);
}

int dade_backend_metal_tuning_fa_vec_baseline_ne(int dk, int dv) {
    return dade_metal_tuning::fa_vec_baseline_ne(dk, dv);
}

const char * dade_backend_metal_tuning_device_token(dade_backend_device * dev) {
    const auto * mdev = static_cast<const dade_metal_device *>(dev->context);
    return dade_metal_device_id_token(dade_metal_device_get_props(mdev)->device_id);
}
