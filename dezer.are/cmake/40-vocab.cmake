# The vocabulary: loading from the tokenizer metadata, the name tables, the
# special-token rules, the tokenizer families (SentencePiece, byte-level BPE
# with its hybrid DNA and whitespace sessions, WordPiece, Unigram, RWKV,
# PLaMo-2), the tokenize and detokenize fronts and the public vocabulary
# functions.
dezer_add_component(NAME dezer_vocab
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-vocab.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-vocab-tables.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-vocab-spm.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-vocab-bpe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-vocab-dna.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-vocab-wpm.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-vocab-ugm.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-vocab-rwkv.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-vocab-plamo2.cpp
  DEPS dezer_loader dezer_unicode)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_vocab_load.cpp
  LIBS dezer_vocab dezer_test_support)

# Fuzz target of the vocabulary load (the file's tokenizer metadata read,
# checked and rendered, then a few texts tokenized), run for a few seconds by
# the test vocab_fuzz from the seeds that the load's tests write. The loader
# and the tensor library below it are this build's own archives.
runtime_add_fuzz_test(NAME vocab_fuzz TARGET fuzz_vocab
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/vocab
  SEED_TEST dezer_tests SEED_FILTER "VocabSeedCorpus.*" SEED_ENV VOCAB_FUZZ_CORPUS_DIR
  PREBUILT_LIBS dezer_loader dezer_hparams dezer_arch dezer_base dade_backend_reg dade_cpu dade_cpu_quants
                dade_cpu_repack dade_cpu_tiled dade_cpu_blockmm dade_cpu_ops dade_cpu_ops_attn dade_cpu_ops_misc
                dade_cpu_ops_seq dade_ops_model dade_ops_basic runtime_regex dade_gguf dade_backend dade_core
  SHARED)

# Counts every allocation of its program through its own operator new: a
# program of its own.
runtime_add_test(NAME test_vocab_tokenize REPLACES_ALLOCATOR
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_vocab_tokenize.cpp
  LIBS dezer_vocab dezer_test_support)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_vocab_bpe_patterns.cpp
  LIBS dezer_vocab)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_vocab_families.cpp
  LIBS dezer_vocab dezer_test_support)

# The families' ids against independent Python ports of their algorithms
# (tests/reference/tokenizer_families.py) on seeded strings.
if(RUNTIME_BUILD_TESTS)
  add_executable(vocab_family_rows ${CMAKE_CURRENT_SOURCE_DIR}/tests/vocab_family_rows.cpp)
  target_link_libraries(vocab_family_rows PRIVATE dezer_vocab runtime_test_vocab)
  runtime_python_test(NAME tokenizer_families_reference
    SCRIPT ${PROJECT_SOURCE_DIR}/tests/reference/tokenizer_families.py ARGS $<TARGET_FILE:vocab_family_rows>)
endif()
