# RNNoise, the 48 kHz speech denoiser: the weights and the one-frame and
# batched network graphs, the signal analysis and synthesis, the streaming
# session and the offline road. The tests compare the network and the
# signal processing with the numpy RNNoise of rnnoise_reference.py.
audio_add_component(NAME audio_models_rnnoise
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/rnnoise/rnnoise_network.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/rnnoise/rnnoise_dsp.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/rnnoise/rnnoise_session.cpp
  DEPS audio_weight_store audio_modules audio_dsp)

runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_rnnoise.cpp
  LIBS audio_models_rnnoise audio_test_support runtime_test_audio_weights
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    AUDIO_MODELS_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests")
