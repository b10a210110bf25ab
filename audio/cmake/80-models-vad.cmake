# The voice-activity families: Silero (a recurrent network on 512-sample
# chunks, offline and streaming) and MarbleNet (a convolutional frame
# classifier over log-mel features, offline). The default registry links
# both. Their tests compare against numpy networks and a Python port of the
# decisions reading the same fixture files.
audio_add_component(NAME audio_models_vad
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/silero_vad/silero_weights.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/silero_vad/silero_runtime.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/silero_vad/silero_decisions.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/silero_vad/silero_loader.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/marblenet_vad/marblenet_weights.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/marblenet_vad/marblenet_features.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/marblenet_vad/marblenet_runtime.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/marblenet_vad/marblenet_loader.cpp
  DEPS audio_weight_store audio_modules audio_runtime_session audio_runtime_registry audio_assets_bundles
    audio_assets_sidecars audio_dsp)
target_link_libraries(audio_default_registry PUBLIC audio_models_vad)

runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_silero_network.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_silero_decisions.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_silero_session.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_marblenet.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_marblenet_session.cpp
  LIBS audio_models_vad audio_default_registry audio_test_support runtime_test_audio_weights
    runtime_test_fake_gpu_pemrik
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    AUDIO_MODELS_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests"
    RUNTIME_SAFETENSORS_REFERENCE="${RUNTIME_SAFETENSORS_REFERENCE}")

# The command-line runs: model directories and WAV files from the fixture
# tool, segments compared with the numpy references; and the same program
# on hostile files and outputs.
if(RUNTIME_BUILD_TESTS)
  add_executable(vad-fixture ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/vad_fixture_tool.cpp)
  target_link_libraries(vad-fixture PRIVATE runtime_test_audio_weights audio_dsp pemrik_app_common)
  target_include_directories(vad-fixture PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  runtime_python_test(NAME test_vad_cli SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_vad_cli.py
    ARGS $<TARGET_FILE:pemrik-host> $<TARGET_FILE:vad-fixture>
    TIMEOUT 300)
  runtime_python_test(NAME hostile_vad_cli SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_hostile_vad_cli.py
    ARGS $<TARGET_FILE:pemrik-host> $<TARGET_FILE:vad-fixture>
    TIMEOUT 300)
endif()

# The README's voice-activity examples (offline and streaming from
# standard input), on the programs of this build.
runtime_python_test(NAME test_vad_demo SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_vad_demo.py
  ARGS ${PROJECT_SOURCE_DIR}/scripts/vad-demo ${CMAKE_BINARY_DIR}
  TIMEOUT 120)
runtime_python_test(NAME test_stream_demo SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_stream_demo.py
  ARGS ${PROJECT_SOURCE_DIR}/scripts/stream-demo ${CMAKE_BINARY_DIR}
  TIMEOUT 120)
