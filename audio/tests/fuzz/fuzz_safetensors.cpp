// libFuzzer target over the safetensors header scanner.
//
// Every input is scanned as a header text. A refusal must carry one of the
// scanner's own messages (or the integer conversion's); anything else, a
// crash, a leak or a sanitizer report is a finding. A header that scans
// must give an index whose entries are consistent, and the entries that the
// writer can express exactly (names and dtypes without control bytes) must
// come back unchanged from the header the writer builds for them.
#include "framework/io/safetensors.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

using namespace engine::io;

namespace {

// Aborting is what makes libFuzzer treat the input as a crash and keep it; a plain return would
// count as a pass.
[[noreturn]] void fail(const std::string & what) {
    fprintf(stderr, "fuzz_safetensors: %s\n", what.c_str());
    abort();
}

// Takes a message only if it equals a fixed text in full or starts with a listed prefix, so a
// fixed message with anything appended is refused.
bool allowed(std::string_view message) {
    static const char * const whole[] = {
        "expected json string",
        "unterminated json string",
        "invalid string escape",
        "expected integer",
        "expected '['",
        "expected '{'",
        "expected ':'",
        "invalid integer array",
        "invalid string map object",
        "invalid safetensors metadata object",
        "invalid safetensors tensor object",
        "safetensors data_offsets must contain 2 entries",
        "unexpected end of json while skipping value",
        "invalid json object while skipping value",
        "invalid json array while skipping value",
        "unsupported json value while skipping",
        "json nesting is too deep while skipping value: more than 64 levels",
    };
    // These messages end in a variable detail, so only the part before it is compared.
    static const char * const prefixed[] = {
        "unsupported safetensors header field: ",
        "safetensors data_offsets must be non-negative: ",
        "safetensors data_offsets must be ordered begin <= end: ",
        "safetensors shape dimensions must be non-negative: ",
        "safetensors shape element count overflows 64 bits: ",
        "invalid safetensors header integer: ",
    };
    for (const char * m : whole) {
        if (message == m) {
            return true;
        }
    }
    for (const char * p : prefixed) {
        // substr clamps to the message's length, so a message shorter than the prefix compares
        // unequal instead of throwing.
        if (message.substr(0, std::strlen(p)) == p) {
            return true;
        }
    }
    return false;
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
// compare below 0x20 and be taken for a control byte.
bool writable_exactly(const std::string & text) {
    return !text.empty() && std::none_of(text.begin(), text.end(),
                                         [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Needs an index whose entries have already passed the begin <= end check, since the sizes below
// are unsigned differences. Entries that cannot be written exactly are left out, not reported.
void check_round_trip(const SafeTensorIndex & index) {
    std::vector<SafeTensorWriteEntry> entries;
    for (const auto & [name, info] : index.tensors) {
        // The format reserves this key for the string map, so a tensor of that name could not come
        // back as a tensor.
        if (name == "__metadata__" || !writable_exactly(name) || !writable_exactly(info.dtype)) {
            continue;
        }
        SafeTensorWriteEntry e;
        e.name = name;
        e.dtype = info.dtype;
        e.shape = info.shape;
        // Caps the payload, because a short header can claim an enormous range: offsets 100 to
        // 1000 give 64 bytes, 10 to 14 give 4. The original offsets are therefore not expected
        // back, only name, dtype and shape.
        e.bytes.resize(std::min<uint64_t>(info.data_end - info.data_begin, 64));
        entries.push_back(std::move(e));
    }
    if (entries.empty()) {
        return;
    }
    const std::string header = build_safetensors_header(entries);
    if (header.size() % 8 != 0) {
        fail("written header is not padded to 8 bytes");
    }
    SafeTensorIndex back;
    // This scan runs outside the caller's try block, so a refusal of the writer's own header
    // escapes as an uncaught exception and counts as a finding, even with an allowed message.
    scan_safetensors_header(header, back);
    // Names are unique in the index, so equal counts plus a successful lookup of each name below
    // prove that the two sets match.
    if (back.tensors.size() != entries.size() || !back.metadata.empty()) {
        fail("written header reads back to another set of entries");
    }
    // Payloads must lie back to back in the order of entries: sizes 64 and 4 must read back as 0
    // to 64 and 64 to 68.
    uint64_t offset = 0;
    for (const SafeTensorWriteEntry & e : entries) {
        const auto it = back.tensors.find(e.name);
        if (it == back.tensors.end() || it->second.dtype != e.dtype || it->second.shape != e.shape ||
            it->second.data_begin != offset || it->second.data_end != offset + e.bytes.size()) {
            fail("written entry reads back changed: " + e.name);
        }
        offset += e.bytes.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    SafeTensorIndex index;
    try {
        scan_safetensors_header(text, index);
    } catch (const std::exception & e) {
        if (!allowed(e.what())) {
            fail(std::string("unexpected refusal: ") + e.what());
        }
        // An allowed refusal ends the run here, so a partly filled index is never examined.
        return 0;
    }
    for (const auto & [name, info] : index.tensors) {
        if (info.name != name || info.data_begin > info.data_end) {
            fail("inconsistent entry: " + name);
        }
        for (const int64_t dim : info.shape) {
            if (dim < 0) {
                fail("negative dim accepted: " + name);
            }
        }
    }
    check_round_trip(index);
    return 0;
}
