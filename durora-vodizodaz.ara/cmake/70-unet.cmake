# The UNet of the first Stable Diffusion generations: configuration
# detection from the weights, the spatial transformer and its
# cross-attention, the video blocks of SVD, the animation motion modules,
# the block tree and the runner.
dv_add_component(NAME dv_unet
  SOURCES
    ${DV_DIR}/src/model/diffusion/unet/unet_config.cpp
    ${DV_DIR}/src/model/diffusion/unet/unet_transformer.cpp
    ${DV_DIR}/src/model/diffusion/unet/animatediff.cpp
    ${DV_DIR}/src/model/diffusion/unet/unet_video.cpp
    ${DV_DIR}/src/model/diffusion/unet/unet.cpp
  DEPS dv_ae_blocks dv_blocks dv_pipeline)

runtime_test_sources(dv_tests LIBS dv_unet dv_test_support SOURCES
  ${DV_DIR}/tests/test_unet_config.cpp
  ${DV_DIR}/tests/test_unet_structure.cpp)
# The blocks and reduced UNets (the fixture writer's) against
# tests/reference/unet_reference.py (numpy).
runtime_test_sources(dv_tests LIBS dv_unet dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_unet_blocks.cpp
  ${DV_DIR}/tests/test_unet_forward.cpp)
