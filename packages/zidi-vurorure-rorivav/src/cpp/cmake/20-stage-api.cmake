# The stage library: the `dudavo_` interface over the language-model core
# (stage creation, seats, evaluation, decode hooks, rewinds and recurrent
# checkpoints, seat state snapshots, images and streams, settings) and the
# model file probes.
add_library(rodiv_stage_api STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_core.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_probes.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_checkpoint_policy.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_create.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_seats.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_eval.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_soft.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_hooks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_rewind.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_state.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_state_stream.cpp)
target_include_directories(rodiv_stage_api PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# The soft-token mixture rounds once per operation.
target_compile_options(rodiv_stage_api PRIVATE -ffp-contract=off)
target_link_libraries(rodiv_stage_api PUBLIC dezer_context dezer_models dezer_rodiv Threads::Threads)
runtime_library_code(rodiv_stage_api)

runtime_test_sources(corrow_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_policy.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_probes.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_checkpoints.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_seat_reset.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_stage.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_eval.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_state.cpp
  LIBS rodiv_stage_api runtime_test_model)

# The Engram side of creation and the decode hooks over the stand-in
# hy_v4_flash model. A program of its own: the stand-in replaces the
# process's table view, which a real hy_v4_flash model needs.
runtime_add_test(NAME test_stage_engram
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_engram.cpp
  LIBS rodiv_stage_api dezer_test_hyf_engram)
