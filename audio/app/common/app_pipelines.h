// The registry of named application pipelines. This build registers none;
// the registry serves the pipeline listing of the command line.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvel::app {

class IAppPipeline {
public:
    virtual ~IAppPipeline() = default;
    virtual std::string id() const = 0;
};

class AppPipelineRegistry {
public:
    void add(std::unique_ptr<IAppPipeline> pipeline);
    const IAppPipeline & require(std::string_view id) const;
    std::vector<std::string> ids() const;

private:
    std::unordered_map<std::string, std::unique_ptr<IAppPipeline>> pipelines_;
};

AppPipelineRegistry make_default_pipeline_registry();

}  // namespace corvel::app
