// The Wav2Vec2 blocks' graph steps, the configuration detection and the
// runner's normalisation, graph and refusals.
#include "model/audio_encoder/wav2vec2/wav2vec2.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "model/te/clip.h"
#include "runtime_json.h"

#include <cmath>
#include <utility>

namespace Wav2Vec2 {

namespace {

// The cast is unchecked: T must be the type, or a base of it, that the constructor stored under
// this name, or the result is undefined. A name that was not registered throws from at().
template <typename T> std::shared_ptr<T> child(DADEBlock & block, const std::string & name) {
    return std::static_pointer_cast<T>(block.blocks.at(name));
}

dade_tensor * conv_of(DADEBlock & block, DADERunnerContext * ctx, dade_tensor * x) {
    return child<Conv1d>(block, "conv")->forward(ctx, x);
}

// All three conv layer classes build their convolution here, so they share the same fixed
// arguments. feature_frames counts frames without padding; a change here that alters the output
// length must be carried over to it.
std::shared_ptr<Conv1d> make_conv(int64_t in, int64_t out, int32_t kernel, int32_t stride, bool bias) {
    return std::make_shared<Conv1d>(in, out, kernel, stride, 0, 1, bias, 1, true);
}

// Callers may pass a transposed view, as the layer-norm conv layer does, so the tensor is made
// contiguous before the in-place GELU runs on it.
dade_tensor * gelu_erf(dade_context * ctx, dade_tensor * x) {
    return dade_gelu_erf_inplace(ctx, dade_ext_cont(ctx, x));
}

} // namespace

// -- configuration --

Wav2Vec2Config Wav2Vec2Config::large() {
    return {};
}

// Fields not set here keep their defaults, among them conv_dim 512, seven conv layers and the
// exact GELU. Both sizes give heads of width 64: 768 / 12 here and 1024 / 16 in the large form.
Wav2Vec2Config Wav2Vec2Config::base() {
    Wav2Vec2Config c;
    c.embed_dim         = 768;
    c.num_heads         = 12;
    c.num_layers        = 12;
    c.feat_extract_norm = "group";
    c.conv_bias         = false;
    c.stable_layer_norm = false;
    return c;
}

// Only the width of one tensor decides; layer count, heads and conv layout are not looked at. The
// name is joined without a separator, so prefix must end in its own dot: "a." looks for
// "a.encoder.layer_norm.bias".
Wav2Vec2Config Wav2Vec2Config::detect_from_weights(const TensorStorageMap & tensor_storage_map,
                                                   const std::string & prefix) {
    auto it = tensor_storage_map.find(prefix + "encoder.layer_norm.bias");
    if (it == tensor_storage_map.end()) {
        LOG_WARN("wav2vec2: %sencoder.layer_norm.bias not found, using large defaults", prefix.c_str());
        return large();
    }
    const int64_t width = it->second.ne[0];
    if (width == 768) {
        return base();
    }
    if (width != 1024) {
        LOG_WARN("wav2vec2: unsupported embed_dim %lld, using large defaults", (long long) width);
    }
    return large();
}

// The match is exact and case-sensitive. On a miss *out is left as it was, so callers must test
// the result before using it.
bool activation_named(const std::string & name, Activation * out) {
    static const std::pair<const char *, Activation> kNames[] = {
        { "gelu", Activation::GeluErf },      { "gelu_new", Activation::GeluTanh },
        { "gelu_pytorch_tanh", Activation::GeluTanh }, { "relu", Activation::Relu },
        { "silu", Activation::Silu },         { "swish", Activation::Silu },
    };
    for (const auto & [n, a] : kNames) {
        if (name == n) {
            *out = a;
            return true;
        }
    }
    return false;
}

// The one field written is hidden_act, and only after every check has passed, so a refusal leaves
// the configuration as it was. Apply it before the model is built: each feed-forward block copies
// the activation in its constructor and does not look at the configuration again.
std::string Wav2Vec2Config::apply_checkpoint_config(const std::string & json_text) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::parse_error & e) {
        return std::string("the configuration is not JSON: ") + e.what();
    }
    // Text such as "[]" parses without error, and contains() is false on anything but an object,
    // so without this check it would pass as a configuration that names no keys.
    if (!root.is_object()) {
        return "the configuration is not a JSON object";
    }
    // Values are cut to 64 bytes so that a long array or string does not swamp the message.
    auto shown = [](const nlohmann::json & v) {
        std::string t = v.dump();
        return t.size() > 64 ? t.substr(0, 64) + "..." : t;
    };
    // a key the file names must hold what the weights were read as
    auto mismatch = [&](const char * key, const nlohmann::json & want) -> std::string {
        // An absent key counts as agreement. The order of the two tests matters: root is not
        // const, so root[key] on an absent key would insert a null. Numbers compare by value, so
        // 1024 and 1024.0 are equal.
        if (!root.contains(key) || root[key] == want) {
            return "";
        }
        return std::string(key) + " is " + shown(root[key]) + " in the configuration; the weights are read as " +
               want.dump();
    };
    // Only the convolutions kept are compared: with conv_layers 2 the file must hold [10, 3] and
    // [5, 2]. conv_layers must not exceed 7 here, since the ranges run that far into seven-entry
    // tables.
    std::vector<int> kernels(kConvKernels, kConvKernels + conv_layers), strides(kConvStrides, kConvStrides + conv_layers);
    // The whole list is evaluated before the loop starts, and the first fault in this order is
    // returned, so a wrong hidden_size is reported ahead of the intermediate_size that follows
    // from it (4096 for 1024). feat_extract_activation is held to "gelu" because the conv layers
    // apply the erf form without a choice.
    for (const std::string & fault :
         { mismatch("hidden_size", embed_dim), mismatch("num_attention_heads", num_heads),
           mismatch("num_hidden_layers", num_layers), mismatch("intermediate_size", 4 * embed_dim),
           mismatch("do_stable_layer_norm", stable_layer_norm), mismatch("feat_extract_norm", feat_extract_norm),
           mismatch("conv_bias", conv_bias), mismatch("conv_kernel", kernels), mismatch("conv_stride", strides),
           mismatch("num_conv_pos_embeddings", Wav2Vec2PositionalConvEmbedding::kernel_size_),
           mismatch("num_conv_pos_embedding_groups", Wav2Vec2PositionalConvEmbedding::groups_),
           mismatch("feat_extract_activation", "gelu") }) {
        if (!fault.empty()) {
            return fault;
        }
    }
    // The norms are built with a fixed 1e-5f, so another value could not take effect and is
    // refused: 1e-6 is off by 9e-6, far over the 1e-12 allowed for rounding. The type is tested
    // first because get<double>() throws on a string or null.
    if (root.contains("layer_norm_eps") &&
        (!root["layer_norm_eps"].is_number() || std::fabs(root["layer_norm_eps"].get<double>() - 1e-5) > 1e-12)) {
        return "layer_norm_eps is " + shown(root["layer_norm_eps"]) + " in the configuration; the norms use 1e-05";
    }
    if (root.contains("hidden_act")) {
        const nlohmann::json & act = root["hidden_act"];
        Activation             a   = Activation::GeluErf;
        // is_string() must come first, since get<std::string>() throws on other types. A null
        // hidden_act is therefore refused, while an absent one keeps the current activation.
        if (!act.is_string() || !activation_named(act.get<std::string>(), &a)) {
            return "hidden_act " + shown(act) +
                   " names no activation the encoder has (gelu, gelu_new, gelu_pytorch_tanh, relu, silu, swish)";
        }
        hidden_act = a;
    }
    return "";
}

// The model's constructor runs this before it creates a block, so the blocks can rely on these
// ranges. Zero encoder layers are allowed; the encoder then returns its input state after the
// norm.
void Wav2Vec2Config::validate() const {
    auto refuse = [](const std::string & what) { throw BlockLoadError("wav2vec2: " + what); };
    // The feature encoder compares with "layer" alone, so without this check a misspelt value
    // would silently build the group layout.
    if (feat_extract_norm != "layer" && feat_extract_norm != "group") {
        refuse("feat_extract_norm \"" + feat_extract_norm + "\" is neither \"layer\" nor \"group\"");
    }
    // The upper bound is the length of the kernel and stride tables, which the feature encoder
    // indexes by layer.
    if (conv_layers < 1 || conv_layers > 7) {
        refuse("conv_layers " + std::to_string(conv_layers) + " is outside 1 to 7");
    }
    if (conv_dim <= 0) {
        refuse("conv_dim " + std::to_string(conv_dim) + " is not positive");
    }
    if (embed_dim <= 0 || embed_dim % Wav2Vec2PositionalConvEmbedding::groups_ != 0) {
        refuse("embed_dim " + std::to_string(embed_dim) + " is not a positive multiple of the positional " +
               "convolution's 16 groups");
    }
    // Zero heads are caught before the remainder, which would otherwise divide by zero. 768 with
    // 12 heads passes; 768 with 10 leaves 8 and is refused.
    if (num_heads <= 0 || embed_dim % num_heads != 0) {
        refuse("num_heads " + std::to_string(num_heads) + " does not divide embed_dim " + std::to_string(embed_dim));
    }
    if (num_layers < 0) {
        refuse("num_layers " + std::to_string(num_layers) + " is negative");
    }
}

// One second at 16 kHz, 16000 samples, goes 3199, 1599, 799, 399, 199, 99 and ends at 49 frames.
int64_t feature_frames(int64_t samples, int32_t conv_layers) {
    int64_t L = samples;
    for (int32_t i = 0; i < conv_layers && i < 7; ++i) {
        // The early return is needed because integer division rounds toward zero: 2 inputs to a
        // kernel of 3 at stride 2 would give -1 / 2 + 1 = 1, a frame that does not exist.
        if (L < kConvKernels[i]) {
            return 0;
        }
        L = (L - kConvKernels[i]) / kConvStrides[i] + 1;
    }
    return L;
}

// -- conv layers --

Wav2Vec2LayerNormConvLayer::Wav2Vec2LayerNormConvLayer(int64_t in_channels, int64_t out_channels, int32_t kernel,
                                                       int32_t stride, bool bias) {
    blocks["conv"]       = make_conv(in_channels, out_channels, kernel, stride, bias);
    blocks["layer_norm"] = std::make_shared<LayerNorm>(out_channels, 1e-5f);
}

dade_tensor * Wav2Vec2LayerNormConvLayer::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    x                = conv_of(*this, ctx, x);                      // [L, C, N]
    // The norm works along the first axis, so the channels are moved there, and the transposed
    // view is laid out contiguously before it is normalised.
    x                = dade_ext_cont(c, dade_transpose(c, x));      // [C, L, N]
    x                = child<LayerNorm>(*this, "layer_norm")->forward(ctx, x);
    // This view can stay non-contiguous, as gelu_erf makes its input contiguous itself.
    x                = dade_transpose(c, x);                        // [L, C, N]
    return gelu_erf(c, x);
}

Wav2Vec2GroupNormConvLayer::Wav2Vec2GroupNormConvLayer(int64_t in_channels, int64_t out_channels, int32_t kernel,
                                                       int32_t stride, bool bias) {
    blocks["conv"]       = make_conv(in_channels, out_channels, kernel, stride, bias);
    // The group norm is stored under the key "layer_norm" as well, so forward has to fetch it as
    // GroupNorm; the cast would not notice the wrong type.
    blocks["layer_norm"] = std::make_shared<GroupNorm>(out_channels, out_channels, 1e-5f);
}

dade_tensor * Wav2Vec2GroupNormConvLayer::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    x                = dade_ext_cont(c, conv_of(*this, ctx, x));
    // The extents are kept so that the singleton axis, added to put the channels third for the
    // group norm, can be folded away again afterwards.
    const int64_t L = x->ne[0], C = x->ne[1], N = x->ne[2];
    // one group per channel: each channel is normalised over its time steps
    x = dade_reshape_4d(c, x, L, 1, C, N);
    x = child<GroupNorm>(*this, "layer_norm")->forward(ctx, x);
    x = dade_reshape_3d(c, dade_ext_cont(c, x), L, C, N);
    return gelu_erf(c, x);
}

Wav2Vec2NoLayerNormConvLayer::Wav2Vec2NoLayerNormConvLayer(int64_t in_channels, int64_t out_channels, int32_t kernel,
                                                           int32_t stride, bool bias) {
    blocks["conv"] = make_conv(in_channels, out_channels, kernel, stride, bias);
}

// There is no norm in this layer; it serves the layers after the first in the group layout.
dade_tensor * Wav2Vec2NoLayerNormConvLayer::forward(DADERunnerContext * ctx, dade_tensor * x) {
    return gelu_erf(ctx->dade_ctx, conv_of(*this, ctx, x));
}

// -- feature encoder and projection --

Wav2Vec2FeatureEncoder::Wav2Vec2FeatureEncoder(const Wav2Vec2Config & config) : conv_layers(config.conv_layers) {
    // In the "layer" layout every convolution has its own norm. In the other, layer 0 alone has
    // one: with seven layers, one group-norm layer is followed by six plain ones.
    const bool layer = config.feat_extract_norm == "layer";
    for (int32_t i = 0; i < conv_layers; ++i) {
        // Layer 0 reads the raw waveform, which has one channel; the later ones take the conv_dim
        // channels of the layer before.
        const int64_t     in   = i == 0 ? 1 : config.conv_dim;
        const std::string name = "conv_layers." + std::to_string(i);
        if (layer) {
            blocks[name] = std::make_shared<Wav2Vec2LayerNormConvLayer>(in, config.conv_dim, kConvKernels[i],
                                                                        kConvStrides[i], config.conv_bias);
        } else if (i == 0) {
            blocks[name] = std::make_shared<Wav2Vec2GroupNormConvLayer>(in, config.conv_dim, kConvKernels[i],
                                                                        kConvStrides[i], config.conv_bias);
        } else {
            blocks[name] = std::make_shared<Wav2Vec2NoLayerNormConvLayer>(in, config.conv_dim, kConvKernels[i],
                                                                          kConvStrides[i], config.conv_bias);
        }
    }
}

dade_tensor * Wav2Vec2FeatureEncoder::forward(DADERunnerContext * ctx, dade_tensor * x) {
    for (int32_t i = 0; i < conv_layers; ++i) {
        // The layers may be of three classes, so they are fetched as their common base and the
        // virtual forward picks the right one.
        x = child<UnaryBlock>(*this, "conv_layers." + std::to_string(i))->forward(ctx, x);
    }
    // This is a transposed view, not a contiguous tensor; the feature projection makes it
    // contiguous before its norm.
    return dade_transpose(ctx->dade_ctx, x);  // [conv_dim, frames, N]
}

Wav2Vec2FeatureProjection::Wav2Vec2FeatureProjection(const Wav2Vec2Config & config) {
    blocks["layer_norm"] = std::make_shared<LayerNorm>(config.conv_dim, 1e-5f);
    blocks["projection"] = std::make_shared<Linear>(config.conv_dim, config.embed_dim, true);
}

dade_tensor * Wav2Vec2FeatureProjection::forward(DADERunnerContext * ctx, dade_tensor * x) {
    x = child<LayerNorm>(*this, "layer_norm")->forward(ctx, dade_ext_cont(ctx->dade_ctx, x));
    return child<Linear>(*this, "projection")->forward(ctx, x);
}

// -- positional convolution --

Wav2Vec2PositionalConvEmbedding::Wav2Vec2PositionalConvEmbedding(int64_t embed_dim) : embed_dim_(embed_dim) {
    // Wav2Vec2Config::validate makes the same test for a whole model; this one also covers a block
    // built by itself. The weight shape depends on embed_dim / 16 being exact.
    if (!(embed_dim_ > 0 && embed_dim_ % groups_ == 0)) {
        throw BlockLoadError("wav2vec2: embed_dim " + std::to_string(embed_dim_) +
                             " is not a positive multiple of the positional convolution's 16 groups");
    }
}

// Two naming schemes for the same pair of tensors are accepted. The names chosen are kept in the
// block because weight() finds its parameters by them, so this must run before any forward.
void Wav2Vec2PositionalConvEmbedding::init_params(dade_context * ctx, const TensorStorageMap & storage_map,
                                                  const std::string prefix) {
    if (storage_map.find(prefix + "conv.weight_g") != storage_map.end()) {
        magnitude_name = "conv.weight_g";
        direction_name = "conv.weight_v";
    } else {
        magnitude_name = "conv.parametrizations.weight.original0";
        direction_name = "conv.parametrizations.weight.original1";
    }
    auto g = storage_map.find(prefix + magnitude_name);
    auto v = storage_map.find(prefix + direction_name);
    // The magnitude is named first when both are missing. A file with weight_g but no weight_v
    // picks the first scheme and is told that weight_v is missing.
    if (g == storage_map.end() || v == storage_map.end()) {
        throw BlockLoadError(prefix + "conv: the file holds neither weight_g and weight_v nor " +
                             "parametrizations.weight.original0 and original1 (missing " +
                             (g == storage_map.end() ? prefix + magnitude_name : prefix + direction_name) + ")");
    }
    auto extents = [](const TensorStorage & t) {
        return "[" + std::to_string(t.ne[0]) + ", " + std::to_string(t.ne[1]) + ", " + std::to_string(t.ne[2]) +
               ", " + std::to_string(t.ne[3]) + "]";
    };
    const TensorStorage & gs = g->second;
    const TensorStorage & vs = v->second;
    if (!(gs.ne[0] == kernel_size_ && gs.ne[1] == 1 && gs.ne[2] == 1 && gs.ne[3] == 1)) {
        throw BlockLoadError(prefix + magnitude_name + " is " + extents(gs) + ", not [128, 1, 1, 1]");
    }
    // The middle extent is the input channels of one group: [128, 64, 1024, 1] for the large width
    // and [128, 48, 768, 1] for the base one.
    if (!(vs.ne[0] == kernel_size_ && vs.ne[1] == embed_dim_ / groups_ && vs.ne[2] == embed_dim_ && vs.ne[3] == 1)) {
        throw BlockLoadError(prefix + direction_name + " is " + extents(vs) + ", not [128, " +
                             std::to_string(embed_dim_ / groups_) + ", " + std::to_string(embed_dim_) + ", 1]");
    }
    params[magnitude_name] = dade_new_tensor_3d(ctx, DADE_TYPE_F32, kernel_size_, 1, 1);
    // The direction may be held in a type other than F32, which weight() casts back, while the
    // magnitude is always created as F32.
    params[direction_name] =
        dade_new_tensor_3d(ctx, block_storage_type(storage_map, prefix + direction_name, DADE_TYPE_F32), kernel_size_,
                           embed_dim_ / groups_, embed_dim_);
    // The bias is optional: it becomes a parameter only when the file has it, and forward passes
    // null otherwise.
    if (storage_map.find(prefix + "conv.bias") != storage_map.end()) {
        params["conv.bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, embed_dim_);
    }
}

dade_tensor * Wav2Vec2PositionalConvEmbedding::weight(DADERunnerContext * ctx) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  v = params.at(direction_name);
    if (v->type != DADE_TYPE_F32) {
        v = dade_cast(c, v, DADE_TYPE_F32);
    }
    dade_tensor * g  = params.at(magnitude_name);
    // one norm per kernel position, over every output and input channel
    dade_tensor * sq = dade_ext_cont(c, dade_permute(c, dade_sqr(c, v), 2, 0, 1, 3));
    // After the permute the kernel positions are the last axis, so all channels of one position
    // form a row: 48 x 768 = 36864 values by 128 rows at the base width. Summing each row and
    // taking the root gives the 128 norms.
    sq               = dade_reshape_2d(c, sq, sq->ne[0] * sq->ne[1], kernel_size_);
    dade_tensor * n  = dade_reshape_3d(c, dade_sqrt(c, dade_sum_rows(c, sq)), kernel_size_, 1, 1);
    // The quotient has shape [128, 1, 1] and is broadcast over both channel axes. A position with
    // magnitude 2 and norm 4 has its direction values halved.
    return dade_mul(c, v, dade_div(c, g, n));
}

dade_tensor * Wav2Vec2PositionalConvEmbedding::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  T = x->ne[1];
    x                = dade_ext_cont(c, dade_transpose(c, x));  // [T, E, N]
    auto          b  = params.find("conv.bias");
    dade_tensor * y  = dade_ext_conv_1d(c, x, weight(ctx), b != params.end() ? b->second : nullptr, 1,
                                        kernel_size_ / 2, 1, groups_, true);  // [T + 1, E, N]
    y                = dade_gelu_erf(c, y);
    // With padding 64 on both sides, T frames give T + 128 - 128 + 1, so 49 become 50. The view
    // keeps the row stride of the longer tensor and thereby skips the last frame of each row; it
    // is not contiguous, and the encoder copes with that before adding it.
    y                = dade_view_3d(c, y, T, y->ne[1], y->ne[2], y->nb[1], y->nb[2], 0);
    return dade_transpose(c, y);  // [E, T, N]
}

// -- encoder layers --

Wav2Vec2FeedForward::Wav2Vec2FeedForward(const Wav2Vec2Config & config) : activation(config.hidden_act) {
    blocks["intermediate_dense"] = std::make_shared<Linear>(config.embed_dim, 4 * config.embed_dim, true);
    blocks["output_dense"]       = std::make_shared<Linear>(4 * config.embed_dim, config.embed_dim, true);
}

dade_tensor * Wav2Vec2FeedForward::forward(DADERunnerContext * ctx, dade_tensor * x) {
    x = child<Linear>(*this, "intermediate_dense")->forward(ctx, x);
    dade_context * c = ctx->dade_ctx;
    // There is no default case, so a new Activation value needs its own case here; without one the
    // two linear layers would run with nothing between them.
    switch (activation) {
        case Activation::GeluErf:
            x = gelu_erf(c, x);
            break;
        case Activation::GeluTanh:
            x = dade_ext_gelu(c, x, true);
            break;
        case Activation::Relu:
            x = dade_relu_inplace(c, x);
            break;
        case Activation::Silu:
            x = dade_silu_inplace(c, x);
            break;
    }
    return child<Linear>(*this, "output_dense")->forward(ctx, x);
}

Wav2Vec2EncoderLayer::Wav2Vec2EncoderLayer(const Wav2Vec2Config & config) :
    stable_layer_norm(config.stable_layer_norm) {
    blocks["attention"]        = std::make_shared<MultiheadAttention>(config.embed_dim, config.num_heads, true, true);
    blocks["layer_norm"]       = std::make_shared<LayerNorm>(config.embed_dim, 1e-5f);
    blocks["feed_forward"]     = std::make_shared<Wav2Vec2FeedForward>(config);
    blocks["final_layer_norm"] = std::make_shared<LayerNorm>(config.embed_dim, 1e-5f);
}

dade_tensor * Wav2Vec2EncoderLayer::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c    = ctx->dade_ctx;
    auto           attn = child<MultiheadAttention>(*this, "attention");
    auto           ln   = child<LayerNorm>(*this, "layer_norm");
    auto           ff   = child<Wav2Vec2FeedForward>(*this, "feed_forward");
    auto           fln  = child<LayerNorm>(*this, "final_layer_norm");
    // Here each sublayer reads a normalised state, but the residual sum itself stays unnormalised,
    // which is why the encoder has to norm at its end. Both forms use the same blocks, so a wrong
    // flag does not show while loading, only in the states.
    if (stable_layer_norm) {
        dade_tensor * h = dade_add(c, x, attn->forward(ctx, ln->forward(ctx, x), nullptr));
        return dade_add(c, h, ff->forward(ctx, fln->forward(ctx, h)));
    }
    // In this form the norm follows each residual sum, so the state leaving the layer is already
    // normalised.
    dade_tensor * h = ln->forward(ctx, dade_add(c, x, attn->forward(ctx, x, nullptr)));
    return fln->forward(ctx, dade_add(c, h, ff->forward(ctx, h)));
}

Wav2Vec2Encoder::Wav2Vec2Encoder(const Wav2Vec2Config & config) :
    num_layers(config.num_layers),
    stable_layer_norm(config.stable_layer_norm) {
    blocks["pos_conv_embed"] = std::make_shared<Wav2Vec2PositionalConvEmbedding>(config.embed_dim);
    for (int32_t i = 0; i < num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<Wav2Vec2EncoderLayer>(config);
    }
    // There is one norm for the whole stack; forward applies it before the layers or after them,
    // depending on stable_layer_norm.
    blocks["layer_norm"] = std::make_shared<LayerNorm>(config.embed_dim, 1e-5f);
}

dade_tensor * Wav2Vec2Encoder::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor ** all_layers) {
    dade_context *             c = ctx->dade_ctx;
    std::vector<dade_tensor *> kept;
    if (all_layers != nullptr) {
        kept.reserve(size_t(num_layers) + 1);
    }
    auto          norm = child<LayerNorm>(*this, "layer_norm");
    dade_tensor * pos  = child<Wav2Vec2PositionalConvEmbedding>(*this, "pos_conv_embed")->forward(ctx, x);
    dade_tensor * h    = dade_add(c, x, dade_ext_cont(c, pos));
    // The post-norm layers expect a normalised state, so the norm goes on the sum of features and
    // positions, before that state is kept as the first entry.
    if (!stable_layer_norm) {
        h = norm->forward(ctx, h);
    }
    for (int32_t i = 0; i < num_layers; ++i) {
        if (all_layers != nullptr) {
            // The state is kept before the layer runs, so entry i is the input of layer i. The
            // last layer's output is added after the loop, which makes 25 entries for 24 layers.
            kept.push_back(h);
        }
        h = child<Wav2Vec2EncoderLayer>(*this, "layers." + std::to_string(i))->forward(ctx, h);
    }
    // This has to precede the last push, so that the final entry is the normalised output. The
    // earlier entries of this form stay unnormalised.
    if (stable_layer_norm) {
        h = norm->forward(ctx, h);
    }
    // With no layers there is a single state, which is handed out without a join. The third axis
    // is also the batch axis, so its extent counts states only for a batch of 1, as the runner
    // feeds it.
    if (all_layers != nullptr) {
        kept.push_back(h);
        *all_layers = kept.size() == 1 ? kept[0] : dade_ext_vec_concat(c, kept, 2);
    }
    return h;
}

Wav2Vec2Model::Wav2Vec2Model(const Wav2Vec2Config & config) :
    embed_dim(config.embed_dim),
    conv_dim(config.conv_dim),
    num_heads(config.num_heads),
    num_layers(config.num_layers),
    feat_extract_norm(config.feat_extract_norm),
    conv_bias(config.conv_bias),
    stable_layer_norm(config.stable_layer_norm) {
    // Checking first means that a bad configuration throws before any block constructor divides by
    // or indexes with its values.
    config.validate();
    blocks["feature_extractor"]  = std::make_shared<Wav2Vec2FeatureEncoder>(config);
    blocks["feature_projection"] = std::make_shared<Wav2Vec2FeatureProjection>(config);
    blocks["encoder"]            = std::make_shared<Wav2Vec2Encoder>(config);
}

dade_tensor * Wav2Vec2Model::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor ** all_layers) {
    dade_tensor * features = child<Wav2Vec2FeatureEncoder>(*this, "feature_extractor")->forward(ctx, x);
    dade_tensor * h        = child<Wav2Vec2FeatureProjection>(*this, "feature_projection")->forward(ctx, features);
    return child<Wav2Vec2Encoder>(*this, "encoder")->forward(ctx, h, all_layers);
}

// -- runner --

namespace {

// The tensor lookup in detect_from_weights needs the dot, while the model is given the prefix
// without it. One dot is removed at most, and the empty test guards back(), which is undefined on
// an empty string.
std::string without_trailing_dot(const std::string & prefix) {
    return !prefix.empty() && prefix.back() == '.' ? prefix.substr(0, prefix.size() - 1) : prefix;
}

} // namespace

// Members are initialised in the order the class declares them: config, model, prefix. The model
// can therefore read config, but detection has to use prefix_in because prefix is not set yet.
// Changing config later does not rebuild the blocks.
Wav2Vec2ModelRunner::Wav2Vec2ModelRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
                                         const std::string & prefix_in,
                                         std::shared_ptr<DeviceResidencyManager> residency,
                                         const Wav2Vec2Config * given) :
    DADERunner(backend, std::move(residency)),
    config(given != nullptr ? *given : Wav2Vec2Config::detect_from_weights(tensor_storage_map, prefix_in)),
    model(config),
    prefix(prefix_in) {
    model.init(params_ctx, tensor_storage_map, without_trailing_dot(prefix));
    LOG_INFO("%s", get_desc().c_str());
}

Wav2Vec2ModelRunner::~Wav2Vec2ModelRunner() = default;

// The prefix is trimmed as in the constructor, so the names reported match those the parameters
// were loaded under.
void Wav2Vec2ModelRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    model.get_param_tensors(tensors, without_trailing_dot(prefix));
}

// Sums are kept in double so that long waveforms do not lose precision. The variance divides by n,
// not n - 1: samples 1 and 3 have mean 2 and variance 1 and become about -1 and 1.
std::vector<float> Wav2Vec2ModelRunner::normalized(const std::vector<float> & samples) {
    const size_t n   = samples.size();
    double       sum = 0.0;
    for (float s : samples) {
        sum += s;
    }
    const double mean = n > 0 ? sum / double(n) : 0.0;
    double       sq   = 0.0;
    for (float s : samples) {
        sq += (double(s) - mean) * (double(s) - mean);
    }
    const double       variance = n > 0 ? sq / double(n) : 0.0;
    // The 1e-7 keeps the root above zero, so a silent or constant waveform comes out as about zero
    // instead of dividing by zero.
    const float        scale    = float(1.0 / std::sqrt(variance + 1e-7));
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = float((double(samples[i]) - mean) * double(scale));
    }
    return out;
}

dv::Tensor<float> Wav2Vec2ModelRunner::compute(int n_threads, const std::vector<float> & mono_waveform) {
    const int64_t n = int64_t(mono_waveform.size());
    // A short waveform is turned away before any graph is built, as a convolution would have fewer
    // inputs than its kernel.
    if (feature_frames(n, config.conv_layers) < 1) {
        // This runs feature_frames backwards from one frame, last layer first. With seven layers
        // it goes 2, 4, 9, 19, 39, 79 and ends at 400 samples, or 25 ms.
        const int64_t needed = [&] {
            int64_t L = 1;
            for (int32_t i = config.conv_layers - 1; i >= 0; --i) {
                L = (L - 1) * kConvStrides[i] + kConvKernels[i];
            }
            return L;
        }();
        LOG_ERROR("wav2vec2: the driving waveform holds %lld samples; at least %lld at 16 kHz are needed for one "
                  "feature frame",
                  (long long) n, (long long) needed);
        return {};
    }
    const dv::Tensor<float> input({ n, 1, 1 }, normalized(mono_waveform));
    // The lambda holds input by reference, so input must stay alive until this call returns.
    auto result = DADERunner::compute([&]() { return build_graph(input); }, n_threads, true, false);
    return restore_trailing_singleton_dims(std::move(result), 3);
}

dade_cgraph * Wav2Vec2ModelRunner::build_graph(const dv::Tensor<float> & input) {
    dade_cgraph *     gf = new_graph_custom(16384);
    dade_tensor *     x  = make_optional_input(input);
    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     all = nullptr;
    // The encoder's own return value is dropped, because the last entry of the stack is that same
    // final state.
    model.forward(&ctx, x, &all);
    DADE_ASSERT(all != nullptr);
    // Expanding from the stack alone pulls in every step it depends on, so no other tensor has to
    // be added to the graph.
    dade_build_forward_expand(gf, all);
    return gf;
}

} // namespace Wav2Vec2
