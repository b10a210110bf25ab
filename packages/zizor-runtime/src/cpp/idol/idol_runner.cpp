// The IDOL runner base and the checks the named-input adapters share.
#include "idol/idol_runner.h"

#include "idol/idol_dit.h"

#include "core/log.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace Idol {

// Builds and runs a stage's graph, reads weights back, and holds the plan and input checks that
// the stage adapters call. The runner reports failure by an empty tensor, while the checks return
// false and put the reason in the caller's error string. The plan checks test the declared ranges
// and groups first and end with the refusal of frame dimensions, and a range plan writes its
// results only when everything has passed.
void log_refusal(const char * label, const std::string & reason) {
    LOG_ERROR("IDOL %s: %s", label, reason.c_str());
}

StageRunner::StageRunner(dade_backend * backend, std::shared_ptr<DeviceResidencyManager> residency,
                         const char * label_) :
    DADERunner(backend, std::move(residency)),
    label(label_) {}

StageRunner::~StageRunner() {
    // Runs before the base destructor, so the observer and whatever it captured are already
    // released when the base tears down.
    graph_observer = nullptr;
}

dv::Tensor<float> StageRunner::run(int n_threads, size_t graph_size, const Build & build) {
    // Captures by reference, which holds because the graph is built inside the compute call below,
    // while the arguments are still alive.
    auto graph = [&]() -> dade_cgraph * {
        dade_cgraph *     gf  = new_graph_custom(graph_size);
        DADERunnerContext ctx = get_context(gf);
        dade_build_forward_expand(gf, build(&ctx));
        attention_path = Varozi3::attention_path_of(gf);
        graph_nodes    = dade_graph_n_nodes(gf);
        // Walks the finished graph rather than the builders, so matrix products made inside shared
        // blocks also get F32 accumulation. This has to follow the forward expansion, which is
        // what puts the nodes in the graph.
        for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
            dade_tensor * node = dade_graph_node(gf, i);
            if (node->op == DADE_OP_MUL_MAT || node->op == DADE_OP_MUL_MAT_ID) {
                dade_prec_set_acc(node, DADE_PREC_F32);
            }
        }
        // Called last, so the observer sees the graph with its precisions already set.
        if (graph_observer) {
            graph_observer(gf);
        }
        return gf;
    };
    std::optional<dv::Tensor<float>> got = compute(graph, n_threads, false, false);
    if (!got) {
        return {};
    }
    return std::move(*got);
}

dv::Tensor<float> StageRunner::read_weight(dade_tensor * tensor, const std::string & name,
                                           const std::vector<int64_t> & shape, const std::string & holder) {
    std::string       error;
    dv::Tensor<float> out = read_f32_weight(tensor, name, shape, holder, error);
    // The error string, not the returned tensor, decides whether the read failed.
    if (!error.empty()) {
        log_refusal(label, error);
        return {};
    }
    return out;
}

} // namespace Idol

namespace zedudud::idol_stage {

// Returns the flat index of the first NaN or infinity, or -1 when there is none, which is also the
// answer for an empty tensor.
int64_t first_non_finite(const HostTensor & t) {
    for (int64_t i = 0; i < t.numel(); ++i) {
        if (!std::isfinite(t.data()[i])) {
            return i;
        }
    }
    return -1;
}

std::string non_finite(const char * what, int64_t at) {
    return std::string(what) + " holds a value that is not finite (element " + std::to_string(at) + ")";
}

bool takes_named_exactly(const StagedConditionerInputs & in, std::initializer_list<const char *> names,
                         std::string & error) {
    std::string           list;
    std::set<std::string> wanted;
    for (const char * n : names) {
        list += (list.empty() ? "" : ", ") + std::string(n);
        wanted.insert(n);
    }
    // Two passes make the match exact: this one refuses names outside the list, the next one
    // refuses missing names. With only "image" wanted, inputs "image" and "mask" fail here on
    // "mask", and no inputs at all fail below.
    for (const auto & [name, t] : in.named_inputs) {
        if (wanted.count(name) == 0) {
            error = "reads the named inputs " + list + ", not `" + name + "`";
            return false;
        }
    }
    for (const char * n : names) {
        if (in.named_inputs.count(n) == 0) {
            error = "needs the named input `" + std::string(n) + "` (it reads " + list + ")";
            return false;
        }
    }
    return true;
}

bool takes_matrix(const HostTensor & t, const std::string & name, int64_t rows, const std::string & what,
                  std::string & error) {
    const std::vector<int64_t> & s = t.shape();
    // With rows 1024, [1024, 7] passes, while [1024, 0], [7, 1024] and [1024, 7, 1] are refused.
    if (s.size() == 2 && s[0] == rows && s[1] >= 1) {
        return true;
    }
    error = "reads `" + name + "` as [" + std::to_string(rows) + ", n] for one n of at least 1: " + what;
    return false;
}

bool plan_whole_component(const StageShape & shape, const std::string & role, const std::string & what,
                          std::string & error) {
    if (!shape.ranges.empty()) {
        error = "an idol " + role + " stage is " + what + ", which is not carved by block; it declared a '" +
                shape.ranges.front().list + "' range";
        return false;
    }
    if (!shape.owns.empty()) {
        error = "an idol " + role + " stage is " + what + " and owns no group of it; it declared '" +
                shape.owns.front() + "'";
        return false;
    }
    return refuse_frame_dims(shape, role, error);
}

// Refuses any declared dimension, naming just the first one; an empty set passes.
bool refuse_frame_dims(const StageShape & shape, const std::string & role, std::string & error) {
    if (shape.dims.empty()) {
        return true;
    }
    error = "an idol " + role + " stage reads its dimensions from the file, not the frame; dims names '" +
            shape.dims.begin()->first + "', which it does not read";
    return false;
}

// Ties the front to the first unit and the head to the last. For a total of 40, [0, 20) must own
// the front alone, [10, 20) neither, [20, 40) the head alone and [0, 40) both. On refusal range,
// front and head keep the values the caller passed in.
bool plan_range(const StageShape & shape, const RangeRules & rules, BlockRange & range, bool & front, bool & head,
                std::string & error) {
    const std::string role = std::string("an idol ") + rules.role + " stage ";
    if (shape.ranges.size() != 1 || shape.ranges.front().list != rules.list) {
        error = role + "declares exactly one list, '" + rules.list +
                "'; an omitted list is the whole list, and the front and the head are not lists";
        return false;
    }
    const BlockRange & r = shape.ranges.front();
    // Empty ranges go first, so that a begin of 0 below really means that unit 0 is held.
    if (r.begin >= r.end) {
        error = role + "must hold at least one " + rules.what;
        return false;
    }
    // Unknown groups are refused here because the ownership tests below look only for the two
    // known names and would pass over others.
    for (const std::string & g : shape.owns) {
        if (g != rules.front && g != rules.head) {
            error = role + "owns " + rules.front + " (the front) and " + rules.head + " (the head); '" + g +
                    "' is neither";
            return false;
        }
    }
    const std::string unit = rules.unit, held = unit + "s [" + std::to_string(r.begin) + ", " + std::to_string(r.end) + ")";
    auto owned = [&](const char * g) { return std::find(shape.owns.begin(), shape.owns.end(), g) != shape.owns.end(); };
    const bool f = owned(rules.front), h = owned(rules.head);
    if (r.begin == 0 && !f) {
        error = "holds " + unit + " 0 but not the front; the front goes with " + unit + " 0 (declare " + rules.front +
                ")";
        return false;
    }
    if (f && r.begin != 0) {
        error = "owns the front but holds " + held + "; the front runs before " + unit + " 0 and goes with it";
        return false;
    }
    if (h && r.end != r.total) {
        error = std::string("owns ") + rules.head + " but holds " + held + " of " + std::to_string(r.total) +
                "; the head goes with the last " + unit;
        return false;
    }
    if (r.end == r.total && !h) {
        error = "holds the last " + unit + " but not the head; the head goes with it (declare " + rules.head + ")";
        return false;
    }
    if (!refuse_frame_dims(shape, rules.role, error)) {
        return false;
    }
    range = r;
    front = f;
    head  = h;
    return true;
}

// Sums the stored sizes of the held names, skipping names the file lacks. bytes is written only on
// success.
bool held_bytes(const TensorStorageMap & stored, const std::vector<std::string> & held, uint64_t & bytes,
                std::string & error) {
    uint64_t sum = 0;
    for (const std::string & name : held) {
        auto it = stored.find(name);
        if (it == stored.end()) {
            continue;
        }
        const TensorStorage & t = it->second;
        uint64_t count = 1;
        bool     wraps = false;
        for (int k = 0; k < 5; ++k) {
            // The sign is tested before the cast, since -1 would turn into a huge unsigned count.
            // Once wraps is set, the short circuit skips the remaining products.
            wraps = wraps || t.ne[k] < 0 || __builtin_mul_overflow(count, uint64_t(t.ne[k]), &count);
        }
        uint64_t size = 0;
        // Multiplies by the bytes per block before dividing by the elements per block, so no
        // fraction is lost early: 64 elements in blocks of 32 elements and 18 bytes give 64 * 18 /
        // 32 = 36 bytes. The overflow test therefore covers the undivided product as well as the
        // running sum.
        wraps = wraps || __builtin_mul_overflow(count, uint64_t(dade_type_size(t.type)), &size) ||
                __builtin_add_overflow(sum, size / uint64_t(dade_blck_size(t.type)), &sum);
        if (wraps) {
            error = "'" + name + "' holds more bytes than 64 bits count";
            return false;
        }
    }
    bytes = sum;
    return true;
}

} // namespace zedudud::idol_stage
