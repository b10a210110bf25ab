// The two searches under the field readers, in a portable form and in
// vector forms picked at run time (SSE2, the x86-64 baseline, and AVX2):
// the next byte of a small set, and the next occurrence of a quoted member
// name. Requests carry long prompts and long numeric arrays; these searches
// are what keeps reading a member of such a request near memory speed.
#pragma once

#include <stddef.h>

namespace dvproto {

enum class ScanForm { kPortable, kSse2, kAvx2 };

// The first position at or after i of p[0..n) holding one of the `count`
// (1 to 5) bytes of set, or n.
size_t scan_any(const char * p, size_t n, size_t i, const char * set, int count);
// The first position at or after i where the len bytes of needle occur, or
// n when they do not.
size_t scan_needle(const char * p, size_t n, size_t i, const char * needle, size_t len);

// The form in use; the best the processor runs unless a test chose another.
ScanForm scan_form();
// Chooses a form for the process; false (nothing changed) when the
// processor lacks it.
bool     select_scan_form(ScanForm form);

}  // namespace dvproto
