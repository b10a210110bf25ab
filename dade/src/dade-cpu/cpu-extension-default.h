// The CPU backend's extension point when a build adds nothing: the kernel
// table is complete as the shared library builds it. A worker's build names
// its own header instead (DADE_CPU_EXTENSION_HEADER, in its configuration).
#pragma once

#include "dade-cpu/kernels.h"

constexpr void dade_cpu_extension_fill(dade_cpu_kernels &) {}
