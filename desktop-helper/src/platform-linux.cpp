// The Linux platform layer: this desktop offers glimmet no accessibility
// interface, so the layer reports itself untrusted, lists no applications and
// finds none; inspections and actions therefore stop at the trust check.

#include "platform.h"

#include <chrono>
#include <thread>

namespace glimmet {

namespace {

class LinuxPlatform final : public Platform {
  public:
    std::string name() const override { return "linux"; }

    bool is_process_trusted() override { return false; }
    bool is_process_trusted_prompt() override { return false; }
    bool preflight_screen_capture() override { return false; }

    std::vector<RunningApp>   running_applications() override { return {}; }
    std::optional<RunningApp> application_with_pid(Pid) override { return std::nullopt; }
    std::optional<Pid>        frontmost_pid() override { return std::nullopt; }
    void                      activate(Pid) override {}

    Element application_element(Pid) override { return {}; }
    void    set_messaging_timeout(Element, double) override {}
    std::optional<AxValue> copy_attribute(Element, const std::string &) override { return std::nullopt; }
    bool set_attribute(Element, const std::string &, const AxValue &) override { return false; }
    std::optional<bool> is_attribute_settable(Element, const std::string &) override { return std::nullopt; }
    std::optional<std::vector<std::string>> copy_action_names(Element) override { return std::nullopt; }
    bool perform_action(Element, const std::string &) override { return false; }

    void post_key_event(uint16_t, bool, uint64_t) override {}
    void post_mouse_event(MouseEventType, Point) override {}
    void post_scroll_event(int32_t, Point) override {}

    double now() override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }

    void run_loop_until(double t) override {
        const double wait = t - now();
        if (wait > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        }
    }
};

} // namespace

std::unique_ptr<Platform> make_linux_platform() {
    return std::make_unique<LinuxPlatform>();
}

} // namespace glimmet
