# The tokenizer-file tokenizer (a user's tokenizer.json: tables, steps,
# encoding and decoding) and the tokenizer slots configuration that creates
# it for the conditioners. JSON is nlohmann-json; normalisation and UTF-8
# iteration come from utf8proc.
find_package(PkgConfig REQUIRED)
pkg_check_modules(DV_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

dv_add_component(NAME dv_hf_tokenizer
  SOURCES
    ${DV_DIR}/src/tokenizers/hf_tokenizer.cpp
    ${DV_DIR}/src/tokenizers/hf_tokenizer_steps.cpp
    ${DV_DIR}/src/tokenizers/hf_tokenizer_encode.cpp
    ${DV_DIR}/src/tokenizers/tokenizer_config.cpp
  DEPS dv_tokenizers dv_support dv_core runtime_json)
target_link_libraries(dv_hf_tokenizer PRIVATE PkgConfig::DV_UTF8PROC)

runtime_test_sources(dv_tests
  SOURCES
    ${DV_DIR}/tests/test_hf_tokenizer_steps.cpp
    ${DV_DIR}/tests/test_hf_tokenizer.cpp
    ${DV_DIR}/tests/test_tokenizer_config.cpp
    ${DV_DIR}/tests/test_hf_tokenizer_qwen2.cpp
  LIBS dv_hf_tokenizer
  INCLUDES ${DV_DIR}/tests)
# The compiled-in stand-in vocabularies at load through the library: only
# weights that declare the stand-in tokenize with it (the tiny Ernie-Image
# set, written by the test).
runtime_test_sources(dv_tests LIBS dv_image_entry dv_fixtures dv_test_support
  SOURCES ${DV_DIR}/tests/test_stand_in_vocabulary.cpp)
