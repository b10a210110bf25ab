# "encode_stages" over 64 pass-through links handing on a 64 MiB hidden
# state, beside a one-link chain over the same payload. The links are the
# tests' fake conditioners, so the program exists only with the tests.
if(TARGET zizor_test_fakes)
  add_executable(bench_dv_encode_stages ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_encode_stages.cpp)
  target_link_libraries(bench_dv_encode_stages PRIVATE zizor_test_fakes benchmark::benchmark)
endif()
