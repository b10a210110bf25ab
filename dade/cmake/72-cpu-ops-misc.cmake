# CPU operator kernels, second group: ranges and sorting, reductions,
# repetition and concatenation, set/fill/triangle/diagonal/sleep, custom
# operators, hyper-connections, sparse-attention selection, the
# Walsh-Hadamard row transform, windows and relative positions, and the
# outer product.

set(DADE_CPU_OPS_MISC_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-sort.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-reduce.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-repeat.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-fill.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-custom.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-hc.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-sparse.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-hadamard.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-win.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-outer.cpp)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  list(APPEND DADE_CPU_OPS_MISC_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-outer_avx2.cpp
                                        ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-outer_avx512.cpp
                                        ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-sparse_avx2.cpp
                                        ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-sparse_avx512.cpp)
endif()

dade_add_component(NAME dade_cpu_ops_misc
  SOURCES ${DADE_CPU_OPS_MISC_SOURCES}
  DEPS dade_cpu_ops dade_cpu dade_ops_model dade_ops_basic dade_core)

foreach(t sort reduce repeat fill custom hc sparse hadamard win outer)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_kernels2_${t}.cpp)
    runtime_test_sources(dade_tests
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_kernels2_${t}.cpp
      LIBS dade_cpu_ops_misc)
  endif()
endforeach()
