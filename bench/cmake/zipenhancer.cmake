# ZipEnhancer's 2 s window on the CPU with its graph's allocator reserve, for
# the trained network's dense-block width and the tests' narrow one. The
# models come from the audio weight writer of the test support, so the
# program exists only with the tests.
if(TARGET runtime_test_audio_weights)
  add_executable(bench_zipenhancer ${CMAKE_CURRENT_SOURCE_DIR}/bench_zipenhancer.cpp)
  target_link_libraries(bench_zipenhancer PRIVATE audio_models_zipenhancer runtime_test_audio_weights
    audio_test_support benchmark::benchmark Threads::Threads)
endif()
