# Qwen Image 2.1's transformer: configuration detection and the stage
# overlay, the token layout with its segment masks and prefix keys, the
# timestep embedding and attention it shares with the Qwen image models,
# the block-causal model and its runner with the prefix cache.
set(DV_QWEN21_DIR ${DV_DIR}/src/model/diffusion/qwen_image_21)
dv_add_component(NAME dv_qwen_image_21
  SOURCES
    ${DV_QWEN21_DIR}/qwen_image_21_config.cpp
    ${DV_QWEN21_DIR}/qwen_image_21_layout.cpp
    ${DV_QWEN21_DIR}/qwen_image_21.cpp
    ${DV_QWEN21_DIR}/qwen_image_21_runner.cpp
  DEPS dv_flux dv_blocks dv_pipeline dv_support)
