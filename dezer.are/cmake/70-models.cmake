# Architecture classes: per-architecture hyper-parameters, tensors and
# graphs, and the factory's table of them. The model component creates these classes, so the two libraries
# link each other.
dezer_add_component(NAME dezer_models
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/factory.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/rodiv.cpp
  DEPS dezer_graph_context dezer_kv_cache dezer_model)
target_link_libraries(dezer_model PUBLIC dezer_models)

runtime_add_test(NAME test_models_rodiv
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_rodiv.cpp
  LIBS dezer_models dezer_rodiv dezer_test_support runtime_test_model)

runtime_add_test(NAME test_rodiv_adapter
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_adapter.cpp
  LIBS dezer_models dezer_rodiv dezer_test_support runtime_test_model runtime_test_fake_gpu)
