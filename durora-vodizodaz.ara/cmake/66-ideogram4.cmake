# Ideogram 4's transformer: its configuration (the block count detected,
# every width fixed unless a caller gives a configuration), the position ids
# and the interleaved multimodal rotary table, the blocks, the transformer
# and the runner with its optional unconditional model.
set(DV_IDEOGRAM4_DIR ${DV_DIR}/src/model/diffusion/ideogram4)
dv_add_component(NAME dv_ideogram4
  SOURCES
    ${DV_IDEOGRAM4_DIR}/ideogram4.cpp
    ${DV_IDEOGRAM4_DIR}/ideogram4_runner.cpp
  DEPS dv_blocks dv_pipeline dv_support)
# Positions, the rotary table, the packing and the uncond choice as tables;
# detection and the fixed configuration's declaration on catalogues; a
# miniature through the configuration seam against
# tests/reference/ideogram4_reference.py (numpy); the runner's refusals. In
# dv_model_tests.
runtime_test_sources(dv_model_tests
  LIBS dv_ideogram4 dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_ideogram4.cpp)
runtime_test_entry_properties(dv_model_tests:test_ideogram4 PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_ideogram4.cpp)
endif()
