# GTCRN, the 16 kHz speech denoiser: the checkpoint of fixed tensors, the
# layer builders, the one-frame graph with its carried states, the
# streaming session and the whole-waveform call. The tests compare 20
# frames with carried states against the numpy streaming GTCRN of
# gtcrn_reference.py reading the same checkpoint.
audio_add_component(NAME audio_models_gtcrn
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/gtcrn/gtcrn_weights.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/gtcrn/gtcrn_blocks.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/gtcrn/gtcrn_session.cpp
  DEPS audio_weight_store audio_modules audio_dsp)

runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_gtcrn_blocks.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_gtcrn.cpp
  LIBS audio_models_gtcrn audio_test_support runtime_test_audio_weights
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    AUDIO_MODELS_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests")
