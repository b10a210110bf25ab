# The audio engine's compute core: the disabled trace call beside a relaxed
# atomic load, a cached executor run beside a direct compute, and key/value
# cache export and import beside a memcpy of the same bytes.
add_executable(bench_audio_core ${CMAKE_CURRENT_SOURCE_DIR}/bench_audio_core.cpp)
target_link_libraries(bench_audio_core PRIVATE audio_runtime_core benchmark::benchmark Threads::Threads)
