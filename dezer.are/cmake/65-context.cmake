# The inference context: construction, reservation, decoding, outputs,
# settings, saved states and counters.
dezer_add_component(NAME dezer_context
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-context.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-context-output.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-context-decode.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-context-api.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-context-state.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-context-opt.cpp
  DEPS dezer_graph_context dezer_kv_cache dezer_batch dezer_sampler dezer_rodiv dade_opt dade_backend_reg
       runtime_atomic_write)
# The samplers read a context's outputs through its public getters, so the
# two libraries link each other.
target_link_libraries(dezer_sampler PUBLIC dezer_context)
# Classic batches reach decode through the extended-batch conversion, which
# takes its limits from the context.
target_link_libraries(dezer_context PUBLIC dezer_batch_ext)

# The feed-forward-only test architecture the context's tests run.
if(RUNTIME_BUILD_TESTS)
  add_library(dezer_test_ffn_arch STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/rodiv_test_ffn_arch.cpp)
  runtime_test_code(dezer_test_ffn_arch)
  target_link_libraries(dezer_test_ffn_arch PUBLIC dezer_test_arch dezer_graph_context dezer_test_support runtime_test_model)
endif()

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_context_params.cpp
  LIBS dezer_context)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_context.cpp
  LIBS dezer_context dezer_test_ffn_arch dezer_test_batch dezer_test_support runtime_test_model runtime_test_fake_gpu)

# Generated ROdIV files through the context, against the numpy forward pass
# (a program of its own: its suite name "Fixture" belongs to another fixture
# class in the core's test executable).
runtime_add_test(NAME test_rodiv_context_rodiv
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_context_rodiv.cpp
  LIBS dezer_context dezer_rodiv dezer_test_support runtime_test_model)

# Weights re-laid out of a mapped file: copies on the loader's threads, their
# pages of the mapping given back, decoding as the read load does, and the
# resident memory of a 70 MB model.
runtime_add_test(NAME test_rodiv_repack_load
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_repack_load.cpp
  LIBS dezer_context dezer_rodiv dezer_test_support runtime_test_model)
