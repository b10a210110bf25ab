# The audio engine's compute core over the audio program's build of the
# tensor library: logging and tracing; tensor shapes and values, backends
# and the execution context, host data transfer; the graph executor and the
# key/value caches.
audio_add_component(NAME audio_debug
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/debug/logging.cpp)

audio_add_component(NAME audio_core
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/core/tensor.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/core/backend.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/core/graph_threads.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/core/tensor_io.cpp
  DEPS dade_pemrik)

audio_add_component(NAME audio_runtime_core
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/runtime/graph_executor.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/runtime/kv_cache.cpp
  DEPS audio_core audio_debug)

# Tests: numpy and Python references run under ${RUNTIME_PYTHON}; the
# scripted GPU-like registries stand in for vendor backends.
runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_core_tensor.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_core_backend.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_core_graph_threads.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_core_tensor_io.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_runtime_kv_cache.cpp
  LIBS audio_runtime_core audio_test_support runtime_test_fake_gpu_pemrik
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}" AUDIO_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
runtime_test_sources(audio_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_debug_logging.cpp
  LIBS audio_debug audio_test_support
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}")
