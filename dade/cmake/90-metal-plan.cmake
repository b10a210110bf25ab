# The Metal backend's host-side planning: device records, operator support,
# product path choice and scratch sizes, over a platform interface that a
# test fills with a recording fake (this platform has no Metal framework).
# Linked only by its test programs and the benchmark: no shipped program
# registers a Metal device.
set(DADE_METAL_PLAN_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-metal/dade-metal.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-metal/dade-metal-common.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-metal/dade-metal-device.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-metal/dade-metal-encode.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-metal/dade-metal-flash-attn.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-metal/dade-metal-fusion.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-metal/dade-metal-mul-mat.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-metal/dade-metal-support.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-metal/dade-metal-tuning.cpp)
add_library(dade_metal_plan STATIC ${DADE_METAL_PLAN_SOURCES})
target_include_directories(dade_metal_plan PUBLIC ${DADE_INCLUDE_DIRS})
target_compile_options(dade_metal_plan PRIVATE ${DADE_COMPILE_OPTIONS})
target_link_libraries(dade_metal_plan PUBLIC dade_backend_reg dade_ops_basic dade_ops_model)
runtime_library_code(dade_metal_plan)

runtime_add_test(NAME dade_metal_plan_tests PREFIX "metal_plan."
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_metal_plan.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_metal_graph_plan.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_metal_attention_plan.cpp
  LIBS dade_metal_plan)
if(TARGET dade_metal_plan_tests)
  target_include_directories(dade_metal_plan_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
endif()

# The image worker's flavour: the same sources over that build of the tensor
# library (dade_halden: its operator and type numbers), with what its
# additions give the Metal backend (dade-halden-metal.h: the expert
# product's pre-scaling, the 8-bit float copies). dade_halden is defined
# after this directory, so the flavour and its tests are made once the whole
# tree is known, and only where that build exists.
set_property(GLOBAL PROPERTY DADE_METAL_PLAN_SOURCES ${DADE_METAL_PLAN_SOURCES})
set_property(GLOBAL PROPERTY DADE_METAL_PLAN_TESTS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
function(_dade_metal_plan_halden)
  if(NOT TARGET dade_halden)
    return()
  endif()
  get_property(sources GLOBAL PROPERTY DADE_METAL_PLAN_SOURCES)
  get_property(tests GLOBAL PROPERTY DADE_METAL_PLAN_TESTS_DIR)
  get_property(options GLOBAL PROPERTY DADE_COMPILE_OPTIONS)
  add_library(dade_metal_plan_halden STATIC ${sources})
  target_compile_definitions(dade_metal_plan_halden PUBLIC DADE_METAL_EXTENSION_CONFIG="dade-halden-metal.h")
  target_compile_options(dade_metal_plan_halden PRIVATE ${options})
  target_link_libraries(dade_metal_plan_halden PUBLIC dade_halden)
  runtime_library_code(dade_metal_plan_halden)
  runtime_add_test(NAME dade_metal_plan_halden_tests PREFIX "metal_plan."
    SOURCES ${tests}/test_metal_prescale.cpp ${tests}/test_metal_halden_support.cpp
    LIBS dade_metal_plan_halden)
  if(TARGET dade_metal_plan_halden_tests)
    target_include_directories(dade_metal_plan_halden_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _dade_metal_plan_halden)

# The registration's state is the process's: one entry per environment.
if(TARGET dade_metal_plan_tests)
  foreach(case "unset;1" "2;2" "0;0" "x;0" "20;16")
    list(GET case 0 devices)
    list(GET case 1 expect)
    set(env "METAL_PLAN_EXPECT_DEVICES=${expect};AGX_RELAX_CDM_CTXSTORE_TIMEOUT=7")
    if(NOT devices STREQUAL "unset")
      list(APPEND env "DADE_METAL_DEVICES=${devices}")
    endif()
    runtime_gtest_filter_test(NAME metal_plan.registration_devices_${devices} PROGRAM dade_metal_plan_tests
      FILTER MetalRegistration.* ENVIRONMENT "${env}" TIMEOUT 60)
  endforeach()

  # No shipped program carries the planner (so none can register a Metal
  # device); checked on the linked programs once the whole tree is known.
  function(_dade_metal_plan_symbols_test)
    set(programs)
    foreach(p halden corrow pemrik-host)
      if(TARGET ${p})
        list(APPEND programs $<TARGET_FILE:${p}>)
      endif()
    endforeach()
    runtime_python_test(NAME metal_plan.not_in_programs SCRIPT ${PROJECT_SOURCE_DIR}/dade/tests/check_no_metal_plan.py
      ARGS ${programs}
      TIMEOUT 120)
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _dade_metal_plan_symbols_test)
endif()
