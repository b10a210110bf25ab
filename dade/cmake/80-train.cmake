# Automatic differentiation of compute graphs, and the training loop built
# on it: datasets, results, the optimisation context with its static
# accumulators and moments, evaluation through the scheduler, epochs and
# whole trainings.
dade_add_component(NAME dade_autodiff
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-autodiff.cpp
  DEPS dade_ops_model dade_ops_basic dade_core)

runtime_test_sources(dade_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_autodiff_grad.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_autodiff_struct.cpp
  LIBS dade_autodiff dade_cpu dade_ops_model)

dade_add_component(NAME dade_opt
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-opt.cpp
  DEPS dade_autodiff dade_backend_sched dade_backend dade_core)

if(TARGET dade_backend_reg)
  runtime_test_sources(dade_tests
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_opt_data.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_opt_train.cpp
    LIBS dade_opt dade_backend_reg dade_ops_basic)
endif()
