# The driving audio's 44.1 to 16 kHz resampling beside a plain read of the
# same samples.
add_executable(bench_dv_audio_resample ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_audio_resample.cpp)
target_link_libraries(bench_dv_audio_resample PRIVATE dv_generation benchmark::benchmark)
