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
# the weights and inputs files the tests write. In dv_model_tests; its death
# test is an entry of its own.
runtime_test_sources(dv_model_tests
  LIBS dv_qwen_image dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_qwen_image.cpp)
runtime_test_entry_properties(dv_model_tests:test_qwen_image QwenImageRunnerDeathTest.BrokenPreconditions
  PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_qwen_image.cpp)
endif()
