// What a decode returns: the message, or why it could not be decoded.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace protowire {

// Why a message could not be decoded. `stack` holds (message name, field name)
// pairs from the innermost message outwards.
struct DecodeError {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> stack;

  // "failed to decode Protobuf message: Msg.field: ...: description"
  std::string display() const;
  support::Error to_error() const { return support::Error(display()); }
};

template <class T>
class [[nodiscard]] DecodeResult {
 public:
  DecodeResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}        // NOLINT
  DecodeResult(DecodeError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const DecodeError& error() const& { return std::get<1>(v_); }
  DecodeError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, DecodeError> v_;
};

}  // namespace protowire
