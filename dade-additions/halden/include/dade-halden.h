// What the image worker's build of the tensor library adds to the shared
// interface. Included by dade.h at its end in this build
// (dade-halden-config.h).
#pragma once

#include "dade-halden-fp8.h"
