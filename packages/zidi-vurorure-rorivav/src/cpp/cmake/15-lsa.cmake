# The attention-profile runtime: the flat key index, the layers' selected
# attention subgraphs, the profile checks and the state section. Its
# arithmetic is fixed operation by operation (readers rebuild an index from
# stored keys and must find the writer's buckets), so nothing contracts.
add_library(zorv_lsa STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/lsa/flat_index.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/lsa/layer_attention.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/lsa/runtime.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/lsa/runtime_state.cpp)
target_include_directories(zorv_lsa PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(zorv_lsa PRIVATE -ffp-contract=off)
target_link_libraries(zorv_lsa PUBLIC zorv_sha256 dezer_rodiv PRIVATE runtime_json)
runtime_library_code(zorv_lsa)

runtime_test_sources(corrow_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_lsa_flat_index.cpp
  LIBS zorv_lsa)
