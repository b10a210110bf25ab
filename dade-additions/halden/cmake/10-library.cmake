# The variant library dade_halden: all of the shared library but the blocked
# float products and the optimiser, plus the additions of this directory
# (the 8-bit float decoders and copies, the added operators' builders and
# setters, and the CPU kernels of the rotary application, the diagonal masks
# and the int8 product with group rotation).
# Nothing links both this and the shared components. The objects of
# DADE_CHECKED_OBJECT_SOURCES (dade/CMakeLists.txt: most operator kernels,
# the backend's host buffer and the scheduler's front) are the shared
# build's: they read no switch, no operator number and nothing of the
# tensor record from its name on, the one part this build's longer names
# move.
set(HALDEN_SOURCES
  ${HALDEN_DIR}/src/halden-fp8.cpp
  ${HALDEN_DIR}/src/halden-ops.cpp
  ${HALDEN_DIR}/src/halden-int8.cpp
  ${HALDEN_DIR}/src/halden-compat-ops.cpp
  ${DADE_DIR}/src/dade-ops-add1.cpp
  ${DADE_DIR}/src/dade-ops-diag-mask.cpp
  ${HALDEN_DIR}/src/cpu/halden-cpu-dispatch.cpp
  ${HALDEN_DIR}/src/cpu/ops-rope-apply.cpp
  ${HALDEN_DIR}/src/cpu/ops-int8-convrot.cpp
  ${HALDEN_DIR}/src/cpu/ops-fp8-copy.cpp
  ${DADE_DIR}/src/dade-cpu/ops-diag-mask.cpp)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  list(APPEND HALDEN_SOURCES ${HALDEN_DIR}/src/arch/x86/rope-apply_avx2.cpp
                             ${HALDEN_DIR}/src/arch/x86/int8-convrot_avx2.cpp
                             ${HALDEN_DIR}/src/arch/x86/int8-convrot_avx512.cpp
                             ${HALDEN_DIR}/src/arch/x86/mul-mat-bf16_avx512.cpp
                             ${HALDEN_DIR}/src/arch/x86/mul-mat-bf16_avx2.cpp)
endif()

dade_add_variant(NAME dade_halden
  CONFIG dade-halden-config.h
  DEFINITIONS DADE_VARIANT_HALDEN
  COMPONENTS dade_core dade_cpu_quants dade_gguf dade_ops_basic dade_ops_model dade_autodiff dade_backend
             dade_backend_reg dade_backend_sched dade_cpu dade_cpu_ops dade_cpu_ops_attn
             dade_cpu_ops_misc dade_cpu_ops_seq dade_cpu_repack dade_cpu_tiled
  SHARED_COMPONENTS dade_backend_checked dade_backend_sched_checked dade_cpu_ops_checked dade_cpu_ops_attn_checked
                    dade_cpu_ops_misc_checked dade_cpu_ops_seq_checked dade_cpu_repack_checked
  SOURCES ${HALDEN_SOURCES}
  INCLUDE_DIRS ${HALDEN_DIR}/include ${HALDEN_DIR}/src ${HALDEN_DIR}/src/cpu)
