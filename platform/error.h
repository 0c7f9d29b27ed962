// Failures are values: an Error carries a chain of messages, outermost first,
// and Result<T> is std::expected<T, Error> with a context() step that adds the
// caller's view of what it was doing.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vemor {

// What kind of failure the root cause is, where a caller has to tell them apart
// (a missing file is often not an error at all).
enum class ErrorKind {
  other,
  not_found,
  already_exists,
  invalid_data,
  permission_denied,
  timed_out,
  closed,
};

class Error {
 public:
  Error() : chain_{std::string{}} {}
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other)
      : chain_{std::move(message)}, kind_{kind} {}

  // An operating-system error, worded as "<reason> (os error N)".
  static Error from_errno(int err);
  static Error from_errno() { return from_errno(errno); }

  // Adds an outer message: what the caller was doing when this failed.
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  ErrorKind kind() const { return kind_; }
  int os_error() const { return os_error_; }

  // The whole chain on one line, joined by ": " (the form for logs and for
  // texts sent to a peer).
  std::string joined(std::string_view separator = ": ") const;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::other;
  int os_error_ = 0;
};

// The report of a failed command on standard error: "Error: " and the
// outermost message, then "Caused by:" with the causes (one indented, several
// numbered), each multi-line message aligned under its first character.
std::string error_report(const Error& error);

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}

  Result context(std::string outer) && {
    if (!this->has_value()) this->error().context(std::move(outer));
    return std::move(*this);
  }
  template <class F>
  Result with_context(F&& make_outer) && {
    if (!this->has_value()) this->error().context(make_outer());
    return std::move(*this);
  }
};

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail_errno(int err) { return std::unexpected<Error>(Error::from_errno(err)); }
inline std::unexpected<Error> fail_errno() { return fail_errno(errno); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return fail(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vemor

// Unwraps a Result or returns its error from the enclosing function.
#define TRY(expr)                                                        \
  ({                                                                     \
    auto&& vemor_try_result_ = (expr);                                   \
    if (!vemor_try_result_.has_value())                                  \
      return ::std::unexpected<::vemor::Error>(                          \
          ::std::move(vemor_try_result_).error());                       \
    *::std::move(vemor_try_result_);                                     \
  })

// The same for coroutines.
#define CO_TRY(expr)                                                     \
  ({                                                                     \
    auto&& vemor_try_result_ = (expr);                                   \
    if (!vemor_try_result_.has_value())                                  \
      co_return ::std::unexpected<::vemor::Error>(                       \
          ::std::move(vemor_try_result_).error());                       \
    *::std::move(vemor_try_result_);                                     \
  })
