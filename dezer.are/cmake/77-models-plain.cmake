# The plain whole-model decoders of a few twists each (BLOOM, ChatGLM,
# BitNet, Chameleon, Baichuan, Apertus, Arcee, Arctic, Deci, CogVLM,
# CodeShell) and the CLIP name. The classes join the model library, their
# tests one source.
target_sources(dezer_models PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/bloom.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/chatglm.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/bitnet.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/chameleon.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/baichuan.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/apertus.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/arcee.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/arctic.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/deci.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/cogvlm.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/codeshell.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/clip.cpp)

# Their micro-batches, the forms the kit rows do not take against the numpy
# passes, Chameleon's image columns, the output rows, labels and refusals.
runtime_test_sources(dezer_model_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_plain_decoders.cpp
  LIBS dezer_context dezer_rodiv dezer_test_support runtime_test_model)
