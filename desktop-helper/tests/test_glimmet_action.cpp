// Element and input actions on the fake desktop. Each case inspects, quotes
// the fingerprint in an action and checks the reply and the exact log of
// mutations and posted events; the front wait runs on the fake's virtual
// clock. The order of the checks is part of the contract: a stale
// fingerprint before an unknown action, the activation before an input
// action's own arguments.

#include "glimmet_test_util.h"

namespace test_glimmet_action {

namespace {

using namespace gt;
using Log = std::vector<std::string>;

struct Outcome {
    json   reply;
    Log    log;    // after the first inspection
    double clock;  // seconds on the fake's clock when the action ended
};

// Inspects `target` with `inspect_extra`, then runs the action `fields` with
// the fingerprint of that inspection (unless the fields bring their own).
Outcome act(const json & doc, json fields, json inspect_extra = json::object(), json target = notes()) {
    FakeDesktop d(doc);
    json        seen = target;
    seen.update(inspect_extra);
    const json looked = ask(d, "inspect", seen);
    EXPECT_EQ(outcome(looked), "ok") << looked;
    d.log.clear();
    json request = target;
    if (looked.contains("fingerprint")) {
        request["fingerprint"] = looked["fingerprint"];
    }
    request.update(fields);
    return Outcome{ ask(d, "action", request), d.log, d.now() };
}

Log join(Log a, const Log & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Log k_inspected = { "timeout app:101 0.25", "set app:101 AXManualAccessibility true" };
const Log k_front     = join(k_inspected, { "activate 101", "set w1 AXMain true", "perform w1 AXRaise" });

struct ActionCase {
    const char * name;
    json         fields;
    std::string  want;  // "ok" or the failure code
    Log          log;
};

void check(const ActionCase & c, const json & doc = fixture()) {
    const Outcome r = act(doc, c.fields);
    EXPECT_EQ(outcome(r.reply), c.want) << c.name;
    if (c.want == "ok") {
        EXPECT_EQ(r.reply, json::parse(R"({"ok":true,"result":"input_sent"})")) << c.name;
    }
    EXPECT_EQ(r.log, c.log) << c.name;
}

TEST(GlimmetAction, Fingerprints) {
    const ActionCase cases[] = {
        { "no fingerprint", { { "fingerprint", nullptr }, { "action", "press" }, { "element", 2 } }, "stale_observation", k_inspected },
        { "fingerprint a number", { { "fingerprint", 7 }, { "action", "press" }, { "element", 2 } }, "stale_observation", k_inspected },
        { "another fingerprint", { { "fingerprint", std::string(64, '0') }, { "action", "press" }, { "element", 2 } }, "stale_observation", k_inspected },
        { "stale before unsupported", { { "fingerprint", std::string(64, 'a') }, { "action", "drag" } }, "stale_observation", k_inspected },
        { "unsupported with a current one", { { "action", "drag" } }, "unsupported_action", k_inspected },
        { "no action name", json::object(), "unsupported_action", k_inspected },
        { "action name not a text", { { "action", 1 } }, "unsupported_action", k_inspected },
        { "action name in another case", { { "action", "Press" }, { "element", 2 } }, "unsupported_action", k_inspected },
    };
    for (const auto & c : cases) {
        json fields = c.fields;
        if (fields.contains("fingerprint") && fields["fingerprint"].is_null()) {
            // drop the current fingerprint altogether
            FakeDesktop d(fixture());
            json        request = notes(fields);
            request.erase("fingerprint");
            EXPECT_EQ(outcome(ask(d, "action", request)), c.want) << c.name;
            EXPECT_EQ(d.log, c.log) << c.name;
            continue;
        }
        check({ c.name, fields, c.want, c.log });
    }
    // the fingerprint of an inspection with another limit or depth is stale
    for (const json & extra : { json{ { "limit", 5 } }, json{ { "depth", 1 } } }) {
        FakeDesktop d(fixture());
        const json  fp = ask(d, "inspect", notes(extra))["fingerprint"];
        EXPECT_EQ(outcome(ask(d, "action", notes({ { "fingerprint", fp }, { "action", "press" }, { "element", 2 } }))),
                  "stale_observation");
        // with the same bounds it passes (and the name is checked next)
        json same = notes({ { "fingerprint", fp }, { "action", "drag" } });
        same.update(extra);
        EXPECT_EQ(outcome(ask(d, "action", same)), "unsupported_action");
    }
}

TEST(GlimmetAction, ElementActions) {
    const std::string x4000(4000, 'x');
    const std::string smile = "\xF0\x9F\x98\x80";  // one code point, two UTF-16 units
    const ActionCase  cases[] = {
        { "element -1", { { "action", "press" }, { "element", -1 } }, "element_not_actionable", k_inspected },
        { "element = count", { { "action", "press" }, { "element", 11 } }, "element_not_actionable", k_inspected },
        { "element 2.5", { { "action", "press" }, { "element", 2.5 } }, "element_not_actionable", k_inspected },
        { "element as text", { { "action", "press" }, { "element", "2" } }, "element_not_actionable", k_inspected },
        { "element missing", { { "action", "press" } }, "element_not_actionable", k_inspected },
        { "press the window", { { "action", "press" }, { "element", 0 } }, "element_not_actionable", k_inspected },
        { "press a disabled button", { { "action", "press" }, { "element", 9 } }, "element_not_actionable", k_inspected },
        { "press", { { "action", "press" }, { "element", 2 } }, "ok", join(k_inspected, { "perform save AXPress" }) },
        { "press 2.0", { { "action", "press" }, { "element", 2.0 } }, "ok", join(k_inspected, { "perform save AXPress" }) },
        { "press a secret field", { { "action", "press" }, { "element", 6 } }, "ok", join(k_inspected, { "perform pw AXPress" }) },
        { "fill without fill", { { "action", "fill" }, { "element", 2 }, { "text", "a" } }, "element_not_actionable", k_inspected },
        { "fill secret, unresolved", { { "action", "fill" }, { "element", 7 }, { "text", "0000" } }, "secret_requires_user", k_inspected },
        { "fill secret, false", { { "action", "fill" }, { "element", 7 }, { "text", "0000" }, { "secretResolved", false } }, "secret_requires_user", k_inspected },
        { "fill secret, as text", { { "action", "fill" }, { "element", 7 }, { "text", "0000" }, { "secretResolved", "true" } }, "secret_requires_user", k_inspected },
        { "fill secret, as 1", { { "action", "fill" }, { "element", 7 }, { "text", "0000" }, { "secretResolved", 1 } }, "secret_requires_user", k_inspected },
        { "fill secret before text", { { "action", "fill" }, { "element", 7 } }, "secret_requires_user", k_inspected },
        { "fill secret, resolved", { { "action", "fill" }, { "element", 7 }, { "text", "0000" }, { "secretResolved", true } }, "ok",
          join(k_inspected, { R"(set pin AXValue "0000")" }) },
        { "fill secret by label, resolved, no text", { { "action", "fill" }, { "element", 6 }, { "secretResolved", true } }, "invalid_request", k_inspected },
        { "fill empty", { { "action", "fill" }, { "element", 5 }, { "text", "" } }, "ok", join(k_inspected, { R"(set name AXValue "")" }) },
        { "fill 4000 units", { { "action", "fill" }, { "element", 5 }, { "text", x4000 } }, "ok",
          join(k_inspected, { "set name AXValue \"" + x4000 + "\"" }) },
        { "fill 4001 units", { { "action", "fill" }, { "element", 5 }, { "text", x4000 + "x" } }, "invalid_request", k_inspected },
        { "fill 3998 + a pair", { { "action", "fill" }, { "element", 5 }, { "text", x4000.substr(2) + smile } }, "ok",
          join(k_inspected, { "set name AXValue \"" + x4000.substr(2) + smile + "\"" }) },
        { "fill 3999 + a pair", { { "action", "fill" }, { "element", 5 }, { "text", x4000.substr(1) + smile } }, "invalid_request", k_inspected },
        { "fill without text", { { "action", "fill" }, { "element", 5 } }, "invalid_request", k_inspected },
        { "fill with a number", { { "action", "fill" }, { "element", 5 }, { "text", 5 } }, "invalid_request", k_inspected },
    };
    for (const auto & c : cases) {
        check(c);
    }
}

TEST(GlimmetAction, PlatformRefusals) {
    json doc                               = fixture();
    doc["nodes"]["save"]["refuse"]         = { "AXPress" };
    doc["nodes"]["name"]["refuse"]         = { "AXValue" };
    check({ "press refused", { { "action", "press" }, { "element", 2 } }, "action_failed", join(k_inspected, { "perform save AXPress refused" }) }, doc);
    check({ "fill refused", { { "action", "fill" }, { "element", 5 }, { "text", "a" } }, "action_failed",
            join(k_inspected, { R"(set name AXValue "a" refused)" }) }, doc);
}

TEST(GlimmetAction, KeyTable) {
    const struct {
        const char * name;
        int          code;
    } keys[] = {
        { "Enter", 36 }, { "Tab", 48 },   { "Escape", 53 }, { "Backspace", 51 }, { "Delete", 117 },
        { "Up", 126 },   { "Down", 125 }, { "Left", 123 },  { "Right", 124 },    { "Home", 115 },
        { "End", 119 },  { "PageUp", 116 }, { "PageDown", 121 }, { "SelectAll", 0 },
    };
    for (const auto & k : keys) {
        const std::string flags = std::string(k.name) == "SelectAll" ? "0x100000" : "0x0";
        const std::string code  = std::to_string(k.code);
        check({ k.name, { { "action", "key" }, { "key", k.name } }, "ok",
                join(k_front, { "key down " + code + " flags " + flags, "key up " + code + " flags " + flags }) });
    }
    for (const char * bad : { "enter", "SELECTALL", "Space", "" }) {
        check({ bad, { { "action", "key" }, { "key", bad } }, "unsupported_action", k_front });
    }
    check({ "key missing", { { "action", "key" } }, "unsupported_action", k_front });
    check({ "key a number", { { "action", "key" }, { "key", 36 } }, "unsupported_action", k_front });
}

TEST(GlimmetAction, ClickAndScroll) {
    // window at (100, 200), 800 by 600
    const ActionCase cases[] = {
        { "click at the origin", { { "action", "click" }, { "x", 0 }, { "y", 0 } }, "ok",
          join(k_front, { "mouse down 100.0 200.0", "mouse up 100.0 200.0" }) },
        { "click inside the far corner", { { "action", "click" }, { "x", 799.5 }, { "y", 599.75 } }, "ok",
          join(k_front, { "mouse down 899.5 799.75", "mouse up 899.5 799.75" }) },
        { "click at x = width", { { "action", "click" }, { "x", 800 }, { "y", 0 } }, "invalid_request", k_front },
        { "click at y = height", { { "action", "click" }, { "x", 0 }, { "y", 600 } }, "invalid_request", k_front },
        { "click at y < 0", { { "action", "click" }, { "x", 0 }, { "y", -1 } }, "invalid_request", k_front },
        { "click without x", { { "action", "click" }, { "y", 1 } }, "invalid_request", k_front },
        { "click with x as text", { { "action", "click" }, { "x", "1" }, { "y", 1 } }, "invalid_request", k_front },
        { "scroll -10", { { "action", "scroll" }, { "x", 10 }, { "y", 20 }, { "amount", -10 } }, "ok",
          join(k_front, { "scroll -10 at 110.0 220.0" }) },
        { "scroll 10", { { "action", "scroll" }, { "x", 10 }, { "y", 20 }, { "amount", 10 } }, "ok",
          join(k_front, { "scroll 10 at 110.0 220.0" }) },
        { "scroll 1.0", { { "action", "scroll" }, { "x", 10 }, { "y", 20 }, { "amount", 1.0 } }, "ok",
          join(k_front, { "scroll 1 at 110.0 220.0" }) },
        { "scroll 0", { { "action", "scroll" }, { "x", 10 }, { "y", 20 }, { "amount", 0 } }, "invalid_request", k_front },
        { "scroll 11", { { "action", "scroll" }, { "x", 10 }, { "y", 20 }, { "amount", 11 } }, "invalid_request", k_front },
        { "scroll -11", { { "action", "scroll" }, { "x", 10 }, { "y", 20 }, { "amount", -11 } }, "invalid_request", k_front },
        { "scroll 2.5", { { "action", "scroll" }, { "x", 10 }, { "y", 20 }, { "amount", 2.5 } }, "invalid_request", k_front },
        { "scroll without amount", { { "action", "scroll" }, { "x", 10 }, { "y", 20 } }, "invalid_request", k_front },
        { "scroll outside", { { "action", "scroll" }, { "x", 900 }, { "y", 20 }, { "amount", 1 } }, "invalid_request", k_front },
    };
    for (const auto & c : cases) {
        check(c);
    }
}

TEST(GlimmetAction, EventsThatCannotBeCreatedAreSkipped) {
    json doc          = fixture();
    doc["eventsFail"] = true;
    check({ "key", { { "action", "key" }, { "key", "Tab" } }, "ok", k_front }, doc);
    check({ "scroll", { { "action", "scroll" }, { "x", 1 }, { "y", 1 }, { "amount", 3 } }, "ok", k_front }, doc);
}

TEST(GlimmetAction, WaitForTheFront) {
    const json key{ { "action", "key" }, { "key", "Tab" } };
    const Log  tab = { "key down 48 flags 0x0", "key up 48 flags 0x0" };
    {
        // in front 0.3 s after the activation, seen within the next 25 ms step
        const Outcome r = act(fixture(), key);
        EXPECT_EQ(outcome(r.reply), "ok");
        EXPECT_GE(r.clock, 0.3);
        EXPECT_LE(r.clock, 0.3 + 0.025 + 1e-9);
        EXPECT_EQ(r.log, join(k_front, tab));
    }
    {
        json doc                     = fixture();
        doc["apps"][0]["frontAfter"] = 0;
        const Outcome r                  = act(doc, key);
        EXPECT_EQ(outcome(r.reply), "ok");
        EXPECT_EQ(r.clock, 0.0);
    }
    {
        json doc     = fixture();
        doc["front"] = 101;
        doc["apps"][0].erase("frontAfter");
        EXPECT_EQ(outcome(act(doc, key).reply), "ok") << "already in front";
    }
    {
        // never in front: refused after half a second and one more step at most
        json doc = fixture();
        doc["apps"][0].erase("frontAfter");
        const Outcome r = act(doc, key);
        EXPECT_EQ(outcome(r.reply), "action_failed");
        EXPECT_GE(r.clock, 0.5);
        EXPECT_LE(r.clock, 0.5 + 0.025 + 1e-9);
        EXPECT_EQ(r.log, k_front);
    }
    {
        json doc                        = fixture();
        doc["apps"][0]["frontAfter"]    = 0.6;
        EXPECT_EQ(outcome(act(doc, key).reply), "action_failed") << "in front too late";
    }
    {
        json doc                        = fixture();
        doc["apps"][0]["focusedWindow"] = "w2";
        const Outcome r                     = act(doc, key);
        EXPECT_EQ(outcome(r.reply), "action_failed") << "another window focused";
        EXPECT_EQ(r.log, k_front);
    }
    {
        json doc                = fixture();
        doc["apps"][0]["attrs"] = { { "AXFocusedWindow", { { "fail", true } } } };
        EXPECT_EQ(outcome(act(doc, key).reply), "action_failed") << "focused window unreadable";
    }
    {
        const json palette{ { "pid", 108 }, { "identity", "com.example.Palette:1712345001.75" } };
        EXPECT_EQ(outcome(act(fixture(), key, json::object(), palette).reply), "action_failed") << "palette focused";
    }
}

TEST(GlimmetAction, FillsChangeTheFingerprintUnlessSecret) {
    const struct {
        const char * name;
        json         fields;
        bool         changes;
    } cases[] = {
        { "plain field", { { "action", "fill" }, { "element", 5 }, { "text", "my password is hunter3" } }, true },
        { "secure field", { { "action", "fill" }, { "element", 7 }, { "text", "9999" }, { "secretResolved", true } }, false },
        { "secret by label", { { "action", "fill" }, { "element", 6 }, { "text", "new" }, { "secretResolved", true } }, false },
    };
    for (const auto & c : cases) {
        FakeDesktop d(fixture());
        const json  before = ask(d, "inspect", notes())["fingerprint"];
        json        request = notes(c.fields);
        request["fingerprint"] = before;
        ASSERT_EQ(outcome(ask(d, "action", request)), "ok") << c.name;
        EXPECT_EQ(ask(d, "inspect", notes())["fingerprint"] != before, c.changes) << c.name;
    }
}

TEST(GlimmetAction, RefusedBeforeInspecting) {
    json doc       = fixture();
    doc["trusted"] = false;
    FakeDesktop d(doc);
    EXPECT_EQ(outcome(ask(d, "action", notes({ { "action", "key" }, { "key", "Tab" } }))), "accessibility_required");
    FakeDesktop gone(fixture());
    EXPECT_EQ(outcome(ask(gone, "action", notes({ { "pid", 104 }, { "action", "key" }, { "key", "Tab" } }))), "app_gone");
    EXPECT_TRUE(gone.log.empty());
}

} // namespace

}  // namespace test_glimmet_action
