// The flow solver of the song family (see doz2_nar_runtime.h). Everything
// but the network runs on the host in single precision: the noise (its own
// Mersenne Twister and polar method, so a seed gives the same noise on any
// standard library), the midpoint updates and the time embedding. One
// network graph serves all 2 x steps evaluations of a chunk.
#include "models/doz2/doz2_nar_runtime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "framework/debug/logging.h"
#include "models/doz2/doz2_nar_network.h"

namespace engine::models::doz2 {

using debug::ms_since;

namespace {

// MT19937, written out so that its outputs do not depend on the library.
class Mt19937 {
public:
    // Fills the state from one 32-bit seed. Each word depends on the one before it and on its
    // index, and the products wrap modulo 2^32, so the type must stay uint32_t.
    explicit Mt19937(uint32_t seed) {
        s_[0] = seed;
        for (uint32_t i = 1; i < 624; i++) s_[i] = 1812433253u * (s_[i - 1] ^ (s_[i - 1] >> 30)) + i;
    }
    // Takes the next state word and scrambles its bits. The four shift steps must stay in this
    // order, since each works on the result of the one before.
    uint32_t next() {
        if (i_ >= 624) twist();
        uint32_t y = s_[i_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        return y ^ (y >> 18);
    }

private:
    void twist() {
        // The update runs in place and in ascending order: from k = 227 on, (k + 397) % 624 points
        // at words already renewed in this pass, and the last word reads the new s_[0]. Another
        // order would give another sequence.
        for (uint32_t k = 0; k < 624; k++) {
            const uint32_t y = (s_[k] & 0x80000000u) | (s_[(k + 1) % 624] & 0x7fffffffu);
            s_[k] = s_[(k + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
        }
        i_ = 0;
    }
    uint32_t s_[624];
    // Starting at 624 marks the state as used up, so the first next() twists before it reads.
    uint32_t i_ = 624;
};

}  // namespace

// The prefix holds the prompt, c codes and an end token, and the network adds c + 2 rows, so
// prompt + 2c + 3 must fit the context. With context 1000 and prompt 97, c is 450: 97 + 450 + 1 +
// 452 = 1000. A long prompt can make the result zero or negative, which synthesize rejects.
int64_t doz2_nar_chunk_codes(int64_t context, int64_t prompt, int64_t max_latent_frames) {
    // a chunk's network rows (its frames and the two boundary rows) each
    // take a row of the positional table: a model whose table is shorter
    // than its context would otherwise fail on the first long chunk
    return std::min({(context - prompt - 3) / 2, context, max_latent_frames - 2});
}

std::vector<float> doz2_nar_noise(uint64_t seed, size_t count) {
    // Only the low 32 bits of the seed count: 1 and 4294967297 give the same noise.
    Mt19937 mt((uint32_t) (seed & 0xffffffffu));
    std::vector<float> out;
    out.reserve(count);
    bool cached = false;
    float spare = 0.0f;
    const float scale = 1.0f / 4294967296.0f;
    // Each accepted point yields two values, u * f now and v * f on the next pass. For an odd
    // count the last spare is dropped.
    while (out.size() < count) {
        if (cached) {
            cached = false;
            out.push_back(spare);
            continue;
        }
        float u = 0.0f, v = 0.0f, q = 0.0f;
        // Draws points in the square until one falls inside the unit circle. q = 0 is refused
        // because the logarithm and the division below need a positive q. For u = v = 0.5, q is
        // 0.5, f about 1.665 and both values about 0.833.
        do {
            u = 2.0f * ((float) mt.next() * scale) - 1.0f;
            v = 2.0f * ((float) mt.next() * scale) - 1.0f;
            q = u * u + v * v;
        } while (!(q > 0.0f && q <= 1.0f));
        const float f = std::sqrt(-2.0f * std::log(q) / q);
        spare = v * f;
        cached = true;
        out.push_back(u * f);
    }
    return out;
}

// Log-odds of the flow time. The solver starts at t = 1, where 1 - c would be zero without the
// inner clamp; with it the result there is about 15.9.
float doz2_nar_lambda(float t) {
    const float c = std::min(std::max(t, 1e-7f), 0.9999999f);
    return std::min(std::max(std::log(c / (1.0f - c)), -20.0f), 20.0f);
}

std::vector<float> doz2_nar_time_embedding(float lambda, float s) {
    // The sigmoid turns lambda back into a flow time, then the shift s bends it while keeping 0
    // and 1 fixed: with s = 3, 0.5 becomes 1.5 / 2 = 0.75, and s = 1 changes nothing.
    float t = 1.0f / (std::exp(-lambda) + 1.0f);
    t = s * t / ((s - 1.0f) * t + 1.0f);
    std::vector<float> e(256);
    // Cosines fill the first half and sines the second, at frequencies falling from 1 at k = 0 to
    // about 0.01 at k = 64.
    for (int k = 0; k < 128; k++) {
        const float f = std::exp((float) k * -9.2103405f / 128.0f);
        e[(size_t) k] = std::cos(t * f);
        e[(size_t) (128 + k)] = std::sin(t * f);
    }
    return e;
}

struct Doz2NarRuntime::Impl {
    core::ExecutionContext & execution_context;
    std::shared_ptr<const Doz2Assets> assets;
    uint64_t graph_arena_bytes = 0;
    bool flash_attention = false;
    int64_t attention_tile_rows = 0;
    std::shared_ptr<Doz2NarWeights> weights;
    std::unique_ptr<Doz2NarGraph> graph;

    Impl(core::ExecutionContext & ctx, std::shared_ptr<const Doz2Assets> a) : execution_context(ctx), assets(std::move(a)) {}

    // The graph goes first because its settings share ownership of the weights; they can be freed
    // only once both references are gone.
    ~Impl() {
        graph.reset();
        weights.reset();
    }

    int64_t latent_dim() const { return assets->model.latent_dim; }

    // Evaluates the network once for state x. The checks tie x and the prefix to the graph, which
    // was built for one frame count and one prefix length.
    std::vector<float> velocity(const Doz2NarGraph & g, const Doz2ArDevicePrefixState & state,
                                const std::vector<float> & x, float lambda) const {
        const int64_t D = latent_dim();
        const int64_t F = (int64_t) x.size() / D;
        if (F < 1 || (int64_t) x.size() != F * D) throw std::runtime_error("Doz2 NAR state shape mismatch");
        if (F != g.frames() || state.tokens != g.prefix_tokens()) {
            throw std::runtime_error("Doz2 NAR graph shape changed during chunk solve");
        }
        // The first and last rows stay zero as boundary rows; the F latent rows go between them,
        // matching rows 1 .. F that run returns.
        std::vector<float> rows((size_t) (D * (F + 2)), 0.0f);
        std::copy(x.begin(), x.end(), rows.begin() + D);
        return g.run(rows, doz2_nar_time_embedding(lambda, assets->model.timestep_shift));
    }

    std::vector<float> solve_chunk(const Doz2ArDevicePrefixState & state, const std::vector<float> & noise,
                                   int64_t steps) {
        std::vector<float> x = noise;
        const int64_t F = (int64_t) x.size() / latent_dim();
        Doz2NarGraphSettings s;
        s.backend = execution_context.backend();
        s.backend_type = execution_context.backend_type();
        s.config = assets->model;
        s.weights = weights;
        s.graph_arena_bytes = graph_arena_bytes;
        s.flash_attention = flash_attention;
        s.attention_tile_rows = attention_tile_rows;
        s.threads = std::max(1, (int) execution_context.config().threads);
        // The new graph is complete before it replaces the old one, so a throwing constructor
        // leaves the member unchanged, but both graphs exist for a moment.
        auto fresh = std::make_unique<Doz2NarGraph>(s, F, state);
        graph = std::move(fresh);
        // With no steps the chunk's noise is returned as it is.
        if (steps < 1) return x;
        const float dt = 1.0f / (float) steps, h = 0.5f * dt;
        std::vector<float> xm(x.size());
        // Time runs from 1 towards 0, hence the subtractions. With 4 steps, t is 1, 0.75, 0.5,
        // 0.25 and the midpoints are 0.875, 0.625, 0.375, 0.125, so t = 0 is never evaluated.
        for (int64_t i = 0; i < steps; i++) {
            const float t = 1.0f - (float) i * dt;
            const std::vector<float> v1 = velocity(*graph, state, x, doz2_nar_lambda(t));
            for (size_t j = 0; j < x.size(); j++) xm[j] = x[j] - v1[j] * h;
            const std::vector<float> v2 = velocity(*graph, state, xm, doz2_nar_lambda(t - h));
            // The full step starts from x, not from xm, which serves only to find the midpoint
            // velocity.
            for (size_t j = 0; j < x.size(); j++) x[j] = x[j] - v2[j] * dt;
        }
        return x;
    }

    std::vector<float> synthesize(const std::vector<int> & prompt, const std::vector<int> & codes,
                                  const Doz2PrefixStateFn & prefix_state, const std::vector<float> & given_noise,
                                  uint64_t seed, int64_t steps, int64_t context) {
        const auto start = std::chrono::steady_clock::now();
        const int64_t n = (int64_t) codes.size(), D = latent_dim();
        const int64_t c = doz2_nar_chunk_codes(context, (int64_t) prompt.size(), assets->model.max_latent_frames);
        if (n == 0 || c < 1) throw std::runtime_error("Doz2 NAR chunk leaves no acoustic context");
        // Rounds up: 1000 codes at 450 per chunk make 3 chunks of 450, 450 and 100.
        const int64_t chunks = (n + c - 1) / c;
        debug::timing_log_scalar("doz2.nar.synthesize.codec_tokens", (uint64_t) n);
        debug::timing_log_scalar("doz2.nar.synthesize.chunks", (uint64_t) chunks);
        debug::timing_log_scalar("doz2.nar.synthesize.context", context);
        std::vector<float> noise;
        if (given_noise.empty()) {
            // Noise is drawn once for all n frames and sliced per chunk, so a frame's noise does
            // not depend on where the chunks are cut. Given noise replaces it and the seed is then
            // unused.
            noise = doz2_nar_noise(seed, (size_t) (n * D));
        } else if ((int64_t) given_noise.size() != n * D) {
            throw std::runtime_error("Doz2 nar_noise_file frame count does not match semantic codec count");
        } else {
            noise = given_noise;
        }
        std::vector<float> out;
        out.reserve((size_t) (n * D));
        double prefill_ms = 0, solve_ms = 0;
        for (int64_t a = 0; a < n; a += c) {
            const int64_t b = std::min(n, a + c);
            // Every chunk starts again from the prompt and carries only its own codes, none from
            // earlier chunks.
            std::vector<int> tokens = prompt;
            for (int64_t i = a; i < b; i++) tokens.push_back(kDoz2FirstSemanticToken + codes[(size_t) i]);
            tokens.push_back(kDoz2EndOfMusicToken);
            const std::vector<float> chunk_noise(noise.begin() + a * D, noise.begin() + b * D);
            auto t0 = std::chrono::steady_clock::now();
            const Doz2ArDevicePrefixState state = prefix_state(tokens);
            prefill_ms += ms_since(t0);
            t0 = std::chrono::steady_clock::now();
            // One code stands for one latent frame, so the chunk's b - a codes pair with (b - a) *
            // D noise values. The time measured here includes building the graph.
            const std::vector<float> latents = solve_chunk(state, chunk_noise, steps);
            solve_ms += ms_since(t0);
            out.insert(out.end(), latents.begin(), latents.end());
        }
        debug::timing_log_scalar("doz2.nar.synthesize.prefill_state_ms", prefill_ms);
        debug::timing_log_scalar("doz2.nar.synthesize.solve_chunks_ms", solve_ms);
        debug::timing_log_scalar("doz2.nar.synthesize.total_ms", ms_since(start));
        return out;
    }
};

Doz2NarRuntime::Doz2NarRuntime(core::ExecutionContext & execution_context, std::shared_ptr<const Doz2Assets> assets,
                               assets::TensorStorageType weight_type, uint64_t weight_context_bytes,
                               uint64_t graph_arena_bytes, bool flash_attention, int64_t attention_tile_rows) {
    if (!assets) throw std::runtime_error("Doz2 NAR runtime requires assets");
    impl_ = std::make_unique<Impl>(execution_context, std::move(assets));
    impl_->graph_arena_bytes = graph_arena_bytes;
    impl_->flash_attention = flash_attention;
    impl_->attention_tile_rows = attention_tile_rows;
    // Reads the assets through impl_, as the parameter was moved from above.
    impl_->weights = load_doz2_nar_weights(execution_context.backend(), execution_context.backend_type(),
                                           impl_->assets->model_weights, weight_type, weight_context_bytes,
                                           impl_->assets->model);
}

Doz2NarRuntime::~Doz2NarRuntime() = default;

std::vector<float> Doz2NarRuntime::synthesize(const std::vector<int> & prompt_tokens, const std::vector<int> & codes,
                                              const Doz2PrefixStateFn & prefix_state,
                                              const std::vector<float> & noise, uint64_t seed, int64_t steps,
                                              int64_t context) {
    return impl_->synthesize(prompt_tokens, codes, prefix_state, noise, seed, steps, context);
}

// Drops the last chunk's graph but keeps the weights; the next chunk solved builds its own graph,
// so synthesize can be called again afterwards.
void Doz2NarRuntime::release_runtime_graphs() { impl_->graph.reset(); }

}  // namespace engine::models::doz2
