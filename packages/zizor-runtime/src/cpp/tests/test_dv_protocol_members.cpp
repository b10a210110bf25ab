// The member names of a request's outermost object, the log's note on a
// member its type does not read, and the request page's member tables
// against the table the notes are built from. Reference: the names written
// out by hand for each text, and the page.
#include <gtest/gtest.h>

#include "dv_protocol_members.h"

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace test_dv_protocol_members {

using dvproto::top_level_members;
using dvproto::unread_member_notes;
using Names = std::vector<std::string>;

// A wrong scan shows up as a wrong list: the comparison covers order and count as well as
// spelling, so a nested name that leaks out or an outer name that is lost both fail.
TEST(DvProtocolMembers, OutermostNamesOnly) {
    struct Case {
        const char * name;
        const char * json;
        Names        names;
    };
    // The nested row holds a "}" inside a string and escaped quotes around b. A scan that counted
    // braces without following strings would leave the outer object early and lose "initImage" and
    // "prompt". The two broken texts fix what survives bad input: names read before the break are
    // kept, and nothing after it is added, so "b" is missing once "a" lacks its colon.
    const Case cases[] = {
        { "plain", R"({"type":"generate","steps":4,"seed":-1})", { "type", "steps", "seed" } },
        { "nested objects and arrays are skipped whole",
          R"({"refImages":[{"width":2,"x":{"y":"}"}}],"initImage":{"height":1},"prompt":"a \"b\" {c"})",
          { "refImages", "initImage", "prompt" } },
        { "spaces anywhere", " {\n \"a\" : true , \"b\":null }", { "a", "b" } },
        { "empty object", "{}", {} },
        { "no object", "[1,2]", {} },
        { "text cut short keeps what was read", R"({"a":1,"b":[1,2)", { "a", "b" } },
        { "a name without its colon ends the scan", R"({"a" 1,"b":2})", { "a" } },
        { "nothing", "", {} },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(top_level_members(c.json), c.names) << c.name;
    }
}

TEST(DvProtocolMembers, NotesNameTheMemberAndTheClosest) {
    EXPECT_EQ(unread_member_notes("generate", R"({"type":"generate","prompt":"x","sampler":"bogus"})"),
              Names{ "generate: member 'sampler' is not read, so it changes nothing (did you mean 'sampleMethod'?)" });
    // Notes come in the order of the members in the text. The parentheses around Names are needed
    // because the preprocessor does not treat braces as grouping, so the comma between the two
    // strings would otherwise split the macro's arguments.
    EXPECT_EQ(unread_member_notes("generate", R"({"type":"generate","negative_prompt":"x","zzz":1})"),
              (Names{ "generate: member 'negative_prompt' is not read, so it changes nothing (did you mean "
                      "'negativePrompt'?)",
                      "generate: member 'zzz' is not read, so it changes nothing" }));
    // a descriptor's own members are no members of the request
    EXPECT_EQ(unread_member_notes("generate", R"({"type":"generate","byteOffset":0})"),
              Names{ "generate: member 'byteOffset' is not read, so it changes nothing" });
    // A name that differs only in letter case still counts as unread, so member names are matched
    // exactly and the closest one is merely suggested.
    EXPECT_EQ(unread_member_notes("run_stage", R"({"type":"run_stage","stageId":"d","kvkey":"a"})"),
              Names{ "run_stage: member 'kvkey' is not read, so it changes nothing (did you mean 'kvKey'?)" });
}

TEST(DvProtocolMembers, EveryMemberReadIsQuiet) {
    EXPECT_TRUE(unread_member_notes("load", R"({"type":"load","diffusionModelPath":"m","requireGpu":false,)"
                                            R"("nThreads":2,"prediction":"flow"})")
                    .empty());
    EXPECT_TRUE(unread_member_notes("cancel", R"({"type":"cancel"})").empty());
    // a type outside the table is answered by its own refusal, not noted
    EXPECT_TRUE(unread_member_notes("Load", R"({"type":"Load","x":1})").empty());
}

TEST(DvProtocolMembers, TableHasEachTypeOnceAndNoNameTwice) {
    std::set<std::string> types;
    // insert() returns false in its second half when the value was already there, which is how a
    // repeated type or member is caught without a separate lookup.
    for (const dvproto::RequestMembers & row : dvproto::request_members()) {
        EXPECT_TRUE(types.insert(row.type).second) << row.type;
        std::set<std::string> names;
        for (const char * m : row.members) {
            EXPECT_TRUE(names.insert(m).second) << row.type << " " << m;
        }
        EXPECT_TRUE(names.count("type")) << row.type;
    }
}

// The page's tables: under "### Members of every request", a heading
// "#### "a", "b"" names the requests of the rows below it; a row's first
// cell names its members, with "(a, b)" after them when only some of the
// heading's requests read them.
std::map<std::string, std::set<std::string>> page_members(const std::string & page) {
    // A page that cannot be opened makes the first getline fail, so the function returns an empty
    // map; the caller has to check for that.
    std::ifstream in(page);
    std::string   line;
    bool          inside = false;
    std::vector<std::string> requests;
    std::map<std::string, std::set<std::string>> out;
    const std::regex quoted("\"([^\"]+)\"");
    auto quoted_in = [&](const std::string & text) {
        std::vector<std::string> names;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted); it != std::sregex_iterator(); ++it) {
            names.push_back((*it)[1]);
        }
        return names;
    };
    while (std::getline(in, line)) {
        // rfind(text, 0) == 0 asks whether the line starts with the text. This check must come
        // first and skip the line, since the opening heading also starts with "### " and would end
        // the loop below.
        if (line.rfind("### Members of every request", 0) == 0) {
            inside = true;
            continue;
        }
        if (!inside) {
            continue;
        }
        // The next heading of the same or a higher level ends the section. A "#### " line does not
        // match here, because its fourth character is '#' and not a space.
        if (line.rfind("## ", 0) == 0 || line.rfind("### ", 0) == 0) {
            break;
        }
        if (line.rfind("#### ", 0) == 0) {
            requests = quoted_in(line);
            continue;
        }
        // Table header and separator rows do not begin with a quoted name, so they drop out here.
        if (line.rfind("| \"", 0) != 0) {
            continue;
        }
        // The cell runs from index 2 up to the first " |" after it. For | "steps" | int | that is
        // found at 9, so 7 characters are taken: the name with its quotes.
        std::string cell = line.substr(2, line.find(" |", 2) - 2);
        std::vector<std::string> readers = requests;
        const size_t open = cell.find(" (");
        // For the cell "a" (x, y) of 10 characters, open is 3. The list starts at 5, past the
        // space and bracket, and is 10 - 3 - 3 = 4 long, which leaves off the closing bracket: x,
        // y.
        if (open != std::string::npos && cell.back() == ')') {
            readers.clear();
            std::stringstream list(cell.substr(open + 2, cell.size() - open - 3));
            // std::ws eats the blank after each comma; without it the second reader would be
            // stored as " y" and match no request type.
            for (std::string r; std::getline(list >> std::ws, r, ',');) {
                readers.push_back(r);
            }
            cell = cell.substr(0, open);
        }
        for (const std::string & r : readers) {
            for (const std::string & m : quoted_in(cell)) {
                out[r].insert(m);
            }
        }
    }
    return out;
}

TEST(DvProtocolMembers, ThePageNamesEveryMemberTheTableHoldsAndNoOther) {
    const std::string page = std::string(ZIZOR_REFERENCE_DIR) + "/../../docs/halden.md";
    std::map<std::string, std::set<std::string>> listed = page_members(page);
    ASSERT_FALSE(listed.empty()) << "no member tables found in " << page;
    for (const dvproto::RequestMembers & row : dvproto::request_members()) {
        std::set<std::string> read(row.members.begin(), row.members.end());
        read.erase("type");  // every request's, said once above the tables
        // Indexing creates an empty set for a request the page leaves out, so each of its members
        // is then reported as not listed.
        const std::set<std::string> shown = listed[row.type];
        for (const std::string & m : read) {
            EXPECT_TRUE(shown.count(m)) << row.type << " reads \"" << m << "\", which " << page << " does not list";
        }
        for (const std::string & m : shown) {
            EXPECT_TRUE(read.count(m)) << page << " lists \"" << m << "\" under " << row.type
                                       << ", which the request does not read";
        }
        // Types found in the table are struck off, so whatever is left after the loop belongs to
        // requests that only the page knows.
        listed.erase(row.type);
    }
    for (const auto & [type, names] : listed) {
        ADD_FAILURE() << page << " lists members of \"" << type << "\", a request the worker does not have";
    }
}

}  // namespace test_dv_protocol_members
