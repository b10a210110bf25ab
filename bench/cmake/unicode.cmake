# Pre-tokenizer splitting against decoding the same text and reading its flags.
add_executable(bench_unicode ${CMAKE_CURRENT_SOURCE_DIR}/bench_unicode.cpp)
target_include_directories(bench_unicode PRIVATE ${CMAKE_SOURCE_DIR}/dezer.are/tests)
target_link_libraries(bench_unicode PRIVATE dezer_unicode benchmark::benchmark)
