// The Silero network: per-chunk probabilities against the numpy network of
// vad_reference.py reading the same weight file; carried state and
// context; batch 2 against two streams; graph reuse; the chunk graph's
// thread count; weight placement per
// storage type, its conversions made once per graph; the refusals, a failed computation on a scripted device,
// the weight cache and runtimes built at once on one shared file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "audio_weights.h"
#include "table_fn.h"
#include "fake_vendor_registries.h"
#include "models/silero_vad/silero_runtime.h"
#include "vad_test_util.h"

namespace test_silero_network {

using namespace engine::models::silero_vad;
using audio_test::error_message;
using audio_test::ScratchDir;
using engine::assets::TensorStorageType;
using vad_test::cpu_context;

namespace {

// Writes small Silero weight files into scratch directories, loads them through the weight cache,
// builds runtimes on them and checks what the network computes and what state it keeps. Audio goes
// in either whole, through audio_forward, or as 512-sample chunks through infer_chunk, which
// carries hidden, cell and context state from call to call until reset. Most tests compare two
// routes to the same probabilities: numpy, another batch size, thread count or storage type, or a
// second runtime. The others check refusals, a failing device, sharing in the cache and path
// lookup. The scratch directory must outlive the use of its path, so the two are held together
// here.
struct SileroDir {
    ScratchDir dir;
    // Must stay declared after dir: members are initialised in declaration order, and this path is
    // created inside that directory.
    std::filesystem::path weights;
    // The dtype is the type stored in the file. It is separate from the storage type given to a
    // runtime, which decides what the weights are converted to.
    explicit SileroDir(audio_weights::SileroFixture kind = audio_weights::SileroFixture::seeded,
                       const std::string & dtype = "F32")
        : weights(audio_weights::write_silero_model_dir(dir.path() / "model", kind, dtype)) {}
};

// Copies chunk i, samples 512i up to 512(i + 1). The audio must reach that far, since a partial
// last chunk is not padded here.
std::vector<float> chunk_of(const std::vector<float> & audio, int64_t i) {
    return std::vector<float>(audio.begin() + i * 512, audio.begin() + (i + 1) * 512);
}

}  // namespace

TEST(SileroNetwork, ProbabilitiesMatchNumpyNetwork) {
    SileroDir model;
    // 48,000 / 512 is 93.75: 93 full chunks use 47,616 samples and the last one holds 384.
    const std::vector<float> audio = vad_test::generated_audio(48000, 3);  // 3 s, 94 chunks (last padded)
    vad_test::write_f32(model.dir / "audio.f32", audio);
    // The script is given the same weight file and the same samples, so a difference can only come
    // from the computation.
    const std::vector<double> expected =
        vad_test::numbers(vad_test::reference("silero " + model.weights.string() + " " + (model.dir / "audio.f32").string()));
    SileroRuntime rt(load_silero_weights_cached(model.weights), cpu_context(), TensorStorageType::f32);
    const std::vector<float> got = rt.audio_forward(audio, 1, int64_t(audio.size()), 16000);
    ASSERT_EQ(got.size(), 94u);
    // Both sizes are checked before the loop indexes the two lists together.
    ASSERT_EQ(expected.size(), got.size());
    double lo = 1.0, hi = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], expected[i], 1e-5) << "chunk " << i;
        lo = std::min(lo, expected[i]);
        hi = std::max(hi, expected[i]);
    }
    // The fixture must exercise the network: probabilities that vary and
    // stay away from saturation.
    EXPECT_GT(hi - lo, 0.05);
    EXPECT_GT(lo, 0.001);
    EXPECT_LT(hi, 0.999);
}

// Feeding chunks one at a time must give exactly what the whole waveform gives, which holds only
// if the state left by one chunk is what the next one starts from.
TEST(SileroNetwork, ChunksCarryStateAndContext) {
    SileroDir model;
    const std::vector<float> audio = vad_test::generated_audio(512 * 3, 5);
    SileroRuntime rt(load_silero_weights_cached(model.weights), cpu_context(), TensorStorageType::f32);
    const std::vector<float> whole = rt.audio_forward(audio, 1, 512 * 3, 16000);
    // Chunk-wise inference continues from whatever state the runtime holds, so the stream is
    // restarted before the whole-waveform result is repeated.
    rt.reset(1);
    for (int64_t i = 0; i < 3; ++i) {
        const std::vector<float> p = rt.infer_chunk(chunk_of(audio, i), 1, 16000);
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0], whole[size_t(i)]) << "chunk " << i;
        // The context is the last 64 samples of the chunk just taken, from 448 to 511 within it;
        // for i = 1 that is samples 960 to 1,023 of the audio.
        EXPECT_EQ(rt.context_state(), std::vector<float>(audio.begin() + i * 512 + 448, audio.begin() + (i + 1) * 512));
    }
    // One stream has 128 hidden values. If they were still zero, the equality above would say
    // nothing about carried state.
    EXPECT_NE(rt.hidden_state(), std::vector<float>(128, 0.0f));
    // A fresh stream starts from zeros again: the first chunk repeats.
    rt.reset(1);
    EXPECT_EQ(rt.context_state(), std::vector<float>(64, 0.0f));
    EXPECT_EQ(rt.infer_chunk(chunk_of(audio, 0), 1, 16000)[0], whole[0]);
    // ensure_state keeps a sized state and re-zeroes after reset.
    rt.reset(1);
    // A rate of 0 marks a state that has been reset and not yet sized; ensure_state then sets it
    // to 16,000.
    EXPECT_EQ(rt.state_sample_rate(), 0);
    rt.ensure_state(1, 16000);
    EXPECT_EQ(rt.state_sample_rate(), 16000);
    (void)rt.infer_chunk(chunk_of(audio, 0), 1, 16000);
    const std::vector<float> hidden = rt.hidden_state();
    // Batch and rate are unchanged, so this call must leave the state as it is. Zeroing here would
    // restart the stream in the middle.
    rt.ensure_state(1, 16000);
    EXPECT_EQ(rt.hidden_state(), hidden);
}

TEST(SileroNetwork, BatchOfTwoEqualsTwoStreams) {
    SileroDir model;
    // 513 x 4 is 2,052 samples, four more than four chunks, so the padded last chunk is covered in
    // the batch as well.
    const std::vector<float> a = vad_test::generated_audio(513 * 4, 11);
    const std::vector<float> b = vad_test::generated_audio(513 * 4, 12, 0.6f);
    SileroRuntime rt(load_silero_weights_cached(model.weights), cpu_context(), TensorStorageType::f32);
    const std::vector<float> pa = rt.audio_forward(a, 1, int64_t(a.size()), 16000);
    const std::vector<float> pb = rt.audio_forward(b, 1, int64_t(b.size()), 16000);
    std::vector<float> both = a;
    // A batch is laid out stream after stream, not interleaved: the second stream begins at sample
    // 2,052. The probabilities come back the same way, with its five values at 5 to 9.
    both.insert(both.end(), b.begin(), b.end());
    const std::vector<float> pab = rt.audio_forward(both, 2, int64_t(a.size()), 16000);
    ASSERT_EQ(pa.size(), 5u);  // 2052 samples: four chunks and a padded fifth
    ASSERT_EQ(pab.size(), 10u);
    for (size_t i = 0; i < 5; ++i) {
        // A small tolerance is used here instead of equality, because the batch of two runs
        // through a different graph than a single stream does.
        EXPECT_NEAR(pab[i], pa[i], 1e-6) << i;
        EXPECT_NEAR(pab[5 + i], pb[i], 1e-6) << i;
    }
    // The state stays sized for the last batch that ran.
    EXPECT_EQ(rt.state_batch(), 2);
}

// The chunk graph is too small to share out: at four configured threads
// it computes on one, with the probabilities of a one-thread runtime.
TEST(SileroNetwork, ChunkGraphTakesTheThreadsItsSizeIsWorth) {
    SileroDir model;
    const std::vector<float> audio = vad_test::generated_audio(512 * 6, 21);
    // The last value is the configured thread count, the only setting in which this context is
    // meant to differ from the one-thread runtime.
    engine::core::ExecutionContext four(engine::core::BackendConfig{engine::core::BackendType::cpu, 0, 4});
    SileroRuntime rt4(load_silero_weights_cached(model.weights), four, TensorStorageType::f32);
    SileroRuntime rt1(load_silero_weights_cached(model.weights), cpu_context(), TensorStorageType::f32);
    // Reads 0 until a chunk graph exists, so the later 1 is a choice made for the graph and not a
    // starting value.
    EXPECT_EQ(rt4.chunk_graph_threads(), 0);
    const std::vector<float> p4 = rt4.audio_forward(audio, 1, int64_t(audio.size()), 16000);
    const std::vector<float> p1 = rt1.audio_forward(audio, 1, int64_t(audio.size()), 16000);
    EXPECT_EQ(rt4.chunk_graph_threads(), 1);
    ASSERT_EQ(p4.size(), p1.size());
    // Compares bits, not values within a tolerance, which is stricter than comparing floats: 0.0
    // and -0.0 would differ.
    EXPECT_EQ(std::memcmp(p4.data(), p1.data(), p4.size() * sizeof(float)), 0);
}

TEST(SileroNetwork, GraphIsBuiltOncePerBatchSize) {
    SileroDir model;
    SileroRuntime rt(load_silero_weights_cached(model.weights), cpu_context(), TensorStorageType::f32);
    EXPECT_EQ(rt.graph_batch(), 0);
    // Builds the graph for one stream ahead of the first chunk.
    rt.prepare(16000);
    EXPECT_EQ(rt.graph_builds(), 1);
    (void)rt.infer_chunk(std::vector<float>(1024, 0.1f), 2, 16000);
    EXPECT_EQ(rt.graph_batch(), 2);
    EXPECT_EQ(rt.graph_builds(), 2);
    (void)rt.infer_chunk(std::vector<float>(512, 0.1f), 1, 16000);
    (void)rt.infer_chunk(std::vector<float>(512, 0.1f), 1, 16000);
    EXPECT_EQ(rt.graph_batch(), 1);
    // The count goes 1 for prepare, 2 for the batch of two and 3 on the return to one stream; the
    // second single-stream call adds nothing. Going back costs a build because the graph for the
    // earlier size was not kept, so alternating batch sizes is expensive.
    EXPECT_EQ(rt.graph_builds(), 3);
    EXPECT_EQ(error_message([&] { rt.ensure_chunk_graph(0); }), "Silero VAD chunk graph requires a positive batch size");
}

// Each refusal must come before the state is touched; otherwise a caller that catches the error
// would continue its stream from a damaged state.
TEST(SileroNetwork, RefusalsLeaveTheStateAlone) {
    SileroDir model;
    SileroRuntime rt(load_silero_weights_cached(model.weights), cpu_context(), TensorStorageType::f32);
    const std::vector<float> audio = vad_test::generated_audio(512, 2);
    (void)rt.infer_chunk(audio, 1, 16000);
    // Taken after one real chunk, so the state being protected is that of a running stream and not
    // the zeros of a fresh one.
    const std::vector<float> hidden = rt.hidden_state(), context = rt.context_state();
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> call;
        const char * message;
    };
    // The waveform row passes 100 samples where 2 x 60 = 120 are declared. The 8 kHz rows cover
    // the three entry points that take a rate.
    const Case cases[] = {
        {"511 samples", [&] { rt.infer_chunk(std::vector<float>(511), 1, 16000); }, "Silero VAD chunk input size mismatch"},
        {"8 kHz chunk", [&] { rt.infer_chunk(audio, 1, 8000); }, "Silero VAD 16k model only supports sample_rate=16000"},
        {"8 kHz prepare", [&] { rt.prepare(8000); }, "Silero VAD 16k model only supports sample_rate=16000"},
        {"waveform size", [&] { rt.audio_forward(std::vector<float>(100), 2, 60, 16000); }, "Silero VAD waveform size mismatch"},
        {"8 kHz waveform", [&] { rt.audio_forward(audio, 1, 512, 8000); }, "Silero VAD 16k model only supports sample_rate=16000"},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(error_message(c.call), c.message) << c.name;
        EXPECT_EQ(rt.hidden_state(), hidden) << c.name;
        EXPECT_EQ(rt.context_state(), context) << c.name;
    }
    // No samples is valid input and gives no probabilities, instead of an error.
    EXPECT_TRUE(rt.audio_forward({}, 1, 0, 16000).empty());
}

// Checks where a storage type applies and where it does not, then what it costs in accuracy.
// Matrices and kernels are listed apart because q8_0 quantises the former and leaves the kernels
// in f32.
TEST(SileroNetwork, PlacementPerStorageType) {
    struct Case {
        const char * dtype;
        TensorStorageType storage;
        dade_type matrices;  // stft basis and LSTM matrices
        dade_type kernels;   // the four encoder kernels and the projection
        // Grows with the loss of precision: 0 for f32, 2e-3 for f16 and 2e-2 for bf16 and q8_0.
        double tolerance;    // against the f32 probabilities
    };
    const Case cases[] = {
        {"F32", TensorStorageType::native, DADE_TYPE_F32, DADE_TYPE_F32, 0.0},
        {"BF16", TensorStorageType::native, DADE_TYPE_BF16, DADE_TYPE_BF16, 0.0},
        {"F32", TensorStorageType::f32, DADE_TYPE_F32, DADE_TYPE_F32, 0.0},
        {"F32", TensorStorageType::f16, DADE_TYPE_F16, DADE_TYPE_F16, 2e-3},
        {"F32", TensorStorageType::bf16, DADE_TYPE_BF16, DADE_TYPE_BF16, 2e-2},
        {"F32", TensorStorageType::q8_0, DADE_TYPE_Q8_0, DADE_TYPE_F32, 2e-2},
    };
    const std::vector<float> audio = vad_test::generated_audio(512 * 6, 9);
    SileroDir f32_model;
    // One f32 runtime on the f32 file is the yardstick for all rows.
    SileroRuntime ref(load_silero_weights_cached(f32_model.weights), cpu_context(), TensorStorageType::f32);
    const std::vector<float> expected = ref.audio_forward(audio, 1, int64_t(audio.size()), 16000);
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(c.dtype) + " as " + std::string(engine::assets::tensor_storage_type_name(c.storage)));
        SileroDir model(audio_weights::SileroFixture::seeded, c.dtype);
        SileroRuntime rt(load_silero_weights_cached(model.weights), cpu_context(), c.storage);
        const SileroBackendWeights & w = rt.backend_weights();
        EXPECT_EQ(w.stft_basis.tensor->type, c.matrices);
        EXPECT_EQ(w.lstm.weight_ih.tensor->type, c.matrices);
        EXPECT_EQ(w.lstm.weight_hh.tensor->type, c.matrices);
        for (const auto * conv : {&w.conv1, &w.conv2, &w.conv3, &w.conv4, &w.final_conv}) {
            EXPECT_EQ(conv->weight.tensor->type, c.kernels);
            // Biases stay in f32 whatever storage type is asked for, here and in the LSTM below.
            EXPECT_EQ(conv->bias->tensor->type, DADE_TYPE_F32);
        }
        EXPECT_EQ(w.lstm.bias_ih.tensor->type, DADE_TYPE_F32);
        const std::vector<float> got = rt.audio_forward(audio, 1, int64_t(audio.size()), 16000);
        // Weights converted or re-laid for the graph are copied once when it
        // is built, never per chunk.
        dade_cgraph * graph = rt.chunk_graph();
        // Read after audio_forward, which has built the graph by then; the walk below needs it.
        ASSERT_NE(graph, nullptr);
        for (int i = 0; i < dade_graph_n_nodes(graph); ++i) {
            EXPECT_NE(dade_graph_node(graph, i)->op, DADE_OP_CPY) << "node " << i;
        }
        // A bf16 file holds rounded weights: compare it with bf16 tolerance.
        const double tol = std::string(c.dtype) == "BF16" ? 2e-2 : c.tolerance;
        // The extra 1e-7 leaves the rows with zero tolerance room for the last bits of a float.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], tol + 1e-7) << i;
    }
}

// A bad shape gets past the loader and is caught on construction, with the tensor's name in the
// message.
TEST(SileroNetwork, WrongTensorShapeIsRefusedWhenTheRuntimeIsBuilt) {
    ScratchDir dir;
    std::vector<audio_weights::ValuedWeight> w = audio_weights::silero_weights();
    for (auto & x : w) {
        if (x.weight.name == "conv2.weight") {
            x.weight.shape = {64, 128, 5};
            // The values are resized along with the shape, to 40,960, so the file agrees with
            // itself and only the network's expectation is violated.
            x.values.resize(64 * 128 * 5, 0.01f);
        }
    }
    audio_weights::write_safetensors(dir / "silero_vad_16k.safetensors", w);
    const auto weights = load_silero_weights_cached(dir / "silero_vad_16k.safetensors");  // loads fine
    EXPECT_EQ(error_message([&] { SileroRuntime rt(weights, cpu_context(), TensorStorageType::f32); }),
              "tensor shape mismatch for conv2.weight");
    EXPECT_EQ(error_message([&] { SileroRuntime rt(nullptr, cpu_context(), TensorStorageType::f32); }),
              "Silero VAD runtime requires weights");
    // A weights object that exists but has no tensor source is refused with its own message, apart
    // from the null pointer above.
    EXPECT_EQ(error_message([&] { SileroRuntime rt(std::make_shared<SileroWeights>(), cpu_context(), TensorStorageType::f32); }),
              "Silero VAD weights require a tensor source");
}

// The bits of a state: the scripted device leaves whatever its buffers
// held, NaNs among them, and a kept state keeps those bits.
std::vector<uint32_t> state_bits(const std::vector<float> & v) {
    std::vector<uint32_t> bits(v.size());
    std::memcpy(bits.data(), v.data(), v.size() * sizeof(float));
    return bits;
}

// A failed graph run must surface as an exception and leave hidden, cell and context values as
// they were, so the stream is not advanced by a chunk that was never computed.
TEST(SileroNetwork, FailedComputationThrowsAndKeepsTheState) {
    fake_vendor::Registries & fakes = fake_vendor::registries();
    // The scripted devices are shared through one registry, so settings are cleared on entry and
    // again at the end; otherwise the failure set below would reach later tests.
    fakes.reset();
    SileroDir model;
    engine::core::ExecutionContext gpu(engine::core::BackendConfig{engine::core::BackendType::cuda, 0, 1});
    SileroRuntime rt(load_silero_weights_cached(model.weights), gpu, TensorStorageType::f32);
    rt.prepare(16000);
    const std::vector<float> audio = vad_test::generated_audio(512, 4);
    (void)rt.infer_chunk(audio, 1, 16000);  // the scripted device computes nothing but succeeds
    const std::vector<float> hidden = rt.hidden_state(), cell = rt.cell_state(), context = rt.context_state();
    // Set only after one chunk has succeeded, so that there is a state to lose.
    fakes.cuda.device(0).cfg.compute_status = DADE_STATUS_FAILED;
    // The failing call gets different audio from the first one. With the same samples, a context
    // overwritten too early would look unchanged.
    EXPECT_EQ(error_message([&] { rt.infer_chunk(vad_test::generated_audio(512, 8), 1, 16000); }),
              "Silero VAD graph compute failed with status -1");
    // Compared as bits because a NaN is not equal to itself, so comparing the float vectors could
    // fail on an untouched state.
    EXPECT_EQ(state_bits(rt.hidden_state()), state_bits(hidden));
    EXPECT_EQ(state_bits(rt.cell_state()), state_bits(cell));
    EXPECT_EQ(state_bits(rt.context_state()), state_bits(context));
    fakes.reset();
}

TEST(SileroWeightsCache, SpellingsShareOneObjectUntilAllHoldersLetGo) {
    SileroDir model;
    // Names the same file through an extra "." component, so the two paths differ as text and a
    // cache keyed on the raw spelling would load twice.
    const auto dotted = model.dir.path() / "model" / "." / "silero_vad_16k.safetensors";
    // Watches the object without owning it, so the check after the block sees whether anyone else
    // still does.
    std::weak_ptr<const SileroWeights> seen;
    {
        const auto a = load_silero_weights_cached(model.weights);
        const auto b = load_silero_weights_cached(dotted);
        EXPECT_EQ(a.get(), b.get());
        seen = a;
    }
    // Both holders ended with the block. If the cache itself held a strong reference, the weights
    // would stay in memory and this would fail.
    EXPECT_TRUE(seen.expired());
    // The first spelling loaded is now the dotted one, which shows that sharing does not depend on
    // which comes first and that an expired entry can be loaded again.
    const auto c = load_silero_weights_cached(dotted);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(load_silero_weights_cached(model.weights).get(), c.get());
}

TEST(SileroWeightsCache, RuntimesBuiltAtOnceShareTheFile) {
    SileroDir model;
    const auto weights = load_silero_weights_cached(model.weights);
    const std::vector<float> audio = vad_test::generated_audio(512 * 2, 6);
    SileroRuntime ref(weights, cpu_context(), TensorStorageType::f32);
    const std::vector<float> expected = ref.audio_forward(audio, 1, 1024, 16000);
    // One slot per thread, sized before the threads start: no two threads write the same element,
    // and the outer vector never reallocates under them.
    std::vector<std::vector<float>> got(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
        threads.emplace_back([&, t] {
            // Each round makes its own context and runtime and drops them again, so construction
            // and destruction overlap between threads while the weights stay shared.
            for (int round = 0; round < 3; ++round) {
                engine::core::ExecutionContext ctx(engine::core::BackendConfig{engine::core::BackendType::cpu, 0, 1});
                // Odd threads convert to f16 while even ones use f32, which mixes different
                // conversions of the same source tensors.
                SileroRuntime rt(weights, ctx, t % 2 ? TensorStorageType::f16 : TensorStorageType::f32);
                // Only the f32 threads keep a result, as they alone can be compared exactly; slots
                // 1 and 3 stay empty.
                if (t % 2 == 0) got[t] = rt.audio_forward(audio, 1, 1024, 16000);
            }
        });
    }
    // The threads refer to locals of this test and write to got, so they must all be finished
    // before the results are read.
    for (auto & th : threads) th.join();
    EXPECT_EQ(got[0], expected);
    EXPECT_EQ(got[2], expected);
}

TEST(SileroAssets, Resolution) {
    SileroDir model;
    const auto dir = model.dir.path() / "model";
    const SileroAssetPaths from_dir = resolve_silero_assets(dir);
    // Both sides are made canonical, since the scratch directory may itself lie behind a symbolic
    // link.
    EXPECT_EQ(from_dir.weights, std::filesystem::weakly_canonical(model.weights));
    EXPECT_EQ(from_dir.model_root, std::filesystem::weakly_canonical(dir));
    // A path to a file is taken as the weights whatever its name, and the directory holding it
    // becomes the model root.
    std::filesystem::copy_file(model.weights, model.dir / "other.bin");
    const SileroAssetPaths from_file = resolve_silero_assets(model.dir / "other.bin");
    EXPECT_EQ(from_file.model_root, std::filesystem::weakly_canonical(model.dir.path()));
    // The scratch root holds other.bin and the model directory but no weights under the expected
    // name. Neither is picked up instead, and the message gives the full path that was looked for.
    EXPECT_EQ(error_message([&] { resolve_silero_assets(model.dir.path()); }),
              "Silero VAD weights not found: " + (model.dir.path() / "silero_vad_16k.safetensors").string());
    // A path that does not exist gets a different message from a directory that lacks the weights.
    EXPECT_EQ(error_message([&] { resolve_silero_assets(model.dir / "missing"); }),
              "Silero VAD model path does not exist: " + (model.dir / "missing").string());
}

}  // namespace test_silero_network
