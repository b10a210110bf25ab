# The MiniT2I network: the configuration detection, the position tables
# and their backend-resident cache, the text and double-stream blocks, the
# network and its runner.
set(DV_MINIT2I_DIR ${DV_DIR}/src/model/diffusion/minit2i)
dv_add_component(NAME dv_minit2i
  SOURCES
    ${DV_MINIT2I_DIR}/minit2i.cpp
    ${DV_MINIT2I_DIR}/minit2i_runner.cpp
  DEPS dv_blocks dv_pipeline dv_support)
# Detection on catalogues, the MLP widths, the sizes refused, the tables'
# known values, the tiny network against tests/reference/minit2i_reference.py
# (numpy), the position cache's uploads, the cut marks and the refusals.
runtime_test_sources(dv_model_tests
  LIBS dv_minit2i dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_minit2i.cpp)
runtime_test_entry_properties(dv_model_tests:test_minit2i PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_minit2i.cpp)
  target_link_libraries(dv_fixtures PRIVATE dv_minit2i)
endif()
