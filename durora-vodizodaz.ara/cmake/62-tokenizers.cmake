# The tokenizers of the text encoders: the shared base (special tokens,
# padding, decoding), the byte-level BPE encoder and its CLIP, Qwen2,
# SenseNova-U1, Gemma and Mistral members, the unigram tokenizer of T5 and
# UMT5, and the tokenizer texts they compile in (src/tokenizers/third_party,
# written by tools/gen-tokenizer-data and committed; the build reads
# nothing else).
find_path(DV_DARTS_INCLUDE darts.h REQUIRED)

set(DV_VOCAB_DIR ${DV_DIR}/src/tokenizers/third_party)
set(DV_VOCAB_FILES
  ${DV_VOCAB_DIR}/clip_merges.txt
  ${DV_VOCAB_DIR}/qwen2_merges.txt
  ${DV_VOCAB_DIR}/mistral_merges.txt
  ${DV_VOCAB_DIR}/mistral_vocab.json
  ${DV_VOCAB_DIR}/t5_tokenizer.json
  ${DV_VOCAB_DIR}/umt5_tokenizer.json
  ${DV_VOCAB_DIR}/gemma_merges.txt
  ${DV_VOCAB_DIR}/gemma_vocab.json)

dv_add_component(NAME dv_tokenizers
  SOURCES
    ${DV_DIR}/src/tokenizers/tokenizer.cpp
    ${DV_DIR}/src/tokenizers/bpe_tokenizer.cpp
    ${DV_DIR}/src/tokenizers/clip_tokenizer.cpp
    ${DV_DIR}/src/tokenizers/qwen2_tokenizer.cpp
    ${DV_DIR}/src/tokenizers/gemma_tokenizer.cpp
    ${DV_DIR}/src/tokenizers/mistral_tokenizer.cpp
    ${DV_DIR}/src/tokenizers/t5_unigram_tokenizer.cpp
    ${DV_DIR}/src/tokenizers/vocab_data.cpp
  DEPS dv_support dv_core)
target_include_directories(dv_tokenizers SYSTEM PRIVATE ${DV_DARTS_INCLUDE})
target_link_libraries(dv_tokenizers PRIVATE runtime_json)
# The compiler cache sees the source, not the files .incbin reads: their
# digests go into the command line, and a changed file reconfigures.
set(DV_VOCAB_DIGESTS "")
foreach(f ${DV_VOCAB_FILES})
  file(SHA256 ${f} digest)
  string(SUBSTRING ${digest} 0 16 digest)
  string(APPEND DV_VOCAB_DIGESTS "${digest}")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DV_VOCAB_FILES})
set_source_files_properties(${DV_DIR}/src/tokenizers/vocab_data.cpp PROPERTIES
  COMPILE_DEFINITIONS "DV_VOCAB_DIR=\"${DV_VOCAB_DIR}\";DV_VOCAB_DIGESTS=${DV_VOCAB_DIGESTS}"
  OBJECT_DEPENDS "${DV_VOCAB_FILES}")

runtime_test_sources(dv_tests LIBS dv_tokenizers SOURCES
  ${DV_DIR}/tests/test_tokenizer_base.cpp
  ${DV_DIR}/tests/test_bpe_tokenizer.cpp
  ${DV_DIR}/tests/test_vocab_data.cpp
  ${DV_DIR}/tests/test_clip_tokenizer.cpp
  ${DV_DIR}/tests/test_lm_tokenizers.cpp
  ${DV_DIR}/tests/test_t5_unigram_tokenizer.cpp)

# Against the Python references of the BPE and unigram tokenizers (standard
# library), on the vocabulary fixtures' trainer and the committed texts.
runtime_test_sources(dv_tests LIBS dv_tokenizers runtime_test_vocab_corpus
  DEFINITIONS DV_TOKENIZER_DATA_DIR="${DV_VOCAB_DIR}" DV_T5_PROMPTS="${DV_DIR}/tests/t5_prompts.txt"
  SOURCES ${DV_DIR}/tests/test_tokenizer_reference.cpp)

# The committed texts against the generator's own counts, and the counts
# refusing copies with one fault each.
runtime_python_test(NAME dv_tokenizer_data SCRIPT ${DV_DIR}/tests/tokenizer_data_check.py
  ARGS ${DV_DIR}/tools/gen-tokenizer-data ${DV_VOCAB_DIR}
  TIMEOUT 120)
