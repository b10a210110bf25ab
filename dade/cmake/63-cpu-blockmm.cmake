# Blocked matrix multiply: register-tile kernels for float, half and
# bfloat16 slices of MUL_MAT, and for 32-value block weights against q8_0.
set(DADE_CPU_BLOCKMM_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/blockmm/sgemm.cpp)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  list(APPEND DADE_CPU_BLOCKMM_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/blockmm_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/blockmm_avx512.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/blockmm_q0_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/blockmm_q0_avx512.cpp)
endif()

dade_add_component(NAME dade_cpu_blockmm
  SOURCES ${DADE_CPU_BLOCKMM_SOURCES}
  DEPS dade_cpu dade_cpu_quants dade_core)
# the AVX-512 form's vpdpbusd and nibble split run only where the processor
# reports AVX-512 VNNI and GFNI (chosen at run time)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/blockmm_q0_avx512.cpp APPEND PROPERTY
               COMPILE_OPTIONS -mavx512vnni -mgfni)
endif()

# The product driver offers slices to it through the kernel table; as with
# the tiled road, the switch belongs to this component.
dade_component_source_definitions(dade_cpu_blockmm SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/kernels.cpp
                                  DEFINITIONS DADE_USE_CPU_BLOCKMM)
target_link_libraries(dade_cpu INTERFACE dade_cpu_blockmm)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_blockmm.cpp)
  runtime_test_sources(dade_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_blockmm.cpp
    LIBS dade_cpu_blockmm dade_backend_reg dade_ops_basic)
endif()
