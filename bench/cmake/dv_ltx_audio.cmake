# The LTX vocoder over ten seconds of sound (real-time factor, with the
# graph's construction and the first call's allocation apart) and its
# Snake-beta activation beside a plain read and write of the same bytes.
if(TARGET dv_test_support AND TARGET dv_fixtures)
  add_executable(bench_dv_ltx_audio ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_ltx_audio.cpp)
  target_include_directories(bench_dv_ltx_audio PRIVATE ${CMAKE_SOURCE_DIR}/durora-vodizodaz.ara/tests/support
                             ${CMAKE_SOURCE_DIR}/durora-vodizodaz.ara/tests)
  # the tests' catalogue helper comes with their reference runner's settings
  target_compile_definitions(bench_dv_ltx_audio PRIVATE RUNTIME_PYTHON="${RUNTIME_PYTHON}"
                             DV_REFERENCE_DIR="${CMAKE_SOURCE_DIR}/durora-vodizodaz.ara/tests/reference")
  target_link_libraries(bench_dv_ltx_audio PRIVATE bench_cpu_graph dv_ltx_audio_vae dv_fixtures dv_test_support
                        benchmark::benchmark)
endif()
