# Batches: the classic batch record, validation of extended batches against
# the vocabulary, the sequence limit and the memory's positions, and the
# micro-batch splits.
dezer_add_component(NAME dezer_batch
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-batch.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-batch-ext.cpp
  DEPS dezer_vocab dezer_base dezer_hparams)

# Shared by the tests of every issue that feeds micro-batches or a memory:
# the batch builder and the recording fakes.
if(RUNTIME_BUILD_TESTS)
  add_library(dezer_test_batch STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/rodiv_test_batch.cpp)
  runtime_test_code(dezer_test_batch)
  target_include_directories(dezer_test_batch PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(dezer_test_batch PUBLIC dezer_batch)
endif()

runtime_test_sources(dezer_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_batch.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_split.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_batch_ext.cpp
  LIBS dezer_batch dezer_test_batch dezer_test_support)
