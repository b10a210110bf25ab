# The audio engine's tensor sources: native upload of a large f16 file
# beside a copy out of a fresh mapping, f32 reads of q8_0 rows beside the
# library's row dequantiser; packages (f16 beside a synced file copy, q8_0
# beside the library's quantiser).
add_executable(bench_audio_sources ${CMAKE_CURRENT_SOURCE_DIR}/bench_audio_sources.cpp)
target_link_libraries(bench_audio_sources PRIVATE audio_assets_sources audio_assets_package benchmark::benchmark Threads::Threads)
