// The flash-attention probe: on by rule on the CPU and on Vulkan NVIDIA RTX
// devices, otherwise timed against the regular attention path.
#include "core/probe/probe.h"

#include "core/dade_extend.h"
#include "core/dade_extend_backend.h"
#include "core/log.h"

#include "dade-backend.h"

#include <cstring>
#include <exception>
#include <sstream>
#include <string>

namespace {

// Decides whether a backend should use flash attention. dv_probe_flash_attention first checks that
// a flash graph can be built and is supported, then accepts the CPU and Vulkan NVIDIA RTX devices
// without timing, and otherwise has the flash and regular forms timed at two sizes.
// build_flash_attention_probe builds either form. A null backend, an incomplete probe or a
// standard exception gives false, which leaves the regular path in use.
constexpr uint64_t kChunkLimit = 536870912;  // bytes of scores per block of the regular path

// Whether the description holds both words, as blank-separated words.
bool nvidia_rtx(const char * description) {
    // A null description is read as empty and gives false. Words are compared whole and
    // case-sensitively: "NVIDIA GeForce RTX 3060" matches, "NVIDIA RTX3060" does not.
    std::istringstream words(description ? description : "");
    bool               nvidia = false;
    bool               rtx    = false;
    std::string        w;
    while (words >> w) {
        nvidia = nvidia || w == "NVIDIA";
        rtx    = rtx || w == "RTX";
    }
    return nvidia && rtx;
}

// Goes from the backend to its device and on to the registry, whose name tells the API; a null on
// the way gives false. The description is fetched only once the registry is known to be Vulkan.
bool vulkan_nvidia_rtx(dade_backend_t backend) {
    dade_backend_dev_t dev = dade_backend_get_device(backend);
    if (dev == nullptr) {
        return false;
    }
    dade_backend_reg_t reg = dade_backend_dev_backend_reg(dev);
    const char *       reg_name = reg != nullptr ? dade_backend_reg_name(reg) : nullptr;
    return reg_name != nullptr && std::strcmp(reg_name, "Vulkan") == 0 &&
           nvidia_rtx(dade_backend_dev_description(dev));
}

} // namespace

void build_flash_attention_probe(BackendProbeGraph & graph, dade_backend_t backend, int64_t tokens, int64_t head,
                                 bool flash) {
    dade_context * ctx = graph.ctx;
    // The width is a multiple of the 4 passed to the attention call below: head 64 gives tensors
    // 256 wide, head 128 gives 512.
    dade_tensor *  q   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 4 * head, tokens, 1);
    dade_tensor *  k   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 4 * head, tokens, 1);
    dade_tensor *  v   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 4 * head, tokens, 1);
    graph.inputs       = { q, k, v };
    // Filled in by the attention call, which may take the regular path although flash was
    // requested; without this check such a graph would pass for a flash one, and the timing would
    // compare the regular path with itself.
    bool used_flash    = false;
    dade_tensor * out  = dade_ext_attention_ext(ctx, backend, q, k, v, 4, nullptr, false, flash, 1.0f, false,
                                                &used_flash, kChunkLimit);
    // a flash graph that fell back to the regular path is no flash graph
    graph.output = flash && !used_flash ? nullptr : out;
}

bool dv_probe_flash_attention(dade_backend_t backend, int32_t threads) {
    if (backend == nullptr) {
        return false;
    }
    const char * name = dade_backend_name(backend);
    try {
        {
            BackendProbeGraph support(backend, 128);
            if (support.ctx == nullptr) {
                LOG_WARN("flash attention auto: %s -> off (probe graph unavailable)", name);
                return false;
            }
            // Uses the smaller of the two sizes timed further down.
            build_flash_attention_probe(support, backend, 512, 64, true);
            if (!support.supported()) {
                LOG_INFO("flash attention auto: %s -> off (unsupported probe graph)", name);
                return false;
            }
        }
        // The rules come after the support check, so even the CPU is refused when its flash graph
        // is not supported.
        if (dv_backend_is_cpu(backend)) {
            LOG_INFO("flash attention auto: %s -> on (CPU)", name);
            return true;
        }
        if (vulkan_nvidia_rtx(backend)) {
            LOG_INFO("flash attention auto: %s -> on (Vulkan NVIDIA RTX)", name);
            return true;
        }
        std::vector<BackendProbeCase> cases;
        // The second case doubles both the tokens and the head size, so the decision does not rest
        // on one small shape.
        for (const auto & [tokens, head] : { std::pair<int64_t, int64_t>{ 512, 64 }, { 1024, 128 } }) {
            BackendProbeCase c;
            c.build = [backend, tokens = tokens, head = head](BackendProbeGraph & g, bool flash) {
                build_flash_attention_probe(g, backend, tokens, head, flash);
            };
            cases.push_back(std::move(c));
        }
        const BackendProbeResult r = dv_run_backend_probe(backend, threads, cases, BackendProbeOptions{});
        if (!r.completed) {
            LOG_WARN("flash attention auto: %s -> off (%s)", name, r.error.c_str());
            return false;
        }
        LOG_INFO("flash attention auto: %s -> %s (probe: normal %.3f ms, flash %.3f ms)", name,
                 r.candidate_faster ? "on" : "off", r.baseline_ms, r.candidate_ms);
        return r.candidate_faster;
    } catch (const std::exception & e) {
        LOG_WARN("flash attention auto: %s -> off (probe failed: %s)", name, e.what());
        return false;
    }
}
