# Text chunking of the audio engine in each mode on 1 MiB and 16 MiB texts.
add_executable(bench_audio_chunking ${CMAKE_CURRENT_SOURCE_DIR}/bench_audio_chunking.cpp)
target_link_libraries(bench_audio_chunking PRIVATE audio_text_chunking benchmark::benchmark)
