# Daroz's transformer: its configuration detection, its parameter tree and
# its conditioning, norm and feed-forward layers, its blocks, the model's
# forward and its runner (the timestep embedder is Qwen Image 2.1's).
set(DV_DAROZ_DIR ${DV_DIR}/src/model/diffusion/daroz)
dv_add_component(NAME dv_daroz
  SOURCES
    ${DV_DAROZ_DIR}/daroz.cpp
    ${DV_DAROZ_DIR}/daroz_runner.cpp
  DEPS dv_qwen_image_21 dv_blocks dv_pipeline dv_support)
# Detection on name-and-shape catalogues in both orders, the sizes and block
# gaps a load refuses, the tree's names and shapes, the layers against plain
# loops, the model against tests/reference/daroz_reference.py (numpy). In
# dv_model_tests.
runtime_test_sources(dv_model_tests
  LIBS dv_daroz dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_daroz.cpp)
runtime_test_entry_properties(dv_model_tests:test_daroz PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_daroz.cpp)
endif()
# Daroz over frames: the classic road's 64 x 64 picture against the numpy
# pipeline (daroz_pipeline_reference.py: a two-layer Qwen3-VL, the
# transformer, the KL decoder) beside the worker's.
runtime_frame_test(NAME halden_daroz_picture WORKER halden WRITER fixture_writer
  SCRIPT ${CMAKE_SOURCE_DIR}/packages/zizor-runtime/src/cpp/tests/halden_family_picture.py
  ARGS ${CMAKE_SOURCE_DIR}/durora-vodizodaz.ara/src/tokenizers/third_party daroz
  PYTHONPATH ${CMAKE_SOURCE_DIR}/durora-vodizodaz.ara/tests/reference TIMEOUT 120)
# (a few seconds: the set is small enough to run without the slow label)
