# Grammars: the GBNF parser and printer, the rule preparation (left
# factoring, the left-recursion check) and the engine that masks and
# accepts tokens, with the trigger search of lazy grammars; the grammar
# sampler over it is part of dezer_sampler.
dezer_add_component(NAME dezer_grammar
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-grammar-parser.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-grammar-rules.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-grammar.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-grammar-triggers.cpp
  DEPS dezer_vocab dezer_base runtime_regex)

runtime_test_sources(dezer_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_grammar_parser.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_grammar_rules.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_grammar_engine.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_grammar_bounds.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_sampler_grammar.cpp
  LIBS dezer_sampler dezer_grammar dezer_test_support)

# Viability and masking against python3-regex: the script writes the
# grammar vocabulary with the tiny-model writer and drives the engine
# through grammar_regex_rows.
if(RUNTIME_BUILD_TESTS)
  add_executable(grammar_regex_rows ${CMAKE_CURRENT_SOURCE_DIR}/tests/grammar_regex_rows.cpp)
  target_link_libraries(grammar_regex_rows PRIVATE dezer_grammar dezer_rodiv)
  runtime_python_test(NAME test_rodiv_grammar_regex SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/grammar_regex_test.py
    ARGS $<TARGET_FILE:grammar_regex_rows> $<TARGET_FILE:tiny_model_writer>)
endif()

# Fuzz target of the grammar reader (parser, rule preparation, the engine's
# start), run for a few seconds by the test grammar_fuzz from the grammars
# that the parser's tests write.
runtime_add_fuzz_test(NAME grammar_fuzz TARGET fuzz_grammar
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz
  SEED_TEST dezer_tests SEED_FILTER "GrammarSeedCorpus.*" SEED_ENV GRAMMAR_FUZZ_CORPUS_DIR SHARED)
