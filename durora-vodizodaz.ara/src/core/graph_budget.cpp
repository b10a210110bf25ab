// Graph memory budgets: parsing the `max_vram` text, canonical backend keys
// and the cached byte budget of each backend.
#include "core/graph_budget.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "core/util.h"

#include <cctype>
#include <cmath>

namespace dv::dade_graph_cut {

namespace {

constexpr double kGiB = 1073741824.0;

std::string lower(std::string s) {
    for (char & c : s) {
        // The cast matters because tolower is defined only for EOF and values that fit an unsigned
        // char, while a plain char above 127 may be negative.
        c = (char) std::tolower((unsigned char) c);
    }
    return s;
}

// value × 2^30 truncated; values not above 0 give 0, values past 64 bits
// the largest count.
uint64_t gib_bytes(double gib) {
    // Written as a negated test so that NaN, which fails every ordered comparison, takes this
    // branch as well.
    if (!(gib > 0.0)) {
        return 0;
    }
    const double bytes = gib * kGiB;
    // Converting a double of 2^64 or more to uint64_t is undefined, so the limit is tested before
    // the cast.
    if (!(bytes < 18446744073709551616.0)) {
        return UINT64_MAX;
    }
    return (uint64_t) bytes;
}

bool parse_max_vram_budget_value(const std::string & text, float * out, std::string * error) {
    float v = 0.0f;
    // Infinity and NaN are refused even if the parser reads them. On failure *out is untouched, so
    // a bad default leaves the previous default_gib in place.
    if (!parse_strict_float(text, v) || !std::isfinite(v)) {
        if (error != nullptr) {
            *error = "invalid max_vram value '" + text + "'";
        }
        return false;
    }
    *out = v;
    return true;
}

} // namespace

uint64_t max_vram_gib_to_bytes(float gib) { return gib_bytes((double) gib); }

void MaxVramAssignment::reset(float gib) {
    default_gib = gib;
    backend_gib.clear();
    resolved_bytes.clear();
}

bool MaxVramAssignment::parse(const std::string & text, std::string * error) {
    const std::string trimmed = trim(text);
    // Blank text succeeds and changes nothing: earlier budgets and cached answers stay in force.
    if (trimmed.empty()) {
        return true;
    }
    // For "6, MTL0=4" the first item has no '=' and sets default_gib to 6, and the second stores 4
    // under "MTL0". Empty items are skipped.
    for (const std::string & raw : split_string(trimmed, ',')) {
        const std::string part = trim(raw);
        if (part.empty()) {
            continue;
        }
        const size_t eq = part.find('=');
        if (eq == std::string::npos) {
            if (!parse_max_vram_budget_value(part, &default_gib, error)) {
                return false;
            }
            continue;
        }
        const std::string key   = trim(part.substr(0, eq));
        const std::string value = trim(part.substr(eq + 1));
        if (key.empty() || value.empty()) {
            if (error != nullptr) {
                *error = "invalid max_vram assignment '" + part + "'";
            }
            return false;
        }
        float v = 0.0f;
        if (!parse_max_vram_budget_value(value, &v, error)) {
            return false;
        }
        // The lower-cased copy only serves to recognise the words for the default; the map keeps
        // the key as typed.
        const std::string k = lower(key);
        if (k == "*" || k == "all" || k == "default") {
            default_gib = v;
        } else {
            backend_gib[key] = v;
        }
    }
    resolved_bytes.clear();
    return true;
}

bool MaxVramAssignment::canonicalize_backend_keys(std::string * error) {
    if (backend_gib.empty()) {
        return true;
    }
    // Built aside and moved in after the loop, so an unknown key leaves backend_gib intact.
    std::unordered_map<std::string, float> canonical;
    for (const auto & [key, gib] : backend_gib) {
        const std::string name = dv_backend_resolve_name(key);
        if (name.empty()) {
            if (error != nullptr) {
                *error = "unknown max_vram backend '" + key + "'";
            }
            return false;
        }
        canonical[lower(trim(name))] = gib;
    }
    backend_gib = std::move(canonical);
    resolved_bytes.clear();
    return true;
}

uint64_t MaxVramAssignment::bytes_for_backend(dade_backend_t backend) {
    // The order counts: the device name comes before the backend name, the first match in
    // backend_gib wins, and the first key also names the cache entry.
    std::vector<std::string> keys;
    if (backend != nullptr) {
        if (dade_backend_dev_t dev = dade_backend_get_device(backend)) {
            keys.push_back(lower(trim(dade_backend_dev_name(dev))));
        }
        if (const char * name = dade_backend_name(backend)) {
            keys.push_back(lower(trim(name)));
        }
    }
    const std::string cache_key = keys.empty() ? std::string("<none>") : keys.front();
    if (const auto it = resolved_bytes.find(cache_key); it != resolved_bytes.end()) {
        return it->second;
    }
    float gib = default_gib;
    if (!backend_gib.empty()) {
        for (const std::string & k : keys) {
            if (const auto it = backend_gib.find(k); it != backend_gib.end()) {
                gib = it->second;
                break;
            }
        }
    }
    // A negative budget is resolved from the free memory of this moment and then cached, so memory
    // taken or freed later does not change the answer until resolved_bytes is cleared.
    const uint64_t bytes = max_vram_gib_to_bytes(resolve_max_vram_gib(gib, backend));
    resolved_bytes[cache_key] = bytes;
    return bytes;
}

float resolve_max_vram_gib(float gib, dade_backend_t backend) {
    // NaN passes through here and becomes 0 bytes in gib_bytes.
    if (gib >= 0.0f || std::isnan(gib)) {
        return gib;
    }
    if (backend == nullptr) {
        LOG_WARN("max_vram < 0 requested, but no backend is available; disabling graph splitting");
        return 0.0f;
    }
    dade_backend_dev_t dev = dade_backend_get_device(backend);
    if (dev == nullptr) {
        LOG_WARN("max_vram < 0 requested, but no backend device is available; disabling graph splitting");
        return 0.0f;
    }
    if (dade_backend_dev_type(dev) == DADE_BACKEND_DEVICE_TYPE_CPU) {
        LOG_WARN("max_vram < 0 requested, but the main backend is CPU; disabling graph splitting");
        return 0.0f;
    }
    const double   reserve       = -(double) gib;
    const uint64_t reserve_bytes = gib_bytes(reserve);
    size_t         free_mem      = 0;
    size_t         total_mem     = 0;
    dade_backend_dev_memory(dev, &free_mem, &total_mem);
    // The strict comparison keeps the unsigned subtraction from wrapping. With gib = -2 and 10 GiB
    // free the budget is 8 GiB; with 2 GiB free or less it is 0.
    if ((uint64_t) free_mem > reserve_bytes) {
        const double usable = (double) ((uint64_t) free_mem - reserve_bytes) / kGiB;
        LOG_INFO("max_vram < 0 auto-detected %.2f GiB free VRAM (%.2f GiB total), reserving %.2f GiB; using %.2f GiB",
                 (double) free_mem / kGiB, (double) total_mem / kGiB, reserve, usable);
        return (float) usable;
    }
    LOG_WARN("max_vram < 0 requested, but free VRAM is %.2f GiB; reserving %.2f GiB leaves no graph budget",
             (double) free_mem / kGiB, reserve);
    return 0.0f;
}

} // namespace dv::dade_graph_cut
