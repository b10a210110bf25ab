// Element actions: press or fill an element of a fresh inspection, or bring
// the application to the front and post a key, a click or a scroll.
//
// Every action inspects again and acts only when the request quotes that
// inspection's fingerprint, so it acts on the state the host saw. The checks
// run in a fixed order: a stale fingerprint is reported before an unknown
// action name, and an input action brings the application to the front
// before its own arguments are looked at.

#include "glimmet.h"

#include <algorithm>

namespace glimmet {

namespace {

constexpr size_t  k_max_fill_units = 4000;  // UTF-16 code units
constexpr double  k_front_wait     = 0.5;   // seconds
constexpr double  k_front_step     = 0.025;
constexpr int64_t k_max_scroll     = 10;    // lines either way

struct KeyName {
    const char * name;
    uint16_t     code;  // the platform's virtual key code
};

const KeyName k_keys[] = {
    { "Enter", 0x24 },    { "Tab", 0x30 },      { "Escape", 0x35 }, { "Backspace", 0x33 }, { "Delete", 0x75 },
    { "Up", 0x7E },       { "Down", 0x7D },     { "Left", 0x7B },   { "Right", 0x7C },     { "Home", 0x73 },
    { "End", 0x77 },      { "PageUp", 0x74 },   { "PageDown", 0x79 }, { "SelectAll", 0x00 },
};

[[noreturn]] void refuse(DesktopError e) {
    throw Refusal{ e };
}

bool has(const json & list, const std::string & name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

void keyEvents(Platform & platform, uint16_t code, uint64_t flags) {
    platform.post_key_event(code, true, flags);
    platform.post_key_event(code, false, flags);
}

void element_action(Platform & platform, const json & request, const Reading & reading, const std::string & name) {
    const auto index = request_whole(request, "element", 0, (double) reading.elements.size() - 1);
    if (!index) {
        refuse(DesktopError::element_not_actionable);
    }
    const json & map = reading.json["elements"][(size_t) *index];
    if (!map["enabled"].get<bool>() || !has(map["actions"], name)) {
        refuse(DesktopError::element_not_actionable);
    }
    const Element handle = reading.elements[(size_t) *index];
    if (name == "press") {
        if (!platform.perform_action(handle, "AXPress")) {
            refuse(DesktopError::action_failed);
        }
        return;
    }
    if (map["secret"].get<bool>()) {
        const auto resolved = request.find("secretResolved");
        if (resolved == request.end() || !resolved->is_boolean() || !resolved->get<bool>()) {
            refuse(DesktopError::secret_requires_user);
        }
    }
    const auto text = request.find("text");
    if (text == request.end() || !text->is_string() ||
        utf16_length(text->get_ref<const std::string &>()) > k_max_fill_units) {
        refuse(DesktopError::invalid_request);
    }
    if (!platform.set_attribute(handle, "AXValue", text->get<std::string>())) {
        refuse(DesktopError::action_failed);
    }
}

// Brings the target to the front with the inspected window focused, waiting
// at most half a second for the platform to deliver the activation.
void bring_to_front(Platform & platform, const RunningApp & app, Element window) {
    platform.activate(app.pid);
    platform.set_attribute(window, "AXMain", true);
    platform.perform_action(window, "AXRaise");
    const double deadline = platform.now() + k_front_wait;
    for (;;) {
        const auto front = platform.frontmost_pid();
        if (front && *front == app.pid) {
            break;
        }
        if (!(platform.now() < deadline)) {
            break;
        }
        platform.run_loop_until(platform.now() + k_front_step);
    }
    const auto front = platform.frontmost_pid();
    if (!front || *front != app.pid) {
        refuse(DesktopError::action_failed);
    }
    const auto focused = platform.copy_attribute(platform.application_element(app.pid), "AXFocusedWindow");
    const auto * handle = focused ? std::get_if<Element>(&*focused) : nullptr;
    if (!handle || !(*handle == window)) {
        refuse(DesktopError::action_failed);
    }
}

void input_action(Platform & platform, const json & request, const Reading & reading, const std::string & name) {
    const RunningApp app = target(platform, request);
    bring_to_front(platform, app, reading.window);

    if (name == "key") {
        const auto key = request.find("key");
        if (key == request.end() || !key->is_string()) {
            refuse(DesktopError::unsupported_action);
        }
        const std::string & key_name = key->get_ref<const std::string &>();
        const auto          code     = key_code(key_name);
        if (!code) {
            refuse(DesktopError::unsupported_action);
        }
        keyEvents(platform, *code, key_name == "SelectAll" ? k_flag_command : 0);
        return;
    }

    const json   window = bounds(platform, reading.window);
    const auto   x      = request_number(request, "x");
    const auto   y      = request_number(request, "y");
    // Written so that a comparison with a NaN refuses.
    if (!x || !y || !(*x >= 0) || !(*y >= 0) || !(*x < window["width"].get<double>()) ||
        !(*y < window["height"].get<double>())) {
        refuse(DesktopError::invalid_request);
    }
    const Point at{ window["x"].get<double>() + *x, window["y"].get<double>() + *y };
    if (name == "click") {
        platform.post_mouse_event(MouseEventType::left_down, at);
        platform.post_mouse_event(MouseEventType::left_up, at);
        return;
    }
    const auto amount = request_whole(request, "amount", -k_max_scroll, k_max_scroll);
    if (!amount || *amount == 0) {
        refuse(DesktopError::invalid_request);
    }
    platform.post_scroll_event((int32_t) *amount, at);
}

} // namespace

std::optional<uint16_t> key_code(std::string_view name) {
    for (const KeyName & k : k_keys) {
        if (name == k.name) {
            return k.code;
        }
    }
    return std::nullopt;
}

json action(Platform & platform, const json & request) {
    const Reading reading = inspect(platform, request);
    const auto    quoted  = request.find("fingerprint");
    if (quoted == request.end() || !quoted->is_string() || *quoted != reading.json["fingerprint"]) {
        refuse(DesktopError::stale_observation);
    }
    const auto        given = request.find("action");
    const std::string name  = given != request.end() && given->is_string() ? given->get<std::string>() : "";
    if (name == "press" || name == "fill") {
        element_action(platform, request, reading, name);
    } else if (name == "key" || name == "click" || name == "scroll") {
        input_action(platform, request, reading, name);
    } else {
        refuse(DesktopError::unsupported_action);
    }
    return json{ { "ok", true }, { "result", "input_sent" } };
}

} // namespace glimmet
