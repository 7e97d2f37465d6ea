// gRPC wire vocabulary shared by the server and the client side: status codes,
// metadata, the percent-encoding of "grpc-message" and the "grpc-timeout" header (the
// framing of messages is in framing.hpp). No I/O and no Asio here, so both sides
// include it cheaply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace grpc_h2 {

// Standard gRPC numbering.
enum class StatusCode : std::uint32_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The canonical upper-case name ("INVALID_ARGUMENT"); "UNKNOWN" for numbers outside 0..16.
constexpr std::string_view status_code_name(StatusCode code) {
  constexpr std::string_view kNames[] = {
      "OK",        "CANCELLED",          "UNKNOWN",  "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS",     "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
      "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL",
      "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};
  const auto n = static_cast<std::uint32_t>(code);
  return n < std::size(kNames) ? kNames[n] : std::string_view("UNKNOWN");
}

// Reads a "grpc-status" value: plain decimal digits only; any number is kept as is
// (unknown codes map to Unknown on use, not here).
constexpr std::optional<std::uint32_t> parse_status_code(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

// Request headers and trailers (or response metadata), in arrival order.
struct Metadata {
  std::vector<std::pair<std::string, std::string>> entries;

  // The first value under a lower-case name.
  const std::string* find(std::string_view name) const {
    for (const auto& [k, v] : entries)
      if (k == name) return &v;
    return nullptr;
  }
  bool empty() const { return entries.empty(); }
};

// A call's outcome other than success. Details and metadata travel untouched.
struct Status {
  StatusCode code = StatusCode::Ok;
  std::string message;
  std::string details;
  Metadata metadata;

  Status() = default;
  Status(StatusCode c, std::string m) : code(c), message(std::move(m)) {}

  bool ok() const { return code == StatusCode::Ok; }
};

// Text form for logs: `status: UNAVAILABLE (14), message: "..."`.
inline std::string describe(const Status& s) {
  std::string out = "status: ";
  out += status_code_name(s.code);
  out += " (";
  out += std::to_string(static_cast<std::uint32_t>(s.code));
  out += "), message: \"";
  out += s.message;
  out += '"';
  if (!s.details.empty()) out += ", details: " + std::to_string(s.details.size()) + " bytes";
  if (!s.metadata.empty()) {
    out += ", metadata: {";
    bool first = true;
    for (const auto& [k, v] : s.metadata.entries) {
      if (!first) out += ", ";
      first = false;
      out += k + ": " + v;
    }
    out += '}';
  }
  return out;
}

// ---- "grpc-message" percent-encoding.

// Writes every byte below 0x20, 0x7F, every byte above 0x7F, and space " # < > ? ` { }
// as "%XX" (upper-case hex); all other bytes, '%' included, stay as they are.
inline std::string percent_encode_message(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    const bool escape = b < 0x20 || b >= 0x7F || b == ' ' || b == '"' || b == '#' || b == '<' ||
                        b == '>' || b == '?' || b == '`' || b == '{' || b == '}';
    if (escape) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Reverses percent_encode_message: each "%XX" with two hex digits becomes that byte;
// a '%' not followed by two hex digits stays as is.
inline std::string percent_decode_message(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- "grpc-timeout": 1 to 8 ASCII digits then a unit H, M, S, m, u or n.

// The timeout, or nothing when the value is malformed. Saturates instead of overflowing.
inline std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view text) {
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  std::int64_t unit_ns = 0;
  switch (text.back()) {
    case 'H': unit_ns = 3'600'000'000'000; break;
    case 'M': unit_ns = 60'000'000'000; break;
    case 'S': unit_ns = 1'000'000'000; break;
    case 'm': unit_ns = 1'000'000; break;
    case 'u': unit_ns = 1'000; break;
    case 'n': unit_ns = 1; break;
    default: return std::nullopt;
  }
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (value > kMax / unit_ns) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(value * unit_ns);
}

// Writes a timeout as "grpc-timeout" for a client: the finest unit whose value fits in
// 8 digits (rounded up so the peer never sees a shorter deadline).
inline std::string format_grpc_timeout(std::chrono::nanoseconds timeout) {
  std::int64_t ns = timeout.count() < 0 ? 0 : timeout.count();
  struct Unit { std::int64_t ns; char c; };
  constexpr Unit kUnits[] = {{1, 'n'}, {1'000, 'u'}, {1'000'000, 'm'}, {1'000'000'000, 'S'},
                             {60'000'000'000, 'M'}, {3'600'000'000'000, 'H'}};
  for (const auto& u : kUnits) {
    const std::int64_t v = ns / u.ns + (ns % u.ns != 0 ? 1 : 0);
    if (v <= 99'999'999) return std::to_string(v) + u.c;
  }
  return "99999999H";
}

}  // namespace grpc_h2
