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

# (Each runner is held to the family's staged transformer by the stage
# library's tests: packages/zizor-runtime/src/cpp/CMakeLists.txt.)

dv_add_component(NAME dv_minimax_h3_runner
  SOURCES
    ${DV_DIR}/src/model/diffusion/minimax_h3/classic_runner.cpp
  DEPS dv_minimax_h3 dv_support)
target_link_libraries(dv_model_builders PUBLIC dv_minimax_h3_runner)
