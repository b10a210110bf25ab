# ZipEnhancer, the 16 kHz speech denoiser: the weight file read into named
# parameters and the Zipformer layer with its relative-position constants.
# The tests compare one layer with the numpy Zipformer layer of
# zipenhancer_reference.py reading the same file.
audio_add_component(NAME audio_models_zipenhancer
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/zipenhancer/zipenhancer_weights.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/zipenhancer/zipenhancer_layer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/zipenhancer/arch/x86/zipenhancer_position_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/zipenhancer/zipenhancer_network.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/zipenhancer/zipenhancer_denoise.cpp
  DEPS audio_weight_store audio_modules audio_dsp)

runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_zipenhancer.cpp
  LIBS audio_models_zipenhancer audio_test_support runtime_test_audio_weights
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    AUDIO_MODELS_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests")
runtime_test_entry_cost(${RUNTIME_SLOW_TEST_COST} audio_tests:test_zipenhancer)
