// The IDOL stage runner: the input checks in the order a caller meets them,
// the host-side front inputs, and one graph per step.
#include "idol/idol_dit.h"

#include "core/log.h"

#include <cmath>

namespace Idol {
namespace {

using ll = long long;

// Both graphs of this runner, the joint step and the condition refiner, get this fixed capacity.
// It does not grow with the number of blocks or attention chunks.
constexpr size_t kGraphNodes = 16384;

// The argument must be a std::string expression, because c_str() is called on it; that is why bare
// literals are wrapped at the call sites.
#define IDOL_LOG(...) LOG_ERROR("IDOL denoiser stage: %s", (__VA_ARGS__).c_str())

std::array<float, 128> time_freqs() {
    std::array<float, 128> f{};
    for (int i = 0; i < 128; ++i) {
        // This is 10000 to the power -i / 128, worked in double and rounded once: i = 0 gives 1
        // and i = 64 gives 0.01.
        f[size_t(i)] = float(std::exp(-std::log(10000.0) * double(i) / 128.0));
    }
    return f;
}

// The number of axes counts too: [W, n, 1] is not equal to [W, n], though it holds as many floats.
bool extents_are(const dv::Tensor<float> & t, std::vector<int64_t> want) {
    return t.shape() == want;
}

// The float count of a device tensor that takes a hop.
bool holds_hop(const dade_tensor * t, int64_t elements) {
    // Only type, contiguity and count are tested, not the shape, so build_step reshapes a device
    // hop before it takes views of it.
    return t != nullptr && t->type == DADE_TYPE_F32 && dade_is_contiguous(t) && dade_nelements(t) == elements;
}

} // namespace

const std::array<float, 128> kTimeFreqBits = time_freqs();

// An empty error is the sign of success, so it is cleared first. The null and buffer tests must
// come before the read, which needs loaded data. Only the element count is compared with the
// tensor, and the result takes the shape that was asked for.
dv::Tensor<float> read_f32_weight(dade_tensor * tensor, const std::string & name, const std::vector<int64_t> & shape,
                                  const std::string & role, std::string & error) {
    error.clear();
    if (tensor == nullptr) {
        error = "this stage does not hold " + name + ", " + role;
        return {};
    }
    if (tensor->buffer == nullptr) {
        error = name + " has no weights loaded yet";
        return {};
    }
    int64_t count = 1;
    for (int64_t e : shape) {
        count *= e;
    }
    if (tensor->type != DADE_TYPE_F32 || dade_nelements(tensor) != count) {
        error = name + " is not " + std::to_string(count) + " float32 values";
        return {};
    }
    dv::Tensor<float> out(shape);
    dade_backend_tensor_get(tensor, out.data(), 0, size_t(count) * sizeof(float));
    return out;
}

// Each row holds six runs of nf values: sine then cosine for the first axis, then the second, then
// the third. The width must be at least 6 * nf; what is left over stays zero, so a width of 1024
// with 170 frequencies fills 1020 places and leaves 4 at zero.
std::vector<float> position_table(const float * positions, int64_t count, const std::vector<float> & frequencies,
                                  int64_t width) {
    const int64_t      nf = int64_t(frequencies.size());
    std::vector<float> out(size_t(count * width), 0.0f);
    for (int64_t t = 0; t < count; ++t) {
        float * row = out.data() + t * width;
        for (int axis = 0; axis < 3; ++axis) {
            const float c = positions[3 * t + axis];
            for (int64_t j = 0; j < nf; ++j) {
                const float a                  = (frequencies[size_t(j)] * c) * 6.2831855f;
                row[(2 * axis) * nf + j]       = std::sin(a);
                row[(2 * axis + 1) * nf + j]   = std::cos(a);
            }
        }
    }
    return out;
}

Runner::Runner(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix_,
               std::shared_ptr<DeviceResidencyManager> residency, const Params & params, const StageSpec & spec) :
    DADERunner(backend, std::move(residency)),
    model(params, spec),
    prefix(prefix_),
    params_(params),
    spec_(spec) {
    model.init(params_ctx, stored, prefix);
}

std::string Runner::hop_shape(int64_t n) const {
    return "[" + std::to_string(params_.model_channels) + ", " + std::to_string(hop_rows(n)) + "] for " +
           std::to_string(n) + " condition tokens";
}

// Returns the first reason to refuse, or an empty string. The overflow test precedes the shape
// tests because they, and later the view offsets, rely on rows * W staying in range. A stage
// without the front does not look at x or context, and build_step does not read them there either.
std::string Runner::input_refusal(int64_t n, const dv::Tensor<float> & x, const dv::Tensor<float> & context,
                                  const dv::Tensor<float> & hop, dade_tensor * device_hop) const {
    const int64_t W = params_.model_channels, Lq = params_.q_token_length;
    if (spec_.is_refiner) {
        return "this stage holds the condition refiner, not joint blocks";
    }
    if (n <= 0) {
        return "a stage needs at least one condition token";
    }
    // the hop's rows and floats stay inside 64 bits before any view is made
    int64_t rows = 0, floats = 0;
    // A hop has n + Lq + 1 token rows, 6 modulation rows and 1 time embedding row, hence Lq + 8,
    // and W * 4 is the size of one row in bytes.
    if (__builtin_add_overflow(n, Lq + 8, &rows) || __builtin_mul_overflow(rows, W * 4, &floats)) {
        return std::to_string(n) + " condition tokens make a hop of more bytes than 64 bits count";
    }
    if (!spec_.has_front) {
        if (device_hop != nullptr) {
            if (hop.numel() != 0) {
                return "a stage takes its hop from the host or from the device, not both";
            }
            if (!holds_hop(device_hop, rows * W)) {
                return "the hop on the device does not hold " + hop_shape(n);
            }
            return {};
        }
        if (!extents_are(hop, { W, rows })) {
            return "the hop must be " + hop_shape(n);
        }
        return {};
    }
    if (device_hop != nullptr || hop.numel() != 0) {
        return "the first stage embeds its own input and takes no hop";
    }
    if (!extents_are(x, { params_.in_channels, Lq + 1 })) {
        return "x must be [" + std::to_string(params_.in_channels) + ", " + std::to_string(Lq + 1) +
               "]: the latent rows and the camera row";
    }
    if (!extents_are(context, { W, n })) {
        return "the context must be [" + std::to_string(W) + ", " + std::to_string(n) + "]";
    }
    return {};
}

dv::Tensor<float> Runner::read_position_table() {
    const int64_t     W = params_.model_channels, Lq = params_.q_token_length;
    std::string       error;
    const auto        it  = model.params.find("pos_pe");
    // A missing entry is passed on as null, so that read_f32_weight words the refusal for this
    // case as well.
    dv::Tensor<float> pos = read_f32_weight(it == model.params.end() ? nullptr : it->second, "pos_pe", { 3, Lq },
                                            "the stage with block 0 does", error);
    if (!error.empty()) {
        IDOL_LOG(error);
        return {};
    }
    const int64_t      nf = W / 6;
    std::vector<float> f(static_cast<size_t>(nf));
    for (int64_t i = 0; i < nf; ++i) {
        // The first 16 frequencies are the powers of two from 1 to 32768. The others start again
        // at 1 and climb evenly in the exponent towards 65536: with nf = 170, i = 93 gives 2 to
        // the power 16 * 77 / 154, which is 256. When nf is 16 or less the second branch is never
        // reached, so its divisor cannot be zero.
        f[size_t(i)] = i < 16 ? float(int64_t(1) << i)
                              : float(std::pow(2.0, double(16.0f * float(i - 16) / float(nf - 16))));
    }
    return dv::Tensor<float>({ W, Lq }, position_table(pos.data(), Lq, f, W));
}

// This must run after the input checks and before the graph is built, because build_step takes
// frequencies and positions as inputs. Here the cosines come first and the sines second, the
// reverse of position_table.
bool Runner::prepare_step(int64_t n, float t) {
    if (spec_.has_front) {
        frequencies = dv::Tensor<float>(std::vector<int64_t>{ 256 });
        for (size_t i = 0; i < 128; ++i) {
            const float a          = t * kTimeFreqBits[i];
            frequencies[int64_t(i)]       = std::cos(a);
            frequencies[int64_t(i) + 128] = std::sin(a);
        }
        // The table does not depend on the step, so it is made on the first one and kept. It reads
        // pos_pe from the loaded weights, so the weights must be in place by then.
        if (positions.numel() == 0) {
            positions = read_position_table();
            if (positions.numel() == 0) {
                return false;
            }
        }
    }
    // The graph's extents follow n, so the runner's state is ended when n differs from the step
    // before; steps that repeat the same n skip this.
    if (n != last_n) {
        runner_end();
        ++runner_ends;
        last_n = n;
    }
    return true;
}

// Call this after dade_build_forward_expand: both the attention path and the loop read the graph's
// nodes, which are only there once it has been expanded. Each matrix product is set to accumulate
// in float32.
void Runner::finish_graph(dade_cgraph * gf) {
    attention_path = Varozi3::attention_path_of(gf);
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        dade_tensor * node = dade_graph_node(gf, i);
        if (node->op == DADE_OP_MUL_MAT || node->op == DADE_OP_MUL_MAT_ID) {
            dade_prec_set_acc(node, DADE_PREC_F32);
        }
    }
}

dade_cgraph * Runner::build_step(int64_t n, const dv::Tensor<float> & x, const dv::Tensor<float> & context,
                                 const dv::Tensor<float> & hop, dade_tensor * device_hop, dade_tensor * destination) {
    const int64_t     W = params_.model_channels, rows = hop_rows(n);
    dade_cgraph *     gf  = new_graph_custom(kGraphNodes);
    DADERunnerContext ctx = get_context(gf);
    dade_context *    c   = compute_ctx;
    dade_tensor *     tokens = nullptr, *t_mod = nullptr, *t_emb = nullptr;
    if (spec_.has_front) {
        const FrontOut f = model.front(&ctx, make_optional_input(x), make_optional_input(frequencies),
                                       make_optional_input(positions), make_optional_input(context), budget);
        tokens = f.tokens;
        t_mod  = f.t_mod;
        t_emb  = f.t_emb;
    } else {
        dade_tensor * h = device_hop != nullptr ? dade_reshape_2d(c, device_hop, W, rows) : make_optional_input(hop);
        // The hop is cut up in the order it was joined: with n = 100 and Lq = 512 it has 620 rows,
        // of which 0 to 612 are tokens, 613 to 618 the modulation and 619 the time embedding. The
        // concat below must keep the same order, or the next stage reads the wrong rows.
        tokens          = dade_view_2d(c, h, W, rows - 7, h->nb[1], 0);
        t_mod           = dade_view_1d(c, h, 6 * W, size_t(rows - 7) * h->nb[1]);
        t_emb           = dade_view_1d(c, h, W, size_t(rows - 1) * h->nb[1]);
    }
    tokens            = model.joint(&ctx, tokens, t_mod, budget);
    dade_tensor * out = nullptr;
    if (spec_.has_head) {
        out = model.head(&ctx, tokens, t_emb);
    } else {
        dade_tensor * mod = dade_reshape_2d(c, dade_cont(c, t_mod), W, 6);
        out = dade_concat(c, dade_concat(c, dade_cont(c, tokens), mod, 1),
                          dade_reshape_2d(c, dade_cont(c, t_emb), W, 1), 1);
    }
    // The copy becomes the graph's output, so running the graph is what writes the hop into
    // destination.
    if (destination != nullptr) {
        out = dade_cpy(c, out, destination);
    }
    dade_build_forward_expand(gf, out);
    finish_graph(gf);
    return gf;
}

dv::Tensor<float> Runner::compute_dit(int n_threads, int64_t n, float t, const dv::Tensor<float> & x,
                                      const dv::Tensor<float> & context, const dv::Tensor<float> & hop,
                                      dade_tensor * device_hop) {
    const std::string why = input_refusal(n, x, context, hop, device_hop);
    if (!why.empty()) {
        IDOL_LOG(why);
        return {};
    }
    if (!prepare_step(n, t)) {
        return {};
    }
    auto build = [&]() { return build_step(n, x, context, hop, device_hop, nullptr); };
    std::optional<dv::Tensor<float>> got = DADERunner::compute(build, n_threads, false, false);
    // A stage with the head answers in_channels values for each of the Lq + 1 rows of x; any other
    // stage answers a full hop. A run without a result counts as 0 floats and is refused by the
    // same comparison.
    const int64_t expected = spec_.has_head ? (params_.q_token_length + 1) * params_.in_channels
                                            : hop_rows(n) * params_.model_channels;
    const int64_t count = got ? got->numel() : 0;
    if (count != expected) {
        IDOL_LOG("the graph answered " + std::to_string(count) + " floats, not " + std::to_string(expected));
        return {};
    }
    return std::move(*got);
}

// All the refusals come before prepare_step, so a rejected call leaves the frequencies and the
// last token count as they were. The result itself is not looked at, only whether there is one,
// since the hop is already in destination.
bool Runner::compute_dit_into(int n_threads, int64_t n, float t, const dv::Tensor<float> & x,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & hop,
                              dade_tensor * device_hop, dade_tensor * destination) {
    const std::string why = input_refusal(n, x, context, hop, device_hop);
    if (!why.empty()) {
        IDOL_LOG(why);
        return false;
    }
    if (spec_.has_head) {
        IDOL_LOG(std::string("the stage holding the last block answers the velocity, not a hop to hand on"));
        return false;
    }
    if (!holds_hop(destination, hop_rows(n) * params_.model_channels)) {
        IDOL_LOG("the tensor to leave the hop in does not hold " + hop_shape(n));
        return false;
    }
    if (!prepare_step(n, t)) {
        return false;
    }
    auto build = [&]() { return build_step(n, x, context, hop, device_hop, destination); };
    return DADERunner::compute(build, n_threads, false, true).has_value();
}

dv::Tensor<float> Runner::compute_condition(int n_threads, const dv::Tensor<float> & features,
                                            const dv::Tensor<float> & features2) {
    if (!spec_.is_refiner) {
        IDOL_LOG(std::string("this stage holds joint blocks, not the condition refiner"));
        return {};
    }
    const std::vector<int64_t> & a = features.shape();
    const std::vector<int64_t> & b = features2.shape();
    // The axis counts are tested first, so the indexing after them stays within the shapes. Both
    // feature sets must have the same token count, at least 1.
    if (a.size() != 2 || b.size() != 2 || a[0] != params_.cond_channels || b[0] != params_.cond2_channels ||
        a[1] < 1 || a[1] != b[1]) {
        IDOL_LOG("the condition features must be [" + std::to_string(params_.cond_channels) + ", n] and [" +
                 std::to_string(params_.cond2_channels) + ", n] for one n");
        return {};
    }
    // The refiner uses neither the time frequencies nor the position table, so prepare_step is not
    // called and the remembered token count stays untouched.
    auto build = [&]() {
        dade_cgraph *     gf  = new_graph_custom(kGraphNodes);
        DADERunnerContext ctx = get_context(gf);
        dade_tensor * out = model.condition(&ctx, make_optional_input(features), make_optional_input(features2), budget);
        dade_build_forward_expand(gf, out);
        finish_graph(gf);
        return gf;
    };
    std::optional<dv::Tensor<float>> got = DADERunner::compute(build, n_threads, false, false);
    if (!got || got->numel() == 0) {
        return {};
    }
    return std::move(*got);
}

} // namespace Idol
