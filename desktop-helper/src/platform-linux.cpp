// The Linux platform layer: the accessibility bus (AT-SPI, through libatspi)
// stands in for the accessibility interface, and the X test extension posts
// key, mouse and wheel events.
//
// The layer answers in the interface's own terms: every AT-SPI role, state
// and interface is mapped onto the attribute names the helper reads, as the
// one attribute table below says (the README shows the same table). An
// element handle is an index into the accessibles seen in this run, keyed by
// the application's bus name and the object path, so one object always gets
// one handle however it was reached.
//
// Before libatspi is touched the layer makes sure the bus answers: without a
// session bus or an accessibility bus it reports itself untrusted, with no
// applications, exactly as a desktop without the service would, and libatspi
// (which ends the process when it finds no bus) is never started. The helper
// writes nothing to standard error, so every GLib and Xlib diagnostic is
// dropped.

#include "platform.h"

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace glimmet {

namespace {

// How the layer reads each attribute of the interface from the bus
// (`copy_attribute`, `is_attribute_settable`, `copy_action_names`,
// `set_attribute` below follow it row by row); any other name is absent.
//
// | attribute         | from the accessibility bus                                           |
// |-------------------|----------------------------------------------------------------------|
// | AXRole            | the role, through `k_roles` ("AXUnknown" for roles not listed)       |
// | AXSubrole         | "AXSecureTextField" for the password-text role; absent otherwise     |
// | AXTitle           | the accessible name                                                  |
// | AXDescription     | the accessible description                                           |
// | AXHelp            | absent (this bus version has no help text)                           |
// | AXValue           | the text interface's whole text; else the value interface's number;  |
// |                   | never read for the password-text role                                |
// | AXEnabled         | the "enabled" or "sensitive" state                                   |
// | AXFocused         | the "focused" state                                                  |
// | AXPosition/AXSize | the component's extents in screen coordinates                        |
// | AXChildren        | the children, at most the first 300                                  |
// | AXWindows         | on an application: its showing top-level children, the active first  |
// | AXFocusedWindow   | on an application: its active top-level child                        |
// | AXValue settable  | editable text with the "editable" state; a slider, spin button or    |
// |                   | scroll bar's value                                                   |
// | AXPress action    | the action interface's default action (action 0)                     |
// | set AXValue       | editable text: the text contents; value interface: the number        |
// | set AXFocused     | the component's focus grab                                           |
struct RoleRow {
    AtspiRole    role;
    const char * ax;
};
const RoleRow k_roles[] = {
    { ATSPI_ROLE_FRAME, "AXWindow" },         { ATSPI_ROLE_WINDOW, "AXWindow" },
    { ATSPI_ROLE_DIALOG, "AXWindow" },        { ATSPI_ROLE_ALERT, "AXWindow" },
    { ATSPI_ROLE_APPLICATION, "AXApplication" },
    { ATSPI_ROLE_PUSH_BUTTON, "AXButton" },   { ATSPI_ROLE_TOGGLE_BUTTON, "AXCheckBox" },
    { ATSPI_ROLE_CHECK_BOX, "AXCheckBox" },   { ATSPI_ROLE_RADIO_BUTTON, "AXRadioButton" },
    { ATSPI_ROLE_LABEL, "AXStaticText" },     { ATSPI_ROLE_STATIC, "AXStaticText" },
    { ATSPI_ROLE_TEXT, "AXTextField" },       { ATSPI_ROLE_ENTRY, "AXTextField" },
    { ATSPI_ROLE_PASSWORD_TEXT, "AXTextField" }, { ATSPI_ROLE_PARAGRAPH, "AXTextArea" },
    { ATSPI_ROLE_DOCUMENT_TEXT, "AXTextArea" }, { ATSPI_ROLE_SPIN_BUTTON, "AXIncrementor" },
    { ATSPI_ROLE_SLIDER, "AXSlider" },        { ATSPI_ROLE_SCROLL_BAR, "AXScrollBar" },
    { ATSPI_ROLE_SCROLL_PANE, "AXScrollArea" }, { ATSPI_ROLE_LIST, "AXList" },
    { ATSPI_ROLE_LIST_BOX, "AXList" },        { ATSPI_ROLE_LIST_ITEM, "AXRow" },
    { ATSPI_ROLE_TABLE, "AXTable" },          { ATSPI_ROLE_TREE_TABLE, "AXOutline" },
    { ATSPI_ROLE_TREE, "AXOutline" },         { ATSPI_ROLE_TABLE_ROW, "AXRow" },
    { ATSPI_ROLE_TREE_ITEM, "AXRow" },        { ATSPI_ROLE_TABLE_CELL, "AXCell" },
    { ATSPI_ROLE_COLUMN_HEADER, "AXCell" },   { ATSPI_ROLE_TABLE_COLUMN_HEADER, "AXCell" },
    { ATSPI_ROLE_COMBO_BOX, "AXComboBox" },   { ATSPI_ROLE_MENU_BAR, "AXMenuBar" },
    { ATSPI_ROLE_MENU, "AXMenu" },            { ATSPI_ROLE_POPUP_MENU, "AXMenu" },
    { ATSPI_ROLE_MENU_ITEM, "AXMenuItem" },   { ATSPI_ROLE_CHECK_MENU_ITEM, "AXMenuItem" },
    { ATSPI_ROLE_RADIO_MENU_ITEM, "AXMenuItem" }, { ATSPI_ROLE_TOOL_BAR, "AXToolbar" },
    { ATSPI_ROLE_PAGE_TAB_LIST, "AXTabGroup" }, { ATSPI_ROLE_PAGE_TAB, "AXRadioButton" },
    { ATSPI_ROLE_PROGRESS_BAR, "AXProgressIndicator" }, { ATSPI_ROLE_LEVEL_BAR, "AXLevelIndicator" },
    { ATSPI_ROLE_IMAGE, "AXImage" },          { ATSPI_ROLE_ICON, "AXImage" },
    { ATSPI_ROLE_LINK, "AXLink" },            { ATSPI_ROLE_HEADING, "AXHeading" },
    { ATSPI_ROLE_SEPARATOR, "AXSplitter" },   { ATSPI_ROLE_SPLIT_PANE, "AXSplitGroup" },
    { ATSPI_ROLE_PANEL, "AXGroup" },          { ATSPI_ROLE_FILLER, "AXGroup" },
    { ATSPI_ROLE_VIEWPORT, "AXGroup" },       { ATSPI_ROLE_GROUPING, "AXGroup" },
    { ATSPI_ROLE_SECTION, "AXGroup" },        { ATSPI_ROLE_FORM, "AXGroup" },
    { ATSPI_ROLE_TOOL_TIP, "AXHelpTag" },     { ATSPI_ROLE_STATUS_BAR, "AXGroup" },
    { ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea" },
};

const char * ax_role(AtspiRole role) {
    for (const RoleRow & row : k_roles) {
        if (row.role == role) {
            return row.ax;
        }
    }
    return "AXUnknown";
}

// The interface's virtual key codes and the X key symbols they press.
struct KeyRow {
    uint16_t code;
    KeySym   sym;
};
const KeyRow k_key_syms[] = {
    { 0x24, XK_Return }, { 0x30, XK_Tab },   { 0x35, XK_Escape }, { 0x33, XK_BackSpace }, { 0x75, XK_Delete },
    { 0x7E, XK_Up },     { 0x7D, XK_Down },  { 0x7B, XK_Left },   { 0x7C, XK_Right },     { 0x73, XK_Home },
    { 0x77, XK_End },    { 0x74, XK_Prior }, { 0x79, XK_Next },   { 0x00, XK_a },
};

// Every libatspi call is bounded by this reply time-out (milliseconds) until
// the helper sets its own messaging time-out.
constexpr int    k_call_timeout_ms   = 1000;
constexpr double k_connect_timeout_s = 2.0;
constexpr size_t k_max_children_read = 300;  // the helper uses no more

void drop_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}
GLogWriterOutput drop_structured(GLogLevelFlags, const GLogField *, gsize, gpointer) {
    return G_LOG_WRITER_HANDLED;
}
int drop_x_error(Display *, XErrorEvent *) {
    return 0;
}

void silence_diagnostics() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    g_log_set_writer_func(drop_structured, nullptr, nullptr);
    g_log_set_default_handler(drop_log, nullptr);
    XSetErrorHandler(drop_x_error);
}

// A bus connection made within a time limit: an address whose server never
// completes the handshake must not hold the run.
GDBusConnection * connect_bus(const std::string & address) {
    struct Wait {
        GDBusConnection * connection = nullptr;
        bool              done       = false;
    } wait;
    GMainContext * context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable * cancel = g_cancellable_new();
    const auto     flags  = (GDBusConnectionFlags) (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    g_dbus_connection_new_for_address(
        address.c_str(), flags, nullptr, cancel,
        [](GObject *, GAsyncResult * result, gpointer data) {
            auto * w       = static_cast<Wait *>(data);
            w->connection  = g_dbus_connection_new_for_address_finish(result, nullptr);
            w->done        = true;
        },
        &wait);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(k_connect_timeout_s);
    while (!wait.done) {
        if (std::chrono::steady_clock::now() >= deadline) {
            g_cancellable_cancel(cancel);
        }
        // Cancelling still ends in the callback, so the loop always ends.
        g_main_context_iteration(context, TRUE);
    }
    g_object_unref(cancel);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return wait.connection;
}

std::string env(const char * name) {
    const char * v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string session_bus_address() {
    if (std::string a = env("DBUS_SESSION_BUS_ADDRESS"); !a.empty()) {
        return a;
    }
    // The per-user bus of a systemd session; never an autolaunched one.
    if (std::string dir = env("XDG_RUNTIME_DIR"); !dir.empty()) {
        struct stat st {};
        const std::string path = dir + "/bus";
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            return "unix:path=" + path;
        }
    }
    return {};
}

// The accessibility bus's address from the bus launcher on the session bus,
// without starting a launcher that is not running.
std::string a11y_bus_address() {
    if (std::string a = env("AT_SPI_BUS_ADDRESS"); !a.empty()) {
        return a;
    }
    const std::string session = session_bus_address();
    if (session.empty()) {
        return {};
    }
    GDBusConnection * bus = connect_bus(session);
    if (!bus) {
        return {};
    }
    std::string address;
    GVariant * reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                   nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                   k_call_timeout_ms, nullptr, nullptr);
    if (reply) {
        const gchar * s = nullptr;
        g_variant_get(reply, "(&s)", &s);
        address = s ? s : "";
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return address;
}

// Seconds since 1970 at which a process started, from the kernel's boot time
// and the process's start in clock ticks after boot.
std::optional<double> process_start(Pid pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string   line;
    if (!std::getline(stat_file, line)) {
        return std::nullopt;
    }
    // The command name may hold spaces and parentheses: fields count from
    // after its last closing parenthesis.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(close + 2));
    std::string        field;
    unsigned long long start = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) {
            start = std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    std::ifstream boot_file("/proc/stat");
    long long     boot = -1;
    while (std::getline(boot_file, line)) {
        if (line.rfind("btime ", 0) == 0) {
            boot = std::atoll(line.c_str() + 6);
        }
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (boot < 0 || ticks <= 0 || start == 0) {
        return std::nullopt;
    }
    return (double) boot + (double) start / (double) ticks;
}

// The executable's file name, or the kernel's command name when the
// executable cannot be read (another user's process).
std::optional<std::string> executable_name(Pid pid) {
    char          path[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n        = ::readlink(link.c_str(), path, sizeof(path) - 1);
    if (n > 0) {
        path[n]                = '\0';
        const char * slash     = std::strrchr(path, '/');
        std::string  name      = slash ? slash + 1 : path;
        const std::string gone = " (deleted)";
        if (name.size() > gone.size() && name.compare(name.size() - gone.size(), gone.size(), gone) == 0) {
            name.resize(name.size() - gone.size());
        }
        if (!name.empty()) {
            return name;
        }
    }
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string   name;
    if (std::getline(comm, name) && !name.empty()) {
        return name;
    }
    return std::nullopt;
}

bool process_alive(Pid pid) {
    struct stat st {};
    return pid > 0 && ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

// Takes ownership of a GError and tells whether there was one.
bool failed(GError * error) {
    if (error) {
        g_error_free(error);
        return true;
    }
    return false;
}

std::string take_text(gchar * s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

class LinuxPlatform final : public Platform {
  public:
    LinuxPlatform() {
        silence_diagnostics();
        if (!env("DISPLAY").empty()) {
            display_ = XOpenDisplay(nullptr);
            int event = 0, error = 0, major = 0, minor = 0;
            xtest_   = display_ && XTestQueryExtension(display_, &event, &error, &major, &minor);
        }
        const std::string address = a11y_bus_address();
        if (address.empty()) {
            return;
        }
        GDBusConnection * a11y = connect_bus(address);
        if (!a11y) {
            return;
        }
        g_object_unref(a11y);
        // libatspi finds the same bus through the variable.
        ::setenv("AT_SPI_BUS_ADDRESS", address.c_str(), 1);
        if (atspi_init() > 1) {
            return;
        }
        atspi_set_timeout(k_call_timeout_ms, k_call_timeout_ms);
        bus_ = true;
    }

    ~LinuxPlatform() override {
        for (AtspiAccessible * a : handles_) {
            g_object_unref(a);
        }
        if (display_) {
            XCloseDisplay(display_);
        }
    }

    std::string name() const override { return "linux"; }

    bool is_process_trusted() override { return bus_; }
    bool is_process_trusted_prompt() override { return bus_; }
    // Any client of the X display may read its pixels.
    bool preflight_screen_capture() override { return display_ != nullptr; }

    std::vector<RunningApp> running_applications() override {
        std::vector<RunningApp> out;
        for (const AppRoot & root : app_roots()) {
            out.push_back(running_app(root));
        }
        return out;
    }

    std::optional<RunningApp> application_with_pid(Pid pid) override {
        for (const AppRoot & root : app_roots()) {
            if (root.pid == pid) {
                return running_app(root);
            }
        }
        return std::nullopt;
    }

    std::optional<Pid> frontmost_pid() override {
        for (const AppRoot & root : app_roots()) {
            if (active_window(accessible(root.element))) {
                return root.pid;
            }
        }
        return std::nullopt;
    }

    void activate(Pid pid) override {
        if (!display_) {
            return;
        }
        const Window target = x_window_of(pid);
        if (!target) {
            return;
        }
        const Window root = DefaultRootWindow(display_);
        if (window_manager_running()) {
            // A window manager decides about focus: ask it, as a pager would.
            XEvent ev{};
            ev.xclient.type         = ClientMessage;
            ev.xclient.window       = target;
            ev.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
            ev.xclient.format       = 32;
            ev.xclient.data.l[0]    = 2;
            ev.xclient.data.l[1]    = CurrentTime;
            XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
        } else {
            XRaiseWindow(display_, target);
            XSetInputFocus(display_, target, RevertToParent, CurrentTime);
        }
        XSync(display_, False);
    }

    Element application_element(Pid pid) override {
        for (const AppRoot & root : app_roots()) {
            if (root.pid == pid) {
                return root.element;
            }
        }
        return {};
    }

    void set_messaging_timeout(Element, double seconds) override {
        if (bus_) {
            const int ms = (int) std::lround(seconds * 1000);
            atspi_set_timeout(ms, ms);
        }
    }

    std::optional<AxValue> copy_attribute(Element element, const std::string & name) override {
        AtspiAccessible * a = accessible(element);
        if (!a) {
            return std::nullopt;
        }
        if (name == "AXRole") {
            const auto role = role_of(a);
            return role ? std::optional<AxValue>(std::string(ax_role(*role))) : std::nullopt;
        }
        if (name == "AXSubrole") {
            if (role_of(a) == ATSPI_ROLE_PASSWORD_TEXT) {
                return std::string("AXSecureTextField");
            }
            return std::nullopt;
        }
        if (name == "AXTitle" || name == "AXDescription") {
            GError * error = nullptr;
            gchar *  s     = name == "AXTitle" ? atspi_accessible_get_name(a, &error)
                                               : atspi_accessible_get_description(a, &error);
            if (failed(error)) {
                g_free(s);
                return std::nullopt;
            }
            return take_text(s);
        }
        if (name == "AXValue") {
            return value_of(a);
        }
        if (name == "AXEnabled") {
            const auto states = states_of(a);
            if (!states) {
                return std::nullopt;
            }
            return has_state(*states, ATSPI_STATE_ENABLED) || has_state(*states, ATSPI_STATE_SENSITIVE);
        }
        if (name == "AXFocused") {
            const auto states = states_of(a);
            return states ? std::optional<AxValue>(has_state(*states, ATSPI_STATE_FOCUSED)) : std::nullopt;
        }
        if (name == "AXPosition" || name == "AXSize") {
            AtspiComponent * c = atspi_accessible_get_component_iface(a);
            if (!c) {
                return std::nullopt;
            }
            GError *    error = nullptr;
            AtspiRect * r     = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &error);
            g_object_unref(c);
            if (failed(error) || !r) {
                g_free(r);
                return std::nullopt;
            }
            const AtspiRect extents = *r;
            g_free(r);
            if (name == "AXPosition") {
                return Point{ (double) extents.x, (double) extents.y };
            }
            return Size{ (double) extents.width, (double) extents.height };
        }
        if (name == "AXChildren") {
            std::vector<Element> kids;
            for (AtspiAccessible * kid : children_of(a, k_max_children_read)) {
                kids.push_back(handle(kid));
                g_object_unref(kid);
            }
            return kids;
        }
        if (name == "AXWindows" || name == "AXFocusedWindow") {
            if (role_of(a) != ATSPI_ROLE_APPLICATION) {
                return std::nullopt;
            }
            if (name == "AXFocusedWindow") {
                if (const auto w = active_window(a)) {
                    return *w;
                }
                return std::nullopt;
            }
            return windows_of(a);
        }
        return std::nullopt;
    }

    bool set_attribute(Element element, const std::string & name, const AxValue & v) override {
        AtspiAccessible * a = accessible(element);
        if (!a) {
            return false;
        }
        if (name == "AXValue") {
            const std::string * text = std::get_if<std::string>(&v);
            if (!text) {
                return false;
            }
            if (AtspiEditableText * e = atspi_accessible_get_editable_text_iface(a)) {
                GError *       error = nullptr;
                const gboolean ok    = atspi_editable_text_set_text_contents(e, text->c_str(), &error);
                g_object_unref(e);
                return !failed(error) && ok;
            }
            if (AtspiValue * value = atspi_accessible_get_value_iface(a)) {
                char *       end    = nullptr;
                const double number = std::strtod(text->c_str(), &end);
                bool         ok     = false;
                if (!text->empty() && end && *end == '\0' && std::isfinite(number)) {
                    GError * error = nullptr;
                    ok             = atspi_value_set_current_value(value, number, &error) && !failed(error);
                }
                g_object_unref(value);
                return ok;
            }
            return false;
        }
        if (name == "AXFocused") {
            const bool * on = std::get_if<bool>(&v);
            AtspiComponent * c = on && *on ? atspi_accessible_get_component_iface(a) : nullptr;
            if (!c) {
                return false;
            }
            GError *       error = nullptr;
            const gboolean ok    = atspi_component_grab_focus(c, &error);
            g_object_unref(c);
            return !failed(error) && ok;
        }
        return false;
    }

    std::optional<bool> is_attribute_settable(Element element, const std::string & name) override {
        AtspiAccessible * a = accessible(element);
        if (!a) {
            return std::nullopt;
        }
        if (name != "AXValue") {
            return false;
        }
        const auto states = states_of(a);
        if (!states) {
            return std::nullopt;
        }
        if (AtspiEditableText * e = atspi_accessible_get_editable_text_iface(a)) {
            g_object_unref(e);
            if (has_state(*states, ATSPI_STATE_EDITABLE)) {
                return true;
            }
        }
        const auto role = role_of(a);
        if (role == ATSPI_ROLE_SLIDER || role == ATSPI_ROLE_SPIN_BUTTON || role == ATSPI_ROLE_SCROLL_BAR) {
            if (AtspiValue * value = atspi_accessible_get_value_iface(a)) {
                g_object_unref(value);
                return true;
            }
        }
        return false;
    }

    std::optional<std::vector<std::string>> copy_action_names(Element element) override {
        AtspiAccessible * a = accessible(element);
        if (!a) {
            return std::nullopt;
        }
        std::vector<std::string> names;
        if (AtspiAction * action = atspi_accessible_get_action_iface(a)) {
            GError *   error = nullptr;
            const gint n     = atspi_action_get_n_actions(action, &error);
            g_object_unref(action);
            if (failed(error)) {
                return std::nullopt;
            }
            if (n > 0) {
                names.push_back("AXPress");
            }
        }
        return names;
    }

    bool perform_action(Element element, const std::string & action_name) override {
        AtspiAccessible * a = accessible(element);
        if (!a || action_name != "AXPress") {
            return false;
        }
        AtspiAction * action = atspi_accessible_get_action_iface(a);
        if (!action) {
            return false;
        }
        GError *       error = nullptr;
        const gboolean ok    = atspi_action_do_action(action, 0, &error);
        g_object_unref(action);
        return !failed(error) && ok;
    }

    void post_key_event(uint16_t code, bool down, uint64_t flags) override {
        if (!xtest_) {
            return;
        }
        KeySym sym = NoSymbol;
        for (const KeyRow & row : k_key_syms) {
            if (row.code == code) {
                sym = row.sym;
            }
        }
        const KeyCode key = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
        if (!key) {
            return;
        }
        // The Command modifier of the interface is Control on this desktop
        // (Control+A selects all): held around the key.
        const KeyCode control = (flags & k_flag_command) ? XKeysymToKeycode(display_, XK_Control_L) : 0;
        if (down && control) {
            XTestFakeKeyEvent(display_, control, True, CurrentTime);
        }
        XTestFakeKeyEvent(display_, key, down ? True : False, CurrentTime);
        if (!down && control) {
            XTestFakeKeyEvent(display_, control, False, CurrentTime);
        }
        XSync(display_, False);
    }

    void post_mouse_event(MouseEventType type, Point at) override {
        if (!xtest_ || !std::isfinite(at.x) || !std::isfinite(at.y)) {
            return;
        }
        XTestFakeMotionEvent(display_, -1, (int) std::lround(at.x), (int) std::lround(at.y), CurrentTime);
        XTestFakeButtonEvent(display_, 1, type == MouseEventType::left_down ? True : False, CurrentTime);
        XSync(display_, False);
    }

    // A line of wheel 1 is one press of X's wheel button: up (4) for a
    // positive amount, down (5) for a negative one.
    void post_scroll_event(int32_t lines, Point at) override {
        if (!xtest_ || !std::isfinite(at.x) || !std::isfinite(at.y) || lines == 0) {
            return;
        }
        XTestFakeMotionEvent(display_, -1, (int) std::lround(at.x), (int) std::lround(at.y), CurrentTime);
        const unsigned button = lines > 0 ? 4 : 5;
        for (int32_t i = 0; i < std::abs(lines); ++i) {
            XTestFakeButtonEvent(display_, button, True, CurrentTime);
            XTestFakeButtonEvent(display_, button, False, CurrentTime);
        }
        XSync(display_, False);
    }

    double now() override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }

    // The bus's events are delivered while the thread's main context turns.
    void run_loop_until(double t) override {
        while (now() < t) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            const double wait = std::min(t - now(), 0.005);
            if (wait > 0) {
                std::this_thread::sleep_for(std::chrono::duration<double>(wait));
            }
        }
    }

  private:
    struct AppRoot {
        Pid     pid;
        Element element;
    };

    Display *                        display_ = nullptr;
    bool                             xtest_   = false;
    bool                             bus_     = false;
    std::vector<AtspiAccessible *>   handles_;  // handle id - 1
    std::map<std::string, uint64_t>  ids_;      // bus name and path -> handle id

    AtspiAccessible * accessible(Element e) const {
        return e.id >= 1 && e.id <= handles_.size() ? handles_[e.id - 1] : nullptr;
    }

    // The handle of an accessible (the layer keeps its own reference).
    Element handle(AtspiAccessible * a) {
        const AtspiObject * o   = ATSPI_OBJECT(a);
        const std::string   key = std::string(o->app && o->app->bus_name ? o->app->bus_name : "") + '\n' +
                                (o->path ? o->path : "");
        const auto found = ids_.find(key);
        if (found != ids_.end()) {
            return Element{ found->second };
        }
        handles_.push_back(static_cast<AtspiAccessible *>(g_object_ref(a)));
        ids_.emplace(key, handles_.size());
        return Element{ handles_.size() };
    }

    // The desktop's applications in the bus's order, one per process.
    std::vector<AppRoot> app_roots() {
        std::vector<AppRoot> roots;
        if (!bus_) {
            return roots;
        }
        AtspiAccessible * desktop = atspi_get_desktop(0);
        if (!desktop) {
            return roots;
        }
        atspi_accessible_clear_cache(desktop);
        for (AtspiAccessible * app : children_of(desktop, SIZE_MAX)) {
            GError *    error = nullptr;
            const guint pid   = atspi_accessible_get_process_id(app, &error);
            const bool  seen  = std::any_of(roots.begin(), roots.end(), [&](const AppRoot & r) { return r.pid == (Pid) pid; });
            if (!failed(error) && pid > 0 && pid <= (guint) INT32_MAX && !seen) {
                roots.push_back(AppRoot{ (Pid) pid, handle(app) });
            }
            g_object_unref(app);
        }
        g_object_unref(desktop);
        return roots;
    }

    RunningApp running_app(const AppRoot & from) {
        RunningApp app;
        app.pid         = from.pid;
        app.bundle_id   = executable_name(from.pid);
        app.launch_date = process_start(from.pid);
        app.terminated  = !process_alive(from.pid);
        if (AtspiAccessible * root = accessible(from.element)) {
            GError *          error = nullptr;
            const std::string name  = take_text(atspi_accessible_get_name(root, &error));
            if (!failed(error) && !name.empty()) {
                app.name = name;
            }
        }
        if (!app.name) {
            app.name = app.bundle_id;
        }
        return app;
    }

    // Children in order, each with a reference of its own; at most max.
    std::vector<AtspiAccessible *> children_of(AtspiAccessible * a, size_t max) {
        std::vector<AtspiAccessible *> kids;
        GError *   error = nullptr;
        const gint n     = atspi_accessible_get_child_count(a, &error);
        if (failed(error) || n <= 0) {
            return kids;
        }
        for (gint i = 0; i < n && kids.size() < max; ++i) {
            AtspiAccessible * kid = atspi_accessible_get_child_at_index(a, i, &error);
            if (failed(error) || !kid) {
                error = nullptr;
                continue;
            }
            kids.push_back(kid);
        }
        return kids;
    }

    std::optional<AtspiRole> role_of(AtspiAccessible * a) {
        GError *        error = nullptr;
        const AtspiRole role  = atspi_accessible_get_role(a, &error);
        if (failed(error)) {
            return std::nullopt;
        }
        return role;
    }

    using States = std::vector<AtspiStateType>;

    std::optional<States> states_of(AtspiAccessible * a) {
        AtspiStateSet * set = atspi_accessible_get_state_set(a);
        if (!set) {
            return std::nullopt;
        }
        GArray * array = atspi_state_set_get_states(set);
        States   states;
        for (guint i = 0; array && i < array->len; ++i) {
            states.push_back(g_array_index(array, AtspiStateType, i));
        }
        if (array) {
            g_array_free(array, TRUE);
        }
        g_object_unref(set);
        return states;
    }

    static bool has_state(const States & states, AtspiStateType s) {
        return std::find(states.begin(), states.end(), s) != states.end();
    }

    // A secret field's text is never asked for: its role alone answers.
    std::optional<AxValue> value_of(AtspiAccessible * a) {
        const auto role = role_of(a);
        if (!role || *role == ATSPI_ROLE_PASSWORD_TEXT) {
            return std::nullopt;
        }
        if (AtspiText * t = atspi_accessible_get_text_iface(a)) {
            GError * error = nullptr;
            gchar *  s     = atspi_text_get_text(t, 0, -1, &error);
            g_object_unref(t);
            if (failed(error)) {
                g_free(s);
                return std::nullopt;
            }
            return take_text(s);
        }
        if (AtspiValue * v = atspi_accessible_get_value_iface(a)) {
            GError *     error  = nullptr;
            const double number = atspi_value_get_current_value(v, &error);
            g_object_unref(v);
            if (failed(error)) {
                return std::nullopt;
            }
            return number;
        }
        return std::nullopt;
    }

    // An application's top-level children that are on screen, the active
    // one first (the front window comes first, as on other desktops).
    std::vector<Element> windows_of(AtspiAccessible * app) {
        std::vector<Element> windows;
        for (AtspiAccessible * kid : children_of(app, k_max_children_read)) {
            atspi_accessible_clear_cache(kid);
            const auto states = states_of(kid);
            if (states && has_state(*states, ATSPI_STATE_SHOWING)) {
                const Element e = handle(kid);
                if (has_state(*states, ATSPI_STATE_ACTIVE)) {
                    windows.insert(windows.begin(), e);
                } else {
                    windows.push_back(e);
                }
            }
            g_object_unref(kid);
        }
        return windows;
    }

    std::optional<Element> active_window(AtspiAccessible * app) {
        if (!app) {
            return std::nullopt;
        }
        std::optional<Element> active;
        for (AtspiAccessible * kid : children_of(app, k_max_children_read)) {
            // The state may have changed since the bus last told this client.
            atspi_accessible_clear_cache(kid);
            const auto states = states_of(kid);
            if (!active && states && has_state(*states, ATSPI_STATE_ACTIVE)) {
                active = handle(kid);
            }
            g_object_unref(kid);
        }
        return active;
    }

    bool window_manager_running() {
        const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", True);
        if (check == None) {
            return false;
        }
        Atom            type   = None;
        int             format = 0;
        unsigned long   count = 0, rest = 0;
        unsigned char * data = nullptr;
        const bool      found = XGetWindowProperty(display_, DefaultRootWindow(display_), check, 0, 1, False, XA_WINDOW,
                                                   &type, &format, &count, &rest, &data) == Success &&
                           data && count == 1;
        if (data) {
            XFree(data);
        }
        return found;
    }

    // The first viewable top-level X window whose owner says it is pid (the
    // toolkit sets _NET_WM_PID); a window manager's frames are looked into.
    Window x_window_of(Pid pid) {
        const Atom wm_pid = XInternAtom(display_, "_NET_WM_PID", True);
        if (wm_pid == None) {
            return 0;
        }
        const auto owned_by = [&](Window w) {
            Atom            type   = None;
            int             format = 0;
            unsigned long   count = 0, rest = 0;
            unsigned char * data = nullptr;
            bool            ok   = XGetWindowProperty(display_, w, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                                                      &count, &rest, &data) == Success &&
                        data && count == 1 && format == 32 && (Pid) * (unsigned long *) data == pid;
            if (data) {
                XFree(data);
            }
            XWindowAttributes attrs{};
            return ok && XGetWindowAttributes(display_, w, &attrs) && attrs.map_state == IsViewable;
        };
        std::vector<Window> level{ DefaultRootWindow(display_) };
        for (int depth = 0; depth < 3; ++depth) {
            std::vector<Window> next;
            for (Window parent : level) {
                Window       root_ret = 0, parent_ret = 0;
                Window *     kids     = nullptr;
                unsigned int n        = 0;
                if (!XQueryTree(display_, parent, &root_ret, &parent_ret, &kids, &n)) {
                    continue;
                }
                for (unsigned int i = 0; i < n; ++i) {
                    if (owned_by(kids[i])) {
                        const Window w = kids[i];
                        XFree(kids);
                        return w;
                    }
                    next.push_back(kids[i]);
                }
                if (kids) {
                    XFree(kids);
                }
            }
            level = std::move(next);
        }
        return 0;
    }
};

} // namespace

std::unique_ptr<Platform> make_linux_platform() {
    return std::make_unique<LinuxPlatform>();
}

} // namespace glimmet
