# The variant library dade_pemrik: shared core, quantised formats, GGUF,
# operator constructors, automatic differentiation (not the optimiser),
# backend layer, registry, scheduler, CPU executor, kernels, repacked
# weights and the blocked float products, without the indexer and hyper-connection operators this build
# lacks; plus the integer types, the added operators' builders and their
# CPU kernels. Nothing links both this and the shared components. Its GGUF
# reader and writer are the shared build's objects: the integer types'
# trailers are the core's, and the build agrees on every definition the
# GGUF sources read. So are the objects of DADE_CHECKED_OBJECT_SOURCES
# (dade/CMakeLists.txt: most operator kernels, the backend's host buffer and
# the scheduler's front), which read no switch and no operator number, and
# whose tensor record is this build's.
set(PEMRIK_SOURCES
  ${PEMRIK_DIR}/src/pemrik-types.cpp
  ${PEMRIK_DIR}/src/pemrik-ops.cpp
  ${DADE_DIR}/src/dade-ops-add1.cpp
  ${DADE_DIR}/src/dade-ops-diag-mask.cpp
  ${PEMRIK_DIR}/src/cpu/pemrik-dot.cpp
  ${PEMRIK_DIR}/src/cpu/pemrik-cpu-dispatch.cpp
  ${PEMRIK_DIR}/src/cpu/ops-int8.cpp
  ${PEMRIK_DIR}/src/cpu/ops-audio.cpp
  ${DADE_DIR}/src/dade-cpu/ops-diag-mask.cpp)
# The BLAS matrix backend calls the installed CBLAS, opened at run time by
# the absolute path found here: Debian's OpenBLAS (libopenblas-dev), else
# the reference CBLAS (libblas-dev); the versioned name the package keeps
# across upgrades (libopenblas.so.0) where there is one. Without either the
# build has no such backend and the registry lists Metal and the CPU. The
# imported target serves the benchmark's direct calls.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(PEMRIK_OPENBLAS QUIET IMPORTED_TARGET GLOBAL openblas)
endif()
set(PEMRIK_CBLAS_LINK)
if(PEMRIK_OPENBLAS_FOUND)
  list(GET PEMRIK_OPENBLAS_LINK_LIBRARIES 0 PEMRIK_CBLAS_LINK)
else()
  find_library(PEMRIK_CBLAS_LIBRARY NAMES cblas blas)
  if(PEMRIK_CBLAS_LIBRARY)
    set(PEMRIK_CBLAS_LINK ${PEMRIK_CBLAS_LIBRARY})
  endif()
endif()
set(PEMRIK_BLAS_DEFINITIONS)
if(PEMRIK_CBLAS_LINK)
  file(GLOB pemrik_cblas_versioned "${PEMRIK_CBLAS_LINK}.[0-9]*")
  list(SORT pemrik_cblas_versioned)
  if(pemrik_cblas_versioned)
    list(GET pemrik_cblas_versioned 0 PEMRIK_CBLAS_PATH)
  else()
    get_filename_component(PEMRIK_CBLAS_PATH ${PEMRIK_CBLAS_LINK} REALPATH)
  endif()
  # The device's description names the library that computes, as a
  # device list should: OpenBLAS, Accelerate, or the CBLAS by its file name.
  get_filename_component(_cblas_name ${PEMRIK_CBLAS_PATH} NAME)
  if(PEMRIK_OPENBLAS_FOUND OR _cblas_name MATCHES "openblas")
    set(PEMRIK_CBLAS_DESCRIPTION "OpenBLAS")
  elseif(PEMRIK_CBLAS_PATH MATCHES "Accelerate")
    set(PEMRIK_CBLAS_DESCRIPTION "Accelerate")
  else()
    set(PEMRIK_CBLAS_DESCRIPTION "CBLAS ${_cblas_name}")
  endif()
  set(PEMRIK_BLAS_DEFINITIONS DADE_USE_BLAS)
  list(APPEND PEMRIK_SOURCES ${PEMRIK_DIR}/src/blas/pemrik-blas.cpp)
  message(STATUS "dade_pemrik: BLAS matrix backend over ${PEMRIK_CBLAS_PATH} (${PEMRIK_CBLAS_DESCRIPTION})")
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
  SHARED_COMPONENTS dade_gguf dade_backend_checked dade_backend_sched_checked
                    dade_cpu_ops_checked dade_cpu_ops_attn_checked dade_cpu_ops_misc_checked
                    dade_cpu_ops_seq_checked dade_cpu_repack_checked dade_cpu_blockmm_checked
  EXCLUDE dade-ops-model-sparse.cpp dade-cpu/ops-hc.cpp dade-cpu/ops-sparse.cpp
  SOURCES ${PEMRIK_SOURCES}
  INCLUDE_DIRS ${PEMRIK_DIR}/include ${PEMRIK_DIR}/src ${PEMRIK_DIR}/src/cpu)
if(PEMRIK_BLAS_DEFINITIONS)
  set_source_files_properties(${PEMRIK_DIR}/src/blas/pemrik-blas.cpp PROPERTIES
    COMPILE_DEFINITIONS "PEMRIK_CBLAS_PATH=\"${PEMRIK_CBLAS_PATH}\";PEMRIK_CBLAS_DESCRIPTION=\"${PEMRIK_CBLAS_DESCRIPTION}\"")
endif()
