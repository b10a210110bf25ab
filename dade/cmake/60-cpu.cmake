# CPU executor: thread pool, graph planning and compute, matrix-product
# drivers, element-wise kernels, vector helpers, scalar access, conversions
# and processor features.
dade_add_component(NAME dade_cpu
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/dade-cpu.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/matmul.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/binary-ops.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/unary-ops.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/vec.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/vec-math.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/scalar.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/cpu-features.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/cpu-quota.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/kernels.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/vec_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/vec_avx512.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/vec-math_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/binary_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/convert_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/matmul-panel_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/matmul-tiles_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/matmul-panel_avx512.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/matmul-tiles_avx512.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/matmul-chains_avx512.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/matmul-q8-tiles_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/matmul-q8-tiles_avx512.cpp
  DEPS dade_cpu_quants dade_backend dade_core)
# the q8_0 tiles take the VNNI byte dot products (chosen at run time, with
# the q8_0 dot product's AVX-512 form)
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/matmul-q8-tiles_avx512.cpp APPEND PROPERTY
             COMPILE_OPTIONS -mavx512vnni)

# The per-type table of dade_cpu_quants names dot products and conversions
# defined here: the two archives depend on each other.
target_link_libraries(dade_cpu_quants INTERFACE dade_cpu)

runtime_test_sources(dade_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_cpu_pool.cpp LIBS dade_cpu dade_ops_model dade_ops_basic runtime_test_cpu_mask)
# the control group's CPU quota over fake cgroup trees, beside the tests'
# own reader of it
runtime_test_sources(dade_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_cpu_quota.cpp LIBS dade_cpu runtime_test_cpu_mask)
# The fusion switch is read once per process, before any other test of the
# program could have started the executor: a program of its own.
runtime_add_test(NAME test_cpu_compute EACH_CASE SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_cpu_compute.cpp LIBS dade_cpu dade_ops_basic)
runtime_test_sources(dade_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_cpu_vec.cpp LIBS dade_cpu dade_ops_basic)
runtime_test_sources(dade_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_cpu_vec_math.cpp LIBS dade_cpu)
runtime_test_sources(dade_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_cpu_elementwise.cpp LIBS dade_cpu dade_ops_basic)
runtime_test_sources(dade_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_cpu_matmul.cpp LIBS dade_cpu dade_ops_basic)
runtime_test_sources(dade_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_cpu_q8_tiles.cpp LIBS dade_cpu dade_ops_basic)
runtime_test_sources(dade_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_cpu_scalar.cpp LIBS dade_cpu dade_ops_basic)

# The executor reaches the operator kernels through its kernel table, while
# the kernel libraries are built on the executor: link them as one group
# once every fragment is read.
function(_dade_cpu_link_kernels)
  foreach(lib dade_cpu_ops dade_cpu_ops_attn dade_cpu_ops_misc dade_cpu_ops_seq)
    if(TARGET ${lib})
      target_link_libraries(dade_cpu INTERFACE ${lib})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL _dade_cpu_link_kernels)

# Whole graphs through the executor once the operator kernels are linked.
runtime_test_sources(dade_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_cpu_graph.cpp
                 LIBS dade_cpu dade_ops_model dade_ops_basic)
