// The desktop as glimmet sees it: one interface with each platform operation
// the helper relies on, reduced to the result its callers use.
//
// The shipped Linux layer speaks to the desktop's accessibility bus and posts
// input through the X test extension; the fake desktop of the tests plays a
// scripted macOS desktop. Nothing above this
// interface knows which one it talks to. Element handles are opaque: two
// handles are the same element exactly when they compare equal.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace glimmet {

using Pid = int32_t;

struct Point {
    double x = 0;
    double y = 0;
};

struct Size {
    double width  = 0;
    double height = 0;
};

// An accessibility element handle.
struct Element {
    uint64_t id = 0;

    bool operator==(const Element &) const = default;
};

// An attribute value as the accessibility interface hands it out: a text, a
// boolean, a number, a point or size value, one element or an array of them.
using AxValue = std::variant<std::string, bool, double, Point, Size, Element, std::vector<Element>>;

// A running application, read once.
struct RunningApp {
    Pid                        pid = 0;
    std::optional<std::string> bundle_id;
    std::optional<std::string> name;
    std::optional<double>      launch_date;        // seconds since 1970
    int                        activation_policy = 0;  // 0: an ordinary application
    bool                       terminated        = false;
};

enum class MouseEventType { left_down = 1, left_up = 2 };

// Modifier flag of a key event for the Command key.
constexpr uint64_t k_flag_command = 0x100000;

class Platform {
  public:
    virtual ~Platform() = default;

    // "darwin" on the desktop the helper is written for.
    virtual std::string name() const = 0;

    // Accessibility trust: the plain check asks nothing; the prompting check
    // may ask the user to grant it.
    virtual bool is_process_trusted()        = 0;
    virtual bool is_process_trusted_prompt() = 0;
    virtual bool preflight_screen_capture()  = 0;

    // Applications in the platform's order, and one looked up by process id
    // (terminated ones may still be found; callers check).
    virtual std::vector<RunningApp>   running_applications()     = 0;
    virtual std::optional<RunningApp> application_with_pid(Pid)  = 0;
    virtual std::optional<Pid>        frontmost_pid()            = 0;
    virtual void                      activate(Pid)              = 0;

    virtual Element application_element(Pid)                     = 0;
    virtual void    set_messaging_timeout(Element, double seconds) = 0;
    // Nothing when the read fails or the attribute is absent.
    virtual std::optional<AxValue> copy_attribute(Element, const std::string & name)                  = 0;
    virtual bool                   set_attribute(Element, const std::string & name, const AxValue & v) = 0;
    // Nothing when the call fails.
    virtual std::optional<bool>    is_attribute_settable(Element, const std::string & name)           = 0;
    // Nothing when the call fails or does not answer an array of texts.
    virtual std::optional<std::vector<std::string>> copy_action_names(Element)                      = 0;
    virtual bool                   perform_action(Element, const std::string & action)                = 0;

    // Input events posted at the HID event tap. An event that cannot be
    // created is skipped without a failure.
    virtual void post_key_event(uint16_t code, bool down, uint64_t flags) = 0;
    virtual void post_mouse_event(MouseEventType type, Point at)         = 0;
    virtual void post_scroll_event(int32_t lines, Point at)               = 0;

    // Seconds on the platform's clock, and running the thread's run loop
    // until a time on that clock.
    virtual double now()                    = 0;
    virtual void   run_loop_until(double t) = 0;
};

// The layer of the Linux build: the accessibility bus and X input events;
// without a bus it is untrusted and sees no applications.
std::unique_ptr<Platform> make_linux_platform();

} // namespace glimmet
