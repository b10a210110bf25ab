# The inference context: construction, reservation, decoding, outputs,
# settings and counters.
dezer_add_component(NAME dezer_context
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-context.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-context-output.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-context-decode.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-context-api.cpp
  DEPS dezer_graph_context dezer_kv_cache dezer_batch dezer_sampler dezer_rodiv dade_opt dade_backend_reg)

runtime_add_test(NAME test_rodiv_context_params
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_context_params.cpp
  LIBS dezer_context)

runtime_add_test(NAME test_rodiv_context
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_context.cpp
  LIBS dezer_context dezer_test_arch dezer_test_batch dezer_test_support runtime_test_model runtime_test_fake_gpu)
