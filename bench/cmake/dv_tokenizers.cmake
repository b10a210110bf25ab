# The tokenizers' construction against parsing their texts, and Gemma's
# encoding time per character at 500 and 4,000 characters.
add_executable(bench_dv_tokenizers ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_tokenizers.cpp)
target_link_libraries(bench_dv_tokenizers PRIVATE dv_tokenizers runtime_json benchmark::benchmark)
