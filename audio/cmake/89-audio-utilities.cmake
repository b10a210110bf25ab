# The built-in audio utilities: the table and name lookups (which the
# default registry consults for the family hint "builtin_audio_utils")
# apart from the file operations over the five model families. The tests
# cover the table, the assets, the folder runs and their refusals, and
# denoise every generated input with each denoiser name, the outputs read
# back with Python's wave module.
audio_add_component(NAME audio_utility_table COLD
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/audio/utility_table.cpp
  DEPS audio_core)

audio_add_component(NAME audio_utility_api COLD
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/audio/utility_api.cpp
  DEPS audio_utility_table audio_models_deepfilternet2 audio_models_rnnoise audio_models_zipenhancer
    audio_models_gtcrn audio_models_flashsr audio_dsp)

target_link_libraries(audio_default_registry PUBLIC audio_utility_table)

runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_utility_api.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_utility_denoise.cpp
  LIBS audio_utility_api audio_test_support runtime_test_audio_weights
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}" AUDIO_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
runtime_test_alone(audio_tests "^AudioUtilityEndToEnd\\.ZipEnhancerName$")
# (a whole denoise of 20 to 25 s on two cores)
runtime_test_entry_cost(${RUNTIME_SLOW_TEST_COST} AudioUtilityEndToEnd.ZipEnhancerName)

# The enhancement example: scripts/enhance-demo reaches denoise_file through
# this tool of the test tree (never installed), and a test runs the script
# on the tool of this build.
if(RUNTIME_BUILD_TESTS)
  add_executable(enhance-fixture ${CMAKE_CURRENT_SOURCE_DIR}/tests/enhance_fixture_tool.cpp)
  target_link_libraries(enhance-fixture PRIVATE audio_utility_api runtime_test_audio_weights pemrik_app_common)
  runtime_python_test(NAME test_enhance_demo SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_enhance_demo.py
    ARGS ${PROJECT_SOURCE_DIR}/scripts/enhance-demo ${CMAKE_BINARY_DIR}
    TIMEOUT 120)
endif()
