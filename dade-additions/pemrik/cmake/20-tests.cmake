# Tests of the variant: its own tables, types and kernels, and the shared
# tests whose subject the variant changes, compiled against dade_pemrik
# (DADE_VARIANT_PEMRIK switches their expectations where the build differs).
set(PEMRIK_TEST_INCLUDES ${PEMRIK_DIR}/tests ${DADE_DIR}/tests)

function(pemrik_add_test NAME)
  cmake_parse_arguments(P "" "" "SOURCES" ${ARGN})
  runtime_add_test(NAME ${NAME} SOURCES ${P_SOURCES} LIBS dade_pemrik)
  if(TARGET ${NAME})
    target_include_directories(${NAME} PRIVATE ${PEMRIK_TEST_INCLUDES})
    target_compile_definitions(${NAME} PRIVATE RUNTIME_PYTHON="${RUNTIME_PYTHON}"
                               PEMRIK_REFERENCE_DIR="${PEMRIK_DIR}/tests/reference")
  endif()
endfunction()

pemrik_add_test(test_pemrik_tables SOURCES ${PEMRIK_DIR}/tests/test_pemrik_tables.cpp)
pemrik_add_test(test_pemrik_types SOURCES ${PEMRIK_DIR}/tests/test_pemrik_types.cpp)
pemrik_add_test(test_pemrik_kernels SOURCES ${PEMRIK_DIR}/tests/test_pemrik_kernels.cpp)
pemrik_add_test(test_pemrik_conv SOURCES ${PEMRIK_DIR}/tests/test_pemrik_conv.cpp)
pemrik_add_test(test_pemrik_dispatch SOURCES ${PEMRIK_DIR}/tests/test_pemrik_dispatch.cpp)
