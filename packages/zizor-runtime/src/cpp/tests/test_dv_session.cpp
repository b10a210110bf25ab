// The request session and the stage registry: dispatch on "type" and every
// answer and refusal byte for byte, the flags that "cancel", "unload" and
// "dispose" leave, the exception wrap, payload release, the verb table, the
// family list and the hello text. References are the literal frames.
#include "dv_protocol.h"
#include "dv_stage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_dv_session {

using namespace dvproto;

// The reference list for two tests: the session's answer to each verb, and the registry's own
// is_stage_verb. A verb added to the registry has to be added here too, with the array bound, or
// neither test looks at it.
const char * const kStageVerbs[13] = { "load_stage",  "unload_stage",  "run_stage",  "run_stages",     "encode_prompt",
                                       "encode_stages", "vae_encode",  "vae_decode", "avae_encode",    "avae_decode",
                                       "latent_upscale", "stage_residency", "stage_schedule" };

// Sends a request without payload and returns only the JSON of the answer. The emit callback fails
// the test if it is called, so each request sent this way must be answered by the returned frame
// alone, and that frame may carry no payload.
std::string reply(Session & s, const std::string & json) {
    const Frame f = s.handle(json, nullptr, 0, [](const Frame &) { ADD_FAILURE() << "no frame is emitted"; });
    EXPECT_TRUE(f.payload.empty()) << json;
    return f.json;
}

// The message goes in as it stands, without escaping. A caller whose message holds a quote or
// backslash must pass the escaped form, as the row for type a"b does.
std::string error(const std::string & message) {
    return "{\"type\":\"error\",\"message\":\"" + message + "\"}";
}

TEST(DvSession, AnswersAndRefusals) {
    const std::string no_gpu =
        "load: no GPU device in the dade registry (compiled backend metal); refusing a CPU-resident diffusion pipeline";
    struct Case {
        std::string request;
        std::string want;
    };
    // A file that exists, so that the GPU refusal is the one reached; the
    // library refuses its contents, which is all "requireGpu": false shows.
    const std::string model = testing::TempDir() + "/dv_session_model.gguf";
    {
        // The inner block closes the stream, so the text is on disk before a request names the
        // file.
        std::ofstream out(model);
        out << "no weights";
    }
    const std::string missing = testing::TempDir() + "/dv_session_no_such_dir/m.gguf";
    // The rows around "type":7 pin how the type is found: the first "type" in text order whose
    // value is a string wins, even inside a nested object. So
    // {"a":{"type":"unload"},"type":"cancel"} is answered as an unload. Types are compared
    // exactly, and "Load" and "load " are both unknown.
    std::vector<Case> cases = {
        { R"({"type":"cancel"})", R"({"type":"cancelled"})" },
        { R"({"type":"unload"})", R"({"type":"unloaded"})" },
        { R"({})", error("request has no type") },
        { R"({"type":""})", error("request has no type") },
        { R"({"type":7})", error("request has no type") },
        { R"({"type":7,"x":{"type":"cancel"}})", R"({"type":"cancelled"})" },
        { R"({"a":{"type":"unload"},"type":"cancel"})", R"({"type":"unloaded"})" },
        { R"({"type":"Load"})", error("unknown request type: Load") },
        { R"({"type":"load "})", error("unknown request type: load ") },
        { R"({"type":"a\"b"})", error("unknown request type: a\\\"b") },
        { R"({"type":"load"})", error("load: diffusionModelPath is required") },
        { R"({"type":"load","diffusionModelPath":""})", error("load: diffusionModelPath is required") },
        { R"({"type":"load","diffusionModelPath":")" + model + R"("})", error(no_gpu) },
        { R"({"type":"load","diffusionModelPath":")" + model + R"(","requireGpu":true})", error(no_gpu) },
        // the library reads the file and refuses it; its reason follows
        { R"({"type":"load","diffusionModelPath":")" + model + R"(","requireGpu":false})",
          R"({"type":"error","message":"load: )" },
        // a missing file is refused before the GPU question, naming it
        { R"({"type":"load","diffusionModelPath":")" + missing + R"("})",
          error("load: cannot open model file '" + missing + "': No such file or directory") },
        { R"({"type":"load","diffusionModelPath":")" + model + R"(","vaePath":")" + missing + R"(","requireGpu":false})",
          error("load: cannot open model file '" + missing + "': No such file or directory") },
        { R"({"type":"generate","prompt":"a cat"})", error("generate: no pipeline loaded") },
    };
    // "load_stage" and "unload_stage" answer for themselves, "run_stage" and
    // the served single-stage verbs look their stage up first, the chains
    // read their "stages" first; the other verbs are not in this build yet.
    cases.push_back({ R"({"type":"load_stage","stageId":"s"})",
                      error("load_stage: role must be te, vis, tr, tcv, tca, dit, up, vae, avae, oct, gsd or mat, got ''") });
    cases.push_back({ R"({"type":"unload_stage","stageId":"s"})", error("unload_stage: stage 's' is not loaded") });
    for (const char * verb : kStageVerbs) {
        const std::string v = verb;
        if (v == "load_stage" || v == "unload_stage") {
            // Both already have their rows above, with their own messages.
            continue;
        }
        if (v == "run_stage" || v == "encode_prompt" || v == "vae_encode" || v == "vae_decode" || v == "avae_encode" ||
            v == "avae_decode" || v == "latent_upscale") {
            cases.push_back({ std::string("{\"type\":\"") + verb + "\",\"stageId\":\"s\"}",
                              error("stage 's' is not loaded") });
            continue;
        }
        // The chains ignore the "stageId" sent here and refuse because the request has no "stages"
        // list.
        if (v == "run_stages" || v == "encode_stages") {
            cases.push_back({ std::string("{\"type\":\"") + verb + "\",\"stageId\":\"s\"}",
                              error(v + ": stages lists no stage") });
            continue;
        }
        // the two report verbs need no stage: the report, and the schedule's
        // refusal without a family
        if (v == "stage_residency") {
            // The expected text stops before the number of free bytes, which depends on the
            // machine. Leaving off the closing brace makes the loop below compare only the
            // beginning.
            cases.push_back({ R"({"type":"stage_residency","stageId":"s"})",
                              R"({"type":"residency","stages":[],"totalWeightsBytes":0,"gpuFreeBytes":)" });
            continue;
        }
        if (v == "stage_schedule") {
            cases.push_back({ R"({"type":"stage_schedule","stageId":"s"})",
                              error("stage_schedule: this host holds no stage, so it cannot say which family's "
                                    "schedule to compute; load a stage first or declare a version (registered: "
                                    "flux2-klein, qwen-image-2.1, varozi3-nano, ltx-2.5, minimax-h3, flux3-klein, "
                                    "fibo2-edit, idol)") });
            continue;
        }
        cases.push_back({ std::string("{\"type\":\"") + verb + "\",\"stageId\":\"s\"}",
                          error(std::string(verb) + ": staged families are not available in this build") });
    }
    // One session serves all rows in order, so the rows also show that a refusal, a cancel or an
    // unload does not change the answer to a later request.
    Session s;
    for (const auto & c : cases) {
        // a want without its closing brace is the reply's beginning
        const std::string got = reply(s, c.request);
        if (c.want.back() == '}') {
            EXPECT_EQ(got, c.want) << c.request;
        } else {
            EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.request;
            // The closing quote and brace take two characters, so a longer reply is required:
            // after "load: " there must be at least one character of a reason.
            EXPECT_GT(got.size(), c.want.size() + 2) << c.request;
        }
        EXPECT_FALSE(s.disposed()) << c.request;
    }
    // Dispose comes last, because the loop expects the session to be undisposed after each row.
    EXPECT_EQ(reply(s, R"({"type":"dispose"})"), R"({"type":"disposed"})");
    EXPECT_TRUE(s.disposed());
}

// A load refused at its first check has still cleared what the witness
// kept from before it.
TEST(DvSession, LoadResetsTheWitness) {
    Session s;
    // The line is planted through the log callback directly. The check after it matters: if
    // nothing had been recorded, the empty string at the end would prove nothing.
    log_cb(4, "stale failure; this host runs nothing on the CPU\n", nullptr);
    EXPECT_NE(last_logged_error(), "");
    // Without "diffusionModelPath" the load is refused before any file is opened, so the reset has
    // to happen ahead of that check.
    reply(s, R"({"type":"load"})");
    EXPECT_EQ(last_logged_error(), "");
}

// The extra handler is asked only about a type the session does not serve itself. Returning true
// makes its frame the answer; returning false lets the session go on to its "unknown request type"
// refusal.
TEST(DvSession, ExtraRequestsComeAfterTheWorkersOwn) {
    Session s;
    std::vector<std::string> seen;
    s.set_extra_handler([&](const std::string & type, const std::string &, Frame & out) {
        seen.push_back(type);
        if (type != "probe_me") {
            return false;
        }
        out.json = R"({"type":"probed"})";
        return true;
    });
    EXPECT_EQ(reply(s, R"({"type":"probe_me"})"), R"({"type":"probed"})");
    EXPECT_EQ(reply(s, R"({"type":"other"})"), error("unknown request type: other"));
    EXPECT_EQ(reply(s, R"({"type":"cancel"})"), R"({"type":"cancelled"})");
    EXPECT_EQ(reply(s, R"({})"), error("request has no type"));
    // "cancel" and the request without a type are absent from the list, so a handler can neither
    // replace a built-in answer nor see an empty type.
    EXPECT_EQ(seen, (std::vector<std::string>{ "probe_me", "other" }));
}

TEST(DvSession, ExceptionsBecomeErrorFramesNamingTheType) {
    Session s;
    // The return type is spelled out because a lambda without a return statement would be deduced
    // as void.
    s.set_extra_handler([](const std::string & type, const std::string &, Frame &) -> bool {
        if (type == "std") {
            throw std::runtime_error("it broke");
        }
        if (type == "alloc") {
            throw std::bad_alloc();
        }
        // An int does not derive from std::exception, so there is no what() to quote and the
        // answer carries only the type's name.
        throw 3;
    });
    EXPECT_EQ(reply(s, R"({"type":"std"})"), error("std: C++ exception: it broke"));
    // The text after the prefix is the standard library's own what() for bad_alloc.
    EXPECT_EQ(reply(s, R"({"type":"alloc"})"), error("alloc: C++ exception: std::bad_alloc"));
    EXPECT_EQ(reply(s, R"({"type":"odd"})"), error("odd: unknown C++ exception"));
    // and the session serves on
    EXPECT_EQ(reply(s, R"({"type":"cancel"})"), R"({"type":"cancelled"})");
}

// The wrap is tested here without a session: a frame that is returned passes through, and a throw
// becomes an error frame that starts with the given name. A thrown string literal is no
// std::exception either, so its text does not reach the answer.
TEST(DvSession, GuardedReply) {
    EXPECT_EQ(guarded_reply("v", [] { return Frame{ "ok", { 1 } }; }).json, "ok");
    EXPECT_EQ(guarded_reply("run_stage", []() -> Frame { throw std::out_of_range("index 9"); }).json,
              error("run_stage: C++ exception: index 9"));
    EXPECT_EQ(guarded_reply("load_stage", []() -> Frame { throw "text"; }).json,
              error("load_stage: unknown C++ exception"));
}

TEST(DvSession, ErrorFrameEscapesItsMessage) {
    const Frame f = error_frame("a\"b\\c\nd\x01");
    EXPECT_EQ(f.json, "{\"type\":\"error\",\"message\":\"a\\\"b\\\\c\\nd\\u0001\"}");
    EXPECT_TRUE(f.payload.empty());
}

// The library's log lines end in " --- <file>:<line>"; a handler that
// appends one to its sentence must not hand the location to the user.
TEST(DvSession, ErrorFrameDropsTheLogsSourceLocations) {
    struct Case {
        const char * name;
        const char * message;
        const char * shown;
    };
    // A location is dropped only when it is whole: " --- ", a name, a colon and digits. In "a: b
    // --- f.cpp:1; c --- g.h:22" both go while the "; c" between them stays, giving "a: b; c". The
    // three rows after it each lack one of the parts and come back unchanged.
    const Case cases[] = {
        { "one at the end", "load: get model version from file failed: 'x.bin' --- diffusion_engine_init.cpp:154",
          "load: get model version from file failed: 'x.bin'" },
        { "two lines joined", "a: b --- f.cpp:1; c --- g.h:22", "a: b; c" },
        { "a dash run that is no location", "a --- b", "a --- b" },
        { "a name without a line", "a --- f.cpp: b", "a --- f.cpp: b" },
        { "no name before the colon", "a --- :12", "a --- :12" },
        { "nothing to drop", "generate: steps out of range", "generate: steps out of range" },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(without_source_locations(c.message), c.shown) << c.name;
        // The shown text has nothing left to drop, so equal frames mean that error_frame strips
        // locations itself and its callers need not do so.
        EXPECT_EQ(error_frame(c.message).json, error_frame(c.shown).json) << c.name;
    }
}

// A scope puts its action into a slot, and release_request_payload runs the action and empties the
// slot. The destructor runs whatever is still there, so an action runs early or at the end of its
// scope, but not twice.
TEST(DvSession, PayloadReleaseRunsOnce) {
    int runs = 0;
    {
        ScopedPayloadRelease scope([&] { ++runs; });
        release_request_payload();
        EXPECT_EQ(runs, 1);
        release_request_payload();
        EXPECT_EQ(runs, 1);
    }
    // The scope has ended with its slot already emptied, so the count stays at 1. The next scope
    // is not released by hand, and its destructor raises the count to 2.
    EXPECT_EQ(runs, 1);
    {
        ScopedPayloadRelease scope([&] { ++runs; });
    }
    EXPECT_EQ(runs, 2);
    // A second scope replaces a pending action, which never runs.
    int first = 0, second = 0;
    {
        ScopedPayloadRelease a([&] { ++first; });
        // Locals are destroyed in reverse order, so b goes first and runs the second action; a
        // then finds the slot empty. Nested scopes therefore do not restore the outer action.
        ScopedPayloadRelease b([&] { ++second; });
    }
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    // The slot belongs to its thread.
    int other = 0;
    {
        ScopedPayloadRelease scope([&] { ++other; });
        // join() makes the other thread finish before the count is read. Its call found that
        // thread's own empty slot, and the action here waits for the end of the scope.
        std::thread([] { release_request_payload(); }).join();
        EXPECT_EQ(other, 0);
    }
    EXPECT_EQ(other, 1);
    release_request_payload();  // empty slot: nothing
}

TEST(DvStageRegistry, VerbTable) {
    for (const char * verb : kStageVerbs) {
        EXPECT_TRUE(zedudud::is_stage_verb(verb)) << verb;
    }
    // Near misses of real verbs: another letter case, a trailing space, a missing last letter and
    // bare parts of a name. They hold the lookup to whole, exact names.
    for (const char * not_verb : { "", "load", "generate", "cancel", "Run_stage", "run_stage ", "run_stag", "stage",
                                   "residency", "schedule", "unload" }) {
        EXPECT_FALSE(zedudud::is_stage_verb(not_verb)) << not_verb;
    }
    // The registry is called here without a session in front, so it has to refuse a verb that is
    // not its own. With "{}" the stage name is read as empty and appears as '' in the refusal.
    zedudud::Registry r;
    const Emit        none = [](const Frame &) {};
    EXPECT_EQ(r.handle("load", "{}", nullptr, 0, none).json, error("unknown stage verb: load"));
    EXPECT_EQ(r.handle("latent_upscale", "{}", nullptr, 0, none).json, error("stage '' is not loaded"));
    // Cancel, repeated cancel and dispose must all work on a registry that holds no stage.
    r.cancel();
    r.cancel();
    r.dispose();
    EXPECT_EQ(r.size(), 0u);
}

TEST(DvStageRegistry, ServedFamilies) {
    EXPECT_EQ(zedudud::served_families_json(),
              R"(["varozi3-nano","fibo2-edit","flux2-klein","flux3-klein","idol","ltx-2.5","minimax-h3","qwen-image-2.1"])");
    // The list and the family table name the same eight families.
    std::string listed = zedudud::served_families_json();
    // Each name is cut out of the list together with its quotes. What remains must be the brackets
    // and the seven commas between eight names: an extra or repeated name would leave text behind,
    // and a missing one stops the test at the ASSERT.
    for (const auto & f : zedudud::kStagedFamilies) {
        const std::string quoted = std::string("\"") + f.name + "\"";
        const size_t      at     = listed.find(quoted);
        ASSERT_NE(at, std::string::npos) << f.name;
        listed.erase(at, quoted.size());
    }
    EXPECT_EQ(listed, "[,,,,,,,]");
    // The table has its own order, which differs from that of the JSON list, so its first and last
    // entries are fixed separately.
    EXPECT_STREQ(zedudud::kStagedFamilies[0].name, "flux2-klein");
    EXPECT_STREQ(zedudud::kStagedFamilies[7].name, "idol");
}

TEST(DvHello, TextAndRuntimeClass) {
    // The device count is asked for at run time because it differs between machines; the rest of
    // the tail is literal, so a change to a version or to the protocol number must be made here as
    // well.
    const std::string tail = std::string(",\"compiledBackend\":\"metal\",\"gpuDeviceCount\":") +
                             std::to_string(gpu_device_count()) +
                             ",\"engineVersion\":\"1.0.0\",\"engineCommit\":\"unknown\",\"protocolVersion\":6,"
                             "\"stageVerbs\":true,\"families\":" + zedudud::served_families_json() + "}";
    const std::string backend = "\"backend\":\"" + resolved_backend_name() + "\"";
    EXPECT_EQ(hello_json("zizor-native"), "{\"type\":\"hello\",\"runtimeClass\":\"zizor-native\"," + backend + tail);
    // A null runtime class falls back to "zizor"; a given one is escaped like any other JSON
    // string, as the next line shows.
    EXPECT_EQ(hello_json(nullptr), "{\"type\":\"hello\",\"runtimeClass\":\"zizor\"," + backend + tail);
    EXPECT_EQ(hello_json("a\"b\x02"), "{\"type\":\"hello\",\"runtimeClass\":\"a\\\"b\\u0002\"," + backend + tail);
    EXPECT_EQ(resolved_backend_name(), gpu_device_present() ? "metal" : "cpu");
}

TEST(DvHello, HiddenByTheEnvironment) {
    struct Case {
        const char * value;
        bool         hidden;
    };
    // Only an unset variable, an empty one and exactly "0" leave the GPU visible. The value is
    // compared as text, not as a number, so "00" and " 0" hide it, and so does "no".
    const Case cases[] = { { nullptr, false }, { "", false }, { "0", false }, { "00", true },
                           { "1", true },      { "no", true }, { "0x", true }, { " 0", true } };
    for (const auto & c : cases) {
        // Streaming a null char pointer is not allowed, hence the substitute text for the unset
        // case.
        EXPECT_EQ(gpu_hidden_by(c.value), c.hidden) << (c.value ? c.value : "(unset)");
    }
}

// The footprint against an independent reading of the same status file.
TEST(DvHello, FootprintFromProcStatus) {
    std::vector<char> hold(32u << 20, 1);  // resident, so the figures are not tiny
    // Taken right before the status file is read, so that little memory can change between the two
    // readings; the comparisons below allow 4 MiB of drift.
    const auto        fp = host_footprint();
    std::ifstream     f("/proc/self/status");
    std::string       key;
    uint64_t          anon = 0, shmem = 0, hwm = 0;
    // The file is read word by word. A number is consumed only after a wanted key, and other words
    // simply pass through as the next key. The figures are in KiB, and the shift by 10 turns them
    // into bytes.
    while (f >> key) {
        uint64_t kib = 0;
        if (key == "RssAnon:" && f >> kib) {
            anon = kib << 10;
        } else if (key == "RssShmem:" && f >> kib) {
            shmem = kib << 10;
        } else if (key == "VmHWM:" && f >> kib) {
            hwm = kib << 10;
        }
    }
    // The 32 MiB buffer is filled with ones, so its pages are really in memory and count as
    // anonymous. A smaller figure would mean the parse missed its line.
    ASSERT_GT(anon, 32u << 20);
    EXPECT_NEAR((double) fp.first, (double) (anon + shmem), 4 << 20);
    EXPECT_NEAR((double) fp.second, (double) hwm, 4 << 20);
    EXPECT_GE(fp.second, fp.first);
    const std::string json = host_footprint_json();
    // The text starts with a comma and has no braces: it is a fragment to be added after other
    // members of an object.
    EXPECT_EQ(json.rfind(",\"hostFootprintBytes\":", 0), 0u) << json;
    EXPECT_NE(json.find(",\"hostPeakFootprintBytes\":"), std::string::npos) << json;
    const std::string source = ",\"hostFootprintSource\":\"phys-footprint\"";
    // Must stop the test on failure: with a shorter text the subtraction below would wrap around
    // and substr would throw.
    ASSERT_GT(json.size(), source.size());
    EXPECT_EQ(json.substr(json.size() - source.size()), source) << json;
    // Reading the buffer after the measurement keeps it in use up to this point.
    EXPECT_EQ(hold[12345], 1);
}

}  // namespace test_dv_session
