# The song road: the pipeline from plan to audio (the handoff from the
# language model to the flow model and the tiled decoding), the LoRA
# adapters, the session and the loader the default registry lists third.
audio_add_component(NAME audio_models_doz2_song
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/doz2/doz2_pipeline.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/doz2/doz2_handoff.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/doz2/doz2_lora.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/doz2/doz2_session.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/doz2/doz2_loader.cpp
  DEPS audio_models_doz2_ar audio_models_doz2_flow audio_codecs_oobleck audio_runtime_session
    audio_runtime_registry)
target_link_libraries(audio_default_registry PUBLIC audio_models_doz2_song)

# The decisive run: pemrik-host on the tiny song set against the numpy
# chain (language model, flow model, full-size Oobleck decoder). The set's
# autoencoder is a link to the full-size one the fixture test wrote for the
# decoder test (the same file, written once); the rest, about 45 MB, goes
# into a temporary directory and is removed.
runtime_python_test(NAME test_song_cli SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_song_cli.py
  ARGS $<TARGET_FILE:pemrik-host> $<TARGET_FILE:song-fixture> ${PROJECT_SOURCE_DIR}/durora-vodizodaz.ara/src/tokenizers/third_party/qwen2_merges.txt ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/codecs/tests ${DOZ2_FULL_VAE}
  ENVIRONMENT "QWEN_REFERENCE_DIR=${PROJECT_SOURCE_DIR}/tests/reference" "AUDIO_BPE_REFERENCE_DIR=${PROJECT_SOURCE_DIR}/durora-vodizodaz.ara/tests/reference"
  FIXTURES_REQUIRED doz2_full_vae TIMEOUT 300)

# Tests: the handoff, the runtimes' lifetimes along each road, the trace
# lines and the tiled decoding (against a local stand-in decoder) on the
# tiny song set; the session and loader tables; the LoRA overlay and the
# adapters against numpy.
runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_doz2_song.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_doz2_session.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_doz2_lora.cpp
  LIBS audio_models_doz2_song audio_default_registry audio_test_support runtime_test_audio_weights
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    QWEN_REFERENCE_DIR="${PROJECT_SOURCE_DIR}/tests/reference"
    AUDIO_MODELS_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests"
    AUDIO_QWEN2_MERGES="${PROJECT_SOURCE_DIR}/durora-vodizodaz.ara/src/tokenizers/third_party/qwen2_merges.txt")

# The README's song example, on the programs of this build; its set links
# to the full-size autoencoder the fixture test wrote (the same bytes,
# written once).
runtime_python_test(NAME test_song_demo SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_song_demo.py
  ARGS ${PROJECT_SOURCE_DIR}/scripts/song-demo ${CMAKE_BINARY_DIR} TIMEOUT 240 COST ${RUNTIME_SLOW_TEST_COST}
  FIXTURES_REQUIRED doz2_full_vae ENVIRONMENT SONG_DEMO_VAE=${DOZ2_FULL_VAE})
