// The check of a whole model spec document, schema version 1 or legacy (a
// document without "schema_version": a family and its sources). It only
// checks: the first violation throws "<root>.<path>: <reason>", where root
// is the label the caller gives (the loader passes where the document came
// from).
#pragma once

#include <string_view>

#include "framework/io/json.h"

namespace engine::model_spec {

void validate_spec(const io::json::Value & document, std::string_view root);

}  // namespace engine::model_spec
