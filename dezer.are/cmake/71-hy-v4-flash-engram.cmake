# The Engram tables of "hy_v4_flash": the hyper-parameter checks and n-gram
# hash, the worker pool and background poster, and the part files with
# their mounting, row gather and read-ahead. A model's state goes with the
# model, so the model component links this one.
dezer_add_component(NAME dezer_hyf_engram
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/hy-v4-flash-pool.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/hy-v4-flash-hash.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/hy-v4-flash-engram.cpp
  DEPS dezer_model dade_gguf dade_core)
target_link_libraries(dezer_model PUBLIC dezer_hyf_engram)

# The tests' model stand-in, metadata and reference call, shared by the test
# programs and the benchmark.
if(RUNTIME_BUILD_TESTS)
  add_library(dezer_test_hyf_engram STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/hyf_engram_fixture.cpp)
  runtime_test_code(dezer_test_hyf_engram)
  target_link_libraries(dezer_test_hyf_engram PUBLIC dezer_hyf_engram dezer_test_support runtime_test_engram GTest::gtest)
  target_compile_definitions(dezer_test_hyf_engram PRIVATE RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    RUNTIME_ENGRAM_REFERENCE="${RUNTIME_ENGRAM_REFERENCE}")
endif()

# The pool and poster, the checks and the hash against the numpy reference,
# mounting and the gather over part files. A program of its own: it keeps
# process-wide threads and reads its switches once per process.
runtime_add_test(NAME test_hyf_engram EACH_CASE
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_hyf_pool.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_hyf_hash.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_hyf_engram_mount.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_hyf_engram_gather.cpp
  LIBS dezer_test_hyf_engram)

# The switches read once per process: the program runs once for each value
# (unset by the discovered tests, then "1" and "0", and read-ahead on set-ids
# off).
runtime_add_test(NAME test_hyf_engram_env
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_hyf_engram_env.cpp
  LIBS dezer_test_hyf_engram)
if(TARGET test_hyf_engram_env)
  foreach(setting "RODIV_HYF_ENGRAM_PREFETCH=1" "RODIV_HYF_ENGRAM_PREFETCH=0" "RODIV_HYF_ENGRAM_PREFETCH_ON_SET=0")
    string(REGEX REPLACE "[^A-Za-z0-9]+" "_" tag "${setting}")
    add_test(NAME HyfEngramEnv.${tag} COMMAND test_hyf_engram_env)
    set_tests_properties(HyfEngramEnv.${tag} PROPERTIES ENVIRONMENT "${setting}" TIMEOUT 60)
  endforeach()
endif()
