# The variant library dade_pemrik: shared core, quantised formats, GGUF,
# operator constructors, automatic differentiation (not the optimiser),
# backend layer, registry, scheduler, CPU executor, kernels, repacked
# weights and the blocked float products, without the indexer and hyper-connection operators this build
# lacks; plus the integer types, the added operators' builders and their
# CPU kernels. Nothing links both this and the shared components.
set(PEMRIK_SOURCES
  ${PEMRIK_DIR}/src/pemrik-types.cpp
  ${PEMRIK_DIR}/src/pemrik-ops.cpp
  ${PEMRIK_DIR}/src/cpu/pemrik-dot.cpp
  ${PEMRIK_DIR}/src/cpu/pemrik-cpu-dispatch.cpp
  ${PEMRIK_DIR}/src/cpu/ops-int8.cpp
  ${PEMRIK_DIR}/src/cpu/ops-audio.cpp)
# The BLAS matrix backend calls the installed CBLAS: Debian's OpenBLAS
# (libopenblas-dev), else the reference CBLAS (libblas-dev); without either
# the build has no such backend and the registry lists Metal and the CPU.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(PEMRIK_OPENBLAS QUIET IMPORTED_TARGET GLOBAL openblas)
endif()
set(PEMRIK_BLAS_DEFINITIONS)
if(PEMRIK_OPENBLAS_FOUND)
  set(PEMRIK_BLAS_LIBS PkgConfig::PEMRIK_OPENBLAS)
  set(PEMRIK_BLAS_DEFINITIONS DADE_USE_BLAS)
  set(PEMRIK_BLAS_PRIVATE_DEFINITIONS PEMRIK_BLAS_OPENBLAS)
else()
  find_library(PEMRIK_CBLAS_LIBRARY NAMES cblas blas)
  find_path(PEMRIK_CBLAS_INCLUDE cblas.h)
  if(PEMRIK_CBLAS_LIBRARY AND PEMRIK_CBLAS_INCLUDE)
    set(PEMRIK_BLAS_LIBS ${PEMRIK_CBLAS_LIBRARY})
    set(PEMRIK_BLAS_DEFINITIONS DADE_USE_BLAS)
  endif()
endif()
if(PEMRIK_BLAS_DEFINITIONS)
  list(APPEND PEMRIK_SOURCES ${PEMRIK_DIR}/src/blas/pemrik-blas.cpp)
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  list(APPEND PEMRIK_SOURCES ${PEMRIK_DIR}/src/arch/x86/pemrik-dot_avx2.cpp)
endif()

dade_add_variant(NAME dade_pemrik
  CONFIG dade-pemrik-config.h
  DEFINITIONS DADE_VARIANT_PEMRIK ${PEMRIK_BLAS_DEFINITIONS}
  COMPONENTS dade_core dade_cpu_quants dade_gguf dade_ops_basic dade_ops_model dade_autodiff dade_backend
             dade_backend_reg dade_backend_sched dade_cpu dade_cpu_ops dade_cpu_ops_attn
             dade_cpu_ops_misc dade_cpu_ops_seq dade_cpu_repack dade_cpu_blockmm
  EXCLUDE dade-ops-model-sparse.cpp dade-cpu/ops-hc.cpp dade-cpu/ops-sparse.cpp
  SOURCES ${PEMRIK_SOURCES}
  INCLUDE_DIRS ${PEMRIK_DIR}/include ${PEMRIK_DIR}/src ${PEMRIK_DIR}/src/cpu)
if(PEMRIK_BLAS_DEFINITIONS)
  target_link_libraries(dade_pemrik PUBLIC ${PEMRIK_BLAS_LIBS})
  if(PEMRIK_BLAS_PRIVATE_DEFINITIONS)
    set_source_files_properties(${PEMRIK_DIR}/src/blas/pemrik-blas.cpp PROPERTIES
      COMPILE_DEFINITIONS ${PEMRIK_BLAS_PRIVATE_DEFINITIONS})
  endif()
  if(PEMRIK_CBLAS_INCLUDE)
    target_include_directories(dade_pemrik PRIVATE ${PEMRIK_CBLAS_INCLUDE})
  endif()
endif()
