// Per-node or per-edge search slots that a query reuses without clearing them.
//
// Every slot carries a stamp; a slot belongs to the current query only when its stamp
// holds the query's epoch, so starting a query is one increment, not a pass over the
// array. The slots live in an anonymous mapping: pages the searches never touch are
// never backed by memory, a fresh array costs nothing until used, and release() hands
// every page back to the system (they read as zero again, i.e. stale).
//
// Slot must be trivially copyable, with `std::uint32_t stamp` holding the epoch in its
// upper 30 bits (two low bits are the slot's own flags). Stamp 0 is never current.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace brevane_routing::detail {

// An array of trivially copyable values in an anonymous mapping: pages never touched are
// never backed by memory, and release() hands every page back (they read as zero again).
template <class T>
class MappedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  MappedArray() = default;
  MappedArray(const MappedArray&) = delete;
  MappedArray& operator=(const MappedArray&) = delete;
  ~MappedArray() { unmap(); }

  // Makes room for `size` values; true when that took a new mapping (every value zero).
  bool reserve(std::size_t size) {
    if (size == 0) size = 1;  // an empty mapping is not a mapping
    if (size <= capacity_) return false;
    unmap();
    const std::size_t bytes = size * sizeof(T);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    values_ = static_cast<T*>(p);
    capacity_ = size;
    return true;
  }

  // Gives every page back; the values read as zero afterwards.
  void release() {
    if (values_) ::madvise(values_, capacity_ * sizeof(T), MADV_DONTNEED);
  }

  T& operator[](std::size_t i) { return values_[i]; }
  const T& operator[](std::size_t i) const { return values_[i]; }
  std::size_t capacity() const { return capacity_; }

 private:
  void unmap() {
    if (values_) ::munmap(values_, capacity_ * sizeof(T));
    values_ = nullptr;
    capacity_ = 0;
  }

  T* values_ = nullptr;
  std::size_t capacity_ = 0;
};

template <class Slot>
class StampedArray {
 public:
  static constexpr std::uint32_t kFlagBits = 2;
  static constexpr std::uint32_t kFlagMask = (1u << kFlagBits) - 1u;

  // Starts a query over `size` slots: grows the mapping when needed and moves to a new
  // epoch. Every slot is stale afterwards.
  void begin(std::size_t size) {
    if (slots_.reserve(size)) epoch_ = 0;
    ++epoch_;
    if (epoch_ > kMaxEpoch) {  // stamps would wrap: zero every page and start over
      release();
      epoch_ = 1;
    }
  }

  // Gives every page back; the slots read as zero (stale) afterwards.
  void release() { slots_.release(); }

  bool current(const Slot& s) const { return (s.stamp >> kFlagBits) == epoch_; }
  std::uint32_t stamp(std::uint32_t flags) const { return (epoch_ << kFlagBits) | flags; }

  Slot& operator[](std::size_t i) { return slots_[i]; }
  const Slot& operator[](std::size_t i) const { return slots_[i]; }
  std::size_t capacity() const { return slots_.capacity(); }

 private:
  static constexpr std::uint32_t kMaxEpoch = (1u << (32 - kFlagBits)) - 1u;

  MappedArray<Slot> slots_;
  std::uint32_t epoch_ = 0;
};

}  // namespace brevane_routing::detail
