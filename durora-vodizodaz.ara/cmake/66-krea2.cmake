# Krea 2's transformer: its configuration detection, layers (unit-offset
# RMS norm, gated grouped-query attention, SwiGLU, text-fusion block), its
# block tree and its runner.
set(DV_KREA2_DIR ${DV_DIR}/src/model/diffusion/krea2)
dv_add_component(NAME dv_krea2
  SOURCES
    ${DV_KREA2_DIR}/krea2.cpp
    ${DV_KREA2_DIR}/krea2_runner.cpp
  DEPS dv_blocks dv_pipeline dv_support)
# Detection on name-and-shape catalogues and the sizes a runner refuses;
# the layers' widths; the model against tests/reference/krea2_reference.py
# (numpy), which reads the weights and inputs files the tests write, with
# and without reference latents; the runner's refusals. In dv_model_tests.
runtime_test_sources(dv_model_tests
  LIBS dv_krea2 dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_krea2.cpp)
runtime_test_entry_properties(dv_model_tests:test_krea2 PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_krea2.cpp)
endif()
# Krea 2 over frames: the classic road's 64 x 64 picture against the numpy
# pipeline (krea2_pipeline_reference.py) and scripts/halden-demo --family
# krea2. About 5 s on two cores: a numpy pipeline (a 36-layer Qwen3-VL, the
# transformer, the WAN decoder) beside the worker's.
runtime_frame_test(NAME halden_krea2_picture WORKER halden WRITER fixture_writer
  SCRIPT ${CMAKE_SOURCE_DIR}/packages/zizor-runtime/src/cpp/tests/halden_krea2_picture.py
  ARGS ${CMAKE_SOURCE_DIR}/durora-vodizodaz.ara/src/tokenizers/third_party ${CMAKE_SOURCE_DIR}/scripts/halden-demo ${CMAKE_BINARY_DIR}
  PYTHONPATH ${CMAKE_SOURCE_DIR}/durora-vodizodaz.ara/tests/reference LABELS slow TIMEOUT 300
  COST ${RUNTIME_SLOW_TEST_COST})
