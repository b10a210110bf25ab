# The image worker's tensor loading: a generated 1 GiB F16 safetensors file
# into F16 host tensors, mapped and by positioned reads, on 1, 2 and 8
# loading threads beside memcpy of the same bytes, and the E4M3 widening
# beside memcpy of the bytes it writes.
add_executable(bench_dv_load ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_load.cpp)
target_link_libraries(bench_dv_load PRIVATE dv_model_loader benchmark::benchmark)
