# Embedded sidecar files of GGUF packages, their private cache, and model
# directories.
audio_add_component(NAME audio_assets_sidecars COLD
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/assets/gguf_sidecars.cpp
  DEPS audio_io_files dade_pemrik)

runtime_test_sources(audio_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_assets_sidecars.cpp
  LIBS audio_assets_sidecars audio_test_support runtime_test_gguf_pemrik)
