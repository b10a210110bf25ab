# Backend registry (look-ups, backend libraries loaded at run time) and the
# CPU backend, device and registration objects over the CPU executor.
dade_add_component(NAME dade_backend_reg
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-backend-reg.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/dade-cpu-backend.cpp
  DEPS dade_cpu dade_backend)

runtime_test_sources(dade_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_cpu_backend.cpp
  LIBS dade_backend_reg dade_ops_basic dade_ops_model)

if(RUNTIME_BUILD_TESTS)
  # Small backend libraries the registry tests load. They go to a directory
  # of their own under names no search looks for; the tests copy them under
  # the names they need. Built files must not be group-writable, or the
  # registry refuses them whatever the umask of the build. Their common body
  # compiles once; each library compiles only its entry points, a file that
  # includes no header.
  set(DADE_PLUGIN_DIR ${CMAKE_CURRENT_BINARY_DIR}/registry-plugins)
  set(DADE_REGISTRY_BIN_DIR ${CMAKE_CURRENT_BINARY_DIR}/registry-bin)
  add_library(dade_test_plugin_body OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/tests/loadable/test_backend_plugin.cpp)
  target_include_directories(dade_test_plugin_body PRIVATE ${DADE_INCLUDE_DIRS})
  set_target_properties(dade_test_plugin_body PROPERTIES CXX_VISIBILITY_PRESET hidden)

  function(dade_test_plugin TARGET)
    cmake_parse_arguments(P "" "OUTPUT_DIR;OUTPUT_NAME" "DEFS" ${ARGN})
    add_library(${TARGET} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/loadable/test_backend_plugin_entry.cpp
                $<TARGET_OBJECTS:dade_test_plugin_body>)
    target_compile_definitions(${TARGET} PRIVATE ${P_DEFS})
    set_target_properties(${TARGET} PROPERTIES
      PREFIX ""
      OUTPUT_NAME ${P_OUTPUT_NAME}
      LIBRARY_OUTPUT_DIRECTORY ${P_OUTPUT_DIR}
      CXX_VISIBILITY_PRESET hidden)
    add_custom_command(TARGET ${TARGET} POST_BUILD COMMAND chmod go-w $<TARGET_FILE:${TARGET}>)
  endfunction()

  dade_test_plugin(dade_plugin_a OUTPUT_DIR ${DADE_PLUGIN_DIR} OUTPUT_NAME plugin_a
    DEFS PLUGIN_NAME="plug-a" PLUGIN_DEVICES="ga" PLUGIN_SCORE=5)
  dade_test_plugin(dade_plugin_b OUTPUT_DIR ${DADE_PLUGIN_DIR} OUTPUT_NAME plugin_b
    DEFS PLUGIN_NAME="plug-b" PLUGIN_DEVICES="i" PLUGIN_SCORE=9)
  dade_test_plugin(dade_plugin_c OUTPUT_DIR ${DADE_PLUGIN_DIR} OUTPUT_NAME plugin_c
    DEFS PLUGIN_NAME="plug-c" PLUGIN_DEVICES="a" PLUGIN_SCORE=9)
  dade_test_plugin(dade_plugin_zero OUTPUT_DIR ${DADE_PLUGIN_DIR} OUTPUT_NAME plugin_zero
    DEFS PLUGIN_NAME="plug-zero" PLUGIN_DEVICES="g" PLUGIN_SCORE=0)
  dade_test_plugin(dade_plugin_plain OUTPUT_DIR ${DADE_PLUGIN_DIR} OUTPUT_NAME plugin_plain
    DEFS PLUGIN_NAME="plug-plain" PLUGIN_DEVICES="a")
  dade_test_plugin(dade_plugin_noinit OUTPUT_DIR ${DADE_PLUGIN_DIR} OUTPUT_NAME plugin_noinit
    DEFS PLUGIN_NAME="plug-noinit" PLUGIN_DEVICES="g" PLUGIN_SCORE=3 PLUGIN_NO_INIT)
  dade_test_plugin(dade_plugin_nullinit OUTPUT_DIR ${DADE_PLUGIN_DIR} OUTPUT_NAME plugin_nullinit
    DEFS PLUGIN_NAME="plug-nullinit" PLUGIN_DEVICES="g" PLUGIN_INIT_NULL)
  dade_test_plugin(dade_plugin_oldapi OUTPUT_DIR ${DADE_PLUGIN_DIR} OUTPUT_NAME plugin_oldapi
    DEFS PLUGIN_NAME="plug-oldapi" PLUGIN_DEVICES="g" PLUGIN_API_VERSION=2)
  # Beside the test program: found by the search of the executable's directory.
  dade_test_plugin(dade_plugin_exe OUTPUT_DIR ${DADE_REGISTRY_BIN_DIR} OUTPUT_NAME libdade-regexe-v
    DEFS PLUGIN_NAME="plug-exe" PLUGIN_DEVICES="a" PLUGIN_SCORE=1)

  runtime_add_test(NAME test_registry
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_registry.cpp
    LIBS dade_backend_reg)
  set_target_properties(test_registry PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${DADE_REGISTRY_BIN_DIR})
  # The registry loads nothing from a directory that group or others may write.
  add_custom_command(TARGET test_registry POST_BUILD COMMAND chmod go-w ${DADE_REGISTRY_BIN_DIR})
  target_compile_definitions(test_registry PRIVATE DADE_TEST_PLUGIN_DIR="${DADE_PLUGIN_DIR}")
  add_dependencies(test_registry dade_plugin_a dade_plugin_b dade_plugin_c dade_plugin_zero dade_plugin_plain
    dade_plugin_noinit dade_plugin_nullinit dade_plugin_oldapi dade_plugin_exe)
endif()
