# The hyper-parameter record with its per-layer queries and layer patterns.
dezer_add_component(NAME dezer_hparams COLD
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-hparams.cpp
  DEPS dade_core)
