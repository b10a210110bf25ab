# MiniMax-H3's audio-video transformer: its configuration, the packed
# sequence layout (positions, segments, modulation spans, timesteps, the
# curve lookup and the rotary table), the attention and gated feed-forward
# with token pieces, the AdaLN blocks and token refiner, and the model with
# its graph steps.
set(DV_H3_DIR ${DV_DIR}/src/model/diffusion/minimax_h3)
dv_add_component(NAME dv_minimax_h3
  SOURCES
    ${DV_H3_DIR}/minimax_h3_layout.cpp
    ${DV_H3_DIR}/minimax_h3_layers.cpp
    ${DV_H3_DIR}/minimax_h3_blocks.cpp
    ${DV_H3_DIR}/minimax_h3.cpp
  DEPS dv_ltx_vae_helpers dv_blocks dv_support)
