# The tokenizers of the text encoders: the shared base (special tokens,
# padding, decoding) and the byte-level BPE encoder.
dv_add_component(NAME dv_tokenizers
  SOURCES
    ${DV_DIR}/src/tokenizers/tokenizer.cpp
    ${DV_DIR}/src/tokenizers/bpe_tokenizer.cpp
  DEPS dv_support dv_core)

runtime_test_sources(dv_tests LIBS dv_tokenizers SOURCES
  ${DV_DIR}/tests/test_tokenizer_base.cpp
  ${DV_DIR}/tests/test_bpe_tokenizer.cpp)
