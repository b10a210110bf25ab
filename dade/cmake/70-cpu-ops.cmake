# CPU operator kernels: the shared kernel frame, copies and conversions, row
# gather and scatter, normalisation, rotary embedding, additions, scale,
# clamp and activations with parameters.

set(DADE_CPU_OPS_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-frame.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-cpy.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-rows.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-norm.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-rope.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-add.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-scale.cpp)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  list(APPEND DADE_CPU_OPS_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/ops-vec_avx2.cpp)
endif()

dade_add_component(NAME dade_cpu_ops
  SOURCES ${DADE_CPU_OPS_SOURCES}
  DEPS dade_cpu dade_ops_model dade_ops_basic dade_cpu_quants dade_core)

# Kernel tests (tests/kernel_harness.h runs nodes on any number of threads).
function(dade_kernel_test NAME)
  runtime_test_sources(dade_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/${NAME}.cpp
    LIBS dade_cpu_ops ${ARGN})
endfunction()

foreach(t harness cpy rows norm rope add scale)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_kernels_${t}.cpp)
    dade_kernel_test(test_kernels_${t})
  endif()
endforeach()
