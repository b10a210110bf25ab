# The BLAS matrix backend of the audio program's tensor library beside a
# direct cblas_sgemm call on the same buffers and the library's blocked CPU
# product; Whisper features of 30 s beside the short-time transform alone.
if(TARGET PkgConfig::PEMRIK_OPENBLAS)
  add_executable(bench_pemrik_blas ${CMAKE_CURRENT_SOURCE_DIR}/bench_pemrik_blas.cpp)
  target_link_libraries(bench_pemrik_blas PRIVATE dade_pemrik audio_dsp benchmark::benchmark
    PkgConfig::PEMRIK_OPENBLAS)
else()
  message(STATUS "bench_pemrik_blas: OpenBLAS (libopenblas-dev) not found, benchmark not built")
endif()
