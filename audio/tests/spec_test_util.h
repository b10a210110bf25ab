// Editable JSON documents for the model spec tests: a document is read into
// a tree whose members keep one order and can be reached by a path
// ("ui.tags", "sources[0].roots.weights"), changed, and written back as JSON
// text through the engine's own value type.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/io/json.h"

namespace spec_test {

using engine::io::json::Kind;
using engine::io::json::Value;

struct Node {
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0.0;
    std::string string;
    std::vector<Node> items;
    std::vector<Node> members;  // of an object, each with its key
    std::string key;
};

inline Node from_value(const Value & v) {
    Node n;
    n.kind = v.kind();
    switch (v.kind()) {
        case Kind::Bool: n.boolean = v.as_bool(); break;
        case Kind::Number: n.number = v.as_number(); break;
        case Kind::String: n.string = v.as_string(); break;
        case Kind::Array:
            for (const Value & item : v.as_array()) n.items.push_back(from_value(item));
            break;
        case Kind::Object:
            for (const auto & [k, item] : v.as_object()) {
                n.members.push_back(from_value(item));
                n.members.back().key = k;
            }
            break;
        case Kind::Null: break;
    }
    return n;
}

inline Value to_value(const Node & n) {
    switch (n.kind) {
        case Kind::Bool: return Value::make_bool(n.boolean);
        case Kind::Number: return Value::make_number(n.number);
        case Kind::String: return Value::make_string(n.string);
        case Kind::Array: {
            engine::io::json::Array a;
            for (const Node & item : n.items) a.push_back(to_value(item));
            return Value::make_array(std::move(a));
        }
        case Kind::Object: {
            engine::io::json::Object o;
            for (const Node & m : n.members) o.emplace(m.key, to_value(m));
            return Value::make_object(std::move(o));
        }
        case Kind::Null: break;
    }
    return Value::make_null();
}

// A node from JSON text.
inline Node J(std::string_view text) { return from_value(engine::io::json::parse(text)); }
inline std::string text(const Node & n) { return engine::io::json::stringify(to_value(n)); }

inline Node * member(Node & n, std::string_view key) {
    for (Node & m : n.members) {
        if (m.key == key) return &m;
    }
    return nullptr;
}

// Splits "a.b[2].c" into "a", "b", "[2]", "c".
inline std::vector<std::string> path_steps(std::string_view path) {
    std::vector<std::string> steps;
    std::string cur;
    for (const char c : path) {
        if (c == '.' || c == '[') {
            if (!cur.empty()) steps.push_back(cur);
            cur = c == '[' ? "[" : "";
        } else if (c == ']') {
            steps.push_back(cur + "]");
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) steps.push_back(cur);
    return steps;
}

inline Node * step(Node & n, const std::string & s) {
    if (s.front() == '[') {
        const size_t i = std::stoul(s.substr(1));
        return n.kind == Kind::Array && i < n.items.size() ? &n.items[i] : nullptr;
    }
    return n.kind == Kind::Object ? member(n, s) : nullptr;
}

inline Node * find(Node & root, std::string_view path) {
    Node * n = &root;
    for (const std::string & s : path_steps(path)) {
        if (n == nullptr) return nullptr;
        n = step(*n, s);
    }
    return n;
}

// The node holding the last step of path (null when a step is missing),
// and that last step.
inline Node * parent_of(Node & root, std::string_view path, std::string & last) {
    std::vector<std::string> steps = path_steps(path);
    last = steps.back();
    steps.pop_back();
    Node * parent = &root;
    for (const std::string & s : steps) {
        parent = parent != nullptr ? step(*parent, s) : nullptr;
    }
    return parent;
}

// Sets the member or element at path (a new member of an existing object
// is appended); throws when the parent does not exist.
inline void set(Node & root, std::string_view path, Node value) {
    std::string last;
    Node * parent = parent_of(root, path, last);
    if (parent == nullptr) throw std::runtime_error("test path has no parent: " + std::string(path));
    if (Node * existing = step(*parent, last)) {
        value.key = existing->key;
        *existing = std::move(value);
    } else if (last.front() == '[') {
        parent->items.push_back(std::move(value));
    } else {
        value.key = last;
        parent->members.push_back(std::move(value));
    }
}

inline void erase(Node & root, std::string_view path) {
    std::string last;
    Node * parent = parent_of(root, path, last);
    if (parent == nullptr) return;
    if (last.front() == '[') {
        const size_t i = std::stoul(last.substr(1));
        if (i < parent->items.size()) parent->items.erase(parent->items.begin() + static_cast<long>(i));
        return;
    }
    for (auto it = parent->members.begin(); it != parent->members.end(); ++it) {
        if (it->key == last) {
            parent->members.erase(it);
            return;
        }
    }
}

// The smallest valid schema-version-1 document.
inline const char * kMinimalSpec =
    R"({"schema_version":1,"family":"fam","display_name":"Fam","category":"asr","status":"experimental",)"
    R"("tasks":["asr"],"modes":["offline"],"languages":["en"],"runtime":{"tags":[]},"capabilities":{},)"
    R"("options":{"request":[],"session":[],"load":[]},"packages":[],"dependencies":[],)"
    R"("ui":{"tags":[],"docs":[]},"sources":[]})";

}  // namespace spec_test
