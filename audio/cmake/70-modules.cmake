# Graph modules: the layers every audio model builds its graphs from, each
# a plain class that adds tensor-library nodes to a build context.
audio_add_component(NAME audio_modules
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/linear.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/layout.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/primitives.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/activations.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/normalization.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/lookup.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/conv1d.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/recurrent.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/conv2d.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/streaming_conv.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/modules/optimizations/fast_conv1d.cpp
  DEPS audio_core)

function(audio_modules_test NAME)
  runtime_add_test(NAME ${NAME} SOURCES ${ARGN} LIBS audio_modules audio_core audio_test_support)
  if(TARGET ${NAME})
    target_compile_definitions(${NAME} PRIVATE RUNTIME_PYTHON="${RUNTIME_PYTHON}")
  endif()
endfunction()

audio_modules_test(test_audio_modules ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_basic.cpp)
audio_modules_test(test_audio_modules_activations ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_activations.cpp)
audio_modules_test(test_audio_modules_norms ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_norms.cpp)
audio_modules_test(test_audio_modules_conv1d ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_conv1d.cpp)
audio_modules_test(test_audio_modules_recurrent ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_recurrent.cpp)
audio_modules_test(test_audio_modules_streaming ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_streaming.cpp)
audio_modules_test(test_audio_modules_conv2d ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_conv2d.cpp)
audio_modules_test(test_audio_modules_schemas ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_modules_schemas.cpp)
