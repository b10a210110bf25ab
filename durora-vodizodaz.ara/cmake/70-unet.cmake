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

# Full-depth SD 2.x and SDXL and the whole SVD UNet at reduced width against
# numpy: in dv_model_tests, labelled slow (about 10 s on two cores).
runtime_test_sources(dv_model_tests LIBS dv_unet dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_unet_full.cpp)
runtime_test_entry_properties(dv_model_tests:test_unet_full
  PROPERTIES LABELS slow COST ${RUNTIME_SLOW_TEST_COST} TIMEOUT 300)

# One component of a model (the UNet, the KL autoencoder's decoder) run on
# given inputs as the worker loads the model source: the peer comparison
# with the publisher's library (tests/diffusers_peer_unet.py, outside CI)
# drives it; its --help and option refusals are rows of
# scripts/tests/test_cli_contract.py.
if(RUNTIME_BUILD_TESTS)
  add_executable(diffusers_component ${DV_DIR}/tests/diffusers_component_main.cpp)
  runtime_test_code(diffusers_component)
  target_link_libraries(diffusers_component PRIVATE dv_unet dv_kl_vae dv_model_loader dv_test_support runtime_closest)
endif()
