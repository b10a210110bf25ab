# One velocity-stage call (head, 3 body layers, tail at 256 rows over a
# 1k-position prefix) against the same products as plain F16 matrix
# products. The weights file is written with the test tree's fixture.
if(TARGET runtime_test_model)
  add_executable(bench_velocity ${CMAKE_CURRENT_SOURCE_DIR}/bench_velocity.cpp)
  target_link_libraries(bench_velocity PRIVATE rodiv_stage_api runtime_test_model benchmark::benchmark Threads::Threads)
endif()
