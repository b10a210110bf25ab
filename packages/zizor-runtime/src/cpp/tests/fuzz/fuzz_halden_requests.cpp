// libFuzzer target over the readers of halden's "load" and "generate": the
// JSON text of a request read member by member as the session reads it
// (the field readers and the shape check of every member), and the images
// of a "generate" taken out of its payload.
//
// Input: one byte whose low bit is the pipeline's decode-only flag, a
// little-endian u32 that splits the rest (modulo its length) into the JSON
// text and the payload. A crash, a leak, a sanitizer report or a broken
// promise is a finding: a refusal text that is not one of the reader's, more
// reference images than the bound, or pixels that are not the described
// bytes of the payload.
#include "dv_protocol.h"
#include "dv_protocol_request.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string & what) {
    fprintf(stderr, "fuzz_halden_requests: %s\n", what.c_str());
    abort();
}

void check(bool ok, const char * what) {
    if (!ok) {
        fail(what);
    }
}

const char * const kLoadStrings[]  = { "type", "diffusionModelPath", "llmPath", "vaePath", "prediction" };
const char * const kLoadBools[]    = { "requireGpu",   "freeParamsImmediately", "vaeDecodeOnly",      "flashAttn",
                                       "diffusionFlashAttn", "diffusionConvDirect", "vaeConvDirect", "enableMmap",
                                       "keepClipOnCpu", "keepVaeOnCpu", "offloadParamsToCpu" };
const char * const kLoadIntegers[] = { "nThreads", "wtype" };

void read_load(const std::string & json) {
    for (const char * n : kLoadStrings) {
        const std::string v = dvproto::json_string(json, n, "");
        check(v.size() <= json.size(), "a string member longer than the request");
    }
    for (const char * n : kLoadBools) {
        (void) dvproto::json_bool(json, n, true);
        (void) dvproto::json_has(json, n);
    }
    for (const char * n : kLoadIntegers) {
        (void) dvproto::json_i32(json, n, -1);
    }
}

bool is_reason(const std::string & why) {
    return why == "image descriptor needs width and height" || why == "image descriptor channels must be 3 or 4" ||
           why == "image descriptor runs past the end of the payload";
}

bool refusal_allowed(const std::string & e) {
    static const char * const whole[] = {
        "generate: refImages require a pipeline loaded with vaeDecodeOnly=false",
        "generate: initImage requires a pipeline loaded with vaeDecodeOnly=false",
        "generate: initImage must be an object",
    };
    for (const char * w : whole) {
        if (e == w) {
            return true;
        }
    }
    if (e.rfind("generate: refImages holds ", 0) == 0) {
        return e.size() > 26 && e.find("; at most 10 are used") != std::string::npos;
    }
    if (e.rfind("generate: initImage: ", 0) == 0) {
        return is_reason(e.substr(21));
    }
    if (e.rfind("generate: refImages[", 0) == 0) {
        const size_t close = e.find("]: ");
        return close != std::string::npos && is_reason(e.substr(close + 3));
    }
    return false;
}

// The pixels are the image's first three samples of every pixel, in order.
void check_pixels(const dvproto::PayloadImage & im, const std::vector<uint8_t> & px, const uint8_t * payload,
                  size_t size) {
    const uint64_t count = (uint64_t) im.width * im.height;
    check(im.width > 0 && im.height > 0 && (im.channels == 3 || im.channels == 4), "an accepted descriptor is odd");
    check(px.size() == count * 3, "pixels of another size than the image");
    const uint64_t offset = (uint64_t) im.byte_offset;
    check(offset <= size && count * (uint64_t) im.channels <= size - offset, "an image outside the payload");
    for (uint64_t i : { (uint64_t) 0, count - 1 }) {
        check(memcmp(&px[i * 3], payload + offset + i * (uint64_t) im.channels, 3) == 0, "pixels are not the payload's");
    }
}

void read_generate(const std::string & json, const uint8_t * payload, size_t size, bool decode_only) {
    const std::string wrong = dvproto::first_wrong_member(
        json, { "width", "height", "seed", "clipSkip", "steps", "vaeTileSizeX", "vaeTileSizeY" },
        { "cfgScale", "distilledGuidance", "flowShift", "eta", "vaeTileOverlap", "vaeRelTileX", "vaeRelTileY",
          "strength" },
        { "vaeTiling", "increaseRefIndex", "autoResizeRefImage" },
        { "prompt", "negativePrompt", "sampleMethod", "scheduler" });
    check(wrong.empty() || wrong.rfind("generate: ", 0) == 0, "a shape refusal without its request type");
    (void) dvproto::json_i64(json, "seed", -1);
    (void) dvproto::json_f64(json, "cfgScale", 1.0);

    dvproto::RequestImages images;
    std::string            error;
    if (dvproto::read_request_images(json, payload, size, decode_only, images, error)) {
        check(images.refs.size() <= dvproto::kMaxRefImages, "more reference images than the bound");
        check(images.refs.size() == images.ref_pixels.size(), "reference images without their pixels");
        check(!decode_only || (images.refs.empty() && !images.has_init), "images on a decode-only pipeline");
        for (size_t i = 0; i < images.refs.size(); ++i) {
            check_pixels(images.refs[i], images.ref_pixels[i], payload, size);
        }
        if (images.has_init) {
            check_pixels(images.init, images.init_pixels, payload, size);
        }
    } else if (!refusal_allowed(error)) {
        fail("unexpected refusal: " + error);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size < 5) {
        return 0;
    }
    const bool     decode_only = data[0] & 1;
    uint32_t       split       = 0;
    memcpy(&split, data + 1, 4);
    const uint8_t * rest  = data + 5;
    const size_t    n     = size - 5;
    const size_t    json_n = n == 0 ? 0 : split % (n + 1);
    const std::string json((const char *) rest, json_n);
    // the payload in a buffer of its own size, so that a read past it is seen
    std::vector<uint8_t> payload(rest + json_n, rest + n);
    read_load(json);
    read_generate(json, payload.empty() ? nullptr : payload.data(), payload.size(), decode_only);
    return 0;
}
