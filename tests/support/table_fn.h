// The callable of a test table's row (or of a fixture's tweak): the lambda's
// bytes held in the object and one function that calls them.
//
// A std::function built from a lambda instantiates a handler and a manager
// class with their traits for each lambda; the tables of the library's tests
// hold some thousands of lambdas, and those instantiations were a third of
// the compile time of the programs' largest units. A row's lambda captures
// references and plain values, so it can be copied as bytes, and one call
// function per lambda is all this needs. A lambda that owns memory (a string
// or vector captured by value) is refused at compile time: keep
// std::function for it.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace runtime_test {

template <typename Sig> class table_fn;

template <typename R, typename... A> class table_fn<R(A...)> {
  public:
    table_fn() = default;
    table_fn(std::nullptr_t) {}

    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, table_fn> && !std::is_same_v<std::decay_t<F>, std::nullptr_t>>>
    table_fn(F f) : call_(&invoke<F>) {
        static_assert(std::is_trivially_copyable_v<F>, "a row's callable may hold references and plain values only");
        static_assert(sizeof(F) <= sizeof(store_) && alignof(F) <= alignof(std::max_align_t),
                      "a row's callable holds more captures than fit");
        ::new (static_cast<void *>(store_)) F(f);
    }

    R operator()(A... a) const { return call_(store_, std::forward<A>(a)...); }

    explicit operator bool() const { return call_ != nullptr; }

  private:
    template <typename F> static R invoke(const void * p, A... a) {
        return (*std::launder(static_cast<const F *>(p)))(std::forward<A>(a)...);
    }

    alignas(std::max_align_t) unsigned char store_[160];
    R (*call_)(const void *, A...) = nullptr;
};

} // namespace runtime_test
