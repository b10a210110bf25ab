// libFuzzer target over the workflow reader.
//
// Every input is read as a workflow document: parsed, its inputs expanded
// into one another, its step ids checked, then each step's fields expanded
// as a step would before it runs. A refusal must be a std::runtime_error
// (the reader's and the JSON reader's only kind); anything else, a crash, a
// leak, a sanitizer report or work out of proportion to the input (the
// expansion bounds cap what a small text can ask for) is a finding. A
// document that reads must hold values within those bounds.
#include "app/workflow/workflow_reader.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

namespace wf = corvel::app::workflow;

namespace {

[[noreturn]] void fail(const std::string & what) {
    fprintf(stderr, "fuzz_workflow: %s\n", what.c_str());
    abort();
}

// The bounds the reader promises for one value and for all of them.
constexpr size_t kValueBytes = size_t(1) << 20;
constexpr size_t kTotalBytes = size_t(16) << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    wf::WorkflowDocument doc;
    try {
        doc = wf::read_workflow_document(text, "/workflow", "/out", {});
    } catch (const std::runtime_error &) {
        return 0;
    } catch (const std::exception & e) {
        fail(std::string("the reader threw something other than a refusal: ") + e.what());
    }
    size_t total = 0;
    for (const auto & [name, value] : doc.context.variables) {
        if (value.size() > kValueBytes) fail("input " + name + " expanded past its bound");
        total += value.size();
    }
    if (total > kTotalBytes) fail("the inputs expanded past their bound together");
    const wf::json::Value * steps = doc.document.find("steps");
    if (steps == nullptr || !steps->is_array()) fail("a document without a steps array was read");
    for (const auto & step : steps->as_array()) {
        try {
            (void) wf::expanded_json(step, doc.context);
        } catch (const std::runtime_error &) {
        } catch (const std::exception & e) {
            fail(std::string("a step's expansion threw something other than a refusal: ") + e.what());
        }
    }
    return 0;
}
