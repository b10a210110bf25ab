// An 8-bit RGB or RGBA PNG of one library image (rows unfiltered, zlib at
// level 6), for the test tree's programs that write what the library
// returned.
#pragma once

#include "pipeline/image_api.h"

#include <stdint.h>
#include <stdio.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace dv_test {

namespace png_detail {

inline void put32(std::vector<uint8_t> & out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) {
        out.push_back((uint8_t) (v >> s));
    }
}

inline void chunk(std::vector<uint8_t> & out, const char * type, const std::vector<uint8_t> & body) {
    put32(out, (uint32_t) body.size());
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    put32(out, (uint32_t) crc32(0, out.data() + start, (uInt) (out.size() - start)));
}

} // namespace png_detail

// False for another channel count or when the file cannot be written.
inline bool write_png(const std::string & path, const dv_image_t & image) {
    if (image.channel != 3 && image.channel != 4) {
        return false;
    }
    const size_t         row = (size_t) image.width * image.channel;
    std::vector<uint8_t> raw;
    raw.reserve((row + 1) * image.height);
    for (uint32_t y = 0; y < image.height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), image.data + y * row, image.data + (y + 1) * row);
    }
    uLongf               packed_size = compressBound((uLong) raw.size());
    std::vector<uint8_t> packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), (uLong) raw.size(), 6) != Z_OK) {
        return false;
    }
    packed.resize(packed_size);
    std::vector<uint8_t> png = { 137, 80, 78, 71, 13, 10, 26, 10 };
    std::vector<uint8_t> header;
    png_detail::put32(header, image.width);
    png_detail::put32(header, image.height);
    header.insert(header.end(), { 8, (uint8_t) (image.channel == 4 ? 6 : 2), 0, 0, 0 });
    png_detail::chunk(png, "IHDR", header);
    png_detail::chunk(png, "IDAT", packed);
    png_detail::chunk(png, "IEND", {});
    FILE *     f  = fopen(path.c_str(), "wb");
    const bool ok = f != nullptr && fwrite(png.data(), 1, png.size(), f) == png.size();
    return (f == nullptr || fclose(f) == 0) && ok;
}

} // namespace dv_test
