# The language-model text encoder: its configuration detected from the
# weights, the decoder layers of every architecture, and the text model with
# its runner.
dv_add_component(NAME dv_llm_te
  SOURCES
    ${DV_DIR}/src/model/te/llm_config.cpp
    ${DV_DIR}/src/model/te/llm_layers.cpp
    ${DV_DIR}/src/model/te/llm.cpp
  DEPS dv_blocks)

# halden's fixture writer (tests/support): seeded tiny weight files under
# each family's names, and the program that writes one named set.
if(RUNTIME_BUILD_TESTS)
  add_library(dv_fixtures STATIC
    ${DV_DIR}/tests/support/halden_fixtures.cpp
    ${DV_DIR}/tests/support/halden_fixtures_llm.cpp)
  runtime_test_code(dv_fixtures)
  target_include_directories(dv_fixtures PUBLIC ${DV_DIR}/tests/support)
  target_link_libraries(dv_fixtures PUBLIC dv_model_io)
  add_executable(fixture_writer ${DV_DIR}/tests/support/fixture_writer.cpp)
  runtime_test_code(fixture_writer)
  target_link_libraries(fixture_writer PRIVATE dv_fixtures)
  add_test(NAME dv_fixture_writer_list COMMAND fixture_writer --list)
  set_tests_properties(dv_fixture_writer_list PROPERTIES PASS_REGULAR_EXPRESSION "llm-qwen3vl")
  add_test(NAME dv_fixture_writer_unknown COMMAND fixture_writer no-such-set ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(dv_fixture_writer_unknown PROPERTIES WILL_FAIL TRUE)
endif()

# Detection on name-and-shape catalogues; the runner's parity against
# tests/reference/llm_decoder_ref.py (numpy) over the fixture writer's files.
runtime_test_sources(dv_tests LIBS dv_llm_te dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_llm_config.cpp
  ${DV_DIR}/tests/test_fixture_writer.cpp
  ${DV_DIR}/tests/test_llm_runner.cpp)
