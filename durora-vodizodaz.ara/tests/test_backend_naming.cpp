// Backend naming on the CPU and the mock MTL registry (MTL0, MTL1): the
// resolution table, named backend creation, device-name tests, computing
// with an evaluation callback (ranges counted by the mock device's computes,
// values checked against known results), RPC registration, buffers over
// host memory (a registry named exactly "Metal" is refused before it is
// asked), and element access through backend memory.
#include <gtest/gtest.h>

#include "graph_test_util.h"

#include "core/dade_extend_backend.h"

#include "dade-backend-reg.h"
#include "fake_gpu.h"

#include <cmath>
#include <cstdlib>

namespace test_backend_naming {

using graph_test::CpuBackend;
using graph_test::Graph;

// Evaluated during static initialization, alongside the registration of the tests below, so the
// death-test setup is in force before any test body runs.
const bool death_tests = test_util::configure_death_tests();

// Fixture for the tests that need MTL0 and MTL1. Resetting before and after each test keeps what
// one test leaves on the shared devices, such as compute counts or a failure switched on, from
// reaching the next. Tests declared with plain TEST get no such reset.
struct MockRegistry : testing::Test {
    void SetUp() override {
        fake_device::mtl();
        fake_device::reset_mtl();
    }
    void TearDown() override { fake_device::reset_mtl(); }
};

TEST(BackendNamingText, TrimSplitAndTokens) {
    EXPECT_EQ(trim_copy("\t x y \n"), "x y");
    EXPECT_EQ(trim_copy("   "), "");
    struct Split {
        const char *             text;
        std::vector<std::string> pieces;
    };
    // A piece is kept when text or a delimiter follows it, so a leading or doubled comma yields an
    // empty piece while a trailing comma adds none: "a," gives one piece, "," gives one empty
    // piece and "" gives no pieces. Blanks around a piece survive, so callers that need clean
    // names must trim them.
    const Split splits[] = {
        { "a,b", { "a", "b" } },
        { "a,,b", { "a", "", "b" } },
        { "a,", { "a" } },
        { ",a", { "", "a" } },
        { ",", { "" } },
        { "", {} },
        { " a , b ", { " a ", " b " } },
    };
    for (const Split & s : splits) {
        EXPECT_EQ(split_copy(s.text, ','), s.pieces) << '"' << s.text << '"';
    }
    // Empty and blank text count as the default token. The words are compared after trimming and
    // without regard to case, but must match whole, which is why "defaults" and "autos" are
    // refused below.
    for (const char * t : { "", "  ", "default", "DEFAULT", " Auto ", "\tAUTO\n" }) {
        EXPECT_TRUE(is_default_backend_token(t)) << '"' << t << '"';
    }
    for (const char * t : { "defaults", "autos", "cpu", "disk" }) {
        EXPECT_FALSE(is_default_backend_token(t)) << '"' << t << '"';
    }
    EXPECT_TRUE(is_disk_backend_token(" DISK "));
    EXPECT_FALSE(is_disk_backend_token("disks"));
}

TEST_F(MockRegistry, ResolutionTable) {
    struct Case {
        const char * text;
        const char * name;
    };
    // Text is trimmed and matched without regard to case. Shortened text resolves to the first
    // device that fits, so "mt" gives MTL0 and not MTL1. Text that goes beyond a known name does
    // not match: "metal0" and "MTL2" resolve to the empty string rather than to the default
    // device.
    const Case cases[] = {
        { "", "MTL0" },         { "auto", "MTL0" },    { "  AUTO  ", "MTL0" }, { "DEFAULT", "MTL0" },
        { "Default ", "MTL0" }, { "defaults", "" },    { "gpu", "MTL0" },      { " GPU", "MTL0" },
        { "cpu", "CPU" },       { " CPU ", "CPU" },    { "Metal", "MTL0" },    { "metal", "MTL0" },
        { "MTL", "MTL0" },      { "mtl", "MTL0" },     { "metal0", "" },       { "MTL1", "MTL1" },
        { " mtl1 ", "MTL1" },   { "Mtl0", "MTL0" },    { "MTL2", "" },         { "mt", "MTL0" },
        { "c", "CPU" },         { "nothing", "" },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(dv_backend_resolve_name(c.text), c.name) << '"' << c.text << '"';
    }
    EXPECT_EQ(resolve_first_device_by_type(DADE_BACKEND_DEVICE_TYPE_GPU), "MTL0");
    EXPECT_EQ(resolve_first_device_by_type(DADE_BACKEND_DEVICE_TYPE_CPU), "CPU");
    // No integrated GPU is registered, and the lookup by type reports that with an empty name
    // instead of falling back to another type.
    EXPECT_EQ(resolve_first_device_by_type(DADE_BACKEND_DEVICE_TYPE_IGPU), "");
    EXPECT_EQ(get_default_backend_name(), "MTL0");
    // The registry lookup returns a device handle, not a name, and takes the registry's first
    // device, index 0. It trims its argument as the resolver does.
    EXPECT_EQ(resolve_first_device_by_registry_name(" Metal "), dade_backend_reg_dev_get(fake_device::mtl(), 0));
    EXPECT_EQ(resolve_first_device_by_registry_name("metal0"), nullptr);
    // Empty text means the default device only to dv_backend_resolve_name; the two narrower
    // lookups, by registry and by device name, return null for it.
    EXPECT_EQ(resolve_first_device_by_registry_name(""), nullptr);
    EXPECT_EQ(resolve_device_by_name("mtl1"), dade_backend_reg_dev_get(fake_device::mtl(), 1));
    EXPECT_EQ(resolve_device_by_name(""), nullptr);
}

TEST_F(MockRegistry, NamedBackends) {
    struct Case {
        const char * text;
        const char * device;  // null: no backend
    };
    const Case cases[] = {
        { "MTL1", "MTL1" }, { " mtl1", "MTL1" }, { "Metal", "MTL0" }, { "", "MTL0" },     { "auto", "MTL0" },
        { "gpu", "MTL0" },  { "cpu", "CPU" },    { "mt", "MTL0" },    { "metal0", nullptr }, { "MTL2", nullptr },
    };
    dv_test::LogCapture log;
    for (const Case & c : cases) {
        dade_backend_t b = init_named_backend(c.text);
        // Text that resolves to no device must give a null backend, not the default one. The loop
        // moves on here because there is nothing to query or free.
        if (c.device == nullptr) {
            EXPECT_EQ(b, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(b, nullptr) << c.text;
        EXPECT_STREQ(dade_backend_dev_name(dade_backend_get_device(b)), c.device) << c.text;
        dade_backend_free(b);
    }
    // Creation logs one debug line per call, including the two calls that return null, so the
    // count equals the number of cases. The line quotes the text as passed: the blank of " mtl1"
    // follows the one in the message, hence two spaces.
    const auto debug = log.at(DV_LOG_DEBUG);
    ASSERT_EQ(debug.size(), std::size(cases));
    EXPECT_EQ(debug[1], "Initializing backend:  mtl1");
}

TEST_F(MockRegistry, DeviceNameTests) {
    CpuBackend     cpu;
    dade_backend_t mtl1 = init_named_backend("MTL1");
    ASSERT_NE(mtl1, nullptr);
    // The name test looks for the text anywhere in the device name, ignoring case: "TL1" is found
    // inside "MTL1". Empty text therefore matches any existing backend, but a null backend matches
    // nothing, not even empty text.
    EXPECT_TRUE(dv_backend_is(mtl1, ""));
    EXPECT_TRUE(dv_backend_is(mtl1, "mtl"));
    EXPECT_TRUE(dv_backend_is(mtl1, "TL1"));
    EXPECT_FALSE(dv_backend_is(mtl1, " mtl"));  // not trimmed
    EXPECT_FALSE(dv_backend_is(mtl1, "Vulkan"));
    EXPECT_TRUE(dv_backend_is(cpu, "cpu"));
    EXPECT_FALSE(dv_backend_is(nullptr, ""));
    EXPECT_TRUE(dv_backend_is_cpu(cpu));
    EXPECT_FALSE(dv_backend_is_cpu(mtl1));
    EXPECT_FALSE(dv_backend_is_cpu(nullptr));

    // The return value tells whether the thread count was applied. Only the CPU backend accepts
    // it; a device backend or null gives false and no failure, so callers may try it on whatever
    // backend they hold.
    EXPECT_TRUE(dv_backend_cpu_set_n_threads(cpu, 2));
    EXPECT_FALSE(dv_backend_cpu_set_n_threads(mtl1, 2));
    EXPECT_FALSE(dv_backend_cpu_set_n_threads(nullptr, 2));

    // The cast on nullptr gives the three list elements one type, without which the loop's
    // initializer list could not be deduced. Null must answer false to these queries just as the
    // CPU and MTL1 do.
    for (dade_backend_t b : { cpu.backend, mtl1, (dade_backend_t) nullptr }) {
        EXPECT_FALSE(dv_backend_supports_cuda_mma(b));
        EXPECT_FALSE(dv_backend_supports_hip_mma(b));
        EXPECT_FALSE(dv_backend_supports_conv_implicit_gemm(b, false));
        EXPECT_FALSE(dv_backend_supports_conv_implicit_gemm(b, true));
    }
    dade_backend_free(mtl1);
}

// Devices named after other vendors (accelerators, so that no default or
// prefix above reaches them) answer the implicit-GEMM query by name.
TEST(BackendNaming, ImplicitGemmByDeviceName) {
    std::vector<fake_device::Config> cfgs;
    // The leading X puts the vendor's name inside the device name, so the query has to search for
    // it rather than compare the beginning.
    for (const char * name : { "XVulkan0", "XMUSA0", "XCUDA0", "XROCm0" }) {
        fake_device::Config c;
        c.name = name;
        c.type = DADE_BACKEND_DEVICE_TYPE_ACCEL;
        cfgs.push_back(c);
    }
    dade_backend_reg_t reg = fake_device::register_backend("XVENDORS", cfgs);
    // Expected answers when the second argument is false, in the order of the names above: yes for
    // Vulkan and MUSA, no for CUDA and ROCm. When it is true, the four devices all answer yes,
    // unlike the CPU and MTL1, which answer no either way.
    const bool         want2d[] = { true, true, false, false };
    for (size_t i = 0; i < cfgs.size(); ++i) {
        dade_backend_t b = dade_backend_dev_init(dade_backend_reg_dev_get(reg, i), nullptr);
        EXPECT_EQ(dv_backend_supports_conv_implicit_gemm(b, false), want2d[i]) << cfgs[i].name;
        EXPECT_TRUE(dv_backend_supports_conv_implicit_gemm(b, true)) << cfgs[i].name;
        dade_backend_free(b);
    }
}

TEST(BackendNaming, SystemInfo) {
    const char * info = dv_get_system_info();
    ASSERT_NE(info, nullptr);
    // Compares the pointers, not the text: both calls must return the same string, so a caller
    // must not free it.
    EXPECT_EQ(info, dv_get_system_info());  // built once
    std::string want = "System Info: \n";
    auto        fn   = reinterpret_cast<dade_backend_get_features_t>(
        dade_backend_reg_get_proc_address(dade_backend_reg_by_name("CPU"), "dade_backend_get_features"));
    ASSERT_NE(fn, nullptr);
    // The feature list has no length; it ends at the first entry whose name or value is null.
    // Building the expected text from the same list lets the test hold on any CPU, since only the
    // layout "   name = value | " is fixed here.
    for (const dade_backend_feature * f = fn(dade_backend_reg_by_name("CPU")); f->name && f->value; ++f) {
        want += std::string("   ") + f->name + " = " + f->value + " | ";
    }
    EXPECT_EQ(std::string(info), want);
}

TEST(BackendNaming, DeviceListingOnce) {
    dv_test::LogCapture log;
    // This has to be the first listing in the process. Had an earlier call already produced it,
    // nothing would be logged here and the count below would fail.
    log_backend_devices_once();
    const auto lines = log.at(DV_LOG_DEBUG);
    ASSERT_EQ(lines.size(), 1 + dade_backend_dev_count());
    EXPECT_EQ(lines[0], "Found " + std::to_string(dade_backend_dev_count()) + " backend devices:");
    EXPECT_EQ(lines[1], std::string("#0: ") + dade_backend_dev_name(dade_backend_dev_get(0)));
    log_backend_devices_once();
    // Counts lines of every level, so it shows both that the second call is silent and that the
    // first logged nothing besides its debug lines.
    EXPECT_EQ(log.lines.size(), lines.size());
}

// -- evaluation callback --

// x [4] = 1, 2, 3, 4 on the backend; a = 2x, b = a², c = b / 2.
struct ThreeNodes {
    // Members are initialized in the order they are declared, and each tensor is built from the
    // ones above it in the context of g. Reordering these lines would read tensors that do not
    // exist yet.
    Graph                 g;
    dade_tensor *         x = g.input("x", 4);
    dade_tensor *         a = dade_scale(g.ctx, x, 2.0f);
    dade_tensor *         b = dade_sqr(g.ctx, a);
    dade_tensor *         c = dade_scale(g.ctx, b, 0.5f);
    dade_backend_buffer_t buf;
    explicit ThreeNodes(dade_backend_t backend) {
        dade_set_name(a, "a");
        dade_set_name(b, "b");
        dade_set_name(c, "c");
        g.expand(c);
        // Allocation comes after the whole graph is built, so that x, a, b and c all have memory,
        // and before the two writes below, which need it.
        buf                       = dade_backend_alloc_ctx_tensors(g.ctx, backend);
        const float xs[4]         = { 1, 2, 3, 4 };
        // The graph yields only positive values for c, so a -1 read back later proves that c was
        // never computed.
        const float sentinel[4]   = { -1, -1, -1, -1 };
        dade_backend_tensor_set(x, xs, 0, sizeof xs);
        dade_backend_tensor_set(c, sentinel, 0, sizeof sentinel);
    }
    // The destructor body runs before the members are destroyed, so the buffer is released while
    // the tensors' context still exists.
    ~ThreeNodes() { dade_backend_buffer_free(buf); }
    std::vector<float> result() const {
        std::vector<float> out(4);
        dade_backend_tensor_get(c, out.data(), 0, 16);
        return out;
    }
};

// Records the callback's two kinds of call. With ask true the return value says whether the node
// is to be observed; with ask false the node has been computed and returning false stops the run.
// An empty want equals none of the node names, so nothing is observed.
struct Observer {
    std::string              want;  // the node to observe, "" for none
    bool                     stop = false;
    std::vector<std::string> calls;
    static bool cb(dade_tensor * t, bool ask, void * ud) {
        auto * o = static_cast<Observer *>(ud);
        o->calls.push_back(std::string(ask ? "ask " : "see ") + t->name);
        return ask ? o->want == t->name : !o->stop;
    }
};

TEST_F(MockRegistry, EvalCallbackRanges) {
    const std::vector<float> want = { 2, 8, 18, 32 };  // (2x)² / 2
    struct Case {
        const char *             what;
        Observer                 obs;
        int                      computes;
        enum dade_status         status;
        std::vector<std::string> calls;
    };
    // Nodes are computed in ranges that end at an observed node. With none observed, a to c run as
    // one compute. Observing b splits the graph into a to b and then c, two computes, with "see b"
    // between them. Stopping at b leaves one compute, and c is not even asked about.
    Case cases[] = {
        { "never asks", { "", false, {} }, 1, DADE_STATUS_SUCCESS, { "ask a", "ask b", "ask c" } },
        { "asks for b", { "b", false, {} }, 2, DADE_STATUS_SUCCESS, { "ask a", "ask b", "see b", "ask c" } },
        { "stops at b", { "b", true, {} }, 1, DADE_STATUS_ABORTED, { "ask a", "ask b", "see b" } },
    };
    for (Case & c : cases) {
        // The compute count adds up over the life of the device, so it is cleared for each case;
        // otherwise the second case would also count the compute of the first.
        fake_device::reset_mtl();
        dade_backend_t mtl0 = init_named_backend("MTL0");
        ThreeNodes     g(mtl0);
        fake_device::Device * dev = fake_device::mtl_device(0);
        EXPECT_EQ(dv_backend_graph_compute_with_eval_callback(mtl0, g.g.gf, Observer::cb, &c.obs), c.status)
            << c.what;
        EXPECT_EQ(dev->n_computes, c.computes) << c.what;
        EXPECT_EQ(c.obs.calls, c.calls) << c.what;
        if (c.status == DADE_STATUS_SUCCESS) {
            EXPECT_EQ(g.result(), want) << c.what;
        } else {
            EXPECT_EQ(g.result(), (std::vector<float>{ -1, -1, -1, -1 })) << c.what;  // c not computed
        }
        dade_backend_free(mtl0);
    }

    // no callback: one plain compute; no nodes: success
    CpuBackend cpu;
    ThreeNodes g(cpu);
    EXPECT_EQ(dv_backend_graph_compute_with_eval_callback(cpu, g.g.gf, nullptr, nullptr), DADE_STATUS_SUCCESS);
    EXPECT_EQ(g.result(), want);
    // A graph without nodes succeeds without a single call to the callback, even though one is
    // given.
    Graph    empty;
    Observer obs{ "", false, {} };
    EXPECT_EQ(dv_backend_graph_compute_with_eval_callback(cpu, empty.gf, Observer::cb, &obs), DADE_STATUS_SUCCESS);
    EXPECT_TRUE(obs.calls.empty());
}

// -- RPC servers --

std::vector<std::string> g_rpc_servers;
// Has the shape of the function that add_rpc_devices looks up by name. It notes the endpoint
// exactly as received and registers an empty registry under a name containing it, so the test can
// check both the argument and the effect.
dade_backend_reg_t rpc_add_server(const char * endpoint) {
    g_rpc_servers.push_back(endpoint);
    return fake_device::register_backend(std::string("RPCSERVER[") + endpoint + "]", {});
}

TEST(BackendNamingRpc, ServersNeedTheRpcRegistry) {
    dv_test::LogCapture log;
    // Blank text asks for no servers, which is a success even without an RPC registry, and nothing
    // is logged. Only a real endpoint makes the missing registry an error.
    EXPECT_TRUE(add_rpc_devices(""));
    EXPECT_TRUE(add_rpc_devices("  \t"));
    EXPECT_TRUE(log.lines.empty());
    ASSERT_EQ(dade_backend_reg_by_name("RPC"), nullptr);
    EXPECT_FALSE(add_rpc_devices("10.0.0.1:50052"));
    EXPECT_EQ(log.at(DV_LOG_ERROR), (std::vector<std::string>{ "RPC backend not found, cannot add RPC servers" }));

    // a registry named RPC, first without the function, then with it
    dade_backend_reg_t rpc = fake_device::register_backend("RPC", {});
    EXPECT_FALSE(add_rpc_devices("a:1"));
    EXPECT_EQ(log.at(DV_LOG_ERROR).back(),
              "RPC backend does not have dade_backend_rpc_add_server function, cannot add RPC servers");
    fake_device::set_proc_address(rpc, "dade_backend_rpc_add_server", reinterpret_cast<void *>(&rpc_add_server));
    g_rpc_servers.clear();
    // The list is trimmed once as a whole and then split at the commas. The outer blanks
    // disappear, but the one after the comma stays with its piece, so the second server is " b:2"
    // in the call, the log and the registry name.
    EXPECT_TRUE(add_rpc_devices(" a:1, b:2 "));
    EXPECT_EQ(g_rpc_servers, (std::vector<std::string>{ "a:1", " b:2" }));
    EXPECT_EQ(log.at(DV_LOG_INFO), (std::vector<std::string>{ "Adding RPC server: a:1", "Adding RPC server:  b:2" }));
    EXPECT_NE(dade_backend_reg_by_name("RPCSERVER[ b:2]"), nullptr);
    fake_device::set_reg_name(rpc, "RPC-retired");  // later tests see no RPC registry
}

// -- buffers over host memory --

TEST_F(MockRegistry, BufferFromHostPointer) {
    // One configuration serves both registrations: each braced list copies it, so renaming it
    // afterwards leaves the first device's name alone. The registry names differ only in case,
    // which shows that the refusal is case-sensitive.
    fake_device::Config cfg;
    cfg.name = "XMetalDevice0";
    cfg.type = DADE_BACKEND_DEVICE_TYPE_ACCEL;
    dade_backend_reg_t metal = fake_device::register_backend("Metal", { cfg });
    cfg.name                 = "XmetalDevice0";
    dade_backend_reg_t lower = fake_device::register_backend("metal", { cfg });
    void *             mem   = aligned_alloc(64, 4096);

    // exactly "Metal": refused before the device is asked
    dade_backend_dev_t refused = dade_backend_reg_dev_get(metal, 0);
    EXPECT_EQ(dv_backend_dev_buffer_from_host_ptr(refused, mem, 4096, 4096), nullptr);
    // A null result alone could also come from a device that tried and failed. The empty trace
    // shows that the device was never called.
    EXPECT_TRUE(fake_device::of(refused)->calls("from_host_ptr").empty());

    // any other name, "metal" and "MTL" included, is asked
    for (dade_backend_dev_t dev : { dade_backend_reg_dev_get(lower, 0), dade_backend_reg_dev_get(fake_device::mtl(), 0) }) {
        dade_backend_buffer_t buf = dv_backend_dev_buffer_from_host_ptr(dev, mem, 4096, 4096);
        ASSERT_NE(buf, nullptr);
        // The buffer lies directly over the caller's memory and copies nothing, so the memory must
        // outlive it; each buffer is released in the loop and mem is freed only at the end.
        EXPECT_EQ(dade_backend_buffer_get_base(buf), mem);
        EXPECT_EQ(fake_device::of(dev)->calls("from_host_ptr").size(), 1u);
        dade_backend_buffer_free(buf);
    }
    // Here the device is asked and fails, and the wrapper passes the null on. The fixture's reset
    // follows this change to the shared device.
    fake_device::mtl_device(1)->cfg.from_host_ptr_fails = true;
    EXPECT_EQ(dv_backend_dev_buffer_from_host_ptr(dade_backend_reg_dev_get(fake_device::mtl(), 1), mem, 4096, 4096),
              nullptr);
    // The registries stay registered after the test, so they are renamed to keep later lookups of
    // "Metal" in the same process from finding them.
    fake_device::set_reg_name(metal, "XMetal-retired");
    fake_device::set_reg_name(lower, "Xmetal-retired");
    free(mem);
}

// -- element access --

TEST_F(MockRegistry, SetElementTable) {
    struct Case {
        enum dade_type type;
        float          value;
        double         stored;  // the value read back as stored
    };
    // Integer types drop the fraction toward zero, so -3.9 becomes -3 and not -4, and values
    // beyond the range are held at its end, 300 becoming 127 for I8. The two 16-bit float types
    // cannot hold 0.1 exactly, so their expected value is 0.1 after a round trip through the type.
    const Case cases[] = {
        { DADE_TYPE_F32, 1.25f, 1.25 },
        { DADE_TYPE_F16, 0.1f, double(dade_fp16_to_fp32(dade_fp32_to_fp16(0.1f))) },
        { DADE_TYPE_BF16, 0.1f, double(dade_bf16_to_fp32(dade_fp32_to_bf16(0.1f))) },
        { DADE_TYPE_I8, 3.9f, 3 },
        { DADE_TYPE_I8, -3.9f, -3 },
        { DADE_TYPE_I8, 300.0f, 127 },  // held at the type's range
        { DADE_TYPE_I16, -7.99f, -7 },
        { DADE_TYPE_I32, 1000000.7f, 1000000 },
    };
    // Reads raw bytes through the backend and decodes them here, independently of the getter
    // tested further down. A double holds every value of the types in the table exactly, so the
    // results can be compared with plain equality.
    auto read = [](const dade_tensor * t, int64_t i) -> double {
        uint8_t b[4];
        dade_backend_tensor_get(t, b, size_t(i) * dade_type_size(t->type), dade_type_size(t->type));
        switch (t->type) {
            case DADE_TYPE_F32: { float f; memcpy(&f, b, 4); return f; }
            case DADE_TYPE_F16: { dade_fp16_t h; memcpy(&h, b, 2); return dade_fp16_to_fp32(h); }
            case DADE_TYPE_BF16: { dade_bf16_t h; memcpy(&h, b, 2); return dade_bf16_to_fp32(h); }
            case DADE_TYPE_I8: return int8_t(b[0]);
            case DADE_TYPE_I16: { int16_t v; memcpy(&v, b, 2); return v; }
            default: { int32_t v; memcpy(&v, b, 4); return v; }
        }
    };
    CpuBackend     cpu;
    dade_backend_t mtl0 = init_named_backend("MTL0");
    for (dade_backend_t backend : { cpu.backend, mtl0 }) {
        for (const Case & c : cases) {
            Graph         g;
            dade_tensor * t   = dade_new_tensor_1d(g.ctx, c.type, 4);
            auto          buf = dade_backend_alloc_ctx_tensors(g.ctx, backend);
            // Zeroing gives the neighbouring element a known value: a write at the wrong offset or
            // of too many bytes could show up as a nonzero element 1.
            dade_backend_buffer_clear(buf, 0);
            // Cleared after allocation and zeroing, so that the trace holds only what the element
            // write itself causes.
            fake_device::mtl_device(0)->reset_trace();
            dade_ext_im_set_f32_1d(t, 2, c.value);
            EXPECT_EQ(read(t, 2), c.stored) << dade_type_name(c.type) << ' ' << c.value;
            EXPECT_EQ(read(t, 1), 0.0);
            // a device buffer is written through the backend layer
            EXPECT_EQ(fake_device::mtl_device(0)->calls("set").size(), backend == mtl0 ? 1u : 0u);
            dade_backend_buffer_free(buf);
        }
    }
    dade_backend_free(mtl0);
}

TEST(BackendNamingElements, SetInLogicalOrderOfAPermutedTensor) {
    CpuBackend    cpu;
    Graph         g;
    dade_tensor * x   = g.input("x", 3, 2);                            // x[i1][i0]: 2 rows of 3
    dade_tensor * t   = dade_permute(g.ctx, x, 1, 0, 2, 3);            // t [2, 3]: t(j0, j1) = x(j1, j0)
    auto          buf = dade_backend_alloc_ctx_tensors(g.ctx, cpu);
    // Guards the point of the test: on a contiguous tensor, a write that ignored the strides would
    // pass as well.
    ASSERT_FALSE(dade_is_contiguous(t));
    // For k = 3, j0 = 1 and j1 = 1, so 13 lands in x element 1 * 3 + 1 = 4. After the loop x holds
    // 10, 12, 14, 11, 13, 15; writing straight through memory would have left 10 to 15 in order.
    for (int k = 0; k < 6; ++k) {
        dade_ext_im_set_f32_1d(t, k, float(10 + k));
    }
    // flat index k of t is (j0 = k % 2, j1 = k / 2), which is x element j0 * 3 + j1
    float xs[6];
    dade_backend_tensor_get(x, xs, 0, sizeof xs);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(xs[(k % 2) * 3 + k / 2], float(10 + k)) << k;
    }
    dade_backend_buffer_free(buf);
}

TEST_F(MockRegistry, GetFirstElement) {
    dade_backend_t mtl0 = init_named_backend("MTL0");
    Graph          g;
    dade_tensor *  f32  = dade_new_tensor_1d(g.ctx, DADE_TYPE_F32, 2);
    dade_tensor *  f16  = dade_new_tensor_1d(g.ctx, DADE_TYPE_F16, 2);
    dade_tensor *  bf16 = dade_new_tensor_1d(g.ctx, DADE_TYPE_BF16, 2);
    dade_tensor *  i32  = dade_new_tensor_1d(g.ctx, DADE_TYPE_I32, 2);
    auto           buf  = dade_backend_alloc_ctx_tensors(g.ctx, mtl0);
    dade_ext_im_set_f32_1d(f32, 0, -2.5f);
    dade_ext_im_set_f32_1d(f16, 0, 0.3f);
    dade_ext_im_set_f32_1d(bf16, 0, 0.3f);
    dade_ext_im_set_f32_1d(i32, 0, -41.0f);
    // The getter returns element 0 converted to float. -2.5 and -41 are exact in their types,
    // while 0.3 is rounded on storing, so the half-precision results are compared with the rounded
    // value and not with 0.3f.
    EXPECT_EQ(dade_ext_backend_tensor_get_f32(f32), -2.5f);
    EXPECT_EQ(dade_ext_backend_tensor_get_f32(f16), dade_fp16_to_fp32(dade_fp32_to_fp16(0.3f)));
    EXPECT_EQ(dade_ext_backend_tensor_get_f32(bf16), dade_bf16_to_fp32(dade_fp32_to_bf16(0.3f)));
    EXPECT_EQ(dade_ext_backend_tensor_get_f32(i32), -41.0f);
    float out = 0;
    // The last two arguments are a byte offset and a byte count, so this reads one float from the
    // start of the tensor.
    dade_ext_backend_tensor_get_and_sync(mtl0, f32, &out, 0, 4);
    EXPECT_EQ(out, -2.5f);
    dade_backend_buffer_free(buf);
    dade_backend_free(mtl0);
}

TEST(BackendNamingElementsDeathTest, UnsupportedTypes) {
    Graph         g(8);
    dade_tensor * q   = dade_new_tensor_1d(g.ctx, DADE_TYPE_Q8_0, 32);
    dade_tensor * i8  = dade_new_tensor_1d(g.ctx, DADE_TYPE_I8, 4);
    // The setter aborts on a quantized type. EXPECT_DEATH runs the statement in a child process,
    // so the abort does not end the test program.
    EXPECT_DEATH(dade_ext_im_set_f32_1d(q, 0, 1.0f), "fatal error");
    // The getter accepts fewer types than the setter: I8 can be written, as the table above shows,
    // but reading it back here fails the assertion.
    EXPECT_DEATH(dade_ext_backend_tensor_get_f32(i8),
                 test_util::assert_re("tensor->type == DADE_TYPE_F32 || tensor->type == DADE_TYPE_F16 || "
                                      "tensor->type == DADE_TYPE_I32 || tensor->type == DADE_TYPE_BF16"));
}

} // namespace test_backend_naming
