// Patch tokens of the diffusion transformers.
//
// A latent [W, H, C, N] (a video [W, H, T, C * N], channel fastest in the
// last extent) is cut into patches of ph x pw (pt x ph x pw) pixels; each
// patch becomes one token of C * P features, tokens numbered row-major with
// the column fastest. Inside a token, patch_last puts the channel outermost
// (feature c * P + p), otherwise the in-patch position outermost (feature
// p * C + c), with p = py * pw + px (3-D: (pz * ph + py) * pw + px). The
// unpatchify functions are the exact inverses.
#pragma once

#include "dade.h"

#include <cstdint>

namespace DiT {

// [W, H, C, N] -> [C * ph * pw, (H / ph) * (W / pw), N]
dade_tensor * patchify(dade_context * ctx, dade_tensor * x, int pw, int ph, bool patch_last);
// [C * ph * pw, h * w, N] -> [w * pw, h * ph, C, N]
dade_tensor * unpatchify(dade_context * ctx, dade_tensor * x, int64_t h, int64_t w, int ph, int pw, bool patch_last);
// [W, H, T, C * N] -> [C * pt * ph * pw, t * h * w, N, 1]
dade_tensor * patchify_3d(dade_context * ctx, dade_tensor * x, int pt, int ph, int pw, int64_t N, bool patch_last);
// [C * pt * ph * pw, t * h * w, N] -> [w * pw, h * ph, t * pt, C * N]
dade_tensor * unpatchify_3d(dade_context * ctx, dade_tensor * x, int64_t t, int64_t h, int64_t w, int pt, int ph,
                            int pw, bool patch_last);

} // namespace DiT
