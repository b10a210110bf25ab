# The expert slot runtime: installs into host slots against a four-thread
# pread, and the slot operator against the expert products of one token.
# The MoE expert cache: decode on the fake GPU-like device with half the
# experts cached against all resident, and the policy's hit rate. The model
# generator and the fake device come from the test tree.
if(TARGET runtime_test_model)
  add_executable(bench_moe_slot ${CMAKE_CURRENT_SOURCE_DIR}/bench_moe_slot.cpp)
  target_link_libraries(bench_moe_slot PRIVATE dezer_moe_slot dezer_moe_cache dezer_context dezer_rodiv dade_cpu
                        runtime_test_model runtime_test_fake_gpu bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
