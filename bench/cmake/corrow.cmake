# corrow's work end to end on a generated model of 1.1B parameters: init
# with its resident memory, prompt and decode rates at 1, 4, 8 and all
# threads beside a plain read of the same bytes, a near-empty 22-layer
# model, and a seat's state exported and imported over the worker's frames
# beside a plain copy through the same channel, and decode steps with an
# attention profile beside full attention. The model generator comes
# from the test tree.
if(TARGET runtime_test_model)
  add_executable(bench_corrow ${CMAKE_CURRENT_SOURCE_DIR}/bench_corrow.cpp)
  target_link_libraries(bench_corrow PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        corrow_worker benchmark::benchmark Threads::Threads)
  # the attention-profile rows write their profile with the test tree's fixture
  target_compile_definitions(bench_corrow PRIVATE
    BENCH_LSA_PROFILE_PY="${PROJECT_SOURCE_DIR}/tests/reference/lsa_profile.py")
  # the decode rows through the worker run the program itself
  target_compile_definitions(bench_corrow PRIVATE BENCH_CORROW_PROGRAM="$<TARGET_FILE:corrow>")
  add_dependencies(bench_corrow corrow)
  # OpenBLAS is the prompt rows' anchor only (see bench_blockmm)
  if(OPENBLAS_FOUND)
    target_compile_definitions(bench_corrow PRIVATE BENCH_CORROW_OPENBLAS)
    target_link_libraries(bench_corrow PRIVATE PkgConfig::OPENBLAS)
  endif()
endif()
