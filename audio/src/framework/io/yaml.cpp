// Two passes over the text: an event pass proves the stream holds at most
// one document (libyaml's loader would silently read only the first), then
// the loader builds the node graph that is walked. The owners below free
// libyaml's objects on every path, errors included.
#include "framework/io/yaml.h"

#include <yaml.h>

#include <stdexcept>

namespace engine::io::yaml {
namespace {

// Turns YAML text into string maps and reads typed values back out of them. Both parse functions
// construct a Parser and hand it to load_root, which runs a separate EventParser before it loads
// the node graph. The graph belongs to the Parser, so the Parser has to outlive the node pointers
// taken from it, while the returned maps own copies of their text. The accessors look a key up in
// those maps and convert on demand, so a malformed number surfaces when it is read, not when the
// document is parsed.
std::runtime_error parser_error(const yaml_parser_t & parser) {
    std::string msg = "yaml parse error";
    if (parser.problem != nullptr) {
        msg += ": ";
        msg += parser.problem;
    }
    const yaml_mark_t & m = parser.problem_mark;
    if (m.index != 0 || m.line != 0 || m.column != 0) {
        msg += " at line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
    }
    return std::runtime_error(msg);
}

void init_parser(yaml_parser_t & parser, std::string_view text) {
    if (yaml_parser_initialize(&parser) == 0) {
        throw std::runtime_error("failed to initialize yaml parser");
    }
    // The parser keeps a pointer to the bytes instead of a copy, so text has to stay alive until
    // parsing is done.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text.data()), text.size());
}

// Walks the event stream once and stores nothing from it. It needs a parser of its own because
// events it has consumed cannot be read again by the loader.
class EventParser {
public:
    explicit EventParser(std::string_view text) {
        init_parser(parser_, text);
        initialised_ = true;
    }
    ~EventParser() {
        if (initialised_) yaml_parser_delete(&parser_);
    }
    EventParser(const EventParser &) = delete;
    EventParser & operator=(const EventParser &) = delete;

    void check_single_document() {
        int documents = 0;
        int depth = 0;
        for (;;) {
            yaml_event_t event;
            if (yaml_parser_parse(&parser_, &event) == 0) throw parser_error(parser_);
            // The type is copied out first because yaml_event_delete clears the event.
            const yaml_event_type_t type = event.type;
            yaml_event_delete(&event);
            if (type == YAML_STREAM_END_EVENT) return;
            if (type == YAML_DOCUMENT_START_EVENT && ++documents == 2) {
                throw std::runtime_error("yaml config must contain exactly one document");
            }
            // The loader recurses per level, so depth is bounded here, before loading.
            if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
                // Counts the sequences and mappings open at once, the root included: 64 pass, the
                // 65th throws.
                if (++depth > kMaxNestingDepth) {
                    throw std::runtime_error("yaml document nests deeper than " + std::to_string(kMaxNestingDepth) +
                                             " levels");
                }
            } else if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) {
                --depth;
            }
        }
    }

private:
    yaml_parser_t parser_{};
    bool initialised_ = false;
};

// Owns the loaded document as well as the parser. Copying is deleted because two owners would free
// the same libyaml memory.
class Parser {
public:
    explicit Parser(std::string_view text) {
        init_parser(parser_, text);
        initialised_ = true;
    }
    ~Parser() {
        if (loaded_) yaml_document_delete(&document_);
        if (initialised_) yaml_parser_delete(&parser_);
    }
    Parser(const Parser &) = delete;
    Parser & operator=(const Parser &) = delete;

    yaml_document_t & load_primary() {
        // Loading happens once: a second yaml_parser_load would move on to the next document in
        // the stream, so later calls hand back the one already held. The flag is set only after
        // success, which keeps the destructor from deleting a document that was not built.
        if (!loaded_) {
            if (yaml_parser_load(&parser_, &document_) == 0) throw parser_error(parser_);
            loaded_ = true;
        }
        return document_;
    }

private:
    yaml_parser_t parser_{};
    yaml_document_t document_{};
    bool initialised_ = false;
    bool loaded_ = false;
};

yaml_node_t * node_at(yaml_document_t & doc, int index, const std::string & label) {
    yaml_node_t * node = yaml_document_get_node(&doc, index);
    if (node == nullptr) throw std::runtime_error("yaml document is missing node for " + label);
    return node;
}

std::string scalar_text(yaml_document_t & doc, int index, const std::string & label) {
    yaml_node_t * node = node_at(doc, index, label);
    if (node->type != YAML_SCALAR_NODE) throw std::runtime_error("yaml " + label + " must be a scalar");
    // The length is passed explicitly since a double-quoted YAML scalar may contain a NUL byte.
    return std::string(reinterpret_cast<const char *>(node->data.scalar.value), node->data.scalar.length);
}

// The root mapping, or null for a document without a root.
yaml_node_t * load_root(std::string_view text, Parser & parser) {
    EventParser(text).check_single_document();
    yaml_document_t & doc = parser.load_primary();
    yaml_node_t * root = yaml_document_get_root_node(&doc);
    // Libyaml loads an empty stream successfully as a document with no nodes, hence null here
    // rather than an error; both callers then return an empty result.
    if (root == nullptr) return nullptr;
    if (root->type != YAML_MAPPING_NODE) throw std::runtime_error("yaml config root must be a mapping");
    return root;
}

// Writes one value per outside call into out_. The counter entries_ runs on across those calls, so
// the limit covers the whole document and not each root key.
class Flattener {
public:
    Flattener(yaml_document_t & doc, FlattenedDocument & out) : doc_(doc), out_(out) {}

    // Recurses through mappings, extending the prefix by one key per level. For a: {b: 1, c: [x,
    // y]} the call with prefix a stores scalars["a.b"] = "1" and lists["a.c"] = {"x", "y"}, using
    // four entries: b, c and the two items.
    void flatten(int index, const std::string & prefix, int depth) {
        // The event pass sees an alias as a single event, so the depth it measured leaves out what
        // aliases expand to. A mapping that contains an alias to itself would recurse without end
        // if this test were removed.
        if (depth > kMaxNestingDepth) {
            throw std::runtime_error("yaml document nests deeper than " + std::to_string(kMaxNestingDepth) +
                                     " levels");
        }
        yaml_node_t * node = node_at(doc_, index, prefix);
        switch (node->type) {
            case YAML_SCALAR_NODE:
                count();
                out_.scalars[prefix] = std::string(reinterpret_cast<const char *>(node->data.scalar.value),
                                                   node->data.scalar.length);
                break;
            case YAML_SEQUENCE_NODE: {
                count();
                std::vector<std::string> & list = out_.lists[prefix];
                const std::string label = "sequence item for key '" + prefix + "'";
                for (yaml_node_item_t * it = node->data.sequence.items.start; it < node->data.sequence.items.top;
                     ++it) {
                    count();
                    list.push_back(scalar_text(doc_, *it, label));
                }
                break;
            }
            case YAML_MAPPING_NODE:
                for (yaml_node_pair_t * p = node->data.mapping.pairs.start; p < node->data.mapping.pairs.top; ++p) {
                    const std::string key = scalar_text(doc_, p->key, "mapping key");
                    if (key.empty()) continue;
                    flatten(p->value, prefix + "." + key, depth + 1);
                }
                break;
            default:
                throw std::runtime_error("yaml document is missing node for " + prefix);
        }
    }

private:
    // Aliases expand to full copies, so a small text can name a huge tree.
    void count() {
        // Runs before the entry is stored, so 1,048,576 entries are accepted and the next one
        // throws.
        if (++entries_ > kMaxFlattenedEntries) {
            throw std::runtime_error("yaml document flattens to more than " + std::to_string(kMaxFlattenedEntries) +
                                     " entries");
        }
    }

    yaml_document_t & doc_;
    FlattenedDocument & out_;
    size_t entries_ = 0;
};

// The pointer refers into doc and must not outlive it. A key that holds a list is not in scalars
// and so counts as absent.
const std::string * find_scalar(const FlattenedDocument & doc, const std::string & key) {
    auto it = doc.scalars.find(key);
    return it == doc.scalars.end() ? nullptr : &it->second;
}

// An empty list is treated like a missing one, so callers can rely on at least one element.
const std::vector<std::string> & require_list(const FlattenedDocument & doc, const std::string & key) {
    auto it = doc.lists.find(key);
    if (it == doc.lists.end() || it->second.empty()) throw std::runtime_error("Missing yaml list key: " + key);
    return it->second;
}

// Base 10 is fixed, so 010 reads as 10 and not as octal 8. std::stoi throws std::invalid_argument
// or std::out_of_range, neither of which derives from the std::runtime_error thrown elsewhere
// here.
int32_t to_i32(const std::string & text) {
    return std::stoi(text, nullptr, 10);
}

int64_t to_i64(const std::string & text) {
    return std::stoll(text, nullptr, 10);
}

}  // namespace

std::unordered_map<std::string, std::string> parse_scalar_mapping(std::string_view text) {
    Parser parser(text);
    std::unordered_map<std::string, std::string> out;
    yaml_node_t * root = load_root(text, parser);
    if (root == nullptr) return out;
    yaml_document_t & doc = parser.load_primary();
    out.reserve(static_cast<size_t>(root->data.mapping.pairs.top - root->data.mapping.pairs.start));
    for (yaml_node_pair_t * p = root->data.mapping.pairs.start; p < root->data.mapping.pairs.top; ++p) {
        yaml_node_t * key_node = node_at(doc, p->key, "mapping key");
        // The value is checked before the key, so its error message needs a label early. A
        // non-scalar key gives an empty label here and is rejected below once the value has
        // passed.
        const std::string key_label =
            key_node->type == YAML_SCALAR_NODE
                ? std::string(reinterpret_cast<const char *>(key_node->data.scalar.value), key_node->data.scalar.length)
                : std::string();
        std::string value = scalar_text(doc, p->value, "mapping value for key '" + key_label + "'");
        const std::string key = scalar_text(doc, p->key, "mapping key");
        if (key.empty()) continue;
        out[key] = std::move(value);
    }
    return out;
}

FlattenedDocument parse_flattened_document(std::string_view text) {
    Parser parser(text);
    FlattenedDocument out;
    yaml_node_t * root = load_root(text, parser);
    if (root == nullptr) return out;
    yaml_document_t & doc = parser.load_primary();
    Flattener flattener(doc, out);
    for (yaml_node_pair_t * p = root->data.mapping.pairs.start; p < root->data.mapping.pairs.top; ++p) {
        const std::string key = scalar_text(doc, p->key, "mapping key");
        if (key.empty()) continue;
        // Depth starts at 1 because the root mapping is already one level. Scalars inside the
        // deepest nesting the event pass lets through, 64, then arrive at depth 64 and still pass.
        flattener.flatten(p->value, key, 1);
    }
    return out;
}

// The match is exact: True, yes and 1 all throw.
bool parse_bool_scalar(const std::string & value, const std::string & key) {
    if (value == "true") return true;
    if (value == "false") return false;
    throw std::runtime_error("yaml boolean key has invalid value: " + key);
}

const std::string & require_string(const FlattenedDocument & doc, const std::string & key) {
    const std::string * v = find_scalar(doc, key);
    if (v == nullptr) throw std::runtime_error("Missing yaml scalar key: " + key);
    return *v;
}

std::string optional_string(const FlattenedDocument & doc, const std::string & key, const std::string & fallback) {
    const std::string * v = find_scalar(doc, key);
    return v == nullptr ? fallback : *v;
}

int32_t require_int(const FlattenedDocument & doc, const std::string & key) {
    return to_i32(require_string(doc, key));
}

int64_t require_i64(const FlattenedDocument & doc, const std::string & key) {
    return to_i64(require_string(doc, key));
}

float require_float(const FlattenedDocument & doc, const std::string & key) {
    return std::stof(require_string(doc, key));
}

bool require_bool(const FlattenedDocument & doc, const std::string & key) {
    return parse_bool_scalar(require_string(doc, key), key);
}

// Only an absent key gives the fallback; a present value other than true or false still throws.
bool optional_bool(const FlattenedDocument & doc, const std::string & key, bool fallback) {
    const std::string * v = find_scalar(doc, key);
    return v == nullptr ? fallback : parse_bool_scalar(*v, key);
}

std::optional<int32_t> optional_int(const FlattenedDocument & doc, const std::string & key) {
    const std::string * v = find_scalar(doc, key);
    if (v == nullptr) return std::nullopt;
    return to_i32(*v);
}

std::optional<float> optional_float(const FlattenedDocument & doc, const std::string & key) {
    const std::string * v = find_scalar(doc, key);
    if (v == nullptr) return std::nullopt;
    return std::stof(*v);
}

float optional_f32(const FlattenedDocument & doc, const std::string & key, float fallback) {
    const std::string * v = find_scalar(doc, key);
    return v == nullptr ? fallback : std::stof(*v);
}

std::optional<float> optional_nullable_f32(const FlattenedDocument & doc, const std::string & key) {
    const std::string * v = find_scalar(doc, key);
    if (v == nullptr || *v == "None" || *v == "null") return std::nullopt;
    return std::stof(*v);
}

std::vector<std::string> require_list_strings(const FlattenedDocument & doc, const std::string & key) {
    return require_list(doc, key);
}

std::vector<int32_t> require_list_int(const FlattenedDocument & doc, const std::string & key) {
    std::vector<int32_t> out;
    for (const std::string & item : require_list(doc, key)) out.push_back(to_i32(item));
    return out;
}

std::vector<int64_t> require_list_i64(const FlattenedDocument & doc, const std::string & key) {
    std::vector<int64_t> out;
    for (const std::string & item : require_list(doc, key)) out.push_back(to_i64(item));
    return out;
}

}  // namespace engine::io::yaml
