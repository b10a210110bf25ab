// The direct-convolution probe: decided by the implicit-GEMM capability,
// except on Vulkan devices, where the direct kernel is timed against the
// patch-matrix (im2col) path.
#include "core/probe/probe.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"

#include <cmath>
#include <exception>
#include <vector>

// Decides whether a backend should run convolutions with the direct kernel. dv_probe_conv_direct
// first builds a small direct graph to see whether the backend supports it, then goes by the
// implicit-GEMM capability or, on Vulkan, has both variants timed at two sizes.
// build_conv_direct_probe supplies the graph of either variant and initialize_conv_probe_inputs
// its data. A null backend, an incomplete probe or a standard exception gives false, so the direct
// kernel is used only on a positive result.
void build_conv_direct_probe(BackendProbeGraph & graph, bool three_d, bool direct, int64_t size, int64_t channels) {
    dade_context * ctx = graph.ctx;
    if (!three_d) {
        dade_tensor * x = dade_new_tensor_4d(ctx, DADE_TYPE_F32, size, size, channels, 1);
        dade_tensor * w = dade_new_tensor_4d(ctx, DADE_TYPE_F16, 3, 3, channels, channels);
        graph.inputs    = { x, w };
        graph.output    = direct ? dade_conv_2d_direct(ctx, w, x, 1, 1, 1, 1, 1, 1)
                                 : dade_conv_2d(ctx, w, x, 1, 1, 1, 1, 1, 1);
        return;
    }
    // In the 3D form the channels sit in the last dimension, so the weight needs channels *
    // channels there: 64 channels give 4096 kernels of 3x3x3. The input shrinks to half the size
    // per side with a depth of 4, so size 32 becomes 16x16x4.
    dade_tensor * x = dade_new_tensor_4d(ctx, DADE_TYPE_F32, size / 2, size / 2, 4, channels);
    dade_tensor * w = dade_new_tensor_4d(ctx, DADE_TYPE_F16, 3, 3, 3, channels * channels);
    graph.inputs    = { x, w };
    graph.output    = direct ? dade_conv_3d_direct(ctx, w, x, 1, 1, 1, 1, 1, 1, 1, 1, 1, (int) channels, 1, (int) channels)
                             : dade_conv_3d(ctx, w, x, channels, 1, 1, 1, 1, 1, 1, 1, 1, 1);
}

bool initialize_conv_probe_inputs(BackendProbeGraph & graph, bool three_d) {
    // the weight is scaled to keep the sums near unit size: 1 / sqrt(fan-in)
    const int64_t in_channels = graph.inputs.empty() ? 1 : graph.inputs[0]->ne[three_d ? 3 : 2];
    // For 64 channels in 2D the fan-in is 64 * 9 = 576, so the weights are scaled by 1/24.
    const float   scale       = 1.0f / std::sqrt((float) (in_channels * (three_d ? 27 : 9)));
    // A fixed seed gives the same data on each call, so both variants can be fed equal inputs; the
    // state runs on from one tensor to the next, so input and weight do not start with the same
    // sequence.
    uint32_t      state       = 42;
    for (dade_tensor * t : graph.inputs) {
        const int64_t n   = dade_nelements(t);
        const bool    f16 = t->type == DADE_TYPE_F16;
        std::vector<dade_fp16_t> h((size_t) n);
        std::vector<float>       f(f16 ? 0 : (size_t) n);
        for (int64_t i = 0; i < n; ++i) {
            state         = state * 1664525u + 1013904223u;
            // The top 24 bits fit a float exactly; divided by 2^24 they lie in [0, 1), and the
            // shift makes that [-0.5, 0.5).
            const float v = (float) (state >> 8) * (1.0f / 16777216.0f) - 0.5f;
            h[(size_t) i] = dade_fp32_to_fp16(f16 ? v * scale : v);
            if (!f16) {
                // F32 inputs are rounded through half precision too, so they hold only values that
                // F16 can represent.
                f[(size_t) i] = dade_fp16_to_fp32(h[(size_t) i]);
            }
        }
        if (n > 0) {
            if (f16) {
                dade_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(dade_fp16_t));
            } else if (t->type == DADE_TYPE_F32) {
                dade_backend_tensor_set(t, f.data(), 0, f.size() * sizeof(float));
            }
        }
    }
    return true;
}

bool dv_probe_conv_direct(dade_backend_t backend, bool three_d) {
    if (backend == nullptr) {
        return false;
    }
    const int    nd   = three_d ? 3 : 2;
    const char * name = dade_backend_name(backend);
    try {
        {
            // The inner block destroys this graph before any timing graph is built.
            BackendProbeGraph support(backend, 128);
            if (support.ctx == nullptr) {
                LOG_WARN("conv%dd direct auto: %s -> off (probe graph unavailable)", nd, name);
                return false;
            }
            build_conv_direct_probe(support, three_d, true, 32, 64);
            if (!support.supported()) {
                LOG_INFO("conv%dd direct auto: %s -> off (unsupported probe graph)", nd, name);
                return false;
            }
        }
        if (!dv_backend_is(backend, "Vulkan")) {
            if (dv_backend_supports_conv_implicit_gemm(backend, three_d)) {
                LOG_INFO("conv%dd direct auto: %s -> on (implicit GEMM)", nd, name);
                return true;
            }
            LOG_INFO("conv%dd direct auto: %s -> off (no implicit GEMM path)", nd, name);
            return false;
        }
        std::vector<BackendProbeCase> cases;
        for (const auto & [size, channels] : { std::pair<int64_t, int64_t>{ 32, 64 }, { 16, 128 } }) {
            BackendProbeCase c;
            // size and channels are captured by value because the stored function is called after
            // the loop iteration that named them has ended.
            c.build = [three_d, size = size, channels = channels](BackendProbeGraph & g, bool direct) {
                build_conv_direct_probe(g, three_d, direct, size, channels);
            };
            c.initialize_inputs = [three_d](BackendProbeGraph & g) { return initialize_conv_probe_inputs(g, three_d); };
            cases.push_back(std::move(c));
        }
        const BackendProbeResult r = dv_run_backend_probe(backend, 0, cases, BackendProbeOptions{});
        // Checked before the timings, so an incomplete run is logged with its error and never
        // decides by candidate_faster.
        if (!r.completed) {
            LOG_WARN("conv%dd direct auto: %s -> off (%s)", nd, name, r.error.c_str());
            return false;
        }
        LOG_INFO("conv%dd direct auto: %s -> %s (probe: im2col %.3f ms, direct %.3f ms)", nd, name,
                 r.candidate_faster ? "on" : "off", r.baseline_ms, r.candidate_ms);
        return r.candidate_faster;
    } catch (const std::exception & e) {
        LOG_WARN("conv%dd direct auto: %s -> off (probe failed: %s)", nd, name, e.what());
        return false;
    }
}
