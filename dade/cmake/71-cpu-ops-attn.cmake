# CPU operator kernels of the transformer path: fused attention (row kernel,
# key split, tiled block products), block scores of a block-sparse
# selection, soft-max, gated linear units and the UNARY operator.

set(DADE_CPU_OPS_ATTN_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-attn.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-attn-tiled.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-attn-scores.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-softmax.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-glu.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-unary.cpp)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  list(APPEND DADE_CPU_OPS_ATTN_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/ops-attn_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/ops-attn_avx512.cpp)
endif()

dade_add_component(NAME dade_cpu_ops_attn
  SOURCES ${DADE_CPU_OPS_ATTN_SOURCES}
  DEPS dade_cpu_ops dade_cpu dade_ops_basic dade_cpu_quants dade_core)

# Attention tests: every tests/test_kernels_attn*.cpp in one binary.
runtime_glob(DADE_KERNELS_ATTN_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_kernels_attn*.cpp)
if(DADE_KERNELS_ATTN_TESTS)
  runtime_test_sources(dade_tests
    SOURCES ${DADE_KERNELS_ATTN_TESTS}
    LIBS dade_cpu_ops_attn dade_ops_model)
endif()

foreach(t softmax glu unary)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_kernels_${t}.cpp)
    runtime_test_sources(dade_tests
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_kernels_${t}.cpp
      LIBS dade_cpu_ops_attn dade_ops_model)
  endif()
endforeach()
