# Binary files (mapped or read whole) and safetensors files: header scanner
# and writer.
audio_add_component(NAME audio_io_weights COLD
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/io/binary_file.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/io/safetensors.cpp
  DEPS audio_io_files)

runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_io_binary.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_io_safetensors.cpp
  LIBS audio_io_weights audio_test_support
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}" RUNTIME_SAFETENSORS_REFERENCE="${RUNTIME_SAFETENSORS_REFERENCE}")

# Fuzz target of the header scanner, run for a few seconds by the test
# safetensors_fuzz from the headers of the scanner tests. The file helpers,
# which no header reaches, are this build's own archive; the text helpers,
# which the fuzz project instruments, compile alone here, out of the units
# of the archive's members.
set_property(GLOBAL APPEND PROPERTY RUNTIME_LIBRARY_UNITY_ALONE ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/io/text.cpp)
runtime_add_fuzz_test(NAME safetensors_fuzz TARGET fuzz_safetensors
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz
  SEED_TEST audio_tests SEED_FILTER "SafetensorsSeedCorpus.*" SEED_ENV SAFETENSORS_FUZZ_CORPUS_DIR
  PREBUILT_LIBS audio_io_files SHARED)
