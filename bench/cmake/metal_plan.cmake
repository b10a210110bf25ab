# The Metal planner's per-node decisions against a plain walk of the nodes.
add_executable(bench_metal_plan ${CMAKE_CURRENT_SOURCE_DIR}/bench_metal_plan.cpp)
target_link_libraries(bench_metal_plan PRIVATE dade_metal_plan benchmark::benchmark)
target_include_directories(bench_metal_plan PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
