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

# MiniT2I through the library: the "minit2i" set (one checkpoint) as
# new_dv_ctx's model_path, a picture against the numpy pipeline
# (reference/minit2i_pipeline_reference.py) and over frames the refusal of
# a "load" naming the checkpoint; about 2 s.
set(DV_MINIT2I_SET ${CMAKE_CURRENT_BINARY_DIR}/fixture-minit2i)
runtime_fixture_set(NAME dv_fixture_minit2i FIXTURE dv_minit2i DIR ${DV_MINIT2I_SET} SETS minit2i TIMEOUT 120)
runtime_python_test(NAME dv_minit2i_picture SCRIPT ${DV_DIR}/tests/t5_family_picture.py
  ARGS minit2i $<TARGET_FILE:sd1_generate> ${DV_MINIT2I_SET} ${DV_DIR}/src/tokenizers/third_party $<TARGET_FILE:halden> ${CMAKE_SOURCE_DIR}/scripts/halden-demo ${CMAKE_BINARY_DIR} ${DV_MINIT2I_SET}
  PYTHONPATH ${CMAKE_SOURCE_DIR}/tests/reference
  FIXTURES_REQUIRED dv_minit2i TIMEOUT 300)
