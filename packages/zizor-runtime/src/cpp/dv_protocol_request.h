// The request side's readers of a "generate": the check that a member holds
// a value of its reader's shape, and the payload images (the reference
// images and the init image), each described by a JSON object and taken out
// of the request payload as 3-channel pixels. Plain functions over the text
// and the bytes, with no library call, so that a fuzz target runs them as
// the session does.
#pragma once

#include "dv_protocol.h"

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace dvproto {

// The most reference images any family reads (FLUX.3 takes ten).
constexpr size_t kMaxRefImages = 10;

// The first member among these that is there with a value of another shape,
// as the refusal's text ("generate: <name> must be ..."); empty when every
// one reads.
std::string first_wrong_member(const std::string & json, std::initializer_list<const char *> integers,
                               std::initializer_list<const char *> numbers, std::initializer_list<const char *> bools,
                               std::initializer_list<const char *> strings);

// One image descriptor: width x height pixels of `channels` 8-bit samples
// from byte_offset on in the payload.
struct PayloadImage {
    uint32_t width       = 0;
    uint32_t height      = 0;
    int32_t  channels    = 3;
    int64_t  byte_offset = 0;
};

// Reads a descriptor's members; false with the reason for a zero size or a
// channel count other than 3 or 4.
bool parse_payload_image(const std::string & descriptor, PayloadImage & image, std::string & error);
// The image's pixels, 3 samples each (a fourth is dropped); false with the
// reason when its bytes do not lie inside the payload.
bool materialise_image(const PayloadImage & image, const uint8_t * payload, size_t payload_size,
                       std::vector<uint8_t> & pixels, std::string & error);
// The body of the first "initImage": {...} in the text, braces excluded.
bool find_init_image(const std::string & json, std::string & body);

// A request's images taken out of its payload.
struct RequestImages {
    std::vector<PayloadImage>         refs;
    std::vector<std::vector<uint8_t>> ref_pixels;
    bool                              has_init = false;
    PayloadImage                      init;
    std::vector<uint8_t>              init_pixels;
};

// The reference images in order, then the init image, checked as "generate"
// refuses them; false with the whole error text of the refusal.
bool read_request_images(const std::string & json, const uint8_t * payload, size_t payload_size, bool vae_decode_only,
                         RequestImages & out, std::string & error);

}  // namespace dvproto
