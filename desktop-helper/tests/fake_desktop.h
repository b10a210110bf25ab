// A scripted macOS-like desktop for glimmet's tests, described by a JSON
// document:
//
//   {"platform": "darwin", "trusted": true, "screenCapture": false,
//    "front": 101, "clock": 0, "eventsFail": false,
//    "apps": [{"pid": 101, "bundle": "com.example.Notes", "name": "Notes",
//              "launch": 1712345678.25, "policy": 0, "terminated": false,
//              "windows": ["w1"], "focusedWindow": "w1", "frontAfter": 0.3,
//              "attrs": {...}}],
//    "nodes": {"w1": {"attrs": {...}, "actions": ["AXRaise"],
//                     "settable": ["AXValue"], "refuse": ["AXPress"]}}}
//
// Attribute values are typed: a JSON text, boolean or number stands for
// itself; {"point": [x, y]}, {"size": [w, h]}, {"element": "id"} and
// {"elements": ["id", ...]} for the accessibility values (a coordinate may
// be "nan", "inf" or "-inf"); {"fail": true} makes the read fail. A node may
// say "actionsFail" or "settableFail" to make those calls fail, and "refuse"
// names the actions and attributes whose perform or set the platform refuses.
// Absent keys take the defaults shown above, except that an application
// without "bundle", "name" or "launch" has none, without "frontAfter" never
// comes to the front, and without "focusedWindow" focuses its first window.
//
// Each application has an application element whose "AXWindows" and
// "AXFocusedWindow" come from "windows" and "focusedWindow" (its "attrs"
// override them). Shared children and cycles are simply ids listed more than
// once. Mutations and posted events are kept in `log`, one line each; the
// clock only moves when the run loop runs.

#pragma once

#include "platform.h"

#include "runtime_json.h"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace glimmet::testing {

class FakeDesktop final : public Platform {
  public:
    explicit FakeDesktop(const nlohmann::json & doc);
    static FakeDesktop from_file(const std::string & path);

    std::vector<std::string> log;

    // The element handle of a node, for comparing with an inspection.
    Element element(const std::string & node_id) const;
    // The current value of a node's attribute, after any mutation.
    std::optional<AxValue> attribute(const std::string & node_id, const std::string & name) const;

    std::string name() const override { return platform_; }
    bool        is_process_trusted() override { return trusted_; }
    bool        is_process_trusted_prompt() override;
    bool        preflight_screen_capture() override { return screen_capture_; }

    std::vector<RunningApp>   running_applications() override;
    std::optional<RunningApp> application_with_pid(Pid pid) override;
    std::optional<Pid>        frontmost_pid() override;
    void                      activate(Pid pid) override;

    Element                application_element(Pid pid) override;
    void                   set_messaging_timeout(Element e, double seconds) override;
    std::optional<AxValue> copy_attribute(Element e, const std::string & name) override;
    bool                   set_attribute(Element e, const std::string & name, const AxValue & v) override;
    std::optional<bool>    is_attribute_settable(Element e, const std::string & name) override;
    std::optional<std::vector<std::string>> copy_action_names(Element e) override;
    bool                   perform_action(Element e, const std::string & action) override;

    void post_key_event(uint16_t code, bool down, uint64_t flags) override;
    void post_mouse_event(MouseEventType type, Point at) override;
    void post_scroll_event(int32_t lines, Point at) override;

    double now() override { return clock_; }
    void   run_loop_until(double t) override;

  private:
    struct Node {
        std::string                                   id;
        std::map<std::string, std::optional<AxValue>> attrs;  // nothing: the read fails
        std::vector<std::string>                      actions;
        bool                                          actions_fail  = false;
        std::set<std::string>                         settable;
        bool                                          settable_fail = false;
        std::set<std::string>                         refuse;
    };

    struct App {
        RunningApp            info;
        std::optional<double> front_after;
        size_t                node = 0;  // index of the application element
    };

    size_t      node_index(const std::string & id);
    Node *      node_of(Element e);
    void        read_node(Node & node, const nlohmann::json & desc);
    AxValue     read_value(const nlohmann::json & v);
    std::string describe(const AxValue & v) const;

    std::string        platform_ = "darwin";
    bool               trusted_        = true;
    bool               screen_capture_ = false;
    bool               events_fail_    = false;
    double             clock_          = 0;
    std::optional<Pid> front_;
    std::optional<Pid> activated_;
    double             activated_at_ = 0;
    std::deque<Node>   nodes_;  // a deque: ids met later never move a node
    std::vector<App>   apps_;
};

} // namespace glimmet::testing
