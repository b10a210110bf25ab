// The engine's JSON document value. Text is parsed and printed by cJSON;
// this layer adds the strictness cJSON lacks (trailing content, duplicate
// keys), a reader of JSON with line comments and trailing commas, and
// checked accessors whose messages callers rely on.
//
// A value keeps all six fields side by side rather than overlaid: the ones
// its kind does not use stay empty. Objects are hash maps, so member order
// (also the order stringify writes them in) is unspecified.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace engine::io::json {

class Value;

using Array = std::vector<Value>;
using Object = std::unordered_map<std::string, Value>;

enum class Kind : int32_t {
    Null = 0,
    Bool = 1,
    Number = 2,
    String = 3,
    Array = 4,
    Object = 5,
};

class Value {
public:
    Value() = default;
    Value(const Value & other);
    Value & operator=(const Value & other);
    // The source keeps its kind but loses its contents; it may then only be
    // destroyed or assigned to.
    Value(Value &&) noexcept = default;
    Value & operator=(Value &&) noexcept = default;
    ~Value();

    static Value make_null();
    static Value make_bool(bool value);
    static Value make_number(double value);
    static Value make_string(std::string value);
    static Value make_array(Array values);
    static Value make_object(Object members);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_number() const { return kind_ == Kind::Number; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    bool as_bool() const;
    double as_number() const;
    // Integral numbers only; magnitudes of 2^63 and above are refused.
    int64_t as_i64() const;
    float as_f32() const;
    const std::string & as_string() const;
    const Array & as_array() const;
    const Object & as_object() const;

    // "missing required json key: <key>", also when this is not an object.
    const Value & require(std::string_view key) const;
    // Null when this is not an object or the key is absent.
    const Value * find(std::string_view key) const;

private:
    Kind kind_ = Kind::Null;
    bool boolean_ = false;
    double number_ = 0.0;
    std::string string_;
    std::unique_ptr<Array> array_;
    std::unique_ptr<Object> object_;
};

// Arrays and objects nested deeper than this are refused by the parsers.
inline constexpr int kMaxJsonNestingDepth = 64;

Value parse(std::string_view text);
Value parse_jsonc(std::string_view text);
Value parse_file(const std::filesystem::path & path);
Value parse_jsonc_file(const std::filesystem::path & path);

std::string stringify(const Value & value);
std::string stringify_number(double value);
std::string stringify_string(std::string_view value);

template <typename T> std::vector<T> number_array_as(const Value & value);
template <> std::vector<int64_t> number_array_as<int64_t>(const Value & value);

}  // namespace engine::io::json
