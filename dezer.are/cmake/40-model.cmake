# The model object and architecture factory, the common hyper-parameter
# step, device placement and tensor loading, weight buffers, model queries
# and the public model functions.
dezer_add_component(NAME dezer_model COLD
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-model.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-model-tensors.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-model-api.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-model-hadamard.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-model-saver.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-model-split.cpp
  DEPS dezer_vocab dezer_loader dezer_hparams dade_backend_reg runtime_atomic_write)
