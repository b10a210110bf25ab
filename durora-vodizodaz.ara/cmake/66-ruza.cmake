# Ruza's transformer: its configuration detection, its parameter tree, the
# blocks' and the model's forward and its runner
# (the timestep embedder is Qwen Image 2.1's).
set(DV_RUZA_DIR ${DV_DIR}/src/model/diffusion/ruza)
dv_add_component(NAME dv_ruza
  SOURCES
    ${DV_RUZA_DIR}/ruza.cpp
    ${DV_RUZA_DIR}/ruza_runner.cpp
  DEPS dv_qwen_image_21 dv_blocks dv_pipeline dv_support)
# Detection on name-and-shape catalogues in both orders, the sizes and block
# gaps a load refuses, the tree's names and shapes; the position ids; the
# model against tests/reference/ruza_reference.py (numpy), which reads the
# weights and inputs files the tests write; the runner's refusals. In
# dv_model_tests.
runtime_test_sources(dv_model_tests
  LIBS dv_ruza dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_ruza.cpp)
runtime_test_entry_properties(dv_model_tests:test_ruza PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_ruza.cpp)
endif()
