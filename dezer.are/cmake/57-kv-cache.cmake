# Sequence memory: the buffer owner every memory allocates through, and the
# key/value cache with the cell metadata of each stream.
dezer_add_component(NAME dezer_kv_cache
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-memory.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-kv-cells.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-kv-cache.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-kv-cache-mask.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-kv-cache-update.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-kv-cache-state.cpp
  DEPS dezer_rodiv dezer_graph dezer_batch dade_backend_sched dade_backend dade_core dade_ops_basic dade_ops_model)

# Shared by the tests of every memory update: a stand-in for the inference
# context's services over the CPU backend.
if(RUNTIME_BUILD_TESTS)
  add_library(dezer_test_context STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/rodiv_test_context.cpp)
  runtime_test_code(dezer_test_context)
  target_include_directories(dezer_test_context PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(dezer_test_context PUBLIC dezer_kv_cache dade_cpu)
endif()

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_kv_cells.cpp
  LIBS dezer_kv_cache dezer_test_support)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_memory.cpp
  LIBS dezer_kv_cache dezer_test_batch dezer_test_support runtime_test_fake_gpu)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_kv_cache.cpp
  LIBS dezer_kv_cache dezer_models dezer_test_batch dezer_test_support runtime_test_model runtime_test_fake_gpu)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_kv_update.cpp
  LIBS dezer_kv_cache dezer_test_io dezer_test_context dezer_test_arch dezer_test_batch dezer_test_support)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_kv_mask.cpp
  LIBS dezer_kv_cache dezer_models dezer_test_batch dezer_test_support)

# The in-memory state writer and reader that tests of saved state share.
if(RUNTIME_BUILD_TESTS)
  add_library(dezer_test_io STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/rodiv_test_io.cpp)
  runtime_test_code(dezer_test_io)
  target_include_directories(dezer_test_io PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(dezer_test_io PUBLIC dezer_base dade_backend)
endif()

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_kv_state.cpp
  LIBS dezer_kv_cache dezer_test_io dezer_test_arch dezer_test_batch dezer_test_support)
