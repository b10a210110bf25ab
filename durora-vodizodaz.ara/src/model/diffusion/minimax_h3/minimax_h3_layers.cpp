// MiniMax-H3 attention and feed-forward. A third of the fused projection
// is read in place as a strided view where the token extent allows, so q,
// k and v are not copied before their norms.
#include "model/diffusion/minimax_h3/minimax_h3_layers.h"

#include "core/dade_extend.h"
#include "model/vae/ltx_vae.h"

#include <cstdlib>
#include <limits>
#include <mutex>

namespace MiniMaxH3 {
namespace {

std::shared_ptr<Linear> linear(DADEBlock & b, const char * name) {
    return std::static_pointer_cast<Linear>(b.blocks[name]);
}

std::shared_ptr<RMSNorm> norm(DADEBlock & b, const char * name) {
    return std::static_pointer_cast<RMSNorm>(b.blocks[name]);
}

// The token view [from, from + n) of x with x's strides, made contiguous.
dade_tensor * token_piece(dade_context * c, dade_tensor * x, int64_t from, int64_t n) {
    dade_tensor * v = dade_view_4d(c, x, x->ne[0], n, x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                   size_t(from) * x->nb[1]);
    return dade_cont(c, v);
}

// Calls fn on each piece of x's tokens and joins the results along the
// token extent; fn(x) when c is 0 or covers every token.
template <typename Fn> dade_tensor * in_pieces(dade_context * c, dade_tensor * x, int64_t per, Fn fn) {
    const int64_t n = x->ne[1];
    // Null tells the caller that no split is needed, and MLP::forward then runs forward_whole on
    // the uncut x.
    if (per <= 0 || per >= n) {
        return nullptr;
    }
    dade_tensor * out = nullptr;
    // The last piece takes what is left: 10 tokens at 4 per piece give 4, 4 and 2.
    for (int64_t from = 0; from < n; from += per) {
        dade_tensor * y = fn(token_piece(c, x, from, std::min(per, n - from)));
        out             = out == nullptr ? y : dade_concat(c, out, y, 1);
    }
    return out;
}

} // namespace

// The largest piece that fits fixes the count, and the tokens are then spread evenly over that
// count. For 9 tokens of 100 bytes and a limit of 400, 4 fit, so 3 pieces are needed and the
// result is 3, giving 3, 3, 3 instead of 4, 4, 1. The even size never exceeds the one that fits.
int64_t tokens_per_piece_for(int64_t n, uint64_t row_bytes, uint64_t max_bytes) {
    // Cutting along tokens cannot help when a single row is over the limit. The zero check also
    // protects the divisions below.
    if (n <= 0 || row_bytes == 0 || row_bytes > max_bytes) {
        return 0;
    }
    if (uint64_t(n) <= max_bytes / row_bytes) {
        return 0;
    }
    const int64_t per    = int64_t(max_bytes / row_bytes);
    const int64_t pieces = (n + per - 1) / per;
    return (n + pieces - 1) / pieces;
}

int64_t tokens_per_piece(DADERunnerContext * ctx, dade_tensor * x, int64_t width) {
    if (ctx->backend == nullptr) {
        return 0;
    }
    const size_t max = dade_backend_get_max_size(ctx->backend);
    // Zero and the largest size_t are both taken as no limit.
    if (max == 0 || max == std::numeric_limits<size_t>::max()) {
        return 0;
    }
    // The probe only lends its shape to a SiLU node that the backend is asked about. If it accepts
    // the node, the activation stays whole even when it is larger than the reported limit.
    dade_tensor * probe = dade_new_tensor_4d(ctx->dade_ctx, DADE_TYPE_F32, width, x->ne[1], x->ne[2], x->ne[3]);
    if (dade_backend_supports_op(ctx->backend, dade_silu(ctx->dade_ctx, probe))) {
        return 0;
    }
    uint64_t row = 0;
    if (__builtin_mul_overflow(uint64_t(width) * uint64_t(x->ne[2]) * uint64_t(x->ne[3]), uint64_t(4), &row)) {
        return 0;
    }
    return tokens_per_piece_for(x->ne[1], row, max);
}

dade_tensor * apply_partial_rope(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rope) {
    // Each of the P pairs uses two dimensions of a head. With 16 frequencies on 3 axes P is 48, so
    // 96 of 128 dimensions turn and 32 pass through.
    DADE_ASSERT(2 * rope->ne[2] <= x->ne[0] && "rot_dim <= x->ne[0]");
    return MiniMaxH3VAE::apply_partial_rope(ctx, x, rope);
}

Attention::Attention(int64_t dim, int64_t h, int64_t d, float eps) : heads(h), head_dim(d) {
    blocks["qkv_proj"] = std::make_shared<Linear>(dim, 3 * h * d, false);
    blocks["q_norm"]   = std::make_shared<RMSNorm>(d, eps);
    blocks["k_norm"]   = std::make_shared<RMSNorm>(d, eps);
    blocks["out_proj"] = std::make_shared<Linear>(h * d, dim, false);
}

std::array<dade_tensor *, 3> Attention::project_qkv_whole(DADERunnerContext * ctx, dade_tensor * x, bool contiguous) {
    const std::vector<dade_tensor *> p =
        dade_ext_chunk(ctx->dade_ctx, linear(*this, "qkv_proj")->forward(ctx, x), 3, 0, contiguous);
    return { p[0], p[1], p[2] };
}

std::array<dade_tensor *, 3> Attention::project_qkv(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c   = ctx->dade_ctx;
    // The split is judged by the fused width, 3 * 56 * 128 = 21504 values per token by default,
    // because that projection is the widest tensor here.
    const int64_t  per = forced_piece > 0 ? forced_piece : tokens_per_piece(ctx, x, 3 * heads * head_dim);
    if (per <= 0 || per >= x->ne[1]) {
        return project_qkv_whole(ctx, x, false);
    }
    std::array<dade_tensor *, 3> out{};
    for (int64_t from = 0; from < x->ne[1]; from += per) {
        // Each piece is projected and cut into packed thirds before joining, so q, k and v grow
        // separately and the fused output for all tokens is never one tensor.
        const std::array<dade_tensor *, 3> p =
            project_qkv_whole(ctx, token_piece(c, x, from, std::min(per, x->ne[1] - from)), true);
        for (size_t i = 0; i < 3; ++i) {
            out[i] = out[i] == nullptr ? p[i] : dade_concat(c, out[i], p[i], 1);
        }
    }
    return out;
}

dade_tensor * Attention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rope) {
    dade_context *               c   = ctx->dade_ctx;
    const int64_t                N   = x->ne[1];
    const int64_t                M   = x->ne[2] * x->ne[3];
    std::array<dade_tensor *, 3> qkv = project_qkv(ctx, x);
    for (dade_tensor *& t : qkv) {
        // The strided view below can describe only a single sequence, so a third with gaps and a
        // larger third or fourth extent is copied first.
        if (!dade_is_contiguous(t) && !(t->ne[2] == 1 && t->ne[3] == 1)) {
            t = dade_cont(c, t);
        }
        if (dade_is_contiguous(t)) {
            t = dade_reshape_4d(c, t, head_dim, heads, N, M);
        } else {
            const size_t e = dade_element_size(t);
            // Heads lie side by side within a token, so they step by head_dim elements, while
            // tokens keep the stride of the fused row. That stride skips the other two thirds
            // without a copy.
            t = dade_view_4d(c, t, head_dim, heads, N, 1, size_t(head_dim) * e, t->nb[1], size_t(N) * t->nb[1], 0);
        }
    }
    dade_tensor * q = norm(*this, "q_norm")->forward(ctx, qkv[0]);
    dade_tensor * k = norm(*this, "k_norm")->forward(ctx, qkv[1]);
    if (rope != nullptr) {
        q = apply_partial_rope(ctx, q, rope);
        k = apply_partial_rope(ctx, k, rope);
    } else {
        // Without a rope the permutation is done here, so that q and k reach the attention call in
        // the same [head_dim, N, heads * M] shape the rotary path returns. The third tensor, v, is
        // neither normed nor permuted.
        q = dade_reshape_3d(c, dade_cont(c, dade_permute(c, q, 0, 2, 1, 3)), head_dim, N, heads * M);
        k = dade_reshape_3d(c, dade_cont(c, dade_permute(c, k, 0, 2, 1, 3)), head_dim, N, heads * M);
    }
    dade_tensor * a =
        dade_ext_attention_ext(ctx, q, k, qkv[2], heads, nullptr, true, ctx->flash_attn_enabled, 1.0f / 128.0f, nullptr);
    return linear(*this, "out_proj")->forward(ctx, a);
}

// fc1 yields two halves of ffn each, the gate and the value, so its output is the widest
// activation and sets piece_width; fc2 takes only ffn.
MLP::MLP(int64_t dim, int64_t ffn) : piece_width(2 * ffn) {
    blocks["fc1"] = std::make_shared<Linear>(dim, 2 * ffn, false, false, true, 1.0f / 128.0f);
    blocks["fc2"] = std::make_shared<Linear>(ffn, dim, false, false, true, 1.0f / 128.0f);
}

bool MLP::no_glu() {
    static std::once_flag once;
    static bool           off = false;
    // Being set is what counts, even to an empty value, and a change after the first call has no
    // effect.
    std::call_once(once, [] { off = std::getenv("ZORV_H3_NO_GLU") != nullptr; });
    return off;
}

dade_tensor * MLP::forward(DADERunnerContext * ctx, dade_tensor * x) {
    const int64_t per = forced_piece > 0 ? forced_piece : tokens_per_piece(ctx, x, piece_width);
    // Each token is computed independently of the others, so cutting does not change the result. A
    // piece passes through fc2 before joining, so only tensors of model width are concatenated.
    dade_tensor * out = in_pieces(ctx->dade_ctx, x, per, [&](dade_tensor * p) { return forward_whole(ctx, p); });
    return out != nullptr ? out : forward_whole(ctx, x);
}

dade_tensor * MLP::forward_whole(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  h = linear(*this, "fc1")->forward(ctx, x);
    if (!no_glu() && MiniMaxH3VAE::view_backend(ctx->backend) && h->ne[0] % 2 == 0 && dade_is_contiguous_1(h)) {
        dade_tensor * g = dade_swiglu(c, h);
        // The fused node has to exist before the backend can be asked about it. If it is refused,
        // g stays unused and the same h feeds the two-step form.
        if (dade_backend_supports_op(ctx->backend, g)) {
            return linear(*this, "fc2")->forward(ctx, g);
        }
    }
    const std::vector<dade_tensor *> halves = dade_ext_chunk(c, h, 2, 0, true);
    // The first half goes through the SiLU and gates the second; swapping them would change the
    // function.
    return linear(*this, "fc2")->forward(ctx, dade_mul(c, dade_silu(c, halves[0]), halves[1]));
}

} // namespace MiniMaxH3
