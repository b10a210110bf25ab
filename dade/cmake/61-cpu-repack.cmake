# Repacked quantised weights: the "CPU_REPACK" buffer type, the interleaved
# re-layouts, the four-row activation quantisers, the interleaved kernels
# (portable, and AVX2 beside them) and the traits that compute MUL_MAT and
# MUL_MAT_ID over such weights.
set(DADE_CPU_REPACK_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/repack/repack-layout.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/repack/repack-quant.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/repack/repack-kernels.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/repack/repack-kernels-k.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/repack/repack-kernels-q8.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/repack/repack-traits.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/repack/repack-buffer.cpp)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  list(APPEND DADE_CPU_REPACK_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/repack_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/repack_k_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/repack_k_avx512.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/repack_avx512.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/repack_avxvnni.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/repack_q8_0_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/repack_q8_0_avx512.cpp)
endif()

dade_add_component(NAME dade_cpu_repack
  SOURCES ${DADE_CPU_REPACK_SOURCES}
  DEPS dade_cpu dade_cpu_quants dade_backend_reg dade_backend dade_core)
# the AVX-512 q4_K, q4_0 and q8_0 products also take the VNNI byte dot products
# (chosen at run time by that feature)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/repack_k_avx512.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/repack_avx512.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/repack_q8_0_avx512.cpp APPEND PROPERTY
               COMPILE_OPTIONS -mavx512vnni)
endif()

# The executor offers nodes to the buffer type's traits and the CPU device
# lists it among its extra buffer types: the archives depend on each other.
target_compile_definitions(dade_cpu PRIVATE DADE_USE_CPU_REPACK)
target_compile_definitions(dade_backend_reg PRIVATE DADE_USE_CPU_REPACK)
target_link_libraries(dade_cpu INTERFACE dade_cpu_repack)

foreach(t layout quant kernels kernels_k matmul buffer)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_repack_${t}.cpp)
    runtime_test_sources(dade_tests
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_repack_${t}.cpp
      LIBS dade_cpu_repack dade_backend_reg dade_ops_basic dade_cpu_ops)
  endif()
endforeach()
