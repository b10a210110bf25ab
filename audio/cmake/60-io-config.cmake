# YAML documents over Debian's libyaml, and configuration maps (flat JSON,
# YAML mapping or key=value lines).
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)

audio_add_component(NAME audio_io_config COLD
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/io/yaml.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/io/config.cpp
  DEPS audio_io_json PkgConfig::YAML)

runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_io_yaml.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_io_config.cpp
  LIBS audio_io_config audio_test_support
  DEFINITIONS
    RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    AUDIO_YAML_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/tests/yaml_reference.py")
