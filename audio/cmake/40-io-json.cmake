# File helpers (reads of regular files, outputs that replace or write
# through), text trimming; JSON values over cJSON.
find_package(cJSON REQUIRED)

audio_add_component(NAME audio_io_files COLD
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/io/filesystem.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/io/output_file.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/io/text.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/io/checks.cpp
  DEPS runtime_closest)

audio_add_component(NAME audio_io_json COLD
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/io/json.cpp
  DEPS audio_io_files cjson)

runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_io_files.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_io_json.cpp
  LIBS audio_io_json audio_test_support
  DEFINITIONS
    RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    AUDIO_JSON_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/tests/json_reference.py")
