// The DeepFilterNet2 network graph: an encoder over the ERB and low-spectrum
// features with a one-layer GRU embedding, an ERB decoder (a two-layer GRU,
// then convolutions with skip connections from the encoder and two
// transposed convolutions back to 32 bands) for the gain mask, and a
// deep-filter decoder (a two-layer GRU and a convolution over the encoder's
// spectrum path) for the filter coefficients and their mixing weight. The
// graph is built for one frame count, allocated once and run as often as
// needed.
//
// The graph grows linearly with the frame count (the GRU is unrolled), and
// the tensor library ends the process when a graph outgrows its node
// capacity or its record context; so the line of that growth is measured
// once per model on graphs of two and three frames (a one-frame graph is
// smaller still: its only step reads its inputs in place), and a frame count beyond
// either budget is refused before anything is built.
#include "models/deepfilternet2/deepfilternet2_graph.h"

#include <algorithm>
#include <stdexcept>

#include "dade-ops-basic.h"
#include "framework/core/model_checks.h"
#include "framework/modules/activations.h"
#include "framework/modules/layout.h"
#include "framework/modules/primitives.h"

namespace engine::audio {

using namespace engine::core;
using namespace engine::modules;

namespace {

// The layout step comes before the reshape because several callers pass a transposed tensor, whose
// elements need not lie in memory in the order its dimensions suggest. The new dimensions must
// keep the element count.
TensorValue flatten(ModuleBuildContext & ctx, const TensorValue & x, std::initializer_list<int64_t> dims) {
    return reshape_tensor(ctx, ensure_backend_addressable_layout(ctx, x), TensorShape::from_dims(dims));
}

using ContextPtr = DeepFilterNet2ContextPtr;

ContextPtr new_graph_context() {
    dade_init_params params{};
    params.mem_size = kDeepFilterNet2GraphContextBytes;
    params.mem_buffer = nullptr;
    // The context holds tensor and graph records but no tensor data; the forward graph gets its
    // data buffers from a separate allocator. This keeps the measuring builds cheap, as they have
    // no data buffers at all.
    params.no_alloc = true;
    ContextPtr ctx(dade_init(params));
    if (!ctx) dfn_fail("failed to initialize DeepFilterNet2 forward graph context");
    return ctx;
}

// The pointers refer to records inside the context the network was built in and are valid for as
// long as that context lives.
struct BuiltNetwork {
    dade_tensor * erb = nullptr;
    dade_tensor * spec = nullptr;
    DeepFilterNet2Outputs out;
};

// Measurement and real construction both go through this function, which is what makes the
// measured costs apply to the real graph. Here 32 and 96 must agree with the band and bin counts
// of the feature code.
BuiltNetwork build_for_frames(dade_context * context, const DeepFilterNet2Weights & weights, BackendType type,
                              int64_t T) {
    ModuleBuildContext ctx{context, "deepfilternet2.forward", type};
    BuiltNetwork b;
    const TensorValue erb = make_tensor(ctx, DADE_TYPE_F32, TensorShape::from_dims({1, 1, T, 32}));
    const TensorValue spec = make_tensor(ctx, DADE_TYPE_F32, TensorShape::from_dims({1, 2, T, 96}));
    b.erb = erb.tensor;
    b.spec = spec.tensor;
    b.out = build_deepfilternet2_network(ctx, weights, erb, spec);
    return b;
}

std::string over_budget(int64_t frames) {
    return "DeepFilterNet2 input of " + std::to_string(frames) + " frames exceeds the graph budget";
}

// The result is stored in the model state, so later calls return at once. Costs are fitted as a
// line: the value at two frames plus a slope, taken as the difference between the three-frame and
// two-frame builds. The temporary contexts are released at the end of each pass.
void measure_graph_cost(const DeepFilterNet2ModelState & state) {
    DeepFilterNet2GraphCost & cost = state.graph_cost;
    if (cost.measured) return;
    int64_t nodes[2], leafs[2], bytes[2];
    for (int64_t T = 2; T <= 3; ++T) {
        ContextPtr ctx = new_graph_context();
        const BuiltNetwork b = build_for_frames(ctx.get(), state.weights, state.backend_type, T);
        const GraphCount n = count_graph({b.out.mask.tensor, b.out.coefficients.tensor, b.out.lsnr.tensor,
                                          b.out.alpha.tensor});
        nodes[T - 2] = int64_t(n.nodes);
        leafs[T - 2] = int64_t(n.leafs);
        // The used bytes are read before any graph object exists in this context, so they cover
        // the tensor records alone; the budget check accounts for the graph object separately.
        bytes[T - 2] = int64_t(dade_used_mem(ctx.get()));
    }
    cost.nodes_2 = nodes[0];
    cost.nodes_per_frame = nodes[1] - nodes[0];
    cost.leafs_2 = leafs[0];
    cost.leafs_per_frame = leafs[1] - leafs[0];
    cost.bytes_2 = bytes[0];
    cost.bytes_per_frame = bytes[1] - bytes[0];
    cost.measured = true;
}

}  // namespace

// The recurrent embedding of the encoder feeds three consumers: the lsnr output, the ERB decoder
// and the deep-filter decoder. The early convolution outputs are also kept and handed past the
// embedding to the decoders. Tensors are [1, C, T, F] for convolutions and [1, T, features] for
// the recurrent and linear parts, which is why transposes sit between them.
DeepFilterNet2Outputs build_deepfilternet2_network(ModuleBuildContext & ctx, const DeepFilterNet2Weights & w,
                                                   const TensorValue & erb, const TensorValue & spec) {
    const int64_t T = erb.shape.dims[2];
    const std::array<int, 4> channels_last = {0, 2, 3, 1};

    // Encoder.
    const TensorValue e0 = graph_conv2d_norm_act(ctx, erb, w, "enc.erb_conv0", 64, 3, 3, 1, false);
    const TensorValue e1 = graph_conv2d_norm_act(ctx, e0, w, "enc.erb_conv1", 64, 1, 3, 2, false);
    const TensorValue e2 = graph_conv2d_norm_act(ctx, e1, w, "enc.erb_conv2", 64, 1, 3, 2, false);
    const TensorValue e3 = graph_conv2d_norm_act(ctx, e2, w, "enc.erb_conv3", 64, 1, 3, 1, false);
    const TensorValue c0 = graph_conv2d_norm_act(ctx, spec, w, "enc.df_conv0", 64, 3, 3, 1, false);
    const TensorValue c1 = graph_conv2d_norm_act(ctx, c0, w, "enc.df_conv1", 64, 1, 3, 2, false);
    const TensorValue c1t = graph_transpose(ctx, c1, channels_last);
    const TensorValue cemb = graph_grouped_linear(
        ctx, flatten(ctx, c1t, {1, T, c1t.shape.dims[2] * c1t.shape.dims[3]}), w, "enc.df_fc_emb.0.weight", true);
    const TensorValue e3t = graph_transpose(ctx, e3, channels_last);
    const TensorValue f3 = flatten(ctx, e3t, {1, T, e3t.shape.dims[2] * e3t.shape.dims[3]});
    // Concatenation is along the feature axis, so each frame's ERB and low-spectrum embeddings
    // become one longer vector and T is unchanged.
    const TensorValue x = ConcatModule(ConcatConfig{2, false}).build(ctx, f3, cemb);
    const TensorValue emb = graph_squeezed_gru(ctx, x, w, "enc.emb_gru", 1, false, "");
    const TensorValue lsnr = graph_linear_sigmoid(ctx, emb, w, "enc.lsnr_fc", 50.0f, -15.0f);

    // ERB decoder.
    const TensorValue d =
        graph_squeezed_gru(ctx, emb, w, "erb_dec.emb_gru", 2, true, "erb_dec.emb_gru.linear_out.0.weight");
    const int64_t W = e3.shape.dims[3];
    // The embedding is about to be folded back into W frequency positions; a width that does not
    // divide evenly would lose values in the division below.
    if (d.shape.last_dim() % W != 0) dfn_fail("DeepFilterNet2 graph embedding reshape mismatch");
    // The fold gives [1, T, W, C], and the permutation {0, 3, 1, 2} undoes the channels-last
    // order, so the result can be added to the convolution path of e3.
    const TensorValue d4 = graph_transpose(ctx, flatten(ctx, d, {1, T, W, d.shape.last_dim() / W}), {0, 3, 1, 2});
    AddModule sum;
    TensorValue u = sum.build(ctx, graph_conv2d_norm_act(ctx, e3, w, "erb_dec.conv3p", 64, 1, 1, 1, false), d4);
    u = graph_conv2d_norm_act(ctx, u, w, "erb_dec.convt3", 64, 1, 3, 1, false);
    // The skips are taken in reverse order of the encoder, so each sum meets a tensor of equal
    // width. e2 and e3 share the narrowest width; each transposed convolution then widens the
    // bands to match e1 and finally e0.
    u = sum.build(ctx, graph_conv2d_norm_act(ctx, e2, w, "erb_dec.conv2p", 64, 1, 1, 1, false), u);
    u = graph_conv_transpose2d_norm_act(ctx, u, w, "erb_dec.convt2");
    u = sum.build(ctx, graph_conv2d_norm_act(ctx, e1, w, "erb_dec.conv1p", 64, 1, 1, 1, false), u);
    u = graph_conv_transpose2d_norm_act(ctx, u, w, "erb_dec.convt1");
    u = sum.build(ctx, graph_conv2d_norm_act(ctx, e0, w, "erb_dec.conv0p", 64, 1, 1, 1, false), u);
    // A single output channel makes the mask values plain rows of bands, one per frame, which is
    // how the waveform code indexes them.
    const TensorValue mask = graph_conv2d_norm_act(ctx, u, w, "erb_dec.conv0_out", 1, 1, 3, 1, true);

    // Deep-filter decoder.
    const TensorValue g = graph_squeezed_gru(ctx, emb, w, "df_dec.df_gru", 2, true, "");
    const TensorValue alpha = graph_linear_sigmoid(ctx, g, w, "df_dec.df_fc_a", 1.0f, 0.0f);
    const TensorValue o = TanhModule().build(ctx, graph_grouped_linear(ctx, g, w, "df_dec.df_out.0.weight", false));
    const TensorValue pc = graph_conv2d_norm_act(ctx, c0, w, "df_dec.df_convp", 10, 5, 1, 1, false);
    const TensorValue pt = graph_transpose(ctx, pc, channels_last);
    const TensorValue p = flatten(ctx, pt, {1, T, pt.shape.dims[2] * pt.shape.dims[3]});
    // The convolution path has 10 channels per bin, and the transpose places them next to each
    // other before flattening, so both summands list the 10 values of bin 0, then those of bin 1.
    // The complex filter loop relies on this order for its real and imaginary pairs.
    const TensorValue coefficients = flatten(ctx, sum.build(ctx, o, p), {1, T, 96, 10});
    return {mask, coefficients, lsnr, alpha};
}

int64_t deepfilternet2_graph_nodes(const DeepFilterNet2ModelState & state, int64_t frames) {
    measure_graph_cost(state);
    // Frame counts below 2 are raised to 2, so a single frame reports the two-frame figure as an
    // upper bound. If two frames took 100 nodes and the slope were 30, ten frames would give 100 +
    // 30 · 8 = 340.
    return state.graph_cost.nodes_2 + state.graph_cost.nodes_per_frame * (std::max<int64_t>(frames, 2) - 2);
}

void check_deepfilternet2_graph_budget(const DeepFilterNet2ModelState & state, int64_t frames) {
    // Rejecting counts below 1 first means an empty input costs no measuring builds.
    if (frames < 1) dfn_fail("DeepFilterNet2 input of " + std::to_string(frames) + " frames is empty");
    measure_graph_cost(state);
    const DeepFilterNet2GraphCost & c = state.graph_cost;
    // Each line is compared in a form that cannot overflow for any frames.
    const auto exceeds = [&](int64_t second, int64_t per_frame, int64_t limit) {
        // Passing this test also guarantees that limit - second is not negative in the next line.
        if (second > limit) return true;
        // This is second + per_frame · (frames - 2) > limit, solved for frames so that no product
        // is formed. With second 100, slope 30 and limit 1000 the quotient is 30: 32 frames reach
        // exactly 1000 and pass, 33 are refused. The slope test avoids a division by zero.
        return per_frame > 0 && frames - 2 > (limit - second) / per_frame;
    };
    // The graph object is created in the same context as the tensor records, so its overhead is
    // taken off before the records are compared. The node capacity used here must be the one the
    // constructor passes when it creates the graph.
    const int64_t record_room =
        int64_t(kDeepFilterNet2GraphContextBytes) - int64_t(dade_graph_overhead_custom(kDeepFilterNet2GraphNodes, false));
    if (exceeds(c.nodes_2, c.nodes_per_frame, int64_t(kDeepFilterNet2GraphNodes)) ||
        exceeds(c.leafs_2, c.leafs_per_frame, int64_t(kDeepFilterNet2GraphNodes)) ||
        exceeds(c.bytes_2, c.bytes_per_frame, record_room)) {
        dfn_fail(over_budget(frames));
    }
}

Tensor4 tensor4_from_values(std::vector<float> values, const std::vector<int64_t> & dims, const std::string & name) {
    if (dims.size() != 4 || dims[0] != 1) dfn_fail("DeepFilterNet2 " + name + " shape must be [1,C,T,F]");
    Tensor4 t;
    t.n = 1;
    t.c = dims[1];
    t.t = dims[2];
    t.f = dims[3];
    // The sign tests come first because a negative dimension cast to an unsigned type would turn
    // into a huge factor. A zero dimension is accepted together with an empty value list.
    if (t.c < 0 || t.t < 0 || t.f < 0 || uint64_t(values.size()) != uint64_t(t.c) * uint64_t(t.t) * uint64_t(t.f)) {
        dfn_fail("DeepFilterNet2 " + name + " value count mismatch");
    }
    t.values = std::move(values);
    return t;
}

// Construction runs in a fixed order: record the network, mark the outputs, collect the graph,
// reserve and assign memory, then make the plan. Afterwards the graph serves this one frame count,
// and a run just replaces the input data.
DeepFilterNet2ForwardGraph::DeepFilterNet2ForwardGraph(const DeepFilterNet2Weights & weights, dade_backend_t backend,
                                                       BackendType backend_type, int64_t frames)
    : backend_(backend), backend_type_(backend_type), frames_(frames) {
    context_ = new_graph_context();
    const BuiltNetwork b = build_for_frames(context_.get(), weights, backend_type, frames);
    erb_input_ = b.erb;
    spec_input_ = b.spec;
    mask_output_ = b.out.mask.tensor;
    coefficients_output_ = b.out.coefficients.tensor;
    lsnr_output_ = b.out.lsnr.tensor;
    alpha_output_ = b.out.alpha.tensor;
    mask_shape_ = b.out.mask.shape;
    coefficients_shape_ = b.out.coefficients.shape;
    lsnr_shape_ = b.out.lsnr.shape;
    alpha_shape_ = b.out.alpha.shape;
    // The owner checked the frame count against the measured line before
    // this build (the line is exact: the graph's topology is fixed and only
    // the unrolled steps grow with T).
    dade_tensor * outputs[4] = {mask_output_, coefficients_output_, lsnr_output_, alpha_output_};
    // Outputs are marked before allocation so that their memory is not reused for later nodes. The
    // mask is finished before the deep-filter decoder runs and would otherwise be open to
    // overwriting before it is read back.
    for (dade_tensor * t : outputs) dade_set_output(t);
    graph_ = dade_new_graph_custom(context_.get(), kDeepFilterNet2GraphNodes, false);
    // The four outputs share the encoder; expanding them into one graph adds a shared node once,
    // so the encoder is computed once per run.
    for (dade_tensor * t : outputs) dade_build_forward_expand(graph_, t);
    allocator_ = dade_gallocr_new(dade_backend_get_default_buffer_type(backend_));
    if (allocator_ == nullptr || !dade_gallocr_reserve(allocator_, graph_) || !dade_gallocr_alloc_graph(allocator_, graph_)) {
        // The allocator is a raw pointer, and C++ does not run the destructor of an object whose
        // constructor throws, so it is released here before the failure is reported.
        if (allocator_ != nullptr) dade_gallocr_free(allocator_);
        allocator_ = nullptr;
        dfn_fail("failed to allocate DeepFilterNet2 forward graph");
    }
    plan_ = create_backend_graph_plan_if_host(backend_, graph_);
}

// Resources that refer to the graph go first, then the allocator, and the context last, because
// the graph and tensor records live inside it. The plan can be null and is then skipped.
DeepFilterNet2ForwardGraph::~DeepFilterNet2ForwardGraph() {
    release_backend_graph_resources(backend_, graph_, false);
    if (plan_ != nullptr) free_backend_graph_plan(backend_, plan_);
    if (allocator_ != nullptr) dade_gallocr_free(allocator_);
    context_.reset();
}

// Inputs and outputs live in the object's own tensors although the method is const, so runs on one
// object must not overlap.
DeepFilterNet2GraphOutput DeepFilterNet2ForwardGraph::run(const Tensor4 & erb, const Tensor4 & spec) const {
    // Features made for another frame count are caught here by their byte size. For 102 frames the
    // ERB input takes 102 · 32 · 4 = 13,056 bytes and the spectrum 102 · 192 · 4 = 78,336.
    if (erb.values.size() * sizeof(float) != dade_nbytes(erb_input_) ||
        spec.values.size() * sizeof(float) != dade_nbytes(spec_input_)) {
        dfn_fail("DeepFilterNet2 feature input shape mismatch");
    }
    dade_backend_tensor_set(erb_input_, erb.values.data(), 0, erb.values.size() * sizeof(float));
    dade_backend_tensor_set(spec_input_, spec.values.data(), 0, spec.values.size() * sizeof(float));
    const dade_status status = compute_backend_graph(backend_, graph_, plan_, "DeepFilterNet2 forward");
    // A backend may finish work asynchronously, so the wait comes before the outputs are read. It
    // also happens when the status reports a failure, before the error leaves this method.
    dade_backend_synchronize(backend_);
    if (status != DADE_STATUS_SUCCESS) dfn_fail("DeepFilterNet2 forward graph compute failed");
    return {read_tensor(mask_output_, mask_shape_), read_tensor(coefficients_output_, coefficients_shape_),
            read_tensor(lsnr_output_, lsnr_shape_), read_tensor(alpha_output_, alpha_shape_)};
}

DeepFilterNet2Tensor DeepFilterNet2ForwardGraph::read_tensor(dade_tensor * tensor, const TensorShape & shape) const {
    DeepFilterNet2Tensor out;
    // Just the first rank entries of the dimension array are meaningful, so the rest are cut off;
    // callers compare this vector with literal shapes such as {1, T, 1}.
    out.shape.assign(shape.dims.begin(), shape.dims.begin() + std::ptrdiff_t(shape.rank));
    out.values.resize(size_t(shape.num_elements()));
    dade_backend_tensor_get(tensor, out.values.data(), 0, out.values.size() * sizeof(float));
    return out;
}

}  // namespace engine::audio
