# The vocabulary: loading from the tokenizer metadata, the name tables, the
# special-token rules, the SentencePiece and byte-level BPE tokenizers, the
# tokenize and detokenize fronts and the public vocabulary functions.
dezer_add_component(NAME dezer_vocab
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-vocab.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-vocab-tables.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-vocab-spm.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-vocab-bpe.cpp
  DEPS dezer_loader dezer_unicode)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_vocab_load.cpp
  LIBS dezer_vocab dezer_test_support)

# Counts every allocation of its program through its own operator new: a
# program of its own.
runtime_add_test(NAME test_vocab_tokenize REPLACES_ALLOCATOR
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_vocab_tokenize.cpp
  LIBS dezer_vocab dezer_test_support)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_vocab_bpe_patterns.cpp
  LIBS dezer_vocab)
