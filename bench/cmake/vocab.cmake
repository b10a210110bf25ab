# Tokenizing and detokenizing against splitting or decoding the same text;
# the generated vocabularies come from the shared test fixtures.
if(TARGET runtime_test_vocab)
  add_executable(bench_vocab ${CMAKE_CURRENT_SOURCE_DIR}/bench_vocab.cpp)
  target_link_libraries(bench_vocab PRIVATE dezer_vocab runtime_test_vocab benchmark::benchmark)
endif()
