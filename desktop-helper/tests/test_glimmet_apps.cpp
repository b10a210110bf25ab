// Applications and target selection: which applications "apps" lists and
// how, the identity text, and every way a request can fail to name a running
// application (all "app_gone"), including a relaunch under the same bundle.

#include "glimmet_test_util.h"

namespace test_glimmet_apps {

namespace {

using namespace gt;

TEST(GlimmetApps, ListsRegularRunningApplications) {
    FakeDesktop d(fixture());
    // 102 (accessory), 103 (background) and 104 (terminated) are left out;
    // 105 has no name, 106 an empty one.
    EXPECT_EQ(answer(d, R"({"op":"apps"})"),
              R"({"apps":[)"
              R"({"identity":"com.example.Notes:1712345678.25","name":"Notes","pid":101},)"
              R"({"identity":"org.example.NoName:5.5","name":"Application","pid":105},)"
              R"({"identity":"org.example.Empty:0.1","name":"","pid":106},)"
              R"({"identity":"com.example.Stuck:1712345000.0","name":"Stuck","pid":107},)"
              R"({"identity":"com.example.Palette:1712345001.75","name":"Palette","pid":108})"
              R"(],"ok":true})");
}

TEST(GlimmetApps, FirstEightyInPlatformOrder) {
    json doc = fixture();
    doc["apps"] = json::array();
    for (int i = 0; i < 85; ++i) {
        // every fifth one an accessory, so the cut is counted over regular ones
        doc["apps"].push_back(json{ { "pid", 1000 - i }, { "name", "A" + std::to_string(i) },
                                    { "policy", i % 5 == 4 ? 1 : 0 } });
    }
    for (int i = 0; i < 30; ++i) {
        doc["apps"].push_back(json{ { "pid", 2000 + i }, { "name", "B" + std::to_string(i) } });
    }
    FakeDesktop d(doc);
    const json  list = ask(d, "apps")["apps"];
    ASSERT_EQ(list.size(), 80u);
    std::vector<int> want;
    for (int i = 0; i < 85; ++i) {
        if (i % 5 != 4) {
            want.push_back(1000 - i);
        }
    }
    for (int i = 0; want.size() < 80; ++i) {
        want.push_back(2000 + i);
    }
    for (size_t k = 0; k < 80; ++k) {
        EXPECT_EQ(list[k]["pid"], want[k]) << k;
    }
}

TEST(GlimmetApps, IdentityText) {
    const struct {
        std::optional<std::string> bundle;
        std::optional<double>      launch;
        const char *               want;
    } cases[] = {
        { "B", 1712345678.25, "B:1712345678.25" },
        { std::nullopt, std::nullopt, "unknown:0.0" },
        { "com.x", 1700000000.0, "com.x:1700000000.0" },
        { "com.x", 0.1, "com.x:0.1" },
        { "com.x", 1712345678.123456, "com.x:1712345678.123456" },
        { std::nullopt, 1e9 + 1.0 / 3, "unknown:1000000000.3333334" },
        { "", -1.5, ":-1.5" },
    };
    for (const auto & c : cases) {
        glimmet::RunningApp app;
        app.bundle_id   = c.bundle;
        app.launch_date = c.launch;
        EXPECT_EQ(glimmet::identity(app), c.want);
    }
}

TEST(GlimmetApps, TargetTable) {
    const struct {
        const char * name;
        json         request;
        const char * want;  // the pid found, or "app_gone"
    } cases[] = {
        { "pid and identity", notes(), "101" },
        { "pid written 101.0", notes({ { "pid", 101.0 } }), "101" },
        { "accessory", json{ { "pid", 102 }, { "identity", "com.example.MenuBar:1700000000.0" } }, "102" },
        { "background without bundle or launch", json{ { "pid", 103 }, { "identity", "unknown:0.0" } }, "103" },
        { "terminated", json{ { "pid", 104 }, { "identity", "com.example.Gone:1712000000.5" } }, "app_gone" },
        { "pid as text", notes({ { "pid", "101" } }), "app_gone" },
        { "pid 123.5", notes({ { "pid", 123.5 } }), "app_gone" },
        { "pid 3,000,000,000", notes({ { "pid", 3000000000LL } }), "app_gone" },
        { "pid a boolean", notes({ { "pid", true } }), "app_gone" },
        { "no such process", notes({ { "pid", 4242 } }), "app_gone" },
        { "pid missing", json{ { "identity", "com.example.Notes:1712345678.25" } }, "app_gone" },
        { "identity missing", json{ { "pid", 101 } }, "app_gone" },
        { "identity not a text", notes({ { "identity", 5 } }), "app_gone" },
        { "identity in another case", notes({ { "identity", "com.example.notes:1712345678.25" } }), "app_gone" },
        { "identity of another launch", notes({ { "identity", "com.example.Notes:1712345678.5" } }), "app_gone" },
        { "identity of another application", notes({ { "identity", "com.example.Stuck:1712345000.0" } }), "app_gone" },
        { "no keys", json::object(), "app_gone" },
    };
    for (const auto & c : cases) {
        FakeDesktop d(fixture());
        std::string got;
        try {
            got = std::to_string(glimmet::target(d, c.request).pid);
        } catch (const glimmet::Refusal & r) {
            got = glimmet::desktop_error_code(r.error);
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(GlimmetApps, RelaunchGetsANewIdentity) {
    json doc = fixture();
    FakeDesktop before(doc);
    const json  old_entry = ask(before, "apps")["apps"][0];

    doc["apps"][0]["pid"]    = 111;
    doc["apps"][0]["launch"] = 1712349999.0;
    FakeDesktop after(doc);
    const json  new_entry = ask(after, "apps")["apps"][0];
    EXPECT_EQ(new_entry["identity"], "com.example.Notes:1712349999.0");

    const json old_identity_new_pid{ { "op", "inspect" }, { "pid", 111 }, { "identity", old_entry["identity"] } };
    EXPECT_EQ(answer(after, old_identity_new_pid.dump()), R"({"error":"app_gone","ok":false})");
    const json old_pair{ { "op", "inspect" }, { "pid", 101 }, { "identity", old_entry["identity"] } };
    EXPECT_EQ(answer(after, old_pair.dump()), R"({"error":"app_gone","ok":false})");
    const json new_pair{ { "op", "inspect" }, { "pid", 111 }, { "identity", new_entry["identity"] } };
    EXPECT_EQ(outcome(json::parse(answer(after, new_pair.dump()))), "ok");
}

} // namespace

}  // namespace test_glimmet_apps
