# DeepFilterNet2, the 48 kHz speech enhancer: weights and their derived
# tensors, the graph builders, the network graph and the host waveform road.
# No caller outside the family yet. The tests compare the network and the
# whole waveform road with the numpy DeepFilterNet2 of dfn_reference.py
# reading the same weight file.
audio_add_component(NAME audio_models_deepfilternet2
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/deepfilternet2/deepfilternet2_weights.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/deepfilternet2/deepfilternet2_blocks.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/deepfilternet2/deepfilternet2_graph.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/deepfilternet2/deepfilternet2_enhance.cpp
  DEPS audio_weight_store audio_modules audio_dsp)

runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_deepfilternet2_load.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_deepfilternet2_graph.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_deepfilternet2_enhance.cpp
  LIBS audio_models_deepfilternet2 audio_test_support runtime_test_audio_weights
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    AUDIO_MODELS_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests")
