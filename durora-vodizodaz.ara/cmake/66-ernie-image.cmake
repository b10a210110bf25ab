# Ernie-Image's transformer: its configuration detection, its blocks (the
# shared modulation, split-half rotary attention, GELU-gated feed-forward,
# the continuous output norm) and its runner; the timestep embedding is
# Qwen Image 2.1's.
set(DV_ERNIE_IMAGE_DIR ${DV_DIR}/src/model/diffusion/ernie_image)
dv_add_component(NAME dv_ernie_image
  SOURCES
    ${DV_ERNIE_IMAGE_DIR}/ernie_image.cpp
    ${DV_ERNIE_IMAGE_DIR}/ernie_image_runner.cpp
  DEPS dv_qwen_image_21 dv_blocks dv_pipeline dv_support)
# Detection on name-and-shape catalogues in both orders and the sizes a
# runner refuses; the position ids and rotary table; the model against
# tests/reference/ernie_image_reference.py (numpy), which reads the weights
# and inputs files the tests write; the runner's refusals. In
# dv_model_tests.
runtime_test_sources(dv_model_tests
  LIBS dv_ernie_image dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_ernie_image.cpp)
runtime_test_entry_properties(dv_model_tests:test_ernie_image PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_ernie_image.cpp)
endif()
# Ernie-Image over frames: the classic road's 64 x 64 picture against the
# numpy pipeline (ernie_image_pipeline_reference.py: a 26-layer Ministral
# 3, the transformer, the KL decoder) beside the worker's.
runtime_frame_test(NAME halden_ernie_image_picture WORKER halden WRITER fixture_writer
  SCRIPT ${CMAKE_SOURCE_DIR}/packages/zizor-runtime/src/cpp/tests/halden_family_picture.py
  ARGS ${CMAKE_SOURCE_DIR}/durora-vodizodaz.ara/src/tokenizers/third_party ernie-image
  PYTHONPATH ${CMAKE_SOURCE_DIR}/durora-vodizodaz.ara/tests/reference LABELS slow TIMEOUT 300
  COST ${RUNTIME_SLOW_TEST_COST})
