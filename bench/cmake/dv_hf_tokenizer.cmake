# The tokenizer-file tokenizer built from the Qwen2 merges: encoding 1 MB of
# mixed text against its pre-tokenisation alone, and the merge loop's cost
# per byte on one long piece at 8 KB and 64 KB (with their ratio in one run).
add_executable(bench_dv_hf_tokenizer ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_hf_tokenizer.cpp)
target_include_directories(bench_dv_hf_tokenizer PRIVATE ${PROJECT_SOURCE_DIR}/durora-vodizodaz.ara/tests)
target_link_libraries(bench_dv_hf_tokenizer PRIVATE dv_hf_tokenizer benchmark::benchmark)
