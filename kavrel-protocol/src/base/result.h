/*
 * Carries either a success value or an error in a function's return value. fail() wraps the error
 * in a Failure, a type of its own, so that Result can tell the two sides apart even when both are
 * std::string. Callers must test ok() before using value() or error(), since the asserts vanish in
 * builds with NDEBUG.
 */
#pragma once

// A value or an error, in the manner of std::expected (which C++20 lacks).

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kavrel {

template <class E>
struct Failure {
    E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
    return {std::forward<E>(e)};
}
// Keeps literal messages as an owned std::string, where the template would store a bare pointer.
inline Failure<std::string> fail(const char* e) {
    return {std::string(e)};
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
  public:
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    // Lets a function return anything T can be built from. Result itself is excluded so that
    // copying a non-const Result still picks the copy constructor.
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class F>
    Result(Failure<F> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & {
        assert(!ok());
        return std::get<1>(v_);
    }
    const E& error() const& {
        assert(!ok());
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }

  private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    Result() = default;
    template <class F>
    Result(Failure<F> f) : err_(std::move(f.error)), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const E& error() const& {
        assert(!ok_);
        return err_;
    }
    E&& error() && {
        assert(!ok_);
        return std::move(err_);
    }

  private:
    // Default-constructed on success too, so E needs a default constructor here.
    E err_{};
    bool ok_ = true;
};

}  // namespace kavrel
