// RNNoise's weights and network graphs. Loading reads the two convolutions
// as host values and lays each out as one linear layer over three stacked
// frames; the GRUs and the two heads go to the weight store as stored.
// Every tensor has a fixed shape, and a file that disagrees fails to load
// with the tensor's name. One network step is: the first convolution over
// the two remembered feature frames and the current one, the second over
// the two remembered first-convolution outputs and the current one, three
// GRUs in a row, and the gain and activity heads over all four outputs. The
// frame graph builds one step; the sequence graph unrolls `capacity` steps,
// carrying the memories and states inside the graph.
#include <algorithm>
#include <stdexcept>

#include "dade-alloc.h"
#include "dade-ops-basic.h"
#include "framework/assets/tensor_source.h"
#include "framework/core/graph_threads.h"
#include "framework/core/tensor_io.h"
#include "framework/modules/layout.h"
#include "models/rnnoise/rnnoise_model.h"

namespace engine::audio {

using namespace engine::core;
using namespace engine::modules;

namespace {

constexpr size_t kStoreBytes = 16777216;
// Caps how many frames infer_features asks the cached sequence graph to unroll, so longer inputs
// are cut into chunks. RnnoiseModel::process_mono_48k applies the same cap as a literal 64, and
// both share one cached graph, so change the two together.
constexpr int64_t kMaxSequence = 64;

// Host-side copy of one convolution, needed only until make_rnnoise_conv_graph has reordered its
// weights. The kernel size is 3 throughout: the loader, the reorder loop and the two-frame
// memories all rely on it.
struct Conv1dWeights {
    std::vector<float> weight;  // [out][in][kernel], as stored
    std::vector<float> bias;
    int64_t out_channels = 0, in_channels = 0, kernel_size = 3;
};

Conv1dWeights load_conv1d(const assets::TensorSource & source, const std::string & prefix, int64_t out, int64_t in) {
    Conv1dWeights c;
    c.out_channels = out;
    c.in_channels = in;
    c.weight = source.require_f32(prefix + ".weight", {out, in, 3});
    c.bias = source.require_f32(prefix + ".bias", {out});
    return c;
}

// Turns a width-3 convolution into one matrix row per output channel over three stacked frames.
// Storage runs channel then kernel, while the stacked input runs frame then channel, so the two
// inner axes are swapped.
ConvGraphWeights make_rnnoise_conv_graph(BackendWeightStore & store, const Conv1dWeights & c) {
    const int64_t O = c.out_channels, I = c.in_channels;
    std::vector<float> w(size_t(O * 3 * I));
    for (int64_t o = 0; o < O; ++o) {
        for (int64_t k = 0; k < 3; ++k) {
            // With I = 65, o = 0, k = 1, i = 2, the stored value at (0 * 65 + 2) * 3 + 1 = 7 moves
            // to (0 * 3 + 1) * 65 + 2 = 67. Kernel position 0 thus meets the oldest frame, which
            // matches joined() putting the memory before the current frame.
            for (int64_t i = 0; i < I; ++i) w[size_t((o * 3 + k) * I + i)] = c.weight[size_t((o * I + i) * 3 + k)];
        }
    }
    ConvGraphWeights g;
    g.in_channels = I;
    g.out_channels = O;
    g.linear.weight = store.make_f32(TensorShape::from_dims({O, 3 * I}), std::move(w));
    g.linear.bias = store.make_f32(TensorShape::from_dims({O}), c.bias);
    return g;
}

// Each matrix holds three blocks of 384 rows, 3 * 384 = 1152, which gru() slices apart again as
// its gates. The input width of 384 fits all three layers because the second convolution and every
// GRU put out 384 values.
GruGraphWeights load_gru_graph(BackendWeightStore & store, const assets::TensorSourcePtr & source, const std::string & p) {
    GruGraphWeights g;
    g.input.weight = store.load_f32_tensor(source, p + ".weight_ih_l0", {1152, 384});
    g.input.bias = store.load_f32_tensor(source, p + ".bias_ih_l0", {1152});
    g.hidden.weight = store.load_f32_tensor(source, p + ".weight_hh_l0", {1152, 384});
    g.hidden.bias = store.load_f32_tensor(source, p + ".bias_hh_l0", {1152});
    return g;
}

// The input width 1536 is 4 * 384: the second convolution and the three GRU outputs, concatenated
// in network_step in that order. Reordering that concatenation would pair the columns with the
// wrong outputs.
LinearWeights load_dense_graph(BackendWeightStore & store, const assets::TensorSourcePtr & source, const std::string & p,
                               int64_t out) {
    return {store.load_f32_tensor(source, p + ".weight", {out, 1536}), store.load_f32_tensor(source, p + ".bias", {out})};
}

// Takes the layer sizes from the weight's own shape, stored as {outputs, inputs}, so dims[1] is
// the input width and dims[0] the output width. The same helper therefore serves convolutions, GRU
// gates and heads.
TensorValue apply_linear(ModuleBuildContext & ctx, const TensorValue & x, const LinearWeights & w) {
    return LinearModule(LinearConfig{w.weight.shape.dims[1], w.weight.shape.dims[0], true}).build(ctx, x, w);
}

TensorValue joined(ModuleBuildContext & ctx, const TensorValue & a, const TensorValue & b) {
    return ConcatModule(ConcatConfig{0, false}).build(ctx, a, b);
}

TensorValue piece(ModuleBuildContext & ctx, const TensorValue & x, int64_t start, int64_t length) {
    return SliceModule(SliceConfig{0, start, length}).build(ctx, x);
}

// Applies an elementwise operation given as a function pointer, so tanh and sigmoid share one
// path. The input is first brought into a layout the backend can address, and the result keeps the
// shape of x.
TensorValue activation(ModuleBuildContext & ctx, const TensorValue & x,
                       dade_tensor * (*op)(dade_context *, dade_tensor *)) {
    return wrap_tensor(op(ctx.dade, ensure_backend_addressable_layout(ctx, x).tensor), x.shape, DADE_TYPE_F32);
}

// Results of one step. c1 feeds the next step's second-convolution memory and h1 to h3 become the
// next GRU states; c2 is used only within the step, though the frame graph also hands it back.
struct Step {
    TensorValue c1, c2, h1, h2, h3, gains, vad;
};

// Only adds nodes to the graph; nothing is computed here. m1 and m2 hold two frames each, older
// first, and h1 to h3 are the states before this step. Both graphs build their steps through this
// function, which keeps streaming and sequence results in agreement.
Step network_step(ModuleBuildContext & ctx, const RnnoiseWeights & w, const TensorValue & x, const TensorValue & m1,
                  const TensorValue & m2, const TensorValue & h1, const TensorValue & h2, const TensorValue & h3,
                  const TensorValue & ones) {
    Step s;
    s.c1 = activation(ctx, apply_linear(ctx, joined(ctx, m1, x), w.conv1.linear), dade_tanh);
    s.c2 = activation(ctx, apply_linear(ctx, joined(ctx, m2, s.c1), w.conv2.linear), dade_tanh);
    s.h1 = RnnoiseFrameGraph::gru(ctx, s.c2, h1, ones, w.gru1);
    // Each GRU takes the new output of the layer below, s.h1 rather than h1, along with its own
    // previous state. Swapping the two would delay the upper layers by a frame.
    s.h2 = RnnoiseFrameGraph::gru(ctx, s.h1, h2, ones, w.gru2);
    s.h3 = RnnoiseFrameGraph::gru(ctx, s.h2, h3, ones, w.gru3);
    const TensorValue cat = joined(ctx, joined(ctx, joined(ctx, s.c2, s.h1), s.h2), s.h3);
    s.gains = activation(ctx, apply_linear(ctx, cat, w.dense_out), dade_sigmoid);
    s.vad = activation(ctx, apply_linear(ctx, cat, w.vad_dense), dade_sigmoid);
    return s;
}

// With no_alloc set, the given bytes hold only tensor and graph descriptions. Tensor data gets its
// storage later from the backend, so nothing may be written to a tensor before that allocation.
std::unique_ptr<dade_context, RnnoiseGraphDeleter> graph_context(size_t bytes, const char * message) {
    dade_init_params p{};
    p.mem_size = bytes;
    p.mem_buffer = nullptr;
    p.no_alloc = true;
    std::unique_ptr<dade_context, RnnoiseGraphDeleter> ctx(dade_init(p));
    if (!ctx) throw std::runtime_error(message);
    return ctx;
}

// Runs a graph under the lock of the shared weights, since several sessions and the sequence graph
// can use one backend. Only the computation is locked: inputs are written before and outputs read
// after, so a single graph object must not be run by two threads at once. Callers that also hold
// sequence_mutex take it first, and that order has to stay.
void compute(const RnnoiseWeights & w, dade_cgraph * graph, dade_backend_graph_plan_t plan, const char * label,
             const char * message) {
    std::lock_guard<std::mutex> lock(w.compute_mutex);
    const dade_status status = compute_backend_graph(w.backend, graph, plan, label);
    // Waits for the backend before the status is examined, so even the throwing path leaves it
    // idle before the lock is released.
    dade_backend_synchronize(w.backend);
    if (status != DADE_STATUS_SUCCESS) throw std::runtime_error(message);
}

}  // namespace

RnnoiseWeights::RnnoiseWeights() = default;

// The order matters: the sequence graph's destructor frees its plan through this object's backend
// pointer, and the store was created on that backend. The backend therefore goes last, and may be
// null if loading failed before it was created.
RnnoiseWeights::~RnnoiseWeights() {
    sequence_graph.reset();
    store.reset();
    if (backend != nullptr) dade_backend_free(backend);
}

// All memories and states start at zero, as though silence of zero-valued features came before the
// first frame. The convolution memories hold two frames each, for example 2 * 65 = 130 values for
// the first.
RnnoiseSequenceState::RnnoiseSequenceState(const RnnoiseConfig & c)
    : conv1_memory(size_t(2 * c.input_size), 0.0f), conv2_memory(size_t(2 * c.conv1_channels), 0.0f),
      gru1(size_t(c.gru_size), 0.0f), gru2(size_t(c.gru_size), 0.0f), gru3(size_t(c.gru_size), 0.0f) {}

// One GRU step from input x and previous state h. Both linear layers yield 3 * H values, cut into
// reset, update and candidate parts; ones is a vector of H ones used to form 1 - z.
TensorValue RnnoiseFrameGraph::gru(ModuleBuildContext & ctx, const TensorValue & x, const TensorValue & h,
                                   const TensorValue & ones, const GruGraphWeights & w) {
    const int64_t H = w.hidden_size;
    dade_context * d = ctx.dade;
    const TensorValue gi = apply_linear(ctx, x, w.input);
    const TensorValue gh = apply_linear(ctx, h, w.hidden);
    // The gate slices are contiguous runs of one vector: read as views.
    const auto gate = [&](const TensorValue & g, int64_t k) {
        // The offset is in bytes. For H = 384, part 1 starts at float 384, byte 1536, and part 2
        // at byte 3072.
        return dade_view_1d(d, g.tensor, H, size_t(k * H) * sizeof(float));
    };
    dade_tensor * r = dade_sigmoid(d, dade_add(d, gate(gi, 0), gate(gh, 0)));
    dade_tensor * z = dade_sigmoid(d, dade_add(d, gate(gi, 1), gate(gh, 1)));
    // The reset gate scales the hidden layer's result, bias included, rather than the state before
    // its matrix. Moving it in front of the matrix would give a different GRU variant that these
    // weights do not fit.
    dade_tensor * n = dade_tanh(d, dade_add(d, gate(gi, 2), dade_mul(d, r, gate(gh, 2))));
    dade_tensor * hc = ensure_backend_addressable_layout(ctx, h).tensor;
    // Blends candidate and old state as (1 - z) * n + z * h, so z near 1 keeps the old state. For
    // z = 0.25, n = 0.8 and h = 0.4 the new state is 0.6 + 0.1 = 0.7.
    dade_tensor * out = dade_add(d, dade_mul(d, dade_sub(d, ones.tensor, z), n), dade_mul(d, z, hc));
    return wrap_tensor(out, TensorShape::from_dims({H}), DADE_TYPE_F32);
}

// Describes the inputs and one step first, then allocates, then fills the constant and plans the
// computation. The object keeps a plain pointer to the weights, so they must outlive it.
RnnoiseFrameGraph::RnnoiseFrameGraph(const RnnoiseWeights & w) : weights_(&w) {
    ctx_ = graph_context(8388608, "failed to create RNNoise graph context");
    ModuleBuildContext ctx{ctx_.get(), "rnnoise.frame", w.backend_type};
    const RnnoiseConfig & c = w.config;
    const auto input = [&](int64_t n) { return make_tensor(ctx, DADE_TYPE_F32, TensorShape::from_dims({n})); };
    features_ = input(c.input_size);
    conv1_memory_ = input(2 * c.input_size);
    conv2_memory_ = input(2 * c.conv1_channels);
    gru1_ = input(c.gru_size);
    gru2_ = input(c.gru_size);
    gru3_ = input(c.gru_size);
    ones_ = input(c.gru_size);
    const Step s = network_step(ctx, w, features_, conv1_memory_, conv2_memory_, gru1_, gru2_, gru3_, ones_);
    c1_ = s.c1;
    c2_ = s.c2;
    h1_ = s.h1;
    h2_ = s.h2;
    h3_ = s.h3;
    gains_ = s.gains;
    vad_ = s.vad;
    graph_ = dade_new_graph_custom(ctx_.get(), 4096, false);
    // The memories' sources and the states are graph results in their own right, because run()
    // reads them back along with gains and activity.
    for (const TensorValue * t : {&gains_, &vad_, &c1_, &c2_, &h1_, &h2_, &h3_}) dade_build_forward_expand(graph_, t->tensor);
    buffer_ = dade_backend_alloc_ctx_tensors(ctx_.get(), w.backend);
    if (buffer_ == nullptr) throw std::runtime_error("failed to allocate RNNoise graph buffer");
    // Written once, since run() never touches ones_. It has to follow the allocation, as the
    // tensor has no storage before.
    write_tensor_f32(ones_, std::vector<float>(size_t(c.gru_size), 1.0f));
    plan_ = create_sized_host_graph_plan(w.backend, graph_, w.threads);
}

// The plan is freed through the weights' backend, so the weights must still be alive here. Plan
// and buffer go before the context that describes their tensors.
RnnoiseFrameGraph::~RnnoiseFrameGraph() {
    if (plan_ != nullptr) free_backend_graph_plan(weights_->backend, plan_);
    if (buffer_ != nullptr) dade_backend_buffer_free(buffer_);
    ctx_.reset();
}

// Copies every input into the graph before computing and reads outputs only afterwards, so a state
// vector may be passed as both input and output. The convolution memories are not advanced here;
// the caller shifts them using features and conv1_output.
void RnnoiseFrameGraph::run(const float * features, const std::vector<float> & conv1_memory,
                            const std::vector<float> & conv2_memory, const std::vector<float> & gru1,
                            const std::vector<float> & gru2, const std::vector<float> & gru3,
                            std::vector<float> & conv1_output, std::vector<float> & conv2_output,
                            std::vector<float> & gru1_out, std::vector<float> & gru2_out, std::vector<float> & gru3_out,
                            std::vector<float> & gains, float & vad) {
    write_tensor_f32(features_, features, size_t(weights_->config.input_size));
    write_tensor_f32(conv1_memory_, conv1_memory);
    write_tensor_f32(conv2_memory_, conv2_memory);
    write_tensor_f32(gru1_, gru1);
    write_tensor_f32(gru2_, gru2);
    write_tensor_f32(gru3_, gru3);
    compute(*weights_, graph_, plan_, "RNNoise", "RNNoise DADE graph compute failed");
    read_tensor_f32_into(c1_.tensor, conv1_output);
    read_tensor_f32_into(c2_.tensor, conv2_output);
    read_tensor_f32_into(h1_.tensor, gru1_out);
    read_tensor_f32_into(h2_.tensor, gru2_out);
    read_tensor_f32_into(h3_.tensor, gru3_out);
    read_tensor_f32_into(gains_.tensor, gains);
    std::vector<float> v;
    read_tensor_f32_into(vad_.tensor, v);
    vad = v.at(0);
}

// Unrolls capacity copies of the step into one graph that shares a single set of weights. The size
// is fixed at construction, so every run computes all the steps, however few frames are real.
RnnoiseSequenceGraph::RnnoiseSequenceGraph(const RnnoiseWeights & w, int64_t capacity)
    : weights_(&w), capacity_(capacity) {
    if (capacity < 1) throw std::runtime_error("RNNoise sequence graph capacity must be positive");
    ctx_ = graph_context(33554432, "failed to create RNNoise sequence graph context");
    ModuleBuildContext ctx{ctx_.get(), "rnnoise.sequence", w.backend_type};
    const RnnoiseConfig & c = w.config;
    const auto input = [&](std::initializer_list<int64_t> dims) {
        return make_tensor(ctx, DADE_TYPE_F32, TensorShape::from_dims(dims));
    };
    features_ = input({capacity, c.input_size});
    conv1_memory_ = input({2 * c.input_size});
    conv2_memory_ = input({2 * c.conv1_channels});
    gru1_ = input({c.gru_size});
    gru2_ = input({c.gru_size});
    gru3_ = input({c.gru_size});
    ones_ = input({c.gru_size});
    TensorValue m1 = conv1_memory_, m2 = conv2_memory_, h1 = gru1_, h2 = gru2_, h3 = gru3_, gains, vad;
    for (int64_t i = 0; i < capacity; ++i) {
        // Row i is a one-row matrix; reshaping it to a flat vector lets it be joined to the flat
        // memory along axis 0.
        const TensorValue x = reshape_tensor(
            ctx, ensure_backend_addressable_layout(ctx, SliceModule(SliceConfig{0, i, 1}).build(ctx, features_)),
            TensorShape::from_dims({c.input_size}));
        const Step s = network_step(ctx, w, x, m1, m2, h1, h2, h3, ones_);
        // Drops the older half of the memory and appends the current frame: (f0, f1) becomes (f1,
        // f2). It must come after network_step, which needs the memory as it was before this
        // frame.
        m1 = joined(ctx, piece(ctx, m1, c.input_size, c.input_size), x);
        m2 = joined(ctx, piece(ctx, m2, c.conv1_channels, c.conv1_channels), s.c1);
        h1 = s.h1;
        h2 = s.h2;
        h3 = s.h3;
        // The first step starts the list, as there is no empty tensor to join to. Later steps
        // append their bands, so the flat result is row after row and can be reshaped to
        // {capacity, bands} below.
        gains = i == 0 ? s.gains : joined(ctx, gains, s.gains);
        vad = i == 0 ? s.vad : joined(ctx, vad, s.vad);
    }
    gains_ = reshape_tensor(ctx, ensure_backend_addressable_layout(ctx, gains),
                            TensorShape::from_dims({capacity, c.output_bands}));
    vad_ = reshape_tensor(ctx, ensure_backend_addressable_layout(ctx, vad), TensorShape::from_dims({capacity, 1}));
    conv1_out_ = ensure_backend_addressable_layout(ctx, m1);
    conv2_out_ = ensure_backend_addressable_layout(ctx, m2);
    h1_ = h1;
    h2_ = h2;
    h3_ = h3;
    graph_ = dade_new_graph_custom(ctx_.get(), 65536, false);
    for (const TensorValue * t : {&gains_, &vad_, &conv1_out_, &conv2_out_, &h1_, &h2_, &h3_}) {
        dade_set_output(t->tensor);
        dade_build_forward_expand(graph_, t->tensor);
    }
    buffer_ = dade_backend_alloc_ctx_tensors(ctx_.get(), w.backend);
    if (buffer_ == nullptr) throw std::runtime_error("failed to allocate RNNoise sequence graph buffer");
    write_tensor_f32(ones_, std::vector<float>(size_t(c.gru_size), 1.0f));
    plan_ = create_backend_graph_plan_if_host(w.backend, graph_);
}

RnnoiseSequenceGraph::~RnnoiseSequenceGraph() {
    if (plan_ != nullptr) free_backend_graph_plan(weights_->backend, plan_);
    if (buffer_ != nullptr) dade_backend_buffer_free(buffer_);
    ctx_.reset();
}

// Runs count frames, advancing state in place. Trailing rows are padding: each step depends only
// on itself and earlier ones, so the padding cannot change the first count results.
RnnoiseSequenceRunOutput RnnoiseSequenceGraph::run(const float * features, int64_t count,
                                                   RnnoiseSequenceState & state) const {
    if (features == nullptr || count < 1 || count > capacity_) {
        throw std::runtime_error("RNNoise sequence graph input shape mismatch");
    }
    const RnnoiseConfig & c = weights_->config;
    // For capacity 64 and count 10, 650 values are real and the other 3510 stay zero. Filling the
    // whole tensor also keeps rows of an earlier run from being left behind.
    std::vector<float> padded(size_t(capacity_ * c.input_size), 0.0f);
    std::copy(features, features + count * c.input_size, padded.begin());
    write_tensor_f32(features_, padded);
    write_tensor_f32(conv1_memory_, state.conv1_memory);
    write_tensor_f32(conv2_memory_, state.conv2_memory);
    write_tensor_f32(gru1_, state.gru1);
    write_tensor_f32(gru2_, state.gru2);
    write_tensor_f32(gru3_, state.gru3);
    compute(*weights_, graph_, plan_, "RNNoise sequence", "RNNoise sequence DADE graph compute failed");
    RnnoiseSequenceRunOutput out;
    read_tensor_f32_into(gains_.tensor, out.gains);
    read_tensor_f32_into(vad_.tensor, out.vad);
    // Drops the results of padded steps, for example from 64 * 32 = 2048 gains down to 10 * 32 =
    // 320.
    out.gains.resize(size_t(count * c.output_bands));
    out.vad.resize(size_t(count));
    // These are the memories and states after all capacity steps, padding included. They continue
    // the signal only when count equals capacity, so a short chunk must be the last one run with
    // this state, as both callers arrange.
    read_tensor_f32_into(conv1_out_.tensor, state.conv1_memory);
    read_tensor_f32_into(conv2_out_.tensor, state.conv2_memory);
    read_tensor_f32_into(h1_.tensor, state.gru1);
    read_tensor_f32_into(h2_.tensor, state.gru2);
    read_tensor_f32_into(h3_.tensor, state.gru3);
    return out;
}

RnnoiseModel::RnnoiseModel(std::shared_ptr<const RnnoiseWeights> weights) : weights_(std::move(weights)) {
    if (!weights_) throw std::runtime_error("RNNoise model requires weights");
}

RnnoiseModel::RnnoiseModel(RnnoiseModel && other) noexcept : weights_(std::move(other.weights_)) {
    other.weights_.reset();
}

RnnoiseModel & RnnoiseModel::operator=(RnnoiseModel && other) noexcept {
    if (this != &other) {
        weights_ = std::move(other.weights_);
        other.weights_.reset();
    }
    return *this;
}

// A moved-from model has no weights, so a static default is returned; the reference stays valid
// either way. source_path() works the same way with an empty path.
const RnnoiseConfig & RnnoiseModel::config() const {
    static const RnnoiseConfig defaults;
    return weights_ ? weights_->config : defaults;
}

const std::filesystem::path & RnnoiseModel::source_path() const {
    static const std::filesystem::path empty;
    return weights_ ? weights_->source_path : empty;
}

RnnoiseModel RnnoiseModel::load_from_safetensors(const std::filesystem::path & path) {
    return load_from_safetensors(path, BackendConfig{});
}

// The weights object owns the backend from the moment it is created, so a tensor that fails to
// load releases everything through the destructor.
RnnoiseModel RnnoiseModel::load_from_safetensors(const std::filesystem::path & path, const BackendConfig & config) {
    const assets::TensorSourcePtr source = assets::open_tensor_source(path);
    auto w = std::make_shared<RnnoiseWeights>();
    w->source_path = path;
    w->backend = init_backend(config);
    if (config.threads > 0) set_backend_threads(w->backend, config.threads);
    // A thread count of zero or less leaves the backend's own setting alone, but the frame graph's
    // plan still needs a positive number and gets 1.
    w->threads = std::max(1, int(config.threads));
    w->backend_type = backend_type(w->backend);
    w->store = std::make_shared<BackendWeightStore>(w->backend, w->backend_type, "RNNoise", kStoreBytes);
    w->conv1 = make_rnnoise_conv_graph(*w->store, load_conv1d(*source, "conv1", 128, 65));
    w->conv2 = make_rnnoise_conv_graph(*w->store, load_conv1d(*source, "conv2", 384, 128));
    w->gru1 = load_gru_graph(*w->store, source, "gru1");
    w->gru2 = load_gru_graph(*w->store, source, "gru2");
    w->gru3 = load_gru_graph(*w->store, source, "gru3");
    w->dense_out = load_dense_graph(*w->store, source, "dense_out", 32);
    w->vad_dense = load_dense_graph(*w->store, source, "vad_dense", 1);
    // Upload follows once every tensor has been registered with the store, and the file's storage
    // is let go only after it.
    w->store->upload();
    source->release_storage();
    return RnnoiseModel(std::move(w));
}

std::unique_ptr<RnnoiseStreamingSession> RnnoiseModel::create_streaming_session() const {
    if (!weights_) throw std::runtime_error("RNNoise model is not initialized");
    return std::make_unique<RnnoiseStreamingSession>(weights_);
}

// The weights' cached sequence graph with room for `needed` frames
// (caller holds the sequence lock).
RnnoiseSequenceGraph & cached_sequence_graph(const RnnoiseWeights & w, int64_t needed) {
    if (!w.sequence_graph || w.sequence_graph->capacity() < needed) {
        // Releases the old graph before building the larger one, so the two never occupy memory
        // together. If construction throws, the cache is left empty and the next call builds
        // afresh. The graph only grows: after a 64-frame request, a 5-frame one reuses it with 59
        // padded rows.
        w.sequence_graph.reset();
        w.sequence_graph = std::make_unique<RnnoiseSequenceGraph>(w, needed);
    }
    return *w.sequence_graph;
}

RnnoiseSequenceOutput RnnoiseModel::infer_features(const std::vector<float> & features, int64_t frames,
                                                   int64_t feature_count) const {
    if (!weights_) throw std::runtime_error("RNNoise model is not initialized");
    const RnnoiseConfig & c = weights_->config;
    // The sign check comes first, so the casts to unsigned see only positive values.
    if (frames <= 0 || feature_count != c.input_size || uint64_t(features.size()) != uint64_t(frames) * uint64_t(feature_count)) {
        throw std::runtime_error("RNNoise feature sequence shape mismatch");
    }
    // Held for the whole sequence: the cached graph could otherwise be replaced, or its input
    // tensors overwritten, by another call between chunks.
    std::lock_guard<std::mutex> lock(weights_->sequence_mutex);
    RnnoiseSequenceGraph & graph = cached_sequence_graph(*weights_, std::min(frames, kMaxSequence));
    RnnoiseSequenceState state(c);
    RnnoiseSequenceOutput out;
    out.frames = frames;
    out.bands = c.output_bands;
    // Steps by the graph's real capacity, which may exceed what was asked for. With capacity 64,
    // 150 frames run as 64, 64 and 22, so only the last chunk is padded.
    for (int64_t e = 0; e < frames; e += graph.capacity()) {
        const int64_t n = std::min(graph.capacity(), frames - e);
        const RnnoiseSequenceRunOutput r = graph.run(features.data() + e * c.input_size, n, state);
        out.gains.insert(out.gains.end(), r.gains.begin(), r.gains.end());
        out.vad.insert(out.vad.end(), r.vad.begin(), r.vad.end());
    }
    return out;
}

}  // namespace engine::audio
