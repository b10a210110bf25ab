# Runtime support the model code and the tokenizers share: the host helpers
# over tensor-library tensors (timestep embedding, tensor file reader, ...),
# image and tensor conversions, prompt emphasis parsing and the
# regular-expression wrapper over oniguruma.
#
# Oniguruma is opened at run time under its shared-object name, never linked:
# the library also defines regcomp, regexec and regfree, which linked into a
# program would take the place of the C library's POSIX functions for every
# other user in the process (GoogleTest's death-test matching among them).
find_package(PkgConfig REQUIRED)
pkg_check_modules(DV_ONIG REQUIRED oniguruma)
find_library(DV_ONIG_FILE NAMES onig HINTS ${DV_ONIG_LIBRARY_DIRS} REQUIRED)
file(REAL_PATH ${DV_ONIG_FILE} DV_ONIG_REAL)
get_filename_component(DV_ONIG_REAL_NAME ${DV_ONIG_REAL} NAME)
string(REGEX MATCH "^libonig\\.so\\.[0-9]+" DV_ONIG_SONAME "${DV_ONIG_REAL_NAME}")
if(NOT DV_ONIG_SONAME)
  message(FATAL_ERROR "cannot tell the shared-object name of ${DV_ONIG_REAL}")
endif()

dv_add_component(NAME dv_support
  SOURCES
    ${DV_DIR}/src/core/tensor_util.cpp
    ${DV_DIR}/src/core/image_convert.cpp
    ${DV_DIR}/src/core/prompt_attention.cpp
    ${DV_DIR}/src/core/regex.cpp
  DEPS dv_core dv_graph)
target_include_directories(dv_support PRIVATE ${DV_ONIG_INCLUDE_DIRS})
set_source_files_properties(${DV_DIR}/src/core/regex.cpp PROPERTIES
  COMPILE_DEFINITIONS DV_ONIG_LIBRARY="${DV_ONIG_SONAME}")
target_link_libraries(dv_support PRIVATE ${CMAKE_DL_LIBS})

runtime_test_sources(dv_tests
  SOURCES
    ${DV_DIR}/tests/test_tensor_util.cpp
    ${DV_DIR}/tests/test_image_convert.cpp
    ${DV_DIR}/tests/test_prompt_attention.cpp
    ${DV_DIR}/tests/test_regex.cpp
  LIBS dv_support
  INCLUDES ${DV_DIR}/tests ${PROJECT_SOURCE_DIR}/dade/tests)
