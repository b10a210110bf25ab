# The byte-level BPE tokenizer core: a vocabulary record, special-token
# partitioning, the pre-tokenizer expressions by type and the rank-ordered
# merge. The splitter and the Unicode helpers are the language-model core's
# dezer_unicode, linked as it is.
audio_add_component(NAME audio_text_bpe
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/text/bpe_tokenizer/bpe_tokenizer.cpp
  DEPS dezer_unicode)

runtime_test_sources(audio_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_text_bpe_tokenizer.cpp
  LIBS audio_text_bpe audio_test_support)
