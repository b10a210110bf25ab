// The application pipeline registry: sorted ids, refused registrations that
// leave the registry unchanged, and lookups.
#include <gtest/gtest.h>

#include <string>

#include "app/common/app_pipelines.h"

namespace test_app_pipelines {

using namespace corvel::app;

namespace {

class NamedPipeline final : public IAppPipeline {
public:
    NamedPipeline(std::string id, int tag) : id_(std::move(id)), tag_(tag) {}
    std::string id() const override { return id_; }
    int tag() const { return tag_; }

private:
    std::string id_;
    int tag_;
};

std::string error_of(AppPipelineRegistry & registry, std::unique_ptr<IAppPipeline> pipeline) {
    try {
        registry.add(std::move(pipeline));
    } catch (const std::runtime_error & error) {
        return error.what();
    }
    return "(no error)";
}

}  // namespace

TEST(AppPipelines, DefaultRegistryIsEmpty) { EXPECT_TRUE(make_default_pipeline_registry().ids().empty()); }

TEST(AppPipelines, IdsSortedAndFirstRegistrationKept) {
    AppPipelineRegistry registry;
    for (const char * id : {"b", "a", "c"}) registry.add(std::make_unique<NamedPipeline>(id, 1));
    EXPECT_EQ(registry.ids(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(error_of(registry, std::make_unique<NamedPipeline>("b", 2)), "duplicate app pipeline id: b");
    EXPECT_EQ(dynamic_cast<const NamedPipeline &>(registry.require("b")).tag(), 1);
    EXPECT_EQ(error_of(registry, nullptr), "cannot register a null app pipeline");
    EXPECT_EQ(error_of(registry, std::make_unique<NamedPipeline>("", 3)), "app pipeline id must not be empty");
    EXPECT_EQ(registry.ids().size(), 3u);
    try {
        registry.require("zzz");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error & error) {
        EXPECT_EQ(std::string(error.what()), "unknown app pipeline: zzz");
    }
}

}  // namespace test_app_pipelines
