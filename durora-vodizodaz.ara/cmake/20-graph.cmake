# Graph plumbing of the runner: cut markers and graph layout, segment plans
# with their building, validation and cache, the compute workspace and the
# runner's output caches.
dv_add_component(NAME dv_graph
  SOURCES
    ${DV_DIR}/src/core/log_shim.cpp
    ${DV_DIR}/src/core/graph_cut.cpp
    ${DV_DIR}/src/core/segment_plan.cpp
    ${DV_DIR}/src/core/segment_plan_build.cpp
    ${DV_DIR}/src/core/plan_cache.cpp)

runtime_test_sources(dv_tests
  SOURCES
    ${DV_DIR}/tests/test_graph_cut.cpp
    ${DV_DIR}/tests/test_segment_plan.cpp
    ${DV_DIR}/tests/test_plan_cache.cpp
  LIBS dv_graph
  INCLUDES ${DV_DIR}/tests ${PROJECT_SOURCE_DIR}/dade/tests)
