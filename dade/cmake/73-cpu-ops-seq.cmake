# CPU operator kernels of the sequence, vision and training paths: state
# space and linear-attention recurrences, the gated delta rule and the
# triangular solve, image-to-column transforms, convolutions, pooling,
# resampling, padding and rolling, the loss and optimiser steps and the
# attention backward pass.

set(DADE_CPU_OPS_SEQ_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-ssm.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-rwkv.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-delta.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-im2col.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-conv.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-convt.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-resample.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-pool.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-train.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/ops-attn-back.cpp)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  list(APPEND DADE_CPU_OPS_SEQ_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/ops-delta_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/ops-delta_avx512.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/ops-ssm_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/ops-rwkv_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/ops-conv_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/ops-conv_avx512.cpp)
endif()

dade_add_component(NAME dade_cpu_ops_seq
  SOURCES ${DADE_CPU_OPS_SEQ_SOURCES}
  DEPS dade_cpu_ops dade_cpu dade_ops_model dade_ops_basic dade_core)

# One test binary per tests/test_kernels3_*.cpp.
runtime_glob(DADE_KERNELS3_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_kernels3_*.cpp)
foreach(src ${DADE_KERNELS3_TESTS})
  get_filename_component(name ${src} NAME_WE)
  runtime_test_sources(dade_tests
    SOURCES ${src}
    LIBS dade_cpu_ops_seq dade_ops_model)
endforeach()
