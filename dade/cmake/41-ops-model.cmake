# Model-level operator constructors: rotary embedding, convolutions, pooling
# and resampling, generators and sorting, attention, sequence models, the
# sparse-attention indexer and hyper-connections, custom operators, losses
# and optimiser steps.
dade_add_component(NAME dade_ops_model
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-ops-model-rope.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-ops-model-conv.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-ops-model-pool.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-ops-model-gen.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-ops-model-attn.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-ops-model-ssm.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-ops-model-sparse.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-ops-model-custom.cpp
  DEPS dade_ops_basic dade_core)

# One test binary for the constructor tables, one for the transformer block.
set(DADE_OPS_MODEL_TESTS)
foreach(part rope conv pool gen attn ssm sparse custom)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_ops_model_${part}.cpp)
    list(APPEND DADE_OPS_MODEL_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_ops_model_${part}.cpp)
  endif()
endforeach()
if(DADE_OPS_MODEL_TESTS)
  runtime_test_sources(dade_tests SOURCES ${DADE_OPS_MODEL_TESTS} LIBS dade_ops_model)
endif()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_ops_model_block.cpp)
  runtime_test_sources(dade_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_ops_model_block.cpp
    LIBS dade_ops_model)
endif()
