// The Oobleck autoencoder's runtime and graphs (see oobleck_audio_vae.h).
// Each direction keeps one graph: its tensor context holds records only and
// its graph allocator places the activations in one backend buffer,
// reserved when the graph is built. A block's transposed convolution makes
// (L + 1) x s frames and the slice after it trims ceil(s / 2) at each end,
// so an even stride multiplies the length exactly and an odd one gives one
// frame less. A context that runs out of records would end the process in
// the library, so the arena is checked before each block is built.
#include "framework/codecs/oobleck_audio_vae.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "dade-alloc.h"
#include "framework/codecs/oobleck_audio_vae_weights.h"
#include "framework/core/tensor_io.h"
#include "framework/debug/logging.h"
#include "framework/modules/layout.h"
#include "framework/modules/primitives.h"

namespace engine::codecs {

using namespace engine::core;
using namespace engine::modules;
using debug::ms_since;

namespace {

// build() charges the overhead of this full capacity to the record arena, so raising it also
// raises the smallest graph_bytes that works, however few nodes the graph uses.
constexpr size_t kGraphNodes = 524288;
// Bounds on the tensor records one residual unit and one block add.
constexpr int64_t kUnitTensors = 96;
// Comes to 3 x 96 + 64 = 352 records: three residual units, plus 64 for the activation, the
// resampling convolution and the slice. Adding operations to a block means checking that these
// bounds still cover it.
constexpr int64_t kBlockTensors = 3 * kUnitTensors + 64;

struct DadeContextDeleter {
    void operator()(dade_context * c) const { dade_free(c); }
};

// Rounds up, so strides 2, 5 and 6 give 1, 3 and 3. The encoder pads by this amount and the
// decoder trims by it.
int32_t half_stride(int64_t s) { return (int32_t) std::ceil((float) s * 0.5f); }

}  // namespace

struct OobleckAudioVaeRuntime::Impl {
    // One built graph for one direction and one input size. It owns its context and allocator but
    // only borrows the backend and the weights, which must outlive it.
    struct Graph {
        // Also selects the code path: build() and run() compare it with "encode" and treat
        // everything else as decode. The pointer is not owned, so it must refer to a string that
        // outlives the graph, such as a literal.
        const char * direction = "";  // "encode" or "decode"
        dade_backend_t backend = nullptr;
        BackendType backend_type = BackendType::cpu;
        int threads = 1;
        OobleckAudioVaeConfig config;
        OobleckAudioVaeRuntimeOptions options;
        const OobleckAudioVaeWeights * weights = nullptr;
        int64_t samples = 0;  // encode
        int64_t batch = 0;    // decode
        int64_t frames = 0;
        int64_t output_frames = 0;
        std::unique_ptr<dade_context, DadeContextDeleter> context;
        TensorValue input;
        dade_tensor * output = nullptr;
        dade_cgraph * graph = nullptr;
        dade_gallocr_t allocator = nullptr;

        // Also runs when build() throws halfway, so the allocator may still be null here. The
        // unique_ptr member makes Graph non-copyable, which keeps the raw allocator handle from
        // being freed twice.
        ~Graph() {
            if (allocator) dade_gallocr_free(allocator);
            context.reset();
        }

        std::string key(const char * what) const {
            return std::string("framework.oobleck_audio_vae.") + direction + "." + what;
        }

        // Turns a record count into bytes and compares it with what is left of the arena. It
        // reserves nothing, so it has to be called before the tensors it covers are created.
        void check_arena(int64_t tensors) const {
            dade_context * c = context.get();
            const size_t need = (size_t) tensors * dade_tensor_overhead();
            if (dade_get_mem_size(c) - dade_used_mem(c) < need) {
                throw std::runtime_error("Oobleck audio VAE " + std::string(direction) + " graph arena of " +
                                         std::to_string(options.graph_bytes) + " bytes is too small");
            }
        }

        SnakeBeta1dModule snake(int64_t C) const { return SnakeBeta1dModule(SnakeBeta1dConfig{C, config.snake_logscale}); }

        // The bias flag follows the bound weights, so whether a convolution has a bias is decided
        // by the checkpoint and not by the config.
        TensorValue conv(ModuleBuildContext & b, const TensorValue & x, const Conv1dWeights & w, int64_t in,
                         int64_t out, int64_t k, int64_t stride, int32_t pad, int32_t dil) const {
            Conv1dConfig cc{in, out, k, (int32_t) stride, pad, dil, w.bias.has_value()};
            return Conv1dModule(cc).build(b, x, w);
        }

        // The sum at the end needs both branches to have the same length. A kernel of 7 with
        // dilation d spans 6d + 1 frames, and padding 3d on each side makes up the 6d lost: for d
        // = 9 the span is 55 and the padding 27. The second convolution has kernel 1 and needs no
        // padding.
        TensorValue residual_unit(ModuleBuildContext & b, const TensorValue & x, const OobleckResidualUnitWeights & w,
                                  int64_t C, int32_t d) const {
            check_arena(kUnitTensors);
            TensorValue y = snake(C).build(b, x, w.snake1);
            y = conv(b, y, w.conv1, C, C, 7, 1, 3 * d, d);
            y = snake(C).build(b, y, w.snake2);
            y = conv(b, y, w.conv2, C, C, 1, 1, 0, 1);
            return AddModule().build(b, x, y);
        }

        // The plan has one entry more than there are strides: block i works at plan[i] channels
        // and its last convolution moves to plan[i + 1]. With the default strides the length
        // shrinks by 2 x 2 x 4 x 4 x 5 x 6 = 1920, so 48000 samples become 25 latent frames.
        TensorValue encoder(ModuleBuildContext & b, TensorValue x) const {
            const std::vector<int64_t> plan = channel_plan(config);
            const size_t n = config.strides.size();
            const OobleckAudioVaeWeights & w = *weights;
            check_arena(kBlockTensors);
            x = conv(b, x, w.encoder_input, config.audio_channels, plan[0], 7, 1, 3, 1);
            for (size_t i = 0; i < n; i++) {
                check_arena(kBlockTensors);
                const OobleckEncoderBlockWeights & bw = w.encoder_blocks[i];
                // Stacked dilations 1, 3 and 9 let one output frame see 1 + 6 x (1 + 3 + 9) = 79
                // input frames.
                const int32_t dil[3] = {1, 3, 9};
                for (int u = 0; u < 3; u++) x = residual_unit(b, x, bw.units[u], plan[i], dil[u]);
                x = snake(plan[i]).build(b, x, bw.snake);
                const int64_t s = config.strides[i];
                // With kernel 2s and this padding, an even stride turns L frames into floor(L / s)
                // and an odd one into floor((L + 1) / s). For s = 5 and L = 750 that is (750 + 6 -
                // 10) / 5 rounded down, plus 1, or 150.
                x = conv(b, x, bw.conv, plan[i], plan[i + 1], 2 * s, s, half_stride(s), 1);
            }
            check_arena(kBlockTensors);
            x = snake(plan[n]).build(b, x, w.encoder_snake);
            // The output width is encoder_latent_dim, 128 by default, while the decoder takes
            // latent_dim, 64 by default, so with these defaults the encoder's output does not fit
            // the decoder's input directly.
            return conv(b, x, w.encoder_output, plan[n], config.encoder_latent_dim, 3, 1, 1, 1);
        }

        TensorValue decoder(ModuleBuildContext & b, TensorValue x) const {
            const std::vector<int64_t> plan = channel_plan(config);
            const size_t n = config.strides.size();
            const OobleckAudioVaeWeights & w = *weights;
            check_arena(kBlockTensors);
            x = conv(b, x, w.decoder_input, config.latent_dim, plan[n], 7, 1, 3, 1);
            for (size_t j = 1; j <= n; j++) {
                check_arena(kBlockTensors);
                const OobleckDecoderBlockWeights & bw = w.decoder_blocks[j - 1];
                // The decoder walks the plan and strides backwards while its own blocks are stored
                // in decoding order. With the defaults, j = 1 uses decoder_blocks[0], stride 6,
                // and goes from plan[6] = 2048 to plan[5] = 1024 channels.
                const int64_t s = config.strides[n - j], in = plan[n - j + 1], out = plan[n - j];
                // Taken before x is overwritten, because the slice length below depends on the
                // length that entered the transposed convolution.
                const int64_t L = x.shape.dims[2];
                x = snake(in).build(b, x, bw.snake);
                ConvTranspose1dConfig tc{in, out, 2 * s, (int32_t) s, 0, 1, bw.conv.bias.has_value()};
                x = ConvTranspose1dModule(tc).build(b, x, bw.conv);
                const int32_t h = half_stride(s);
                // For s = 6 and L = 25, 156 frames lose 3 at each end and leave 150. For s = 5 and
                // L = 150, 755 frames leave 749, and later blocks multiply that missing frame: 25
                // latent frames give 47936 samples with the default strides, not 48000.
                x = SliceModule(SliceConfig{2, h, (L + 1) * s - 2 * h}).build(b, x);
                const int32_t dil[3] = {1, 3, 9};
                for (int u = 0; u < 3; u++) x = residual_unit(b, x, bw.units[u], out, dil[u]);
            }
            check_arena(kBlockTensors);
            x = snake(plan[0]).build(b, x, w.decoder_snake);
            x = conv(b, x, w.decoder_output, plan[0], config.audio_channels, 7, 1, 3, 1);
            // Without this step nothing here bounds the decoded samples, so values beyond -1 and 1
            // can reach the caller.
            if (config.final_tanh) x = TanhModule().build(b, x);
            return x;
        }

        void build() {
            const bool enc = std::string(direction) == "encode";
            const auto start = std::chrono::steady_clock::now();
            dade_init_params p = {(size_t) options.graph_bytes, nullptr, true};
            // A graph_bytes of 0, which is the default in the options, skips dade_init and ends in
            // the exception below, so the caller has to set a size.
            context.reset(options.graph_bytes > 0 ? dade_init(p) : nullptr);
            if (!context) {
                throw std::runtime_error(std::string("Oobleck audio VAE ") + direction +
                                         " dade context initialization failed");
            }
            // The build contexts receive raw pointers into these strings, so both are named locals
            // that live until the graph is complete.
            const std::string in_label = key("inputs"), body_label = std::string("framework.oobleck_audio_vae.") + direction;
            ModuleBuildContext in{context.get(), in_label.c_str(), backend_type};
            // Encoding is fixed to a batch of 1; only decoding has a variable batch.
            const TensorShape shape = enc ? TensorShape::from_dims({1, config.audio_channels, samples})
                                          : TensorShape::from_dims({batch, config.latent_dim, frames});
            check_arena(2);
            input = make_tensor(in, DADE_TYPE_F32, shape);
            dade_set_input(input.tensor);
            ModuleBuildContext b{context.get(), body_label.c_str(), backend_type};
            TensorValue out = enc ? encoder(b, input) : decoder(b, input);
            // This may hand back a different tensor, so the output pointer, its length and the
            // output mark are all taken from the result and not from the network's last layer.
            out = ensure_backend_addressable_layout(b, out);
            output = out.tensor;
            output_frames = out.shape.dims[out.shape.rank - 1];
            dade_set_output(output);
            // Expresses the graph's own bytes as a number of tensor records. The division rounds
            // down and the + 1 makes up for it: 1000 bytes at 300 per record give 4 records, or
            // 1200 bytes.
            check_arena((int64_t) (dade_graph_overhead_custom(kGraphNodes, false) / dade_tensor_overhead()) + 1);
            graph = dade_new_graph_custom(context.get(), kGraphNodes, false);
            dade_build_forward_expand(graph, output);
            allocator = dade_gallocr_new(dade_backend_get_default_buffer_type(backend));
            // The tests run left to right, so nothing is reserved without an allocator and nothing
            // is placed without a reservation. Doing this once here means run() only uploads,
            // computes and reads back.
            if (allocator == nullptr || !dade_gallocr_reserve(allocator, graph) ||
                !dade_gallocr_alloc_graph(allocator, graph)) {
                throw std::runtime_error(std::string("Oobleck audio VAE ") + direction +
                                         " backend buffer allocation failed");
            }
            if (enc) {
                debug::timing_log_scalar(key("graph_frames"), samples);
            } else {
                debug::timing_log_scalar(key("graph_batch"), batch);
                debug::timing_log_scalar(key("graph_latent_frames"), frames);
                debug::timing_log_scalar(key("graph_output_frames"), output_frames);
            }
            debug::timing_log_scalar(key("graph_build_ms"), ms_since(start));
        }

        // Can be repeated on a built graph, since each call overwrites the input and recomputes.
        // The length must match the built size exactly: a decode of batch 2 with 64 latent
        // channels and 25 frames wants 3200 values.
        std::vector<float> run(const std::vector<float> & values) const {
            const bool enc = std::string(direction) == "encode";
            const int64_t want = enc ? samples * config.audio_channels : config.latent_dim * batch * frames;
            if ((int64_t) values.size() != want) {
                throw std::runtime_error(enc ? "Oobleck audio VAE encode input shape mismatch"
                                             : "Oobleck audio VAE latent shape mismatch");
            }
            const auto start = std::chrono::steady_clock::now();
            write_tensor_f32(input, values);
            debug::timing_log_scalar(key("input_upload_ms"), ms_since(start));
            // Set before every compute because the backend belongs to the execution context, not
            // to this graph.
            set_backend_threads(backend, threads);
            const auto compute_start = std::chrono::steady_clock::now();
            const std::string label = std::string("framework.oobleck_audio_vae.") + direction;
            const dade_status st = compute_backend_graph(backend, graph, nullptr, label.c_str());
            debug::timing_log_scalar(key("graph_compute_ms"), ms_since(compute_start));
            if (st != DADE_STATUS_SUCCESS) {
                throw std::runtime_error(std::string("Oobleck audio VAE ") + direction + " graph compute failed");
            }
            const auto read_start = std::chrono::steady_clock::now();
            std::vector<float> out = read_tensor_f32(output);
            debug::timing_log_scalar(key("output_read_ms"), ms_since(read_start));
            debug::timing_log_scalar(key("total_ms"), ms_since(start));
            return out;
        }
    };

    // Shared ownership keeps the source alive until the weights are bound, which is put off until
    // the first prepare call.
    std::shared_ptr<const assets::TensorSource> source;
    // Held by reference, so the context must outlive the runtime.
    ExecutionContext & execution_context;
    OobleckAudioVaeConfig config;
    OobleckAudioVaeRuntimeOptions options;
    std::unique_ptr<OobleckAudioVaeWeights> weights;
    std::unique_ptr<Graph> encode_graph;
    std::unique_ptr<Graph> decode_graph;

    Impl(std::shared_ptr<const assets::TensorSource> s, ExecutionContext & ctx, OobleckAudioVaeConfig c,
         OobleckAudioVaeRuntimeOptions o)
        : source(std::move(s)), execution_context(ctx), config(std::move(c)), options(o) {
        // Tests the member, because the parameter s has already been moved from and is null.
        if (!source) throw std::runtime_error("Oobleck audio VAE runtime requires tensor source");
        if (config.sample_rate < 1 || config.audio_channels < 1 || config.channels < 1 ||
            config.encoder_latent_dim < 1 || config.latent_dim < 1) {
            throw std::runtime_error("Oobleck audio VAE config dimensions must be positive");
        }
        // Each stride needs its own step in the channel plan, from plan[i] to plan[i + 1], so
        // unequal lists would index past one of them.
        if (config.c_mults.empty() || config.c_mults.size() != config.strides.size()) {
            throw std::runtime_error("Oobleck audio VAE c_mults and strides must have matching positive sizes");
        }
        if (!config.use_snake) {
            throw std::runtime_error("Oobleck audio VAE framework runtime currently supports SnakeBeta checkpoints");
        }
        for (int64_t s : config.strides) {
            if (s < 1) throw std::runtime_error("Oobleck audio VAE strides must be positive");
        }
    }

    // The graphs point at the weights, so they go first. Destruction by member order would give
    // the same sequence; keep weights declared before the graphs.
    ~Impl() {
        decode_graph.reset();
        encode_graph.reset();
        weights.reset();
    }

    // If binding throws, weights stays null and the next call tries again.
    const OobleckAudioVaeWeights & require_weights() {
        if (!weights) weights = bind_oobleck_weights(source, execution_context, config, options);
        return *weights;
    }

    // Copies the raw weights pointer, so require_weights() must have run before. The thread count
    // is also captured here, with anything below 1 raised to 1, and a later config change reaches
    // only newly made graphs.
    std::unique_ptr<Graph> new_graph(const char * direction) {
        auto g = std::make_unique<Graph>();
        g->direction = direction;
        g->backend = execution_context.backend();
        g->backend_type = execution_context.backend_type();
        g->threads = std::max(1, (int) execution_context.config().threads);
        g->config = config;
        g->options = options;
        g->weights = weights.get();
        return g;
    }

    void prepare_encode(int64_t samples) {
        require_weights();
        if (encode_graph && encode_graph->samples == samples) return;
        if (samples < 1 || execution_context.backend() == nullptr) {
            throw std::runtime_error("Oobleck audio VAE encode graph initialization failed");
        }
        auto g = new_graph("encode");
        g->samples = samples;
        // The new graph is finished before it replaces the old one, so a failed build leaves the
        // previous graph usable. The price is that both buffers exist for a moment.
        g->build();
        encode_graph = std::move(g);
    }

    void prepare_decode(int64_t batch, int64_t frames) {
        require_weights();
        // Batch and frames must both match, since 1 x 50 and 2 x 25 hold the same number of values
        // but need different shapes.
        if (decode_graph && decode_graph->batch == batch && decode_graph->frames == frames) return;
        if (batch < 1 || frames < 1 || execution_context.backend() == nullptr) {
            throw std::runtime_error("Oobleck audio VAE decode graph initialization failed");
        }
        auto g = new_graph("decode");
        g->batch = batch;
        g->frames = frames;
        g->build();
        decode_graph = std::move(g);
    }
};

OobleckAudioVaeRuntime::OobleckAudioVaeRuntime(std::shared_ptr<const assets::TensorSource> source,
                                               ExecutionContext & execution_context, OobleckAudioVaeConfig config,
                                               OobleckAudioVaeRuntimeOptions options)
    : impl_(std::make_unique<Impl>(std::move(source), execution_context, std::move(config), options)) {}

// Defaulted here and not in the header, because destroying the unique_ptr needs the full
// definition of Impl. A moved-from runtime has a null impl_ and can only be destroyed or assigned
// to.
OobleckAudioVaeRuntime::~OobleckAudioVaeRuntime() = default;
OobleckAudioVaeRuntime::OobleckAudioVaeRuntime(OobleckAudioVaeRuntime && other) noexcept = default;
OobleckAudioVaeRuntime & OobleckAudioVaeRuntime::operator=(OobleckAudioVaeRuntime && other) noexcept = default;

// Calling this first is optional, as encode_planar() does it too, but it moves the cost of binding
// and building out of the first encode.
void OobleckAudioVaeRuntime::prepare_encode(int64_t samples) { impl_->prepare_encode(samples); }
void OobleckAudioVaeRuntime::prepare_decode(int64_t batch, int64_t frames) { impl_->prepare_decode(batch, frames); }

std::vector<float> OobleckAudioVaeRuntime::encode_planar(const std::vector<float> & audio, int64_t samples) {
    const auto start = std::chrono::steady_clock::now();
    impl_->prepare_encode(samples);
    std::vector<float> out = impl_->encode_graph->run(audio);
    debug::timing_log_scalar("framework.oobleck_audio_vae.encode_planar_ms", ms_since(start));
    return out;
}

std::vector<float> OobleckAudioVaeRuntime::decode_planar(const std::vector<float> & latents, int64_t batch,
                                                         int64_t frames) {
    const auto start = std::chrono::steady_clock::now();
    impl_->prepare_decode(batch, frames);
    std::vector<float> out = impl_->decode_graph->run(latents);
    debug::timing_log_scalar("framework.oobleck_audio_vae.decode_planar_ms", ms_since(start));
    return out;
}

std::vector<runtime::AudioBuffer> OobleckAudioVaeRuntime::decode(const std::vector<float> & latents, int64_t batch,
                                                                 int64_t frames) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<float> planar = decode_planar(latents, batch, frames);
    const auto interleave_start = std::chrono::steady_clock::now();
    const int64_t C = impl_->config.audio_channels;
    // Derived from the result and not from frames times the strides, because odd strides shorten
    // the output. The division cannot be by zero: decode_planar() has already rejected a batch
    // below 1, and the constructor a channel count below 1.
    const int64_t T = (int64_t) planar.size() / (batch * C);
    std::vector<runtime::AudioBuffer> out;
    for (int64_t b = 0; b < batch; b++) {
        runtime::AudioBuffer a;
        a.sample_rate = (int32_t) impl_->config.sample_rate;
        a.channels = (int32_t) C;
        a.samples.resize((size_t) (T * C));
        for (int64_t c = 0; c < C; c++) {
            // Rows are ordered by batch item, then channel. In stereo, item 1 channel 0 is row 2
            // and starts at 2T; its sample t goes to position 2t of that item's buffer.
            const float * row = planar.data() + (b * C + c) * T;
            for (int64_t t = 0; t < T; t++) a.samples[(size_t) (t * C + c)] = row[t];
        }
        out.push_back(std::move(a));
    }
    debug::timing_log_scalar("framework.oobleck_audio_vae.decode.interleave_ms", ms_since(interleave_start));
    debug::timing_log_scalar("framework.oobleck_audio_vae.decode.audio_frames", T);
    debug::timing_log_scalar("framework.oobleck_audio_vae.decode.full_ms", ms_since(start));
    return out;
}

// The bound weights stay, so the next encode or decode only rebuilds its graph.
void OobleckAudioVaeRuntime::release_runtime_graphs() {
    impl_->encode_graph.reset();
    impl_->decode_graph.reset();
}

}  // namespace engine::codecs
