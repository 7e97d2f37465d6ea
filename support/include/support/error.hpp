// Errors as values: an Error holds a chain of messages, outermost first.
// Result<T> holds either a T or an Error; no exceptions cross library boundaries.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace support {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  static Error msg(std::string message) { return Error(std::move(message)); }

  // Adds an outer message over this error.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // All messages, outermost first; chain()[0] is message(), the rest are causes.
  const std::vector<std::string>& chain() const { return chain_; }

  // The chain joined by ": ", as response messages carry it.
  std::string joined() const;

  // The start-up failure output: "Error: msg", then when there are causes a blank
  // line, "Caused by:" and one line per cause; ends with a newline.
  std::string render_report() const;

 private:
  std::vector<std::string> chain_;
};

// The operating system's error text, as "<description> (os error <n>)".
std::string os_error_text(int errnum);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Adds an outer message when this holds an error.
  Result context(std::string outer) && {
    if (!ok()) return std::get<1>(std::move(v_)).context(std::move(outer));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(!ok()); return *err_; }
  Error&& error() && { assert(!ok()); return std::move(*err_); }
  Result context(std::string outer) && {
    if (err_) return std::move(*err_).context(std::move(outer));
    return {};
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace support

// Evaluates expr (a Result); on error returns the error from the enclosing function,
// otherwise moves the value into lhs, e.g. TORVO_TRY(auto file, MappedFile::open(p));
#define TORVO_CAT_INNER(a, b) a##b
#define TORVO_CAT(a, b) TORVO_CAT_INNER(a, b)
#define TORVO_TRY(lhs, expr) TORVO_TRY_IMPL(TORVO_CAT(torvo_try_, __LINE__), lhs, expr)
#define TORVO_TRY_IMPL(tmp, lhs, expr)      \
  auto tmp = (expr);                        \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
// Same for Result<void>.
#define TORVO_TRY_VOID(expr)                                               \
  do {                                                                     \
    auto torvo_try_void = (expr);                                          \
    if (!torvo_try_void.ok()) return std::move(torvo_try_void).error();    \
  } while (0)
