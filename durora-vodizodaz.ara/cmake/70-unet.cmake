# The UNet of the first Stable Diffusion generations: configuration
# detection from the weights, the spatial transformer and its
# cross-attention, the animation motion modules.
dv_add_component(NAME dv_unet
  SOURCES
    ${DV_DIR}/src/model/diffusion/unet/unet_config.cpp
  DEPS dv_blocks dv_pipeline)

runtime_test_sources(dv_tests LIBS dv_unet dv_test_support SOURCES
  ${DV_DIR}/tests/test_unet_config.cpp)
