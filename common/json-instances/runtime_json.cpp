// The one instance of nlohmann::json's parsers and serializer that every
// source over runtime_json.h links (see there).
#define RUNTIME_JSON_INSTANTIATE
#include "runtime_json.h"

RUNTIME_JSON_INSTANCES()
