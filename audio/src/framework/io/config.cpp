// Configuration maps in their three syntaxes. JSON numbers are written back
// as text: integral values as plain integers when they fit 64 bits, every
// other number in the default stream form of a double.
#include "framework/io/config.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "framework/io/filesystem.h"
#include "framework/io/json.h"
#include "framework/io/text.h"
#include "framework/io/yaml.h"

namespace engine::io {
namespace {

// An integral value in range goes through the integer cast, so 42.0 gives "42" and -0.0 gives "0".
// Others keep six significant digits: 0.1234567 gives "0.123457" and 1e19 gives "1e+19".
std::string number_text(double v) {
    // 2^63 is exactly representable; integral values from -2^63 up to (but
    // excluding) 2^63 convert without overflow.
    constexpr double kTwo63 = 9223372036854775808.0;
    // The finite test comes first because an infinity equals its own truncation. The range test
    // then keeps the cast defined.
    if (std::isfinite(v) && std::trunc(v) == v && v >= -kTwo63 && v < kTwo63) {
        return std::to_string(static_cast<long long>(v));
    }
    std::ostringstream out;
    // Pins the decimal point to '.', whatever global locale the program has set.
    out.imbue(std::locale::classic());
    out << v;
    return out.str();
}

// The kind is lost here: a JSON null and the string "null" both end up as "null".
std::string scalar_text(const json::Value & value) {
    switch (value.kind()) {
        case json::Kind::String: return value.as_string();
        case json::Kind::Bool: return value.as_bool() ? "true" : "false";
        case json::Kind::Null: return "null";
        case json::Kind::Number: return number_text(value.as_number());
        default: throw std::runtime_error("flat json config values must be scalar");
    }
}

}  // namespace

// A file named just ".json" has an empty extension, so it is read as key=value lines.
ConfigMap load_config_map(const std::filesystem::path & path) {
    const std::string text = read_text_file(path);
    const std::string ext = path.extension().string();
    if (ext == ".json") return parse_flat_json_object(text);
    if (ext == ".yaml" || ext == ".yml") return yaml::parse_scalar_mapping(text);
    return parse_key_value_text(text, '=');
}

ConfigMap parse_flat_json_object(std::string_view text) {
    const json::Value root = json::parse(text);
    // Refers into root, which must stay alive until the loop ends.
    const json::Object & members = root.as_object();
    ConfigMap out;
    out.reserve(members.size());
    // No key is overwritten here, since json::parse has already refused duplicates.
    for (const auto & [key, value] : members) out[key] = scalar_text(value);
    return out;
}

ConfigMap parse_key_value_text(std::string_view text, char separator) {
    ConfigMap out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = trim_ascii_whitespace(std::string(text.substr(pos, end - pos)));
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first separator only: with '=', "url=a=b" gives key "url" and value "a=b".
        const size_t sep = line.find(separator);
        if (sep == std::string::npos) continue;
        std::string key = trim_ascii_whitespace(line.substr(0, sep));
        std::string value = trim_ascii_whitespace(line.substr(sep + 1));
        // The length test keeps a lone quote character from matching itself. Trimming came
        // earlier, so blanks inside the quotes survive.
        if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'')) {
            value = value.substr(1, value.size() - 2);
        }
        if (key.empty()) continue;
        out[std::move(key)] = std::move(value);
    }
    return out;
}

std::vector<std::string> discover_config_keys(const ConfigMap & map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto & entry : map) keys.push_back(entry.first);
    // The map's iteration order is unspecified, so sorting is what makes the result repeatable.
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace engine::io
