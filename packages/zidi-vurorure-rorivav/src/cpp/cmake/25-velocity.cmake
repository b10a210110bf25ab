# The key/value hand-over and the velocity stage: the export of a seat's
# keys and values as the prefix of a velocity network (`dudavo_`), and the
# `ynar_` interface that runs one layer range of such a network on its own
# graph. Both belong to the stage library.
target_sources(rodiv_stage_api PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_kv_export.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_velocity_load.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_velocity.cpp)

# The layer kernel and the export on real stages over the kit's model of
# 8 key/value heads of 128, read back from the cache directly.
runtime_test_sources(corrow_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_kv_export.cpp
  LIBS rodiv_stage_api runtime_test_model)

# The velocity stage: its refusals, graph reuse, a split network against
# the whole and both against the numpy network (tests/reference).
runtime_add_test(NAME test_stage_velocity
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_velocity.cpp
  LIBS rodiv_stage_api runtime_test_model runtime_test_python)
if(TARGET test_stage_velocity)
  target_compile_definitions(test_stage_velocity PRIVATE
    VELOCITY_REF_PY="${PROJECT_SOURCE_DIR}/tests/reference/velocity_ref.py")
endif()
