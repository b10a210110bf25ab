// The readers of a "generate" request's members and of the images its
// payload carries (see dv_protocol_request.h).
#include "dv_protocol_request.h"

#include <string.h>

namespace dvproto {
namespace {

// A member that is there but holds no value of the reader's shape: two
// different defaults both come back.
bool wrong_integer(const std::string & json, const char * name) {
    // A readable value comes back from both calls whatever the default, so it fails one of the two
    // comparisons: a stored 0 reads 0 and then 0 again, not 1.
    return json_has(json, name) && json_i64(json, name, 0) == 0 && json_i64(json, name, 1) == 1;
}
bool wrong_number(const std::string & json, const char * name) {
    return json_has(json, name) && json_f64(json, name, 0.0) == 0.0 && json_f64(json, name, 1.0) == 1.0;
}
bool wrong_bool(const std::string & json, const char * name) {
    return json_has(json, name) && !json_bool(json, name, false) && json_bool(json, name, true);
}
bool wrong_string(const std::string & json, const char * name) {
    // An empty string that is really there passes the first test like a fallback would; the second
    // default tells them apart, since the empty value comes back instead of "\x01".
    return json_has(json, name) && json_string(json, name, "").empty() && json_string(json, name, "\x01") == "\x01";
}

}  // namespace

// The lists are tried as strings, integers, numbers, bools, whatever the order of the parameters
// or of the request, so with several bad members this order decides which one is named. An absent
// member is not an error.
std::string first_wrong_member(const std::string & json, std::initializer_list<const char *> integers,
                               std::initializer_list<const char *> numbers, std::initializer_list<const char *> bools,
                               std::initializer_list<const char *> strings) {
    for (const char * n : strings) {
        if (wrong_string(json, n)) {
            return std::string("generate: ") + n + " must be a string";
        }
    }
    for (const char * n : integers) {
        if (wrong_integer(json, n)) {
            return std::string("generate: ") + n + " must be an integer";
        }
    }
    for (const char * n : numbers) {
        if (wrong_number(json, n)) {
            return std::string("generate: ") + n + " must be a number";
        }
    }
    for (const char * n : bools) {
        if (wrong_bool(json, n)) {
            return std::string("generate: ") + n + " must be true or false";
        }
    }
    return {};
}

// The fields are written before they are checked, so the image holds refused values after a false
// return. A negative side passes the zero test: -1 becomes 4294967295, and the byte count in
// materialise_image has to refuse it.
bool parse_payload_image(const std::string & descriptor, PayloadImage & image, std::string & error) {
    image.width       = (uint32_t) json_i32(descriptor, "width", 0);
    image.height      = (uint32_t) json_i32(descriptor, "height", 0);
    image.channels    = json_i32(descriptor, "channels", 3);
    image.byte_offset = json_i64(descriptor, "byteOffset", 0);
    if (image.width == 0 || image.height == 0) {
        error = "image descriptor needs width and height";
        return false;
    }
    if (image.channels != 3 && image.channels != 4) {
        error = "image descriptor channels must be 3 or 4";
        return false;
    }
    return true;
}

bool materialise_image(const PayloadImage & image, const uint8_t * payload, size_t payload_size,
                       std::vector<uint8_t> & pixels, std::string & error) {
    // A negative offset turns into a value of at least 2^63 here and so fails the bounds test
    // below.
    const uint64_t          offset = (uint64_t) image.byte_offset;
    // Two 32-bit sides times 4 channels can come close to 2^66, which would wrap in 64 bits and
    // let a huge image look small.
    const unsigned __int128 need   = (unsigned __int128) image.width * image.height * (unsigned) image.channels;
    // The offset is compared first so that the subtraction cannot wrap. With a payload of 100
    // bytes and offset 40, 60 remain: 5 x 4 pixels of 3 channels fit exactly, of 4 channels (80
    // bytes) they do not.
    if (offset > payload_size || need > (unsigned __int128) (payload_size - offset)) {
        error = "image descriptor runs past the end of the payload";
        return false;
    }
    const size_t count = (size_t) image.width * image.height;
    // Sized only after the bounds test, so the allocation is never larger than the payload that
    // was sent.
    pixels.resize(count * 3);
    const uint8_t * src = payload + offset;
    if (image.channels == 3) {
        memcpy(pixels.data(), src, count * 3);
    } else {
        for (size_t i = 0; i < count; ++i) {
            memcpy(&pixels[i * 3], src + i * 4, 3);
        }
    }
    return true;
}

bool find_init_image(const std::string & json, std::string & body) {
    static const std::string kName = "\"initImage\"";
    auto                     space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    // The name can also stand in the text as a value; an occurrence not followed by a colon and an
    // opening brace is passed over and the search goes on.
    for (size_t at = json.find(kName); at != std::string::npos; at = json.find(kName, at + 1)) {
        size_t i = at + kName.size();
        while (i < json.size() && space(json[i])) {
            ++i;
        }
        if (i >= json.size() || json[i] != ':') {
            continue;
        }
        ++i;
        while (i < json.size() && space(json[i])) {
            ++i;
        }
        if (i >= json.size() || json[i] != '{') {
            continue;
        }
        // The descriptor is taken as flat: its body ends at the first closing brace. When there is
        // none, a later occurrence could not be closed either, so the search stops.
        const size_t close = json.find('}', i + 1);
        if (close == std::string::npos) {
            return false;
        }
        body = json.substr(i + 1, close - i - 1);
        return true;
    }
    return false;
}

bool read_request_images(const std::string & json, const uint8_t * payload, size_t payload_size, bool vae_decode_only,
                         RequestImages & out, std::string & error) {
    out = RequestImages();
    const std::vector<std::string> descriptors = json_object_array(json, "refImages");
    if (!descriptors.empty() && vae_decode_only) {
        error = "generate: refImages require a pipeline loaded with vaeDecodeOnly=false";
        return false;
    }
    // Each reference image costs an encode before the first step; no family
    // takes more than kMaxRefImages, so more are refused before any work.
    if (descriptors.size() > kMaxRefImages) {
        error = "generate: refImages holds " + std::to_string(descriptors.size()) + " images; at most " +
                std::to_string(kMaxRefImages) + " are used";
        return false;
    }
    // Both lists are sized up front and share one index; handle_generate pairs refs[i] with
    // ref_pixels[i].
    out.refs.resize(descriptors.size());
    out.ref_pixels.resize(descriptors.size());
    for (size_t i = 0; i < descriptors.size(); ++i) {
        std::string why;
        // The order matters: materialise_image relies on the channel count being 3 or 4, which
        // parse_payload_image has just checked.
        if (!parse_payload_image(descriptors[i], out.refs[i], why) ||
            !materialise_image(out.refs[i], payload, payload_size, out.ref_pixels[i], why)) {
            error = "generate: refImages[" + std::to_string(i) + "]: " + why;
            return false;
        }
    }
    if (!json_has(json, "initImage")) {
        return true;
    }
    if (vae_decode_only) {
        error = "generate: initImage requires a pipeline loaded with vaeDecodeOnly=false";
        return false;
    }
    std::string body;
    // The member is known to be present here, so finding no body means its value is not an object.
    if (!find_init_image(json, body)) {
        error = "generate: initImage must be an object";
        return false;
    }
    std::string why;
    if (!parse_payload_image(body, out.init, why) || !materialise_image(out.init, payload, payload_size, out.init_pixels, why)) {
        error = "generate: initImage: " + why;
        return false;
    }
    // Set last, so has_init is true only when init and init_pixels are both filled; after a
    // failure the reference images may already be in out.
    out.has_init = true;
    return true;
}

}  // namespace dvproto
