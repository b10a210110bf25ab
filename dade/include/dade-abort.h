// How the library ends the process on a broken invariant: dade_abort and the
// checks built on it. Apart from dade.h, so that code every build of the
// library shares (the vector kernels, which must not read a build's
// configuration) can check its invariants too.
#pragma once

#define DADE_API

#ifdef __GNUC__
#  define DADE_NORETURN __attribute__((noreturn))
#  define DADE_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#else
#  define DADE_NORETURN
#  define DADE_ATTRIBUTE_FORMAT(...)
#endif

DADE_API DADE_NORETURN DADE_ATTRIBUTE_FORMAT(3, 4)
void dade_abort(const char * file, int line, const char * fmt, ...);

#define DADE_ABORT(...) dade_abort(__FILE__, __LINE__, __VA_ARGS__)
#define DADE_ASSERT(x) \
    do { if (!(x)) dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", #x); } while (0)

// Fails like DADE_ASSERT with the given condition text. Used where the check
// must be written differently from its text (overflow-safe bounds), or where
// one check serves several callers that each name their own condition.
#define DADE_CHECK_TEXT(ok, text) \
    do { if (!(ok)) dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", text); } while (0)
