# FlashSR, the 16 kHz to 48 kHz super-resolution model: the weights, the
# graph, the CPU path and the long-input road. The tests compare both
# engines with the numpy FlashSR of flashsr_reference.py reading the same
# file.
audio_add_component(NAME audio_models_flashsr
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/flashsr/flashsr_weights.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/flashsr/flashsr_graph.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/flashsr/flashsr_dsp.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/flashsr/flashsr_model.cpp
  DEPS audio_weight_store audio_modules)
# The CPU path's loops over time vectorise at -O3 (their trip counts are
# known only at run time); every product and sum keeps its own rounding, as
# the library compiles without contraction.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/models/flashsr/flashsr_dsp.cpp
  PROPERTIES COMPILE_OPTIONS -O3)

runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_flashsr.cpp
  LIBS audio_models_flashsr audio_test_support runtime_test_audio_weights
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    AUDIO_MODELS_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests")

# The path choice reads PEMRIK_FLASHSR_DSP from the process's environment:
# one process per value (removed, empty, 1, 0, a value beginning with 0).
if(RUNTIME_BUILD_TESTS)
  foreach(choice unset empty 1 0 0x)
    if(choice STREQUAL "unset")
      set(env_change "PEMRIK_FLASHSR_DSP=unset:")
    elseif(choice STREQUAL "empty")
      set(env_change "PEMRIK_FLASHSR_DSP=set:")
    else()
      set(env_change "PEMRIK_FLASHSR_DSP=set:${choice}")
    endif()
    runtime_gtest_filter_test(NAME audio_tests:flashsr_dsp_choice_${choice} PROGRAM $<TARGET_FILE:audio_tests>
      FILTER FlashSrPathChoice.FollowsTheEnvironment ENVIRONMENT "FLASHSR_DSP_CASE=${choice}"
      ENVIRONMENT_MODIFICATION "${env_change}" TIMEOUT 120)
  endforeach()
endif()
