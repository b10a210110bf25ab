# The song road's handoff of one full chunk beside memcpy of the same
# bytes, and a LoRA merge beside the same product as OpenBLAS's
# cblas_sgemm (OpenBLAS is the anchor only; nothing else links it).
if(OPENBLAS_FOUND)
  add_executable(bench_doz2_song ${CMAKE_CURRENT_SOURCE_DIR}/bench_doz2_song.cpp)
  target_link_libraries(bench_doz2_song PRIVATE audio_models_doz2_song dade_pemrik benchmark::benchmark
    PkgConfig::OPENBLAS Threads::Threads)
else()
  message(STATUS "bench_doz2_song: OpenBLAS (libopenblas-dev) not found, benchmark not built")
endif()
