# Host sampling over vocabulary-sized candidate arrays beside copying them,
# and grammar masking over synthetic vocabularies (written with the test
# kit's vocabulary fixtures) beside reading their pieces.
if(TARGET runtime_test_vocab)
  add_executable(bench_sampler ${CMAKE_CURRENT_SOURCE_DIR}/bench_sampler.cpp)
  target_link_libraries(bench_sampler PRIVATE dezer_sampler dezer_grammar dezer_vocab runtime_test_vocab
                        benchmark::benchmark)
endif()
