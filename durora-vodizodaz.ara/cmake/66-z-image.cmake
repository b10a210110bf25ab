# Z-Image's transformer: its blocks (joint attention, SwiGLU feed-forward,
# joint block, final layer), the position table of its padded sequence and
# the timestep embedder, the configuration detection, the model and its
# runner.
set(DV_ZIMAGE_DIR ${DV_DIR}/src/model/diffusion/z_image)
dv_add_component(NAME dv_z_image
  SOURCES
    ${DV_DIR}/src/model/common/rope_z_image.cpp
    ${DV_DIR}/src/model/diffusion/dit/timestep_embedder.cpp
    ${DV_ZIMAGE_DIR}/z_image_blocks.cpp
    ${DV_ZIMAGE_DIR}/z_image.cpp
    ${DV_ZIMAGE_DIR}/z_image_runner.cpp
  DEPS dv_blocks dv_pipeline dv_support)
# The blocks on name-and-shape catalogues and seeded weights; the position
# table as one table; detection on catalogues; the model against
# tests/reference/z_image_reference.py (numpy), which reads the files the
# tests write. In dv_model_tests, as the Qwen Image 2.1 tests are.
runtime_test_sources(dv_model_tests
  LIBS dv_z_image dv_fixtures dv_model_loader dv_test_support runtime_test_fake_gpu_halden
  SOURCES ${DV_DIR}/tests/test_z_image.cpp)
runtime_test_entry_properties(dv_model_tests:test_z_image PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_z_image.cpp)
endif()
# A transformer saved in the diffusers layout against its runtime-named twin,
# generating through the library on the tiny set (the fixture dv_z_image of
# 81-generation.cmake).
runtime_test_sources(dv_tests LIBS dv_model_builders dv_engine dv_pipeline dv_fixtures dv_test_support
  SOURCES ${DV_DIR}/tests/test_z_image_diffusers.cpp)
runtime_gtest_filter_test(NAME dv_z_image_diffusers PROGRAM dv_tests FILTER ZImageDiffusersGeneration.*
  FIXTURES_REQUIRED dv_z_image ENVIRONMENT DV_Z_IMAGE_DIR=${CMAKE_CURRENT_BINARY_DIR}/fixture-z-image TIMEOUT 300
  FAIL_ON_SKIP)
