// Layer split partitioning, its log and the block-index rule of weight names.
// Byte counts are signed here: limits and sums stay far below 2^63 (the "no
// limit" value is 2^61 - 1), and the comparisons are those of the plan.
#include "core/layer_split_partition.h"

#include "core/log.h"

#include <algorithm>
#include <climits>
#include <unordered_set>

namespace dv {

namespace {

// Walks the segments of a plan in order and builds a local assignment that reaches the caller only
// on success. Each segment first gets the weights it is the first to read, then each backend gets
// a byte limit, then one pass picks a backend per segment and records its weights, and a last pass
// maps graph nodes to those backends. The caller's placement map carries state from one call to
// the next: what it already holds decides whether the limits are checked. The logging and name
// helpers further down work on their arguments alone and change no placement.
constexpr int64_t kNoLimit       = 2305843009213693951LL;  // 2^61 - 1
constexpr size_t  kDeviceReserve = size_t(2) << 30;        // kept free on every device

double mb(int64_t bytes) {
    return double(bytes) / 1048576.0;
}

// Starts from no limit, narrows it to the device's free memory minus the reserve, then to the
// configured value if that is smaller; a configured value never raises the result. With 8 GiB
// free, 10 GiB configured gives 6 GiB and 4 GiB configured gives 4 GiB.
int64_t backend_limit(dade_backend * backend, size_t configured) {
    int64_t            limit  = kNoLimit;
    dade_backend_dev_t device = backend ? dade_backend_get_device(backend) : nullptr;
    if (device != nullptr) {
        size_t free = 0;
        size_t total = 0;
        dade_backend_dev_memory(device, &free, &total);
        // Zero free bytes counts as unknown, not as full, so only a configured value can then
        // limit the backend.
        if (free != 0) {
            // Compared before subtracting because size_t would wrap below the reserve: 1 GiB free
            // gives 0, not a huge number.
            limit = free > kDeviceReserve ? int64_t(free - kDeviceReserve) : 0;
        }
    }
    if (configured != 0 && configured < uint64_t(limit)) {
        limit = int64_t(configured);
    }
    return limit;
}

} // namespace

bool partition_graph_cut_layer_split(const char * desc, dade_cgraph * gf, const dade_graph_cut::Plan & plan,
                                     const std::vector<dade_backend *> & split_backends,
                                     const std::vector<size_t> & backend_vram_limits, size_t max_graph_vram_bytes,
                                     std::unordered_map<const dade_tensor *, dade_backend *> & param_backends,
                                     const std::function<dade_tensor *(dade_tensor *)> & canonical_param_tensor,
                                     GraphCutLayerSplitAssignment * assignment_out) {
    DADE_ASSERT(gf != nullptr);
    DADE_ASSERT(assignment_out != nullptr);
    DADE_ASSERT(canonical_param_tensor != nullptr);
    DADE_ASSERT(!split_backends.empty());

    const size_t n_backends = split_backends.size();
    const size_t n_segments = plan.segments.size();

    GraphCutLayerSplitAssignment a;
    a.backend_params.resize(n_backends);
    a.backend_bytes.assign(n_backends, 0);
    // Begin starts at the segment count and end at 0 so that the min and max below work from the
    // first weight on; a backend without weights keeps this empty range.
    a.segment_begin.assign(n_backends, n_segments);
    a.segment_end.assign(n_backends, 0);
    a.segment_count = n_segments;

    // every weight belongs to the first segment that reads it
    std::vector<std::vector<dade_tensor *>> new_params(n_segments);
    std::vector<int64_t>                    new_bytes(n_segments, 0);
    std::unordered_set<const dade_tensor *> seen;
    int64_t                                 total = 0;
    for (size_t s = 0; s < n_segments; ++s) {
        for (dade_tensor * leaf : dade_graph_cut::param_tensors(gf, plan.segments[s])) {
            // Different leaves can resolve to one weight, so the set holds canonical pointers and
            // its bytes count once, in the earliest segment. A leaf that resolves to null is left
            // out of the accounting.
            dade_tensor * p = canonical_param_tensor(leaf);
            if (p == nullptr || !seen.insert(p).second) {
                continue;
            }
            new_params[s].push_back(p);
            new_bytes[s] += int64_t(dade_nbytes(p));
        }
        total += new_bytes[s];
    }
    if (n_segments == 0 || total <= 0) {
        LOG_ERROR("%s graph-cut layer split found no graph params to assign", desc);
        return false;
    }

    std::vector<int64_t> limit(n_backends);
    for (size_t k = 0; k < n_backends; ++k) {
        size_t configured = 0;
        if (k == 0) {
            configured = backend_vram_limits.empty() ? max_graph_vram_bytes : backend_vram_limits[0];
        } else if (k < backend_vram_limits.size()) {
            // A backend past the end of the list keeps 0, which leaves its free memory as the only
            // limit.
            configured = backend_vram_limits[k];
        }
        limit[k] = backend_limit(split_backends[k], configured);
    }

    // A single unplaced weight turns reuse off and sends the segments through the limit checks;
    // weights placed earlier still keep their backend through the lookup below.
    bool reuse = true;
    for (const auto & list : new_params) {
        for (dade_tensor * p : list) {
            reuse = reuse && param_backends.count(p) != 0;
        }
    }

    const size_t        last = n_backends - 1;
    std::vector<size_t> segment_backend(n_segments, 0);
    size_t              cur  = 0;
    int64_t             used = 0;
    for (size_t s = 0; s < n_segments; ++s) {
        const int64_t b = new_bytes[s];
        // A segment that brings no new bytes skips the checks and stays on the current backend.
        if (!reuse && b > 0) {
            // With limits of 10, 4 and 20 GB and segments of 6, 5 and 3 GB, the first goes to
            // backend 0; the second would make 11, backend 1 is too small for 5, so it goes to
            // backend 2, where the third joins it for 8 in total. Backend 1 is passed over for
            // good, because cur only moves forward here.
            if (cur != last && used + b > limit[cur]) {
                size_t next = last;
                for (size_t k = cur + 1; k < last; ++k) {
                    if (limit[k] >= b) {
                        next = k;
                        break;
                    }
                }
                cur  = next;
                used = 0;
            }
            // Only the last backend can fail this test: an earlier one was either found to have
            // room or chosen because its limit covers the segment. The last is taken as a fallback
            // without looking at its limit, so this is where that limit counts.
            if (used + b > limit[cur]) {
                LOG_ERROR("%s graph-cut layer split: segment %zu needs %.1f MB on %s, but only %.1f MB is available "
                          "under current VRAM limits",
                          desc, s, mb(used + b), layer_split_backend_device_display_name(split_backends[cur]).c_str(),
                          mb(limit[cur]));
                return false;
            }
        }
        for (dade_tensor * p : new_params[s]) {
            auto it = param_backends.find(p);
            if (it == param_backends.end()) {
                it        = param_backends.emplace(p, split_backends[cur]).first;
                a.changed = true;
            }
            // The map may name a backend from an earlier call that is not in the present list;
            // such a weight has no slot in the assignment, so the call fails.
            const auto found = std::find(split_backends.begin(), split_backends.end(), it->second);
            if (found == split_backends.end()) {
                LOG_ERROR("%s graph-cut layer split tensor '%s' is assigned to an unavailable backend", desc,
                          dade_get_name(p));
                return false;
            }
            const size_t k = size_t(found - split_backends.begin());
            // With reuse the segment follows its weights: the last one visited sets cur, and later
            // segments without new weights inherit it.
            if (reuse) {
                cur = k;
            }
            a.backend_params[k].push_back(p);
            a.backend_bytes[k] += int64_t(dade_nbytes(p));
            // The explicit uint64_t is needed where size_t is a different type, since min and max
            // deduce one type for both arguments.
            a.segment_begin[k] = std::min<uint64_t>(a.segment_begin[k], s);
            a.segment_end[k]   = std::max<uint64_t>(a.segment_end[k], s + 1);
        }
        used += b;
        segment_backend[s] = cur;
    }

    const int n_nodes = dade_graph_n_nodes(gf);
    for (size_t s = 0; s < n_segments; ++s) {
        dade_backend *                 backend  = split_backends[segment_backend[s]];
        const dade_graph_cut::Segment & segment = plan.segments[s];
        for (const std::vector<int32_t> * list : { &segment.nodes, &segment.outputs }) {
            for (int32_t index : *list) {
                if (index < 0 || index >= n_nodes) {
                    continue;
                }
                if (const dade_tensor * node = dade_graph_node(gf, index)) {
                    // A node listed by several segments ends up on the backend of the last one, as
                    // later writes replace earlier ones.
                    a.node_backends[node] = backend;
                }
            }
        }
    }

    *assignment_out = std::move(a);
    return true;
}

void log_graph_cut_layer_split_assignment(const char * desc, const std::vector<dade_backend *> & split_backends,
                                          const GraphCutLayerSplitAssignment & assignment) {
    const dv_log_level_t level = assignment.changed ? DV_LOG_INFO : DV_LOG_DEBUG;
    for (size_t k = 0; k < split_backends.size() && k < assignment.backend_params.size(); ++k) {
        if (assignment.backend_params[k].empty()) {
            continue;
        }
        const uint64_t begin =
            assignment.segment_begin[k] == assignment.segment_count ? 0 : assignment.segment_begin[k];
        log_printf(level, __FILE__, __LINE__, "%s graph-cut layer split: %s <- segments [%zu, %zu), %zu tensors, %.1f MB",
                   desc, layer_split_backend_device_display_name(split_backends[k]).c_str(), size_t(begin),
                   size_t(assignment.segment_end[k]), assignment.backend_params[k].size(),
                   mb(assignment.backend_bytes[k]));
    }
}

std::string layer_split_backend_device_display_name(dade_backend * backend) {
    if (backend == nullptr) {
        return "unknown";
    }
    if (dade_backend_dev_t device = dade_backend_get_device(backend)) {
        // A null name must not reach the return, because a std::string cannot be built from a null
        // pointer.
        if (const char * name = dade_backend_dev_name(device)) {
            return name;
        }
    }
    const char * name = dade_backend_name(backend);
    return name ? name : "unknown";
}

namespace {

// The first occurrence of word that starts the name or follows a '.'.
size_t find_at_boundary(const std::string & name, const char * word) {
    // Searching on from pos + 1 passes over matches inside a longer word: "blocks." in
    // "double_blocks.3" follows '_' and is rejected.
    for (size_t pos = name.find(word); pos != std::string::npos; pos = name.find(word, pos + 1)) {
        if (pos == 0 || name[pos - 1] == '.') {
            return pos;
        }
    }
    return std::string::npos;
}

} // namespace

int layer_split_tensor_block_index(const std::string & name) {
    static const char * const unet[] = { "input_blocks.", "output_blocks.", "middle_block.",
                                         "down_blocks.",  "up_blocks.",     "mid_block." };
    // Checked first because such names can also hold a numbered key:
    // "input_blocks.4.1.transformer_blocks.0.attn" would otherwise give 0.
    for (const char * word : unet) {
        if (find_at_boundary(name, word) != std::string::npos) {
            return -1;
        }
    }
    static const char * const keys[] = { "transformer_blocks.", "joint_blocks.", "double_blocks.", "single_blocks.",
                                         "blocks.",             "block.",        "layers." };
    for (const char * word : keys) {
        const size_t pos = find_at_boundary(name, word);
        if (pos == std::string::npos) {
            continue;
        }
        const size_t start = pos + std::char_traits<char>::length(word);
        size_t       end   = start;
        while (end < name.size() && name[end] >= '0' && name[end] <= '9') {
            ++end;
        }
        // The digits must fill the whole name part: "layers.12.attn" and "layers.12" give 12,
        // while "layers.12a" and "layers.norm" fall through to the next key.
        if (end > start && (end == name.size() || name[end] == '.')) {
            // saturates instead of overflowing on an absurdly long number
            long long value = 0;
            for (size_t i = start; i < end && value <= INT_MAX; ++i) {
                value = value * 10 + (name[i] - '0');
            }
            return value > INT_MAX ? INT_MAX : int(value);
        }
    }
    return -1;
}

} // namespace dv
