# halden's frame channel: a 1 GiB payload frame read by the worker's loop
# beside the pipe's raw throughput, and the member reads of a 1 MiB request
# beside memchr over the same bytes.
add_executable(bench_halden_frames ${CMAKE_CURRENT_SOURCE_DIR}/bench_halden_frames.cpp)
target_link_libraries(bench_halden_frames PRIVATE halden_worker dv_image_entry benchmark::benchmark)
