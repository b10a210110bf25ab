// The pipeline and loader listings of pemrik-host.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "framework/runtime/records.h"

namespace corvel::app {

void print_pipeline_list(std::ostream & out, const std::vector<std::string> & ids);
void print_loader_list(std::ostream & out, const std::vector<engine::runtime::LoaderAdvertisement> & loaders,
                       bool as_json);

}  // namespace corvel::app
