# Blocked float products beside OpenBLAS's cblas_sgemm on the same shapes.
# OpenBLAS is the benchmark's anchor only; nothing else links it.
if(OPENBLAS_FOUND)
  add_executable(bench_blockmm ${CMAKE_CURRENT_SOURCE_DIR}/bench_blockmm.cpp)
  target_link_libraries(bench_blockmm PRIVATE dade_cpu dade_cpu_blockmm dade_ops_basic benchmark::benchmark PkgConfig::OPENBLAS)
else()
  message(STATUS "bench_blockmm: OpenBLAS (libopenblas-dev) not found, benchmark not built")
endif()

# Where the blocked f16 product's sliced rows lose (no anchor library): the
# float tiles' header compiled with the flags of the AVX2 form that holds it.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  add_executable(bench_f16_slices ${CMAKE_CURRENT_SOURCE_DIR}/bench_f16_slices.cpp)
  target_include_directories(bench_f16_slices PRIVATE ${PROJECT_SOURCE_DIR}/dade/src)
  target_compile_options(bench_f16_slices PRIVATE -mavx2 -mfma -mf16c -ffp-contract=off)
  # (the programs' shared precompiled header is built without these flags)
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/bench_f16_slices.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_link_libraries(bench_f16_slices PRIVATE dade_cpu dade_cpu_blockmm benchmark::benchmark)
endif()
