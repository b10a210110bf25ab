// The LoRA overlay and the song model's adapters. The merge of each mode
// equals doz2_reference.py's float32 merge exactly, through every reading
// path (values, stored bytes, backend upload); with cached uploads a
// second upload reads the base no more (a counting in-memory base) and
// each report line is written once; the song language model run on an
// adapted source gives the logits numpy gives on W + s B A; the adapter
// passes refuse every layout they do not serve, by name.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dade-alloc.h"
#include "dade-backend.h"
#include "doz2_song_model.h"
#include "framework/assets/lora_merge_rows.h"
#include "framework/assets/lora_source.h"
#include "framework/debug/logging.h"
#include "memory_source.h"
#include "models/doz2/doz2_lora.h"
#include "models/doz2/doz2_session.h"

namespace test_doz2_lora {

using namespace doz2_test;
using namespace engine::assets;
using audio_test::error_message;

namespace {

// Values come from a linear congruential generator that wraps modulo 2^32, so one seed gives the
// same numbers on every platform. The tests lean on this: they call it again with the same
// arguments, or store its result, instead of keeping tables of expected data.
std::vector<float> seeded(size_t n, float scale, uint32_t seed) {
    std::vector<float> v(n);
    uint32_t x = seed;
    for (float & f : v) {
        x = x * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which a float holds exactly, so the quotient lies in
        // [0, 1) and the result in [-scale/2, scale/2). For seed 1 and scale 2 the first state is
        // 1015568748, its upper bits are 3967065, the quotient is about 0.2365 and the value about
        // -0.527.
        f = (float(x >> 8) / float(1 << 24) - 0.5f) * scale;
    }
    return v;
}

// A backend tensor of the CPU backend that owns its buffer.
struct DeviceTensor {
    dade_context * ctx = nullptr;
    dade_backend_buffer_t buffer = nullptr;
    dade_tensor * t = nullptr;
    DeviceTensor(dade_type type, int64_t rows, int64_t cols) {
        dade_init_params p{};
        p.mem_size = dade_tensor_overhead() * 2;
        // The context holds tensor metadata alone; the data lives in the buffer that the backend
        // allocates below. That is why mem_size counts tensor overheads and no element bytes.
        p.no_alloc = true;
        ctx = dade_init(p);
        // The library lists the fastest-varying dimension first, so a row-major [rows, cols]
        // matrix is created as (cols, rows). Swapped arguments would keep the element count but
        // not the shape.
        t = dade_new_tensor_2d(ctx, type, cols, rows);
        buffer = dade_backend_alloc_ctx_tensors(ctx, cpu_context().backend());
    }
    ~DeviceTensor() {
        dade_backend_buffer_free(buffer);
        dade_free(ctx);
    }
    // Reads the tensor back through the backend and widens it to float. Whatever is not F32 is
    // read as two-byte halves, so the struct serves F32 and F16 tensors and no other type.
    std::vector<float> f32() const {
        std::vector<float> v(size_t(dade_nelements(t)));
        if (t->type == DADE_TYPE_F32) {
            dade_backend_tensor_get(t, v.data(), 0, v.size() * 4);
            return v;
        }
        std::vector<dade_fp16_t> h(v.size());
        dade_backend_tensor_get(t, h.data(), 0, h.size() * 2);
        for (size_t i = 0; i < v.size(); i++) v[i] = dade_fp16_to_fp32(h[i]);
        return v;
    }
};

// M = 6 is no multiple of the four rows that lora_merge_rows4_f32_avx2 takes at once, so a merge
// of this matrix in groups of four has two rows left over.
constexpr int64_t M = 6, N = 75, R = 3;  // 75 columns: every vector block and a tail

// "w" and "w2" hold the same numbers under two names. A test can put a delta on one and use the
// other as an untouched control, or adapt both and count their reads apart.
struct Fixture {
    std::shared_ptr<audio_test::MemorySource> base = std::make_shared<audio_test::MemorySource>();
    std::vector<float> w = seeded(M * N, 2.0f, 1), a = seeded(R * N, 1.0f, 2), b = seeded(M * R, 1.0f, 3);
    Fixture() {
        // b is [M, R] by rows, so index 4 = 1 * 3 + 1 is output row 1, rank step 1. That row then
        // has a gap between two live steps.
        b[4] = 0.0f;  // a skipped rank step
        base->add("w", "F32", {M, N}, audio_test::f32_bytes(w));
        base->add("w2", "F32", {M, N}, audio_test::f32_bytes(w));
        base->add("bias", "F32", {N}, audio_test::f32_bytes(seeded(N, 1.0f, 4)));
    }
    // Gives a delta with its own copies of a and b, so a test may spoil the result while the const
    // fixture stays whole. The order is rank, in_features (columns of w), out_features (rows of
    // w).
    LoraTensorDelta delta(float scale, LoraMergeMode mode) const {
        return LoraTensorDelta{a, b, R, N, M, scale, mode};
    }
};

// Passes the matrices as raw float files and the rest as a JSON request, then reads the answer
// into a vector while the scratch directory is still in scope.
std::vector<float> numpy_merge(const Fixture & f, float scale, const char * mode) {
    audio_test::ScratchDir dir;
    write_floats(dir / "w.f32", f.w);
    write_floats(dir / "a.f32", f.a);
    write_floats(dir / "b.f32", f.b);
    char s[32];
    // Nine significant digits are enough to identify any float32. 0.7f is written as 0.699999988,
    // which rounds back to the same float; with fewer digits some scales would reach Python as
    // another number and the exact comparison would fail.
    std::snprintf(s, sizeof s, "%.9g", double(scale));
    const std::string req = "{\"w\": \"" + (dir / "w.f32").string() + "\", \"a\": \"" + (dir / "a.f32").string() +
                            "\", \"b\": \"" + (dir / "b.f32").string() + "\", \"out\": \"" +
                            (dir / "out.f32").string() + "\", \"rows\": " + std::to_string(M) +
                            ", \"cols\": " + std::to_string(N) + ", \"rank\": " + std::to_string(R) +
                            ", \"scale\": " + s + ", \"mode\": \"" + mode + "\"}";
    audio_test::write_bytes(dir / "req.json", req);
    audio_test::run_command(RUNTIME_PYTHON " " + std::string(AUDIO_MODELS_TESTS_DIR) + "/doz2_reference.py merge " +
                            (dir / "req.json").string());
    return read_floats(dir / "out.f32");
}

// Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble.
// The copy takes the whole byte count, so the input has to be a multiple of four bytes long.
std::vector<float> bytes_as_f32(const std::vector<uint8_t> & bytes) {
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), bytes.size());
    return v;
}

}  // namespace

TEST(LoraSource, MergesEqualNumpyOnEveryPath) {
    const Fixture f;
    // Both modes run through the same checks, each against its own numpy result. The label goes to
    // Python as the mode and also marks a failed check.
    for (const auto & [mode, name] : {std::pair{LoraMergeMode::f32, "f32"}, {LoraMergeMode::bf16_rounded, "bf16"}}) {
        const float scale = 0.7f;
        const std::vector<float> want = numpy_merge(f, scale, name);
        const TensorSourcePtr src =
            make_lora_tensor_source(f.base, {{"w", f.delta(scale, mode)}}, {}, "test.lora", false);
        // Vector equality has no tolerance. A merge that sums the rank steps in another order or
        // rounds at another point can differ in the last bit, and that is enough to fail here.
        EXPECT_EQ(src->require_f32("w", std::nullopt), want) << name;
        const RawTensorData raw = src->require_tensor_data("w");
        EXPECT_EQ(raw.dtype, "F32");
        EXPECT_EQ(raw.shape, (std::vector<int64_t>{M, N}));
        EXPECT_EQ(bytes_as_f32(raw.bytes), want) << name;
        // The third path writes the merged weight into a real backend tensor and reads it back, so
        // a wrong row stride or element type in the upload would show.
        DeviceTensor t(DADE_TYPE_F32, M, N);
        src->set_backend_tensor(t.t, "w", TensorStorageType::f32, {M, N});
        EXPECT_EQ(t.f32(), want) << name;
        // Names without a delta read as the base.
        EXPECT_EQ(src->require_f32("w2", std::nullopt), f.w);
        // Without this check a delta that changed nothing, on both the numpy side and this one,
        // would pass all the comparisons above.
        EXPECT_NE(want, f.w);
    }
}

// The AVX2 row kernels give the portable kernel's bits, over column counts
// that reach every block and tail and rank steps with gaps.
TEST(LoraSource, VectorRowsEqualThePortableRows) {
    // The skip has to come before any call of an _avx2 function, since running those instructions
    // on a processor without them ends the process.
    if (!detail::lora_merge_has_avx2()) GTEST_SKIP() << "no AVX2 here";
    const int64_t rank = 5;
    // 7 and 8, and 23 and 24, stand on either side of a multiple of the eight floats in an AVX
    // register; 1 is shorter than any vector, and 75 and 130 leave remainders of 3 and 2.
    for (int64_t columns : {1, 7, 8, 23, 24, 64, 75, 130}) {
        const std::vector<float> a = seeded(size_t(rank * columns), 1.0f, 7);
        const std::vector<float> start = seeded(size_t(4 * columns), 3.0f, 8);
        const std::vector<float> ws = seeded(size_t(4 * rank), 1.0f, 9);
        // ks names the rank steps to apply and its length is passed as the count: 5 for all, 3 for
        // gaps. Steps 0 and 2 are left out in gaps, so the kernel has to pick its rows of a
        // through the list and cannot walk them in sequence.
        const std::vector<int64_t> all = {0, 1, 2, 3, 4}, gaps = {1, 3, 4};
        for (const std::vector<int64_t> * ks : {&all, &gaps}) {
            // Both copies begin from the same nonzero rows, so the rounding of each addition onto
            // an existing value is compared as well as the products.
            std::vector<float> portable = start, vector = start;
            for (int r = 0; r < 4; r++) {
                detail::lora_merge_row_f32(portable.data() + r * columns, a.data(), columns, columns, ks->data(),
                                           ws.data() + r * rank, int64_t(ks->size()));
                detail::lora_merge_row_f32_avx2(vector.data() + r * columns, a.data(), columns, columns, ks->data(),
                                                ws.data() + r * rank, int64_t(ks->size()));
            }
            EXPECT_EQ(vector, portable) << columns << " columns";
        }
        // The four-row kernel takes no step list, so its portable counterpart is run with all five
        // steps. It handles the four rows in one call, with columns as the distance from one row
        // to the next in both matrices.
        std::vector<float> portable = start, four = start;
        for (int r = 0; r < 4; r++) {
            detail::lora_merge_row_f32(portable.data() + r * columns, a.data(), columns, columns, all.data(),
                                       ws.data() + r * rank, rank);
        }
        detail::lora_merge_rows4_f32_avx2(four.data(), columns, a.data(), columns, columns, ws.data(), rank);
        EXPECT_EQ(four, portable) << columns << " columns, four rows";
    }
}

// With cached uploads a second upload of a merged weight reads the base
// once in all; each report fires once, when every delta was merged or
// uploaded; an override reads and uploads as its fixed values.
TEST(LoraSource, CachedUploadsAndReports) {
    const Fixture f;
    // The log is set up before the source exists, so the counts below cover the whole life of the
    // overlay.
    LogFile log;
    TensorOverride bias{{N}, seeded(N, 3.0f, 9)};
    const TensorSourcePtr src = make_lora_tensor_source(
        f.base, {{"w", f.delta(1.5f, LoraMergeMode::f32)}, {"w2", f.delta(-0.5f, LoraMergeMode::f32)}},
        {{"bias", bias}}, "test.lora", true);
    DeviceTensor t(DADE_TYPE_F16, M, N), t2(DADE_TYPE_F16, M, N);
    // The counter is sampled after the source is built, because building it may read the base too.
    // The later checks are differences: +1 after the first upload of w, still +1 after two more,
    // +2 once w2 has been uploaded.
    const int reads = f.base->data_reads;
    src->set_backend_tensor(t.t, "w", TensorStorageType::f16, {M, N});
    const std::vector<float> first = t.f32();
    EXPECT_EQ(f.base->data_reads, reads + 1);
    EXPECT_EQ(log.count("test.lora.decoder_upload_ms"), 0u) << "one of two deltas uploaded";
    src->set_backend_tensor(t.t, "w", TensorStorageType::f16, {M, N});
    src->set_backend_tensor(t.t, "w", TensorStorageType::f16, {M, N});
    EXPECT_EQ(f.base->data_reads, reads + 1) << "served from the cache";
    EXPECT_EQ(t.f32(), first);
    // This is the second of the two deltas, so the upload report becomes due here. The repeat
    // right after it must neither read the base nor write the line again.
    src->set_backend_tensor(t2.t, "w2", TensorStorageType::f16, {M, N});
    src->set_backend_tensor(t2.t, "w2", TensorStorageType::f16, {M, N});
    EXPECT_EQ(f.base->data_reads, reads + 2);
    EXPECT_EQ(log.count("test.lora.decoder_upload_ms"), 1u);
    EXPECT_EQ(log.count("test.lora.decoder_merge_ms"), 1u);
    // Plain reads merge both weights again. The merge report was already written during the
    // uploads, so its count has to stay at 1.
    src->require_f32("w", std::nullopt);
    src->require_f32("w2", std::nullopt);
    EXPECT_EQ(log.count("test.lora.decoder_merge_ms"), 1u) << "each report once";
    EXPECT_EQ(log.count("test.lora.override_upload_ms"), 0u);
    // Reading the sole override is enough to complete the override report: its count is 0 just
    // before this line and 1 just after, with no backend upload of "bias" in between.
    EXPECT_EQ(src->require_f32("bias", std::vector<int64_t>{N}), bias.values);
    EXPECT_EQ(log.count("test.lora.override_upload_ms"), 1u);
    // The tensor is F32 while the call asks for f16 storage. A cached F16 copy of w exists by now,
    // so the check also shows that a cache hit does not bypass the type test.
    DeviceTensor f32(DADE_TYPE_F32, M, N);
    EXPECT_EQ(error_message([&] { src->set_backend_tensor(f32.t, "w", TensorStorageType::f16, {M, N}); }),
              "backend tensor storage mismatch for w");
    // Here the tensor itself is right and the shape argument is transposed, [75, 6] for [6, 75].
    // The element counts agree, so comparing counts alone would let it through.
    EXPECT_EQ(error_message([&] { src->set_backend_tensor(t.t, "w", TensorStorageType::f16, {N, M}); }),
              "tensor shape mismatch for w");
    EXPECT_EQ(error_message([&] { src->set_backend_tensor(t.t, "w", TensorStorageType::f16, {}); }),
              "tensor rank must be between 1 and 4: w");
}

TEST(LoraSource, Refusals) {
    const Fixture f;
    // The comparison is between pointers: with no delta and no override the caller gets the very
    // same source back, not a wrapper around it.
    EXPECT_EQ(make_lora_tensor_source(f.base, {}, {}, "x", false), f.base) << "nothing to apply: the base itself";
    LoraTensorDelta thin = f.delta(1.0f, LoraMergeMode::f32);
    // a now holds 224 values while the delta still claims 3 by 75 = 225, so the delta contradicts
    // itself before the base is consulted.
    thin.a.pop_back();
    LoraTensorDelta wrong = f.delta(1.0f, LoraMergeMode::f32);
    // The swap makes the delta 6 columns in and 75 rows out. a and b are then rebuilt with 18 and
    // 225 values to match, so the delta agrees with itself and the mismatch with the [6, 75] base
    // tensor is what gets reported.
    std::swap(wrong.in_features, wrong.out_features);
    wrong.a = seeded(R * M, 1.0f, 5);
    wrong.b = seeded(N * R, 1.0f, 6);
    struct Case {
        LoraDeltaMap deltas;
        TensorOverrideMap overrides;
        std::string message;
    } cases[] = {
        {{{"w", thin}}, {}, "LoRA A/B dimensions or values mismatch for w"},
        {{{"w", wrong}}, {}, "tensor shape mismatch for w"},
        {{}, {{"bias", TensorOverride{{N + 1}, seeded(N + 1, 1.0f, 1)}}}, "tensor shape mismatch for bias"},
        {{}, {{"bias", TensorOverride{{N}, seeded(N - 1, 1.0f, 1)}}}, "override value count mismatch for bias"},
    };
    for (Case & c : cases) {
        EXPECT_EQ(error_message([&] { make_lora_tensor_source(f.base, c.deltas, c.overrides, "x", false); }),
                  c.message);
    }
    // The delta passed here is the short one, which would be refused on its own. The message about
    // the base shows that the null base is tested first.
    EXPECT_EQ(error_message([&] { make_lora_tensor_source(nullptr, {{"w", thin}}, {}, "x", false); }),
              "LoRA overlay requires a base tensor source");

    // The variants keep the same numbers and change the layout. "a3" has a leading dimension of 1,
    // and "b4" is [3, 6], which holds the same 18 values as [6, 3] but claims rank 6 against the 3
    // rows of "a".
    audio_test::MemorySource adapter;
    adapter.add("a", "F32", {R, N}, audio_test::f32_bytes(f.a));
    adapter.add("b", "F32", {M, R}, audio_test::f32_bytes(f.b));
    adapter.add("a3", "F32", {1, R, N}, audio_test::f32_bytes(f.a));
    adapter.add("b4", "F32", {M / 2, 2 * R}, audio_test::f32_bytes(f.b));
    adapter.add("bt", "F32", {R, M}, audio_test::f32_bytes(f.b));
    // The rank and both sizes are taken from the shapes: rank 3 and 75 inputs from "a", 6 outputs
    // from "b". The mode defaults to f32 as the call names none.
    const LoraTensorDelta d = load_lora_tensor_delta(*f.base, adapter, "w", "a", "b", 2.0f);
    EXPECT_EQ(d.a, f.a);
    EXPECT_EQ(d.b, f.b);
    EXPECT_EQ((std::vector<int64_t>{d.rank, d.in_features, d.out_features}), (std::vector<int64_t>{R, N, M}));
    EXPECT_EQ(d.merge_mode, LoraMergeMode::f32);
    EXPECT_EQ(error_message([&] { load_lora_tensor_delta(*f.base, adapter, "w", "a3", "b", 1); }),
              "LoRA A/B tensors must be rank-2: w");
    EXPECT_EQ(error_message([&] { load_lora_tensor_delta(*f.base, adapter, "w", "a", "b4", 1); }),
              "LoRA A/B rank mismatch for w");
    // "bias" has a single dimension of 75, so a 6 by 75 product cannot be added to it although its
    // length equals in_features.
    EXPECT_EQ(error_message([&] { load_lora_tensor_delta(*f.base, adapter, "bias", "a", "b", 1); }),
              "LoRA shape mismatch for bias (adapter is trained for a different model size)");
}

namespace {

using audio_weights::ValuedWeight;
using audio_weights::Weight;

// One pair of the tiny song model's projection: [rank 2, in] and [out, 2].
std::vector<ValuedWeight> pair_of(const std::string & name, int64_t out, int64_t in, uint32_t seed) {
    // A uses seed and B uses seed + 1, so callers keep their seeds at least two apart to get
    // unrelated pairs. A comes first and B second; tests index [0] and [1] on that understanding.
    return {ValuedWeight{Weight{name + ".lora_A", "F32", {2, in}}, seeded(size_t(2 * in), 0.5f, seed)},
            ValuedWeight{Weight{name + ".lora_B", "F32", {out, 2}}, seeded(size_t(2 * out), 0.5f, seed + 1)}};
}

std::vector<ValuedWeight> joined(std::initializer_list<std::vector<ValuedWeight>> parts) {
    std::vector<ValuedWeight> out;
    for (const auto & p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TensorSourcePtr song_base() {
    // The static local opens the package once and hands out the same pointer each time. The tests
    // that expect "the base itself" compare pointers and would fail if every call opened a new
    // source.
    static const TensorSourcePtr base =
        open_tensor_source(song_set().dir / "doz2-3b-q8_0.gguf", "model_weights");
    return base;
}

}  // namespace

// The adapter passes' refusals, in a table: each file holds what its name
// says, for the tiny song model (2 layers, q_proj [32, 32]).
TEST(Doz2Lora, AdapterRefusals) {
    audio_test::ScratchDir dir;
    // Called from inside the table below, so the adapter files are on disk before the first case
    // runs. It returns the full path as a string, the form the adapter options take.
    const auto file = [&](const std::string & name, const std::vector<ValuedWeight> & ws) {
        audio_weights::write_safetensors(dir / name, ws);
        return (dir / name).string();
    };
    const std::vector<ValuedWeight> q0 = pair_of("layers.0.self_attn.q_proj", 32, 32, 1);
    const std::vector<ValuedWeight> nq0 = pair_of("layers.0.nar_self_attn.q_proj", 32, 32, 3);
    const ValuedWeight bridge{Weight{"vae2llm.weight", "F32", {32, 64}}, seeded(32 * 64, 1.0f, 5)};
    const std::string good = file("good.safetensors", q0);
    const std::string nar_good = file("nar.safetensors", nq0);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Several rows test order as well as wording. A path that does not exist paired with a bad
    // scale has to give the scale message, and a bad AR file paired with a NAR path that does not
    // exist has to give the AR message, so an open error there means the checks were moved. The
    // two half pairs hold A alone and B alone.
    struct Case {
        const char * name;
        std::string ar;
        float ar_scale;
        int64_t layers;
        std::string nar;
        float nar_scale;
        std::string message;
    } cases[] = {
        {"AR scale NaN, before the file is opened", "/nonexistent.safetensors", nan, 2, "", 1, "doz2.ar_lora_scale must be finite"},
        {"NAR scale infinite", "", 1, 2, "/nonexistent.safetensors", inf, "doz2.nar_lora_scale must be finite"},
        {"a GGUF adapter", dir.path().string() + "/a.gguf", 1, 2, "", 1,
         "doz2.ar_lora must be an unfused adapter safetensors file"},
        {"the extension in upper case", dir.path().string() + "/a.SAFETENSORS", 1, 2, "", 1,
         "doz2.ar_lora must be an unfused adapter safetensors file"},
        {"half a pair", file("half.safetensors", {q0[0]}), 1, 2, "", 1,
         "DoZ2 LoRA is missing an A/B pair: layers.0.self_attn.q_proj"},
        {"a flow-model pair in the AR file", file("mixed.safetensors", joined({q0, nq0})), 1, 2, "", 1,
         "Unsupported doz2.ar_lora tensor: layers.0.nar_self_attn.q_proj.lora_A (use the matching unfused adapter, "
         "not ComfyUI weights)"},
        {"a bridge in the AR file", file("bridge-ar.safetensors", joined({q0, {bridge}})), 1, 2, "", 1,
         "Unsupported doz2.ar_lora tensor: vae2llm.weight (use the matching unfused adapter, not ComfyUI weights)"},
        {"bridges only in the NAR file", "", 1, 2, file("bridges.safetensors", {bridge}), 1,
         "doz2.nar_lora contains no matching A/B pairs"},
        {"a layer past the count", file("layer2.safetensors", joined({q0, pair_of("layers.2.self_attn.q_proj", 32, 32, 7)})),
         1, 2, "", 1,
         "Unsupported doz2.ar_lora tensor: layers.2.self_attn.q_proj.lora_A (use the matching unfused adapter, not "
         "ComfyUI weights)"},
        // No layer to match: the unused-tensor walk, which comes before the
        // pair count, names the first pair.
        {"layer count 0", good, 1, 0, "", 1,
         "Unsupported doz2.ar_lora tensor: layers.0.self_attn.q_proj.lora_A (use the matching unfused adapter, not "
         "ComfyUI weights)"},
        {"a fused projection", file("fused.safetensors", joined({q0, pair_of("layers.0.self_attn.qkv_proj", 96, 32, 9)})),
         1, 2, "", 1,
         "Unsupported doz2.ar_lora tensor: layers.0.self_attn.qkv_proj.lora_A (use the matching unfused adapter, not "
         "ComfyUI weights)"},
        {"an adapter for another size", file("wide.safetensors", pair_of("layers.0.self_attn.q_proj", 64, 32, 11)),
         1, 2, "", 1,
         "LoRA shape mismatch for model.layers.0.self_attn.q_proj.weight (adapter is trained for a different model "
         "size)"},
        {"the AR file checked before the NAR file is opened", file("half2.safetensors", {q0[1]}), 1, 2,
         "/nonexistent.safetensors", 1, "DoZ2 LoRA is missing an A/B pair: layers.0.self_attn.q_proj"},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(error_message([&] { make_doz2_lora_source(song_base(), c.ar, c.ar_scale, c.layers, c.nar, c.nar_scale); }),
                  c.message)
            << c.name;
    }
    EXPECT_EQ(make_doz2_lora_source(song_base(), "", 1, 2, "", 1), song_base()) << "no adapter: the base itself";
    LogFile log;
    // A scale of 0 adds nothing, so the base pointer comes back unwrapped. The files are still
    // read and matched, which the log lines prove by counting one projection in each.
    EXPECT_EQ(make_doz2_lora_source(song_base(), good, 0, 2, nar_good, 0), song_base()) << "both scales 0";
    EXPECT_NE(log.text().find("doz2.ar_lora: " + good + ", projections=1, scale=0.000000"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("doz2.nar_lora: " + nar_good + ", projections=1, scale=0.000000"), std::string::npos);
    // A layer whose projections are all absent is allowed.
    const TensorSourcePtr one =
        make_doz2_lora_source(song_base(), file("layer1.safetensors", pair_of("layers.1.mlp.down_proj", 32, 64, 13)), 1, 2,
                              "", 1);
    // The adapter touches layer 1, so a new source is returned, yet the layer 0 weight compared
    // next still has to equal the base exactly.
    EXPECT_NE(one, song_base());
    EXPECT_EQ(one->require_f32("model.layers.0.mlp.down_proj.weight", std::nullopt),
              song_base()->require_f32("model.layers.0.mlp.down_proj.weight", std::nullopt));
}

// The flow-model pass replaces the bridges with their bfloat16-rounded
// values, unscaled, and merges its pairs at its scale; the language
// model's weights stay the base's.
TEST(Doz2Lora, FlowAdapterBridgesAndPairs) {
    audio_test::ScratchDir dir;
    const std::vector<ValuedWeight> nq0 = pair_of("layers.1.nar_self_attn.q_proj", 32, 32, 21);
    std::vector<float> bridge_values = seeded(32 * 64, 1.0f, 23);
    bridge_values[0] = 1.00390625f + 1.0f / 512.0f;  // halfway up: rounds to even
    const ValuedWeight bridge{Weight{"vae2llm.weight", "F32", {32, 64}}, bridge_values};
    audio_weights::write_safetensors(dir / "nar.safetensors", joined({nq0, {bridge}}));
    // The AR path is empty, so the flow pass runs alone, at scale 0.5. With that scale, a bridge
    // multiplied by mistake would come out at half its size in the loop below.
    const TensorSourcePtr src = make_doz2_lora_source(song_base(), "", 1, 2, (dir / "nar.safetensors").string(), 0.5f);
    const std::vector<float> v = src->require_f32("vae2llm.weight", std::nullopt);
    ASSERT_EQ(v.size(), bridge_values.size());
    for (size_t i = 0; i < v.size(); i++) {
        uint32_t bits;
        std::memcpy(&bits, &bridge_values[i], 4);
        // Adding 0x7FFF carries into the kept upper half when the dropped half is above 0x8000. At
        // exactly 0x8000 the sum is 0xFFFF, and the carry happens only if the lowest kept bit is
        // odd and adds one more, so ties go to the even value.
        bits = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
        float want;
        std::memcpy(&want, &bits, 4);
        ASSERT_EQ(v[i], want) << i;
    }
    // The input 1.005859375 is 0x3F80C000. Adding 0x7FFF gives 0x3F813FFF, and clearing the low
    // half leaves 0x3F810000, which is 1.0078125. The literal checks the loop's own formula, which
    // could otherwise share a mistake with the code under test.
    EXPECT_EQ(v[0], 1.0078125f);
    const std::vector<float> w = song_base()->require_f32("model.layers.1.nar_self_attn.q_proj.weight", std::nullopt);
    const std::vector<float> merged = src->require_f32("model.layers.1.nar_self_attn.q_proj.weight", std::nullopt);
    double worst = 0.0;
    for (int64_t o = 0; o < 32; o++) {
        for (int64_t j = 0; j < 32; j++) {
            double d = 0.0;
            // B is [32, 2] and A is [2, 32], both by rows, hence o * 2 + k and k * 32 + j. The
            // product is summed in double, so the 1e-6 bound covers the rounding of the merged
            // float values.
            for (int64_t k = 0; k < 2; k++) d += double(nq0[1].values[size_t(o * 2 + k)]) * nq0[0].values[size_t(k * 32 + j)];
            worst = std::max(worst, std::fabs(merged[size_t(o * 32 + j)] - (w[size_t(o * 32 + j)] + 0.5 * d)));
        }
    }
    EXPECT_LT(worst, 1e-6);
    // The two names differ by the "nar_" infix alone. A name match that ignored it would merge the
    // pair into the language model's projection.
    EXPECT_EQ(src->require_f32("model.layers.1.self_attn.q_proj.weight", std::nullopt),
              song_base()->require_f32("model.layers.1.self_attn.q_proj.weight", std::nullopt));
}

// The language model on an adapted source: every step's logits equal
// numpy's decoder on W + s B A; the session takes the adapter from the
// model root when the path is relative.
TEST(Doz2Lora, LanguageModelLogitsWithAnAdapter) {
    audio_test::ScratchDir dir;
    const std::vector<ValuedWeight> q = pair_of("layers.0.self_attn.q_proj", 32, 32, 31);
    const std::vector<ValuedWeight> down = pair_of("layers.1.mlp.down_proj", 32, 64, 33);
    audio_weights::write_safetensors(dir / "ar.safetensors", joined({q, down}));
    const float scale = 0.8f;
    // A copy of the assets is made because song_model() is shared. Replacing model_weights in the
    // shared object would leave other tests running on adapted weights.
    auto assets = std::make_shared<Doz2Assets>(*song_model().assets);
    assets->model_weights = make_doz2_lora_source(assets->model_weights, (dir / "ar.safetensors").string(), scale, 2, "", 1);
    auto ar = make_runtime(assets);
    std::vector<std::vector<float>> steps;
    Doz2ArTestHooks hooks;
    // The hook captures steps by reference and appends one logit vector for each generated token,
    // so it has to be set before generate runs.
    hooks.on_step_logits = [&](const std::vector<float> & l) { steps.push_back(l); };
    ar->set_test_hooks(hooks);
    const std::vector<int32_t> prefix = {151643, 40, 1000, 29000, 151847, 7, 151851};
    // The minimum and the maximum are both 3, so generation can neither stop early nor run on, and
    // the reference request below asks for the same window.
    const std::vector<int32_t> tokens = ar->generate(prefix, semantic_window(3, 3), 1, {});
    ASSERT_EQ(steps.size(), 3u);

    std::string lora = "[";
    int n = 0;
    for (const auto & [name, pair] : {std::pair{"model.layers.0.self_attn.q_proj.weight", &q},
                                      std::pair{"model.layers.1.mlp.down_proj.weight", &down}}) {
        const std::string stem = std::to_string(n++);
        write_floats(dir / (stem + "a.f32"), (*pair)[0].values);
        write_floats(dir / (stem + "b.f32"), (*pair)[1].values);
        // n was already incremented for stem, so it is 1 on the first pass and the comma starts
        // with the second. The scale is 0.8f written out as a double, 0.800000011920929; a plain
        // 0.8 would give numpy a slightly different factor.
        lora += std::string(n > 1 ? ", " : "") + "{\"name\": \"" + name + "\", \"a\": \"" +
                (dir / (stem + "a.f32")).string() + "\", \"b\": \"" + (dir / (stem + "b.f32")).string() +
                "\", \"rank\": 2, \"scale\": 0.800000011920929}";
    }
    lora += "]";
    std::vector<float> want;
    const std::string out = song_reference("\"mode\": \"greedy\", \"prefix\": " + ids_json(prefix) +
                                               ", \"begin\": 151853, \"end\": 184621, \"stop\": 151852, \"min\": 3, "
                                               "\"max\": 3, \"lora\": " + lora,
                                           &want);
    EXPECT_EQ(tokens_of(out), tokens);
    ASSERT_EQ(want.size(), size_t(3 * 184704));
    size_t bad = 0;
    for (size_t s = 0; s < 3; s++) {
        ASSERT_EQ(steps[s].size(), 32769u);
        for (size_t i = 0; i < steps[s].size(); i++) {
            // The runtime reports 32769 logits, the ids 151852 to 184620, while numpy returns full
            // rows of 184704. Entry 0 is therefore the stop token and entry 1 is the first id of
            // the window, 151853.
            const double w = want[s * 184704 + 151852 + i];
            // The tolerance grows with the size of the logit: for 10 it is 0.0011. The count rises
            // on a mismatch alone, because && evaluates it last, and messages end after five so
            // that a broken model does not flood the output.
            if (std::fabs(steps[s][i] - w) > 1e-4 * (1.0 + std::fabs(w)) && bad++ < 5) {
                ADD_FAILURE() << "step " << s << " logit " << i << ": " << steps[s][i] << " against " << w;
            }
        }
    }
    EXPECT_EQ(bad, 0u);

    // Through a session: a relative adapter path is taken from the model
    // root; only the flow adapter given, the language model stays plain.
    audio_weights::write_safetensors(song_set().dir / "ar-adapter.safetensors", joined({q}));
    engine::runtime::SessionOptions o;
    o.options = {{"doz2.ar_lora", "ar-adapter.safetensors"}, {"doz2.ar_lora_scale", "2"}};
    const auto model = load_doz2_assets(song_set().dir.path());
    const engine::runtime::TaskSpec gen{engine::runtime::VoiceTaskKind::Generation, engine::runtime::RunMode::Offline};
    const Doz2Session session(gen, o, model);
    // This is the unadapted weight to subtract, read from the package in the same directory that
    // the session's model is loaded from.
    const std::vector<float> base = song_base()->require_f32("model.layers.0.self_attn.q_proj.weight", std::nullopt);
    const std::vector<float> adapted =
        session.component_assets().model_weights->require_f32("model.layers.0.self_attn.q_proj.weight", std::nullopt);
    // Element [0, 0] of B A is B[0,0] * A[0,0] + B[0,1] * A[1,0]. A has 32 columns, so A[1,0] is
    // its value number 32. The factor 2 is the scale given as text in the options.
    EXPECT_NEAR(adapted[0] - base[0],
                2.0 * (double(q[1].values[0]) * q[0].values[0] + double(q[1].values[1]) * q[0].values[32]), 1e-6);
    // The assignment replaces the whole map, so the AR adapter and its scale are gone. The same
    // file is now offered to the flow pass, which has to refuse its language model names.
    o.options = {{"doz2.nar_lora", "ar-adapter.safetensors"}};
    EXPECT_EQ(error_message([&] { Doz2Session(gen, o, model); }),
              "Unsupported doz2.nar_lora tensor: layers.0.self_attn.q_proj.lora_A (use the matching unfused adapter, "
              "not ComfyUI weights)")
        << "the flow pass alone, with its own infix";
}

}  // namespace test_doz2_lora
