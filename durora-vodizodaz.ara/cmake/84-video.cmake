# The video road: host tensor fills in the core, the audio downmix and
# resampling and the audio-video latent packing in the request steps'
# library.
target_sources(dv_core PRIVATE ${DV_DIR}/src/core/tensor_fill.cpp)
target_sources(dv_generation PRIVATE
  ${DV_DIR}/src/runtime/audio_resample.cpp
  ${DV_DIR}/src/pipeline/av_latent_packing.cpp)
set_source_files_properties(${DV_DIR}/src/runtime/audio_resample.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)

# Against reference/audio_resample_reference.py (numpy) and known values.
runtime_test_sources(dv_tests LIBS dv_generation SOURCES ${DV_DIR}/tests/test_audio_resample.cpp)
