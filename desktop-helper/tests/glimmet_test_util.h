// Shared pieces of glimmet's unit tests: the fixture desktop (desktop.json
// beside this file), requests for its applications, and one request run
// through the entry as the program would run it.

#pragma once

#include "fake_desktop.h"
#include "glimmet.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace gt {

using glimmet::json;
using glimmet::testing::FakeDesktop;

inline json fixture() {
    std::ifstream     in(GLIMMET_TEST_DIR "/desktop.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

// The request naming application 101 ("Notes") of the fixture.
inline json notes(json extra = json::object()) {
    json r{ { "pid", 101 }, { "identity", "com.example.Notes:1712345678.25" } };
    r.update(extra);
    return r;
}

// The reply text of one request's bytes, as the program would write it.
inline std::string answer(FakeDesktop & d, const std::string & input) {
    const auto reply = glimmet::handle_request(d, input);
    return reply ? *reply : "<no reply>";
}

inline json ask(FakeDesktop & d, const std::string & op, json request = json::object()) {
    request["op"] = op;
    return json::parse(answer(d, request.dump()));
}

// "ok" for a success reply, else its failure code.
inline std::string outcome(const json & reply) {
    return reply.at("ok").get<bool>() ? "ok" : reply.at("error").get<std::string>();
}

// A node of the fixture's "nodes" with the given attributes.
inline json node(json attrs, json more = json::object()) {
    json n{ { "attrs", std::move(attrs) } };
    n.update(more);
    return n;
}

} // namespace gt
