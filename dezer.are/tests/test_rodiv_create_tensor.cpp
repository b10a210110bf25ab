// Weight tensor creation through the model loader: shape checks, reshaping,
// duplicated outputs, unused tensors, mixture-of-experts slots with their
// spans and shared prefill banks, buffer-type overrides, and the count check
// after creation. The file is the tiny model of the shared builder; the lists
// are the CPU's and a fake GPU's.
#include "fake_gpu.h"
#include "tiny_model.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"

#include "dade-backend-reg.h"
#include "rodiv-hparams.h"
#include "rodiv-model-loader.h"

#include <gtest/gtest.h>

namespace test_rodiv_create_tensor {

using gguf_test_files::TinyModel;
using rodiv_test::RodivLogCapture;
using rodiv_test::thrown_text;
using TL = rodiv_model_loader;

namespace {

// The device is registered once per process, on the first call, and later calls return the same
// handle. Tests therefore share its configuration: a hook set on it stays set for the tests that
// follow until it is cleared.
dade_backend_dev_t gpu() {
    static dade_backend_dev_t d = [] {
        rodiv_backend_init();
        fake_device::Config c;
        c.name = "FGPU0";
        return dade_backend_reg_dev_get(fake_device::register_backend("FAKE", { c }), 0);
    }();
    return d;
}

// Each test gets a fresh directory, fresh buffer-type lists and fresh hyperparameters, so a test
// may change hp freely. The fake device is the exception, since it outlives the fixture.
struct Fixture : ::testing::Test {
    std::string dir;
    buft_list_t cpu_list;
    buft_list_t gpu_list;
    rodiv_hparams hp;

    void SetUp() override {
        dade_backend_dev_t cpu = dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU);
        cpu_list = { { cpu, dade_backend_dev_buffer_type(cpu) } };
        gpu_list = { { gpu(), dade_backend_dev_buffer_type(gpu()) } };
        // The order is the order of preference: the device comes first and the CPU stands behind
        // it as the fallback. DeviceWithoutSupportFallsBackToTheNextBufferType relies on this
        // tail.
        gpu_list.insert(gpu_list.end(), cpu_list.begin(), cpu_list.end());
        dir = gguf_test::make_temp_dir();
        // These two values agree with the tiny model's layer count and width. The expert counts
        // are left alone here, and the expert test sets them itself before creating its weights.
        hp.n_layer_all = 2;
        hp.n_embd      = 64;
    }
    void TearDown() override { gguf_test_files::remove_dir(dir); }

    // Writes the model to m.gguf and opens a loader on it. Calling it again in one test rewrites
    // the same path, so the looping tests let the previous loader go out of scope first. An
    // override list ends with an entry whose pattern is null, and the callers keep the array alive
    // longer than the loader.
    std::unique_ptr<TL> open(const TinyModel & m, rodiv_load_mode mode = RODIV_LOAD_MODE_NONE,
                             const rodiv_model_tensor_buft_override * overrides = nullptr) {
        // A failed write is reported with EXPECT, because the ASSERT macros return without a value
        // and cannot be used in a function that returns one.
        const std::string path = dir + "/m.gguf";
        EXPECT_TRUE(gguf_test_files::write_tiny_model(path, m));
        return std::make_unique<TL>(nullptr, nullptr, nullptr, path, std::vector<std::string>{}, nullptr, mode, false,
                                    false, false, false, nullptr, overrides);
    }

    // Calls create_tensor with the fixture's lists. A null list argument means the default, not an
    // absent list: output tensors go to the CPU and layer tensors prefer the fake device. A test
    // that wants an output tensor on the device must pass gpu_list as out.
    dade_tensor * create(TL & ml, llm_tensor t, const char * suffix, int bid, std::initializer_list<int64_t> ne,
                         int flags, const buft_list_t * layer = nullptr, const buft_list_t * out = nullptr) {
        return ml.create_tensor(hp, &cpu_list, &cpu_list, out ? out : &cpu_list, layer ? layer : &gpu_list,
                                LLM_TN_IMPL(LLM_ARCH_RODIV, t, suffix, bid, -1), ne, flags);
    }
};

// Finds the context that owns a tensor by comparing pointers rather than names, because a
// duplicated weight has two records with one name. A tensor that no context holds, or a null one,
// gives an empty string, so the caller's string comparison fails instead of crashing.
const char * buft_name_of(const TL & ml, const dade_tensor * t) {
    for (const auto & [key, ctx] : ml.ctx_map) {
        for (dade_tensor * x = dade_get_first_tensor(ctx.get()); x; x = dade_get_next_tensor(ctx.get(), x)) {
            if (x == t) {
                return dade_backend_buft_name(key.buft);
            }
        }
    }
    // Expert slot tensors live in a separate map keyed directly by the buffer type, whereas
    // ctx_map's key also carries the lazy flag.
    for (const auto & [buft, ctx] : ml.slot_ctx_map) {
        for (dade_tensor * x = dade_get_first_tensor(ctx.get()); x; x = dade_get_next_tensor(ctx.get(), x)) {
            if (x == t) {
                return dade_backend_buft_name(buft);
            }
        }
    }
    return "";
}

TEST_F(Fixture, ShapesAreCheckedAgainstTheFile) {
    auto ml = open(TinyModel{});
    // A trailing extent of 1 is the same shape.
    dade_tensor * t = create(*ml, LLM_TENSOR_TOKEN_EMBD, "weight", -1, { 64, 32, 1 }, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ml->n_created, 1);
    // Creation makes a record with a shape and a type only; no bytes are attached to it yet.
    EXPECT_EQ(t->data, nullptr);
    // The swapped shape has the same 2048 elements as the file's 64x32, yet it is refused: without
    // the reshape flag the extents must match one by one, not just their product. The message
    // prints the file's shape with all four extents.
    EXPECT_EQ(thrown_text([&] { create(*ml, LLM_TENSOR_OUTPUT, "weight", -1, { 32, 64 }, 0); }),
              "check_tensor_dims: tensor 'output.weight' has wrong shape; expected " +
                  rodiv_format_tensor_shape(std::vector<int64_t>{ 32, 64 }) + ", got " +
                  rodiv_format_tensor_shape(std::vector<int64_t>{ 64, 32, 1, 1 }));
    // With the reshape flag 64 * 32 = 2048 elements may be viewed as one row. The strides have to
    // follow the new shape: nb[1] becomes 2048 * 4 = 8192 bytes instead of the 256 of a 64-wide
    // row.
    dade_tensor * r = create(*ml, LLM_TENSOR_OUTPUT, "weight", -1, { 2048 }, TL::TENSOR_RESHAPE);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ne[0], 2048);
    EXPECT_EQ(r->ne[1], 1);
    EXPECT_EQ(r->nb[1], size_t(2048 * 4));
    // The model has layers 0 and 1, so layer 9 names a tensor the file lacks. Without the
    // not-required flag that is an error.
    EXPECT_EQ(thrown_text([&] { create(*ml, LLM_TENSOR_ATTN_Q, "weight", 9, { 64, 64 }, 0); }),
              "check_tensor_dims: tensor 'blk.9.attn_q.weight' not found");
    // A missing optional tensor must leave the count alone, or the final balance against the
    // file's tensor count would be off by one.
    const int before = ml->n_created;
    EXPECT_EQ(create(*ml, LLM_TENSOR_ATTN_Q, "bias", 0, { 64 }, TL::TENSOR_NOT_REQUIRED), nullptr);
    EXPECT_EQ(ml->n_created, before);
}

// "token_embd_norm" is both a per-layer kind and an output kind under one
// name. The per-layer kind asked for without a layer number is the output
// kind and lands on the output list (it used to end the process); a
// placement no list can give is refused naming the tensor.
TEST_F(Fixture, TensorPlacementWithoutOrWithALayerNumber) {
    TinyModel m;
    // The tiny model has neither of these names, so they are added to the file. That way the
    // placement decides the outcome, not a missing tensor.
    m.extra_tensors.push_back({ "token_embd_norm.weight", DADE_TYPE_F32, { 64 } });
    m.extra_tensors.push_back({ "conv1d.weight", DADE_TYPE_F32, { 4, 64 } });
    auto ml = open(m);
    // The output list defaults to the CPU, so passing gpu_list here makes the choice of list
    // visible in the buffer type.
    dade_tensor * norm = create(*ml, LLM_TENSOR_TOKEN_EMBD_NORM, "weight", -1, { 64 }, 0, nullptr, &gpu_list);
    ASSERT_NE(norm, nullptr);
    EXPECT_STREQ(dade_get_name(norm), "token_embd_norm.weight");
    EXPECT_STREQ(buft_name_of(*ml, norm), "FGPU0");
    EXPECT_EQ(thrown_text([&] { create(*ml, LLM_TENSOR_CONV1D, "weight", -1, { 4, 64 }, 0); }),
              "tensor conv1d.weight is a per-layer tensor but was asked for without a layer number");
    // The opposite mismatch: a model-level kind has no block number in its name, so the layer
    // number it was asked for appears only in the message.
    EXPECT_EQ(thrown_text([&] { create(*ml, LLM_TENSOR_OUTPUT_NORM, "weight", 1, { 64 }, 0); }),
              "tensor output_norm.weight is a model-level tensor but was asked for with layer number 1");
}

TEST_F(Fixture, DuplicatedOutputReusesOrAddsItsBytes) {
    auto ml = open(TinyModel{});
    // The mappings come first so that size_data is settled before it is sampled; the later
    // comparisons then show only what the create calls change.
    ml->init_mappings(false, nullptr);
    const uint64_t size_data = ml->size_data;
    dade_tensor * in = create(*ml, LLM_TENSOR_TOKEN_EMBD, "weight", -1, { 64, 32 }, 0);
    // On the host list the output lands in the same context: the first record.
    EXPECT_EQ(create(*ml, LLM_TENSOR_TOKEN_EMBD, "weight", -1, { 64, 32 }, TL::TENSOR_DUPLICATED), in);
    EXPECT_EQ(ml->size_data, size_data);
    // On a device list it is a second record whose bytes must be loaded too.
    dade_tensor * out = create(*ml, LLM_TENSOR_TOKEN_EMBD, "weight", -1, { 64, 32 }, TL::TENSOR_DUPLICATED, nullptr,
                               &gpu_list);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, in);
    EXPECT_STREQ(buft_name_of(*ml, out), "FGPU0");
    // The second record needs its own copy of the data, so the total grows by 64 * 32 * 4 = 8192
    // bytes.
    EXPECT_EQ(ml->size_data, size_data + 64 * 32 * 4);
    // Three calls made two records of one file tensor, and the count stays at 1. Duplicates are
    // left out because the count is compared with the number of tensors in the file.
    EXPECT_EQ(ml->n_created, 1);
}

TEST_F(Fixture, UnusedTensorIsCountedButNotCreated) {
    TinyModel m;
    gguf_test_files::GgufBuilder b;
    gguf_test_files::tiny_rodiv_kv(b, m);
    b.add_tensors(gguf_test_files::tiny_rodiv_tensors(m));
    // A kind whose consuming operation is none.
    b.add_tensor({ std::string(LLM_TN_IMPL(LLM_ARCH_RODIV, LLM_TENSOR_MASKED_EMBD_CENTROIDS, "weight", -1, -1)),
                   DADE_TYPE_F32, { 8 } });
    ASSERT_TRUE(b.write(dir + "/u.gguf"));
    TL ml(nullptr, nullptr, nullptr, dir + "/u.gguf", {}, nullptr, RODIV_LOAD_MODE_NONE, false, false, false, false,
          nullptr, nullptr);
    ml.init_mappings(false, nullptr);
    const uint64_t size_data = ml.size_data;
    RodivLogCapture cap;
    EXPECT_EQ(create(ml, LLM_TENSOR_MASKED_EMBD_CENTROIDS, "weight", -1, { 8 }, 0), nullptr);
    // Eight f32 values are 32 bytes. They are taken off the total because nothing will load them,
    // and leaving them in would make the expected amount too large.
    EXPECT_EQ(ml.size_data, size_data - 32);
    // The tensor counts as handled although null was returned, so an ignored weight does not upset
    // the final count check.
    EXPECT_EQ(ml.n_created, 1);
    const std::string name = LLM_TN_IMPL(LLM_ARCH_RODIV, LLM_TENSOR_MASKED_EMBD_CENTROIDS, "weight", -1, -1);
    EXPECT_NE(cap.text(DADE_LOG_LEVEL_WARN).find("model has unused tensor " + name + " (size = 32 bytes) -- ignoring\n"),
              std::string::npos);
    // With partial loading not allowed, one handled tensor against the whole file is an error.
    // DoneGettingTensorsBalancesEveryWeight covers the permissive case.
    EXPECT_EQ(thrown_text([&] { ml.done_getting_tensors(false); }),
              "done_getting_tensors: wrong number of tensors; expected " + std::to_string(ml.n_tensors) + ", got 1");
}

TEST_F(Fixture, ExpertWeightsBecomeSlotsSharingPrefillBanks) {
    TinyModel m;
    m.n_expert      = 8;
    m.n_expert_used = 2;
    auto ml = open(m);
    ml->init_mappings(false, nullptr);
    // The loader is given hyperparameters by the caller, so hp must repeat the expert counts
    // written to the file.
    hp.n_expert = 8;
    hp.n_expert_used_arr[0] = hp.n_expert_used_arr[1] = 2;
    // A window of 4 lies between the 2 experts used per token and the 8 in the file, so the
    // weights are virtualised with fewer slots than experts.
    ml->expert_window = 4;
    const uint64_t size_data = ml->size_data;
    RodivLogCapture cap;
    for (int il = 0; il < 2; ++il) {
        dade_tensor * down = create(*ml, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, { 128, 64, 8 }, 0);
        ASSERT_NE(down, nullptr);
        // The third extent is the number of slots, not of experts: 4 where 8 were requested. The
        // outer stride has to shrink with it, so nb[3] covers 4 slots.
        EXPECT_EQ(down->ne[2], 4);
        EXPECT_EQ(down->nb[3], down->nb[2] * 4);
    }
    ASSERT_EQ(ml->expert_spans.size(), 2u);
    // These references are last used before the create calls further down, so growth of the span
    // list cannot leave them dangling while they are read.
    const auto & s0 = ml->expert_spans[0];
    const auto & s1 = ml->expert_spans[1];
    EXPECT_EQ(s0.kind, 3);
    EXPECT_EQ(s0.n_expert, 8);
    EXPECT_EQ(s0.il, 0);
    // One expert takes 128 * 64 * 4 = 32768 bytes. Together with offs this locates an expert in
    // the file: expert 3 starts 98304 bytes after the start of the weight.
    EXPECT_EQ(s0.expert_stride, uint64_t(128 * 64 * 4));
    EXPECT_EQ(s0.offs, ml->get_weight("blk.0.ffn_down_exps.weight")->offs);
    EXPECT_EQ(s0.path, dir + "/m.gguf");
    ASSERT_NE(s0.prefill_bank, nullptr);
    // Both layers have the same kind and shape and therefore share one bank. Unlike the slots, it
    // has room for all 8 experts.
    EXPECT_EQ(s0.prefill_bank, s1.prefill_bank);
    EXPECT_EQ(s0.prefill_bank->ne[2], 8);
    // The experts stay in the file: their bytes leave the amount to load
    // and are recorded as random-access ranges.
    EXPECT_EQ(ml->size_data, size_data - 2 * 8 * 128 * 64 * 4);
    EXPECT_EQ(ml->lazy_reads.for_file(0).size(), 2u);
    const std::string info = cap.text(DADE_LOG_LEVEL_INFO);
    // The whole info text is compared, so the line must appear exactly once for the two layers.
    // The size is 8 * 32768 = 262144 bytes.
    EXPECT_EQ(info, "create_tensor: prefill bank moe_prefill_bank_3_1 kind=3 type=f32 ne=128x64x8 262144 bytes (FGPU0)\n");
    EXPECT_EQ(ml->n_created, 2);

    // A skipped expert weight is counted as unused, not virtualised.
    create(*ml, LLM_TENSOR_FFN_GATE_EXPS, "weight", 1, { 64, 128, 8 }, TL::TENSOR_SKIP);
    EXPECT_EQ(ml->expert_spans.size(), 2u);
    // Only the count moves here; the number of spans stays at 2 because the skip is decided before
    // a span would be recorded.
    EXPECT_EQ(ml->n_created, 3);

    // A window below top-k is refused.
    hp.n_expert_used_arr[0] = 8;
    // Layer 0 now uses 8 experts at once, which 4 slots cannot hold together. The check goes by
    // the layer's own entry in hp.
    EXPECT_EQ(thrown_text([&] { create(*ml, LLM_TENSOR_FFN_UP_EXPS, "weight", 0, { 64, 128, 8 }, 0); }),
              "stage_expert_window 4 is below top-k 8; refusing to virtualize 'blk.0.ffn_up_exps.weight'");
}

TEST_F(Fixture, CpuOverrideRoutesMatchingWeightsThroughTheHostList) {
    // The pattern matches ffn_up but not attn_q, so the two tensors created per layer show both
    // the overridden and the ordinary route. The null entry ends the list.
    const rodiv_model_tensor_buft_override overrides[] = { { "ffn_(gate|up|down)", dade_backend_cpu_buffer_type() },
                                                           { nullptr, nullptr } };
    // One capture spans all three loads, since the number of warnings across them is what is
    // tested.
    RodivLogCapture cap;
    // The mmap mode is listed twice on purpose: two mapped loaders, each with two matching
    // weights, must still give a single warning.
    for (rodiv_load_mode mode : { RODIV_LOAD_MODE_NONE, RODIV_LOAD_MODE_MMAP, RODIV_LOAD_MODE_MMAP }) {
        auto ml = open(TinyModel{}, mode, overrides);
        for (int il = 0; il < 2; ++il) {
            EXPECT_STREQ(buft_name_of(*ml, create(*ml, LLM_TENSOR_FFN_UP, "weight", il, { 64, 128 }, 0)), "CPU");
            EXPECT_STREQ(buft_name_of(*ml, create(*ml, LLM_TENSOR_ATTN_Q, "weight", il, { 64, 64 }, 0)), "FGPU0");
        }
    }
    const std::string warn = cap.text(DADE_LOG_LEVEL_WARN);
    const std::string line = "rodiv_model_loader: tensor overrides to CPU are used with mmap enabled - consider using "
                             "--load-mode none for better performance\n";
    ASSERT_NE(warn.find(line), std::string::npos);
    // Searching again from one character past the first hit finds a second copy if there is one.
    EXPECT_EQ(warn.find(line, warn.find(line) + 1), std::string::npos);
}

TEST_F(Fixture, DeviceWithoutSupportFallsBackToTheNextBufferType) {
    // The fake device now refuses matrix multiplication. Placement asks about the operation that
    // will consume the weight, so attn_q moves to the CPU while the norm weight stays on the
    // device.
    fake_device::of(gpu())->cfg.supports_op = [](const dade_tensor * op) { return op->op != DADE_OP_MUL_MAT; };
    auto ml = open(TinyModel{});
    EXPECT_STREQ(buft_name_of(*ml, create(*ml, LLM_TENSOR_ATTN_Q, "weight", 0, { 64, 64 }, 0)), "CPU");
    EXPECT_STREQ(buft_name_of(*ml, create(*ml, LLM_TENSOR_ATTN_NORM, "weight", 0, { 64 }, 0)), "FGPU0");
    // Falling back is recorded as a count plus a tensor name; the norm weight, which got its first
    // choice, adds nothing.
    EXPECT_EQ(ml->buft_fallback.count, 1u);
    EXPECT_EQ(ml->buft_fallback.name, "blk.0.attn_q.weight");
    // The device is shared by the whole process, so the hook must be cleared. The checks above use
    // EXPECT, which lets a failing test still reach this line.
    fake_device::of(gpu())->cfg.supports_op = nullptr;
}

TEST_F(Fixture, MappingRangesLeaveOutOtherContextsTensors) {
    // output_norm sits between token_embd and output in the file; moving it
    // to the device leaves the host context two ranges around it.
    const rodiv_model_tensor_buft_override overrides[] = { { "^output_norm", dade_backend_dev_buffer_type(gpu()) },
                                                           { nullptr, nullptr } };
    auto ml = open(TinyModel{}, RODIV_LOAD_MODE_MMAP, overrides);
    create(*ml, LLM_TENSOR_TOKEN_EMBD, "weight", -1, { 64, 32 }, 0);
    create(*ml, LLM_TENSOR_OUTPUT_NORM, "weight", -1, { 64 }, 0, nullptr, &gpu_list);
    create(*ml, LLM_TENSOR_OUTPUT, "weight", -1, { 64, 32 }, 0);
    ml->init_mappings(false, nullptr);
    const auto * te = ml->get_weight("token_embd.weight");
    const auto * on = ml->get_weight("output_norm.weight");
    const auto * ou = ml->get_weight("output.weight");
    // The expected ranges hold only for this file order, so it is asserted before anything is
    // computed from it.
    ASSERT_LT(te->offs, on->offs);
    ASSERT_LT(on->offs, ou->offs);
    dade_context * host = nullptr;
    dade_context * dev  = nullptr;
    // Sorts the contexts into device and host by buffer type. The three tensors are expected to
    // give one context of each.
    for (const auto & [key, ctx] : ml->ctx_map) {
        (std::string(dade_backend_buft_name(key.buft)) == "FGPU0" ? dev : host) = ctx.get();
    }
    ASSERT_NE(host, nullptr);
    ASSERT_NE(dev, nullptr);
    // Ranges are half-open, with last one past the final byte. The host's first range stops where
    // output_norm begins and the second resumes 64 * 4 = 256 bytes later, so the device's bytes
    // fall in neither.
    const auto r = ml->get_mapping_ranges(0, host);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].first, te->offs);
    EXPECT_EQ(r[0].last, on->offs);
    EXPECT_EQ(r[1].first, on->offs + 64 * 4);
    EXPECT_EQ(r[1].last, ou->offs + 64 * 32 * 4);
    const auto d = ml->get_mapping_ranges(0, dev);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].first, on->offs);
    EXPECT_EQ(d[0].last, on->offs + 64 * 4);
}

TEST_F(Fixture, LazyTensorsGoToALazyHostContext) {
    for (int mode : { 1, 2 }) {
        auto ml = open(TinyModel{}, RODIV_LOAD_MODE_NONE);
        // The mode must be set before create, which is where a tensor is assigned to a lazy or an
        // ordinary context.
        ml->lazy_reads.mode = mode;
        RodivLogCapture cap;
        dade_tensor * t = create(*ml, LLM_TENSOR_TOKEN_EMBD, "weight", -1, { 64, 32 }, TL::TENSOR_LAZY);
        // The weight is only 8192 bytes, so mode 1 treats it as an ordinary tensor in spite of the
        // lazy flag, and mode 2 makes it lazy.
        ASSERT_NE(t, nullptr);
        // Mode 1 reads only tensors above 4 GiB lazily.
        EXPECT_EQ(ml->lazy_reads.has(t), mode == 2) << mode;
        bool in_lazy_ctx = false;
        for (const auto & [key, ctx] : ml->ctx_map) {
            // The lazy flag is part of the context key, so lazy and ordinary tensors of one buffer
            // type are kept apart. Comparing the pointer confirms that this context holds the very
            // record create returned.
            if (key.lazy && dade_get_tensor(ctx.get(), "token_embd.weight") == t) {
                in_lazy_ctx = true;
                EXPECT_STREQ(dade_backend_buft_name(key.buft), "CPU");
            }
        }
        EXPECT_EQ(in_lazy_ctx, mode == 2) << mode;
        if (mode == 2) {
            EXPECT_EQ(ml->lazy_reads.for_file(0).size(), 1u);
            // 8192 bytes print as 0 MiB.
            EXPECT_EQ(cap.text(DADE_LOG_LEVEL_INFO), "add: tensor token_embd.weight (size = 0 MiB) lazy read enabled\n");
        }
    }
}

TEST_F(Fixture, DoneGettingTensorsBalancesEveryWeight) {
    auto ml = open(TinyModel{});
    ml->init_mappings(false, nullptr);
    RodivLogCapture cap;
    create(*ml, LLM_TENSOR_TOKEN_EMBD, "weight", -1, { 64, 32 }, 0);
    // One tensor out of the whole file is accepted because partial loading is allowed; the
    // shortfall is logged instead of thrown.
    EXPECT_NO_THROW(ml->done_getting_tensors(true));
    EXPECT_NE(cap.text(DADE_LOG_LEVEL_INFO).find("partial load"), std::string::npos);
    // The count is forced past the total to reach the other branch: too many tensors is an error
    // even when a partial load is allowed.
    ml->n_created = ml->n_tensors + 1;
    EXPECT_EQ(thrown_text([&] { ml->done_getting_tensors(true); }),
              "done_getting_tensors: too many tensors created; expected " + std::to_string(ml->n_tensors) + ", got " +
                  std::to_string(ml->n_tensors + 1));
}

TEST_F(Fixture, RangeReadsComeFromTheMappingOrTheFile) {
    TinyModel m;
    // Puts invalid values into output_norm alone, so token_embd still reads normally from the same
    // file.
    m.nan_tensor = "output_norm.weight";
    const auto specs = gguf_test_files::tiny_rodiv_tensors(m);
    std::vector<uint8_t> want;
    for (const auto & sp : specs) {
        if (sp.name == "token_embd.weight") {
            want = gguf_test_files::tensor_bytes(sp);
        }
    }
    for (rodiv_load_mode mode : { RODIV_LOAD_MODE_MMAP, RODIV_LOAD_MODE_NONE }) {
        auto ml = open(m, mode);
        ml->init_mappings(false, nullptr);
        const auto & w = ml->require_weight("token_embd.weight");
        std::vector<uint8_t> buf(256);
        // One row is 64 * 4 = 256 bytes, so offset 512 with length 256 is exactly the third row of
        // the weight.
        const uint8_t * got = static_cast<const uint8_t *>(ml->load_data_range(w, 512, 256, buf.data()));
        EXPECT_EQ(std::vector<uint8_t>(got, got + 256), std::vector<uint8_t>(want.begin() + 512, want.begin() + 768));
        // The returned pointer is what callers must use. Without mapping it is the buffer passed
        // in; with mapping it points elsewhere and the buffer need not be filled.
        EXPECT_EQ(got == buf.data(), mode == RODIV_LOAD_MODE_NONE);
        // Validation is switched on after the first read, so the failure below comes from the
        // invalid tensor alone.
        ml->check_tensors = true;
        const auto & bad = ml->require_weight("output_norm.weight");
        EXPECT_EQ(thrown_text([&] { ml->load_data_range(bad, 0, 64 * 4, buf.data()); }),
                  "tensor 'output_norm.weight' has invalid data");
    }
}

TEST_F(Fixture, LoadingDataBeforeTheMappingsEndsTheProcess) {
    rodiv_test::configure_death_tests();
    auto ml = open(TinyModel{});
    create(*ml, LLM_TENSOR_TOKEN_EMBD, "weight", -1, { 64, 32 }, 0);
    // Only one tensor was created, so the first context in the map is the one that holds it.
    dade_context * ctx = ml->ctx_map.begin()->second.get();
    EXPECT_DEATH(ml->load_all_data(ctx, {}, nullptr, nullptr, nullptr), "call init_mappings\\(\\) first");
}

TEST_F(Fixture, CallerMetadataRecordsFollowTheRequest) {
    gguf_test_files::GgufBuilder b;
    gguf_test_files::tiny_rodiv_kv(b, TinyModel{});
    // This loader gets its key-value metadata from the caller and has no path or file, so there
    // are no stored shapes to check requests against.
    TL ml(b.kv(), [](dade_tensor *, void *) {}, nullptr, "", {}, nullptr, RODIV_LOAD_MODE_NONE, false, false, false,
          false, nullptr, nullptr);
    // The tiny model's attn_q is 64x64, yet 64x48 is accepted: without a file the requested shape
    // defines the record, and the strides follow from it.
    dade_tensor * t = create(ml, LLM_TENSOR_ATTN_Q, "weight", 0, { 64, 48 }, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ne[1], 48);
    EXPECT_EQ(t->type, DADE_TYPE_F32);
    EXPECT_EQ(t->nb[1], size_t(64 * 4));
    EXPECT_EQ(create(ml, LLM_TENSOR_ATTN_QKV, "weight", 0, { 64, 128 }, TL::TENSOR_SKIP_WITHOUT_FILES), nullptr);
    EXPECT_EQ(create(ml, LLM_TENSOR_ATTN_K, "weight", 0, { 64, 32 }, TL::TENSOR_SKIP | TL::TENSOR_NOT_REQUIRED),
              nullptr);
    // A zero extent together with the not-required flag yields no tensor.
    EXPECT_EQ(create(ml, LLM_TENSOR_ATTN_Q, "bias", 0, { 0 }, TL::TENSOR_NOT_REQUIRED), nullptr);
    // The count stays at 0 even though attn_q was created, since it tracks tensors taken from a
    // file and there is none here.
    EXPECT_EQ(ml.n_created, 0);
}

} // namespace

}  // namespace test_rodiv_create_tensor
