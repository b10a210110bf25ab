# halden's fixture writer (tests/support): seeded tiny weight files under
# each family's names through the project's safetensors writer, and the
# program that writes one named set. Each family adds its source
# (halden_fixtures_<family>.cpp) to the library.
if(RUNTIME_BUILD_TESTS)
  add_library(dv_fixtures STATIC
    ${DV_DIR}/tests/support/halden_fixtures.cpp
    ${DV_DIR}/tests/support/halden_fixtures_llm.cpp
    ${DV_DIR}/tests/support/halden_fixtures_t5.cpp
    ${DV_DIR}/tests/support/halden_fixtures_kl.cpp
    ${DV_DIR}/tests/support/halden_fixtures_clip.cpp
    ${DV_DIR}/tests/support/halden_fixtures_unet.cpp)
  runtime_test_code(dv_fixtures)
  target_include_directories(dv_fixtures PUBLIC ${DV_DIR}/tests/support)
  target_link_libraries(dv_fixtures PUBLIC dv_model_io)
  add_executable(fixture_writer ${DV_DIR}/tests/support/fixture_writer.cpp)
  runtime_test_code(fixture_writer)
  target_link_libraries(fixture_writer PRIVATE dv_fixtures runtime_closest)
  add_test(NAME dv_fixture_writer_list COMMAND fixture_writer --list)
  set_tests_properties(dv_fixture_writer_list PROPERTIES PASS_REGULAR_EXPRESSION "llm-qwen3vl")
  add_test(NAME dv_fixture_writer_unknown COMMAND fixture_writer no-such-set ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(dv_fixture_writer_unknown PROPERTIES WILL_FAIL TRUE)
  # one set in one call, read back by the independent safetensors reader
  # (the name travels as hex: layer 3's q_norm of a 256-wide head)
  add_test(NAME dv_fixture_writer_set
           COMMAND sh -c "d=$(mktemp -d) && \"$0\" llm-qwen3 \"$d\" && \"$1\" \"$2\" dump \"$d/llm-qwen3.safetensors\"; rc=$?; rm -rf \"$d\"; exit $rc"
                   $<TARGET_FILE:fixture_writer> ${RUNTIME_PYTHON} ${RUNTIME_SAFETENSORS_REFERENCE})
  set_tests_properties(dv_fixture_writer_set PROPERTIES PASS_REGULAR_EXPRESSION
    "746578745f656e636f646572732e6c6c6d2e6d6f64656c2e6c61796572732e332e73656c665f6174746e2e715f6e6f726d2e776569676874\tF32\t256\t")
endif()

# The writer's files load back through the model loader.
runtime_test_sources(dv_tests LIBS dv_fixtures dv_model_loader dv_blocks SOURCES
  ${DV_DIR}/tests/test_fixture_writer.cpp)

