// Placement on a real stage over the fake GPU-like device: the init
// request's "requireGpu" and "requireGpuOps" checks against the figures the
// stage library measured for the tiny model loaded with all, some or none
// of its layers on the device, an attention profile whose maps lie on the
// device, and the stored-layer rule of inkling2_loop when layers are
// counted on the device. A program of its own: the fake registry lasts for
// the process and every stage the program creates offloads to its one
// device.
#include "corrow_host.h"
#include "dade-backend-reg.h"
#include "dade-backend.h"
#include "dade-cpu.h"
#include "dade.h"
#include "dudavo.h"
#include "fake_gpu.h"
#include "lsa/runtime.h"
#include "lsa_fixture.h"
#include "models/rodiv.h"
#include "rodiv-context.h"
#include "rodiv.h"
#include "stage_context.h"
#include "stage_internal.h"
#include "tiny_model.h"

#include "runtime_json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace test_corrow_placement {

namespace {

// The one GPU: registered before the first stage loads, and with the
// configuration each case sets back to all-supported first.
fake_device::Device * gpu() {
    static fake_device::Device * dev = [] {
        fake_device::Config c;
        c.name                 = "PGPU0";
        c.description          = "fake placement GPU";
        c.memory_free          = size_t(1) << 30;
        c.memory_total         = size_t(1) << 30;
        c.compute_on_cpu       = true;
        dade_backend_reg_t reg = fake_device::register_backend("PLACE", { c });
        return fake_device::of(dade_backend_reg_dev_get(reg, 0));
    }();
    return dev;
}

const int kLayers = 4;

std::string tiny_path() {
    static const std::string p = [] {
        const std::string          path = ::testing::TempDir() + "corrow_placement_tiny.gguf";
        gguf_test_files::TinyModel m;
        m.n_layer = kLayers;
        EXPECT_TRUE(gguf_test_files::write_tiny_model(path, m));
        return path;
    }();
    return p;
}

// The one reply frame an init writes, its JSON text.
std::string init_reply(HostState & state, const std::string & request) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    set_frame_output_fd(fds[1]);
    EXPECT_TRUE(handle_init(state, request));
    set_frame_output_fd(1);
    close(fds[1]);
    std::string bytes;
    char        buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) {
        bytes.append(buf, (size_t) n);
    }
    close(fds[0]);
    return bytes.size() > 12 ? bytes.substr(12) : std::string();
}

std::string request(int n_gpu_layers, bool require_gpu, bool require_gpu_ops) {
    return "{\"type\":\"init\",\"modelPath\":\"" + tiny_path() +
           "\",\"isFirstStage\":true,\"isLastStage\":true,\"nCtx\":256,\"nGpuLayers\":" +
           std::to_string(n_gpu_layers) + ",\"requireGpu\":" + (require_gpu ? "true" : "false") +
           ",\"requireGpuOps\":" + (require_gpu_ops ? "true" : "false") + "}";
}

struct Worker {
    HostState state;
    ~Worker() { dudavo_destroy(state.stage); }
};

// The figures of a stage the checks let through (both off).
nlohmann::json measured(int n_gpu_layers) {
    Worker            w;
    const std::string reply = init_reply(w.state, request(n_gpu_layers, false, false));
    const auto        j     = nlohmann::json::parse(reply);
    EXPECT_EQ(j["type"], "ready") << reply;
    return j.value("attnInfo", nlohmann::json::object());
}

} // namespace

// Every layer and the head on the device: both checks pass, and what the
// stage reports is what the loader did.
TEST(CorrowPlacement, EverythingOnTheDevicePasses) {
    gpu()->cfg.denied_ops.clear();
    Worker            w;
    const std::string reply = init_reply(w.state, request(kLayers + 1, true, true));
    const auto        j     = nlohmann::json::parse(reply);
    ASSERT_EQ(j["type"], "ready") << reply;
    EXPECT_EQ(j["backend"], "metal");
    const auto & a = j["attnInfo"];
    EXPECT_EQ(a["stageLayerCount"], kLayers);
    EXPECT_EQ(a["stageGpuLayerCount"], kLayers);
    EXPECT_EQ(a["gpuBackendCount"], 1);
    EXPECT_EQ(a["outputDevTypeCode"], (int) DADE_BACKEND_DEVICE_TYPE_GPU);
    EXPECT_EQ(a["probeDevTypeCode"], (int) DADE_BACKEND_DEVICE_TYPE_GPU);
    EXPECT_EQ(a["cpuNodesPrompt"], 0);
    EXPECT_EQ(a["cpuNodesDecode"], 0);
    EXPECT_EQ(a["hostWeightTensors"], 0);
    EXPECT_EQ(a["embdDevTypeCode"], 0); // the token table stays on the host
    EXPECT_EQ(j["cpuOps"], "");
    EXPECT_GT(j["buffers"]["model"]["deviceBytes"].get<int64_t>(), 0);
}

// The refusals, each against the figures of the same placement let through.
TEST(CorrowPlacement, RefusalsNameWhatLandedOnTheHost) {
    gpu()->cfg.denied_ops.clear();
    // The loader offloads the head first, then the last layers: n layers
    // asked put the head and the last n - 1 layers on the device.
    const std::string tail = " gpu_backends=1); refusing a CPU-resident native stage";
    struct Case {
        const char * name;
        int          n_gpu_layers;
        bool         require_gpu, require_gpu_ops;
        std::string  want;  // empty: a ready reply
    };
    const Case cases[] = {
        { "the head and one layer", 2, true, false, "init: stage layers 0..0 landed 1/4 on the GPU (n_gpu_layers=2," + tail },
        { "the head and three layers", kLayers, true, false,
          "init: stage layers 0..0 landed 3/4 on the GPU (n_gpu_layers=4," + tail },
        { "nothing", 0, true, false,
          "init: stage layers 0..0 landed 0/4 on the GPU and the output head is in host memory (n_gpu_layers=0," +
              tail },
        { "nothing, the GPU not required", 0, false, false, "" },
    };
    for (const Case & c : cases) {
        Worker            w;
        const std::string reply = init_reply(w.state, request(c.n_gpu_layers, c.require_gpu, c.require_gpu_ops));
        const auto        j     = nlohmann::json::parse(reply);
        if (c.want.empty()) {
            EXPECT_EQ(j["type"], "ready") << c.name << ": " << reply;
            EXPECT_EQ(j["attnInfo"]["stageGpuLayerCount"], 0) << c.name;
            EXPECT_GT(j["attnInfo"]["hostWeightTensors"].get<int>(), 0) << c.name;
        } else {
            EXPECT_EQ(j["type"], "error") << c.name;
            EXPECT_EQ(j.value("message", ""), c.want) << c.name << ": " << reply;
            EXPECT_EQ(w.state.stage, nullptr) << c.name;
        }
    }

    // Operators on the host: weights left there, and nodes of a device that
    // declines an operator, each named with the measured figures.
    const nlohmann::json half = measured(2);
    ASSERT_GT(half["hostWeightTensors"].get<int>(), 0);
    {
        Worker            w;
        const auto        j    = nlohmann::json::parse(init_reply(w.state, request(2, false, true)));
        const int         n    = half["cpuNodesPrompt"].get<int>() + half["cpuNodesDecode"].get<int>();
        const std::string text = j.value("message", "");
        EXPECT_EQ(text.rfind("init: " + std::to_string(n) + " graph nodes on the CPU [", 0), 0u) << text;
        EXPECT_NE(text.find("] and " + std::to_string(half["hostWeightTensors"].get<int>()) +
                            " weights in host memory; refusing a stage that needs every op on the GPU"),
                  std::string::npos)
            << text;
        EXPECT_EQ(w.state.stage, nullptr);
    }
    gpu()->cfg.denied_ops = { "SWIGLU" };
    const nlohmann::json declined = measured(kLayers + 1);
    EXPECT_EQ(declined["stageGpuLayerCount"], kLayers);
    EXPECT_EQ(declined["hostWeightTensors"], 0);
    EXPECT_GE(declined["cpuNodesPrompt"].get<int>(), kLayers);
    {
        Worker            w;
        const auto        j    = nlohmann::json::parse(init_reply(w.state, request(kLayers + 1, true, true)));
        const std::string text = j.value("message", "");
        const int n = declined["cpuNodesPrompt"].get<int>() + declined["cpuNodesDecode"].get<int>();
        EXPECT_EQ(text.rfind("init: " + std::to_string(n) + " graph nodes on the CPU [SWIGLU(ffn_swiglu-0)", 0), 0u)
            << text;
        EXPECT_NE(text.find("] and 0 weights in host memory"), std::string::npos) << text;
    }
    gpu()->cfg.denied_ops.clear();
}

// An attention profile on the device: its maps lie in device memory and
// count there in the memory report, beside the context's own device bytes;
// a profile node meant for the GPU that the device declines runs on the
// CPU and counts as a fallback in each of the two placement graphs.
TEST(CorrowPlacement, ProfileOnTheDevice) {
    gpu()->cfg.denied_ops = { "SUM_ROWS" }; // the query's group sum of every indexed layer
    const std::string          model = ::testing::TempDir() + "corrow_placement_glm4.gguf";
    gguf_test_files::TinyModel m     = gguf_test_files::tiny_arch_row("glm4");
    m.n_layer                        = 4;
    ASSERT_TRUE(gguf_test_files::write_tiny_model(model, m));
    const auto [path, id] = lsa_fixture::write_profile(
        ::testing::TempDir() + "corrow_placement/profile",
        "{\"parameters\": {\"windowSize\": 16, \"sinkSize\": 2, \"topK\": 2, \"topP\": 4}}");
    ASSERT_FALSE(id.empty());

    dudavo_params p{};
    p.model_path      = model.c_str();
    p.is_first_stage  = 1;
    p.is_last_stage   = 1;
    p.n_ctx           = 256;
    p.n_gpu_layers    = 99;
    p.flash_attn_type = -1;
    p.type_k = p.type_v = -1;
    const dudavo_lsa_params l = lsa_fixture::params(path, id, 1);
    dudavo_context *        s = dudavo_create_lsa(&p, &l);
    gpu()->cfg.denied_ops.clear();
    ASSERT_NE(s, nullptr) << dudavo_get_error();
    const std::unique_ptr<dudavo_context, void (*)(dudavo_context *)> held(s, dudavo_destroy);
    const zorv_lsa::Runtime &                                          rt = *s->lsa;
    ASSERT_GT(rt.maps_bytes(), 0u);
    EXPECT_EQ(rt.host_maps_bytes(), 0u);
    EXPECT_EQ(s->lsa_gpu_fallbacks, 2 * (int) rt.layers().size());

    uint64_t device_model = 0, host_model = 0;
    for (const auto & [buft, bytes] : s->ctx->memory_breakdown()) {
        dade_backend_dev_t dev = buft ? dade_backend_buft_get_device(buft) : nullptr;
        const bool host = !buft || dade_backend_buft_is_host(buft) || !dev ||
                          dade_backend_dev_type(dev) == DADE_BACKEND_DEVICE_TYPE_CPU;
        (host ? host_model : device_model) += bytes.model;
    }
    dudavo_memory_buffers b{};
    ASSERT_EQ(dudavo_memory_buffers_get(s, &b), DUDAVO_OK);
    EXPECT_GT(device_model, 0u);
    EXPECT_EQ(b.device_model_bytes, device_model + rt.maps_bytes());
    EXPECT_EQ(b.host_model_bytes, host_model);
}

// inkling2_loop: stored layers are not execution positions; a stored layer
// is judged by the block its first tensor names. Blocks 0 and 1 carry
// tensors, block 0 all on the device, block 1 one tensor on the host; the
// four stored layers run blocks 0, 1, 0, 1.
namespace {

int  g_invariant_sets  = 0;
bool g_invariant_value = false;
bool g_invariant_holds = false;

void fake_set_shape_invariant(dade_backend_t, bool on) {
    ++g_invariant_sets;
    g_invariant_value = on;
}

bool fake_get_shape_invariant(dade_backend_t) {
    return g_invariant_holds;
}

} // namespace

// Exact-match rules reach a backend only when its registry names both
// functions: it is switched on once per call and counted when it confirms.
// A stage with seats reports the count it got at creation.
TEST(CorrowPlacement, SeatedExactMathReachesTheBackendsThatOfferIt) {
    gpu()->cfg.denied_ops.clear();
    dade_backend_reg_t reg = dade_backend_dev_backend_reg(&gpu()->dev);
    const char *       set = "dade_backend_vk_set_shape_invariant";
    const char *       get = "dade_backend_vk_get_shape_invariant";
    Worker             w;
    const std::string  reply = init_reply(w.state, request(kLayers + 1, false, false));
    ASSERT_EQ(nlohmann::json::parse(reply)["type"], "ready") << reply;
    rodiv_context * ctx = w.state.stage->ctx;

    g_invariant_sets = 0;
    EXPECT_EQ(enable_seated_exact_math(ctx), 0);
    fake_device::set_proc_address(reg, set, (void *) fake_set_shape_invariant);
    EXPECT_EQ(enable_seated_exact_math(ctx), 0);
    EXPECT_EQ(g_invariant_sets, 0) << "switched with no way to confirm";
    fake_device::set_proc_address(reg, get, (void *) fake_get_shape_invariant);
    g_invariant_holds = true;
    EXPECT_EQ(enable_seated_exact_math(ctx), 1);
    EXPECT_EQ(g_invariant_sets, 1);
    EXPECT_TRUE(g_invariant_value);
    g_invariant_holds = false;
    EXPECT_EQ(enable_seated_exact_math(ctx), 0);
    EXPECT_EQ(g_invariant_sets, 2);
    EXPECT_EQ(enable_seated_exact_math(nullptr), 0);

    g_invariant_holds = true;
    Worker            seated;
    const std::string seated_reply = init_reply(
        seated.state, request(kLayers + 1, false, false).insert(1, "\"nSeqMax\":2,"));
    const auto j = nlohmann::json::parse(seated_reply);
    ASSERT_EQ(j["type"], "ready") << seated_reply;
    EXPECT_EQ(j["exactMathBackends"], 1) << seated_reply;
    fake_device::set_proc_address(reg, set, nullptr);
    fake_device::set_proc_address(reg, get, nullptr);
}

TEST(CorrowPlacement, LoopLayersAreJudgedByTheirBlock) {
    dade_init_params ip  = { 16 * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(ip);
    ASSERT_NE(ctx, nullptr);
    dade_backend_buffer_t on_gpu =
        dade_backend_buft_alloc_buffer(dade_backend_dev_buffer_type(&gpu()->dev), 256);
    dade_backend_buffer_t on_host = dade_backend_buft_alloc_buffer(dade_backend_cpu_buffer_type(), 256);
    ASSERT_NE(on_gpu, nullptr);
    ASSERT_NE(on_host, nullptr);

    rodiv_model_rodiv m(rodiv_model_default_params());
    m.hparams.n_layer_all = 4;
    m.layers.resize(4);
    const char * names[] = { "blk.0.attn_norm.weight", "blk.0.attn_q.weight", "blk.1.attn_norm.weight",
                             "blk.1.attn_q.weight" };
    std::vector<dade_tensor *> t;
    for (const char * name : names) {
        dade_tensor * x = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
        dade_set_name(x, name);
        x->buffer = on_gpu;
        m.tensor_map.emplace_back(name, x);
        t.push_back(x);
    }
    t[3]->buffer = on_host;
    for (int i = 0; i < 4; ++i) {
        m.layers[(size_t) i].attn_norm = t[(size_t) (2 * (i % 2))];
        m.layers[(size_t) i].wq        = t[(size_t) (2 * (i % 2) + 1)];
    }
    struct Case {
        const char * name;
        llm_arch     arch;
        int          start, end;
        int          want;
    };
    const Case cases[] = {
        { "loop, every position", LLM_ARCH_INKLING2_LOOP, 0, 4, 2 },  // stored layers 0 and 2
        { "loop, the second half", LLM_ARCH_INKLING2_LOOP, 2, 4, 1 }, // stored layer 2
        { "loop, one position on the host", LLM_ARCH_INKLING2_LOOP, 1, 2, 0 },
        // elsewhere stored layer i is block i: blocks 2 and 3 hold nothing
        { "plain, every position", LLM_ARCH_RODIV, 0, 4, 1 },
        { "plain, the second half", LLM_ARCH_RODIV, 2, 4, 0 },
    };
    for (const Case & c : cases) {
        m.arch = c.arch;
        EXPECT_EQ(stage_gpu_layer_count(m, c.start, c.end, {}), c.want) << c.name;
    }
    // a stored layer without tensors of its own is not on the device
    m.arch                  = LLM_ARCH_INKLING2_LOOP;
    m.layers[2].attn_norm   = nullptr;
    m.layers[2].wq          = nullptr;
    EXPECT_EQ(stage_gpu_layer_count(m, 0, 4, {}), 1);

    m.tensor_map.clear();
    dade_backend_buffer_free(on_gpu);
    dade_backend_buffer_free(on_host);
    dade_free(ctx);
}

} // namespace test_corrow_placement
