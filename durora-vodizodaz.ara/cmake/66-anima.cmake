# Anima's transformer: its configuration (the block count detected, every
# width fixed unless a caller gives a configuration), the blocks, the LLM
# adapter, the network over the latent's and the references' patch tokens,
# and the runner with its host-built rotary tables.
set(DV_ANIMA_DIR ${DV_DIR}/src/model/diffusion/anima)
dv_add_component(NAME dv_anima
  SOURCES
    ${DV_ANIMA_DIR}/anima.cpp
    ${DV_ANIMA_DIR}/anima_runner.cpp
  DEPS dv_blocks dv_pipeline dv_support)
# The builders' factory; their library is made by a later fragment.
cmake_language(DEFER CALL target_link_libraries dv_model_builders PUBLIC dv_anima)
# The rotary tables against plain loops; detection through the bounded
# parser and the production declaration on a data-less map; a miniature
# through the configuration seam against tests/reference/anima_reference.py
# (numpy), alone and inside the engine's sampling pass; the host refusals.
# In dv_model_tests.
runtime_test_sources(dv_model_tests
  LIBS dv_anima dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_anima.cpp)
runtime_test_entry_properties(dv_model_tests:test_anima PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_anima.cpp)
endif()
