# The expert slot runtime of windowed stages: expert file reads and the read
# pool, construction and state, installs into slots and prefill banks, the
# prefetch workers and the slot mapping operator.
dezer_add_component(NAME dezer_moe_slot
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-moe-slot-io.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-moe-slot.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-moe-slot-copy.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-moe-slot-prefetch.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-moe-slot-map.cpp
  DEPS dezer_model dade_backend)
target_link_libraries(dezer_graph_context PUBLIC dezer_moe_slot)

runtime_test_sources(dezer_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_moe_slot_io.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_moe_slot.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_moe_slot_copy.cpp
  LIBS dezer_moe_slot dezer_rodiv dezer_test_support runtime_test_model runtime_test_fake_gpu)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_moe_slot_context.cpp
  LIBS dezer_context dezer_moe_slot dezer_rodiv dezer_test_support runtime_test_model)

# The trace file and the timing switch are decided once per process: each
# gets a test program of its own.
runtime_add_test(NAME test_rodiv_moe_slot_trace EACH_CASE
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_moe_slot_trace.cpp
  LIBS dezer_moe_slot dezer_rodiv dezer_test_support runtime_test_model runtime_json)
runtime_add_test(NAME test_rodiv_moe_slot_timing EACH_CASE
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_moe_slot_timing.cpp
  LIBS dezer_moe_slot dezer_rodiv dezer_test_support runtime_test_model)
