# The classic runners of the two audio-video families: LTX audio-video (its
# packed latent, host rotary tables, text contexts and connectors, one graph
# over the whole transformer) and MiniMax-H3 (its packed latent, noise
# levels from the two flow shifts, sequence layout and one graph), and
# their factories in the model builders' table.
dv_add_component(NAME dv_ltxav_runner
  SOURCES
    ${DV_DIR}/src/model/diffusion/ltxv/ltxav_runner.cpp
  DEPS dv_ltxv dv_support)
target_link_libraries(dv_model_builders PUBLIC dv_ltxav_runner)

# Each runner against the family's staged transformer on the same tiny
# weights (one evaluation within 1e-5, a guided engine pass within 1e-4 of
# a numpy loop over the staged outputs), the tables against plain formulas,
# the packing and the refusals: a program of its own, beside the staged
# forms it links.
runtime_add_test(NAME dv_av_runner_tests
  SOURCES ${DV_DIR}/tests/test_ltxav_runner.cpp
  LIBS dv_ltxav_runner dv_ltx25 dv_model_builders dv_engine dv_fixtures dv_model_loader dv_test_support)
if(RUNTIME_BUILD_TESTS)
  target_include_directories(dv_av_runner_tests PRIVATE ${DV_DIR}/tests ${PROJECT_SOURCE_DIR}/dade/tests)
  target_compile_definitions(dv_av_runner_tests PRIVATE RUNTIME_PYTHON="${RUNTIME_PYTHON}"
                             DV_REFERENCE_DIR="${DV_DIR}/tests/reference")
endif()

dv_add_component(NAME dv_minimax_h3_runner
  SOURCES
    ${DV_DIR}/src/model/diffusion/minimax_h3/classic_runner.cpp
  DEPS dv_minimax_h3 dv_support)
target_link_libraries(dv_model_builders PUBLIC dv_minimax_h3_runner)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_av_runner_tests PRIVATE ${DV_DIR}/tests/test_minimax_h3_runner.cpp)
  target_link_libraries(dv_av_runner_tests PRIVATE dv_minimax_h3_runner dv_minimax_h3_stage)
endif()
