// Window inspection on the fake desktop: the element list of the fixture
// window (shared child once, cycle ended, labels, secrets, values, enabled
// state, actions), the limit and depth rules and when "truncated" is set,
// the secret label table, grapheme-cluster cuts, attribute failures and the
// platform values JSON cannot hold. Fingerprints are checked against
// hashlib by glimmet_fingerprint.py; here only their shape and stability.

#include "glimmet_test_util.h"

namespace test_glimmet_inspect {

namespace {

using namespace gt;

// Sends one inspect request and hands back the parsed reply. Fields in extra, such as limit or
// depth, travel with the target that notes builds; the default empty object sends neither, so the
// defaults apply.
json inspect(FakeDesktop & d, json extra = json::object()) {
    return ask(d, "inspect", notes(std::move(extra)));
}

// "role/label/value" of each listed element.
std::vector<std::string> summary(const json & reply) {
    // Flattens the elements in reply order, so one vector comparison checks both the set of
    // elements and the traversal order. An error reply has no "elements" and makes at() throw. The
    // three keys must exist as strings in each element, because [] on a const json does not create
    // or check a missing key.
    std::vector<std::string> out;
    for (const json & e : reply.at("elements")) {
        out.push_back(e["role"].get<std::string>() + "/" + e["label"].get<std::string>() + "/" +
                      e["value"].get<std::string>());
    }
    return out;
}

// A desktop whose app 101 shows window "win" with the given nodes.
json desktop_with(json nodes) {
    // Starts from the fixture so the rest of the app entry stays valid, then replaces the whole
    // node table. The caller's nodes must therefore define "win" and each child they refer to.
    json doc                  = fixture();
    doc["nodes"]              = std::move(nodes);
    doc["apps"][0]["windows"] = { "win" };
    return doc;
}

// A chain win -> c1 -> c2 -> ... -> c<n>.
json chain(int n) {
    // Starts as null and becomes an object at the first string-keyed assignment below. The loop
    // runs to n inclusive, so chain(4) yields five nodes: win and c1 to c4.
    json nodes;
    for (int i = 0; i <= n; ++i) {
        const std::string id = i == 0 ? "win" : "c" + std::to_string(i);
        json attrs{ { "AXRole", "AXGroup" }, { "AXTitle", id } };
        // The last node gets no AXChildren at all. That lets a test tell a tree that ends at a
        // bound from one that is cut there.
        if (i < n) {
            attrs["AXChildren"] = { { "elements", { "c" + std::to_string(i + 1) } } };
        }
        nodes[id] = node(attrs);
    }
    return desktop_with(nodes);
}

TEST(GlimmetInspect, FixtureWindow) {
    FakeDesktop d(fixture());
    const json  r = inspect(d);
    // Stops the test on an error reply, since the lines below read keys that such a reply lacks.
    ASSERT_EQ(outcome(r), "ok") << r;
    EXPECT_EQ(r["window"], json::parse(R"({"title":"Notes — Draft","bounds":{"x":100.0,"y":200.0,"width":800.0,"height":600.0}})"));
    // The order is depth-first with parents before children: Save follows its toolbar before the
    // window's next child appears. A field judged secret keeps its label but shows an empty value,
    // as the passcode and PIN rows do.
    EXPECT_EQ(summary(r), (std::vector<std::string>{
                              "AXWindow/Notes — Draft/",
                              "AXToolbar//",
                              "AXButton/Save/",
                              "AXStaticText//Shared ✓",
                              "AXGroup/Account/",
                              "AXTextField/Name/my password is hunter2",
                              "AXTextField/Enter your passcode/",
                              "AXTextField/PIN/",
                              "AXSlider/Volume/",
                              "AXButton/Delete all/",
                              "AXGroup/Loops back/",
                          }));
    // Skipping a repeated child or ending a cycle does not count as truncation.
    EXPECT_FALSE(r["truncated"].get<bool>());
    const json & e = r["elements"];
    EXPECT_EQ(e[0]["actions"], json::array());
    EXPECT_EQ(e[2]["actions"], json({ "press" }));
    EXPECT_EQ(e[5]["actions"], json({ "fill" }));
    EXPECT_EQ(e[6]["actions"], json({ "press", "fill" }));
    EXPECT_EQ(e[5]["bounds"], json::parse(R"({"x":120.5,"y":300.25,"width":200.0,"height":22.0})"));
    EXPECT_EQ(e[3]["bounds"], json::parse(R"({"x":0.0,"y":0.0,"width":0.0,"height":0.0})"));
    // Both tables run parallel to the summary above: entries 6 and 7 are the passcode and PIN
    // fields, entry 9 is the disabled Delete all button. Entry 5 holds "password" in its value and
    // is still not secret, because the value is not what gets judged.
    const bool secret[]  = { false, false, false, false, false, false, true, true, false, false, false };
    const bool enabled[] = { true, true, true, true, true, true, true, true, true, false, true };
    for (size_t i = 0; i < 11; ++i) {
        EXPECT_EQ(e[i]["secret"].get<bool>(), secret[i]) << i;
        EXPECT_EQ(e[i]["enabled"].get<bool>(), enabled[i]) << i;
    }
    const std::string fp = r["fingerprint"];
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A second desktop built from the same document must give the same fingerprint, so it may
    // depend on the window's content but not on the desktop object or the run.
    FakeDesktop again(fixture());
    EXPECT_EQ(inspect(again)["fingerprint"], fp);
    // The exact log shows that inspecting changes nothing beyond the timeout and one accessibility
    // attribute; a press or fill would appear here as an extra entry.
    EXPECT_EQ(d.log, (std::vector<std::string>{ "timeout app:101 0.25", "set app:101 AXManualAccessibility true" }));
}

TEST(GlimmetInspect, TrustBeforeTarget) {
    json doc       = fixture();
    doc["trusted"] = false;
    FakeDesktop d(doc);
    // This request names no app, yet the answer is about trust, so permission is checked before
    // the target is looked at.
    EXPECT_EQ(answer(d, R"({"op":"inspect"})"), R"({"error":"accessibility_required","ok":false})");
    EXPECT_EQ(outcome(inspect(d)), "accessibility_required");
    // Without trust not even the timeout may be set on the app.
    EXPECT_TRUE(d.log.empty());
}

TEST(GlimmetInspect, NoWindow) {
    const struct {
        const char * name;
        json         app_attrs;
    } cases[] = {
        { "no windows attribute", json::object() },
        { "empty window list", { { "AXWindows", { { "elements", json::array() } } } } },
        { "windows read fails", { { "AXWindows", { { "fail", true } } } } },
        { "windows not elements", { { "AXWindows", "w1" } } },
    };
    for (const auto & c : cases) {
        json doc = fixture();
        // Removes the fixture's own window list so that the attrs of each case are the sole source
        // of windows. A missing, empty, failing or wrongly typed list must all end in the same
        // error.
        doc["apps"][0].erase("windows");
        doc["apps"][0]["attrs"] = c.app_attrs;
        FakeDesktop d(doc);
        EXPECT_EQ(outcome(inspect(d)), "no_window") << c.name;
    }
}

// Out-of-range numbers are clamped, while text or a fraction falls back to the default limit.
// Depth counts levels below the window: depth 3 lists win, c1, c2 and c3, hence 4 elements, and
// the default of 10 gives 11.
TEST(GlimmetInspect, LimitAndDepthRules) {
    const struct {
        const char * name;
        json         limit;  // null: absent
        json         depth;
        size_t       count;
        bool         truncated;
    } cases[] = {
        // the chain has 16 levels below the window
        { "defaults", nullptr, nullptr, 11, true },
        { "limit 0 is 1", 0, nullptr, 1, true },
        { "limit -5 is 1", -5, nullptr, 1, true },
        { "limit as text is 300", "50", nullptr, 11, true },
        { "limit 2.5 is 300", 2.5, nullptr, 11, true },
        { "limit 5000 is 300", 5000, nullptr, 11, true },
        { "limit 1e300 is 300", 1e300, nullptr, 11, true },
        { "limit 5", 5, nullptr, 5, true },
        { "depth 0 is 1", nullptr, 0, 2, true },
        { "depth 99 is 10", nullptr, 99, 11, true },
        { "depth 3", nullptr, 3, 4, true },
        { "depth 16 is 10", nullptr, 16, 11, true },
    };
    for (const auto & c : cases) {
        FakeDesktop d(chain(16));
        json        extra = json::object();
        // A null case leaves the key out of the request instead of sending a JSON null.
        if (!c.limit.is_null()) {
            extra["limit"] = c.limit;
        }
        if (!c.depth.is_null()) {
            extra["depth"] = c.depth;
        }
        const json r = inspect(d, extra);
        EXPECT_EQ(r["elements"].size(), c.count) << c.name;
        EXPECT_EQ(r["truncated"].get<bool>(), c.truncated) << c.name;
    }
    FakeDesktop d(chain(10));
    const json  whole = inspect(d);
    EXPECT_EQ(whole["elements"].size(), 11u);
    EXPECT_FALSE(whole["truncated"].get<bool>()) << "a chain ending at depth 10 is complete";
}

// The flag is set when an element's children are refused by a bound, not whenever something is
// missing. At limit 3 the list fills at Save, which has no children, so the flag stays false with
// 3 of 11 elements listed. At limit 11 the last element's child is refused before it is recognised
// as already seen, so the flag is true; with limit 12 that child is merely skipped.
TEST(GlimmetInspect, WhenTruncatedIsSet) {
    const struct {
        const char * name;
        json         extra;
        size_t       count;
        bool         truncated;
    } cases[] = {
        { "limit 1 on a window with children", { { "limit", 1 } }, 1, true },
        { "limit 2 stops before the toolbar's child", { { "limit", 2 } }, 2, true },
        { "limit 3 fills at a childless button", { { "limit", 3 } }, 3, false },
        { "limit 11: the last element's child finds the list full", { { "limit", 11 } }, 11, true },
        { "limit 12 holds everything", { { "limit", 12 } }, 11, false },
        { "depth 1 over grandchildren", { { "depth", 1 } }, 4, true },
        { "depth 2: the cycle's child is below the bound", { { "depth", 2 } }, 11, true },
        { "depth 3 over the whole tree", { { "depth", 3 } }, 11, false },
    };
    for (const auto & c : cases) {
        FakeDesktop d(fixture());
        const json  r = inspect(d, c.extra);
        EXPECT_EQ(r["elements"].size(), c.count) << c.name;
        EXPECT_EQ(r["truncated"].get<bool>(), c.truncated) << c.name;
    }
    // a list filled exactly at a childless last element
    FakeDesktop exact(chain(4));
    // Five nodes fill the limit of 5 exactly, and c4 has no child left to refuse.
    const json  filled = inspect(exact, { { "limit", 5 } });
    EXPECT_EQ(filled["elements"].size(), 5u);
    EXPECT_FALSE(filled["truncated"].get<bool>());
    // depth 1 where no child has children of its own
    json doc = desktop_with({ { "win", node({ { "AXRole", "AXWindow" }, { "AXChildren", { { "elements", { "a", "b" } } } } }) },
                              { "a", node({ { "AXRole", "AXButton" } }) },
                              { "b", node({ { "AXRole", "AXButton" } }) } });
    FakeDesktop flat(doc);
    // Reaching the depth bound is not enough to set the flag; a and b would need children of their
    // own.
    const json  r = inspect(flat, { { "depth", 1 } });
    EXPECT_EQ(r["elements"].size(), 3u);
    EXPECT_FALSE(r["truncated"].get<bool>());
}

TEST(GlimmetInspect, SharedChildrenAndCycles) {
    // Children beyond the first 300 are dropped: 300 references to "a" come
    // first, so "b" is never reached. "a" also leads back to the window.
    json kids = json::array();
    for (int i = 0; i < 300; ++i) {
        kids.push_back("a");
    }
    // This is reference 301. The cap counts references before duplicates are removed, so the 300
    // copies of "a" use it up although they yield one element.
    kids.push_back("b");
    json doc = desktop_with({ { "win", node({ { "AXRole", "AXWindow" }, { "AXChildren", { { "elements", kids } } } }) },
                              { "a", node({ { "AXRole", "AXGroup" }, { "AXChildren", { { "elements", { "win", "a" } } } } }) },
                              { "b", node({ { "AXRole", "AXButton" } }) } });
    FakeDesktop d(doc);
    const json  r = inspect(d);
    EXPECT_EQ(summary(r), (std::vector<std::string>{ "AXWindow//", "AXGroup//" }));
    // Children dropped by the 300 cap leave the flag unset, unlike those refused by limit or
    // depth.
    EXPECT_FALSE(r["truncated"].get<bool>());
}

// The label is the first non-empty text of title, description and help, and only that one is
// judged: "Name" with the description "Your password" is not secret. Matching ignores case and
// finds parts of words, so "Secretary" counts. Between "api" and "key" at most one character may
// stand, and the two-byte é counts as one, whereas two spaces do not match.
TEST(GlimmetInspect, SecretLabels) {
    const struct {
        json title, description, help;
        bool secret;
    } cases[] = {
        { "Password", "", "", true },
        { "API key", "", "", true },
        { "Api-Key", "", "", true },
        { "apikey", "", "", true },
        { "One-time code", "", "", true },
        { "Secretary", "", "", true },
        { "Auth token", "", "", true },
        { "ACCESS_TOKEN", "", "", true },
        { "Security code", "", "", true },
        { "Saved credentials", "", "", true },
        { "PASSCODE", "", "", true },
        { "Name", "", "", false },
        { "api  key", "", "", false },
        { "Pass word", "", "", false },
        { "", "Enter your passcode", "", true },
        { "", "", "Your password", true },
        { nullptr, nullptr, "Your password", true },
        { "Name", "Your password", "", false },
        { "", "Name", "Your password", false },
        { "API\xc3\xa9key", "", "", true },
    };
    for (const auto & c : cases) {
        // The value itself contains a secret word, so the non-secret cases also prove that the
        // value plays no part in the decision.
        json attrs{ { "AXRole", "AXTextField" }, { "AXValue", "typed password" } };
        // Null leaves the attribute out, while "" sends it empty; both must fall through to the
        // next label source.
        if (!c.title.is_null()) {
            attrs["AXTitle"] = c.title;
        }
        if (!c.description.is_null()) {
            attrs["AXDescription"] = c.description;
        }
        if (!c.help.is_null()) {
            attrs["AXHelp"] = c.help;
        }
        FakeDesktop d(desktop_with({ { "win", node(attrs) } }));
        // Copies the element, because the reply is a temporary that is gone after this statement;
        // a reference into it would dangle.
        const json  e = inspect(d)["elements"][0];
        EXPECT_EQ(e["secret"].get<bool>(), c.secret) << c.title << "|" << c.description << "|" << c.help;
        EXPECT_EQ(e["value"], c.secret ? "" : "typed password") << c.title;
    }
}

// The subrole marks the field as secret; its value is blanked while the label stays readable.
TEST(GlimmetInspect, SecureSubrole) {
    FakeDesktop d(desktop_with(
        { { "win", node({ { "AXRole", "AXTextField" }, { "AXSubrole", "AXSecureTextField" }, { "AXTitle", "PIN" }, { "AXValue", "1234" } }) } }));
    const json e = inspect(d)["elements"][0];
    EXPECT_TRUE(e["secret"].get<bool>());
    EXPECT_EQ(e["value"], "");
    EXPECT_EQ(e["label"], "PIN");
}

// The cut keeps 240 clusters, not bytes or code points. One family emoji is 18 bytes but one
// cluster, so 239 letters plus the family fit whole and "bcd" is dropped. In the flag case 238
// letters, the flag and the accented e make 240, and "z" goes.
TEST(GlimmetInspect, TextsCutAtGraphemeClusters) {
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // man ZWJ woman ZWJ girl
    const std::string flag   = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";                                          // two regional indicators
    const std::string e_acute = "e\xCC\x81";                                                               // e + combining acute
    const struct {
        const char * name;
        std::string  title;
        std::string  want;
    } cases[] = {
        { "300 letters", std::string(300, 'x'), std::string(240, 'x') },
        { "exactly 240", std::string(240, 'y'), std::string(240, 'y') },
        { "emoji sequence last", std::string(239, 'a') + family + "bcd", std::string(239, 'a') + family },
        { "emoji sequences only", [&] { std::string s; for (int i = 0; i < 241; ++i) s += family; return s; }(),
          [&] { std::string s; for (int i = 0; i < 240; ++i) s += family; return s; }() },
        { "flag and combining mark", std::string(238, 'a') + flag + e_acute + "z", std::string(238, 'a') + flag + e_acute },
        { "empty", "", "" },
    };
    for (const auto & c : cases) {
        FakeDesktop d(desktop_with({ { "win", node({ { "AXRole", "AXWindow" }, { "AXTitle", c.title } }) } }));
        const json  r = inspect(d);
        // The window title and the element label must be cut alike, as both come from the same
        // AXTitle.
        EXPECT_EQ(r["window"]["title"], c.want) << c.name;
        EXPECT_EQ(r["elements"][0]["label"], c.want) << c.name;
    }
}

// Each attribute fails in its own way: a failed read, a number where text is expected, or a size
// in place of a position. None of them fails the run; the element falls back to empty texts, zero
// bounds and enabled. AXValue is listed as settable, but the failing query wins and no "fill" is
// offered.
TEST(GlimmetInspect, UnreadableAttributesTakeDefaults) {
    FakeDesktop d(desktop_with(
        { { "win", node({ { "AXRole", { { "fail", true } } },
                          { "AXTitle", 12 },
                          { "AXValue", 0.75 },
                          { "AXEnabled", { { "fail", true } } },
                          { "AXPosition", { { "size", { 1, 2 } } } },
                          { "AXSize", { { "fail", true } } } },
                        { { "actionsFail", true }, { "settableFail", true }, { "settable", { "AXValue" } } }) } }));
    const json r = inspect(d);
    EXPECT_EQ(r["elements"][0], json::parse(R"({"role":"","label":"","value":"","secret":false,"enabled":true,
        "bounds":{"x":0.0,"y":0.0,"width":0.0,"height":0.0},"actions":[]})"));
    // A readable AXEnabled of the wrong type also counts as enabled; the text "no" is not
    // interpreted.
    FakeDesktop text_enabled(desktop_with({ { "win", node({ { "AXEnabled", "no" } }) } }));
    EXPECT_TRUE(inspect(text_enabled)["elements"][0]["enabled"].get<bool>());
}

// JSON has no NaN or infinity, so one such height on the Save button turns the whole reply into
// native_failure instead of defaulting as an unreadable size does.
TEST(GlimmetInspect, NonFiniteBoundsFailTheRun) {
    for (const char * bad : { "nan", "inf", "-inf" }) {
        json doc                                             = fixture();
        doc["nodes"]["save"]["attrs"]["AXSize"]["size"][1]   = bad;
        FakeDesktop d(doc);
        EXPECT_EQ(answer(d, notes({ { "op", "inspect" } }).dump()), R"({"error":"native_failure","ok":false})") << bad;
    }
}

// Compares the raw text, because parsing would hide key order and number format. Limit 1 keeps the
// list to the window, which has children, so truncated is true.
TEST(GlimmetInspect, ReplyKeys) {
    FakeDesktop       d(fixture());
    const std::string text = answer(d, notes({ { "op", "inspect" }, { "limit", 1 } }).dump());
    // rfind with position 0 matches at the start only, which makes this a prefix test. It stops at
    // the opening quote of the fingerprint, whose value is left out.
    EXPECT_EQ(text.rfind(R"({"elements":[{"actions":[],"bounds":{"height":600.0,"width":800.0,"x":100.0,"y":200.0},)"
                         R"("enabled":true,"label":"Notes — Draft","role":"AXWindow","secret":false,"value":""}],)"
                         R"("fingerprint":")", 0), 0u)
        << text;
    // The match begins with the quote that closes the fingerprint, so "ok" must follow it
    // directly.
    EXPECT_NE(text.find(R"(","ok":true,"truncated":true,"window":{"bounds":)"), std::string::npos) << text;
}

} // namespace

namespace {

// A character outside the basic plane takes two UTF-16 units, so "a", an emoji and "b" give 4. The
// literals are split before "b" and "cd" because those letters are hex digits and would otherwise
// extend the escape.
TEST(GlimmetText, Utf16LengthAndStrayBytes) {
    const struct {
        std::string text;
        size_t      units;
    } lengths[] = {
        { "", 0 }, { "abc", 3 }, { "\xC3\xA9", 1 }, { "\xE2\x82\xAC", 1 }, { "\xF0\x9F\x98\x80", 2 }, { "a\xF0\x9F\x98\x80" "b", 4 },
    };
    for (const auto & c : lengths) {
        EXPECT_EQ(glimmet::utf16_length(c.text), c.units) << c.text;
    }
    // a byte that is not UTF-8 is a cluster of its own and never joins a neighbour
    EXPECT_EQ(glimmet::cut_to_graphemes("ab\xFF" "cd", 3), "ab\xFF");
    // The combining accent would normally attach to what precedes it; after a stray byte it does
    // not, so one cluster is that byte alone.
    EXPECT_EQ(glimmet::cut_to_graphemes("\xFF\xCC\x81x", 1), "\xFF");
    // A label that is not valid UTF-8 is treated as secret, whereas an empty one is not.
    EXPECT_TRUE(glimmet::looks_secret("\xFF"));
    EXPECT_FALSE(glimmet::looks_secret(""));
}

} // namespace

}  // namespace test_glimmet_inspect
