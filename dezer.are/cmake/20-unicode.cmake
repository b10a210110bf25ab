# Unicode services under the tokenizers: code points, the generated tables
# (dezer.are/scripts/gen-unicode-data.py writes unicode-data.cpp) and the
# pre-tokenizer splitting.
dezer_add_component(NAME dezer_unicode
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/unicode.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/unicode-data.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/unicode-split-custom.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/unicode-split.cpp)

# Debian's unicode-data package is the outside oracle of the tables.
runtime_test_sources(dezer_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_unicode_cpts.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_unicode_tables.cpp
  LIBS dezer_unicode
  DEFINITIONS UNICODE_DATA_DIR="/usr/share/unicode" RUNTIME_PYTHON_PATH="${RUNTIME_PYTHON}")

runtime_test_sources(dezer_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_unicode_split_custom.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_unicode_split.cpp
  LIBS dezer_unicode)
# The lazily built tables' first calls, made at once from several threads,
# must be the process's first.
runtime_test_alone(dezer_tests "^UnicodeLazy\\.ConcurrentFirstCallsAgree$" "^UnicodeSplit\\.ConcurrentFirstCallsAgree$")

# The table generator refuses to write tables whose counts do not hold.
runtime_python_test(NAME gen_unicode_data_refuses
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/scripts/tests/test_gen_unicode_data.py
  ARGS ${CMAKE_CURRENT_SOURCE_DIR}/scripts/gen-unicode-data.py)
