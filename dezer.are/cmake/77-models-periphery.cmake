# The periphery decoders whose classes build on the families above: GPT-2
# and GPT-NeoX over StarCoder's layers, and the whole-model decoders of
# the Qwen pattern, the latent-key decoder, the bidirectional ones and the
# window/full pair of their own. The classes join the model library, their
# tests one source.
target_sources(dezer_models PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/gpt2.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/gptneox.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/smollm3.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/seed-oss.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/pockettts.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/plamo3.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/plm.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/sensenova-u1.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/dream.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/eurobert.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/domyn-edge.cpp)

# Labels, tied and biased heads, the parallel residual, the position table's
# bound, and the refusals of each class.
runtime_add_test(NAME test_models_periphery
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_periphery.cpp
  LIBS dezer_context dezer_rodiv dezer_test_support runtime_test_model)
