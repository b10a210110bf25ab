# Chunked state files (XXH64, manifests, the chunked writer and reader) and
# the state splitter and composed reader: a library of their own, which
# needs nothing of the language-model core.
add_library(dudavo_state_file STATIC ${CMAKE_CURRENT_SOURCE_DIR}/stage_state_file.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_state_split.cpp)
target_include_directories(dudavo_state_file PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# XXH64 is Debian's libxxhash
find_path(XXHASH_INCLUDE_DIR xxhash.h REQUIRED)
find_library(XXHASH_LIBRARY NAMES xxhash REQUIRED)
target_include_directories(dudavo_state_file PRIVATE ${XXHASH_INCLUDE_DIR})
target_link_libraries(dudavo_state_file PRIVATE ${XXHASH_LIBRARY})
runtime_library_code(dudavo_state_file)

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
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_batch.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_mtp.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_soft.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_hooks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_rewind.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_state.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_state_stream.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_reports.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stage_warmup.cpp)
target_include_directories(rodiv_stage_api PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# The soft-token mixture rounds once per operation.
target_compile_options(rodiv_stage_api PRIVATE -ffp-contract=off)
target_link_libraries(rodiv_stage_api PUBLIC dudavo_state_file zorv_lsa dezer_context dezer_models dezer_rodiv Threads::Threads)
runtime_library_code(rodiv_stage_api)

runtime_test_sources(corrow_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_policy.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_probes.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_checkpoints.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_seat_reset.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_stage.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_eval.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_mtp.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_batch.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_state.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_state_file.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_state_split.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_lsa_runtime.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_reports.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_warmup.cpp
  LIBS rodiv_stage_api runtime_test_model
  DEFINITIONS LSA_PROFILE_PY="${PROJECT_SOURCE_DIR}/tests/reference/lsa_profile.py")

# The Engram side of creation and the decode hooks over the stand-in
# hy_v4_flash model. A program of its own: the stand-in replaces the
# process's table view, which a real hy_v4_flash model needs.
runtime_add_test(NAME test_stage_engram
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_stage_engram.cpp
  LIBS rodiv_stage_api dezer_test_hyf_engram)

# XXH64 of the state files against a standard-library Python transcription.
if(RUNTIME_BUILD_TESTS)
  add_executable(xxh64_lengths ${CMAKE_CURRENT_SOURCE_DIR}/tests/xxh64_lengths.cpp)
  target_link_libraries(xxh64_lengths PRIVATE dudavo_state_file)
  runtime_test_code(xxh64_lengths)
  runtime_python_test(NAME stage_xxh64_reference SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/xxh64_ref.py
    ARGS $<TARGET_FILE:xxh64_lengths>)
endif()
