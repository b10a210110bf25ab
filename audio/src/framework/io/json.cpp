// JSON values over cJSON. cJSON parses and prints; this file converts
// between its trees and Value, and adds what cJSON does not check: content
// after the document, duplicate keys. A cJSON tree never outlives the call
// that made it: a guard frees it on every path.
//
// cJSON keeps strings NUL-terminated, so a string or key holding a NUL byte
// cannot pass through its string nodes. Such a string is written as a raw
// node carrying text escaped by the same rules cJSON's printer uses, so the
// printed document keeps every byte.
#include "framework/io/json.h"

#include "framework/io/filesystem.h"
#include "framework/io/text.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace engine::io::json {

// ---------------------------------------------------------------- Value

Value::Value(const Value & other)
    : kind_(other.kind_),
      boolean_(other.boolean_),
      number_(other.number_),
      string_(other.string_),
      array_(other.array_ ? std::make_unique<Array>(*other.array_) : nullptr),
      object_(other.object_ ? std::make_unique<Object>(*other.object_) : nullptr) {}

Value & Value::operator=(const Value & other) {
    if (this != &other) {
        // Copies before touching *this, because other may live inside it, as when a value is
        // replaced by one of its own elements. A copy that throws leaves *this unchanged.
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Children are freed through the owning pointers, so destruction recurses one call chain per
// nesting level.
Value::~Value() = default;

Value Value::make_null() { return Value(); }

Value Value::make_bool(bool value) {
    Value v;
    v.kind_ = Kind::Bool;
    v.boolean_ = value;
    return v;
}

Value Value::make_number(double value) {
    Value v;
    v.kind_ = Kind::Number;
    v.number_ = value;
    return v;
}

Value Value::make_string(std::string value) {
    Value v;
    v.kind_ = Kind::String;
    v.string_ = std::move(value);
    return v;
}

// The kind and its pointer must be set together: as_array checks only the kind before
// dereferencing array_. make_object and as_object rely on the same pairing.
Value Value::make_array(Array values) {
    Value v;
    v.kind_ = Kind::Array;
    v.array_ = std::make_unique<Array>(std::move(values));
    return v;
}

Value Value::make_object(Object members) {
    Value v;
    v.kind_ = Kind::Object;
    v.object_ = std::make_unique<Object>(std::move(members));
    return v;
}

bool Value::as_bool() const {
    if (kind_ != Kind::Bool) {
        throw std::runtime_error("json value is not a bool");
    }
    return boolean_;
}

double Value::as_number() const {
    if (kind_ != Kind::Number) {
        throw std::runtime_error("json value is not a number");
    }
    return number_;
}

int64_t Value::as_i64() const {
    const double v = as_number();
    // The finite test is needed because an infinity equals its own truncation. 3.0 passes and 2.5
    // throws; 1e19 passes here and is stopped by the range check below.
    if (!std::isfinite(v) || std::trunc(v) != v) {
        throw std::runtime_error("json number is not an integer");
    }
    // 2^63 itself does not fit, and the conversion of anything at or above
    // it is undefined; -2^63 is refused with it to keep the range symmetric.
    if (std::fabs(v) >= 9223372036854775808.0) {
        throw std::runtime_error("json number is out of the 64-bit integer range");
    }
    return static_cast<int64_t>(v);
}

// Precision beyond a float is lost without an error: 16777217 becomes 16777216.
float Value::as_f32() const { return static_cast<float>(as_number()); }

const std::string & Value::as_string() const {
    if (kind_ != Kind::String) {
        throw std::runtime_error("json value is not a string");
    }
    return string_;
}

// The reference points into this value and lasts only as long as the value keeps its array.
const Array & Value::as_array() const {
    if (kind_ != Kind::Array) {
        throw std::runtime_error("json value is not an array");
    }
    return *array_;
}

const Object & Value::as_object() const {
    if (kind_ != Kind::Object) {
        throw std::runtime_error("json value is not an object");
    }
    return *object_;
}

// Built on find, so calling it on a value that is not an object also reports a missing key. A
// member holding null counts as present.
const Value & Value::require(std::string_view key) const {
    const Value * member = find(key);
    if (member == nullptr) {
        throw std::runtime_error("missing required json key: " + std::string(key));
    }
    return *member;
}

// Returns a null pointer both for an absent key and for a value that is not an object, so optional
// settings can be probed without a kind check. The pointer refers into this object and must not
// outlive it.
const Value * Value::find(std::string_view key) const {
    if (kind_ != Kind::Object) {
        return nullptr;
    }
    const auto it = object_->find(std::string(key));
    return it == object_->end() ? nullptr : &it->second;
}

// -------------------------------------------------------------- parsing

namespace {

struct TreeDeleter {
    // Frees the node together with all its children, so a Tree must only hold a node that no
    // parent owns.
    void operator()(cJSON * node) const { cJSON_Delete(node); }
};
using Tree = std::unique_ptr<cJSON, TreeDeleter>;

// Printed text comes from cJSON's allocator and has to go back through cJSON_free, not delete.
struct PrintedDeleter {
    void operator()(char * text) const { cJSON_free(text); }
};

// Copies the tree depth first into values that keep no pointer into it. The recursion is bounded
// because parse has already checked the nesting depth.
Value from_node(const cJSON * node) {
    // The low byte holds the node type; the bits above it are cJSON's ownership flags and would
    // break the comparison.
    switch (node->type & 0xFF) {
        case cJSON_NULL:
            return Value::make_null();
        case cJSON_True:
            return Value::make_bool(true);
        case cJSON_False:
            return Value::make_bool(false);
        case cJSON_Number:
            return Value::make_number(node->valuedouble);
        case cJSON_String:
            return Value::make_string(node->valuestring != nullptr ? node->valuestring : "");
        case cJSON_Array: {
            Array items;
            // cJSON keeps children in a linked list, so this count walks it once before the loop
            // walks it again.
            items.reserve(static_cast<size_t>(cJSON_GetArraySize(node)));
            for (const cJSON * child = node->child; child != nullptr; child = child->next) {
                items.push_back(from_node(child));
            }
            return Value::make_array(std::move(items));
        }
        case cJSON_Object: {
            Object members;
            for (const cJSON * child = node->child; child != nullptr; child = child->next) {
                if (child->string == nullptr) {
                    throw std::runtime_error("json object key is missing");
                }
                std::string key(child->string);
                // Looked up before inserting because emplace would quietly keep the first member.
                // Each object has its own set, so the same key may appear at different levels.
                if (members.count(key) != 0) {
                    throw std::runtime_error("duplicate json object key: " + key);
                }
                members.emplace(std::move(key), from_node(child));
            }
            return Value::make_object(std::move(members));
        }
        default:
            throw std::runtime_error("unsupported json node type");
    }
}

// Refuses a text whose arrays and objects nest deeper than
// kMaxJsonNestingDepth, before cJSON or the conversion recurse into it.
void check_nesting_depth(std::string_view text);

}  // namespace

Value parse(std::string_view text) {
    // cJSON refuses a null pointer before it records a position; an empty
    // text must still fail at byte 0.
    const char * begin = text.data() != nullptr ? text.data() : "";
    const char * stop = nullptr;
    // Has to run before the cJSON call, which recurses once per level.
    check_nesting_depth(text);
    Tree tree(cJSON_ParseWithLengthOpts(begin, text.size(), &stop, 0));
    if (!tree) {
        // stop marks where cJSON gave up, so the offset counts from the start of text. -1 means
        // that no position was recorded.
        const long long offset = stop != nullptr ? static_cast<long long>(stop - begin) : -1;
        throw std::runtime_error("failed to parse json at byte " + std::to_string(offset));
    }
    // stop is now the byte after the first value. "{} \n" passes, while "{} x" throws.
    for (const char * p = stop; p < begin + text.size(); ++p) {
        if (!is_ascii_whitespace(*p)) {
            throw std::runtime_error("unexpected trailing json content");
        }
    }
    // The tree is freed after the conversion, also when from_node throws on a duplicate key.
    return from_node(tree.get());
}

namespace {

// Tracks whether a byte of a JSON text lies inside a string literal; the
// two cleaning passes of parse_jsonc share it.
struct StringTracker {
    bool in_string = false;
    // True for just the one byte after a backslash, so that an escaped quote does not end the
    // string.
    bool escaped = false;

    // Feeds one byte; true when the byte belongs to a string literal
    // (including its closing quote).
    bool inside(char c) {
        // In "a\"b" the backslash sets escaped and the next quote only clears it, so the string
        // ends at the last quote. In "\\" the second backslash clears the flag, and the quote
        // after it closes the string.
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            return true;
        }
        if (c == '"') {
            in_string = true;
            return true;
        }
        return false;
    }
};

void check_nesting_depth(std::string_view text) {
    StringTracker tracker;
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Brackets inside string literals do not nest, so "[[[" as a string value adds no depth.
        if (tracker.inside(c)) continue;
        if (c == '[' || c == '{') {
            if (++depth > kMaxJsonNestingDepth) {
                throw std::runtime_error("json document nests deeper than " + std::to_string(kMaxJsonNestingDepth) +
                                         " levels at byte " + std::to_string(i));
            }
        } else if (c == ']' || c == '}') {
            // Stray closing brackets may take depth below zero. That is not judged here; the parse
            // that follows refuses such a text.
            --depth;
        }
    }
}

// Bytes are dropped, not blanked, so later offsets shift. Only // comments are recognised.
std::string strip_line_comments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    StringTracker tracker;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // inside() must come first in the condition: it has to see every byte copied, and a test
        // before it could skip the call. It also keeps the slashes of a string such as "a//b".
        if (!tracker.inside(c) && c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            // the line feed that ends the comment is kept
            while (i + 1 < text.size() && text[i + 1] != '\n') {
                // Comment bytes are skipped without reaching the tracker, so a quote in a comment
                // does not open a string.
                ++i;
            }
            continue;
        }
        out.push_back(c);
    }
    return out;
}

std::string strip_trailing_commas(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    StringTracker tracker;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!tracker.inside(c) && c == ',') {
            // Looks past whitespace to the next significant byte without moving i, so the
            // whitespace itself is still copied.
            size_t j = i + 1;
            while (j < text.size() && is_ascii_whitespace(text[j])) {
                ++j;
            }
            if (j < text.size() && (text[j] == '}' || text[j] == ']')) {
                // Drops only the comma: "[1, 2, ]" becomes "[1, 2 ]". In "[1,,]" the first comma
                // is followed by another comma and stays, so the parser still refuses the text.
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

Value parse_jsonc(std::string_view text) {
    // Comments have to go first: in "[1, // x" followed by a line with "]", the comma is seen as
    // trailing only once the comment is gone. Byte offsets in parse errors refer to the cleaned
    // text, not to the input.
    return parse(strip_trailing_commas(strip_line_comments(text)));
}

Value parse_file(const std::filesystem::path & path) { return parse(read_text_file(path)); }

Value parse_jsonc_file(const std::filesystem::path & path) { return parse_jsonc(read_text_file(path)); }

// ------------------------------------------------------------- printing

namespace {

// A JSON string literal by cJSON's printing rules.
std::string quote_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

// Such a string cannot be passed through c_str(), which would end it at the first NUL.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Tree to_node(const Value & value);

// An object some of whose keys hold a NUL byte: printed member by member
// into one raw node.
Tree object_as_raw(const Object & members) {
    std::string text = "{";
    bool first = true;
    for (const auto & [key, child] : members) {
        if (!first) {
            text.push_back(',');
        }
        first = false;
        // Keys are escaped before they join the text, because the finished text is itself passed
        // on as a NUL-terminated string.
        text += quote_string(key);
        text.push_back(':');
        // Each child is printed as a complete document of its own, so nested objects choose their
        // own form, and a failure throws from there.
        text += stringify(child);
    }
    text.push_back('}');
    // cJSON copies the text and later prints it verbatim, so the local string may go away.
    Tree node(cJSON_CreateRaw(text.c_str()));
    if (!node) {
        throw std::runtime_error("failed to create json object");
    }
    return node;
}

// Builds the tree bottom up. A leaf that cJSON cannot allocate comes back as an empty Tree, which
// every caller has to check; containers throw instead.
Tree to_node(const Value & value) {
    switch (value.kind()) {
        case Kind::Null:
            return Tree(cJSON_CreateNull());
        case Kind::Bool:
            return Tree(cJSON_CreateBool(value.as_bool() ? 1 : 0));
        case Kind::Number:
            // cJSON prints NaN and infinities as null, so those do not survive a round trip as
            // numbers.
            return Tree(cJSON_CreateNumber(value.as_number()));
        case Kind::String: {
            const std::string & s = value.as_string();
            // Both creators copy their argument, so the temporary from quote_string only has to
            // live until the end of this statement.
            return Tree(has_nul(s) ? cJSON_CreateRaw(quote_string(s).c_str()) : cJSON_CreateString(s.c_str()));
        }
        case Kind::Array: {
            Tree node(cJSON_CreateArray());
            if (!node) {
                throw std::runtime_error("failed to create json array");
            }
            for (const Value & item : value.as_array()) {
                Tree child = to_node(item);
                if (!child) {
                    throw std::runtime_error("failed to create json array element");
                }
                if (!cJSON_AddItemToArray(node.get(), child.get())) {
                    throw std::runtime_error("failed to create json array element");
                }
                // Released only after the add succeeded, when the parent owns the node. Releasing
                // earlier would leak it on failure; not releasing would free it twice.
                child.release();
            }
            return node;
        }
        case Kind::Object: {
            const Object & members = value.as_object();
            // All keys are checked before any node is built, since one key with a NUL byte
            // switches the whole object to the raw form.
            for (const auto & member : members) {
                if (has_nul(member.first)) {
                    return object_as_raw(members);
                }
            }
            Tree node(cJSON_CreateObject());
            if (!node) {
                throw std::runtime_error("failed to create json object");
            }
            for (const auto & [key, item] : members) {
                Tree child = to_node(item);
                if (!child) {
                    throw std::runtime_error("failed to create json object field");
                }
                // cJSON copies the key but does not look for duplicates; uniqueness comes from the
                // members container.
                if (!cJSON_AddItemToObject(node.get(), key.c_str(), child.get())) {
                    throw std::runtime_error("failed to add json object field");
                }
                // As with array elements, ownership passes to the parent only once the add has
                // succeeded.
                child.release();
            }
            return node;
        }
    }
    throw std::runtime_error("unsupported json value kind");
}

}  // namespace

std::string stringify(const Value & value) {
    Tree tree = to_node(value);
    // Catches a top-level leaf that could not be allocated; nested ones have already thrown inside
    // to_node.
    if (!tree) {
        throw std::runtime_error("failed to convert value to json");
    }
    // Prints without added whitespace. The guard frees cJSON's buffer after the result is copied,
    // even if that copy throws.
    std::unique_ptr<char, PrintedDeleter> printed(cJSON_PrintUnformatted(tree.get()));
    if (!printed) {
        throw std::runtime_error("failed to serialize json");
    }
    return std::string(printed.get());
}

// Goes through a whole Value so that the text matches what the same number gets inside a document.
std::string stringify_number(double value) { return stringify(Value::make_number(value)); }

std::string stringify_string(std::string_view value) {
    return stringify(Value::make_string(std::string(value)));
}

// All or nothing: the first element that as_i64 refuses throws, so [1, 2.5] yields no partial
// result. An empty array gives an empty vector.
template <> std::vector<int64_t> number_array_as<int64_t>(const Value & value) {
    const Array & items = value.as_array();
    std::vector<int64_t> out;
    out.reserve(items.size());
    for (const Value & item : items) {
        out.push_back(item.as_i64());
    }
    return out;
}

}  // namespace engine::io::json
