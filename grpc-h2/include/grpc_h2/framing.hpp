// gRPC message framing, shared by the server and the client side: each message of a
// body is 1 byte compressed flag, 4 bytes big-endian length, then the message. Writing
// a prefix, and splitting a body that arrives in pieces back into messages.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace grpc_h2 {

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
  std::size_t capacity() const { return capacity_; }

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

  // Room grows with the bytes that arrive (doubling, so a message arriving in pieces is
  // copied a few times at most), never past the message whose prefix is read: a
  // declared length alone takes no memory.
  void feed(std::string_view bytes) {
    if (have_prefix_ && buf_.size() + bytes.size() > buf_.capacity()) {
      const std::size_t whole = pos_ + prefix_.length;
      buf_.reserve(std::max(buf_.size() + bytes.size(), std::min(2 * buf_.capacity(), whole)));
    }
    buf_.append(bytes);
  }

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
  // Bytes fed and not yet taken as messages.
  std::size_t buffered() const { return buf_.size() - pos_; }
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

}  // namespace grpc_h2
