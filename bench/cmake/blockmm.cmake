# Blocked float products beside OpenBLAS's cblas_sgemm on the same shapes.
# OpenBLAS is the benchmark's anchor only; nothing else links it.
if(OPENBLAS_FOUND)
  add_executable(bench_blockmm ${CMAKE_CURRENT_SOURCE_DIR}/bench_blockmm.cpp)
  target_link_libraries(bench_blockmm PRIVATE dade_cpu dade_cpu_blockmm dade_ops_basic benchmark::benchmark PkgConfig::OPENBLAS)
else()
  message(STATUS "bench_blockmm: OpenBLAS (libopenblas-dev) not found, benchmark not built")
endif()
