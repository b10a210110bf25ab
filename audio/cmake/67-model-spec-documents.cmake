# Model spec documents: the checks of a document (helpers and vocabularies,
# option declarations, sections, the whole document), and the loader that
# reads a document and builds a model's resources from its source entry.
audio_add_component(NAME audio_model_spec_schema COLD
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/model_spec/schema/spec_checks.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/model_spec/schema/option_contracts.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/model_spec/schema/spec_sources.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/model_spec/schema/spec_sections.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/model_spec/schema/validate_spec.cpp
  DEPS audio_io_json audio_runtime_records)

audio_add_component(NAME audio_model_spec_loader COLD
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/model_spec/spec_loader.cpp
  DEPS audio_model_spec_schema audio_model_spec_paths audio_assets_bundles audio_runtime_records)

# The checks against tables of one-fault documents; the loader on temporary
# models; a seeded mutation fuzzer whose mutants a Python checker of the
# schema (written apart from the C++) classifies, run under the sanitizers
# by scripts/sanitize (its case names hold "Hostile").
runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_model_spec_schema.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_model_spec_loader.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_model_spec_fuzz.cpp
  LIBS audio_model_spec_loader audio_test_support runtime_test_gguf_pemrik runtime_test_audio_weights
  DEFINITIONS
    AUDIO_SPEC_SCHEMA_CHECKER="${PROJECT_SOURCE_DIR}/tests/reference/spec_schema.py"
    AUDIO_SPEC_DOCUMENTS="${CMAKE_CURRENT_SOURCE_DIR}/tests/model_specs")
