// Model spec documents under mutation: 20,000 seeded mutants of the
// smallest valid document and of three family documents (deletions,
// retypings, duplications, deep nesting, huge numbers, non-UTF-8 strings,
// string edits, swapped subtrees and renamed keys). Each must end in
// either acceptance or a std::runtime_error that names its place (a
// location under the root label, or the byte where the text stops being
// JSON), within a second. The reference is tests/reference/spec_schema.py,
// a checker written from the schema apart from the C++: it must agree on
// which mutants are valid, and the C++ message must be one the checker
// allows as the first violation. The case names hold "Hostile", so
// scripts/sanitize runs them under the address and undefined-behaviour
// sanitizers.
#include "framework/model_spec/schema/validate_spec.h"

#include "audio_test_util.h"
#include "spec_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace test_model_spec_fuzz {

using engine::io::json::Kind;
using spec_test::Node;
namespace fs = std::filesystem;

namespace {

constexpr int kMutants = 20000;

// Where a child sits: element or member index of its parent.
struct Slot {
    Node * parent;
    size_t index;
};

Node & at(const Slot & s) {
    return s.parent->kind == Kind::Array ? s.parent->items[s.index] : s.parent->members[s.index];
}

void collect(Node & n, std::vector<Slot> & slots) {
    if (n.kind == Kind::Array) {
        for (size_t i = 0; i < n.items.size(); ++i) {
            slots.push_back({&n, i});
            collect(n.items[i], slots);
        }
    } else if (n.kind == Kind::Object) {
        for (size_t i = 0; i < n.members.size(); ++i) {
            slots.push_back({&n, i});
            collect(n.members[i], slots);
        }
    }
}

Node scalar(Kind kind) {
    Node n;
    n.kind = kind;
    return n;
}

Node number(double v) {
    Node n = scalar(Kind::Number);
    n.number = v;
    return n;
}

Node string_node(std::string s) {
    Node n = scalar(Kind::String);
    n.string = std::move(s);
    return n;
}

class Mutator {
public:
    explicit Mutator(uint64_t seed) : rng_(seed) {}

    size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

    void mutate(Node & doc) {
        std::vector<Slot> slots;
        collect(doc, slots);
        if (slots.empty()) return;
        const Slot s = slots[pick(slots.size())];
        Node & target = at(s);
        switch (pick(9)) {
            case 0:  // delete
                if (s.parent->kind == Kind::Array) {
                    s.parent->items.erase(s.parent->items.begin() + static_cast<long>(s.index));
                } else {
                    s.parent->members.erase(s.parent->members.begin() + static_cast<long>(s.index));
                }
                break;
            case 1: {  // retype
                static const char * forms[] = {"null", "true", "false", "0", "1", "-3.5", "\"\"", "\"x\"", "[]", "{}",
                                               "[1]", "{\"k\":1}"};
                replace(target, spec_test::J(forms[pick(std::size(forms))]));
                break;
            }
            case 2: {  // duplicate an element of some array
                std::vector<Node *> arrays;
                for (const Slot & o : slots) {
                    if (at(o).kind == Kind::Array && !at(o).items.empty()) arrays.push_back(&at(o));
                }
                if (arrays.empty()) break;
                Node & a = *arrays[pick(arrays.size())];
                const Node copy = a.items[pick(a.items.size())];
                a.items.insert(a.items.begin() + static_cast<long>(pick(a.items.size() + 1)), copy);
                break;
            }
            case 3: {  // deep nesting, sometimes past the parser's limit
                const size_t levels = 1 + pick(90);
                const bool objects = pick(2) == 0;
                Node inner = target;
                inner.key.clear();
                for (size_t i = 0; i < levels; ++i) {
                    Node wrap = scalar(objects ? Kind::Object : Kind::Array);
                    if (objects) {
                        inner.key = "k";
                        wrap.members.push_back(std::move(inner));
                    } else {
                        wrap.items.push_back(std::move(inner));
                    }
                    inner = std::move(wrap);
                }
                replace(target, std::move(inner));
                break;
            }
            case 4: {  // huge, tiny and fractional numbers
                static const double values[] = {1e300, -1e300, 9.3e18, 9223372036854775808.0, -9223372036854775808.0,
                                                1.5, 1e-300, 0.0, -1.0, 2.0, 1.0000000000000002, 1e20, 4294967296.0,
                                                1.0};
                replace(target, number(values[pick(std::size(values))]));
                break;
            }
            case 5: {  // non-UTF-8 bytes, in a value or a key
                static const char * bytes[] = {"\xff", "\xc3", "asr\x80", "\xed\xa0\x80", "\xf8\x88\x80\x80\x80",
                                               "w\xfe:x", "\xc0\xaf"};
                const std::string b = bytes[pick(std::size(bytes))];
                if (s.parent->kind == Kind::Object && pick(2) == 0) {
                    rename(*s.parent, s.index, s.parent->members[s.index].key + b);
                } else if (target.kind == Kind::String && pick(2) == 0) {
                    target.string += b;
                } else {
                    replace(target, string_node(b));
                }
                break;
            }
            case 6: {  // string edits
                std::vector<Node *> strings;
                for (const Slot & o : slots) {
                    if (at(o).kind == Kind::String) strings.push_back(&at(o));
                }
                if (strings.empty()) break;
                std::string & str = strings[pick(strings.size())]->string;
                switch (pick(6)) {
                    case 0: str.clear(); break;
                    case 1:
                        if (!str.empty() && str[0] >= 'a' && str[0] <= 'z') str[0] = static_cast<char>(str[0] - 32);
                        break;
                    case 2: str += ".x"; break;
                    case 3:
                        if (const size_t c = str.find(':'); c != std::string::npos) str.erase(c, 1);
                        else str = ":" + str;
                        break;
                    case 4: str = "fam." + str; break;
                    default: str = strings[pick(strings.size())]->string; break;
                }
                break;
            }
            case 7: {  // a copy of another subtree in this place
                const Node copy = at(slots[pick(slots.size())]);
                replace(target, copy);
                break;
            }
            default: {  // rename a key to another string of the document, or to nothing
                if (s.parent->kind != Kind::Object) break;
                std::vector<std::string> names = {""};
                for (const Slot & o : slots) {
                    if (at(o).kind == Kind::String) names.push_back(at(o).string);
                    if (o.parent->kind == Kind::Object) names.push_back(o.parent->members[o.index].key);
                }
                rename(*s.parent, s.index, names[pick(names.size())]);
                break;
            }
        }
    }

private:
    // Keys stay unique: a rename onto a sibling's key is dropped.
    static void rename(Node & object, size_t index, const std::string & key) {
        for (const Node & m : object.members) {
            if (m.key == key) return;
        }
        object.members[index].key = key;
    }

    // A new value in the target's place, under the target's key.
    static void replace(Node & target, Node value) {
        value.key = target.key;
        target = std::move(value);
    }

    std::mt19937_64 rng_;
};

std::string outcome(const std::string & text, bool & other_exception) {
    try {
        engine::model_spec::validate_spec(engine::io::json::parse(text), "doc");
        return {};
    } catch (const std::runtime_error & e) {
        return e.what();
    } catch (...) {
        other_exception = true;
        return "(not a runtime_error)";
    }
}

// A location under the root label, or the byte where parsing stopped.
bool names_its_place(const std::string & message) {
    if (message.rfind("doc", 0) == 0 && message.size() > 3 &&
        (message[3] == ':' || message[3] == '.' || message[3] == '[')) {
        return true;
    }
    return message.rfind("json document nests deeper than 64 levels at byte ", 0) == 0 ||
           message.rfind("failed to parse json at byte ", 0) == 0;
}

}  // namespace

TEST(ModelSpecFuzzHostile, MutantsEndInLocatedErrorsOrPass) {
    std::vector<std::string> seeds = {spec_test::kMinimalSpec};
    for (const char * family : {"silero_vad", "marblenet_vad", "doz2"}) {
        seeds.push_back(spec_test::text(spec_test::from_value(
            engine::io::json::parse_file(fs::path(AUDIO_SPEC_DOCUMENTS) / (std::string(family) + ".json")))));
    }
    Mutator mutator(20261233);
    std::vector<std::string> docs = seeds;  // the seeds themselves first: all valid
    for (int i = 0; i < kMutants; ++i) {
        Node doc = spec_test::J(seeds[mutator.pick(seeds.size())]);
        const size_t roll = mutator.pick(20);
        const int rounds = roll < 12 ? 1 : roll < 17 ? 2 : 3;
        for (int r = 0; r < rounds; ++r) mutator.mutate(doc);
        docs.push_back(spec_test::text(doc));
    }

    audio_test::ScratchDir dir;
    {
        std::ofstream out(dir / "mutants.jsonl", std::ios::binary);
        for (const std::string & d : docs) out << d << '\n';
    }
    const std::vector<std::string> verdicts = audio_test::split_lines(audio_test::run_command(
        std::string(RUNTIME_PYTHON) + " " + AUDIO_SPEC_SCHEMA_CHECKER + " check doc " + (dir / "mutants.jsonl").native()));
    ASSERT_EQ(verdicts.size(), docs.size());

    int valid = 0;
    int mismatches = 0;
    double slowest = 0.0;
    std::set<std::string> reasons;
    for (size_t i = 0; i < docs.size(); ++i) {
        bool other = false;
        const auto start = std::chrono::steady_clock::now();
        const std::string message = outcome(docs[i], other);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        slowest = std::max(slowest, seconds);
        EXPECT_LT(seconds, 1.0) << "mutant " << i << " took " << seconds << " s: " << docs[i].substr(0, 400);
        ASSERT_FALSE(other) << "mutant " << i << " threw something other than std::runtime_error";
        if (!message.empty()) {
            EXPECT_TRUE(names_its_place(message)) << "mutant " << i << ": " << message;
            reasons.insert(message.substr(message.find(": ") == std::string::npos ? 0 : message.find(": ")));
        } else {
            ++valid;
        }
        // The reference's verdict: "valid", or "invalid" and the hex of the
        // messages it allows.
        std::istringstream words(verdicts[i]);
        std::string word;
        words >> word;
        std::set<std::string> allowed;
        for (std::string hex; words >> hex;) allowed.insert(hex);
        const bool agree = word == "valid" ? message.empty() : allowed.count(audio_test::to_hex(message)) != 0;
        if (!agree && ++mismatches <= 10) {
            ADD_FAILURE() << "mutant " << i << ": C++ says '" << (message.empty() ? "valid" : message)
                          << "', the reference " << verdicts[i].substr(0, 300) << "\n"
                          << docs[i].substr(0, 2000);
        }
    }
    EXPECT_EQ(mismatches, 0);
    for (size_t i = 0; i < seeds.size(); ++i) EXPECT_EQ(verdicts[i], "valid") << "seed " << i;
    // Both sides of the boundary are explored: valid mutants, and many
    // different reasons for the invalid ones.
    EXPECT_GT(valid, kMutants / 50);
    EXPECT_GT(reasons.size(), 60u);
    std::printf("%d mutants: %d valid, %zu distinct reasons, slowest %.4f s\n", kMutants, valid, reasons.size(),
                slowest);
}

}  // namespace test_model_spec_fuzz
