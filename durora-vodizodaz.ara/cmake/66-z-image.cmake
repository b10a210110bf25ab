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
# tests write. A program of its own, as the Qwen Image 2.1 tests are.
if(RUNTIME_BUILD_TESTS)
  add_executable(dv_z_image_tests ${DV_DIR}/tests/test_z_image.cpp)
  runtime_test_code(dv_z_image_tests)
  target_include_directories(dv_z_image_tests PRIVATE ${DV_DIR}/tests)
  target_compile_definitions(dv_z_image_tests PRIVATE RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    DV_REFERENCE_DIR="${DV_DIR}/tests/reference")
  target_link_libraries(dv_z_image_tests PRIVATE dv_z_image dv_fixtures dv_model_loader dv_test_support
    runtime_test_fake_gpu_halden
    GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME dv_z_image COMMAND dv_z_image_tests)
  set_tests_properties(dv_z_image PROPERTIES TIMEOUT 120)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_z_image.cpp)
endif()
