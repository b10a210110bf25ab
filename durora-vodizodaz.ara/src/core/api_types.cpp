// Names of the weight-type ids: the two 8-bit float types by their fixed
// names, the tensor library's own types through its table.
#include "core/api_types.h"

#include "dade.h"

extern "C" const char * dv_type_name(dv_type_t type) {
    const int32_t t = (int32_t) type;
    if (t == DV_TYPE_F8_E4M3) {
        return "f8_e4m3";
    }
    if (t == DV_TYPE_F8_E5M2) {
        return "f8_e5m2";
    }
    if (t < 0 || t >= DV_TYPE_F8_E4M3) {
        return "NONE";
    }
    return dade_type_name((enum dade_type) t);
}
