# Graph modules: the layers every audio model builds its graphs from, each
# a plain class that adds tensor-library nodes to a build context. The
# causal decoder's static-cache builds hand back the compute core's
# key/value cache records.
audio_add_component(NAME audio_modules
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/linear.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/layout.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/primitives.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/activations.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/snake_rows.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/arch/x86/snake_rows_x86.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/normalization.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/lookup.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/conv1d.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/recurrent.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/conv2d.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/streaming_conv.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/optimizations/fast_conv1d.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/positional.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/optimizations/fast_kv_set_rows.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/transformers/qwen_decoder.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/transformers/qwen_causal_decoder.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/transformers/qwen_causal_decode_runtime.cpp
  DEPS audio_core audio_runtime_core)

runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_basic.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_activations.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_snake_rows.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_norms.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_conv1d.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_recurrent.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_streaming.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_conv2d.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_schemas.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_positional.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_qwen_decoder.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_qwen_causal.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_qwen_runtime.cpp
  LIBS audio_modules audio_core audio_test_support runtime_test_audio_weights runtime_test_fake_gpu_pemrik
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}" QWEN_REFERENCE_DIR="${PROJECT_SOURCE_DIR}/tests/reference")
