# The factory of the Ruza runner in the model builders' table (after the
# builders' own fragment has made their library).
target_link_libraries(dv_model_builders PUBLIC dv_ruza)
# The "ruza" and "moss-image" sets' tokenizer files are learned by the test
# vocabularies' BPE trainer and written as tokenizer.json documents.
if(RUNTIME_BUILD_TESTS)
  target_link_libraries(dv_fixtures PUBLIC runtime_test_vocab_corpus runtime_json)
endif()
# Ruza on the library road: the "ruza" set's 64 x 64 picture against
# tests/reference/ruza_pipeline_reference.py (numpy). Slow: the text
# encoder keeps the family's width of 2,880 in 24 layers. In
# dv_model_tests.
runtime_test_sources(dv_model_tests
  LIBS dv_ruza dv_model_builders dv_engine dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_ruza_picture.cpp)
runtime_test_entry_properties(dv_model_tests:test_ruza_picture PROPERTIES
  LABELS slow COST ${RUNTIME_SLOW_TEST_COST} TIMEOUT 300)
# Ruza over frames: a classic "load" of the tiny set is refused for the
# GPT-OSS tokenizer file "load" cannot carry.
runtime_frame_test(NAME halden_ruza_load WORKER halden WRITER fixture_writer
  SCRIPT ${CMAKE_SOURCE_DIR}/packages/zizor-runtime/src/cpp/tests/halden_tokenizer_file_load.py ARGS ruza TIMEOUT 120)
