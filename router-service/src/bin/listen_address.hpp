// The --listen value: a numeric socket address, "a.b.c.d:port" or "[v6]:port" with an
// optional numeric scope ("[fe80::1%2]:port"). Host names and interface names are not
// resolved. Ports and scopes are decimal and may carry leading zeros.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "support/gcc_warnings.hpp"

namespace torvo_router_server {

struct ListenAddress {
  asio::ip::address ip;
  std::uint16_t port = 0;

  // The usual text form: "a.b.c.d:port", "[v6]:port", or "[v6%scope]:port" for a
  // non-zero scope. IPv6 is written with the longest run of two or more zero groups
  // (the first of equally long runs) as "::", lower-case hexadecimal, and in dotted
  // form only for IPv4-mapped addresses.
  // GCC 12 sees an overlapping copy inside the string concatenations where there is none.
  TORVO_GCC_IGNORE_BEGIN("-Wrestrict")
  std::string text() const {
    if (ip.is_v4()) return ip.to_v4().to_string() + ":" + std::to_string(port);
    const auto v6 = ip.to_v6();
    const auto b = v6.to_bytes();
    std::uint16_t seg[8];
    for (int i = 0; i < 8; ++i) seg[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
    std::string out = "[";
    if (seg[0] == 0 && seg[1] == 0 && seg[2] == 0 && seg[3] == 0 && seg[4] == 0 && seg[5] == 0xffff) {
      out += fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    } else {
      int best_start = 0, best_len = 0, cur_start = 0, cur_len = 0;
      for (int i = 0; i < 8; ++i) {
        if (seg[i] != 0) {
          cur_len = 0;
          continue;
        }
        if (cur_len == 0) cur_start = i;
        if (++cur_len > best_len) {
          best_start = cur_start;
          best_len = cur_len;
        }
      }
      auto groups = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
          if (i != from) out += ':';
          out += fmt::format("{:x}", seg[i]);
        }
      };
      if (best_len > 1) {
        groups(0, best_start);
        out += "::";
        groups(best_start + best_len, 8);
      } else {
        groups(0, 8);
      }
    }
    if (v6.scope_id() != 0) out += "%" + std::to_string(v6.scope_id());
    return out + "]:" + std::to_string(port);
  }
  TORVO_GCC_IGNORE_END
};

namespace detail {

// ASCII digits only, at least one, any number of leading zeros, at most `max`.
inline std::optional<std::uint32_t> parse_decimal(std::string_view s, std::uint32_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace detail

inline std::optional<ListenAddress> parse_listen(std::string_view text) {
  asio::error_code ec;
  ListenAddress out;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    std::uint32_t scope = 0;
    if (const auto pct = host.find('%'); pct != std::string_view::npos) {
      const auto parsed = detail::parse_decimal(host.substr(pct + 1), 0xFFFF'FFFFu);
      if (!parsed) return std::nullopt;
      scope = *parsed;
      host = host.substr(0, pct);
    }
    auto v6 = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    v6.scope_id(scope);
    out.ip = v6;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    port = text.substr(colon + 1);
    out.ip = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    if (ec) return std::nullopt;
  }
  const auto p = detail::parse_decimal(port, 65535);
  if (!p) return std::nullopt;
  out.port = static_cast<std::uint16_t>(*p);
  return out;
}

}  // namespace torvo_router_server
