// The scripted desktop of glimmet's tests: a tree of nodes read from a JSON
// document, applications with a scripted activation, a virtual clock and a
// log of every mutation and posted event.

#include "fake_desktop.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace glimmet::testing {

using nlohmann::json;

namespace {

double coordinate(const json & v) {
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s == "nan") {
            return std::numeric_limits<double>::quiet_NaN();
        }
        if (s == "inf") {
            return std::numeric_limits<double>::infinity();
        }
        if (s == "-inf") {
            return -std::numeric_limits<double>::infinity();
        }
        throw std::runtime_error("fake desktop: bad coordinate " + s);
    }
    return v.get<double>();
}

std::string number(double v) {
    return json(v).dump();
}

} // namespace

FakeDesktop::FakeDesktop(const json & doc) {
    platform_       = doc.value("platform", "darwin");
    trusted_        = doc.value("trusted", true);
    screen_capture_ = doc.value("screenCapture", false);
    events_fail_    = doc.value("eventsFail", false);
    clock_          = doc.value("clock", 0.0);
    if (doc.contains("front") && !doc["front"].is_null()) {
        front_ = doc["front"].get<Pid>();
    }
    if (doc.contains("nodes")) {
        for (const auto & [id, desc] : doc["nodes"].items()) {
            read_node(nodes_[node_index(id)], desc);
        }
    }
    for (const json & a : doc.value("apps", json::array())) {
        App app;
        app.info.pid = a.at("pid").get<Pid>();
        if (a.contains("bundle")) {
            app.info.bundle_id = a["bundle"].get<std::string>();
        }
        if (a.contains("name")) {
            app.info.name = a["name"].get<std::string>();
        }
        if (a.contains("launch")) {
            app.info.launch_date = a["launch"].get<double>();
        }
        app.info.activation_policy = a.value("policy", 0);
        app.info.terminated        = a.value("terminated", false);
        if (a.contains("frontAfter")) {
            app.front_after = a["frontAfter"].get<double>();
        }
        app.node    = node_index("app:" + std::to_string(app.info.pid));
        Node & node = nodes_[app.node];
        if (a.contains("windows")) {
            json ids = a["windows"];
            node.attrs["AXWindows"] = read_value(json{ { "elements", ids } });
            const json focused = a.value("focusedWindow", ids.empty() ? json() : ids[0]);
            if (!focused.is_null()) {
                node.attrs["AXFocusedWindow"] = read_value(json{ { "element", focused } });
            }
        }
        node.settable.insert("AXManualAccessibility");
        if (a.contains("attrs")) {
            read_node(node, json{ { "attrs", a["attrs"] } });
        }
        apps_.push_back(app);
    }
}

FakeDesktop FakeDesktop::from_file(const std::string & path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("fake desktop: cannot open " + path);
    }
    std::stringstream text;
    text << in.rdbuf();
    return FakeDesktop(json::parse(text.str()));
}

size_t FakeDesktop::node_index(const std::string & id) {
    for (size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].id == id) {
            return i;
        }
    }
    nodes_.push_back(Node{});
    nodes_.back().id = id;
    return nodes_.size() - 1;
}

FakeDesktop::Node * FakeDesktop::node_of(Element e) {
    return e.id >= 1 && e.id <= nodes_.size() ? &nodes_[e.id - 1] : nullptr;
}

Element FakeDesktop::element(const std::string & node_id) const {
    for (size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].id == node_id) {
            return Element{ i + 1 };
        }
    }
    return Element{};
}

std::optional<AxValue> FakeDesktop::attribute(const std::string & node_id, const std::string & name) const {
    const Element e = element(node_id);
    if (e.id == 0) {
        return std::nullopt;
    }
    const auto & attrs = nodes_[e.id - 1].attrs;
    const auto   it    = attrs.find(name);
    return it == attrs.end() ? std::nullopt : it->second;
}

void FakeDesktop::read_node(Node & node, const json & desc) {
    if (desc.contains("attrs")) {
        for (const auto & [name, v] : desc["attrs"].items()) {
            if (v.is_object() && v.value("fail", false)) {
                node.attrs[name] = std::nullopt;
            } else {
                node.attrs[name] = read_value(v);
            }
        }
    }
    node.actions       = desc.value("actions", std::vector<std::string>{});
    node.actions_fail  = desc.value("actionsFail", false);
    node.settable_fail = desc.value("settableFail", false);
    for (const json & s : desc.value("settable", json::array())) {
        node.settable.insert(s.get<std::string>());
    }
    for (const json & s : desc.value("refuse", json::array())) {
        node.refuse.insert(s.get<std::string>());
    }
}

AxValue FakeDesktop::read_value(const json & v) {
    if (v.is_string()) {
        return v.get<std::string>();
    }
    if (v.is_boolean()) {
        return v.get<bool>();
    }
    if (v.is_number()) {
        return v.get<double>();
    }
    if (v.contains("point")) {
        return Point{ coordinate(v["point"].at(0)), coordinate(v["point"].at(1)) };
    }
    if (v.contains("size")) {
        return Size{ coordinate(v["size"].at(0)), coordinate(v["size"].at(1)) };
    }
    if (v.contains("element")) {
        return Element{ node_index(v["element"].get<std::string>()) + 1 };
    }
    if (v.contains("elements")) {
        std::vector<Element> list;
        for (const json & id : v["elements"]) {
            list.push_back(Element{ node_index(id.get<std::string>()) + 1 });
        }
        return list;
    }
    throw std::runtime_error("fake desktop: unknown value " + v.dump());
}

std::string FakeDesktop::describe(const AxValue & v) const {
    if (const auto * s = std::get_if<std::string>(&v)) {
        return json(*s).dump();
    }
    if (const auto * b = std::get_if<bool>(&v)) {
        return *b ? "true" : "false";
    }
    if (const auto * d = std::get_if<double>(&v)) {
        return number(*d);
    }
    if (const auto * e = std::get_if<Element>(&v)) {
        return e->id >= 1 && e->id <= nodes_.size() ? nodes_[e->id - 1].id : "?";
    }
    return "(value)";
}

bool FakeDesktop::is_process_trusted_prompt() {
    log.push_back("prompt");
    return trusted_;
}

std::vector<RunningApp> FakeDesktop::running_applications() {
    std::vector<RunningApp> list;
    for (const App & a : apps_) {
        list.push_back(a.info);
    }
    return list;
}

std::optional<RunningApp> FakeDesktop::application_with_pid(Pid pid) {
    for (const App & a : apps_) {
        if (a.info.pid == pid) {
            return a.info;
        }
    }
    return std::nullopt;
}

std::optional<Pid> FakeDesktop::frontmost_pid() {
    if (activated_) {
        for (const App & a : apps_) {
            if (a.info.pid == *activated_ && a.front_after && clock_ >= activated_at_ + *a.front_after) {
                front_ = *activated_;
                activated_.reset();
            }
        }
    }
    return front_;
}

void FakeDesktop::activate(Pid pid) {
    log.push_back("activate " + std::to_string(pid));
    activated_    = pid;
    activated_at_ = clock_;
}

Element FakeDesktop::application_element(Pid pid) {
    return Element{ node_index("app:" + std::to_string(pid)) + 1 };
}

void FakeDesktop::set_messaging_timeout(Element e, double seconds) {
    const Node * n = node_of(e);
    log.push_back("timeout " + (n ? n->id : "?") + " " + number(seconds));
}

std::optional<AxValue> FakeDesktop::copy_attribute(Element e, const std::string & name) {
    const Node * n = node_of(e);
    if (!n) {
        return std::nullopt;
    }
    const auto it = n->attrs.find(name);
    return it == n->attrs.end() ? std::nullopt : it->second;
}

bool FakeDesktop::set_attribute(Element e, const std::string & name, const AxValue & v) {
    Node * n = node_of(e);
    if (!n) {
        return false;
    }
    const bool refused = n->refuse.count(name) > 0;
    log.push_back("set " + n->id + " " + name + " " + describe(v) + (refused ? " refused" : ""));
    if (!refused) {
        n->attrs[name] = v;
    }
    return !refused;
}

std::optional<bool> FakeDesktop::is_attribute_settable(Element e, const std::string & name) {
    const Node * n = node_of(e);
    if (!n || n->settable_fail) {
        return std::nullopt;
    }
    return n->settable.count(name) > 0;
}

std::optional<std::vector<std::string>> FakeDesktop::copy_action_names(Element e) {
    const Node * n = node_of(e);
    if (!n || n->actions_fail) {
        return std::nullopt;
    }
    return n->actions;
}

bool FakeDesktop::perform_action(Element e, const std::string & action) {
    const Node * n = node_of(e);
    if (!n) {
        return false;
    }
    const bool refused = n->refuse.count(action) > 0;
    log.push_back("perform " + n->id + " " + action + (refused ? " refused" : ""));
    return !refused;
}

void FakeDesktop::post_key_event(uint16_t code, bool down, uint64_t flags) {
    if (events_fail_) {
        return;
    }
    char line[64];
    std::snprintf(line, sizeof(line), "key %s %u flags 0x%llx", down ? "down" : "up", (unsigned) code,
                  (unsigned long long) flags);
    log.push_back(line);
}

void FakeDesktop::post_mouse_event(MouseEventType type, Point at) {
    if (events_fail_) {
        return;
    }
    log.push_back(std::string("mouse ") + (type == MouseEventType::left_down ? "down " : "up ") + number(at.x) + " " +
                  number(at.y));
}

void FakeDesktop::post_scroll_event(int32_t lines, Point at) {
    if (events_fail_) {
        return;
    }
    log.push_back("scroll " + std::to_string(lines) + " at " + number(at.x) + " " + number(at.y));
}

void FakeDesktop::run_loop_until(double t) {
    if (t > clock_) {
        clock_ = t;
    }
}

} // namespace glimmet::testing
