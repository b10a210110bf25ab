// Window inspection: the first window of the target application as a flat,
// depth-first list of element maps, bounded in count and depth, with values
// withheld where an element looks secret, and a SHA-256 fingerprint of what
// was seen.
//
// The fingerprint hashes the identity, the window map and every element map
// in the reply's own JSON form. A withheld value is the empty text there too,
// so typing into a secret field leaves the fingerprint as it was, while any
// other visible change (a value, a bound, a relaunch) changes it.

#include "glimmet.h"

#include "sha256.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace glimmet {

namespace {

constexpr size_t k_max_text     = 240;  // grapheme clusters
constexpr size_t k_max_children = 300;
constexpr double k_max_limit    = 300;
constexpr double k_max_depth    = 10;

std::string hex(const uint8_t * bytes, size_t n) {
    std::string s;
    char        two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof(two), "%02x", bytes[i]);
        s += two;
    }
    return s;
}

// "limit" and "depth": a whole JSON number kept within [1, hi], else the default.
int clamped_whole(const json & request, const char * key, double hi) {
    const auto v = request_number(request, key);
    if (!v || !std::isfinite(*v) || std::trunc(*v) != *v) {
        return (int) hi;
    }
    return (int) std::clamp(*v, 1.0, hi);
}

std::vector<Element> children(Platform & platform, Element element) {
    const auto v = platform.copy_attribute(element, "AXChildren");
    const auto * kids = v ? std::get_if<std::vector<Element>>(&*v) : nullptr;
    if (!kids) {
        return {};
    }
    return std::vector<Element>(kids->begin(), kids->begin() + (ptrdiff_t) std::min(kids->size(), k_max_children));
}

struct Walk {
    Platform &           platform;
    size_t               limit;
    int                  max_depth;
    json                 maps = json::array();
    std::vector<Element> handles;
    std::vector<Element> seen;
    bool                 truncated = false;

    void visit(Element element, int depth) {
        if (maps.size() >= limit) {
            truncated = true;
            return;
        }
        // An element reachable twice is listed once, which also ends cycles.
        if (std::find(seen.begin(), seen.end(), element) != seen.end()) {
            return;
        }
        seen.push_back(element);

        const std::string role        = text(platform, element, "AXRole");
        const std::string subrole     = text(platform, element, "AXSubrole");
        const std::string title       = text(platform, element, "AXTitle");
        const std::string description = text(platform, element, "AXDescription");
        const std::string help        = text(platform, element, "AXHelp");
        const std::string & label     = !title.empty() ? title : !description.empty() ? description : help;
        const bool secret             = subrole == "AXSecureTextField" || looks_secret(label);

        json actions = json::array();
        if (const auto names = platform.copy_action_names(element)) {
            if (std::find(names->begin(), names->end(), "AXPress") != names->end()) {
                actions.push_back("press");
            }
        }
        if (platform.is_attribute_settable(element, "AXValue").value_or(false)) {
            actions.push_back("fill");
        }
        // A secret value is never read, not even to be dropped.
        const std::string value = secret ? std::string() : text(platform, element, "AXValue");
        bool enabled = true;
        if (const auto v = platform.copy_attribute(element, "AXEnabled")) {
            if (const bool * b = std::get_if<bool>(&*v)) {
                enabled = *b;
            }
        }
        maps.push_back(json{ { "role", role },       { "label", label },     { "value", value },
                             { "secret", secret },   { "enabled", enabled }, { "bounds", bounds(platform, element) },
                             { "actions", actions } });
        handles.push_back(element);

        const std::vector<Element> kids = children(platform, element);
        if (depth < max_depth) {
            for (const Element kid : kids) {
                visit(kid, depth + 1);
                if (maps.size() >= limit) {
                    break;
                }
            }
        } else if (!kids.empty()) {
            truncated = true;
        }
    }
};

} // namespace

std::string text(Platform & platform, Element element, const std::string & name) {
    const auto v = platform.copy_attribute(element, name);
    const auto * s = v ? std::get_if<std::string>(&*v) : nullptr;
    return s ? cut_to_graphemes(*s, k_max_text) : std::string();
}

json bounds(Platform & platform, Element element) {
    Point at;
    Size  size;
    if (const auto v = platform.copy_attribute(element, "AXPosition")) {
        if (const Point * p = std::get_if<Point>(&*v)) {
            at = *p;
        }
    }
    if (const auto v = platform.copy_attribute(element, "AXSize")) {
        if (const Size * s = std::get_if<Size>(&*v)) {
            size = *s;
        }
    }
    return json{ { "x", at.x }, { "y", at.y }, { "width", size.width }, { "height", size.height } };
}

Reading inspect(Platform & platform, const json & request) {
    if (!platform.is_process_trusted()) {
        throw Refusal{ DesktopError::accessibility_required };
    }
    const RunningApp app     = target(platform, request);
    const Element    app_ref = platform.application_element(app.pid);
    platform.set_messaging_timeout(app_ref, 0.25);
    platform.set_attribute(app_ref, "AXManualAccessibility", true);

    const auto windows = platform.copy_attribute(app_ref, "AXWindows");
    const auto * list  = windows ? std::get_if<std::vector<Element>>(&*windows) : nullptr;
    if (!list || list->empty()) {
        throw Refusal{ DesktopError::no_window };
    }
    const Element window = list->front();

    Walk walk{ platform, (size_t) clamped_whole(request, "limit", k_max_limit), clamped_whole(request, "depth", k_max_depth),
               json::array(), {}, {}, false };
    walk.visit(window, 0);

    json window_map{ { "title", text(platform, window, "AXTitle") }, { "bounds", bounds(platform, window) } };
    const json observed{ { "identity", identity(app) }, { "window", window_map }, { "elements", walk.maps } };
    const std::optional<std::string> written = to_json_text(observed);
    if (!written) {
        throw NativeFailure{};
    }
    uint8_t digest[32];
    sha256_hash(digest, written->data(), written->size());

    Reading r;
    r.json     = json{ { "ok", true },
                       { "window", std::move(window_map) },
                       { "elements", std::move(walk.maps) },
                       { "truncated", walk.truncated },
                       { "fingerprint", hex(digest, sizeof(digest)) } };
    r.elements = std::move(walk.handles);
    r.window   = window;
    return r;
}

} // namespace glimmet
