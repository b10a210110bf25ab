// The workflow reader: the document parsed, its inputs read and expanded
// into one another, every step id checked, and a step's fields expanded
// with the variables. This is all of a workflow that outside text steers
// before any step runs, and it needs nothing but the JSON reader, so its
// fuzz target (tests/fuzz) builds it alone.
//
// Placeholders are replaced in one left-to-right scan of the text, so what
// a value expands to never depends on the variable map's iteration order,
// and text a replacement inserted is never searched again.
#include "app/workflow/workflow_reader.h"

#include <functional>
#include <optional>
#include <set>
#include <stdexcept>

#include "app/common/printable.h"

namespace corvel::app::workflow {

namespace fs = std::filesystem;

namespace {

using Lookup = std::function<std::optional<std::string>(const std::string &)>;

// Thrown by expand_with when the text would grow past its bound; the caller
// names what was being expanded.
struct ExpansionTooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Placeholders can name each other: a chain of inputs that each repeat the
// one before doubles at every link, and 40 links of 16 bytes would ask for
// terabytes. No path or text a step takes comes near these bounds.
constexpr size_t kMaxExpandedValueBytes = size_t(1) << 20;
constexpr size_t kMaxExpandedTotalBytes = size_t(16) << 20;

std::string expand_with(const std::string & text, const Lookup & lookup) {
    std::string out;
    const auto grow = [&](size_t more) {
        if (more > kMaxExpandedValueBytes - out.size()) throw ExpansionTooLarge("expansion too large");
    };
    size_t pos = 0;
    for (;;) {
        const size_t open = text.find("${", pos);
        if (open == std::string::npos) break;
        grow(open - pos);
        out.append(text, pos, open - pos);
        const size_t close = text.find('}', open + 2);
        if (close == std::string::npos) {
            pos = open;
            break;
        }
        if (auto value = lookup(text.substr(open + 2, close - open - 2))) {
            grow(value->size());
            out += *value;
            pos = close + 1;
        } else {
            // Not a name: keep "${" and look for a placeholder inside.
            grow(2);
            out += "${";
            pos = open + 2;
        }
    }
    grow(text.size() - pos);
    out.append(text, pos, std::string::npos);
    return out;
}

std::string bound_text() { return std::to_string(kMaxExpandedValueBytes) + " bytes"; }

std::optional<std::string> directory_value(const std::string & name, const WorkflowContext & context) {
    if (name == "out_dir") return context.out_dir.string();
    if (name == "workflow_dir") return context.workflow_dir.string();
    return std::nullopt;
}

constexpr int kMaxInputNesting = 256;

}  // namespace

std::string expand_value(const std::string & text, const WorkflowContext & context) {
    try {
        return expand_with(text, [&](const std::string & name) -> std::optional<std::string> {
            if (auto dir = directory_value(name, context)) return dir;
            auto it = context.variables.find(name);
            if (it == context.variables.end()) return std::nullopt;
            return it->second;
        });
    } catch (const ExpansionTooLarge &) {
        throw std::runtime_error("workflow value expands to more than " + bound_text() + ": " +
                                 printable_value(text.substr(0, 64)) + (text.size() > 64 ? "..." : ""));
    }
}

void expand_inputs(WorkflowContext & context) {
    const StringMap given = context.variables;
    StringMap done;
    std::set<std::string> open;
    size_t total = 0;
    std::function<std::string(const std::string &)> expand = [&](const std::string & name) -> std::string {
        if (auto it = done.find(name); it != done.end()) return it->second;
        if (open.size() >= size_t(kMaxInputNesting)) {
            throw std::runtime_error("workflow inputs nest placeholders more than " +
                                     std::to_string(kMaxInputNesting) + " deep: " + name);
        }
        open.insert(name);
        std::string value;
        try {
            value = expand_with(given.at(name), [&](const std::string & inner) -> std::optional<std::string> {
                if (auto dir = directory_value(inner, context)) return dir;
                if (!given.count(inner)) return std::nullopt;
                if (open.count(inner)) return "${" + inner + "}";  // leads back: kept
                return expand(inner);
            });
        } catch (const ExpansionTooLarge &) {
            throw std::runtime_error("workflow input " + printable_value(name) + " expands to more than " +
                                     bound_text());
        }
        // (many inputs that each stay below the bound could still hold a
        // great deal together)
        total += value.size();
        if (total > kMaxExpandedTotalBytes) {
            throw std::runtime_error("workflow inputs expand to more than " + std::to_string(kMaxExpandedTotalBytes) +
                                     " bytes together, at input " + printable_value(name));
        }
        open.erase(name);
        return done[name] = std::move(value);
    };
    // In byte order of the names, so that even a cycle resolves the same
    // way on every run.
    const std::set<std::string> names = [&] {
        std::set<std::string> sorted;
        for (const auto & entry : given) sorted.insert(entry.first);
        return sorted;
    }();
    for (const auto & name : names) context.variables[name] = expand(name);
}

namespace {

json::Value expanded_json_within(const json::Value & value, const WorkflowContext & context, size_t & total) {
    switch (value.kind()) {
        case json::Kind::String: {
            std::string text = expand_value(value.as_string(), context);
            total += text.size();
            if (total > kMaxExpandedTotalBytes) {
                throw std::runtime_error("workflow step expands to more than " +
                                         std::to_string(kMaxExpandedTotalBytes) + " bytes together");
            }
            return json::Value::make_string(std::move(text));
        }
        case json::Kind::Array: {
            json::Array items;
            for (const auto & item : value.as_array()) items.push_back(expanded_json_within(item, context, total));
            return json::Value::make_array(std::move(items));
        }
        case json::Kind::Object: {
            json::Object members;
            for (const auto & [name, member] : value.as_object()) {
                members.emplace(name, expanded_json_within(member, context, total));
            }
            return json::Value::make_object(std::move(members));
        }
        case json::Kind::Null:
        case json::Kind::Bool:
        case json::Kind::Number: break;
    }
    return value;
}

}  // namespace

json::Value expanded_json(const json::Value & value, const WorkflowContext & context) {
    size_t total = 0;
    return expanded_json_within(value, context, total);
}

const json::Value * present(const json::Value & object, const std::string & key) {
    const json::Value * value = object.find(key);
    return value == nullptr || value->is_null() ? nullptr : value;
}

std::string workflow_string(const json::Value & object, const std::string & key) {
    const json::Value * value = present(object, key);
    if (value == nullptr) throw std::runtime_error("workflow object missing required string field: " + key);
    return value->as_string();
}

void require_valid_step_id(const std::string & id) {
    bool valid = !id.empty() && id != "." && id.find("..") == std::string::npos;
    for (const char c : id) {
        valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.');
    }
    if (!valid) {
        throw std::runtime_error("workflow step id must be letters, digits, '_', '-' or '.' (not \".\" and without "
                                 "\"..\"): " + printable_value(id));
    }
}

WorkflowDocument read_workflow_document(const std::string & text, const fs::path & workflow_dir,
                                        const fs::path & out_dir, const StringMap & given_inputs) {
    WorkflowDocument doc;
    doc.document = json::parse(text);
    const json::Value * steps = doc.document.find("steps");
    if (steps == nullptr || !steps->is_array()) throw std::runtime_error("workflow JSON requires a steps array");
    WorkflowContext & context = doc.context;
    context.workflow_dir = workflow_dir;
    context.out_dir = out_dir;
    if (const json::Value * inputs = present(doc.document, "inputs")) {
        if (!inputs->is_object()) throw std::runtime_error("workflow inputs must be an object");
        for (const auto & [name, value] : inputs->as_object()) {
            if (!value.is_string()) throw std::runtime_error("workflow input default must be a string: " + name);
            context.variables[name] = value.as_string();
        }
    }
    for (const auto & [name, value] : given_inputs) context.variables[name] = value;
    expand_inputs(context);

    // Ids name variables and directories: each is checked, and must be
    // unique, before anything runs.
    std::set<std::string> ids;
    for (const auto & step : steps->as_array()) {
        const std::string id = workflow_string(step, "id");
        require_valid_step_id(id);
        if (!ids.insert(id).second) throw std::runtime_error("duplicate workflow step id: " + id);
    }
    return doc;
}

}  // namespace corvel::app::workflow
