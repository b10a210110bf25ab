# Tensor-name conversion: the SD3 table's names and 10,000 LoRA names
# beside an unordered_map lookup of the same keys.
add_executable(bench_dv_names ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_names.cpp)
target_link_libraries(bench_dv_names PRIVATE dv_model_loader benchmark::benchmark)
