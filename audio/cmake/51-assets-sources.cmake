# Tensor sources: the interface with its storage types and conversions, the
# safetensors and GGUF sources, namespaces of packed files, sharded indexes
# opening by path, and the weight-norm folded view.
audio_add_component(NAME audio_assets_sources
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/assets/tensor_source.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/assets/safetensors_source.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/assets/gguf_source.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/assets/packed_sources.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/assets/indexed_source.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/assets/weight_norm_fold.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/assets/lora_source.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/assets/arch/x86/lora_merge_avx2.cpp
  DEPS audio_assets_rows audio_core audio_debug audio_io_weights audio_io_json)

# Tests: an in-memory source for the interface, weight files from the audio
# weight writer and the Python safetensors reference, numpy for the f16,
# bf16 and f32 values.
runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_assets_tensor_source.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_assets_safetensors_source.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_assets_gguf_source.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_assets_open.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_assets_weight_norm_fold.cpp
  LIBS audio_assets_sources audio_test_support runtime_test_audio_weights
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    RUNTIME_SAFETENSORS_REFERENCE="${RUNTIME_SAFETENSORS_REFERENCE}"
    AUDIO_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
