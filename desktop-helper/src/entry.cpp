// Request entry and reply: reading and checking the one request of a run,
// choosing its operation, the two permission operations, the failure codes
// and the reply writer.
//
// Every reply, success or failure, leaves as one compact JSON object with
// sorted keys and no newline; the same writer produces the text that a
// fingerprint hashes, so it must be deterministic.

#include "glimmet.h"

#include <cerrno>
#include <cmath>
#include <unistd.h>

namespace glimmet {

namespace {

const char * const k_codes[] = {
    "invalid_request",  "accessibility_required", "app_gone",      "no_window",          "stale_observation",
    "element_not_actionable", "secret_requires_user", "action_failed", "unsupported_action",
};

bool all_finite(const json & v) {
    switch (v.type()) {
        case json::value_t::number_float:
            return std::isfinite(v.get<double>());
        case json::value_t::array:
        case json::value_t::object:
            for (const auto & item : v) {
                if (!all_finite(item)) {
                    return false;
                }
            }
            return true;
        default:
            return true;
    }
}

json failure_reply(const char * code) {
    return json{ { "ok", false }, { "error", code } };
}

json status(Platform & platform) {
    const bool accessibility = platform.is_process_trusted();
    const bool screen        = platform.preflight_screen_capture();
    return json{ { "ok", true }, { "platform", platform.name() }, { "accessibility", accessibility },
                 { "screenCapture", screen } };
}

json permissions(Platform & platform) {
    return json{ { "ok", true }, { "platform", platform.name() },
                 { "accessibility", platform.is_process_trusted_prompt() } };
}

json dispatch(Platform & platform, std::string_view input) {
    if (input.size() > k_max_request) {
        throw Refusal{ DesktopError::invalid_request };
    }
    // Like the platform's reader, only an object or an array may stand at
    // the top; anything else, the empty input included, does not parse.
    json request = json::parse(input, nullptr, false);
    if (request.is_discarded() || !(request.is_object() || request.is_array())) {
        throw NativeFailure{};
    }
    if (!request.is_object() || request.empty()) {
        throw Refusal{ DesktopError::invalid_request };
    }
    const auto op = request.find("op");
    if (op == request.end() || !op->is_string()) {
        throw Refusal{ DesktopError::invalid_request };
    }
    const std::string & name = op->get_ref<const std::string &>();
    if (name == "status") {
        return status(platform);
    }
    if (name == "permissions") {
        return permissions(platform);
    }
    if (name == "apps") {
        return apps(platform);
    }
    if (name == "inspect") {
        return inspect(platform, request).json;
    }
    if (name == "action") {
        return action(platform, request);
    }
    throw Refusal{ DesktopError::invalid_request };
}

bool write_all(int fd, const std::string & bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += (size_t) n;
    }
    return true;
}

} // namespace

const char * desktop_error_code(DesktopError e) {
    return k_codes[(int) e];
}

std::optional<DesktopError> desktop_error_from_code(std::string_view code) {
    for (size_t i = 0; i < std::size(k_codes); ++i) {
        if (code == k_codes[i]) {
            return (DesktopError) i;
        }
    }
    return std::nullopt;
}

std::optional<std::string> to_json_text(const json & value) {
    if (!all_finite(value)) {
        return std::nullopt;
    }
    try {
        return value.dump();
    } catch (const json::exception &) {
        return std::nullopt;  // a text that is not UTF-8
    }
}

std::optional<double> request_number(const json & request, const char * key) {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_number()) {
        return std::nullopt;
    }
    return it->get<double>();
}

std::optional<int64_t> request_whole(const json & request, const char * key, double lo, double hi) {
    const auto v = request_number(request, key);
    if (!v || !std::isfinite(*v) || std::trunc(*v) != *v || *v < lo || *v > hi) {
        return std::nullopt;
    }
    return (int64_t) *v;
}

json respond(Platform & platform, std::string_view input) {
    try {
        return dispatch(platform, input);
    } catch (const Refusal & r) {
        return failure_reply(desktop_error_code(r.error));
    } catch (const NativeFailure &) {
        return failure_reply("native_failure");
    } catch (const std::exception &) {
        return failure_reply("native_failure");
    }
}

std::optional<std::string> handle_request(Platform & platform, std::string_view input) {
    return to_json_text(respond(platform, input));
}

bool emit(const json & reply, int out_fd) {
    const std::optional<std::string> text = to_json_text(reply);
    return text && write_all(out_fd, *text);
}

int run(Platform & platform, int in_fd, int out_fd) {
    // One byte past the limit is enough to refuse a request; reading on to
    // the end would let a sender that never closes its end hold the run.
    std::string input(k_max_request + 1, '\0');
    size_t      got     = 0;
    bool        read_ok = true;
    while (got < input.size()) {
        const ssize_t n = ::read(in_fd, input.data() + got, input.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            read_ok = false;
        }
        if (n <= 0) {
            break;
        }
        got += (size_t) n;
    }
    input.resize(got);
    const json reply = read_ok ? respond(platform, input) : failure_reply("native_failure");
    // A run whose reply did not go out must not look like one that answered.
    return emit(reply, out_fd) ? 0 : 1;
}

} // namespace glimmet
