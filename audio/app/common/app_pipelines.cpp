// Pipelines are owned by the registry; a failed add leaves it unchanged.
#include "app_pipelines.h"

#include <algorithm>
#include <stdexcept>

namespace corvel::app {

// Stores pipelines in a map under the id each one reports when it is added, then finds or lists
// them by that id. Both the null check and the id checks come before the insertion.
void AppPipelineRegistry::add(std::unique_ptr<IAppPipeline> pipeline) {
    if (!pipeline) {
        throw std::runtime_error("cannot register a null app pipeline");
    }
    std::string id = pipeline->id();
    if (id.empty()) {
        throw std::runtime_error("app pipeline id must not be empty");
    }
    if (pipelines_.count(id) != 0) {
        throw std::runtime_error("duplicate app pipeline id: " + id);
    }
    pipelines_.emplace(std::move(id), std::move(pipeline));
}

const IAppPipeline & AppPipelineRegistry::require(std::string_view id) const {
    auto it = pipelines_.find(std::string(id));
    if (it == pipelines_.end()) {
        throw std::runtime_error("unknown app pipeline: " + std::string(id));
    }
    // Refers to the object the map entry owns, so later adds that rehash the map do not invalidate
    // it.
    return *it->second;
}

std::vector<std::string> AppPipelineRegistry::ids() const {
    std::vector<std::string> ids;
    ids.reserve(pipelines_.size());
    for (const auto & entry : pipelines_) {
        ids.push_back(entry.first);
    }
    // An unordered_map has no defined order, so sorting keeps the listing stable.
    std::sort(ids.begin(), ids.end());
    return ids;
}

AppPipelineRegistry make_default_pipeline_registry() { return {}; }

}  // namespace corvel::app
