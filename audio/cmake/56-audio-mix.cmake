# Mixing recordings into the shape of a reference, with activity gates.
audio_add_component(NAME audio_mix
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/audio/mix.cpp
  DEPS audio_dsp)

# Its checks hide libsoxr, so that rate changes take the linear road the
# numpy reference follows: a process of its own.
runtime_add_test(NAME test_audio_mix
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_audio_mix.cpp
  LIBS audio_mix audio_io_json audio_test_support)
if(TARGET test_audio_mix)
  target_compile_definitions(test_audio_mix PRIVATE RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    AUDIO_DSP_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/tests/dsp_reference.py")
endif()
