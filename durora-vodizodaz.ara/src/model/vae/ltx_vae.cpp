// The LTX variant probes, the decoder's shift and scale, and the MiniMax-H3
// partial rotary embedding in its two graph forms.
#include "model/vae/ltx_vae.h"

#include "core/dade_extend.h"
#include "core/dade_extend_backend.h"
#include "model/common/rope.h"

#include <cstdlib>

namespace LTXVAE {

namespace {

// Tells model variants apart by the presence of tensor names and builds the graph nodes for the
// modulation and the rotary embedding. The name probes look only at keys and read no tensor data.
// apply_partial_rope asks partial_rope_uses_views, which weighs the environment switch, the
// rotated share of the head and the backend's name, and then runs one of two forms. Both return
// heads and batch merged into one dimension, so a caller need not know which one ran.
bool stored(const TensorStorageMap & storage_map, const std::string & name) {
    return storage_map.find(name) != storage_map.end();
}

} // namespace

int detect_ltx_vae_version(const TensorStorageMap & storage_map, const std::string & prefix) {
    return stored(storage_map, prefix + ".encoder.down_blocks.1.conv.conv.bias") ? 2 : 1;
}

bool detect_ltx_vae_timestep_conditioning(const TensorStorageMap & storage_map, const std::string & prefix) {
    return stored(storage_map, prefix + ".decoder.timestep_scale_multiplier");
}

std::pair<dade_tensor *, dade_tensor *> get_shift_scale(dade_context * ctx, dade_tensor * table,
                                                        dade_tensor * timestep, int64_t channels, int parts) {
    DADE_ASSERT(timestep != nullptr);
    // The reshape below is fixed at two rows, so parts has to be 2 for both checks to hold.
    DADE_ASSERT(dade_nelements(timestep) == channels * parts);
    dade_tensor * s = dade_add(ctx, table, dade_reshape_2d(ctx, timestep, channels, 2));
    std::vector<dade_tensor *> halves = dade_ext_chunk(ctx, s, 2, 1, true);
    // With the channels on ne[3], the shift and scale broadcast over the other three dimensions of
    // a feature map.
    return { dade_reshape_4d(ctx, halves[0], 1, 1, 1, channels), dade_reshape_4d(ctx, halves[1], 1, 1, 1, channels) };
}

} // namespace LTXVAE

namespace MiniMaxH3VAE {

namespace {

bool views_switched_off() {
    // The static is set on the first call, so a later change of the variable has no effect. Only
    // its presence counts; an empty value switches the views off too.
    static const bool off = std::getenv("ZORV_VAE_NO_ROPE_VIEWS") != nullptr;
    return off;
}

} // namespace

bool view_backend(dade_backend_t backend) {
    if (backend == nullptr) {
        return false;
    }
    const std::string name = dade_backend_name(backend);
    for (const char * p : { "CPU", "Vulkan", "CUDA", "Metal" }) {
        // rfind from position 0 can match only at the start, so a numbered name such as CUDA0
        // passes. The comparison is case-sensitive.
        if (name.rfind(p, 0) == 0) {
            return true;
        }
    }
    return false;
}

bool partial_rope_uses_views(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe) {
    // The view form is taken only when some entries stay unrotated; a fully rotated head, 2r == D,
    // goes to the generic form.
    return !views_switched_off() && 2 * pe->ne[2] < x->ne[0] && view_backend(ctx->backend);
}

dade_tensor * apply_partial_rope_views(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  D = x->ne[0], heads = x->ne[1], L = x->ne[2], hb = heads * x->ne[3], r = pe->ne[2];
    // Moving the heads behind the tokens and copying makes heads and batch adjacent in memory,
    // which lets part address them as one dimension of hb slices with stride nb[2].
    x = dade_cont(c, dade_permute(c, x, 0, 2, 1, 3));  // [D, tokens, heads, batch]
    auto part = [&](int64_t from, int64_t n) {
        return dade_view_3d(c, x, n, L, hb, x->nb[1], x->nb[2], size_t(from) * x->nb[0]);
    };
    dade_tensor * first  = part(0, r);
    dade_tensor * second = part(r, r);
    dade_tensor * p      = dade_cont(c, dade_permute(c, pe, 2, 3, 0, 1));  // [r, tokens, 2, 2]
    dade_tensor * cosv   = dade_view_2d(c, p, r, L, p->nb[1], 0);
    // After the permute, pe's second index is the outermost dimension, so one step of nb[3] leads
    // from the cosines to the sines. Both views are [r, tokens] and broadcast over heads and
    // batch.
    dade_tensor * sinv   = dade_view_2d(c, p, r, L, p->nb[1], p->nb[3]);
    // Plane rotation of the pair (a, b) to (a cos - b sin, a sin + b cos); a quarter turn maps it
    // to (-b, a). With r = 2, entry 0 pairs with 2 and entry 1 with 3.
    dade_tensor * lo     = dade_sub(c, dade_mul(c, first, cosv), dade_mul(c, second, sinv));
    dade_tensor * hi     = dade_add(c, dade_mul(c, first, sinv), dade_mul(c, second, cosv));
    dade_tensor * out    = dade_concat(c, lo, hi, 0);
    // A direct call may come with 2r == D, where the tail would be an empty view.
    if (2 * r < D) {
        out = dade_concat(c, out, part(2 * r, D - 2 * r), 0);
    }
    return out;
}

dade_tensor * apply_partial_rope_generic(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  D = x->ne[0], heads = x->ne[1], L = x->ne[2], B = x->ne[3], r = pe->ne[2];
    dade_tensor *  rot = Rope::apply_rope(ctx, dade_ext_slice(c, x, 0, 0, 2 * r, true), pe, false);
    if (2 * r == D) {
        return rot;
    }
    dade_tensor * rest = dade_ext_slice(c, x, 0, 2 * r, D, true);
    // The unrotated tail must have the layout that Rope::apply_rope returns, [.., tokens, heads ·
    // batch], before the two can be joined along ne0.
    rest               = dade_reshape_3d(c, dade_cont(c, dade_permute(c, rest, 0, 2, 1, 3)), D - 2 * r, L, heads * B);
    return dade_concat(c, rot, rest, 0);
}

dade_tensor * apply_partial_rope(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe) {
    return partial_rope_uses_views(ctx, x, pe) ? apply_partial_rope_views(ctx, x, pe)
                                               : apply_partial_rope_generic(ctx, x, pe);
}

} // namespace MiniMaxH3VAE
