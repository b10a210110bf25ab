// glimmet: one JSON request per run about the desktop's applications and the
// first window of one of them. The operations take the parsed request and a
// platform layer and return the reply map; a refusal is thrown as `Refusal`
// (one of the nine codes of `DesktopError`) and a failure of the JSON writer
// as `NativeFailure`, and the entry turns either into {"error":...,"ok":false}.

#pragma once

#include "platform.h"

#include "runtime_json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmet {

using json = nlohmann::json;  // keys kept sorted by byte, as every reply needs

// Longest request accepted, in bytes.
constexpr size_t k_max_request = 65536;

enum class DesktopError {
    invalid_request,
    accessibility_required,
    app_gone,
    no_window,
    stale_observation,
    element_not_actionable,
    secret_requires_user,
    action_failed,
    unsupported_action,
};

const char *                desktop_error_code(DesktopError e);
std::optional<DesktopError> desktop_error_from_code(std::string_view code);

struct Refusal {
    DesktopError error;
};

// The platform's JSON reader or writer failed: reported as "native_failure".
struct NativeFailure {};

// The compact, key-sorted JSON text of a reply (and of what a fingerprint
// hashes); nothing when the map holds what JSON cannot (a non-finite number,
// text that is not UTF-8).
std::optional<std::string> to_json_text(const json & value);

// The reply map for one request's bytes: the operation's reply, or the
// failure reply {"ok": false, "error": code}.
json respond(Platform & platform, std::string_view input);

// The same as the text the program writes; nothing when the reply cannot be
// written as JSON.
std::optional<std::string> handle_request(Platform & platform, std::string_view input);

// The reply writer: the reply's JSON text on out_fd, nothing added. False
// when the reply cannot be written as JSON (nothing is written then) or the
// write fails.
bool emit(const json & reply, int out_fd);

// The whole run: reads the request from in_fd (never more than one byte past
// the limit), writes the reply to out_fd and returns the exit status: 0 once
// a reply was written, 1 when none could be.
int run(Platform & platform, int in_fd, int out_fd);

// Applications and the target (apps.cpp).
json        apps(Platform & platform);
std::string identity(const RunningApp & app);
RunningApp  target(Platform & platform, const json & request);

// The result of one inspection, reused by an action.
struct Reading {
    nlohmann::json       json;      // the "inspect" reply map
    std::vector<Element> elements;  // one handle per entry of json["elements"]
    Element              window;
};

// Window inspection (inspect.cpp).
Reading     inspect(Platform & platform, const json & request);
json        bounds(Platform & platform, Element element);
std::string text(Platform & platform, Element element, const std::string & name);

// Element and input actions (action.cpp).
json                    action(Platform & platform, const json & request);
std::optional<uint16_t> key_code(std::string_view name);

// Text rules (text.cpp): the first max_clusters grapheme clusters of a text,
// the length of a text in UTF-16 code units, the secret pattern.
std::string cut_to_graphemes(std::string_view utf8, size_t max_clusters);
size_t      utf16_length(std::string_view utf8);
bool        looks_secret(std::string_view label);

// Request readers shared by the operations: a JSON number (never a boolean)
// under key, and the same when it has a whole value within [lo, hi].
std::optional<double>  request_number(const json & request, const char * key);
std::optional<int64_t> request_whole(const json & request, const char * key, double lo, double hi);

} // namespace glimmet
