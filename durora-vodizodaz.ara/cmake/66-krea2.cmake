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
