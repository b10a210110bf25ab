# Samplers: the operation table, chains, on-device sampling, the greedy,
# dist and top-k samplers and the grammar sampler (over dezer_grammar).
dezer_add_component(NAME dezer_sampler
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-sampler.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-sampler-dist.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-sampler-grammar.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-sampler-cut.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-sampler-mirostat.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-sampler-penalties.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-sampler-bias.cpp
  DEPS dezer_grammar dezer_base dade_core dade_ops_basic dade_ops_model dade_backend)

runtime_test_sources(dezer_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_sampler_chain.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_sampler_basic.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_sampler_exp.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_sampler_dist_math.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_sampler_device.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_sampler_filters.cpp
  LIBS dezer_sampler dezer_test_ffn_arch dezer_test_support dade_backend_reg runtime_test_fake_gpu)

# The dist sampler against numpy's Mersenne Twister and a plain-loop reference.
if(RUNTIME_BUILD_TESTS)
  add_executable(sampler_dist_rows ${CMAKE_CURRENT_SOURCE_DIR}/tests/sampler_dist_rows.cpp)
  target_link_libraries(sampler_dist_rows PRIVATE dezer_sampler)
  runtime_python_test(NAME test_rodiv_sampler_dist_numpy SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/sampler_dist_numpy.py
    ARGS $<TARGET_FILE:sampler_dist_rows>)
endif()

# Every sampler against its numpy form on random rows, and DRY against a
# brute force of the longest repeat (tests/reference/sampler_ref.py).
if(RUNTIME_BUILD_TESTS)
  add_executable(sampler_rows ${CMAKE_CURRENT_SOURCE_DIR}/tests/sampler_rows.cpp)
  target_link_libraries(sampler_rows PRIVATE dezer_sampler)
  runtime_python_test(NAME test_rodiv_sampler_numpy SCRIPT ${PROJECT_SOURCE_DIR}/tests/reference/sampler_ref.py
    ARGS $<TARGET_FILE:sampler_rows>)
endif()
