# The inference context: construction, reservation, decoding, outputs,
# settings, state and counters.
dezer_add_component(NAME dezer_context
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-context.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-context-api.cpp
  DEPS dezer_rodiv dezer_graph dezer_kv_cache dezer_batch dezer_sampler dade_opt)

runtime_add_test(NAME test_rodiv_context_params
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_context_params.cpp
  LIBS dezer_context)
