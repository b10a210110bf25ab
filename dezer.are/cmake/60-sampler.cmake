# Samplers: the operation table, chains, on-device sampling and the greedy,
# dist and top-k samplers.
dezer_add_component(NAME dezer_sampler
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-sampler.cpp
  DEPS dezer_base dade_core dade_ops_basic dade_ops_model dade_backend)

runtime_add_test(NAME test_rodiv_sampler
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_sampler_chain.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_sampler_basic.cpp
  LIBS dezer_sampler dezer_test_support)
