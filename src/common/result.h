// A value or an error. Components answer these instead of throwing:
// `Result` carries one error text, other error kinds use `Expected` directly.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace yelt {

struct Error {
  std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(v_); }
  E take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *error_; }
  E take_error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

// The common case: the error is one text.
template <class T>
class [[nodiscard]] Result : public Expected<T, Error> {
 public:
  using Expected<T, Error>::Expected;
  const std::string& error() const { return Expected<T, Error>::error().text; }
};

using Status = Result<void>;

}  // namespace yelt

// Evaluates `expr`, a Result or Expected with a value. On failure the
// enclosing function returns its error; otherwise the value is moved into
// `target`, a declaration ("auto name") or an existing place.
//   YELT_TRY(auto id, row.text(0));
//   YELT_TRY(record.status, row.text(6));
#define YELT_TRY(target, expr) YELT_TRY_IMPL_(target, expr, YELT_TRY_NAME_(yelt_try_, __LINE__))
#define YELT_TRY_NAME_(prefix, line) YELT_TRY_JOIN_(prefix, line)
#define YELT_TRY_JOIN_(prefix, line) prefix##line
#define YELT_TRY_IMPL_(target, expr, tmp)           \
  auto tmp = (expr);                                \
  if (!tmp) return std::move(tmp).take_error();     \
  target = std::move(*tmp)

// The same for a check whose value is not needed, such as a Status: on
// failure the enclosing function returns its error.
//   YELT_TRY_STATUS(stmt->run());
#define YELT_TRY_STATUS(expr) YELT_TRY_STATUS_IMPL_(expr, YELT_TRY_NAME_(yelt_try_status_, __LINE__))
#define YELT_TRY_STATUS_IMPL_(expr, tmp)              \
  do {                                                \
    auto tmp = (expr);                                \
    if (!tmp) return std::move(tmp).take_error();     \
  } while (false)
