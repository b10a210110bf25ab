// The phase-time fragment of run replies and the tokenize text scanner,
// against literal expected texts.
#include "corrow_host.h"
#include "dudavo.h"

#include <gtest/gtest.h>

namespace test_corrow_reports {

namespace {

TEST(CorrowReports, HopPhases) {
    g_keepwarm_report_ms = -1.0;
    EXPECT_EQ(hop_phases_json(nullptr, 1.25, 9.0, 0.5, 12.0),
              ",\"phases\":{\"prepMs\":1.250,\"replyMs\":0.500,\"totalMs\":12.000}");
    dudavo_phase_times t{};
    t.graph_ms  = 1.0;
    t.submit_ms = 2.0;
    t.sync_ms   = 3.0;
    EXPECT_EQ(hop_phases_json(&t, 0.0, 10.0, 0.0, 10.0),
              ",\"phases\":{\"prepMs\":0.000,\"graphMs\":1.000,\"submitMs\":2.000,\"syncMs\":3.000,"
              "\"evalOtherMs\":4.000,\"replyMs\":0.000,\"totalMs\":10.000}");
    // Phases that add up to more than the evaluation give 0, never less.
    EXPECT_NE(hop_phases_json(&t, 0.0, 5.0, 0.0, 5.0).find("\"evalOtherMs\":0.000,"), std::string::npos);
    g_keepwarm_report_ms = 0.0;
    EXPECT_EQ(hop_phases_json(nullptr, 0, 0, 0, 0),
              ",\"phases\":{\"prepMs\":0.000,\"replyMs\":0.000,\"totalMs\":0.000,\"keepWarmMs\":0.000}");
    g_keepwarm_report_ms = -1.0;
}

TEST(CorrowReports, TokenizeText) {
    struct C {
        const char * json;
        const char * text;
    } cases[] = {
        { "{\"type\":\"tokenize\",\"text\":\"a\\\"b\"}", "a\"b" },
        { "{\"type\":\"tokenize\"}", "" },
        { "{\"kind\":\"text\",\"text\":\"x\"}", "x" },
        { "{\"text\" : \"sp\\\\ace\"}", "sp\\ace" },
        { "{\"text\":5}", "" },
        { "{\"text\":\"open", "" },
        { "{\"text\":\"ends in \\", "" },
        { "{\"text\":\"seq\"}", "seq" },
        { "{\"text\":\"tab\\tnl\\n\"}", "tab\tnl\n" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(tokenize_text(c.json), c.text) << c.json;
    }
}

} // namespace

namespace {

TEST(CorrowKeepWarm, WindowsAndArming) {
    zorv_keepwarm::Policy p;
    EXPECT_EQ(p.set_seat(0, 10), 50);
    EXPECT_EQ(p.set_seat(1, 5000), 2000);
    EXPECT_EQ(p.set_seat(2, 800), 800);
    p.active         = true;
    p.pulse_us_total = 7;
    EXPECT_EQ(p.set_seat(2, 0), 0);
    EXPECT_EQ(p.windows.size(), 2u);
    EXPECT_TRUE(p.active);
    p.clear_seat(1);
    EXPECT_EQ(p.set_seat(0, -5), 0);
    EXPECT_TRUE(p.windows.empty());
    EXPECT_FALSE(p.active);
    EXPECT_EQ(p.pulse_us_total, 0);
    // No pulse set is armed in this build: the answer a CPU-only
    // scheduler gives.
    std::string              why;
    zorv_keepwarm::PulseInfo info;
    EXPECT_FALSE(zorv_keepwarm::arm(&p, nullptr, &info, &why));
    EXPECT_EQ(why, "no_gpu_backend");
    EXPECT_FALSE(zorv_keepwarm::armed(&p));
    EXPECT_EQ(zorv_keepwarm::pulse(&p), 0);
}

} // namespace

}  // namespace test_corrow_reports
