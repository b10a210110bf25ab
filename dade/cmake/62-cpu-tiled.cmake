# Tiled quantised matrix multiply: the weight and activation tile records and
# the unpacks that fill them (the dispatch frame and micro-kernels join
# later).
dade_add_component(NAME dade_cpu_tiled
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/tiled/tiled-unpack.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-cpu/tiled/tiled-kernel.cpp
  DEPS dade_cpu dade_cpu_quants dade_core)

foreach(t unpack kernel)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_tiled_${t}.cpp)
    runtime_add_test(NAME test_tiled_${t}
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_tiled_${t}.cpp
      LIBS dade_cpu_tiled)
  endif()
endforeach()
