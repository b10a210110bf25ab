# Audio signal processing: log-mel beside the FFT of the same frames, sinc
# resampling beside a plain multiply-add loop, WAV writing and reading
# beside plain file I/O of the same bytes.
add_executable(bench_audio ${CMAKE_CURRENT_SOURCE_DIR}/bench_audio.cpp)
target_link_libraries(bench_audio PRIVATE audio_dsp benchmark::benchmark Threads::Threads)
