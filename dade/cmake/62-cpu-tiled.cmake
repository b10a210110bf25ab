# Tiled quantised matrix multiply: switches, gates and work size, the
# dispatch frame, the tile records and their unpacks, the micro-kernel
# (portable reference; AVX2, AVX-VNNI, AVX-512 VNNI and AMX forms picked at
# run time) and the window stores.
set(DADE_CPU_TILED_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/tiled/tiled.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/tiled/tiled-unpack.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/tiled/tiled-kernel.cpp)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  list(APPEND DADE_CPU_TILED_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/tiled_avx2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/tiled_avxvnni.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/tiled_avx512.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/tiled_amx_avx512.cpp)
endif()

dade_add_component(NAME dade_cpu_tiled
  SOURCES ${DADE_CPU_TILED_SOURCES}
  DEPS dade_cpu dade_cpu_quants dade_core)

# The executor's product kernels offer their nodes to the road: the archives
# depend on each other. The switch belongs to this component, so that a
# worker's build of the library that leaves the road out does not name it:
# it is set on the kernel table's source in the component's name, and a
# build that takes this component sets it there too.
# the AVX-512 micro-kernel also takes the VNNI dot products (chosen at run
# time by that feature)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/tiled_avx512.cpp APPEND PROPERTY
               COMPILE_OPTIONS -mavx512vnni)
  # the tile-unit form: AMX tiles and their byte products
  set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/arch/x86/tiled_amx_avx512.cpp APPEND PROPERTY
               COMPILE_OPTIONS -mavx512vnni -mamx-tile -mamx-int8)
endif()
dade_component_source_definitions(dade_cpu_tiled SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/kernels.cpp
                                  DEFINITIONS DADE_USE_CPU_TILED)
target_link_libraries(dade_cpu INTERFACE dade_cpu_tiled)

foreach(t unpack kernel matmul)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_tiled_${t}.cpp)
    runtime_test_sources(dade_tests
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_tiled_${t}.cpp
      LIBS dade_cpu_tiled dade_backend_reg dade_ops_basic)
  endif()
endforeach()
