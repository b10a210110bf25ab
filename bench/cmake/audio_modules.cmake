# Graph modules: FastConv1d beside the single product of the same expanded
# shape, and an unrolled LSTM sequence beside its matrix products alone.
add_executable(bench_audio_modules ${CMAKE_CURRENT_SOURCE_DIR}/bench_audio_modules.cpp)
target_link_libraries(bench_audio_modules PRIVATE audio_modules audio_core benchmark::benchmark Threads::Threads)
