# The audio engine's tensor sources: native upload of a large f16 file
# beside a copy out of a fresh mapping, f32 reads of q8_0 rows beside the
# library's row dequantiser.
add_executable(bench_audio_sources ${CMAKE_CURRENT_SOURCE_DIR}/bench_audio_sources.cpp)
target_link_libraries(bench_audio_sources PRIVATE audio_assets_sources benchmark::benchmark Threads::Threads)
