# The Qwen Image transformer of the "Qwen Image" and "Qwen Image Layered"
# versions: its block tree and its runner, over the attention and timestep
# embedding it shares with Qwen Image 2.1.
set(DV_QWEN_IMAGE_DIR ${DV_DIR}/src/model/diffusion/qwen_image)
dv_add_component(NAME dv_qwen_image
  SOURCES
    ${DV_QWEN_IMAGE_DIR}/qwen_image.cpp
    ${DV_QWEN_IMAGE_DIR}/qwen_image_runner.cpp
  DEPS dv_qwen_image_21 dv_blocks dv_pipeline dv_support)

# Detection and the declared tensors on name-and-shape catalogues; the
# model against tests/reference/qwen_image_reference.py (numpy), which reads
# the weights and inputs files the tests write.
if(RUNTIME_BUILD_TESTS)
  add_executable(dv_qwen_image_tests ${DV_DIR}/tests/test_qwen_image.cpp)
  runtime_test_code(dv_qwen_image_tests)
  target_include_directories(dv_qwen_image_tests PRIVATE ${DV_DIR}/tests ${PROJECT_SOURCE_DIR}/dade/tests)
  target_compile_definitions(dv_qwen_image_tests PRIVATE RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    DV_REFERENCE_DIR="${DV_DIR}/tests/reference")
  target_link_libraries(dv_qwen_image_tests PRIVATE dv_qwen_image dv_fixtures dv_model_loader
    dv_test_support GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME dv_qwen_image COMMAND dv_qwen_image_tests)
  set_tests_properties(dv_qwen_image PROPERTIES TIMEOUT 120)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_qwen_image.cpp)
endif()
