/*
 * Loops over read and write because either call may move fewer bytes than asked; a count of 0
 * succeeds without touching the descriptor.
 */
#include "frame_io.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

namespace frame_io {

bool read_exact(int fd, void * dst, size_t n) {
    uint8_t * p = (uint8_t *) dst;
    while (n > 0) {
        const ssize_t r = ::read(fd, p, std::min(n, kIoPieceMax));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // On false, dst may already hold the first bytes read, and how many is not reported.
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= (size_t) r;
    }
    return true;
}

bool write_all(int fd, const void * src, size_t n) {
    const uint8_t * p = (const uint8_t *) src;
    while (n > 0) {
        const ssize_t w = ::write(fd, p, std::min(n, kIoPieceMax));
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= (size_t) w;
    }
    return true;
}

}  // namespace frame_io
