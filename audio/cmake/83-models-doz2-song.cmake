# The song road: the pipeline from plan to audio (the handoff from the
# language model to the flow model and the tiled decoding), the LoRA
# adapters, the session and the loader the default registry lists third.
audio_add_component(NAME audio_models_doz2_song
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/doz2/doz2_pipeline.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/doz2/doz2_handoff.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/doz2/doz2_lora.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/doz2/doz2_session.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/doz2/doz2_loader.cpp
  DEPS audio_models_doz2_ar audio_models_doz2_flow audio_codecs_oobleck audio_runtime_session
    audio_runtime_registry)
target_link_libraries(audio_default_registry PUBLIC audio_models_doz2_song)
