# Grammar masking of grammars with many literal alternatives over the test
# kit's 558-token byte-level vocabulary.
if(TARGET runtime_test_vocab)
  add_executable(bench_grammar ${CMAKE_CURRENT_SOURCE_DIR}/bench_grammar.cpp)
  target_link_libraries(bench_grammar PRIVATE dezer_grammar dezer_vocab runtime_test_vocab benchmark::benchmark)
endif()
