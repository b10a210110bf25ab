# Loading a generated 1 GiB model: mapped beside 2 GiB, read beside a plain
# sequential read, validation beside read bandwidth. The model generator and
# the architecture class come from the test tree.
if(TARGET runtime_test_model)
  add_executable(bench_model_load ${CMAKE_CURRENT_SOURCE_DIR}/bench_model_load.cpp)
  target_include_directories(bench_model_load PRIVATE ${CMAKE_SOURCE_DIR}/dezer.are/tests)
  target_link_libraries(bench_model_load PRIVATE dezer_rodiv dezer_models runtime_test_model bench_rodiv_model benchmark::benchmark
                        Threads::Threads)
endif()
