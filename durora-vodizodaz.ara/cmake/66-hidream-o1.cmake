# HiDream-O1: the fixed configuration, the sequence's rotary positions, the
# reference images' 32-aligned sizes, the timestep, patch and final blocks
# over the language model, the runner's step graph, and the conditioner
# with its vision runner.
set(DV_HIDREAM_O1_DIR ${DV_DIR}/src/model/diffusion/hidream_o1)
dv_add_component(NAME dv_hidream_o1
  SOURCES ${DV_HIDREAM_O1_DIR}/hidream_o1.cpp ${DV_HIDREAM_O1_DIR}/hidream_o1_conditioner.cpp
  DEPS dv_llm_te dv_conditioner dv_tokenizers dv_blocks dv_pipeline dv_support)
# The position ids and the sizes as tables; the runner through its
# language-model seam (a two-layer decoder of 128-wide heads) against
# tests/reference/hidream_o1_reference.py (numpy) on the fixture writer's
# "hidream-o1-mini" weights; the inputs it refuses.
runtime_test_sources(dv_model_tests
  LIBS dv_hidream_o1 dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_hidream_o1.cpp)
runtime_test_entry_properties(dv_model_tests:test_hidream_o1 PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_hidream_o1.cpp)
endif()
