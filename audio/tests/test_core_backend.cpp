// Backends and the execution context: the CPU device report against
// the processor's brand text, backend creation and its messages, thread counts, kind
// queries, vendor entry points, graph-support checks and memory queries on
// fake GPU-like devices in registries named "CUDA", "MUSA", "ROCm" and
// "Vulkan", the
// attention option, and the graph executor against numpy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#    include <cpuid.h>
#endif

#include "audio_test_util.h"
#include "dade-alloc.h"
#include "dade-backend-reg.h"
#include "dade-cpu.h"
#include "fake_vendor_registries.h"
#include "framework/core/backend.h"
#include "framework/core/tensor_io.h"
#include "framework/runtime/graph_executor.h"
#include "runtime_test_util.h"

namespace test_core_backend {

using namespace engine::core;
using audio_test::error_message;
using engine::runtime::GraphExecutor;
using runtime_test::expect_close;
using runtime_test::floats_literal;

namespace {

// The devices of this build's own registry: the BLAS matrix backend (listed,
// never chosen) in a build that has one, then the CPU.
#ifdef DADE_USE_BLAS
const size_t kBuiltinRegistries = 2;
// the library the device names is held to the one mapped into the process
// by the BLAS backend's own tests; here it is only read back
const std::string kBlasDescription = dade_backend_dev_description(dade_backend_dev_by_name("BLAS"));
// One row of the device report, ending in a newline. The variant below is for the one-line list
// inside error messages and ends in a comma because the CPU entry follows it.
const std::string kBlasLine = "BLAS:0 \"" + kBlasDescription + "\" [ACCEL]\n";
const std::string kBlasListed = "BLAS:0 \"" + kBlasDescription + "\" [ACCEL], ";
#else
// Without the BLAS registry the two strings stay empty, so the expected texts can be joined in the
// same way in both builds.
const size_t kBuiltinRegistries = 1;
const std::string kBlasLine;
const std::string kBlasListed;
#endif

// The processor's brand text, read here from the processor itself (CPUID
// leaves 0x80000002-4, trimmed) and elsewhere from the kernel's model name,
// or "CPU". A hypervisor can give the kernel another name than the one the
// processor answers with, so on x86 the kernel's text is not the reference.
std::string cpu_model_name() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 0x80000000 returns the highest extended leaf in its first register. The brand text
    // needs leaves up to 0x80000004, so a processor that reports less falls through to "CPU".
    if (__get_cpuid(0x80000000u, &a, &b, &c, &d) && a >= 0x80000004u) {
        std::string brand;
        for (unsigned leaf = 0x80000002u; leaf <= 0x80000004u; ++leaf) {
            unsigned r[4] = {};
            __get_cpuid(leaf, &r[0], &r[1], &r[2], &r[3]);
            // Each leaf returns 16 bytes of text, in the register order a, b, c, d. Three leaves
            // give 48 bytes, and the leaves must be read in ascending order to keep the text in
            // sequence.
            brand.append(reinterpret_cast<const char *>(r), sizeof(r));
        }
        // The text may be padded with NUL bytes. Cutting at the first one matters because
        // std::string would otherwise keep them and compare unequal to the reported name.
        brand.resize(brand.find('\0') == std::string::npos ? brand.size() : brand.find('\0'));
        const size_t first = brand.find_first_not_of(' ');
        if (first == std::string::npos) {
            return "CPU";
        }
        // Drops blanks at both ends. For "  AB " the first non-blank is at 2 and the last at 3, so
        // the length is 3 - 2 + 1 = 2. The check above has already ruled out a text of blanks
        // only, for which there would be no such positions.
        return brand.substr(first, brand.find_last_not_of(' ') - first + 1);
    }
    return "CPU";
#else
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 tests for a prefix without scanning the line. The first matching
        // line decides; further processors listed in the file are not looked at.
        if (line.rfind("model name", 0) == 0) {
            std::string v = line.substr(line.find(':') + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            v.erase(v.find_last_not_of(" \t") + 1);
            return v;
        }
    }
    // Reached when the file cannot be opened or has no matching line.
    return "CPU";
#endif
}

// The registries are shared by the whole process, so they are reset on being handed out, and
// changes made by an earlier test do not carry over. Call this once at the start of a test: a
// second call would also discard what the test itself has set up.
fake_vendor::Registries & fakes() {
    fake_vendor::Registries & r = fake_vendor::registries();
    r.reset();
    return r;
}

// Owns one backend and frees it at the end of the scope, also when an ASSERT leaves the test
// early. A null backend is accepted. Do not copy a handle, because both copies would free the same
// backend.
struct BackendHandle {
    dade_backend_t b;
    explicit BackendHandle(dade_backend_t x) : b(x) {}
    ~BackendHandle() {
        if (b) dade_backend_free(b);
    }
};

// Five devices in registration order, with the index starting again at 0 in each registry. The
// second CUDA device is of CPU type, which several tests use to tell registry name from device
// type. The device count in MissingDeviceAndDescriptions must change together with this list.
const std::string kFakeList =
    "CUDA:0 \"Fake CUDA device\" [GPU], CUDA:1 \"Fake host-side CUDA device\" [CPU], MUSA:0 \"Fake MUSA device\" [GPU], "
    "ROCm:0 \"Fake ROCm device\" [GPU], Vulkan:0 \"Intel(R) Arc(TM) Graphics\" [GPU]";

}  // namespace

// Runs before any fake registry is registered in this process only when it
// is the first test; ctest runs each test alone, so it always is there.
TEST(AudioCoreBackendCpu, DeviceReportAndInitTable) {
    std::ostringstream os;
    print_backend_devices(os);
    // The exact texts below hold only while nothing but the built-in registries is present, so the
    // test is skipped when another test in the same process has added the fakes.
    const size_t n = dade_backend_reg_count();
    if (n != kBuiltinRegistries) {
        GTEST_SKIP() << "other registries are registered in this process";
    }
    EXPECT_EQ(os.str(), "available_devices=" + std::to_string(kBuiltinRegistries) + "\n" + kBlasLine + "CPU:0 \"" +
                            cpu_model_name() +
                            "\" [CPU]\nselect with: --backend <cuda|hip|vulkan|metal|cpu> --device <index>\n");
    const std::string avail = " (available: " + kBlasListed + "CPU:0 \"" + cpu_model_name() + "\" [CPU])";
    struct Case {
        const char * name;
        BackendConfig config;
        std::string message;
    };
    // The order of the checks is part of what is held here. None of the GPU kinds is registered,
    // yet a negative index is reported as such, so it is tested before the registry lookup. Metal
    // with index 3 gets the registration message, since there is no registry in which to look for
    // the device.
    const Case cases[] = {
        {"type 7", {static_cast<BackendType>(7), 0, 1}, "Unsupported backend type"},
        {"vulkan -1", {BackendType::vulkan, -1, 1}, "Vulkan backend requested with negative device index"},
        {"cuda -2", {BackendType::cuda, -2, 1}, "CUDA backend requested with negative device index"},
        {"hip -1", {BackendType::hip, -1, 1}, "HIP backend requested with negative device index"},
        {"metal -1", {BackendType::metal, -1, 1}, "Metal backend requested with negative device index"},
        {"cuda", {BackendType::cuda, 0, 1}, "CUDA backend requested but it is not registered in this build" + avail},
        {"hip", {BackendType::hip, 0, 1}, "HIP backend requested but it is not registered in this build" + avail},
        {"vulkan", {BackendType::vulkan, 0, 1}, "Vulkan backend requested but it is not registered in this build" + avail},
        {"metal", {BackendType::metal, 3, 1}, "Metal backend requested but it is not registered in this build" + avail},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(error_message([&] { init_backend(c.config); }), c.message) << c.name;
    }
    BackendHandle cpu(init_backend(BackendConfig{}));
    ASSERT_NE(cpu.b, nullptr);
    EXPECT_EQ(backend_type(cpu.b), BackendType::cpu);
    EXPECT_TRUE(is_host_backend(cpu.b));
    // With no GPU device present, a request for the best backend ends at the CPU.
    BackendHandle best(init_backend(BackendConfig{BackendType::best, 0, 1}));
    EXPECT_EQ(backend_type(best.b), BackendType::cpu);
    // The answer depends on the type requested and not on the backend that results: best has just
    // resolved to the CPU, and the host plan is still declined for it.
    EXPECT_FALSE(requested_backend_uses_host_graph_plan(BackendConfig{BackendType::best, 0, 1}));
    EXPECT_TRUE(requested_backend_uses_host_graph_plan(BackendConfig{}));
    // For the CPU the memory query reports itself unavailable instead of giving figures for system
    // memory.
    EXPECT_FALSE(query_backend_memory(BackendConfig{}).available);
}

TEST(AudioCoreBackendCpu, ThreadCountReachesTheCpuEntryPoint) {
    // The CPU registry answers the name with the CPU setter; the context
    // passes its configured count, and a thread count of 0 leaves it alone.
    dade_backend_reg_t reg = dade_backend_cpu_reg();
    EXPECT_EQ(dade_backend_reg_get_proc_address(reg, "dade_backend_set_n_threads"),
              reinterpret_cast<void *>(&dade_backend_cpu_set_n_threads));
    ExecutionContext ctx(BackendConfig{BackendType::cpu, 0, 3});
    EXPECT_EQ(ctx.backend_type(), BackendType::cpu);
    EXPECT_TRUE(ctx.uses_host_graph_plan());
    // A device-typed CPU backend of a fake registry records the call.
    auto & f = fakes();
    f.cuda.offer("dade_backend_set_n_threads");
    // Device 1 of the fake CUDA registry is of CPU type, so the thread count is passed on to it.
    // Device 0 is a GPU in the same registry, which shows that the device type decides and not the
    // registry.
    BackendHandle host(f.cuda.init(1));
    set_backend_threads(host.b, 5);
    BackendHandle gpu(f.cuda.init(0));
    set_backend_threads(gpu.b, 6);  // not a CPU device: nothing
    EXPECT_EQ(f.cuda.calls, (std::vector<std::string>{"set_n_threads CUDA1 5"}));
    // The host backend was created while the entry point was still offered. That the call count
    // stays at 1 shows the entry point is looked up at the time of the call.
    f.cuda.withdraw_all();
    set_backend_threads(host.b, 7);  // entry point absent: nothing
    EXPECT_EQ(f.cuda.calls.size(), 1u);
}

TEST(AudioCoreBackendFakes, MissingDeviceAndDescriptions) {
    auto & f = fakes();
    const std::string cpu = kBlasListed + "CPU:0 \"" + cpu_model_name() + "\" [CPU], ";
    // The registry exists but holds only devices 0 and 1, so the message names the registry and
    // the index. The Metal request below has no registry at all and gets the other wording, with
    // the same device list.
    EXPECT_EQ(error_message([] { init_backend(BackendConfig{BackendType::cuda, 3, 1}); }),
              "CUDA backend requested but registry 'CUDA' has no device 3 (available: " + cpu + kFakeList + ")");
    EXPECT_EQ(error_message([] { init_backend(BackendConfig{BackendType::metal, 0, 1}); }),
              "Metal backend requested but it is not registered in this build (available: " + cpu + kFakeList + ")");
    // The device is found here but yields no backend. This failure has a message of its own,
    // without the list of available devices.
    f.rocm.device(0).cfg.init_fails = true;
    EXPECT_EQ(error_message([] { init_backend(BackendConfig{BackendType::hip, 0, 1}); }),
              "Failed to initialize HIP backend on device 0");

    // Without description: listed by name; with neither, no quoted part.
    f.musa.device(0).cfg.description = "";
    f.rocm.device(0).cfg.description = "";
    f.rocm.device(0).cfg.name = "";
    std::ostringstream os;
    print_backend_devices(os);
    EXPECT_NE(os.str().find("\nMUSA:0 \"MUSA0\" [GPU]\n"), std::string::npos) << os.str();
    EXPECT_NE(os.str().find("\nROCm:0 [GPU]\n"), std::string::npos) << os.str();
    // rfind with position 0 anchors the count line at the start of the report. Each built-in
    // registry contributes one device and the fakes five, so a build without BLAS expects 6.
    EXPECT_EQ(os.str().rfind("available_devices=" + std::to_string(kBuiltinRegistries + 5) + "\n", 0), 0u) << os.str();
}

TEST(AudioCoreBackendFakes, BackendTypeByExactRegistryName) {
    auto & f = fakes();
    struct Case {
        const char * name;
        fake_vendor::Registry * reg;
        size_t index;
        const char * reg_name;
        BackendType expected;
    };
    // The registry name has to match exactly, including its case: "cuda" is not recognised and
    // gives best, which also stands for unknown names. MUSA counts as cuda and MTL as metal. A
    // CPU-type device is reported as cpu even under the name CUDA.
    const Case cases[] = {
        {"CUDA gpu", &f.cuda, 0, "CUDA", BackendType::cuda},
        {"CUDA-named CPU device", &f.cuda, 1, "CUDA", BackendType::cpu},
        {"MUSA", &f.musa, 0, "MUSA", BackendType::cuda},
        {"ROCm", &f.rocm, 0, "ROCm", BackendType::hip},
        {"Vulkan", &f.vulkan, 0, "Vulkan", BackendType::vulkan},
        {"lower-case cuda", &f.musa, 0, "cuda", BackendType::best},
        {"MTL", &f.rocm, 0, "MTL", BackendType::metal},
        {"unknown", &f.vulkan, 0, "SYCL", BackendType::best},
    };
    for (const Case & c : cases) {
        // The rename comes before init, so the backend is created under the name being tested. The
        // reset at the end of the loop body restores the registries for the next row.
        c.reg->rename(c.reg_name);
        BackendHandle b(c.reg->init(c.index));
        EXPECT_EQ(backend_type(b.b), c.expected) << c.name;
        f.reset();
    }
    EXPECT_EQ(backend_type(nullptr), BackendType::best);
    // MUSA also counts as cuda, so two registries could serve this request. The device that
    // results is CUDA0, so the registry named CUDA is preferred.
    BackendHandle musa(init_backend(BackendConfig{BackendType::cuda, 0, 1}));
    EXPECT_EQ(dade_backend_dev_name(dade_backend_get_device(musa.b)), std::string("CUDA0"));
    ExecutionContext best_ctx(BackendConfig{BackendType::best, 0, 1});
    EXPECT_EQ(best_ctx.backend_type(), BackendType::cuda);  // the first GPU device
}

TEST(AudioCoreBackendFakes, VendorEntryPointsCalledWhenOfferedSkippedOtherwise) {
    auto & f = fakes();
    BackendHandle cuda(f.cuda.init(0));
    BackendHandle hip(f.rocm.init(0));
    BackendHandle vk(f.vulkan.init(0));
    dade_init_params p = {1 << 20, nullptr, true};
    dade_context * ctx = dade_init(p);
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_cgraph * g = dade_new_graph(ctx);
    // The graph is never computed in this test. It only supplies a valid pointer for the calls
    // that release graph resources.
    dade_build_forward_expand(g, dade_add(ctx, a, a));

    // Nothing offered: every call is a no-op, the stream lookup throws.
    trim_backend_pools(cuda.b);
    set_backend_stream_priority(cuda.b, 2);
    release_backend_graph_resources(cuda.b, g, true);
    EXPECT_TRUE(f.cuda.calls.empty());
    // The other three calls can be skipped without harm, but a stream lookup has to return
    // something, so a missing entry point is an error for a cuda backend.
    EXPECT_EQ(error_message([&] { backend_cuda_stream(cuda.b); }),
              "CUDA backend stream lookup failed: backend does not export dade_backend_cuda_get_stream");

    // The Vulkan registry offers the same names too. When a call on a Vulkan backend is skipped
    // later on, the cause is then its kind and not a missing entry point.
    for (auto * r : {&f.cuda, &f.rocm, &f.vulkan}) {
        for (const char * name : {"dade_backend_cuda_trim_pools", "dade_backend_cuda_set_stream_priority",
                                  "dade_backend_cuda_get_stream", "dade_backend_cuda_clear_graph"}) {
            r->offer(name);
        }
    }
    int token = 0;
    // The address of a local variable serves as the stream, so the test can tell that the pointer
    // comes back unchanged.
    f.rocm.stream = &token;
    trim_backend_pools(cuda.b);
    set_backend_stream_priority(hip.b, -3);
    EXPECT_EQ(backend_cuda_stream(hip.b), &token);
    // Of these three calls only the first may reach the entry point: the second passes false and
    // the third has no graph. The list for CUDA0 below therefore holds a single clear_graph.
    release_backend_graph_resources(cuda.b, g, true);
    release_backend_graph_resources(cuda.b, g, false);
    release_backend_graph_resources(cuda.b, nullptr, true);
    release_backend_graph_resources(BackendType::hip, hip.b, g, true);
    // The given type decides in this overload: vulkan is not cleared even
    // through a registry that offers the entry point, but a vulkan backend
    // passed as cuda is.
    release_backend_graph_resources(BackendType::vulkan, cuda.b, g, true);
    release_backend_graph_resources(BackendType::cuda, vk.b, g, true);
    // Another kind: nothing, and no stream.
    trim_backend_pools(vk.b);
    set_backend_stream_priority(vk.b, 1);
    release_backend_graph_resources(vk.b, g, true);
    // For a backend of another kind, or none, the lookup returns null. It throws only where a
    // stream would be expected and cannot be had.
    EXPECT_EQ(backend_cuda_stream(vk.b), nullptr);
    EXPECT_EQ(backend_cuda_stream(nullptr), nullptr);

    // Comparing the whole lists checks the order and the arguments and also proves that the
    // skipped calls left no trace. The priority -3 arrives unchanged, and the one Vulkan entry
    // comes from the call that passed the backend as cuda.
    EXPECT_EQ(f.cuda.calls, (std::vector<std::string>{"trim_pools CUDA0", "clear_graph CUDA0 1"}));
    EXPECT_EQ(f.rocm.calls, (std::vector<std::string>{"set_stream_priority ROCm0 -3", "get_stream ROCm0",
                                                      "clear_graph ROCm0 1"}));
    EXPECT_EQ(f.vulkan.calls, (std::vector<std::string>{"clear_graph Vulkan0 1"}));

    // A backend that has lost its device.
    dade_backend_dev_t dev = fake_vendor::swap_device(hip.b, nullptr);
    EXPECT_EQ(error_message([&] { backend_cuda_stream(hip.b); }),
              "CUDA backend stream lookup failed: backend has no device");
    // The device is put back before the handle frees the backend at the end of the test.
    fake_vendor::swap_device(hip.b, dev);
    dade_free(ctx);
}

TEST(AudioCoreBackendFakes, MemoryQueries) {
    auto & f = fakes();
    struct Case {
        const char * name;
        size_t free, total;
        BackendMemoryInfo expected;
    };
    // Used memory is total minus free, here 8 - 3 = 5. A free value above the total would wrap
    // around in unsigned arithmetic, so 9 of 8 is reported as unavailable, as is a total of zero.
    const Case cases[] = {
        {"normal", 3, 8, {true, 8, 5, 3}},
        {"full", 0, 8, {true, 8, 8, 0}},
        {"total zero", 0, 0, {}},
        {"free above total", 9, 8, {}},
    };
    BackendHandle b(f.rocm.init(0));
    for (const Case & c : cases) {
        // The figures change after the backend was created, so the query must read them from the
        // device each time and must not keep earlier ones.
        f.rocm.device(0).cfg.memory_free = c.free;
        f.rocm.device(0).cfg.memory_total = c.total;
        // Both overloads have to agree. The index 99 exists on no device, which shows that the
        // overload taking a backend uses the backend's own device and not the index.
        for (BackendMemoryInfo m : {query_backend_memory(b.b, 99), query_backend_memory(BackendConfig{BackendType::hip, 0, 1})}) {
            EXPECT_EQ(m.available, c.expected.available) << c.name;
            EXPECT_EQ(m.total_bytes, c.expected.total_bytes) << c.name;
            EXPECT_EQ(m.used_bytes, c.expected.used_bytes) << c.name;
            EXPECT_EQ(m.free_bytes, c.expected.free_bytes) << c.name;
        }
    }
    EXPECT_FALSE(query_backend_memory(nullptr, 0).available);
    // Without a backend the request has to name an existing device of a registered kind: ROCm has
    // just device 0, a negative index matches nothing, Metal is not registered, and best is not
    // resolved for this query. CUDA device 1 does answer, although it is of CPU type.
    EXPECT_FALSE(query_backend_memory(BackendConfig{BackendType::hip, 1, 1}).available);
    EXPECT_FALSE(query_backend_memory(BackendConfig{BackendType::hip, -1, 1}).available);
    EXPECT_FALSE(query_backend_memory(BackendConfig{BackendType::metal, 0, 1}).available);
    EXPECT_FALSE(query_backend_memory(BackendConfig{BackendType::best, 0, 1}).available);
    EXPECT_TRUE(query_backend_memory(BackendConfig{BackendType::cuda, 1, 1}).available);
    ExecutionContext ctx(BackendConfig{BackendType::vulkan, 0, 1});
    EXPECT_EQ(ctx.memory_snapshot().free_bytes, 3u << 20);
}

TEST(AudioCoreBackendFakes, GraphSupportNamesTheNode) {
    auto & f = fakes();
    BackendHandle b(f.cuda.init(0));
    dade_init_params p = {1 << 20, nullptr, true};
    dade_context * ctx = dade_init(p);
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    // The graph is a chain of add, GELU and scale, so these are nodes 0, 1 and 2 in the messages
    // below.
    dade_tensor * s = dade_add(ctx, a, a);
    dade_set_name(s, "sum");
    dade_tensor * g1 = dade_gelu(ctx, s);
    dade_cgraph * g = dade_new_graph(ctx);
    dade_build_forward_expand(g, dade_scale(ctx, g1, 2.0f));
    // The name is cleared only after the graph has been built, so it is empty at the time of the
    // check whatever the building step may have written there.
    g1->name[0] = '\0';
    EXPECT_NO_THROW(validate_backend_graph_supported(b.b, g, "x"));
    // GELU is stored as a unary operation, so refusing that operation hits node 1. The message
    // adds the exact function after the slash, and a null label is replaced by "graph".
    f.cuda.device(0).cfg.supports_op = [](const dade_tensor * t) { return t->op != DADE_OP_UNARY; };
    EXPECT_EQ(error_message([&] { validate_backend_graph_supported(b.b, g, nullptr); }),
              "graph contains unsupported backend op 'UNARY/GELU' at node 1 tensor '<unnamed>'");
    f.cuda.device(0).cfg.supports_op = [](const dade_tensor * t) { return t->op != DADE_OP_ADD; };
    EXPECT_EQ(error_message([&] { validate_backend_graph_supported(b.b, g, "doz2.decoder"); }),
              "doz2.decoder contains unsupported backend op 'ADD' at node 0 tensor 'sum'");
    EXPECT_EQ(error_message([&] { validate_backend_graph_supported(nullptr, g, "x"); }),
              "Cannot validate backend graph support for null backend or graph");
    EXPECT_EQ(error_message([&] { validate_backend_graph_supported(b.b, nullptr, "x"); }),
              "Cannot validate backend graph support for null backend or graph");
    dade_free(ctx);
}

TEST(AudioCoreBackendFakes, AttentionPreferenceAndIntelVulkan) {
    struct P {
        const char * text;
        AttentionPreference expected;
    };
    // The match ignores case, and the words on and 1 stand for flash, off and 0 for eager. Other
    // words are refused: "Yes" is quoted back as it was written, and an empty text is an error,
    // not a synonym for auto.
    for (const P & c : {P{"auto", AttentionPreference::automatic}, P{"AUTO", AttentionPreference::automatic},
                        P{"FLASH", AttentionPreference::flash}, P{"On", AttentionPreference::flash},
                        P{"1", AttentionPreference::flash}, P{"eager", AttentionPreference::eager},
                        P{"0", AttentionPreference::eager}, P{"OFF", AttentionPreference::eager}}) {
        EXPECT_EQ(parse_attention_preference(c.text, nullptr), c.expected) << c.text;
    }
    EXPECT_EQ(error_message([] { parse_attention_preference("Yes", "doz2.attention"); }),
              "doz2.attention must be 'auto', 'flash', or 'eager' (got 'Yes')");
    EXPECT_EQ(error_message([] { parse_attention_preference("", nullptr); }),
              "attention must be 'auto', 'flash', or 'eager' (got '')");
    // The backend is null in these calls. Automatic still settles on flash attention, and an
    // explicit preference is followed without needing a device.
    EXPECT_TRUE(resolve_flash_attention(nullptr, 0, AttentionPreference::automatic));
    EXPECT_TRUE(resolve_flash_attention(nullptr, 1 << 20, AttentionPreference::flash));
    EXPECT_FALSE(resolve_flash_attention(nullptr, 7, AttentionPreference::eager));

    auto & f = fakes();
    struct V {
        const char * name;
        const char * dev_name;
        bool has_desc;
        const char * desc;
        enum dade_backend_dev_type type;
        bool expected;
    };
    // Three conditions must hold together: the device name begins with "Vulkan", the type is GPU,
    // and the description contains "intel" in some mix of case. The last three rows each break one
    // of them and leave the other two intact; "Vulka0" is one letter short.
    const V cases[] = {
        {"intel", "Vulkan0", true, "Intel(R) Arc(TM) Graphics", DADE_BACKEND_DEVICE_TYPE_GPU, true},
        {"mixed case", "Vulkan0", true, "Mesa INTEL UHD", DADE_BACKEND_DEVICE_TYPE_GPU, true},
        {"amd", "Vulkan0", true, "AMD Radeon", DADE_BACKEND_DEVICE_TYPE_GPU, false},
        {"integrated type", "Vulkan0", true, "Intel UHD", DADE_BACKEND_DEVICE_TYPE_IGPU, false},
        {"name not Vulkan", "Vulka0", true, "Intel UHD", DADE_BACKEND_DEVICE_TYPE_GPU, false},
        {"no description", "Vulkan0", false, "", DADE_BACKEND_DEVICE_TYPE_GPU, false},
    };
    for (const V & c : cases) {
        auto & d = f.vulkan.device(0).cfg;
        d.name = c.dev_name;
        d.description = c.has_desc ? c.desc : "";
        d.type = c.type;
        BackendHandle b(f.vulkan.init(0));
        EXPECT_EQ(vulkan_device_is_intel(b.b), c.expected) << c.name;
    }
    EXPECT_FALSE(vulkan_device_is_intel(nullptr));
}

// ---------------------------------------------------------------------------
// Graph execution on the CPU backend, against numpy
// ---------------------------------------------------------------------------

namespace {

struct CpuGraph {
    // A member, so it is destroyed after the destructor body has run. The backend therefore still
    // exists when the input buffer allocated from it is freed.
    ExecutionContext exec{BackendConfig{BackendType::cpu, 0, 2}};
    dade_context * ctx = nullptr;
    dade_backend_buffer_t inputs_buf = nullptr;
    CpuGraph() {
        dade_init_params p = {dade_tensor_overhead() * 64 + dade_graph_overhead_custom(32768, false) + (1 << 16), nullptr, true};
        ctx = dade_init(p);
    }
    // Gives memory to the tensors that exist in the context at this moment. Call it after the last
    // input has been created and before the first write_tensor_f32; the context itself holds only
    // descriptions.
    void alloc_inputs() { inputs_buf = dade_backend_alloc_ctx_tensors(ctx, exec.backend()); }
    ~CpuGraph() {
        if (inputs_buf) dade_backend_buffer_free(inputs_buf);
        dade_free(ctx);
    }
};

// (i * 7) % 11 runs through 0, 7, 3, 10, 6 and so on without repeating within 11 steps, so swapped
// elements show up in a comparison. With scale 0.5 the values begin -3, 0.5, -1.5 and have both
// signs.
std::vector<float> iota_values(size_t n, float scale) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = scale * static_cast<float>((i * 7) % 11) - 3.0f;
    return v;
}

// Values numpy computes from an expression over float32 arrays a and b.
std::vector<double> numpy_eval(const std::string & a, const std::string & b, const std::string & expr) {
    // Both arrays arrive flat, so the expression has to reshape them itself. The result is cast to
    // float32 so that it is rounded like the tensors it is compared with.
    return runtime_test::numpy_values("a=np.array(" + a + ",dtype=np.float32)\nb=np.array(" + b +
                                      ",dtype=np.float32)\nr=(" + expr + ").astype(np.float32)");
}

}  // namespace

TEST(AudioGraphExecutor, SmallGraphsEqualNumpy) {
    // add and mul_mat of logical [3, 4] values, and a transposed view made
    // addressable before a reshape.
    CpuGraph g;
    ModuleBuildContext b{g.ctx, "test", BackendType::cpu};
    TensorValue a = make_tensor(b, DADE_TYPE_F32, TensorShape::from_dims({3, 4}));
    TensorValue w = make_tensor(b, DADE_TYPE_F32, TensorShape::from_dims({5, 4}));
    g.alloc_inputs();
    const auto av = iota_values(12, 0.5f), wv = iota_values(20, 0.25f);
    write_tensor_f32(a, av);
    write_tensor_f32(w, wv);
    dade_context * gctx;
    {
        // Each new output builds a graph of its own in the context.
        dade_init_params p = {4 * dade_graph_overhead_custom(32768, false) + (1 << 16), nullptr, true};
        gctx = dade_init(p);
    }
    ModuleBuildContext gb{gctx, "test", BackendType::cpu};
    dade_tensor * sum = dade_add(gctx, a.tensor, a.tensor);
    // mul_mat pairs the rows of its two arguments: 3 rows of a against 5 rows of w, each 4 long.
    // That equals a times the transpose of w, which is how the numpy expression below writes it.
    dade_tensor * mm = dade_mul_mat(gctx, w.tensor, a.tensor);  // [3, 5] logical
    TensorValue tr = wrap_tensor(dade_transpose(gctx, a.tensor), TensorShape::from_dims({4, 3}), DADE_TYPE_F32);
    TensorValue flat = reshape_tensor(gb, ensure_backend_addressable_layout(gb, tr), TensorShape::from_dims({12}));
    GraphExecutor ex(g.exec);
    const std::string A = floats_literal(av), W = floats_literal(wv);
    ex.run(gctx, sum, 0, 1);
    expect_close(read_tensor_f32(sum), numpy_eval(A, W, "a+a"), 1e-6f);
    ex.run(gctx, mm, 0, 1);
    const auto mm_ref = numpy_eval(A, W, "a.reshape(3,4) @ b.reshape(5,4).T");
    expect_close(read_tensor_f32(mm), mm_ref, 1e-5f);
    ex.run(gctx, flat.tensor, 0, 1);
    // The tolerance is zero because transposing and reshaping only move values, so there is no
    // rounding to allow for.
    expect_close(read_tensor_f32(flat.tensor), numpy_eval(A, W, "a.reshape(3,4).T"), 0.0f);

    // The host-plan path equals direct compute.
    dade_cgraph * graph = dade_new_graph(gctx);
    dade_tensor * out2 = dade_mul_mat(gctx, w.tensor, a.tensor);
    dade_build_forward_expand(graph, out2);
    dade_gallocr_t alloc = dade_gallocr_new(dade_backend_get_default_buffer_type(g.exec.backend()));
    // This graph is driven by hand and not through the executor, so its tensors need memory before
    // a plan is prepared or anything is computed.
    ASSERT_TRUE(dade_gallocr_alloc_graph(alloc, graph));
    HostGraphPlan plan;
    prepare_host_graph_plan(g.exec, graph, plan);
    ASSERT_NE(plan.plan, nullptr);
    EXPECT_EQ(compute_graph(g.exec, graph, plan, nullptr), DADE_STATUS_SUCCESS);
    // The values are copied out here because the direct compute below writes to the same output
    // tensor. The two paths must then agree exactly, while the comparison with numpy allows for
    // rounding.
    const auto via_plan = read_tensor_f32(out2);
    EXPECT_EQ(compute_backend_graph(g.exec.backend(), graph, nullptr, nullptr), DADE_STATUS_SUCCESS);
    EXPECT_EQ(read_tensor_f32(out2), via_plan);
    expect_close(via_plan, mm_ref, 1e-5f);
    // At this level a missing backend or graph comes back as a failed status. GraphExecutor::run
    // turns such failures into exceptions instead.
    EXPECT_EQ(compute_backend_graph(nullptr, graph, nullptr, nullptr), DADE_STATUS_FAILED);
    EXPECT_EQ(compute_graph(g.exec, nullptr, HostGraphPlan{}, nullptr), DADE_STATUS_FAILED);
    prepare_host_graph_plan(g.exec, graph, plan);  // replaces the plan
    // Freeing also clears the pointer in the caller's struct, as the next line checks.
    free_backend_graph_plan(plan.backend, plan.plan);
    EXPECT_EQ(plan.plan, nullptr);
    dade_gallocr_free(alloc);
    // The executor keeps a graph that was built inside gctx, so it has to let go of it before the
    // context is freed.
    ex.reset();
    dade_free(gctx);
}

TEST(AudioGraphExecutor, CachedPairNeitherRebuildsNorReallocates) {
    CpuGraph g;
    ModuleBuildContext b{g.ctx, "test", BackendType::cpu};
    TensorValue a = make_tensor(b, DADE_TYPE_F32, TensorShape::from_dims({8}));
    g.alloc_inputs();
    write_tensor_f32(a, iota_values(8, 1.0f));
    dade_init_params p = {4 << 20, nullptr, true};
    dade_context * gctx = dade_init(p);
    dade_tensor * out = dade_scale(gctx, a.tensor, 3.0f);
    GraphExecutor ex(g.exec);
    EXPECT_GE(ex.run(gctx, out, 0, 0), 0.0);
    // The address of the output's data and the memory used by the context are noted after the
    // first run. An unchanged address shows there was no new allocation, and an unchanged size
    // shows there was no new graph.
    const void * data = out->data;
    const size_t used = dade_used_mem(gctx);  // a rebuild would add a graph here
    ex.run(gctx, out, 2, 3);
    EXPECT_EQ(dade_used_mem(gctx), used);
    EXPECT_EQ(out->data, data);
    // The second input value is 7 - 3 = 4, so 12 is expected here, and -4 in the second context
    // further down.
    EXPECT_EQ(read_tensor_f32(out)[1], 3.0f * iota_values(8, 1.0f)[1]);

    // reset() before the context goes: a new context that may reuse the
    // address gets a graph of its own.
    ex.reset();
    dade_free(gctx);
    dade_context * gctx2 = dade_init(p);
    dade_tensor * out2 = dade_scale(gctx2, a.tensor, -1.0f);
    const size_t used2 = dade_used_mem(gctx2);
    ex.run(gctx2, out2, 0, 1);
    EXPECT_GT(dade_used_mem(gctx2), used2);
    EXPECT_EQ(read_tensor_f32(out2)[1], -iota_values(8, 1.0f)[1]);
    EXPECT_EQ(error_message([&] { ex.run(nullptr, out2, 0, 1); }),
              "GraphExecutor::run requires non-null graph context and output tensor");
    ex.reset();
    dade_free(gctx2);
}

TEST(AudioGraphExecutor, ZeroAndZeroComputesOnceAndFailuresThrow) {
    auto & f = fakes();
    ExecutionContext exec(BackendConfig{BackendType::cuda, 0, 1});
    dade_init_params p = {4 << 20, nullptr, true};
    dade_context * gctx = dade_init(p);
    dade_tensor * a = dade_new_tensor_1d(gctx, DADE_TYPE_F32, 4);
    dade_tensor * out = dade_add(gctx, a, a);
    GraphExecutor ex(exec);
    // With both counts zero the graph is still computed once. The next run asks for 2 and 3, which
    // adds five computations and brings the counter from 1 to 6.
    ex.run(gctx, out, 0, 0);
    EXPECT_EQ(f.cuda.device(0).n_computes, 1);
    ex.run(gctx, out, 2, 3);
    EXPECT_EQ(f.cuda.device(0).n_computes, 6);
    // The graph is already built and allocated, so this failure can come only from the
    // computation. The status is carried into the message as a number.
    f.cuda.device(0).cfg.compute_status = DADE_STATUS_FAILED;
    EXPECT_EQ(error_message([&] { ex.run(gctx, out, 0, 1); }),
              "GraphExecutor::run graph compute failed with status -1");
    ex.reset();
    dade_free(gctx);

    // A device whose memory cannot be had: an error, not a time.
    f.cuda.device(0).cfg.compute_status = DADE_STATUS_SUCCESS;
    // The compute status was restored first, so the refused allocation is the only possible cause
    // of the error. A new context, output and executor make sure that nothing allocated earlier is
    // reused.
    f.cuda.device(0).cfg.alloc_fails = true;
    ExecutionContext full(BackendConfig{BackendType::cuda, 0, 1});
    dade_context * gctx2 = dade_init(p);
    dade_tensor * b = dade_new_tensor_1d(gctx2, DADE_TYPE_F32, 4);
    dade_tensor * out2 = dade_add(gctx2, b, b);
    GraphExecutor ex2(full);
    // The counter already includes the runs above, so it is compared with its value just before
    // the call. If it is unchanged, nothing was computed after the allocation failed.
    const int before = f.cuda.device(0).n_computes;
    EXPECT_EQ(error_message([&] { ex2.run(gctx2, out2, 0, 1); }), "GraphExecutor::run failed to allocate the graph");
    EXPECT_EQ(f.cuda.device(0).n_computes, before);
    ex2.reset();
    dade_free(gctx2);
}

}  // namespace test_core_backend
