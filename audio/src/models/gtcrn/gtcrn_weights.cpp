// GTCRN checkpoint loading: 205 tensors of fixed names and shapes declared
// in one weight store and uploaded once. A name is the block prefix, the
// layer piece and the tensor piece joined as they stand (each piece starts
// with its dot). The decoder's convolutions are stored as
// ".__stream_weight": the kernel of the direct convolution that runs in
// place of the trained transposed one, already in direct layout.
#include <algorithm>
#include <stdexcept>

#include "framework/assets/tensor_source.h"
#include "models/gtcrn/gtcrn_model.h"

namespace engine::audio {

using engine::core::BackendWeightStore;
using engine::core::TensorValue;
using engine::modules::LinearWeights;

namespace {

// Builds the model state in one pass: the tensor source is opened, the backend started and the
// store created on it, then Loader fills the weight structs by name and shape. Loader's block
// methods set a layer's sizes first and derive the tensor shapes from them. Upload follows the
// last load, and the source's storage is released after that. GTCRNModel shares the finished state
// as const, and the state's destructor drops the store before it frees the backend.
constexpr size_t kStoreBytes = 4194304;

// Holds references only, so it must not outlive the store or the source it was built from.
struct Loader {
    BackendWeightStore & store;
    const engine::assets::TensorSourcePtr & source;

    TensorValue load(const std::string & name, std::vector<int64_t> dims) {
        return store.load_f32_tensor(source, name, dims);
    }

    // A convolution's kernel (".weight" or the direct-form kernel) and bias.
    void conv(Conv2dLayer & l, const std::string & prefix, const std::string & piece, bool stream) {
        const std::string kernel = stream ? piece + ".__stream_weight" : piece + ".weight";
        // The shape comes from the layer's own fields, so channels, groups and kernel size must be
        // set before this call. With 16 in, 16 out, 2 groups and a 1x5 kernel it is {16, 8, 1, 5}.
        l.weights.weight = load(prefix + kernel, {l.out_channels, l.in_channels / l.groups, l.kernel_h, l.kernel_w});
        l.weights.bias = load(prefix + piece + ".bias", {l.out_channels});
    }
    engine::modules::BatchNorm2dEvalWeights bn(const std::string & prefix, int64_t channels) {
        engine::modules::BatchNorm2dEvalWeights w;
        w.scale = load(prefix + ".__bn_scale", {channels});
        w.bias = load(prefix + ".__bn_bias", {channels});
        return w;
    }
    // Three gate blocks are stacked in each tensor, hence 3 * hidden rows: hidden 16 gives {48, 8}
    // for the input weight and {48, 16} for the recurrent one.
    GruWeights gru(const std::string & prefix, int64_t hidden) {
        GruWeights g;
        g.hidden_size = hidden;
        g.input_size = 8;
        g.ih.weight = load(prefix + ".weight_ih_l0", {3 * hidden, 8});
        g.ih.bias = load(prefix + ".bias_ih_l0", {3 * hidden});
        g.hh.weight = load(prefix + ".weight_hh_l0", {3 * hidden, hidden});
        g.hh.bias = load(prefix + ".bias_hh_l0", {3 * hidden});
        return g;
    }
    // The fixed input width of 16 matches the GRU sizes: one attention GRU of 16, two inter GRUs
    // of 8, or two intra pairs of 4 forward and 4 reverse.
    LinearWeights dense(const std::string & prefix, int64_t out) {
        LinearWeights w;
        w.weight = load(prefix + ".weight", {out, 16});
        w.bias = load(prefix + ".bias", {out});
        return w;
    }

    // In the encoder, kernel 5, stride 2 and padding 2 about halve the width: 65 becomes (65 + 4 -
    // 5) / 2 + 1 = 33, the width of the layer norms in dpgrnn.
    void conv_block(ConvBlockWeights & b, const std::string & prefix, int64_t in, int64_t out, int32_t groups,
                    bool stream, bool last) {
        Conv2dLayer & c = b.conv;
        c.in_channels = in;
        c.out_channels = out;
        c.kernel_h = 1;
        c.kernel_w = 5;
        c.stride_w = 2;
        c.pad_w = 2;
        c.groups = groups;
        conv(c, prefix, ".conv", stream);
        b.bn = bn(prefix + ".bn", out);
        b.bn_channels = out;
        b.is_last = last;
        // The last block is loaded without an activation tensor, and is_last records that b.act
        // was not filled.
        if (!last) b.act = load(prefix + ".act.weight", {1});
    }

    void gt_block(GTConvBlockWeights & b, const std::string & prefix, int64_t dilation, bool stream) {
        b.dilation = dilation;
        // The point convolutions set channels alone and leave kernel, stride and groups at
        // Conv2dLayer's defaults.
        b.point_conv1.in_channels = 24;
        b.point_conv1.out_channels = 16;
        conv(b.point_conv1, prefix, ".point_conv1", stream);
        b.point_conv2.in_channels = 16;
        b.point_conv2.out_channels = 8;
        conv(b.point_conv2, prefix, ".point_conv2", stream);
        b.point_bn1 = bn(prefix + ".point_bn1", 16);
        b.point_act = load(prefix + ".point_act.weight", {1});
        // Depthwise: 16 groups over 16 channels give kernels of shape {16, 1, 3, 3}. pad_w 1 keeps
        // the width, while dilation 5 spreads the three kernel rows over 2 * 5 + 1 = 11.
        Conv2dLayer & d = b.depth_conv;
        d.in_channels = d.out_channels = 16;
        d.kernel_h = d.kernel_w = 3;
        d.pad_w = 1;
        d.dilation_h = int32_t(dilation);
        d.groups = 16;
        conv(d, prefix, ".depth_conv", stream);
        b.depth_bn = bn(prefix + ".depth_bn", 16);
        b.depth_act = load(prefix + ".depth_act.weight", {1});
        b.point_bn2 = bn(prefix + ".point_bn2", 8);
        b.att_gru = gru(prefix + ".tra.att_gru", 16);
        b.att_fc = dense(prefix + ".tra.att_fc", 8);
    }

    void dpgrnn(DPGRNNWeights & b, const std::string & prefix) {
        b.intra_rnn.rnn1 = gru(prefix + ".intra_rnn.rnn1", 4);
        b.intra_rnn.rnn2 = gru(prefix + ".intra_rnn.rnn2", 4);
        b.intra_rnn_reverse.rnn1 = gru(prefix + ".intra_rnn.rnn1_reverse", 4);
        b.intra_rnn_reverse.rnn2 = gru(prefix + ".intra_rnn.rnn2_reverse", 4);
        b.intra_fc = dense(prefix + ".intra_fc", 16);
        b.intra_ln.weight = load(prefix + ".intra_ln.weight", {33, 16});
        b.intra_ln.bias = load(prefix + ".intra_ln.bias", {33, 16});
        b.inter_rnn.rnn1 = gru(prefix + ".inter_rnn.rnn1", 8);
        b.inter_rnn.rnn2 = gru(prefix + ".inter_rnn.rnn2", 8);
        b.inter_fc = dense(prefix + ".inter_fc", 16);
        b.inter_ln.weight = load(prefix + ".inter_ln.weight", {33, 16});
        b.inter_ln.bias = load(prefix + ".inter_ln.bias", {33, 16});
    }
};

}  // namespace

GTCRNModelState::~GTCRNModelState() {
    // Members are destroyed after this body, so without the explicit reset the store would outlive
    // the backend it was created on. The reset drops this state's reference only; a copy of the
    // pointer held elsewhere would still keep the store alive.
    weights.reset();
    if (backend != nullptr) dade_backend_free(backend);
}

GTCRNModel::GTCRNModel(std::shared_ptr<const GTCRNModelState> state) : state_(std::move(state)) {
    if (!state_) throw std::runtime_error("GTCRN model requires state");
}

GTCRNModel::GTCRNModel(GTCRNModel && other) noexcept : state_(std::move(other.state_)) { other.state_.reset(); }

GTCRNModel & GTCRNModel::operator=(GTCRNModel && other) noexcept {
    // On self-assignment the reset below would empty this model's own state, hence the check.
    if (this != &other) {
        state_ = std::move(other.state_);
        other.state_.reset();
    }
    return *this;
}

GTCRNModel GTCRNModel::load_from_safetensors(const std::filesystem::path & path) {
    return load_from_safetensors(path, engine::core::BackendConfig{});
}

GTCRNModel GTCRNModel::load_from_safetensors(const std::filesystem::path & path,
                                             const engine::core::BackendConfig & config) {
    engine::assets::TensorSourcePtr source = engine::assets::open_tensor_source(path);
    auto state = std::make_shared<GTCRNModelState>();
    state->checkpoint_path = path.string();
    state->backend = engine::core::init_backend(config);
    // With 0 threads the backend keeps its own setting, while state->threads still records at
    // least 1.
    if (config.threads > 0) engine::core::set_backend_threads(state->backend, config.threads);
    state->threads = std::max(1, int(config.threads));
    state->backend_type = engine::core::backend_type(state->backend);
    state->weights = std::make_shared<BackendWeightStore>(state->backend, state->backend_type, "GTCRN", kStoreBytes);

    // From here on a failed load unwinds through the state's destructor, which frees the backend.
    // The loads below come to 2 filter bank tensors, 19 in the conv blocks, 6 * 20 in the GT
    // blocks and 2 * 32 in the DPGRNNs, 205 in total.
    Loader l{*state->weights, source};
    state->erb_fc.weight = l.load("erb.erb_fc.weight", {64, 192});
    state->ierb_fc.weight = l.load("erb.ierb_fc.weight", {192, 64});
    l.conv_block(state->encoder_convs[0], "encoder.en_convs.0", 9, 16, 1, false, false);
    l.conv_block(state->encoder_convs[1], "encoder.en_convs.1", 16, 16, 2, false, false);
    const int64_t dilations[3] = {1, 2, 5};
    for (int i = 0; i < 3; ++i) {
        l.gt_block(state->encoder_gt[size_t(i)], "encoder.en_convs." + std::to_string(2 + i), dilations[i], false);
    }
    l.dpgrnn(state->dpgrnn1, "dpgrnn1");
    l.dpgrnn(state->dpgrnn2, "dpgrnn2");
    for (int i = 0; i < 3; ++i) {
        // The decoder mirrors the encoder, so dilations run 5, 2, 1. Its GT blocks come first, as
        // de_convs 0 to 2, where the encoder's are en_convs 2 to 4.
        l.gt_block(state->decoder_gt[size_t(i)], "decoder.de_convs." + std::to_string(i), dilations[2 - i], true);
    }
    l.conv_block(state->decoder_convs[0], "decoder.de_convs.3", 16, 16, 2, true, false);
    l.conv_block(state->decoder_convs[1], "decoder.de_convs.4", 16, 2, 1, true, true);

    state->weights->upload();
    source->release_storage();
    return GTCRNModel(std::move(state));
}

}  // namespace engine::audio
