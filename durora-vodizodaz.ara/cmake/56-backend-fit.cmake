# Graph memory budgets (the `max_vram` text resolved to bytes per backend)
# and the automatic backend fit that places a model's components on
# devices, RAM and disk at load, with the autoencoder decode retry rule.
dv_add_component(NAME dv_budget COLD
  SOURCES ${DV_DIR}/src/core/graph_budget.cpp
  DEPS dv_graph)

dv_add_component(NAME dv_backend_fit COLD
  SOURCES ${DV_DIR}/src/core/backend_fit.cpp
  DEPS dv_budget dv_backend dv_model_loader dv_pipeline)

runtime_test_sources(dv_tests
  SOURCES
    ${DV_DIR}/tests/test_graph_budget.cpp
    ${DV_DIR}/tests/test_backend_fit.cpp
  LIBS dv_backend_fit runtime_test_fake_gpu_halden)
