// Small helpers of the LTX and MiniMax-H3 video autoencoders: the probes
// that read the LTX autoencoder's variant from its tensor names, the
// timestep-dependent shift and scale of its decoder, and the partial rotary
// embedding of the MiniMax-H3 decoder attention.
//
// apply_partial_rope rotates the first 2r entries of every head vector as
// split halves (entry i with entry i + r) and copies the rest. Its view
// form builds the rotation from views of one contiguous copy of x; the
// generic form slices the rotated part and hands it to Rope::apply_rope.
// Both give the same values; the view form serves the backends whose names
// begin with "CPU", "Vulkan", "CUDA" or "Metal" unless ZORV_VAE_NO_ROPE_VIEWS
// is set (read once).
#pragma once

#include "core/runner.h"
#include "model_io/tensor_storage.h"

#include <string>
#include <utility>

namespace LTXVAE {

// 2 when prefix + ".encoder.down_blocks.1.conv.conv.bias" is stored, else 1.
int  detect_ltx_vae_version(const TensorStorageMap & storage_map, const std::string & prefix);
// Whether prefix + ".decoder.timestep_scale_multiplier" is stored.
bool detect_ltx_vae_timestep_conditioning(const TensorStorageMap & storage_map, const std::string & prefix);
// table + timestep viewed as [channels, 2], split along ne1 into (shift,
// scale), each [1, 1, 1, channels]; timestep holds channels · parts (= 2 ·
// channels) values.
std::pair<dade_tensor *, dade_tensor *> get_shift_scale(dade_context * ctx, dade_tensor * table,
                                                        dade_tensor * timestep, int64_t channels, int parts);

} // namespace LTXVAE

namespace MiniMaxH3VAE {

// x [D, heads, tokens, batch], pe [2, 2, r, tokens] with (0, 0, i, l) the
// cosine and (0, 1, i, l) the sine of pair i at token l; returns
// [D, tokens, heads · batch].
dade_tensor * apply_partial_rope(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe);
dade_tensor * apply_partial_rope_views(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe);
dade_tensor * apply_partial_rope_generic(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe);
// Whether the backend's name begins with "CPU", "Vulkan", "CUDA" or "Metal"
// (null: no): the backends whose view and fused forms the MiniMax-H3 code
// takes.
bool          view_backend(dade_backend_t backend);
// Whether apply_partial_rope takes the view form for this x and pe.
bool          partial_rope_uses_views(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe);

} // namespace MiniMaxH3VAE
