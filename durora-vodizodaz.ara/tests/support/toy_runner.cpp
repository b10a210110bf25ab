// The toy runner of the runner tests.
#include "toy_runner.h"

#include "core/graph_cut.h"

#include "dade-alloc.h"

#include <cmath>
#include <cstdio>
#include <random>

namespace dv_test {

// Runs a small stack of layers, each a matrix product, a bias and a GELU, on seeded random data.
// The constructor creates the tensors and keeps their contents in values on the host; place later
// gives them backend memory and uploads those contents, which must happen before a run reads them.
// write_reference_input dumps the same numbers, so the computation can be repeated elsewhere.
ToyRunner::ToyRunner(dade_backend * backend, std::shared_ptr<DeviceResidencyManager> manager, const ToyConfig & cfg) :
    DADERunner(backend, std::move(manager)),
    cfg(cfg) {
    std::mt19937                          rng(cfg.seed);
    // Dividing by the square root of dim keeps a layer's output at a similar size for any width;
    // with dim 16 the weights lie within 0.375 of zero.
    const float                           scale = 1.5f / std::sqrt(float(cfg.dim));
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    auto fill = [&](size_t n, float s) {
        std::vector<float> v(n);
        for (float & x : v) {
            x = uniform(rng) * s;
        }
        return v;
    };
    dade_tensor * shared = nullptr;
    for (int i = 0; i < cfg.layers; ++i) {
        dade_tensor * w = dade_new_tensor_2d(params_ctx, DADE_TYPE_F32, cfg.dim, cfg.dim);
        dade_set_name(w, ("layer." + std::to_string(i) + ".weight").c_str());
        values[w] = fill(size_t(cfg.dim) * cfg.dim, scale);
        weights.push_back(w);
        dade_tensor * b = shared;
        // With shared_bias only layer 0 creates a bias, and later layers push the same pointer, so
        // biases still has one entry per layer. Skipping those draws also shifts the random values
        // that follow, the input included.
        if (b == nullptr) {
            b = dade_new_tensor_1d(params_ctx, DADE_TYPE_F32, cfg.dim);
            dade_set_name(b, cfg.shared_bias ? "bias" : ("layer." + std::to_string(i) + ".bias").c_str());
            values[b] = fill(size_t(cfg.dim), 0.5f);
            if (cfg.shared_bias) {
                shared = b;
            }
        }
        biases.push_back(b);
    }
    input = fill(size_t(cfg.dim) * cfg.tokens, 1.0f);
}

ToyRunner::~ToyRunner() {
    // Ends the runner while the weight buffers still exist; only then are they freed.
    runner_end();
    for (dade_backend_buffer_t b : buffers) {
        dade_backend_buffer_free(b);
    }
}

dade_tensor * ToyRunner::forward(DADERunnerContext & ctx) {
    dade_tensor * x = dade_new_tensor_2d(ctx.dade_ctx, DADE_TYPE_F32, cfg.dim, cfg.tokens);
    dade_set_name(x, "x");
    ctx.set_backend_tensor_data(x, input.data());
    for (int i = 0; i < cfg.layers; ++i) {
        dade_tensor * h = dade_mul_mat(ctx.dade_ctx, weights[size_t(i)], x);
        h               = dade_add(ctx.dade_ctx, h, biases[size_t(i)]);
        h               = dade_gelu_erf(ctx.dade_ctx, h);
        if (cfg.mark_cuts) {
            dv::dade_graph_cut::mark_graph_cut(h, "layer." + std::to_string(i), "out");
        }
        x = h;
    }
    return x;
}

dade_cgraph * ToyRunner::build_graph() {
    dade_cgraph *     gf  = new_graph_custom(1024);
    DADERunnerContext ctx = get_context(gf);
    // Scaling by 1 keeps the values but makes the output a node of its own, after the last layer's
    // marked one.
    dade_tensor *     out = dade_scale(ctx.dade_ctx, forward(ctx), 1.0f);
    dade_build_forward_expand(gf, out);
    return gf;
}

std::optional<dv::Tensor<float>> ToyRunner::run(int n_threads, bool free_after) {
    return compute([this]() { return build_graph(); }, n_threads, free_after);
}

bool ToyRunner::place(const std::vector<dade_tensor *> & tensors, dade_backend * backend) {
    dade_backend_buffer_type_t buft  = dade_backend_get_default_buffer_type(backend);
    const size_t               align = dade_backend_buft_get_alignment(buft);
    size_t                     total = 0;
    for (const dade_tensor * t : tensors) {
        // Rounds each size up to the alignment: 100 bytes at alignment 32 take 128.
        total += (dade_backend_buft_get_alloc_size(buft, t) + align - 1) / align * align;
    }
    dade_backend_buffer_t buffer = dade_backend_buft_alloc_buffer(buft, total + align);
    if (buffer == nullptr) {
        return false;
    }
    dade_backend_buffer_set_usage(buffer, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Stored before the tensors are filled, so the destructor frees the buffer even when an
    // allocation below fails.
    buffers.push_back(buffer);
    dade_tallocr alloc = dade_tallocr_new(buffer);
    for (dade_tensor * t : tensors) {
        // Forgets an earlier placement so the tensor can be allocated again, perhaps on another
        // backend. The old buffer stays in buffers until destruction.
        t->buffer = nullptr;
        t->data   = nullptr;
        t->extra  = nullptr;
        if (dade_tallocr_alloc(&alloc, t) != DADE_STATUS_SUCCESS) {
            return false;
        }
        const std::vector<float> & v = values.at(t);
        dade_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
    return true;
}

void ToyRunner::place_all(dade_backend * backend) {
    std::vector<dade_tensor *> all;
    for (dade_tensor * t = dade_get_first_tensor(params_ctx); t != nullptr; t = dade_get_next_tensor(params_ctx, t)) {
        all.push_back(t);
    }
    place(all, backend);
}

void ToyRunner::write_reference_input(const std::string & path) const {
    FILE * f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return;
    }
    // Three native-endian 32-bit integers, then weight and bias per layer, then the input. Two
    // layers of dim 4 with 3 tokens make 12 + 2 * (64 + 16) + 48 = 220 bytes. A shared bias is
    // written once per layer.
    const int32_t header[3] = { cfg.layers, cfg.dim, cfg.tokens };
    fwrite(header, sizeof(header), 1, f);
    for (int i = 0; i < cfg.layers; ++i) {
        const std::vector<float> & w = values.at(weights[size_t(i)]);
        const std::vector<float> & b = values.at(biases[size_t(i)]);
        fwrite(w.data(), sizeof(float), w.size(), f);
        fwrite(b.data(), sizeof(float), b.size(), f);
    }
    fwrite(input.data(), sizeof(float), input.size(), f);
    fclose(f);
}

ManagedToy::ManagedToy(dade_backend * backend, const ToyConfig & cfg, bool place) : toy(backend, manager, cfg) {
    manager->register_context(toy.params_ctx);
    // Without place the weights are registered but hold no memory from the toy, leaving a test to
    // place them itself, for instance from on_assign.
    if (place) {
        toy.place_all(backend);
    }
}

} // namespace dv_test
