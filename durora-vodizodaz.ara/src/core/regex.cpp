// The regular-expression wrapper over oniguruma. The library's offsets are
// signed 32-bit values, hence the length limits; it is initialised once for
// UTF-8 alone, and onig_new runs under one process-wide mutex. The match
// loop always searches the whole text with the start at pos, so anchors and
// look-behind see what lies before pos.
//
// The library is opened privately (dlopen with RTLD_LOCAL) instead of being
// linked: it also exports the POSIX names regcomp, regexec and regfree, and
// linked into a program those would replace the C library's for every other
// user of POSIX regular expressions in the process.
#include "core/regex.h"

#include <dlfcn.h>
#include <oniguruma.h>

#include <mutex>

#ifndef DV_ONIG_LIBRARY
// A build may define another name. It must be a string literal, because the error messages join it
// to neighbouring literals.
#  define DV_ONIG_LIBRARY "libonig.so.5"
#endif

namespace dv {

namespace {

// The largest signed 32-bit value; a text of exactly this length is still accepted.
constexpr size_t kMaxOnigLength = 2147483647;

// The entries of the library this wrapper calls.
struct Onig {
    OnigEncoding     utf8   = nullptr;
    OnigSyntaxType * syntax = nullptr;
    // These signatures must agree with the library's own, since dlsym checks no types and a
    // mismatch would show up only in the call.
    int (*initialize)(OnigEncoding[], int) = nullptr;
    int (*new_regex)(OnigRegex *, const OnigUChar *, const OnigUChar *, OnigOptionType, OnigEncoding,
                     OnigSyntaxType *, OnigErrorInfo *) = nullptr;
    void (*free_regex)(OnigRegex) = nullptr;
    int (*search)(OnigRegex, const OnigUChar *, const OnigUChar *, const OnigUChar *, const OnigUChar *,
                  OnigRegion *, OnigOptionType) = nullptr;
    OnigRegion * (*region_new)() = nullptr;
    void (*region_free)(OnigRegion *, int) = nullptr;
    int (*error_code_to_str)(OnigUChar *, int, ...) = nullptr;
};

// Filled inside call_once and only read afterwards, so callers that went through regex_initialize
// need no lock for it.
Onig           onig;
std::string    load_error;  // set when the library or an entry is missing
std::once_flag init_once;
// Stays ONIG_NORMAL when loading fails, so load_error has to be checked as well.
int            init_result = ONIG_NORMAL;
std::mutex     compile_mutex;

// T is deduced from the field to fill. For the two data symbols dlsym gives the address of the
// object, which is just what their pointer types hold.
template <typename T> bool load_entry(void * lib, const char * name, T & entry) {
    entry = reinterpret_cast<T>(dlsym(lib, name));
    if (entry == nullptr) {
        load_error = std::string("regex library " DV_ONIG_LIBRARY " lacks ") + name;
    }
    return entry != nullptr;
}

// The chain of && stops at the first missing entry, so load_error names that one.
bool load_onig() {
    void * lib = dlopen(DV_ONIG_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char * why = dlerror();
        // dlerror may return null, and a std::string must not be built from a null pointer.
        load_error       = std::string("regex library " DV_ONIG_LIBRARY " cannot be loaded: ") + (why ? why : "");
        return false;
    }
    // kept open for the life of the process: compiled patterns point into it
    return load_entry(lib, "OnigEncodingUTF8", onig.utf8) && load_entry(lib, "OnigSyntaxOniguruma", onig.syntax) &&
           load_entry(lib, "onig_initialize", onig.initialize) && load_entry(lib, "onig_new", onig.new_regex) &&
           load_entry(lib, "onig_free", onig.free_regex) && load_entry(lib, "onig_search", onig.search) &&
           load_entry(lib, "onig_region_new", onig.region_new) &&
           load_entry(lib, "onig_region_free", onig.region_free) &&
           load_entry(lib, "onig_error_code_to_str", onig.error_code_to_str);
}

// Concurrent first callers wait until the one attempt is over. A failed load is not retried; the
// recorded outcome holds for the rest of the process.
int regex_initialize() {
    std::call_once(init_once, [] {
        if (!load_onig()) {
            return;
        }
        OnigEncoding encodings[1] = { onig.utf8 };
        init_result               = onig.initialize(encodings, 1);
    });
    return init_result;
}

// Needs a loaded library, as the message text comes from it. The info of a failed compile lets the
// message quote the offending part of the pattern; search and initialisation errors have none.
void regex_onig_error(std::string * error, int code, OnigErrorInfo * info) {
    if (error == nullptr) {
        return;
    }
    OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
    if (info != nullptr) {
        onig.error_code_to_str(text, code, info);
    } else {
        onig.error_code_to_str(text, code);
    }
    *error = reinterpret_cast<const char *>(text);
}

void set_error(std::string * error, const char * text) {
    if (error != nullptr) {
        *error = text;
    }
}

struct RegexRegionDeleter {
    // The 1 frees the region itself along with its offset arrays.
    void operator()(OnigRegion * region) const { onig.region_free(region, 1); }
};

} // namespace

// Decodes each character and checks its value as well as its byte pattern. E2 82 AC gives 0x2,
// then 0x82, then 0x20AC, which is at least 0x800 and accepted.
bool utf8_is_well_formed(const char * data, size_t size) {
    const unsigned char * s = reinterpret_cast<const unsigned char *>(data);
    size_t                i = 0;
    while (i < size) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t   n   = 0;
        uint32_t cp  = 0;
        // The smallest code point that needs this many bytes; anything below it is an overlong
        // form.
        uint32_t min = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;  // a continuation byte, 0xC0, 0xC1 or 0xF5 and above
        }
        if (size - i <= n) {
            return false;  // cut off by the end
        }
        for (size_t k = 1; k <= n; ++k) {
            const unsigned char t = s[i + k];
            if ((t & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (t & 0x3F);
        }
        // E0 80 80 decodes to 0, below 0x800, and is refused as overlong. ED A0 80 decodes to
        // 0xD800, a surrogate, which UTF-8 does not allow.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

struct Regex::Impl {
    OnigRegex regex = nullptr;
    ~Impl() {
        if (regex != nullptr) {
            onig.free_regex(regex);
        }
    }
};

// The special members are defined here because the owned Impl is a complete type only in this
// file.
Regex::Regex() = default;
Regex::~Regex() = default;
Regex::Regex(Regex && other) noexcept = default;
Regex & Regex::operator=(Regex && other) noexcept = default;

// Any failure returns before impl_ is touched, so a pattern compiled earlier stays in use.
bool Regex::compile(const std::string & pattern, std::string * error) {
    if (error != nullptr) {
        error->clear();
    }
    const int init = regex_initialize();
    // Must come before the init check: after a failed load init still reads ONIG_NORMAL, and
    // regex_onig_error would call through a null pointer.
    if (!load_error.empty()) {
        set_error(error, load_error.c_str());
        return false;
    }
    if (init != ONIG_NORMAL) {
        regex_onig_error(error, init, nullptr);
        return false;
    }
    if (pattern.size() > kMaxOnigLength) {
        set_error(error, "regex pattern exceeds Oniguruma's offset range");
        return false;
    }
    if (!utf8_is_well_formed(pattern.data(), pattern.size())) {
        set_error(error, "regex pattern is not valid UTF-8");
        return false;
    }
    const OnigUChar * p = reinterpret_cast<const OnigUChar *>(pattern.data());
    OnigRegex         compiled = nullptr;
    OnigErrorInfo     info{};
    int               rc;
    {
        std::lock_guard<std::mutex> lock(compile_mutex);
        rc = onig.new_regex(&compiled, p, p + pattern.size(), ONIG_OPTION_NONE, onig.utf8, onig.syntax, &info);
    }
    if (rc != ONIG_NORMAL) {
        regex_onig_error(error, rc, &info);
        if (compiled != nullptr) {
            onig.free_regex(compiled);
        }
        return false;
    }
    // Created on demand, which also lets a moved-from Regex be compiled again.
    if (!impl_) {
        impl_ = std::make_unique<Impl>();
    }
    if (impl_->regex != nullptr) {
        onig.free_regex(impl_->regex);
    }
    impl_->regex = compiled;
    return true;
}

// Matches are half-open byte ranges, not character indices. For a* on "baac" the result is (0,0),
// (1,3), (4,4): the empty match at 3 is dropped because it touches the end of (1,3). Finding
// nothing is success with an empty list.
bool Regex::find_matches(const std::string & text, std::vector<std::pair<uint64_t, uint64_t>> & matches,
                         std::string * error) const {
    matches.clear();
    if (error != nullptr) {
        error->clear();
    }
    if (!impl_ || impl_->regex == nullptr) {
        set_error(error, "regex has not been compiled");
        return false;
    }
    if (text.size() > kMaxOnigLength) {
        set_error(error, "regex input exceeds Oniguruma's offset range");
        return false;
    }
    if (!utf8_is_well_formed(text.data(), text.size())) {
        set_error(error, "regex input is not valid UTF-8");
        return false;
    }
    std::unique_ptr<OnigRegion, RegexRegionDeleter> region(onig.region_new());
    if (!region) {
        set_error(error, "failed to allocate regex match region");
        return false;
    }
    const OnigUChar * str = reinterpret_cast<const OnigUChar *>(text.data());
    const OnigUChar * end = str + text.size();
    const size_t      len = text.size();
    size_t            pos = 0;
    // pos may equal len, so an empty match at the very end, or in an empty text, is still found.
    while (pos <= len) {
        const int rc = onig.search(impl_->regex, str, end, str + pos, end, region.get(), ONIG_OPTION_NONE);
        if (rc == ONIG_MISMATCH) {
            return true;
        }
        if (rc < 0) {
            // Matches found before the error are dropped, so a failure never leaves a partial
            // list.
            matches.clear();
            regex_onig_error(error, rc, nullptr);
            return false;
        }
        const uint64_t b = (uint64_t) region->beg[0];
        const uint64_t e = (uint64_t) region->end[0];
        // An empty match where the last one ended would be found again forever. It is skipped, and
        // the search restarts one character further on.
        if (b == e && !matches.empty() && matches.back().second == e) {
            if (pos == len) {
                return true;
            }
            // the text is well-formed, so the lead byte gives the length
            const unsigned char c = (unsigned char) text[pos];
            // Stepping by a whole character keeps pos on a character boundary; a lead byte of C3,
            // for instance, moves it by 2.
            pos += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            continue;
        }
        matches.emplace_back(b, e);
        pos = (size_t) e;
    }
    return true;
}

} // namespace dv
