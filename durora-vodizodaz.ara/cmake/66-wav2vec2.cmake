# The Wav2Vec2 speech encoder of Wan 2.2 S2V: its configuration detection,
# its block tree (over the CLIP encoder's attention) and its runner.
dv_add_component(NAME dv_wav2vec2
  SOURCES
    ${DV_DIR}/src/model/audio_encoder/wav2vec2/wav2vec2.cpp
  DEPS dv_clip_te dv_blocks dv_support)
# a checkpoint's config.json is read in the library; its header does not
# show the JSON library
target_link_libraries(dv_wav2vec2 PRIVATE runtime_json)
# Detection, frame counts, the reduced encoder against
# tests/reference/wav2vec2_reference.py (numpy), the short waveforms and the
# positional convolutions refused. In dv_model_tests.
runtime_test_sources(dv_model_tests
  LIBS dv_wav2vec2 dv_model_builders dv_engine dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_wav2vec2.cpp)
runtime_test_entry_properties(dv_model_tests:test_wav2vec2 PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_wav2vec2.cpp)
endif()
