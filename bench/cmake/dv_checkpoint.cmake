# A deflated zip entry read through the checkpoint zip reader (whole, as
# ascending ranges, into a new buffer) beside zlib inflating it alone.
find_package(ZLIB REQUIRED)
add_executable(bench_dv_checkpoint ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_checkpoint.cpp)
target_link_libraries(bench_dv_checkpoint PRIVATE dv_checkpoint ZLIB::ZLIB benchmark::benchmark)
