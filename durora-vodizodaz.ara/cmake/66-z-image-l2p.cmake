# Z-Image L2P: the Z-Image trunk over pixel patches with its convolutional
# local decoder, the configuration detection and the runner.
set(DV_ZIMAGE_L2P_DIR ${DV_DIR}/src/model/diffusion/z_image_l2p)
dv_add_component(NAME dv_z_image_l2p
  SOURCES
    ${DV_ZIMAGE_L2P_DIR}/z_image_l2p.cpp
    ${DV_ZIMAGE_L2P_DIR}/z_image_l2p_runner.cpp
  DEPS dv_z_image dv_blocks dv_pipeline dv_support)
# Detection and refusals on catalogues; the model against
# tests/reference/l2p_reference.py (numpy), which reads the files the test
# writes; the runner's refusals; the tiny set generating through the
# library against the numpy pipeline.
runtime_test_sources(dv_model_tests
  LIBS dv_z_image_l2p dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_z_image_l2p.cpp)
runtime_test_entry_properties(dv_model_tests:test_z_image_l2p PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_z_image_l2p.cpp)
endif()
