# The stage verbs' payload tensors: inputs copied out of a request payload
# and a "stage_result" frame built, each beside a memcpy of the same bytes.
add_executable(bench_dv_stage_payload ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_stage_payload.cpp)
target_link_libraries(bench_dv_stage_payload PRIVATE dv_stage dv_image_entry benchmark::benchmark)
