// gRPC wire vocabulary shared by the server and the client side: status codes, the
// 5-byte length prefix of each message, the percent-encoding of "grpc-message" and
// the "grpc-timeout" header. No I/O and no Asio here, so both sides include it cheaply.
// This is the only file the gRPC server and client have in common.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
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

// ---- Message framing: 1 byte compressed flag, 4 bytes big-endian length, the message.

inline constexpr std::size_t kFramePrefixSize = 5;
// Largest message a 4-byte length can describe, plus one.
inline constexpr std::uint64_t kFramingLimit = std::uint64_t{1} << 32;
// The default limit on one incoming message: 4 MiB, inclusive.
inline constexpr std::size_t kDefaultMaxDecodeSize = 4 * 1024 * 1024;

struct FramePrefix {
  std::uint8_t flag = 0;
  std::uint32_t length = 0;
};

inline FramePrefix decode_frame_prefix(const std::uint8_t* p) {
  return {p[0], (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
                    (std::uint32_t{p[3]} << 8) | std::uint32_t{p[4]}};
}

inline void encode_frame_prefix(std::uint8_t* out, std::uint32_t length, std::uint8_t flag = 0) {
  out[0] = flag;
  out[1] = static_cast<std::uint8_t>(length >> 24);
  out[2] = static_cast<std::uint8_t>(length >> 16);
  out[3] = static_cast<std::uint8_t>(length >> 8);
  out[4] = static_cast<std::uint8_t>(length);
}

// Appends one uncompressed frame holding `message`; false (nothing appended) when the
// message is 4 GiB or more and so cannot be framed.
inline bool append_frame(std::string& out, std::string_view message) {
  if (message.size() >= kFramingLimit) return false;
  std::uint8_t prefix[kFramePrefixSize];
  encode_frame_prefix(prefix, static_cast<std::uint32_t>(message.size()));
  out.append(reinterpret_cast<const char*>(prefix), kFramePrefixSize);
  out.append(message);
  return true;
}

// The bytes of a body still being split into messages. Room for a large message is
// mapped from the system and unmapped as soon as the buffer lets go of it (its message
// is taken, or the buffer is dropped), so a burst of large requests leaves no memory
// behind in the allocator's free lists; small room comes from the heap and is kept.
class BodyBuffer {
 public:
  // Room at or above this size is mapped.
  static constexpr std::size_t kMapAt = 256 * 1024;

  BodyBuffer() = default;
  ~BodyBuffer() { drop(); }
  BodyBuffer(BodyBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  BodyBuffer& operator=(BodyBuffer&& o) noexcept {
    if (this != &o) {
      drop();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    char* room = nullptr;
    std::size_t capacity = n;
    if (n >= kMapAt) {
      capacity = (n + 4095) & ~std::size_t{4095};
      void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      room = static_cast<char*>(p);
    } else {
      room = static_cast<char*>(std::malloc(capacity));
      if (!room) throw std::bad_alloc();
    }
    if (size_ != 0) std::memcpy(room, data_, size_);
    const std::size_t size = size_;
    drop();
    data_ = room;
    size_ = size;
    capacity_ = capacity;
  }
  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (size_ + bytes.size() > capacity_) reserve(std::max(size_ + bytes.size(), 2 * capacity_));
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  // Drops the first n bytes.
  void erase_front(std::size_t n) {
    if (n == 0) return;
    std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
  }
  // Empties the buffer; mapped room goes back to the system.
  void clear() {
    if (capacity_ >= kMapAt) drop();
    size_ = 0;
  }

 private:
  void drop() {
    if (!data_) return;
    if (capacity_ >= kMapAt) {
      munmap(data_, capacity_);
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Splits a body that arrives in pieces into messages. The length is checked against
// the limit as soon as the prefix is complete, before any message byte is buffered.
class Deframer {
 public:
  enum class Step {
    NeedMore,  // no complete message buffered
    Message,   // `message` holds the next message (flag 0)
    BadFlag,   // prefix with a flag other than 0; see flag()
    TooLarge,  // prefix declares more than the limit; see length()
  };

  explicit Deframer(std::size_t max_message = kDefaultMaxDecodeSize) : max_(max_message) {}

  void feed(std::string_view bytes) { buf_.append(bytes); }

  // Takes the next message out of the buffer. After BadFlag or TooLarge the stream
  // is unusable and the caller stops feeding.
  Step next(std::string& message) {
    if (!have_prefix_) {
      if (buf_.size() - pos_ < kFramePrefixSize) return compact(), Step::NeedMore;
      prefix_ = decode_frame_prefix(reinterpret_cast<const std::uint8_t*>(buf_.data() + pos_));
      pos_ += kFramePrefixSize;
      have_prefix_ = true;
      if (prefix_.flag != 0) return Step::BadFlag;
      if (prefix_.length > max_) return Step::TooLarge;
      // The message arrives in pieces: one allocation for all of them.
      buf_.reserve(pos_ + prefix_.length);
    }
    if (buf_.size() - pos_ < prefix_.length) return compact(), Step::NeedMore;
    message.assign(buf_.data() + pos_, prefix_.length);
    pos_ += prefix_.length;
    have_prefix_ = false;
    compact();
    return Step::Message;
  }

  // True when a valid prefix is read and its message is still arriving; length() is
  // then the declared size.
  bool awaiting_message() const { return have_prefix_ && prefix_.flag == 0 && prefix_.length <= max_; }
  std::uint8_t flag() const { return prefix_.flag; }
  std::uint32_t length() const { return prefix_.length; }
  // True when bytes of an unfinished frame (prefix or message) are buffered: a body
  // that ends now ends inside a frame.
  bool mid_frame() const { return have_prefix_ || pos_ < buf_.size(); }

 private:
  void compact() {
    if (pos_ == 0) return;
    if (pos_ == buf_.size()) {
      // Between messages the room goes; inside one it stays for the rest of the message.
      if (have_prefix_) {
        buf_.erase_front(pos_);
      } else {
        buf_.clear();
      }
    } else if (pos_ > 4096 && pos_ * 2 > buf_.size()) {
      buf_.erase_front(pos_);
    } else {
      return;
    }
    pos_ = 0;
  }

  std::size_t max_;
  BodyBuffer buf_;
  std::size_t pos_ = 0;
  bool have_prefix_ = false;
  FramePrefix prefix_;
};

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
