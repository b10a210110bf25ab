# Quantised block formats: reference quantisers, dequantisers, validation and
# the quantisation entry point (dade_quants, built into the core); the CPU
# conversion entries, dot products and per-type table (dade_cpu_quants).

# The type table of the core names the reference quantisers and dequantisers,
# so their sources (dade-quants*.cpp) are built into dade_core (10-core.cmake);
# dade_quants names that part of the core for the components that use it.
add_library(dade_quants INTERFACE)
target_link_libraries(dade_quants INTERFACE dade_core)

set(DADE_CPU_QUANTS_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/quants.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/dade-cpu-traits.cpp)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  list(APPEND DADE_CPU_QUANTS_SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/quants_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/quants_avx512.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/quants_avxvnni.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/quants_q4_0_rows_avx2.cpp)
endif()

dade_add_component(NAME dade_cpu_quants
  SOURCES ${DADE_CPU_QUANTS_SOURCES}
  DEPS dade_quants)
# its AVX-512 q4_0 and q8_0 products take the VNNI byte dot products
# (chosen at run time by that feature)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/quants_avx512.cpp APPEND PROPERTY
               COMPILE_OPTIONS -mavx512vnni)
  # the q4_0 rows forms (quants_q4_0_rows.h) scheduled before register
  # allocation too, which GCC does not do on x86 by default: the same
  # instructions in an order that keeps more loads and byte products in
  # flight
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/quants_avxvnni.cpp
                        ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/quants_q4_0_rows_avx2.cpp
                 APPEND PROPERTY COMPILE_OPTIONS -fschedule-insns -fsched-pressure)
  endif()
endif()

foreach(t formats roundtrip dot validate chunk)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_quants_${t}.cpp)
    runtime_test_sources(dade_tests
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_quants_${t}.cpp
      LIBS dade_cpu_quants)
  endif()
endforeach()
# the rounding and the neighbour search against numpy (tests/reference/)
runtime_test_sources(dade_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_quants_search.cpp
  LIBS dade_cpu_quants
  DEFINITIONS DADE_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
