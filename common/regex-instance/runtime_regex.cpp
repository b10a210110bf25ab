/*
 * Keeps std::regex behind a pointer to impl, so that only this source needs the full type. Both
 * group-returning calls run the engine on iterators into the text and turn its result into byte
 * offsets through groups_of.
 */
#include "runtime_regex.h"

#include <regex>

struct runtime_regex::impl {
    std::regex re;
};

namespace {

std::regex::flag_type syntax(bool polynomial) {
#if defined(__GLIBCXX__)
    if (polynomial) {
        return std::regex::ECMAScript | std::regex_constants::__polynomial;
    }
#else
    (void) polynomial;
#endif
    return std::regex::ECMAScript;
}

void groups_of(const std::smatch & m, size_t base, std::vector<runtime_regex::group> & groups) {
    groups.clear();
    for (size_t i = 0; i < m.size(); ++i) {
        // Positions count from where the search began, so base is added: from 3 with a match 2
        // further on gives 5. A group that took no part gets length 0 and the text's end as
        // position.
        groups.push_back({ m[i].matched, base + size_t(m.position(i)), size_t(m.length(i)) });
    }
}

}  // namespace

runtime_regex::runtime_regex(const std::string & pattern, bool polynomial) :
    impl_(new impl{ std::regex(pattern, syntax(polynomial)) }) {}

runtime_regex::~runtime_regex() = default;

runtime_regex::runtime_regex(const runtime_regex & other) : impl_(new impl(*other.impl_)) {}

// The moved-from object holds no impl: it may only be destroyed or assigned to.
runtime_regex::runtime_regex(runtime_regex && other) noexcept = default;

runtime_regex & runtime_regex::operator=(const runtime_regex & other) {
    if (this != &other) {
        // The copy is made before reset, so a throw leaves the old pattern.
        impl_.reset(new impl(*other.impl_));
    }
    return *this;
}

runtime_regex & runtime_regex::operator=(runtime_regex && other) noexcept = default;

bool runtime_regex::search(const std::string & text) const {
    return std::regex_search(text, impl_->re);
}

bool runtime_regex::search(const std::string & text, size_t from, bool continuous,
                           std::vector<group> & groups) const {
    auto flags = from > 0 ? std::regex_constants::match_prev_avail : std::regex_constants::match_default;
    if (continuous) {
        flags |= std::regex_constants::match_continuous;
    }
    std::smatch m;
    // from must not exceed text.size(). On a miss groups keeps its earlier contents.
    if (!std::regex_search(text.cbegin() + ptrdiff_t(from), text.cend(), m, impl_->re, flags)) {
        return false;
    }
    groups_of(m, from, groups);
    return true;
}

bool runtime_regex::match(const std::string & text, std::vector<group> & groups) const {
    std::smatch m;
    if (!std::regex_match(text, m, impl_->re)) {
        return false;
    }
    groups_of(m, 0, groups);
    return true;
}
