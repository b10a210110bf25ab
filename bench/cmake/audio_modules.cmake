# Graph modules: FastConv1d beside the single product of the same expanded
# shape; an unrolled LSTM sequence beside its matrix products alone; a Qwen
# decoder layer's prefill beside its projections alone; the causal decode
# runtime's steps beside a read of its weights, and its block prefill beside
# the whole prefill.
add_executable(bench_audio_modules ${CMAKE_CURRENT_SOURCE_DIR}/bench_audio_modules.cpp)
target_link_libraries(bench_audio_modules PRIVATE audio_modules audio_core dade_pemrik benchmark::benchmark Threads::Threads)
