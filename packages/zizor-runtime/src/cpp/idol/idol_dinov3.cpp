// The DINOv3 tower's records, blocks and graph, and the stage runner with
// its host tables.
#include "idol/idol_dinov3.h"

#include "idol/idol_layers.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "model/common/rope.h"

#include <cmath>

namespace Idol {

namespace {

// The order must follow the values of Activation, because parse_activation casts the index it
// finds: "gelu" sits at 1 and becomes Activation(1).
const char * const kActivations[3] = { "silu", "gelu", "gelu_pytorch_tanh" };

// A NaN fails the comparison and an infinity fails isfinite, so neither gets through as a setting.
bool positive_finite(float v) {
    return v > 0.0f && std::isfinite(v);
}

} // namespace

// The match is exact, case included, and out keeps its old value when nothing matches.
bool parse_activation(const std::string & text, Activation & out) {
    for (int i = 0; i < 3; ++i) {
        if (text == kActivations[i]) {
            out = Activation(i);
            return true;
        }
    }
    return false;
}

// The order of the checks matters: num_heads must be known to be positive before the remainder
// below and head_width() divide by it. With the defaults, 1280 / 20 gives a head of 64, which
// passes the test for a multiple of 4.
std::string Dinov3Params::invalid() const {
    if (hidden_size <= 0 || intermediate_size <= 0 || num_layers <= 0 || num_heads <= 0 || patch_size <= 0) {
        return "every dimension must be positive";
    }
    if (num_register_tokens < 0) {
        return "the register tokens cannot be fewer than none";
    }
    if (hidden_size % num_heads != 0) {
        return "hidden_size must divide into num_heads";
    }
    if (head_width() % 4 != 0) {
        return "the rotary angles are made per quarter of a head, so head_dim must be a multiple of 4";
    }
    if (!positive_finite(rope_theta)) {
        return "rope_theta must be a positive number";
    }
    if (!positive_finite(layer_norm_eps)) {
        return "layer_norm_eps must be a positive number";
    }
    if (layers_name.empty()) {
        return "layers_name must name the layer list";
    }
    return {};
}

// The range is half open, so begin == end means no layers. That is accepted only when the stage
// holds the front or the head, since otherwise it would have nothing to compute.
std::string Dinov3StageSpec::invalid(const Dinov3Params & p) const {
    if (!(0 <= begin && begin <= end && end <= p.num_layers)) {
        return "layers [" + std::to_string(begin) + ", " + std::to_string(end) + ") are outside 0.." +
               std::to_string(p.num_layers);
    }
    if (!(begin < end || holds_front || holds_head)) {
        return "a stage holds the front, a layer or the head";
    }
    return {};
}

Dinov3Embeddings::Dinov3Embeddings(const Dinov3Params & p) : C(p.hidden_size), R(p.num_register_tokens) {
    blocks["patch_embeddings"] = std::make_shared<Dinov3PatchProjection>(p.patch_size, p.hidden_size);
}

void Dinov3Embeddings::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    params["cls_token"]  = dade_new_tensor_3d(ctx, DADE_TYPE_F32, C, 1, 1);
    params["mask_token"] = dade_new_tensor_3d(ctx, DADE_TYPE_F32, C, 1, 1);
    // With no registers there is no tensor at all rather than one of zero extent; forward tests
    // the same condition before it looks the name up.
    if (R > 0) {
        params["register_tokens"] = dade_new_tensor_3d(ctx, DADE_TYPE_F32, C, R, 1);
    }
}

// The token order is fixed here: the class token at 0, registers at 1 to R, then the patches row
// by row. rope_rotations builds its table in the same order, so a change to one needs the same
// change to the other.
dade_tensor * Dinov3Embeddings::forward(DADERunnerContext * ctx, dade_tensor * pixels) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  x = dade_reshape_2d(c, params["cls_token"], C, 1);
    if (R > 0) {
        x = dade_concat(c, x, dade_reshape_2d(c, params["register_tokens"], C, R), 1);
    }
    return dade_concat(c, x, child<Dinov3PatchProjection>("patch_embeddings")->forward(ctx, pixels), 1);
}

void Dinov3PatchProjection::init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) {
    // The name is joined by hand so that an empty prefix gives "weight" and not ".weight", which
    // would miss the stored entry whose type is asked for on the next line.
    const std::string weight = prefix.empty() ? "weight" : prefix + ".weight";
    params["weight"]         = dade_new_tensor_4d(ctx, block_storage_type(stored, weight, DADE_TYPE_F32), P, P, 3, C);
    params["bias"]           = dade_new_tensor_1d(ctx, DADE_TYPE_F32, C);
}

// The kernel made here is never filled: it only tells the im2col the patch extents, and the real
// weights come in at the linear step. Stride P without padding makes the patches meet without
// overlap, so a patch size of 16 gives columns of 3 * 16 * 16 = 768 floats.
dade_tensor * Dinov3PatchProjection::forward(DADERunnerContext * ctx, dade_tensor * pixels) {
    dade_context * c      = ctx->dade_ctx;
    dade_tensor *  kernel = dade_new_tensor_4d(c, DADE_TYPE_F32, P, P, 3, 1);
    dade_tensor *  cols   = dade_im2col(c, kernel, pixels, int(P), int(P), 0, 0, 1, 1, true, DADE_TYPE_F32);
    // Merging the two grid axes keeps the column index running fastest, so patch (r, c) lands at r
    // * cols + c, the position the rotation table expects.
    cols                  = dade_reshape_2d(c, cols, cols->ne[0], cols->ne[1] * cols->ne[2]);
    dade_tensor * w       = dade_reshape_2d(c, params["weight"], 3 * P * P, C);
    return dade_ext_linear(c, cols, w, params["bias"], false, 1.0f);
}

void Dinov3LayerScale::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    params["lambda1"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, width);
}

// The one-dimensional factor broadcasts along the tokens: each channel has its own scale, shared
// by every token.
dade_tensor * Dinov3LayerScale::forward(DADERunnerContext * ctx, dade_tensor * x) {
    return dade_mul(ctx->dade_ctx, x, params["lambda1"]);
}

Dinov3Attention::Dinov3Attention(const Dinov3Params & params) : p(params) {
    const int64_t C   = p.hidden_size;
    blocks["q_proj"]  = std::make_shared<Linear>(C, C, p.query_bias);
    blocks["k_proj"]  = std::make_shared<Linear>(C, C, p.key_bias);
    blocks["v_proj"]  = std::make_shared<Linear>(C, C, p.value_bias);
    blocks["o_proj"]  = std::make_shared<Linear>(C, C, p.proj_bias);
}

// The fused node has to be built before the backend can be asked about it. If it is refused, it
// stays behind in the context but no result depends on it, and the chain of plain operators is
// used instead. A context without a backend goes straight to the chain.
dade_tensor * rotate_halves(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rotations) {
    if (ctx->backend != nullptr) {
        dade_tensor * node = dade_rope_apply(ctx->dade_ctx, x, rotations, false);
        if (dade_backend_supports_op(ctx->backend, node)) {
            return node;
        }
    }
    return Rope::apply_rope(ctx, x, rotations, false);
}

// Queries and keys leave rotate_halves as [D, N, H], so the values, which carry no rotation, are
// permuted by hand into that same layout before attend sees the three together.
dade_tensor * Dinov3Attention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rotations,
                                       const Varozi3::AttentionBudget & budget) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  D = p.head_width(), H = p.num_heads, N = x->ne[1];
    auto heads = [&](const char * name) { return dade_reshape_4d(c, unary(name, ctx, x), D, H, N, 1); };
    dade_tensor * q = rotate_halves(ctx, heads("q_proj"), rotations);
    dade_tensor * k = rotate_halves(ctx, heads("k_proj"), rotations);
    dade_tensor * v = dade_permute(c, heads("v_proj"), 0, 2, 1, 3);  // [D, N, H]
    return unary("o_proj", ctx, attend(ctx, q, k, v, budget));
}

Dinov3Mlp::Dinov3Mlp(const Dinov3Params & p) : activation(p.activation), gated(p.use_gated_mlp) {
    if (gated) {
        blocks["gate_proj"] = std::make_shared<Linear>(p.hidden_size, p.intermediate_size, p.mlp_bias);
    }
    blocks["up_proj"]   = std::make_shared<Linear>(p.hidden_size, p.intermediate_size, p.mlp_bias);
    blocks["down_proj"] = std::make_shared<Linear>(p.intermediate_size, p.hidden_size, p.mlp_bias);
}

dade_tensor * Dinov3Mlp::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  u = unary("up_proj", ctx, x);
    dade_tensor *  a = nullptr;
    // The gate goes in as the first argument and up_proj as the second; the two are not
    // interchangeable, because the activation applies to the gate and the other branch only
    // multiplies it.
    if (gated) {
        dade_tensor * g = unary("gate_proj", ctx, x);
        switch (activation) {
            case Activation::silu: a = dade_swiglu_split(c, g, u); break;
            case Activation::gelu: a = dade_geglu_erf_split(c, g, u); break;
            case Activation::gelu_pytorch_tanh: a = dade_geglu_split(c, g, u); break;
        }
    } else {
        switch (activation) {
            case Activation::silu: a = dade_silu(c, u); break;
            // The names cross over here: "gelu" is the exact erf form, while the plain dade_gelu
            // serves gelu_pytorch_tanh, the tanh approximation.
            case Activation::gelu: a = dade_gelu_erf(c, u); break;
            case Activation::gelu_pytorch_tanh: a = dade_gelu(c, u); break;
        }
    }
    // The switches have no default, so a stays null only for a value outside the enum, and the
    // abort stops it from reaching down_proj.
    if (a == nullptr) {
        dade_abort(__FILE__, __LINE__, "unreachable activation");
    }
    return unary("down_proj", ctx, a);
}

Dinov3Layer::Dinov3Layer(const Dinov3Params & p) {
    blocks["norm1"]        = std::make_shared<LayerNorm>(p.hidden_size, p.layer_norm_eps);
    blocks["attention"]    = std::make_shared<Dinov3Attention>(p);
    blocks["layer_scale1"] = std::make_shared<Dinov3LayerScale>(p.hidden_size);
    blocks["norm2"]        = std::make_shared<LayerNorm>(p.hidden_size, p.layer_norm_eps);
    blocks["mlp"]          = std::make_shared<Dinov3Mlp>(p);
    blocks["layer_scale2"] = std::make_shared<Dinov3LayerScale>(p.hidden_size);
}

// Both halves are residual: h = x + scale1 * attention(norm1(x)), and the result is h + scale2 *
// mlp(norm2(h)). The second half reads h, not x, so the two cannot be reordered or run side by
// side.
dade_tensor * Dinov3Layer::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rotations,
                                   const Varozi3::AttentionBudget & budget) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  a = child<Dinov3Attention>("attention")->forward(ctx, unary("norm1", ctx, x), rotations, budget);
    dade_tensor *  h = dade_add(c, x, unary("layer_scale1", ctx, a));
    dade_tensor *  m = child<Dinov3Mlp>("mlp")->forward(ctx, unary("norm2", ctx, h));
    return dade_add(c, h, unary("layer_scale2", ctx, m));
}

// The parameters are checked before the stage, whose range is measured against num_layers. A
// failure aborts, so a caller that wants to recover must ask invalid() on both records first. Only
// blocks the stage holds are created, which is why embed and finish may be called only on stages
// with the front or the head.
Dinov3Model::Dinov3Model(const Dinov3Params & params, const Dinov3StageSpec & stage) :
    p(params),
    layers_name(params.layers_name),
    spec(stage) {
    std::string why = p.invalid();
    if (why.empty()) {
        why = spec.invalid(p);
    }
    if (!why.empty()) {
        LOG_ERROR("%s: %s", "IDOL DINOv3", why.c_str());
        dade_abort(__FILE__, __LINE__, "%s: invalid configuration", "IDOL DINOv3");
    }
    if (spec.holds_front) {
        blocks["embeddings"] = std::make_shared<Dinov3Embeddings>(p);
    }
    for (int64_t i = spec.begin; i < spec.end; ++i) {
        blocks[layer_name(i)] = std::make_shared<Dinov3Layer>(p);
    }
    if (spec.holds_head) {
        blocks["norm"] = std::make_shared<LayerNorm>(p.hidden_size, p.layer_norm_eps);
    }
}

// The index counts through the whole tower, not the stage: a stage over [8, 16) holds
// layers_name.8 to layers_name.15, which lets each stage find its weights in one shared set.
std::string Dinov3Model::layer_name(int64_t i) const {
    return layers_name + "." + std::to_string(i);
}

dade_tensor * Dinov3Model::embed(DADERunnerContext * ctx, dade_tensor * pixels, dade_tensor * mean,
                                 dade_tensor * std) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  x = dade_div(c, dade_sub(c, pixels, mean), std);
    return child<Dinov3Embeddings>("embeddings")->forward(ctx, x);
}

dade_tensor * Dinov3Model::apply_layers(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rot,
                                        const Varozi3::AttentionBudget & budget) {
    for (int64_t i = spec.begin; i < spec.end; ++i) {
        x = child<Dinov3Layer>(layer_name(i))->forward(ctx, x, rot, budget);
    }
    return x;
}

dade_tensor * Dinov3Model::finish(DADERunnerContext * ctx, dade_tensor * x) {
    // The second norm has no learned weights, and its epsilon is fixed here rather than taken from
    // layer_norm_eps.
    return dade_norm(ctx->dade_ctx, unary("norm", ctx, x), 1e-5f);
}

// The [1, 1, 3] shape lets both tables broadcast over width and height. In channel 0 a pixel of
// 1.0 becomes (1.0 - 0.485) / 0.229, about 2.249.
dv::Tensor<float> image_mean() {
    return dv::Tensor<float>({ 1, 1, 3 }, { 0.485f, 0.456f, 0.406f });
}

dv::Tensor<float> image_std() {
    return dv::Tensor<float>({ 1, 1, 3 }, { 0.229f, 0.224f, 0.225f });
}

// The width comes first in the shape, but the grid puts rows first: 224 wide by 160 high with P =
// 16 gives 10 rows and 14 columns. P > 0 is tested before the remainders so a zero never divides,
// and grid is left alone on a refusal.
std::string patch_grid_of(const dv::Tensor<float> & image, int64_t P, PatchGrid & grid) {
    const std::vector<int64_t> & s = image.shape();
    if (!((s.size() == 3 && s[2] == 3) || (s.size() == 4 && s[2] == 3 && s[3] == 1))) {
        return "the pixels must be [W, H, 3] or [W, H, 3, 1]";
    }
    const int64_t W = s[0], H = s[1];
    if (!(P > 0 && W > 0 && H > 0 && W % P == 0 && H % P == 0)) {
        return "the image sides must be positive multiples of the patch size " + std::to_string(P) + ", not " +
               std::to_string(W) + " by " + std::to_string(H);
    }
    grid = { H / P, W / P };
    return {};
}

// With D = 64 there are 32 pairs and 16 frequencies; a 10 by 14 grid with 4 registers has 145
// tokens, so the table holds 4 * 32 * 145 = 18560 floats.
dv::Tensor<float> rope_rotations(const Dinov3Params & p, const PatchGrid & grid) {
    const int64_t D = p.head_width(), pairs = D / 2, f = D / 4, R = p.num_register_tokens;
    const int64_t T = 1 + R + grid.rows * grid.cols;
    dv::Tensor<float> out({ 2, 2, pairs, T });
    float *           t = out.data();
    std::fill(t, t + out.numel(), 0.0f);
    auto put = [&](int64_t token, int64_t l, float cs, float sn) {
        float * m = t + (token * pairs + l) * 4;
        m[0]      = cs;
        m[1]      = -sn;
        m[2]      = sn;
        m[3]      = cs;
    };
    // The bound is inclusive because token 0 is the class token and 1 to R are the registers. They
    // have no place in the picture, so a cosine of 1 and a sine of 0 leave them unrotated.
    for (int64_t token = 0; token <= R; ++token) {
        for (int64_t l = 0; l < pairs; ++l) {
            put(token, l, 1.0f, 0.0f);  // -0 in the second place
        }
    }
    std::vector<float> omega = std::vector<float>(size_t(f));
    for (int64_t i = 0; i < f; ++i) {
        // The frequency is rope_theta to the power -4i / D: with theta 100 and D = 64, i = 0 gives
        // 1 and i = 8 gives 0.1. Exponent and power are each rounded to float on the way, and
        // moving those casts can change the last bits of the table.
        const double e = double(float(double(i) * (4.0 / double(D))));
        omega[size_t(i)] = 1.0f / float(std::pow(double(p.rope_theta), e));
    }
    // Coordinates are cell centres scaled into -1 to 1, whatever the grid size: four cells give
    // -0.75, -0.25, 0.25 and 0.75, and a single cell gives 0.
    auto coordinate = [](int64_t k, int64_t n) { return float(double(k) + 0.5) / float(n) * 2.0f - 1.0f; };
    for (int64_t r = 0; r < grid.rows; ++r) {
        const float y = coordinate(r, grid.rows);
        for (int64_t c = 0; c < grid.cols; ++c) {
            const float   x     = coordinate(c, grid.cols);
            const int64_t token = 1 + R + r * grid.cols + c;
            for (int64_t l = 0; l < pairs; ++l) {
                // Pairs below f turn by the row and the rest by the column, and l % f gives both
                // the same frequencies: with f = 16, pairs 0 and 16 both use omega[0]. The
                // constant is 2 pi, so a coordinate of 0.25 at frequency 1 turns a quarter circle.
                const float angle = ((l < f ? y : x) * 6.2831855f) * omega[size_t(l % f)];
                put(token, l, std::cos(angle), std::sin(angle));
            }
        }
    }
    return out;
}

// One query's scores over all heads take heads * T * 4 bytes. For 20 heads and 145 tokens that is
// 11600, so a limit of 1000000 allows 86 queries at a time and gives 2 chunks, rounded up. A limit
// of 0 means no chunking, and one smaller than a single row still lets one query through per
// chunk.
int64_t dinov3_chunks(uint64_t B, int64_t T, int64_t heads) {
    const uint64_t row = uint64_t(heads) * uint64_t(T) * 4;
    if (B == 0 || T < 2 || row * uint64_t(T) <= B) {
        return 1;
    }
    const int64_t q = std::max<int64_t>(1, int64_t(B / row));
    return std::min(T, (T - 1 + q) / q);
}

Dinov3Runner::Dinov3Runner(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                           std::shared_ptr<DeviceResidencyManager> residency, const Dinov3Params & p,
                           const Dinov3StageSpec & spec) :
    StageRunner(backend, std::move(residency), "DINOv3 stage"),
    model(p, spec),
    pixel_mean(image_mean()),
    pixel_std(image_std()) {
    model.init(params_ctx, stored, prefix);
}

int64_t Dinov3Runner::tokens(const PatchGrid & grid) const {
    return 1 + model.p.num_register_tokens + grid.rows * grid.cols;
}

std::string invalid_hop(const Dinov3Params & p, const PatchGrid & grid, const dv::Tensor<float> & hop) {
    if (grid.rows < 1 || grid.cols < 1) {
        return "the patch grid must have at least one row and one column";
    }
    const int64_t C = p.hidden_size, T = 1 + p.num_register_tokens + grid.rows * grid.cols;
    const std::vector<int64_t> & s = hop.shape();
    if (s.size() != 2 || s[0] != C || s[1] != T) {
        return "the hop must be [" + std::to_string(C) + ", " + std::to_string(T) + "] for a " +
               std::to_string(grid.rows) + " by " + std::to_string(grid.cols) + " patch grid";
    }
    return {};
}

std::string Dinov3Runner::invalid_hop(const PatchGrid & grid, const dv::Tensor<float> & hop) const {
    // The qualifier is needed: inside the class the plain name finds this two-argument method,
    // which hides the free function.
    return Idol::invalid_hop(model.p, grid, hop);
}

dv::Tensor<float> Dinov3Runner::compute_image(int n_threads, const dv::Tensor<float> & image) {
    std::string why;
    PatchGrid   grid;
    if (!model.spec.holds_front) {
        why = "this stage holds no front: it takes the hop of the stage before it, not pixels";
    } else {
        why = patch_grid_of(image, model.p.patch_size, grid);
    }
    if (!why.empty()) {
        log_refusal(label, why);
        return {};
    }
    // The callback holds image by reference and is called while the graph is built, so image must
    // live until forward returns.
    return forward(n_threads, grid, [&](DADERunnerContext * ctx) {
        return model.embed(ctx, make_optional_input(image), make_optional_input(pixel_mean),
                           make_optional_input(pixel_std));
    });
}

// The grid has to come along with the hop because the token count cannot reveal it: 10 by 14 and
// 14 by 10 both have 140 patches and pass the same shape check, but need different rotations.
dv::Tensor<float> Dinov3Runner::compute_hop(int n_threads, const PatchGrid & grid, const dv::Tensor<float> & hop) {
    const std::string why =
        model.spec.holds_front ? "the first stage embeds its own pixels and takes no hop" : invalid_hop(grid, hop);
    if (!why.empty()) {
        log_refusal(label, why);
        return {};
    }
    return forward(n_threads, grid, [&](DADERunnerContext *) { return make_optional_input(hop); });
}

// The allowance grows with the chunks, since each adds nodes to every layer: 4 layers at 2 chunks
// ask for (16 + 512) * 4 + 512 = 2624. Code that adds nodes per chunk or per layer must stay
// within these figures.
size_t Dinov3Runner::graph_size(const PatchGrid & grid) const {
    const int64_t k = dinov3_chunks(budget.chunk_bytes, tokens(grid), model.p.num_heads);
    return size_t((8 * k + 512) * (model.spec.end - model.spec.begin) + 512);
}

dv::Tensor<float> Dinov3Runner::forward(int n_threads, const PatchGrid & grid, const Input & input) {
    const bool layers = model.spec.begin < model.spec.end;
    // The table is kept in a member because the graph callback below takes it as an input; a stage
    // without layers never needs it.
    if (layers) {
        rotations = make_rotations(grid);
    }
    const int64_t     T   = tokens(grid), C = model.p.hidden_size;
    dv::Tensor<float> out = run(n_threads, graph_size(grid), [&](DADERunnerContext * ctx) {
        dade_tensor * x = input(ctx);
        if (layers) {
            x = model.apply_layers(ctx, x, make_optional_input(rotations), budget);
        }
        if (model.spec.holds_head) {
            x = model.finish(ctx, x);
        }
        return x;
    });
    // An empty result from the run fails this count too, so it needs no separate test.
    if (out.numel() != T * C) {
        log_refusal(label, "the graph answered " + std::to_string(out.numel()) + " floats, not " + std::to_string(T * C));
        return {};
    }
    // The floats stay as they are; only the shape is settled, to the [C, T] that invalid_hop
    // demands in the next stage.
    out.reshape_({ C, T });
    return out;
}

} // namespace Idol
