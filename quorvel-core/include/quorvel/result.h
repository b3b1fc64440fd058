// Result<T>: the one error convention of the project.
//
// Every fallible operation returns either its value or an Error carrying one
// message of the form "what failed: cause". Errors are values; exceptions of
// dependencies are caught inside the module that calls them and never cross a
// module boundary. Thread-safety: plain values, no shared state.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace quorvel {

struct Error {
    std::string message;
};

// Builds an Error from a format string, e.g. fail("Failed to read config: {}", cause).
template <typename... Args>
[[nodiscard]] Error fail(fmt::format_string<Args...> f, Args&&... args) {
    return Error{fmt::format(f, std::forward<Args>(args)...)};
}

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { assert(!ok()); return std::get<1>(v_).message; }
    Error take_error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error.message)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { assert(failed_); return error_; }
    Error take_error() && { assert(failed_); return Error{std::move(error_)}; }

private:
    std::string error_;
    bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

// Passes a failed Result (or Status) up to the caller, as its own error:
//     QUORVEL_RETURN_IF_ERROR(rows);   // rows is moved from only when it failed
//     QUORVEL_RETURN_IF_ERROR(write_all(fd, data));
// The argument is evaluated once; a named result is not copied.
#define QUORVEL_RETURN_IF_ERROR(result)                                  \
    do {                                                                 \
        auto&& quorvel_result_ = (result);                               \
        if (!quorvel_result_.ok()) return std::move(quorvel_result_).take_error(); \
    } while (0)

}  // namespace quorvel
