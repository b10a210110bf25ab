// The refusals the chunk planners, copies and mergers share.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace engine::audio::chunk_detail {

inline void require_positive(int64_t value, const char * what) {
    if (value < 1) throw std::runtime_error(std::string("Audio chunker requires positive ") + what);
}

// 0 <= start < end <= limit.
inline void require_valid_time_span(int64_t start, int64_t end, int64_t limit, const char * what) {
    if (!(0 <= start && start < end && end <= limit)) {
        throw std::runtime_error(std::string(what) + " span is outside audio bounds");
    }
}

}  // namespace engine::audio::chunk_detail
