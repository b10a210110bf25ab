# The song's second half: one full-width velocity layer over a 1,024-token
# prefix beside its products as plain MUL_MATs, and the Oobleck decoder of
# the song configuration over 64 latent frames as a real-time factor with
# its peak resident memory. The autoencoder's name table comes from the
# audio weight writer of the test support, so the program exists only with
# the tests.
if(TARGET runtime_test_audio_weights)
  add_executable(bench_doz2_flow ${CMAKE_CURRENT_SOURCE_DIR}/bench_doz2_flow.cpp)
  target_link_libraries(bench_doz2_flow PRIVATE audio_models_doz2_flow audio_codecs_oobleck runtime_test_audio_weights
    dade_pemrik benchmark::benchmark Threads::Threads)
endif()
