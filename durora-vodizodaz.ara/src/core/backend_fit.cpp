// Automatic backend fit and the autoencoder decode retry rule.
//
// The fit works in three steps: size the component groups from the tensor
// records, collect the devices with the budget the fit may plan with on
// each, then place each group's weights in priority order. A group placed
// on its compute device must leave free, beside its own weights, the
// largest need of any group computing on that device: that group's compute
// reserve plus its staging room (all its weights for a higher-priority group
// whose weights live elsewhere, its largest tensor for a lower-priority one).
#include "core/backend_fit.h"

#include "core/backend_assignment.h"
#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "core/util.h"
#include "weight_type_rules.h"

#include "dade-backend-reg.h"
#include "dade-backend.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace dv::backend_fit {

namespace {

// Sizes a model's weights per group, works out how much memory each device and the RAM may give,
// and places the weights greedily in priority order. derive_backend_specs drives it: it lists
// devices, resolves a user's backend text into one Runtime per group, calls compute_plan, and
// turns the decisions back into text and budgets. Components, runtimes and decisions are parallel
// arrays sharing one index, so their order must not diverge. The installed RAM source is the one
// piece of shared state and sits behind a mutex. The decode retry rule at the end is independent
// of the plan.
constexpr int64_t kI64Max      = INT64_MAX;
constexpr int64_t kGiBBytes    = 1073741824;
constexpr int64_t kMiBBytes    = 1048576;
// 512 MiB. It applies to the zero budget value alone; positive and negative values state their own
// limit.
constexpr int64_t kDeviceSlack = 536870912;  // kept free on a device with budget value 0

// --- saturating arithmetic ---

int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        return b > 0 ? kI64Max : INT64_MIN;
    }
    return r;
}

// Truncation toward zero, clamped to the signed 64-bit range; NaN gives 0.
int64_t sat_i64(double v) {
    if (std::isnan(v)) {
        return 0;
    }
    // The bound is 2^63, not INT64_MAX, because INT64_MAX has no exact double and would round up
    // to 2^63. Casting a double outside the range is undefined, so both ends are tested before the
    // cast.
    if (!(v < 9223372036854775808.0)) {
        return kI64Max;
    }
    if (!(v >= -9223372036854775808.0)) {
        return INT64_MIN;
    }
    return (int64_t) v;
}

int64_t sat_from_size(size_t v) { return v > (size_t) kI64Max ? kI64Max : (int64_t) v; }

std::string lower(std::string s) {
    for (char & c : s) {
        // The unsigned char cast is required: tolower is undefined for the negative values a plain
        // char can hold.
        c = (char) std::tolower((unsigned char) c);
    }
    return s;
}

// --- the model's groups ---

enum Kind : int32_t { KIND_DIT = 0, KIND_CONDITIONER = 1, KIND_VAE = 2 };

// params_bytes is the sum over the group's tensors, and 0 means the model has no such group, so
// the later steps skip it. compute_reserve_bytes is a fixed allowance for working memory, not a
// measurement.
struct Component {
    int32_t      kind;
    const char * name;
    int64_t      params_bytes;
    int64_t      compute_reserve_bytes;
    int64_t      largest_tensor_bytes;
};

struct Device {
    std::string name;
    std::string description;
    int64_t     free_bytes;
    int64_t     budget_bytes;
};

// Where one group computes. name is the backend text, joined with '&' for several devices; devices
// holds indexes into the device list and is empty when the group computes on something outside
// that list, such as the CPU.
struct Runtime {
    std::string           name;
    std::vector<uint64_t> devices;
};

// Listed in the order compute_plan tries them.
enum Placement : int32_t { PLACE_COMPUTE = 0, PLACE_RAM = 1, PLACE_OTHER_GPU = 2, PLACE_DISK = 3 };

// Disk is the default on purpose: need() reads the decisions of groups not placed yet and must see
// them as living away from their compute device. device is an index for the compute and other-GPU
// placements and stays -1 otherwise.
struct Decision {
    int32_t placement = PLACE_DISK;
    int64_t device    = -1;
};

struct Plan {
    bool                  valid          = false;
    int64_t               compute_device = -1;
    std::vector<Runtime>  runtimes;
    std::vector<Decision> decisions;
};

BackendModule module_of(int32_t kind) {
    switch (kind) {
        case KIND_DIT:         return BACKEND_MODULE_DIFFUSION;
        case KIND_CONDITIONER: return BACKEND_MODULE_TE;
        default:               return BACKEND_MODULE_VAE;
    }
}

// The group a weight counts for, -1 for none; the first matching rule wins.
int32_t classify(const std::string & name) {
    if (contains(name, "model.diffusion_model.") || contains(name, "unet.")) {
        return KIND_DIT;
    }
    if (contains(name, "first_stage_model.") || starts_with(name, "vae.") || starts_with(name, "tae.")) {
        return KIND_VAE;
    }
    if (contains(name, "text_encoders") || contains(name, "cond_stage_model") || contains(name, "te.text_model.") ||
        contains(name, "conditioner") || starts_with(name, "text_encoder.") ||
        starts_with(name, "text_embedding_projection.") || contains(name, ".aggregate_embed.")) {
        return KIND_CONDITIONER;
    }
    return -1;
}

// Data bytes of the record as `type` plus 64, saturating; extents below 0
// count as 0.
int64_t tensor_bytes(const TensorStorage & ts, dade_type type) {
    uint64_t n = 1;
    for (int64_t e : ts.ne) {
        const uint64_t ext = e > 0 ? (uint64_t) e : 0;
        if (__builtin_mul_overflow(n, ext, &n)) {
            n = UINT64_MAX;
        }
    }
    uint64_t data = 0;
    if ((int) type >= 0 && type < DADE_TYPE_COUNT && dade_blck_size(type) > 0) {
        uint64_t prod;
        if (__builtin_mul_overflow(n, (uint64_t) dade_type_size(type), &prod)) {
            prod = UINT64_MAX;
        }
        // The division comes after the multiplication so that block types keep their precision;
        // dividing first would truncate.
        data = prod / (uint64_t) dade_blck_size(type);
    }
    return data >= (uint64_t) (kI64Max - 64) ? kI64Max : (int64_t) data + 64;
}

std::vector<Component> size_components(const ModelLoader & loader, dade_type weight_type) {
    // Rows must stay in Kind order, because the loop below indexes this table by kind. DiT and
    // Conditioner reserve 2 GiB for compute, VAE 1 GiB.
    std::vector<Component> comps = {
        { KIND_DIT, "DiT", 0, 2 * kGiBBytes, 0 },
        { KIND_CONDITIONER, "Conditioner", 0, 2 * kGiBBytes, 0 },
        { KIND_VAE, "VAE", 0, kGiBBytes, 0 },
    };
    for (const auto & entry : loader.tensor_storage_map) {
        const TensorStorage ts   = entry.second;
        const int32_t       kind = classify(ts.name);
        if (kind < 0) {
            continue;
        }
        // The size must be that of the type the weight will have once loaded. A target type set on
        // the record wins, then the requested weight type if the conversion rules accept this
        // tensor, then the stored type.
        dade_type type = ts.type;
        if (ts.target_type != DADE_TYPE_COUNT) {
            type = ts.target_type;
        } else if (weight_type != DADE_TYPE_COUNT && tensor_should_be_converted(ts, weight_type)) {
            type = weight_type;
        }
        const int64_t bytes = tensor_bytes(ts, type);
        Component &   c     = comps[(size_t) kind];
        c.params_bytes         = sat_add(c.params_bytes, bytes);
        c.largest_tensor_bytes = std::max(c.largest_tensor_bytes, bytes);
    }
    return comps;
}

// The budget the fit plans with, from the budget value in GiB and the free
// bytes, computed in double precision.
int64_t device_budget(float value, int64_t free_bytes) {
    const double v    = (double) value * 1024.0 * 1048576.0;
    const double free = (double) free_bytes;
    if (value > 0.0f) {
        return sat_i64(std::min(free, v));
    }
    if (value < 0.0f) {
        return sat_i64(std::max(0.0, free + v));
    }
    return free_bytes > kDeviceSlack ? free_bytes - kDeviceSlack : 0;
}

// Index of the device with the largest budget, or -1 when none has a budget above 0. The
// comparison is strict, so the earlier device wins a tie.
int64_t best_device(const std::vector<Device> & devices) {
    int64_t best = -1;
    for (size_t d = 0; d < devices.size(); ++d) {
        if (devices[d].budget_bytes > 0 && (best < 0 || devices[d].budget_bytes > devices[(size_t) best].budget_bytes)) {
            best = (int64_t) d;
        }
    }
    return best;
}

bool uses(const Runtime & r, uint64_t device) {
    return std::find(r.devices.begin(), r.devices.end(), device) != r.devices.end();
}

// What must stay free on device g beside component i's weights.
int64_t need(const std::vector<Component> & comps, const Plan & plan, uint64_t g, size_t i) {
    int64_t most = 0;
    for (size_t j = 0; j < comps.size(); ++j) {
        if (comps[j].params_bytes <= 0 || !uses(plan.runtimes[j], g)) {
            continue;
        }
        int64_t staging = 0;
        if (j != i && plan.decisions[j].placement != PLACE_COMPUTE) {
            // A lower kind was placed earlier, so its whole weights are staged at once; a later
            // group only has to be able to pass its largest tensor through.
            staging = comps[j].kind < comps[i].kind ? comps[j].params_bytes : comps[j].largest_tensor_bytes;
        }
        most = std::max(most, sat_add(comps[j].compute_reserve_bytes, staging));
    }
    return most;
}

// An empty runtimes list means automatic choice: all groups compute on the best device, and the
// plan is invalid if there is none. Given runtimes must match comps in length and order, and
// always yield a valid plan, even without devices. One pass places each group for good; later
// groups do not move earlier ones.
Plan compute_plan(const std::vector<Component> & comps, const std::vector<Device> & devices, int64_t ram_budget,
                  const std::vector<Runtime> & runtimes) {
    Plan plan;
    plan.compute_device = best_device(devices);
    plan.runtimes       = runtimes;
    if (plan.runtimes.empty()) {
        if (plan.compute_device < 0) {
            return plan;
        }
        const Runtime r{ devices[(size_t) plan.compute_device].name, { (uint64_t) plan.compute_device } };
        plan.runtimes.assign(comps.size(), r);
    }
    // Filled before the loop because need() reads the decisions of all groups, including those
    // still to come.
    plan.decisions.assign(comps.size(), Decision{});

    std::vector<size_t> order(comps.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return comps[a].kind < comps[b].kind; });

    // Budget left per device after the weights placed so far. It stays at 0 or above, since
    // weights are subtracted only after a test that they fit.
    std::vector<int64_t> remaining(devices.size());
    for (size_t d = 0; d < devices.size(); ++d) {
        remaining[d] = std::max<int64_t>(0, devices[d].budget_bytes);
    }
    int64_t ram_left = ram_budget;

    for (size_t i : order) {
        const Component & c = comps[i];
        if (c.params_bytes <= 0) {
            continue;
        }
        const Runtime & rt = plan.runtimes[i];
        Decision &      dc = plan.decisions[i];
        const bool      ram_fits = ram_left >= c.params_bytes;
        // A group computing outside the device list has no device to keep its weights on, so RAM
        // and disk are the only outcomes.
        if (rt.devices.empty()) {
            if (ram_fits) {
                dc.placement = PLACE_RAM;
                ram_left -= c.params_bytes;
            }
            continue;
        }
        // Example with 10 GiB: DiT of 7 GiB, Conditioner of 5 GiB with a 0.5 GiB largest tensor.
        // DiT must leave 2 + 0.5 GiB, and 10 - 2.5 = 7.5 holds it. 3 GiB remain, of which the
        // Conditioner must leave at least 2, so it goes to RAM if that has room.
        bool fits = true;
        for (uint64_t g : rt.devices) {
            const int64_t n = need(comps, plan, g, i);
            fits = fits && n <= remaining[g] && remaining[g] - n >= c.params_bytes;
        }
        if (fits) {
            dc.placement = PLACE_COMPUTE;
            dc.device    = (int64_t) rt.devices.front();
            // A group spread over several devices is charged in full on each of them, matching the
            // test above, which demands room for all its weights on each.
            for (uint64_t g : rt.devices) {
                remaining[g] -= c.params_bytes;
            }
            continue;
        }
        if (ram_fits) {
            dc.placement = PLACE_RAM;
            ram_left -= c.params_bytes;
            continue;
        }
        if (devices.empty()) {
            continue;
        }
        // Devices the group computes on were already refused above, so they are skipped. Among the
        // rest that hold the weights and still serve the groups computing there, the one with the
        // most left wins, the first on a tie.
        int64_t other = -1;
        for (size_t b = 0; b < devices.size(); ++b) {
            if (uses(rt, b)) {
                continue;
            }
            const int64_t free_after = remaining[b] - need(comps, plan, b, i);
            if (free_after >= 0 && free_after >= c.params_bytes && (other < 0 || remaining[b] > remaining[(size_t) other])) {
                other = (int64_t) b;
            }
        }
        if (other >= 0) {
            dc.placement = PLACE_OTHER_GPU;
            dc.device    = other;
            remaining[(size_t) other] -= c.params_bytes;
        }
    }
    // Set even when groups stay on disk: valid means there is a usable assignment, not that the
    // weights fit in memory.
    plan.valid = true;
    return plan;
}

// --- available RAM ---

std::mutex & ram_source_mutex() {
    static std::mutex m;
    return m;
}

// A function-local static, so it exists before its first use from any other static initialiser.
// Read or write it only with ram_source_mutex held.
RamSource & ram_source() {
    static RamSource source;
    return source;
}

int64_t available_ram() {
    // The source is copied under the lock and called after it is released, so a source that itself
    // installs another one does not deadlock.
    RamSource source;
    {
        std::lock_guard<std::mutex> lock(ram_source_mutex());
        source = ram_source();
    }
    return source ? source() : read_meminfo_available_bytes("/proc/meminfo");
}

// Builds one key=value item of the assignment grammar; the comma goes in front only when text
// already has items.
void append_item(std::string & text, const char * module, const std::string & value) {
    if (!text.empty()) {
        text += ",";
    }
    text += module;
    text += "=";
    text += value;
}

} // namespace

void set_available_ram_source(RamSource source) {
    std::lock_guard<std::mutex> lock(ram_source_mutex());
    ram_source() = std::move(source);
}

int64_t read_meminfo_available_bytes(const std::string & path) {
    std::ifstream in(path);
    if (!in) {
        return -1;
    }
    int64_t     free_kib     = -1;
    int64_t     inactive_kib = -1;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string        key;
        std::string        number;
        std::string        unit;
        words >> key >> number >> unit;
        // The key must match whole, colon included, so lines such as "Inactive(anon):" are not
        // taken for "Inactive:".
        int64_t * slot = key == "MemFree:" ? &free_kib : key == "Inactive:" ? &inactive_kib : nullptr;
        if (slot == nullptr) {
            continue;
        }
        int64_t v  = 0;
        bool    ok = !number.empty() && unit == "kB";
        // Digits only, with overflow checks: a sign, a fraction or a number beyond 64 bits marks
        // the line bad, and a bad line of either key makes the whole result unknown instead of too
        // small.
        for (char ch : number) {
            if (ch < '0' || ch > '9' || __builtin_mul_overflow(v, (int64_t) 10, &v) ||
                __builtin_add_overflow(v, (int64_t) (ch - '0'), &v)) {
                ok = false;
                break;
            }
        }
        if (!ok) {
            return -1;
        }
        *slot = v;
    }
    if (free_kib < 0 || inactive_kib < 0) {
        return -1;
    }
    int64_t bytes;
    // The kB unit of the file is 1024 bytes: 1000000 kB free and 3000000 kB inactive give
    // 4096000000 bytes.
    if (__builtin_mul_overflow(sat_add(free_kib, inactive_kib), (int64_t) 1024, &bytes)) {
        return kI64Max;
    }
    return bytes;
}

// Order matters: budget keys are made canonical before devices look them up, and the registry is
// loaded before devices are counted. Failures return before backend or params_backend is written.
// A plan without a usable device is not a failure: it returns true with an empty params_backend.
bool derive_backend_specs(ModelLoader & loader, dade_type weight_type, dv::dade_graph_cut::MaxVramAssignment & budgets,
                          std::string & backend, std::string & params_backend) {
    std::string error;
    if (!budgets.canonicalize_backend_keys(&error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    (void) dv_backend_resolve_name("");  // loads the backend registry

    const std::vector<Component> comps = size_components(loader, weight_type);

    const bool          user_text = !backend.empty();
    std::vector<Device> devices;
    for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
        dade_backend_dev_t          dev  = dade_backend_dev_get(i);
        const enum dade_backend_dev_type type = dade_backend_dev_type(dev);
        // A user's text may name any kind of device, so then all but CPU devices are listed. The
        // automatic choice considers only those of GPU type.
        if (user_text ? type == DADE_BACKEND_DEVICE_TYPE_CPU : type != DADE_BACKEND_DEVICE_TYPE_GPU) {
            continue;
        }
        Device d;
        d.name        = dade_backend_dev_name(dev);
        d.description = dade_backend_dev_description(dev);
        size_t free_mem = 0;
        size_t total    = 0;
        dade_backend_dev_memory(dev, &free_mem, &total);
        d.free_bytes = sat_from_size(free_mem);
        float value  = budgets.default_gib;
        // Budgets are keyed by lower-cased device name; a device without its own entry takes the
        // default value.
        if (const auto it = budgets.backend_gib.find(lower(d.name)); it != budgets.backend_gib.end()) {
            value = it->second;
        }
        d.budget_bytes = device_budget(value, d.free_bytes);
        devices.push_back(std::move(d));
    }

    // Explicit runtimes are built on a copy of the backend text, so a text
    // that fails leaves the caller's as it was.
    std::string          text = backend;
    // Gets one entry per component, also for groups without weights, so that it keeps the same
    // indexes as comps. It stays empty without user text, which makes compute_plan choose.
    std::vector<Runtime> explicit_runtimes;
    if (user_text) {
        BackendAssignment assignment;
        if (!dv_parse_backend_assignment(text, &assignment, &error)) {
            LOG_ERROR("%s", error.c_str());
            return false;
        }
        const int64_t best = best_device(devices);
        for (const Component & c : comps) {
            const BackendModule module = module_of(c.kind);
            std::string         spec   = assignment.get(module);
            // The text gives this module neither an entry nor a default. It gets the best device,
            // or the CPU, and the choice is added to the text so that the result is explicit:
            // "diffusion=Vulkan0" may become "diffusion=Vulkan0,te=Vulkan1". Groups without
            // weights are not written.
            if (spec.empty()) {
                spec = best < 0 ? std::string("cpu") : devices[(size_t) best].name;
                if (c.params_bytes > 0) {
                    append_item(text, dv_backend_module_name(module), spec);
                }
            }
            Runtime rt;
            for (const std::string & piece : split_string(spec, '&')) {
                if (trim(piece).empty()) {
                    continue;
                }
                const std::string resolved = dv_backend_resolve_name(piece);
                if (resolved.empty()) {
                    LOG_ERROR("%s", ("backend '" + piece + "' was not found").c_str());
                    return false;
                }
                if (!rt.name.empty()) {
                    rt.name += "&";
                }
                rt.name += resolved;
                for (size_t d = 0; d < devices.size(); ++d) {
                    // A resolved backend outside the list, such as the CPU, adds its name but no
                    // index. The uses() test keeps a device named twice from being charged twice
                    // for the same weights.
                    if (devices[d].name == resolved && !uses(rt, d)) {
                        rt.devices.push_back(d);
                    }
                }
            }
            explicit_runtimes.push_back(std::move(rt));
        }
    }

    const int64_t available = available_ram();
    // A tenth of the RAM, but at least 2 GiB, is left alone: 32 GiB gives a budget of 28.8 GiB, 16
    // GiB gives 14. Unknown RAM (-1) ends with a budget of 0, so no weights are planned there.
    const int64_t reserve   = std::max<int64_t>(available / 10, 2 * kGiBBytes);
    const int64_t ram_budget = std::max<int64_t>(0, available - reserve);

    const Plan plan = compute_plan(comps, devices, ram_budget, explicit_runtimes);

    params_backend.clear();
    // Reached only without user text. With no devices backend stays empty, which selects the
    // default; with devices but no budget the CPU is named outright. The budgets keep their values
    // in both cases.
    if (!plan.valid) {
        if (devices.empty()) {
            LOG_WARN("auto-fit: no GPU devices; using the default backend");
        } else {
            LOG_WARN("auto-fit: no GPU memory budget available; using CPU");
            backend = "cpu";
        }
        return true;
    }

    LOG_INFO("auto-fit plan:");
    LOG_INFO("  devices:");
    for (const Device & d : devices) {
        LOG_INFO("    %-12s %-32s free %6lld MiB, budget %6lld MiB", d.name.c_str(), d.description.c_str(),
                 (long long) (d.free_bytes / kMiBBytes), (long long) (d.budget_bytes / kMiBBytes));
    }
    if (available < 0) {
        LOG_WARN("auto-fit: available RAM is unknown; skipping CPU parameter residency");
    } else {
        LOG_INFO("    RAM          free %6lld MiB, params budget %6lld MiB", (long long) (available >> 20),
                 (long long) (ram_budget >> 20));
    }
    LOG_INFO("  compute-device weight cache priority: diffusion > te > vae");
    LOG_INFO("  components (params: compute device -> RAM -> other GPU -> disk):");
    for (size_t i = 0; i < comps.size(); ++i) {
        const Component & c = comps[i];
        if (c.params_bytes <= 0) {
            continue;
        }
        const Decision & dc = plan.decisions[i];
        std::string      where;
        switch (dc.placement) {
            case PLACE_COMPUTE:   where = plan.runtimes[i].name; break;
            case PLACE_RAM:       where = "cpu"; break;
            case PLACE_OTHER_GPU: where = devices[(size_t) dc.device].name; break;
            default:              where = "disk"; break;
        }
        LOG_INFO("    %-12s params %6lld MiB, compute reserve %5lld MiB -> compute %s, params %s", c.name,
                 (long long) (c.params_bytes / kMiBBytes), (long long) (c.compute_reserve_bytes / kMiBBytes),
                 plan.runtimes[i].name.c_str(), where.c_str());
        const char * module = dv_backend_module_name(module_of(c.kind));
        // A user's text already covers the modules by now; without one, each group with weights
        // gets its item here.
        if (!user_text) {
            append_item(text, module, plan.runtimes[i].name);
        }
        // Weights on the compute device get no item, since a module without a params entry follows
        // its runtime backend. With DiT on the device and the Conditioner in RAM the text is just
        // "te=cpu".
        if (dc.placement != PLACE_COMPUTE) {
            append_item(params_backend, module, dc.placement == PLACE_DISK ? std::string("disk") : where);
        }
    }
    backend = text;

    for (const Device & d : devices) {
        // A budget of 0 is not written back, because device_budget reads the value 0 as free
        // memory less the slack, not as nothing. Others are stored as GiB under the same
        // lower-case key the lookup uses.
        if (d.budget_bytes > 0) {
            budgets.backend_gib[lower(d.name)] = (float) ((double) d.budget_bytes * (1.0 / 1073741824.0));
        }
    }
    if (!budgets.resolved_bytes.empty()) {
        // These byte values predate the budgets just written, so they are dropped.
        budgets.resolved_bytes.clear();
    }
    const bool has_params = !params_backend.empty();
    LOG_INFO("auto-fit: backend \"%s\"%s%s%s", backend.empty() ? "(default)" : backend.c_str(),
             has_params ? " params_backend \"" : "", has_params ? params_backend.c_str() : "", has_params ? "\"" : "");
    return true;
}

// Each true result changes tiling by one step, and the caller passes the tile of the failed decode
// to get the next. A 64-wide latent tile goes 32, 16, 8, 4, and then the answer is false, so
// retries end. Failures other than a failed allocation are not retried.
bool prepare_vae_decode_retry_tiling(dv_tiling_params_t & tiling, bool temporal_supported, dade_status status,
                                     int tile_width, int tile_height, int scale) {
    if (status != DADE_STATUS_ALLOC_FAILED) {
        return false;
    }
    const char * mode = nullptr;
    // Turning on temporal tiling is a step of its own: spatial settings stay as they are, and
    // tiles shrink only if the decode fails again.
    if (temporal_supported && !tiling.temporal) {
        tiling.temporal = true;
        mode            = tiling.enabled ? "spatial+temporal" : "temporal";
    } else {
        if (tile_width <= 0 || tile_height <= 0 || scale <= 0) {
            return false;
        }
        // Below 10 the result is 4 instead of the half, so a side of 6 does not fall to 3.
        int new_w = tile_width < 10 ? 4 : tile_width / 2;
        int new_h = tile_height < 10 ? 4 : tile_height / 2;
        // Gives up only when neither side can shrink. If one still can, the clamp below keeps a
        // side already under 4 from growing: 3 x 16 becomes 3 x 8.
        if (new_w >= tile_width && new_h >= tile_height) {
            return false;
        }
        new_w = std::min(new_w, tile_width);
        new_h = std::min(new_h, tile_height);
        // image pixels; a tile too large for an int is kept at the largest
        const auto pixels = [scale](int latent) {
            // Widened to 64 bits before multiplying, so the product itself cannot overflow. A
            // latent side of 32 at scale 8 is 256 pixels.
            const int64_t p = (int64_t) latent * scale;
            return p > INT32_MAX ? INT32_MAX : (int32_t) p;
        };
        tiling.enabled     = true;
        // Relative sizes are zeroed so that the request carries the new pixel sizes alone.
        tiling.rel_size_x  = 0.0f;
        tiling.rel_size_y  = 0.0f;
        tiling.tile_size_x = pixels(new_w);
        tiling.tile_size_y = pixels(new_h);
        LOG_WARN("Reducing VAE decode tiles from %dx%d to %dx%d image pixels", pixels(tile_width), pixels(tile_height),
                 pixels(new_w), pixels(new_h));
        mode = tiling.temporal ? "spatial+temporal" : "spatial";
    }
    LOG_WARN("VAE decode ran out of memory; retrying with %s tiling", mode);
    return true;
}

} // namespace dv::backend_fit
