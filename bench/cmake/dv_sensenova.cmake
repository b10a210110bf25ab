# SenseNova U1.5's prompt prefix cache: a guided run with the cached prompt
# keys against the same run recomputing them at every evaluation, and the
# peak resident memory of a prefix of 12,288 tokens (its causal mask).
if(TARGET dv_test_support AND TARGET dv_fixtures AND TARGET dv_sensenova)
  add_executable(bench_dv_sensenova ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_sensenova.cpp)
  target_include_directories(bench_dv_sensenova PRIVATE ${CMAKE_SOURCE_DIR}/durora-vodizodaz.ara/tests/support
                             ${CMAKE_SOURCE_DIR}/durora-vodizodaz.ara/tests)
  # the tests' catalogue helper comes with their reference runner's settings
  target_compile_definitions(bench_dv_sensenova PRIVATE RUNTIME_PYTHON="${RUNTIME_PYTHON}"
                             DV_REFERENCE_DIR="${CMAKE_SOURCE_DIR}/durora-vodizodaz.ara/tests/reference")
  target_link_libraries(bench_dv_sensenova PRIVATE bench_cpu_graph dv_sensenova dv_fixtures dv_test_support
                        benchmark::benchmark)
endif()
