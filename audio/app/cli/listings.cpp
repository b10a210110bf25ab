// Text listings are key=value lines; the JSON form is one compact document
// in which the first advertisement of a family (and the first mention of a
// task within it) wins.
#include "listings.h"

#include "framework/io/json.h"

namespace corvel::app {

namespace json = engine::io::json;
using engine::runtime::LoaderAdvertisement;
using engine::runtime::RunMode;

namespace {

// The separator goes in front of each element but the first, so an empty list gives an empty
// string and offline plus streaming with "|" gives "offline|streaming".
std::string join_modes(const std::vector<RunMode> & modes, const char * separator) {
    std::string text;
    for (size_t i = 0; i < modes.size(); ++i) {
        if (i != 0) text += separator;
        text += engine::runtime::to_string(modes[i]);
    }
    return text;
}

}  // namespace

void print_pipeline_list(std::ostream & out, const std::vector<std::string> & ids) {
    out << "registered_pipelines=" << ids.size() << '\n';
    for (const auto & id : ids) {
        out << id << '\n';
    }
}

// The text form prints each advertisement it is handed, repeated families included, and its count
// is the raw size of the list. Only the JSON form below drops repeats, so the two can differ in
// length.
void print_loader_list(std::ostream & out, const std::vector<LoaderAdvertisement> & loaders, bool as_json) {
    if (!as_json) {
        out << "registered_loaders=" << loaders.size() << '\n';
        for (const auto & loader : loaders) {
            out << loader.family;
            const auto & tasks = loader.capabilities.tasks;
            if (!tasks.empty()) {
                out << ':';
                for (size_t i = 0; i < tasks.size(); ++i) {
                    // The colon is already written, so the first task needs just a blank and later
                    // ones a comma. Two tasks give "a: asr (offline|streaming), vad", while a
                    // family without tasks stays a bare name.
                    out << (i != 0 ? ", " : " ") << engine::runtime::to_string(tasks[i].task);
                    if (!tasks[i].modes.empty()) {
                        out << " (" << join_modes(tasks[i].modes, "|") << ')';
                    }
                }
            }
            out << '\n';
        }
        return;
    }
    json::Object families;
    for (const auto & loader : loaders) {
        // A repeated family is skipped whole: its tasks, policy and endpoints are not merged into
        // the entry that is already there.
        if (families.count(loader.family) != 0) {
            continue;
        }
        json::Object tasks;
        for (const auto & task : loader.capabilities.tasks) {
            json::Array modes;
            for (RunMode mode : task.modes) {
                modes.push_back(json::Value::make_string(engine::runtime::to_string(mode)));
            }
            // A task without modes still gets its key here, with an empty array, where the text
            // form leaves the parentheses out.
            tasks.emplace(engine::runtime::to_string(task.task), json::Value::make_array(std::move(modes)));
        }
        json::Array endpoints;
        for (const auto & endpoint : loader.api_endpoints) {
            endpoints.push_back(json::Value::make_string(endpoint));
        }
        json::Object member;
        member.emplace("tasks", json::Value::make_object(std::move(tasks)));
        member.emplace("instructions_policy", json::Value::make_string(loader.instructions_policy));
        member.emplace("api_endpoints", json::Value::make_array(std::move(endpoints)));
        families.emplace(loader.family, json::Value::make_object(std::move(member)));
    }
    json::Object document;
    document.emplace("schema_version", json::Value::make_number(1));
    // With no loaders this is still written, as an empty object, so readers can rely on the key.
    document.emplace("loaders", json::Value::make_object(std::move(families)));
    out << json::stringify(json::Value::make_object(std::move(document))) << '\n';
}

}  // namespace corvel::app
