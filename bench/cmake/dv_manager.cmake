# The image worker's model manager: the resolved-list cache beside a cold
# resolution of 1,000 weights, and a capacity check on the mock MTL0 device
# with 5,000 registered weights. The mock device and the GGUF builder come
# from the tests' support, so the program exists only with the tests.
if(TARGET dv_model_manager AND TARGET runtime_test_fake_gpu_halden AND TARGET dv_test_support)
  add_executable(bench_dv_manager ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_manager.cpp)
  target_link_libraries(bench_dv_manager PRIVATE dv_model_manager dv_test_support runtime_test_fake_gpu_halden
                        runtime_test_gguf_halden benchmark::benchmark)
endif()
