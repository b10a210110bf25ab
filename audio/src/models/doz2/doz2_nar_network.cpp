// The velocity network of the flow model (see doz2_nar_network.h). The
// graph reads three inputs (latent rows, time embedding, positions P .. P +
// N - 1) and the prefix tensors in place; new keys and values are cast to
// F16 before they join the prefix, so every lowering attends over one F16
// cache. The explicit lowerings split the queries into balanced row tiles,
// each scoring against all T keys, so no [H, N, T] matrix larger than 3 GiB
// is ever planned; the library's concatenation joins the tiles in order.
#include "models/doz2/doz2_nar_network.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "framework/core/tensor.h"
#include "framework/core/tensor_io.h"
#include "framework/debug/logging.h"
#include "framework/modules/activations.h"
#include "framework/modules/binding.h"
#include "framework/modules/layout.h"
#include "framework/modules/primitives.h"

namespace engine::models::doz2 {

using namespace engine::core;
using namespace engine::modules;

using debug::ms_since;

namespace {

// Width of the time vector that run expects and the input width of the first time layer; the two
// must agree.
constexpr int64_t kTimeEmbedding = 256;
constexpr uint64_t kTileScoreBytes = 3221225472ull;  // 3 GiB of F32 scores per tile
// Generous bounds on the tensor records each part of the graph adds; the
// arena is checked against them before each part is built, since a context
// that runs out of records ends the process inside the library.
constexpr int64_t kEmbeddingTensors = 48;
// Allowance for one decoder layer apart from its attention tiles, which are counted separately.
constexpr int64_t kLayerTensors = 96;
// A tile adds at most five records in the attention loop (view, copy, two products, softmax) and
// less than one concatenation, so raise this if the loop grows.
constexpr int64_t kTileTensors = 16;
constexpr int64_t kHeadTensors = 24;
// Used both to size the graph object in the arena checks and to create it, so the two must keep
// using this one constant.
constexpr size_t kGraphNodes = 262144;

// Whether a bias is added follows from the loaded weights, so the loader's choice need not be
// repeated at the call.
TensorValue linear(ModuleBuildContext & ctx, const TensorValue & x, int64_t in, int64_t out, const LinearWeights & w) {
    return LinearModule(LinearConfig{in, out, w.bias.has_value(), 0, false}).build(ctx, x, w);
}

TensorValue rms_norm(ModuleBuildContext & ctx, const TensorValue & x, int64_t width, float eps, const NormWeights & w) {
    return RMSNormModule(NormConfig{width, eps, true, false, false}).build(ctx, x, w);
}

TensorValue reshape(ModuleBuildContext & ctx, const TensorValue & x, std::initializer_list<int64_t> dims) {
    return reshape_tensor(ctx, ensure_backend_addressable_layout(ctx, x), TensorShape::from_dims(dims));
}

TensorValue transpose(ModuleBuildContext & ctx, const TensorValue & x, std::array<int32_t, 4> axes) {
    TransposeConfig t;
    t.axes = axes;
    t.rank = 4;
    return TransposeModule(t).build(ctx, x);
}

// The result is wrapped with the F16 type as well as cast, so that the recorded type matches the
// tensor's.
TensorValue to_f16(ModuleBuildContext & ctx, const TensorValue & x) {
    const TensorValue c = ensure_backend_addressable_layout(ctx, x);
    return wrap_tensor(dade_cast(ctx.dade, c.tensor, DADE_TYPE_F16), c.shape, DADE_TYPE_F16);
}

// Query/key normalization is switched on to match the q_norm and k_norm weights the loader fills
// for each layer.
QwenDecoderLayerConfig layer_config(const Doz2ModelConfig & c) {
    QwenDecoderLayerConfig l;
    l.hidden_size = c.hidden_size;
    l.num_attention_heads = c.num_attention_heads;
    l.num_key_value_heads = c.num_key_value_heads;
    l.head_dim = c.head_dim;
    l.intermediate_size = c.intermediate_size;
    l.rms_norm_eps = c.rms_norm_eps;
    l.rope_theta = c.rope_theta;
    l.rope_mode = 2;
    l.use_qk_norm = true;
    return l;
}

}  // namespace

// Shapes are given as output width by input width. With 16 query heads and 8 key/value heads of
// width 128, Hq is 2048 and Hkv 1024. The layer tensors carry "nar_" in their names, which is also
// what the flow adapter targets, while the final norm and the bridges do not.
std::shared_ptr<Doz2NarWeights> load_doz2_nar_weights(dade_backend_t backend, BackendType backend_type,
                                                      const assets::TensorSourcePtr & source,
                                                      assets::TensorStorageType storage, uint64_t context_bytes,
                                                      const Doz2ModelConfig & c) {
    using binding::linear_from_source;
    using binding::norm_weight_from_source;
    auto w = std::make_shared<Doz2NarWeights>();
    w->store = std::make_shared<BackendWeightStore>(backend, backend_type, "doz2.nar.weights", context_bytes);
    BackendWeightStore & s = *w->store;
    const int64_t Hd = c.hidden_size, D = c.latent_dim, hd = c.head_dim, I = c.intermediate_size;
    const int64_t Hq = c.num_attention_heads * hd, Hkv = c.num_key_value_heads * hd;
    w->vae2llm = linear_from_source(s, source, "vae2llm", storage, Hd, D, true);
    w->time_mlp0 = linear_from_source(s, source, "time_embedder.mlp.0", storage, Hd, kTimeEmbedding, true);
    w->time_mlp2 = linear_from_source(s, source, "time_embedder.mlp.2", storage, Hd, Hd, true);
    // One row per latent position. The graph takes the first frames + 2 rows, so max_latent_frames
    // bounds the chunk length including its two edge rows.
    w->latent_pos_embed = s.load_tensor(source, "latent_pos_embed.pe", storage, {c.max_latent_frames, Hd});
    for (int64_t i = 0; i < c.num_hidden_layers; i++) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        QwenDecoderLayerWeights l;
        l.input_layernorm = norm_weight_from_source(s, source, p + "nar_input_layernorm", Hd);
        auto & a = l.self_attention;
        a.q_proj.weight = s.load_tensor(source, p + "nar_self_attn.q_proj.weight", storage, {Hq, Hd});
        a.k_proj.weight = s.load_tensor(source, p + "nar_self_attn.k_proj.weight", storage, {Hkv, Hd});
        a.v_proj.weight = s.load_tensor(source, p + "nar_self_attn.v_proj.weight", storage, {Hkv, Hd});
        a.o_proj.weight = s.load_tensor(source, p + "nar_self_attn.o_proj.weight", storage, {Hd, Hq});
        // These norms span one head's width, not the hidden size, because they act after the split
        // into heads.
        a.q_norm = norm_weight_from_source(s, source, p + "nar_self_attn.q_norm", hd);
        a.k_norm = norm_weight_from_source(s, source, p + "nar_self_attn.k_norm", hd);
        l.post_attention_layernorm = norm_weight_from_source(s, source, p + "nar_pre_mlp_layernorm", Hd);
        l.mlp.gate_proj = linear_from_source(s, source, p + "nar_mlp.gate_proj", storage, I, Hd, false);
        l.mlp.up_proj = linear_from_source(s, source, p + "nar_mlp.up_proj", storage, I, Hd, false);
        l.mlp.down_proj = linear_from_source(s, source, p + "nar_mlp.down_proj", storage, Hd, I, false);
        w->layers.push_back(std::move(l));
    }
    w->norm = norm_weight_from_source(s, source, "model.norm", Hd);
    w->llm2vae = linear_from_source(s, source, "llm2vae", storage, D, Hd, true);
    // Called once, after the last tensor has been added to the store.
    s.upload();
    return w;
}

// Returns row counts that add up to rows and differ by at most one. A positive tile_rows is the
// upper limit per tile: 10 rows with a limit of 4 give 3 tiles of 4, 3 and 3. Zero rows give a
// single tile of 0.
std::vector<int64_t> doz2_nar_attention_tiles(int64_t rows, int64_t heads, int64_t attended, int64_t tile_rows) {
    int64_t R = tile_rows;
    if (R < 1) {
        // Bytes of F32 scores for one query row over all heads. With 16 heads and 24576 attended
        // positions that is 1572864, so the cap allows 2048 rows and 5000 rows split into 1667,
        // 1667 and 1666.
        const uint64_t b = std::max<uint64_t>(1, 4 * (uint64_t) heads * (uint64_t) attended);
        R = b <= kTileScoreBytes ? (int64_t) (kTileScoreBytes / b) : 0;
        // A single row above the cap still gets its own tile, since a row is never split.
        if (R == 0) R = 1;
    }
    const int64_t n = std::max<int64_t>(1, (rows + R - 1) / R);
    const int64_t base = rows / n, extra = rows % n;
    std::vector<int64_t> tiles;
    // The first tiles take one extra row each until the remainder is used up.
    for (int64_t j = 0; j < n; j++) tiles.push_back(base + (j < extra ? 1 : 0));
    return tiles;
}

Doz2NarGraph::Doz2NarGraph(const Doz2NarGraphSettings & settings, int64_t frames,
                           const Doz2ArDevicePrefixState & state)
    : settings_(settings), frames_(frames), prefix_tokens_(state.tokens) {
    // A destructor does not run for an object whose constructor threw, so the two raw handles are
    // freed here; the contexts are released by their own members.
    try {
        build(state);
    } catch (...) {
        if (allocator_) dade_gallocr_free(allocator_);
        if (input_buffer_) dade_backend_buffer_free(input_buffer_);
        throw;
    }
}

// The buffers go before the contexts that hold the tensor records. The prefix tensors belong to
// the handoff staging, so their handles are dropped and nothing of theirs is freed.
Doz2NarGraph::~Doz2NarGraph() {
    if (allocator_) dade_gallocr_free(allocator_);
    if (input_buffer_) dade_backend_buffer_free(input_buffer_);
    prefix_keys_.clear();
    prefix_values_.clear();
    graph_context_.reset();
    input_context_.reset();
}

// Tests that the arena has room for this many more tensor records, before they are created. The
// graph object goes into the same arena last, so callers add its size, converted to records and
// rounded up by one, to each request.
void Doz2NarGraph::check_arena(int64_t tensors, const char * where) const {
    dade_context * c = graph_context_.get();
    const size_t need = (size_t) tensors * dade_tensor_overhead();
    const size_t free_bytes = dade_get_mem_size(c) - dade_used_mem(c);
    if (free_bytes < need) {
        throw std::runtime_error("Doz2 NAR graph arena of " + std::to_string(settings_.graph_arena_bytes) +
                                 " bytes is too small for " + std::to_string(frames_) + " frames over " +
                                 std::to_string(prefix_tokens_) + " prefix tokens (full at the " + where + ")");
    }
}

// Builds the graph once for a fixed frame count and prefix; run then reuses it for every solver
// step. The prefix tensors are read where they lie, so the staging must not release or upload
// again while this graph is in use.
void Doz2NarGraph::build(const Doz2ArDevicePrefixState & state) {
    const Doz2ModelConfig & c = settings_.config;
    const Doz2NarWeights & w = *settings_.weights;
    const int64_t L = c.num_hidden_layers, D = c.latent_dim, Hd = c.hidden_size;
    const int64_t Hkv = c.num_key_value_heads, hd = c.head_dim;
    if (frames_ < 1 || prefix_tokens_ < 1) throw std::runtime_error("Doz2 NAR graph requires positive shapes");
    // Checked before any tensor is made, because the layer loop indexes both lists by layer
    // number.
    if ((int64_t) state.keys.size() != L || state.values.size() != state.keys.size()) {
        throw std::runtime_error("Doz2 NAR prefix cache layer count mismatch");
    }
    // One extra row stands before the frames and one after. For 3 frames over 100 prefix tokens
    // there are 5 rows and 105 attended positions; the output keeps rows 1 to 3.
    rows_ = frames_ + 2;
    attended_ = prefix_tokens_ + rows_;
    const auto start = std::chrono::steady_clock::now();
    dade_init_params ip = {dade_tensor_overhead() * (size_t) (2 * L + 3), nullptr, true};
    // Both contexts hold records only. The inputs live apart from the graph so that they get a
    // buffer of their own, which the graph allocator does not reuse for intermediate results.
    dade_init_params gp = {(size_t) settings_.graph_arena_bytes, nullptr, true};
    input_context_.reset(dade_init(ip));
    // An arena size that is not positive skips the library call and ends in the error below.
    graph_context_.reset(settings_.graph_arena_bytes > 0 ? dade_init(gp) : nullptr);
    if (!input_context_ || !graph_context_) throw std::runtime_error("failed to initialize Doz2 NAR graph context");
    ModuleBuildContext in{input_context_.get(), "doz2.nar.input", settings_.backend_type};
    ModuleBuildContext b{graph_context_.get(), "doz2.nar", settings_.backend_type};

    latent_input_ = make_tensor(in, DADE_TYPE_F32, TensorShape::from_dims({1, rows_, D}));
    time_input_ = make_tensor(in, DADE_TYPE_F32, TensorShape::from_dims({1, kTimeEmbedding}));
    positions_ = make_tensor(in, DADE_TYPE_I32, TensorShape::from_dims({rows_}));
    for (const TensorValue * t : {&latent_input_, &time_input_, &positions_}) dade_set_input(t->tensor);

    const TensorShape want = TensorShape::from_dims({1, prefix_tokens_, Hkv, hd});
    for (int64_t i = 0; i < L; i++) {
        for (const TensorValue * t : {&state.keys[(size_t) i], &state.values[(size_t) i]}) {
            // A wrong head count or token count would otherwise surface inside the library during
            // concatenation, or give wrong attention without an error.
            const bool ok = t->tensor != nullptr && t->shape.rank == 4 && t->shape.dims == want.dims &&
                            t->tensor->type == DADE_TYPE_F16;
            if (!ok) throw std::runtime_error("Doz2 NAR prefix cache tensor shape mismatch");
        }
        prefix_keys_.push_back(state.keys[(size_t) i]);
        prefix_values_.push_back(state.values[(size_t) i]);
    }

    const size_t graph_bytes = dade_graph_overhead_custom(kGraphNodes, false);
    // The first of three kinds of check; layers and output head repeat it, so the error can say
    // where the arena ran out.
    check_arena(kEmbeddingTensors + (int64_t) (graph_bytes / dade_tensor_overhead()) + 1, "embedding");
    const TensorValue x = linear(b, latent_input_, D, Hd, w.vae2llm);
    TensorValue t = linear(b, time_input_, kTimeEmbedding, Hd, w.time_mlp0);
    t = linear(b, SiluModule().build(b, t), Hd, Hd, w.time_mlp2);
    t = reshape_tensor(b, t, TensorShape::from_dims({1, 1, Hd}));
    // One time vector serves the whole chunk, so it is repeated to add the same values to each
    // row.
    t = RepeatModule(RepeatConfig{TensorShape::from_dims({1, rows_, Hd})}).build(b, t);
    TensorValue p = SliceModule(SliceConfig{0, 0, rows_}).build(b, w.latent_pos_embed);
    p = reshape(b, p, {1, rows_, Hd});
    // The table keeps the storage type it was loaded with, so it is brought to F32 before being
    // added.
    if (p.tensor->type != DADE_TYPE_F32) {
        p = wrap_tensor(dade_cast(b.dade, p.tensor, DADE_TYPE_F32), p.shape, DADE_TYPE_F32);
    }
    TensorValue h = AddModule().build(b, AddModule().build(b, x, t), p);

    const QwenDecoderLayerModule layer(layer_config(c));
    // Mirrors the choice made in attention(): one node for flash, otherwise as many tiles as that
    // method will create. If the two conditions drift apart, the arena check below counts the
    // wrong number of records.
    const int64_t n_tiles = settings_.backend_type != BackendType::cpu && settings_.flash_attention
                                ? 1
                                : (int64_t) doz2_nar_attention_tiles(rows_, c.num_attention_heads, attended_,
                                                                     settings_.attention_tile_rows)
                                      .size();
    for (int64_t i = 0; i < L; i++) {
        check_arena(kLayerTensors + n_tiles * kTileTensors + (int64_t) (graph_bytes / dade_tensor_overhead()) + 1,
                    ("layer " + std::to_string(i)).c_str());
        const ConcatModule steps(ConcatConfig{1, false});
        h = layer.build_with_attention(
            b, h, positions_, w.layers[(size_t) i],
            [&](ModuleBuildContext & ctx, const TensorValue & q, const TensorValue & k, const TensorValue & v) {
                // The prefix goes first, matching the positions, which begin at prefix_tokens_.
                // The flow rows' keys and values are appended for this layer and are never written
                // back to the prefix.
                const TensorValue K = steps.build(ctx, prefix_keys_[(size_t) i], to_f16(ctx, k));
                const TensorValue V = steps.build(ctx, prefix_values_[(size_t) i], to_f16(ctx, v));
                return attention(ctx, q, K, V);
            });
    }
    check_arena(kHeadTensors + (int64_t) (graph_bytes / dade_tensor_overhead()) + 1, "output head");
    TensorValue y = rms_norm(b, h, Hd, c.rms_norm_eps, w.norm);
    y = linear(b, y, Hd, D, w.llm2vae);
    // Starts at row 1 and takes frames_ rows, dropping the two edge rows.
    y = SliceModule(SliceConfig{1, 1, frames_}).build(b, y);
    output_ = wrap_tensor(dade_cont(b.dade, y.tensor), y.shape, DADE_TYPE_F32);
    dade_set_output(output_.tensor);
    graph_ = dade_new_graph_custom(b.dade, kGraphNodes, false);
    dade_build_forward_expand(graph_, output_.tensor);
    debug::timing_log_scalar("doz2.nar.graph.build_ms", ms_since(start));

    const auto alloc_start = std::chrono::steady_clock::now();
    // The inputs must have memory before the graph is allocated, since the allocator leaves
    // tensors that already have a buffer where they are.
    input_buffer_ = dade_backend_alloc_ctx_tensors(input_context_.get(), settings_.backend);
    if (input_buffer_ != nullptr) {
        allocator_ = dade_gallocr_new(dade_backend_get_default_buffer_type(settings_.backend));
    }
    if (input_buffer_ == nullptr || allocator_ == nullptr || !dade_gallocr_reserve(allocator_, graph_) ||
        !dade_gallocr_alloc_graph(allocator_, graph_)) {
        throw std::runtime_error("failed to allocate Doz2 NAR graph");
    }
    debug::timing_log_scalar("doz2.nar.graph.alloc_ms", ms_since(alloc_start));
    std::vector<int32_t> pos((size_t) rows_);
    // Continues the prefix numbering: after 100 prefix tokens the rows get positions 100, 101 and
    // so on. Written once, since it stays the same for all steps.
    for (int64_t j = 0; j < rows_; j++) pos[(size_t) j] = (int32_t) (prefix_tokens_ + j);
    dade_backend_tensor_set(positions_.tensor, pos.data(), 0, pos.size() * sizeof(int32_t));
    debug::timing_log_scalar("doz2.nar.graph.frames", frames_);
    debug::timing_log_scalar("doz2.nar.graph.buffer_bytes", (uint64_t) dade_gallocr_get_buffer_size(allocator_, 0));
    if (!settings_.flash_attention && settings_.backend_type != BackendType::cpu) {
        // Holds the split of the last layer built; rows and attended length are the same in all
        // layers, so it stands for each of them.
        debug::timing_log_scalar("doz2.nar.graph.attention_tiles", (int64_t) tiles_.size());
    }
}

// q [1, N, H, hd]; K and V [1, T, Hkv, hd] F16. Returns [1, N, H, hd].
TensorValue Doz2NarGraph::attention(ModuleBuildContext & ctx, const TensorValue & q, const TensorValue & K,
                                    const TensorValue & V) {
    const Doz2ModelConfig & c = settings_.config;
    const int64_t N = rows_, T = attended_, H = c.num_attention_heads, Hkv = c.num_key_value_heads;
    const int64_t hd = c.head_dim;
    const float scale = 1.0f / std::sqrt((float) hd);
    // Made contiguous because the tile views below step through it by row stride.
    const TensorValue Q = wrap_tensor(dade_cont(ctx.dade, transpose(ctx, q, {0, 2, 1, 3}).tensor),
                                      TensorShape::from_dims({1, H, N, hd}), DADE_TYPE_F32);
    const TensorValue Kt = transpose(ctx, K, {0, 2, 1, 3});
    const TensorValue Vt = transpose(ctx, V, {0, 2, 1, 3});
    const bool cpu = settings_.backend_type == BackendType::cpu;
    if (!cpu && settings_.flash_attention) {
        // No mask is passed, here or in the explicit path, so each row attends to the whole prefix
        // and to all rows of the chunk, earlier and later. The node already returns its result
        // with rows before heads, so no final permutation is needed.
        dade_tensor * node = dade_flash_attn_ext(ctx.dade, Q.tensor, Kt.tensor, Vt.tensor, nullptr, scale, 0.0f, 0.0f);
        dade_flash_attn_ext_set_prec(node, DADE_PREC_F32);
        tiles_.clear();
        return wrap_tensor(node, TensorShape::from_dims({1, N, H, hd}), DADE_TYPE_F32);
    }
    // Keys [1, heads, T, hd] and values with the positions innermost
    // [1, heads, hd, T]: the CPU repeats key/value heads for each query
    // head; other backends pair heads inside the product.
    dade_tensor * keys = cpu ? repeat_kv_heads(ctx, Kt, H / Hkv).tensor : Kt.tensor;
    // Positions come first in the library's order because its matrix product sums over the first
    // dimension, which here must line up with the probabilities over T.
    dade_tensor * values = nullptr;
    if (cpu) {
        const TensorValue Vr = repeat_kv_heads(ctx, Vt, H / Hkv);
        values = dade_cont(ctx.dade, dade_permute(ctx.dade, Vr.tensor, 1, 0, 2, 3));
    } else {
        values = dade_cont(ctx.dade, dade_permute(ctx.dade, V.tensor, 1, 2, 0, 3));
    }
    tiles_ = doz2_nar_attention_tiles(N, H, T, settings_.attention_tile_rows);
    std::vector<dade_tensor *> parts;
    int64_t row = 0;
    for (const int64_t n : tiles_) {
        dade_tensor * qt = Q.tensor;
        if (tiles_.size() > 1) {
            // The view keeps the strides of the full tensor, so it picks the same n rows out of
            // every head; the copy then packs them together.
            qt = dade_cont(ctx.dade, dade_view_4d(ctx.dade, Q.tensor, hd, n, H, 1, Q.tensor->nb[1], Q.tensor->nb[2],
                                                  Q.tensor->nb[3], (size_t) row * Q.tensor->nb[1]));
        }
        dade_tensor * scores = dade_mul_mat(ctx.dade, keys, qt);
        dade_prec_set_acc(scores, DADE_PREC_F32);
        // Scaling by 1/sqrt(hd) happens inside the softmax. It normalizes over all T keys, so a
        // tile's result does not depend on how the other rows were split.
        dade_tensor * probs = dade_soft_max_ext(ctx.dade, scores, nullptr, scale, 0.0f);
        dade_tensor * out = dade_mul_mat(ctx.dade, values, probs);
        dade_prec_set_acc(out, DADE_PREC_F32);
        parts.push_back(out);
        row += n;
    }
    // Joined as a balanced tree, so each row is copied about log2(tiles)
    // times rather than once per later tile.
    while (parts.size() > 1) {
        std::vector<dade_tensor *> next;
        for (size_t i = 0; i + 1 < parts.size(); i += 2) next.push_back(dade_concat(ctx.dade, parts[i], parts[i + 1], 1));
        // An odd last part is carried over at the end, which keeps the rows in order: five parts
        // become 01, 23, 4, then 0123, 4, then one.
        if (parts.size() % 2 == 1) next.push_back(parts.back());
        parts.swap(next);
    }
    dade_tensor * joined = parts[0];
    // joined: [hd, N, H, 1] in the library's order, that is [1, H, N, hd].
    dade_tensor * a = dade_permute(ctx.dade, joined, 0, 2, 1, 3);
    return wrap_tensor(a, TensorShape::from_dims({1, N, H, hd}), DADE_TYPE_F32);
}

// Evaluates the velocity for one solver step. Input is D values for each of the frames + 2 rows,
// output D values for each frame: with D = 64 and 1000 frames, 64128 floats go in and 64000 come
// out. Calls share the graph's tensors, so they must not overlap even though the method is const.
std::vector<float> Doz2NarGraph::run(const std::vector<float> & rows, const std::vector<float> & time) const {
    const int64_t D = settings_.config.latent_dim;
    if ((int64_t) rows.size() != D * rows_ || (int64_t) time.size() != kTimeEmbedding) {
        throw std::runtime_error("Doz2 NAR step input shape mismatch");
    }
    write_tensor_f32(latent_input_, rows);
    write_tensor_f32(time_input_, time);
    set_backend_threads(settings_.backend, std::max(1, settings_.threads));
    const dade_status st = compute_backend_graph(settings_.backend, graph_, nullptr, "doz2.nar.velocity");
    // Waits for the backend before the status is judged and the output is read back.
    dade_backend_synchronize(settings_.backend);
    if (st != DADE_STATUS_SUCCESS) throw std::runtime_error("Doz2 NAR graph compute failed");
    std::vector<float> out;
    read_tensor_f32_into(output_.tensor, out);
    return out;
}

}  // namespace engine::models::doz2
