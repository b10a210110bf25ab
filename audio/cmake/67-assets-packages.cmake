# GGUF packages: NF4 weights decoded back to f32 (built without contraction,
# as every component, so the block scales round as a product then a sum),
# and the conversion of weight files into one package with its sidecars
# and spec document. pemrik_pack, a program of the test tree, drives the
# conversion for the tests and scripts/pemrik-pack.
audio_add_component(NAME audio_assets_nf4
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/assets/bnb_nf4.cpp
  DEPS audio_assets_sources audio_io_json)

audio_add_component(NAME audio_assets_package COLD
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/assets/gguf_package.cpp
  DEPS audio_assets_nf4 audio_assets_sources audio_io_files audio_io_json audio_model_spec_schema dade_pemrik
       runtime_atomic_write)

if(RUNTIME_BUILD_TESTS)
  add_executable(pemrik_pack ${CMAKE_CURRENT_SOURCE_DIR}/tests/pemrik_pack.cpp)
  target_link_libraries(pemrik_pack PRIVATE audio_assets_package)
  add_dependencies(audio_tests pemrik_pack)
endif()

# NF4 against numpy's packing and decoding; the conversion's table of rules
# and refusals over files of the audio weight writer, read back through the
# GGUF source, the sidecar readers and the Python GGUF reader; pemrik_pack
# on the voice-activity model directories.
runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_assets_nf4.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_assets_gguf_package.cpp
  LIBS audio_assets_package audio_assets_sidecars audio_test_support runtime_test_audio_weights
  DEFINITIONS
    AUDIO_NF4_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/tests/nf4_reference.py"
    AUDIO_GGUF_READER="${PROJECT_SOURCE_DIR}/tests/reference/gguf_reader.py"
    AUDIO_PEMRIK_PACK="$<TARGET_FILE:pemrik_pack>"
    AUDIO_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")

# scripts/pemrik-pack on the fixture tool's voice-activity directories, on
# the programs of this build.
runtime_python_test(NAME test_pemrik_pack_script SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_pemrik_pack_script.py
  ARGS ${PROJECT_SOURCE_DIR}/scripts/pemrik-pack ${CMAKE_BINARY_DIR} $<TARGET_FILE:vad-fixture>
  TIMEOUT 120)
