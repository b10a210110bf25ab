// Applications and target selection. The host names an application by its
// process id together with an identity text (bundle identifier and launch
// time); a target is accepted only while both still match, so a process id
// reused by another launch or another application is refused.

#include "glimmet.h"

#include <cstdint>

namespace glimmet {

namespace {

constexpr size_t k_max_apps = 80;

} // namespace

std::string identity(const RunningApp & app) {
    // The launch time in the shortest form that reads back as the same
    // double, always with a fractional part ("1712345678.25", "0.0").
    return app.bundle_id.value_or("unknown") + ":" + json(app.launch_date.value_or(0.0)).dump();
}

json apps(Platform & platform) {
    json list = json::array();
    for (const RunningApp & app : platform.running_applications()) {
        if (list.size() == k_max_apps) {
            break;
        }
        if (app.activation_policy != 0 || app.terminated) {
            continue;
        }
        list.push_back(json{ { "pid", app.pid }, { "identity", identity(app) },
                             { "name", app.name.value_or("Application") } });
    }
    return json{ { "ok", true }, { "apps", std::move(list) } };
}

RunningApp target(Platform & platform, const json & request) {
    const Refusal gone{ DesktopError::app_gone };
    if (!request.is_object() || request.empty()) {
        throw gone;
    }
    const auto pid = request_whole(request, "pid", INT32_MIN, INT32_MAX);
    if (!pid) {
        throw gone;
    }
    const std::optional<RunningApp> app = platform.application_with_pid((Pid) *pid);
    if (!app || app->terminated) {
        throw gone;
    }
    const auto given = request.find("identity");
    if (given == request.end() || !given->is_string() || given->get_ref<const std::string &>() != identity(*app)) {
        throw gone;
    }
    return *app;
}

} // namespace glimmet
