# Tiled processing of tensors too large for one graph: the axis planner, the
# wrapping split, the feathered merge, the driver that merges each tile on a
# worker thread while the next one is computed, and the row-streamed driver
# of a decode.
dv_add_component(NAME dv_tiling
  SOURCES ${DV_DIR}/src/runtime/tiling.cpp
  DEPS dv_core)
# The merge's element loops vectorise at -O3 (the tile, its weights and
# the output never alias); each keeps its element-at-a-time result.
set_source_files_properties(${DV_DIR}/src/runtime/tiling.cpp PROPERTIES COMPILE_OPTIONS -O3)

runtime_test_sources(dv_tests
  SOURCES
    ${DV_DIR}/tests/test_tiling_plan.cpp
    ${DV_DIR}/tests/test_tiling_process.cpp
    ${DV_DIR}/tests/test_tiling_rows.cpp
  LIBS dv_tiling)

# The inline merge is chosen once per process from the environment: its test
# runs in a process of its own with the switch set (to an empty value, which
# counts as set).
runtime_gtest_filter_test(NAME dv_tiling_inline_merge PROGRAM dv_tests FILTER TilingMergeModes.*
  ENVIRONMENT "ZORV_TILE_NO_ASYNC_MERGE=;DV_TILING_EXPECT_INLINE=1" TIMEOUT 120)
