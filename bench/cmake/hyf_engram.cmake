# The Engram row gather from RAM and warm mapped part files against a plain
# decode loop on the same pool. The part writer and the model stand-in come
# from the test tree.
if(TARGET dezer_test_hyf_engram)
  add_executable(bench_hyf_engram ${CMAKE_CURRENT_SOURCE_DIR}/bench_hyf_engram.cpp)
  target_link_libraries(bench_hyf_engram PRIVATE dezer_test_hyf_engram benchmark::benchmark Threads::Threads)
endif()
